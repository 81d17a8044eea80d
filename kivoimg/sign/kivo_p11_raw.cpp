// Raw RSA in a token: whether the slot and the key allow it, and the one operation.

#include "kivoimg/sign/kivo_p11_raw.h"

#include <vector>

#include "kivoimg/sign/kivo_p11_inner.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// Most mechanisms a key's CKA_ALLOWED_MECHANISMS is read with.
constexpr CK_ULONG ALLOWED_MAX = 64U;

}  // namespace

// A slot that does not know the mechanism makes the call fail, which counts as not signing; info
// is read only after CKR_OK.
bool bKivoP11SlotSigns(CK_FUNCTION_LIST *module, CK_SLOT_ID slot, CK_MECHANISM_TYPE mech)
{
    CK_MECHANISM_INFO info;
    return module->C_GetMechanismInfo(slot, mech, &info) == CKR_OK && (info.flags & CKF_SIGN) != 0U;
}

bool bKivoP11KeyAllows(KivoP11Key *key, CK_OBJECT_HANDLE obj, CK_MECHANISM_TYPE mech)
{
    CK_MECHANISM_TYPE allowed[ALLOWED_MAX];
    CK_ULONG len = 0U;
    const std::int32_t r = iP11GetAttr(key, obj, CKA_ALLOWED_MECHANISMS, allowed, sizeof allowed, &len);
    if (r == -1) {
        return true;   // not set: no restriction
    }
    // Here the list is longer than ALLOWED_MAX entries (-2 from iP11GetAttr). The key is refused,
    // since a list that was not read cannot show that mech is in it.
    if (r != 0) {
        return false;
    }
    // An empty list is taken as no restriction too, as tokens write it so.
    const CK_ULONG n = len / sizeof allowed[0];
    for (CK_ULONG i = 0U; i < n; i++) {
        if (allowed[i] == mech) {
            return true;
        }
    }
    return n == 0U;
}

// Starts no signature. The slot is taken from the open session, and the key's own list is asked
// only once the slot is known to offer the mechanism.
std::int32_t iKivoP11CheckRaw(KivoP11Key *key)
{
    CK_SESSION_INFO info;
    if (key->module->C_GetSessionInfo(key->session, &info) != CKR_OK ||
        !bKivoP11SlotSigns(key->module, info.slotID, CKM_RSA_X_509)) {
        vKivoErr("the token of (%s) offers no raw RSA signing (CKM_RSA_X_509), which --deterministic needs with a "
                 "token key; sign without --deterministic",
                 key->uri_text);
        return -1;
    }
    if (!bKivoP11KeyAllows(key, key->priv_key, CKM_RSA_X_509)) {
        vKivoErr("the key (%s) does not allow raw RSA (CKM_RSA_X_509 is not in its CKA_ALLOWED_MECHANISMS); sign "
                 "without --deterministic",
                 key->uri_text);
        return -1;
    }
    return 0;
}

// CKM_RSA_X_509 adds no padding, so em must already be the full padded block of KIVO_RSA_BYTES.
// sig needs the same room and is written only on success.
std::int32_t iKivoP11SignRaw(KivoP11Key *key, const std::uint8_t *em, std::uint8_t *sig)
{
    CK_MECHANISM mech = {CKM_RSA_X_509, nullptr, 0U};
    CK_RV rv = key->module->C_SignInit(key->session, &mech, key->priv_key);
    if (rv != CKR_OK) {
        vKivoErr("the token refused raw RSA (CKM_RSA_X_509) with the key (%s): %s", key->uri_text,
                 sP11Error(rv).c_str());
        return -1;
    }
    // Must stand between C_SignInit and C_Sign: a login for a single signature is valid only while
    // that signing operation is active.
    if (iP11SignatureLogin(key) != 0) {
        return -1;
    }
    // Twice the expected size, so that a result somewhat too long still arrives and can be
    // reported with its length.
    std::vector<std::uint8_t> buf(2U * KIVO_RSA_BYTES);
    CK_ULONG len = buf.size();
    rv = key->module->C_Sign(key->session, const_cast<std::uint8_t *>(em), KIVO_RSA_BYTES, buf.data(), &len);
    if (rv != CKR_OK) {
        vKivoErr("the token failed raw RSA (CKM_RSA_X_509): %s", sP11Error(rv).c_str());
        return -1;
    }
    // Must come before pad is computed, as the unsigned subtraction would wrap for a longer
    // result.
    if (len > KIVO_RSA_BYTES) {
        vKivoErr("the token returned a %lu-byte raw RSA result: an RSA-2048 signature is %u bytes", len,
                 KIVO_RSA_BYTES);
        return -1;
    }
    // A result with leading zero bytes may come back shorter.
    std::uint32_t pad = KIVO_RSA_BYTES - static_cast<std::uint32_t>(len);
    // Aligns the number to the right, most significant byte first: a 254-byte result gives pad 2,
    // so sig[0] and sig[1] are zero and buf[0] lands in sig[2].
    for (std::uint32_t i = 0U; i < KIVO_RSA_BYTES; i++) {
        sig[i] = (i < pad) ? 0U : buf[i - pad];
    }
    return 0;
}
