#!/usr/bin/env python3
"""Power cuts during whole-volume updates of UBI on a NAND image file.

  updatecut.py --qsim QSIM --nandimg NANDIMG --image IMAGE --work DIR [--cuts N,N,...]

The first boot formats a blank flash, creates volume "upd" and fills it.
Each further boot reports what the volume holds and updates it to the
other pattern, cut by the emulator at the Nth program or erase; the boot
after that must find one pattern whole or the volume marked damaged.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

CUTS = (1, 3, 6, 9, 20, 60, 100, 140, 180, 220, 600, 2, 120, 160, 600, 40, 90)


def boot(args, nand, extra):
    cmd = [args.qsim, "--budget", "40000000000", "--stop-at-panic", "--nand", nand, *extra, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    last = stderr.splitlines()[-1] if stderr else ""
    return console, last


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", default=",".join(str(c) for c in CUTS))
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    nand = os.path.join(args.work, "flash.nand")
    for suffix in ("", ".chip"):
        if os.path.exists(nand + suffix):
            os.remove(nand + suffix)
    subprocess.run([args.nandimg, "create", nand], check=True, capture_output=True)

    problems = []
    seen = {}
    console, last = boot(args, nand, [])
    if "ubi-upd: created" not in console or "ubi-upd: wrote pattern 0" not in console:
        problems.append(f"first boot: {last}\n{console[-4000:]}")
    for n in [int(c) for c in args.cuts.split(",")] + [0, 0]:
        extra = ["--nand-fault", f"cut,after={n}"] if n else []
        console, last = boot(args, nand, extra)
        bad = [t for t in ("Oops", "UBI assert", "MIXED", "BUG:") if t in console]
        m = re.search(r"ubi-upd: found (pattern \d|damaged)", console)
        if not bad and not m and n and last.startswith("qsim: power-cut"):
            # Cut before the program could look (attaching repairs the
            # flash too); the next boot looks instead.
            print(f"cut after {n}: during start-up")
            continue
        if bad or not m:
            problems.append(f"cut after {n}: found {m.group(1) if m else None}, {bad}, run {last}\n{console[-4000:]}")
            break
        seen[m.group(1)] = seen.get(m.group(1), 0) + 1
        print(f"cut after {n}: found {m.group(1)}; run ended {last}")
    # The cuts must have hit before, during and after updates.
    if not problems and ("damaged" not in seen or len(seen) < 3):
        problems.append(f"the cuts never met every state: {seen}")
    if problems:
        print("\n".join(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
