#!/usr/bin/env bash
# Our Windows Media Video 9 encoder, in two parts (PARTS="library product" by default).
#
# library: the encoder by itself on the camera-like 640 x 480 source of bench/sources.sh (and
# the synthetic moving texture) at fixed quantizers, one core. Prints the encoder's pictures per
# second (its own CPU time, the source's decoding left out), the bitrate at 30 fps and the luma
# PSNR, and fails when FFmpeg's wmv3 decoder returns other pictures than the encoder's own
# reconstruction.
#
# product: tamblework-encode's WMV 9 (profile 25) against its WMV 8 (profile 8) at the same
# rate and size (936 Kbps video, 640 x 480), on the camera-like 640 x 480 and 1920 x 1080
# sources and the synthetic one: the Y-PSNR of each against the source scaled the same way
# (letterboxed where it is wider), the video bitrate, the mean and the peak over the 5 s buffer
# window against the line, the pictures left out; the bitrate at which WMV 9 gives WMV 8's PSNR
# (from runs at lower rates); the single stream's CPU time; the default run on all threads
# against the floor (the single stream's CPU time over the threads) and its peak memory against
# WMV 8's. Every file is decoded with ffmpeg -xerror and must say nothing at warning level.
#
# long: every built-in WMV 9 profile on a 10-minute camera-like source (LONG_SECONDS), in one stream
# and as the default run on all threads, through the whole product path: every picture FFmpeg's
# decoder returns from the file must be the one the encoder made for it, bit for bit.
#
# Not a test: run it by hand.
#
#   bench/wmv9.sh [path/to/tamblework-encode]
#   PICTURES=300 QUANTIZERS="4 8 16" SOURCES="camera480 synthetic" PARTS=library bench/wmv9.sh
#   PARTS=product SOURCES="camera480" RATES="0.5 0.7" bench/wmv9.sh
#   PARTS=long LONG_SECONDS=600 bench/wmv9.sh
#   KEEP=/some/folder bench/wmv9.sh   # the sources made there once, and kept
#   TAMBLEWORK_WMV9_B_PICTURES=1 PARTS=product bench/wmv9.sh   # the product with B pictures
#   TOOLS=tables,nonuniform,fourmv,rd,fineuv,b PARTS=library bench/wmv9.sh   # the library with them
#   TOOLS=tables,nonuniform,fourmv,rd,fineuv,sizes PARTS=library bench/wmv9.sh   # and transform sizes chosen
#   PROFILE=callgrind bench/wmv9.sh   # where the library's time goes (or PROFILE=perf)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
# shellcheck source=bench/common.sh
source "$here/common.sh"
pictures="${PICTURES:-150}"
quantizers="${QUANTIZERS:-4 8 16}"
parts="${PARTS:-library product}"
for tool in ffmpeg ffprobe g++ pkg-config taskset; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

library_part() {
    local sources="${SOURCES:-camera480 synthetic}" source input seconds kept q
    # Built here, optimised as the library is in a release build, from the library's own sources.
    echo "bench: building the driver" >&2
    # shellcheck disable=SC2046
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
}

# y_psnr OUTPUT SOURCE: the luma PSNR of OUTPUT against SOURCE scaled into 640 x 480 as the
# engine places it (its shape kept, black bars where it is wider), picture by picture as they
# are shown at 30 a second (a picture left out counts as the one before it staying on screen).
# Both go through raw pictures first: the psnr filter pairs its inputs by time, and the file's
# times, kept to the millisecond, fall a hair before the source's on two pictures of three,
# which it then pairs with the picture before.
y_psnr() {
    local a="$work/out.fifo" b="$work/ref.fifo" said
    rm -f "$a" "$b"
    mkfifo "$a" "$b"
    ffmpeg -v error -i "$1" -vf setpts=PTS-STARTPTS -vsync cfr -r 30 -f rawvideo -pix_fmt yuv420p -y "$a" &
    ffmpeg -v error -i "$2" -vsync cfr -r 30 -pix_fmt yuv420p -f rawvideo -y \
        -vf "setpts=PTS-STARTPTS,scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2" \
        "$b" 2>/dev/null &
    said=$(ffmpeg -hide_banner -nostats -f rawvideo -pix_fmt yuv420p -s 640x480 -r 30 -i "$a" \
        -f rawvideo -pix_fmt yuv420p -s 640x480 -r 30 -i "$b" -lavfi "[0:v][1:v]psnr=shortest=1" -f null - 2>&1)
    wait
    rm -f "$a" "$b"
    sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' <<<"$said"
}

# video_kbps FILE: the video's bitrate over its pictures' span.
video_kbps() {
    # Decode times: a reader leaves the presentation times of a stream with B pictures unknown.
    ffprobe -v error -select_streams v:0 -show_entries packet=dts_time,size -of csv=p=0 "$1" |
        awk -F, '{ n++; bytes += $2; if (n == 1) first = $1; last = $1 }
                 END { printf "%.0f\n", bytes * 8 / (last - first + 1 / 30) / 1000 }'
}

# plays FILE: FFmpeg decodes all of it with no error and says nothing at warning level; and it
# is WMV 9's main profile where it is WMV 9. The one thing it is let say is ffmpeg's own note
# that it guessed the sound's channel layout, which the container's WMA format has no room for.
plays() {
    local said kind
    said=$(ffmpeg -hide_banner -v warning -xerror -i "$1" -f null - 2>&1) &&
        said=$(grep -v '^Guessed Channel Layout for Input Stream' <<<"$said" || true) && [ -z "$said" ] ||
        { echo "bench: $1 does not decode cleanly: $said" >&2; exit 1; }
    kind=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile -of csv=p=0 "$1")
    case $kind in
        wmv3,Main | wmv2*) ;;
        *) echo "bench: $1 is $kind" >&2; exit 1 ;;
    esac
}

# custom_profile KBPS: a WMV 9 profile like profile 25 at another video rate; prints its name.
custom_profile() {
    local name="WMV 9 at $1"
    printf '{"name": "%s", "video": {"codec": "wmv3", "bitrateKbps": %d, "width": 640, "height": 480,
 "fps": 30, "keyFrameSeconds": 3}, "audio": {"codec": "wmav2", "bitrateKbps": 64, "sampleRate": 44100,
 "channels": 2}}\n' "$name" "$1" > "$XDG_DATA_HOME/tamblework/profiles/wmv9-$1.json"
    echo "$name"
}

product_part() {
    bench_setup "${1:-}" 1 1 ffmpeg ffprobe g++ pkg-config
    local all sources source input frames share rate name match
    local wmv8=8 wmv9=25 kbps=936 rates="${RATES:-0.5 0.6 0.7 0.85}"
    local p8 p9 p9s k8 k9 line8 line9 probe_library
    all=$(nproc)
    sources="${SOURCES:-camera480 camera1080 synthetic}"
    export XDG_DATA_HOME="$work/data"
    mkdir -p "$XDG_DATA_HOME/tamblework/profiles"
    probe_library="$(dirname "$(dirname "$encoder")")/engine/libtw_engine.a"
    echo "bench: building the line's probe" >&2
    # shellcheck disable=SC2046
    g++ -std=c++20 -O2 -fPIC -I"$root" "$here/bandwidth_probe.cpp" "$probe_library" -o "$work/probe" \
        $(pkg-config --cflags --libs Qt6Core libavformat libavcodec libavutil libswscale libswresample) -pthread
    "$encoder" --details "$wmv9" | grep -q '^Video: .*(wmv3)' ||
        { echo "bench: profile $wmv9 is not WMV 9" >&2; exit 1; }
    echo "machine threads: $all"
    for source in $sources; do
        input="$work/$source.mp4"
        if [ -n "${KEEP:-}" ] && [ -f "$KEEP/$source.mp4" ]; then
            ln -sf "$(realpath "$KEEP/$source.mp4")" "$input"
        else
            echo "bench: making $source" >&2
            case $source in
                synthetic) make_source 60 && mv "$work/source.mp4" "$input" ;;
                camera480) make_camera_source 640x480 60 camera480 ;;
                camera1080) make_camera_source 1920x1080 30 camera1080 ;;
                *) echo "bench: no source named $source" >&2; exit 1 ;;
            esac
            if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$input" "$KEEP/"; fi
        fi
        frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
            -of csv=p=0 "$input")
        echo "bench: $source, WMV 8 and WMV 9 at $kbps Kbps" >&2
        rm -f "$work/$source-"*
        measure_cpu "$source-wmv8" "$encoder" --profile "$wmv8" "$input" "$work/wmv8.wmv"
        measure_cpu "$source-wmv9" "$encoder" --profile "$wmv9" "$input" "$work/wmv9.wmv"
        measure_cpu "$source-wmv9-single" "$encoder" --threads 1 --profile "$wmv9" "$input" "$work/wmv9-single.wmv"
        for name in wmv8 wmv9 wmv9-single; do plays "$work/$name.wmv"; done
        p8=$(y_psnr "$work/wmv8.wmv" "$input")
        p9=$(y_psnr "$work/wmv9.wmv" "$input")
        p9s=$(y_psnr "$work/wmv9-single.wmv" "$input")
        k8=$(video_kbps "$work/wmv8.wmv")
        k9=$(video_kbps "$work/wmv9.wmv")
        line8=$("$work/probe" "$work/wmv8.wmv" 5000)
        line9=$("$work/probe" "$work/wmv9.wmv" 5000)
        # The rate at which WMV 9 gives WMV 8's PSNR: runs at lower rates, and the line between
        # the two that bracket it.
        : > "$work/$source-curve"
        for share in $rates; do
            rate=$(awk -v s="$share" -v k="$kbps" 'BEGIN { printf "%d", s * k }')
            name=$(custom_profile "$rate")
            echo "bench: $source, WMV 9 at $rate Kbps" >&2
            "$encoder" -q --profile "$name" "$input" "$work/curve.wmv"
            plays "$work/curve.wmv"
            echo "$rate $(y_psnr "$work/curve.wmv" "$input")" >> "$work/$source-curve"
        done
        echo "$kbps $p9" >> "$work/$source-curve"
        match=$(sort -n "$work/$source-curve" | awk -v target="$p8" -v full="$kbps" '
            { r[NR] = $1; p[NR] = $2 }
            END { for (i = 1; i <= NR; ++i) if (p[i] >= target) {
                      if (i == 1) { printf "<= %d Kbps, %.2f of the rate", r[1], r[1] / full; exit }
                      m = r[i - 1] + (r[i] - r[i - 1]) * (target - p[i - 1]) / (p[i] - p[i - 1])
                      printf "%.0f Kbps, %.2f of the rate", m, m / full; exit }
                  printf "above %d Kbps", full }')
        awk -v source="$source" -v threads="$all" -v frames="$frames" -v p8="$p8" -v p9="$p9" -v p9s="$p9s" \
            -v k8="$k8" -v k9="$k9" -v line8="$line8" -v line9="$line9" -v found="$match" \
            -v curve="$(sort -n "$work/$source-curve" | awk '{ printf "%s%d: %.2f", (NR > 1 ? ", " : ""), $1, $2 }')" \
            -v w8="$(column "$source-wmv8" 1)" -v m8="$(column "$source-wmv8" 3)" \
            -v w9="$(column "$source-wmv9" 1)" -v c9="$(column "$source-wmv9" 2)" -v m9="$(column "$source-wmv9" 3)" \
            -v sw="$(column "$source-wmv9-single" 1)" -v sc="$(column "$source-wmv9-single" 2)" \
            -v sm="$(column "$source-wmv9-single" 3)" 'BEGIN {
            split(line8, l8, " "); split(line9, l9, " ")
            printf "\n%s (%d pictures; default runs on %d threads)\n", source, frames, threads
            printf "  WMV 8 (profile 8):  Y-PSNR %6.2f dB  video %4d Kbps  file mean %6.1f, 5 s peak %6.1f Kbps (line 1000)  pictures %d\n", p8, k8, l8[1], l8[2], l8[3]
            printf "  WMV 9 (profile 25): Y-PSNR %6.2f dB  video %4d Kbps  file mean %6.1f, 5 s peak %6.1f Kbps (line 1000)  pictures %d\n", p9, k9, l9[1], l9[2], l9[3]
            printf "  WMV 9 - WMV 8:      %+.2f dB (target >= +1.0); one stream %.2f dB\n", p9 - p8, p9s
            printf "  WMV 9 by rate:      %s (Kbps: dB)\n", curve
            printf "  WMV 8 PSNR at:      %s (target <= 0.70)\n", found
            printf "  single stream:      wall %6.2f s  CPU %6.2f s (%.1f pictures/s, decoding included)  peak %d MB\n", sw, sc, frames / sc, sm / 1024
            printf "  default run:        wall %6.2f s  CPU %6.2f s  peak %d MB; WMV 8 wall %.2f s, peak %d MB\n", w9, c9, m9 / 1024, w8, m8 / 1024
            printf "  wall / floor:       %.2f (floor %.2f s: single-stream CPU / %d; target <= 1.3)\n", w9 / (sc / threads), sc / threads, threads
            printf "  peak / WMV 8 peak:  %.2f (target <= 1.2)\n", m9 / m8
        }'
    done
}

long_part() {
    bench_setup "${1:-}" 1 1 ffmpeg g++ pkg-config
    local seconds="${LONG_SECONDS:-600}" input build index mode
    build="$(dirname "$(dirname "$encoder")")"
    echo "bench: building the path's check" >&2
    # shellcheck disable=SC2046
    g++ -std=c++20 -O2 -fPIC -I"$root" "$here/wmv9_path.cpp" "$build/engine/libtw_engine.a" \
        "$build/engine/wmv9/libtw_wmv9.a" -o "$work/wmv9-path" \
        $(pkg-config --cflags --libs Qt6Core libavformat libavcodec libavutil libswscale libswresample) -pthread
    input="$work/camera480-long.mp4"
    if [ -n "${KEEP:-}" ] && [ -f "$KEEP/camera480-${seconds}s.mp4" ]; then
        ln -sf "$(realpath "$KEEP/camera480-${seconds}s.mp4")" "$input"
    else
        echo "bench: making a ${seconds} s camera-like source" >&2
        make_camera_source 640x480 "$seconds" camera480-long
        if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$input" "$KEEP/camera480-${seconds}s.mp4"; fi
    fi
    for index in $("$encoder" --list | while IFS=$'\t' read -r i _; do
        "$encoder" --details "$i" | grep -q '^Video: .*(wmv3)' && echo "$i"; done); do
        for mode in 1 0; do
            echo -n "profile $index, $([ "$mode" = 1 ] && echo "one stream" || echo "default run"), ${seconds} s: "
            "$work/wmv9-path" "$input" "$work/long.wmv" "$index" "$mode" "" 640x480 || exit 1
            plays "$work/long.wmv"
        done
    done
}

for part in $parts; do
    case $part in
        library) library_part ;;
        product) product_part "${1:-}" ;;
        long) long_part "${1:-}" ;;
        *) echo "bench: no part named $part" >&2; exit 1 ;;
    esac
done
