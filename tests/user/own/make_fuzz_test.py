#!/usr/bin/env python3
"""`make fuzz FUZZ="..."`, a campaign of one's own settings, as
docs/testing.md shows it: a short one builds its image fuzz-own, boots it
and passes once the campaign is done, with every device of the fuzzing
images behind its node; the image is dropped afterwards.

  make_fuzz_test.py --top TOP --build BUILD
"""
import argparse
import os
import subprocess
import sys

from own_images import drop_image, make_env

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    fuzz = os.path.join(args.build, "kernel", "tests", "user", "fuzz")
    built.need(os.path.join(args.build, "sim", "qsim"), os.path.join(fuzz, "fuzz.list"), os.path.join(fuzz, "bin", "fuzz"))
    try:
        # The build step left out: this tests the campaign, not the build
        # of a tree that holds only what make run builds.
        p = subprocess.run(["make", "-C", args.top, "--no-print-directory", "-o", "build", "fuzz", "BUILD=" + args.build,
                            "JOBS=2",
                            "FUZZ=fuzz_seed=7 fuzz_seeds=1 fuzz_calls=300"], env=make_env(), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=600)
        out = p.stdout + p.stderr
        if p.returncode or "fuzz: seed 7 done" not in out or "fuzz: campaign done" not in out:
            print("FAIL: make fuzz gave status %d:\n%s" % (p.returncode, out[-4000:]))
            return 1
        if "no device behind" in out:
            print("FAIL: the image lacks devices of the fuzzing images:\n%s" % out[-4000:])
            return 1
        print("make fuzz: seed 7 ran its campaign with the fuzzing images' devices")
        return 0
    finally:
        drop_image(args.build, "fuzz-own")


if __name__ == "__main__":
    sys.exit(main())
