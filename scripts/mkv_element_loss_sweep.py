#!/usr/bin/env python3
"""Damages each element of Matroska/WebM files in turn, one element a
copy, copies every damaged file with

    korvid -i F -map 0 -c copy out.EXT

(EXT is mp4 or mov, whichever holds the intact file's tracks) and compares
each track of the copy, sample by sample, with the copy of the intact file,
as scripts/mp4_box_loss_sweep.py does for MP4 boxes. Two kinds of damage:

  void   the element turned into a Void of the same length (an element lost)
  ones   the payload of an element that holds a value (not a master nor a
         block) set to all-ones bytes (a torn or overwritten value)

Elements inside Clusters are damaged only in the first two Clusters and the
last one (every block of a long file would be thousands of runs that all
say the same). A run is one of whole, named, named-where, LOSS, HARM,
unnamed, other (see mp4_box_loss_sweep.py).

With --ref, every damaged copy is also made with a second binary (the commit
before, say), and a run whose class moved from named (or named-where) to
LOSS, HARM or unnamed is printed as WORSE: a damaged element now accepted
in silence or named wrongly.

  scripts/mkv_element_loss_sweep.py [--korvid BIN] [--ref BIN] [--jobs N]
                                    [--show KIND] FILE...
"""
import argparse
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mp4_box_loss_sweep import classify, copy, tracks_of  # noqa: E402

MASTERS = {
    0x1A45DFA3, 0x18538067, 0x114D9B74, 0x4DBB, 0x1549A966, 0x1654AE6B, 0xAE, 0xE0,
    0xE1, 0x55B0, 0x55D0, 0x7670, 0x6D80, 0x6240, 0x5034, 0x5035, 0xE2, 0xE3, 0xE4,
    0x1F43B675, 0xA0, 0x75A1, 0xA6, 0x8E, 0xE8, 0x5854, 0x1C53BB6B, 0xBB, 0xB7,
    0xDB, 0x1043A770, 0x45B9, 0xB6, 0x8F, 0x80, 0x1254C367, 0x7373, 0x63C0,
    0x67C8, 0x1941A469, 0x61A7, 0x41E4, 0x41F0, 0x4DBB,
}
CLUSTER = 0x1F43B675
SEGMENT = 0x18538067
VOID = 0xEC
# A block's payload set to all-ones only names a track that is not there.
BLOCKS = {0xA1, 0xA3}
NAMES = {
    0x1A45DFA3: 'EBML', 0x18538067: 'Segment', 0x114D9B74: 'SeekHead', 0x4DBB: 'Seek',
    0x1549A966: 'Info', 0x1654AE6B: 'Tracks', 0xAE: 'TrackEntry', 0xE0: 'Video',
    0xE1: 'Audio', 0x1F43B675: 'Cluster', 0xA0: 'BlockGroup', 0xA3: 'SimpleBlock',
    0xA1: 'Block', 0x9B: 'BlockDuration', 0xFB: 'ReferenceBlock', 0xE7: 'Timestamp',
    0x1C53BB6B: 'Cues', 0xBB: 'CuePoint', 0xB7: 'CueTrackPositions', 0xB3: 'CueTime',
    0xF7: 'CueTrack', 0xF1: 'CueClusterPosition', 0x1043A770: 'Chapters',
    0x1254C367: 'Tags', 0x1941A469: 'Attachments', 0xD7: 'TrackNumber',
    0x73C5: 'TrackUID', 0x83: 'TrackType', 0x86: 'CodecID', 0x63A2: 'CodecPrivate',
    0x23E383: 'DefaultDuration', 0x2AD7B1: 'TimestampScale', 0x4489: 'Duration',
    0xB5: 'SamplingFrequency', 0x9F: 'Channels', 0x6264: 'BitDepth',
    0xB0: 'PixelWidth', 0xBA: 'PixelHeight', 0x56AA: 'CodecDelay',
    0x56BB: 'SeekPreRoll', 0x9C: 'FlagLacing', 0x22B59C: 'Language',
    0x53AC: 'SeekPosition', 0x53AB: 'SeekID', 0xEC: 'Void',
}


def vint(data, at, keep_marker):
    """Value and length of the variable-length integer at `at`; None past the
    end or on a zero first byte."""
    if at >= len(data) or data[at] == 0:
        return None
    first = data[at]
    length = 8 - first.bit_length() + 1
    if at + length > len(data):
        return None
    value = first if keep_marker else first & (0xFF >> length)
    for b in data[at + 1:at + length]:
        value = value << 8 | b
    return value, length


def elements(data, start, end, path, out, clusters):
    at = start
    while at < end:
        got = vint(data, at, True)
        if not got:
            return
        eid, idlen = got
        got = vint(data, at + idlen, False)
        if not got:
            return
        size, sizelen = got
        body = at + idlen + sizelen
        unknown = size == (1 << (7 * sizelen)) - 1
        stop = end if unknown else body + size
        if stop > end:
            return
        name = path + '/' + NAMES.get(eid, '%X' % eid)
        if eid == CLUSTER:
            clusters.append(len(out))
        out.append((at, idlen, sizelen, body, stop, eid, name, len(clusters)))
        if eid in MASTERS:
            elements(data, body, stop, name, out, clusters)
        if unknown and eid in MASTERS:
            return
        at = stop


def damage_list(data):
    """(kind, offset, name, damaged bytes) for each damage of the file."""
    out, clusters = [], []
    elements(data, 0, len(data), '', out, clusters)
    last = len(clusters)
    runs = []
    for at, idlen, sizelen, body, stop, eid, name, cluster in out:
        if eid in (SEGMENT, VOID) or name == '/EBML':
            continue
        if cluster > 2 and cluster != last:
            continue
        hlen = idlen + sizelen
        if hlen >= 2 and stop - body < (1 << (7 * (hlen - 1))) - 1:
            damaged = bytearray(data)
            header = (stop - body) | 1 << (7 * (hlen - 1))
            damaged[at] = VOID
            damaged[at + 1:body] = header.to_bytes(hlen - 1, 'big')
            runs.append(('void', at, name, bytes(damaged)))
        if eid not in MASTERS and eid not in BLOCKS and 0 < stop - body:
            damaged = bytearray(data)
            damaged[body:stop] = b'\xff' * (stop - body)
            runs.append(('ones', at, name, bytes(damaged)))
    return runs


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--korvid', default=os.path.join(os.path.dirname(HERE), 'build', 'release',
                                                     'krtools', 'korvid'))
    ap.add_argument('--ref')
    ap.add_argument('--jobs', type=int, default=os.cpu_count() or 2)
    ap.add_argument('--show', action='append', default=[])
    ap.add_argument('files', nargs='+')
    args = ap.parse_args()
    counts, moved = {}, {}
    with tempfile.TemporaryDirectory() as work:
        for path in args.files:
            data = open(path, 'rb').read()
            ext = os.path.splitext(path)[1]
            whole = out_ext = None
            for candidate in ('.mp4', '.mov'):
                good = os.path.join(work, 'intact' + candidate)
                code, last = copy(args.korvid, path, good)
                whole = tracks_of(good) if code == 0 else None
                if whole:
                    out_ext = candidate
                    break
            if not whole:
                print('skip   %s: the intact copy failed: %s' % (os.path.basename(path), last))
                continue
            handlers = list(whole)

            def run(job):
                n, (kind_of_damage, at, name, damaged) = job
                src = os.path.join(work, '%d%s' % (n, ext))
                open(src, 'wb').write(damaged)
                out = os.path.join(work, '%d-out%s' % (n, out_ext))
                now = classify(args.korvid, src, out, whole, handlers)
                before = classify(args.ref, src, out, whole, handlers) if args.ref else None
                os.remove(src)
                if os.path.exists(out):
                    os.remove(out)
                return kind_of_damage, at, name, now, before

            with ThreadPoolExecutor(args.jobs) as pool:
                results = list(pool.map(run, enumerate(damage_list(data))))
            for kind_of_damage, at, name, now, before in results:
                kind, code, last, harmed = now
                counts[kind] = counts.get(kind, 0) + 1
                label = '%s %s@%d' % (kind_of_damage, name, at)
                if before and before[0] != kind:
                    key = '%s->%s' % (before[0], kind)
                    moved[key] = moved.get(key, 0) + 1
                    worse = kind in ('LOSS', 'HARM', 'unnamed')
                    print('%-8s %-24s %-46s %s -> %s  %s' % (
                        'WORSE' if worse else 'moved', os.path.basename(path), label,
                        before[0], kind, last[-150:]))
                elif kind not in ('whole', 'named', 'named-where') or kind in args.show:
                    print('%-6s %-24s %-46s exit %3d  %s%s' % (
                        kind, os.path.basename(path), label, code,
                        ('[%s] ' % ','.join(harmed)) if harmed else '', last[-150:]))
    print('runs %d: %s' % (sum(counts.values()),
                           ', '.join('%s %d' % kv for kv in sorted(counts.items()))))
    if moved:
        print('moved: ' + ', '.join('%s %d' % kv for kv in sorted(moved.items())))


if __name__ == '__main__':
    main()
