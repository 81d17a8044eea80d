// The device-style verifier: word routines, the public operation and PSS decoding, against reference arithmetic.
#include "crypto/rsa.h"
#include <gtest/gtest.h>

#include "bignum/mpi.h"
#include "crypto/rsa2048.h"
#include "crypto/sha256.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using kt::Bytes;
using Words = std::vector<std::uint32_t>;

// ---------------------------------------------------------------------------
// Reference arithmetic for the checks; the tests may use 64-bit types.

// a * b, schoolbook, as many words as both together.
Words ref_multiply(const Words &a, const Words &b)
{
    // Words are stored least significant first. The zero fill matters because each row below adds
    // to what the earlier rows left in w.
    Words w(a.size() + b.size(), 0U);
    for (std::size_t j = 0; j < b.size(); ++j) {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // This sum cannot overflow: (2^32 - 1)^2 plus a word and a carry of at most 2^32 - 1
            // each is exactly 2^64 - 1.
            const std::uint64_t t = static_cast<std::uint64_t>(a[i]) * b[j] + w[i + j] + carry;
            w[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        // Plain assignment is enough, since earlier rows reached only up to word j + a.size() - 1
        // and this word is still zero.
        w[j + a.size()] = static_cast<std::uint32_t>(carry);
    }
    return w;
}

// a + b into a (a at least as long as b); returns the carry out.
std::uint32_t ref_add(Words *a, const Words &b)
{
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < a->size(); ++i) {
        // Words missing from b count as zero. Two words and the carry stay below 2^33, so the
        // carry is 0 or 1 at every step.
        const std::uint64_t t = static_cast<std::uint64_t>((*a)[i]) + (i < b.size() ? b[i] : 0U) + carry;
        (*a)[i] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
    }
    return static_cast<std::uint32_t>(carry);
}

// Compares two numbers of any word counts: -1, 0 or 1.
int ref_compare(const Words &a, const Words &b)
{
    // Goes from the most significant word down, so the first difference decides. Missing words
    // read as zero: {5} equals {5, 0}, and an empty vector compares as the number zero, which
    // divide_checked uses.
    for (std::size_t i = std::max(a.size(), b.size()); i > 0; --i) {
        const std::uint32_t x = (i - 1 < a.size()) ? a[i - 1] : 0U;
        const std::uint32_t y = (i - 1 < b.size()) ? b[i - 1] : 0U;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

// The new words are added at the most significant end, so growing keeps the value. Shrinking would
// drop high words.
Words resized(Words w, std::size_t n)
{
    w.resize(n, 0U);
    return w;
}

// 256-byte reversed form (least significant byte first) of a big-endian string.
Bytes reversed256(const Bytes &be)
{
    // Padding has to come before the reversal so that the zeros end up at the most significant
    // end: 2f becomes 2f followed by 255 zero bytes.
    Bytes padded = kt::left_pad(be, 256);
    return Bytes(padded.rbegin(), padded.rend());
}

// Lets the hex strings of the test vectors be used directly, including those shorter than 256
// bytes.
Bytes reversed256(const std::string &hex)
{
    return reversed256(kt::from_hex(hex));
}

// The 64 little-endian words of a reversed 256-byte string.
Words words_of(const Bytes &rev)
{
    // Built with shifts, so the result does not depend on the byte order of the host: the bytes 01
    // 02 03 04 give the word 0x04030201. The input must hold 256 bytes.
    Words w(64, 0U);
    for (std::size_t i = 0; i < 64; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            w[i] |= static_cast<std::uint32_t>(rev[4 * i + k]) << (8 * k);
        }
    }
    return w;
}

// Inverse of words_of. It reads exactly 64 words, so a shorter number has to go through resized
// first.
Bytes bytes_of(const Words &w)
{
    Bytes rev(256, 0U);
    for (std::size_t i = 0; i < 64; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            rev[4 * i + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
        }
    }
    return rev;
}

// Runs the operation under test on 256-byte strings, least significant byte first. The output
// starts as 0xAA so that a byte the operation fails to write shows up in the comparison.
Bytes public_op(const Bytes &input_rev, const Bytes &modulus_rev)
{
    Bytes out(256, 0xAAU);
    EXPECT_EQ(RSADecryption65537(input_rev.data(), modulus_rev.data(), out.data()), 0);
    return out;
}

// The callers seed the generator with fixed numbers, and the standard defines the output of
// mt19937, so a failing operand comes back on every run.
Words random_words(std::mt19937 &gen, std::size_t n)
{
    Words w(n);
    for (auto &x : w) {
        x = static_cast<std::uint32_t>(gen());
    }
    return w;
}

// Word values at the edges of the half-word and word arithmetic.
const std::uint32_t kEdgeWords[] = {
    0x00000000U, 0x00000001U, 0x00000002U, 0x0000FFFFU, 0x00010000U, 0x0001FFFFU,
    0x7FFFFFFFU, 0x80000000U, 0x80000001U, 0x8000FFFFU, 0x80008000U, 0xFFFF0000U,
    0xFFFF8000U, 0xFFFFFFFEU, 0xFFFFFFFFU, 0x12345678U, 0xFEDCBA98U,
};

// ---------------------------------------------------------------------------
// Word product and two-word division.

void expect_product(std::uint32_t x, std::uint32_t y)
{
    const std::uint64_t want = static_cast<std::uint64_t>(x) * y;
    std::uint32_t p[2] = {0xDEADBEEFU, 0xDEADBEEFU};
    // An ASSERT leaves only this helper, so the loops of the caller go on with the next pair. The
    // preset of p makes an unwritten half visible; the low word is expected in p[0] and the high
    // word in p[1].
    ASSERT_EQ(spMultiply(p, x, y), 0);
    ASSERT_EQ(p[0], static_cast<std::uint32_t>(want)) << std::hex << x << " * " << y;
    ASSERT_EQ(p[1], static_cast<std::uint32_t>(want >> 32)) << std::hex << x << " * " << y;
}

// The 17 edge words give 289 ordered pairs, so both operand orders are covered; the random pairs
// then fill in ordinary values.
TEST(SpMultiply, EdgeValuesAndRandomPairsMatchWideProduct)
{
    for (std::uint32_t x : kEdgeWords) {
        for (std::uint32_t y : kEdgeWords) {
            expect_product(x, y);
        }
    }
    std::mt19937 gen(1);
    for (int i = 0; i < 200000; ++i) {
        expect_product(static_cast<std::uint32_t>(gen()), static_cast<std::uint32_t>(gen()));
    }
}

// The high word may be as large as the divisor or larger, so the quotient can need 33 bits.
// spDivide returns bit 32 and stores the rest in q: all ones divided by 0x80000000 is 0x1FFFFFFFF,
// giving bit 1, q 0xFFFFFFFF and remainder 0x7FFFFFFF. With the top bit of v set, the quotient
// stays below 2^33, so one extra bit is enough.
void expect_division(std::uint32_t hi, std::uint32_t lo, std::uint32_t v)
{
    const std::uint64_t u64 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    const std::uint64_t want_q = u64 / v;
    const std::uint32_t u[2] = {lo, hi};
    std::uint32_t q = 0xDEADBEEFU;
    std::uint32_t r = 0xDEADBEEFU;
    const std::uint32_t bit = spDivide(&q, &r, u, v);
    ASSERT_EQ(bit, static_cast<std::uint32_t>(want_q >> 32)) << std::hex << hi << ":" << lo << " / " << v;
    ASSERT_EQ(q, static_cast<std::uint32_t>(want_q)) << std::hex << hi << ":" << lo << " / " << v;
    ASSERT_EQ(r, static_cast<std::uint32_t>(u64 % v)) << std::hex << hi << ":" << lo << " / " << v;
}

TEST(SpDivide, NamedCorners)
{
    // The rows name the high word first for reading, while spDivide takes the low word first; the
    // loop below swaps them.
    struct Case {
        std::uint32_t hi, lo, v, bit, q, r;
    } const cases[] = {
        // (v - 1, 0xFFFFFFFF) / v: the largest quotient that fits one word.
        {0x80000000U, 0xFFFFFFFFU, 0x80000001U, 0U, 0xFFFFFFFFU, 0x80000000U},
        {0xFFFFFFFEU, 0xFFFFFFFFU, 0xFFFFFFFFU, 0U, 0xFFFFFFFFU, 0xFFFFFFFEU},
        // Largest dividend by the smallest and the largest divisor.
        {0xFFFFFFFFU, 0xFFFFFFFFU, 0x80000000U, 1U, 0xFFFFFFFFU, 0x7FFFFFFFU},
        {0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, 1U, 0x00000001U, 0x00000000U},
        // u[1] = v: quotient bit 32 and nothing below it.
        {0x80000000U, 0x00000000U, 0x80000000U, 1U, 0x00000000U, 0x00000000U},
        {0x8000FFFFU, 0x12345678U, 0x8000FFFFU, 1U, 0x00000000U, 0x12345678U},
        // Half-word estimate 65537 (v1 = 0x8000 below v0), then two corrections.
        {0x8000FFFEU, 0xFFFFFFFFU, 0x8000FFFFU, 0U, 0xFFFFFFFFU, 0x8000FFFEU},
        {0U, 0U, 0x80000000U, 0U, 0U, 0U},
        {0U, 0x7FFFFFFFU, 0x80000000U, 0U, 0U, 0x7FFFFFFFU},
    };
    for (const Case &c : cases) {
        const std::uint32_t u[2] = {c.lo, c.hi};
        std::uint32_t q = 0U;
        std::uint32_t r = 0U;
        EXPECT_EQ(spDivide(&q, &r, u, c.v), c.bit) << std::hex << c.hi << ":" << c.lo << " / " << c.v;
        EXPECT_EQ(q, c.q) << std::hex << c.hi << ":" << c.lo << " / " << c.v;
        EXPECT_EQ(r, c.r) << std::hex << c.hi << ":" << c.lo << " / " << c.v;
    }
}

TEST(SpDivide, EdgeAndRandomOperandsMatchWideDivision)
{
    std::vector<std::uint32_t> divisors;
    for (std::uint32_t x : kEdgeWords) {
        // Only divisors with the top bit set are tried in these tests. A smaller one could give a
        // quotient that does not fit one word and the returned bit.
        if ((x & 0x80000000U) != 0U) {
            divisors.push_back(x);
        }
    }
    std::mt19937 gen(2);
    for (int i = 0; i < 8; ++i) {
        divisors.push_back(static_cast<std::uint32_t>(gen()) | 0x80000000U);
    }
    for (std::uint32_t v : divisors) {
        // Every high word around v and the edges, every low word at the edges.
        std::vector<std::uint32_t> highs(std::begin(kEdgeWords), std::end(kEdgeWords));
        for (std::uint32_t d : {1U, 2U, 0x10000U}) {
            // These sums and differences may wrap, which is harmless here: for v = 0xFFFFFFFF, v +
            // 1 becomes 0, which is just another high word to try.
            highs.push_back(v - d);
            highs.push_back(v + d);
        }
        highs.push_back(v);
        for (std::uint32_t hi : highs) {
            for (std::uint32_t lo : kEdgeWords) {
                expect_division(hi, lo, v);
            }
            // Low words at the divisor itself test the edge between two quotients. With hi = 0,
            // the dividend v gives quotient 1 and remainder 0, and v - 1 gives quotient 0 and
            // remainder v - 1.
            expect_division(hi, v, v);
            expect_division(hi, v - 1U, v);
        }
    }
    for (int i = 0; i < 300000; ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(gen()) | 0x80000000U;
        // Divisors with one half at an edge make the half-word estimate miss more often.
        const std::uint32_t pick = static_cast<std::uint32_t>(gen()) % 4U;
        // A quarter of the divisors get the low half 0xFFFF, another quarter the high half 0x8000,
        // and the rest stay as drawn. Both changes keep the top bit set.
        const std::uint32_t d = (pick == 0U) ? (v | 0xFFFFU) : (pick == 1U) ? (v & 0x8000FFFFU) : v;
        expect_division(static_cast<std::uint32_t>(gen()), static_cast<std::uint32_t>(gen()), d);
    }
}

// ---------------------------------------------------------------------------
// Shifts.

bool bit_of(const Words &w, std::int64_t i)
{
    // Positions outside the number read as 0, which supplies the bits shifted in at either end.
    // The negative test has to come before the cast to an unsigned index.
    if (i < 0 || i >= static_cast<std::int64_t>(w.size()) * 32) {
        return false;
    }
    return ((w[static_cast<std::size_t>(i / 32)] >> (i % 32)) & 1U) != 0U;
}

Words ref_shift(const Words &b, std::int64_t by)   // positive: left
{
    // Result bit i is source bit i - by. For by = 1, bit 0 asks for bit -1 and becomes 0; for by =
    // -1, bit 0 takes bit 1. Shifts of the whole width or more give zero without a special case.
    Words a(b.size(), 0U);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(b.size()) * 32; ++i) {
        if (bit_of(b, i - by)) {
            a[static_cast<std::size_t>(i / 32)] |= 1U << (i % 32);
        }
    }
    return a;
}

TEST(Shift, LeftAndRightMatchBitwiseReferenceInPlaceAndApart)
{
    std::mt19937 gen(3);
    for (std::uint32_t n : {1U, 2U, 5U, 128U}) {
        // Covers shifts inside a word, at and around a word boundary, over several words, and just
        // below, at and beyond the full width. For n = 1 the value 69 already lies beyond the
        // number.
        for (std::uint32_t shift : {0U, 1U, 7U, 31U, 32U, 33U, 69U, 32U * n - 1U, 32U * n, 32U * n + 3U}) {
            const Words b = random_words(gen, n);
            const Words want_left = ref_shift(b, shift);
            const Words want_right = ref_shift(b, -static_cast<std::int64_t>(shift));

            Words a(n, 0xA5A5A5A5U);
            const std::uint32_t out_left = mpShiftLeft(a.data(), b.data(), shift, n);
            EXPECT_EQ(a, want_left) << "n " << n << " shift " << shift;
            // Source and destination are the same array here, so a routine that overwrote a word
            // before using it for its neighbour would fail only in this half of the check.
            Words in_place = b;
            (void)mpShiftLeft(in_place.data(), in_place.data(), shift, n);
            EXPECT_EQ(in_place, want_left) << "n " << n << " shift " << shift;

            a.assign(n, 0xA5A5A5A5U);
            const std::uint32_t out_right = mpShiftRight(a.data(), b.data(), shift, n);
            EXPECT_EQ(a, want_right) << "n " << n << " shift " << shift;
            in_place = b;
            (void)mpShiftRight(in_place.data(), in_place.data(), shift, n);
            EXPECT_EQ(in_place, want_right) << "n " << n << " shift " << shift;

            // The returned word is checked for shifts below 32 only. Zero needs its own branch
            // because the expected value would otherwise shift a 32-bit word by 32, which is
            // undefined.
            if (shift == 0U) {
                EXPECT_EQ(out_left, 0U);
                EXPECT_EQ(out_right, 0U);
            } else if (shift < 32U) {
                // The bits pushed out of the top come back at the low end of the returned word;
                // those pushed out of the bottom come back at the high end. For a single word
                // 0x80000001 and shift 1, left returns 1 and right returns 0x80000000.
                EXPECT_EQ(out_left, b[n - 1] >> (32U - shift)) << "n " << n << " shift " << shift;
                EXPECT_EQ(out_right, b[0] << (32U - shift)) << "n " << n << " shift " << shift;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Multiplication.

void expect_multiply(const Words &u, const Words &v)
{
    // mpMultiply is given no lengths, so u and v must have 64 words each and w room for 128. The
    // fill exposes product words left unwritten, in particular high zeros.
    std::uint32_t w[128];
    std::memset(w, 0xA5, sizeof w);
    ASSERT_EQ(mpMultiply(w, u.data(), v.data()), 0);
    EXPECT_EQ(Words(w, w + 128), ref_multiply(u, v));
}

TEST(MpMultiply, MatchesSchoolbookReference)
{
    std::mt19937 gen(4);
    const Words ones(64, 0xFFFFFFFFU);
    const Words zero(64, 0U);
    // The largest product has a known shape: (B - 1)^2 = (B - 2) * B + 1 with B = 2^2048. Word 0
    // is 1, words 1 to 63 are 0, word 64 is 0xFFFFFFFE and the rest are all ones, so carries run
    // through the full length.
    expect_multiply(ones, ones);
    expect_multiply(zero, ones);
    expect_multiply(ones, zero);
    for (int i = 0; i < 40; ++i) {
        Words u = random_words(gen, 64);
        Words v = random_words(gen, 64);
        // Zero words in the multiplier, short factors and edge words.
        for (std::size_t k = 0; k < 64; ++k) {
            const std::uint32_t pick = static_cast<std::uint32_t>(gen()) % 8U;
            if (pick == 0U) {
                v[k] = 0U;
            } else if (pick == 1U) {
                u[k] = 0xFFFFFFFFU;
            } else if (pick == 2U) {
                v[k] = kEdgeWords[gen() % (sizeof kEdgeWords / sizeof kEdgeWords[0])];
            }
        }
        if (i % 5 == 0) {
            // Keeps the low 10 + i words of u. The largest i that gets here is 35, which leaves 45
            // words, so the start of the fill stays inside the vector.
            std::fill(u.begin() + 10 + i, u.end(), 0U);
        }
        if (i % 7 == 0) {
            // Leaves a three-word multiplier. For i = 0 and i = 35 both factors are cut short.
            std::fill(v.begin() + 3, v.end(), 0U);
        }
        expect_multiply(u, v);
    }
}

// ---------------------------------------------------------------------------
// Division.

struct Division {
    // Result of one mpDivide call. Quotient and remainder keep all 128 words, so callers can also
    // check that the high words were cleared.
    std::int32_t ret;
    Words q, r;
};

// Divides and checks what holds for every division by a non-zero v: the
// divisor is restored, q * v + r = u, r < v.
Division divide_checked(const Words &u_in, const Words &v_in)
{
    const Words u = resized(u_in, 128);
    // Not const, because mpDivide may change the divisor while it works; the copy taken next is
    // what the restored value is compared with.
    Words v = resized(v_in, 64);
    const Words v_before = v;
    std::uint32_t q[128];
    std::uint32_t r[128];
    // Quotient and remainder get different fills, so words left unwritten in either one are
    // noticed and can be told apart.
    std::memset(q, 0xA5, sizeof q);
    std::memset(r, 0x5A, sizeof r);
    Division d;
    d.ret = mpDivide(q, r, u.data(), v.data());
    d.q.assign(q, q + 128);
    d.r.assign(r, r + 128);
    EXPECT_EQ(v, v_before) << "divisor not restored";
    // An empty vector stands for zero here. For a zero divisor only the restored divisor is
    // checked, and the caller has to check the return code and both results.
    if (ref_compare(v, Words()) != 0) {
        EXPECT_EQ(d.ret, 0);
        // The two checks, q * v + r = u and r < v, fix quotient and remainder uniquely, so no
        // second division routine is needed as a reference. The product has 192 words and r has
        // 128, which meets the length rule of ref_add.
        Words back = ref_multiply(d.q, v);
        EXPECT_EQ(ref_add(&back, d.r), 0U);
        EXPECT_EQ(ref_compare(back, u), 0) << "q * v + r differs from u";
        EXPECT_LT(ref_compare(d.r, v), 0) << "remainder not below the divisor";
    }
    return d;
}

TEST(MpDivide, ZeroDivisorReturnsMinusOneWithZeroResults)
{
    std::mt19937 gen(5);
    // The empty divisor is widened to 64 zero words before the call, so mpDivide sees a real array
    // and has to find out for itself that the value is zero.
    const Division d = divide_checked(random_words(gen, 128), Words());
    EXPECT_EQ(d.ret, -1);
    EXPECT_EQ(d.q, Words(128, 0U));
    EXPECT_EQ(d.r, Words(128, 0U));
}

TEST(MpDivide, EqualAndShorterDividends)
{
    std::mt19937 gen(6);
    for (std::size_t n : {1U, 2U, 40U, 64U}) {
        Words v = random_words(gen, n);
        // Makes the top word odd and so non-zero. The number then really has n words, and
        // subtracting 1 from that word further down cannot borrow.
        v[n - 1] |= 1U;
        Division d = divide_checked(v, v);
        EXPECT_EQ(d.q, resized(Words{1U}, 128)) << "n " << n;
        EXPECT_EQ(d.r, Words(128, 0U)) << "n " << n;

        // Same length, smaller: q 0, r u.
        Words u = v;
        u[n - 1] -= 1U;
        d = divide_checked(u, v);
        EXPECT_EQ(d.q, Words(128, 0U)) << "n " << n;
        EXPECT_EQ(d.r, resized(u, 128)) << "n " << n;

        // Fewer words than the divisor.
        if (n > 1) {
            // One word fewer than a divisor whose top word is non-zero is certain to be smaller,
            // so quotient 0 and remainder u are exact expectations.
            u = random_words(gen, n - 1);
            d = divide_checked(u, v);
            EXPECT_EQ(d.q, Words(128, 0U)) << "n " << n;
            EXPECT_EQ(d.r, resized(u, 128)) << "n " << n;
        }
    }
}

TEST(MpDivide, OneWordDivisorTakesShortDivision)
{
    std::mt19937 gen(7);
    // These divisors include 1, values on both sides of the half-word limit, and values with and
    // without the top bit set. Each divides a dividend of all ones, a random one of full length, a
    // single word and zero.
    for (std::uint32_t v : {1U, 2U, 3U, 0xFFFFU, 0x10001U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFBU, 0xFFFFFFFFU}) {
        divide_checked(Words(128, 0xFFFFFFFFU), Words{v});
        divide_checked(random_words(gen, 128), Words{v});
        divide_checked(random_words(gen, 1), Words{v});
        const Division d = divide_checked(Words(), Words{v});
        EXPECT_EQ(d.q, Words(128, 0U));
        EXPECT_EQ(d.r, Words(128, 0U));
    }
}

// Dividends and divisors that send the quotient estimate through each
// correction: the estimate overflowing one word, the test skipped after that,
// one and two decrements, and the add-back of a quotient word one too large.
// Found with a model of the algorithm that reports which paths a division
// takes; the first three are the classic add-back cases on 32-bit words.
TEST(MpDivide, EstimateCorrectionsAndAddBack)
{
    // Words are listed least significant first. In the first row the two top dividend words
    // 0x7FFFFFFF80000000 divided by the top divisor word 0x80000000 give 0xFFFFFFFF. The lowest
    // divisor word, 1, makes the true quotient 0xFFFFFFFE, and this shows only once the whole
    // divisor has been multiplied and subtracted.
    struct Case {
        const char *what;
        Words u, v;
    } const cases[] = {
        {"add-back", {0, 0, 0x80000000U, 0x7FFFFFFFU}, {1, 0, 0x80000000U}},
        {"add-back, short dividend", {3, 0, 0x80000000U}, {1, 0, 0x20000000U}},
        {"add-back after overflow", {0, 0xFFFEU, 0, 0x8000U}, {0xFFFFU, 0, 0x8000U}},
        {"add-back after overflow and decrement",
         {0xFFFFFFFEU, 2, 0xFFFFU, 0x10000U, 0x7FFFFFFFU}, {1, 1, 1}},
        {"one decrement", {1, 0xFFFFU, 1, 0x80000001U}, {0xFFFFFFFEU, 0x8000FFFFU, 1}},
        {"two decrements",
         {0xFFFFFFFFU, 0x80000001U, 0x80000000U, 0x7FFFFFFFU, 2, 0x7FFFFFFFU}, {0x80000001U, 0xFFFFFFFFU, 0x10000U}},
        {"overflow", {0x7FFFFFFFU, 1, 0x7FFFFFFFU, 0xFFFFFFFFU, 0x7FFFFFFFU, 0x80000001U}, {0x80000001U, 0x80000001U, 1}},
        {"overflow, test skipped",
         {0xFFFFU, 2, 0, 0, 0x8000FFFFU, 1, 0xFFFFU}, {0x8000FFFFU, 0x80000001U, 2, 0xFFFFU}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The result is not used: divide_checked already proves each quotient and remainder, so
        // the rows need no expected values.
        divide_checked(c.u, c.v);
    }

    // The first case scaled to a 2048-bit divisor 2^2047 + 1.
    Words v(64, 0U);
    // The dividend below is 0xFFFFFFFF * 2^2079, so dividing by 2^2047 alone would give
    // 0xFFFFFFFF00000000. The extra 1 in the divisor lowers the quotient to 0xFFFFFFFEFFFFFFFF, so
    // the first quotient word is again estimated one too large.
    v[0] = 1U;
    v[63] = 0x80000000U;
    Words u(66, 0U);
    u[64] = 0x80000000U;
    u[65] = 0x7FFFFFFFU;
    divide_checked(u, v);
}

TEST(MpDivide, RandomAndStructuredOperands)
{
    std::mt19937 gen(8);
    for (std::size_t n : {2U, 3U, 17U, 63U, 64U}) {
        for (std::size_t extra : {0U, 1U, 2U, 40U, 128U - 64U}) {
            // The dividend array holds 128 words; the longest combination, 64 + 64, just fills it.
            const std::size_t len = std::min<std::size_t>(128U, n + extra);
            for (int k = 0; k < 6; ++k) {
                Words v = random_words(gen, n);
                Words u = random_words(gen, len);
                // Round 0 keeps both numbers as drawn, rounds 1 and 2 fix the top divisor word,
                // and rounds 3 to 5 replace both numbers with edge words.
                if (k == 1) {
                    v[n - 1] |= 0x80000000U;   // already normalised
                } else if (k == 2) {
                    v[n - 1] = 1U;             // 31-bit normalisation
                } else if (k >= 3) {
                    // Edge words make qhat corrections likely.
                    for (auto &x : v) {
                        x = kEdgeWords[gen() % (sizeof kEdgeWords / sizeof kEdgeWords[0])];
                    }
                    for (auto &x : u) {
                        x = kEdgeWords[gen() % (sizeof kEdgeWords / sizeof kEdgeWords[0])];
                    }
                    // An edge word may be zero. The top word must not be, or the divisor would
                    // have fewer than n words and might even be zero, which is a different case.
                    if (v[n - 1] == 0U) {
                        v[n - 1] = 0x80000000U;
                    }
                }
                SCOPED_TRACE("n " + std::to_string(n) + " len " + std::to_string(len));
                divide_checked(u, v);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Public operation.

// Expected values from python3's built-in pow, big-endian hex of input,
// modulus and input^65537 mod modulus. Made with random.seed(65537) and
//   n = getrandbits(2048) | 1 << 2047 | 1; x = getrandbits(2047)  (and so on
// for each row); print('%x' % pow(x, 65537, n)).
struct Vector {
    const char *what;
    const char *input;
    const char *modulus;
    // Results are written without leading zeros, as the modulus is, so both have to be padded
    // before a comparison with the 256-byte output.
    const char *result;
};
// The moduli shrink from the full 64 words to a single small word. Only in the first row is the
// input below the modulus; in the others the operation has to reduce a larger input correctly.
const Vector kVectors[] = {
    {"full-size modulus, input below it",
     "1ccd0e3ee4ba2ec1bad0800f3d9190cabc234d237222712dd06086e01e59936135575af56211274d25436c747d1bbd97"
     "26764810bdfb3145ae2978c4a5ce48f0776648551e28f49d9d3a334d0f9948834bf70eb9026bb78a7336c8b35b683f44"
     "f1a8575eb65378f98714d3aed3847d24093abd5dedd6e410eb62f0e0498788a34e0cae70476e0b5210889301ab6aff0d"
     "6595cf2b6e2a99c739ea64afc3541f298aeb44378927f960d64e19ba51ef88d3ec4c5f20f9c716445e087faaa10d1bee"
     "3bfb62ae6c4d8810763e3c778db5dc1f43be52432b3573242b886c36ec7625d6142070cfe07174c4b29fe4293d845512"
     "36d31cda64ee245edaca4c614a1a7bdb",
     "81395affdc91fa1cd778812ec38d982eddb1a1fb419c1cba1812b6cdfa2f40b8fc6475c7cac9546c4bad8e57399a34b7"
     "08f6bc237bd44289237eca1ca61ff41913a7c22772103c5dba8d4d04733a4a43a587f8ae555f7195e12867ee1f4c2f3b"
     "0289cbb65fa8ead162c84ff91452ecb32a7914edac7ebd0d44ea6b72437803f0fe4187289b7b55e2b4a493fba15250bb"
     "b3eb88ac41390e6f3b98fa9e8e7917b5d0a5df9348df04c0a2fbd0581963d5058bafa9d1f32df9762c201e55afa827e2"
     "8efa62d742af4256092710882ae228233d3e5ef05675af812f412f968a596409e86a90c82be78c1d424a17dacabc8855"
     "129e6fb49026280d6590beb4d219c567",
     "3c48d26308d9f0c4f43e35b0097f4e52aab2e080c9e67a5cee14e2f2bcf872d58e14267cf9f6048121495b34b2449f00"
     "765c5f6e016d961d26b253bdba02a7665ff4ef371a659c4d01bdb2030943ec71603dee22ad46a7346aabba99ff5f8d1d"
     "1e2268ede33b1a0c2164d394b1ad0ac87b33d2621695d9b39ae6141fc805799f9096c62f7cab6151ebc329c2577c24e4"
     "f18a10ebb759dda58e61192b091828d1db6523d02c431a5d30f28a3a1b62f52d7f3447a8adab0ba5acf48badc515789b"
     "c9ba25c8b5f66494f6f733f6138034fb3e148f6fc8371015ca89bed490d85daa968b687892a797f1bd6dd64288470406"
     "68fb12bab564dd1690c5ce371d938429",
    },
    {"input above the modulus",
     "fc170264b0bf5712479a509eaeb20fb5be12dd0a5c6770e4c09be86b252e10799d6e708b1be33e9c582cd3204abd101a"
     "9e65f754215902f4e11fca9f66fd3a4a89398076f8dfcaf481b5fa4a26740f54b887aa39b7177bc32c52fac2e5c2914b"
     "391c8b87a9cecda772cd6a455a0ccc51283cab397801a43c6bb97a562e43c7018d52bc034d7ee6ccbcc30094bfb16388"
     "abc9782ece554083e29228916fca2e1f1f823395e24d78bca0f05663c06fc1ae81c0a7b70d444e5804e5eff4c04b3dc9"
     "78e3ff691a267701dc468e9e535343a561f85ba487c83ae39173a2d8f802bcabb3935c5c00b85c4f590aed69ebd6aa18"
     "053a9f12a9ec23db3a8ae25289044747",
     "912db4ab066d8acd1256c96ab7a403e89ea53821943fb62fbaed4b66134a0875e4bb0f87c45e7f57fe5b2e86bc6c5abc"
     "63e0eed8dee233f6da6a9bff07548abaa857400669f452669d4d77b0ecda03ddb251823ac9f16a8ca0ef5566c78f3894"
     "fc9320de9a5744f4e4d49431403d0aedfcc5f3331cc72202bc20176ba5e93473aed2cd3e6a9856ded1d4b1e5b7c653c6"
     "b7d621fb76b024ab514867bd4698a265af795c9a1fa9fb8eba67559e5d98cd315fbe8c42e50b13e27f810a6b68fe43b8"
     "6088911af291943699eccf068e92804077f1a64600a35816374cd033b5df3c7bbc13af2aa74292dedb9048293820b264"
     "6720b8bf8afc1b908e6154643a41fb8f",
     "1b6a91cacb20636cf2853f7a171e99b8dc70acec7f3e5ebdf6f37eda417d11ea84a8e7bfda8e5f92b3bbd6b35004bafc"
     "b80803ed1d6fed27bd26a931211230b941c5acdd9d54c8963464b961d58e6103e92560f931b8581f3bcb17f23be4f029"
     "58da0a85edeaccdda6817a0ea67c053a3441e78635e687cace0f27913138882727f45cb1ee7d341cf52a91f1433be448"
     "96c84aaf0faf98fdeac4a399699a22d5142484adeb4e8d3c1dd572b560753be9333a0e5520d9ad43383e4caeb5be7606"
     "159bdf7806696f888e3b9ac3dad57d8257e04004b6995df50945cde108936d7263f514ea42b9752be422fb49a827e955"
     "bd106959273efb39958d90b88e3b0866",
    },
    {"modulus of 1000 bits (leading zero words)",
     "8f7a3b847464ab58fa6fe3d35bf0a289e48992d988966296af5a503143a17fbbac72bbd02b537ec8d81be72ec929eddf"
     "9818662d4eac7fdc34b2729a9a88920339540528543c7e12d687720441a6a96a1df4dedbacc83532ff506e975ecd2e4b"
     "16462c1e1fe61c2125875a0cf869dc0adb67898f620e4c0d9f613d8da780ea36082dc076742128bacb4f8ee4a46a5f7e"
     "714cc51bf57de3760c3b2b9cf9bd3eec06d765d78bd9bea5acda9a8d5ffa63c54aadc8150007cce5548374251e410523"
     "a3002b486c19ecb8e96f16324e7a992e69805213e17c7dbbd0f5b3e5cc54f1dd797fb8929a8b5696d09c5a3b35b98a67"
     "368c74ca2d619a1e1d800764be9c6f16",
     "e125907c4e42fdebbf2a233c6f77e30ac8cce9389f2b7b00af7b3df21d9257a3487cc8619fe6c0f48d839d79a881a809"
     "0f98c9a6e34c05089d93855b32f8edaa417c9cbb77bdb0f1d26ef6b6768b77d501d472415dd827fadea03da81e360b1f"
     "4971c0f050cbee5417bd8742d8481d76d13a748d7468d87dbe8756e7bd",
     "bcc2f5463f4d2f53efece074d8a73218ddc3cd6fa1b12a97a64deb9bbaf3afe74f671df57e1b5dd26f34b73dfafc4a96"
     "a4ed8f9347a4c35a6136eb3aa7d2b06f2b16c0ddeac1e23559eea06415fa5797ec0ceb57b75b5ca171a3537a528b8c26"
     "da2ac640481a5e415b505a689434e84b8cd6e4a1394da449d9d33682a6",
    },
    {"two-word modulus",
     "b815944a2a7f2a40815a2a0f2064d9101fd88c82396a99e4931d62d6cd813eee3094cfead3e8f1ac107dc3afc0e0e416"
     "f7ce9286e127a7d7ca9ff510e063e31490ad3ac6020b97b227f85650d5a1c00f7bbfeefa83c3f8e235dc18d4a13a414e"
     "8f739a318709b9ff242fc0c173042ac8ec9078ab797903ca9c37bc2b25a9929f4b3fdfdfacf65afe3a24b002eb249408"
     "217c3d99b40ef91dd9120752d2719bfccf66f2e52d08c8e7a24bdb38810e3a1566e1f221e5858faba1579ca1d25d49d4"
     "116c4eae7c20480dba60e56c7d3529f682edbb78a1ff53539c819190c87a2c96907fa0a01bb480591053ea476f6735e1"
     "5c18a1c72f789a93c3dba1182d4baed7",
     "f3486cc6f6146e83",
     "418f02c8ad1bd9d0",
    },
    {"one-word modulus, top bit set",
     "e450ac3c759607e0d3e22a324b7f9d110085e3f1143686a8f65811a612429b5a3c47ab806352fb3b43ff7229a680c858"
     "0e67775ca3e1b4fd9d6370fa80d8380c69a1c4431f3667035b0943d4c69441b50cb86eadc274c25dd7304d27b1341bc0"
     "cee84d1ff733dc3c3f97eb3cb3d88e9ea8bd86058f80c0be5bf87fa6afb55c067349b278f7c5b8785d574f6b9c9edd64"
     "fb88506a200d6aaf3107d3118806bdc925f405531ac00f3f46cec330297f577240ddeb0b70117c2171b7a78c6223b06c"
     "d6d95f62437a4c19cf49d32979e807472030c762dcf79f9939e48c861caeaa397dc9aea3f36b23f3a991c7359fdb6d64"
     "7dd5c839e1c0064596b066829011fb4e",
     "fffffffb",
     "bf650946",
    },
    {"one-word modulus, small",
     "fe3e1b6fb26f1e282c50db1c258553d3a9afa000ccdfa39826a2ce295a2404db8d4bb5e7ddf460872490f1670c7a25b4"
     "c93add092a1643dd37d31b0cf601d125b0d522826e66cd89af4cf80c2f44884b2da3d49ec9dcf29e45d0d893c555a822"
     "dfabc20dc6965e9f77d9e432d928229caa5bb454876b3de972e35ff948d4f3ec7b5023cebe7456039c4c2b92ede4801f"
     "8fe7759b518149da4a3a9eb859940fcbf2a658d688c147abe19b8ec9ec32d486b82b230e542201d50f5add0d025d5841"
     "312830a7094860f7412d323b8a1ee2f17c8dde9c89a7b6866dbf057b9556270cddf35772ed7d36f42b379082f973e41e"
     "2e45486e9a6fbdd965e7e53e4f153eee",
     "2f",
     "02",
    },
};

TEST(RSADecryption65537, MatchesPythonPow)
{
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.what);
        const Bytes in = reversed256(v.input);
        const Bytes mod = reversed256(v.modulus);
        // Copies made before the call, to check that neither input buffer is changed by the
        // operation.
        const Bytes mod_before = mod;
        const Bytes in_before = in;
        // Compared as hex text so that a failure prints readable numbers. Both sides are least
        // significant byte first.
        EXPECT_EQ(kt::to_hex(public_op(in, mod)), kt::to_hex(reversed256(v.result)));
        EXPECT_EQ(mod, mod_before);
        EXPECT_EQ(in, in_before);
    }
}

TEST(RSADecryption65537, SpecialInputs)
{
    std::mt19937 gen(9);
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.what);
        const Bytes mod = reversed256(v.modulus);
        const Words n = words_of(mod);
        const Words zero(64, 0U);
        Words one(64, 0U);
        one[0] = 1U;
        Words n_minus_1 = n;
        // Adding 2^2048 - 1 and dropping the carry subtracts 1, so ref_add serves for n - 1
        // without a separate subtraction.
        Words minus_one(64, 0xFFFFFFFFU);
        ref_add(&n_minus_1, minus_one);

        EXPECT_EQ(public_op(bytes_of(zero), mod), bytes_of(zero));
        EXPECT_EQ(public_op(bytes_of(one), mod), bytes_of(one));
        // n - 1 is -1 modulo n, and an odd power of -1 is -1 again, so this input must come back
        // unchanged. The input n itself is 0 modulo n.
        EXPECT_EQ(public_op(bytes_of(n_minus_1), mod), bytes_of(n_minus_1));
        EXPECT_EQ(public_op(bytes_of(n), mod), bytes_of(zero));

        // x and x + n give the same result when x + n still fits.
        Words x = random_words(gen, 64);
        // Keeps 30 words, so x stays below 2^960 and its sum with even a full-size modulus will
        // usually fit in 64 words.
        std::fill(x.begin() + 30, x.end(), 0U);
        Words x_plus_n = x;
        // A carry means that x + n needs more than 256 bytes and cannot be passed as an input, so
        // the comparison is left out in that case.
        if (ref_add(&x_plus_n, n) == 0U) {
            EXPECT_EQ(public_op(bytes_of(x_plus_n), mod), public_op(bytes_of(x), mod));
        }
    }
}

TEST(RSADecryption65537, ZeroModulusGivesZeroBytes)
{
    std::mt19937 gen(10);
    const Bytes in = bytes_of(random_words(gen, 64));
    const Bytes mod(256, 0U);
    Bytes out(256, 0xAAU);
    // The return code is 0 here as well, although mpDivide reports a zero divisor with -1. A
    // caller cannot recognise a zero modulus by this code and sees only the zero output.
    EXPECT_EQ(RSADecryption65537(in.data(), mod.data(), out.data()), 0);
    EXPECT_EQ(out, Bytes(256, 0U));
    EXPECT_EQ(mod, Bytes(256, 0U));
}

TEST(RSADecryption65537, UnalignedBuffers)
{
    const Vector &v = kVectors[0];
    const Bytes want = reversed256(v.result);
    // The extra bytes make room for the offsets used below: 1 for the input, 3 for the modulus and
    // 1 for the output. The output also keeps one guard byte on each side.
    Bytes in(257, 0U);
    Bytes mod(259, 0U);
    Bytes out(258, 0xAAU);
    const Bytes in_rev = reversed256(v.input);
    const Bytes mod_rev = reversed256(v.modulus);
    std::copy(in_rev.begin(), in_rev.end(), in.begin() + 1);
    std::copy(mod_rev.begin(), mod_rev.end(), mod.begin() + 3);
    EXPECT_EQ(RSADecryption65537(in.data() + 1, mod.data() + 3, out.data() + 1), 0);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end() - 1), want);
    // The guard bytes before and after the 256 output bytes must still hold the preset value, so a
    // write outside the range is noticed.
    EXPECT_EQ(out.front(), 0xAAU);
    EXPECT_EQ(out.back(), 0xAAU);
}

// input^65537 mod modulus by the multiple-precision facility, as a
// big-endian 256-byte string.
Bytes mpi_power_65537(const Bytes &input_be, const Bytes &modulus_be)
{
    // The exponent as big-endian bytes: 01 00 01 is 65536 + 1 = 65537.
    const std::uint8_t e[3] = {0x01U, 0x00U, 0x01U};
    mp_integer a;
    mp_integer b;
    mp_integer m;
    mp_integer c;
    // EXPECT is used throughout because the ASSERT macros return without a value and cannot be
    // used in a function that returns Bytes.
    EXPECT_EQ(mp_init(&a), 0);
    EXPECT_EQ(mp_init(&b), 0);
    EXPECT_EQ(mp_init(&m), 0);
    EXPECT_EQ(mp_init(&c), 0);
    EXPECT_EQ(mp_read_unsigned_bin(&a, input_be.data(), static_cast<std::int32_t>(input_be.size())), 0);
    EXPECT_EQ(mp_read_unsigned_bin(&b, e, 3), 0);
    EXPECT_EQ(mp_read_unsigned_bin(&m, modulus_be.data(), static_cast<std::int32_t>(modulus_be.size())), 0);
    EXPECT_EQ(mp_exptmod(&a, &b, &m, &c), 0);
    // A result of zero may need no bytes at all. The one extra byte keeps the buffer non-empty;
    // the resize below removes it, and left_pad then supplies the leading zeros.
    Bytes out(static_cast<std::size_t>(mp_unsigned_bin_size(&c)) + 1U, 0U);
    EXPECT_EQ(mp_to_unsigned_bin(&c, out.data()), 0);
    out.resize(static_cast<std::size_t>(mp_unsigned_bin_size(&c)));
    mp_clear(&a);
    mp_clear(&b);
    mp_clear(&m);
    mp_clear(&c);
    return kt::left_pad(out, 256);
}

TEST(RSADecryption65537, MatchesMultiplePrecisionFacility)
{
    std::mt19937 gen(12);
    // Significant words of the modulus: full size, shorter keys, one word.
    for (std::size_t mod_words : {64U, 63U, 33U, 2U, 1U}) {
        for (int k = 0; k < 3; ++k) {
            Words n = random_words(gen, mod_words);
            // Either way the top word is non-zero, so the modulus has exactly mod_words words. For
            // the longer moduli the low word stays random, so even moduli can occur as well as odd
            // ones.
            n[mod_words - 1] |= (k == 1) ? 0x80000000U : 1U;   // normalised or not
            // Modulo 1 every result would be 0 and the comparison would show little, so such a
            // modulus is replaced by 3.
            if (mod_words == 1U && n[0] < 2U) {
                n[0] = 3U;
            }
            // Inputs above the modulus too: the input is never reduced first.
            const Words x = random_words(gen, 64);
            const Bytes mod = bytes_of(resized(n, 64));
            const Bytes in = bytes_of(x);
            // The facility reads big-endian bytes while the operation under test reads the least
            // significant byte first, so the same numbers are passed in both orders.
            const Bytes mod_be(mod.rbegin(), mod.rend());
            const Bytes in_be(in.rbegin(), in.rend());
            SCOPED_TRACE("modulus words " + std::to_string(mod_words));
            EXPECT_EQ(kt::to_hex(public_op(in, mod)), kt::to_hex(reversed256(mpi_power_65537(in_be, mod_be))));
        }
    }
}

using kt::openssl_private_op;

// s = m^d by openssl's raw private-key operation (a decryption without
// padding), then s^65537 must give m back.
TEST(RSADecryption65537, RecoversMessageFromOpensslRawSignature)
{
    kt::TempDir dir;
    const kt::RsaKey &key = kt::shared_key();
    std::mt19937 gen(11);
    for (int round = 0; round < 2; ++round) {
        Bytes m(256);
        for (auto &b : m) {
            b = static_cast<std::uint8_t>(gen());
        }
        // The public operation gives the message back only modulo n, so a message at or above the
        // modulus would not return as it was.
        m[0] = 0U;   // below the modulus
        const Bytes s = openssl_private_op(dir, key, "-decrypt -pkeyopt rsa_padding_mode:none", m);
        ASSERT_EQ(s.size(), 256U);
        // Signature and key modulus are big-endian here and have to be reversed for the
        // device-style operation; the expected message is reversed in the same way below.
        const Bytes out = public_op(reversed256(s), reversed256(key.n));
        EXPECT_EQ(kt::to_hex(out), kt::to_hex(reversed256(m)));
    }
}

// ---------------------------------------------------------------------------
// PSS verification.

struct Decoded {
    // ret and flag answer different questions. ret is negative for refused arguments or a
    // malformed encoding, while flag says whether the hash matched. A mismatch gives ret 0 with
    // flag 0, so a signature counts as good only with ret 0 and flag 1.
    std::int32_t ret;
    std::int32_t flag;
    std::string out;
};

// Verifies with the flag preset as the signing operation presets it.
Decoded decode(const Bytes &digest, const Bytes &em, std::uint32_t salt_len, std::uint32_t mod_bits,
               std::uint32_t em_len)
{
    Decoded d;
    // -10 is neither of the two values the decoder writes in these tests, so a call that leaves
    // the flag alone can be told from one that sets it to 0.
    d.flag = -10;
    kt::capture_stdout();
    d.ret = pkcs_1_pss_decode_sha256(digest.data(), static_cast<std::uint32_t>(digest.size()), em.data(),
                                     em_len, salt_len, mod_bits, &d.flag);
    std::fflush(stdout);
    d.out = kt::captured_stdout();
    return d;
}

// Passes the true size of the encoding. The form with five arguments exists for tests that need a
// length different from the buffer's.
Decoded decode(const Bytes &digest, const Bytes &em, std::uint32_t salt_len, std::uint32_t mod_bits)
{
    return decode(digest, em, salt_len, mod_bits, static_cast<std::uint32_t>(em.size()));
}

using kt::sha256_of;

Bytes digest_of(const std::string &text)
{
    return sha256_of(Bytes(text.begin(), text.end()));
}

Bytes encode(const Bytes &digest, std::uint32_t salt_len, std::uint32_t mod_bits)
{
    Bytes em(512, 0U);
    // Goes in as the room in the buffer and comes back as the length of the encoding, to which em
    // is then cut.
    std::uint32_t len = static_cast<std::uint32_t>(em.size());
    kt::capture_stdout();
    const std::int32_t ret = pkcs_1_pss_encode_sha256(digest.data(), static_cast<std::uint32_t>(digest.size()),
                                                      salt_len, mod_bits, em.data(), &len);
    std::fflush(stdout);
    // A successful encoding must print nothing; the capture also keeps unexpected text away from
    // the decoder's output, which is checked separately.
    EXPECT_EQ(kt::captured_stdout(), "");
    EXPECT_EQ(ret, 0);
    em.resize(len);
    return em;
}

// An encoded message for 2048 bits assembled here, byte by byte, from a data
// block given before masking: maskedDB || H || 0xBC.
Bytes assemble(const Bytes &digest, const Bytes &db, const Bytes &salt)
{
    // M' = eight zero bytes || digest || salt, filled in place (appending to
    // a short vector trips a false array-bounds warning of g++ 12 at -O3).
    Bytes m_prime(8 + digest.size() + salt.size(), 0U);
    std::copy(digest.begin(), digest.end(), m_prime.begin() + 8);
    std::copy(salt.begin(), salt.end(), m_prime.begin() + 8 + static_cast<std::ptrdiff_t>(digest.size()));
    // H covers the salt as well as the digest, so the decoder has to recover the salt from the
    // data block before it can compute the same hash.
    const Bytes h = sha256_of(m_prime);
    Bytes mask(db.size(), 0U);
    // The mask is generated from H, which stands unmasked in the encoding, so the decoder can
    // build the same mask and undo the XOR.
    EXPECT_EQ(pkcs_1_mgf1_sha256(h.data(), 32U, mask.data(), static_cast<std::uint32_t>(mask.size())), 0);
    Bytes em(db.size(), 0U);
    for (std::size_t i = 0; i < db.size(); ++i) {
        em[i] = static_cast<std::uint8_t>(db[i] ^ mask[i]);
    }
    // A 2048-bit modulus leaves 2047 bits for the encoding, so the top bit must be zero. It is
    // cleared after masking, because the mask could set it again.
    em[0] &= 0x7FU;
    em.insert(em.end(), h.begin(), h.end());
    em.push_back(0xBCU);
    return em;
}

// PS || separator || salt for 2048 bits.
Bytes data_block(const Bytes &salt, std::uint8_t separator)
{
    // 223 is 256 minus 32 hash bytes and the trailer byte. A 32-byte salt gives 190 zero bytes,
    // the separator at index 190 and the salt at 191 to 222. The salt may have at most 222 bytes;
    // beyond that this unsigned subtraction would wrap.
    Bytes db(223U - salt.size() - 1U, 0U);
    db.push_back(separator);
    db.insert(db.end(), salt.begin(), salt.end());
    return db;
}

// These four texts belong to the return codes -4, -5, -6 and -7 in this order. The tests compare
// them exactly, so a change of wording in the decoder has to be made here too.
const char kMsgBC[] = "Error: fail to check 0xBC for pkcs_1_pss_decode_sha256 operation\n";
const char kMsgMSB[] = "Error: fail to check MSB for pkcs_1_pss_decode_sha256 operation\n";
const char kMsgPS[] = "Error: fail to 0x00 and 0x01 in BD for pkcs_1_pss_encode_sha256 operation\n";
const char kMsgSep[] = "Error: fail to 0x01 in BD for pkcs_1_pss_encode_sha256 operation\n";

TEST(PssDecode, EncoderOutputVerifies)
{
    const Bytes digest = digest_of("kivo image");
    struct Case {
        std::uint32_t salt_len, mod_bits;
    } const cases[] = {
        {32U, 2048U}, {0U, 2048U}, {1U, 2048U}, {222U, 2048U},   // 222: no padding at all
        {32U, 2047U}, {32U, 2049U}, {20U, 1024U}, {32U, 1023U}, {32U, 2055U},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("salt " + std::to_string(c.salt_len) + " bits " + std::to_string(c.mod_bits));
        const Bytes em = encode(digest, c.salt_len, c.mod_bits);
        // The decoder has to unmask the data block somewhere else than in the caller's buffer;
        // this copy proves that the encoding is left as it was.
        const Bytes em_before = em;
        const Decoded d = decode(digest, em, c.salt_len, c.mod_bits);
        EXPECT_EQ(d.ret, 0);
        EXPECT_EQ(d.flag, 1);
        EXPECT_EQ(d.out, "");
        EXPECT_EQ(em, em_before);
    }
    // A digest of another length is hashed as given.
    const Bytes short_digest(5, 0x42U);
    const Decoded d = decode(short_digest, encode(short_digest, 32U, 2048U), 32U, 2048U);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(d.flag, 1);
}

TEST(PssDecode, EmptyPaddingAndWholeFirstByte)
{
    // 222-byte salt: DB starts with 0x01 straight away.
    const Bytes digest = digest_of("x");
    const Bytes salt(222, 0xFFU);
    // The separator is the very first byte here, and its top bit was cleared after masking.
    // Unmasking puts the mask's bit there, so the decoder has to clear it again before comparing
    // with 0x01.
    EXPECT_EQ(decode(digest, assemble(digest, data_block(salt, 0x01U), salt), 222U, 2048U).flag, 1);
    EXPECT_EQ(decode(digest, assemble(digest, data_block(salt, 0x02U), salt), 222U, 2048U).ret, -7);

    // 2049 bits, 257 bytes: the whole first byte must be zero.
    Bytes em = encode(digest, 32U, 2049U);
    ASSERT_EQ(em.size(), 257U);
    EXPECT_EQ(em[0], 0U);
    // For 2048 bits a first byte of 0x01 would be allowed, as only the top bit is fixed there. At
    // 2049 bits the same value has to be refused.
    em[0] = 0x01U;
    const Decoded d = decode(digest, em, 32U, 2049U);
    EXPECT_EQ(d.ret, -5);
    EXPECT_EQ(d.out, kMsgMSB);
}

TEST(PssDecode, MismatchReturnsZeroWithFlagZeroAndNoMessage)
{
    const Bytes digest = digest_of("kivo image");
    const Bytes em = encode(digest, 32U, 2048U);

    // The encoding is well formed, so every check of its shape passes and only the final hash
    // comparison fails. That is reported through the flag, not as an error code.
    Decoded d = decode(digest_of("other image"), em, 32U, 2048U);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(d.flag, 0);
    EXPECT_EQ(d.out, "");

    // First, a middle and last byte of the 32 masked salt bytes. A flipped bit there changes only
    // the recovered salt; padding and separator stay right, so the hash comparison is what fails.
    for (std::size_t at : {191U, 200U, 222U}) {   // the masked salt
        Bytes bad = em;
        bad[at] ^= 0x10U;
        d = decode(digest, bad, 32U, 2048U);
        EXPECT_EQ(d.ret, 0) << at;
        EXPECT_EQ(d.flag, 0) << at;
        EXPECT_EQ(d.out, "") << at;
    }
}

TEST(PssDecode, MalformedEncodingsAndLengths)
{
    const Bytes digest = digest_of("kivo image");
    const Bytes em = encode(digest, 32U, 2048U);
    const Bytes salt(32, 0x5AU);
    // Flips bits instead of setting a value: 0x01 turns the trailer 0xBC into 0xBD, 0xBC turns it
    // into 0, and 0x80 sets the top bit, which is clear in a valid encoding.
    auto changed = [&em](std::size_t at, std::uint8_t bits) {
        Bytes b = em;
        b[at] ^= bits;
        return b;
    };
    const std::string len_msg = "Error: wrong input parameter length (m = 256, h = 32, s = %s, sig = %s) for "
                                "pkcs_1_pss_decode_sha256 operation\n";
    auto length_line = [&len_msg](const std::string &s, const std::string &sig) {
        // The first replacement removes the first placeholder, so the second search finds the one
        // for the signature length.
        std::string line = len_msg;
        line.replace(line.find("%s"), 2, s);
        line.replace(line.find("%s"), 2, sig);
        return line;
    };
    // Byte 230 lies in H, at 223 to 254. Changing it changes the whole mask, so the padding no
    // longer unmasks to zeros and -6 comes before any hash comparison. The separator sits at 190:
    // a salt length of 31 makes it part of the padding and gives -6, while 33 looks for it at 189,
    // finds zero and gives -7.
    struct Case {
        const char *what;
        Bytes em;
        // The encoding needs salt + 32 + 2 bytes, so 222 just fits into 256 and 223 needs 257. The
        // salt length 0xFFFFFFF0 plus 34 would wrap to 18 in 32 bits and seem to fit; it must
        // still be refused, and the message prints it as -16.
        std::uint32_t salt_len, mod_bits, em_len;
        std::int32_t ret;
        std::string out;
    } const cases[] = {
        {"bit of H changed", changed(230, 0x01U), 32U, 2048U, 256U, -6, kMsgPS},
        {"trailer changed", changed(255, 0x01U), 32U, 2048U, 256U, -4, kMsgBC},
        {"trailer zero", changed(255, 0xBCU), 32U, 2048U, 256U, -4, kMsgBC},
        {"top bit set", changed(0, 0x80U), 32U, 2048U, 256U, -5, kMsgMSB},
        {"trailer checked before the top bit", [&changed] { Bytes b = changed(0, 0x80U); b[255] = 0U; return b; }(),
         32U, 2048U, 256U, -4, kMsgBC},
        {"2047 bits, bit 6 set", [&digest] { Bytes b = encode(digest, 32U, 2047U); b[0] |= 0x40U; return b; }(),
         32U, 2047U, 256U, -5, kMsgMSB},
        {"zero where 0x01 is due", assemble(digest, data_block(salt, 0x00U), salt), 32U, 2048U, 256U, -7, kMsgSep},
        {"padding byte not zero", assemble(digest, [&salt] { Bytes b = data_block(salt, 0x01U); b[5] = 1U; return b; }(), salt),
         32U, 2048U, 256U, -6, kMsgPS},
        {"salt length shorter than encoded", em, 31U, 2048U, 256U, -6, kMsgPS},
        {"salt length longer than encoded", em, 33U, 2048U, 256U, -7, kMsgSep},
        {"em_len 255", em, 32U, 2048U, 255U, -2, length_line("32", "255")},
        {"em_len 257", em, 32U, 2048U, 257U, -2, length_line("32", "257")},
        {"salt 223 leaves no room", em, 223U, 2048U, 256U, -2, length_line("223", "256")},
        {"salt length wrapping around", em, 0xFFFFFFF0U, 2048U, 256U, -2, length_line("-16", "256")},
        {"salt longer than the modulus", em, 300U, 2048U, 256U, -2, length_line("300", "256")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(digest, c.em, c.salt_len, c.mod_bits, c.em_len);
        EXPECT_EQ(d.ret, c.ret);
        // Unlike a null argument, a wrong length or malformed encoding does set the flag, from the
        // preset -10 to 0.
        EXPECT_EQ(d.flag, 0);
        EXPECT_EQ(d.out, c.out);
    }
}

TEST(PssDecode, NullArgumentsLeaveFlagAlone)
{
    const Bytes digest = digest_of("kivo image");
    const Bytes em = encode(digest, 32U, 2048U);
    std::int32_t flag = -10;
    kt::capture_stdout();
    EXPECT_EQ(pkcs_1_pss_decode_sha256(nullptr, 32U, em.data(), 256U, 32U, 2048U, &flag), -1);
    // With a null flag pointer there is nowhere to store a result, so the return code and the
    // message are the only report.
    EXPECT_EQ(pkcs_1_pss_decode_sha256(digest.data(), 32U, em.data(), 256U, 32U, 2048U, nullptr), -1);
    std::fflush(stdout);
    EXPECT_EQ(kt::captured_stdout(),
              "Error: wrong input parameter for pkcs_1_pss_decode_sha256 operation\n"
              "Error: wrong input parameter for pkcs_1_pss_decode_sha256 operation\n");
    // After a null argument the flag still holds what the caller put there, so it must not be
    // preset to 1.
    EXPECT_EQ(flag, -10);
}

// The whole device-style path on a signature made by openssl: RSASSA-PSS,
// SHA-256, 32-byte salt; the public operation gives the encoded message back.
TEST(PssDecode, OpensslSignatureVerifiesThroughPublicOperation)
{
    kt::TempDir dir;
    const kt::RsaKey &key = kt::shared_key();
    const Bytes digest = digest_of("image signed by openssl");
    // The input is the 32-byte digest itself, not the text it was made from, and the decoder below
    // is given the same digest.
    const Bytes sig = openssl_private_op(
        dir, key, "-sign -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32", digest);
    ASSERT_EQ(sig.size(), 256U);

    const Bytes out = public_op(reversed256(sig), reversed256(key.n));
    // The operation returns its result least significant byte first, while the decoder expects the
    // trailer 0xBC as the last byte, so the result is reversed once more.
    const Bytes em(out.rbegin(), out.rend());
    Decoded d = decode(digest, em, 32U, 2048U);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(d.flag, 1);
    // The same recovered encoding with another digest shows that the success above depends on the
    // digest and not merely on a well-formed encoding.
    d = decode(digest_of("another image"), em, 32U, 2048U);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(d.flag, 0);
}

}  // namespace
