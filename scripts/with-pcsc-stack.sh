#!/usr/bin/env bash
# Runs one command inside a private PC/SC stack: pcscd with the virtual reader
# (vpcd) in a network, PID and mount namespace of its own, and the command in
# there too (card simulators reach vpcd on the namespace's 127.0.0.1), with
# PCSCLITE_CSOCK_NAME and the TARVIK_* variables set (scripts/pcsc-stack.sh).
# Programs outside the namespace reach the same pcscd through its socket file.
# Returns the command's status.
#
#   scripts/with-pcsc-stack.sh build/tests/pcsc/pcsc_stack_tests
#
# vpcd's ports exist only inside the namespace, so no card can be plugged in
# over the network, and nothing of the stack outlives it: when the command
# ends, or this script is stopped or killed, the kernel ends every process of
# the namespace (pcscd, card simulators), and the stack's folder is removed.
#
# TARVIK_TEST_TIMEOUT (seconds, default 120) bounds the command; on expiry it is
# killed and the status is 124. TARVIK_STACK_NO_READER=1 starts pcscd without
# any reader. The vpcd driver comes from scripts/vpcd-driver.sh, unpacked into
# TARVIK_VPCD_DIR (default: the folder vpcd of TARVIK_BUILD_DIR, or of build/).
# Root makes the namespaces directly; any other user through a user namespace
# (unshare -r), which Debian 12 allows unprivileged users to make.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: with-pcsc-stack.sh CMD [ARGS...]" >&2; exit 2; }

die() { echo "with-pcsc-stack: $*" >&2; exit 1; }

for program in unshare setpriv; do
  command -v "$program" > /dev/null || die "$program is not installed (package util-linux)"
done
driver=$("$here/vpcd-driver.sh" "${TARVIK_VPCD_DIR:-${TARVIK_BUILD_DIR:-$here/../build}/vpcd}") || exit 1

namespaces=(unshare --net --pid --fork --kill-child --mount-proc)
if [ "$(id -u)" -ne 0 ]; then
  namespaces+=(--map-root-user)
  unshare --map-root-user --net true 2> /dev/null \
    || die "this system does not let $(id -un) make a network namespace (unshare -r -n):" \
           "allow unprivileged user namespaces, or run as root"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-pcsc.XXXXXX") || die "cannot make a stack directory"

stack=""
# Ends the namespace at once (its first process is unshare's only child) and
# removes the folder. The kernel waits for every process of the namespace before
# unshare sees the end, so nothing writes into the folder once wait returns.
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  local inits=()
  if [ -z "$stack" ]; then rm -rf "$dir"; return; fi
  read -r -a inits < "/proc/$stack/task/$stack/children" 2> /dev/null || true
  if [ ${#inits[@]} -gt 0 ]; then
    kill -KILL "${inits[@]}" 2> /dev/null
  else
    kill -KILL "$stack" 2> /dev/null
  fi
  wait "$stack" 2> /dev/null
  rm -rf "$dir"
}
# The stack's first process ends the namespace when it ends. If this script is
# killed outright, unshare gets SIGKILL (parent death signal) and takes the
# namespace with it (--kill-child).
setpriv --pdeathsig KILL -- "${namespaces[@]}" bash "$here/pcsc-stack.sh" "$dir" "$driver" "$@" &
stack=$!

trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

wait "$stack"
status=$?
stack=""  # reaped: its pid is no longer ours to signal
exit $status
