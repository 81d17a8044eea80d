#!/bin/bash
# The README's quick start and its token-sharing commands, run as they stand
# in a clean directory with the built programs on PATH, so the guide cannot
# go stale. The key host and the build host are this machine: ssh's forward
# is a symbolic link to the server's socket.
#   readme_guide.sh README.md BUILD_DIR
# Exit 77 (skipped) for the token part where SoftHSM2 or p11-kit's server
# and client module are missing; the quick start runs in any case.
set -u
readme=$1
build=$(cd "$2" && pwd) || exit 1
softhsm=/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so
client=/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so

fail() { echo "readme_guide: FAILED: $*"; exit 1; }

# The shell blocks that follow a line <!-- guide-test: NAME -->, in order.
blocks() {
    awk -v name="$1" '
        $0 == "<!-- guide-test: " name " -->" { want = 1; next }
        want && /^```sh$/ { inside = 1; want = 0; next }
        inside && /^```$/ { inside = 0; print ""; next }
        inside { print }
    ' "$readme"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-guide.XXXXXX") || fail "no temporary directory"
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# One step of the guide in its own clean directory; prints its output.
run_guide() {
    local name=$1 check=$2
    local script
    script=$(blocks "$name")
    [ -n "$script" ] || fail "the README has no block marked guide-test: $name"
    mkdir -p "$work/$name" "$work/run"
    (
        cd "$work/$name" || exit 1
        export PATH="$build:$PATH" XDG_RUNTIME_DIR="$work/run"
        # ssh -L LOCAL:REMOTE ... keyhost: the forward, on one machine.
        ssh() {
            while [ $# -gt 0 ]; do
                if [ "$1" = -L ]; then
                    ln -sf "${2#*:}" "${2%%:*}"
                    shift
                fi
                shift
            done
        }
        # The server the commands started, to be ended however they end.
        trap "echo \"P11_KIT_SERVER_PID=\${P11_KIT_SERVER_PID-}\" > '$work/$name.pid'" EXIT
        set -e
        eval "$script"
        eval "$check"
    ) > "$work/$name.log" 2>&1
    local status=$?
    server_pid=$(sed -n 's/^P11_KIT_SERVER_PID=//p' "$work/$name.pid" 2>/dev/null)
    cat "$work/$name.log"
    [ $status -eq 0 ] || fail "the README's $name commands (status $status)"
    echo "readme_guide: $name: ok"
}

run_guide quick-start 'kivoimg verify --key fw.pub.pem firmware.signed | grep -q "signature OK" &&
    grep -q KIVO_AUTH_PARAM_N_LEN fw_key.h'

for need in softhsm2-util p11-kit openssl; do
    command -v "$need" >/dev/null || { echo "readme_guide: $need is missing: token commands skipped"; exit 77; }
done
for f in "$softhsm" "$client"; do
    [ -e "$f" ] || { echo "readme_guide: $f is missing: token commands skipped"; exit 77; }
done
run_guide tokens 'kivoimg verify --key key.pub.pem signed.img | grep -q "signature OK"'
