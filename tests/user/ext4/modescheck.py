#!/usr/bin/env python3
"""Boots the ext4 data-mode test once per data mode and seed on fresh
volumes made by mke2fs on two SATA disks and checks each run and its
volumes.

  modescheck.py --qsim QSIM --image IMAGE --work DIR [--modes LIST]
                [--seeds FIRST:LAST] [--ms MS] [--rounds N]

Each boot must end its rows with "0 failed" and no kernel report on the
console (oops, BUG, warning, ext4 or journal error, stall), and e2fsck -fn
must find every volume clean afterwards.  A line per boot gives the mode,
the seed, the rounds and what came of them.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
SFDISK = shutil.which("sfdisk") or "/sbin/sfdisk"
MIB = 1 << 20
MODES = ("ordered", "journal", "writeback", "nodelalloc")
# In the order of the program's volumes: sda 1 KiB blocks; sdb1 4 KiB;
# sdb2 1 KiB in 16 KiB clusters; sdb3 1 KiB without extents or metadata
# checksums.  (disk, partition start and size in MiB or None for the whole
# disk, block size, further mke2fs options)
VOLUMES = (("sda", None, 1024, []),
           ("sdb", (1, 24), 4096, []),
           ("sdb", (25, 16), 1024, ["-O", "bigalloc", "-C", "16384"]),
           ("sdb", (41, 8), 1024, ["-O", "^extent,^flex_bg,^64bit,^metadata_csum"]))
DISKS = (("sda", 16), ("sdb", 50))
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
REPORTS = ("Oops", "Unable to handle kernel", "Kernel bug", "WARNING:", "BUG:", "Assertion failure",
           "EXT4-fs error", "EXT4-fs warning", "JBD2: Spotted dirty", "Data will be lost", "bad page state",
           "INFO: rcu", "blocked for more than")


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")


def make_disks(work):
    """The disk images and their volumes as e2fsck names them."""
    disks, volumes = {}, []
    for name, mib in DISKS:
        disks[name] = os.path.join(work, f"{name}.img")
        with open(disks[name], "wb") as f:
            f.truncate(mib * MIB)
    run([SFDISK, "-q", disks["sdb"]], input="label: dos\n" + "".join(
        f"start={part[0] * MIB // 512}, size={part[1] * MIB // 512}, type=83\n"
        for _, part, _, _ in VOLUMES if part))
    for disk, part, bsize, options in VOLUMES:
        where = [f"offset={part[0] * MIB}"] if part else []
        run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize), *options,
             "-E", ",".join(["lazy_itable_init=0", "root_owner=0:0", "nodiscard", *where]), disks[disk],
             *([f"{part[1] * 1024}k"] if part else [])])
        volumes.append(disks[disk] + (f"?offset={part[0] * MIB}" if part else ""))
    return disks, volumes


def boot(args, where, mode, seed):
    """One boot in one mode; returns its console and the problems found."""
    os.makedirs(where)
    disks, volumes = make_disks(where)
    script = os.path.join(where, "orders.script")
    with open(script, "w") as f:
        f.write(f'when "ext4-modes: orders?" "{mode} {seed} {args.ms} {args.rounds}\\n"\n')
    cmd = [args.qsim, "--budget", "20000000000000", "--stop-at-panic", "--script", script,
           "--sata0", disks["sda"], "--sata1", disks["sdb"], args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    with open(os.path.join(where, "console.txt"), "w") as f:
        f.write(console)
    name = f"{mode}, seed {seed}"
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"{name}: run ended as {last!r}, expected a panic")
    for bad in REPORTS:
        if bad in console:
            problems.append(f"{name}: console has {bad!r}")
    for text in (f"ext4-modes: {mode} done, 0 failed\n", PASSED_INIT):
        if text not in console:
            problems.append(f"{name}: console lacks {text.strip()!r}")
    for volume in volumes:
        fsck = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
        if fsck.returncode:
            problems.append(f"{name}: e2fsck -fn {os.path.basename(volume)}: exit {fsck.returncode}:\n"
                            f"{fsck.stdout}{fsck.stderr}")
    rows = re.findall(r"ext4-modes: \S+ \S+ \S+ round \d+: (\S+), (\d+) changes", console)
    ok = sum(1 for result, _ in rows if result == "ok")
    changes = sum(int(n) for _, n in rows)
    print(f"modescheck: {name}: {args.rounds} rounds of {args.ms} ms, {ok} of {len(rows)} rows ok, "
          f"{changes} changes, {len(problems)} problems")
    if not problems:
        shutil.rmtree(where)
    return console, problems


def check(args, work):
    first, last = (int(n) for n in args.seeds.split(":"))
    console, problems = "", []
    for seed in range(first, last + 1):
        for mode in args.modes.split(","):
            text, found = boot(args, os.path.join(work, f"{mode}-{seed}"), mode, seed)
            console += f"\n=== {mode}, seed {seed} ===\n" + text
            problems += found
    return console, "", problems


def options(ap):
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--seeds", default="1:1")
    ap.add_argument("--ms", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=1)


if __name__ == "__main__":
    sys.exit(bootcheck.main(check, options))
