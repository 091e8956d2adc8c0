#!/usr/bin/env bash
# What each video profile's file asks of its line: tamblework-encode on the camera-like source of
# bench/sources.sh (640 x 480, 60 s), the synthetic clip (12 s), a noisy high-motion clip and a
# montage of scene cuts, as one stream (--threads 1) and as the default run on all threads.
# Not a test: run it by hand.
#
#   bench/bandwidth.sh [path/to/tamblework-encode]
#   PROFILES="4 0 8" SOURCES="camera480 noise" MODES="single" bench/bandwidth.sh ...
#   KEEP=/some/folder bench/bandwidth.sh ...   # the sources made there once, and kept
#   FREE_ENCODER=/older/build/tamblework-encode bench/bandwidth.sh ...   # the run with no bound
#   LIBRARY=/this/build/engine/libtw_engine.a bench/bandwidth.sh /older/build/...   # today's files
#
# For each profile, source and mode: the mean bitrate over the file and the peak over any stretch
# of the profile's buffer window (5 s), both against the profile's total (the line; targets: peak
# <= 1.02, mean 0.90 to 1.02), every data packet of the file counted whole; the pictures left out
# against the source's at the profile's rate; the longest time without a picture; the video's
# own mean (vkbps) and that of a run with no bound asked for the same (fkbps: it is asked again
# until it comes within 3 %, and stays above where even its coarsest quantizer cannot come down to
# it, so that the two are seen to differ); and the PSNR against the source of both (target: at
# most 0.3 dB below, on the camera-like source): FREE_ENCODER names a build without the line's
# rate control for that, else ffmpeg's encoder stands in (its scaler is the reference's own,
# which flatters it by a dB or two on sharp pictures).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
source "$here/common.sh"
bench_setup "${1:-}" 1 1 ffmpeg ffprobe g++ pkg-config
build="$(dirname "$(dirname "$encoder")")"
library="${LIBRARY:-$build/engine/libtw_engine.a}" # the probe reads files with this engine
[ -f "$library" ] || { echo "bench: no engine library at $library" >&2; exit 1; }
sources="${SOURCES:-camera480 synthetic noise cuts}"
modes="${MODES:-single default}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "bench: building the probe against $library" >&2
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -fPIC -I"$here/.." "$here/bandwidth_probe.cpp" "$library" -o "$work/probe" \
    $(pkg-config --cflags --libs Qt6Core libavformat libavcodec libavutil libswscale libswresample) -pthread

# The video profiles: index, tab, name; with their settings from --details.
if [ -n "${PROFILES:-}" ]; then profiles="$PROFILES"; else
    profiles=$("$encoder" --list | while IFS=$'\t' read -r index name; do
        "$encoder" --details "$index" | grep -q '^Video: none' || echo "$index"; done)
fi

# make_noise SECONDS: a high-motion picture drowned in noise that changes every frame.
make_noise() {
    ffmpeg -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=640x480:rate=30,rotate=a=t*2:c=black,noise=alls=40:allf=t+u" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" \
        -t "$1" -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p -c:a aac -b:a 160k -ac 2 "$work/noise.mp4"
}
# make_cuts SECONDS: a montage of unlike scenes (test charts, a fractal zoom, a grainy picture,
# a turning one), a cut every second and a half.
make_cuts() {
    local inputs=() i=0 filters=""
    local kinds=("testsrc2=size=640x480:rate=30" "mandelbrot=size=640x480:rate=30"
                 "smptebars=size=640x480:rate=30" "rgbtestsrc=size=640x480:rate=30,hue=H=t"
                 "testsrc2=size=640x480:rate=30,noise=alls=2:allf=t,hflip" "yuvtestsrc=size=640x480:rate=30,rotate=a=t")
    local pieces=$(( ($1 * 2 + 2) / 3 ))
    for ((i = 0; i < pieces; ++i)); do
        inputs+=(-f lavfi -t 1.5 -i "${kinds[i % ${#kinds[@]}]},format=yuv420p")
        filters+="[$i:v]"
    done
    ffmpeg -hide_banner -loglevel error -y "${inputs[@]}" -f lavfi -t "$1" -i "sine=frequency=440:sample_rate=48000" \
        -filter_complex "${filters}concat=n=$pieces:v=1:a=0[v]" -map "[v]" -map "$pieces:a" \
        -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p -c:a aac -b:a 160k -ac 2 "$work/cuts.mp4"
}

echo "bench: making the sources" >&2
for source in $sources; do
    if [ -n "${KEEP:-}" ] && [ -f "$KEEP/bandwidth-$source.mp4" ]; then
        ln -sf "$(realpath "$KEEP/bandwidth-$source.mp4")" "$work/$source.mp4"
        continue
    fi
    case $source in
        camera480) make_camera_source 640x480 60 camera480 ;;
        synthetic) make_source 12 && mv "$work/source.mp4" "$work/synthetic.mp4" ;;
        noise) make_noise 20 ;;
        cuts) make_cuts 30 ;;
        *) echo "bench: no source named $source" >&2; exit 1 ;;
    esac
    if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$work/$source.mp4" "$KEEP/bandwidth-$source.mp4"; fi
done

# fit SIZE: the source's picture fitted into the profile's frame, with bars, as the engine does.
fit() {
    local w=${1%x*} h=${1#*x}
    echo "scale=$w:$h:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=$w:$h:(ow-iw)/2:(oh-ih)/2,setsar=1"
}
# psnr FILE SOURCE SIZE FPS: the average PSNR of FILE against SOURCE fitted to SIZE, each picture
# of the file held until the next, as a player shows it.
psnr() {
    ffmpeg -hide_banner -nostats -i "$1" -i "$2" \
        -lavfi "[1:v]$(fit "$3"),fps=$4[s];[0:v]fps=$4[a];[a]setpts=PTS-STARTPTS[a2];[s]setpts=PTS-STARTPTS[b];[a2][b]psnr" \
        -f null - 2>&1 | sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p'
}

# free_run PROFILE VIDEO-KBPS SOURCE CODEC SIZE FPS: $work/free.wmv, the video at that mean
# bitrate with no bound: with FREE_ENCODER, that build of tamblework-encode (one without the
# line's rate control, such as an earlier one) on a copy of the profile at that bitrate, so that
# both pictures are scaled alike; else ffmpeg's encoder, whose scaler is the reference's own.
free_run() {
    local free="${FREE_ENCODER:-}" buffer=""
    # Our WMV 9 encoder always keeps to a line, and no build without one has it: its run with no
    # bound is this build's with the longest buffer a profile may have, a minute, where only the
    # mean binds it.
    if [ "$4" = wmv3 ]; then free="$encoder" buffer='"bufferSeconds": 60, '; fi
    if [ -n "$free" ]; then
        mkdir -p "$work/data/tamblework/profiles"
        "$encoder" --details "$1" | awk -v kbps="$2" -v codec="$4" -v size="$5" -v fps="$6" -v buffer="$buffer" -F': ' '
            /^Key frames:/ { split($2, k, " "); key = k[2] }
            END { split(size, wh, "x")
                  printf "{\"name\": \"Free\", %s\"video\": {\"codec\": \"%s\", \"bitrateKbps\": %d, \"width\": %d, \"height\": %d, \"fps\": %d, \"keyFrameSeconds\": %d}}\n",
                         buffer, codec, (kbps < 16 ? 16 : (kbps > 2000 ? 2000 : kbps)), wh[1], wh[2], fps, key }' > "$work/data/tamblework/profiles/free.json"
        XDG_DATA_HOME="$work/data" "$free" --threads 1 --profile Free "$3" "$work/free.wmv" >/dev/null 2>"$work/stderr.txt" ||
            { cat "$work/stderr.txt" >&2; exit 1; }
    else
        ffmpeg -hide_banner -loglevel error -y -i "$3" -an -c:v "$4" -b:v "${2}k" \
            -vf "$(fit "$5"),fps=$6" -g $((fps * 5)) -pix_fmt yuv420p -f asf "$work/free.wmv"
    fi
}

# video_kbps FILE SECONDS: the mean bitrate of the file's video packets.
video_kbps() {
    ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" |
        awk -v s="$2" '{ b += $1 } END { printf "%d", b * 8 / s / 1000 + 0.5 }'
}
# matched_free_run PROFILE VIDEO-KBPS SOURCE CODEC SIZE FPS: free_run, asked again (twice at most)
# by how far its mean missed, until it is within 3 % of VIDEO-KBPS; an encoder with no bound
# overshoots where its coarsest quantizer cannot come down to the rate. Prints the mean it made.
matched_free_run() {
    local asked=$2 made tries
    for tries in 1 2 3; do
        free_run "$1" "$asked" "$3" "$4" "$5" "$6"
        made=$(video_kbps "$work/free.wmv" "$seconds")
        awk -v m="$made" -v w="$2" 'BEGIN { exit !(m <= w * 1.03 && m >= w * 0.97) }' && break
        [ "$asked" -le 16 ] && [ "$made" -gt "$2" ] && break
        [ "$asked" -ge 2000 ] && [ "$made" -lt "$2" ] && break
        asked=$(awk -v a="$asked" -v m="$made" -v w="$2" 'BEGIN { printf "%d", a * w / (m > 0 ? m : 1) + 0.5 }')
    done
    echo "$made"
}

printf "%-3s %-10s %-7s %6s %7s %6s %7s %6s %6s %6s %7s %6s %6s %7s %7s %6s\n" \
    "#" source mode line mean x peak x pics drop gap vkbps fkbps psnr free dB
for profile in $profiles; do
    details=$("$encoder" --details "$profile")
    line=$(sed -n 's/^Total bitrate: \([0-9]*\) Kbps/\1/p' <<<"$details")
    fps=$(sed -n 's/^Frame rate: \([0-9]*\) frames.*/\1/p' <<<"$details")
    codec=$(sed -n 's/^Video: .*(\(wmv[123]\)).*/\1/p' <<<"$details")
    size=$(sed -n 's/^Frame size: \([0-9]*\) x \([0-9]*\)/\1x\2/p' <<<"$details")
    buffer=$(sed -n 's/.*constant bit rate, \([0-9.]*\) s buffer.*/\1/p' <<<"$details")
    window_ms=$(awk -v s="${buffer:-5}" 'BEGIN { printf "%d", s * 1000 }')
    for source in $sources; do
        input="$work/$source.mp4"
        src_size=$size
        [ -n "$src_size" ] || src_size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$input")
        seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$input")
        for mode in $modes; do
            args=(--profile "$profile")
            [ "$mode" = single ] && args+=(--threads 1)
            "$encoder" "${args[@]}" "$input" "$work/out.wmv" >/dev/null 2>"$work/stderr.txt" ||
                { cat "$work/stderr.txt" >&2; exit 1; }
            read -r mean peak pictures gap _ _ <<<"$("$work/probe" "$work/out.wmv" "$window_ms")"
            # The same mean video bitrate with no bound, for the quality it would have.
            kbps=$(video_kbps "$work/out.wmv" "$seconds")
            free_kbps=$(matched_free_run "$profile" "$kbps" "$input" "$codec" "$src_size" "$fps")
            p=$(psnr "$work/out.wmv" "$input" "$src_size" "$fps")
            f=$(psnr "$work/free.wmv" "$input" "$src_size" "$fps")
            awk -v n="$profile" -v src="$source" -v mode="$mode" -v line="$line" -v mean="$mean" -v peak="$peak" \
                -v pics="$pictures" -v gap="$gap" -v want="$(awk -v s="$seconds" -v f="$fps" 'BEGIN { printf "%d", s * f + 0.5 }')" \
                -v vk="$kbps" -v fk="$free_kbps" -v p="$p" -v f="$f" 'BEGIN {
                printf "%-3s %-10s %-7s %6d %7.1f %6.3f %7.1f %6.3f %6d %6d %7d %6d %6d %7.2f %7.2f %+6.2f\n",
                    n, src, mode, line, mean, mean / line, peak, peak / line, pics, want - pics, gap, vk, fk, p, f, p - f }'
        done
    done
done
