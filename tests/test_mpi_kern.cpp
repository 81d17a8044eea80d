// The carry-free digit products on each kernel path against a plain
// schoolbook product with a carry chain, on random digits and on the edge
// lengths; Barrett reduction against long division; the exponentiation
// against python3's pow and across the paths, odd moduli on both limb widths.

#include "bignum/mpi.h"
#include "bignum/mpi_internal.h"
#include "bignum/mpi_kern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using Digits = std::vector<mp_digit>;  // least significant first, no leading zeros

Digits clamped(Digits d)
{
    while (d.size() > 1U && d.back() == 0U) {
        d.pop_back();
    }
    return d;
}

// An integer made from digits, released at the end of the scope.
struct Num {
    mp_integer v;
    explicit Num(const Digits &d)
    {
        EXPECT_EQ(mp_init_size(&v, static_cast<std::uint32_t>(d.size())), MP_ERR_NONE);
        for (std::size_t i = 0; i < d.size(); ++i) {
            v.digits[i] = d[i];
        }
        v.used = static_cast<std::uint32_t>(d.size());
        while (v.used > 1U && v.digits[v.used - 1U] == 0U) {
            --v.used;
        }
    }
    ~Num() { mp_clear(&v); }
    Num(const Num &) = delete;
    Num &operator=(const Num &) = delete;
    Digits digits() const { return Digits(v.digits, v.digits + v.used); }
};

// The oracle: schoolbook multiplication with a running carry, one digit
// product at a time.
Digits ref_mul(const Digits &a, const Digits &b)
{
    Digits t(a.size() + b.size(), 0U);
    for (std::size_t j = 0; j < b.size(); ++j) {
        std::uint32_t k = 0U;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const std::uint32_t w = static_cast<std::uint32_t>(b[j]) * a[i] + k + t[i + j];
            t[i + j] = static_cast<mp_digit>(w);
            k = w >> 16U;
        }
        t[j + a.size()] = static_cast<mp_digit>(k);
    }
    return clamped(t);
}

Digits random_digits(std::mt19937 &rng, std::size_t n)
{
    Digits d(n);
    for (auto &x : d) {
        x = static_cast<mp_digit>(rng());
    }
    d[n - 1] = static_cast<mp_digit>(d[n - 1] | 1U);
    return d;
}

Digits ones(std::size_t n) { return Digits(n, 0xFFFFU); }

// Every other digit zero: whole passes of zero rows are skipped.
Digits sparse(std::mt19937 &rng, std::size_t n)
{
    Digits d = random_digits(rng, n);
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        d[i] = 0U;
    }
    return d;
}

std::string to_hex(const Digits &d)
{
    std::ostringstream os;
    os << std::hex;
    for (std::size_t i = d.size(); i-- > 0;) {
        char buf[8];
        std::snprintf(buf, sizeof buf, i + 1 == d.size() ? "%x" : "%04x", d[i]);
        os << buf;
    }
    return os.str();
}

void expect_product(const Digits &a, const Digits &b)
{
    Num x(a);
    Num y(b);
    ASSERT_EQ(s_mp_mul(&x.v, &y.v), MP_ERR_NONE);
    EXPECT_EQ(x.digits(), ref_mul(a, b)) << a.size() << " x " << b.size() << " digits";
    EXPECT_EQ(x.v.capacity, a.size() + b.size());
    EXPECT_EQ(x.v.sign, 0U);
}

void expect_square(const Digits &a)
{
    Num x(a);
    ASSERT_EQ(s_mp_sqr(&x.v), MP_ERR_NONE);
    EXPECT_EQ(x.digits(), ref_mul(a, a)) << a.size() << " digits";
    EXPECT_EQ(x.v.capacity, 2U * a.size());
}

// Each line of input ("a b m" in hexadecimal) against python3's pow(a, b, m),
// line for line with got.
void expect_python_pow(const std::string &input, const std::vector<std::string> &got)
{
    kt::TempDir dir;
    kt::write_text(dir.path("pow.py"), "import sys\nfor l in sys.stdin:\n    a,b,m=(int(x,16) for x in l.split())\n"
                                       "    print('%x' % pow(a,b,m))\n");
    kt::write_text(dir.path("in.txt"), input);
    std::string out;
    ASSERT_EQ(kt::run_shell("python3 " + kt::shell_quote(dir.path("pow.py")) + " < " +
                                kt::shell_quote(dir.path("in.txt")),
                            &out),
              0);
    std::istringstream lines(out);
    std::istringstream cases(input);
    for (const std::string &g : got) {
        std::string want, c;
        ASSERT_TRUE(std::getline(lines, want));
        std::getline(cases, c);
        EXPECT_EQ(g, want) << c;
    }
}

// Each test runs once per kernel path; a path this CPU lacks is skipped with
// a note.
class KernPath : public ::testing::TestWithParam<std::int32_t> {
protected:
    void SetUp() override
    {
        if (mp_kern_set_path(GetParam()) != 0) {
            GTEST_SKIP() << "this CPU cannot run the AVX2 kernels: only the portable path was tested";
        }
    }
    void TearDown() override { (void)mp_kern_set_path(saved_); }
    std::int32_t saved_ = mp_kern_get_path();
};

std::string path_name(const ::testing::TestParamInfo<std::int32_t> &info)
{
    return info.param == MP_KERN_AVX2 ? "avx2" : "portable";
}

const std::vector<std::size_t> kLengths = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 130};

}  // namespace

TEST_P(KernPath, ProductsOfOneTo130Digits)
{
    std::mt19937 rng(7U);
    for (std::size_t la = 1; la <= 130; ++la) {
        for (std::size_t lb : kLengths) {
            expect_product(random_digits(rng, la), random_digits(rng, lb));
        }
        expect_product(ones(la), ones(la));
        expect_product(sparse(rng, la), random_digits(rng, 128));
    }
}

TEST_P(KernPath, SquaresOfOneTo130Digits)
{
    std::mt19937 rng(11U);
    for (std::size_t n = 1; n <= 130; ++n) {
        expect_square(random_digits(rng, n));
        expect_square(ones(n));
        expect_square(sparse(rng, n));
        expect_square(Digits(n, 0xB600U));  // every doubled cross product exceeds 32 bits
    }
}

// More rows than one set of column sums may take: the sums are combined and
// started again part way.
TEST_P(KernPath, ProductsBeyondOneSetOfColumnSums)
{
    std::mt19937 rng(13U);
    const std::size_t rows = MP_KERN_MAX_ROWS + 9U;
    expect_product(ones(5), ones(rows));
    expect_product(random_digits(rng, 3), random_digits(rng, rows));
    expect_square(ones(rows));
}

TEST_P(KernPath, ReductionsNearTheEdgesOfTheRange)
{
    std::mt19937 rng(17U);
    for (std::size_t k : {1, 2, 3, 4, 5, 8, 9, 64, 127, 128, 130}) {
        Digits small_top = random_digits(rng, k);
        small_top[k - 1] = 1U;
        Digits power(k, 0U);  // b^(k-1): mu has k + 2 digits
        power[k - 1] = 1U;
        for (const Digits &md : {random_digits(rng, k), small_top, ones(k), power}) {
            SCOPED_TRACE(std::to_string(k) + "-digit modulus " + to_hex(md).substr(0, 12));
            Num m(md);
            Digits mu_d(2 * k + 1, 0U);
            mu_d[2 * k] = 1U;
            Num mu(mu_d);
            ASSERT_EQ(mp_div(&mu.v, &m.v, &mu.v, nullptr), MP_ERR_NONE);

            const Digits m2 = ref_mul(md, md);
            Digits m2_less = m2;  // m^2 - 1
            for (auto &d : m2_less) {
                if (d-- != 0U) {
                    break;
                }
            }
            Digits mm1 = md;  // m - 1
            for (auto &d : mm1) {
                if (d-- != 0U) {
                    break;
                }
            }
            std::vector<Digits> xs = {{0}, clamped(mm1), md, ref_mul(clamped(mm1), clamped(mm1)),
                                      clamped(m2_less), ones(2 * k)};
            for (int i = 0; i < 20; ++i) {
                xs.push_back(clamped(random_digits(rng, 1 + rng() % (2 * k))));
            }
            for (const Digits &xd : xs) {
                Num x(xd);
                Num want(Digits{0});
                ASSERT_EQ(mp_mod(&x.v, &m.v, &want.v), MP_ERR_NONE);
                ASSERT_EQ(s_mp_reduce(&x.v, &m.v, &mu.v), MP_ERR_NONE);
                EXPECT_EQ(x.digits(), want.digits()) << to_hex(xd);
            }
        }
    }
}

// The products that take every row give the same column sums as the ones
// that skip zero rows, on operands with whole passes of zero rows.
TEST_P(KernPath, EveryRowProductsEqualTheSkippingOnes)
{
    std::mt19937 rng(19U);
    for (std::size_t lb : kLengths) {
        for (const Digits &bd : {sparse(rng, lb), Digits(lb, 0U), random_digits(rng, lb)}) {
            Digits b = bd;
            for (std::size_t i = 0; i + 4 < b.size(); i += 8) {
                b[i] = b[i + 1] = b[i + 2] = b[i + 3] = 0U;  // a whole pass of zero rows
            }
            const Digits a = random_digits(rng, 1 + rng() % 130);
            std::vector<mp_word> pa(a.size() + 2 * MP_KERN_PAD, 0U);
            for (std::size_t i = 0; i < a.size(); ++i) {
                pa[MP_KERN_PAD + i] = a[i];
            }
            const std::size_t nt = a.size() + b.size();
            std::vector<mp_word> lo1(nt + MP_KERN_PAD), hi1(nt + MP_KERN_PAD), lo2 = lo1, hi2 = hi1;
            const auto ua = static_cast<std::uint32_t>(a.size());
            const auto ub = static_cast<std::uint32_t>(b.size());
            const auto c1 = static_cast<std::uint32_t>(nt);
            mp_kern_mul_cols(pa.data() + MP_KERN_PAD, ua, b.data(), 0U, ub, 0U, c1, lo1.data(), hi1.data());
            mp_kern_mul_cols_fixed(pa.data() + MP_KERN_PAD, ua, b.data(), 0U, ub, 0U, c1, lo2.data(), hi2.data());
            EXPECT_EQ(lo1, lo2) << a.size() << " x " << b.size();
            EXPECT_EQ(hi1, hi2) << a.size() << " x " << b.size();
        }
    }
}

// Moduli of many lengths and shapes (even ones, powers of two and of the
// radix, the modulus 1) and exponents around the window boundaries, zero
// included, against python3's pow.
TEST_P(KernPath, ExptmodTableMatchesPythonPow)
{
    std::mt19937 rng(20261219U);
    std::vector<Digits> moduli = {{1}, {2}, {3}, {0x8000}, {0xFFFF}, {0, 1}, {0, 0, 1}, {7, 0, 0, 0x10}};
    for (std::size_t k : {1, 2, 3, 5, 17, 63, 64, 65, 127, 128, 129, 200}) {
        Digits odd = random_digits(rng, k);
        Digits even = random_digits(rng, k);
        even[0] = static_cast<mp_digit>(even[0] & 0xFFFEU);
        moduli.push_back(odd);
        moduli.push_back(even);
        moduli.push_back(ones(k));
    }
    std::vector<Digits> exponents = {{0}, {1}, {2}, {31}, {32}, {33}, {0xFFFF}, {0, 1}, {1, 0, 1}, ones(3),
                                     random_digits(rng, 7), random_digits(rng, 128), random_digits(rng, 134)};
    std::string input;
    std::vector<std::string> got;
    for (const Digits &md : moduli) {
        for (const Digits &bd : exponents) {
            if (md.size() > 64U && bd.size() > 8U && rng() % 3U != 0U) {
                continue;  // a sample of the long ones keeps the run short
            }
            const Digits ad = random_digits(rng, 1 + rng() % (md.size() + 2));
            Num a(ad), b(bd), m(md), c(Digits{7});
            ASSERT_EQ(mp_exptmod(&a.v, &b.v, &m.v, &c.v), MP_ERR_NONE);
            input += to_hex(ad) + " " + to_hex(bd) + " " + to_hex(md) + "\n";
            got.push_back(to_hex(c.digits()));
        }
    }
    expect_python_pow(input, got);
}

// Random 2048-bit triples, against python3's built-in pow.
TEST_P(KernPath, ExptmodMatchesPythonPow)
{
    std::mt19937 rng(20261218U);
    std::string input;
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        Digits md = random_digits(rng, 128);
        md[127] = static_cast<mp_digit>(md[127] | 0x8000U);
        const Digits ad = random_digits(rng, 128);
        const Digits bd = random_digits(rng, 128);
        Num a(ad), b(bd), m(md), c(Digits{0});
        ASSERT_EQ(mp_exptmod(&a.v, &b.v, &m.v, &c.v), MP_ERR_NONE);
        input += to_hex(ad) + " " + to_hex(bd) + " " + to_hex(md) + "\n";
        got.push_back(to_hex(c.digits()));
    }
    expect_python_pow(input, got);
}

// Odd moduli on the Montgomery path, on 64-bit limbs (what mp_exptmod
// takes) and on 32-bit limbs (where the compiler has no 128-bit product):
// one limb and less, partial and whole top limbs, top limbs all ones, 3,
// 2^k - 1, the modulus 1, moduli above 4096 bits (the working room on the
// heap), bases 0 and m - 1, exponents around the window edges; against
// python3's pow.
TEST(MontgomeryPath, OddModuliMatchPythonPowOnBothLimbWidths)
{
    std::mt19937 rng(20261220U);
    std::vector<Digits> moduli = {{1}, {3}, {0xFFFF}, {0xFFFF, 0xFFFF}, {1, 0, 0, 0x8000}, {3, 0, 0, 0, 1}};
    for (std::size_t k : {1, 2, 3, 4, 5, 7, 8, 9, 31, 32, 33, 64, 127, 128, 129, 255, 256, 257, 270}) {
        Digits odd = random_digits(rng, k);
        odd[0] = static_cast<mp_digit>(odd[0] | 1U);
        Digits top_ones = random_digits(rng, k);
        top_ones[0] = static_cast<mp_digit>(top_ones[0] | 1U);
        for (std::size_t i = (k > 4U ? k - 4U : 1U); i < k; ++i) {
            top_ones[i] = 0xFFFFU;  // the top limb, or what the modulus has of it, all ones
        }
        moduli.push_back(odd);
        moduli.push_back(top_ones);
        moduli.push_back(ones(k));
    }
    std::vector<Digits> exponents = {{0}, {1}, {2}, {31}, {32}, {33}, {0xFFFF}, {0, 1}, {1, 0, 1}, ones(3),
                                     random_digits(rng, 7), random_digits(rng, 128), random_digits(rng, 134)};
    std::string input;
    std::vector<std::string> got;
    for (const Digits &md : moduli) {
        for (std::size_t ei = 0; ei < exponents.size(); ++ei) {
            const Digits &bd = exponents[ei];
            if (md.size() > 64U && bd.size() > 8U && rng() % 3U != 0U) {
                continue;  // a sample of the long ones keeps the run short
            }
            Digits ad = random_digits(rng, 1 + rng() % (md.size() + 2));
            if (ei == 1U) {
                ad = Digits{0};
            } else if (ei == 2U) {
                Num m(md), one(Digits{1}), mm1(Digits{0});
                ASSERT_EQ(mp_sub(&m.v, &one.v, &mm1.v), MP_ERR_NONE);
                ad = mm1.digits();
            }
            Num a(ad), b(bd), m(md), x(Digits{0}), c(Digits{7}), c32(Digits{7});
            ASSERT_EQ(mp_exptmod(&a.v, &b.v, &m.v, &c.v), MP_ERR_NONE);
            ASSERT_EQ(mp_mod(&a.v, &m.v, &x.v), MP_ERR_NONE);
            ASSERT_EQ(s_mp_exptmod_odd32(&x.v, &b.v, &m.v, &c32.v), MP_ERR_NONE);
            EXPECT_EQ(c32.digits(), c.digits()) << md.size() << " digits";
            input += to_hex(ad) + " " + to_hex(bd) + " " + to_hex(md) + "\n";
            got.push_back(to_hex(c.digits()));
        }
    }
    expect_python_pow(input, got);
}

// The Montgomery path refuses what it cannot take: an even modulus, and
// missing records.
TEST(MontgomeryPath, RefusesEvenModuliAndMissingRecords)
{
    Num x(Digits{5}), b(Digits{3}), even(Digits{0, 1}), odd(Digits{7}), s(Digits{0});
    EXPECT_EQ(s_mp_exptmod_odd(&x.v, &b.v, &even.v, &s.v), MP_ERR_RANGE);
    EXPECT_EQ(s_mp_exptmod_odd32(&x.v, &b.v, &even.v, &s.v), MP_ERR_RANGE);
    EXPECT_EQ(s_mp_exptmod_odd(nullptr, &b.v, &odd.v, &s.v), MP_ERR_INPUT);
    EXPECT_EQ(s_mp_exptmod_odd(&x.v, &b.v, &odd.v, nullptr), MP_ERR_INPUT);
    EXPECT_EQ(s.digits(), Digits{0});
}

INSTANTIATE_TEST_SUITE_P(Paths, KernPath, ::testing::Values(MP_KERN_PORTABLE, MP_KERN_AVX2), path_name);

TEST(KernPaths, ExptmodIdenticalOnEveryPath)
{
    if (!mp_kern_avx2_supported()) {
        GTEST_SKIP() << "this CPU cannot run the AVX2 kernels: nothing to compare the portable path with";
    }
    const std::int32_t saved = mp_kern_get_path();
    std::mt19937 rng(23U);
    for (int i = 0; i < 4; ++i) {
        Digits md = random_digits(rng, 128);
        md[0] = static_cast<mp_digit>(md[0] | 1U);
        Num a(random_digits(rng, 128 + i)), b(random_digits(rng, 128)), m(md);
        Num c1(Digits{0}), c2(Digits{0});
        ASSERT_EQ(mp_kern_set_path(MP_KERN_PORTABLE), 0);
        ASSERT_EQ(mp_exptmod(&a.v, &b.v, &m.v, &c1.v), MP_ERR_NONE);
        ASSERT_EQ(mp_kern_set_path(MP_KERN_AVX2), 0);
        ASSERT_EQ(mp_exptmod(&a.v, &b.v, &m.v, &c2.v), MP_ERR_NONE);
        EXPECT_EQ(c1.digits(), c2.digits());
    }
    (void)mp_kern_set_path(saved);
}

TEST(KernPaths, StartsOnTheWidestPathTheCpuRuns)
{
    const std::int32_t saved = mp_kern_get_path();
    EXPECT_EQ(saved, mp_kern_avx2_supported() ? MP_KERN_AVX2 : MP_KERN_PORTABLE);
    EXPECT_EQ(mp_kern_set_path(5), -1);
    EXPECT_EQ(mp_kern_get_path(), saved);
}
