#!/usr/bin/env bash
# Peak memory and time of tamblework-encode against the length of the source: the synthetic
# 640 x 480 30 fps clip with sound of the other benchmarks, 10 s to an hour long, each encoded with
# profile 8 on every thread and as one stream (--threads 1). What is in flight does not depend on
# the length, so neither should the peak. Not a test: run it by hand, on a quiet machine.
#
#   bench/lengths.sh [path/to/tamblework-encode] [runs]
#   LENGTHS="10 60 240" bench/lengths.sh ...   # a part of it, in seconds
#   KEEP=/some/folder bench/lengths.sh ...     # the sources made there once, and kept for later runs
#   CPUS=0-3 bench/lengths.sh ...              # confined to those CPUs (taskset)
#
# For each length: the median wall and CPU time and peak memory of the default run and of the
# single stream, the floor (the single stream's CPU time over the threads), the wall against it,
# and the peak against the first length's.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
source "$here/common.sh"
bench_setup "${1:-}" "${2:-}" 1 ffmpeg
lengths="${LENGTHS:-10 60 240 600 3600}"
profile=8

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The machine is shared: its load, before and after each length, says how far to trust a figure.
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "machine threads: $(nproc), run on $threads${CPUS:+ (CPUs $CPUS)}, profile $profile, medians of $runs, load $(load)"
first_peak=""
for seconds in $lengths; do
    source_file="$work/source-$seconds.mp4"
    if [ -n "${KEEP:-}" ] && [ -f "$KEEP/length-$seconds.mp4" ]; then
        ln -s "$(realpath "$KEEP/length-$seconds.mp4")" "$source_file"
    else
        echo "bench: making the $seconds s source" >&2
        make_source "$seconds"
        mv "$work/source.mp4" "$source_file"
        if [ -n "${KEEP:-}" ]; then
            mkdir -p "$KEEP" && cp "$source_file" "$KEEP/length-$seconds.mp4"
        fi
    fi
    for ((i = 1; i <= runs; ++i)); do
        echo "bench: $seconds s, run $i of $runs" >&2
        measure_cpu "$seconds-default" "$encoder" --profile "$profile" "$source_file" "$work/default.wmv"
        measure_cpu "$seconds-single" "$encoder" --threads 1 --profile "$profile" "$source_file" "$work/single.wmv"
    done
    peak=$(column "$seconds-default" 3)
    first_peak="${first_peak:-$peak}"
    awk -v s="$seconds" -v threads="$threads" -v first="$first_peak" \
        -v dw="$(column "$seconds-default" 1)" -v dc="$(column "$seconds-default" 2)" -v dm="$peak" \
        -v sw="$(column "$seconds-single" 1)" -v sc="$(column "$seconds-single" 2)" -v sm="$(column "$seconds-single" 3)" 'BEGIN {
        floor = sc / threads
        printf "%5d s: default wall %7.2f s CPU %7.2f s peak %5d MB | single wall %7.2f s CPU %7.2f s peak %4d MB | floor %6.2f s, wall / floor %.2f (target <= 1.15), CPU / single %.2f, peak / first %.2f",
               s, dw, dc, dm / 1024, sw, sc, sm / 1024, floor, dw / floor, dc / sc, dm / first
    }'
    echo " | load $(load)"
done
echo "targets: peak at most 250 MB at any length, the hour at most 1.1 x the minute's"
