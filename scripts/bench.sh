#!/usr/bin/env bash
# Speed of KivoImgSignEnTool side by side with the reference tools, in one
# run, alternating the two sides and printing medians and ratios:
#   - the whole option-2 run on 1, 64 and 256 MiB raw images against the
#     openssl pipeline that makes the same two files, with the outputs fresh
#     (removed before each run) and overwritten (there from the run before),
#     and the tool's peak memory against the padded image plus 4 MiB;
#   - SHA-256 at 16 KiB blocks against `openssl speed -evp sha256`;
#   - the RSA-2048 private-key operation against CPython's pow;
#   - the private-key operation at 256 against 1792 set bits of exponents of
#     equal length (ratio of medians), and fixed against random messages
#     (Welch's t, dudect style), on each kernel path (build-bench/bench/kivo_bench_ct);
# then the Google Benchmark suite (build-bench/bench/kivo_bench).
#   scripts/bench.sh            (KIVO_BENCH_ROUNDS=n for another number of rounds, default 11)
# Needs cmake, a C++17 compiler, Google Benchmark (libbenchmark-dev), openssl
# and python3. Builds in build-bench/ (Release); temporary files go to a
# fresh directory under $TMPDIR that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${KIVO_BENCH_ROUNDS:-11}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j 4 >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rounds: $rounds, alternating; medians"
echo

python3 bench/compare.py "$work" "$rounds" build-bench

echo
"./build-bench/bench/kivo_bench" --benchmark_min_time=0.3
