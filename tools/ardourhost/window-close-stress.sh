#!/usr/bin/env bash
# By-hand stress tool, not a CI test (it is in no ctest list): opens and closes Aulix's plug-in
# windows in Ardour 7.3's GUI again and again, as a user would, while another window moves
# without pause, and tells whether Ardour survived. Made for the host ending on an X error
# ("BadWindow" from the plug-in's own X connection reaching GTK's handler) when a plug-in
# window closes.
#
# Usage: window-close-stress.sh [options] <path to Aulix.vst3>
#   --closes N         plug-in window closes to do (default 200)
#   --pattern P        overlap (default): the other track's window stays open while one
#                      closes (open A, open B, close A, open A, close B, ...);
#                      single: one window at a time (open A, close A, open B, close B, ...)
#   --close HOW        button (default): a click on the close button of openbox's title bar;
#                      wm: the window manager's close sent by a program (_NET_CLOSE_WINDOW,
#                      the window not focused first); key: Alt+F4 through openbox
#   --export-every K   an export of the session every K closes (default 0: none), as a user
#                      makes it: Alt+E, Return (Export), the report window closed. Ardour
#                      7.3 itself then aborts now and then on a corrupted heap (measured: 3
#                      in 21 exports, with and without the X error filter), which the
#                      summary tells apart from an X error
#   --screenshot FILE  a PNG of the whole screen while the first plug-in window is open, and
#                      FILE less .png plus -closed.png after the next close
#   --gdb              Ardour runs under gdb, which prints the stack of every X error as
#                      Xlib reports it (_XError: for a request with a reply, the caller's
#                      stack), and every thread's stack if Ardour stops on a signal (an
#                      abort, a fault), into ardour.out in the work folder (kept)
#   --keep             keep the work folder (Ardour's logs, the session); it is always kept
#                      when Ardour died
#
# Runs Xvfb on a free display with openbox, a throw-away HOME/XDG folders with a copy of the
# bundle in their ~/.vst3 (never the real one), a session made headless by ardour7-lua with
# two tracks as Add Track makes them (mono and stereo, Strict-I/O) and Aulix on each, then
# Ardour's GUI on it, on the dummy backend. The plug-in windows open by a double-click on the
# plug-in in the mixer strip (the mixer's layout at 1600x1000 puts them at AULIX_STRESS_SLOTS,
# "x,y x,y", default "382,235 492,235"; check with --screenshot when Ardour's layout changes).
# Needs the Debian packages ardour, xvfb, openbox, xdotool, wmctrl, x11-utils (xmessage,
# xdpyinfo), imagemagick for --screenshot, gdb for --gdb. Exit code: 0 when Ardour survived
# every close, 1 when it died, 2 on setup trouble.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/ardour-heap-aborts.sh"

closes=200 pattern=overlap close_how=button export_every=0 screenshot="" keep=0 use_gdb=0
while [ $# -gt 1 ]; do
  case "$1" in
    --closes) closes="$2"; shift 2 ;;
    --pattern) pattern="$2"; shift 2 ;;
    --close) close_how="$2"; shift 2 ;;
    --export-every) export_every="$2"; shift 2 ;;
    --screenshot) screenshot="$(realpath "$2")"; shift 2 ;;
    --keep) keep=1; shift ;;
    --gdb) use_gdb=1; keep=1; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
[ $# -eq 1 ] && [ -d "$1" ] || { sed -n '/^# Usage/,/^#   --keep/p' "$0"; exit 2; }
bundle="$(realpath "$1")"
case "$pattern" in overlap|single) ;; *) echo "--pattern: overlap or single"; exit 2 ;; esac
case "$close_how" in button|wm|key) ;; *) echo "--close: button, wm or key"; exit 2 ;; esac
for program in Xvfb openbox xdotool wmctrl xmessage ardour ardour7-lua; do
  command -v "$program" > /dev/null || { echo "$program is missing (see the header for the packages)"; exit 2; }
done
read -r -a slots <<< "${AULIX_STRESS_SLOTS:-382,235 492,235}"
names=(Mono Stereo)

work="$(mktemp -d /tmp/aulix-window-stress.XXXXXX)"
pids=()
ardour_pid=""
died=0
cleanup() {
  local pid
  if [ -n "$ardour_pid" ] && [ "$use_gdb" = 1 ]; then  # Ardour itself, then gdb
    for pid in $(pgrep -P "$ardour_pid"); do kill -9 "$pid" 2> /dev/null || true; done
  fi
  [ -z "$ardour_pid" ] || kill "$ardour_pid" 2> /dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  sleep 1
  [ -z "$ardour_pid" ] || kill -9 "$ardour_pid" 2> /dev/null || true
  if [ "$keep" = 1 ] || [ "$died" = 1 ]; then
    echo "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# A display nobody uses.
display=""
for n in $(seq 90 199); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free X display"; exit 2; }
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.2; done
xdpyinfo > /dev/null 2>&1 || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 2; }
openbox --sm-disable > "$work/openbox.log" 2>&1 &
pids+=($!)
echo "display $display"

# The private home: the bundle's copy, scanned; Ardour's settings: no first-run wizard, the
# dummy backend shown and started at once, the main window at 1600x1000.
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME/.vst3" "$XDG_CONFIG_HOME/ardour7"
cp -a "$bundle" "$HOME/.vst3/Aulix.vst3"
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -v -f "$HOME/.vst3/Aulix.vst3" \
  > "$work/scan.log" 2>&1 || { cat "$work/scan.log"; echo "scanner failed"; exit 2; }
touch "$XDG_CONFIG_HOME/ardour7/.a7"
cat > "$XDG_CONFIG_HOME/ardour7/config" << 'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="Normal Speed" device="Silence" input-device="" output-device="" sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0" output-latency="0" lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="1 in, 1 out, Silence" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
EOF
cat > "$XDG_CONFIG_HOME/ardour7/instant.xml" << 'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<instant>
  <Main x="0" y="0" w="1600" h="1000" current-tab="mixer"/>
</instant>
EOF
cp "$here/AulixSession.lua" "$here/StressSession.lua" "$work/"
timeout 300 ardour7-lua "$work/StressSession.lua" "$work/session" > "$work/session.log" 2>&1 \
  && grep -q '^ardour: stress session made' "$work/session.log" \
  || { cat "$work/session.log"; echo "the session was not made"; exit 2; }
# A session range (Ardour's Lua has no call for it), so that the GUI's export has a time span.
sed -i 's#<Locations/>#<Locations><Location id="900001" name="session" start="a0" end="a564480000" flags="IsSessionRange" locked="0" timestamp="0" cue="0"/></Locations>#' \
  "$work/session/stress.ardour"

if [ "$use_gdb" = 1 ]; then
  cat > "$work/gdb.cmd" << 'GDB'
set pagination off
set breakpoint pending on
handle SIGPIPE nostop noprint pass
break _XError
commands
  silent
  printf "X error on display %p, request %d\n", $rdi, ((unsigned char *) $rsi)[10]
  bt 40
  continue
end
run
echo Ardour stopped; its stack:\n
thread apply all bt 30
GDB
  # What /usr/bin/ardour sets before it runs the program.
  GTK_PATH=/etc/ardour7 LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 \
  ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7 VAMP_PATH=/usr/lib/ardour7/vamp \
  UBUNTU_MENUPROXY="" ARDOUR_SELF=ardour \
    gdb -q -batch -x "$work/gdb.cmd" --args /usr/lib/ardour7/ardour-7.3.0~ds0 -a -n "$work/session/stress.ardour" \
    > "$work/ardour.out" 2> "$work/ardour.err" &
else
  ardour -a -n "$work/session/stress.ardour" > "$work/ardour.out" 2> "$work/ardour.err" &
fi
ardour_pid=$!
alive() {
  local state
  state="$(ps -o stat= -p "$ardour_pid" 2> /dev/null)" && [[ "$state" != Z* ]]
}
visible() {  # the first visible window whose name matches, or nothing
  local ids
  ids="$(xdotool search --onlyvisible --name "$1" 2> /dev/null)" || true
  echo "${ids%%$'\n'*}"
}
main=""
for _ in $(seq 600); do
  main="$(visible '^stress - Ardour$')"
  [ -n "$main" ] || ! alive || { sleep 0.2; continue; }
  break
done
[ -n "$main" ] || { tail -n 20 "$work/ardour.err"; echo "Ardour's main window did not come"; died=1; exit 2; }
sleep 2
xdotool windowmove "$main" 0 0 windowsize "$main" 1600 1000
sleep 1
xdotool windowactivate --sync "$main" key alt+m  # the mixer
sleep 2
echo "Ardour $ardour_pid is up, mixer shown"

# The moving window: an xmessage that goes round a circle in 60 steps, one move and a 10 ms
# pause a step (about 25 ms a step with the xdotool call: some 40 moves a second).
xmessage -title aulix-stress-mover -geometry +1200+700 "moving window" > /dev/null 2>&1 &
pids+=($!)
mover=""
for _ in $(seq 50); do mover="$(visible '^aulix-stress-mover$')"; [ -z "$mover" ] || break; sleep 0.2; done
[ -n "$mover" ] || { echo "xmessage did not show"; exit 2; }
wmctrl -i -r "$mover" -b add,above  # over the plug-in windows, as a window dragged over them
# One xdotool call a step: a chain of moves in one call reaches the server in bursts, the
# window seen only at the chain's end.
steps=()
for i in $(seq 0 59); do
  steps+=("$(awk -v i="$i" 'BEGIN { a = i * 6.2831853 / 60; printf "%d %d\n", 1150 + 250 * cos(a), 750 + 150 * sin(a) }')")
done
( while :; do
    for s in "${steps[@]}"; do
      read -r x y <<< "$s"
      xdotool windowmove "$mover" "$x" "$y" 2> /dev/null || exit 0
      sleep 0.01
    done
  done ) &
pids+=($!)

# Plug-in windows: open by double-click on the strip's plug-in, moved off the strips; closed
# as a user closes them. Each waits for the window to show or go, while Ardour lives.
declare -A window_of
wait_for() {  # wait_for shown|gone <name>
  local _i w
  for _i in $(seq 150); do
    alive || return 1
    w="$(visible "^$2: Aulix")"
    if [ "$1" = shown ] && [ -n "$w" ]; then echo "$w"; return 0; fi
    if [ "$1" = gone ] && [ -z "$w" ]; then return 0; fi
    sleep 0.1
  done
  return 2
}
open_window() {  # open_window <strip index>
  local name="${names[$1]}" x y w attempt
  IFS=, read -r x y <<< "${slots[$1]}"
  for attempt in 1 2; do
    xdotool mousemove "$x" "$y" click --repeat 2 --delay 80 1
    if w="$(wait_for shown "$name")"; then
      window_of[$name]="$w"
      if [ "$1" = 0 ]; then xdotool windowmove "$w" 700 60; else xdotool windowmove "$w" 1000 380; fi
      return 0
    fi
    alive || return 1
  done
  echo "the $name plug-in window did not open (see --screenshot and AULIX_STRESS_SLOTS)"
  return 2
}
close_window() {  # close_window <strip index>
  local name="${names[$1]}"
  local w="${window_of[$name]}"
  if [ "$close_how" = button ]; then
    # The frame openbox put around the window; its close button sits 11 px from the right
    # edge, in the middle of the 20 px title bar.
    local frame fx fy fw
    frame="$(xwininfo -tree -id "$w" | awk '/Parent window id/ { print $4 }')"
    read -r fx fy fw < <(xwininfo -id "$frame" | awk '/Absolute upper-left X/ { x = $4 }
      /Absolute upper-left Y/ { y = $4 } /Width/ { w = $2 } END { print x, y, w }')
    xdotool mousemove "$((fx + fw - 11))" "$((fy + 10))" sleep 0.1 click 1
  elif [ "$close_how" = wm ]; then
    wmctrl -i -c "$w"
  else
    xdotool windowactivate --sync "$w" key alt+F4
  fi
  wait_for gone "$name"
}
export_session() {  # the export dialog's default (Export), then its report closed
  local w="" _i
  last_action="export after close $done_closes"
  xdotool windowactivate --sync "$main" key alt+e
  for _i in $(seq 100); do w="$(visible '^Export$')"; [ -z "$w" ] && alive && sleep 0.1 || break; done
  [ -n "$w" ] || { echo "the export dialog did not open"; return 0; }
  xdotool windowactivate --sync "$w" key Return
  for _i in $(seq 600); do w="$(visible '^Export Report')"; [ -z "$w" ] && alive && sleep 0.2 || break; done
  [ -n "$w" ] || { echo "the export did not report"; return 0; }
  exports=$((exports + 1))
  wmctrl -i -c "$w"
  # Ardour's plea for support follows some exports.
  for _i in $(seq 20); do w="$(visible '^Support Ardour')"; [ -z "$w" ] && alive && sleep 0.1 || break; done
  [ -z "$w" ] || wmctrl -i -c "$w"
}

done_closes=0
exports=0
status=0
last_action=""
step() {  # step open|close <strip index>
  local rc=0
  last_action="$1 of the ${names[$2]} plug-in window"
  if [ "$1" = open ]; then open_window "$2" || rc=$?; else close_window "$2" || rc=$?; fi
  if [ "$rc" -ne 0 ]; then
    alive || return 1
    echo "the ${names[$2]} plug-in window did not $1 in time"
    status=2
    return 1
  fi
  if [ "$1" = close ]; then
    done_closes=$((done_closes + 1))
    [ $((done_closes % 20)) -ne 0 ] || echo "closes: $done_closes"
    if [ "$export_every" -gt 0 ] && [ $((done_closes % export_every)) -eq 0 ]; then export_session; fi
  fi
  if [ -n "$screenshot" ]; then  # the first open, then the first close
    sleep 1
    local file="$screenshot"
    [ "$1" = open ] || { file="${screenshot%.png}-closed.png"; screenshot=""; }
    import -window root "$file"
    echo "screenshot: $file"
  fi
  sleep "0.$((RANDOM % 5 + 2))"
  alive
}
if [ "$pattern" = overlap ]; then
  step open 0 && step open 1 || true
  older=0
  while alive && [ "$status" = 0 ] && [ "$done_closes" -lt "$closes" ]; do
    step close "$older" && step open "$older" || break
    older=$((1 - older))
  done
else
  strip=0
  while alive && [ "$status" = 0 ] && [ "$done_closes" -lt "$closes" ]; do
    step open "$strip" && step close "$strip" || break
    strip=$((1 - strip))
  done
fi

sleep 1
echo "closes done: $done_closes"
[ "$export_every" = 0 ] || echo "exports done: $exports"
if alive; then
  echo "Ardour still running: yes"
else
  died=1
  code=0
  wait "$ardour_pid" || code=$?
  ardour_pid=""
  echo "Ardour still running: no (exit code $code); it ended during the $last_action"
fi
echo "Ardour's stderr about X errors:"
grep -A 3 'X Window System error' "$work/ardour.err" || echo "  (none)"
# Ardour 7.3's own export corrupts its heap now and then (glibc aborts in
# PortExportChannel's destructor when the next export dialog frees the last one's settings).
if grep -qE "$ardour_heap_abort_lines" "$work/ardour.err"; then
  echo "Ardour's stderr about its heap (glibc's check, seen with exports, not with plug-in windows):"
  grep -E "$ardour_heap_abort_lines" "$work/ardour.err"
fi
if [ "$use_gdb" = 1 ]; then
  grep -A 12 '^X error on display' "$work/ardour.out" || true
  grep -B 2 -A 30 '^Ardour stopped; its stack' "$work/ardour.out" | grep -v '^\[' || true
fi
[ "$died" = 0 ] || exit 1
exit "$status"
