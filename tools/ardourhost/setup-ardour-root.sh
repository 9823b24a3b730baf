#!/usr/bin/env bash
# Makes a Debian root with Ardour for run-ardour-test.sh (AULIX_ARDOUR_ROOT / AULIX_ARDOUR8_ROOT):
# by default Debian 13 "trixie", whose Ardour is 8.12. Does only what is missing: a root that
# already has Ardour's Lua session is left as it is. Needs root, debootstrap and the network
# (about 2 minutes for the base system, then Ardour's packages).
# Usage: setup-ardour-root.sh <folder> [suite, default trixie]
# The Debian archive is AULIX_DEBIAN_MIRROR when set, else the one this machine's apt uses (the
# first archive of /etc/apt/sources.list.d/*.sources, else of /etc/apt/sources.list, passing
# over security archives, which hold only updates).
set -euo pipefail
target="${1:?usage: setup-ardour-root.sh <folder> [suite]}"
suite="${2:-trixie}"

machine_mirror() {
  local uri
  for uri in $(cat /etc/apt/sources.list.d/*.sources 2> /dev/null | awk '/^URIs:/ { for (i = 2; i <= NF; ++i) print $i }') \
             $(awk '$1 == "deb" { options = 0
                 for (i = 2; i <= NF; ++i) {  # past the [options]
                   if ($i ~ /^\[/) options = 1
                   if (! options) { print $i; break }
                   if ($i ~ /\]$/) options = 0 } }' /etc/apt/sources.list 2> /dev/null); do
    case "$uri" in *-security|*-security/) ;; *) echo "$uri"; return 0 ;; esac
  done
  return 1
}
mirror="${AULIX_DEBIAN_MIRROR:-$(machine_mirror || true)}"

if ls "$target"/usr/bin/ardour*-lua > /dev/null 2>&1; then
  echo "$target already has $(cd "$target/usr/bin" && ls ardour*-lua)"
  exit 0
fi
[ "$(id -u)" = 0 ] || { echo "setup-ardour-root.sh needs root (debootstrap, chroot)"; exit 1; }
if [ ! -e "$target/etc/debian_version" ]; then
  command -v debootstrap > /dev/null || { echo "debootstrap is not installed (apt-get install debootstrap)"; exit 1; }
  [ -n "$mirror" ] || { echo "no Debian archive in /etc/apt: set AULIX_DEBIAN_MIRROR"; exit 1; }
  debootstrap --variant=minbase "$suite" "$target" "$mirror"
fi
chroot "$target" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update
chroot "$target" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends ardour
ls "$target"/usr/bin/ardour*-lua
