#!/usr/bin/env python3
"""FAT volumes on the first partition of a SATA disk or USB stick: sfdisk
partitions the image, mkfs.fat makes the volume in place and mcopy puts
the host's files on it; the kernel writes it through /dev/sda1, and
fsck.fat and mtools then read the partition itself.

  fatcheck.py --qsim QSIM --images DIR --work DIR SCENARIO

rw12, rw16, rw32: the fat-rw load on FAT12, FAT16 and FAT32 (SATA);
rw-usb: the same on FAT16 through a USB stick.  The volume must be
clean, every file the kernel announced must read back through mcopy,
names (long, Unicode), the time set with utimes and the attributes must
be what mdir and mattrib show, and the bytes outside the partition must
be as they were.
msdos: the fat-msdos load: 8.3 names, dotsOK and check=s.
entries: a new name in a directory whose zeroed entry other readers take
for its end, and a rename over a live file that a failed write command
hits.
long-cut: a long name run into a new directory cluster, fsync'd, then
the power cut: mtools must list it.  Then long names whose removal a
power cut left half done, their slots live in front of the freed short
entry (or volumes left so by the host, as a camera does): a name made
there must show under its own name.
refused: renames over a live file, each hit by a refused write or flush
at another point, with and without a power cut after them, a create
whose write in front of its entry is refused, removals of long names
whose slots' removal waits for a refused write or flush (a file later
named like the alias must show under that name), and renames that work
whose freeing of the replaced file's clusters in the table is refused
(written by an fsync, write-back or sync(2)), a file's fsync whose
table blocks allocating its clusters are refused, and failed writes no
call makes: none on a read-only volume, FSINFO's reported by the next
fsync, the unmount's said, and an undone rename's.
rename-cut: a rename over a live file, or to a new name in another
block, and a directory moved into another parent, cut off by a power
failure at each of its writes (--every: at every write of every
combination): the moved file must stay under a name, and every
directory's ".." must name a parent the disk names it in.
sync-race: a file renamed over a live one, again and again, while a thread
on the other CPU dirties it and calls sync(2); then the same with a
refused flush in one round and the power cut at a write after it: the
round's moved file must stay under a name, and after fsck.fat -a no two
entries may name one chain.
sync-evict: rounds of empty files removed newest first while a newer file
is rewritten and fsync'd and sync(2) runs in a loop: every sync must end
(within an instruction budget of a few times what the load needs), and the
volume must be clean.
power-cut: files written, fsync'd (with their directory) and announced,
files replaced through a fsync'd temporary file renamed over them (the
directory fsync'd), and synced files and directories unlinked, removed
and truncated without fsync on a volume a filler leaves 1 MiB free,
until the disk loses power after a number of writes (FAT12, FAT16 and
FAT32; CI's table, or --cuts N seeded cuts from --seed S).  Every file
announced as synced, and every replaced file in the last version
announced or the one being put in place, must read back whole before
any repair, and every file on the volume must be one the load or the
host made, holding bytes it was given; fsck.fat -a then repairs the
volume, which must be clean afterwards and still hold them.  Before
and after the repair, no directory may hold a live entry behind a
never-used one, where other readers stop.
"""
import argparse
import functools
import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fspattern import stepped  # noqa: E402
import parttable  # noqa: E402

MKFS = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
FSCK = shutil.which("fsck.fat") or "/sbin/fsck.fat"
MIB = 1024 * 1024
PART_START = MIB
INIT_EXIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", MTOOLS_SKIP_CHECK="1")

# Volume sizes: FAT12 stays under 4085 clusters, FAT32 needs 65525.
LAYOUTS = {12: (4 * MIB, ["-F", "12"]), 16: (16 * MIB, ["-F", "16", "-s", "4"]),
           32: (36 * MIB, ["-F", "32", "-s", "1"])}


# Byte k of a pattern is (7k + k // 1024 + seed) & 0xFF.
def pattern(size, seed):
    return stepped(size, seed, 7, 1024)


@functools.lru_cache(maxsize=None)
def outside_bytes():
    return bytes((k * 13 + 5) & 0xFF for k in range(256)) * (MIB // 256)


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, env=ENV, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout!r}{proc.stderr!r}")
    return proc.stdout


def make_disk(path, bits, work, free=None, host_files=True):
    """The disk, with the host's files unless told otherwise, and `free`
    bytes left free on the volume by a file of zeros (filler.bin) when
    given; the bytes before the partition."""
    size, opts = LAYOUTS[bits]
    with open(path, "wb") as f:
        f.truncate(PART_START + size + MIB)
    table = (f"label: dos\nstart={PART_START // 512}, size={size // 512}, type=c\n"
             f"start={(PART_START + size) // 512}, type=83\n")
    parttable.write(path, table)
    with open(path, "r+b") as f:
        f.seek(PART_START + size)
        f.write(outside_bytes())
    run([MKFS, *opts, "--offset", str(PART_START // 512), path, str(size // 1024)])
    img = f"{path}@@{PART_START}"
    if not host_files:
        with open(path, "rb") as f:
            return f.read(PART_START)
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    files = {"HOST.TXT": b"made on the host\n", "Long Host Name With Spaces.dat": pattern(70000, 3),
             "\u00dcn\u00efc\u00f6d\u00e9-host.txt": b"unicode from the host\n", "deep.bin": pattern(5000, 5)}
    for name, data in files.items():
        with open(os.path.join(src, name.replace("/", "_")), "wb") as f:
            f.write(data)
    run(["mmd", "-i", img, "::dir", "::dir/sub"])
    for name in files:
        target = "::dir/sub/deep.bin" if name == "deep.bin" else "::" + name
        run(["mcopy", "-i", img, os.path.join(src, name), target])
    if free is not None:
        left = int(re.sub(r"\D", "", run(["mdir", "-i", img, "::"]).decode().strip().split("\n")[-1]))
        filler = os.path.join(work, "filler.bin")
        with open(filler, "wb") as f:
            f.truncate(left - free)
        run(["mcopy", "-i", img, filler, "::filler.bin"])
    with open(path, "rb") as f:
        return f.read(PART_START)


def boot(args, image, disk, usb=False, extra=(), ending="panic", budget=400000000000):
    built.need(os.path.join(args.images, image))
    where = ["--usb-storage", disk] if usb else ["--sata0", disk]
    cmd = [args.qsim, "--budget", str(budget), "--stop-at-panic", *where, *extra,
           os.path.join(args.images, image)]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    with open(disk + ".console", "w") as f:
        f.write(console + "\n--- stderr ---\n" + stderr)
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: " + ending):
        problems.append(f"run ended as {last!r}, expected {ending!r}")
    for bad in ("Oops", "FAT-fs (sda1): error", "WARNING:", "BUG:", "Filesystem has been set read-only"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    problems += writeback_refused(console)
    return console, stderr, problems


def writeback_refused(console):
    """The cases that wait for write-back (the load's wait_for_writeback)
    must see its refused write within the wait: else the call after it
    would meet the fault itself, and the row would not test write-back."""
    problems = []
    cases = re.findall(r"^fat-refused: (\S+): write-back waited$", console, re.M)
    if len(cases) != console.count("back waited"):
        problems.append("a wait for write-back ended while the disk's error handling still ran (a line broken)")
    for case in cases:
        start = console.find(f"fat-refused: {case} arms\n")
        end = console.find(f"fat-refused: {case}: write-back waited\n", start)
        if start >= 0 and "Buffer I/O error on device sda1" not in console[start:end]:
            problems.append(f"{case}: no write of write-back's was refused before the wait ended")
    return problems


def partition(disk, work, bits):
    """The volume's bytes in a file of their own, for fsck.fat."""
    size = LAYOUTS[bits][0]
    vol = os.path.join(work, "volume.img")
    with open(disk, "rb") as f:
        f.seek(PART_START)
        data = f.read(size)
    with open(vol, "wb") as f:
        f.write(data)
    return vol


def fsck(vol, repair=False):
    proc = subprocess.run([FSCK, "-a" if repair else "-n", vol], capture_output=True, text=True, env=ENV)
    if repair:
        return proc
    # fsck.fat -n says 1 for errors found, and warns in its output.
    if proc.returncode or "will be" in proc.stdout or "Leaving filesystem unchanged" in proc.stdout:
        return [f"fsck.fat -n exit {proc.returncode}:\n{proc.stdout}{proc.stderr}"]
    return []


def mread(img, name):
    proc = subprocess.run(["mtype", "-i", img, "::" + name], capture_output=True, env=ENV)
    if proc.returncode:
        return None
    return proc.stdout


def u16(b, off):
    return int.from_bytes(b[off:off + 2], "little")


def u32(b, off):
    return int.from_bytes(b[off:off + 4], "little")


def layout(data):
    """The volume's FAT width, its root's entries and a function giving
    the entries of the chain from a cluster, each as (volume offset, 32
    bytes), that takes the clusters it visits into a set (a cluster
    already there ends the chain)."""
    bps, spc, reserved, fats = u16(data, 11), data[13], u16(data, 14), data[16]
    root_entries, fat_size = u16(data, 17), u16(data, 22) or u32(data, 36)
    total = u16(data, 19) or u32(data, 32)
    root_start = (reserved + fats * fat_size) * bps
    data_start = root_start + (root_entries * 32 + bps - 1) // bps * bps
    clusters = (total * bps - data_start) // (spc * bps)
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    fat = data[reserved * bps:(reserved + fat_size) * bps]

    def next_cluster(n):
        if bits == 12:
            v = u16(fat, n + n // 2)
            return v >> 4 if n & 1 else v & 0xFFF
        return u16(fat, 2 * n) if bits == 16 else u32(fat, 4 * n) & 0x0FFFFFFF

    def chain_entries(first, seen):
        out, n = [], first
        while 2 <= n < clusters + 2 and n not in seen:
            seen.add(n)
            at = data_start + (n - 2) * spc * bps
            out += [(off, data[off:off + 32]) for off in range(at, at + spc * bps, 32)]
            n = next_cluster(n)
        return out

    root = (chain_entries(u32(data, 44), set()) if bits == 32 else
            [(off, data[off:off + 32]) for off in range(root_start, data_start, 32)])
    return bits, root, chain_entries


def entry_start(e, bits):
    return u16(e, 26) | (u16(e, 20) << 16 if bits == 32 else 0)


def directories(vol):
    """Every directory of the volume, read from its own bytes: its path
    and its entries in order, each as (volume offset, 32 bytes).  A
    subdirectory counts once, however many entries lead to it."""
    with open(vol, "rb") as f:
        data = f.read()
    bits, root, chain_entries = layout(data)
    seen = set()
    if bits == 32:
        root = chain_entries(u32(data, 44), seen)
    pending = [("/", root)]
    while pending:
        path, entries = pending.pop()
        yield path, entries
        for _, e in entries:
            name = short_name(e)
            if e[0] not in (0, 0xE5) and e[11] & 0x3F != 0x0F and e[11] & 0x10 and name not in (".", ".."):
                pending.append((path + name + "/", chain_entries(entry_start(e, bits), seen)))


def dotdot_problems(vol):
    """Every directory whose ".." names none of the directories whose
    entries lead to it (0 for the root): a tree other readers walk up
    wrong."""
    with open(vol, "rb") as f:
        data = f.read()
    bits, root, chain_entries = layout(data)
    parents, dotdot, pending, walked = {}, {}, [("/", 0, root)], set()
    while pending:
        path, start, entries = pending.pop()
        for _, e in entries:
            name = short_name(e)
            if e[0] in (0, 0xE5, 0x2E) or e[11] & 0x3F == 0x0F or not e[11] & 0x10:
                continue
            first = entry_start(e, bits)
            parents.setdefault(first, set()).add(start)
            if first and first not in walked:
                walked.add(first)
                sub = chain_entries(first, set())
                if len(sub) > 1 and sub[1][1][:11] == b"..         ":
                    dotdot[first] = (path + name + "/", entry_start(sub[1][1], bits))
                pending.append((path + name + "/", first, sub))
    return [f"{path}: \"..\" names cluster {up}, not its parent's ({sorted(parents[first])})"
            for first, (path, up) in sorted(dotdot.items()) if up not in parents[first]]


def short_name(e):
    return (e[:8].decode("latin-1").rstrip() + "." + e[8:11].decode("latin-1").rstrip()).rstrip(".")


def entries_behind_free(vol):
    """Every live entry (a long-name slot, a short entry or a label) that
    stands behind a never-used one (first byte 0) in the same directory:
    other readers stop at the first such entry and never see the rest."""
    problems = []
    for path, entries in directories(vol):
        free_at = None
        for k, (_, e) in enumerate(entries):
            if e[0] == 0:
                free_at = k if free_at is None else free_at
            elif e[0] != 0xE5 and free_at is not None:
                what = "long-name slot" if e[11] & 0x3F == 0x0F else f"entry {short_name(e)!r}"
                problems.append(f"{path}: {what} at entry {k} behind the free entry {free_at}")
    return problems


def check_outside(disk, head, bits):
    problems = []
    with open(disk, "rb") as f:
        if f.read(PART_START) != head:
            problems.append("the bytes before sda1 changed")
        f.seek(PART_START + LAYOUTS[bits][0])
        if f.read() != outside_bytes():
            problems.append("sda2 changed")
    return problems


def check_announced(console, img, prefix="fat-rw: file"):
    """Every file and text the load announced, read back through mtools
    (the lines "PREFIX PATH SIZE SEED HEAD": SIZE bytes, the pattern of
    SEED for the first HEAD of them, zeros after)."""
    problems = []
    # A line the cut broke off tells nothing.
    console = console[:console.rfind("\n") + 1]
    for m in re.finditer(rf"^{prefix} (.+) (\d+) (\d+) (\d+)$", console, re.M):
        name, size, seed, head = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
        want = pattern(head, seed) + bytes(size - head)
        got = mread(img, name)
        if got != want:
            problems.append(f"{name}: {None if got is None else len(got)} bytes differ from the {size} written")
    for m in re.finditer(r"^fat-rw: text (\S+) (.*)$", console, re.M):
        got = mread(img, m.group(1))
        if got != m.group(2).encode():
            problems.append(f"{m.group(1)}: {got!r}, not {m.group(2)!r}")
    return problems


def rw(args, work, bits, usb=False):
    disk = os.path.join(work, f"rw{bits}.img")
    head = make_disk(disk, bits, work)
    console, stderr, problems = boot(args, "user-fat-rw.elf", disk, usb)
    for text in ("fat-rw: done", "fat-rw tests: 1 passed, 0 failed", INIT_EXIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, bits)
    problems += fsck(partition(disk, work, bits))
    img = f"{disk}@@{PART_START}"
    problems += check_announced(console, img)
    if "fat-rw: file" not in console:
        problems.append("no file was announced")
    listing = run(["mdir", "-i", img, "::"]).decode("utf-8", "replace")
    for name in ("\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt", "\u00c4rger mit \u00dcmlauten.txt",
                 "new file with a long name.txt", "many"):
        if name not in listing:
            problems.append(f"mdir does not list {name!r}")
    stamp = run(["mdir", "-i", img, "::stamp.txt"]).decode("utf-8", "replace")
    if "2010-06-15  12:34" not in stamp:
        problems.append(f"stamp.txt does not carry 2010-06-15 12:34:\n{stamp}")
    attrs = run(["mattrib", "-i", img, "::readonly.txt"]).decode("utf-8", "replace")
    if not re.match(r"^\s*\S*R\S*\s+\S*H", attrs) and not ("R" in attrs.split("::")[0] and "H" in attrs.split("::")[0]):
        problems.append(f"readonly.txt is not read-only and hidden: {attrs!r}")
    many = run(["mdir", "-b", "-i", img, "::many"]).decode("utf-8", "replace").split("\n")
    if len([n for n in many if "entry with a longer name" in n]) != 300:
        problems.append("::many does not hold its 300 entries")
    return console, stderr, problems


def msdos(args, work):
    disk = os.path.join(work, "msdos.img")
    head = make_disk(disk, 16, work)
    console, stderr, problems = boot(args, "user-fat-msdos.elf", disk)
    for text in ("fat-rw: done", "fat-msdos tests: 1 passed, 0 failed", INIT_EXIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, 16)
    problems += fsck(partition(disk, work, 16))
    img = f"{disk}@@{PART_START}"
    problems += check_announced(console, img)
    for m in re.finditer(r"^fat-rw: hidden /(\S+)$", console, re.M):
        attrs = run(["mattrib", "-i", img, "::" + m.group(1)]).decode("utf-8", "replace")
        if "H" not in attrs.split(":")[0]:
            problems.append(f"{m.group(1)} is not hidden: {attrs!r}")
    return console, stderr, problems


def entry_offset(vol, path, name11):
    """The volume offset of the entry with these 11 bytes in directory path."""
    return next(off for p, entries in directories(vol) if p == path for off, e in entries if e[:11] == name11)


def entries(args, work):
    """FAT16 with the entry of the empty dir/GAP.TXT zeroed in front of
    dir/AFTER.TXT, as a power cut could leave it: the kernel's new long
    name must not stand behind it, and no entry may after the load.  The
    script fails one write command (WRITE DMA and its retries) when the
    load renames B.TXT over A.TXT: the rename must fail and keep both
    files, on the disk too."""
    disk = os.path.join(work, "entries.img")
    head = make_disk(disk, 16, work)
    img = f"{disk}@@{PART_START}"
    for name, text in (("GAP.TXT", b""), ("AFTER.TXT", b"after the gap\n")):
        src = os.path.join(work, name)
        with open(src, "wb") as f:
            f.write(text)
        run(["mcopy", "-i", img, src, "::dir/" + name])
    with open(disk, "r+b") as f:
        f.seek(PART_START + entry_offset(partition(disk, work, 16), "/DIR/", b"GAP     TXT"))
        f.write(bytes(32))
    script = os.path.join(work, "entries.script")
    with open(script, "w") as f:
        f.write('when "fat-entries: the next write fails" sata error,cmd=0xca,count=6\n')
    console, stderr, problems = boot(args, "user-fat-entries.elf", disk, extra=["--script", script])
    for text in ("fat-entries: rename over A.TXT: -5", "fat-entries tests: 1 passed, 0 failed", INIT_EXIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, 16)
    vol = partition(disk, work, 16)
    problems += fsck(vol)
    problems += entries_behind_free(vol)
    problems += check_announced(console, img)
    listing = run(["mdir", "-a", "-b", "-i", img, "::dir"]).decode("utf-8", "replace").split("\n")
    for name in ("AFTER.TXT", "a new file after the gap.txt"):
        if f"::/dir/{name}" not in listing:
            problems.append(f"mdir does not list dir/{name}: {listing}")
    if mread(img, "B.TXT") is not None:
        problems.append("B.TXT is still there")
    return console, stderr, problems


# fat-refused's table: each point of a replacing rename that a refused
# command hits, in one directory and from one into another (the load's
# case names), and the fault the script arms when the case's call starts.
# Before the call the volume is clean in memory but for C.TXT's new entry,
# so the writes and flushes counted are the rename's own: the moved file's
# data, never fsync'd (data-*), the flush after the moved file's data and
# table (always made, the first one), the reused entry's write, the flush
# after it, the old entry's removal and the flush after that; entry-*: on
# a synchronous mount, the write of an empty A.TXT's entry that the moved
# file takes (nothing to replace, so no removal first).  create-front:
# the write of the block in front of a new name.  front-*, order-* and
# slots-*: the unlink, rmdir or rename of a long name whose slots and
# short entry are in two blocks, hit at the write of the short entry's
# block, at the flush after it, or (on a synchronous mount) at the write
# of the slots' block; these calls succeed.
REFUSED_FAULTS = {"data": "error,cmd=0xca,count=6", "reused": "error,cmd=0xca,count=6",
                  "flush1": "error,cmd=0xe7,after=2,count=6", "removal": "error,cmd=0xca,after=2,count=6",
                  "flush2": "error,cmd=0xe7,after=3,count=6", "entry": "error,cmd=0xca,count=6",
                  "create": "error,cmd=0xca,count=6", "front": "error,cmd=0xca,count=6",
                  "order": "error,cmd=0xe7,count=6", "slots": "error,cmd=0xca,after=2,count=6",
                  "table": "error,cmd=0xca,count=12", "alloc": "error,cmd=0xca,after=2,count=12",
                  "rm": "error,cmd=0xca,count=6", "new": "error,cmd=0xca,count=6", "mv": "error,cmd=0xca,count=6",
                  "subrm": "error,cmd=0xca,count=6", "submv": "error,cmd=0xca,count=6", "stale": "error,cmd=0xca,after=3,count=6",
                  "optab": "error,cmd=0xca,count=12"}
REFUSED_REMOVALS = ("front-unlink", "front-rmdir", "front-rename", "order-unlink", "slots-unlink")
REFUSED_CASES = [f"{point}-{where}" for point in REFUSED_FAULTS if point in
                 ("data", "removal", "flush1", "reused", "flush2", "entry") for where in ("same", "other")]
REFUSED_CASES += ["create-front", "optab-create", *REFUSED_REMOVALS]
# A rename over a live file that works, and then the writes of the table
# block that frees the replaced file's clusters refused (both copies of the
# FAT, the next two write commands and their retries), made by the next
# fsync, write-back or sync(2): the first fsync after must fail, also when
# an allocation takes clusters from the failed block before it.  Then a
# file's fsync whose writes of the table blocks allocating its clusters are
# refused (after its data's): the next fsync, or the unmount last of all,
# must write them.  On a volume of its own, a free whose write-back failed
# that only the unmount can write again.
TABLE_CASES = ("table-fsync", "table-flusher", "table-sync", "table-alloc", "table-rename", "alloc-fsync",
               "alloc-umount")
TABLE_UMOUNT = ("table-umount",)
# A change to the root directory's block (a file unlinked or made) whose
# write the host refuses, made by write-back, sync(2), the root's fsync or,
# on a synchronous mount, the unlink itself; then a new file whose look-up
# and entry read the block again: the change must stay, and the root's
# fsync report a failure no call reported.  So too for a rename to a new
# name in one block of a new subdirectory (the rename writes nothing
# itself), and for an unlink in a subdirectory whose fsync's write of its
# cluster is refused.  -held: write-back with its short intervals kept
# for the whole wait, so that it writes the block again, successfully,
# before the fsync, which must still report the failure.  Last, a new
# entry whose write-back failed, left to the unmount.
DIR_CASES = ("rm-flusher", "rm-sync", "rm-fsync", "rm-dirsync", "new-flusher", "new-sync", "new-fsync",
             "rm-held", "new-held", "submv-flusher", "submv-sync", "submv-fsync", "subrm-fsync", "new-umount")
# On a volume full but for one cluster, with no free entry in the root: a
# mkdir there takes the cluster, fails and frees it; write-back's write of
# the new directory's first blocks (after both copies of the table block)
# is refused, a file then takes the cluster, and sync(2) writes its data.
STALE_CASES = ("stale-flusher",)
# Once the reused entry was written, a power cut right after the failed
# rename must find both files whole: the undo is on the disk.  So must it
# find a file whose fsync failed on its table blocks, cut right after its
# next fsync.
REFUSED_CUTS = ("flush1-same", "removal-other", "flush2-same", "flush2-other", "alloc-cut", "optab-cut")


def refused_disk(work, name, lines, bits=16):
    disk = os.path.join(work, f"{name}.img")
    head = make_disk(disk, bits, work, host_files=False)
    src = os.path.join(work, "CASES.TXT")
    with open(src, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    run(["mcopy", "-i", f"{disk}@@{PART_START}", src, "::CASES.TXT"])
    return disk, head


def refused_script(work, name, cases, cut=None):
    script = os.path.join(work, f"{name}.script")
    with open(script, "w") as f:
        for case in cases:
            f.write(f'when "fat-refused: {case} arms" sata {REFUSED_FAULTS[case.split("-")[0]]}\n')
            if case == "table-rename":
                f.write(f'when "fat-refused: {case} again" sata {REFUSED_FAULTS["table"]}\n')
        if cut:
            f.write(f'when "fat-refused: {cut}: cut now" sata cut,after=1,mode=lose\n')
    return ["--script", script]


def refused(args, work):
    """FAT16: renames of a long-named file over A.TXT, each hit by a
    refused write or flush (retries included) at another point, and a
    create whose write in front of its entry is refused.  Each call must
    fail and leave the files, and C.TXT made beside them without fsync,
    as they were; appends and fsyncs after it must reach the disk, and
    after a remount the rename must work.  The removals of long names
    (REFUSED_REMOVALS) succeed, and the file then named like the alias
    must be listed under it, by the kernel and mtools.  Then the renames
    whose fault came after the reused entry was written, each cut off by a
    power failure right after it failed: both synced files must be on the
    disk whole; and a file whose fsync failed on its table blocks, cut off
    right after its next fsync: it must be on the disk whole.  (The
    table rows, the directory rows and the freed directory cluster are the
    scenario refused-blocks, refused_blocks; the failed writes no call
    makes and the undone renames whose undo is refused too are
    refused-unseen, refused_unseen_all.)"""
    disk, head = refused_disk(work, "refused", REFUSED_CASES)
    console, stderr, problems = boot(args, "user-fat-refused.elf", disk,
                                     extra=refused_script(work, "refused", REFUSED_CASES))
    for text in ([f"fat-refused: {case}: {0 if case in REFUSED_REMOVALS else -5}" for case in REFUSED_CASES] +
                 ["fat-refused tests: 1 passed, 0 failed", INIT_EXIT]):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, 16)
    vol = partition(disk, work, 16)
    problems += fsck(vol) + entries_behind_free(vol)
    img = f"{disk}@@{PART_START}"
    problems += check_announced(console, img)
    for case in REFUSED_CASES:
        where = f"{case}/d" if case.endswith("-other") else case
        if case in REFUSED_REMOVALS:
            # The alias is a name of its own, not the removed long name's.
            alias = "ALONGD~1" if case.endswith("rmdir") else "ALONGF~1.TXT"
            listing = run(["mdir", "-a", "-b", "-i", img, f"::{case}"]).decode("utf-8", "replace").split("\n")
            if f"::/{case}/{alias}" not in listing:
                problems.append(f"{case}: mdir does not list {alias}: {listing}")
        elif not case.startswith(("create", "optab")) and (mread(img, f"{case}/the moved file.bin") is not None or
                                                mread(img, f"{where}/A.TXT") is None):
            problems.append(f"{case}: the moved file did not move after the remount")
    for case in REFUSED_CUTS:
        disk, _ = refused_disk(work, case, [f"{case} cut"])
        c, e, p = boot(args, "user-fat-refused.elf", disk, extra=refused_script(work, case, [case], cut=case),
                       ending="power-cut")
        console += f"\n=== {case}, then the power cut ===\n" + c
        stderr += e
        if f"fat-refused: {case}: cut now" not in c:
            p.append("the load did not reach the cut")
        vol = partition(disk, work, 16)
        p += check_announced(c, vol, "fat-refused: synced") + entries_behind_free(vol)
        # The cut leaves the volume's dirty bit set, and nothing else to mend.
        p += repair_quietly(vol)
        problems += [f"{case}, cut: {text}" for text in p]
    return console, stderr, problems


def refused_blocks(args, work):
    """The table rows (refused_table), the directory rows (refused_dir) and
    the freed directory cluster (refused_stale)."""
    console, stderr, problems = refused_table(args, work)
    c, e, p = refused_dir(args, work)
    console, stderr, problems = console + "\n=== the directory rows ===\n" + c, stderr + e, problems + p
    c, e, p = refused_stale(args, work)
    return console + "\n=== the freed directory cluster ===\n" + c, stderr + e, problems + p


def refused_unseen_all(args, work):
    """The failed writes no call makes (refused_unseen), the frees left to
    the unmount of a volume found dirty (refused_umount_cut), and the
    undone renames whose undo is refused too (refused_undo)."""
    console, stderr, problems = refused_unseen(args, work)
    c, e, p = refused_umount_cut(args, work)
    console, stderr, problems = console + "\n=== the unmount of a dirty volume ===\n" + c, stderr + e, problems + p
    c, e, p = refused_undo(args, work)
    return console + "\n=== undos refused ===\n" + c, stderr + e, problems + p


def refused_umount_cut(args, work):
    """FAT16 found dirty at the mount (the host sets its bit): a synced file
    unlinked, the unmount's first cache flush refused, so that the free
    waiting for the unlink is left to the end of the unmount; mounted
    again, the power cut at the next write, the cache lost.  The unmount
    wrote and flushed everything, dirty volume or not: fsck.fat -a may only
    remove the dirty bit (before, the free reached the disk after the
    unmount's last flush and was lost: "Reclaimed 2 unused clusters")."""
    case = "umount-cut"
    disk, _ = refused_disk(work, case, [case])
    with open(disk, "r+b") as f:
        f.seek(PART_START + 37)
        state = f.read(1)[0]
        f.seek(PART_START + 37)
        f.write(bytes([state | 1]))
    script = os.path.join(work, f"{case}.script")
    with open(script, "w") as f:
        f.write(f'when "fat-refused: {case} arms" sata error,cmd=0xe7,count=6\n')
        f.write(f'when "fat-refused: {case}: cut now" sata cut,after=1,mode=lose\n')
    console, stderr, problems = boot(args, "user-fat-refused.elf", disk, extra=["--script", script],
                                     ending="power-cut")
    for text in ("Volume was not properly unmounted", f"fat-refused: {case}: cut now"):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    vol = partition(disk, work, 16)
    problems += entries_behind_free(vol) + repair_quietly(vol)
    return console, stderr, [f"{case}: {text}" for text in problems]


# The undone rename whose undo's own write is refused: B.TXT renamed over
# d/A.TXT (mvcut-other, FAT16), the flush after the old entry's removal
# refused, then the undo's write of the old entry; the power cut at the Nth
# write after the undo said so, the cache lost.  The old entry is not on
# the disk then, and its removal may be: A.TXT's entry keeps naming
# B.TXT's clusters until the next fsync (C.TXT's, in A.TXT's directory)
# has written the old entry and flushed it, and only then gets A.TXT's
# own clusters back.  Before, A.TXT's restored entry went out with C.TXT's
# fsync while the old one waited: the cut at the 4th write left the new
# names though the rename had failed (A.TXT's fsync'd data lost), those
# from the 5th on B.TXT's data under no name.  By the 12th the old names
# are on the disk.
UNDO_CUTS = (1, 2, 4, 8, 12)
UNDO_FAULTS = ('when "fat-refused: mvcut-other arms" sata error,cmd=0xe7,after=3,count=6\n'
               'when "end_request: I/O error, dev sda, sector 0" sata error,cmd=0xca,count={count}\n')


# The undone renames given up at the unmount: every write refused for good
# from the undo's on ("umount"), or every flush from the one after the old
# entry's removal on, the volume remounted read-only before the unmount
# ("readonly"); what the console says, in order, from the case's start.
# The read-only volume gets no command from its remount on (before, the
# unmount still tried the undo's flush), and its remount leaves it marked
# not properly unmounted (before, it wrote the clean mark over the undone
# rename, and the next mount said nothing).
UNDO_GIVE_UPS = (
    ("umount", UNDO_FAULTS.format(count=0),
     ("the replaced file's entry naming the moved file until", "fat-refused: mvcut-other: -5",
      "an undone rename's old entries could not be written", "writes failed at unmount",
      "Volume was not properly unmounted")),
    ("readonly", 'when "fat-refused: mvcut-other arms" sata error,cmd=0xe7,after=3,count=0\n',
     ("the replaced file's entry naming the moved file until", "fat-refused: mvcut-other: -5",
      "read-only with undone renames", "fat-refused: mvcut-other: read-only 0",
      "an undone rename's old entries could not be written", "Volume was not properly unmounted")),
)


# The undo whose write of the replaced file's own entry is refused, its
# write of the old entry not: the flush after the old entry's removal
# refused, then the undo's second write; A.TXT's fsync right after the
# rename, then the power cut at the next write, the cache lost.  A.TXT's
# entry on the disk named B.TXT's clusters since the rename wrote it: the
# fsync must put A.TXT's own entry there (before, it returned 0 with the
# entry waiting in memory, and the cut left B.TXT's data under both names,
# A.TXT's lost).
UNDO_ENTRY_FAULTS = ('when "fat-refused: mvcut-other arms" sata error,cmd=0xe7,after=3,count=6\n'
                     'when "end_request: I/O error, dev sda, sector 0" sata error,cmd=0xca,after=2,count=6\n'
                     'when "fat-refused: mvcut-other: A synced" sata cut,after=1,mode=lose\n')


def undo_entry(args, work):
    """UNDO_ENTRY_FAULTS: the disk holds the old names, and fsck.fat -a
    only removes the dirty bit."""
    case = "mvcut-other"
    paths = (f"{case}/d/A.TXT", f"{case}/B.TXT")
    disk, _ = refused_disk(work, "undo", [f"{case} entry"], 16)
    script = os.path.join(work, "undo.script")
    with open(script, "w") as f:
        f.write(UNDO_ENTRY_FAULTS)
    console, stderr, problems = boot(args, "user-fat-refused.elf", disk, extra=["--script", script],
                                     ending="power-cut")
    for text in (f"fat-refused: {case}: -5", "the replaced file's with them until its own entry is on the disk",
                 f"fat-refused: {case}: A synced"):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    vol = partition(disk, work, 16)
    a, b = (mread(vol, path) for path in paths)
    if a != pattern(20000, 50) or b != pattern(30000, 51):
        problems.append(f"A.TXT and B.TXT hold {[None if x is None else len(x) for x in (a, b)]} bytes: "
                        "not the old names")
    problems += entries_behind_free(vol) + repair_quietly(vol)
    return console, stderr, problems


def undo_give_up(args, work, case, words, faults, texts):
    """The unmount gives up on the undo, says so and leaves the volume
    marked not properly unmounted; the disk names B.TXT's data as A.TXT (and
    as B.TXT too, when the undo's write reached the disk), and A.TXT's old
    clusters are lost (fsck.fat -a reclaims them)."""
    paths = (f"{case}/d/A.TXT", f"{case}/B.TXT")
    moved = pattern(30000, 51)
    disk, _ = refused_disk(work, "undo", [f"{case} {words}"], 16)
    script = os.path.join(work, "undo.script")
    with open(script, "w") as f:
        f.write(faults)
    console, stderr, problems = boot(args, "user-fat-refused.elf", disk, extra=["--script", script])
    at = console.find(f"fat-refused: {case} arms")
    for text in texts:
        found = console.find(text, at)
        if found < 0:
            problems.append(f"console lacks {text!r} after the case armed")
        at = max(at, found)
    if words == "readonly":
        ro = console[console.find("fat-refused: mvcut-other: read-only 0"):
                     console.find("an undone rename's old entries could not be written")]
        if "I/O error" in ro:
            problems.append(f"the read-only volume was sent commands:\n{ro}")
    # The refused writes of the last unmount go to the console beside the
    # load's last lines: init's exit status tells that its checks held.
    if INIT_EXIT not in console or "FAILED" in console:
        problems.append("the load failed")
    vol = partition(disk, work, 16)
    if mread(vol, paths[0]) != moved:
        problems.append("A.TXT does not hold B.TXT's data")
    problems += entries_behind_free(vol)
    if words == "umount":
        problems += repair_quietly(vol, ("Reclaimed 10 unused clusters",))
    else:
        repair = fsck(vol, repair=True)
        if repair.returncode not in (0, 1) or "Reclaimed 10 unused clusters" not in repair.stdout:
            problems.append(f"fsck.fat -a exit {repair.returncode}: {repair.stdout}{repair.stderr}")
        problems += chains_named_twice(vol)
    problems += fsck(vol)
    if moved not in (mread(vol, paths[0]), mread(vol, paths[1])):
        problems.append("after fsck.fat -a, B.TXT's data is under no name")
    return console, stderr, problems


def refused_undo(args, work):
    """UNDO_CUTS: before any repair the disk holds the old names or both
    names on B.TXT's data, never the new name alone nor B.TXT's data under
    none, and after fsck.fat -a B.TXT's data is under a name; at the last
    cut, the old names.  Then UNDO_GIVE_UPS (undo_give_up) and
    UNDO_ENTRY_FAULTS (undo_entry)."""
    console, stderr, problems = "", "", []
    case = "mvcut-other"
    paths = (f"{case}/d/A.TXT", f"{case}/B.TXT")
    old_a, moved = pattern(20000, 50), pattern(30000, 51)
    for after in UNDO_CUTS:
        disk, _ = refused_disk(work, "undo", [case], 16)
        script = os.path.join(work, "undo.script")
        with open(script, "w") as f:
            f.write(UNDO_FAULTS.format(count=6) + f'when "rename undone" sata cut,after={after},mode=lose\n')
        c, e, p = boot(args, "user-fat-refused.elf", disk, extra=["--script", script], ending="power-cut")
        console += f"\n=== undo refused, cut at write {after} ===\n" + c
        stderr += e
        for text in (f"fat-refused: {case}: -5", "the replaced file's entry naming the moved file until"):
            if text not in c:
                p.append(f"console lacks {text!r}")
        vol = partition(disk, work, 16)
        a, b = (mread(vol, path) for path in paths)
        state = "old" if a == old_a and b == moved else "both" if a == moved and b == moved else None
        if state is None or (after == UNDO_CUTS[-1] and state != "old"):
            p.append(f"A.TXT and B.TXT hold {[None if x is None else len(x) for x in (a, b)]} bytes: "
                     f"not the old names{'' if after == UNDO_CUTS[-1] else ' or both on B.TXT data'}")
        p += entries_behind_free(vol)
        repair = fsck(vol, repair=True)
        if repair.returncode not in (0, 1):
            p.append(f"fsck.fat -a exit {repair.returncode}: {repair.stdout}{repair.stderr}")
        p += fsck(vol) + chains_named_twice(vol)
        if moved not in (mread(vol, paths[0]), mread(vol, paths[1])):
            p.append("after fsck.fat -a, B.TXT's data is under no name")
        print(f"fat refused: undo refused, cut at write {after}: {state} names")
        problems += [f"undo refused, cut at write {after}: {text}" for text in p]
    for words, faults, texts in UNDO_GIVE_UPS:
        c, e, p = undo_give_up(args, work, case, words, faults, texts)
        console += f"\n=== undo refused for good ({words}) ===\n" + c
        stderr += e
        problems += [f"undo refused for good ({words}): {text}" for text in p]
    c, e, p = undo_entry(args, work)
    console += "\n=== the undo's write of the replaced entry refused ===\n" + c
    stderr += e
    problems += [f"undo's entry refused: {text}" for text in p]
    return console, stderr, problems


# Failed writes that no call of the load makes, each case on a disk of its
# own: the FAT width, and the fault the script arms when the case starts.
# ro-remount: every write refused from there on, and none may be tried once
# the volume is read-only; fsinfo-sync: sync(2)'s write of FSINFO refused;
# umount-root: every write from the unmount on refused; stuck-same: every
# write from the rename over a live file on refused, its undo's too.
UNSEEN_CASES = {"ro-remount": (16, "error,cmd=0xca,count=0"), "fsinfo-sync": (32, "error,cmd=0xca,count=6"),
                "umount-root": (16, "error,cmd=0xca,count=0"), "stuck-same": (16, "error,cmd=0xca,count=0")}


def refused_unseen(args, work):
    """UNSEEN_CASES: a read-only volume writes nothing, not even the blocks
    whose writes failed before; FSINFO's failed write reaches the next
    fsync; failed writes at the unmount are said, and leave the volume
    marked not properly unmounted, which the next mount says; a rename
    undone whose undo cannot be written says so, without calling the volume
    corrupted or making it read-only, and a file then unlinked and its
    directory's fsync fail on the directory's block and free nothing
    (before, the fsync walked past the frees it put back and oopsed)."""
    console, stderr, problems = "", "", []
    for case, (bits, fault) in UNSEEN_CASES.items():
        disk, _ = refused_disk(work, case, [case], bits)
        script = os.path.join(work, f"{case}.script")
        with open(script, "w") as f:
            f.write(f'when "fat-refused: {case} arms" sata {fault}\n')
        c, e, p = boot(args, "user-fat-refused.elf", disk, extra=["--script", script])
        console += f"\n=== {case} ===\n" + c
        stderr += e
        want = {"ro-remount": [f"fat-refused: {case}: read-only 0", f"fat-refused: {case}: done"],
                "fsinfo-sync": [f"fat-refused: {case}: -5"],
                "umount-root": ["writes failed at unmount", "Volume was not properly unmounted",
                                f"fat-refused: {case}: remounted"],
                "stuck-same": ["vfat_rename: rename undone; the old entries could not be written",
                               f"fat-refused: {case}: -5", f"fat-refused: {case}: fsync -5"]}[case]
        at = c.find(f"fat-refused: {case} arms")
        # Where writes stay refused through the last unmount, the disk's
        # error reports go to the console beside the load's last lines:
        # init's exit status tells that its checks held.
        last = [INIT_EXIT] if fault.endswith("count=0") else ["fat-refused tests: 1 passed, 0 failed", INIT_EXIT]
        for text in want + last:
            found = c.find(text, at)
            if found < 0:
                p.append(f"console lacks {text!r} after the case armed")
            at = max(at, found)
        if "FAILED" in c:
            p.append("the load failed")
        if case == "ro-remount":
            ro = c[c.find(want[0]):c.find(want[1])]
            if "I/O error" in ro:
                p.append(f"the read-only volume tried writes:\n{ro}")
        vol = partition(disk, work, bits)
        p += check_announced(c, vol) + entries_behind_free(vol)
        p += repair_quietly(vol) + fsck(vol)
        problems += [f"{case}: {text}" for text in p]
    return console, stderr, problems


def repair_quietly(vol, allowed=()):
    """fsck.fat -a, which may only remove the dirty bit a cut leaves (on
    FAT32 in the boot sector, not its backup: byte 65) and say the lines in
    allowed; problems if it did more."""
    repair = fsck(vol, repair=True)
    quiet = ("fsck.fat ", "Dirty bit is set", "Automatically removing dirty bit", "*** Filesystem was changed",
             "Writing changes", vol, "There are differences between boot sector and its backup",
             "This is mostly harmless. Differences: (offset:original/backup)", "65:01/00",
             "Not automatically fixing this.", *allowed)
    if repair.returncode not in (0, 1) or any(line.strip() and not line.strip().startswith(quiet)
                                              for line in repair.stdout.splitlines()):
        return [f"fsck.fat -a exit {repair.returncode}:\n{repair.stdout}{repair.stderr}"]
    return []


def refused_table(args, work):
    """The table rows on volumes of their own: every refused write hits a
    table block, and each is made again later (by an fsync, write-back or
    the unmount), so that the volume is clean, with no cluster lost or
    named twice."""
    console, stderr, problems = refused_table_boot(args, work, "table", TABLE_CASES)
    c, e, p = refused_table_boot(args, work, "table-umount", TABLE_UMOUNT)
    return console + "\n=== the free left to the unmount ===\n" + c, stderr + e, problems + p


def refused_table_boot(args, work, name, cases):
    disk, head = refused_disk(work, name, cases)
    console, stderr, problems = boot(args, "user-fat-refused.elf", disk,
                                     extra=refused_script(work, name, cases))
    for text in ([f"fat-refused: {case}: -5" for case in cases if case != "table-umount"] +
                 ["fat-refused tests: 1 passed, 0 failed", INIT_EXIT]):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, 16)
    vol = partition(disk, work, 16)
    with open(vol, "rb") as f:
        boot_sector = f.read(512)
    fat_area = range(u16(boot_sector, 14), u16(boot_sector, 14) + boot_sector[16] * u16(boot_sector, 22))
    lost = [int(n) for n in re.findall(r"Buffer I/O error on device sda1, logical block (\d+)", console)]
    if not lost or any(n not in fat_area for n in lost):
        problems.append(f"the refused writes were of blocks {lost}, not all of the FATs ({fat_area})")
    problems += check_announced(console, vol) + entries_behind_free(vol) + fsck(vol)
    return console, stderr, [f"{name} rows: {text}" for text in problems]


def refused_dir(args, work):
    """The directory rows on a volume of their own: every refused write
    hits a directory's block, and each is written again later, so that the
    volume is clean, with no cluster lost or named twice."""
    disk, head = refused_disk(work, "dir", DIR_CASES)
    console, stderr, problems = boot(args, "user-fat-refused.elf", disk, extra=refused_script(work, "dir", DIR_CASES))
    for text in ([f"fat-refused: {case}: -5" for case in DIR_CASES if case != "new-umount"] +
                 ["fat-refused tests: 1 passed, 0 failed", INIT_EXIT]):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, 16)
    vol = partition(disk, work, 16)
    dir_blocks = {off // 512 for _, entries in directories(vol) for off, _ in entries}
    lost = [int(n) for n in re.findall(r"Buffer I/O error on device sda1, logical block (\d+)", console)]
    if not lost or any(n not in dir_blocks for n in lost):
        problems.append(f"the refused writes were of blocks {lost}, not all of directories' blocks")
    problems += check_announced(console, vol) + entries_behind_free(vol) + chains_named_twice(vol) + fsck(vol)
    return console, stderr, [f"dir rows: {text}" for text in problems]


def refused_stale(args, work):
    """STALE_CASES: the refused blocks of the freed directory cluster are
    stale once the file holds it, and must never be written over its data:
    the file reads back whole, and the volume is clean."""
    disk, head = refused_disk(work, "stale", STALE_CASES)
    img = f"{disk}@@{PART_START}"
    run(["mmd", "-i", img, "::S"])
    left = int(re.sub(r"\D", "", run(["mdir", "-i", img, "::"]).decode().strip().split("\n")[-1]))
    filler = os.path.join(work, "filler.bin")
    with open(filler, "wb") as f:
        f.truncate(left - 2048)
    run(["mcopy", "-i", img, filler, "::filler.bin"])
    vol = partition(disk, work, 16)
    used = sum(1 for _, e in next(iter(directories(vol)))[1] if e[0] != 0)
    names = []
    for k in range(512 - used):
        names.append(os.path.join(work, f"R{k:03d}.TXT"))
        open(names[-1], "wb").close()
    run(["mcopy", "-i", img, *names, "::"])
    console, stderr, problems = boot(args, "user-fat-refused.elf", disk,
                                     extra=refused_script(work, "stale", STALE_CASES))
    for text in ([f"fat-refused: {case}: -28" for case in STALE_CASES] +
                 ["fat-refused tests: 1 passed, 0 failed", INIT_EXIT]):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, 16)
    vol = partition(disk, work, 16)
    with open(vol, "rb") as f:
        boot_sector = f.read(512)
    spc, reserved, fats = boot_sector[13], u16(boot_sector, 14), boot_sector[16]
    data_start = reserved + fats * u16(boot_sector, 22) + u16(boot_sector, 17) * 32 // 512
    file_blocks = set()
    for path, entries in directories(vol):
        for _, e in entries:
            if path == "/S/" and short_name(e).startswith("F") and e[0] != 0xE5:
                first = data_start + (u16(e, 26) - 2) * spc
                file_blocks |= set(range(first, first + spc))
    lost = [int(n) for n in re.findall(r"Buffer I/O error on device sda1, logical block (\d+)", console)]
    if not lost or any(n not in file_blocks for n in lost):
        problems.append(f"the refused writes were of blocks {lost}, not all of the file's cluster {sorted(file_blocks)}")
    problems += check_announced(console, img) + entries_behind_free(vol) + chains_named_twice(vol) + fsck(vol)
    return console, stderr, [f"stale rows: {text}" for text in problems]


def chains_named_twice(vol):
    """Every pair of live entries (dot entries left out) naming one first
    cluster."""
    named, problems = {}, []
    for path, entries in directories(vol):
        for _, e in entries:
            if e[0] in (0, 0xE5, 0x2E) or e[11] & 0x3F == 0x0F or e[11] & 0x08:
                continue
            start = u16(e, 26) | (u16(e, 20) << 16)
            if not start:
                continue
            name = path + short_name(e)
            if start in named:
                problems.append(f"{named[start]} and {name} both name cluster {start}")
            named.setdefault(start, name)
    return problems


# fat-sync-race's cuts: what the disk refuses in a round of the load, from
# the round's line on, the refusal after which the power is cut, at the
# next write command, and the seed of the cut, which keeps a random half
# of the disk's write cache.  reused: the flush after the reused entry's
# write, then the flush of the rename's undo; removal: the flush after the
# old entry's removal.  (The first flush of the rename comes after the
# moved file's data and table.)  The rounds spread over the load, where
# the other CPU's sync writes the moved file back at its new entry at
# points of the rename that move as the kernel changes.
SYNC_RACE_FAULTS = {"reused": ("error,cmd=0xe7,after=2,count=12", 2), "removal": ("error,cmd=0xe7,after=3,count=6", 1)}
SYNC_RACE_CUTS = (("removal", 10, 2), ("removal", 13, 2), ("removal", 14, 2), ("removal", 16, 2),
                  ("removal", 17, 2), ("removal", 23, 2),
                  ("reused", 4, 4), ("reused", 8, 4), ("reused", 10, 4), ("reused", 13, 4))


def sync_race_names(vol, console):
    """Problems with the names after a cut in the round the console went
    last: d/A.TXT holds the round's moved file (the moved file.bin may then
    hold it too, or a part of the next round's) or the previous one, with
    the moved file.bin holding the round's; after the round's rename
    failed, the moved file.bin must hold it."""
    rounds = re.findall(r"^fat-sync-race: round (\d+)$", console, re.M)
    r = int(rounds[-1]) if rounds else 0
    moved, prev = pattern(20000, 60 + r), pattern(20000, 59 if r == 0 else 59 + r)
    a, b = mread(vol, "d/A.TXT"), mread(vol, "the moved file.bin")
    # Once the round's rename returned an error, the moved file keeps its
    # own name: A.TXT alone holding it would have lost the replaced,
    # fsync'd file.
    failed = re.search(rf"^fat-sync-race: round {r}: -\d+$", console, re.M)
    if (a == moved and not failed) or (a in (prev, moved) and b == moved):
        return []
    return [f"round {r}: d/A.TXT and the moved file.bin hold {[None if x is None else len(x) for x in (a, b)]} "
            "bytes: not the round's moved file under one name at least" +
            (", the old name among them after the rename failed" if failed else "")]


def sync_race(args, work):
    """FAT16: renames over d/A.TXT while the other CPU dirties the moved
    file and calls sync(2): the volume must be clean after, and A.TXT the
    last file.  Then, for each cut, the same load with refused flushes in
    one round and the power cut at a write after them: the round's moved
    file must be under one name at least (sync_race_names), before and
    after fsck.fat -a, which must leave no two entries naming one chain."""
    disk = os.path.join(work, "sync-race.img")
    head = make_disk(disk, 16, work, host_files=False)
    console, stderr, problems = boot(args, "user-fat-sync-race.elf", disk)
    for text in ("fat-sync-race tests: 1 passed, 0 failed", INIT_EXIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += check_outside(disk, head, 16)
    vol = partition(disk, work, 16)
    problems += fsck(vol) + entries_behind_free(vol) + chains_named_twice(vol)
    problems += check_announced(console, f"{disk}@@{PART_START}")
    for kind, rnd, seed in SYNC_RACE_CUTS:
        fault, refusals = SYNC_RACE_FAULTS[kind]
        name = f"{kind}-{rnd}-{seed}"
        disk = os.path.join(work, f"{name}.img")
        make_disk(disk, 16, work, host_files=False)
        script = os.path.join(work, f"{name}.script")
        refused = "end_request: I/O error, dev sda, sector 0"
        with open(script, "w") as f:
            f.write(f'when "fat-sync-race: round {rnd}" sata {fault}\n')
            f.write(f'when "{refused}" ""\n' * (refusals - 1))
            f.write(f'when "{refused}" sata cut,after=1,mode=random,seed={seed}\n')
        c, e, p = boot(args, "user-fat-sync-race.elf", disk, extra=["--script", script], ending="power-cut")
        console += f"\n=== {name} ===\n" + c
        stderr += e
        if c.count(refused) < refusals:
            p.append("the load did not reach the cut")
        vol = partition(disk, work, 16)
        p += sync_race_names(vol, c)
        repair = fsck(vol, repair=True)
        if repair.returncode not in (0, 1):
            p.append(f"fsck.fat -a exit {repair.returncode}: {repair.stdout}{repair.stderr}")
        p += fsck(vol) + chains_named_twice(vol)
        a, b = mread(vol, "d/A.TXT"), mread(vol, "the moved file.bin")
        rounds = re.findall(r"^fat-sync-race: round (\d+)$", c, re.M)
        if pattern(20000, 60 + int(rounds[-1] if rounds else 0)) not in (a, b):
            p.append("after fsck.fat -a, the round's moved file is under no name")
        problems += [f"{name}: {text}" for text in p]
    return console, stderr, problems


# fat-rename-cut: B.TXT renamed over A.TXT (the load's mvcut cases), the
# power cut at the Nth write command from the call on, the disk's write
# cache lost: the FAT width, "same" (one directory) or "other" (A.TXT in
# another), the case's words ("sync": a sync(2) loop on the other CPU;
# "dirty": B.TXT has 5000 bytes not yet written; "new": no A.TXT, the new
# name in another block than B.TXT's, the directory left fsync'd before
# the one entered) and N.  With nothing dirty, the rename writes the reused
# entry, then the old entry's removal, each flushed: a cut at the first
# leaves the old names, at the second both names on B.TXT's data, and
# after the call the new name.  dirty writes the data and the two FATs'
# block first (N=1 to 3; the reused entry is the 4th write, the removal
# the 5th).  new writes the new entry (flushed) in the rename and the
# removal with the first fsync: a cut at the 2nd or 3rd write leaves both
# names; before the new entry was ordered, the cuts at the 3rd and 4th
# (FAT16, "other") left B.TXT's data under no name.  A new name that takes
# a new directory cluster (FAT32, "same") is on the disk as an empty file
# once the cluster is linked, before the rename fills it in: a cut there
# leaves it beside the old name ("old+empty").  The sync rows' cuts
# fall among sync(2)'s writes too: the rename's came 9th to 12th on the
# kernel these were chosen on (timing moves them; any N must leave a state
# allowed).  "dirs": A.TXT an empty directory (none with "new") and B.TXT a
# directory holding IN.TXT, moved into d: after the rename's first flush
# (data and table) it writes the new entry, then the moved directory's
# "..", then the removal, each flushed; at every cut the ".." of every
# directory must name a parent the disk names it in (before, the ".."
# went with later write-back, and a cut after the rename returned left the
# new tree naming the old parent).  "first": B.TXT made before A.TXT, its
# entry ahead of A.TXT's in their directory, where fsck.fat meets it first
# and, of two names on one chain, keeps the first and empties the second:
# so the rename writes the removal first, then the reused entry, and a cut
# in between leaves A.TXT as it was with B.TXT's clusters named by
# nothing, which fsck.fat -a keeps as FSCKnnnn.REC ("replaced"); before,
# the reused entry went first and the cut at the 2nd write left both
# names, which fsck.fat -a turned into an A.TXT of 0 bytes.  In one
# directory, after fsck.fat -a a replaced A.TXT holds its old version or
# B.TXT's data.  ("other" leaves both names with B.TXT, whose directory
# fsck.fat checks first, kept and A.TXT emptied: docs/status.md.)
# --every runs every N of every combination up to a point past the rename.
RENAME_CUTS = ((16, "same", "", 1), (16, "same", "", 2), (16, "same", "", 3), (32, "other", "", 2),
               (12, "other", "", 2), (16, "same", "sync", 9), (32, "other", "sync", 12), (12, "same", "dirty", 4),
               (12, "same", "dirty", 5), (16, "other", "new", 3), (16, "other", "new", 4), (32, "same", "new", 2),
               (32, "other", "dirs", 3), (12, "other", "dirs", 4), (32, "other", "dirs new", 3),
               (16, "other", "dirs new", 4), (32, "same", "first", 1), (32, "same", "first", 2),
               (12, "same", "first", 2), (16, "same", "first", 3))
RENAME_EVERY = (("", 3), ("sync", 16), ("dirty", 10), ("sync dirty", 20), ("new", 8), ("sync dirty new", 20),
                ("first", 3))
# A directory moved into another parent (over an empty directory, or to a
# new name): its ".." changes too.
RENAME_EVERY_DIRS = (("dirs", 12), ("dirs new", 12))


def rename_cut_rows(every):
    if not every:
        return RENAME_CUTS
    return tuple((bits, where, words, n) for bits in (12, 16, 32) for where in ("same", "other")
                 for words, last in RENAME_EVERY for n in range(1, last + 1)) + tuple(
        (bits, "other", words, n) for bits in (12, 16, 32) for words, last in RENAME_EVERY_DIRS
        for n in range(1, last + 1))


def reclaimed(vol, contents):
    """Whether fsck.fat -a kept one of contents in the root as a lost
    chain, FSCKnnnn.REC (whole clusters: the bytes, then the rest of the
    last cluster)."""
    return any(name.startswith("FSCK") and (got := mread(vol, name)) is not None and
               any(got.startswith(c) for c in contents) for name in walk(vol) or ())


def rename_cut(args, work):
    """The rename rows: before any repair the disk names B.TXT's data
    (the version fsync'd, or, dirty, the one written since) as B.TXT with
    A.TXT as it was (the old state), as A.TXT alone (the new state, the
    only one allowed once the call returned), or as both; after fsck.fat
    -a, which leaves the volume clean, the data is still under a name."""
    console, stderr, problems, states = "", "", [], {}
    for bits, where, words, after in rename_cut_rows(args.every):
        case = f"mvcut-{where}"
        row = f"FAT{bits} {where} {words or 'plain'} N={after}"
        disk, _ = refused_disk(work, "mvcut", [f"{case} {words}"], bits)
        script = os.path.join(work, "mvcut.script")
        with open(script, "w") as f:
            f.write(f'when "fat-refused: {case} arms" sata cut,after={after},mode=lose\n')
        c, e, p = boot(args, "user-fat-refused.elf", disk, extra=["--script", script], ending="power-cut")
        console += f"\n=== {row} ===\n" + c
        stderr += e
        if f"fat-refused: {case} arms" not in c:
            p.append("the load did not reach the rename")
        returned = f"fat-refused: {case}: 0" in c
        vol = partition(disk, work, bits)
        paths = (f"{case}/d/A.TXT" if where == "other" else f"{case}/A.TXT", f"{case}/B.TXT")
        dirs = "dirs" in words.split()
        if dirs:
            paths = tuple(path + "/IN.TXT" for path in paths)
        old_a = None if "new" in words.split() or dirs else pattern(20000, 50)
        moved = {pattern(30000, 51)} | ({pattern(35000, 51)} if "dirty" in words else set())
        a, b = (mread(vol, path) for path in paths)
        # A new name that takes a new directory cluster is written there,
        # still an empty file, before the cluster is linked and the rename
        # fills it in: a cut in between leaves it beside the old name.
        state = ("old" if a == old_a and b in moved else "both" if a in moved and b in moved else
                 "new" if a in moved and b is None else
                 "old+empty" if old_a is None and a == b"" and b in moved else
                 "replaced" if "first" in words.split() and a == old_a and b is None else None)
        sizes = [None if x is None else len(x) for x in (a, b)]
        if state is None:
            p.append(f"A.TXT and B.TXT hold {sizes} bytes: not the old names, the new one or both on B.TXT's data")
        elif returned and state != "new":
            p.append(f"the rename returned, but the disk holds the {state} names")
        states[state] = states.get(state, 0) + 1
        p += entries_behind_free(vol) + dotdot_problems(vol)
        repair = fsck(vol, repair=True)
        if repair.returncode not in (0, 1):
            p.append(f"fsck.fat -a exit {repair.returncode}: {repair.stdout}{repair.stderr}")
        if dirs and state == "both":
            # fsck.fat -a keeps one name of a directory on two and leaves
            # the other an entry with start cluster 0, the root's, which its
            # next run deletes.
            p += repair_quietly(vol, ("Start does point to root directory. Deleting dir.",
                                      "/" + paths[0].rsplit("/", 1)[0], "/" + paths[1].rsplit("/", 1)[0]))
        p += fsck(vol) + chains_named_twice(vol)
        a, b = (mread(vol, path) for path in paths)
        sizes = [None if x is None else len(x) for x in (a, b)]
        if a not in moved and b not in moved and not (state == "replaced" and reclaimed(vol, moved)):
            p.append(f"after fsck.fat -a, B.TXT's data is under no name ({sizes})")
        if where == "same" and old_a is not None and a != old_a and a not in moved:
            p.append(f"after fsck.fat -a, A.TXT holds neither its old version nor B.TXT's data ({sizes})")
        console += f"\n=== {row}: {state} names; fsck.fat -a said ===\n{repair.stdout}"
        print(f"fat rename-cut: {row}: {'the rename returned, ' if returned else ''}{state} names")
        problems += [f"{row}: {text}" for text in p]
    counts = ", ".join(f"{n} {k}" for k, n in sorted(states.items(), key=str))
    print(f"fat rename-cut: {sum(states.values())} cuts: {counts}")
    return console, stderr, problems


# fat-sync-evict needs about 300 million instructions; a sync that never
# ends spins until the budget is spent.
SYNC_EVICT_BUDGET = 2000000000


def sync_evict(args, work):
    """FAT16: the fat-sync-evict load; it must end, with the volume clean."""
    disk = os.path.join(work, "sync-evict.img")
    make_disk(disk, 16, work, host_files=False)
    console, stderr, problems = boot(args, "user-fat-sync-evict.elf", disk, budget=SYNC_EVICT_BUDGET)
    for text in ("fat-sync-evict tests: 1 passed, 0 failed", INIT_EXIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    problems += fsck(partition(disk, work, 16))
    return console, stderr, problems


def long_cut(args, work):
    """FAT32 with clusters of one block: a file whose 236-character name
    runs from the root's cluster into a new one, fsync'd without its
    directory, then the power cut at the next write command."""
    disk = os.path.join(work, "long-cut.img")
    make_disk(disk, 32, work, host_files=False)
    script = os.path.join(work, "long-cut.script")
    with open(script, "w") as f:
        f.write('when "fat-long-cut: synced" sata cut,after=1,mode=lose\n')
    console, stderr, problems = boot(args, "user-fat-long-cut.elf", disk, extra=["--script", script],
                                     ending="power-cut")
    if "fat-long-cut: synced" not in console:
        return console, stderr, problems + ["the load did not sync its file"]
    long_name = "".join(chr(ord("a") + k % 26) for k in range(232)) + ".bin"
    vol = partition(disk, work, 32)
    problems += entries_behind_free(vol)
    listing = run(["mdir", "-a", "-b", "-i", vol, "::"]).decode("utf-8", "replace")
    for name in ("first.txt", long_name):
        if f"::/{name}" not in listing.split("\n"):
            problems.append(f"mdir does not list {name[:20]}...:\n{listing}")
    if mread(vol, long_name) != pattern(5000, 44):
        problems.append("the synced file does not read back")
    repair = fsck(vol, repair=True)
    if repair.returncode not in (0, 1):
        problems.append(f"fsck.fat -a exit {repair.returncode}: {repair.stdout}{repair.stderr}")
    problems += fsck(vol)
    c, e, p = orphans(args, work)
    console, stderr, problems = console + c, stderr + e, problems + p
    c, e, p = unread(args, work)
    return console + c, stderr + e, problems + p


# The unread rows: the unread-sub directory (craft_unread) whose second
# block the disk cannot read, for the load's first five reads of it or for
# good (the SATA fault on the command line).  Before, a new name placed
# behind the skipped block took the long name's slots in front of it for a
# set of no file and deleted them, and, read again, the whole block: the
# first left the live file under its alias, the second 8 files lost
# (mdir listed 15, fsck.fat: "Reclaimed 9 unused clusters").
UNREAD_FAULTS = (("for a while", ",count=5"), ("for good", ""))


def craft_unread(work, disk, bits, img):
    """unread-sub as mtools makes it: 12 empty short names, then
    "alongfilename-x.txt", whose two slots end the first block and whose
    short entry starts the second, then F12-F19; the second block's number
    on the disk."""
    names = []
    for k in range(20):
        if k == 12:
            names.append(os.path.join(work, "alongfilename-x.txt"))
            with open(names[-1], "wb") as f:
                f.write(b"live long-named file\n")
        names.append(os.path.join(work, f"F{k:02d}.TXT"))
        with open(names[-1], "wb") as f:
            f.write(b"live %d\n" % k if k >= 12 else b"")
    run(["mmd", "-i", img, "::unread-sub"])
    run(["mcopy", "-i", img, *names, "::unread-sub"])
    vol = partition(disk, work, bits)
    at = next(off for _, entries in directories(vol) for off, e in entries if e[:11] == b"ALONGF~1TXT")
    return (PART_START + at) // 512


def craft_unread_root(work, disk, img):
    """unread-root/inner, then 20 files in the root, which take its second
    block: that block's number on the disk."""
    run(["mmd", "-i", img, "::unread-root", "::unread-root/inner"])
    names = []
    for k in range(20):
        names.append(os.path.join(work, f"R{k:02d}.TXT"))
        with open(names[-1], "wb") as f:
            f.write(b"root %d\n" % k)
    run(["mcopy", "-i", img, *names, "::"])
    _, root, _ = layout(open(partition(disk, work, 16), "rb").read())
    block = {e[:11]: off // 512 for off, e in root}
    assert block[b"UNREAD~1   "] != block[b"R19     TXT"]
    return (PART_START // 512) + block[b"R19     TXT"]


def unread(args, work):
    """UNREAD_FAULTS: the load makes C.TXT in unread-sub (or fails with
    -EIO): every name there must still be listed by mtools, the long one
    under its long name, and the volume must be clean.  And a directory
    two levels down is looked up while a block of the root that holds
    neither level's entry cannot be read: the look-up finds it, and the
    volume stays writable (before, it failed with -EIO, "does not hold its
    first cluster alone (the entries near it cannot be read)", and the
    volume was set read-only); its rmdir, whose check cannot finish, is
    refused with -EIO and leaves the volume writable too."""
    console, stderr, problems = "", "", []
    name = "FAT16 unread-root/inner, the root's second block unreadable"
    disk, _ = refused_disk(work, "unread-root", ["unread-root"], 16)
    lba = craft_unread_root(work, disk, f"{disk}@@{PART_START}")
    c, e, p = boot(args, "user-fat-refused.elf", disk, extra=["--sata-fault", f"unc,lba={lba}"])
    console += f"\n=== {name} ===\n" + c
    stderr += e
    if INIT_EXIT not in c or "FAILED" in c:
        p.append("the load failed")
    if "set read-only" in c:
        p.append("the look-up or the rmdir set the volume read-only")
    found = re.search(r"^fat-refused: unread-root: inner (-?\d+)$", c, re.M)
    print(f"fat long-cut: {name}: the look-up {found.group(1) if found else '?'}")
    problems += [f"{name}: {text}" for text in p]
    for label, count in UNREAD_FAULTS:
        name = f"FAT16 unread-sub, its second block unreadable {label}"
        disk, _ = refused_disk(work, "unread", ["unread-sub"], 16)
        img = f"{disk}@@{PART_START}"
        lba = craft_unread(work, disk, 16, img)
        c, e, p = boot(args, "user-fat-refused.elf", disk, extra=["--sata-fault", f"unc,lba={lba}{count}"])
        console += f"\n=== {name} ===\n" + c
        stderr += e
        # The disk's read errors go to the console beside the load's lines:
        # init's exit status tells that every check of the load held.
        if INIT_EXIT not in c or "FAILED" in c:
            p.append("the load failed")
        listing = run(["mdir", "-a", "-b", "-i", img, "::unread-sub"]).decode("utf-8", "replace").split("\n")
        for want in ["alongfilename-x.txt"] + [f"F{k:02d}.TXT" for k in range(20)]:
            if f"::/unread-sub/{want}" not in listing:
                p.append(f"mdir does not list {want}: {listing}")
        if "::/unread-sub/C.TXT" in listing and mread(img, "unread-sub/C.TXT") != pattern(2000, 50):
            p.append("C.TXT does not hold what the load wrote")
        vol = partition(disk, work, 16)
        p += entries_behind_free(vol) + fsck(vol)
        made = re.search(r"^fat-refused: unread-sub: made (-?\d+)$", c, re.M)
        print(f"fat long-cut: {name}: C.TXT made {made.group(1) if made else '?'}")
        problems += [f"{name}: {text}" for text in p]
    return console, stderr, problems


# The orphan rows: the load's orphan cases (the FAT width, the case), each
# cut off by a power failure at the write after the removal's short entry
# reached the disk; and volumes the host leaves as a camera or a DOS
# program does after an unclean shutdown, the short entry behind a long
# name's slots marked deleted (0xE5) or never used (0).
ORPHAN_CUTS = ((16, "orphan-root"), (32, "orphan-sub"), (12, "orphan-sub"), (32, "orphan-rmdir"))
ORPHAN_CRAFTED = ((16, 0xE5), (32, 0))


def checksum(name11):
    s = 0
    for c in name11:
        s = (((s & 1) << 7) | (s >> 1)) + c & 0xFF
    return s


def orphaned_alias(vol, alias):
    """Whether the volume holds a live long-name slot of ordinal 1 for alias
    (11 bytes) right in front of a free entry."""
    for _, entries in directories(vol):
        for k in range(1, len(entries)):
            e, slot = entries[k][1], entries[k - 1][1]
            if (e[0] in (0, 0xE5) and slot[0] not in (0, 0xE5) and slot[11] & 0x3F == 0x0F
                    and slot[0] & 0x3F == 1 and slot[13] == checksum(alias)):
                return True
    return False


def orphans(args, work):
    """Each disk holding a removed long name's slots in front of its free
    short entry is booted with the case again: the alias the load makes
    then must show under its own name, to the kernel (the load checks it)
    and to mtools, and the volume must be clean but for the cluster of a
    removed directory that the cut kept allocated."""
    console, stderr, problems = "", "", []
    rows = [(bits, case, None) for bits, case in ORPHAN_CUTS] + [(bits, "orphan-sub", first)
                                                                  for bits, first in ORPHAN_CRAFTED]
    for bits, case, first in rows:
        name = f"FAT{bits} {case}" + (f" crafted {first:#x}" if first is not None else "")
        rmdir = case.endswith("rmdir")
        alias, long_name = (b"ALONGD~1   ", "alongdirname-xy") if rmdir else (b"ALONGF~1TXT", "alongfilename-x.txt")
        where = "" if case.endswith("root") else case + "/"
        disk, _ = refused_disk(work, "orphan", [case], bits)
        img = f"{disk}@@{PART_START}"
        p = []
        if first is None:
            script = os.path.join(work, "orphan.script")
            with open(script, "w") as f:
                f.write(f'when "fat-refused: {case} arms" sata cut,after=2,mode=lose\n')
            c, e, p = boot(args, "user-fat-refused.elf", disk, extra=["--script", script], ending="power-cut")
            console += f"\n=== {name}: the removal, cut ===\n" + c
            stderr += e
            if f"fat-refused: {case}: 0" not in c:
                p.append("the load did not remove the long name")
        else:
            craft_orphans(work, disk, bits, img, first)
        if not orphaned_alias(partition(disk, work, bits), alias):
            p.append("the disk does not hold the long name's slots in front of its free short entry")
        c, e, q = boot(args, "user-fat-refused.elf", disk)
        console += f"\n=== {name}: the alias made ===\n" + c
        stderr += e
        p += q
        for text in (f"fat-refused: {case}: made", "fat-refused tests: 1 passed, 0 failed", INIT_EXIT):
            if text not in c:
                p.append(f"console lacks {text!r}")
        listing = run(["mdir", "-a", "-b", "-i", img, f"::{where}"]).decode("utf-8", "replace").split("\n")
        shown = alias[:8].decode().rstrip() + ("." + alias[8:].decode().rstrip() if alias[8:].strip() else "/")
        if f"::/{where}{shown}" not in listing or any(line.rstrip("/").endswith("/" + long_name) for line in listing):
            p.append(f"mdir does not list {shown} under its own name: {listing}")
        vol = partition(disk, work, bits)
        p += check_announced(c, vol) + entries_behind_free(vol)
        p += repair_quietly(vol, ("Reclaimed 1 unused cluster", "Free cluster summary wrong")) + fsck(vol)
        problems += [f"{name}: {text}" for text in p]
    # --every: the alias made on each crafted disk cut off by a power
    # failure at each of its writes (the slots' removal, then the entry):
    # no listing may show the removed long name.
    for bits, first in ORPHAN_CRAFTED if args.every else ():
        for after in range(1, 5):
            name = f"FAT{bits} orphan-sub crafted {first:#x}, the alias cut at write {after}"
            disk, _ = refused_disk(work, "orphan", ["orphan-sub"], bits)
            img = f"{disk}@@{PART_START}"
            craft_orphans(work, disk, bits, img, first)
            script = os.path.join(work, "orphan.script")
            with open(script, "w") as f:
                f.write(f'when "fat-refused: orphan-sub: making" sata cut,after={after},mode=lose\n')
            c, e, p = boot(args, "user-fat-refused.elf", disk, extra=["--script", script], ending="power-cut")
            console += f"\n=== {name} ===\n" + c
            stderr += e
            listing = run(["mdir", "-a", "-b", "-i", img, "::orphan-sub"]).decode("utf-8", "replace").split("\n")
            if any(line.endswith("/alongfilename-x.txt") for line in listing):
                p.append(f"mdir lists the removed long name: {listing}")
            vol = partition(disk, work, bits)
            # Cut before the slots' removal, the disk holds them as crafted.
            p += entries_behind_free(vol) + repair_quietly(vol, ("Orphaned long file name part", "Auto-deleting"))
            p += fsck(vol)
            print(f"fat long-cut: {name}: {'made' if 'orphan-sub: made' in c else 'cut before made'}")
            problems += [f"{name}: {text}" for text in p]
    return console, stderr, problems


def craft_orphans(work, disk, bits, img, first):
    """The orphan-sub directory as a camera or a DOS program leaves it: 12
    short names and the long name's slots, its short entry (empty file)
    marked deleted (0xE5) or never used (0)."""
    names = []
    for k in range(12):
        names.append(os.path.join(work, f"F{k:02d}.TXT"))
        open(names[-1], "wb").close()
    names.append(os.path.join(work, "alongfilename-x.txt"))
    open(names[-1], "wb").close()
    run(["mmd", "-i", img, "::orphan-sub"])
    run(["mcopy", "-i", img, *names, "::orphan-sub"])
    vol = partition(disk, work, bits)
    at = next(off for _, entries in directories(vol) for off, e in entries if e[:11] == b"ALONGF~1TXT")
    with open(disk, "r+b") as f:
        f.seek(PART_START + at)
        f.write(bytes([first]) if first else bytes(32))


# CI's cuts: the FAT width, the write command the power fails at, what the
# write cache loses, and how many cut-N files must have been synced by then.
# The FAT12 cuts at 706 and 748 come just after a long name was fsync'd
# without its directory (its short entry stood without its slots, or
# behind never-written entries); the FAT32 one at 1043 after a long name
# spanning two blocks was unlinked (its slots' removal reached the disk
# without its short entry's).  The FAT32 one at 371 falls in a rename of
# keep/live-2.tmp over keep/live-2, the first ahead of the second in their
# directory (the removal goes first there; before, the reused entry did,
# and fsck.fat -a emptied live-2).
CUTS = ((32, 40, "lose", 0), (32, 150, "lose", 3), (32, 400, "random,seed=5", 7), (32, 900, "lose", 17),
        (12, 300, "random,seed=9", 6), (16, 600, "random,seed=11", 13), (16, 535, "lose", 11),
        (32, 553, "random,seed=58937379", 10), (12, 706, "lose", 18), (12, 748, "lose", 19),
        (32, 1043, "random,seed=955317098", 22), (32, 371, "lose", 9))

# The load's space: a filler leaves this much of the volume free, so that
# the load's allocations come round to the clusters its removals let go.
CUT_FREE = MIB

HOST_FILES = {"HOST.TXT", "Long Host Name With Spaces.dat", "\u00dcn\u00efc\u00f6d\u00e9-host.txt",
              "dir/sub/deep.bin", "filler.bin"}


def seeded_cuts(seed, count):
    """A campaign's cuts, all drawn from one seed."""
    rng = random.Random(seed)
    for _ in range(count):
        bits = rng.choice((12, 16, 32))
        after = rng.randint(1, 1500)
        mode = "lose" if rng.random() < 0.4 else f"random,seed={rng.randint(1, 1 << 30)}"
        yield bits, after, mode, 0


def replaced_versions(console):
    """For each live-K, the versions (load step, size) it may hold after
    the cut: the last one announced as replaced, and the one being put in
    place when the power failed (the first may be missing only before any
    replacement was done)."""
    done, pending = {}, {}
    # A line the cut broke off tells nothing.
    for line in console.split("\n")[:-1]:
        w = line.split()
        if line.startswith("fat-cut: replacing "):
            pending[w[2]] = (int(w[3]), int(w[4]))
        elif line.startswith("fat-cut: replaced "):
            done[w[2]] = pending.pop(w[2])
    return {name: ([done[name]] if name in done else [], pending.get(name))
            for name in set(done) | set(pending)}


def announced_files(console):
    """What each file the load made may hold after the cut, from the lines
    it sent before each change: path -> (whether it may be missing, the
    contents (seed, shortest, longest) it may hold)."""
    files = {}
    for line in console.split("\n")[:-1]:
        w = line.split()
        if len(w) < 3 or w[0] != "fat-cut:":
            continue
        verb, path = w[1], w[2]
        gone, kept = files.get(path, (True, []))
        if verb in ("writing", "rewriting", "synced") and len(w) == 5:
            size, seed = int(w[3]), int(w[4])
            if verb == "synced":
                files[path] = (False, [(seed, size, size)])
            else:
                # Opened with O_TRUNC: empty, or any part of the new version.
                files[path] = (gone, [(s, 0, hi) for s, _, hi in kept] + [(seed, 0, size)])
        elif verb == "unlinking":
            files[path] = (True, kept)
        elif verb == "truncating":
            to = int(w[3])
            files[path] = (gone, [(s, min(lo, to), hi) for s, lo, hi in kept])
    return files


def walk(vol):
    """Every file and directory on the volume (directories end in "/"), or
    None when mdir cannot walk it."""
    try:
        proc = subprocess.run(["mdir", "-/", "-b", "-i", vol, "::"], capture_output=True, env=ENV, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if proc.returncode:
        return None
    return {line[3:] for line in proc.stdout.decode("utf-8", "replace").split("\n") if line.startswith("::/")}


def check_foreign(vol, files, may):
    """Problems with any file on the volume: every one must be a file the
    load or the host made, holding bytes it was given (a part of one
    version), and every file the load synced and kept must be there."""
    listed = walk(vol)
    problems = [] if listed is not None else ["mdir cannot walk the volume"]
    # Without a walk, the files the load announced are still read.
    paths = listed if listed is not None else {path for path in files if not path.endswith("/")}
    problems += [f"{path}: missing" for path, (gone, _) in sorted(files.items()) if not gone and path not in paths]
    tmp_seeds = {(step + 100) % 251 for done, pending in may.values()
                 for step, _ in done + ([pending] if pending else [])}
    for path in sorted(paths):
        name = path.rsplit("/", 1)[-1]
        # Directories are walked, and fsck.fat keeps lost chains in FSCKnnnn.REC.
        if path.endswith("/") or path in HOST_FILES or re.fullmatch(r"(keep/)?live-\d|moved-\d|FSCK\d+\.REC", path):
            continue
        got = mread(vol, path)
        if got is None:
            if listed is not None or not files[path][0]:
                problems.append(f"{path}: unreadable")
            continue
        if path in files:
            contents = files[path][1]
        elif re.fullmatch(r"loose-\d", name):
            contents = [(9, 0, len(got))]
        elif re.fullmatch(r"live-\d\.tmp", name):
            contents = [(seed, 0, len(got)) for seed in tmp_seeds]
        else:
            problems.append(f"{path}: {len(got)} bytes, a file the load never made")
            continue
        if not any(lo <= len(got) <= hi and got == pattern(len(got), seed) for seed, lo, hi in contents):
            problems.append(f"{path}: {len(got)} bytes, none of the contents (seed, shortest, longest) "
                            f"{contents} it was given")
    return problems


def check_synced(vol, files, may, moved):
    """Problems with the files the load made durable, read from the volume."""
    problems = check_foreign(vol, files, may)
    for name, (done, pending) in sorted(may.items()):
        path = ("keep/" if name == "live-2" else "") + name
        got = mread(vol, path)
        versions = done + ([pending] if pending else [])
        if any(got == pattern(size, (step + 100) % 251) for step, size in versions):
            continue
        if got is None and not done:
            continue
        problems.append(f"{path}: {None if got is None else len(got)} bytes, none of the versions "
                        f"(step, size) {versions} it may hold")
    # Renamed over, never synced: any version the load wrote, but whole.
    for k in range(5 if moved else 0):
        got = mread(vol, f"moved-{k}")
        if got is None or len(got) < 3000 or got != pattern(len(got), 9):
            problems.append(f"moved-{k}: {None if got is None else len(got)} bytes, not a version written")
    return problems


def power_cut(args, work):
    console, stderr, problems = "", "", []
    cuts = seeded_cuts(args.seed, args.cuts) if args.cuts else CUTS
    failed = total = 0
    for bits, after, mode, least in cuts:
        disk = os.path.join(work, "cut.img")
        make_disk(disk, bits, work, free=CUT_FREE)
        c, e, p = boot(args, "user-fat-cut.elf", disk, extra=["--sata-fault", f"cut,after={after},mode={mode}"],
                       ending="power-cut")
        console += f"\n=== FAT{bits}: cut after {after} writes, {mode} ===\n" + c
        stderr += e
        count = len(re.findall(r"^fat-cut: synced cut-\d+ ", c, re.M))
        if count < least:
            p.append(f"only {count} files were synced before the cut")
        files = announced_files(c)
        may = replaced_versions(c)
        moved = "fat-cut: moved-K synced\n" in c
        vol = partition(disk, work, bits)
        # Before any repair: a synced file's entry and chain are on the
        # disk, nothing written after it may have broken them, and no name
        # on the disk leads to bytes its file was not given.
        p += [f"before fsck.fat: {text}" for text in check_synced(vol, files, may, moved) + entries_behind_free(vol)]
        repair = fsck(vol, repair=True)
        if repair.returncode not in (0, 1):
            p.append(f"fsck.fat -a exit {repair.returncode}: {repair.stdout}{repair.stderr}")
        p += fsck(vol)
        p += [f"after fsck.fat -a: {text}" for text in check_synced(vol, files, may, moved) + entries_behind_free(vol)]
        console += f"\n=== {count} files synced; fsck.fat -a said ===\n{repair.stdout}"
        if p:
            keep = os.path.join(work, f"failed-{total}.img")
            shutil.copy(disk, keep)
            p.append(f"the disk is kept as {keep}")
        problems += [f"FAT{bits}, cut after {after} ({mode}): {text}" for text in p]
        failed += bool(p)
        total += 1
    print(f"fat power-cut campaign: {total} cuts, {failed} failed"
          + (f" (seed {args.seed})" if args.cuts else ""))
    return console, stderr, problems


# Each scenario: what runs it, and the image it boots.
SCENARIOS = {
    **{f"rw{bits}": (lambda args, work, bits=bits: rw(args, work, bits), "user-fat-rw") for bits in (12, 16, 32)},
    "rw-usb": (lambda args, work: rw(args, work, 16, usb=True), "user-fat-rw"),
    "msdos": (msdos, "user-fat-msdos"),
    "entries": (entries, "user-fat-entries"),
    "long-cut": (long_cut, "user-fat-long-cut"),
    "refused": (refused, "user-fat-refused"),
    "refused-blocks": (refused_blocks, "user-fat-refused"),
    "refused-unseen": (refused_unseen_all, "user-fat-refused"),
    "sync-race": (sync_race, "user-fat-sync-race"),
    "sync-evict": (sync_evict, "user-fat-sync-evict"),
    "rename-cut": (rename_cut, "user-fat-refused"),
    "power-cut": (power_cut, "user-fat-cut"),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", type=int, default=0, help="power-cut: this many seeded cuts in place of CI's table")
    ap.add_argument("--seed", type=int, default=1, help="power-cut: the campaign's seed")
    ap.add_argument("--long", action="store_true", help="skip (77) unless DRELM_LONG_TESTS=1")
    ap.add_argument("--every", action="store_true", help="rename-cut: every cut of every combination")
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    if args.long and os.environ.get("DRELM_LONG_TESTS") != "1":
        print("long campaign: set DRELM_LONG_TESTS=1 to run it")
        return 77
    scenario, image = SCENARIOS[args.scenario]
    # Before any disk is made: a tree built by make run alone has no test image.
    built.need(args.qsim)
    built.need_images(args.images, image)
    os.makedirs(args.work, exist_ok=True)
    console, stderr, problems = scenario(args, args.work)
    log = os.path.join(args.work, f"{args.scenario}.console")
    with open(log, "w") as f:
        f.write(console + "\n--- stderr ---\n" + stderr)
    if problems:
        print(f"fat {args.scenario}: FAILED (console in {log})")
        for p in problems:
            print("   ", p)
        return 1
    print(f"fat {args.scenario}: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
