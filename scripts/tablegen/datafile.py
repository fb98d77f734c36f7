"""Reads the table files of the standards' data folder: '#' lines are
comments, '# table <name> <count>' or '# table <name> <rows> <cols>'
introduces a table whose values follow as white-space separated decimals."""

import struct
import sys


def read_tables(path):
    """Returns {name: (dims, values)} in file order; values are ints where
    every value of the table is an integer, else floats."""
    tables = {}
    order = []
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                words = line[1:].split()
                if (len(words) in (3, 4) and words[0] == "table"
                        and all(w.isdigit() for w in words[2:])):
                    dims = tuple(int(w) for w in words[2:])
                    current = words[1]
                    tables[current] = (dims, [])
                    order.append(current)
                continue
            if not line:
                continue
            if current is None:
                sys.exit(f"{path}: values before the first table")
            tables[current][1].extend(line.split())
    for name in order:
        dims, words = tables[name]
        count = 1
        for d in dims:
            count *= d
        if len(words) != count:
            sys.exit(f"{path}: table {name} has {len(words)} values, expected {count}")
        if all(w.lstrip("-").isdigit() for w in words):
            values = [int(w) for w in words]
        else:
            values = [float(w) for w in words]
        tables[name] = (dims, values)
    return tables


def fnv1a(data):
    """32-bit FNV-1a of a bytes object."""
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def checksum(values, fmt):
    """FNV-1a over the little-endian bytes of the values in struct format
    fmt ('b', 'B', 'h', 'I', 'f', ...), as the tests compute it."""
    return fnv1a(b"".join(struct.pack("<" + fmt, v) for v in values))


def float32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def float_literal(v):
    """A decimal literal that reads back as the float nearest to v."""
    f = float32(v)
    text = repr(f)
    for digits in range(6, 10):
        t = f"{f:.{digits}g}"
        if float32(float(t)) == f:
            text = t
            break
    if "e" not in text and "." not in text:
        text += ".0"
    return text + "f"


def rows(items, per_line, indent="    "):
    """Comma-separated items, per_line to a line."""
    out = []
    for i in range(0, len(items), per_line):
        out.append(indent + ", ".join(items[i:i + per_line]) + ",")
    return "\n".join(out)
