#!/usr/bin/env python3
"""Prints the raw sample list of every track of an unfragmented MP4/MOV file,
straight from its sample tables (no edit lists applied), one line a sample:

    track dts pts duration size key crc32

dts counts from 0 in the track's time scale, pts = dts + the composition
offset, key is 1 for sync samples (every sample when stss is absent), crc32
is the zlib CRC of the payload in hexadecimal. Used once to make the
reference lists kept beside the MP4 test files in tests/data.
"""
import struct
import sys
import zlib

CONTAINERS = {b'moov', b'trak', b'mdia', b'minf', b'stbl', b'edts', b'dinf'}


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


if __name__ == '__main__':
    main(sys.argv[1])
