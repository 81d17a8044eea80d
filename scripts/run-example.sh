#!/usr/bin/env bash
# Build the tool and its companion, make a configuration from the demo key,
# sign the shipped example image, and check the result with kivoimg and with
# the openssl command line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DKIVO_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs" --target KivoImgSignEnTool kivoimg >/dev/null

# Key import: the configuration is written with mode 0600.
./build/kivoimg key-config --key examples/demo_key.pem --option 02 --version 0102 \
  -o build/example.cfg --force

./build/KivoImgSignEnTool build/example.cfg examples/example.img \
  build/example.signed.img build/example.sig

# Check right after signing, on the device's arithmetic.
./build/kivoimg verify --key examples/demo_key.pub.pem examples/example.img build/example.sig
./build/kivoimg verify --key examples/demo_key.pub.pem build/example.signed.img

# The signature covers the padded image: the signed file less its last 256 bytes.
size=$(stat -c %s build/example.signed.img)
head -c $((size - 256)) build/example.signed.img > build/example.padded.img
tail -c 256 build/example.signed.img | cmp -s - build/example.sig
openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
  -sigopt rsa_mgf1_md:sha256 -verify examples/demo_key.pub.pem \
  -signature build/example.sig build/example.padded.img
