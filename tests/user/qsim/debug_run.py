#!/usr/bin/env python3
"""`make debug` as a user runs it: the product image waits for gdb, the
shell on the console is left (`exit`), and init's panic follows.

  debug_run.py --top SOURCE-DIR --build BUILD-DIR CASE

detached: gdb attaches, lets the board go and detaches; the panic then
  ends the run at once, and make ends as after `make run` (status 0, the
  last line "qsim: panic").  Without the panic ending the board would sit
  in the kernel's reboot delay, busy, for minutes.
attached: gdb stays; the panic stops the run for it (a stop reply,
  SIGTRAP), with both hardware threads listed as gdb threads by then;
  whether gdb then continues (exit code 3 to gdb), detaches or kills, the
  run ends as the panic, make as above.

make runs with the build step left out, on this build tree, with the
build's NAND root image as a snapshot; the script types `exit` at the
prompt.  The stub listens on a port the system picks (GDBPORT=0), which
qsim names on standard error.  The gdb side speaks the remote protocol
itself.
"""
import re
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

STEP = 60  # host seconds any one step may take


def fail(msg):
    sys.exit("debug run: " + msg)


class Gdb:
    """The remote protocol with acknowledgements, as gdb starts it."""

    def __init__(self, err, make):
        deadline = time.monotonic() + STEP
        while True:
            with open(err, errors="replace") as f:
                port = re.search(r"qsim: waiting for gdb on port (\d+)", f.read())
            if port:
                break
            if make.poll() is not None or time.monotonic() > deadline:
                fail("the gdb stub never listened")
            time.sleep(0.1)
        self.s = socket.create_connection(("127.0.0.1", int(port.group(1))), timeout=STEP)
        self.buf = b""

    def send(self, body):
        self.s.sendall(b"$%s#%02x" % (body, sum(body) & 0xFF))

    def reply(self):
        """The next packet, acknowledged; None when the stub closes."""
        while True:
            start = self.buf.find(b"$")
            end = self.buf.find(b"#", start) if start >= 0 else -1
            if end >= 0 and len(self.buf) >= end + 3:
                body = self.buf[start + 1:end]
                self.buf = self.buf[end + 3:]
                self.s.sendall(b"+")
                return body.decode()
            try:
                data = self.s.recv(4096)
            except socket.timeout:
                fail("no answer from the stub within %d s" % STEP)
            if not data:
                return None
            self.buf += data

    def ask(self, body):
        self.send(body)
        return self.reply()


def attached(gdb, resume):
    """The panic stops the run for gdb, which then resumes it with
    `resume`: continue, detach or kill."""
    stop = gdb.ask(b"c")
    if stop is None or not stop.startswith("T05"):
        fail("the panic gave gdb %r, not a stop" % stop)
    threads = gdb.ask(b"qfThreadInfo")
    if threads != "m1,2":
        fail("gdb's threads at the panic: %r" % threads)
    want = {"c": "W03", "D": "OK", "k": None}[resume]  # a kill is not answered: the stub closes
    end = gdb.ask(resume.encode())
    if end != want:
        fail("%s after the panic's stop gave %r, not %r" % (resume, end, want))


def debug_run(args, env, work, resume):
    """One `make debug` to init's panic; resume None for gdb detached at
    the start, else how gdb resumes from the panic's stop."""
    script = os.path.join(work, "exit.script")
    with open(script, "w") as f:
        f.write('when "tsh$ " "exit\\n"\n')
    out, err = os.path.join(work, "make.out"), os.path.join(work, "make.err")
    with open(out, "wb") as o, open(err, "wb") as e:
        make = subprocess.Popen(["make", "-C", args.top, "--no-print-directory", "-o", "product",
                                 "debug", "BUILD=" + args.build, "NAND=" + os.path.join(args.build, "rootfs.img"),
                                 "GDBPORT=0", "SIMFLAGS=--snapshot --script " + script],
                                env=env, stdin=subprocess.DEVNULL, stdout=o, stderr=e, start_new_session=True)
    try:
        gdb = Gdb(err, make)
        if not gdb.ask(b"?").startswith("T05"):
            fail("no stop reply at attach")
        if resume is None:
            if gdb.ask(b"D") != "OK":
                fail("detach refused")
        else:
            attached(gdb, resume)
        gdb.s.close()
        try:
            status = make.wait(timeout=STEP)
        except subprocess.TimeoutExpired:
            fail("the run did not end within %d s of the panic" % STEP)
    finally:
        if make.poll() is None:
            os.killpg(make.pid, signal.SIGKILL)
            make.wait()
    with open(out, errors="replace") as f:
        console = f.read()
    with open(err, errors="replace") as f:
        errors = f.read()
    lines = errors.strip().splitlines()
    if status != 0 or not lines or lines[-1] != "qsim: panic" or "Attempted to kill init!" not in console:
        fail("make debug%s ended with status %d; stderr:\n%s\nconsole:\n%s" %
             ("" if resume is None else " (%s after the stop)" % resume, status, errors[-2000:], console[-2000:]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("case", choices=("detached", "attached"))
    args = ap.parse_args()
    # A make that runs this test must not hand its own settings on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    for resume in ((None,) if args.case == "detached" else ("c", "D", "k")):
        with tempfile.TemporaryDirectory(prefix="debug-run-") as work:
            debug_run(args, env, work, resume)
    print("debug run: %s: the panic ended the run%s" % (args.case, " after gdb's stop, resumed with c, D and k"
                                                       if args.case == "attached" else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
