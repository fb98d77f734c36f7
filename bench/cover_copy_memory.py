#!/usr/bin/env python3
"""Peak memory of a plain copy of a long song with a cover beside its twin
without the cover: korvid -map 0 -c copy to MP4 against GStreamer's
qtdemux ! mp4mux (and, with --baseline, another korvid build), on inputs
made once under ~/.cache/korvid-bench by GStreamer (MP3 in an M4A, 20
minutes, about 20 MB) and AtomicParsley (the cover):

  song        the M4A as GStreamer's mp4mux writes it
  song+cover  the same after AtomicParsley --artwork cover.jpg

A copy that waits for the cover's stream holds every sound packet in its
interleaver until the end of the input; one that does not holds a few.
The "vs twin" column is the row's peak over the row without the cover.

  bench/cover_copy_memory.py [--korvid build/release/krtools/korvid]
                             [--baseline OTHER_KORVID] [--runs 3]

Each command runs --runs times, alternately; the figures are medians of
wall time, peak resident memory (by time(1)) and CPU time.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from damaged_claims import measure  # noqa: E402

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "korvid-bench")
MINUTES = 20


def make_inputs():
    os.makedirs(CACHE, exist_ok=True)
    song = os.path.join(CACHE, "song-%dmin.m4a" % MINUTES)
    cover = os.path.join(CACHE, "song-%dmin-cover.m4a" % MINUTES)
    if not os.path.exists(song):
        buffers = MINUTES * 60 * 10  # 4410 samples each at 44.1 kHz
        subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "wave=pink-noise",
                        "num-buffers=%d" % buffers, "samplesperbuffer=4410", "!",
                        "audio/x-raw,rate=44100,channels=2", "!", "lamemp3enc", "bitrate=128", "!",
                        "mpegaudioparse", "!", "mp4mux", "!", "filesink", "location=" + song + ".part"],
                       check=True)
        os.rename(song + ".part", song)
    if not os.path.exists(cover):
        shutil.copy(song, cover + ".part.m4a")
        shutil.copy(os.path.join(ROOT, "tests", "data", "exif-camera.jpg"), os.path.join(CACHE, "cover.jpg"))
        subprocess.run(["AtomicParsley", cover + ".part.m4a", "--artwork", os.path.join(CACHE, "cover.jpg"),
                        "--overWrite"], check=True, stdout=subprocess.DEVNULL)
        os.rename(cover + ".part.m4a", cover)
    return {"song": song, "song+cover": cover}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    p.add_argument("--baseline", help="another korvid to run beside --korvid")
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    for tool in ("gst-launch-1.0", "AtomicParsley"):
        if not shutil.which(tool):
            sys.exit("%s is needed to make the inputs" % tool)
    inputs = make_inputs()
    work = tempfile.mkdtemp(prefix="korvid-cover-")
    try:
        out = os.path.join(work, "out.mp4")
        tools = [("korvid", args.korvid)] + ([("baseline", args.baseline)] if args.baseline else [])
        print("%-11s %-9s %9s %9s %8s %9s %8s" % ("input", "command", "median s", "peak MiB", "cpu s",
                                                   "peak/gst", "vs twin"))
        peaks = {}
        for name, path in inputs.items():
            cmds = [(label, [exe, "-nostdin", "-hide_banner", "-loglevel", "quiet", "-y", "-i", path,
                             "-map", "0", "-c", "copy", out]) for label, exe in tools]
            cmds.append(("gst", ["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux",
                                 "name=d", "d.audio_0", "!", "queue", "!", "mpegaudioparse", "!", "mp4mux", "!", "filesink",
                                 "location=" + out]))
            results = {label: [] for label, _ in cmds}
            for _ in range(args.runs):
                for label, cmd in cmds:
                    results[label].append(measure(cmd, work, 600))
            gst_peak = statistics.median(r[1] for r in results["gst"])
            for label, _ in cmds:
                wall = statistics.median(r[0] for r in results[label])
                peak = statistics.median(r[1] for r in results[label])
                cpu = statistics.median(r[2] for r in results[label])
                peaks[(name, label)] = peak
                twin = peaks.get(("song", label))
                print("%-11s %-9s %9.2f %9.1f %8.2f %9.2f %8s" % (
                    name, label, wall, peak, cpu, peak / gst_peak if gst_peak else 0,
                    "%.2f" % (peak / twin) if twin and name != "song" else "-"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
