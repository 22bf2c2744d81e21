#!/usr/bin/env python3
"""Boots the ext4 data=journal test on fresh volumes made by mke2fs on two
SATA disks (sda: 1 KiB blocks; sdb1: 4 KiB blocks; sdb2: 1 KiB blocks
without extents), cuts their power once the program says so, boots it
again on them and checks both runs and the volumes.

  jdatacheck.py --qsim QSIM --image IMAGE --work DIR

Every row must pass in the first boot and every file the cut left must
hold what was fsync'd in the second, with no kernel report on either
console; e2fsck -fn must then find every volume clean.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402
import kernel_reports  # noqa: E402

# (disk, partition start and size in MiB or None for the whole disk, block
# size, extra mke2fs options), in the order of the program's volumes.
VOLUMES = (("sda", None, 1024, []),
           ("sdb", (1, 16), 4096, []),
           ("sdb", (17, 8), 1024, ["-O", "^extent,^flex_bg,^64bit"]))
DISKS = (("sda", 16), ("sdb", 26))
CUT = "ext4-jdata: cut now"
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def boot(args, work, disks, name, script=None):
    cmd = [args.qsim, "--budget", "200000000000", "--stop-at-panic", "--sata0", disks["sda"],
           "--sata1", disks["sdb"], args.image]
    if script:
        path = os.path.join(work, f"{name}.script")
        with open(path, "w") as f:
            f.write(script)
        cmd[1:1] = ["--script", path]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    ending = stderr.splitlines()[-1] if stderr else ""
    problems = kernel_reports.problems(console, f"{name}: ")
    return console, ending, problems


def make_disks(work):
    return bootcheck.make_disks(work, DISKS, VOLUMES)


def check(args, work):
    disks, volumes = make_disks(work)
    console, ending, problems = boot(args, work, disks, "first boot", f'when "{CUT}" sata cut,after=1\n')
    for text in ("ext4-jdata tests: 3 passed, 0 failed", CUT):
        if text not in console:
            problems.append(f"first boot: console lacks {text!r}")
    if "power-cut" not in ending:
        # Booted again without the cut, the program would run the rows anew.
        problems.append(f"first boot ended as {ending!r}, not in the power cut")
        return console, "", problems
    again, ending, more = boot(args, work, disks, "boot after the cut")
    console += "\n--- boot after the cut ---\n" + again
    problems += more
    for text in ("ext4-jdata recovery tests: 3 passed, 0 failed", PASSED_INIT):
        if text not in again:
            problems.append(f"boot after the cut: console lacks {text!r}")
    problems += bootcheck.fsck_problems(volumes)
    return console, "", problems

if __name__ == "__main__":
    sys.exit(bootcheck.main(check))
