// SHA-256 internals: round constants, the hardware path and the path switch.
#ifndef KIVO_SHA256_INTERNAL_H
#define KIVO_SHA256_INTERNAL_H

#include <cstdint>

// Internal parts of the SHA-256 module: the round constants both compression
// paths use, the hardware path, and the switch that lets tests and
// benchmarks run either path on a machine that has both.

// Round constants: the first 32 bits of the fractional parts of the cube
// roots of the first 64 primes.
alignas(16) inline constexpr std::uint32_t SHA256_K[64] = {
    0x428a2f98U, 0x71374491U, 0xb5c0fbcfU, 0xe9b5dba5U, 0x3956c25bU, 0x59f111f1U, 0x923f82a4U, 0xab1c5ed5U,
    0xd807aa98U, 0x12835b01U, 0x243185beU, 0x550c7dc3U, 0x72be5d74U, 0x80deb1feU, 0x9bdc06a7U, 0xc19bf174U,
    0xe49b69c1U, 0xefbe4786U, 0x0fc19dc6U, 0x240ca1ccU, 0x2de92c6fU, 0x4a7484aaU, 0x5cb0a9dcU, 0x76f988daU,
    0x983e5152U, 0xa831c66dU, 0xb00327c8U, 0xbf597fc7U, 0xc6e00bf3U, 0xd5a79147U, 0x06ca6351U, 0x14292967U,
    0x27b70a85U, 0x2e1b2138U, 0x4d2c6dfcU, 0x53380d13U, 0x650a7354U, 0x766a0abbU, 0x81c2c92eU, 0x92722c85U,
    0xa2bfe8a1U, 0xa81a664bU, 0xc24b8b70U, 0xc76c51a3U, 0xd192e819U, 0xd6990624U, 0xf40e3585U, 0x106aa070U,
    0x19a4c116U, 0x1e376c08U, 0x2748774cU, 0x34b0bcb5U, 0x391c0cb3U, 0x4ed8aa4aU, 0x5b9cca4fU, 0x682e6ff3U,
    0x748f82eeU, 0x78a5636fU, 0x84c87814U, 0x8cc70208U, 0x90befffaU, 0xa4506cebU, 0xbef9a3f7U, 0xc67178f2U,
};

// Compression paths.
constexpr std::int32_t SHA256_PATH_PORTABLE = 0;
constexpr std::int32_t SHA256_PATH_SHANI = 1;   // x86 SHA extensions

// True when this CPU runs the SHA-extensions path (SHA, SSSE3, SSE4.1).
bool sha256_shani_supported(void);

// Compresses nblocks consecutive 64-byte blocks into chain with the SHA
// extensions. Only to be called when sha256_shani_supported() is true.
void sha256_compress_shani(std::uint32_t chain[8], const std::uint8_t *blk, std::uint32_t nblocks);

// The path in use; at start the fastest one the CPU runs.
std::int32_t sha256_get_path(void);
// Selects a path: 0, or -1 (nothing changed) when the CPU cannot run it.
std::int32_t sha256_set_path(std::int32_t path);

#endif
