#!/usr/bin/env bash
# The audio of a run on many threads: the wall time of tamblework-encode on a minute of 640 x 480
# video with sound, paired run by run with another build's (BASE), and the checks that the
# audio is the single stream's: every audio packet the same (timestamp, size, bytes) and both
# streams' packets in the same order in the file. Not a test: run it by hand.
#
#   bench/audio.sh [path/to/tamblework-encode] [runs]
#   BASE=path/to/other/tamblework-encode bench/audio.sh ...   # paired against that build
#   SOURCE=clip.mp4 THREADS=8 PROFILE=8 bench/audio.sh ...    # another source, threads, profile
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/common.sh
source "$here/common.sh"
bench_setup "${1:-}" "${2:-}" 5 ffmpeg ffprobe

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

threads_used=${THREADS:-16}
profile=${PROFILE:-8}
if [ -n "${SOURCE:-}" ]; then
    source_file=$SOURCE
else
    echo "bench: making the source clip (1 minute)" >&2
    make_source 60
    source_file=$work/source.mp4
fi

for ((i = 1; i <= runs; ++i)); do
    echo "bench: run $i of $runs (load: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
    [ -n "${BASE:-}" ] && measure base "$BASE" --threads "$threads_used" --profile "$profile" "$source_file" "$work/base.wmv"
    measure engine "$encoder" --threads "$threads_used" --profile "$profile" "$source_file" "$work/engine.wmv"
done
echo "bench: the single stream" >&2
measure single "$encoder" --threads 1 --profile "$profile" "$source_file" "$work/single.wmv"

# audio_packets FILE: one line per audio packet: timestamp, size and checksum.
audio_packets() { ffmpeg -v error -i "$1" -map 0:a -c copy -f framemd5 - | grep -v '^#'; }
# packet_order FILE: stream and timestamp of every packet, in file order.
packet_order() { ffprobe -v error -show_entries packet=stream_index,pts -of csv "$1"; }

echo "threads: $threads_used, profile $profile, source $(basename "$source_file")"
echo "engine median:      $(column engine 1) s, peak $(column engine 2) KB"
if [ -n "${BASE:-}" ]; then
    echo "base median:        $(column base 1) s, peak $(column base 2) KB"
    paste -d' ' <(cut -d' ' -f1 "$work/base") <(cut -d' ' -f1 "$work/engine") |
        awk '{ printf "  pair %d: base %s s, engine %s s\n", NR, $1, $2 }'
fi
packets=$(audio_packets "$work/single.wmv" | wc -l)
differing=$(diff <(audio_packets "$work/single.wmv") <(audio_packets "$work/engine.wmv") | grep -c '^>' || true)
echo "audio packets:      $packets, of which $differing differ from the single stream's (target 0)"
if diff -q <(packet_order "$work/single.wmv") <(packet_order "$work/engine.wmv") >/dev/null; then
    echo "packet order:       the single stream's"
else
    echo "packet order:       differs from the single stream's"
fi
