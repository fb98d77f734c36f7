#!/usr/bin/env python3
"""Whole-process stream copy benchmark: korvid -c copy against cp and against
GStreamer's remux (qtdemux ! mp4mux), on large inputs made once with korvid
itself (a test file's content repeated with -stream_loop).

  bench/stream_copy.py [--korvid build/release/krtools/korvid] [--big-mb 1024]
                       [--film-mb 1850] [--small-mb 100] [--runs 5] [--cache DIR]
                       [--out /dev/shm] [--baseline OTHER_KORVID]

With --baseline, another korvid build runs beside the first in every case
(to show a change's effect in one run, on one machine load).

Inputs (made in a fresh directory under /tmp and deleted at the end; with
--cache, kept there and made again only when missing):
  big     H.264 samples of ~9 KB (lossless 4:4:4 video) with AAC, --big-mb
  large   1080p H.264 samples of ~80 KB (x264 through GStreamer, when
          gst-launch-1.0 and x264enc are installed) with AAC, --big-mb: about
          33 KB a packet, as a film's copy has
  film    1080p H.264 High with B pictures of moving detailed content (not
          noise, x264 through GStreamer) with AAC, --film-mb (0: none)
  small   many small samples (H.264 Main + AAC), --small-mb
  frag1   the small content, a quarter of it, as fragmented MP4
  frag4   four times frag1's content, fragmented
  frag40  GStreamer's fragmented MP4 of 40 ms fragments (mp4mux
          fragment-duration=40): 3,000 H.264 pictures (the small content's
          video looped, 25 fps) and MP3 audio (lamemp3enc), one track a
          fragment, about 7,600 fragments; beside it its plain twin, korvid's
          own copy of it. With --callgrind, the instructions of one copy of
          each under callgrind, and their ratio (the steady measure; the
          fragmented copy is meant to cost at most 1.5 times the plain one)

The commands of one case run alternately, --runs times; each figure is the
median over the runs, and a ratio is the median of the per-run ratios. CPU
time (user plus system of the whole process) is shown beside wall time: on a
loaded machine it is the steadier measure of what a copy costs. The 1-minute
load average when a command started is shown beside each figure.

A korvid copy's wall time is split in two: the opening (from the start until
korvid prints its output's header, which it does once the first packets
reached the muxer: probing, stream discovery, set-up) and the copy after it,
whose throughput is shown as MB/s and as a fraction of cp's.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from mp4_sample_list import boxes  # noqa: E402
DATA = os.path.join(ROOT, "tests", "data")
# One loop of each source file: its size in bytes and length in seconds.
LOSSLESS = os.path.join(DATA, "h264-high444-lossless.mp4")
SMALL_SRC = os.path.join(DATA, "h264-main-aac.mp4")


def sample_count(path):
    """Samples in an MP4: stsz counts plus trun counts of every fragment."""
    total = 0
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        pos = 0
        while pos + 8 <= size:
            f.seek(pos)
            head = f.read(16)
            box, kind = struct.unpack(">I4s", head[:8])
            hlen = 8
            if box == 1:
                box = struct.unpack(">Q", head[8:16])[0]
                hlen = 16
            elif box == 0:
                box = size - pos
            if box < hlen:
                break
            if kind in (b"moov", b"moof"):
                f.seek(pos)
                buf = f.read(box)
                total += count_in(buf, hlen, len(buf))
            pos += box
    return total


def count_in(buf, start, end):
    n = 0
    for pos, size, hlen, kind in boxes(buf, start, end):
        b, e = pos + hlen, min(pos + size, end)
        if kind in (b"trak", b"mdia", b"minf", b"stbl", b"traf"):
            n += count_in(buf, b, e)
        elif kind == b"stsz":
            n += struct.unpack(">I", buf[b + 8:b + 12])[0]
        elif kind == b"stz2":
            n += struct.unpack(">I", buf[b + 8:b + 12])[0]
        elif kind == b"trun":
            n += struct.unpack(">I", buf[b + 4:b + 8])[0]
    return n


def cpu_seconds(pid):
    """CPU time so far of every thread of a process, from the scheduler's
    nanosecond counts; None where unavailable."""
    try:
        total = 0
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError, IndexError):
        return None


def run(cmd, opening=False):
    """Wall time in seconds, peak resident memory in MiB and CPU time (user
    plus system, all threads) in seconds of one command; with opening (a
    korvid command), also the seconds until it printed its output's header,
    which it does once the first packets reached the muxer, and the CPU
    seconds it had used by then."""
    if opening:
        cmd = [("info" if a == "error" and cmd[i - 1] == "-loglevel" else a)
               for i, a in enumerate(cmd)]
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    first = [None, None]
    lines = []

    def read_stderr():
        for line in p.stderr:
            if first[0] is None and line.startswith(b"Output #"):
                first[0] = time.perf_counter() - t0
                first[1] = cpu_seconds(p.pid)
            lines.append(line)
    reader = threading.Thread(target=read_stderr)
    reader.start()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    reader.join()
    err = b"".join(lines).decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), err))
    if opening:
        return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime, first
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def korvid_copy(korvid, src, dst, movflags=None, loops=None, extra=()):
    cmd = [korvid, "-nostdin", "-hide_banner", "-loglevel", "error"]
    for path, n in src:
        if n:
            cmd += ["-stream_loop", str(n)]
        cmd += ["-i", path]
    cmd += list(extra) + ["-c", "copy"]
    if movflags:
        cmd += ["-movflags", movflags]
    return cmd + ["-y", dst]


def large_clip(cache, film=False):
    """A 10 s 1080p H.264 clip of large samples, made once by x264 through
    GStreamer; None when either is missing. film: moving detailed content
    with B pictures instead of noise."""
    path = os.path.join(cache, "x264-1080p-10s%s.mp4" % ("-film" if film else ""))
    if os.path.exists(path):
        return path
    if not shutil.which("gst-launch-1.0"):
        return None
    tmp = path + ".part.mp4"
    source = (["pattern=zone-plate", "kx2=20", "ky2=20", "kt=1", "kxt=3"] if film
              else ["pattern=snow"])
    line = (["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=250"] + source +
            ["!", "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1", "!",
             "x264enc", "bitrate=16000", "speed-preset=veryfast", "key-int-max=50"] +
            (["bframes=2"] if film else []) +
            ["!", "video/x-h264,profile=high,stream-format=avc,alignment=au", "!", "mp4mux",
             "!", "filesink", "location=" + tmp])
    print("making %s ..." % path, flush=True)
    if subprocess.run(line, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        print("  (GStreamer's x264enc missing: no large-sample input)")
        return None
    os.rename(tmp, path)
    return path


def make_inputs(args):
    os.makedirs(args.cache, exist_ok=True)
    k = args.korvid
    made = {}

    def make(name, cmd_of):
        path = os.path.join(args.cache, name)
        if not os.path.exists(path):
            tmp = path + ".part.mp4"
            print("making %s ..." % path, flush=True)
            run(cmd_of(tmp))
            os.rename(tmp, path)
        made[name] = path
        return path

    # Lossless video at ~280 KB a second with 2.07 s loops of the AAC track
    # beside it, so both run about as long.
    secs = max(1, int(args.big_mb * 1e6 / os.path.getsize(LOSSLESS)))
    make("big-%dMB.mp4" % args.big_mb, lambda t: korvid_copy(
        k, [(LOSSLESS, secs - 1), (SMALL_SRC, max(0, int(secs / 2.07) - 1))], t,
        extra=["-map", "0:v", "-map", "1:a"]))
    for film, mb, name in ((False, args.big_mb, "large"), (True, args.film_mb, "film")):
        clip = large_clip(args.cache, film) if mb else None
        if clip:
            # 10 s a loop, up to 16 Mbit/s of video.
            secs = max(10, int(mb * 1e6 / os.path.getsize(clip) * 10))
            make("%s-%dMB.mp4" % (name, mb), lambda t, clip=clip, secs=secs: korvid_copy(
                k, [(clip, secs // 10 - 1), (SMALL_SRC, max(0, int(secs / 2.07) - 1))], t,
                extra=["-map", "0:v", "-map", "1:a"]))
    loops = max(4, int(args.small_mb * 1e6 / os.path.getsize(SMALL_SRC)))
    make("small-%dMB.mp4" % args.small_mb, lambda t: korvid_copy(
        k, [(SMALL_SRC, loops - 1)], t, extra=["-map", "0"]))
    q = loops // 4
    make("frag1-%dMB.mp4" % args.small_mb, lambda t: korvid_copy(
        k, [(SMALL_SRC, q - 1)], t, "frag_keyframe+empty_moov", extra=["-map", "0"]))
    make("frag4-%dMB.mp4" % args.small_mb, lambda t: korvid_copy(
        k, [(SMALL_SRC, 4 * q - 1)], t, "frag_keyframe+empty_moov", extra=["-map", "0"]))
    frag40 = gst_fragments_40ms(args.cache, k)
    if frag40:
        made["frag40.mp4"] = frag40
        make("frag40-plain.mp4", lambda t: korvid_copy(k, [(frag40, 0)], t, extra=["-map", "0"]))
    return made


def gst_fragments_40ms(cache, korvid):
    """GStreamer's fragmented MP4 of 40 ms fragments: the small content's
    H.264 video looped to 3,000 pictures at 25 fps (by korvid) with MP3
    audio of the same length; None without gst-launch-1.0 or lamemp3enc."""
    path = os.path.join(cache, "frag40.mp4")
    if os.path.exists(path):
        return path
    if not shutil.which("gst-launch-1.0") or subprocess.run(
            ["gst-inspect-1.0", "lamemp3enc"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode:
        print("  (GStreamer or its lamemp3enc missing: no frag40 input)")
        return None
    video = os.path.join(cache, "frag40-video.mp4")
    print("making %s ..." % path, flush=True)
    # 60 pictures at 30 fps, looped 50 times and slowed to 25 fps: 120 s.
    run([korvid, "-nostdin", "-hide_banner", "-loglevel", "error", "-stream_loop", "49",
         "-itsscale", "1.2", "-i", SMALL_SRC, "-map", "0:v", "-c", "copy", "-y", video])
    tmp = path + ".part.mp4"
    line = ["gst-launch-1.0", "-q", "filesrc", "location=" + video, "!", "qtdemux", "name=d",
            "mp4mux", "fragment-duration=40", "name=m", "!", "filesink", "location=" + tmp,
            "d.video_0", "!", "queue", "!", "m.video_0",
            "audiotestsrc", "num-buffers=4594", "samplesperbuffer=1152", "!",
            "audio/x-raw,rate=44100,channels=1", "!", "lamemp3enc", "target=bitrate",
            "bitrate=32", "cbr=true", "!", "mpegaudioparse", "!", "queue", "!", "m.audio_0"]
    if subprocess.run(line, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        print("  (GStreamer failed: no frag40 input)")
        return None
    os.unlink(video)
    os.rename(tmp, path)
    return path


def callgrind_instructions(argv):
    """Instructions of one run under callgrind (all threads), or None."""
    with tempfile.TemporaryDirectory(prefix="korvid-cg-") as d:
        out = os.path.join(d, "cg.out")
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        for line in r.stderr.splitlines():
            if "Collected :" in line:
                return int(line.split(":")[-1].replace(",", "").strip())
    return None


def gst_remux(src, dst, pads, movflags=None):
    mux = "mp4mux name=m"
    if movflags == "faststart":
        mux += " faststart=true"
    elif movflags:
        mux += " fragment-duration=1000"
    line = ["gst-launch-1.0", "-q", "filesrc", "location=" + src, "!", "qtdemux", "name=d"]
    line += mux.split() + ["!", "filesink", "location=" + dst]
    for pad in pads:
        # The muxer's pad named outright: "m." alone fails to link video.
        # Unbounded queues: the remux must not stall on how the input is
        # interleaved.
        line += ["d." + pad, "!", "queue", "max-size-buffers=0", "max-size-bytes=0",
                 "max-size-time=0", "!", "m." + pad]
    return line


def bench_case(title, cmds, packets, runs, out_files):
    """cmds: list of (name, argv). Runs them alternately; prints medians."""
    times = {name: [] for name, _ in cmds}
    mem = {name: [] for name, _ in cmds}
    cpu = {name: [] for name, _ in cmds}
    load = {name: [] for name, _ in cmds}
    opening = {name: [] for name, _ in cmds}
    opening_cpu = {name: [] for name, _ in cmds}
    for r in range(runs):
        order = cmds if r % 2 == 0 else list(reversed(cmds))
        for name, argv in order:
            for f in out_files:
                if os.path.exists(f):
                    os.unlink(f)
            load[name].append(os.getloadavg()[0])
            if is_korvid(name):
                t, m, c, (first, first_cpu) = run(argv, opening=True)
                opening[name].append(first if first is not None else t)
                if first_cpu is not None:
                    opening_cpu[name].append(first_cpu)
            else:
                t, m, c = run(argv)
            times[name].append(t)
            mem[name].append(m)
            cpu[name].append(c)
    for f in out_files:
        if os.path.exists(f):
            os.unlink(f)
    base = cmds[0][0]
    print("\n%s (%d packets, %d runs)" % (title, packets, runs))
    # CPU time: what a command costs whatever else loads the machine.
    print("  %-22s %9s %9s %10s %12s %9s %9s %11s %10s %6s" % (
        "command", "median s", "MB/s", "us/packet", "time/korvid", "peak MiB", "cpu s",
        "cpu us/pkt", "cpu ms/MB", "load"))
    for name, _ in cmds:
        med = statistics.median(times[name])
        ratio = statistics.median(a / b for a, b in zip(times[name], times[base]))
        c = statistics.median(cpu[name])
        print("  %-22s %9.3f %9.0f %10.2f %12.2f %9.0f %9.3f %11.2f %10.3f %6.1f" % (
            name, med, args_size / med / 1e6, med * 1e6 / max(packets, 1), ratio,
            max(mem[name]), c, c * 1e6 / max(packets, 1), c * 1e3 / (args_size / 1e6),
            statistics.median(load[name])))
    # The opening apart from the copy after it; the copy's throughput against
    # cp's whole run, paired run by run.
    cp = [t for name, _ in cmds if name == "cp" for t in times[name]]
    for name, _ in cmds:
        if not opening[name]:
            continue
        copy = [max(t - o, 1e-6) for t, o in zip(times[name], opening[name])]
        line = "  %-22s opening %7.1f ms (cpu %s)   copy %7.3f s %8.0f MB/s" % (
            name, 1e3 * statistics.median(opening[name]),
            "%.1f ms" % (1e3 * statistics.median(opening_cpu[name])) if opening_cpu[name]
            else "?", statistics.median(copy), args_size / statistics.median(copy) / 1e6)
        if cp:
            line += "   of cp: whole %.2f, copy %.2f" % (
                statistics.median(b / a for a, b in zip(times[name], cp)),
                statistics.median(b / a for a, b in zip(copy, cp)))
        print(line + "   load %.1f" % statistics.median(load[name]))
    return {name: statistics.median(times[name]) for name, _ in cmds}, \
        {name: max(mem[name]) for name, _ in cmds}, times


def main():
    global args_size
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    p.add_argument("--big-mb", type=int, default=1024)
    p.add_argument("--film-mb", type=int, default=1850)
    p.add_argument("--small-mb", type=int, default=100)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--cache", help="keep the inputs here (default: a temporary directory "
                   "under /tmp, deleted at the end)")
    p.add_argument("--out", default="/dev/shm")
    p.add_argument("--no-gst", action="store_true", help="leave GStreamer's remux out")
    p.add_argument("--only", help="run only the cases whose title holds this word")
    p.add_argument("--baseline", help="another korvid to time beside --korvid")
    p.add_argument("--callgrind", action="store_true",
                   help="count the instructions of the frag40 copies under callgrind")
    args = p.parse_args()
    if not os.access(args.korvid, os.X_OK):
        sys.exit("korvid not found at %s (--korvid)" % args.korvid)
    gst = not args.no_gst and shutil.which("gst-launch-1.0") is not None
    temporary = not args.cache
    if temporary:
        args.cache = tempfile.mkdtemp(prefix="korvid-bench-", dir="/tmp")
    try:
        run_cases(args, gst)
    finally:
        if temporary:
            shutil.rmtree(args.cache, ignore_errors=True)


def is_korvid(name):
    return name.startswith("korvid") or name.startswith("baseline")


def run_cases(args, gst):
    global args_size
    made = make_inputs(args)
    k = args.korvid
    # Names of this run's own, so that two benchmarks may run at once.
    out, out_cp, out_gst = (os.path.join(args.out, "korvid-bench-%d-%s.mp4" % (os.getpid(), n))
                            for n in ("out", "cp", "gst"))
    outs = [out, out_cp, out_gst]
    big = made["big-%dMB.mp4" % args.big_mb]
    large = made.get("large-%dMB.mp4" % args.big_mb)
    film = made.get("film-%dMB.mp4" % args.film_mb)
    small = made["small-%dMB.mp4" % args.small_mb]
    frag1 = made["frag1-%dMB.mp4" % args.small_mb]
    frag4 = made["frag4-%dMB.mp4" % args.small_mb]
    pads = ["video_0", "audio_0"]

    cases = []
    for src, label in ((film, "film"), (large, "large"), (big, "big"), (small, "small")):
        if not src:
            continue
        for flags, fname in ((None, "plain"), ("faststart", "faststart"),
                             ("frag_keyframe+empty_moov", "fragmented")):
            if label == "small" and flags:
                continue
            cmds = [("korvid " + fname, korvid_copy(k, [(src, 0)], out, flags, extra=["-map", "0"])),
                    ("cp", ["cp", src, out_cp])]
            if args.baseline:
                cmds.append(("baseline " + fname, korvid_copy(args.baseline, [(src, 0)], out,
                                                              flags, extra=["-map", "0"])))
            if gst:
                cmds.append(("gst " + fname, gst_remux(src, out_gst, pads, flags)))
            cases.append(("%s input, %s output" % (label, fname), src, cmds))
    for src, label in ((frag1, "frag1"), (frag4, "frag4")):
        cmds = [("korvid plain", korvid_copy(k, [(src, 0)], out, extra=["-map", "0"])),
                ("cp", ["cp", src, out_cp])]
        if args.baseline:
            cmds.append(("baseline plain", korvid_copy(args.baseline, [(src, 0)], out,
                                                       extra=["-map", "0"])))
        if gst:
            cmds.append(("gst plain", gst_remux(src, out_gst, pads)))
        cases.append(("%s fragmented input, plain output" % label, src, cmds))
    frag40 = made.get("frag40.mp4")
    if frag40:
        twin = made["frag40-plain.mp4"]
        cmds = [("korvid fragmented", korvid_copy(k, [(frag40, 0)], out, extra=["-map", "0"])),
                ("korvid plain twin", korvid_copy(k, [(twin, 0)], out, extra=["-map", "0"])),
                ("cp", ["cp", frag40, out_cp])]
        if args.baseline:
            cmds += [("baseline fragmented", korvid_copy(args.baseline, [(frag40, 0)], out,
                                                         extra=["-map", "0"])),
                     ("baseline plain twin", korvid_copy(args.baseline, [(twin, 0)], out,
                                                         extra=["-map", "0"]))]
        cases.append(("frag40 fragmented input (GStreamer, 40 ms), against its plain twin",
                      frag40, cmds))

    print("korvid: %s\ninputs in %s, output in %s" % (k, args.cache, args.out))
    medians = {}
    peaks = {}
    for title, src, cmds in cases:
        if args.only and args.only not in title:
            continue
        args_size = os.path.getsize(src)
        packets = sample_count(src)
        med, peak, _ = bench_case(title, cmds, packets, args.runs, outs)
        medians[title] = med
        peaks[title] = peak
    if args.callgrind and "frag40.mp4" in made and not (args.only and args.only not in "frag40"):
        print("\nfrag40 under callgrind (instructions of one copy, all threads):")
        for who, program in [("korvid", k)] + ([("baseline", args.baseline)] if args.baseline
                                                else []):
            counts = [callgrind_instructions(korvid_copy(program, [(src, 0)], out,
                                                         extra=["-map", "0"]))
                      for src in (made["frag40.mp4"], made["frag40-plain.mp4"])]
            if None in counts:
                print("  %-9s (callgrind failed)" % who)
                continue
            print("  %-9s fragmented %6.1f M   plain twin %6.1f M   ratio %.2f" % (
                who, counts[0] / 1e6, counts[1] / 1e6, counts[0] / counts[1]))
    f1 = "frag1 fragmented input, plain output"
    f4 = "frag4 fragmented input, plain output"
    sm = "small input, plain output"
    if f1 in medians and f4 in medians:
        for who in ("korvid plain", "baseline plain"):
            if who in medians[f4]:
                print("\n%s, fragmented input: 4x the content takes %.2fx the time"
                      % (who.split()[0], medians[f4][who] / medians[f1][who]))
        if sm in peaks:
            print("korvid peak memory, frag4 input against plain input of the same content: "
                  "%.0f / %.0f MiB" % (peaks[f4]["korvid plain"], peaks[sm]["korvid plain"]))


args_size = 0
if __name__ == "__main__":
    main()
