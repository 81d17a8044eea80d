// Integers to and from unsigned big-endian byte strings.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"

#include <cstddef>

std::int32_t mp_read_unsigned_bin(mp_integer *a, const std::uint8_t *buf, std::int32_t len)
{
    if (missing(a) || buf == nullptr || len < 1) {
        return MP_ERR_INPUT;
    }
    mp_zero(a);
    for (std::int32_t ix = 0; ix < len; ++ix) {
        const std::int32_t res = s_mp_mul_2d(a, 8U);
        if (res != MP_ERR_NONE) {
            return res;
        }
        // The shift left the low byte zero, so adding the byte cannot carry.
        a->digits[0] = static_cast<mp_digit>(a->digits[0] | buf[ix]);
    }
    s_mp_clamp(a);
    return MP_ERR_NONE;
}

std::int32_t mp_unsigned_bin_size(const mp_integer *a)
{
    if (missing(a) || a->used == 0U) {
        return 0;  // no integer, no bytes; a live integer always has at least one
    }
    const std::int32_t full = static_cast<std::int32_t>(2U * (a->used - 1U));
    return full + (a->digits[a->used - 1U] < 256U ? 1 : 2);
}

std::int32_t mp_to_unsigned_bin(const mp_integer *a, std::uint8_t *buf)
{
    if (missing(a) || buf == nullptr) {
        return MP_ERR_INPUT;
    }
    // Least significant byte first, then reversed in place.
    std::size_t n = 0U;
    const std::uint32_t top = a->used - 1U;
    for (std::uint32_t ix = 0U; ix < top; ++ix) {
        buf[n++] = static_cast<std::uint8_t>(a->digits[ix]);
        buf[n++] = static_cast<std::uint8_t>(a->digits[ix] >> 8U);
    }
    const mp_digit d = a->digits[top];
    buf[n++] = static_cast<std::uint8_t>(d);
    if (d >= 256U) {
        buf[n++] = static_cast<std::uint8_t>(d >> 8U);
    }
    for (std::size_t lo = 0U, hi = n - 1U; lo < hi; ++lo, --hi) {
        const std::uint8_t t = buf[lo];
        buf[lo] = buf[hi];
        buf[hi] = t;
    }
    return MP_ERR_NONE;
}
