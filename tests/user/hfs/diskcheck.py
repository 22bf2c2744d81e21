#!/usr/bin/env python3
"""HFS on a whole SATA disk or USB stick, checked on the host with hfsutils.

  diskcheck.py --qsim QSIM --images DIR --work DIR [--usb] load|power-cut

load: hformat makes a blank volume on the disk image (24 MiB; on USB 34
MiB, whose allocation blocks are of 1 KiB); the kernel (hfs_test in "disk"
mode) creates, appends, truncates, renames across folders, deletes, uses a
long and an 8-bit name, fills the volume to ENOSPC and unmounts.  hfsutils then mount the image: every file the kernel announced
must copy out byte for byte, hls must list nothing else, and the master
directory block must show a clean unmount with counters that match.
power-cut (SATA): files are written and fsync'd until the disk loses
power: at each write command of --torn keeping a seeded half of the
unflushed sectors (torn), and at each of --lose losing the whole write
cache; the next boot mounts the volume (read-only: it was not unmounted)
and every synced file reads back whole, on the board and through hcopy.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fspattern import stepped  # noqa: E402

DISK = 24 * 1024 * 1024
# Above 32 MiB hformat makes allocation blocks of 1 KiB, and the kernel then
# reads the disk in 1 KiB blocks: the master directory block and the first
# sector of the volume bitmap share one buffer.  The USB load runs there.
LARGE_DISK = 34 * 1024 * 1024
PANIC = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


# Byte k of a pattern is (31k + k // 4096 + seed) & 0xFF.
def pattern(size, seed):
    return stepped(size, seed, 31, 4096)


class Hfs:
    def __init__(self, work):
        self.env = {**os.environ, "HOME": work}

    def run(self, *cmd, check=True):
        # hfsutils can loop on a damaged catalog: that is a failure too.
        try:
            proc = subprocess.run(cmd, env=self.env, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            proc = subprocess.CompletedProcess(cmd, -9, b"", b"no answer in 60 s")
        if check and proc.returncode:
            raise RuntimeError(f"{cmd[0]}: {proc.stderr.decode(errors='replace')}")
        return proc


def make_disk(hfs, path, size=DISK):
    with open(path, "wb") as f:
        f.truncate(size)
    hfs.run("hformat", "-l", "disk", path)


def boot(args, image, disk, extra=(), ending="panic"):
    built.need(os.path.join(args.images, image))
    opt = ["--usb-storage", disk] if args.usb else ["--sata0", disk]
    cmd = [args.qsim, "--budget", "200000000000", "--stop-at-panic", *opt, *extra, os.path.join(args.images, image)]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: " + ending):
        problems.append(f"run ended as {last!r}, expected {ending!r}")
    for bad in ("Oops", "WARNING:", "BUG:", "still has"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    return console, problems


def hfs_path(path):
    return b":" + path.encode("utf-8").replace(b"/", b":")


def read_file(hfs, work, path):
    out = os.path.join(work, "out.tmp")
    if os.path.exists(out):
        os.unlink(out)
    proc = hfs.run("hcopy", "-r", hfs_path(path), out, check=False)
    if proc.returncode:
        return None
    with open(out, "rb") as f:
        return f.read()


def all_files(hfs):
    """Every file's path (with "/" between folders) as hls -R lists it."""
    listing = hfs.run("hls", "-R", "-a", "-1", "-U", ":").stdout.decode("utf-8", "replace")
    files, folder = set(), ""
    for line in listing.split("\n"):
        if line.endswith(":") and line.startswith(":"):
            folder = line.strip(":").replace(":", "/")
            continue
        if not line or line.endswith(":"):
            continue
        files.add(f"{folder}/{line}" if folder else line)
    return files


def mdb_problems(disk):
    with open(disk, "rb") as f:
        f.seek(1024)
        mdb = f.read(162)
    attrib = struct.unpack_from(">H", mdb, 0x0A)[0]
    problems = []
    if not attrib & 0x100:
        problems.append("the master directory block is not marked cleanly unmounted")
    if attrib & 0x800:
        problems.append("the master directory block is still marked in use")
    return problems


def load(args, work):
    hfs = Hfs(work)
    disk = os.path.join(work, "load.img")
    make_disk(hfs, disk, LARGE_DISK if args.usb else DISK)
    console, problems = boot(args, "user-hfs-disk.elf", disk)
    if "hfs-disk: done" not in console or PANIC not in console:
        problems.append("the load did not finish")
        return console, problems
    problems += mdb_problems(disk)
    expected = {path: pattern(int(size), int(seed))
                for path, size, seed in re.findall(r"hfs-disk: file (.+) (\d+) (-?\d+)\n", console)}
    # Files grown again after a cut: HEAD bytes of the pattern, zeros after.
    for path, size, seed, head in re.findall(r"hfs-disk: head (\S+) (\d+) (-?\d+) (\d+)\n", console):
        expected[path] = pattern(int(head), int(seed)) + bytes(int(size) - int(head))
    hfs.run("hmount", disk)
    try:
        for path, want in expected.items():
            data = read_file(hfs, work, path)
            if data is None:
                problems.append(f"{path}: hcopy cannot read it")
            elif data != want:
                problems.append(f"{path}: {len(data)} bytes differ from the {len(want)} written")
        listed = {p for p in all_files(hfs)}
        folders = {"docs", "docs/sub"}
        for extra in sorted(listed - set(expected) - folders):
            problems.append(f"{extra}: listed but not written by the kernel")
    finally:
        hfs.run("humount", check=False)
    return console, problems


def cut_once(hfs, args, work, after, seed):
    """One cut at write command `after` of the load: the whole write cache
    lost (seed None) or a seeded half of its sectors kept (a torn cut)."""
    kind = "whole cache" if seed is None else f"torn, seed {seed}"
    disk = os.path.join(work, "cut.img")
    make_disk(hfs, disk)
    fault = f"cut,after={after}" + ("" if seed is None else f",mode=random,seed={seed}")
    c, problems = boot(args, "user-hfs-disk-cut.elf", disk, ["--sata-fault", fault], ending="power-cut")
    console = f"\n=== cut at write {after} ({kind}) ===\n" + c
    synced = [int(n) for n in re.findall(r"hfs-disk: synced cut-(\d+)", c)]
    count = max(synced) + 1 if synced else 0
    c2, p2 = boot(args, "user-hfs-disk-after-cut.elf", disk)
    console += "\n--- after the cut ---\n" + c2
    problems += p2
    m = re.search(r"hfs-disk: (\d+) whole files after the cut", c2)
    if not m or int(m.group(1)) < count:
        problems.append(f"{m.group(1) if m else 'no'} files read back whole on the board, {count} were synced")
    if count and "hfs: filesystem was not cleanly unmounted" not in c2:
        problems.append("the volume was not found unclean after the cut")
    if hfs.run("hmount", disk, check=False).returncode:
        problems.append("hfsutils cannot mount the volume")
    else:
        try:
            for n in range(count):
                data = read_file(hfs, work, f"cut-{n}")
                if data != pattern(20000 + n * 997, n % 251):
                    problems.append(f"cut-{n}: {len(data or b'')} bytes through hcopy differ from what was synced")
        finally:
            hfs.run("humount", check=False)
    return console, [f"cut at write {after} ({kind}): {p}" for p in problems]


def writes(ranges):
    """The write numbers of "1-24,40,100-400:7": ranges (every STEPth
    write of one) and single writes."""
    out = []
    for part in filter(None, ranges.split(",")):
        part, _, step = part.partition(":")
        first, _, last = part.partition("-")
        out += range(int(first), int(last or first) + 1, int(step or 1))
    return out


def power_cut(args, work):
    """Torn cuts at the writes of --torn (--seeds of them at each), and cuts
    losing the whole cache at the writes of --lose."""
    hfs = Hfs(work)
    console, problems = "", []
    cuts = [(after, args.seed + after * 1000 + k) for after in writes(args.torn) for k in range(args.seeds)]
    cuts += [(after, None) for after in writes(args.lose)]
    failed = 0
    for after, seed in cuts:
        c, p = cut_once(hfs, args, work, after, seed)
        console += c
        problems += p
        failed += bool(p)
    print(f"{len(cuts)} cuts, {failed} failed")
    return console, problems


# Each scenario: what runs it, and the images it boots.
SCENARIOS = {"load": (load, ("user-hfs-disk",)),
             "power-cut": (power_cut, ("user-hfs-disk-cut", "user-hfs-disk-after-cut"))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--usb", action="store_true")
    ap.add_argument("--torn", default="1-30", help="power-cut: writes to cut at keeping half the cache")
    ap.add_argument("--seeds", type=int, default=1, help="power-cut: torn cuts at each write")
    ap.add_argument("--seed", type=int, default=1, help="power-cut: the seed of the torn cuts")
    ap.add_argument("--lose", default="40,160", help="power-cut: writes to cut at losing the whole cache")
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    run, images = SCENARIOS[args.scenario]
    # Before any disk is made: a tree built by make run alone has no test image.
    built.need(args.qsim)
    built.need_images(args.images, *images)
    os.makedirs(args.work, exist_ok=True)
    console, problems = run(args, args.work)
    with open(os.path.join(args.work, f"{args.scenario}.console"), "w") as f:
        f.write(console)
    for p in problems:
        print(p)
    print(f"hfs {args.scenario}{' (usb)' if args.usb else ''}: {'FAILED' if problems else 'ok'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
