#!/usr/bin/env bash
# Our Windows Media Video 9 encoder by itself: the camera-like 640 x 480 source of
# bench/sources.sh (and the synthetic moving texture) encoded at fixed quantizers, one core.
# Prints the encoder's pictures per second (its own CPU time, the source's decoding left out),
# the bitrate at 30 fps and the luma PSNR, and fails when FFmpeg's wmv3 decoder returns other
# pictures than the encoder's own reconstruction. Not a test: run it by hand.
#
#   bench/wmv9.sh
#   PICTURES=300 QUANTIZERS="4 8 16" SOURCES="camera480 synthetic" bench/wmv9.sh
#   KEEP=/some/folder bench/wmv9.sh   # the camera-like source made there once, and kept
#   PROFILE=callgrind bench/wmv9.sh   # where the time goes (or PROFILE=perf)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/common.sh
source "$here/common.sh"
pictures="${PICTURES:-150}"
quantizers="${QUANTIZERS:-4 8 16}"
sources="${SOURCES:-camera480 synthetic}"
for tool in ffmpeg g++ pkg-config taskset; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Built here, optimised as the library is in a release build, from the library's own sources.
echo "bench: building the driver" >&2
g++ -std=c++20 -O3 -g -I"$root" -o "$work/wmv9-bench" "$root"/engine/wmv9/*.cpp \
    "$root/tests/engine/wmv9/bench_wmv9.cpp" $(pkg-config --cflags --libs libavformat libavcodec libavutil)

for source in $sources; do
    input=synthetic
    if [ "$source" = camera480 ]; then
        # Kept by its length, so that a longer run does not take a shorter source.
        seconds=$(((pictures + 29) / 30))
        kept="${KEEP:-}/camera480-${seconds}s.mp4"
        if [ -n "${KEEP:-}" ] && [ -f "$kept" ]; then
            input="$kept"
        else
            echo "bench: making the camera-like source" >&2
            make_camera_source 640x480 "$seconds" camera480
            input="$work/camera480.mp4"
            if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$input" "$kept"; fi
        fi
    fi
    for q in $quantizers; do
        case "${PROFILE:-}" in
            callgrind)
                valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
                    "$work/wmv9-bench" "$input" "$pictures" "$q"
                callgrind_annotate "$work/callgrind.out" 2>/dev/null | head -40 ;;
            perf)
                perf record -q -o "$work/perf.data" -g taskset -c 0 "$work/wmv9-bench" "$input" "$pictures" "$q"
                perf report -i "$work/perf.data" --no-children --stdio 2>/dev/null | grep -v '^#' | head -60 ;;
            *)
                echo -n "$source: "
                taskset -c "${CPU:-0}" "$work/wmv9-bench" "$input" "$pictures" "$q" ;;
        esac
    done
done
