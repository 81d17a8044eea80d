// kivoimg sign and verify with keys in PKCS#11 tokens, run as a user runs
// them: the files a token signs verify with openssl and with kivoimg, and
// every refusal exits 2 with one line and no file written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivoimg/kivo_p11.h"
#include "kivoimg/kivoimg_sign.h"
#include "test_p11_fixture.h"
#include "test_util.h"

namespace {

using kt::Bytes;
using namespace p11t;

kt::ToolRun kivoimg(const std::vector<std::string> &args, const std::string &cwd)
{
    return kt::run_program(KIVOIMG_PATH, args, cwd);
}

// OUT is the padded image and the signature, SIG the signature alone, and
// openssl accepts it over the padded image with pub_pem.
void expect_signed_files(const kt::TempDir &dir, const std::string &out, const std::string &sig,
                         const std::string &pub_pem)
{
    const Bytes o = kt::read_file(dir.path(out));
    const Bytes s = kt::read_file(dir.path(sig));
    ASSERT_EQ(s.size(), 256U);
    ASSERT_GT(o.size(), 256U);
    EXPECT_EQ(Bytes(o.end() - 256, o.end()), s);
    EXPECT_NE(s[0], 0x30);
    kt::write_file(dir.path("padded.img"), Bytes(o.begin(), o.end() - 256));
    EXPECT_TRUE(openssl_accepts(dir, pub_pem, dir.path("padded.img"), s.data()));
}

void expect_refused(const kt::ToolRun &r, const kt::TempDir &dir, const char *says)
{
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(kt::file_exists(dir.path("out.img")));
    EXPECT_FALSE(kt::file_exists(dir.path("out.sig")));
    for (const char *pin : {"1234", "9999"}) {
        EXPECT_EQ(r.out.find(pin), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(pin), std::string::npos) << r.err;
    }
}

class SoftHsmCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        make_softhsm_token(*dir, key);
        Bytes img(5000);
        for (std::size_t i = 0; i < img.size(); i++) {
            img[i] = static_cast<std::uint8_t>(i * 7U + 3U);
        }
        kt::write_file(dir->path("in.img"), img);
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete dir;
    }
    void TearDown() override
    {
        std::remove(dir->path("out.img").c_str());
        std::remove(dir->path("out.sig").c_str());
        unsetenv("KIVO_PKCS11_PIN");
    }
    static std::vector<std::string> sign_args(const std::string &uri, const char *pin = "pin")
    {
        std::vector<std::string> a = {"sign", "--key", uri, "--pkcs11-module", SOFTHSM};
        if (pin != nullptr) {
            a.push_back("--pin-file");
            a.push_back(pin);
        }
        a.insert(a.end(), {"in.img", "out.img", "out.sig"});
        return a;
    }

    static kt::TempDir *dir;
    static kt::RsaKey *key;
};

kt::TempDir *SoftHsmCli::dir = nullptr;
kt::RsaKey *SoftHsmCli::key = nullptr;

TEST_F(SoftHsmCli, ImportedKeySignsAndVerifies)
{
    const std::string uri = "pkcs11:token=fw;object=release-2026";
    kt::ToolRun r = kivoimg(sign_args(uri), dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("signature verified with the device check"), std::string::npos) << r.out;
    expect_signed_files(*dir, "out.img", "out.sig", key->pub_path);

    // Checking with the token's public key needs neither module option nor PIN.
    r = kivoimg({"verify", "--key", uri, "--pkcs11-module", SOFTHSM, "in.img", "out.sig"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("OK"), std::string::npos);
    r = kivoimg({"verify", "out.img", "--key", uri}, dir->dir);  // p11-kit's proxy; options after files
    EXPECT_EQ(r.status, 0) << r.err;
    r = kivoimg({"verify", "--key", key->pub_path, "in.img", "out.sig"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Another key of the token does not verify it.
    r = kivoimg({"verify", "--key", "pkcs11:token=fw;object=gen", "in.img", "out.sig"}, dir->dir);
    EXPECT_EQ(r.status, 1) << r.err;
}

TEST_F(SoftHsmCli, GeneratedKeySignsThroughTheProxyWithThePinFromTheEnvironment)
{
    setenv("KIVO_PKCS11_PIN", "1234", 1);
    const std::string uri = "pkcs11:token=fw;object=gen;type=private";
    const kt::ToolRun r = kivoimg({"sign", "--key", uri, "in.img", "out.img", "out.sig"}, dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const kt::ToolRun v = kivoimg({"verify", "--key", "pkcs11:token=fw;object=gen", "out.img"}, dir->dir);
    EXPECT_EQ(v.status, 0) << v.err;
    // For openssl, the public key made from the token's modulus.
    KivoP11Key k;
    const KivoP11Args a = {"pkcs11:token=fw;object=gen", SOFTHSM.c_str(), nullptr};
    ASSERT_EQ(iKivoP11Open(&a, KIVO_P11_FOR_VERIFY, &k), 0);
    const std::string pub = pub_pem_from_modulus(*dir, "gen", Bytes(k.modulus, k.modulus + 256));
    vKivoP11Close(&k);
    expect_signed_files(*dir, "out.img", "out.sig", pub);
}

TEST_F(SoftHsmCli, RefusalsWriteNothing)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {"wrong PIN", sign_args("pkcs11:token=fw;object=release-2026", "wrong-pin"), "wrong PIN"},
        {"no PIN", sign_args("pkcs11:token=fw;object=release-2026", nullptr), "needs a PIN"},
        {"wrong pin-value", sign_args("pkcs11:token=fw;object=release-2026?pin-value=9999", nullptr), "wrong PIN"},
        // What the look-up saw is listed.
        {"missing object", sign_args("pkcs11:token=fw;object=absent"), "no private key matches (pkcs11:token=fw;object=absent); keys seen: private \""},
        {"missing token", sign_args("pkcs11:token=none;object=release-2026"), "no token matches the key (pkcs11:token=none;object=release-2026); tokens seen: \""},
        // The hints that quote the URI show it without its PIN.
        {"missing token, PIN in the URI", sign_args("pkcs11:token=none?pin-value=9999", nullptr),
         "no token matches the key (pkcs11:token=none); tokens seen: \""},
        {"a cut URI with its PIN", {"sign", "--key", "pkcs11:token=fw?pin-value=1234"}, "quote the PKCS#11 URI"},
        {"a URI with its PIN among the files", {"sign", "pkcs11:token=fw;object=k?pin-value=1234", "in.img", "out.img"},
         "is a PKCS#11 URI among the file names"},
        {"RSA-1024", sign_args("pkcs11:token=fw;object=small"), "RSA-1024"},
        {"exponent 3", sign_args("pkcs11:token=fw;object=e3"), "public exponent 3"},
        {"two objects", sign_args("pkcs11:token=fw;object=twin"), "add id= or object="},
        {"module missing",
         {"sign", "--key", "pkcs11:token=fw", "--pkcs11-module", "/nonexistent/mod.so", "in.img", "out.img",
          "out.sig"},
         "cannot load PKCS#11 module"},
        {"token options with a key file",
         {"sign", "--key", key->pem_path, "--pin-file", "pin", "in.img", "out.img", "out.sig"},
         "need a PKCS#11 URI"},
        {"verify, missing object",
         {"verify", "--key", "pkcs11:token=fw;object=absent", "in.img", "in.img"},
         "no key matches"},
        {"verify, missing object, with a PIN",
         {"verify", "--key", "pkcs11:token=fw;object=absent", "--pin-file", "pin", "in.img", "in.img"},
         "no key matches"},
        {"key-config from a token",
         {"key-config", "--key", "pkcs11:token=fw;object=release-2026?pin-value=1234", "-o", "out.img"},
         "stays there"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(kivoimg(c.args, dir->dir), *dir, c.says);
    }
}

class DoubleCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        setup_double(*dir, key);
        kt::write_file(dir->path("in.img"), Bytes(70000, 0x3C));
        setenv("KIVO_P11_DOUBLE_COUNT", dir->path("count").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete key;
        delete dir;
    }
    void TearDown() override
    {
        std::remove(dir->path("out.img").c_str());
        std::remove(dir->path("out.sig").c_str());
    }
    static kt::ToolRun sign(const char *mode)
    {
        setenv("KIVO_P11_DOUBLE_MODE", mode, 1);
        return kivoimg({"sign", "--key", "pkcs11:token=double;object=dbl-key", "--pkcs11-module", DOUBLE,
                        "--pin-file", "pin", "in.img", "out.img", "out.sig"},
                       dir->dir);
    }
    // Signatures the token was asked for in the last run.
    static int signatures()
    {
        const Bytes text = kt::read_file(dir->path("count"));
        return std::atoi(std::string(text.begin(), text.end()).c_str());
    }

    static kt::TempDir *dir;
    static kt::RsaKey *key;
};

kt::TempDir *DoubleCli::dir = nullptr;
kt::RsaKey *DoubleCli::key = nullptr;

TEST_F(DoubleCli, SignaturesBeginningWith0x30AreRequestedAgain)
{
    kt::ToolRun r = sign("asn1:3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(signatures(), 4);
    EXPECT_NE(r.out.find("signed 4 times"), std::string::npos) << r.out;
    expect_signed_files(*dir, "out.img", "out.sig", key->pub_path);
    TearDown();

    // A token that never stops is given up on, and nothing is written.
    r = sign("asn1-always");
    expect_refused(r, *dir, "began with 0x30");
    EXPECT_EQ(signatures(), static_cast<int>(KIVO_SIGN_MAX_PASSES));
}

TEST_F(DoubleCli, FallbackMechanismAndCertificate)
{
    for (const char *mode : {"no-pss", "cert-only"}) {
        SCOPED_TRACE(mode);
        const kt::ToolRun r = sign(mode);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_signed_files(*dir, "out.img", "out.sig", key->pub_path);
        TearDown();
    }
}

TEST_F(DoubleCli, VerifyLogsInOnlyForAPrivateObject)
{
    ASSERT_EQ(sign("good").status, 0);
    const std::string priv = "pkcs11:token=double;object=dbl-key;type=private";
    const std::string mod = DOUBLE;
    // The public key object is visible without a login.
    kt::ToolRun r = kivoimg({"verify", "--key", "pkcs11:token=double;object=dbl-key", "--pkcs11-module", mod,
                             "out.img"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // The private key object only after one.
    r = kivoimg({"verify", "--key", priv, "--pkcs11-module", mod, "--pin-file", "pin", "out.img"}, dir->dir);
    EXPECT_EQ(r.status, 0) << r.err;
    r = kivoimg({"verify", "--key", priv, "--pkcs11-module", mod, "out.img"}, dir->dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no key matches"), std::string::npos) << r.err;
}

TEST_F(DoubleCli, TokenFaultsWriteNothing)
{
    struct Case {
        const char *mode;
        const char *says;
    };
    const Case cases[] = {
        {"bad-sig", "fails the device check"},
        {"short-sig", "255-byte signature"},
        {"long-sig", "257-byte signature"},
        {"refuse", "refused CKM_RSA_PKCS_PSS"},
        {"removed", "the key object was removed from the token"},
        {"token-error", "(CKR_DEVICE_ERROR)"},
        {"no-mech", "offers neither"},
        {"locked", "locked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        expect_refused(sign(c.mode), *dir, c.says);
    }
}

// Several images written as m<N>.img with a manifest naming key_uri; the
// outputs are mo<N>.img and ms<N>.sig.
void write_manifest(const kt::TempDir &dir, const std::string &key_uri, int count)
{
    std::string t = "{\"key\": \"" + key_uri + "\", \"images\": [";
    for (int i = 0; i < count; i++) {
        const std::string n = std::to_string(i);
        kt::write_file(dir.path("m" + n + ".img"), kt::pattern(3000U + 1000U * static_cast<unsigned>(i), i));
        t += std::string(i == 0 ? "" : ", ") + "{\"image\": \"m" + n + ".img\", \"out\": \"mo" + n +
             ".img\", \"sig\": \"ms" + n + ".sig\"}";
    }
    kt::write_text(dir.path("list.json"), t + "]}");
}

TEST_F(DoubleCli, ManifestSignsEveryImageAfterOneLogin)
{
    setenv("KIVO_P11_DOUBLE_MODE", "good", 1);
    write_manifest(*dir, "pkcs11:token=double;object=dbl-key", 5);
    const kt::ToolRun r = kivoimg({"sign", "--manifest", "list.json", "--pkcs11-module", DOUBLE, "--pin-file", "pin",
                                   "-j", "3"}, dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // One login for the run; one signature per image, and another for each
    // that began with 0x30.
    const Bytes count = kt::read_file(dir->path("count"));
    unsigned signatures = 0U;
    unsigned logins = 0U;
    ASSERT_EQ(std::sscanf(std::string(count.begin(), count.end()).c_str(), "%u %u", &signatures, &logins), 2);
    EXPECT_EQ(logins, 1U);
    EXPECT_GE(signatures, 5U);
    EXPECT_LE(signatures, 5U * KIVO_SIGN_MAX_PASSES);
    for (int i = 0; i < 5; i++) {
        const std::string n = std::to_string(i);
        expect_signed_files(*dir, "mo" + n + ".img", "ms" + n + ".sig", key->pub_path);
    }
}

TEST_F(SoftHsmCli, ManifestSignsInTheToken)
{
    // The PIN in the manifest's URI is used, and shown nowhere.
    write_manifest(*dir, "pkcs11:token=fw;object=release-2026?pin-value=1234", 3);
    const kt::ToolRun r = kivoimg({"sign", "--manifest", "list.json", "--pkcs11-module", SOFTHSM, "--json"}, dir->dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // (Digests and signatures in hex may hold any four digits.)
    EXPECT_EQ(r.out.find("pin-value"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("1234"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"key\":\"pkcs11:"), std::string::npos) << r.out;
    for (int i = 0; i < 3; i++) {
        const std::string n = std::to_string(i);
        expect_signed_files(*dir, "mo" + n + ".img", "ms" + n + ".sig", key->pub_path);
    }
}

}  // namespace
