#!/usr/bin/env python3
"""Fragmented-MP4 rows whose cost was in walking the fragments: files made
here from nothing (one 16-bit stereo PCM track), each beside its twin.

  frag-40000-damaged-moofs
                   40,000 units of 40 bytes (1.6 MB): a moof whose size is
                   below its header, whose boxes are a free box running
                   over a small intact moof into the next unit, and that
                   small moof; a fragment of four samples before and after
  frag-40000-intact-moofs
                   its twin: the same units, each starting with a free box
                   of 16 bytes in place of the damaged moof

Each damaged moof's boxes were walked to the end of the file before the
byte scan found the small moof a few bytes on; the next unit's walk went
over the same bytes again: 61 s here (the same output and last line as
now). A walk that meets a box an earlier fruitless walk went through goes
on from where that one stopped: 0.4 s.

  frag-1.1m-boxes-20000-damaged-moofs (from disk and through a pipe)
                   a moof whose size is below its header holding 1.1 M
                   free boxes of 8 bytes, its walk stopped after them by a
                   box of size 2; then 20,000 of the units above
  frag-1.1m-boxes-20000-intact-moofs (from disk and through a pipe)
                   its twin: the boxes inside a free box, the units intact

The notes of fruitless walks stopped at 2^20 boxes, so that the units'
walks behind the million boxes went over every unit after them again:
4.6 s of CPU from disk and 3.6 s through a pipe here (57 and 66 MB) for
9.4 MB. The bytes walked in vain are noted as merged spans, without a
bound on their boxes: 0.07 s and 0.03 s (7.5 and 16 MB), the same output
and last line.

  frag-sidx-500-backwards-2000-fragments
                   a chain of 500 sidx boxes of 2,000 references each
                   (12 MB), each box listing the block of references
                   before the one of the box before it, then 2,000
                   fragments of one sample, then the bytes the references
                   name
  frag-2000-fragments
                   its twin: the same fragments without the chain

Each trun looked for the next fragment whose samples were read among all
the index's items after its own (2,000 truns times a million items):
120 s and 99 MB here. Items beyond the last fragment read are not looked
at, and each item's track entry is 8 bytes smaller: 1.2 s and 91 MB.

Run alone, it times a korvid copy of each (wall time, CPU time and peak
memory from /usr/bin/time):

  bench/fragment_walks.py [KORVID [RUNS [BASELINE]]]

with KORVID build/release/krtools/korvid and RUNS 3 when not given; the
figures are medians. With BASELINE, another korvid's row follows each (a
run stopped at 60 s shows exit 137).
"""
import struct
import sys

from claims_fragments import RATE, box, full, movie, time_rows, trun, u32s, write_inputs


def pcm_fragment(number, samples):
    """A moof of `samples` samples of 4 bytes of track 1 from time
    `number * samples`, then its mdat."""
    head = full("tfhd", 0, 0x20000, u32s(1)) + \
        full("tfdt", 1, 0, struct.pack(">Q", number * samples))

    def moof(data_at):
        return box("moof", full("mfhd", 0, 0, u32s(number + 1)) +
                   box("traf", head + trun(samples, data_at)))
    data = b"".join(struct.pack("<hh", number + i, -number - i) for i in range(samples))
    return moof(len(moof(0)) + 8) + box("mdat", data)


def empty_boxes(boxes, damaged):
    """`boxes` free boxes of 8 bytes: when damaged, after a moof header of
    size 2 and before a box of size 2; else inside a free box."""
    if not boxes:
        return b""
    inside = struct.pack(">I4s", 8, b"free") * boxes
    if damaged:
        return struct.pack(">I4s", 2, b"moof") + inside + struct.pack(">I4s", 2, b"free")
    return struct.pack(">I4s", 8 * boxes + 16, b"free") + inside + struct.pack(">I4s", 8, b"free")


def moof_units(units, damaged, boxes=0):
    """`units` units of 40 bytes (after `boxes` empty boxes): when
    damaged, a moof header of size 2 and a free box of 40 bytes over the
    small moof after it (a header and an mfhd), ending where the next
    unit's free box starts (the last one 4 bytes longer); else a free box
    of 16 bytes before the small moof."""
    small = box("moof", full("mfhd", 0, 0, u32s(1)))
    first = struct.pack(">I4s", 2, b"moof") + struct.pack(">I4s", 40, b"free") if damaged \
        else box("free", bytes(8))
    unit = first + small
    assert len(unit) == 40
    # The last walk lands inside the last fragment's mfhd, on a size that
    # cannot be right, not on its media data.
    last = first[:8] + struct.pack(">I4s", 44, b"free") + small if damaged else unit
    return movie(1, 4) + pcm_fragment(0, 4) + empty_boxes(boxes, damaged) + unit * (units - 1) + \
        last + pcm_fragment(1, 4)


def sidx_before_fragments(boxes, refs, fragments):
    """`boxes` sidx boxes listing `refs` references of one byte each,
    from the last block, to the bytes of a free box after `fragments`
    fragments of one sample (none when `boxes` is 0)."""
    head = movie(1, 4)
    frags = b"".join(pcm_fragment(n, 1) for n in range(fragments))

    def sidx(first_offset, earliest):
        p = u32s(1, RATE) + struct.pack(">QQHH", earliest, first_offset, 0, refs)
        return full("sidx", 1, 0, p + b"".join(u32s(1, 1, 0x90000000) for _ in range(refs)))
    size = len(sidx(0, 0))
    named_at = len(head) + boxes * size + len(frags) + 8
    out = [head]
    for i in range(boxes):
        block = boxes - 1 - i
        end = len(head) + (i + 1) * size
        out.append(sidx(named_at + block * refs - end, block * refs))
    return b"".join(out) + frags + box("free", bytes(boxes * refs))


def make_inputs(work):
    files = {
        "frag-40000-damaged-moofs": moof_units(40000, True),
        "frag-40000-intact-moofs": moof_units(40000, False),
        "frag-1.1m-boxes-20000-damaged-moofs": moof_units(20000, True, 1100000),
        "frag-1.1m-boxes-20000-intact-moofs": moof_units(20000, False, 1100000),
        "frag-sidx-500-backwards-2000-fragments": sidx_before_fragments(500, 2000, 2000),
        "frag-2000-fragments": sidx_before_fragments(0, 0, 2000),
    }
    return write_inputs(work, files)


if __name__ == "__main__":
    sys.exit(time_rows(sys.argv, make_inputs, "korvid-fragment-walks-", width=40,
                       both={"frag-1.1m-boxes-20000-damaged-moofs",
                             "frag-1.1m-boxes-20000-intact-moofs"}))
