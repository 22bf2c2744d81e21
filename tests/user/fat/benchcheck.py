#!/usr/bin/env python3
"""What "rm -rf" of a tree of directories costs on a FAT32 volume (a
benchmark, `make bench`; not a test of speed).

  benchcheck.py --qsim QSIM --image ELF --work DIR [--size GIB] [--dirs N]
                [--clusters default,512]

For each cluster size of --clusters (mkfs.fat's own choice for the size,
16 KiB at 32 GiB, and 512 bytes, "-s 1": a table of 256 MiB at 32 GiB),
mkfs.fat makes a FAT32 volume of --size GiB (32, a sparse file) over the
whole disk and mcopy puts BENCH.CFG on it, naming --dirs (1000); the image
(bench-fat-rmtree: the product kernel, no slab checks) makes two trees of
that many directories of two files each, syncs, mounts the volume again and
times their removals one after the other in emulated time.  Prints the
board's "fat-bench:" lines, each after its volume's cluster size; fails
when a run does not finish or a removal fails.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

MKFS = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--size", type=int, default=32, help="GiB")
    ap.add_argument("--dirs", type=int, default=1000)
    ap.add_argument("--clusters", default="default,512", help="cluster sizes: default (mkfs.fat's) or bytes")
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    failed = 0
    for clusters in args.clusters.split(","):
        failed += bench(args, clusters)
    return 1 if failed else 0


def bench(args, clusters):
    disk = os.path.join(args.work, f"bench-{args.size}g-{clusters}.img")
    if os.path.exists(disk):
        os.unlink(disk)
    with open(disk, "wb") as f:
        f.truncate(args.size << 30)
    sizing = [] if clusters == "default" else ["-s", str(int(clusters) // 512)]
    subprocess.run([MKFS, "-F", "32", *sizing, disk], check=True, capture_output=True)
    cfg = os.path.join(args.work, "BENCH.CFG")
    with open(cfg, "w") as f:
        f.write(f"{args.dirs}\n")
    subprocess.run(["mcopy", "-o", "-i", disk, cfg, "::BENCH.CFG"], check=True, env=ENV)
    log = os.path.join(args.work, "bench.console" if clusters == "default" else f"bench-{clusters}.console")
    try:
        proc = subprocess.run([args.qsim, "--budget", "2000000000000", "--stop-at-panic", "--sata0", disk, args.image],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=3600)
        out = proc.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace") + "\nhost timeout"
    with open(log, "w") as f:
        f.write(out)
    os.unlink(disk)
    lines = [line for line in out.splitlines() if line.startswith("fat-bench: rm -rf")]
    label = "mkfs.fat's clusters" if clusters == "default" else f"{clusters}-byte clusters"
    for line in lines:
        print(f"{line} [{args.size} GiB, {label}]")
    if not lines or "fat-bench tests: 1 passed, 0 failed" not in out:
        print(f"fat-bench: the run did not finish; see {log}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
