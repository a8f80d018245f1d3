#!/usr/bin/env bash
# A private PC/SC stack: pcscd with its own socket and the vpcd virtual reader
# on a free port pair, so that several stacks (parallel ctest, other checkouts,
# the demo) run side by side without touching /run/pcscd or /etc.
#
#   eval "$(scripts/pcsc-stack.sh start)"   start; prints the variables below
#   scripts/pcsc-stack.sh stop [DIR]        stop the stack in DIR (default $TARVIK_STACK_DIR)
#   scripts/with-pcsc-stack.sh CMD ARGS...  start, run CMD inside, stop, return CMD's status
#
# Variables printed by start (and written to $TARVIK_STACK_DIR/env):
#   PCSCLITE_CSOCK_NAME  the private pcscd socket; every PC/SC client honours it
#   TARVIK_STACK_DIR     the stack's directory (pcscd.log, conf/, pids)
#   TARVIK_VPCD_PORT     vpcd port of the first reader; the second reader is on +1
#   TARVIK_READER0/1     the two reader names ("Tarvik VPCD 00 00", "... 00 01")
#   TARVIK_PCSCD_PID     the pcscd process (tests that stop the service use it)
# A card goes into reader N with: tarvik-cardsim --port $((TARVIK_VPCD_PORT+N)) --card-file F
#
# Watchdog: the stack stops itself after TARVIK_STACK_TTL seconds (default 900),
# so a crashed test never leaves pcscd behind for long.
set -euo pipefail

friendly="Tarvik VPCD"
driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
lock_root=${TMPDIR:-/tmp}/tarvik-vpcd-ports

die() { echo "pcsc-stack: $*" >&2; exit 1; }

# True when nothing on this machine uses the TCP port (any state, IPv4 or IPv6).
port_unused() {
  local hex
  hex=$(printf '%04X' "$1")
  ! awk -v p=":$hex" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Reserve a port pair atomically (mkdir), so that two stacks starting at the same
# moment never pick the same pair. Stale reservations of dead stacks are reclaimed.
reserve_ports() {
  mkdir -p "$lock_root"
  local attempt port
  for attempt in $(seq 1 200); do
    port=$(( 20000 + 2 * (RANDOM % 19000) ))
    if [ -d "$lock_root/$port" ]; then
      local owner
      owner=$(cat "$lock_root/$port/dir" 2>/dev/null || true)
      if [ -n "$owner" ] && [ -d "$owner" ]; then continue; fi
      rm -rf "$lock_root/$port" 2>/dev/null || continue
    fi
    mkdir "$lock_root/$port" 2>/dev/null || continue
    if port_unused "$port" && port_unused $((port + 1)); then
      echo "$port"
      return 0
    fi
    rmdir "$lock_root/$port"
  done
  return 1
}

start() {
  command -v pcscd >/dev/null || die "pcscd not installed (scripts/install-deps.sh)"
  command -v systemd-socket-activate >/dev/null || die "systemd-socket-activate not installed"
  [ -f "$driver" ] || die "vpcd driver missing: $driver"

  local dir port ttl
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-pcsc.XXXXXX")
  port=$(reserve_ports) || die "no free port pair"
  echo "$dir" > "$lock_root/$port/dir"
  echo "$port" > "$dir/port"
  ttl=${TARVIK_STACK_TTL:-900}

  mkdir "$dir/conf"
  printf 'FRIENDLYNAME "%s"\nDEVICENAME   /dev/null:%s\nLIBPATH      %s\n' \
    "$friendly" "$port" "$driver" > "$dir/conf/vpcd"

  # socket activation hands pcscd our socket; pcscd itself runs at the first
  # client connection, in the same process.
  setsid systemd-socket-activate -l "$dir/pcscd.comm" pcscd -f -c "$dir/conf" \
    > "$dir/pcscd.log" 2>&1 < /dev/null &
  local pid=$!
  echo "$pid" > "$dir/pcscd.pid"

  # Watchdog: stop the stack after ttl seconds, whatever happens to its owner.
  setsid bash -c 'sleep "$1"; echo "watchdog: stack expired" >> "$2/pcscd.log"; kill -TERM "$3" 2>/dev/null; sleep 3; kill -KILL "$3" 2>/dev/null; rm -rf "$4"' \
    _ "$ttl" "$dir" "$pid" "$lock_root/$port" > /dev/null 2>&1 < /dev/null &
  echo $! > "$dir/watchdog.pid"

  # Wait for the socket (about 10 ms), then start pcscd eagerly when python is
  # at hand so that vpcd listens before the first simulator connects; otherwise
  # pcscd starts with the first client and the simulator retries its connect.
  local i
  for i in $(seq 1 200); do
    [ -S "$dir/pcscd.comm" ] && break
    kill -0 "$pid" 2>/dev/null || die "pcscd did not start: $(cat "$dir/pcscd.log")"
    sleep 0.01
  done
  [ -S "$dir/pcscd.comm" ] || die "no socket at $dir/pcscd.comm"
  if [ -x /usr/bin/python3 ]; then
    /usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.close()' \
      "$dir/pcscd.comm" 2>/dev/null || true
    for i in $(seq 1 300); do
      port_unused "$port" || break
      sleep 0.01
    done
  fi

  cat > "$dir/env" <<EOF
export PCSCLITE_CSOCK_NAME='$dir/pcscd.comm'
export TARVIK_STACK_DIR='$dir'
export TARVIK_VPCD_PORT='$port'
export TARVIK_READER0='$friendly 00 00'
export TARVIK_READER1='$friendly 00 01'
export TARVIK_PCSCD_PID='$pid'
EOF
  cat "$dir/env"
}

stop() {
  local dir=${1:-${TARVIK_STACK_DIR:-}}
  [ -n "$dir" ] && [ -d "$dir" ] || die "usage: pcsc-stack.sh stop DIR"
  local pid wd port i
  pid=$(cat "$dir/pcscd.pid" 2>/dev/null || true)
  wd=$(cat "$dir/watchdog.pid" 2>/dev/null || true)
  port=$(cat "$dir/port" 2>/dev/null || true)
  if [ -n "$wd" ]; then kill -TERM -- "-$wd" 2>/dev/null || kill -TERM "$wd" 2>/dev/null || true; fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    # pcscd usually ends in ~15 ms, sometimes ~2 s; never wait forever.
    for i in $(seq 1 500); do
      kill -0 "$pid" 2>/dev/null || break
      [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
      sleep 0.01
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  if [ -n "${TARVIK_KEEP_STACK_LOG:-}" ]; then
    cp "$dir/pcscd.log" "$TARVIK_KEEP_STACK_LOG" 2>/dev/null || true
  fi
  rm -rf "$dir"
  [ -n "$port" ] && rm -rf "$lock_root/$port"
  return 0
}

case "${1:-}" in
  start) start ;;
  stop) shift; stop "$@" ;;
  *) die "usage: pcsc-stack.sh start | stop [DIR]" ;;
esac
