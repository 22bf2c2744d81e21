#!/usr/bin/env python3
"""`make nand-image`'s tool on a tree of one's own: a copy of the default
root tree becomes a NAND image that the product image mounts as its root
and runs /sbin/init from; a ROOT that is no directory is refused."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    tool = os.path.join(args.top, "tools", "nand-root.py")
    with tempfile.TemporaryDirectory() as scratch:
        p = subprocess.run([sys.executable, tool, "--root", os.path.join(scratch, "none"), "--out",
                            os.path.join(scratch, "x.img"), "--nandimg", args.nandimg], capture_output=True, text=True)
        if p.returncode != 1 or "is not a directory" not in p.stderr or os.path.exists(os.path.join(scratch, "x.img")):
            print(f"FAIL: a missing ROOT gave status {p.returncode}: {p.stderr}")
            return 1

        root = os.path.join(scratch, "my root")
        shutil.copytree(args.tree, root, symlinks=True)
        img = os.path.join(scratch, "my.img")
        p = subprocess.run([sys.executable, tool, "--root", root, "--out", img, "--nandimg", args.nandimg],
                           capture_output=True, text=True)
        if p.returncode or not os.path.exists(img + ".chip"):
            print(f"FAIL: nand-root.py gave status {p.returncode}:\n{p.stdout}{p.stderr}")
            return 1
        return subprocess.run([sys.executable, os.path.join(args.top, "tools", "run-test.py"),
                               "--qsim", args.qsim, "--image", args.image, "--ending", "panic", "--clean",
                               "--expect", 'UBIFS: mounted UBI device 0, volume 0, name "rootfs"',
                               "--expect", "init: Drelm user space is running as pid 1",
                               "--expect", "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000",
                               "--", "--stop-at-panic", "--nand", img,
                               "--script", os.path.join(args.top, "tests", "boot", "shell-exit.script")]).returncode


if __name__ == "__main__":
    sys.exit(main())
