#!/usr/bin/env python3
"""An update package written without bramble-pack, for the tests that check
the device against packages from elsewhere: the DfuSe file is laid out here
byte by byte (two elements, ST's ids, the suffix CRC), the resource archive
is written by GNU tar in ustar format, the manifests by hand.

usage: independent_package.py WORK CARD TARGET
Writes the package to CARD/ext/indep/ and points the card's pointer and
session files at it (every component on); WORK holds the resource tree.
"""
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

work, card, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
rnd = random.Random(23)


def blob(n):
    return bytes(rnd.randrange(256) for _ in range(n))


pkg = os.path.join(card, "ext", "indep")
os.makedirs(pkg, exist_ok=True)
os.makedirs(os.path.join(card, "bkp"), exist_ok=True)

# DfuSe: one target (alternate setting 0) with two elements.
elements = [(0x08000000, blob(24000)), (0x08010000, blob(9000))]
body = b"".join(struct.pack("<II", address, len(data)) + data for address, data in elements)
target_block = (
    b"Target"
    + struct.pack("<BI", 0, 1)
    + b"Internal Flash".ljust(255, b"\0")
    + struct.pack("<II", len(body), len(elements))
    + body
)
dfu = b"DfuSe" + struct.pack("<BIB", 1, 11 + len(target_block), 1) + target_block
dfu += struct.pack("<HHHH", 0xFFFF, 0xDF11, 0x0483, 0x011A) + b"UFD" + bytes([16])
dfu += struct.pack("<I", ~zlib.crc32(dfu) & 0xFFFFFFFF)
with open(os.path.join(pkg, "fw.dfu"), "wb") as f:
    f.write(dfu)

with open(os.path.join(pkg, "nwp.rps"), "wb") as f:
    f.write(blob(7000))
with open(os.path.join(pkg, "m4.rps"), "wb") as f:
    f.write(blob(5000))
stage = blob(2048)
with open(os.path.join(pkg, "stage.bin"), "wb") as f:
    f.write(stage)

# The resource tree, its Manifest (folders before their files, names
# sorted), and the archive with the Manifest first, in the same order.
files = {
    "apps_assets/updater/images/install_back_12x12.bin": blob(588),
    "docs/notes.txt": b"written by an independent script\n" * 20,
    "docs/deep/er/leaf.bin": blob(3000),
    "z.txt": b"last\n",
}
res = os.path.join(work, "res")
shutil.rmtree(res, ignore_errors=True)
for path, data in files.items():
    os.makedirs(os.path.join(res, os.path.dirname(path)), exist_ok=True)
    with open(os.path.join(res, path), "wb") as f:
        f.write(data)
order = []


def walk(prefix):
    for name in sorted(os.listdir(os.path.join(res, prefix))):
        rel = f"{prefix}/{name}" if prefix else name
        if os.path.isdir(os.path.join(res, rel)):
            order.append(("D", rel))
            walk(rel)
        else:
            order.append(("F", rel))


walk("")
lines = ["V:1", "T:1767225600"]
for kind, rel in order:
    if kind == "D":
        lines.append(f"D:{rel}")
    else:
        lines.append(f"F:{hashlib.md5(files[rel]).hexdigest()}:{len(files[rel])}:{rel}")
with open(os.path.join(res, "Manifest"), "w") as f:
    f.write("\n".join(lines) + "\n")
subprocess.run(
    ["tar", "--format=ustar", "--no-recursion", "--owner=0", "--group=0", "--mtime=@0", "-C", res, "-cf",
     os.path.join(pkg, "res.tar"), "Manifest"] + [rel for _, rel in order],
    check=True,
)

manifest = {
    "version": 1,
    "target": target,
    "update_name": "independent",
    "updater_stage": "stage.bin",
    "updater_stage_crc32": zlib.crc32(stage),
    "updater_dfu": "fw.dfu",
    "updater_sil_radio_fw": "nwp.rps",
    "updater_sil_fw": "m4.rps",
    "updater_resources": "res.tar",
}
with open(os.path.join(pkg, "update.json"), "w") as f:
    json.dump(manifest, f, indent=1)
with open(os.path.join(card, "ext", ".sys_update.txt"), "w") as f:
    f.write("/ext/indep/update.json")
session = {k: True for k in ("do_update_u5_firmware", "do_update_917_firmware", "do_update_917_radio_stack",
                             "do_update_resources")}
with open(os.path.join(card, "ext", ".update_session.json"), "w") as f:
    json.dump(session, f)
