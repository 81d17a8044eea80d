#!/usr/bin/env bash
# kivoimg's shell completion: both scripts load (bash -n, zsh -n), complete
# subcommands, options, option values and files in bash (with and without
# the bash-completion package) and in zsh (driven through a pseudo-terminal),
# and offer exactly the subcommands and options kivoimg's usage texts list.
#   completion.sh KIVOIMG COMPLETIONS_DIR
# Exit status 77 (skipped) where zsh is missing.
set -euo pipefail
kivoimg=$(realpath "$1") dir=$(realpath "$2")
bash_script=$dir/kivoimg.bash
zsh_script=$dir/_kivoimg
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "completion: FAILED: $*" >&2
    failures=$((failures + 1))
}
if ! command -v zsh >/dev/null; then
    echo "completion: zsh is missing (scripts/install-deps.sh installs it): skipped"
    exit 77
fi

bash -n "$bash_script" || fail "bash -n $bash_script"
zsh -n "$zsh_script" || fail "zsh -n $zsh_script"

cd "$work"
touch alpha.img alpha.sig beta.pem

# Each case: the words on the line (the last one being completed) => the
# completions expected, in bash's order.
cases=(
    "kivoimg ver|verify"
    "kivoimg ke|key-config keygen"
    "kivoimg --ver|--version"
    "kivoimg sign --sig|--signer --signer-arg --signer-timeout"
    "kivoimg pubkey --format m|modulus"
    "kivoimg keygen --option |00 02"
    "kivoimg verify --key be|beta.pem"
    "kivoimg verify --key=be|--key=beta.pem"
    "kivoimg verify --key beta.pem alpha.|alpha.img alpha.sig"
    "kivoimg digest --p|--padded"
)
# bash_cases PRELUDE: every case in a fresh bash that ran PRELUDE first.
bash_cases() {
    local c words want got
    for c in "${cases[@]}"; do
        words=${c%%|*}
        want=${c#*|}
        # The line as bash splits it, an empty last word after a blank.
        got=$(bash -c '
            '"$1"'
            source "$0"
            read -ra COMP_WORDS <<<"$1"
            [[ $1 == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMP_LINE=$1 COMP_POINT=${#1}
            _kivoimg
            printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "' "$bash_script" "$words")
        [ "$got" = "$want" ] || fail "bash${2:+ ($2)}: '$words' gives '$got', not '$want'"
    done
}
bash_cases "" "without bash-completion"
if [ -f /usr/share/bash-completion/bash_completion ]; then
    bash_cases "source /usr/share/bash-completion/bash_completion" "with bash-completion"
fi

# File names with blanks, quotes, '$' and glob characters: each is one
# reply, and a glob character in the typed word matches itself only
# (starry.img is what "star*" would match as a pattern).
mkdir names
touch "names/space name.img" "names/star*.img" names/starry.img "names/brack[et].img" 'names/dollar$x.img' \
    "names/quote'd.img" 'names/dq"x.img'
name_cases=(
    "spa|space name.img"
    "star*|star*.img"
    "bra|brack[et].img"
    "brack[|brack[et].img"
    'dol|dollar$x.img'
    "quo|quote'd.img"
    'dq|dq"x.img'
)
for c in "${name_cases[@]}"; do
    typed=${c%%|*} want=${c#*|}
    for words in "kivoimg verify" "kivoimg sign --key" "kivoimg verify --key="; do
        got=$(cd names && bash -c 'source "$0"
            read -ra COMP_WORDS <<<"$1"
            if [[ $1 == *= ]]; then COMP_WORDS[${#COMP_WORDS[@]} - 1]+=$2; else COMP_WORDS+=("$2"); fi
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            _kivoimg
            printf "%s/" "${COMPREPLY[@]}"' "$bash_script" "$words" "$typed")
        [[ $words == *= ]] && want_here=${words##* }$want/ || want_here=$want/
        [ "$got" = "$want_here" ] || fail "bash: '$words $typed' in names/ gives '$got', not '$want_here'"
    done
done

# zsh: type each line and a Tab into an interactive zsh on a pseudo-terminal;
# a key bound to a widget that prints the edited line shows the result.
# Only whole-word completions are compared: where zsh lists several
# choices, the line shows their common prefix.
zsh_cases=(
    "kivoimg ver|kivoimg verify "
    "kivoimg key-c|kivoimg key-config "
    "kivoimg pubkey --format mo|kivoimg pubkey --format modulus "
    "kivoimg sign --sig|kivoimg sign --signer"
    "kivoimg verify --key be|kivoimg verify --key beta.pem "
    "kivoimg keygen --force --option 0|kivoimg keygen --force --option 0"
    'kivoimg verify names/spa|kivoimg verify names/space\ name.img '
    'kivoimg verify --key names/star\*|kivoimg verify --key names/star\*.img '
    'kivoimg verify names/bra|kivoimg verify names/brack\[et\].img '
    'kivoimg verify names/dol|kivoimg verify names/dollar\$x.img '
    "kivoimg verify names/quo|kivoimg verify names/quote\\'d.img "
    'kivoimg verify names/dq|kivoimg verify names/dq\"x.img '
)
printf '%s\n' "${zsh_cases[@]}" >"$work/zsh.cases"
timeout 60 zsh -f -c '
    zmodload zsh/zpty
    zpty z zsh -f -i
    zpty -w z "PS1=\"> \"; fpath=($0 \$fpath); autoload -Uz compinit; compinit -u -D
        show() { print -rn -- \"<<\$BUFFER>>\" >/dev/tty }; zle -N show; bindkey \"^T\" show; echo RE\"\"ADY"
    zpty -r -m z out "*READY*"
    while IFS="|" read -r line want; do
        zpty -w -n z "$line"$'"'"'\t\x14'"'"'
        zpty -r -m z out "*<<*>>*"
        out=${out##*<<}; out=${out%%>>*}
        [[ $out == "$want" ]] || print -r -- "zsh: \"$line\" gives \"$out\", not \"$want\""
        zpty -w -n z $'"'"'\x15'"'"'
    done <$1
    zpty -d z' "$dir" "$work/zsh.cases" >"$work/zsh.out" 2>&1 || fail "zsh did not complete the cases: $(cat "$work/zsh.out")"
while IFS= read -r l; do
    fail "$l"
done <"$work/zsh.out"

# The completions offer what kivoimg lists: its subcommands in kivoimg
# --help, each subcommand's options in kivoimg SUBCOMMAND --help.
python3 - "$kivoimg" "$bash_script" "$zsh_script" >"$work/drift.out" <<'EOF' || fail "comparing with kivoimg's usage texts"
import re, subprocess, sys
kivoimg, bash_script, zsh_script = sys.argv[1:]

def usage(*args):
    return subprocess.run([kivoimg, *args, "--help"], capture_output=True, text=True, check=True).stdout

main = usage()
subs = re.findall(r"^  ([a-z][a-z-]+) ", main.split("Subcommands:", 1)[1].split("\n\n", 1)[0], re.M)
subs = list(dict.fromkeys(subs))

def listed(text):
    # Options at the start of a usage line: "  -k, --key KEY", "      --raw", "  -j N".
    opts = set()
    for m in re.finditer(r"^\s+(-[A-Za-z0-9])?(?:,\s*)?(--[a-z0-9-]+)?(?=[\s=,]|$)", text, re.M):
        opts.update(o for o in m.groups() if o)
    return opts - {"-h", "--help"}

def bash_opts(sub):
    out = subprocess.run(["bash", "-c", 'source "$0"; _kivoimg_options "$1"', bash_script, sub],
                         capture_output=True, text=True, check=True).stdout
    return set(out.split()) - {"-h", "--help"}

zsh = open(zsh_script).read()
# Options named in the zsh argument descriptions: '--raw[...]', '*--signer-arg=[...]', '(-f --force)'{-f,--force}'[...]'.
def zsh_described_options(text):
    opts = set(re.findall(r"'(?:\([^)]*\))?\*?(--?[A-Za-z0-9][a-z0-9-]*)", text))
    for pair in re.findall(r"\{(-[A-Za-z0-9])\+?,(--[a-z0-9-]+)=?\}", text):
        opts.update(pair)
    return opts
zsh_arrays = {m.group(1): zsh_described_options(m.group(2)) for m in re.finditer(r"^  (\w+)=\((.*?)\)$", zsh, re.M | re.S)}

def zsh_opts(sub):
    m = re.search(r"^    " + re.escape(sub) + r"\)\n(.*?);;", zsh, re.M | re.S)
    if not m:
        return None
    opts = zsh_described_options(m.group(1))
    for name in re.findall(r"\$(\w+)", m.group(1)):
        opts |= zsh_arrays.get(name, set())
    return opts - {"-h", "--help"}

bash_subs = subprocess.run(["bash", "-c", 'source "$0"; echo $_kivoimg_subcommands', bash_script],
                           capture_output=True, text=True, check=True).stdout.split()
zsh_subs = re.findall(r"^    '([a-z-]+):", zsh, re.M)
bad = []
if sorted(bash_subs) != sorted(subs):
    bad.append(f"bash subcommands {sorted(bash_subs)}, kivoimg lists {sorted(subs)}")
if sorted(zsh_subs) != sorted(subs):
    bad.append(f"zsh subcommands {sorted(zsh_subs)}, kivoimg lists {sorted(subs)}")
for sub in subs:
    want = listed(usage(sub))
    for shell, got in (("bash", bash_opts(sub)), ("zsh", zsh_opts(sub))):
        if got is None:
            bad.append(f"{shell}: no options for {sub}")
        elif got != want:
            bad.append(f"{shell} {sub}: missing {sorted(want - got)}, not in kivoimg {sorted(got - want)}")
print("\n".join(bad))
EOF
while IFS= read -r l; do
    [ -n "$l" ] && fail "$l"
done <"$work/drift.out"

[ "$failures" -eq 0 ] || exit 1
echo "completion: OK"
