#!/usr/bin/env python3
"""Boots the ext4 race test on fresh volumes made by mke2fs on two SATA
disks and checks the run and the volumes.

  racecheck.py --qsim QSIM --image IMAGE --work DIR

The program's rows must all pass with no kernel report on the console
(oops, BUG, warning, error, stall), and e2fsck -fn must find every volume
clean afterwards.  Given the "-trunc1" image, the power fails at a few
write commands while the program cuts scattered files, and the boot after
each cut must find every volume clean once mounted and unmounted.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402
import kernel_reports  # noqa: E402

# sda: 1 KiB blocks; sdb1: 4 KiB blocks; sdb2: a small volume of 1 KiB
# blocks that the test fills; sdb3: 1 KiB blocks without extents.  (disk,
# partition start and size in MiB or None for the whole disk, block size,
# further mke2fs options)
VOLUMES = (("sda", None, 1024, []), ("sdb", (1, 24), 4096, []), ("sdb", (25, 8), 1024, []),
           ("sdb", (33, 6), 1024, ["-O", "^extent,^flex_bg,^64bit"]))
DISKS = (("sda", 16), ("sdb", 40))
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def make_disks(work):
    return bootcheck.make_disks(work, DISKS, VOLUMES)


def check(args, work):
    disks, volumes = make_disks(work)
    cmd = [args.qsim, "--budget", "2000000000000", "--stop-at-panic", "--sata0", disks["sda"],
           "--sata1", disks["sdb"], args.image]
    console, stderr = bootcheck.boot(cmd)
    problems = bootcheck.judge(console, stderr, (f"ext4-race tests: {args.rows} passed, 0 failed", PASSED_INIT))
    problems += bootcheck.fsck_problems(volumes)
    return console, stderr, problems


# Where the power fails in the truncation run: the round whose cut is
# under way (odd rounds cut the whole double-indirect tree, even ones one
# indirect block in its middle) and the write commands after its start.
TRUNC_CUTS = ((1, 2), (1, 12), (1, 30), (2, 8), (2, 20), (3, 20))


def check_trunc_cuts(args, work):
    """The image given is the cutting one ("...-trunc1.elf"); the boot after
    each cut runs its "-trunc2" sibling, which mounts the volumes, reads the
    kept blocks back and unmounts them; e2fsck -fn must find every volume
    clean."""
    replay = args.image.replace("-trunc1.elf", "-trunc2.elf")
    console, stderr, problems = "", "", []
    for round_, after in TRUNC_CUTS:
        where = os.path.join(work, f"cut-{round_}-{after}")
        os.makedirs(where)
        disks, volumes = make_disks(where)
        drives = ["--sata0", disks["sda"], "--sata1", disks["sdb"]]
        script = os.path.join(where, "cut.script")
        with open(script, "w") as f:
            f.write(f'when "ext4-race: laid out {round_}" sata cut,after={after},mode=lose\n')
        for image, extra, ending in ((args.image, ["--script", script], "power-cut"), (replay, [], "panic")):
            proc = subprocess.run([args.qsim, "--budget", "2000000000000", "--stop-at-panic", *drives, *extra, image],
                                  stdin=subprocess.DEVNULL, capture_output=True)
            text = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
            err = proc.stderr.decode("utf-8", "replace").strip()
            console += f"\n=== round {round_}, cut after {after} writes: {os.path.basename(image)} ===\n" + text
            stderr += err + "\n"
            last = err.splitlines()[-1] if err else ""
            if not last.startswith("qsim: " + ending):
                problems.append(f"cut {round_}/{after}: {os.path.basename(image)} ended as {last!r}, expected {ending!r}")
            problems += kernel_reports.problems(text, f"cut {round_}/{after}: ", after_cut=True)
        if "ext4-race: replay ok" not in text:
            problems.append(f"cut {round_}/{after}: the boot after the cut did not end its checks")
        problems += bootcheck.fsck_problems(volumes, f"cut {round_}/{after}: ")
        if not problems:
            shutil.rmtree(where)
    print(f"{console.count('truncate cleaned up')} of {len(TRUNC_CUTS)} cuts fell inside a truncation")
    return console, stderr, problems


def options(ap):
    # The rows the image runs, the umount among them ("race_only=" runs one).
    ap.add_argument("--rows", type=int, default=13)


if __name__ == "__main__":
    sys.exit(bootcheck.main(lambda args, work: (check_trunc_cuts if args.image.endswith("-trunc1.elf")
                                                else check)(args, work), options))
