#!/usr/bin/env python3
"""Host side of the forwarded UDP echo test: waits for the board's echo
server behind 127.0.0.1:PORT, sends datagrams of many sizes with known
contents and checks each echo byte for byte, then ends the board's run."""
import socket
import sys
import time


def pattern(size):
    return bytes((i * 31 + size) & 0xFF for i in range(size))


def main():
    port = int(sys.argv[1])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    to = ("127.0.0.1", port)
    s.settimeout(1.0)
    # The board boots first; on a loaded host that can take minutes.
    deadline = time.monotonic() + 280
    while True:
        s.sendto(b"\0", to)
        try:
            if s.recv(65536) == b"\0":
                break
        except (socket.timeout, ConnectionRefusedError):
            pass
        if time.monotonic() > deadline:
            print("udp echo client: the board never answered", file=sys.stderr)
            return 1
    s.settimeout(10.0)
    failed = 0
    # Around one frame, around the MTU, a few fragments, and the largest.
    for size in (1, 100, 1471, 1472, 1473, 2961, 4000, 9000, 30000, 65507):
        data = pattern(size)
        got = None
        for _ in range(3):
            s.sendto(data, to)
            try:
                got = s.recv(65536)
                while got == b"\0":
                    got = s.recv(65536)
                break
            except socket.timeout:
                got = None
        if got != data:
            failed += 1
            what = "nothing" if got is None else f"{len(got)} bytes that differ"
            print(f"udp echo client: {size} bytes sent, {what} came back", file=sys.stderr)
        else:
            print(f"udp echo client: {size} bytes echoed")
    s.sendto(b"\xff", to)
    print(f"udp echo client: {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
