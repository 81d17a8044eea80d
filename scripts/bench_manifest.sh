#!/usr/bin/env bash
# Scaling of `kivoimg sign --manifest` with its threads: 100 raw images of
# 16 MiB signed in one run at -j1, -j4 and -j16, the three alternating,
# medians (bench/manifest_scaling.py measures).
#   scripts/bench_manifest.sh   (KIVO_BENCH_ROUNDS=n for another number of rounds, default 5;
#                                KIVO_BENCH_IMAGES / KIVO_BENCH_MIB for another set)
# Needs cmake, a C++17 compiler, kivoimg's packages, Google Benchmark (the
# bench tree is shared with scripts/bench.sh), openssl and python3; about
# 3.3 GB under $TMPDIR for the images and the outputs, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j 4 --target kivoimg >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-bench-manifest.XXXXXX")
trap 'rm -rf "$work"' EXIT
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/manifest_scaling.py "$work" build-bench/kivoimg
