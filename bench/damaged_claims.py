#!/usr/bin/env python3
"""Time and memory of a copy of small MOV files whose sample tables claim
billions of samples: korvid -c copy against GStreamer's qtdemux reading the
same file (and, with --baseline, another korvid build), on files made from
tests/data/h264-pcm-s16le.mov (GStreamer-made H.264 + PCM, 4 chunks a
track):

  stsc-past-end    the index moved first, the file cut 7 KB after it, the
                   PCM track's first stsc entry set to 1,903,435,808 samples
                   a chunk (its chunks past the end)
  stsc-16-chunks   the same with one stsc entry of 0x7FFFFFFF samples over
                   16 chunks
  stsc-40-cut-20k  40 PCM chunks of 0x7FFFFFFF samples, the file cut 20 KB
                   after its index
  stsc-whole       the whole file, each PCM chunk of 0x7FFFFFFF samples
  stsz-1-byte      the whole file, the video's stsz claiming 0xFFFFFFFF
                   samples of one byte, its chunks of 0x7FFFFFFF samples

and on files made from tests/data/h264-main-aac.mp4 (x264 + AAC), padded
to a size with a free box at the end:

  2g-1mb, 2g-3mb   the video's stsz claiming 2^31 samples of one byte (its
                   one chunk 2^31 - 1), timed by one stts run, the file
                   padded to 1 MB or 3 MB
  twin-1mb, ...    its twin: the same file claiming only the samples that
                   lie inside it (from the chunk to the end of the file)

and rows whose cost would multiply with the track count, each beside its
single-track twin (the "vs twin" column: its time over the twin's):

  bench/claims_tracks.py      MOV files of up to 1,000 tracks claiming the
                              same bytes, and legitimate shapes (a
                              reference movie, PCM tracks over the same
                              bytes) that must be copied whole
  bench/claims_fragments.py   500 fragmented tracks of empty samples over
                              one mdat; 10,000 truns after 14 boxes
  bench/claims_matroska.py    180,000 CuePoints out of order, read because
                              a Cluster lost its Timestamp

  bench/damaged_claims.py [--korvid build/release/krtools/korvid]
                          [--baseline OTHER_KORVID] [--runs 5] [--only ROW]

Each command runs --runs times, alternately; the figures are medians: wall
time, peak resident memory and CPU time (user plus system). A damaged copy
ends with a failure naming the loss: any exit status is taken. A command
still running after --limit seconds is killed and shown as ">LIMIT".
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "tests", "data", "h264-pcm-s16le.mov")
SOURCE_AAC = os.path.join(ROOT, "tests", "data", "h264-main-aac.mp4")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from mp4_sample_list import boxes  # noqa: E402
sys.path.insert(0, HERE)
import claims_fragments  # noqa: E402
import claims_matroska  # noqa: E402
import claims_tracks  # noqa: E402
STBL = ["moov", "trak", "mdia", "minf", "stbl"]


def box_path(d, path, trak=0):
    """Offsets of the boxes from the top level down to path's last."""
    start, end, found = 0, len(d), []
    for kind in path:
        which = trak if kind == "trak" else 0
        hits = [(pos, size, hlen) for pos, size, hlen, typ in boxes(d, start, end)
                if typ == kind.encode()]
        if len(hits) <= which:
            sys.exit("no box " + "/".join(path))
        pos, size, hlen = hits[which]
        found.append(pos)
        start, end = pos + hlen, pos + size
    return found


def full_box(kind, fields):
    body = struct.pack(">I", 0) + b"".join(struct.pack(">I", f) for f in fields)
    return struct.pack(">I4s", len(body) + 8, kind.encode()) + body


def replace_box(d, path, trak, new):
    """The box replaced, its parents' sizes following (index at the end)."""
    d = bytearray(d)
    found = box_path(d, path, trak)
    at = found[-1]
    old = struct.unpack(">I", d[at:at + 4])[0]
    for p in found[:-1]:
        struct.pack_into(">I", d, p, struct.unpack(">I", d[p:p + 4])[0] + len(new) - old)
    return d[:at] + bytearray(new) + d[at + old:]


def pcm_chunks(d):
    at = box_path(d, STBL + ["stco"], 1)[-1]
    n = struct.unpack(">I", d[at + 12:at + 16])[0]
    return [struct.unpack(">I", d[at + 16 + 4 * i:at + 20 + 4 * i])[0] for i in range(n)]


def huge_chunks(d, offsets):
    d = replace_box(d, STBL + ["stco"], 1, full_box("stco", [len(offsets)] + offsets))
    return replace_box(d, STBL + ["stsc"], 1, full_box("stsc", [1, 1, 0x7FFFFFFF, 1]))


def index_first(d):
    """The movie box moved after ftyp, its chunk offsets following."""
    moov = box_path(d, ["moov"])[0]
    ftyp_end = struct.unpack(">I", d[0:4])[0]
    m = bytearray(d[moov:])
    for trak in (0, 1):
        at = box_path(m, STBL + ["stco"], trak)[-1]
        for i in range(struct.unpack(">I", m[at + 12:at + 16])[0]):
            o = at + 16 + 4 * i
            struct.pack_into(">I", m, o, struct.unpack(">I", m[o:o + 4])[0] + len(m))
    return d[:ftyp_end] + m + d[ftyp_end:moov]


def cut_after_index(d, n):
    moov = box_path(d, ["moov"])[0]
    return d[:moov + struct.unpack(">I", d[moov:moov + 4])[0] + n]


def one_byte_samples(d, size, claimed):
    """The video (first track) as one chunk of one-byte samples, `claimed`
    of them (None: those inside the file), the file padded to `size`."""
    at = box_path(d, STBL + ["stco"], 0)[-1]
    first = struct.unpack(">I", d[at + 16:at + 20])[0]
    at = box_path(d, STBL + ["stts"], 0)[-1]
    duration = struct.unpack(">I", d[at + 20:at + 24])[0]
    # The boxes keep their sizes whatever the count: pad once, then count.
    d = replace_box(d, STBL + ["stsz"], 0, full_box("stsz", [1, 0]))
    d = replace_box(d, STBL + ["stsc"], 0, full_box("stsc", [1, 1, 0, 1]))
    d = replace_box(d, STBL + ["stts"], 0, full_box("stts", [1, 0, duration]))
    d = replace_box(d, STBL + ["stco"], 0, full_box("stco", [1, first]))
    d = d + struct.pack(">I4s", size - len(d), b"free") + bytes(size - len(d) - 8)
    n = claimed if claimed is not None else size - first
    for box, offset in (("stsz", 16), ("stsc", 20), ("stts", 16)):
        # A chunk holds at most 2^31 - 1 samples.
        struct.pack_into(">I", d, box_path(d, STBL + [box], 0)[-1] + offset,
                         min(n, 0x7FFFFFFF) if box == "stsc" else n)
    return d


def make_inputs(work):
    src = bytearray(open(SOURCE, "rb").read())
    files = {}

    d = index_first(src)
    at = box_path(d, STBL + ["stsc"], 1)[-1]
    struct.pack_into(">I", d, at + 20, 0x71742020)
    files["stsc-past-end"] = cut_after_index(d, 7000)

    offsets = pcm_chunks(src)
    offsets += [offsets[-1] + 30720 * i for i in range(1, 13)]
    files["stsc-16-chunks"] = cut_after_index(index_first(huge_chunks(src, offsets)), 7000)

    offsets = [o + 3072 * i for o in pcm_chunks(src) for i in range(10)]
    files["stsc-40-cut-20k"] = cut_after_index(index_first(huge_chunks(src, offsets)), 20000)

    files["stsc-whole"] = huge_chunks(src, pcm_chunks(src))

    d = replace_box(src, STBL + ["stsz"], 0, full_box("stsz", [1, 0xFFFFFFFF]))
    files["stsz-1-byte"] = replace_box(d, STBL + ["stsc"], 0, full_box("stsc", [1, 1, 0x7FFFFFFF, 1]))

    aac = bytearray(open(SOURCE_AAC, "rb").read())
    for mb in (1, 3):
        files["2g-%dmb" % mb] = one_byte_samples(aac, mb << 20, 1 << 31)
        files["twin-%dmb" % mb] = one_byte_samples(aac, mb << 20, None)
    paths = {}
    for name, data in files.items():
        paths[name] = os.path.join(work, name + ".mov")
        with open(paths[name], "wb") as f:
            f.write(data)
    for module in (claims_tracks, claims_fragments, claims_matroska):
        more = module.make_inputs(work)
        EXTRA_ROWS.update(more)
        paths.update(more)
    return paths


# The rows of the modules, copied with every track (-map 0) unless they say
# otherwise, and the twin each is measured against when not named "-twin".
EXTRA_ROWS = set()
TWIN_OF = {"frag-1-track": "frag-500-tracks", "frag-1-trun": "frag-10000-truns",
           "mkv-cues-sorted": "mkv-cues-random"}


def copy_args(name):
    """What the copy of a row takes beside -c copy -f mov."""
    if name not in EXTRA_ROWS:
        return []
    return getattr(claims_tracks, "COPY_ARGS", {}).get(name, ["-map", "0"])


def twin_of(name):
    if name.endswith("-twin"):
        return name[:-len("-twin")]
    return TWIN_OF.get(name)


def peer_command(gst, name, path):
    """GStreamer's demuxer reading the file: the first two pads of the
    original rows, the first pad of the others."""
    if name not in EXTRA_ROWS:
        return [gst, "-q", "filesrc", "location=" + path, "!", "qtdemux", "name=d", "d.video_0",
                "!", "queue", "!", "fakesink", "d.audio_0", "!", "queue", "!", "fakesink"]
    demuxer = "matroskademux" if path.endswith((".mkv", ".webm")) else "qtdemux"
    return [gst, "-q", "filesrc", "location=" + path, "!", demuxer, "name=d", "d.", "!",
            "queue", "!", "fakesink"]


def measure(cmd, work, limit):
    """Wall seconds, peak MiB and CPU seconds of a command, whatever its
    exit. The peak is taken by time(1): a child's own figure from Python
    would start at the size of the Python process it was forked from."""
    report = os.path.join(work, "time.txt")
    t0 = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M %U %S",
                    "timeout", "-s", "KILL", str(limit)] + cmd,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    with open(report) as f:
        kib, user, system = f.read().split()[-3:]
    return wall, int(kib) / 1024.0, float(user) + float(system)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    p.add_argument("--baseline", help="another korvid to time beside --korvid")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--limit", type=int, default=20, help="seconds a command may run")
    p.add_argument("--only", action="append", help="run only these rows (repeatable)")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="korvid-claims-")
    try:
        inputs = make_inputs(work)
        out = os.path.join(work, "out.mov")
        tools = [("korvid", args.korvid)]
        if args.baseline:
            tools.append(("baseline", args.baseline))
        gst = shutil.which("gst-launch-1.0")
        print("%-20s %-9s %10s %10s %10s %10s %8s" % ("input", "command", "median s", "peak MiB",
                                                        "cpu s", "time/gst", "vs twin"))
        walls = {}
        for name, path in inputs.items():
            if args.only and name not in args.only:
                continue
            cmds = [(label, [exe, "-nostdin", "-hide_banner", "-loglevel", "quiet", "-y",
                             "-i", path] + copy_args(name) + ["-c", "copy", "-f", "mov", out])
                    for label, exe in tools]
            if gst:
                cmds.append(("gst", peer_command(gst, name, path)))
            results = {label: [] for label, _ in cmds}
            for _ in range(args.runs):
                for label, cmd in cmds:
                    results[label].append(measure(cmd, work, args.limit))
            gst_time = statistics.median(r[0] for r in results["gst"]) if gst else None
            for label, _ in cmds:
                wall = statistics.median(r[0] for r in results[label])
                peak = statistics.median(r[1] for r in results[label])
                cpu = statistics.median(r[2] for r in results[label])
                ratio = "%10.2f" % (wall / gst_time) if gst_time else "%10s" % "-"
                walls[(name, label)] = wall
                # Twins are listed after the rows they are twins of.
                twin = walls.get((twin_of(name), label))
                vs_twin = "%8.1f" % (twin / wall) if twin and wall > 0 else "%8s" % "-"
                # A killed command's memory and CPU time are not known.
                if wall >= args.limit:
                    shown = (">%d" % args.limit, "-", "-")
                else:
                    shown = ("%.3f" % wall, "%.1f" % peak, "%.3f" % cpu)
                print("%-20s %-9s %10s %10s %10s %s %s" % ((name, label) + shown + (ratio, vs_twin)))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
