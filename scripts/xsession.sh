#!/usr/bin/env bash
# Starts or stops a virtual X session like a station's: Xvfb at 1920x1080, the
# openbox window manager (so full screen and polite closing work) and the
# xcompmgr compositor (so the overlay's clear parts show the video below).
#   xsession.sh start STATE_DIR   -> writes STATE_DIR/display (e.g. ":42")
#   xsession.sh stop STATE_DIR
set -euo pipefail

cmd=${1:?usage: xsession.sh start|stop STATE_DIR}
dir=${2:?usage: xsession.sh start|stop STATE_DIR}

stop_session() {
  for name in xcompmgr openbox xvfb; do
    if [ -f "$dir/$name.pid" ]; then
      # A test that died while it held the X server stopped leaves it so:
      # a stopped process would never act on the TERM.
      kill -CONT "$(cat "$dir/$name.pid")" 2>/dev/null || true
      kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
  rm -f "$dir/display"
}

wait_for() { # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    sleep 0.1
  done
}

start_session() {
  : > "$dir/displaynum"
  # -displayfd: Xvfb picks a free display itself and writes its number.
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp \
    3>"$dir/displaynum" >"$dir/xvfb.log" 2>&1 < /dev/null &
  echo $! > "$dir/xvfb.pid"
  wait_for 20 test -s "$dir/displaynum" || return 1
  DISPLAY=":$(tr -dc '0-9' < "$dir/displaynum")"
  export DISPLAY
  wait_for 20 xprop -root || return 1
  setsid openbox >"$dir/openbox.log" 2>&1 < /dev/null &
  echo $! > "$dir/openbox.pid"
  wait_for 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || return 1
  kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null || return 1
  setsid xcompmgr >"$dir/xcompmgr.log" 2>&1 < /dev/null &
  echo $! > "$dir/xcompmgr.pid"
}

case "$cmd" in
start)
  mkdir -p "$dir"
  stop_session
  # Several sessions may start at once on one machine; a start that loses a
  # race for a display is simply tried again.
  for attempt in 1 2 3; do
    if start_session; then
      echo "$DISPLAY" > "$dir/display"
      echo "X session on $DISPLAY"
      exit 0
    fi
    echo "xsession: attempt $attempt failed" >&2
    cat "$dir"/*.log >&2 || true
    stop_session
    sleep 1
  done
  exit 1
  ;;
stop)
  stop_session
  ;;
*)
  echo "usage: xsession.sh start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
