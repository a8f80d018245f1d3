#!/usr/bin/env bash
# CI: installs the packages that scripts/package.sh built into out/, uses them
# as a user would (version, manual page, one user-PIN change on a simulated card
# through the installed tarvik-cli), purges them, and checks that nothing they
# installed is left behind. Needs root and the test build's card simulator.
#   scripts/package-test.sh [CARDSIM]   (default build/tools/cardsim/tarvik-cardsim)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sim=$(realpath "${1:-build/tools/cardsim/tarvik-cardsim}")
[ -x "$sim" ] || { echo "package-test: no card simulator at $sim" >&2; exit 1; }
shopt -s nullglob
debs=(out/tarvik-cli_*.deb out/tarvik_*.deb)
[ "${#debs[@]}" -eq 2 ] || { echo "package-test: build the packages first (scripts/package.sh)" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "${debs[@]/#/./}" > /dev/null
listed=$(dpkg -L tarvik-cli tarvik)
purged=0
cleanup() { [ "$purged" = 1 ] || apt-get purge -y -qq tarvik tarvik-cli > /dev/null || true; }
trap cleanup EXIT

echo "== installed: $(command -v tarvik-cli), $(command -v tarvik)"
[ "$(command -v tarvik-cli)" = /usr/bin/tarvik-cli ]
tarvik-cli --version
man -w tarvik-cli
man -w tarvik
man -w 5 tarvik.conf
tarvik --version

# One user-PIN change end to end with the installed program, on a simulated
# applet card in the virtual reader of a private PC/SC stack.
work=$(mktemp -d)
trap 'rm -rf "$work"; cleanup' EXIT
"$sim" prepare --state "$work/card" --user-pin 1234 --admin-pin 12345678 --record user \
  --label mpjlslevg --password 12343716 > /dev/null
cat > "$work/change.sh" <<'SH'
set -euo pipefail
"$1" --port "$TARVIK_VPCD_PORT" --card-file "$2" --max-seconds 60 > /dev/null 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  tarvik-cli atr --reader "$TARVIK_READER0" > /dev/null 2>&1 && break
  sleep 0.1
done
printf '1234\n5678\n5678\n' | /usr/bin/tarvik-cli change-user-pin --reader "$TARVIK_READER0" --stdin
SH
TARVIK_TEST_TIMEOUT=60 "$root/scripts/with-pcsc-stack.sh" bash "$work/change.sh" "$sim" "$work/card"
grep -qx 'user_pin = 35363738' "$work/card" || { echo "package-test: the card did not take the new PIN" >&2; exit 1; }
echo "== the installed tarvik-cli changed the user PIN"

apt-get purge -y -qq tarvik tarvik-cli > /dev/null
purged=1
left=0
while IFS= read -r path; do
  [ -e "$path" ] || continue
  # Shared folders (/usr/share/man/man1 ...) stay when another package owns them.
  dpkg -S "$path" > /dev/null 2>&1 && continue
  echo "package-test: left behind after purge: $path" >&2
  left=1
done <<< "$listed"
[ "$left" = 0 ]
echo "== purged; nothing of the packages is left"
