#!/usr/bin/env python3
"""Makes the small FAT images of the loop test with mkfs.fat and mcopy.

  mkimages.py DIR

fat12.img and fat16.img are blank volumes (the FAT16 one with 2 KiB
clusters); fat-bad.img holds /CHAIN.BIN whose chain runs into a free
cluster and has its dirty bit set; fat-badsec.img has a boot sector
with no reserved sectors; fat-names.img holds long names whose slots a
reader must refuse: a first slot numbered past 20, slots whose checksum
no longer matches their short entry, and a file behind an entry whose
first byte is 0x00.  The root-*.img volumes each hold HELLO.TXT: two
FAT32 volumes that fsck.fat accepts (one with its root in the last
cluster), a FAT12 volume whose FATs of 3 sectors hold exactly its 1022
clusters, with HELLO.TXT in the last one, volumes with no place for their root directory (FAT12/16
with 0 root entries, FAT32 with root cluster 0, 1 or one past the last),
and FAT32 volumes whose FAT size (offset 36) is 0xffffffff or 0x80000000:
their two FATs end far past the volume, though the sum wraps in 32 bits to
sector 30 (a reserved sector) or to the first FAT.  fat32-fsinfo.img
names a sector of a file's data as its FSINFO sector, and the file's
bytes carry FSINFO's signatures.
"""
import os
import shutil
import struct
import subprocess
import sys

MKFS = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
FSCK = shutil.which("fsck.fat") or "/sbin/fsck.fat"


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


def fat32_geometry(vol):
    """The FAT32 volume's sectors per cluster, first FAT and FAT sectors,
    first data sector and cluster count (512-byte sectors)."""
    spc, reserved, fats = vol[13], struct.unpack_from("<H", vol, 14)[0], vol[16]
    fat_sectors = struct.unpack_from("<I", vol, 36)[0]
    total = struct.unpack_from("<H", vol, 19)[0] or struct.unpack_from("<I", vol, 32)[0]
    data = reserved + fats * fat_sectors
    return spc, reserved, fat_sectors, data, (total - data) // spc


def fat32_hello(path):
    """Puts HELLO.TXT into a fresh FAT32 volume's root by hand: mtools takes
    a volume this small for FAT12 or FAT16."""
    fat32_file(path, b"HELLO   TXT", 3, b"hello\n")


def fat32_file(path, name, cluster, text):
    """Puts a file of one cluster into the next free entry of a FAT32
    volume's root (one cluster) by hand."""
    with open(path, "r+b") as f:
        vol = bytearray(f.read())
        spc, reserved, fat_sectors, data, _ = fat32_geometry(vol)
        root = struct.unpack_from("<I", vol, 44)[0]
        entry = name + bytes([0x20]) + bytes(8) + struct.pack("<H", 0) + bytes(4)
        entry += struct.pack("<HI", cluster, len(text))
        at = (data + (root - 2) * spc) * 512
        while vol[at] != 0:
            at += 32
        vol[at:at + 32] = entry
        at = (data + (cluster - 2) * spc) * 512
        vol[at:at + len(text)] = text
        for k in range(vol[16]):
            struct.pack_into("<I", vol, (reserved + k * fat_sectors) * 512 + 4 * cluster, 0x0FFFFFFF)
        info = struct.unpack_from("<H", vol, 48)[0] * 512
        struct.pack_into("<I", vol, info + 488, struct.unpack_from("<I", vol, info + 488)[0] - 1)
        f.seek(0)
        f.write(vol)


def move_root_to_last_cluster(vol):
    """Moves the root directory of a fresh FAT32 volume (one cluster, 2)
    into the volume's last cluster."""
    spc, reserved, fat_sectors, data, count = fat32_geometry(vol)
    old, last = struct.unpack_from("<I", vol, 44)[0], count + 1
    size = spc * 512
    src, dst = (data + (old - 2) * spc) * 512, (data + (last - 2) * spc) * 512
    vol[dst:dst + size] = vol[src:src + size]
    vol[src:src + size] = bytes(size)
    for k in range(vol[16]):
        fat = (reserved + k * fat_sectors) * 512
        struct.pack_into("<I", vol, fat + 4 * old, 0)
        struct.pack_into("<I", vol, fat + 4 * last, 0x0FFFFFFF)
    struct.pack_into("<I", vol, 44, last)


def move_file_to_last_cluster(vol):
    """Moves HELLO.TXT of a FAT12 volume (one cluster) into the volume's
    last cluster."""
    spc, reserved, fat_sectors = vol[13], struct.unpack_from("<H", vol, 14)[0], struct.unpack_from("<H", vol, 22)[0]
    total = struct.unpack_from("<H", vol, 19)[0]
    root, entries = root_entries(vol)
    data = root // 512 + (len(entries) * 32 + 511) // 512
    last = (total - data) // spc + 1
    entry = [at for at in entries if vol[at:at + 11] == b"HELLO   TXT"][0]
    old = struct.unpack_from("<H", vol, entry + 26)[0]
    size = spc * 512
    src, dst = (data + (old - 2) * spc) * 512, (data + (last - 2) * spc) * 512
    vol[dst:dst + size] = vol[src:src + size]
    vol[src:src + size] = bytes(size)
    for k in range(vol[16]):
        fat = (reserved + k * fat_sectors) * 512
        for n, value in ((old, 0), (last, 0xFFF)):
            at = fat + fat12_entry_offset(n)
            word = struct.unpack_from("<H", vol, at)[0]
            word = (word & 0x000F) | (value << 4) if n & 1 else (word & 0xF000) | value
            struct.pack_into("<H", vol, at, word)
    struct.pack_into("<H", vol, entry + 26, last)


def root_images(out):
    """The root-*.img volumes: name -> (mkfs options, KiB, patch)."""
    def entries0(vol):
        struct.pack_into("<H", vol, 17, 0)

    def fat_size(n):
        return lambda vol: struct.pack_into("<I", vol, 36, n)

    def cluster(n):
        return lambda vol: struct.pack_into("<I", vol, 44, n if n >= 0 else fat32_geometry(vol)[4] + 2)

    table = {
        "root-fat32.img": (("-F", "32", "-s", "1"), 1024, None),
        "root-fat32-last.img": (("-F", "32", "-s", "1"), 1024, move_root_to_last_cluster),
        # 1030 sectors (no rounding to a track): one reserved, 3 for each
        # FAT, one of root entries, 1022 clusters of one sector.
        "root-fat12-last.img": (("-F", "12", "-s", "1", "-r", "16", "-R", "1", "-f", "2", "-g", "1/1"), 515,
                                move_file_to_last_cluster),
        "root-fat12-entries0.img": (("-F", "12"), 1024, entries0),
        "root-fat16-entries0.img": (("-F", "16", "-s", "1"), 2560, entries0),
        "root-fat32-cluster0.img": (("-F", "32", "-s", "1"), 1024, cluster(0)),
        "root-fat32-cluster1.img": (("-F", "32", "-s", "1"), 1024, cluster(1)),
        "root-fat32-past.img": (("-F", "32", "-s", "1"), 1024, cluster(-1)),
        "root-fat32-fat-ffffffff.img": (("-F", "32", "-s", "1"), 1024, fat_size(0xFFFFFFFF)),
        "root-fat32-fat-80000000.img": (("-F", "32", "-s", "1"), 1024, fat_size(0x80000000)),
    }
    for name, (opts, kib, patch) in table.items():
        path = os.path.join(out, name)
        mkfs(path, kib, *opts)
        if "32" in opts:
            fat32_hello(path)
        else:
            mcopy(path, b"hello\n", "HELLO.TXT")
        if patch:
            with open(path, "r+b") as f:
                vol = bytearray(f.read())
                patch(vol)
                f.seek(0)
                f.write(vol)
        if patch in (None, move_root_to_last_cluster, move_file_to_last_cluster):
            proc = subprocess.run([FSCK, "-n", "-v", path], capture_output=True, text=True)
            if proc.returncode != 0 or "1 files" not in proc.stdout:
                raise SystemExit(f"{name} is not a sound volume: {proc.stdout}{proc.stderr}")


def fsinfo_in_file(path):
    """A FAT32 volume holding HELLO.TXT and FSINFO.BIN, a file whose bytes
    carry FSINFO's two signatures where a sector has them, and whose
    boot sector names that data sector as its FSINFO sector."""
    mkfs(path, 1024, "-F", "32", "-s", "1")
    fat32_hello(path)
    filler = b"a file, not the FSINFO sector; "
    text = b"RRaA" + (filler * 16)[:480] + b"rrAa" + b"01234567"
    fat32_file(path, b"FSINFO  BIN", 4, text)
    with open(path, "r+b") as f:
        vol = bytearray(f.read())
        spc, _, _, data, _ = fat32_geometry(vol)
        struct.pack_into("<H", vol, 48, data + (4 - 2) * spc)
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
    root_images(out)
    fsinfo_in_file(os.path.join(out, "fat32-fsinfo.img"))

    badsec = os.path.join(out, "fat-badsec.img")
    mkfs(badsec, 1024, "-F", "12")
    with open(badsec, "r+b") as f:
        f.seek(14)
        f.write(b"\0\0")


if __name__ == "__main__":
    main()
