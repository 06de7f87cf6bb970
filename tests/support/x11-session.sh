#!/usr/bin/env bash
# Runs one test under an X server of its own, with DISPLAY and
# QT_QPA_PLATFORM=xcb set, and stops the server whatever happens.
#   x11-session.sh [--tray] -- program [arguments...]
# Xvfb picks a free display number itself (-displayfd), so tests that run in
# parallel never share one. --tray also starts trayer as the tray host.
set -uo pipefail

tray=0
while [ $# -gt 0 ]; do
    case "$1" in
    --tray) tray=1; shift ;;
    --) shift; break ;;
    *) break ;;
    esac
done
if [ $# -eq 0 ]; then
    echo "x11-session: no program to run" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ryx-x11.XXXXXX")
xvfb_pid=
tray_pid=
test_pid=
stop() {
    local pid
    for pid in "$test_pid" "$tray_pid" "$xvfb_pid"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap stop EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# A loaded machine may take a while to bring the server up.
startup_seconds=60

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=
read -r -t "$startup_seconds" display <"$work/displayfd"
if [ -z "$display" ]; then
    echo "x11-session: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
# No session bus: with a display and none given, libdbus would start one
# through X11 autolaunch for Qt's accessibility bridge (and leak doing so).
export DBUS_SESSION_BUS_ADDRESS=disabled:

if [ "$tray" -eq 1 ]; then
    trayer --edge top --align right --widthtype pixel --width 120 --height 24 \
        >"$work/trayer.log" 2>&1 &
    tray_pid=$!
    # The tray is there once trayer has mapped its panel.
    for _ in $(seq $((startup_seconds * 10))); do
        xdotool search --classname trayer >/dev/null 2>&1 && break
        if ! kill -0 "$tray_pid" 2>/dev/null; then
            echo "x11-session: trayer ended" >&2
            cat "$work/trayer.log" >&2
            exit 1
        fi
        sleep 0.1
    done
fi

"$@" &
test_pid=$!
wait "$test_pid"
status=$?
test_pid=
exit "$status"
