#!/usr/bin/env bash
# Runs the built tarvik-cli as a user would and checks exit statuses and streams.
# The `sh -c '...' "$cli" ...` scripts take the program and its arguments as $0,
# $1 ...: the single quotes keep them for the inner shell on purpose.
# shellcheck disable=SC2016
set -u
cli=$1
table=$2   # the Serbian table as code<TAB>text lines, \n for a line break
work=$(mktemp -d /tmp/tarvik-cli-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TARVIK_CONFIG="$work/empty.conf"   # never the machine's own /etc file
: > "$TARVIK_CONFIG"
# No PC/SC service answers here: nothing reaches a reader of this machine.
export PCSCLITE_CSOCK_NAME="$work/no-pcscd.comm"
failures=0

expect() {  # expect STATUS EXPECTED_STDOUT EXPECTED_STDERR_PART -- ARGS...
    local want_status=$1 want_out=$2 want_err=$3
    shift 4
    local out err status
    out=$(timeout 20 "$cli" "$@" 2>"$work/err"; echo "#$?")  # a hang fails with 124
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
TARVIK_CONFIG="$work/bad.conf" expect 78 "" "$work/bad.conf, red 2: putanja modula" -- readers
# explain and help need no settings: they work whatever the file holds.
TARVIK_CONFIG="$work/bad.conf" expect 0 "Kartica nije prisutna${nl}" "" -- explain 1
TARVIK_CONFIG="$work/missing.conf" expect 0 "Kartica nije prisutna${nl}" "" -- explain 1
TARVIK_CONFIG="$work/bad.conf" expect 0 "$("$cli" --help)${nl}" "" -- --help

# Only a regular file of at most 64 KiB that nobody but root and this user can
# change is read; anything else stops a command that needs the settings, with
# the file named, and never hangs or aborts (the time limit catches a hang).
mkfifo "$work/fifo.conf"
mkdir "$work/dir.conf" "$work/open-dir"
chmod 0777 "$work/open-dir"
printf 'user_name = abcdef\n' > "$work/open-dir/tarvik.conf"
printf 'user_name = abcdef\n' > "$work/shared.conf"
chmod 0666 "$work/shared.conf"
head -c 65537 /dev/zero | tr '\0' '#' > "$work/large.conf"
head -c 65536 /dev/zero | tr '\0' '#' > "$work/limit.conf"
while IFS='|' read -r file reason; do
    TARVIK_CONFIG="$file" expect 78 "" "Datoteka podesavanja $file $reason" -- readers
done <<EOF_CASES
$work/missing.conf|ne postoji.
/dev/zero|nije obicna datoteka.
/dev/urandom|nije obicna datoteka.
$work/fifo.conf|nije obicna datoteka.
$work/dir.conf|nije obicna datoteka.
$work/large.conf|je veca od 64 KiB.
$work/shared.conf|se ne koristi: datoteku mogu da menjaju i drugi korisnici.
$work/open-dir/tarvik.conf|se ne koristi: direktorijum $work/open-dir mogu da menjaju i drugi korisnici.
EOF_CASES
# A file of exactly 64 KiB is read; the command then goes on to the (absent) PC/SC service.
TARVIK_CONFIG="$work/limit.conf" expect 2 "" "Greska - " -- readers

# Standard streams that fail: their own message and exit 74, never a silent 0.
run_io() {  # run_io WANT_STATUS WANT_STDERR_PART DESCRIPTION -- shell command
    local want_status=$1 want_err=$2 what=$3 status
    shift 4
    "$@" 2>"$work/err"
    status=$?
    if [ "$status" != "$want_status" ] || [[ "$(cat "$work/err")" != *"$want_err"* ]]; then
        printf 'FAIL: %s\n  status %s (want %s)\n  stderr [%s] (want to contain [%s])\n' \
            "$what" "$status" "$want_status" "$(cat "$work/err")" "$want_err"
        failures=$((failures + 1))
    fi
}
written="pisanje na standardni izlaz nije uspelo"
unread="citanje standardnog ulaza nije uspelo"
run_io 74 "$written" "explain 1 > /dev/full" -- sh -c '"$0" explain 1 > /dev/full' "$cli"
run_io 74 "$written" "--help > /dev/full" -- sh -c '"$0" --help > /dev/full' "$cli"
run_io 74 "$written" "explain 1 >&-" -- sh -c '"$0" explain 1 >&-' "$cli"
for command in change-user-pin change-admin-pin unblock; do
    run_io 74 "$unread" "$command --stdin < directory" -- \
        sh -c '"$0" "$1" --reader R --stdin < "$2"' "$cli" "$command" "$work/dir.conf"
    run_io 74 "$unread" "$command --stdin <&-" -- \
        sh -c '"$0" "$1" --reader R --stdin <&-' "$cli" "$command"
    run_io 64 "predugacka linija ulaza" "$command --stdin < /dev/zero" -- \
        sh -c 'timeout 20 "$0" "$1" --reader R --stdin < /dev/zero' "$cli" "$command"
done
run_io 1 "User Pin kod nije unet" "empty standard input" -- \
    sh -c '"$0" change-user-pin --reader R --stdin < /dev/null' "$cli"
# --stdin takes its three lines and nothing more: what follows stays for the
# next reader of the same input.
printf '1234\n5678\n5678\nfor the next program\n' > "$work/pins"
rest=$({ "$cli" change-user-pin --reader R --stdin 2>/dev/null; cat; } < "$work/pins")
[ "$rest" = "for the next program" ] || { echo "FAIL: --stdin read past its lines: [$rest]"; failures=$((failures + 1)); }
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
