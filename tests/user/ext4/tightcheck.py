#!/usr/bin/env python3
"""Boots the nearly-full ext4 stress once per data mode and seed on fresh
volumes that mke2fs makes on the partitions of one SATA disk (metadata
checksums everywhere, as mke2fs makes ext4 by default) and checks each run
and its volumes.

  tightcheck.py --qsim QSIM --image IMAGE --work DIR [--modes LIST]
                [--seeds FIRST:LAST] [--ms MS] [--rounds N] [--volumes NAMES] [--jobs N]

Each boot must end with "0 failed" and no kernel report on the console
(oops, BUG, warning, ext4 or journal error, a checksum that fails, an
aborted journal, a stall), and e2fsck -fn must find every volume clean.
A line per boot gives the mode, the seed and what its rounds did.
"""
import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402
import kernel_reports  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
MIB = 1 << 20
MODES = ("ordered", "journal", "writeback", "nodelalloc")
# In the order of the program's volumes, sda1 to sda4: (name, start and
# size in MiB, block size, further mke2fs options).
VOLUMES = (("1k", 1, 16, 1024, []),
           ("4k", 17, 32, 4096, []),
           ("1k-clusters", 49, 32, 1024, ["-O", "bigalloc", "-C", "16384"]),
           ("4k-clusters", 81, 32, 4096, ["-O", "bigalloc", "-C", "65536"]),
           ("4k-clusters-full", 113, 64, 4096, ["-O", "bigalloc", "-C", "65536", "-N", "256"]))
# Run unless --volumes names others; the last is for the kill rounds.
DEFAULT_VOLUMES = [v[0] for v in VOLUMES[:4]]
DISK_MIB = 178
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


# The tools' clock, fixed for the same reason.
TOOL_ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1600000000")


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")


def make_disk(work, seed):
    """The disk image and its volumes as e2fsck names them; each volume's
    UUID and directory-hash seed follow from the seed, so that a boot runs
    the same way every time."""
    disk = os.path.join(work, "sda.img")
    with open(disk, "wb") as f:
        f.truncate(DISK_MIB * MIB)
    bootcheck.parttable.write(disk, "label: gpt\n" + "".join(
        f"start={start * MIB // 512}, size={size * MIB // 512}, type=L\n" for _, start, size, _, _ in VOLUMES))
    volumes = []
    for k, (name, start, size, bsize, options) in enumerate(VOLUMES):
        ids = [f"{seed & 0xffffffff:08x}-{k:04x}-4{n:03x}-8000-7e5700000000" for n in (1, 2)]
        run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize), *options, "-U", ids[0], "-E",
             f"lazy_itable_init=0,root_owner=65534:65534,nodiscard,hash_seed={ids[1]},offset={start * MIB}", disk,
             f"{size * 1024}k"], env=TOOL_ENV)
        volumes.append((name, f"{disk}?offset={start * MIB}"))
    return disk, volumes


def boot(args, where, mode, seed):
    """One boot in one mode; returns its console and the problems found."""
    os.makedirs(where)
    disk, volumes = make_disk(where, seed)
    wanted = args.volumes.split(",") if args.volumes else DEFAULT_VOLUMES
    mask = sum(1 << k for k, v in enumerate(VOLUMES) if v[0] in wanted)
    volumes = [v for v in volumes if v[0] in wanted]
    script = os.path.join(where, "orders.script")
    with open(script, "w") as f:
        f.write(f'when "ext4-tight: orders?" "{mode} {seed} {args.ms} {args.rounds} {mask} {args.kill_ms} {args.wait_ms}\\n"\n')
    cmd = [args.qsim, "--budget", "20000000000000", "--stop-at-panic", *args.qsim_args.split(), "--script", script,
           "--sata0", disk, args.image]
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
    problems += kernel_reports.problems(console, f"{name}: ")
    for text in (f"ext4-tight: {mode} done, 0 failed\n", PASSED_INIT):
        if text not in console:
            problems.append(f"{name}: console lacks {text.strip()!r}")
    for vname, volume in volumes:
        fsck = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
        if fsck.returncode:
            problems.append(f"{name}: e2fsck -fn {vname}: exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")
    rows = re.findall(r"ext4-tight: \S+ (\S+) round \d+: (\S+), (\d+) calls, (\d+) without room", console)
    ok = sum(1 for _, result, _, _ in rows if result == "ok")
    calls = sum(int(n) for _, _, n, _ in rows)
    no_room = sum(int(n) for _, _, _, n in rows)
    print(f"tightcheck: {name}: {args.rounds} rounds of {args.ms} ms a volume, {ok} of {len(rows)} ok, "
          f"{calls} calls, {no_room} without room, {len(problems)} problems", flush=True)
    if not problems:
        shutil.rmtree(where)
    return console, problems


def qsim(args, disk, script):
    proc = subprocess.run([args.qsim, "--budget", "20000000000000", "--stop-at-panic", *args.qsim_args.split(), "--script", script,
                           "--sata0", disk, args.image], stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    return console, stderr.splitlines()[-1] if stderr else ""


def cut_sweep(args, work):
    """The power goes while the load runs, at a write from a seeded range;
    the boot after it mounts every volume (the journal replayed), reads
    every file and unmounts; no kernel report may appear in either boot and
    e2fsck -fn must find every volume clean: every commit left records
    whose checksums hold."""
    first, last = (int(n) for n in args.seeds.split(":"))
    console, problems, cuts = "", [], 0
    for seed in range(first, last + 1):
        for mode in args.modes.split(","):
            rng = random.Random(seed * 7919 + MODES.index(mode))
            for k in range(args.cuts):
                where = os.path.join(work, f"cut-{mode}-{seed}-{k}")
                os.makedirs(where)
                disk, volumes = make_disk(where, seed * 100 + k)
                vk = rng.randrange(len(DEFAULT_VOLUMES)) if not args.volumes else \
                    [v[0] for v in VOLUMES].index(rng.choice(args.volumes.split(",")))
                after = rng.randrange(50, 3000)
                name = f"{mode}, seed {seed}, cut {k} on {VOLUMES[vk][0]} after {after} writes"
                script = os.path.join(where, "cut.script")
                with open(script, "w") as f:
                    f.write(f'when "ext4-tight: orders?" "{mode} {seed * 100 + k} {args.ms} 1 {1 << vk}\\n"\n'
                            f'when "ext4-tight: load running" sata cut,after={after},mode=lose\n')
                text, ending = qsim(args, disk, script)
                cut = "power-cut" in ending
                cuts += cut
                with open(script, "w") as f:
                    f.write(f'when "ext4-tight: orders?" "recover {mode} 0 0 1 {1 << vk}\\n"\n')
                again, ending2 = qsim(args, disk, script)
                found = []
                if "ext4-tight: recovering" not in again or f"ext4-tight: {mode} done, 0 failed\n" not in again:
                    found.append(f"{name}: the boot after the cut did not read the volume back ({ending2})")
                if not cut and f"ext4-tight: {mode} done, 0 failed\n" not in text:
                    found.append(f"{name}: no cut, and the load failed ({ending})")
                found += kernel_reports.problems(text) + kernel_reports.problems(again, after_cut=True)
                vname, volume = volumes[vk]
                fsck = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
                if fsck.returncode:
                    found.append(f"{name}: e2fsck -fn {vname}: exit {fsck.returncode}:\n{fsck.stdout}{fsck.stderr}")
                console += f"\n=== {name} ===\n" + text + again
                problems += found
                if not found:
                    shutil.rmtree(where)
    print(f"tightcheck: {cuts} power cuts during the load, {len(problems)} problems", flush=True)
    return console, "", problems


def check(args, work):
    return bootcheck.each_mode_and_seed(args, work, boot)


def options(ap):
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--seeds", default="1:1")
    ap.add_argument("--ms", type=int, default=1500)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2, help="boots at once")
    ap.add_argument("--volumes", help="the volumes to run, by name (the first four when left out)")
    ap.add_argument("--cuts", type=int, default=0, help="power cuts during the load per mode and seed")
    ap.add_argument("--kill-ms", type=int, default=0,
                    help="end each round in SIGKILL to every worker, each gone within this (emulated ms)")
    ap.add_argument("--wait-ms", type=int, default=0, help="the longest a call of the load may take (emulated ms)")
    ap.add_argument("--qsim-args", default="", help="further emulator options")


if __name__ == "__main__":
    sys.exit(bootcheck.main(lambda args, work: (cut_sweep if args.cuts else check)(args, work), options))
