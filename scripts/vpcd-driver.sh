#!/usr/bin/env bash
# The virtual reader driver (vpcd) of the private PC/SC stacks, taken from
# Debian's vsmartcard-vpcd package unpacked into a folder of the build: never
# installed system-wide and never configured in /etc (the package's own
# /etc/reader.conf.d/vpcd would make the system pcscd accept cards from every
# network interface).
#
#   scripts/vpcd-driver.sh DIR   prints the driver's path; the first call for a
#                                DIR downloads the package and unpacks it there
#
# apt-get download needs no root and checks the package against the signed
# archive index, like apt-get install does.
set -euo pipefail

die() { echo "vpcd-driver: $*" >&2; exit 1; }

if [ $# -ne 1 ] || [ -z "$1" ]; then die "usage: vpcd-driver.sh DIR"; fi
dir=$1
driver=usr/lib/pcsc/drivers/serial/libifdvpcd.so

if [ -f "$dir/root/$driver" ]; then
  echo "$dir/root/$driver"
  exit 0
fi

command -v apt-get > /dev/null || die "apt-get is missing: the driver comes from Debian's vsmartcard-vpcd package"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
tmp=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if ! (cd "$tmp" && apt-get download -q vsmartcard-vpcd) > "$tmp/apt.log" 2>&1; then
  cat "$tmp/apt.log" >&2
  die "cannot download vsmartcard-vpcd (are the package lists current? sudo apt-get update)"
fi
debs=("$tmp"/vsmartcard-vpcd_*.deb)
[ -f "${debs[0]}" ] || die "apt-get download left no package in $tmp"
dpkg-deb -x "${debs[0]}" "$tmp/root"
[ -f "$tmp/root/$driver" ] || die "the package holds no $driver"
# Stacks started side by side may unpack at the same time: the first rename
# wins (a directory is never renamed over a non-empty one), the others use it.
# Empty folders left where the driver belongs (a build tool may make the
# folders of the files it expects) are cleared first.
if [ -d "$dir/root" ] && [ ! -f "$dir/root/$driver" ]; then
  find "$dir/root" -depth -type d -empty -delete 2> /dev/null || true
fi
mv -T "$tmp/root" "$dir/root" 2> /dev/null || [ -f "$dir/root/$driver" ] || die "cannot move the driver into $dir"
echo "$dir/root/$driver"
