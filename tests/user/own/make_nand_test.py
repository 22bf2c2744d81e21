#!/usr/bin/env python3
"""The working copy of the NAND image that `make run` boots: `make nand`
makes it from the build's image when it is missing, keeps what a run wrote
into it while the build's image is the one it was made from (saying so in
a line that names `make reset-nand`), makes it again once the build's image
is another, whatever the times and even when only its time of change tells
(keeping each copy runs wrote, or one of unknown history, under the next
free name nand.img.old, nand.img.old.1 ..., named in its line; a name in
the way is passed by), waits for a build writing the build's image, and
never loses the copy when the new one cannot be made; `make nand-image`
over the copy keeps the copy runs wrote as the build does, and make nand
and make run then name the copy as that image until a new build's image
replaces it, keeping it too; `make reset-nand`
drops it, saying what it removed (and whether runs had written to it) and
what it kept, and refuses a BUILD that is no directory; an image named
with NAND= is never written over, and `make run`
and `make debug` with one touch no other, nor does `make run` of an image
of one's own.  While a board runs on the copy (holding the lock the
emulator takes), neither `make reset-nand`, `make nand-image` nor `make
clean` removes or replaces it, nor does `make clean` remove a tree in which
a board holds any image, and each names the holder's pid and command;
while another make holds it, they say so.  `make
nand-image` names a directory given for its image in one line.  Runs in a
scratch build directory with a blank in its name, holding only a stand-in
image and a stand-in emulator that notes its arguments, with the build
step left out."""
import argparse
import fcntl
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--nandimg", required=True)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.top, "tools"))
    import imagelock  # what /proc/locks says of a file
    # A make that runs this test must not hand its own settings on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    with tempfile.TemporaryDirectory() as scratch:
        build = os.path.join(scratch, "build tree")  # make clean removes it
        os.mkdir(build)
        built, copy = os.path.join(build, "rootfs.img"), os.path.join(build, "nand.img")

        def make(target, *extra):
            return subprocess.run(["make", "-C", args.top, "--no-print-directory", "-o", "product", target,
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

        def remade(what, data, chip, saved=None, written=None):
            """make nand after the build made its image again: the copy
            follows it, and the one runs wrote is kept under the name
            `saved`, which the one line names."""
            r = make("nand")
            check(f"make nand {what}: status {r.returncode}: {r.stdout}{r.stderr}",
                  r.returncode == 0 and len(r.stdout.splitlines()) == 1 and not r.stderr
                  and (f"kept as {saved} " in r.stdout if saved else " kept " not in r.stdout))
            check(f"the copy did not follow the build's image {what}",
                  contents(copy) == data and contents(copy + ".chip") == chip)
            if saved:
                check(f"the copy runs wrote was not kept as {saved} {what}", contents(saved) == written)

        # A build's image made again while a board ran on the copy, whose
        # later writes leave the copy newer than it: the copy follows the
        # build, and the one runs wrote is kept beside it, though a
        # directory has the first saved name.
        os.mkdir(copy + ".old")
        write(built, b"built image rebuilt", 1500000)
        write(built + ".chip", b"chip rebuilt", 1500000)
        remade("after a rebuild older than the copy", b"built image rebuilt", b"chip rebuilt", copy + ".old.1",
               b"written by a run")
        check("the saved copy's description", contents(copy + ".old.1.chip") == b"chip one")

        # Made again with the same size and time of modification: its time
        # of change tells.  A copy no run wrote is not saved.
        write(built, b"built image REBUILT", 1500000)
        remade("after a rebuild of the same size and time", b"built image REBUILT", b"chip rebuilt")
        check("a copy no run wrote was saved", not os.path.exists(copy + ".old.2"))

        # A second rebuild keeps the second copy runs wrote beside the first.
        write(copy, b"written again", 2500000)
        write(built, b"built image two", 3000000)
        write(built + ".chip", b"chip two", 3000000)
        remade("after a second rebuild", b"built image two", b"chip two", copy + ".old.2", b"written again")
        check("the first saved copy was written over", contents(copy + ".old.1") == b"written by a run")

        # A copy without a record (made before copies had one) and older
        # than the build's image: what runs wrote to it is not known, so it
        # is kept.
        if os.path.exists(copy + ".from"):
            os.remove(copy + ".from")
        write(copy, b"of unknown history", 3200000)
        write(built, b"built image three", 3500000)
        remade("over a copy without a record", b"built image three", b"chip two", copy + ".old.3",
               b"of unknown history")

        # A new copy that cannot be made (its name of work is a directory):
        # one line, and the copy runs wrote stays as it was.
        write(copy, b"written by a run", 3600000)
        write(built, b"built image four", 3700000)
        os.makedirs(os.path.join(copy + ".new", "in the way"))
        r = make("nand")
        check(f"make nand that cannot make the copy: status {r.returncode}: {r.stdout}{r.stderr}",
              r.returncode != 0 and len(own_lines(r.stderr)) == 1 and "Traceback" not in r.stderr
              and f"NAND image {copy} not made again" in r.stderr)
        check("a copy that could not be made again lost what runs wrote",
              contents(copy) == b"written by a run" and contents(copy + ".chip") == b"chip two"
              and not os.path.exists(copy + ".old.4"))
        shutil.rmtree(copy + ".new")

        # The build's description missing: one line, the copy as it was.
        os.rename(built + ".chip", built + ".chip.away")
        r = make("nand")
        check(f"make nand without the build's description: status {r.returncode}: {r.stdout}{r.stderr}",
              r.returncode != 0 and len(own_lines(r.stderr)) == 1 and "Traceback" not in r.stderr
              and f"{built}.chip is missing" in r.stderr)
        check("make nand without the build's description changed the copy", contents(copy) == b"written by a run")
        os.rename(built + ".chip.away", built + ".chip")

        # A build writing its image holds it (nandimg import does so): make
        # nand waits for it, and meanwhile holds the copy, which the other
        # targets then refuse naming the make, not an emulator.
        with open(built, "r+b") as writer:
            fcntl.flock(writer, fcntl.LOCK_EX | fcntl.LOCK_NB)
            write(built, b"half", 3800000)
            waiting = subprocess.Popen(["make", "-C", args.top, "--no-print-directory", "-o", "product", "nand",
                                        "BUILD=" + build], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(100):
                if imagelock.holders(copy):
                    break
                time.sleep(0.1)
            # (make clean names the build's image too, which this test holds.)
            for target in ("reset-nand", "clean"):
                r = make(target)
                said = [line for line in own_lines(r.stderr) if copy + " " in line]
                check(f"make {target} beside a make nand that waits: status {r.returncode}: {r.stdout}{r.stderr}",
                      r.returncode != 0 and len(own_lines(r.stderr)) == (1 if target == "reset-nand" else 2)
                      and len(said) == 1
                      and f"NAND image {copy} is in use by another make nand, not by an emulator" in said[0])
            check("make nand copied the build's image while the build wrote it", contents(copy) == b"written by a run")
            write(built, b"built image five", 3900000)
        out, err = waiting.communicate(timeout=60)
        check(f"make nand after the build had written its image: status {waiting.returncode}: {out}{err}",
              waiting.returncode == 0 and f"waiting for the build to finish writing {built}" in out)
        check("make nand did not copy the image the build wrote", contents(copy) == b"built image five")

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
        # touch no other, whatever its name, nor does a run of an image of
        # one's own, which boots no NAND image.
        os.makedirs(os.path.join(build, "sim"))
        qsim, noted = os.path.join(build, "sim", "qsim"), os.path.join(build, "qsim.args")
        with open(qsim, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{noted}"\nexit 3\n')
        os.chmod(qsim, 0o755)

        def booted(target, *extra):
            """The arguments make gave the emulator, and what make said."""
            if os.path.exists(noted):
                os.remove(noted)
            r = make(target, *extra)
            return (contents(noted) or b"").decode().splitlines(), r

        spaced = os.path.join(scratch, "dir with space", "s.img")
        os.makedirs(os.path.dirname(spaced))
        write(copy, b"run on by a board", 3500000)
        write(built, b"built image six", 4000000)
        with open(copy, "rb") as board:
            fcntl.flock(board, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for target, extra, nand, image in (
                    ("run", ["NAND=" + own], own, "drelm"), ("debug", ["NAND=" + own], own, "drelm"),
                    ("run", ["NAND=" + spaced], spaced, "drelm"), ("run", ["NAME=hello"], None, "hello"),
                    ("run", ["NAME=hello", "NAND=" + own], own, "hello")):
                argv, r = booted(target, *extra)
                check(f"make {target} {' '.join(extra)} beside a board on the copy: status {r.returncode}: "
                      f"{r.stdout}{r.stderr}; the emulator got {argv}",
                      r.returncode == 0 and not r.stderr
                      and (argv[argv.index("--nand") + 1] == nand if nand else "--nand" not in argv)
                      and argv[-1] == os.path.join(build, "kernel", "images", image + ".elf"))
        check("make run beside a board touched its copy", contents(copy) == b"run on by a board")
        check("make run NAND= touched the image", contents(own) == b"one's own image")

        # The product image boots the copy, brought up to date first, also
        # when NAND= names the copy in other words.
        for extra in ([], ["NAND=" + os.path.join(build, ".", "nand.img")]):
            write(built, b"built image seven" + bytes(len(extra)), 4100000 + len(extra))
            argv, r = booted("run", *extra)
            check(f"make run {' '.join(extra)}: status {r.returncode}: {r.stdout}{r.stderr}; the emulator got {argv}",
                  r.returncode == 0 and "--nand" in argv and os.path.samefile(argv[argv.index("--nand") + 1], copy)
                  and contents(copy) == b"built image seven" + bytes(len(extra)))

        # A second run on a copy that runs wrote and a board holds: its
        # emulator refuses it, naming the board, and make says nothing of
        # keeping the copy before that; make nand says it keeps it.
        write(copy, b"written by a run", 4200000)
        with open(copy, "rb") as board:
            fcntl.flock(board, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for target in ("run", "debug"):
                argv, r = booted(target)
                check(f"make {target} beside a board on a copy runs wrote: {r.stdout}{r.stderr}; the emulator got "
                      f"{argv}", r.returncode == 0 and "--nand" in argv and " kept" not in r.stdout + r.stderr)
            r = make("nand")
            check(f"make nand beside a board on a copy runs wrote: {r.stdout}{r.stderr}",
                  r.returncode == 0 and f"NAND image {copy} kept" in r.stdout)

        # A board on the copy holds it as the emulator does (flock(2)):
        # exclusively when it writes the image, shared under --snapshot.
        tree = os.path.join(build, "tree")
        os.makedirs(os.path.join(tree, "sbin"))
        with open(os.path.join(tree, "sbin", "init"), "wb") as f:
            f.write(b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HH", 2, 8) + bytes(32))
        os.chmod(os.path.join(tree, "sbin", "init"), 0o755)
        # (The board here is this test, which the line names.)
        holder = f"another program, pid {os.getpid()}: "
        for how, lock in (("writes", fcntl.LOCK_EX), ("only reads", fcntl.LOCK_SH)):
            for target, extra in (("reset-nand", ()), ("nand-image", ("ROOT=" + tree, "NAND=" + copy))):
                write(copy, b"run on by a board", 4000000)
                write(copy + ".chip", b"its chip", 4000000)
                with open(copy, "rb") as board:
                    fcntl.flock(board, lock | fcntl.LOCK_NB)
                    r = make(target, *extra)
                check(f"make {target} beside a board that {how} the copy: status {r.returncode}: {r.stdout}{r.stderr}",
                      r.returncode != 0 and f"NAND image {copy} is in use by {holder}" in r.stderr)
                check(f"make {target} removed or replaced the copy a board {how}",
                      contents(copy) == b"run on by a board" and contents(copy + ".chip") == b"its chip")

        # A directory for the image: one line, the directory untouched.
        r = make("nand-image", "ROOT=" + tree, "NAND=" + tree)
        check(f"make nand-image NAND=<a directory>: status {r.returncode}: {r.stdout}{r.stderr}",
              r.returncode != 0 and len(own_lines(r.stderr)) == 1 and "Traceback" not in r.stderr
              and f"NAND={tree} is a directory" in r.stderr and os.path.isfile(os.path.join(tree, "sbin", "init")))
        # A file where its directory should be: one line that says so.
        inside = os.path.join(tree, "sbin", "init", "my.img")
        r = make("nand-image", "ROOT=" + tree, "NAND=" + inside)
        check(f"make nand-image NAND=<a name in a file>: status {r.returncode}: {r.stdout}{r.stderr}",
              r.returncode != 0 and len(own_lines(r.stderr)) == 1
              and f"{os.path.dirname(inside)} is not a directory" in r.stderr)

        # An image of one's own made over the copy: the copy runs wrote is
        # kept as the build keeps it, and make nand and make run say that
        # the copy is that image, not the build's, until the build makes its
        # image again, which then keeps it too.
        os.makedirs(os.path.join(build, "tools"), exist_ok=True)
        os.symlink(os.path.abspath(args.nandimg), os.path.join(build, "tools", "nandimg"))
        r = make("nand")
        write(copy, b"written by a run", 4500000)
        before = set(os.listdir(build))
        r = make("nand-image", "ROOT=" + tree, "NAND=" + copy)
        saved_as = sorted(set(os.listdir(build)) - before)
        check(f"make nand-image NAND=<the copy>: status {r.returncode}: {r.stdout}{r.stderr}",
              r.returncode == 0 and len(saved_as) == 2 and r.stdout.splitlines() ==
              [f"nand-root: {copy} made from {tree}: make run boots it until the build makes its image {built} "
               f"again (make reset-nand starts again from that now); the copy runs had written is kept as "
               f"{os.path.join(build, saved_as[0])} (boot it with make run NAND={os.path.join(build, saved_as[0])}; "
               f"delete it when done)"])
        check("make nand-image NAND=<the copy> did not keep what runs wrote",
              saved_as and contents(os.path.join(build, saved_as[0])) == b"written by a run")
        check("make nand-image NAND=<the copy> made no image there", os.path.getsize(copy) == 138412032)
        kept = f"NAND image {copy} kept: made by make nand-image from {tree}, not from the build's image " \
               f"(make reset-nand starts again from the build's {built})"
        r = make("nand")
        check(f"make nand after make nand-image NAND=<the copy>: {r.stdout}{r.stderr}",
              r.returncode == 0 and r.stdout.splitlines() == [kept] and os.path.getsize(copy) == 138412032)
        argv, r = booted("run")
        check(f"make run after make nand-image NAND=<the copy>: {r.stdout}{r.stderr}; the emulator got {argv}",
              r.returncode == 0 and r.stdout.splitlines() == [kept] and "--nand" in argv
              and os.path.samefile(argv[argv.index("--nand") + 1], copy))
        write(built, b"built image eight", 4600000)
        before = set(os.listdir(build))
        r = make("nand")
        saved_as = sorted(set(os.listdir(build)) - before)
        check(f"make nand after a new build over an image of one's own: {r.stdout}{r.stderr}",
              r.returncode == 0 and len(saved_as) == 2 and contents(copy) == b"built image eight"
              and f"the copy made by make nand-image from {tree} is kept as {os.path.join(build, saved_as[0])} "
              in r.stdout and saved_as and os.path.getsize(os.path.join(build, saved_as[0])) == 138412032)
        write(copy, b"written by a run", 4700000)

        # make reset-nand says what it removed and what it kept: a copy runs
        # wrote, one none wrote, none at all.
        saved = [p for p in [copy + ".old"] + [f"{copy}.old.{n}" for n in range(1, 20)] if os.path.isfile(p)]
        kept = f"; the next make run starts from the build's {built}; kept: the copies saved earlier, " + \
            ", ".join(saved)
        for what, before, said in (
                ("a copy runs wrote", lambda: None, f"NAND image {copy} removed, with what runs wrote to it"),
                ("a copy no run wrote", lambda: make("nand"), f"NAND image {copy} removed (no run had written to it)"),
                ("no copy", lambda: None, f"no NAND image {copy} to remove")):
            before()
            r = make("reset-nand")
            check(f"make reset-nand of {what}: status {r.returncode}: {r.stdout}{r.stderr}; wanting {said + kept}",
                  r.returncode == 0 and r.stdout == said + kept + "\n" and not r.stderr)
            check(f"make reset-nand of {what} left the copy", not os.path.exists(copy) and not os.path.exists(copy + ".chip"))
            check(f"make reset-nand of {what} removed the build's image", os.path.exists(built))
        for nowhere in (os.path.join(scratch, "no such tree"), built):
            r = make("reset-nand", "BUILD=" + nowhere)
            check(f"make reset-nand BUILD=<{'a file' if nowhere == built else 'nothing'}>: status {r.returncode}: "
                  f"{r.stdout}{r.stderr}", r.returncode != 0 and len(own_lines(r.stderr)) == 1
                  and f"BUILD={nowhere} is no build tree" in r.stderr and not os.path.exists(nowhere + "/nand.img"))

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
                  r.returncode != 0 and f"{name} is in use by {holder}" in r.stderr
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
