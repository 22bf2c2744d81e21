#!/usr/bin/env python3
"""Boots the fsbench image over an ext4 volume that mke2fs makes (64 MiB,
4 KiB blocks, the tool's defaults), and prints its "fsbench:" lines, in
emulated cycles per operation.  With --baseline the same runs on a second
image (another build's bench-fs.elf) too, and the figures stand side by
side with their ratio.

  fsbench.py --qsim QSIM --image IMAGE --work DIR [--baseline IMAGE]
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ext4"))
import fuzzcheck  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

SIZE = 64 * fuzzcheck.MIB
LINE = re.compile(r"^fsbench: (.*): (\d+) cycles$", re.M)


def run(args, image, work):
    os.makedirs(work, exist_ok=True)
    vol = os.path.join(work, "volume.img")
    if os.path.exists(vol):
        os.unlink(vol)
    fuzzcheck.run([fuzzcheck.MKE2FS, "-q", "-F", "-t", "ext4", "-b", "4096", "-E", "root_owner=0:0,nodiscard",
                   vol, f"{SIZE // 1024}k"])
    disk = os.path.join(work, "disk.img")
    with open(vol, "rb") as f, open(disk, "wb") as out:
        out.write(fuzzcheck.disk_head(work, SIZE) + f.read() + fuzzcheck.outside())
    os.unlink(vol)
    proc = subprocess.run([args.qsim, "--budget", "20000000000", "--sata0", disk, image], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=600)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(os.path.join(work, "console.log"), "w") as f:
        f.write(console)
    os.unlink(disk)
    if "fsbench: done; unmount 0" not in console:
        print(f"fsbench: {image} did not finish; see {work}/console.log")
        return None
    return {m.group(1): int(m.group(2)) for m in LINE.finditer(console)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--baseline")
    args = ap.parse_args()
    built.need(args.qsim, args.image)
    now = run(args, args.image, os.path.join(args.work, "image"))
    if now is None:
        return 1
    if not args.baseline:
        for label, cycles in now.items():
            print(f"fsbench: {label}: {cycles} cycles")
        return 0
    base = run(args, args.baseline, os.path.join(args.work, "baseline"))
    if base is None:
        return 1
    for label, cycles in now.items():
        was = base.get(label)
        ratio = f"{cycles / was:.3f}x" if was else "-"
        print(f"fsbench: {label}: {cycles} cycles, baseline {was if was else '-'}: {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
