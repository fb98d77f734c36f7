#!/usr/bin/env python3
"""Prints the raw sample list of every track of an MP4/MOV file, straight
from its sample tables (no edit lists applied), one line a sample:

    track dts pts duration size key crc32

dts counts from 0 in the track's time scale, pts = dts + the composition
offset, key is 1 for sync samples (every sample when stss is absent), crc32
is the zlib CRC of the payload in hexadecimal. The samples of movie
fragments follow those of the tables, track by track in fragment order:
their dts starts at the fragment's base media decode time (tfdt), their
defaults come from tfhd and trex, and a sample is key when its flags say
neither "not sync" nor "depends on others". Used once to make the reference
lists kept beside the MP4 test files in tests/data.
"""
import struct
import sys
import zlib

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'edts', b'dinf'}
FRAGMENT_CONTAINERS = {b'moof', b'traf', b'mvex'}


def boxes(data, start, end):
    pos = start
    while pos + 8 <= end:
        size, typ = struct.unpack('>I4s', data[pos:pos + 8])
        hlen = 8
        if size == 1:
            size = struct.unpack('>Q', data[pos + 8:pos + 16])[0]
            hlen = 16
        elif size == 0:
            size = end - pos
        if size < hlen:
            return
        yield pos, size, hlen, typ
        pos += size


def full_payload(data, pos, hlen, size):
    return data[pos + hlen + 4:pos + size]


def read_track(data, pos, end):
    tables = {}

    def walk(start, stop):
        for p, size, hlen, typ in boxes(data, start, stop):
            if typ in CONTAINERS:
                walk(p + hlen, min(p + size, stop))
            elif typ in (b'stts', b'ctts', b'stsc', b'stsz', b'stco', b'co64', b'stss'):
                tables[typ] = full_payload(data, p, hlen, size)

    walk(pos, end)
    return tables


def entries(payload, fmt):
    n = struct.unpack('>I', payload[:4])[0]
    width = struct.calcsize(fmt)
    return [struct.unpack(fmt, payload[4 + i * width:4 + (i + 1) * width]) for i in range(n)]


def samples(data, t):
    stts = entries(t[b'stts'], '>II')
    ctts = entries(t[b'ctts'], '>Ii') if b'ctts' in t else []
    stsc = entries(t[b'stsc'], '>III')
    if b'co64' in t:
        chunks = [c[0] for c in entries(t[b'co64'], '>Q')]
    else:
        chunks = [c[0] for c in entries(t[b'stco'], '>I')]
    const_size, count = struct.unpack('>II', t[b'stsz'][:8])
    sizes = [const_size] * count if const_size else \
        [struct.unpack('>I', t[b'stsz'][8 + 4 * i:12 + 4 * i])[0] for i in range(count)]
    keys = None
    if b'stss' in t:
        keys = {k[0] for k in entries(t[b'stss'], '>I')}

    durations = [d for n, d in stts for _ in range(n)]
    offsets = [o for n, o in ctts for _ in range(n)] or [0] * count
    positions = []
    for i, off in enumerate(chunks):
        per_chunk = 0
        for first, n, _ in stsc:
            if first <= i + 1:
                per_chunk = n
        for _ in range(per_chunk):
            if len(positions) == count:
                break
            positions.append(off)
            off += sizes[len(positions) - 1]
    dts = 0
    for i in range(count):
        payload = data[positions[i]:positions[i] + sizes[i]]
        key = 1 if keys is None or (i + 1) in keys else 0
        yield dts, dts + offsets[i], durations[i], sizes[i], key, zlib.crc32(payload)
        dts += durations[i]


def track_ids(data, pos, end):
    """Track IDs of the traks in order, from their tkhd."""
    ids = []
    for p, s, h, t in boxes(data, pos, end):
        if t != b'trak':
            continue
        for q, qs, qh, qt in boxes(data, p + h, p + s):
            if qt == b'tkhd':
                version = data[q + qh]
                at = q + qh + 4 + (16 if version == 1 else 8)
                ids.append(struct.unpack('>I', data[at:at + 4])[0])
    return ids


def trex_defaults(data, pos, end):
    out = {}
    for p, s, h, t in boxes(data, pos, end):
        if t == b'mvex':
            for q, qs, qh, qt in boxes(data, p + h, p + s):
                if qt == b'trex':
                    tid, stsd, dur, size, flags = struct.unpack('>5I', data[q + qh + 4:q + qh + 24])
                    out[tid] = (dur, size, flags)
    return out


def fragment_samples(data, trex):
    """Yields (track id, dts, pts, duration, size, key, crc) of every trun."""
    next_dts = {}
    for moof, msize, mh, mt in boxes(data, 0, len(data)):
        if mt != b'moof':
            continue
        implicit = moof
        for traf, ts, th, tt in boxes(data, moof + mh, moof + msize):
            if tt != b'traf':
                continue
            tid = None
            base = implicit
            dur = size = flags = 0
            for p, s, h, t in boxes(data, traf + th, traf + ts):
                body = p + h
                if t == b'tfhd':
                    tf = struct.unpack('>I', data[body:body + 4])[0] & 0xFFFFFF
                    tid = struct.unpack('>I', data[body + 4:body + 8])[0]
                    dur, size, flags = trex[tid]
                    at = body + 8
                    base = implicit
                    if tf & 0x1:
                        base = struct.unpack('>Q', data[at:at + 8])[0]
                        at += 8
                    elif tf & 0x20000:
                        base = moof
                    if tf & 0x2:
                        at += 4
                    if tf & 0x8:
                        dur = struct.unpack('>I', data[at:at + 4])[0]
                        at += 4
                    if tf & 0x10:
                        size = struct.unpack('>I', data[at:at + 4])[0]
                        at += 4
                    if tf & 0x20:
                        flags = struct.unpack('>I', data[at:at + 4])[0]
                elif t == b'tfdt':
                    version = data[body]
                    fmt = '>Q' if version == 1 else '>I'
                    next_dts[tid] = struct.unpack(fmt, data[body + 4:body + 4 + struct.calcsize(fmt)])[0]
                elif t == b'trun':
                    tf = struct.unpack('>I', data[body:body + 4])[0] & 0xFFFFFF
                    n = struct.unpack('>I', data[body + 4:body + 8])[0]
                    at = body + 8
                    offset = 0
                    first_flags = flags
                    if tf & 0x1:
                        offset = struct.unpack('>i', data[at:at + 4])[0]
                        at += 4
                    if tf & 0x4:
                        first_flags = struct.unpack('>I', data[at:at + 4])[0]
                        at += 4
                    pos = base + offset
                    dts = next_dts.get(tid, 0)
                    for i in range(n):
                        d, sz = dur, size
                        fl = first_flags if i == 0 else flags
                        cts = 0
                        if tf & 0x100:
                            d = struct.unpack('>I', data[at:at + 4])[0]
                            at += 4
                        if tf & 0x200:
                            sz = struct.unpack('>I', data[at:at + 4])[0]
                            at += 4
                        if tf & 0x400:
                            fl = struct.unpack('>I', data[at:at + 4])[0]
                            at += 4
                        if tf & 0x800:
                            cts = struct.unpack('>i', data[at:at + 4])[0]
                            at += 4
                        key = 0 if fl & 0x1010000 else 1
                        yield tid, dts, dts + cts, d, sz, key, zlib.crc32(data[pos:pos + sz])
                        dts += d
                        pos += sz
                    next_dts[tid] = dts
                    implicit = pos


def main(path):
    data = open(path, 'rb').read()
    track = 0
    for pos, size, hlen, typ in boxes(data, 0, len(data)):
        if typ != b'moov':
            continue
        for p, s, h, t in boxes(data, pos + hlen, pos + size):
            if t != b'trak':
                continue
            for row in samples(data, read_track(data, p + h, p + s)):
                print(track, *row[:5], '%08x' % row[5])
            track += 1
        ids = track_ids(data, pos + hlen, pos + size)
        trex = trex_defaults(data, pos + hlen, pos + size)
        if trex:
            rows = list(fragment_samples(data, trex))
            for tid in ids:
                for row in rows:
                    if row[0] == tid:
                        print(ids.index(tid), *row[1:6], '%08x' % row[6])


if __name__ == '__main__':
    main(sys.argv[1])
