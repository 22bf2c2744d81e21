#!/usr/bin/env python3
"""`make run` with a standard input that is no terminal: what it holds is
typed into the console, and its end ends the shell and so the run (status
0), as for a shell reading a file; /dev/null ends it at the first prompt.
A script named in SIMFLAGS types instead, and runs to its own end; so does
a file named with --uart0-in, whose end ends the shell as a pipe's does.

  run_input.py --top SOURCE-DIR --build BUILD-DIR

make runs with the build step left out, on this build tree, with the
build's NAND root image as a snapshot: whatever the working copy holds
(an image of one's own made over it, say) is not what this test boots.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile

STEP = 60  # host seconds a run may take
END = "Attempted to kill init! exitcode=0x00000000"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    build = os.path.abspath(args.build)
    failures = []
    with tempfile.TemporaryDirectory(prefix="run-input-") as work:
        script = os.path.join(work, "s.script")
        with open(script, "w") as f:
            f.write('when "tsh$ " "echo from the script\\nexit\\n"\n')
        typed = os.path.join(work, "typed")
        with open(typed, "w") as f:
            f.write("echo from standard input\n")
        # (stdin, SIMFLAGS, a line the console must show)
        cases = [
            (os.devnull, "--snapshot", "tsh$ "),
            (typed, "--snapshot", "from standard input\n"),
            (os.devnull, f"--snapshot --script {script}", "from the script\n"),
            (os.devnull, f"--snapshot --uart0-in {typed}", "from standard input\n"),
        ]
        for stdin, simflags, shown in cases:
            what = f"make run SIMFLAGS='{simflags}' < {os.path.basename(stdin)}"
            # In a session of its own, so that a run that does not end is
            # ended with its emulator.
            with open(stdin, "rb") as source:
                p = subprocess.Popen(["make", "-C", args.top, "--no-print-directory", "-o", "product",
                                      "BUILD=" + build, "NAND=" + os.path.join(build, "rootfs.img"), "run",
                                      "SIMFLAGS=" + simflags],
                                     env=env, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
            try:
                out, err = p.communicate(timeout=STEP)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
                failures.append(f"{what}: still running after {STEP} s")
                continue
            console = out.replace("\r\n", "\n")
            if p.returncode != 0 or END not in console or shown not in console:
                failures.append(f"{what}: status {p.returncode}, want 0 with {shown!r} and {END!r}:\n"
                                f"{console[-1500:]}{err[-1500:]}")
    for f in failures:
        print("FAIL: " + f)
    print(f"run input: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
