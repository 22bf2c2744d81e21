#!/usr/bin/env python3
"""A failed write-out reaches every descriptor open when it failed, once,
whichever sync call met it (sync_errors_test.cpp has the table of calls
and what each must return).  For one volume, each row of the table runs
on a fresh disk, a copy of one the host's tools made; a boot runs two
rows, the second on the second disk (UBIFS, on the one NAND chip, one);
the script fails every write command of a row's disk (every NAND program
for UBIFS) from the console's byte 1 (sda) or 2 (sdb) on, which the board
prints and waits for an answer to before its line "sync-errors: fail now
on sdX".  The row must pass (its results come on
the second serial port), no kernel report may appear, and the disk must
hold the file's first 4096 bytes, synced before the failure, and none of
the 200 KiB written after it (ext4-refused: an empty file, its group
refused by a bitmap bit debugfs set, no fault).  A volume named ...-data
fails only the next write command of each kind, the data's request: the
metadata after it reaches the disk (the file may have its whole size
there, its tail never written), and every cell is exact; in row
"metadata" the first short write, a metadata block's, fails; in row
"unheard-first" the first short write (the rewritten first 4096 bytes)
fails, then, when the board names the disk again, the next long one.

  syncerrorscheck.py --qsim QSIM --nandimg NANDIMG --images DIR --volume NAME --work DIR [--rows N,M]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402

MKHFSPLUS = os.path.join(HERE, "..", "..", "..", "tools", "mkhfsplus.py")
SEVENZIP = shutil.which("7zz") or shutil.which("7z")
MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
MKFS_FAT = shutil.which("mkfs.fat") or "/sbin/mkfs.fat"
MKFS_UBIFS = shutil.which("mkfs.ubifs") or "/usr/sbin/mkfs.ubifs"
UBINIZE = shutil.which("ubinize") or "/usr/sbin/ubinize"
ROWS = ["fsync", "fdatasync", "syncfs", "sync", "sync_file_range", "msync", "close", "opened-later", "flusher",
        "last-close", "both-cpus", "metadata", "grow", "unmount", "unmount-synced", "unheard-first", "syncfs-healed"]
# Rows that write nothing after the fault.
NO_TAIL = ("metadata", "grow", "unmount-synced", "syncfs-healed")
# Rows not run by default from "metadata" on: a device node has no
# metadata of its own, only a volume mounted sync writes the data of a
# truncation up, the unmount rows are the cache's table's, and only a
# journal that stops at a data error shows what its commit heard.
DATA_ROWS = ROWS.index("metadata")
HEAD, TAIL, BACKING = 4096, 200 * 1024, 1024 * 1024
MIB = 1024 * 1024
# The ATA write commands the driver issues: DMA, DMA EXT, NCQ and PIO.
WRITE_COMMANDS = (0xCA, 0x35, 0x61, 0x30)
WRITE_SHORT, WRITE_LONG = 0xCA, 0x35
# A failed command is sent six times (the disk driver retries five).
ATTEMPTS = 6
# The write commands a data volume's row fails, one for each time the
# board names the disk.
ARMS = {"metadata": (WRITE_SHORT,), "unheard-first": (WRITE_SHORT, WRITE_LONG)}
DISKS = ("sda", "sdb")
NAND_BLOCKS = 1024  # the k9f1g08 chip

# volume: (the test's kind, mount options, how the disk is made)
VOLUMES = {
    "ext4-ordered": ("ext4", "-", "ext4"),
    "ext4-journal": ("ext4", "data=journal", "ext4"),
    "ext4-writeback": ("ext4", "data=writeback", "ext4"),
    "ext4-nodelalloc": ("ext4", "nodelalloc", "ext4"),
    "ext4-nojournal": ("ext4-nj", "-", "ext4-nj"),
    "fat16": ("vfat", "-", "fat16"),
    "fat32": ("vfat", "-", "fat32"),
    "hfsplus": ("hfsplus", "-", "hfsplus"),
    "hfs": ("hfs", "-", "hfs"),
    "raw": ("raw", "-", "raw"),
    "loop": ("loop", "-", "ext4-nj"),
    "ubifs": ("ubifs", "-", "ubifs"),
    "ext4-refused": ("ext4-refused", "-", "ext4-refused"),
    "ext4-ordered-data": ("ext4", "-", "ext4"),
    "ext4-writeback-data": ("ext4", "data=writeback", "ext4"),
    "ext4-nodelalloc-data": ("ext4", "nodelalloc", "ext4"),
    # The commit hears the ordered data's failure and stops the journal.
    "ext4-abort-data": ("ext4", "data_err=abort", "ext4"),
    "fat16-data": ("vfat", "-", "fat16"),
    "fat32-data": ("vfat", "-", "fat32"),
    "fat16-sync-data": ("vfat", "sync", "fat16"),
    "hfsplus-data": ("hfsplus", "-", "hfsplus"),
}
# The disk's cache (--flush): the same volumes, one journalled
# asynchronously, and /dev/mtdblock0 over the NAND.  NAND has no cache to
# refuse a flush, and UBIFS's write-out reaches the flash before its calls
# return: mtdblock's erase-block cache is the one above it.
FLUSH_VOLUMES = {
    **{name: VOLUMES[name] for name in ("ext4-ordered", "ext4-journal", "ext4-writeback")},
    "ext4-async": ("ext4", "journal_async_commit", "ext4"),
    **{name: VOLUMES[name] for name in ("ext4-nojournal", "fat16", "fat32", "hfsplus", "hfs", "raw", "loop")},
    "mtdblock": ("mtdblock", "-", "nand"),
}
# Rows with flushes refused, and with them working (only the row's first
# call: the cell of sync(2) or syncfs before the cut).  A device node has
# no unmount, and its syncfs is its own filesystem's: its fsync works
# instead.  An asynchronous commit's fsync is replayed from the log alone.
FLUSH_REFUSED = ["fsync", "fdatasync", "syncfs", "sync", "close", "last-close", "both-cpus", "unmount"]
FLUSH_KEPT = {"raw": ["sync", "fsync"], "loop": ["sync", "fsync"], "ext4-async": ["sync", "fsync"],
              "mtdblock": ["fsync"]}
FLUSH_KEPT_ANY = ["sync", "syncfs"]
# Rows whose disk refuses one flush alone (its six attempts), before the
# other rows' refusals; their file's first 4096 bytes are rewritten, so
# either copy may be on the disk after the cut.
FLUSH_HEALED = ["syncfs-healed"]
HEALED_SEED = 5
# The long form's: unmounting and fsync with flushes working too.
FLUSH_KEPT_LONG = ["sync", "syncfs", "unmount", "fsync"]
NODE_ROWS = ("syncfs", "unmount", "unmount-synced")
# Run in a boot of their own, where no sync(2) wrote the log's blocks in
# place before the flushes were refused: an unmount with nothing new to
# write, whose checkpoint must not empty the log.
FLUSH_ALONE = {name: ["unmount-synced"] for name in ("ext4-ordered", "ext4-journal", "ext4-writeback", "ext4-async")}
# Eight partitions a disk (a GPT), two disks: a boot's volumes.
PARTITIONS = 8
# Each partition starts on a MiB: the first after the partition table,
# and one MiB after the last holds the table's copy.
PART_ALIGN = MIB
SFDISK = shutil.which("sfdisk") or "/sbin/sfdisk"

# Data volumes whose every row needs a fresh disk: without delayed
# allocation the blocks a volume used before split the tail's request
# into short ones, which the fault does not hit.
FRESH_DATA = ("ext4-nodelalloc-data",)
# What the console must say on a volume.
SAYS = {"ext4-abort-data": "JBD2: Detected IO errors while flushing file data"}


def default_rows(name):
    kind = VOLUMES[name][0]
    if name == "fat16-sync-data":
        return [ROWS.index("grow")]
    if name == "ext4-abort-data":
        return [ROWS.index(r) for r in ("fsync", "sync", "flusher", "unheard-first")]
    if name.endswith("-data"):
        # Two writers at once split the tail into short writes.
        rows = [r for r in range(DATA_ROWS) if ROWS[r] != "both-cpus"]
        # A journal's first short write is its commit's: the journal stops.
        return rows if kind in ("ext4", "vfat") else rows + [ROWS.index("metadata")]
    if kind in ("raw", "loop", "ext4-refused"):
        return list(range(DATA_ROWS))
    return list(range(DATA_ROWS + 1))


def boots(name, rows):
    """The rows in the boots that run them: two a boot on the two disks, or
    all in one, every other on each disk, where only the data's request
    fails and the volume goes on; the flusher's first (nothing failed
    before its idle but its own)."""
    if VOLUMES[name][2] == "ubifs":
        return [[r] for r in rows]
    first = [r for r in rows if ROWS[r] == "flusher"]
    rest = [r for r in rows if ROWS[r] != "flusher"]
    ordered = first + rest
    if name.endswith("-data") and name not in SAYS and name not in FRESH_DATA:
        return [ordered]
    return [ordered[k:k + 2] for k in range(0, len(ordered), 2)]


def pattern(start, size, seed):
    return bytes((k * 31 + k // 4096 + seed) & 0xFF for k in range(start, start + size))


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]} failed: {proc.stdout[-300:]!r} {proc.stderr[-300:]!r}")
    return proc


class Volume:
    def __init__(self, args, name, spec=None):
        self.args = args
        self.name = name
        self.kind, self.options, self.disk_kind = spec or VOLUMES[name]
        self.data_only = name.endswith("-data")
        self.work = args.work
        self.env = {**os.environ, "HOME": self.work}
        # The disks live in memory while the boots run; a failed row's is
        # moved to the work directory.
        self.scratch = tempfile.mkdtemp(prefix="sync-errors-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.template = os.path.join(self.scratch, "template.img")
        self.make_template(self.template)

    def make(self, disk):
        """A fresh disk: a copy of the one the host's tools made."""
        for suffix in ("", ".chip"):
            if os.path.exists(self.template + suffix):
                # Sparse: the NAND chip's file is 132 MiB of holes but for the UBI headers.
                run(["cp", "--sparse=always", self.template + suffix, disk + suffix])

    def make_template(self, disk):
        if self.disk_kind == "nand":
            run([self.args.nandimg, "create", disk, "--chip", "k9f1g08"])
            return
        if self.disk_kind == "ubifs":
            cfg, ubi = disk + ".cfg", disk + ".ubi"
            with open(cfg, "w") as f:
                f.write("[data]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=data\nvol_size=16MiB\n")
            run([UBINIZE, "-o", ubi, "-m", "2048", "-p", "128KiB", "-Q", "1234", cfg])
            run([self.args.nandimg, "import", "--chip", "k9f1g08", disk, ubi])
            return
        size = {"fat32": 40 * MIB, "hfsplus": 24 * MIB, "hfs": 24 * MIB}.get(self.disk_kind, 16 * MIB)
        with open(disk, "wb") as f:
            f.truncate(size)
        if self.disk_kind in ("ext4", "ext4-refused"):
            run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", "4096", disk])
        if self.disk_kind == "ext4-refused":
            # The last block, free, marked in use behind the group's count.
            run([DEBUGFS, "-w", "-R", "setb 4095", disk])
        elif self.disk_kind == "ext4-nj":
            run([MKE2FS, "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-b", "4096", disk])
        elif self.disk_kind in ("fat16", "fat32"):
            run([MKFS_FAT, "-F", self.disk_kind[3:], "-s", "1", disk])
        elif self.disk_kind == "hfsplus":
            run([sys.executable, MKHFSPLUS, "--name", "disk", disk, str(size)])
        elif self.disk_kind == "hfs":
            run(["hformat", "-l", "disk", disk], env=self.env)

    def script(self, path, rows):
        with open(path, "w") as f:
            scope = "data" if self.data_only else "all"
            f.write(f'when "sync-errors: order?" "{self.kind} {self.options} {",".join(map(str, rows))} {scope}\\n"\n')
            for k, row in enumerate(rows):
                port = k % 2
                # The board waits for the answer to the byte that names the disk.
                ask = f'when "\\x{port + 1:02x}"'
                if self.disk_kind == "ext4-refused":
                    f.write(f'{ask} "armed\\n"\n')
                    continue
                if self.disk_kind == "ubifs":
                    faults = [f"nand program-fail,block={block},count=0" for block in range(NAND_BLOCKS)]
                elif self.data_only:
                    # The tail goes out as one request of 400 sectors, too long
                    # for a 28-bit command; metadata blocks go in short ones.
                    for cmd in ARMS.get(ROWS[row], (WRITE_LONG,)):
                        f.write(f'{ask} sata error,cmd={cmd:#x},count={ATTEMPTS},port={port}\n')
                        f.write('at 0us "armed\\n"\n')
                    continue
                else:
                    faults = [f"sata error,cmd={cmd:#x},count=0,port={port}" for cmd in WRITE_COMMANDS]
                # The steps after the first are due at once: all are armed together.
                f.write(f'{ask} {faults[0]}\n')
                for fault in faults[1:]:
                    f.write(f"at 0us {fault}\n")
                f.write('at 0us "armed\\n"\n')

    def file_on_disk(self, disk, k):
        """The bytes of the order's Kth row's file as the host's tools read
        them from the disk, or None; for the raw device, the device's
        first bytes."""
        out = os.path.join(self.work, "f.out")
        if os.path.exists(out):
            os.unlink(out)
        if self.disk_kind in ("ext4", "ext4-nj", "ext4-refused"):
            name = "/backing" if self.kind == "loop" else f"/f{k}"
            proc = subprocess.run([DEBUGFS, "-R", f"dump {name} {out}", disk], capture_output=True)
        elif self.disk_kind in ("fat16", "fat32"):
            proc = subprocess.run(["mcopy", "-n", "-i", disk, f"::f{k}", out], capture_output=True)
        elif self.disk_kind == "hfsplus":
            tree = os.path.join(self.work, "x")
            shutil.rmtree(tree, ignore_errors=True)
            proc = subprocess.run([SEVENZIP, "x", "-thfs", "-sns-", "-y", f"-o{tree}", disk], capture_output=True)
            src = os.path.join(tree, "disk", f"f{k}")
            if not os.path.exists(src):
                src = os.path.join(tree, f"f{k}")
            if os.path.exists(src):
                shutil.copy(src, out)
        elif self.disk_kind == "hfs":
            subprocess.run(["hmount", disk], env=self.env, capture_output=True)
            proc = subprocess.run(["hcopy", "-r", f":f{k}", out], env=self.env, capture_output=True)
            subprocess.run(["humount"], env=self.env, capture_output=True)
        elif self.disk_kind == "raw":
            with open(disk, "rb") as f:
                return f.read(HEAD + TAIL)
        else:
            return None
        if not os.path.exists(out):
            return None
        with open(out, "rb") as f:
            return f.read()

    def expected_on_disk(self):
        if self.kind == "ext4-refused":
            return b""
        if self.kind in ("raw", "loop"):
            rest = bytes(TAIL) if self.kind == "raw" else pattern(HEAD, BACKING - HEAD, 0)
            return pattern(0, HEAD, 1) + rest
        return pattern(0, HEAD, 1)

    def boot(self, disks, script, results):
        if self.disk_kind == "ubifs":
            medium = ["--nand", disks[0]]
        else:
            medium = [arg for port, disk in enumerate(disks) for arg in (f"--sata{port}", disk)]
        image = "user-sync-errors-ubi.elf" if self.disk_kind == "ubifs" else "user-sync-errors.elf"
        cmd = [self.args.qsim, "--budget", "200000000000", "--stop-at-panic", *medium, "--script", script,
               "--uart1-out", results, os.path.join(self.args.images, image)]
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        with open(results, "rb") as f:
            said = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        return proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), said

    def run_boot(self, rows):
        """One boot of one or two rows; their problems and what they said."""
        name = "+".join(ROWS[r] for r in rows)
        disks = [os.path.join(self.scratch, f"{ROWS[r]}.img") for r in rows[:2]]
        script = os.path.join(self.work, f"{name}.script")
        for disk in disks:
            self.make(disk)
        self.script(script, rows)
        console, said = self.boot(disks, script, os.path.join(self.work, f"{name}.results"))
        with open(os.path.join(self.work, f"{name}.console"), "w") as f:
            f.write(console)
        problems = [f"{name}: {line.strip()}" for line in console.splitlines() if "check failed" in line]
        for bad in ("Oops", "WARNING:", "BUG:", "Kernel bug", "UBIFS assert", "UBI assert"):
            if bad in console:
                problems.append(f"{name}: console has {bad!r}")
        failed = set()
        for k, row in enumerate(rows):
            found = self.check_row(row, k, disks[k % 2], console, said)
            problems += [f"{ROWS[row]}: {p}" for p in found]
            if found:
                failed.add(k % 2)
        for port, disk in enumerate(disks):
            for suffix in ("", ".chip", ".ubi"):
                if os.path.exists(disk + suffix):
                    if port in failed:
                        shutil.move(disk + suffix, os.path.join(self.work, os.path.basename(disk) + suffix))
                    else:
                        os.unlink(disk + suffix)
        return problems, said

    def check_row(self, row, k, disk, console, said):
        """The problems of the order's Kth row: its cells, the flusher's
        reports and the file the host's tools read from its disk."""
        port = k % 2
        problems = []
        # A row's lines end with its verdict: the second row's follow the first's.
        verdict = f"sync-errors: {self.kind} {self.options} "
        sections, current = [], []
        for line in said.splitlines():
            current.append(line)
            if line.startswith(verdict) and line.endswith((" ok", " FAILED")):
                sections.append("\n".join(current))
                current = []
        sections.append("\n".join(current))
        row_lines = sections[k] if k < len(sections) else ""
        problems += [line.strip() for line in row_lines.splitlines() if "MISMATCH" in line]
        if f"sync-errors: {self.kind} {self.options} {ROWS[row]} ok" not in row_lines:
            problems.append("the row did not pass")
        if ROWS[row] == "flusher":
            # The kernel's reports of the flusher's failed writes (or, for
            # the refused group, of the data it drops) come while idle.
            idle = console.split(f"sync-errors: fail now on {DISKS[port]}\n", 1)[-1].split("sync-errors: idle over\n", 1)
            if len(idle) < 2 or not idle[0].strip():
                problems.append("the flusher met nothing while the board was idle")
        # The journal names its disk (a volume that stops runs one row a disk).
        if self.name in SAYS and f"{SAYS[self.name]} on {DISKS[port]}" not in console:
            problems.append(f"the console does not say {SAYS[self.name]!r} for {DISKS[port]}")
        if self.disk_kind != "ubifs":
            got = self.file_on_disk(disk, k)
            want = self.expected_on_disk()
            if got is None:
                problems.append("the host's tools cannot read the file")
            elif self.data_only and ROWS[row] != "metadata":
                # The metadata may have reached the disk, the failed request
                # not (the tail may go out in more than one: HFS+ places its
                # last pages apart, nodelalloc's write-back takes them in
                # turns).
                tail = pattern(HEAD, TAIL, 2)
                written = [got[k:k + 4096] == tail[k - HEAD:k - HEAD + 4096] for k in range(HEAD, len(got), 4096)]
                if got[:HEAD] != want or len(got) not in (HEAD, HEAD + TAIL) or written and all(written):
                    problems.append(f"the disk holds {len(got)} bytes of the file, {sum(written)} pages of its "
                                    f"tail")
            elif got[:len(want)] != want or (self.kind not in ("raw", "loop") and len(got) != len(want)):
                problems.append(f"the disk holds {len(got)} bytes of the file, not the {HEAD} synced before the "
                                f"failure alone")
        return problems


def flush_boots(name, long_form):
    """The boots of the cache's table: each a list of (row, kept), the
    working rows first, at most two a boot on the two disks (sync(2)'s
    first and alone: no later flush of the boot covers an earlier one's
    data), then as many refused rows as partitions are left."""
    kind = FLUSH_VOLUMES[name][0]
    node = kind in ("raw", "loop")
    kept = [ROWS.index(r) for r in (FLUSH_KEPT_LONG if long_form else FLUSH_KEPT.get(name, FLUSH_KEPT_ANY))
            if not (node and r in NODE_ROWS)]
    refused = [ROWS.index(r) for r in FLUSH_REFUSED if not (node and r in NODE_ROWS)] if kind != "mtdblock" else []
    alone = [ROWS.index(r) for r in FLUSH_ALONE.get(name, [])]
    # Last: the other rows keep their partitions (and the torn campaigns their cuts).  The
    # loop devices' eight minors are all taken.
    healed = [ROWS.index(r) for r in FLUSH_HEALED] if kind not in ("mtdblock", "loop") else []
    result = [[(r, True) for r in kept[:2]] + [(r, False) for r in refused + healed]]
    if kept[2:] or alone:
        result.append([(r, True) for r in kept[2:]] + [(r, False) for r in alone])
    assert all(len(boot) <= 2 * PARTITIONS for boot in result)
    return result


class FlushVolume(Volume):
    """The table against the disks' caches: every row on a partition of its
    own, made from the one template; after the boot's power cut each
    partition is read back."""

    def __init__(self, args, name):
        super().__init__(args, name, FLUSH_VOLUMES[name])
        self.data_only = False
        with open(self.template, "rb") as f:
            data = f.read()
        self.part_size = -(-len(data) // PART_ALIGN) * PART_ALIGN
        # Only the chunks that hold anything are written: the disks stay sparse.
        chunk = 64 * 1024
        self.chunks = [(k, data[k:k + chunk]) for k in range(0, len(data), chunk) if data[k:k + chunk].strip(b"\0")]

    def part_offset(self, part):
        return PART_ALIGN + part * self.part_size

    def make(self, disk):
        if self.disk_kind == "nand":
            return super().make(disk)
        with open(disk, "wb") as f:
            f.truncate(self.part_offset(PARTITIONS) + PART_ALIGN)
        table = "label: gpt\n" + "".join(f"start={self.part_offset(part) // 512}, size={self.part_size // 512}\n"
                                         for part in range(PARTITIONS))
        run([SFDISK, "-q", disk], input=table.encode())
        with open(disk, "r+b") as f:
            for part in range(PARTITIONS):
                for offset, data in self.chunks:
                    f.seek(self.part_offset(part) + offset)
                    f.write(data)

    def slice(self, disk, part, out):
        """Partition `part` of the disk as a file of its own."""
        with open(disk, "rb") as f, open(out, "wb") as o:
            f.seek(self.part_offset(part))
            o.truncate(self.part_size)
            left, at = self.part_size, 0
            while left:
                data = f.read(min(left, 1 << 20))
                if data.strip(b"\0"):
                    o.seek(at)
                    o.write(data)
                at += len(data)
                left -= len(data)

    def script(self, path, order, cut=None):
        """The order, the refusals at byte 3 (and, with `cut` (N, mode,
        seed), a cut at the Nth write from then on), the cut at byte 4."""
        with open(path, "w") as f:
            rows = ",".join(f"{r}{'k' if kept else ''}" for r, kept in order)
            f.write(f'when "sync-errors: order?" "{self.kind} {self.options} {rows} flush\\n"\n')
            if self.disk_kind == "nand":
                f.write('when "\\x03" "armed\\n"\n')
                f.write('when "\\x04" nand cut,after=1,op=any,mode=before\n')
            else:
                # The healing rows run first, each naming its disk's byte.
                for k, (row, kept) in enumerate(order):
                    if ROWS[row] in FLUSH_HEALED and not kept:
                        port = k % 2
                        f.write(f'when "\\x{port + 1:02x}" sata error,cmd=0xe7,count={ATTEMPTS},port={port}\n')
                        f.write(f'at 0us sata error,cmd=0xea,count={ATTEMPTS},port={port}\n')
                        f.write('at 0us "armed\\n"\n')
                faults = [f"sata error,cmd={cmd:#x},count=0,port={port}" for port in (0, 1) for cmd in (0xE7, 0xEA)]
                if cut:
                    faults.append(f"sata cut,after={cut[0]},mode={cut[1]},seed={cut[2]},port=0")
                f.write(f'when "\\x03" {faults[0]}\n')
                for fault in faults[1:]:
                    f.write(f"at 0us {fault}\n")
                f.write('at 0us "armed\\n"\n')
                f.write('when "\\x04" sata cut,after=1,mode=lose,port=0\n')
            f.write('at 0us "armed\\n"\n')

    def read_back(self, disks, k):
        """The order's Kth row's file (the raw partition's first bytes) as
        the host's tools read it after the cut, or None."""
        if self.disk_kind == "nand":
            out = os.path.join(self.work, "nand.out")
            run([self.args.nandimg, "export", disks[0], out, "--length", str(HEAD + TAIL)])
            with open(out, "rb") as f:
                return f.read()
        part = os.path.join(self.scratch, "part.img")
        self.slice(disks[k % 2], k // 2, part)
        if self.disk_kind in ("ext4", "ext4-nj"):
            # The journal's commits are replayed first.
            subprocess.run([E2FSCK, "-fy", part], capture_output=True)
        return self.file_on_disk(part, k)

    def flush_boot(self, order, cut=None):
        name = "+".join(ROWS[r] + ("(kept)" if kept else "") for r, kept in order)
        if cut:
            name = f"cut{cut[0]}-{cut[1]}{cut[2]}"
        disks = [os.path.join(self.scratch, f"disk{port}.img") for port in range(1 if self.disk_kind == "nand" else 2)]
        script = os.path.join(self.work, f"{name}.script")
        for disk in disks:
            self.make(disk)
        self.script(script, order, cut)
        results = os.path.join(self.work, f"{name}.results")
        if self.disk_kind == "nand":
            medium = ["--nand", disks[0]]
        else:
            # Disks whose FUA writes reach the medium while they refuse
            # to flush: a pointer written so must not name what the
            # refused flushes left unsure.
            medium = [arg for port, disk in enumerate(disks)
                      for arg in (f"--sata{port}", disk, "--sata-drive", f"{port}:fua=1")]
        cmd = [self.args.qsim, "--budget", "200000000000", "--stop-at-panic", *medium, "--script", script,
               "--uart1-out", results, os.path.join(self.args.images, "user-sync-errors.elf")]
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        with open(os.path.join(self.work, f"{name}.console"), "w") as f:
            f.write(console)
        with open(results, "rb") as f:
            said = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
        # The line the power cut broke off is no result.
        said = said[:said.rfind("\n") + 1]
        problems = [f"{name}: {line.strip()}" for line in console.splitlines() if "check failed" in line]
        problems += [f"{name}: console has {m.group(0).strip()!r}" for m in kernel_reports.faults(console)]
        if proc.returncode != 9:
            problems.append(f"{name}: the run did not end in the power cut (qsim's status {proc.returncode}: "
                            f"{proc.stderr.decode('utf-8', 'replace').strip().splitlines()[-1:]})")
        verdict = f"sync-errors: {self.kind} {self.options} "
        verdicts = [line for line in said.splitlines() if line.startswith(verdict)]
        # The board's order: the working rows, the healing ones, the rest.
        ran = sorted(range(len(order)), key=lambda k: (not order[k][1], ROWS[order[k][0]] not in FLUSH_HEALED))
        problems += [f"{name}: {line.strip()}" for line in said.splitlines() if "MISMATCH" in line]
        for k, (row, kept) in enumerate(order):
            label = f"{ROWS[row]}{' (flushes working)' if kept else ''}"
            # A cut among the refused rows' writes may end the boot before a row's verdict.
            at = ran.index(k)
            if at >= len(verdicts) and cut and not kept:
                pass
            elif at >= len(verdicts) or not verdicts[at].endswith(f" {ROWS[row]} ok"):
                problems.append(f"{label}: the row did not pass")
            got = self.read_back(disks, k)
            head = pattern(0, HEAD, 1)
            tail = ROWS[row] not in NO_TAIL
            want = head + (pattern(HEAD, TAIL, 2) if tail else b"")
            if self.kind == "loop":
                want += pattern(len(want), BACKING - len(want), 0)
            if got is None:
                problems.append(f"{label}: the host's tools cannot read the file")
            elif kept:
                # What the call said it kept is on the disk.
                exact = self.kind not in ("raw", "mtdblock")
                if got[:len(want)] != want or (exact and len(got) != len(want)):
                    kept_pages = sum(got[at:at + 4096] == want[at:at + 4096] for at in range(0, HEAD + TAIL, 4096))
                    problems.append(f"{label}: the disk holds {kept_pages} of the {(HEAD + TAIL) // 4096} pages "
                                    f"the call covered ({len(got)} bytes)")
            elif ROWS[row] in FLUSH_HEALED:
                # Each sector the one copy or the other (a torn cut may mix them).
                again = pattern(0, HEAD, HEALED_SEED)
                if len(got) < HEAD or any(got[at:at + 512] not in (head[at:at + 512], again[at:at + 512])
                                          for at in range(0, HEAD, 512)):
                    problems.append(f"{label}: the disk holds neither copy of the {HEAD} bytes rewritten")
                elif self.kind not in ("raw", "loop") and len(got) != HEAD:
                    problems.append(f"{label}: the disk holds {len(got)} bytes of the file synced with {HEAD}")
            elif got[:HEAD] != head:
                problems.append(f"{label}: the {HEAD} bytes synced before the flushes were refused are lost")
            elif not tail:
                if len(got) != HEAD:
                    problems.append(f"{label}: the disk holds {len(got)} bytes of the file synced with {HEAD}")
            elif got[:len(want)] == want and not cut:
                # Every call failed; still, the cut must have taken the cache.
                problems.append(f"{label}: the cut left the data the refused flushes did not keep")
            elif not cut and self.kind not in ("raw", "mtdblock", "loop") and len(got) not in (HEAD, HEAD + TAIL):
                # (A torn cut may keep an entry's size of the write-out's middle.)
                problems.append(f"{label}: the disk holds {len(got)} bytes of the file")
        for disk in disks:
            for suffix in ("", ".chip"):
                if os.path.exists(disk + suffix):
                    # Kept sparse: eight partitions of holes but for their metadata.
                    if problems:
                        run(["cp", "--sparse=always", disk + suffix,
                             os.path.join(self.work, f"{name}.{os.path.basename(disk)}{suffix}")])
                    os.unlink(disk + suffix)
        return problems, said


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--volume", required=True, choices=sorted(set(VOLUMES) | set(FLUSH_VOLUMES) | {"all"}),
                    help="a volume (with --flush: all of them, one after the other)")
    ap.add_argument("--flush", action="store_true", help="the table against the disks' caches")
    ap.add_argument("--long", action="store_true", help="--flush: what unmounting and fsync keep too")
    ap.add_argument("--cuts", help="--flush: a power cut at each of these write commands after the "
                    "refusals instead (FIRST-LAST), the first boot's rows")
    ap.add_argument("--torn", help="--cuts: write back a seeded half of the caches (these seeds: S[,S...] "
                    "or FIRST:LAST)")
    ap.add_argument("--work", required=True)
    ap.add_argument("--rows", help="the rows to run, by number (all by default)")
    args = ap.parse_args()
    built.need(args.qsim, args.nandimg, os.path.join(args.images, "user-sync-errors.elf"),
               os.path.join(args.images, "user-sync-errors-ubi.elf"))
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.flush:
        return flush_main(args)
    volume = Volume(args, args.volume)
    rows = [int(r) for r in args.rows.split(",")] if args.rows else default_rows(args.volume)

    def one(boot_rows):
        found, said = volume.run_boot(boot_rows)
        return found, [line for line in said.splitlines() if line.startswith("sync-errors: ") and not line.endswith("?")]

    return report(volume, f"sync-errors-{args.volume}", [lambda b=b: one(b) for b in boots(args.volume, rows)])


def report(volume, title, runs):
    """Runs each of `runs` (each gives its problems and the lines to show),
    removes the scratch disks and prints the verdict; the exit status."""
    problems = []
    try:
        for run_one in runs:
            found, lines = run_one()
            for line in lines:
                print("   ", line)
            problems += found
    finally:
        shutil.rmtree(volume.scratch, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"{title}:", "FAIL" if problems else "ok", f"({volume.work})")
    return 1 if problems else 0


def flush_main(args):
    if args.volume == "all":
        work = args.work
        failed = 0
        for name in FLUSH_VOLUMES:
            args.volume, args.work = name, os.path.join(work, name)
            os.makedirs(args.work)
            failed += flush_volume(args)
        return 1 if failed else 0
    if args.volume not in FLUSH_VOLUMES:
        print(f"sync-flush: no volume {args.volume}")
        return 1
    return flush_volume(args)


def flush_volume(args):
    volume = FlushVolume(args, args.volume)
    if args.rows:
        # One boot: N for a refused row, Nk for a working one.
        orders = [[(int(r.rstrip("k")), r.endswith("k")) for r in args.rows.split(",")]]
    else:
        orders = flush_boots(args.volume, args.long)
    runs = [(order, None) for order in orders]
    if args.cuts:
        first, last = (int(n) for n in args.cuts.split("-"))
        if args.torn is None:
            modes = [("lose", 0)]
        elif ":" in args.torn:
            low, high = (int(n) for n in args.torn.split(":"))
            modes = [("random", seed) for seed in range(low, high + 1)]
        else:
            modes = [("random", int(seed)) for seed in args.torn.split(",")]
        runs = [(orders[0], (n, *mode)) for mode in modes for n in range(first, last + 1)]

    def one(order, cut):
        found, said = volume.flush_boot(order, cut)
        if cut:
            return found, [f"cut at write {cut[0]} ({cut[1]} {cut[2]}): {len(found)} problems"]
        return found, [line for line in said.splitlines() if line.startswith("sync-errors: ")]

    return report(volume, f"sync-flush-{args.volume}", [lambda o=o, c=c: one(o, c) for o, c in runs])


if __name__ == "__main__":
    sys.exit(main())
