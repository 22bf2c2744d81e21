#!/usr/bin/env python3
"""Boots the ext4 data=journal test on two fresh SATA disks made by mke2fs
(sda: 1 KiB blocks, sdb: 4 KiB blocks), cuts their power once the program
says so, boots it again on them and checks both runs and the volumes.

  jdatacheck.py --qsim QSIM --image IMAGE --work DIR

Every row must pass in the first boot and every file the cut left must
hold what was fsync'd in the second, with no kernel report on either
console; e2fsck -fn must then find both volumes clean.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
DISKS = (("sda", 1024), ("sdb", 4096))
CUT = "ext4-jdata: cut now"
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
REPORTS = ("Oops", "Unable to handle kernel", "Kernel bug", "WARNING:", "BUG:", "EXT4-fs error",
           "EXT4-fs warning", "JBD2: Spotted dirty", "bad page state")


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
    problems = [f"{name}: console has {bad!r}" for bad in REPORTS if bad in console]
    return console, ending, problems


def check(args, work):
    disks = {}
    for name, bsize in DISKS:
        disks[name] = os.path.join(work, f"{name}.img")
        with open(disks[name], "wb") as f:
            f.truncate(16 << 20)
        subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize),
                        "-E", "lazy_itable_init=0,root_owner=0:0,nodiscard", disks[name]],
                       check=True, capture_output=True)
    console, ending, problems = boot(args, work, disks, "first boot", f'when "{CUT}" sata cut,after=1\n')
    for text in ("ext4-jdata tests: 2 passed, 0 failed", CUT):
        if text not in console:
            problems.append(f"first boot: console lacks {text!r}")
    if "power-cut" not in ending:
        problems.append(f"first boot ended as {ending!r}, not in the power cut")
    again, ending, more = boot(args, work, disks, "boot after the cut")
    console += "\n--- boot after the cut ---\n" + again
    problems += more
    for text in ("ext4-jdata recovery tests: 2 passed, 0 failed", PASSED_INIT):
        if text not in again:
            problems.append(f"boot after the cut: console lacks {text!r}")
    for name, path in disks.items():
        fsck = subprocess.run([E2FSCK, "-fn", path], capture_output=True, text=True)
        if fsck.returncode:
            problems.append(f"e2fsck -fn {name}: exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")
    return console, "", problems


if __name__ == "__main__":
    sys.exit(bootcheck.main(check))
