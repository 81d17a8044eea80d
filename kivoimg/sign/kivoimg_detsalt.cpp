// The deterministic salt, its encoded message, and the check that a signature used it.

#include "kivoimg/sign/kivoimg_detsalt.h"

#include <cstring>
#include <string>

#include "crypto/rsa2048.h"
#include "crypto/rsa_pss.h"
#include "crypto/sha256.h"
#include "kivoimg/ground/kivoimg_hash.h"
#include "kivoimg/ground/kivoimg_rsakey.h"
#include "kivoimg/ground/kivoimg_util.h"
#include "kivoimg/keys/kivoimg_spki.h"

// Derives a PSS salt from the key's fingerprint, the image digest and a pass counter, builds the
// encoded message with it, and recognises a signature made that way. iKivoDeterministicEm turns
// the modulus into a fingerprint, gets the salt and runs the core's PSS encoder.
// iKivoSigIsDeterministic opens the signature with the public exponent and compares the result
// with that message for counter 0, 1, 2 and so on. Core calls run between iCaptureBegin and
// vCaptureEnd, so that their captured text can give the reason in an error message.
const char *const KIVO_DET_SALT_DOMAIN = "kivoimg deterministic RSASSA-PSS salt, version 1";

KivoExit iKivoDeterministicSalt(const std::uint8_t *fingerprint, const std::uint8_t *digest, std::uint32_t counter,
                                std::uint8_t *salt)
{
    // The counter is one byte of the hashed text: a larger one would repeat a salt.
    const bool b_counted = counter <= 0xFFU;
    const std::uint8_t count_byte = static_cast<std::uint8_t>(counter);
    // The order and lengths of these four parts define the salt. Changing any of them gives other
    // signatures for the same image, and iKivoSigIsDeterministic would no longer recognise the
    // ones already made.
    KivoHash h;
    vKivoHashBegin(&h);
    vKivoHashAdd(&h, reinterpret_cast<const std::uint8_t *>(KIVO_DET_SALT_DOMAIN), std::strlen(KIVO_DET_SALT_DOMAIN));
    vKivoHashAdd(&h, fingerprint, KIVO_FINGERPRINT_BYTES);
    vKivoHashAdd(&h, digest, SHA256_DIGEST_BYTES);
    vKivoHashAdd(&h, &count_byte, 1U);
    if (!bKivoHashEnd(&h, salt) || !b_counted) {
        vKivoErr("cannot make the deterministic salt (pass %u)", static_cast<unsigned>(counter));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

KivoExit iKivoDeterministicEm(const std::uint8_t *n, const std::uint8_t *digest, std::uint32_t counter,
                              std::uint8_t *em)
{
    std::uint8_t fp[KIVO_FINGERPRINT_BYTES];
    std::uint8_t salt[PSS_SALT_BYTES];
    vKivoFingerprint(n, fp);
    if (iKivoDeterministicSalt(fp, digest, counter, salt) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    // The encoder writes the encoded message at its length, one byte short
    // of the modulus for 2048 bits exactly: right-aligned in em.
    std::uint8_t buf[KIVO_RSA_BYTES] = {};
    // len goes in as the room in buf and comes back as the bytes written, so it is checked against
    // the buffer size before the copy.
    std::uint32_t len = KIVO_RSA_BYTES;
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const KivoCoreCode encoded = tCoreCode(
        pkcs_1_pss_encode_sha256_salt(digest, SHA256_DIGEST_BYTES, salt, PSS_SALT_BYTES, KIVO_RSA_BITS, buf, &len));
    std::string text;
    vCaptureEnd(&cap, &text);
    if (!bCoreOk(encoded) || len > KIVO_RSA_BYTES) {
        vKivoErr("PSS encoding with the deterministic salt failed: %s", sCaptureReason(text).c_str());
        return KIVOIMG_ERROR;
    }
    // The zeros in front keep the number's value: with len 255, em[0] stays 0 and the copy starts
    // at em[1].
    std::memset(em, 0, KIVO_RSA_BYTES);
    std::memcpy(em + (KIVO_RSA_BYTES - len), buf, len);
    return KIVOIMG_OK;
}

KivoExit iKivoSigIsDeterministic(const std::uint8_t *sig, const std::uint8_t *digest, const std::uint8_t *n,
                                 std::uint32_t max_passes, bool *b_det)
{
    *b_det = false;
    std::uint8_t opened[KIVO_RSA_BYTES] = {};
    std::uint32_t len = KIVO_RSA_BYTES;
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const KivoCoreCode opened_code =
        tCoreCode(rsa_exptmod(sig, static_cast<std::int32_t>(KIVO_RSA_BYTES), opened, &len, KIVO_E_BYTES,
                              static_cast<std::int32_t>(sizeof KIVO_E_BYTES), n,
                              static_cast<std::int32_t>(KIVO_RSA_BYTES)));
    std::string text;
    vCaptureEnd(&cap, &text);
    if (!bCoreOk(opened_code) || len > KIVO_RSA_BYTES) {
        vKivoErr("cannot open the signature to read its salt: %s", sCaptureReason(text).c_str());
        return KIVOIMG_ERROR;
    }
    // Aligned the same way as iKivoDeterministicEm aligns em, so that the two can be compared over
    // the full 256 bytes.
    std::uint8_t em_sig[KIVO_RSA_BYTES] = {};
    std::memcpy(em_sig + (KIVO_RSA_BYTES - len), opened, len);
    // Stops at the first match. max_passes should not exceed 256, since the salt for counter 256
    // is refused and would end the search with an error.
    for (std::uint32_t c = 0U; c < max_passes && !*b_det; c++) {
        std::uint8_t em[KIVO_RSA_BYTES];
        if (iKivoDeterministicEm(n, digest, c, em) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        *b_det = std::memcmp(em, em_sig, KIVO_RSA_BYTES) == 0;
    }
    return KIVOIMG_OK;
}
