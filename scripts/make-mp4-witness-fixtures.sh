#!/bin/sh
# Two small files made by GStreamer from the first second of
# h264-main-aac.mp4 (cut with the built korvid, copied):
#   h264-aac-fragments-250ms.mp4: mp4mux with fragments of 250 ms, one
#     track a fragment, and its random-access index (mfra/tfra), which
#     lists only the video fragments that start with a key frame;
#   h264-aac-qtmux-editlist.mov: qtmux, each track with an edit list of
#     one edit (the video's media time its composition delay).
# GStreamer (plugins base and good) remuxes the stream without a parser.
set -e
KORVID=${1:-build/release/krtools/korvid}
DATA=${2:-tests/data}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
"$KORVID" -hide_banner -nostdin -y -v error -t 1 -i "$DATA/h264-main-aac.mp4" -map 0 -c copy \
    -fflags +bitexact -flags +bitexact "$TMP/cut.mp4"
gst-launch-1.0 -q filesrc location="$TMP/cut.mp4" ! qtdemux name=d \
    mp4mux fragment-duration=250 name=m ! filesink location="$DATA/h264-aac-fragments-250ms.mp4" \
    d.video_0 ! queue ! m.video_0 d.audio_0 ! queue ! aacparse ! m.audio_0
gst-launch-1.0 -q filesrc location="$TMP/cut.mp4" ! qtdemux name=d \
    qtmux name=m ! filesink location="$DATA/h264-aac-qtmux-editlist.mov" \
    d.video_0 ! queue ! m.video_0 d.audio_0 ! queue ! aacparse ! m.audio_0
