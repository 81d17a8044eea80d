// The built tool, run on generated images and configurations: complete
// standard output, exit status and output files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "test_util.h"

namespace {

using kt::Bytes;

// Expected in full, and alone, when fewer than three arguments are given: the info lines are not
// printed before it. Three arguments already get past this check, as the NoSignatureFileName case
// shows.
const std::string USAGE =
    "Usage: KivoImgSignEnTool [cfg] [in] [out] [align_sz]\n"
    "       Version: 1.2 (draft)\n"
    "       [cfg]: configuration file for kivo image protection\n"
    "       [in]:  plain kivo image binary file\n"
    "       [out]: protected kivo image binary file with header\n"
    "       [sig]: signature file name(for OTA) \n";

// The sizes come from this test program's own sizeof, so the comparison holds only when the tool
// is built for the same data model, for example both with an 8-byte long.
std::string info_lines()
{
    return "Info\nhdr size = 576\nsizeof(long) = " + std::to_string(sizeof(long)) +
           "\nsizeof(long long) = " + std::to_string(sizeof(long long)) +
           "\nsizeof(int) = " + std::to_string(sizeof(int)) + "\n";
}

// The file names inside these messages are the ones in ARGS. The comparison is exact, so renaming
// a file there means changing it here and in the fixtures' dir.path calls too.
const std::string CFG_START = "Start to process kivo img prot cfg file (kivo.cfg) !!!\n";
const std::string CFG_OK = "Succeed to process kivo img prot cfg file (kivo.cfg) !!!\n";
const std::string IMG_START = "Start to protect kivo image binary file (in.img)!!!\n";
const std::string RAW = "Raw format without mkimage hdr...\n";
const std::string SIGN_OK = "sign image ok! (in.img -> out.img(out.sig))!!!\n";
const std::string PROTECT_FAIL = "Error: fail to protect kivo image binary file (in.img)\n";

using kt::pattern;

// data_sz is the size the header claims and need not agree with file_sz. With 2000 and 1000 the
// tool takes 1512 bytes; with 2000 and 5000 it asks for 5512 and fails.
Bytes loader_image(std::size_t file_sz, std::uint32_t data_sz)
{
    return kt::loader_image(pattern(file_sz), data_sz);
}

Bytes boot_image(std::size_t file_sz, std::uint32_t page_size)
{
    return kt::boot_image(pattern(file_sz), page_size);
}

// The block the tool prints for a boot image in which page_size is the only field that is not
// zero. The number is hexadecimal without padding, so 512 reads 0x200 and 0 reads 0x0.
std::string boot_lines(std::uint32_t page_size)
{
    const std::string eq = "=====================================\n";
    char page[32];
    // The longest result is 14 characters of label, 8 hex digits, a newline and the terminator, 24
    // bytes in all, so the buffer of 32 cannot truncate it.
    std::snprintf(page, sizeof page, "page_size = 0x%x\n", page_size);
    return "is bootimg format...\n" + eq +
           "kernel_size = 0x0\nkernel_addr = 0x0\nramdisk_size = 0x0\nramdisk_addr = 0x0\n"
           "second_size = 0x0\nsecond_addr = 0x0\ntags_addr = 0x0\n" +
           page + "magic = ANDROID!\n" + eq;
}

// Expected option-0 file: the header, then the image padded to len bytes.
Bytes plain_output(const Bytes &image, std::size_t image_sz, std::uint32_t len, std::uint8_t ver_hi,
                   std::uint8_t ver_lo)
{
    // The header is built from the padded length, not from image_sz. For the 4097-byte image it
    // gets 8192.
    Bytes f = kt::plain_header(ver_hi, ver_lo, len);
    // Growing with zeros first supplies the padding, since the copy below overwrites just the
    // image part. image_sz must therefore not exceed len, or the copy would run past the end.
    f.resize(576 + len, 0);
    std::copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(image_sz), f.begin() + 576);
    return f;
}

struct CliCase {
    // Becomes the suffix of the gtest test name through the lambda at the end of the
    // instantiation, so it must be unique and hold only letters, digits or underscores.
    const char *name;
    // Because an empty string means no file at all, the EmptyConfiguration case uses a single
    // newline to get a file without settings.
    std::string cfg;                 // written to kivo.cfg unless empty
    Bytes image;                     // written to in.img
    // Kept apart from image because an empty image is a case of its own: EmptyImage writes a file
    // of zero bytes, while MissingImage writes none, and the tool prints an extra line for the
    // latter.
    bool write_image;
    std::vector<std::string> args;
    int status;
    // May contain a NUL byte. BadConfigurationValue builds its text with an explicit length of 42,
    // since a plain literal would end at the NUL after the opening bracket.
    std::string out;                 // complete standard output
    Bytes out_file;                  // expected out.img; empty: out.img must not exist
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class Cli : public testing::TestWithParam<CliCase> {};

// Runs one table row in a directory of its own, so the checks for existing output files see only
// what this run left behind.
TEST_P(Cli, RunsAsSpecifiedByItsMessages)
{
    const CliCase &c = GetParam();
    kt::TempDir dir;
    if (!c.cfg.empty()) {
        kt::write_text(dir.path("kivo.cfg"), c.cfg);
    }
    if (c.write_image) {
        kt::write_file(dir.path("in.img"), c.image);
    }
    // The arguments are bare file names, so the tool has to run inside the temporary directory to
    // find its inputs, and its messages then show the names without a path.
    const kt::ToolRun r = kt::run_tool(c.args, dir.dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    if (c.out_file.empty()) {
        EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
    } else {
        // An assertion rather than an expectation, so that a missing file ends the test here
        // instead of going on to read it.
        ASSERT_TRUE(kt::file_exists(dir.path("out.img")));
        EXPECT_EQ(kt::read_file(dir.path("out.img")), c.out_file);
    }
    // Option 0 never writes a signature file.
    EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
}

const std::vector<std::string> ARGS = {"kivo.cfg", "in.img", "out.img", "out.sig"};
// The version's two bytes reach plain_output as 0x12 and 0x34. PROT_OPTION must be present even
// for option 0: without it the tool still reports option 0 but refuses, as NoProtectionOption
// shows.
const std::string CFG0 = "# plain image\nIMG_VER = 0x1234\nPROT_OPTION = 0x00\n";
// Strings at namespace scope are initialised from top to bottom within a source file, so this must
// stay below the pieces it joins.
const std::string HEAD = info_lines() + CFG_START + CFG_OK + IMG_START;

// The exit status tells how far a run got: 255 too few arguments, 253 configuration, 252 image
// size, 251 image format, 247 reading the image, 245 protection, 0 success. Raw and loader images
// are padded to a multiple of 4096 (4097 gives 8192, 8192 stays), boot images to their page size
// (700 with 512 gives 1024). The number in the "lack configuration" messages follows the settings
// given: 0 for none, 1 for IMG_VER alone, 20 for PROT_OPTION alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cli,
    testing::Values(
        CliCase{"NoArguments", "", {}, false, {}, 255, USAGE, {}},
        CliCase{"OneArgument", "", {}, false, {"kivo.cfg"}, 255, USAGE, {}},
        CliCase{"TwoArguments", "", {}, false, {"kivo.cfg", "in.img"}, 255, USAGE, {}},
        CliCase{"PlainRawPadded", CFG0, pattern(4097), true, ARGS, 0, HEAD + RAW + SIGN_OK,
                plain_output(pattern(4097), 4097, 8192, 0x12, 0x34)},
        CliCase{"PlainRawExactMultiple", "PROT_OPTION = 0x00\n", pattern(8192), true, ARGS, 0,
                HEAD + RAW + SIGN_OK, plain_output(pattern(8192), 8192, 8192, 0, 0)},
        CliCase{"ExtraArgumentsIgnored", CFG0, pattern(700), true,
                {"kivo.cfg", "in.img", "out.img", "out.sig", "extra"}, 0, HEAD + RAW + SIGN_OK,
                plain_output(pattern(700), 700, 4096, 0x12, 0x34)},
        CliCase{"PlainBootImage", CFG0, boot_image(700, 512), true, ARGS, 0,
                HEAD + boot_lines(512) + SIGN_OK, plain_output(boot_image(700, 512), 700, 1024, 0x12, 0x34)},
        // Only data size + 512 bytes are read; the rest of the file is not part of the image.
        CliCase{"PlainLoaderImage", CFG0, loader_image(2000, 1000), true, ARGS, 0,
                HEAD + "Raw format with mkimage hdr...\n" + SIGN_OK,
                plain_output(loader_image(2000, 1000), 1512, 4096, 0x12, 0x34)},
        CliCase{"NoSignatureFileName", CFG0, pattern(700), true, {"kivo.cfg", "in.img", "out.img"}, 245,
                HEAD + RAW + "Error: sig output file name is NULL\n" + PROTECT_FAIL, {}},
        CliCase{"EmptyImage", CFG0, {}, true, ARGS, 252,
                HEAD + "Error: file of kivo image binary file (in.img) is 0\n", {}},
        CliCase{"MissingImage", CFG0, {}, false, ARGS, 252,
                HEAD + "Error: fail to open file (in.img) for getting file size\n"
                       "Error: file of kivo image binary file (in.img) is 0\n",
                {}},
        CliCase{"MissingConfiguration", "", pattern(700), true, ARGS, 253,
                info_lines() + CFG_START + "Error: fail to open file (kivo.cfg)\n" +
                    "Error: fail to process kivo img prot cfg file (kivo.cfg) !!!\n",
                {}},
        CliCase{"BadConfigurationValue", "PROT_OPTION = 0x0\nIMG_VER = 0x0102\n", pattern(700), true, ARGS, 253,
                info_lines() + CFG_START + std::string("Error: wrong characters (\0) in hex string\n", 42) +
                    "Error: parsing image version: 0x0\n" +
                    "Error: fail to process kivo img prot cfg file (kivo.cfg) !!!\n",
                {}},
        CliCase{"ImageTooShort", CFG0, pattern(607), true, ARGS, 251,
                HEAD + "read image fail...\nError: get_img_info...\n", {}},
        CliCase{"BootPageSizeZero", CFG0, boot_image(700, 0), true, ARGS, 251,
                HEAD + boot_lines(0) + "Error: alignment (page_size) of kivo image is 0\nError: get_img_info...\n",
                {}},
        CliCase{"HeaderClaimsMoreThanFile", CFG0, loader_image(2000, 5000), true, ARGS, 247,
                HEAD + "Raw format with mkimage hdr...\n" +
                    "Error: fail to read data (5512) from kivo image binary file (in.img)\n",
                {}},
        CliCase{"NoProtectionOption", "IMG_VER = 0x0102\n", pattern(700), true, ARGS, 245,
                HEAD + RAW + "Error: lack configuration for protection option 0 (00000001)\n" + PROTECT_FAIL, {}},
        CliCase{"EmptyConfiguration", "\n", pattern(700), true, ARGS, 245,
                HEAD + RAW + "Error: lack configuration for protection option 0 (00000000)\n" + PROTECT_FAIL, {}},
        CliCase{"OptionOutOfRange", "PROT_OPTION = 0x03\n", pattern(700), true, ARGS, 245,
                HEAD + RAW + "Error: protection option (3) should be smaller than 2 \n" + PROTECT_FAIL, {}},
        CliCase{"OptionTwoLacksKeys", "PROT_OPTION = 0x02\n", pattern(700), true, ARGS, 245,
                HEAD + RAW + "Error: lack configuration for protection option 2 (00000020)\n" + PROTECT_FAIL, {}},
        CliCase{"OptionOneRefused",
                "PROT_OPTION = 0x01\nENC_PARAM = 0x" + std::string(64, '1') + "\nDEC_PARAM = 0x" +
                    std::string(64, '2') + "\nAUTH_PARAM_N = 0x" + std::string(512, 'c') + "\nAUTH_PARAM_D = 0x" +
                    std::string(512, '3') + "\n",
                pattern(700), true, ARGS, 245, HEAD + RAW + "Error: not support encryption\n" + PROTECT_FAIL, {}}),
    [](const testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

}  // namespace

// ---- option 2: signing with a key made by openssl ----

namespace {

// Option 2 needs just the two key values besides the option itself. Each is 256 bytes, so 512
// digits, and leading zeros are kept.
std::string signing_cfg(const Bytes &n, const Bytes &d)
{
    return "IMG_VER = 0x0102\nPROT_OPTION = 0x02\nAUTH_PARAM_N = 0x" + kt::to_hex(n) + "\nAUTH_PARAM_D = 0x" +
           kt::to_hex(d) + "\n";
}

// pub is a complete path, while sig and data are names inside dir. Any failure gives false, even a
// missing file or a missing openssl, so a false result means something only beside a true one from
// the same setup.
bool openssl_verifies(const kt::TempDir &dir, const std::string &pub, const std::string &sig,
                      const std::string &data)
{
    // The padding has to be named, because openssl otherwise checks RSA signatures with PKCS#1
    // v1.5. The salt length is that of a SHA-256 digest, 32 bytes.
    return kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                         "-sigopt rsa_mgf1_md:sha256 -verify " +
                         kt::shell_quote(pub) + " -signature " + kt::shell_quote(dir.path(sig)) + " " +
                         kt::shell_quote(dir.path(data)) + " >/dev/null 2>&1") == 0;
}

// The key made by openssl for the test run, and the shipped demo key as
// another key.
class CliSign : public testing::Test {
protected:
    // Runs once for the whole suite. Only addresses are stored, so the key objects must outlive
    // every test in it.
    static void SetUpTestSuite()
    {
        key = &kt::shared_key();
        other = &kt::demo_key();
    }
    static const kt::RsaKey *key;
    static const kt::RsaKey *other;
    // Not static, so each test gets a new directory and no output file carries over from one test
    // to the next.
    kt::TempDir dir;
};

const kt::RsaKey *CliSign::key = nullptr;
const kt::RsaKey *CliSign::other = nullptr;

// With option 2 the output file is the padded image followed by the 256-byte signature, without
// the 576-byte header of option 0. The signature is also written alone to out.sig, and openssl
// checks it independently of the tool.
TEST_F(CliSign, SignatureVerifiesWithOpenssl)
{
    const Bytes image = pattern(5000);
    kt::write_file(dir.path("in.img"), image);
    kt::write_text(dir.path("kivo.cfg"), signing_cfg(key->n, key->d));
    const kt::ToolRun r = kt::run_tool(ARGS, dir.dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(kt::to_hex(key->d)), std::string::npos);

    Bytes padded = image;
    padded.resize(8192, 0);
    kt::write_file(dir.path("padded.img"), padded);
    const Bytes sig = kt::read_file(dir.path("out.sig"));
    ASSERT_EQ(sig.size(), 256U);
    // 0x30 is the tag that opens an ASN.1 sequence. The tool signs again when its result could be
    // taken for an ASN.1 signature, which is what the warning parsed further down reports.
    EXPECT_NE(sig[0], 0x30);
    Bytes signed_img = padded;
    signed_img.insert(signed_img.end(), sig.begin(), sig.end());
    EXPECT_EQ(kt::read_file(dir.path("out.img")), signed_img);

    EXPECT_TRUE(openssl_verifies(dir, key->pub_path, "out.sig", "padded.img"));
    // Index 4999 is the last byte of the image proper, just before the padding. One flipped bit
    // there must be enough to break the signature.
    padded[4999] ^= 0x01;
    kt::write_file(dir.path("changed.img"), padded);
    EXPECT_FALSE(openssl_verifies(dir, key->pub_path, "out.sig", "changed.img"));
    EXPECT_FALSE(openssl_verifies(dir, other->pub_path, "out.sig", "padded.img"));

    // The digest line is the SHA-256 of the padded image, as openssl computes it.
    std::string dgst;
    // With -r openssl prints the digest first and the file name after it, so the first 64
    // characters are the SHA-256 in hex.
    ASSERT_EQ(kt::run_shell("openssl dgst -sha256 -r " + kt::shell_quote(dir.path("padded.img")), &dgst), 0);
    const std::string prefix = HEAD + RAW + "Hash for kivo header + image:\n0x" + dgst.substr(0, 64) + "\n" +
                               "PKCS#1 PSS for hash of kivo image:\n0x";
    ASSERT_EQ(r.out.substr(0, prefix.size()), prefix);
    const std::string suffix = "Succeed to verify the signature of kivo image\n" + SIGN_OK;
    // Without this check the unsigned subtraction that gives the length of the middle part could
    // wrap around, and prefix and suffix could match overlapping text.
    ASSERT_GE(r.out.size(), prefix.size() + suffix.size());
    EXPECT_EQ(r.out.substr(r.out.size() - suffix.size()), suffix);
    // Between them: the encoding (512 digits), and again after each warning.
    const std::string middle = r.out.substr(prefix.size(), r.out.size() - prefix.size() - suffix.size());
    const std::string again = "Warning: re-do signing due to data collision with asn1 signature\n"
                              "PKCS#1 PSS for hash of kivo image:\n0x";
    // Each round consumes 512 digits and a newline, 513 characters. Without a retry the middle is
    // exactly 513 long; one retry adds the warning text and another 513. Any number of retries is
    // accepted.
    std::size_t pos = 0;
    for (;;) {
        // Guards the index pos + 512 below. Being an assertion it also leaves the test, so
        // malformed output cannot keep the loop going.
        ASSERT_GE(middle.size(), pos + 513) << middle;
        EXPECT_EQ(middle.find_first_not_of("0123456789abcdef", pos), pos + 512);
        EXPECT_EQ(middle[pos + 512], '\n');
        pos += 513;
        if (pos == middle.size()) {
            break;
        }
        ASSERT_EQ(middle.substr(pos, again.size()), again);
        pos += again.size();
    }
}

// Signing itself goes through, but the result does not match the modulus, and the tool's own
// verification must catch that before any file is written. The case relies on this exponent being
// below key->n; otherwise the earlier refusal with a different message would apply.
TEST_F(CliSign, ExponentOfAnotherKeyFailsThePlatformFlow)
{
    kt::write_file(dir.path("in.img"), pattern(700));
    kt::write_text(dir.path("kivo.cfg"), signing_cfg(key->n, other->d));
    const kt::ToolRun r = kt::run_tool(ARGS, dir.dir);
    EXPECT_EQ(r.status, 245);
    // The PSS check names the malformation first (which one depends on the
    // signature); then the signing operation's and the driver's lines.
    const std::string tail = "Error: fail to use platform flow to verify signature for the encrypted kivo image\n" +
                             PROTECT_FAIL;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_NE(r.out.find("for pkcs_1_pss_"), std::string::npos);
    EXPECT_EQ(r.out.find("Succeed to verify"), std::string::npos);
    EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
    EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
}

// The modulus is 11 and the exponent 7, both stored in 256 bytes with the value in the last one.
// As 7 is below 11 the range check passes, and the failure comes from the encoded hash being
// larger than the modulus.
TEST_F(CliSign, ModulusBelowTheEncodingFailsTheSigningPass)
{
    Bytes small_n(256, 0);
    small_n[255] = 0x0B;
    // An exponent below the modulus, which the signing pass takes to the private-key operation.
    Bytes small_d(256, 0);
    small_d[255] = 0x07;
    kt::write_file(dir.path("in.img"), pattern(700));
    kt::write_text(dir.path("kivo.cfg"), signing_cfg(small_n, small_d));
    const kt::ToolRun r = kt::run_tool(ARGS, dir.dir);
    EXPECT_EQ(r.status, 245);
    const std::string n_dump = "0x" + kt::to_hex(small_n) + "\n";
    // Searched for rather than compared at a fixed place, and cut off after 0x, because the input
    // data dumped next is the encoding, which the test does not predict.
    const std::size_t at = r.out.find("Error: rsa n is smaller than input data\nRSA N =>\n" + n_dump + "Input Data =>\n0x");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string tail = "Error: fail to peform pcks#1 pss encode for the encrypted kivo image\n" + PROTECT_FAIL;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // The private exponent is never printed.
    EXPECT_EQ(r.out.find(kt::to_hex(small_d)), std::string::npos);
    EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
    EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
}

// A private exponent not below the modulus (the two values swapped, or an
// exponent equal to the modulus) is refused before the private-key
// operation, whose dumps would show the "modulus": no piece of either value
// is printed, and nothing is written.
TEST_F(CliSign, ExponentNotBelowTheModulusIsRefusedUnshown)
{
    // In a real key the private exponent is below the modulus, so swapping them breaks the rule.
    // The equal pair is the boundary: a check that refused only larger exponents would let it
    // through.
    const struct {
        const char *name;
        Bytes n, d;
    } cases[] = {
        {"swapped", key->d, key->n},
        {"equal", key->n, key->n},
    };
    // Both rounds share one directory. The inputs are overwritten, and the checks at the end of
    // the first round also establish that the second starts without output files.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kt::write_file(dir.path("in.img"), pattern(700));
        kt::write_text(dir.path("kivo.cfg"), signing_cfg(c.n, c.d));
        const kt::ToolRun r = kt::run_tool(ARGS, dir.dir);
        EXPECT_EQ(r.status, 245);
        const std::string tail = "Error: the private exponent (AUTH_PARAM_D) is not below the modulus (AUTH_PARAM_N); "
                                 "are the two swapped?\n"
                                 "Error: fail to peform pcks#1 pss encode for the encrypted kivo image\n" +
                                 PROTECT_FAIL;
        ASSERT_GE(r.out.size(), tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
        EXPECT_EQ(r.out.find("RSA N =>"), std::string::npos);
        std::string lower = r.out;
        // Folding the output to lower case lets lower-case digits from to_hex match a dump in
        // capitals too.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (const Bytes *v : {&key->n, &key->d}) {
            const std::string hex = kt::to_hex(*v);
            // The 512 digits are searched as 32 separate pieces of 16, so a partial or wrapped
            // dump is noticed as well. Any unbroken run of 31 digits contains at least one whole
            // piece.
            for (std::size_t at = 0; at + 16 <= hex.size(); at += 16) {
                EXPECT_EQ(lower.find(hex.substr(at, 16)), std::string::npos) << "a piece of a key value printed";
            }
        }
        EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
        EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
    }
}

}  // namespace
