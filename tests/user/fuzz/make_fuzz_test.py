#!/usr/bin/env python3
"""`make fuzz FUZZ="..."`, a campaign of one's own settings, as
docs/testing.md shows it: a short one builds its image fuzz-own, boots it
and passes once the campaign is done; the image is dropped afterwards.

  make_fuzz_test.py --top TOP --build BUILD
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    kernel = os.path.join(args.build, "kernel")
    # A make that runs this test must not hand its own settings on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    try:
        p = subprocess.run(["make", "-C", args.top, "--no-print-directory", "fuzz", "BUILD=" + args.build, "JOBS=2",
                            "FUZZ=fuzz_seed=7 fuzz_seeds=1 fuzz_calls=300"], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=600)
        out = p.stdout + p.stderr
        if p.returncode or "fuzz: seed 7 done" not in out or "fuzz: campaign done" not in out:
            print("FAIL: make fuzz gave status %d:\n%s" % (p.returncode, out[-4000:]))
            return 1
        print("make fuzz: seed 7 ran its campaign")
        return 0
    finally:
        for path in glob.glob(os.path.join(kernel, "user-images", "fuzz-own.*")) + \
                glob.glob(os.path.join(kernel, "images", "fuzz-own.elf*")):
            os.remove(path)
        shutil.rmtree(os.path.join(kernel, "fuzz-own.d"), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
