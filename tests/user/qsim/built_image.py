#!/usr/bin/env python3
"""Nothing but the build writes the build's own NAND image: the emulator
run by hand, make run and make debug (also of another build tree), an
output of the emulator or of nandimg export, nandimg's commands that
write an image, and make nand-image each refuse it in one
line that says to use a copy, by every name of it (relative, absolute,
through "..", a symbolic or a hard link, a copy made with cp -a, which
keeps the mark; the hard link is made to the test's NAND image, which the
build makes the same way, since a new link changes the time of change by
which make nand tells a new build's image) and, where a file system keeps no extended attributes,
by its name in the list beside it; the image is as it was afterwards.  A
run with --snapshot boots it, and make run of a missing NAND= image says
that the image is missing and how to make one (only where one can be
made: not in a directory that is missing or is a file); of a directory,
that it is no image file.

  built_image.py --top SOURCE-DIR --build BUILD-DIR --qsim QSIM --nandimg NANDIMG --test-image NAND-IMAGE

--test-image: the test's NAND image, which the build makes as it makes its own.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from built import need  # noqa: E402

STEP = 60  # host seconds any one step may take
REFUSAL = "is one of the build's own images"


def state(path):
    """The image's contents and times, which no refused run may change."""
    digest = hashlib.sha256()
    for p in (path, path + ".chip"):
        with open(p, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    st = os.stat(path)
    return digest.hexdigest(), st.st_mtime_ns, st.st_size


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--test-image", required=True)
    args = ap.parse_args()
    args.top = os.path.abspath(args.top)
    build = os.path.abspath(args.build)
    built = os.path.join(build, "rootfs.img")
    test_image = os.path.abspath(args.test_image)
    image = os.path.join(build, "kernel", "images", "drelm.elf")
    script = os.path.join(args.top, "tests", "boot", "shell-exit.script")
    need(image, test_image)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    before = {p: state(p) for p in (built, test_image)}
    failures = []
    # Beside the image, so that a hard link can be made to it.
    scratch = tempfile.mkdtemp(prefix="built-image-", dir=build)
    try:
        # Another build tree, whose emulator make runs.
        other = os.path.join(scratch, "other build")
        os.makedirs(os.path.join(other, "sim"))
        os.symlink(os.path.abspath(args.qsim), os.path.join(other, "sim", "qsim"))
        os.makedirs(os.path.join(other, "kernel", "images"))
        os.symlink(image, os.path.join(other, "kernel", "images", "drelm.elf"))
        tree = os.path.join(scratch, "tree")
        shutil.copytree(os.path.join(build, "rootfs-tree"), tree, symlinks=True)

        names = {
            "relative": os.path.relpath(built, os.path.dirname(build)),
            "absolute": built,
            "through ..": os.path.join(build, "..", os.path.basename(build), "rootfs.img"),
        }
        names["a symbolic link"] = os.path.join(scratch, "symlink.img")
        os.symlink(built, names["a symbolic link"])
        os.symlink(built + ".chip", names["a symbolic link"] + ".chip")
        names["a hard link"] = os.path.join(scratch, "hardlink.img")
        os.link(test_image, names["a hard link"])
        os.link(test_image + ".chip", names["a hard link"] + ".chip")
        names["a copy made with cp -a"] = os.path.join(scratch, "archived.img")
        for s in ("", ".chip"):
            subprocess.run(["cp", "-a", built + s, names["a copy made with cp -a"] + s], check=True)
        # The mark of a file system that keeps no extended attributes.
        listed = os.path.join(scratch, "listed")
        os.mkdir(listed)
        names["a name listed beside it"] = os.path.join(listed, "rootfs.img")
        for s in ("", ".chip"):
            subprocess.run(["cp", built + s, names["a name listed beside it"] + s], check=True)
        with open(os.path.join(listed, ".built-images"), "w") as f:
            f.write("rootfs.img\nrootfs.img.chip\n")
        copies = [names["a copy made with cp -a"], names["a name listed beside it"]]
        source = os.path.join(scratch, "source.img")  # what nandimg export reads
        for s in ("", ".chip"):
            subprocess.run(["cp", built + s, source + s], check=True)

        def make(*words, build_dir=build):
            return ["make", "-C", args.top, "--no-print-directory", "-o", "product", "BUILD=" + build_dir, *words]

        # Each way of writing an image, as a command for a name of it; the
        # runs end at the shell should one boot.
        runners = {
            "qsim": lambda p: [args.qsim, "--stop-at-panic", "--script", script, "--nand", p, image],
            "qsim --raw-nand": lambda p: [args.qsim, "--stop-at-panic", "--script", script, "--raw-nand", p, image],
            "qsim --uart0-out": lambda p: [args.qsim, "--stop-at-panic", "--script", script, "--uart0-out", p, image],
            "make run": lambda p: make("run", "NAND=" + p, "SIMFLAGS=--script " + script),
            "make debug of another tree": lambda p: make("debug", "NAND=" + p, "GDBPORT=0", "SIMFLAGS=--script " + script,
                                                          build_dir=other),
            "nandimg mark-bad": lambda p: [args.nandimg, "mark-bad", p, "5"],
            "nandimg flip": lambda p: [args.nandimg, "flip", p, "64"],
            "nandimg export onto": lambda p: [args.nandimg, "export", source, p, "--length", "4096"],
            "make nand-image": lambda p: make("nand-image", "ROOT=" + tree, "NAND=" + p),
        }
        cases = [(n, r) for n in names for r in ("qsim", "make run", "nandimg mark-bad")]
        cases += [(n, r) for n in ("absolute", "a symbolic link", "a hard link") for r in runners
                  if r not in ("qsim", "make run", "nandimg mark-bad")]
        for name, runner in cases:
            path = names[name]
            copy = path in copies and state(path)
            try:
                r = subprocess.run(runners[runner](path), cwd=os.path.dirname(build), env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP)
            except subprocess.TimeoutExpired:
                failures.append(f"{runner} of {name} ({path}) went on")
                continue
            # (The emulator names the port it waits on only once its media
            # are open: a refusal is the only line.)
            lines = [line for line in r.stderr.splitlines() if not line.startswith("make: ***")]
            if r.returncode == 0 or len(lines) != 1 or REFUSAL not in lines[0] or path not in lines[0] \
                    or "copy" not in lines[0] and "another" not in lines[0]:
                failures.append(f"{runner} of {name} ({path}): status {r.returncode}:\n{r.stdout[-1500:]}"
                                f"{r.stderr[-1500:]}")
            if copy and state(path) != copy:
                failures.append(f"{runner} wrote {name} ({path})")
        for p, was in before.items():
            if state(p) != was:
                failures.append(f"the build's image {p} was written")

        # A snapshot of it boots, and leaves it as it was.
        r = subprocess.run(make("run", "NAND=" + names["relative"], "SIMFLAGS=--snapshot --script " + script),
                           cwd=os.path.dirname(build), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=STEP)
        if r.returncode or "Attempted to kill init!" not in r.stdout:
            failures.append(f"make run NAND=<the build's image> SIMFLAGS=--snapshot: status {r.returncode}:\n"
                            f"{r.stdout[-1500:]}{r.stderr[-1500:]}")
        if state(built) != before[built]:
            failures.append(f"a run with --snapshot wrote the build's image {built}")

        # A NAND= image that is not there, or no image: one line that says
        # what is wrong, suggesting make nand-image only where it would work.
        missing = os.path.join(scratch, "missing.img")
        nowhere = os.path.join(scratch, "no such dir", "x.img")
        in_file = os.path.join(scratch, "missing.img.d", "x.img")
        open(os.path.dirname(in_file), "w").close()
        for what, nand, said, suggests in (
                ("a missing image", missing, f"NAND image {missing} is missing", True),
                ("an image in a missing directory", nowhere,
                 f"NAND image {nowhere} is missing, and so is its directory {os.path.dirname(nowhere)}", False),
                ("an image under a file", in_file,
                 f"NAND image {in_file} is missing: {os.path.dirname(in_file)} is not a directory", False),
                ("a directory", scratch, f"NAND image {scratch} is a directory, not an image file", False)):
            r = subprocess.run(make("run", "NAND=" + nand), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=STEP)
            lines = [line for line in r.stderr.splitlines() if not line.startswith("make: ***")]
            if r.returncode == 0 or len(lines) != 1 or said not in lines[0] or ".chip" in lines[0] \
                    or (f"make nand-image ROOT=<dir> NAND={nand}" in lines[0]) != suggests:
                failures.append(f"make run NAND=<{what}>: status {r.returncode}, wanting one line with {said!r}:\n"
                                f"{r.stdout}{r.stderr}")
    finally:
        shutil.rmtree(scratch)
    for f in failures:
        print("FAIL: " + f)
    print(f"built image: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
