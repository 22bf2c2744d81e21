#!/usr/bin/env python3
"""ext4 on the first partition of a SATA disk image: sfdisk partitions the
image, mke2fs makes the volume in place, the kernel writes it through
/dev/sda1, and e2fsck and debugfs then read the image file itself.

  satacheck.py --qsim QSIM --images DIR --work DIR [--cuts N --seed S] [--cut AFTER MODE SEED ...]
              load|power-cut|churn

load: the write test's whole load (with thousands of directory entries);
the volume must be clean and hold what was written, and the bytes outside
the partition must be as they were.
power-cut: files are written and fsync'd until the disk loses power after
a number of writes (a few cut points); each time the next boot replays the
journal (the next cut's boot, with the cut disk on its second port, and a
replay boot after the last), every file announced as synced reads back
whole, and the volume is clean.  With
--no-journal the volume has no journal: the next boot (after e2fsck -fy
where the cut tore blocks) finds every synced file whole all the same, and
e2fsck -fy must leave a clean volume that still holds them.
churn: cuts at seeded random write commands over a seeded churn of
creates, appends, truncates, renames, unlinks, fsyncs, files replaced
through a fsync'd temporary file, directories made and fsync'd with their
parents, and a growing directory; after each the volume is mounted again
(the journal replayed; in the next cut's boot, the cut disk on its second
port, and after the last in a replay boot) and then must be clean, every
fsync'd file whole where it may be, every fsync'd directory a directory its
parent counts, and no file may hold bytes it was never given.  With --no-journal e2fsck
-fy repairs the volume before the next mount and the campaign prints what
it repaired; a cut that loses the whole write cache must keep all of the
above, while what a cut that tears blocks (half of the unflushed sectors
lost) costs is printed, not failed: nothing but a journal mends that.
"""
import argparse
import functools
import os
import random
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rwcheck import check_volume, pattern  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import parttable  # noqa: E402

MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
MIB = 1024 * 1024
DISK = 64 * MIB
PART_START, PART_SIZE = 1 * MIB, 62 * MIB  # sda1; sda2 is the last MiB
ENTRIES = 3000
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


@functools.lru_cache(maxsize=None)
def outside_bytes():
    """What the disk holds outside sda1 before the run (past the table)."""
    return bytes((k * 13 + 5) & 0xFF for k in range(256)) * (MIB // 256)


# Whether the volume is made without a journal (--no-journal).
NO_JOURNAL = False


def make_disk(path):
    with open(path, "wb") as f:
        f.truncate(DISK)
    table = (f"label: dos\nstart={PART_START // 512}, size={PART_SIZE // 512}, type=83\n"
             f"start={(PART_START + PART_SIZE) // 512}, type=83\n")
    parttable.write(path, table)
    with open(path, "r+b") as f:
        f.seek(PART_START + PART_SIZE)
        f.write(outside_bytes())
    features = ["-O", "^has_journal"] if NO_JOURNAL else []
    proc = subprocess.run([MKE2FS, "-q", "-F", "-t", "ext4", "-L", "sata", *features, "-E",
                           f"offset={PART_START},root_owner=0:0", path, f"{PART_SIZE // 1024}k"],
                          capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"mke2fs: {proc.stdout}{proc.stderr}")
    with open(path, "rb") as f:
        return f.read(PART_START)


# The disk is a SATA disk, or a USB stick with --usb.
DISK_OPTION = "--sata0"


def boot(qsim, image, disk, extra=(), ending="panic", second=None):
    built.need(image)
    cmd = [qsim, "--budget", "200000000000", "--stop-at-panic", DISK_OPTION, disk,
           *(["--sata1", second] if second else []), *extra, image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: " + ending):
        problems.append(f"run ended as {last!r}, expected {ending!r}")
    for bad in ("Oops", "EXT4-fs error", "WARNING:", "BUG:"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    return console, stderr, problems


def fsck(volume):
    if NO_JOURNAL:
        # Without a journal a cut leaves counts and bitmaps behind the
        # inodes; the repair must need no more than that.
        proc = subprocess.run(["e2fsck", "-fy", volume], capture_output=True, text=True)
        if proc.returncode not in (0, 1):
            return [f"e2fsck -fy exit {proc.returncode}:\n{proc.stdout}{proc.stderr}"]
    proc = subprocess.run(["e2fsck", "-fn", volume], capture_output=True, text=True)
    if proc.returncode:
        return [f"e2fsck -fn exit {proc.returncode}:\n{proc.stdout}{proc.stderr}"]
    return []


def load(args, work):
    disk = os.path.join(work, "load.img")
    head = make_disk(disk)
    console, stderr, problems = boot(args.qsim, os.path.join(args.images, "user-ext4-sata.elf"), disk)
    for text in ("EXT4-fs (sda1): mounted filesystem with ordered data mode",
                 "ext4-sata tests: 1 passed, 0 failed", PASSED_INIT):
        if text not in console:
            problems.append(f"console lacks {text!r}")
    with open(disk, "rb") as f:
        if f.read(PART_START) != head:
            problems.append("the bytes before sda1 changed")
        f.seek(PART_START + PART_SIZE)
        if f.read() != outside_bytes():
            problems.append("sda2 changed")
    volume = f"{disk}?offset={PART_START}"
    problems += check_volume(volume, 1024, True, ENTRIES)
    # With 1 KiB blocks that many names need an index of two levels.
    htree = subprocess.run(["debugfs", "-R", "htree /many", volume], capture_output=True, text=True).stdout
    if "Indirect levels: 1" not in htree:
        problems.append("/many has no second index level")
    return console, stderr, problems


# Where the power fails: the write command, what the write cache loses
# (all of it, or a seeded half), and how many files must have been synced
# by then.  The first cut comes while the first file is written.
CUTS = ((5, "lose", 0), (30, "lose", 1), (100, "random,seed=7", 10), (250, "lose", 30),
        (600, "random,seed=3", 70))


def cut_fault(work, after, mode, replaying):
    """The emulator's options for a cut at write command `after`; in a boot
    that first replays the cut before on its second disk, counted from the
    end of that replay (the cut counts the writes of both disks)."""
    fault = f"cut,after={after},mode={mode}"
    if not replaying:
        return ["--sata-fault", fault]
    script = os.path.join(work, "cut.script")
    with open(script, "w") as f:
        f.write(f'when "ext4-sata: sdb1 replayed" sata {fault}\n')
    return ["--script", script]


def power_cut(args, work):
    """Each cut's boot but the first replays the cut before on its second
    disk; the host checks that volume once the boot has ended, and the last
    cut's in a replay boot of its own."""
    console, stderr, problems = "", "", []
    cuts = ((args.cut_after, "random,seed=7", 1),) if args.cut_after else CUTS
    pending = None  # (name, disk, mode, count): the cut the next boot replays
    for after, mode, least in cuts:
        name = f"cut after {after} ({mode})"
        disk = os.path.join(work, f"cut-{after}.img")
        make_disk(disk)
        early = before_replay(*pending[1:3]) if pending else []
        c, e, p = boot(args.qsim, os.path.join(args.images, "user-ext4-sata-cut.elf"), disk,
                       cut_fault(work, after, mode, pending), ending="power-cut", second=pending and pending[1])
        console += f"\n=== {name}" + (f", replaying {pending[0]} on sdb" if pending else "") + " ===\n" + c
        stderr += e
        if pending:
            if "ext4-sata: sdb1 replayed" not in c:
                early.append("the replay in the next boot failed")
            problems += [f"{pending[0]}: {text}" for text in early + replayed(c, "sdb1", *pending[1:])]
            pending = None
        synced = [int(n) for n in re.findall(r"ext4-sata: synced cut-(\d+)", c)]
        count = max(synced) + 1 if synced else 0
        if count < least:
            p.append(f"only {count} files were synced before the cut")
        problems += [f"{name}: {text}" for text in p]
        if not p:
            pending = (name, disk, mode, count)
    if pending:
        early = before_replay(*pending[1:3])
        c, e, p = boot(args.qsim, os.path.join(args.images, "user-ext4-sata-replay.elf"), pending[1])
        console += f"\n=== replaying {pending[0]} ===\n" + c
        stderr += "\n" + e
        problems += [f"{pending[0]}: {text}" for text in early + p + replayed(c, "sda1", *pending[1:])]
    return console, stderr, problems


def before_replay(disk, mode):
    """A cut that keeps half of the unflushed sectors tears blocks, and
    without a journal only e2fsck mends them (a directory block whose
    checksum no longer matches hides every entry in it): the volume is
    repaired first, as after any unclean stop without a journal."""
    return fsck(f"{disk}?offset={PART_START}") if NO_JOURNAL and mode != "lose" else []


def replayed(console, dev, disk, mode, count):
    """The problems of a cut volume once a boot mounted it as dev (the
    journal replayed) and counted its synced files."""
    problems = []
    if count and not NO_JOURNAL and f"EXT4-fs ({dev}): recovery complete" not in console:
        problems.append("the journal was not replayed")
    if count and not NO_JOURNAL and f"EXT4-fs ({dev}): 1 orphan inode deleted" not in console:
        problems.append("the file unlinked while open was not deleted at the mount")
    m = re.search(r"ext4-sata: (\d+) whole files after the cut", console)
    if not m:
        problems.append("the replay boot did not count the files")
    elif int(m.group(1)) < count:
        problems.append(f"{m.group(1)} files read back whole, {count} were synced")
    volume = f"{disk}?offset={PART_START}"
    problems += fsck(volume)
    # One debugfs run dumps them all; a file it cannot find is not made.
    out = disk + ".synced"
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with open(os.path.join(out, "cmds"), "w") as f:
        f.write("".join(f"dump /cut-{n} {out}/cut-{n}\n" for n in range(count)))
    subprocess.run(["debugfs", "-f", os.path.join(out, "cmds"), volume], capture_output=True)
    for n in range(count):
        path = os.path.join(out, f"cut-{n}")
        got = open(path, "rb").read() if os.path.exists(path) else b""
        if got != pattern(20000 + n * 997, n % 251):
            problems.append(f"/cut-{n}: {len(got)} bytes differ from what was synced")
    shutil.rmtree(out)
    return problems


def zeros_or_pattern(data, ident):
    """Whether every byte is the file's own or zero.  Bytes written but not
    yet fsync'd may read as zeros after a cut (a hole whose delayed block
    was never allocated, or a block tail a truncate zeroed, under a size
    the journal already holds); bytes of any other file would be stale
    data."""
    want = pattern(len(data), ident)
    return data == want or all(a == b or a == 0 for a, b in zip(data, want))


class Churn:
    """What the churn announced: every name each file id may sit at, the
    largest size each id reached, the files whose fsync returned (with the
    names a later rename may have moved them to), and the directory's
    entries."""

    def __init__(self, console):
        self.possible = {}    # name -> ids that were ever there
        self.largest = {}     # id -> the largest size it reached
        self.pins = {}        # id -> [names, size] while its fsync still binds
        self.current = {}     # name -> id now
        self.entries = 0      # entries made in /big
        self.entries_synced = 0
        self.dirs = set()     # directories made
        self.dirs_synced = set()
        self.steps = 0
        self.began = False    # the directories are durable and the churn began
        # The cut may come in the middle of a line; a step runs only after
        # its whole line went out.
        for line in console.split("\n")[:-1]:
            if line.startswith("churn: "):
                self.step(line.split()[1:])

    def place(self, name, ident):
        self.possible.setdefault(name, set()).add(ident)
        self.current[name] = ident

    def step(self, w):
        self.steps += 1
        op = w[0]
        if op == "begin":
            self.began = True
        elif op == "create":
            ident, size = int(w[2]), int(w[3])
            self.place(w[1], ident)
            self.largest[ident] = size
        elif op == "append":
            ident = int(w[2])
            self.largest[ident] = max(self.largest[ident], int(w[4]))
        elif op in ("truncate", "unlink"):
            self.pins.pop(int(w[2]), None)
            if op == "unlink":
                self.current.pop(w[1], None)
        elif op == "rename":
            ident = self.current.pop(w[1])
            replaced = self.current.get(w[2])
            if replaced is not None:
                self.pins.pop(replaced, None)
            self.place(w[2], ident)
            if ident in self.pins:
                self.pins[ident][0].append(w[2])
        elif op == "replacing":
            # The new version is written to NAME.tmp and renamed over NAME:
            # NAME's old version no longer binds.
            ident = int(w[2])
            self.pins.pop(self.current.get(w[1]), None)
            self.place(w[1] + ".tmp", ident)
            self.current.pop(w[1] + ".tmp")
            self.place(w[1], ident)
            self.largest[ident] = int(w[3])
        elif op == "replaced":
            ident = int(w[2])
            self.pins[ident] = [[w[1]], self.largest[ident]]
        elif op == "mkdir":
            self.dirs.add(w[1])
        elif op == "synced-mkdir":
            self.dirs_synced.add(w[1])
        elif op == "synced":
            self.pins[int(w[2])] = [[w[1]], int(w[3])]
        elif op == "grow":
            self.entries = int(w[2])
        elif op == "synced-dir":
            self.entries_synced = int(w[2])

    def check_inodes(self, volume):
        """Problems with the inodes of the directories fsync'd with their
        parents, read by debugfs from the volume as the cut (or the journal
        replay) left it, before any repair: each is a directory, and its
        parent counts it among its links."""
        problems = []
        for parent in ("d0", "d1", "d2", "d3"):
            subdirs = [n for n in sorted(self.dirs_synced) if n.startswith(parent + "/")]
            for name in subdirs:
                out = subprocess.run(["debugfs", "-n", "-R", f"stat /{name}", volume], capture_output=True,
                                     text=True).stdout
                if "Type: directory" not in out:
                    problems.append(f"/{name}/ is no directory on the disk: {out[:200]!r}")
            out = subprocess.run(["debugfs", "-n", "-R", f"stat /{parent}", volume], capture_output=True, text=True).stdout
            m = re.search(r"Links: (\d+)", out)
            if subdirs and (not m or int(m.group(1)) < 2 + len(subdirs)):
                problems.append(f"/{parent} has {m.group(1) if m else 'no'} links on the disk, "
                                f"{len(subdirs)} subdirectories were fsync'd with it")
        return problems

    def check(self, tree):
        """Problems with the volume's files as copied out into tree."""
        problems, found = [], {}
        for d in sorted(os.listdir(tree)):
            if d not in ("d0", "d1", "d2", "d3", "big", "after-replay"):
                problems.append(f"/{d} should not be there")
        for d in ("d0", "d1", "d2", "d3", "big"):
            if not os.path.isdir(os.path.join(tree, d)):
                problems.append(f"/{d}/ was fsync'd before the churn began and is gone")
                os.makedirs(os.path.join(tree, d))
        for d in ("d0", "d1", "d2", "d3"):
            for f in sorted(os.listdir(os.path.join(tree, d))):
                name = f"{d}/{f}"
                if os.path.isdir(os.path.join(tree, name)):
                    if name not in self.dirs:
                        problems.append(f"/{name}/ was never made")
                    continue
                with open(os.path.join(tree, d, f), "rb") as fh:
                    data = fh.read()
                ids = [i for i in self.possible.get(name, ())
                       if len(data) <= self.largest[i] and zeros_or_pattern(data, i)]
                if name not in self.possible:
                    problems.append(f"/{name} was never made")
                elif not ids:
                    problems.append(f"/{name}: {len(data)} bytes that no file held there had")
                found[name] = (ids, len(data), data)
        for ident, (names, size) in sorted(self.pins.items()):
            at = [n for n in names if n in found and ident in found[n][0] and found[n][1] >= size
                  and found[n][2][:size] == pattern(size, ident)]
            if len(at) != 1:
                problems.append(f"file {ident} fsync'd with {size} bytes as /{names[0]}, "
                                f"now at {at} of {names} whole")
        for name in sorted(self.dirs_synced):
            if not os.path.isdir(os.path.join(tree, name)):
                problems.append(f"/{name}/ was fsync'd with its parent and is gone")
        big = set(os.listdir(os.path.join(tree, "big")))
        want = {f"entry-with-a-longer-name-{n:06d}" for n in range(self.entries_synced)}
        if want - big:
            problems.append(f"/big lost {len(want - big)} of {len(want)} synced entries")
        made = {f"entry-with-a-longer-name-{n:06d}" for n in range(self.entries)}
        if big - made:
            problems.append(f"/big has {len(big - made)} entries never made")
        after = os.path.join(tree, "after-replay")
        if not os.path.exists(after) or open(after, "rb").read() != pattern(12345, 77):
            problems.append("/after-replay is not whole")
        return problems


def churn(args, work):
    """Seeded random cuts over the churn: each cut takes a write count,
    what the cache loses and the workload's seed from one generator; then
    the cuts given, each replaying one such cut."""
    rng = random.Random(args.seed)
    cuts = []
    for n in range(args.cuts):
        after = rng.randint(1, args.most_writes)
        mode = "lose" if rng.random() < 0.4 else f"random,seed={rng.randint(1, 1 << 30)}"
        cuts.append((after, mode, rng.randint(1, 1 << 31)))
    cuts += [(int(after), mode, int(seed)) for after, mode, seed in args.cut or ()]
    console, stderr, problems = "", "", []
    failed = 0
    repaired, lossy = {}, []

    def ended(cut, c, e, p, repairs, losses):
        nonlocal console, stderr, problems, lossy, failed
        n, after, mode, seed = cut
        console += f"\n=== cut {n}: after {after} writes, {mode}, workload seed {seed} ===\n" + c
        if repairs:
            console += "\n--- e2fsck -fy before the next mount ---\n" + repairs
        for kind in repair_kinds(repairs):
            repaired[kind] = repaired.get(kind, 0) + 1
        stderr += e
        problems += [f"cut {n} (after {after}, {mode}, seed {seed}): {text}" for text in p]
        lossy += [f"cut {n} (after {after}, {mode}, seed {seed}): {text}" for text in losses]
        failed += bool(p)

    # Each cut's boot but the first replays the cut before on its second
    # disk; the host checks that volume once the boot has ended.
    pending = None  # ((n, after, mode, seed), its console, (its Churn, stderr, mode), its disk)
    for n, (after, mode, seed) in enumerate(cuts):
        early = pending and before_churn_replay(pending[3], *pending[2])
        disk = os.path.join(work, f"churn-{n % 2}.img")
        c, e, p, model = churn_cut(args, work, disk, after, mode, seed, pending and pending[3])
        if pending:
            if "ext4-sata: sdb1 replayed" not in c:
                early[0].append("the replay in the next cut's boot failed")
            ended(pending[0], pending[1] + f"\n--- replayed in the boot of cut {n} ({pending[2][0].steps} steps "
                  "announced) ---\n", pending[2][1],
                  *churn_replayed(work, pending[0], pending[3], pending[2], *early))
            pending = None
        if p:
            ended((n, after, mode, seed), c, e, p, "", [])
        else:
            pending = ((n, after, mode, seed), c, (model, e, mode), disk)
    if pending:
        early = before_churn_replay(pending[3], *pending[2])
        c2, e2, p2 = boot(args.qsim, os.path.join(args.images, "user-ext4-sata-churn-replay.elf"), pending[3])
        if "ext4-sata churn replay tests: 1 passed, 0 failed" not in c2:
            p2.append("the replay boot failed")
        early[0][:0] = p2
        ended(pending[0], pending[1] + f"\n--- after the cut ({pending[2][0].steps} steps announced) ---\n" + c2,
              pending[2][1] + "\n" + e2,
              *churn_replayed(work, pending[0], pending[3], pending[2], *early))
    print(f"ext4 power-cut campaign: {len(cuts)} cuts, {failed} failed (seed {args.seed}, "
          f"{len(args.cut or ())} cuts given)")
    if NO_JOURNAL:
        print("e2fsck -fy repaired, in so many cuts:")
        for kind, count in sorted(repaired.items(), key=lambda kv: -kv[1]):
            print(f"  {count:4d}  {kind}")
        cuts = len({text.split(":")[0] for text in lossy})
        print(f"cuts that tore blocks (half of the unflushed sectors lost) and lost what fsync had made "
              f"durable, or left stale bytes in files: {cuts}")
        for text in lossy:
            print("  " + text)
    return console, stderr, problems


# What e2fsck -fy repairs on a volume without a journal, by kind.
REPAIR_KINDS = (
    ("free block and inode counts", r"Free (blocks|inodes) count wrong|Directories count wrong"),
    ("block and inode bitmaps", r"(Block|Inode) bitmap differences"),
    ("link counts", r"ref count is \d+, should be"),
    ("entries naming deleted or unused inodes (cleared)", r"has deleted/unused inode"),
    ("entries with a wrong file type", r"has an incorrect filetype"),
    ("unattached inodes (to /lost+found or cleared)", r"Unattached (zero-length )?inode"),
    ("inode sizes", r"i_size is"),
    ("inode block counts", r"i_blocks is"),
    ("extent trees", r"[Ee]xtent"),
    ("directory blocks", r"directory (entry|block|corrupted)|has a directory hole|htree|HTREE"),
    ("orphan list", r"[Oo]rphan"),
)


def repair_kinds(output):
    """The kinds of repair an e2fsck -fy output shows (each repair is a
    paragraph that ends in its question and "yes")."""
    kinds = set()
    for para in re.split(r"\n\s*\n", output):
        if not re.search(r"\? yes\s*$", para):
            continue
        para = "\n".join(line for line in para.splitlines() if not line.startswith("Pass "))
        kind = next((k for k, pattern in REPAIR_KINDS if re.search(pattern, para)), None)
        kinds.add(kind or "other: " + re.sub(r"\d+", "N", para.strip().splitlines()[0])[:100])
    return sorted(kinds)


def churn_cut(args, work, disk, after, mode, seed, replaying):
    """One cut's boot (which first replays the disk `replaying` of the cut
    before on its second port): its console, standard error, problems and
    the model of what its churn announced."""
    make_disk(disk)
    with open(disk, "r+b") as f:
        f.seek(PART_START + PART_SIZE)
        f.write(f"{seed}\n".encode())
    console, stderr, problems = boot(args.qsim, os.path.join(args.images, "user-ext4-sata-churn.elf"), disk,
                                     cut_fault(work, after, mode, replaying), ending="power-cut", second=replaying)
    return console, stderr, problems, Churn(console.split("ext4-sata: sdb1 replayed\n", 1)[-1])


def before_churn_replay(disk, model, _, mode):
    """Without a journal nothing replays anything: the disk is checked as
    the cut left it, then repaired by e2fsck before the kernel mounts it
    again.  The problems, the repairs and what was lost so far."""
    problems, repairs, lost = [], "", []
    if NO_JOURNAL:
        volume = f"{disk}?offset={PART_START}"
        lost += model.check_inodes(volume)
        proc = subprocess.run(["e2fsck", "-fy", volume], capture_output=True, text=True)
        repairs = proc.stdout
        if proc.returncode not in (0, 1):
            problems.append(f"e2fsck -fy exit {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    return problems, repairs, lost


def churn_replayed(work, cut, disk, cut_boot, problems, repairs, lost):
    """The checks of a cut volume once a boot replayed it: the problems,
    the repairs before that, and (without a journal, where a cut that tears
    blocks may lose what fsync made durable) what such a cut lost."""
    model, _, mode = cut_boot
    volume = f"{disk}?offset={PART_START}"
    if not NO_JOURNAL:
        lost += model.check_inodes(volume)
    problems += fsck(volume)
    if model.began:
        tree = os.path.join(work, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        subprocess.run(["debugfs", "-R", f"rdump /d0 /d1 /d2 /d3 /big /after-replay {tree}", volume],
                       capture_output=True, text=True)
        lost += model.check(tree)
    # Without a journal only a cut that loses the whole cache (the disk as
    # of the last flush) keeps everything whole; one that loses half of the
    # unflushed sectors tears blocks, which nothing but a journal repairs.
    torn = NO_JOURNAL and mode != "lose"
    if not torn:
        problems += lost
    if problems or (torn and lost):
        keep = os.path.join(work, f"failed-{cut[0]}.img")
        shutil.copy(disk, keep)
        (problems if problems else lost).append(f"the disk is kept as {keep}")
    return problems, repairs, lost if torn else []


# Each scenario: what runs it, and the images it boots.
SCENARIOS = {"load": (load, ("user-ext4-sata",)),
             "power-cut": (power_cut, ("user-ext4-sata-cut", "user-ext4-sata-replay")),
             "churn": (churn, ("user-ext4-sata-churn", "user-ext4-sata-churn-replay"))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cut-after", type=int, help="one cut at this write command in place of the table")
    ap.add_argument("--cuts", type=int, default=4, help="churn: how many cuts")
    ap.add_argument("--seed", type=int, default=1, help="churn: the campaign's seed")
    ap.add_argument("--cut", nargs=3, action="append", metavar=("AFTER", "MODE", "SEED"),
                    help="churn: this cut (write command, cache loss, workload seed) after the seeded ones")
    ap.add_argument("--most-writes", type=int, default=3000, help="churn: the latest write command cut")
    ap.add_argument("--long", action="store_true", help="skip (77) unless DRELM_LONG_TESTS=1")
    ap.add_argument("--usb", action="store_true", help="the disk is a USB stick")
    ap.add_argument("--no-journal", action="store_true", help="the volume is made without a journal")
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    if args.long and os.environ.get("DRELM_LONG_TESTS") != "1":
        print("long campaign: set DRELM_LONG_TESTS=1 to run it")
        return 77
    global DISK_OPTION, NO_JOURNAL
    NO_JOURNAL = args.no_journal
    if args.usb:
        DISK_OPTION = "--usb-storage"
    run, images = SCENARIOS[args.scenario]
    # Before any disk is made: a tree built by make run alone has no test image.
    built.need(args.qsim)
    built.need_images(args.images, *images)
    work = os.path.join(args.work, args.scenario)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    console, stderr, problems = run(args, work)
    with open(os.path.join(work, "console.txt"), "w") as f:
        f.write(console)
    if problems:
        print(console[-20000:])
        print(stderr[-2000:])
        print("\n".join(problems))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
