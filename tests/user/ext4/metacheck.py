#!/usr/bin/env python3
"""Group and superblock metadata that the kernel writes beside the files,
on volumes mke2fs made (and debugfs edited), each booted with
ext4_meta_test as /init:

  metacheck.py --qsim QSIM --image IMAGE --work DIR [--only lazy|unreadable|super]

lazy: the inode-table zeroing thread, given time (emulated: the boot
sleeps) to reach a group whose descriptor says its table was never zeroed
and whose unused-inode count that descriptor contradicts (more unused
inodes than free ones, a group called never used whose table is used in
part, or group 0, which holds the reserved inodes and the tree's
directories, called unused whole by flag and counts alike): group 0
holding the tree's inodes, on a volume with metadata
checksums and on uninit_bg volumes (each descriptor's checksum made
right).  The count must be reported, no live inode zeroed: every file of
the tree reads back, e2fsck -fn finds nothing new.  And a volume mke2fs
left lazy (nine groups never zeroed) is zeroed whole within a minute of
the mount, however long the boot stays mounted, with nothing reported,
also when the first group's write timed out once on the disk.

unreadable: group 0 full, /data/f0 in group 1, the disk failing reads of
group 0's block bitmap (once, or every time): 100 KiB appended to
/data/f0 and fsync'd must land in the groups that have room.

super: (a) on journalled volumes whose first fsync meets a group the
allocator refuses (its bitmap disagrees with its descriptor), the error
path's superblock update must not dirty the buffer the journal holds
("Spotted dirty metadata buffer"); (b) a power cut at each write of an
fsync that follows sync, half of the disk's write cache lost, must leave
a superblock the next mount takes, and the synced file whole; (c) errors
reported while unmounts destroy the journal reach the superblock without
a handle on the dying journal.
"""
import argparse
import concurrent.futures
import filecmp
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzcheck  # noqa: E402
from fuzzcheck import DEBUGFS, DUMPE2FS, MIB, run  # noqa: E402
import bitmapcheck  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

SIZE = 32 * MIB
MOUNTED = re.compile(r"^ext4-meta: unmount 0$", re.M)
STAYED = re.compile(r"^ext4-meta: stayed \d+ s$", re.M)
ITABLE_ZEROED = 0x4
INODE_UNINIT = 0x1


def mkfs(path, work, features, block_size=1024, size=SIZE, extended="lazy_itable_init=0", options=(), tree=True):
    if os.path.exists(path):
        os.unlink(path)
    src = os.path.join(work, "src")
    run([fuzzcheck.MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(block_size), "-O", features,
         "-E", f"root_owner=0:0,nodiscard,{extended}", *options, *(["-d", src] if tree else []), path,
         f"{size // 1024}k"])


def groups(path):
    """(flags, free inodes, unused inodes) of each group, from dumpe2fs."""
    dump = run([DUMPE2FS, path])
    out = []
    for block in re.split(r"^Group \d+:", dump, flags=re.M)[1:]:
        flags = re.search(r"\[([A-Z_, ]*)\]", block)
        names = flags.group(1).split(", ") if flags and flags.group(1) else []
        bits = sum(v for k, v in (("INODE_UNINIT", 1), ("BLOCK_UNINIT", 2), ("ITABLE_ZEROED", 4)) if k in names)
        free = int(re.search(r"(\d+) free inodes", block).group(1))
        unused = re.search(r"(\d+) unused inodes", block)
        out.append((bits, free, int(unused.group(1)) if unused else 0))
    return out


def per_group(path):
    return int(re.search(r"Inodes per group:\s+(\d+)", run([DUMPE2FS, "-h", path])).group(1))


def set_bg(path, group, **fields):
    run([DEBUGFS, "-w", "-f", "-", path],
        stdin="".join(f"set_bg {group} {k} {v}\n" for k, v in fields.items()) + f"set_bg {group} checksum calc\n")


def tree_differs(volume, work, src):
    """The files of the tree that do not read back as the host made them."""
    out = os.path.join(work, "rdump")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run([DEBUGFS, "-c", "-R", f"rdump / {out}", volume], capture_output=True)
    problems = []
    for top, dirs, files in os.walk(src):
        for name in files:
            a = os.path.join(top, name)
            b = os.path.join(out, os.path.relpath(a, src))
            if os.path.islink(a):
                continue
            if not os.path.isfile(b) or not filecmp.cmp(a, b, shallow=False):
                problems.append(os.path.relpath(a, src))
    return problems


def boot(args, disk, step, extra=()):
    """Boots with /do naming step; the console and the problems of the run."""
    console, last = fuzzcheck.boot(args, disk, extra)
    with open(disk + ".console", "w") as f:
        f.write(console)
    problems = []
    if not any(last.startswith(f"qsim: {end}") for end in ("panic", "power-cut", "restart")):
        problems.append(f"run ended as {last!r}")
    problems += [f"kernel report: {m.group(0).strip()!r}" for m in args.reports.finditer(console)][:3]
    return console, problems


def disk_of(args, name, vol, size=SIZE):
    disk = os.path.join(args.work, name)
    fuzzcheck.write_sparse(disk, ((0, fuzzcheck.disk_head(args.work, size)), (fuzzcheck.PART_START, vol),
                                  (fuzzcheck.PART_START + size, fuzzcheck.outside())),
                           fuzzcheck.PART_START + size + len(fuzzcheck.outside()))
    return disk, f"{disk}?offset={fuzzcheck.PART_START}"


# ---------------------------------------------------------------------------
# lazy

CONTRADICTED = re.compile(r"EXT4-fs error .*group 0: .* unused inodes but only \d+ free|"
                          r"EXT4-fs error .*group 0: .*called never used but \d+ of its \d+ inodes|"
                          r"EXT4-fs error .*group 0: \d+ directories but all \d+ inodes unused|"
                          r"EXT4-fs error .*group 0: \d+ unused inodes but \d+ are reserved")
LINGER = 30
UNINIT_BG = "^metadata_csum,uninit_bg,^has_journal"
CSUM = "metadata_csum,^has_journal"


def unused_whole(path, g):
    set_bg(path, g, flags=groups(path)[g][0] & ~ITABLE_ZEROED, itable_unused=per_group(path))


def unused_half(path, g):
    set_bg(path, g, flags=groups(path)[g][0] & ~ITABLE_ZEROED, itable_unused=per_group(path) // 2)


def counts_whole(path, g):
    set_bg(path, g, flags=groups(path)[g][0] & ~ITABLE_ZEROED, itable_unused=per_group(path),
           free_inodes_count=per_group(path))


def uninit_all_free(path, g):
    set_bg(path, g, flags=(groups(path)[g][0] & ~ITABLE_ZEROED) | INODE_UNINIT, free_inodes_count=per_group(path))


def uninit_counts_whole(path, g, **more):
    """Never used by its flag and both counts: the descriptor agrees with
    itself, and the bitmap, built empty for such a group, shows nothing."""
    set_bg(path, g, flags=(groups(path)[g][0] & ~ITABLE_ZEROED) | INODE_UNINIT, free_inodes_count=per_group(path),
           itable_unused=per_group(path), **more)


def uninit_counts_whole_no_dirs(path, g):
    uninit_counts_whole(path, g, used_dirs_count=0)


# (title, features, mke2fs options, damage, reported): group 0 holds the
# reserved inodes and the tree's directories, so a descriptor that calls
# all of it unused is refused and reported even where it agrees with
# itself (and with INODE_UNINIT its bitmap, built empty, shows nothing).
LAZY = (("metadata_csum, group 0's unused count the whole table", CSUM, ("-N", "2048"), unused_whole, 1),
        ("uninit_bg, group 0's unused count the whole table", UNINIT_BG, ("-N", "1024"), unused_whole, 1),
        ("uninit_bg, group 0 called never used, its free count the whole table", UNINIT_BG, ("-N", "1024"),
         uninit_all_free, 1),
        ("uninit_bg, group 0's unused count half the table", UNINIT_BG, ("-N", "1024"), unused_half, 1),
        ("uninit_bg, group 0's unused and free counts the whole table", UNINIT_BG, ("-N", "1024"), counts_whole, 1),
        ("uninit_bg, group 0 called never used with its directories, both counts the whole table", UNINIT_BG,
         ("-N", "1024"), uninit_counts_whole, 1),
        ("uninit_bg, group 0 called never used, no directories, both counts the whole table", UNINIT_BG,
         ("-N", "1024"), uninit_counts_whole_no_dirs, 1))
# A volume left lazy by mke2fs: 1 KiB blocks, nine groups of 8 MiB; how
# long each boot stays mounted, whether it unmounts then ("linger") or
# loses its power ("stay": the groups must be on the disk all the same),
# and a fault of the disk's: the first write after the mount (the first
# group's zeroing) times out once, and the error handler takes the link
# back 30 s later.  The 200 s boot (some 9 s of CPU, five times a 60 s
# one) runs with --long only.
LAZY_SIZE = 72 * MIB
TIMES_OUT = 'when "EXT4-fs (sda1): mounted filesystem" sata timeout,cmd=0x35,count=1\n'
LINGERS = (("linger", 12, None), ("linger", 60, None), ("linger", 200, None), ("stay", 60, None),
           ("linger", 60, TIMES_OUT))


def lingers(args):
    return [row for row in LINGERS if args.long or row[1] < 200]
# The kernel's sum of the damaged free counts, which the error report
# writes into the superblock, is off once the descriptor is put back (whose
# directory count, zeroed by one row, is not put back).
SUMMED = re.compile(r"^Free inodes count wrong off by|^Directories count wrong for group #0")


def in_parts(args, parts):
    """Runs each (name, table) of parts two at a time, each with a work
    directory of its own (its own tree, disks and dumps); the sums of their
    (failed, run) counts."""
    def part(name, table):
        sub = argparse.Namespace(**dict(vars(args), work=os.path.join(args.work, name)))
        os.makedirs(sub.work, exist_ok=True)
        fuzzcheck.populate(sub.work)
        return table(sub)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda p: part(*p), parts))
    return sum(f for f, _ in results), sum(t for _, t in results)


def lazy_zeroing(args):
    return in_parts(args, (("rows", lazy_rows), ("cuts", lazy_cuts),
                           ("shapes", lambda sub: (lazy_shapes(sub), len(bitmapcheck.LEGITIMATE)))))


def lazy_rows(args):
    failed = 0
    src = os.path.join(args.work, "src")
    for k, (title, features, options, hurt, reported) in enumerate(LAZY):
        base = os.path.join(args.work, f"lazy-{k}.img")
        mkfs(base, args.work, features, options=options)
        run([DEBUGFS, "-w", "-R", f"symlink /do linger,{LINGER}", base])
        before = groups(base)[0]
        hurt(base, 0)
        given = bitmapcheck.findings(base)
        with open(base, "rb") as f:
            disk, volume = disk_of(args, f"lazy-{k}-disk.img", f.read())
        console, problems = boot(args, disk, "linger")
        if not MOUNTED.search(console):
            problems.append("the boot did not stay mounted and unmount")
        told = len(CONTRADICTED.findall(console))
        if told != reported:
            problems.append(f"the contradicted count was reported {told} times")
        if "WRITE SAME failed" in console:
            problems.append("the zeroing reported a failed WRITE SAME")
        if groups(volume)[0][0] & ITABLE_ZEROED:
            problems.append("group 0 is marked zeroed")
        # What the damage left for e2fsck to trust: the descriptor put back.
        after = os.path.join(args.work, f"lazy-{k}-after.img")
        with open(disk, "rb") as f:
            f.seek(fuzzcheck.PART_START)
            data = f.read(SIZE)
        with open(after, "wb") as f:
            f.write(data)
        set_bg(after, 0, flags=before[0] & ~ITABLE_ZEROED, free_inodes_count=before[1], itable_unused=before[2])
        problems += [f"lost or changed: /{name}" for name in tree_differs(after, args.work, src)][:5]
        found = sorted(line for line in bitmapcheck.findings(after) - given if not SUMMED.match(line))
        problems += [f"e2fsck: {line}" for line in found][:5]
        failed += bitmapcheck.verdict(title, problems)
        if not problems:
            for path in (base, disk, after):
                os.unlink(path)
    base = os.path.join(args.work, "lazy-legitimate.img")
    mkfs(base, args.work, "uninit_bg,^metadata_csum", size=LAZY_SIZE, extended="lazy_itable_init=1",
         options=("-g", "8192"))
    lazy = sum(not bits & ITABLE_ZEROED for bits, _, _ in groups(base))
    for step, seconds, script in lingers(args):
        shutil.copyfile(base, base + ".tmp")
        run([DEBUGFS, "-w", "-R", f"symlink /do {step},{seconds}", base + ".tmp"])
        with open(base + ".tmp", "rb") as f:
            disk, volume = disk_of(args, "lazy-legitimate-disk.img", f.read(), LAZY_SIZE)
        os.unlink(base + ".tmp")
        extra = ()
        if script:
            extra = ("--script", os.path.join(args.work, "lazy.script"))
            with open(extra[1], "w") as f:
                f.write(script)
        console, problems = boot(args, disk, step, extra)
        if not (MOUNTED if step == "linger" else STAYED).search(console):
            problems.append(f"the boot did not stay mounted {seconds} s")
        problems += [f"reported: {line}" for line in re.findall(r"^.*(?:EXT4-fs error|WRITE SAME).*$", console,
                                                               re.M)][:3]
        if script and "exception" not in console:
            problems.append("the disk's time-out did not come")
        left = sum(not bits & ITABLE_ZEROED for bits, _, _ in groups(volume))
        if lazy < 8:
            problems.append(f"mke2fs left only {lazy} groups to zero")
        elif seconds >= 60 and left:
            problems.append(f"{left} of {lazy} groups not zeroed after {seconds} s")
        elif left == lazy:
            problems.append(f"no group zeroed after {seconds} s")
        proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", volume], capture_output=True, text=True,
                              env=fuzzcheck.TOOL_ENV)
        if proc.returncode and step == "linger":
            problems.append("e2fsck -fn: " + " / ".join(proc.stdout.splitlines()[:5]))
        how = "then unmounted" if step == "linger" else "then its power lost"
        if script:
            how += ", the first zeroing's write timed out once"
        failed += bitmapcheck.verdict(f"lazy volume mounted {seconds} s, {how}: {lazy - left} of {lazy} groups "
                                      "zeroed", problems)
        if not problems:
            os.unlink(disk)
    return failed, len(LAZY) + len(lingers(args))


def lazy_shapes(args):
    """The volumes of every shape mke2fs and resize2fs make with groups
    called never used (flex groups or not, 1 KiB and 4 KiB blocks, bigalloc,
    grown, nearly full, sparse_super2), left lazy: each is zeroed whole
    within 20 s, nothing reported, e2fsck -fn clean."""
    failed = 0
    for k, (title, made, grown, free) in enumerate(bitmapcheck.LEGITIMATE):
        base = os.path.join(args.work, f"shape-{k}.img")
        made = dict(made, extended=made.get("extended", "") + ",lazy_itable_init=1")
        fuzzcheck.make_volume(base, args.work, False, 0, **dict(dict(size=bitmapcheck.UNINIT_SIZE), **made))
        if grown:
            os.truncate(base, bitmapcheck.UNINIT_SIZE)
            run([bitmapcheck.RESIZE2FS, base, f"{bitmapcheck.UNINIT_SIZE // 1024}K"])
        if free is not None:
            dump = run([DUMPE2FS, "-h", base])
            left = int(re.search(r"Free blocks:\s+(\d+)", dump).group(1))
            size = int(re.search(r"Block size:\s+(\d+)", dump).group(1))
            filler = os.path.join(args.work, "filler.bin")
            with open(filler, "wb") as f:
                f.write(bytes(range(256)) * ((left - free) * size // 256))
            run([DEBUGFS, "-w", "-R", f"write {filler} filler", base])
        run([DEBUGFS, "-w", "-R", "symlink /do linger,20", base])
        lazy = sum(not bits & ITABLE_ZEROED for bits, _, _ in groups(base))
        with open(base, "rb") as f:
            disk, volume = disk_of(args, f"shape-{k}-disk.img", f.read(), bitmapcheck.UNINIT_SIZE)
        console, problems = boot(args, disk, "linger")
        problems += [f"reported: {line}" for line in re.findall(r"^.*EXT4-fs error.*$", console, re.M)][:3]
        left = sum(not bits & ITABLE_ZEROED for bits, _, _ in groups(volume))
        if not lazy or left:
            problems.append(f"{left} of {lazy} groups left unzeroed")
        proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", volume], capture_output=True, text=True,
                              env=fuzzcheck.TOOL_ENV)
        if proc.returncode:
            problems.append("e2fsck -fn: " + " / ".join(proc.stdout.splitlines()[:3]))
        failed += bitmapcheck.verdict(f"lazy volume of mke2fs, {title}: {lazy} groups zeroed", problems)
        if not problems:
            os.unlink(disk)
        os.unlink(base)
    return failed


def cut_sweep(args, base, size, step, check, cuts, faults=()):
    """Boots base (with the disk's faults) with the power cut at each write
    from the first on, all of the disk's write cache lost, until a boot
    ends before the cut; the problems of each cut point that failed, by
    check(disk, volume), and the points run."""
    with open(base, "rb") as f:
        vol = f.read()
    bad = []
    for n in range(1, cuts + 1):
        disk, volume = disk_of(args, "cut-disk.img", vol, size)
        console, problems = boot(args, disk, step, (*faults, "--sata-fault", f"cut,after={n}"))
        ended = "ext4-meta: unmount" in console
        problems += check(disk, volume)
        if problems:
            bad.append(f"cut at write {n}: {'; '.join(problems[:3])}")
        if ended:
            return bad, n
    bad.append(f"every boot of {cuts} was cut")
    return bad, cuts


def recovered(disk, size):
    """The volume of a disk, its journal replayed on a copy first when it
    needs it."""
    volume = f"{disk}?offset={fuzzcheck.PART_START}"
    if "needs_recovery" not in run([DUMPE2FS, "-h", volume]):
        return volume
    copy = disk + ".replayed"
    with open(disk, "rb") as f, open(copy, "wb") as out:
        f.seek(fuzzcheck.PART_START)
        out.write(f.read(size))
    subprocess.run([fuzzcheck.E2FSCK, "-E", "journal_only", "-y", copy], capture_output=True, env=fuzzcheck.TOOL_ENV)
    return copy


def lazy_cuts(args):
    """Power cuts at each write of a boot that zeroes a lazy volume's
    tables, group 0 holding the tree's inodes: after each, e2fsck -fn finds
    the volume clean and the tree whole."""
    src = os.path.join(args.work, "src")
    failed = 0
    kinds = (("no journal", "uninit_bg,^metadata_csum,^has_journal"), ("journal, metadata_csum", "metadata_csum"))
    for title, features in kinds if args.long else kinds[:1]:
        base = os.path.join(args.work, "lazy-cut.img")
        mkfs(base, args.work, features, size=LAZY_SIZE, extended="lazy_itable_init=1", options=("-g", "8192"))
        run([DEBUGFS, "-w", "-R", "symlink /do linger,20", base])

        def check(disk, volume):
            volume = recovered(disk, LAZY_SIZE)
            proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", volume], capture_output=True, text=True,
                                  env=fuzzcheck.TOOL_ENV)
            problems = ["e2fsck -fn: " + " / ".join(proc.stdout.splitlines()[1:4])] if proc.returncode else []
            return problems + [f"lost or changed: /{name}" for name in tree_differs(volume, args.work, src)][:3]

        bad, points = cut_sweep(args, base, LAZY_SIZE, "linger", check, 80)
        failed += bitmapcheck.verdict(f"power cut at each of {points} writes while a lazy volume is zeroed, "
                                      f"{title}", bad)
    return failed, len(kinds) if args.long else 1


# ---------------------------------------------------------------------------
# unreadable

APPENDED = 100 * 1024
F0 = bytes(range(256)) * 40


def bitmap_block(path, group):
    dump = run([DUMPE2FS, path])
    return int(re.search(rf"^Group {group}:.*?Block bitmap at (\d+)", dump, re.M | re.S).group(1))


def full_group0_volume(path, work, features):
    """Group 0 taken whole by /fill, /data/f0 (10 KiB) in group 1, groups 2
    and 3 free."""
    mkfs(path, work, features, options=("-g", "8192"), tree=False)
    free0 = int(re.search(r"^Group 0:.*?(\d+) free blocks", run([DUMPE2FS, path]), re.M | re.S).group(1))
    fill, f0 = path + ".fill", path + ".f0"
    with open(fill, "wb") as f:
        f.write(b"f" * free0 * 1024)
    with open(f0, "wb") as f:
        f.write(F0)
    run([DEBUGFS, "-w", "-f", "-", path], stdin=f"write {fill} fill\nmkdir data\nwrite {f0} data/f0\n"
                                                "symlink do append\n")
    os.unlink(fill)
    os.unlink(f0)
    blocks = [int(b) for b in run([DEBUGFS, "-R", "blocks /data/f0", path]).split()]
    assert all(8193 <= b < 16385 for b in blocks), blocks
    assert int(re.search(r"^Group 0:.*?(\d+) free blocks", run([DUMPE2FS, path]), re.M | re.S).group(1)) == 0


# (title, features, the group whose bitmap the disk cannot read, reads
# failed or 0 for all)
UNREADABLE = (("group 0's bitmap, every read", "^metadata_csum", 0, 0),
              ("group 0's bitmap, one read", "^metadata_csum", 0, 1),
              ("the goal group's own bitmap, every read", "metadata_csum", 1, 0))


def unreadable_bitmaps(args):
    failed = 0
    for k, (title, features, group, count) in enumerate(UNREADABLE):
        base = os.path.join(args.work, f"unreadable-{k}.img")
        full_group0_volume(base, args.work, features)
        lba = (fuzzcheck.PART_START + bitmap_block(base, group) * 1024) // 512
        with open(base, "rb") as f:
            disk, volume = disk_of(args, f"unreadable-{k}-disk.img", f.read())
        fault = f"unc,lba={lba}" + (f",count={count}" if count else "")
        console, problems = boot(args, disk, "append", ("--sata-fault", fault))
        if f"ext4-meta: appended {APPENDED}, fsync 0" not in console:
            problems.append("the append did not fsync: " + "; ".join(re.findall(r"ext4-meta: .*", console)))
        problems += [line for line in re.findall(r"^.*(?:Data will be lost|delayed block allocation failed).*$",
                                                 console, re.M)][:2]
        data = subprocess.run([DEBUGFS, "-c", "-R", "cat /data/f0", volume], capture_output=True).stdout
        if data != F0 + b"a" * APPENDED:
            problems.append(f"/data/f0 holds {len(data)} bytes, not its {len(F0)} and the {APPENDED} appended")
        proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", volume], capture_output=True, text=True,
                              env=fuzzcheck.TOOL_ENV)
        if proc.returncode:
            problems.append("e2fsck -fn: " + " / ".join(proc.stdout.splitlines()[1:5]))
        failed += bitmapcheck.verdict(f"an append while the disk cannot read {title}", problems)
        if not problems:
            os.unlink(disk)
    return failed + unreadable_cuts(args), len(UNREADABLE) + 1


def unreadable_cuts(args):
    """Power cuts at each write of the first row's boot: after the journal's
    replay e2fsck -fn finds the volume clean, and /data/f0 holds its bytes
    and as much of the append as reached the disk, no other byte."""
    base = os.path.join(args.work, "unreadable-cut.img")
    full_group0_volume(base, args.work, UNREADABLE[0][1])
    lba = (fuzzcheck.PART_START + bitmap_block(base, 0) * 1024) // 512

    def check(disk, volume):
        volume = recovered(disk, SIZE)
        problems = []
        proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", volume], capture_output=True, text=True,
                              env=fuzzcheck.TOOL_ENV)
        if proc.returncode:
            problems.append("e2fsck -fn: " + " / ".join(proc.stdout.splitlines()[1:4]))
        data = subprocess.run([DEBUGFS, "-c", "-R", "cat /data/f0", volume], capture_output=True).stdout
        if data[:len(F0)] != F0 or data[len(F0):].strip(b"a") or len(data) > len(F0) + APPENDED:
            problems.append(f"/data/f0 holds {len(data)} bytes that are not its own and the append's")
        synced = "fsync 0" in open(disk + ".console").read()
        if synced and len(data) != len(F0) + APPENDED:
            problems.append("/data/f0 lost the fsync'd append")
        return problems

    bad, points = cut_sweep(args, base, SIZE, "append", check, 60, ("--sata-fault", f"unc,lba={lba}"))
    return bitmapcheck.verdict(f"power cut at each of {points} writes of the append", bad)


# ---------------------------------------------------------------------------
# super

SPOTTED = "Spotted dirty metadata buffer"


def refused_group_volume(path, work, features, block_size):
    """A volume of one group whose bitmap shows its last free block (of the
    first 2048) used while the descriptor counts it free: the allocator
    refuses the group and reports it."""
    mkfs(path, work, features, block_size=block_size, size=16 * MIB, tree=False)
    run([DEBUGFS, "-w", "-R", "symlink /do fsync", path])
    with open(path, "rb") as f:
        vol = bytearray(f.read())
    bitmapcheck.free_block_used(vol, path)
    with open(path, "wb") as f:
        f.write(vol)


# (title, features, block size, mount options)
REFUSED = (("4 KiB blocks", "^metadata_csum", 4096, ""),
           ("4 KiB blocks, metadata_csum", "metadata_csum", 4096, ""),
           ("1 KiB blocks, data=journal", "^metadata_csum", 1024, "data=journal"),
           ("4 KiB blocks, errors=remount-ro", "^metadata_csum", 4096, "errors=remount-ro"))


def refused_first_fsync(args):
    failed = 0
    for k, (title, features, block_size, options) in enumerate(REFUSED):
        base = os.path.join(args.work, f"refused-{k}.img")
        refused_group_volume(base, args.work, features, block_size)
        if options:
            run([DEBUGFS, "-w", "-f", "-", base], stdin=f"rm do\nsymlink do fsync,{options}\n")
        with open(base, "rb") as f:
            disk, volume = disk_of(args, f"refused-{k}-disk.img", f.read(), 16 * MIB)
        console, problems = boot(args, disk, "fsync")
        if "ext4-meta: wrote" not in console or "ext4-meta: unmount 0" not in console:
            problems.append("the boot did not write, fsync and unmount: "
                            + "; ".join(re.findall(r"ext4-meta: .*", console)))
        if not re.search(r"EXT4-fs error .*(ext4_mb_generate_buddy|bad block bitmap checksum)", console):
            problems.append("the refused group was not reported")
        if SPOTTED in console:
            problems.append(re.search(rf"^.*{SPOTTED}.*$", console, re.M).group(0))
        dump = run([DUMPE2FS, "-h", volume])
        if not re.search(r"Filesystem state:\s+clean with errors", dump) or not re.search(r"ext4_(mb_generate_buddy|validate_block_bitmap)", dump):
            problems.append("the superblock does not record the error")
        failed += bitmapcheck.verdict(f"the first fsync meets a refused group, {title}", problems)
        if not problems:
            os.unlink(disk)
    cut_failed, sweeps = refused_cuts(args)
    return failed + cut_failed, len(REFUSED) + sweeps


def refused_cuts(args):
    """Power cuts at each write of the first two rows' boots: after the
    journal's replay the superblock reads, e2fsck -fn finds no more than
    the damage, and a /written whose fsync returned 0 holds its bytes."""
    failed = 0
    for k in (0, 2) if args.long else (2,):
        title, features, block_size, options = REFUSED[k]
        base = os.path.join(args.work, f"refused-cut-{k}.img")
        refused_group_volume(base, args.work, features, block_size)
        if options:
            run([DEBUGFS, "-w", "-f", "-", base], stdin=f"rm do\nsymlink do fsync,{options}\n")
        given = bitmapcheck.findings(base)

        def check(disk, volume):
            volume = recovered(disk, 16 * MIB)
            if subprocess.run([DUMPE2FS, "-h", volume], capture_output=True).returncode:
                return ["the superblock does not read"]
            found = sorted(line for line in bitmapcheck.findings(volume) - given
                           if not bitmapcheck.ABORTED_COUNTS.match(line))
            problems = [f"e2fsck: {line}" for line in found][:3]
            if "fsync 0" in open(disk + ".console").read():
                data = subprocess.run([DEBUGFS, "-c", "-R", "cat /written", volume], capture_output=True).stdout
                if data != b"w" * 200 * 1024:
                    problems.append(f"/written holds {len(data)} bytes after its fsync")
            return problems

        bad, points = cut_sweep(args, base, 16 * MIB, "fsync", check, 80)
        failed += bitmapcheck.verdict(f"power cut at each of {points} writes after the refused group, {title}", bad)
    return failed, 2 if args.long else 1


SYNCED = "ext4-meta: synced"


def cut_after_sync(args):
    """16 MiB, 1 KiB blocks, metadata_csum: /first written and synced, then
    the power cut at each write of the next file's fsync, a seeded half of
    the disk's write cache lost: the next boot mounts the volume (its
    journal replayed) and finds /first whole; with a journal e2fsck -fn
    finds the volume clean (without one the cut may tear the directory
    block the fsync writes, for fsck to repair: there the next mount must
    take the superblock)."""
    failed = 0
    kinds = (("journal", "metadata_csum", (2, 5) if args.long else (2,)),
             ("no journal", "metadata_csum,^has_journal", (2,)))
    for title, features, seeds in kinds:
        base = os.path.join(args.work, "synced.img")
        mkfs(base, args.work, features, size=16 * MIB, tree=False)
        run([DEBUGFS, "-w", "-R", "symlink /do synced", base])
        with open(base, "rb") as f:
            vol = f.read()
        script = os.path.join(args.work, "synced.script")
        for seed in seeds:
            bad = []
            # The short form cuts at every other write, from the first.
            for n in range(1, 40, 1 if args.long else 2):
                with open(script, "w") as f:
                    f.write(f'when "{SYNCED}" sata cut,after={n},mode=random,seed={seed}\n')
                disk, volume = disk_of(args, "synced-disk.img", vol, 16 * MIB)
                console, problems = boot(args, disk, "synced", ("--script", script))
                ended = "ext4-meta: unmount" in console
                if SYNCED not in console:
                    problems.append("the boot did not sync")
                again, more = boot(args, disk, "synced")
                if title == "journal":
                    problems += more
                    if "ext4-meta: again, /first holds 8192 bytes" not in again:
                        problems.append("the next boot: " + "; ".join(re.findall(r"^(?:ext4-meta|EXT4-fs).*$",
                                                                                     again, re.M)[:3]))
                    proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", volume], capture_output=True, text=True,
                                          env=fuzzcheck.TOOL_ENV)
                    if proc.returncode:
                        problems.append("e2fsck -fn: " + " / ".join(proc.stdout.splitlines()[1:4]))
                else:
                    # The cut may tear the directory block the fsync writes
                    # (fsck's to repair), not the superblock.
                    if "EXT4-fs (sda1): mounted filesystem" not in again:
                        problems.append("the next boot: " + "; ".join(re.findall(r"^EXT4-fs.*$", again, re.M)[:2]))
                if problems:
                    bad.append(f"cut at write {n}: {'; '.join(problems[:3])}")
                if ended:
                    break
            each = "each" if args.long else "every other"
            failed += bitmapcheck.verdict(f"power cut at {each} of {n} writes of an fsync after sync, half the "
                                          f"cache lost (seed {seed}), {title}", bad)
    return failed, sum(len(seeds) for _, _, seeds in kinds)


REMOUNTS = 30


def errors_while_unmounting(args):
    """64 groups of 1 KiB blocks with a journal, errors=continue, the block
    bitmap of every group but the first failing its checksum: a child
    reads /proc/fs/ext4/sda1/mb_groups, each group's first load reporting
    its error, while the parent unmounts and mounts again, 30 times.  No
    report may reach the journal once the unmount has begun destroying it
    (before, the worker writing the error started a handle on a journal
    being destroyed: "Kernel bug detected" in start_this_handle at the
    first unmount); the superblock records the errors."""
    base = os.path.join(args.work, "umount-race.img")
    mkfs(base, args.work, "metadata_csum", size=64 * MIB, tree=False, options=("-g", "1024", "-G", "1"))
    run([DEBUGFS, "-w", "-R", f"symlink /do umountrace,{REMOUNTS}", base])
    count = len(groups(base))
    run([DEBUGFS, "-w", "-f", "-", base], stdin="".join(
        f"set_bg {g} flags 0\nset_bg {g} block_bitmap_csum 0x1234\nset_bg {g} checksum calc\n"
        for g in range(1, count)))
    with open(base, "rb") as f:
        disk, volume = disk_of(args, "umount-race-disk.img", f.read(), 64 * MIB)
    console, problems = boot(args, disk, "umountrace")
    if f"ext4-meta: remounted {REMOUNTS} times" not in console or "ext4-meta: unmount 0" not in console:
        problems.append("the boot did not unmount and mount again each time: "
                        + "; ".join(re.findall(r"ext4-meta: .*", console)))
    told = len(re.findall(r"EXT4-fs error .*bad block bitmap checksum", console))
    if told < REMOUNTS:
        problems.append(f"only {told} errors reported")
    dump = run([DUMPE2FS, "-h", volume])
    if not re.search(r"Filesystem state:\s+clean with errors", dump) or not re.search(r"FS Error count:\s+[1-9]", dump):
        problems.append("the superblock does not record the errors")
    failed = bitmapcheck.verdict(f"errors reported while {REMOUNTS} unmounts destroy the journal", problems)
    if not problems:
        os.unlink(disk)
    os.unlink(base)
    return failed, 1


def super_writes(args):
    return in_parts(args, (("refused", refused_first_fsync), ("cuts", cut_after_sync),
                           ("unmounting", errors_while_unmounting)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", choices=("lazy", "unreadable", "super"))
    ap.add_argument("--long", action="store_true", help="every power-cut sweep, not only the first")
    args = ap.parse_args()
    built.need(args.qsim, args.image)
    args.budget, args.timeout = 40000000000, 600
    args.reports = fuzzcheck.kernel_reports()
    os.makedirs(args.work, exist_ok=True)
    fuzzcheck.populate(args.work)
    failed = total = 0
    for name, table in (("lazy", lazy_zeroing), ("unreadable", unreadable_bitmaps), ("super", super_writes)):
        if args.only in (None, name):
            f, t = table(args)
            failed += f
            total += t
    print(f"ext4 metadata: {total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
