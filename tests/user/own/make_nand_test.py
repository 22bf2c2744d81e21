#!/usr/bin/env python3
"""The working copy of the NAND image that `make run` boots: `make nand`
makes it from the build's image when it is missing, keeps what a run wrote
into it while the build's image is older, makes it again once the build's
image is newer, and `make reset-nand` drops it; an image named with NAND=
is never written over.  While a board runs on the copy (holding the lock
the emulator takes), neither `make reset-nand` nor `make nand-image`
removes or replaces it.  Runs in a scratch build directory holding only a
stand-in image, with the build step left out."""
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
    with tempfile.TemporaryDirectory() as build:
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

        # What a run writes stays while the build's image is older.
        write(copy, b"written by a run", 2000000)
        r = make("nand")
        check(f"make nand over a newer copy failed or spoke: {r.stdout}{r.stderr}",
              r.returncode == 0 and "made from" not in r.stdout)
        check("a newer copy was written over", contents(copy) == b"written by a run")

        # A build's image newer than the copy replaces it.
        write(built, b"built image two", 3000000)
        write(built + ".chip", b"chip two", 3000000)
        r = make("nand")
        check(f"make nand after a new build failed: {r.stdout}{r.stderr}", r.returncode == 0)
        check("the copy did not follow the new build",
              contents(copy) == b"built image two" and contents(copy + ".chip") == b"chip two")

        # An image named with NAND= is one's own: an older one is not replaced.
        own = os.path.join(build, "own.img")
        write(own, b"one's own image", 1000000)
        write(own + ".chip", b"own chip", 1000000)
        r = make("nand", "NAND=" + own)
        check(f"make nand NAND= failed: {r.stdout}{r.stderr}", r.returncode == 0)
        check("an image named with NAND= was written over",
              contents(own) == b"one's own image" and contents(own + ".chip") == b"own chip")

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

        r = make("reset-nand")
        check(f"make reset-nand failed: {r.stdout}{r.stderr}", r.returncode == 0)
        check("make reset-nand left the copy", not os.path.exists(copy) and not os.path.exists(copy + ".chip"))
        check("make reset-nand removed the build's image", os.path.exists(built))
        r = make("reset-nand")
        check(f"make reset-nand without a copy failed or made one: {r.stdout}{r.stderr}",
              r.returncode == 0 and not os.path.exists(copy))

        for f in failures:
            print("FAIL: " + f)
        print(f"make nand: {'failed' if failures else 'passed'}")
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
