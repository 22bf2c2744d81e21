#!/usr/bin/env python3
"""The keys at the console shell's prompt, typed on the terminal `make run`
is attached to, as a user at the keyboard types them: Ctrl-D in the middle
of a line hands the line over and the shell goes on; Ctrl-D at a
here-document's "> " ends the document, with a warning, and the command
runs; Ctrl-C there drops the command and the rest of its line; Ctrl-C after
a Ctrl-D in the middle of a line drops what was typed; a line longer than
the shell takes is refused, not cut and run, and its here-documents are
read and dropped; Ctrl-D at an empty prompt ends the shell, and so the run,
as a normal end.

  console_keys.py --top SOURCE-DIR --build BUILD-DIR

make runs with the build step left out, on this build tree, with the
build's NAND root image as a snapshot.
"""
import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import time

STEP = 10  # host seconds any one step may take
LONG = "echo " + "x" * 1100 + " END-OF-LONG"

# Each row: a case, as the steps its keys are typed in, each with what the
# terminal must show next after the echo of the keys (Ctrl-D echoes nothing,
# Ctrl-C "^C").  Keys in two parts are typed a moment apart, once the first
# is echoed, so that the shell has read it before the second comes.
ROWS = [
    ("two Ctrl-Ds in the middle of a line", [("echo two-ctrl-d\x04\x04", "\r\ntwo-ctrl-d\r\ntsh$ ")]),
    ("Ctrl-D at a here-document's prompt",
     [("cat <<EOF; echo after-doc\n", "> "), ("kept\n", "> "),
      ("\x04", "tsh: here-document ended by the end of input (wanted EOF)\r\nkept\r\nafter-doc\r\ntsh$ ")]),
    ("Ctrl-C in a here-document",
     [("cat <<EOF > /tmp/h; echo RAN\n", "> "), ("abc\n", "> "), ("\x03", "^C\r\ntsh$ "),
      ("echo st=$?; cat /tmp/h\n", "st=130\r\ncat: /tmp/h: No such file or directory\r\ntsh$ ")]),
    ("Ctrl-C after Ctrl-D in the middle of a line",
     [(("echo stale\x04", "\x03"), "^C\r\ntsh$ "), ("echo fresh\n", "fresh\r\ntsh$ ")]),
    ("a line of 1,117 bytes", [(LONG + "\n", "tsh: line too long (over 1023 bytes): not run\r\ntsh$ ")]),
    # A line refused as too long still reads its here-documents, and a
    # Ctrl-C in them drops them; when their delimiter is too long to keep,
    # every line is dropped until Ctrl-D (an empty line does not end them).
    ("here-documents on a line too long",
     [("cat <<A <<'B' /" + "y" * 1100 + "\n", "tsh: line too long (over 1023 bytes): not run\r\n> "),
      ("echo INJECTED\n", "> "), ("A\n", "> "), ("\x03", "^C\r\ntsh$ "), ("echo st=$?\n", "st=130\r\ntsh$ ")]),
    ("a here-document's delimiter too long to keep",
     [("cat <<" + "y" * 1100 + "\n", "tsh: line too long (over 1023 bytes): not run\r\ntsh: where its "
       "here-documents end cannot be told (a delimiter over 1023 bytes): lines are dropped up to Ctrl-C or "
       "Ctrl-D\r\n> "), ("echo INJECTED\n", "> "), ("\n", "> "), ("\x04", "tsh$ "),
      ("echo st=$?\n", "st=2\r\ntsh$ ")]),
    ("Ctrl-D and Ctrl-C in the middle of a here-document's line",
     [("cat <<EOF\n", "> "), (("part\x04", "\x03"), "^C\r\ntsh$ "),
      ("cat <<EOF\n", "> "), ("whole\x04\x04", "\r\n> "), ("EOF\n", "whole\r\ntsh$ ")]),
]


def echo(keys):
    return keys.replace("\n", "\r\n").replace("\x04", "").replace("\x03", "")


def shown(text):
    return text.replace("\r", "\\r").replace("\n", "\\n\n    ").replace("\x1b", "^[")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    build = os.path.abspath(args.build)
    master, slave = pty.openpty()
    p = subprocess.Popen(["make", "-C", args.top, "--no-print-directory", "-o", "product", "BUILD=" + build,
                          "NAND=" + os.path.join(build, "rootfs.img"), "run", "SIMFLAGS=--snapshot"],
                         env=env, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    seen = ""
    failures = []

    def stop(why):
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        for f in failures:
            print("FAIL: " + f)
        sys.exit(f"console keys: {why}; the terminal's last output:\n    {shown(seen[-1500:])}")

    def wait_for(want):
        """What the terminal showed up to and with `want`, consumed."""
        nonlocal seen
        deadline = time.monotonic() + STEP
        while want not in seen:
            if time.monotonic() > deadline or not select.select([master], [], [], 0.2)[0] and p.poll() is not None:
                return None
            if select.select([master], [], [], 0)[0]:
                try:
                    seen += os.read(master, 65536).decode(errors="replace")
                except OSError:
                    return None
        end = seen.index(want) + len(want)
        got, seen = seen[:end], seen[end:]
        return got

    if wait_for("tsh$ ") is None:
        stop("the run did not get to the shell's prompt")
    for what, steps in ROWS:
        for keys, want in steps:
            *first, last = (keys,) if isinstance(keys, str) else keys
            for part in first:
                # Echoed, and so given to the shell, a moment before the rest.
                os.write(master, part.encode())
                if wait_for(echo(part)) != echo(part):
                    stop(f"{what}: {part!r} was not echoed")
                time.sleep(0.2)
            os.write(master, last.encode())
            got = wait_for(echo(last) + want)
            if got != echo(last) + want:
                failures.append(f"{what}: after {keys!r} the terminal showed\n    {shown(got or seen)}\nnot\n    "
                                f"{shown(echo(last) + want)}")
                # On to the next row from a fresh prompt.
                os.write(master, b"\x03")
                if wait_for("^C\r\ntsh$ ") is None:
                    stop(f"{what}: no prompt after Ctrl-C")
                break

    # Ctrl-D at an empty prompt ends the shell and the run.
    os.write(master, b"\x04")
    for want in ("exit\r\n", "init: the shell ended with status 0x0"):
        if wait_for(want) is None:
            stop(f"Ctrl-D at the prompt: the terminal did not show {want!r}")
    try:
        p.wait(timeout=STEP)
    except subprocess.TimeoutExpired:
        stop("Ctrl-D at the prompt did not end the run")
    if p.returncode != 0:
        failures.append(f"Ctrl-D at the prompt: make ended with status {p.returncode}")
    for f in failures:
        print("FAIL: " + f)
    print(f"console keys: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
