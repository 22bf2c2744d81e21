#!/usr/bin/env python3
"""Boots Debian's resize2fs and e4defrag against an ext4 volume made by
mke2fs and checks it afterwards.

  e2fscheck.py --qsim QSIM --image IMAGE --work DIR

The volume (1 KiB blocks, 8 MiB on a 24 MiB disk) is grown to 20 MiB
while mounted; a file written block by block in turn with another one is
defragmented. e2fsck -fn must find the volume clean at its new size and
the file must have fewer extents than it was written with.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
DUMPE2FS = shutil.which("dumpe2fs") or "/sbin/dumpe2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"

EXPECT = ("mount: ok", "resizing filesystem from 8192 to 20480 blocks", "resize2fs: exit 0",
          "e4defrag: exit 0", "contents: ok", "umount: ok", "debian e2fs: done")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    disk = os.path.join(args.work, "sda.img")
    with open(disk, "wb") as f:
        f.truncate(24 * 1024 * 1024)
    subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024", "-E", "root_owner=0:0", disk, "8M"],
                   check=True)

    cmd = [args.qsim, "--r2", "--budget", "400000000000", "--stop-at-panic", "--sata0", disk, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(os.path.join(args.work, "console.txt"), "w") as f:
        f.write(console)
    problems = []
    for bad in ("Oops", "WARNING:", "BUG:", "EXT4-fs error"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    pos = 0
    for text in EXPECT:
        at = console.find(text, pos)
        if at < 0:
            problems.append(f"console lacks {text!r}")
        else:
            pos = at + len(text)
    fsck = subprocess.run([E2FSCK, "-fn", disk], capture_output=True, text=True)
    if fsck.returncode:
        problems.append(f"e2fsck -fn: exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")
    out = subprocess.run([DUMPE2FS, "-h", disk], capture_output=True, text=True).stdout
    m = re.search(r"Block count:\s+(\d+)", out)
    if not m or int(m.group(1)) != 20480:
        problems.append(f"block count {m.group(1) if m else None}, expected 20480")
    out = subprocess.run([DEBUGFS, "-R", "ex /frag.bin", disk], capture_output=True, text=True).stdout
    n = len([line for line in out.splitlines() if re.match(r"\s*\d+/\s*\d+", line)])
    if not 1 <= n <= 3:
        problems.append(f"/frag.bin has {n} extents after e4defrag:\n{out}")
    if problems:
        print(console[-15000:])
        print(proc.stderr.decode("utf-8", "replace")[-2000:])
        print("\n".join(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
