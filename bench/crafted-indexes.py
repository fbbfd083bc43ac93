#!/usr/bin/env python3
"""Crafted files whose indexes claim far more than they hold, made from a small M4A (its 'moov'
after its 'mdat') and a small CAF (its packet table ahead of its data):

  stsz-64m.m4a     the sample-size table claims 64M samples of 1 byte (a 64 MiB sparse file)
  free-1g.m4a      a 1 GiB 'free' box inside 'moov' (sparse)
  pakt-64m.caf     a packet table of 64M zero sizes (sparse)
  pakt-2e62.head   a 48-byte CAF head claiming a 2^62-byte packet table: feed it, then zeros
  moov-0.head      'ftyp' and a 'moov' of size 0 (to the end): feed it, then zeros
  moov-2e62.head   'ftyp' and a 'moov' of 2^62 bytes: feed it, then zeros

With --small the holes are left out: the files are a few KiB, cut short, as fuzz seeds.

Usage: crafted-indexes.py SMALL.m4a SMALL.caf OUT_DIR [--small]
"""
import os
import struct
import sys

MIB = 1 << 20


def box_at(data, path, begin=0, end=None):
    """Offset of the box at path ('moov', 'trak', ...); the boxes on the path have 32-bit sizes."""
    end = len(data) if end is None else end
    at = begin
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        if kind == path[0].encode():
            if len(path) == 1:
                return at
            inner = at + 8 + (8 if path[0] == "stsd" else 0)
            return box_at(data, path[1:], inner, at + size)
        at += size
    raise SystemExit("no box " + "/".join(path))


def caf_chunk_at(data, kind):
    at = 8
    while at + 12 <= len(data):
        chunk, size = struct.unpack(">4sq", data[at:at + 12])
        if chunk == kind.encode():
            return at, size
        at += 12 + size
    raise SystemExit("no chunk " + kind)


def write(path, pieces, size, small):
    with open(path, "wb") as f:
        for offset, data in pieces:
            if small and offset > 0:
                break  # a seed keeps only what comes before the hole
            f.seek(offset)
            f.write(data)
        if not small:
            f.truncate(size)


def main():
    small = "--small" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--small"]
    m4a_path, caf_path, out = args
    m4a = bytearray(open(m4a_path, "rb").read())
    caf = bytearray(open(caf_path, "rb").read())
    os.makedirs(out, exist_ok=True)

    stsz = box_at(m4a, ["moov", "trak", "mdia", "minf", "stbl", "stsz"])
    crafted = bytearray(m4a)
    struct.pack_into(">II", crafted, stsz + 12, 1, 64 * MIB)
    write(os.path.join(out, "stsz-64m.m4a"), [(0, crafted)], 64 * MIB, small)

    moov = box_at(m4a, ["moov"])
    assert moov + struct.unpack(">I", m4a[moov:moov + 4])[0] == len(m4a), "moov must come last"
    free = 1 << 30
    body = m4a[moov + 8:]
    head = m4a[:moov] + struct.pack(">I4sQ", 1, b"moov", 16 + 16 + free + len(body))
    head += struct.pack(">I4sQ", 1, b"free", 16 + free)
    write(os.path.join(out, "free-1g.m4a"), [(0, head), (len(head) + free, body)],
          len(head) + free + len(body), small)

    pakt, pakt_bytes = caf_chunk_at(caf, "pakt")
    packets = 64 * MIB
    head = caf[:pakt] + struct.pack(">4sq", b"pakt", 24 + packets)
    head += struct.pack(">qqii", packets, packets * 4096, 0, 0)
    rest = caf[pakt + 12 + pakt_bytes:]
    write(os.path.join(out, "pakt-64m.caf"), [(0, head), (len(head) + packets, rest)],
          len(head) + packets + len(rest), small)

    head = struct.pack(">4sHH4sq", b"caff", 1, 0, b"pakt", 1 << 62).ljust(48, b"\0")
    ftyp = struct.pack(">I4s4sI", 16, b"ftyp", b"M4A ", 0)
    heads = {
        "pakt-2e62.head": head,
        "moov-0.head": ftyp + struct.pack(">I4s", 0, b"moov"),
        "moov-2e62.head": ftyp + struct.pack(">I4sQ", 1, b"moov", 1 << 62),
    }
    for name, data in heads.items():
        # A seed carries some of the zeros that follow.
        write(os.path.join(out, name), [(0, data + (bytes(4096) if small else b""))], 0, True)


if __name__ == "__main__":
    main()
