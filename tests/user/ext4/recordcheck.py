#!/usr/bin/env python3
"""A write-out whose extent goes into the inode's root while the inode's
record cannot be read (a read error on its inode-table block, on a volume
of 4 KiB blocks without a journal): the fsync reports the error and
the data as lost, and the block it had taken goes back with no extent left
naming it, so that once the record can be read again and is written (a
change of mode) e2fsck -fn finds the volume clean.  Before, the root in
memory kept the extent of the freed block and the next write of the
record stored it: "Block bitmap differences: +N", the block free for the
next file.  The guest (ext4_bitmap_test, call "unreadable") drops the
device's cache, keeps the record's block and says so; the emulator's
script then makes the block unreadable till the guest writes it back."""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzcheck  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

FEATURES = "^metadata_csum,^uninit_bg,^metadata_csum_seed,^has_journal"
CUE = "ext4-bitmap: the record is unreadable from now"
DONE = re.compile(r"^ext4-bitmap: wrote (-?\d+), fsync (-?\d+), (-?\d+) delayed, record written back (-?\d+), "
                  r"chmod (-?\d+), fsync again (-?\d+); unmount (-?\d+)$", re.M)
UNREADABLE = r"__ext4_get_inode_loc:\d+: inode #\d+: block \d+: .*unable to read itable block"
LOST = r"delayed block allocation failed for inode \d+"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    args.budget, args.timeout = 30000000000, 300
    reports = fuzzcheck.kernel_reports()
    os.makedirs(args.work, exist_ok=True)
    fuzzcheck.populate(args.work)
    base = os.path.join(args.work, "base.img")
    fuzzcheck.make_volume(base, args.work, False, 0, block_size=4096, features=FEATURES)
    empty = os.path.join(args.work, "empty")
    open(empty, "wb").close()
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-f", "-", base],
                  stdin=f"write {empty} written\nsymlink /writeback unreadable,errors=continue\n")
    located = re.search(r"located at block (\d+)", fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "imap /written", base]))
    # The record's block, for the guest to keep and write back.
    with open(empty, "w") as f:
        f.write(located.group(1))
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"write {empty} record", base])
    os.unlink(empty)
    lba = (fuzzcheck.PART_START + int(located.group(1)) * 4096) // 512
    script = os.path.join(args.work, "script")
    with open(script, "w") as f:
        f.write(f'when "{CUE}" sata unc,lba={lba}\n')
    with open(base, "rb") as f:
        vol = f.read()
    disk = os.path.join(args.work, "disk.img")
    with open(disk, "wb") as f:
        f.write(fuzzcheck.disk_head(args.work) + vol + bytes(fuzzcheck.VOLUME - len(vol)) + fuzzcheck.outside())
    console, last = fuzzcheck.boot(args, disk, ["--script", script])
    with open(disk + ".console", "w") as f:
        f.write(console)
    problems = []
    if not last.startswith("qsim: panic") or fuzzcheck.INIT_EXIT not in console:
        problems.append(f"run ended as {last!r}")
    problems += [f"kernel report: {m.group(0).strip()!r}" for m in reports.finditer(console)][:3]
    # Without the read error the case shows nothing.
    if not re.search(UNREADABLE, console):
        problems.append("the record's read error was not met")
    if len(re.findall(LOST, console)) != 1:
        problems.append(f"the lost data was reported {len(re.findall(LOST, console))} times")
    done = DONE.search(console)
    if not done:
        problems.append("the guest did not finish")
    else:
        wrote, ret, delayed, restored, mode, again, umount = (int(done.group(n)) for n in range(1, 8))
        if wrote != 4096 or ret >= 0 or delayed or restored != 4096 or mode or again or umount:
            problems.append(f"wrote {wrote}, fsync {ret}, {delayed} delayed, record written back {restored}, "
                            f"chmod {mode}, fsync again {again}, unmount {umount}")
    volume = f"{disk}?offset={fuzzcheck.PART_START}"
    check = subprocess.run([fuzzcheck.E2FSCK, "-fn", volume], capture_output=True, text=True, env=fuzzcheck.TOOL_ENV)
    if check.returncode:
        problems += [f"e2fsck: {line.strip()}" for line in check.stdout.splitlines()
                     if line.strip() and not line.startswith(("Pass ", "e2fsck ", "/"))][:10]
    print(f"unreadable inode record during write-out: {'FAIL' if problems else 'ok'}")
    for p in problems:
        print(f"    {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
