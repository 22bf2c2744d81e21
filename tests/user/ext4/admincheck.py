#!/usr/bin/env python3
"""Boots the ext4 administration test on two SATA disks made by mke2fs and
reads the images afterwards.

  admincheck.py --qsim QSIM --image IMAGE --work DIR

sda: inode tables left unzeroed, and a file whose blocks the journal (written
by debugfs) overwrites: a committed transaction, a committed revoke of one
of its blocks and an uncommitted transaction. After the run every group's
inode table is zeroed and e2fsck finds the volume clean.
sdb: has a stripe width of 16, the stripe its mount and remounts show;
takes errors under errors=continue, errors=remount-ro and errors=panic;
the superblock records them.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
DUMPE2FS = shutil.which("dumpe2fs") or "/sbin/dumpe2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
BS = 1024


def run(cmd, stdin=None):
    proc = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")
    return proc.stdout


def mkfs(path, extra=()):
    run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(BS), "-N", "8192", *extra, path, "32M"])


def make_sda(work):
    disk = os.path.join(work, "sda.img")
    mkfs(disk, ["-E", "lazy_itable_init=1,root_owner=0:0"])
    data = {}
    for name, fill in (("victim", b"v" * 3 * BS), ("abc", b"A" * BS + b"B" * BS + b"C" * BS), ("z", b"Z" * BS)):
        data[name] = os.path.join(work, name + ".bin")
        with open(data[name], "wb") as f:
            f.write(fill)
    run([DEBUGFS, "-w", "-R", f"write {data['victim']} victim", disk])
    blocks = [int(b) for b in run([DEBUGFS, "-R", "blocks /victim", disk]).split()]
    if len(blocks) != 3:
        raise RuntimeError(f"/victim has blocks {blocks}")
    b = ",".join(str(n) for n in blocks)
    # In debugfs' journal writer -c leaves the transaction uncommitted.
    run([DEBUGFS, "-w", "-f", "-", disk],
        stdin=f"jo\njw -b {b} {data['abc']}\njw -r {blocks[2]}\njw -b {blocks[0]} -c {data['z']}\njc\n")
    if "needs_recovery" not in run([DUMPE2FS, "-h", disk]):
        raise RuntimeError("debugfs left no journal to recover")
    return disk


def boot(qsim, image, sda, sdb):
    cmd = [qsim, "--budget", "200000000000", "--stop-at-panic", "--sata0", sda, "--sata1", sdb, image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic")
    for bad in ("Oops", "WARNING:", "BUG:", "EXT4-fs error (device sda)"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    return console, stderr, problems


# What the console must show, in this order.
EXPECT = (
    "EXT4-fs (sda): required journal recovery suppressed and not mounted read-only",
    "EXT4-fs (sda): INFO: recovery required on readonly filesystem",
    "EXT4-fs (sda): write access will be enabled during recovery",
    "EXT4-fs (sda): recovery complete",
    "EXT4-fs (sda): mounted filesystem with ordered data mode",
    "EXT4-fs (sda): EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31",
    "EXT4-fs (sda): Invalid journal IO priority (must be 0-7)",
    "EXT4-fs (sda): Unrecognized mount option \"no_such_option\" or missing value",
    "EXT4-fs (sda): Unrecognized mount option \"commit\" or missing value",
    "EXT4-fs (sda): can't mount with dioread_nolock if block size != PAGE_SIZE",
    "EXT4-fs (sda): acl option not supported",
    "EXT4-fs (sda): Ignoring removed nobh option",
    "EXT4-fs (sda): noquota option not supported",
    "EXT4-fs: Invalid sb ",
    "EXT4-fs (sda): mounted filesystem with ordered data mode. Opts: sb=12x",
    "EXT4-fs (sda): Cannot change data mode on remount",
    "EXT4-fs (sda): Cannot specify journal on remount",
    "EXT4-fs (sda): re-mounted. Opts: data=ordered,commit=20",
    "ext4-admin: sysfs ok",
    "EXT4-fs error (device sdb): trigger_test_error:",
    ": comm init: first trouble",
    ": comm init: second trouble",
    "EXT4-fs (sdb): Remounting filesystem read-only",
    "EXT4-fs error (device sdb): ext4_remount:",
    ": Abort forced by user",
    "EXT4-fs error (device sdb): ext4_put_super:",
    ": Couldn't clean up the journal",
    "ext4-admin tests: 11 passed, 0 failed",
    ": comm init: last trouble",
    "Kernel panic - not syncing: EXT4-fs (device sdb): panic forced after error",
)


def check(args, work):
    sda = make_sda(work)
    sdb = os.path.join(work, "sdb.img")
    mkfs(sdb, ["-E", "lazy_itable_init=0,root_owner=0:0,stripe_width=16"])
    console, stderr, problems = boot(args.qsim, args.image, sda, sdb)
    pos = 0
    for text in EXPECT:
        at = console.find(text, pos)
        if at < 0:
            problems.append(f"console lacks {text!r} (after byte {pos})")
        else:
            pos = at + len(text)

    proc = subprocess.run([E2FSCK, "-fn", sda], capture_output=True, text=True)
    if proc.returncode:
        problems.append(f"e2fsck -fn sda: exit {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    dump = run([DUMPE2FS, sda])
    groups = re.findall(r"^Group (\d+): .*$", dump, re.M)
    unzeroed = [line for line in dump.splitlines() if re.match(r"Group \d+:", line) and "ITABLE_ZEROED" not in line]
    if not groups or unzeroed:
        problems.append("inode tables left unzeroed: " + "; ".join(unzeroed))

    head = run([DUMPE2FS, "-h", sdb])
    fields = dict(re.findall(r"^([^:\n]+):\s+(.*)$", head, re.M))
    # Two errors raised in each of the first two mounts (the remount of the
    # aborted volume and its unmount add one each), one in the last.
    want = {"FS Error count": "5", "First error function": "trigger_test_error",
            "Last error function": "trigger_test_error"}
    for key, value in want.items():
        if fields.get(key) != value:
            problems.append(f"sdb: {key} is {fields.get(key)!r}, not {value!r}")
    if "with errors" not in fields.get("Filesystem state", ""):
        problems.append(f"sdb: state {fields.get('Filesystem state')!r} does not record the errors")
    return console, stderr, problems


if __name__ == "__main__":
    sys.exit(bootcheck.main(check))
