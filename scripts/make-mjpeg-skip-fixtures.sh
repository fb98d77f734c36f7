#!/bin/sh
# Small H.264 clips for the MJPEG frame-skip and noise-reduction tests:
#   h264-still-96x64.mp4  75% colour bars, 24 pictures, nothing moves
#   h264-ball-96x64.mp4   the moving ball, 24 pictures
#   h264-snow-64x48.mp4   snow, 12 pictures
# Needs GStreamer's x264enc (gstreamer1.0-plugins-ugly).
set -e
OUT=${1:-tests/data}
gst-inspect-1.0 x264enc >/dev/null 2>&1 || { echo "GStreamer's x264enc is missing (gstreamer1.0-plugins-ugly)" >&2; exit 1; }
clip() {
    gst-launch-1.0 -q videotestsrc pattern="$1" num-buffers="$2" \
        ! video/x-raw,width="$3",height="$4",framerate=25/1 \
        ! x264enc pass=quant quantizer="$5" ! mp4mux ! filesink location="$OUT/$6"
}
clip smpte75 24 96 64 20 h264-still-96x64.mp4
clip ball 24 96 64 20 h264-ball-96x64.mp4
clip snow 12 64 48 26 h264-snow-64x48.mp4
