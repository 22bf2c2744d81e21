#!/usr/bin/env python3
"""What the first removals and truncations after a mount cost on FAT32
volumes (a benchmark, `make bench`; not a test of speed).

  benchcheck.py --qsim QSIM --image [LABEL=]ELF [--image LABEL=ELF ...]
                --work DIR [--volumes SIZE:CLUSTERS:DIRS[:FAT],...] [--jobs N]

For each volume of --volumes (GiB, cluster size in bytes or "default" for
mkfs.fat's own choice, the directories of each large tree, and the FAT
width, 32 unless given; by default 32 GiB of 512-byte clusters, a table of
252 MiB, and 32 GiB of mkfs.fat's 16 KiB clusters, with trees of 1000, 4
and 128 GiB of mkfs.fat's clusters with trees of 10, and two volumes of
1 GiB whose tables (at most 512 KiB) the kernel reads for their links:
FAT32 of 8 KiB clusters and FAT16 of mkfs.fat's, with trees of 1000),
mkfs.fat makes a volume of that width over a sparse
disk image and mcopy puts BENCH.CFG on it, naming DIRS; each image
(bench-fat-rmtree: the product kernel, no slab checks) boots on its own
copy and times, each right after a mount of its own: rm -rf of a tree of
10 directories and the sync after it; truncate -s 1000 of a 1 MiB file;
the longest write of a process appending 4 KiB every 5 ms beside an
unlink; rm -rf of a tree of DIRS directories and of a second one (a later
removal), each with the sync after it; a stat of the file in each
subdirectory of a third tree of DIRS directories (the first look-ups), and
of a file at the end of a chain of 40 nested directories.  Prints each figure with the
images' values side by side, in emulated milliseconds; fails when a run
does not finish or a removal fails.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

MKFS = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
DEFAULT_VOLUMES = "32:512:1000,32:default:1000,4:default:10,128:default:10,1:8192:1000,1:default:1000:16"
# The board's lines, each a row: its name and the figure's pattern.
ROWS = (
    ("first rm -rf of 10 directories", r"rm -rf of 10 directories \(the first removal after the mount\): 0, (\d+) ms"),
    ("sync after it", r"rm -rf of 10 directories \(the first removal after the mount\): 0, \d+ ms; sync after it (\d+) ms"),
    ("truncate -s 1000 of a 1 MiB file, the first freeing", r"truncate -s 1000 of a 1 MiB file .*: 0, (\d+) ms"),
    ("a writer's longest write beside the first unlink", r"its longest write (\d+) ms"),
    ("the first unlink itself", r"\(the unlink: 0, (\d+) ms\)"),
    ("first rm -rf of DIRS directories", r"rm -rf of DIRS directories \(the first removal after the mount\): 0, (\d+) ms"),
    ("sync after it ", r"rm -rf of DIRS directories \(the first removal after the mount\): 0, \d+ ms; sync after it (\d+) ms"),
    ("a later rm -rf of DIRS directories", r"rm -rf of DIRS directories \(a later one\): 0, (\d+) ms"),
    ("sync after it  ", r"rm -rf of DIRS directories \(a later one\): 0, \d+ ms; sync after it (\d+) ms"),
    ("a walk of DIRS directories and their subdirectories", r"a walk of DIRS directories .*: 0, (\d+) ms"),
    ("a look-up down 40 nested directories", r"a look-up down 40 nested directories .*: 0, (\d+) ms"),
)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", action="append", required=True, help="[LABEL=]ELF, once for each image compared")
    ap.add_argument("--work", required=True)
    ap.add_argument("--volumes", default=DEFAULT_VOLUMES, help="SIZE:CLUSTERS:DIRS,... (GiB, bytes or default)")
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    built.need(*(spec.split("=", 1)[-1] for spec in args.image))
    os.makedirs(args.work, exist_ok=True)
    images = [tuple(i.split("=", 1)) if "=" in i else (os.path.basename(i), i) for i in args.image]
    volumes = [tuple((v + ":32").split(":")[:4]) for v in args.volumes.split(",")]
    runs = [(v, label, elf) for v in volumes for label, elf in images]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(lambda r: bench(args, *r), runs))
    failed = 0
    for volume in volumes:
        size, clusters, dirs, bits = volume
        label = "mkfs.fat's clusters" if clusters == "default" else f"{clusters}-byte clusters"
        print(f"fat-bench: {size} GiB FAT{bits}, {label}, trees of {dirs}: " + " | ".join(l for l, _ in images))
        outs = [out for (v, _, _), out in zip(runs, results) if v == volume]
        for name, pattern in ROWS:
            if "DIRS" in name and dirs == "10":
                continue
            found = [re.search(pattern.replace("DIRS", dirs), out) for out in outs]
            if not any(found):
                continue
            cells = [f"{m.group(1)} ms" if m else "-" for m in found]
            print(f"  {name.strip().replace('DIRS', dirs)}: " + " | ".join(cells))
        for (label_, _), out in zip(images, outs):
            if "fat-bench tests: 1 passed, 0 failed" not in out:
                print(f"fat-bench: the run of {label_} did not finish; see {args.work}")
                failed += 1
    return 1 if failed else 0


def bench(args, volume, label, elf):
    size, clusters, dirs, bits = volume
    name = f"{size}g-{clusters}-fat{bits}-{label}"
    disk = os.path.join(args.work, f"bench-{name}.img")
    if os.path.exists(disk):
        os.unlink(disk)
    with open(disk, "wb") as f:
        f.truncate(int(size) << 30)
    sizing = [] if clusters == "default" else ["-s", str(int(clusters) // 512)]
    subprocess.run([MKFS, "-F", bits, *sizing, disk], check=True, capture_output=True)
    cfg = os.path.join(args.work, f"BENCH-{name}.CFG")
    with open(cfg, "w") as f:
        f.write(f"{dirs}\n")
    subprocess.run(["mcopy", "-o", "-i", disk, cfg, "::BENCH.CFG"], check=True, env=ENV)
    log = os.path.join(args.work, f"bench-{name}.console")
    try:
        proc = subprocess.run([args.qsim, "--budget", "4000000000000", "--stop-at-panic", "--sata0", disk, elf],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=7200)
        out = proc.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace") + "\nhost timeout"
    with open(log, "w") as f:
        f.write(out)
    os.unlink(disk)
    return out


if __name__ == "__main__":
    sys.exit(main())
