#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs each for the
# given number of seconds (default 20). Exits non-zero when a target finds a crash, a sanitizer
# report, a timeout or a wrong result; the input that did it is left in build-fuzz/artifacts/.
#   scripts/fuzz.sh [seconds per target] [target ...]
# The seeds of fuzz_applet_card and fuzz_token_card are transcripts of whole operations; the
# targets write them anew with TARVIK_FUZZ_WRITE_SEEDS=fuzz/seeds/<target> build-fuzz/fuzz/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_der_key fuzz_rsa_block fuzz_modexp fuzz_applet_card fuzz_token_card
           fuzz_settings fuzz_stdin_pins)
fi

build_dir=build-fuzz
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_BUILD_FUZZ=ON -DTARVIK_BUILD_TESTS=OFF -DTARVIK_BUILD_GUI=OFF >/dev/null
cmake --build "$build_dir" -j2 --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build_dir/artifacts"
failed=()
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  if [ -d "fuzz/seeds/$target" ]; then seeds=("fuzz/seeds/$target"); fi
  echo "== $target for ${seconds}s =="
  if ! "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=2048 \
      -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" \
      "$corpus" "${seeds[@]}" 2>"$build_dir/$target.log"; then
    tail -n 60 "$build_dir/$target.log"
    failed+=("$target")
  fi
  grep -E '^Done|stat::number_of_executed_units' "$build_dir/$target.log" || true
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
