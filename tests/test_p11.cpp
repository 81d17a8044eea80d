// Keys in PKCS#11 tokens: a throwaway SoftHSM2 token for what a real token
// does, the test double module for the faults it cannot be made to show.
// Signatures are checked with openssl and with the device-style check.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <p11-kit/p11-kit.h>

#include "crypto/rsa.h"
#include "kivoimg/kivo_p11.h"
#include "test_util.h"

namespace {

using kt::Bytes;

const std::string SOFTHSM = KIVO_SOFTHSM2_MODULE;
const std::string DOUBLE = KIVO_P11_DOUBLE;

Bytes sha256(const std::string &path)
{
    std::string out;
    EXPECT_EQ(kt::run_shell("openssl dgst -sha256 -binary " + kt::shell_quote(path) + " | od -An -tx1 -v", &out), 0);
    return kt::from_hex(out);
}

// The check the device runs: s^65537 mod n on 32-bit words, then PSS.
bool device_accepts(const Bytes &n, const Bytes &digest, const std::uint8_t *sig)
{
    std::uint8_t rs[256], rn[256], res[256], em[256];
    for (int i = 0; i < 256; i++) {
        rs[i] = sig[255 - i];
        rn[i] = n[255 - i];
    }
    RSADecryption65537(rs, rn, res);
    for (int i = 0; i < 256; i++) {
        em[i] = res[255 - i];
    }
    std::int32_t ok = -10;
    return pkcs_1_pss_decode_sha256(digest.data(), 32, em, 256, 32, 2048, &ok) == 0 && ok == 1;
}

bool openssl_accepts(const kt::TempDir &dir, const std::string &pub, const std::string &data, const std::uint8_t *sig)
{
    kt::write_file(dir.path("o.sig"), Bytes(sig, sig + 256));
    return kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                         "-sigopt rsa_mgf1_md:sha256 -verify " + kt::shell_quote(pub) + " -signature " +
                         kt::shell_quote(dir.path("o.sig")) + " " + kt::shell_quote(data) + " >/dev/null 2>&1") == 0;
}

void import_key(const kt::TempDir &dir, const std::string &pem, const std::string &label, const std::string &id)
{
    const std::string p8 = dir.path(label + "-" + id + ".p8");
    ASSERT_EQ(kt::run_shell("openssl pkcs8 -topk8 -nocrypt -in " + kt::shell_quote(pem) + " -out " +
                            kt::shell_quote(p8)), 0);
    ASSERT_EQ(kt::run_shell("softhsm2-util --import " + kt::shell_quote(p8) + " --token fw --label " + label +
                            " --id " + id + " --pin 1234 >/dev/null"), 0);
}

// Generate an RSA key pair inside the token, as a production HSM does.
void generate_in_token(const std::string &label, CK_ULONG bits)
{
    CK_FUNCTION_LIST *m = p11_kit_module_load(SOFTHSM.c_str(), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(p11_kit_module_initialize(m), CKR_OK);
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    ASSERT_EQ(m->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    bool done = false;
    for (CK_ULONG i = 0; i < n && !done; i++) {
        CK_TOKEN_INFO tok;
        if (m->C_GetTokenInfo(slots[i], &tok) != CKR_OK || std::memcmp(tok.label, "fw ", 3) != 0) {
            continue;
        }
        ASSERT_EQ(m->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
        ASSERT_EQ(m->C_Login(s, CKU_USER, (CK_UTF8CHAR *)"1234", 4), CKR_OK);
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE e[] = {1, 0, 1};
        CK_BYTE id[] = {0x42};
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, e, 3}, {CKA_LABEL, (void *)label.data(), label.size()},
                              {CKA_ID, id, 1}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1},
                               {CKA_SENSITIVE, &yes, 1}, {CKA_LABEL, (void *)label.data(), label.size()},
                               {CKA_ID, id, 1}};
        CK_OBJECT_HANDLE hpub, hpriv;
        ASSERT_EQ(m->C_GenerateKeyPair(s, &mech, pub, 6, priv, 6, &hpub, &hpriv), CKR_OK);
        m->C_Logout(s);
        m->C_CloseSession(s);
        done = true;
    }
    EXPECT_TRUE(done);
    p11_kit_module_finalize(m);
    p11_kit_module_release(m);
}

// One token "fw" (user PIN 1234) in a temporary directory, with:
//   release-2026 (id 01)  imported from an openssl genrsa key
//   gen          (id 42)  generated inside the token
//   small        (id 10)  RSA-1024
//   e3           (id 03)  RSA-2048 with public exponent 3
//   twin         (ids 21, 22) two keys under one label
class SoftHsm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new kt::TempDir();
        kt::write_text(dir->path("softhsm2.conf"), "directories.tokendir = " + dir->path("tokens") +
                                                       "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ASSERT_EQ(kt::run_shell("mkdir " + kt::shell_quote(dir->path("tokens"))), 0);
        setenv("SOFTHSM2_CONF", dir->path("softhsm2.conf").c_str(), 1);
        unsetenv("KIVO_PKCS11_PIN");
        ASSERT_FALSE(SOFTHSM.empty()) << "SoftHSM2 is not installed: run scripts/install-deps.sh";
        ASSERT_EQ(kt::run_shell("softhsm2-util --init-token --free --label fw --pin 1234 --so-pin 5678 >/dev/null"),
                  0);
        key = new kt::RsaKey(kt::make_rsa_key(*dir, "release"));
        import_key(*dir, key->pem_path, "release-2026", "01");
        ASSERT_EQ(kt::run_shell("openssl genrsa -out " + kt::shell_quote(dir->path("small.pem")) + " 1024 2>/dev/null"),
                  0);
        import_key(*dir, dir->path("small.pem"), "small", "10");
        ASSERT_EQ(kt::run_shell("openssl genrsa -3 -out " + kt::shell_quote(dir->path("e3.pem")) + " 2048 2>/dev/null"),
                  0);
        import_key(*dir, dir->path("e3.pem"), "e3", "03");
        import_key(*dir, key->pem_path, "twin", "21");
        import_key(*dir, dir->path("e3.pem"), "twin", "22");
        generate_in_token("gen", 2048);
        kt::write_text(dir->path("pin"), "1234\n");
        kt::write_text(dir->path("wrong-pin"), "9999\n");
        // The data a signature covers, and its digest.
        kt::write_file(dir->path("data.img"), Bytes(8192, 0x5A));
        digest = new Bytes(sha256(dir->path("data.img")));
    }
    static void TearDownTestSuite()
    {
        delete digest;
        delete key;
        delete dir;
    }

    static std::int32_t open(const std::string &uri, std::int32_t purpose, KivoP11Key *k,
                             const char *pin_file = "pin", bool with_module = true)
    {
        const std::string pin = pin_file != nullptr ? dir->path(pin_file) : "";
        KivoP11Args a = {uri.c_str(), with_module ? SOFTHSM.c_str() : nullptr,
                         pin_file != nullptr ? pin.c_str() : nullptr};
        return iKivoP11Open(&a, purpose, k);
    }

    // Sign the test data's digest with the key and check the result both ways.
    static void expect_signs(KivoP11Key *k, const std::string &pub_pem)
    {
        std::uint8_t sig[256];
        ASSERT_EQ(iKivoP11Sign(k, digest->data(), nullptr, 0, sig), 0);
        EXPECT_TRUE(device_accepts(Bytes(k->modulus, k->modulus + 256), *digest, sig));
        EXPECT_TRUE(openssl_accepts(*dir, pub_pem, dir->path("data.img"), sig));
    }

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
    ASSERT_EQ(open("pkcs11:token=fw;id=%42;type=private", KIVO_P11_FOR_SIGN, &k), 0);
    // The public half, exported for openssl from the token's modulus.
    const std::string der = "3082010a02820101" + std::string("00") + kt::to_hex(Bytes(k.modulus, k.modulus + 256)) +
                            "0203010001";
    kt::write_file(dir->path("gen.der"), kt::from_hex(der));
    ASSERT_EQ(kt::run_shell("openssl rsa -RSAPublicKey_in -inform DER -in " + kt::shell_quote(dir->path("gen.der")) +
                            " -pubout -out " + kt::shell_quote(dir->path("gen.pub.pem")) + " 2>/dev/null"),
              0);
    expect_signs(&k, dir->path("gen.pub.pem"));
    vKivoP11Close(&k);
}

TEST_F(SoftHsm, PinSources)
{
    struct Case {
        const char *name;
        std::string uri;
        const char *pin_file;
        const char *env;
        std::int32_t want;
    };
    const std::string base = "pkcs11:token=fw;object=release-2026";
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
            unsetenv("KIVO_PKCS11_PIN");
        }
        KivoP11Key k;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open(c.uri, KIVO_P11_FOR_SIGN, &k, c.pin_file), c.want);
        const std::string err = testing::internal::GetCapturedStderr();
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
    const Case cases[] = {
        {"malformed URI", "pkcs11:id=%zz", KIVO_P11_FOR_SIGN, SOFTHSM, -2, "not a valid PKCS#11 URI"},
        {"attribute unknown", "pkcs11:token=fw;colour=red", KIVO_P11_FOR_SIGN, SOFTHSM, -2, "does not know"},
        {"not a URI", "key.pem", KIVO_P11_FOR_SIGN, SOFTHSM, -1, "not a PKCS#11 URI"},
        {"module missing", "pkcs11:token=fw", KIVO_P11_FOR_SIGN, dir->path("none.so"), -3, "cannot load"},
        {"module is not a module", "pkcs11:token=fw", KIVO_P11_FOR_SIGN, dir->path("pin"), -3, "cannot load"},
        {"no such token", "pkcs11:token=other;object=release-2026", KIVO_P11_FOR_SIGN, SOFTHSM, -4,
         "no token matches"},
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
        a.pin_file = pin.c_str();
        testing::internal::CaptureStderr();
        EXPECT_EQ(iKivoP11Open(&a, c.purpose, &k), c.want);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(k.module, nullptr) << "a failed open leaves nothing loaded";
        vKivoP11Close(&k);
    }
    // Two keys under one label are told apart by their id.
    KivoP11Key k;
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
    // Neither: p11-kit's proxy offers the registered SoftHSM2 module.
    ASSERT_EQ(open("pkcs11:token=fw;object=release-2026", KIVO_P11_FOR_SIGN, &k, "pin", false), 0);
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
        key = new kt::RsaKey(kt::make_rsa_key(*dir, "dbl"));
        setenv("KIVO_P11_DOUBLE_KEY", key->pem_path.c_str(), 1);
        kt::write_text(dir->path("pin"), "1234");
        ASSERT_EQ(kt::run_shell("openssl req -new -x509 -days 1 -subj /CN=dbl -key " + kt::shell_quote(key->pem_path) +
                                " -outform DER -out " + kt::shell_quote(dir->path("dbl.der")) + " 2>/dev/null"),
                  0);
        setenv("KIVO_P11_DOUBLE_CERT", dir->path("dbl.der").c_str(), 1);
        kt::write_file(dir->path("data.img"), Bytes(3 * 65536 + 100, 0xA5));
        data = new Bytes(kt::read_file(dir->path("data.img")));
        digest = new Bytes(sha256(dir->path("data.img")));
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
        setenv("KIVO_P11_DOUBLE_MODE", mode, 1);
        const std::string pin = dir->path("pin");
        KivoP11Args a = {"pkcs11:token=double;object=dbl-key", DOUBLE.c_str(), pin.c_str()};
        return iKivoP11Open(&a, purpose, k);
    }
    static std::int32_t sign(KivoP11Key *k, std::uint8_t *sig)
    {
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        KivoP11Key k;
        ASSERT_EQ(open(c.mode, KIVO_P11_FOR_SIGN, &k), 0);
        EXPECT_EQ(k.mech, c.mech);
        EXPECT_EQ(Bytes(k.modulus, k.modulus + 256), key->n);
        std::uint8_t sig[256];
        ASSERT_EQ(sign(&k, sig), 0);
        EXPECT_TRUE(device_accepts(key->n, *digest, sig));
        EXPECT_TRUE(openssl_accepts(*dir, key->pub_path, dir->path("data.img"), sig));
        vKivoP11Close(&k);

        ASSERT_EQ(open(c.mode, KIVO_P11_FOR_VERIFY, &k), 0);
        EXPECT_EQ(Bytes(k.modulus, k.modulus + 256), key->n);
        vKivoP11Close(&k);
    }
}

TEST_F(P11Double, TokenFaults)
{
    struct Case {
        const char *mode;
        std::int32_t open_want;
        std::int32_t sign_want;
        const char *says;
    };
    const Case cases[] = {
        {"no-mech", -16, 0, "offers neither CKM_RSA_PKCS_PSS nor CKM_SHA256_RSA_PKCS_PSS"},
        {"locked", -9, 0, "is locked"},
        {"refuse", 0, -2, "refused CKM_RSA_PKCS_PSS"},
        {"short-sig", 0, -5, "a 255-byte signature"},
        {"long-sig", 0, -5, "a 257-byte signature"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        KivoP11Key k;
        testing::internal::CaptureStderr();
        std::int32_t got = open(c.mode, KIVO_P11_FOR_SIGN, &k);
        EXPECT_EQ(got, c.open_want);
        if (got == 0) {
            std::uint8_t sig[256];
            EXPECT_EQ(sign(&k, sig), c.sign_want);
        }
        const std::string err = testing::internal::GetCapturedStderr();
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
    ASSERT_EQ(sign(&k, sig), 0);
    EXPECT_FALSE(device_accepts(key->n, *digest, sig));
    vKivoP11Close(&k);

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
