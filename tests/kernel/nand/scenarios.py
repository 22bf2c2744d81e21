#!/usr/bin/env python3
"""Boot scenarios of the SoC NAND driver on image files: several boots of
the same image, with the image tool making the images and reading back what
the kernel wrote.

  scenarios.py --qsim QSIM --nandimg NANDIMG --images DIR --work DIR NAME
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


class Failure(Exception):
    pass


class Runner:
    def __init__(self, args):
        self.qsim = args.qsim
        self.nandimg = args.nandimg
        self.images = args.images
        self.work = os.path.join(args.work, args.name)
        self.ubi_image = args.ubi_image
        os.makedirs(self.work, exist_ok=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def tool(self, *args):
        proc = subprocess.run([self.nandimg, *args], capture_output=True, text=True)
        if proc.returncode != 0:
            raise Failure(f"nandimg {' '.join(args)} failed: {proc.stderr.strip()}")
        return proc.stdout

    def boot(self, image, simargs, expect=(), reject=(), ending="panic", ktest=False):
        """Boots images/IMAGE.elf; checks the ending, the expected lines in
        order, the lines that must not appear, and the in-kernel summary."""
        cmd = [self.qsim, "--budget", "20000000000", "--stop-at-panic", *simargs,
               os.path.join(self.images, image + ".elf")]
        built.need(cmd[-1])
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        stderr = proc.stderr.decode("utf-8", "replace")
        last = stderr.strip().splitlines()[-1] if stderr.strip() else ""
        problems = []
        m = re.match(r"qsim: (\S+)", last)
        if not m or m.group(1) != ending:
            problems.append(f"run ended as {last!r}, expected {ending!r}")
        pos = 0
        for text in expect:
            found = console.find(text, pos)
            if found < 0:
                problems.append(f"console lacks {text!r}")
            else:
                pos = found + len(text)
        for text in reject:
            if text in console:
                problems.append(f"console has {text!r}")
        if ktest:
            s = re.findall(r"^(\d+) passed, (\d+) failed$", console, re.M)
            if not s or int(s[-1][1]) or not int(s[-1][0]):
                problems.append("in-kernel tests did not all pass")
                problems += [l for l in console.splitlines() if l.startswith("ktest: ") and
                             not l.startswith("ktest: ok ")]
        if problems:
            print("---- console ----")
            print(console[-15000:])
            print("---- stderr ----")
            print(stderr[-3000:])
            raise Failure(f"boot of {image} {' '.join(simargs)}: " + "; ".join(problems))
        return console

    @staticmethod
    def lines(text, *wanted):
        for w in wanted:
            if w not in text.splitlines():
                raise Failure(f"expected the line {w!r} in:\n{text}")


def bbt_blank(r):
    """A blank image gets both tables on its first boot; the next boot finds
    them and scans nothing."""
    img = r.path("flash.img")
    r.tool("create", img)
    r.boot("drelm", ["--nand", img],
           expect=["QrnlNAND mfg ec f1 Samsung K9F1G08U0A 128MB on CS0",
                   "Bad block table Bbt0 not found for chip on CS0",
                   "Bad block table 1tbB not found for chip on CS0",
                   "Scanning device for bad blocks, options=00008000",
                   "Creating 8 MTD partitions on \"qrnlnand\":",
                   "0x000000000000-0x000007200000 : \"rootfs\""])
    out = r.tool("bbt", img)
    r.lines(out, "Bbt0: block 1023, version 1", "1tbB: block 1022, version 1")
    if "bad block" in out:
        raise Failure(f"a blank chip has no bad blocks:\n{out}")
    r.boot("drelm", ["--nand", img], expect=["Creating 8 MTD partitions on \"qrnlnand\":"],
           reject=["not found for chip", "Scanning device for bad blocks"])
    if r.tool("bbt", img) != out:
        raise Failure("the second boot changed the tables")


def factory_bad(r):
    """Factory-bad blocks of the image are found by the marker scan and
    written into the table as such.  nandimg describes the chip and shows a
    bad block's first page with its marker."""
    img = r.path("flash.img")
    r.tool("create", img, "--bad", "5,700")
    r.lines(r.tool("info", img), "name Samsung K9F1G08U0A", "page-size 2048", "blocks 1024")
    r.lines(r.tool("dump", img, str(5 * 64)), "data 0000: " + " ".join(["ff"] * 16),
            "oob  0000: " + " ".join(["00"] * 16))
    r.boot("drelm", ["--nand", img],
           expect=["Scanning device for bad blocks",
                   "Bad eraseblock 5 at 0x000a0000",
                   "Bad eraseblock 700 at 0x05780000"])
    r.lines(r.tool("bbt", img), "Bbt0: block 1023, version 1", "bad block 5: factory",
            "bad block 700: factory")


def bbt_bch4(r):
    """The BCH-4 straps keep the table with their own descriptors."""
    img = r.path("flash.img")
    r.tool("create", img, "--chip", "k9f1g08-bch4", "--bad", "17")
    r.boot("drelm", ["--nand", img], expect=["qrnlnand_oob_bch4_2k", "Bad eraseblock 17 at 0x00220000"])
    r.lines(r.tool("bbt", img), "Bbt0: block 1023, version 1", "1tbB: block 1022, version 1",
            "bad block 17: factory")


def clearbbt(r):
    """"qrnlnand.cmd=clearbbt" erases the tables and builds them again from
    the factory markers, which now include a block marked since."""
    img = r.path("flash.img")
    r.tool("create", img)
    r.boot("drelm", ["--nand", img])
    r.tool("mark-bad", img, "77")
    r.boot("drelm", ["--nand", img], reject=["Bad eraseblock"])
    r.boot("ktest-nand-clearbbt", ["--nand", img], ending="restart", ktest=True,
           expect=["qrnlnand_default_bbt: gClearBBT=clearbbt, start=7f00000, end=7fe0000",
                   "Erasing flash from 0000000007f00000 to 0000000007fe0000",
                   "Bad block table Bbt0 not found for chip on CS0",
                   "Bad eraseblock 77 at 0x009a0000",
                   "----- Contents of BBT -----", "Bad block at 9a0000"])
    r.lines(r.tool("bbt", img), "Bbt0: block 1023, version 1", "bad block 77: factory")


def power_cut_bbt(r):
    """Power fails while the first table is programmed: the image holds a
    half-written main copy and no mirror; the next boot cannot read that
    copy and builds both tables again."""
    img = r.path("flash.img")
    r.tool("create", img)
    r.boot("drelm", ["--nand", img, "--nand-fault", "cut,after=4"], ending="power-cut",
           expect=["Scanning device for bad blocks"])
    r.lines(r.tool("bbt", img), "Bbt0: block 1023, version 1", "1tbB: not found",
            "table: uncorrectable ECC errors")
    r.boot("drelm", ["--nand", img],
           expect=["Uncorrectable error at offset 7fe0400",
                   "Bad block table Bbt0 not found for chip on CS0",
                   "Scanning device for bad blocks",
                   "Creating 8 MTD partitions on \"qrnlnand\":"])
    out = r.tool("bbt", img)
    r.lines(out, "Bbt0: block 1023, version 1", "1tbB: block 1022, version 1")
    if "bad block" in out or "uncorrectable" in out:
        raise Failure(f"the rebuilt tables are not clean:\n{out}")


def power_cut_ubi(r):
    """docs/emulator.md's worked example: the power fails half-way through
    the 66th program while UBI writes the erase-counter headers of a blank
    flash; the next boot reads that header as an ECC error, attaches all the
    same, creates the root volume and an empty filesystem, and finds no
    init on it."""
    img = r.path("flash.img")
    r.tool("create", img)
    r.boot("drelm", ["--nand", img, "--nand-fault", "cut,after=66,mode=half"], ending="power-cut",
           expect=["UBI: attaching mtd0 to ubi0"])
    r.boot("drelm", ["--nand", img],
           expect=["(ECC error) while reading 64 bytes from PEB",
                   'UBI: attached mtd0 (name "rootfs", size 114 MiB) to ubi0',
                   'UBI: created volume 0 ("rootfs") of 908 LEBs on empty ubi0 for the root filesystem',
                   "UBIFS: default file-system created",
                   "Kernel panic - not syncing: No init found."])


def ubi_image(r):
    """The image pipeline's output: the tool reads ubinize's output back
    exactly, and the kernel reads the UBI headers with their ECC clean."""
    built.need(r.ubi_image)
    ubi = r.ubi_image + ".d/rootfs.ubi"
    with open(ubi, "rb") as f:
        data = f.read()
    out = r.path("export.bin")
    r.tool("export", r.ubi_image, out, "--length", str(len(data)))
    with open(out, "rb") as f:
        if f.read() != data:
            raise Failure("the exported data differ from ubinize's output")
    r.boot("ktest-nand-cs1", ["--nand", r.ubi_image, "--snapshot", "--nand-chip", "cs1:k9f1g08"],
           ending="restart", ktest=True,
           expect=["Bad block table Bbt0 not found for chip on CS0",
                   "qrnlnand test: UBI headers at 0x0 and 0x800 of rootfs"],
           reject=["Uncorrectable error", "Bad eraseblock"])
    r.lines(r.tool("bbt", r.ubi_image), "Bbt0: not found", "1tbB: not found")


SCENARIOS = {f.__name__: f for f in (bbt_blank, factory_bad, bbt_bch4, clearbbt, power_cut_bbt, power_cut_ubi,
                                               ubi_image)}
# The test images a scenario boots beside the product's.
TEST_IMAGES = {"clearbbt": ("ktest-nand-clearbbt",), "ubi_image": ("ktest-nand-cs1",)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--ubi-image", default="")
    ap.add_argument("name", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    # Before any flash image is made: a tree built by make run alone has no test image.
    built.need(args.qsim, args.nandimg)
    built.need_images(args.images, "drelm", *TEST_IMAGES.get(args.name, ()))
    try:
        SCENARIOS[args.name](Runner(args))
    except Failure as e:
        print("FAIL:", e)
        return 1
    print("ok", args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
