#!/bin/sh
# Small Matroska/WebM files for the track-damage tests (the tests damage
# one element of a copy at run time):
#   webmmux-vp8-vorbis.webm      VP8 96x64 and Vorbis, 1 s (GStreamer webmmux)
#   webmmux-vp9-opus.webm        VP9 96x64 and Opus, 1 s (GStreamer webmmux)
#   matroskamux-mjpeg-pcm24.mkv  MJPEG 96x64 and 24-bit stereo PCM at 8 kHz
#                                (GStreamer matroskamux; the rate is left to
#                                its default, 8000 Hz)
#   matroskamux-aac.mka          the first 12,000 bytes of aac-lc-stereo-44k.aac
#                                (AAC LC, 0.7 s; GStreamer matroskamux, which
#                                leaves AAC blocks without the key flag)
#   mkvmerge-h264-flac.mkv       the first half second of the H.264 track of
#                                h264-mp3-chapters.mkv and 1 s of FLAC
#   mkvmerge-vp8-vorbis-ts100k.webm  webmmux-vp8-vorbis.webm remuxed with a
#                                TimestampScale of 100000
#   mkvmerge-vp8-vorbis-zlib.mkv webmmux-vp8-vorbis.webm remuxed with its
#                                Vorbis track compressed with zlib
#   mkvmerge-h264-flac-zlib.mkv  mkvmerge-h264-flac.mkv remuxed with its
#                                H.264 track compressed with zlib
# Needs gst-launch-1.0 (plugins-base and plugins-good) and mkvmerge.
set -e
OUT=${1:-tests/data}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
gst-launch-1.0 -q webmmux name=m ! filesink location="$OUT/webmmux-vp8-vorbis.webm" \
    videotestsrc num-buffers=15 ! video/x-raw,width=96,height=64,framerate=15/1 ! vp8enc ! m. \
    audiotestsrc num-buffers=22 samplesperbuffer=2048 ! audio/x-raw,rate=44100,channels=2 \
    ! audioconvert ! vorbisenc ! m.
gst-launch-1.0 -q webmmux name=m ! filesink location="$OUT/webmmux-vp9-opus.webm" \
    videotestsrc num-buffers=15 ! video/x-raw,width=96,height=64,framerate=15/1 ! vp9enc ! m. \
    audiotestsrc num-buffers=24 samplesperbuffer=1920 ! audio/x-raw,rate=48000,channels=2 \
    ! audioconvert ! opusenc ! m.
gst-launch-1.0 -q matroskamux name=m ! filesink location="$OUT/matroskamux-mjpeg-pcm24.mkv" \
    videotestsrc num-buffers=6 ! video/x-raw,width=96,height=64,framerate=8/1 ! jpegenc quality=30 ! m. \
    audiotestsrc num-buffers=6 samplesperbuffer=1024 ! audio/x-raw,format=S24LE,rate=8000,channels=2 ! m.
head -c 12000 "$OUT/aac-lc-stereo-44k.aac" > "$TMP/cut.aac"
gst-launch-1.0 -q matroskamux name=m ! filesink location="$OUT/matroskamux-aac.mka" \
    filesrc location="$TMP/cut.aac" ! aacparse ! m.
gst-launch-1.0 -q audiotestsrc num-buffers=10 samplesperbuffer=4410 ! audio/x-raw,rate=44100,channels=1 \
    ! audioconvert ! flacenc ! filesink location="$TMP/a.flac"
mkvmerge -q -o "$TMP/v.mkv" --split parts:00:00:00-00:00:00.5 -A -S -M --no-chapters --no-global-tags \
    --disable-track-statistics-tags "$OUT/h264-mp3-chapters.mkv"
mkvmerge -q -o "$OUT/mkvmerge-h264-flac.mkv" --disable-track-statistics-tags "$TMP/v.mkv" "$TMP/a.flac"
mkvmerge -q --webm -o "$OUT/mkvmerge-vp8-vorbis-ts100k.webm" --timestamp-scale 100000 \
    "$OUT/webmmux-vp8-vorbis.webm"
mkvmerge -q -o "$OUT/mkvmerge-vp8-vorbis-zlib.mkv" --compression 1:zlib "$OUT/webmmux-vp8-vorbis.webm"
mkvmerge -q -o "$OUT/mkvmerge-h264-flac-zlib.mkv" --compression 0:zlib "$OUT/mkvmerge-h264-flac.mkv"
