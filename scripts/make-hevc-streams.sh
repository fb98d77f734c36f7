#!/usr/bin/env bash
# Encodes a synthetic clip with x265 into the HEVC stream sweep of
# tests/data/hevc/: one small stream per coding tool or format the decoder
# must handle. Re-running it rewrites the streams (x265 3.5 gives the same
# bytes for the same input and options).
# Usage: scripts/make-hevc-streams.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v x265 >/dev/null || apt-get install -y -qq --no-install-recommends x265
out=tests/data/hevc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# A moving gradient with a square, planar YUV at the given size, chroma
# format and bit depth, 4 frames.
make_clip() { # width height csp(420|422|444) depth file
  python3 - "$@" <<'PY'
import struct, sys
w, h, csp, depth, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
cw = w if csp == '444' else (w + 1) // 2
ch = h if csp != '420' else (h + 1) // 2
shift = depth - 8
with open(path, 'wb') as f:
    for n in range(4):
        def plane(pw, ph, base, sx):
            rows = []
            for y in range(ph):
                row = []
                for x in range(pw):
                    v = (base + x * sx + y + 3 * n) & 0xff
                    if pw == w and abs(x - (20 + 6 * n) % pw) < 24 and abs(y - 40) < 24:
                        v = 235
                    row.append(v << shift)
                rows.append(row)
            return rows
        for p in (plane(w, h, 16, 1), plane(cw, ch, 128, 0), plane(cw, ch, 96, 1)):
            fmt = '<%dH' % len(p[0]) if depth > 8 else '%dB' % len(p[0])
            for row in p:
                f.write(struct.pack(fmt, *row))
PY
}

encode() { # name width height csp depth options...
  local name=$1 w=$2 h=$3 csp=$4 depth=$5
  shift 5
  local src=$work/$w-$h-$csp-$depth.yuv
  [ -f "$src" ] || make_clip "$w" "$h" "$csp" "$depth" "$src"
  x265 --input "$src" --input-res "${w}x$h" --input-csp "i$csp" --input-depth "$depth" \
    --output-depth "$depth" --fps 25 --frames 4 --preset fast --qp 30 --keyint 4 \
    --no-info --no-open-gop --frame-threads 1 --no-wpp "$@" \
    -o "$out/$name.hevc" 2>"$work/$name.log" || { cat "$work/$name.log" >&2; exit 1; }
}

# One MD5 per reconstructed picture (display order) into the given file, at
# 8 bits only: this x265 writes deeper reconstructions incompletely.
recon_md5() { # recon.yuv width height csp depth md5-file
  [ "$5" = 8 ] || { rm -f "$6"; return 0; }
  python3 - "$1" "$2" "$3" "$4" >"$6" <<'PY'
import hashlib, sys
path, w, h, csp = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
cw = w if csp == '444' else (w + 1) // 2
ch = h if csp != '420' else (h + 1) // 2
size = w * h + 2 * cw * ch
data = open(path, 'rb').read()
for i in range(len(data) // size):
    print(hashlib.md5(data[i * size:(i + 1) * size]).hexdigest())
PY
}

# encode, with the MD5 lines of x265's reconstruction beside the stream.
encode_md5() { # name width height csp depth options...
  encode "$@" --recon "$work/$1.yuv"
  recon_md5 "$work/$1.yuv" "$2" "$3" "$4" "$5" "$out/$1.md5"
}

encode_md5 slices-wpp-720p 1280 720 420 8 --slices 4 --wpp --weightp --weightb --rect --amp --tskip --rd 3 \
  --bframes 2
encode main10-322x178-ctu32-lossless 322 178 420 10 --profile main10 --ctu 32 --cu-lossless --rd 3
encode yuv422p10 320 240 422 10 --profile main422-10
encode_md5 yuv444p 320 240 444 8 --profile main444-8
# Four slices without chroma subsampling, where libde265 filters chroma at
# slice edges as x265 does (the 4:2:0 720p stream shows where it does not).
encode_md5 yuv444p-slices4 320 240 444 8 --profile main444-8 --slices 4 --wpp --bframes 2
encode main12 320 240 420 12 --profile main12
encode_md5 scaling-lists 320 240 420 8 --scaling-list default
encode_md5 ctu16 320 240 420 8 --ctu 16 --min-cu-size 8
encode_md5 constrained-intra 320 240 420 8 --constrained-intra
encode_md5 no-wpp 320 240 420 8

# All-intra streams for the CTU level (coding units, transform trees,
# residuals, intra prediction): no loop filters, a textured clip so that
# every block carries residual, one stream per tool or format. The
# references are the x265 reconstructions at 8 bits and libde265 (which
# agrees) above.
make_busy_clip() { # width height csp depth file
  python3 - "$@" <<'PY'
import random, struct, sys
w, h, csp, depth, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
cw = w if csp == '444' else (w + 1) // 2
ch = h if csp != '420' else (h + 1) // 2
rnd = random.Random(79)
with open(path, 'wb') as f:
    for n in range(2):
        for pw, ph, base in ((w, h, 60), (cw, ch, 128), (cw, ch, 100)):
            for y in range(ph):
                row = []
                for x in range(pw):
                    v = base + ((x * (3 + n) + y * 5) % 64) + rnd.randint(-24, 24)
                    if (x // 8 + y // 8 + n) % 5 == 0:
                        v = 220 - (x + y) % 32
                    row.append(max(0, min(255, v)) << (depth - 8))
                f.write(struct.pack(('<%dH' if depth > 8 else '%dB') % pw, *row))
PY
}

intra() { # name width height csp depth options...
  local name=$1 w=$2 h=$3 csp=$4 depth=$5
  shift 5
  local src=$work/${clip:-busy}-$w-$h-$csp-$depth.yuv
  if [ ! -f "$src" ]; then
    if [ "${clip:-busy}" = busy ]; then
      make_busy_clip "$w" "$h" "$csp" "$depth" "$src"
    else
      make_clip "$w" "$h" "$csp" "$depth" "$src"
    fi
  fi
  x265 --input "$src" --input-res "${w}x$h" --input-csp "i$csp" --input-depth "$depth" \
    --output-depth "$depth" --fps 25 --frames 2 --keyint 1 --no-deblock --no-sao --qp 27 \
    --no-info --frame-threads 1 --no-wpp "$@" -o "$out/intra-$name.hevc" \
    --recon "$work/$name.yuv" 2>"$work/$name.log" || { cat "$work/$name.log" >&2; exit 1; }
  # One MD5 per reconstructed picture (display order), at 8 bits only: this
  # x265 writes deeper reconstructions incompletely.
  recon_md5 "$work/$name.yuv" "$w" "$h" "$csp" "$depth" "$out/intra-$name.md5"
}

intra ctu16 64 64 420 8 --ctu 16
intra ctu32 64 64 420 8 --ctu 32
intra ctu64 128 64 420 8 --ctu 64
intra tskip 64 64 420 8 --ctu 32 --tskip
intra lossless 64 64 420 8 --ctu 32 --cu-lossless
intra cip 64 64 420 8 --ctu 32 --constrained-intra --aq-mode 2
intra scaling 64 64 420 8 --ctu 32 --scaling-list default
# Strong smoothing needs flat 32x32 neighbourhoods: the gradient clip.
clip=smooth intra strong 128 64 420 8 --ctu 64 --strong-intra-smoothing
clip=smooth intra nostrong 128 64 420 8 --ctu 64 --no-strong-intra-smoothing
intra signhide 64 64 420 8 --ctu 32 --signhide
intra nosignhide 64 64 420 8 --ctu 32 --no-signhide
# (x265 needs WPP for slices; below 128x64 its slice substreams break.)
intra slices4 128 64 420 8 --ctu 16 --slices 4 --wpp
intra wpp 64 64 420 8 --ctu 16 --wpp
intra yuv422p10 64 64 422 10 --ctu 32 --profile main422-10
intra yuv444p 64 64 444 8 --ctu 32 --profile main444-8
intra main12 64 64 420 12 --ctu 32 --profile main12
intra crop-322x178 322 178 420 8 --ctu 32 --qp 40 --frames 1
intra wpp-1ctb 16 64 420 8 --ctu 16 --wpp
intra wpp-2ctb 32 64 420 8 --ctu 16 --wpp

# Inter streams for prediction units, motion vector prediction and the
# loop filters: 17 pictures of a textured pattern moving by a few samples
# a picture, deblocking and SAO on, one stream per motion tool; references
# as above (x265's reconstruction at 8 bits and libde265).
make_motion_clip() { # width height file
  python3 - "$@" <<'PY'
import random, struct, sys
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rnd = random.Random(5)
tex = [[60 + (x * 5 + y * 3) % 90 + rnd.randint(0, 24) for x in range(w + 64)]
       for y in range(h + 64)]
with open(path, 'wb') as f:
    for n in range(17):
        dx, dy = (3 * n) % 64, n % 32
        for y in range(h):
            f.write(bytes((tex[y + dy][x + dx] + tex[y][x]) // 2 for x in range(w)))
        for base in (128, 100):
            for y in range(h // 2):
                f.write(bytes((base + (x + 2 * n) % 24 + y % 8) for x in range(w // 2)))
PY
}

inter() { # name options...
  local name=$1 src=$work/motion.yuv
  shift
  [ -f "$src" ] || make_motion_clip 128 64 "$src"
  x265 --input "$src" --input-res 128x64 --fps 25 --frames 17 --preset fast --qp 36 \
    --no-info --no-open-gop --frame-threads 1 --no-wpp --ctu 16 "$@" -o "$out/inter-$name.hevc" \
    --recon "$work/$name.yuv" 2>"$work/$name.log" || { cat "$work/$name.log" >&2; exit 1; }
  recon_md5 "$work/$name.yuv" 128 64 420 8 "$out/inter-$name.md5"
}

inter b8-pyramid --bframes 8 --b-pyramid --ref 5
inter merge1 --bframes 3 --max-merge 1
inter merge2 --bframes 3 --max-merge 2
inter merge5 --bframes 3 --max-merge 5 --ref 4
inter no-tmvp --bframes 3 --no-temporal-mvp
inter weighted-amp --bframes 3 --weightp --weightb --rect --amp
inter slices2-wpp --bframes 3 --slices 2 --wpp
# Slices that end at a row end with 0x80 as their last byte (the stop bit
# alone): the arithmetic code's final bit sits in that byte.
inter slices4-wpp --bframes 3 --slices 4 --wpp
# Open GOP: CRA pictures mid-stream with RASL pictures that are decoded.
inter open-gop-slices2 --open-gop --keyint 6 --min-keyint 6 --bframes 3 --slices 2 --wpp

# Decoded picture hash messages of each kind on one small clip with B
# frames, and its reconstruction (display order) to check them against;
# the hash kind does not change the coding, so one reconstruction serves
# all three.
for kind in 1:md5 2:crc 3:checksum; do
  encode "hash-${kind#*:}" 64 64 420 8 --bframes 2 --hash "${kind%%:*}" --recon "$work/hash.yuv"
done
cp "$work/hash.yuv" "$out/hash-recon.yuv"
ls -l "$out"
