#!/usr/bin/env python3
"""Every kind of test that a script of its own runs (booting an image with
disks it makes, a program it puts in a tree, a host peer beside the board)
ends at once on a tree built by `make run` alone, saying what is not built,
as tools/run-test.py says it of an image, before it has made anything
there (a disk, a file of its work) and with no traceback.  The tree is a scratch one that
holds what `make run` builds (the emulator, the tools, the product image
and its root) and nothing else: one test of each kind runs there with its
command as ctest has it, the build tree's paths moved to the scratch one.

  script_checks_test.py --build BUILD-DIR --ctest CTEST
"""
import argparse
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from ctest_list import listed_tests

SAID = "is not built (make build builds every test image"
# Host seconds a test may take on such a tree: the check comes first.
QUICK = 20
# What `make run` builds, beside the directories of the tools and the emulator.
PRODUCT = ("kernel/images/drelm.elf", "rootfs.img", "rootfs.img.chip", "rootfs-tree")


def product_tree(build, scratch):
    """A tree that holds what make run builds, linked from BUILD."""
    made = [os.path.join(scratch, p) for p in ("sim", "tools", "kernel/images")]
    for d in made:
        os.makedirs(d)
    os.symlink(os.path.join(build, "sim", "qsim"), os.path.join(scratch, "sim", "qsim"))
    for name in os.listdir(os.path.join(build, "tools")):
        os.symlink(os.path.join(build, "tools", name), os.path.join(scratch, "tools", name))
    for p in PRODUCT:
        os.symlink(os.path.join(build, p), os.path.join(scratch, p))
    return {scratch, os.path.join(scratch, "kernel"), *made,
            *(os.path.join(scratch, p) for p in ("sim/qsim", *PRODUCT)),
            *(os.path.join(scratch, "tools", n) for n in os.listdir(os.path.join(build, "tools")))}


def files_in(tree):
    """The files under tree, less the links to the build's."""
    return {os.path.join(root, name) for root, _, names in os.walk(tree) for name in names
            if not os.path.islink(os.path.join(root, name))}


def kind_of(command, build):
    """The script a test's command runs (a shell's command: the scripts it
    is given; a tool of the build's run on what it made), or None for a
    test the runner alone boots, a long one, one that reads what another
    test wrote, or the declaration check, which reads only the sources (the
    build's cache of its findings only spares it time, so on such a tree it
    checks the whole tree again and passes)."""
    words = command[1:] if command[0].endswith("python3") else command
    scripts = [w for w in words if w.endswith(".py")]
    text = " ".join(command)
    if not scripts and command[0].startswith(os.path.join(build, "tools", "")):
        return os.path.join("tools", os.path.basename(command[0]))
    if not scripts or "DRELM_LONG_TESTS" in text or "tshark" in text or scripts[0].endswith("check_decls_test.py"):
        return None
    if scripts[0].endswith("run-test.py") and not command[0].endswith("sh"):
        return None
    return " ".join(os.path.join(*s.split(os.sep)[-2:]) for s in scripts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--ctest", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    listed = listed_tests(args.ctest, build)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DRELM_LONG_TESTS")}
    failures, ran = [], []
    with tempfile.TemporaryDirectory(prefix="script-checks-") as scratch:
        tree = os.path.join(scratch, "build")
        present = product_tree(build, tree)

        def moved(word):
            return word.replace(build + "/", tree + "/") if word != build else tree

        # The tests of each kind whose commands name something of the build
        # tree that make run does not build.
        chosen = {}
        for test in listed:
            command = test.get("command")
            if not command or not (kind := kind_of(command, build)):
                continue
            # What it reads of the build tree: paths that are there (not the
            # directory it works in, which it makes), and the images of a
            # directory it picks them from.
            words = [w for word in command for w in re.findall(r"[^\s'\";]+", word)]
            named = [moved(w) for k, w in enumerate(words) if w.startswith(build + "/") and os.path.exists(w)
                     and (k == 0 or words[k - 1] != "--work")]
            if all(w in present for w in named) and "--images" not in words:
                continue
            props = {p["name"]: p["value"] for p in test.get("properties", [])}
            chosen.setdefault(kind, []).append((test["name"], [moved(w) for w in command],
                                                moved(props.get("WORKING_DIRECTORY", build))))

        def run(item):
            """The first test of the kind that does not pass there (one that
            passes needs nothing but what make run builds), on a tree of
            its own, and the files it made there."""
            kind, tests = item
            own = os.path.join(scratch, kind.replace(os.sep, "-").replace(" ", "+"))
            product_tree(build, own)
            before = files_in(own)
            for name, command, cwd in tests:
                command, cwd = [w.replace(tree, own) for w in command], cwd.replace(tree, own)
                os.makedirs(cwd, exist_ok=True)
                start = time.monotonic()
                # In a session of its own, so that one that does not end is
                # ended with what it started.
                p = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
                try:
                    out, status = p.communicate(timeout=3 * QUICK)[0], p.returncode
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    out, status = p.communicate()[0], "timeout"
                out = out.decode(errors="replace")
                if status != 0:
                    break
                before = files_in(own)
            made = [f"{os.path.relpath(p, own)} ({os.path.getsize(p)} bytes)" for p in sorted(files_in(own) - before)]
            return kind, name, status, out, time.monotonic() - start, made

        # Two at a time: ctest counts this test as one of its jobs.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for kind, name, status, out, took, made in pool.map(run, sorted(chosen.items())):
                ran.append(name)
                said = [line for line in out.splitlines() if SAID in line]
                if status != 0 and (status == "timeout" or not said or took > QUICK):
                    failures.append(f"{name} ({kind}): status {status} after {took:.1f} s, "
                                    f"{'saying ' + repr(said[0]) if said else 'not saying what is not built'}:\n"
                                    f"{out[-1500:]}")
                elif "Traceback (most recent call last)" in out:
                    failures.append(f"{name} ({kind}): a traceback after the line:\n{out[-1500:]}")
                elif made:
                    failures.append(f"{name} ({kind}): made before its check: {', '.join(made[:5])}")
    for f in failures:
        print("FAIL: " + f)
    print(f"script checks on a make run tree: {len(ran)} kinds of test, {len(failures)} failed "
          f"({', '.join(sorted(ran))})")
    return 1 if failures or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
