#!/usr/bin/env python3
"""Eleven everyday jobs, timed beside another build of korvid in the same run:
decodes of each H.264 profile and of HEVC, audio re-encodes, a scale to
MJPEG, a resample, a stream copy and the README's AV1 job. Each input is
one of tests/data's, looped so that a job runs long enough to time. The
figure is the child's processor time (user + system), best of --runs, the
two builds taking turns; the ratio is this build's over the other's.

  bench/main_jobs.py --baseline OTHER_KORVID [--korvid build/release/krtools/korvid]
                     [--runs 3] [--only NAME]
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(ROOT, "tests", "data")


def d(name):
    return os.path.join(DATA, name)


# Decodes end in a small MJPEG (the build writes no null output), so that
# the decoder's time leads.
DECODED = ["-vf", "scale=32:32", "-c:v", "mjpeg", "-an"]

# name, arguments before the output, output suffix
JOBS = [
    ("h264-main-to-av1-aac", ["-i", d("h264-main-aac.mp4"), "-vf", "scale=640:480", "-c:v",
                              "libsvtav1", "-c:a", "aac"], ".mp4"),
    ("h264-high-cabac-decode", ["-stream_loop", "40", "-i", d("h264-high-cabac-bframes.mp4"),
                                ] + DECODED, ".mov"),
    ("h264-mbaff-decode", ["-stream_loop", "40", "-i", d("h264-high-mbaff-tff.mp4")] + DECODED,
     ".mov"),
    ("h264-high10-decode", ["-stream_loop", "40", "-i", d("h264-high10.mp4")] + DECODED,
     ".mov"),
    ("hevc-main-decode", ["-stream_loop", "40", "-i", d("hevc-main-320x240.mkv")] + DECODED,
     ".mov"),
    ("hevc-main10-decode", ["-stream_loop", "40", "-i", d("hevc-main10-320x240.mkv")] + DECODED,
     ".mov"),
    ("mp3-to-aac", ["-stream_loop", "40", "-i", d("mkvmerge-nocues-h264-mp3.mkv"), "-vn", "-c:a",
                    "aac"],
     ".mp4"),
    ("aac-resample-to-aac", ["-stream_loop", "40", "-i", d("mkvmerge-cues-aac.mka"), "-ar",
                             "48000", "-c:a", "aac"], ".mp4"),
    ("h264-to-mjpeg-720p", ["-stream_loop", "4", "-i", d("h264-main-aac.mp4"), "-vf",
                            "scale=1280:720", "-c:v", "mjpeg", "-an"], ".mov"),
    ("mkv-vp8-copy-to-webm", ["-stream_loop", "400", "-i", d("mkvmerge-vp8-vorbis.mkv"), "-c",
                              "copy"], ".webm"),
    ("mkv-copy-to-mp4", ["-stream_loop", "400", "-i", d("mkvmerge-cues-h264-aac.mkv"), "-c",
                         "copy"], ".mp4"),
]


def cpu_seconds(korvid, args, suffix, work):
    out = [os.path.join(work, "out" + suffix)]
    cmd = [korvid, "-hide_banner", "-nostdin", "-v", "error", "-y"] + args + out
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(cmd), proc.returncode, err.decode()[-400:]))
    return usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only")
    a = ap.parse_args()
    print("%-24s %10s %10s %7s" % ("job", "this s", "other s", "ratio"))
    with tempfile.TemporaryDirectory(prefix="korvid-main-jobs-") as work:
        for name, args, suffix in JOBS:
            if a.only and a.only not in name:
                continue
            mine, other = [], []
            for _ in range(a.runs):
                mine.append(cpu_seconds(a.korvid, args, suffix, work))
                other.append(cpu_seconds(a.baseline, args, suffix, work))
            print("%-24s %10.3f %10.3f %7.3f" % (name, min(mine), min(other),
                                                 min(mine) / min(other)), flush=True)


if __name__ == "__main__":
    main()
