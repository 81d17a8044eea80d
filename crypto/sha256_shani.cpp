// SHA-256 compression on the x86 SHA extensions. This file alone is built
// with the instruction-set flags it needs; nothing here runs unless the CPU
// check below says the instructions exist.

#include "crypto/sha256_internal.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

bool sha256_shani_supported(void)
{
    unsigned int eax = 0U;
    unsigned int ebx = 0U;
    unsigned int ecx = 0U;
    unsigned int edx = 0U;
    if (__get_cpuid(1U, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0U;
    const bool sse41 = (ecx & bit_SSE4_1) != 0U;
    if (__get_cpuid_count(7U, 0U, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & bit_SHA) != 0U;
    return ssse3 && sse41 && sha;
}

namespace {

// Four rounds 4g..4g+3 on the state halves abef and cdgh. w holds message
// words 4(g-1)..4g+11 in its four slots (slot g mod 4 is words 4g..4g+3);
// the expansion of later words is interleaved as the instructions expect:
// sha256msg2 completes words 4(g+1)..4(g+1)+3, sha256msg1 starts the ones
// four groups ahead.
inline void four_rounds(std::uint32_t g, __m128i w[4], __m128i *abef, __m128i *cdgh)
{
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(SHA256_K + 4U * g));
    __m128i msg = _mm_add_epi32(w[g % 4U], k);
    *cdgh = _mm_sha256rnds2_epu32(*cdgh, *abef, msg);
    if (g >= 3U && g <= 14U) {
        const __m128i tmp = _mm_alignr_epi8(w[g % 4U], w[(g + 3U) % 4U], 4);
        w[(g + 1U) % 4U] = _mm_add_epi32(w[(g + 1U) % 4U], tmp);
        w[(g + 1U) % 4U] = _mm_sha256msg2_epu32(w[(g + 1U) % 4U], w[g % 4U]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    *abef = _mm_sha256rnds2_epu32(*abef, *cdgh, msg);
    if (g >= 1U && g <= 12U) {
        w[(g + 3U) % 4U] = _mm_sha256msg1_epu32(w[(g + 3U) % 4U], w[g % 4U]);
    }
}

}  // namespace

void sha256_compress_shani(std::uint32_t chain[8], const std::uint8_t *blk, std::uint32_t nblocks)
{
    // Message words are big-endian: reverse the bytes of each 32-bit lane.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // The instructions keep the state as (a, b, e, f) and (c, d, g, h).
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chain));        // d c b a
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chain + 4));   // h g f e
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                             // c d a b
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                           // e f g h
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                   // a b e f
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                        // c d g h

    for (std::uint32_t n = 0U; n < nblocks; ++n, blk += 64) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        __m128i w[4];
        for (std::uint32_t i = 0U; i < 4U; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blk + 16U * i)), bswap);
        }
#pragma GCC unroll 16
        for (std::uint32_t g = 0U; g < 16U; ++g) {
            four_rounds(g, w, &abef, &cdgh);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    tmp = _mm_shuffle_epi32(abef, 0x1B);                                            // f e b a
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);                                           // d c h g
    abef = _mm_blend_epi16(tmp, cdgh, 0xF0);                                        // d c b a
    cdgh = _mm_alignr_epi8(cdgh, tmp, 8);                                           // h g f e
    _mm_storeu_si128(reinterpret_cast<__m128i *>(chain), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(chain + 4), cdgh);
}

#else

// Other CPUs have no such instructions; the portable compression runs.
bool sha256_shani_supported(void)
{
    return false;
}

void sha256_compress_shani(std::uint32_t *, const std::uint8_t *, std::uint32_t)
{
}

#endif
