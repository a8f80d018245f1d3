#!/usr/bin/env bash
# Runs one command inside a private PC/SC stack (scripts/pcsc-stack.sh): starts
# pcscd with the virtual reader, runs the command with PCSCLITE_CSOCK_NAME and
# the TARVIK_* variables set, stops the stack and returns the command's status.
#   scripts/with-pcsc-stack.sh build/tests/pcsc/pcsc_integration_tests
# TARVIK_TEST_TIMEOUT (seconds, default 120) bounds the command; on expiry it is
# killed and the status is 124.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: with-pcsc-stack.sh CMD [ARGS...]" >&2; exit 2; }

env_text=$(TARVIK_STACK_TTL=$(( ${TARVIK_TEST_TIMEOUT:-120} + 60 )) "$here/pcsc-stack.sh" start) || exit 1
eval "$env_text"
trap '"$here/pcsc-stack.sh" stop "$TARVIK_STACK_DIR"' EXIT
trap 'exit 143' TERM INT

timeout -k 5 "${TARVIK_TEST_TIMEOUT:-120}" "$@"
status=$?
if [ $status -ne 0 ] && [ -f "$TARVIK_STACK_DIR/pcscd.log" ]; then
  echo "---- pcscd log (last lines) ----" >&2
  tail -n 30 "$TARVIK_STACK_DIR/pcscd.log" >&2
fi
exit $status
