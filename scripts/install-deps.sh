#!/usr/bin/env bash
# Installs every Debian 12 package that Tarvik needs to build, test and run.
# The one list of packages: the README's commands and CI both call this.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ninja-build clang libclang-rt-14-dev clang-format
  # libraries
  libpcsclite-dev libp11-kit-dev qt6-base-dev libgl-dev
  # tests (gdb takes the core that must hold no PIN), benchmarks, fuzzers
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl gdb
  # the PC/SC stack with the virtual reader, and the driver for USB (CCID) card readers
  pcscd vsmartcard-vpcd systemd libccid
  # PKCS#11 interoperability
  softhsm2 opensc
  # a real window for the dialog without a desktop, and screenshots
  xvfb xauth x11-apps imagemagick fonts-dejavu-core
  # misc
  procps psmisc
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "tarvik: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
