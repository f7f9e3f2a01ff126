#!/usr/bin/env bash
# Takes the README's pictures: the demo station on a virtual station screen
# (scripts/xsession.sh), one show driven by velmora-ctl, four screenshots
# scaled to 960x540 into docs/:
#   at-rest.png     the still picture before the show
#   mid-slide.png   the photo on its way in over the video
#   centred.png     the photo centred over the video
#   after.png       the still picture back after "finish"
# The demo settings time the show: slide from 3 s to 5 s of video, "photo"
# and the hand-overs at 5 s, "finish" at 12 s.
#   PORT_BASE=19529 scripts/screenshots.sh   (command port; replies and peer
#                                             at +2 and +3; default 9529)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
stage=$root/stage/screenshots
docs=$root/docs
base=${PORT_BASE:-9529}

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target velmora velmora_media velmora-ctl >/dev/null

# A fresh demo folder each time, on the chosen ports.
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
sed -i -e "s/^port=.*/port=$base/" -e "s/^roopPort=.*/roopPort=$((base + 2))/" \
  -e "s/^paperPort=.*/paperPort=$((base + 3))/" "$stage/bin/Velmora/setting.ini"

station=""
cleanup() {
  if [ -n "$station" ] && kill -0 "$station" 2>/dev/null; then kill "$station"; fi
  "$root/scripts/xsession.sh" stop "$stage/xsession"
}
trap cleanup EXIT
"$root/scripts/xsession.sh" start "$stage/xsession" >/dev/null
DISPLAY=$(cat "$stage/xsession/display")
export DISPLAY

shot() { # shot NAME: the whole screen as the compositor shows it, scaled
  import -window root png:- | convert png:- -resize 960x540 -strip "$docs/$1.png"
  echo "screenshots: $1.png"
}
started=0
sleep_until() { # sleep_until MS after the "start"
  local wait_ms=$(( $1 - ($(date +%s%N) - started) / 1000000 ))
  if [ "$wait_ms" -gt 0 ]; then sleep "$(printf '%d.%03d' $((wait_ms / 1000)) $((wait_ms % 1000)))"; fi
}

# A wide photo: the overlay scales the photo to the screen's width, so this
# one stands as a band across the middle with the video above and below.
# (The demo folder's photo has the screen's proportions and would cover the
# video entirely.)
ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=s=1280x480 -frames:v 1 "$stage/wide.png"

mkdir -p "$docs"
cd "$stage"
"$stage/bin/velmora" >"$stage/output.txt" 2>&1 &
station=$!
for _ in $(seq 100); do
  if wmctrl -l | grep -q ' MainWindow$'; then break; fi
  sleep 0.2
done
wmctrl -l | grep -q ' MainWindow$' || { echo "screenshots: no station window" >&2; exit 1; }
sleep 1
shot at-rest

ctl=("$build/bin/velmora-ctl" --port "$base" --reply-port "$((base + 2))"
  --peer "tcp://127.0.0.1:$((base + 3))")
started=$(date +%s%N)
"${ctl[@]}" show --photo "$stage/wide.png" >"$stage/show.txt" &
driver=$!
sleep_until 4200
shot mid-slide
sleep_until 7500
shot centred
wait "$driver" || { cat "$stage/show.txt" >&2; exit 1; }
cat "$stage/show.txt"
sleep 0.5
shot after

wmctrl -c MainWindow
wait "$station" || true
station=""
