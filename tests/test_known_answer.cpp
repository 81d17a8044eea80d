// The whole signing road of the tool (configuration, intake, padding, hash,
// PSS encoding, private-key operation, platform-flow check, both output
// files), run in this executable with the clock fixed: the shipped example
// image signed with the demo key must give the committed bytes exactly.
//
// The expected values were made once by the tool at this clock and checked
// with openssl before they were committed (padded.img: example.img with zero
// bytes up to 8192):
//   openssl dgst -sha256 padded.img                  gives DIGEST_HEX;
//   openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32
//     -sigopt rsa_mgf1_md:sha256 -verify examples/demo_key.pub.pem
//     -signature example.sig padded.img              says Verified OK;
//   openssl pkeyutl -verifyrecover -pubin -inkey examples/demo_key.pub.pem
//     -pkeyopt rsa_padding_mode:none -in example.sig  gives PSS_HEX.
// The salt comes from the C library's generator seeded with the clock, so the
// values hold for this C library's rand().

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_clock.h"
#include "test_util.h"

// The tool's main(), built under this name for the test.
int kivo_tool_main(int argc, char **argv);

namespace {

using kt::Bytes;

constexpr time_t CLOCK = 1700000000;

const char *const DIGEST_HEX = "99b5b007d5cf5f780480836931375ae5ea202bf6a87894a13bdb778a1dc0ff03";
const char *const PSS_HEX =
    "7158a633f34e4fde2a407990f3122f0420f3e36f91c8d8e3646777ca020edb083d76653595a9822bf412d52ff7caf991"
    "5d80c8333ddbc16ab2e5acfaa717db0230d2caee7e974c05e532bd156f4c5dbb0ab2c3815afa5b4889d0cf1033e6c9bf"
    "b84b50a77916abd95bd5a1dd0747f636f8212cf8561f861c5786820e28f8dce01acf0eecead36634eded957d8847b76a"
    "8623019fc9ff06a6823ef84c34f1dcbddb7db56e1ef1d199af6f36f72daa2d0d400372a9cdc822dc6cf285377b12c1be"
    "bdcc027fd6167b767d3bcfce96ad12847851a98f82fe2fd76a465036ca300688451dac09f548ebe0b339d34956e66764"
    "f44b6f1a1b89d9445141d4fc80df06bc";
const char *const SIG_HEX =
    "9a440debc5b1d4d4cd32c93bc58fac477ffc1a3627669675df3a884c7e8a69a18c38dce7267ff7d7003f1930d43d3da4"
    "9f30d68573c2927a696e7d17d28c38eb753ebf2ab6dba2d3e80d244bd3bcf70104d99607697c10afa22503780fbeb08c"
    "d0f638bb4df409d7e80eaa5bcf2c81843bbb9a8f2208f06310521d2c6b45ba5f96ed58ca60e06c307f0520322231065e"
    "071808ce48d57812dbcb584b9787d847ca2f98b5879cc60e762b2953f053a91bd05085ed3ad86734b1411b6277374f21"
    "28a126f7a9011de79461d5df62dfac658d0ccdcd782d8f13cee59c74ba6d5b455e509c43ce3a5e5778d666114224545d"
    "a2fd509de5d8c670ef185fa01747e4f7";

TEST(KnownAnswer, ShippedExampleSignsToCommittedBytes)
{
    kt::TempDir dir;
    const std::string cfg = std::string(KIVO_SOURCE_DIR) + "/examples/kivo_img_prot.cfg";
    const std::string in = std::string(KIVO_SOURCE_DIR) + "/examples/example.img";
    const std::string out = dir.path("example.signed.img");
    const std::string sig = dir.path("example.sig");
    std::vector<std::string> args = {"KivoImgSignEnTool", cfg, in, out, sig};
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    kt::FixedClock clock(CLOCK);
    kt::capture_stdout();
    const int rc = kivo_tool_main(static_cast<int>(args.size()), argv.data());
    const std::string printed = kt::captured_stdout();
    EXPECT_EQ(rc, 0);
    // One signing pass: the signature of this second does not begin with 0x30.
    EXPECT_EQ(kt::clock_calls, 1U);

    const std::string from = "Start to process kivo img prot cfg file (";
    ASSERT_NE(printed.find(from), std::string::npos) << printed;
    EXPECT_EQ(printed.rfind("Info\n", 0), 0U);
    EXPECT_EQ(printed.substr(printed.find(from)),
              from + cfg + ") !!!\n" +
                  "Succeed to process kivo img prot cfg file (" + cfg + ") !!!\n" +
                  "Start to protect kivo image binary file (" + in + ")!!!\n" +
                  "Raw format without mkimage hdr...\n" +
                  "Hash for kivo header + image:\n0x" + DIGEST_HEX + "\n" +
                  "PKCS#1 PSS for hash of kivo image:\n0x" + PSS_HEX + "\n" +
                  "Succeed to verify the signature of kivo image\n" +
                  "sign image ok! (" + in + " -> " + out + "(" + sig + "))!!!\n");

    Bytes padded = kt::read_file(in);
    ASSERT_EQ(padded.size(), 5000U);
    padded.resize(8192, 0);
    EXPECT_EQ(kt::to_hex(kt::sha256_of(padded)), DIGEST_HEX);
    const Bytes signature = kt::from_hex(SIG_HEX);
    ASSERT_EQ(signature.size(), 256U);
    EXPECT_EQ(kt::to_hex(kt::read_file(sig)), SIG_HEX);
    Bytes signed_img = padded;
    signed_img.insert(signed_img.end(), signature.begin(), signature.end());
    EXPECT_EQ(kt::read_file(out), signed_img);
}

}  // namespace
