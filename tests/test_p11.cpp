// Keys in PKCS#11 tokens: a throwaway SoftHSM2 token for what a real token
// does, the test double module for the faults it cannot be made to show.
// Signatures are checked with openssl and with the device-style check.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivoimg/sign/kivo_p11.h"
#include "test_p11_fixture.h"
#include "test_util.h"

namespace {

using kt::Bytes;

using namespace p11t;

// Opens keys by PKCS#11 URI through iKivoP11Open, signs a fixed digest with iKivoP11Sign and
// closes with vKivoP11Close, checking return codes, the fields left in KivoP11Key and the text on
// stderr. The two fixtures differ in the module behind the URI, and in the second an environment
// variable picks the module's behaviour before each open. Each fixture builds its directory, RSA
// key, token and digest once per suite and shares them through static pointers, so a test must not
// alter them. A successful open is paired with a close before the same KivoP11Key is used again.
class SoftHsm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        // Needs both dir and key to exist already: the token is made in the directory and receives
        // this RSA key, which is why later tests can compare a token's modulus with key->n.
        make_softhsm_token(*dir, key);
        // The data a signature covers, and its digest.
        kt::write_file(dir->path("data.img"), Bytes(8192, 0x5A));
        digest = new Bytes(sha256_file(dir->path("data.img")));
    }
    static void TearDownTestSuite()
    {
        delete digest;
        delete key;
        delete dir;
    }

    // A null pin_file passes no PIN file at all, while a name is looked up in the suite's
    // directory. With with_module false the module argument is null too, leaving the choice to the
    // URI's module-path or the proxy.
    static std::int32_t open(const std::string &uri, std::int32_t purpose, KivoP11Key *k,
                             const char *pin_file = "pin", bool with_module = true)
    {
        const std::string pin = pin_file != nullptr ? dir->path(pin_file) : "";
        // The struct only borrows its text. pin is a local that ends with this function, so these
        // pointers are good for the one call below and not for later use.
        KivoP11Args a = {uri.c_str(), with_module ? SOFTHSM.c_str() : nullptr,
                         pin_file != nullptr ? pin.c_str() : nullptr};
        return iKivoP11Open(&a, purpose, k);
    }

    // Sign the test data's digest with the key and check the result both ways.
    static void expect_signs(KivoP11Key *k, const std::string &pub_pem)
    {
        // An RSA-2048 signature is as long as the modulus: 2048 / 8 = 256 bytes.
        std::uint8_t sig[256];
        // The digest is enough for a key using CKM_RSA_PKCS_PSS, so no data is passed. A key on
        // CKM_SHA256_RSA_PKCS_PSS needs the data as well; P11Double::sign passes both. A failed
        // ASSERT here leaves only this helper, and the calling test goes on to its close.
        ASSERT_EQ(iKivoP11Sign(k, digest->data(), nullptr, 0, sig), 0);
        // The two checks start from different inputs: this one from the modulus the open returned
        // and the digest, the next from a PEM file and the data file itself.
        EXPECT_TRUE(device_accepts(Bytes(k->modulus, k->modulus + 256), *digest, sig));
        EXPECT_TRUE(openssl_accepts(*dir, pub_pem, dir->path("data.img"), sig));
    }

    // Static because the suite set-up is static and googletest makes a new fixture object for each
    // test.
    static kt::TempDir *dir;
    static kt::RsaKey *key;
    static Bytes *digest;
};

kt::TempDir *SoftHsm::dir = nullptr;
kt::RsaKey *SoftHsm::key = nullptr;
Bytes *SoftHsm::digest = nullptr;

TEST_F(SoftHsm, ImportedKeySignsAndVerifies)
{
    KivoP11Key k;
    ASSERT_EQ(open("pkcs11:token=fw;object=release-2026", KIVO_P11_FOR_SIGN, &k), 0);
    EXPECT_EQ(Bytes(k.modulus, k.modulus + 256), key->n);
    EXPECT_EQ(k.mech, CKM_RSA_PKCS_PSS);
    EXPECT_EQ(k.pin_len, 0U) << "the PIN must be wiped after the login";
    // Looks at the whole buffer, since a pin_len of 0 would not show that the characters
    // themselves are gone. ASSERT stops at the first byte left over.
    for (char c : k.pin) {
        ASSERT_EQ(c, '\0');
    }
    expect_signs(&k, key->pub_path);
    expect_signs(&k, key->pub_path);  // a second signature on the same session
    vKivoP11Close(&k);
    vKivoP11Close(&k);  // closing twice is harmless

    // Checking needs no PIN: the public key object is visible without login.
    ASSERT_EQ(open("pkcs11:token=fw;object=release-2026", KIVO_P11_FOR_VERIFY, &k, nullptr), 0);
    EXPECT_EQ(Bytes(k.modulus, k.modulus + 256), key->n);
    EXPECT_EQ(k.logged_in, 0U);
    vKivoP11Close(&k);
}

TEST_F(SoftHsm, KeyGeneratedInTokenSignsAndVerifies)
{
    KivoP11Key k;
    // Selects by id instead of label: %42 is the percent-encoded byte 0x42.
    ASSERT_EQ(open("pkcs11:token=fw;id=%42;type=private", KIVO_P11_FOR_SIGN, &k), 0);
    // This key has no PEM file in the fixture, so the public key for openssl is built from the
    // modulus that the open returned.
    expect_signs(&k, pub_pem_from_modulus(*dir, "gen", Bytes(k.modulus, k.modulus + 256)));
    vKivoP11Close(&k);
}

TEST_F(SoftHsm, PinSources)
{
    // In pin_file and env a null means that source is absent for the row; want is the exact return
    // value of the open.
    struct Case {
        const char *name;
        std::string uri;
        const char *pin_file;
        const char *env;
        std::int32_t want;
    };
    const std::string base = "pkcs11:token=fw;object=release-2026";
    // Rows with two sources prove the precedence by giving the losing one a wrong PIN: with 9999
    // in the environment and the right PIN in the file, 0 can only come from the file. -7 means no
    // PIN could be obtained, -8 that one was obtained and the token refused it.
    const Case cases[] = {
        {"pin-source file: URI", base + "?pin-source=file:" + dir->path("pin"), nullptr, nullptr, 0},
        {"pin-source plain path", base + "?pin-source=" + dir->path("pin"), nullptr, nullptr, 0},
        {"pin-value", base + "?pin-value=1234", nullptr, nullptr, 0},
        {"environment", base, nullptr, "1234", 0},
        {"--pin-file wins over the environment", base, "pin", "9999", 0},
        {"--pin-file wins over pin-value", base + "?pin-value=9999", "pin", nullptr, 0},
        {"no PIN anywhere", base, nullptr, nullptr, -7},
        {"missing PIN file", base, "no-such-pin", nullptr, -7},
        {"pin-source of another scheme", base + "?pin-source=http://host/pin", nullptr, nullptr, -7},
        {"wrong PIN", base, "wrong-pin", nullptr, -8},
        {"wrong pin-value", base + "?pin-value=4321", nullptr, nullptr, -8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env != nullptr) {
            setenv("KIVO_PKCS11_PIN", c.env, 1);
        } else {
            // Without this, the value from an earlier row or from the caller's shell would remain,
            // and "no PIN anywhere" would find one.
            unsetenv("KIVO_PKCS11_PIN");
        }
        KivoP11Key k;
        kt::capture_stderr();
        EXPECT_EQ(open(c.uri, KIVO_P11_FOR_SIGN, &k, c.pin_file), c.want);
        const std::string err = kt::captured_stderr();
        // Checked on success as well as failure, for the right PIN and for the wrong ones: no
        // message may show a PIN.
        EXPECT_EQ(err.find("1234"), std::string::npos) << err;
        EXPECT_EQ(err.find("9999"), std::string::npos) << err;
        EXPECT_EQ(err.find("4321"), std::string::npos) << err;
        if (c.want != 0) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        vKivoP11Close(&k);
    }
    unsetenv("KIVO_PKCS11_PIN");
}

TEST_F(SoftHsm, RefusedKeysAndUris)
{
    struct Case {
        const char *name;
        std::string uri;
        std::int32_t purpose;
        std::string module;
        std::int32_t want;
        const char *says;
    };
    // The codes follow the stage that refuses: -1 and -2 the URI, -3 loading the module, -4 and -5
    // choosing the token, -11 and -12 finding the object, -14 and -15 the key's size and exponent.
    // The PIN file serves as a file that exists but is no shared library, and the row without
    // token= matches two tokens.
    const Case cases[] = {
        {"malformed URI", "pkcs11:id=%zz", KIVO_P11_FOR_SIGN, SOFTHSM, -2, "not a valid PKCS#11 URI"},
        {"attribute unknown", "pkcs11:token=fw;colour=red", KIVO_P11_FOR_SIGN, SOFTHSM, -2, "does not know"},
        {"not a URI", "key.pem", KIVO_P11_FOR_SIGN, SOFTHSM, -1, "not a PKCS#11 URI"},
        {"module missing", "pkcs11:token=fw", KIVO_P11_FOR_SIGN, dir->path("none.so"), -3, "cannot load"},
        {"module is not a module", "pkcs11:token=fw", KIVO_P11_FOR_SIGN, dir->path("pin"), -3, "cannot load"},
        {"no such token", "pkcs11:token=other;object=release-2026", KIVO_P11_FOR_SIGN, SOFTHSM, -4,
         "no token matches"},
        {"two tokens match", "pkcs11:object=release-2026", KIVO_P11_FOR_SIGN, SOFTHSM, -5, "2 tokens match"},
        {"no such object", "pkcs11:token=fw;object=absent", KIVO_P11_FOR_SIGN, SOFTHSM, -11, "no private key"},
        {"no such object to check", "pkcs11:token=fw;object=absent", KIVO_P11_FOR_VERIFY, SOFTHSM, -11, "no key"},
        {"certificate named for signing", "pkcs11:token=fw;object=release-2026;type=cert", KIVO_P11_FOR_SIGN,
         SOFTHSM, -11, "signing needs the private key"},
        {"two keys under one label", "pkcs11:token=fw;object=twin", KIVO_P11_FOR_SIGN, SOFTHSM, -12,
         "add id= or object="},
        {"RSA-1024", "pkcs11:token=fw;object=small", KIVO_P11_FOR_SIGN, SOFTHSM, -14, "RSA-1024"},
        {"RSA-1024 to check", "pkcs11:token=fw;object=small", KIVO_P11_FOR_VERIFY, SOFTHSM, -14, "RSA-1024"},
        {"exponent 3", "pkcs11:token=fw;object=e3", KIVO_P11_FOR_SIGN, SOFTHSM, -15, "public exponent 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivoP11Key k;
        KivoP11Args a = {c.uri.c_str(), c.module.c_str(), nullptr};
        const std::string pin = dir->path("pin");
        // Every row gets the right PIN, so a refusal comes from what the row names and not from a
        // missing login.
        a.pin_file = pin.c_str();
        kt::capture_stderr();
        EXPECT_EQ(iKivoP11Open(&a, c.purpose, &k), c.want);
        const std::string err = kt::captured_stderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(k.module, nullptr) << "a failed open leaves nothing loaded";
        vKivoP11Close(&k);
    }
    // Two keys under one label are told apart by their id.
    KivoP11Key k;
    // Adding id=%21 (byte 0x21) leaves one of the twins, the one holding the suite's RSA key, as
    // the check against key->pub_path shows.
    ASSERT_EQ(open("pkcs11:token=fw;object=twin;id=%21", KIVO_P11_FOR_SIGN, &k), 0);
    expect_signs(&k, key->pub_path);
    vKivoP11Close(&k);
}

TEST_F(SoftHsm, ModuleFromUriOrProxy)
{
    KivoP11Key k;
    // The URI's module-path, when no module is given.
    ASSERT_EQ(open("pkcs11:token=fw;object=release-2026?module-path=" + SOFTHSM, KIVO_P11_FOR_SIGN, &k, "pin", false),
              0);
    expect_signs(&k, key->pub_path);
    vKivoP11Close(&k);
    // --pkcs11-module wins over the URI's module-path.
    ASSERT_EQ(open("pkcs11:token=fw;object=release-2026?module-path=/nonexistent/mod.so", KIVO_P11_FOR_VERIFY, &k),
              0);
    vKivoP11Close(&k);
    // Neither: p11-kit's proxy offers the registered SoftHSM2 module.
    ASSERT_EQ(open("pkcs11:token=fw;object=release-2026", KIVO_P11_FOR_SIGN, &k, "pin", false), 0);
    // A good signature would not tell how the module was found, so the kind is checked as well.
    EXPECT_EQ(k.module_kind, 2U);
    expect_signs(&k, key->pub_path);
    vKivoP11Close(&k);
}

// ---- the test double -------------------------------------------------------

class P11Double : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        key = new kt::RsaKey();
        setup_double(*dir, key);
        // 3 * 65536 + 100 = 196708 bytes, so the data does not end on a 64 KiB boundary.
        kt::write_file(dir->path("data.img"), Bytes(3 * 65536 + 100, 0xA5));
        data = new Bytes(kt::read_file(dir->path("data.img")));
        digest = new Bytes(sha256_file(dir->path("data.img")));
    }
    static void TearDownTestSuite()
    {
        delete data;
        delete digest;
        delete key;
        delete dir;
    }
    static std::int32_t open(const char *mode, std::int32_t purpose, KivoP11Key *k)
    {
        // Must be set before the open. It stays set afterwards, so each open names its mode anew.
        setenv("KIVO_P11_DOUBLE_MODE", mode, 1);
        const std::string pin = dir->path("pin");
        KivoP11Args a = {"pkcs11:token=double;object=dbl-key", DOUBLE.c_str(), pin.c_str()};
        return iKivoP11Open(&a, purpose, k);
    }
    static std::int32_t sign(KivoP11Key *k, std::uint8_t *sig)
    {
        // Passes digest and data together, so the same call serves a token that signs a digest and
        // one that hashes the data itself.
        return iKivoP11Sign(k, digest->data(), data->data(), static_cast<std::uint32_t>(data->size()), sig);
    }

    static kt::TempDir *dir;
    static kt::RsaKey *key;
    static Bytes *data;
    static Bytes *digest;
};

kt::TempDir *P11Double::dir = nullptr;
kt::RsaKey *P11Double::key = nullptr;
Bytes *P11Double::data = nullptr;
Bytes *P11Double::digest = nullptr;

TEST_F(P11Double, HonestSignaturesOnEitherMechanism)
{
    struct Case {
        const char *mode;
        CK_MECHANISM_TYPE mech;
    };
    const Case cases[] = {
        {"good", CKM_RSA_PKCS_PSS},
        {"no-pss", CKM_SHA256_RSA_PKCS_PSS},  // the token hashes the data itself
        {"cert-only", CKM_RSA_PKCS_PSS},      // the modulus lives in the certificate
        {"always-auth", CKM_RSA_PKCS_PSS},    // the PIN again for every signature
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        KivoP11Key k;
        ASSERT_EQ(open(c.mode, KIVO_P11_FOR_SIGN, &k), 0);
        EXPECT_EQ(k.mech, c.mech);
        EXPECT_EQ(Bytes(k.modulus, k.modulus + 256), key->n);
        // The PIN stays only for a key that asks for it with each signature.
        EXPECT_EQ(k.pin_len, std::strcmp(c.mode, "always-auth") == 0 ? 4U : 0U);
        std::uint8_t sig[256];
        // The second round matters most for always-auth, where the PIN kept in the key has to
        // serve again.
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(sign(&k, sig), 0);
            EXPECT_TRUE(device_accepts(key->n, *digest, sig));
            EXPECT_TRUE(openssl_accepts(*dir, key->pub_path, dir->path("data.img"), sig));
        }
        vKivoP11Close(&k);
        EXPECT_EQ(k.pin_len, 0U);
        // Compares the full array, NUL bytes included, so PIN characters left anywhere in it would
        // fail the test.
        EXPECT_EQ(std::string(k.pin, sizeof k.pin), std::string(sizeof k.pin, '\0'));

        ASSERT_EQ(open(c.mode, KIVO_P11_FOR_VERIFY, &k), 0);
        EXPECT_EQ(Bytes(k.modulus, k.modulus + 256), key->n);
        vKivoP11Close(&k);
    }
}

TEST_F(P11Double, TokenFaults)
{
    // sign_want counts only when the open succeeds; in rows whose open_want is not 0 it is a
    // filler. The codes belong to the function that returned them: -4 from the open is a token
    // error, -4 from signing a removed key.
    struct Case {
        const char *mode;
        std::int32_t open_want;
        std::int32_t sign_want;
        const char *says;
    };
    // The two length rows sit one byte either side of the required 256.
    const Case cases[] = {
        {"no-mech", -16, 0, "offers neither CKM_RSA_PKCS_PSS nor CKM_SHA256_RSA_PKCS_PSS"},
        {"locked", -9, 0, "is locked"},
        {"refuse", 0, -2, "refused CKM_RSA_PKCS_PSS"},
        // Errors other than "no such token" or "mechanism refused" carry the token's own name.
        {"removed", 0, -4, "the key object was removed from the token while kivoimg was using it"},
        {"token-error", -4, 0, "(CKR_DEVICE_ERROR)"},
        {"short-sig", 0, -5, "a 255-byte signature"},
        {"long-sig", 0, -5, "a 257-byte signature"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        KivoP11Key k;
        // The capture spans both open and sign, so the single line expected below also means that
        // an open which succeeded printed nothing.
        kt::capture_stderr();
        std::int32_t got = open(c.mode, KIVO_P11_FOR_SIGN, &k);
        EXPECT_EQ(got, c.open_want);
        if (got == 0) {
            std::uint8_t sig[256];
            EXPECT_EQ(sign(&k, sig), c.sign_want);
        }
        const std::string err = kt::captured_stderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        vKivoP11Close(&k);
    }
}

TEST_F(P11Double, WrongSignaturesAreHandedBackForTheCheck)
{
    // The token's answer is not trusted here: a signature that fails, or one
    // that begins with 0x30, is returned as it is and caught by the caller.
    KivoP11Key k;
    ASSERT_EQ(open("bad-sig", KIVO_P11_FOR_SIGN, &k), 0);
    std::uint8_t sig[256];
    // Signing reports 0 even though the signature is wrong: the return value says only that the
    // token answered with 256 bytes, and the caller has to verify them.
    ASSERT_EQ(sign(&k, sig), 0);
    EXPECT_FALSE(device_accepts(key->n, *digest, sig));
    vKivoP11Close(&k);

    // With asn1:2 the first two signatures begin with 0x30 and the third is good. All three calls
    // use one open key, as the sequence runs on from call to call.
    ASSERT_EQ(open("asn1:2", KIVO_P11_FOR_SIGN, &k), 0);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(sign(&k, sig), 0);
        EXPECT_EQ(sig[0], 0x30);
    }
    ASSERT_EQ(sign(&k, sig), 0);
    EXPECT_TRUE(device_accepts(key->n, *digest, sig));
    vKivoP11Close(&k);
}

}  // namespace
