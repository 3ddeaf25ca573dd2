"""Reader of X11 PCF bitmap fonts (as shipped gzip-compressed by xfonts-base).

Only what the font generator needs: per glyph its advance, bearings, ascent,
descent and bitmap rows, indexed by Unicode code point (the fonts without an
encoding suffix in their name are ISO 10646 encoded).
"""

import gzip
import struct

PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5

PCF_COMPRESSED_METRICS = 0x100
PCF_BYTE_MASK = 1 << 2  # most significant byte first
PCF_BIT_MASK = 1 << 3   # most significant bit first


class Glyph:
    def __init__(self, left, right, width, ascent, descent, rows):
        self.left = left        # left bearing: first column from the origin
        self.right = right      # right bearing: end column from the origin
        self.width = width      # advance
        self.ascent = ascent    # rows above the base line
        self.descent = descent  # rows below it
        self.rows = rows        # list of rows, each a list of 0/1 of (right - left) columns


def _fmt(format_word):
    return ">" if format_word & PCF_BYTE_MASK else "<"


def read(path):
    data = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
    if data[:4] != b"\x01fcp":
        raise ValueError(f"{path}: not a PCF font")
    (count,) = struct.unpack_from("<I", data, 4)
    tables = {}
    for i in range(count):
        typ, fmt, size, offset = struct.unpack_from("<IIII", data, 8 + 16 * i)
        tables[typ] = (fmt, size, offset)

    # Metrics.
    fmt, _, off = tables[PCF_METRICS]
    (fmt,) = struct.unpack_from("<I", data, off)
    e = _fmt(fmt)
    metrics = []
    if fmt & PCF_COMPRESSED_METRICS:
        (n,) = struct.unpack_from(e + "H", data, off + 4)
        for i in range(n):
            b = data[off + 6 + 5 * i: off + 11 + 5 * i]
            lb, rb, w, asc, desc = (x - 0x80 for x in b)
            metrics.append((lb, rb, w, asc, desc))
    else:
        (n,) = struct.unpack_from(e + "I", data, off + 4)
        for i in range(n):
            lb, rb, w, asc, desc, _attr = struct.unpack_from(e + "hhhhhH", data, off + 8 + 12 * i)
            metrics.append((lb, rb, w, asc, desc))

    # Bitmaps.
    _, _, off = tables[PCF_BITMAPS]
    (fmt,) = struct.unpack_from("<I", data, off)
    e = _fmt(fmt)
    (n,) = struct.unpack_from(e + "I", data, off + 4)
    offsets = struct.unpack_from(e + "%dI" % n, data, off + 8)
    sizes = struct.unpack_from(e + "4I", data, off + 8 + 4 * n)
    glyph_pad = 1 << (fmt & 3)
    bits_start = off + 8 + 4 * n + 16
    bits = data[bits_start: bits_start + sizes[fmt & 3]]
    msb_bit = bool(fmt & PCF_BIT_MASK)
    scan_unit = 1 << ((fmt >> 4) & 3)
    msb_byte = bool(fmt & PCF_BYTE_MASK)

    def row_bits(glyph_off, row, width):
        stride = ((width + 7) // 8 + glyph_pad - 1) // glyph_pad * glyph_pad
        start = glyph_off + row * stride
        raw = bytearray(bits[start: start + stride])
        if scan_unit > 1 and msb_byte != msb_bit:
            for u in range(0, len(raw), scan_unit):
                raw[u: u + scan_unit] = raw[u: u + scan_unit][::-1]
        out = []
        for c in range(width):
            byte = raw[c // 8]
            bit = (byte >> (7 - c % 8)) & 1 if msb_bit else (byte >> (c % 8)) & 1
            out.append(bit)
        return out

    # Encodings.
    _, _, off = tables[PCF_BDF_ENCODINGS]
    (fmt,) = struct.unpack_from("<I", data, off)
    e = _fmt(fmt)
    min2, max2, min1, max1, _default = struct.unpack_from(e + "5H", data, off + 4)
    n_idx = (max2 - min2 + 1) * (max1 - min1 + 1)
    indices = struct.unpack_from(e + "%dH" % n_idx, data, off + 14)

    glyphs = {}
    i = 0
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            gi = indices[i]
            i += 1
            if gi == 0xFFFF:
                continue
            lb, rb, w, asc, desc = metrics[gi]
            width = rb - lb
            rows = [row_bits(offsets[gi], r, width) for r in range(asc + desc)]
            glyphs[(b1 << 8) | b2] = Glyph(lb, rb, w, asc, desc, rows)
    return glyphs
