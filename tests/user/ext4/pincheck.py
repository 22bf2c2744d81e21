#!/usr/bin/env python3
"""Transfers into a page of an ext4 file that was pinned before the file
grew over it, on volumes of 1 KiB blocks made by mke2fs on the whole
first SATA disk and, with inline data, the second, mounted with delayed
allocation, then "nodelalloc" and then "data=journal" (ext4_pin_test.cpp says
what each case checks); a script makes commands of the disks time out
where cases need a transfer or a flush to be slow.  Every case must pass,
no kernel report may appear, and e2fsck -fn must find both volumes clean.

Then, on a volume whose free blocks all hold OLD bytes, the power is cut at
each write after the fsync of a read into a journalled file begins: once
the next boot has recovered the volume, each of the file's blocks must
hold what it held before, the read's bytes or zeroes, never the old bytes
of a block it was given, and e2fsck -fn must find it clean.  Likewise at
each write after a stored file's journalled-data flag starts to change
(cleared, stored into again, set again): each sector holds its old bytes
or either store's, all the last store's and the flag without a cut.  And
at each write of the fsync that, the room back on a full volume, writes a
page where a slow read from a second disk landed after the write-out had
kept the page.

  pincheck.py --qsim QSIM --image ELF --work DIR [--long]

The short form loses the whole write cache at the fsync and slow read
sweeps' cuts; --long also a seeded half of it.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import parttable  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
SUMMARY = "ext4-pin tests: 33 passed, 0 failed"
LOSS = "stored into through a pinned page"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
OLD = 0xE7
# The slow read's sweep's second disk: the read's source, then the cut
# before, each a volume of 16 MiB.
VOLUME = 16 * 1024 * 1024
SOURCE_AT, EARLIER_AT = 1024 * 1024, 17 * 1024 * 1024
SOURCE_DISK = EARLIER_AT + VOLUME
JOURNAL_DATA_FL = 0x4000
BLOCK, OLD_SIZE, READ_LEN, SECTOR = 1024, 1000, 3072, 512
MAX_CUTS = 400


def boot(args, disk, script=None, second=None):
    """One boot of the image on disk (and second); returns (console, how the
    run ended)."""
    cmd = [args.qsim, "--budget", "100000000000", "--stop-at-panic", "--sata0", disk]
    cmd += (["--sata1", second] if second else []) + [args.image]
    if script:
        cmd[1:1] = ["--script", script]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    err = proc.stderr.decode("utf-8", "replace").strip().splitlines()
    return proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), err[-1] if err else ""


def dump(image, name):
    out = image + "." + name
    subprocess.run([DEBUGFS, "-R", f"dump /{name} {out}", image], capture_output=True, check=True)
    with open(out, "rb") as f:
        data = f.read()
    os.remove(out)
    return data


def blocks_after_the_cut(image, whole, slow=False):
    """What is wrong with the file's blocks after a cut (whole: after the
    fsync that no cut stopped), or None.  The page must come to hold the
    read's bytes, or with slow what the slow read's case kept in /want."""
    got = dump(image, "f")
    read = dump(image, "want") if slow else dump(image, "src")[:READ_LEN].ljust(4096, b"\0")
    if whole and got != read:
        return "the fsync'd file does not hold the read's bytes"
    if len(got) not in (OLD_SIZE, 4096):
        return f"the file has {len(got)} bytes"
    old = (b"\x11" * OLD_SIZE).ljust(BLOCK, b"\0")
    for b in range(0, len(got), BLOCK):
        block = got[b:b + BLOCK]
        allowed = [read[b:b + len(block)], bytes(len(block))] + ([old[:len(block)]] if b == 0 else [])
        # Without the journal the first block, written before, is written
        # again in place: a cut may leave each of its sectors old or new.
        if slow and b == 0 and all(block[s:s + 512] in (read[s:s + 512], old[s:s + 512])
                                   for s in range(0, len(block), 512)):
            continue
        if block not in allowed:
            what = "old bytes of a free block" if OLD in block else "bytes of neither"
            return f"block {b // BLOCK} holds {what}"
    return None


def blocks_after_a_flag_cut(image, whole):
    """What is wrong with the stored file's blocks and flag after a cut
    during the flag's changes, or None."""
    stores, got = [dump(image, "a"), dump(image, "b")], dump(image, "f")
    stat = subprocess.run([DEBUGFS, "-R", "stat /f", image], capture_output=True, check=True).stdout.decode()
    flags = re.search(r"Flags: (0x[0-9a-f]+)", stat)
    flagged = flags and int(flags.group(1), 16) & JOURNAL_DATA_FL
    if whole and (got != stores[1] or not flagged):
        return "the fsync'd file does not hold the last store's bytes and the flag"
    if len(got) != 4096:
        return f"the file has {len(got)} bytes"
    # Written in place while the flag is clear, a block may be torn.
    for b in range(0, len(got), SECTOR):
        if got[b:b + SECTOR] not in (bytes([0x22]) * SECTOR, stores[0][b:b + SECTOR], stores[1][b:b + SECTOR]):
            return f"sector {b // SECTOR} holds bytes of no store"
    return None


def blocks_after_the_slow_cut(image, whole):
    return blocks_after_the_cut(image, whole, slow=True)


# The sweeps: the mark the volume holds, what the boot says where the cuts
# begin and when it ended without one, and the check after a cut.  The slow
# read's sweep has its source on a second disk.
SLOW_READ = 'when "ext4-pin: a slow read begins" sata timeout,port=1,cmd=0xc8\n'
SWEEPS = {
    "fsync": ("cutmark", "ext4-pin: fsync begins", "ext4-pin: fsync 0, umount 0", blocks_after_the_cut),
    "slow": ("slowmark", "ext4-pin: fsync begins", "ext4-pin: fsync 0, umount 0", blocks_after_the_slow_cut),
    "flag": ("flagmark", "ext4-pin: flag change begins", "ext4-pin: flags 0 0, fsync 0, umount 0",
             blocks_after_a_flag_cut),
}


def power_cut_sweep(args, sweep, mode):
    """Cuts the power at the Nth write after the sweep's start, N = 1, 2, ...
    until its boot ends before it, the disk's write cache lost as mode
    says; the problems found.  The boot of cut N has cut N-1's disk on the
    second port and recovers it first; in the slow read's sweep that disk
    holds the read's source in its first partition and cut N-1's volume,
    copied in and out, in its second."""
    problems = []
    mark, begins, ended, check = SWEEPS[sweep]
    images = [os.path.join(args.place, f"cut{k}.img") for k in (0, 1)]
    script = os.path.join(args.work, "cut.script")
    source = os.path.join(args.place, "source.img") if sweep == "slow" else None
    # The volumes as made, copied for each boot.
    made, made_source = images[0] + ".made", source and source + ".made"
    if source:
        with open(made_source, "wb") as f:
            f.truncate(SOURCE_DISK)
        parttable.write(made_source, "label: dos\n" + "".join(
            f"start={at // SECTOR}, size={VOLUME // SECTOR}, type=83\n" for at in (SOURCE_AT, EARLIER_AT)))
        subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024", "-E", f"offset={SOURCE_AT}", made_source,
                        f"{VOLUME // 1024}k"], check=True)
    with open(made, "wb") as f:
        f.write(bytes([OLD]) * (16 * 1024 * 1024))
    subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024", "-E",
                    "nodiscard,lazy_itable_init=0,lazy_journal_init=0", made], check=True)
    subprocess.run([DEBUGFS, "-w", "-R", f"write /dev/null {mark}", made], capture_output=True, check=True)

    def reports(n, console):
        for bad in ("Oops", "WARNING:", "BUG:", "Kernel bug", "EXT4-fs error", "EXT4-fs warning"):
            if bad in console:
                problems.append(f"{sweep} cut {n} ({mode}): console has {bad!r}")

    def volume_after(n, image, cut):
        fsck = subprocess.run([E2FSCK, "-fn", image], capture_output=True)
        if fsck.returncode != 0:
            problems.append(f"{sweep} cut {n} ({mode}): e2fsck -fn exits {fsck.returncode}: "
                            + fsck.stdout.decode("utf-8", "replace")[-500:])
        elif wrong := check(image, whole=not cut):
            problems.append(f"{sweep} cut {n} ({mode}): {wrong}")

    earlier = None  # (N, disk) of the cut the next boot recovers
    for n in range(1, MAX_CUTS + 1):
        image = images[n % 2]
        # The cut takes the second disk's write cache too: each boot has a
        # source volume of its own.
        if source:
            shutil.copyfile(made_source, source)
            if earlier:
                with open(earlier[1], "rb") as f, open(source, "r+b") as to:
                    to.seek(EARLIER_AT)
                    to.write(f.read())
        shutil.copyfile(made, image)
        with open(script, "w") as f:
            if source:
                f.write(SLOW_READ)
            f.write(f'when "{begins}" sata cut,after={n},{mode}\n')
        console, ending = boot(args, image, script, source or (earlier and earlier[1]))
        reports(n, console)
        if earlier:
            if "ext4-pin: earlier cut recovered, umount 0" not in console:
                problems.append(f"{sweep} cut {earlier[0]} ({mode}): the volume did not mount again ({ending})")
            if source:
                with open(source, "rb") as f, open(earlier[1], "wb") as to:
                    f.seek(EARLIER_AT)
                    to.write(f.read(VOLUME))
            volume_after(*earlier, True)
            earlier = None
        cut = "power-cut" in ending
        if not cut:
            if ended not in console:
                problems.append(f"{sweep} cut {n} ({mode}): no cut, and the boot ended as {ending!r}")
        elif begins not in console:
            problems.append(f"{sweep} cut {n} ({mode}): the power was cut before {begins!r}")
        else:
            earlier = (n, image)
            if problems:
                break
            continue
        volume_after(n, image, cut)
        if problems or not cut:
            break
    else:
        problems.append(f"the {sweep} sweep still wrote after {MAX_CUTS} writes")
    if earlier:
        console, ending = boot(args, earlier[1])
        reports(earlier[0], console)
        if "ext4-pin: recovered, umount 0" not in console:
            problems.append(f"{sweep} cut {earlier[0]} ({mode}): the volume did not mount again ({ending})")
        volume_after(*earlier, True)
    print(f"ext4-pin: power cut at each of {n - 1} writes after {begins!r} ({mode})")
    if not problems:
        for path in (*images, made, script, source, made_source):
            if path and os.path.exists(path):
                os.remove(path)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--long", action="store_true", help="the sweeps in both modes of the cache's loss")
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    # The disks in memory: every journal commit of the board flushes its
    # disk, which on the host's disk waited for an fdatasync.
    args.place = tempfile.mkdtemp(prefix="pincheck-", dir="/dev/shm") if os.path.isdir("/dev/shm") else args.work
    try:
        return check(args)
    finally:
        put_away(args)


def put_away(args):
    """The disks out of memory: what a failure kept into the work directory."""
    if args.place == args.work:
        return
    for name in os.listdir(args.place):
        shutil.move(os.path.join(args.place, name), os.path.join(args.work, name))
    shutil.rmtree(args.place, ignore_errors=True)


def check(args):
    disk = os.path.join(args.place, "b1024.img")
    inline = os.path.join(args.place, "inline.img")
    for image, options in ((disk, []), (inline, ["-O", "inline_data", "-I", "256"])):
        with open(image, "wb") as f:
            f.truncate(16 * 1024 * 1024)
        subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024"] + options + [image], check=True)
    # The slow reads' commands on the second disk, and the next command on
    # the first after the flush begins, wait for the port's reset.
    script = os.path.join(args.work, "slow.script")
    with open(script, "w") as f:
        f.write(SLOW_READ + SLOW_READ + 'when "ext4-pin: a slow flush begins" sata timeout,port=0\n')
    proc = subprocess.run([args.qsim, "--budget", "400000000000", "--stop-at-panic", "--script", script,
                           "--sata0", disk, "--sata1", inline, args.image],
                          stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(os.path.join(args.work, "b1024.img.console"), "w") as f:
        f.write(console)
    # Indented lines are the cases' reports, but for the registers the
    # port's error handling prints after a timed-out command.
    problems = [line.strip() for line in console.splitlines()
                if (line.startswith("    ") and not re.match(r"\s+res [0-9a-f]{2}/", line)) or "FAILED" in line]
    for text in (SUMMARY, "ext4-pin: umount 0"):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    for bad in ("Oops", "WARNING:", "BUG:", "Kernel bug", "EXT4-fs error"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    # Only the full volume's loss may be reported, and it must be.
    warnings = [line for line in console.splitlines() if "EXT4-fs warning" in line]
    problems += [f"console has {line.strip()!r}" for line in warnings if LOSS not in line]
    if not any(LOSS in line for line in warnings):
        problems.append(f"console lacks a warning with {LOSS!r}")
    for image in (disk, inline):
        fsck = subprocess.run([E2FSCK, "-fn", image], capture_output=True)
        if fsck.returncode != 0:
            problems.append(f"e2fsck -fn {os.path.basename(image)} exits {fsck.returncode}: "
                            + fsck.stdout.decode("utf-8", "replace")[-500:])
    # The whole write cache lost, and a seeded half of its sectors (the
    # flag's sweep, longer, only the latter); the short form loses the
    # whole cache in the fsync and slow read sweeps.
    both = ("mode=lose", "mode=random,seed=7") if args.long else ("mode=lose",)
    for sweep, modes in (("fsync", both), ("slow", both), ("flag", ("mode=random,seed=7",))):
        for mode in modes:
            problems += power_cut_sweep(args, sweep, mode)
    for p in problems:
        print(p)
    print("ext4-pin:", "FAIL" if problems else "ok", f"({args.work})")
    if not problems:
        os.remove(disk)
        os.remove(inline)
        os.remove(script)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
