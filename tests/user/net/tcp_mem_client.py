#!/usr/bin/env python3
"""Host side of the forwarded TCP memory test: warms the board's server
behind 127.0.0.1:PORT up with a few echoes and closes, has it take its
snapshot ('B'), then runs 5 connections of echoes of 1000 bytes in turn
and 200 connections the board closes first, and asks it to compare ('Q'):
the board answers 'K' when its slab caches and free memory came back.
BOARD_PID, when given, is the process running the board: once it has
ended the client gives up at once instead of retrying."""
import os
import socket
import sys
import time

MSG = 1000
# How long the board may go without answering once it has booted: each
# step is a few seconds even on a loaded host.
STALL = 120
board_pid = None


def board_gone():
    """True once the board's process has ended (or is a zombie its shell
    has not waited for yet)."""
    if board_pid is None:
        return False
    try:
        with open(f"/proc/{board_pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def give_up(why):
    if board_gone():
        why += " (the board's emulator has ended)"
    raise SystemExit(f"tcp mem client: {why}")


def connect(port, cmd, deadline=None):
    """A connection that has sent its command byte; the back-end accepts
    on the host side before the board listens, so a refused or reset one
    is tried again until the deadline (STALL from now by default)."""
    deadline = deadline or time.monotonic() + STALL
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=STALL)
            s.sendall(cmd)
            return s
        except OSError:
            pass
        if board_gone() or time.monotonic() > deadline:
            give_up("the board never answered")
        time.sleep(1)


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        try:
            b = s.recv(n - len(got))
        except OSError as e:
            give_up(f"no answer after {len(got)} of {n} bytes: {e}")
        if not b:
            give_up(f"the board closed after {len(got)} of {n} bytes")
        got += b
    return got


def at_end(s):
    """True when the board closed the connection after what was read."""
    try:
        return s.recv(1) == b""
    except OSError as e:
        give_up(f"no end of a closing connection: {e}")


def wait_for_board(port, deadline):
    while True:
        try:
            s = connect(port, b"E", deadline)
            s.settimeout(5)
            s.sendall(b"x")
            ok = s.recv(1) == b"x"
            s.close()
            if ok:
                return
        except OSError:
            pass
        if board_gone() or time.monotonic() > deadline:
            give_up("the board never answered")
        time.sleep(1)


def echoes(port, conns, rounds):
    socks = [connect(port, b"E") for _ in range(conns)]
    for r in range(rounds):
        for i, s in enumerate(socks):
            data = bytes(((r * 7 + i + k) * 31) & 0xFF for k in range(MSG))
            s.sendall(data)
            if recv_exact(s, MSG) != data:
                give_up("an echo differs")
    for s in socks:
        s.close()


def closes(port, count):
    for _ in range(count):
        s = connect(port, b"C")
        if recv_exact(s, 8) != b"closing\n" or not at_end(s):
            give_up("a closing connection went wrong")
        s.close()


def ask(port, cmd):
    s = connect(port, cmd)
    answer = recv_exact(s, 1)
    s.close()
    return answer


def main():
    global board_pid
    port = int(sys.argv[1])
    if len(sys.argv) > 2:
        board_pid = int(sys.argv[2])
    # The board boots first; on a loaded host that can take minutes.
    wait_for_board(port, time.monotonic() + 280)
    echoes(port, 2, 20)
    closes(port, 10)
    if ask(port, b"B") != b"K":
        give_up("no first snapshot")
    echoes(port, 5, 200)
    closes(port, 200)
    answer = ask(port, b"Q")
    print(f"tcp mem client: the board's memory {'came back' if answer == b'K' else 'did NOT come back'}")
    return 0 if answer == b"K" else 1


if __name__ == "__main__":
    sys.exit(main())
