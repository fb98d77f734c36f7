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
# For the Cluster Timestamps judged by their blocks:
# gst-streamable-h264-vorbis.mkv: the 2 s of H.264 (B-frames) of
#   h264-main-aac.mp4 and 3 s of mono Vorbis, by matroskamux streamable:
#   Clusters of unknown size, no Cues, no Duration.
# mkvmerge-h264-aac-2blocks.mkv: its first 0.6 s remuxed by mkvmerge into
#   Clusters of two blocks: a Cluster at 255 ms is followed by one at 233 ms
#   (the next Cluster starts with a B-frame shown before the blocks before it).
# mkvmerge-vp8-vorbis-opus-delayed.mkv: 2 s of VP8, Vorbis (laced) and Opus
#   by matroskamux, delayed 255 ms by mkvmerge without Cues: its first
#   Cluster lies at 255 ms, its last Vorbis lace runs past the next
#   Cluster's Timestamp and its Opus 60 ms past it.
# mkvmerge-h264-one-cluster-delayed.mkv: the 1 s of H.264 (B-frames) of
#   h264-high-cabac-bframes.mp4 delayed 255 ms by mkvmerge without Cues:
#   one Cluster, at 255 ms, and a Duration of 1 s.
# mkvmerge-vorbis-8k.mka: 16.6 s of mono Vorbis at 8 kHz, audio alone, by
#   mkvmerge: a scale of one sample (124999 ns) and a Cluster each 4.1 s,
#   so that the Timestamps from the third on take three bytes, and the
#   blocks' 16-bit times run past the Cluster's.
set -e
DATA=${1:-tests/data}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
gst-launch-1.0 -q matroskamux name=m writing-app=fixture ! filesink location="$DATA/gst-vp8-vorbis.mkv" \
    videotestsrc num-buffers=75 pattern=ball ! video/x-raw,width=64,height=48,framerate=25/1 ! \
    vp8enc keyframe-max-dist=25 deadline=1 target-bitrate=64000 ! queue ! m. \
    audiotestsrc num-buffers=30 samplesperbuffer=4410 volume=0.1 freq=440 ! \
    audio/x-raw,rate=44100,channels=1 ! vorbisenc quality=0.0 ! queue ! m.
mkvmerge -q -o "$DATA/mkvmerge-vp8-vorbis.mkv" --cluster-length 500ms "$DATA/gst-vp8-vorbis.mkv"
gst-launch-1.0 -q filesrc location="$DATA/h264-main-aac.mp4" ! qtdemux name=d \
    matroskamux streamable=true name=m writing-app=fixture ! filesink location="$DATA/gst-streamable-h264-vorbis.mkv" \
    d. ! video/x-h264 ! queue ! m.video_0 \
    audiotestsrc num-buffers=30 samplesperbuffer=4410 volume=0.1 freq=440 ! audio/x-raw,rate=44100,channels=1 ! \
    vorbisenc quality=0.0 ! queue ! m.audio_0
mkvmerge -q -o "$DATA/mkvmerge-h264-aac-2blocks.mkv" --cluster-length 2 --split parts:00:00:00-00:00:00.6 \
    "$DATA/h264-main-aac.mp4"
gst-launch-1.0 -q matroskamux name=m ! filesink location="$T/vp8-vorbis-opus.mkv" \
    videotestsrc num-buffers=50 pattern=ball ! video/x-raw,width=64,height=48,framerate=25/1 ! \
    vp8enc keyframe-max-dist=25 deadline=1 target-bitrate=64000 ! queue ! m. \
    audiotestsrc num-buffers=20 samplesperbuffer=4410 volume=0.1 freq=440 ! audio/x-raw,rate=44100,channels=1 ! \
    vorbisenc quality=0.0 ! queue ! m. \
    audiotestsrc num-buffers=100 samplesperbuffer=960 volume=0.1 ! audio/x-raw,rate=48000,channels=1 ! \
    opusenc bitrate=16000 ! queue ! m.
mkvmerge -q -o "$DATA/mkvmerge-vp8-vorbis-opus-delayed.mkv" --no-cues --sync -1:255 "$T/vp8-vorbis-opus.mkv"
mkvmerge -q -o "$DATA/mkvmerge-h264-one-cluster-delayed.mkv" --no-cues --sync -1:255 \
    "$DATA/h264-high-cabac-bframes.mp4"
gst-launch-1.0 -q audiotestsrc num-buffers=130 samplesperbuffer=1024 ! audio/x-raw,rate=8000,channels=1 ! \
    audioconvert ! vorbisenc quality=0 ! oggmux ! filesink location="$T/vorbis-8k.ogg"
mkvmerge -q -o "$DATA/mkvmerge-vorbis-8k.mka" "$T/vorbis-8k.ogg"
