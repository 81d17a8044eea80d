// SHA-256: the portable compression, the streaming interface and the path dispatch.
#include "crypto/sha256.h"

#include "common/byte_order.h"
#include "common/secure_wipe.h"
#include "crypto/sha256_internal.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr std::uint32_t SHA256_BLOCK_LEN = 64U;
constexpr std::uint32_t SHA256_LENGTH_POS = 56U;   // where the 64-bit bit count starts

static_assert(sizeof(sha256_context::block) == SHA256_BLOCK_LEN,
              "the context block holds exactly one message block");

// Initial hash value: the first 32 bits of the fractional parts of the square
// roots of the first 8 primes.
constexpr std::uint32_t SHA256_IV[8] = {
    0x6a09e667U, 0xbb67ae85U, 0x3c6ef372U, 0xa54ff53aU, 0x510e527fU, 0x9b05688cU, 0x1f83d9abU, 0x5be0cd19U,
};

inline std::uint32_t rotr(std::uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32U - n));
}

inline std::uint32_t big_sigma0(std::uint32_t x) { return rotr(x, 2U) ^ rotr(x, 13U) ^ rotr(x, 22U); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return rotr(x, 6U) ^ rotr(x, 11U) ^ rotr(x, 25U); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return rotr(x, 7U) ^ rotr(x, 18U) ^ (x >> 3U); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return rotr(x, 17U) ^ rotr(x, 19U) ^ (x >> 10U); }
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return ((x | y) & z) | (x & y); }


// One round; the callers rotate the roles of the eight working variables
// instead of moving their values.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                \
    do {                                                                       \
        const std::uint32_t t1_ = (h) + big_sigma1(e) + ch((e), (f), (g)) + SHA256_K[i] + w[i]; \
        const std::uint32_t t2_ = big_sigma0(a) + maj((a), (b), (c));          \
        (d) += t1_;                                                            \
        (h) = t1_ + t2_;                                                       \
    } while (0)

// Compresses one 64-byte block into the chaining value, portably.
void compress_portable(std::uint32_t chain[8], const std::uint8_t *blk)
{
    std::uint32_t w[64];
    for (std::uint32_t i = 0U; i < 16U; i++) {
        w[i] = load_be32(blk + 4U * i);
    }
    for (std::uint32_t i = 16U; i < 64U; i++) {
        w[i] = small_sigma1(w[i - 2U]) + w[i - 7U] + small_sigma0(w[i - 15U]) + w[i - 16U];
    }

    std::uint32_t a = chain[0];
    std::uint32_t b = chain[1];
    std::uint32_t c = chain[2];
    std::uint32_t d = chain[3];
    std::uint32_t e = chain[4];
    std::uint32_t f = chain[5];
    std::uint32_t g = chain[6];
    std::uint32_t h = chain[7];

    SHA256_ROUND(a, b, c, d, e, f, g, h, 0);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 1);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 2);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 3);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 4);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 5);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 6);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 7);
    SHA256_ROUND(a, b, c, d, e, f, g, h, 8);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 9);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 10);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 11);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 12);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 13);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 14);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 15);
    SHA256_ROUND(a, b, c, d, e, f, g, h, 16);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 17);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 18);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 19);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 20);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 21);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 22);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 23);
    SHA256_ROUND(a, b, c, d, e, f, g, h, 24);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 25);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 26);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 27);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 28);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 29);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 30);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 31);
    SHA256_ROUND(a, b, c, d, e, f, g, h, 32);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 33);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 34);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 35);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 36);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 37);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 38);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 39);
    SHA256_ROUND(a, b, c, d, e, f, g, h, 40);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 41);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 42);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 43);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 44);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 45);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 46);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 47);
    SHA256_ROUND(a, b, c, d, e, f, g, h, 48);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 49);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 50);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 51);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 52);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 53);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 54);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 55);
    SHA256_ROUND(a, b, c, d, e, f, g, h, 56);
    SHA256_ROUND(h, a, b, c, d, e, f, g, 57);
    SHA256_ROUND(g, h, a, b, c, d, e, f, 58);
    SHA256_ROUND(f, g, h, a, b, c, d, e, 59);
    SHA256_ROUND(e, f, g, h, a, b, c, d, 60);
    SHA256_ROUND(d, e, f, g, h, a, b, c, 61);
    SHA256_ROUND(c, d, e, f, g, h, a, b, 62);
    SHA256_ROUND(b, c, d, e, f, g, h, a, 63);

    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
    chain[5] += f;
    chain[6] += g;
    chain[7] += h;
}

#undef SHA256_ROUND

// The compression path, chosen once from what the CPU offers; tests and
// benchmarks may switch it (sha256_set_path). Before that initialiser runs
// it is zero, the portable path, so an early caller is still served right.
std::int32_t s_sha256_path = sha256_shani_supported() ? SHA256_PATH_SHANI : SHA256_PATH_PORTABLE;

// Compresses nblocks consecutive blocks. The hardware path takes them all in
// one call, so the state stays in its registers between blocks.
void sha256_compress_blocks(sha256_context *ctx, const std::uint8_t *blk, std::uint32_t nblocks)
{
    if (s_sha256_path == SHA256_PATH_SHANI) {
        sha256_compress_shani(ctx->chain, blk, nblocks);
    } else {
        for (std::uint32_t n = 0U; n < nblocks; ++n) {
            compress_portable(ctx->chain, blk + static_cast<std::size_t>(SHA256_BLOCK_LEN) * n);
        }
    }
}

// Compresses one block (the context's own or a caller's); it cannot fail.
void sha256_compress(sha256_context *ctx, const std::uint8_t *blk)
{
    sha256_compress_blocks(ctx, blk, 1U);
}

// Absorbs input into a context that has passed its checks. Whole blocks go
// straight from the caller's buffer; only head and tail pieces are copied.
void absorb(sha256_context *ctx, const std::uint8_t *in, std::uint32_t in_len)
{
    while (in_len > 0U) {
        if (ctx->buffered == 0U && in_len >= SHA256_BLOCK_LEN) {
            const std::uint32_t nblocks = in_len / SHA256_BLOCK_LEN;
            sha256_compress_blocks(ctx, in, nblocks);
            ctx->bit_count += static_cast<std::uint64_t>(8U * SHA256_BLOCK_LEN) * nblocks;
            in += static_cast<std::size_t>(SHA256_BLOCK_LEN) * nblocks;
            in_len -= SHA256_BLOCK_LEN * nblocks;
        } else {
            // A context handed in with a full block gets room 0 here, so that
            // block is compressed before any new byte is taken.
            const std::uint32_t room = SHA256_BLOCK_LEN - ctx->buffered;
            const std::uint32_t n = in_len < room ? in_len : room;
            std::memcpy(ctx->block + ctx->buffered, in, n);
            ctx->buffered += n;
            in += n;
            in_len -= n;
            if (ctx->buffered == SHA256_BLOCK_LEN) {
                sha256_compress(ctx, ctx->block);
                ctx->bit_count += 8U * SHA256_BLOCK_LEN;
                ctx->buffered = 0U;
            }
        }
    }
}

// Pads, appends the bit count and writes the digest. The context must hold
// fewer than 64 buffered bytes.
void finish(sha256_context *ctx, std::uint8_t *out)
{
    ctx->bit_count += 8U * static_cast<std::uint64_t>(ctx->buffered);
    ctx->block[ctx->buffered] = 0x80U;
    ctx->buffered++;
    if (ctx->buffered > SHA256_LENGTH_POS) {
        std::memset(ctx->block + ctx->buffered, 0, SHA256_BLOCK_LEN - ctx->buffered);
        sha256_compress(ctx, ctx->block);
        ctx->buffered = 0U;
    }
    std::memset(ctx->block + ctx->buffered, 0, SHA256_LENGTH_POS - ctx->buffered);
    ctx->buffered = SHA256_LENGTH_POS;
    store_be32(ctx->block + SHA256_LENGTH_POS, static_cast<std::uint32_t>(ctx->bit_count >> 32U));
    store_be32(ctx->block + SHA256_LENGTH_POS + 4U, static_cast<std::uint32_t>(ctx->bit_count));
    sha256_compress(ctx, ctx->block);
    for (std::uint32_t i = 0U; i < SHA256_DIGEST_BYTES / 4U; i++) {
        store_be32(out + 4U * i, ctx->chain[i]);
    }
}

}  // namespace

std::int32_t sha256_init(sha256_context *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    ctx->buffered = 0U;
    ctx->bit_count = 0U;
    std::memcpy(ctx->chain, SHA256_IV, sizeof ctx->chain);
    return 0;
}

std::int32_t sha256_process(sha256_context *ctx, const std::uint8_t *in, std::uint32_t in_len)
{
    if (ctx == nullptr) {
        return -1;
    }
    if (in == nullptr) {
        return -2;
    }
    if (ctx->buffered > SHA256_BLOCK_LEN) {
        return -3;
    }
    absorb(ctx, in, in_len);
    return 0;
}

std::int32_t sha256_done(sha256_context *ctx, std::uint8_t *out)
{
    if (ctx == nullptr) {
        return -2;
    }
    if (out == nullptr) {
        return -3;
    }
    if (ctx->buffered >= SHA256_BLOCK_LEN) {
        return -4;
    }
    finish(ctx, out);
    return 0;
}

std::int32_t sha256(const std::uint8_t *in, std::uint32_t in_len, std::uint8_t *out)
{
    sha256_context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    (void)sha256_init(&ctx);  // cannot fail on a context of its own

    std::int32_t err = 0;
    if (in == nullptr) {
        err = -2;
    } else {
        absorb(&ctx, in, in_len);
        if (out == nullptr) {
            err = -3;  // checked only after the input is absorbed
        } else {
            finish(&ctx, out);
        }
    }
    // The state may hold pieces of a secret message; it dies with this call.
    secure_wipe(&ctx, sizeof ctx);
    return err;
}

std::int32_t sha256_get_path(void)
{
    return s_sha256_path;
}

std::int32_t sha256_set_path(std::int32_t path)
{
    if (path == SHA256_PATH_PORTABLE || (path == SHA256_PATH_SHANI && sha256_shani_supported())) {
        s_sha256_path = path;
        return 0;
    }
    return -1;
}
