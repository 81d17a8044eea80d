// Working memory and column sums of the products and the reduction.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"
#include "bignum/mpi_kern.h"
#include "common/secure_wipe.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

void scratch_release(mp_scratch *s)
{
    if (s->words == s->local_words) {
        secure_wipe(s->words, s->nwords * sizeof(mp_word));
    } else {
        wipe_free(s->words, s->nwords * sizeof(mp_word));
    }
    if (s->digits == s->local_digits) {
        secure_wipe(s->digits, s->ndigits * sizeof(mp_digit));
    } else {
        wipe_free(s->digits, s->ndigits * sizeof(mp_digit));
    }
    s->words = nullptr;
    s->digits = nullptr;
}

// Takes nwords column-sum words and ndigits zero digits.
std::int32_t scratch_take(mp_scratch *s, std::uint64_t nwords, std::uint64_t ndigits)
{
    s->words = nullptr;
    s->digits = nullptr;
    s->nwords = 0U;
    s->ndigits = 0U;
    constexpr std::uint64_t MAX_BYTES = static_cast<std::uint64_t>(static_cast<std::size_t>(-1)) / 8U;
    if (nwords > MAX_BYTES / sizeof(mp_word) || ndigits > MAX_BYTES / sizeof(mp_digit)) {
        return MP_ERR_MEMORY;
    }
    s->nwords = static_cast<std::size_t>(nwords);
    s->ndigits = static_cast<std::size_t>(ndigits);
    s->words = (s->nwords <= SCRATCH_LOCAL_WORDS)
                   ? s->local_words
                   : static_cast<mp_word *>(std::malloc(s->nwords * sizeof(mp_word)));
    s->digits = (s->ndigits <= SCRATCH_LOCAL_DIGITS)
                    ? s->local_digits
                    : static_cast<mp_digit *>(std::malloc(s->ndigits * sizeof(mp_digit)));
    if (s->words == nullptr || s->digits == nullptr) {
        scratch_release(s);
        return MP_ERR_MEMORY;
    }
    std::memset(s->digits, 0, s->ndigits * sizeof(mp_digit));
    return MP_ERR_NONE;
}

// t[x] += (lo[x] + hi[x - 1]) * 2^shift for x in [0, nt), with carries; lo
// is used up. The column values come from the kernels (below 2^32, see
// mpi_kern.h); what carries out of the top column is dropped. The carry
// chain is the one serial step of a product: the two halves run as
// independent chains that the processor overlaps, and the lower half's
// carry (below 2^16) is then rippled into the upper half, where it nearly
// always stops after one digit.
void fold_columns(mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi, std::uint32_t shift)
{
    mp_kern_column_values(t, nt, lo, hi, shift);
    const std::uint32_t half = nt / 2U;
    mp_word carry_lo = 0U;
    mp_word carry_hi = 0U;
    for (std::uint32_t x = 0U; x < half; ++x) {
        const mp_word wl = lo[x] + carry_lo;
        const mp_word wh = lo[half + x] + carry_hi;
        t[x] = lo_digit(wl);
        t[half + x] = lo_digit(wh);
        carry_lo = hi_digit(wl);
        carry_hi = hi_digit(wh);
    }
    if (2U * half < nt) {
        t[nt - 1U] = lo_digit(lo[nt - 1U] + carry_hi);  // odd count: the top column ends the upper chain
    }
    for (std::uint32_t x = half; carry_lo != 0U && x < nt; ++x) {
        const mp_word w = static_cast<mp_word>(t[x]) + carry_lo;
        t[x] = lo_digit(w);
        carry_lo = hi_digit(w);
    }
}

// The same fold on a single carry chain through every column, so that its
// work does not depend on where the carries stop.
void fold_columns_fixed(mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi, std::uint32_t shift)
{
    mp_kern_column_values(t, nt, lo, hi, shift);
    mp_word carry = 0U;
    for (std::uint32_t x = 0U; x < nt; ++x) {
        const mp_word w = lo[x] + carry;
        t[x] = lo_digit(w);
        carry = hi_digit(w);
    }
}

// Widens n digits into dst between MP_KERN_PAD zero words on each side, as
// the kernels read them; dst has room for padded_len(n) words. Returns
// where the digits start.
mp_word *padded_copy(mp_word *dst, const mp_digit *src, std::uint32_t n)
{
    std::memset(dst, 0, MP_KERN_PAD * sizeof(mp_word));
    mp_word *a = dst + MP_KERN_PAD;
    for (std::uint32_t ix = 0U; ix < n; ++ix) {
        a[ix] = src[ix];
    }
    std::memset(a + n, 0, MP_KERN_PAD * sizeof(mp_word));
    return a;
}

// Words of a padded copy of an n-digit operand.

namespace {

// The body of both column products; fixed_time takes every row and the
// fixed fold.
void columns_of(mp_digit *t, std::uint32_t nt, const mp_word *a, std::uint32_t ua, const mp_digit *b,
                std::uint32_t ub, std::uint32_t c0, mp_word *lo, mp_word *hi, bool fixed_time)
{
    const std::size_t nsum = static_cast<std::size_t>(nt) + MP_KERN_PAD;
    for (std::uint32_t jb = 0U; jb < ub; jb += MP_KERN_MAX_ROWS) {
        const std::uint32_t je = (ub - jb > MP_KERN_MAX_ROWS) ? jb + MP_KERN_MAX_ROWS : ub;
        std::memset(lo, 0, nsum * sizeof(mp_word));
        std::memset(hi, 0, nsum * sizeof(mp_word));
        if (fixed_time) {
            mp_kern_mul_cols_fixed(a, ua, b, jb, je, c0, c0 + nt, lo, hi);
            fold_columns_fixed(t, nt, lo, hi, 0U);
        } else {
            mp_kern_mul_cols(a, ua, b, jb, je, c0, c0 + nt, lo, hi);
            fold_columns(t, nt, lo, hi, 0U);
        }
    }
}

}  // namespace

void mul_columns(mp_digit *t, std::uint32_t nt, const mp_word *a, std::uint32_t ua, const mp_digit *b,
                 std::uint32_t ub, std::uint32_t c0, mp_word *lo, mp_word *hi)
{
    columns_of(t, nt, a, ua, b, ub, c0, lo, hi, false);
}

void mul_columns_fixed(mp_digit *t, std::uint32_t nt, const mp_word *a, std::uint32_t ua, const mp_digit *b,
                       std::uint32_t ub, std::uint32_t c0, mp_word *lo, mp_word *hi)
{
    columns_of(t, nt, a, ua, b, ub, c0, lo, hi, true);
}

// MP_ERR_NONE with sc and t to be released by the caller, or MP_ERR_MEMORY
// with nothing held.
std::int32_t product_room_take(const mp_integer *a, std::uint32_t nt, mp_scratch *sc, mp_integer *t,
                               mp_product_room *room)
{
    const std::size_t nsum = static_cast<std::size_t>(nt) + MP_KERN_PAD;
    const std::int32_t res = scratch_take(sc, 2ULL * nsum + padded_len(a->used), 0U);
    if (res != MP_ERR_NONE) {
        return res;
    }
    t->sign = 0U;
    t->capacity = nt;
    t->used = nt;
    t->digits = alloc_digits(nt);
    if (t->digits == nullptr) {
        scratch_release(sc);
        return MP_ERR_MEMORY;
    }
    room->lo = sc->words;
    room->hi = sc->words + nsum;
    room->pa = padded_copy(sc->words + 2U * nsum, a->digits, a->used);
    room->nsum = nsum;
    return MP_ERR_NONE;
}
