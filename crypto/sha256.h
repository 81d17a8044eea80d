// SHA-256: the digest length, the state record and its operations.
#ifndef KIVO_SHA256_H
#define KIVO_SHA256_H

#include <cstdint>

constexpr std::uint32_t SHA256_DIGEST_BYTES = 32U;

// SHA-256 (FIPS 180-4). The caller owns the state record; nothing is
// allocated and nothing is printed. Every operation returns 0 or a negative
// code, numbered per operation in the order of its checks.

struct sha256_context {
    std::uint64_t bit_count;   // message bits in completed blocks
    std::uint32_t chain[8];    // chaining value H0..H7
    std::uint32_t buffered;    // bytes waiting in block
    std::uint8_t block[64];    // incomplete message block
};

std::int32_t sha256_init(sha256_context *ctx);
std::int32_t sha256_process(sha256_context *ctx, const std::uint8_t *in, std::uint32_t in_len);
std::int32_t sha256_done(sha256_context *ctx, std::uint8_t *out);
std::int32_t sha256(const std::uint8_t *in, std::uint32_t in_len, std::uint8_t *out);

#endif
