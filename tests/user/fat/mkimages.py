#!/usr/bin/env python3
"""Makes the small FAT images of the loop test with mkfs.fat and mcopy.

  mkimages.py DIR

fat12.img and fat16.img are blank volumes (the FAT16 one with 2 KiB
clusters); fat-bad.img holds /CHAIN.BIN whose chain runs into a free
cluster and has its dirty bit set; fat-badsec.img has a boot sector
with no reserved sectors; fat-names.img holds long names whose slots a
reader must refuse: a first slot numbered past 20, slots whose checksum
no longer matches their short entry, and a file behind an entry whose
first byte is 0x00.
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


def root_entries(vol):
    """The root directory's byte offset and its 32-byte entries."""
    reserved = struct.unpack_from("<H", vol, 14)[0]
    root = (reserved + vol[16] * struct.unpack_from("<H", vol, 22)[0]) * 512
    count = struct.unpack_from("<H", vol, 17)[0]
    return root, [root + 32 * k for k in range(count)]


def short_entry_of(vol, entries, long_name):
    """The offsets of the long-name slots and of the short entry of a name."""
    for k, at in enumerate(entries):
        if vol[at + 11] != 0x0F or not vol[at] & 0x40:
            continue
        n = vol[at] & 0x3F
        slots = entries[k:k + n]
        raw = b"".join(vol[a + 1:a + 11] + vol[a + 14:a + 26] + vol[a + 28:a + 32] for a in reversed(slots))
        if raw.decode("utf-16-le", "replace").split("\0")[0] == long_name:
            return slots, entries[k + n]
    raise SystemExit(f"no long name {long_name!r} in the root directory")


def names_image(path):
    mkfs(path, 1024, "-F", "12")
    mcopy(path, b"seq", "Sequence Too High.txt")
    mcopy(path, b"sum", "Checksum Mismatch.txt")
    mcopy(path, b"gone", "GONE.TXT")
    mcopy(path, b"after", "After Free Entry.txt")
    with open(path, "r+b") as f:
        vol = bytearray(f.read())
        _, entries = root_entries(vol)
        slots, short = short_entry_of(vol, entries, "Sequence Too High.txt")
        if vol[short:short + 11] != b"SEQUEN~1TXT":
            raise SystemExit(f"unexpected alias {vol[short:short + 11]!r}")
        vol[slots[0]] = 0x40 | 21
        slots, short = short_entry_of(vol, entries, "Checksum Mismatch.txt")
        vol[short:short + 11] = b"CHECKSUMTXT"
        gone = [at for at in entries if vol[at:at + 11] == b"GONE    TXT"]
        if len(gone) != 1:
            raise SystemExit("GONE.TXT is not in the root directory")
        vol[gone[0]] = 0x00
        f.seek(0)
        f.write(vol)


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

    names_image(os.path.join(out, "fat-names.img"))

    badsec = os.path.join(out, "fat-badsec.img")
    mkfs(badsec, 1024, "-F", "12")
    with open(badsec, "r+b") as f:
        f.seek(14)
        f.write(b"\0\0")


if __name__ == "__main__":
    main()
