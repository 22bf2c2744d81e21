#!/usr/bin/env python3
"""HFS+ or HFS on a disk that refuses to flush its write cache
(hfs_flush_test.cpp has the calls and what each must return).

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
and renamed after the refusal.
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
# One refused flush: the command and the disk driver's five retries.
ATTEMPTS = 6
FLUSHES = (0xE7, 0xEA)


def pattern(size, seed):
    return stepped(size, seed, 31, 4096)


# The refusals of each variant: the line that arms them, the flush they
# start at and how many commands they refuse (0: all from there on).
REFUSALS = {"all": (("refuse one", 1, ATTEMPTS), ("refuse all", 1, 0)),
            "second": (("refuse second", 2, 0),), "full": (("refuse second", 2, 0),)}


def script(path, volume, variant, after, seed):
    cut = "mode=lose" if seed is None else f"mode=random,seed={seed}"
    lines = [f'when "hfs-flush: volume?" "{volume} {variant}\\n"']
    for line, nth, count in REFUSALS[variant]:
        faults = [f"sata error,cmd={cmd:#x},after={nth},count={count}" for cmd in FLUSHES]
        lines.append(f'when "hfs-flush: {line}" {faults[0]}')
        lines += [f"at 0us {fault}" for fault in faults[1:]]
        lines.append('at 0us "\\n"')
    lines += [f'when "hfs-flush: cut" sata cut,after={after},{cut}', 'at 0us "\\n"']
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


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
    script(path, args.volume, variant, after, seed)
    image = os.path.join(args.images, "user-hfs-flush.elf")
    built.need(image)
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
    for bad in ("Oops", "WARNING:", "BUG:"):
        if bad in console:
            problems.append(f"console has {bad!r}")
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
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    cuts = [("all", 1, None)] + [("all", 1, int(s)) for s in args.torn.split(",") if s]
    cuts += [("second", *map(int, c.split(":"))) for c in args.second.split(",") if c]
    cuts += [("full", *map(int, c.split(":"))) for c in args.full.split(",") if c]
    problems = []
    for variant, after, seed in cuts:
        problems += cut_once(args, variant, after, seed)
    for p in problems:
        print(p)
    print(f"{args.volume}-flush-refused: {'FAILED' if problems else 'ok'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
