#!/usr/bin/env python3
"""Generates the device's five 1-bit pixel fonts from the X11 misc-fixed fonts.

The glyph shapes come from the public-domain misc-fixed bitmap fonts of
Debian's xfonts-base package; this script trims each glyph to its ink, makes
the advance widths proportional, fits the glyphs to each font's line box and
writes one C++ source per font in the graphics library's text font format.

    tools/fontgen/fontgen.py [--fonts /usr/share/fonts/X11/misc] [--out lib/lvgl_addons/fonts]

The generated sources are committed; the build does not need xfonts-base.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcf  # noqa: E402

ARROWS = [0x25B6, 0x25B9, 0x25C3]  # ▶ ▹ ◃

# name, source font, fallback source for missing glyphs, code points,
# line height, base line, underline position, underline thickness,
# advance of the space, smallest and largest advance.
FONTS = [
    ("lv_font_tiny_6", "4x6", None, list(range(0x20, 0x80)), 5, 1, 0, 0, 2, 2, 6),
    ("lv_font_tiny5_8", "5x7", None, list(range(0x20, 0x7F)) + [0x221E] + ARROWS, 7, 1, -1, 1, 2, 2, 6),
    ("lv_font_ark_regular_10", "6x10", "5x7", list(range(0x20, 0x7F)) + ARROWS, 10, 2, -1, 1, 3, 2, 10),
    ("lv_font_ark_regular_20", "10x20", None, list(range(0x20, 0x7F)) + ARROWS, 20, 4, -2, 1, 5, 2, 20),
    ("lv_font_ark_numerals_regular_10", "5x7", None, list(range(0x30, 0x3B)) + [0x68, 0x6D], 7, 0, -1, 1, 2, 2, 6),
]


class Out:
    """A trimmed glyph: rows of bits, offsets from the pen and base line."""

    def __init__(self, rows, ofs_y, adv):
        self.rows = rows
        self.box_w = len(rows[0]) if rows else 0
        self.box_h = len(rows)
        self.ofs_y = ofs_y
        self.adv = adv


def placeholder_box(height):
    """Artwork for a code point the source lacks (DEL): a small hollow box."""
    rows = [[1, 1, 1]] + [[1, 0, 1] for _ in range(height - 2)] + [[1, 1, 1]]
    return rows


def fit_rows(rows, top_y, max_top_y, min_bottom_y):
    """Fits rows whose top row is at height top_y above the base line into the
    line box [min_bottom_y, max_top_y]. Small marks move down; to lose a
    row, the one that repeats
    a neighbour goes first, then one whose pixels a neighbour also has (the
    shape stays readable), then the middle one; rows below the box are cut."""
    rows = [list(r) for r in rows]

    def covered(a, b):
        return all(y or not x for x, y in zip(a, b))

    if top_y > max_top_y and len(rows) <= 2:
        top_y = max_top_y  # marks of one or two rows (quotes, accents) move down
    while top_y > max_top_y and len(rows) > 2:
        inner = range(1, len(rows) - 1)
        same = [i for i in inner if rows[i] == rows[i - 1] or rows[i] == rows[i + 1]]
        sub = [i for i in inner if covered(rows[i], rows[i - 1]) or covered(rows[i], rows[i + 1])]
        pick = (same or sub or [len(rows) // 2])[0]
        del rows[pick]
        top_y -= 1
    bottom_y = top_y - len(rows) + 1
    while bottom_y < min_bottom_y and rows:
        rows.pop()
        bottom_y += 1
    return rows, top_y


def convert(glyph, line_height, base_line, space_adv, min_adv, max_adv, is_space):
    if is_space:
        return Out([], 0, space_adv)
    rows = glyph.rows
    # Row r of the source lies at height ascent - 1 - r above the base line.
    ink_rows = [r for r, row in enumerate(rows) if any(row)]
    if not ink_rows:
        return Out([], 0, max(min_adv, min(max_adv, space_adv)))
    cols = [c for c in range(len(rows[0])) if any(row[c] for row in rows)]
    r0, r1, c0, c1 = ink_rows[0], ink_rows[-1], cols[0], cols[-1]
    trimmed = [row[c0:c1 + 1] for row in rows[r0:r1 + 1]]
    top_y = glyph.ascent - 1 - r0
    trimmed, top_y = fit_rows(trimmed, top_y, line_height - base_line - 1, -base_line)
    ofs_y = top_y - len(trimmed) + 1
    adv = max(min_adv, min(max_adv, len(trimmed[0]) + 1))
    return Out(trimmed, ofs_y, adv)


def pack(rows):
    bits = [b for row in rows for b in row]
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def cmaps_for(codes):
    """Consecutive runs become plain ranges, the rest one sparse map."""
    runs, sparse = [], []
    i = 0
    while i < len(codes):
        j = i
        while j + 1 < len(codes) and codes[j + 1] == codes[j] + 1:
            j += 1
        if j - i + 1 >= 4:
            runs.append((codes[i], j - i + 1, i + 1))
        else:
            sparse.extend((codes[k], k + 1) for k in range(i, j + 1))
        i = j + 1
    return runs, sparse


def generate(font, fonts_dir):
    name, src, fallback, codes, line_h, base, ul_pos, ul_thick, space_adv, min_adv, max_adv = font
    glyphs = pcf.read(os.path.join(fonts_dir, src + ".pcf.gz"))
    extra = pcf.read(os.path.join(fonts_dir, fallback + ".pcf.gz")) if fallback else {}
    outs = []
    for cp in codes:
        g = glyphs.get(cp) or extra.get(cp)
        if g is None:
            rows = placeholder_box(line_h - base - 1)
            g = pcf.Glyph(0, 3, 4, len(rows), 0, rows)
        outs.append(convert(g, line_h, base, space_adv, min_adv, max_adv, cp == 0x20))

    lines = []
    w = lines.append
    w(f"// {name}: generated by tools/fontgen/fontgen.py from the X11 misc-fixed")
    w(f"// font {src} (public domain, Debian xfonts-base). Do not edit by hand.")
    w(f"// Line height {line_h}, base line {base}, {len(codes)} glyphs, 1 bit a pixel.")
    w('#include "lib/lvgl_addons/fonts/lv_fonts.h"')
    w("")
    w("namespace {")
    w("")
    w("const uint8_t glyph_bitmap[] = {")
    offsets = []
    pos = 0
    for cp, o in zip(codes, outs):
        data = pack(o.rows)
        offsets.append(pos)
        pos += len(data)
        if data:
            w(f"    /* U+{cp:04X} */ " + ", ".join(f"0x{b:02X}" for b in data) + ",")
    if pos == 0:
        w("    0x00,")
    w("};")
    w("")
    w("const lv_font_fmt_txt_glyph_dsc_t glyph_dsc[] = {")
    w("    {0, 0, 0, 0, 0, 0}, // reserved")
    for cp, o, off in zip(codes, outs, offsets):
        w(f"    {{{off}, {o.adv * 16}, {o.box_w}, {o.box_h}, 0, {o.ofs_y}}}, // U+{cp:04X}")
    w("};")
    w("")
    runs, sparse = cmaps_for(codes)
    if sparse:
        first = sparse[0][0]
        w("const uint16_t unicode_list[] = {" + ", ".join(f"0x{cp - first:04X}" for cp, _ in sparse) + "};")
        w("")
    w("const lv_font_fmt_txt_cmap_t cmaps[] = {")
    for start, length, gid in runs:
        w(f"    {{0x{start:04X}, {length}, {gid}, nullptr, nullptr, 0, LV_FONT_FMT_TXT_CMAP_FORMAT0_TINY}},")
    if sparse:
        first, gid = sparse[0]
        span = sparse[-1][0] - first + 1
        w(f"    {{0x{first:04X}, {span}, {gid}, unicode_list, nullptr, {len(sparse)}, LV_FONT_FMT_TXT_CMAP_SPARSE_TINY}},")
    w("};")
    w("")
    w("const lv_font_fmt_txt_dsc_t font_dsc = {")
    w(f"    glyph_bitmap, glyph_dsc, cmaps, nullptr, 0, {len(runs) + (1 if sparse else 0)}, 1, 0, 0,")
    w("};")
    w("")
    w("} // namespace")
    w("")
    w(f"const lv_font_t {name} = {{")
    w("    lv_font_get_glyph_dsc_fmt_txt,")
    w("    lv_font_get_bitmap_fmt_txt,")
    w(f"    {line_h}, // line height")
    w(f"    {base}, // base line")
    w("    LV_FONT_SUBPX_NONE,")
    w("    LV_FONT_KERNING_NONE,")
    w(f"    {ul_pos}, // underline position")
    w(f"    {ul_thick}, // underline thickness")
    w("    &font_dsc,")
    w("    nullptr, // no fallback")
    w("    nullptr,")
    w("};")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fonts", default="/usr/share/fonts/X11/misc")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "..", "lib", "lvgl_addons", "fonts"))
    args = ap.parse_args()
    for font in FONTS:
        path = os.path.join(args.out, font[0] + ".cpp")
        with open(path, "w") as f:
            f.write(generate(font, args.fonts))
        print("wrote", os.path.normpath(path))


if __name__ == "__main__":
    main()
