#!/usr/bin/env python3
"""Makes the HFS+ test images: mkimages.py OUTDIR

tools/mkhfsplus.py makes the volumes (populated, blank, case-sensitive,
wrapped, journaled, unclean, with a wrong version or a lost backup header);
xorriso makes an ISO image whose Apple partition map holds a locked HFS+
volume.  The contents follow the patterns hfsplus_test.cpp checks.
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MKHFSPLUS = os.path.join(HERE, "..", "..", "..", "tools", "mkhfsplus.py")


def pattern(size, seed):
    return bytes((k * 31 + k // 4096 + seed) & 0xFF for k in range(size))


def mk(out, name, size, *opts):
    subprocess.run([sys.executable, MKHFSPLUS, *opts, os.path.join(out, name), size], check=True)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    src = os.path.join(out, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(os.path.join(src, "sub", "deep"))
    with open(os.path.join(src, "a.txt"), "w") as f:
        f.write("hello\n")
    # The walk to a.txt/rsrc searches a.txt: it needs an execute bit.
    os.chmod(os.path.join(src, "a.txt"), 0o755)
    with open(os.path.join(src, "sub", "big.bin"), "wb") as f:
        f.write(pattern(70000, 3))
    with open(os.path.join(src, "frag.bin"), "wb") as f:
        f.write(pattern(200000, 5))
    with open(os.path.join(src, "sub", "deep", "leaf"), "w") as f:
        f.write("leaf\n")
    with open(os.path.join(src, "\u00e9.txt"), "w", encoding="utf-8") as f:
        f.write("caf\u00e9")
    with open(os.path.join(src, "zero"), "w") as f:
        f.write("z")
    os.symlink("a.txt", os.path.join(src, "link"))
    rsrc = os.path.join(out, "rsrc.bin")
    with open(rsrc, "w") as f:
        f.write("rsrcdata\n")
    mk(out, "tree.img", "4M", "--root", src, "--fragment", "frag.bin", "--rsrc", f"a.txt={rsrc}",
       "--hardlink", "a.txt=sub/hard", "--xattr", "a.txt:user.test=hello", "--zero-perms", "zero",
       "--finder", "sub/big.bin=5445585464726c6d")
    for name in ("blank.img", "blank2.img", "blank3.img", "blank4.img", "opts.img"):
        mk(out, name, "2M")
    mk(out, "small.img", "1M", "--block-size", "512")
    mk(out, "full.img", "1M", "--block-size", "512")
    # 4096 blocks: the allocation file's one block has a bit for each.
    mk(out, "nospare.img", "2M", "--block-size", "512")
    mk(out, "load.img", "4M")
    # Trees that grow a block at a time, four nodes to a page.
    mk(out, "trees.img", "6M", "--block-size", "512", "--node-size", "1024", "--attr-node-size", "1024",
       "--tree-clump", "512")
    mk(out, "setid.img", "10M")
    mk(out, "hfsx.img", "2M", "--hfsx")
    mk(out, "unclean.img", "2M", "--unclean")
    mk(out, "journaled.img", "2M", "--journaled")
    mk(out, "version6.img", "2M", "--version", "6")
    mk(out, "wrapper.img", "4M", "--root", src, "--wrapper")
    mk(out, "badbackup.img", "2M")
    with open(os.path.join(out, "badbackup.img"), "r+b") as f:
        f.seek(2 * 1024 * 1024 - 1024)
        f.write(b"\0\0")

    iso_src = os.path.join(out, "isosrc")
    shutil.rmtree(iso_src, ignore_errors=True)
    os.makedirs(os.path.join(iso_src, "dir"))
    with open(os.path.join(iso_src, "a.txt"), "w") as f:
        f.write("hello\n")
    with open(os.path.join(iso_src, "dir", "big.bin"), "wb") as f:
        f.write(pattern(100000, 7))
    iso = os.path.join(out, "xorriso.iso")
    if os.path.exists(iso):
        os.unlink(iso)
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-o", iso, iso_src], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
