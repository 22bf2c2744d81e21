#!/usr/bin/env python3
"""A journal commit that fails on the disk while nothing waits for it, on
a volume of 1 KiB blocks made by mke2fs on the whole first SATA disk, and
one without a journal on the second (ext4_commit_fail_test.cpp says what
the cases check).  The script fails the disk's second write command from
when the first case says so (the first is the journal's superblock) and
its retries.  The cases must pass, the journal must abort, and no kernel
report may appear.

  commitfailcheck.py --qsim QSIM --image ELF --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
SUMMARY = "ext4-commit-fail tests: 3 passed, 0 failed"
# WRITE DMA, which the short writes of a commit go with: the commit's
# first block after the journal's superblock, and the retries of the error
# handler.
SCRIPT = 'when "ext4-commit-fail: the next write fails" sata error,cmd=0xca,after=2,count=6\n'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    disk = os.path.join(args.work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(32 * 1024 * 1024)
    subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024", disk], check=True)
    plain = os.path.join(args.work, "nojournal.img")
    with open(plain, "wb") as f:
        f.truncate(8 * 1024 * 1024)
    subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-b", "1024", plain], check=True)
    script = os.path.join(args.work, "fail-write.script")
    with open(script, "w") as f:
        f.write(SCRIPT)
    proc = subprocess.run([args.qsim, "--budget", "200000000000", "--stop-at-panic", "--sata0", disk, "--sata1", plain,
                           "--script", script, args.image], stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(disk + ".console", "w") as f:
        f.write(console)
    problems = [line.strip() for line in console.splitlines()
                if any(t in line for t in ("FAILED", "check failed", "fsync succeeded", "syncfs succeeded"))]
    for text in (SUMMARY, "Aborting journal on device sda"):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    for bad in ("Oops", "WARNING:", "BUG:", "Kernel bug"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    for p in problems:
        print(p)
    print("ext4-commit-fail:", "FAIL" if problems else "ok", f"({args.work})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
