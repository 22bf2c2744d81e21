#!/usr/bin/env python3
"""The emulator's kernel image as a user may give it: a missing file, a
directory and an empty file are refused with one line naming them (exit
status 1), a named pipe fed the image boots as the file does, and a file
cut short while the emulator reads it (a copy written over it at that
moment, through a preloaded library) is refused as a short read, never a
death by SIGBUS.

  image_input.py --qsim QSIM --shim IMAGE-CUT-LIBRARY --image IMAGE
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

BUDGET = "2000000"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    built.need(args.image, args.shim)
    failures = []
    with tempfile.TemporaryDirectory(prefix="image-input-") as work:
        missing = os.path.join(work, "missing.elf")
        directory = os.path.join(work, "dir.elf")
        os.mkdir(directory)
        empty = os.path.join(work, "empty.elf")
        open(empty, "wb").close()
        fifo = os.path.join(work, "fifo.elf")
        os.mkfifo(fifo)
        cut = os.path.join(work, "cut.elf")
        shutil.copy(args.image, cut)
        shim = dict(os.environ, LD_PRELOAD=os.path.abspath(args.shim), IMAGE_CUT_PATH=cut)

        def feed():
            with open(fifo, "wb") as f, open(args.image, "rb") as src:
                shutil.copyfileobj(src, f)

        # name, image, environment, exit status, a line of standard error
        cases = [
            ("missing", missing, None, 1, f"qsim: error (cannot open the image {missing})"),
            ("directory", directory, None, 1, f"qsim: error (cannot read the image {directory})"),
            ("empty", empty, None, 1, "qsim: error (the image is empty)"),
            ("pipe", fifo, None, 7, "qsim: budget"),
            ("file", args.image, None, 7, "qsim: budget"),
            ("cut short", cut, shim, 1,
             f"qsim: error (cannot read the image {cut} (it was cut short while read))"),
        ]
        for name, image, env, status, line in cases:
            feeder = threading.Thread(target=feed) if image == fifo else None
            if feeder:
                feeder.start()
            try:
                r = subprocess.run([args.qsim, "--budget", BUDGET, image], env=env, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=60)
            except subprocess.TimeoutExpired:
                failures.append(f"{name}: the run did not end")
                continue
            finally:
                if feeder:
                    feeder.join()
            if r.returncode != status or line not in r.stderr.splitlines():
                failures.append(f"{name}: status {r.returncode}, want {status} and the line {line!r}:\n"
                                f"{r.stderr[-1500:]}")
    for f in failures:
        print("FAIL: " + f)
    print(f"image input: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
