#!/usr/bin/env bash
# CPU time to play a 60-second Ogg Vorbis track through the decoder back end (ring, FFmpeg,
# resampling to S16/48 kHz, ALSA) into a capture device without a clock, against
# `ffmpeg -i track.ogg -f s16le -ar 48000 -` of the same file, both measured in this run.
# Prints the median of RUNS runs of each and the ratio. Usage: bench/pcm_decode.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
BUILD=build-bench
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_BENCH=ON -DBUILD_TESTING=OFF >"$WORK/configure.log" 2>&1 \
  || { cat "$WORK/configure.log"; exit 1; }
cmake --build "$BUILD" -j2 --target pcm_decode_bench >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log"; exit 1; }

# Pink noise at quality 7: about 150 kbit/s, like a real track (a pure tone compresses to ~30).
sox -n -r 44100 -c 2 -C 7 "$WORK/track.ogg" synth 60 pinknoise vol 0.3

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cpu_of() { # command... -> user+sys seconds of the command
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk '{printf "%.3f\n", $1 + $2}' <<<"$t"
}

: >"$WORK/ours"; : >"$WORK/base"
for i in $(seq "$RUNS"); do
  ALSA_CONFIG_PATH=$PWD/bench/alsa-capture.conf ALSA_CAPTURE_FILE=$WORK/cap.raw \
    "$BUILD/bench/pcm_decode_bench" "$WORK/track.ogg" 2>/dev/null | awk '/^result/ {print $3}' >>"$WORK/ours"
  cpu_of ffmpeg -nostdin -v error -i "$WORK/track.ogg" -f s16le -ar 48000 - >>"$WORK/base"
done

ours=$(median <"$WORK/ours")
base=$(median <"$WORK/base")
bytes=$(stat -c %s "$WORK/cap.raw")
echo "captured: $bytes bytes ($(awk -v b="$bytes" 'BEGIN {printf "%.2f", b / 192000}') s of 48 kHz stereo S16)"
echo "decoder back end: ${ours} s CPU (median of $RUNS)"
echo "ffmpeg CLI:       ${base} s CPU (median of $RUNS)"
awk -v o="$ours" -v b="$base" 'BEGIN {printf "ratio back end / ffmpeg: %.2f\n", o / b}'
