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

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
SFDISK = shutil.which("sfdisk") or "/sbin/sfdisk"
MIB = 1 << 20
# sda: 1 KiB blocks; sdb1: 4 KiB blocks; sdb2: a small volume of 1 KiB
# blocks that the test fills; sdb3: 1 KiB blocks without extents.  (disk,
# partition start and size in MiB or None for the whole disk, block size,
# further mke2fs options)
VOLUMES = (("sda", None, 1024, []), ("sdb", (1, 24), 4096, []), ("sdb", (25, 8), 1024, []),
           ("sdb", (33, 6), 1024, ["-O", "^extent,^flex_bg,^64bit"]))
DISKS = (("sda", 16), ("sdb", 40))
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
REPORTS = ("Oops", "Unable to handle kernel", "Kernel bug", "WARNING:", "BUG:", "EXT4-fs error",
           "EXT4-fs warning", "Data will be lost", "bad page state", "INFO: rcu", "blocked for more than")


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")


def make_disks(work):
    """Makes the disk images and their volumes; returns the disks' paths and
    the volumes as e2fsck names them (path, with ?offset= for a partition)."""
    disks, volumes = {}, []
    for name, mib in DISKS:
        disks[name] = os.path.join(work, f"{name}.img")
        with open(disks[name], "wb") as f:
            f.truncate(mib * MIB)
    run([SFDISK, "-q", disks["sdb"]], input="label: dos\n" + "".join(
        f"start={part[0] * MIB // 512}, size={part[1] * MIB // 512}, type=83\n"
        for disk, part, _, _ in VOLUMES if part))
    for disk, part, bsize, options in VOLUMES:
        where = [f"offset={part[0] * MIB}"] if part else []
        run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize), *options,
             "-E", ",".join(["lazy_itable_init=0", "root_owner=0:0", "nodiscard", *where]), disks[disk],
             *([f"{part[1] * 1024}k"] if part else [])])
        volumes.append(disks[disk] + (f"?offset={part[0] * MIB}" if part else ""))
    return disks, volumes


def check(args, work):
    disks, volumes = make_disks(work)
    cmd = [args.qsim, "--budget", "2000000000000", "--stop-at-panic", "--sata0", disks["sda"],
           "--sata1", disks["sdb"], args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic")
    for bad in REPORTS:
        if bad in console:
            problems.append(f"console has {bad!r}")
    for text in (f"ext4-race tests: {args.rows} passed, 0 failed", PASSED_INIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    for volume in volumes:
        proc = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
        if proc.returncode:
            problems.append(f"e2fsck -fn {os.path.basename(volume)}: exit {proc.returncode}:\n"
                            f"{proc.stdout}{proc.stderr}")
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
            for bad in REPORTS:
                if bad in text:
                    problems.append(f"cut {round_}/{after}: console has {bad!r}")
        if "ext4-race: replay ok" not in text:
            problems.append(f"cut {round_}/{after}: the boot after the cut did not end its checks")
        for volume in volumes:
            proc = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
            if proc.returncode:
                problems.append(f"cut {round_}/{after}: e2fsck -fn {os.path.basename(volume)}: exit {proc.returncode}:\n"
                                f"{proc.stdout}{proc.stderr}")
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
