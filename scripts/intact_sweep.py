#!/usr/bin/env python3
"""Runs korvid over every MP4/MOV/Matroska/WebM file of some folders the
ways a user reads an intact file, and reports each run that fails or warns.

Per file: a stream copy of every track (-map 0 -c copy) to a temporary
file, the same from a pipe (cat f | korvid -i -), with -ss at 10 %, 50 %
and 90 % of its duration and past its end, and
followed as if it were still being written (-follow 1 -rw_timeout 2000000)
although it is finished.  On an intact file each of them should exit 0 and
print no warning.

With --ref, every run is made with a second binary too (the release
before, say): a row then says whether the failure or the warning is new.

    scripts/intact_sweep.py --bin build/release/krtools/korvid \\
        --ref /work/prevrel/korvid /tmp/legit tests/data

Output: a Markdown table on standard output (or --out FILE) of the runs
that exit non-zero or print a warning, and --tsv FILE with every run.
Exit status 1 when a run of --bin failed or printed a warning that --ref
did not (or any, without --ref).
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

EXTENSIONS = (".mp4", ".mov", ".m4a", ".m4v", ".mkv", ".webm", ".mka", ".mk3d", ".3gp")
# First output container that takes the file's tracks as they are.
OUTPUT_FORMATS = ("mov", "mp4", "webm")
TIMEOUT = 60
# Lines that say nothing about the input's bytes: the stream set-up guessing
# a layout the file never states, and the MP4/MOV writer's own notes.
IGNORED = (r"Guessed Channel Layout", r"codec frame size is not set",
           r"only supported in MP4", r"not writing 'chan' tag", r"Using MS style audio codec tag")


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


def refused(lines):
    """Whether the output container refused the tracks (not the input's fault)."""
    return any(re.search(r"Could not write header|not currently supported in container|"
                         r"Error writing trailer", l) for l in lines)


def normalise(line, path, out):
    line = line.replace(path, "IN").replace(out, "OUT")
    line = re.sub(r" @ 0x[0-9a-f]+\]", "]", line)
    return line.strip()


def log_lines(log, path, out):
    return [normalise(l, path, out) for l in log.splitlines()
            if l.strip() and not any(re.search(p, l) for p in IGNORED)]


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
        if mode == "pipe":
            return f"cat {q} | timeout {TIMEOUT} {b} {common} -i - {tail}"
        pre = f"timeout {TIMEOUT} {b} {common}"
        if mode == "follow":
            return f"{pre} -follow 1 -rw_timeout 2000000 -i {q} {tail}"
        if seek is not None:
            return f"{pre} -ss {seek:.3f} -i {q} {tail}"
        return f"{pre} -i {q} {tail}"

    def one(self, binary, path, mode, seek, fmt, tag, keep=None):
        out = os.path.join(self.tmp, f"{tag}.out")
        code, log = run(self.command(binary, path, mode, seek, fmt, out))
        digest = hashlib.md5()
        for name in sorted(n for n in os.listdir(self.tmp) if n.startswith(tag + ".out")):
            with open(os.path.join(self.tmp, name), "rb") as f:
                digest.update(f.read())
            if keep is None:
                os.unlink(os.path.join(self.tmp, name))
            else:
                keep.append(os.path.join(self.tmp, name))
        return code, log_lines(log, path, out), digest.hexdigest()

    def output_format(self, path, tag, streams):
        binaries = [self.binary] + ([self.ref] if self.ref else [])
        # WebM's tracks go to WebM first: the MP4 writer takes VP9 at
        # first and fails at its end.
        order = sorted(OUTPUT_FORMATS, key=lambda f: f != "webm") \
            if path.lower().endswith(".webm") else OUTPUT_FORMATS
        for binary in binaries:
            for fmt in order:
                code, lines, _ = self.one(binary, path, "copy", None, fmt, tag + "-fmt")
                if code == 0 or not refused(lines):
                    return fmt
        # One file per track, each in the first container that takes it.
        # A track no container takes (a SubRip track, say) is left out.
        per = []
        for i in range(streams):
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

    def file(self, index, path):
        tag = f"f{index}"
        duration, kinds = probe(self.binary, path)
        if duration is None and self.ref:
            duration, kinds = probe(self.ref, path)
        fmt = self.output_format(path, tag, len(kinds))
        if not duration:
            duration = self.output_duration(path, fmt, tag)
        modes = [("copy", None), ("pipe", None)]
        if duration:
            modes += [(f"ss{p}", duration * p / 100) for p in (10, 50, 90)]
            modes.append(("ss-past-end", duration + 2))
        modes.append(("follow", None))
        rows = []
        for mode, seek in modes:
            kind = mode if mode in ("pipe", "follow") else "seek"
            a = self.one(self.binary, path, kind, seek, fmt, tag + "-a")
            b = self.one(self.ref, path, kind, seek, fmt, tag + "-b") if self.ref else None
            rows.append(Row(path, mode, seek, fmt, a, b))
        return rows


class Row:
    def __init__(self, path, mode, seek, fmt, a, b):
        self.path, self.mode, self.seek, self.fmt = path, mode, seek, fmt
        self.code, self.lines, self.digest = a
        self.ref_code, self.ref_lines, self.ref_digest = b if b else (None, None, None)

    @property
    def new_lines(self):
        if self.ref_lines is None:
            return self.lines
        return [l for l in self.lines if l not in self.ref_lines]

    @property
    def bad(self):
        return self.code != 0 or bool(self.lines)

    @property
    def new(self):
        """Fails or warns where the reference did not."""
        if self.ref_code is None:
            return self.bad
        return (self.code != 0 and self.ref_code == 0) or bool(self.new_lines)

    def last(self, lines):
        return lines[-1] if lines else ""

    def output(self):
        if self.ref_code is None:
            return ""
        return "same" if self.digest == self.ref_digest else "differs"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="korvid under test")
    ap.add_argument("--ref", help="korvid to compare with")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--out", help="Markdown report (default: standard output)")
    ap.add_argument("--tsv", help="every run, tab-separated")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()

    files = media_files(args.paths)
    with tempfile.TemporaryDirectory(prefix="intact_sweep_") as tmp:
        sweep = Sweep(os.path.abspath(args.bin), args.ref and os.path.abspath(args.ref), tmp)
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda a: sweep.file(*a), enumerate(files)))
    rows = [r for rs in results for r in rs]

    if args.tsv:
        with open(args.tsv, "w") as f:
            f.write("file\tmode\tseek\tformat\texit\tref_exit\toutput\tlast line\tref last line\n")
            for r in rows:
                f.write("\t".join([r.path, r.mode, "" if r.seek is None else f"{r.seek:.3f}",
                                   r.fmt, str(r.code), "" if r.ref_code is None else str(r.ref_code),
                                   r.output(), r.last(r.lines),
                                   "" if r.ref_lines is None else r.last(r.ref_lines)]) + "\n")

    out = open(args.out, "w") if args.out else sys.stdout
    out.write(f"{len(files)} files, {len(rows)} runs; {sum(r.bad for r in rows)} fail or warn, "
              f"{sum(r.new for r in rows)} of them new against the reference "
              f"(lines ignored: {', '.join(IGNORED)})\n\n")
    out.write("## Runs that fail or warn where the reference did not\n\n")
    out.write("| file | mode | exit | ref exit | last line (last new line) |\n|---|---|---|---|---|\n")
    for r in rows:
        if not r.new:
            continue
        text = r.last(r.lines)
        if r.ref_code is not None and r.new_lines and r.new_lines[-1] != text:
            text += " (new: " + r.new_lines[-1] + ")"
        out.write(f"| {os.path.basename(r.path)} | {r.mode} | {r.code} | "
                  f"{'' if r.ref_code is None else r.ref_code} | {text.replace('|', '/')} |\n")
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
        out.write(f"| {len(rs)} | {key.replace('|', '/')} | {exits} | {ref_exits} | {where} |\n")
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
