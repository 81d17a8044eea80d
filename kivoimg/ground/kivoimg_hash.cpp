// SHA-256 with a kept failure, over bytes and runs of zeros of any length.

#include "kivoimg/ground/kivoimg_hash.h"

#include "common/secure_wipe.h"

namespace {

// The most the hash takes in one step (its length is 32 bits).
constexpr std::size_t STEP_MAX = std::size_t{1} << 30U;

// Zeros are fed from this block, a piece at a time.
constexpr std::size_t ZERO_BLOCK_BYTES = 65536U;
const std::uint8_t ZERO_BLOCK[ZERO_BLOCK_BYTES] = {};

void vKeep(KivoHash *h, std::int32_t code)
{
    if (bCoreOk(h->code)) {
        h->code = tCoreCode(code);
    }
}

}  // namespace

void vKivoHashBegin(KivoHash *h)
{
    h->code = KivoCoreCode::OK;
    vKeep(h, sha256_init(&h->ctx));
}

void vKivoHashAdd(KivoHash *h, const std::uint8_t *p, std::size_t len)
{
    for (std::size_t off = 0U; off < len && bCoreOk(h->code);) {
        const std::size_t n = (len - off < STEP_MAX) ? len - off : STEP_MAX;
        vKeep(h, sha256_process(&h->ctx, p + off, static_cast<std::uint32_t>(n)));
        off += n;
    }
}

void vKivoHashZeros(KivoHash *h, std::uint64_t count)
{
    while (count > 0U && bCoreOk(h->code)) {
        const std::size_t n = (count < ZERO_BLOCK_BYTES) ? static_cast<std::size_t>(count) : ZERO_BLOCK_BYTES;
        vKivoHashAdd(h, ZERO_BLOCK, n);
        count -= n;
    }
}

bool bKivoHashEnd(KivoHash *h, std::uint8_t *digest)
{
    if (bCoreOk(h->code)) {
        vKeep(h, sha256_done(&h->ctx, digest));
    }
    secure_wipe(&h->ctx, sizeof h->ctx);
    return bCoreOk(h->code);
}

bool bKivoHashPadded(const std::uint8_t *p, std::size_t len, std::uint64_t zeros, std::uint8_t *digest)
{
    KivoHash h;
    vKivoHashBegin(&h);
    vKivoHashAdd(&h, p, len);
    vKivoHashZeros(&h, zeros);
    return bKivoHashEnd(&h, digest);
}
