// The public half of an accepted key: its DER and PEM SubjectPublicKeyInfo and its fingerprint.
#ifndef KIVOIMG_SPKI_H
#define KIVOIMG_SPKI_H

// The public half of an accepted key as other tools see it: the DER
// SubjectPublicKeyInfo (what `openssl rsa -pubout -outform DER` writes), its
// PEM text, and its fingerprint, the SHA-256 of that DER, which kivoimg
// prints as "key: sha256:<hex>" so that a build log says which key was used.
//
// Every key kivoimg accepts is RSA-2048 with public exponent 65537 and a
// modulus whose top bit is set, so the DER has one fixed layout.

#include <cstdint>
#include <string>

#include "kivoimg/ground/kivoimg_result.h"

#include "prot/KivoImgProt.h"

constexpr std::uint32_t KIVO_SPKI_DER_BYTES = 294U;
constexpr std::uint32_t KIVO_FINGERPRINT_BYTES = 32U;

// The DER SubjectPublicKeyInfo of the modulus n (256 bytes, most
// significant first, top bit set).
void vKivoSpkiDer(const std::uint8_t *n, std::uint8_t *der);

// The same as PEM text: "-----BEGIN PUBLIC KEY-----", base64 in lines of
// 64 characters, "-----END PUBLIC KEY-----", each line ending in '\n'.
std::string sKivoSpkiPem(const std::uint8_t *n);

// SHA-256 of the DER SubjectPublicKeyInfo.
void vKivoFingerprint(const std::uint8_t *n, std::uint8_t *fp);

// The fingerprint in lower-case hexadecimal.
std::string sKivoFingerprintHex(const std::uint8_t *n);

// "key: sha256:<hex>", without a line end.
std::string sKivoKeyLine(const std::uint8_t *n);

// The key of the run as a result's item: the fingerprint member, and the
// line that tells a build log which key was used.
KivoResultItem tKeyItem(const std::uint8_t *n);

#endif
