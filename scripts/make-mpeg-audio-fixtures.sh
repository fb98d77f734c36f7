#!/usr/bin/env bash
# Makes the small MPEG audio streams the mp3 decoder tests read beyond the
# shared fixtures, with mpg123 references (--no-gapless, so every frame's
# samples are kept):
#   MPEG-2 layer III at 22.05, 24 and 16 kHz, MPEG-2.5 at 8 kHz, MPEG-1
#   layer III with CRC words (lame -p); layer II at 48 kHz 112 kb/s stereo,
#   32 kHz 96 kb/s stereo and 48 kHz 128 kb/s joint stereo (twolame), the
#   first also in Matroska (mkvmerge).
# Needs sox, lame, twolame, mpg123 and mkvmerge. Writes into tests/data.
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/data
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A few tones with a rising sweep and some noise: something for every band.
src() { # rate channels
    sox -n -r "$1" -c "$2" -b 16 "$tmp/src-$1-$2.wav" synth 0.3 sine 220-3000 sine 1234 \
        whitenoise vol 0.3 remix - fade 0 0.3 0.02 >/dev/null 2>&1 ||
        sox -n -r "$1" -c "$2" -b 16 "$tmp/src-$1-$2.wav" synth 0.3 sine 220-3000 vol 0.3
    echo "$tmp/src-$1-$2.wav"
}

layer3() { # name rate channels lame-options...
    local name=$1 rate=$2 ch=$3
    shift 3
    lame --quiet -t "$@" "$(src "$rate" "$ch")" "$out/$name.mp3"
    mpg123 -q --no-gapless -w "$out/$name.ref.wav" "$out/$name.mp3"
}

layer2() { # name rate twolame-options...
    local name=$1 rate=$2
    shift 2
    twolame --quiet "$@" "$(src "$rate" 2)" "$out/$name.mp2"
    mpg123 -q --no-gapless -w "$out/$name.ref.wav" "$out/$name.mp2"
}

layer3 mpa-l3-mpeg2-22k 22050 2 -b 64 -m j
layer3 mpa-l3-mpeg2-24k 24000 1 -b 48 -m m
layer3 mpa-l3-mpeg2-16k 16000 2 -b 32 -m s
layer3 mpa-l3-mpeg25-8k 8000 1 -b 16 -m m
layer3 mpa-l3-crc-44k 44100 2 -b 128 -m j -p
layer2 mpa-l2-48k-112 48000 -b 112 -m s
layer2 mpa-l2-32k-96 32000 -b 96 -m s
layer2 mpa-l2-48k-joint 48000 -b 128 -m j
# The first layer II stream as a Matroska A_MPEG/L2 track (same reference).
mkvmerge -q --no-cues --no-date --disable-track-statistics-tags \
    -o "$out/mpa-l2-48k-112.mkv" "$out/mpa-l2-48k-112.mp2"
ls -l "$out"/mpa-*
