#!/usr/bin/env bash
# tessel-desktop-session as users run it: the screen it was asked for, the
# accessibility bus, registry and switch up when it says it started (the
# switch the session's own, the user's settings untouched), a display number
# someone else holds refused at once, wrong arguments refused before
# anything starts, and stop ending every process of the session, the
# accessibility daemons the session bus started among them.
set -uo pipefail
session="$(cd "$(dirname "$0")/../.." && pwd)/deploy/tessel-desktop-session"
work="$(mktemp -d /tmp/tessel-session-test-XXXXXX)"
failures=0
passed=0

check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: $what" >&2
  fi
}
alive() {  # running and not a zombie
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  line="${line##*) }"
  [ "${line%% *}" != Z ]
}
ended() { ! alive "$1"; }
# Whether an application of that name is on the accessibility bus of the
# session in the environment.
on_bus() {  # on_bus NAME
  /usr/bin/python3 -c 'import sys, pyatspi
sys.exit(0 if any(a is not None and a.name == sys.argv[1] for a in pyatspi.Registry.getDesktop(0)) else 1)' "$1" 2>/dev/null
}
eventually() {  # eventually SECONDS COMMAND...: polls until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}
owner_pid() {  # owner_pid BUS NAME
  dbus-send --bus="$1" --print-reply=literal --reply-timeout=2000 --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "string:$2" 2>/dev/null |
    awk '$1 == "uint32" { print $2 }'
}
cleanup() {
  "$session" stop "$work/one" >/dev/null 2>&1
  "$session" stop "$work/two" >/dev/null 2>&1
  "$session" stop "$work/three" >/dev/null 2>&1
  "$session" stop "$work/four" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Wrong arguments: refused with status 2, and nothing started.
while IFS='|' read -r arguments; do
  # shellcheck disable=SC2086
  "$session" $arguments >/dev/null 2>&1
  status=$?
  check "'$arguments' is refused with status 2 (got $status)" test "$status" = 2
  check "'$arguments' starts nothing" test ! -e "$work/bad"
done <<EOF
start
start --size 1024 $work/bad
start --size 1024x768 --depth 12 $work/bad
start --display x1 $work/bad
start --bogus $work/bad
start $work/bad $work/other
stop
frobnicate $work/bad
EOF

# A session with a screen of its own size and depth, accessibility on. The
# switch is the session's own: the user's GNOME settings (dconf, under
# XDG_CONFIG_HOME) are not written.
mkdir -p "$work/config"
out="$(XDG_CONFIG_HOME="$work/config" "$session" start --size 1024x768 --depth 16 --accessibility "$work/one")"
check "start succeeds and prints what it wrote to DIR/env" test -n "$out" -a "$out" = "$(cat "$work/one/env" 2>/dev/null)"
set -a
eval "$out"
set +a
check "the screen is 1024x768 at depth 16" sh -c "xdpyinfo | grep -q 'dimensions: *1024x768 pixels' && xdpyinfo | grep -q 'depth of root window: *16 planes'"
check "a window manager manages the screen" sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
a11y="$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | tr -d ' ')"
launcher="$(owner_pid "$DBUS_SESSION_BUS_ADDRESS" org.a11y.Bus)"
registry="$(owner_pid "$a11y" org.a11y.atspi.Registry)"
a11y_bus="$(owner_pid "$a11y" org.freedesktop.DBus)"
check "the accessibility bus's launcher runs" test -n "$launcher"
check "the accessibility registry already runs" test -n "$registry"
check "accessibility is switched on" sh -c "dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
  org.freedesktop.DBus.Properties.Get string:org.a11y.Status string:IsEnabled | grep -q true"
check "the user's settings are not written (no $work/config/dconf)" test ! -e "$work/config/dconf"

# The same display number for a second session: it says so at once and
# leaves the first one alone.
began=$SECONDS
"$session" start --display "${DISPLAY#:}" "$work/two" >/dev/null 2>"$work/two.err"
status=$?
check "a taken display fails the start (status $status)" test "$status" = 1
check "a taken display fails within 5 s, not at the time limit" test $((SECONDS - began)) -lt 5
check "the failed start says why" grep -q "Xvfb did not start" "$work/two.err"
check "the failed start leaves no pid behind" sh -c "! ls '$work/two/'*.pid 2>/dev/null | grep -q ."
check "the first session still answers" xdpyinfo -display "$DISPLAY" >/dev/null

pids="$(cat "$work/one/xvfb.pid" "$work/one/dbus.pid" "$work/one/openbox.pid") $launcher $registry $a11y_bus"
declare -A names
for pid in $pids; do names[$pid]="$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"; done
"$session" stop "$work/one"
check "stop succeeds" test $? = 0
for pid in $pids; do
  check "stop ended $pid (${names[$pid]})" ended "$pid"
done
check "stop removed the pid files" sh -c "! ls '$work/one/'*.pid 2>/dev/null | grep -q ."
check "a second stop is harmless" "$session" stop "$work/one"

# A home folder that cannot be written (root writes anywhere, so one that
# cannot even be made, below a file): accessibility still goes on, and
# an application that builds its tree only when the switch is on as it
# starts (Chromium) shows on the accessibility bus.
out="$(HOME=/dev/null/home XDG_CONFIG_HOME=/dev/null/config "$session" start --size 800x600 --accessibility \
  "$work/three" 2>"$work/three.err")"
status=$?
check "start --accessibility with a home that cannot be written succeeds (status $status: $(cat "$work/three.err"))" \
  test "$status" = 0
if [ "$status" = 0 ]; then
  set -a
  eval "$out"
  set +a
  chromium --no-sandbox --no-first-run --disable-gpu --password-store=basic --user-data-dir="$work/chromium" \
    about:blank >"$work/chromium.log" 2>&1 &
  browser=$!
  check "an application started in the session shows on the accessibility bus" eventually 60 on_bus Chromium
  kill "$browser"
  wait "$browser" 2>/dev/null
fi
"$session" stop "$work/three"

# A switch that cannot be made fails the start with what went wrong, and
# leaves nothing running: no launcher where the session bus looks for one,
# and a launcher that ends at once.
mkdir -p "$work/nothing" "$work/broken/dbus-1/services"
printf '#!/bin/sh\necho "launcher: cannot start" >&2\nexit 1\n' >"$work/broken-launcher"
chmod +x "$work/broken-launcher"
printf '[D-BUS Service]\nName=org.a11y.Bus\nExec=%s\n' "$work/broken-launcher" \
  >"$work/broken/dbus-1/services/org.a11y.Bus.service"
while IFS='|' read -r data said; do
  XDG_DATA_DIRS="$data" "$session" start --accessibility "$work/four" >/dev/null 2>"$work/four.err"
  status=$?
  check "a switch that cannot be made fails the start ($data: status $status)" test "$status" = 1
  check "the failed switch says '$said' ($(cat "$work/four.err"))" grep -qF "$said" "$work/four.err"
  check "the failed switch leaves no pid behind" sh -c "! ls '$work/four/'*.pid 2>/dev/null | grep -q ."
done <<EOF
$work/nothing|no accessibility bus launcher (at-spi-bus-launcher); install at-spi2-core
$work/broken|did not take org.a11y.Bus on the session bus:
$work/broken|launcher: cannot start
EOF

# After a restart the recorded numbers may belong to other programs: stop
# leaves those alone.
mkdir -p "$work/stale"
sleep 60 &
other=$!
for name in xvfb dbus openbox; do echo "$other" >"$work/stale/$name.pid"; done
"$session" stop "$work/stale"
check "stop leaves a process that is not the session's alone" alive "$other"
kill "$other"

echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
