#!/usr/bin/env python3
"""Reclaim and swap on a board with 32 MB of memory and a SATA disk.

  swapcheck.py --qsim QSIM --image IMAGE --work DIR

The disk: sda1 a 16 MiB swap partition made by mkswap, sda2 an ext4 volume
made by mke2fs holding a 24 MiB swap file (mkswap'd, every block
allocated) and a swap file with holes, sda3 a partition of 100 pages whose
headers the guest writes itself.  The guest program must pass all its
cases, the console must show the kernel's messages for the refused areas
in order, the activations and the out-of-memory kill, and e2fsck must find
the volume clean afterwards.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import parttable  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
MKSWAP = shutil.which("mkswap") or "/sbin/mkswap"
MIB = 1024 * 1024
SDA1 = (1 * MIB, 16 * MIB)
SDA2 = (17 * MIB, 96 * MIB)
SDA3 = (113 * MIB, 100 * 4096)
DISK = 114 * MIB

EXPECT = [
    "Unable to find swap-space signature",
    "Unable to handle swap header version 2",
    "Swap area shorter than signature indicates",
    "Empty swap-file",
    "swapon: swapfile has holes",
    "Swap area shorter than signature indicates",
    "Adding 388k swap on /dev/sda3.  Priority:-1 extents:1 across:388k",
    "Adding 124k swap on /mnt/bigendian.  Priority:-1 extents:",
    "Adding 16380k swap on /dev/sda1.  Priority:-1 extents:1 across:16380k",
    "Adding 24572k swap on /mnt/swapfile.  Priority:-2 extents:",
    "Adding 16380k swap on /dev/sda1.  Priority:5 extents:1 across:16380k D",
    "invoked oom-killer: gfp_mask=0x",
    "[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name",
    "Out of memory: Kill process ",
    "Killed process ",
    "swap tests: ",
    " passed, 0 failed",
    "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000",
]


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: {proc.stdout}{proc.stderr}")
    return proc


def make_disk(path, work):
    with open(path, "wb") as f:
        f.truncate(DISK)
    table = "label: dos\n" + "".join(
        f"start={start // 512}, size={size // 512}, type={kind}\n"
        for (start, size), kind in ((SDA1, "82"), (SDA2, "83"), (SDA3, "82")))
    parttable.write(path, table)

    swap1 = os.path.join(work, "sda1.swap")
    with open(swap1, "wb") as f:
        f.write(b"\xa5" * SDA1[1])
    run([MKSWAP, "-q", swap1])

    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    swapfile = os.path.join(tree, "swapfile")
    with open(swapfile, "wb") as f:
        f.write(b"\xa5" * (24 * MIB))  # no block may read as a hole
    run([MKSWAP, "-q", swapfile])
    holes = os.path.join(tree, "holes")
    with open(holes, "wb") as f:
        f.truncate(16 * 4096)
    run([MKSWAP, "-q", holes])
    run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "4096", "-d", tree, "-E",
         f"offset={SDA2[0]},root_owner=0:0", path, f"{SDA2[1] // 1024}k"])

    with open(path, "r+b") as f, open(swap1, "rb") as s:
        f.seek(SDA1[0])
        f.write(s.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    disk = os.path.join(args.work, "disk.img")
    make_disk(disk, args.work)

    cmd = [args.qsim, "--budget", "400000000000", "--stop-at-panic", "--dram0-mb", "32", "--sata0", disk,
           args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    sys.stdout.write(console)
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}\n{stderr}")
    for bad in ("Oops", "EXT4-fs error", "WARNING:", "BUG:", "Bad swap", "Unused swap", "-error on swap"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    pos = 0
    for text in EXPECT:
        at = console.find(text, pos)
        if at < 0:
            problems.append(f"console lacks {text!r} after offset {pos}")
        else:
            pos = at + len(text)

    with tempfile.TemporaryDirectory() as tmp:
        volume = os.path.join(tmp, "sda2.img")
        with open(disk, "rb") as f, open(volume, "wb") as v:
            f.seek(SDA2[0])
            v.write(f.read(SDA2[1]))
        fsck = subprocess.run(["e2fsck", "-fn", volume], capture_output=True, text=True)
        if fsck.returncode:
            problems.append(f"e2fsck: {fsck.stdout}{fsck.stderr}")

    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
