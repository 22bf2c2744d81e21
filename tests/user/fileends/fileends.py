#!/usr/bin/env python3
"""A file's end on every disk filesystem: file_ends_test.cpp's suite on a
volume of each kind the host's tools make, on the whole first SATA disk.

  fileends.py --qsim QSIM --image ELF --work DIR [--only NAME] [--cut N...] dio|unlinked

Volumes: HFS+ by tools/mkhfsplus.py (4 KiB and 512-byte allocation
blocks), HFS by hfsutils' hformat (512-byte and 1 KiB allocation blocks),
FAT16 by mkfs.fat (512-byte and 4 KiB clusters), ext4 by mke2fs (4 KiB and
1 KiB blocks).  Every case must pass with no kernel report; then the host
reads each file the board kept (7-Zip, hfsutils' hcopy, mtools' mcopy,
debugfs) and compares it with the hash the board announced, nothing else
may be on the volume, and the volume's checker (hfsplus_check.py; hfsutils'
mount and the master directory block's flags; fsck.fat -n; e2fsck -fn)
must find it clean.  With --cut, each volume is made afresh for each N and
the disk loses power at its Nth write (its write cache lost): every file
the board announced as kept before the cut must read back whole.
"""
import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "hfsplus"))
from hfsplus_check import check as hfsplus_check  # noqa: E402
sys.path.insert(0, os.path.join(TOP, "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


hfsdisk = _load("hfs_diskcheck", os.path.join(HERE, "..", "hfs", "diskcheck.py"))

MKHFSPLUS = os.path.join(TOP, "tools", "mkhfsplus.py")
SEVENZIP = shutil.which("7zz") or shutil.which("7z")
MIB = 1024 * 1024
PANIC = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
CASES = {"dio": 20, "unlinked": 24}

# name: (type to mount, size, how to make it)
VOLUMES = {
    "hfsplus-4k": ("hfsplus", 24 * MIB, lambda d, w: run([sys.executable, MKHFSPLUS, "--name", "disk", d, str(24 * MIB)])),
    "hfsplus-512": ("hfsplus", 24 * MIB, lambda d, w: run([sys.executable, MKHFSPLUS, "--name", "disk",
                                                           "--block-size", "512", d, str(24 * MIB)])),
    "hfs-512": ("hfs", 16 * MIB, lambda d, w: hfsdisk.Hfs(w).run("hformat", "-l", "disk", d)),
    "hfs-1k": ("hfs", 40 * MIB, lambda d, w: hfsdisk.Hfs(w).run("hformat", "-l", "disk", d)),
    "fat-512": ("vfat", 16 * MIB, lambda d, w: run(["mkfs.fat", "-F", "16", "-s", "1", d])),
    "fat-4k": ("vfat", 64 * MIB, lambda d, w: run(["mkfs.fat", "-F", "16", "-s", "8", d])),
    "ext4-4k": ("ext4", 32 * MIB, lambda d, w: run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", d])),
    "ext4-1k": ("ext4", 32 * MIB, lambda d, w: run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", d])),
}


def run(cmd, check=True, env=None):
    proc = subprocess.run(cmd, capture_output=True, env=env)
    if check and proc.returncode:
        raise RuntimeError(f"{cmd[0]} exits {proc.returncode}: {proc.stdout.decode(errors='replace')[-400:]}"
                           f"{proc.stderr.decode(errors='replace')[-400:]}")
    return proc


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def read_kept(fstype, disk, work, names):
    """The kept files' bytes as the host's tool reads them (None where it
    cannot), the names it lists besides the folder pub, and what its
    checker found."""
    out = os.path.join(work, "x")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    got, problems = {}, []
    if fstype == "hfsplus":
        problems += [f"hfsplus_check: {p}" for p in hfsplus_check(disk)]
        proc = run([SEVENZIP, "x", "-thfs", "-sns-", "-y", f"-o{out}", disk], check=False)
        if proc.returncode:
            problems.append(f"7-Zip cannot extract the volume: {proc.stdout.decode(errors='replace')[-300:]}")
        root = os.path.join(out, "disk")
        # The folder of hard links and open unlinked files is the volume's own.
        listed = set(os.listdir(root)) - {"[HFS+ Private Data]"} if os.path.isdir(root) else set()
        for name in names:
            path = os.path.join(root, name)
            got[name] = open(path, "rb").read() if os.path.isfile(path) else None
    elif fstype == "hfs":
        hfs = hfsdisk.Hfs(work)
        problems += hfsdisk.mdb_problems(disk)
        hfs.run("hmount", disk)
        try:
            listed = {p.split("/")[0] for p in hfsdisk.all_files(hfs)}
            for name in names:
                got[name] = hfsdisk.read_file(hfs, work, name)
        finally:
            hfs.run("humount", check=False)
    elif fstype == "vfat":
        fsck = run(["fsck.fat", "-n", disk], check=False)
        if fsck.returncode:
            problems.append(f"fsck.fat -n exits {fsck.returncode}: {fsck.stdout.decode(errors='replace')[-400:]}")
        listing = run(["mdir", "-b", "-i", disk, "::"], check=False).stdout.decode(errors="replace")
        listed = {os.path.basename(line.strip().rstrip("/")).lower() for line in listing.splitlines() if line.strip()}
        for name in names:
            path = os.path.join(out, name)
            ok = run(["mcopy", "-n", "-i", disk, f"::{name}", path], check=False).returncode == 0
            got[name] = open(path, "rb").read() if ok else None
    else:
        fsck = run(["e2fsck", "-fn", disk], check=False)
        if fsck.returncode:
            problems.append(f"e2fsck -fn exits {fsck.returncode}: {fsck.stdout.decode(errors='replace')[-400:]}")
        listing = run(["debugfs", "-R", "ls -p /", disk], check=False).stdout.decode(errors="replace")
        listed = {f.split("/")[5] for f in listing.splitlines() if f.count("/") >= 6}
        listed -= {".", "..", "lost+found", ""}
        for name in names:
            path = os.path.join(out, name)
            run(["debugfs", "-R", f"dump /{name} {path}", disk], check=False)
            got[name] = open(path, "rb").read() if os.path.isfile(path) else None
    return got, listed - {"pub"}, problems


def boot(args, name, cut=None):
    """A fresh volume booted with the suite's orders (and a power cut at the
    disk's Nth write); the volume's path, its work folder and what the run
    printed."""
    fstype, size, make = VOLUMES[name]
    work = os.path.join(args.work, name if cut is None else f"{name}-cut{cut}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(size)
    make(disk, work)
    script = os.path.join(work, "orders.script")
    with open(script, "w") as f:
        f.write(f'when "file-ends: orders?" "{args.suite} {fstype}\\n"\n')
    cmd = [args.qsim, "--budget", "300000000000", "--stop-at-panic", "--sata0", disk, "--script", script]
    if cut is not None:
        cmd += ["--sata-fault", f"cut,after={cut}"]
    cmd.append(args.image)
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
        out, err = proc.stdout, proc.stderr
    except subprocess.TimeoutExpired as e:
        out, err = e.stdout or b"", (e.stderr or b"") + f"\nqsim: still running after {args.timeout} s".encode()
    console = out.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(os.path.join(work, "console"), "w") as f:
        f.write(console)
    stderr = err.decode("utf-8", "replace").strip()
    last = stderr.splitlines()[-1] if stderr else ""
    return disk, work, console, last


def kept(console):
    # A line the cut broke off tells nothing.
    whole = console[:console.rfind("\n") + 1]
    return {n: (int(s), int(h, 16)) for n, s, h in re.findall(r"^file-ends: keep (\S+) (\d+) ([0-9a-f]+)\n",
                                                              whole, re.M)}


def compare(got, want):
    problems = []
    for n, (want_size, want_hash) in sorted(want.items()):
        data = got.get(n)
        if data is None:
            problems.append(f"{n}: the host cannot read it")
        elif len(data) != want_size or fnv(data) != want_hash:
            problems.append(f"{n}: the host reads {len(data)} bytes (hash {fnv(data):08x}), the board kept "
                            f"{want_size} ({want_hash:08x})")
    return problems


def cut_sweep(args, name):
    """Power cuts at the disk's Nth write (its write cache lost): every file
    the board announced as kept (synced, and read back after a remount)
    before the cut must read back whole on the host."""
    problems = []
    for cut in args.cut:
        disk, work, console, last = boot(args, name, cut)
        if not last.startswith(("qsim: power-cut", "qsim: panic")):
            problems.append(f"cut {cut}: the run ended as {last!r}")
        want = kept(console)
        got, _, _ = read_kept(VOLUMES[name][0], disk, work, want)
        found = compare(got, want)
        problems += [f"cut {cut}: {p}" for p in found]
        print(f"{name}: cut after {cut} writes ({last}): {len(want)} kept files, {len(found)} differ", flush=True)
        if not found:
            os.unlink(disk)
    return [f"{name}: {p}" for p in problems]


def volume(args, name):
    if args.cut:
        return cut_sweep(args, name)
    disk, work, console, last = boot(args, name)
    problems = []
    if not last.startswith("qsim: panic"):
        problems.append(f"the run ended as {last!r}")
    problems += [line.strip() for line in console.splitlines()
                 if "FAILED" in line or line.startswith("    ")]
    summary = f"file-ends tests: {CASES[args.suite]} passed, 0 failed"
    for text in (summary, "file-ends: umount 0", PANIC):
        if text not in console:
            problems.append(f"the console lacks {text!r}")
    problems += kernel_reports.problems(console, "the ")
    want = kept(console)
    if problems:
        return [f"{name}: {p}" for p in problems]
    got, listed, checker = read_kept(VOLUMES[name][0], disk, work, want)
    problems += checker + compare(got, want)
    for extra in sorted(listed - set(want)):
        problems.append(f"{extra}: on the volume, not kept by the board")
    if not problems:
        os.unlink(disk)
    return [f"{name}: {p}" for p in problems]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", action="append", choices=sorted(VOLUMES))
    ap.add_argument("--timeout", type=int, default=400, help="seconds a boot may take")
    ap.add_argument("--cut", type=int, nargs="+", metavar="N",
                    help="instead: power cuts at the disk's Nth write, each on a fresh volume")
    ap.add_argument("suite", choices=sorted(CASES))
    args = ap.parse_args()
    built.need(args.qsim, args.image)
    os.makedirs(args.work, exist_ok=True)
    names = args.only or list(VOLUMES)
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda n: volume(args, n), names))
    problems = [p for r in results for p in r]
    for p in problems:
        print(p)
    failed = [n for n, r in zip(names, results) if r]
    print(f"file-ends {args.suite}: {'FAILED on ' + ', '.join(failed) if failed else 'ok on ' + ', '.join(names)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
