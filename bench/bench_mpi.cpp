// The integer facility on 2048-bit operands (128 digits) on each kernel path,
// and the fixed-width public operation of the verification side.

#include "bignum/mpi.h"
#include "bignum/mpi_internal.h"
#include "bignum/mpi_kern.h"
#include "crypto/rsa.h"
#include "crypto/rsa2048.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t DIGITS = 128U;

// n random digits with the top one non-zero (and top bit set when wanted).
void set_random(mp_integer *a, std::mt19937 &rng, std::uint32_t n, bool top_bit)
{
    std::vector<std::uint8_t> bytes(2U * n);
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    bytes[0] = static_cast<std::uint8_t>(bytes[0] | (top_bit ? 0x80U : 0x01U));
    (void)mp_read_unsigned_bin(a, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Operands of one RSA-2048 private-key operation: base < modulus, exponent.
struct Operands {
    mp_integer a, b, m, mu;
    Operands()
    {
        std::mt19937 rng(2048U);
        (void)mp_init(&a);
        (void)mp_init(&b);
        (void)mp_init(&m);
        (void)mp_init(&mu);
        set_random(&m, rng, DIGITS, true);
        m.digits[0] = static_cast<mp_digit>(m.digits[0] | 1U);
        set_random(&a, rng, DIGITS, false);
        a.digits[DIGITS - 1U] = static_cast<mp_digit>(a.digits[DIGITS - 1U] & 0x7FFFU);
        set_random(&b, rng, DIGITS, true);
        mp_set(&mu, 1U);
        (void)s_mp_lshd(&mu, 2U * DIGITS);
        (void)mp_div(&mu, &m, &mu, nullptr);
    }
    ~Operands()
    {
        mp_clear(&mu);
        mp_clear(&m);
        mp_clear(&b);
        mp_clear(&a);
    }
};

// Runs a benchmark on the kernel path given as its argument and restores the
// path in use afterwards; a path this CPU lacks is reported as skipped.
template <typename Body>
void on_path(benchmark::State &state, Body body)
{
    const std::int32_t saved = mp_kern_get_path();
    const std::int32_t path = static_cast<std::int32_t>(state.range(0));
    if (mp_kern_set_path(path) != 0) {
        state.SkipWithError("this CPU cannot run this path");
        return;
    }
    state.SetLabel(path == MP_KERN_AVX2 ? "avx2" : "portable");
    Operands op;
    mp_integer t;
    (void)mp_init(&t);
    body(op, &t);
    mp_clear(&t);
    (void)mp_kern_set_path(saved);
}

void BM_MpExptmod2048(benchmark::State &state)
{
    on_path(state, [&state](Operands &op, mp_integer *t) {
        for (auto _ : state) {
            benchmark::DoNotOptimize(mp_exptmod(&op.a, &op.b, &op.m, t));
        }
    });
}

// The signing operation's whole private-key step, byte strings in and out.
void BM_RsaExptmod2048(benchmark::State &state)
{
    on_path(state, [&state](Operands &op, mp_integer *) {
        std::uint8_t a[256], b[256], m[256], out[256];
        (void)mp_to_unsigned_bin(&op.a, a + (256 - mp_unsigned_bin_size(&op.a)));
        (void)mp_to_unsigned_bin(&op.b, b);
        (void)mp_to_unsigned_bin(&op.m, m);
        for (auto _ : state) {
            std::uint32_t out_len = sizeof out;
            benchmark::DoNotOptimize(rsa_exptmod(a, 256, out, &out_len, b, 256, m, 256));
        }
    });
}

void BM_MpMul128(benchmark::State &state)
{
    on_path(state, [&state](Operands &op, mp_integer *t) {
        for (auto _ : state) {
            (void)mp_copy(&op.a, t);
            benchmark::DoNotOptimize(s_mp_mul(t, &op.m));
        }
    });
}

void BM_MpSqr128(benchmark::State &state)
{
    on_path(state, [&state](Operands &op, mp_integer *t) {
        for (auto _ : state) {
            (void)mp_copy(&op.a, t);
            benchmark::DoNotOptimize(s_mp_sqr(t));
        }
    });
}

// One reduction of a 256-digit value below m^2, as the exponentiation does.
void BM_MpReduce128(benchmark::State &state)
{
    on_path(state, [&state](Operands &op, mp_integer *t) {
        mp_integer x2;
        (void)mp_init_copy(&x2, &op.a);
        (void)s_mp_sqr(&x2);  // a < m, so a^2 < m^2
        for (auto _ : state) {
            (void)mp_copy(&x2, t);
            benchmark::DoNotOptimize(s_mp_reduce(t, &op.m, &op.mu));
        }
        mp_clear(&x2);
    });
}

// The platform-flow verification's public operation (exponent 65537).
void BM_RSADecryption65537(benchmark::State &state)
{
    std::mt19937 rng(65537U);
    std::uint8_t n[256];
    std::uint8_t s[256];
    std::uint8_t out[256];
    for (std::size_t i = 0; i < 256U; ++i) {
        n[i] = static_cast<std::uint8_t>(rng());
        s[i] = static_cast<std::uint8_t>(rng());
    }
    n[255] = static_cast<std::uint8_t>(n[255] | 0x80U);  // reversed order: the last byte is the top
    n[0] = static_cast<std::uint8_t>(n[0] | 1U);
    s[255] = static_cast<std::uint8_t>(s[255] & 0x7FU);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RSADecryption65537(s, n, out));
    }
}

}  // namespace

BENCHMARK(BM_MpExptmod2048)->Arg(MP_KERN_PORTABLE)->Arg(MP_KERN_AVX2)->ArgName("path")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaExptmod2048)->Arg(MP_KERN_PORTABLE)->Arg(MP_KERN_AVX2)->ArgName("path")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MpMul128)->Arg(MP_KERN_PORTABLE)->Arg(MP_KERN_AVX2)->ArgName("path");
BENCHMARK(BM_MpSqr128)->Arg(MP_KERN_PORTABLE)->Arg(MP_KERN_AVX2)->ArgName("path");
BENCHMARK(BM_MpReduce128)->Arg(MP_KERN_PORTABLE)->Arg(MP_KERN_AVX2)->ArgName("path");
BENCHMARK(BM_RSADecryption65537)->Unit(benchmark::kMicrosecond);
