#!/usr/bin/env python3
"""bramble-sweep: cut the power at every cut point of an update and check
that the device recovers to the state of a run that was never cut.

One clean run (bramble-sim --count-cuts) gives the final state and the number
of cut points of each kind. Then, for every selected cut point, a fresh copy
of the inputs is cut there (bramble-sim --cut-at KIND:N) and powered up again
(the same files, no cut) until the device resets or fails. The final state,
the flash image byte for byte, every file and folder on both card volumes
with contents and the SiWx917's stored images, is compared with the clean
run's. A run that crashes (exit status 3) or hangs (the virtual time limit,
or the wall-clock timeout) is reported as such, never as recovered.

Results: OUT/sweep.json, OUT/summary.txt (also printed) and, for every case
that did not recover identically, the command that reproduces it; the
case's files stay in OUT/cases/KIND-N/.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

KINDS = ("flash", "card", "radio")
EXIT_RESET, EXIT_FAILED, EXIT_USAGE, EXIT_CRASHED, EXIT_TIME_LIMIT, EXIT_CUT = 0, 1, 2, 3, 4, 5
# The device switched its own power off and on, or entered the system
# bootloader.
EXIT_POWER_CYCLE, EXIT_DFU = 6, 7
# Ends after which the device powers up again.
POWER_UP_AGAIN = (EXIT_CUT, EXIT_POWER_CYCLE)
# Classes of a case, in the order of the summary's columns.
CLASSES = ("identical", "different", "failed", "crashed", "hung")
CLASS_TITLES = {
    "identical": "recovered identically",
    "different": "recovered differently",
    "failed": "failed",
    "crashed": "crashed",
    "hung": "hung",
}


def die(message):
    print(f"bramble sweep: {message}", file=sys.stderr)
    sys.exit(EXIT_USAGE)


def parse_shard(text):
    try:
        i, n = (int(x) for x in text.split("/"))
    except ValueError:
        die(f"--shard: expected I/N (for example 2/8), got {text!r}")
    if n < 1 or not 1 <= i <= n:
        die(f"--shard: I must be from 1 to N, got {text!r}")
    return i, n


def default_sim():
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bramble-sim")
    return beside if os.access(beside, os.X_OK) else "bramble-sim"


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="bramble sweep",
        description="Cut the power at every cut point of an update and compare the recovered state with a clean run's.",
    )
    p.add_argument("--card", required=True, help="the card: a folder with bkp/ and ext/, or a disk image")
    p.add_argument("--flash", help="the flash image to start from (default erased)")
    p.add_argument("--backup", help="the backup domain file to start from (default blank)")
    p.add_argument("--siwx917-state", help="the SiWx917's stored images to start from (default none)")
    p.add_argument("--identity", help="the device identity (bramble-sim --identity)")
    p.add_argument("--out", default="out/sweep", help="results and case folders (default out/sweep)")
    p.add_argument("--kinds", default=",".join(KINDS), help="kinds of cut, comma-separated (default flash,card,radio)")
    p.add_argument("--every", type=int, default=1, metavar="K", help="only every K-th cut point of each kind")
    p.add_argument("--shard", default="1/1", metavar="I/N", help="only the I-th of N equal slices of the cases")
    p.add_argument("--case", action="append", default=[], metavar="KIND:N", help="only this case (repeatable)")
    p.add_argument("--jobs", type=int, help="cases run at once (default BRAMBLE_JOBS or every core)")
    p.add_argument("--power-ups", type=int, default=4, help="power-ups after the cut before giving up (default 4)")
    p.add_argument("--time-limit", type=int, default=120, help="virtual seconds of each run (default 120)")
    p.add_argument("--timeout", type=float, default=120, help="wall seconds of each run before it counts as hung")
    p.add_argument("--keep", action="store_true", help="keep the folders of cases that recovered identically")
    p.add_argument("--quiet", action="store_true", help="no progress")
    p.add_argument("--sim", default=default_sim(), help="the bramble-sim program (default the one beside this program)")
    p.add_argument("sim_args", nargs="*", help="more bramble-sim options, after --")
    a = p.parse_args(argv)
    a.kinds = [k for k in a.kinds.split(",") if k]
    for k in a.kinds:
        if k not in KINDS:
            die(f"--kinds: unknown kind {k!r} (kinds: {', '.join(KINDS)})")
    if a.every < 1:
        die("--every: K must be 1 or more")
    a.shard = parse_shard(a.shard)
    for c in a.case:
        kind, _, n = c.partition(":")
        if kind not in KINDS or not n.isdigit() or int(n) < 1:
            die(f"--case: expected KIND:N with a kind of {', '.join(KINDS)} and N from 1, got {c!r}")
    if a.jobs is None:
        a.jobs = int(os.environ.get("BRAMBLE_JOBS") or os.cpu_count() or 1)
    if a.jobs < 1:
        die("--jobs: 1 or more")
    if not (os.path.isdir(a.card) or os.path.isfile(a.card)):
        die(f"--card: {a.card}: no such card folder or image")
    for name in ("flash", "backup", "identity"):
        path = getattr(a, name)
        if path and not os.path.isfile(path):
            die(f"--{name}: {path}: no such file")
    if a.siwx917_state and not os.path.isdir(a.siwx917_state):
        die(f"--siwx917-state: {a.siwx917_state}: no such folder")
    return a


# --- a device: the files a power cycle keeps -----------------------------------------


def copy_item(src, dst):
    if os.path.isdir(src):
        shutil.copytree(src, dst, symlinks=True)
    else:
        # Card and flash images are mostly zeros or 0xFF: keep holes as holes.
        subprocess.run(["cp", "--sparse=always", src, dst], check=True)


class Device:
    """One device's files in a folder of its own."""

    def __init__(self, folder, card_is_image):
        self.folder = folder
        self.card = os.path.join(folder, "card.img" if card_is_image else "card")
        self.flash = os.path.join(folder, "flash.img")
        self.backup = os.path.join(folder, "backup.txt")
        self.chip = os.path.join(folder, "siwx917")
        self.card_is_image = card_is_image

    def make_from(self, args):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        copy_item(args.card, self.card)
        if args.flash:
            copy_item(args.flash, self.flash)
        if args.backup:
            copy_item(args.backup, self.backup)
        if args.siwx917_state:
            copy_item(args.siwx917_state, self.chip)
        else:
            os.makedirs(self.chip)

    def sim_command(self, args, out, extra=()):
        cmd = [args.sim, "--quiet", "--time-limit", str(args.time_limit), "--card", self.card]
        cmd += ["--flash", self.flash, "--backup", self.backup, "--siwx917-state", self.chip, "--out", out]
        if args.identity:
            cmd += ["--identity", os.path.abspath(args.identity)]
        return cmd + list(args.sim_args) + list(extra)


def run_sim(cmd, timeout):
    """Exit status of one run, None when it did not end in time."""
    try:
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "no end within the wall-clock timeout"
    return r.returncode, r.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""]


def read_tree(root, into, prefix):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        base = prefix + ("" if rel == "." else rel + "/")
        if rel != ".":
            into[base] = None
        for f in sorted(filenames):
            with open(os.path.join(dirpath, f), "rb") as fh:
                into[base + f] = fh.read()


def image_partitions(path):
    """Byte offsets of the first two primary partitions of an MBR disk."""
    with open(path, "rb") as f:
        mbr = f.read(512)
    if len(mbr) < 512 or mbr[510:512] != b"\x55\xaa":
        return []
    parts = []
    for i in range(2):
        entry = mbr[446 + 16 * i : 462 + 16 * i]
        ptype, start = entry[4], struct.unpack_from("<I", entry, 8)[0]
        if ptype != 0 and start != 0:
            parts.append(start * 512)
    return parts


def card_state(device):
    """Every file and folder of both volumes with contents; folders map to None."""
    state = {}
    if not device.card_is_image:
        for volume in ("bkp", "ext"):
            root = os.path.join(device.card, volume)
            if os.path.isdir(root):
                read_tree(root, state, volume + "/")
        return state
    # Read with mtools, independent of the device's FAT code.
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
    for volume, offset in zip(("bkp", "ext"), image_partitions(device.card)):
        with tempfile.TemporaryDirectory(dir=device.folder) as tmp:
            r = subprocess.run(
                ["mcopy", "-s", "-n", "-p", "-i", f"{device.card}@@{offset}", "::/", tmp + "/"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                env=env,
            )
            if r.returncode != 0:
                state[volume + "/"] = b"unreadable: " + r.stderr.strip()
                continue
            read_tree(tmp, state, volume + "/")
    return state


def device_state(device):
    flash = b""
    if os.path.exists(device.flash):
        with open(device.flash, "rb") as f:
            flash = f.read()
    chip = {}
    read_tree(device.chip, chip, "")
    return {"flash": flash, "card": card_state(device), "chip": chip}


def state_differences(got, want):
    """What differs, each named; empty when the states are the same."""
    out = []
    if got["flash"] != want["flash"]:
        if len(got["flash"]) != len(want["flash"]):
            out.append(f"flash image of {len(got['flash'])} bytes, not {len(want['flash'])}")
        else:
            first = next(i for i, (a, b) in enumerate(zip(got["flash"], want["flash"])) if a != b)
            out.append(f"flash differs from offset 0x{first:x} (page {first // 8192})")
    for part, title in (("card", "card"), ("chip", "SiWx917")):
        g, w = got[part], want[part]
        for name in sorted(set(g) | set(w)):
            if name not in g:
                out.append(f"{title}: {name} missing")
            elif name not in w:
                out.append(f"{title}: {name} not in the clean run's state")
            elif g[name] != w[name]:
                out.append(f"{title}: {name} differs")
    return out


# --- cases ------------------------------------------------------------------------------


def quote(cmd):
    return " ".join(shlex.quote(c) for c in cmd)


def run_case(args, case, clean, card_is_image, cases_dir):
    kind, n = case
    name = f"{kind}-{n}"
    device = Device(os.path.join(cases_dir, name), card_is_image)
    device.make_from(args)
    commands = []
    result = {"kind": kind, "cut_point": n, "power_ups": 0}
    cmd = device.sim_command(args, os.path.join(device.folder, "out-cut"), ["--cut-at", f"{kind}:{n}"])
    commands.append(quote(cmd))
    status, said = run_sim(cmd, args.timeout)
    outcome = None
    if status == EXIT_CUT:
        for i in range(1, args.power_ups + 1):
            cmd = device.sim_command(args, os.path.join(device.folder, f"out-{i}"))
            commands.append(quote(cmd))
            status, said = run_sim(cmd, args.timeout)
            result["power_ups"] = i
            if status not in POWER_UP_AGAIN:
                break
    result["commands"] = commands
    result["last_exit_status"] = status
    result["last_message"] = said[0] if isinstance(said, list) else said
    if status is None or status == EXIT_TIME_LIMIT:
        result["class"] = "hung"
    elif status == EXIT_CRASHED:
        result["class"] = "crashed"
        result["last_message"] = f"bramble-sim exit status 3: {result['last_message']}"
    elif status in POWER_UP_AGAIN:
        result["class"] = "hung"
        result["last_message"] = f"not ended after {args.power_ups} power-ups: {result['last_message']}"
    elif status == EXIT_DFU:
        result["class"] = "failed"
        result["last_message"] = f"ended in the system bootloader (dfu): {result['last_message']}"
    elif status in (EXIT_RESET, EXIT_FAILED):
        outcome = "reset" if status == EXIT_RESET else "failed"
        diffs = state_differences(device_state(device), clean["state"])
        if outcome != clean["outcome"]:
            diffs.insert(0, f"ended as {outcome}, the clean run as {clean['outcome']}")
        result["differences"] = diffs
        if not diffs:
            result["class"] = "identical"
        elif outcome == "failed":
            result["class"] = "failed"
        else:
            result["class"] = "different"
    else:
        result["class"] = "crashed"
        result["last_message"] = f"bramble-sim exit status {status}: {result['last_message']}"
    result["reproduce"] = reproducer(args, kind, n)
    if result["class"] == "identical" and not args.keep:
        shutil.rmtree(device.folder, ignore_errors=True)
    else:
        result["folder"] = device.folder
    return result


def reproducer(args, kind, n):
    cmd = ["./bramble", "sweep", "--card", os.path.abspath(args.card)]
    for opt, value in (
        ("--flash", args.flash),
        ("--backup", args.backup),
        ("--siwx917-state", args.siwx917_state),
        ("--identity", args.identity),
    ):
        if value:
            cmd += [opt, os.path.abspath(value)]
    if args.sim != default_sim():
        cmd += ["--sim", os.path.abspath(args.sim)]
    cmd += ["--time-limit", str(args.time_limit), "--power-ups", str(args.power_ups), "--timeout", str(args.timeout)]
    cmd += ["--case", f"{kind}:{n}", "--out", os.path.abspath(args.out) + "-case"]
    if args.sim_args:
        cmd += ["--"] + list(args.sim_args)
    return quote(cmd)


class Progress:
    def __init__(self, total, quiet):
        self.total, self.done, self.quiet = total, 0, quiet
        self.tty = sys.stderr.isatty()
        self.lock = threading.Lock()
        self.start = time.monotonic()
        self.counts = {c: 0 for c in CLASSES}
        self.last_line = 0

    def step(self, result):
        with self.lock:
            self.done += 1
            self.counts[result["class"]] += 1
            if self.quiet:
                return
            bad = sum(v for k, v in self.counts.items() if k != "identical")
            line = f"[{self.done}/{self.total}] {result['kind']}:{result['cut_point']} {result['class']}; {bad} not identical, {time.monotonic() - self.start:.0f} s"
            if self.tty:
                print(f"\r{line:<70}", end="", file=sys.stderr, flush=True)
            elif self.done * 10 // self.total != self.last_line or self.done == self.total:
                self.last_line = self.done * 10 // self.total
                print(line, file=sys.stderr, flush=True)

    def end(self):
        if self.tty and not self.quiet:
            print(file=sys.stderr)


def summary_table(results, counts, kinds):
    header = ["kind", "cut points", "swept"] + [CLASS_TITLES[c] for c in CLASSES]
    rows = []
    for kind in kinds + ["all"]:
        rs = [r for r in results if kind == "all" or r["kind"] == kind]
        total = sum(counts[k] for k in kinds) if kind == "all" else counts[kind]
        rows.append([kind, str(total), str(len(rs))] + [str(sum(1 for r in rs if r["class"] == c)) for c in CLASSES])
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths))]
    lines += ["  ".join(v.ljust(w) for v, w in zip(r, widths)) for r in rows]
    return "\n".join(lines)


def main(argv):
    args = parse_args(argv)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    cases_dir = os.path.join(out, "cases")
    shutil.rmtree(cases_dir, ignore_errors=True)
    card_is_image = os.path.isfile(args.card)
    started = time.monotonic()

    # The clean run: the state to recover to, and the cut points.
    clean_device = Device(os.path.join(out, "clean"), card_is_image)
    clean_device.make_from(args)
    cmd = clean_device.sim_command(args, os.path.join(clean_device.folder, "out"), ["--count-cuts"])
    status, said = run_sim(cmd, args.timeout)
    if status not in (EXIT_RESET, EXIT_FAILED):
        print(f"bramble sweep: the clean run did not end in a reset or a failure (exit status {status}): {said}", file=sys.stderr)
        print(f"bramble sweep: it was: {quote(cmd)}", file=sys.stderr)
        return 1
    with open(os.path.join(clean_device.folder, "out", "result.json")) as f:
        points = json.load(f)["cut_points"]
    counts = {k: int(points[k]) for k in KINDS}
    clean = {"outcome": "reset" if status == EXIT_RESET else "failed", "state": device_state(clean_device)}
    if status == EXIT_FAILED:
        print(
            f"bramble sweep: the clean run ended on the failure screen ({said[0] if said else ''}); "
            "every case is compared with that end",
            file=sys.stderr,
        )

    if args.case:
        cases = [(c.split(":")[0], int(c.split(":")[1])) for c in args.case]
    else:
        cases = [(k, n) for k in args.kinds for n in range(1, counts[k] + 1, args.every)]
        shard, shards = args.shard
        cases = [c for i, c in enumerate(cases) if i % shards == shard - 1]

    progress = Progress(len(cases), args.quiet)
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_case, args, c, clean, card_is_image, cases_dir) for c in cases]
        for fut in concurrent.futures.as_completed(futures):
            r = fut.result()
            results.append(r)
            progress.step(r)
    progress.end()
    results.sort(key=lambda r: (KINDS.index(r["kind"]), r["cut_point"]))
    elapsed = time.monotonic() - started

    kinds = args.kinds if not args.case else sorted({c[0] for c in cases}, key=KINDS.index)
    table = summary_table(results, counts, kinds)
    lines = [
        f"bramble sweep: {len(results)} cases, clean run {clean['outcome']}, "
        f"{elapsed:.1f} s wall with {args.jobs} jobs",
        table,
    ]
    bad = [r for r in results if r["class"] != "identical"]
    for r in bad:
        detail = "; ".join(r.get("differences") or [r["last_message"]])
        lines.append(f"{r['kind']}:{r['cut_point']} {CLASS_TITLES[r['class']]}: {detail}")
        lines.append(f"  reproduce: {r['reproduce']}")
    text = "\n".join(lines) + "\n"
    report = {
        "clean_outcome": clean["outcome"],
        "cut_points": counts,
        "kinds": kinds,
        "every": args.every,
        "shard": f"{args.shard[0]}/{args.shard[1]}",
        "jobs": args.jobs,
        "wall_seconds": round(elapsed, 1),
        "summary": {
            k: {c: sum(1 for r in results if r["kind"] == k and r["class"] == c) for c in CLASSES} for k in kinds
        },
        "cases": results,
    }
    with open(os.path.join(out, "sweep.json"), "w") as f:
        json.dump(report, f, indent=1)
        f.write("\n")
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(text)
    print(text, end="")
    return 0 if not bad else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
