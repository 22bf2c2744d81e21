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

  console_quit.py --top SOURCE-DIR --build BUILD-DIR debug-waiting|debug-stopped

The same through `make debug GDBPORT=0`, with standard error on the
terminal as well: the only line naming a port is qsim's, and it names the
port the system picked, whole on the terminal, and how to leave
("Ctrl-A x quits").  Ctrl-A x then quits while
the emulator waits for gdb (debug-waiting), or once a gdb client (the
remote protocol, spoken here) has attached and holds the run stopped
(debug-stopped; the client sees the stub close).  Either way the run ends
as a quit and make ends without an error of its own.
"""
import argparse
import os
import re
import pty
import select
import signal
import socket
import subprocess
import sys
import termios
import time

STEP = 60  # host seconds any one step may take


def kill(p):
    """Ends make and the emulator it runs."""
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()


def make_command(args, target, *settings):
    return ["make", "-C", args.top, "--no-print-directory", "-o", "product", target,
            "BUILD=" + args.build, "NAND=" + os.path.join(args.build, "rootfs.img"), *settings]


def debug_quit(args, env, case):
    """Ctrl-A x while `make debug` waits for gdb, or while gdb holds the
    run stopped at its start."""
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen(make_command(args, "debug", "GDBPORT=0", "SIMFLAGS=--snapshot"), env=env,
                         stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    seen = b""
    deadline = time.monotonic() + STEP

    def read_some():
        nonlocal seen
        if select.select([master], [], [], 0.2)[0]:
            seen += os.read(master, 4096)

    def waiting():
        """The terminal in raw mode (keys typed before would be flushed)
        and the port named."""
        port = re.search(rb"qsim: waiting for gdb on port (\d+) \(target remote :(\d+); Ctrl-A x quits\)\r\n", seen)
        raw = not termios.tcgetattr(slave)[3] & termios.ICANON
        return port and raw and port.group(1) == port.group(2) and int(port.group(1))

    while not waiting():
        if time.monotonic() > deadline or p.poll() is not None:
            kill(p)
            sys.exit("console quit: %s: make debug did not wait for gdb with its port named: %r" % (case, seen))
        read_some()
    port = waiting()
    gdb = None
    if case == "debug-stopped":
        gdb = socket.create_connection(("127.0.0.1", port), timeout=STEP)
        gdb.sendall(b"$?#3f")
        answer = b""
        while not re.search(rb"#[0-9a-f]{2}", answer):
            data = gdb.recv(4096)
            if not data:
                kill(p)
                sys.exit("console quit: %s: the stub closed before its stop reply" % case)
            answer += data
        if b"$T05" not in answer:
            kill(p)
            sys.exit("console quit: %s: the stub answered %r, not a stop" % (case, answer))
    os.write(master, b"\x01x")
    try:
        p.wait(timeout=STEP)
    except subprocess.TimeoutExpired:
        kill(p)
        sys.exit("console quit: %s: Ctrl-A x did not end the run: %r" % (case, seen[-2000:]))
    while select.select([master], [], [], 0)[0]:
        data = os.read(master, 4096)
        if not data:
            break
        seen += data
    if gdb:
        gdb.settimeout(STEP)
        try:
            rest = gdb.recv(4096)
        except OSError as e:
            rest = str(e).encode()
        if rest:
            sys.exit("console quit: %s: gdb got %r, not the end of the connection" % (case, rest))
    text = seen.decode(errors="replace")
    lines = [line for line in text.replace("\r", "").split("\n") if line.strip()]
    ports = re.findall(r"port \d+|remote :\d+", text)
    if p.returncode != 0 or "qsim: (quit from the console)" not in lines or lines[-1] != "qsim: quit" or \
       "make:" in text:
        sys.exit("console quit: %s: make debug ended with status %d, terminal:\n%s" %
                 (case, p.returncode, text[-2000:]))
    if ports != ["port %d" % port, "remote :%d" % port]:
        sys.exit("console quit: %s: the ports named on the terminal: %s" % (case, ports))
    if termios.tcgetattr(slave) != before:
        sys.exit("console quit: %s: the terminal was left in other settings" % case)
    print("console quit: %s: Ctrl-A x ended make debug (%s)" % (case, lines[-1]))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("case", nargs="?", default="run", choices=("run", "debug-waiting", "debug-stopped"))
    args = ap.parse_args()
    # A make that runs this test must not hand its own settings on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    if args.case != "run":
        return debug_quit(args, env, args.case)
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen(make_command(args, "run", "SIMFLAGS=--snapshot --stats"), env=env, stdin=slave,
                         stdout=slave, stderr=subprocess.PIPE, text=True, start_new_session=True)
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
