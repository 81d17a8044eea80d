#!/usr/bin/env bash
# Install the Debian packages the build and the tests need beyond a fresh
# build machine's defaults. Quiet when everything is present; uses sudo when
# not run as root.
set -euo pipefail

packages=(
  libssl-dev        # kivoimg: PEM and DER keys through libcrypto
  libp11-kit-dev    # kivoimg: PKCS#11 tokens through p11-kit
  softhsm2          # tests: a throwaway PKCS#11 token
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
