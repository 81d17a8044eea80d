#ifndef KIVO_MPI_INTERNAL_H
#define KIVO_MPI_INTERNAL_H

#include "bignum/mpi.h"
#include "bignum/mpi_kern.h"

#include <cstddef>
#include <cstdint>

// Internal operations of the integer facility, declared here so that the
// tests can reach them. Everything acts on magnitudes unless stated; shift
// counts are in digits (lshd/rshd) or bits (the _2d helpers).

// Largest modulus (in digits) that Barrett reduction and mp_exptmod accept:
// the truncation width 16 * (k + 1) bits must stay below 65536.
constexpr std::uint32_t MP_MAX_MODULUS_DIGITS = 4094U;

// s = x^b mod m for an odd modulus m and x below m, by Montgomery products
// on limbs of 64 bits (32 bits where the compiler has no 128-bit product),
// in the same fixed windows and masked table reads as mp_exptmod.
std::int32_t s_mp_exptmod_odd(const mp_integer *x, const mp_integer *b, const mp_integer *m, mp_integer *s);
// The same on 32-bit limbs whatever the compiler has.
std::int32_t s_mp_exptmod_odd32(const mp_integer *x, const mp_integer *b, const mp_integer *m, mp_integer *s);
// x = x mod m for 0 <= x < b^(2k), with mu = floor(b^(2k) / m), k = used(m).
std::int32_t s_mp_reduce(mp_integer *x, const mp_integer *m, const mp_integer *mu);
// a = |a| * |b|, sign 0; a keeps its old value on failure.
std::int32_t s_mp_mul(mp_integer *a, const mp_integer *b);
// a = a^2, sign 0; a keeps its old value on failure.
std::int32_t s_mp_sqr(mp_integer *a);
// a = |a| / |b|, b = |a| mod |b|, both sign 0.
std::int32_t s_mp_div(mp_integer *a, mp_integer *b);
// |a| = |a| - |b|; MP_ERR_RANGE when |b| > |a|.
std::int32_t s_mp_sub(mp_integer *a, const mp_integer *b);
// e when |b| = 2^e, else -1.
std::int32_t s_mp_ispow2(const mp_integer *b);

std::int32_t s_mp_grow(mp_integer *a, std::uint32_t n);
std::int32_t s_mp_lshd(mp_integer *a, std::uint32_t n);
void s_mp_rshd(mp_integer *a, std::uint32_t n);
std::int32_t s_mp_mul_2d(mp_integer *a, std::uint32_t d);
void s_mp_div_2d(mp_integer *a, std::uint32_t d);
void s_mp_mod_2d(mp_integer *a, std::uint32_t d);
std::int32_t s_mp_add_d(mp_integer *a, mp_digit d);
std::int32_t s_mp_mul_d(mp_integer *a, mp_digit d);

// ---------------------------------------------------------------------------
// Shared by the facility's own files; not for its callers.

static_assert(sizeof(mp_digit) == 2U, "digits are 16 bits");
static_assert(sizeof(mp_word) == 4U, "intermediate words are 32 bits");
static_assert(static_cast<mp_word>(0xFFFFU) * 0xFFFFU + 0xFFFFU + 0xFFFFU == 0xFFFFFFFFU,
              "a digit product plus two digits fits one word");

constexpr std::uint32_t DIGIT_BIT = 16U;
constexpr mp_word RADIX = 0x10000U;
constexpr mp_word DIGIT_MASK = 0xFFFFU;
constexpr std::uint32_t U32_MAX = 0xFFFFFFFFU;

inline mp_digit lo_digit(mp_word w) { return static_cast<mp_digit>(w & DIGIT_MASK); }
inline mp_word hi_digit(mp_word w) { return w >> DIGIT_BIT; }

inline bool is_zero(const mp_integer *a) { return a->used == 1U && a->digits[0] == 0U; }

// A missing record, or one already released, cannot be read.
inline bool missing(const mp_integer *a) { return a == nullptr || a->digits == nullptr; }

mp_digit *alloc_digits(std::uint32_t count);
// Every digit array is wiped over its whole capacity before it is released.
void free_digits(mp_digit *dp, std::uint32_t capacity);

void s_mp_clamp(mp_integer *a);
void s_mp_exch(mp_integer *a, mp_integer *b);
std::int32_t s_mp_cmp(const mp_integer *a, const mp_integer *b);
std::int32_t s_mp_pad(mp_integer *a, std::uint32_t n);
// Add the carry k (at most one digit) into a from digit ix upward; a carry
// out of the top digit becomes a new top digit 1.
std::int32_t ripple_carry(mp_integer *a, std::uint32_t ix, mp_word k);
std::int32_t s_mp_add(mp_integer *a, const mp_integer *b);

// Hides a value from the optimiser, so that a selection under it stays
// arithmetic and is not turned back into a branch.
template <typename T>
inline T ct_opaque(T v)
{
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// All ones when a == b, else 0, without a branch.
inline std::uint64_t ct_mask_equal(std::uint32_t a, std::uint32_t b)
{
    const std::uint32_t d = a ^ b;
    return ct_opaque(static_cast<std::uint64_t>(((d | (0U - d)) >> 31U)) - 1U);
}

// The exponentiation window of the exponent's bits [pos, pos + bits), bits
// beyond its digits in use taken as zero; bits is at most DIGIT_BIT. Which
// digits are read depends on pos alone.
std::uint32_t exp_window(const mp_integer *b, std::uint32_t pos, std::uint32_t bits);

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

void scratch_release(mp_scratch *s);
// Takes nwords column-sum words and ndigits zero digits.
std::int32_t scratch_take(mp_scratch *s, std::uint64_t nwords, std::uint64_t ndigits);

// t[x] += (lo[x] + hi[x - 1]) * 2^shift for x in [0, nt), with carries; lo
// is used up. The column values come from the kernels (below 2^32, see
// mpi_kern.h); what carries out of the top column is dropped. The carry
// chain is the one serial step of a product: the two halves run as
// independent chains that the processor overlaps, and the lower half's
// carry (below 2^16) is then rippled into the upper half, where it nearly
// always stops after one digit.
void fold_columns(mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi, std::uint32_t shift);
// The same on one carry chain through every column: the work depends on nt
// alone.
void fold_columns_fixed(mp_digit *t, std::uint32_t nt, mp_word *lo, const mp_word *hi, std::uint32_t shift);

// Widens n digits into dst between MP_KERN_PAD zero words on each side, as
// the kernels read them; dst has room for padded_len(n) words. Returns
// where the digits start.
mp_word *padded_copy(mp_word *dst, const mp_digit *src, std::uint32_t n);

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
                 std::uint32_t ub, std::uint32_t c0, mp_word *lo, mp_word *hi);
// The same with every row of b taken and the fixed fold: the work depends on
// the lengths alone, not on the digits.
void mul_columns_fixed(mp_digit *t, std::uint32_t nt, const mp_word *a, std::uint32_t ua, const mp_digit *b,
                       std::uint32_t ub, std::uint32_t c0, mp_word *lo, mp_word *hi);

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
                               mp_product_room *room);

#endif
