#!/usr/bin/env python3
"""Makes the small FAT images of the loop test with mkfs.fat and mcopy.

  mkimages.py DIR

fat12.img and fat16.img are blank volumes (the FAT16 one with 2 KiB
clusters); fat-bad.img holds /CHAIN.BIN whose chain runs into a free
cluster and has its dirty bit set; fat-badsec.img has a boot sector
with no reserved sectors.
"""
import os
import shutil
import struct
import subprocess
import sys

MKFS = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"


def mkfs(path, kib, *opts):
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run([MKFS, *opts, "-C", path, str(kib)], check=True, capture_output=True)


def mcopy(image, data, name):
    src = image + ".src"
    with open(src, "wb") as f:
        f.write(data)
    subprocess.run(["mcopy", "-i", image, src, "::" + name], check=True, capture_output=True)
    os.unlink(src)


def fat12_entry_offset(n):
    return n + n // 2


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mkfs(os.path.join(out, "fat12.img"), 1024, "-F", "12")
    mkfs(os.path.join(out, "fat16.img"), 20480, "-F", "16", "-s", "4")

    bad = os.path.join(out, "fat-bad.img")
    mkfs(bad, 1024, "-F", "12", "-s", "1")
    mcopy(bad, bytes(k & 0xFF for k in range(4000)), "CHAIN.BIN")
    with open(bad, "r+b") as f:
        vol = bytearray(f.read())
        reserved = struct.unpack_from("<H", vol, 14)[0]
        fat = reserved * 512
        # The file's first cluster from its root entry, then its second.
        root = (reserved + vol[16] * struct.unpack_from("<H", vol, 22)[0]) * 512
        start = struct.unpack_from("<H", vol, root + 26)[0]
        if vol[root:root + 11] != b"CHAIN   BIN":
            raise SystemExit("CHAIN.BIN is not the first root entry")
        second = (struct.unpack_from("<H", vol, fat + fat12_entry_offset(start))[0] >> (4 * (start & 1))) & 0xFFF
        at = fat + fat12_entry_offset(second)
        word = struct.unpack_from("<H", vol, at)[0]
        word &= 0x000F if second & 1 else 0xF000
        struct.pack_into("<H", vol, at, word)
        vol[37] |= 1   # dirty
        f.seek(0)
        f.write(vol)

    badsec = os.path.join(out, "fat-badsec.img")
    mkfs(badsec, 1024, "-F", "12")
    with open(badsec, "r+b") as f:
        f.seek(14)
        f.write(b"\0\0")


if __name__ == "__main__":
    main()
