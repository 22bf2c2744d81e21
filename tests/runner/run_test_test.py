#!/usr/bin/env python3
"""tools/run-test.py, which every booting test goes through, fails a run
for each thing docs/testing.md says it checks, and says what was missing:
the ending, expected lines in order, raw bytes, the in-kernel summary and
kernel reports.  Two small images serve: one whose /init reports and exits
(the run ends in init's panic), and one whose in-kernel cases pass while it
prints warnings (the run ends in a restart).

  run_test_test.py --qsim QSIM --images DIR --runner RUN-TEST.PY
"""
import argparse
import os
import subprocess
import sys

OWN = "user-own-tree"      # "own tree tests: start" ... "own tree tests: 4 passed, 0 failed", panic
WARN = "warn-continues"    # WARNING lines, "N passed, 0 failed", restart

# (what, image, ending, further arguments, passes, text the output must carry on a failure)
CASES = [
    ("expected lines in order", OWN, "panic",
     ["--expect", "own tree tests: start", "--expect", "own tree tests: 4 passed, 0 failed"], True, None),
    ("a line that never comes", OWN, "panic", ["--expect", "no such line"], False,
     "console lacks 'no such line' at all"),
    ("lines out of order", OWN, "panic",
     ["--expect", "own tree tests: 4 passed", "--expect", "own tree tests: start"], False,
     "after the previous expected line"),
    ("another ending", OWN, "restart", [], False, "run ended as 'panic'"),
    ("raw bytes", OWN, "panic", ["--expect-raw", "own tree tests: start\\r\\n"], True, None),
    ("raw bytes that differ", OWN, "panic", ["--expect-raw", "own tree tests: start\\n"], False,
     "console lacks the bytes"),
    ("no in-kernel summary", OWN, "panic", ["--ktest"], False, "no 'N passed, N failed' summary"),
    ("an in-kernel summary", WARN, "restart", ["--ktest"], True, None),
    ("kernel reports", WARN, "restart", ["--ktest", "--clean"], False, "WARNING: at "),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--runner", required=True)
    args = ap.parse_args()
    failed = 0
    for what, image, ending, extra, passes, text in CASES:
        p = subprocess.run([sys.executable, args.runner, "--qsim", args.qsim, "--image",
                            os.path.join(args.images, image + ".elf"), "--ending", ending] + extra +
                           ["--", "--stop-at-panic"], capture_output=True, text=True)
        out = p.stdout + p.stderr
        if (p.returncode == 0) != passes or (text and text not in out):
            print("FAIL: %s: status %d, wanting %s%s:\n%s" % (what, p.returncode, "a pass" if passes else "a failure",
                                                            " saying %r" % text if text else "", out[-3000:]))
            failed += 1
    print("run-test checks: %d of %d cases as expected" % (len(CASES) - failed, len(CASES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
