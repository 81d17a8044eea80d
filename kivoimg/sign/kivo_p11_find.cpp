// The token module's object search: the key's object, its modulus and exponent, and their acceptance.

#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>

#include "kivoimg/sign/kivo_p11.h"
#include "kivoimg/sign/kivo_p11_inner.h"
#include "kivoimg/ground/kivoimg_rsakey.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// Objects of one class with the URI's label and id (or with a given id).
// 0 with *obj set, 1 none, 2 several, -1 the search failed (after a message).
std::int32_t iFindObject(KivoP11Key *key, P11KitUri *uri, CK_OBJECT_CLASS cls, const CK_ATTRIBUTE *id,
                         CK_OBJECT_HANDLE *obj)
{
    // One slot each for class, label and id, so n can't pass 3. Label and id join only when
    // present, since each extra entry narrows the match.
    CK_ATTRIBUTE tmpl[3];
    CK_ULONG n = 0U;
    tmpl[n].type = CKA_CLASS;
    tmpl[n].pValue = &cls;
    tmpl[n].ulValueLen = sizeof cls;
    n++;
    const CK_ATTRIBUTE *label = p11_kit_uri_get_attribute(uri, CKA_LABEL);
    if (label != nullptr) {
        // The struct copy still points at the label bytes held by uri, so uri must stay alive and
        // unchanged until the search has started.
        tmpl[n++] = *label;
    }
    // A caller's id takes the place of the URI's id, but the URI's label still applies to the
    // search.
    if (id == nullptr) {
        id = p11_kit_uri_get_attribute(uri, CKA_ID);
    }
    if (id != nullptr) {
        tmpl[n++] = *id;
    }
    CK_RV rv = key->module->C_FindObjectsInit(key->session, tmpl, n);
    // Room for two handles is enough to tell one match from several: a token with five matches
    // still yields count 2, and the caller gets 2.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0U;
    if (rv == CKR_OK) {
        // The search is ended whether or not this call succeeds, because a session allows one
        // active search and the next C_FindObjectsInit would otherwise be refused. The result of
        // ending it is dropped so that rv keeps the error worth reporting.
        rv = key->module->C_FindObjects(key->session, found, 2U, &count);
        (void)key->module->C_FindObjectsFinal(key->session);
    }
    if (rv != CKR_OK) {
        vKivoErr("cannot search the token: %s", sP11Error(rv).c_str());
        return -1;
    }
    if (count == 0U) {
        return 1;
    }
    if (count > 1U) {
        return 2;
    }
    *obj = found[0];
    return 0;
}

// Modulus and exponent of a key object. 0, -1 unreadable, -2 not RSA.
std::int32_t iReadKeyNumbers(KivoP11Key *key, CK_OBJECT_HANDLE obj, P11RsaNumbers *num)
{
    CK_KEY_TYPE type = 0U;
    CK_ULONG len = 0U;
    // The length must match exactly, as a shorter value would fill only part of type and make the
    // comparison with CKK_RSA meaningless.
    if (iP11GetAttr(key, obj, CKA_KEY_TYPE, &type, sizeof type, &len) != 0 || len != sizeof type) {
        return -1;
    }
    if (type != CKK_RSA) {
        return -2;
    }
    // A number too long for its buffer makes iP11GetAttr return -2, which becomes -1 here. That
    // keeps -2 free to mean "not RSA", the answer that stops iReadPrivNumbers from looking
    // further.
    if (iP11GetAttr(key, obj, CKA_MODULUS, num->n, sizeof num->n, &num->n_len) != 0 ||
        iP11GetAttr(key, obj, CKA_PUBLIC_EXPONENT, num->e, sizeof num->e, &num->e_len) != 0) {
        return -1;
    }
    return 0;
}

// Writes a number most significant byte first, without leading zeros: 65537 becomes 01 00 01 with
// *len 3. Zero has no bytes and gives -1, as does a number longer than cap; out and *len are then
// untouched.
std::int32_t iBnOut(const BIGNUM *bn, std::uint8_t *out, std::uint32_t cap, CK_ULONG *len)
{
    const int n = BN_num_bytes(bn);
    if (n <= 0 || static_cast<std::uint32_t>(n) > cap) {
        return -1;
    }
    *len = static_cast<CK_ULONG>(BN_bn2bin(bn, out));
    return 0;
}

// Modulus and exponent of an X.509 certificate object. 0, -1 unreadable,
// -2 not RSA.
std::int32_t iReadCertNumbers(KivoP11Key *key, CK_OBJECT_HANDLE obj, P11RsaNumbers *num)
{
    // A null pValue asks the token only for the length. The certificate's size isn't known
    // beforehand, so the buffer is allocated from this answer and a second call fetches the bytes.
    CK_ATTRIBUTE attr = {CKA_VALUE, nullptr, 0U};
    if (key->module->C_GetAttributeValue(key->session, obj, &attr, 1U) != CKR_OK ||
        attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen == 0U) {
        return -1;
    }
    std::vector<std::uint8_t> der(attr.ulValueLen);
    attr.pValue = der.data();
    if (key->module->C_GetAttributeValue(key->session, obj, &attr, 1U) != CKR_OK) {
        return -1;
    }
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(attr.ulValueLen));
    if (cert == nullptr) {
        return -1;
    }
    std::int32_t ret = -1;
    // The public key is borrowed from cert: it isn't freed here and must not be used after
    // X509_free.
    const EVP_PKEY *pub = X509_get0_pubkey(cert);
    // Starting from null makes EVP_PKEY_get_bn_param allocate the numbers, which this function
    // then owns. If only the first is obtained, the other stays null, which BN_free accepts, so
    // one cleanup path serves every outcome.
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    if (pub != nullptr && EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
        ret = -2;
    } else if (pub != nullptr && EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
               EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
               iBnOut(n, num->n, sizeof num->n, &num->n_len) == 0 &&
               iBnOut(e, num->e, sizeof num->e, &num->e_len) == 0) {
        ret = 0;
    }
    BN_free(n);
    BN_free(e);
    X509_free(cert);
    return ret;
}

// Certificates carry the numbers inside their DER encoding, while key objects offer them as
// separate attributes, hence the two readers with the same return codes.
std::int32_t iReadNumbers(KivoP11Key *key, CK_OBJECT_HANDLE obj, CK_OBJECT_CLASS cls, P11RsaNumbers *num)
{
    if (cls == CKO_CERTIFICATE) {
        return iReadCertNumbers(key, obj, num);
    }
    return iReadKeyNumbers(key, obj, num);
}

// The private key's numbers: on the key itself, else on the public key or
// certificate with the same id. 0, -1 unreadable, -2 not RSA.
std::int32_t iReadPrivNumbers(KivoP11Key *key, P11KitUri *uri, P11RsaNumbers *num)
{
    const std::int32_t ret = iReadKeyNumbers(key, key->priv_key, num);
    // Success and "not RSA" are both final. Only an unreadable modulus or exponent, as with a
    // token that doesn't expose them on the private key, leads to the companion objects.
    if (ret != -1) {
        return ret;
    }
    std::uint8_t id_buf[256];
    CK_ULONG id_len = 0U;
    CK_ATTRIBUTE id = {CKA_ID, id_buf, 0U};
    const CK_ATTRIBUTE *use_id = nullptr;
    // With a missing, empty or over 256 byte id, use_id stays null and iFindObject falls back to
    // the URI's own id, if it has one.
    if (iP11GetAttr(key, key->priv_key, CKA_ID, id_buf, sizeof id_buf, &id_len) == 0 && id_len != 0U) {
        id.ulValueLen = id_len;
        use_id = &id;
    }
    const CK_OBJECT_CLASS companions[2] = {CKO_PUBLIC_KEY, CKO_CERTIFICATE};
    for (CK_OBJECT_CLASS cls : companions) {
        CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
        // No match, several matches and a failed search all move on to the next class. The first
        // class with exactly one match decides the result, even if its numbers then prove
        // unreadable.
        if (iFindObject(key, uri, cls, use_id, &obj) == 0) {
            return iReadNumbers(key, obj, cls, num);
        }
    }
    return -1;
}

// Wording for error messages. The names are singular because one message adds a plural "s"; a
// class outside the three, including the -1 placeholder in iP11FindKey, reads as "object".
const char *pcClassName(CK_OBJECT_CLASS cls)
{
    switch (cls) {
    case CKO_PRIVATE_KEY:
        return "private key";
    case CKO_PUBLIC_KEY:
        return "public key";
    case CKO_CERTIFICATE:
        return "certificate";
    default:
        return "object";
    }
}

}  // namespace

// One attribute into buf (cap bytes). 0, -1 unavailable, -2 longer than cap.
namespace {

// Pairs a return code with its symbolic spelling, so that sP11Error can print the name to look up
// beside p11-kit's text.
struct CkrName {
    CK_RV rv;
    const char *name;
};

// The errors a token returns for the operations kivoimg asks of it.
constexpr CkrName CKR_NAMES[] = {
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
};

}  // namespace

std::string sP11Error(CK_RV rv)
{
    for (const CkrName &c : CKR_NAMES) {
        if (c.rv == rv) {
            return std::string(p11_kit_strerror(rv)) + " (" + c.name + ")";
        }
    }
    // A code missing from the table, such as a vendor's own, is shown in hexadecimal padded to
    // eight digits: 0x80000001 ends the text with "(CKR 0x80000001)".
    char code[32];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(rv));
    return std::string(p11_kit_strerror(rv)) + " (CKR " + code + ")";
}

// Tokens may report a stale handle under either code, depending on whether the call expected a key
// or a general object. Session and device errors don't count as a lost key.
bool bP11KeyGone(CK_RV rv)
{
    return rv == CKR_KEY_HANDLE_INVALID || rv == CKR_OBJECT_HANDLE_INVALID;
}

// Asks for the length first and fetches the value only if it fits, so buf is never offered to the
// token with too little room. *len is set on success only.
std::int32_t iP11GetAttr(KivoP11Key *key, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, void *buf, CK_ULONG cap,
                      CK_ULONG *len)
{
    CK_ATTRIBUTE attr = {type, nullptr, 0U};
    // The unavailable marker is the largest CK_ULONG, so it must be caught before the comparison
    // with cap, which would otherwise report it as -2, too long.
    if (key->module->C_GetAttributeValue(key->session, obj, &attr, 1U) != CKR_OK ||
        attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return -1;
    }
    if (attr.ulValueLen > cap) {
        return -2;
    }
    // ulValueLen still holds the length from the first call and now tells the token how much of
    // buf it may fill.
    attr.pValue = buf;
    if (key->module->C_GetAttributeValue(key->session, obj, &attr, 1U) != CKR_OK) {
        return -1;
    }
    *len = attr.ulValueLen;
    return 0;
}

// The device checks RSA-2048 with exponent 65537 only: the one acceptance
// rule of every key source, worded for a token's key.
// 0, -1 wrong size, -2 wrong exponent, after a message.
std::int32_t iP11CheckNumbers(const P11RsaNumbers *num, KivoP11Key *key)
{
    KivoKeyCheck found;
    const KivoKeyFit verdict = eKivoCheckRsaKey(num->n, num->n_len, num->e, num->e_len, &found, key->modulus);
    if (verdict == KIVO_KEY_NOT_2048) {
        vKivoErr("the key (%s) is RSA-%u: the device checks only RSA-2048", key->uri_text, found.n_bits);
        return -1;
    }
    // This case comes before the general exponent message because found.e is printed as a 64-bit
    // number: an exponent of 9 bytes can't be shown that way, so its value is left out.
    if (verdict == KIVO_KEY_NOT_65537 && found.e_bytes > 8U) {
        vKivoErr("the key (%s) has a public exponent longer than 64 bits: the device checks only 65537",
                 key->uri_text);
        return -2;
    }
    if (verdict == KIVO_KEY_NOT_65537) {
        vKivoErr("the key (%s) has public exponent %llu: the device checks only 65537", key->uri_text,
                 static_cast<unsigned long long>(found.e));
        return -2;
    }
    return 0;
}

// Find the one object that holds the key and read its numbers.
// Signing looks for the private key; checking for a public key, else a
// certificate, else a private key, unless the URI's type= says which.
// 0, -1 none, -2 several, -3 unreadable, -4 not RSA, -5 search failed,
// -6 the URI names another kind of object for signing.
std::int32_t iP11FindKey(KivoP11Key *key, P11KitUri *uri, std::int32_t purpose, P11RsaNumbers *num)
{
    const CK_ATTRIBUTE *type = p11_kit_uri_get_attribute(uri, CKA_CLASS);
    // The placeholder -1 stays when the URI gives no class or one of unexpected length; for
    // signing, the latter is then refused as not being a private key.
    CK_OBJECT_CLASS want = static_cast<CK_OBJECT_CLASS>(-1);
    if (type != nullptr && type->ulValueLen == sizeof want) {
        std::memcpy(&want, type->pValue, sizeof want);
    }
    CK_OBJECT_CLASS order[3] = {CKO_PUBLIC_KEY, CKO_CERTIFICATE, CKO_PRIVATE_KEY};
    std::uint32_t tries = 3U;
    if (purpose == KIVO_P11_FOR_SIGN) {
        order[0] = CKO_PRIVATE_KEY;
        tries = 1U;
        // A URI without type= is accepted for signing, since the search is limited to private keys
        // anyway.
        if (type != nullptr && want != CKO_PRIVATE_KEY) {
            vKivoErr("the key (%s) names a %s: signing needs the private key (type=private)", key->uri_text,
                    pcClassName(want));
            return -6;
        }
    } else if (type != nullptr) {
        order[0] = want;
        tries = 1U;
    }
    for (std::uint32_t i = 0; i < tries; i++) {
        CK_OBJECT_HANDLE obj = CK_INVALID_HANDLE;
        const std::int32_t f = iFindObject(key, uri, order[i], nullptr, &obj);
        if (f < 0) {
            return -5;
        }
        // Only "none" moves on to the next class. When checking without type=, two public keys end
        // the search with -2 even if a single certificate would match, while no public key and one
        // certificate use the certificate.
        if (f == 2) {
            vKivoErr("several %ss match the key (%s): add id= or object= to the URI", pcClassName(order[i]),
                    key->uri_text);
            return -2;
        }
        if (f == 1) {
            continue;
        }
        std::int32_t r;
        if (order[i] == CKO_PRIVATE_KEY) {
            // The handle must be stored before the numbers are read, because iReadPrivNumbers
            // takes it from key->priv_key. Only signing goes on to companion objects; checking
            // reads the private key object alone.
            key->priv_key = obj;
            r = (purpose == KIVO_P11_FOR_SIGN) ? iReadPrivNumbers(key, uri, num) : iReadKeyNumbers(key, obj, num);
        } else {
            r = iReadNumbers(key, obj, order[i], num);
        }
        if (r == -2) {
            vKivoErr("the key (%s) is not an RSA key", key->uri_text);
            return -4;
        }
        if (r != 0) {
            vKivoErr("cannot read the modulus and public exponent of the key (%s)", key->uri_text);
            return -3;
        }
        return 0;
    }
    // Nothing matched in the classes tried. Unlike the other failures, this one prints no message
    // here.
    return -1;
}
