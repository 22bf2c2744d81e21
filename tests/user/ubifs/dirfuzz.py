#!/usr/bin/env python3
"""Boots the flash root on images whose directories are damaged.

  dirfuzz.py --qsim QSIM --nandimg NANDIMG --image KERNEL.elf --program UBIFS_TEST
             --work DIR [--count N] [--seed S] [--jobs J]

mkfs.ubifs makes a root holding the test program (mode "walk") and a tree
/w of nested directories, a directory of a few hundred names, files and
symbolic links.  Image k of a run is damaged from the seed S + k: entry
nodes of the directories under /w and the inode nodes of those
directories get bits flipped (the node check then refuses them) or fields
set to edge values with the node's CRC made good again (so that only the
entry checks can see it).  Each boot walks /w, listing and looking up
everything, and looks up every path of /etc/files.  A refused mount,
"UBIFS error" reports and success are fine; an oops, BUG, WARNING, UBIFS
assertion, other panic, hang, a listing that does not end or an empty
name is a fault.  A failing seed replays with --seed S --count 1; its
image and console stay in the work directory.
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
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

PEB = 128 * 1024
DATA_OFFSET = 4096  # the erase-counter and volume-id headers come first
MAGIC = 0x06101831
INO_NODE, DENT_NODE = 0, 2
REFUSED = "Unable to mount root fs"
DONE = "ubifs-test: walk done: "
INIT_EXIT = scenarios.INIT_END
FIXED_TIME = 1700000000


def tree():
    files = {}
    for k in range(300):
        files[f"/w/many/entry-with-a-longer-name-{k:04d}"] = b"%d\n" % k
    files["/w/a/b/c/d/leaf"] = b"leaf\n" * 300
    files["/w/a/b/other"] = bytes(range(256)) * 40
    files["/w/small"] = b"small file\n"
    files["/w/big"] = bytes((k * 13) & 0xFF for k in range(40000))
    files["/w/empty/.keep"] = b""
    files["/w/link"] = ("link", "a/b/c/d/leaf")
    files["/w/a/dangling"] = ("link", "../nowhere")
    listed = [p for p, c in files.items() if not isinstance(c, tuple) and "/many/" not in p]
    listed += [f"/w/many/entry-with-a-longer-name-{k:04d}" for k in range(0, 300, 37)]
    files["/etc/files"] = "".join(p + "\n" for p in listed).encode()
    return files


def node_crc(node):
    return (zlib.crc32(bytes(node[8:])) ^ 0xFFFFFFFF) & 0xFFFFFFFF


def subtree_nodes(nodes):
    """The entry nodes of the directories under /w and those directories'
    inode nodes: lists of (lnum, offs, type, len)."""
    children = {}
    for lnum, offs, ntype, length, data in nodes:
        if ntype == DENT_NODE:
            parent = struct.unpack_from("<I", data, 24)[0]
            inum = struct.unpack_from("<Q", data, 40)[0]
            nlen = struct.unpack_from("<H", data, 50)[0]
            children.setdefault(parent, []).append((data[56:56 + nlen], inum, data[49]))
    w = next(inum for name, inum, _ in children.get(1, []) if name == b"w")
    dirs, todo = set(), [w]
    while todo:
        d = todo.pop()
        dirs.add(d)
        todo += [inum for _, inum, t in children.get(d, []) if t == 1 and inum not in dirs]  # type 1: directory
    dents = [(l, o, t, n) for l, o, t, n, data in nodes
             if t == DENT_NODE and struct.unpack_from("<I", data, 24)[0] in dirs]
    inodes = [(l, o, t, n) for l, o, t, n, data in nodes
              if t == INO_NODE and struct.unpack_from("<I", data, 24)[0] in dirs]
    return dents, inodes


# Fields (offset, size) of an entry node and of an inode node that the
# damage sets, past the common header: the key, inode number, type, name
# length and name of an entry; size, times, link count, mode, flags and
# data length of a directory.  The inode's creation sequence number is
# left alone: only a debugging assertion looks at it.
DENT_FIELDS = [(24, 4), (28, 4), (40, 8), (40, 4), (49, 1), (50, 2), (50, 2), (56, 1), (57, 1)]
INO_FIELDS = [(48, 8), (88, 4), (96, 4), (100, 4), (104, 4), (116, 4), (120, 4), (128, 2), (156, 4)]


def edge_value(rng, old, size):
    top = (1 << (8 * size)) - 1
    return rng.choice([0, 1, top, top >> 1, old ^ (1 << rng.randrange(8 * size)), (old + 1) & top,
                       (old - 1) & top, rng.randrange(top + 1)])


def damage(ubi, dents, inodes, rng):
    done = []
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        kind = rng.choice(("dent", "dent", "dent", "inode"))
        pool = dents if kind == "dent" else inodes
        lnum, offs, _, length = rng.choice(pool)
        at = (lnum + 2) * PEB + DATA_OFFSET + offs
        node = bytearray(ubi[at:at + length])
        if rng.random() < 0.4:
            bits = [rng.randrange(8, length * 8) for _ in range(rng.randrange(1, 4))]
            for bit in bits:
                node[bit // 8] ^= 1 << (bit % 8)
            done.append(f"flip {kind}@{lnum}:{offs:#x} bits {bits}")
        else:
            fields = [f for f in (DENT_FIELDS if kind == "dent" else INO_FIELDS) if f[0] + f[1] <= length]
            off, size = rng.choice(fields)
            old = int.from_bytes(node[off:off + size], "little")
            new = edge_value(rng, old, size)
            node[off:off + size] = new.to_bytes(size, "little")
            struct.pack_into("<I", node, 4, node_crc(node))
            done.append(f"{kind}@{lnum}:{offs:#x}+{off}: {old:#x}->{new:#x}")
        ubi[at:at + length] = node
    return done


def boot(args, image):
    cmd = [args.qsim, "--budget", str(args.budget), "--stop-at-panic", "--snapshot", "--nand", image, args.image]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode("utf-8", "replace"), "qsim: host timeout (hang)"
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    return console, stderr.splitlines()[-1] if stderr else ""


def one(args, base, dents, inodes, reports, seed):
    rng = random.Random(seed)
    ubi = bytearray(base)
    what = damage(ubi, dents, inodes, rng)
    bad = os.path.join(args.work, f"seed-{seed}.ubi")
    image = os.path.join(args.work, f"seed-{seed}.img")
    with open(bad, "wb") as f:
        f.write(ubi)
    for suffix in ("", ".chip"):
        if os.path.exists(image + suffix):
            os.remove(image + suffix)
    subprocess.run([args.nandimg, "import", "--chip", "k9f1g08", image, bad], check=True, capture_output=True)
    console, last = boot(args, image)
    problems = []
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}")
    for m in list(reports.finditer(console))[:3]:
        if REFUSED not in m.group(0):
            problems.append(f"kernel report: {m.group(0).strip()!r}")
    if "UBIFS assert failed" in console:
        problems.append("a UBIFS assertion failed")
    for m in list(re.finditer(r"^ubifs-test: (endless listing of|empty name in) .*$", console, re.M))[:3]:
        problems.append(m.group(0))
    if REFUSED in console:
        outcome = "refused"
    else:
        if DONE not in console or INIT_EXIT not in console:
            problems.append("the walk did not finish")
        outcome = "errors" if "UBIFS error" in console else "clean"
    if problems or args.keep:
        with open(image + ".console", "w") as f:
            f.write(console)
    if not problems:
        for p in (bad, image, image + ".chip"):
            if os.path.exists(p):
                os.remove(p)
    return seed, what, outcome, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--count", type=int, default=16)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--budget", type=int, default=10000000000)
    ap.add_argument("--timeout", type=int, default=180)
    ap.add_argument("--keep", action="store_true", help="keep every console, not only the failing ones")
    args = ap.parse_args()
    built.need(args.image, args.program)
    args.work = os.path.abspath(args.work)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    # The Runner of the scenarios makes the tree and the images.
    r = scenarios.Runner(argparse.Namespace(work=os.path.dirname(args.work), scenario=os.path.basename(args.work),
                                            program=args.program, nandimg=args.nandimg))
    root = r.tree("root", "walk", tree())
    # The same seed damages the same bytes: the tree's times are fixed (its
    # change times, which cannot be set, sit in fields the damage leaves).
    for top, dirs, files in os.walk(root, topdown=False):
        for name in dirs + files + ["."]:
            os.utime(os.path.join(top, name), (FIXED_TIME, FIXED_TIME), follow_symlinks=False)
    r.nand("base", root)
    with open(r.path("base.ubi"), "rb") as f:
        base = f.read()
    dents, inodes = subtree_nodes(scenarios.ubifs_nodes(r.path("base.ubifs")))
    reports = scenarios.faults_pattern()
    print(f"ubifs directory fuzz: {args.count} images from seed {args.seed} "
          f"({len(dents)} entry nodes, {len(inodes)} directory inodes)", flush=True)
    tally = {"refused": 0, "errors": 0, "clean": 0}
    faults = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = [pool.submit(one, args, base, dents, inodes, reports, args.seed + k) for k in range(args.count)]
        for job in jobs:
            seed, what, outcome, problems = job.result()
            tally[outcome] += 1
            print(f"seed {seed}: {'; '.join(what)} -> {outcome}" + (" FAULT" if problems else ""), flush=True)
            for p in problems:
                print(f"    {p}")
            if problems:
                faults.append(seed)
    print(f"ubifs directory fuzz: {args.count} images: {tally['refused']} refused, {tally['errors']} with errors "
          f"reported, {tally['clean']} clean; {len(faults)} faults")
    if faults:
        print("replay: dirfuzz.py ... --seed N --count 1 for N in", faults)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
