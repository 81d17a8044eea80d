// Barrett reduction and modular exponentiation.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"
#include "bignum/mpi_kern.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Exponent bits per window. Five bits measured faster than four for the
// tool's 2048-bit exponents (fewer multiplications outweigh the larger
// table); the window count follows the exponent's digits in use.
constexpr std::uint32_t EXP_WINDOW_BITS = 5U;
constexpr std::uint32_t EXP_TABLE_SIZE = 1U << EXP_WINDOW_BITS;
static_assert(EXP_WINDOW_BITS <= DIGIT_BIT, "a window spans at most two digits");
static_assert(MP_MAX_MODULUS_DIGITS <= MP_KERN_MAX_ROWS, "a square of the modulus's length takes one set of sums");

// Multiples of m that finish a reduction: the remainder of the truncated
// Barrett quotient is below 4m (see s_mp_reduce), so one of r, r - m,
// r - 2m, r - 3m is the result.
constexpr std::uint32_t REDUCE_MULTIPLES = 3U;

// 0xFFFF when a == b, else 0, without a branch.
inline mp_digit mask_equal(std::uint32_t a, std::uint32_t b)
{
    return static_cast<mp_digit>(ct_mask_equal(a, b));
}

// The working room of one exponentiation with a k-digit modulus: every
// value lives in a fixed-length digit array, nothing is clamped, and every
// product, reduction and table read does the same work whatever the digits.
struct exp_room {
    std::uint32_t k;       // digits of the modulus
    std::uint32_t umu;     // digits of mu (k + 1, or k + 2 for a power of b)
    const mp_digit *mu;
    mp_word *lo;           // column sums, nsum words each
    mp_word *hi;
    std::size_t nsum;
    mp_word *pa_room;      // room for a first factor as padded words (up to k + 1 digits)
    const mp_word *pm;     // the modulus as padded words
    mp_digit *mult;        // m, 2m, 3m, k + 1 digits each
    mp_digit *table;       // EXP_TABLE_SIZE entries of k digits: x^0 .. x^(size-1) mod m
    mp_digit *acc;         // the accumulator, k digits
    mp_digit *sel;         // the table entry read for a window, k digits
    mp_digit *t;           // a product, 2k digits
    mp_digit *q2;          // Barrett quotient columns k - 1 and up, umu + 2 digits
    mp_digit *qm;          // q3 * m mod b^(k+1), k + 1 digits
    mp_digit *r;           // the remainder, k + 1 digits
    mp_digit *cand;        // r - m, r - 2m, r - 3m, k + 1 digits each
};

std::size_t room_words(std::uint32_t k, std::uint32_t umu, std::size_t *nsum)
{
    const std::uint32_t widest = (2U * k > umu + 2U) ? 2U * k : umu + 2U;
    *nsum = static_cast<std::size_t>(widest) + MP_KERN_PAD;
    return 2U * *nsum + padded_len(k + 1U) + padded_len(k);
}

std::size_t room_digits(std::uint32_t k, std::uint32_t umu)
{
    return static_cast<std::size_t>(EXP_TABLE_SIZE) * k + 2U * k + 2U * k + (umu + 2U) + (2U + 2U * REDUCE_MULTIPLES) * (k + 1U);
}

// Lays the room out over sc, which room_take filled.
void room_lay_out(exp_room *er, mp_scratch *sc, const mp_integer *m, const mp_integer *mu, std::size_t nsum)
{
    const std::uint32_t k = er->k;
    er->mu = mu->digits;
    er->nsum = nsum;
    er->lo = sc->words;
    er->hi = er->lo + nsum;
    er->pa_room = er->hi + nsum;
    mp_word *pm_room = er->pa_room + padded_len(k + 1U);
    er->table = sc->digits;
    er->acc = er->table + static_cast<std::size_t>(EXP_TABLE_SIZE) * k;
    er->sel = er->acc + k;
    er->t = er->sel + k;
    er->q2 = er->t + 2U * k;
    er->qm = er->q2 + (er->umu + 2U);
    er->r = er->qm + (k + 1U);
    er->cand = er->r + (k + 1U);
    er->mult = er->cand + REDUCE_MULTIPLES * (k + 1U);
    // m, then each multiple the one before plus m (below 4m < b^(k+1)).
    const std::uint32_t kk = k + 1U;
    for (std::uint32_t ix = 0U; ix < k; ++ix) {
        er->mult[ix] = m->digits[ix];
    }
    for (std::uint32_t j = 1U; j < REDUCE_MULTIPLES; ++j) {
        const mp_digit *prev = er->mult + (j - 1U) * kk;
        mp_digit *next = er->mult + j * kk;
        mp_word carry = 0U;
        for (std::uint32_t ix = 0U; ix < kk; ++ix) {
            const mp_word w = static_cast<mp_word>(prev[ix]) + er->mult[ix] + carry;
            next[ix] = lo_digit(w);
            carry = hi_digit(w);
        }
    }
    er->pm = padded_copy(pm_room, m->digits, k);
}

// dst (k digits) = r mod m for r < 4m: r - m, r - 2m and r - 3m on three
// borrow chains side by side, then, under masks, the last of r, r - m,
// r - 2m, r - 3m that did not go below zero.
void finish_remainder(exp_room *er, mp_digit *dst)
{
    static_assert(REDUCE_MULTIPLES == 3U, "three chains below");
    const std::uint32_t kk = er->k + 1U;
    const mp_digit *r = er->r;
    const mp_digit *m1 = er->mult;
    const mp_digit *m2 = m1 + kk;
    const mp_digit *m3 = m2 + kk;
    mp_digit *d1 = er->cand;
    mp_digit *d2 = d1 + kk;
    mp_digit *d3 = d2 + kk;
    mp_word b1 = 0U;
    mp_word b2 = 0U;
    mp_word b3 = 0U;
    for (std::uint32_t ix = 0U; ix < kk; ++ix) {
        const mp_word w1 = RADIX + r[ix] - m1[ix] - b1;
        const mp_word w2 = RADIX + r[ix] - m2[ix] - b2;
        const mp_word w3 = RADIX + r[ix] - m3[ix] - b3;
        d1[ix] = lo_digit(w1);
        d2[ix] = lo_digit(w2);
        d3[ix] = lo_digit(w3);
        b1 = 1U - hi_digit(w1);
        b2 = 1U - hi_digit(w2);
        b3 = 1U - hi_digit(w3);
    }
    // 0xFFFF when r >= i * m; r >= 3m implies r >= 2m implies r >= m.
    const mp_digit ge1 = ct_opaque(static_cast<mp_digit>(b1 - 1U));
    const mp_digit ge2 = ct_opaque(static_cast<mp_digit>(b2 - 1U));
    const mp_digit ge3 = ct_opaque(static_cast<mp_digit>(b3 - 1U));
    const mp_digit take0 = static_cast<mp_digit>(~ge1);
    const mp_digit take1 = static_cast<mp_digit>(ge1 & ~ge2);
    const mp_digit take2 = static_cast<mp_digit>(ge2 & ~ge3);
    for (std::uint32_t ix = 0U; ix + 1U < kk; ++ix) {
        dst[ix] = static_cast<mp_digit>((r[ix] & take0) | (d1[ix] & take1) | (d2[ix] & take2) | (d3[ix] & ge3));
    }
}

// dst (k digits) = t mod m for the 2k-digit product t: the reduction of
// s_mp_reduce on fixed lengths, its final subtractions always done.
void reduce_fixed(exp_room *er, mp_digit *dst)
{
    const std::uint32_t k = er->k;
    const std::uint32_t kk = k + 1U;
    const std::uint32_t n1 = k + 1U;        // digits of q1 = t / b^(k-1)
    const std::uint32_t nq = er->umu + 2U;  // columns k - 1 .. 2k + umu - 1 of q1 * mu
    std::memset(er->q2, 0, nq * sizeof(mp_digit));
    std::memset(er->qm, 0, kk * sizeof(mp_digit));
    const mp_word *q1 = padded_copy(er->pa_room, er->t + (k - 1U), n1);
    mul_columns_fixed(er->q2, nq, q1, n1, er->mu, er->umu, k - 1U, er->lo, er->hi);
    mul_columns_fixed(er->qm, kk, er->pm, k, er->q2 + 2U, nq - 2U, 0U, er->lo, er->hi);
    mp_word borrow = 0U;
    for (std::uint32_t ix = 0U; ix < kk; ++ix) {
        const mp_word w = RADIX + er->t[ix] - er->qm[ix] - borrow;
        er->r[ix] = lo_digit(w);
        borrow = 1U - hi_digit(w);
    }
    finish_remainder(er, dst);
}

// dst = a * b mod m, all k digits; dst may be a or b.
void mul_fixed(exp_room *er, const mp_digit *a, const mp_digit *b, mp_digit *dst)
{
    const std::uint32_t k = er->k;
    std::memset(er->t, 0, 2U * k * sizeof(mp_digit));
    const mp_word *pa = padded_copy(er->pa_room, a, k);
    mul_columns_fixed(er->t, 2U * k, pa, k, b, k, 0U, er->lo, er->hi);
    reduce_fixed(er, dst);
}

// acc = acc^2 mod m: the squares of the digits in place, the cross
// products once, doubled through the fixed fold.
void sqr_fixed(exp_room *er)
{
    const std::uint32_t k = er->k;
    mp_word *pa = padded_copy(er->pa_room, er->acc, k);
    for (std::uint32_t ix = 0U; ix < k; ++ix) {
        const mp_word sq = pa[ix] * pa[ix];
        er->t[2U * ix] = lo_digit(sq);
        er->t[2U * ix + 1U] = static_cast<mp_digit>(hi_digit(sq));
    }
    std::memset(er->lo, 0, er->nsum * sizeof(mp_word));
    std::memset(er->hi, 0, er->nsum * sizeof(mp_word));
    mp_kern_sqr_cross(pa, k, 0U, k, er->lo, er->hi);
    fold_columns_fixed(er->t, 2U * k, er->lo, er->hi, 1U);
    reduce_fixed(er, er->acc);
}

// dst = table[win], by a read of every entry under masks.
void table_read(exp_room *er, std::uint32_t win, mp_digit *dst)
{
    const std::uint32_t k = er->k;
    std::memset(dst, 0, k * sizeof(mp_digit));
    for (std::uint32_t e = 0U; e < EXP_TABLE_SIZE; ++e) {
        const mp_digit take = mask_equal(e, win);
        const mp_digit *entry = er->table + static_cast<std::size_t>(e) * k;
        for (std::uint32_t ix = 0U; ix < k; ++ix) {
            dst[ix] = static_cast<mp_digit>(dst[ix] | (entry[ix] & take));
        }
    }
}

// The table x^0 .. x^(size-1) mod m, x already below m.
void table_fill(exp_room *er, const mp_integer *x, const mp_integer *m)
{
    const std::uint32_t k = er->k;
    mp_digit *one = er->table;
    // 1 mod m: 1, or 0 for the modulus 1.
    one[0] = (k > 1U || m->digits[0] > 1U) ? 1U : 0U;
    mp_digit *base = er->table + k;
    for (std::uint32_t ix = 0U; ix < x->used && ix < k; ++ix) {
        base[ix] = x->digits[ix];
    }
    for (std::uint32_t e = 2U; e < EXP_TABLE_SIZE; ++e) {
        mp_digit *entry = er->table + static_cast<std::size_t>(e) * k;
        mul_fixed(er, entry - k, base, entry);
    }
}

// acc = x^b mod m, left to right over fixed windows: every window takes
// EXP_WINDOW_BITS squarings and one multiplication by its table entry,
// whatever its value; the top window is read straight into acc.
void exp_windows(exp_room *er, const mp_integer *b)
{
    const std::uint32_t nbits = b->used * DIGIT_BIT;
    const std::uint32_t nwin = (nbits + EXP_WINDOW_BITS - 1U) / EXP_WINDOW_BITS;
    std::uint32_t pos = (nwin - 1U) * EXP_WINDOW_BITS;
    table_read(er, exp_window(b, pos, EXP_WINDOW_BITS), er->acc);
    while (pos > 0U) {
        pos -= EXP_WINDOW_BITS;
        for (std::uint32_t sq = 0U; sq < EXP_WINDOW_BITS; ++sq) {
            sqr_fixed(er);
        }
        table_read(er, exp_window(b, pos, EXP_WINDOW_BITS), er->sel);
        mul_fixed(er, er->acc, er->sel, er->acc);
    }
}

// mu = floor(b^(2k) / m), once for the whole exponentiation.
std::int32_t barrett_mu(const mp_integer *m, mp_integer *mu)
{
    std::int32_t res = s_mp_add_d(mu, 1U);
    if (res == MP_ERR_NONE) {
        res = s_mp_lshd(mu, 2U * m->used);
    }
    if (res == MP_ERR_NONE) {
        res = mp_div(mu, m, mu, nullptr);
    }
    return res;
}

// s = x^b mod m on the fixed-length room; x is below m.
std::int32_t exp_fixed(const mp_integer *x, const mp_integer *b, const mp_integer *m, const mp_integer *mu,
                       mp_integer *s)
{
    exp_room er;
    er.k = m->used;
    er.umu = mu->used;
    std::size_t nsum = 0U;
    const std::size_t nwords = room_words(er.k, er.umu, &nsum);
    mp_scratch sc;
    std::int32_t res = scratch_take(&sc, nwords, room_digits(er.k, er.umu));
    if (res != MP_ERR_NONE) {
        return res;
    }
    res = s_mp_grow(s, er.k);
    if (res == MP_ERR_NONE) {
        room_lay_out(&er, &sc, m, mu, nsum);
        table_fill(&er, x, m);
        exp_windows(&er, b);
        // Only the result is clamped.
        std::memcpy(s->digits, er.acc, er.k * sizeof(mp_digit));
        s->used = er.k;
        s->sign = 0U;
        s_mp_clamp(s);
    }
    scratch_release(&sc);
    return res;
}

}  // namespace

std::uint32_t exp_window(const mp_integer *b, std::uint32_t pos, std::uint32_t bits)
{
    const std::uint32_t dx = pos / DIGIT_BIT;
    const std::uint32_t sh = pos % DIGIT_BIT;
    std::uint32_t win = static_cast<std::uint32_t>(b->digits[dx]) >> sh;
    if (sh + bits > DIGIT_BIT && dx + 1U < b->used) {
        win |= static_cast<std::uint32_t>(b->digits[dx + 1U]) << (DIGIT_BIT - sh);
    }
    return win & ((1U << bits) - 1U);
}

std::int32_t mp_exptmod(const mp_integer *a, const mp_integer *b, const mp_integer *m, mp_integer *c)
{
    if (missing(a) || missing(b) || missing(m) || c == nullptr) {
        return MP_ERR_INPUT;
    }
    if (b->sign != 0U || m->sign != 0U || is_zero(m) || m->used > MP_MAX_MODULUS_DIGITS) {
        return MP_ERR_RANGE;
    }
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
    // An odd modulus (every RSA modulus) takes Montgomery products on wide
    // limbs; an even one, which has no Montgomery form, the Barrett
    // reduction on digits. Both give the same result.
    const bool odd = (m->digits[0] & 1U) != 0U;
    if (res == MP_ERR_NONE && odd) {
        res = s_mp_exptmod_odd(&x, b, m, &s);
    }
    if (res == MP_ERR_NONE && !odd) {
        res = mp_init(&mu);
    }
    if (res == MP_ERR_NONE && !odd) {
        res = barrett_mu(m, &mu);
    }
    if (res == MP_ERR_NONE && !odd) {
        res = exp_fixed(&x, b, m, &mu, &s);
    }
    if (res == MP_ERR_NONE) {
        s_mp_exch(&s, c);  // c's old array goes with s and is wiped below
    }
    mp_clear(&mu);
    mp_clear(&x);
    mp_clear(&s);
    return res;
}
