#!/usr/bin/env python3
"""Runs the file mix (tests/user/progs/fs_mix.cpp) on every filesystem and
mode named, for every seed named, and judges each volume afterwards.

  mixcheck.py --qsim QSIM --nandimg NANDIMG --images DIR --work DIR
              --modes MODE,... --seeds A:B [--streams N] [--only MODE:SEED:STREAM]

For each mode and seed the host makes a fresh volume with the filesystem's
own tool (mke2fs, mkfs.fat, tools/mkhfsplus.py, hformat; mkfs.ubifs is not
needed: an empty UBI volume made by ubinize gets its filesystem at the
first mount; tmpfs and the FUSE tree live in the board's memory) and boots
the mix with orders on the console.  The board compares its byte model
after every step; the host reads the console: every failure the program
reports, every kernel report (oops, warning, BUG, filesystem error, stall),
and how the boot ended.  A stream that ends in a power cut right after its
fsync announces it; the script cuts the medium's power at one of its next
writes, losing the disk's whole write cache or a seeded half of its
sectors (a NAND program cut half way on flash), and the host then lets
the volume's documented repair run where there is one (e2fsck -fy without
a journal), boots the board to list the kept files and compares them with
what their fsyncs made durable, by the filesystem's documented rule
(fs_mix.cpp's table, which the program tells the host: ext4 without a
journal may lose a file to a torn cut, never change one), and
checks the volume.  HFS and HFS+ have no repair tool here: after a cut the
run goes on on a fresh volume.  At the end the
host's checker judges the volume (e2fsck -fn, fsck.fat -n, hfsplus_check.py
and 7-Zip, hfsutils), and the host reads the kept files back with the
filesystem's own tools (debugfs, mtools, 7-Zip, hcopy; a boot lists them on
UBIFS) and compares them.  Each run goes on after a failure: a boot that
stops early is followed by one from the next stream.

--only MODE:SEED:STREAM replays one stream of a run by itself on a fresh
volume (the stream's calls depend on the seed and the stream alone; a
stream of the nearly full half needs --full-from to be the same too).
The summary is one line per mode and seed and a total, also written to
WORK/summary.json.
"""
import argparse
import copy
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(HERE, "..", "hfsplus"))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(TOP, "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402
from campaign_host import expected_bytes, segments_whole, watched_boot, whole_lines  # noqa: E402
from hfsplus_check import check as hfsplus_check  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "hfs"))
from diskcheck import mdb_problems as hfs_mdb_problems  # noqa: E402

MIB = 1 << 20
MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
MKFS_FAT = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
FSCK_FAT = shutil.which("fsck.fat") or "/sbin/fsck.fat"
UBINIZE = shutil.which("ubinize") or "/usr/sbin/ubinize"
SEVENZIP = shutil.which("7zz") or shutil.which("7z")
MKHFSPLUS = os.path.join(TOP, "tools", "mkhfsplus.py")
PREFIX = "mix: "
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def ext4(bsize, *extra, size=16):
    return {"kind": "ext4", "size": size * MIB,
            "mkfs": ["-b", str(bsize), *extra]}


def fat(bits, spc, size):
    return {"kind": "fat", "size": size * MIB, "mkfs": ["-F", str(bits), "-s", str(spc), "-S", "512"]}


# The modes of fs_mix.cpp's table and how the host makes and checks each;
# "repair" is what a power cut's volume gets before it is read, "fresh"
# that a cut ends the volume (no repair tool).
MODES = {
    "ext4-1k": ext4(1024),
    "ext4-4k": ext4(4096),
    "ext4-nocsum-4k": ext4(4096, "-O", "^metadata_csum"),
    "ext4-journal-1k": ext4(1024),
    "ext4-journal-4k": ext4(4096),
    "ext4-writeback-4k": ext4(4096),
    "ext4-nodelalloc-1k": ext4(1024),
    "ext4-bigalloc-1k": ext4(1024, "-O", "bigalloc", "-C", "16384"),
    "ext4-bigalloc-4k": ext4(4096, "-O", "bigalloc", "-C", "65536", size=24),
    "ext4-nojournal-1k": dict(ext4(1024, "-O", "^has_journal"), repair=True),
    "ext4-nojournal-4k": dict(ext4(4096, "-O", "^has_journal"), repair=True),
    "fat12": fat(12, 8, 8),
    "fat16-512": fat(16, 1, 8),
    "fat16-4k": fat(16, 8, 32),
    "fat32-512": fat(32, 1, 34),
    # mtools reads a FAT32 volume only with FAT32's count of clusters.
    "fat32-4k": fat(32, 8, 264),
    "hfsplus": {"kind": "hfsplus", "size": 16 * MIB, "fresh": True},
    "hfs-512": {"kind": "hfs", "size": 16 * MIB, "fresh": True},
    "hfs-1k": {"kind": "hfs", "size": 34 * MIB, "fresh": True},
    "ubifs": {"kind": "ubifs"},
    "tmpfs": {"kind": "memory"},
    "fuse": {"kind": "memory"},
}


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")
    return proc.stdout


class Volume:
    """One mode's medium: made, checked and read by the host's tools."""

    def __init__(self, args, mode, work):
        self.args, self.mode, self.work = args, mode, work
        self.spec = MODES[mode]
        self.kind = self.spec["kind"]
        self.env = {**os.environ, "HOME": work, "MTOOLS_SKIP_CHECK": "1"}
        self.path = os.path.join(work, "nand.img" if self.kind == "ubifs" else "disk.img")

    def make(self):
        for p in (self.path, self.path + ".chip"):
            if os.path.exists(p):
                os.unlink(p)
        if self.kind == "memory":
            return
        if self.kind == "ubifs":
            cfg, ubi = os.path.join(self.work, "ubi.cfg"), os.path.join(self.work, "ubi.img")
            with open(cfg, "w") as f:
                f.write("[data]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=data\nvol_size=14MiB\n")
            run([UBINIZE, "-o", ubi, "-m", "2048", "-p", "128KiB", "-Q", "1234", cfg])
            run([self.args.nandimg, "import", "--chip", "k9f1g08", self.path, ubi])
            return
        with open(self.path, "wb") as f:
            f.truncate(self.spec["size"])
        if self.kind == "ext4":
            run([MKE2FS, "-q", "-F", "-t", "ext4", *self.spec["mkfs"],
                 "-E", "lazy_itable_init=0,root_owner=0:0,nodiscard", self.path])
        elif self.kind == "fat":
            run([MKFS_FAT, *self.spec["mkfs"], self.path])
        elif self.kind == "hfsplus":
            run([sys.executable, MKHFSPLUS, "--name", "mix", self.path, str(self.spec["size"])])
        elif self.kind == "hfs":
            run(["hformat", "-l", "mix", self.path], env=self.env)

    def media(self):
        if self.kind == "memory":
            return []
        return ["--nand", self.path] if self.kind == "ubifs" else ["--sata0", self.path]

    def repair(self, before_reading):
        """The repair the filesystem documents after a cut, before the files
        are read (e2fsck -fy without a journal) or after (fsck.fat -a, whose
        dirty bit and clusters of unsynced files a cut leaves); what it did."""
        cmd = self.repair_command(before_reading, self.path)
        if not cmd:
            return ""
        proc = subprocess.run(cmd, capture_output=True, text=True)
        return proc.stdout.strip() if proc.returncode else ""

    def repair_command(self, before_reading, path):
        """The command of repair() for the volume at path, or None."""
        if self.kind == "ext4" and self.spec.get("repair") and before_reading:
            return [E2FSCK, "-fy", path]
        if self.kind == "fat" and not before_reading:
            return [FSCK_FAT, "-a", "-w", path]
        return None

    def check(self, after_cut=False):
        """The host checker's complaints about the volume; after a cut, by
        what the filesystem documents a cut leaves (hfsplus_check.py
        --after-cut: not marked unmounted, blocks marked used that nothing
        holds)."""
        if self.kind == "ext4":
            proc = subprocess.run([E2FSCK, "-fn", self.path], capture_output=True, text=True)
            return [f"e2fsck -fn: exit {proc.returncode}:\n{proc.stdout}{proc.stderr}"] if proc.returncode else []
        if self.kind == "fat":
            proc = subprocess.run([FSCK_FAT, "-n", self.path], capture_output=True, text=True)
            text = proc.stdout + proc.stderr
            # A FAT32 of few clusters is what mkfs.fat was asked for; anything
            # else fsck.fat prints beside its summary is a finding.
            lines = [l for l in text.splitlines() if l.strip() and not re.match(
                r"(fsck\.fat \d|.*: \d+ files, \d+/\d+ clusters|Warning: Filesystem is FAT32 according to|"
                r"  but has only \d+ clusters|  This may lead to problems)", l)]
            return [f"fsck.fat -n: exit {proc.returncode}:\n{text}"] if proc.returncode or lines else []
        if self.kind == "hfsplus":
            try:
                found = hfsplus_check(self.path, after_cut=after_cut)
            except Exception as e:  # a record too damaged to walk
                found = [f"the volume cannot be walked: {type(e).__name__}: {e}"]
            problems = [f"hfsplus_check: {p}" for p in found]
            proc = subprocess.run([SEVENZIP, "t", "-thfs", self.path], capture_output=True, text=True)
            if proc.returncode or "Everything is Ok" not in proc.stdout:
                problems.append(f"7-Zip: exit {proc.returncode}: {proc.stdout[-800:]}{proc.stderr[-400:]}")
            return problems
        if self.kind == "hfs":
            problems = [] if after_cut else [f"master directory block: {p}" for p in hfs_mdb_problems(self.path)]
            mount = subprocess.run(["hmount", self.path], env=self.env, capture_output=True, text=True)
            if mount.returncode:
                return [f"hmount: {mount.stderr.strip()}"]
            listing = subprocess.run(["hls", "-R", "-a", "-1", ":"], env=self.env, capture_output=True, text=True)
            if listing.returncode:
                problems.append(f"hls -R: {listing.stderr.strip()}")
            subprocess.run(["humount"], env=self.env, capture_output=True)
            return problems
        return []

    def read_kept(self, names):
        """The kept files as the host's tools read them: name -> bytes or
        None; None for the lot where the board must read them."""
        if self.kind in ("ubifs", "memory"):
            return None
        out = os.path.join(self.work, "read")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        got = {}
        if self.kind == "hfsplus":
            subprocess.run([SEVENZIP, "x", "-thfs", "-y", f"-o{out}", self.path], capture_output=True)
            for name in names:
                p = os.path.join(out, "mix", name)
                got[name] = open(p, "rb").read() if os.path.exists(p) else None
            return got
        if self.kind == "hfs":
            subprocess.run(["hmount", self.path], env=self.env, capture_output=True)
        for name in names:
            dest = os.path.join(out, name)
            if self.kind == "ext4":
                cmd = [DEBUGFS, "-R", f"dump /{name} {dest}", self.path]
            elif self.kind == "fat":
                cmd = ["mcopy", "-n", "-i", self.path, f"::/{name}", dest]
            else:
                cmd = ["hcopy", "-r", f":{name}", dest]
            subprocess.run(cmd, env=self.env, capture_output=True)
            got[name] = open(dest, "rb").read() if os.path.exists(dest) else None
        if self.kind == "hfs":
            subprocess.run(["humount"], env=self.env, capture_output=True)
        return got


class Run:
    """One mode and seed, boot after boot."""

    def __init__(self, args, mode, seed, work):
        self.args, self.mode, self.seed, self.work = args, mode, seed, work
        self.vol = Volume(args, mode, work)
        self.kept = {}  # name -> segments "SIZE SEGMENTS"
        self.stats = {"streams": 0, "steps": 0, "checked": 0, "cuts": 0, "torn": 0, "boots": 0}
        self.failures = []  # (kind, text)
        self.listing_cut = False
        self.records = ""
        self.cut_rule = "keeps"
        self.retried = set()  # streams whose boot stopped before they began
        # Boots are numbered as if each cut volume were listed in a boot of
        # its own: the cut points stay where they were.
        self.numbered = 0
        self.list_records = ""
        self.image = "user-fs-mix-nand.elf" if self.vol.kind == "ubifs" else "user-fs-mix.elf"
        # Each boot's media as they were before it (bootN.sata0.img ...),
        # kept where a failure showed; the boots a failure now belongs to.
        # A boot that lists a cut volume first runs on a copy of it that
        # the repair after the list was given: its command makes that copy
        # again from the cut volume's (derived), the one copy it keeps.
        self.media_copies = {}
        self.derived = False
        self.failed_boots = set()
        self.blame = set()
        self.last_boot = None

    def fail(self, kind, text):
        self.failures.append((kind, text))
        self.failed_boots |= self.blame
        print(f"mixcheck: {self.mode} seed {self.seed}: {kind}: {text}", flush=True)

    def copy_media(self, n, media):
        """The media options of boot n on copies of its media as they are
        now, made for the boot's own command to boot them again, and the
        shell lines that command runs first (those of a derived first disk)."""
        copies, files, first = [], [], []
        for option, path in zip(media[::2], media[1::2]):
            copy = os.path.join(self.work, f"boot{n}.{option[2:]}.img")
            if option == "--sata0" and self.derived:
                cut = os.path.join(self.work, f"boot{n}.sata1.img")
                first.append(f"cp --sparse=always {shlex.quote(cut)} {shlex.quote(copy)}")
                repair = self.vol.repair_command(False, copy)
                # fsck.fat says 1 when it mended something.
                if repair:
                    first.append(f"{{ {shlex.join(repair)} >/dev/null || [ $? = 1 ]; }}")
            else:
                run(["cp", "--sparse=always", path, copy])
                files.append(copy)
            if os.path.exists(path + ".chip"):
                shutil.copyfile(path + ".chip", copy + ".chip")
                files.append(copy + ".chip")
            copies += [option, copy]
        self.media_copies[n] = files
        self.derived = False
        return copies, first

    def drop_media(self, keep=()):
        """The copies of the boots no failure belongs to, but those of keep,
        removed."""
        for n in [n for n in self.media_copies if n not in self.failed_boots and n not in keep]:
            for path in self.media_copies.pop(n):
                os.unlink(path)

    def boot(self, order, cut_disk=None):
        """A boot with its orders; with cut_disk, the volume a cut left is
        on the second disk, listed first (list-first)."""
        n = self.numbered + (1 if cut_disk else 0)
        self.numbered = n + 1
        self.stats["boots"] += 1
        script = os.path.join(self.work, f"boot{n}.script")
        # The cut this boot would make: at one of the medium's next writes,
        # losing the disk's whole write cache or a seeded half of it on
        # alternate boots (a program cut half way on flash).
        after = 1 + (self.seed * 7 + n * 3) % 12
        if self.vol.kind == "ubifs":
            self.cut_kind, action = "nand", f"nand cut,after={after},mode=half"
        elif (self.seed + self.stats["cuts"]) % 2:
            self.cut_kind, action = "random", f"sata cut,after={after},mode=random,seed={self.seed * 1000 + n}"
        else:
            self.cut_kind, action = "lose", f"sata cut,after={after}"
        with open(script, "w") as f:
            f.write(f'when "{PREFIX}orders?" "{order}\\n"\n')
            f.write(f'when " cut now" {action}\n')
        records = os.path.join(self.work, f"boot{n}.records")
        media = [*self.vol.media(), *(["--sata1", cut_disk] if cut_disk else [])]
        # The previous boot's media stay while this one may blame it.
        self.drop_media(keep={self.last_boot})
        self.blame, self.last_boot = {n}, n
        head = [os.path.abspath(self.args.qsim), "--budget", "20000000000000", "--stop-at-panic", "--script", script]
        image = os.path.abspath(os.path.join(self.args.images, self.image))
        # The boot's command boots it again as it was, on the copies of its
        # media (which --snapshot leaves as they are).
        copies, first = self.copy_media(n, media)
        replay = [*head, "--snapshot", "--uart1-out", os.path.join(self.work, f"boot{n}.replay.records"),
                  *copies, image]
        with open(os.path.join(self.work, f"boot{n}.cmd"), "w") as f:
            f.write(f"# Boot {n} of {self.mode} seed {self.seed} again, on its media as they were before it.\n"
                    + "".join(f"{line} &&\n" for line in first) + shlex.join(replay) + "\n")
        cmd = [*head, "--uart1-out", records, *media, image]
        ending, console = watched_boot(cmd, os.path.join(self.work, f"boot{n}.console"), self.args.stall)
        self.check_reports(console, order, n, bool(cut_disk) or self.listing_cut)
        with open(records, "rb") as f:
            self.records = f.read().decode("utf-8", "replace").replace("\r", "")
        self.list_records = ""
        if cut_disk:
            # The list's lines end with its verdict; the run's follow.
            lines = self.records.splitlines(keepends=True)
            end = next((k + 1 for k, l in enumerate(lines) if l.startswith((PREFIX + "listed", PREFIX + "not listed"))),
                       0)
            self.list_records, self.records = "".join(lines[:end]), "".join(lines[end:])
        return ending, console

    def check_reports(self, console, order, n, after_cut):
        """The first kernel report of the boot; after_cut: the boot mounts
        a volume a cut left (after a NAND cut, once the mount recovered
        from the page the cut left half programmed), its first mounts:
        those before the first stream."""
        lines = console.splitlines()
        after_cut = after_cut and (self.vol.kind != "ubifs" or "UBIFS: recovery completed" in console)
        first = next((k for k, l in enumerate(lines) if l.startswith(PREFIX + "stream")), len(lines)) \
            if after_cut else 0
        found = kernel_reports.reports("\n".join(lines[:first]), True) if first else []
        found += [(first + k, l) for k, l in kernel_reports.reports("\n".join(lines[first:]))]
        for k, _ in found[:1]:
            where = [l for l in lines[:k] if l.startswith(PREFIX + "stream")]
            self.fail("kernel-report", f"boot {n} '{order}', {where[-1][len(PREFIX):] if where else 'before a stream'}:"
                      "\n" + "\n".join(lines[k:k + 40]))

    def parse(self, console, records=None):
        """Takes the program's lines from the second serial line (the
        failures' details from the console); returns (cut (kind, stream) or
        None, done, the last stream begun, the files told).  The last line,
        when the boot's end broke it off, is left unread, and a line that
        is not whole is a failure of its own: the run goes on."""
        cut, done, last, files = None, False, None, {}
        lines = console.splitlines()
        # The cut comes while the line that announces it may still wait to
        # go out on the second line: that one is read from the console.
        cut_lines = [l for l in lines if l.startswith(PREFIX + "stream") and l.endswith(" cut now")]
        if records is not None:
            cut_lines = []
        told, broken = whole_lines(self.records if records is None else records)
        # The cut's announcement is read from the console.
        if broken and not any(l.startswith(broken) for l in cut_lines):
            print(f"mixcheck: {self.mode} seed {self.seed}: the boot's end broke off the line {broken!r}", flush=True)
        streams, begun = self.stats["streams"], set()
        for line in told + cut_lines:
            if not line.startswith(PREFIX):
                continue
            words = line[len(PREFIX):].split()
            try:
                cut, done, last = self.take(words, line, lines, files, cut, done, last)
            except (ValueError, IndexError):
                self.fail("records", f"a line not whole: {line!r}")
                continue
            if words[0] == "stream" and last is not None:
                begun.add(last)
        # Without its count (a cut broke it off, the boot stopped) a boot ran
        # the streams it began.
        if self.stats["streams"] == streams:
            self.stats["streams"] += len(begun)
        return cut, done, last, files

    def take(self, words, line, lines, files, cut, done, last):
        """One of the program's lines read into the run; ValueError or
        IndexError where it is not whole."""
        if not words:
            raise ValueError(line)
        if words[0] == "rules" and len(words) == 4:
            self.cut_rule = words[3]
        elif words[0] == "stream" and words[-2:] == ["cut", "now"] and len(words) == 4:
            cut = (self.cut_kind, int(words[1]))
        elif words[0] == "stream":
            last = int(words[1])
        elif words[0] == "file" and len(words) == 4 and words[2] == "unreadable":
            int(words[3])
            files[words[1]] = f"{words[2]} {words[3]}"
        elif words[0] in ("keep", "file"):
            if len(words) != 4 or not segments_whole(int(words[2]), words[3]):
                raise ValueError(line)
            (self.kept if words[0] == "keep" else files)[words[1]] = f"{words[2]} {words[3]}"
        elif words[0] == "drop" and len(words) == 2:
            self.kept.pop(words[1], None)
        elif words[0] == "FAIL" and len(words) == 3:
            int(words[2])
            details = []
            at = lines.index(line) if line in lines else len(lines)
            # The failure's own lines, with the kernel's between them.
            for prev in reversed(lines[max(0, at - 60):at]):
                if prev.startswith(PREFIX):
                    break
                if prev.startswith("    "):
                    details.insert(0, prev)
            self.fail(words[1], f"stream {words[2]}:\n" + "\n".join(details))
        elif words[0] == "ran" and len(words) == 4 or words[0] == "done" and len(words) >= 5:
            # "done STREAMS FAILURES STEPS CHECKED KIND=N..." and "ran STREAMS STEPS CHECKED".
            at = (1, 3, 4) if words[0] == "done" else (1, 2, 3)
            streams, steps, checked = (int(words[k]) for k in at)
            self.stats["streams"] += streams
            self.stats["steps"] += steps
            self.stats["checked"] += checked
            done = words[0] == "done"
        elif words[0] in ("rules", "stream", "keep", "file", "drop", "FAIL", "ran", "done"):
            raise ValueError(line)
        return cut, done, last

    def compare(self, files, where, may_lose=False):
        """Files told or read against what was kept."""
        for name, want in sorted(self.kept.items()):
            got = files.get(name)
            if got is None and may_lose:
                print(f"mixcheck: {self.mode} seed {self.seed}: {name} lost {where}, as documented", flush=True)
                continue
            if isinstance(got, bytes):
                size, segs = want.split()
                if got == expected_bytes(int(size), segs):
                    continue
                got = f"{len(got)} bytes that differ"
            if got != want:
                self.fail("cut-lost" if "cut" in where else "kept", f"{name} {where}: {got!r}, kept {want!r}")

    def count_and_repair(self, kind, stream):
        """A cut counted, and the volume's repair before its next mount."""
        self.stats["cuts"] += 1
        self.stats["torn"] += kind != "lose"
        repaired = self.vol.repair(True)
        if repaired:
            print(f"mixcheck: {self.mode} seed {self.seed}: the repair after the cut at stream {stream}:\n"
                  f"{repaired[-1500:]}", flush=True)

    def after_cut(self, kind, stream):
        self.count_and_repair(kind, stream)
        self.listing_cut = True
        cut_boot = self.last_boot
        ending, console = self.boot(f"list {self.mode}")
        self.listing_cut = False
        # What the list finds of the cut belongs to the boot that was cut too.
        self.blame.add(cut_boot)
        _, _, _, files = self.parse(console)
        # fs_mix.cpp's table tells what a cut may cost (docs/status.md):
        # ext4 without a journal may lose fsync'd files to a torn cut, never
        # change them; its repair ran before the mount.
        may_lose = self.cut_rule == "torn-may-lose" and kind != "lose"
        if f"{PREFIX}listed" not in console:
            self.fail("cut-recovery", f"stream {stream}: the volume was not listed after the cut ({ending})")
        self.compare(files, f"after the {kind} cut at stream {stream}", may_lose)
        self.vol.repair(False)
        for problem in self.vol.check(after_cut=True):
            self.fail("checker", f"after the {kind} cut at stream {stream}: {problem}")
        if self.vol.spec.get("fresh"):
            self.vol.make()
            self.kept = {}

    def begin_cut(self, kind, stream):
        """What after_cut does before the list, when the volume is listed in
        the next run's boot: the cut volume is kept for the second disk, and
        the run goes on on a copy repaired as after the list, or on a fresh
        volume."""
        self.count_and_repair(kind, stream)
        cut = {"disk": os.path.join(self.work, "cut.img"), "kind": kind, "stream": stream, "kept": dict(self.kept),
               "boot": self.last_boot}
        os.replace(self.vol.path, cut["disk"])
        if self.vol.spec.get("fresh"):
            self.vol.make()
            self.kept = {}
        else:
            run(["cp", "--sparse=always", cut["disk"], self.vol.path])
            self.vol.repair(False)
            self.derived = True
        return cut

    def finish_cut(self, cut, ending, console):
        """The rest of after_cut, once the boot has listed the cut volume."""
        kind, stream = cut["kind"], cut["stream"]
        self.blame.add(cut["boot"])
        _, _, _, files = self.parse(console, records=self.list_records)
        may_lose = self.cut_rule == "torn-may-lose" and kind != "lose"
        if f"{PREFIX}listed" not in self.list_records:
            self.fail("cut-recovery", f"stream {stream}: the volume was not listed after the cut ({ending})")
        running, self.kept = self.kept, cut["kept"]
        self.compare(files, f"after the {kind} cut at stream {stream}", may_lose)
        self.kept = running
        listed = copy.copy(self.vol)
        listed.path = cut["disk"]
        listed.repair(False)
        for problem in listed.check(after_cut=True):
            self.fail("checker", f"after the {kind} cut at stream {stream}: {problem}")

    def race(self, rounds):
        """The direct read against a truncation (fs_mix.cpp's "race")."""
        self.vol.make()
        ending, console = self.boot(f"race {self.mode} {rounds}")
        line = [l for l in self.records.splitlines() if l.startswith(PREFIX + "race ")]
        bad = re.search(r", (\d+) bad", line[0]) if line else None
        if not bad or int(bad.group(1)):
            details = [l for l in console.splitlines() if l.startswith("    round")]
            self.fail("race", f"{line[0] if line else 'no result'} ({ending}):\n" + "\n".join(details))
        for problem in self.vol.check():
            self.fail("checker", problem)
        kinds = {}
        for kind, _ in self.failures:
            kinds[kind] = kinds.get(kind, 0) + 1
        return {"mode": self.mode, "seed": self.seed, **self.stats, "failures": kinds}

    def go(self):
        self.vol.make()
        streams, full = self.args.streams, self.args.full_from or self.args.streams // 2
        first, single = 0, False
        if self.args.only:
            first, single = self.args.only, True
            streams = first + 1
        trace = " trace" if self.args.trace else ""
        order = f"go {self.mode} {self.seed} {first} {streams} {full}{trace}"
        pending = None  # the cut volume the next boot lists first
        while order:
            ending, console = self.boot(order, pending["disk"] if pending else None)
            if pending:
                self.finish_cut(pending, ending, console)
                pending = None
            cut, done, last, files = self.parse(console)
            if cut and "power-cut" in ending:
                order = None if single or cut[1] + 1 >= streams else \
                    f"go {self.mode} {self.seed} {cut[1] + 1} {streams} {full}{trace}"
                # A disk's cut volume is listed in the next run's boot, from
                # its second disk; flash's, and the last, in a boot of its own.
                if order and self.vol.kind not in ("ubifs", "memory"):
                    pending = self.begin_cut(*cut)
                    order += " list-first"
                else:
                    self.after_cut(*cut)
                continue
            if cut:
                self.fail("ending", f"the cut after stream {cut[1]} never came ({ending})")
            if done and ending.startswith("qsim: panic") and PASSED_INIT in console:
                self.compare(files, "after the run's last remount")
                break
            self.fail("ending", f"boot '{order}' ended as {ending!r} in stream {last}:\n" +
                      "\n".join(console.splitlines()[-40:]))
            # What a boot that broke off leaves: repaired where the
            # filesystem has a repair, a fresh volume where it has none.
            self.vol.repair(True)
            self.vol.repair(False)
            if self.vol.spec.get("fresh"):
                self.vol.make()
                self.kept = {}
            # A boot that stopped before its first stream is tried once more
            # from there.
            began = int(order.split()[3]) if order.startswith("go ") else first
            if last is not None:
                nxt = last + 1
            else:
                nxt = began if began not in self.retried else began + 1
                self.retried.add(began)
            order = None if single or nxt >= streams else f"go {self.mode} {self.seed} {nxt} {streams} {full}{trace}"
        # What the run's end finds belongs to its last boot.
        self.blame = {self.last_boot}
        for problem in self.vol.check():
            self.fail("checker", problem)
        read = self.vol.read_kept(sorted(self.kept))
        if read is not None:
            self.compare(read, "read by the host's tools")
        elif self.vol.kind == "ubifs":
            ending, console = self.boot(f"list {self.mode}")
            self.compare(self.parse(console)[3], "listed by a boot of its own")
        kinds = {}
        for kind, _ in self.failures:
            kinds[kind] = kinds.get(kind, 0) + 1
        return {"mode": self.mode, "seed": self.seed, **self.stats, "failures": kinds}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--modes", help="MODE,... of fs_mix.cpp's table (--only names its own)")
    ap.add_argument("--seeds", default="1:1", help="FIRST:LAST")
    ap.add_argument("--streams", type=int, default=8)
    ap.add_argument("--full-from", type=int, default=0, help="the first stream on the nearly full volume")
    ap.add_argument("--only", help="MODE:SEED:STREAM, run alone")
    ap.add_argument("--trace", action="store_true", help="every step on the console")
    ap.add_argument("--spread", action="store_true",
                    help="the Nth mode runs the seeds after the N-1 modes before it (other seeds for each)")
    ap.add_argument("--race", type=int, default=0,
                    help="ROUNDS of direct reads against a truncation on the other CPU, in place of the mix")
    ap.add_argument("--stall", type=float, default=600, help="seconds without a console line that end a boot")
    args = ap.parse_args()
    built.need(args.qsim, args.nandimg, os.path.join(args.images, "user-fs-mix.elf"),
               os.path.join(args.images, "user-fs-mix-nand.elf"))
    if not args.modes and not args.only:
        ap.error("--modes or --only is needed")
    modes = args.modes.split(",") if args.modes else []
    first, last = (int(x) for x in args.seeds.split(":"))
    seeds = range(first, last + 1)
    if args.only:
        mode, seed, stream = args.only.split(":")
        modes, seeds, args.only = [mode], [int(seed)], int(stream)
    for mode in modes:
        if mode not in MODES:
            ap.error(f"no mode {mode}")
    shutil.rmtree(args.work, ignore_errors=True)
    results = []
    for index, mode in enumerate(modes):
        for seed in seeds:
            if args.spread:
                seed += index * len(seeds)
            work = os.path.abspath(os.path.join(args.work, f"{mode}-{seed}"))
            os.makedirs(work)
            run_ = Run(args, mode, seed, work)
            r = run_.race(args.race) if args.race else run_.go()
            run_.drop_media()
            results.append(r)
            kinds = " ".join(f"{k}={n}" for k, n in sorted(r["failures"].items()))
            print(f"mixcheck: {mode} seed {seed}: {r['streams']} streams, {r['steps']} steps, {r['checked']} checked, "
                  f"{r['cuts']} cuts ({r['torn']} torn), {sum(r['failures'].values())} failed"
                  f"{': ' + kinds if kinds else ''}", flush=True)
            # Boots' consoles stay for a failed run only.
            if not r["failures"]:
                for name in os.listdir(work):
                    if name.endswith((".img", ".chip")):
                        os.unlink(os.path.join(work, name))
    with open(os.path.join(args.work, "summary.json"), "w") as f:
        json.dump(results, f, indent=1)
    failed = sum(1 for r in results if r["failures"])
    print(f"mixcheck: {len(results)} runs, {sum(r['streams'] for r in results)} streams, "
          f"{sum(r['steps'] for r in results)} steps, {sum(r['checked'] for r in results)} checked, "
          f"{sum(r['cuts'] for r in results)} cuts, {failed} runs failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
