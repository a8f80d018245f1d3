#!/usr/bin/env bash
# Runs the built tarvik-cli as a user would and checks exit statuses and streams.
set -u
cli=$1
table=$2   # the Serbian table as code<TAB>text lines, \n for a line break
work=$(mktemp -d /tmp/tarvik-cli-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TARVIK_CONFIG="$work/none.conf"   # never the machine's own /etc file
failures=0

expect() {  # expect STATUS EXPECTED_STDOUT EXPECTED_STDERR_PART -- ARGS...
    local want_status=$1 want_out=$2 want_err=$3
    shift 4
    local out err status
    out=$("$cli" "$@" 2>"$work/err"; echo "#$?")
    status=${out##*#}
    out=${out%#*}
    err=$(cat "$work/err")
    if [ "$status" != "$want_status" ] || [ "$out" != "$want_out" ] ||
       { [ -n "$want_err" ] && [[ "$err" != *"$want_err"* ]]; } ||
       { [ -z "$want_err" ] && [ -n "$err" ]; }; then
        printf 'FAIL: tarvik-cli %s\n  status %s (want %s)\n  stdout [%s] (want [%s])\n  stderr [%s] (want to contain [%s])\n' \
            "$*" "$status" "$want_status" "$out" "$want_out" "$err" "$want_err"
        failures=$((failures + 1))
    fi
}

nl=$'\n'
expect 0 "Svi potrebni podaci nisu ispravno uneti.${nl}Proverite duzinu unetih podataka${nl}" "" -- explain 67
expect 0 "Nedokumentovana greska${nl}" "" -- explain -14
expect 0 "Nedokumentovana greska${nl}" "" -- explain 4294967295
expect 0 "Operation is Successfully${nl}" "" -- explain 0 --english
expect 64 "" "nepoznata komanda" -- frobnicate
expect 64 "" "nije zadata komanda" --
expect 64 "" "nije ceo broj" -- explain x
printf 'user_name = abcdef\nmodule.gclib.dll = gclib.so\n' > "$work/bad.conf"
TARVIK_CONFIG="$work/bad.conf" expect 78 "" "$work/bad.conf, red 2: putanja modula" -- explain 0
# No PC/SC service behind the socket: the failure's two lines, then the cause and its fix.
: > "$work/empty.conf"
TARVIK_CONFIG="$work/empty.conf" PCSCLITE_CSOCK_NAME="$work/no-pcscd.comm" \
    expect 2 "" "Greska - Greska u radu sa PCSC funkcijama${nl}kod: 263${nl}PC/SC servis (pcscd) nije dostupan: pokrenite ga sa sudo systemctl start pcscd.socket (paket pcscd)" -- readers
"$cli" --version | grep -q '^tarvik-cli [0-9]' || { echo "FAIL: --version"; failures=$((failures + 1)); }

# Every code of the table, byte for byte, and a gap.
count=0
while IFS=$'\t' read -r code text; do
    expect 0 "${text//\\n/$nl}${nl}" "" -- explain "$code"
    count=$((count + 1))
done < "$table"
[ "$count" -eq 370 ] || { echo "FAIL: $count codes read from $table"; failures=$((failures + 1)); }
expect 0 "Nedokumentovana greska${nl}" "" -- explain 6

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all checks passed"
