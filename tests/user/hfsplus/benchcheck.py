#!/usr/bin/env python3
"""What an fsync costs on a large HFS+ volume (a benchmark, `make bench`;
not a test of speed).

  benchcheck.py --qsim QSIM --image ELF --work DIR [--size SIZE] [--files N]

tools/mkhfsplus.py makes a volume of --size (2G, a sparse file; a number
alone is GiB) holding
--files (20,000) files of 100 bytes in folders of 1,000 (d000/f00000 ...);
the image (bench-hfsplus-fsync: the product kernel, no slab checks) mounts
it, writes 4 KiB to one file at a time and fsyncs it, and prints for each
fsync the bytes and write commands the disk was sent and the emulated time
it took: the first after the mount, five new files, five existing files
rewritten in place.  Prints the board's "hfsplus-bench:" lines; fails when
the run does not finish or the volume does not pass hfsplus_check.py.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from hfsplus_check import check  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

MKHFSPLUS = os.path.join(HERE, "..", "..", "..", "tools", "mkhfsplus.py")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--size", default="2G", help="the volume's size: 2G, 64M (a number alone: GiB)")
    ap.add_argument("--files", type=int, default=20000)
    args = ap.parse_args()
    built.need(args.qsim, args.image)
    os.makedirs(args.work, exist_ok=True)
    root = os.path.join(args.work, "root")
    shutil.rmtree(root, ignore_errors=True)
    for n in range(args.files):
        folder = os.path.join(root, f"d{n // 1000:03d}")
        if n % 1000 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"f{n:05d}"), "wb") as f:
            f.write(bytes((n + k) & 0xFF for k in range(100)))
    disk = os.path.join(args.work, "bench.img")
    size = args.size if args.size[-1:].isalpha() else args.size + "G"
    shift = {"M": 20, "G": 30}[size[-1].upper()]
    subprocess.run([sys.executable, MKHFSPLUS, "--name", "bench", "--root", root, disk, str(int(size[:-1]) << shift)],
                   check=True)
    shutil.rmtree(root)
    log = os.path.join(args.work, "bench.console")
    try:
        proc = subprocess.run([args.qsim, "--budget", "2000000000000", "--stop-at-panic", "--sata0", disk, args.image],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=3600)
        out = proc.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace") + "\nhost timeout"
    with open(log, "w") as f:
        f.write(out)
    problems = check(disk)
    os.unlink(disk)
    for line in out.splitlines():
        if line.startswith("hfsplus-bench: fsync"):
            print(f"{line} [{size}, {args.files} files]")
    for p in problems:
        print(f"check: {p}")
    if problems or "hfsplus-bench tests: 1 passed, 0 failed" not in out:
        print(f"hfsplus-bench: the run failed; see {log}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
