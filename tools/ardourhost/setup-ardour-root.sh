#!/usr/bin/env bash
# Makes a Debian root with Ardour for run-ardour-test.sh (AULIX_ARDOUR_ROOT / AULIX_ARDOUR8_ROOT):
# by default Debian 13 "trixie", whose Ardour is 8.12. Does only what is missing: a root that
# already has Ardour's Lua session is left as it is. Needs root, debootstrap and the network
# (about 2 minutes for the base system, then Ardour's packages).
# Usage: setup-ardour-root.sh <folder> [suite, default trixie]
set -euo pipefail
target="${1:?usage: setup-ardour-root.sh <folder> [suite]}"
suite="${2:-trixie}"
mirror="http://deb.debian.org/debian"

if ls "$target"/usr/bin/ardour*-lua > /dev/null 2>&1; then
  echo "$target already has $(cd "$target/usr/bin" && ls ardour*-lua)"
  exit 0
fi
[ "$(id -u)" = 0 ] || { echo "setup-ardour-root.sh needs root (debootstrap, chroot)"; exit 1; }
if [ ! -e "$target/etc/debian_version" ]; then
  command -v debootstrap > /dev/null || { echo "debootstrap is not installed (apt-get install debootstrap)"; exit 1; }
  debootstrap --variant=minbase "$suite" "$target" "$mirror"
fi
chroot "$target" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update
chroot "$target" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends ardour
ls "$target"/usr/bin/ardour*-lua
