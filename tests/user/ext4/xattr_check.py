#!/usr/bin/env python3
"""Boots the ext4 attribute test with a NOR image file, rebuilds from the
bank the ext4 image the kernel wrote (the test program leaves its blocks
there), and has e2fsprogs check it: e2fsck finds nothing to fix, and
debugfs sees the attributes, inline files and converted files as the
kernel left them.

  xattr_check.py --qsim QSIM --image KERNEL.elf --work DIR --size BYTES
"""
import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

MAGIC = 0x34747865
BLOCK = 1024


def fail(msg, console=""):
    print(console[-6000:])
    raise SystemExit(f"FAIL: {msg}")


def debugfs(image, request):
    proc = subprocess.run(["debugfs", "-R", request, image], capture_output=True, text=True)
    return proc.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--size", type=int, required=True)
    args = ap.parse_args()
    built.need(args.image)

    os.makedirs(args.work, exist_ok=True)
    nor = os.path.join(args.work, "nor.img")
    open(nor, "wb").close()  # a fresh, erased bank
    proc = subprocess.run([args.qsim, "--budget", "20000000000", "--stop-at-panic", "--nor", nor, args.image],
                          stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace")
    if "ext4 xattr tests: 12 passed, 0 failed" not in console or "could not be exported" in console:
        fail("the test program did not pass and export its image", console)

    data = open(nor, "rb").read()
    if struct.unpack_from("<I", data, 0)[0] != MAGIC:
        fail("no image in the NOR bank", console)
    out = bytearray(args.size)
    off = 4
    while True:
        (block,) = struct.unpack_from("<I", data, off)
        off += 4
        if block == 0xFFFFFFFF:
            break
        if (block + 1) * BLOCK > args.size:
            fail(f"block {block} lies beyond the image", console)
        out[block * BLOCK:(block + 1) * BLOCK] = data[off:off + BLOCK]
        off += BLOCK
    image = os.path.join(args.work, "xattr.img")
    with open(image, "wb") as f:
        f.write(out)

    fsck = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True)
    if fsck.returncode != 0:
        fail(f"e2fsck -fn finds faults:\n{fsck.stdout}{fsck.stderr}")

    # What the kernel left: attributes set and shared blocks freed, files
    # grown out of their inodes, emptied directories gone.
    expect = [
        ("ea_list /attrs.txt", ['user.small (1) = "x"', 'trusted.t (6) = "secret"', "user.big (800)"]),
        ("stat /small0", ["Size: 2000", "EXTENTS:"]),
        ("stat /small2", ["Size: 2000", "EXTENTS:"]),
        ("stat /inl100.txt", ["Size of inline data: 100"]),
        ("ea_list /link", ['trusted.l (1) = "1"']),
        ("ls /", ["rules", "edits"]),
    ]
    for request, texts in expect:
        text = debugfs(image, request)
        for t in texts:
            if t not in text:
                fail(f"debugfs {request!r} does not show {t!r}:\n{text}")
    for gone in ("/sa", "/sb", "/d", "/idir"):
        if "File not found" not in subprocess.run(["debugfs", "-R", f"stat {gone}", image],
                                                    capture_output=True, text=True).stderr:
            fail(f"{gone} is still there")
    print("qsim: panic (the image the kernel wrote is clean)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
