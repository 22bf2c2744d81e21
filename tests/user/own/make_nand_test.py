#!/usr/bin/env python3
"""The working copy of the NAND image that `make run` boots: `make nand`
makes it from the build's image when it is missing, keeps what a run wrote
into it while the build's image is the one it was made from (saying so in
a line that names `make reset-nand`), makes it again once the build's image
is another, whatever the times (keeping the copy runs wrote as
nand.img.old), and `make reset-nand` drops it; an image named with NAND=
is never written over, and `make run` and `make debug` with one touch no
other.  While a board runs on the copy (holding the lock the emulator
takes), neither `make reset-nand`, `make nand-image` nor `make clean`
removes or replaces it, nor does `make clean` remove a tree in which a
board holds any image.  `make nand-image` names a directory given for its
image in one line.  Runs in a scratch build directory holding only a
stand-in image and a stand-in emulator that notes its arguments, with the
build step left out."""
import argparse
import fcntl
import os
import struct
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    args = ap.parse_args()
    # A make that runs this test must not hand its own settings on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    with tempfile.TemporaryDirectory() as scratch:
        build = os.path.join(scratch, "build")  # make clean removes it
        os.mkdir(build)
        built, copy = os.path.join(build, "rootfs.img"), os.path.join(build, "nand.img")

        def make(target, *extra):
            return subprocess.run(["make", "-C", args.top, "--no-print-directory", "-o", "build", target,
                                   "BUILD=" + build, *extra], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=60)

        def contents(path):
            if not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        def write(path, data, mtime):
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (mtime, mtime))

        def own_lines(text):
            """What a refusal said, less make's own line about the recipe."""
            return [line for line in text.splitlines() if line.strip() and not line.startswith("make: ***")]

        failures = []

        def check(what, ok):
            if not ok:
                failures.append(what)

        write(built, b"built image one", 1000000)
        write(built + ".chip", b"chip one", 1000000)
        r = make("nand")
        check(f"the first make nand failed: {r.stdout}{r.stderr}", r.returncode == 0 and "made from" in r.stdout)
        check("the copy is not the built image",
              contents(copy) == b"built image one" and contents(copy + ".chip") == b"chip one")

        r = make("nand")
        check(f"make nand beside a copy just made failed or spoke: {r.stdout}{r.stderr}",
              r.returncode == 0 and not r.stdout + r.stderr)

        # What a run writes stays while the build's image is the same, and
        # make says so.
        write(copy, b"written by a run", 2000000)
        r = make("nand")
        check(f"make nand over a copy runs wrote failed or did not say it kept it: {r.stdout}{r.stderr}",
              r.returncode == 0 and "made from" not in r.stdout and len(r.stdout.splitlines()) == 1
              and f"NAND image {copy} kept" in r.stdout and "make reset-nand" in r.stdout)
        check("a copy runs wrote was written over", contents(copy) == b"written by a run")

        # A build's image made again while a board ran on the copy, whose
        # later writes leave the copy newer than it: the copy follows the
        # build, and the one runs wrote is kept beside it.
        write(built, b"built image rebuilt", 1500000)
        write(built + ".chip", b"chip rebuilt", 1500000)
        r = make("nand")
        check(f"make nand after a rebuild older than the copy failed or did not say so: {r.stdout}{r.stderr}",
              r.returncode == 0 and len(r.stdout.splitlines()) == 1 and copy + ".old" in r.stdout)
        check("the copy did not follow a rebuilt image older than it",
              contents(copy) == b"built image rebuilt" and contents(copy + ".chip") == b"chip rebuilt")
        check("the copy runs wrote was not kept",
              contents(copy + ".old") == b"written by a run" and contents(copy + ".old.chip") == b"chip one")

        # A build's image newer than the copy replaces it.
        write(built, b"built image two", 3000000)
        write(built + ".chip", b"chip two", 3000000)
        r = make("nand")
        check(f"make nand after a new build failed: {r.stdout}{r.stderr}", r.returncode == 0)
        check("the copy did not follow the new build",
              contents(copy) == b"built image two" and contents(copy + ".chip") == b"chip two")

        check("a copy no run wrote replaced the old one", contents(copy + ".old") == b"written by a run")

        # An image named with NAND= is one's own: an older one is not replaced.
        own = os.path.join(build, "own.img")
        write(own, b"one's own image", 1000000)
        write(own + ".chip", b"own chip", 1000000)
        r = make("nand", "NAND=" + own)
        check(f"make nand NAND= failed: {r.stdout}{r.stderr}", r.returncode == 0)
        check("an image named with NAND= was written over",
              contents(own) == b"one's own image" and contents(own + ".chip") == b"own chip")

        # Two boards side by side: one on the copy, and a newer build's
        # image; `make run` and `make debug` with NAND= boot that image and
        # touch no other.
        os.makedirs(os.path.join(build, "sim"))
        qsim, noted = os.path.join(build, "sim", "qsim"), os.path.join(build, "qsim.args")
        with open(qsim, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" > {noted}\nexit 3\n')
        os.chmod(qsim, 0o755)
        write(copy, b"run on by a board", 3500000)
        write(built, b"built image three", 4000000)
        with open(copy, "rb") as board:
            fcntl.flock(board, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for target in ("run", "debug"):
                if os.path.exists(noted):
                    os.remove(noted)
                r = make(target, "NAND=" + own)
                check(f"make {target} NAND= beside a board on the copy: status {r.returncode}: {r.stdout}{r.stderr}",
                      r.returncode == 0 and not r.stderr and f"--nand {own} " in (contents(noted) or b"").decode())
        check("make run NAND= touched the copy", contents(copy) == b"run on by a board")
        check("make run NAND= touched the image", contents(own) == b"one's own image")

        # A board on the copy holds it as the emulator does (flock(2)):
        # exclusively when it writes the image, shared under --snapshot.
        tree = os.path.join(build, "tree")
        os.makedirs(os.path.join(tree, "sbin"))
        with open(os.path.join(tree, "sbin", "init"), "wb") as f:
            f.write(b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HH", 2, 8) + bytes(32))
        os.chmod(os.path.join(tree, "sbin", "init"), 0o755)
        for how, lock in (("writes", fcntl.LOCK_EX), ("only reads", fcntl.LOCK_SH)):
            for target, extra in (("reset-nand", ()), ("nand-image", ("ROOT=" + tree, "NAND=" + copy))):
                write(copy, b"run on by a board", 4000000)
                write(copy + ".chip", b"its chip", 4000000)
                with open(copy, "rb") as board:
                    fcntl.flock(board, lock | fcntl.LOCK_NB)
                    r = make(target, *extra)
                check(f"make {target} beside a board that {how} the copy: status {r.returncode}: {r.stdout}{r.stderr}",
                      r.returncode != 0 and f"NAND image {copy} is in use by another emulator" in r.stderr)
                check(f"make {target} removed or replaced the copy a board {how}",
                      contents(copy) == b"run on by a board" and contents(copy + ".chip") == b"its chip")

        # A directory for the image: one line, the directory untouched.
        r = make("nand-image", "ROOT=" + tree, "NAND=" + tree)
        check(f"make nand-image NAND=<a directory>: status {r.returncode}: {r.stdout}{r.stderr}",
              r.returncode != 0 and len(own_lines(r.stderr)) == 1 and "Traceback" not in r.stderr
              and f"NAND={tree} is a directory" in r.stderr and os.path.isfile(os.path.join(tree, "sbin", "init")))

        r = make("reset-nand")
        check(f"make reset-nand failed: {r.stdout}{r.stderr}", r.returncode == 0)
        check("make reset-nand left the copy", not os.path.exists(copy) and not os.path.exists(copy + ".chip"))
        check("make reset-nand removed the build's image", os.path.exists(built))
        r = make("reset-nand")
        check(f"make reset-nand without a copy failed or made one: {r.stdout}{r.stderr}",
              r.returncode == 0 and not os.path.exists(copy))

        # make clean: not while a board holds an image of the tree, the
        # working copy or any other, for writing or for reading.
        other = os.path.join(build, "disks", "disk.img")
        for path, lock, name in ((copy, fcntl.LOCK_EX, f"NAND image {copy}"), (other, fcntl.LOCK_SH, f"image {other}")):
            os.makedirs(os.path.dirname(other), exist_ok=True)
            for image in (built, copy, other):
                write(image, b"an image", 4000000)
                write(image + ".chip", b"its chip", 4000000)
            os.remove(other + ".chip")
            with open(path, "rb") as board:
                fcntl.flock(board, lock | fcntl.LOCK_NB)
                r = make("clean")
            check(f"make clean beside a board on {path}: status {r.returncode}: {r.stdout}{r.stderr}",
                  r.returncode != 0 and f"{name} is in use by another emulator" in r.stderr
                  and len(own_lines(r.stderr)) == 1)
            check(f"make clean removed files beside a board on {path}",
                  contents(path) is not None and contents(built) is not None)

        r = make("clean")
        check(f"make clean of a tree no board uses: status {r.returncode}: {r.stdout}{r.stderr}",
              r.returncode == 0 and not os.path.exists(build))

        for f in failures:
            print("FAIL: " + f)
        print(f"make nand: {'failed' if failures else 'passed'}")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
