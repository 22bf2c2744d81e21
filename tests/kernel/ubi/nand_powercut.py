#!/usr/bin/env python3
"""Power cuts on the emulated NAND: UBI attach must survive every cut point.

  nand_powercut.py --qsim QSIM --nandimg NANDIMG --image IMAGE --work DIR (used without /dev/shm)
                   [--first N] [--last N] [--stride N]

IMAGE is the write-load test image (nand_load_test.cpp). A first boot on a
blank image formats the flash, creates the volume and runs the load; that
image is the base. For each cut point N the base is copied, booted with the
power failing during the Nth NAND program or erase, and booted again
without a cut: that boot must attach, find every LEB complete and run the
load again.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


def boot(args, nand, extra=()):
    cmd = [args.qsim, "--budget", "40000000000", "--nand", nand, *extra, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace")
    stderr = proc.stderr.decode("utf-8", "replace").strip().splitlines()
    last = stderr[-1] if stderr else ""
    m = re.match(r"qsim: (\S+)", last)
    return (m.group(1) if m else None), console


def passed(ending, console):
    m = re.search(r"(\d+) passed, (\d+) failed", console)
    return ending == "restart" and m is not None and int(m.group(1)) > 0 and m.group(2) == "0"


def copy_image(src, dst):
    # The images are sparse: 128 MiB of mostly holes.
    for suffix in ("", ".chip"):
        if os.path.exists(dst + suffix):
            os.unlink(dst + suffix)
        subprocess.run(["cp", "--sparse=always", src + suffix, dst + suffix], check=True)


def cut_point(args, base, n):
    """The boot cut at the nth operation on a copy of base, then the boot
    after it: ("restart" when the first ended before the cut, "not cut",
    "failed" or "passed"), how the boot that decided it ended, its console."""
    cut = os.path.join(args.work, f"cut-{n}.nand")
    copy_image(base, cut)
    try:
        ending, console = boot(args, cut, ["--nand-fault", f"cut,after={n}"])
        if ending == "restart":
            return "restart", ending, console
        if ending != "power-cut":
            return "not cut", ending, console
        ending, console = boot(args, cut)
        return ("passed" if passed(ending, console) else "failed"), ending, console
    finally:
        for suffix in ("", ".chip"):
            if os.path.exists(cut + suffix):
                os.unlink(cut + suffix)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--first", type=int, default=1)
    ap.add_argument("--last", type=int, default=400)
    ap.add_argument("--stride", type=int, default=28)
    args = ap.parse_args()
    built.need(args.image)

    # The images are rewritten for every cut point: memory is the place.
    if os.path.isdir("/dev/shm"):
        args.work = tempfile.mkdtemp(prefix="ubi-nand-powercut-", dir="/dev/shm")
    os.makedirs(args.work, exist_ok=True)
    base = os.path.join(args.work, "base.nand")
    for f in (base, base + ".chip"):
        if os.path.exists(f):
            os.unlink(f)
    subprocess.run([args.nandimg, "create", base], check=True, stdout=subprocess.DEVNULL)
    ending, console = boot(args, base)
    if not passed(ending, console):
        print(console)
        print(f"FAIL: the first boot on a blank flash ended as {ending}")
        return 1

    failures = points = 0
    todo = list(range(args.first, args.last + 1, args.stride))
    # Two cut points at a time, each on a copy of its own, taken in order.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        while todo:
            batch, todo = todo[:2], todo[2:]
            results = list(pool.map(lambda n: cut_point(args, base, n), batch))
            ended = False
            for n, (kind, ending, console) in zip(batch, results):
                if kind == "restart":
                    # The boot needed fewer operations: no later point cuts either.
                    ended = True
                    break
                if kind == "not cut":
                    print(console)
                    print(f"FAIL: cut point {n}: the run ended as {ending}, not by the cut")
                    failures += 1
                    continue
                points += 1
                if kind == "failed":
                    print(console)
                    print(f"FAIL: cut point {n}: the boot after the cut ended as {ending}")
                    failures += 1
            if ended:
                break
    print(f"NAND power cuts: {points} cut points, {failures} failed")
    shutil.rmtree(args.work, ignore_errors=True)
    return 1 if failures or points == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
