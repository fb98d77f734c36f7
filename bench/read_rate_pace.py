#!/usr/bin/env python3
"""The pace at which inputs are read, each case beside its one-input twin:

  two-inputs-re  -re -i video.mkv -re -i opus30.mka -map 0:v -map 1:a
                 -c:v libsvtav1 -preset 12 -c:a copy -t 6
  one-input-re   the same from av.mkv, the video with that sound muxed in
  text-re        -re -i IN -t 6 -map 0 -c copy, IN an MP4 of H.264, MP3 and
                 timed text (GStreamer's mp4mux)
  no-text-re     the same, -map 0:v -map 0:a
  two-inputs-q   -i video.mkv -i speech.m4a -map 0:v -map 1:a -vf
                 scale=1280:720 -c:v libsvtav1 -preset 6 -c:a copy, the [q]
                 key typed --stop-s seconds in (a terminal, as a user has)
  one-input-q    the same from the file with the video's own sound

For the -re cases the wall time (median of --runs) and the pace (5.5 media
seconds over the wall time: 6 s of media with the 0.5 s burst read at once
take 5.5 s at 1x); for the stopped ones the seconds of video and of sound
kept, as mediainfo reads them. With --baseline, another korvid build runs
beside the first in every case, alternately, on the same inputs.

Inputs are made at run time in a temporary folder (kept with --cache DIR):
the test video (tests/data/h264-main-aac.mp4) looped to 12 s with korvid,
split by mkvmerge and korvid, 30 s of Opus from GStreamer (audiotestsrc !
opusenc ! matroskamux), and the timed-text MP4 from GStreamer (subparse,
lamemp3enc, mp4mux).

  bench/read_rate_pace.py [--korvid build/release/krtools/korvid]
                          [--baseline OTHER_KORVID] [--runs 3] [--stop-s 3]
                          [--cache DIR] [--only NAME]
"""
import argparse
import os
import pty
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(ROOT, "tests", "data")

SUBS = "".join("%d\n00:00:%02d,%03d --> 00:00:%02d,%03d\nline %d\n\n" %
               (i + 1, int(s), round((s - int(s)) * 1000), int(s + 0.8),
                round((s + 0.8 - int(s + 0.8)) * 1000), i + 1)
               for i, s in enumerate(x * 1.5 + 0.5 for x in range(8)))


def sh(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, shell=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_inputs(korvid, d):
    if os.path.exists(os.path.join(d, "tx.mp4")):
        return
    src = os.path.join(DATA, "h264-main-aac.mp4")
    sh("%s -nostdin -v error -stream_loop 5 -i %s -map 0 -c copy -y long.mp4" % (korvid, src), d)
    sh("mkvmerge -q -o video.mkv -A long.mp4", d)
    sh("%s -nostdin -v error -i long.mp4 -map 0:a -c copy -f mp4 -y speech.m4a" % korvid, d)
    sh("gst-launch-1.0 -q audiotestsrc num-buffers=1407 samplesperbuffer=1024 ! "
       "audio/x-raw,rate=48000 ! audioconvert ! opusenc ! matroskamux ! filesink location=opus30.mka", d)
    sh("mkvmerge -q -o av.mkv video.mkv opus30.mka", d)
    with open(os.path.join(d, "subs.srt"), "w") as f:
        f.write(SUBS)
    sh("gst-launch-1.0 -q mp4mux name=m ! filesink location=tx.mp4 filesrc location=long.mp4 ! "
       "qtdemux name=d d. ! video/x-h264 ! queue ! m.video_0 audiotestsrc num-buffers=500 "
       "samplesperbuffer=1152 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! mpegaudioparse ! "
       "queue ! m.audio_0 filesrc location=subs.srt ! subparse ! queue ! m.subtitle_0", d)


RE_CASES = [
    ("two-inputs-re", "-re -i video.mkv -re -i opus30.mka -map 0:v -map 1:a -c:v libsvtav1 -preset 12 "
     "-c:a copy -t 6 -y out.mp4"),
    ("one-input-re", "-re -i av.mkv -map 0:v -map 0:a -c:v libsvtav1 -preset 12 -c:a copy -t 6 -y out.mp4"),
    ("text-re", "-re -i tx.mp4 -t 6 -map 0 -c copy -y out.mp4"),
    ("no-text-re", "-re -i tx.mp4 -t 6 -map 0:v -map 0:a -c copy -y out.mp4"),
]
STOP_CASES = [
    ("two-inputs-q", "-i video.mkv -i speech.m4a -map 0:v -map 1:a"),
    ("one-input-q", "-i long.mp4 -map 0:v -map 0:a"),
]


def run_re(korvid, args, d):
    t0 = time.monotonic()
    p = subprocess.run("%s -nostdin -hide_banner -nostats -v warning %s" % (korvid, args), cwd=d,
                       shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - t0
    warnings = [l for l in p.stderr.splitlines() if "Resumed reading" in l]
    return wall, p.returncode, len(warnings)


def mediainfo_s(path, kind):
    out = subprocess.run(["mediainfo", "--Inform=%s;%%Duration%%" % kind, path],
                         stdout=subprocess.PIPE, text=True).stdout.strip()
    return int(out) / 1000 if out.isdigit() else 0.0


def run_stop(korvid, inputs, d, stop_s):
    out = os.path.join(d, "stopped.mp4")
    if os.path.exists(out):
        os.unlink(out)
    cmd = [korvid, "-hide_banner", "-nostats", "-v", "error"] + inputs.split() + \
        ["-vf", "scale=1280:720", "-c:v", "libsvtav1", "-preset", "6", "-c:a", "copy", "-y", out]
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(d)
        os.execvp(cmd[0], cmd)
    t0 = time.monotonic()
    sent = False
    while True:
        if not sent and time.monotonic() - t0 >= stop_s:
            os.write(fd, b"q")
            sent = True
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                if not os.read(fd, 4096):
                    break
            except OSError:
                break
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
    else:
        os.waitpid(pid, 0)
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    os.close(fd)
    return mediainfo_s(out, "Video"), mediainfo_s(out, "Audio")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    ap.add_argument("--baseline")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--stop-s", type=float, default=3.0)
    ap.add_argument("--cache")
    ap.add_argument("--only")
    a = ap.parse_args()
    for tool in ("mkvmerge", "gst-launch-1.0", "mediainfo"):
        if not shutil.which(tool):
            sys.exit("%s is not installed" % tool)
    builds = [("korvid", a.korvid)] + ([("baseline", a.baseline)] if a.baseline else [])
    d = a.cache or tempfile.mkdtemp(prefix="read_rate_pace_")
    os.makedirs(d, exist_ok=True)
    try:
        make_inputs(a.korvid, d)
        print("%-14s %-9s %8s %9s %9s %5s" % ("case", "build", "wall s", "5.5s/wall", "warnings", "exit"))
        for name, args in RE_CASES:
            if a.only and a.only != name:
                continue
            res = {b: [] for b, _ in builds}
            for _ in range(a.runs):
                for b, k in builds:
                    res[b].append(run_re(k, args, d))
            for b, _ in builds:
                wall = statistics.median(r[0] for r in res[b])
                print("%-14s %-9s %8.2f %8.2fx %9d %5d" % (name, b, wall, 5.5 / wall,
                                                          max(r[2] for r in res[b]),
                                                          max(abs(r[1]) for r in res[b])))
        print()
        print("%-14s %-9s %8s %8s   ([q] %.1f s in)" % ("case", "build", "video s", "sound s", a.stop_s))
        for name, inputs in STOP_CASES:
            if a.only and a.only != name:
                continue
            res = {b: [] for b, _ in builds}
            for _ in range(a.runs):
                for b, k in builds:
                    res[b].append(run_stop(k, inputs, d, a.stop_s))
            for b, _ in builds:
                print("%-14s %-9s %8.2f %8.2f" % (name, b, statistics.median(r[0] for r in res[b]),
                                                statistics.median(r[1] for r in res[b])))
    finally:
        if not a.cache:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
