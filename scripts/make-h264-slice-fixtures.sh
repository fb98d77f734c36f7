#!/usr/bin/env bash
# Makes the multi-slice and cabac_init_idc H.264 streams of tests/data with
# their .framemd5 references:
#   bash scripts/make-h264-slice-fixtures.sh [OUTDIR]   (default tests/data)
#
# h264-slices-*: GStreamer's x264enc (one thread), CAVLC and CABAC, 2 to 8
# slices per picture, 640x360, 960x544 and 1280x720. "rows" streams cut
# pictures into N slices of whole macroblock rows (x264 slices=N); "mbs"
# streams into slices of a fixed macroblock count (slice-max-mbs), so that
# slices start inside a row. Some have weighted P, some two B-frames.
# h264-bidc{0,1,2}-*: B-slice streams for each cabac_init_idc, with implicit
# weighted bi-prediction and spatial or temporal direct, made by a small
# libx264 front end (h264-fixtures/x264-recon.c).
# h264-cavlc-*: CAVLC with 8x8 transforms in 4:2:2 and 4:4:4, and at 10
# bits, I and P pictures, one at a quantiser low enough for long level codes
# and the others high enough for the loop filter.
# h264-size-changes: short streams joined, each with its own parameter sets,
# so that the picture changes width, height, cropping, chroma format and
# bit depth mid-stream.
#
# The reference of every stream is x264's own reconstruction (dump-yuv), in
# display order. Streams without B-frames are also decoded by openh264,
# which must give the same pictures.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$(cd "${1:-$HERE/../tests/data}" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

die() { echo "ERROR: $*" >&2; exit 1; }
log() { echo "== $*" >&2; }

for tool in gst-launch-1.0 gcc pkg-config md5sum; do
    command -v $tool >/dev/null || die "$tool is missing"
done
gst-inspect-1.0 x264enc >/dev/null 2>&1 || die "GStreamer's x264enc is missing (gstreamer1.0-plugins-ugly)"
gcc -O2 -Wall -o x264-recon "$HERE/h264-fixtures/x264-recon.c" $(pkg-config --cflags --libs x264)
gcc -O2 -Wall -o openh264-decode "$HERE/h264-fixtures/openh264-decode.c" $(pkg-config --cflags --libs openh264)

# source W H N: raw I420 pictures (moving bars, a zone plate in a window
# and a bouncing ball), rows packed (all sizes here have 4-aligned rows)
source_file() {
    local w=$1 h=$2 n=$3 f=src-$1x$2-$3.yuv c="framerate=30/1" v="videotestsrc num-buffers=$3"
    if [ ! -s "$f" ]; then
        gst-launch-1.0 -q compositor name=mix background=black \
            sink_1::xpos=$((w / 8)) sink_1::ypos=$((h / 8)) sink_1::alpha=0.85 \
            ! "video/x-raw,format=AYUV,width=$w,height=$h,$c" ! videoconvert ! video/x-raw,format=I420 \
            ! filesink location="$f" \
            $v pattern=smpte75 horizontal-speed=3 ! "video/x-raw,width=$w,height=$h,$c" ! videoconvert ! mix.sink_0 \
            $v pattern=zone-plate kx2=20 ky2=20 kt=1 ! "video/x-raw,width=$((w / 4)),height=$((h / 4)),$c" ! videoconvert ! mix.sink_1 \
            $v pattern=ball background-color=0x00000000 ! "video/x-raw,format=AYUV,width=$w,height=$h,$c" ! mix.sink_2
    fi
    [ "$(stat -c %s "$f")" = $((w * h * 3 / 2 * n)) ] || die "$f: wrong size"
    echo "$f"
}

# framemd5 RECON W H OUT: one line per picture "index w h yuv420p md5"
framemd5() {
    local rec=$1 w=$2 h=$3 out=$4 fs=$(($2 * $3 * 3 / 2)) n i
    n=$(($(stat -c %s "$rec") / fs))
    : >"$out"
    for ((i = 0; i < n; i++)); do
        echo "$i $w $h yuv420p $(dd if="$rec" bs="$fs" skip="$i" count=1 status=none | md5sum | cut -c1-32)" >>"$out"
    done
    echo "$n"
}

# finish NAME W H N BFRAMES: checks the picture count, the openh264 decode
# (B-free streams), writes NAME.h264 and NAME.framemd5 into OUT
finish() {
    local name=$1 w=$2 h=$3 n=$4 bf=$5
    [ "$(framemd5 "$name.rec.yuv" "$w" "$h" "$name.framemd5")" = "$n" ] || die "$name: not $n pictures"
    if [ "$bf" = 0 ]; then
        [ "$(./openh264-decode "$name.h264" "$name.oh.yuv")" = "$n" ] || die "$name: openh264 count"
        cmp -s "$name.oh.yuv" "$name.rec.yuv" || die "$name: openh264 differs from x264's reconstruction"
    fi
    cp "$name.h264" "$name.framemd5" "$OUT/"
    log "$name: $n pictures, $(stat -c %s "$name.h264") bytes"
}

# ---------------------------------------------------------------- multi-slice table
# name W H N entropy(cabac|cavlc) cut(rows|mbs) slices weightp bframes quantizer
TABLE="
h264-slices-640x360-cavlc-rows2      640  360 30 cavlc rows 2 0 0 30
h264-slices-640x360-cabac-mbs3       640  360 30 cabac mbs  3 2 0 30
h264-slices-640x360-cabac-rows4      640  360 30 cabac rows 4 0 0 28
h264-slices-640x360-cavlc-mbs8-b     640  360 24 cavlc mbs  8 2 2 30
h264-slices-960x544-cavlc-mbs5       960  544 24 cavlc mbs  5 2 0 32
h264-slices-960x544-cabac-rows6-b    960  544 24 cabac rows 6 2 2 32
h264-slices-960x544-cabac-mbs8       960  544 20 cabac mbs  8 0 0 32
h264-slices-960x544-cabac-rows2-b    960  544 20 cabac rows 2 0 2 32
h264-slices-1280x720-cabac-rows4-wp-b 1280 720 20 cabac rows 4 2 2 34
h264-slices-1280x720-cavlc-rows3-b   1280 720 20 cavlc rows 3 1 2 34
h264-slices-1280x720-cabac-mbs6      1280 720 20 cabac mbs  6 2 0 34
h264-slices-1280x720-cabac-mbs5-b    1280 720 20 cabac mbs  5 0 2 34
"

while read -r name w h n entropy cut slices wp bf q; do
    [ -n "$name" ] || continue
    src=$(source_file "$w" "$h" "$n")
    mbs=$(((w / 16) * ((h + 15) / 16)))
    if [ "$cut" = rows ]; then
        split="slices=$slices"
    else
        split="slice-max-mbs=$(((mbs + slices - 1) / slices))"
    fi
    cabac=true
    [ "$entropy" = cavlc ] && cabac=false
    rm -f "$name.rec.yuv"
    gst-launch-1.0 -q filesrc location="$src" \
        ! rawvideoparse width="$w" height="$h" format=i420 framerate=30/1 \
        ! x264enc threads=1 pass=quant quantizer="$q" speed-preset=medium bframes="$bf" b-adapt=false \
            cabac=$cabac dct8x8=true ref=3 key-int-max=$((n / 2)) \
            option-string="dump-yuv=$name.rec.yuv:$split:weightp=$wp" \
        ! video/x-h264,stream-format=byte-stream,profile=high ! filesink location="$name.h264"
    finish "$name" "$w" "$h" "$n" "$bf"
done <<<"$TABLE"

# ---------------------------------------------------------------- B slices per cabac_init_idc
src=$(source_file 352 288 16)
for idc in 0 1 2; do
    for direct in spatial temporal; do
        name=h264-bidc$idc-$direct
        ./x264-recon 352 288 16 "$src" "$name.h264" "$name.rec.yuv" \
            qp=28 cabac-idc=$idc bframes=3 b-adapt=0 b-pyramid=normal weightb=1 weightp=2 \
            direct=$direct ref=3 keyint=16 8x8dct=1 slices=2
        finish "$name" 352 288 16 3
    done
done

# ---------------------------------------------------------------- parameter-set changes
# W H GStreamer-format pixfmt bframes, 3 pictures each, in stream order
SEGMENTS="
64 48 I420 yuv420p 0
80 48 I420 yuv420p 0
80 64 I420 yuv420p 0
80 56 I420 yuv420p 0
80 56 Y42B yuv422p 0
80 56 Y444 yuv444p 1
80 56 I420_10LE yuv420p10le 0
64 48 I420 yuv420p 1
"
name=h264-size-changes
: >"$name.h264"
: >"$name.framemd5"
k=0 index=0
while read -r w h fmt pixfmt bf; do
    [ -n "$w" ] || continue
    seg=seg$k
    rm -f "$seg.rec.yuv"
    gst-launch-1.0 -q videotestsrc num-buffers=3 pattern=ball \
        ! "video/x-raw,format=$fmt,width=$w,height=$h,framerate=30/1" \
        ! x264enc threads=1 pass=quant quantizer=30 bframes="$bf" b-adapt=false key-int-max=30 \
            option-string="dump-yuv=$seg.rec.yuv" \
        ! video/x-h264,stream-format=byte-stream ! filesink location="$seg.h264"
    case $pixfmt in
        yuv420p) fs=$((w * h * 3 / 2)) ;;
        yuv422p) fs=$((w * h * 2)) ;;
        yuv444p) fs=$((w * h * 3)) ;;
        yuv420p10le) fs=$((w * h * 3)) ;;
    esac
    [ "$(stat -c %s "$seg.rec.yuv")" = $((3 * fs)) ] || die "$seg: not 3 pictures"
    for ((i = 0; i < 3; i++)); do
        echo "$index $w $h $pixfmt $(dd if="$seg.rec.yuv" bs="$fs" skip="$i" count=1 status=none | md5sum | cut -c1-32)" >>"$name.framemd5"
        index=$((index + 1))
    done
    cat "$seg.h264" >>"$name.h264"
    k=$((k + 1))
done <<<"$SEGMENTS"
cp "$name.h264" "$name.framemd5" "$OUT/"
log "$name: $index pictures, $(stat -c %s "$name.h264") bytes"

# ---------------------------------------------------------------- CAVLC residual forms
# name GStreamer-format pixfmt quantizer, 96x64, 6 pictures (I P P, twice)
# of scrolling colour gradients (chroma residual in every block kind)
FORMS="
h264-cavlc-422     Y42B      yuv422p     26
h264-cavlc-422-10  I422_10LE yuv422p10le 8
h264-cavlc-444     Y444      yuv444p     24
h264-cavlc-444-10  Y444_10LE yuv444p10le 36
h264-cavlc-420-10  I420_10LE yuv420p10le 34
"
while read -r name fmt pixfmt q; do
    [ -n "$name" ] || continue
    w=96 h=64 n=6
    rm -f "$name.rec.yuv"
    gst-launch-1.0 -q videotestsrc num-buffers=$n pattern=colors horizontal-speed=5 \
        ! "video/x-raw,format=$fmt,width=$w,height=$h,framerate=30/1" \
        ! x264enc threads=1 pass=quant quantizer="$q" bframes=0 cabac=false dct8x8=true \
            key-int-max=3 option-string="dump-yuv=$name.rec.yuv" \
        ! video/x-h264,stream-format=byte-stream ! filesink location="$name.h264"
    case $pixfmt in
        yuv422p) fs=$((w * h * 2)) ;;
        yuv444p) fs=$((w * h * 3)) ;;
        yuv422p10le) fs=$((w * h * 4)) ;;
        yuv420p10le) fs=$((w * h * 3)) ;;
        yuv444p10le) fs=$((w * h * 6)) ;;
    esac
    [ "$(stat -c %s "$name.rec.yuv")" = $((n * fs)) ] || die "$name: not $n pictures"
    : >"$name.framemd5"
    for ((i = 0; i < n; i++)); do
        echo "$i $w $h $pixfmt $(dd if="$name.rec.yuv" bs="$fs" skip="$i" count=1 status=none | md5sum | cut -c1-32)" >>"$name.framemd5"
    done
    cp "$name.h264" "$name.framemd5" "$OUT/"
    log "$name: $n pictures, $(stat -c %s "$name.h264") bytes"
done <<<"$FORMS"

# ---------------------------------------------------------------- loop filter off in one slice only
# h264-slices-320x240-cavlc-deblock-mix: two slices of whole rows per
# picture, the first with the loop filter off (disable_deblocking_filter_idc
# 1) and the second with it on, filtering across the edge into the first
# one's last row. x264 sets that per stream, so two encodes of the same
# pictures (same parameter sets and picture types) are spliced slice by
# slice; the slices then predict from pictures their encoder did not make,
# so the reference is openh264's decode. The pictures are a texture moving
# down a line per picture, with noise around the slice edge: vectors a
# whole line up read the first slice's last lines, which the second slice
# filters.
name=h264-slices-320x240-cavlc-deblock-mix
python3 - deblock-src.yuv <<'PY'
import random, sys
W, H, N = 320, 240, 10
rnd = random.Random(7)
out = open(sys.argv[1], 'wb')
for t in range(N):
    luma = bytearray(W * H)
    for y in range(H):
        yy = y - t
        for x in range(W):
            v = ((x * 5 + yy * 3) ^ ((x * x + yy * yy) >> 6)) & 127
            luma[y * W + x] = 64 + v + (rnd.randint(-5, 5) if 80 <= y < 144 else 0)
    out.write(luma)
    out.write(bytes([128]) * (W * H // 2))
PY
for f in off on; do
    opt="slices=2:scenecut=0"
    [ $f = off ] && opt="$opt:no-deblock=1"
    gst-launch-1.0 -q filesrc location=deblock-src.yuv \
        ! rawvideoparse width=320 height=240 format=i420 framerate=30/1 \
        ! x264enc threads=1 pass=quant quantizer=26 speed-preset=medium bframes=0 cabac=false \
            dct8x8=false ref=1 key-int-max=10 option-string="$opt" \
        ! video/x-h264,stream-format=byte-stream,profile=main ! filesink location="deblock-$f.h264"
done
python3 - "deblock-off.h264" "deblock-on.h264" "$name.h264" <<'PY'
import re, sys
def units(path):
    b = open(path, 'rb').read()
    starts = [m.end() for m in re.finditer(b'\x00\x00\x01', b)]
    ends = [s - 3 for s in starts[1:]] + [len(b)]
    return [b[s:e].rstrip(b'\x00') if e < len(b) else b[s:e] for s, e in zip(starts, ends)]
off, on = units(sys.argv[1]), units(sys.argv[2])
assert [u[0] & 31 for u in off] == [u[0] & 31 for u in on]
out, k = bytearray(), 0
for a, b in zip(off, on):
    t = a[0] & 31
    if t in (7, 8):
        assert a == b, "parameter sets differ"
    if t == 6:
        continue
    if t in (1, 5):
        a = a if k % 2 == 0 else b
        k += 1
    out += b'\x00\x00\x00\x01' + a
open(sys.argv[3], 'wb').write(out)
PY
[ "$(./openh264-decode "$name.h264" "$name.rec.yuv")" = 10 ] || die "$name: openh264 count"
[ "$(framemd5 "$name.rec.yuv" 320 240 "$name.framemd5")" = 10 ] || die "$name: not 10 pictures"
cp "$name.h264" "$name.framemd5" "$OUT/"
log "$name: 10 pictures, $(stat -c %s "$name.h264") bytes"
