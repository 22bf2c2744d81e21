#!/usr/bin/env python3
"""Power cuts during the write-out that waits for room (ext4_pin_test.cpp's
room_comes_back_during_the_write_out, booted with "pin_cut=1"): on a
volume of 1 KiB blocks made by mke2fs, the disk's power goes at the first
write after the case's fsync begins, then at the second, and so on until
a boot ends without reaching its cut.  After each cut the kernel mounts
the volume again (the journal replayed), in the boot of the next cut,
which has it on the second disk; e2fsck -fn must find it clean
and every block of the file must hold zeroes, the bytes the file held
before, or the bytes the transfer and the writes put there, never the
deleted spare file's or the filler's (the blocks the write-out allocated
came from them).  Once the fsync has returned 0, the file must be whole.

  pincutcheck.py --qsim QSIM --image ELF --work DIR [--cuts FIRST:LAST]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
PREFIX = "ext4-pin: "
PAGE, BLOCK, OLD_SIZE, READ_LEN = 4096, 1024, 1000, 3072
FAR_BYTE, OLD_BYTE = 0x42, 0x11
STALE = {0x3c: "the spare file's", 0x5b: "the filler's"}


def source_byte(k):
    return ((k * 31 + k // 4096 + 40) & 0xff) | 1


def final_bytes(apart):
    """The file as the case leaves it: the transfer's bytes in page 0 and
    single bytes two pages apart from page 4 on."""
    data = bytearray((apart + 1) * 2 * PAGE + 1)
    data[:READ_LEN] = bytes(source_byte(k) for k in range(READ_LEN))
    for a in range(apart):
        data[(a + 2) * 2 * PAGE] = FAR_BYTE
    return bytes(data)


def boot(args, disk, order, cut, n, second=None):
    script = os.path.join(args.work, "boot.script")
    with open(script, "w") as f:
        f.write(f'when "{PREFIX}orders?" "{order}\\n"\n')
        if cut:
            f.write(f'when "{PREFIX}room fsync begins" sata cut,after={cut}\n')
    proc = subprocess.run([args.qsim, "--budget", "400000000000", "--stop-at-panic", "--script", script,
                           "--sata0", disk, *(["--sata1", second] if second else []), args.image],
                          stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(os.path.join(args.work, f"cut{n}-{order}.console"), "w") as f:
        f.write(console)
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    return (stderr.splitlines()[-1] if stderr else ""), console


def dump_file(disk):
    out = disk + ".f"
    proc = subprocess.run([DEBUGFS, "-R", f"dump /f {out}", disk], capture_output=True, text=True)
    if proc.returncode or not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        got = f.read()
    os.remove(out)
    return got


def wrong_block(got, want):
    """The first block of got that is neither zeroes, nor what the file
    held before the case, nor want's; with what it holds."""
    old = bytes([OLD_BYTE] * OLD_SIZE + [0] * (BLOCK - OLD_SIZE))
    for at in range(0, len(got), BLOCK):
        block = got[at:at + BLOCK]
        if block in (bytes(len(block)), want[at:at + len(block)]) or (at == 0 and block == old[:len(block)]):
            continue
        stale = [STALE[b] for b in set(block) if b in STALE]
        return f"block {at // BLOCK} holds " + (" and ".join(stale) + " bytes" if stale else
                                                f"{block[:16].hex()}...")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", help="FIRST:LAST, the writes to cut at (all by default)")
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    # The disks in memory: every journal commit of the board flushes its
    # disk, which on the host's disk waited for an fdatasync.
    args.place = tempfile.mkdtemp(prefix="pincutcheck-", dir="/dev/shm") if os.path.isdir("/dev/shm") else args.work
    try:
        return check(args)
    finally:
        # What a failure kept goes to the work directory.
        if args.place != args.work:
            for name in os.listdir(args.place):
                shutil.move(os.path.join(args.place, name), os.path.join(args.work, name))
            shutil.rmtree(args.place, ignore_errors=True)


def check(args):
    made, disk = os.path.join(args.place, "made.img"), os.path.join(args.place, "b1024.img")
    with open(made, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "1024", "-U", "4b1e7c8e-5d7a-4f0e-9a44-0d1f3e2c6a51",
                    "-E", "hash_seed=6f0c2d3e-1b2a-4c5d-8e9f-a0b1c2d3e4f5", made], check=True)
    first, last = (int(x) for x in args.cuts.split(":")) if args.cuts else (1, 10000)
    problems, checked = [], 0

    def disk_after(cut, disk, want, synced):
        """What is wrong with the disk of a cut once recovered, or of the
        boot that ran to its end."""
        trouble = []
        fsck = subprocess.run([E2FSCK, "-fn", disk], capture_output=True, text=True)
        if fsck.returncode:
            trouble.append(f"cut {cut}: e2fsck -fn exits {fsck.returncode}: {fsck.stdout[-800:]}")
        got = dump_file(disk)
        if got is None:
            trouble.append(f"cut {cut}: debugfs cannot dump /f")
        elif synced and synced.group(1) == "0" and got != want:
            trouble.append(f"cut {cut}, after the fsync returned: /f has {len(got)} bytes, {len(want)} fsync'd; "
                           + (wrong_block(got, want) or "a block of zeroes in place of the bytes"))
        elif bad := wrong_block(got, want):
            trouble.append(f"cut {cut}: {bad}")
        return trouble

    def report(trouble):
        for t in trouble:
            print(t, flush=True)
        problems.extend(trouble)

    # The boot of each cut but the first has the disk of the cut before on
    # the second port and recovers it first; the host checks it after.
    disks = [disk, os.path.join(args.place, "b1024-next.img")]
    earlier = None  # (cut, disk, want, synced) that the next boot recovers
    for cut in range(first, last + 1):
        disk = disks[cut % 2]
        shutil.copyfile(made, disk)
        ending, console = boot(args, disk, "sdb room" if earlier else "room", cut, cut, earlier and earlier[1])
        trouble = kernel_reports.problems(console, f"cut {cut}: ", after_cut=bool(earlier))
        if earlier:
            if PREFIX + "earlier cut recovered, mount 0, umount 0" not in console:
                trouble.append(f"cut {earlier[0]}: the recovery in the next boot failed ({ending})")
            trouble += disk_after(*earlier)
            checked += 1
            earlier = None
        apart = re.search(PREFIX + r"room fsync begins, (\d+) bytes far apart", console)
        if not apart:
            report(trouble + [f"cut {cut}: the case did not reach its fsync ({ending})"])
            break
        want = final_bytes(int(apart.group(1)))
        synced = re.search(PREFIX + r"room fsync gives (-?\d+)\n", console)
        if synced and synced.group(1) != "0":
            trouble.append(f"cut {cut}: fsync gives {synced.group(1)}")
        if "power-cut" in ending:
            report(trouble)
            earlier = (cut, disk, want, synced)
            continue
        # The writes are all behind: the boot ran the case to its end.
        for text in (PREFIX + "room case 0", PREFIX + "umount 0"):
            if text not in console:
                trouble.append(f"after {cut - 1} cuts, the boot without one lacks {text!r} ({ending})")
        report(trouble + disk_after(cut, disk, want, synced))
        checked += 1
        break
    if earlier:
        ending, console = boot(args, earlier[1], "recover", 0, earlier[0])
        trouble = kernel_reports.problems(console, f"cut {earlier[0]}, recovery: ", after_cut=True)
        for text in (PREFIX + "recovered", PREFIX + "umount 0"):
            if text not in console:
                trouble.append(f"cut {earlier[0]}: the recovery lacks {text!r} ({ending})")
        report(trouble + disk_after(*earlier))
        checked += 1
    print(f"ext4-pin-power-cut: {checked} volumes checked,", "FAIL" if problems else "ok", f"({args.work})")
    if not problems:
        for path in (made, *disks):
            if os.path.exists(path):
                os.remove(path)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
