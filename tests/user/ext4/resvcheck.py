#!/usr/bin/env python3
"""Boots the delayed-allocation accounting test on two fresh SATA volumes
made by mke2fs and checks the run and the volumes.

  resvcheck.py --qsim QSIM --image IMAGE --work DIR

sda: 1 KiB blocks (four to a page); sdb: 4 KiB blocks. The program runs
its table of call sequences and its seeded random mix on each; the run
must pass both cases with no kernel warning, error or oops on the console,
and e2fsck -fn must find both volumes clean afterwards.
"""
import argparse
import os
import shutil
import subprocess
import sys

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
VOLUMES = (("sda", 1024, 16), ("sdb", 4096, 32))  # name, block size, MiB
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def mkfs(path, bsize, mib):
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    proc = subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize),
                           "-E", "lazy_itable_init=0,root_owner=0:0,nodiscard", path],
                          capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"mke2fs: {proc.stdout}{proc.stderr}")


def check(args, work):
    disks = []
    for name, bsize, mib in VOLUMES:
        disk = os.path.join(work, f"{name}.img")
        mkfs(disk, bsize, mib)
        disks.append(disk)
    cmd = [args.qsim, "--budget", "2000000000000", "--stop-at-panic", "--sata0", disks[0], "--sata1", disks[1],
           args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic")
    for bad in ("Oops", "WARNING:", "BUG:", "EXT4-fs error", "EXT4-fs warning", "bad page state"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    for text in ("ext4-resv tests: 2 passed, 0 failed", PASSED_INIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    for disk in disks:
        proc = subprocess.run([E2FSCK, "-fn", disk], capture_output=True, text=True)
        if proc.returncode:
            problems.append(f"e2fsck -fn {os.path.basename(disk)}: exit {proc.returncode}:\n"
                            f"{proc.stdout}{proc.stderr}")
    return console, stderr, problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    console, stderr, problems = check(args, args.work)
    with open(os.path.join(args.work, "console.txt"), "w") as f:
        f.write(console)
    if problems:
        print(console[-20000:])
        print(stderr[-2000:])
        print("\n".join(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
