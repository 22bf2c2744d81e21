#!/usr/bin/env python3
"""Boots the kernel on damaged ext4 volumes.

  fuzzcheck.py --qsim QSIM --image IMAGE --work DIR [--count N] [--seed S] [--jobs J] [--dirs]
  fuzzcheck.py --qsim QSIM --image IMAGE --work DIR --seeds S1,S2,...

mke2fs, e2fsck -D and debugfs make a small volume holding files (small,
sparse with an extent tree of two levels, large), symbolic links, deep
directories, a directory of a few hundred names behind a hashed index and
attributes in inodes and in an attribute block; the volume goes into the
first partition of a disk image whose second partition holds a pattern.
Image k of a run is made and damaged from the seed S + k: the seed gives
the volume its UUID and directory-hash seed (the timestamps are fixed), so
a seed makes the same image every time; fields of the superblock,
group descriptors, bitmaps, inodes, extent headers and entries, directory
records, index roots and nodes and attribute blocks are set to edge values
or have bits flipped, on a volume with or without metadata checksums
(with --dirs only directory blocks are damaged: records, names, index
roots and nodes, on volumes without checksums more often).  The
kernel (ext4_fuzz_test as /init) mounts each image, walks, reads and writes
it all, and mounts it again read-only.  Each boot must end with init's
clean exit: a refused mount, "EXT4-fs error" reports and success are all
fine; an oops, BUG, WARNING, stall, other panic, hang, a write outside
the partition, a directory listing that does not end, a walk deeper than
the volume is (round a loop) or an entry with an empty name is a fault.  A failing seed replays with --seed S --count 1;
its disk image and console stay in the work directory; --seeds runs a list
of seeds that once found faults.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
from kernel_reports import faults_pattern as kernel_reports  # noqa: E402
import parttable  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
DUMPE2FS = shutil.which("dumpe2fs") or "/sbin/dumpe2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
MIB = 1024 * 1024
BS = 1024
VOLUME = 8 * MIB
PART_START = MIB
DONE = "ext4-fuzz: done"
INIT_EXIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
# Every time stamp the tools write, and those of the tree they copy.
FIXED_TIME = 1700000000
TOOL_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME=str(FIXED_TIME), E2FSCK_TIME=str(FIXED_TIME))



def run(cmd, stdin=None):
    proc = subprocess.run(cmd, input=stdin, capture_output=True, text=True, env=TOOL_ENV)
    if proc.returncode not in (0, 1):  # e2fsck -y says 1 when it changed something
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")
    return proc.stdout


def pattern(mul, add, size):
    """bytes((k * mul + add) & 0xFF for k in range(size)), which repeats
    every 256 bytes: made from one period, not byte by byte (7 MiB of it
    took over a second of the host's CPU)."""
    period = bytes((k * mul + add) & 0xFF for k in range(256))
    return (period * (size // 256 + 1))[:size]


def populate(work):
    """The tree every volume is made from, and an attribute value, in the
    work directory; made anew by each run, before its threads start."""
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    with open(os.path.join(work, "value.bin"), "wb") as f:
        f.write(bytes(range(256)) * 3)
    os.makedirs(os.path.join(src, "dir1", "sub", "deeper"))
    os.makedirs(os.path.join(src, "many"))
    with open(os.path.join(src, "small"), "wb") as f:
        f.write(b"small file\n" * 9)
    with open(os.path.join(src, "medium"), "wb") as f:
        f.write(pattern(7, 0, 20000))
    with open(os.path.join(src, "big"), "wb") as f:
        f.write(pattern(13, 0, 300000))
    # A kilobyte every 8 KiB: more extents than the inode holds.
    with open(os.path.join(src, "sparse"), "wb") as f:
        for k in range(40):
            f.seek(k * 8192)
            f.write(bytes([k + 1]) * 1024)
    with open(os.path.join(src, "dir1", "sub", "deeper", "leaf"), "wb") as f:
        f.write(b"leaf\n" * 300)
    for k in range(300):
        with open(os.path.join(src, "many", f"entry-with-a-longer-name-{k:04d}"), "wb") as f:
            f.write(b"%d\n" % k)
    os.symlink("small", os.path.join(src, "fastlink"))
    os.symlink("dir1/sub/deeper/" + "x" * 80 + "/../leaf", os.path.join(src, "dir1", "slowlink"))
    for top, dirs, files in os.walk(src, topdown=False):
        for name in dirs + files + ["."]:
            os.utime(os.path.join(top, name), (FIXED_TIME, FIXED_TIME), follow_symlinks=False)


def volume_ids(seed):
    """The UUID and directory-hash seed of the volume of a seed."""
    rng = random.Random(f"ext4 volume {seed}")
    return tuple(str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(2))


def make_volume(path, work, checksums, seed, block_size=BS, size=VOLUME, group_blocks=2048, features=None,
                extended="", options=()):
    """The populated volume of a seed: the same bytes for the same seed.
    features replaces the checksum choice; extended adds to mke2fs's -E,
    options are further mke2fs options."""
    src, value = os.path.join(work, "src"), os.path.join(work, "value.bin")
    if features is None:
        features = "metadata_csum" if checksums else "^metadata_csum,^uninit_bg,^metadata_csum_seed"
    if os.path.exists(path):
        os.unlink(path)
    volume_uuid, hash_seed = volume_ids(seed)
    run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(block_size), "-N", "1024", "-g", str(group_blocks), "-O", features,
         "-U", volume_uuid, "-E", f"root_owner=0:0,hash_seed={hash_seed}{extended}", *options, "-d", src, path,
         f"{size // 1024}k"])
    # mke2fs copies the tree's change times, which cannot be set, and its
    # access times, which the copy itself moves.
    names = [os.path.relpath(os.path.join(top, n), src) for top, dirs, files in os.walk(src) for n in dirs + files]
    run([DEBUGFS, "-w", "-f", "-", path],
        stdin="".join(f"sif /{n} {field} @{FIXED_TIME}\n" for n in names for field in ("ctime", "atime")))
    run([E2FSCK, "-fyD", path])
    run([DEBUGFS, "-w", "-f", "-", path],
        stdin=f"ea_set -f {value} /medium user.large\nea_set /small user.tiny t\n"
              f"ea_set -f {value} /dir1 user.large\nea_set /many user.dir d\n")
    proc = subprocess.run([E2FSCK, "-fn", path], capture_output=True, text=True, env=TOOL_ENV)
    if proc.returncode:
        raise RuntimeError(f"the undamaged volume is not clean:\n{proc.stdout}")


def layout(path):
    """Where the metadata lies: a map from kind to a list of (offset, size)."""
    spots = {"sb": [(1024, 1024)], "gd": [], "bitmap": [], "inode": [], "extent": [], "dir": [],
             "htree": [], "xattr": []}
    dump = run([DUMPE2FS, path])
    inode_size = int(re.search(r"Inode size:\s+(\d+)", dump).group(1))
    groups = len(re.findall(r"^Group \d+:", dump, re.M))
    desc_size = int(m.group(1)) if (m := re.search(r"Group descriptor size:\s+(\d+)", dump)) else 32
    for g in range(groups):
        spots["gd"].append((2 * BS + g * desc_size, desc_size))
    for kind in ("Block bitmap", "Inode bitmap"):
        for block in re.findall(kind + r" at (\d+)", dump):
            spots["bitmap"].append((int(block) * BS, BS))
    paths = ["/", "/small", "/medium", "/big", "/sparse", "/dir1", "/dir1/sub", "/dir1/sub/deeper",
             "/dir1/sub/deeper/leaf", "/many", "/fastlink", "/dir1/slowlink", "/many/entry-with-a-longer-name-0007"]
    # One debugfs for every question: each answer follows its echoed command.
    answers = re.split(r"^debugfs: .*\n", run([DEBUGFS, "-f", "-", path],
                                              stdin="".join(f"imap {p}\nstat {p}\nblocks {p}\n" for p in paths)),
                       flags=re.M)[1:]
    for p, (imap, stat, block_list) in zip(paths, zip(*[iter(answers)] * 3)):
        m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)", imap)
        at = int(m.group(1)) * BS + int(m.group(2), 16)
        spots["inode"].append((at, inode_size))
        spots["extent"].append((at + 40, 60))
        tree_blocks = [int(block) for block in re.findall(r"\(ETB\d+\):(\d+)", stat)]
        for block in tree_blocks:
            spots["extent"].append((block * BS, BS))
        if (m := re.search(r"File ACL: (\d+)", stat)) and int(m.group(1)):
            spots["xattr"].append((int(m.group(1)) * BS, BS))
        if "Type: directory" in stat:
            # The blocks in file order, without the extent tree's own.
            blocks = [int(b) for b in block_list.split() if int(b) not in tree_blocks]
            if "Flags: 0x1000" in stat or "Flags: 0x81000" in stat:
                spots["htree"].append((blocks[0] * BS, BS))
                # The interior of the index: its nodes look like empty records.
                spots["dir"] += [(b * BS, BS) for b in blocks[1:]]
            else:
                spots["dir"] += [(b * BS, BS) for b in blocks]
    return spots


# Field tables: (offset, size) within a record.
SB_FIELDS = [(0, 4), (4, 4), (8, 4), (12, 4), (16, 4), (20, 4), (24, 4), (28, 4), (32, 4), (36, 4), (40, 4),
             (56, 2), (58, 2), (60, 2), (76, 4), (84, 4), (88, 2), (92, 4), (96, 4), (100, 4), (224, 4),
             (232, 4), (236, 16), (252, 1), (254, 2), (256, 4), (336, 4), (340, 4), (348, 2), (350, 2),
             (352, 4), (356, 2), (372, 1), (373, 1), (374, 2), (592, 4)]
GD_FIELDS = [(0, 4), (4, 4), (8, 4), (12, 2), (14, 2), (16, 2), (18, 2), (28, 2), (30, 2)]
INODE_FIELDS = [(0, 2), (4, 4), (20, 4), (26, 2), (28, 4), (32, 4), (40, 4), (44, 4), (48, 4), (104, 4), (108, 4),
                (128, 2)]
EXTENT_FIELDS = [(0, 2), (2, 2), (4, 2), (6, 2), (12, 4), (16, 2), (18, 2), (20, 4), (24, 4), (28, 2),
                 (30, 2), (32, 4), (36, 4)]
XATTR_FIELDS = [(0, 4), (4, 4), (8, 4), (16, 4), (32, 1), (33, 1), (34, 2), (36, 4), (40, 4), (44, 4), (48, 4),
                (52, 1)]
HTREE_FIELDS = [(0, 4), (4, 2), (6, 1), (7, 1), (24, 4), (28, 1), (29, 1), (30, 1), (31, 1), (32, 2), (34, 2),
                (36, 4), (40, 4), (44, 4), (48, 4), (52, 4)]


def dir_records(block):
    """Offsets of the records chained in a directory block."""
    at, found = 0, []
    while at + 8 <= len(block):
        found.append(at)
        rec_len = struct.unpack_from("<H", block, at + 4)[0]
        if rec_len < 8:
            break
        at += rec_len
    return found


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


ALL_KINDS = ["sb", "gd", "bitmap", "inode", "inode", "extent", "extent", "dir", "dir", "htree", "xattr", "flip"]
DIR_KINDS = ["dir", "dir", "name", "htree", "htree", "flip"]


def damage(vol, spots, rng, dirs=False):
    """Damages 1-3 places; returns what was done, for the log."""
    done = []
    for _ in range(rng.choice((1, 1, 2, 3, 5))):
        kind = rng.choice(DIR_KINDS if dirs else ALL_KINDS)
        if kind == "flip":
            kind2 = rng.choice([k for k in (("dir", "htree") if dirs else spots) if spots[k]])
            base, size = rng.choice(spots[kind2])
            bits = []
            for _ in range(rng.randrange(1, 9)):
                bit = rng.randrange(size * 8)
                vol[base + bit // 8] ^= 1 << (bit % 8)
                bits.append(bit)
            done.append(f"flip {kind2}@{base:#x} bits {bits}")
            continue
        where = "dir" if kind == "name" else kind
        if not spots[where]:
            continue
        base, size = rng.choice(spots[where])
        if kind == "bitmap":
            bit = rng.randrange(size * 8)
            vol[base + bit // 8] ^= 1 << (bit % 8)
            done.append(f"bitmap@{base:#x} bit {bit}")
            continue
        if kind == "name":
            # A name changed in place: its hash no longer fits its leaf.
            records = [r for r in dir_records(bytes(vol[base:base + size])) if r + 9 <= size and vol[base + r + 6]]
            if not records:
                continue
            rec = rng.choice(records)
            at = base + rec + 8 + rng.randrange(min(vol[base + rec + 6], size - rec - 8))
            old = vol[at]
            vol[at] = rng.choice((0, 0x2f, old ^ 1, old ^ 0x20, rng.randrange(256)))
            done.append(f"name@{base:#x} record {rec:#x}: byte {at - base - rec - 8} {old:#x}->{vol[at]:#x}")
            continue
        if kind == "dir":
            records = dir_records(bytes(vol[base:base + size]))
            rec = rng.choice(records)
            off, width = rng.choice([(0, 4), (4, 2), (4, 2), (6, 1), (6, 1), (7, 1), (8, 1)])
            done.append(f"dir@{base:#x} record {rec:#x}+{off}: " + set_field(vol, base + rec + off, width, rng))
            continue
        table = {"sb": SB_FIELDS, "gd": GD_FIELDS, "inode": INODE_FIELDS, "extent": EXTENT_FIELDS,
                 "htree": HTREE_FIELDS, "xattr": XATTR_FIELDS}[kind]
        off, width = rng.choice([f for f in table if f[0] + f[1] <= size])
        done.append(f"{kind}@{base:#x}+{off}: " + set_field(vol, base + off, width, rng))
    return done


def crc32c(data, crc=0xFFFFFFFF):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def reseal_superblock(vol):
    """A checksummed superblock gets its sum again, so that the damage
    behind it is what the mount meets."""
    if struct.unpack_from("<I", vol, 1024 + 0x64)[0] & 0x400:  # metadata_csum
        struct.pack_into("<I", vol, 1024 + 0x3FC, crc32c(bytes(vol[1024:1024 + 0x3FC])))


def outside():
    """The bytes of the partition after the volume, made once."""
    global OUTSIDE
    if OUTSIDE is None:
        OUTSIDE = pattern(29, 3, MIB)
    return OUTSIDE


OUTSIDE = None
ZEROS = bytes(64 * 1024)


def write_sparse(path, pieces, size):
    """A file of size bytes holding each (offset, bytes) of pieces, their
    runs of zero bytes left as holes: most of a fresh volume is zero, and
    writing it whole at every boot waited on the host's disk."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in pieces:
            view = memoryview(data)
            for k in range(0, len(data), len(ZEROS)):
                chunk = view[k:k + len(ZEROS)]
                if chunk != ZEROS[:len(chunk)]:
                    f.seek(offset + k)
                    f.write(chunk)


def disk_head(work, volume=VOLUME):
    """The partition table of a disk whose first partition holds a volume
    of the given size and whose second partition follows it (1 MiB)."""
    path = os.path.join(work, "head.img")
    with open(path, "wb") as f:
        f.truncate(PART_START + volume + MIB)
    table = (f"label: dos\nlabel-id: 0x5eed0e4f\nstart={PART_START // 512}, size={volume // 512}, type=83\n"
             f"start={(PART_START + volume) // 512}, type=83\n")
    parttable.write(path, table)
    with open(path, "rb") as f:
        head = f.read(PART_START)
    os.unlink(path)
    return head


def boot(args, disk, extra=()):
    cmd = [args.qsim, "--budget", str(args.budget), "--stop-at-panic", "--sata0", disk, *extra, args.image]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode("utf-8", "replace"), "qsim: host timeout (hang)"
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    return console, stderr.splitlines()[-1] if stderr else ""


def one(args, head, reports, seed):
    rng = random.Random(seed)
    checksums = rng.random() < (0.2 if args.dirs else 0.3)
    disk = os.path.join(args.work, f"seed-{seed}.img")
    make_volume(disk, args.work, checksums, seed)
    with open(disk, "rb") as f:
        vol = bytearray(f.read())
    spots = layout(disk)
    what = damage(vol, spots, rng, args.dirs)
    if rng.random() < 0.8:
        reseal_superblock(vol)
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
    for m in list(re.finditer(r"^ext4-fuzz: (endless listing of|empty name in|walk cut at) .*$", console, re.M))[:3]:
        problems.append(m.group(0))
    with open(disk, "rb") as f:
        if f.read(PART_START) != head:
            problems.append("the partition table's sectors changed")
        f.seek(PART_START + VOLUME)
        if f.read() != outside():
            problems.append("the second partition changed")
    if "rw mount refused" in console:
        outcome = "refused"
    elif "EXT4-fs error" in console or "EXT4-fs warning" in console:
        outcome = "errors"
    else:
        outcome = "clean"
    if problems or args.keep:
        with open(disk + ".console", "w") as f:
            f.write(console)
    if not problems:
        os.unlink(disk)
    kind = "csum" if checksums else "plain"
    return seed, kind, what, outcome, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--count", type=int, default=32)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--budget", type=int, default=30000000000)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--keep", action="store_true", help="keep every console, not only the failing ones")
    ap.add_argument("--dirs", action="store_true", help="damage directory blocks only")
    ap.add_argument("--seeds", help="comma-separated seeds to run in place of --seed/--count")
    args = ap.parse_args()
    built.need(args.image)
    seeds = ([int(s) for s in args.seeds.split(",")] if args.seeds
             else [args.seed + k for k in range(args.count)])
    os.makedirs(args.work, exist_ok=True)
    reports = kernel_reports()
    populate(args.work)
    head = disk_head(args.work)
    origin = f"seeds {args.seeds}" if args.seeds else f"seed {args.seed}"
    print(f"ext4 fuzz: {len(seeds)} images from {origin}{' (directories)' if args.dirs else ''}", flush=True)
    tally = {"refused": 0, "errors": 0, "clean": 0}
    faults = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = [pool.submit(one, args, head, reports, seed) for seed in seeds]
        for job in jobs:
            seed, kind, what, outcome, problems = job.result()
            tally[outcome] += 1
            print(f"seed {seed} ({kind}): {'; '.join(what) or 'nothing'} -> {outcome}"
                  + (" FAULT" if problems else ""), flush=True)
            for p in problems:
                print(f"    {p}")
            if problems:
                faults.append(seed)
    print(f"ext4 fuzz: {len(seeds)} images: {tally['refused']} refused, {tally['errors']} with errors reported, "
          f"{tally['clean']} clean; {len(faults)} faults")
    if faults:
        print("replay: fuzzcheck.py ... --seed N --count 1 for N in", faults)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
