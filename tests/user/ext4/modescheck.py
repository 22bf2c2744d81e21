#!/usr/bin/env python3
"""Boots the ext4 data-mode test once per data mode and seed on fresh
volumes made by mke2fs on two SATA disks and checks each run and its
volumes.

  modescheck.py --qsim QSIM --image IMAGE --work DIR [--modes LIST]
                [--seeds FIRST:LAST] [--ms MS] [--rounds N] [--jobs N]
  modescheck.py --qsim QSIM --image IMAGE --work DIR --cut-sweep

Each boot must end its rows with "0 failed" and no kernel report on the
console (oops, BUG, warning, ext4 or journal error, stall), and e2fsck -fn
must find every volume clean afterwards.  A line per boot gives the mode,
the seed, the rounds and what came of them.

With --cut-sweep the program punches a file on a volume of 1 KiB blocks
mounted data=journal, whose free blocks all hold 0xe6 bytes (the data bytes
are odd), and writes into the punched range; the power goes at the Nth
write after the punch begins (N = 1, 2, ... until a boot ends first, the
write cache lost whole and a seeded half of it).  The next cut's boot has
the cut volume on its second disk and recovers it first; after that boot
the file must hold what was fsync'd (the punch whole or not at all before
its fsync, each page's part of the write whole or not at all before its),
never 0xe6, and e2fsck -fn must find the volume clean.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402
import kernel_reports  # noqa: E402

MIB = bootcheck.MIB
MODES = ("ordered", "journal", "writeback", "nodelalloc")
# In the order of the program's volumes: sda 1 KiB blocks; sdb1 4 KiB;
# sdb2 1 KiB in 16 KiB clusters; sdb3 1 KiB without extents or metadata
# checksums.  (disk, partition start and size in MiB or None for the whole
# disk, block size, further mke2fs options)
VOLUMES = (("sda", None, 1024, []),
           ("sdb", (1, 24), 4096, []),
           ("sdb", (25, 16), 1024, ["-O", "bigalloc", "-C", "16384"]),
           ("sdb", (41, 8), 1024, ["-O", "^extent,^flex_bg,^64bit,^metadata_csum"]))
DISKS = (("sda", 16), ("sdb", 50))
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def boot(args, where, mode, seed):
    """One boot in one mode; returns its console and the problems found."""
    os.makedirs(where)
    disks, volumes = bootcheck.make_disks(where, DISKS, VOLUMES)
    script = os.path.join(where, "orders.script")
    with open(script, "w") as f:
        f.write(f'when "ext4-modes: orders?" "{mode} {seed} {args.ms} {args.rounds}\\n"\n')
    cmd = [args.qsim, "--budget", "20000000000000", "--stop-at-panic", "--script", script,
           "--sata0", disks["sda"], "--sata1", disks["sdb"], args.image]
    console, stderr = bootcheck.boot(cmd)
    with open(os.path.join(where, "console.txt"), "w") as f:
        f.write(console)
    name = f"{mode}, seed {seed}"
    problems = bootcheck.judge(console, stderr, (f"ext4-modes: {mode} done, 0 failed\n", PASSED_INIT),
                               f"{name}: ")
    problems += bootcheck.fsck_problems(volumes, f"{name}: ")
    rows = re.findall(r"ext4-modes: \S+ \S+ \S+ round \d+: (\S+), (\d+) changes", console)
    ok = sum(1 for result, _ in rows if result == "ok")
    changes = sum(int(n) for _, n in rows)
    print(f"modescheck: {name}: {args.rounds} rounds of {args.ms} ms, {ok} of {len(rows)} rows ok, "
          f"{changes} changes, {len(problems)} problems")
    if not problems:
        shutil.rmtree(where)
    return console, problems


def check(args, work):
    return bootcheck.each_mode_and_seed(args, work, boot)


# The cut sequence's file: 40960 bytes of fill 1, 12132 from 8194 punched,
# then 4096 bytes of fill 4 written at 9216 (two pages' parts).
CUT_SIZE, PUNCH, WRITE = 40960, (8194, 8194 + 12132), ((9216, 12288), (12288, 13312))
MAX_CUTS = 200
FREE_BYTE = 0xe6  # even: the data bytes are odd


def pattern_byte(pos, fill):
    """The program's data_byte."""
    return ((pos * 31 + pos // 4096 + fill) & 0xff) | 1


def cut_file_wrong(image, synced):
    """What is wrong with the file after recovery, given the last "synced"
    line the program printed before the cut (None: none)."""
    out = image + ".dump"
    subprocess.run([shutil.which("debugfs") or "/sbin/debugfs", "-R", f"dump /cut {out}", image],
                   capture_output=True, check=True)
    data = open(out, "rb").read()
    os.remove(out)
    if len(data) != CUT_SIZE:
        return f"the file holds {len(data)} bytes"
    if FREE_BYTE in data:
        return f"byte {data.index(FREE_BYTE)} holds a free block's 0xe6"

    def run_is(lo, hi, fill):
        return all(data[k] == (pattern_byte(k, fill) if fill else 0) for k in range(lo, hi))

    for lo, hi in ((0, PUNCH[0]), (PUNCH[1], CUT_SIZE)):
        if not run_is(lo, hi, 1):
            return f"bytes {lo}-{hi} outside the punch changed"
    written = [(lo, hi) for lo, hi in WRITE if run_is(lo, hi, 4)]
    if synced == "write" and len(written) != len(WRITE):
        return "the fsync'd write is not all there"
    rest = [(lo, hi) for lo, hi in ((PUNCH[0], WRITE[0][0]), *[w for w in WRITE if w not in written],
                                   (WRITE[-1][1], PUNCH[1]))]
    if all(run_is(lo, hi, 0) for lo, hi in rest):
        return None
    if synced is None and not written and run_is(PUNCH[0], PUNCH[1], 1):
        return None
    return "the punched range holds neither the punch, the old bytes nor the write"


def cut_boot(args, image, order, script_lines="", second=None):
    script = image + ".script"
    with open(script, "w") as f:
        f.write(f'when "ext4-modes: orders?" "{order}\\n"\n' + script_lines)
    console, stderr = bootcheck.boot([args.qsim, "--budget", "200000000000", "--stop-at-panic", "--script", script,
                                      "--sata0", image, *(["--sata1", second] if second else []), args.image])
    return console, stderr.splitlines()[-1] if stderr else ""


def cut_sweep(args, work):
    problems, console = [], ""
    made = os.path.join(work, "made.img")
    with open(made, "wb") as f:
        f.write(bytes([FREE_BYTE]) * (16 * MIB))
    bootcheck.run([bootcheck.MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024", "-E",
                   "nodiscard,lazy_itable_init=0,lazy_journal_init=0,root_owner=0:0", made])
    images = [os.path.join(work, "cut.img"), os.path.join(work, "cut-next.img")]

    def volume_wrong(name, image, synced):
        fsck = bootcheck.fsck_problems([image], f"{name}: ")
        wrong = None if fsck else cut_file_wrong(image, synced)
        return fsck + ([f"{name}: {wrong}"] if wrong else [])

    # The boot of each cut but the first recovers the cut before on its
    # second port; the host checks that volume once the boot has ended.
    earlier = None  # (name, image, synced)
    boots = 0
    for loss in ("mode=lose", "mode=random,seed=7"):
        for n in range(1, MAX_CUTS + 1):
            image = images[boots % 2]
            boots += 1
            shutil.copyfile(made, image)
            text, ending = cut_boot(args, image, "sdb cut" if earlier else "cut",
                                    f'when "ext4-modes: punch begins" sata cut,after={n},{loss}\n',
                                    earlier and earlier[1])
            name = f"cut {n} ({loss})"
            console += f"\n=== {name}" + (f", recovering {earlier[0]}" if earlier else "") + " ===\n" + text
            problems += kernel_reports.problems(text, f"{name}: ", after_cut=bool(earlier))
            if earlier:
                if "ext4-modes: recovered /dev/sdb" not in text:
                    problems.append(f"{earlier[0]}: the volume did not mount again ({ending})")
                problems += volume_wrong(*earlier)
                earlier = None
            cut = "power-cut" in ending
            synced = "write" if "write synced" in text else "punch" if "punch synced" in text else None
            if not cut and "cut sequence done" not in text:
                problems.append(f"{name}: no cut, and the boot ended as {ending!r}")
            if cut:
                earlier = (name, image, synced)
            else:
                problems += volume_wrong(name, image, "write")
            if problems or not cut:
                break
        print(f"modescheck: power cut at each of {n - 1} writes after the punch began ({loss})")
        if problems:
            break
    if earlier and not problems:
        text, ending = cut_boot(args, earlier[1], "recover")
        console += f"\n=== recovering {earlier[0]} ===\n" + text
        problems += kernel_reports.problems(text, f"{earlier[0]}: ", after_cut=True)
        if "ext4-modes: recovered /dev/sda" not in text:
            problems.append(f"{earlier[0]}: the volume did not mount again ({ending})")
        problems += volume_wrong(*earlier)
    if not problems:
        for path in (made, *images):
            if os.path.exists(path):
                os.remove(path)
    return console, "", problems


def options(ap):
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--seeds", default="1:1")
    ap.add_argument("--ms", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2, help="boots at once")
    ap.add_argument("--cut-sweep", action="store_true")


if __name__ == "__main__":
    sys.exit(bootcheck.main(lambda args, work: (cut_sweep if args.cut_sweep else check)(args, work), options))
