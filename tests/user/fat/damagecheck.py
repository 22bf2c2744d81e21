#!/usr/bin/env python3
"""Damaged FAT16 and FAT32 volumes, walked by the kernel (fat_damage).

  damagecheck.py --qsim QSIM --images DIR --work DIR

mkfs.fat and mcopy make the volume in the first partition of a disk (512-byte
clusters), which is then damaged:
- DOTS holds 150 files, and its "." and ".." entries lack the directory
  attribute (0x10 made 0x20, as fsck.fat's "Invalid '.' entry");
- ONTOP, a directory, starts on the only cluster of ONLY.TXT (its own
  cluster freed);
- CHAINLES.BIN has no first cluster and the size 0xFFFFFFFF;
- the chain of LOOP (a directory of three clusters) goes back to its start;
- the files of BROKEN have chains that end after two clusters or lead past
  the volume.
The second partition is a small FAT32 volume whose root's chain loops.

Read-only (fat-damage-ro): DOTS and ONTOP list and read whole, with two
links each; CHAINLES.BIN reads as an error with at most the rate limit's
messages; the look-up of LOOP and the mount of the second volume fail in
time proportional to the volume, not to what 32 bits can count; a walk of
BROKEN names each file's fault at least once (by its entry's place) and
prints a bounded number of lines, and no block past the
volume is read for a chain that leads there; and not one byte of the disk
changes.
Read-write (fat-damage-rw): DOTS and ONTOP listed, the volume unmounted,
mounted again and written: every file of DOTS and ONLY.TXT still reads
through mtools, and fsck.fat -n finds nothing it did not find before.
Removal (fat-damage-rm, FAT12, FAT16 and FAT32, errors=continue): "rm -rf"
of RUNS, whose last cluster leads to UPPER.TXT's (its bytes read as an
entry whose name holds bytes no name holds), of RUNTEXT, whose last
cluster leads to PROSE.TXT's (text in long lines: most of its 32-byte
pieces have printable names, but letters in their attribute bytes), of
RUNDIR, whose last cluster leads to OTHER's first, and on FAT32 of
RUNROOT, whose last cluster leads to the root's first: each removes its
own files and nothing else, and is not removed; UPPER.TXT, PROSE.TXT and
OTHER's files still read, and fsck.fat -n finds nothing it did not find
before (but its count of RUNTEXT's bad entries, which its own removed
files leave) (before, UPPER.TXT's first byte became 0xE5 and its cluster
was freed, OTHER's files were removed, and RUNROOT's removal removed
UPPER.TXT from the root; and when only a block of mostly odd names was
condemned, RUNTEXT's removal wrote 0xE5 over five of PROSE.TXT's bytes).
Sharing (fat-damage-share, FAT12, FAT16 and FAT32, errors=continue): "rm
-rf SUB1" where SUB1's last cluster (or that of SUB1/deeper level two)
leads on into a later cluster of "many entries here" (150 files with long
names), where SUB1 holds an entry starting at a later cluster of it, or a
copy of its entry (DUPDIR), or SUB1's own entry starts at its first
cluster (beside it in the root, where ".." agrees), while a process on the
other CPU rewrites WRITER.BIN: the removal fails and says so, all 150
files still read back through mtools and are listed by the kernel, a join
seen where the chain jumps keeps SUB1's listing to its own names,
WRITER.BIN holds what was written, and fsck.fat -n finds nothing it did
not find before (before, the removal returned 0 with no message and took
135 to 150 of the files, all of them for the copy beside it).  Where a
file of SUB1 starts at a later cluster of it, at its first (file-copy, the
directory's entry copied as a file), or runs on into one of its clusters,
the file's removal fails, saying that its chain is not its alone, and SUB1
keeps it (before: more than 140 of the 150 files lost, all of them for
file-copy; and later the names went and the chain stayed).  join-fragmented is
join-2nd on a FAT32 volume whose table has more links to a cluster other
than the next than the kernel keeps, where it looks for joins a window of
clusters at a time.  The file starting in the other directory's chain is
cut to 500 bytes first: the cluster it keeps is the other directory's, and
neither its link nor the clusters after it change (before, the cut ended
the other directory's chain there and freed the rest of it).
Entries (fat-damage-entry): 5000 bytes appended to ROOTF.TXT in a FAT32
root whose label entry is padded with zero bytes and in a FAT16 root
holding a short name with a control byte reach the disk (close, sync(2),
fsync, fdatasync and syncfs return 0; before, the entry's block was
refused and the disk kept 4 bytes); in a root block of mostly junk its
entry takes no update, and the close, fsync and fdatasync fail, also
with errors=continue (fat-damage-entry-continue), where the volume stays
writable and syncfs fails too (before, the fdatasync after sync(2)
returned 0, and syncfs did).
"""
import argparse
import concurrent.futures
import importlib.util
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import parttable  # noqa: E402

MKFS = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
FSCK = shutil.which("fsck.fat") or "/sbin/fsck.fat"
MIB = 1024 * 1024
PART_START = MIB
INIT_EXIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", MTOOLS_SKIP_CHECK="1")
LAYOUTS = {16: (16 * MIB, ["-F", "16", "-s", "1"]), 32: (36 * MIB, ["-F", "32", "-s", "1"])}
LOOP_ROOT_SIZE = 2 * MIB
# Messages a walk of damaged chains may print: the volume's limit lets ten
# through in five seconds.
CHAIN_FAULTS = ("request beyond EOF", "invalid cluster chain", "invalid access to FAT")
RATE_BURST, RATE_INTERVAL_MS = 10, 5000
BROKEN_FILES = 20


def load_fuzzcheck():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzzcheck.py")
    found = importlib.util.spec_from_file_location("fuzzcheck", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


fuzzcheck = load_fuzzcheck()
Volume = fuzzcheck.Volume


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, env=ENV, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout!r}{proc.stderr!r}")
    return proc.stdout


def dot_text(k):
    return b"file %03d\n" % k


# ONLY.TXT's cluster read as directory entries: each one deleted.
ONLY_TEXT = (b"\xe5" + b"only file text, one cluster....\n"[1:]) * 16


def formatted(path, layout, src):
    """A new volume of the layout (size, mkfs.fat options) at path, and
    the folder src for the files to copy onto it."""
    size, opts = layout
    if os.path.exists(path):
        os.unlink(path)
    run([MKFS, *opts, "-C", path, str(size // 1024)])
    os.makedirs(src, exist_ok=True)
    return src


def make_volume(path, work, bits):
    """The volume of `bits`, undamaged, with its files."""
    src = formatted(path, LAYOUTS[bits], os.path.join(work, f"src{bits}"))
    run(["mmd", "-i", path, "::DOTS", "::ONTOP", "::LOOP", "::BROKEN"])

    def put(files, target):
        names = []
        for name, data in files:
            local = os.path.join(src, name)
            with open(local, "wb") as f:
                f.write(data)
            names.append(local)
        run(["mcopy", "-o", "-i", path, *names, target])

    put([(f"F{k:03d}.TXT", dot_text(k)) for k in range(150)], "::DOTS")
    put([("ONLY.TXT", ONLY_TEXT), ("CHAINLES.BIN", b"c" * 3000)], "::")
    put([(f"L{k:03d}.TXT", b"loop\n") for k in range(40)], "::LOOP")
    put([(f"B{k:02d}.BIN", bytes([k]) * 3000) for k in range(BROKEN_FILES)], "::BROKEN")


def short(name):
    """A name as its entry stores it (8.3, space-padded)."""
    base, ext = name.split(".")
    return base.ljust(8) + ext.ljust(3)


def damage(vol):
    """Damages the volume's bytes in place, each kind as listed above."""
    v = Volume(bytes(vol))

    def cluster_at(c):
        return v.data_start + (c - 2) * v.cluster

    dots = cluster_at(v.start(vol, v.find(vol, "DOTS")))
    for k in (0, 1):
        assert vol[dots + 32 * k + 11] == 0x10
        vol[dots + 32 * k + 11] = 0x20
    ontop, only = v.find(vol, "ONTOP"), v.find(vol, short("ONLY.TXT"))
    v.set_entry(vol, v.start(vol, ontop), 0)
    v.set_start(vol, ontop, v.start(vol, only))
    chainless = v.find(vol, short("CHAINLES.BIN"))
    for c in v.chain(vol, v.start(vol, chainless)):
        v.set_entry(vol, c, 0)
    v.set_start(vol, chainless, 0)
    vol[chainless + 28:chainless + 32] = (0xFFFFFFFF).to_bytes(4, "little")
    loop = v.chain(vol, v.start(vol, v.find(vol, "LOOP")))
    assert len(loop) >= 3
    v.set_entry(vol, loop[-1], loop[0])
    for k in range(BROKEN_FILES):
        chain = v.chain(vol, v.start(vol, v.find(vol, "BROKEN/" + short(f"B{k:02d}.BIN"))))
        for c in chain[2:]:
            v.set_entry(vol, c, 0)
        v.set_entry(vol, chain[1], v.clusters + 2 + k if k % 2 else 0x0FFFFFFF)
    if v.fsinfo:
        # FSINFO's free count, as the clusters freed above make it.
        free = sum(1 for c in range(2, v.clusters + 2) if v.entry(vol, c) == 0)
        vol[v.fsinfo + 488:v.fsinfo + 492] = free.to_bytes(4, "little")


def loop_root_volume(work):
    """A small FAT32 volume whose root's chain goes back to its own start."""
    path = os.path.join(work, "loop-root.img")
    if os.path.exists(path):
        os.unlink(path)
    run([MKFS, "-F", "32", "-s", "1", "-C", path, str(LOOP_ROOT_SIZE // 1024)])
    with open(path, "rb") as f:
        vol = bytearray(f.read())
    v = Volume(bytes(vol))
    root = int.from_bytes(vol[44:48], "little")
    v.set_entry(vol, root, root)
    return bytes(vol)


HOLE = 65536
ZERO_HOLE = bytes(HOLE)


def write_holes(f, data, at=0):
    """Writes DATA at AT into F, a file of zero bytes there, leaving holes
    where DATA is zero (the volumes are mostly free clusters, and each boot
    of a sweep gets a fresh disk of up to 80 MiB)."""
    for k in range(0, len(data), HOLE):
        piece = data[k:k + HOLE]
        # A compare with zeros, not a count of them: ten times as fast.
        if piece != ZERO_HOLE[:len(piece)]:
            f.seek(at + k)
            f.write(piece)


def make_disk(path, bits, vol, second):
    size = len(vol)
    with open(path, "wb") as f:
        f.truncate(PART_START + size + len(second))
    table = (f"label: dos\nstart={PART_START // 512}, size={size // 512}, type=c\n"
             f"start={(PART_START + size) // 512}, size={len(second) // 512}, type=c\n")
    parttable.write(path, table)
    with open(path, "r+b") as f:
        write_holes(f, vol, PART_START)
        write_holes(f, second, PART_START + size)


def boot(args, image, disk):
    built.need(os.path.join(args.images, image))
    cmd = [args.qsim, "--budget", "100000000000", "--stop-at-panic", "--sata0", disk,
           os.path.join(args.images, image)]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        out, err = proc.stdout, proc.stderr
    except subprocess.TimeoutExpired as e:
        out, err = e.stdout or b"", b"qsim: host timeout"
    console = out.decode("utf-8", "replace").replace("\r\n", "\n")
    # A kernel line printed in the middle of one of the program's goes
    # after it.
    while True:
        joined = re.sub(r"^(fat-damage: [^\n]*?)(FAT-fs \([^)\n]*\): [^\n]*)\n([^\n]*)$", r"\1\3\n\2", console,
                        flags=re.M)
        if joined == console:
            break
        console = joined
    stderr = err.decode("utf-8", "replace").strip()
    with open(disk + ".console", "w") as f:
        f.write(console + "\n--- stderr ---\n" + stderr)
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}")
    for text in ("fat-damage: done", INIT_EXIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    # "attempt to access beyond end of device": a chain led past the volume.
    for bad in ("Oops", "WARNING:", "BUG:", "beyond end of device"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    return console, problems


def finding(console, pattern):
    m = re.search(pattern, console, re.M)
    return m.groups() if m else None


def between(console, first, last):
    start = console.find(first)
    end = console.find(last, start)
    return console[start:end] if start >= 0 and end >= 0 else ""


def check_dirs(console, when):
    problems = []
    dots = finding(console, rf"^fat-damage: {when}: DOTS lists (-?\d+) names, (-?\d+) readable, (-?\d+) links$")
    if dots is None or int(dots[0]) < 150 or int(dots[1]) != 150 or int(dots[2]) < 2:
        problems.append(f"{when}: DOTS (names, files read back, links) is {dots}, not at least 150, 150, 2")
    ontop = finding(console, rf"^fat-damage: {when}: ONTOP lists (-?\d+) names, (-?\d+) links$")
    if ontop is None or int(ontop[0]) != 0 or int(ontop[1]) < 2:
        problems.append(f"{when}: ONTOP (names, links) is {ontop}, not 0 names and at least 2 links")
    return problems


def read_only(args, work, bits, vol, second):
    disk = os.path.join(work, f"ro{bits}.img")
    make_disk(disk, bits, vol, second)
    with open(disk, "rb") as f:
        before = f.read()
    console, problems = boot(args, "user-fat-damage-ro.elf", disk)
    with open(disk, "rb") as f:
        after = f.read()
    if after != before:
        changed = [k for k in range(0, len(before), 512) if before[k:k + 512] != after[k:k + 512]]
        problems.append(f"the read-only mount changed {len(changed)} sectors of the disk, from byte {changed[0]}")
    problems += check_dirs(console, "read-only")
    chainless = finding(console, r"^fat-damage: CHAINLES.BIN of (-?\d+) bytes reads (-?\d+)$")
    if chainless != ("4294967295", "-5"):
        problems.append(f"CHAINLES.BIN (size, read) is {chainless}, not 4294967295 and -5 (EIO)")
    said = between(console, "fat-damage: reading CHAINLES.BIN", "fat-damage: CHAINLES.BIN of")
    beyond = said.count("request beyond EOF")
    if not 1 <= beyond <= 1 + RATE_BURST:
        problems.append(f"the read of CHAINLES.BIN printed {beyond} \"request beyond EOF\" lines")
    # A walk that counts to 0xFFFFFFFF >> 9 takes seconds; one bounded by
    # the volume's clusters, a few hundred milliseconds at most.
    loop = finding(console, r"^fat-damage: LOOP stat (-?\d+) in (\d+) ms$")
    if loop is None or loop[0] != "-5" or int(loop[1]) > 500:
        problems.append(f"LOOP's look-up (result, ms) is {loop}, not -5 (EIO) within 500 ms")
    root = finding(console, r"^fat-damage: sda2 mount (-?\d+) in (\d+) ms$")
    if root is None or root[0] == "0" or int(root[1]) > 500:
        problems.append(f"the mount of the looping root (result, ms) is {root}, not refused within 500 ms")
    walked = finding(console, r"^fat-damage: BROKEN walked: (\d+) files, (\d+) errors in (\d+) ms$")
    if walked is None or walked[0] != "20" or int(walked[1]) < 20:
        problems.append(f"the walk of BROKEN (files, errors, ms) is {walked}, not 20 files with 20 errors")
    else:
        # Each file's fault is named (by its entry's place, i_pos) at least
        # once, and the rate limit holds back the repeats.
        said = between(console, "fat-damage: walking BROKEN", "fat-damage: BROKEN walked")
        lines = sum(said.count(fault) for fault in CHAIN_FAULTS)
        allowed = BROKEN_FILES + RATE_BURST * (1 + int(walked[2]) // RATE_INTERVAL_MS)
        if not 1 <= lines <= allowed:
            problems.append(f"the walk of BROKEN printed {lines} chain faults in {walked[2]} ms, "
                            f"not 1 to {allowed}")
        v = Volume(vol)
        unnamed = [k for k in range(BROKEN_FILES)
                   if f"(i_pos {v.find(vol, 'BROKEN/' + short(f'B{k:02d}.BIN')) // 32})" not in said]
        if unnamed:
            problems.append(f"the walk of BROKEN named no fault of {len(unnamed)} of its {BROKEN_FILES} files, "
                            f"B{unnamed[0]:02d}.BIN the first")
    return console, problems


def damaged_volume(work, bits):
    path = os.path.join(work, f"fat{bits}.img")
    make_volume(path, work, bits)
    with open(path, "rb") as f:
        vol = bytearray(f.read())
    damage(vol)
    return bytes(vol)


def fsck_lines(vol):
    """What fsck.fat -n finds, without its first line and its summary."""
    proc = subprocess.run([FSCK, "-n", vol], capture_output=True, text=True, env=ENV)
    return [line for line in proc.stdout.splitlines()[1:] if line.strip() and not line.startswith(vol + ":")]


def first_partition(disk, size, path):
    """The disk's first partition, of size bytes, copied into a file at path."""
    with open(disk, "rb") as f:
        f.seek(PART_START)
        now = f.read(size)
    with open(path, "wb") as f:
        f.truncate(size)
        write_holes(f, now)
    return path


def boot_written(args, work, image, disk, vol, name, allowed=()):
    """Boots the image on the disk that holds vol in its first partition:
    the console, the problems (with what fsck.fat -n finds that it did not
    before, but lines holding one of `allowed`), and the volume afterwards
    in a file of its own."""
    part = os.path.join(work, f"{name}-before.img")
    with open(part, "wb") as f:
        f.truncate(len(vol))
        write_holes(f, vol)
    found_before = set(fsck_lines(part))
    console, problems = boot(args, image, disk)
    part = first_partition(disk, len(vol), os.path.join(work, f"{name}-after.img"))
    new = [line for line in fsck_lines(part) if line not in found_before and not any(a in line for a in allowed)]
    if new:
        problems.append("fsck.fat -n finds what it did not before the boot:\n      " + "\n      ".join(new))
    return console, problems, part


def read_write(args, work, bits, vol, second):
    disk = os.path.join(work, f"rw{bits}.img")
    make_disk(disk, bits, vol, second)
    console, problems, part = boot_written(args, work, "user-fat-damage-rw.elf", disk, vol, f"rw{bits}")
    problems += check_dirs(console, "first mount") + check_dirs(console, "second mount")
    missing = unread(part, {f"DOTS/F{k:03d}.TXT": dot_text(k) for k in range(150)})
    if missing:
        problems.append(f"{len(missing)} files of DOTS no longer read back, the first {missing[0][5:]}")
    if mread(part, "ONLY.TXT") != ONLY_TEXT:
        problems.append("ONLY.TXT no longer reads back")
    return console, problems


RM_LAYOUTS = {12: (1 * MIB, ["-F", "12", "-s", "1"]), 16: (16 * MIB, ["-F", "16", "-s", "1"]),
              32: (36 * MIB, ["-F", "32", "-s", "1"])}
RM_OWN, RM_OTHER = 5, 40
# Text of long lines, one cluster: most of its 32-byte pieces have names of
# printable bytes; what marks them as no entries is their attribute bytes.
PROSE = (b"The quick brown fox jumps over the lazy dog and keeps on running through the long field until "
         b"sunset.\n" * 5)[:512]


def rm_dirs(bits):
    """The directories removed, each with what its chain is led into: a
    file, another directory, and on FAT32 the root's first cluster (None),
    which has no "." entry."""
    return ((("RUNS", short("UPPER.TXT")), ("RUNTEXT", short("PROSE.TXT")), ("RUNDIR", "OTHER")) +
            ((("RUNROOT", None),) if bits == 32 else ()))


def removal_volume(path, work, bits):
    """The directories of rm_dirs with RM_OWN files each, their chains led
    on into UPPER.TXT, OTHER (RM_OTHER files) and the FAT32 root as one
    changed FAT entry does."""
    src = formatted(path, RM_LAYOUTS[bits], os.path.join(work, f"rm{bits}"))
    dirs = rm_dirs(bits)
    run(["mmd", "-i", path, *(f"::{name}" for name, _ in dirs), "::OTHER"])
    for target, files in (("::", [("UPPER.TXT", b"b\n"), ("PROSE.TXT", PROSE)]),
                          ("::OTHER", [(f"O{k:03d}.TXT", b"other %d\n" % k) for k in range(RM_OTHER)]),
                          *((f"::{name}", [(f"{name[0]}{name[-1]}{k}.TXT", b"%s %d\n" % (name.lower().encode(), k))
                                           for k in range(RM_OWN)]) for name, _ in dirs)):
        names = []
        for name, data in files:
            names.append(os.path.join(src, name))
            with open(names[-1], "wb") as f:
                f.write(data)
        run(["mcopy", "-o", "-i", path, *names, target])
    with open(path, "rb") as f:
        vol = bytearray(f.read())
    v = Volume(bytes(vol))
    for dirname, into in dirs:
        chain = v.chain(vol, v.start(vol, v.find(vol, dirname)))
        into_start = int.from_bytes(vol[44:48], "little") if into is None else v.start(vol, v.find(vol, into))
        v.set_entry(vol, chain[-1], into_start)
    return bytes(vol)


def removal(args, work, bits, second):
    vol = removal_volume(os.path.join(work, f"rm{bits}.img"), work, bits)
    disk = os.path.join(work, f"rm{bits}-disk.img")
    make_disk(disk, bits, vol, second)
    # fsck.fat counts RUNTEXT's entries, its own removed ones among them.
    console, problems, part = boot_written(args, work, "user-fat-damage-rm.elf", disk, vol, f"rm{bits}",
                                           allowed=("Has a large number of bad entries",))
    for name, _ in rm_dirs(bits):
        got = finding(console, rf"^fat-damage: rm -rf {name}: (\d+) listed, (\d+) removed, rmdir (-?\d+)$")
        if got is None or int(got[1]) != RM_OWN or got[2] == "0":
            problems.append(f"rm -rf {name} (listed, removed, rmdir) is {got}, not {RM_OWN} removed and the "
                            "directory kept")
    if mread(part, "UPPER.TXT") != b"b\n":
        problems.append(f"UPPER.TXT reads {mread(part, 'UPPER.TXT')!r}, not b'b\\n'")
    if mread(part, "PROSE.TXT") != PROSE:
        problems.append(f"PROSE.TXT reads {mread(part, 'PROSE.TXT')!r}")
    missing = unread(part, {f"OTHER/O{k:03d}.TXT": b"other %d\n" % k for k in range(RM_OTHER)})
    if missing:
        problems.append(f"{len(missing)} files of OTHER no longer read back, the first {missing[0][6:]}")
    return console, problems


APPENDED = bytes(ord("a") + k % 26 for k in range(5000))
ROOTF = b"four"
# The entry rows: a root whose block holds, beside ROOTF.TXT, a label
# padded with zero bytes (FAT32, entry 0), a short name holding a control
# byte (FAT16, entry 1), or mostly bytes no entry holds (FAT16, entries 1
# to 12).  ROOTF.TXT takes the 5000 bytes appended in the first two; in the
# third its entry takes no update, and the calls say so (the disk may hold
# the chain grown for the bytes, which fsck.fat cuts to the entry's size),
# the fourth too with errors=continue, where the volume stays writable.
ENTRY_ROWS = (("label", 32, True), ("odd", 16, True), ("junk", 16, False), ("junk-continue", 16, False))
GROWN_CHAIN = ("/ROOTF.TXT", "File size is 4 bytes, cluster chain length is", "Truncating file to 4 bytes",
               "Dirty bit is set", "removing dirty bit")


def entry_volume(path, work, row, bits):
    src = formatted(path, RM_LAYOUTS[bits][:1] + (RM_LAYOUTS[bits][1] + (["-n", "LBL"] if row == "label" else []),),
                    os.path.join(work, f"entry-{row}"))
    names = [("ROOTF.TXT", ROOTF)] + ([("ODD.TXT", b"odd\n")] if row == "odd" else [])
    for name, data in names:
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    run(["mcopy", "-o", "-i", path, *(os.path.join(src, name) for name, _ in names), "::"])
    with open(path, "rb") as f:
        vol = bytearray(f.read())
    v = Volume(bytes(vol))
    root = v.dirents
    if row == "label":
        assert vol[root[0] + 11] == 0x08 and vol[root[0]:root[0] + 3] == b"LBL"
        vol[root[0] + 3:root[0] + 11] = bytes(8)
        assert vol[root[1]:root[1] + 11] == short("ROOTF.TXT").encode()
    elif row == "odd":
        assert vol[root[1]:root[1] + 11] == short("ODD.TXT").encode()
        vol[root[1] + 3] = 0x01
    else:
        for k in range(1, 13):
            vol[root[k]:root[k] + 32] = b"\x01" * 32
    return bytes(vol)


def entry_row(args, work, row, bits, kept, second):
    vol = entry_volume(os.path.join(work, f"entry-{row}.img"), work, row, bits)
    disk = os.path.join(work, f"entry-{row}-disk.img")
    make_disk(disk, bits, vol, second)
    image = "user-fat-damage-entry-continue.elf" if row.endswith("-continue") else "user-fat-damage-entry.elf"
    console, problems, part = boot_written(args, work, image, disk, vol, f"entry-{row}", () if kept else GROWN_CHAIN)
    got = finding(console, r"^fat-damage: append: write (-?\d+) close (-?\d+) sync (-?\d+) fsync (-?\d+) "
                           r"fdatasync (-?\d+) syncfs (-?\d+) close (-?\d+)$")
    data = mread(part, "ROOTF.TXT")
    if kept:
        if got != ("5000", "0", "0", "0", "0", "0", "0"):
            problems.append(f"the append (write, close, sync, fsync, fdatasync, syncfs, close) returned {got}, not "
                            "5000 and 0s")
        if "FAT-fs (sda1): error" in console:
            problems.append("the volume reported an error")
        if data != ROOTF + APPENDED:
            problems.append(f"ROOTF.TXT holds {None if data is None else len(data)} bytes, not {len(ROOTF + APPENDED)}")
    else:
        # A volume the refusal turned read-only has nothing for syncfs to write.
        synced = got[3:6] if got and row.endswith("-continue") else got[3:5] if got else ()
        if got is None or got[0] != "5000" or got[1] != "-5" or any(int(r) >= 0 for r in synced):
            problems.append(f"the append (write, close, sync, fsync, fdatasync, syncfs, close) returned {got}, not "
                            "5000 with the close failing with EIO and the fsync, fdatasync and (on the volume still "
                            "writable) syncfs failing")
        if "takes no update: the disk keeps its old size, clusters and times" not in console:
            problems.append("no message says that ROOTF.TXT's entry takes no update")
        if data != ROOTF:
            problems.append(f"ROOTF.TXT reads {data!r}, not {ROOTF!r}")
    if not problems:
        drop_row_files(work, f"entry-{row}")
    return console, problems


MANY = "many entries here"
MANY_FILES = 150


def many_name(k):
    return f"file with a long name {k:03d}.txt"


def many_text(k):
    return b"many %03d\n" % k


# The sharing rows: SUB1's last cluster (or that of SUB1/deeper level two)
# led on into the cluster of the given index in MANY's chain (the second
# one follows MANY's first with a jump, which only a read of the table
# finds; the later ones run on from the one below them), an entry NEWDIR
# in SUB1 starting at a later cluster of MANY, MANY's own entry copied
# into SUB1 as DUPDIR, and SUB1's own entry made to start at MANY's first
# cluster (copy-beside: a copy in MANY's own parent, whose ".." agrees).
# The file rows: a file entry NEWFILE.TXT of 1000 bytes in SUB1 starting
# at MANY's second cluster (or at its first: file-copy), and a file of SUB1
# whose last cluster leads on into MANY's third; "rm -rf SUB1" removes SUB1 and its
# names, says that the file's chain is not its alone, and frees none of
# MANY's clusters.  "rm -rf SUB1" must leave all of MANY's files, and
# WRITER.BIN, rewritten meanwhile on the other CPU, must hold what was
# written.
SHARE_ROWS = (("join-2nd", "SUB1", 1), ("join-3rd", "SUB1", 2), ("join-deeper", "SUB1/DEEPER~1", 4),
              ("start-later", "NEWDIR", 3), ("copy", "DUPDIR", 0), ("copy-beside", "SUB1", 0),
              ("file-start-later", "NEWFILE TXT", 1), ("file-joins", "SUB1/OWNFIL~1TXT", 2),
              ("join-fragmented", "SUB1", 1), ("file-copy", "NEWFILE TXT", 0))
# The widths each row runs on: the joins and the copies on all three, the
# others on one or two.
SHARE_WIDTHS = {"join-deeper": (16,), "start-later": (32,), "file-start-later": (12, 32), "file-joins": (16,),
                "join-fragmented": (32,), "file-copy": (16,)}
# join-fragmented: join-2nd on a FAT32 volume whose table holds more links
# to a cluster other than the next one than the kernel keeps (FRAG.BIN, a
# file over most of the free clusters in the order 0, 2, 4, ..., 1, 3, ...),
# where it looks for the clusters two chains reach a window at a time.
FRAGMENTED_LAYOUT = (72 * MIB, ["-F", "32", "-s", "1"])
KERNEL_LINKS_KEPT = 1 << 17
FRAG_LEFT_FREE = 4096   # for WRITER.BIN
NEWFILE_SIZE = 1000
SUB1_NAMES = 6   # its own five files and "deeper level two"


def fragment(vol, v):
    """Makes FRAG.BIN, of one cluster, run over the free clusters but the
    last FRAG_LEFT_FREE, each link skipping one: the links to a cluster
    other than the next one, which must be more than the kernel keeps."""
    frag = v.find(vol, "FRAG    BIN")
    free = [c for c in range(2, v.clusters + 2) if v.entry(vol, c) == 0][:-FRAG_LEFT_FREE]
    chain = [v.start(vol, frag)] + free[0::2] + free[1::2]
    for at, to in zip(chain, chain[1:]):
        v.set_entry(vol, at, to)
    v.set_entry(vol, chain[-1], 0x0FFFFFFF)
    struct.pack_into("<I", vol, frag + 28, len(chain) * v.cluster)
    links = sum(1 for c in range(2, v.clusters + 2) if 2 <= v.entry(vol, c) < v.clusters + 2 and
                v.entry(vol, c) != c + 1)
    assert links > KERNEL_LINKS_KEPT, links


def put_files(path, src, groups):
    """mcopy's the files of each (target folder, [(name, bytes)]) group
    onto the volume at path, from a folder of src of their own."""
    for target, files in groups:
        folder = os.path.join(src, (target[2:] or "root").replace("/", "_"))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in files:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        run(["mcopy", "-o", "-i", path, *(os.path.join(folder, name) for name, _ in files), target])


SHARE_BASES = {}
SHARE_BASES_LOCK = threading.Lock()


def share_base(path, work, bits, fragmented):
    """The sharing rows' volume before its damage, made once a width (and
    once for join-fragmented), not once a row: the rows differ only in
    their damage."""
    with SHARE_BASES_LOCK:
        key = (bits, fragmented)
        if key not in SHARE_BASES:
            SHARE_BASES[key] = share_base_made(path, work, bits, fragmented)
            os.unlink(path)
        return SHARE_BASES[key]


def share_base_made(path, work, bits, fragmented):
    src = formatted(path, FRAGMENTED_LAYOUT if fragmented else RM_LAYOUTS[bits], os.path.join(work, f"share{bits}"))
    run(["mmd", "-i", path, f"::{MANY}", "::SUB1", "::SUB1/deeper level two"])
    if fragmented:
        frag = os.path.join(src, "FRAG.BIN")
        with open(frag, "wb") as f:
            f.write(b"f")
        run(["mcopy", "-o", "-i", path, frag, "::"])
    put_files(path, src, ((f"::{MANY}", [(many_name(k), many_text(k)) for k in range(MANY_FILES)]),
                          ("::SUB1", [(f"own file {k}.txt", b"own %d\n" % k) for k in range(5)]),
                          ("::SUB1/deeper level two", [(f"deep file {k}.txt", b"deep %d\n" % k) for k in range(3)])))
    with open(path, "rb") as f:
        return f.read()


def share_volume(path, work, bits, row):
    fragmented = row[0] == "join-fragmented"
    vol = bytearray(share_base(path, work, bits, fragmented))
    v = Volume(bytes(vol))
    many = v.find(vol, "MANYEN~1")
    many_chain = v.chain(vol, v.start(vol, many))
    assert len(many_chain) > 5
    name, into, index = row
    sub1 = v.start(vol, v.find(vol, "SUB1"))
    if name.startswith("join") or name.startswith("file-joins"):
        chain = v.chain(vol, v.start(vol, v.find(vol, into)))
        v.set_entry(vol, chain[-1], many_chain[index])
    elif name == "copy-beside":
        v.set_start(vol, v.find(vol, into), many_chain[index])
    else:
        free = next(d for d in v.entries_of(vol, sub1) if vol[d] == 0)
        vol[free:free + 32] = vol[many:many + 32]
        vol[free:free + 11] = into.ljust(11).encode()
        if name.startswith("file"):
            vol[free + 11] = 0x20
            vol[free + 28:free + 32] = NEWFILE_SIZE.to_bytes(4, "little")
        if index:
            v.set_start(vol, free, many_chain[index])
    if fragmented:
        fragment(vol, v)
    return bytes(vol)


def share_row(args, work, bits, row, second):
    name = row[0]
    vol = share_volume(os.path.join(work, f"share{bits}-{name}.img"), work, bits, row)
    disk = os.path.join(work, f"share{bits}-{name}-disk.img")
    make_disk(disk, bits, vol, second)
    # SUB1's own clusters, which its entry no longer names, are lost before
    # the boot already: the free count fsck.fat gives moves with the writer.
    allowed = ("Free cluster summary wrong",) if name == "copy-beside" else ()
    console, problems, part = boot_written(args, work, "user-fat-damage-share.elf", disk, vol, f"share{bits}-{name}",
                                           allowed)
    got = finding(console, r"^fat-damage: rm -rf SUB1: (\d+) removed, (\d+) failed, SUB1 (\w+)$")
    file_row = name.startswith("file")
    if file_row:
        # The file whose chain is not its alone keeps its name and chain:
        # its removal fails, and so does SUB1's.
        if got is None or got[1] == "0" or got[2] != "kept":
            problems.append(f"rm -rf SUB1 (removed, failed, SUB1) is {got}, not with failures and SUB1 kept")
        if "is not the file's alone" not in console:
            problems.append("no error says that the file's chain is not its alone")
        if name in ("file-start-later", "file-copy") and \
                finding(console, r"^fat-damage: NEWFILE.TXT cut to 500 bytes: (-?\d+)$") is None:
            problems.append("NEWFILE.TXT was not cut to 500 bytes")
    elif got is None or got[1] == "0" or got[2] != "kept":
        problems.append(f"rm -rf SUB1 (removed, failed, SUB1) is {got}, not with failures and SUB1 kept")
    if "FAT-fs (sda1): error" not in console:
        problems.append("no error was reported")
    listed = finding(console, rf"^fat-damage: {MANY} lists (-?\d+) names$")
    if listed != (str(MANY_FILES),):
        problems.append(f"{MANY} lists {listed} names afterwards, not {MANY_FILES}")
    # A join into a cluster that follows the one below it is seen by the
    # walk, which ends there: MANY's files are not SUB1's to list at all.
    walk_sees = name.startswith("join") and row[2] > 1
    renamed = finding(console, r"^fat-damage: renames through (.+): out (-?\d+), over (-?\d+), the directory (-?\d+)$")
    if not walk_sees and not file_row and (renamed is None or "0" in renamed[1:]):
        problems.append(f"the renames through SUB1 (seen through, out, over, the directory) are {renamed}, not all "
                        "refused")
    if walk_sees and row[1] == "SUB1":
        sub1 = finding(console, r"^fat-damage: SUB1 lists (-?\d+) names$")
        if sub1 != (str(SUB1_NAMES),):
            problems.append(f"SUB1 lists {sub1} names, not its own {SUB1_NAMES}")
    appended = finding(console, r"^fat-damage: the writer appended (-?\d+) bytes$")
    data = mread(part, "WRITER.BIN")
    if appended is None or data is None or len(data) != int(appended[0]) or \
            data != b"".join(bytes([k & 0xFF]) * 512 for k in range(512))[:len(data)]:
        problems.append(f"WRITER.BIN ({None if data is None else len(data)} bytes) does not hold what the writer on "
                        f"the other CPU appended ({appended})")
    out = os.path.join(work, f"share{bits}-{name}-many")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run(["mcopy", "-s", "-n", "-i", part, f"::{MANY}", out], capture_output=True, env=ENV)
    lost = [k for k in range(MANY_FILES) if not os.path.exists(os.path.join(out, MANY, many_name(k))) or
            open(os.path.join(out, MANY, many_name(k)), "rb").read() != many_text(k)]
    if lost:
        problems.append(f"{len(lost)} of {MANY}'s files no longer read back, the first {many_name(lost[0])!r}")
    if not problems:
        drop_row_files(work, f"share{bits}-{name}")
    return console, problems


# The shapes: one base volume of each width, one damage each (a FAT entry,
# or a copied entry with the ".." of the directory it names changed to
# agree), and SUB1 removed (or its file rewritten) right after the mount
# and after a walk of the whole volume; the objects outside SUB1 must keep
# every cluster, link and byte (but the access dates of entries).
RANDOM = random.Random(100).randbytes(20000)
ZEROS = bytes(65536)
TEXT_FILE = "TEXTFI~1TXT"
PROTECTED = ("MANYEN~1", "RANDOM~1BIN", "ZEROS   BIN", "OTHER   TXT", "OTHERD")
ORIG_FILES = 20
# OTHERD/ORIG/INNER's one file: a subdirectory of a copied directory.
INNER_TEXT = b"inner\n"
SHAPE_MODES = {"rm": "user-fat-damage-shapes.elf", "walk": "user-fat-damage-shapes-walk.elf",
               "sub1-walk": "user-fat-damage-shapes-sub1-walk.elf",
               "ro": "user-fat-damage-shapes-ro.elf", "rewrite": "user-fat-damage-shapes-rewrite.elf"}


# The shapes' bases: the widths of the removal rows, and a FAT32 volume of
# 80 MiB of 512-byte clusters, whose table of 640 KiB the kernel does not
# read (as on real cards): no record of its links or first clusters.
SHAPE_LAYOUTS = dict(RM_LAYOUTS, **{"32-large": (80 * MIB, ["-F", "32", "-s", "1"])})


def shapes_base(path, work, bits):
    src = formatted(path, SHAPE_LAYOUTS[bits], os.path.join(work, f"shapes{bits}"))
    run(["mmd", "-i", path, f"::{MANY}", "::SUB1", "::SUB1/deeper level two", "::OTHERD", "::OTHERD/ORIG",
         "::OTHERD/ORIG/INNER"])
    put_files(path, src, ((f"::{MANY}", [(many_name(k), many_text(k)) for k in range(MANY_FILES)]),
                          ("::", [("random-data-block.bin", RANDOM), ("zeros.bin", ZEROS), ("OTHER.TXT", b"other\n")]),
                          ("::SUB1", [("text file.txt", b"text\n" * 20)] +
                           [(f"own file {k}.txt", b"own %d\n" % k) for k in range(2)]),
                          ("::SUB1/deeper level two", [(f"deep file {k}.txt", b"deep %d\n" % k) for k in range(3)]),
                          ("::OTHERD/ORIG", [(f"orig{k:02d}.txt", b"orig %d\n" % k) for k in range(ORIG_FILES)]),
                          ("::OTHERD/ORIG/INNER", [("inner.txt", INNER_TEXT)])))
    with open(path, "rb") as f:
        return f.read()


def copy_into_sub1(vol, v, what, name, attr=None, size=None):
    """Copies the short entry of `what` into SUB1's first never-used slot."""
    entry = v.find(vol, what)
    free = next(d for d in v.entries_of(vol, v.start(vol, v.find(vol, "SUB1"))) if vol[d] == 0)
    vol[free:free + 32] = vol[entry:entry + 32]
    vol[free:free + 11] = name.ljust(11).encode()
    if attr is not None:
        vol[free + 11] = attr
    if size is not None:
        vol[free + 28:free + 32] = size.to_bytes(4, "little")


def many_dotdot_to_sub1(vol, v):
    many = v.data_start + (v.start(vol, v.find(vol, "MANYEN~1")) - 2) * v.cluster
    assert vol[many + 32:many + 34] == b".."
    v.set_start(vol, many + 32, v.start(vol, v.find(vol, "SUB1")))


def orig_copied_into_sub1(vol, v):
    """OTHERD/ORIG's entry copied into SUB1 as DUPDIR and ORIG's ".." set to
    SUB1: a copy in a directory that is not above the original."""
    copy_into_sub1(vol, v, "OTHERD/ORIG", "DUPDIR")
    orig = v.data_start + (v.start(vol, v.find(vol, "OTHERD/ORIG")) - 2) * v.cluster
    assert vol[orig + 32:orig + 34] == b".."
    v.set_start(vol, orig + 32, v.start(vol, v.find(vol, "SUB1")))


def orig_copied_into_root(vol, v):
    """OTHERD/ORIG's entry copied into the root as SUB1 (SUB1 itself renamed
    SUB1OLD) and ORIG's ".." set to the root: a copy whose ".." agrees,
    whose first entry is the subdirectory INNER, so that "rm -rf SUB1"
    starts two levels below it."""
    sub1 = v.find(vol, "SUB1")
    vol[sub1:sub1 + 11] = b"SUB1OLD    "
    root = v.dirents if v.bits != 32 else v.entries_of(vol, struct.unpack_from("<I", vol, 44)[0])
    free = next(d for d in root if vol[d] == 0)
    orig = v.find(vol, "OTHERD/ORIG")
    vol[free:free + 32] = vol[orig:orig + 32]
    vol[free:free + 11] = b"SUB1       "
    dots = v.data_start + (v.start(vol, orig) - 2) * v.cluster
    assert vol[dots + 32:dots + 34] == b".."
    v.set_start(vol, dots + 32, 0)


def bad_mark(v):
    return {12: 0xFF7, 16: 0xFFF7, 32: 0x0FFFFFF7}[v.bits]


def free_chain_of(vol, v, entry):
    """The chain the entry names freed in the table (and FSINFO's count)."""
    chain = v.chain(vol, v.start(vol, entry))
    for c in chain:
        v.set_entry(vol, c, 0)
    if v.fsinfo:
        free = struct.unpack_from("<I", vol, v.fsinfo + 488)[0]
        struct.pack_into("<I", vol, v.fsinfo + 488, free + len(chain))


def text_file_from(vol, v, cluster, size=None):
    """SUB1's text file made to start at `cluster`, its own chain freed (in
    FSINFO's count too): the entry is all the damage."""
    text = v.find(vol, "SUB1/" + TEXT_FILE)
    free_chain_of(vol, v, text)
    v.set_start(vol, text, cluster)
    if size is not None:
        vol[text + 28:text + 32] = size.to_bytes(4, "little")


def own_file_made_dir(vol, v, cluster):
    """SUB1's "own file 0.txt" made a directory starting at `cluster`, its
    own chain freed; with None it keeps its first cluster, whose entry is
    freed."""
    entry = v.find(vol, "SUB1/OWNFIL~1TXT")
    free_chain_of(vol, v, entry)
    vol[entry + 11] = 0x10
    vol[entry + 28:entry + 32] = bytes(4)
    if cluster is not None:
        v.set_start(vol, entry, cluster)


def join(vol, v, chain_of, into):
    v.set_entry(vol, v.chain(vol, v.start(vol, v.find(vol, chain_of)))[-1], v.start(vol, v.find(vol, into)))


SHAPES = (
    ("file-into-dir", lambda vol, v: join(vol, v, "SUB1/" + TEXT_FILE, "MANYEN~1"), ("rm", "walk", "rewrite")),
    ("file-into-file", lambda vol, v: join(vol, v, "SUB1/" + TEXT_FILE, "RANDOM~1BIN"), ("rm", "walk", "rewrite")),
    ("file-copy", lambda vol, v: copy_into_sub1(vol, v, "RANDOM~1BIN", "DUPFILE BIN"), ("rm", "walk")),
    ("dir-into-zeros", lambda vol, v: join(vol, v, "SUB1", "ZEROS   BIN"), ("rm", "walk")),
    ("deeper-into-file", lambda vol, v: join(vol, v, "SUB1/DEEPER~1", "RANDOM~1BIN"), ("rm", "walk")),
    ("dir-copy-dotdot", lambda vol, v: (copy_into_sub1(vol, v, "MANYEN~1", "DUPDIR"), many_dotdot_to_sub1(vol, v)),
     ("rm", "walk", "ro")),
    ("file-copy-dotdot", lambda vol, v: (copy_into_sub1(vol, v, "MANYEN~1", "DUPFILE", 0x20, 8192),
                                         many_dotdot_to_sub1(vol, v)), ("rm", "walk")),
    # Walked through SUB1 alone, the copy is looked up before ORIG's inode
    # is in memory or the table read: what is cached then must not let
    # the removal on into ORIG/INNER.
    ("dir-copy-elsewhere", orig_copied_into_sub1, ("rm", "walk", "sub1-walk")),
    # OTHERD's entry copied into SUB1: "rm -rf" must not go on through the
    # copy into OTHERD/ORIG, whose entry, chain and ".." are sound.
    ("dir-copy-subdir", lambda vol, v: copy_into_sub1(vol, v, "OTHERD", "DUPDIR"), ("rm", "walk")),
    # The copy in the root: its first removal is of a file in INNER, whose
    # own check passes; the copy's must come before it.
    ("dir-copy-in-root", orig_copied_into_root, ("rm", "walk")),
    # A first cluster no chain can start at (cluster 1, the bad-cluster mark,
    # past the volume's last): refused with the chains removed before it
    # freed, also where the refusal makes the volume read-only.
    ("file-head-1", lambda vol, v: text_file_from(vol, v, 1), ("ro",)),
    ("file-head-bad", lambda vol, v: text_file_from(vol, v, bad_mark(v)), ("ro",)),
    ("file-head-past", lambda vol, v: text_file_from(vol, v, v.clusters + 7), ("ro",)),
    # A size and no chain at all.
    ("file-no-head-sized", lambda vol, v: text_file_from(vol, v, 0, 30000), ("rm",)),
    # A directory's only cluster marked bad in the table, in place of its
    # chain's end: freeing it would give a bad cluster to the next file.
    ("dir-marked-bad", lambda vol, v: v.set_entry(vol, v.start(vol, v.find(vol, "SUB1/DEEPER~1")), bad_mark(v)),
     ("rm",)),
    ("file-marked-bad", lambda vol, v: v.set_entry(vol, v.chain(vol, v.start(vol, v.find(vol, "SUB1/" + TEXT_FILE)))[-1],
                                                   bad_mark(v)), ("rm",)),
    # "own file 0.txt" made a directory whose chain the look-up after the
    # removals in "deeper level two" cannot follow: its first cluster past
    # the volume's last, or its only cluster's entry free.  The removals'
    # frees go to the disk before the volume turns read-only.
    ("dir-head-past", lambda vol, v: own_file_made_dir(vol, v, v.clusters + 7), ("ro",)),
    ("dir-head-free", lambda vol, v: own_file_made_dir(vol, v, None), ("ro",)),
)


def protected_clusters(vol, v):
    """The clusters of the objects outside SUB1 (the files and directories
    below them too), each with its table entry, and whether it holds
    directory entries."""
    out = {}
    todo = [v.find(vol, name) for name in PROTECTED]
    while todo:
        d = todo.pop()
        is_dir = bool(vol[d + 11] & 0x10)
        chain = v.chain(vol, v.start(vol, d))
        if chain and chain[0] in out:
            continue
        for c in chain:
            out[c] = is_dir
        if is_dir:
            todo += [e for e in v.entries_of(vol, v.start(vol, d))
                     if vol[e] not in (0, 0xE5, 0x2E) and vol[e + 11] != 0x0F]
    return out


def shape_row(args, work, bits, base, shape, mode, second):
    name, patch, _ = shape
    row = f"shape{bits}-{name}-{mode}"
    vol = bytearray(base)
    v = Volume(bytes(vol))
    patch(vol, v)
    vol = bytes(vol)
    disk = os.path.join(work, f"{row}-disk.img")
    make_disk(disk, bits, vol, second)
    # errors=remount-ro leaves the volume marked dirty (in FAT32's boot
    # sector too, beside its backup).
    dirty = ("Dirty bit", "removing dirty bit", "boot sector and its backup", "mostly harmless", "65:01/00",
             "Not automatically fixing") if mode == "ro" else ()
    console, problems, part = boot_written(args, work, SHAPE_MODES[mode], disk, vol, row, dirty)
    with open(part, "rb") as f:
        after = f.read()
    changed = fuzzcheck.changed_clusters(vol, after, v, protected_clusters(vol, v))
    if changed:
        problems.append(f"{len(changed)} clusters outside SUB1 changed (their bytes or table entries), the first {changed[0]}")
    lost = unread(part, {f"{MANY}/{many_name(k)}": many_text(k) for k in range(MANY_FILES)})
    if lost:
        problems.append(f"{len(lost)} of {MANY}'s files no longer read back, the first {lost[0][len(MANY) + 1:]!r}")
    for what, data in (("random-data-block.bin", RANDOM), ("zeros.bin", ZEROS)):
        if mread(part, what) != data:
            problems.append(f"{what} no longer reads back")
    lost = unread(part, {f"OTHERD/ORIG/orig{k:02d}.txt": b"orig %d\n" % k for k in range(ORIG_FILES)})
    if lost:
        problems.append(f"{len(lost)} of OTHERD/ORIG's files no longer read back")
    if mread(part, "OTHERD/ORIG/INNER/inner.txt") != INNER_TEXT:
        problems.append("OTHERD/ORIG/INNER/inner.txt no longer reads back")
    # Damage the kernel can confirm fails the removal (or the rewrite) and
    # names the volume; a chain that only runs on past its size, which is
    # all a large table shows of some of them (as a power cut leaves it),
    # is a warning, and what is the file's or directory's goes.
    said = "FAT-fs (sda1): error" in console
    warned = "runs on past the" in console
    removal = finding(console, r"^fat-damage: rm -rf SUB1: (\d+) removed, (\d+) failed, SUB1 (\w+)$")
    rewrite = finding(console, r"^fat-damage: rewrite: (-?\d+)$")
    if not said and not warned:
        problems.append("nothing names the volume: no error, no warning")
    elif mode == "rewrite" and (rewrite is None or (int(rewrite[0]) >= 0) != (not said)):
        problems.append(f"the rewrite returned {rewrite}, " + ("not an error" if said else "not 10"))
    elif mode != "rewrite" and (removal is None or (removal[1] != "0") != said or (removal[2] == "kept") != said):
        problems.append(f"rm -rf SUB1 (removed, failed, SUB1) is {removal}, "
                        + ("not failing with SUB1 kept" if said else "not without failures and SUB1 gone"))
    if mode != "ro" and finding(console, r"^fat-damage: new file: (-?\d+)$") != ("0",):
        problems.append("the new file after the removal was not written whole")
    if "unable to free" in console:
        problems.append("the unmount could not free the chains that waited: " +
                        next(line for line in console.splitlines() if "unable to free" in line))
    listed = finding(console, r"^fat-damage: SUB1/deeper level two lists (-?\d+) names$")
    if name == "deeper-into-file" and (listed is None or int(listed[0]) > 3):
        problems.append(f"SUB1/deeper level two lists {listed} names, not at most its own 3")
    if name == "deeper-into-file" and "runs into another file's data" not in console:
        problems.append("no error says that the directory's chain runs into another file's data")
    many = finding(console, rf"^fat-damage: {MANY} lists (-?\d+) names$")
    if mode != "ro" and many != (str(MANY_FILES),):
        problems.append(f"{MANY} lists {many} names, not {MANY_FILES}")
    verdict = fsck_lines(part)
    if not problems:
        drop_row_files(work, row)
    return console, problems, verdict


# The bases each shape runs on in the short form (--all: every one).  A
# copy in a directory not above its original is seen only through the
# first clusters of a small volume's entries: not on the large table.
SHORT_BASES = {"file-into-dir": (12, "32-large"), "file-into-file": (16,), "file-copy": (32,),
               "dir-into-zeros": (32, "32-large"), "deeper-into-file": (12,), "dir-copy-dotdot": (32,),
               "file-copy-dotdot": (12,), "dir-copy-elsewhere": (16,), "dir-copy-subdir": (16, 32),
               "dir-copy-in-root": (12,), "file-head-1": (16,), "file-head-bad": (32,), "file-head-past": (12,),
               "file-no-head-sized": (16,), "dir-marked-bad": (32,), "file-marked-bad": (12,),
               "dir-head-past": (12,), "dir-head-free": (32,)}
NOT_ON = {"dir-copy-elsewhere": ("32-large",), "dir-copy-in-root": ("32-large",)}


def shapes(args, work, second):
    rows = []
    for bits in SHAPE_LAYOUTS:
        chosen = [shape for shape in SHAPES if (args.all or bits in SHORT_BASES[shape[0]]) and
                  bits not in NOT_ON.get(shape[0], ()) and (not args.only or re.search(args.only, shape[0]))]
        if not chosen:
            continue
        base = shapes_base(os.path.join(work, f"shapes{bits}.img"), work, bits)
        rows += [(bits, base, shape, mode) for shape in chosen for mode in shape[2]]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda r: shape_row(args, work, r[0], r[1], r[2], r[3], second), rows))
    console, problems = "", []
    for (bits, _, shape, mode), (c, p, verdict) in zip(rows, results):
        label = f"FAT{bits} shape {shape[0]} ({mode})"
        console += f"\n=== {label} ===\n" + c
        problems += [f"{label}: {text}" for text in p]
        got = finding(c, r"^fat-damage: rm -rf SUB1: (\d+) removed, (\d+) failed, SUB1 (\w+)$")
        print(f"{label}: rm -rf SUB1 {got}; fsck.fat -n after: {'; '.join(verdict) or 'clean'}"
              + (" FAILED" if p else ""), flush=True)
    return console, problems


def cut_batches(args, every):
    """The runs of a cut sweep, args.jobs at a time: none (0), then the
    writes 1, 1 + every, ... up to 65; the caller stops after the batch
    holding the first cut that did not come (past the load's last write).
    One batch of four beside the first run of none, as before, ran up to
    three boots past that."""
    points = [0] + list(range(1, 66, every))
    for k in range(0, len(points), args.jobs):
        yield points[k:k + args.jobs]


def cut_size_boot(args, work, vol, second, after):
    """One boot of the cut-size load, the power cut at the `after`th write
    from the truncation on (0: none): (the console, whether the cut came,
    the problems)."""
    disk = os.path.join(work, f"cut-size-{after}-disk.img")
    make_disk(disk, 16, vol, second)
    extra = []
    if after:
        script = os.path.join(work, f"cut-size-{after}.script")
        with open(script, "w") as f:
            f.write(f'when "fat-damage: cut arms" sata cut,after={after},mode=lose\n')
        extra = ["--script", script]
    proc = subprocess.run([args.qsim, "--budget", "100000000000", "--stop-at-panic", "--sata0", disk, *extra,
                           os.path.join(args.images, "user-fat-damage-cut-size.elf")],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    console = proc.stdout.decode("utf-8", "replace")
    cut = "power-cut" in proc.stderr.decode("utf-8", "replace")
    problems = []
    if not cut and "fat-damage: done" not in console:
        problems.append("the load did not finish")
    part = first_partition(disk, len(vol), os.path.join(work, f"cut-size-{after}-after.img"))
    # A chain longer than the size is cut to it; a size past the chain would
    # be cut to the chain.
    found = fsck_lines(part)
    subprocess.run([FSCK, "-a", part], capture_output=True, env=ENV)
    size = len(mread(part, "dirA/A.BIN") or b"")
    if size not in (65536, 1000):
        problems.append(f"after fsck.fat -a, A.BIN holds {size} bytes, not its old 65536 or its new 1000 "
                        f"(fsck.fat -n found: {'; '.join(found)})")
    if not problems:
        for leaf in (disk, part):
            os.unlink(leaf)
    return console, cut, problems, size


def cut_size(args, work, second):
    """A file cut short without an fsync, then another file's fsync, with
    the power cut at each write from the cut on, and with none: the disk
    holds the cut file's old size or its new one, never a chain shorter
    than its size (before, that fsync wrote the cut's table block ahead
    of the cut's entry, and fsck.fat then cut the size to the chain)."""
    path = os.path.join(work, "cut-size.img")
    formatted(path, RM_LAYOUTS[16], os.path.join(work, "cut-size"))
    with open(path, "rb") as f:
        vol = f.read()
    console, problems, sizes = "", [], {}
    for batch in cut_batches(args, 1):
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda n: cut_size_boot(args, work, vol, second, n), batch))
        done = False
        for n, (c, cut, p, size) in zip(batch, results):
            console += f"\n=== cut-size, the cut at write {n or 'none'} ===\n" + c
            problems += [f"the cut at write {n}: {text}" for text in p]
            sizes[size] = sizes.get(size, 0) + 1
            done |= bool(n) and not cut
        if done:
            break
    print(f"cut-size: {sum(sizes.values())} boots, A.BIN's sizes after fsck.fat -a: {sizes}"
          + (" FAILED" if problems else ""), flush=True)
    return console, problems


# The cut-append rows: a volume of each kind (FAT16 of 16 MiB, whose table
# the kernel reads for its links and first clusters; FAT32 of 80 MiB of
# 512-byte clusters, whose table of 640 KiB it does not read), dirA/A.BIN
# of 1000 bytes, 8000 appended without an fsync and another file's fsync,
# the power cut at each write from the append on (or none: the volume left
# mounted), then the next boot, with no check of the volume, removes A.BIN.
CUT_APPEND_LAYOUTS = {16: RM_LAYOUTS[16], 32: (80 * MIB, ["-F", "32", "-s", "1"])}
# What a chain left allocated past its size (the large table) leaves.
LOST_TAIL = ("unused clusters", "Free cluster summary wrong", "Dirty bit", "removing dirty bit",
             "boot sector and its backup", "mostly harmless", "65:01/00", "Not automatically fixing")


def a_bin_past_size(part):
    """Whether dirA/A.BIN's chain on the volume runs past its size."""
    with open(part, "rb") as f:
        vol = f.read()
    v = Volume(vol)
    try:
        a = v.find(vol, "DIRA/" + short("A.BIN"))
    except Exception:
        return False
    size = int.from_bytes(vol[a + 28:a + 32], "little")
    return len(v.chain(vol, v.start(vol, a))) * v.cluster > max(size, 1) + v.cluster - 1


def cut_append_boot(args, work, bits, vol, second, after):
    """One cut of the append (at the `after`th write from "cut arms" on;
    0: none), then the boot that removes A.BIN: (the console, whether the
    cut came, whether A.BIN's chain ran past its size, the problems)."""
    row = f"cut-append{bits}-{after}"
    disk = os.path.join(work, f"{row}-disk.img")
    make_disk(disk, bits, vol, second)
    extra = []
    if after:
        script = os.path.join(work, f"{row}.script")
        with open(script, "w") as f:
            f.write(f'when "fat-damage: cut arms" sata cut,after={after},mode=lose\n')
        extra = ["--script", script]
    proc = subprocess.run([args.qsim, "--budget", "100000000000", "--stop-at-panic", "--sata0", disk, *extra,
                           os.path.join(args.images, "user-fat-damage-cut-append.elf")],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    console = proc.stdout.decode("utf-8", "replace")
    cut = "power-cut" in proc.stderr.decode("utf-8", "replace")
    problems = []
    if not cut and "fat-damage: done" not in console:
        problems.append("the load did not finish")
    cut_vol = open(first_partition(disk, len(vol), os.path.join(work, f"{row}-cut.img")), "rb").read()
    past = a_bin_past_size(os.path.join(work, f"{row}-cut.img"))
    c, p, part = boot_written(args, work, "user-fat-damage-cut-append-rm.elf", disk, cut_vol, row,
                              LOST_TAIL if bits == 32 else ())
    console += "\n--- the next boot ---\n" + c
    problems += p
    got = finding(c, r"^fat-damage: unlink A.BIN: (-?\d+)$")
    if got != ("0",):
        problems.append(f"the unlink of A.BIN returned {got}, not 0")
    for step in ("rmdir dirA", "new file", "unmount"):
        said = finding(c, rf"^fat-damage: {step}:? (-?\d+)$")
        if said != ("0",):
            problems.append(f"{step} returned {said}, not 0")
    if "FAT-fs (sda1): error" in c or "read-only" in c:
        problems.append("the removal reported an error or turned the volume read-only: " +
                        next(line for line in c.splitlines() if "error" in line or "read-only" in line))
    if past and "runs on past the file's size" not in c:
        problems.append("no warning says that A.BIN's chain runs on past its size")
    if not problems:
        for leaf in os.listdir(work):
            if leaf.startswith(row + "-"):
                os.unlink(os.path.join(work, leaf))
    return console, cut, past, problems


def cut_append(args, work, second, bits):
    path = os.path.join(work, f"cut-append{bits}.img")
    formatted(path, CUT_APPEND_LAYOUTS[bits], os.path.join(work, f"cut-append{bits}"))
    with open(path, "rb") as f:
        vol = f.read()
    os.unlink(path)
    console, problems, pasts = "", [], 0
    boots = 0
    # The short form cuts at every other write from the first (most leave
    # the chain past the size, the cut's leftover the next boot removes);
    # --all at each.
    for batch in cut_batches(args, 1 if args.all else 2):
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(lambda n: cut_append_boot(args, work, bits, vol, second, n), batch))
        done = False
        for n, (c, cut, past, p) in zip(batch, results):
            console += f"\n=== FAT{bits} cut-append, the cut at write {n or 'none'} ===\n" + c
            problems += [f"the cut at write {n}: {text}" for text in p]
            pasts += past
            boots += 1
            done |= bool(n) and not cut
        if done:
            break
    if not pasts:
        problems.append("no cut left A.BIN's chain running past its size")
    print(f"FAT{bits} cut-append: {boots} cuts, {pasts} of them left A.BIN's chain past its size"
          + (" FAILED" if problems else ""), flush=True)
    return console, problems


def drop_row_files(work, row):
    """The images of a row that passed (its console stays): the rows would
    leave over a gigabyte otherwise."""
    for leaf in os.listdir(work):
        path = os.path.join(work, leaf)
        if leaf.startswith(row) and not leaf.endswith(".console"):
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


def mread(img, name):
    proc = subprocess.run(["mtype", "-i", img, "::" + name], capture_output=True, env=ENV)
    return None if proc.returncode else proc.stdout


def unread(img, want):
    """The names of WANT (name: bytes) that mtools does not read back as
    their bytes, in WANT's order.  One mcopy a directory reads them all;
    a file it does not give back right is read alone."""
    dirs = sorted({name.rsplit("/", 1)[0] for name in want})
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(img))) as out:
        for k, d in enumerate(dirs):
            # Files alone: a damaged tree below may loop.
            os.mkdir(os.path.join(out, str(k)))
            subprocess.run(["mcopy", "-n", "-i", img, f"::{d}/*", os.path.join(out, str(k))], capture_output=True,
                           env=ENV)
        bad = []
        for name, data in want.items():
            d, base = name.rsplit("/", 1)
            copy = os.path.join(out, str(dirs.index(d)), base)
            if os.path.isfile(copy):
                with open(copy, "rb") as f:
                    if f.read() == data:
                        continue
            if mread(img, name) != data:
                bad.append(name)
        return bad


# Every image the campaign boots.
IMAGES = (*(f"user-fat-damage-{kind}" for kind in ("ro", "rw", "rm", "entry", "entry-continue", "share", "cut-size",
                                                  "cut-append", "cut-append-rm")),
          *(image[:-len(".elf")] for image in SHAPE_MODES.values()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", help="run only the sharing, shape and entry rows whose names match this expression")
    ap.add_argument("--jobs", type=int, default=2, help="boots of the shape rows at once")
    ap.add_argument("--all", action="store_true",
                    help="every shape row on FAT12, FAT16 and FAT32, and the cut-append rows at every write")
    args = ap.parse_args()
    # Before any volume is made: a tree built by make run alone has no test image.
    built.need(args.qsim)
    built.need_images(args.images, *IMAGES)
    os.makedirs(args.work, exist_ok=True)
    second = loop_root_volume(args.work)
    console, problems = shapes(args, args.work, second)
    if not args.only or re.search(args.only, "cut-size"):
        c, p = cut_size(args, args.work, second)
        console += "\n=== FAT16 cut-size ===\n" + c
        problems += [f"FAT16 cut-size: {text}" for text in p]
    for bits in CUT_APPEND_LAYOUTS:
        if not args.only or re.search(args.only, "cut-append"):
            c, p = cut_append(args, args.work, second, bits)
            console += c
            problems += [f"FAT{bits} cut-append: {text}" for text in p]
    # The rows of one boot or two, each in a directory of its own, args.jobs
    # at once as the sweeps above run theirs.
    rows = []
    for bits in LAYOUTS if not args.only else ():
        vol = damaged_volume(args.work, bits)
        rows += [(f"FAT{bits} read-only", read_only, (bits, vol, second)),
                 (f"FAT{bits} read-write", read_write, (bits, vol, second))]
    for bits in RM_LAYOUTS if not args.only else ():
        rows.append((f"FAT{bits} removal", removal, (bits, second)))
    for bits in RM_LAYOUTS:
        for row in SHARE_ROWS:
            if bits not in SHARE_WIDTHS.get(row[0], RM_LAYOUTS) or (args.only and not re.search(args.only, row[0])):
                continue
            rows.append((f"FAT{bits} sharing {row[0]}", share_row, (bits, row, second)))
    for row, bits, kept in ENTRY_ROWS:
        if args.only and not re.search(args.only, row):
            continue
        rows.append((f"FAT{bits} entry {row}", entry_row, (row, bits, kept, second)))

    def run_row(label, check, more):
        work = os.path.join(args.work, re.sub(r"[^A-Za-z0-9]+", "-", label))
        os.makedirs(work, exist_ok=True)
        return check(args, work, *more)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda r: run_row(*r), rows))
    for (label, _, _), (c, p) in zip(rows, results):
        console += f"\n=== {label} ===\n" + c
        problems += [f"{label}: {text}" for text in p]
    log = os.path.join(args.work, "damage.console")
    with open(log, "w") as f:
        f.write(console)
    if problems:
        print(f"fat damage: FAILED (console in {log})")
        for p in problems:
            print("   ", p)
        return 1
    print("fat damage: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
