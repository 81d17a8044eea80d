// Modular exponentiation for odd moduli: Montgomery products on wide limbs.

#include "bignum/mpi.h"

#include "bignum/mpi_internal.h"
#include "common/secure_wipe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 mont_u128;
#endif

// Exponent bits per window. On 64-bit limbs and the tool's 2048-bit
// exponents 4, 5 and 6 bits measured within 2 % of each other (fewer
// multiplications against a larger table to fill and to read whole: 2574,
// 2487 and 2451 products); 5 bits kept, as the Barrett path takes, with
// half the table of 6 bits to read at every window.
constexpr std::uint32_t MONT_WINDOW_BITS = 5U;
constexpr std::uint32_t MONT_TABLE_SIZE = 1U << MONT_WINDOW_BITS;

// Limbs of the working room kept on the stack: the room of a 4096-bit
// modulus on 64-bit limbs (the table and six working values); larger
// moduli take the room from the heap.
constexpr std::size_t MONT_LOCAL_BYTES = 8U * ((MONT_TABLE_SIZE + 6U) * 64U + 1U);

// The working room of one exponentiation with an n-limb modulus. Every value
// is a fixed n-limb array (t one limb more), nothing is clamped, and every
// product and table read does the same work whatever the limbs hold.
template <typename L>
struct mont_room {
    std::uint32_t n;  // limbs of the modulus
    L minv;           // -m^-1 mod 2^(limb bits)
    L *mod;           // the modulus
    L *r2;            // R^2 mod m, R = 2^(limb bits * n)
    L *unit;          // the number 1
    L *table;         // MONT_TABLE_SIZE entries: x^e * R mod m
    L *acc;           // the accumulator, in Montgomery form
    L *sel;           // the table entry read for a window
    L *t;             // a product's u limbs, then its n + 1 limbs above R
};

template <typename L>
constexpr std::uint32_t limb_bits()
{
    return 8U * static_cast<std::uint32_t>(sizeof(L));
}

template <typename L>
constexpr std::uint32_t digits_per_limb()
{
    return static_cast<std::uint32_t>(sizeof(L) / sizeof(mp_digit));
}

template <typename L>
std::size_t room_limbs(std::uint32_t n)
{
    return static_cast<std::size_t>(MONT_TABLE_SIZE + 6U) * n + 1U;
}

// dst (n limbs) = the used digits of src, zero above them.
template <typename L>
void limbs_from_digits(L *dst, std::uint32_t n, const mp_digit *src, std::uint32_t used)
{
    constexpr std::uint32_t per = digits_per_limb<L>();
    std::memset(dst, 0, n * sizeof(L));
    for (std::uint32_t ix = 0U; ix < used && ix < n * per; ++ix) {
        dst[ix / per] |= static_cast<L>(static_cast<L>(src[ix]) << (DIGIT_BIT * (ix % per)));
    }
}

// -m0^-1 mod 2^(limb bits) for an odd m0: Newton's step x(2 - m0 x) doubles
// the correct low bits, and m0 itself is its own inverse modulo 8.
template <typename L>
L neg_inverse(L m0)
{
    L inv = m0;
    for (std::uint32_t good = 3U; good < limb_bits<L>(); good *= 2U) {
        inv = static_cast<L>(inv * static_cast<L>(2U - m0 * inv));
    }
    return static_cast<L>(0U - inv);
}

// dst = t - m when t >= m, else t, for the n + 1 limbs of t below 2m: the
// subtraction always runs, and which value is kept is chosen under a mask
// (t is kept when t - m goes below zero: t[n] = 0 and a borrow out).
template <typename L, typename D>
void subtract_modulus_masked(const mont_room<L> *mr, const L *t, L *dst)
{
    constexpr std::uint32_t w = limb_bits<L>();
    const std::uint32_t n = mr->n;
    const L *m = mr->mod;
    L borrow = 0U;
    for (std::uint32_t j = 0U; j < n; ++j) {
        const D d = static_cast<D>(t[j]) - m[j] - borrow;
        dst[j] = static_cast<L>(d);
        borrow = static_cast<L>((d >> w) & 1U);
    }
    const L keep_t = ct_opaque(static_cast<L>(0U - (borrow & static_cast<L>(~t[n]) & 1U)));
    for (std::uint32_t j = 0U; j < n; ++j) {
        dst[j] = static_cast<L>((t[j] & keep_t) | (dst[j] & static_cast<L>(~keep_t)));
    }
}

// (acc2, acc) += p: a column sum of three limbs, the third counting the
// carries out of the first two (a comparison, which compiles to a carry
// flag, not a branch).
template <typename L, typename D>
inline void column_add(D *acc, L *acc2, D p)
{
    *acc += p;
    *acc2 = static_cast<L>(*acc2 + static_cast<L>(*acc < p));
}

// The column sum moved down one limb: its low limb is done.
template <typename L, typename D>
inline void column_next(D *acc, L *acc2)
{
    *acc = (*acc >> limb_bits<L>()) | (static_cast<D>(*acc2) << limb_bits<L>());
    *acc2 = 0U;
}

// dst = a * b * R^-1 mod m for a, b below m, all n limbs; dst may be a or b.
// Montgomery's product by finely integrated product scanning (Koc, Acar and
// Kaliski 1996; the Handbook of Applied Cryptography, 14.36, column by
// column): column c sums a[j] b[c-j] and u[j] m[c-j] in a three-limb sum,
// and in the low n columns u[c] is chosen to make the column's low limb
// zero. Column sums carry no chain through memory, which keeps the limbs in
// registers. The n + 1 limbs above R (in t, over the u no longer needed)
// are below 2m, so t[n] is 0 or 1, and one subtraction of m, kept or not
// under a mask, leaves the result below m.
template <typename L, typename D>
void mont_mul(mont_room<L> *mr, const L *a, const L *b, L *dst)
{
    const std::uint32_t n = mr->n;
    const L *m = mr->mod;
    const L minv = mr->minv;
    L *u = mr->t;
    D acc = 0U;
    L acc2 = 0U;
    for (std::uint32_t c = 0U; c < n; ++c) {
        for (std::uint32_t j = 0U; j < c; ++j) {
            column_add(&acc, &acc2, static_cast<D>(a[j]) * b[c - j]);
            column_add(&acc, &acc2, static_cast<D>(u[j]) * m[c - j]);
        }
        column_add(&acc, &acc2, static_cast<D>(a[c]) * b[0]);
        const L uc = static_cast<L>(static_cast<L>(acc) * minv);
        u[c] = uc;
        column_add(&acc, &acc2, static_cast<D>(uc) * m[0]);
        column_next(&acc, &acc2);
    }
    for (std::uint32_t c = n; c + 1U < 2U * n; ++c) {
        for (std::uint32_t j = c - n + 1U; j < n; ++j) {
            column_add(&acc, &acc2, static_cast<D>(a[j]) * b[c - j]);
            column_add(&acc, &acc2, static_cast<D>(u[j]) * m[c - j]);
        }
        u[c - n] = static_cast<L>(acc);  // u[c - n] was last read in column c - 1
        column_next(&acc, &acc2);
    }
    u[n - 1U] = static_cast<L>(acc);
    u[n] = static_cast<L>(acc >> limb_bits<L>());
    subtract_modulus_masked<L, D>(mr, u, dst);
}

// dst = table[win], by a read of every entry under masks.
template <typename L>
void table_read(mont_room<L> *mr, std::uint32_t win, L *dst)
{
    const std::uint32_t n = mr->n;
    std::memset(dst, 0, n * sizeof(L));
    for (std::uint32_t e = 0U; e < MONT_TABLE_SIZE; ++e) {
        const L take = static_cast<L>(ct_mask_equal(e, win));
        const L *entry = mr->table + static_cast<std::size_t>(e) * n;
        for (std::uint32_t j = 0U; j < n; ++j) {
            dst[j] = static_cast<L>(dst[j] | (entry[j] & take));
        }
    }
}

// The table x^e * R mod m for e below MONT_TABLE_SIZE, x below m; x^0 is
// R mod m, which for the modulus 1 is 0.
template <typename L, typename D>
void table_fill(mont_room<L> *mr, const mp_integer *x)
{
    const std::uint32_t n = mr->n;
    L *base = mr->table + n;
    mont_mul<L, D>(mr, mr->r2, mr->unit, mr->table);
    limbs_from_digits(mr->sel, n, x->digits, x->used);
    mont_mul<L, D>(mr, mr->sel, mr->r2, base);
    for (std::uint32_t e = 2U; e < MONT_TABLE_SIZE; ++e) {
        L *entry = mr->table + static_cast<std::size_t>(e) * n;
        mont_mul<L, D>(mr, entry - n, base, entry);
    }
}

// acc = x^b * R mod m, left to right over fixed windows: every window takes
// MONT_WINDOW_BITS squarings and one multiplication by its table entry,
// whatever its value; the top window is read straight into acc.
template <typename L, typename D>
void mont_windows(mont_room<L> *mr, const mp_integer *b)
{
    const std::uint32_t nbits = b->used * DIGIT_BIT;
    const std::uint32_t nwin = (nbits + MONT_WINDOW_BITS - 1U) / MONT_WINDOW_BITS;
    std::uint32_t pos = (nwin - 1U) * MONT_WINDOW_BITS;
    table_read(mr, exp_window(b, pos, MONT_WINDOW_BITS), mr->acc);
    while (pos > 0U) {
        pos -= MONT_WINDOW_BITS;
        for (std::uint32_t sq = 0U; sq < MONT_WINDOW_BITS; ++sq) {
            mont_mul<L, D>(mr, mr->acc, mr->acc, mr->acc);
        }
        table_read(mr, exp_window(b, pos, MONT_WINDOW_BITS), mr->sel);
        mont_mul<L, D>(mr, mr->acc, mr->sel, mr->acc);
    }
}

// R^2 mod m as n limbs, through the facility's own division (the modulus is
// public, so its variable time reveals nothing of the key).
template <typename L>
std::int32_t r2_limbs(const mp_integer *m, std::uint32_t n, L *dst)
{
    mp_integer r2 = {0U, 0U, 0U, nullptr};
    std::int32_t res = mp_init(&r2);
    if (res == MP_ERR_NONE) {
        res = s_mp_add_d(&r2, 1U);
    }
    if (res == MP_ERR_NONE) {
        res = s_mp_lshd(&r2, 2U * n * digits_per_limb<L>());
    }
    if (res == MP_ERR_NONE) {
        res = mp_mod(&r2, m, &r2);
    }
    if (res == MP_ERR_NONE) {
        limbs_from_digits(dst, n, r2.digits, r2.used);
    }
    mp_clear(&r2);
    return res;
}

// Lays the room out over the limbs at room and loads the modulus.
template <typename L>
void room_lay_out(mont_room<L> *mr, L *room, const mp_integer *m)
{
    const std::uint32_t n = mr->n;
    mr->mod = room;
    mr->r2 = mr->mod + n;
    mr->unit = mr->r2 + n;
    mr->acc = mr->unit + n;
    mr->sel = mr->acc + n;
    mr->table = mr->sel + n;
    mr->t = mr->table + static_cast<std::size_t>(MONT_TABLE_SIZE) * n;
    limbs_from_digits(mr->mod, n, m->digits, m->used);
    mr->unit[0] = 1U;
    mr->minv = neg_inverse(mr->mod[0]);
}

// s = the n limbs of src as digits (k of them), clamped: only the result is.
template <typename L>
void limbs_to_result(const L *src, std::uint32_t k, mp_integer *s)
{
    constexpr std::uint32_t per = digits_per_limb<L>();
    for (std::uint32_t ix = 0U; ix < k; ++ix) {
        s->digits[ix] = static_cast<mp_digit>(src[ix / per] >> (DIGIT_BIT * (ix % per)));
    }
    s->used = k;
    s->sign = 0U;
    s_mp_clamp(s);
}

template <typename L, typename D>
std::int32_t exptmod_mont(const mp_integer *x, const mp_integer *b, const mp_integer *m, mp_integer *s)
{
    if (missing(x) || missing(b) || missing(m) || missing(s)) {
        return MP_ERR_INPUT;
    }
    if ((m->digits[0] & 1U) == 0U || m->used > MP_MAX_MODULUS_DIGITS || m->sign != 0U) {
        return MP_ERR_RANGE;
    }
    const std::uint32_t k = m->used;
    mont_room<L> mr;
    mr.n = (k + digits_per_limb<L>() - 1U) / digits_per_limb<L>();
    const std::size_t nlimbs = room_limbs<L>(mr.n);
    L local[MONT_LOCAL_BYTES / sizeof(L)];
    L *room = (nlimbs <= MONT_LOCAL_BYTES / sizeof(L)) ? local : static_cast<L *>(std::malloc(nlimbs * sizeof(L)));
    if (room == nullptr) {
        return MP_ERR_MEMORY;
    }
    std::memset(room, 0, nlimbs * sizeof(L));
    room_lay_out(&mr, room, m);
    std::int32_t res = r2_limbs(m, mr.n, mr.r2);
    if (res == MP_ERR_NONE) {
        res = s_mp_grow(s, k);
    }
    if (res == MP_ERR_NONE) {
        table_fill<L, D>(&mr, x);
        mont_windows<L, D>(&mr, b);
        mont_mul<L, D>(&mr, mr.acc, mr.unit, mr.acc);  // out of Montgomery form
        limbs_to_result(mr.acc, k, s);
    }
    if (room == local) {
        secure_wipe(room, nlimbs * sizeof(L));
    } else {
        wipe_free(room, nlimbs * sizeof(L));
    }
    return res;
}

}  // namespace

std::int32_t s_mp_exptmod_odd(const mp_integer *x, const mp_integer *b, const mp_integer *m, mp_integer *s)
{
#if defined(__SIZEOF_INT128__)
    return exptmod_mont<std::uint64_t, mont_u128>(x, b, m, s);
#else
    return exptmod_mont<std::uint32_t, std::uint64_t>(x, b, m, s);
#endif
}

std::int32_t s_mp_exptmod_odd32(const mp_integer *x, const mp_integer *b, const mp_integer *m, mp_integer *s)
{
    return exptmod_mont<std::uint32_t, std::uint64_t>(x, b, m, s);
}
