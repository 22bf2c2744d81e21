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
build's own images (tools/builtimage.py).  The new image is made beside
the old one and takes its place only once whole; what a make of the image
that was stopped (a kill, a power cut) left beside it, the next one
removes, saying so.  The working copy that
make run boots (BUILD/nand.img) is replaced as the build replaces it: the
copy runs wrote is kept under its next saved name (tools/nand-copy.py).
The tools' reports are shown only when one of them fails.

  nand-root.py --root DIR --out IMAGE --nandimg NANDIMG [--max-lebs N] [--build BUILD]
  nand-root.py --built --root DIR --out IMAGE --nandimg NANDIMG [--max-lebs N]
               [--chip KIND] [--sequence N]

--built: the build makes one of its own images (cmake/nand-image.cmake):
any tree goes, the image is made again in place (under nandimg's lock, so
a make nand that copies it waits), its UBI image and the filesystem stay
beside it in IMAGE.d, and it is marked as the build's.
"""
import argparse
import errno
import fcntl
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

import builtimage
import initprog
from imagelock import hold, try_lock

INITS = ("/sbin/init", "/etc/init", "/bin/init", "/bin/sh")


def tool(name):
    found = shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}") if os.path.exists(p)), None)
    if not found:
        sys.exit(f"nand-root: {name} is missing (Debian's mtd-utils; make setup installs it)")
    return found


def run(step, not_made, names=()):
    """Runs one tool, showing what it said only when it fails, a file it
    names by its name of work under the name the user knows (names: pairs
    of the two)."""
    r = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if r.returncode:
        said = r.stdout
        for work, known in names:
            said = said.replace(work, known)
        sys.stderr.write(said)
        sys.exit(f"nand-root: {os.path.basename(step[0])} failed; {not_made}")


def pipeline(root, out, nandimg, work, max_lebs, chip, sequence=None, not_made=None, shown=None):
    """mkfs.ubifs, ubinize and nandimg import: the image OUT from ROOT;
    shown: the image OUT becomes, which nandimg's lines name."""
    not_made = not_made or f"{out} not made"
    mkfs, ubinize = tool("mkfs.ubifs"), tool("ubinize")
    ubifs, ubi, cfg = (os.path.join(work, n) for n in ("rootfs.ubifs", "rootfs.ubi", "ubinize.cfg"))
    for stale in (ubifs, ubi):
        if os.path.exists(stale):
            os.remove(stale)
    with open(cfg, "w") as f:
        f.write(f"[rootfs]\nmode=ubi\nimage={ubifs}\nvol_id=0\nvol_type=dynamic\n"
                "vol_name=rootfs\nvol_flags=autoresize\n")
    run([mkfs, "--squash-uids", "-r", root, "-m", "2048", "-e", "126976", "-c", str(max_lebs), "-o", ubifs], not_made)
    run([ubinize, "-o", ubi, "-m", "2048", "-p", "128KiB"] + (["-Q", str(sequence)] if sequence is not None else [])
        + [cfg], not_made)
    run([nandimg, "import", "--chip", chip, out, ubi], not_made, [(out, shown)] if shown else ())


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
    # The build tree whose working copy (BUILD/nand.img) make run boots.
    ap.add_argument("--build")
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
    if args.build:
        copy = nand_copy().Copy(args.build)
        if nand_copy().same_file(args.out, copy.path):
            return make_copy(args, copy)
    target, described = written_where(args.out)
    # The lock the emulator holds on an image it runs on: none is replaced
    # under its board.
    held = hold(args.out)
    had = os.path.lexists(args.out)
    not_made = f"{args.out} not made{f'; the image {args.out} is as it was' if had else ''}"
    where = os.path.dirname(os.path.abspath(target))
    remove_leftovers(where, target)
    # Made beside the old image, which it replaces only once whole: an image
    # that cannot be made (no room) leaves the old one as it was.
    beside, lock = work_beside(where, target)
    try:
        new = os.path.join(beside, "new.img")
        with tempfile.TemporaryDirectory() as work:
            pipeline(args.root, new, args.nandimg, work, args.max_lebs, args.chip, not_made=not_made,
                     shown=args.out)
        put(new + ".chip", described)
        os.replace(new, target)
    finally:
        shutil.rmtree(beside, ignore_errors=True)
        os.close(lock)
    if held is not None:
        os.close(held)
    print(f"nand-root: {args.out} made from {args.root}")
    return 0


def written_where(out):
    """Where the image OUT and its description are written, as nandimg
    writes them: where the names lead, so that links stay links (the
    description beside the name given unless it is a link itself); two
    links that lead to other places than one image and its description are
    refused, since they would leave the image their targets name with
    another chip's description."""
    chip = out + ".chip"
    target = os.path.realpath(out) if os.path.islink(out) else out
    if not os.path.islink(chip):
        return target, chip
    described = os.path.realpath(chip)
    if os.path.islink(out) and described != os.path.realpath(target + ".chip"):
        sys.exit(f"nand-root: NAND={out} and its description {chip} are links that lead to different places "
                 f"({target} and {described}): link them to one image and its .chip, or name the image itself; "
                 f"{out} not made")
    return target, described


def put(new, path):
    """The file NEW in PATH's place, by a copy beside PATH where it is on
    another file system."""
    try:
        os.replace(new, path)
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        tmp = path + ".tmp"
        shutil.copyfile(new, tmp)
        os.replace(tmp, path)


# What a directory of work beside an image holds: the new image, its
# description, and the description while nandimg writes it.
WORK_FILES = {"new.img", "new.img.chip", "new.img.chip.tmp"}


def work_name(out):
    """The names of the directories of work beside OUT, as mkdtemp makes them."""
    return re.compile(re.escape(f".{os.path.basename(out)}.") + r"[a-z0-9_]{8}")


def work_beside(where, out):
    """A directory of work beside OUT, and the descriptor holding its lock
    until this make of the image ends, however it ends: one that nobody
    holds is one a make stopped (a kill, a power cut) left."""
    while True:
        path = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.", dir=where)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        # Waits for another make's clean-up that took it first, which then
        # removes it.
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            if os.path.samestat(os.fstat(fd), os.lstat(path)):
                return path, fd
        except FileNotFoundError:
            pass
        os.close(fd)


def remove_leftovers(where, out):
    """Removes the directories of work that earlier makes of OUT left
    beside it when they were stopped, and says so in one line: only those
    by their name, holding only the files one holds, and held by nobody."""
    pattern, removed = work_name(out), []
    for name in sorted(os.listdir(where)):
        path = os.path.join(where, name)
        if not pattern.fullmatch(name) or os.path.islink(path) or not os.path.isdir(path):
            continue
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            if os.fstat(fd).st_uid != os.getuid() or not try_lock(fd):
                continue
            files = os.listdir(path)
            if not set(files) <= WORK_FILES or \
                    not all(os.path.isfile(os.path.join(path, f)) and not os.path.islink(os.path.join(path, f))
                            for f in files):
                continue
            for f in files:
                os.remove(os.path.join(path, f))
            os.rmdir(path)
            removed.append(os.path.join(os.path.dirname(out), name))
        except OSError:
            continue
        finally:
            os.close(fd)
    if removed:
        print(f"nand-root: removed {', '.join(removed)}, left by an earlier make nand-image of {out} that was stopped")


def nand_copy():
    """tools/nand-copy.py, which keeps the working copy that make run boots."""
    if "nand_copy" not in sys.modules:
        spec = importlib.util.spec_from_file_location("nand_copy", os.path.join(os.path.dirname(__file__),
                                                                               "nand-copy.py"))
        sys.modules["nand_copy"] = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(sys.modules["nand_copy"])
    return sys.modules["nand_copy"]


def make_copy(args, copy):
    """An image of one's own in the place of the working copy that make run
    boots: kept as the build keeps it, and its copy runs wrote kept too."""
    as_it_was = f"; the copy {args.out} is as it was" if os.path.lexists(args.out) else ""

    def make_into(new):
        with tempfile.TemporaryDirectory() as work:
            pipeline(args.root, new, args.nandimg, work, args.max_lebs, args.chip,
                     not_made=f"{args.out} not made{as_it_was}", shown=args.out)

    saved, made = copy.adopt(os.path.abspath(args.root), make_into)
    said = (f"nand-root: {args.out} made from {args.root}: make run boots it until the build makes its image "
            f"{copy.built} again (make reset-nand starts again from that now)")
    if saved:
        said += (f"; {copy.what_was(made)} is kept as {saved} (boot it with make run NAND={saved}; "
                 f"delete it when done)")
    print(said)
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
