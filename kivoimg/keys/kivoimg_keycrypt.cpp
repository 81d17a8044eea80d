// Decrypting encrypted PEM private keys, and writing new keys as PKCS#8.

#include "kivoimg/keys/kivoimg_keycrypt.h"

#include <climits>
#include <cstring>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "common/secure_wipe.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

const char *const WRONG_PASS = "wrong passphrase or damaged key file";

// A fresh random salt of 128 bits for each new key file (libcrypto's
// default is 64).
constexpr int KEYGEN_SALT_BYTES = 16;

// The passphrase for libcrypto's PEM decryption.
int iGivePass(char *buf, int size, int, void *u)
{
    const KivoPass *pass = static_cast<const KivoPass *>(u);
    if (pass == nullptr || pass->len > static_cast<std::size_t>(size)) {
        return -1;
    }
    std::memcpy(buf, pass->text, pass->len);
    return static_cast<int>(pass->len);
}

// Never asks: a key is only decrypted with the passphrase handed over.
int iNoPass(char *, int, int, void *)
{
    return -1;
}

bool bAsn1Within(const ASN1_INTEGER *v, std::uint64_t max, std::uint64_t *out)
{
    std::uint64_t x = 0U;
    if (v == nullptr || ASN1_INTEGER_get_uint64(&x, v) != 1 || x > max) {
        return false;
    }
    *out = x;
    return true;
}

// PBES2's key derivation within the bounds. False when it asks for more
// (or cannot be read: the decryption would fail on it anyway).
bool bPbes2WorkOk(const ASN1_TYPE *param)
{
    PBE2PARAM *p2 = static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), param));
    if (p2 == nullptr || p2->keyfunc == nullptr) {
        PBE2PARAM_free(p2);
        return false;
    }
    bool b_ok = false;
    const int kdf = OBJ_obj2nid(p2->keyfunc->algorithm);
    std::uint64_t n = 0U;
    if (kdf == NID_id_pbkdf2) {
        PBKDF2PARAM *k = static_cast<PBKDF2PARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p2->keyfunc->parameter));
        b_ok = k != nullptr && bAsn1Within(k->iter, KIVO_KDF_ITER_MAX, &n);
        PBKDF2PARAM_free(k);
    } else if (kdf == NID_id_scrypt) {
        SCRYPT_PARAMS *s = static_cast<SCRYPT_PARAMS *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), p2->keyfunc->parameter));
        std::uint64_t r = 0U;
        std::uint64_t p = 0U;
        b_ok = s != nullptr && bAsn1Within(s->costParameter, KIVO_SCRYPT_WORK_MAX, &n) &&
               bAsn1Within(s->blockSize, KIVO_SCRYPT_WORK_MAX, &r) &&
               bAsn1Within(s->parallelizationParameter, KIVO_SCRYPT_WORK_MAX, &p) &&
               n * r <= KIVO_SCRYPT_WORK_MAX && n * r * p <= KIVO_SCRYPT_WORK_MAX;
        SCRYPT_PARAMS_free(s);
    }
    PBE2PARAM_free(p2);
    return b_ok;
}

// The work the encryption's key derivation asks for is within the bounds.
bool bKdfWorkOk(const X509_SIG *p8)
{
    const X509_ALGOR *alg = nullptr;
    X509_SIG_get0(p8, &alg, nullptr);
    const ASN1_OBJECT *obj = nullptr;
    int ptype = 0;
    const void *pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    const ASN1_TYPE *param = alg->parameter;
    if (OBJ_obj2nid(obj) == NID_pbes2) {
        return bPbes2WorkOk(param);
    }
    PBEPARAM *pbe = static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), param));
    std::uint64_t n = 0U;
    const bool b_ok = pbe != nullptr && bAsn1Within(pbe->iter, KIVO_KDF_ITER_MAX, &n);
    PBEPARAM_free(pbe);
    return b_ok;
}

// The numbers of a decrypted key must belong together: a damaged file can
// decrypt to a key whose modulus is not the one it was made with.
EVP_PKEY *pConsistent(EVP_PKEY *pkey)
{
    EVP_PKEY_CTX *ctx = (pkey != nullptr) ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr) : nullptr;
    const bool b_ok = ctx != nullptr && EVP_PKEY_pairwise_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    if (!b_ok) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

EVP_PKEY *pDecryptPkcs8(const char *path, BIO *bio, const char *pass_file)
{
    X509_SIG *p8 = PEM_read_bio_PKCS8(bio, nullptr, iNoPass, nullptr);
    if (p8 == nullptr) {
        ERR_clear_error();
        vKivoErr("%s: malformed encrypted private key", path);
        return nullptr;
    }
    if (!bKdfWorkOk(p8)) {
        X509_SIG_free(p8);
        vKivoErr("%s: the key's encryption asks for more than %llu rounds of key derivation (or is malformed)",
                 path, static_cast<unsigned long long>(KIVO_KDF_ITER_MAX));
        return nullptr;
    }
    KivoPass pass;
    EVP_PKEY *pkey = nullptr;
    if (iKivoGetPass(pass_file, path, &pass) == KIVOIMG_OK) {
        PKCS8_PRIV_KEY_INFO *inf = PKCS8_decrypt(p8, pass.text, static_cast<int>(pass.len));
        pkey = pConsistent((inf != nullptr) ? EVP_PKCS82PKEY(inf) : nullptr);
        PKCS8_PRIV_KEY_INFO_free(inf);
        ERR_clear_error();
        if (pkey == nullptr) {
            vKivoErr("%s: %s", path, WRONG_PASS);
        }
    }
    vKivoWipePass(&pass);
    X509_SIG_free(p8);
    return pkey;
}

// The older PEM encryption: the block's DEK-Info names the cipher and IV,
// the key derived from the passphrase with one MD5 round.
EVP_PKEY *pDecryptLegacy(const char *path, BIO *bio, const char *pass_file)
{
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *der = nullptr;
    long len = 0;
    EVP_CIPHER_INFO cipher;
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1 || PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1 ||
        cipher.cipher == nullptr) {
        ERR_clear_error();
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(der);
        vKivoErr("%s: malformed encrypted private key", path);
        return nullptr;
    }
    const long der_cap = len;
    KivoPass pass;
    EVP_PKEY *pkey = nullptr;
    if (iKivoGetPass(pass_file, path, &pass) == KIVOIMG_OK) {
        if (PEM_do_header(&cipher, der, &len, iGivePass, &pass) == 1) {
            const unsigned char *p = der;
            pkey = pConsistent(d2i_AutoPrivateKey(nullptr, &p, len));
        }
        ERR_clear_error();
        if (pkey == nullptr) {
            vKivoErr("%s: %s", path, WRONG_PASS);
        }
    }
    vKivoWipePass(&pass);
    OPENSSL_clear_free(der, static_cast<std::size_t>(der_cap));
    OPENSSL_free(name);
    OPENSSL_free(header);
    return pkey;
}

}  // namespace

EVP_PKEY *pKivoDecryptPem(const char *path, const std::uint8_t *data, std::size_t len, const char *pass_file)
{
    if (len > static_cast<std::size_t>(INT_MAX)) {
        vKivoErr("%s: malformed encrypted private key", path);
        return nullptr;
    }
    BIO *bio = BIO_new_mem_buf(data, static_cast<int>(len));
    if (bio == nullptr) {
        vKivoErr("%s: cannot set up the key decoder", path);
        return nullptr;
    }
    const std::string_view text(reinterpret_cast<const char *>(data), len);
    const bool b_pkcs8 = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
    EVP_PKEY *pkey = b_pkcs8 ? pDecryptPkcs8(path, bio, pass_file) : pDecryptLegacy(path, bio, pass_file);
    BIO_free(bio);
    return pkey;
}

KivoExit iKivoPkcs8Pem(EVP_PKEY *pkey, const KivoPass *pass, KivoSecret *pem)
{
    BIO *bio = BIO_new(BIO_s_secmem());
    PKCS8_PRIV_KEY_INFO *inf = EVP_PKEY2PKCS8(pkey);
    X509_SIG *p8 = nullptr;
    bool b_ok = bio != nullptr && inf != nullptr;
    if (b_ok && pass != nullptr) {
        p8 = PKCS8_encrypt(-1, EVP_aes_256_cbc(), pass->text, static_cast<int>(pass->len), nullptr,
                           KEYGEN_SALT_BYTES, KIVO_KEYGEN_PBKDF2_ITER, inf);
        b_ok = p8 != nullptr && PEM_write_bio_PKCS8(bio, p8) == 1;
    } else if (b_ok) {
        b_ok = PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio, inf) == 1;
    }
    BUF_MEM *mem = nullptr;
    b_ok = b_ok && BIO_get_mem_ptr(bio, &mem) == 1 && mem != nullptr && pem->bAllocate(mem->length) &&
           pem->bAppend(mem->data, mem->length);
    X509_SIG_free(p8);
    PKCS8_PRIV_KEY_INFO_free(inf);
    BIO_free(bio);
    ERR_clear_error();
    if (!b_ok) {
        vKivoErr("cannot encode the new private key");
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}
