#ifndef KIVO_MPI_KERN_BODY_H
#define KIVO_MPI_KERN_BODY_H

// The loops of the digit-product kernels, included by each file that builds
// them for one instruction set. Internal linkage keeps the builds apart: a
// wide build must never be linked in where the portable one was asked for.

#include "bignum/mpi_kern.h"

namespace {

constexpr mp_word KERN_LOW = 0xFFFFU;

// One pass: for t in [0, n), n a multiple of MP_KERN_BLOCK, the products of
// the digits d0..d3 of four consecutive rows with a[t], a[t-1], a[t-2],
// a[t-3] (all in column t) go into lo[t] and hi[t]. No carries, so the
// vectoriser takes the loop whole.
inline void kern_pass(const mp_word *__restrict a, std::uint32_t n, mp_word d0, mp_word d1, mp_word d2, mp_word d3,
                      mp_word *__restrict lo, mp_word *__restrict hi)
{
    const mp_word *a1 = a - 1;
    const mp_word *a2 = a - 2;
    const mp_word *a3 = a - 3;
    for (std::uint32_t t = 0U; t < n; ++t) {
        const mp_word p0 = d0 * a[t];
        const mp_word p1 = d1 * a1[t];
        const mp_word p2 = d2 * a2[t];
        const mp_word p3 = d3 * a3[t];
        lo[t] += (p0 & KERN_LOW) + (p1 & KERN_LOW) + (p2 & KERN_LOW) + (p3 & KERN_LOW);
        hi[t] += (p0 >> 16U) + (p1 >> 16U) + (p2 >> 16U) + (p3 >> 16U);
    }
}

inline std::uint32_t round_to_block(std::uint32_t n)
{
    return (n + MP_KERN_BLOCK - 1U) & ~(MP_KERN_BLOCK - 1U);
}

// Rows j..j+3 put their products with digit i in column j + t, t = i + g for
// row j + g; a's zero padding supplies the digits outside [0, ua) that the
// pass reads, so every row of a pass covers the same columns. A group of
// four zero rows is skipped unless every_row asks for the same work whatever
// b's digits are.
inline void kern_mul_rows(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb, std::uint32_t je,
                          std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi, bool every_row)
{
    for (std::uint32_t j = jb; j < je && j < c1; j += MP_KERN_ROWS_PER_PASS) {
        const mp_word d0 = b[j];
        const mp_word d1 = (j + 1U < je) ? b[j + 1U] : 0U;
        const mp_word d2 = (j + 2U < je) ? b[j + 2U] : 0U;
        const mp_word d3 = (j + 3U < je) ? b[j + 3U] : 0U;
        if (!every_row && (d0 | d1 | d2 | d3) == 0U) {
            continue;
        }
        // Columns j + t with c0 <= j + t < c1 and t below ua + 3.
        const std::uint32_t tb = (c0 > j) ? c0 - j : 0U;
        const std::uint32_t tmax = ua + MP_KERN_ROWS_PER_PASS - 1U;
        const std::uint32_t te = (c1 - j < tmax) ? c1 - j : tmax;
        if (tb < te) {
            const std::uint32_t at = j + tb - c0;
            kern_pass(a + tb, round_to_block(te - tb), d0, d1, d2, d3, lo + at, hi + at);
        }
    }
}

inline void kern_mul_cols(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb, std::uint32_t je,
                          std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi)
{
    kern_mul_rows(a, ua, b, jb, je, c0, c1, lo, hi, false);
}

inline void kern_mul_cols_fixed(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb,
                                std::uint32_t je, std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi)
{
    kern_mul_rows(a, ua, b, jb, je, c0, c1, lo, hi, true);
}

// Rows i..i+3 as above with columns i + t (row i + g takes digit j = t - g).
// The pairs inside the four rows (six products) are added one at a time;
// the passes then take digits j >= i + 4 for all four rows at once. So that
// the passes read no digit at or below the rows in hand, each group zeroes
// its own four digits of a (a copy) once it has taken them.
inline void kern_sqr_cross(mp_word *a, std::uint32_t n, std::uint32_t ib, std::uint32_t ie, mp_word *lo, mp_word *hi)
{
    static_assert(MP_KERN_MAX_ROWS % MP_KERN_ROWS_PER_PASS == 0U, "no group of rows straddles two sets of sums");
    constexpr std::uint32_t G = MP_KERN_ROWS_PER_PASS;
    for (std::uint32_t i = ib; i < ie && i + 1U < n; i += G) {
        mp_word d[G];
        for (std::uint32_t g = 0U; g < G; ++g) {
            d[g] = a[i + g];  // zero beyond n: the padding
            a[i + g] = 0U;
        }
        for (std::uint32_t g = 0U; g < G; ++g) {
            for (std::uint32_t h = g + 1U; h < G; ++h) {
                const mp_word p = d[g] * d[h];
                lo[2U * i + g + h] += p & KERN_LOW;
                hi[2U * i + g + h] += p >> 16U;
            }
        }
        // t from i + 4 while some row still has digits (t < n + 3).
        const std::uint32_t tb = i + G;
        const std::uint32_t te = n + G - 1U;
        kern_pass(a + tb, round_to_block(te - tb), d[0], d[1], d[2], d[3], lo + i + tb, hi + i + tb);
    }
}

inline void kern_column_values(const mp_digit *__restrict t, std::uint32_t nt, mp_word *__restrict lo,
                               const mp_word *__restrict hi, std::uint32_t shift)
{
    if (nt == 0U) {
        return;
    }
    lo[0] = t[0] + (lo[0] << shift);
    for (std::uint32_t x = 1U; x < nt; ++x) {
        lo[x] = t[x] + ((lo[x] + hi[x - 1U]) << shift);
    }
}

}  // namespace

#endif
