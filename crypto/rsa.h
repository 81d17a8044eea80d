// The verification side: EMSA-PSS decoding and the 32-bit-word public operation.
#ifndef KIVO_RSA_H
#define KIVO_RSA_H

#include <cstdint>

// Verification side, built the way the device checks a signature: EMSA-PSS
// verification with SHA-256, and an RSA public operation with the fixed
// exponent 65537 on fixed-size arrays of 32-bit words (no heap, nothing wider
// than 32 bits). It shares no arithmetic with the multiple-precision facility.

std::int32_t pkcs_1_pss_decode_sha256(const std::uint8_t *digest, std::uint32_t digest_len,
                                      const std::uint8_t *em, std::uint32_t em_len,
                                      std::uint32_t salt_len, std::uint32_t mod_bits,
                                      std::int32_t *verified);

// input, modulus and output are 256-byte strings in reversed byte order
// (least significant byte first), i.e. 64 little-endian 32-bit words, least
// significant word first. They are read and written byte by byte, so neither
// the host byte order nor the buffers' alignment matters. Always returns 0.
std::int32_t RSADecryption65537(const std::uint8_t *input, const std::uint8_t *modulus,
                                std::uint8_t *output);

// Word-array routines; number arrays are least significant word first.
std::int32_t mpMultiply(std::uint32_t w[128], const std::uint32_t u[64], const std::uint32_t v[64]);
std::int32_t mpDivide(std::uint32_t q[128], std::uint32_t r[128], const std::uint32_t u[128],
                      std::uint32_t v[64]);
std::uint32_t spDivide(std::uint32_t *q, std::uint32_t *r, const std::uint32_t u[2], std::uint32_t v);
std::int32_t spMultiply(std::uint32_t p[2], std::uint32_t x, std::uint32_t y);
std::uint32_t mpShiftLeft(std::uint32_t *a, const std::uint32_t *b, std::uint32_t shift, std::uint32_t n);
std::uint32_t mpShiftRight(std::uint32_t *a, const std::uint32_t *b, std::uint32_t shift, std::uint32_t n);

#endif
