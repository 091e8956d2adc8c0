#!/usr/bin/env bash
# Takes a picture of the window on a virtual X display, as the ones in docs/ are made:
#
#   scripts/screenshot.sh OUT.png [SECONDS] [FILE]
#
# starts build/app/tamblework (with FILE in its path boxes when given) under xvfb-run, waits
# SECONDS (3 unless told) for it to settle and saves the window alone, without the screen around
# it, with ImageMagick's `import`. Needs the Debian packages xvfb, xauth, x11-utils and imagemagick.
set -euo pipefail
if [[ $# -lt 1 || $1 == -h || $1 == --help ]]; then
  sed -n '2,8s/^# \{0,1\}//p' "$0"
  exit 2
fi
out=$(realpath -m "$1")
seconds=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${TAMBLEWORK:-$root/build/app/tamblework}
for tool in xvfb-run xwininfo import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (apt-get install xvfb xauth x11-utils imagemagick)" >&2; exit 1; }
done
[[ -x $program ]] || { echo "screenshot.sh: build the program first (make build)" >&2; exit 1; }

# Inside the virtual display: start the program, wait, find its window by its caption, take it.
# Without a window manager there is no frame: the picture is the client area and the menu bar.
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" bash -c '
  program=$1 out=$2 seconds=$3
  shift 3
  QT_MEDIA_BACKEND=${QT_MEDIA_BACKEND:-gstreamer} "$program" "$@" &
  app=$!
  sleep "$seconds"
  window=$(xwininfo -root -tree | awk "/\"Tamblecast Ver. 1.2\"/ { print \$1; exit }")
  status=0
  if [[ -n $window ]]; then import -window "$window" "$out" || status=$?; else status=1; fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  [[ $status -eq 0 ]] || echo "screenshot.sh: no picture of the window" >&2
  exit "$status"
' screenshot "$program" "$out" "$seconds" "${@:3}"
echo "$out"
