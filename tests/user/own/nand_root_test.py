#!/usr/bin/env python3
"""`make nand-image`'s tool on a tree of one's own: a copy of the default
root tree becomes a NAND image that the product image mounts as its root
and runs /sbin/init from; a ROOT that is no directory is refused, and so is
a tree whose /sbin/init is not an executable program."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


ELF = b"\x7fELF\x01\x01\x01" + bytes(9)

# Trees whose /sbin/init the kernel could not run: (name, files with their
# contents and modes, links, the refusal's text).
BAD_INITS = [
    ("a program of mode 0644", {"sbin/init": (ELF, 0o644)}, {}, "has no execute bit (mode 0644)"),
    ("a text without \"#!\"", {"sbin/init": (b"echo hi\n", 0o755)}, {}, "starts with neither an ELF header nor"),
    ("a directory", {"sbin/init/x": (ELF, 0o755)}, {}, "is a directory"),
    ("a link to a file of mode 0600", {"bin/prog": (ELF, 0o600)}, {"sbin/init": "../bin/prog"},
     "is a link to /bin/prog, which has no execute bit (mode 0600)"),
    ("a link out of the tree", {"bin/sh": (ELF, 0o755)}, {"sbin/init": "/bin/busybox"},
     "is a link that leads nowhere: /bin/busybox is not in the tree"),
]


def refused_bad_inits(tool, nandimg, scratch):
    good = True
    for name, files, links, text in BAD_INITS:
        root = os.path.join(scratch, "bad")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "sbin"))
        for path, (data, mode) in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(root, path), mode)
        for path, target in links.items():
            os.symlink(target, os.path.join(root, path))
        img = os.path.join(scratch, "bad.img")
        p = subprocess.run([sys.executable, tool, "--root", root, "--out", img, "--nandimg", nandimg],
                           capture_output=True, text=True)
        want = f"{root}/sbin/init {text}"
        if p.returncode != 1 or want not in p.stderr or os.path.exists(img):
            print(f"FAIL: /sbin/init {name}: status {p.returncode}, wanting {want!r}:\n{p.stdout}{p.stderr}")
            good = False
    return good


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
        if not refused_bad_inits(tool, args.nandimg, scratch):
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
