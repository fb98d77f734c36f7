#!/usr/bin/env python3
"""MOV files whose tracks claim the same bytes, for bench/damaged_claims.py:
crafted ones whose cost would grow with their track count, each beside its
one-track twin (the same file with a single such track), and legitimate
shapes that must be copied whole. Made from tests/data/h264-pcm-s16le.mov
(H.264 + PCM, 4 chunks a track) and tests/data/pcm-formats.mov (four PCM
tracks), the same files tests/krtools/korvid_track_count_claims_test.cpp
makes:

  shared-1000      1,000 video tracks (raw, one pixel of gray), each one
                   chunk claiming every byte of one shared 100 KB mdat as
                   one-byte samples (constant-size stsz, one stsc entry, one
                   chunk offset at the mdat's payload); copied with
                   -frames:v 1
  shared-100       100 such tracks, copied whole
  edits-30x20      30 such tracks, each with 20 edits showing every sample
                   again; -frames:v 1
  no-mdat-300      300 tracks in a file without any mdat, each claiming
                   the file from offset 0, a sample a byte
  edits-60x500     60 tracks of 2,000 one-byte samples over one shared
                   2,000-byte mdat, each with 500 edits showing them all;
                   -frames:v 1
  *-twin           each of those with one track
  alias-inside     a reference movie: the PCM track, self-contained, beside a
                   video track whose samples an alias data reference puts in
                   another file, its chunk offsets (in that file) inside the
                   PCM's chunks here; the PCM must be whole
  alias-far        the same with the other file's offsets past this file's end
  pcm-half-chunk   the PCM track twice, the second's chunks starting half a
                   chunk into the first's (its last chunk holding what fits
                   in the mdat); both must be whole
  pcm8-half        a 20,000-byte chunk of 8-bit PCM indexed a sample at a
                   time, and a second track of its last 10,000 bytes

make_inputs(work) writes them into `work` and returns {name: path};
COPY_ARGS[name] holds the arguments the copy takes beside -c copy -f mov
(-map 0, and -frames:v 1 where a whole copy of the crafted file would only
measure the muxer).
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "tests", "data", "h264-pcm-s16le.mov")
PCM_FORMATS = os.path.join(ROOT, "tests", "data", "pcm-formats.mov")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from mp4_sample_list import boxes  # noqa: E402

# Boxes held as a tree: [type, payload bytes] or [type, [children]].
TREE = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf"}
# The media data the one-byte tracks share, and the time of a sample (the
# H.264 track's, 30 a second at 3000 a second).
SHARED_BYTES = 100 << 10
DELTA = 100


def parse(d, start=0, end=None):
    end = len(d) if end is None else end
    out = []
    for pos, size, hlen, typ in boxes(d, start, end):
        body = parse(d, pos + hlen, pos + size) if typ in TREE else bytes(d[pos + hlen:pos + size])
        out.append([typ, body])
    return out


def pack(tree):
    out = bytearray()
    for typ, body in tree:
        payload = pack(body) if isinstance(body, list) else body
        out += struct.pack(">I4s", len(payload) + 8, typ) + payload
    return bytes(out)


def child(tree, path):
    """The node at path ("moov/trak:1/mdia"), ":n" picking the n-th of a type."""
    node = [None, tree]
    for part in path.split("/"):
        typ, _, n = part.partition(":")
        node = [k for k in node[1] if k[0] == typ.encode()][int(n or 0)]
    return node


def without(tree, *types):
    return [k for k in tree if k[0] not in [t.encode() for t in types]]


def full(*fields, flags=0):
    return struct.pack(">I", flags) + b"".join(struct.pack(">I", f) for f in fields)


def set_field(node, at, value):
    body = bytearray(node[1])
    struct.pack_into(">I", body, at, value)
    node[1] = bytes(body)


def tables(stbl, stts, stsc, stsz, stco):
    """The sample tables replaced (the description kept), no sync table:
    every sample is a key sample."""
    stsd = child(stbl, "stsd")
    stbl[:] = [stsd, [b"stts", full(*stts)], [b"stsc", full(*stsc)], [b"stsz", full(*stsz)],
               [b"stco", full(*stco)]]


def gray_pixel():
    """A sample description of raw video of one pixel of 8-bit gray: a
    sample is a byte, and probing the stream decodes none."""
    entry = (bytes(6) + struct.pack(">H", 1) + bytes(16) + struct.pack(">HHIIIH", 1, 1, 0x480000,
                                                                         0x480000, 0, 1) +
             bytes(32) + struct.pack(">hh", 40, -1))
    return [b"stsd", full(1) + struct.pack(">I4s", len(entry) + 8, b"raw ") + entry]


def one_byte_track(src, track_id, offset, count, edits):
    """The video track of `src` as one pixel of gray, one chunk of `count`
    one-byte samples at `offset`, shown `edits` times over by its edit list
    (none: no list)."""
    trak = child(parse(src), "moov/trak:0")
    trak = [b"trak", [list(k) for k in without(trak[1], "udta", "edts")]]
    stbl = child(trak[1], "mdia/minf/stbl")
    stbl[1] = [gray_pixel() if k[0] == b"stsd" else k for k in stbl[1]]
    set_field(child(trak[1], "tkhd"), 12, track_id)
    mdhd = child(trak[1], "mdia/mdhd")
    set_field(mdhd, 16, count * DELTA)
    tables(child(trak[1], "mdia/minf/stbl")[1], [1, count, DELTA], [1, 1, count, 1], [1, count],
           [1, offset])
    if edits:
        media_scale = struct.unpack(">I", mdhd[1][12:16])[0]
        span = count * DELTA * 1000 // media_scale  # in the movie's time scale
        trak[1].insert(1, [b"edts", [[b"elst", full(edits, *([span, 0, 0x10000] * edits))]]])
    return trak


def movie(src, traks, mdat):
    """ftyp, the mdat (None: none), then the movie box of those tracks."""
    tree = parse(src)
    moov = child(tree, "moov")
    mvhd = [b"mvhd", moov[1][0][1]]
    set_field(mvhd, 12, 1000)
    set_field(mvhd, len(mvhd[1]) - 4, len(traks) + 1)
    head = [child(tree, "ftyp")] + ([[b"mdat", mdat]] if mdat is not None else [])
    return pack(head + [[b"moov", [mvhd] + traks]])


def shared_tracks(src, n, count, edits=0):
    """n one-byte tracks over one mdat of `count` bytes of the source's media."""
    payload = bytes(child(parse(src), "mdat")[1][:count])
    data = len(pack([child(parse(src), "ftyp")])) + 8
    return movie(src, [one_byte_track(src, i + 1, data, count, edits) for i in range(n)], payload)


def no_mdat_tracks(src, n):
    """n one-byte tracks claiming the file from offset 0, a sample a byte,
    in a file of no media data."""
    size = len(movie(src, [one_byte_track(src, i + 1, 0, 0, 0) for i in range(n)], None))
    return movie(src, [one_byte_track(src, i + 1, 0, size, 0) for i in range(n)], None)


def offsets(trak):
    body = child(trak[1], "mdia/minf/stbl/stco")[1]
    return list(struct.unpack(">%dI" % struct.unpack(">I", body[4:8])[0], body[8:]))


def alias_dref(name):
    """A dref of one alias (not self-contained) to `name` beside the movie."""
    volume, path = b"Macintosh HD", b"Macintosh HD:Movies:" + name
    alias = (bytes(10) + bytes([len(volume)]) + volume.ljust(27, b"\0") + bytes(12) +
             bytes([len(name)]) + name.ljust(63, b"\0") + bytes(16) + struct.pack(">hh", 1, 1) +
             bytes(16) + struct.pack(">HH", 2, len(path)) + path + b"\0" * (len(path) & 1) +
             struct.pack(">HH", 0xFFFF, 0))
    return [b"dref", full(1) + struct.pack(">I4sI", len(alias) + 12, b"alis", 0) + alias]


def aliased_video(src, inside):
    """The source with its video's samples in another file, their offsets
    there inside this file's PCM chunks (or past this file's end)."""
    tree = parse(src)
    video, pcm = child(tree, "moov/trak:0"), child(tree, "moov/trak:1")
    dinf = child(video[1], "mdia/minf/dinf")
    dinf[1] = [alias_dref(b"clip.mov")]
    where = [o + 1000 for o in offsets(pcm)] if inside else [len(src) + (i << 16) for i in range(4)]
    child(video[1], "mdia/minf/stbl/stco")[1] = full(len(where), *where)
    return pack(tree)


def pcm_half_chunk(src):
    """The PCM track (4 chunks of 13,440, 13,440, 13,440 and 7,680 samples of
    4 bytes) twice, the copy's chunks half a chunk into the first's, its last
    holding what the mdat has room for."""
    per_chunk, last_first, size = 13440, 7680, 4
    tree = parse(src)
    moov = child(tree, "moov")
    pcm = child(tree, "moov/trak:1")
    copy = [b"trak", parse(pack(pcm[1]))]
    set_field(child(copy[1], "tkhd"), 12, 3)
    mdat_end = len(pack(tree[:[k[0] for k in tree].index(b"mdat") + 1]))
    starts = [o + per_chunk * size // 2 for o in offsets(pcm)]
    last = min(last_first, (mdat_end - starts[-1]) // size)
    n = 3 * per_chunk + last
    tables(child(copy[1], "mdia/minf/stbl")[1], [1, n, 1], [2, 1, per_chunk, 1, 4, last, 1],
           [size, n], [4] + starts)
    set_field(child(copy[1], "mdia/mdhd"), 16, n)
    moov[1].insert(moov[1].index(pcm) + 1, copy)
    return pack(tree)


def one_pcm8_track(pcm_formats, n=20000):
    """The 16-bit track of pcm-formats.mov as one chunk of n samples of
    8-bit PCM at the start of the media data, indexed a sample at a time
    (two runs of time), the other tracks and the media data after it gone."""
    tree = parse(pcm_formats)
    moov = child(tree, "moov")
    first = child(tree, "moov/trak:0")
    moov[1] = [k for k in moov[1] if k[0] != b"trak" or k is first]
    data = len(pack(tree[:[k[0] for k in tree].index(b"mdat")])) + 8
    mdat = child(tree, "mdat")
    mdat[1] = mdat[1][:n]
    stsd = child(first[1], "mdia/minf/stbl/stsd")
    body = bytearray(stsd[1])
    body[12:16] = b"raw "
    struct.pack_into(">H", body, 34, 8)  # bits a sample
    stsd[1] = bytes(body)
    tables(child(first[1], "mdia/minf/stbl")[1], [2, 1, 1, n - 1, 1], [1, 1, n, 1], [1, n],
           [1, data])
    return tree


def pcm8_half(pcm_formats):
    """That track and a copy of its last half: a second track of 10,000
    samples starting in the middle of the first's chunk."""
    n = 10000
    tree = one_pcm8_track(pcm_formats)
    moov = child(tree, "moov")
    first = child(tree, "moov/trak:0")
    copy = [b"trak", parse(pack(first[1]))]
    set_field(child(copy[1], "tkhd"), 12, 2)
    tables(child(copy[1], "mdia/minf/stbl")[1], [2, 1, 1, n - 1, 1], [1, 1, n, 1], [1, n],
           [1, offsets(first)[0] + n])
    moov[1].insert(moov[1].index(first) + 1, copy)
    return pack(tree)


# The crafted files: (builder of n tracks, n, copy arguments).
CRAFTED = {
    "shared-1000": (lambda s, n: shared_tracks(s, n, SHARED_BYTES), 1000, ["-frames:v", "1"]),
    "shared-100": (lambda s, n: shared_tracks(s, n, SHARED_BYTES), 100, []),
    "edits-30x20": (lambda s, n: shared_tracks(s, n, SHARED_BYTES, 20), 30, ["-frames:v", "1"]),
    "no-mdat-300": (no_mdat_tracks, 300, []),
    "edits-60x500": (lambda s, n: shared_tracks(s, n, 2000, 500), 60, ["-frames:v", "1"]),
}
COPY_ARGS = {}
for _name, (_, _n, _args) in CRAFTED.items():
    COPY_ARGS[_name] = COPY_ARGS[_name + "-twin"] = ["-map", "0"] + _args
for _name in ("alias-inside", "alias-far", "pcm-half-chunk", "pcm8-half"):
    COPY_ARGS[_name] = ["-map", "0"]


def make_inputs(work):
    src = open(SOURCE, "rb").read()
    paths = {}

    def write(name, data):
        paths[name] = os.path.join(work, name + ".mov")
        with open(paths[name], "wb") as f:
            f.write(data)

    for name, (build, n, _) in CRAFTED.items():
        write(name, build(src, n))
        write(name + "-twin", build(src, 1))
    write("alias-inside", aliased_video(src, True))
    write("alias-far", aliased_video(src, False))
    write("pcm-half-chunk", pcm_half_chunk(src))
    write("pcm8-half", pcm8_half(open(PCM_FORMATS, "rb").read()))
    return paths


if __name__ == "__main__":
    for name, path in make_inputs(sys.argv[1] if len(sys.argv) > 1 else ".").items():
        print("%-16s %8d  %s" % (name, os.path.getsize(path), " ".join(COPY_ARGS[name])))
