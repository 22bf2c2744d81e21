#!/usr/bin/env python3
"""Transfers into a page of an ext4 file that was pinned before the file
grew over it, on volumes of 1 KiB blocks made by mke2fs on the whole
first SATA disk and, with inline data, the second, mounted with delayed
allocation and then "nodelalloc" (ext4_pin_test.cpp says
what each case checks).  Every case must pass, no kernel report may
appear, and e2fsck -fn must find both volumes clean.

  pincheck.py --qsim QSIM --image ELF --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
SUMMARY = "ext4-pin tests: 14 passed, 0 failed"
LOSS = "stored into through a pinned page"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    disk = os.path.join(args.work, "b1024.img")
    inline = os.path.join(args.work, "inline.img")
    for image, options in ((disk, []), (inline, ["-O", "inline_data", "-I", "256"])):
        with open(image, "wb") as f:
            f.truncate(16 * 1024 * 1024)
        subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024"] + options + [image], check=True)
    proc = subprocess.run([args.qsim, "--budget", "400000000000", "--stop-at-panic", "--sata0", disk,
                           "--sata1", inline, args.image], stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(disk + ".console", "w") as f:
        f.write(console)
    problems = [line.strip() for line in console.splitlines()
                if line.startswith("    ") or "FAILED" in line]
    for text in (SUMMARY, "ext4-pin: umount 0"):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    for bad in ("Oops", "WARNING:", "BUG:", "Kernel bug", "EXT4-fs error"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    # Only the full volume's loss may be reported, and it must be.
    warnings = [line for line in console.splitlines() if "EXT4-fs warning" in line]
    problems += [f"console has {line.strip()!r}" for line in warnings if LOSS not in line]
    if not any(LOSS in line for line in warnings):
        problems.append(f"console lacks a warning with {LOSS!r}")
    for image in (disk, inline):
        fsck = subprocess.run([E2FSCK, "-fn", image], capture_output=True)
        if fsck.returncode != 0:
            problems.append(f"e2fsck -fn {os.path.basename(image)} exits {fsck.returncode}: "
                            + fsck.stdout.decode("utf-8", "replace")[-500:])
    for p in problems:
        print(p)
    print("ext4-pin:", "FAIL" if problems else "ok", f"({args.work})")
    if not problems:
        os.remove(disk)
        os.remove(inline)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
