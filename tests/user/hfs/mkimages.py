#!/usr/bin/env python3
"""Makes the HFS test images: mkimages.py OUTDIR

hformat, hmkdir, hcopy and hattrib (hfsutils) make and fill the volumes;
genisoimage makes a hybrid ISO image with a locked HFS volume.  Some images
are then altered: an old-form partition map holding two volumes, a volume
not cleanly unmounted, one without its alternate master directory block.
"""
import os
import shutil
import struct
import subprocess
import sys


def pattern(size, seed):
    return bytes((k * 31 + k // 4096 + seed) & 0xFF for k in range(size))


class Hfs:
    """hfsutils keep the mounted volume in $HOME/.hcwd."""

    def __init__(self, out):
        self.env = {**os.environ, "HOME": out}
        self.out = out

    def run(self, *cmd):
        subprocess.run(cmd, check=True, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def format(self, image, size, label="Test"):
        with open(image, "wb") as f:
            f.truncate(size)
        self.run("hformat", "-l", label, image)

    def put(self, image, files, dirs=()):
        self.run("hmount", image)
        for d in dirs:
            self.run("hmkdir", d)
        for path, data, ftype in files:
            src = os.path.join(self.out, "put.tmp")
            with open(src, "wb") as f:
                f.write(data)
            self.run("hcopy", "-r", src, path)
            if ftype:
                self.run("hattrib", "-t", ftype[:4], "-c", ftype[4:], path)
        self.run("humount")


def patch_mdb(image, offset, fn):
    with open(image, "r+b") as f:
        f.seek(offset + 1024)
        mdb = bytearray(f.read(512))
        fn(mdb)
        f.seek(offset + 1024)
        f.write(mdb)


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    h = Hfs(out)
    img = lambda name: os.path.join(out, name)

    h.format(img("filled.img"), 4 << 20)
    h.put(img("filled.img"),
          [(":a.txt", b"hello\n", "TEXTttxt"), (":dir:big.bin", pattern(100000, 3), None),
           (":dir:sub:leaf", b"leaf\n", None), (":Slash/Name", b"slash\n", None)],
          dirs=[":dir", ":dir:sub"])
    for name in ("blank.img", "opts.img", "unclean.img", "noalt.img", "load.img", "catalog.img"):
        h.format(img(name), 4 << 20)
    h.format(img("small.img"), 1 << 20)
    h.format(img("full.img"), 1 << 20)
    # A catalog that grows a node at a time (its clump one block), each
    # run apart from the last, past its fork's three runs.
    patch_mdb(img("catalog.img"), 0, lambda m: struct.pack_into(">I", m, 78, 512))
    patch_mdb(img("unclean.img"), 0, lambda m: struct.pack_into(">H", m, 0x0A, struct.unpack_from(">H", m, 0x0A)[0] & ~0x100))
    with open(img("noalt.img"), "r+b") as f:
        f.seek((4 << 20) - 1024)
        f.write(bytes(512))

    # An old-form ("TS") map in sector 1 with two HFS entries.
    vol = 1 << 20
    first, second = img("part1.tmp"), img("part2.tmp")
    for path, text in ((first, b"first\n"), (second, b"second\n")):
        h.format(path, vol)
        h.put(path, [(":which", text, None)])
    disk = bytearray(64 * 512 + 2 * vol)
    table = struct.pack(">H", 0x5453)
    table += struct.pack(">III", 64, vol // 512, 0x54465331)
    table += struct.pack(">III", 64 + vol // 512, vol // 512, 0x54465331)
    disk[512:512 + len(table)] = table
    disk[64 * 512:64 * 512 + vol] = open(first, "rb").read()
    disk[64 * 512 + vol:] = open(second, "rb").read()
    with open(img("oldmap.img"), "wb") as f:
        f.write(disk)
    os.unlink(first)
    os.unlink(second)

    src = os.path.join(out, "isosrc")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    with open(os.path.join(src, "b.txt"), "w") as f:
        f.write("hi\n")
    iso = img("genisoimage.iso")
    if os.path.exists(iso):
        os.unlink(iso)
    subprocess.run(["genisoimage", "-quiet", "-hfs", "-o", iso, src], check=True)


if __name__ == "__main__":
    main()
