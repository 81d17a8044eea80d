#!/usr/bin/env bash
# Build the tool alone and sign the shipped example image with the demo key,
# then check the result with the openssl command line. Each step names itself
# when it fails; the last line says whether everything held.
# JOBS=<n> limits the parallel build jobs (default: all processors).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=build-tool
signed=$dir/example.signed.img
sig=$dir/example.sig
padded=$dir/example.padded.img

fail() {
  echo "run-example: FAILED: $*" >&2
  exit 1
}

command -v cmake >/dev/null || fail "cmake is not installed"
command -v openssl >/dev/null || fail "the openssl command line is not installed (it checks the signature)"

# A tool-only build: nothing but the compiler and CMake.
if ! log=$(cmake -S . -B "$dir" -DKIVO_BUILD_TESTS=OFF 2>&1); then
  printf '%s\n' "$log" >&2
  fail "configuring the build (cmake -S . -B $dir)"
fi
if ! log=$(cmake --build "$dir" -j "$jobs" --target KivoImgSignEnTool 2>&1); then
  printf '%s\n' "$log" >&2
  fail "building KivoImgSignEnTool"
fi

rm -f "$signed" "$sig" "$padded"
"./$dir/KivoImgSignEnTool" examples/kivo_img_prot.cfg examples/example.img "$signed" "$sig"
status=$?
[ "$status" -eq 0 ] || fail "signing examples/example.img (KivoImgSignEnTool exit status $status)"
[ -f "$signed" ] && [ -f "$sig" ] || fail "signing wrote no $signed or no $sig"

# The signature covers the padded image: the signed file less its last 256 bytes.
size=$(stat -c %s "$signed")
[ "$size" -gt 256 ] || fail "$signed is only $size bytes long"
[ "$(stat -c %s "$sig")" -eq 256 ] || fail "$sig is not 256 bytes long"
head -c $((size - 256)) "$signed" > "$padded" || fail "cutting the padded image out of $signed"
tail -c 256 "$signed" | cmp -s - "$sig" || fail "$signed does not end with the signature file $sig"
openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
  -sigopt rsa_mgf1_md:sha256 -verify examples/demo_key.pub.pem \
  -signature "$sig" "$padded" || fail "openssl does not verify $sig over $padded with examples/demo_key.pub.pem"

echo "run-example: OK: $signed and $sig made, and the signature verified by openssl"
