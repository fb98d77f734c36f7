#!/usr/bin/env python3
"""The MOV writer's cost per packet beside the tracks it writes: Matroska
files made here from nothing, copied with -map 0 into MOV from disk and
through a pipe.

  mkv-pcm-999-tiny-19m
                   999 tracks of 16-bit stereo PCM, then 19 MB of
                   Clusters of 1 ms, each with a block of one sample of
                   every track (1.8 M packets)
  mkv-pcm-1-tiny-19m
                   its twin: the same bytes of such Clusters of one track
                   (1 M packets)

Each packet the writer took looked at every track for an open subtitle to
end (callgrind, 2 MB of such blocks, 193,000 packets: the writer's packet
intake 2.63 G of the copy's 7.84 G instructions). It visits the text
tracks alone, linked once: 0.13 G (665 a packet), the copy 5.34 G, of
which the interleaving of the packets by time (libnxformat/mux.cpp) is
2.74 G, some 14,000 instructions a packet for 999 streams. Of 19 MB (1.83 M
packets): 45.9 G in all, the interleaving 26.0 G, the writer's intake 1.29 G.
Timed (median of 3, CPU seconds): from disk 13.3 s to 10.2 s, through a
pipe 12.1 s to 8.2 s; the twin 2.1 s and 1.4 to 1.6 s either way, 197 MiB
against the twin's 101 MiB (the samples' entries of 1.8 M packets).
With the interleaving's stream counts kept as packets come and go rather
than looked for among the streams a packet (one run, a loaded machine):
from disk 4.6 s, through a pipe 5.4 s, the twin 1.6 s and 1.7 s; beside
the commit before both changes, 6.3 s against 11.3 s and 6.4 s against
12.3 s.

What was left was flat per-packet work, a third of it the allocator: a
block's buffer and its record, the packet's reference to it and the
interleaving's list node each came from the aligned search (64 bytes),
which splits a larger block and frees its ends, some 800 instructions a
call, the muxer thread's frees contending with the reader's allocations.
Records from the per-thread cache instead, the packet's reference kept in
the block's own record, blocks of a few bytes read into a pool of the
reader's that the muxer thread gives back to, the queues' FIFOs passing one
element without walking runs and the copy end read once rather than from
the input's record (whose line the reader writes for every packet):
callgrind, 2 MB of such blocks, the threads 10,760 to 8,210 instructions a
packet (the twin 11,580 to 9,270), the whole copy 2.48 G to 1.99 G. Timed
beside the commit before (median of 3, CPU seconds, a machine shared with
other work): from disk 9.0 s to 6.0 s, through a pipe 8.4 s to 6.3 s, the
twin 2.9 to 2.2 s and 2.7 to 2.2 s; in the quietest runs, alternating,
through a pipe 7.0 to 8.1 s against 4.5 to 4.7 s. The rest is the tracks'
own state (each packet's stream, index end, sample table end and codec
parameters) fetched from the shared cache for every packet, and the lock
of the queue between the two threads, taken by both for every packet.
With an index entry past the last appended without a search, the tracks
found by a table of their numbers, and what every packet reads of each
per-stream record kept in its first lines: callgrind, the threads 8,294
to 7,650 instructions a packet (the twin 9,383 to 8,846), misses in a
model of this machine's caches L1 104 to 79 and L2 85 to 60 a packet.
Alternating with the commit before, through a pipe, CPU seconds: on a
quiet machine best 4.60 to 4.18, median of 5 5.16 to 4.80; while other
work ran, best of 3 11.2-11.9 to 9.8-10.2. What is left is the misses
themselves (a line of another stream's record each) and the queue's lock.
With the MOV writer's step check reading its track's record rather than
the end of its sample table, a block's buffer record laid out so that
dropping it touches two lines rather than three, the duration of audio
timed in its samples taken without a rescale, and the lines a packet's
intake, the queue head's writing and a block's index entry read asked for
ahead of their use (the reader's index keeps every key block: the late
Cues' witness looks for a cued block there by its time and Cluster):
callgrind, 2 MB of such blocks, the threads 7,647 to 7,530 instructions a
packet (the twin 8,770 to 8,634), misses in the model of the first-level
cache 63.5 to 60.8 a packet (the twin 20.4 to 19.4). Alternating with the
commit before on a machine shared with other work (load 4 to 8), CPU
seconds, median of 7 (best): through a pipe 10.50 (7.83) to 8.35 (7.36),
from disk, of 6, 10.44 (8.76) to 9.61 (9.02); the twin 3.25 to 2.59 and
3.59 to 3.37 (of 4); 197 MB either way. The samples' shares moved from
the index append, the step check, the held-bytes count and the writer's
first look at the head's stream to the queue's lock.

The queue's lock then went once to a run of packets on either side: the
reader keeps its packets for a muxer until 32 of them, or until its thread
may wait (its input's reads ask the interrupt callback first, -re sleeps,
a flow-control hold, a decoder's queue, a stream's end), and the muxer
takes what is queued at once; the queue's slots swap their packets with
the sides' instead of a pool of holders; the times of streams all fed by
one input make no flow-control pass, a lone copy's go without the flow
lock, and a demuxer's destination lists lie in one block. Callgrind, 2 MB:
the hand-off (the demuxer's send and the muxer's receive) 1,595 to 775
instructions a packet (the twin 1,349 to 612), the whole copy 10,217 to
9,408 a packet (the twin 8,888 to 8,154). Alternating with the commit
before, best of 5 and median, CPU seconds, a machine running other work
(load 4 to 10, which doubles a busy thread's time): through a pipe 6.67 to
5.36 and 9.69 to 6.61, from disk 8.70 to 4.83 and 9.17 to 5.68; the twin
2.48 to 1.87 and 2.79 to 2.34 through a pipe, 2.65 to 2.19 and 3.12 to
2.43 from disk. The quietest run through a pipe took 3.8 s (wall 2.1 s).
The builds now take turns run by run, and the best CPU time is shown.

  bench/mov_mux_tracks.py [--korvid build/release/krtools/korvid]
                          [--baseline OTHER_KORVID] [--runs 3]
"""
import os
import shutil
import sys
import tempfile

from claims_matroska import build_arguments, pcm_blocks_file, print_way_header, print_way_row, \
    timed_copy


def main():
    args = build_arguments(__doc__.split("\n")[0]).parse_args()
    builds = [("korvid", args.korvid)] + ([("baseline", args.baseline)] if args.baseline else [])
    work = tempfile.mkdtemp(prefix="korvid-mov-mux-tracks-")
    try:
        out = os.path.join(work, "out.mov")
        print_way_header()
        for name, tracks in (("mkv-pcm-999-tiny-19m", 999), ("mkv-pcm-1-tiny-19m", 1)):
            path = os.path.join(work, name + ".mkv")
            with open(path, "wb") as f:
                f.write(pcm_blocks_file(tracks, 19 << 20, samples=1))
            for piped in (False, True):
                # The builds take turns, run by run: a machine whose load
                # changes meanwhile weighs on each alike.
                rows = {label: [] for label, _ in builds}
                for _ in range(args.runs):
                    for label, korvid in builds:
                        rows[label].append(timed_copy(korvid, path, out, 300, piped))
                for label, _ in builds:
                    print_way_row(name, label, piped, path, rows[label])
                    print("%-22s %-9s %-5s best CPU s %.3f" % ("", label, "", min(r[3] for r in rows[label])),
                          flush=True)
            os.unlink(path)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
