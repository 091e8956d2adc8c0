#!/usr/bin/env bash
# Batch conversion: tamblework-encode converting 100 sources of 10 s into one folder on every
# thread, against the floor (the CPU time of converting each file alone, one after another,
# divided by the threads) and against xargs -P running one ffmpeg command line per file with the
# same settings; then a batch of one long source against the one-file form. Not a test: run it
# by hand.
#
#   bench/batch.sh [path/to/tamblework-encode] [runs]
#   CPUS=0-3 bench/batch.sh ...     # everything confined to those CPUs (taskset)
#   WORK=/tmp/b bench/batch.sh ...  # keep the sources there and reuse them on the next run
#
# The sources are 640 x 480 30 fps with sound: half camera-like (x264 with B-frames, film grain,
# a 250-frame GOP), half synthetic test pictures. Prints the thread count, the floor, the median
# wall times and the ratios against the targets.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
source "$here/common.sh"
bench_setup "${1:-}" "${2:-}" 3 ffmpeg xargs

if [ -n "${WORK:-}" ]; then
    work="$WORK"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi

# Profile 11, "High quality video (2 Mbps, 640 x 480)", and the same settings for ffmpeg.
profile=11
ffmpeg_settings=(-c:v wmv2 -b:v 1872k -s 640x480 -r 30 -g 60 -pix_fmt yuv420p
                 -c:a wmav2 -b:a 128k -ar 44100 -ac 2 -f asf)
files=100
seconds=10


# make_clip N OUT: the Nth source, camera-like when N is even, synthetic when odd; each one with
# its own picture and tone.
make_clip() {
    local n="$1" out="$2" picture
    if ((n % 2 == 0)); then
        # A moving scene with grain that changes every frame, coded as a camera codes it.
        picture="mandelbrot=size=640x480:rate=30:start_scale=$((2 + n % 7)),noise=alls=18:allf=t+u,hue=H=t*$((n % 5 + 1))"
        ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$picture" \
            -f lavfi -i "sine=frequency=$((200 + n * 7)):sample_rate=48000" -t "$seconds" \
            -c:v libx264 -preset faster -crf 21 -bf 3 -g 250 -pix_fmt yuv420p \
            -c:a aac -b:a 160k -ac 2 "$out"
    else
        picture="testsrc2=size=640x480:rate=30,hue=H=$n"
        ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$picture" \
            -f lavfi -i "sine=frequency=$((200 + n * 7)):sample_rate=48000" -t "$seconds" \
            -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 160k -ac 2 "$out"
    fi
}
export -f make_clip
export seconds

mkdir -p "$work/sources"
if [ "$(find "$work/sources" -name 'clip-*.mp4' | wc -l)" -ne "$files" ]; then
    echo "bench: making $files sources of $seconds s" >&2
    seq -w 1 "$files" | xargs -P "$threads" -I{} bash -c 'make_clip $((10#{})) "$0/clip-{}.mp4"' "$work/sources"
fi
mapfile -t sources < <(find "$work/sources" -name 'clip-*.mp4' | sort)

# measure_cpu NAME COMMAND...: one run; appends "seconds kilobytes user system" to $work/NAME.
measure_cpu() {
    local name="$1"; shift
    "${pin[@]}" /usr/bin/time -f "%e %M %U %S" -a -o "$work/$name" "$@" >/dev/null 2>"$work/stderr.txt" ||
        { cat "$work/stderr.txt" >&2; exit 1; }
}
# cpu_of NAME: the sum of the user and system seconds of every run in $work/NAME.
cpu_of() { awk '{ cpu += $3 + $4 } END { printf "%.2f\n", cpu }' "$work/$1"; }
# median_cpu NAME: the median of the runs' user plus system seconds.
median_cpu() { awk '{ printf "%.2f\n", $3 + $4 }' "$work/$1" | median; }

# One ffmpeg command line per file, as a user would hand them to xargs.
cat > "$work/ffmpeg-one.sh" <<SCRIPT
#!/bin/sh
exec ffmpeg -hide_banner -loglevel error -y -i "\$1" ${ffmpeg_settings[*]} "$work/out-xargs/\$(basename "\$1" .mp4).wmv"
SCRIPT
chmod +x "$work/ffmpeg-one.sh"

rm -f "$work"/alone "$work"/alone1 "$work"/batch "$work"/xargs "$work"/one "$work"/batch-one
echo "bench: each file alone, one after another (the one-file form, and --threads 1)" >&2
mkdir -p "$work/out-alone"
for source in "${sources[@]}"; do
    measure_cpu alone "$encoder" --profile "$profile" "$source" "$work/out-alone/out.wmv"
    measure_cpu alone1 "$encoder" --threads 1 --profile "$profile" "$source" "$work/out-alone/out.wmv"
done
floor=$(awk -v cpu="$(cpu_of alone)" -v t="$threads" 'BEGIN { printf "%.2f\n", cpu / t }')
floor1=$(awk -v cpu="$(cpu_of alone1)" -v t="$threads" 'BEGIN { printf "%.2f\n", cpu / t }')

for ((i = 1; i <= runs; ++i)); do
    echo "bench: run $i of $runs" >&2
    rm -rf "$work/out-batch" "$work/out-xargs"
    measure_cpu batch "$encoder" --profile "$profile" -o "$work/out-batch" "${sources[@]}"
    mkdir -p "$work/out-xargs"
    measure_cpu xargs sh -c 'run="$1"; shift; printf "%s\0" "$@" | xargs -0 -n 1 -P "$0" "$run"' \
        "$threads" "$work/ffmpeg-one.sh" "${sources[@]}"
done
batch_time=$(cut -d' ' -f1 "$work/batch" | median)
xargs_time=$(cut -d' ' -f1 "$work/xargs" | median)
batch_mem=$(cut -d' ' -f2 "$work/batch" | sort -n | tail -1)
converted=$(find "$work/out-batch" -name '*.wmv' | wc -l)

echo "bench: one long source (4 minutes): the one-file form and a batch of one" >&2
make_source 240
for ((i = 1; i <= runs; ++i)); do
    rm -rf "$work/out-one"
    measure one "$encoder" --profile "$profile" "$work/source.mp4" "$work/one.wmv"
    measure batch-one "$encoder" --profile "$profile" -o "$work/out-one" "$work/source.mp4"
done
one_time=$(cut -d' ' -f1 "$work/one" | median)
batch_one_time=$(cut -d' ' -f1 "$work/batch-one" | median)

echo "threads:              $threads${CPUS:+ (CPUs $CPUS)}"
echo "sources:              $files of $seconds s, 640 x 480 30 fps, half camera-like ($converted converted)"
echo "runs:                 $runs"
echo "floor:                ${floor} s (CPU of each file alone: $(cpu_of alone) s / $threads)"
echo "floor, single stream: ${floor1} s (CPU of each file alone on one thread: $(cpu_of alone1) s / $threads)"
echo "batch median:         ${batch_time} s, CPU $(median_cpu batch) s, peak memory $((batch_mem / 1024)) MB"
echo "xargs -P $threads ffmpeg:    ${xargs_time} s, CPU $(median_cpu xargs) s (peak memory of each ffmpeg: $(($(cut -d' ' -f2 "$work/xargs" | sort -n | tail -1) / 1024)) MB)"
awk -v b="$batch_time" -v f="$floor" -v f1="$floor1" -v x="$xargs_time" 'BEGIN {
    printf "batch / floor:        %.2f (target <= 1.3); against the single-stream floor %.2f\n", b / f, b / f1
    printf "batch / xargs:        %.2f (target <= 0.8)\n", b / x }'
awk -v b="$batch_one_time" -v o="$one_time" \
    'BEGIN { printf "one long source:      batch %.2f s, one-file form %.2f s, ratio %.2f (target within 5 %%)\n", b, o, b / o }'
