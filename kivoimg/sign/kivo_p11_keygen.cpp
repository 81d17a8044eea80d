// Key pairs made inside a PKCS#11 token for kivoimg keygen --key pkcs11:...

#include "kivoimg/sign/kivo_p11_keygen.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/rand.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include "common/secure_wipe.h"
#include "kivoimg/ground/kivoimg_rsakey.h"
#include "kivoimg/sign/kivo_p11_inner.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

constexpr std::size_t FRESH_ID_BYTES = 8U;
// Objects fetched at a time when the token is searched again.
constexpr CK_ULONG OTHERS_BATCH = 8U;
constexpr CK_ULONG KEYGEN_BITS = 2048U;
// The public exponent 65537, most significant byte first.

struct NewKeyName {
    std::vector<CK_BYTE> label;
    std::vector<CK_BYTE> id;
};

// The label and id the URI gives. 0, or -1 after a message.
std::int32_t iTakeName(const char *text, NewKeyName *name)
{
    P11KitUri *uri = p11_kit_uri_new();
    if (uri == nullptr || p11_kit_uri_parse(text, P11_KIT_URI_FOR_ANY, uri) != P11_KIT_URI_OK) {
        p11_kit_uri_free(uri);
        vKivoErr("the key is not a valid PKCS#11 URI");
        return -1;
    }
    const char *pin = p11_kit_uri_get_pin_value(uri);
    if (pin != nullptr) {
        secure_wipe(const_cast<char *>(pin), std::strlen(pin));
    }
    const CK_ATTRIBUTE *label = p11_kit_uri_get_attribute(uri, CKA_LABEL);
    const CK_ATTRIBUTE *id = p11_kit_uri_get_attribute(uri, CKA_ID);
    if (label != nullptr && label->ulValueLen != 0U) {
        const auto *p = static_cast<const CK_BYTE *>(label->pValue);
        name->label.assign(p, p + label->ulValueLen);
    }
    if (id != nullptr && id->ulValueLen != 0U) {
        const auto *p = static_cast<const CK_BYTE *>(id->pValue);
        name->id.assign(p, p + id->ulValueLen);
    }
    p11_kit_uri_free(uri);
    if (name->label.empty()) {
        vKivoErr("keygen needs the new key's label in the URI: pkcs11:token=...;object=LABEL");
        return -1;
    }
    return 0;
}

// Does the token hold any object with this attribute? -1 when it cannot be
// searched (after a message), else 0 or 1.
std::int32_t iAnyWith(KivoP11Key *key, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE> *value)
{
    CK_ATTRIBUTE tmpl = {type, value->data(), value->size()};
    CK_RV rv = key->module->C_FindObjectsInit(key->session, &tmpl, 1U);
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0U;
    if (rv == CKR_OK) {
        rv = key->module->C_FindObjects(key->session, &found, 1U, &count);
        (void)key->module->C_FindObjectsFinal(key->session);
    }
    if (rv != CKR_OK) {
        vKivoErr("cannot search the token: %s", p11_kit_strerror(rv));
        return -1;
    }
    return (count != 0U) ? 1 : 0;
}

// The label and id must name nothing yet. 0, or -3 after a message.
std::int32_t iNameFree(KivoP11Key *key, NewKeyName *name, bool b_id_given)
{
    const std::string label(name->label.begin(), name->label.end());
    std::int32_t r = iAnyWith(key, CKA_LABEL, &name->label);
    if (r == 1) {
        vKivoErr("the token already holds an object labelled \"%s\" (%s); choose another object=", label.c_str(),
                 key->uri_text);
    }
    if (r == 0 && b_id_given) {
        r = iAnyWith(key, CKA_ID, &name->id);
        if (r == 1) {
            vKivoErr("the token already holds an object with id %s (%s); choose another id=",
                     sToHex(name->id.data(), name->id.size()).c_str(), key->uri_text);
        }
    }
    return (r == 0) ? 0 : -3;
}

// A fresh random id that no object has yet. 0, or -3 after a message.
std::int32_t iFreshId(KivoP11Key *key, NewKeyName *name)
{
    name->id.assign(FRESH_ID_BYTES, 0U);
    if (RAND_bytes(name->id.data(), static_cast<int>(FRESH_ID_BYTES)) != 1) {
        vKivoErr("cannot draw a random id for the new key");
        return -3;
    }
    const std::int32_t r = iAnyWith(key, CKA_ID, &name->id);
    if (r == 1) {
        vKivoErr("the random id drawn for the new key is taken (%s); run keygen again", key->uri_text);
    }
    return (r == 0) ? 0 : -3;
}

CK_RV rvGenerate(KivoP11Key *key, NewKeyName *name, CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv)
{
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0U};
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG bits = KEYGEN_BITS;
    CK_BYTE e[sizeof KIVO_E_BYTES];
    std::memcpy(e, KIVO_E_BYTES, sizeof KIVO_E_BYTES);
    CK_BYTE *label = name->label.data();
    CK_BYTE *id = name->id.data();
    CK_ATTRIBUTE pub_tmpl[] = {
        {CKA_TOKEN, &yes, sizeof yes},       {CKA_VERIFY, &yes, sizeof yes},
        {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e},
        {CKA_LABEL, label, name->label.size()}, {CKA_ID, id, name->id.size()},
    };
    CK_ATTRIBUTE priv_tmpl[] = {
        {CKA_TOKEN, &yes, sizeof yes},       {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},   {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},        {CKA_LABEL, label, name->label.size()},
        {CKA_ID, id, name->id.size()},
    };
    return key->module->C_GenerateKeyPair(key->session, &mech, pub_tmpl, sizeof pub_tmpl / sizeof pub_tmpl[0],
                                          priv_tmpl, sizeof priv_tmpl / sizeof priv_tmpl[0], pub, priv);
}

// The new public key's numbers must pass the one acceptance rule; its
// modulus goes to key->modulus. False after a message.
bool bTakeNewNumbers(KivoP11Key *key, CK_OBJECT_HANDLE pub)
{
    P11RsaNumbers num;
    std::memset(&num, 0, sizeof num);
    if (iP11GetAttr(key, pub, CKA_MODULUS, num.n, sizeof num.n, &num.n_len) != 0 ||
        iP11GetAttr(key, pub, CKA_PUBLIC_EXPONENT, num.e, sizeof num.e, &num.e_len) != 0) {
        vKivoErr("cannot read the new key's modulus and public exponent (%s)", key->uri_text);
        return false;
    }
    return iP11CheckNumbers(&num, key) == 0;
}

// Does an object other than the pair just made have this attribute? -1
// when the token cannot be searched (after a message), else 0 or 1.
std::int32_t iOthersWith(KivoP11Key *key, CK_ATTRIBUTE_TYPE type, std::vector<CK_BYTE> *value, CK_OBJECT_HANDLE pub,
                         CK_OBJECT_HANDLE priv)
{
    CK_ATTRIBUTE tmpl = {type, value->data(), value->size()};
    CK_RV rv = key->module->C_FindObjectsInit(key->session, &tmpl, 1U);
    bool b_other = false;
    CK_OBJECT_HANDLE found[OTHERS_BATCH];
    CK_ULONG count = 1U;
    while (rv == CKR_OK && count != 0U && !b_other) {
        rv = key->module->C_FindObjects(key->session, found, OTHERS_BATCH, &count);
        for (CK_ULONG i = 0U; rv == CKR_OK && i < count; i++) {
            b_other = b_other || (found[i] != pub && found[i] != priv);
        }
    }
    (void)key->module->C_FindObjectsFinal(key->session);
    if (rv != CKR_OK) {
        vKivoErr("cannot search the token again after making the key pair: %s", p11_kit_strerror(rv));
        return -1;
    }
    return b_other ? 1 : 0;
}

// The label and id checked again now that the pair exists: a run that made
// its pair under the same name since the first check is seen here (as
// this one is by it), and the pair goes, so that no label names two keys.
// 0, or -5 after a message (the pair removed, or its id given when the
// token refuses to remove it).
std::int32_t iKeepNameUnique(KivoP11Key *key, NewKeyName *name, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv)
{
    std::int32_t r = iOthersWith(key, CKA_LABEL, &name->label, pub, priv);
    if (r == 0) {
        r = iOthersWith(key, CKA_ID, &name->id, pub, priv);
    }
    if (r == 0) {
        return 0;
    }
    const CK_RV rv_priv = key->module->C_DestroyObject(key->session, priv);
    const CK_RV rv_pub = key->module->C_DestroyObject(key->session, pub);
    const std::string label(name->label.begin(), name->label.end());
    const std::string id = sToHex(name->id.data(), name->id.size());
    const char *why = (r == 1) ? "was taken by another run at the same time" : "cannot be checked again";
    if (rv_priv != CKR_OK || rv_pub != CKR_OK) {
        vKivoErr("the label \"%s\" %s, and the token refused to remove the key pair this run made (id %s, %s): "
                 "remove it there",
                 label.c_str(), why, id.c_str(), key->uri_text);
    } else {
        vKivoErr("the label \"%s\" %s (%s); the key pair this run made was removed; run keygen again or choose "
                 "another object=",
                 label.c_str(), why, key->uri_text);
    }
    return -5;
}

std::int32_t iMakePair(KivoP11Key *key, NewKeyName *name, std::uint8_t *modulus)
{
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    const CK_RV rv = rvGenerate(key, name, &pub, &priv);
    if (rv != CKR_OK) {
        vKivoErr("the token refused to make an RSA-2048 key pair (%s): %s", key->uri_text, p11_kit_strerror(rv));
        return -4;
    }
    if (iKeepNameUnique(key, name, pub, priv) != 0) {
        return -5;
    }
    if (!bTakeNewNumbers(key, pub)) {
        (void)key->module->C_DestroyObject(key->session, priv);
        (void)key->module->C_DestroyObject(key->session, pub);
        vKivoErr("the new key pair was removed from the token again (%s)", key->uri_text);
        return -5;
    }
    std::memcpy(modulus, key->modulus, KIVO_RSA_BYTES);
    return 0;
}

}  // namespace

std::int32_t iKivoP11Keygen(const KivoP11Args *args, KivoP11NewKey *made)
{
    std::memset(made, 0, sizeof *made);
    NewKeyName name;
    if (args == nullptr || !bKivoP11IsUri(args->uri) || iTakeName(args->uri, &name) != 0) {
        if (args == nullptr || !bKivoP11IsUri(args->uri)) {
            vKivoErr("the key is not a PKCS#11 URI (pkcs11:...)");
        }
        return -1;
    }
    KivoP11Key key;
    if (iKivoP11Open(args, KIVO_P11_FOR_KEYGEN, &key) != 0) {
        return -2;
    }
    const bool b_id_given = !name.id.empty();
    std::int32_t r = iNameFree(&key, &name, b_id_given);
    if (r == 0 && !b_id_given) {
        r = iFreshId(&key, &name);
    }
    if (r == 0) {
        r = iMakePair(&key, &name, made->modulus);
    }
    std::memcpy(made->uri_text, key.uri_text, sizeof made->uri_text);
    vKivoP11Close(&key);
    return r;
}
