// PKCS#11 test tokens: a throwaway SoftHSM2 token and the test double module.
#include "test_p11_fixture.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <p11-kit/p11-kit.h>

#include "crypto/rsa.h"

namespace p11t {

using kt::Bytes;

// Builds PKCS#11 tokens and keys inside a caller's temporary directory and checks RSA signatures
// made with them. Keys come from openssl and softhsm2-util commands, or are generated in the token
// through p11-kit. Settings reach the module and later child processes through environment
// variables, so a set-up function has to run before anything that uses its token. A failed set-up
// step throws, while the two signature checks return false: one repeats the device's arithmetic in
// this process, the other asks openssl.
const std::string SOFTHSM = KIVO_SOFTHSM2_MODULE;
const std::string DOUBLE = KIVO_P11_DOUBLE;

namespace {

// Throws instead of using a test assertion, so it also works in helpers that return a value, such
// as sha256_file.
void must(bool ok, const std::string &what)
{
    if (!ok) {
        throw std::runtime_error("token set-up failed: " + what);
    }
}

void import_key(const kt::TempDir &dir, const std::string &pem, const std::string &label, const std::string &id)
{
    // The id is part of the file name because a label can repeat: the two "twin" keys become
    // twin-21.p8 and twin-22.p8.
    const std::string p8 = dir.path(label + "-" + id + ".p8");
    must(kt::run_shell("openssl pkcs8 -topk8 -nocrypt -in " + kt::shell_quote(pem) + " -out " + kt::shell_quote(p8)) ==
             0,
         "openssl pkcs8");
    // The label and id go into the command unquoted, so they must be plain shell words. The id is
    // read as hex: "10" is the byte 0x10.
    must(kt::run_shell("softhsm2-util --import " + kt::shell_quote(p8) + " --token fw --label " + label + " --id " +
                       id + " --pin 1234 >/dev/null") == 0,
         "softhsm2-util --import " + label);
}

void genrsa(const std::string &path, const std::string &opts, const std::string &bits)
{
    // opts is left unquoted so that "-3" arrives as an option and an empty string adds no
    // argument. The bit count has to come last, after the options.
    must(kt::run_shell("openssl genrsa " + opts + " -out " + kt::shell_quote(path) + " " + bits + " 2>/dev/null") == 0,
         "openssl genrsa " + opts + " " + bits);
}

}  // namespace

void generate_in_token(const std::string &label, CK_ULONG bits, const std::string &token, CK_BYTE key_id,
                       const std::vector<CK_MECHANISM_TYPE> &allowed)
{
    // The module is loaded into this process and reads SOFTHSM2_CONF from its environment, so the
    // variable must be set and the token initialised before this call.
    CK_FUNCTION_LIST *m = p11_kit_module_load(SOFTHSM.c_str(), 0);
    must(m != nullptr && p11_kit_module_initialize(m) == CKR_OK, "loading SoftHSM2");
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    bool done = false;
    // A failed listing, which includes more than 8 slots with a token, counts as no slots. The
    // loop is then skipped and the final must reports the failure.
    if (m->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK) {
        n = 0;
    }
    for (CK_ULONG i = 0; i < n && !done; i++) {
        CK_TOKEN_INFO tok;
        CK_SESSION_HANDLE s = 0;
        // Token labels are padded with blanks to 32 bytes and have no terminating zero. Comparing
        // one blank too makes "fw" match "fw" plus padding but not a label such as "fwx".
        const std::string padded = token + " ";
        if (m->C_GetTokenInfo(slots[i], &tok) != CKR_OK || std::memcmp(tok.label, padded.data(), padded.size()) != 0 ||
            m->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
            continue;
        }
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        // The public exponent as big-endian bytes: 1 * 65536 + 0 * 256 + 1 = 65537.
        CK_BYTE e[] = {1, 0, 1};
        CK_BYTE id[] = {key_id};
        // Attribute values are passed as non-const pointers, so the label and the mechanism list
        // are copied into locals that outlive the call.
        std::string lab = label;
        std::vector<CK_MECHANISM_TYPE> mechs = allowed;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, e, 3}, {CKA_LABEL, &lab[0], lab.size()}, {CKA_ID, id, 1}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1},
                               {CKA_SENSITIVE, &yes, 1}, {CKA_LABEL, &lab[0], lab.size()}, {CKA_ID, id, 1},
                               {CKA_ALLOWED_MECHANISMS, mechs.data(), mechs.size() * sizeof(CK_MECHANISM_TYPE)}};
        CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
        // Generation is tried only after a successful login. The count 6 leaves out the last
        // private attribute, CKA_ALLOWED_MECHANISMS, when no list was given; 7 includes it.
        done = m->C_Login(s, CKU_USER, pin, 4) == CKR_OK &&
               m->C_GenerateKeyPair(s, &mech, pub, 6, priv, mechs.empty() ? 6 : 7, &hpub, &hpriv) == CKR_OK;
        m->C_Logout(s);
        m->C_CloseSession(s);
    }
    // The module is shut down before the result is checked, so a failed generation does not throw
    // with it still loaded.
    p11_kit_module_finalize(m);
    p11_kit_module_release(m);
    must(done, "C_GenerateKeyPair");
}

void make_softhsm_token(const kt::TempDir &dir, kt::RsaKey *key)
{
    must(!SOFTHSM.empty(), "SoftHSM2 is not installed: run scripts/install-deps.sh");
    kt::write_text(dir.path("softhsm2.conf"),
                   "directories.tokendir = " + dir.path("tokens") + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    must(kt::run_shell("mkdir " + kt::shell_quote(dir.path("tokens"))) == 0, "mkdir tokens");
    // Must precede the softhsm2-util commands, which inherit it, and generate_in_token, which
    // loads the module in this process.
    setenv("SOFTHSM2_CONF", dir.path("softhsm2.conf").c_str(), 1);
    unsetenv("KIVO_PKCS11_PIN");
    for (const char *label : {"fw", "spare"}) {
        must(kt::run_shell(std::string("softhsm2-util --init-token --free --label ") + label +
                           " --pin 1234 --so-pin 5678 >/dev/null") == 0,
             "softhsm2-util --init-token");
    }
    *key = kt::shared_key();
    import_key(dir, key->pem_path, "release-2026", "01");
    genrsa(dir.path("small.pem"), "", "1024");
    import_key(dir, dir.path("small.pem"), "small", "10");
    genrsa(dir.path("e3.pem"), "-3", "2048");
    import_key(dir, dir.path("e3.pem"), "e3", "03");
    import_key(dir, key->pem_path, "twin", "21");
    // Same label as the import above but another key and id, so the label alone does not pick one
    // key. Id 21 holds the same key as release-2026.
    import_key(dir, dir.path("e3.pem"), "twin", "22");
    generate_in_token("gen", 2048, "fw", 0x42, {});
    // This PIN file ends in a newline and the one from setup_double does not, so a reader of the
    // file meets both forms.
    kt::write_text(dir.path("pin"), "1234\n");
    kt::write_text(dir.path("wrong-pin"), "9999\n");
}

void setup_double(const kt::TempDir &dir, kt::RsaKey *key)
{
    *key = kt::shared_key();
    setenv("KIVO_P11_DOUBLE_KEY", key->pem_path.c_str(), 1);
    kt::write_text(dir.path("pin"), "1234");
    must(kt::run_shell("openssl req -new -x509 -days 1 -subj /CN=dbl -key " + kt::shell_quote(key->pem_path) +
                       " -outform DER -out " + kt::shell_quote(dir.path("dbl.der")) + " 2>/dev/null") == 0,
         "openssl req");
    setenv("KIVO_P11_DOUBLE_CERT", dir.path("dbl.der").c_str(), 1);
}

std::string pub_pem_from_modulus(const kt::TempDir &dir, const std::string &name, const Bytes &n)
{
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER 65537 }
    const std::string der = "3082010a0282010100" + kt::to_hex(n) + "0203010001";
    // The header bytes hold fixed lengths, so n must be exactly 256 bytes. The modulus INTEGER
    // takes 257 (0x101), with a leading zero that keeps it positive, and the SEQUENCE 4 + 257 + 5
    // = 266 (0x10a).
    kt::write_file(dir.path(name + ".der"), kt::from_hex(der));
    const std::string pem = dir.path(name + ".pub.pem");
    must(kt::run_shell("openssl rsa -RSAPublicKey_in -inform DER -in " + kt::shell_quote(dir.path(name + ".der")) +
                       " -pubout -out " + kt::shell_quote(pem) + " 2>/dev/null") == 0,
         "openssl rsa -RSAPublicKey_in");
    return pem;
}

Bytes sha256_file(const std::string &path)
{
    std::string out;
    // The digest passes through od as hex text because it is captured in a string. -v stops od
    // from replacing repeated lines with an asterisk.
    must(kt::run_shell("openssl dgst -sha256 -binary " + kt::shell_quote(path) + " | od -An -tx1 -v", &out) == 0,
         "openssl dgst");
    return kt::from_hex(out);
}

// The check the device runs: s^65537 mod n on 32-bit words, then PSS.
bool device_accepts(const Bytes &n, const Bytes &digest, const std::uint8_t *sig)
{
    std::uint8_t rs[256], rn[256], res[256], em[256];
    for (int i = 0; i < 256; i++) {
        // The signature and modulus are big-endian, while the RSA routine takes the least
        // significant byte first: sig[255] goes to rs[0]. The result is turned back below for the
        // PSS decoder.
        rs[i] = sig[255 - i];
        rn[i] = n[255 - i];
    }
    RSADecryption65537(rs, rn, res);
    for (int i = 0; i < 256; i++) {
        em[i] = res[255 - i];
    }
    // Starts at a value other than 1, so acceptance needs both a zero return and a 1 written by
    // the decoder.
    std::int32_t ok = -10;
    return pkcs_1_pss_decode_sha256(digest.data(), 32, em, 256, 32, 2048, &ok) == 0 && ok == 1;
}

bool openssl_accepts(const kt::TempDir &dir, const std::string &pub, const std::string &data, const std::uint8_t *sig)
{
    // The signature must be 256 bytes long. Each call overwrites o.sig in dir.
    kt::write_file(dir.path("o.sig"), Bytes(sig, sig + 256));
    // openssl hashes the file itself, so data is the path of the signed bytes, not of a digest.
    // Any non-zero exit gives false, an unreadable key included, and the output is discarded.
    return kt::run_shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
                         "-sigopt rsa_mgf1_md:sha256 -verify " + kt::shell_quote(pub) + " -signature " +
                         kt::shell_quote(dir.path("o.sig")) + " " + kt::shell_quote(data) + " >/dev/null 2>&1") == 0;
}

}  // namespace p11t
