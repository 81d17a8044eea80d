// Whether the private-key operation's time follows its inputs: the time at few
// against many set bits in exponents of equal length, and fixed against
// random messages with Welch's t over interleaved measurements (after dudect,
// Reparaz, Balasch and Verbauwhede 2017). A measurement, never a test.
//   kivo_bench_ct [rounds [portable]]   (default 400 measurements per class; portable:
//   the portable kernel path instead of the widest the CPU runs)

#include "bignum/mpi_kern.h"
#include "crypto/rsa2048.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr std::size_t KEY_BYTES = 256U;
constexpr std::size_t EXP_BITS = 8U * KEY_BYTES;
constexpr std::uint32_t FEW_SET_BITS = 256U;
constexpr std::uint32_t MANY_SET_BITS = 1792U;
// Measurements above this percentile of their class are dropped before the
// t statistic (interruptions, other builds on the machine), as dudect crops.
constexpr double CROP_PERCENTILE = 0.90;

using Bytes = std::vector<std::uint8_t>;

// EXP_BITS-bit exponent with its top bit and exactly set_bits bits set.
Bytes exponent_with_bits(std::mt19937_64 &rng, std::uint32_t set_bits)
{
    std::vector<std::uint32_t> pos(EXP_BITS - 1U);
    for (std::uint32_t i = 0; i < pos.size(); ++i) {
        pos[i] = i;
    }
    std::shuffle(pos.begin(), pos.end(), rng);
    Bytes e(KEY_BYTES, 0U);
    e[0] = 0x80U;
    for (std::uint32_t i = 0; i + 1U < set_bits; ++i) {
        e[KEY_BYTES - 1U - pos[i] / 8U] = static_cast<std::uint8_t>(e[KEY_BYTES - 1U - pos[i] / 8U] | (1U << (pos[i] % 8U)));
    }
    return e;
}

Bytes random_bytes(std::mt19937_64 &rng, std::size_t n)
{
    Bytes b(n);
    for (auto &x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Seconds of one private-key operation on message msg; exp_blind blinds the
// exponent first, as the signing run does.
double time_op(const Bytes &msg, const Bytes &exp, const Bytes &mod, bool exp_blind)
{
    std::uint8_t out[KEY_BYTES];
    std::uint32_t out_len = KEY_BYTES;
    std::uint8_t blinded[KEY_BYTES + RSA_BLIND_EXTRA_BYTES];
    std::int32_t blen = static_cast<std::int32_t>(exp.size());
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint8_t *e = exp.data();
    if (exp_blind) {
        (void)rsa_blind_exponent(exp.data(), static_cast<std::int32_t>(exp.size()), blinded, &blen);
        e = blinded;
    }
    const std::int32_t rc = rsa_exptmod(msg.data(), static_cast<std::int32_t>(msg.size()), out, &out_len, e, blen,
                                        mod.data(), static_cast<std::int32_t>(mod.size()));
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "private-key operation failed (%d)\n", rc);
        std::exit(1);
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2U];
}

// Welch's t of two samples, each cropped at CROP_PERCENTILE.
double welch_t(std::vector<double> a, std::vector<double> b)
{
    const auto crop = [](std::vector<double> &v) {
        std::sort(v.begin(), v.end());
        v.resize(static_cast<std::size_t>(static_cast<double>(v.size()) * CROP_PERCENTILE));
    };
    crop(a);
    crop(b);
    const auto moments = [](const std::vector<double> &v, double *mean, double *var) {
        double s = 0.0;
        for (double x : v) {
            s += x;
        }
        *mean = s / static_cast<double>(v.size());
        double q = 0.0;
        for (double x : v) {
            q += (x - *mean) * (x - *mean);
        }
        *var = q / static_cast<double>(v.size() - 1U);
    };
    double ma, va, mb, vb;
    moments(a, &ma, &va);
    moments(b, &mb, &vb);
    return (ma - mb) / std::sqrt(va / static_cast<double>(a.size()) + vb / static_cast<double>(b.size()));
}

}  // namespace

int main(int argc, char **argv)
{
    const std::size_t rounds = (argc > 1) ? std::strtoul(argv[1], nullptr, 10) : 400U;
    if (argc > 2) {
        (void)mp_kern_set_path(MP_KERN_PORTABLE);
    }
    std::mt19937_64 rng(20261218U);
    Bytes mod = random_bytes(rng, KEY_BYTES);
    mod[0] = static_cast<std::uint8_t>(mod[0] | 0x80U);
    mod[KEY_BYTES - 1U] = static_cast<std::uint8_t>(mod[KEY_BYTES - 1U] | 1U);
    const Bytes few = exponent_with_bits(rng, FEW_SET_BITS);
    const Bytes many = exponent_with_bits(rng, MANY_SET_BITS);
    const Bytes exp = random_bytes(rng, KEY_BYTES);
    Bytes fixed_msg = random_bytes(rng, KEY_BYTES);
    fixed_msg[0] = 0x01U;  // below the modulus

    std::printf("kernel path: %s\n", mp_kern_get_path() == MP_KERN_AVX2 ? "avx2" : "portable");
    for (int i = 0; i < 5; ++i) {
        (void)time_op(fixed_msg, exp, mod, true);  // warm-up
    }

    // Few against many set bits, alternating.
    std::vector<double> t_few, t_many;
    for (std::size_t i = 0; i < rounds; ++i) {
        t_few.push_back(time_op(fixed_msg, few, mod, false));
        t_many.push_back(time_op(fixed_msg, many, mod, false));
    }
    const double m_few = median(t_few);
    const double m_many = median(t_many);
    std::printf("set bits %u: %.3f ms\n", FEW_SET_BITS, m_few * 1e3);
    std::printf("set bits %u: %.3f ms\n", MANY_SET_BITS, m_many * 1e3);
    std::printf("ratio many/few: %.4f\n", m_many / m_few);
    std::printf("welch t many vs few: %.2f\n", welch_t(t_many, t_few));

    // Fixed against random messages, the class of each measurement drawn at
    // random, on the blinded exponent as the signing run uses it.
    std::vector<double> t_fixed, t_random;
    std::bernoulli_distribution coin(0.5);
    while (t_fixed.size() < rounds || t_random.size() < rounds) {
        const bool fixed = coin(rng);
        Bytes msg = fixed ? fixed_msg : random_bytes(rng, KEY_BYTES);
        msg[0] = static_cast<std::uint8_t>(msg[0] & 0x7FU);
        (fixed ? t_fixed : t_random).push_back(time_op(msg, exp, mod, true));
    }
    std::printf("fixed message: %.3f ms, random messages: %.3f ms\n", median(t_fixed) * 1e3,
                median(t_random) * 1e3);
    std::printf("welch t fixed vs random: %.2f\n", welch_t(t_fixed, t_random));
    return 0;
}
