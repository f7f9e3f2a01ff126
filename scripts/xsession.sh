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

case "$cmd" in
start)
  mkdir -p "$dir"
  stop_session
  : > "$dir/displaynum"
  # -displayfd: Xvfb picks a free display itself and writes its number.
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp \
    3>"$dir/displaynum" >"$dir/xvfb.log" 2>&1 < /dev/null &
  echo $! > "$dir/xvfb.pid"
  wait_for 20 test -s "$dir/displaynum" || { echo "Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }
  display=":$(tr -dc '0-9' < "$dir/displaynum")"
  export DISPLAY=$display
  wait_for 20 xprop -root || { echo "X display $display not answering" >&2; exit 1; }
  setsid openbox >"$dir/openbox.log" 2>&1 < /dev/null &
  echo $! > "$dir/openbox.pid"
  wait_for 20 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' \
    || { echo "openbox did not start" >&2; cat "$dir/openbox.log" >&2; exit 1; }
  setsid xcompmgr >"$dir/xcompmgr.log" 2>&1 < /dev/null &
  echo $! > "$dir/xcompmgr.pid"
  echo "$display" > "$dir/display"
  echo "X session on $display"
  ;;
stop)
  stop_session
  ;;
*)
  echo "usage: xsession.sh start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
