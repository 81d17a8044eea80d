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

#endif
