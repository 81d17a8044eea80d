// SHA-256 throughput on each compression path, over one buffer in memory.

#include "crypto/sha256.h"
#include "crypto/sha256_internal.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Selects the requested compression path, hashes one prefilled buffer with a fresh context per
// iteration, then puts the earlier path back so later benchmarks are unaffected.
void BM_Sha256(benchmark::State &state)
{
    const std::int32_t path = static_cast<std::int32_t>(state.range(0));
    const std::size_t len = static_cast<std::size_t>(state.range(1));
    const std::int32_t saved = sha256_get_path();
    if (sha256_set_path(path) != 0) {
        state.SkipWithError("this CPU cannot run this path");
        return;
    }
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) {
        // The cast keeps the low byte, so i = 2 gives 269, stored as 13.
        data[i] = static_cast<std::uint8_t>(i * 131U + 7U);
    }
    std::uint8_t out[32];
    for (auto _ : state) {
        sha256_context ctx;
        (void)sha256_init(&ctx);
        (void)sha256_process(&ctx, data.data(), static_cast<std::uint32_t>(len));
        (void)sha256_done(&ctx, out);
        benchmark::DoNotOptimize(out);
    }
    // Counts message bytes only: at len 64 the padding block is timed too, which lowers the
    // reported rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(len));
    state.SetLabel(path == SHA256_PATH_SHANI ? "sha-extensions" : "portable");
    (void)sha256_set_path(saved);
}

}  // namespace

// Two paths times five lengths; the largest, 67108864 bytes, still fits the 32-bit length
// argument.
BENCHMARK(BM_Sha256)
    ->ArgsProduct({{SHA256_PATH_PORTABLE, SHA256_PATH_SHANI}, {64, 4096, 16384, 1 << 20, 64 << 20}})
    ->ArgNames({"path", "bytes"});
