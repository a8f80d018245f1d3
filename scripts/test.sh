#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize      ASan+UBSan build in build-asan/
# Warnings are errors when CI is set. Exits non-zero when anything fails,
# including a suite in which no test was found.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
extra=()
case "${1:-}" in
  --sanitize) build_dir=build-asan; extra+=(-DTARVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  "")         extra+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *)          echo "usage: $0 [--sanitize]" >&2; exit 64 ;;
esac
# Stated either way, so that a build directory configured by CI and reused by
# hand (or the other way round) builds as this run asks.
if [ -n "${CI:-}" ]; then extra+=(-DTARVIK_WERROR=ON); else extra+=(-DTARVIK_WERROR=OFF); fi

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja "${extra[@]}"
cmake --build "$build_dir" -j2
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that hangs (a card simulator that stopped answering) fails after the
# time limit instead of stopping the run.
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error --timeout 300 -j2
