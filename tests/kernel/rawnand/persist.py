#!/usr/bin/env python3
"""The raw NAND chip behind an image file across boots: the bad-block
tables written at the first boot are found at the next (and checked in the
file), an unreadable main table is rebuilt from the mirror and two
unreadable tables from the factory markers, and UBI
attaches the device each time: formatted when blank, and from an image
that Debian's ubinize made, laid out here with the layer's software ECC.

  persist.py --qsim QSIM --image KERNEL.elf --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

PAGE, OOB, PAGES_PER_BLOCK, BLOCKS = 2048, 64, 64, 1024
STRIDE = PAGE + OOB
MAIN_PAGE, MIRROR_PAGE = 1023 * PAGES_PER_BLOCK, 1022 * PAGES_PER_BLOCK


def boot(args, image, *extra):
    cmd = [args.qsim, "--budget", "20000000000", "--stop-at-panic", "--raw-nand", image + ",chip=k9f1g08"]
    proc = subprocess.run(cmd + list(extra) + [args.image], stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace")
    last = proc.stderr.decode("utf-8", "replace").strip().splitlines()[-1:]
    if last != ["qsim: panic"]:
        print(console[-6000:])
        raise SystemExit(f"FAIL: the run ended as {last}")
    for report in ("Oops", "WARNING:", "BUG:"):
        if report in console:
            print(console[-6000:])
            raise SystemExit(f"FAIL: kernel report {report!r} on the console")
    return console


def need(console, what, *lines):
    at = 0
    for line in lines:
        found = console.find(line, at)
        if found < 0:
            print(console[-6000:])
            raise SystemExit(f"FAIL: {what}: the console lacks {line!r} (in this order)")
        at = found + len(line)


def refuse(console, what, *lines):
    for line in lines:
        if line in console:
            print(console[-6000:])
            raise SystemExit(f"FAIL: {what}: the console shows {line!r}")


def page(image, n):
    with open(image, "rb") as f:
        f.seek(n * STRIDE)
        return bytes(b ^ 0xFF for b in f.read(STRIDE))


def check_tables(image, version):
    for n, pattern in ((MAIN_PAGE, b"Bbt0"), (MIRROR_PAGE, b"1tbB")):
        p = page(image, n)
        if p[PAGE + 8:PAGE + 13] != pattern + bytes([version]):
            raise SystemExit(f"FAIL: page {n} carries {p[PAGE + 8:PAGE + 13]!r}, not the table {pattern!r} v{version}")
        # Two bits per block: block 5 bad from the factory, the others good.
        if p[0] != 0xFF or p[1] != 0xF3 or p[2:256] != b"\xff" * 254:
            raise SystemExit(f"FAIL: the table in page {n} reads {p[:4].hex()}...")


def hamming(step):
    """The 3 code bytes of a 256-byte step: inverted line and column parities."""
    odd, col = 0, 0
    for i, b in enumerate(step):
        col ^= b
        if bin(b).count("1") & 1:
            odd ^= i
    total = bin(col).count("1") & 1

    def line_byte(first):
        out = 0
        for m in range(4):
            p1 = (odd >> (first + m)) & 1
            p0 = p1 ^ total
            out |= (p0 ^ 1) << (2 * m) | (p1 ^ 1) << (2 * m + 1)
        return out

    def par(mask):
        return (bin(col & mask).count("1") & 1) ^ 1

    c2 = par(0xF0) << 7 | par(0x0F) << 6 | par(0xCC) << 5 | par(0x33) << 4 | par(0xAA) << 3 | par(0x55) << 2 | 3
    return bytes([line_byte(4), line_byte(0), c2])


def lay_out(ubi, image):
    """Pages of the ubinize output with their ECC bytes at OOB 40 to 63."""
    with open(image, "r+b") as f:
        for n in range(len(ubi) // PAGE):
            data = ubi[n * PAGE:(n + 1) * PAGE]
            if data == b"\xff" * PAGE:
                continue
            oob = bytearray(b"\xff" * OOB)
            for s in range(PAGE // 256):
                oob[40 + 3 * s:43 + 3 * s] = hamming(data[256 * s:256 * (s + 1)])
            f.seek(n * STRIDE)
            f.write(bytes(b ^ 0xFF for b in data + bytes(oob)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    image = os.path.join(args.work, "raw.img")

    c = boot(args, image, "--raw-nand-fault", "bad,block=5")
    need(c, "first boot", "Bad block table not found for chip 0", "Scanning device for bad blocks",
         "Bad eraseblock 5 at 0x0000000a0000", "Bad block table written to 0x000007fe0000, version 0x01",
         "Bad block table written to 0x000007fc0000, version 0x01", "UBI: empty MTD device detected",
         '(name "rawnand", size 128 MiB) to ubi0')
    check_tables(image, 1)

    c = boot(args, image)
    need(c, "second boot", "Bad block table found at page 65472, version 0x01",
         "Bad block table found at page 65408, version 0x01", "nand_read_bbt: bad block at 0x0000000a0000",
         '(name "rawnand", size 128 MiB) to ubi0')
    refuse(c, "second boot", "Scanning device for bad blocks", "Bad block table written",
           "UBI: empty MTD device detected")

    c = boot(args, image, "--raw-nand-fault", f"flip,page={MAIN_PAGE},bits=2")
    need(c, "unreadable main table", "Bad block table found at page 65472, version 0x01",
         "nand_bbt: ECC error in BBT at 0x000007fe0000", "Bad block table written to 0x000007fe0000, version 0x01",
         '(name "rawnand", size 128 MiB) to ubi0')
    refuse(c, "unreadable main table", "Scanning device for bad blocks", "UBI: empty MTD device detected")
    check_tables(image, 1)

    # Both copies unreadable: the markers are scanned again and both written.
    c = boot(args, image, "--raw-nand-fault", f"flip,page={MAIN_PAGE},bits=2",
             "--raw-nand-fault", f"flip,page={MIRROR_PAGE},bits=2")
    need(c, "both tables unreadable", "nand_bbt: ECC error in BBT at 0x000007fe0000",
         "nand_bbt: ECC error in BBT at 0x000007fc0000", "Scanning device for bad blocks",
         "Bad eraseblock 5 at 0x0000000a0000", "Bad block table written to 0x000007fe0000, version 0x01",
         "Bad block table written to 0x000007fc0000, version 0x01", '(name "rawnand", size 128 MiB) to ubi0')
    refuse(c, "both tables unreadable", "UBI: empty MTD device detected")
    check_tables(image, 1)

    # A volume made by ubinize, attached and grown over the device.
    cfg = os.path.join(args.work, "ubi.ini")
    vol = os.path.join(args.work, "vol.bin")
    with open(vol, "wb") as f:
        f.write(bytes((i * 7 + (i >> 8)) & 0xFF for i in range(300000)))
    with open(cfg, "w") as f:
        f.write(f"[data]\nmode=ubi\nimage={vol}\nvol_id=0\nvol_size=4MiB\nvol_type=dynamic\n"
                "vol_name=data\nvol_flags=autoresize\n")
    ubi = os.path.join(args.work, "out.ubi")
    subprocess.run(["ubinize", "-o", ubi, "-p", "128KiB", "-m", "2048", "-s", "512", cfg], check=True)
    fixture = os.path.join(args.work, "ubinize.img")
    with open(image + ".chip") as f:
        desc = [l if not l.startswith("factory-bad") else "factory-bad" for l in f.read().splitlines()]
    with open(fixture + ".chip", "w") as f:
        f.write("\n".join(desc) + "\n")
    with open(fixture, "wb") as f:
        f.truncate(STRIDE * PAGES_PER_BLOCK * BLOCKS)
    with open(ubi, "rb") as f:
        lay_out(f.read(), fixture)
    c = boot(args, fixture)
    need(c, "ubinize image", "Bad block table written to 0x000007fe0000, version 0x01",
         'volume 0 ("data") re-sized from 33 to 1016 LEBs', '(name "rawnand", size 128 MiB) to ubi0',
         "user volume: 1")
    refuse(c, "ubinize image", "UBI: empty MTD device detected", "UBI error", "ECC error", "uncorrectable")
    print("qsim: panic (five boots of raw NAND images)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
