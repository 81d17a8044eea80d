// Protection entry: argument and option checks, key masks, header flags and
// the plain (option 0) output file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "prot/KivoImgProt.h"
#include "test_util.h"

namespace {

using kt::Bytes;

// Return code and captured text of one call, kept together because the tests below check both for
// the same run.
struct Prot {
    std::int32_t rc;
    std::string out;
};

// Wraps one call of the protection entry in a stdout capture. All arguments pass through
// unchanged, null pointers included, so the refusal tests can use it too.
Prot protect(ImgProtParam *param, const std::uint8_t *img, std::uint32_t len, const char *out_file,
             const char *sig_file, const std::uint8_t *n)
{
    kt::capture_stdout();
    Prot p;
    p.rc = iProtKIVOImgV10(param, img, len, out_file, sig_file, n);
    // Text still held in the stdio buffer has to go out before the capture is read, or a message
    // could be missing from the result.
    std::fflush(stdout);
    p.out = kt::captured_stdout();
    return p;
}

class ProtEntry : public testing::Test {
protected:
    void SetUp() override
    {
        // The member param has no initialiser of its own, so this call has to come before any test
        // sets single fields in it.
        vInitImgProtParam(&param);
        img.assign(8192, 0);
        // The pattern runs one byte past 4096: img[4096] is (4096 * 13 + 1) mod 256 = 1, and the
        // bytes from 4097 to 8191 stay zero. A write cut off at 4096 bytes would therefore lose a
        // non-zero byte.
        for (std::size_t i = 0; i < 4097; i++) {
            img[i] = static_cast<std::uint8_t>(i * 13 + 1);
        }
        n.assign(256, 0xC5);
        out_file = dir.path("out.img");
        sig_file = dir.path("out.sig");
    }

    // Runs the fixture's own buffers. The length is passed next to a raw pointer, so it must not
    // exceed the 8192 bytes of img.
    Prot run(std::uint32_t len = 8192)
    {
        return protect(&param, img.data(), len, out_file.c_str(), sig_file.c_str(), n.data());
    }

    void configure(std::uint8_t option, std::uint32_t flags)
    {
        param.prot_option = option;
        param.cfg_flags = flags;
    }

    kt::TempDir dir;
    // Shared by all calls within one test. The entry changes the header flags in it, so a test
    // that checks them over several calls has to initialise it again in between.
    ImgProtParam param;
    Bytes img;
    Bytes n;
    std::string out_file;
    std::string sig_file;
};

TEST_F(ProtEntry, ChecksArgumentsBeforeTheOption)
{
    configure(7, 0);  // out of range: the argument checks still come first
    const std::uint8_t *b = img.data();
    const char *o = out_file.c_str();
    const char *s = sig_file.c_str();
    // Each row from the second on supplies one more valid argument, so the messages pin down the
    // order of the checks: image, parameters, output name, signature name, public key. In the
    // first row image and parameters are both null, and the image is the one reported.
    struct {
        ImgProtParam *param;
        const std::uint8_t *img;
        const char *out;
        const char *sig;
        const std::uint8_t *n;
        const char *msg;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, "Error: input kivo img buffer is NULL\n"},
        {nullptr, b, nullptr, nullptr, nullptr, "Error: input parameter structure is NULL\n"},
        {&param, b, nullptr, nullptr, nullptr, "Error: output file name is NULL\n"},
        {&param, b, o, nullptr, nullptr, "Error: sig output file name is NULL\n"},
        {&param, b, o, s, nullptr, "Error: kivo img verification public key is NULL\n"},
    };
    for (const auto &c : cases) {
        const Prot p = protect(c.param, c.img, 16, c.out, c.sig, c.n);
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.out, c.msg);
    }
    // The argument checks return before any header flag is set.
    EXPECT_EQ(param.hdr.prot_on, 0);
}

TEST_F(ProtEntry, MissingSignatureFileIsRefusedForOptionZeroToo)
{
    // Option 0 creates no signature file, yet the name is still required, and the refusal comes
    // before the output file is created.
    configure(0, CFG_PROT_OPTION);
    const Prot p = protect(&param, img.data(), 16, out_file.c_str(), nullptr, n.data());
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.out, "Error: sig output file name is NULL\n");
    EXPECT_FALSE(kt::file_exists(out_file));
}

TEST_F(ProtEntry, RefusesOptionsAboveTwo)
{
    // 3 is the first refused value and 255 the largest that the byte holds. The flags 0x3F are
    // enough for options 0 to 2, so missing configuration cannot be the reason for the refusal.
    for (int option : {3, 17, 255}) {
        configure(static_cast<std::uint8_t>(option), 0x3F);
        const Prot p = run();
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.out, "Error: protection option (" + std::to_string(option) + ") should be smaller than 2 \n");
        EXPECT_EQ(param.hdr.prot_on, 0);
        EXPECT_EQ(param.hdr.sig_on, 0);
    }
    EXPECT_FALSE(kt::file_exists(out_file));
}

TEST_F(ProtEntry, RequiresEachOptionsKeysAndSetsFlagsFirst)
{
    // Each row lacks one needed bit. Option 0 needs 0x20, which 0x1F lacks. Option 1 passes with
    // 0x3E, so 0x3A lacks 0x04 and 0x3C lacks 0x02. Option 2 lacks 0x10, 0x08 and 0x20 in turn.
    struct {
        std::uint8_t option;
        std::uint32_t flags;
        const char *msg;
        std::uint8_t enc_on;
        std::uint8_t sig_on;
    } cases[] = {
        {0, 0x00, "Error: lack configuration for protection option 0 (00000000)\n", 0, 0},
        {0, 0x1F, "Error: lack configuration for protection option 0 (0000001f)\n", 0, 0},
        {1, 0x3A, "Error: lack configuration for protection option 1 (0000003a)\n", 1, 1},
        {1, 0x3C, "Error: lack configuration for protection option 1 (0000003c)\n", 1, 1},
        {2, 0x28, "Error: lack configuration for protection option 2 (00000028)\n", 0, 1},
        {2, 0x30, "Error: lack configuration for protection option 2 (00000030)\n", 0, 1},
        {2, 0x18, "Error: lack configuration for protection option 2 (00000018)\n", 0, 1},
    };
    for (const auto &c : cases) {
        // Clears the flags that the previous row left in the header, so each row shows only what
        // its own call sets.
        vInitImgProtParam(&param);
        configure(c.option, c.flags);
        const Prot p = run();
        EXPECT_EQ(p.rc, -10);
        EXPECT_EQ(p.out, c.msg);
        // The flags are set before the configuration is checked, so a call that fails with -10
        // still leaves a changed header behind.
        EXPECT_EQ(param.hdr.prot_on, 1);
        EXPECT_EQ(param.hdr.enc_on, c.enc_on);
        EXPECT_EQ(param.hdr.sig_on, c.sig_on);
    }
    EXPECT_FALSE(kt::file_exists(out_file));
    EXPECT_FALSE(kt::file_exists(sig_file));
}

TEST_F(ProtEntry, OptionOneIsRefusedAfterItsKeys)
{
    // 0x3E passes the configuration check, so the result is -1 for the option itself and not -10
    // for a missing key.
    configure(1, 0x3E);
    const Prot p = run();
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.out, "Error: not support encryption\n");
    EXPECT_FALSE(kt::file_exists(out_file));
    EXPECT_FALSE(kt::file_exists(sig_file));
}

// The 576 header bytes an option-0 file must begin with.
using kt::plain_header;

TEST_F(ProtEntry, OptionZeroWritesHeaderThenImage)
{
    configure(0, 0x3F);
    param.hdr.img_ver[0] = 0x12;
    param.hdr.img_ver[1] = 0x34;
    // Values that must not reach the file.
    std::memset(param.hdr.dec_param, 0xD1, sizeof param.hdr.dec_param);
    std::memset(param.hdr.img_sig, 0x51, sizeof param.hdr.img_sig);
    std::memset(param.enc_param, 0xE1, sizeof param.enc_param);
    std::memset(param.auth_param_d, 0xA1, sizeof param.auth_param_d);
    // An existing, longer file is truncated, not appended to.
    kt::write_file(out_file, Bytes(20000, 0x77));

    const Prot p = run(8192);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.out, "");

    Bytes expected = plain_header(0x12, 0x34, 8192);
    // Checks the expected header itself at bytes 20 to 27: the length 8192 is 0x2000, stored twice
    // as 00 20 00 00, least significant byte first.
    EXPECT_EQ(Bytes(expected.begin() + 20, expected.begin() + 28), (Bytes{0x00, 0x20, 0, 0, 0x00, 0x20, 0, 0}));
    expected.insert(expected.end(), img.begin(), img.end());
    EXPECT_EQ(kt::read_file(out_file), expected);
    EXPECT_FALSE(kt::file_exists(sig_file));
    EXPECT_EQ(param.hdr.sig_on, 0);
}

TEST_F(ProtEntry, OptionZeroWithoutImageVersion)
{
    configure(0, CFG_PROT_OPTION);
    // The length is half of the buffer, so the file must end after the first 4096 image bytes.
    const Prot p = run(4096);
    EXPECT_EQ(p.rc, 0);
    Bytes expected = plain_header(0, 0, 4096);
    expected.insert(expected.end(), img.begin(), img.begin() + 4096);
    EXPECT_EQ(kt::read_file(out_file), expected);
}

TEST_F(ProtEntry, OptionZeroReportsFileFailures)
{
    configure(0, CFG_PROT_OPTION);
    const std::string bad = dir.path("no/such/dir/out.img");
    Prot p = protect(&param, img.data(), 16, bad.c_str(), sig_file.c_str(), n.data());
    EXPECT_EQ(p.rc, -2);
    EXPECT_EQ(p.out, "Error: fail to open the file for the protected kivo image with header (" + bad + ")\n");

    if (!kt::file_exists("/dev/full")) {
        // The skip leaves the test at this point; the check of the failed open above has already
        // counted.
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string close_msg =
        "Error: fail to close the file for the protected kivo image with header (/dev/full)\n";
    // A small file fits in the stream's buffer: the failure shows when it is closed.
    p = protect(&param, img.data(), 16, "/dev/full", sig_file.c_str(), n.data());
    EXPECT_EQ(p.rc, -3);
    EXPECT_EQ(p.out, close_msg);
    // A large image fails while it is written (whether the close then fails
    // as well depends on what the C library keeps buffered).
    Bytes large(1 << 20, 1);
    // The length 1 << 20 is the 1048576 quoted in the message below.
    p = protect(&param, large.data(), static_cast<std::uint32_t>(large.size()), "/dev/full", sig_file.c_str(),
                n.data());
    EXPECT_EQ(p.rc, -4);
    // Compares the start of the output only, because a message about the failed close may follow.
    EXPECT_EQ(p.out.rfind("Error: fail to write protected image data (1048576) to the file (/dev/full)\n", 0), 0U)
        << p.out;
}

}  // namespace
