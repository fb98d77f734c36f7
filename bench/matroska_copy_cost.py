#!/usr/bin/env python3
"""What ordinary Matroska copies and Clusters whose Timestamps are in doubt
cost, korvid beside another build (the commit before) in one run.

Wall and CPU time of a copy (runs alternating, medians), each file beside
its twin, and the ratio of the two per build:

  mkv-doubt-1.2m       1,200,000 Clusters (18 MB) whose Timestamp is all
                       ones (255), one block of one 8-bit sample each; every
                       Cluster's blocks are held until the next Cluster's
                       Timestamp leaves its own standing
  mkv-doubt-1.2m-twin  the same with a Timestamp of 16, not in doubt

Each Cluster in doubt took a fresh 1 MiB buffer for its held payload:
12.45 s against the twin's 3.85 s. Filled on from Cluster to Cluster (and
from its start again once no packet holds it), the file is meant to cost at
most 1.3 times its twin.

Instructions of a copy under callgrind (all threads; the median of --runs
copies, the builds alternating, as the threads' turns move a count by up
to 1 %), and their ratio to the other build's (meant to stay within 1 %):

  mkv-doubt-50k(-twin) the first two rows' shape, 50,000 Clusters
  mkv-cut              two tracks of 16-bit PCM in 400 Clusters of 50
                       blocks, cut at 60 % inside a block (11.6 MB)
  mka-vorbis-tiny      ten minutes of silence in Vorbis (GStreamer's
                       vorbisenc, blocks of a few bytes) one frame a block
                       (matroskamux)
  mka-vorbis-laced     the same Vorbis laced by mkvmerge, eight frames a
                       block without a duration, each frame timed by its
                       samples
  mkv-mjpeg-3000       two minutes of 96x64 MJPEG (GStreamer's jpegenc), a
                       picture a block (matroskamux at its default scale)
  mkv-mjpeg-3000-tcs1000  the same at 1000 ns a tick, where each picture's
                       time is checked against the grid of the track's
                       frames
  mkv-h264-aac         an ordinary film's shape: tests/data/h264-main-aac.mp4
                       looped 40 times (80 s, copied by --korvid), put in
                       Matroska by mkvmerge, copied to MP4
  mp4-h264-aac         that looped MP4 itself, copied to MP4

With --wall-counted, each counted row is also timed beside the other build (runs
alternating, medians of wall and CPU time, and their ratio).

Against the release before (91158d6c, built alike), instructions: the cut
copy 1.029 before the scheduler kept its streams in order (a flow pass a
packet, as both streams trail in turn), 1.013 after; tiny Vorbis 1.022
and laced Vorbis 1.055 (the reader's per-block lookups and time checks,
and the per-frame times of laced blocks, outside the scheduler, which now
costs them less than the release's did); the H.264 + AAC copies 0.995
to 1.000. Then small track numbers looked up in a table, the cued times of
a Cluster in ascending order looked up near each block's time (each block
walked all 64), a duration in whole ticks stepped without a fraction
reduced per packet, offsets of none and times in one scale taken as they
stand: the cut copy 1.001, tiny Vorbis 0.980, laced Vorbis 1.010 (runs
vary by some 0.5 % with the threads' turns). Then a packet's DTS rescaled
once in the demuxer thread (and an equal PTS not again), its times
compared in their own time base without a call, no wrap reference set up
for a stream that cannot wrap, a Vorbis frame's end rescaled without a
call, no track asked for by audio other than AAC leaving the queue, and a
block's relative time shared by the cued-time check and the block's
reading: the cut copy 0.982 to 0.985, tiny Vorbis 0.967 to 0.972,
laced Vorbis 0.992 to 0.997, the H.264 + AAC copies 0.961 to 0.977.

Against 9bf70d57, once the stop and the interleaver's counts had come (a
stream's end looked for, its share of the counts and the latest queued
dts kept up per packet): the MP4 copy 1.019, the MJPEG rows 1.013 and
1.025. Then the demux thread asking for stream ends only when the
demuxer may have read a last packet, each stream's share of the counts
set up once, the latest dts rescaled only when the delay is looked at,
and the per-packet checks inline: every row 0.998 to 1.007 (medians of
3 runs).

  bench/matroska_copy_cost.py [--korvid build/release/krtools/korvid]
                              [--baseline OTHER_KORVID] [--runs 3]
                              [--no-callgrind] [--no-wall] [--wall-counted]
                              [--only ROW[,ROW...]]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from claims_matroska import build_arguments, el, float_el, simple_block, str_el, uint_el  # noqa: E402
from stream_copy import callgrind_instructions  # noqa: E402

UNKNOWN = b"\x01\xff\xff\xff\xff\xff\xff\xff"


def header():
    return el(0x1A45DFA3, uint_el(0x4286, 1) + uint_el(0x42F7, 1) + uint_el(0x42F2, 4) +
              uint_el(0x42F3, 8) + str_el(0x4282, "matroska") + uint_el(0x4287, 4) +
              uint_el(0x4285, 2))


def pcm_tracks(numbers, bits):
    audio = el(0xE1, float_el(0xB5, 48000.0) + uint_el(0x9F, 1) + uint_el(0x6264, bits))
    return el(0x1654AE6B, b"".join(el(0xAE, uint_el(0xD7, n) + uint_el(0x73C5, n) + uint_el(0x83, 2) +
                                      str_el(0x86, "A_PCM/INT/LIT") + audio) for n in numbers))


def info():
    return el(0x1549A966, uint_el(0x2AD7B1, 1000000) + str_el(0x4D80, "matroska_copy_cost"))


def doubt_file(clusters, timestamp):
    """`clusters` Clusters of Timestamp `timestamp`, one block each."""
    body = b"".join(el(0x1F43B675, uint_el(0xE7, timestamp) + simple_block(1, 0, bytes([i & 0x7F])))
                    for i in range(clusters))
    return header() + el(0x18538067, info() + pcm_tracks((1,), 8) + body)


def cut_file(clusters=400, blocks=25, samples=480):
    """Two tracks of 16-bit PCM, 10 ms blocks, the file cut at 60 %."""
    body = []
    for c in range(clusters):
        data = b"".join(simple_block(n, b * 10, bytes(((c + b + n + i) & 0xFF) for i in range(2 * samples)))
                        for b in range(blocks) for n in (1, 2))
        body.append(el(0x1F43B675, uint_el(0xE7, c * blocks * 10) + data))
    whole = header() + b"\x18\x53\x80\x67" + UNKNOWN + info() + pcm_tracks((1, 2), 16) + b"".join(body)
    return whole[:len(whole) * 6 // 10 + 37]


def vorbis_files(work):
    """{row: path} of the Vorbis rows, none where a tool is missing."""
    if not shutil.which("gst-launch-1.0"):
        return {}
    ogg = os.path.join(work, "silence.ogg")
    tiny = os.path.join(work, "mka-vorbis-tiny.mka")
    laced = os.path.join(work, "mka-vorbis-laced.mka")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "wave=silence", "num-buffers=28125",
                       "samplesperbuffer=1024", "!", "audio/x-raw,rate=48000,channels=1", "!", "vorbisenc",
                       "!", "oggmux", "!", "filesink", "location=" + ogg], **quiet).returncode:
        return {}
    out = {}
    if not subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + ogg, "!", "oggdemux", "!",
                           "vorbisparse", "!", "matroskamux", "!", "filesink", "location=" + tiny],
                          **quiet).returncode:
        out["mka-vorbis-tiny"] = tiny
    if shutil.which("mkvmerge") and subprocess.run(["mkvmerge", "-o", laced, ogg], **quiet).returncode in (0, 1):
        out["mka-vorbis-laced"] = laced
    return out


def video_files(work):
    """{row: path} of the video rows (MJPEG, one picture a block, by
    matroskamux at the ordinary scale and at 1000 ns a tick), none where a
    tool is missing."""
    if not shutil.which("gst-launch-1.0"):
        return {}
    out = {}
    for row, scale in (("mkv-mjpeg-3000", []), ("mkv-mjpeg-3000-tcs1000", ["timecodescale=1000"])):
        path = os.path.join(work, row + ".mkv")
        if not subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "num-buffers=3000", "!",
                               "video/x-raw,width=96,height=64,framerate=25/1", "!", "jpegenc", "quality=30", "!",
                               "matroskamux"] + scale + ["!", "filesink", "location=" + path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            out[row] = path
    return out


def h264_aac_files(work, korvid):
    """{row: path} of the H.264 + AAC rows, none where a tool is missing."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mp4 = os.path.join(work, "mp4-h264-aac.mp4")
    if subprocess.run([korvid, "-nostdin", "-loglevel", "quiet", "-stream_loop", "39", "-i",
                       os.path.join(ROOT, "tests", "data", "h264-main-aac.mp4"), "-c", "copy", "-y", mp4],
                      **quiet).returncode:
        return {}
    out = {"mp4-h264-aac": mp4}
    mkv = os.path.join(work, "mkv-h264-aac.mkv")
    if shutil.which("mkvmerge") and subprocess.run(["mkvmerge", "-o", mkv, mp4], **quiet).returncode in (0, 1):
        out["mkv-h264-aac"] = mkv
    return out


def make_inputs(work, wall=True, callgrind=True, korvid=None):
    """({row: path} timed by wall clock, {row: path} counted by callgrind)."""
    def write(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path
    timed, counted = {}, {}
    if wall:
        timed["mkv-doubt-1.2m"] = write("mkv-doubt-1.2m.mkv", doubt_file(1200000, 0xFF))
        timed["mkv-doubt-1.2m-twin"] = write("mkv-doubt-1.2m-twin.mkv", doubt_file(1200000, 16))
    if callgrind:
        counted["mkv-doubt-50k"] = write("mkv-doubt-50k.mkv", doubt_file(50000, 0xFF))
        counted["mkv-doubt-50k-twin"] = write("mkv-doubt-50k-twin.mkv", doubt_file(50000, 16))
        counted["mkv-cut"] = write("mkv-cut.mkv", cut_file())
        counted.update(vorbis_files(work))
        counted.update(video_files(work))
        counted.update(h264_aac_files(work, korvid))
    return timed, counted


def copy_argv(korvid, path, out_dir):
    fmt = "webm" if path.endswith(".mka") else "mp4" if "h264-aac" in path else "mov"
    out = os.path.join(out_dir, "out." + fmt)
    return [korvid, "-nostdin", "-hide_banner", "-loglevel", "quiet", "-y", "-i", path, "-map", "0",
            "-c", "copy", "-f", fmt, out]


def cpu_run(argv):
    """Wall and CPU seconds (user and system of the child) of one run."""
    before = os.times()
    t0 = time.perf_counter()
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    after = os.times()
    return wall, (after.children_user - before.children_user) + (after.children_system - before.children_system)


def main():
    p = build_arguments(__doc__.split("\n")[0], "another korvid (the commit before) beside --korvid")
    p.add_argument("--no-callgrind", action="store_true")
    p.add_argument("--no-wall", action="store_true")
    p.add_argument("--wall-counted", action="store_true", help="time the counted rows too")
    p.add_argument("--only", help="the rows to run, comma-separated")
    args = p.parse_args()
    builds = [("korvid", args.korvid)] + ([("baseline", args.baseline)] if args.baseline else [])
    work = tempfile.mkdtemp(prefix="korvid-mkv-cost-")
    try:
        timed, counted = make_inputs(work, not args.no_wall and not args.only,
                                     not args.no_callgrind and shutil.which("valgrind") is not None or
                                     args.wall_counted, args.korvid)
        if args.only:
            rows = args.only.split(",")
            timed = {k: v for k, v in timed.items() if k in rows}
            counted = {k: v for k, v in counted.items() if k in rows}
        if args.wall_counted:
            print("%-22s %9s %9s %9s %9s %8s %8s" % ("input", "korvid s", "CPU s", "base s", "CPU s",
                                                     "ratio", "CPU"))
            for name, path in counted.items():
                runs = {label: [] for label, _ in builds}
                for _ in range(args.runs):
                    for label, korvid in builds:
                        runs[label].append(cpu_run(copy_argv(korvid, path, work)))
                med = {label: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs))
                       for label, rs in runs.items()}
                mine, base = med["korvid"], med.get("baseline", (0, 0))
                print("%-22s %9.3f %9.3f %9.3f %9.3f %8s %8s" % (
                    name, mine[0], mine[1], base[0], base[1],
                    "%7.4f" % (mine[0] / base[0]) if base[0] else "-",
                    "%7.4f" % (mine[1] / base[1]) if base[1] else "-"))
            if args.no_callgrind:
                counted = {}
        if timed:
            print("%-22s %-9s %9s %9s" % ("input", "build", "median s", "CPU s"))
            figures = {}
            for name, path in timed.items():
                for label, korvid in builds:
                    runs = [cpu_run(copy_argv(korvid, path, work)) for _ in range(args.runs)]
                    figures[(name, label)] = (statistics.median(r[0] for r in runs),
                                              statistics.median(r[1] for r in runs))
                    print("%-22s %-9s %9.3f %9.3f" % ((name, label) + figures[(name, label)]))
            for label, _ in builds:
                ones, twin = figures[("mkv-doubt-1.2m", label)], figures[("mkv-doubt-1.2m-twin", label)]
                print("%-22s %-9s %8.2fx %8.2fx  (in doubt / twin)" % ("mkv-doubt-1.2m", label,
                                                                     ones[0] / twin[0], ones[1] / twin[1]))
        if counted:
            print("\n%-22s %15s %15s %8s" % ("input", "korvid Ir", "baseline Ir", "ratio"))
            for name, path in counted.items():
                runs = [[] for _ in builds]
                for _ in range(args.runs):
                    for i, (_, korvid) in enumerate(builds):
                        n = callgrind_instructions(copy_argv(korvid, path, work))
                        if n:
                            runs[i].append(n)
                irs = [int(statistics.median(r)) if r else None for r in runs]
                ratio = "%7.4f" % (irs[0] / irs[1]) if len(irs) > 1 and irs[0] and irs[1] else "-"
                print("%-22s %15s %15s %8s" % (name, "{:,}".format(irs[0] or 0),
                                               "{:,}".format(irs[1] or 0) if len(irs) > 1 else "-", ratio))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
