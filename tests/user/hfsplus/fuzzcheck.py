#!/usr/bin/env python3
"""Boots the kernel on damaged HFS+ and HFS volumes.

  fuzzcheck.py --qsim QSIM --image IMAGE --work DIR [--count N] [--seed S] [--jobs J]

The base volumes hold files (small, fragmented into extent overflow
records, large), folders of a few hundred names (so the catalogs have
index levels), a hard link, a resource fork, attributes and symbolic links:
the HFS+ one made by tools/mkhfsplus.py, the HFS one by hformat and hcopy.
Image k of a run is damaged from the seed S + k: fields of the volume
header or master directory block, B-tree node descriptors, offset tables,
header records and records (keys, record types, forks and extents) and
bitmap bits are set to edge values or have bits flipped; beside the seeded
images every run boots the crafted ones of CRAFTED, each with the report
it must show.  Each volume lies in the first partition of a disk image
whose second partition holds a pattern.  The kernel (hfs_fuzz_test as
/init) mounts it, walks, reads and writes it all, and mounts it again
read-only.  Each boot must end with init's clean exit: a refused mount,
error messages and success are all fine; an oops, BUG, WARNING, stall,
other panic, hang, a walk deeper than the volume is (round a loop) or a
write outside the partition is a fault.  A failing seed replays with
--seed S --count 1 (--count 0 boots the crafted images alone); its disk
image and console stay in the work directory.
"""
import argparse
import concurrent.futures
import os
import random
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
from kernel_reports import faults_pattern as kernel_reports  # noqa: E402
import parttable  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..", "..")
MKHFSPLUS = os.path.join(TOP, "tools", "mkhfsplus.py")
MIB = 1024 * 1024
VOLUME = 4 * MIB
PART_START = MIB
DISK = PART_START + VOLUME + MIB
DONE = "hfs-fuzz: done"
INIT_EXIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"



def pattern(size, seed):
    return bytes((k * 31 + k // 4096 + seed) & 0xFF for k in range(size))


def populate(src):
    os.makedirs(os.path.join(src, "dir1", "sub"))
    os.makedirs(os.path.join(src, "many"))
    with open(os.path.join(src, "small"), "wb") as f:
        f.write(b"small file\n" * 9)
    with open(os.path.join(src, "big"), "wb") as f:
        f.write(pattern(300000, 1))
    with open(os.path.join(src, "frag"), "wb") as f:
        f.write(pattern(120000, 2))
    with open(os.path.join(src, "dir1", "sub", "leaf"), "wb") as f:
        f.write(b"leaf\n" * 300)
    for k in range(250):
        with open(os.path.join(src, "many", f"entry-with-a-longer-name-{k:04d}"), "wb") as f:
            f.write(b"%d\n" % k)
    os.symlink("small", os.path.join(src, "link"))
    with open(os.path.join(src, "rsrc.bin"), "wb") as f:
        f.write(b"resource fork\n" * 20)


def make_hfsplus(path, work):
    src = os.path.join(work, "src")
    if not os.path.isdir(src):
        populate(src)
    subprocess.run([sys.executable, MKHFSPLUS, "--root", src, "--block-size", "2048", "--node-size", "512",
                    "--fragment", "frag", "--hardlink", "small=dir1/hard", "--rsrc",
                    f"big={os.path.join(src, 'rsrc.bin')}", "--xattr", "big:user.one=1", "--xattr",
                    "dir1:user.two=22", path, str(VOLUME)], check=True)


def make_hfs(path, work):
    env = {**os.environ, "HOME": work}
    with open(path, "wb") as f:
        f.truncate(VOLUME)

    def run(*cmd):
        subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("hformat", "-l", "fuzz", path)
    run("hmount", path)
    src = os.path.join(work, "src")
    if not os.path.isdir(src):
        populate(src)
    run("hmkdir", ":dir1")
    run("hmkdir", ":dir1:sub")
    run("hmkdir", ":many")
    for name in ("small", "big", "frag"):
        run("hcopy", "-r", os.path.join(src, name), ":" + name)
    run("hcopy", "-r", os.path.join(src, "dir1", "sub", "leaf"), ":dir1:sub:leaf")
    names = sorted(os.listdir(os.path.join(src, "many")))[:120]
    for name in names:
        run("hcopy", "-r", os.path.join(src, "many", name), ":many:" + name[:31])
    run("humount")
    with open(path, "r+b") as f:
        vol = bytearray(f.read())
        fix_hfs_dates(vol)
        f.seek(0)
        f.write(vol)


# hformat, hmkdir and hcopy stamp the host's clock into the volume: the
# dates become this one, and the catalog nodes' free space (which keeps
# stale copies of moved records) is cleared, so that a seed damages the same
# image on every day.
HFS_DATE = 1700000000 + 2082844800


def fix_hfs_dates(vol):
    for mdb in (1024, len(vol) - 1024):  # the master directory block and its copy
        for off in (0x02, 0x06, 0x40):
            struct.pack_into(">I", vol, mdb + off, HFS_DATE)
    for base, size in hfs_tree_nodes(vol, 0x96):
        nrecs = be16(vol, base + 10)
        table = base + size - 2 * (nrecs + 1)
        free = base + be16(vol, table)
        if base + 14 <= free <= table:
            vol[free:table] = bytes(table - free)
        if vol[base + 8] != 0xFF:
            continue
        for k in range(nrecs):
            rec = base + be16(vol, base + size - 2 * (k + 1))
            data = rec + ((vol[rec] + 2) & ~1)
            for off in {1: (10, 14, 18), 2: (44, 48, 52)}.get(vol[data], ()):  # folder, file
                struct.pack_into(">I", vol, data + off, HFS_DATE)


def be16(d, o):
    return struct.unpack_from(">H", d, o)[0]


def be32(d, o):
    return struct.unpack_from(">I", d, o)[0]


def hfsplus_tree_nodes(vol, fork_off):
    """The (offset, size) of the nodes of the B-tree whose fork the volume
    header holds at fork_off."""
    bs = be32(vol, 1024 + 0x28)
    fork = 1024 + fork_off
    runs = [(be32(vol, fork + 16 + 8 * k), be32(vol, fork + 20 + 8 * k)) for k in range(8)]
    data = b"".join(vol[s * bs:(s + c) * bs] for s, c in runs if c)
    if not data:
        return []
    node_size = be16(data, 32)
    file_offs = [(s + b) * bs for s, c in runs for b in range(c)]
    return [(file_offs[n * node_size // bs] + (n * node_size) % bs, node_size)
            for n in range(len(data) // node_size)]


def hfs_tree_nodes(vol, ext_off):
    """The same for HFS, whose master directory block holds the B-tree's
    extents at ext_off."""
    mdb = 1024
    ablk = be32(vol, mdb + 0x14)
    first = be16(vol, mdb + 0x1C) * 512
    nodes = []
    for k in range(3):
        s, c = be16(vol, mdb + ext_off + 4 * k), be16(vol, mdb + ext_off + 4 * k + 2)
        nodes += [(first + s * ablk + b * 512, 512) for b in range(c * ablk // 512)]
    return nodes


def hfsplus_layout(vol):
    """Where the metadata lies: a map from kind to (offset, size, extra)."""
    spots = {"vh": [(1024, 512)], "node": [], "bitmap": []}
    bs = be32(vol, 1024 + 0x28)
    for fork_off in (0x110, 0xC0, 0x160):  # catalog, extents, attributes
        spots["node"] += hfsplus_tree_nodes(vol, fork_off)
    alloc = 1024 + 0x70
    start, count = be32(vol, alloc + 16), be32(vol, alloc + 20)
    spots["bitmap"].append((start * bs, count * bs))
    return spots


def hfs_layout(vol):
    mdb = 1024
    spots = {"vh": [(mdb, 162)], "node": [], "bitmap": []}
    for ext_off in (0x96, 0x86):  # catalog, extents
        spots["node"] += hfs_tree_nodes(vol, ext_off)
    spots["bitmap"].append((be16(vol, mdb + 0x0E) * 512, 512))
    return spots


def folder_id_at(vol, hfsplus, path):
    """The offset of the folder ID in the catalog's folder record of path
    ("dir1/sub"); the root folder's ID is 2."""
    nodes = hfsplus_tree_nodes(vol, 0x110) if hfsplus else hfs_tree_nodes(vol, 0x96)
    parent, at = 2, None
    for name in path.split("/"):
        at = next(found for base, size in nodes if vol[base + 8] == 0xFF  # leaf nodes
                  for found in [catalog_folder(vol, hfsplus, base, size, parent, name)] if found)
        parent = be32(vol, at)
    return at


def catalog_folder(vol, hfsplus, base, size, parent, name):
    """The offset of the folder ID of the folder record keyed (parent, name)
    in one leaf node, or None."""
    for k in range(be16(vol, base + 10)):
        rec = base + be16(vol, base + size - 2 * (k + 1))
        if hfsplus:
            key_len, key_parent, length = be16(vol, rec), be32(vol, rec + 2), be16(vol, rec + 6)
            key_name = vol[rec + 8:rec + 8 + 2 * length].decode("utf-16-be", "replace")
            data = rec + 2 + key_len
            if key_parent == parent and key_name == name and be16(vol, data) == 1:
                return data + 8
        else:
            key_len, key_parent, length = vol[rec], be32(vol, rec + 2), vol[rec + 6]
            key_name = vol[rec + 7:rec + 7 + length].decode("mac-roman", "replace")
            data = rec + ((key_len + 2) & ~1)
            if key_parent == parent and key_name == name and vol[data] == 1:
                return data + 6
    return None


VH_FIELDS = [(0, 2), (2, 2), (4, 4), (0x20, 4), (0x24, 4), (0x28, 4), (0x2C, 4), (0x30, 4), (0x40, 4),
             (0x70, 8), (0x7C, 4), (0x80, 4), (0x84, 4), (0xC0, 8), (0xCC, 4), (0xD0, 4), (0xD4, 4),
             (0x110, 8), (0x11C, 4), (0x120, 4), (0x124, 4), (0x160, 8), (0x16C, 4), (0x170, 4)]
MDB_FIELDS = [(0x0A, 2), (0x0E, 2), (0x12, 2), (0x14, 4), (0x18, 4), (0x1C, 2), (0x1E, 4), (0x22, 2),
              (0x82, 4), (0x86, 2), (0x88, 2), (0x8A, 2), (0x92, 4), (0x96, 2), (0x98, 2), (0x9A, 2)]
DESC_FIELDS = [(0, 4), (4, 4), (8, 1), (9, 1), (10, 2)]
HEADER_FIELDS = [(14, 2), (16, 4), (20, 4), (24, 4), (28, 4), (32, 2), (34, 2), (36, 4), (40, 4), (52, 4)]


def edge_value(rng, old, size):
    top = (1 << (8 * size)) - 1
    return rng.choice([0, 1, top, top >> 1, old ^ (1 << rng.randrange(8 * size)), (old + 1) & top,
                       (old - 1) & top, rng.randrange(top + 1), (old * 2) & top, 1 << rng.randrange(8 * size)])


def set_field(vol, at, size, rng):
    old = int.from_bytes(vol[at:at + size], "big")
    new = edge_value(rng, old, size)
    vol[at:at + size] = new.to_bytes(size, "big")
    return f"{old:#x}->{new:#x}"


def damage(vol, spots, rng, hfsplus):
    done = []
    for _ in range(rng.choice((1, 1, 2, 3, 5))):
        kind = rng.choice(["vh", "node", "node", "node", "record", "record", "offsets", "bitmap", "flip"])
        if kind == "flip":
            base, size = rng.choice(spots["node"] + spots["vh"])
            bits = [rng.randrange(size * 8) for _ in range(rng.randrange(1, 9))]
            for bit in bits:
                vol[base + bit // 8] ^= 1 << (bit % 8)
            done.append(f"flip @{base:#x} bits {bits}")
        elif kind == "vh":
            base, size = spots["vh"][0]
            off, width = rng.choice(VH_FIELDS if hfsplus else MDB_FIELDS)
            done.append(f"{'vh' if hfsplus else 'mdb'}+{off:#x}: " + set_field(vol, base + off, width, rng))
        elif kind == "bitmap":
            base, size = spots["bitmap"][0]
            bit = rng.randrange(min(size, 4096) * 8)
            vol[base + bit // 8] ^= 0x80 >> (bit % 8)
            done.append(f"bitmap bit {bit}")
        else:
            base, size = rng.choice(spots["node"])
            nrecs = be16(vol, base + 10)
            if kind == "node":
                table = HEADER_FIELDS if vol[base + 8] == 1 and rng.random() < 0.5 else DESC_FIELDS
                off, width = rng.choice(table)
                done.append(f"node@{base:#x}+{off}: " + set_field(vol, base + off, width, rng))
            elif kind == "offsets":
                k = rng.randrange(min(nrecs, 64) + 1)
                at = base + size - 2 * (k + 1)
                done.append(f"node@{base:#x} offset {k}: " + set_field(vol, at, 2, rng))
            else:
                if not nrecs or nrecs > 200:
                    continue
                k = rng.randrange(nrecs)
                rec = be16(vol, base + size - 2 * (k + 1))
                if rec + 16 > size:
                    continue
                off, width = rng.choice([(0, 2), (0, 1), (2, 4), (6, 2), (8, 2), (10, 4), (12, 2), (14, 4),
                                         (16, 2), (20, 4), (24, 4), (30, 4), (40, 4), (48, 4)])
                if rec + off + width > size:
                    continue
                done.append(f"node@{base:#x} record {k}+{off}: " + set_field(vol, base + rec + off, width, rng))
    return done


def loop_to(folder, target):
    """Gives the catalog record of a folder the ID of the folder target
    above it ("" is the root), which makes the tree endless."""
    def patch(vol, hfsplus):
        cnid = be32(vol, folder_id_at(vol, hfsplus, target)) if target else 2
        struct.pack_into(">I", vol, folder_id_at(vol, hfsplus, folder), cnid)
    return patch


def bitmap_at(sector):
    """Moves the HFS volume bitmap (sectors 3 and 4 of the base volume,
    before the allocation blocks at 5) to another sector."""
    def patch(vol, hfsplus):
        struct.pack_into(">H", vol, 1024 + 0x0E, sector)
    return patch


def in_short_partition(vol, hfsplus):
    """Moves the HFS volume into an Apple partition map whose entry claims
    four sectors, so that the alternate master directory block falls on the
    primary one; the catalog is left without free nodes, so that the walk's
    first new node grows it and the alternate is written."""
    shift = 64
    body = bytes(vol[:len(vol) - 512 * shift])
    header = hfs_tree_nodes(vol, 0x96)[0][0]
    vol[:] = bytes(len(vol))
    vol[512 * shift:] = body
    struct.pack_into(">2sHIII32s32s", vol, 512, b"PM", 0, 1, shift, 4, b"fuzz", b"Apple_HFS")
    struct.pack_into(">I", vol, 512 * shift + header + 40, 0)


def index_as_leaf(vol, hfsplus):
    """Gives the catalog's last index node below the root the kind of a
    leaf (0xFF): the names below it (of "many") are hidden from look-ups,
    the root's are not."""
    nodes = hfsplus_tree_nodes(vol, 0x110) if hfsplus else hfs_tree_nodes(vol, 0x96)
    base = [base for base, _ in nodes if vol[base + 8] == 0 and vol[base + 9] == 2][-1]
    vol[base + 8] = 0xFF


# Damage made on purpose: (name, HFS+ or HFS, patch, console lines the boot must show).
LOOP = "hfs: folder {} loops back to folder "
BITMAP = "hfs: volume bitmap at sector {} (2 sectors) overlaps"
CRAFTED = [(f"{kind}-loop-to-{where}", kind == "hfsplus", loop_to("dir1/sub", target), [LOOP.format("sub")])
           for kind in ("hfsplus", "hfs") for where, target in (("parent", "dir1"), ("root", ""))]
CRAFTED += [(f"hfs-bitmap-{where}", False, bitmap_at(sector), [BITMAP.format(sector)])
            for where, sector in (("on-mdb", 2), ("into-blocks", 4))]
CRAFTED.append(("hfs-short-partition", False, in_short_partition, ["hfs: unable to locate alternate MDB"]))
# HFS walks its trees before it writes: the volume mounts read-only.  HFS+
# refuses what meets the node (here the mount, whose look-up of the private
# folder does).
CRAFTED += [("hfsplus-index-as-leaf", True, index_as_leaf, ["in B*Tree 4 (kind -1, height 2,"]),
            ("hfs-index-as-leaf", False, index_as_leaf,
             ["in B*Tree 4 (kind -1, height 2,",
              "hfs: the catalog B*Tree is damaged, running fsck.hfs is recommended.  mounting read-only."])]


# Byte k is (29k + 3) & 0xFF: 256 bytes repeated, made once (a byte at a
# time it took 0.15 s, twice a boot).
OUTSIDE = bytes((k * 29 + 3) & 0xFF for k in range(256)) * (MIB // 256)


def outside():
    return OUTSIDE


def disk_head(work):
    path = os.path.join(work, "head.img")
    with open(path, "wb") as f:
        f.truncate(DISK)
    table = (f"label: dos\nstart={PART_START // 512}, size={VOLUME // 512}, type=83\n"
             f"start={(PART_START + VOLUME) // 512}, type=83\n")
    parttable.write(path, table)
    with open(path, "rb") as f:
        head = f.read(PART_START)
    os.unlink(path)
    return head


def boot(args, image, disk):
    cmd = [args.qsim, "--budget", str(args.budget), "--stop-at-panic", "--sata0", disk, image]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode("utf-8", "replace"), "qsim: host timeout (hang)"
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    return console, stderr.splitlines()[-1] if stderr else ""


def one(args, bases, head, reports, seed):
    rng = random.Random(seed)
    hfsplus = rng.random() < 0.6
    vol = bytearray(bases[hfsplus])
    what = damage(vol, bases[("spots", hfsplus)], rng, hfsplus)
    return (seed, "hfsplus" if hfsplus else "hfs", what) + boot_damaged(args, head, reports, f"seed-{seed}", vol,
                                                                        hfsplus, [])


def crafted(args, bases, head, reports, case):
    name, hfsplus, patch, expect = case
    vol = bytearray(bases[hfsplus])
    patch(vol, hfsplus)
    return (name, "hfsplus" if hfsplus else "hfs", [name]) + boot_damaged(args, head, reports, name, vol, hfsplus,
                                                                         expect)


def boot_damaged(args, head, reports, name, vol, hfsplus, expect):
    disk = os.path.join(args.work, f"{name}.img")
    with open(disk, "wb") as f:
        f.write(head + vol + outside())
    image = args.image if hfsplus else args.image.replace("hfsplus-fuzz", "hfs-fuzz")
    console, last = boot(args, image, disk)
    problems = []
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}")
    for m in list(reports.finditer(console))[:3]:
        problems.append(f"kernel report: {m.group(0).strip()!r}")
    if DONE not in console or INIT_EXIT not in console:
        problems.append("the walk did not finish")
    problems += [m.group(0) for m in re.finditer(r"^hfs-fuzz: walk cut at .*$", console, re.M)][:3]
    problems += [f"console lacks {line!r}" for line in expect if line not in console]
    with open(disk, "rb") as f:
        if f.read(PART_START) != head:
            problems.append("the partition table's sectors changed")
        f.seek(PART_START + VOLUME)
        if f.read() != outside():
            problems.append("the second partition changed")
    outcome = "refused" if "rw mount refused" in console else "errors" if "hfs: " in console else "clean"
    if problems or args.keep:
        with open(disk + ".console", "w") as f:
            f.write(console)
    if not problems:
        os.unlink(disk)
    return outcome, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True, help="the HFS+ walker image; the HFS one lies beside it")
    ap.add_argument("--work", required=True)
    ap.add_argument("--count", type=int, default=32)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--budget", type=int, default=30000000000)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--keep", action="store_true", help="keep every console, not only the failing ones")
    args = ap.parse_args()
    built.need(args.image, args.image.replace("hfsplus-fuzz", "hfs-fuzz"))
    os.makedirs(args.work, exist_ok=True)
    reports = kernel_reports()
    bases = {}
    for hfsplus, maker, layout in ((True, make_hfsplus, hfsplus_layout), (False, make_hfs, hfs_layout)):
        path = os.path.join(args.work, f"base-{'hfsplus' if hfsplus else 'hfs'}.img")
        maker(path, args.work)
        with open(path, "rb") as f:
            bases[hfsplus] = f.read()
        bases[("spots", hfsplus)] = layout(bases[hfsplus])
    head = disk_head(args.work)
    print(f"hfs fuzz: {len(CRAFTED)} crafted images and {args.count} from seed {args.seed}", flush=True)
    tally = {"refused": 0, "errors": 0, "clean": 0}
    faults = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = [pool.submit(crafted, args, bases, head, reports, case) for case in CRAFTED]
        jobs += [pool.submit(one, args, bases, head, reports, args.seed + k) for k in range(args.count)]
        for job in jobs:
            which, kind, what, outcome, problems = job.result()
            tally[outcome] += 1
            label = f"seed {which}" if isinstance(which, int) else which
            print(f"{label} ({kind}): {'; '.join(what) or 'nothing'} -> {outcome}"
                  + (" FAULT" if problems else ""), flush=True)
            for p in problems:
                print(f"    {p}")
            if problems:
                faults.append(which)
    print(f"hfs fuzz: {len(jobs)} images: {tally['refused']} refused, {tally['errors']} with errors reported, "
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
