#!/usr/bin/env python3
"""Compares, over Matroska/WebM files, a seek read in one pass with the same
seek from disk: per file, -ss at 10 %, 50 % and 90 % of its duration from
disk, through a pipe (cat f | korvid -i -) and through a FIFO, each a stream
copy of every track. A one-pass run agrees when it exits as the disk run
does and its copy holds the same samples (scripts/mp4_sample_list.py for
MP4/MOV, mkvinfo's frame checksums for WebM; the containers' own headers
may differ, a pipe stating no bit rate).

    scripts/mkv_pipe_seek_sweep.py --bin build/release/krtools/korvid \\
        --tsv /tmp/pipe_seek.tsv /tmp/legit

Output: a count of the runs and of those that disagree; --tsv FILE has a
row per one-pass run: file, way, percent, seek, disk exit, exit, samples
(same/DIFF), the last line naming damage (else the last line).
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import intact_sweep as sweep  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSIONS = (".mkv", ".mka", ".webm", ".mk3d")
ALARM = re.compile(r"damag|invalid data|broken|lost|truncat|Unknown element|no longer holds", re.I)


def command(binary, path, way, seek, fmt, out):
    common = "-nostdin -hide_banner -nostats -v warning -y"
    if ":" in fmt:
        tail = " ".join(f"-map 0:{i} -c copy -bitexact -f {f} {shlex.quote(out + '.' + i)}"
                        for i, f in (p.split(":") for p in fmt.split(",")))
    else:
        tail = f"-map 0 -c copy -bitexact -f {fmt} {shlex.quote(out)}"
    q = shlex.quote(path)
    pre = f"timeout {sweep.TIMEOUT} {shlex.quote(binary)} {common} -ss {seek:.3f}"
    if way == "disk":
        return f"{pre} -i {q} {tail}"
    if way == "pipe":
        return f"cat {q} | {pre} -i - {tail}"
    fifo = shlex.quote(out + ".fifo")
    return (f"rm -f {fifo}; mkfifo {fifo}; (cat {q} > {fifo} &); {pre} -i {fifo} {tail}; "
            f"r=$?; rm -f {fifo}; exit $r")


def samples(path):
    with open(path, "rb") as f:
        head = f.read(4)
    if head == b"\x1a\x45\xdf\xa3":
        text = subprocess.run(["mkvinfo", "-s", "-c", path], capture_output=True).stdout
        return b"\n".join(l for l in text.splitlines() if b" frame, track" in l)
    return subprocess.run([sys.executable, os.path.join(HERE, "mp4_sample_list.py"), path],
                          capture_output=True).stdout


def one(binary, tmp, path, way, seek, fmt, tag):
    out = os.path.join(tmp, tag + ".out")
    code, log = sweep.run(command(binary, path, way, seek, fmt, out))
    digest = hashlib.md5()
    for name in sorted(n for n in os.listdir(tmp) if n.startswith(tag + ".out") and not n.endswith(".fifo")):
        full = os.path.join(tmp, name)
        digest.update(name[len(tag):].encode() + b"\0" + samples(full))
        os.unlink(full)
    return code, sweep.log_lines(log, path, out), digest.hexdigest()


def file_rows(binary, index, path):
    with tempfile.TemporaryDirectory(prefix="pipe_seek_") as tmp:
        s = sweep.Sweep(binary, None, tmp)
        duration, kinds = sweep.probe(binary, path)
        fmt = s.output_format(path, f"f{index}", len(kinds))
        if not duration:
            duration = s.output_duration(path, fmt, f"f{index}")
        rows = []
        for percent in (10, 50, 90) if duration else ():
            seek = duration * percent / 100
            disk = one(binary, tmp, path, "disk", seek, fmt, "disk")
            for way in ("pipe", "fifo"):
                code, lines, digest = one(binary, tmp, path, way, seek, fmt, way)
                alarms = [l for l in lines if ALARM.search(l)]
                last = alarms[-1] if alarms else (lines[-1] if lines else "")
                rows.append((path, way, percent, seek, disk[0], code, digest == disk[2], last))
        return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="korvid under test")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--tsv", help="every one-pass run, tab-separated")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    files = [f for f in sweep.media_files(args.paths) if f.lower().endswith(EXTENSIONS)]
    binary = os.path.abspath(args.bin)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        rows = [r for rs in pool.map(lambda a: file_rows(binary, *a), enumerate(files)) for r in rs]
    if args.tsv:
        with open(args.tsv, "w") as f:
            for r in rows:
                f.write("\t".join([os.path.basename(r[0]), r[1], str(r[2]), f"{r[3]:.3f}", str(r[4]), str(r[5]),
                                   "same" if r[6] else "DIFF", r[7]]) + "\n")
    disagree = [r for r in rows if r[4] != r[5] or not r[6]]
    print(f"{len(files)} files, {len(rows)} one-pass runs; {len(disagree)} disagree with the disk seek "
          f"({sum(r[4] != r[5] for r in rows)} by exit status) in "
          f"{len({r[0] for r in disagree})} files")
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main())
