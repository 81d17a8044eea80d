// Comparison of integers, the default precision and the status messages.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"

#include <cstdint>

namespace {

constexpr std::uint32_t DEFAULT_PREC = 64U;

// Capacity of a fresh integer and granule of every growth.
std::uint32_t s_mp_defprec = DEFAULT_PREC;

}  // namespace

std::int32_t mp_cmp(const mp_integer *a, const mp_integer *b)
{
    // A missing integer orders below every integer; two missing ones are equal.
    if (missing(a) || missing(b)) {
        return missing(a) ? (missing(b) ? 0 : -1) : 1;
    }
    if (a->sign != b->sign) {
        return a->sign == 0U ? 1 : -1;
    }
    const std::int32_t mag = s_mp_cmp(a, b);
    return a->sign == 0U ? mag : -mag;
}

std::int32_t mp_cmp_z(const mp_integer *a)
{
    if (missing(a)) {
        return 0;  // a missing integer is treated as zero
    }
    if (a->sign != 0U) {
        return -1;
    }
    return is_zero(a) ? 0 : 1;
}

std::uint32_t mp_get_prec(void)
{
    return s_mp_defprec;
}

std::uint32_t mp_set_prec(std::uint32_t prec)
{
    s_mp_defprec = (prec == 0U) ? DEFAULT_PREC : prec;
    return s_mp_defprec;
}

const char *mp_strerror(std::int32_t ec)
{
    switch (ec) {
    case MP_ERR_NONE:
        return "boolean true";
    case MP_ERR_FALSE:
        return "boolean false";
    case MP_ERR_MEMORY:
        return "out of memory";
    case MP_ERR_RANGE:
        return "argument out of range";
    case MP_ERR_INPUT:
        return "invalid input parameter";
    case MP_ERR_UNDEFINED:
        return "result is undefined";
    default:
        return "unknown result code";
    }
}
