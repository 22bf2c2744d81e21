#!/usr/bin/env python3
"""Direct reads of a file into its own shared mapping on ext4 without
delayed allocation, on volumes of 1 KiB and 4 KiB blocks made by mke2fs
on the whole first SATA disk (ext4_dio_own_test.cpp says what each case
checks).  The script fails the disk's next write command and its retries
when the second case says so.  Every case must pass, no kernel report may
appear, and e2fsck -fn must find each volume clean.

  diowncheck.py --qsim QSIM --image ELF --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
SUMMARY = "ext4-dio-own tests: 2 passed, 0 failed"
# WRITE DMA EXT, which the disk of this size is written with, and the
# retries of the error handler.
SCRIPT = 'when "ext4-dio-own: the next write fails" sata error,cmd=0x35,count=6\n'


def check(args, bsize):
    disk = os.path.join(args.work, f"b{bsize}.img")
    with open(disk, "wb") as f:
        f.truncate(32 * 1024 * 1024)
    subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize), disk], check=True)
    script = os.path.join(args.work, "fail-write.script")
    with open(script, "w") as f:
        f.write(SCRIPT)
    proc = subprocess.run([args.qsim, "--budget", "400000000000", "--stop-at-panic", "--sata0", disk,
                           "--script", script, args.image], stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(disk + ".console", "w") as f:
        f.write(console)
    problems = [f"{bsize}: {line.strip()}" for line in console.splitlines()
                if any(t in line for t in ("FAILED", "check failed", "both succeeded", "after a remount byte"))]
    for text in (SUMMARY, "ext4-dio-own: umount 0"):
        if text not in console:
            problems.append(f"{bsize}: console lacks {text!r}")
    for bad in ("Oops", "WARNING:", "BUG:", "Kernel bug", "EXT4-fs error"):
        if bad in console:
            problems.append(f"{bsize}: console has {bad!r}")
    fsck = subprocess.run([E2FSCK, "-fn", disk], capture_output=True)
    if fsck.returncode != 0:
        problems.append(f"{bsize}: e2fsck -fn exits {fsck.returncode}: "
                        + fsck.stdout.decode("utf-8", "replace")[-500:])
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    problems = []
    for bsize in (1024, 4096):
        problems += check(args, bsize)
    for p in problems:
        print(p)
    print("ext4-dio-own:", "FAIL" if problems else "ok", f"({args.work})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
