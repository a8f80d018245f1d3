#!/usr/bin/env bash
# The private PC/SC stack from inside its namespaces. scripts/with-pcsc-stack.sh
# runs this as the first process of a fresh network, PID and mount namespace;
# it is not meant to be run by hand:
#
#   pcsc-stack.sh DIR DRIVER CMD [ARGS...]
#
# It brings the namespace's loopback up, starts pcscd on a socket in DIR with the
# vpcd driver DRIVER, runs CMD, and returns CMD's status. When it ends, the
# kernel ends every process left in the namespace (pcscd, card simulators), and
# vpcd's ports go with the namespace: they never exist on the desk's network.
#
# Variables set for CMD:
#   PCSCLITE_CSOCK_NAME  the private pcscd socket; every PC/SC client honours it,
#                        in this namespace and outside (it is a file)
#   TARVIK_STACK_DIR     the stack's directory (pcscd.log, conf/); lives as long as the stack
#   TARVIK_VPCD_PORT     vpcd port of the first reader on 127.0.0.1; the second reader is on +1
#   TARVIK_READER0/1     the two reader names ("Tarvik VPCD 00 00", "... 00 01")
#   TARVIK_PCSCD_PID     the pcscd process (tests that stop the service use it)
# A card goes into reader N with: tarvik-cardsim --port $((TARVIK_VPCD_PORT+N)) --card-file F
#
# TARVIK_STACK_NO_READER=1 configures no reader at all (pcscd then answers
# every listing with "no readers available"). TARVIK_TEST_TIMEOUT (seconds,
# default 120) bounds CMD: on expiry it is killed and the status is 124.
set -uo pipefail

friendly="Tarvik VPCD"
# The namespace is ours alone, so the port is fixed; it lies outside the range
# from which the kernel picks ports for outgoing connections.
port=19563

die() { echo "pcsc-stack: $*" >&2; exit 1; }

[ $# -ge 3 ] || die "usage: pcsc-stack.sh DIR DRIVER CMD [ARGS...] (run by scripts/with-pcsc-stack.sh)"
dir=$1
driver=$2
shift 2
# Run in the desk's own namespaces, vpcd would listen on every interface of the desk.
[ "$$" -eq 1 ] || die "not the first process of a namespace of its own: use scripts/with-pcsc-stack.sh"
[ -d "$dir" ] || die "no stack directory $dir"
[ -f "$driver" ] || die "no vpcd driver at $driver"
for program in pcscd systemd-socket-activate ip; do
  command -v "$program" > /dev/null || die "$program is not installed (scripts/install-deps.sh)"
done

ip link set lo up || die "cannot bring up the loopback of the stack's namespace"

# pcscd writes its pid file into /run/pcscd (and creates the folder when it runs
# as root): a folder of the namespace's own keeps the desk's pcscd files as they
# are. The USB drivers are hidden so that no reader of the desk joins the stack.
if [ -d /run/pcscd ]; then
  mount -t tmpfs -o mode=0755,size=1m tarvik-pcscd /run/pcscd || die "cannot mount over /run/pcscd"
elif [[ "$dir" != /run/* ]]; then
  mount -t tmpfs -o mode=0755,size=1m tarvik-run /run || die "cannot mount over /run"
fi
if [ -d /usr/lib/pcsc/drivers ]; then
  mount -t tmpfs -o mode=0755,size=1m tarvik-nodrivers /usr/lib/pcsc/drivers \
    || die "cannot hide /usr/lib/pcsc/drivers"
fi

mkdir "$dir/conf" || die "cannot write $dir"
if [ "${TARVIK_STACK_NO_READER:-}" != 1 ]; then
  printf 'FRIENDLYNAME "%s"\nDEVICENAME   /dev/null:%s\nLIBPATH      %s\n' \
    "$friendly" "$port" "$driver" > "$dir/conf/vpcd"
fi

# pcscd's own socket is fixed at /run/pcscd/pcscd.comm; socket activation hands
# it ours instead, and pcscd runs at the first client connection.
systemd-socket-activate -l "$dir/pcscd.comm" pcscd -f -c "$dir/conf" \
  > "$dir/pcscd.log" 2>&1 < /dev/null &
pcscd_pid=$!

# True when the TCP port is in LISTEN state in this namespace.
port_listening() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'NR > 1 && substr($2, length($2) - 4) == p && $4 == "0A" { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2> /dev/null
}

# The socket is there in about 10 ms. One connection starts pcscd now, so that
# vpcd listens before the first simulator connects.
for _ in $(seq 1 300); do
  [ -S "$dir/pcscd.comm" ] && break
  kill -0 "$pcscd_pid" 2> /dev/null || die "pcscd did not start: $(cat "$dir/pcscd.log")"
  sleep 0.01
done
[ -S "$dir/pcscd.comm" ] || die "no socket at $dir/pcscd.comm"
perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => $ARGV[0]) or exit 1' "$dir/pcscd.comm" \
  || die "pcscd does not answer: $(cat "$dir/pcscd.log")"
if [ -f "$dir/conf/vpcd" ]; then
  for _ in $(seq 1 300); do
    port_listening "$port" && port_listening $((port + 1)) && break
    sleep 0.01
  done
  port_listening "$port" || die "vpcd does not listen: $(cat "$dir/pcscd.log")"
fi

export PCSCLITE_CSOCK_NAME="$dir/pcscd.comm"
export TARVIK_STACK_DIR="$dir"
export TARVIK_VPCD_PORT="$port"
export TARVIK_READER0="$friendly 00 00"
export TARVIK_READER1="$friendly 00 01"
export TARVIK_PCSCD_PID="$pcscd_pid"

timeout -k 5 "${TARVIK_TEST_TIMEOUT:-120}" "$@"
status=$?
if [ $status -ne 0 ] && [ -f "$dir/pcscd.log" ]; then
  echo "---- pcscd log (last lines) ----" >&2
  tail -n 30 "$dir/pcscd.log" >&2
fi
exit $status
