#!/usr/bin/env python3
"""Boots the online resize test on two SATA disks made by mke2fs and checks
what the kernel left on them.

  resizecheck.py --qsim QSIM --image IMAGE --work DIR [--cuts]

sda: 1 KiB blocks, 1024 blocks per group, 64-bit descriptors, a resize
inode with one reserved descriptor block, 6000 blocks (a short last group)
on a 48 MiB disk. sdb: no resize inode, 32-bit block numbers, 4000 blocks.
After the run e2fsck -fn finds both clean at their new sizes, the files
written before and after each step read back whole, and the defragmented
file has fewer extents.

With --cuts the image is the power-cut program: sda (with a file made by
mke2fs -d) is grown to 40 groups while the disk loses its power at one of
a few write commands; e2fsck -fy repairs what is left, after which
e2fsck -fn finds the volume clean at a size between the old and the new
one, with the file intact.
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
DISK = 48 * 1024 * 1024


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")
    return proc.stdout


def mkfs(path, blocks, inodes, features, extended, tree=None):
    with open(path, "wb") as f:
        f.truncate(DISK)
    run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024", "-g", "1024", "-N", str(inodes), "-O", features,
         "-E", extended + ",root_owner=0:0,lazy_itable_init=0", *(["-d", tree] if tree else []), path, str(blocks)])


def pattern(size, seed):
    return bytes((k * 131 + k // 1024 + seed) & 255 for k in range(size))


# What the console must show, in this order.
EXPECT = (
    "can't shrink FS - resize aborted",
    "will only finish group (6145 blocks, 144 new)",
    "need to use ext2online to resize further",
    "ext4-resize: extend_last_group ok",
    "Cannot add at group 7 (only 6 groups)",
    "Block bitmap same as inode bitmap",
    "Reserved blocks too high (205)",
    "ext4-resize: group_add ok",
    "resizing filesystem from 8193 to 40960 blocks",
    "Converting file system to meta_bg",
    "resized filesystem to 40960",
    "ext4-resize: resize_fs ok",
    "Converting file system to meta_bg",
    "resized filesystem to 40000",
    "ext4-resize: resize_without_resize_inode ok",
    "ext4-resize: move_extents ok",
    "ext4-resize: move_extents_edges ok",
    "ext4-resize: move_extents_donor_cache ok",
    "Online resizing not supported with bigalloc",
    "Online resizing not supported with bigalloc",
    "Online resizing not (yet) supported with bigalloc",
    "Online defrag not supported with bigalloc",
    "There are errors in the filesystem, so online resizing is not allowed",
    "ext4-resize: refusing_volumes ok",
    "reserved GDT 3 missing grp 1 (259)",
    "ext4-resize: damaged_reserved_blocks ok",
    "ext4-resize tests: 9 passed, 0 failed",
)


def block_count(path):
    out = run([DUMPE2FS, "-h", path])
    return int(re.search(r"Block count:\s+(\d+)", out).group(1))


def extents(path, name):
    out = run([DEBUGFS, "-R", f"ex {name}", path])
    return len([line for line in out.splitlines() if re.match(r"\s*\d+/\s*\d+", line)])


def check(args, work):
    sda, sdb = os.path.join(work, "sda.img"), os.path.join(work, "sdb.img")
    mkfs(sda, 6000, 768, "64bit,metadata_csum", "resize=24576")
    mkfs(sdb, 4000, 512, "^resize_inode,^64bit,^flex_bg", "nodiscard")

    cmd = [args.qsim, "--budget", "400000000000", "--stop-at-panic", "--sata0", sda, "--sata1", sdb, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic")
    for bad in ("Oops", "WARNING:", "BUG:", "EXT4-fs error"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    pos = 0
    for text in EXPECT:
        at = console.find(text, pos)
        if at < 0:
            problems.append(f"console lacks {text!r} (after byte {pos})")
        else:
            pos = at + len(text)

    for disk, blocks in ((sda, 44 * 1024), (sdb, 40000)):
        name = os.path.basename(disk)[:3]
        proc = subprocess.run([E2FSCK, "-fn", disk], capture_output=True, text=True)
        if proc.returncode:
            problems.append(f"e2fsck -fn {name}: exit {proc.returncode}:\n{proc.stdout}{proc.stderr}")
        got = block_count(disk)
        if got != blocks:
            problems.append(f"{name}: {got} blocks, expected {blocks}")

    files = ((sda, "/before.bin", 300 * 1024, 1), (sda, "/added.bin", 200 * 1024, 2),
             (sda, "/after.bin", 6 * 1024 * 1024, 3), (sdb, "/before.bin", 100 * 1024, 4),
             (sdb, "/after.bin", 2 * 1024 * 1024, 5), (sdb, "/frag.bin", 160 * 1024, 6))
    dumped = os.path.join(work, "dumped.bin")
    for disk, name, size, seed in files:
        run([DEBUGFS, "-R", f"dump {name} {dumped}", disk])
        with open(dumped, "rb") as f:
            if f.read() != pattern(size, seed):
                problems.append(f"{os.path.basename(disk)[:3]} {name}: contents differ")
    for k in range(24):
        run([DEBUGFS, "-R", f"dump /during-{k} {dumped}", sdb])
        with open(dumped, "rb") as f:
            if f.read() != pattern(48 * 1024, 10 + k):
                problems.append(f"sdb /during-{k}: contents differ")
    for name, want in (("/middle.bin", b"m" * (48 * 1024 - 100)), ("/prealloc.bin", bytes(16 * 1024)),
                       ("/hole.bin", bytes(8 * 1024) + b"m" * 4096), ("/cached.bin", b"M" * (16 * 1024))):
        run([DEBUGFS, "-R", f"dump {name} {dumped}", sdb])
        with open(dumped, "rb") as f:
            if f.read() != want:
                problems.append(f"sdb {name}: contents differ")
    frag = extents(sdb, "/frag.bin")
    if not 1 <= frag <= 2:
        problems.append(f"sdb /frag.bin: {frag} extents after the move")
    return console, stderr, problems


# Write commands after which the power fails: the first ones come while the
# volume is mounted, most during the resize, the last after it.
CUTS = (3, 6, 9, 12, 15, 18, 21, 24, 28, 32, 40)


def cut_runs(args, work):
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    keep = pattern(64 * 1024, 9)
    with open(os.path.join(tree, "keep.bin"), "wb") as f:
        f.write(keep)
    console_all, problems, during = "", [], 0
    for after in CUTS:
        disk = os.path.join(work, f"cut-{after}.img")
        mkfs(disk, 6000, 768, "64bit,metadata_csum", "resize=24576", tree)
        cmd = [args.qsim, "--budget", "400000000000", "--stop-at-panic", "--sata0", disk,
               "--sata-fault", f"cut,after={after},mode=lose", args.image]
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        stderr = proc.stderr.decode("utf-8", "replace").strip()
        console_all += f"\n=== cut after {after} writes ===\n" + console
        last = stderr.splitlines()[-1] if stderr else ""
        if last not in ("qsim: power-cut", "qsim: panic"):
            problems.append(f"cut {after}: run ended as {last!r}")
        for bad in ("Oops", "WARNING:", "BUG:"):
            if bad in console:
                problems.append(f"cut {after}: console has {bad!r}")
        if "resize-cut: resizing" in console and "resize-cut: resized" not in console:
            during += 1
        fix = subprocess.run([E2FSCK, "-fy", disk], capture_output=True, text=True)
        if fix.returncode & ~3:
            problems.append(f"cut {after}: e2fsck -fy exit {fix.returncode}:\n{fix.stdout}")
        check = subprocess.run([E2FSCK, "-fn", disk], capture_output=True, text=True)
        if check.returncode:
            problems.append(f"cut {after}: still damaged after the repair:\n{check.stdout}")
        blocks = block_count(disk)
        if not 6000 <= blocks <= 40 * 1024:
            problems.append(f"cut {after}: {blocks} blocks")
        got = subprocess.run([DEBUGFS, "-R", "cat /keep.bin", disk], capture_output=True).stdout
        if got != keep:
            problems.append(f"cut {after}: /keep.bin differs")
        console_all += f"--- e2fsck -fy exit {fix.returncode}, {blocks} blocks ---\n"
    if during < 3:
        problems.append(f"only {during} cuts came during the resize")
    return console_all, "", problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", action="store_true")
    args = ap.parse_args()
    built.need(args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    console, stderr, problems = (cut_runs if args.cuts else check)(args, args.work)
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
