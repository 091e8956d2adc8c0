#!/usr/bin/env bash
# Segment-parallel video encoding, in two parts (PARTS="ffmpeg" by default). Not a test: run it
# by hand.
#
# ffmpeg: tamblework-encode on every thread it may use against the ffmpeg command line with the
# same settings, on four minutes of 640 x 480 30 fps video with sound and the largest-frame video
# profile. Prints the thread count, the median wall times and their ratio, peak memory, and the
# checks of the output: codecs, frame size and rate, key-frame spacing, video bitrate against the
# profile, frame count and PSNR against the source, each beside the single-stream encode's
# (--threads 1).
#
# floor: the default run against the floor, the single stream's CPU time (--threads 1) over the
# threads, for each of SOURCES (files), PROFILES and THREADS (0: every thread; N: confined to N
# CPUs with taskset, --threads N). Prints wall / floor, the run's CPU time against the single
# stream's and its peak memory, with the load average before and after each: the machine may be
# shared, and a figure is only as good as its load. BEFORE names another build whose runs
# alternate with this one's, run by run, for the ratio of the two walls on the same moments.
#
#   bench/parallel.sh [path/to/tamblework-encode] [runs]
#   CPUS=0,1 bench/parallel.sh ...     # both encoders confined to those CPUs (taskset)
#   PARTS=floor SOURCES="a.mp4 b.mp4" PROFILES="8 25" THREADS="2 4 0" bench/parallel.sh
#   PARTS=floor BEFORE=/older/build/engine/tamblework-encode SOURCES=a.mp4 bench/parallel.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
source "$here/common.sh"
bench_setup "${1:-}" "${2:-}" 3 ffmpeg ffprobe

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ffmpeg_part() {

# Profile 11, "High quality video (2 Mbps, 640 x 480)": the largest fixed frame size.
profile=11
video_kbps=1872
fps=30
key_frames=$((fps * 2))
ffmpeg_settings=(-c:v wmv2 -b:v ${video_kbps}k -s 640x480 -r $fps -g $key_frames -pix_fmt yuv420p
                 -c:a wmav2 -b:a 128k -ar 44100 -ac 2 -f asf)


echo "bench: making the source clip (4 minutes)" >&2
make_source 240

for ((i = 1; i <= runs; ++i)); do
    echo "bench: run $i of $runs" >&2
    measure ffmpeg ffmpeg -hide_banner -loglevel error -y -i "$work/source.mp4" "${ffmpeg_settings[@]}" "$work/ffmpeg.wmv"
    measure parallel "$encoder" --profile "$profile" "$work/source.mp4" "$work/parallel.wmv"
done
echo "bench: the single-stream encode" >&2
measure single "$encoder" --threads 1 --profile "$profile" "$work/source.mp4" "$work/single.wmv"

ffmpeg_time=$(cut -d' ' -f1 "$work/ffmpeg" | median)
parallel_time=$(cut -d' ' -f1 "$work/parallel" | median)
single_time=$(cut -d' ' -f1 "$work/single")
parallel_mem=$(cut -d' ' -f2 "$work/parallel" | sort -n | tail -1)
target=0.25; [ "$threads" -lt 8 ] && target=0.7

# video_facts FILE: codec, size, rate, frames, largest key-frame gap in frames, video kbps.
video_facts() {
    local stream
    stream=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate \
        -of csv=p=0 "$1")
    ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size,flags -of csv=p=0 "$1" |
        awk -F, -v stream="$stream" '
            { n++; bytes += $2; if (n == 1) first = $1; last = $1
              if ($3 ~ /K/) { if (key != "" && n - key > gap) gap = n - key; key = n } }
            END { if (n - key + 1 > gap) gap = n - key + 1
                  printf "%s,%d,%d,%.0f\n", stream, n, gap, bytes * 8 / (last - first + 1 / 30) / 1000 }'
}
audio_codec() { ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$1"; }
# Pictures are paired in order, not by time: the file's times are rounded to the millisecond,
# and pairing by time would set two pictures in three beside the wrong source picture.
psnr() {
    ffmpeg -hide_banner -nostats -i "$1" -i "$work/source.mp4" \
        -lavfi "[0:v]settb=AVTB,setpts=N[a];[1:v]settb=AVTB,setpts=N[b];[a][b]psnr" -f null - 2>&1 |
        sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p'
}

IFS=, read -r p_codec p_w p_h p_fps p_frames p_gap p_kbps <<<"$(video_facts "$work/parallel.wmv")"
IFS=, read -r s_codec s_w s_h s_fps s_frames s_gap s_kbps <<<"$(video_facts "$work/single.wmv")"
p_psnr=$(psnr "$work/parallel.wmv")
s_psnr=$(psnr "$work/single.wmv")

echo "threads:              $threads${CPUS:+ (CPUs $CPUS)}"
echo "runs:                 $runs"
echo "ffmpeg median:        ${ffmpeg_time} s"
echo "parallel median:      ${parallel_time} s (single stream: ${single_time} s)"
awk -v e="$parallel_time" -v f="$ffmpeg_time" -v t="$target" \
    'BEGIN { printf "time ratio:           %.2f (target <= %s on %s)\n", e / f, t, t == 0.25 ? "8+ threads" : "2 threads" }'
echo "peak memory:          $((parallel_mem / 1024)) MB (target <= 600)"
echo "codecs:               parallel $p_codec/$(audio_codec "$work/parallel.wmv"), single $s_codec/$(audio_codec "$work/single.wmv")"
echo "frame size and rate:  parallel ${p_w}x${p_h} @ $p_fps, single ${s_w}x${s_h} @ $s_fps"
echo "largest key gap:      parallel $p_gap, single $s_gap frames (profile: $key_frames)"
awk -v p="$p_kbps" -v s="$s_kbps" -v t="$video_kbps" \
    'BEGIN { printf "video bitrate:        parallel %d kbps (%+.1f %%), single %d kbps (%+.1f %%) of %d\n", p, (p / t - 1) * 100, s, (s / t - 1) * 100, t }'
echo "frames:               parallel $p_frames, single $s_frames$([ "$p_frames" = "$s_frames" ] && echo " (equal)" || echo " (DIFFERENT)")"
awk -v p="$p_psnr" -v s="$s_psnr" \
    'BEGIN { printf "PSNR vs source:       parallel %.2f dB, single %.2f dB (difference %.2f dB, target <= 0.3)\n", p, s, s - p }'
}

load() { cut -d' ' -f1 /proc/loadavg; }

floor_part() {
    local sources="${SOURCES:?floor: SOURCES names the files}" source profile count name
    local single pinned before="${BEFORE:+$(realpath "$BEFORE")}"
    command -v taskset >/dev/null || { echo "bench: taskset is missing" >&2; exit 1; }
    echo "machine threads: $(nproc)"
    for source in $sources; do
        for profile in ${PROFILES:-8 25}; do
            name="$(basename "$source")-p$profile"
            rm -f "$work/$name-"*
            echo "bench: $name, the single stream" >&2
            measure_cpu "$name-single" "$encoder" --threads 1 --profile "$profile" "$source" "$work/out.wmv"
            single=$(column "$name-single" 2)
            for count in ${THREADS:-2 4 0}; do
                pinned=()
                [ "$count" -gt 0 ] && pinned=(taskset -c "0-$((count - 1))")
                local threads=$((count > 0 ? count : $(nproc))) from=$(load) i
                echo "bench: $name on $threads threads" >&2
                for ((i = 1; i <= runs; ++i)); do
                    measure_cpu "$name-$count" "${pinned[@]}" "$encoder" --threads "$count" --profile "$profile" \
                        "$source" "$work/out.wmv"
                    [ -z "$before" ] || measure_cpu "$name-$count-before" "${pinned[@]}" "$before" \
                        --threads "$count" --profile "$profile" "$source" "$work/before.wmv"
                done
                awk -v name="$name" -v t="$threads" -v single="$single" -v from="$from" -v to="$(load)" \
                    -v w="$(column "$name-$count" 1)" -v c="$(column "$name-$count" 2)" \
                    -v m="$(column "$name-$count" 3)" \
                    -v bw="$([ -z "$before" ] || column "$name-$count-before" 1)" \
                    -v bc="$([ -z "$before" ] || column "$name-$count-before" 2)" 'BEGIN {
                    printf "%-24s %2d threads: wall %6.2f s = %.2f x the floor (%.2f s), CPU %.2f x the single stream (%.2f s), peak %d MB",
                           name, t, w, w / (single / t), single / t, c / single, single, m / 1024
                    if (bw != "") printf "; before: %.2f x the floor, CPU %.2f x, wall / before %.2f", bw / (single / t), bc / single, w / bw
                    printf " (load %s to %s)\n", from, to }'
            done
        done
    done
}

for part in ${PARTS:-ffmpeg}; do
    case $part in
        ffmpeg) ffmpeg_part ;;
        floor) floor_part ;;
        *) echo "bench: no part named $part" >&2; exit 1 ;;
    esac
done
