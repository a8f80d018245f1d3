#!/usr/bin/env bash
# CI: `cmake --install` right after the README's run command, which builds only
# the programs and the card simulator (not the whole tree): every file of both
# install components must be there, under a DESTDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-run"
log=$(mktemp)
dest=$(mktemp -d)
trap 'rm -rf "$dest" "$log"' EXIT
TARVIK_BUILD_DIR=$build DISPLAY='' WAYLAND_DISPLAY='' TARVIK_DEMO_NO_SHELL=1 \
  bash scripts/run.sh < /dev/null > "$log" 2>&1 || { cat "$log" >&2; exit 1; }
DESTDIR=$dest cmake --install "$build" --prefix /usr/local > /dev/null
missing=0
for f in bin/tarvik-cli bin/tarvik share/applications/tarvik.desktop \
         share/metainfo/org.tarvik.Tarvik.metainfo.xml \
         share/bash-completion/completions/tarvik-cli \
         share/doc/tarvik-cli/copyright share/doc/tarvik-cli/changelog.gz \
         share/doc/tarvik-cli/examples/tarvik.conf \
         share/man/man1/tarvik-cli.1.gz share/man/man1/tarvik.1.gz share/man/man5/tarvik.conf.5.gz \
         share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/tarvik.png; do
  [ -f "$dest/usr/local/$f" ] || { echo "install-test: missing $f" >&2; missing=1; }
done
[ "$missing" = 0 ]
echo "== cmake --install after scripts/run.sh: all $(find "$dest" -type f | wc -l) files in place"
