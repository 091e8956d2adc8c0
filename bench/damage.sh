#!/usr/bin/env bash
# Damaged and hostile sources against the ffmpeg command line. Makes clean 12 s sources in ten
# formats and damages each in several ways (zeroed stretches of many sizes, noise, cuts); adds
# sources that fight back: timestamps that jump forward and back by up to a million seconds,
# headers announcing durations up to ten years (a 1920 x 1080 one among them), raw elementary
# streams without timestamps, 0.5 % of the bytes flipped in ASF, FLV, MP4, MKV and TS. Converts
# every one with tamblework-encode into a folder that already holds a file of the output's name,
# and with ffmpeg into Windows Media too; stops a second run of ours with SIGTERM part way. Then
# prints the figures:
#   - crashes, hangs and sanitizer reports of tamblework-encode;
#   - failed runs, and among them the ones that replaced the file that was there;
#   - outputs of runs that exited 0 which do not decode without an error;
#   - sources ffmpeg converts for which our output is more than 0.5 s shorter than ffmpeg's,
#     and those for which it is more than 0.5 s longer;
#   - the longest run against ffmpeg's, and the runs longer than 10 times ffmpeg's plus 10 s;
#   - the peak memory of our runs;
#   - how long a run took to end after SIGTERM, the longest.
#
#   bench/damage.sh [-n VARIANTS] [-j JOBS] [-t THREADS] [-b BINARY] [-k]
#     -n  damaged variants per source (default 20: 10 formats x 20 = 200 damaged sources, and
#         as many flipped-byte variants per format as a fifth of that)
#     -j  conversions at a time (default 4)
#     -t  threads for each of our runs (default 2: one stream; 0: every core, in segments)
#     -b  the tamblework-encode to test (default build/engine/tamblework-encode); a sanitizer
#         build (build-asan) also counts the reports it prints
#     -k  keep the scratch folder
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
variants=20
jobs=4
threads=2
binary="$here/build/engine/tamblework-encode"
keep=0
while getopts "n:j:t:b:k" option; do
    case "$option" in
    n) variants="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    t) threads="$OPTARG" ;;
    b) binary="$OPTARG" ;;
    k) keep=1 ;;
    *) sed -n '2,25p' "$0" >&2; exit 2 ;;
    esac
done
binary="$(realpath "$binary")"
[ -x "$binary" ] || { echo "no $binary: build first (make build)" >&2; exit 1; }

work="$(mktemp -d)"
[ "$keep" = 1 ] && echo "scratch folder: $work" >&2 || trap 'rm -rf "$work"' EXIT
mkdir -p "$work/clean" "$work/damaged" "$work/results"

quiet=(ffmpeg -nostdin -hide_banner -loglevel error -y)
video=(-f lavfi -i "testsrc2=size=320x240:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100")
tone=(-f lavfi -i "sine=frequency=440:sample_rate=44100")
length=(-t 12)
# One clean source per format, as cameras, phones, recorders and download sites make them.
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$work/clean/src.mp4"
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$work/clean/src.mov"
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v mpeg4 -q:v 4 -c:a libvorbis "$work/clean/src.mkv"
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v libvpx -b:v 500k -c:a libvorbis "$work/clean/src.webm"
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v mpeg4 -q:v 4 -c:a libmp3lame "$work/clean/src.avi"
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v mpeg2video -b:v 1M -c:a mp2 "$work/clean/src.ts"
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v wmv2 -b:v 500k -c:a wmav2 "$work/clean/src.wmv"
"${quiet[@]}" "${tone[@]}" "${length[@]}" -c:a libmp3lame "$work/clean/src.mp3"
"${quiet[@]}" "${tone[@]}" "${length[@]}" -c:a flac "$work/clean/src.flac"
"${quiet[@]}" "${tone[@]}" "${length[@]}" -c:a libvorbis "$work/clean/src.ogg"

# Damage, the same for the same -n: zeroed stretches from a few bytes to a third of the file,
# noise, a cut, several small stretches. The first 2 % stay, so most files still open.
RANDOM=10
for clean in "$work/clean"/*; do
    ext="${clean##*.}"
    size=$(stat -c %s "$clean")
    for ((v = 0; v < variants; ++v)); do
        out="$work/damaged/$ext-$v.$ext"
        cp "$clean" "$out"
        kind=$((v % 5))
        spot=$(((RANDOM * 32768 + RANDOM) % (size - size / 50) + size / 50))
        case "$kind" in
        0 | 1) # one zeroed stretch: small ones, or up to a third of the file
            span=$((kind == 0 ? RANDOM % 4096 + 16 : (RANDOM * 32768 + RANDOM) % (size / 3) + 1))
            dd if=/dev/zero of="$out" bs=1 seek="$spot" count="$span" conv=notrunc status=none ;;
        2) # noise
            span=$(((RANDOM * 32768 + RANDOM) % (size / 10) + 1))
            head -c "$span" /dev/urandom | dd of="$out" bs=1 seek="$spot" conv=notrunc status=none ;;
        3) # cut off
            truncate -s "$spot" "$out" ;;
        4) # many small stretches
            for ((k = 0; k < 12; ++k)); do
                at=$(((RANDOM * 32768 + RANDOM) % (size - size / 50) + size / 50))
                dd if=/dev/zero of="$out" bs=1 seek="$at" count=$((RANDOM % 512 + 1)) conv=notrunc status=none
            done ;;
        esac
    done
done

# Sources that fight back, made from clean ones with the stream copied.
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$work/clean/h264.mkv"
"${quiet[@]}" "${video[@]}" "${length[@]}" -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$work/clean/h264.flv"
"${quiet[@]}" -f lavfi -i "testsrc2=size=1920x1080:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 6 \
    -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac "$work/clean/hd.mkv"
# Jumps: every video packet from the Kth on moved by J seconds; back jumps start the video J
# ahead and bring it back at the Kth. FLV, Matroska and ASF count in milliseconds, TS in 90 kHz.
jump() { # SOURCE OUT K SECONDS TICKS-A-SECOND
    local shift=$(($4 * $5)) expr
    if [ "$4" -ge 0 ]; then
        expr="if(gte(N\,$3)\,PTS+$shift\,PTS)"
        dexpr="if(gte(N\,$3)\,DTS+$shift\,DTS)"
    else
        expr="if(lt(N\,$3)\,PTS+${shift#-}\,PTS)"
        dexpr="if(lt(N\,$3)\,DTS+${shift#-}\,DTS)"
    fi
    "${quiet[@]}" -i "$1" -map 0 -c copy -bsf:v "setts=pts=$expr:dts=$dexpr" "$2" || rm -f "$2"
}
for seconds in 100 10000 1000000 -100 -1000000; do
    for at in 1 $((RANDOM % 200 + 20)); do
        jump "$work/clean/h264.flv" "$work/damaged/jump$seconds-at$at.flv" "$at" "$seconds" 1000
        jump "$work/clean/h264.mkv" "$work/damaged/jump$seconds-at$at.mkv" "$at" "$seconds" 1000
        jump "$work/clean/src.wmv" "$work/damaged/jump$seconds-at$at.wmv" "$at" "$seconds" 1000
        jump "$work/clean/src.ts" "$work/damaged/jump$seconds-at$at.ts" "$at" "$seconds" 90000
    done
done
# Durations announced in the header: a day, a month, a year, ten years.
for days in 1 30 365 3650; do
    for clean in src.mkv src.wmv src.mp4 h264.flv hd.mkv; do
        out="$work/damaged/announce$days-$clean"
        cp "$work/clean/$clean" "$out"
        python3 - "$out" "$days" <<'PY'
import struct, sys
path, days = sys.argv[1], int(sys.argv[2])
seconds = days * 86400.0
data = bytearray(open(path, 'rb').read())
if path.endswith('.mkv'):  # Duration, a big-endian double in the segment's ticks (ms)
    at = data.find(b'\x44\x89\x88')
    data[at + 3:at + 11] = struct.pack('>d', seconds * 1000)
elif path.endswith('.wmv'):  # play and send durations of the file properties, 100 ns
    at = data.find(bytes.fromhex('A1DCAB8C47A9CF118EE400C00C205365')) + 16 + 8 + 16 + 8 + 8 + 8
    data[at:at + 16] = struct.pack('<QQ', int(seconds * 1e7), int(seconds * 1e7))
elif path.endswith('.mp4'):  # the movie header's 32-bit duration, as far as it goes
    at = data.find(b'mvhd')
    scale = struct.unpack('>I', data[at + 16:at + 20])[0]
    data[at + 20:at + 24] = struct.pack('>I', min(0xFFFFFFFF, int(seconds * scale)))
elif path.endswith('.flv'):  # onMetaData's duration, a big-endian double in seconds
    at = data.find(b'duration')
    data[at + 9:at + 17] = struct.pack('>d', seconds)
open(path, 'wb').write(data)
PY
    done
done
# Raw elementary streams: no container, no timestamps.
"${quiet[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25" -t 3 -c:v libx264 -preset veryfast -f h264 "$work/damaged/raw.h264"
"${quiet[@]}" -f lavfi -i "testsrc2=size=320x240:rate=30" -t 3 -c:v libx264 -preset veryfast -bf 3 -f h264 "$work/damaged/raw-bframes.h264"
"${quiet[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25" -t 3 -c:v libx265 -preset ultrafast -f hevc "$work/damaged/raw.hevc" 2>/dev/null || true
"${quiet[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25" -t 3 -c:v mpeg4 -f m4v "$work/damaged/raw.m4v"
"${quiet[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25" -t 3 -c:v mpeg2video -f mpeg2video "$work/damaged/raw.m2v"
"${quiet[@]}" "${tone[@]}" -t 3 -c:a aac -f adts "$work/damaged/raw.aac"
# Low frame rates with B-frames, complete.
"${quiet[@]}" -f lavfi -i "testsrc2=size=320x240:rate=1" -t 10 -c:v libx264 -preset veryfast -bf 3 -g 5 "$work/damaged/bframes-1fps.mp4"
# Flipped bytes: 0.5 % of the bytes after the first 2 % take a random value.
flips=$((variants / 5 > 0 ? variants / 5 : 1))
for clean in src.wmv h264.flv src.mp4 src.mkv src.ts; do
    for ((v = 0; v < flips; ++v)); do
        python3 - "$work/clean/$clean" "$work/damaged/flipped$v-$clean" "$v" <<'PY'
import random, sys
source, out, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = bytearray(open(source, 'rb').read())
rng = random.Random(seed * 7919 + len(data))
start = len(data) // 50
for _ in range(len(data) // 200):
    data[rng.randrange(start, len(data))] = rng.randrange(256)
open(out, 'wb').write(data)
PY
    done
done

# One damaged source: a line "name ours-exit replaced decode-errors ours-seconds ffmpeg-exit
# ffmpeg-seconds sanitizer".
convert_one() {
    local source="$1" name out ref sentinel
    name="$(basename "$source")"
    mkdir -p "$work/out/$name"
    out="$work/out/$name/out.wmv"
    ref="$work/out/$name/ref.wmv"
    sentinel="$work/out/$name/sentinel"
    printf 'an existing file that a failed run must leave as it is\n' >"$sentinel"
    cp "$sentinel" "$out"
    local ours=0 ffmpegExit=0 start end oursWall ffmpegWall peak stopMs=-
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/out/$name/peak" timeout -k 5 180 "$binary" --threads "$threads" --profile 0 \
        "$source" "$out" >/dev/null 2>"$work/out/$name/stderr" || ours=$?
    end=$(date +%s%N)
    oursWall=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }')
    peak=$(tail -n 1 "$work/out/$name/peak" 2>/dev/null | grep -E '^[0-9]+$' || echo 0)
    local replaced=0 errors=- seconds=- refSeconds=- sanitizer=0
    grep -q -E "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:" "$work/out/$name/stderr" && sanitizer=1
    if [ "$ours" -ne 0 ]; then
        cmp -s "$sentinel" "$out" || replaced=1
    else
        errors=$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1 | wc -l)
        seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out" 2>/dev/null || echo 0)
    fi
    start=$(date +%s%N)
    timeout -k 5 180 ffmpeg -nostdin -v quiet -y -i "$source" -c:v wmv2 -s 320x240 -r 30 -b:v 292k \
        -c:a wmav2 -ar 44100 -ac 2 -b:a 48k "$ref" || ffmpegExit=$?
    end=$(date +%s%N)
    ffmpegWall=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }')
    [ "$ffmpegExit" -eq 0 ] && refSeconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$ref" 2>/dev/null || echo 0)
    # Stop: a second run of ours gets SIGTERM after a moment, at a different point for each
    # source; how long it takes to end from there, when it was still running.
    local pid delay
    delay=$(awk -v n="$(printf '%s' "$name" | cksum | cut -d' ' -f1)" 'BEGIN { printf "%.2f", 0.1 + (n % 10) / 10 }')
    "$binary" --threads "$threads" --profile 0 "$source" "$work/out/$name/stopped.wmv" >/dev/null 2>&1 &
    pid=$!
    sleep "$delay"
    if kill -0 "$pid" 2>/dev/null; then
        start=$(date +%s%N)
        kill -TERM "$pid" 2>/dev/null || true
        local waited=0
        while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 3000 ]; do sleep 0.01; waited=$((waited + 10)); done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        end=$(date +%s%N)
        stopMs=$(((end - start) / 1000000))
    else
        wait "$pid" 2>/dev/null || true
    fi
    echo "$name $ours $replaced $errors ${seconds:-0} $ffmpegExit ${refSeconds:-0} $sanitizer $oursWall $ffmpegWall $peak $stopMs" >"$work/results/$name"
    rm -f "$ref" "$work/out/$name/stopped.wmv"
}
export -f convert_one
export work binary threads

find "$work/damaged" -type f -print0 | sort -z | xargs -0 -P "$jobs" -I{} bash -c 'convert_one "$1"' _ {}

cat "$work/results"/* | sort >"$work/all.txt"
awk '
    # How long the content of each source is: what its clean source held.
    function content(name) {
        if (name ~ /hd\.mkv$/) return 6
        if (name ~ /^raw/) return 3
        if (name ~ /^bframes-1fps/) return 10
        return 12
    }
    { total++ }
    $2 >= 124 && $2 != 130 { if ($2 == 124 || $2 == 137) hangs++; else crashes++; print "  crash or hang: " $1 " (exit " $2 ")" }
    $8 == 1 { sanitizer++; print "  sanitizer report: " $1 }
    $2 != 0 { failed++ }
    $2 != 0 && $3 == 1 { replaced++; print "  existing file replaced by a failed run: " $1 }
    $2 == 0 { succeeded++ }
    $2 == 0 && $4 > 0 { undecodable++; print "  exit 0 but does not decode cleanly: " $1 " (" $4 " error lines)" }
    $6 == 0 { ffmpegConverted++ }
    # Shorter than ffmpeg is fine where ffmpeg followed damaged timestamps past the content and
    # ours is no longer than the content.
    $6 == 0 && $2 == 0 && $5 < $7 - 0.5 && $7 > content($1) + 0.5 && $5 <= content($1) + 0.5 { pastContent++ }
    $6 == 0 && ($2 != 0 || ($5 < $7 - 0.5 && !($7 > content($1) + 0.5 && $5 <= content($1) + 0.5))) { shorter++; printf "  shorter than ffmpeg by more than 0.5 s: %s (ours %s, ffmpeg %s)\n", $1, ($2 == 0 ? $5 " s" : "failed"), $7 " s" }
    $2 == 0 && $5 > content($1) + 0.5 { pastOurs++; printf "  longer than the content by more than 0.5 s: %s (ours %s s, content %s s)\n", $1, $5, content($1) }
    $6 == 0 && $2 == 0 && $5 >= $7 - 0.5 { atLeast++ }
    $6 == 0 && $2 == 0 && $5 > $7 + 0.5 { longer++; printf "  longer than ffmpeg by more than 0.5 s: %s (ours %s s, ffmpeg %s s)\n", $1, $5, $7 }
    $6 != 0 && $2 == 0 { oursOnly++ }
    {
        slow = $9 > 10 * $10 + 10
        if (slow) { slowRuns++; printf "  longer than 10 x ffmpeg + 10 s: %s (ours %s s, ffmpeg %s s)\n", $1, $9, $10 }
        if ($9 - $10 > worstExtra) { worstExtra = $9 - $10; worstName = $1; worstOurs = $9; worstTheirs = $10 }
        if ($9 > longestOurs) { longestOurs = $9; longestName = $1; longestTheirs = $10 }
        if ($11 > peak) { peak = $11; peakName = $1 }
        if ($12 != "-") { stopped++; if ($12 > stopWorst) { stopWorst = $12; stopName = $1 } if ($12 > 1000) { stopSlow++; print "  ended more than 1 s after SIGTERM: " $1 " (" $12 " ms)" } }
        oursTotal += $9; theirsTotal += $10
    }
    END {
        printf "damaged sources:                                 %d\n", total
        printf "crashes / hangs / sanitizer reports:             %d / %d / %d\n", crashes, hangs, sanitizer
        printf "failed runs (exit 1):                            %d\n", failed
        printf "  of which replaced the existing file:           %d\n", replaced
        printf "runs that exited 0:                              %d\n", succeeded
        printf "  of which do not decode without an error:       %d\n", undecodable
        printf "sources the ffmpeg command line converts:        %d\n", ffmpegConverted
        printf "  ours at least as long, less 0.5 s:             %d\n", atLeast
        printf "  ours shorter where ffmpeg ran past the content: %d\n", pastContent
        printf "  ours shorter otherwise, or failed:             %d\n", shorter
        printf "  ours longer by more than 0.5 s:                %d\n", longer
        printf "sources only we convert:                         %d\n", oursOnly
        printf "our outputs longer than the content, less 0.5 s: %d\n", pastOurs
        printf "longest run:                                     %.2f s (%s; ffmpeg %.2f s)\n", longestOurs, longestName, longestTheirs
        printf "most behind ffmpeg:                              %.2f s (%s: ours %.2f s, ffmpeg %.2f s)\n", worstExtra, worstName, worstOurs, worstTheirs
        printf "runs longer than 10 x ffmpeg + 10 s:             %d\n", slowRuns
        printf "all runs, ours / ffmpeg:                         %.1f s / %.1f s\n", oursTotal, theirsTotal
        printf "peak memory:                                     %.0f MB (%s)\n", peak / 1024, peakName
        printf "runs stopped with SIGTERM part way:              %d, the slowest to end %d ms (%s)\n", stopped, stopWorst, stopName
        printf "  of which took more than 1 s:                   %d\n", stopSlow
    }' "$work/all.txt"
