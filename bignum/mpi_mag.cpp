// Magnitude arithmetic: addition, subtraction, products, squares and long division.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"
#include "bignum/mpi_kern.h"

#include <cstddef>
#include <cstring>

std::int32_t s_mp_add(mp_integer *a, const mp_integer *b)
{
    const std::int32_t res = s_mp_pad(a, b->used);
    if (res != MP_ERR_NONE) {
        return res;
    }
    mp_digit *pa = a->digits;           // read after padding: b may be a
    const mp_digit *pb = b->digits;
    const std::uint32_t ub = b->used;
    mp_word k = 0U;
    std::uint32_t ix = 0U;
    for (; ix < ub; ++ix) {
        const mp_word w = static_cast<mp_word>(pa[ix]) + pb[ix] + k;
        pa[ix] = lo_digit(w);
        k = hi_digit(w);
    }
    return ripple_carry(a, ix, k);
}

namespace {

// Shift a and b left by the d bits (0 to 15) that bring b's top digit to
// 0x8000 or more. Returns d, or a negative status.
std::int32_t s_mp_norm(mp_integer *a, mp_integer *b)
{
    mp_word top = b->digits[b->used - 1U];
    std::uint32_t d = 0U;
    while (top != 0U && top < 0x8000U) {
        top <<= 1U;
        ++d;
    }
    if (d != 0U) {
        std::int32_t res = s_mp_mul_2d(a, d);
        if (res != MP_ERR_NONE) {
            return res;
        }
        res = s_mp_mul_2d(b, d);
        if (res != MP_ERR_NONE) {
            return res;
        }
    }
    return static_cast<std::int32_t>(d);
}

}  // namespace

std::int32_t s_mp_sub(mp_integer *a, const mp_integer *b)
{
    if (missing(a) || missing(b)) {
        return MP_ERR_INPUT;
    }
    // Digits of b beyond a's length must be zero, or |b| > |a|.
    for (std::uint32_t ix = a->used; ix < b->used; ++ix) {
        if (b->digits[ix] != 0U) {
            return MP_ERR_RANGE;
        }
    }
    mp_digit *pa = a->digits;
    const mp_digit *pb = b->digits;
    const std::uint32_t ub = (b->used < a->used) ? b->used : a->used;
    mp_word borrow = 0U;
    std::uint32_t ix = 0U;
    for (; ix < ub; ++ix) {
        const mp_word w = RADIX + pa[ix] - pb[ix] - borrow;
        pa[ix] = lo_digit(w);
        borrow = 1U - hi_digit(w);
    }
    for (; borrow != 0U && ix < a->used; ++ix) {
        const mp_word w = RADIX + pa[ix] - borrow;
        pa[ix] = lo_digit(w);
        borrow = 1U - hi_digit(w);
    }
    s_mp_clamp(a);
    return borrow != 0U ? MP_ERR_RANGE : MP_ERR_NONE;
}

// Schoolbook product into a fresh array of exactly ua + ub digits, through
// carry-free column sums (mpi_kern.h).
std::int32_t s_mp_mul(mp_integer *a, const mp_integer *b)
{
    if (missing(a) || missing(b)) {
        return MP_ERR_INPUT;
    }
    const std::uint32_t ua = a->used;
    const std::uint32_t ub = b->used;
    if (ua > U32_MAX - ub) {
        return MP_ERR_MEMORY;
    }
    const std::uint32_t nt = ua + ub;
    mp_scratch sc;
    mp_integer t;
    mp_product_room room;
    const std::int32_t res = product_room_take(a, nt, &sc, &t, &room);
    if (res != MP_ERR_NONE) {
        return res;
    }
    mul_columns(t.digits, nt, room.pa, ua, b->digits, ub, 0U, room.lo, room.hi);
    scratch_release(&sc);
    s_mp_clamp(&t);
    s_mp_exch(&t, a);
    mp_clear(&t);
    return MP_ERR_NONE;
}

// Square into a fresh array of exactly 2 * used digits: the squares of the
// digits go straight into their two positions (they do not overlap), then
// each cross product, computed once, is added doubled through the column
// sums.
std::int32_t s_mp_sqr(mp_integer *a)
{
    if (missing(a)) {
        return MP_ERR_INPUT;
    }
    const std::uint32_t ua = a->used;
    if (ua > U32_MAX / 2U) {
        return MP_ERR_MEMORY;
    }
    const std::uint32_t nt = 2U * ua;
    mp_scratch sc;
    mp_integer t;
    mp_product_room room;
    const std::int32_t res = product_room_take(a, nt, &sc, &t, &room);
    if (res != MP_ERR_NONE) {
        return res;
    }
    mp_word *pa = room.pa;
    const std::size_t nsum = room.nsum;
    mp_digit *pt = t.digits;
    for (std::uint32_t ix = 0U; ix < ua; ++ix) {
        const mp_word sq = pa[ix] * pa[ix];
        pt[2U * ix] = lo_digit(sq);
        pt[2U * ix + 1U] = static_cast<mp_digit>(hi_digit(sq));
    }
    mp_word *lo = room.lo;
    mp_word *hi = room.hi;
    for (std::uint32_t ib = 0U; ib < ua; ib += MP_KERN_MAX_ROWS) {
        const std::uint32_t ie = (ua - ib > MP_KERN_MAX_ROWS) ? ib + MP_KERN_MAX_ROWS : ua;
        std::memset(lo, 0, nsum * sizeof(mp_word));
        std::memset(hi, 0, nsum * sizeof(mp_word));
        mp_kern_sqr_cross(pa, ua, ib, ie, lo, hi);
        fold_columns(pt, nt, lo, hi, 1U);
    }
    scratch_release(&sc);
    s_mp_clamp(&t);
    s_mp_exch(&t, a);
    mp_clear(&t);
    return MP_ERR_NONE;
}

namespace {

// Long division of normalised magnitudes into quot and rem (both zero on
// entry, at least as long as a); b's top digit is at least 0x8000.
std::int32_t long_divide(const mp_integer *a, const mp_integer *b, mp_integer *quot, mp_integer *t,
                         mp_integer *rem)
{
    const mp_word btop = b->digits[b->used - 1U];
    std::uint32_t ix = a->used;  // digits of a not yet brought down
    std::int32_t res = MP_ERR_NONE;
    while (ix > 0U) {
        while (s_mp_cmp(rem, b) < 0 && ix > 0U) {
            res = s_mp_lshd(rem, 1U);
            if (res == MP_ERR_NONE) {
                res = s_mp_lshd(quot, 1U);
            }
            if (res != MP_ERR_NONE) {
                return res;
            }
            rem->digits[0] = a->digits[--ix];
            s_mp_clamp(rem);
        }
        if (s_mp_cmp(rem, b) < 0) {
            break;
        }
        // rem < b * 65536 here. When rem is one digit longer than b the top
        // two digits over b's top digit overestimate by at most two; when it
        // has b's length the quotient digit is 1 = rem's top over b's top.
        mp_word q = rem->digits[rem->used - 1U];
        if (rem->used > b->used) {
            q = (q << DIGIT_BIT) | rem->digits[rem->used - 2U];
        }
        q /= btop;
        if (q >= RADIX) {
            q = RADIX - 1U;
        }
        res = mp_copy(b, t);
        if (res == MP_ERR_NONE) {
            res = s_mp_mul_d(t, static_cast<mp_digit>(q));
        }
        while (res == MP_ERR_NONE && s_mp_cmp(t, rem) > 0) {
            --q;
            res = s_mp_sub(t, b);
        }
        if (res == MP_ERR_NONE) {
            res = s_mp_sub(rem, t);
        }
        if (res != MP_ERR_NONE) {
            return res;
        }
        quot->digits[0] = static_cast<mp_digit>(q);
    }
    return MP_ERR_NONE;
}

}  // namespace

std::int32_t s_mp_div(mp_integer *a, mp_integer *b)
{
    if (missing(a) || missing(b)) {
        return MP_ERR_INPUT;
    }
    if (is_zero(b)) {
        return MP_ERR_RANGE;
    }
    const std::int32_t e = s_mp_ispow2(b);
    if (e >= 0) {
        const std::int32_t res = mp_copy(a, b);
        if (res != MP_ERR_NONE) {
            return res;
        }
        s_mp_div_2d(a, static_cast<std::uint32_t>(e));
        s_mp_mod_2d(b, static_cast<std::uint32_t>(e));
        a->sign = 0U;
        b->sign = 0U;
        return MP_ERR_NONE;
    }

    mp_integer quot = {0U, 0U, 0U, nullptr};
    mp_integer t = {0U, 0U, 0U, nullptr};
    mp_integer rem = {0U, 0U, 0U, nullptr};
    std::int32_t res = mp_init_size(&quot, a->used);
    if (res == MP_ERR_NONE) {
        res = mp_init_size(&t, a->used);
    }
    if (res == MP_ERR_NONE) {
        res = mp_init_size(&rem, a->used);
    }
    std::int32_t d = 0;
    if (res == MP_ERR_NONE) {
        d = s_mp_norm(a, b);
        if (d < 0) {
            res = d;
        }
    }
    if (res == MP_ERR_NONE) {
        res = long_divide(a, b, &quot, &t, &rem);
    }
    if (res == MP_ERR_NONE) {
        // Undo the normalisation of the remainder; b is about to be replaced.
        s_mp_div_2d(&rem, static_cast<std::uint32_t>(d));
        s_mp_clamp(&quot);
        s_mp_clamp(&rem);
        quot.sign = 0U;
        rem.sign = 0U;
        s_mp_exch(&quot, a);
        s_mp_exch(&rem, b);
    }
    mp_clear(&rem);
    mp_clear(&t);
    mp_clear(&quot);
    return res;
}
