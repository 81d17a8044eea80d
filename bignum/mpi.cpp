#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"
#include "bignum/mpi_kern.h"
#include "common/secure_wipe.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(mp_digit) == 2U, "digits are 16 bits");
static_assert(sizeof(mp_word) == 4U, "intermediate words are 32 bits");
static_assert(static_cast<mp_word>(0xFFFFU) * 0xFFFFU + 0xFFFFU + 0xFFFFU == 0xFFFFFFFFU,
              "a digit product plus two digits fits one word");

namespace {

constexpr std::uint32_t DIGIT_BIT = 16U;
constexpr mp_word RADIX = 0x10000U;
constexpr mp_word DIGIT_MASK = 0xFFFFU;
constexpr std::uint32_t DEFAULT_PREC = 64U;
constexpr std::uint32_t U32_MAX = 0xFFFFFFFFU;

static_assert(16U * (MP_MAX_MODULUS_DIGITS + 1U) <= 0xFFFFU, "Barrett truncation width fits 16 bits");

// Capacity of a fresh integer and granule of every growth.
std::uint32_t s_mp_defprec = DEFAULT_PREC;

inline mp_digit lo_digit(mp_word w) { return static_cast<mp_digit>(w & DIGIT_MASK); }
inline mp_word hi_digit(mp_word w) { return w >> DIGIT_BIT; }

inline bool is_zero(const mp_integer *a) { return a->used == 1U && a->digits[0] == 0U; }

// A missing record, or one already released, cannot be read.
inline bool missing(const mp_integer *a) { return a == nullptr || a->digits == nullptr; }

mp_digit *alloc_digits(std::uint32_t count)
{
    return static_cast<mp_digit *>(std::calloc(count, sizeof(mp_digit)));
}

// Every digit array is wiped over its whole capacity before it is released.
void free_digits(mp_digit *dp, std::uint32_t capacity)
{
    wipe_free(dp, static_cast<std::size_t>(capacity) * sizeof(mp_digit));
}

void s_mp_clamp(mp_integer *a)
{
    std::uint32_t used = a->used;
    while (used > 1U && a->digits[used - 1U] == 0U) {
        --used;
    }
    a->used = used;
}

void s_mp_exch(mp_integer *a, mp_integer *b)
{
    const mp_integer t = *a;
    *a = *b;
    *b = t;
}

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

// ---------------------------------------------------------------------------
// Creation, copy and release

std::int32_t mp_init(mp_integer *a)
{
    return mp_init_size(a, s_mp_defprec);
}

std::int32_t mp_init_size(mp_integer *a, std::uint32_t prec)
{
    if (a == nullptr || prec == 0U) {
        return MP_ERR_INPUT;
    }
    mp_digit *dp = alloc_digits(prec);
    if (dp == nullptr) {
        // Leave a released record behind, so that mp_clear on it is harmless.
        a->sign = 0U;
        a->capacity = 0U;
        a->used = 0U;
        a->digits = nullptr;
        return MP_ERR_MEMORY;
    }
    a->sign = 0U;
    a->capacity = prec;
    a->used = 1U;
    a->digits = dp;
    return MP_ERR_NONE;
}

std::int32_t mp_init_copy(mp_integer *a, const mp_integer *from)
{
    if (a == nullptr || missing(from)) {
        return MP_ERR_INPUT;
    }
    if (a == from) {
        return MP_ERR_NONE;
    }
    mp_digit *dp = alloc_digits(from->used);
    if (dp == nullptr) {
        a->sign = 0U;
        a->capacity = 0U;
        a->used = 0U;
        a->digits = nullptr;
        return MP_ERR_MEMORY;
    }
    std::memcpy(dp, from->digits, static_cast<std::size_t>(from->used) * sizeof(mp_digit));
    a->sign = from->sign;
    a->capacity = from->used;
    a->used = from->used;
    a->digits = dp;
    return MP_ERR_NONE;
}

void mp_clear(mp_integer *a)
{
    if (a == nullptr) {
        return;
    }
    free_digits(a->digits, a->capacity);
    a->digits = nullptr;
    a->used = 0U;
    a->capacity = 0U;
}

std::int32_t mp_copy(const mp_integer *from, mp_integer *to)
{
    if (missing(from) || to == nullptr) {
        return MP_ERR_INPUT;
    }
    if (from == to) {
        return MP_ERR_NONE;
    }
    const std::size_t n = from->used;
    if (to->digits != nullptr && to->capacity >= from->used) {
        std::memset(to->digits + n, 0, (to->capacity - n) * sizeof(mp_digit));
        std::memcpy(to->digits, from->digits, n * sizeof(mp_digit));
    } else {
        mp_digit *dp = alloc_digits(from->used);
        if (dp == nullptr) {
            return MP_ERR_MEMORY;
        }
        std::memcpy(dp, from->digits, n * sizeof(mp_digit));
        free_digits(to->digits, to->capacity);
        to->digits = dp;
        to->capacity = from->used;
    }
    to->used = from->used;
    to->sign = from->sign;
    return MP_ERR_NONE;
}

void mp_zero(mp_integer *a)
{
    if (missing(a)) {
        return;
    }
    std::memset(a->digits, 0, static_cast<std::size_t>(a->capacity) * sizeof(mp_digit));
    a->used = 1U;
    a->sign = 0U;
}

void mp_set(mp_integer *a, mp_digit d)
{
    if (missing(a)) {
        return;
    }
    mp_zero(a);
    a->digits[0] = d;
}

// ---------------------------------------------------------------------------
// Byte strings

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

// ---------------------------------------------------------------------------
// Comparison, precision, messages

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

// ---------------------------------------------------------------------------
// Digit and bit helpers

std::int32_t s_mp_grow(mp_integer *a, std::uint32_t n)
{
    if (a == nullptr) {
        return MP_ERR_INPUT;
    }
    if (a->capacity >= n) {
        return MP_ERR_NONE;
    }
    const std::uint32_t prec = s_mp_defprec;
    if (n > U32_MAX - (prec - 1U)) {
        return MP_ERR_MEMORY;
    }
    const std::uint32_t cap = ((n + prec - 1U) / prec) * prec;
    mp_digit *dp = alloc_digits(cap);
    if (dp == nullptr) {
        return MP_ERR_MEMORY;
    }
    if (a->digits != nullptr) {
        std::memcpy(dp, a->digits, static_cast<std::size_t>(a->used) * sizeof(mp_digit));
    }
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
    const std::uint32_t extra = (bits != 0U && (top >> (DIGIT_BIT - bits)) != 0U) ? 1U : 0U;
    if (nd > U32_MAX - extra - a->used) {
        return MP_ERR_MEMORY;
    }
    // Make room for the whole result first, so that a failure changes nothing.
    std::int32_t res = s_mp_grow(a, a->used + nd + extra);
    if (res != MP_ERR_NONE) {
        return res;
    }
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
        while (ix-- > 0U) {
            const mp_word w = dp[ix];
            dp[ix] = static_cast<mp_digit>((w >> bits) | (carry << (DIGIT_BIT - bits)));
            carry = w & mask;
        }
    }
    s_mp_clamp(a);
}

void s_mp_mod_2d(mp_integer *a, std::uint32_t d)
{
    if (missing(a)) {
        return;
    }
    const std::uint32_t nd = d / DIGIT_BIT;
    if (nd >= a->used) {
        return;
    }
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
        const mp_word w = static_cast<mp_word>(dp[ix]) * d + k;
        dp[ix] = lo_digit(w);
        k = hi_digit(w);
    }
    if (k != 0U) {
        const std::int32_t res = s_mp_grow(a, used + 1U);
        if (res != MP_ERR_NONE) {
            return res;
        }
        a->digits[used] = static_cast<mp_digit>(k);
        a->used = used + 1U;
    }
    s_mp_clamp(a);
    return MP_ERR_NONE;
}

std::int32_t s_mp_ispow2(const mp_integer *b)
{
    if (missing(b)) {
        return -1;
    }
    const std::uint32_t top = b->used - 1U;
    const mp_word d = b->digits[top];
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

// ---------------------------------------------------------------------------
// Working memory and column sums of the products and the reduction

namespace {

// Room on the stack for the column sums and digit buffers of operands of a
// few hundred digits (a 2048-bit modulus needs about half of it); larger
// operands take their working memory from the heap.
constexpr std::size_t SCRATCH_LOCAL_WORDS = 1024U;
constexpr std::size_t SCRATCH_LOCAL_DIGITS = 1024U;

// The working memory of one product or reduction. It holds values derived
// from the operands (key material), so it is wiped before it is let go.
struct mp_scratch {
    mp_word *words;
    mp_digit *digits;
    std::size_t nwords;
    std::size_t ndigits;
    mp_word local_words[SCRATCH_LOCAL_WORDS];
    mp_digit local_digits[SCRATCH_LOCAL_DIGITS];
};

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
constexpr std::uint64_t padded_len(std::uint32_t n)
{
    return static_cast<std::uint64_t>(n) + 2U * MP_KERN_PAD;
}

// t[0..nt) += columns c0 .. c0 + nt - 1 of a * b (t[x] is column c0 + x),
// through the column sums lo and hi (nt + MP_KERN_PAD words each), at most
// MP_KERN_MAX_ROWS digits of b at a time; a is padded (padded_copy).
// Products below column c0, and whatever carries out of the top column, are
// dropped.
void mul_columns(mp_digit *t, std::uint32_t nt, const mp_word *a, std::uint32_t ua, const mp_digit *b,
                 std::uint32_t ub, std::uint32_t c0, mp_word *lo, mp_word *hi)
{
    const std::size_t nsum = static_cast<std::size_t>(nt) + MP_KERN_PAD;
    for (std::uint32_t jb = 0U; jb < ub; jb += MP_KERN_MAX_ROWS) {
        const std::uint32_t je = (ub - jb > MP_KERN_MAX_ROWS) ? jb + MP_KERN_MAX_ROWS : ub;
        std::memset(lo, 0, nsum * sizeof(mp_word));
        std::memset(hi, 0, nsum * sizeof(mp_word));
        mp_kern_mul_cols(a, ua, b, jb, je, c0, c0 + nt, lo, hi);
        fold_columns(t, nt, lo, hi, 0U);
    }
}

// The working room of a product of nt digits with a as its first factor:
// two column-sum arrays (lo, hi) of nsum words each and a's digits as padded
// words (pa), all in sc, and the fresh result t of exactly nt digits.
struct mp_product_room {
    mp_word *lo;
    mp_word *hi;
    mp_word *pa;  // a working copy the squaring may change
    std::size_t nsum;
};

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

}  // namespace

// ---------------------------------------------------------------------------
// Magnitude arithmetic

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

// ---------------------------------------------------------------------------
// Signed arithmetic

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

// ---------------------------------------------------------------------------
// Barrett reduction and modular exponentiation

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
