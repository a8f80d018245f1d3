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
  # the PC/SC service and the driver for USB (CCID) card readers; the private test
  # and demo stacks run pcscd in namespaces of their own (ip, ss), with the virtual
  # reader driver unpacked into the build (scripts/vpcd-driver.sh), never installed
  pcscd systemd libccid iproute2
  # PKCS#11 interoperability
  softhsm2 opensc
  # a real window for the dialog without a desktop, and screenshots
  xvfb xauth x11-apps imagemagick fonts-dejavu-core
  # the style check (scripts/check-format.sh)
  shellcheck
  # manual pages, Debian packages and their checks, shell completion
  scdoc dpkg-dev lintian appstream desktop-file-utils man-db bash-completion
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

# The virtual reader driver of the test and demo stacks is downloaded into the
# build, never installed (scripts/vpcd-driver.sh): the package lists must know it.
if ! apt-cache show vsmartcard-vpcd > /dev/null 2>&1; then
  $SUDO apt-get update -qq
fi
