#!/usr/bin/env python3
"""Loses each element of Matroska/WebM files in turn, as a flipped bit or a
torn write leaves it: its id and size made a Void over the same bytes, or
(an element that holds a value or a block) its bytes made 0xFF. Copies
every damaged file with the build and with a reference build

    korvid -i F -map 0 -c copy out.webm

(out.webm, or out.mp4 where WebM cannot hold the tracks) and reads each
copy back (per track: time, payload CRC) against the copy of the intact
file. A run is one of:

  whole     exit 0 and every block as in the intact copy
  changed   exit 0 with a block lost, added or moved (a loss in silence)
  named     exit 183 (the damage named)
  other     any other exit status

  scripts/mkv_element_loss_sweep.py [--korvid build/release/krtools/korvid]
                                    [--ref /work/base/korvid] [--show]
                                    FILE...

Prints one line per damage whose run differs between the two builds (every
run with --show), SILENT where the reference named it and the build's copy
is changed, then the counts per build. Exit status 1 on a SILENT run.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mp4_box_loss_sweep import tracks_of  # noqa: E402

SEGMENT, CLUSTER, TIMESTAMP = 0x18538067, 0x1F43B675, 0xE7
INFO, SCALE = 0x1549A966, 0x2AD7B1
SIMPLEBLOCK, GROUP, BLOCK = 0xA3, 0xA0, 0xA1
VOID = 0xEC
MASTERS = {0x1A45DFA3, SEGMENT, 0x114D9B74, 0x4DBB, INFO, 0x1654AE6B, 0xAE, 0xE0, 0xE1,
           0x6D80, 0x6240, 0x5034, 0x5035, CLUSTER, GROUP, 0x75A1, 0xA6, 0x8E,
           0x1C53BB6B, 0xBB, 0xB7, 0x1254C367, 0x7373, 0x63C0, 0x67C8, 0x1043A770,
           0x45B9, 0xB6, 0x80, 0x1941A469, 0x61A7, 0x55B0, 0x55D0, 0x7E5B, 0x7E7B}


def vint(data, pos, keep_marker):
    """An EBML number at pos: (value, length), or None past the data."""
    if pos >= len(data) or not data[pos]:
        return None
    length = 8 - data[pos].bit_length() + 1
    if pos + length > len(data):
        return None
    value = data[pos] if keep_marker else data[pos] & (0xFF >> length)
    for b in data[pos + 1:pos + length]:
        value = value << 8 | b
    return value, length


def elements(data, start, end):
    """(id, offset, data offset, size) of the elements from start to end;
    an unknown size runs to end."""
    pos = start
    while pos < end:
        i = vint(data, pos, True)
        if not i:
            return
        s = vint(data, pos + i[1], False)
        if not s:
            return
        body = pos + i[1] + s[1]
        size = end - body if s[0] == (1 << (7 * s[1])) - 1 else s[0]
        if body + size > end:
            return
        yield i[0], pos, body, size
        pos = body + size


def walk(data, start, end, out):
    for eid, pos, body, size in elements(data, start, end):
        out.append((eid, pos, body, size))
        if eid in MASTERS:
            walk(data, body, body + size, out)


def uint(data, body, size):
    return int.from_bytes(data[body:body + size], 'big') if size else 0


def damaged(data, eid, pos, body, size, kind):
    """The file with one element made a Void or 0xFF; None where it cannot be."""
    out = bytearray(data)
    if kind == 'ff':
        if eid in MASTERS or not size:
            return None
        out[body:body + size] = b'\xff' * size
        return bytes(out)
    header = body - pos
    if header < 2 or eid == VOID:
        return None
    length = min(header - 1, 8)
    value = size + header - 1 - length
    if value >= (1 << (7 * length)) - 1:
        return None
    out[pos] = VOID
    out[pos + 1:pos + 1 + length] = value.to_bytes(length, 'big')
    out[pos + 1] |= 0x80 >> (length - 1)
    return bytes(out)


def blocks(path):
    """The blocks of a copy: (track, time in ns, CRC of the payload), sorted;
    of an MP4 copy its tracks' samples."""
    if path.endswith('.mp4'):
        tracks = tracks_of(path)
        return None if tracks is None else sorted(tracks.items())
    try:
        data = open(path, 'rb').read()
    except OSError:
        return None
    out = []
    for eid, pos, body, size in elements(data, 0, len(data)):
        if eid != SEGMENT:
            continue
        scale, parts = 1000000, []
        walk(data, body, body + size, parts)
        cluster_time = 0
        for cid, cpos, cbody, csize in parts:
            if cid == SCALE:
                scale = uint(data, cbody, csize)
            elif cid == TIMESTAMP:
                cluster_time = uint(data, cbody, csize)
            elif cid in (SIMPLEBLOCK, BLOCK):
                n = vint(data, cbody, False)
                if not n or n[1] + 3 > csize:
                    continue
                rel = int.from_bytes(data[cbody + n[1]:cbody + n[1] + 2], 'big', signed=True)
                payload = data[cbody + n[1] + 3:cbody + csize]
                out.append((n[0], (cluster_time + rel) * scale, zlib.crc32(payload)))
    return sorted(out)


def run(korvid, src, out):
    try:
        r = subprocess.run([korvid, '-nostdin', '-hide_banner', '-y', '-i', src, '-map', '0', '-c', 'copy',
                            out], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return -1, 'timeout'
    lines = r.stderr.decode('utf-8', 'replace').strip().splitlines()
    return r.returncode, lines[-1] if lines else ''


def kind_of(code, copy, whole):
    if code == 183:
        return 'named'
    if code:
        return 'other'
    return 'whole' if blocks(copy) == whole else 'changed'


def sweep(path, korvid, ref, show, tmp):
    data = open(path, 'rb').read()
    name = os.path.basename(path)
    parts = []
    walk(data, 0, len(data), parts)
    ids = {}
    jobs = []
    for eid, pos, body, size in parts:
        ids[eid] = ids.get(eid, -1) + 1
        for kind in ('void', 'ff'):
            d = damaged(data, eid, pos, body, size, kind)
            if d is not None:
                jobs.append(('%X#%d@0x%x %s' % (eid, ids[eid], pos, kind), d))
    ext = '.webm'
    if run(korvid, path, os.path.join(tmp, name + '-probe.webm'))[0]:
        ext = '.mp4'
    wholes = {}
    for label, exe in (('new', korvid), ('ref', ref)):
        out = os.path.join(tmp, '%s-intact-%s%s' % (name, label, ext))
        code, last = run(exe, path, out)
        if code:
            print('%s: the intact file does not copy with the %s build: %s' % (name, label, last))
        wholes[label] = blocks(out)

    def one(job):
        i, (what, d) = job
        src = os.path.join(tmp, '%s-%d%s' % (name, i, os.path.splitext(path)[1]))
        with open(src, 'wb') as f:
            f.write(d)
        result = {}
        for label, exe in (('new', korvid), ('ref', ref)):
            out = os.path.join(tmp, '%s-%d-%s%s' % (name, i, label, ext))
            code, last = run(exe, src, out)
            result[label] = (kind_of(code, out, wholes[label]), last)
            if os.path.exists(out):
                os.remove(out)
        os.remove(src)
        return what, result

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        results = list(pool.map(one, enumerate(jobs)))
    counts = {'new': {}, 'ref': {}}
    silent = 0
    for what, r in results:
        for label in ('new', 'ref'):
            counts[label][r[label][0]] = counts[label].get(r[label][0], 0) + 1
        worse = r['ref'][0] == 'named' and r['new'][0] == 'changed'
        silent += worse
        if show or r['new'][0] != r['ref'][0]:
            print('%s%-16s %-28s ref %-8s new %-8s %s' % ('SILENT ' if worse else '', name, what, r['ref'][0],
                                                           r['new'][0], r['new'][1][:160]))
    for label in ('ref', 'new'):
        print('%s %s: %d runs: %s' % (name, label, len(results),
                                      ', '.join('%s %d' % kv for kv in sorted(counts[label].items()))))
    return silent


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--korvid', default='build/release/krtools/korvid')
    ap.add_argument('--ref', default='/work/base/korvid')
    ap.add_argument('--show', action='store_true')
    ap.add_argument('files', nargs='+')
    a = ap.parse_args()
    silent = 0
    with tempfile.TemporaryDirectory() as tmp:
        for f in a.files:
            silent += sweep(f, a.korvid, a.ref, a.show, tmp)
    return 1 if silent else 0


if __name__ == '__main__':
    sys.exit(main())
