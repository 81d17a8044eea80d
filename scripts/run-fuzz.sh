#!/usr/bin/env bash
# Build the libFuzzer targets with clang++ (a separate build, build-fuzz) and
# run each one for SECONDS seconds (default 20), all at once, starting from
# its committed seed corpus under tests/fuzz/corpus. New inputs go to
# build-fuzz/corpus, findings to build-fuzz/crash-*.
#   bash scripts/run-fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
targets="cfg intake pss_verify rsa_diff"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: the fuzz targets are not built or run"
  exit 0
fi
CXX=clang++ cmake -S . -B build-fuzz -DKIVO_FUZZ=ON -DKIVO_BUILD_TESTS=OFF -DKIVO_WERROR=ON
cmake --build build-fuzz -j "$jobs"
# kivoimg's targets exist where kivoimg is built (libcrypto and p11-kit found).
for t in kivoimg_key kivoimg_verify kivoimg_manifest; do
  [ -x "build-fuzz/tests/fuzz/fuzz_$t" ] && targets="$targets $t"
done

declare -A pids
for t in $targets; do
  mkdir -p "build-fuzz/corpus/$t"
  # -close_fd_mask=2: the code's own error lines go nowhere; libFuzzer and
  # the sanitizers keep reporting on a copy of standard error.
  build-fuzz/tests/fuzz/fuzz_$t -max_total_time="$secs" -print_final_stats=1 -close_fd_mask=2 \
    -artifact_prefix="build-fuzz/crash-$t-" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
    > "build-fuzz/fuzz_$t.log" 2>&1 &
  pids[$t]=$!
done
failed=0
for t in $targets; do
  status=0
  wait "${pids[$t]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/fuzz_$t.log")
  if [ "$status" -ne 0 ]; then
    echo "fuzz_$t: FAILED (exit status $status) after ${runs:-?} executions"
    tail -40 "build-fuzz/fuzz_$t.log"
    failed=1
  else
    echo "fuzz_$t: ${runs:-?} executions in ${secs} s, no finding"
  fi
done
exit "$failed"
