#!/usr/bin/env python3
"""What make says of settings it cannot use, before it sets up or builds
anything: a JOBS that is not a number of jobs, a NAME that cannot name an
image of one's own (the product's, one with a slash, one that reads as an
option), an empty NAND= (before the product's step too); each in one
line of its own, which names the setting.  make help says what make
clean removes.  A ROOT with a blank reaches the tool whole, which names
it.  And what make run, make debug and make nand-image build: the product alone
(the emulator, the tools, the product image and its NAND image), not the
test images; make build builds everything.  None of make's tools, nor any
step of this build tree's, starts python3 through PATH.  make -s leaves
out ninja's own lines.
Runs in a scratch build tree with stand-ins for cmake, ninja, python3 and
the emulator that note their arguments."""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

from own_images import make_env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    env = make_env()
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree")
        os.makedirs(tree)
        untouched = os.path.join(scratch, "never made")

        def make(*words, build=untouched, path_env=None):
            return subprocess.run(["make", "-C", args.top, "--no-print-directory", "BUILD=" + build, *words],
                                  env=path_env or env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=120)

        def own_lines(text):
            return [line for line in text.splitlines() if line.strip() and not line.startswith("make: ***")]

        # (the command's words, what its one line says)
        refused = [
            (["run", "JOBS=abc"], "JOBS=abc is not a number of jobs"),
            (["build", "JOBS=0"], "JOBS=0 is not a number of jobs"),
            (["test", "JOBS=2 3"], "JOBS=2 3 is not a number of jobs"),
            (["run", "JOBS=-1"], "JOBS=-1 is not a number of jobs"),
            (["run", "JOBS="], "JOBS= is empty"),
            (["image", "NAME=drelm", "ROOT=" + tree], "the name drelm is the product image's; choose another"),
            (["image", "NAME=-x", "ROOT=" + tree], "NAME=-x cannot name an image"),
            (["image", "NAME=a/b", "ROOT=" + tree], "NAME=a/b cannot name an image"),
            (["image", "NAME=", "LIST=" + tree], "NAME= cannot name an image"),
            (["run", "NAME=a/b"], "NAME=a/b cannot name an image"),
            (["debug", "NAME=-x"], "NAME=-x cannot name an image"),
            (["nand-image", "ROOT=" + tree, "NAND="], "NAND= names no image file"),
            (["run", "NAND=", "-o", "product"], "NAND= names no image file"),
            (["debug", "NAND=", "-o", "product"], "NAND= names no image file"),
        ]
        for words, said in refused:
            r = make(*words)
            lines = own_lines(r.stdout + r.stderr)
            if r.returncode == 0 or len(lines) != 1 or said not in lines[0] or "usage: " in lines[0] \
                    or "refused" in lines[0]:
                failures.append(f"make {' '.join(words)}: status {r.returncode}, wanting one line with {said!r}:\n"
                                f"{r.stdout}{r.stderr}")
            if os.path.exists(untouched):
                failures.append(f"make {' '.join(words)} set up a build tree before refusing")
                os.rmdir(untouched) if not os.listdir(untouched) else None

        # make help says what make clean takes with the tree.
        r = make("help")
        said = " ".join(r.stdout.split("  make clean", 1)[-1].split("Variables:")[0].split())
        if r.returncode or "saved NAND copies" not in said or f"{untouched}/rootfs-tree.edited/" not in said:
            failures.append(f"make help does not say that make clean removes the saved NAND copies and "
                            f"{untouched}/rootfs-tree.edited/: {said!r}")

        # A tree with a blank in its path: the tool names it whole.
        spaced = os.path.join(scratch, "my tree")
        os.makedirs(spaced)
        build = os.path.join(scratch, "build")
        os.makedirs(build)
        r = make("-o", "configure", "image", "NAME=spaced", "ROOT=" + spaced, build=build)
        if r.returncode == 0 or f"{spaced}: the archive list cannot name host files under a path with blanks" \
                not in r.stderr:
            failures.append(f"make image ROOT=<a path with a blank>: status {r.returncode}:\n{r.stdout}{r.stderr}")

        # What each target builds, by a stand-in cmake in a tree that is set
        # up (a stamp newer than anything the set-up check looks at).
        os.makedirs(os.path.join(build, "sim"), exist_ok=True)
        open(os.path.join(build, "build.ninja"), "w").close()
        stamp = os.path.join(build, ".setup-done")
        open(stamp, "w").close()
        later = time.time() + 3600
        os.utime(stamp, (later, later))
        noted = os.path.join(scratch, "noted")
        shims = os.path.join(scratch, "shims")
        os.mkdir(shims)
        # An interpreter found through PATH (a version manager's shim, as
        # here) costs time at every start: make's tools take the system's
        # by its path.
        for path, text in ((os.path.join(shims, "cmake"), f'echo "cmake $*" >> "{noted}"\n'),
                           (os.path.join(shims, "ninja"), f'echo "ninja $*" >> "{noted}"\n'),
                           (os.path.join(shims, "python3"), f'echo "python3 from PATH" >> "{noted}"\n'
                                                            f'exec /usr/bin/python3 "$@"\n'),
                           (os.path.join(build, "sim", "qsim"), f'echo "qsim" >> "{noted}"\nexit 3\n')):
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + text)
            os.chmod(path, 0o755)
        shimmed = dict(env, PATH=shims + os.pathsep + env["PATH"])
        mine = os.path.join(scratch, "mine")
        os.makedirs(mine)
        with open(os.path.join(mine, "init"), "wb") as f:
            f.write(b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HH", 2, 8) + bytes(32))
        os.chmod(os.path.join(mine, "init"), 0o755)
        for words, want in (
                (["run"], [f"ninja -C {build} -j 2 product", "qsim"]),
                (["debug"], [f"ninja -C {build} -j 2 product", "qsim"]),
                (["nand-image", "ROOT=" + tree, "NAND=" + os.path.join(scratch, "x.img")],
                 [f"ninja -C {build} -j 2 product"]),
                (["image", "NAME=mine", "ROOT=" + mine], [f"cmake --build {build} -j 2"]),
                (["build"], [f"cmake --build {build} -j 2"])):
            if os.path.exists(noted):
                os.remove(noted)
            r = make(*words, "JOBS=2", build=build, path_env=shimmed)
            got = open(noted).read().splitlines() if os.path.exists(noted) else []
            if got != want:
                failures.append(f"make {' '.join(words)} ran {got}, not {want}:\n{r.stdout}{r.stderr}")
        # An empty NAND= in a tree that is set up: refused before the
        # product's step, as where nothing is set up.
        for target in ("run", "debug"):
            if os.path.exists(noted):
                os.remove(noted)
            r = make(target, "NAND=", build=build, path_env=shimmed)
            got = open(noted).read().splitlines() if os.path.exists(noted) else []
            lines = own_lines(r.stdout + r.stderr)
            if got or r.returncode == 0 or len(lines) != 1 or "NAND= names no image file" not in lines[0]:
                failures.append(f"make {target} NAND= ran {got}, status {r.returncode}:\n{r.stdout}{r.stderr}")
        # make -s leaves out ninja's own lines, as it leaves out the recipes
        # it runs; what a step of the build says stays, and so does a
        # failure's status.
        said = "step.cpp:1: warning: what a step says"
        for status in (0, 1):
            with open(os.path.join(shims, "ninja"), "w") as f:
                f.write(f"#!/bin/sh\necho \"ninja: Entering directory \\`$2'\"\necho '[1/2] Building step.cpp'\n"
                        f"echo '{said}'\necho '-- Configuring done'\necho 'ninja: no work to do.'\nexit {status}\n")
            r = make("-s", "product", build=build, path_env=shimmed)
            if own_lines(r.stdout + r.stderr) != [said] or (r.returncode == 0) != (status == 0):
                failures.append(f"make -s product with a ninja ending {status}: status {r.returncode}, said:\n"
                                f"{r.stdout}{r.stderr}")
        # Nor does a step of the build.
        for ninja_file in (os.path.join(args.build, "build.ninja"), os.path.join(args.build, "kernel", "build.ninja")):
            with open(ninja_file) as f:
                found = sorted({m[1] for m in re.finditer(r"(?:^|[\s;&|(])python3 +(\S+)", f.read(), re.M)})
            if found:
                failures.append(f"{ninja_file}: steps start python3 through PATH: {', '.join(found)}")
    for f in failures:
        print("FAIL: " + f)
    print(f"make arguments: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
