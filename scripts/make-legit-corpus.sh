#!/bin/bash
# A corpus of intact MP4/MOV/Matroska/WebM files written by other muxers
# (GStreamer's matroskamux, webmmux, mp4mux and qtmux; mkvmerge; files
# whose title, track settings, chapters, tags or attachments mkvpropedit
# set in place), for
# scripts/intact_sweep.py: every file here is legitimate, so any exit other
# than 0 or any warning korvid prints on it while copying, reading from a
# pipe, seeking or following is a false alarm.
#
#   scripts/make-legit-corpus.sh [OUT_DIR]      (default /tmp/legit)
#
# The H.264, HEVC and AAC come from tests/data (GStreamer has no encoder for
# them here); everything else is encoded on the fly from test sources.
# A line per file that could not be made goes to OUT_DIR/skipped.txt (an
# element missing from this machine's GStreamer); the others stay.
# OUT_DIR/classes.tsv names the shapes by file name, for the sweep's counts
# per class (intact_sweep.py --classes OUT_DIR/classes.tsv).
set -u
DATA=$(cd "$(dirname "$0")/../tests/data" && pwd)
OUT=${1:-/tmp/legit}
mkdir -p "$OUT"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
: > "$OUT/skipped.txt"

gst() { # NAME PIPELINE...: the pipeline ends in a filesink to $OUT/NAME
    local name=$1; shift
    if ! timeout 60 gst-launch-1.0 -q "$@" ! filesink location="$OUT/$name" >/dev/null 2>"$T/err"; then
        echo "$name: $(tail -1 "$T/err")" >> "$OUT/skipped.txt"; rm -f "$OUT/$name"
    fi
}
mkv() { # NAME MKVMERGE-ARGS...
    local name=$1; shift
    mkvmerge -q -o "$OUT/$name" "$@" >"$T/err" 2>&1
    # mkvmerge exits 1 on warnings only; the file is written.
    # --split writes NAME-001.EXT, NAME-002.EXT, ...
    if [ $? -gt 1 ] || ! { [ -s "$OUT/$name" ] || ls "$OUT/${name%.*}"-0*.*; } >/dev/null 2>&1; then
        echo "$name: $(tail -1 "$T/err")" >> "$OUT/skipped.txt"; rm -f "$OUT/$name"
    fi
}

VID="videotestsrc pattern=ball num-buffers=150 ! video/x-raw,width=96,height=64,framerate=25/1"
aud() { # RATE CHANNELS SECONDS [FORMAT]
    echo "audiotestsrc wave=sine freq=440 volume=0.2 num-buffers=$(( $3 * 10 )) samplesperbuffer=$(( $1 / 10 )) ! audio/x-raw,rate=$1,channels=$2${4:+,format=$4}"
}

# --- sources ---------------------------------------------------------------
sox -n -r 44100 -c 2 -b 16 "$T/s16.wav" synth 6 sine 440 sine 660 vol 0.3
sox -n -r 48000 -c 1 -b 24 "$T/s24.wav" synth 5 sine 300 vol 0.3
sox -n -r 22050 -c 1 -b 8 -e unsigned-integer "$T/u8.wav" synth 4 square 200 vol 0.2
sox -n -r 48000 -c 6 -b 16 "$T/6ch.wav" synth 3 sine 100 sine 200 sine 300 sine 400 sine 500 sine 600 vol 0.2
sox -n -r 44100 -c 2 "$T/flac.flac" synth 5 pluck 220 pluck 330 vol 0.5
gst-launch-1.0 -q $(aud 44100 2 5) ! vorbisenc ! oggmux ! filesink location="$T/vorbis.ogg"
gst-launch-1.0 -q $(aud 48000 2 5) ! opusenc ! oggmux ! filesink location="$T/opus.ogg"
gst-launch-1.0 -q $(aud 44100 2 5) ! lamemp3enc target=bitrate bitrate=96 ! filesink location="$T/mp3.mp3"
gst-launch-1.0 -q $VID ! vp8enc keyframe-max-dist=25 deadline=1 ! webmmux ! filesink location="$T/vp8.webm"
gst-launch-1.0 -q $VID ! vp9enc keyframe-max-dist=50 deadline=1 ! webmmux ! filesink location="$T/vp9.webm"
gst-launch-1.0 -q $VID ! jpegenc quality=50 ! matroskamux ! filesink location="$T/mjpeg.mkv"
printf '1\n00:00:00,500 --> 00:00:01,500\nfirst line\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond line\n\n3\n00:00:03,500 --> 00:00:05,900\nthird\n' > "$T/subs.srt"
printf '[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,one\nDialogue: 0,0:00:02.00,0:00:04.00,Default,,0,0,0,,two\n' > "$T/subs.ass"
H264AAC=$DATA/h264-main-aac.mp4            # 2 s 320x240 H.264 + AAC, by mp4mux
H264B=$DATA/h264-high-cabac-bframes.mp4    # 1 s H.264 with B-frames
H264GOP9=$DATA/h264-gop9-bframes.mp4       # 2.2 s H.264 with B-frames, a key frame every 0.3 s
AAC=$DATA/aac-lc-stereo-44k.aac
HEVC=$DATA/hevc-main-320x240.hevc

# --- GStreamer: matroskamux / webmmux ---------------------------------------
for s in false true; do
    sfx=$([ $s = true ] && echo -streamable)
    gst gst-mkv-vp8-vorbis$sfx.mkv matroskamux streamable=$s name=m $VID ! vp8enc keyframe-max-dist=25 deadline=1 ! queue ! m. $(aud 44100 2 6) ! vorbisenc ! queue ! m. m.
    gst gst-mka-flac$sfx.mka matroskamux streamable=$s name=m $(aud 44100 2 6) ! flacenc ! queue ! m. m.
    gst gst-mka-vorbis$sfx.mka matroskamux streamable=$s name=m $(aud 44100 1 6) ! vorbisenc ! queue ! m. m.
    gst gst-mka-opus$sfx.mka matroskamux streamable=$s name=m $(aud 48000 2 6) ! opusenc ! queue ! m. m.
    gst gst-mka-mp3$sfx.mka matroskamux streamable=$s name=m $(aud 44100 2 6) ! lamemp3enc ! mpegaudioparse ! queue ! m. m.
    gst gst-mka-pcm-s16$sfx.mka matroskamux streamable=$s name=m $(aud 44100 2 6 S16LE) ! queue ! m. m.
    gst gst-mka-pcm-s24$sfx.mka matroskamux streamable=$s name=m $(aud 48000 1 6 S24LE) ! queue ! m. m.
    gst gst-mka-pcm-f32$sfx.mka matroskamux streamable=$s name=m $(aud 32000 2 6 F32LE) ! queue ! m. m.
    gst gst-webm-vp8-vorbis$sfx.webm webmmux streamable=$s name=m $VID ! vp8enc keyframe-max-dist=25 deadline=1 ! queue ! m. $(aud 44100 2 6) ! vorbisenc ! queue ! m. m.
    gst gst-webm-vp9-opus$sfx.webm webmmux streamable=$s name=m $VID ! vp9enc keyframe-max-dist=50 deadline=1 ! queue ! m. $(aud 48000 2 6) ! opusenc ! queue ! m. m.
    gst gst-mkv-mjpeg-pcm$sfx.mkv matroskamux streamable=$s name=m $VID ! jpegenc quality=50 ! queue ! m. $(aud 48000 2 6 S16LE) ! queue ! m. m.
done
gst gst-mkv-vp8-srt.mkv matroskamux name=m $VID ! vp8enc deadline=1 ! queue ! m. filesrc location="$T/subs.srt" ! subparse ! queue ! m. m.
gst gst-mka-4tracks.mka matroskamux name=m $(aud 44100 2 4) ! flacenc ! queue ! m. $(aud 48000 1 4) ! vorbisenc ! queue ! m. $(aud 48000 2 4) ! opusenc ! queue ! m. $(aud 22050 1 4 S16LE) ! queue ! m. m.
gst gst-mkv-vp8-3flac.mkv matroskamux name=m $VID ! vp8enc deadline=1 ! queue ! m. $(aud 44100 2 6) ! flacenc ! queue ! m. $(aud 44100 1 6) ! flacenc ! queue ! m. $(aud 8000 1 6) ! flacenc ! queue ! m. m.
gst gst-mka-alaw.mka matroskamux name=m $(aud 8000 1 4) ! alawenc ! queue ! m. m.
# Sound alone in Clusters of 1 s and 2 s (min- and max-cluster-duration in
# nanoseconds): a seek lands inside a long Cluster.
for s in false true; do
    sfx=$([ $s = true ] && echo -streamable)
    for c in 1 2; do
        C="min-cluster-duration=${c}000000000 max-cluster-duration=${c}000000000"
        gst gst-mka-pcm-s16-cluster${c}s$sfx.mka matroskamux streamable=$s $C name=m $(aud 44100 2 6 S16LE) ! queue ! m. m.
        gst gst-mka-alaw-cluster${c}s$sfx.mka matroskamux streamable=$s $C name=m $(aud 8000 1 6) ! alawenc ! queue ! m. m.
        gst gst-mka-mp3-cluster${c}s$sfx.mka matroskamux streamable=$s $C name=m $(aud 44100 2 6) ! lamemp3enc ! mpegaudioparse ! queue ! m. m.
        gst gst-mka-opus-cluster${c}s$sfx.mka matroskamux streamable=$s $C name=m $(aud 48000 2 6) ! opusenc ! queue ! m. m.
    done
    # AAC alone: matroskamux leaves its SimpleBlocks without the key flag.
    gst gst-mka-aac$sfx.mka matroskamux streamable=$s name=m filesrc location=$AAC ! aacparse ! queue ! m. m.
done
gst gst-mkv-min-cluster.mkv matroskamux min-cluster-duration=100000000 max-cluster-duration=200000000 name=m $VID ! vp8enc keyframe-max-dist=25 deadline=1 ! queue ! m. $(aud 44100 2 6) ! vorbisenc ! queue ! m. m.

# H.264 + AAC remuxed: the demuxer's pads linked by caps to the muxer's
# named pads (left to gst-launch's delayed linking, the pipeline stalls).
remux() { # NAME MUXER [PROPERTIES...]
    local name=$1 mux=$2; shift 2
    gst "$name" filesrc location="$H264AAC" ! qtdemux name=d $mux name=m "$@" d. ! video/x-h264 ! queue ! m.video_0 d. ! audio/mpeg ! queue ! m.audio_0 m.
}
remux gst-mkv-h264-aac.mkv matroskamux
remux gst-mkv-h264-aac-streamable.mkv matroskamux streamable=true
remux gst-mp4-h264-aac.mp4 mp4mux
remux gst-mp4-h264-aac-faststart.mp4 mp4mux faststart=true
remux gst-mp4-h264-aac-frag500.mp4 mp4mux fragment-duration=500
remux gst-mp4-h264-aac-frag100-streamable.mp4 mp4mux fragment-duration=100 streamable=true
remux gst-mov-h264-aac.mov qtmux
remux gst-mov-h264-aac-faststart.mov qtmux faststart=true
remux gst-mov-h264-aac-frag300.mov qtmux fragment-duration=300
# The same H.264 with an MP3 track of GStreamer's encoder beside it.
remux_mp3() { # NAME MUXER [PROPERTIES...]
    local name=$1 mux=$2; shift 2
    gst "$name" filesrc location="$H264AAC" ! qtdemux name=d $mux name=m "$@" d. ! video/x-h264 ! queue ! m.video_0 $(aud 44100 2 2) ! lamemp3enc ! mpegaudioparse ! queue ! m.audio_0 m.
}
# TimecodeScales that do not divide a millisecond (20833 ns: 1/48 ms), or
# make block timestamps overflow 16 bits within a Cluster (44 ns, 1 us).
for s in false true; do
    sfx=$([ $s = true ] && echo -streamable)
    for tcs in 20833 44 1000; do
        remux gst-mkv-h264-aac-tcs$tcs$sfx.mkv matroskamux streamable=$s timecodescale=$tcs
        remux_mp3 gst-mkv-h264-mp3-tcs$tcs$sfx.mkv matroskamux streamable=$s timecodescale=$tcs
    done
    # Key frames every 0.3 s with B-frames, whose relative times matroskamux
    # wraps at these scales: seeks land on many of them.
    for tcs in 44 1000; do
        gst gst-mkv-h264gop9-mp3-tcs$tcs$sfx.mkv filesrc location="$H264GOP9" ! qtdemux name=d matroskamux name=m streamable=$s timecodescale=$tcs d. ! video/x-h264 ! queue ! m.video_0 $(aud 44100 2 3) ! lamemp3enc ! mpegaudioparse ! queue ! m.audio_0 m.
    done
done

# --- GStreamer: mp4mux / qtmux ----------------------------------------------
gst gst-mp4-mp3-faststart.m4a mp4mux faststart=true name=m $(aud 44100 2 6) ! lamemp3enc ! mpegaudioparse ! queue ! m. m.
gst gst-mp4-mp3-frag500.m4a mp4mux fragment-duration=500 name=m $(aud 44100 2 6) ! lamemp3enc ! mpegaudioparse ! queue ! m. m.
gst gst-mp4-opus-frag200-streamable.mp4 mp4mux fragment-duration=200 streamable=true name=m $(aud 48000 2 6) ! opusenc ! queue ! m. m.
gst gst-mp4-mp3.m4a mp4mux name=m $(aud 44100 2 6) ! lamemp3enc ! mpegaudioparse ! queue ! m. m.
gst gst-mp4-opus.mp4 mp4mux name=m $(aud 48000 2 6) ! opusenc ! queue ! m. m.
gst gst-mp4-aac.m4a mp4mux name=m filesrc location=$AAC ! aacparse ! queue ! m. m.
gst gst-mp4-aac-frag.m4a mp4mux fragment-duration=250 name=m filesrc location=$AAC ! aacparse ! queue ! m. m.
gst gst-mov-mjpeg-pcm.mov qtmux name=m $VID ! jpegenc quality=50 ! queue ! m. $(aud 48000 2 6 S16LE) ! queue ! m. m.
gst gst-mov-mjpeg-pcm-frag.mov qtmux fragment-duration=1000 name=m $VID ! jpegenc quality=50 ! queue ! m. $(aud 48000 2 6 S16LE) ! queue ! m. m.
gst gst-mov-pcm-s24.mov qtmux name=m $(aud 48000 2 5 S24LE) ! queue ! m. m.
gst gst-mov-pcm-s16-ulaw.mov qtmux name=m $(aud 44100 1 5 S16LE) ! queue ! m. $(aud 8000 1 5) ! mulawenc ! queue ! m. m.
gst gst-mov-mjpeg.mov qtmux name=m $VID ! jpegenc ! queue ! m. m.

for n in 64 65; do
    P="qtmux faststart=true name=m"
    for i in $(seq 1 $n); do
        P="$P audiotestsrc num-buffers=4 samplesperbuffer=400 freq=$((200 + i * 10)) ! audio/x-raw,rate=8000,channels=1 ! alawenc ! queue ! m."
    done
    gst gst-mov-alaw-${n}tracks-faststart.mov $P m.
done
# 100 Opus tracks in fragments of 200 ms, each track's in a moof of its own.
P="mp4mux fragment-duration=200 streamable=true name=m"
for i in $(seq 1 100); do
    P="$P audiotestsrc num-buffers=50 samplesperbuffer=960 freq=$((200 + i * 10)) ! audio/x-raw,rate=48000,channels=1 ! opusenc ! queue ! m."
done
gst gst-mp4-opus-100tracks-frag200-streamable.mp4 $P m.

# --- mkvmerge ----------------------------------------------------------------
mkv mkvmerge-h264-aac.mkv "$H264AAC"
mkv mkvmerge-h264-aac-nocues.mkv --no-cues "$H264AAC"
mkv mkvmerge-h264-aac-x2.mkv "$H264AAC" + "$H264AAC"
mkv mkvmerge-h264-aac-x2-nocues.mkv --no-cues "$H264AAC" + "$H264AAC"
mkv mkvmerge-h264-bframes.mkv "$H264B"
mkv mkvmerge-h264-aac-cluster100ms.mkv --cluster-length 100ms "$H264AAC"
mkv mkvmerge-h264-aac-nolacing.mkv --disable-lacing "$H264AAC"
mkv mkvmerge-h264-adts-mp3.mkv "$H264AAC" "$AAC" "$T/mp3.mp3"
mkv mkvmerge-h264-mp3-nocues.mkv --no-cues -A "$H264AAC" "$T/mp3.mp3"
mkv mkvmerge-h264-flac.mkv -A "$H264AAC" "$T/flac.flac"
mkv mkvmerge-h264-flac-nocues.mkv --no-cues -A "$H264AAC" "$T/flac.flac"
mkv mkvmerge-hevc.mkv "$HEVC"
mkv mkvmerge-hevc-flac.mkv "$HEVC" "$T/flac.flac"
mkv mkvmerge-wav-s16.mka "$T/s16.wav"
mkv mkvmerge-wav-s16-nocues.mka --no-cues "$T/s16.wav"
mkv mkvmerge-wav-s24.mka "$T/s24.wav"
mkv mkvmerge-wav-u8.mka "$T/u8.wav"
mkv mkvmerge-wav-6ch.mka "$T/6ch.wav"
mkv mkvmerge-wav-s16-ts-1.mka --timestamp-scale -1 "$T/s16.wav"
mkv mkvmerge-wav-s16-nolacing.mka --disable-lacing "$T/s16.wav"
mkv mkvmerge-flac.mka "$T/flac.flac"
mkv mkvmerge-flac-nocues.mka --no-cues "$T/flac.flac"
mkv mkvmerge-vorbis.mka "$T/vorbis.ogg"
mkv mkvmerge-vorbis-nocues.mka --no-cues "$T/vorbis.ogg"
mkv mkvmerge-opus.mka "$T/opus.ogg"
mkv mkvmerge-mp3.mka "$T/mp3.mp3"
mkv mkvmerge-mp3-nocues.mka --no-cues "$T/mp3.mp3"
mkv mkvmerge-aac.mka "$AAC"
mkv mkvmerge-aac-nocues.mka --no-cues "$AAC"
mkv mkvmerge-vp8-vorbis.webm --webm "$T/vp8.webm" "$T/vorbis.ogg"
mkv mkvmerge-vp9-opus.webm --webm "$T/vp9.webm" "$T/opus.ogg"
mkv mkvmerge-vp9-opus-nocues.webm --webm --no-cues "$T/vp9.webm" "$T/opus.ogg"
mkv mkvmerge-vp8-vorbis-ts100k.webm --webm --timestamp-scale 100000 "$T/vp8.webm" "$T/vorbis.ogg"
mkv mkvmerge-mjpeg-pcm.mkv "$T/mjpeg.mkv" "$T/s16.wav"
mkv mkvmerge-vp8-srt-ass.mkv "$T/vp8.webm" "$T/subs.srt" "$T/subs.ass"
mkv mkvmerge-vp8-srt-nocues.mkv --no-cues "$T/vp8.webm" "$T/vorbis.ogg" "$T/subs.srt"
mkv mkvmerge-h264-aac-zlib-subs.mkv "$H264AAC" --compression 0:zlib "$T/subs.srt"
mkv mkvmerge-vp8-8audio.mkv "$T/vp8.webm" "$T/s16.wav" "$T/flac.flac" "$T/vorbis.ogg" "$T/opus.ogg" "$T/mp3.mp3" "$AAC" "$T/s24.wav" "$T/u8.wav"
args=(); for i in $(seq 1 20); do args+=("$T/flac.flac"); done
mkv mkvmerge-20flac.mka "${args[@]}"
args=(); for i in $(seq 1 70); do args+=("$T/u8.wav"); done
mkv mkvmerge-70pcm.mka "${args[@]}"
mkv mkvmerge-h264-aac-chapters-tags.mkv --generate-chapters interval:00:00:00.500 "$H264AAC"
mkv mkvmerge-split-link.mkv --split duration:00:00:02 --link "$T/vp8.webm" "$T/vorbis.ogg"
mkv mkvmerge-split-nolink.mkv --split duration:00:00:02 "$T/vp8.webm" "$T/vorbis.ogg"
mkv mkvmerge-h264-split-link.mkv --split duration:00:00:01 --link "$H264AAC" + "$H264AAC"
mkv mkvmerge-wav-split-link.mka --split duration:00:00:02 --link "$T/s16.wav"
# Linked parts of VP8 in one-picture Clusters, one at 65.535 s.
python3 -c "
print('# timestamp format v2')
for i in range(150):
    print(65535 if i == 131 else i * 500)" > "$T/times.txt"
mkv mkvmerge-linked-65535.mkv --split duration:00:00:30 --link --cluster-length 1 --timestamps "0:$T/times.txt" "$T/vp8.webm"
# A remux by mkvmerge of GStreamer's Matroska (two writers' habits in one file).
[ -s "$OUT/gst-mka-pcm-s16.mka" ] && mkv mkvmerge-of-gst-pcm.mka "$OUT/gst-mka-pcm-s16.mka"
[ -s "$OUT/gst-mkv-vp8-vorbis-streamable.mkv" ] && mkv mkvmerge-of-gst-streamable.mkv "$OUT/gst-mkv-vp8-vorbis-streamable.mkv"

# --- mkvpropedit ---------------------------------------------------------------
# A title set in place: the Info element no longer fits where it was, so it
# is written after the Clusters and the SeekHead points there (mkvinfo -a
# shows it last).
title() { # NAME SOURCE
    local name=$1 src=$OUT/$2
    [ -s "$src" ] || { echo "$name: no $2" >> "$OUT/skipped.txt"; return; }
    cp "$src" "$OUT/$name"
    if ! mkvpropedit -q "$OUT/$name" --edit info --set title=x >"$T/err" 2>&1 ||
        ! mkvinfo -a "$OUT/$name" 2>/dev/null | awk '/^\|\+ Cluster/ { c = 1 } /^\|\+ (Segment information|Info)/ && c { i = 1 } END { exit !i }'; then
        echo "$name: $(tail -1 "$T/err") (Info not after the Clusters)" >> "$OUT/skipped.txt"; rm -f "$OUT/$name"
    fi
}
title gst-mkv-h264-aac-title.mkv gst-mkv-h264-aac.mkv
title gst-mkv-h264-mp3-tcs20833-title.mkv gst-mkv-h264-mp3-tcs20833.mkv
title gst-mka-pcm-s16-title.mka gst-mka-pcm-s16.mka
title gst-mka-pcm-s16-cluster2s-title.mka gst-mka-pcm-s16-cluster2s.mka
title gst-mka-opus-cluster1s-title.mka gst-mka-opus-cluster1s.mka
title gst-mka-aac-title.mka gst-mka-aac.mka
title gst-mkv-vp8-vorbis-title.mkv gst-mkv-vp8-vorbis.mkv

# --- mkvpropedit: what an edit moves behind the Clusters -----------------------
# A language, name or flag set on a file that keeps no Void after its Tracks
# (GStreamer's) moves the Tracks after the Clusters; chapters, tags or an
# attachment added go there too, and a title set with them makes a second
# SeekHead after the Clusters, the Info listed in it.
printf 'CHAPTER01=00:00:00.000\nCHAPTER01NAME=Intro\nCHAPTER02=00:00:02.000\nCHAPTER02NAME=Middle\n' > "$T/chapters.txt"
printf '<?xml version="1.0"?>\n<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets><Simple><Name>ARTIST</Name><String>Someone</String></Simple></Tag></Tags>\n' > "$T/tags.xml"
head -c 3000 /dev/urandom > "$T/notes.bin"
moved() { # NAME SOURCE MKVPROPEDIT-ARGS...
    local name=$1 src=$OUT/$2; shift 2
    [ -s "$src" ] || { echo "$name: no ${src##*/}" >> "$OUT/skipped.txt"; return; }
    cp "$src" "$OUT/$name"
    if ! mkvpropedit -q "$OUT/$name" "$@" >"$T/err" 2>&1; then
        echo "$name: $(tail -1 "$T/err")" >> "$OUT/skipped.txt"; rm -f "$OUT/$name"
    fi
}
for src in gst-webm-vp9-opus gst-webm-vp9-opus-streamable gst-mka-opus gst-mka-opus-streamable \
    gst-mkv-vp8-vorbis gst-mkv-vp8-vorbis-streamable mkvmerge-h264-aac-nocues; do
    ext=$(ls "$OUT/$src".* 2>/dev/null | head -1); ext=${ext##*.}
    [ -n "$ext" ] || { echo "$src-moved-*: no $src" >> "$OUT/skipped.txt"; continue; }
    moved "$src-moved-lang.$ext" "$src.$ext" --edit track:1 --set language=ger
    moved "$src-moved-name-flags.$ext" "$src.$ext" --edit track:1 --set name=Main --set flag-default=0
    moved "$src-moved-chapters.$ext" "$src.$ext" --chapters "$T/chapters.txt"
    moved "$src-moved-title-chapters.$ext" "$src.$ext" --edit info --set title=T --chapters "$T/chapters.txt"
    moved "$src-moved-title-tags.$ext" "$src.$ext" --edit info --set title=T --tags "global:$T/tags.xml"
    moved "$src-moved-attachment.$ext" "$src.$ext" --add-attachment "$T/notes.bin"
done

# --- where a seek lands ------------------------------------------------------
# Opus (blocks that start before their time by the codec delay; mkvmerge
# laces eight frames a block, webmmux one) with and without video; a video
# track that starts 1.2 s after the sound (qtmux writes the offset as an
# empty edit); Cues on every picture; BlockGroups
# without ReferenceBlock; TimestampScales of 1 us and 44 ns, whose 16-bit
# block times wrap within a Cluster. Six seconds each, for seeks at 0.41 s,
# 0.5 s, 3.0 s and just after a key frame.
NOISE="audiotestsrc wave=white-noise volume=0.2 num-buffers=60 samplesperbuffer=4800 ! audio/x-raw,rate=48000,channels=2"
gst-launch-1.0 -q $NOISE ! opusenc ! oggmux ! filesink location="$T/noise-opus.ogg"
mkvmerge -q -o "$T/h264-6s.mkv" -A "$H264AAC" + -A "$H264AAC" + -A "$H264AAC"
mkv mkvmerge-opus-laced.mka "$T/noise-opus.ogg"
mkv mkvmerge-vp8-opus-laced.mkv "$T/vp8.webm" "$T/noise-opus.ogg"
gst gst-webm-opus.webm webmmux name=m $NOISE ! opusenc ! queue ! m. m.
gst gst-webm-vp8-opus.webm webmmux name=m $VID ! vp8enc keyframe-max-dist=25 deadline=1 ! queue ! m. $NOISE ! opusenc ! queue ! m. m.
mkv mkvmerge-h264-aac-sync1200.mkv --sync 0:1200 "$H264AAC" + "$H264AAC" + "$H264AAC"
gst gst-mov-mjpeg-mp3-video-offset1200-faststart.mov qtmux faststart=true name=m videotestsrc pattern=ball num-buffers=100 timestamp-offset=1200000000 ! video/x-raw,width=96,height=64,framerate=25/1 ! jpegenc ! queue ! m.video_0 $(aud 44100 2 6) ! lamemp3enc ! mpegaudioparse ! queue ! m.audio_0 m.
mkv mkvmerge-h264-aac-cues-all.mkv --cues 0:all "$H264AAC" + "$H264AAC" + "$H264AAC"
mkv mkvmerge-h264-cues-all.mkv --cues 0:all -A "$H264AAC" + -A "$H264AAC" + -A "$H264AAC"
h264_mp3_6s() { # NAME [MATROSKAMUX PROPERTIES...]
    local name=$1; shift
    gst "$name" filesrc location="$T/h264-6s.mkv" ! matroskademux name=d matroskamux name=m "$@" d.video_0 ! queue ! m.video_0 $(aud 44100 2 6) ! lamemp3enc ! mpegaudioparse ! queue ! m.audio_0 m.
}
h264_mp3_6s gst-mkv-h264-mp3-6s-version1.mkv version=1
h264_mp3_6s gst-mkv-h264-mp3-6s-tcs1000.mkv timecodescale=1000
h264_mp3_6s gst-mkv-h264-mp3-6s-tcs44.mkv timecodescale=44

# The shapes above by name, for intact_sweep.py --classes: an extended
# regular expression over the file name, a tab, the class.
cat > "$OUT/classes.tsv" <<'TSV'
-tcs(20833|44|1000)	matroskamux H.264 + MP3/AAC, TimecodeScale 20833/44/1000
^gst-mka-(pcm-s16|alaw|mp3|opus)-cluster[12]s	matroskamux PCM/A-law/MP3/Opus, Clusters of 1 s and 2 s
streamable	streamable (GStreamer)
^gst-mka-aac	matroskamux AAC alone (unflagged blocks)
^gst-mkv-h264-aac	matroskamux H.264 + AAC (AAC blocks unflagged)
-title\.	mkvpropedit title (Info after the Clusters)
-moved-	mkvpropedit edits that move elements after the Clusters
[0-9]{2,}tracks	many tracks (64, 65 and 100)
\.(mkv|mka|mk3d|webm)$	Matroska/WebM (every writer)
\.(mp4|mov|m4a|m4v|3gp)$	MP4/MOV (every writer)
^gst-m(p4|ov)-	GStreamer MP4/MOV
^gst-(mk|webm)	GStreamer Matroska/WebM
^mkvmerge-	mkvmerge
-(opus-laced|vp8-opus|sync1200|video-offset1200|cues-all|6s-)|^gst-webm-opus	seek landing: Opus, late video, Cues on every picture, BlockGroups, fine TimestampScales
TSV

# --- covers and attachments ----------------------------------------------------
# A cover AtomicParsley puts on GStreamer's M4A (AAC, MP3) and MP4; pictures
# and files mkvmerge attaches (JPEG, PNG, a text and a font that are no
# picture) and mkvpropedit adds afterwards (after the Clusters).
gst-launch-1.0 -q videotestsrc num-buffers=1 ! video/x-raw,width=120,height=90,format=I420 ! jpegenc ! filesink location="$T/cover.jpg"
gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=1 ! video/x-raw,width=77,height=33 ! pngenc ! filesink location="$T/cover.png"
printf 'notes kept with the file\n' > "$T/notes.txt"
head -c 300 /dev/zero | tr '\0' 'F' > "$T/font.ttf"
artwork() { # NAME SOURCE PICTURE
    local name=$1 src=$OUT/$2
    [ -s "$src" ] || { echo "$name: no $2" >> "$OUT/skipped.txt"; return; }
    cp "$src" "$OUT/$name"
    if ! AtomicParsley "$OUT/$name" --artwork "$3" --overWrite >"$T/err" 2>&1; then
        echo "$name: $(tail -1 "$T/err")" >> "$OUT/skipped.txt"; rm -f "$OUT/$name"
    fi
}
artwork gst-mp4-aac-cover-jpeg.m4a gst-mp4-aac.m4a "$T/cover.jpg"
artwork gst-mp4-mp3-cover-png.m4a gst-mp4-mp3.m4a "$T/cover.png"
artwork gst-mp4-mp3-faststart-cover-jpeg.m4a gst-mp4-mp3-faststart.m4a "$T/cover.jpg"
artwork gst-mp4-h264-aac-cover-jpeg.mp4 gst-mp4-h264-aac.mp4 "$T/cover.jpg"
mkv mkvmerge-opus-attach-jpeg.mka --attach-file "$T/cover.jpg" "$T/opus.ogg"
mkv mkvmerge-aac-attach-jpeg.mka --attach-file "$T/cover.jpg" "$AAC"
mkv mkvmerge-mp3-attach-png.mka --attach-file "$T/cover.png" "$T/mp3.mp3"
mkv mkvmerge-h264-aac-attach-jpeg.mkv --attach-file "$T/cover.jpg" "$H264AAC"
mkv mkvmerge-aac-attach-txt.mka --attachment-mime-type application/octet-stream --attach-file "$T/notes.txt" "$AAC"
mkv mkvmerge-vp8-vorbis-attach-ttf.mkv --attach-file "$T/font.ttf" "$T/vp8.webm" "$T/vorbis.ogg"
add_attachment() { # NAME SOURCE FILE [MKVPROPEDIT-ARGS...]
    local name=$1 src=$OUT/$2 file=$3; shift 3
    [ -s "$src" ] || { echo "$name: no $2" >> "$OUT/skipped.txt"; return; }
    cp "$src" "$OUT/$name"
    if ! mkvpropedit -q "$OUT/$name" "$@" --add-attachment "$file" >"$T/err" 2>&1; then
        echo "$name: $(tail -1 "$T/err")" >> "$OUT/skipped.txt"; rm -f "$OUT/$name"
    fi
}
add_attachment gst-mkv-h264-aac-addatt-jpeg.mkv gst-mkv-h264-aac.mkv "$T/cover.jpg"
add_attachment gst-mka-opus-addatt-png.mka gst-mka-opus.mka "$T/cover.png"
add_attachment mkvmerge-flac-addatt-jpeg.mka mkvmerge-flac.mka "$T/cover.jpg"
add_attachment mkvmerge-aac-addatt-txt.mka mkvmerge-aac.mka "$T/notes.txt" --attachment-mime-type application/octet-stream
cat >> "$OUT/classes.tsv" <<'TSV'
-cover-	AtomicParsley cover (MP4 covr)
-attach-	mkvmerge attachment
-addatt-	mkvpropedit attachment (after the Clusters)
TSV

# === covers, second round: begin ==============================================
# A cover under a MIME type that names no picture ("image/jpg", a common
# misspelling; "application/octet-stream"): known by its bytes. Songs of
# Opus and Vorbis and VP9/AV1 WebM files with a cover, which WebM cannot
# hold (a copy to WebM is refused by name; the sweep copies them to MP4).
# Covers whose header is damaged (a JPEG segment length that runs past the
# picture, a JPEG without its frame header, a PNG whose first chunk is no
# IHDR) on intact songs: kept as their bytes; the one line that names the
# damaged header is expected of them (intact_sweep.py knows them by name).
python3 - "$T" <<'PY'
import sys
t = sys.argv[1]
jpeg = open(t + "/cover.jpg", "rb").read()
png = open(t + "/cover.png", "rb").read()
a = bytearray(jpeg); a[4:6] = b"\xff\x7f"
open(t + "/cover-segment-past-end.jpg", "wb").write(a)
b = bytearray(jpeg); b[b.find(b"\xff\xc0") + 1] = 0xFE
open(t + "/cover-no-frame-header.jpg", "wb").write(b)
c = bytearray(png); c[15] = ord("X")
open(t + "/cover-no-ihdr.png", "wb").write(c)
PY
mkv mkvmerge-opus-attach-jpg-mime.mka --attachment-mime-type image/jpg --attach-file "$T/cover.jpg" "$T/opus.ogg"
mkv mkvmerge-vorbis-attach-png.mka --attach-file "$T/cover.png" "$T/vorbis.ogg"
mkv mkvmerge-aac-attach-png-octet-stream.mka --attachment-mime-type application/octet-stream --attach-file "$T/cover.png" "$AAC"
add_attachment gst-mka-opus-addatt-jpg-mime.mka gst-mka-opus.mka "$T/cover.jpg" --attachment-mime-type image/jpg
add_attachment gst-mka-vorbis-addatt-png.mka gst-mka-vorbis.mka "$T/cover.png"
add_attachment gst-webm-vp9-opus-addatt-png.webm gst-webm-vp9-opus.webm "$T/cover.png"
add_attachment mkvmerge-vp9-opus-addatt-jpeg.webm mkvmerge-vp9-opus.webm "$T/cover.jpg"
mkv mkvmerge-av1-opus.webm --webm "$DATA/av1-opus.webm"
add_attachment mkvmerge-av1-opus-addatt-jpeg.webm mkvmerge-av1-opus.webm "$T/cover.jpg"
artwork gst-mp4-aac-damaged-cover-segment.m4a gst-mp4-aac.m4a "$T/cover-segment-past-end.jpg"
artwork gst-mp4-aac-damaged-cover-no-sof.m4a gst-mp4-aac.m4a "$T/cover-no-frame-header.jpg"
artwork gst-mp4-mp3-damaged-cover-no-ihdr.m4a gst-mp4-mp3.m4a "$T/cover-no-ihdr.png"
mkv mkvmerge-opus-damaged-cover-segment.mka --attach-file "$T/cover-segment-past-end.jpg" "$T/opus.ogg"
cat >> "$OUT/classes.tsv" <<'TSV'
-(jpg-mime|octet-stream)	cover under a MIME type that names no picture
^mkvmerge-(opus|vorbis)-attach|^gst-mka-(opus|vorbis)-addatt|-(vp9|av1)-opus-addatt	song or VP9/AV1 WebM with a cover WebM cannot hold
-damaged-cover-	cover whose header is damaged (kept as its bytes)
TSV
# === covers, second round: end ================================================

# ==== chapter tracks, VP9 for MP4, track languages, timed text: begin ====
# Chapters korvid writes into MP4 and MOV (a chapter text track, with and
# without the chapter list box, index first or last), made from named
# chapters mkvmerge puts in Matroska: copied again, the chapters come back
# as chapters and the text track is no stream. KORVID names the program
# that writes them (default: this tree's release build); without it the
# files are listed as skipped.
KORVID=${KORVID:-$(dirname "$0")/../build/release/krtools/korvid}
printf 'CHAPTER01=00:00:00.000\nCHAPTER01NAME=Intro\nCHAPTER02=00:00:00.700\nCHAPTER02NAME=Middle part\nCHAPTER03=00:00:01.500\nCHAPTER03NAME=End\n' > "$T/named-chapters.txt"
mkvmerge -q -o "$T/named-chapters.mkv" --chapters "$T/named-chapters.txt" "$H264AAC"
korvid_chapters() { # NAME FORMAT [MOVFLAGS]
    local name=$1 fmt=$2 flags=${3:-}
    if [ ! -x "$KORVID" ] || ! "$KORVID" -nostdin -v error -y -i "$T/named-chapters.mkv" -map 0 -c copy \
        ${flags:+-movflags "$flags"} -f "$fmt" "$OUT/$name" >"$T/err" 2>&1; then
        echo "$name: $(tail -1 "$T/err" 2>/dev/null) (korvid: $KORVID)" >> "$OUT/skipped.txt"; rm -f "$OUT/$name"
    fi
}
korvid_chapters korvid-h264-aac-chapters.mp4 mp4
korvid_chapters korvid-h264-aac-chapters-faststart.mp4 mp4 +faststart
korvid_chapters korvid-h264-aac-chapters.mov mov
korvid_chapters korvid-h264-aac-chapters-faststart-nochpl.mov mov +faststart+disable_chpl
# VP9 in Matroska (.mkv, so that the copy goes to MP4 as the first container
# that takes it), without CodecPrivate (matroskamux) and with it
# (mkvmerge), 8-bit 4:2:0 and 4:4:4 and 10-bit.
VP9F() { # FORMAT
    echo "videotestsrc pattern=ball num-buffers=100 ! video/x-raw,width=96,height=64,framerate=25/1,format=$1 ! vp9enc keyframe-max-dist=25 deadline=1"
}
gst gst-mkv-vp9-i420.mkv $(VP9F I420) ! matroskamux
gst gst-mkv-vp9-y444.mkv $(VP9F Y444) ! matroskamux
gst gst-mkv-vp9-i420-10.mkv $(VP9F I420_10LE) ! matroskamux
gst gst-mkv-vp9-opus.mkv matroskamux name=m $(VP9F I420) ! queue ! m. $(aud 48000 2 4) ! opusenc ! queue ! m. m.
mkv mkvmerge-vp9.mkv "$T/vp9.webm"
gst-launch-1.0 -q $(VP9F Y444_12LE) ! webmmux ! filesink location="$T/vp9-444-12.webm" &&
    mkv mkvmerge-vp9-y444-12.mkv "$T/vp9-444-12.webm"
# Languages in the bibliographic form Matroska writers use ("fre", "chi",
# "cze" have no Macintosh code of that spelling), copied to MOV first.
mkv mkvmerge-h264-aac-lang-fre-chi.mkv --language 0:fre --language 1:chi "$H264AAC"
mkv mkvmerge-h264-aac-lang-cze.mkv --language 0:cze --language 1:cze "$H264AAC"
[ -s "$OUT/mkvmerge-h264-aac-nocues.mkv" ] &&
    moved mkvmerge-h264-aac-nocues-moved-lang-fre.mkv mkvmerge-h264-aac-nocues.mkv --edit track:1 --set language=fra
# Timed text (tx3g) from SubRip through subparse: mp4mux and qtmux write an
# empty sample in each gap between subtitles; alone and beside H.264, the
# index last and first.
python3 -c "
t = lambda s: '00:00:%02d,%03d' % (int(s), round((s - int(s)) * 1000))
for i in range(8):
    print(i + 1); print(t(i * 1.5 + 0.5) + ' --> ' + t(i * 1.5 + 1.3)); print('line %d' % (i + 1)); print()
" > "$T/gaps.srt"
SUBS="filesrc location=$T/gaps.srt ! subparse"
H264V="filesrc location=$H264AAC ! qtdemux name=d d. ! video/x-h264 ! queue ! m.video_0"
gst gst-mp4-tx3g.mp4 $SUBS ! mp4mux
gst gst-mp4-tx3g-faststart.mp4 $SUBS ! mp4mux faststart=true
gst gst-mov-tx3g.mov $SUBS ! qtmux
gst gst-mp4-h264-tx3g.mp4 mp4mux name=m $H264V $SUBS ! queue ! m.subtitle_0 m.
gst gst-mp4-h264-tx3g-faststart.mp4 mp4mux faststart=true name=m $H264V $SUBS ! queue ! m.subtitle_0 m.
gst gst-mov-h264-tx3g-faststart.mov qtmux faststart=true name=m $H264V $SUBS ! queue ! m.subtitle_0 m.
cat >> "$OUT/classes.tsv" <<'TSV'
^korvid-.*-chapters	korvid chapter track (MP4/MOV)
-vp9.*\.mkv$	VP9 in Matroska (copied to MP4)
-lang-	track languages (bibliographic ISO 639-2)
-tx3g	timed text (mp4mux/qtmux via subparse)
TSV
# ==== chapter tracks, VP9 for MP4, track languages, timed text: end ====

ls "$OUT" | grep -v -e skipped.txt -e classes.tsv | wc -l
cat "$OUT/skipped.txt"
