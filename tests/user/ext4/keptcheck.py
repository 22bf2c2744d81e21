#!/usr/bin/env python3
"""Boots the ext4 kept-pages test on a SATA disk of two partitions made by
sfdisk and mke2fs (sda1: 8 MiB of 1 KiB blocks, which the program fills;
sda2: 24 MiB of 4 KiB blocks) and checks the run and the volumes.

  keptcheck.py --qsim QSIM --image IMAGE --work DIR

The program must end with "ext4-kept: ok" and no kernel report on the
console, and e2fsck -fn must find both volumes clean.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
SFDISK = shutil.which("sfdisk") or "/sbin/sfdisk"
MIB = 1 << 20
PARTITIONS = (((1, 8), 1024), ((9, 24), 4096))  # (start and size in MiB), block size
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
REPORTS = ("Oops", "Unable to handle kernel", "Kernel bug", "WARNING:", "BUG:", "EXT4-fs error",
           "EXT4-fs warning", "Data will be lost", "bad page state", "INFO: rcu", "blocked for more than")


def check(args, work):
    disk = os.path.join(work, "sda.img")
    with open(disk, "wb") as f:
        f.truncate(34 * MIB)
    subprocess.run([SFDISK, "-q", disk], check=True, capture_output=True, text=True,
                   input="label: dos\n" + "".join(f"start={start * MIB // 512}, size={size * MIB // 512}, type=83\n"
                                                  for (start, size), _ in PARTITIONS))
    volumes = []
    for (start, size), bsize in PARTITIONS:
        subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize), "-E",
                        f"lazy_itable_init=0,root_owner=0:0,nodiscard,offset={start * MIB}", disk, f"{size * 1024}k"],
                       check=True, capture_output=True)
        volumes.append(f"{disk}?offset={start * MIB}")
    proc = subprocess.run([args.qsim, "--budget", "2000000000000", "--stop-at-panic", "--sata0", disk, args.image],
                          stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = [f"console has {bad!r}" for bad in REPORTS if bad in console]
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic")
    for text in ("ext4-kept: ok", PASSED_INIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    for volume in volumes:
        fsck = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
        if fsck.returncode:
            problems.append(f"e2fsck -fn {os.path.basename(volume)}: exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")
    return console, stderr, problems


if __name__ == "__main__":
    sys.exit(bootcheck.main(check))
