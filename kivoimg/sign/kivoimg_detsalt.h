// Reproducible signatures: the PSS salt made from the key and the image instead of drawn.
#ifndef KIVOIMG_DETSALT_H
#define KIVOIMG_DETSALT_H

// With --deterministic the 32-byte PSS salt is
//   SHA-256(KIVO_DET_SALT_DOMAIN || fingerprint (32) || digest (32) || counter (1))
// where fingerprint is the key's (SHA-256 of its DER SubjectPublicKeyInfo),
// digest the padded image's SHA-256 and counter 0, then 1, 2, ... for each
// new pass after a signature that began with 0x30. Same image and key give
// the same signature on any machine. With a salt fixed per message PSS is
// about as strong as full-domain hashing (RFC 8017, 8.1): a looser proof than
// with a random salt, but sound. Anyone can compute the encoded message, so a
// signature that fails the device check is never shown or kept.

#include <cstdint>

#include "kivoimg/ground/kivoimg_status.h"

// Part of every deterministic salt, so it is never the salt of another use.
extern const char *const KIVO_DET_SALT_DOMAIN;

// The salt (32 bytes) of pass counter (0 first). KIVOIMG_OK or KIVOIMG_ERROR
// after a message.
KivoExit iKivoDeterministicSalt(const std::uint8_t *fingerprint, const std::uint8_t *digest, std::uint32_t counter,
                                std::uint8_t *salt);

// The encoded message (256 bytes) of digest with the deterministic salt of
// the key of modulus n and pass counter: what the private-key operation
// raises, on the host or in a token as raw RSA. KIVOIMG_OK or KIVOIMG_ERROR
// after a message.
KivoExit iKivoDeterministicEm(const std::uint8_t *n, const std::uint8_t *digest, std::uint32_t counter,
                              std::uint8_t *em);

// For a signature that passed the device check: does its salt come from
// this rule for some pass counter below max_passes? *b_det receives the
// answer. KIVOIMG_OK or KIVOIMG_ERROR after a message.
KivoExit iKivoSigIsDeterministic(const std::uint8_t *sig, const std::uint8_t *digest, const std::uint8_t *n,
                                 std::uint32_t max_passes, bool *b_det);

#endif
