#!/usr/bin/env python3
"""What the reads in one pass of Matroska cost where a SeekHead is long or
chained behind the Clusters, or Tags after them hold many keys: CPU time of
a copy from disk and through a pipe, korvid beside another build (the commit
before) in one run, each file beside its twin.

  listed-tags-100k      a SeekHead of 100,000 entries (Tags past the end of
                        the Segment) before 100,000 Clusters of a block each
                        (3.5 MB); each Cluster read through a pipe walked
                        the whole SeekHead (6.3 s CPU, from disk 0.46 s)
  listed-tags-twin      the same Clusters, the SeekHead of one entry
  moved-chain-60        the Tracks and the Info behind the first Cluster,
                        reached through a chain of 60 SeekHeads there that
                        list 1,000,000 entries (21 MB), nearly all of them
                        Tags where none can be read: each round of the
                        moved-element read walked the whole list again
                        (9.5 s CPU through a pipe, from disk 0.26 s)
  moved-chain-twin      the same entries in one SeekHead behind the Cluster
  late-tags-20k         20,000 SimpleTags after the Clusters (465 KB),
                        listed by the SeekHead: the late metadata was copied
                        twice more for each step of the replay (6.6 s CPU
                        through a pipe)
  late-tags-front       the same Tags before the Clusters
  late-tags-80k         80,000 SimpleTags after the Clusters (1.9 MB): each
                        key set walked every key before it (44.8 s CPU,
                        from disk and through a pipe), now indexed
  late-tags-320k        320,000 SimpleTags after the Clusters: 16 times the
                        first row's keys, for the cost's growth

Against the commit before (built alike), CPU s, medians of 3, on a machine
loaded by other builds (the late-tags rows vary by some 30 % from run to
run there; their instructions under callgrind, with 5,000 keys, are the
steadier figure):

  row                 disk before  disk after  pipe before  pipe after
  listed-tags-100k        0.24        0.28         9.25        0.32
  listed-tags-twin        0.41        0.42         0.40        0.31
  moved-chain-60           (both refused: the fillers   2.89        0.30
                            are read as damage from disk)
  moved-chain-twin        0.22        0.20         0.31        0.27
  late-tags, 5,000 keys   3.117 G     3.117 G      3.734 G     3.118 G  (Ir)
  late-tags-front, 5,000  3.117 G     3.117 G      3.119 G     3.119 G  (Ir)

With the keys indexed (one run each, CPU s, the commit before beside it):

  late-tags-20k           4.77        0.03         4.72        0.03
  late-tags-80k          71.6         0.12        71.0         0.13
  late-tags-320k           -          0.65          -          0.67

  bench/matroska_late_walks.py [--korvid build/release/krtools/korvid]
                               [--baseline OTHER_KORVID] [--runs 3]
                               [--only ROW[,ROW...]] [--limit 120]
"""
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from claims_matroska import build_arguments, el, simple_block, str_el, timed_copy, uint_el  # noqa: E402
from matroska_copy_cost import header, info, pcm_tracks  # noqa: E402

SEGMENT, SEEKHEAD, SEEK, SEEKID, SEEKPOS = 0x18538067, 0x114D9B74, 0x4DBB, 0x53AB, 0x53AC
CLUSTER, TIMESTAMP, TAGS, TAG, SIMPLETAG = 0x1F43B675, 0xE7, 0x1254C367, 0x7373, 0x67C8
TAGNAME, TAGSTRING, TARGETS, TARGETTYPE = 0x45A3, 0x4487, 0x63C0, 0x68CA
INFO, TRACKS, CUES = 0x1549A966, 0x1654AE6B, 0x1C53BB6B


def entry(i, pos):
    return el(SEEK, el(SEEKID, i.to_bytes(4, "big")) + uint_el(SEEKPOS, pos, 8))


def clusters(n):
    return b"".join(el(CLUSTER, uint_el(TIMESTAMP, c * 20) + simple_block(1, 0, bytes([c & 0x7F])))
                    for c in range(n))


def listed_tags_file(others, n):
    head = info() + pcm_tracks((1,), 8)
    body = clusters(n)
    size = len(el(SEEKHEAD, entry(TAGS, 0) * (others + 1)))
    end = size + len(head) + len(body)
    seekhead = el(SEEKHEAD, entry(TAGS, end) + b"".join(entry(TAGS, end + 1000 + i) for i in range(others)))
    return header() + el(SEGMENT, seekhead + head + body)


def moved_chain_file(links, total):
    """Tracks and Info behind the first Cluster, reached through `links`
    SeekHeads there that list `total` entries in all."""
    head_size = len(el(SEEKHEAD, entry(SEEKHEAD, 0)))
    # The fillers place Tags inside a block, where the bytes read as an
    # element of unknown size: no element to read there, each looked at.
    body = el(CLUSTER, uint_el(TIMESTAMP, 0) + simple_block(1, 0, b"\x01\xec\xff")) + clusters(1)
    tags_at = head_size + body.index(b"\xec\xff")
    fillers = total // links - 1
    filler = entry(TAGS, tags_at) * fillers
    link_size = len(el(SEEKHEAD, entry(SEEKHEAD, 0) + filler))
    first = head_size + len(body)
    after = first + links * link_size
    tail = info() + pcm_tracks((1,), 8)
    chain = b""
    for i in range(links):
        if i + 1 < links:
            chain += el(SEEKHEAD, entry(SEEKHEAD, first + (i + 1) * link_size) + filler)
        else:
            # The last link lists the Info and the Tracks, in one entry's
            # room more.
            chain += el(SEEKHEAD, entry(TRACKS, after + len(info())) + entry(INFO, after) +
                        entry(TAGS, tags_at) * (fillers - 1))
    head = el(SEEKHEAD, entry(SEEKHEAD, first))
    assert len(head) == head_size
    return header() + el(SEGMENT, head + body + chain + tail)


def late_tags(keys):
    simple = b"".join(el(SIMPLETAG, str_el(TAGNAME, "KEY%05d" % k) + str_el(TAGSTRING, "value %d" % k))
                      for k in range(keys))
    return el(TAGS, el(TAG, el(TARGETS, uint_el(TARGETTYPE, 50)) + simple))


def late_tags_file(keys, front):
    head = info() + pcm_tracks((1,), 8)
    body = clusters(2000)
    tags = late_tags(keys)
    if front:
        return header() + el(SEGMENT, head + tags + body)
    size = len(el(SEEKHEAD, entry(TAGS, 0)))
    return header() + el(SEGMENT, el(SEEKHEAD, entry(TAGS, size + len(head) + len(body))) + head + body + tags)


ROWS = {
    "listed-tags-100k": lambda: listed_tags_file(100000, 100000),
    "listed-tags-twin": lambda: listed_tags_file(0, 100000),
    "moved-chain-60": lambda: moved_chain_file(60, 1000000),
    "moved-chain-twin": lambda: moved_chain_file(1, 1000000),
    "late-tags-20k": lambda: late_tags_file(20000, False),
    "late-tags-front": lambda: late_tags_file(20000, True),
    "late-tags-80k": lambda: late_tags_file(80000, False),
    "late-tags-320k": lambda: late_tags_file(320000, False),
}


def main():
    p = build_arguments(__doc__.split("\n")[0], "another korvid (the commit before) beside --korvid")
    p.add_argument("--only", help="the rows to run, comma-separated")
    p.add_argument("--limit", type=int, default=120, help="seconds a command may run")
    args = p.parse_args()
    builds = [("korvid", args.korvid)] + ([("baseline", args.baseline)] if args.baseline else [])
    rows = args.only.split(",") if args.only else list(ROWS)
    work = tempfile.mkdtemp(prefix="korvid-mkv-walks-")
    try:
        print("%-18s %6s %10s %-9s %8s %8s %6s" % ("input", "via", "MB", "build", "CPU s", "peak MiB", "exit"))
        for name in rows:
            path = os.path.join(work, name + ".mkv")
            with open(path, "wb") as f:
                f.write(ROWS[name]())
            mb = os.path.getsize(path) / 1e6
            for piped in (False, True):
                runs = {label: [] for label, _ in builds}
                for _ in range(args.runs):
                    for label, korvid in builds:
                        runs[label].append(timed_copy(korvid, path, os.path.join(work, "out.mov"), args.limit,
                                                      piped))
                for label, rs in runs.items():
                    print("%-18s %6s %10.2f %-9s %8.3f %8.1f %6d" % (
                        name, "pipe" if piped else "disk", mb, label, statistics.median(r[3] for r in rs),
                        statistics.median(r[1] for r in rs), rs[-1][2]))
            os.remove(path)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
