// The deterministic salt, its encoded message, and the check that a signature used it.

#include "kivoimg/sign/kivoimg_detsalt.h"

#include <cstring>
#include <string>

#include "common/secure_wipe.h"
#include "crypto/rsa2048.h"
#include "crypto/rsa_pss.h"
#include "crypto/sha256.h"
#include "kivoimg/keys/kivoimg_spki.h"
#include "kivoimg/ground/kivoimg_util.h"

const char *const KIVO_DET_SALT_DOMAIN = "kivoimg deterministic RSASSA-PSS salt, version 1";

namespace {

// The public exponent as the private-key operation takes an exponent.
constexpr std::uint8_t PUBLIC_EXPONENT_BYTES[] = {0x01U, 0x00U, 0x01U};

}  // namespace

int iKivoDeterministicSalt(const std::uint8_t *fingerprint, const std::uint8_t *digest, std::uint32_t counter,
                           std::uint8_t *salt)
{
    const std::uint8_t count_byte = static_cast<std::uint8_t>(counter);
    sha256_context ctx;
    std::int32_t err = (counter > 0xFFU) ? -1 : sha256_init(&ctx);
    if (err == 0) {
        err = sha256_process(&ctx, reinterpret_cast<const std::uint8_t *>(KIVO_DET_SALT_DOMAIN),
                             static_cast<std::uint32_t>(std::strlen(KIVO_DET_SALT_DOMAIN)));
    }
    if (err == 0) {
        err = sha256_process(&ctx, fingerprint, KIVO_FINGERPRINT_BYTES);
    }
    if (err == 0) {
        err = sha256_process(&ctx, digest, SHA256_DIGEST_BYTES);
    }
    if (err == 0) {
        err = sha256_process(&ctx, &count_byte, 1U);
    }
    if (err == 0) {
        err = sha256_done(&ctx, salt);
    }
    secure_wipe(&ctx, sizeof ctx);
    if (err != 0) {
        vKivoErr("cannot make the deterministic salt (pass %u)", static_cast<unsigned>(counter));
        return KIVOIMG_ERROR;
    }
    return KIVOIMG_OK;
}

int iKivoDeterministicEm(const std::uint8_t *n, const std::uint8_t *digest, std::uint32_t counter, std::uint8_t *em)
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
    std::uint32_t len = KIVO_RSA_BYTES;
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::int32_t i4_ret =
        pkcs_1_pss_encode_sha256_salt(digest, SHA256_DIGEST_BYTES, salt, PSS_SALT_BYTES, KIVO_RSA_BITS, buf, &len);
    std::string text;
    vCaptureEnd(&cap, &text);
    if (i4_ret != 0 || len > KIVO_RSA_BYTES) {
        vKivoErr("PSS encoding with the deterministic salt failed: %s", sCaptureReason(text).c_str());
        return KIVOIMG_ERROR;
    }
    std::memset(em, 0, KIVO_RSA_BYTES);
    std::memcpy(em + (KIVO_RSA_BYTES - len), buf, len);
    return KIVOIMG_OK;
}

int iKivoSigIsDeterministic(const std::uint8_t *sig, const std::uint8_t *digest, const std::uint8_t *n,
                            std::uint32_t max_passes, bool *b_det)
{
    *b_det = false;
    std::uint8_t opened[KIVO_RSA_BYTES] = {};
    std::uint32_t len = KIVO_RSA_BYTES;
    KivoCapture cap;
    if (iCaptureBegin(&cap) != KIVOIMG_OK) {
        return KIVOIMG_ERROR;
    }
    const std::int32_t i4_ret =
        rsa_exptmod(sig, static_cast<std::int32_t>(KIVO_RSA_BYTES), opened, &len, PUBLIC_EXPONENT_BYTES,
                    static_cast<std::int32_t>(sizeof PUBLIC_EXPONENT_BYTES), n, static_cast<std::int32_t>(KIVO_RSA_BYTES));
    std::string text;
    vCaptureEnd(&cap, &text);
    if (i4_ret != 0 || len > KIVO_RSA_BYTES) {
        vKivoErr("cannot open the signature to read its salt: %s", sCaptureReason(text).c_str());
        return KIVOIMG_ERROR;
    }
    std::uint8_t em_sig[KIVO_RSA_BYTES] = {};
    std::memcpy(em_sig + (KIVO_RSA_BYTES - len), opened, len);
    for (std::uint32_t c = 0U; c < max_passes && !*b_det; c++) {
        std::uint8_t em[KIVO_RSA_BYTES];
        if (iKivoDeterministicEm(n, digest, c, em) != KIVOIMG_OK) {
            return KIVOIMG_ERROR;
        }
        *b_det = std::memcmp(em, em_sig, KIVO_RSA_BYTES) == 0;
    }
    return KIVOIMG_OK;
}
