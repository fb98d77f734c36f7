#!/usr/bin/env python3
"""What many tiny samples cost a copy: peak memory and CPU time of korvid
-map 0 -c copy to MP4 of an MP4 of one H.264 track (the 96x64 picture of
tests/data/h264-ball-96x64.mp4) and N one-byte samples in one chunk, at
1x, 4x and 16x N, beside another build (the commit before) in one run.
Inputs are written by this script:

  probe-N   N samples of one zero byte, one size for all (N bytes of
            file): no picture, so the probe reads on to -probesize
  seek-N    the picture first (the only key frame), then N - 1 one-byte
            samples over 1 s, sizes listed (3 N bytes); -probesize 32
            -ss 0.8: what lies before the point is held till it is reached
  twin      the picture and 1,000 samples of 1,000 bytes (1 MB), -ss 0.8

Every hold counts a packet as the interleaver does (its entry and its whole
buffer, 1 KiB of pool for a byte): before, the probe and the seek held
payload bytes, 1.2-1.7 KB of memory per one-byte packet. Measured (peak
MiB, CPU s; the commit before beside this one, one run each, on a machine
loaded by other builds):

  row            before MiB  after MiB   before s  after s
  probe-250000        420        24         1.20     0.42
  probe-1000000      1658        49         4.69     1.67
  probe-4000000      6612       152        15.0      5.35
  seek-250000         366       133         0.63     0.40
  seek-1000000       1437       211         2.82     1.31
  seek-4000000       5720       520        12.8      7.94
  twin                 11        11         0.00     0.00

What is left grows with the samples as their index does (the demuxer's and
the muxer's tables, some 100 bytes a sample), and the seek's bound (64 MiB
held, its pool's buffers kept once sent).

  bench/tiny_sample_holds.py [--korvid build/release/krtools/korvid]
                             [--baseline OTHER_KORVID] [--base 250000]
                             [--only ROW[,ROW...]] [--limit 300]
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "tests", "data", "h264-ball-96x64.mp4")


def box(t, p):
    return struct.pack(">I", 8 + len(p)) + t + p


def full(t, flags, p):
    return box(t, struct.pack(">I", flags) + p)


def find(b, path):
    """Offset and size of the box at `path` ("moov/trak/...")."""
    off, end = 0, len(b)
    names = path.split("/")
    for i, name in enumerate(names):
        while off + 8 <= end:
            size, t = struct.unpack(">I4s", b[off:off + 8])
            if t.decode("latin-1") == name:
                break
            off += size
        else:
            raise KeyError(path)
        if i == len(names) - 1:
            return off, size
        end, off = off + size, off + 8


def tiny_mp4(count, size, timescale, idr_first):
    src = open(SOURCE, "rb").read()
    o, z = find(src, "moov/trak/mdia/minf/stbl/stsd")
    stsd = src[o:o + z]
    o, _ = find(src, "moov/trak/mdia/minf/stbl/stsz")
    first = struct.unpack(">I", src[o + 20:o + 24])[0] if idr_first else size
    o, _ = find(src, "moov/trak/mdia/minf/stbl/stco")
    at = struct.unpack(">I", src[o + 16:o + 20])[0]
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    mvhd = full(b"mvhd", 0, struct.pack(">IIIIIH", 0, 0, timescale, count, 0x10000, 0x100) + bytes(10) +
                matrix + bytes(24) + struct.pack(">I", 2))
    tkhd = full(b"tkhd", 3, struct.pack(">IIIII", 0, 0, 1, 0, count) + bytes(16) + matrix +
                struct.pack(">II", 96 << 16, 64 << 16))
    mdhd = full(b"mdhd", 0, struct.pack(">IIIIHH", 0, 0, timescale, count, 0x55C4, 0))
    hdlr = full(b"hdlr", 0, bytes(4) + b"vide" + bytes(13))
    vmhd = full(b"vmhd", 1, bytes(8))
    dinf = box(b"dinf", full(b"dref", 0, struct.pack(">I", 1) + full(b"url ", 1, b"")))
    if idr_first:
        sizes = full(b"stz2", 0, struct.pack(">IIH", 16, count, first) + struct.pack(">H", size) * (count - 1))
        stss = full(b"stss", 0, struct.pack(">II", 1, 1))
    else:
        sizes = full(b"stsz", 0, struct.pack(">II", size, count))
        stss = b""

    def moov(offset):
        stbl = box(b"stbl", stsd + full(b"stts", 0, struct.pack(">III", 1, count, 1)) + stss +
                   full(b"stsc", 0, struct.pack(">IIII", 1, 1, count, 1)) + sizes +
                   full(b"stco", 0, struct.pack(">II", 1, offset)))
        mdia = box(b"mdia", mdhd + hdlr + box(b"minf", vmhd + dinf + stbl))
        return box(b"moov", mvhd + box(b"trak", tkhd + mdia))

    ftyp = box(b"ftyp", b"isom" + struct.pack(">I", 0x200) + b"isomiso2avc1mp41")
    head = len(ftyp) + len(moov(0)) + 8
    media = (src[at:at + first] if idr_first else bytes(first)) + bytes((count - 1) * size)
    return ftyp + moov(head) + struct.pack(">I", 8 + len(media)) + b"mdat" + media


def rows(base):
    out = {}
    for k in (1, 4, 16):
        n = base * k
        out["probe-%d" % n] = (lambda n=n: tiny_mp4(n, 1, 1000000, False), [])
    for k in (1, 4, 16):
        n = base * k
        out["seek-%d" % n] = (lambda n=n: tiny_mp4(n, 1, n, True), ["-probesize", "32", "-ss", "0.8"])
    out["twin"] = (lambda: tiny_mp4(1000, 1000, 1000, True), ["-ss", "0.8"])
    return out


def run(korvid, path, args, out, limit):
    """Peak MiB, CPU s and exit status (from time(1))."""
    report = out + ".time"
    with open(os.devnull, "rb") as stdin:
        r = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M %U %S", "timeout", "-s", "KILL", str(limit),
                            korvid, "-nostdin", "-hide_banner", "-loglevel", "quiet", "-y"] + args +
                           ["-i", path, "-map", "0", "-c", "copy", "-f", "mp4", out],
                           stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        kib, user, system = f.read().split()[-3:]
    return int(kib) / 1024.0, float(user) + float(system), r.returncode


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    p.add_argument("--baseline", help="another korvid (the commit before) beside --korvid")
    p.add_argument("--base", type=int, default=250000, help="samples of the 1x rows")
    p.add_argument("--only", help="the rows to run, comma-separated")
    p.add_argument("--limit", type=int, default=300, help="seconds a command may run")
    args = p.parse_args()
    table = rows(args.base)
    names = args.only.split(",") if args.only else list(table)
    builds = [("korvid", args.korvid)] + ([("baseline", args.baseline)] if args.baseline else [])
    work = tempfile.mkdtemp(prefix="korvid-tiny-holds-")
    try:
        print("%-16s %8s %-9s %9s %8s %5s" % ("input", "MB", "build", "peak MiB", "CPU s", "exit"))
        for name in names:
            make, extra = table[name]
            path = os.path.join(work, name + ".mp4")
            with open(path, "wb") as f:
                f.write(make())
            mb = os.path.getsize(path) / 1e6
            for label, korvid in builds:
                peak, cpu, code = run(korvid, path, extra, os.path.join(work, "out.mp4"), args.limit)
                print("%-16s %8.2f %-9s %9.1f %8.2f %5d" % (name, mb, label, peak, cpu, code), flush=True)
            os.remove(path)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
