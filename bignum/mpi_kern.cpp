// Digit-product kernels: the portable build, and the run-time choice between
// it and the wider builds.

#include "bignum/mpi_kern.h"

#include "bignum/mpi_kern_body.h"

#if defined(__x86_64__) || defined(__i386__)
#define KIVO_MPI_KERN_X86 1
#endif

namespace {

bool detect_avx2(void)
{
#ifdef KIVO_MPI_KERN_X86
    // Runs from a static initialiser, possibly before the compiler's own
    // CPU probe has: ask for it first. The check also covers the operating
    // system's saving of the wide registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// Before these initialisers run the path is zero, the portable one, so an
// early caller is still served right.
const bool S_MP_KERN_HAVE_AVX2 = detect_avx2();
std::int32_t s_mp_kern_path = S_MP_KERN_HAVE_AVX2 ? MP_KERN_AVX2 : MP_KERN_PORTABLE;

}  // namespace

bool mp_kern_avx2_supported(void)
{
    return S_MP_KERN_HAVE_AVX2;
}

std::int32_t mp_kern_get_path(void)
{
    return s_mp_kern_path;
}

std::int32_t mp_kern_set_path(std::int32_t path)
{
    if (path == MP_KERN_PORTABLE || (path == MP_KERN_AVX2 && S_MP_KERN_HAVE_AVX2)) {
        s_mp_kern_path = path;
        return 0;
    }
    return -1;
}

void mp_kern_mul_cols(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb, std::uint32_t je,
                      std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi)
{
#ifdef KIVO_MPI_KERN_X86
    if (s_mp_kern_path == MP_KERN_AVX2) {
        mp_kern_mul_cols_avx2(a, ua, b, jb, je, c0, c1, lo, hi);
        return;
    }
#endif
    kern_mul_cols(a, ua, b, jb, je, c0, c1, lo, hi);
}

void mp_kern_mul_cols_fixed(const mp_word *a, std::uint32_t ua, const mp_digit *b, std::uint32_t jb,
                            std::uint32_t je, std::uint32_t c0, std::uint32_t c1, mp_word *lo, mp_word *hi)
{
#ifdef KIVO_MPI_KERN_X86
    if (s_mp_kern_path == MP_KERN_AVX2) {
        mp_kern_mul_cols_fixed_avx2(a, ua, b, jb, je, c0, c1, lo, hi);
        return;
    }
#endif
    kern_mul_cols_fixed(a, ua, b, jb, je, c0, c1, lo, hi);
}

void mp_kern_sqr_cross(mp_word *a, std::uint32_t n, std::uint32_t ib, std::uint32_t ie, mp_word *lo,
                       mp_word *hi)
{
#ifdef KIVO_MPI_KERN_X86
    if (s_mp_kern_path == MP_KERN_AVX2) {
        mp_kern_sqr_cross_avx2(a, n, ib, ie, lo, hi);
        return;
    }
#endif
    kern_sqr_cross(a, n, ib, ie, lo, hi);
}

void mp_kern_column_values(const mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi, std::uint32_t shift)
{
#ifdef KIVO_MPI_KERN_X86
    if (s_mp_kern_path == MP_KERN_AVX2) {
        mp_kern_column_values_avx2(t, nt, lo, hi, shift);
        return;
    }
#endif
    kern_column_values(t, nt, lo, hi, shift);
}
