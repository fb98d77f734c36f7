#!/usr/bin/env python3
"""The MOV reader's cost beside the tracks it reads: files made here of N
JPEG tracks (8x8, a description alone: the samples are 16 bytes of filler,
so that probing finds no size and reads every packet ahead) of 200 samples
each, a chunk a sample, the chunks going round the tracks in turn, the
index first; opened, every track probed, and the first copied into MOV,
from disk and through a pipe. N at 1x, 4x and 16x of --tracks (1,000: 4.5 MB; 16,000: 72 MB).

Reading ahead to find the streams' parameters looked, for each packet, at
every stream (their context updates, which of them still wanted data), and
walked the whole read-ahead for each stream's first packets (its first
timestamps, durations and reordered dts); through a pipe the index's bound
summed every track's entries for each table; a stream specifier such as
-map 0:0 counted the streams before each stream it was asked of. Opening
alone (probing every track), 16,000 tracks: 37 s CPU either way, now 2 s.
This bench (one run, CPU s, disk / pipe, beside the commit before):
  1,000 tracks   0.25 / 0.21  ->  0.17 / 0.16
  4,000 tracks   2.43 / 2.45  ->  0.76 / 0.68
  16,000 tracks  11.1 / 13.8  ->  4.53 / 4.32
(the rest of the 16,000's is reading its 3.2 M samples, the tracks' state
out of the caches). With the packet path's records from the allocator's
per-thread cache, the same within a shared machine's noise (beside the
commit before):
  1,000 tracks   0.18 / 0.19  ->  0.20 / 0.18
  4,000 tracks   0.83 / 0.79  ->  0.91 / 0.78
  16,000 tracks  5.24 / 4.96  ->  4.89 / 5.23

  bench/mov_many_tracks.py [--korvid build/release/krtools/korvid]
                           [--baseline OTHER_KORVID] [--runs 3] [--tracks 1000]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from claims_matroska import build_arguments, print_way_header, print_way_row  # noqa: E402
from claims_tracks import SOURCE, child, full, gray_pixel, pack, parse, set_field, \
    without  # noqa: E402

SAMPLES = 200
CHUNK = 1
SAMPLE_BYTES = 16
DELTA = 100


def jpeg_entry():
    """A sample description of JPEG video of 8x8: probing a stream looks
    for its frames' sizes."""
    entry = (bytes(6) + struct.pack(">H", 1) + bytes(16) + struct.pack(">HHIIIH", 8, 8, 0x480000,
                                                                         0x480000, 0, 1) +
             bytes(32) + struct.pack(">hh", 24, -1))
    return [b"stsd", full(1) + struct.pack(">I4s", len(entry) + 8, b"jpeg") + entry]


def track(src_tree, track_id, offsets, size, jpeg):
    trak = child(src_tree, "moov/trak:0")
    trak = [b"trak", [list(k) for k in without(trak[1], "udta", "edts")]]
    set_field(child(trak[1], "tkhd"), 12, track_id)
    set_field(child(trak[1], "mdia/mdhd"), 16, SAMPLES * DELTA)
    stbl = child(trak[1], "mdia/minf/stbl")
    stbl[1] = [jpeg_entry() if jpeg else gray_pixel(), [b"stts", full(1, SAMPLES, DELTA)], [b"stsc", full(1, 1, CHUNK, 1)],
               [b"stsz", full(size, SAMPLES)], [b"stco", full(len(offsets), *offsets)]]
    return trak


def many_tracks_file(n, head=True, size=1, jpeg=False):
    src = parse(open(SOURCE, "rb").read())
    ftyp = pack([child(src, "ftyp")])
    mvhd = [b"mvhd", child(src, "moov")[1][0][1]]
    set_field(mvhd, 12, 1000)
    set_field(mvhd, len(mvhd[1]) - 4, n + 1)
    chunks = SAMPLES // CHUNK

    def build(data):
        offsets = [[data + (c * n + t) * CHUNK * size for c in range(chunks)] for t in range(n)]
        return pack([[b"moov", [mvhd] + [track(src, t + 1, offsets[t], size, jpeg) for t in range(n)]]])

    payload = bytes((i * 7) & 0xFF for i in range(n * SAMPLES * size))
    mdat = struct.pack(">I4s", len(payload) + 8, b"mdat") + payload
    if head:
        moov = build(0)  # its size does not hang on the offsets' values
        moov = build(len(ftyp) + len(moov) + 8)
        return ftyp + moov + mdat
    return ftyp + mdat + build(len(ftyp) + 8)


def timed_read(korvid, path, tracks, piped, limit=600):
    """Wall seconds, peak MiB, exit status and CPU seconds of opening the
    file, every track probed, and copying its first track (a MOV writer
    takes at most 1,000)."""
    report = path + ".time"
    t0 = time.perf_counter()
    with open(path, "rb") if piped else open(os.devnull, "rb") as stdin:
        r = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M %U %S", "timeout", "-s", "KILL",
                            str(limit), korvid] + ([] if piped else ["-nostdin"]) +
                           ["-hide_banner", "-loglevel", "quiet", "-max_streams", str(tracks + 16), "-y",
                            "-i", "pipe:0" if piped else path, "-map", "0:0", "-c", "copy", "-f", "mov",
                            path + ".out.mov"], stdin=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    with open(report) as f:
        kib, user, system = f.read().split()[-3:]
    return wall, int(kib) / 1024.0, r.returncode, float(user) + float(system)


def main():
    parser = build_arguments(__doc__.split("\n")[0])
    parser.add_argument("--tracks", type=int, default=1000)
    args = parser.parse_args()
    builds = [("korvid", args.korvid)] + ([("baseline", args.baseline)] if args.baseline else [])
    work = tempfile.mkdtemp(prefix="korvid-mov-many-tracks-")
    try:
        print_way_header()
        for scale in (1, 4, 16):
            n = args.tracks * scale
            name = "mov-jpeg-%d" % n
            path = os.path.join(work, name + ".mov")
            with open(path, "wb") as f:
                f.write(many_tracks_file(n, True, SAMPLE_BYTES, True))
            for piped in (False, True):
                for label, korvid in builds:
                    rows = [timed_read(korvid, path, n, piped) for _ in range(args.runs)]
                    print_way_row(name, label, piped, path, rows)
            os.unlink(path)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
