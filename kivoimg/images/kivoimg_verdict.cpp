// Why a signature check failed: the kinds, their codes and the device check's sentences.

#include "kivoimg/images/kivoimg_verdict.h"

namespace {

struct VerdictCode {
    KivoVerdict v;
    const char *code;
};

constexpr VerdictCode VERDICT_CODES[] = {
    {KIVO_VERDICT_VALID, "valid"},
    {KIVO_VERDICT_SIG_LENGTH, "signature_length"},
    {KIVO_VERDICT_NOT_BELOW_MODULUS, "not_below_modulus"},
    {KIVO_VERDICT_WRONG_KEY, "wrong_key"},
    {KIVO_VERDICT_IMAGE_CHANGED, "image_changed"},
    {KIVO_VERDICT_FIRST_BYTE_0X30, "first_byte_0x30"},
    {KIVO_VERDICT_ALREADY_SIGNED, "already_signed"},
    {KIVO_VERDICT_UNPADDED, "unpadded_signature"},
    {KIVO_VERDICT_PADDED, "padded_signature"},
    {KIVO_VERDICT_NOT_SIGNED, "not_signed"},
};

// The device flow's codes: the PSS decoding stopped at the structure, or the
// decoded digest is not the one given.
constexpr KivoCoreCode DEV_STRUCTURE_FAILS = tCoreCode(-8);
constexpr KivoCoreCode DEV_DIGEST_DIFFERS = tCoreCode(-9);

}  // namespace

const char *pKivoVerdictCode(KivoVerdict v)
{
    for (const VerdictCode &c : VERDICT_CODES) {
        if (c.v == v) {
            return c.code;
        }
    }
    return "unknown";
}

KivoVerdict eKivoCheckVerdict(bool b_in_range, KivoCoreCode dev, bool b_refused_first_byte)
{
    // At or above n: with a structure that fails as well it is another
    // key's signature (or damaged), as one below n would be; only one that
    // the device's reduction makes sound is this key's pushed past n.
    if (!b_in_range) {
        return (dev == DEV_STRUCTURE_FAILS) ? KIVO_VERDICT_WRONG_KEY : KIVO_VERDICT_NOT_BELOW_MODULUS;
    }
    if (dev == DEV_DIGEST_DIFFERS) {
        return KIVO_VERDICT_IMAGE_CHANGED;
    }
    if (dev == DEV_STRUCTURE_FAILS || !bCoreOk(dev)) {
        return KIVO_VERDICT_WRONG_KEY;
    }
    return b_refused_first_byte ? KIVO_VERDICT_FIRST_BYTE_0X30 : KIVO_VERDICT_VALID;
}

std::string sKivoCheckReason(KivoVerdict v, bool b_dev_accepts, const std::string &fingerprint)
{
    const std::string key = "key sha256:" + fingerprint;
    switch (v) {
    case KIVO_VERDICT_NOT_BELOW_MODULUS:
        return b_dev_accepts ? "signature is not below the modulus: the device would accept it, but RFC 8017 "
                               "rejects it"
                             : "signature is not below the modulus";
    case KIVO_VERDICT_IMAGE_CHANGED:
        return "signature does not match the image: it was made by this key (" + key +
               ") over other bytes; the image changed after signing, or it is not the image that was signed";
    case KIVO_VERDICT_WRONG_KEY:
        return "signature does not verify with this key (" + key +
               "): it was made by another key, or it is damaged";
    case KIVO_VERDICT_FIRST_BYTE_0X30:
        return "signature begins with 0x30, which the device rejects; sign again (a new salt gives a new "
               "signature)";
    case KIVO_VERDICT_VALID:
    case KIVO_VERDICT_SIG_LENGTH:
    case KIVO_VERDICT_ALREADY_SIGNED:
    case KIVO_VERDICT_UNPADDED:
    case KIVO_VERDICT_PADDED:
    case KIVO_VERDICT_NOT_SIGNED:
        break;
    }
    return "";
}
