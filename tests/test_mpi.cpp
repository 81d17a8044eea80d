// The multiple-precision integer facility: arithmetic, errors, record invariants and exponentiation.
#include "bignum/mpi.h"
#include "bignum/mpi_internal.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// An integer that is released when it goes out of scope.
struct Mp {
    // Open to the tests, which read used, capacity, sign and digits directly and sometimes set the
    // sign by hand. Code that writes these fields has to keep the rules expect_valid checks.
    mp_integer v;
    // EXPECT and not ASSERT, because googletest's fatal assertions return from the function and
    // cannot be used in a constructor. The other constructors delegate to this one, so the record
    // is initialised before a value is loaded into it.
    Mp() { EXPECT_EQ(mp_init(&v), MP_ERR_NONE); }
    explicit Mp(long long x) : Mp() { set(x); }
    // Optional '-' followed by big-endian hexadecimal digits.
    explicit Mp(const std::string &hex) : Mp() { set_hex(hex); }
    ~Mp() { mp_clear(&v); }
    // A member-wise copy would share the digit array, and both destructors would then release it.
    // Tests that need a second record with the same value go through mp_copy.
    Mp(const Mp &) = delete;
    Mp &operator=(const Mp &) = delete;
    mp_integer *p() { return &v; }

    void set_bytes(const kt::Bytes &b, bool negative = false)
    {
        ASSERT_EQ(mp_read_unsigned_bin(&v, b.data(), static_cast<std::int32_t>(b.size())), MP_ERR_NONE);
        // The byte string carries only the magnitude, so the sign is set after the read. Zero
        // stays positive even when negative is asked for, since a negative zero breaks the record
        // invariants.
        v.sign = (negative && mp_cmp_z(&v) != 0) ? 1U : 0U;
    }
    void set(long long x)
    {
        // The magnitude is formed by unsigned subtraction, which is defined even for the smallest
        // long long, whose negation does not fit the signed type. For -258 the magnitude is 258,
        // the eight bytes end in 01 02, and the sign is added by set_bytes.
        unsigned long long mag = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
        kt::Bytes b(8);
        for (int i = 7; i >= 0; --i) {
            b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mag);
            mag >>= 8U;
        }
        set_bytes(b, x < 0);
    }
    void set_hex(const std::string &hex)
    {
        const bool negative = !hex.empty() && hex[0] == '-';
        std::string h = negative ? hex.substr(1) : hex;
        // Two hexadecimal digits make a byte, so an odd count gets a leading zero: "20000" is read
        // as "020000". pow2_hex depends on this, as it returns any number of digits.
        if (h.size() % 2U != 0U) {
            h = "0" + h;
        }
        set_bytes(kt::from_hex(h), negative);
    }
    // A number from explicit digits, least significant first.
    void set_digits(const std::vector<mp_digit> &d)
    {
        // Room comes first, because the loop below writes straight into the array. mp_zero then
        // clears the earlier value, so that a shorter number does not inherit digits above its own
        // length.
        ASSERT_EQ(s_mp_grow(&v, static_cast<std::uint32_t>(d.size())), MP_ERR_NONE);
        mp_zero(&v);
        for (std::size_t i = 0; i < d.size(); ++i) {
            v.digits[i] = d[i];
        }
        v.used = static_cast<std::uint32_t>(d.size());
        // Drops zero digits at the top but keeps at least one: {5, 0, 0} ends with used = 1. The
        // vector must hold at least one digit, since an empty one would leave used at 0.
        while (v.used > 1U && v.digits[v.used - 1U] == 0U) {
            --v.used;
        }
    }
};

// Signed hexadecimal of an integer, most significant byte first.
std::string hex(const mp_integer *a)
{
    // The size call gives the exact byte count, so zero prints as "00" and -258 as "-0102". Each
    // value has one spelling, which lets the tests compare numbers as text, sign included, without
    // relying on mp_cmp.
    kt::Bytes b(static_cast<std::size_t>(mp_unsigned_bin_size(a)));
    EXPECT_EQ(mp_to_unsigned_bin(a, b.data()), MP_ERR_NONE);
    return (a->sign != 0U ? "-" : "") + kt::to_hex(b);
}

long long to_ll(const mp_integer *a)
{
    // Four 16-bit digits fill the 64-bit accumulator; a fifth would push the top one out. The
    // check records a failure but does not stop the conversion. Digits are taken from the top
    // down, so {0, 1} becomes 1 * 65536 + 0.
    EXPECT_LE(a->used, 4U);
    unsigned long long mag = 0;
    for (std::uint32_t i = a->used; i-- > 0U;) {
        mag = (mag << 16U) | a->digits[i];
    }
    return a->sign != 0U ? -static_cast<long long>(mag) : static_cast<long long>(mag);
}

// The record invariants every operation must keep.
void expect_valid(const mp_integer *a)
{
    // The order matters: the pointer is checked before digits are read, and used >= 1 before used
    // - 1 serves as an index. A failed ASSERT leaves only this helper, so the calling test carries
    // on with its next statement.
    ASSERT_NE(a->digits, nullptr);
    ASSERT_GE(a->used, 1U);
    ASSERT_LE(a->used, a->capacity);
    if (a->used > 1U) {
        EXPECT_NE(a->digits[a->used - 1U], 0U) << "top digit zero";
    }
    for (std::uint32_t i = a->used; i < a->capacity; ++i) {
        ASSERT_EQ(a->digits[i], 0U) << "digit " << i << " above used is not zero";
    }
    // Zero has a single form: one digit of value 0 and a clear sign. Operations that cancel to
    // zero, such as -5 mod 5, must drop the sign of their operand to pass here.
    if (a->used == 1U && a->digits[0] == 0U) {
        EXPECT_EQ(a->sign, 0U) << "negative zero";
    }
}

std::vector<mp_digit> random_digits(std::mt19937 &rng, std::size_t n)
{
    std::vector<mp_digit> d(n);
    for (auto &x : d) {
        x = static_cast<mp_digit>(rng());
    }
    // A zero on top would be trimmed by set_digits and the number would have fewer digits than
    // asked for. The generator belongs to the caller and is seeded with a constant, so a failing
    // case comes back on the next run; an added draw changes all later inputs of that test.
    if (n > 0 && d[n - 1] == 0U) {
        d[n - 1] = 1U;
    }
    return d;
}

// b^n - 1: n digits of 0xFFFF.
std::vector<mp_digit> all_ones(std::size_t n) { return std::vector<mp_digit>(n, 0xFFFFU); }

// mu = floor(b^(2k) / m), the Barrett constant.
void barrett_mu(const mp_integer *m, Mp &mu)
{
    // Builds b^(2k) by moving a 1 up by 2k digits, then divides in place. For the one-digit
    // modulus 7, k is 1 and mu = floor(4294967296 / 7) = 613566756. k is m->used, so m must have
    // no zero digits on top.
    mp_set(mu.p(), 1U);
    ASSERT_EQ(s_mp_lshd(mu.p(), 2U * m->used), MP_ERR_NONE);
    ASSERT_EQ(mp_div(mu.p(), m, mu.p(), nullptr), MP_ERR_NONE);
}

std::string pow2_hex(std::uint32_t e)
{
    // One hexadecimal digit covers four bits: e % 4 picks the leading digit and e / 4 counts the
    // zeros after it. For e = 17 that is '2' and four zeros, 0x20000.
    return std::string(1, "1248"[e % 4U]) + std::string(e / 4U, '0');
}

}  // namespace

// ---------------------------------------------------------------------------
// Records, precision, messages

TEST(MpiRecord, InitCopyAndClear)
{
    mp_integer a;
    ASSERT_EQ(mp_init(&a), MP_ERR_NONE);
    EXPECT_EQ(a.sign, 0U);
    EXPECT_EQ(a.used, 1U);
    EXPECT_EQ(a.capacity, 64U);
    expect_valid(&a);
    // A refused size must leave the live record alone. Had the call reset the fields first, the
    // array from mp_init would be lost and the capacity check below would not see 64.
    EXPECT_EQ(mp_init_size(&a, 0U), MP_ERR_INPUT);
    EXPECT_EQ(a.capacity, 64U);
    mp_clear(&a);
    EXPECT_EQ(a.digits, nullptr);
    EXPECT_EQ(a.used, 0U);
    EXPECT_EQ(a.capacity, 0U);
    mp_clear(&a);  // already released: nothing happens
    mp_clear(nullptr);

    ASSERT_EQ(mp_init_size(&a, 3U), MP_ERR_NONE);
    EXPECT_EQ(a.capacity, 3U);
    expect_valid(&a);
    mp_clear(&a);

    Mp src("-0123456789abcdef0123");  // five digits
    mp_integer c;
    ASSERT_EQ(mp_init_copy(&c, src.p()), MP_ERR_NONE);
    EXPECT_EQ(c.capacity, 5U);  // exact, not rounded to the precision
    EXPECT_EQ(c.used, 5U);
    EXPECT_EQ(hex(&c), "-0123456789abcdef0123");
    // The copy must own its array. Both records are cleared separately, so a shared array would be
    // released twice, and a change to one would show in the other.
    EXPECT_NE(c.digits, src.v.digits);
    const mp_digit *before = c.digits;
    // Copying a record onto itself has to be a no-op: initialising the destination first would
    // drop the only pointer to the digits that are about to be read.
    EXPECT_EQ(mp_init_copy(&c, &c), MP_ERR_NONE);
    EXPECT_EQ(c.digits, before);
    mp_clear(&c);
    EXPECT_EQ(c.sign, 1U);  // clearing leaves the sign alone
}

TEST(MpiRecord, CopyReusesOrReplacesTheArray)
{
    Mp big("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    Mp small(-5);
    const mp_digit *arr = big.v.digits;
    // The source comes first and the destination second. The destination held 16 digits and now
    // needs one, so expect_valid below also proves that the 15 left over were zeroed.
    ASSERT_EQ(mp_copy(small.p(), big.p()), MP_ERR_NONE);
    EXPECT_EQ(big.v.digits, arr);  // room enough: same array, stale digits zeroed
    EXPECT_EQ(big.v.capacity, 64U);
    EXPECT_EQ(to_ll(big.p()), -5);
    expect_valid(big.p());

    Mp src("0102030405060708090a0b0c0d0e0f10");
    mp_integer tiny;
    ASSERT_EQ(mp_init_size(&tiny, 1U), MP_ERR_NONE);
    // Eight digits do not fit a capacity of 1, so the array is replaced by one of exactly eight;
    // the default precision of 64 plays no part here.
    ASSERT_EQ(mp_copy(src.p(), &tiny), MP_ERR_NONE);
    EXPECT_EQ(tiny.capacity, 8U);  // exactly the source's digits
    EXPECT_EQ(hex(&tiny), hex(src.p()));
    mp_clear(&tiny);
    ASSERT_EQ(mp_copy(src.p(), &tiny), MP_ERR_NONE);  // into a released record
    EXPECT_EQ(hex(&tiny), hex(src.p()));
    mp_clear(&tiny);

    arr = src.v.digits;
    EXPECT_EQ(mp_copy(src.p(), src.p()), MP_ERR_NONE);
    EXPECT_EQ(src.v.digits, arr);
    EXPECT_EQ(hex(src.p()), "0102030405060708090a0b0c0d0e0f10");
}

TEST(MpiRecord, GrowthUsesWholeGranules)
{
    EXPECT_EQ(mp_get_prec(), 64U);
    {
        Mp a;
        a.set_bytes(kt::Bytes(256, 0xA5));
        EXPECT_EQ(a.v.used, 128U);
        EXPECT_EQ(a.v.capacity, 128U);
        // The precision is both the starting capacity and the step of growth. 256 bytes are 128
        // digits, exactly two steps of 64; one more byte needs 129 digits and therefore three
        // steps, 192.
        a.set_bytes(kt::Bytes(257, 0xA5));
        EXPECT_EQ(a.v.capacity, 192U);
    }
    // With a step of 16, the 20 digits read below need two steps, 32. Only records set up after
    // this call start with the new capacity, hence the separate scope for a.
    EXPECT_EQ(mp_set_prec(16U), 16U);
    {
        Mp a;
        EXPECT_EQ(a.v.capacity, 16U);
        a.set_bytes(kt::Bytes(40, 0x11));  // 20 digits
        EXPECT_EQ(a.v.capacity, 32U);
        expect_valid(a.p());
    }
    // Zero selects the default again. The setting outlives this test, and other tests expect
    // capacities of 64 and 192, so it has to be restored before returning.
    EXPECT_EQ(mp_set_prec(0U), 64U);
    EXPECT_EQ(mp_get_prec(), 64U);
}

TEST(MpiRecord, ErrorTexts)
{
    const struct {
        std::int32_t code;
        const char *text;
    } cases[] = {
        {MP_ERR_NONE, "boolean true"},          {MP_ERR_FALSE, "boolean false"},
        {MP_ERR_MEMORY, "out of memory"},       {MP_ERR_RANGE, "argument out of range"},
        {MP_ERR_INPUT, "invalid input parameter"}, {MP_ERR_UNDEFINED, "result is undefined"},
        {1, "unknown result code"},             {-6, "unknown result code"},
    };
    // The last two codes in the table, 1 and -6, lie on either side of the defined ones and check
    // that a foreign number still gets a text.
    for (const auto &c : cases) {
        EXPECT_STREQ(mp_strerror(c.code), c.text) << c.code;
    }
}

TEST(MpiRecord, MissingArguments)
{
    Mp a(5);
    Mp b(3);
    std::uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(mp_init(nullptr), MP_ERR_INPUT);
    EXPECT_EQ(mp_init_size(nullptr, 4U), MP_ERR_INPUT);
    EXPECT_EQ(mp_init_copy(nullptr, a.p()), MP_ERR_INPUT);
    EXPECT_EQ(mp_copy(nullptr, a.p()), MP_ERR_INPUT);
    EXPECT_EQ(mp_copy(a.p(), nullptr), MP_ERR_INPUT);
    EXPECT_EQ(mp_read_unsigned_bin(nullptr, buf, 4), MP_ERR_INPUT);
    EXPECT_EQ(mp_read_unsigned_bin(a.p(), nullptr, 4), MP_ERR_INPUT);
    EXPECT_EQ(mp_read_unsigned_bin(a.p(), buf, 0), MP_ERR_INPUT);
    EXPECT_EQ(mp_read_unsigned_bin(a.p(), buf, -1), MP_ERR_INPUT);
    EXPECT_EQ(to_ll(a.p()), 5);  // refused reads change nothing
    EXPECT_EQ(mp_to_unsigned_bin(nullptr, buf), MP_ERR_INPUT);
    EXPECT_EQ(mp_to_unsigned_bin(a.p(), nullptr), MP_ERR_INPUT);
    EXPECT_EQ(mp_add(nullptr, b.p(), a.p()), MP_ERR_INPUT);
    EXPECT_EQ(mp_sub(a.p(), nullptr, a.p()), MP_ERR_INPUT);
    EXPECT_EQ(mp_add(a.p(), b.p(), nullptr), MP_ERR_INPUT);
    // mp_div accepts a missing quotient or remainder, as DivisionTruncatesTowardZero shows, so the
    // refusals here come from the missing operand. Most calls in this test name a as a result, and
    // the check for 5 after them shows that none wrote before testing its arguments.
    EXPECT_EQ(mp_div(nullptr, b.p(), a.p(), nullptr), MP_ERR_INPUT);
    EXPECT_EQ(mp_div(a.p(), nullptr, nullptr, a.p()), MP_ERR_INPUT);
    EXPECT_EQ(mp_mod(a.p(), nullptr, a.p()), MP_ERR_INPUT);
    EXPECT_EQ(mp_exptmod(a.p(), b.p(), nullptr, a.p()), MP_ERR_INPUT);
    EXPECT_EQ(mp_exptmod(a.p(), b.p(), a.p(), nullptr), MP_ERR_INPUT);
    EXPECT_EQ(s_mp_reduce(a.p(), nullptr, b.p()), MP_ERR_INPUT);
    EXPECT_EQ(s_mp_mul(a.p(), nullptr), MP_ERR_INPUT);
    EXPECT_EQ(s_mp_sqr(nullptr), MP_ERR_INPUT);
    EXPECT_EQ(s_mp_div(a.p(), nullptr), MP_ERR_INPUT);
    EXPECT_EQ(to_ll(a.p()), 5);
    // These two return nothing, so all that is tested is that a null pointer does not crash them.
    mp_zero(nullptr);
    mp_set(nullptr, 1U);

    // No status to return: a missing integer orders below every integer,
    // counts as zero for mp_cmp_z and has no bytes.
    EXPECT_EQ(mp_cmp(nullptr, a.p()), -1);
    EXPECT_EQ(mp_cmp(a.p(), nullptr), 1);
    EXPECT_EQ(mp_cmp(nullptr, nullptr), 0);
    EXPECT_EQ(mp_cmp_z(nullptr), 0);
    EXPECT_EQ(mp_unsigned_bin_size(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Byte strings

TEST(MpiBytes, ZeroAndLeadingZeroBytes)
{
    Mp a;
    // 256 zero bytes shrink to one digit, and zero still counts as one byte, not none. The second
    // byte of out is a marker that would show a write of the whole 16-bit digit.
    a.set_bytes(kt::Bytes(256, 0x00));
    EXPECT_EQ(a.v.used, 1U);
    EXPECT_EQ(mp_cmp_z(a.p()), 0);
    EXPECT_EQ(mp_unsigned_bin_size(a.p()), 1);
    std::uint8_t out[2] = {0xEE, 0xEE};
    ASSERT_EQ(mp_to_unsigned_bin(a.p(), out), MP_ERR_NONE);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xEE);  // exactly one byte written

    a.set_bytes({0x00, 0x01});
    EXPECT_EQ(a.v.used, 1U);
    EXPECT_EQ(to_ll(a.p()), 1);
    EXPECT_EQ(hex(a.p()), "01");
}

TEST(MpiBytes, SizesAndRoundTrips)
{
    std::mt19937 rng(7);
    kt::Bytes full(256);
    for (auto &x : full) {
        x = static_cast<std::uint8_t>(rng());
    }
    // Fixes the top byte as non-zero, since a random 0 there would make the number shorter than
    // the 256 bytes expected below.
    full[0] = 0x80;
    Mp a;
    a.set_bytes(full);
    EXPECT_EQ(a.v.used, 128U);
    EXPECT_EQ(mp_unsigned_bin_size(a.p()), 256);
    EXPECT_EQ(hex(a.p()), kt::to_hex(full));

    // Runs for 0x01, 0x80 and 0xFF. With the first byte zero the number has 255 bytes in 128
    // digits, so the top digit holds a single byte, and its value must not change the count.
    for (int second = 0x01; second <= 0xFF; second += 0x7F) {
        full[0] = 0x00;
        full[1] = static_cast<std::uint8_t>(second);
        a.set_bytes(full);
        EXPECT_EQ(mp_unsigned_bin_size(a.p()), 255);
        EXPECT_EQ(hex(a.p()), kt::to_hex(kt::Bytes(full.begin() + 1, full.end())));
    }

    // The top digit decides whether the last byte pair counts one or two.
    a.set(255LL * 65536LL);
    // 0xFF0000 has the digits 0 and 0x00FF: two bytes for the lower digit and one for the top. 1
    // << 24 has 0x0100 on top, which needs both bytes and makes four.
    EXPECT_EQ(mp_unsigned_bin_size(a.p()), 3);
    EXPECT_EQ(hex(a.p()), "ff0000");
    a.set(1LL << 24);
    EXPECT_EQ(mp_unsigned_bin_size(a.p()), 4);
    EXPECT_EQ(hex(a.p()), "01000000");

    for (std::size_t len = 1; len <= 9; ++len) {
        kt::Bytes b(len);
        for (auto &x : b) {
            // Setting the lowest bit keeps every byte non-zero, so the length read back must equal
            // len. Odd lengths leave the top digit half filled, even ones fill it.
            x = static_cast<std::uint8_t>(rng() | 1U);
        }
        a.set_bytes(b);
        EXPECT_EQ(mp_unsigned_bin_size(a.p()), static_cast<std::int32_t>(len));
        EXPECT_EQ(hex(a.p()), kt::to_hex(b));
        expect_valid(a.p());
    }

    a.set(-258);  // the sign is neither counted nor written
    EXPECT_EQ(mp_unsigned_bin_size(a.p()), 2);
    kt::Bytes out(2);
    ASSERT_EQ(mp_to_unsigned_bin(a.p(), out.data()), MP_ERR_NONE);
    EXPECT_EQ(kt::to_hex(out), "0102");
}

// ---------------------------------------------------------------------------
// Signed addition, subtraction, division, remainder, comparison

TEST(MpiSigned, DivisionTruncatesTowardZero)
{
    const struct {
        long long a, b, q, r;
    } cases[] = {
        {7, -2, -3, 1}, {-7, 2, -3, -1}, {4, 4, 1, 0}, {3, 5, 0, 3},
        {-4, 4, -1, 0}, {-3, 5, 0, -3}, {0, 5, 0, 0}, {-7, -2, 3, -1},
    };
    for (const auto &c : cases) {
        // The results start at 99, a value no case expects, so a result that was not written shows
        // up. The remainder takes the sign of the dividend: -7 / 2 gives -3 with remainder -1, and
        // 7 / -2 gives -3 with remainder 1.
        Mp a(c.a), b(c.b), q(99), r(99);
        ASSERT_EQ(mp_div(a.p(), b.p(), q.p(), r.p()), MP_ERR_NONE);
        EXPECT_EQ(to_ll(q.p()), c.q) << c.a << " / " << c.b;
        EXPECT_EQ(to_ll(r.p()), c.r) << c.a << " % " << c.b;
        expect_valid(q.p());
        expect_valid(r.p());
        Mp q2(99), r2(99);
        // Either result may be left out, and the other must come out the same as when both are
        // asked for.
        ASSERT_EQ(mp_div(a.p(), b.p(), q2.p(), nullptr), MP_ERR_NONE);
        ASSERT_EQ(mp_div(a.p(), b.p(), nullptr, r2.p()), MP_ERR_NONE);
        EXPECT_EQ(to_ll(q2.p()), c.q);
        EXPECT_EQ(to_ll(r2.p()), c.r);
    }
    Mp a(7), zero(0), q(11), r(12);
    // Division by zero is refused before anything is stored, so both results keep their old
    // values.
    EXPECT_EQ(mp_div(a.p(), zero.p(), q.p(), r.p()), MP_ERR_RANGE);
    EXPECT_EQ(to_ll(q.p()), 11);
    EXPECT_EQ(to_ll(r.p()), 12);
}

TEST(MpiSigned, ModIsNeverNegative)
{
    const struct {
        long long a, m, c;
    } cases[] = {
        {-7, 5, 3}, {5, 5, 0}, {7, 5, 2}, {-5, 5, 0}, {-3, 5, 2}, {3, 5, 3}, {-12, 5, 3}, {0, 5, 0}, {0, 0, 0},
    };
    // A negative remainder is lifted by one modulus: -12 leaves -2, and -2 + 5 = 3, while -5
    // leaves 0 and must not become 5. The last case pins an exception: 0 mod 0 is accepted and
    // gives 0, though 7 mod 0 is refused below.
    for (const auto &c : cases) {
        Mp a(c.a), m(c.m), r(99);
        ASSERT_EQ(mp_mod(a.p(), m.p(), r.p()), MP_ERR_NONE) << c.a << " mod " << c.m;
        EXPECT_EQ(to_ll(r.p()), c.c) << c.a << " mod " << c.m;
        expect_valid(r.p());
    }
    Mp a(7), neg(-5), zero(0), r(99);
    EXPECT_EQ(mp_mod(a.p(), neg.p(), r.p()), MP_ERR_RANGE);
    EXPECT_EQ(mp_mod(a.p(), zero.p(), r.p()), MP_ERR_RANGE);
    EXPECT_EQ(to_ll(r.p()), 99);
}

TEST(MpiSigned, Compare)
{
    const struct {
        long long a, b;
        std::int32_t cmp;
    } cases[] = {
        {-5, 3, -1}, {-5, -3, -1}, {-3, -5, 1}, {0, 0, 0}, {3, -5, 1}, {3, 5, -1}, {5, 5, 0}, {-5, -5, 0},
        {65536, 65535, 1}, {-65536, -65535, -1}, {0, -1, 1},
    };
    // For two negative numbers the order of the magnitudes is reversed, so -5 sorts below -3. The
    // pair 65536 and 65535 differs in digit count, the others with equal signs only in digit
    // value.
    for (const auto &c : cases) {
        Mp a(c.a), b(c.b);
        EXPECT_EQ(mp_cmp(a.p(), b.p()), c.cmp) << c.a << " vs " << c.b;
    }
    Mp neg(-9), zero(0), pos(9);
    EXPECT_EQ(mp_cmp_z(neg.p()), -1);
    EXPECT_EQ(mp_cmp_z(zero.p()), 0);
    EXPECT_EQ(mp_cmp_z(pos.p()), 1);
}

// Every pair from a set of small and multi-digit values against the
// built-in 64-bit arithmetic.
TEST(MpiSigned, AgreesWithBuiltinArithmetic)
{
    const long long values[] = {
        0, 1, -1, 2, -2, 3, 5, -5, 7, -7, 65535, -65535, 65536, -65536, 65537,
        -4294967295LL, 4294967296LL, 1099511627779LL, -1099511627779LL, 281474976710655LL, -281474976710656LL,
    };
    // The values sit around digit boundaries, where carries and borrows occur: 65535 to 65537,
    // 2^32 and 2^48 with their neighbours. All sums and differences fit a long long, so the
    // built-in results are exact.
    for (long long x : values) {
        for (long long y : values) {
            Mp a(x), b(y), c;
            ASSERT_EQ(mp_add(a.p(), b.p(), c.p()), MP_ERR_NONE);
            EXPECT_EQ(to_ll(c.p()), x + y) << x << " + " << y;
            expect_valid(c.p());
            ASSERT_EQ(mp_sub(a.p(), b.p(), c.p()), MP_ERR_NONE);
            EXPECT_EQ(to_ll(c.p()), x - y) << x << " - " << y;
            expect_valid(c.p());
            EXPECT_EQ(mp_cmp(a.p(), b.p()), (x > y) - (x < y)) << x << " vs " << y;
            // C++ leaves division by zero undefined, so there is no built-in result to compare
            // with; the refusal by mp_div has its own test.
            if (y == 0) {
                continue;
            }
            Mp q, r;
            ASSERT_EQ(mp_div(a.p(), b.p(), q.p(), r.p()), MP_ERR_NONE);
            EXPECT_EQ(to_ll(q.p()), x / y) << x << " / " << y;
            EXPECT_EQ(to_ll(r.p()), x % y) << x << " % " << y;
            expect_valid(q.p());
            expect_valid(r.p());
            if (y > 0) {
                ASSERT_EQ(mp_mod(a.p(), b.p(), c.p()), MP_ERR_NONE);
                // The built-in % may give a negative remainder, so the modulus is added and the
                // remainder taken once more: for -7 and 5 that is -2, then 3, then 3. Moduli of
                // zero or less are not compared here.
                EXPECT_EQ(to_ll(c.p()), ((x % y) + y) % y) << x << " mod " << y;
                expect_valid(c.p());
            }
        }
    }
}

// Signed products against 128-bit arithmetic, into a fresh record and into
// either operand's own.
TEST(MpiSigned, ProductsAgreeWithBuiltinArithmetic)
{
    const long long values[] = {0, 1, -1, 65535, -65536, 65537, -4294967295LL, 1099511627779LL, -281474976710656LL};
    for (long long x : values) {
        for (long long y : values) {
            // The largest product here, (-2^48) squared, is 2^96 and does not fit 64 bits. The
            // magnitude is negated as an unsigned value and then cut into 16 big-endian bytes,
            // from the last byte to the first.
            const __int128 p = static_cast<__int128>(x) * y;
            unsigned __int128 mag = p < 0 ? -static_cast<unsigned __int128>(p) : static_cast<unsigned __int128>(p);
            kt::Bytes bytes(16);
            for (std::size_t i = 16; i-- > 0; mag >>= 8U) {
                bytes[i] = static_cast<std::uint8_t>(mag);
            }
            Mp want;
            want.set_bytes(bytes, p < 0);
            for (int into = 0; into < 3; ++into) {
                // The operands are rebuilt for each target because the multiplication overwrites
                // one of them when out is a or b.
                Mp a(x), b(y), c(99);
                mp_integer *out = into == 0 ? c.p() : (into == 1 ? a.p() : b.p());
                ASSERT_EQ(mp_mul(a.p(), b.p(), out), MP_ERR_NONE);
                EXPECT_EQ(hex(out), hex(want.p())) << x << " * " << y << " into " << into;
                expect_valid(out);
            }
        }
    }
}

// Results written into an operand's own record.
TEST(MpiSigned, ResultMayBeAnOperand)
{
    const long long values[] = {-1099511627779LL, -65536, -3, 0, 5, 65537, 4294967296LL};
    for (long long x : values) {
        for (long long y : values) {
            {
                Mp a(x), b(y);
                ASSERT_EQ(mp_add(a.p(), b.p(), a.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(a.p()), x + y);
                // Restores only the record just overwritten. The other operand still holds its
                // value from the start, so an operation that disturbed the operand it should only
                // read would spoil the next check.
                a.set(x);
                ASSERT_EQ(mp_add(a.p(), b.p(), b.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(b.p()), x + y);
                b.set(y);
                ASSERT_EQ(mp_sub(a.p(), b.p(), a.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(a.p()), x - y) << x << " - " << y << " into a";
                a.set(x);
                ASSERT_EQ(mp_sub(a.p(), b.p(), b.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(b.p()), x - y) << x << " - " << y << " into b";
                expect_valid(a.p());
                expect_valid(b.p());
            }
            if (y == 0) {
                continue;
            }
            {
                Mp a(x), b(y);
                // Both operands are replaced in one call, so mp_div has to finish reading them
                // before it stores either result. The second call swaps the targets, since storing
                // the quotient first could pass one arrangement and fail the other.
                ASSERT_EQ(mp_div(a.p(), b.p(), a.p(), b.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(a.p()), x / y);
                EXPECT_EQ(to_ll(b.p()), x % y);
                a.set(x);
                b.set(y);
                ASSERT_EQ(mp_div(a.p(), b.p(), b.p(), a.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(b.p()), x / y);
                EXPECT_EQ(to_ll(a.p()), x % y);
            }
            if (y > 0) {
                Mp a(x), m(y);
                ASSERT_EQ(mp_mod(a.p(), m.p(), a.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(a.p()), ((x % y) + y) % y);
                a.set(x);
                // Here the result replaces the modulus, which is still needed when a negative
                // remainder has to be lifted by it.
                ASSERT_EQ(mp_mod(a.p(), m.p(), m.p()), MP_ERR_NONE);
                EXPECT_EQ(to_ll(m.p()), ((x % y) + y) % y) << x << " mod " << y << " into m";
            }
        }
    }
    for (long long x : values) {
        Mp a(x);
        // One record serves as both operands and as the result. After the doubling, a - a must
        // give the plain zero, without a sign even when a was negative.
        ASSERT_EQ(mp_add(a.p(), a.p(), a.p()), MP_ERR_NONE);
        EXPECT_EQ(to_ll(a.p()), 2 * x);
        ASSERT_EQ(mp_sub(a.p(), a.p(), a.p()), MP_ERR_NONE);
        EXPECT_EQ(to_ll(a.p()), 0);
        expect_valid(a.p());
    }
}

// ---------------------------------------------------------------------------
// Carries and borrows across many digits

TEST(MpiCarry, RipplesThroughEveryDigit)
{
    const std::uint32_t n = 128U;
    Mp ones, one(1), sum, diff;
    ones.set_digits(all_ones(n));  // b^n - 1
    // Adding 1 to 128 digits of 0xFFFF carries through each of them and opens digit 129. That
    // length rounds up to three steps of 64 digits, hence the capacity of 192.
    ASSERT_EQ(mp_add(ones.p(), one.p(), sum.p()), MP_ERR_NONE);
    ASSERT_EQ(sum.v.used, n + 1U);
    EXPECT_EQ(sum.v.capacity, 192U);
    EXPECT_EQ(sum.v.digits[n], 1U);
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(sum.v.digits[i], 0U) << i;
    }
    expect_valid(sum.p());

    ASSERT_EQ(mp_sub(sum.p(), one.p(), diff.p()), MP_ERR_NONE);  // borrow through all digits
    EXPECT_EQ(hex(diff.p()), hex(ones.p()));
    expect_valid(diff.p());
    // The smaller number minus the larger: the magnitudes have to be swapped for the subtraction
    // and the sign set afterwards. 1 - b^n gives -(b^n - 1).
    ASSERT_EQ(mp_sub(one.p(), sum.p(), diff.p()), MP_ERR_NONE);
    EXPECT_EQ(hex(diff.p()), "-" + hex(ones.p()));

    sum.v.sign = 1U;  // -(b^n) + 1 = -(b^n - 1)
    ASSERT_EQ(mp_add(sum.p(), one.p(), diff.p()), MP_ERR_NONE);
    EXPECT_EQ(hex(diff.p()), "-" + hex(ones.p()));

    Mp x;
    x.set_digits(all_ones(n));
    ASSERT_EQ(s_mp_add_d(x.p(), 1U), MP_ERR_NONE);
    EXPECT_EQ(x.v.used, n + 1U);
    // The sign set for the previous check has to go, or the positive x would compare as larger
    // than sum.
    sum.v.sign = 0U;
    EXPECT_EQ(mp_cmp(x.p(), sum.p()), 0);

    Mp small(5);
    // This routine subtracts magnitudes in place and has no way to express a negative result, so a
    // larger second operand is refused and not wrapped around.
    EXPECT_EQ(s_mp_sub(small.p(), ones.p()), MP_ERR_RANGE);  // only the smaller may be subtracted
}

TEST(MpiCarry, ProductsOfMaximalDigits)
{
    for (std::uint32_t n : {1U, 2U, 3U, 64U, 128U}) {
        // (b^n - 1)^2 = b^(2n) - 2 b^n + 1: digit 0 is 1, digits 1..n-1 are 0,
        // digit n is 0xFFFE, digits n+1..2n-1 are 0xFFFF.
        std::vector<mp_digit> expect(2U * n, 0xFFFFU);
        expect[0] = 1U;
        for (std::uint32_t i = 1; i < n; ++i) {
            expect[i] = 0U;
        }
        // For n = 1 the inner loop does nothing and the digits are 1 and 0xFFFE, that is 0xFFFF *
        // 0xFFFF = 0xFFFE0001.
        expect[n] = 0xFFFEU;
        Mp want, a, b;
        want.set_digits(expect);
        a.set_digits(all_ones(n));
        b.set_digits(all_ones(n));
        ASSERT_EQ(s_mp_mul(a.p(), b.p()), MP_ERR_NONE);
        EXPECT_EQ(hex(a.p()), hex(want.p())) << n;
        EXPECT_EQ(a.v.capacity, 2U * n);
        expect_valid(a.p());
        // The square of a negative number is positive. hex() includes the sign, so comparing with
        // want fails if the sign survives.
        b.v.sign = 1U;
        ASSERT_EQ(s_mp_sqr(b.p()), MP_ERR_NONE);
        EXPECT_EQ(hex(b.p()), hex(want.p())) << n;
        expect_valid(b.p());

        // (b^n - 1) * 0xFFFF = digits 1, 0xFFFF x (n - 1), 0xFFFE
        std::vector<mp_digit> expect_d(n + 1U, 0xFFFFU);
        expect_d[0] = 1U;
        // For n = 2 this is 0xFFFFFFFF * 0xFFFF = 0xFFFEFFFF0001, with the digits 1, 0xFFFF and
        // 0xFFFE.
        expect_d[n] = 0xFFFEU;
        want.set_digits(expect_d);
        a.set_digits(all_ones(n));
        ASSERT_EQ(s_mp_mul_d(a.p(), 0xFFFFU), MP_ERR_NONE);
        EXPECT_EQ(hex(a.p()), hex(want.p())) << n;
        expect_valid(a.p());
        // Multiplying by zero must also shorten the number to one digit; n + 1 zero digits would
        // be a wrong record even though the value is right.
        ASSERT_EQ(s_mp_mul_d(a.p(), 0U), MP_ERR_NONE);
        EXPECT_EQ(mp_cmp_z(a.p()), 0);
        expect_valid(a.p());
    }
}

// ---------------------------------------------------------------------------
// Digit and bit shifts

TEST(MpiShift, DigitShifts)
{
    Mp a;
    a.set_digits({1, 2, 3});
    ASSERT_EQ(s_mp_lshd(a.p(), 0U), MP_ERR_NONE);
    EXPECT_EQ(a.v.used, 3U);
    ASSERT_EQ(s_mp_lshd(a.p(), 2U), MP_ERR_NONE);
    ASSERT_EQ(a.v.used, 5U);
    EXPECT_EQ(hex(a.p()), "030002000100000000");
    // Drops the two digits that were shifted in, which restores 3, 2, 1. Removing all three digits
    // next must leave a proper zero of one digit, not an empty record.
    s_mp_rshd(a.p(), 2U);
    EXPECT_EQ(hex(a.p()), "0300020001");
    expect_valid(a.p());
    s_mp_rshd(a.p(), 3U);
    EXPECT_EQ(mp_cmp_z(a.p()), 0);
    expect_valid(a.p());

    // A zero keeps the shifted-in digits until a clamp.
    ASSERT_EQ(s_mp_lshd(a.p(), 3U), MP_ERR_NONE);
    // The number is zero but has four digits, which breaks the rule of a non-zero top digit, so
    // expect_valid is not called here. Code that shifts a possible zero has to clamp before it
    // relies on used. The right shift by more digits than exist brings back the one-digit form.
    EXPECT_EQ(a.v.used, 4U);
    s_mp_rshd(a.p(), 10U);
    EXPECT_EQ(a.v.used, 1U);
    expect_valid(a.p());
}

TEST(MpiShift, BitShifts)
{
    Mp a(0x4000);
    // 0x4000 doubled is 0x8000 and still fits the digit; doubling again carries out of bit 15 and
    // gives 0x10000, which takes a second digit.
    ASSERT_EQ(s_mp_mul_2d(a.p(), 1U), MP_ERR_NONE);
    EXPECT_EQ(a.v.used, 1U);  // no carry out: no new digit
    ASSERT_EQ(s_mp_mul_2d(a.p(), 1U), MP_ERR_NONE);
    EXPECT_EQ(a.v.used, 2U);
    EXPECT_EQ(to_ll(a.p()), 0x10000);

    std::mt19937 rng(11);
    // The counts cover no shift, less than a digit, whole digits (16 and 64) and mixtures such as
    // 35 = 2 * 16 + 3. The reference multiplies by 2^d, built as a number of its own, and the
    // right shift must then bring back the original.
    for (std::uint32_t d : {0U, 1U, 15U, 16U, 17U, 35U, 64U, 100U, 1000U}) {
        Mp x, y, p2;
        x.set_digits(random_digits(rng, 70));
        const std::string orig = hex(x.p());
        ASSERT_EQ(mp_copy(x.p(), y.p()), MP_ERR_NONE);
        p2.set_hex(pow2_hex(d));
        ASSERT_EQ(s_mp_mul_2d(x.p(), d), MP_ERR_NONE);
        ASSERT_EQ(s_mp_mul(y.p(), p2.p()), MP_ERR_NONE);
        EXPECT_EQ(hex(x.p()), hex(y.p())) << d;
        expect_valid(x.p());
        s_mp_div_2d(x.p(), d);
        EXPECT_EQ(hex(x.p()), orig) << d;
        expect_valid(x.p());
    }

    a.set(0x12345);
    // 0x12345 loses its lowest four bits and becomes 0x1234. That has 13 bits, so a shift by 17
    // leaves zero.
    s_mp_div_2d(a.p(), 4U);
    EXPECT_EQ(to_ll(a.p()), 0x1234);
    s_mp_div_2d(a.p(), 17U);
    EXPECT_EQ(to_ll(a.p()), 0);
    expect_valid(a.p());

    a.set(0x123456789abcLL);
    s_mp_mod_2d(a.p(), 48U);  // d / 16 >= used: nothing to drop
    EXPECT_EQ(to_ll(a.p()), 0x123456789abcLL);
    // Keeping 20 bits means one whole digit and four bits of the next: of 0x123456789abc the digit
    // 0x9abc stays and 0x5678 is cut to 8, giving 0x89abc.
    s_mp_mod_2d(a.p(), 20U);
    EXPECT_EQ(to_ll(a.p()), 0x89abcLL);
    s_mp_mod_2d(a.p(), 16U);
    EXPECT_EQ(to_ll(a.p()), 0x9abcLL);
    a.set(0x10000);
    // The bit that is dropped is the only one set, so the result has to shrink to a one-digit
    // zero.
    s_mp_mod_2d(a.p(), 16U);
    EXPECT_EQ(to_ll(a.p()), 0);
    expect_valid(a.p());
}

// ---------------------------------------------------------------------------
// Division

TEST(MpiDivide, PowerOfTwoDetection)
{
    const struct {
        const char *hex;
        std::int32_t e;
    } cases[] = {
        {"01", 0}, {"02", 1}, {"8000", 15}, {"010000", 16}, {"03", -1}, {"00", -1}, {"-0100000000", 32},
        {"0100000001", -1}, {"0180000000", -1},
    };
    for (const auto &c : cases) {
        // The answer is the exponent, or -1 when the magnitude is not a power of two; the sign is
        // ignored and zero counts as no power. The last two cases have a top digit of 1, as 2^32
        // does, and differ from it only in a lower digit, so looking at the top digit alone is not
        // enough.
        Mp a(std::string(c.hex));
        EXPECT_EQ(s_mp_ispow2(a.p()), c.e) << c.hex;
    }
    Mp big;
    big.set_hex(pow2_hex(2047));
    EXPECT_EQ(s_mp_ispow2(big.p()), 2047);
}

// a / 2^e goes the shift-and-mask way; 3a / (3 * 2^e) has the same quotient
// and three times the remainder, and goes through long division.
TEST(MpiDivide, PowerOfTwoPathMatchesLongDivision)
{
    std::mt19937 rng(5);
    for (std::uint32_t e : {0U, 1U, 15U, 16U, 17U, 100U, 1000U, 2047U, 2048U, 3000U}) {
        for (bool negative : {false, true}) {
            Mp a, d, q1, r1, a3, d3, q2, r2, three(3);
            // 140 digits are at most 2240 bits, so for e = 3000 the divisor is larger than a: the
            // quotient must be zero and the remainder a itself, with its sign.
            a.set_digits(random_digits(rng, 140));
            a.v.sign = negative ? 1U : 0U;
            d.set_hex(pow2_hex(e));
            ASSERT_EQ(mp_div(a.p(), d.p(), q1.p(), r1.p()), MP_ERR_NONE);
            ASSERT_EQ(mp_copy(a.p(), a3.p()), MP_ERR_NONE);
            ASSERT_EQ(s_mp_mul_d(a3.p(), 3U), MP_ERR_NONE);
            ASSERT_EQ(mp_copy(d.p(), d3.p()), MP_ERR_NONE);
            ASSERT_EQ(s_mp_mul_d(d3.p(), 3U), MP_ERR_NONE);
            ASSERT_EQ(mp_div(a3.p(), d3.p(), q2.p(), r2.p()), MP_ERR_NONE);
            EXPECT_EQ(hex(q1.p()), hex(q2.p())) << e;
            // The remainder of 3a by 3 * 2^e is three times the one wanted, so this division is
            // exact and r2 can be compared with r1.
            ASSERT_EQ(mp_div(r2.p(), three.p(), r2.p(), nullptr), MP_ERR_NONE);
            EXPECT_EQ(hex(r1.p()), hex(r2.p())) << e;
            expect_valid(q1.p());
            expect_valid(r1.p());
        }
    }
}

// q * b + r = a with 0 <= r < b, over shapes that stress the quotient
// estimate: maximal digits, divisor top digits that need the widest
// normalising shift, dividends whose top digit equals the divisor's.
TEST(MpiDivide, QuotientTimesDivisorPlusRemainder)
{
    std::mt19937 rng(3);
    const std::size_t alen[] = {1, 2, 5, 64, 128, 129, 256, 300};
    const std::size_t blen[] = {1, 2, 3, 64, 127, 128};
    for (std::size_t la : alen) {
        for (std::size_t lb : blen) {
            // Only dividends with at least as many digits as the divisor are used, because the
            // shapes below aim at the estimate of quotient digits.
            if (lb > la) {
                continue;
            }
            for (int shape = 0; shape < 5; ++shape) {
                std::vector<mp_digit> da = random_digits(rng, la);
                std::vector<mp_digit> db = random_digits(rng, lb);
                if (shape == 1) {
                    // With one digit each this is 0xFFFF / 0xFFFE, quotient 1 and remainder 1. The
                    // lowest divisor digit is made smaller by one so that equal lengths do not
                    // give two equal numbers.
                    da = all_ones(la);
                    db = all_ones(lb);
                    db[0] = 0xFFFEU;
                } else if (shape == 2) {
                    db[lb - 1] = 1U;
                } else if (shape == 3) {
                    da[la - 1] = 0xFFFFU;
                    db[lb - 1] = 0xFFFFU;
                } else if (shape == 4) {
                    db[lb - 1] = 0x8000U;
                    da[la - 1] = 0x8000U;
                }
                Mp a, b, q, r, check;
                a.set_digits(da);
                b.set_digits(db);
                ASSERT_EQ(mp_div(a.p(), b.p(), q.p(), r.p()), MP_ERR_NONE);
                expect_valid(q.p());
                expect_valid(r.p());
                // The divisor is positive, so 0 <= r < b together with q * b + r = a allows just
                // one pair of q and r. Passing all three checks therefore proves the division
                // without a second implementation.
                EXPECT_EQ(mp_cmp_z(r.p()) >= 0, true);
                EXPECT_LT(mp_cmp(r.p(), b.p()), 0) << la << "/" << lb << " shape " << shape;
                // s_mp_mul stores the product in its first argument, so the quotient is copied and
                // q stays as mp_div left it.
                ASSERT_EQ(mp_copy(q.p(), check.p()), MP_ERR_NONE);
                ASSERT_EQ(s_mp_mul(check.p(), b.p()), MP_ERR_NONE);
                ASSERT_EQ(mp_add(check.p(), r.p(), check.p()), MP_ERR_NONE);
                EXPECT_EQ(mp_cmp(check.p(), a.p()), 0) << la << "/" << lb << " shape " << shape;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Multiplication and squaring

TEST(MpiMultiply, SquareMatchesMultiply)
{
    std::mt19937 rng(13);
    std::vector<std::vector<mp_digit>> inputs;
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 10, 63, 64, 65, 127, 128, 129, 200}) {
        inputs.push_back(random_digits(rng, n));
        inputs.push_back(all_ones(n));
        std::vector<mp_digit> sparse = random_digits(rng, n);
        // The bound i + 1 < n spares the top digit: for n = 5 digits 0 and 2 are cleared, and
        // digit 4 stays. A zero there would be trimmed and the capacity check against 2 * d.size()
        // would fail.
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            sparse[i] = 0U;  // zero digits are skipped
        }
        inputs.push_back(sparse);
        // 0xB600 squared is 2170814464, which fits 32 bits, but twice that is 4341628928 and does
        // not. Squaring adds each cross product twice, so the bit lost by a 32-bit doubling would
        // show here.
        std::vector<mp_digit> highbits(n, 0xB600U);  // every doubled cross product exceeds 32 bits
        inputs.push_back(highbits);
    }
    for (const auto &d : inputs) {
        Mp a, b;
        a.set_digits(d);
        b.set_digits(d);
        a.v.sign = 1U;
        ASSERT_EQ(s_mp_sqr(a.p()), MP_ERR_NONE);
        // The general multiplication, given the same record for both factors, is the reference for
        // the dedicated squaring.
        ASSERT_EQ(s_mp_mul(b.p(), b.p()), MP_ERR_NONE);
        EXPECT_EQ(hex(a.p()), hex(b.p())) << d.size() << " digits";
        EXPECT_EQ(a.v.sign, 0U);
        // The capacity is twice the input length even when the square has one digit less, as with
        // small top digits.
        EXPECT_EQ(a.v.capacity, 2U * d.size());
        expect_valid(a.p());
    }
}

// ---------------------------------------------------------------------------
// Barrett reduction

TEST(MpiBarrett, MatchesModFor128DigitModuli)
{
    const std::uint32_t k = 128U;
    std::mt19937 rng(17);
    std::vector<std::vector<mp_digit>> moduli;
    moduli.push_back(random_digits(rng, k));
    std::vector<mp_digit> small_top = random_digits(rng, k);
    // A top digit of 1 puts the modulus close to the lower end of the 128-digit range, where mu is
    // largest; the all-ones modulus further down is the upper end.
    small_top[k - 1] = 1U;
    moduli.push_back(small_top);
    moduli.push_back(all_ones(k));
    std::vector<mp_digit> pow2(k, 0U);
    pow2[k - 1] = 0x8000U;
    moduli.push_back(pow2);

    for (const auto &md : moduli) {
        Mp m, mu;
        m.set_digits(md);
        // mu depends only on the modulus, so it is computed once here and used for each reduction
        // in the loop below.
        barrett_mu(m.p(), mu);
        // The inputs are kept as text because t is reused for building them and s_mp_reduce later
        // overwrites the number it is given.
        std::vector<std::string> xs;
        Mp t, u, one(1);
        xs.push_back("00");
        xs.push_back("01");
        xs.push_back(hex(m.p()));
        ASSERT_EQ(mp_sub(m.p(), one.p(), t.p()), MP_ERR_NONE);
        xs.push_back(hex(t.p()));  // m - 1
        ASSERT_EQ(s_mp_sqr(t.p()), MP_ERR_NONE);
        xs.push_back(hex(t.p()));  // (m - 1)^2, the largest product of residues
        ASSERT_EQ(mp_add(m.p(), m.p(), t.p()), MP_ERR_NONE);
        xs.push_back(hex(t.p()));
        t.set_digits(all_ones(2U * k));
        xs.push_back(hex(t.p()));  // b^(2k) - 1, the top of the allowed range
        for (int i = 0; i < 6; ++i) {
            t.set_digits(random_digits(rng, k + 1U));
            u.set_digits(random_digits(rng, k));
            // Both factors are brought below m first, so their product is below m^2, the kind of
            // value a modular multiplication hands to the reduction. The first factor starts with
            // one digit more than m, so it does need reducing.
            ASSERT_EQ(mp_mod(t.p(), m.p(), t.p()), MP_ERR_NONE);
            ASSERT_EQ(mp_mod(u.p(), m.p(), u.p()), MP_ERR_NONE);
            ASSERT_EQ(s_mp_mul(t.p(), u.p()), MP_ERR_NONE);
            xs.push_back(hex(t.p()));
        }
        for (const auto &xh : xs) {
            Mp x(xh), want;
            // The reference has to be taken first, since s_mp_reduce stores its result in x.
            ASSERT_EQ(mp_mod(x.p(), m.p(), want.p()), MP_ERR_NONE);
            ASSERT_EQ(s_mp_reduce(x.p(), m.p(), mu.p()), MP_ERR_NONE);
            EXPECT_EQ(hex(x.p()), hex(want.p())) << xh;
            expect_valid(x.p());
        }
    }
}

TEST(MpiBarrett, RefusesModuliOf4095DigitsOrMore)
{
    Mp m, mu(1), x(12345), c(777), b(3);
    m.set_digits(all_ones(MP_MAX_MODULUS_DIGITS + 1U));
    // The modulus has one digit more than MP_MAX_MODULUS_DIGITS. mu = 1 is not its Barrett
    // constant, which does not matter because the refusal depends on the length of m alone; x must
    // come back unchanged.
    EXPECT_EQ(s_mp_reduce(x.p(), m.p(), mu.p()), MP_ERR_RANGE);
    EXPECT_EQ(to_ll(x.p()), 12345);
    EXPECT_EQ(mp_exptmod(x.p(), b.p(), m.p(), c.p()), MP_ERR_RANGE);
    EXPECT_EQ(to_ll(c.p()), 777);
}

// ---------------------------------------------------------------------------
// Modular exponentiation

TEST(MpiExptmod, EdgeCases)
{
    const struct {
        long long a, b, m, c;
    } cases[] = {
        {3, 0, 7, 1},           // zero exponent
        {0, 0, 7, 1},
        {3, 0, 1, 0},           // modulus 1: the result still lies below m
        {3, 5, 1, 0},
        {1000003, 1, 97, 1000003 % 97},  // exponent 1 gives a mod m
        {-3, 1, 7, 4},          // negative base: result in 0 .. m - 1
        {-3, 3, 7, 1},          // (-3)^3 = -27 = 1 mod 7
        {97, 5, 97, 0},         // base equal to the modulus
        {4294967296LL, 2, 4294967297LL, 1},
        {2, 100, 65536, 0},     // power-of-two modulus
    };
    for (const auto &c : cases) {
        // r starts at 123, which no case expects, so a result that was not stored is noticed. With
        // modulus 1 even a^0 is 0, so a starting value of 1 has to be reduced as well. In the case
        // with 4294967297, the base is -1 modulo m and its square 1.
        Mp a(c.a), b(c.b), m(c.m), r(123);
        ASSERT_EQ(mp_exptmod(a.p(), b.p(), m.p(), r.p()), MP_ERR_NONE);
        EXPECT_EQ(to_ll(r.p()), c.c) << c.a << "^" << c.b << " mod " << c.m;
        expect_valid(r.p());
    }
}

TEST(MpiExptmod, RangeErrorsLeaveResultUnchanged)
{
    const struct {
        long long b, m;
    } cases[] = {{-1, 7}, {3, -7}, {3, 0}, {0, 0}};
    for (const auto &c : cases) {
        Mp a(5), b(c.b), m(c.m), r(12345);
        // The array pointer is compared as well as the value, so a refusal that replaced the
        // digits and put the number back would also fail. The case {0, 0} shows that a zero
        // modulus is refused before the zero exponent can give its easy answer.
        const mp_digit *arr = r.v.digits;
        EXPECT_EQ(mp_exptmod(a.p(), b.p(), m.p(), r.p()), MP_ERR_RANGE) << c.b << " " << c.m;
        EXPECT_EQ(r.v.digits, arr);
        EXPECT_EQ(to_ll(r.p()), 12345);
    }
}

// Square-and-multiply from the lowest bit of e. m may be at most 2^32, or the products of two
// residues overflow 64 bits. For 3^5 mod 7: bit 0 gives r = 3, bit 1 is clear, and with a = 4 bit
// 2 gives 12 mod 7 = 5. Starting from 1 % m makes the result 0 for m = 1.
std::uint64_t modpow_u64(std::uint64_t a, std::uint64_t e, std::uint64_t m)
{
    std::uint64_t r = 1U % m;
    a %= m;
    for (; e != 0U; e >>= 1U) {
        if ((e & 1U) != 0U) {
            r = r * a % m;
        }
        a = a * a % m;
    }
    return r;
}

// Moduli below 2^32 let 64-bit square-and-multiply serve as the reference.
TEST(MpiExptmod, AgreesWithWordArithmeticOnSmallModuli)
{
    std::mt19937_64 rng(19);
    for (int i = 0; i < 300; ++i) {
        const unsigned bits = 1U + static_cast<unsigned>(i % 32);
        // Keeps the top `bits` bits of the draw, so moduli of every size from 1 to 32 bits come up
        // in turn. Setting the lowest bit rules out zero; for one bit the modulus is 1.
        const std::uint64_t m = (rng() >> (64U - bits)) | 1U;
        const long long a = static_cast<long long>(rng() >> 1U) * ((i % 3 == 0) ? -1 : 1);
        // The growing shift gives exponents from the full 64 bits down to a single bit.
        const std::uint64_t e = rng() >> (i % 64);
        // The reference works on unsigned numbers, so a negative base is first moved into 0 .. m -
        // 1. mp_exptmod gets the unreduced base and has to do this itself.
        const long long am = ((a % static_cast<long long>(m)) + static_cast<long long>(m)) % static_cast<long long>(m);
        Mp ma(a), mb(static_cast<long long>(e >> 1U)), mm(static_cast<long long>(m)), r;
        // e may use all 64 bits: build it as 2 * (e >> 1) + (e & 1)
        ASSERT_EQ(mp_add(mb.p(), mb.p(), mb.p()), MP_ERR_NONE);
        ASSERT_EQ(s_mp_add_d(mb.p(), static_cast<mp_digit>(e & 1U)), MP_ERR_NONE);
        ASSERT_EQ(mp_exptmod(ma.p(), mb.p(), mm.p(), r.p()), MP_ERR_NONE);
        EXPECT_EQ(to_ll(r.p()), static_cast<long long>(modpow_u64(static_cast<std::uint64_t>(am), e, m)))
            << a << "^" << e << " mod " << m;
    }
}

TEST(MpiExptmod, ResultMayBeAnyOperand)
{
    std::mt19937 rng(23);
    Mp a, b, m, want;
    a.set_digits(random_digits(rng, 20));
    b.set_digits(random_digits(rng, 3));
    m.set_digits(random_digits(rng, 16));
    ASSERT_EQ(mp_exptmod(a.p(), b.p(), m.p(), want.p()), MP_ERR_NONE);
    for (int which = 0; which < 3; ++which) {
        Mp x, y, z;
        // Fresh copies in each round, because the call overwrites the operand that also receives
        // the result. Writing to the exponent or the modulus too early would change the rest of
        // the computation.
        ASSERT_EQ(mp_copy(a.p(), x.p()), MP_ERR_NONE);
        ASSERT_EQ(mp_copy(b.p(), y.p()), MP_ERR_NONE);
        ASSERT_EQ(mp_copy(m.p(), z.p()), MP_ERR_NONE);
        mp_integer *out = which == 0 ? x.p() : (which == 1 ? y.p() : z.p());
        ASSERT_EQ(mp_exptmod(x.p(), y.p(), z.p(), out), MP_ERR_NONE);
        EXPECT_EQ(hex(out), hex(want.p())) << which;
        expect_valid(out);
    }
}

// One known case, each number as hexadecimal text for Mp. The base may carry a '-' and may be
// larger than the modulus, as in the second vector, so it is not reduced beforehand.
struct ExptVector {
    const char *base;
    const char *exponent;
    const char *modulus;
    const char *result;
};

// Made with python3's built-in pow, random.seed(20240611), in this order:
//  1: m = getrandbits(2048) | 1<<2047 | 1; a = getrandbits(2048) % m; e = getrandbits(2048) | 1<<2047
//  2: m = (getrandbits(2048) | 1<<2047) & ~1; a = -(getrandbits(2100) | 1<<2099); e as above
//  3: m = 2**2048 - 1; a = getrandbits(2048) | 1<<2047; e = 2**2048 - 1
// result = pow(a, e, m), written as big-endian hexadecimal ('-' for a negative base).
const ExptVector kVectors[] = {
    {
        // base
        "3cc89b41f339a6840473b8248ac03649d6442260559d7e7902c89680e98c5884857ce06bf9a21be1355cca5db3c7b88e"
        "535f2002b9f7f89ec689c846b6b81ec64a66b263ab8474ccf768f221a91b4e9dcc31d7b90ff191f0fed5ce26af1ac6da"
        "2e0126319a72180d908a3e291dd257d50f4bf777e1030fe1ca1ab21554c6c4b370faf36fb78eda4fea394aba6a42ed19"
        "aa5bf36518677db75c80f9be67fd4c1e84d0c3f0b2e73ae0eee45145f585675fd17737815438a5b507bda21c604af42a"
        "da0aea0eaa72870bdd63d2a5d17644600e0bc896afbec9a66dbb8cb8ef65ed7826ad41ef88c279d937c990fad57dcafd"
        "3a7cfb366088155f476354b65ed08d6b",
        // exponent
        "e655f6aa8e18a60ed2e83592e220532fbdef9f4b0ecb476f9f61d62f48f8f1642f2a44422f862cec6965c425b110d30a"
        "9d411e83fb7eca2fe6160abb7e3b9a592875a2d038ccde1e498e0b0d13f8bb730c67a2cb603c161677a22873705bdd12"
        "59227301507a4f34f2e25394dbda118b3d0d125a162d85c62293d03e9e6024cdf6bd8eca9f374cd643e94334742de49b"
        "bbb458d39fd583eb0286ecec43432c6bc8fd442ec56309d2d31f0231deef435140ba6f09be38fcbb133945bae4114d10"
        "ed20eb98ea70df2d25609be3c444a62e8d1eac030bab1534b2a57e606d09cf94d2e06b36b9ea43d486f4f14cc599fac7"
        "5f4e45815c00d3d2d68c20053f91ed95",
        // modulus
        "c22acab59248b974bf416c30f1f0742a0e46c215b5fa5b0cdb18bd763f20134cfdfb462fd6fad8dbf82d5644ef7d9967"
        "699f071a5fd8e665a9dfdec6baecde5baf5d8bb09f2e9ea4765890e0f94855d0d178403035c9a8c4668dc8f46a423cf9"
        "d330a5494d14cf1a4cc346363c23403800d9f4ad53a2f2b633f5f28807f0cbd41ff135342e825ce1158d003d9a0b2361"
        "aed09b824ca87fc2bfb637dd5bae2d26683447c10cc8af11dd4eabbd1fcfb9809823beb1e6ba3ad74de45321ad915a36"
        "b37523a53b4a3ee20463513755ac0ecd5e6a0a2edd70e34dc1d77cffb7decc0c5d96cf7f265beda9cf0c26ef4243ed52"
        "566bf9d7c55a45f8d1a6e55e9b9b1325",
        // result
        "010bb75d871e103157bc369ad93fe5e11fddbd475b96daca171e1d78a2d5c797a096be933dfffdd588a295d05d3ea245"
        "95f3c2b641e92e16f2a64a795bd14599144bf7670ea1b3536dd077f57c744c21958dd6edc4604790f4c0c9a3e9d10c86"
        "67eb939c2505bad4b9c6f26676c3798245e26632c7c72bd1995a261ae19c95c99eacc1528f3d97765d6e4a32c35fa3d1"
        "6704e0244637e27e669e2c20d7462bb29f2f3990c812b0b02e15ea53a648e695e4d50a84d230f556d20095c7099a7988"
        "79cdf754e8485cace45a3f557b09d90a3630e4ae3450ec0a7239fb5470ee420a86b8a26e9e0ce9a0cade9677d70add2e"
        "f5af90212678fcf5a7b93ca5c38bce7b",
    },
    {
        // base
        "-0d39ce0dd7b1fe477bbd87851be906ed6463180803b5b6070b98489c8bea5a2f5ddb2d707019361b86236bdb153e2b8"
        "c43766ac88007a09dd397a8d0b884f1b81bdf65cf94926d0fbc218a9faa700105a7a94b86cf6aba6d33cb78f009528b7"
        "43c8bf486e6994b3cc17d11b7fd3194ee8bfa0c5810acfc998b61a250e2e001224f4790924cfa31c961c2115d0a2a43f"
        "a69b704d6ebf52a1b227b5101f752bc3f108ac506adf2a1be6f3d77765b1f48d33cc8deaa68268ccaf9a1f46c738235f"
        "faf06a5c67977f531643087af6f5ad05f20c770621477ba6f7fa45fba52fff42c5747ba38c9127883ab0c1e4dbf539fd"
        "e83bc134dccef77e19cfa0816c60a7fec073ffed92a2829",
        // exponent
        "e59c396b667db890514e4445f00f32dad85bc7877b89cd3502bf0cdde3dcc49444ad66329d498bbf283df607affe1673"
        "59855cf792d0de61f7d20afa646caacbee8b0ef72382008137c77e795f95074c40d54a37c79af857582b6309b5d57d97"
        "5edd84717f356ed0f069472d53af6946c344b264d1b7b3838f2d28381afde707492bca68261c861855b4c0a7f0611ec6"
        "d6b5b8cec30d2a4001cd8d9219659889f30658609e6aca3c2a4fe771a101eadace2f307a0ac92aa66161642dcce67426"
        "dde3aa614163e669cc3452832ef936ae2f0f168048e468c472ffbd06ad77d09fb253be39b972dbea0045a9a2c9608b20"
        "33a07f4e48c8b756a7ac12766b748647",
        // modulus
        "a996b98c8ae407f6b44ac6556a435a0e3ecce515c900bbc04c7dae9d4c7497b8b849a411a377cf5a8a356a49798bf36c"
        "92a74c3169e005990a8e9f78fecdeeb79f3c55481454929e46978debe82ce7ffcad8f6bd6ceebb95517f1efe987474ab"
        "58c0d341131d9da7dad51d4e98dc6d62bea75defe8cbb19dc55cd6e0683d063fe345c182ead5c02a25c8e40952a69ac0"
        "37848b772ac954c33173f9f7b59ecf105c6cf0c200ae623f49a7a58cb216749af1ab87be190afbe86a2a4face3cfe64c"
        "5f17603f600fb75e12400dfacf737131b1b0b480ac7a0c5d55ed4a06caf735c5cde055b6c1e6c246cca243377202aed9"
        "b49fe4dd0d2671eff4116bb4f69ceaf6",
        // result
        "9949d5cc2911bf23b1f66a0bef5bf21a6778b782c9311098c0a2ab32b9d06ac2bf01c4f632183306f89cfbb6db07b7f7"
        "3f08a7ef742397e1a673cbe811de3cb9064fd408aaf0c1cb20e594d71fc96d51acd7da300566ee6e2e4034ec3337aa60"
        "2cb6e79dc69040546a60a81aab449c068110bcc06373af6e76db390ae0b52905fa0f561b1f904da2e067102b0fe41eb4"
        "864d82704b8102f365a3f1993d70356e32b22d363b6c19f4c405605a81dc82432c3d076e13d3d61c391a0751c00b469c"
        "83a2853316b2e28d59b46b41666d508a6648245e808454cae60a20cb60b9c3e51378d803d015031efe595a0cbd9b1e5f"
        "ac341ad703db7e5ce3c102c6e9826b5f",
    },
    {
        // base
        "88073ecefe58a2fe2de794a99d923d60676e8937ff99c8894d3c0254ecf910bcd7d56afcec0cfbf8fad0fde2efd3b688"
        "022c66a6aee6e11a6b6dfdee8c7c8ae3fda71c3cb1280dce01f54b1cd641b93f2b529e0e00fb7addef5e4cb2dde39ed2"
        "123245bc1eb1f373911191a9a5735623d2aca29f0297efbb4f43b8ae9c45c1a0b3402c21a34202d88db1cec0d7a245ab"
        "52f072825bddde76eb921de6c9976515d21b7c0794f46d08764fa2d97bc36d30d4270c0d88ce4a0077e847e02aaefe55"
        "4887592d4a2b60cdd30a2b04ea3394d743a1fbf9e0e3d7926ee5a69abb1a5fe466e278ffc3f08539a5f153703e68342b"
        "f84cdb1cb53d472cae83f5d911f2d84d",
        // exponent
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffff",
        // modulus
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffff",
        // result
        "6439fbc420a79ec7f2f88b0e0695483c75cfdad18e56aa16ec97738984c6b051d1fab23be73c9b64aa75792c3582a15e"
        "674bf7d742bc5fd6edf139f4b7c550a3970701ee88f7d4cae6748bab2c80683da7f8dc529f97319cb14736255d0ec72e"
        "53ef01475a98a3aba802421ac08ee1101b0189656094b103356b3fe65a6254800defbe79ac2e7887fb449c1822c65438"
        "f8173a844fb262ad602236181a7f9730307f5f928a92e26052bf7b01a371984ea26072851d912e1c60188fb5f871c99f"
        "1b37b120ef7ee561d595d88c3dabf45c05c84560f56caa95062ebf34c846471494953a474846247d385be991f24bfd21"
        "afef9ceb722b34e6ba4fc74cbcf66c1f",
    },
};

TEST(MpiExptmod, Full2048BitVectors)
{
    for (const auto &v : kVectors) {
        Mp a(std::string(v.base)), b(std::string(v.exponent)), m(std::string(v.modulus)), r(1);
        // 2048 bits are 128 digits of 16 bits. The two checks also catch a hexadecimal string that
        // lost some digits when it was edited.
        ASSERT_EQ(m.v.used, 128U);
        ASSERT_EQ(b.v.used, 128U);
        ASSERT_EQ(mp_exptmod(a.p(), b.p(), m.p(), r.p()), MP_ERR_NONE);
        Mp want(std::string(v.result));
        EXPECT_EQ(hex(r.p()), hex(want.p()));
        expect_valid(r.p());
    }
}

// (m^d)^e = m for a key from openssl genrsa; m^d is also checked against
// openssl's raw private-key operation (decryption without padding).
TEST(MpiExptmod, RsaKeyRoundTrip)
{
    kt::TempDir dir;
    const kt::RsaKey &key = kt::shared_key();
    ASSERT_EQ(key.n.size(), 256U);
    std::mt19937 rng(29);
    kt::Bytes msg(256);
    for (auto &x : msg) {
        x = static_cast<std::uint8_t>(rng());
    }
    // n fills 256 bytes without a leading zero, so a message whose first byte is zero is smaller.
    // This is needed because the round trip returns the message modulo n, which equals the message
    // only below n.
    msg[0] = 0x00;  // below n
    Mp n, d, e(65537), m, s, v;
    n.set_bytes(key.n);
    d.set_bytes(key.d);
    m.set_bytes(msg);
    ASSERT_EQ(mp_exptmod(m.p(), d.p(), n.p(), s.p()), MP_ERR_NONE);
    ASSERT_EQ(mp_exptmod(s.p(), e.p(), n.p(), v.p()), MP_ERR_NONE);
    EXPECT_EQ(mp_cmp(v.p(), m.p()), 0);
    // Guards the round trip itself: an exponentiation that merely returned its base would pass the
    // comparison above.
    EXPECT_NE(mp_cmp(s.p(), m.p()), 0);

    const kt::Bytes sig = kt::openssl_private_op(dir, key, "-decrypt -pkeyopt rsa_padding_mode:none", msg);
    ASSERT_EQ(sig.size(), 256U);
    Mp want;
    want.set_bytes(sig);
    // openssl pads its result to 256 bytes; reading it into an integer and printing both numbers
    // the same way removes any leading zeros from the comparison.
    EXPECT_EQ(hex(s.p()), hex(want.p()));
}

// ---------------------------------------------------------------------------
// Exhausted memory

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the address sanitizer by a macro and clang through __has_feature. That test sits
// in an #if of its own, because a compiler without __has_feature could not parse it next to the
// defined() check.
#define KIVO_TEST_SANITIZED 1
#endif
#endif

// Touches 256 KiB of stack below the caller's frame, where the calls made
// after it run, so that they need no new stack pages under the cap.
__attribute__((noinline)) void map_stack_below()
{
    // volatile keeps the compiler from dropping writes that nothing reads. One write for each 4096
    // bytes makes 64 in all, enough to map each page of that size, and the pages stay mapped after
    // the return.
    volatile char stack_room[256 * 1024];
    for (std::size_t i = 0; i < sizeof(stack_room); i += 4096U) {
        stack_room[i] = 1;
    }
}

// In a child process whose address space is capped at its current size and
// whose heap has been filled up, give back `slack` small blocks and run one
// exponentiation. It must either succeed with the right value or report
// MP_ERR_MEMORY with the result untouched; anything else (a crash, another
// code, a changed result) makes the child exit non-zero. Returns the child's
// status: 0 success, 10 memory refusal, other values failure.
int exptmod_when_starved(int slack, const mp_integer *a, const mp_integer *b, const mp_integer *m,
                         const mp_integer *want)
{
    // The cap and the filled heap affect only the child, so each run starts from the intact
    // parent. The child leaves through _exit on every path, which skips the exit handlers and the
    // buffered output it inherited from the test program.
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        map_stack_below();
        mp_integer c;
        // The result is set up before memory runs out, so its array exists already and can be
        // compared after a refusal.
        if (mp_init(&c) != MP_ERR_NONE) {
            _exit(3);
        }
        mp_set(&c, 12345U);
        const mp_digit *arr = c.digits;
        long pages = 0;
        // The first number in statm is the size of the address space in pages, which the cap below
        // needs. It is read and the file closed before the cap is set, as opening a file may
        // itself take memory.
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) {
                pages = 0;
            }
            std::fclose(f);
        }
        if (pages <= 0) {
            _exit(4);
        }
        struct rlimit rl;
        // The cap equals the present size, so the process cannot map more memory and malloc can
        // serve only what its heap still has free.
        rl.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        rl.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_AS, &rl) != 0) {
            _exit(5);
        }
        void *head = nullptr;
        // Takes blocks of 48 bytes until malloc gives up. Each block stores the address of the one
        // before in its first bytes, so the whole list is kept without any further memory and can
        // be partly given back.
        while (void *p = std::malloc(48)) {
            *static_cast<void **>(p) = head;
            head = p;
        }
        // Frees the blocks taken last. slack = 0 leaves nothing, and 149, the largest value the
        // test uses, returns 149 * 48 = 7152 bytes.
        for (int i = 0; i < slack && head != nullptr; ++i) {
            void *next = *static_cast<void **>(head);
            std::free(head);
            head = next;
        }
        const std::int32_t res = mp_exptmod(a, b, m, &c);
        if (res == MP_ERR_NONE) {
            _exit(mp_cmp(&c, want) == 0 ? 0 : 1);
        }
        if (res == MP_ERR_MEMORY) {
            // A refusal counts as correct only if the result has the same array, length and digit
            // as before the call. Status 2 tells a changed result from a wrong value, which is 1.
            _exit(c.digits == arr && c.used == 1U && c.digits[0] == 12345U ? 10 : 2);
        }
        _exit(6);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // Death by a signal is moved above 100, so a segmentation fault, signal 11 on Linux, reads as
    // 111 and cannot be taken for one of the two accepted codes, 0 and 10.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(MpiMemory, ExhaustionIsReportedAndLeavesTheResult)
{
#ifdef KIVO_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer allocator does not run under an address-space cap";
#else
    std::mt19937 rng(31);
    Mp a, b, m, want;
    // The base is negative and longer than the 64-digit modulus, so the starved run also has to
    // pass through the reduction of the base. The exponent of two digits keeps each of the 150
    // runs short.
    a.set_digits(random_digits(rng, 70));
    a.v.sign = 1U;
    b.set_digits(random_digits(rng, 2));
    m.set_digits(random_digits(rng, 64));
    // The expected value is computed before any child exists; the children inherit it by fork and
    // need no memory of their own for it.
    ASSERT_EQ(mp_exptmod(a.p(), b.p(), m.p(), want.p()), MP_ERR_NONE);
    int refused = 0;
    int passed = 0;
    for (int slack = 0; slack < 150; ++slack) {
        const int st = exptmod_when_starved(slack, a.p(), b.p(), m.p(), want.p());
        ASSERT_TRUE(st == 0 || st == 10) << "slack " << slack << ": child status " << st;
        (st == 0 ? passed : refused) += 1;
    }
    // Both outcomes must occur. If all runs passed, or all were refused, the range of slack would
    // have missed the point where memory begins to suffice, and failures halfway through would not
    // have been exercised.
    EXPECT_GT(refused, 0);
    EXPECT_GT(passed, 0);
#endif
}
