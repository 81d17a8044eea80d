#!/usr/bin/env bash
# valgrind memcheck of the built tool: a full option-2 run of the shipped
# example, and a run that signs and then fails the platform-flow verification.
# Both must show no memory error and leave no block unreleased.
#   memcheck.sh TOOL EXAMPLES_DIR
set -euo pipefail
tool=$(realpath "$1")
examples=$2
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind not found: memcheck runs skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-memcheck-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$examples/kivo_img_prot.cfg" "$work/kivo.cfg"
cp "$examples/example.img" "$work/in.img"
# The demo exponent with its last digit changed: signing works, verification fails.
awk '/^AUTH_PARAM_D/ { d = substr($3, 1, length($3) - 1); c = substr($3, length($3)); $3 = d (c == "1" ? "3" : "1") } { print }' \
  "$work/kivo.cfg" > "$work/wrong.cfg"

# run NAME EXPECTED_STATUS CFG
run() {
  local name=$1 want=$2 cfg=$3 status=0
  (cd "$work" && valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
      --errors-for-leak-kinds=all --log-file="$name.vg" "$tool" "$cfg" in.img "$name.img" "$name.sig" \
      > "$name.out") || status=$?
  if [ "$status" -ne "$want" ] || [ -s "$work/$name.vg" ]; then
    echo "memcheck $name: exit status $status (expected $want)"
    cat "$work/$name.vg"
    tail -5 "$work/$name.out"
    exit 1
  fi
  echo "memcheck $name: exit status $status, no errors, no leaks"
}
run signed 0 kivo.cfg
run wrong_key 245 wrong.cfg
