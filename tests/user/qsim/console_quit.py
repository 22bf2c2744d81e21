#!/usr/bin/env python3
"""Ctrl-A x typed on the terminal the console is attached to quits the
emulator at once, in the middle of the run, as a user at the keyboard
would, through `make run`: the run ends as a quit ("qsim: quit" last on
standard error), which make takes as a normal end (status 0, no error of
its own), and the terminal gets its settings back.  While the terminal is
attached, idle time passes no faster than host time: the shell waits a
host second at its prompt, and the emulated time at the end is no more
than the host time the run took (with idle time skipped it would be far
more).

  console_quit.py --top SOURCE-DIR --build BUILD-DIR

make runs with the build step left out, on this build tree, with the
build's NAND root image as a snapshot.  The product image boots to its
shell, which waits for input, and the keys come then.
"""
import argparse
import os
import re
import pty
import select
import signal
import subprocess
import sys
import termios
import time

STEP = 60  # host seconds any one step may take


def kill(p):
    """Ends make and the emulator it runs."""
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    # A make that runs this test must not hand its own settings on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen(["make", "-C", args.top, "--no-print-directory", "-o", "build", "-o", "nand", "run",
                          "BUILD=" + args.build, "NAND=" + os.path.join(args.build, "rootfs.img"),
                          "SIMFLAGS=--snapshot --stats"], env=env, stdin=slave, stdout=slave,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    seen = b""
    start = time.monotonic()
    deadline = start + STEP
    while b"tsh$ " not in seen:
        if time.monotonic() > deadline or p.poll() is not None:
            kill(p)
            sys.exit("console quit: the run did not get going: %r" % seen[-2000:])
        if select.select([master], [], [], 0.5)[0]:
            seen += os.read(master, 4096)
    time.sleep(1)
    os.write(master, b"\x01x")
    try:
        _, err = p.communicate(timeout=STEP)
    except subprocess.TimeoutExpired:
        kill(p)
        sys.exit("console quit: Ctrl-A x did not end the run")
    host = time.monotonic() - start
    after = termios.tcgetattr(slave)
    last = err.strip().splitlines()[-1] if err.strip() else ""
    if p.returncode != 0 or "quit from the console" not in err or last != "qsim: quit" or "make:" in err:
        sys.exit("console quit: make run ended with status %d, stderr:\n%s" % (p.returncode, err[-2000:]))
    if after != before:
        sys.exit("console quit: the terminal was left in other settings")
    emulated = re.search(r"\(([\d.]+) s emulated\)", err)
    if not emulated or float(emulated.group(1)) > host + 0.5:
        sys.exit("console quit: %s s emulated in %.1f s of host time with a terminal attached:\n%s" %
                 (emulated.group(1) if emulated else "no count of", host, err[-2000:]))
    print("console quit: Ctrl-A x ended the run (%s)" % last)
    return 0


if __name__ == "__main__":
    sys.exit(main())
