#!/usr/bin/env python3
"""Points the first extent of a file's first leaf at the file's second leaf,
so that the extent tree maps one of its own blocks as file data.  The image
needs no metadata checksums (the leaf's checksum is not updated)."""
import re
import struct
import subprocess
import sys


def main():
    img, path, bs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    out = subprocess.run(["debugfs", "-R", f"ex -n {path}", img], capture_output=True, text=True,
                         check=True).stdout
    # Interior rows of a depth-1 tree: "0/ 1  n/ m  first - last  leaf  length".
    leaves = [int(m.group(1)) for m in re.finditer(r"^\s*0/\s*1\s+\d+/\s*\d+\s+\d+\s+-\s+\d+\s+(\d+)", out, re.M)]
    if len(leaves) < 2:
        sys.exit(f"{path}: want a tree of depth 1 with two leaves or more:\n{out}")
    with open(img, "r+b") as f:
        f.seek(leaves[0] * bs + 12)  # the first entry, after the node header
        block, length, _, _ = struct.unpack("<IHHI", f.read(12))
        f.seek(leaves[0] * bs + 12)
        f.write(struct.pack("<IHHI", block, length, leaves[1] >> 32, leaves[1] & 0xffffffff))


if __name__ == "__main__":
    main()
