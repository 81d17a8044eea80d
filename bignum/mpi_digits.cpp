// Digit and bit helpers: growth, padding, clamping, digit and bit shifts, one-digit arithmetic.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"

#include <cstddef>
#include <cstring>

// Edits the magnitude of an integer in place and leaves the result's sign to the callers. Shifts
// by bits split into a move of whole digits and a pass that carries the remaining 0 to 15 bits
// between neighbours. Whatever needs more room goes through s_mp_grow, which may replace the digit
// array, so a digit pointer taken earlier must be fetched again. Clamping drops zero top digits
// but keeps one digit, so zero stays a single 0 digit and used - 1 remains a valid index.
void s_mp_clamp(mp_integer *a)
{
    std::uint32_t used = a->used;
    while (used > 1U && a->digits[used - 1U] == 0U) {
        --used;
    }
    a->used = used;
}

// Swaps the whole records, so ownership of the digit arrays changes hands without allocating and
// the exchange cannot fail.
void s_mp_exch(mp_integer *a, mp_integer *b)
{
    const mp_integer t = *a;
    *a = *b;
    *b = t;
}

// Compares magnitudes only; mp_cmp applies the sign. Both operands must be clamped, because a
// longer one is taken as larger without looking at its digits.
std::int32_t s_mp_cmp(const mp_integer *a, const mp_integer *b)
{
    if (a->used != b->used) {
        return a->used > b->used ? 1 : -1;
    }
    std::uint32_t ix = a->used;
    while (ix-- > 0U) {
        if (a->digits[ix] != b->digits[ix]) {
            return a->digits[ix] > b->digits[ix] ? 1 : -1;
        }
    }
    return 0;
}

// Leaves zero digits on top on purpose, so the integer needs s_mp_clamp before it is compared
// again.
std::int32_t s_mp_pad(mp_integer *a, std::uint32_t n)
{
    if (a->used < n) {
        const std::int32_t res = s_mp_grow(a, n);
        if (res != MP_ERR_NONE) {
            return res;
        }
        a->used = n;  // the new digits are already zero
    }
    return MP_ERR_NONE;
}

// Add the carry k (at most one digit) into a from digit ix upward; a carry
// out of the top digit becomes a new top digit 1.
std::int32_t ripple_carry(mp_integer *a, std::uint32_t ix, mp_word k)
{
    mp_digit *dp = a->digits;
    // Stops as soon as the carry dies out. After one step k is at most 1, since 0xFFFF + 0xFFFF =
    // 0x1FFFE.
    for (; k != 0U && ix < a->used; ++ix) {
        const mp_word w = static_cast<mp_word>(dp[ix]) + k;
        dp[ix] = lo_digit(w);
        k = hi_digit(w);
    }
    if (k != 0U) {
        const std::int32_t res = s_mp_grow(a, a->used + 1U);
        if (res != MP_ERR_NONE) {
            return res;
        }
        a->digits[a->used] = 1U;
        ++a->used;
    }
    return MP_ERR_NONE;
}

std::int32_t s_mp_grow(mp_integer *a, std::uint32_t n)
{
    if (a == nullptr) {
        return MP_ERR_INPUT;
    }
    if (a->capacity >= n) {
        return MP_ERR_NONE;
    }
    const std::uint32_t prec = mp_get_prec();
    // Keeps the rounding below from wrapping. prec is at least 1, because mp_set_prec turns 0 into
    // the default.
    if (n > U32_MAX - (prec - 1U)) {
        return MP_ERR_MEMORY;
    }
    // Rounds up to a multiple of the precision: with prec 64, n = 65 gives 128 / 64 * 64 = 128.
    const std::uint32_t cap = ((n + prec - 1U) / prec) * prec;
    mp_digit *dp = alloc_digits(cap);
    if (dp == nullptr) {
        return MP_ERR_MEMORY;
    }
    if (a->digits != nullptr) {
        std::memcpy(dp, a->digits, static_cast<std::size_t>(a->used) * sizeof(mp_digit));
    }
    // The old array goes only after its digits are copied, so a failed allocation leaves the
    // integer as it was.
    free_digits(a->digits, a->capacity);
    a->digits = dp;
    a->capacity = cap;
    return MP_ERR_NONE;
}

std::int32_t s_mp_lshd(mp_integer *a, std::uint32_t n)
{
    if (missing(a)) {
        return MP_ERR_INPUT;
    }
    if (n == 0U) {
        return MP_ERR_NONE;
    }
    if (n > U32_MAX - a->used) {
        return MP_ERR_MEMORY;
    }
    const std::int32_t res = s_mp_grow(a, a->used + n);
    if (res != MP_ERR_NONE) {
        return res;
    }
    mp_digit *dp = a->digits;
    // Source and target overlap whenever n is smaller than used, which rules out memcpy.
    std::memmove(dp + n, dp, static_cast<std::size_t>(a->used) * sizeof(mp_digit));
    std::memset(dp, 0, static_cast<std::size_t>(n) * sizeof(mp_digit));
    a->used += n;
    return MP_ERR_NONE;
}

void s_mp_rshd(mp_integer *a, std::uint32_t n)
{
    if (missing(a) || n == 0U) {
        return;
    }
    if (n >= a->used) {
        mp_zero(a);
        return;
    }
    mp_digit *dp = a->digits;
    const std::uint32_t keep = a->used - n;
    std::memmove(dp, dp + n, static_cast<std::size_t>(keep) * sizeof(mp_digit));
    // Clears the vacated top digits, since s_mp_pad counts on zeros above used.
    std::memset(dp + keep, 0, static_cast<std::size_t>(n) * sizeof(mp_digit));
    a->used = keep;
}

std::int32_t s_mp_mul_2d(mp_integer *a, std::uint32_t d)
{
    if (missing(a)) {
        return MP_ERR_INPUT;
    }
    const std::uint32_t nd = d / DIGIT_BIT;
    const std::uint32_t bits = d % DIGIT_BIT;
    const mp_word top = a->digits[a->used - 1U];
    // One more digit is needed only if bits leave the top digit: 0x8000 shifted by 1 gives 0x8000
    // >> 15 = 1, and the result is the digits 0, 1.
    const std::uint32_t extra = (bits != 0U && (top >> (DIGIT_BIT - bits)) != 0U) ? 1U : 0U;
    if (nd > U32_MAX - extra - a->used) {
        return MP_ERR_MEMORY;
    }
    // Make room for the whole result first, so that a failure changes nothing.
    std::int32_t res = s_mp_grow(a, a->used + nd + extra);
    if (res != MP_ERR_NONE) {
        return res;
    }
    // Cannot run out of room, as the capacity was reserved above.
    res = s_mp_lshd(a, nd);
    if (res != MP_ERR_NONE) {
        return res;
    }
    if (bits != 0U) {
        mp_digit *dp = a->digits;
        const std::uint32_t used = a->used;
        mp_word carry = 0U;
        for (std::uint32_t ix = nd; ix < used; ++ix) {
            const mp_word w = (static_cast<mp_word>(dp[ix]) << bits) | carry;
            dp[ix] = lo_digit(w);
            carry = hi_digit(w);
        }
        if (carry != 0U) {
            dp[used] = static_cast<mp_digit>(carry);
            a->used = used + 1U;
        }
    }
    return MP_ERR_NONE;
}

void s_mp_div_2d(mp_integer *a, std::uint32_t d)
{
    if (missing(a)) {
        return;
    }
    s_mp_rshd(a, d / DIGIT_BIT);
    const std::uint32_t bits = d % DIGIT_BIT;
    if (bits != 0U) {
        mp_digit *dp = a->digits;
        const mp_word mask = (static_cast<mp_word>(1U) << bits) - 1U;
        mp_word carry = 0U;
        std::uint32_t ix = a->used;
        // Runs from the top down, because the bits leaving a digit enter the high end of the one
        // below. For the digits 0, 1 shifted by 4, the top leaves carry 1, which becomes 1 << 12 =
        // 0x1000 below.
        while (ix-- > 0U) {
            const mp_word w = dp[ix];
            dp[ix] = static_cast<mp_digit>((w >> bits) | (carry << (DIGIT_BIT - bits)));
            carry = w & mask;
        }
    }
    s_mp_clamp(a);
}

// Keeps the low d bits of the magnitude, that is, the remainder modulo 2^d.
void s_mp_mod_2d(mp_integer *a, std::uint32_t d)
{
    if (missing(a)) {
        return;
    }
    const std::uint32_t nd = d / DIGIT_BIT;
    if (nd >= a->used) {
        return;
    }
    // For d = 20, nd is 1 and the mask 0xF keeps four bits of digit 1. When d is a multiple of 16
    // the mask is 0 and digit nd is cleared entirely.
    const mp_word mask = (static_cast<mp_word>(1U) << (d % DIGIT_BIT)) - 1U;
    a->digits[nd] = static_cast<mp_digit>(a->digits[nd] & mask);
    std::memset(a->digits + nd + 1U, 0, static_cast<std::size_t>(a->used - nd - 1U) * sizeof(mp_digit));
    s_mp_clamp(a);
}

std::int32_t s_mp_add_d(mp_integer *a, mp_digit d)
{
    if (missing(a)) {
        return MP_ERR_INPUT;
    }
    return ripple_carry(a, 0U, d);
}

std::int32_t s_mp_mul_d(mp_integer *a, mp_digit d)
{
    if (missing(a)) {
        return MP_ERR_INPUT;
    }
    mp_digit *dp = a->digits;
    const std::uint32_t used = a->used;
    mp_word k = 0U;
    for (std::uint32_t ix = 0U; ix < used; ++ix) {
        // Cannot overflow 32 bits: the carry never exceeds 0xFFFE, and 0xFFFF * 0xFFFF + 0xFFFE =
        // 0xFFFEFFFF.
        const mp_word w = static_cast<mp_word>(dp[ix]) * d + k;
        dp[ix] = lo_digit(w);
        k = hi_digit(w);
    }
    if (k != 0U) {
        const std::int32_t res = s_mp_grow(a, used + 1U);
        if (res != MP_ERR_NONE) {
            return res;
        }
        // Goes through a->digits, as dp may point to the array that growth released.
        a->digits[used] = static_cast<mp_digit>(k);
        a->used = used + 1U;
    }
    // Needed for d = 0, which turns every digit to zero.
    s_mp_clamp(a);
    return MP_ERR_NONE;
}

// Returns e when the magnitude is 2^e, otherwise -1; the sign is not examined. The digits 0, 1
// give 16.
std::int32_t s_mp_ispow2(const mp_integer *b)
{
    if (missing(b)) {
        return -1;
    }
    const std::uint32_t top = b->used - 1U;
    const mp_word d = b->digits[top];
    // d & (d - 1) clears the lowest set bit, so a nonzero result means at least two bits are set.
    if (d == 0U || (d & (d - 1U)) != 0U) {
        return -1;
    }
    for (std::uint32_t ix = 0U; ix < top; ++ix) {
        if (b->digits[ix] != 0U) {
            return -1;
        }
    }
    if (top > (0x7FFFFFFFU - 15U) / DIGIT_BIT) {
        return -1;  // exponent would not fit the result type
    }
    std::int32_t e = static_cast<std::int32_t>(top * DIGIT_BIT);
    for (mp_word v = d; v > 1U; v >>= 1U) {
        ++e;
    }
    return e;
}
