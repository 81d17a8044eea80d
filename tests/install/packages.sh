#!/usr/bin/env bash
# Builds the Debian packages and the tarball from a build directory and
# checks them: each package's files, dependencies and metadata with
# dpkg-deb, stripped programs, compressed manuals, lintian without errors,
# and the tarball holding the same tree as the two packages together.
#   packages.sh BUILD_DIR VERSION MAINTAINER
set -euo pipefail
build=$1 version=$2 maintainer=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "packages: FAILED: $*" >&2
    exit 1
}
for tool in cpack dpkg-deb dpkg-shlibdeps lintian readelf; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/deb.log" 2>&1 ||
    { cat "$work/deb.log"; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
signer=$work/deb/kivoimg-signer_${version}_$arch.deb
companion=$work/deb/kivoimg_${version}_$arch.deb
[ -f "$signer" ] && [ -f "$companion" ] || fail "cpack made $(ls "$work/deb")"

# field DEB NAME: one control field.
field() {
    dpkg-deb -f "$1" "$2"
}
# files DEB: the regular files and links of a package, without the leading '.'.
files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort
}
files "$signer" >"$work/signer.files"
files "$companion" >"$work/companion.files"

# Metadata of both.
for part in signer companion; do
    deb=${!part}
    name=$(field "$deb" Package)
    [ "$(field "$deb" Version)" = "$version" ] || fail "$name: version $(field "$deb" Version)"
    [ "$(field "$deb" Maintainer)" = "$maintainer" ] || fail "$name: maintainer $(field "$deb" Maintainer)"
    description=$(field "$deb" Description)
    synopsis=$(head -1 <<<"$description")
    case $synopsis in
    "$name"*) fail "$name: the description starts with the package name: $synopsis" ;;
    esac
    [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$name: no extended description"
    grep -qx "/usr/share/doc/$name/copyright" "$work/$part.files" ||
        fail "$name has no copyright file"
done
[ "$(field "$signer" Package)" = kivoimg-signer ] && [ "$(field "$companion" Package)" = kivoimg ] ||
    fail "package names $(field "$signer" Package), $(field "$companion" Package)"

# Dependencies: the signer needs the C library alone; the companion the
# signer of the same release and the libraries shlibdeps found.
[[ $(field "$signer" Depends) =~ ^libc6(\ \(\>=\ [^\)]+\))?$ ]] ||
    fail "kivoimg-signer depends on: $(field "$signer" Depends)"
depends=$(field "$companion" Depends)
for dep in "kivoimg-signer (= $version)" libc6 libssl libp11-kit0; do
    grep -qF "$dep" <<<"$depends" || fail "kivoimg does not depend on $dep: $depends"
done
[ "$(field "$companion" Recommends)" = p11-kit-modules ] ||
    fail "kivoimg recommends: $(field "$companion" Recommends)"

# Which files go where.
for f in /usr/bin/KivoImgSignEnTool /usr/share/man/man1/KivoImgSignEnTool.1.gz \
    /usr/share/doc/kivoimg-signer/README.md /usr/share/doc/kivoimg-signer/examples/example.img \
    /usr/share/doc/kivoimg-signer/changelog.gz; do
    grep -qx "$f" "$work/signer.files" || fail "kivoimg-signer lacks $f"
done
for f in /usr/bin/kivoimg /usr/share/man/man1/kivoimg.1.gz /usr/share/bash-completion/completions/kivoimg \
    /usr/share/zsh/vendor-completions/_kivoimg /usr/share/doc/kivoimg/changelog.gz; do
    grep -qx "$f" "$work/companion.files" || fail "kivoimg lacks $f"
done
grep -q '^/usr/lib/.*cmake/KivoImg/KivoImgConfig.cmake$' "$work/companion.files" || fail "kivoimg lacks the CMake package"
[ -z "$(comm -12 "$work/signer.files" "$work/companion.files")" ] || fail "files in both packages"

# Stripped programs, manuals and changelogs compressed.
for deb in "$signer" "$companion"; do
    dpkg-deb -x "$deb" "$work/root"
done
for prog in KivoImgSignEnTool kivoimg; do
    sections=$(readelf -S "$work/root/usr/bin/$prog")
    ! grep -qE '\.(symtab|debug_info)' <<<"$sections" || fail "$prog is not stripped"
done
for gz in "$work"/root/usr/share/man/man1/*.1.gz "$work"/root/usr/share/doc/*/changelog.gz; do
    gzip -t "$gz" || fail "$gz is not a gzip file"
done

# lintian, with its errors as a failure; the rest is shown.
if ! lintian --fail-on error --tag-display-limit 0 "$signer" "$companion" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log"
    fail "lintian reports errors"
fi
grep -v '^N:' "$work/lintian.log" | grep -v 'running with root privileges' >&2 || true

# The tarball: the same tree as the two packages, relative to the prefix.
cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$work/tgz" >"$work/tgz.log" 2>&1 ||
    { cat "$work/tgz.log"; fail "cpack -G TGZ"; }
tarball=$(ls "$work"/tgz/*.tar.gz)
tar tzf "$tarball" | grep -v '/$' | sed 's|^[^/]*||' | sort >"$work/tgz.files"
sort "$work/signer.files" "$work/companion.files" | sed 's|^/usr||' >"$work/deb.files"
diff "$work/deb.files" "$work/tgz.files" >&2 || fail "the tarball's tree differs from the packages'"
echo "packages: OK"
