#!/usr/bin/env bash
# Runs the built dialog program as a shell would, where it must not open a
# window: --help, --version, usage errors, and no graphical desktop at all.
set -u
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-gui-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
: > "$work/empty.conf"
export TARVIK_CONFIG="$work/empty.conf"   # never the machine's own /etc file
# No desktop: neither display variable, and Qt left to pick its platform itself.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
failures=0

# expect STATUS STDOUT_PATTERN STDERR_PATTERN -- ARGS... (bash patterns for the
# whole text; standard error without its last line end)
expect() {
    local want_status=$1 want_out=$2 want_err=$3
    shift 4
    local out err status
    out=$(timeout 20 "$program" "$@" 2> "$work/err"; echo "#$?")
    status=${out##*#}
    out=${out%#*}
    err=$(cat "$work/err")
    # shellcheck disable=SC2053  # the wanted texts are patterns
    if [ "$status" != "$want_status" ] || [[ "$out" != $want_out ]] || [[ "$err" != $want_err ]]; then
        printf 'FAIL: tarvik %s\n  status %s (want %s)\n  stdout [%s]\n  stderr [%s]\n' \
            "$*" "$status" "$want_status" "$out" "$err"
        failures=$((failures + 1))
    fi
}

nl=$'\n'
no_desktop="tarvik: dijalogu je potrebno graficko okruzenje (DISPLAY ili WAYLAND_DISPLAY); bez njega koristite tarvik-cli (tarvik-cli --help)"
expect 0 "Upotreba: tarvik [[]--help | --version[]]${nl}*tarvik-cli --help*" "" -- --help
expect 0 "Upotreba: tarvik*" "" -- -h
expect 0 "tarvik [0-9]*.[0-9]*.[0-9]*${nl}" "" -- --version
expect 64 "" "tarvik: nepoznata opcija \"--frobnicate\"${nl}Pomoc: tarvik --help" -- --frobnicate
expect 64 "" "tarvik: suvisan argument \"extra\"${nl}Pomoc: tarvik --help" -- extra
expect 64 "" "tarvik: nepoznata opcija*" -- --help --frobnicate
# One line of our own instead of Qt's abort, with no display and with one that
# does not answer.
expect 1 "" "$no_desktop" --
DISPLAY=":7$$" expect 1 "" "$no_desktop" --
QT_QPA_PLATFORM=wayland expect 1 "" "$no_desktop" --

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all checks passed"
