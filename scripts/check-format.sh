#!/usr/bin/env bash
# Checks the style that the machine keeps: every C and C++ file of src, tests,
# tools, fuzz and bench as .clang-format has it (nothing is rewritten; the
# differences are printed), and every shell script clean under shellcheck.
# Exits non-zero when a file differs or a script has a finding.
#   scripts/check-format.sh
# To reformat a file: clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."

status=0

mapfile -t sources < <(git ls-files -- 'src/*' 'tests/*' 'tools/*' 'fuzz/*' 'bench/*' |
                       grep -E '\.(c|cc|cpp|h|hpp)$')
if [ "${#sources[@]}" -gt 0 ]; then
  echo "== clang-format: ${#sources[@]} files"
  if ! report=$(clang-format --dry-run -Werror "${sources[@]}" 2>&1); then
    printf '%s\n' "$report"
    echo "== files that differ from .clang-format:"
    grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<< "$report" | cut -d: -f1 | sort -u
    status=1
  fi
fi

# Scripts by name, and the ones without a .sh ending that are shell all the same.
mapfile -t scripts < <(git ls-files -- '*.sh')
scripts+=(.ci/run)
echo "== shellcheck: $(( ${#scripts[@]} + 1 )) scripts"
shellcheck -x "${scripts[@]}" || status=1
# Sourced by bash-completion, so it has no #! line to tell its shell.
shellcheck -s bash packaging/completion/tarvik-cli || status=1

exit "$status"
