#!/usr/bin/env python3
"""Matroska rows of the damaged-claims benchmark: files whose Cues claim far
more than the file holds, read by a plain copy (the first two because one
Cluster lost its Timestamp, so the demuxer reads the Cues into its index to
find that time from a cue; the others for the cues' witness alone).

  mkv-cues-random  180,000 CuePoints in random order (a fixed seed), 3.2 MB,
                   after ten Clusters of 16-bit PCM (the sixth without its
                   Timestamp, which its cue gives) and found through the
                   SeekHead
  mkv-cues-sorted  its twin: the same CuePoints in time order
  mkv-cues-million 1,000,000 CuePoints in time order (17.1 MB) after ten
                   Clusters that all state their Timestamp: a plain copy,
                   which needs no cue but those that witness what the
                   Clusters hold
  mkv-cues-million-twin  the same Clusters without Cues

Inserting cues out of order one by one into the index was quadratic (8.6 s
for the first file, where the second takes a hundredth of a second); sorted
once, both cost the same. Parsing all of a million cues at the first
Cluster for the witnesses cost a plain copy 0.8 to 6.3 s and 146 MB, where
the copy of the twin takes a tenth of a second and a few MB; read on their
own, 64 KB at a time, into a Cluster's first 64 cues, they cost 0.2 s and
7 MB. Every copy ends with exit 0: every block is kept at its time.

  mkv-pcm-1000-voids-512k (through a pipe)
                   1,000 tracks of raw PCM that state no BitDepth (their
                   blocks are measured for it) and have no block, then
                   512 KB of 2-byte Voids in the first Cluster (0.56 MB)
  mkv-pcm-1000-voids-2m (through a pipe)
                   the same behind 2 MB of Voids
  mkv-pcm-1000-blocks-4m (through a pipe)
                   1,000 such tracks with two blocks each, behind 4 MB of
                   Voids (5 MB)
  mkv-pcm-100-voids-16m
                   100 such tracks without blocks behind 16 MB of Voids,
                   from disk

Each such track walked the first Cluster element by element on its own,
through a pipe in windows of 256 KB, 1, 4 and 16 MB each from the first
Cluster again: 13 s, 51 s, 149 s and 27 s; one walk for all the
tracks, each wider window going on where the one before stopped, takes
0.1 to 0.6 s.

  mkv-held-6.4m (through a pipe)
                   8 tracks of 16-bit mono PCM, one Cluster of unknown size
                   whose Timestamp is all ones (255) holding 6.4 MB of
                   blocks of one sample, then a Cluster at 100 s
  mkv-held-6.4m-twin (through a pipe)
                   the same with a Timestamp of 16, not in doubt

  mkv-pcm-999-blocks-19m (through a pipe)
                   999 tracks of raw PCM that state no BitDepth, then
                   19 MB of Clusters of 1 ms, each with a block of every
                   track
  mkv-pcm-999-blocks-19m-twin (through a pipe)
                   the same bytes of blocks of one such track

Each packet handed out walked every track for a palette to attach, and
each block searched the tracks for its number: the reader's instructions
fall to a third (callgrind, 2 MB of such blocks: 147.7 M to 46.5 M, of
which 45.5 M read the header), its lookups to a search of the numbers
and one look per packet. What remained of the copy's time grew with the
streams in the scheduler and the muxer, not in the reader: flow control
walked every stream twice for each packet of the trailing one (58 % of
the instructions of a copy of 2 MB of such blocks, 2.18 G). Each source's
streams kept in order of their times, a packet costs it the same for 999
streams as for one: 0.92 G in all; through a pipe to MOV, 7.0 s (5.9 s
of CPU) to 3.8 s (2.8 s) on a loaded machine, 32 MB either way, the twin
0.7 to 1.0 s (0.6 to 0.7 s of CPU). The rest grows with the streams in
the muxers' interleaving and the MP4 writer. With the packets' records
from the allocator's per-thread cache (median of 5, CPU, a shared
machine): 0.67 s to 0.61 s, the twin 0.28 s to 0.29 s; from disk the same
file 0.81 s to 0.72 s (median of 5, alternating).

Read in one pass, the blocks of that Cluster are held until the next
Cluster's Timestamp judges its own, up to a bound on what they cost. The
bound counted a block's payload and 352 bytes where a small one took some
530, and the release made every held block a packet before the held copies
were freed: 178 MB against the twin's 77 MB. Counted as they cost, small
payloads copied together into shared buffers and each copy freed as its
packet is made: 119 MB. The release still made all the held blocks'
packets into the queue at once; made one block at a time as packets are
asked for: 84 MB (the twin 77 to 79 MB), the same output.

make_inputs(work) writes the files into `work` and returns {row: path}.
Run alone, it times a korvid copy of each (wall time and peak memory), and
with --baseline another korvid's beside it:

  bench/claims_matroska.py [--korvid build/release/krtools/korvid]
                           [--baseline OTHER_KORVID] [--runs 3] [--only ROW]
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# GStreamer's reader of these files, for a row beside korvid's.
GST_DEMUXER = "matroskademux"

CUE_COUNT = 180000
CLUSTERS = 10
UNTIMED = 5            # the Cluster without its Timestamp
BLOCKS_PER_CLUSTER = 5
SAMPLES_PER_BLOCK = 960  # 20 ms at 48 kHz
CLUSTER_MS = BLOCKS_PER_CLUSTER * 20


def ebml_id(i):
    n = 4 if i >= 0x10000000 else 3 if i >= 0x200000 else 2 if i >= 0x4000 else 1
    return i.to_bytes(n, "big")


def ebml_size(n, length=0):
    if not length:
        length = 1
        while length < 8 and n >= (1 << (7 * length)) - 1:
            length += 1
    return (n | (1 << (7 * length))).to_bytes(length, "big")


def el(i, payload):
    return ebml_id(i) + ebml_size(len(payload)) + payload


def uint_el(i, v, length=0):
    if not length:
        length = max(1, (v.bit_length() + 7) // 8)
    return el(i, v.to_bytes(length, "big"))


def str_el(i, s):
    return el(i, s.encode())


def float_el(i, v):
    return el(i, struct.pack(">d", v))


def simple_block(track, rel, data):
    return el(0xA3, ebml_size(track) + struct.pack(">hB", rel, 0x80) + data)


def cue_file(order, count=CUE_COUNT, untimed=UNTIMED):
    """The file with `count` CuePoints in `order` ("random" or "sorted"; none
    for 0), the Cluster `untimed` (None: none) without its Timestamp."""
    header = el(0x1A45DFA3, uint_el(0x4286, 1) + uint_el(0x42F7, 1) + uint_el(0x42F2, 4) +
                uint_el(0x42F3, 8) + str_el(0x4282, "matroska") + uint_el(0x4287, 4) +
                uint_el(0x4285, 2))
    info = el(0x1549A966, uint_el(0x2AD7B1, 1000000) + str_el(0x4D80, "claims_matroska"))
    audio = el(0xE1, float_el(0xB5, 48000.0) + uint_el(0x9F, 2) + uint_el(0x6264, 16))
    tracks = el(0x1654AE6B, el(0xAE, uint_el(0xD7, 1) + uint_el(0x73C5, 1) + uint_el(0x83, 2) +
                               str_el(0x86, "A_PCM/INT/LIT") + audio))
    # A quiet ramp, different in every block.
    clusters = []
    for c in range(CLUSTERS):
        blocks = b""
        for b in range(BLOCKS_PER_CLUSTER):
            n = (c * BLOCKS_PER_CLUSTER + b) * SAMPLES_PER_BLOCK
            pcm = b"".join(struct.pack("<hh", (n + i) % 512 - 256, 256 - (n + i) % 512)
                           for i in range(SAMPLES_PER_BLOCK))
            blocks += simple_block(1, b * 20, pcm)
        timestamp = b"" if c == untimed else uint_el(0xE7, c * CLUSTER_MS)
        clusters.append(el(0x1F43B675, timestamp + blocks))
    seekhead_size = len(el(0x114D9B74, el(0x4DBB, el(0x53AB, ebml_id(0x1C53BB6B)) +
                                           uint_el(0x53AC, 0, 8))))
    at = seekhead_size + len(info) + len(tracks)
    positions = []
    for c in clusters:
        positions.append(at)
        at += len(c)
    cues_pos = at
    seekhead = el(0x114D9B74, el(0x4DBB, el(0x53AB, ebml_id(0x1C53BB6B)) +
                                 uint_el(0x53AC, cues_pos, 8)))
    assert len(seekhead) == seekhead_size

    times = list(range(count))
    if order == "random":
        random.Random(1).shuffle(times)
    points = []
    for t in times:
        c = min(t // CLUSTER_MS, CLUSTERS - 1)
        pos = uint_el(0xF7, 1) + uint_el(0xF1, positions[c])
        if c == untimed and t == untimed * CLUSTER_MS:
            # The cue of the untimed Cluster's first block, which gives
            # its time.
            pos += uint_el(0xF0, 0)
        points.append(el(0xBB, uint_el(0xB3, t) + el(0xB7, pos)))
    cues = el(0x1C53BB6B, b"".join(points)) if points else b""
    if not cues:
        # The SeekHead keeps its size, its entry made a Void.
        seekhead = el(0x114D9B74, el(0xEC, bytes(len(seekhead) - 7)))
        assert len(seekhead) == seekhead_size
    segment = seekhead + info + tracks + b"".join(clusters) + cues
    return header + el(0x18538067, segment)


MILLION = 1000000

PCM_RATE = 48000
PCM_BLOCK_MS = 4  # enough ticks between a track's two blocks to tell 16 from 24 bits


def pcm_head(tracks):
    """The EBML header, an Info and `tracks` tracks of 16-bit stereo PCM
    that state no BitDepth (so that their blocks are measured for it)."""
    header = el(0x1A45DFA3, uint_el(0x4286, 1) + uint_el(0x42F7, 1) + uint_el(0x42F2, 4) +
                uint_el(0x42F3, 8) + str_el(0x4282, "matroska") + uint_el(0x4287, 4) +
                uint_el(0x4285, 2))
    info = el(0x1549A966, uint_el(0x2AD7B1, 1000000) + str_el(0x4D80, "claims_matroska"))
    audio = el(0xE1, float_el(0xB5, float(PCM_RATE)) + uint_el(0x9F, 2))
    tracks_el = el(0x1654AE6B, b"".join(
        el(0xAE, uint_el(0xD7, n) + uint_el(0x73C5, n) + uint_el(0x83, 2) +
           str_el(0x86, "A_PCM/INT/LIT") + audio) for n in range(1, tracks + 1)))
    return header, info, tracks_el


def pcm_depth_file(tracks, void_bytes, with_blocks):
    """`tracks` tracks of 16-bit stereo PCM that state no BitDepth (so
    that their blocks are measured for it), then a first Cluster that
    holds `void_bytes` of 2-byte Voids after its Timestamp and, when
    `with_blocks`, two blocks of each track: 4 ms of samples, then a
    frame 4 ms later."""
    header, info, tracks_el = pcm_head(tracks)
    blocks = b""
    if with_blocks:
        frames = PCM_RATE * PCM_BLOCK_MS // 1000
        pcm = b"".join(struct.pack("<hh", i % 512 - 256, 256 - i % 512) for i in range(frames))
        for n in range(1, tracks + 1):
            blocks += simple_block(n, 0, pcm) + simple_block(n, PCM_BLOCK_MS, pcm[:4])
    cluster = el(0x1F43B675, uint_el(0xE7, 0) + b"\xEC\x80" * (void_bytes // 2) + blocks)
    return header + el(0x18538067, info + tracks_el + cluster)


def held_file(cluster_bytes, timestamp=0xFF, tracks=8):
    """Tracks of 16-bit mono PCM, then a Cluster of unknown size whose
    Timestamp is `timestamp` (255 is all ones in its byte) holding about
    `cluster_bytes` of SimpleBlocks of one sample each, the tracks in
    turn, then a Cluster at 100 s with one block."""
    header = el(0x1A45DFA3, uint_el(0x4286, 1) + uint_el(0x42F7, 1) + uint_el(0x42F2, 4) +
                uint_el(0x42F3, 8) + str_el(0x4282, "matroska") + uint_el(0x4287, 4) +
                uint_el(0x4285, 2))
    info = el(0x1549A966, uint_el(0x2AD7B1, 1000000) + str_el(0x4D80, "claims_matroska"))
    audio = el(0xE1, float_el(0xB5, float(PCM_RATE)) + uint_el(0x9F, 1) + uint_el(0x6264, 16))
    tracks_el = el(0x1654AE6B, b"".join(
        el(0xAE, uint_el(0xD7, n) + uint_el(0x73C5, n) + uint_el(0x83, 2) +
           str_el(0x86, "A_PCM/INT/LIT") + audio) for n in range(1, tracks + 1)))
    count = cluster_bytes // 8
    blocks = b"".join(simple_block(i % tracks + 1, (i // tracks) % 30000, struct.pack("<h", i % 1000))
                      for i in range(count))
    unknown = b"\x01\xff\xff\xff\xff\xff\xff\xff"
    cluster = b"\x1f\x43\xb6\x75" + unknown + uint_el(0xE7, timestamp) + blocks
    after = el(0x1F43B675, uint_el(0xE7, 100000) + simple_block(1, 0, b"\0\0"))
    return header + b"\x18\x53\x80\x67" + unknown + info + tracks_el + cluster + after


def pcm_blocks_file(tracks, block_bytes, samples=PCM_RATE // 1000):
    """`tracks` tracks of 16-bit stereo PCM that state no BitDepth, then
    Clusters of 1 ms, each with a block of every track (of `samples`
    samples, 1 ms when not given), up to about `block_bytes`."""
    header, info, tracks_el = pcm_head(tracks)
    pcm = bytes(samples * 4)
    blocks = b"".join(simple_block(n, 0, pcm) for n in range(1, tracks + 1))
    clusters = []
    size = 0
    while size < block_bytes:
        clusters.append(el(0x1F43B675, uint_el(0xE7, len(clusters)) + blocks))
        size += len(clusters[-1])
    return header + el(0x18538067, info + tracks_el + b"".join(clusters))


# Rows read through a pipe (-i pipe:0) rather than from the file.
PIPED = {"mkv-pcm-1000-voids-512k", "mkv-pcm-1000-voids-2m", "mkv-pcm-1000-blocks-4m",
         "mkv-held-6.4m", "mkv-held-6.4m-twin", "mkv-pcm-999-blocks-19m", "mkv-pcm-999-blocks-19m-twin"}


def make_inputs(work):
    files = {
        "mkv-cues-random": lambda: cue_file("random"),
        "mkv-cues-sorted": lambda: cue_file("sorted"),
        "mkv-cues-million": lambda: cue_file("sorted", MILLION, None),
        "mkv-cues-million-twin": lambda: cue_file("sorted", 0, None),
        "mkv-pcm-1000-voids-512k": lambda: pcm_depth_file(1000, 512 << 10, False),
        "mkv-pcm-1000-voids-2m": lambda: pcm_depth_file(1000, 2 << 20, False),
        "mkv-pcm-1000-blocks-4m": lambda: pcm_depth_file(1000, 4 << 20, True),
        "mkv-pcm-100-voids-16m": lambda: pcm_depth_file(100, 16 << 20, False),
        "mkv-held-6.4m": lambda: held_file(6400000),
        "mkv-held-6.4m-twin": lambda: held_file(6400000, 16),
        "mkv-pcm-999-blocks-19m": lambda: pcm_blocks_file(999, 19 << 20),
        "mkv-pcm-999-blocks-19m-twin": lambda: pcm_blocks_file(1, 19 << 20),
    }
    paths = {}
    for name, make in files.items():
        paths[name] = os.path.join(work, name + ".mkv")
        with open(paths[name], "wb") as f:
            f.write(make())
    return paths


def print_way_header():
    """The header of a table of timed runs from disk and through a pipe."""
    print("%-22s %-9s %-5s %7s %9s %9s %9s %5s" % ("input", "build", "way", "MB", "median s",
                                                    "CPU s", "peak MiB", "exit"))


def print_way_row(name, label, piped, path, rows):
    """A row of that table: rows are (wall s, peak MiB, exit, CPU s) of
    repeated runs of one build on one file, one way."""
    print("%-22s %-9s %-5s %7.2f %9.3f %9.3f %9.1f %5s" % (
        name, label, "pipe" if piped else "disk", os.path.getsize(path) / 1e6,
        statistics.median(r[0] for r in rows), statistics.median(r[3] for r in rows),
        statistics.median(r[1] for r in rows), rows[-1][2]), flush=True)


def timed_copy(korvid, path, out, limit, piped=False):
    """Wall seconds, peak MiB (from time(1): a figure from Python would
    start at the size of the Python process forked), exit status and CPU
    seconds (user and system: the steadier figure on a loaded machine);
    the file fed through a pipe when `piped`."""
    report = out + ".time"
    t0 = time.perf_counter()
    with open(path, "rb") if piped else open(os.devnull, "rb") as stdin:
        r = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M %U %S", "timeout", "-s", "KILL", str(limit),
                            korvid] + ([] if piped else ["-nostdin"]) +
                           ["-hide_banner", "-loglevel", "quiet", "-y", "-i", "pipe:0" if piped else path,
                            "-map", "0", "-c", "copy", "-f", "mov", out],
                           stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    with open(report) as f:
        kib, user, system = f.read().split()[-3:]
    return wall, int(kib) / 1024.0, r.returncode, float(user) + float(system)


def build_arguments(description, baseline_help="another korvid to time beside --korvid"):
    """A parser of the arguments every Matroska bench takes: the build, the
    one beside it and the runs of each command."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    p.add_argument("--baseline", help=baseline_help)
    p.add_argument("--runs", type=int, default=3)
    return p


def main():
    p = build_arguments(__doc__.split("\n")[0])
    p.add_argument("--only", help="the rows to run, comma-separated")
    p.add_argument("--limit", type=int, default=60, help="seconds a command may run")
    args = p.parse_args()
    builds = [("korvid", args.korvid)] + ([("baseline", args.baseline)] if args.baseline else [])
    work = tempfile.mkdtemp(prefix="korvid-claims-mkv-")
    try:
        out = os.path.join(work, "out.mov")
        print("%-22s %-9s %7s %9s %9s %9s %5s" % ("input", "build", "MB", "median s", "CPU s", "peak MiB",
                                                   "exit"))
        for name, path in make_inputs(work).items():
            if args.only and name not in args.only.split(","):
                continue
            for label, korvid in builds:
                rows = [timed_copy(korvid, path, out, args.limit, name in PIPED) for _ in range(args.runs)]
                print("%-22s %-9s %7.2f %9.3f %9.3f %9.1f %5s" % (
                    name, label, os.path.getsize(path) / 1e6, statistics.median(r[0] for r in rows),
                    statistics.median(r[3] for r in rows), statistics.median(r[1] for r in rows), rows[-1][2]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
