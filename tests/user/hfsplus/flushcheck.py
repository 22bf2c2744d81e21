#!/usr/bin/env python3
"""HFS+ or HFS on a disk that refuses to flush its write cache, or fails a
write the commit asks for (hfs_flush_test.cpp has the calls and what each
must return).

  flushcheck.py --qsim QSIM --images DIR --volume hfsplus|hfs --work DIR [--torn SEEDS]
      [--second WRITE:SEED,...] [--full WRITE:SEED,...]

Each boot runs the calls on a fresh 16 MiB volume (tools/mkhfsplus.py or
hformat): one flush refused, then every flush, and then the disk loses its
power at the next write: the whole cache, or (torn, at each seed of
--torn) a seeded half of the sectors it held.  Every call must say what
the table says, and the disk as the cut left it must hold a whole volume
(hfsplus_check.py --after-cut; hfsutils list and copy out HFS) with keep
as synced and f as the last fsync that returned 0 left it: the sectors the
cut kept may hold the bytes of the refused writes, no other.  --second
refuses every flush from the one after the first commit's header on and
cuts at a write of the next commit; --full does so on a volume with room
for one more copy of the catalog, not two, with 100 entries synced before
and renamed after the refusal.  One boot fails the write of the backup
header (alternate master directory block), then the read of the bitmap a
commit frees blocks in, each followed by the calls of one refused flush;
four go read-only or unmount, with flushes working (the disk must then
say the volume was unmounted cleanly, and a mount with flushes refused
after must stay read-only) or every one refused (the kernel must say so,
and a remount read-write or a mount after must leave the volume
read-only).
"""
import argparse
import importlib.util
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402
sys.path.insert(0, os.path.join(HERE, ".."))
from fspattern import stepped  # noqa: E402
sys.path.insert(0, HERE)
from hfsplus_check import check  # noqa: E402

_spec = importlib.util.spec_from_file_location("hfs_diskcheck", os.path.join(HERE, "..", "hfs", "diskcheck.py"))
hfsdisk = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hfsdisk)

MKHFSPLUS = os.path.join(HERE, "..", "..", "..", "tools", "mkhfsplus.py")
SEVENZIP = shutil.which("7zz") or shutil.which("7z")
DISK = 16 * 1024 * 1024
SIZE, KEEP = 200 * 1024, 50000
# One refused flush or failed write: the command and the disk driver's
# five retries.
ATTEMPTS = 6
FLUSHES = (0xE7, 0xEA)
WRITES = (0xCA, 0x35)
# The backup volume header and the alternate master directory block.
BACKUP = DISK // 512 - 2
# The reads of one that fails: HFS+ reads a page of its allocation file
# twice before it gives up, HFS a block of its bitmap once.
READS = {"hfsplus": 2, "hfs": 1}


def pattern(size, seed):
    return stepped(size, seed, 31, 4096)


def refused(nth, count):
    """Flushes refused from the nth on, count of them (0: all)."""
    return [f"sata error,cmd={cmd:#x},after={nth},count={count}" for cmd in FLUSHES]


def bitmap_sector(volume, blank):
    """A sector of the allocation bitmap outside the cache page that holds
    the master directory block (sectors 0 to 7), which never leaves it."""
    with open(blank, "rb") as f:
        f.seek(1024)
        h = f.read(512)
    if volume == "hfsplus":
        return int.from_bytes(h[0x80:0x84], "big") * int.from_bytes(h[0x28:0x2C], "big") // 512
    return max(int.from_bytes(h[14:16], "big"), 8)


# The faults of each variant: the line that arms them and what they are.
def faults(volume, variant, sector):
    return {"all": (("refuse one", refused(1, ATTEMPTS)), ("refuse all", refused(1, 0))),
            "second": (("refuse second", refused(2, 0)),), "full": (("refuse second", refused(2, 0)),),
            "writes": (("fail backup", [f"sata error,cmd={c:#x},lba={BACKUP},count={ATTEMPTS}" for c in WRITES]),
                       ("unreadable bitmap", [f"sata unc,lba={sector},count={READS[volume]}"])),
            "remount-refused": (("refuse all", refused(1, 0)),), "unmount": (("refuse all", refused(1, 0)),),
            "unmount-refused": (("refuse all", refused(1, 0)),)}.get(variant, ())


# What the console must say where writing ends, or a mount begins, while
# every flush is refused.
UNCLEAN = "not cleanly unmounted, running fsck.hfs"
LINES = {"remount-refused": ("hfs: writes failed going read-only (error -5): the volume stays marked in use", UNCLEAN),
         "unmount": ("hfs: unable to mark the volume in use (error -5), mounting read-only.",
                     "hfs: unable to mark the volume in use (error -5), leaving read-only."),
         "unmount-refused": ("hfs: writes failed at unmount (error -5): the disk may hold the volume marked in use",
                             UNCLEAN)}
VARIANTS = ("writes", "remount", "unmount", "remount-refused", "unmount-refused")


def script(path, volume, variant, after, seed, sector):
    cut = "mode=lose" if seed is None else f"mode=random,seed={seed}"
    lines = [f'when "hfs-flush: volume?" "{volume} {variant}\\n"']
    for line, armed in faults(volume, variant, sector):
        lines.append(f'when "hfs-flush: {line}" {armed[0]}')
        lines += [f"at 0us {fault}" for fault in armed[1:]]
        lines.append('at 0us "\\n"')
    lines += [f'when "hfs-flush: cut" sata cut,after={after},{cut}', 'at 0us "\\n"']
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def clean_problems(volume, disk):
    """The volume marked unmounted cleanly and not in use."""
    with open(disk, "rb") as f:
        f.seek(1024)
        h = f.read(512)
    attrs = int.from_bytes(h[4:8] if volume == "hfsplus" else h[10:12], "big")
    return [] if attrs & 0x100 and not attrs & 0x800 else [f"the disk has the volume in use (attributes {attrs:#x})"]


def make_disk(volume, path, env):
    """A copy of the blank volume, made once a run (mkhfsplus.py takes 0.4 s)."""
    blank = os.path.join(os.path.dirname(path), "blank.img")
    if not os.path.exists(blank):
        with open(blank, "wb") as f:
            f.truncate(DISK)
        cmd = [sys.executable, MKHFSPLUS, "--name", "disk", blank, str(DISK)] if volume == "hfsplus" else \
            ["hformat", "-l", "disk", blank]
        subprocess.run(cmd, check=True, capture_output=True, env=env)
    subprocess.run(["cp", "--sparse=always", blank, path], check=True)


def files_hfsplus(disk, work):
    """keep and f through 7-Zip, after the structures' check."""
    problems = check(disk, after_cut=True)
    out = os.path.join(work, "x")
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([SEVENZIP, "x", "-thfs", "-sns-", "-y", f"-o{out}", disk, "disk/keep", "disk/f"],
                   capture_output=True)
    got = {}
    for name in ("keep", "f"):
        path = os.path.join(out, "disk", name)
        got[name] = open(path, "rb").read() if os.path.exists(path) else None
    return problems, got


def files_hfs(disk, work, variant):
    """keep and f through hcopy, the root as hls lists it."""
    hfs = hfsdisk.Hfs(work)
    if hfs.run("hmount", disk, check=False).returncode:
        return ["hfsutils cannot mount the volume"], {}
    try:
        listed = hfsdisk.all_files(hfs)
        problems = [] if {"keep", "f"} <= listed else [f"hls lists {sorted(listed)}"]
        if variant == "full":
            # Synced before the refusals, renamed after: each under one name.
            lost = [k for k in range(100) if len({f"new-{k:03d}", f"old-{k:03d}"} & listed) != 1]
            problems += [f"{len(lost)} synced entries gone or twice, the first new-{lost[0]:03d}"] if lost else []
        return problems, {name: hfsdisk.read_file(hfs, work, name) for name in ("keep", "f")}
    finally:
        hfs.run("humount", check=False)


def f_problems(data, seed):
    """f as the last successful fsync left it (pattern 2), each sector of
    it or of the refused writes (pattern 3) where the cut kept some."""
    if data is None:
        return ["f is gone"]
    if len(data) != SIZE:
        return [f"f holds {len(data)} bytes, not {SIZE}"]
    synced, refused = pattern(SIZE, 2), pattern(SIZE, 3)
    if seed is None:
        return [] if data == synced else ["f lacks what the last successful fsync made durable"]
    bad = [k for k in range(0, SIZE, 512) if data[k:k + 512] not in (synced[k:k + 512], refused[k:k + 512])]
    return [f"f: {len(bad)} sectors hold neither the synced bytes nor the refused ones"] if bad else []


def cut_once(args, variant, after, seed):
    name = f"{variant}-{after}-" + ("lose" if seed is None else f"torn-{seed}")
    disk = os.path.join(args.work, f"{name}.img")
    env = {**os.environ, "HOME": args.work}
    make_disk(args.volume, disk, env)
    path = os.path.join(args.work, f"{name}.script")
    script(path, args.volume, variant, after, seed, bitmap_sector(args.volume, disk))
    image = os.path.join(args.images, "user-hfs-flush.elf")
    proc = subprocess.run([args.qsim, "--budget", "100000000000", "--stop-at-panic", "--sata0", disk,
                           "--script", path, image], stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    with open(os.path.join(args.work, f"{name}.console"), "w") as f:
        f.write(console)
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = [line.strip() for line in console.splitlines() if "MISMATCH" in line or "check failed" in line]
    if f"hfs-flush: {args.volume} {variant} ok" not in console:
        problems.append("the calls did not all say what they must")
    if not stderr.endswith("power-cut") and "qsim: power-cut" not in stderr:
        problems.append(f"run ended as {stderr.splitlines()[-1] if stderr else ''!r}, expected a power cut")
    problems += [f"console has {m.group(0).strip()!r}" for m in kernel_reports.faults(console)]
    problems += [f"console lacks {line!r}" for line in LINES.get(variant, ()) if line not in console]
    if variant in ("remount", "unmount"):
        problems += clean_problems(args.volume, disk)
    found, got = files_hfsplus(disk, args.work) if args.volume == "hfsplus" else files_hfs(disk, args.work, variant)
    problems += found
    if got.get("keep") != pattern(KEEP, 7):
        problems.append("keep lost what its fsync made durable")
    problems += f_problems(got.get("f"), seed)
    if not problems:
        os.unlink(disk)
    return [f"{name}: {p}" for p in problems]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--volume", required=True, choices=["hfsplus", "hfs"])
    ap.add_argument("--work", required=True)
    ap.add_argument("--torn", default="4,8", help="the seeds of the torn cuts after every flush was refused")
    ap.add_argument("--second", default="2:2,2:6",
                    help="the torn cuts (write:seed) of the next commit after a refused flush of a header")
    ap.add_argument("--full", default="2:3,2:4",
                    help="as --second, on a volume with room for one copy of the catalog, not two")
    args = ap.parse_args()
    built.need(args.qsim, os.path.join(args.images, "user-hfs-flush.elf"))
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    cuts = [("all", 1, None)] + [("all", 1, int(s)) for s in args.torn.split(",") if s]
    cuts += [("second", *map(int, c.split(":"))) for c in args.second.split(",") if c]
    cuts += [("full", *map(int, c.split(":"))) for c in args.full.split(",") if c]
    cuts += [(variant, 1, None) for variant in VARIANTS]
    problems = []
    for variant, after, seed in cuts:
        problems += cut_once(args, variant, after, seed)
    for p in problems:
        print(p)
    print(f"{args.volume}-flush-refused: {'FAILED' if problems else 'ok'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
