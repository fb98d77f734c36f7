#!/usr/bin/env python3
"""How long korvid takes to end after a SIGTERM, and the processor time the
whole run used, on the stops the tests check by the work done (the frames a
stopped run kept, the file it kept or not, its processor time) and by a
one-minute guard against a hang, not by the clock:

  claims-open      a copy of tests/data/h264-pcm-s16le.mov whose PCM chunks
                   each claim 0x7FFFFFFF samples, signalled as soon as the
                   program handles the signal (while the input is opened)
  claims-twin      its twin: the intact file, signalled the same way
  fifo-open        a copy from a FIFO no one writes to, signalled after 1 s
  encoder-blocked  tests/data/h264-main-aac.mp4 scaled to 720p, encoded to
                   AV1 at preset 1 (one call blocks for seconds), signalled
                   after 1 s: the encoder is left running
  encoder-drain    the same at preset 4 (lookahead 0, two hierarchical
                   levels), signalled 0.3 s after the encoder's first packet:
                   the pictures in flight are drained
  failing-header   no signal: the WebM muxer refuses AAC after the encoder
                   started (exit status 234); the time is the whole run's

An idle machine ends the claims rows in some tens of milliseconds and an
encoder left running within the bounded stop (0.5 s until the main loop sees
the signal, 0.8 s for the stages); a loaded machine takes several times that.

  bench/signal_stop.py [--korvid build/release/krtools/korvid]
                       [--baseline OTHER_KORVID] [--runs 5] [--only ROW]

Each row runs --runs times, alternately with the baseline; the figures are
medians: seconds from the signal to the exit, and CPU seconds (user plus
system) of the whole run. A run still going --limit seconds after its signal
is killed and shown as ">LIMIT".
"""
import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(ROOT, "tests", "data")
sys.path.insert(0, HERE)
import damaged_claims  # noqa: E402

ENCODE = ["-vf", "scale=1280:720", "-c:v", "libsvtav1"]


def handles(pid, sig):
    """Whether the process has its handler for sig installed."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (sig - 1) & 1
    except OSError:
        pass
    return False


def lines_in(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def rows(work):
    """name -> (arguments after the executable, when to signal)."""
    src = bytearray(open(os.path.join(DATA, "h264-pcm-s16le.mov"), "rb").read())
    claims = os.path.join(work, "claims.mov")
    with open(claims, "wb") as f:
        f.write(damaged_claims.huge_chunks(src, damaged_claims.pcm_chunks(src)))
    fifo = os.path.join(work, "in.fifo")
    os.mkfifo(fifo)
    stats = os.path.join(work, "enc.stats")
    aac = os.path.join(DATA, "h264-main-aac.mp4")
    copy = ["-c", "copy", "-f", "mov", os.path.join(work, "out.mov")]
    post = ["-stats_enc_post", stats, "-stats_enc_post_fmt", "{n}"]
    out = os.path.join(work, "out.mp4")
    return {
        "claims-open": (["-i", claims] + copy, "handled"),
        "claims-twin": (["-i", os.path.join(DATA, "h264-pcm-s16le.mov")] + copy, "handled"),
        "fifo-open": (["-i", fifo] + copy, 1.0),
        "encoder-blocked": (["-i", aac] + ENCODE + ["-preset", "1", "-an", out], 1.0),
        "encoder-drain": (["-i", aac] + ENCODE +
                          ["-preset", "4", "-svtav1-params", "lookahead=0:hierarchical-levels=2",
                           "-c:a", "copy"] + post + [out], ("packets", stats)),
        "failing-header": (["-i", aac, "-c:v", "libsvtav1", "-c:a", "copy",
                            os.path.join(work, "out.webm")], None),
    }


def measure(exe, args, when, limit):
    """Seconds from the signal (from the start without one) to the exit, and
    the run's CPU seconds."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t_start = time.perf_counter()
    p = subprocess.Popen([exe, "-nostdin", "-hide_banner", "-loglevel", "quiet", "-y"] + args,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    t0 = t_start
    if when is not None:
        if when == "handled":
            while p.poll() is None and not handles(p.pid, signal.SIGTERM):
                time.sleep(0.001)
        elif isinstance(when, tuple):
            while p.poll() is None and lines_in(when[1]) < 1:
                time.sleep(0.01)
            time.sleep(0.3)
        else:
            time.sleep(when)
        t0 = time.perf_counter()
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=limit)
        wall = time.perf_counter() - t0
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        wall = None
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    p.add_argument("--baseline", help="another korvid to time beside --korvid")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--limit", type=int, default=60, help="seconds a run may take after its signal")
    p.add_argument("--only", action="append", help="run only these rows (repeatable)")
    args = p.parse_args()
    tools = [("korvid", args.korvid)]
    if args.baseline:
        tools.append(("baseline", args.baseline))
    work = tempfile.mkdtemp(prefix="korvid-stop-")
    try:
        print("%-16s %-9s %14s %10s" % ("row", "command", "to exit s", "cpu s"))
        for name, (row_args, when) in rows(work).items():
            if args.only and name not in args.only:
                continue
            results = {label: [] for label, _ in tools}
            for _ in range(args.runs):
                for label, exe in tools:
                    stats = os.path.join(work, "enc.stats")
                    if os.path.exists(stats):
                        os.unlink(stats)
                    results[label].append(measure(exe, row_args, when, args.limit))
            for label, _ in tools:
                walls = [r[0] for r in results[label]]
                cpu = statistics.median(r[1] for r in results[label])
                shown = (">%d" % args.limit if None in walls
                         else "%.3f" % statistics.median(walls))
                print("%-16s %-9s %14s %10.3f" % (name, label, shown, cpu))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
