#!/usr/bin/env bash
# The bash completion of tarvik-cli as a user meets it: commands, options, and
# the reader names that tarvik-cli lists, quoted for the shell. Runs inside a
# private PC/SC stack (its two virtual readers have blanks in their names).
#   completion_test.sh COMPLETION_SCRIPT CLI_DIR
set -uo pipefail
script=$1
PATH="$2:$PATH"
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
# shellcheck source=/dev/null
source "$script"

failures=0
# complete WORDS... : COMPREPLY after completing the last word.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tarvik_cli
}
expect() {
    local what=$1; shift
    local got="" reply
    for reply in "${COMPREPLY[@]}"; do got+="$reply|"; done
    if [ "$got" != "$what" ]; then
        echo "FAIL: '${COMP_WORDS[*]}' completed to '$got', expected '$what'"
        failures=$((failures + 1))
    fi
}

complete_words tarvik-cli ch
expect 'change-admin-pin|change-user-pin|'
complete_words tarvik-cli unblock --
expect '--reader|--stdin|--last-try|--help|'
complete_words tarvik-cli status --reader ''
expect "${TARVIK_READER0// /\\ }|${TARVIK_READER1// /\\ }|"
# What the user typed is matched after the shell's quoting is taken off.
complete_words tarvik-cli change-user-pin --reader 'Tarvik\ VPCD\ 00\ 0'
expect "${TARVIK_READER0// /\\ }|${TARVIK_READER1// /\\ }|"
complete_words tarvik-cli change-user-pin --reader "'Tarvik VPCD 00 01"
expect "${TARVIK_READER1// /\\ }|"
complete_words tarvik-cli atr --reader Nothing
expect ''
complete_words tarvik-cli explain --
expect '--english|--help|'

[ "$failures" = 0 ] && echo "completion: all cases passed"
exit "$failures"
