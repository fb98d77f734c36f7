#!/usr/bin/env bash
# Makes the small AAC fixtures of tests/data with libvo-aacenc (through
# scripts/aacenc-vo.c) and sox, and their references with faad:
#   aac-lc-mono-32k-mpeg2.aac  mono, 32 kHz, ADTS with the MPEG-2 ID
#   aac-lc-stereo-48k.aac      stereo, 48 kHz, ADTS with the MPEG-4 ID
# each with a .ref.wav of faad's 16-bit decode. faad drops the first
# decoded frame, so a decoder's sample j + 1024 is the reference's j; it
# outputs mono as two equal channels, of which the reference keeps one.
# Needs gcc, libvo-aacenc-dev, sox and faad. Usage: scripts/make-aac-fixtures.sh
set -euo pipefail

cd "$(dirname "$0")/.."
OUT=$(pwd)/tests/data
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

gcc -O2 -Wall -o "$WORK/aacenc-vo" scripts/aacenc-vo.c -lvo-aacenc
SOX="sox -R -D" # repeatable, no dither

# SECONDS of CHANNELS at RATE: sweeps (opposite ways per channel), a noise
# burst and plucked strings, so every tool of the encoder gets used.
signal() {
    local out=$1 rate=$2 ch=$3 s1="" s2="" s3="" c
    for ((c = 0; c < ch; c++)); do
        if ((c % 2 == 0)); then s1+=" sine $((300 + 90 * c))-$((9000 - 500 * c))"
        else s1+=" sine $((9000 - 500 * c))-$((300 + 90 * c))"; fi
        s2+=" whitenoise"
        s3+=" pluck $((220 + 110 * c))"
    done
    $SOX -n -r "$rate" -c "$ch" -b 32 -e floating-point "$WORK/a.wav" synth 0.3 $s1 gain -6
    $SOX -n -r "$rate" -c "$ch" -b 32 -e floating-point "$WORK/b.wav" synth 0.05 $s2 gain -14
    $SOX -n -r "$rate" -c "$ch" -b 32 -e floating-point "$WORK/c.wav" synth 0.25 $s3 gain -3
    $SOX "$WORK/a.wav" "$WORK/b.wav" "$WORK/c.wav" -t raw -e signed -b 16 -L "$out"
}

# NAME RATE CHANNELS BITRATE [mpeg2]
make_fixture() {
    local name=$1 rate=$2 ch=$3 br=$4
    signal "$WORK/$name.s16le" "$rate" "$ch"
    "$WORK/aacenc-vo" "$rate" "$ch" "$br" "$WORK/$name.s16le" "$OUT/$name.aac" ${5:-} 2>/dev/null
    faad -q -b 1 -o "$WORK/$name.wav" "$OUT/$name.aac" >/dev/null
    if ((ch == 1)); then
        $SOX "$WORK/$name.wav" "$OUT/$name.ref.wav" remix 1
    else
        cp "$WORK/$name.wav" "$OUT/$name.ref.wav"
    fi
}

make_fixture aac-lc-mono-32k-mpeg2 32000 1 48000 mpeg2
make_fixture aac-lc-stereo-48k 48000 2 96000

# LC cores for the SBR tests, which add SBR data to each block and run faad
# themselves: stereo at 24 kHz and 22.05 kHz.
make_core() {
    signal "$WORK/$1.s16le" "$2" 2
    "$WORK/aacenc-vo" "$2" 2 "$3" "$WORK/$1.s16le" "$OUT/$1.aac" 2>/dev/null
}
make_core aac-lc-stereo-24k-core 24000 48000
make_core aac-lc-stereo-22k-core 22050 48000
