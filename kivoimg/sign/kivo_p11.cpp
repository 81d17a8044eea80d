// The token module: module, token and session, login, the PSS mechanism, and signing.

#include "kivoimg/sign/kivo_p11.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include "common/secure_wipe.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/sign/kivo_p11_hint.h"
#include "kivoimg/sign/kivo_p11_inner.h"

namespace {

// Twice the expected length, so that a token answering with a longer
// signature is reported with its length instead of a buffer error.
constexpr std::uint32_t SIG_BUF = 2U * KIVO_RSA_BYTES;

// The fallback mechanism hashes on the token: feed it in pieces of this
// size, which any token accepts as one call.
constexpr std::uint32_t SIGN_CHUNK = 64U * 1024U;

constexpr std::uint32_t LABEL_TEXT = 33U;

// The URI as it may be shown: reformatted after the PIN has been taken out.
void vUriText(P11KitUri *uri, KivoP11Key *key)
{
    char *s = nullptr;
    if (p11_kit_uri_format(uri, P11_KIT_URI_FOR_ANY, &s) == P11_KIT_URI_OK && s != nullptr) {
        std::snprintf(key->uri_text, sizeof key->uri_text, "%s", s);
    } else {
        std::snprintf(key->uri_text, sizeof key->uri_text, "pkcs11:");
    }
    std::free(s);
}

// A token label: blank-padded to 32 bytes, shown without the padding and
// with anything unprintable as '?'.
void vLabelText(const unsigned char *label, char *out)
{
    std::uint32_t n = 32U;
    while (n > 0U && label[n - 1U] == ' ') {
        n--;
    }
    for (std::uint32_t i = 0; i < n; i++) {
        out[i] = (label[i] >= 0x20U && label[i] < 0x7FU) ? static_cast<char>(label[i]) : '?';
    }
    out[n] = '\0';
}

}  // namespace

// The module the key lives in: the caller's, the URI's module-path, else
// p11-kit's proxy, which is part of the library and offers every
// registered module. 0 or -1 after a message.
std::int32_t iP11LoadModule(const char *path, KivoP11Key *key)
{
    if (path == nullptr) {
        CK_FUNCTION_LIST *proxy = nullptr;
        CK_RV rv = C_GetFunctionList(&proxy);
        if (rv == CKR_OK && proxy != nullptr) {
            rv = proxy->C_Initialize(nullptr);
        }
        if (rv != CKR_OK || proxy == nullptr) {
            vKivoErr("cannot start p11-kit's proxy module: %s", sP11Error(rv).c_str());
            return -1;
        }
        key->module = proxy;
        key->module_kind = 2U;
        return 0;
    }
    CK_FUNCTION_LIST *mod = p11_kit_module_load(path, P11_KIT_MODULE_CRITICAL);
    if (mod == nullptr) {
        const char *why = p11_kit_message();
        vKivoErr("cannot load PKCS#11 module (%s): %s", path, why != nullptr ? why : "unknown reason");
        return -1;
    }
    CK_RV rv = p11_kit_module_initialize(mod);
    if (rv != CKR_OK) {
        vKivoErr("cannot initialise PKCS#11 module (%s): %s", path, sP11Error(rv).c_str());
        p11_kit_module_release(mod);
        return -1;
    }
    key->module = mod;
    key->module_kind = 1U;
    return 0;
}

// A key that asks for its PIN on every signature: the PIN given again,
// after C_SignInit. 0, or -1 after a message.
std::int32_t iP11SignatureLogin(KivoP11Key *key)
{
    if (key->always_auth == 0U) {
        return 0;
    }
    const CK_RV rv = key->module->C_Login(key->session, CKU_CONTEXT_SPECIFIC,
                                          reinterpret_cast<CK_UTF8CHAR *>(key->pin), key->pin_len);
    if (rv != CKR_OK) {
        vKivoErr("the token refused the PIN for this signature: %s", sP11Error(rv).c_str());
        return -1;
    }
    return 0;
}

namespace {

// Does the slot, its token and the module match the URI? Tokens that were
// never initialised hold no keys and are passed over. A slot or token that
// cannot be read matches nothing, and its error goes to *rv_err.
bool bSlotMatches(CK_FUNCTION_LIST *mod, CK_SLOT_ID slot, P11KitUri *uri, CK_INFO *mod_info,
                  CK_TOKEN_INFO *tok, CK_RV *rv_err)
{
    CK_SLOT_INFO slot_info;
    CK_RV rv = mod->C_GetSlotInfo(slot, &slot_info);
    if (rv == CKR_OK) {
        rv = mod->C_GetTokenInfo(slot, tok);
    }
    if (rv != CKR_OK) {
        *rv_err = rv;
        return false;
    }
    if ((tok->flags & CKF_TOKEN_INITIALIZED) == 0U) {
        return false;
    }
    const CK_SLOT_ID want_slot = p11_kit_uri_get_slot_id(uri);
    if (want_slot != static_cast<CK_SLOT_ID>(-1) && want_slot != slot) {
        return false;
    }
    return p11_kit_uri_match_module_info(uri, mod_info) == 1 && p11_kit_uri_match_slot_info(uri, &slot_info) == 1 &&
           p11_kit_uri_match_token_info(uri, tok) == 1;
}

// The module the key is looked for in: --pkcs11-module, the URI's
// module-path, else null for p11-kit's proxy.
const char *pcModulePath(const KivoP11Args *args, P11KitUri *uri)
{
    return args->module_path != nullptr ? args->module_path : p11_kit_uri_get_module_path(uri);
}

// The hint to quote a URI the shell may have cut, as the end of a message.
std::string sQuoteHint(const KivoP11Args *args)
{
    const std::string hint = sKivoUriQuoteHint(args->uri, nullptr, 0U);
    return hint.empty() ? hint : "; " + hint;
}

// Exactly one token must match. 0, -1 none, -2 several, after a message.
std::int32_t iFindToken(const KivoP11Args *args, KivoP11Key *key, P11KitUri *uri, CK_SLOT_ID *slot,
                        CK_TOKEN_INFO *tok)
{
    CK_INFO mod_info;
    std::memset(&mod_info, 0, sizeof mod_info);
    (void)key->module->C_GetInfo(&mod_info);

    CK_ULONG count = 0U;
    CK_RV rv = key->module->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count + 1U);
    if (rv == CKR_OK && count != 0U) {
        rv = key->module->C_GetSlotList(CK_TRUE, slots.data(), &count);
    }
    if (rv != CKR_OK) {
        vKivoErr("cannot list the token slots: %s", sP11Error(rv).c_str());
        return -1;
    }
    std::uint32_t found = 0U;
    CK_RV rv_err = CKR_OK;
    for (CK_ULONG i = 0; i < count; i++) {
        CK_TOKEN_INFO info;
        if (bSlotMatches(key->module, slots[i], uri, &mod_info, &info, &rv_err)) {
            if (found == 0U) {
                *slot = slots[i];
                *tok = info;
            }
            found++;
        }
    }
    // A token that could not be read may be the one meant: its error is
    // the reason, not "no such token".
    if (found == 0U && rv_err != CKR_OK) {
        vKivoErr("cannot read a token's information for the key (%s): %s", key->uri_text, sP11Error(rv_err).c_str());
        return -1;
    }
    if (found == 0U) {
        vKivoErr("no token matches the key (%s); %s; %s%s", key->uri_text,
                 sKivoP11TokensSeen(key->module, slots.data(), count).c_str(), sKivoP11ModuleSeen(pcModulePath(args, uri)).c_str(),
                 sQuoteHint(args).c_str());
        return -1;
    }
    if (found > 1U) {
        vKivoErr("%u tokens match the key (%s): add token= or serial= to the URI", found, key->uri_text);
        return -2;
    }
    return 0;
}

// Log in as the user unless the token needs no login.
// 0, -1 no PIN, -2 wrong PIN, -3 locked, -4 refused, after a message.
std::int32_t iLogin(const KivoP11Args *args, P11KitUri *uri, const CK_TOKEN_INFO *tok, KivoP11Key *key)
{
    char label[LABEL_TEXT];
    vLabelText(tok->label, label);
    if ((tok->flags & CKF_USER_PIN_LOCKED) != 0U) {
        vKivoErr("the user PIN of token (%s) is locked", label);
        return -3;
    }
    CK_UTF8CHAR *pin = nullptr;
    CK_ULONG pin_len = 0U;
    const bool pad = (tok->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0U;
    if (!pad || bP11PinGiven(args, uri)) {
        if (iP11ObtainPin(args, uri, key) != 0) {
            return -1;
        }
        pin = reinterpret_cast<CK_UTF8CHAR *>(key->pin);
        pin_len = key->pin_len;
    }
    const CK_RV rv = key->module->C_Login(key->session, CKU_USER, pin, pin_len);
    if (rv == CKR_OK) {
        key->logged_in = 1U;
        return 0;
    }
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        return 0;
    }
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_INVALID) {
        vKivoErr("wrong PIN for token (%s)", label);
        return -2;
    }
    if (rv == CKR_PIN_LOCKED) {
        vKivoErr("the user PIN of token (%s) is locked", label);
        return -3;
    }
    vKivoErr("token (%s) refused the login: %s", label, sP11Error(rv).c_str());
    return -4;
}

bool bMechCanSign(KivoP11Key *key, CK_SLOT_ID slot, const std::vector<CK_MECHANISM_TYPE> &mechs,
                  CK_MECHANISM_TYPE want)
{
    for (CK_MECHANISM_TYPE m : mechs) {
        if (m == want) {
            CK_MECHANISM_INFO info;
            return key->module->C_GetMechanismInfo(slot, want, &info) == CKR_OK && (info.flags & CKF_SIGN) != 0U;
        }
    }
    return false;
}

// RSA-PSS on a digest when the token has it, else RSA-PSS with SHA-256 on
// the token. 0 or -1 after a message.
std::int32_t iChooseMech(KivoP11Key *key, CK_SLOT_ID slot, const CK_TOKEN_INFO *tok)
{
    CK_ULONG count = 0U;
    CK_RV rv = key->module->C_GetMechanismList(slot, nullptr, &count);
    std::vector<CK_MECHANISM_TYPE> mechs(count + 1U);
    if (rv == CKR_OK && count != 0U) {
        rv = key->module->C_GetMechanismList(slot, mechs.data(), &count);
    }
    mechs.resize(rv == CKR_OK ? count : 0U);
    if (bMechCanSign(key, slot, mechs, CKM_RSA_PKCS_PSS)) {
        key->mech = CKM_RSA_PKCS_PSS;
        return 0;
    }
    if (bMechCanSign(key, slot, mechs, CKM_SHA256_RSA_PKCS_PSS)) {
        key->mech = CKM_SHA256_RSA_PKCS_PSS;
        return 0;
    }
    char label[LABEL_TEXT];
    vLabelText(tok->label, label);
    vKivoErr("token (%s) offers neither CKM_RSA_PKCS_PSS nor CKM_SHA256_RSA_PKCS_PSS for signing", label);
    return -1;
}

// Parse the URI; its shown form never carries the PIN. 0 or -1.
std::int32_t iParseUri(const char *text, P11KitUri *uri, KivoP11Key *key)
{
    const int r = p11_kit_uri_parse(text, P11_KIT_URI_FOR_ANY, uri);
    if (r != P11_KIT_URI_OK) {
        vP11DropUriPin(uri);
        vKivoErr("the key is not a valid PKCS#11 URI: %s", p11_kit_uri_message(r));
        return -1;
    }
    // The shown form is made without the PIN, which is put back for the login.
    const char *value = p11_kit_uri_get_pin_value(uri);
    char *saved = (value != nullptr) ? strdup(value) : nullptr;
    vP11DropUriPin(uri);
    vUriText(uri, key);
    if (saved != nullptr) {
        p11_kit_uri_set_pin_value(uri, saved);
        wipe_free(saved, std::strlen(saved));
    }
    if (p11_kit_uri_any_unrecognized(uri) != 0) {
        vKivoErr("the PKCS#11 URI (%s) has an attribute this tool does not know", key->uri_text);
        return -1;
    }
    return 0;
}

// Find the key's object, logging in where needed, and read its numbers.
// Signing always logs in (a private key is a private object); checking logs
// in only when the key cannot be seen without it and a PIN was given.
// 0, or iKivoP11Open's -7 to -13.
std::int32_t iLoginAndFind(const KivoP11Args *args, std::int32_t purpose, P11KitUri *uri, const CK_TOKEN_INFO *tok,
                           KivoP11Key *key, P11RsaNumbers *num)
{
    const bool needs_login = (tok->flags & CKF_LOGIN_REQUIRED) != 0U;
    std::int32_t r = 1;
    if (purpose != KIVO_P11_FOR_SIGN || !needs_login) {
        r = iP11FindKey(key, uri, purpose, num);
        if (r == -1 && needs_login && bP11PinGiven(args, uri)) {
            r = 1;
        }
    }
    if (r == 1) {
        const std::int32_t l = iLogin(args, uri, tok, key);
        if (l != 0) {
            return -6 + l;
        }
        r = iP11FindKey(key, uri, purpose, num);
    }
    if (r == -1 && purpose != KIVO_P11_FOR_SIGN && needs_login && key->logged_in == 0U) {
        vKivoErr("no key matches (%s) without a login; for a private key give the token's PIN", key->uri_text);
        return -11;
    }
    if (r == -1) {
        vKivoErr("no %s matches (%s); %s%s", purpose == KIVO_P11_FOR_SIGN ? "private key" : "key", key->uri_text,
                 sKivoP11KeysSeen(key->module, key->session).c_str(), sQuoteHint(args).c_str());
        return -11;
    }
    if (r == 0) {
        return 0;
    }
    return (r == -6) ? -11 : (r == -2) ? -12 : -13;
}

// For signing: whether the key wants the PIN with each signature, and the
// mechanism. 0 or -16.
std::int32_t iPrepareSigning(KivoP11Key *key, CK_SLOT_ID slot, const CK_TOKEN_INFO *tok)
{
    CK_BBOOL always = CK_FALSE;
    CK_ULONG len = 0U;
    if (iP11GetAttr(key, key->priv_key, CKA_ALWAYS_AUTHENTICATE, &always, sizeof always, &len) == 0 &&
        len == sizeof always && always == CK_TRUE) {
        key->always_auth = 1U;
    }
    return (iChooseMech(key, slot, tok) == 0) ? 0 : -16;
}

// Everything of iKivoP11Open after the URI is parsed; codes as iKivoP11Open.
std::int32_t iOpenParsed(const KivoP11Args *args, std::int32_t purpose, P11KitUri *uri, KivoP11Key *key)
{
    if (iP11LoadModule(pcModulePath(args, uri), key) != 0) {
        return -3;
    }
    CK_SLOT_ID slot = 0U;
    CK_TOKEN_INFO tok;
    std::int32_t r = iFindToken(args, key, uri, &slot, &tok);
    if (r != 0) {
        return (r == -1) ? -4 : -5;
    }
    const CK_FLAGS rw = (purpose == KIVO_P11_FOR_KEYGEN) ? CKF_RW_SESSION : 0U;
    const CK_RV rv = key->module->C_OpenSession(slot, CKF_SERIAL_SESSION | rw, nullptr, nullptr, &key->session);
    if (rv != CKR_OK) {
        vKivoErr("cannot open a session on the token: %s", sP11Error(rv).c_str());
        return -6;
    }
    key->session_open = 1U;
    if (purpose == KIVO_P11_FOR_KEYGEN) {
        const std::int32_t l = iLogin(args, uri, &tok, key);
        return (l == 0) ? 0 : -6 + l;
    }
    P11RsaNumbers num;
    std::memset(&num, 0, sizeof num);
    r = iLoginAndFind(args, purpose, uri, &tok, key, &num);
    if (r == 0) {
        r = iP11CheckNumbers(&num, key);
        r = (r == 0) ? 0 : -13 + r;
    }
    if (r != 0) {
        return r;
    }
    if (purpose != KIVO_P11_FOR_SIGN) {
        key->priv_key = CK_INVALID_HANDLE;
        return 0;
    }
    return iPrepareSigning(key, slot, &tok);
}

// The signing operation started by C_SignInit: the digest in one call, or
// the data in pieces for a token that hashes it. The token's return value.
// What a token that hashes the data itself is given: bytes in memory and
// zeros after them, or the bytes of a file (a staged output read back).
struct SignSource {
    const std::uint8_t *data;
    std::uint32_t data_len;
    std::uint32_t zeros;
    int fd;   // not -1: data_len bytes read from here instead
};

// The file's first len bytes, piece by piece, to the token.
CK_RV rvFeedFd(KivoP11Key *key, int fd, std::uint32_t len)
{
    std::uint8_t piece[SIGN_CHUNK];
    CK_RV rv = CKR_OK;
    for (std::uint32_t done = 0U; rv == CKR_OK && done < len;) {
        const std::uint32_t want = (len - done < SIGN_CHUNK) ? len - done : SIGN_CHUNK;
        const ssize_t n = pread(fd, piece, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return CKR_FUNCTION_FAILED;
        }
        rv = key->module->C_SignUpdate(key->session, piece, static_cast<CK_ULONG>(n));
        done += static_cast<std::uint32_t>(n);
    }
    return rv;
}

CK_RV rvSignOnToken(KivoP11Key *key, const std::uint8_t *digest, const SignSource *src, std::uint8_t *buf,
                    CK_ULONG *len)
{
    static const std::uint8_t s_zero_block[SIGN_CHUNK] = {};
    if (key->mech == CKM_RSA_PKCS_PSS) {
        return key->module->C_Sign(key->session, const_cast<std::uint8_t *>(digest), SHA256_DIGEST_BYTES, buf, len);
    }
    if (src->fd >= 0) {
        const CK_RV rv = rvFeedFd(key, src->fd, src->data_len);
        return (rv == CKR_OK) ? key->module->C_SignFinal(key->session, buf, len) : rv;
    }
    const std::uint8_t *data = src->data;
    const std::uint32_t data_len = src->data_len;
    const std::uint32_t zeros = src->zeros;
    CK_RV rv = CKR_OK;
    for (std::uint32_t left = data_len; rv == CKR_OK && left != 0U;) {
        const std::uint32_t n = (left < SIGN_CHUNK) ? left : SIGN_CHUNK;
        rv = key->module->C_SignUpdate(key->session, const_cast<std::uint8_t *>(data + (data_len - left)), n);
        left -= n;
    }
    for (std::uint32_t left = zeros; rv == CKR_OK && left != 0U;) {
        const std::uint32_t n = (left < SIGN_CHUNK) ? left : SIGN_CHUNK;
        rv = key->module->C_SignUpdate(key->session, const_cast<std::uint8_t *>(s_zero_block), n);
        left -= n;
    }
    return (rv == CKR_OK) ? key->module->C_SignFinal(key->session, buf, len) : rv;
}

}  // namespace

bool bKivoP11IsUri(const char *text)
{
    return text != nullptr && std::strncmp(text, "pkcs11:", 7U) == 0;
}

std::string sKivoP11UriWithoutPin(const char *text)
{
    std::string shown = "pkcs11:";
    P11KitUri *uri = p11_kit_uri_new();
    if (uri != nullptr && p11_kit_uri_parse(text, P11_KIT_URI_FOR_ANY, uri) == P11_KIT_URI_OK) {
        vP11DropUriPin(uri);
        p11_kit_uri_set_pin_source(uri, nullptr);
        char *s = nullptr;
        if (p11_kit_uri_format(uri, P11_KIT_URI_FOR_ANY, &s) == P11_KIT_URI_OK && s != nullptr) {
            shown = s;
        }
        std::free(s);
    }
    if (uri != nullptr) {
        vP11DropUriPin(uri);
        p11_kit_uri_free(uri);
    }
    return shown;
}

std::int32_t iKivoP11Open(const KivoP11Args *args, std::int32_t purpose, KivoP11Key *key)
{
    if (key == nullptr) {
        vKivoErr("no key record for the PKCS#11 token");
        return -1;
    }
    std::memset(key, 0, sizeof *key);
    key->priv_key = CK_INVALID_HANDLE;
    if (args == nullptr || !bKivoP11IsUri(args->uri)) {
        vKivoErr("the key is not a PKCS#11 URI (pkcs11:...)");
        return -1;
    }
    P11KitUri *uri = p11_kit_uri_new();
    if (uri == nullptr) {
        vKivoErr("cannot allocate memory for the PKCS#11 URI");
        return -1;
    }
    std::int32_t ret = -2;
    if (iParseUri(args->uri, uri, key) == 0) {
        ret = iOpenParsed(args, purpose, uri, key);
    }
    vP11DropUriPin(uri);
    p11_kit_uri_free(uri);
    // The PIN is kept past the login only for a key that asks for it again
    // with every signature.
    if (ret != 0 || key->always_auth == 0U) {
        vP11WipePin(key);
    }
    if (ret != 0) {
        vKivoP11Close(key);
    }
    return ret;
}

namespace {

std::int32_t iSignFrom(KivoP11Key *key, const std::uint8_t *digest, const SignSource *src, std::uint8_t *sig)
{
    if (key == nullptr || key->module == nullptr || key->priv_key == CK_INVALID_HANDLE || digest == nullptr ||
        sig == nullptr || (src->data == nullptr && src->fd < 0 && src->data_len != 0U)) {
        vKivoErr("no private key of a token to sign with");
        return -1;
    }
    CK_RSA_PKCS_PSS_PARAMS params = {CKM_SHA256, CKG_MGF1_SHA256, PSS_SALT_BYTES};
    CK_MECHANISM mech = {key->mech, &params, sizeof params};
    const char *mech_name = (key->mech == CKM_RSA_PKCS_PSS) ? "CKM_RSA_PKCS_PSS" : "CKM_SHA256_RSA_PKCS_PSS";
    CK_RV rv = key->module->C_SignInit(key->session, &mech, key->priv_key);
    if (bP11KeyGone(rv)) {
        vKivoErr("the key object was removed from the token while kivoimg was using it: %s", sP11Error(rv).c_str());
        return -4;
    }
    if (rv != CKR_OK) {
        vKivoErr("the token refused %s with SHA-256, MGF1-SHA-256, salt 32: %s", mech_name, sP11Error(rv).c_str());
        return -2;
    }
    if (iP11SignatureLogin(key) != 0) {
        return -3;
    }
    std::uint8_t buf[SIG_BUF];
    CK_ULONG len = sizeof buf;
    rv = rvSignOnToken(key, digest, src, buf, &len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        vKivoErr("the token's signature is longer than %u bytes: an RSA-2048 signature is %u bytes", SIG_BUF,
                KIVO_RSA_BYTES);
        return -5;
    }
    if (bP11KeyGone(rv)) {
        vKivoErr("the key object was removed from the token while kivoimg was using it: %s", sP11Error(rv).c_str());
        return -4;
    }
    if (rv != CKR_OK) {
        vKivoErr("the token failed to sign with %s: %s", mech_name, sP11Error(rv).c_str());
        return -4;
    }
    if (len != KIVO_RSA_BYTES) {
        vKivoErr("the token returned a %lu-byte signature: an RSA-2048 signature is %u bytes", len,
                KIVO_RSA_BYTES);
        return -5;
    }
    std::memcpy(sig, buf, KIVO_RSA_BYTES);
    return 0;
}

}  // namespace

std::int32_t iKivoP11Sign(KivoP11Key *key, const std::uint8_t *digest, const std::uint8_t *data,
                          std::uint32_t data_len, std::uint8_t *sig, std::uint32_t zeros)
{
    const SignSource src = {data, data_len, zeros, -1};
    return iSignFrom(key, digest, &src, sig);
}

std::int32_t iKivoP11SignFd(KivoP11Key *key, const std::uint8_t *digest, int fd, std::uint32_t len,
                            std::uint8_t *sig)
{
    const SignSource src = {nullptr, len, 0U, fd};
    return iSignFrom(key, digest, &src, sig);
}

void vKivoP11Close(KivoP11Key *key)
{
    if (key == nullptr) {
        return;
    }
    vP11WipePin(key);
    if (key->module != nullptr) {
        if (key->logged_in != 0U) {
            (void)key->module->C_Logout(key->session);
        }
        if (key->session_open != 0U) {
            (void)key->module->C_CloseSession(key->session);
        }
        if (key->module_kind == 1U) {
            (void)p11_kit_module_finalize(key->module);
            p11_kit_module_release(key->module);
        } else if (key->module_kind == 2U) {
            (void)key->module->C_Finalize(nullptr);
        }
    }
    key->module = nullptr;
    key->module_kind = 0U;
    key->session_open = 0U;
    key->logged_in = 0U;
    key->priv_key = CK_INVALID_HANDLE;
    key->always_auth = 0U;
}
