#!/usr/bin/env python3
"""Boots Debian's resize2fs and e4defrag against an ext4 volume made by
mke2fs and checks it afterwards.

  e2fscheck.py --qsim QSIM --image IMAGE --work DIR

Each volume (8 MiB on a 24 MiB disk; one with 1 KiB blocks, one with
4 KiB blocks and no resize inode, one with 1 KiB blocks, no resize inode
and a second descriptor block to add) is grown to 20 MiB while mounted; a file written block by block in turn with another one is
defragmented. e2fsck -fn must find the volume clean at its new size and
the file must have fewer extents than it was written with.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
DUMPE2FS = shutil.which("dumpe2fs") or "/sbin/dumpe2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"

# Each volume: its name, mke2fs options, block count before and after
# resize2fs, and what the console must show besides the common lines.
# The second one has 4 KiB blocks (the superblock inside block 0, copies
# at the groups' first blocks) and no resize inode, so the volume turns
# to meta groups on its way.  The third has no resize inode either and
# grows from 8 to 20 groups of 1 MiB, past the 16 descriptors of 64 bytes
# that its first descriptor block holds: resize2fs does that on-line only
# where /sys/fs/ext4/features/meta_bg_resize says the kernel can.
VOLUMES = (
    ("1k", ["-b", "1024"], 8192, 20480, ()),
    ("4k", ["-b", "4096", "-g", "1024", "-O", "^resize_inode"], 2048, 5120,
     ("Converting file system to meta_bg",)),
    ("1k-meta", ["-b", "1024", "-g", "1024", "-O", "^resize_inode"], 8192, 20480,
     ("Converting file system to meta_bg",)),
)


def check_volume(args, name, options, before, after, extra):
    disk = os.path.join(args.work, f"sda-{name}.img")
    with open(disk, "wb") as f:
        f.truncate(24 * 1024 * 1024)
    subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", *options, "-E", "root_owner=0:0", disk, "8M"], check=True)

    cmd = [args.qsim, "--r2", "--budget", "400000000000", "--stop-at-panic", "--sata0", disk, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(os.path.join(args.work, f"console-{name}.txt"), "w") as f:
        f.write(console)
    problems = []
    for bad in ("Oops", "WARNING:", "BUG:", "EXT4-fs error"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    expect = ("mount: ok", f"resizing filesystem from {before} to {after} blocks", *extra, "resize2fs: exit 0",
              "e4defrag: exit 0", "contents: ok", "umount: ok", "debian e2fs: done")
    pos = 0
    for text in expect:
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
    if not m or int(m.group(1)) != after:
        problems.append(f"block count {m.group(1) if m else None}, expected {after}")
    out = subprocess.run([DEBUGFS, "-R", "ex /frag.bin", disk], capture_output=True, text=True).stdout
    n = len([line for line in out.splitlines() if re.match(r"\s*\d+/\s*\d+", line)])
    if not 1 <= n <= 3:
        problems.append(f"/frag.bin has {n} extents after e4defrag:\n{out}")
    if problems:
        print(f"=== {name} ===")
        print(console[-15000:])
        print(proc.stderr.decode("utf-8", "replace")[-2000:])
        print("\n".join(problems))
    return not problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    ok = [check_volume(args, *volume) for volume in VOLUMES]
    if not all(ok):
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
