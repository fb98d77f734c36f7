#!/bin/sh
# Matroska files for the seek and Cluster Timestamp tests, made by mkvmerge
# and GStreamer from files already in tests/data:
# mkvmerge-nocues-h264-{aac,mp3,flac}.mkv, mkvmerge-nocues-aac.mka: remuxed
#   without Cues, so that a seek reads its way to the target; the audio is
#   laced and timed by its DefaultDuration. Their twins with Cues are
#   mkvmerge-cues-h264-aac.mkv, h264-mp3-chapters.mkv,
#   mkvmerge-h264-flac.mkv and mkvmerge-cues-aac.mka. The FLAC one has a
#   Cluster each half second, so that a laced block's next block may lie
#   in the next Cluster.
# mkvmerge-linked-part2.mkv: the second part of a linked split (its
#   timestamps go on from the first part's, past its own Duration) of 70 s
#   of 16x16 VP8 at 1 fps, a Cluster per frame, one of them at exactly
#   65,535 ms.
# gst-streamable-flac.mka: 3 s of mono FLAC by matroskamux streamable=true:
#   Clusters of unknown size, no Cues, no Duration.
set -e
DATA=${1:-tests/data}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkvmerge -q --no-cues -o "$DATA/mkvmerge-nocues-h264-aac.mkv" "$DATA/h264-main-aac.mp4"
mkvmerge -q -o "$DATA/mkvmerge-cues-h264-aac.mkv" "$DATA/h264-main-aac.mp4"
mkvmerge -q --no-cues -o "$DATA/mkvmerge-nocues-h264-mp3.mkv" "$DATA/h264-mp3-chapters.mkv"
mkvmerge -q --no-cues --cluster-length 500ms -o "$DATA/mkvmerge-nocues-h264-flac.mkv" "$DATA/mkvmerge-h264-flac.mkv"
mkvmerge -q --no-cues -o "$DATA/mkvmerge-nocues-aac.mka" "$DATA/aac-lc-stereo-44k.aac"
mkvmerge -q -o "$DATA/mkvmerge-cues-aac.mka" "$DATA/aac-lc-stereo-44k.aac"

gst-launch-1.0 -q matroskamux name=m writing-app=fixture ! filesink location="$TMP/v70.mkv" \
    videotestsrc num-buffers=70 pattern=ball ! video/x-raw,width=16,height=16,framerate=1/1 ! \
    vp8enc keyframe-max-dist=1 deadline=1 target-bitrate=8000 ! m.
python3 -c '
print("# timestamp format v2")
for i in range(70):
    print(i * 1000 if i < 65 else 65535 + (i - 65) * 1000)' > "$TMP/ts.txt"
mkvmerge -q --no-cues --cluster-length 1 --split timestamps:60s --link --timestamps "0:$TMP/ts.txt" \
    -o "$TMP/part.mkv" "$TMP/v70.mkv"
cp "$TMP/part-002.mkv" "$DATA/mkvmerge-linked-part2.mkv"

gst-launch-1.0 -q matroskamux name=m streamable=true writing-app=fixture ! \
    filesink location="$DATA/gst-streamable-flac.mka" \
    audiotestsrc num-buffers=30 samplesperbuffer=4410 volume=0.1 ! audio/x-raw,rate=44100,channels=1 ! \
    flacenc ! m.
