#!/usr/bin/env python3
"""Draws the update scenes' pictures and writes them as the device reads them.

    make_updater_assets.py OUT_DIR

writes OUT_DIR/apps_assets/updater/images/*.bin (binary image files: the
12-byte image header, then ARGB8888 rows as blue, green, red, alpha) and
OUT_DIR/apps_assets/updater/animations/*.anim (the 28-byte animation header,
then the frames: L8 for the back panel, RGB888 as blue, green, red for the
front panel). OUT_DIR is the card's "/ext" folder.

The icons are drawn here as character pictures; the spinners are computed
(a ring of dots with a bright head that goes round).
"""
import math
import os
import struct
import sys

IMAGE_MAGIC = 0x19
CF_ARGB8888 = 0x10
ANIM_MAGIC = 105

# '#' full colour, '+' half, anything else transparent.
INSTALL_BACK = [
    ".....##.....",
    ".....##.....",
    ".....##.....",
    ".....##.....",
    "..#..##..#..",
    "...#.##.#...",
    "....####....",
    ".....##.....",
    "#..........#",
    "#..........#",
    "#..........#",
    "############",
]
FAIL_BACK = [
    "....####....",
    "..##....##..",
    ".#........#.",
    ".#..#..#..#.",
    "#....##....#",
    "#....##....#",
    "#...#..#...#",
    "#..#....#..#",
    ".#........#.",
    ".#........#.",
    "..##....##..",
    "....####....",
]
FAIL_FRONT = [
    "#......#",
    ".#....#.",
    "..#..#..",
    "...##...",
    "...##...",
    "..#..#..",
    ".#....#.",
    "#......#",
]


def image_bin(rows, rgb):
    h, w = len(rows), len(rows[0])
    data = bytearray()
    for row in rows:
        assert len(row) == w
        for c in row:
            alpha = {"#": 255, "+": 128}.get(c, 0)
            r, g, b = rgb if alpha else (0, 0, 0)
            data += bytes((b, g, r, alpha))
    header = struct.pack("<BBHHHHH", IMAGE_MAGIC, CF_ARGB8888, 0, w, h, w * 4, 0)
    return header + bytes(data)


def spinner_frames(size, dots, radius):
    """Grey levels (0-255) of each frame: `dots` dots on a ring, the head at
    full brightness and a tail fading behind it."""
    frames = []
    c = (size - 1) / 2.0
    for f in range(dots):
        px = [[0] * size for _ in range(size)]
        for d in range(dots):
            age = (f - d) % dots
            level = max(0, 255 - age * (255 // 4))
            if level == 0:
                continue
            a = 2 * math.pi * d / dots - math.pi / 2
            x, y = int(round(c + radius * math.cos(a))), int(round(c + radius * math.sin(a)))
            px[y][x] = max(px[y][x], level)
        frames.append(px)
    return frames


def anim_file(frames, fps, bytes_per_pixel, rgb=(255, 255, 255)):
    h, w = len(frames[0]), len(frames[0][0])
    out = bytearray(struct.pack("<7I", ANIM_MAGIC, 0, fps, bytes_per_pixel, w, h, len(frames)))
    for frame in frames:
        for row in frame:
            for level in row:
                if bytes_per_pixel == 1:
                    out.append(level)
                else:
                    r, g, b = (v * level // 255 for v in rgb)
                    out += bytes((b, g, r))
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    base = os.path.join(argv[1], "apps_assets", "updater")
    files = {
        "images/install_back_12x12.bin": image_bin(INSTALL_BACK, (255, 255, 255)),
        "images/fail_back_12x12.bin": image_bin(FAIL_BACK, (255, 255, 255)),
        "images/fail_front_8x8.bin": image_bin(FAIL_FRONT, (255, 0, 0)),
        "animations/spinner_back_16x16.anim": anim_file(spinner_frames(16, 8, 6), 10, 1),
        "animations/spinner_front_8x8.anim": anim_file(spinner_frames(8, 8, 3), 10, 3, (0, 160, 255)),
    }
    for name, data in files.items():
        path = os.path.join(base, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
