#!/usr/bin/env python3
"""A NOR bank backed by an image file, written in place by the kernel and
kept across boots, and left alone under --snapshot.  The test program
(user-nor's /init) counts its boots in the bank.

  persist.py --qsim QSIM --image KERNEL.elf --work DIR [-- QSIM-OPTIONS...]
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

BANK = 8 << 20
COUNTER = 0x7F0000
MAGIC = b"NORCOUNT"


def boot(args, image, *extra):
    cmd = [args.qsim, "--budget", "20000000000", "--stop-at-panic", "--nor", image] + args.simargs + list(extra)
    proc = subprocess.run(cmd + [args.image], stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace")
    last = proc.stderr.decode("utf-8", "replace").strip().splitlines()[-1:]
    if last != ["qsim: panic"] or "nor tests: 4 passed, 0 failed" not in console:
        print(console[-6000:])
        raise SystemExit(f"FAIL: the run ended as {last} without every case passing")
    m = re.search(r"nor: boot (\d+) of this bank", console)
    return int(m.group(1)) if m else None


def expect_bank(image, boots):
    with open(image, "rb") as f:
        data = f.read()
    want = bytearray(b"\xff" * BANK)
    want[COUNTER:COUNTER + 8] = MAGIC
    want[COUNTER + 8:COUNTER + 8 + 2 * boots] = b"\0" * (2 * boots)
    if len(data) != BANK:
        raise SystemExit(f"FAIL: the image holds {len(data)} bytes, not {BANK}")
    if data != bytes(want):
        first = next(i for i in range(BANK) if data[i] != want[i])
        raise SystemExit(f"FAIL: the image differs from {boots} counted boots at offset {first:#x}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("simargs", nargs="*")
    args = ap.parse_args()
    built.need(args.image)

    os.makedirs(args.work, exist_ok=True)
    image = os.path.join(args.work, "nor.img")
    # An empty file is a fresh, erased bank.
    open(image, "wb").close()

    for n in (1, 2):
        if boot(args, image) != n:
            raise SystemExit(f"FAIL: boot {n} did not find the count of the boots before")
        expect_bank(image, n)
    if boot(args, image, "--snapshot") != 3:
        raise SystemExit("FAIL: a snapshot does not start from the image")
    expect_bank(image, 2)
    if boot(args, image) != 3:
        raise SystemExit("FAIL: the snapshot's boot was kept")
    print("qsim: panic (four boots of one NOR image)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
