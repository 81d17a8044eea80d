#ifndef KIVO_MPI_KERN_H
#define KIVO_MPI_KERN_H

#include "bignum/mpi.h"

#include <cstdint>

// Digit-product kernels of the integer facility. Each digit product p (32
// bits) is split into its low and high 16 bits, which are added to separate
// 32-bit column sums: lo[c] collects the low halves of the products that
// fall in column c, hi[c] their high halves (which belong to column c + 1).
// There is no carry from one product to the next, so the loops vectorise;
// the caller combines the sums into digits once per column. A column sum
// takes at most one product from each row, so after r rows it is at most
// r * 0xFFFF; the callers bound r (MP_KERN_MAX_ROWS).

// At most this many rows go into one set of column sums before they are
// combined. A column's value before carries is then at most the digit
// already there (for a square: half of a digit's square), the lo and hi sums
// of at most r * 0xFFFF each (doubled for a square) and a carry below 2^16:
// below (4r + 3) * 2^16, which stays below 2^32 for r up to 16383.
constexpr std::uint32_t MP_KERN_MAX_ROWS = 8192U;
static_assert((4ULL * MP_KERN_MAX_ROWS + 3ULL) << 16U <= 0xFFFFFFFFULL, "column sums fit 32 bits");

// Kernel paths.
constexpr std::int32_t MP_KERN_PORTABLE = 0;
constexpr std::int32_t MP_KERN_AVX2 = 1;

// The path in use; at start the widest one the CPU runs.
std::int32_t mp_kern_get_path(void);
// Selects a path: 0, or -1 (nothing changed) when the CPU cannot run it.
std::int32_t mp_kern_set_path(std::int32_t path);
bool mp_kern_avx2_supported(void);

// Rows are taken four at a time: one pass over the columns adds the products
// of four digits of b with four neighbouring digits of a, so the column sums
// are loaded and stored once per four rows; each pass covers a whole number
// of eight-column blocks.
constexpr std::uint32_t MP_KERN_ROWS_PER_PASS = 4U;
constexpr std::uint32_t MP_KERN_BLOCK = 8U;
// The operand a comes as digits widened to words (one multiplication per
// lane then needs no widening), readable and zero for MP_KERN_PAD words
// before its first and after its last digit; lo and hi must have
// MP_KERN_PAD words of room beyond the columns asked for (the blocks overrun
// into them).
constexpr std::uint32_t MP_KERN_PAD = 16U;
static_assert(MP_KERN_PAD >= (MP_KERN_ROWS_PER_PASS - 1U) + (MP_KERN_BLOCK - 1U), "padding covers a pass");

// Products a[i] * b[j] for rows j in [jb, je) and all i, restricted to the
// columns c = i + j with c0 <= c < c1, added to lo[c - c0] and hi[c - c0].
void mp_kern_mul_cols(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb, std::uint32_t je,
                      std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi);
// The same products with every row taken, zero digits or not, so that the
// work depends on the lengths alone (the exponentiation's products).
void mp_kern_mul_cols_fixed(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb,
                            std::uint32_t je, std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi);
// Cross products a[i] * a[j], j > i, for rows i in [ib, ie) of an n-digit
// number, added (once, not doubled) to lo[i + j] and hi[i + j]. a is a
// working copy: its digits of rows [ib, ie) are zero afterwards, and those
// below ib must be zero already (the rows before were done).
void mp_kern_sqr_cross(mp_word *a, std::uint32_t n, std::uint32_t ib, std::uint32_t ie, mp_word *lo,
                       mp_word *hi);

// The value of each column before carries, into lo: lo[x] = t[x] +
// (lo[x] + hi[x - 1]) * 2^shift, hi[-1] taken as 0 (hi[x - 1] is the high
// half of the products of the column below). For shift 0 or 1 and sums of
// at most MP_KERN_MAX_ROWS rows each value stays below 2^32 (see above).
void mp_kern_column_values(const mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi, std::uint32_t shift);

// The AVX2 build of the kernels (x86 only); the ones above dispatch to it.
void mp_kern_mul_cols_avx2(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb,
                           std::uint32_t je, std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi);
void mp_kern_mul_cols_fixed_avx2(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb,
                                 std::uint32_t je, std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi);
void mp_kern_column_values_avx2(const mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi,
                                std::uint32_t shift);
void mp_kern_sqr_cross_avx2(mp_word *a, std::uint32_t n, std::uint32_t ib, std::uint32_t ie, mp_word *lo,
                            mp_word *hi);

#endif
