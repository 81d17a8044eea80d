// The DER and PEM SubjectPublicKeyInfo of an accepted key, and its fingerprint.

#include "kivoimg/keys/kivoimg_spki.h"

#include <cstring>

#include "crypto/sha256.h"
#include "kivoimg/ground/kivoimg_rsakey.h"
#include "kivoimg/ground/kivoimg_util.h"

namespace {

// SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING { SEQUENCE {
// INTEGER n (with a leading zero byte, its top bit being set), ...
constexpr std::uint8_t SPKI_HEAD[] = {
    0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01,
    0x05, 0x00, 0x03, 0x82, 0x01, 0x0f, 0x00, 0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00,
};
// ... INTEGER 65537 } }
// INTEGER, three bytes: the public exponent.
constexpr std::uint8_t SPKI_TAIL[] = {0x02, 0x03, KIVO_E_BYTES[0], KIVO_E_BYTES[1], KIVO_E_BYTES[2]};
static_assert(sizeof SPKI_HEAD + KIVO_RSA_BYTES + sizeof SPKI_TAIL == KIVO_SPKI_DER_BYTES,
              "DER layout of an RSA-2048 public key");

// PEM lines carry 48 bytes each as 64 base64 characters.
constexpr std::size_t PEM_LINE_BYTES = 48U;

const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of up to three bytes, '=' for the ones missing.
void vBase64Group(const std::uint8_t *p, std::size_t n, std::string *out)
{
    const std::uint32_t v = (static_cast<std::uint32_t>(p[0]) << 16U) |
                            (n > 1U ? static_cast<std::uint32_t>(p[1]) << 8U : 0U) | (n > 2U ? p[2] : 0U);
    *out += BASE64[(v >> 18U) & 63U];
    *out += BASE64[(v >> 12U) & 63U];
    *out += (n > 1U) ? BASE64[(v >> 6U) & 63U] : '=';
    *out += (n > 2U) ? BASE64[v & 63U] : '=';
}

}  // namespace

void vKivoSpkiDer(const std::uint8_t *n, std::uint8_t *der)
{
    std::memcpy(der, SPKI_HEAD, sizeof SPKI_HEAD);
    std::memcpy(der + sizeof SPKI_HEAD, n, KIVO_RSA_BYTES);
    std::memcpy(der + sizeof SPKI_HEAD + KIVO_RSA_BYTES, SPKI_TAIL, sizeof SPKI_TAIL);
}

std::string sKivoSpkiPem(const std::uint8_t *n)
{
    std::uint8_t der[KIVO_SPKI_DER_BYTES];
    vKivoSpkiDer(n, der);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t line = 0U; line < sizeof der; line += PEM_LINE_BYTES) {
        const std::size_t end = (line + PEM_LINE_BYTES < sizeof der) ? line + PEM_LINE_BYTES : sizeof der;
        for (std::size_t i = line; i < end; i += 3U) {
            vBase64Group(der + i, (end - i < 3U) ? end - i : 3U, &pem);
        }
        pem += '\n';
    }
    return pem + "-----END PUBLIC KEY-----\n";
}

void vKivoFingerprint(const std::uint8_t *n, std::uint8_t *fp)
{
    std::uint8_t der[KIVO_SPKI_DER_BYTES];
    vKivoSpkiDer(n, der);
    sha256(der, sizeof der, fp);
}

std::string sKivoFingerprintHex(const std::uint8_t *n)
{
    std::uint8_t fp[KIVO_FINGERPRINT_BYTES];
    vKivoFingerprint(n, fp);
    return sToHex(fp, sizeof fp);
}

std::string sKivoKeyLine(const std::uint8_t *n)
{
    return "key: sha256:" + sKivoFingerprintHex(n);
}

KivoResultItem tKeyItem(const std::uint8_t *n)
{
    return {"fingerprint", sKivoFingerprintHex(n), sKivoKeyLine(n) + "\n"};
}
