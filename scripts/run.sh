#!/usr/bin/env bash
# The README's run command: installs what is needed, builds, and starts Tarvik.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2 --target tarvik-cli

# ---------------------------------------------------------------------------
# DEMO START. The PIN dialog on a simulated card goes here: start pcscd with the
# virtual reader, plug in a prepared simulated card, open the dialog on the
# user's display (or explain how to use tarvik-cli when there is none).
# Until the dialog exists, show that the engine and its settings work:
# ---------------------------------------------------------------------------
./build/src/cli/tarvik-cli --version
echo "tarvik-cli explain 0:"
./build/src/cli/tarvik-cli explain 0
