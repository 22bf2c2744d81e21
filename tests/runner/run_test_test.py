#!/usr/bin/env python3
"""tools/run-test.py, which every booting test goes through, fails a run
for each thing docs/testing.md says it checks, and says what was missing:
the ending, expected lines in order, raw bytes, the in-kernel summary and
kernel reports; an image that is not built is named as such.  Two small
images serve: one whose /init reports and exits (the run ends in init's
panic), and one whose in-kernel cases pass while it prints warnings (the
run ends in a restart).  A runner whose parent ends
(a ctest that is stopped) ends, and its emulator with it.

  run_test_test.py --qsim QSIM --images DIR --runner RUN-TEST.PY
"""
import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import built  # noqa: E402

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
    ("an image not built", "no-such-test", "panic", [], False,
     "no-such-test.elf is not built (make build builds every test image; "),
]


def marked(mark, program=""):
    """The processes whose arguments carry mark (of program, when named)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if mark.encode() in argv and argv[0].decode(errors="replace").endswith(program):
            found.append(int(pid))
    return found


def left_running(args, extra):
    """Starts the runner under a parent of its own, on a run that never ends
    by itself (it waits for gdb), and kills that parent as a stopped ctest
    goes: the runner and its emulator must end too.  Returns what is left
    of them after a while (ended here)."""
    mark = f"RUNNER_MARK={os.getpid()}-{len(extra)}"
    parent = subprocess.Popen([sys.executable, "-c", "import subprocess, sys, time\n"
                               "subprocess.Popen(sys.argv[1:])\ntime.sleep(600)",
                               sys.executable, args.runner, "--qsim", args.qsim, "--image",
                               os.path.join(args.images, OWN + ".elf"), "--ending", "panic"] + extra +
                              ["--", "--gdb", "0", "--env", mark],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not marked(mark, "qsim") and time.monotonic() < deadline:
        time.sleep(0.1)
    parent.kill()
    parent.wait()
    deadline = time.monotonic() + 20
    while marked(mark) and time.monotonic() < deadline:
        time.sleep(0.1)
    left = marked(mark)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--runner", required=True)
    args = ap.parse_args()
    built.need(os.path.join(args.images, OWN + ".elf"), os.path.join(args.images, WARN + ".elf"))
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
    for extra in ([], ["--uart2"]):
        left = left_running(args, extra)
        if left:
            print("FAIL: the runner%s and its emulator ran on after their parent ended: pids %s" %
                  (" " + " ".join(extra) if extra else "", left))
            failed += 1
    print("run-test checks: %d of %d cases as expected" % (len(CASES) + 2 - failed, len(CASES) + 2))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
