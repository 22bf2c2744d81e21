#!/usr/bin/env python3
"""Boots the ext4 kept-pages test on a SATA disk of two partitions made by
sfdisk and mke2fs (sda1: 8 MiB of 1 KiB blocks, which the program fills;
sda2: 24 MiB of 4 KiB blocks) and checks the run and the volumes.

  keptcheck.py --qsim QSIM --image IMAGE --work DIR

The program must end with "ext4-kept: ok" and no kernel report on the
console, and e2fsck -fn must find both volumes clean.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402
import kernel_reports  # noqa: E402

VOLUMES = (("sda", (1, 8), 1024, []), ("sda", (9, 24), 4096, []))
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def check(args, work):
    disks, volumes = bootcheck.make_disks(work, (("sda", 34),), VOLUMES)
    disk = disks["sda"]
    console, stderr = bootcheck.boot([args.qsim, "--budget", "2000000000000", "--stop-at-panic", "--sata0", disk,
                                      args.image])
    problems = bootcheck.judge(console, stderr, ("ext4-kept: ok", PASSED_INIT))
    problems += bootcheck.fsck_problems(volumes)
    return console, stderr, problems


if __name__ == "__main__":
    sys.exit(bootcheck.main(check))
