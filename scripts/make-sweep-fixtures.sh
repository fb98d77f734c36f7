#!/bin/sh
# Intact Matroska files for the sweep of tests/data
# (tests/krtools/korvid_intact_sweep_test.cpp), in writers' habits the other
# fixtures lack:
# mkvmerge-h264-aac-nocues.mkv: h264-main-aac.mp4 remuxed by mkvmerge
#   without Cues: a seek reads from the start, through AAC laced 8 frames a
#   block and timed by its DefaultDuration.
# mkvmerge-aac-nocues.mka: the same for audio alone (aac-lc-stereo-44k.aac).
# gst-vorbis-streamable.mka: 2 s of mono Vorbis by matroskamux
#   streamable=true: a Segment and Clusters of unknown size, no Cues, no
#   Duration; followed, only the time-out ends it.
set -e
DATA=${1:-tests/data}
mkvmerge -q -o "$DATA/mkvmerge-h264-aac-nocues.mkv" --no-cues "$DATA/h264-main-aac.mp4"
mkvmerge -q -o "$DATA/mkvmerge-aac-nocues.mka" --no-cues "$DATA/aac-lc-stereo-44k.aac"
gst-launch-1.0 -q matroskamux streamable=true writing-app=fixture name=m ! filesink location="$DATA/gst-vorbis-streamable.mka" \
    audiotestsrc num-buffers=20 samplesperbuffer=4410 volume=0.1 freq=440 ! \
    audio/x-raw,rate=44100,channels=1 ! vorbisenc quality=0.0 ! queue ! m.
# mkvmerge-vp8-linked-cluster-65535.mkv: the second of two linked parts
#   (--split --link) of 150 VP8 pictures, one Cluster each, 0.5 s apart but
#   for one at 65.535 s: its times continue from the first part, past its
#   own Duration, and one Cluster's Timestamp is 0xFFFF ms.
T=$(mktemp -d)
gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=150 ! video/x-raw,width=96,height=64,framerate=25/1 ! \
    vp8enc keyframe-max-dist=25 deadline=1 ! webmmux ! filesink location="$T/vp8.webm"
python3 -c "
print('# timestamp format v2')
for i in range(150):
    print(65535 if i == 131 else i * 500)" > "$T/times.txt"
mkvmerge -q -o "$T/part.mkv" --split duration:00:00:30 --link --cluster-length 1 --timestamps "0:$T/times.txt" "$T/vp8.webm"
cp "$T/part-002.mkv" "$DATA/mkvmerge-vp8-linked-cluster-65535.mkv"
rm -rf "$T"
# qtmux-alaw-65tracks.mov: 65 A-law tracks of 0.2 s by qtmux faststart=true
#   (the index first): through a pipe, more tracks than 64.
P="qtmux faststart=true name=m ! filesink location=$DATA/qtmux-alaw-65tracks.mov"
for i in $(seq 1 65); do
    P="$P audiotestsrc num-buffers=4 samplesperbuffer=400 freq=$((200 + i * 10)) ! audio/x-raw,rate=8000,channels=1 ! alawenc ! queue ! m."
done
gst-launch-1.0 -q $P
