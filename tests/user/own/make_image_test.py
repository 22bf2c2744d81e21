#!/usr/bin/env python3
"""`make image` run three times at once in one build tree, each adding an
image of its own: the runs take turns on the tree, so every one succeeds,
and each image boots its tree.  The images are dropped again afterwards."""
import argparse
import os
import subprocess
import sys
import threading

from own_images import drop_image, make_env

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

CMDLINE = "console=ttyS0,115200 plainword OWNVAR=tree"  # what own_tree_test.cpp checks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--qsim", required=True)
    args = ap.parse_args()
    built.need(args.tree)
    kernel = os.path.join(args.build, "kernel")
    names = ["make-image-%d-%s" % (os.getpid(), k) for k in "abc"]
    results = {}

    env = make_env()

    def make(name):
        results[name] = subprocess.run(["make", "-C", args.top, "--no-print-directory", "image", "BUILD=" + args.build,
                                        "JOBS=2", "NAME=" + name, "ROOT=" + args.tree, "CMDLINE=" + CMDLINE],
                                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)

    try:
        runs = [threading.Thread(target=make, args=(n,)) for n in names]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
        failed = 0
        for name in names:
            r = results[name]
            if r.returncode or "image: " not in r.stdout:
                print("FAIL: make image NAME=%s gave status %d:\n%s%s" % (name, r.returncode, r.stdout[-3000:],
                                                                         r.stderr[-3000:]))
                failed += 1
                continue
            boot = subprocess.run([sys.executable, os.path.join(args.top, "tools", "run-test.py"), "--qsim", args.qsim,
                                   "--image", os.path.join(kernel, "images", name + ".elf"), "--ending", "panic",
                                   "--expect", "own tree tests: 4 passed, 0 failed", "--", "--stop-at-panic"],
                                  capture_output=True, text=True)
            if boot.returncode:
                print("FAIL: %s did not boot its tree:\n%s%s" % (name, boot.stdout[-3000:], boot.stderr[-3000:]))
                failed += 1
        return 1 if failed else 0
    finally:
        for name in names:
            drop_image(args.build, name)


if __name__ == "__main__":
    sys.exit(main())
