#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR, prefix /usr), runs
# the installed programs from there, and builds a small firmware project
# against the staged CMake package: it signs with kivo_sign_image, the
# result verifies with kivoimg verify, a second build with nothing changed
# runs no signing step, and a changed image or key file is signed again.
#   staged_install.sh BUILD_DIR SOURCE_DIR VERSION GENERATOR SOFTHSM2_MODULE
set -euo pipefail
build=$1 src=$2 version=$3 generator=$4 softhsm=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-staged.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
bin=$stage/usr/bin
docs=$stage/usr/share/doc/kivoimg-signer

fail() {
    echo "staged install: FAILED: $*" >&2
    exit 1
}

DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install into $stage"; }

# Everything lands under the prefix.
[ "$(cd "$stage" && ls -A)" = usr ] || fail "files outside the prefix: $(cd "$stage" && ls -A)"
for f in bin/KivoImgSignEnTool bin/kivoimg \
    share/man/man1/KivoImgSignEnTool.1.gz share/man/man1/kivoimg.1.gz \
    share/bash-completion/completions/kivoimg share/zsh/vendor-completions/_kivoimg \
    share/doc/kivoimg-signer/README.md share/doc/kivoimg-signer/examples/example.img \
    share/doc/kivoimg-signer/copyright share/doc/kivoimg-signer/changelog.gz \
    share/doc/kivoimg/copyright share/doc/kivoimg/changelog.gz; do
    [ -f "$stage/usr/$f" ] || fail "usr/$f is not installed"
done
config=$(cd "$stage/usr" && find . -name KivoImgConfig.cmake)
[ -n "$config" ] || fail "no KivoImgConfig.cmake in the install"
cmp -s "$src/kivoimg/completions/kivoimg.bash" "$stage/usr/share/bash-completion/completions/kivoimg" ||
    fail "the installed bash completion differs from kivoimg/completions/kivoimg.bash"

# The release number, wherever it is shown.
[ "$("$bin/kivoimg" --version)" = "kivoimg $version" ] || fail "kivoimg --version: $("$bin/kivoimg" --version)"
for page in KivoImgSignEnTool kivoimg; do
    title=$(zcat "$stage/usr/share/man/man1/$page.1.gz" | grep '^\.TH')
    [[ $title == *"\"$page $version\""* ]] ||
        fail "the man page $page(1) does not show release $version"
    if command -v man >/dev/null; then
        warnings=$(MANWIDTH=80 man --warnings -l "$stage/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man reports on $page(1): $warnings"
    fi
done

# The installed programs sign and verify the installed example.
set +e
"$bin/KivoImgSignEnTool" >"$work/usage.txt"
status=$?
set -e
[ "$status" -eq 255 ] && grep -q '^Usage: KivoImgSignEnTool' "$work/usage.txt" ||
    fail "KivoImgSignEnTool without arguments (status $status)"
"$bin/KivoImgSignEnTool" "$docs/examples/kivo_img_prot.cfg" "$docs/examples/example.img" \
    "$work/example.signed.img" "$work/example.sig" >"$work/sign.log" ||
    { cat "$work/sign.log"; fail "the installed KivoImgSignEnTool does not sign the installed example"; }
"$bin/kivoimg" verify --key "$docs/examples/demo_key.pub.pem" "$work/example.signed.img" >/dev/null ||
    fail "the installed kivoimg does not verify the example signed by the installed tool"

# A firmware project signs in its own build with the staged package.
fw=$work/fw
mkdir -p "$fw/keys"
cp "$src/tests/install/consumer/CMakeLists.txt" "$fw/"
cp "$docs/examples/example.img" "$fw/fw.img"
cp "$docs/examples/kivo_img_prot.cfg" "$fw/keys/kivo.cfg"
# A throwaway SoftHSM2 token holding the demo key. Without SoftHSM2 the
# token URI's way through the package would go unchecked: a failure, as for
# the other token tests.
[ -n "$softhsm" ] || fail "no SoftHSM2 module (scripts/install-deps.sh installs softhsm2)"
mkdir "$work/tokens"
echo "directories.tokendir = $work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label fw --so-pin 5678 --pin 1234 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$docs/examples/demo_key.pem" -out "$work/demo.p8"
softhsm2-util --import "$work/demo.p8" --token fw --label demo --id 01 --pin 1234 >/dev/null
printf '1234\n' >"$fw/keys/pin.txt"
token_args=("-DKIVO_TOKEN_URI=pkcs11:token=fw;object=demo" "-DKIVO_TOKEN_MODULE=$softhsm")
cmake -G "$generator" -S "$fw" -B "$fw/build" -DCMAKE_PREFIX_PATH="$stage/usr" "${token_args[@]}" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring the firmware project"; }

signed=$fw/build/signed/fw.signed.img
sig=$fw/build/signed/fw.sig
# build LOG: builds the project; the log shows which steps ran.
build_fw() {
    cmake --build "$fw/build" >"$work/$1" 2>&1 || { cat "$work/$1"; fail "building the firmware project ($1)"; }
}
signed_in() {
    grep -q 'Signing signed/fw.signed.img with kivoimg' "$work/$1"
}
check_signed() {
    "$bin/kivoimg" verify --key "$docs/examples/demo_key.pub.pem" "$fw/fw.img" "$sig" >/dev/null ||
        fail "$sig does not verify over fw.img ($1)"
    "$bin/kivoimg" verify --key "$docs/examples/demo_key.pub.pem" "$signed" >/dev/null ||
        fail "$signed does not verify ($1)"
}

build_fw first.log
signed_in first.log || fail "the first build ran no signing step"
check_signed "first build"
[ ! -e "$signed.unchecked" ] && [ ! -e "$sig.unchecked" ] || fail "unchecked outputs left behind"
before=$(stat -c '%i %Y.%y' "$signed" "$sig")
build_fw second.log
signed_in second.log && fail "a build with nothing changed signed again"
[ "$(stat -c '%i %Y.%y' "$signed" "$sig")" = "$before" ] || fail "a build with nothing changed rewrote the outputs"

# A changed image is signed again, and the new signature covers it.
head -c 9000 /dev/zero | tr '\0' k >>"$fw/fw.img"
build_fw image.log
signed_in image.log || fail "a changed image was not signed again"
check_signed "changed image"
# So is a changed key file.
cp "$docs/examples/kivo_img_prot.cfg" "$fw/keys/kivo.cfg.new"
mv "$fw/keys/kivo.cfg.new" "$fw/keys/kivo.cfg"
build_fw key.log
signed_in key.log || fail "a changed key file did not sign again"
check_signed "changed key"

# A passphrase-protected key: PASS_FILE reaches both sign and verify.
printf 'build passphrase\n' >"$fw/keys/pass.txt"
openssl pkcs8 -topk8 -v2 aes-256-cbc -in "$docs/examples/demo_key.pem" -passout "file:$fw/keys/pass.txt" \
    -out "$fw/keys/encrypted.pem"
cmake --build "$fw/build" --target firmware_pass >"$work/pass.log" 2>&1 ||
    { cat "$work/pass.log"; fail "signing with a passphrase-protected key"; }
"$bin/kivoimg" verify --key "$docs/examples/demo_key.pub.pem" "$fw/build/pass/fw.signed.img" >/dev/null ||
    fail "the image signed with the passphrase-protected key does not verify"

# The token URI reaches kivoimg as one argument, ';' included.
cmake --build "$fw/build" --target firmware_token >"$work/token.log" 2>&1 ||
    { cat "$work/token.log"; fail "signing with the token URI"; }
"$bin/kivoimg" verify --key "$docs/examples/demo_key.pub.pem" "$fw/build/token/fw.signed.img" >/dev/null ||
    fail "the image signed in the token does not verify"
# A file name holding a ';' is refused at configure time, naming it, and no
# directory is made for either half.
semi=$work/semi
mkdir -p "$semi/keys"
cp "$docs/examples/example.img" "$semi/fw;x.img"
cp "$docs/examples/example.img" "$semi/fw.img"
cp "$docs/examples/kivo_img_prot.cfg" "$semi/keys/k;v.cfg"
cat >"$semi/CMakeLists.txt" <<'EOF_SEMI'
cmake_minimum_required(VERSION 3.13)
project(kivo_semi NONE)
find_package(KivoImg 1.2 CONFIG REQUIRED)
kivo_sign_image(bad IMAGE "${IMG}" KEY "${KEY}" OUTPUT "${OUT}" SIGNATURE "${SIG}")
EOF_SEMI
while IFS='|' read -r what img key out sig; do
    rm -rf "$semi/build"
    if cmake -G "$generator" -S "$semi" -B "$semi/build" -DCMAKE_PREFIX_PATH="$stage/usr" \
        "-DIMG=$img" "-DKEY=$key" "-DOUT=$out" "-DSIG=$sig" >"$work/semi.log" 2>&1; then
        fail "a ';' in $what was accepted"
    fi
    grep -q "$what \".*;.*\" holds a ';'" "$work/semi.log" || { cat "$work/semi.log"; fail "no message for the ';' in $what"; }
    for stray in "$semi/build/a" "$semi/build/b" "$semi/build/s" "$semi/build/t"; do
        [ ! -e "$stray" ] || fail "a ';' in $what made $stray"
    done
done <<'EOF_ROWS'
IMAGE|fw;x.img|keys/kivo.cfg|o.img|o.sig
KEY|fw.img|keys/k;v.cfg|o.img|o.sig
OUTPUT|fw.img|keys/kivo.cfg|a;b/o.img|o.sig
SIGNATURE|fw.img|keys/kivo.cfg|o.img|s;t/o.sig
EOF_ROWS
# A release target in two build trees: byte-identical outputs that openssl
# verifies, and a signing log that checks.
cmake -G "$generator" -S "$fw" -B "$fw/build2" -DCMAKE_PREFIX_PATH="$stage/usr" \
    >"$work/configure2.log" 2>&1 || { cat "$work/configure2.log"; fail "configuring a second build tree"; }
for tree in build build2; do
    cmake --build "$fw/$tree" --target firmware_release >"$work/release-$tree.log" 2>&1 ||
        { cat "$work/release-$tree.log"; fail "signing the release target ($tree)"; }
done
cmp "$fw/build/release/fw.signed.img" "$fw/build2/release/fw.signed.img" &&
    cmp "$fw/build/release/fw.sig" "$fw/build2/release/fw.sig" ||
    fail "DETERMINISTIC gave different bytes in two build trees"
"$bin/kivoimg" digest "$fw/fw.img" --padded "$work/fw.padded" >/dev/null
openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256 \
    -verify "$docs/examples/demo_key.pub.pem" -signature "$fw/build/release/fw.sig" "$work/fw.padded" >/dev/null ||
    fail "openssl does not verify the release signature"
"$bin/kivoimg" log-check "$fw/build/release/signing.log" >/dev/null || fail "the release signing log does not check"
# EXPECT_FINGERPRINT of another key: the build fails and writes nothing.
cmake --build "$fw/build" --target firmware_wrong_key >"$work/wrong.log" 2>&1 &&
    fail "EXPECT_FINGERPRINT of another key did not stop the build"
grep -q "not the expected sha256:0000" "$work/wrong.log" || { cat "$work/wrong.log"; fail "no message naming the fingerprints"; }
[ ! -e "$fw/build/wrong/fw.signed.img" ] && [ ! -e "$fw/build/wrong/fw.signed.img.unchecked" ] ||
    fail "a refused key left outputs"
echo "staged install: OK"
