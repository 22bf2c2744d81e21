#!/usr/bin/env python3
"""The campaigns' host drivers without a board: the file mix
(mix/mixcheck.py) and the ext4 write-path campaigns (ext4/resvcheck.py)
fail a run on every line tools/kernel_reports.py names and on none that
reports nothing; they read a boot's lines with the last one cut at every
byte as if it had not come, and a broken line in the middle as broken,
going on after it; and the file mix keeps each failed boot's media as
they were before it, for the boot's command to boot them again.

  campaign_host_test.py
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "mix"))
sys.path.insert(0, os.path.join(HERE, "ext4"))
import mixcheck  # noqa: E402
import resvcheck  # noqa: E402

# (line, whether it is on the first mount after a power cut, a report?)
LINES = [
    ("hfs: not enough room!", False, True),
    ("hfs: keylen 520 too large", False, True),
    ("hfs: recoff 600 too large", False, True),
    ("hfs: can't free extent", False, True),
    ("hfs: b-tree write err: -5, ino 4", False, True),
    ("hfs: delayed sync fs err -5", False, True),
    ("hfs: catalog searching failed", False, True),
    ("hfsplus: unable to mark blocks free: error -5", False, True),
    ("hfsplus: no memory to free 8 blocks at 1000: they stay marked used", False, True),
    ("FAT-fs (sda): Directory bread(block 612) failed", False, True),
    ("FAT-fs (sda): Corrupted directory (i_pos 1234)", False, True),
    ("FAT-fs (sda): unable to read inode block for updating (i_pos 1234)", False, True),
    ("FAT-fs (sda): bread failed in fat_clusters_flush", False, True),
    ("FAT-fs (sda): writes failed at unmount: the volume stays marked not properly unmounted", False, True),
    ("FAT-fs (sdb): error, corrupted file size (i_pos 0, 149712)", False, True),
    ("JBD2: Error -5 detected when updating journal superblock for sda-8.", False, True),
    ("EXT4-fs error (device sda): ext4_journal_check_start:47: Detected aborted journal", False, True),
    ("EXT4-fs error (device sda): ext4_iget:384: inode #12: comm fs_mix: checksum invalid", False, True),
    ("EXT4-fs (sda): Remounting filesystem read-only", False, True),
    ("EXT4-fs (sdb): warning: mounting fs with errors, running e2fsck is recommended", True, True),
    ("INFO: rcu_sched self-detected stall on CPU", False, True),
    ("Unhandled kernel unaligned access[#1]:", False, True),
    ("Buffer I/O error on device sda, logical block 12", False, True),
    ("UBIFS error (pid 31): ubifs_read_node: bad node type (255 but expected 1)", False, True),
    ("FAT-fs (sdb): Volume was not properly unmounted. Some data may be corrupt. Please run fsck.", False, True),
    ("FAT-fs (sdb): Volume was not properly unmounted. Some data may be corrupt. Please run fsck.", True, False),
    ("hfs: Filesystem was not cleanly unmounted, running fsck.hfsplus is recommended.  mounting read-only.",
     True, False),
    ("EXT4-fs (sda): mounted filesystem with ordered data mode. Opts: (null)", False, False),
    ("EXT4-fs (sdb): recovery complete", True, False),
    ("EXT4-fs: Warning: mounting with data=journal disables delayed allocation and O_DIRECT support!", False,
     False),
    ('UBIFS: mounted UBI device 0, volume 0, name "data"', False, False),
    ("Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000", False, False),
    ("mix: stream 3 users full", False, False),
]

MIX_RECORDS = """mix: rules ext4-1k cuts keeps
mix: stream 0
mix: keep k0 4096 0-2048:3,2048-4096:z
mix: stream 1 users
mix: file k0 4096 0-2048:3,2048-4096:z
mix: file k3 unreadable -5
mix: drop k0
mix: FAIL content 1
mix: ran 2 60 90
mix: stream 2 cut now
mix: done 3 1 90 120 content=1
""".splitlines(keepends=True)

RESV_CONSOLE = """ext4 campaign: pass 0 sda from 0
ext4 campaign: calls sda k0-0: write 0 4096
ext4 campaign: keep sda k0-0 4096 0-4096:3
ext4 campaign: at 0 1
ext4 campaign: keep sda k0-1 4096 0-4096:3 8192 0-8192:4
ext4 campaign: drop sda k0-0
ext4 campaign: FAIL content 0 1
ext4 campaign: ran 2
ext4 campaign: cut sda now 0 2
ext4 campaign: done 3 1
""".splitlines(keepends=True)

# Whole lines that are not whole records.
MIX_BROKEN = ["mix: \n", "mix: stream x\n", "mix: keep k0 4096\n", "mix: keep k0 4096 0-2048:3\n",
              "mix: FAIL content\n", "mix: ran 2 60\n", "mix: done 3 1 90\n", "mix: rules ext4-1k cuts\n"]
RESV_BROKEN = ["ext4 campaign: \n", "ext4 campaign: at 0\n", "ext4 campaign: keep sda k0-0 4096 0-40\n",
               "ext4 campaign: ran\n", "ext4 campaign: cut sda now 0 x\n", "ext4 campaign: pass x sda from 0\n"]

# A boot of the emulator, as far as mixcheck.py sees one: it writes a line
# onto its first disk (unless --snapshot), the records, and a console
# with the report of FAKE_REPORT when its disk already holds a line.
FAKE_QSIM = r'''#!/bin/sh
disk= records= snapshot=
while [ $# -gt 0 ]; do
    case $1 in
    --sata0) disk=$2; shift ;;
    --uart1-out) records=$2; shift ;;
    --snapshot) snapshot=1 ;;
    esac
    shift
done
[ -s "$disk" ] && echo "hfs: not enough room!"
[ -n "$snapshot" ] || echo booted >> "$disk"
echo "mix: done 1 0 30 40" > "$records"
echo "mix: done 1 0 30 40"
echo "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
echo "qsim: panic (the guest panicked)" >&2
'''


def mix_run(work, mode="hfsplus"):
    args = argparse.Namespace(qsim=os.path.join(work, "qsim"), nandimg="nandimg", images=work, stall=60,
                              streams=6, full_from=0, only=None, trace=False)
    return mixcheck.Run(args, mode, 1, work)


def resv_campaign():
    c = resvcheck.Campaign.__new__(resvcheck.Campaign)
    c.kept = {"sda": {}}
    c.calls, c.streams, c.failures, c.problems = {}, 0, {}, []
    return c


def mix_state(records):
    with tempfile.TemporaryDirectory() as work:
        run = mix_run(work)
        run.cut_kind = "lose"
        got = run.parse("", records)
        return got, run.kept, run.stats, run.cut_rule, [kind for kind, _ in run.failures]


def resv_state(console):
    c = resv_campaign()
    got = c.parse(console)
    return got, c.kept, c.calls, c.streams, sorted(c.failures.items())


def quiet(fn, *args):
    """fn(*args) with what it prints kept apart."""
    out = sys.stdout
    with open(os.devnull, "w") as sys.stdout:
        try:
            return fn(*args)
        finally:
            sys.stdout = out


def reports(failures):
    with tempfile.TemporaryDirectory() as work:
        run = mix_run(work)
        for line, after_cut, report in LINES:
            run.failures = []
            quiet(run.check_reports, f"{line}\nmix: stream 1\n", "go", 0, after_cut)
            if bool(run.failures) != report:
                failures.append(f"mixcheck.py: {line!r}{' after a cut' if after_cut else ''}: "
                                f"{'not ' if report else ''}taken as a kernel report")
            # A boot that lists a cut volume first: what its streams' own
            # mounts print is judged as on any boot.
            run.failures = []
            quiet(run.check_reports, f"mix: listed 0\nmix: stream 1\n{line}\n", "go", 0, after_cut)
            if bool(run.failures) != (report or after_cut and bool(mixcheck.kernel_reports.reports(line))):
                failures.append(f"mixcheck.py: {line!r} in a stream of a boot after a cut: "
                                f"{'' if run.failures else 'not '}taken as a kernel report")
    c = resv_campaign()
    for line, after_cut, report in LINES:
        c.failures = {}
        quiet(c.check_reports, f"ext4 campaign: at 0 1\n{line}\n", "recover 0" if after_cut else "go 0 0")
        if bool(c.failures) != report:
            failures.append(f"resvcheck.py: {line!r}{' after a cut' if after_cut else ''}: "
                            f"{'not ' if report else ''}taken as a kernel report")


def cut_lines(failures, name, lines, state, broken, after):
    """Every line of a boot cut at every byte, as the last line; then each
    broken line of broken before the line after."""
    for k, line in enumerate(lines):
        want = quiet(state, "".join(lines[:k]))
        for cut in range(1, len(line)):
            try:
                got = quiet(state, "".join(lines[:k]) + line[:cut])
            except Exception as e:  # noqa: BLE001: a cut line must never end the run
                got = f"{type(e).__name__}: {e}"
            if got != want:
                failures.append(f"{name}: {line[:cut]!r} cut from {line.strip()!r}: {got}, not {want}")
                break
    for line in broken:
        try:
            got = quiet(state, line + after)
        except Exception as e:  # noqa: BLE001
            got = f"{type(e).__name__}: {e}"
        if "records" not in str(got[-1:]) or "k9" not in str(got[1:2]):
            failures.append(f"{name}: the broken line {line.strip()!r}, then {after.strip()!r}: {got}")


def fake_run(work, mode="hfsplus"):
    """A run of mode on FAKE_QSIM, on an empty disk."""
    qsim = os.path.join(work, "qsim")
    with open(qsim, "w") as f:
        f.write(FAKE_QSIM)
    os.chmod(qsim, 0o755)
    run = mix_run(work, mode)
    run.vol.make = lambda: open(run.vol.path, "w").close()
    return run


def kept_media(failures):
    with tempfile.TemporaryDirectory() as work:
        run = fake_run(work)
        run.vol.make()
        quiet(run.boot, "go hfsplus 1 0 1 1")
        quiet(run.boot, "go hfsplus 1 1 2 1")
        quiet(run.boot, "go hfsplus 1 2 3 1")
        run.drop_media()
        kept = sorted(n for n in os.listdir(work) if n.endswith(".img") and n != "disk.img")
        if kept != ["boot1.sata0.img", "boot2.sata0.img"]:
            failures.append(f"kept media: {kept}, not those of boots 1 and 2 (their reports) alone")
            return
        copy = os.path.join(work, "boot1.sata0.img")
        if open(copy).read() != "booted\n":
            failures.append(f"boot 1's disk as kept: {open(copy).read()!r}, not as boot 0 left it")
        again = subprocess.run(["sh", os.path.join(work, "boot1.cmd")], capture_output=True, text=True)
        if "hfs: not enough room!" not in again.stdout or open(copy).read() != "booted\n":
            failures.append(f"boot1.cmd did not boot the kept disk again as it was: {again.stdout!r}, "
                            f"the disk {open(copy).read()!r}")
    # A boot that lists a cut volume first keeps that volume alone, and its
    # command makes the first disk again from it.
    with tempfile.TemporaryDirectory() as work:
        run = fake_run(work, "ext4-1k")
        run.vol.make()
        quiet(run.boot, "go ext4-1k 1 0 1 1")
        cut = quiet(run.begin_cut, "lose", 0)
        quiet(run.boot, "go ext4-1k 1 1 2 1 list-first", cut["disk"])
        run.drop_media()
        kept = sorted(n for n in os.listdir(work) if n.startswith("boot") and n.endswith(".img"))
        if kept != ["boot2.sata1.img"]:
            failures.append(f"kept media of a boot that lists a cut volume first: {kept}, not its sata1 alone")
            return
        again = subprocess.run(["sh", os.path.join(work, "boot2.cmd")], capture_output=True, text=True)
        first = os.path.join(work, "boot2.sata0.img")
        if "hfs: not enough room!" not in again.stdout or not os.path.exists(first) or \
                open(first).read() != "booted\n":
            failures.append(f"boot2.cmd did not make its first disk again as it was: {again.stdout!r}")


def main():
    failures = []
    reports(failures)
    cut_lines(failures, "mixcheck.py", MIX_RECORDS, mix_state, MIX_BROKEN, "mix: keep k9 0 -\n")
    cut_lines(failures, "resvcheck.py", RESV_CONSOLE, resv_state, RESV_BROKEN, "ext4 campaign: keep sda k9 0 -\n")
    kept_media(failures)
    for f in failures:
        print("FAIL:", f)
    print(f"campaign hosts: {len(LINES)} kernel lines, {len(MIX_RECORDS) + len(RESV_CONSOLE)} record lines cut, "
          f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
