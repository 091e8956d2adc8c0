#!/usr/bin/env bash
# Times tamblework-encode against the ffmpeg command line with the same settings, on a minute of
# 640 x 480 30 fps video with sound. Not a test: run it by hand.
#
#   bench/run.sh [path/to/tamblework-encode] [runs]
#
# Prints the median wall time and peak memory of each, and the ratios.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
encoder="${1:-$here/../build/engine/tamblework-encode}"
runs="${2:-5}"
command -v ffmpeg >/dev/null || { echo "bench: ffmpeg is not on PATH" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "bench: /usr/bin/time is missing" >&2; exit 1; }
[ -x "$encoder" ] || { echo "bench: no tamblework-encode at $encoder" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Profile 11, "High quality video (2 Mbps, 640 x 480)": the same settings for ffmpeg.
profile=11
ffmpeg_settings=(-c:v wmv2 -b:v 1872k -s 640x480 -r 30 -g 60 -pix_fmt yuv420p
                 -c:a wmav2 -b:a 128k -ar 44100 -ac 2 -f asf)

pin=()
# shellcheck source=bench/common.sh
source "$here/common.sh"

echo "bench: making the source clip" >&2
make_source 60

for ((i = 1; i <= runs; ++i)); do
    echo "bench: run $i of $runs" >&2
    measure ffmpeg ffmpeg -hide_banner -loglevel error -y -i "$work/source.mp4" "${ffmpeg_settings[@]}" "$work/ffmpeg.wmv"
    measure engine "$encoder" --profile "$profile" "$work/source.mp4" "$work/engine.wmv"
done

ffmpeg_time=$(cut -d' ' -f1 "$work/ffmpeg" | median)
engine_time=$(cut -d' ' -f1 "$work/engine" | median)
ffmpeg_mem=$(cut -d' ' -f2 "$work/ffmpeg" | median)
engine_mem=$(cut -d' ' -f2 "$work/engine" | median)

echo "threads:            $(nproc)"
echo "runs:               $runs"
echo "ffmpeg median:      ${ffmpeg_time} s, peak ${ffmpeg_mem} KB"
echo "tamblework median:  ${engine_time} s, peak ${engine_mem} KB"
awk -v e="$engine_time" -v f="$ffmpeg_time" 'BEGIN { printf "time ratio:         %.2f (target <= 1.0)\n", e / f }'
awk -v e="$engine_mem" -v f="$ffmpeg_mem" 'BEGIN { printf "memory ratio:       %.2f (target <= 2.0)\n", e / f }'
echo "output sizes:       ffmpeg $(stat -c %s "$work/ffmpeg.wmv") B, tamblework $(stat -c %s "$work/engine.wmv") B"
