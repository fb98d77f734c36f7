#!/usr/bin/env python3
"""Loses each box of MP4/MOV files in turn (its type renamed 'free', as a
flipped bit or a torn write leaves it), copies every damaged file with

    korvid -i F -map 0 -c copy out.mp4

and compares each track of the copy, sample by sample (payload CRC, size,
key flag, decoding and presentation time and duration, in seconds), its
edit list and its sample description with those of the copy of the intact
file. Tracks are matched
by handler type. A run is one of:

  whole     exit 0 and every track as in the intact copy
  named     exit 183 and every track the last line does not name whole
            (but for a delay behind the earliest track, which may be lost)
  named-where  exit 183, the last line naming the damage by where it is
            (a fragment) rather than by track; the tracks changed are shown
  LOSS      exit 0 with a sample lost or changed (or a track missing)
  HARM      exit 183 with a track the last line does not name changed
  unnamed   exit 183 with a last line that names no damage
  other     any other exit status

  scripts/mp4_box_loss_sweep.py [--korvid build/release/krtools/korvid]
                                [--show named] FILE...

Every box is walked: the containers, the sample descriptions and their
entries' boxes, and the metadata lists. Prints one line per run that is not
"whole" or "named" (and those of the kinds --show names), then the counts.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mp4_sample_list import boxes, read_track, samples  # noqa: E402

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'edts', b'dinf', b'mvex',
              b'moof', b'traf', b'udta', b'ilst', b'tref', b'mfra', b'wave', b'sinf',
              b'schi'}
# Boxes whose children follow a fixed number of payload bytes.
SKIP_BEFORE_CHILDREN = {b'meta': 4, b'dref': 8, b'stsd': 8}


def entry_header(data, pos, hlen, typ, handler):
    """Bytes of a sample entry before its child boxes."""
    if handler == b'vide':
        return 78
    if handler == b'soun':
        version = struct.unpack('>H', data[pos + hlen + 8:pos + hlen + 10])[0]
        return 28 + {1: 16, 2: 36}.get(version, 0)
    return None


def walk(data, start, end, path, out, handler=None):
    for pos, size, hlen, typ in boxes(data, start, end):
        if pos + size > end:
            return
        name = path + '/' + typ.decode('latin1')
        out.append((pos, name))
        body, stop = pos + hlen, pos + size
        if typ == b'trak':
            handler = None
            for p, s, h, t in boxes(data, body, stop):
                if t == b'mdia':
                    for q, qs, qh, qt in boxes(data, p + h, p + s):
                        if qt == b'hdlr':
                            handler = data[q + qh + 8:q + qh + 12]
        if typ in CONTAINERS:
            walk(data, body, stop, name, out, handler)
        elif typ in SKIP_BEFORE_CHILDREN:
            walk(data, body + SKIP_BEFORE_CHILDREN[typ], stop, name, out,
                 handler if typ == b'stsd' else None)
        elif path.endswith('/stsd'):
            skip = entry_header(data, pos, hlen, typ, handler)
            if skip is not None:
                walk(data, body + skip, stop, name, out, handler)


def every_box(data):
    out = []
    walk(data, 0, len(data), '', out)
    return out


def child(data, start, end, typ):
    for pos, size, hlen, t in boxes(data, start, end):
        if t == typ:
            return pos, size, hlen
    return None


def descriptor(data, at):
    """Tag, payload start and end of an MPEG-4 descriptor at `at`."""
    tag, size, at = data[at], 0, at + 1
    for _ in range(4):
        size = size << 7 | data[at] & 0x7F
        at += 1
        if not data[at - 1] & 0x80:
            break
    return tag, at, at + size


def esds_config(payload):
    """The object type and decoder-specific configuration of an esds: what
    decoding needs, without the stream number and bit rates, which a copy
    writes anew."""
    tag, at, end = descriptor(payload, 4)
    flags = payload[at + 2]
    at += 3 + (2 if flags & 0x80 else 0) + (2 if flags & 0x20 else 0)
    if flags & 0x40:
        at += 1 + payload[at]
    tag, at, end = descriptor(payload, at)
    object_type = payload[at]
    tag, start, stop = descriptor(payload, at + 13)
    return object_type, payload[start:stop] if tag == 5 and at + 13 < end else b''


def describe(data, start, end, handler):
    """What decoding needs of each sample entry: its format, picture size or
    sound fields, and its configuration boxes (not the compressor name, the
    bit-rate box, or the stream number and bit rates of an esds)."""
    out = []
    for pos, size, hlen, typ in boxes(data, start, end):
        body = pos + hlen
        skip = entry_header(data, pos, hlen, typ, handler)
        fields = data[body + 8:body + 32] if handler == b'vide' else data[body + 8:body + (skip or 8)]
        children = []
        for q, qs, qh, qt in boxes(data, body + (skip or qs), pos + size) if skip else []:
            payload = data[q + qh:q + qs]
            if qt == b'esds':
                children.append((qt, esds_config(payload)))
            elif qt != b'btrt':
                children.append((qt, payload))
        out.append((typ, fields, children))
    return out


def track_summary(data, pos, end, movie_scale):
    """Handler, edit list (seconds), sample description and samples (in
    seconds) of a trak."""
    mdia = child(data, pos, end, b'mdia')
    hdlr = child(data, mdia[0] + mdia[2], mdia[0] + mdia[1], b'hdlr')
    minf = child(data, mdia[0] + mdia[2], mdia[0] + mdia[1], b'minf')
    mdhd = child(data, mdia[0] + mdia[2], mdia[0] + mdia[1], b'mdhd')
    handler = data[hdlr[0] + hdlr[2] + 8:hdlr[0] + hdlr[2] + 12]
    at = mdhd[0] + mdhd[2]
    version = data[at]
    scale = struct.unpack('>I', data[at + (20 if version == 1 else 12):][:4])[0]
    edits = []
    edts = child(data, pos, end, b'edts')
    if edts:
        elst = child(data, edts[0] + edts[2], edts[0] + edts[1], b'elst')
        at = elst[0] + elst[2]
        version = data[at]
        n = struct.unpack('>I', data[at + 4:at + 8])[0]
        fmt, width = ('>QqI', 20) if version == 1 else ('>IiI', 12)
        for i in range(n):
            d, m, r = struct.unpack(fmt, data[at + 8 + i * width:at + 8 + (i + 1) * width])
            edits.append((Fraction(d, movie_scale), Fraction(m, scale) if m >= 0 else m, r))
    stbl = child(data, minf[0] + minf[2], minf[0] + minf[1], b'stbl')
    stsd = child(data, stbl[0] + stbl[2], stbl[0] + stbl[1], b'stsd')
    description = describe(data, stsd[0] + stsd[2] + 8, stsd[0] + stsd[1], handler)
    rows = [(Fraction(dts, scale), Fraction(pts, scale), Fraction(dur, scale), size, key, crc)
            for dts, pts, dur, size, key, crc in samples(data, read_track(data, pos, end))]
    return handler.decode('latin1'), edits, description, rows


def tracks_of(path):
    """{handler: (edits, samples)} of a plain MP4 file, None if unreadable."""
    try:
        data = open(path, 'rb').read()
        moov = child(data, 0, len(data), b'moov')
        mvhd = child(data, moov[0] + moov[2], moov[0] + moov[1], b'mvhd')
        at = mvhd[0] + mvhd[2]
        movie_scale = struct.unpack('>I', data[at + (20 if data[at] == 1 else 12):][:4])[0]
        out = {}
        for pos, size, hlen, typ in boxes(data, moov[0] + moov[2], moov[0] + moov[1]):
            if typ == b'trak':
                handler, edits, description, rows = track_summary(data, pos + hlen, pos + size,
                                                                  movie_scale)
                out[handler] = (edits, description, rows)
        return out
    except (TypeError, struct.error, KeyError, IndexError, ValueError):
        return None


def copy(korvid, src, dst):
    r = subprocess.run([korvid, '-nostdin', '-hide_banner', '-y', '-i', src, '-map', '0',
                        '-c', 'copy', dst], capture_output=True, text=True, errors='replace',
                       timeout=120)
    lines = [l for l in r.stderr.splitlines() if l.strip()]
    return r.returncode, lines[-1] if lines else ''


def named_tracks(last):
    """Track numbers the last line names ('track 2 ...')."""
    return {int(n) for n in re.findall(r'track (\d+)', last)}


def without_delay(track):
    """A track without its leading empty edit: the delay that puts it after
    the earliest track, which a lost track may have been."""
    edits, description, rows = track
    while edits and edits[0][1] == -1:
        edits = edits[1:]
    return edits, description, rows


def compare(whole, got, named, handlers, relative):
    """Handlers of tracks lost or changed, those the last line names apart;
    relative: a track's delay behind the others is not compared."""
    changed, harmed = [], []
    for number, handler in enumerate(handlers, 1):
        same = got is not None and handler in got and (
            without_delay(got[handler]) == without_delay(whole[handler]) if relative
            else got[handler] == whole[handler])
        if not same:
            (changed if number in named else harmed).append(handler)
    return changed, harmed


def classify(korvid, src, out, whole, handlers):
    """Kind, exit status, last line and unnamed harmed tracks of a copy of
    the damaged file src to out."""
    if os.path.exists(out):
        os.remove(out)
    code, last = copy(korvid, src, out)
    got = tracks_of(out) if os.path.exists(out) else None
    named = named_tracks(last)
    # Tracks lost or changed that the last line does not name.
    harmed = compare(whole, got, named, handlers, code == 183)[1]
    if code == 0:
        kind = 'whole' if not harmed else 'LOSS'
    elif code == 183 and 'is damaged: ' not in last:
        kind = 'unnamed'
    elif code == 183 and not named:
        # Named by where it is (a fragment), not by track.
        kind = 'named-where'
    elif code == 183:
        kind = 'named' if not harmed else 'HARM'
    else:
        kind = 'other'
    return kind, code, last, harmed


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--korvid', default=os.path.join(os.path.dirname(HERE), 'build', 'release',
                                                     'krtools', 'korvid'))
    ap.add_argument('--show', action='append', default=[])
    ap.add_argument('files', nargs='+')
    args = ap.parse_args()
    counts = {}
    with tempfile.TemporaryDirectory() as work:
        for path in args.files:
            data = open(path, 'rb').read()
            ext = os.path.splitext(path)[1]
            good = os.path.join(work, 'intact.mp4')
            code, last = copy(args.korvid, path, good)
            whole = tracks_of(good)
            if code or not whole:
                sys.exit('%s: the intact copy failed: %s' % (path, last))
            handlers = list(whole)
            for pos, name in every_box(data):
                damaged = bytearray(data)
                damaged[pos + 4:pos + 8] = b'free'
                src = os.path.join(work, 'in' + ext)
                out = os.path.join(work, 'out.mp4')
                open(src, 'wb').write(damaged)
                kind, code, last, harmed = classify(args.korvid, src, out, whole, handlers)
                counts[kind] = counts.get(kind, 0) + 1
                if kind not in ('whole', 'named', 'named-where') or kind in args.show:
                    print('%-6s %-24s %-46s exit %3d  %s%s' % (
                        kind, os.path.basename(path), '%s@%d' % (name, pos), code,
                        ('[%s] ' % ','.join(harmed)) if harmed else '', last[-150:]))
    print('runs %d: %s' % (sum(counts.values()),
                           ', '.join('%s %d' % kv for kv in sorted(counts.items()))))


if __name__ == '__main__':
    main()
