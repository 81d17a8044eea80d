// Barrett reduction and modular exponentiation.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"
#include "bignum/mpi_kern.h"

#include <cstdint>

static_assert(16U * (MP_MAX_MODULUS_DIGITS + 1U) <= 0xFFFFU, "Barrett truncation width fits 16 bits");

// Barrett reduction (Handbook of Applied Cryptography, 14.42) that forms only
// the digits it uses, on working digits instead of full products:
// - q1 = floor(x / b^(k-1)) is read in place from x's digits k-1 and up;
// - of q2 = q1 * mu only the columns k-1 and up are formed. The products left
//   out (columns up to k-2, at most k-1 of them per column) sum to less than
//   (k-1) * b^k < b^(k+1), so q3 = floor(q2 / b^(k+1)) comes out exact or
//   one too low. With the exact q3, 0 <= x - q3 * m < 3m; one lower adds m,
//   so the remainder below is under 4m < b^(k+1): still exact modulo
//   b^(k+1), and at most three subtractions of m finish it;
// - of q3 * m only the low k+1 digits are formed, exactly.
std::int32_t s_mp_reduce(mp_integer *x, const mp_integer *m, const mp_integer *mu)
{
    if (missing(x) || missing(m) || missing(mu)) {
        return MP_ERR_INPUT;
    }
    const std::uint32_t k = m->used;
    if (k > MP_MAX_MODULUS_DIGITS) {
        return MP_ERR_RANGE;
    }
    const std::uint32_t ux = x->used;
    const std::uint32_t umu = mu->used;
    const std::uint32_t kk = k + 1U;                             // digits of b^(k+1)
    const std::uint32_t n1 = (ux > k - 1U) ? ux - (k - 1U) : 0U;  // digits of q1
    // Digits of q2 from column k-1 up; q2 < b^(n1 + umu).
    const std::uint32_t nq = (n1 != 0U) ? n1 + umu - (k - 1U) : 0U;
    const std::uint64_t nsum = static_cast<std::uint64_t>((nq > kk) ? nq : kk) + MP_KERN_PAD;
    mp_scratch sc;
    std::int32_t res = scratch_take(&sc, 2U * nsum + padded_len(n1) + padded_len(k), nq + 2ULL * kk);
    if (res != MP_ERR_NONE) {
        return res;
    }
    mp_word *lo = sc.words;
    mp_word *hi = sc.words + nsum;
    mp_word *q1_room = hi + nsum;
    mp_word *m_room = q1_room + padded_len(n1);
    mp_digit *q2 = sc.digits;     // q2 from column k-1: q2[x] is column k-1 + x
    mp_digit *qm = q2 + nq;       // q3 * m mod b^(k+1)
    mp_digit *r = qm + kk;        // the remainder, k+1 digits
    if (nq > 2U) {
        const mp_word *q1 = padded_copy(q1_room, x->digits + (k - 1U), n1);
        mul_columns(q2, nq, q1, n1, mu->digits, umu, k - 1U, lo, hi);
        const mp_digit *q3 = q2 + 2U;  // column k+1 and up
        std::uint32_t n3 = nq - 2U;
        while (n3 > 0U && q3[n3 - 1U] == 0U) {
            --n3;
        }
        if (n3 != 0U) {
            const mp_word *pm = padded_copy(m_room, m->digits, k);
            mul_columns(qm, kk, pm, k, q3, n3, 0U, lo, hi);
        }
    }
    // r = (x mod b^(k+1)) - qm, modulo b^(k+1): a borrow out of the top is
    // the addition of b^(k+1) that makes a negative difference positive.
    mp_word borrow = 0U;
    for (std::uint32_t ix = 0U; ix < kk; ++ix) {
        const mp_word xd = (ix < ux) ? x->digits[ix] : 0U;
        const mp_word w = RADIX + xd - qm[ix] - borrow;
        r[ix] = lo_digit(w);
        borrow = 1U - hi_digit(w);
    }
    // The remainder as a record on the working digits (never released).
    mp_integer rr = {0U, kk, kk, r};
    s_mp_clamp(&rr);
    while (res == MP_ERR_NONE && s_mp_cmp(&rr, m) >= 0) {
        res = s_mp_sub(&rr, m);
    }
    if (res == MP_ERR_NONE) {
        res = mp_copy(&rr, x);
    }
    scratch_release(&sc);
    return res;
}

namespace {

// One exponent bit, lowest first: s = s * x when the bit is set, then x = x^2.
std::int32_t exptmod_step(bool bit, mp_integer *s, mp_integer *x, const mp_integer *m, const mp_integer *mu)
{
    std::int32_t res = MP_ERR_NONE;
    if (bit) {
        res = s_mp_mul(s, x);
        if (res == MP_ERR_NONE) {
            res = s_mp_reduce(s, m, mu);
        }
    }
    if (res == MP_ERR_NONE) {
        res = s_mp_sqr(x);
    }
    if (res == MP_ERR_NONE) {
        res = s_mp_reduce(x, m, mu);
    }
    return res;
}

// s = s * x^b mod m, right-to-left over the bits of b.
std::int32_t exptmod_scan(const mp_integer *b, mp_integer *s, mp_integer *x, const mp_integer *m,
                          const mp_integer *mu)
{
    const std::uint32_t top = b->used - 1U;
    for (std::uint32_t dx = 0U; dx < top; ++dx) {
        const mp_word d = b->digits[dx];
        for (std::uint32_t bit = 0U; bit < DIGIT_BIT; ++bit) {
            const std::int32_t res = exptmod_step(((d >> bit) & 1U) != 0U, s, x, m, mu);
            if (res != MP_ERR_NONE) {
                return res;
            }
        }
    }
    for (mp_word d = b->digits[top]; d != 0U; d >>= 1U) {
        const std::int32_t res = exptmod_step((d & 1U) != 0U, s, x, m, mu);
        if (res != MP_ERR_NONE) {
            return res;
        }
    }
    return MP_ERR_NONE;
}

}  // namespace

std::int32_t mp_exptmod(const mp_integer *a, const mp_integer *b, const mp_integer *m, mp_integer *c)
{
    if (missing(a) || missing(b) || missing(m) || c == nullptr) {
        return MP_ERR_INPUT;
    }
    if (b->sign != 0U || m->sign != 0U || is_zero(m) || m->used > MP_MAX_MODULUS_DIGITS) {
        return MP_ERR_RANGE;
    }
    const std::uint32_t k = m->used;
    mp_integer s = {0U, 0U, 0U, nullptr};
    mp_integer x = {0U, 0U, 0U, nullptr};
    mp_integer mu = {0U, 0U, 0U, nullptr};
    std::int32_t res = mp_init(&s);
    if (res == MP_ERR_NONE) {
        res = mp_init_copy(&x, a);
    }
    if (res == MP_ERR_NONE) {
        res = mp_mod(&x, m, &x);
    }
    if (res == MP_ERR_NONE) {
        res = mp_init(&mu);
    }
    if (res == MP_ERR_NONE) {
        mp_set(&s, 1U);
        if (mp_cmp(&s, m) >= 0) {
            mp_zero(&s);  // modulus 1: every power is 0
        }
        // mu = floor(b^(2k) / m), once for the whole exponentiation.
        res = s_mp_add_d(&mu, 1U);
    }
    if (res == MP_ERR_NONE) {
        res = s_mp_lshd(&mu, 2U * k);
    }
    if (res == MP_ERR_NONE) {
        res = mp_div(&mu, m, &mu, nullptr);
    }
    if (res == MP_ERR_NONE) {
        res = exptmod_scan(b, &s, &x, m, &mu);
    }
    if (res == MP_ERR_NONE) {
        s_mp_exch(&s, c);  // c's old array goes with s and is wiped below
    }
    mp_clear(&mu);
    mp_clear(&x);
    mp_clear(&s);
    return res;
}
