#!/usr/bin/env bash
# The demo behind the README's run command (scripts/run.sh calls it once the
# programs are built): the PIN dialog on a simulated applet card.
#
#   scripts/demo.sh                 the dialog on the user's display; without a
#                                   display, how to use tarvik-cli (and, on a
#                                   terminal, a shell in which it works)
#   scripts/demo.sh CMD [ARGS...]   runs CMD instead, with tarvik-cli on the PATH
#                                   and the card's reader in TARVIK_DEMO_READER;
#                                   the demo ends with CMD's status
#
# The card sits in the virtual reader of a private pcscd that runs in namespaces
# of its own (scripts/with-pcsc-stack.sh): the reader accepts no card from the
# network, the programs reach pcscd through its socket file, nothing on the
# system is installed or configured for it, and nothing of it outlives the demo.
#
# Environment: TARVIK_BUILD_DIR (default build/), TARVIK_DEMO_NO_SHELL=1 (never
# open a shell), TARVIK_DEMO_SECONDS (how long the simulated card and the private
# pcscd live at most, default 4 hours).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVIK_BUILD_DIR:-$root/build}
cli=$build/src/cli/tarvik-cli
gui=$build/src/app/gui/tarvik
sim=$build/tools/cardsim/tarvik-cardsim
lifetime=${TARVIK_DEMO_SECONDS:-14400}

# The PINs the simulated card is issued with; printed for the user.
user_pin=1234
admin_pin=12345678

for program in "$cli" "$sim"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first (bash scripts/run.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-demo.XXXXXX")
stack_pid=""
cleanup() {
  if [ -n "$stack_pid" ]; then kill -TERM "$stack_pid" 2>/dev/null || true; wait "$stack_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the simulated card ------------------------------------------------------
# The PIN record is kept under the user name and the password that the dialog
# builds for the current PIN (the password base with the PIN written over its
# start), as on a card issued to this holder.
conf=${TARVIK_CONFIG:-/etc/tarvik/tarvik.conf}
setting() { { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$conf" 2>/dev/null || true; } | tail -n1; }
user_name=$(setting user_name); user_name=${user_name:-mpjlslevg}
base=$(setting password_base); base=${base:-58203716}
password=${user_pin}${base:${#user_pin}}
"$sim" prepare --state "$work/card" --user-pin "$user_pin" --admin-pin "$admin_pin" \
  --record user --label "$user_name" --password "$password" > "$work/prepare.log" 2>&1 \
  || { cat "$work/prepare.log" >&2; exit 1; }

# --- the private PC/SC service with the card in its reader -------------------
# The simulator runs inside the stack's namespace; it first tells the demo where
# the stack's socket is. The stack gets SIGTERM should the demo die.
# shellcheck disable=SC2016  # expanded by the inner shell
inside='printf "%s\n" "$PCSCLITE_CSOCK_NAME" "$TARVIK_READER0" > "$1.part" && mv "$1.part" "$1" || exit 1
exec "$2" --port "$TARVIK_VPCD_PORT" --card-file "$3" --max-seconds "$4"'
TARVIK_BUILD_DIR=$build TARVIK_TEST_TIMEOUT=$lifetime \
  setpriv --pdeathsig TERM -- "$root/scripts/with-pcsc-stack.sh" \
  bash -c "$inside" _ "$work/stack" "$sim" "$work/card" "$lifetime" > "$work/stack.log" 2>&1 < /dev/null &
stack_pid=$!

stack_failed() {
  cat "$work/stack.log" >&2
  echo "demo: the private PC/SC service or the card simulator stopped" >&2
  exit 1
}
# The first run of a build folder downloads the vpcd driver first.
for _ in $(seq 1 1200); do
  [ -f "$work/stack" ] && break
  kill -0 "$stack_pid" 2>/dev/null || stack_failed
  sleep 0.05
done
[ -f "$work/stack" ] || stack_failed
{ read -r socket; read -r reader; } < "$work/stack"
export PCSCLITE_CSOCK_NAME=$socket
echo "Started a private PC/SC service with a virtual reader (socket $socket)."
echo "Only its reader is listed in the demo; run tarvik on its own for your card readers."

# The reader reports the card about 0.4 s after the simulator connects.
for _ in $(seq 1 50); do
  if "$cli" atr --reader "$reader" > /dev/null 2>&1; then break; fi
  kill -0 "$stack_pid" 2>/dev/null || stack_failed
  sleep 0.1
done
echo
echo "A simulated applet card is in the reader \"$reader\"."
echo "  User Pin:  $user_pin"
echo "  Admin Pin: $admin_pin"
echo

# --- a command, the dialog, or the command line ------------------------------
if [ $# -gt 0 ]; then
  status=0
  PATH="$(dirname "$cli"):$PATH" TARVIK_DEMO_READER=$reader "$@" || status=$?
  exit "$status"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$gui" ]; then
  echo "Opening the PIN dialog: open the reader list (the reader with the card is chosen),"
  echo "type the old PIN, the new PIN (4, 6 or 8 characters) twice, and press Potvrdi."
  echo "Close the dialog (Izlaz) to end the demo."
  "$gui" || true
  exit 0
fi

cat <<EOF
There is no display here (DISPLAY is not set), so the dialog cannot open. The command
line runs the same operations:

  tarvik-cli readers --numbered
  tarvik-cli change-user-pin                        # Stari User Pin, Novi User Pin, Ponovi novi Pin
  tarvik-cli change-admin-pin --reader "$reader"
  tarvik-cli unblock --reader 1                     # Admin Pin, Novi User Pin, Ponovi novi Pin

Without --reader the one reader with a card is used; --reader takes its whole name, its
number from "readers --numbered", or a part of its name that only it has.

The PINs are asked on the terminal without echo; --stdin reads them as three lines instead:

  printf '%s\n' $user_pin 5678 5678 | tarvik-cli change-user-pin --reader "$reader" --stdin
EOF

if [ -t 0 ] && [ -t 1 ] && [ -z "${TARVIK_DEMO_NO_SHELL:-}" ]; then
  echo
  echo "A shell with tarvik-cli on its PATH is open now; 'exit' ends the demo."
  PATH="$(dirname "$cli"):$PATH" PS1='tarvik-demo$ ' bash --norc -i || true
else
  # Nothing keeps the card alive once this script returns: say so, or the
  # commands above fail for a reason the user cannot see.
  echo
  echo "The demo ends here and the simulated card is taken out again. Run bash scripts/run.sh"
  echo "on a terminal to get a shell in which these commands work."
fi
