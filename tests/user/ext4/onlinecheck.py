#!/usr/bin/env python3
"""Boots the online administration test on two SATA disks made by
mke2fs -O mmp and reads their protection blocks and inodes afterwards.

  mmpcheck.py --qsim QSIM --image IMAGE --work DIR

sda: metadata checksums, clean block. sdb: no checksums, the block marked
busy by a checker, files made block-mapped and converted to extents by
the kernel. After the run both blocks are clean, sda's
names the kernel's device and carries a right checksum, and e2fsck finds
both volumes clean.
"""
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
DUMPE2FS = shutil.which("dumpe2fs") or "/sbin/dumpe2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
TUNE2FS = shutil.which("tune2fs") or "/sbin/tune2fs"
BS = 1024
SEQ_CLEAN = 0xFF4D4D50


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")
    return proc.stdout


def crc32c(crc, data):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def mkfs(path, features, tree=None):
    run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(BS), "-O", features,
         "-E", "mmp_update_interval=5,lazy_itable_init=0,root_owner=0:0", *(["-d", tree] if tree else []),
         path, "16M"])


# Files of sdb made with the indirect block map, to be converted to extents:
# one reaching the double-indirect block, one sparse across all three kinds
# of slot.
def big_data():
    return bytes((i * 7 + i // 1024) & 255 for i in range(300 * 1024))


SPARSE = ((0, 3000), (20 * 1024, 3000), (400 * 1024, 3000))


def sparse_data():
    out = bytearray(SPARSE[-1][0] + SPARSE[-1][1])
    for off, n in SPARSE:
        out[off:off + n] = b"S" * n
    return bytes(out)


def make_tree(work):
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "big.bin"), "wb") as f:
        f.write(big_data())
    with open(os.path.join(tree, "sparse.bin"), "wb") as f:
        for off, n in SPARSE:
            f.seek(off)
            f.write(b"S" * n)
    return tree


def mmp_block(path):
    with open(path, "rb") as f:
        f.seek(1024)
        sb = f.read(1024)
        nr = struct.unpack_from("<Q", sb, 0x168)[0]
        f.seek(nr * BS)
        return sb, f.read(1024)


# What the console must show, in this order.
EXPECT = (
    "ext4-online: clean_mount ok",
    "kmmpd being stopped since filesystem has been remounted as readonly.",
    "ext4-online: remount_ro ok",
    "fsck is running on the filesystem",
    "MMP failure info: last update time: ",
    "ext4-online: fsck_running ok",
    "Device is already active on another node.",
    "ext4-online: stale_and_live_owner ok",
    "Invalid MMP block in superblock",
    "ext4-online: invalid_block ok",
    "ext4-online: inode_flags ok",
    "Setting inode version is not supported with metadata_csum enabled.",
    "ext4-online: migration ok",
    "ext4-online tests: 9 passed, 0 failed",
)


def check(args, work):
    sda, sdb = os.path.join(work, "sda.img"), os.path.join(work, "sdb.img")
    mkfs(sda, "mmp,metadata_csum")
    # Without extents at first, so that the files are block-mapped.  The
    # protection is added after the extent feature: tune2fs on a protected
    # volume first waits out two update intervals (11 s) to see that no
    # other node is using it.
    mkfs(sdb, "^mmp,^metadata_csum,^extent,^64bit,^flex_bg", make_tree(work))
    run([TUNE2FS, "-O", "extent", sdb])
    run([TUNE2FS, "-O", "mmp", "-E", "mmp_update_interval=5", sdb])
    # debugfs would leave the block clean on closing: the checker's mark is
    # written in place (sdb carries no checksum).
    nr = struct.unpack_from("<Q", mmp_block(sdb)[0], 0x168)[0]
    with open(sdb, "r+b") as f:
        f.seek(nr * BS + 4)
        f.write(struct.pack("<I", 0xE24D4D50))

    cmd = [args.qsim, "--budget", "200000000000", "--stop-at-panic", "--sata0", sda, "--sata1", sdb, args.image]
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

    for disk in (sda, sdb):
        name = os.path.basename(disk)[:3]
        sb, mmp = mmp_block(disk)
        magic, seq = struct.unpack_from("<II", mmp, 0)
        if magic != 0x004D4D50 or seq != SEQ_CLEAN:
            problems.append(f"{name}: MMP magic {magic:#x} sequence {seq:#x}, not clean")
        proc = subprocess.run([E2FSCK, "-fn", disk], capture_output=True, text=True)
        if proc.returncode:
            problems.append(f"e2fsck -fn {name}: exit {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    # What the flag and generation requests left in sdb's inodes.
    # (path, field, bits that must be set, bits that must be clear)
    for path, field, want, clear in (("/flags", "Flags", 0x800C0, 0x30030), ("/owned", "Flags", 0x80040, 0x30030),
                                     ("/dir", "Flags", 0x30000, 0x30),
                                     ("/generation", "Generation", 0x89ABCDEF, 0)):
        out = run([DEBUGFS, "-R", f"stat {path}", sdb])
        m = re.search(field + r":\s+(0x[0-9a-f]+|\d+)", out)
        got = int(m.group(1), 0) if m else None
        if got is None or (got & want) != want or got & clear:
            problems.append(f"sdb {path}: {field} {got if got is None else hex(got)}, expected {want:#x}")
    # The converted files: extent-mapped, the same bytes, the old indirect
    # blocks freed (e2fsck above counts them).
    for path, want in (("/big.bin", big_data()), ("/sparse.bin", sparse_data())):
        out = run([DEBUGFS, "-R", f"stat {path}", sdb])
        m = re.search(r"Flags:\s+(0x[0-9a-f]+)", out)
        if not m or not int(m.group(1), 0) & 0x80000 or "(IND)" in out or "EXTENTS:" not in out:
            problems.append(f"sdb {path} not converted to extents:\n{out}")
        dumped = os.path.join(work, "dumped.bin")
        run([DEBUGFS, "-R", f"dump {path} {dumped}", sdb])
        with open(dumped, "rb") as f:
            if f.read() != want:
                problems.append(f"sdb {path}: contents changed by the conversion")
    sb, mmp = mmp_block(sda)
    if mmp[80:112].rstrip(b"\0") != b"sda":
        problems.append(f"sda: MMP device name {mmp[80:112]!r}")
    seed = crc32c(0xFFFFFFFF, sb[0x68:0x78])
    want = crc32c(seed, mmp[:1020])
    got = struct.unpack_from("<I", mmp, 1020)[0]
    if got != want:
        problems.append(f"sda: MMP checksum {got:#x}, not {want:#x}")
    return console, stderr, problems


if __name__ == "__main__":
    sys.exit(bootcheck.main(check))
