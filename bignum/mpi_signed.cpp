// Signed arithmetic: addition, subtraction, product, division with remainder and remainder.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"

namespace {

// c = |a| + |b|; the sign of c is left to the caller.
std::int32_t add_magnitudes(const mp_integer *a, const mp_integer *b, mp_integer *c)
{
    if (c == b) {
        return s_mp_add(c, a);
    }
    if (c != a) {
        const std::int32_t res = mp_copy(a, c);
        if (res != MP_ERR_NONE) {
            return res;
        }
    }
    return s_mp_add(c, b);
}

// c = |big| - |small| with |big| > |small|; the sign of c is left to the caller.
std::int32_t sub_magnitudes(const mp_integer *big, const mp_integer *small, mp_integer *c)
{
    if (c == small) {
        // c is about to be overwritten but is still needed as the subtrahend.
        mp_integer t;
        std::int32_t res = mp_init_copy(&t, big);
        if (res != MP_ERR_NONE) {
            return res;
        }
        res = s_mp_sub(&t, small);
        if (res == MP_ERR_NONE) {
            s_mp_exch(&t, c);
        }
        mp_clear(&t);
        return res;
    }
    if (c != big) {
        const std::int32_t res = mp_copy(big, c);
        if (res != MP_ERR_NONE) {
            return res;
        }
    }
    return s_mp_sub(c, small);
}

// c = a + (|b| with sign bsign): the common body of addition and subtraction.
std::int32_t signed_add(const mp_integer *a, const mp_integer *b, std::uint8_t bsign, mp_integer *c)
{
    const std::uint8_t asign = a->sign;
    std::uint8_t csign = asign;
    std::int32_t res;
    if (asign == bsign) {
        res = add_magnitudes(a, b, c);
    } else {
        const std::int32_t cmp = s_mp_cmp(a, b);
        if (cmp == 0) {
            mp_zero(c);
            return MP_ERR_NONE;
        }
        if (cmp > 0) {
            res = sub_magnitudes(a, b, c);
        } else {
            res = sub_magnitudes(b, a, c);
            csign = bsign;
        }
    }
    if (res == MP_ERR_NONE) {
        c->sign = is_zero(c) ? 0U : csign;
    }
    return res;
}

}  // namespace

std::int32_t mp_add(const mp_integer *a, const mp_integer *b, mp_integer *c)
{
    if (missing(a) || missing(b) || missing(c)) {
        return MP_ERR_INPUT;
    }
    return signed_add(a, b, b->sign, c);
}

std::int32_t mp_sub(const mp_integer *a, const mp_integer *b, mp_integer *c)
{
    if (missing(a) || missing(b) || missing(c)) {
        return MP_ERR_INPUT;
    }
    return signed_add(a, b, static_cast<std::uint8_t>(b->sign ^ 1U), c);
}

std::int32_t mp_mul(const mp_integer *a, const mp_integer *b, mp_integer *c)
{
    if (missing(a) || missing(b) || missing(c)) {
        return MP_ERR_INPUT;
    }
    const std::uint8_t sign = (a->sign != b->sign) ? 1U : 0U;  // taken before c, which may be a or b, changes
    mp_integer t = {0U, 0U, 0U, nullptr};
    std::int32_t res = mp_init_copy(&t, a);
    if (res == MP_ERR_NONE) {
        res = s_mp_mul(&t, b);
    }
    if (res == MP_ERR_NONE) {
        t.sign = is_zero(&t) ? 0U : sign;
        s_mp_exch(&t, c);
    }
    mp_clear(&t);
    return res;
}

std::int32_t mp_div(const mp_integer *a, const mp_integer *b, mp_integer *q, mp_integer *r)
{
    if (missing(a) || missing(b) || (q != nullptr && q->digits == nullptr) ||
        (r != nullptr && r->digits == nullptr)) {
        return MP_ERR_INPUT;
    }
    if (is_zero(b)) {
        return MP_ERR_RANGE;
    }
    // Taken before any result is written: q or r may be a or b.
    const std::uint8_t qsign = (a->sign != b->sign) ? 1U : 0U;
    const std::uint8_t rsign = a->sign;
    const std::int32_t cmp = s_mp_cmp(a, b);
    if (cmp < 0) {
        if (r != nullptr) {
            const std::int32_t res = mp_copy(a, r);
            if (res != MP_ERR_NONE) {
                return res;
            }
        }
        if (q != nullptr) {
            mp_zero(q);
        }
        return MP_ERR_NONE;
    }
    if (cmp == 0) {
        if (q != nullptr) {
            mp_set(q, 1U);
            q->sign = qsign;
        }
        if (r != nullptr) {
            mp_zero(r);
        }
        return MP_ERR_NONE;
    }

    mp_integer x = {0U, 0U, 0U, nullptr};
    mp_integer y = {0U, 0U, 0U, nullptr};
    std::int32_t res = mp_init_copy(&x, a);
    if (res == MP_ERR_NONE) {
        res = mp_init_copy(&y, b);
    }
    if (res == MP_ERR_NONE) {
        res = s_mp_div(&x, &y);
    }
    if (res == MP_ERR_NONE) {
        x.sign = is_zero(&x) ? 0U : qsign;
        y.sign = is_zero(&y) ? 0U : rsign;
        if (q != nullptr) {
            s_mp_exch(&x, q);
        }
        if (r != nullptr) {
            s_mp_exch(&y, r);
        }
    }
    mp_clear(&y);
    mp_clear(&x);
    return res;
}

std::int32_t mp_mod(const mp_integer *a, const mp_integer *m, mp_integer *c)
{
    if (missing(a) || missing(m) || missing(c)) {
        return MP_ERR_INPUT;
    }
    if (m->sign != 0U) {
        return MP_ERR_RANGE;
    }
    // The modulus is still needed after c is written; keep a copy if c is m.
    mp_integer mcopy = {0U, 0U, 0U, nullptr};
    const mp_integer *mm = m;
    if (c == m) {
        const std::int32_t res = mp_init_copy(&mcopy, m);
        if (res != MP_ERR_NONE) {
            return res;
        }
        mm = &mcopy;
    }
    std::int32_t res = MP_ERR_NONE;
    const std::int32_t cmp = s_mp_cmp(a, mm);
    if (cmp > 0) {
        res = mp_div(a, mm, nullptr, c);
    } else if (cmp < 0) {
        res = mp_copy(a, c);
    } else {
        mp_zero(c);
    }
    if (res == MP_ERR_NONE && c->sign != 0U) {
        res = mp_add(c, mm, c);
    }
    mp_clear(&mcopy);
    return res;
}
