#!/bin/sh
# h264-aac-audio-tail.mp4: one second of the H.264 pictures of
# h264-main-aac.mp4 (copied) with 12.4 s of its sound looped six times
# (mono AAC, 24 kb/s): the sound outlasts the pictures by more than the
# muxer's default interleaving delay. Made with the built korvid.
set -e
KORVID=${1:-build/release/krtools/korvid}
DATA=${2:-tests/data}
"$KORVID" -hide_banner -nostdin -y -v error \
    -t 1 -i "$DATA/h264-main-aac.mp4" -stream_loop 5 -i "$DATA/h264-main-aac.mp4" \
    -map 0:v -map 1:a -c:v copy -c:a aac -ac 1 -b:a 24k \
    -fflags +bitexact -flags +bitexact "$DATA/h264-aac-audio-tail.mp4"
