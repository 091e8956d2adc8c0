#!/usr/bin/env bash
# How steadily the archived duration (what the window's percent is made from) rises during a
# parallel encode of a long source: a 20-minute and a 1-hour 320 x 240 30 fps source (x264, a key
# frame every 250 frames, AAC sound) encoded with the default profile on every thread the run may
# use, the archived duration read every millisecond by a small program on the engine library
# (bench/progress_probe.cpp, built here against the build's engine). Not a test: run it by hand.
#
#   bench/progress.sh [path/to/build] [runs]
#   CPUS=0-3 bench/progress.sh ...          # confined to those CPUs (taskset)
#   KEEP=/some/folder bench/progress.sh ...  # the sources made there once, and kept for later runs
#   SOURCES="20min" PROFILE=8 bench/progress.sh ...
#
# For each source and run: the time of the first rise, the largest gap between rises after the
# first second (from the first second, through each rise, to the end of the run) and the total
# time; then their medians and the largest gap of all the runs.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../build}")"
runs="${2:-3}"
profile="${PROFILE:-0}"
sources="${SOURCES:-20min 1hour}"
for tool in ffmpeg g++ pkg-config; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
library="$build/engine/libtw_engine.a"
[ -f "$library" ] || { echo "bench: no engine library at $library" >&2; exit 1; }
pin=()
if [ -n "${CPUS:-}" ]; then
    command -v taskset >/dev/null || { echo "bench: taskset is missing" >&2; exit 1; }
    pin=(taskset -c "$CPUS")
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "bench: building the probe against $library" >&2
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -fPIC -I"$here/.." "$here/progress_probe.cpp" "$library" -o "$work/probe" \
    $(pkg-config --cflags --libs Qt6Core libavformat libavcodec libavutil libswscale libswresample) -pthread

echo "bench: making the sources" >&2
for source in $sources; do
    case $source in
        20min) seconds=1200 ;;
        1hour) seconds=3600 ;;
        *) echo "bench: no source named $source" >&2; exit 1 ;;
    esac
    if [ -n "${KEEP:-}" ] && [ -f "$KEEP/progress-$source.mp4" ]; then
        ln -s "$(realpath "$KEEP/progress-$source.mp4")" "$work/$source.mp4"
        continue
    fi
    ffmpeg -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=320x240:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
        -t "$seconds" -c:v libx264 -preset veryfast -crf 20 -g 250 -pix_fmt yuv420p \
        -c:a aac -b:a 128k -ac 2 "$work/$source.mp4"
    if [ -n "${KEEP:-}" ]; then
        mkdir -p "$KEEP" && cp "$work/$source.mp4" "$KEEP/progress-$source.mp4"
    fi
done

# gaps FILE: "first-rise largest-gap total" in seconds, from the probe's lines.
gaps() {
    awk '$1 == "end" { end = $2; next }
         $2 > 0 { t[++n] = $1 }
         END {
             if (n == 0) { printf "- - %.2f\n", end / 1000; exit }
             prev = 1000; gap = 0
             for (i = 1; i <= n; ++i) if (t[i] > 1000) { if (t[i] - prev > gap) gap = t[i] - prev; prev = t[i] }
             if (end - prev > gap) gap = end - prev
             printf "%.2f %.2f %.2f\n", t[1] / 1000, gap / 1000, end / 1000
         }' "$1"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "threads: $("${pin[@]}" nproc)${CPUS:+ (CPUs $CPUS)}, profile $profile, engine $library"
for source in $sources; do
    : > "$work/$source.runs"
    for ((i = 1; i <= runs; ++i)); do
        echo "bench: $source, run $i of $runs" >&2
        "${pin[@]}" "$work/probe" "$profile" "$work/$source.mp4" "$work/out.wmv" > "$work/trace.txt"
        read -r first gap total <<<"$(gaps "$work/trace.txt")"
        echo "$first $gap $total" >> "$work/$source.runs"
        printf "%-6s run %d: first rise %6s s  largest gap after 1 s %6s s  total %7s s  (%d rises)\n" \
            "$source" "$i" "$first" "$gap" "$total" "$(($(wc -l < "$work/trace.txt") - 2))"
    done
    printf "%-6s median: first rise %6s s  largest gap after 1 s %6s s (worst %s s)  total %7s s\n" "$source" \
        "$(cut -d' ' -f1 "$work/$source.runs" | median)" "$(cut -d' ' -f2 "$work/$source.runs" | median)" \
        "$(cut -d' ' -f2 "$work/$source.runs" | sort -n | tail -1)" "$(cut -d' ' -f3 "$work/$source.runs" | median)"
done
