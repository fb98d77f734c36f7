#!/bin/sh
# Raw PCM in Matroska as mkvmerge writes a WAV file (for the tests of PCM
# tracks whose BitDepth is damaged at run time):
#   mkvmerge-pcm24-laced.mka     0.7 s of 24-bit stereo at 8 kHz: 40 ms
#                                frames, 8 to a block (fixed-size lacing),
#                                a DefaultDuration, TimestampScale 124999
#   mkvmerge-pcm24-one-lace.mka  0.2 s of the same: one block of 5 frames
#   mkvmerge-pcm16-one-block.mka 40 ms of 16-bit mono at 8 kHz: one block,
#                                not laced
# Needs sox and mkvmerge.
set -e
OUT=${1:-tests/data}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
sox -n -r 8000 -c 2 -b 24 "$TMP/a.wav" synth 0.7 sine 440 vol 0.5
sox -n -r 8000 -c 2 -b 24 "$TMP/b.wav" synth 0.2 sine 440 vol 0.5
sox -n -r 8000 -c 1 -b 16 "$TMP/c.wav" synth 0.04 sine 440 vol 0.5
mkvmerge -q -o "$OUT/mkvmerge-pcm24-laced.mka" "$TMP/a.wav"
mkvmerge -q -o "$OUT/mkvmerge-pcm24-one-lace.mka" "$TMP/b.wav"
mkvmerge -q -o "$OUT/mkvmerge-pcm16-one-block.mka" "$TMP/c.wav"
