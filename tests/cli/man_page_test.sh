#!/bin/sh
# The generated man page of tandrevel-cli renders through man(1) without a warning from groff,
# and shows every command with its options.
set -eu
page=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp"
export MANWIDTH=80 MANPAGER=cat PAGER=cat LC_ALL=C.UTF-8

man --warnings=all -l "$page" >"$tmp/out" 2>"$tmp/err"
if [ -s "$tmp/err" ]; then
    echo "man -l printed warnings:" >&2
    cat "$tmp/err" >&2
    exit 1
fi
for text in "tandrevel-cli sync LEFT RIGHT [options]" "tandrevel-cli task add" \
    "tandrevel-cli label delete NAME" "tandrevel-cli daemon" "--max-delete N|P%|none" \
    "--settings FILE" "--exclude-regex PATTERN" "EXIT STATUS"; do
    if ! grep -qF -- "$text" "$tmp/out"; then
        echo "the rendered page lacks '$text':" >&2
        cat "$tmp/out" >&2
        exit 1
    fi
done
