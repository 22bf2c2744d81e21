#!/usr/bin/env python3
"""Boots the ext4 write test, takes the volumes it wrote back from the
second serial port and checks them with the host's e2fsck and debugfs.

  rwcheck.py --qsim QSIM --image IMAGE --work DIR

The guest sends each volume as "IMG" name NUL size(4), then "BLK" index(4)
and 1 KiB for every chunk that is not all zero, then "END".
"""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fspattern import stepped  # noqa: E402

# The volumes: name, block size, whether new files are extent-mapped.
VOLUMES = {
    "/images/rw4k.img": (4096, True),
    "/images/rw1k-nojournal.img": (1024, True),
    "/images/rw1k-indirect.img": (1024, False),
    "/images/rw4k-writeback.img": (4096, True),
}


def pattern(size, seed):
    return stepped(size, seed, 7, 1024)


def parse_dump(data):
    volumes, pos = {}, 0
    while pos < len(data):
        if data[pos:pos + 3] != b"IMG":
            raise ValueError(f"dump: no volume header at byte {pos}")
        end = data.index(b"\0", pos + 3)
        name = data[pos + 3:end].decode()
        (size,) = struct.unpack_from("<I", data, end + 1)
        image = bytearray(size)
        pos = end + 5
        while data[pos:pos + 3] == b"BLK":
            (index,) = struct.unpack_from("<I", data, pos + 3)
            image[index * 1024:(index + 1) * 1024] = data[pos + 7:pos + 7 + 1024]
            pos += 7 + 1024
        if data[pos:pos + 3] != b"END":
            raise ValueError(f"dump of {name}: cut short at byte {pos}")
        pos += 3
        volumes[name] = image
    return volumes


def debugfs(path, request):
    proc = subprocess.run(["debugfs", "-R", request, path], capture_output=True)
    return proc.stdout


def check_volume(path, blocksize, extents, entries=500):
    problems = []
    fsck = subprocess.run(["e2fsck", "-fn", path], capture_output=True, text=True)
    if fsck.returncode != 0:
        problems.append(f"e2fsck -fn exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")

    frag = bytearray(79 * blocksize)
    for k in range(40):
        frag[2 * k * blocksize:(2 * k + 1) * blocksize] = bytes([k + 1]) * blocksize
    punch = bytearray(pattern(200 * 1024, 3))
    punch[20000:120000] = bytes(100000)
    prealloc = bytearray(65536)
    prealloc[4096:5096] = pattern(5096, 4)[4096:]
    files = {
        "/big.bin": pattern(700 * 1024, 1),
        "/trunc.bin": pattern(100000, 2) + bytes(50000),
        "/punch.bin": bytes(punch),
        "/frag.bin": bytes(frag),
        "/prealloc.bin": bytes(prealloc),
        "/direct.bin": bytes(8192) + pattern(8192, 6),
        "/dir1/renamed.txt": b"hello, writer\n",
        "/b": b"A\n",
        "/dir1/b-link": b"A\n",
        "/many/entry-with-a-longer-name-499": b"499\n",
    }
    for name, want in files.items():
        got = debugfs(path, f"cat {name}")
        if got != want:
            problems.append(f"{name}: {len(got)} bytes differ from the {len(want)} written")
    for name in ("/a", "/orphan", "/gone", "/small.txt"):
        if b"File not found" not in subprocess.run(["debugfs", "-R", f"stat {name}", path],
                                                   capture_output=True).stderr:
            problems.append(f"{name} still exists")

    listing = debugfs(path, "ls -p /many").decode().splitlines()
    # Emptied entries that open a block stay as entries of inode 0.
    fields = [line.split("/") for line in listing if line.startswith("/")]
    names = [f[5] for f in fields if f[1] != "0" and f[5] not in (".", "..")]
    # Every third entry was removed again.
    want_names = entries - (entries + 2) // 3
    if len(names) != want_names:
        problems.append(f"/many holds {len(names)} names, not {want_names}")
    htree = subprocess.run(["debugfs", "-R", "htree /many", path], capture_output=True, text=True)
    if "Not a hash-indexed directory" in htree.stdout + htree.stderr:
        problems.append("/many is not indexed")
    if 'Fast link dest: "dir1/renamed.txt"' not in debugfs(path, "stat /short").decode():
        problems.append("/short is not a fast link to dir1/renamed.txt")
    if extents:
        tree = debugfs(path, "ex /frag.bin").decode()
        if not re.search(r"^\s*0/\s*1\s", tree, re.M):
            problems.append(f"/frag.bin has no extent tree below its inode:\n{tree}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    dump = os.path.join(args.work, "uart1.bin")

    cmd = [args.qsim, "--budget", "60000000000", "--stop-at-panic", "--uart1-out", dump, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    summary = f"ext4-rw tests: {len(VOLUMES)} passed, 0 failed"
    if summary not in console:
        problems.append(f"console lacks {summary!r}")
    for bad in ("Oops", "EXT4-fs error", "WARNING:", "BUG:"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic of init")

    try:
        with open(dump, "rb") as f:
            volumes = parse_dump(f.read())
    except (OSError, ValueError) as e:
        volumes = {}
        problems.append(str(e))
    for name, (blocksize, extents) in VOLUMES.items():
        if name not in volumes:
            problems.append(f"{name} was not sent back")
            continue
        path = os.path.join(args.work, os.path.basename(name))
        with open(path, "wb") as f:
            f.write(volumes[name])
        problems += [f"{name}: {p}" for p in check_volume(path, blocksize, extents)]

    if problems:
        print(console[-20000:])
        print(stderr[-2000:])
        print("\n".join(problems))
        return 1
    print(f"{len(volumes)} volumes written by the kernel are clean and hold what was written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
