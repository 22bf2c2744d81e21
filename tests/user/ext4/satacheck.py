#!/usr/bin/env python3
"""ext4 on the first partition of a SATA disk image: sfdisk partitions the
image, mke2fs makes the volume in place, the kernel writes it through
/dev/sda1, and e2fsck and debugfs then read the image file itself.

  satacheck.py --qsim QSIM --images DIR --work DIR load|power-cut

load: the write test's whole load (with thousands of directory entries);
the volume must be clean and hold what was written, and the bytes outside
the partition must be as they were.
power-cut: files are written and fsync'd until the disk loses power after
a number of writes (a few cut points); each time the next boot replays the journal, every file
announced as synced reads back whole, and the volume is clean.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rwcheck import check_volume, pattern  # noqa: E402

SFDISK = shutil.which("sfdisk") or "/sbin/sfdisk"
MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
MIB = 1024 * 1024
DISK = 64 * MIB
PART_START, PART_SIZE = 1 * MIB, 62 * MIB  # sda1; sda2 is the last MiB
ENTRIES = 3000
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def outside_bytes():
    """What the disk holds outside sda1 before the run (past the table)."""
    return bytes((k * 13 + 5) & 0xFF for k in range(MIB))


def make_disk(path):
    with open(path, "wb") as f:
        f.truncate(DISK)
        f.seek(PART_START + PART_SIZE)
        f.write(outside_bytes())
    table = (f"label: dos\nstart={PART_START // 512}, size={PART_SIZE // 512}, type=83\n"
             f"start={(PART_START + PART_SIZE) // 512}, type=83\n")
    proc = subprocess.run([SFDISK, "-q", path], input=table, capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"sfdisk: {proc.stdout}{proc.stderr}")
    proc = subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-L", "sata", "-E",
                           f"offset={PART_START},root_owner=0:0", path, f"{PART_SIZE // 1024}k"],
                          capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"mke2fs: {proc.stdout}{proc.stderr}")
    with open(path, "rb") as f:
        return f.read(PART_START)


def boot(qsim, image, disk, extra=(), ending="panic"):
    cmd = [qsim, "--budget", "200000000000", "--stop-at-panic", "--sata0", disk, *extra, image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: " + ending):
        problems.append(f"run ended as {last!r}, expected {ending!r}")
    for bad in ("Oops", "EXT4-fs error", "WARNING:", "BUG:"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    return console, stderr, problems


def fsck(volume):
    proc = subprocess.run(["e2fsck", "-fn", volume], capture_output=True, text=True)
    if proc.returncode:
        return [f"e2fsck -fn exit {proc.returncode}:\n{proc.stdout}{proc.stderr}"]
    return []


def load(args, work):
    disk = os.path.join(work, "load.img")
    head = make_disk(disk)
    console, stderr, problems = boot(args.qsim, os.path.join(args.images, "user-ext4-sata.elf"), disk)
    for text in ("EXT4-fs (sda1): mounted filesystem with ordered data mode",
                 "ext4-sata tests: 1 passed, 0 failed", PASSED_INIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    with open(disk, "rb") as f:
        if f.read(PART_START) != head:
            problems.append("the bytes before sda1 changed")
        f.seek(PART_START + PART_SIZE)
        if f.read() != outside_bytes():
            problems.append("sda2 changed")
    volume = f"{disk}?offset={PART_START}"
    problems += check_volume(volume, 1024, True, ENTRIES)
    # With 1 KiB blocks that many names need an index of two levels.
    htree = subprocess.run(["debugfs", "-R", "htree /many", volume], capture_output=True, text=True).stdout
    if "Indirect levels: 1" not in htree:
        problems.append("/many has no second index level")
    return console, stderr, problems


# Where the power fails: the write command, what the write cache loses
# (all of it, or a seeded half), and how many files must have been synced
# by then.  The first cut comes while the first file is written.
CUTS = ((5, "lose", 0), (30, "lose", 1), (100, "random,seed=7", 10), (250, "lose", 30),
        (600, "random,seed=3", 80))


def power_cut(args, work):
    console, stderr, problems = "", "", []
    cuts = ((args.cut_after, "random,seed=7", 1),) if args.cut_after else CUTS
    for after, mode, least in cuts:
        c, e, p = power_cut_at(args, work, after, mode, least)
        console += f"\n=== cut after {after} writes, {mode} ===\n" + c
        stderr += e
        problems += [f"cut after {after} ({mode}): {text}" for text in p]
    return console, stderr, problems


def power_cut_at(args, work, after, mode, least):
    disk = os.path.join(work, f"cut-{after}.img")
    make_disk(disk)
    console, stderr, problems = boot(args.qsim, os.path.join(args.images, "user-ext4-sata-cut.elf"), disk,
                                     ["--sata-fault", f"cut,after={after},mode={mode}"], ending="power-cut")
    synced = [int(n) for n in re.findall(r"ext4-sata: synced cut-(\d+)", console)]
    count = max(synced) + 1 if synced else 0
    if count < least:
        problems.append(f"only {count} files were synced before the cut")
    if problems:
        return console, stderr, problems
    console2, stderr2, problems = boot(args.qsim, os.path.join(args.images, "user-ext4-sata-replay.elf"), disk)
    console += "\n--- after the cut ---\n" + console2
    stderr += "\n" + stderr2
    if count and "EXT4-fs (sda1): recovery complete" not in console2:
        problems.append("the journal was not replayed")
    if count and "EXT4-fs (sda1): 1 orphan inode deleted" not in console2:
        problems.append("the file unlinked while open was not deleted at the mount")
    m = re.search(r"ext4-sata: (\d+) whole files after the cut", console2)
    if not m:
        problems.append("the replay boot did not count the files")
    elif int(m.group(1)) < count:
        problems.append(f"{m.group(1)} files read back whole, {count} were synced")
    volume = f"{disk}?offset={PART_START}"
    problems += fsck(volume)
    for n in range(count):
        got = subprocess.run(["debugfs", "-R", f"cat /cut-{n}", volume], capture_output=True).stdout
        if got != pattern(20000 + n * 997, n % 251):
            problems.append(f"/cut-{n}: {len(got)} bytes differ from what was synced")
    return console, stderr, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cut-after", type=int, help="one cut at this write command in place of the table")
    ap.add_argument("scenario", choices=("load", "power-cut"))
    args = ap.parse_args()
    work = os.path.join(args.work, args.scenario)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    console, stderr, problems = (load if args.scenario == "load" else power_cut)(args, work)
    with open(os.path.join(work, "console.txt"), "w") as f:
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
