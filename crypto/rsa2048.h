// The signing side: MGF1, EMSA-PSS encoding and the private-key operation.
#ifndef KIVO_RSA2048_H
#define KIVO_RSA2048_H

#include <cstdint>

// Signing side of the signature scheme: MGF1 and EMSA-PSS encoding with
// SHA-256, and the RSA private-key operation on the multiple-precision
// integers. All byte strings are most significant byte first.

std::int32_t pkcs_1_mgf1_sha256(const std::uint8_t *seed, std::uint32_t seed_len,
                                std::uint8_t *mask, std::uint32_t mask_len);

std::int32_t pkcs_1_pss_encode_sha256(const std::uint8_t *digest, std::uint32_t digest_len,
                                      std::uint32_t salt_len, std::uint32_t mod_bits,
                                      std::uint8_t *out, std::uint32_t *out_len);

// The same encoding with a salt the caller drew (salt_len bytes; may be null
// only when salt_len is 0), for signers whose salt comes from elsewhere than
// the clock.
std::int32_t pkcs_1_pss_encode_sha256_salt(const std::uint8_t *digest, std::uint32_t digest_len,
                                           const std::uint8_t *salt, std::uint32_t salt_len,
                                           std::uint32_t mod_bits, std::uint8_t *out, std::uint32_t *out_len);

std::int32_t rsa_exptmod(const std::uint8_t *in, std::int32_t in_len,
                         std::uint8_t *out, std::uint32_t *out_len,
                         const std::uint8_t *exp, std::int32_t exp_len,
                         const std::uint8_t *mod, std::int32_t mod_len);

// Bytes the blinded exponent may take beyond the exponent's own: 17 bits
// for 65537, 64 for r and one for the final carry, in whole bytes.
constexpr std::uint32_t RSA_BLIND_EXTRA_BYTES = 11U;

// The blinded exponent d + r * (65537 * d - 1), r a fresh 64-bit number from
// the operating system's random source. For the private exponent d of a key
// with public exponent 65537, 65537 * d - 1 is a multiple of the group order,
// so the blinded exponent gives the same powers while its bits change from
// call to call. Written most significant byte first into out, exactly
// exp_len + RSA_BLIND_EXTRA_BYTES bytes (leading zeros included), which
// *out_len receives. An exponent of at most 64 bits is given back as it is
// (there is nothing to hide: the public key gives it away). 0, or after one
// line: -1 bad arguments, -2 the random source failed, -3 the integers
// failed (memory). The caller wipes out after use.
std::int32_t rsa_blind_exponent(const std::uint8_t *exp, std::int32_t exp_len, std::uint8_t *out,
                                std::int32_t *out_len);

#endif
