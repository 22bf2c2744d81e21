#!/usr/bin/env python3
"""A peer that goes away while the board is still sending is ordinary: the
emulator keeps running, on every back-end that writes to a host socket or
pipe.

  peer_close.py --qsim QSIM --images DIR CASE

Each case (CASES below) starts qsim with one back-end, makes the host end
close in the middle of the board's output, and checks how the run goes on:
to its own ending, the board having seen the close, or, where the board
cannot tell (a second emulator gone from a shared socket), still running a
while later, when SIGTERM ends it.  qsim killed by SIGPIPE (status 141 in a
shell) fails every case.
"""
import argparse
import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

PANIC, INTERRUPTED = 3, 1  # qsim's exit codes for the endings checked here
STEP = 120  # host seconds any one step may take


def fail(msg):
    sys.exit("peer close: " + msg)


class Qsim:
    """One emulator run: console and stderr to files in the work directory."""

    def __init__(self, args, work, name, stdout=None):
        self.log = os.path.join(work, name + ".err")
        self.out = os.path.join(work, name + ".out")
        self.name = name
        with open(self.log, "wb") as err, open(self.out, "wb") as out:
            self.p = subprocess.Popen([ARGS.qsim] + args, stdin=subprocess.DEVNULL,
                                      stdout=stdout if stdout is not None else out, stderr=err)

    def console(self):
        with open(self.out, "rb") as f:
            return f.read().decode(errors="replace")

    def errors(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, text, what):
        deadline = time.monotonic() + STEP
        while text not in self.console():
            if self.p.poll() is not None:
                self.check_alive(what)
            if time.monotonic() > deadline:
                self.p.kill()
                fail("%s: no \"%s\" on the console within %d s" % (self.name, text, STEP))
            time.sleep(0.1)

    def check_alive(self, when):
        code = self.p.poll()
        if code is None:
            return
        if code == -signal.SIGPIPE:
            fail("%s was killed by SIGPIPE %s" % (self.name, when))
        fail("%s ended (status %d) %s:\n%s" % (self.name, code, when, self.errors()[-2000:]))

    def finish(self, want, text=None):
        """Waits for the run's end: exit code want and, if given, a text on
        its stderr."""
        try:
            code = self.p.wait(timeout=STEP)
        except subprocess.TimeoutExpired:
            self.p.kill()
            fail("%s did not end within %d s" % (self.name, STEP))
        err = self.errors()
        if code == -signal.SIGPIPE:
            fail("%s was killed by SIGPIPE" % self.name)
        if code != want:
            fail("%s ended with status %d, not %d:\n%s" % (self.name, code, want, err[-2000:]))
        if text and text not in err:
            fail("%s: no \"%s\" on its stderr:\n%s" % (self.name, text, err[-2000:]))

    def survives(self, seconds):
        """Still running some host seconds on: then SIGTERM ends it."""
        time.sleep(seconds)
        self.check_alive("after its peer went away")
        self.p.terminate()
        self.finish(INTERRUPTED, "interrupted by a signal")


def image(name):
    """The path of an image the case named in CASES (checked there first)."""
    if name not in NEEDED:
        raise KeyError(f"{name}: not among the images CASES names for the case")
    return os.path.join(ARGS.images, name + ".elf")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_some(f, n):
    """Reads n bytes (fewer at the end of the stream), then closes f."""
    got = b""
    while len(got) < n:
        b = f.read(n - len(got))
        if not b:
            break
        got += b
    f.close()
    return got


def fifo_reader(path, n):
    """Reads n bytes of a FIFO in the background, then closes it: the
    emulator, which opens the FIFO for writing, waits for this reader."""
    t = threading.Thread(target=lambda: read_some(open(path, "rb", buffering=0), n), daemon=True)
    t.start()
    return t


def board_connection(q, port, first):
    """A connection to the board's server (peer_close_server.cpp) behind the
    forwarded port, opened with the byte first; the first attempts may come
    before the board listens."""
    deadline = time.monotonic() + STEP
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=STEP)
            s.sendall(first)
            if first != b"S" or s.recv(1, socket.MSG_PEEK):
                return s
            s.close()
        except OSError:
            pass
        q.check_alive("while the host connected")
        if time.monotonic() > deadline:
            fail("the board's server never answered")
        time.sleep(0.2)


def recv_at_least(q, s, n):
    """Reads whatever arrives until n bytes have."""
    got = 0
    while got < n:
        b = s.recv(1 << 20)
        if not b:
            try:
                q.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            q.check_alive("while the host read")
            fail("the board closed after %d of %d bytes" % (got, n))
        got += len(b)


def leave_board(q, port, closes, reset):
    """Connections that go away while the board sends on them: reset, or
    closed in order at a moment when all that came has been read (a close
    with bytes unread resets the connection), so that user-mode networking
    goes on writing to the closed socket.  Each may find the back-end
    writing after the close, so several make the fault all but certain to
    show.  Then the board's program ends, having seen every connection end."""
    for _ in range(closes):
        s = board_connection(q, port, b"S")
        recv_at_least(q, s, 64 << 10)
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            while struct.unpack("i", fcntl.ioctl(s, termios.FIONREAD, b"\0" * 4))[0]:
                s.recv(1 << 20)
        s.close()
        q.check_alive("after a connection went away")
    board_connection(q, port, b"Q").close()
    q.finish(PANIC)
    text = q.console()
    if len(re.findall(r"peer close: connection \d+ ended after \d+ bytes: -\d+", text)) != closes or \
            "peer close: %d connections" % closes not in text:
        fail("the board did not see every connection end:\n" + text[-2000:])


def forwarded(work, extra):
    port = free_port()
    q = Qsim(["--stop-at-panic", "--net", "user,hostfwd=tcp:127.0.0.1:%d-:5001" % port] + extra +
             [image("peer-close-server")], work, "board")
    return q, port


# ---- The cases ----------------------------------------------------------------

def uart_stdout(work):
    """The console on standard output, a pipe whose reader stops early."""
    q = Qsim(["--stop-at-panic", image("drelm")], work, "board", stdout=subprocess.PIPE)
    read_some(q.p.stdout, 200)
    q.finish(PANIC, "standard output: its reader went away")


def uart_file(work):
    """The console to a named FIFO whose reader stops early."""
    fifo = os.path.join(work, "console")
    os.mkfifo(fifo)
    fifo_reader(fifo, 200)
    q = Qsim(["--stop-at-panic", "--uart0-out", fifo, image("drelm")], work, "board")
    q.finish(PANIC, fifo + ": its reader went away")


def pcap_pipe(work):
    """Frames recorded to a named FIFO whose reader stops after the first
    few, while the board sends on connections to the host."""
    fifo = os.path.join(work, "frames")
    os.mkfifo(fifo)
    fifo_reader(fifo, 2000)
    q, port = forwarded(work, ["--pcap", fifo])
    leave_board(q, port, 3, False)
    if "its reader went away; recording stopped" not in q.errors():
        fail("no word of the pcap reader going away:\n" + q.errors()[-2000:])


def hostfwd(work, reset):
    """Host programs on a forwarded port that close (or reset) their
    connections while the board is sending on them."""
    q, port = forwarded(work, [])
    leave_board(q, port, 10, reset)


def gdb(work):
    """gdb that asks for memory, lets the board go on and leaves without
    reading the answers: the run goes on to its end."""
    port = free_port()
    q = Qsim(["--stop-at-panic", "--gdb", str(port), image("drelm")], work, "board")
    deadline = time.monotonic() + STEP
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.monotonic() > deadline:
                fail("the gdb stub never listened")
            time.sleep(0.1)

    def packet(body):
        return b"$%s#%02x" % (body, sum(body) & 0xFF)

    s.sendall(packet(b"m80001000,800") * 40 + packet(b"c"))
    s.close()
    q.finish(PANIC)


def two_boards(work, args, first, second, started, peer_at):
    """Two boards on one shared socket: the first (which binds it) goes away
    once the second shows `started`; the second keeps running."""
    a = Qsim(args(first), work, "first")
    a.wait_for(peer_at, "before the second board started")
    b = Qsim(args(second), work, "second")
    b.wait_for(started, "before its peer went away")
    a.p.kill()
    a.p.wait()
    b.survives(3)


def net_socket(work):
    """A second emulator on the Ethernet segment, gone while this board sends
    to it."""
    sock = os.path.join(work, "segment")
    two_boards(work, lambda mac: ["--stop-at-panic", "--net", "socket,path=" + sock, "--env",
                                  "ETH0_HWADDR=02:00:00:00:0a:0" + mac, image("user-tcp-bulk-reno")],
               "1", "2", "bulk: reno sent begins", "bulk: serving on")


def bt_socket(work):
    """A second emulator on the Bluetooth radio, gone once this board has
    exchanged data with it and goes on to open further channels to it."""
    sock = os.path.join(work, "radio")
    two_boards(work, lambda addr: ["--stop-at-panic", "--usb-bt=port=2,addr=00:1A:3F:00:00:" + addr,
                                   "--bt", "socket,path=" + sock, image("user-l2cap")],
               "0A", "0B", "l2cap pair: enhanced retransmission echoed", "l2cap pair: listening")


# Each case and the images it boots, which must be built before it makes
# its FIFOs and starts its readers.
CASES = {
    "uart-stdout": (uart_stdout, ("drelm",)),
    "uart-file": (uart_file, ("drelm",)),
    "pcap-pipe": (pcap_pipe, ("peer-close-server",)),
    "hostfwd-close": (lambda work: hostfwd(work, False), ("peer-close-server",)),
    "hostfwd-reset": (lambda work: hostfwd(work, True), ("peer-close-server",)),
    "gdb": (gdb, ("drelm",)),
    "net-socket": (net_socket, ("user-tcp-bulk-reno",)),
    "bt-socket": (bt_socket, ("user-l2cap",)),
}


def main():
    global ARGS, NEEDED
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    ARGS = ap.parse_args()
    case, NEEDED = CASES[ARGS.case]
    built.need(ARGS.qsim, *(os.path.join(ARGS.images, name + ".elf") for name in NEEDED))
    with tempfile.TemporaryDirectory(prefix="peer-close-") as work:
        case(work)
    print("peer close: %s: the emulator went on" % ARGS.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
