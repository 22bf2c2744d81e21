#!/usr/bin/env python3
"""The same image and inputs give the same run: the product image boots
from a snapshot of the root image and its shell is fed by a script, twice
with translation to host code and once with the interpreter alone
(--no-jit); all three consoles are the same byte for byte and end after the
same emulated cycles and instructions.

  deterministic.py --qsim QSIM --image IMAGE --nand ROOT-IMAGE --script SCRIPT
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--qsim", "--image", "--nand", "--script"):
        ap.add_argument(opt, required=True)
    args = ap.parse_args()
    built.need(args.image, args.nand)
    runs = []
    with tempfile.TemporaryDirectory(prefix="deterministic-") as work:
        for n, extra in enumerate(([], [], ["--no-jit"])):
            console = os.path.join(work, "console%d" % n)
            p = subprocess.run([args.qsim, "--stop-at-panic", "--stats", "--snapshot", "--nand", args.nand,
                                "--script", args.script, "--uart0-out", console] + extra + [args.image],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
            counts = re.findall(r"qsim: (\d+) cycles .*, (\d+) instructions", p.stderr)
            if p.returncode != 3 or not counts:
                sys.exit("deterministic: run %d %s ended with status %d:\n%s" % (n, extra, p.returncode,
                                                                               p.stderr[-2000:]))
            with open(console, "rb") as f:
                runs.append((extra, counts[-1], f.read()))
    first = runs[0]
    for extra, counts, text in runs[1:]:
        if counts != first[1]:
            sys.exit("deterministic: %s ran %s cycles and instructions, the first run %s" % (extra, counts, first[1]))
        if text != first[2]:
            at = next(i for i in range(min(len(text), len(first[2])) + 1) if text[i:i + 1] != first[2][i:i + 1])
            sys.exit("deterministic: %s's console differs from the first run's at byte %d:\n%r\n%r" %
                     (extra, at, first[2][at - 200:at + 200], text[at - 200:at + 200]))
    print("deterministic: three runs, %s cycles and %s instructions each, one console" % first[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
