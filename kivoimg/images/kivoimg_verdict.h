// Why a signature check failed, as one of a few kinds: a short code for documents and a sentence for people.
#ifndef KIVOIMG_VERDICT_H
#define KIVOIMG_VERDICT_H

// The device check tells two failures apart: the encoded message's
// structure fails (the signature was not made by this key, or it is
// damaged), or the structure is sound and its digest differs (this key
// signed other bytes). The companion adds the kinds that name the classic
// mistakes, found by checking the signature against other readings of the
// same file (kivoimg_mistake.h).

#include <cstdint>
#include <string>

#include "kivoimg/ground/kivoimg_status.h"

enum KivoVerdict : std::uint8_t {
    KIVO_VERDICT_VALID,
    KIVO_VERDICT_SIG_LENGTH,          // the signature file is not 256 bytes
    KIVO_VERDICT_NOT_BELOW_MODULUS,   // s >= n, and s mod n is this key's signature
    KIVO_VERDICT_WRONG_KEY,           // structure fails: another key, or damaged
    KIVO_VERDICT_IMAGE_CHANGED,       // this key's signature over other bytes
    KIVO_VERDICT_FIRST_BYTE_0X30,     // valid, but the device refuses it
    KIVO_VERDICT_ALREADY_SIGNED,      // the file already ends with this signature
    KIVO_VERDICT_UNPADDED,            // it signs the file's bytes, not the padded image
    KIVO_VERDICT_PADDED,              // --raw, but it signs the padded image
    KIVO_VERDICT_NOT_SIGNED,          // a signed image expected, and the file is not one
};

// The short code of a verdict ("wrong_key", ...), the document's reason_code.
const char *pKivoVerdictCode(KivoVerdict v);

// The verdict of the device check: whether s < n, what the device's flow
// returned (0, -8 structure, -9 digest), and the 0x30 rule.
KivoVerdict eKivoCheckVerdict(bool b_in_range, KivoCoreCode dev, bool b_refused_first_byte);

// The sentence for a verdict of the device check; fingerprint is the key's
// (hex), b_dev_accepts whether the device alone would have taken it.
std::string sKivoCheckReason(KivoVerdict v, bool b_dev_accepts, const std::string &fingerprint);

#endif
