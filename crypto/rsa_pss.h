// The signature scheme's numbers (RSA-2048, public exponent 65537, EMSA-PSS
// with SHA-256 and a 32-byte salt) and the EMSA-PSS layout helpers that the
// encoder (rsa2048.cpp) and the verifier (rsa.cpp) share. Only layout: the
// two sides share no arithmetic.
#ifndef KIVO_RSA_PSS_H
#define KIVO_RSA_PSS_H

#include <cstdint>

#include "common/secure_wipe.h"
#include "crypto/sha256.h"

constexpr std::uint32_t KIVO_RSA_BITS = 2048U;
constexpr std::uint32_t KIVO_RSA_BYTES = KIVO_RSA_BITS / 8U;
constexpr std::uint32_t KIVO_RSA_PUBLIC_EXPONENT = 65537U;
constexpr std::uint32_t PSS_SALT_BYTES = 32U;

constexpr std::uint8_t PSS_TRAILER = 0xBCU;     // last byte of every encoding
constexpr std::uint8_t PSS_SEPARATOR = 0x01U;   // between the zero padding and the salt
constexpr std::uint32_t PSS_PREFIX_BYTES = 8U;  // zero bytes in front of the digest in M'
// H, the separator and the trailer: what an encoding holds besides padding and salt.
constexpr std::uint32_t PSS_OVERHEAD_BYTES = SHA256_DIGEST_BYTES + 2U;

// Encoded message length for a modulus of mod_bits bits: whole bytes of the
// modulus itself, rounded up.
inline std::uint32_t pss_encoded_len(std::uint32_t mod_bits)
{
    return mod_bits / 8U + ((mod_bits % 8U) != 0U ? 1U : 0U);
}

// Bits of the first encoded byte that may be set, so that the encoding stays
// below the modulus.
inline std::uint8_t pss_top_mask(std::uint32_t em_len, std::uint32_t mod_bits)
{
    return static_cast<std::uint8_t>(0xFFU >> (8U * em_len - mod_bits + 1U));
}

// The part of the M' hash that failed, for the encoder's messages.
enum PssHashStep : std::uint8_t {
    PSS_HASH_OK,
    PSS_HASH_INIT,
    PSS_HASH_PREFIX,
    PSS_HASH_DIGEST,
    PSS_HASH_SALT,
    PSS_HASH_DONE,
};

// H = SHA-256(eight zero bytes || digest || salt) into out (32 bytes).
// 0, or the hash's code with *step naming the part that failed.
inline std::int32_t pss_hash_mprime(const std::uint8_t *digest, std::uint32_t digest_len, const std::uint8_t *salt,
                                    std::uint32_t salt_len, std::uint8_t *out, PssHashStep *step)
{
    const std::uint8_t prefix[PSS_PREFIX_BYTES] = {};
    sha256_context ctx;
    *step = PSS_HASH_INIT;
    std::int32_t err = sha256_init(&ctx);
    if (err == 0) {
        *step = PSS_HASH_PREFIX;
        err = sha256_process(&ctx, prefix, PSS_PREFIX_BYTES);
    }
    if (err == 0) {
        *step = PSS_HASH_DIGEST;
        err = sha256_process(&ctx, digest, digest_len);
    }
    if (err == 0) {
        *step = PSS_HASH_SALT;
        err = sha256_process(&ctx, salt, salt_len);
    }
    if (err == 0) {
        *step = PSS_HASH_DONE;
        err = sha256_done(&ctx, out);
    }
    if (err == 0) {
        *step = PSS_HASH_OK;
    }
    secure_wipe(&ctx, sizeof ctx);
    return err;
}

#endif
