#!/usr/bin/env python3
"""Runs korvid over every MP4/MOV/Matroska/WebM file of some folders the
ways a user reads an intact file, and reports each run that fails or warns.

Per file: a stream copy of every track (-map 0 -c copy) to a temporary
file, the same from a pipe (cat f | korvid -i -) and from a FIFO, with -ss
at 10 %, 50 % and 90 % of its duration (the copy's, where the file states
a longer one), past its end, and between the two where they differ, at
0.41 s, 0.5 s and 3.0 s, and 50 ms after its first two key frames (from
disk, and the same seeks through a pipe and a FIFO), and followed as if it were
still being written (-follow 1 -rw_timeout 2000000) although it is
finished.  On an intact file each of them should exit 0 and print no
warning, a copy should write every track with packets, and a pipe, a
FIFO or a follow should give what the disk read at the same point gives:
a run through a pipe or a FIFO with -ss is bad when its exit status, its
lines or its output's packets differ from the disk seek's (the outputs
compared byte for byte, and where the bytes differ, as lists of packets:
track, times, size, key flag, CRC, after each MP4/MOV track's time scale
and edit list); a plain pipe, FIFO or follow when it fails or warns or
its packets differ from the disk copy's.  An MP4/MOV file whose index follows its media is
refused by name through a pipe or a FIFO (exit 227): such runs are
counted apart, not as failures.  A whole copy from disk is also held to
what the input holds: its chapters, and from MP4/MOV to MP4/MOV each
track's samples (a chapter text track aside); VP9 that the copy does not
put into MP4 is copied to MP4 too (vp9-mp4, from disk, a pipe and a FIFO).

With --ref, every run is made with a second binary too (the release
before, say): a row then says whether the failure or the warning is new.

    scripts/intact_sweep.py --bin build/release/krtools/korvid \\
        --ref /work/prevrel/korvid /tmp/legit tests/data

With --classes FILE (lines "regex<TAB>class", the regular expression
searched in the file name; scripts/make-legit-corpus.sh writes one beside
its files), the report counts per class too.

Output: a Markdown report on standard output (or --out FILE): counts per
mode (and per class), the runs that fail or warn where the reference did
not, the pipe and FIFO runs that differ from the disk read, every line by
message; and --tsv FILE with every run.  Exit status 1 when a run of --bin
failed or printed a warning that --ref did not (or any, without --ref).
"""
import argparse
import collections
import concurrent.futures
import hashlib
import os
import re
import shlex
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mp4_sample_list  # noqa: E402

EXTENSIONS = (".mp4", ".mov", ".m4a", ".m4v", ".mkv", ".webm", ".mka", ".mk3d", ".3gp")
# First output container that takes the file's tracks as they are.
OUTPUT_FORMATS = ("mov", "mp4", "webm")
TIMEOUT = 60
# Lines that say nothing about the input's bytes: the stream set-up guessing
# a layout the file never states, and the MP4/MOV writer's own notes (the
# last three the lines of one, on a track time scale of a TimestampScale
# finer than a millisecond).
IGNORED = (r"Guessed Channel Layout", r"codec frame size is not set",
           r"only supported in MP4", r"not writing 'chan' tag", r"Using MS style audio codec tag",
           r"WARNING codec timebase is very high", r"^file may not be playable by quicktime",
           r"^or choose different container\.$")


# === covers, second round: begin ==============================================
# The line a file's own damage is expected to raise, by the file's name: a
# cover whose header states no size is copied as its bytes, and named.
EXPECTED_BY_NAME = ((re.compile(r"-damaged-cover-"),
                     re.compile(r"Could not find codec parameters for stream \d+ \(Video: (mjpeg|png), none\): "
                                r"unspecified size \(the attached picture's header is damaged\)")),)
# An attached picture the output container cannot hold, refused by name.
PICTURE_REFUSED = r"is an attached picture \(.*\), which \w+ cannot hold"


def expected_of(path, line):
    name = os.path.basename(path)
    return any(f.search(name) and l.search(line) for f, l in EXPECTED_BY_NAME)
# === covers, second round: end ================================================


# One run of the program: its outputs stay on disk until the file's runs
# are all compared.
Run = collections.namedtuple("Run", "code lines digest files")


def media_files(paths):
    out = []
    for p in paths:
        if os.path.isfile(p):
            out.append(p)
            continue
        for root, _, names in os.walk(p):
            out += [os.path.join(root, n) for n in sorted(names)
                    if n.lower().endswith(EXTENSIONS)]
    return sorted(out)


def run(cmd):
    """(exit status, stderr text) of a shell command; -1 when it timed out."""
    try:
        p = subprocess.run(["bash", "-o", "pipefail", "-c", cmd],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=TIMEOUT + 5)
        return p.returncode, p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return -1, "(timed out)\n"


def probe(binary, path):
    """Duration in seconds (None when not stated) and the stream kinds."""
    _, log = run(f"{shlex.quote(binary)} -nostdin -hide_banner -i {shlex.quote(path)}")
    m = re.search(r"Duration: (\d+):(\d+):(\d+(?:\.\d+)?)", log)
    duration = int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3]) if m else None
    kinds = re.findall(r"Stream #0:\d+\S*: (Video|Audio|Subtitle|Data|Attachment)", log)
    return duration, kinds


def track_timing(data, pos, end):
    """A track's time scale and edit list, which place its samples in time."""
    m = mp4_sample_list
    out = []
    for p, sz, h, t in m.boxes(data, pos, end):
        if t in (b"mdia", b"edts"):
            out += track_timing(data, p + h, p + sz)
        elif t == b"mdhd":
            version = data[p + h]
            at = p + h + (20 if version == 1 else 12)
            out.append(("timescale", int.from_bytes(data[at:at + 4], "big")))
        elif t == b"elst":
            out.append(("edits", data[p + h:p + sz].hex()))
    return out


def mp4_covers(data, pos, end):
    """The pictures of a 'moov's cover item (udta/meta/ilst/covr): an
    attached picture is written there, not as a track."""
    m = mp4_sample_list
    for p, sz, h, t in m.boxes(data, pos, end):
        if t == b"udta":
            yield from mp4_covers(data, p + h, p + sz)
        elif t == b"meta":
            yield from mp4_covers(data, p + h + 4, p + sz)  # a full box
        elif t == b"ilst":
            yield from mp4_covers(data, p + h, p + sz)
        elif t == b"covr":
            for q, qs, qh, qt in m.boxes(data, p + h, p + sz):
                if qt == b"data" and qs >= qh + 8:
                    yield data[q + qh + 8:q + qs]


def mp4_samples(path):
    """The samples of an MP4/MOV output, as scripts/mp4_sample_list.py
    prints them, after each track's time scale and edit list."""
    m = mp4_sample_list
    with open(path, "rb") as f:
        data = f.read()
    track = 0
    for pos, size, hlen, typ in m.boxes(data, 0, len(data)):
        if typ != b"moov":
            continue
        for p, sz, h, t in m.boxes(data, pos + hlen, pos + size):
            if t == b"trak":
                for k in track_timing(data, p + h, p + sz):
                    yield (track, *k)
                for row in m.samples(data, m.read_track(data, p + h, p + sz)):
                    yield (track, *row)
                track += 1
        for n, picture in enumerate(mp4_covers(data, pos + hlen, pos + size)):
            yield ("cover%d" % n, "picture", len(picture), zlib.crc32(picture))
        ids = m.track_ids(data, pos + hlen, pos + size)
        trex = m.trex_defaults(data, pos + hlen, pos + size)
        if trex:
            for r in m.fragment_samples(data, trex):
                yield (ids.index(r[0]), *r[1:])


def movie_time_scale(data):
    m = mp4_sample_list
    for pos, size, hlen, typ in m.boxes(data, 0, len(data)):
        if typ == b"moov":
            for p, sz, h, t in m.boxes(data, pos + hlen, pos + size):
                if t == b"mvhd":
                    at = p + h + (20 if data[p + h] == 1 else 12)
                    return int.from_bytes(data[at:at + 4], "big")
    return 0


def key_times(path):
    """When each key frame of an MP4/MOV output's first track is shown, in
    seconds, after its edit list (a leading empty edit delays the track)."""
    with open(path, "rb") as f:
        movie = movie_time_scale(f.read())
    scale, edits, keys = 0, "", []
    for row in mp4_samples(path):
        if row[0] != 0:
            continue
        if row[1] == "timescale":
            scale = row[2]
        elif row[1] == "edits":
            edits = row[2]
        elif row[5] and scale:
            keys.append(row[2])
    if not scale:
        return []
    delay, media = 0.0, 0
    raw = bytes.fromhex(edits)
    if len(raw) >= 8 and movie:
        wide = raw[0] == 1
        n, at = int.from_bytes(raw[4:8], "big"), 8
        for _ in range(n):
            w = 8 if wide else 4
            seg = int.from_bytes(raw[at:at + w], "big")
            mt = int.from_bytes(raw[at + w:at + 2 * w], "big", signed=True)
            at += 2 * w + 4
            if mt == -1:
                delay += seg / movie
            else:
                media = mt
                break
    return sorted((k - media) / scale + delay for k in keys)


def ebml_vint(data, pos, marker):
    first = data[pos]
    n = 1
    while n <= 8 and not first & (0x80 >> (n - 1)):
        n += 1
    if n > 8 or pos + n > len(data):
        raise ValueError("bad EBML number")
    v = first if marker else first & (0xFF >> n)
    for b in data[pos + 1:pos + n]:
        v = v << 8 | b
    return v, n, (not marker and v == (1 << (7 * n)) - 1)


def mkv_blocks(path):
    """The blocks of a Matroska/WebM output: track, time (Cluster
    Timestamp + the block's), key flag, size, CRC of the payload."""
    with open(path, "rb") as f:
        data = f.read()
    out = []

    # A list per Cluster at most: the output's blocks are few.
    def walk(pos, end, cluster_time):
        while pos < end:
            eid, n, _ = ebml_vint(data, pos, True)
            size, m, unknown = ebml_vint(data, pos + n, False)
            start = pos + n + m
            stop = end if unknown else min(end, start + size)
            if eid in (0x18538067, 0x1F43B675, 0xA0):  # Segment, Cluster, BlockGroup
                cluster_time = walk(start, stop, cluster_time if eid == 0xA0 else 0)
            elif eid == 0xE7:  # Cluster Timestamp
                cluster_time = int.from_bytes(data[start:stop], "big")
            elif eid in (0xA3, 0xA1):  # SimpleBlock, Block
                track, k, _ = ebml_vint(data, start, False)
                rel = int.from_bytes(data[start + k:start + k + 2], "big", signed=True)
                flags = data[start + k + 2]
                payload = data[start + k + 3:stop]
                out.append((track, cluster_time + rel, flags & 0x80, len(payload), zlib.crc32(payload)))
            pos = stop
        return cluster_time

    try:
        walk(0, len(data), 0)
    except (ValueError, IndexError):
        out.append(("unreadable",))
    return out


def output_packets(path, fmt):
    """A digest of an output's packets, track by track (their order across
    tracks is the writer's), and how many tracks hold a packet."""
    per, written = {}, set()
    try:
        for rec in (mkv_blocks(path) if fmt == "webm" else mp4_samples(path)):
            per.setdefault(rec[0], hashlib.md5()).update(repr(rec[1:]).encode())
            if len(rec) > 3:
                written.add(rec[0])
    except Exception as e:  # a broken output is a difference of its own
        per.setdefault("unreadable", hashlib.md5()).update(str(e).encode())
    digest = hashlib.md5()
    for track in sorted(per, key=str):
        digest.update(f"{track}:{per[track].hexdigest()};".encode())
    return digest.hexdigest(), len(written)


# Packets by the outputs' md5: the same bytes hold the same packets.
PACKETS = {}


def packets_of(run):
    """(digest of the packets of every output, tracks that hold a packet)."""
    if run.digest not in PACKETS:
        found = [output_packets(name, fmt) for name, fmt in run.files]
        PACKETS[run.digest] = ("".join(d for d, _ in found), sum(n for _, n in found))
    return PACKETS[run.digest]


# The refusal of an MP4/MOV file whose index follows its media, through an
# input that cannot seek.
INDEX_AFTER_MEDIA = re.compile(r"The index \(moov\) of this file follows its media data|"
                               r"must be read by seeking, which this input cannot do")


# The line of an output that got no packet: what a seek past the end gives.
EMPTY_OUTPUT = re.compile(r"Output file is empty, nothing was encoded")


def index_after_media(path):
    """Whether an MP4/MOV file holds its 'moov' after an 'mdat'."""
    if not path.lower().endswith((".mp4", ".mov", ".m4a", ".m4v", ".3gp")):
        return False
    with open(path, "rb") as f:
        data = f.read()
    media = False
    for _, _, _, typ in mp4_sample_list.boxes(data, 0, len(data)):
        if typ == b"mdat":
            media = True
        if typ == b"moov":
            return media
    return False


def refused(lines):
    """Whether the output container refused the tracks (not the input's fault)."""
    return any(re.search(r"Could not write header|not currently supported in container|"
                         r"Error writing trailer|is an attached file, which \w+ cannot hold|" +
                         PICTURE_REFUSED, l)
               for l in lines)


def normalise(line, path, out):
    line = line.replace(path, "IN").replace(out, "OUT")
    line = re.sub(r" @ 0x[0-9a-f]+\]", "]", line)
    return line.strip()


def log_lines(log, path, out, fifo=None):
    return [normalise(l.replace(fifo, "IN") if fifo else l, path, out) for l in log.splitlines()
            if l.strip() and not any(re.search(p, l) for p in IGNORED)]


def as_read(line):
    """A line without what names the input or the reader: a pipe's
    "pipe:", the reader's name a probe has or has not yet put beside the
    input's number."""
    line = re.sub(r"pipe:0?|(?<=input file )-(?=\.)", "IN", line)
    return re.sub(r"\[in#(\d+)/[^]\s]+\]", r"[in#\1]", line)


# ==== chapters, VP9 into MP4, the samples a copy holds: begin ====
# A copy from disk is also held to what the input holds: its chapters
# (start and title, as korvid lists them) and, from MP4/MOV to MP4/MOV,
# each track's samples (size and CRC; a chapter text track, which is read
# as the file's chapters, aside). VP9 in a container the copy does not put
# into MP4 is copied to MP4 too (mode vp9-mp4, from disk, a pipe and a
# FIFO), where it needs a vpcC made from the stream.
MP4_EXTENSIONS = (".mp4", ".mov", ".m4a", ".m4v", ".3gp")
CHAPTER = re.compile(r"Chapter #\d+:\d+: start (-?[\d.]+), end")
TITLE = re.compile(r"^\s+title\s*: (.*)$")


def chapters_of(binary, path):
    """(start in ms, title) of every chapter korvid lists for a file."""
    _, log = run(f"{shlex.quote(binary)} -nostdin -hide_banner -i {shlex.quote(path)}")
    out, pending = [], None
    for line in log.splitlines():
        m = CHAPTER.search(line)
        if m:
            if pending is not None:
                out.append((pending, ""))
            pending = round(float(m[1]) * 1000)
            continue
        t = TITLE.match(line)
        if t and pending is not None:
            out.append((pending, t[1]))
            pending = None
    if pending is not None:
        out.append((pending, ""))
    return out


def vp9_tracks(binary, path):
    """The indexes of a file's VP9 video streams."""
    _, log = run(f"{shlex.quote(binary)} -nostdin -hide_banner -i {shlex.quote(path)}")
    return [int(i) for i in re.findall(r"Stream #0:(\d+)\S*: Video: vp9\b", log)]


def chapter_track_ids(data, pos, end):
    """The track IDs 'chap' references of a moov's traks name."""
    m = mp4_sample_list
    ids = set()
    for p, sz, h, t in m.boxes(data, pos, end):
        if t == b"trak" or t == b"tref":
            ids |= chapter_track_ids(data, p + h, p + sz)
        elif t == b"chap":
            ids |= {int.from_bytes(data[q:q + 4], "big") for q in range(p + h, p + sz - 3, 4)}
    return ids


def track_payloads(path):
    """Per track of an MP4/MOV file that is no chapter text track, its
    fragments' samples included: the (size, CRC) of its samples in order."""
    m = mp4_sample_list
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for pos, size, hlen, typ in m.boxes(data, 0, len(data)):
        if typ != b"moov":
            continue
        chapters = chapter_track_ids(data, pos + hlen, pos + size)
        ids = m.track_ids(data, pos + hlen, pos + size)
        traks = [(p, sz, h) for p, sz, h, t in m.boxes(data, pos + hlen, pos + size) if t == b"trak"]
        per = {}
        for n, (p, sz, h) in enumerate(traks):
            per[ids[n] if n < len(ids) else -n] = [(row[3], row[5]) for row in
                                                  m.samples(data, m.read_track(data, p + h, p + sz))]
        trex = m.trex_defaults(data, pos + hlen, pos + size)
        if trex:
            for r in m.fragment_samples(data, trex):
                per.setdefault(r[0], []).append((r[4], r[6]))
        out += [samples for tid, samples in per.items() if tid not in chapters]
    return out


def holds(inputs, track):
    """Whether an output track's samples are those of one of the input's
    tracks: the same bytes in all, and sample for sample where both have as
    many (a writer may cut PCM into other samples)."""
    total = sum(size for size, _ in track)
    return any(sum(size for size, _ in t) == total and (len(t) != len(track) or t == track)
               for t in inputs)


def held_changes(binary, path, run, fmt):
    """What a whole copy from disk changed of what the input holds:
    "chapters", "samples" (an output track whose samples are not those of
    an input track)."""
    out = []
    outputs = [name for name, _ in run.files]
    if not outputs or run.code != 0:
        return out
    if ":" not in fmt and chapters_of(binary, outputs[0]) != chapters_of(binary, path):
        out.append("chapters")
    if path.lower().endswith(MP4_EXTENSIONS):
        try:
            have = track_payloads(path)
            for name, f in run.files:
                if f in ("mp4", "mov") and not all(holds(have, t) for t in track_payloads(name)):
                    out.append("samples")
                    break
        except Exception:  # an output the list cannot read: a change of its own
            out.append("samples")
    return out
# ==== chapters, VP9 into MP4, the samples a copy holds: end ====


class Sweep:
    def __init__(self, binary, ref, tmp):
        self.binary, self.ref, self.tmp = binary, ref, tmp

    def command(self, binary, path, mode, seek, fmt, out):
        b, q, o = shlex.quote(binary), shlex.quote(path), shlex.quote(out)
        common = "-nostdin -hide_banner -nostats -v warning -y"
        # fmt is one container for every track, or "i:fmt,j:fmt,..." to
        # copy each track to a file of its own (no container takes them all).
        if ":" in fmt:
            tail = " ".join(f"-map 0:{i} -c copy -bitexact -f {f} {shlex.quote(out + '.' + i)}"
                            for i, f in (p.split(":") for p in fmt.split(",")))
        else:
            tail = f"-map 0 -c copy -bitexact -f {fmt} {o}"
        pre = f"timeout {TIMEOUT} {b} {common}"
        ss = "" if seek is None else f"-ss {seek:.3f} "
        # The program's own exit status, not that of cat killed by a
        # reader that has stopped reading.
        if mode == "pipe":
            return f"cat {q} 2>/dev/null | {pre} {ss}-i - {tail}; exit ${{PIPESTATUS[1]}}"
        if mode == "fifo":
            fifo = shlex.quote(out + ".fifo")
            return (f"rm -f {fifo}; mkfifo {fifo} || exit 99; cat {q} > {fifo} 2>/dev/null & c=$!; "
                    f"{pre} {ss}-i {fifo} {tail}; r=$?; kill $c 2>/dev/null; wait $c 2>/dev/null; "
                    f"rm -f {fifo}; exit $r")
        if mode == "follow":
            return f"{pre} -follow 1 -rw_timeout 2000000 -i {q} {tail}"
        return f"{pre} {ss}-i {q} {tail}"

    def one(self, binary, path, mode, seek, fmt, tag, keep=None):
        """The run; its outputs are removed unless kept (a list of them)."""
        out = os.path.join(self.tmp, f"{tag}.out")
        code, log = run(self.command(binary, path, mode, seek, fmt, out))
        digest = hashlib.md5()
        files = []
        formats = dict(p.split(":") for p in fmt.split(",")) if ":" in fmt else {}
        for name in sorted(n for n in os.listdir(self.tmp)
                           if n.startswith(tag + ".out") and not n.endswith(".fifo")):
            full = os.path.join(self.tmp, name)
            with open(full, "rb") as f:
                digest.update(f.read())
            if keep is None:
                os.unlink(full)
            else:
                keep.append(full)
                files.append((full, formats.get(name[len(tag + ".out"):].lstrip("."), fmt)))
        lines = log_lines(log, path, out, out + ".fifo" if mode == "fifo" else None)
        return Run(code, lines, digest.hexdigest(), files)

    def output_format(self, path, tag, kinds):
        binaries = [self.binary] + ([self.ref] if self.ref else [])
        # WebM's tracks go to WebM first: the MP4 writer takes VP9 at
        # first and fails at its end.
        order = sorted(OUTPUT_FORMATS, key=lambda f: f != "webm") \
            if path.lower().endswith(".webm") else OUTPUT_FORMATS
        for binary in binaries if "Attachment" not in kinds else ():
            for fmt in order:
                code, lines, _, _ = self.one(binary, path, "copy", None, fmt, tag + "-fmt")
                if code == 0 or not refused(lines):
                    return fmt
        # One file per track, each in the first container that takes it.
        # A track no container takes (a SubRip track, say) is left out, and
        # so is an attached file (a font), which only Matroska holds: the
        # WebM writer would drop it with a warning.
        per = []
        for i, kind in enumerate(kinds):
            if kind == "Attachment":
                continue
            for fmt in order:
                if any(not refused(self.one(b, path, "copy", None, f"{i}:{fmt}", tag + "-fmt")[1])
                       for b in binaries):
                    per.append(f"{i}:{fmt}")
                    break
        return ",".join(per) if per else OUTPUT_FORMATS[0]

    def output_duration(self, path, fmt, tag):
        """The duration of the copy, for inputs that do not state theirs."""
        kept = []
        self.one(self.ref or self.binary, path, "copy", None, fmt, tag + "-dur", kept)
        best = None
        for name in kept:
            d, _ = probe(self.binary, name)
            best = d if best is None or (d and d > best) else best
            os.unlink(name)
        return best

    def landing_points(self, path, tag, kinds, duration, taken):
        """Seeks where a track's landing is judged: inside an Opus block
        (0.41 s, 3.0 s), before a video track that starts late (0.5 s), and
        just after the first key frame and the one after it (50 ms on)."""
        points = [(f"ss{p}s", p) for p in (0.41, 0.5, 3.0)]
        if "Video" in kinds:
            kept = []
            self.one(self.ref or self.binary, path, "copy", None, f"{kinds.index('Video')}:mp4", tag + "-keys", kept)
            keys = []
            for name in kept:
                try:
                    keys = key_times(name)
                except Exception:  # a broken output: no key frames to seek after
                    keys = []
                os.unlink(name)
            points += [(f"ss-key{i}", k + 0.05) for i, k in enumerate(keys[:2])]
        out = []
        for name, p in points:
            if p < duration and all(abs(p - t) > 0.02 for t in taken):
                out.append((name, p))
                taken.append(p)
        return out

    def file(self, index, path):
        tag = f"f{index}"
        duration, kinds = probe(self.binary, path)
        if duration is None and self.ref:
            duration, kinds = probe(self.ref, path)
        fmt = self.output_format(path, tag, kinds)
        # The tracks a copy should write, each with packets of its own.
        tracks = len(fmt.split(",")) if ":" in fmt else len(kinds)
        # The seeks that are meant to land inside are placed on the length
        # the copy holds where the stated one is longer: an estimate from
        # the bit rate, or a track that cannot be read, can state seconds
        # that no packet reaches.
        stated = duration
        held = self.output_duration(path, fmt, tag)
        if held and (not duration or held + 0.25 < duration):
            duration = held
        points = [("", None)]
        if duration:
            points += [(f"ss{p}", duration * p / 100) for p in (10, 50, 90)]
            points.append(("ss-past-end", max(duration, stated or 0) + 2))
            # Past the packets and inside the stated length: as empty as a
            # seek past both.
            if stated and stated > duration + 0.25:
                points.append(("ss-past-packets", (duration + stated) / 2))
            points += self.landing_points(path, tag, kinds, duration, [p for _, p in points[1:]])
        # (mode, how the input is read, seek, the disk run it is held to)
        modes = [("copy", "disk", None, None)]
        modes += [(name or "copy", "disk", seek, None) for name, seek in points[1:]]
        for via in ("pipe", "fifo"):
            modes += [(f"{via}-{name}" if name else via, via, seek, name or "copy")
                      for name, seek in points]
        modes.append(("follow", "follow", None, "copy"))
        # VP9 the copy does not put into MP4, copied there on its own.
        modes = [m + (fmt, tracks) for m in modes]
        vp9 = [i for i in vp9_tracks(self.binary, path) if f"{i}:mp4" not in fmt.split(",")]
        if vp9 and fmt != "mp4":
            f9 = ",".join(f"{i}:mp4" for i in vp9)
            modes += [("vp9-mp4", "disk", None, None, f9, len(vp9))]
            modes += [(f"{via}-vp9-mp4", via, None, "vp9-mp4", f9, len(vp9)) for via in ("pipe", "fifo")]
        late_index = index_after_media(path)
        rows, kept = {}, []
        for i, (mode, via, seek, base, mfmt, mtracks) in enumerate(modes):
            a = self.one(self.binary, path, via, seek, mfmt, f"{tag}-{i}a", kept)
            b = self.one(self.ref, path, via, seek, mfmt, f"{tag}-{i}b", kept) if self.ref else None
            whole = mode in ("copy", "vp9-mp4")
            rows[mode] = Row(path, mode, via, seek, mfmt, a, b, rows.get(base),
                             late_index and via in ("pipe", "fifo"), mtracks,
                             held_changes(self.binary, path, a, mfmt) if whole else [],
                             held_changes(self.ref, path, b, mfmt) if whole and b else [])
        for name in kept:
            os.unlink(name)
        return list(rows.values())


def differences(run, disk):
    """What of a run through a pipe/FIFO/follow differs from the disk run
    at the same point: "exit", "lines", "packets"; "bytes" alone when the
    outputs differ byte for byte and not in their packets."""
    out = []
    if run.code != disk.code:
        out.append("exit")
    if [as_read(l) for l in run.lines] != [as_read(l) for l in disk.lines]:
        out.append("lines")
    if run.digest != disk.digest:
        out.append("packets" if packets_of(run)[0] != packets_of(disk)[0] else "bytes")
    return out


class Row:
    def __init__(self, path, mode, via, seek, fmt, a, b, base=None, may_refuse=False, tracks=0,
                 held=(), ref_held=()):
        self.path, self.mode, self.via, self.seek, self.fmt = path, mode, via, seek, fmt
        # What a whole copy from disk changed of the input's chapters and
        # samples (held_changes).
        self.held, self.ref_held = list(held), list(ref_held)
        # A whole copy from disk that leaves a track out, with exit 0 or
        # not: the track is lost (a writer drops a track with no packet).
        whole = mode in ("copy", "vp9-mp4")
        self.lost_tracks = max(0, tracks - packets_of(a)[1]) if whole else 0
        self.ref_lost_tracks = max(0, tracks - packets_of(b)[1]) if whole and b else 0
        self.run, self.ref_run = a, b
        # A seek past the end from disk gives an empty output and the line
        # that says so, and nothing else; a packet in it is a fault.
        self.past_end = mode in ("ss-past-end", "ss-past-packets")
        expected = (lambda l: (self.past_end and EMPTY_OUTPUT.search(l)) or expected_of(path, l))
        self.code, self.digest = a.code, a.digest
        self.lines = [l for l in a.lines if not expected(l)]
        self.ref_code, self.ref_digest = (b.code, b.digest) if b else (None, None)
        self.ref_lines = [l for l in b.lines if not expected(l)] if b else None
        self.past_end_packets = packets_of(a)[1] if self.past_end else 0
        self.ref_past_end_packets = packets_of(b)[1] if self.past_end and b else 0
        self.base = base
        # Against the disk read at the same point (the copy, or the seek).
        self.vs_disk = differences(a, base.run) if base else []
        self.ref_vs_disk = differences(b, base.ref_run) if base and b else []
        self.refused = may_refuse and self.code == 227 and any(INDEX_AFTER_MEDIA.search(l) for l in self.lines)
        self.ref_refused = may_refuse and self.ref_code == 227 and \
            any(INDEX_AFTER_MEDIA.search(l) for l in self.ref_lines or [])

    @property
    def seeks_through(self):
        """A seek through a pipe or a FIFO, judged against the disk seek."""
        return self.via in ("pipe", "fifo") and self.seek is not None

    @property
    def mismatch(self):
        return [d for d in self.vs_disk if d != "bytes"] if not self.refused else []

    @property
    def ref_mismatch(self):
        return [d for d in self.ref_vs_disk if d != "bytes"] if not self.ref_refused else []

    @property
    def new_lines(self):
        if self.ref_lines is None:
            return self.lines
        return [l for l in self.lines if l not in self.ref_lines]

    @property
    def bad(self):
        if self.refused:
            return False
        if self.seeks_through:
            return bool(self.mismatch)
        return self.code != 0 or bool(self.lines) or "packets" in self.mismatch or \
            self.lost_tracks > 0 or self.past_end_packets > 0 or bool(self.held)

    @property
    def new(self):
        """Fails or warns where the reference did not."""
        if self.ref_code is None:
            return self.bad
        if not self.bad:
            return False
        new_mismatch = bool(set(self.mismatch) - set(self.ref_mismatch))
        if self.seeks_through:
            return new_mismatch
        return (self.code != 0 and self.ref_code == 0 and not self.ref_refused) or bool(self.new_lines) or \
            ("packets" in self.mismatch and "packets" not in self.ref_mismatch) or \
            self.lost_tracks > self.ref_lost_tracks or \
            (self.past_end_packets > 0 and not self.ref_past_end_packets) or \
            bool(set(self.held) - set(self.ref_held))

    def last(self, lines):
        return lines[-1] if lines else ""

    def output(self):
        if self.ref_code is None:
            return ""
        return "same" if self.digest == self.ref_digest else "differs"


def load_classes(path):
    classes = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                pattern, name = line.rstrip("\n").split("\t", 1)
                classes.append((re.compile(pattern), name))
    return classes


def classes_of(path, classes):
    name = os.path.basename(path)
    return [c for pattern, c in classes if pattern.search(name)] or ["(no class)"]


def cell(text):
    return str(text).replace("|", "/")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="korvid under test")
    ap.add_argument("--ref", help="korvid to compare with")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--out", help="Markdown report (default: standard output)")
    ap.add_argument("--tsv", help="every run, tab-separated")
    ap.add_argument("--classes", help="regex<TAB>class lines, for counts per class of file")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()

    files = media_files(args.paths)
    classes = load_classes(args.classes) if args.classes else []
    with tempfile.TemporaryDirectory(prefix="intact_sweep_") as tmp:
        sweep = Sweep(os.path.abspath(args.bin), args.ref and os.path.abspath(args.ref), tmp)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda a: sweep.file(*a), enumerate(files)))
    rows = [r for rs in results for r in rs]

    if args.tsv:
        with open(args.tsv, "w") as f:
            f.write("file\tmode\tseek\tformat\texit\tref_exit\toutput\tlast line\tref last line\t"
                    "read\tdisk exit\tvs disk\tref vs disk\tbad\tnew\trefused\ttracks lost\tclasses\t"
                    "input not held\tref input not held\n")
            for r in rows:
                f.write("\t".join([r.path, r.mode, "" if r.seek is None else f"{r.seek:.3f}",
                                   r.fmt, str(r.code), "" if r.ref_code is None else str(r.ref_code),
                                   r.output(), r.last(r.lines),
                                   "" if r.ref_lines is None else r.last(r.ref_lines),
                                   r.via, "" if r.base is None else str(r.base.code),
                                   ",".join(r.vs_disk), ",".join(r.ref_vs_disk),
                                   str(int(r.bad)), str(int(r.new)), str(int(r.refused)), str(r.lost_tracks),
                                   "; ".join(classes_of(r.path, classes)) if classes else "",
                                   ",".join(r.held), ",".join(r.ref_held)]) + "\n")

    out = open(args.out, "w") if args.out else sys.stdout
    through = [r for r in rows if r.seeks_through]
    out.write(f"{len(files)} files, {len(rows)} runs; {sum(r.bad for r in rows)} fail or warn, "
              f"{sum(r.new for r in rows)} of them new against the reference; "
              f"{sum(bool(r.mismatch) for r in through)} of {len(through)} seeks through a pipe or a FIFO "
              f"differ from the disk seek; {sum(r.lost_tracks > 0 for r in rows)} copies leave a track "
              f"out; {sum(bool(r.held) for r in rows)} copies change the input's chapters or "
              f"samples; {sum(r.refused for r in rows)} runs through a pipe or a FIFO "
              f"refused by name (an MP4/MOV index after its media) "
              f"(lines ignored: {', '.join(IGNORED)})\n\n")

    out.write("## Per mode\n\n")
    out.write("A seek through a pipe or a FIFO (pipe-ssN, fifo-ssN) fails when it differs from the disk "
              "seek (ssN); a plain pipe, FIFO or follow when it fails, warns or its packets differ from "
              "the disk copy's. The vs-disk columns count the runs whose exit status, lines or packets "
              "differ from the disk read at the same point; 'bytes only': the outputs differ byte for "
              "byte, not in their packets. 'tracks lost': copies whose output has fewer tracks with "
              "packets than the input has tracks.\n\n")
    out.write("| mode | files | runs | fail or warn | new | tracks lost | vs disk: exit | lines | packets "
              "| bytes only | refused (index after media) |\n|---|---|---|---|---|---|---|---|---|---|---|\n")
    modes = list(dict.fromkeys(r.mode for r in rows))
    for mode in modes:
        rs = [r for r in rows if r.mode == mode]
        has_base = any(r.base for r in rs)

        def vs(kind):
            return str(sum(kind in r.mismatch for r in rs)) if has_base else ""

        out.write(f"| {mode} | {len({r.path for r in rs})} | {len(rs)} | {sum(r.bad for r in rs)} | "
                  f"{sum(r.new for r in rs)} | {sum(r.lost_tracks > 0 for r in rs) if mode == 'copy' else ''} | "
                  f"{vs('exit')} | {vs('lines')} | {vs('packets')} | "
                  f"{str(sum(r.vs_disk == ['bytes'] for r in rs)) if has_base else ''} | "
                  f"{sum(r.refused for r in rs) if has_base else ''} |\n")

    if classes:
        out.write("\n## Per class of file\n\n")
        out.write("| class | files | files failing | runs | fail or warn | new | copies that lose a track "
                  "| seeks through a pipe/FIFO that differ from disk | pipe/FIFO/follow copies that fail |\n"
                  "|---|---|---|---|---|---|---|---|---|\n")
        names = list(dict.fromkeys([c for _, c in classes] + ["(no class)"]))
        for c in names:
            rs = [r for r in rows if c in classes_of(r.path, classes)]
            if not rs:
                continue
            failing = {r.path for r in rs if r.bad}
            out.write(f"| {cell(c)} | {len({r.path for r in rs})} | {len(failing)} | {len(rs)} | "
                      f"{sum(r.bad for r in rs)} | {sum(r.new for r in rs)} | "
                      f"{sum(r.lost_tracks > 0 for r in rs)} | "
                      f"{sum(bool(r.mismatch) for r in rs if r.seeks_through)} | "
                      f"{sum(r.bad for r in rs if r.base and not r.seeks_through)} |\n")

    out.write("\n## Runs that fail or warn where the reference did not\n\n")
    out.write("| file | mode | exit | ref exit | vs disk | tracks lost | input not held | "
              "last line (last new line) |\n|---|---|---|---|---|---|---|---|\n")
    for r in rows:
        if not r.new:
            continue
        text = r.last(r.lines)
        if r.ref_code is not None and r.new_lines and r.new_lines[-1] != text:
            text += " (new: " + r.new_lines[-1] + ")"
        out.write(f"| {os.path.basename(r.path)} | {r.mode} | {r.code} | "
                  f"{'' if r.ref_code is None else r.ref_code} | {','.join(r.mismatch)} | "
                  f"{r.lost_tracks or ''} | {','.join(r.held)} | {cell(text)} |\n")

    differ = [r for r in rows if r.mismatch]
    if differ:
        out.write("\n## Runs through a pipe, a FIFO or a follow that differ from the disk read\n\n")
        out.write("| file | mode | seek | differs in | disk: exit, last line | this run: exit, last line |\n"
                  "|---|---|---|---|---|---|\n")
        for r in differ:
            out.write(f"| {os.path.basename(r.path)} | {r.mode} | "
                      f"{'' if r.seek is None else f'{r.seek:.3f}'} | {','.join(r.mismatch)} | "
                      f"{r.base.code}, {cell(r.last(r.base.lines))} | {r.code}, {cell(r.last(r.lines))} |\n")

    out.write("\n## Every line printed, by message (numbers masked), with the runs\n\n")
    groups = {}
    for r in rows:
        keys = dict.fromkeys(re.sub(r"0x[0-9a-f]+|\d+(\.\d+)?", "N", line) for line in r.lines)
        for key in keys:
            groups.setdefault(key, []).append(r)
    out.write("| runs | message | exits | ref exits | files (modes) |\n|---|---|---|---|---|\n")
    for key, rs in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        files = {}
        for r in rs:
            files.setdefault(os.path.basename(r.path), []).append(r.mode)
        where = "; ".join(f"{f} ({','.join(m)})" for f, m in files.items())
        exits = ",".join(sorted({str(r.code) for r in rs}))
        ref_exits = ",".join(sorted({str(r.ref_code) for r in rs if r.ref_code is not None}))
        out.write(f"| {len(rs)} | {cell(key)} | {exits} | {ref_exits} | {where} |\n")
    differs = [r for r in rows if r.ref_code is not None and r.output() == "differs"]
    if differs:
        out.write("\n## Output differs from the reference's\n\n")
        for r in differs:
            out.write(f"- {os.path.basename(r.path)} {r.mode} (exit {r.code}/{r.ref_code})\n")
    if args.out:
        out.close()
    return 1 if any(r.new for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
