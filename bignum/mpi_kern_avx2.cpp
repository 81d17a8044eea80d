// The digit-product kernels built for AVX2 (eight 32-bit lanes). Only this
// file is built with -mavx2, and it runs only when the CPU check allows it.

#include "bignum/mpi_kern.h"

#if defined(__x86_64__) || defined(__i386__)

#include "bignum/mpi_kern_body.h"

void mp_kern_mul_cols_avx2(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb,
                           std::uint32_t je, std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi)
{
    kern_mul_cols(a, ua, b, jb, je, c0, c1, lo, hi);
}

void mp_kern_mul_cols_fixed_avx2(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb,
                                 std::uint32_t je, std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi)
{
    kern_mul_cols_fixed(a, ua, b, jb, je, c0, c1, lo, hi);
}

void mp_kern_sqr_cross_avx2(mp_word *a, std::uint32_t n, std::uint32_t ib, std::uint32_t ie, mp_word *lo,
                            mp_word *hi)
{
    kern_sqr_cross(a, n, ib, ie, lo, hi);
}

void mp_kern_column_values_avx2(const mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi,
                                std::uint32_t shift)
{
    kern_column_values(t, nt, lo, hi, shift);
}

#endif
