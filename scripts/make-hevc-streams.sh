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

encode slices-wpp-720p 1280 720 420 8 --slices 4 --wpp --weightp --weightb --rect --amp --tskip --rd 3 \
  --bframes 2
encode main10-322x178-ctu32-lossless 322 178 420 10 --profile main10 --ctu 32 --cu-lossless --rd 3
encode yuv422p10 320 240 422 10 --profile main422-10
encode yuv444p 320 240 444 8 --profile main444-8
encode main12 320 240 420 12 --profile main12
encode scaling-lists 320 240 420 8 --scaling-list default
encode ctu16 320 240 420 8 --ctu 16 --min-cu-size 8
encode constrained-intra 320 240 420 8 --constrained-intra
encode no-wpp 320 240 420 8

# Decoded picture hash messages of each kind on one small clip with B
# frames, and its reconstruction (display order) to check them against;
# the hash kind does not change the coding, so one reconstruction serves
# all three.
for kind in 1:md5 2:crc 3:checksum; do
  encode "hash-${kind#*:}" 64 64 420 8 --bframes 2 --hash "${kind%%:*}" --recon "$work/hash.yuv"
done
cp "$work/hash.yuv" "$out/hash-recon.yuv"
ls -l "$out"
