#!/usr/bin/env bash
# The private PC/SC stacks as the desk sees them:
# - while a card is in the test stack's reader, vpcd listens inside the stack's
#   network namespace only: the desk's own namespace shows no such listener,
#   and programs on the desk still reach the card through the socket file;
# - the demo does the same, and leaves nothing behind: no change in /etc, no
#   file in its temporary folder, no process.
#   isolation_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
cli=$build/src/cli/tarvik-cli
sim=$build/tools/cardsim/tarvik-cardsim
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-isolation.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The programs read the settings file; never the machine's own.
: > "$work/empty.conf"
export TARVIK_CONFIG=$work/empty.conf

# True when `ss -ltn` output (file $1) holds a listener on port $2.
listens() { awk -v p=":$2" '$1 == "LISTEN" && substr($4, length($4) - length(p) + 1) == p { found = 1 } END { exit !found }' "$1"; }

# --- the test stack, with a card in reader 0 ---------------------------------
printf 'fixed\natr = 3B 68 00 00 00 73 C8 40 13 00 90 00\n' > "$work/card"
cat > "$work/inside.sh" <<'SH'
out=$1
"$2" --port "$TARVIK_VPCD_PORT" --card-file "$3" --max-seconds 60 > "$out/sim.log" 2>&1 &
for _ in $(seq 1 100); do "$4" atr --reader "$TARVIK_READER0" > /dev/null 2>&1 && break; sleep 0.05; done
"$4" atr --reader "$TARVIK_READER0" > "$out/atr-inside" 2>&1 || exit 1
ss -ltn > "$out/ss-inside"
readlink /proc/self/ns/net > "$out/netns-inside"
printf '%s\n' "$TARVIK_VPCD_PORT" "$PCSCLITE_CSOCK_NAME" "$TARVIK_STACK_DIR" > "$out/stack"
touch "$out/ready"
for _ in $(seq 1 400); do [ -f "$out/done" ] && exit 0; sleep 0.05; done
exit 1
SH
TARVIK_TEST_TIMEOUT=60 "$src/scripts/with-pcsc-stack.sh" bash "$work/inside.sh" "$work" "$sim" "$work/card" "$cli" \
  > "$work/stack.log" 2>&1 &
stack=$!
for _ in $(seq 1 400); do
  [ -f "$work/ready" ] && break
  kill -0 "$stack" 2> /dev/null || break
  sleep 0.05
done
if [ -f "$work/ready" ]; then
  ss -ltn > "$work/ss-host"
  { read -r port; read -r socket; read -r stack_dir; } < "$work/stack"
  PCSCLITE_CSOCK_NAME=$socket "$cli" atr --reader "Tarvik VPCD 00 00" > "$work/atr-host" 2>&1 \
    || fail "the card is not reached from the desk's namespace through $socket: $(cat "$work/atr-host")"
  touch "$work/done"
  wait "$stack" || fail "the stack command failed: $(cat "$work/stack.log")"
  [ "$(readlink /proc/self/ns/net)" != "$(cat "$work/netns-inside")" ] \
    || fail "the stack runs in the desk's own network namespace"
  if ! listens "$work/ss-inside" "$port" || ! listens "$work/ss-inside" $((port + 1)); then
    fail "vpcd does not listen on $port and $((port + 1)) inside the stack: $(cat "$work/ss-inside")"
  fi
  if listens "$work/ss-host" "$port" || listens "$work/ss-host" $((port + 1)); then
    fail "the desk's namespace shows a listener on the stack's ports $port/$((port + 1)): $(cat "$work/ss-host")"
  fi
  [ ! -e "$stack_dir" ] || fail "the stack's folder $stack_dir is left behind"
else
  wait "$stack"
  fail "the test stack did not come up with a card: $(cat "$work/stack.log")"
fi

# --- the demo ------------------------------------------------------------------
# /etc as it is before and after: path, type, size, mode and time of each entry.
snapshot() { find /etc -xdev -printf '%p %y %s %m %T@\n' 2> /dev/null | sort; }
snapshot > "$work/etc-before"
mkdir "$work/tmp"
# The command runs on the desk's side while the card is in: it reads the card
# and lists the desk's TCP listeners.
# shellcheck disable=SC2016  # expanded by the demo's command
TMPDIR=$work/tmp TARVIK_BUILD_DIR=$build DISPLAY='' WAYLAND_DISPLAY='' TARVIK_DEMO_NO_SHELL=1 \
  bash "$src/scripts/demo.sh" bash -c 'tarvik-cli atr --reader "$TARVIK_DEMO_READER" && ss -ltn > "$1"' _ "$work/ss-demo" \
  < /dev/null > "$work/demo.log" 2>&1 || fail "the demo's command failed: $(cat "$work/demo.log")"
snapshot > "$work/etc-after"
grep -q 'vrsta kartice: 1' "$work/demo.log" || fail "the demo's card was not read: $(cat "$work/demo.log")"
if [ -n "${port:-}" ] && [ -f "$work/ss-demo" ]; then
  if listens "$work/ss-demo" "$port" || listens "$work/ss-demo" $((port + 1)); then
    fail "the desk's namespace shows a listener on the demo's ports: $(cat "$work/ss-demo")"
  fi
fi
diff "$work/etc-before" "$work/etc-after" > "$work/etc-diff" || fail "/etc changed during the demo: $(cat "$work/etc-diff")"
left=$(find "$work/tmp" -mindepth 1 | head -n 5)
[ -z "$left" ] || fail "the demo left files behind: $left"
# Every process of the demo named its temporary folder (card file, stack folder).
sleep 0.1
for proc in /proc/[0-9]*; do
  if tr '\0' ' ' < "$proc/cmdline" 2> /dev/null | grep -qF "$work/tmp/"; then
    fail "a process of the demo is still running: $(tr '\0' ' ' < "$proc/cmdline")"
  fi
done

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all checks passed"
