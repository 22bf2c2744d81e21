#!/usr/bin/env python3
"""Host side of the forwarded bulk TCP test: for each congestion control
named, sends 4 MiB of the test pattern to the board's server behind
127.0.0.1:PORT (the board checks every byte and answers 'K'), then has the
board send 4 MiB and compares the SHA-256 of what arrived with that of the
pattern (answering 'K' once it has all).  Ends the board's run with a closing header."""
import hashlib
import socket
import struct
import sys
import time

MAGIC = 0x54435042
TO_SERVER, TO_CLIENT, DONE = 0, 1, 2
LEN = 4 << 20


def pattern(length, seed):
    return bytes((((i * 2654435761 + seed) & 0xFFFFFFFF) >> 13) & 0xFF for i in range(length))


def header(direction, length, seed, cc):
    return struct.pack("<IIII16s", MAGIC, direction, length, seed, cc.encode())


def open_to_board(port, hdr, deadline):
    """Connects and sends the header until the board answers 'H': the
    back-end accepts on the host side before the board listens."""
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=600)
            s.sendall(hdr)
            want = b"B" if struct.unpack("<I", hdr[4:8])[0] == DONE else b"H"
            if s.recv(1) == want:
                return s
            s.close()
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("tcp bulk client: the board never answered")
        time.sleep(1)


def recv_all(s):
    chunks = []
    while True:
        b = s.recv(1 << 16)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def main():
    port = int(sys.argv[1])
    ccs = sys.argv[2:] or ["cubic"]
    # The board boots first; on a loaded host that can take minutes.
    deadline = time.monotonic() + 280
    seed = 21
    ok = True
    for cc in ccs:
        data = pattern(LEN, seed)
        s = open_to_board(port, header(TO_SERVER, LEN, seed, cc), deadline)
        start = time.monotonic()
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        answer = s.recv(1)
        s.close()
        took = time.monotonic() - start
        print(f"tcp bulk client: {cc} to the board: {'checked' if answer == b'K' else 'FAILED'}, {took:.1f} s host time")
        ok &= answer == b"K"
        seed += 1

        want = hashlib.sha256(pattern(LEN, seed)).hexdigest()
        s = open_to_board(port, header(TO_CLIENT, LEN, seed, cc), deadline)
        start = time.monotonic()
        got = recv_all(s)
        s.sendall(b"K")
        s.close()
        took = time.monotonic() - start
        have = hashlib.sha256(got).hexdigest()
        print(f"tcp bulk client: {cc} from the board: {len(got)} bytes, sha256 {have}"
              f" {'matches' if have == want else 'DIFFERS'}, {took:.1f} s host time")
        ok &= have == want and len(got) == LEN
        seed += 1
    open_to_board(port, header(DONE, 0, 0, ""), deadline).close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
