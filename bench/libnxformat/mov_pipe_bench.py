#!/usr/bin/env python3
"""MP4 read through a pipe: rows whose cost was the byte reader's hold or
the seek's walk over the tracks, each beside its twin read from the file,
made here from nothing (PCM tracks whose samples are all in fragments):

  open-mdat-20mb (pipe)  one track, 100 fragments of 1,000 samples, the
                         last one's mdat of size 0 (to the end of the
                         input, as a live writer leaves it) with 20 MB of
                         zero bytes after its samples
  open-mdat-20mb (file)  the same file read from disk

Through a pipe the bytes after the header are held for a seek while the
probe reads, up to a cap. Looking for a fragment after the open mdat, the
reader asked for a few KiB of look-back every 4 KiB; each time the buffer
was full, a buffer of exactly the bytes held and those asked for was made
and everything held copied into it, past the hold's cap. The hold now
lapses at its cap and the buffers double: on a loaded machine (one run),
21.3 s and 59.7 MB before, 0.62 s and 27.2 MB after (the file: 0.59 s).

  seek-1000-tracks-150000-fragments (pipe, -ss)
                         1,000 tracks over 150,000 fragments of one sample
                         of one track each, in turn, sought into its middle
  seek-1000-tracks-150000-fragments (file, -ss)
                         the same seek on the file

The seek through a pipe reads the fragments on until every track's index
reaches the time it lands on; it looked where every track lands after
every moof read: 64.3 s through the pipe beside 14.2 s from the file (4.5
times). Looked at again once 32 bytes a track were read since, 12.5 s
beside 13.6 s (0.9 times), on the same loaded machine.

  seek-keyless-1000-fragments-of-2000 (pipe, -ss)
                         one track over 1,000 fragments of 2,000 samples,
                         none a key but the first, sought to 40 s of 41.7
  seek-keyless-1000-fragments-of-2000 (file, -ss)
                         the same seek on the file

Where the seek lands was searched after each moof by a walk from the time
back to a key: the whole index each time, so the fragments times their
entries. The runs of key and discarded entries, kept up to date as the
index grows, answer each look in a few steps: on a loaded machine, 39.8 s
before and 7.3 s after through the pipe (the file: 8.7 s), the same output.

  bench/libnxformat/mov_pipe_bench.py [KORVID [RUNS [BASELINE]]]

with KORVID build/release/krtools/korvid and RUNS 3 when not given; the
figures are medians of wall time through the pipe and from the file,
their ratio, and the peak memory through the pipe (/usr/bin/time). With
BASELINE, another korvid's row follows each (a run stopped at 120 s shows
exit 137).
"""
import os
import shutil
import statistics
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from claims_fragments import box, full, movie, one_track_a_fragment, timed_copy, u32s  # noqa: E402

FILLER = 20 << 20


def open_mdat(fragments, per_fragment, filler):
    """One PCM track of 4-byte samples in `fragments` fragments, the last
    mdat of size 0 followed by `filler` zero bytes."""
    out = [movie(1, 4)]
    for n in range(fragments):
        data = b"".join(struct.pack("<hh", i % 512, -(i % 512)) for i in range(per_fragment))

        def moof(data_at, n=n):
            traf = box("traf", full("tfhd", 0, 0x20000, u32s(1)) +
                       full("tfdt", 1, 0, struct.pack(">Q", n * per_fragment)) +
                       full("trun", 0, 0x001, u32s(per_fragment, data_at)))
            return box("moof", full("mfhd", 0, 0, u32s(n + 1)) + traf)
        head = moof(len(moof(0)) + 8)
        mdat = box("mdat", data)
        if n + 1 == fragments:
            mdat = u32s(0) + mdat[4:]
        out.append(head + mdat)
    out.append(bytes(filler))
    return b"".join(out)


def keyless(fragments, per_fragment):
    """One PCM track of 4-byte samples in `fragments` fragments whose
    samples are flagged as no key but the first one."""
    trex = full("trex", 0, 0, u32s(1, 1, 1, 4, 0))
    out = [movie(1, 4).replace(trex, full("trex", 0, 0, u32s(1, 1, 1, 4, 0x01010000)))]
    for n in range(fragments):
        data = b"".join(struct.pack("<hh", i % 512, -(i % 512)) for i in range(per_fragment))

        def moof(data_at, n=n):
            traf = box("traf", full("tfhd", 0, 0x20000, u32s(1)) +
                       full("tfdt", 1, 0, struct.pack(">Q", n * per_fragment)) +
                       full("trun", 0, 0x005, u32s(per_fragment, data_at,
                                                   0x02000000 if n == 0 else 0x01010000)))
            return box("moof", full("mfhd", 0, 0, u32s(n + 1)) + traf)
        out.append(moof(len(moof(0)) + 8) + box("mdat", data))
    return b"".join(out)


def main(argv):
    korvid = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build", "release", "krtools", "korvid")
    runs = int(argv[2]) if len(argv) > 2 else 3
    programs = [("korvid", korvid)] + ([("baseline", argv[3])] if len(argv) > 3 else [])
    work = tempfile.mkdtemp(prefix="korvid-mov-pipe-")
    try:
        files = {
            "open-mdat-20mb": open_mdat(100, 1000, FILLER),
            # The track ticks at 48 kHz: 150 ticks of each track, sought into at 75.
            "seek-1000-tracks-150000-fragments": one_track_a_fragment(1000, 150000),
            # 41.7 s of 48 kHz ticks, sought into at 40 s.
            "seek-keyless-1000-fragments-of-2000": keyless(1000, 2000),
        }
        seeks = {"open-mdat-20mb": None, "seek-1000-tracks-150000-fragments": "0.0015625",
                 "seek-keyless-1000-fragments-of-2000": "40"}
        paths = {}
        for name, data in files.items():
            paths[name] = os.path.join(work, name + ".mp4")
            with open(paths[name], "wb") as f:
                f.write(data)
        out = os.path.join(work, "out.mov")
        print("%-40s %-9s %10s %10s %11s %9s %5s" % ("input", "program", "pipe s", "file s",
                                                   "pipe/file", "pipe MB", "exit"))
        for name, path in paths.items():
            label = name + (" (-ss)" if seeks[name] else "")
            for who, program in programs:
                piped = [timed_copy(program, path, out, 120, True, seeks[name]) for _ in range(runs)]
                disk = [timed_copy(program, path, out, 120, False, seeks[name]) for _ in range(runs)]
                pipe_s = statistics.median(g[0] for g in piped)
                file_s = statistics.median(g[0] for g in disk)
                print("%-40s %-9s %10.3f %10.3f %11.2f %9.1f %5d" % (
                    label, who, pipe_s, file_s, pipe_s / max(file_s, 0.001),
                    statistics.median(g[1] for g in piped) / 1024, piped[-1][2]), flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
