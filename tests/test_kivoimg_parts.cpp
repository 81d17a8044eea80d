// kivoimg's shared parts on their own: the key-acceptance rule every key source uses, the
// self-wiping buffer, and the output writer's no-replace and private modes.

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kivoimg/files/kivoimg_io.h"
#include "kivoimg/files/kivoimg_place.h"
#include "kivoimg/keys/kivoimg_key.h"
#include "kivoimg/ground/kivoimg_secret.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "test_kivoimg_print.h"
#include "test_util.h"

namespace {

using kt::Bytes;

// A 2048-bit modulus-shaped number: top bit set, the rest a pattern.
Bytes modulus(std::size_t len, std::uint8_t top)
{
    Bytes n(len);
    for (std::size_t i = 0; i < len; i++) {
        // The cast keeps the low eight bits, so the pattern repeats after 256 bytes.
        n[i] = static_cast<std::uint8_t>(0x5Au ^ i);
    }
    if (len != 0) {
        // The number is big-endian, so the first byte fixes its bit length: 256 bytes with 0xC1 or
        // 0x80 on top are 2048 bits, with 0x7F 2047, and 257 bytes with 0x01 are 256 * 8 + 1 =
        // 2049.
        n[0] = top;
    }
    return n;
}

Bytes with_zeros(std::size_t zeros, const Bytes &b)
{
    // Leading zeros make the array longer but leave the number as it was: with_zeros(3, n2048) has
    // 259 bytes and still 2048 bits.
    Bytes out(zeros, 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(KivoKeyRule, AcceptsOnlyRsa2048With65537WhateverTheSourceWrites)
{
    const Bytes n2048 = modulus(256, 0xC1);
    const Bytes f4 = {0x01, 0x00, 0x01};
    struct Case {
        const char *name;
        Bytes n;
        Bytes e;
        bool b_no_e;   // a configuration: no exponent of its own
        KivoKeyFit want;
        std::uint32_t bits;
        std::uint64_t e_value;
        std::uint32_t e_bytes;
    };
    const Case cases[] = {
        {"2048 bits, 65537", n2048, f4, false, KIVO_KEY_ACCEPTED, 2048, 65537, 3},
        {"leading zero bytes on both (a token's attribute)", with_zeros(3, n2048), with_zeros(5, f4), false,
         KIVO_KEY_ACCEPTED, 2048, 65537, 3},
        {"configuration: the device's exponent", n2048, {}, true, KIVO_KEY_ACCEPTED, 2048, 65537, 3},
        {"2047 bits", modulus(256, 0x7F), f4, false, KIVO_KEY_NOT_2048, 2047, 65537, 3},
        {"2047 bits in a configuration", modulus(256, 0x40), {}, true, KIVO_KEY_NOT_2048, 2047, 65537, 3},
        {"2049 bits", modulus(257, 0x01), f4, false, KIVO_KEY_NOT_2048, 2049, 65537, 3},
        {"RSA-1024", modulus(128, 0x80), f4, false, KIVO_KEY_NOT_2048, 1024, 65537, 3},
        {"no modulus", {}, f4, false, KIVO_KEY_NOT_2048, 0, 65537, 3},
        {"size is checked before the exponent", modulus(128, 0x80), {0x03}, false, KIVO_KEY_NOT_2048, 1024, 3, 1},
        {"exponent 3", n2048, {0x03}, false, KIVO_KEY_NOT_65537, 2048, 3, 1},
        {"exponent 65539", n2048, {0x01, 0x00, 0x03}, false, KIVO_KEY_NOT_65537, 2048, 65539, 3},
        {"exponent 2^64 + 65537 (longer than 64 bits)", n2048, {0x01, 0, 0, 0, 0, 0, 0x01, 0x00, 0x01}, false,
         KIVO_KEY_NOT_65537, 2048, 0, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivoKeyCheck found;
        std::uint8_t out[KIVO_RSA_BYTES] = {};
        const KivoKeyFit got = eKivoCheckRsaKey(c.n.data(), c.n.size(), c.b_no_e ? nullptr : c.e.data(),
                                                  c.e.size(), &found, out);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(found.n_bits, c.bits);
        if (c.want == KIVO_KEY_NOT_2048) {
            continue;   // the exponent is not looked at then
        }
        EXPECT_EQ(found.e_bytes, c.e_bytes);
        if (c.e_bytes <= 8) {
            EXPECT_EQ(found.e, c.e_value);
        }
        if (c.want == KIVO_KEY_ACCEPTED) {
            EXPECT_EQ(Bytes(out, out + sizeof out), n2048);
        }
    }
    // A configuration's modulus is checked where it lies.
    Bytes in_place = n2048;
    KivoKeyCheck found;
    EXPECT_EQ(eKivoCheckRsaKey(in_place.data(), in_place.size(), nullptr, 0, &found, in_place.data()),
              KIVO_KEY_ACCEPTED);
    EXPECT_EQ(in_place, n2048);
}

TEST(KivoSecretBuffer, NeverGrowsPastItsCapacity)
{
    KivoSecret s(8);
    EXPECT_EQ(s.capacity(), 8u);
    EXPECT_TRUE(s.bAppend("abcde", 5));
    EXPECT_FALSE(s.bAppend("fghi", 4));   // 9 > 8: nothing is added
    EXPECT_EQ(s.size(), 5u);
    // pGrow hands out the three bytes after "abcde" and counts them in at once, so size is 8
    // although only tail[0] is written; that is why the comparison below stops after six
    // characters.
    std::uint8_t *tail = s.pGrow(3);
    ASSERT_NE(tail, nullptr);
    tail[0] = 'x';
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(s.pGrow(1), nullptr);
    EXPECT_EQ(std::string(s.text(), s.size()).substr(0, 6), "abcdex");
    EXPECT_FALSE(s.bAllocate(16));   // one capacity for its life
    EXPECT_FALSE(s.bSetSize(9));

    KivoSecret later;
    EXPECT_EQ(later.capacity(), 0u);
    // A default-built buffer has no capacity yet and gets its only one here; the buffer above got
    // its own in the constructor, so bAllocate(16) failed.
    EXPECT_TRUE(later.bAllocate(4));
    EXPECT_TRUE(later.bSetSize(4));
    EXPECT_EQ(Bytes(later.data(), later.data() + 4), Bytes(4, 0));   // starts zeroed
}

class KivoOutputs : public ::testing::Test {
protected:
    kt::TempDir dir;
    const Bytes a = {1, 2, 3};
    const Bytes b = {4, 5};

    KivoExit write(const std::string &p1, const std::string &p2, const KivoOutMode &how)
    {
        const KivoOutFile files[2] = {{nullptr, a.data(), a.size(), 0U, b.data(), b.size()},
                                      {nullptr, b.data(), b.size(), 0U, nullptr, 0}};
        KivoOutFile f[2] = {files[0], files[1]};
        f[0].path = p1.c_str();
        f[1].path = p2.c_str();
        kt::capture_stderr();
        const KivoExit r = iWriteOutputs(f, 2, &how);
        err = kt::captured_stderr();
        return r;
    }
    static unsigned mode_of(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    }
    std::size_t entries() const
    {
        std::size_t n = 0;
        if (DIR *d = opendir(dir.dir.c_str())) {
            while (const dirent *e = readdir(d)) {
                n += (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ? 1u : 0u;
            }
            closedir(d);
        }
        return n;
    }
    std::string err;
};

TEST_F(KivoOutputs, NoReplaceCreatesPrivateFilesAndNeverTouchesAnExistingOne)
{
    const mode_t old = umask(077);
    const KivoOutMode how = {KivoOutKind::SECRET, true};
    ASSERT_EQ(write(dir.path("one"), dir.path("two"), how), KIVOIMG_OK) << err;
    EXPECT_EQ(kt::read_file(dir.path("one")), Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(kt::read_file(dir.path("two")), b);
    EXPECT_EQ(mode_of(dir.path("one")), 0600u);
    umask(022);
    // The second name exists: the first output goes again, the existing file stays as it was.
    kt::write_file(dir.path("kept"), Bytes({9}));
    EXPECT_EQ(write(dir.path("fresh"), dir.path("kept"), how), KIVOIMG_ERROR);
    EXPECT_NE(err.find("kept: already exists; give --force to replace it"), std::string::npos) << err;
    EXPECT_FALSE(kt::file_exists(dir.path("fresh")));
    EXPECT_EQ(kt::read_file(dir.path("kept")), Bytes({9}));
    umask(old);
}

TEST_F(KivoOutputs, ReplacingKeepsTheModeAskedForAndRefusesADirectoryBeforePlacingAny)
{
    const mode_t old = umask(022);
    kt::write_file(dir.path("cfg"), Bytes({9}));
    ASSERT_EQ(write(dir.path("cfg"), dir.path("other"), {KivoOutKind::SECRET, false}), KIVOIMG_OK) << err;
    EXPECT_EQ(kt::read_file(dir.path("cfg")), Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(mode_of(dir.path("cfg")), 0600u);
    ASSERT_EQ(write(dir.path("img"), dir.path("sig"), KIVO_OUT_PUBLIC), KIVOIMG_OK) << err;
    EXPECT_EQ(mode_of(dir.path("img")), 0644u);

    ASSERT_EQ(mkdir(dir.path("adir").c_str(), 0755), 0);
    EXPECT_EQ(write(dir.path("new"), dir.path("adir"), KIVO_OUT_PUBLIC), KIVOIMG_ERROR);
    EXPECT_NE(err.find("adir: is a directory; name an output file"), std::string::npos) << err;
    EXPECT_FALSE(kt::file_exists(dir.path("new")));
    EXPECT_EQ(entries(), 5u) << "a temporary was left behind";   // cfg, other, img, sig, adir
    umask(old);
}

}  // namespace
