#!/bin/sh
# Matroska files for the tests of what cues witness, by two independent
# muxers (GStreamer from Debian 12's plugins-base/-good, and mkvmerge):
# gst-pcm-cues.mka, gst-flac-cues.mka, gst-vorbis-cues.mka: 1.4 s of a
#   mono 11025 Hz tone (60 buffers of 256 samples) as 16-bit PCM, FLAC and
#   Vorbis, by matroskamux: Clusters of half a second, each after the first
#   with a PrevSize; a cue of only a time and a Cluster for every block,
#   its time cut to the millisecond where the block's is rounded (a cue at
#   69 ms for a block at 70); the PCM SimpleBlocks without the key frame
#   flag.
# mkvmerge-flac-srt.mkv: 2.8 s of FLAC (the same tone, 30 frames of 1024
#   samples) and three SRT subtitles in BlockGroups, by mkvmerge: cues of
#   the subtitles with their place in the Cluster (CueRelativePosition).
set -e
DATA=${1:-tests/data}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
tone() {
    gst-launch-1.0 -q audiotestsrc num-buffers="$1" samplesperbuffer="$2" volume=0.1 ! \
        audio/x-raw,rate=11025,channels=1 ! audioconvert ! $3
}
tone 60 256 "matroskamux writing-app=fixture ! filesink location=$DATA/gst-pcm-cues.mka"
tone 60 256 "flacenc ! matroskamux writing-app=fixture ! filesink location=$DATA/gst-flac-cues.mka"
tone 60 256 "vorbisenc ! matroskamux writing-app=fixture ! filesink location=$DATA/gst-vorbis-cues.mka"
tone 30 1024 "flacenc ! filesink location=$TMP/a.flac"
cat >"$TMP/s.srt" <<EOF
1
00:00:00,100 --> 00:00:00,400
One

2
00:00:00,500 --> 00:00:00,700
Two

3
00:00:00,800 --> 00:00:00,950
Three
EOF
mkvmerge -q -o "$DATA/mkvmerge-flac-srt.mkv" --disable-track-statistics-tags --no-date "$TMP/a.flac" "$TMP/s.srt"
