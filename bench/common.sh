# Shared by the benchmarks: sourced, not run. Expects $work (a scratch folder) and, optionally,
# the array pin (a command prefix such as taskset) to be set by the caller.

# make_source SECONDS: $work/source.mp4, SECONDS of 640 x 480 30 fps video with sound.
make_source() {
    ffmpeg -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=640x480:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
        -t "$1" -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac -b:a 160k -ac 2 "$work/source.mp4"
}

# measure NAME COMMAND...: one run; appends "seconds kilobytes" to $work/NAME.
measure() {
    local name="$1"; shift
    "${pin[@]}" /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
        { cat "$work/stderr.txt" >&2; exit 1; }
    cat "$work/time.txt" >> "$work/$name"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# make_camera_source SIZE SECONDS NAME: $work/NAME.mp4, made the way cameras, phones and downloads
# make theirs: x264 with B-frames, CRF 14 tuned for film grain on a grainy picture, the default
# key-frame interval of 250 frames; 30 fps with sound.
make_camera_source() {
    ffmpeg -hide_banner -loglevel error -y \
        -f lavfi -i "testsrc2=size=$1:rate=30,noise=alls=2:allf=t" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
        -t "$2" -c:v libx264 -preset medium -tune grain -crf 14 -bf 3 -g 250 -pix_fmt yuv420p \
        -c:a aac -b:a 160k -ac 2 "$work/$3.mp4"
}

# measure_cpu NAME COMMAND...: one run; appends "wall-seconds cpu-seconds kilobytes" to $work/NAME,
# the CPU time being user and system time together.
measure_cpu() {
    local name="$1"; shift
    "${pin[@]}" /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
        { cat "$work/stderr.txt" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >> "$work/$name"
}

# column FILE N: the median of column N of $work/FILE.
column() { cut -d' ' -f"$2" "$work/$1" | median; }

# bench_setup ENCODER RUNS DEFAULT_RUNS TOOL...: what every benchmark checks first. Sets $encoder
# (the given path, else the build's), $runs, $pin (taskset on $CPUS when set) and $threads, and
# stops when a tool or the encoder is missing.
bench_setup() {
    encoder="$(realpath "${1:-$here/../build/engine/tamblework-encode}")"
    runs="${2:-$3}"
    shift 3
    local tool
    for tool in "$@" /usr/bin/time; do
        command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
    done
    [ -x "$encoder" ] || { echo "bench: no tamblework-encode at $encoder" >&2; exit 1; }
    pin=()
    if [ -n "${CPUS:-}" ]; then
        command -v taskset >/dev/null || { echo "bench: taskset is missing" >&2; exit 1; }
        pin=(taskset -c "$CPUS")
    fi
    threads=$("${pin[@]}" nproc)
}
