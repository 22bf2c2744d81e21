#!/usr/bin/env python3
"""Host side of the wireless echo test: connects through the forwarded
port until the board's server greets with 'W', sends 256 KiB of a pattern
while reading the echo, and checks that every byte came back.
Usage: echo_client.py PORT"""
import socket
import sys
import threading
import time

LEN = 256 << 10


def main():
    port = int(sys.argv[1])
    data = bytes(((i * 2654435761) >> 11) & 0xFF for i in range(LEN))
    deadline = time.monotonic() + 280
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=300)
            if s.recv(1) == b"W":
                break
            s.close()
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("wifi echo client: the board never answered")
        time.sleep(1)
    got = bytearray()

    def reader():
        while len(got) < LEN:
            b = s.recv(1 << 16)
            if not b:
                break
            got.extend(b)

    t = threading.Thread(target=reader)
    t.start()
    s.sendall(data)
    t.join()
    s.close()
    if bytes(got) != data:
        raise SystemExit("wifi echo client: %d bytes came back, not the %d sent" % (len(got), LEN))
    print("wifi echo client: %d bytes echoed" % LEN)


if __name__ == "__main__":
    main()
