#!/usr/bin/env python3
"""Boots the kernel on damaged FAT volumes.

  fuzzcheck.py --qsim QSIM --image IMAGE --work DIR [--count N] [--seed S] [--jobs J]

mkfs.fat and mcopy make small FAT12, FAT16 and FAT32 volumes holding
files (small, medium, large, one fragmented by deleting files between
its pieces), long and Unicode names, deep directories and a directory of
a few hundred names; each goes into the first partition of a disk image
whose second partition holds a pattern.  Image k of a run is damaged
from the seed S + k: fields of the boot sector and FSINFO, FAT entries
(made free, end of chain, bad, pointing back into the chain or past the
end), and directory entries and long-name slots (names, attributes,
first clusters, sizes, sequence numbers, checksums) are set to edge
values or have bits flipped; or (--share of them) one damage alone is
made in dir1's tree (SHARE_KINDS: a chain of it run on into another's
first or later cluster, a root entry copied into it, "many"'s entry
copied into it with "many"'s ".." made to agree), which the load removes,
and then no cluster outside dir1 that the load leaves alone may change.  Beside the seeded images every run boots
the crafted ones of CRAFTED, each with the kernel's report it must show.
The kernel (fat_test fat-fuzz) mounts each image, walks, reads and writes
it all, and mounts it again read-only.  Each boot must end with init's
clean exit: a refused mount, "FAT-fs" error reports and success are all
fine; an oops, BUG, WARNING, stall, other panic, hang, a walk that went
deeper than the volumes are (round a loop) or a write outside the
partition is a fault.  A failing seed replays with --seed S --count 1
(--count 0 boots the crafted images alone); its disk image and console
stay in the work directory.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
from kernel_reports import faults_pattern as kernel_reports  # noqa: E402
import parttable  # noqa: E402

MKFS = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
MIB = 1024 * 1024
PART_START = MIB
DONE = "fat-fuzz: done"
INIT_EXIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", MTOOLS_SKIP_CHECK="1")
# The bases: one of each width, and a FAT32 volume whose table (640 KiB)
# the kernel does not read for its links and first clusters.
KINDS = {12: (2 * MIB, ["-F", "12", "-s", "1"]), 16: (8 * MIB, ["-F", "16", "-s", "1"]),
         32: (34 * MIB, ["-F", "32", "-s", "1"]), "32-large": (80 * MIB, ["-F", "32", "-s", "1"])}



def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, env=ENV)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout!r}{proc.stderr!r}")
    return proc.stdout


def make_volume(path, work, bits):
    size, opts = KINDS[bits]
    if os.path.exists(path):
        os.unlink(path)
    run([MKFS, *opts, "-C", path, str(size // 1024)])
    src = os.path.join(work, f"src{bits}")
    os.makedirs(src, exist_ok=True)

    def put(name, data, target):
        local = os.path.join(src, "f")
        with open(local, "wb") as f:
            f.write(data)
        run(["mcopy", "-o", "-i", path, local, "::" + target])

    run(["mmd", "-i", path, "::dir1", "::dir1/sub", "::dir1/sub/deeper", "::many", "::other", "::other/orig"])
    for k in range(12):
        put("orig", b"orig %d\n" % k, f"other/orig/o{k}")
    put("small", b"small file\n" * 9, "small")
    put("medium", bytes(k * 7 & 0xFF for k in range(20000)), "medium")
    put("big", bytes(k * 13 & 0xFF for k in range(300000)), "big")
    put("leaf", b"leaf\n" * 300, "dir1/sub/deeper/leaf")
    put("uni", b"unicode\n", "dir1/\u00dcn\u00efc\u00f6d\u00e9 \u540d\u524d.txt")
    # A file in pieces: its clusters are interleaved with files deleted again.
    for k in range(6):
        put("piece", bytes([k]) * 3000, f"gap{k}")
    put("frag", bytes(k * 3 & 0xFF for k in range(9000)), "A fragmented file with a long name.bin")
    for k in range(0, 6, 2):
        run(["mdel", "-i", path, f"::gap{k}"])
    put("frag2", bytes(k * 5 & 0xFF for k in range(30000)), "fragmented-two.bin")
    names = os.path.join(src, "many")
    os.makedirs(names, exist_ok=True)
    for k in range(200):
        with open(os.path.join(names, f"entry with a longer name {k:04d}"), "wb") as f:
            f.write(b"%d\n" % k)
    run(["mcopy", "-s", "-o", "-i", path] + [os.path.join(names, n) for n in sorted(os.listdir(names))]
        + ["::many"])
    proc = subprocess.run(["fsck.fat", "-n", path], capture_output=True, text=True, env=ENV)
    if proc.returncode:
        raise RuntimeError(f"the undamaged volume is not clean:\n{proc.stdout}")


class Volume:
    """Where the metadata of a volume lies."""

    def __init__(self, data):
        self.bits = 32 if struct.unpack_from("<H", data, 22)[0] == 0 else 0
        bps = struct.unpack_from("<H", data, 11)[0]
        self.bps = bps
        spc = data[13]
        reserved = struct.unpack_from("<H", data, 14)[0]
        fats = data[16]
        root_entries = struct.unpack_from("<H", data, 17)[0]
        fat_len = struct.unpack_from("<H", data, 22)[0] or struct.unpack_from("<I", data, 36)[0]
        total = struct.unpack_from("<H", data, 19)[0] or struct.unpack_from("<I", data, 32)[0]
        self.fat_start = reserved * bps
        self.fat_bytes = fat_len * bps
        self.fats = fats
        root_start = (reserved + fats * fat_len) * bps
        self.data_start = root_start + root_entries * 32
        self.cluster = spc * bps
        clusters = (total * bps - self.data_start) // self.cluster
        if not self.bits:
            self.bits = 16 if clusters > 4084 else 12
        self.fsinfo = struct.unpack_from("<H", data, 48)[0] * bps if self.bits == 32 else None
        self.clusters = clusters
        # Directory entries: the FAT12/16 root area and every directory
        # cluster reached from the root.
        self.dirents = []
        if self.bits == 32:
            todo = [struct.unpack_from("<I", data, 44)[0]]
        else:
            self.dirents += [root_start + k * 32 for k in range(root_entries)]
            todo = self.children(data, [root_start + k * 32 for k in range(root_entries)])
        seen = set()
        while todo:
            first = todo.pop()
            if first in seen or not 2 <= first < clusters + 2:
                continue
            seen.add(first)
            entries = []
            for c in self.chain(data, first):
                base = self.data_start + (c - 2) * self.cluster
                entries += [base + k * 32 for k in range(self.cluster // 32)]
            self.dirents += entries
            todo += self.children(data, entries)
        self.used_entries = [d for d in self.dirents if data[d] not in (0, 0xE5)]

    def children(self, data, entries):
        found = []
        for d in entries:
            if data[d] in (0, 0xE5, 0x2E) or data[d + 11] == 0x0F or not data[d + 11] & 0x10:
                continue
            first = struct.unpack_from("<H", data, d + 26)[0]
            if self.bits == 32:
                first |= struct.unpack_from("<H", data, d + 20)[0] << 16
            found.append(first)
        return found

    def entry(self, data, n):
        if self.bits == 12:
            v = struct.unpack_from("<H", data, self.fat_start + n + n // 2)[0]
            return (v >> 4) if n & 1 else v & 0xFFF
        if self.bits == 16:
            return struct.unpack_from("<H", data, self.fat_start + 2 * n)[0]
        return struct.unpack_from("<I", data, self.fat_start + 4 * n)[0] & 0x0FFFFFFF

    def set_entry(self, vol, n, value):
        for copy in range(self.fats):
            base = self.fat_start + copy * self.fat_bytes
            if self.bits == 12:
                at = base + n + n // 2
                v = struct.unpack_from("<H", vol, at)[0]
                v = (v & 0x000F) | ((value & 0xFFF) << 4) if n & 1 else (v & 0xF000) | (value & 0xFFF)
                struct.pack_into("<H", vol, at, v)
            elif self.bits == 16:
                struct.pack_into("<H", vol, base + 2 * n, value & 0xFFFF)
            else:
                old = struct.unpack_from("<I", vol, base + 4 * n)[0]
                struct.pack_into("<I", vol, base + 4 * n, (old & 0xF0000000) | (value & 0x0FFFFFFF))

    def find(self, data, path):
        """The offset of the entry of a path of short names ("DIR1/SUB")."""
        entries = None
        if self.bits != 32:
            entries = [d for d in self.dirents if d < self.data_start]
        else:
            entries = self.entries_of(data, struct.unpack_from("<I", data, 44)[0])
        for part in path.split("/"):
            name = part.ljust(11).encode()
            d = next(d for d in entries if data[d + 11] != 0x0F and data[d:d + 11] == name)
            entries = self.entries_of(data, self.start(data, d))
        return d

    def entries_of(self, data, first):
        out = []
        for c in self.chain(data, first):
            base = self.data_start + (c - 2) * self.cluster
            out += [base + k * 32 for k in range(self.cluster // 32)]
        return out

    def start(self, data, d):
        first = struct.unpack_from("<H", data, d + 26)[0]
        return first | struct.unpack_from("<H", data, d + 20)[0] << 16 if self.bits == 32 else first

    def set_start(self, vol, d, cluster):
        struct.pack_into("<H", vol, d + 26, cluster & 0xFFFF)
        if self.bits == 32:
            struct.pack_into("<H", vol, d + 20, cluster >> 16)

    def chain(self, data, first):
        out, c = [], first
        while 2 <= c < self.clusters + 2 and len(out) < self.clusters:
            out.append(c)
            c = self.entry(data, c)
        return out


BOOT_FIELDS = [(11, 2), (13, 1), (14, 2), (16, 1), (17, 2), (19, 2), (21, 1), (22, 2), (32, 4), (36, 4),
               (44, 4), (48, 2), (65, 1), (37, 1)]
FSINFO_FIELDS = [(0, 4), (484, 4), (488, 4), (492, 4)]
DIRENT_FIELDS = [(0, 1), (0, 8), (8, 3), (11, 1), (12, 1), (13, 1), (14, 2), (16, 2), (20, 2), (22, 2),
                 (24, 2), (26, 2), (28, 4)]
SLOT_FIELDS = [(0, 1), (1, 2), (11, 1), (13, 1), (26, 2), (28, 2)]


def edge_value(rng, old, size):
    top = (1 << (8 * size)) - 1
    choices = [0, 1, top, top >> 1, old ^ (1 << rng.randrange(8 * size)), (old + 1) & top, (old - 1) & top,
               rng.randrange(top + 1), (old * 2) & top, 1 << rng.randrange(8 * size)]
    return rng.choice(choices)


def set_field(vol, at, size, rng):
    old = int.from_bytes(vol[at:at + size], "little")
    new = edge_value(rng, old, size)
    vol[at:at + size] = new.to_bytes(size, "little")
    return f"{old:#x}->{new:#x}"


def damage(vol, v, rng):
    done = []
    used = [n for n in range(2, v.clusters + 2) if v.entry(vol, n)]
    for _ in range(rng.choice((1, 1, 2, 3, 5))):
        kind = rng.choice(["boot", "fsinfo", "fat", "fat", "fat", "dirent", "dirent", "dirent", "slot", "flip"])
        if kind == "boot" and rng.random() < 0.6:
            kind = "fat"   # a refused mount teaches little: fewer of them
        if kind == "boot":
            off, width = rng.choice(BOOT_FIELDS)
            done.append(f"boot+{off}: " + set_field(vol, off, width, rng))
        elif kind == "fsinfo" and v.fsinfo:
            off, width = rng.choice(FSINFO_FIELDS)
            done.append(f"fsinfo+{off}: " + set_field(vol, v.fsinfo + off, width, rng))
        elif kind == "fat" and used:
            n = rng.choice(used)
            chain = v.chain(vol, n)
            value = rng.choice([0, 0x0FFFFFFF, {12: 0xFF7, 16: 0xFFF7, 32: 0x0FFFFFF7}[v.bits], 1,
                                v.clusters + 2, v.clusters + 100, rng.choice(chain), n,
                                rng.randrange(2, v.clusters + 2)])
            v.set_entry(vol, n, value)
            done.append(f"fat[{n}] -> {value:#x}")
        elif kind in ("dirent", "slot") and v.used_entries:
            slots = [d for d in v.used_entries if vol[d + 11] == 0x0F]
            pool = slots if kind == "slot" and slots else [d for d in v.used_entries if vol[d + 11] != 0x0F]
            if not pool:
                continue
            d = rng.choice(pool)
            off, width = rng.choice(SLOT_FIELDS if kind == "slot" else DIRENT_FIELDS)
            done.append(f"{kind}@{d:#x}+{off}: " + set_field(vol, d + off, width, rng))
        elif kind == "flip":
            area = rng.choice(["boot", "fat", "dir"])
            if area == "boot":
                base, size = 0, 90
            elif area == "fat":
                base, size = v.fat_start, min(v.fat_bytes, 4096)
            else:
                base, size = rng.choice(v.dirents), 32 * 16
            bits = []
            for _ in range(rng.randrange(1, 9)):
                bit = rng.randrange(size * 8)
                if base + bit // 8 < len(vol):
                    vol[base + bit // 8] ^= 1 << (bit % 8)
                    bits.append(bit)
            done.append(f"flip {area}@{base:#x} bits {bits}")
    return done


# Damage of one kind alone, confined to dir1's tree, which the load removes
# (right after the mount when the root holds RMFIRST): a chain of it run
# on into another's first cluster or a later one, an entry of another
# (from the root) copied into one of its directories, or "many"'s entry
# copied there with the ".." of "many"'s first block changed to agree.
# Nothing outside dir1 but what the load itself changes (small, medium
# and the root) may change: every cluster of the rest keeps its table
# entry and bytes (but the access dates of entries).
SHARE_KINDS = ("join-first", "join-later", "copy-entry", "copy-dotdot")
CHANGED_BY_LOAD = ("SMALL      ", "MEDIUM     ", "DIR1       ")


def live_entries(vol, v, offsets):
    """The offsets of the live short entries among offsets ("." and ".."
    and labels aside)."""
    return [d for d in offsets if vol[d] not in (0, 0xE5) and vol[d + 11] != 0x0F and not vol[d + 11] & 0x08
            and vol[d:d + 2] not in (b". ", b"..")]


def root_offsets(vol, v):
    return [d for d in v.dirents if d < v.data_start] if v.bits != 32 else \
        v.entries_of(vol, struct.unpack_from("<I", vol, 44)[0])


def tree_of(vol, v, first):
    """The entries below the directory starting at first, and the first
    clusters of the directories among them (first's own too)."""
    entries, dirs, todo = [], [first], [first]
    while todo:
        for d in live_entries(vol, v, v.entries_of(vol, todo.pop())):
            entries.append(d)
            if vol[d + 11] & 0x10 and 2 <= v.start(vol, d) < v.clusters + 2 and v.start(vol, d) not in dirs:
                dirs.append(v.start(vol, d))
                todo.append(v.start(vol, d))
    return entries, dirs


def outside_entries(vol, v):
    """The root's entries the load leaves alone, and those below the
    directories among them ("many", "other" and "other/orig")."""
    root = [d for d in live_entries(vol, v, root_offsets(vol, v)) if bytes(vol[d:d + 11]).decode("latin-1")
            not in CHANGED_BY_LOAD and v.start(vol, d)]
    below = []
    for d in root:
        if vol[d + 11] & 0x10:
            below += tree_of(vol, v, v.start(vol, d))[0]
    return root, root + below


def share_damage(vol, v, rng, kind):
    inside, inside_dirs = tree_of(vol, v, v.start(vol, v.find(vol, "DIR1")))
    inside.append(v.find(vol, "DIR1"))
    root, outside = outside_entries(vol, v)
    chains = [d for d in inside if v.start(vol, d)]
    if kind in ("join-first", "join-later"):
        a = rng.choice(chains)
        chain = v.chain(vol, v.start(vol, a))
        x = chain[-1] if rng.random() < 0.6 else rng.choice(chain)
        targets = [d for d in outside if len(v.chain(vol, v.start(vol, d))) > (kind == "join-later")]
        b = v.chain(vol, v.start(vol, rng.choice(targets)))
        y = b[0] if kind == "join-first" else rng.choice(b[1:])
        v.set_entry(vol, x, y)
        return f"{kind}: fat[{x}] (of the entry at {a:#x}) -> {y}"
    into = rng.choice(inside_dirs)
    free = [d for d in v.entries_of(vol, into) if vol[d] == 0]
    if not free:
        return None
    at = free[0]
    many = v.find(vol, "MANY")
    # copy-dotdot copies "many" (in the root, above every directory of
    # dir1) or, on a volume whose table the kernel reads, "other/orig" (in
    # no directory above the copy: only the first clusters of all the
    # volume's entries show it).
    if kind == "copy-dotdot" and v.fat_bytes <= 512 * 1024 and rng.random() < 0.5:
        many = v.find(vol, "OTHER/ORIG")
    src = many if kind == "copy-dotdot" else rng.choice(root)
    vol[at:at + 32] = vol[src:src + 32]
    vol[at:at + 8] = b"COPY%04d" % rng.randrange(10000)
    if kind == "copy-dotdot":
        as_file = rng.random() < 0.5
        if as_file:
            vol[at + 11] = 0x20
            vol[at + 28:at + 32] = (8192).to_bytes(4, "little")
        first = v.data_start + (v.start(vol, many) - 2) * v.cluster
        v.set_start(vol, first + 32, into)
        return (f"copy-dotdot: {'many' if src == v.find(vol, 'MANY') else 'other/orig'}'s entry into the directory "
                f"at cluster {into}{' as a file' if as_file else ''}")
    return f"copy-entry: the entry at {src:#x} into the directory at cluster {into}"


def protected_clusters(vol, v):
    """The clusters that must not change: those of the outside entries'
    chains, with whether each holds directory entries."""
    _, outside = outside_entries(vol, v)
    out = {}
    for d in outside:
        for c in v.chain(vol, v.start(vol, d)):
            out[c] = bool(vol[d + 11] & 0x10)
    return out


def changed_clusters(before, after, v, clusters):
    changed = []
    for c, is_dir in sorted(clusters.items()):
        at = v.data_start + (c - 2) * v.cluster
        a, b = bytearray(before[at:at + v.cluster]), bytearray(after[at:at + v.cluster])
        if is_dir:
            for k in range(0, v.cluster, 32):
                a[k + 18:k + 20] = b[k + 18:k + 20] = b"\0\0"
        if v.entry(before, c) != v.entry(after, c) or a != b:
            changed.append(c)
    return changed


def add_rmfirst(vol, v):
    at = next(d for d in root_offsets(vol, v) if vol[d] == 0)
    vol[at:at + 32] = b"RMFIRST    " + bytes([0x20]) + bytes(20)


def loop_to(entry, target):
    """Points a directory's entry at the first cluster of target ("" is the root)."""
    def patch(vol, v):
        cluster = v.start(vol, v.find(vol, target)) if target else (
            struct.unpack_from("<I", vol, 44)[0] if v.bits == 32 else 0)
        v.set_start(vol, v.find(vol, entry), cluster)
    return patch


# Damage made on purpose: (name, FAT width, patch, console lines the boot must show).  A
# subdirectory entry pointing back at the directory holding it, at an ancestor further up or
# at the root makes the tree endless; the kernel refuses that entry.
LOOP = 'FAT-fs (sda1): error, fat_build_found: directory "{}" loops back to cluster'
CRAFTED = [
    ("loop-to-parent", 16, loop_to("DIR1/SUB/DEEPER", "DIR1/SUB"), [LOOP.format("deeper")]),
    ("loop-to-grandparent", 12, loop_to("DIR1/SUB/DEEPER", "DIR1"), [LOOP.format("deeper")]),
    ("loop-to-root", 32, loop_to("DIR1/SUB", ""), [LOOP.format("sub")]),
]


# Byte k is (29k + 3) & 0xFF: 256 bytes repeated, made once (a byte at a
# time it took 0.15 s, twice a boot).
OUTSIDE = bytes((k * 29 + 3) & 0xFF for k in range(256)) * (MIB // 256)


def outside():
    return OUTSIDE


def disk_head(work, size):
    path = os.path.join(work, f"head-{size}.img")
    with open(path, "wb") as f:
        f.truncate(PART_START + size + MIB)
    table = (f"label: dos\nstart={PART_START // 512}, size={size // 512}, type=c\n"
             f"start={(PART_START + size) // 512}, type=83\n")
    parttable.write(path, table)
    with open(path, "rb") as f:
        head = f.read(PART_START)
    os.unlink(path)
    return head


def boot(args, disk):
    cmd = [args.qsim, "--budget", str(args.budget), "--stop-at-panic", "--sata0", disk, args.image]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode("utf-8", "replace"), "qsim: host timeout (hang)"
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    return console, stderr.splitlines()[-1] if stderr else ""


def one(args, bases, reports, seed):
    rng = random.Random(seed)
    bits = rng.choice(list(KINDS))
    base, v, head = bases[bits]
    vol = bytearray(base)
    protect = None
    if rng.random() < args.share:
        kind = rng.choice(SHARE_KINDS)
        what = [share_damage(vol, v, rng, kind)]
        if what[0] is None:
            what = [f"{kind}: no room"]
        if rng.random() < 0.5:
            add_rmfirst(vol, v)
            what.append("removed first")
        protect = protected_clusters(bytes(vol), v)
    else:
        what = damage(vol, v, rng)
    return boot_damaged(args, bases[bits], reports, f"seed-{seed}", vol, [], protect) + (seed, bits, what)


def crafted(args, bases, reports, case):
    name, bits, patch, expect = case
    vol = bytearray(bases[bits][0])
    patch(vol, bases[bits][1])
    return boot_damaged(args, bases[bits], reports, name, vol, expect) + (name, bits, [name])


def boot_damaged(args, bases_entry, reports, name, vol, expect, protect=None):
    base, v, head = bases_entry
    disk = os.path.join(args.work, f"{name}.img")
    with open(disk, "wb") as f:
        f.write(head + vol + outside())
    console, last = boot(args, disk)
    problems = []
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}")
    for m in list(reports.finditer(console))[:3]:
        problems.append(f"kernel report: {m.group(0).strip()!r}")
    if DONE not in console or INIT_EXIT not in console:
        problems.append("the walk did not finish")
    if "walked" in console and "(0 cut at depth 8)" not in console:
        problems.append("the walk went round a loop")
    problems += [f"console lacks {line!r}" for line in expect if line not in console]
    with open(disk, "rb") as f:
        if f.read(PART_START) != head:
            problems.append("the partition table's sectors changed")
        f.seek(PART_START + len(base))
        if f.read() != outside():
            problems.append("the second partition changed")
        if protect is not None:
            f.seek(PART_START)
            changed = changed_clusters(bytes(vol), f.read(len(base)), v, protect)
            if changed:
                problems.append(f"{len(changed)} clusters outside dir1 changed (their bytes or table entries), "
                                f"the first {changed[0]}")
    if "mount refused" in console:
        outcome = "refused"
    elif "FAT-fs (sda1): error" in console:
        outcome = "errors"
    else:
        outcome = "clean"
    if problems or args.keep:
        with open(disk + ".console", "w") as f:
            f.write(console)
    if not problems:
        os.unlink(disk)
    return outcome, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--count", type=int, default=32)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--budget", type=int, default=60000000000)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--keep", action="store_true", help="keep every console, not only the failing ones")
    ap.add_argument("--share", type=float, default=0.35,
                    help="the share of images damaged by one of SHARE_KINDS alone, in dir1")
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    reports = kernel_reports()
    bases = {}
    for bits in KINDS:
        path = os.path.join(args.work, f"base-{bits}.img")
        make_volume(path, args.work, bits)
        with open(path, "rb") as f:
            data = f.read()
        bases[bits] = (data, Volume(data), disk_head(args.work, len(data)))
    print(f"fat fuzz: {len(CRAFTED)} crafted images and {args.count} from seed {args.seed}", flush=True)
    tally = {"refused": 0, "errors": 0, "clean": 0}
    faults = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = [pool.submit(crafted, args, bases, reports, case) for case in CRAFTED]
        jobs += [pool.submit(one, args, bases, reports, args.seed + k) for k in range(args.count)]
        for job in jobs:
            outcome, problems, which, bits, what = job.result()
            tally[outcome] += 1
            label = f"seed {which}" if isinstance(which, int) else which
            print(f"{label} (FAT{bits}): {'; '.join(what) or 'nothing'} -> {outcome}"
                  + (" FAULT" if problems else ""), flush=True)
            for p in problems:
                print(f"    {p}")
            if problems:
                faults.append(which)
    print(f"fat fuzz: {len(jobs)} images: {tally['refused']} refused, {tally['errors']} with errors reported, "
          f"{tally['clean']} clean; {len(faults)} faults")
    if faults:
        seeds = [f for f in faults if isinstance(f, int)]
        if seeds:
            print("replay: fuzzcheck.py ... --seed N --count 1 for N in", seeds)
        if len(seeds) < len(faults):
            print("replay: fuzzcheck.py ... --count 0 boots the crafted images alone")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
