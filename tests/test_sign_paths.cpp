// The signing operation with two seams, to reach its re-signing and
// verification-failure paths deterministically:
// - the clock that seeds the PSS salt is a scripted test clock (this
//   executable's time() replaces the C library's);
// - the platform-flow verification (public operation and PSS check) is a test
//   double that records what it was given and answers as the test says.
// Signing itself is real, with the exponent 1, so that the signature equals
// the PSS encoding and the tests can predict it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <time.h>

#include "crypto/rsa.h"
#include "crypto/rsa2048.h"
#include "crypto/sha256.h"
#include "prot/KivoImgProt.h"
#include "test_clock.h"
#include "test_util.h"

using kt::Bytes;

namespace {

// The shared test clock under the names these tests use.
std::vector<time_t> &g_times = kt::clock_values;   // values the clock gives, one per call; the last one repeats
std::size_t &g_time_calls = kt::clock_calls;

struct FakeVerify {
    Bytes result;          // what the public operation hands back (reversed form)
    std::int32_t rc = 0;   // what the PSS check returns
    std::int32_t flag = 1; // what it stores as the verification flag when rc is 0
    // Recorded arguments.
    Bytes seen_input, seen_modulus, seen_em, seen_digest;
    std::int32_t seen_flag = 0;
    std::uint32_t seen_digest_len = 0, seen_em_len = 0, seen_salt_len = 0, seen_mod_bits = 0;
    int rsa_calls = 0, pss_calls = 0;
} g_fake;

}  // namespace

std::int32_t RSADecryption65537(const std::uint8_t *input, const std::uint8_t *modulus, std::uint8_t *output)
{
    g_fake.rsa_calls++;
    g_fake.seen_input.assign(input, input + 256);
    g_fake.seen_modulus.assign(modulus, modulus + 256);
    std::memcpy(output, g_fake.result.data(), 256);
    return 0;
}

std::int32_t pkcs_1_pss_decode_sha256(const std::uint8_t *digest, std::uint32_t digest_len, const std::uint8_t *em,
                                      std::uint32_t em_len, std::uint32_t salt_len, std::uint32_t mod_bits,
                                      std::int32_t *verified)
{
    g_fake.pss_calls++;
    g_fake.seen_digest.assign(digest, digest + digest_len);
    g_fake.seen_em.assign(em, em + em_len);
    g_fake.seen_digest_len = digest_len;
    g_fake.seen_em_len = em_len;
    g_fake.seen_salt_len = salt_len;
    g_fake.seen_mod_bits = mod_bits;
    g_fake.seen_flag = *verified;
    if (g_fake.rc == 0) {
        *verified = g_fake.flag;
    }
    return g_fake.rc;
}

namespace {

Bytes reversed(const Bytes &b)
{
    return Bytes(b.rbegin(), b.rend());
}

using kt::sha256_of;

class SignPaths : public testing::Test {
protected:
    void SetUp() override
    {
        g_times.clear();
        g_time_calls = 0;
        g_fake = FakeVerify();
        g_fake.result.resize(256);
        for (int i = 0; i < 256; i++) {
            g_fake.result[i] = static_cast<std::uint8_t>(i * 5 + 1);
        }
        img.resize(4096);
        for (std::size_t i = 0; i < 3000; i++) {
            img[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
        }
        digest = sha256_of(img);
        // Exponent 1 and a modulus above every encoding: the signature is the encoding.
        n.assign(256, 0xFF);
        n[255] = 0xF1;
        vInitImgProtParam(&param);
        param.prot_option = 2;
        param.cfg_flags = CFG_PROT_OPTION | CFG_AUTH_PARAM_N | CFG_AUTH_PARAM_D;
        param.auth_param_d[255] = 1;
        out_file = dir.path("out.img");
        sig_file = dir.path("out.sig");
        // Unless a test says otherwise, the clock stands in a second whose
        // signature does not begin with the ASN.1 tag.
        time_t t = 1800000000;
        for (em_calm = encoding_at(t); em_calm[0] == 0x30; em_calm = encoding_at(++t)) {
        }
        g_times = {t};
    }

    void TearDown() override { g_times.clear(); }

    // The PSS encoding the signing pass makes when the clock reads t.
    Bytes encoding_at(time_t t)
    {
        g_times = {t};
        g_time_calls = 0;
        Bytes em(256, 0);
        std::uint32_t em_len = 256;
        kt::capture_stdout();
        EXPECT_EQ(pkcs_1_pss_encode_sha256(digest.data(), 32, 32, 2048, em.data(), &em_len), 0);
        std::fflush(stdout);
        kt::captured_stdout();
        g_times.clear();
        return em;
    }

    std::int32_t protect(std::string *out)
    {
        g_time_calls = 0;
        kt::capture_stdout();
        const std::int32_t rc = iProtKIVOImgV10(&param, img.data(), static_cast<std::uint32_t>(img.size()),
                                                out_file.c_str(), sig_file.c_str(), n.data());
        std::fflush(stdout);
        *out = kt::captured_stdout();
        return rc;
    }

    std::string head() const { return "Hash for kivo header + image:\n0x" + kt::to_hex(digest) + "\n"; }

    static std::string pss_lines(const Bytes &em) { return "PKCS#1 PSS for hash of kivo image:\n0x" + kt::to_hex(em) + "\n"; }

    kt::TempDir dir;
    ImgProtParam param;
    Bytes img, digest, n;
    std::string out_file, sig_file;
    Bytes em_calm;  // the signature made in the clock's second
};

const std::string WARNING = "Warning: re-do signing due to data collision with asn1 signature\n";
const std::string VERIFIED = "Succeed to verify the signature of kivo image\n";

TEST_F(SignPaths, ReSignsWhileTheSignatureBeginsWithTheAsn1Tag)
{
    // A clock second whose salt gives a signature beginning with 0x30, followed
    // by one whose salt does not.
    time_t t0 = 1700000000;
    Bytes em0, em1;
    for (;; t0++) {
        em0 = encoding_at(t0);
        if (em0[0] == 0x30) {
            em1 = encoding_at(t0 + 1);
            if (em1[0] != 0x30) {
                break;
            }
        }
        ASSERT_LT(t0, 1700100000) << "no colliding salt found";
    }
    // The pass is repeated within the same second first: same salt, same signature.
    g_times = {t0, t0, t0 + 1};

    std::string out;
    ASSERT_EQ(protect(&out), 0);
    EXPECT_EQ(out, head() + pss_lines(em0) + WARNING + pss_lines(em0) + WARNING + pss_lines(em1) + VERIFIED);
    EXPECT_EQ(g_time_calls, 3U);
    EXPECT_EQ(Bytes(param.hdr.img_sig, param.hdr.img_sig + 256), em1);
    EXPECT_EQ(kt::read_file(sig_file), em1);
    Bytes signed_img = img;
    signed_img.insert(signed_img.end(), em1.begin(), em1.end());
    EXPECT_EQ(kt::read_file(out_file), signed_img);
    EXPECT_EQ(g_fake.rsa_calls, 1);
}

TEST_F(SignPaths, PlatformFlowGetsFullyReversedOperands)
{
    const Bytes &em = em_calm;
    std::string out;
    ASSERT_EQ(protect(&out), 0);
    EXPECT_EQ(out, head() + pss_lines(em) + VERIFIED);
    // Byte i of each operand is byte 255 - i of the big-endian string.
    EXPECT_EQ(g_fake.seen_input, reversed(em));
    EXPECT_EQ(g_fake.seen_modulus, reversed(n));
    EXPECT_EQ(g_fake.seen_em, reversed(g_fake.result));
    EXPECT_EQ(g_fake.seen_digest, digest);
    EXPECT_EQ(g_fake.seen_flag, -10);
    EXPECT_EQ(g_fake.seen_em_len, 256U);
    EXPECT_EQ(g_fake.seen_salt_len, 32U);
    EXPECT_EQ(g_fake.seen_mod_bits, 2048U);
    // The header record is completed in memory.
    EXPECT_EQ(ui4GetLe32(param.hdr.img_sz), 4096U);
    EXPECT_EQ(ui4GetLe32(param.hdr.prot_img_sz), 4096U);
    EXPECT_EQ(param.hdr.prot_on, 1);
    EXPECT_EQ(param.hdr.enc_on, 0);
    EXPECT_EQ(param.hdr.sig_on, 1);
}

TEST_F(SignPaths, NoFileIsTouchedWhenVerificationFails)
{
    struct {
        std::int32_t rc;
        std::int32_t flag;
        std::int32_t result;
        const char *msg;
    } cases[] = {
        {-4, 1, -8, "Error: fail to use platform flow to verify signature for the encrypted kivo image\n"},
        {0, 0, -9,
         "Error: the verification result (by using platform flow) is incorrect se platform flow to verify "
         "signature for the encrypted kivo image\n"},
        // Any flag but exactly 1 is a failed verification.
        {0, -10, -9,
         "Error: the verification result (by using platform flow) is incorrect se platform flow to verify "
         "signature for the encrypted kivo image\n"},
        {0, 2, -9,
         "Error: the verification result (by using platform flow) is incorrect se platform flow to verify "
         "signature for the encrypted kivo image\n"},
    };
    // Files of the same names exist already and must stay as they are.
    kt::write_file(out_file, Bytes(10, 0x11));
    kt::write_file(sig_file, Bytes(20, 0x22));
    for (const auto &c : cases) {
        g_fake.rc = c.rc;
        g_fake.flag = c.flag;
        std::string out;
        EXPECT_EQ(protect(&out), c.result);
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.msg)), c.msg);
        EXPECT_EQ(out.find(VERIFIED), std::string::npos);
        EXPECT_EQ(kt::read_file(out_file), Bytes(10, 0x11));
        EXPECT_EQ(kt::read_file(sig_file), Bytes(20, 0x22));
    }
}

// Existing outputs, longer or shorter than what is written, are replaced
// whole: a new file under the name, with the old one's mode, while a hard
// link to the old file keeps the old bytes; a symbolic link stays and its
// target is replaced.
TEST_F(SignPaths, ExistingOutputsAreReplacedWhole)
{
    for (const std::size_t old_len : {std::size_t{200000}, std::size_t{10}}) {
        SCOPED_TRACE(old_len);
        const Bytes old_out(old_len, 0x55);
        kt::write_file(out_file, old_out);
        kt::write_file(sig_file, Bytes(old_len, 0x66));
        ASSERT_EQ(chmod(out_file.c_str(), 0604), 0);
        ASSERT_EQ(link(out_file.c_str(), dir.path("link.img").c_str()), 0);
        struct stat before;
        ASSERT_EQ(stat(out_file.c_str(), &before), 0);
        std::string out;
        ASSERT_EQ(protect(&out), 0) << out;
        const Bytes sig(param.hdr.img_sig, param.hdr.img_sig + 256);
        Bytes expected = img;
        expected.insert(expected.end(), sig.begin(), sig.end());
        EXPECT_TRUE(kt::read_file(out_file) == expected);
        EXPECT_TRUE(kt::read_file(dir.path("link.img")) == old_out);
        EXPECT_EQ(kt::read_file(sig_file), sig);
        struct stat after;
        ASSERT_EQ(stat(out_file.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0604U);
        std::remove(dir.path("link.img").c_str());
    }
    // Through a symbolic link (relative, into a subdirectory).
    ASSERT_EQ(mkdir(dir.path("sub").c_str(), 0755), 0);
    kt::write_file(dir.path("sub/real.img"), Bytes(10, 0x55));
    std::remove(out_file.c_str());
    ASSERT_EQ(symlink("sub/real.img", out_file.c_str()), 0);
    std::string out;
    ASSERT_EQ(protect(&out), 0) << out;
    struct stat st;
    ASSERT_EQ(lstat(out_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(kt::read_file(dir.path("sub/real.img")).size(), img.size() + 256U);
    std::remove(out_file.c_str());
    std::remove(dir.path("sub/real.img").c_str());
    rmdir(dir.path("sub").c_str());
}

// An output whose name is close to the longest a path may be, in a
// directory that leaves no room for a temporary's longer name beside it, is
// still written (in place).
TEST_F(SignPaths, AnOutputNearTheLongestPathIsWritten)
{
    std::string deep = dir.dir;
    const std::string part(200, 'd');
    while (deep.size() + 1U + part.size() + 2U < PATH_MAX - 4U) {
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    const std::string last(PATH_MAX - 4U - deep.size() - 1U, 'e');
    deep += "/" + last;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    out_file = deep + "/o";
    ASSERT_LT(out_file.size(), static_cast<std::size_t>(PATH_MAX));
    kt::write_file(out_file, Bytes(10, 0x11));
    std::string out;
    ASSERT_EQ(protect(&out), 0) << out;
    EXPECT_EQ(kt::read_file(out_file).size(), img.size() + 256U);
    ASSERT_EQ(std::remove(out_file.c_str()), 0);
    EXPECT_EQ(protect(&out), 0) << out;
    EXPECT_EQ(kt::read_file(out_file).size(), img.size() + 256U);
    kt::run_shell("rm -rf " + kt::shell_quote(dir.path(part)));
}

TEST_F(SignPaths, SameNameForBothFilesLeavesTheSignature)
{
    sig_file = out_file;
    std::string out;
    ASSERT_EQ(protect(&out), 0);
    EXPECT_EQ(kt::read_file(out_file), Bytes(param.hdr.img_sig, param.hdr.img_sig + 256));
}

TEST_F(SignPaths, ReportsOutputFileFailures)
{
    std::string out;
    const std::string bad = dir.path("no/such/dir/out.img");
    out_file = bad;
    EXPECT_EQ(protect(&out), -2);
    EXPECT_EQ(out.substr(out.find(VERIFIED) + VERIFIED.size()), "Error: fail to open the file(" + bad + ")\n");
    EXPECT_FALSE(kt::file_exists(sig_file));
    // An empty name is refused by its open, for either file.
    out_file = "";
    EXPECT_EQ(protect(&out), -2);
    EXPECT_EQ(out.substr(out.find(VERIFIED) + VERIFIED.size()), "Error: fail to open the file()\n");
    out_file = dir.path("out.img");
    sig_file = "";
    EXPECT_EQ(protect(&out), -2);
    EXPECT_EQ(out.substr(out.find(VERIFIED) + VERIFIED.size()), "Error: fail to open the file()\n");
    EXPECT_EQ(kt::read_file(out_file).size(), img.size() + 256);
    sig_file = dir.path("out.sig");

    if (!kt::file_exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // The signed image file is complete when the signature file fails.
    out_file = dir.path("out.img");
    sig_file = "/dev/full";
    EXPECT_EQ(protect(&out), -3);
    EXPECT_EQ(out.substr(out.find(VERIFIED) + VERIFIED.size()),
              "Error: fail to close the file for the protected kivo image with header (/dev/full)\n");
    EXPECT_EQ(kt::read_file(out_file).size(), img.size() + 256);

    // A large image fails while it is written.
    img.assign(1 << 20, 0x42);
    digest = sha256_of(img);
    out_file = "/dev/full";
    sig_file = dir.path("late.sig");
    EXPECT_EQ(protect(&out), -4);
    const std::string tail = out.substr(out.find(VERIFIED) + VERIFIED.size());
    EXPECT_EQ(tail.rfind("Error: fail to write protected image data (1048576) to the file (/dev/full)\n", 0), 0U)
        << tail;
    EXPECT_FALSE(kt::file_exists(sig_file));
}

}  // namespace
