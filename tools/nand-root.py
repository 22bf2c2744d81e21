#!/usr/bin/env python3
"""Makes a NAND image for the emulator's flash from a directory tree of
one's own, as the build makes the default one: mkfs.ubifs makes the
filesystem, ubinize wraps it as the only volume "rootfs" of a UBI image for
the board's flash (2 KiB pages, 128 KiB blocks), and nandimg programs that
into the image with its OOB areas.  The product image mounts that volume as
its root and runs /sbin/init (or init=), or the first of /etc/init,
/bin/init and /bin/sh that it can: a tree in which it can run none of them
(tools/initprog.py) is refused.  An image that an emulator runs on is
refused too: the new image would replace the file under the board, which
would run on from the old one and lose what it writes; so is one of the
build's own images (tools/builtimage.py).  The tools' reports are shown
only when one of them fails.

  nand-root.py --root DIR --out IMAGE --nandimg NANDIMG [--max-lebs N]
  nand-root.py --built --root DIR --out IMAGE --nandimg NANDIMG [--max-lebs N]
               [--chip KIND] [--sequence N]

--built: the build makes one of its own images (cmake/nand-image.cmake):
any tree goes, the image is made again in place (under nandimg's lock, so
a make nand that copies it waits), its UBI image and the filesystem stay
beside it in IMAGE.d, and it is marked as the build's.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import builtimage
import initprog
from imagelock import hold

INITS = ("/sbin/init", "/etc/init", "/bin/init", "/bin/sh")


def tool(name):
    found = shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}") if os.path.exists(p)), None)
    if not found:
        sys.exit(f"nand-root: {name} is missing (Debian's mtd-utils; make setup installs it)")
    return found


def run(step, out):
    """Runs one tool, showing what it said only when it fails."""
    r = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if r.returncode:
        sys.stderr.write(r.stdout)
        sys.exit(f"nand-root: {os.path.basename(step[0])} failed; {out} not made")


def pipeline(root, out, nandimg, work, max_lebs, chip, sequence=None, before_import=lambda: None):
    """mkfs.ubifs, ubinize and nandimg import: the image OUT from ROOT."""
    mkfs, ubinize = tool("mkfs.ubifs"), tool("ubinize")
    ubifs, ubi, cfg = (os.path.join(work, n) for n in ("rootfs.ubifs", "rootfs.ubi", "ubinize.cfg"))
    for stale in (ubifs, ubi):
        if os.path.exists(stale):
            os.remove(stale)
    with open(cfg, "w") as f:
        f.write(f"[rootfs]\nmode=ubi\nimage={ubifs}\nvol_id=0\nvol_type=dynamic\n"
                "vol_name=rootfs\nvol_flags=autoresize\n")
    run([mkfs, "--squash-uids", "-r", root, "-m", "2048", "-e", "126976", "-c", str(max_lebs), "-o", ubifs], out)
    run([ubinize, "-o", ubi, "-m", "2048", "-p", "128KiB"] + (["-Q", str(sequence)] if sequence is not None else [])
        + [cfg], out)
    before_import()
    run([nandimg, "import", "--chip", chip, out, ubi], out)


def main():
    try:
        return make()
    except OSError as e:
        # What the file system refuses (a name that cannot be written, no
        # room) is the user's to mend: one line, not a traceback.
        what = f"{e.filename}: {e.strerror}" if e.filename else str(e)
        sys.exit(f"nand-root: {what}; the image is not made")


def make():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--nandimg", required=True)
    # The "rootfs" partition's 912 eraseblocks less what UBI keeps for itself.
    ap.add_argument("--max-lebs", type=int, default=888)
    ap.add_argument("--built", action="store_true")
    ap.add_argument("--chip", default="k9f1g08")
    ap.add_argument("--sequence", type=int)
    args = ap.parse_args()
    if args.built:
        return make_built(args)

    if not os.path.isdir(args.root):
        sys.exit(f"nand-root: ROOT={args.root} is not a directory")
    if os.path.isdir(args.out):
        sys.exit(f"nand-root: NAND={args.out} is a directory: name the image file to make "
                 f"(e.g. NAND={os.path.join(args.out, 'my.img')})")
    where = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(where):
        sys.exit(f"nand-root: NAND={args.out}: {where} "
                 f"{'is not a directory' if os.path.exists(where) else 'does not exist'}")
    if any(builtimage.is_built(p) for p in (args.out, args.out + ".chip")):
        sys.exit(f"nand-root: NAND={args.out} is one of the build's own images, which only the build writes: "
                 f"name another file for the image to make")
    # The kernel runs the first of these that it can.
    runs, whys = initprog.first_program(args.root, INITS)
    init = os.path.join(args.root, "sbin/init")
    sbin_init = whys.get("/sbin/init") or "is missing"
    if not runs:
        others = "; ".join(f"{p} {why}" for p, why in whys.items() if why and p != "/sbin/init")
        sys.exit(f"nand-root: {init} {sbin_init}, and none of {', '.join(INITS[1:-1])} and {INITS[-1]} "
                 f"can run in its place{f' ({others})' if others else ''}: the kernel runs /sbin/init as the first "
                 f"program, which must be an executable file (a little-endian MIPS32 ELF program, or \"#!\" and "
                 f"one in the tree); {args.out} not made")
    if runs != "/sbin/init":
        print(f"nand-root: {init} {sbin_init}: the kernel will run {runs} in its place", file=sys.stderr)
    # The lock the emulator holds on an image it runs on: none is replaced
    # under its board.
    held = hold(args.out)

    def drop_old():
        # Only once the new one can be made.
        for stale in (args.out, args.out + ".chip"):
            if os.path.exists(stale):
                os.remove(stale)

    with tempfile.TemporaryDirectory() as work:
        pipeline(args.root, args.out, args.nandimg, work, args.max_lebs, args.chip, before_import=drop_old)
    if held is not None:
        os.close(held)
    print(f"nand-root: {args.out} made from {args.root}")
    return 0


def make_built(args):
    work = args.out + ".d"
    os.makedirs(work, exist_ok=True)
    paths = (args.out, args.out + ".chip")
    for p in paths:
        builtimage.unmark(p)
    pipeline(args.root, args.out, args.nandimg, work, args.max_lebs, args.chip, args.sequence)
    for p in paths:
        builtimage.mark(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
