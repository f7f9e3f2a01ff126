#!/usr/bin/env bash
# Builds the station client and runs it.
#   scripts/run.sh                 run with the demo program folder
#   scripts/run.sh PROGRAM_FOLDER  run with your own program folder (setting.ini,
#                                  still picture, show video, kill.bat)
# Without a display it starts a virtual station screen (Xvfb, openbox, xcompmgr).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target velmora velmora_media velmora-ctl

if [ $# -ge 1 ]; then
  folder=$(cd "$1" && pwd)
  prefix=$root/stage/custom
  cmake --install "$build" --prefix "$prefix" --component station >/dev/null
  # The program folder is always "Velmora" beside the executable: point it at
  # the given folder, replacing only a link made by an earlier run.
  if [ -e "$prefix/bin/Velmora" ] && [ ! -L "$prefix/bin/Velmora" ]; then
    echo "run.sh: $prefix/bin/Velmora exists and is not a link; leaving it alone" >&2
    exit 1
  fi
  ln -sfn "$folder" "$prefix/bin/Velmora"
else
  prefix=$root/stage/demo
  # Lays out the demo program folder only where none exists yet.
  cmake --install "$build" --prefix "$prefix"
fi

session=""
cleanup() {
  if [ -n "$session" ]; then "$root/scripts/xsession.sh" stop "$session"; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  session=$root/stage/xsession
  "$root/scripts/xsession.sh" start "$session"
  export DISPLAY
  DISPLAY=$(cat "$session/display")
  echo "No display here: the station runs on the virtual screen $DISPLAY."
  echo "  screenshot:  DISPLAY=$DISPLAY import -window root shot.png"
  echo "  close it:    DISPLAY=$DISPLAY wmctrl -c MainWindow   (or Ctrl+C here)"
fi

echo "Program folder: $prefix/bin/Velmora"
echo "Log file:       $prefix/logs/Velmora_log.txt"
echo "Drive it:       $build/bin/velmora-ctl start   (see README)"
cd "$prefix"
set +e
"$prefix/bin/velmora"
status=$?
echo "velmora exited with status $status"
exit "$status"
