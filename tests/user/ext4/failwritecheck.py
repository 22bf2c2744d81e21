#!/usr/bin/env python3
"""Boots the ext4 failed-write test on fresh volumes made by mke2fs on the
partitions of one SATA disk (1 KiB and 2 KiB blocks with a journal, the
same without) and checks the run and the volumes.

  failwritecheck.py --qsim QSIM --image IMAGE --work DIR [--factor N]

--factor multiplies the rounds of each failed write beside the other CPU's
commits (200 or 800 a path; they stop early at a warning).  Every case must
pass, with no kernel report on the console (tools/kernel_reports.py), and e2fsck -fn must find every
volume clean.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402

# (disk, partition start and size in MiB, block size, further mke2fs
# options), in the order of the program's volumes.
VOLUMES = (("sda", (1, 8), 1024, []),
           ("sda", (9, 8), 2048, []),
           ("sda", (17, 6), 1024, ["-O", "^has_journal"]),
           ("sda", (23, 6), 2048, ["-O", "^has_journal"]))
DISKS = (("sda", 30),)
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def add_options(ap):
    ap.add_argument("--factor", type=int, default=1)


def check(args, work):
    disks, volumes = bootcheck.make_disks(work, DISKS, VOLUMES)
    script = os.path.join(work, "factor.script")
    with open(script, "w") as f:
        f.write(f'when "ext4-failed-write: factor?" "{args.factor}\\n"\n')
    console, stderr = bootcheck.boot([args.qsim, "--budget", "20000000000000", "--stop-at-panic", "--script",
                                      script, "--sata0", disks["sda"], args.image])
    problems = bootcheck.judge(console, stderr, ("ext4-failed-write tests: 2 passed, 0 failed", PASSED_INIT))
    problems += bootcheck.fsck_problems(volumes)
    return console, stderr, problems


if __name__ == "__main__":
    sys.exit(bootcheck.main(check, add_options))
