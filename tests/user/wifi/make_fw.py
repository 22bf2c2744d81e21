#!/usr/bin/env python3
"""Writes the wireless adapter's firmware images: "QZD1", the payload
length, its byte sum and the mode (0 station, 1 access point), all 32-bit
little-endian, then a payload of a fixed pattern.  Usage: make_fw.py DIR"""
import os
import struct
import sys


def image(mode, size):
    payload = bytes((i * 29 + 7 + mode) & 0xFF for i in range(size))
    return b"QZD1" + struct.pack("<III", len(payload), sum(payload) & 0xFFFFFFFF, mode) + payload


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, mode, size in (("zd1201.fw", 0, 5000), ("zd1201-ap.fw", 1, 4100)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(image(mode, size))


if __name__ == "__main__":
    main()
