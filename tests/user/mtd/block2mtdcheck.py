#!/usr/bin/env python3
"""Boots the block2mtd test on two SATA disks and reads the first back.

  block2mtdcheck.py --qsim QSIM --image IMAGE --work DIR

sda (4 MiB) holds a byte pattern; through its MTD device the kernel erases
its second 128 KiB block and writes a text across the first page edge.
sdb (8 MiB) starts all 0xFF and ends holding a UBI image.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

ERASE = 128 * 1024
TEXT = b"across a page edge"


def pattern(size):
    return bytes((i * 13 + i // 4096) & 255 for i in range(size))


EXPECT = (
    "block2mtd: error: cannot open device /dev/late",
    "block2mtd tests: start",
    "block2mtd: mtd0: [/dev/sda] erase_size = 128KiB [131072] write_size = 0KiB [1]",
    "block2mtd: mtd0: [/dev/sda] cannot remove: -16",
    "block2mtd: mtd0: [/dev/sda] removed",
    "block2mtd: illegal erase size",
    "block2mtd: illegal erase size",
    "block2mtd: illegal erase size",
    "block2mtd: too many arguments",
    "block2mtd: device name too long",
    "block2mtd: error: cannot open device /dev/nowhere",
    "block2mtd: no such device: /dev/mtdblock9",
    "block2mtd: parameter too long",
    "block2mtd: mtd0: [/dev/sdb] erase_size = 128KiB [131072] write_size = 2KiB [2048]",
    "block2mtd: attempting to use an MTD device as a block device",
    "illegal write size",
    "block2mtd: mtd0: [/dev/sdb] erase_size = 128KiB [131072] write_size = 0KiB [1]",
    "UBI: attached mtd0",
    "block2mtd tests: 3 passed, 0 failed",
)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    sda, sdb = os.path.join(args.work, "sda.img"), os.path.join(args.work, "sdb.img")
    original = pattern(4 << 20)
    with open(sda, "wb") as f:
        f.write(original)
    with open(sdb, "wb") as f:
        f.write(b"\xff" * (8 << 20))

    cmd = [args.qsim, "--budget", "200000000000", "--stop-at-panic", "--sata0", sda, "--sata1", sdb, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic")
    for bad in ("Oops", "WARNING:", "BUG:", "cannot open device /dev/early"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    pos = 0
    for text in EXPECT:
        at = console.find(text, pos)
        if at < 0:
            problems.append(f"console lacks {text!r} (after byte {pos})")
        else:
            pos = at + len(text)

    want = bytearray(original)
    want[ERASE:2 * ERASE] = b"\xff" * ERASE
    want[4090:4090 + len(TEXT)] = TEXT
    with open(sda, "rb") as f:
        got = f.read()
    if got != bytes(want):
        first = next(i for i in range(len(want)) if got[i] != want[i])
        problems.append(f"sda differs from what was written from byte {first}")
    with open(sdb, "rb") as f:
        if f.read(4) != b"UBI#":
            problems.append("sdb holds no UBI erase counter header")

    with open(os.path.join(args.work, "console.txt"), "w") as f:
        f.write(console)
    if problems:
        print(console[-20000:])
        print(stderr[-2000:])
        print("\n".join(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
