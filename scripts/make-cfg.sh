#!/usr/bin/env bash
# Write a kivo image protection configuration for an RSA-2048 private key in
# PEM form (as made by `openssl genrsa -out key.pem 2048`) to standard output.
#   scripts/make-cfg.sh key.pem [PROT_OPTION, default 02] [IMG_VER, default 0100]
# The configuration holds the private exponent: keep it as secret as the key.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 key.pem [prot_option] [img_ver]" >&2
  exit 2
fi
key=$1
opt=${2:-02}
ver=${3:-0100}
text=$(openssl rsa -in "$key" -noout -text)

# The hexadecimal block under "<name>:" as 512 digits (256 bytes).
field() {
  local h
  h=$(printf '%s\n' "$text" | awk -v f="$1:" '
    $0 == f { on = 1; next }
    on && /^ / { gsub(/[ :]/, ""); printf "%s", $0; next }
    on { exit }')
  while [ ${#h} -gt 512 ] && [ "${h:0:2}" = 00 ]; do h=${h:2}; done
  if [ ${#h} -gt 512 ]; then
    echo "error: $1 is longer than 2048 bits" >&2
    exit 1
  fi
  while [ ${#h} -lt 512 ]; do h=0$h; done
  printf '%s' "$h"
}

n=$(field modulus)
d=$(field privateExponent)
cat <<CFG
# kivo image protection configuration
IMG_VER = 0x$ver
PROT_OPTION = 0x$opt
# RSA-2048 modulus and private exponent, most significant byte first
AUTH_PARAM_N = 0x$n
AUTH_PARAM_D = 0x$d
CFG
