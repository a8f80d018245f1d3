#!/usr/bin/env bash
# The README's run command: installs what is needed, builds, and starts Tarvik.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# TARVIK_BUILD_DIR picks another build folder (the demo reads the same variable).
build=${TARVIK_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The dialog, the command line and the card simulator for the demo.
targets=(tarvik-cli tarvik-cardsim)
if cmake -LA -N "$build" 2>/dev/null | grep -q '^TARVIK_BUILD_GUI:BOOL=ON'; then targets+=(tarvik); fi
cmake --build "$build" -j2 --target "${targets[@]}"

# The PIN dialog on a simulated card: a private pcscd with the virtual reader in
# namespaces of its own, a prepared simulated card, and the dialog on the user's
# display, or how to use tarvik-cli when there is none (scripts/demo.sh).
TARVIK_BUILD_DIR=$(realpath "$build") exec bash scripts/demo.sh
