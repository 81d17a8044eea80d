#!/usr/bin/env bash
# Install the Debian packages the build needs beyond a fresh build machine's
# defaults, when they are missing. Quiet when everything is present.
#   scripts/install-deps.sh
set -euo pipefail

# One package per line; add new ones here.
packages=(
  libssl-dev      # OpenSSL's libcrypto headers, for kivoimg's key files
  libp11-kit-dev  # p11-kit, for kivoimg's PKCS#11 tokens
  pkg-config      # finds p11-kit for the build
  softhsm2        # a throwaway PKCS#11 token for the tests
  openssl         # the openssl command line, the tests' oracle for signatures and keys
  python3         # the tests' oracle for powers and their JSON parsing
  nlohmann-json3-dev  # JSON documents of kivoimg
  p11-kit         # p11-kit server, which exports a token to other hosts (a test)
  p11-kit-modules # p11-kit's client module, for the same test
  zsh             # the zsh completion test
  bash-completion # the bash completion test, as users load it
  dpkg-dev        # dpkg-shlibdeps, for the Debian packages (cpack -G DEB)
  lintian         # checks the Debian packages in the tests
)

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: not a Debian system; make sure these are installed: ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: missing packages ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${as_root[@]}" apt-get install -y -q "${missing[@]}"; then
  # Package lists of a fresh machine may be missing or stale.
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q "${missing[@]}"
fi
