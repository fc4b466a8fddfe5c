#!/bin/bash
# The generated bash completion of tandrevel-cli offers each command's own options (and the
# program's), its subcommands, and the choices of an option's value.
set -eu
script=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp"
cd "$tmp"

# shellcheck source=/dev/null
source "$script"

failures=0
# complete WORDS...: COMPREPLY for the last word of the line.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tandrevel_cli "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || true
}
# expect LINE -- WANTED... -- UNWANTED...
expect() {
    local line=() wanted=() unwanted=() part=0 word
    for word in "$@"; do
        if [[ $word == "::" ]]; then part=$((part + 1)); continue; fi
        case $part in 0) line+=("$word") ;; 1) wanted+=("$word") ;; *) unwanted+=("$word") ;; esac
    done
    complete_line "${line[@]}"
    local offered=" ${COMPREPLY[*]} "
    for word in "${wanted[@]}"; do
        if [[ $offered != *" $word "* ]]; then
            echo "'${line[*]}' does not offer $word; it offers:$offered" >&2
            failures=$((failures + 1))
        fi
    done
    for word in "${unwanted[@]+"${unwanted[@]}"}"; do
        if [[ $offered == *" $word "* ]]; then
            echo "'${line[*]}' offers $word" >&2
            failures=$((failures + 1))
        fi
    done
}

expect tandrevel-cli sync -- :: --dry-run --mirror --max-delete --exclude-from --settings --help \
    :: --zip --name
expect tandrevel-cli --settings f sync --mirror -- :: --delete --quiet :: --to
expect tandrevel-cli backup a -- :: --to --zip :: --mirror
expect tandrevel-cli "" :: sync backup organize task label daemon
expect tandrevel-cli task "" :: list show add set delete run :: sync
expect tandrevel-cli task add --kind "" :: two-way one-way custom backup
expect tandrevel-cli sync --delete t :: trash :: never
exit $((failures > 0))
