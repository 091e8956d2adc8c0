#!/usr/bin/env bash
# Damaged sources against the ffmpeg command line: makes clean 12 s sources in ten formats, damages
# each in several ways (zeroed stretches of many sizes, noise, cuts), converts every damaged file
# with tamblework-encode into a folder that already holds a file of the output's name, and with
# ffmpeg into Windows Media too, then prints the figures:
#   - crashes, hangs and sanitizer reports of tamblework-encode;
#   - failed runs, and among them the ones that replaced the file that was there;
#   - outputs of runs that exited 0 which do not decode without an error;
#   - sources ffmpeg converts for which our output is more than 0.5 s shorter than ffmpeg's.
#
#   bench/damage.sh [-n VARIANTS] [-j JOBS] [-b BINARY] [-k]
#     -n  damaged variants per source (default 20: 10 formats x 20 = 200 damaged sources)
#     -j  conversions at a time (default 4)
#     -b  the tamblework-encode to test (default build/engine/tamblework-encode); a sanitizer
#         build (build-asan) also counts the reports it prints
#     -k  keep the scratch folder
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
variants=20
jobs=4
binary="$here/build/engine/tamblework-encode"
keep=0
while getopts "n:j:b:k" option; do
    case "$option" in
    n) variants="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    b) binary="$OPTARG" ;;
    k) keep=1 ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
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
    local ours=0 ffmpegExit=0
    timeout -k 5 180 "$binary" --threads 2 --profile 0 "$source" "$out" >/dev/null 2>"$work/out/$name/stderr" || ours=$?
    local replaced=0 errors=- seconds=- refSeconds=- sanitizer=0
    grep -q -E "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:" "$work/out/$name/stderr" && sanitizer=1
    if [ "$ours" -ne 0 ]; then
        cmp -s "$sentinel" "$out" || replaced=1
    else
        errors=$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1 | wc -l)
        seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out" 2>/dev/null || echo 0)
    fi
    timeout -k 5 180 ffmpeg -nostdin -v quiet -y -i "$source" -c:v wmv2 -s 320x240 -r 30 -b:v 292k \
        -c:a wmav2 -ar 44100 -ac 2 -b:a 48k "$ref" || ffmpegExit=$?
    [ "$ffmpegExit" -eq 0 ] && refSeconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$ref" 2>/dev/null || echo 0)
    echo "$name $ours $replaced $errors ${seconds:-0} $ffmpegExit ${refSeconds:-0} $sanitizer" >"$work/results/$name"
    rm -f "$ref"
}
export -f convert_one
export work binary

find "$work/damaged" -type f -print0 | sort -z | xargs -0 -P "$jobs" -I{} bash -c 'convert_one "$1"' _ {}

cat "$work/results"/* | sort >"$work/all.txt"
awk '
    { total++ }
    $2 >= 124 && $2 != 130 { if ($2 == 124 || $2 == 137) hangs++; else crashes++; print "  crash or hang: " $1 " (exit " $2 ")" }
    $8 == 1 { sanitizer++; print "  sanitizer report: " $1 }
    $2 != 0 { failed++ }
    $2 != 0 && $3 == 1 { replaced++; print "  existing file replaced by a failed run: " $1 }
    $2 == 0 { succeeded++ }
    $2 == 0 && $4 > 0 { undecodable++; print "  exit 0 but does not decode cleanly: " $1 " (" $4 " error lines)" }
    $6 == 0 { ffmpegConverted++ }
    $6 == 0 && ($2 != 0 || $5 < $7 - 0.5) { shorter++; printf "  shorter than ffmpeg by more than 0.5 s: %s (ours %s, ffmpeg %s)\n", $1, ($2 == 0 ? $5 " s" : "failed"), $7 " s" }
    $6 == 0 && $2 == 0 && $5 >= $7 - 0.5 { atLeast++ }
    $6 != 0 && $2 == 0 { oursOnly++ }
    END {
        printf "damaged sources:                                 %d\n", total
        printf "crashes / hangs / sanitizer reports:             %d / %d / %d\n", crashes, hangs, sanitizer
        printf "failed runs (exit 1):                            %d\n", failed
        printf "  of which replaced the existing file:           %d\n", replaced
        printf "runs that exited 0:                              %d\n", succeeded
        printf "  of which do not decode without an error:       %d\n", undecodable
        printf "sources the ffmpeg command line converts:        %d\n", ffmpegConverted
        printf "  ours at least as long, less 0.5 s:             %d\n", atLeast
        printf "  ours shorter, or failed:                       %d\n", shorter
        printf "sources only we convert:                         %d\n", oursOnly
    }' "$work/all.txt"
