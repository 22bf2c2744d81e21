#!/usr/bin/env python3
"""`make run` with a standard input that is no terminal: what it holds is
typed into the console, and its end ends the shell and so the run (status
0), as for a shell reading a file; /dev/null ends it at the first prompt.
A last line without its new line runs too, and then the run ends, from a
file or a pipe; the end ends every read after it, as a pipe's does.  A script named in SIMFLAGS types instead, and runs to its
own end; so does a file named with --uart0-in, whose end ends the shell as
a pipe's does; one that cannot be read (missing, a directory) is refused
with its cause before the board starts, as is a --pci-serial-in one.  The
status of the shell's last command is the run's: a last command that
fails makes make fail.

  run_input.py --top SOURCE-DIR --build BUILD-DIR

make runs with the build step left out, on this build tree, with the
build's NAND root image as a snapshot: whatever the working copy holds
(an image of one's own made over it, say) is not what this test boots.
"""
import argparse
import os
import re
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
        unended = os.path.join(work, "unended")
        with open(unended, "w") as f:
            f.write("echo first line; echo no-newline-at-end")
        catted = os.path.join(work, "catted")
        with open(catted, "w") as f:
            f.write("cat; echo after-cat\necho swallowed by cat\n")
        missing = os.path.join(work, "nosuch.txt")
        # (standard input: a file's path or the bytes of a pipe, SIMFLAGS,
        # a line the console must show (or that and a text it must not),
        # make's status, a line of its standard error)
        cases = [
            (os.devnull, "--snapshot", "tsh$ ", 0, None),
            (typed, "--snapshot", "from standard input\n", 0, None),
            (os.devnull, f"--snapshot --script {script}", "from the script\n", 0, None),
            (os.devnull, f"--snapshot --uart0-in {typed}", "from standard input\n", 0, None),
            (unended, "--snapshot", "no-newline-at-end\n", 0, None),
            (b"echo no-newline-at-end", "--snapshot", "no-newline-at-end\n", 0, None),
            (os.devnull, f"--snapshot --uart0-in {unended}", "no-newline-at-end\n", 0, None),
            # The end ends every reader after the one that met it: a last
            # command reading the console, and the shell after a cat that
            # took the rest of the input.
            (b"echo a\nwc -l", "--snapshot", "a\n", 0, None),
            (os.devnull, f"--snapshot --uart0-in {catted}", "after-cat\n", 0, None),
            (b"echo last\nfalse\n", "--snapshot", "last\n", 2, "qsim: panic (init exited with status 1)"),
            # Windows line ends: one prompt a line, and a here-document's
            # delimiter found; the end inside a here-document ends it, with
            # a warning, and then the shell; a line too long to take is
            # refused whole, not cut and run, and the next one runs.
            (b"echo one\r\necho two\r\ncat <<EOF\r\ndoc-line\r\nEOF\r\n", "--snapshot",
             ("doc-line\n", "tsh$ tsh$ "), 0, None),
            (b"cat <<EOF\nunended-doc\n", "--snapshot",
             "tsh: here-document ended by the end of input (wanted EOF)\nunended-doc\n", 0, None),
            (b"echo " + b"x" * 1100 + b" END\necho after-long\n", "--snapshot",
             ("tsh: line too long (over 1023 bytes): not run\n", "x" * 1018 + "\n"), 0, None),
            # Such a line's here-documents are read and dropped, with a
            # quoted delimiter and two on a line too ("<<" in quotes is
            # none); a delimiter too long to keep drops every line up to
            # the end, which fails.  (The console echoes what is typed: the
            # commands that must not run print a text they do not show.)
            (b"cat <<EOF /" + b"y" * 1100 + b"\necho IN\"\"JECTED\nEOF\necho after-doc\n", "--snapshot",
             ("tsh: line too long (over 1023 bytes): not run\n> > tsh$ after-doc\n", "INJECTED\n"), 0, None),
            (b"cat <<'E O' '<<NOT' /" + b"y" * 1100 + b"\necho IN\"\"JECTED\nE O\necho after-quoted\n", "--snapshot",
             ("not run\n> > tsh$ after-quoted\n", "INJECTED\n"), 0, None),
            (b"cat <<A /" + b"y" * 1100 + b' <<"B"\necho IN\"\"JECTED\nA\necho IN\"\"JECTED\nB\necho after-two\n',
             "--snapshot", ("not run\n> > > > tsh$ after-two\n", "INJECTED\n"), 0, None),
            (b"cat <<" + b"y" * 1100 + b"\necho IN\"\"JECTED\n\necho IN\"\"JECTED\n", "--snapshot",
             ("lines are dropped up to Ctrl-C or Ctrl-D\n", "INJECTED\n"), 2,
             "qsim: panic (init exited with status 2)"),
            (os.devnull, f"--snapshot --uart0-in {missing}", None, 2,
             f"qsim: error (cannot read {missing}: No such file or directory)"),
            (os.devnull, f"--snapshot --uart0-in {work}", None, 2, f"qsim: error (cannot read {work}: Is a directory)"),
            (os.devnull, f"--snapshot --pci-serial --pci-serial-in {work}", None, 2,
             f"qsim: error (cannot read {work}: Is a directory)"),
        ]
        for stdin, simflags, shown, status, said in cases:
            source = "a pipe" if isinstance(stdin, bytes) else os.path.basename(stdin)
            what = f"make run SIMFLAGS='{simflags}' < {source}"
            # In a session of its own, so that a run that does not end is
            # ended with its emulator.
            with open(os.devnull if isinstance(stdin, bytes) else stdin, "rb") as f:
                p = subprocess.Popen(["make", "-C", args.top, "--no-print-directory", "-o", "product",
                                      "BUILD=" + build, "NAND=" + os.path.join(build, "rootfs.img"), "run",
                                      "SIMFLAGS=" + simflags],
                                     env=env, stdin=subprocess.PIPE if isinstance(stdin, bytes) else f,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            try:
                out, err = p.communicate(stdin if isinstance(stdin, bytes) else None, timeout=STEP)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
                failures.append(f"{what}: still running after {STEP} s")
                continue
            console = out.decode(errors="replace").replace("\r\n", "\n")
            err = err.decode(errors="replace")
            init = re.fullmatch(r"qsim: panic \(init exited with status (\d+)\)", said or "")
            end = END if not status else f"Attempted to kill init! exitcode=0x{int(init[1]) << 8:08x}" if init else None
            shown, unwanted = shown if isinstance(shown, tuple) else (shown, None)
            if p.returncode != status or (shown and shown not in console) or (end and end not in console) \
                    or (unwanted and unwanted in console) or (said and said not in err.splitlines()):
                failures.append(f"{what}: status {p.returncode}, want {status} with {shown!r}, {end!r} and {said!r}"
                                f"{f' but not {unwanted!r}' if unwanted else ''}:"
                                f"\n{console[-1500:]}{err[-1500:]}")
    for f in failures:
        print("FAIL: " + f)
    print(f"run input: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
