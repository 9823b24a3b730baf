#!/usr/bin/env bash
# Scans, instantiates and plays a built Aulix.vst3 in Ardour, headless, with a throw-away home,
# the way users meet it: the scanner must report the plug-in's identity, the Lua session must
# list its parameters; tracks made as Ardour's Add Track dialog makes them (mono and stereo with
# Strict-I/O, and wider ones), with the plug-in inserted as Ardour configures it, must export
# the room's response; a preset saved and recalled must come back at once, with its values.
# Usage: run-ardour-test.sh [--ardour8] <path to Aulix.vst3>
# With AULIX_ARDOUR_ROOT=<folder>, Ardour runs from that Debian root (made by
# setup-ardour-root.sh, e.g. Debian 13 with Ardour 8) in a private mount namespace; the
# checks run here. --ardour8 takes the root from AULIX_ARDOUR8_ROOT and skips the test
# (exit 77) when that is not set.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/ardour-heap-aborts.sh"
root="${AULIX_ARDOUR_ROOT:-}"
if [ "$1" = --ardour8 ]; then
  shift
  root="${AULIX_ARDOUR8_ROOT:-}"
  if [ -z "$root" ]; then
    echo "AULIX_ARDOUR8_ROOT is not set (a Debian 13 root made by setup-ardour-root.sh): skipped"
    exit 77
  fi
fi
bundle="$(realpath "$1")"
if [ -n "$root" ]; then
  root="$(realpath "$root")"
  [ "$(id -u)" = 0 ] || { echo "running Ardour from $root needs root (chroot)"; exit 1; }
fi
lua_program="$(cd "$root/usr/bin" && ls ardour*-lua 2> /dev/null | sort -V | tail -1 || true)"
[ -n "$lua_program" ] || { echo "no ardour*-lua in ${root:-/}/usr/bin"; exit 1; }
ardour="${lua_program%-lua}"  # ardour7, ardour8
scanner="/usr/lib/$ardour/ardour-vst3-scanner"
echo "Ardour: $root/usr/bin/$lua_program"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
# Ardour looks in ~/.vst3: a copy of the bundle there, as installed (a link would be resolved
# to the build tree, where the plug-in would not find the demo room beside it).
mkdir -p "$HOME/.vst3"
cp -a "$bundle" "$HOME/.vst3/Aulix.vst3"
# The Lua scripts and the impulse generator, which Ardour finds in its user script folder.
cp "$here"/*.lua "$work/"
mkdir -p "$XDG_CONFIG_HOME/$ardour/scripts"
cp "$here/aulix_test_impulses.lua" "$XDG_CONFIG_HOME/$ardour/scripts/"
# Exports in 32-bit float (Ardour's WAV preset with its float format), so that the comparisons
# see the plug-in's output rather than 16-bit rounding.
mkdir -p "$XDG_CONFIG_HOME/$ardour/export"
sed -e 's/75969a1c-3133-4694-864b-a1fa50e43348/5e0a7d52-33c4-4c8e-9a51-a0b1a0f1e8c3/' \
    -e 's/dd4f6f30-f054-4e0a-8d91-67eed5d79153/20b4ab09-6452-4cb3-bd66-b921cdbd2942/' \
    -e 's/name="[^"]*"/name="Aulix test, float WAV"/' \
    "$root/usr/share/$ardour/export/wav.preset" > "$XDG_CONFIG_HOME/$ardour/export/aulix-float.preset"

# Runs a program of Ardour's: here, or inside the root with the work folder at the same path.
in_ardour() {
  if [ -z "$root" ]; then
    "$@"
    return
  fi
  unshare --mount --propagation private -- /bin/sh -c '
    root="$1"; work="$2"; shift 2
    mkdir -p "$root$work" && mount --bind "$work" "$root$work" &&
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" || exit 125
    exec chroot "$root" /usr/bin/env "$@"' sh "$root" "$work" \
      HOME="$HOME" XDG_CACHE_HOME="$XDG_CACHE_HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME" "$@"
}
[ -z "$root" ] || trap 'rmdir "$root$work" 2> /dev/null || true; rm -rf "$work"' EXIT

in_ardour env LD_LIBRARY_PATH="/usr/lib/$ardour" "$scanner" -v -f "$HOME/.vst3/Aulix.vst3" \
  > "$work/scan.log" 2>&1 || { cat "$work/scan.log"; echo "scanner failed"; exit 1; }
info="$(grep -o '<VST3Info [^>]*>' "$work/scan.log" || true)"
echo "$info"
for field in 'uid="ABCDEF019182FAEB51656C7457343930"' 'name="Aulix"' 'vendor="QELT"' 'category="Fx|Spatial"' \
             'version="1.0.4"' 'sdk-version="VST 3.7.2"' 'n_inputs="16"' 'n_outputs="16"' \
             'n_aux_inputs="48"' 'n_aux_outputs="48"' 'n_midi_inputs="0"' 'n_midi_outputs="0"'; do
  if [[ "$info" != *"$field"* ]]; then
    cat "$work/scan.log"; echo "scanner did not report $field"; exit 1
  fi
done

# Runs a Lua script headless on a fresh session folder within a time limit; it must print its
# closing line. Ardour 7.3 itself sometimes aborts when a Lua script frees an export (glibc
# finds its heap corrupted in PortExportChannel's or the export limiter's destructor, or, as the
# export ends, in ExportGraphBuilder::reset on the engine thread: "munmap_chunk()", or malloc's
# own "malloc assertion failure" as the export ends): measured
# beside a busy machine, 2 of 28 exports of a track with no plug-in at all, 9 of 40 with
# Ardour's own delay plug-in, 1 of 40 with Aulix. The same corruption sometimes ends in a
# segmentation fault instead, inside malloc, called from ExportProfileManager's destructor while
# the script's garbage collection frees the export (no frame of the plug-in on that stack).
# Measured under gdb, interleaved on mono, stereo and 16-channel tracks: with Aulix 8 aborts
# and 3 faults in 81 exports, with no plug-in 15 aborts in 72, with Ardour's delay 10 in 72
# (the faults, so far seen only with Aulix, come from the same corruption: Ardour re-activates
# the plug-in on its process thread as the export ends, so the heap is used differently).
# At up to one export in five, and six scripts a test, two tries again were too few (a script
# met it three times in a row). Either is run again on a fresh folder, four times at most: the
# abort when glibc names its heap
# check, the fault (exit 139) only between the script's "exported" line and its "export
# released" line, so the test fails on what it checks or on a crash elsewhere.
# Ardour 7.3 also crashes now and then in its own engine and port code, in sessions where the
# plug-in has not played yet (seen: the dummy backend's process thread calling a transport
# master's connection callback that its failed set-up left empty; a fault right after
# new_audio_track's "disconnect_all: Invalid Port"), about once in 70 script runs beside a busy
# machine. True when a core of the crash shows a stack of the crashing thread without a frame in
# the plug-in's module (Ardour run here, not from a root; gdb and a core needed): then it is run
# again, and a crash with the plug-in on its stack still fails the test.
crash_outside_plugin() {
  local core stack program
  [ -z "$root" ] && command -v gdb > /dev/null || return 1
  core="$(ls "$work"/cores/core* 2> /dev/null | head -n 1)"
  [ -n "$core" ] || return 1
  program="$(gdb -q -batch -c "$core" 2>&1 | sed -n "s/^Core was generated by \`\([^ ']*\).*/\1/p")"
  [ -n "$program" ] || return 1
  stack="$(gdb -q -batch -ex 'bt 60' "$program" "$core" 2>&1 | grep '^#')"
  echo "the crashing thread's stack:"
  echo "$stack" | cut -c1-200 | head -n 12
  [ -n "$stack" ] && ! grep -q 'Aulix' <<< "$stack"
}
run_lua() {
  local limit="$1" script="$2" folder="$3" done_line="$4" status attempt tries=5
  for attempt in $(seq 1 "$tries"); do
    status=0
    rm -rf "${work:?}/$folder"
    rm -rf "$work/cores" && mkdir -p "$work/cores"
    ( [ -n "$root" ] || { cd "$work/cores" && ulimit -c unlimited 2> /dev/null; }
      in_ardour timeout "$limit" stdbuf -oL -eL "$lua_program" "$work/$script" "$work/$folder" "${@:5}" ) \
      > "$work/$folder.log" 2>&1 || status=$?
    cat "$work/$folder.log"
    if [ "$status" -eq 134 ] && [ "$attempt" -lt "$tries" ] \
       && grep -qE "$ardour_heap_abort_lines" "$work/$folder.log"; then
      echo "$lua_program aborted in Ardour's own heap check (attempt $attempt); running $script again"
      continue
    fi
    if [ "$status" -eq 139 ] && [ "$attempt" -lt "$tries" ] && grep -q '^exported' "$work/$folder.log" \
       && ! grep -q '^export released' "$work/$folder.log"; then
      echo "$lua_program crashed while Ardour freed its export (attempt $attempt); running $script again"
      continue
    fi
    if [ "$status" -eq 139 ] && [ "$attempt" -lt "$tries" ] && crash_outside_plugin; then
      echo "$lua_program crashed in Ardour's own code (attempt $attempt); running $script again"
      continue
    fi
    break
  done
  if [ "$status" -eq 124 ]; then
    echo "$lua_program $script did not finish within $limit s"
    exit 1
  fi
  if [ "$status" -ne 0 ] || ! grep -q "^$done_line" "$work/$folder.log"; then
    echo "$lua_program $script failed (exit $status)"
    exit 1
  fi
}

run_lua 300 ListAulix.lua session 'ardour: all checks passed'

# The demo room beside the bundle (a fixture of known responses when the test is given one),
# played with automation.
demo="$HOME/.vst3/default_config"
if [ -n "${AULIX_ROOM_FIXTURE:-}" ]; then
  "$AULIX_ROOM_FIXTURE" --out "$demo" --width 8 --height 6 --name demo --locked receiver --fixed 2,5,0 \
    --grid 4x3 --spacing 1.5 --first 1.5,1,0 --channels 4 --length 4800 --rate 48000 > /dev/null
fi
run_lua 300 RenderAulix.lua render 'ardour: render passed'
ls "$work/render"/aulix-render*.wav > /dev/null || { echo "no exported file"; exit 1; }
[ -n "${AULIX_ROOM_FIXTURE:-}" ] || exit 0

# Test impulses go in (0.5 every 24000 samples); the master bus must export the response of
# the node the source is on (node 5, four channels), as each track routes it: Strict-I/O keeps
# the insert's outputs to the track's channels; a mono track's panner then sends its one
# channel to both sides at -3 dB (0.70795); a stereo track passes two channels; a wider track,
# its panner bypassed as users do, passes its outputs in turn to the master's two inputs (odd
# ones left, even ones right), and the plug-in plays the room's four channels on the first four.
response="$demo/rirs/demo/f1_n005.wav"
check_export() {
  local name="$1"; shift
  python3 "$here/check_export.py" "$(ls "$work/$name"/aulix-"$name"*.wav | head -1)" "$response" "$@" \
    || { echo "the $name track did not export the room's response"; exit 1; }
}
for layout in "mono 1" "stereo 2" "quad 4 bypass-panner" "sixteen 16 bypass-panner"; do
  set -- $layout
  run_lua 300 PlayTrackLayout.lua "$1" 'ardour: layout passed' "$@"
  case "$1" in
    mono) check_export "$1" 0:0.70795 0:0.70795 ;;
    stereo) check_export "$1" 0:1 1:1 ;;
    *) check_export "$1" 0+2:1 1+3:1 ;;
  esac
done

# The recall must come back within the limit (Ardour 7.3 with a plug-in that re-enters it from
# the recall waits forever); the preset's -6 dB on node 5 must be what plays.
run_lua 120 RecallPreset.lua recall 'ardour: preset passed'
check_export recall 0:0.35481 0:0.35481
echo "ardour: every check passed"
