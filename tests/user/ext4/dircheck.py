#!/usr/bin/env python3
"""An indexed directory damaged in three ways on a volume without metadata
checksums, each booted with the fuzz walk (ext4_fuzz_test as /init):

  dircheck.py --qsim QSIM --image IMAGE --work DIR

- the first record of a leaf too short for its name, with the index
  sending the next leaf to a block the directory does not have;
- a live record of a leaf whose name length is 0;
- the ".." record of the index root whose name begins with a zero byte.

Each time the listing must end, no empty name may reach user space, the
damage must be reported as an "EXT4-fs error", and nothing else may be
wrong with the run (the checks of fuzzcheck.py).
"""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzcheck  # noqa: E402


def leaves(path):
    """The blocks of /many in file order, without its extent tree's."""
    stat = fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "stat /many", path])
    tree = {int(b) for b in re.findall(r"\(ETB\d+\):(\d+)", stat)}
    return [int(b) for b in fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "blocks /many", path]).split()
            if int(b) not in tree]


def bad_leaf_before_hole(vol, blocks):
    """The first record of the fourth leaf in hash order is too short for
    its name, and the index sends the fifth to a block the directory does
    not have: one collection meets both."""
    root = blocks[0] * fuzzcheck.BS
    entry = lambda i: root + 32 + 8 * i + 4  # noqa: E731 (the block of index entry i)
    at = blocks[struct.unpack_from("<I", vol, entry(3))[0]] * fuzzcheck.BS
    struct.pack_into("<H", vol, at + 4, 12)
    struct.pack_into("<I", vol, entry(4), 100)


def empty_name(vol, blocks):
    at = blocks[3] * fuzzcheck.BS
    rec = fuzzcheck.dir_records(bytes(vol[at:at + fuzzcheck.BS]))[2]
    vol[at + rec + 6] = 0


def root_dotdot(vol, blocks):
    at = blocks[0] * fuzzcheck.BS
    assert vol[at + 12 + 8:at + 12 + 10] == b".."
    vol[at + 12 + 8] = 0


CASES = (("a bad leaf before a hole", bad_leaf_before_hole), ("a name of length 0", empty_name),
         ("the index root's '..' cut short", root_dotdot))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    args.budget, args.timeout = 30000000000, 300
    os.makedirs(args.work, exist_ok=True)
    base = os.path.join(args.work, "base.img")
    fuzzcheck.make_volume(base, args.work, False)
    with open(base, "rb") as f:
        clean = f.read()
    blocks = leaves(base)
    flags = re.search(r"Flags: (0x[0-9a-f]+)", fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "stat /many", base]))
    if not flags or not int(flags.group(1), 16) & 0x1000:  # the index flag
        print("FAIL: /many is not indexed")
        return 1
    head = fuzzcheck.disk_head(args.work)
    reports = fuzzcheck.kernel_reports()
    failed = 0
    for title, hurt in CASES:
        vol = bytearray(clean)
        hurt(vol, blocks)
        disk = os.path.join(args.work, hurt.__name__ + ".img")
        with open(disk, "wb") as f:
            f.write(head + vol + fuzzcheck.outside())
        console, last = fuzzcheck.boot(args, disk)
        problems = []
        if not last.startswith("qsim: panic"):
            problems.append(f"run ended as {last!r}")
        problems += [f"kernel report: {m.group(0).strip()!r}" for m in reports.finditer(console)][:3]
        if fuzzcheck.DONE not in console or fuzzcheck.INIT_EXIT not in console:
            problems.append("the walk did not finish")
        problems += re.findall(r"^ext4-fuzz: (?:endless listing of|empty name in) .*$", console, re.M)[:3]
        if not re.search(r"^EXT4-fs error \(device sda1\): .*inode #\d+: .*bad entry in directory", console, re.M):
            problems.append("the damage was not reported")
        with open(disk + ".console", "w") as f:
            f.write(console)
        print(f"{title}: {'FAIL' if problems else 'ok'}")
        for p in problems:
            print(f"    {p}")
        failed += bool(problems)
    print(f"damaged directories: {len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
