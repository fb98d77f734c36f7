#!/bin/sh
# Matroska files for the Cluster, block and cue damage tests, made by two
# independent muxers (GStreamer from Debian 12's plugins-base/-good, and
# mkvmerge):
# gst-vp8-vorbis.mkv: 3 s of 64x48 VP8 at 25 fps (a key frame each second)
#   and mono Vorbis at 44.1 kHz, by matroskamux: a Cluster a second, cues
#   with only CueTime and CueClusterPosition (video), the Vorbis frames in
#   BlockGroups with a BlockDuration.
# mkvmerge-vp8-vorbis.mkv: the same remuxed by mkvmerge with a Cluster each
#   half second: cues with CueRelativePosition, Vorbis laced (its first lace
#   in a BlockGroup with a BlockDuration).
# h264-mp3-chapters.mkv (from the shared fixtures) is mkvmerge's too: MP3
#   laced and timed by its DefaultDuration.
set -e
DATA=${1:-tests/data}
gst-launch-1.0 -q matroskamux name=m writing-app=fixture ! filesink location="$DATA/gst-vp8-vorbis.mkv" \
    videotestsrc num-buffers=75 pattern=ball ! video/x-raw,width=64,height=48,framerate=25/1 ! \
    vp8enc keyframe-max-dist=25 deadline=1 target-bitrate=64000 ! queue ! m. \
    audiotestsrc num-buffers=30 samplesperbuffer=4410 volume=0.1 freq=440 ! \
    audio/x-raw,rate=44100,channels=1 ! vorbisenc quality=0.0 ! queue ! m.
mkvmerge -q -o "$DATA/mkvmerge-vp8-vorbis.mkv" --cluster-length 500ms "$DATA/gst-vp8-vorbis.mkv"
