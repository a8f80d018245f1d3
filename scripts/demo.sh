#!/usr/bin/env bash
# The demo behind the README's run command (scripts/run.sh calls it once the
# programs are built): the PIN dialog on a simulated applet card.
#
# - A system pcscd that answers (a desktop, socket activated) is used as it is,
#   so the user's real readers stay visible; the simulated card goes into the
#   system's virtual reader when vsmartcard-vpcd is configured there.
# - Otherwise a private pcscd with the virtual reader is started (its own
#   socket, scripts/pcsc-stack.sh) and stopped again at the end.
# - With a display the dialog opens; without one, the command line is shown
#   (and, on a terminal, a shell is opened in which it works).
#
# Environment: TARVIK_BUILD_DIR (default build/), TARVIK_DEMO_SYSTEM_SOCKET
# (default /run/pcscd/pcscd.comm), TARVIK_DEMO_NO_SHELL=1 (never open a shell),
# TARVIK_DEMO_SECONDS (how long the simulated card and a private pcscd live,
# default 4 hours).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TARVIK_BUILD_DIR:-$root/build}
cli=$build/src/cli/tarvik-cli
gui=$build/src/app/gui/tarvik
sim=$build/tools/cardsim/tarvik-cardsim
system_socket=${TARVIK_DEMO_SYSTEM_SOCKET:-/run/pcscd/pcscd.comm}
lifetime=${TARVIK_DEMO_SECONDS:-14400}

# The PINs the simulated card is issued with; printed for the user.
user_pin=1234
admin_pin=12345678

for program in "$cli" "$sim"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first (bash scripts/run.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-demo.XXXXXX")
sim_pid=""
stack_dir=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$stack_dir" ]; then "$root/scripts/pcsc-stack.sh" stop "$stack_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# True when something accepts connections on the UNIX socket.
socket_answers() {
  [ -S "$1" ] || return 1
  [ -x /usr/bin/python3 ] || return 0
  /usr/bin/python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
s.connect(sys.argv[1])
s.close()
PY
}

# True when a local TCP port is in LISTEN state.
port_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'NR > 1 && substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# --- the PC/SC service -------------------------------------------------------
reader=""
port=""
if [ -z "${PCSCLITE_CSOCK_NAME:-}" ] && socket_answers "$system_socket"; then
  echo "Using the system's PC/SC service ($system_socket): your own readers are listed too."
  if [ "$system_socket" != /run/pcscd/pcscd.comm ]; then export PCSCLITE_CSOCK_NAME=$system_socket; fi
  # Debian's vsmartcard-vpcd configures "Virtual PCD" on port 35963.
  if port_listening 35963; then
    reader="Virtual PCD 00 00"
    port=35963
  else
    echo "The system service has no virtual reader (package vsmartcard-vpcd, then restart pcscd):"
    echo "no simulated card this time; use a real card."
  fi
else
  command -v pcscd >/dev/null || { echo "demo: pcscd is not installed (scripts/install-deps.sh)" >&2; exit 1; }
  eval "$(TARVIK_STACK_TTL=$((lifetime + 60)) "$root/scripts/pcsc-stack.sh" start)"
  stack_dir=$TARVIK_STACK_DIR
  reader=$TARVIK_READER0
  port=$TARVIK_VPCD_PORT
  echo "Started a private PC/SC service with a virtual reader ($PCSCLITE_CSOCK_NAME)."
fi

# --- the simulated card ------------------------------------------------------
if [ -n "$port" ]; then
  # The PIN record is kept under the user name and the password that the
  # dialog builds for the current PIN (the password base with the PIN written
  # over its start), as on a card issued to this holder.
  conf=${TARVIK_CONFIG:-/etc/tarvik/tarvik.conf}
  setting() { { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*//p" "$conf" 2>/dev/null || true; } | tail -n1; }
  user_name=$(setting user_name); user_name=${user_name:-mpjlslevg}
  base=$(setting password_base); base=${base:-58203716}
  password=${user_pin}${base:${#user_pin}}
  card=$work/card
  "$sim" prepare --state "$card" --user-pin "$user_pin" --admin-pin "$admin_pin" \
    --record user --label "$user_name" --password "$password" > "$work/prepare.log" 2>&1 \
    || { cat "$work/prepare.log" >&2; exit 1; }
  "$sim" --port "$port" --card-file "$card" --max-seconds "$lifetime" > "$work/sim.log" 2>&1 < /dev/null &
  sim_pid=$!
  # The reader reports the card about 0.4 s after the simulator connects.
  for _ in $(seq 1 50); do
    if "$cli" atr --reader "$reader" > /dev/null 2>&1; then break; fi
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; echo "demo: the card simulator stopped" >&2; exit 1; }
    sleep 0.1
  done
  echo
  echo "A simulated applet card is in the reader \"$reader\"."
  echo "  User Pin:  $user_pin"
  echo "  Admin Pin: $admin_pin"
  echo
fi

# --- the dialog, or the command line -----------------------------------------
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$gui" ]; then
  echo "Opening the PIN dialog: pick the reader, type the old PIN, the new PIN (4, 6 or 8"
  echo "characters) twice, and press Potvrdi. Close the dialog (Izlaz) to end the demo."
  "$gui" || true
  exit 0
fi

cat <<EOF
There is no display here (DISPLAY is not set), so the dialog cannot open. The command
line runs the same operations:

  tarvik-cli readers
  tarvik-cli change-user-pin --reader "${reader:-READER}"     # Stari User Pin, Novi User Pin, Ponovi novi Pin
  tarvik-cli change-admin-pin --reader "${reader:-READER}"
  tarvik-cli unblock --reader "${reader:-READER}"             # Admin Pin, Novi User Pin, Ponovi novi Pin

The PINs are asked on the terminal without echo; --stdin reads them as three lines instead:

  printf '%s\n' $user_pin 5678 5678 | tarvik-cli change-user-pin --reader "${reader:-READER}" --stdin
EOF

if [ -t 0 ] && [ -t 1 ] && [ -z "${TARVIK_DEMO_NO_SHELL:-}" ]; then
  echo
  echo "A shell with tarvik-cli on its PATH is open now; 'exit' ends the demo."
  PATH="$(dirname "$cli"):$PATH" PS1='tarvik-demo$ ' bash --norc -i || true
elif [ -n "$port" ]; then
  # Nothing keeps the card alive once this script returns: say so, or the
  # commands above fail for a reason the user cannot see.
  echo
  echo "The demo ends here and the simulated card is taken out again. Run bash scripts/run.sh"
  echo "on a terminal to get a shell in which these commands work."
fi
