#!/usr/bin/env python3
"""Seeks through a pipe whose key frame lies far back, on large files: peak
memory and packets of the same seek from disk, through standard input and
through a FIFO, korvid beside another build (the commit before) in one run.

Inputs, made at run time (kept with --cache DIR): H.264 of 320x240 noise
pictures (every macroblock raw, about 116 kB a picture, 25 a second; written
by this script, so that no encoder is needed) with MP3 (GStreamer's
lamemp3enc), muxed by GStreamer:

  mkv-one-key    35 s, one key frame (102 MB), matroskamux; -ss 10
  mkv-gop30      130 s, a key frame every 30 s (377 MB), matroskamux;
                 -ss 37.5 (its key frame at 30 s), and -ss 74.05 (its
                 key frame at 60 s, which lands at the Cluster at 30 s,
                 122 MiB back)
  fmp4-gop30     the same as fragmented MP4 (mp4mux fragment-duration=1000
                 streamable=true); -ss 74 (its key frame at 60 s)

Each seek copies every track (-map 0 -c copy) into MP4. For each build and
way the exit status, the peak resident memory (getrusage of the process)
beside the disk seek's, the output's packets (from its sample tables, by
scripts/mp4_sample_list.py) against the disk seek's, and the last line of a
failed run. A way that reaches the start writes the disk seek's packets; one
that cannot fails (non-zero exit) naming what it could not reach; exit 0
with other packets is a fault and is marked so.

  bench/pipe_seek_hold.py [--korvid build/release/krtools/korvid]
                          [--baseline OTHER_KORVID] [--cache DIR]
                          [--only NAME] [--seek-hold BYTES]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SAMPLE_LIST = os.path.join(ROOT, "scripts", "mp4_sample_list.py")
FPS = 25
MB_W, MB_H = 20, 15  # 320x240


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits += [(v >> (n - 1 - i)) & 1 for i in range(n)]

    def ue(self, v):
        v += 1
        n = v.bit_length()
        self.u(n - 1, 0)
        self.u(n, v)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def align_zero(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def trailing(self):
        self.bits.append(1)
        self.align_zero()

    def bytes(self):
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            b = 0
            for bit in self.bits[i:i + 8]:
                b = (b << 1) | bit
            out.append(b)
        return bytes(out)


def nal(ref_idc, kind, rbsp):
    """Annex B NAL unit with emulation prevention."""
    out = bytearray(b"\x00\x00\x00\x01" + bytes([(ref_idc << 5) | kind]))
    zeros = 0
    for b in rbsp:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def sps():
    b = Bits()
    b.u(8, 66)  # Baseline
    b.u(8, 0)
    b.u(8, 40)
    b.ue(0)
    b.ue(12)  # frame_num of 16 bits
    b.ue(2)  # picture order from frame_num
    b.ue(1)
    b.u(1, 0)
    b.ue(MB_W - 1)
    b.ue(MB_H - 1)
    b.u(1, 1)  # frames only
    b.u(1, 1)
    b.u(1, 0)
    b.u(1, 0)  # no VUI
    b.trailing()
    return nal(3, 7, b.bytes())


def pps():
    b = Bits()
    b.ue(0)
    b.ue(0)
    b.u(1, 0)  # CAVLC
    b.u(1, 0)
    b.ue(0)
    b.ue(0)
    b.ue(0)
    b.u(1, 0)
    b.u(2, 0)
    b.se(0)
    b.se(0)
    b.se(0)
    b.u(1, 1)  # deblocking control present
    b.u(1, 0)
    b.u(1, 0)
    b.trailing()
    return nal(3, 8, b.bytes())


def picture(idr, frame_num, idr_id, rng):
    """A picture of raw (I_PCM) macroblocks: an IDR, or a P picture whose
    macroblocks are all intra (so that it decodes, but is no key frame)."""
    b = Bits()
    b.ue(0)
    b.ue(7 if idr else 5)
    b.ue(0)
    b.u(16, frame_num)
    if idr:
        b.ue(idr_id)
    else:
        b.u(1, 0)  # num_ref_idx_active_override
        b.u(1, 0)  # ref_pic_list_modification
    if idr:
        b.u(1, 0)
        b.u(1, 0)
    else:
        b.u(1, 0)
    b.se(0)
    b.ue(1)  # no deblocking
    if not idr:
        b.ue(0)  # mb_skip_run
    b.ue(25 if idr else 30)  # I_PCM
    b.align_zero()
    head = nal(3 if idr else 2, 5 if idr else 1, b.bytes())
    # Every later macroblock starts on a byte: its (skip run and) type and
    # alignment are the same two bytes, 0x0D 0x00 or 0x87 0xC0. Samples of
    # 1..255 hold no zero byte, so nothing after the header needs escaping.
    prefix = b"\x0d\x00" if idr else b"\x87\xc0"
    samples = rng.randbytes(384 * MB_W * MB_H).replace(b"\x00", b"\x01")
    body = prefix.join(samples[i:i + 384] for i in range(0, len(samples), 384))
    return head + body + b"\x80"


def write_h264(path, seconds, gop_seconds):
    rng = random.Random(1)
    with open(path, "wb") as f:
        f.write(sps() + pps())
        frame_num = idr_id = 0
        for n in range(seconds * FPS):
            idr = n == 0 or (gop_seconds and n % (gop_seconds * FPS) == 0)
            if idr:
                frame_num = 0
                idr_id ^= 1
            f.write(picture(idr, frame_num, idr_id, rng))
            frame_num = (frame_num + 1) & 0xFFFF


def quiet(cmd):
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr[-2000:]))


def make(cache, name, seconds, gop, fragmented):
    out = os.path.join(cache, name)
    if os.path.exists(out):
        return out
    print("making %s ..." % out, flush=True)
    raw = out + ".h264"
    mkv = out + ".video.mkv"
    write_h264(raw, seconds, gop)
    # The raw stream framed into Matroska, then muxed by GStreamer with MP3.
    quiet(["mkvmerge", "-q", "-o", mkv, "--default-duration", "0:%dfps" % FPS, raw])
    mux = (["mp4mux", "name=m", "fragment-duration=1000", "streamable=true"] if fragmented
           else ["matroskamux", "name=m"])
    buffers = seconds * 48000 // 1152
    quiet(["gst-launch-1.0", "-q", "filesrc", "location=" + mkv, "!", "matroskademux", "name=d"] +
          mux + ["!", "filesink", "location=" + out + ".part",
                 "d.video_0", "!", "queue", "max-size-bytes=0", "max-size-buffers=0",
                 "max-size-time=0", "!", "m.video_0",
                 "audiotestsrc", "num-buffers=%d" % buffers, "samplesperbuffer=1152", "volume=0.2",
                 "!", "audio/x-raw,rate=48000,channels=2", "!", "lamemp3enc", "!", "mpegaudioparse",
                 "!", "queue", "!", "m.audio_0"])
    os.unlink(raw)
    os.unlink(mkv)
    os.rename(out + ".part", out)
    return out


def packets(path):
    if not os.path.exists(path) or not os.path.getsize(path):
        return []
    r = subprocess.run([sys.executable, SAMPLE_LIST, path], stdout=subprocess.PIPE, text=True)
    return r.stdout.splitlines() if r.returncode == 0 else []


def run(korvid, src, seek, way, out, work, hold):
    """(exit status, peak RSS in MiB, last log line) of one copy."""
    cmd = [korvid, "-nostdin", "-hide_banner", "-v", "warning", "-y"]
    if hold:
        cmd += ["-seek_hold", hold]
    feeder = None
    if way == "disk":
        cmd += ["-ss", seek, "-i", src]
        stdin = subprocess.DEVNULL
    elif way == "pipe":
        feeder = subprocess.Popen(["cat", src], stdout=subprocess.PIPE)
        stdin = feeder.stdout
        cmd += ["-ss", seek, "-i", "pipe:0"]
    else:
        fifo = os.path.join(work, "in.fifo")
        if os.path.exists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo)
        feeder = subprocess.Popen(["sh", "-c", "cat '%s' > '%s' 2>/dev/null" % (src, fifo)])
        stdin = subprocess.DEVNULL
        cmd += ["-ss", seek, "-i", fifo]
    cmd += ["-map", "0", "-c", "copy", "-f", "mp4", out]
    log = tempfile.TemporaryFile(mode="w+")
    p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=log)
    if feeder and feeder.stdout:
        feeder.stdout.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if feeder:
        feeder.kill()
        feeder.wait()
    log.seek(0)
    lines = [line for line in log.read().splitlines() if line.strip()]
    return p.returncode, usage.ru_maxrss / 1024.0, lines[-1] if lines else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--korvid", default=os.path.join(ROOT, "build", "release", "krtools", "korvid"))
    ap.add_argument("--baseline", default="/work/base/korvid-028")
    ap.add_argument("--cache")
    ap.add_argument("--only")
    ap.add_argument("--seek-hold", default="", help="-seek_hold for the built korvid")
    args = ap.parse_args()
    for tool in ("gst-launch-1.0", "mkvmerge"):
        if not shutil.which(tool):
            sys.exit("%s is needed" % tool)
    work = tempfile.mkdtemp(prefix="korvid-seek-hold-")
    cache = args.cache or work
    os.makedirs(cache, exist_ok=True)
    cases = [("mkv-one-key", 35, 0, False, "10"), ("mkv-gop30", 130, 30, False, "37.5"),
             ("mkv-gop30", 130, 30, False, "74.05"), ("fmp4-gop30", 130, 30, True, "74")]
    builds = [("korvid", args.korvid, args.seek_hold)]
    if args.baseline and os.path.exists(args.baseline):
        builds.append(("baseline", args.baseline, ""))
    try:
        for name, seconds, gop, frag, seek in cases:
            if args.only and args.only != name:
                continue
            src = make(cache, name + (".mp4" if frag else ".mkv"), seconds, gop, frag)
            print("\n%s (%.0f MB), -ss %s" % (name, os.path.getsize(src) / 1e6, seek))
            print("  %-9s %-5s %5s %9s %7s %9s  %s" % ("build", "way", "exit", "peak MiB", "ratio",
                                                     "packets", "verdict / last line"))
            for label, korvid, hold in builds:
                disk_out = os.path.join(work, "disk.mp4")
                code, disk_rss, last = run(korvid, src, seek, "disk", disk_out, work, hold)
                want = packets(disk_out)
                print("  %-9s %-5s %5d %9.1f %7s %9d  %s" % (label, "disk", code, disk_rss, "1.00",
                                                           len(want), "" if code == 0 else last))
                for way in ("pipe", "fifo"):
                    out = os.path.join(work, way + ".mp4")
                    if os.path.exists(out):
                        os.unlink(out)
                    code, rss, last = run(korvid, src, seek, way, out, work, hold)
                    got = packets(out)
                    if code == 0 and got == want and want:
                        verdict = "the disk seek's packets"
                    elif code != 0 and not got:
                        verdict = "refused: " + last
                    else:
                        verdict = "FAULT (exit %d, %d packets against %d%s): %s" % (
                            code, len(got), len(want), ", others" if got and got != want else "", last)
                    print("  %-9s %-5s %5d %9.1f %7.2f %9d  %s" % (label, way, code, rss, rss / disk_rss,
                                                                 len(got), verdict), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
