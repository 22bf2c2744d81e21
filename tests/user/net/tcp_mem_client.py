#!/usr/bin/env python3
"""Host side of the forwarded TCP memory test: warms the board's server
behind 127.0.0.1:PORT up with a few echoes and closes, has it take its
snapshot ('B'), then runs 5 connections of echoes of 1000 bytes in turn
and 200 connections the board closes first, and asks it to compare ('Q'):
the board answers 'K' when its slab caches and free memory came back."""
import socket
import sys
import time

MSG = 1000


def connect(port, cmd, deadline):
    """A connection that has sent its command byte; the back-end accepts
    on the host side before the board listens, so the first one retries
    until an echo comes back."""
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=120)
            s.sendall(cmd)
            return s
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("tcp mem client: the board never answered")
        time.sleep(1)


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            raise SystemExit(f"tcp mem client: the board closed after {len(got)} of {n} bytes")
        got += b
    return got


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
        if time.monotonic() > deadline:
            raise SystemExit("tcp mem client: the board never answered")
        time.sleep(1)


def echoes(port, conns, rounds, deadline):
    socks = [connect(port, b"E", deadline) for _ in range(conns)]
    for r in range(rounds):
        for i, s in enumerate(socks):
            data = bytes(((r * 7 + i + k) * 31) & 0xFF for k in range(MSG))
            s.sendall(data)
            if recv_exact(s, MSG) != data:
                raise SystemExit("tcp mem client: an echo differs")
    for s in socks:
        s.close()


def closes(port, count, deadline):
    for _ in range(count):
        s = connect(port, b"C", deadline)
        if recv_exact(s, 8) != b"closing\n" or s.recv(1) != b"":
            raise SystemExit("tcp mem client: a closing connection went wrong")
        s.close()


def ask(port, cmd, deadline):
    s = connect(port, cmd, deadline)
    answer = s.recv(1)
    s.close()
    return answer


def main():
    port = int(sys.argv[1])
    # The board boots first; on a loaded host that can take minutes.
    deadline = time.monotonic() + 280
    wait_for_board(port, deadline)
    deadline = time.monotonic() + 600
    echoes(port, 2, 20, deadline)
    closes(port, 10, deadline)
    if ask(port, b"B", deadline) != b"K":
        raise SystemExit("tcp mem client: no first snapshot")
    echoes(port, 5, 200, deadline)
    closes(port, 200, deadline)
    answer = ask(port, b"Q", deadline)
    print(f"tcp mem client: the board's memory {'came back' if answer == b'K' else 'did NOT come back'}")
    return 0 if answer == b"K" else 1


if __name__ == "__main__":
    sys.exit(main())
