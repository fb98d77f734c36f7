#!/usr/bin/env python3
"""Matroska rows of the damaged-claims benchmark: files whose Cues claim far
more than the file holds, read by a plain copy because one Cluster lost its
Timestamp (so the demuxer reads the Cues to find its time from a cue).

  mkv-cues-random  180,000 CuePoints in random order (a fixed seed), 3.2 MB,
                   after ten Clusters of 16-bit PCM (the sixth without its
                   Timestamp, which its cue gives) and found through the
                   SeekHead
  mkv-cues-sorted  its twin: the same CuePoints in time order

Inserting cues out of order one by one into the index was quadratic (8.6 s
for the first file, where the second takes a hundredth of a second); sorted
once, both cost the same. Both copies end with exit 0: every block is kept
at its time.

make_inputs(work) writes the files into `work` and returns {row: path}.
Run alone, it times a korvid copy of each:

  bench/claims_matroska.py [--korvid build/release/krtools/korvid] [--runs 3]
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


def cue_file(order):
    """The file with its CuePoints in `order` ("random" or "sorted")."""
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
        timestamp = b"" if c == UNTIMED else uint_el(0xE7, c * CLUSTER_MS)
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

    times = list(range(CUE_COUNT))
    if order == "random":
        random.Random(1).shuffle(times)
    points = []
    for t in times:
        c = min(t // CLUSTER_MS, CLUSTERS - 1)
        pos = uint_el(0xF7, 1) + uint_el(0xF1, positions[c])
        if c == UNTIMED and t == UNTIMED * CLUSTER_MS:
            # The cue of the untimed Cluster's first block, which gives
            # its time.
            pos += uint_el(0xF0, 0)
        points.append(el(0xBB, uint_el(0xB3, t) + el(0xB7, pos)))
    cues = el(0x1C53BB6B, b"".join(points))
    segment = seekhead + info + tracks + b"".join(clusters) + cues
    return header + el(0x18538067, segment)


def make_inputs(work):
    paths = {}
    for order in ("random", "sorted"):
        name = "mkv-cues-" + order
        paths[name] = os.path.join(work, name + ".mkv")
        with open(paths[name], "wb") as f:
            f.write(cue_file(order))
    return paths


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--limit", type=int, default=60, help="seconds a command may run")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="korvid-claims-mkv-")
    try:
        out = os.path.join(work, "out.mov")
        print("%-16s %9s %10s %5s" % ("input", "MB", "median s", "exit"))
        for name, path in make_inputs(work).items():
            walls, code = [], None
            for _ in range(args.runs):
                t0 = time.perf_counter()
                try:
                    code = subprocess.run([args.korvid, "-nostdin", "-hide_banner", "-loglevel", "quiet",
                                           "-y", "-i", path, "-c", "copy", "-f", "mov", out],
                                          stdin=subprocess.DEVNULL, timeout=args.limit).returncode
                except subprocess.TimeoutExpired:
                    code = "kill"
                walls.append(time.perf_counter() - t0)
            print("%-16s %9.2f %10.3f %5s" % (name, os.path.getsize(path) / 1e6,
                                              statistics.median(walls), code))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
