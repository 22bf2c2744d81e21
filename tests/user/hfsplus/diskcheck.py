#!/usr/bin/env python3
"""HFS+ on a whole SATA disk or USB stick, checked on the host.

  diskcheck.py --qsim QSIM --images DIR --work DIR [--usb] load|power-cut|truncate-race-cut

load: tools/mkhfsplus.py makes a blank volume on the disk image; the kernel
(hfsplus_test in "disk" mode) creates, appends, truncates, renames across
folders, deletes, uses long and Unicode names and a set time, fills the
volume to ENOSPC and unmounts.  7-Zip then extracts the volume: every file
the kernel announced must read back byte for byte, nothing else may be
there, the extended attributes (alternate streams to 7-Zip) must be the
ones announced, and hfsplus_check.py must find the structures consistent
(attribute records of live entries only, the catalog's attribute flags
matching them).
power-cut (SATA only: the USB stick has no power to cut): files are written and fsync'd, and
/live replaced through a fsync'd temporary file renamed over it (the
folder fsync'd), until the disk loses power: at each write command of
--torn keeping a seeded half of the unflushed sectors (torn), and at each
of --lose losing the whole write cache.  The disk as the
cut left it passes hfsplus_check.py --after-cut (leaked blocks only), 7-Zip
reads every file announced as synced whole, and /live holds its last
replaced version or the one being put in place, whole; the next boot
mounts the volume (read-only: it was not unmounted) and reads every synced
file back whole too.
truncate-race-cut: the same synced files on CPU 0 while CPU 1 grows files in
interleaved blocks (overflow records), fsyncs and truncates them, cut at
each write of --lose losing the whole cache; checked as power-cut's.
"""
import argparse
import functools
import os
import re
import shutil
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from fspattern import stepped  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from hfsplus_check import check  # noqa: E402

MKHFSPLUS = os.path.join(HERE, "..", "..", "..", "tools", "mkhfsplus.py")
SEVENZIP = shutil.which("7zz") or shutil.which("7z")
DISK = 24 * 1024 * 1024
HOLE = 65536
ZERO_HOLE = bytes(HOLE)
PANIC = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


# Byte k of a pattern is (31k + k // 4096 + seed) & 0xFF.
def pattern(size, seed):
    return stepped(size, seed, 31, 4096)


@functools.lru_cache(maxsize=None)
def blank_volume(work):
    """The blank volume's bytes, made once a run: mkhfsplus.py writes the
    same bytes every time (fixed dates), and took 0.4 s of CPU a disk,
    a third of a power-cut sweep's time."""
    path = os.path.join(work, "blank.img")
    subprocess.run([sys.executable, MKHFSPLUS, "--name", "disk", path, str(DISK)], check=True)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def make_disk(path):
    """A fresh disk holding the blank volume, with holes where it is zero."""
    data = blank_volume(os.path.dirname(os.path.abspath(path)))
    with open(path, "wb") as f:
        f.truncate(len(data))
        for k in range(0, len(data), HOLE):
            piece = data[k:k + HOLE]
            if piece != ZERO_HOLE[:len(piece)]:
                f.seek(k)
                f.write(piece)


def boot(args, image, disk, extra=(), ending="panic"):
    built.need(os.path.join(args.images, image))
    opt = ["--usb-storage", disk] if args.usb else ["--sata0", disk]
    cmd = [args.qsim, "--budget", "200000000000", "--stop-at-panic", *opt, *extra, os.path.join(args.images, image)]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: " + ending):
        problems.append(f"run ended as {last!r}, expected {ending!r}")
    for bad in ("Oops", "WARNING:", "BUG:", "still has"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    return console, problems


def extract(disk, out, unsynced=None, names=()):
    """7-Zip extracts the volume.  After a cut, a file that was being
    written when the power failed (in the race load, any not announced as
    synced: unsynced(path) says) may keep blocks past its size that its
    last close would have given back, which 7-Zip reports as a data error
    of that file.
    NAMES, if given, are the only paths extracted."""
    shutil.rmtree(out, ignore_errors=True)
    # Files only: the attributes are alternate streams, checked by check_xattrs.
    proc = subprocess.run([SEVENZIP, "x", "-thfs", "-sns-", "-y", f"-o{out}", disk, *names], capture_output=True,
                          text=True)
    if proc.returncode:
        errors = [line for line in (proc.stdout + proc.stderr).splitlines() if line.startswith("ERROR:")]
        allowed = [line for line in errors if unsynced and re.fullmatch(r"ERROR: Data Error : disk/(.+)", line)
                   and unsynced(line.split("disk/", 1)[1])]
        if errors and len(allowed) == len(errors):
            return []
        return [f"7-Zip could not extract the volume: {proc.stdout[-500:]}{proc.stderr[-500:]}"]
    return []


def check_xattrs(disk, console, work):
    """The extended attributes as 7-Zip reads them from the attributes tree
    (each an alternate stream FILE:NAME): exactly those announced, with
    their values, and no record of an entry that is gone (7-Zip reports
    those as a headers error)."""
    want = {(path, name): value.encode() for path, name, value in
            re.findall(r"^hfsplus-disk: xattr (\S+) (\S+) (.*)$", console, re.M)}
    if not want:
        return ["no extended attribute was announced"]
    listing = subprocess.run([SEVENZIP, "l", "-slt", "-thfs", "-sns", disk], capture_output=True, text=True).stdout
    problems = [f"7-Zip: {line.strip()}" for line in listing.splitlines() if "Error" in line]
    out = os.path.join(work, "xattrs-x")
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([SEVENZIP, "x", "-thfs", "-sns", "-y", f"-o{out}", disk], capture_output=True)
    got = {}
    for path in re.findall(r"^Path = disk/(.+):([^:/\n]+)$", listing, re.M):
        if path[1] != "rsrc":
            with open(os.path.join(out, "disk", f"{path[0]}:{path[1]}"), "rb") as f:
                got[path] = f.read()
    for key in sorted(set(want) | set(got)):
        if want.get(key) != got.get(key):
            problems.append(f"attribute {key[1]} of {key[0]}: {got.get(key)!r}, announced {want.get(key)!r}")
    return problems


def load(args, work):
    disk = os.path.join(work, "load.img")
    make_disk(disk)
    console, problems = boot(args, "user-hfsplus-disk.elf", disk)
    if "hfsplus-disk: done" not in console or PANIC not in console:
        problems.append("the load did not finish")
        return console, problems
    problems += [f"check: {p}" for p in check(disk)]
    out = os.path.join(work, "load-x")
    problems += extract(disk, out)
    if problems:
        return console, problems
    root = os.path.join(out, "disk")
    expected = {}
    for path, size, seed in re.findall(r"hfsplus-disk: file (.+) (\d+) (-?\d+)\n", console):
        expected[unicodedata.normalize("NFC", "L" * 255 if path == "LONG" else path)] = pattern(int(size), int(seed))
    # Files grown again after a cut: HEAD bytes of the pattern, zeros after.
    for path, size, seed, head in re.findall(r"hfsplus-disk: head (\S+) (\d+) (-?\d+) (\d+)\n", console):
        expected[path] = pattern(int(head), int(seed)) + bytes(int(size) - int(head))
    # Names are stored decomposed; 7-Zip writes them as stored.
    found = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            found[unicodedata.normalize("NFC", rel)] = rel
    for path, want in expected.items():
        full = os.path.join(root, found.get(path, path))
        if not os.path.exists(full):
            problems.append(f"{path}: missing")
            continue
        with open(full, "rb") as f:
            data = f.read()
        if data != want:
            problems.append(f"{path}: {len(data)} bytes differ from the {len(want)} written")
    for extra in sorted(set(found) - set(expected)):
        problems.append(f"{extra}: not written by the kernel")
    problems += check_xattrs(disk, console, work)
    if "docs/dated" in expected:
        listing = subprocess.run([SEVENZIP, "l", "-thfs", "-slt", disk], capture_output=True, text=True,
                                 env={**os.environ, "TZ": "UTC"}).stdout
        if "Path = disk/docs/dated\n" not in listing:
            problems.append("7-Zip does not list docs/dated")
        else:
            block = listing.split("Path = disk/docs/dated\n", 1)[1].split("\n\n", 1)[0]
            if "Modified = 2008-01-10 21:20:00" not in block:
                problems.append(f"docs/dated lost its time: {block!r}")
    return console, problems


def cut_once(args, work, after, seed, load="disk-cut"):
    """One cut at write command `after` of the load: the whole write cache
    lost (seed None) or a seeded half of its sectors kept (a torn cut)."""
    kind = "whole cache" if seed is None else f"torn, seed {seed}"
    disk = os.path.join(work, "cut.img")
    make_disk(disk)
    fault = f"cut,after={after}" + ("" if seed is None else f",mode=random,seed={seed}")
    c, problems = boot(args, f"user-hfsplus-{load}.elf", disk, ["--sata-fault", fault], ending="power-cut")
    console = f"\n=== cut at write {after} ({kind}) ===\n" + c
    synced = [int(n) for n in re.findall(r"hfsplus-disk: synced cut-(\d+)", c)]
    count = max(synced) + 1 if synced else 0
    # The disk as the cut left it: the structures hold, and 7-Zip reads
    # every synced file whole.
    problems += [f"check: {p}" for p in check(disk, after_cut=True)]
    out = os.path.join(work, "cut-x")
    # The race's own files were never synced: 7-Zip may find a clump past
    # their size.
    problems += extract(disk, out, names=[] if load == "disk-cut" else ["disk/cut-*"])
    for n in range(count):
        path = os.path.join(out, "disk", f"cut-{n}")
        data = open(path, "rb").read() if os.path.exists(path) else b""
        if data != pattern(20000 + n * 997, n % 251):
            problems.append(f"cut-{n}: {len(data)} bytes through 7-Zip differ from what was synced")
    if load == "disk-cut":
        problems += check_live(c, os.path.join(out, "disk", "live"))
    # And so does the kernel.
    c2, p2 = boot(args, "user-hfsplus-disk-after-cut.elf", disk)
    console += "\n--- after the cut ---\n" + c2
    problems += p2
    m = re.search(r"hfsplus-disk: (\d+) whole files after the cut", c2)
    if not m or int(m.group(1)) < count:
        problems.append(f"{m.group(1) if m else 'no'} files read back whole on the board, {count} were synced")
    if count and "hfs: Filesystem was not cleanly unmounted" not in c2:
        problems.append("the volume was not found unclean after the cut")
    return console, [f"cut at write {after} ({kind}): {p}" for p in problems]


def writes(ranges):
    """The write numbers of "2-24/2,40,100-400:7": ranges (every STEPth
    write of one, after a / or a :) and single writes."""
    out = []
    for part in filter(None, ranges.split(",")):
        part, _, step = part.replace(":", "/").partition("/")
        first, _, last = part.partition("-")
        out += range(int(first), int(last or first) + 1, int(step or 1))
    return out


def power_cut(args, work):
    """Torn cuts at the writes of --torn (--seeds of them at each), and cuts
    losing the whole cache at the writes of --lose."""
    console, problems = "", []
    cuts = [(after, args.seed + after * 1000 + k) for after in writes(args.torn) for k in range(args.seeds)]
    cuts += [(after, None) for after in writes(args.lose)]
    failed = 0
    for after, seed in cuts:
        c, p = cut_once(args, work, after, seed)
        console += c
        problems += p
        failed += bool(p)
    print(f"{len(cuts)} cuts, {failed} failed")
    return console, problems


def race_files(out, console, synced_only):
    """The users' w- files of the race load, as (path, size, seed): those
    announced as synced, or every one announced whole."""
    kind = "synced" if synced_only else "whole"
    # A line the cut broke off tells nothing.
    lines = console.split("\n")[:-1]
    return [(f"u{k}/w-{n}", (int(n) * 1531 + int(k) * 977) % 20000 + 1000, (int(k) * 50 + int(n)) % 251)
            for line in lines for k, n in re.findall(rf"^hfsplus-disk: {kind} u(\d)/w-(\d+)$", line)]


def race_check(disk, work, console, after_cut):
    """The volume after the race load: the structures hold, 7-Zip reads
    every synced file whole, and so did the board."""
    problems = [f"check: {p}" for p in check(disk, after_cut=after_cut)]
    out = os.path.join(work, "race-x")
    synced = race_files(out, console, True)
    names = {path for path, _, _ in synced}
    problems += extract(disk, out, (lambda path: path not in names) if after_cut else None)
    for path, size, seed in synced:
        full = os.path.join(out, "disk", path)
        data = open(full, "rb").read() if os.path.exists(full) else b""
        if data != pattern(size, seed):
            problems.append(f"{path}: {len(data)} bytes through 7-Zip differ from the {size} synced")
    return problems, synced


def race(args, work):
    """Three ordinary users on the two CPUs race the commits; then the
    board remounts and reads every file back, the host checks the volume."""
    disk = os.path.join(work, "race.img")
    make_disk(disk)
    console, problems = boot(args, "user-hfsplus-disk-race.elf", disk)
    if "hfsplus-disk: race done" not in console:
        problems.append("the race load did not finish")
        return console, problems
    p, synced = race_check(disk, work, console, False)
    problems += p
    whole = {f for f, _, _ in race_files(None, console, False)}
    if len(synced) != 90 or whole != {f for f, _, _ in synced}:
        problems.append(f"{len(synced)} files synced, {len(whole)} read back whole on the board, 90 written")
    return console, problems


def race_cut_once(args, work, after, seed):
    kind = "whole cache" if seed is None else f"torn, seed {seed}"
    disk = os.path.join(work, "race-cut.img")
    make_disk(disk)
    fault = f"cut,after={after}" + ("" if seed is None else f",mode=random,seed={seed}")
    c, problems = boot(args, "user-hfsplus-disk-race-cut.elf", disk, ["--sata-fault", fault], ending="power-cut")
    console = f"\n=== race cut at write {after} ({kind}) ===\n" + c
    p, synced = race_check(disk, work, c, True)
    problems += p
    c2, p2 = boot(args, "user-hfsplus-disk-race-after-cut.elf", disk)
    console += "\n--- after the cut ---\n" + c2
    problems += p2
    whole = {f for f, _, _ in race_files(None, c2, False)}
    for path, _, _ in synced:
        if path not in whole:
            problems.append(f"{path}: synced, not whole on the board after the cut")
    if "hfsplus-disk: race checked" not in c2:
        problems.append("the board's check after the cut did not finish")
    return console, [f"race cut at write {after} ({kind}): {p}" for p in problems]


def race_cut(args, work):
    """The race load cut at the writes of --torn (torn) and --lose (the
    whole cache lost)."""
    console, problems = "", []
    cuts = [(after, args.seed + after * 1000 + k) for after in writes(args.torn) for k in range(args.seeds)]
    cuts += [(after, None) for after in writes(args.lose)]
    failed = 0
    for after, seed in cuts:
        c, p = race_cut_once(args, work, after, seed)
        console += c
        problems += p
        failed += bool(p)
    print(f"{len(cuts)} race cuts, {failed} failed")
    return console, problems


def truncate_race_cut(args, work):
    """The cuts of --lose, each after the disk-truncate-race load: CPU 1 cuts files
    back while CPU 0 fsyncs."""
    console, problems = "", []
    cuts = writes(args.lose)
    failed = 0
    for after in cuts:
        c, p = cut_once(args, work, after, None, load="disk-truncate-race")
        console += c
        problems += p
        failed += bool(p)
    print(f"{len(cuts)} cuts, {failed} failed")
    return console, problems


def check_live(console, path):
    """/live holds the version last announced as replaced, or the one being
    put in place when the power failed, whole."""
    done = pending = None
    # A line the cut broke off tells nothing.
    for line in console.split("\n")[:-1]:
        w = line.split()
        if line.startswith("hfsplus-disk: replacing live "):
            pending = (int(w[3]), int(w[4]))
        elif line.startswith("hfsplus-disk: replaced live "):
            done, pending = pending, None
    data = open(path, "rb").read() if os.path.exists(path) else None
    versions = [v for v in (done, pending) if v]
    if any(data == pattern(size, (n + 100) % 251) for n, size in versions) or (data is None and not done):
        return []
    return [f"live: {None if data is None else len(data)} bytes, none of the versions (step, size) {versions}"]


# Each scenario: what runs it, and the images it boots.
SCENARIOS = {
    "load": (load, ("user-hfsplus-disk",)),
    "power-cut": (power_cut, ("user-hfsplus-disk-cut", "user-hfsplus-disk-after-cut")),
    "race": (race, ("user-hfsplus-disk-race",)),
    "race-cut": (race_cut, ("user-hfsplus-disk-race-cut", "user-hfsplus-disk-race-after-cut")),
    "truncate-race-cut": (truncate_race_cut, ("user-hfsplus-disk-truncate-race", "user-hfsplus-disk-after-cut")),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--usb", action="store_true")
    # The first round of the load ends near write 24; the catalog's first
    # leaf splits near write 222: every other write of both.
    ap.add_argument("--torn", default="2-24/2,216-226/2", help="power-cut: writes to cut at keeping half the cache")
    ap.add_argument("--seeds", type=int, default=1, help="power-cut: torn cuts at each write")
    ap.add_argument("--seed", type=int, default=1, help="power-cut: the seed of the torn cuts")
    ap.add_argument("--lose", default="40,226", help="power-cut: writes to cut at losing the whole cache")
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    run, images = SCENARIOS[args.scenario]
    # Before any disk is made: a tree built by make run alone has no test image.
    built.need(args.qsim)
    built.need_images(args.images, *images)
    os.makedirs(args.work, exist_ok=True)
    console, problems = run(args, args.work)
    with open(os.path.join(args.work, f"{args.scenario}.console"), "w") as f:
        f.write(console)
    for p in problems:
        print(p)
    print(f"hfsplus {args.scenario}{' (usb)' if args.usb else ''}: {'FAILED' if problems else 'ok'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
