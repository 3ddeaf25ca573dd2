#!/usr/bin/env python3
"""Enlarges a frame PNG (8-bit grey or RGB) for looking at it: png_zoom.py IN OUT [FACTOR]."""
import struct
import sys
import zlib


def read(path):
    d = open(path, "rb").read()
    i, idat = 8, b""
    while i < len(d):
        (n,) = struct.unpack(">I", d[i:i + 4])
        t, c = d[i + 4:i + 8], d[i + 8:i + 8 + n]
        if t == b"IHDR":
            w, h, _, ct = struct.unpack(">IIBB", c[:10])
        if t == b"IDAT":
            idat += c
        i += 12 + n
    raw = zlib.decompress(idat)
    bpp = 1 if ct == 0 else 3
    st = w * bpp
    rows, prev = [], bytearray(st)
    for y in range(h):
        f = raw[y * (st + 1)]
        r = bytearray(raw[y * (st + 1) + 1:(y + 1) * (st + 1)])
        for x in range(st):
            a = r[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                r[x] = (r[x] + a) & 255
            elif f == 2:
                r[x] = (r[x] + b) & 255
            elif f == 3:
                r[x] = (r[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                r[x] = (r[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(r))
        prev = r
    return w, h, bpp, rows


def write(path, w, h, bpp, rows, s):
    out = b""
    for r in rows:
        line = b"".join(r[x * bpp:(x + 1) * bpp] * s for x in range(w))
        out += (b"\0" + line) * s

    def chunk(t, c):
        return struct.pack(">I", len(c)) + t + c + struct.pack(">I", zlib.crc32(t + c))

    hdr = struct.pack(">IIBBBBB", w * s, h * s, 8, 0 if bpp == 1 else 2, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", hdr) + chunk(b"IDAT", zlib.compress(out)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    w, h, bpp, rows = read(sys.argv[1])
    write(sys.argv[2], w, h, bpp, rows, int(sys.argv[3]) if len(sys.argv) > 3 else 4)
