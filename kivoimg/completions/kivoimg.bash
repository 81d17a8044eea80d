# bash completion for kivoimg: subcommands, each subcommand's options, the
# values of the options that take a fixed set, and file names elsewhere.
# Works with and without the bash-completion package.

_kivoimg_subcommands="verify info compare key-config digest attach sign keygen pubkey log-check tokens"

# The options of each subcommand, as kivoimg SUBCOMMAND --help lists them.
_kivoimg_options()
{
    local p11="--pkcs11-module --pin-file"
    local guard="--expect-fingerprint --allow-demo-key --log"
    case $1 in
    verify) echo "--key -k --raw --expect-fingerprint --json --pass-file $p11 --help" ;;
    info) echo "--key -k --json --pass-file $p11 --help" ;;
    compare) echo "--key -k --json --pass-file $p11 --help" ;;
    key-config) echo "--key -k --output -o --option --version --force -f --json --pass-file --help" ;;
    digest) echo "--padded --json --help" ;;
    attach) echo "--key -k $guard --json --pass-file $p11 --force -f --help" ;;
    sign) echo "--key -k --json --pass-file $p11 --force -f --signer --signer-arg --signer-timeout --manifest --jobs -j" \
        "--deterministic --allow-raw-rsa $guard --help" ;;
    log-check) echo "--head --key -k --json --pass-file $p11 --help" ;;
    tokens) echo "--json $p11 --help" ;;
    keygen) echo "--output -o --option --version --force -f --pass-file --ask-pass --config --key -k --json $p11 --help" ;;
    pubkey) echo "--key -k --format --digest --output -o --force -f --name --json --pass-file $p11 --help" ;;
    esac
}

# COMPREPLY set to what compgen "$@" gives, one reply per line (mapfile
# splits at newlines only, and expands nothing), with globbing off while
# compgen runs: a name with a blank, a quote or a glob character stays one
# reply, and matches nothing else in the directory. IFS stays as it is, for
# the blank-separated word lists of -W.
_kivoimg_reply()
{
    local noglob_was=0
    [[ $- == *f* ]] && noglob_was=1
    set -f
    mapfile -t COMPREPLY < <(compgen "$@")
    [[ $noglob_was -eq 1 ]] || set +f
}

# Completes the value of option $1 (the word before the cursor); status 1
# when $1 takes no value.
_kivoimg_value()
{
    local cur=$2
    case $1 in
    --key | -k | --output | -o | --padded | --pkcs11-module | --pin-file | --pass-file | --manifest | --log)
        compopt -o filenames 2>/dev/null
        _kivoimg_reply -f -- "$cur"
        ;;
    --signer)
        compopt -o filenames 2>/dev/null
        _kivoimg_reply -c -- "$cur"
        ;;
    --option) _kivoimg_reply -W "00 02" -- "$cur" ;;
    --format) _kivoimg_reply -W "pem der modulus c json" -- "$cur" ;;
    --version | --name | --signer-arg | --signer-timeout | --jobs | -j | --expect-fingerprint | --head) COMPREPLY=() ;;
    *) return 1 ;;
    esac
    return 0
}

_kivoimg()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if [[ $COMP_CWORD -eq 1 ]]; then
        _kivoimg_reply -W "$_kivoimg_subcommands --help --version" -- "$cur"
        return 0
    fi
    local sub=${COMP_WORDS[1]}
    case " $_kivoimg_subcommands " in
    *" $sub "*) ;;
    *) return 0 ;;
    esac

    # An option's value: "--key FILE", or "--key=FILE", which bash splits
    # at '=' into three words when '=' is one of its word breaks.
    local opt=$prev
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]]; then
        opt=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        opt=${cur%%=*}
        if _kivoimg_value "$opt" "${cur#*=}"; then
            COMPREPLY=("${COMPREPLY[@]/#/$opt=}")
            return 0
        fi
    fi
    if _kivoimg_value "$opt" "$cur"; then
        return 0
    fi
    if [[ $cur == -* ]]; then
        _kivoimg_reply -W "$(_kivoimg_options "$sub")" -- "$cur"
        return 0
    fi
    compopt -o filenames 2>/dev/null
    _kivoimg_reply -f -- "$cur"
}

complete -F _kivoimg kivoimg
