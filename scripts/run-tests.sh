#!/usr/bin/env bash
# Build and run the whole test suite twice: a normal build, then a build
# under AddressSanitizer and UndefinedBehaviorSanitizer; then run the fuzz
# targets for a short time. Warnings are errors, and the companion program
# kivoimg must build (its configure step fails where it cannot).
# JOBS=<n> limits the parallel build and test jobs (default: all processors).
set -euo pipefail
trap 'echo "run-tests: FAILED: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B build -DKIVO_WERROR=ON -DKIVO_BUILD_TESTS=ON -DKIVO_REQUIRE_KIVOIMG=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DKIVO_WERROR=ON -DKIVO_SANITIZE=ON -DKIVO_BUILD_TESTS=ON -DKIVO_REQUIRE_KIVOIMG=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The fuzz targets, each for a short bounded time (skipped without clang++).
JOBS=$jobs bash scripts/run-fuzz.sh 20

echo "run-tests: OK: every test passed in the normal and in the ASan+UBSan build"
