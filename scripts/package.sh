#!/usr/bin/env bash
# Builds the two Debian packages, tarvik-cli and tarvik, from a Release build
# without the test suite, with Debian's hardening flags, into out/.
#   scripts/package.sh            build the packages
#   scripts/package.sh --check    and check them: lintian, appstreamcli, desktop-file-validate
# Install them with: sudo apt-get install ./out/tarvik-cli_*.deb ./out/tarvik_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 64 ;;
esac

bash scripts/install-deps.sh
build="build-deb"
# The flags a Debian package is built with (PIE, stack protector, fortified
# functions, read-only relocations, immediate binding).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# CMake reads CFLAGS and CXXFLAGS but not CPPFLAGS, which holds _FORTIFY_SOURCE.
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j2
mkdir -p out
rm -f out/tarvik-cli_*.deb out/tarvik_*.deb
(cd "$build" && cpack -G DEB -B "$PWD/../out/cpack")
mv out/cpack/*.deb out/
rm -rf out/cpack
ls -l out/*.deb

if [ "$check" = 1 ]; then
  appstreamcli validate --no-net packaging/tarvik.metainfo.xml
  desktop-file-validate packaging/tarvik.desktop
  # Errors fail the check; warnings are printed for the record.
  lintian --fail-on error --tag-display-limit 0 out/tarvik-cli_*.deb out/tarvik_*.deb
fi
