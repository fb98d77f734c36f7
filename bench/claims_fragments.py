#!/usr/bin/env python3
"""Fragmented-MP4 rows of the damaged-claims benchmark: files whose trun
boxes have no per-sample fields (every size from the track defaults), made
here from nothing (16-bit stereo PCM tracks, one moof, one mdat):

  frag-500-tracks  500 tracks whose defaults give empty samples, each with a
                   trun placing as many of them as the one 32 KB mdat has
                   bytes
  frag-1-track     its single-track twin: one such track over the same mdat
  frag-10000-truns one track, 10,000 truns of one 4-byte sample each, the
                   mdat 15 top-level boxes after the moof (14 free boxes of
                   40,000 bytes between)
  frag-1-trun      its twin: the same 10,000 samples in one trun

What the claims of the 500 tracks cost followed the tracks times the file
(each track could claim as many samples as the file has bytes: 500 times
32 KB of index entries, and a copy that succeeded with nothing in it), and
where each trun's data ends was looked for anew per trun, walking the
boxes after the moof. The 500-track copy ends with a failure naming the
samples the file cannot hold (exit 183); the others succeed.

  frag-1000-tracks-50000-fragments
                   1,000 tracks over 50,000 fragments, each fragment
                   holding one sample of one track, the tracks in turn
  frag-1-track-50000-fragments
                   its single-track twin: the same fragments of one track

The fragment index held an entry for every track of the file in every
fragment: the 1,000 tracks cost 50,000 times 1,000 entries.

  frag-160000-noted-boxes (through a pipe)
                   one moof of 160,000 boxes of no known type, each
                   starting with the tfhd of its own track id (3.8 MB)

Through a pipe each such box is noted as it is passed, as witness of the
samples it may have held; each note searched the notes already made in
its moof, quadratic in its boxes (8.2 s); noted with a look at the note
before only, 0.02 s.

  frag-sidx-300-backwards
                   a chain of 300 sidx boxes of 1,000 references each
                   (3.6 MB), each box listing the block of references
                   before the one of the box before it
  frag-sidx-300-forwards
                   its twin: the same boxes listed from the first block

Each reference was put into the sorted fragment index with a move of
everything after it: the chain listed backwards cost 16 s where its twin
took 0.04 s. A box's references go in together, in one pass that moves
the items on the side with fewer (the index keeps room at both ends): both
take 0.06 s.

  frag-1000-tracks-1m-listed
                   1,000 tracks, ten fragments of the last one, and a tfra
                   listing them a million times in all (11 MB)

The stream of each fragment the index lists was looked for among all the
tracks as the fragment was read: 1.6 s; found in a list sorted by track
id once, 0.2 s.

make_inputs(work) writes the files into `work` and returns {row: path}.
Run alone, it times a korvid copy of each (wall time, CPU time and peak
memory from /usr/bin/time):

  bench/claims_fragments.py [KORVID [RUNS [BASELINE]]]

with KORVID build/release/krtools/korvid and RUNS 3 when not given; the
figures are medians. With BASELINE, another korvid's row follows each
(a run stopped at 60 s shows exit 137, its peak memory unmeasured).
"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

RATE = 48000
MDAT_BYTES = 32 * 1024
TRUNS = 10000
FREE_BOXES = 14
FREE_BYTES = 40000  # more than the reader buffers: each box header is a read


def box(kind, payload=b""):
    return struct.pack(">I4s", 8 + len(payload), kind.encode()) + payload


def full(kind, version, flags, payload=b""):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def u32s(*values):
    return b"".join(struct.pack(">I", v) for v in values)


MATRIX = u32s(0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def pcm_trak(track_id):
    """An audio track of 16-bit stereo PCM whose sample tables are empty:
    its samples are all in fragments."""
    tkhd = full("tkhd", 0, 3, u32s(0, 0, track_id, 0, 0, 0, 0) +
                struct.pack(">hhhh", 0, 0, 0x100, 0) + MATRIX + u32s(0, 0))
    mdhd = full("mdhd", 0, 0, u32s(0, 0, RATE, 0) + struct.pack(">HH", 0x55C4, 0))
    hdlr = full("hdlr", 0, 0, u32s(0) + b"soun" + u32s(0, 0, 0) + b"\0")
    entry = box("sowt", bytes(6) + struct.pack(">H", 1) + bytes(8) +
                struct.pack(">HHhH", 2, 16, 0, 0) + u32s(RATE << 16))
    stbl = box("stbl", full("stsd", 0, 0, u32s(1) + entry) + full("stts", 0, 0, u32s(0)) +
               full("stsc", 0, 0, u32s(0)) + full("stsz", 0, 0, u32s(0, 0)) +
               full("stco", 0, 0, u32s(0)))
    minf = box("minf", full("smhd", 0, 0, u32s(0)) +
               box("dinf", full("dref", 0, 0, u32s(1) + full("url ", 0, 1))) + stbl)
    return box("trak", tkhd + box("mdia", mdhd + hdlr + minf))


def movie(tracks, sample_size):
    """ftyp and moov: `tracks` PCM tracks whose defaults give samples of
    `sample_size` bytes lasting one tick."""
    mvhd = full("mvhd", 0, 0, u32s(0, 0, RATE, 0, 0x10000) + struct.pack(">H", 0x100) +
                bytes(10) + MATRIX + bytes(24) + u32s(tracks + 1))
    traks = b"".join(pcm_trak(i + 1) for i in range(tracks))
    mvex = box("mvex", b"".join(full("trex", 0, 0, u32s(i + 1, 1, 1, sample_size, 0))
                                for i in range(tracks)))
    return box("ftyp", b"iso6" + u32s(0) + b"iso6mp41") + box("moov", mvhd + traks + mvex)


def fragment(trafs, between=b"", data=b""):
    """A moof of `trafs` (a function of the moof's size giving each traf's
    bytes), the boxes `between`, then the mdat of `data`."""
    head = lambda size: box("moof", full("mfhd", 0, 0, u32s(1)) + trafs(size))
    size = len(head(0))
    return head(size) + between + box("mdat", data)


def tfhd(track_id):
    # The data offsets count from the moof.
    return full("tfhd", 0, 0x20000, u32s(track_id))


def trun(count, data_offset=None):
    if data_offset is None:
        return full("trun", 0, 0, u32s(count))
    return full("trun", 0, 0x001, u32s(count, data_offset))


def many_tracks(tracks):
    """Each track's trun places as many empty samples at the mdat's data as
    the mdat has bytes."""
    def trafs(moof_size):
        return b"".join(box("traf", tfhd(i + 1) + trun(MDAT_BYTES, moof_size + 8))
                        for i in range(tracks))
    return movie(tracks, 0) + fragment(trafs, data=bytes(MDAT_BYTES))


def many_truns(truns):
    """One track's 10,000 samples of 4 bytes in `truns` truns, the mdat
    after 14 free boxes: every trun after the first continues where the
    one before ended."""
    between = b"".join(box("free", bytes(FREE_BYTES)) for _ in range(FREE_BOXES))
    per_trun = TRUNS // truns

    def trafs(moof_size):
        first = trun(per_trun, moof_size + len(between) + 8)
        return box("traf", tfhd(1) + first + b"".join(trun(per_trun) for _ in range(truns - 1)))
    pcm = b"".join(struct.pack("<hh", i % 512 - 256, 256 - i % 512) for i in range(TRUNS))
    return movie(1, 4) + fragment(trafs, between, pcm)


def one_track_a_fragment(tracks, fragments):
    """`fragments` fragments in turn over the tracks, each holding one
    sample of 4 bytes of one track."""
    out = [movie(tracks, 4)]
    for n in range(fragments):
        track = n % tracks + 1
        head = full("tfhd", 0, 0x20000, u32s(track)) + full("tfdt", 1, 0, struct.pack(">Q", n // tracks))

        def moof(data_at, head=head, n=n):
            return box("moof", full("mfhd", 0, 0, u32s(n + 1)) +
                       box("traf", head + trun(1, data_at)))
        out.append(moof(len(moof(0)) + 8) + box("mdat", struct.pack(">I", n)))
    return b"".join(out)


def noted_boxes(boxes):
    """One moof of `boxes` boxes of no known type, each holding the tfhd
    of a track id of its own (none of the file's), then an mdat."""
    def trafs(moof_size):
        return b"".join(box("zzzz", tfhd(i + 2)) for i in range(boxes))
    return movie(1, 4) + fragment(trafs, data=bytes(16))


def sidx_chain(boxes, refs, backwards):
    """`boxes` sidx boxes of `refs` references of one byte each to the
    bytes after the chain, each box listing a block of them: the blocks
    in file order, or from the last."""
    def sidx(first_offset, earliest):
        p = u32s(1, RATE) + struct.pack(">QQHH", earliest, first_offset, 0, refs)
        return full("sidx", 1, 0, p + b"".join(u32s(1, 1, 0x90000000) for _ in range(refs)))
    head = movie(1, 4)
    size = len(sidx(0, 0))
    chain_end = len(head) + boxes * size
    out = [head]
    for i in range(boxes):
        block = boxes - 1 - i if backwards else i
        end = len(head) + (i + 1) * size
        out.append(sidx(chain_end + block * refs - end, block * refs))
    return b"".join(out) + bytes(boxes * refs)


def listed_many_times(tracks, fragments, entries):
    """`tracks` tracks, `fragments` fragments of one sample of the last
    track, and a random-access index whose tfra of that track lists them
    `entries` times in all (the offsets in turn)."""
    out = [movie(tracks, 4)]
    offsets = []
    at = len(out[0])
    head = full("tfhd", 0, 0x20000, u32s(tracks))
    for n in range(fragments):
        def moof(data_at, n=n):
            return box("moof", full("mfhd", 0, 0, u32s(n + 1)) +
                       box("traf", head + full("tfdt", 1, 0, struct.pack(">Q", n)) + trun(1, data_at)))
        frag = moof(len(moof(0)) + 8) + box("mdat", struct.pack(">I", n))
        offsets.append(at)
        at += len(frag)
        out.append(frag)
    listed = b"".join(struct.pack(">II", i % fragments, offsets[i % fragments]) + b"\1\1\1"
                      for i in range(entries))
    tfra = full("tfra", 0, 0, u32s(tracks, 0, entries) + listed)
    mfro = full("mfro", 0, 0, u32s(8 + len(tfra) + 16))
    out.append(box("mfra", tfra + mfro))
    return b"".join(out)


# Rows read through a pipe (-i pipe:0) rather than from the file.
PIPED = {"frag-160000-noted-boxes"}


def write_inputs(work, files):
    """Writes {row: bytes} into `work` as row.mp4; returns {row: path}."""
    paths = {}
    for name, data in files.items():
        paths[name] = os.path.join(work, name + ".mp4")
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths


def make_inputs(work):
    files = {
        "frag-500-tracks": many_tracks(500),
        "frag-1-track": many_tracks(1),
        "frag-10000-truns": many_truns(TRUNS),
        "frag-1-trun": many_truns(1),
        "frag-1000-tracks-50000-fragments": one_track_a_fragment(1000, 50000),
        "frag-1-track-50000-fragments": one_track_a_fragment(1, 50000),
        "frag-160000-noted-boxes": noted_boxes(160000),
        "frag-sidx-300-backwards": sidx_chain(300, 1000, True),
        "frag-sidx-300-forwards": sidx_chain(300, 1000, False),
        "frag-1000-tracks-1m-listed": listed_many_times(1000, 10, 1000000),
    }
    return write_inputs(work, files)


def timed_copy(korvid, path, out, limit, piped=False, seek=None):
    """Wall seconds, peak KB, exit status and CPU seconds (user and system)
    of a korvid copy (of the file fed through a pipe when `piped`, from the
    time `seek` when given)."""
    cmd = ["/usr/bin/time", "-f", "%e %M %U %S", "timeout", "-s", "KILL", str(limit), korvid] + \
          ([] if piped else ["-nostdin"]) + (["-ss", seek] if seek else []) + \
          ["-hide_banner", "-loglevel", "quiet", "-y", "-i", "pipe:0" if piped else path,
           "-map", "0", "-c", "copy", "-f", "mov", out]
    with open(path, "rb") if piped else open(os.devnull, "rb") as stdin:
        r = subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    wall, kb, user, system = r.stderr.strip().split("\n")[-1].split()
    return float(wall), int(kb), r.returncode, float(user) + float(system)


def time_rows(argv, make, prefix, piped=frozenset(), width=34, both=frozenset()):
    """The table of timed copies of the files make(work) writes, for
    argv [KORVID [RUNS [BASELINE]]]: the rows in `piped` read through a
    pipe, those in `both` from disk and through a pipe, the others from
    disk."""
    korvid = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build", "release", "krtools", "korvid")
    runs = int(argv[2]) if len(argv) > 2 else 3
    programs = [("korvid", korvid)] + ([("baseline", argv[3])] if len(argv) > 3 else [])
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        out = os.path.join(work, "out.mov")
        print("%-*s %-9s %-5s %8s %10s %10s %10s %5s" % (width, "input", "program", "way", "KB",
                                                          "median s", "CPU s", "peak MB", "exit"))
        for name, path in make(work).items():
            ways = [False, True] if name in both else [name in piped]
            for way in ways:
                for who, program in programs:
                    rows = [timed_copy(program, path, out, 60, way) for _ in range(runs)]
                    print("%-*s %-9s %-5s %8.0f %10.3f %10.3f %10.1f %5d" % (
                        width, name, who, "pipe" if way else "disk", os.path.getsize(path) / 1024,
                        statistics.median(r[0] for r in rows),
                        statistics.median(r[3] for r in rows),
                        statistics.median(r[1] for r in rows) / 1024, rows[-1][2]), flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(time_rows(sys.argv, make_inputs, "korvid-claims-frag-", PIPED))
