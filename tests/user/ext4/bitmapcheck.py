#!/usr/bin/env python3
"""Block bitmaps that show live blocks free, on the populated volume of
fuzzcheck.py, each booted with ext4_bitmap_test as /init, which trims the
volume's free space (FITRIM on a disk whose trimmed sectors read as zeros)
and makes 40 directories with a file each, the directories' first blocks
coming from group 0:

  bitmapcheck.py --qsim QSIM --image IMAGE --work DIR

- one bit cleared in group 0's bitmap: the extent index block of /sparse,
  then the first block the group shows free (a new directory used to be
  written over it, and /sparse could no longer be read);
- a few bytes of that bitmap damaged over /big's data (the trim used to
  zero those blocks, and new directories to be written over them);
- the same bytes on a volume with metadata checksums, where the bitmap
  fails its checksum too;
- on a volume with metadata checksums, the index block's bit cleared and
  the bit of the group's last free block set, so that only the checksum
  shows the damage, and a first boot that removes /small from group 0 (its
  free used to store the checksum of the damaged bitmap, which the next
  mount then trusted).

The damage must be reported once in each boot; group 0 then gives
nothing out, is not trimmed and its free blocks no longer count in statfs,
while the rest of the volume takes every directory and file.  Afterwards /sparse and /big
read back as the host made them, and e2fsck -fn finds nothing the damage
itself did not give it before the boot (a count that is off by as much as
before counts as the same).

Writeback that meets such a group, or one whose bitmap the disk cannot
read (a volume of one group, of 4 KiB blocks or of 1 KiB blocks in
clusters of 16, with and without a journal, errors=continue and
errors=remount-ro; two groups of 1 KiB blocks, whose allocator records
share a page, the first one's bitmap unreadable): 200 KiB
written to a new file in two runs before the group is marked, then fsync,
syncfs, sync or umount, or fsync while the other CPU fsyncs a file of its
own, or while the other CPU stores into the same file through a shared
mapping (a number after "fsyncmapped" delays the fsync; a store into a
dropped page ends that process with SIGBUS), or, on a volume with inline
data, after the file's first bytes were written and fsync'd in its inode
("fsyncinline": they must read back as they were; "fsyncinlinelater", on a
volume of two groups of 1 KiB blocks whose second group is full, frees that
group's blocks after the loss and writes into page 0 and a page further on:
the first bytes, the later writes and zeroes between must read back, each
later fsync returning 0); on the clustered volume also an fsync of one
block written into the cluster of the last of four extents that fill a
host-made file's tree root, whose mapping takes no new cluster but needs a
tree block, and gives the reservation back once (a settle before the
failed insert used to give it back twice).  On a volume with inline data,
filled up but for blocks a directory's removal frees in the running
transaction, the same fsync, which must wait for that commit before it
finds room, is cut short by a power cut at every other of its writes (each
with --long; a
first boot fills the volume and empties the directory, and each boot of the
sweep starts from what it left): the fsync'd bytes must stay, the growth
may be there as far as it was written.  Each returns, within the boot's budget; the data
that cannot be placed is reported lost once ("delayed block allocation
failed"), fsync says so, no block stays counted as delayed and no page
dirty (a volume turned read-only keeps what it could not write till the
unmount), and the volume is left as before but for the damage.  These boots
mount with noinit_itable: the lazy zeroing of inode tables dirties a group
descriptor at a random moment after the mount, which is no call's to write.
The syncfs and sync of a volume without a journal run again with the two
CPUs taking turns of other lengths at another clock.

Group descriptors that say a group was never used ("uninitialised") where
it was: on a volume without group checksums the flag means nothing and the
group's bitmaps are read as they are; with checksums (the descriptor's own
recomputed) a free count the flag contradicts is reported once and the
group is then one whose bitmap disagrees.  Group 1 (which holds a file and
inodes) and group 0 of a flex group (which holds the other groups' bitmaps
and inode tables) are tried; new directories and files must take none of
those blocks and no live inode.  Group 1 called never used by its flag and
its free inode count alike, where only its never-used count says otherwise,
is reported once too and gives out no inode at all: e2fsck must find
nothing new.  Volumes mke2fs and resize2fs made with
such groups (flex groups or not, 1 KiB and 4 KiB blocks, bigalloc, grown,
nearly full) must boot without any report.

  bitmapcheck.py ... --only bitmaps|writeback|uninit|lazy|legitimate
runs one of the tables; --long adds the writeback rows at other timings
and the cuts at the other writes of that fsync.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzcheck  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

KEPT = ("sparse", "big")
MADE = "ext4-bitmap: 40 directories with a file made, 0 failures; unmount 0"


def debugfs(path, request):
    return fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", request, path])


def group0(path):
    """The byte offset of group 0's block bitmap in the volume, and the free
    blocks its descriptor counts."""
    dump = fuzzcheck.run([fuzzcheck.DUMPE2FS, path])
    size = int(re.search(r"Block size:\s+(\d+)", dump).group(1))
    bitmap = int(re.search(r"Block bitmap at (\d+)", dump).group(1)) * size
    return bitmap, int(re.search(r"^\s+(\d+) free (?:blocks|clusters)", dump, re.M).group(1))


def group0_bit(block, size=fuzzcheck.BS):
    """The bit of a block in group 0's bitmap (1 KiB blocks start at 1)."""
    first = 1 if size == 1024 else 0
    assert first <= block < first + 2048
    return block - first


def block_size(path):
    return int(re.search(r"Block size:\s+(\d+)", fuzzcheck.run([fuzzcheck.DUMPE2FS, "-h", path])).group(1))


def index_block_freed(vol, path):
    etb = int(re.search(r"\(ETB0\):(\d+)", debugfs(path, "stat /sparse")).group(1))
    bit = group0_bit(etb, block_size(path))
    vol[group0(path)[0] + bit // 8] &= ~(1 << bit % 8) & 0xFF


def last_free_bit(vol, path):
    at = group0(path)[0]
    return at, max(bit for bit in range(2048) if not vol[at + bit // 8] >> bit % 8 & 1)


def free_block_used(vol, path):
    """The bit of the group's last free block set: a block leaked, which by
    itself harms nothing."""
    at, last = last_free_bit(vol, path)
    vol[at + last // 8] |= 1 << last % 8


def group_free(path):
    return [int(n) for n in re.findall(r"^\s+(\d+) free blocks", fuzzcheck.run([fuzzcheck.DUMPE2FS, path]), re.M)]


def room_only_in_group0(vol, path):
    """Every block of group 1 taken by /fillB (and files of a block, to the
    last), group 0's left free; then free_block_used: the volume has no room
    the allocator will use till /fillB goes."""
    blob = path + ".blob"
    fills = [("fillA", group_free(path)[0] - 8), ("fillB", group_free(path)[1] + 8)]
    for k in range(64):
        if not fills and not group_free(path)[1]:
            break
        name, blocks = fills.pop(0) if fills else (f"fill{k}", 1)
        with open(blob, "wb") as f:
            f.write(b"f" * blocks * 1024)
        fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"write {blob} {name}", path])
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", "rm fillA", path])
    os.unlink(blob)
    with open(path, "rb") as f:
        vol[:] = f.read()
    free_block_used(vol, path)


def index_block_swapped(vol, path):
    """The index block's bit cleared and the last free one set: the free
    count stays right."""
    index_block_freed(vol, path)
    free_block_used(vol, path)


def bytes_over_big(vol, path):
    blocks = [int(b) for b in debugfs(path, "blocks /big").split()]
    first = group0_bit(blocks[0]) // 8 + 4
    # Every bit of the three bytes is a block of /big.
    assert all(b + 1 in blocks for b in range(first * 8, first * 8 + 24))
    at = group0(path)[0] + first
    vol[at:at + 3] = b"\x00\x5a\x00"


def bitmap_unreadable(vol, path):
    """The group's bitmap on a sector the disk cannot read: the volume is
    left as it is, the emulator's options that fail the reads are
    returned."""
    return ["--sata-fault", f"unc,lba={(fuzzcheck.PART_START + group0(path)[0]) // 512}"]


def gapped_file_bitmap_unreadable(vol, path):
    """/gapped: four blocks, each at the start of a cluster of its own,
    which fill the inode's extent tree root; then bitmap_unreadable."""
    size = block_size(path)
    host = path + ".gapped"
    with open(host, "wb") as f:
        for block in (0, 32, 64, 96):
            f.seek(block * size)
            f.write(bytes([0x60 + block // 32]) * size)
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"write {host} gapped", path])
    os.unlink(host)
    tree = debugfs(path, "ex /gapped")
    assert len(re.findall(r"^\s*0/\s*0\s+\d/\s*4\s", tree, re.M)) == 4, tree
    with open(path, "rb") as f:
        vol[:] = f.read()
    return bitmap_unreadable(vol, path)


GENERATE = r"ext4_mb_generate_buddy:\d+: group 0, \d+ clusters in bitmap, \d+ in gd"
CHECKSUM = r"ext4_validate_block_bitmap:\d+: .*bg 0: bad block bitmap checksum"
UNREADABLE = r"ext4_wait_block_bitmap:\d+: .*Cannot read block bitmap - block_group = 0,"
# (title, checksums, damage, the report it must give once, the file a
# first boot removes or None)
CASES = (("the extent index block of /sparse shown free", False, index_block_freed, GENERATE, None),
         ("three bytes damaged over /big's data", False, bytes_over_big, GENERATE, None),
         ("three bytes damaged over /big's data, with checksums", True, bytes_over_big, CHECKSUM, None),
         ("only the checksum shows the damage, a file of group 0 removed first", True, index_block_swapped,
          CHECKSUM, "small"))

# e2fsck's lines that are not findings.
QUIET = re.compile(r"^(Pass \d+[A-Z]?: .*|Fix\? no|.*contains a file system with errors, check forced\.|"
                   r".*WARNING: Filesystem still has errors.*|.*\d+/\d+ files \(.* non-contiguous\).*|"
                   r"e2fsck \d.*|)$")


def findings(path):
    """What e2fsck -fn finds, a wrong count given as how far off it is."""
    proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", path], capture_output=True, text=True,
                          env=fuzzcheck.TOOL_ENV)
    found = set()
    for line in (proc.stdout + proc.stderr).splitlines():
        line = line.strip()
        if QUIET.match(line):
            continue
        count = re.match(r"(.* count wrong.*)\((\d+), counted=(\d+)\)\.$", line)
        if count:
            line = f"{count.group(1)}off by {int(count.group(3)) - int(count.group(2))}"
        # Said of every name of the group's inodes, old and new.
        line = re.sub(r"^Entry .* references inode \d+ (in group \d+ where _INODE_UNINIT is set)",
                      r"names of inodes \1", line)
        found.add(line)
    return found


def free_after_trim(console):
    """What the trim returned and the free blocks statfs counted after it."""
    found = re.search(r"^ext4-bitmap: trim (-?\d+), (\d+) blocks free$", console, re.M)
    return (int(found.group(1)), int(found.group(2))) if found else None


def boot(args, disk, removes=None):
    console, last = fuzzcheck.boot(args, disk)
    with open(disk + (".first" if removes else "") + ".console", "w") as f:
        f.write(console)
    problems = []
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}")
    problems += [f"kernel report: {m.group(0).strip()!r}" for m in args.reports.finditer(console)][:3]
    if removes:
        if f"ext4-bitmap: removed /{removes}: 0; unmount 0" not in console:
            problems.append(f"the first boot did not remove /{removes}")
    elif MADE not in console:
        problems.append("not every directory and file was made")
    if fuzzcheck.INIT_EXIT not in console:
        problems.append("init did not end cleanly")
    if not removes and (not free_after_trim(console) or free_after_trim(console)[0]):
        problems.append("the trim failed")
    return console, problems


def damaged_bitmaps(args, head, src):
    """The boots of CASES; the number that failed."""
    clean = {}
    for checksums in (False, True):
        kind = "csum" if checksums else "plain"
        base = os.path.join(args.work, f"base-{kind}.img")
        fuzzcheck.make_volume(base, args.work, checksums, 0)
        with open(base, "rb") as f:
            vol = f.read()
        disk = os.path.join(args.work, f"undamaged-{kind}.img")
        with open(disk, "wb") as f:
            f.write(head + vol + fuzzcheck.outside())
        console, problems = boot(args, disk)
        if problems:
            print(f"FAIL: on the undamaged volume ({kind}): {problems}")
            return len(CASES)
        clean[checksums] = base, vol, free_after_trim(console)[1]
    failed = 0
    for k, (title, checksums, hurt, report, removes) in enumerate(CASES):
        base, vol, free = clean[checksums]
        if removes:
            # The link that asks the first boot to remove the file.
            base = os.path.join(args.work, f"case-{k}-base.img")
            with open(base, "wb") as f:
                f.write(vol)
            fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"symlink /unlink {removes}", base])
            with open(base, "rb") as f:
                vol = f.read()
        vol = bytearray(vol)
        hurt(vol, base)
        disk = os.path.join(args.work, f"case-{k}.img")
        volume = f"{disk}?offset={fuzzcheck.PART_START}"
        with open(disk, "wb") as f:
            f.write(head + vol + fuzzcheck.outside())
        given = findings(volume)
        # The damage leaves the descriptors alone; what a first boot frees in
        # group 0 counts in both the volume's free blocks and the group's.
        refused = group0(base)[1]
        problems = []
        if removes:
            first, problems = boot(args, disk, removes)
            if len(re.findall(report, first)) != 1:
                problems.append(f"the first boot reported the damage {len(re.findall(report, first))} times")
        console, more = boot(args, disk)
        problems += more
        if not given:
            problems.append("e2fsck did not see the damage")
        told = re.findall(report, console)
        if len(told) != 1:
            problems.append(f"the damage was reported {len(told)} times")
        got = free_after_trim(console)
        if got and got[1] != free - refused:
            problems.append(f"statfs counts {got[1]} blocks free, {free} less group 0's {refused} make "
                            f"{free - refused}")
        problems += unchanged(volume, src, KEPT, given)
        failed += verdict(title, problems)
    return failed


# The volume's free counts in the superblock, written when an error is
# reported, count what the transactions an abort then threw away did.
ABORTED_COUNTS = re.compile(r"Free (blocks|inodes) count wrong off by")


def unchanged(volume, src, names, given, aborted=False):
    """What changed on the volume but for the damage: files that do not
    read back as the host made them, and e2fsck's new findings."""
    problems = []
    for name in names:
        # -c: without the bitmaps, which debugfs refuses to read when their
        # checksum is bad.
        data = subprocess.run([fuzzcheck.DEBUGFS, "-c", "-R", f"cat /{name}", volume], capture_output=True).stdout
        if data != src[name]:
            problems.append(f"/{name} does not read back as it was made")
    found = [line for line in sorted(findings(volume) - given) if not (aborted and ABORTED_COUNTS.match(line))]
    return problems + [f"e2fsck: {line}" for line in found][:10]


def replayed(disk):
    """The volume of a disk, its journal replayed first on a copy when an
    abort left transactions in it, and whether it did."""
    volume = f"{disk}?offset={fuzzcheck.PART_START}"
    if "needs_recovery" not in fuzzcheck.run([fuzzcheck.DUMPE2FS, "-h", volume]):
        return volume, False
    with open(disk, "rb") as f:
        data = f.read()
    # e2fsck opens the volume again after the replay, which it cannot do at
    # an offset.
    volume = disk + ".replayed"
    with open(volume, "wb") as f:
        f.write(data[fuzzcheck.PART_START:len(data) - fuzzcheck.MIB])
    subprocess.run([fuzzcheck.E2FSCK, "-E", "journal_only", "-y", volume], capture_output=True, env=fuzzcheck.TOOL_ENV)
    return volume, True


def verdict(title, problems):
    print(f"{title}: {'FAIL' if problems else 'ok'}")
    for p in problems:
        print(f"    {p}")
    return bool(problems)


# Volumes of one group, for writeback.
PLAIN = "^metadata_csum,^uninit_bg,^metadata_csum_seed"
WB_KINDS = {"journal": dict(features=PLAIN), "no journal": dict(features=PLAIN + ",^has_journal"),
            "checksums": dict(features="metadata_csum"),
            "clusters of 16 blocks": dict(block_size=1024, group_blocks=512, features=PLAIN + ",bigalloc",
                                          options=("-C", "16384")),
            # Both groups' allocator records on one page of its cache.
            "two groups of 1 KiB blocks": dict(block_size=1024, size=fuzzcheck.VOLUME // 2, features=PLAIN),
            "inline data": dict(features=PLAIN + ",inline_data", options=("-I", "256")),
            "inline data, two groups": dict(block_size=1024, size=fuzzcheck.VOLUME // 2,
                                            features=PLAIN + ",inline_data", options=("-I", "256")),
            "inline data, no journal": dict(features=PLAIN + ",inline_data,^has_journal", options=("-I", "256"))}
# (volume, damage, the report it must give once, mount options, the call,
# the emulator's timing options)
WRITEBACK = [("journal", index_block_freed, GENERATE, "", call) for call in ("fsync", "syncfs", "sync", "umount")]
WRITEBACK += [("no journal", free_block_used, GENERATE, "", call) for call in ("fsync", "syncfs", "sync", "umount")]
WRITEBACK += [("journal", index_block_freed, GENERATE, "", "fsync2"), ("no journal", free_block_used, GENERATE, "", "fsync2"),
              ("journal", index_block_freed, GENERATE, "errors=remount-ro", "sync"),
              ("no journal", free_block_used, GENERATE, "errors=remount-ro", "fsync"),
              ("checksums", index_block_swapped, CHECKSUM, "", "fsync"),
              ("clusters of 16 blocks", free_block_used, GENERATE, "", "sync"),
              ("journal", bitmap_unreadable, UNREADABLE, "", "sync"),
              ("journal", index_block_freed, GENERATE, "", "fsyncmapped"),
              ("no journal", free_block_used, GENERATE, "", "fsyncmapped21"),
              ("no journal", bitmap_unreadable, UNREADABLE, "", "fsync"),
              ("two groups of 1 KiB blocks", bitmap_unreadable, UNREADABLE, "", "fsync"),
              ("clusters of 16 blocks", gapped_file_bitmap_unreadable, UNREADABLE, "", "fsyncinto"),
              ("inline data", free_block_used, GENERATE, "", "fsyncinline"),
              ("inline data, no journal", free_block_used, GENERATE, "", "fsyncinline"),
              ("inline data, two groups", room_only_in_group0, GENERATE, "", "fsyncinlinelater")]
# The calls after which nothing may stay dirty, again with the two CPUs
# taking turns of other lengths at another clock: work the kernel does in
# the background then falls elsewhere around the call.
WRITEBACK += [("no journal", free_block_used, GENERATE, "", call, timing) for call in ("syncfs", "sync")
              for timing in (("--quantum", "500", "--cpu-hz", "600000000"),
                             ("--quantum", "250", "--cpu-hz", "800000000"))]
# The lazy zeroing of inode tables starts at a random moment of the first
# seconds after the mount and then marks a group descriptor dirty, which no
# call has to write.
WB_MOUNT = "noinit_itable"
WB_DONE = re.compile(r"^ext4-bitmap: wrote (\d+), (\w+) (-?\d+) \(the other CPU's (-?\d+)\), (-?\d+) delayed, "
                     r"(-?\d+) kB dirty, fsync again (-?\d+); unmount (-?\d+)$", re.M)
WB_UMOUNT = re.compile(r"^ext4-bitmap: wrote (\d+), umount (-?\d+)$", re.M)
LOST = re.compile(r"delayed block allocation failed for inode (\d+)")
WRITTEN = 200 * 1024
# What "fsyncinline" writes and fsyncs first, into the inode.
INLINE_FIRST = b"fsync'd before the page cache outgrew the inode"
INLINE_DONE = re.compile(r"^ext4-bitmap: first bytes (-?\d+), fsync (-?\d+)$", re.M)
# What "fsyncinlinelater" writes once the growth is lost.
SECOND_DONE = re.compile(r"^ext4-bitmap: second descriptor: fsync (-?\d+), again (-?\d+); opened later: fsync (-?\d+)$",
                         re.M)
LATER_DONE = re.compile(r"^ext4-bitmap: later writes (-?\d+), fsync (-?\d+), (-?\d+), fsync (-?\d+)$", re.M)
SIGBUS = 10


def inline_kept(volume):
    """Whether /written holds what "fsyncinline" fsync'd first, in its
    inode (debugfs gives the whole inline room, the size says how much of
    it is the file's)."""
    stat = fuzzcheck.run([fuzzcheck.DEBUGFS, "-c", "-R", "stat /written", volume])
    size = re.search(r"Size: (\d+)", stat)
    data = subprocess.run([fuzzcheck.DEBUGFS, "-c", "-R", "cat /written", volume], capture_output=True).stdout
    if not size or data[:int(size.group(1))] != INLINE_FIRST or "Size of inline data" not in stat:
        return [f"/written does not hold its fsync'd bytes in its inode: size {size and size.group(1)}, "
                f"starts {data[:16]!r}"]
    return []


def grown_model():
    """What "fsyncinline" leaves in /written once all is written: its first
    bytes, then write_runs's two runs from page 1, a page apart."""
    data = bytearray(52 * 4096)
    data[:len(INLINE_FIRST)] = INLINE_FIRST
    for k in range(50):
        at = (1 + k + k // 25) * 4096
        data[at:at + 4096] = b"w" * 4096
    return bytes(data)


def later_model():
    """What "fsyncinlinelater" leaves in /written: the first bytes, its two
    later writes, zeroes between."""
    data = bytearray(61 * 4096)
    data[:len(INLINE_FIRST)] = INLINE_FIRST
    data[2000:2008] = b"l" * 8
    data[60 * 4096:] = b"l" * 4096
    return bytes(data)


def file_bytes(volume, name):
    """A file's bytes, up to its size (debugfs gives an inline file's whole
    room), or None."""
    stat = fuzzcheck.run([fuzzcheck.DEBUGFS, "-c", "-R", f"stat /{name}", volume])
    size = re.search(r"Size: (\d+)", stat)
    if not size:
        return None
    data = subprocess.run([fuzzcheck.DEBUGFS, "-c", "-R", f"cat /{name}", volume], capture_output=True).stdout
    return data[:int(size.group(1))]


# Power cuts at each write of the fsync that finds room only once a commit
# gives back blocks freed in the running transaction: writeback forces one
# before it tries again.  The first cut comes at the first write after
# "fsync starts"; the sweep ends with the first boot the cut did not reach.
# The short form cuts at every other write (1, 3, 5, ...), --long at each.
RETRY_CUTS = 80
RETRY_DONE = re.compile(r"^ext4-bitmap: wrote (\d+), fsyncinlinefreed (-?\d+) .* (-?\d+) delayed, .*"
                        r"unmount (-?\d+)$", re.M)


def filled_for_freed(args, head, base):
    """The volume of base once a boot has written /written's first bytes
    into its inode and filled it but for the emptied /links, its /writeback
    link then naming the sweep's call; and whether that boot failed."""
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"symlink /writeback fillinlinefreed,{WB_MOUNT}", base])
    with open(base, "rb") as f:
        vol = f.read()
    disk = os.path.join(args.work, "retry-filled.img")
    with open(disk, "wb") as f:
        f.write(head + vol + bytes(fuzzcheck.VOLUME - len(vol)) + fuzzcheck.outside())
    console, last = fuzzcheck.boot(args, disk)
    with open(disk + ".console", "w") as f:
        f.write(console)
    problems = [f"kernel report: {m.group(0).strip()!r}" for m in args.reports.finditer(console)][:3]
    if not (re.search(r"^ext4-bitmap: first bytes \d+, fsync 0$", console, re.M)
            and re.search(r"^ext4-bitmap: 6144 links, filled \d+, directory emptied$", console, re.M)
            and "ext4-bitmap: filled; unmount 0\n" in console and last.startswith("qsim: panic")):
        problems.append(f"the volume was not filled as asked (the boot ended as {last!r})")
    with open(disk, "rb") as f:
        f.seek(fuzzcheck.PART_START)
        vol = f.read(fuzzcheck.VOLUME)
    os.unlink(disk)
    filled = base + ".filled"
    with open(filled, "wb") as f:
        f.write(vol)
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-f", "-", filled],
                  stdin=f"rm /writeback\nsymlink /writeback fsyncinlinefreed,{WB_MOUNT}\n")
    with open(filled, "rb") as f:
        vol = f.read()
    os.unlink(filled)
    return vol, verdict("writeback, inline data, a volume filled for the sweep of power cuts", problems)


def inline_retry_cuts(args, src):
    """The boots of the cut sweep; the number that failed."""
    args = argparse.Namespace(**vars(args))
    args.budget //= 10
    head = fuzzcheck.disk_head(args.work)
    base = os.path.join(args.work, "retry-base.img")
    fuzzcheck.make_volume(base, args.work, False, 0, **dict(dict(block_size=4096), **WB_KINDS["inline data"]))
    given = findings(base)
    vol, failed = filled_for_freed(args, head, base)
    if failed:
        return 1
    model = grown_model()
    for cut in (0, *range(1, RETRY_CUTS + 1, 1 if args.long else 2)):
        disk = os.path.join(args.work, f"retry-{cut}.img")
        with open(disk, "wb") as f:
            f.write(head + vol + bytes(fuzzcheck.VOLUME - len(vol)) + fuzzcheck.outside())
        extra = []
        if cut:
            script = os.path.join(args.work, "retry.script")
            with open(script, "w") as f:
                f.write(f'when "ext4-bitmap: fsync starts" sata cut,after={cut}\n')
            extra = ["--script", script]
        console, last = fuzzcheck.boot(args, disk, extra)
        with open(disk + ".console", "w") as f:
            f.write(console)
        problems = [f"kernel report: {m.group(0).strip()!r}" for m in args.reports.finditer(console)][:3]
        if "ext4-bitmap: fsync starts" not in console or "ext4-bitmap: directory removed: 0\n" not in console:
            problems.append("the directory was not removed as asked")
        done = RETRY_DONE.search(console)
        cut_off = last == "qsim: power-cut"
        if not cut_off:
            if not last.startswith("qsim: panic") or fuzzcheck.INIT_EXIT not in console or not done:
                problems.append(f"run ended as {last!r}")
            elif (int(done.group(1)), int(done.group(2)), int(done.group(3)), int(done.group(4))) != (WRITTEN, 0, 0, 0):
                problems.append(f"not written whole: {done.group(0)!r}")
        after, aborted = replayed(disk)
        data = file_bytes(after, "written")
        # What was fsync'd stays; the growth may be there in part, as written.
        if data is None or len(data) < len(INLINE_FIRST) or data != model[:len(data)]:
            problems.append(f"/written holds {len(data) if data is not None else 'no'} bytes, "
                            f"starting {data[:16] if data else b''!r}")
        elif not cut_off and data != model:
            problems.append(f"/written holds {len(data)} bytes after the fsync")
        problems += unchanged(after, src, KEPT, given, aborted)
        failed += verdict(f"writeback, inline data, room only once a commit frees it: "
                          f"{f'power cut at write {cut} of the fsync' if cut else 'no cut'}", problems)
        os.unlink(disk)
        if after != f"{disk}?offset={fuzzcheck.PART_START}" and os.path.exists(after):
            os.unlink(after)
        if cut and not cut_off:
            break
    return 1 if failed else 0


def writeback_rows(args):
    """WRITEBACK, the rows at other timings only with --long."""
    return [row for row in WRITEBACK if args.long or len(row) == 5]


def writeback_after_damage(args, src):
    """The boots of WRITEBACK; the number that failed."""
    # A tenth of the budget of the other boots: what hangs fails sooner.
    args = argparse.Namespace(**vars(args))
    args.budget //= 10
    head = fuzzcheck.disk_head(args.work)
    bases = {}
    failed = 0
    for k, (kind, hurt, report, options, call, *timing) in enumerate(writeback_rows(args)):
        timing = timing[0] if timing else ()
        title = f"writeback, {kind}, {hurt.__name__}, {options or 'default options'}: {call}"
        if timing:
            title += f" ({' '.join(timing)})"
        if kind not in bases:
            bases[kind] = os.path.join(args.work, f"wb-{kind.replace(' ', '-')}.img")
            fuzzcheck.make_volume(bases[kind], args.work, False, 0, **dict(dict(block_size=4096), **WB_KINDS[kind]))
        base = os.path.join(args.work, f"wb-{k}-base.img")
        shutil.copyfile(bases[kind], base)
        target = ",".join((call, WB_MOUNT) + ((options,) if options else ()))
        fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"symlink /writeback {target}", base])
        with open(base, "rb") as f:
            vol = bytearray(f.read())
        extra = hurt(vol, base) or ()
        disk = os.path.join(args.work, f"wb-{k}.img")
        volume = f"{disk}?offset={fuzzcheck.PART_START}"
        with open(disk, "wb") as f:
            f.write(head + vol + bytes(fuzzcheck.VOLUME - len(vol)) + fuzzcheck.outside())
        given = findings(volume)
        console, last = fuzzcheck.boot(args, disk, [*extra, *timing])
        with open(disk + ".console", "w") as f:
            f.write(console)
        problems = []
        if not last.startswith("qsim: panic") or fuzzcheck.INIT_EXIT not in console:
            problems.append(f"run ended as {last!r}")
        problems += [f"kernel report: {m.group(0).strip()!r}" for m in args.reports.finditer(console)][:3]
        if len(re.findall(report, console)) != 1:
            problems.append(f"the damage was reported {len(re.findall(report, console))} times")
        # fsync2: two files, each written and fsync'd on a CPU of its own.
        lost = LOST.findall(console)
        if sorted(set(lost)) != sorted(lost) or len(lost) != (2 if call == "fsync2" else 1):
            problems.append(f"the lost data was reported for inodes {lost}")
        done = WB_UMOUNT.search(console) if call == "umount" else WB_DONE.search(console)
        if not done:
            problems.append(f"{call} did not return")
        elif call == "umount":
            if int(done.group(1)) != WRITTEN or int(done.group(2)):
                problems.append(f"wrote {done.group(1)}, umount returned {done.group(2)}")
        else:
            wrote, ret, theirs, delayed, dirty, again, umount = (int(done.group(n)) for n in (1, 3, 4, 5, 6, 7, 8))
            if wrote != (1024 if call == "fsyncinto" else WRITTEN):
                problems.append(f"wrote {wrote} bytes")
            if call == "fsync2" and theirs >= 0:
                problems.append(f"the other CPU's fsync returned {theirs}")
            # A store into a page writeback dropped finds no room: SIGBUS.
            if call.startswith("fsyncmapped") and theirs not in (0, SIGBUS):
                problems.append(f"the process storing through the mapping ended with {theirs}")
            # The error goes to the first to wait for it (sync's own wait
            # takes it), but a volume turned read-only refuses every fsync
            # and keeps what it could not write in memory till the unmount.
            read_only = "remount-ro" in options
            if call.startswith("fsync") and (ret >= 0 or (again and not read_only)):
                problems.append(f"fsync returned {ret}, then {again}")
            if not read_only and (delayed or (call in ("sync", "syncfs") and dirty)):
                problems.append(f"{delayed} blocks delayed, {dirty} kB dirty after {call}")
            if umount:
                problems.append(f"umount returned {umount}")
        if call.startswith("fsyncinline"):
            # The fsync'd bytes stay in the inode when the rest cannot be
            # placed, and under later writes that cannot be placed either
            # (each fsync says so).
            first = INLINE_DONE.search(console)
            if not first or int(first.group(1)) != len(INLINE_FIRST) or int(first.group(2)):
                problems.append(f"the first bytes: {first.group(0) if first else 'not written'}")
            # The second descriptor, open when the pages were dropped, hears
            # the loss once; one opened after the first heard it, nothing.
            second = SECOND_DONE.search(console)
            if not done or not second or tuple(int(second.group(n)) for n in (1, 2, 3)) != (int(done.group(3)), 0, 0):
                problems.append(f"the other descriptors: {second.group(0) if second else 'no fsync'}")
        if call == "fsyncinlinelater":
            later = LATER_DONE.search(console)
            if not later or tuple(int(later.group(n)) for n in (1, 2, 3, 4)) != (8, 0, 4096, 0):
                problems.append(f"the later writes: {later.group(0) if later else 'not written'}")
        after, aborted = replayed(disk)
        if call == "fsyncinlinelater":
            # The lost growth reads as zeroes, what came after it as written.
            data = file_bytes(after, "written")
            if data != later_model():
                problems.append(f"/written holds {len(data) if data is not None else 'no'} bytes, starting "
                                f"{data[:16] if data else b''!r}, {data[2000:2008] if data else b''!r} at 2000")
        elif call.startswith("fsyncinline"):
            problems += inline_kept(after)
        problems += unchanged(after, src, KEPT, given, aborted)
        failed += verdict(title, problems)
    return failed


# Volumes of 4 KiB blocks in four groups of one flex group, for the flags
# of groups never used; a file the host writes last fills group 0 and
# goes on into group 1, whose inodes the tree's last names took.
UNINIT_SIZE = 32 * fuzzcheck.MIB
UNINIT_KINDS = {"no checksums": PLAIN, "uninit_bg": "^metadata_csum,uninit_bg,^metadata_csum_seed",
                "metadata_csum": "metadata_csum"}
BLOCK_UNINIT, INODE_UNINIT = 0x2, 0x1
USED_BLOCKS = r"ext4_read_block_bitmap_nowait:\d+: .*bg {}: block bitmap uninitialised, but \d+ of \d+ clusters free"
USED_INODES = r"ext4_read_inode_bitmap:\d+: .*bg {}: inode bitmap uninitialised, but \d+ of \d+ inodes free"
# A group called never used whose free inode count agrees with the flag:
# only its unused count (of a table used in part) says otherwise.
CALLED_UNUSED = r"ext4_read_inode_bitmap:\d+: .*bg {}: called never used, but \d+ of its \d+ inodes were"
# (volume, group, flag, the report it must give once or None, whether the
# group's free inode count is set to the whole table too)
UNINIT = (("no checksums", 1, BLOCK_UNINIT, None, False),
          ("no checksums", 0, BLOCK_UNINIT, None, False),
          ("no checksums", 1, INODE_UNINIT, None, False),
          ("uninit_bg", 1, BLOCK_UNINIT, USED_BLOCKS, False),
          ("uninit_bg", 0, BLOCK_UNINIT, USED_BLOCKS, False),
          ("uninit_bg", 1, INODE_UNINIT, USED_INODES, False),
          ("uninit_bg", 1, INODE_UNINIT, CALLED_UNUSED, True),
          ("metadata_csum", 1, BLOCK_UNINIT, USED_BLOCKS, False))
PLACED = fuzzcheck.pattern(31, 7, 7 * fuzzcheck.MIB)


def group_flags(path, group):
    """A group's flags, from its descriptor (4 KiB blocks: the table is
    block 1)."""
    dump = fuzzcheck.run([fuzzcheck.DUMPE2FS, "-h", path])
    size = int(m.group(1)) if (m := re.search(r"Group descriptor size:\s+(\d+)", dump)) else 32
    with open(path, "rb") as f:
        f.seek(4096 + group * size + 0x12)
        return struct.unpack("<H", f.read(2))[0]


def uninit_flags_given(args, src):
    """The boots of UNINIT; the number that failed."""
    head = fuzzcheck.disk_head(args.work, UNINIT_SIZE)
    placed = os.path.join(args.work, "placed.bin")
    with open(placed, "wb") as f:
        f.write(PLACED)
    src = dict(src, placed=PLACED)
    bases = {}
    failed = 0
    for k, (kind, group, flag, report, counts_agree) in enumerate(UNINIT):
        name = "BLOCK_UNINIT" if flag == BLOCK_UNINIT else "INODE_UNINIT"
        title = f"{name} set on group {group}, {kind}" + (", its free inode count the whole table" if counts_agree else "")
        if kind not in bases:
            bases[kind] = os.path.join(args.work, f"uninit-{kind}.img")
            fuzzcheck.make_volume(bases[kind], args.work, False, 0, block_size=4096, size=UNINIT_SIZE,
                                  features=UNINIT_KINDS[kind], extended=",lazy_itable_init=0")
            fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"write {placed} placed", bases[kind]])
        base = os.path.join(args.work, f"uninit-{k}-base.img")
        shutil.copyfile(bases[kind], base)
        flags = group_flags(base, group)
        assert not flags & flag
        per_group = int(re.search(r"Inodes per group:\s+(\d+)", fuzzcheck.run([fuzzcheck.DUMPE2FS, "-h", base])).group(1))
        free = f"set_bg {group} free_inodes_count {per_group}\n" if counts_agree else ""
        fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-f", "-", base],
                      stdin=f"set_bg {group} flags {flags | flag}\n{free}set_bg {group} checksum calc\n")
        with open(base, "rb") as f:
            vol = f.read()
        disk = os.path.join(args.work, f"uninit-{k}.img")
        volume = f"{disk}?offset={fuzzcheck.PART_START}"
        with open(disk, "wb") as f:
            f.write(head + vol + fuzzcheck.outside())
        given = findings(volume)
        console, problems = boot(args, disk)
        told = len(re.findall(report.format(group), console)) if report else 0
        errors = len(re.findall(r"EXT4-fs error", console))
        if errors != (1 if report else 0) or told != errors:
            problems.append(f"{errors} errors reported, {told} of them the flag's")
        problems += unchanged(volume, src, KEPT + ("placed",), given)
        failed += verdict(title, problems)
    return failed


def lazy_zeroing_trusted(args, src):
    """A volume without group checksums whose group 0 calls all but its
    first inode never used, and its table not zeroed: the zeroing thread,
    given time to run, must not believe the count.  The number that failed."""
    head = fuzzcheck.disk_head(args.work, UNINIT_SIZE)
    placed = os.path.join(args.work, "placed.bin")
    with open(placed, "wb") as f:
        f.write(PLACED)
    src = dict(src, placed=PLACED)
    base = os.path.join(args.work, "lazy-base.img")
    fuzzcheck.make_volume(base, args.work, False, 0, block_size=4096, size=UNINIT_SIZE,
                          features=UNINIT_KINDS["no checksums"], extended=",lazy_itable_init=0")
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"write {placed} placed", base])
    given = findings(base)
    per_group = int(re.search(r"Inodes per group:\s+(\d+)", fuzzcheck.run([fuzzcheck.DUMPE2FS, "-h", base])).group(1))
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-f", "-", base],
                  stdin=f"set_bg 0 itable_unused {per_group - 1}\nset_bg 0 flags {group_flags(base, 0) & ~0x4}\n"
                        "symlink linger 8\n")
    with open(base, "rb") as f:
        vol = f.read()
    disk = os.path.join(args.work, "lazy.img")
    volume = f"{disk}?offset={fuzzcheck.PART_START}"
    with open(disk, "wb") as f:
        f.write(head + vol + fuzzcheck.outside())
    console, problems = boot(args, disk)
    # e2fsck believes the count too: it is put right before the check.
    after = os.path.join(args.work, "lazy-after.img")
    with open(disk, "rb") as f, open(after, "wb") as out:
        out.write(f.read()[fuzzcheck.PART_START:][:len(vol)])
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", "set_bg 0 itable_unused 0", after])
    problems += unchanged(after, src, KEPT + ("placed",), given)
    return verdict("unused inode count of group 0 on a volume without checksums", problems)


RESIZE2FS = shutil.which("resize2fs") or "/sbin/resize2fs"
UNINIT_BG = UNINIT_KINDS["uninit_bg"]
# Volumes mke2fs (and resize2fs) made, with groups their descriptors call
# never used: (title, mke2fs's arguments, grown to UNINIT_SIZE by resize2fs,
# filled up to so many blocks free).
LEGITIMATE = (("uninit_bg, flex_bg", dict(block_size=4096, features=UNINIT_BG), False, None),
              ("metadata_csum, no flex_bg", dict(block_size=4096, features="metadata_csum,^flex_bg"), False, None),
              ("uninit_bg, 1 KiB blocks in 8 MiB groups", dict(group_blocks=8192, features=UNINIT_BG), False, None),
              ("bigalloc", dict(group_blocks=512, features="metadata_csum,bigalloc", options=("-C", "16384")),
               False, None),
              ("uninit_bg, grown by resize2fs", dict(block_size=4096, size=UNINIT_SIZE // 2, features=UNINIT_BG),
               True, None),
              ("uninit_bg, nearly full", dict(block_size=4096, features=UNINIT_BG), False, 200),
              ("sparse_super2, 1 KiB blocks in 2 MiB groups",
               dict(features=UNINIT_BG + ",sparse_super2"), False, None),
              ("sparse_super2 with no backups",
               dict(features=UNINIT_BG + ",sparse_super2", extended=",num_backup_sb=0"),
               False, None))


def legitimate_volumes(args, src):
    """The boots of LEGITIMATE: nothing may be reported; the number that
    failed."""
    head = fuzzcheck.disk_head(args.work, UNINIT_SIZE)
    failed = 0
    for k, (title, made, grown, free) in enumerate(LEGITIMATE):
        base = os.path.join(args.work, f"legitimate-{k}.img")
        fuzzcheck.make_volume(base, args.work, False, 0, **dict(dict(size=UNINIT_SIZE), **made))
        if grown:
            os.truncate(base, UNINIT_SIZE)
            fuzzcheck.run([RESIZE2FS, base, f"{UNINIT_SIZE // 1024}K"])
        if free is not None:
            dump = fuzzcheck.run([fuzzcheck.DUMPE2FS, "-h", base])
            left = int(re.search(r"Free blocks:\s+(\d+)", dump).group(1))
            size = int(re.search(r"Block size:\s+(\d+)", dump).group(1))
            filler = os.path.join(args.work, "filler.bin")
            with open(filler, "wb") as f:
                f.write(bytes(range(256)) * ((left - free) * size // 256))
            fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"write {filler} filler", base])
        uninit = len(re.findall(r"BLOCK_UNINIT", fuzzcheck.run([fuzzcheck.DUMPE2FS, base])))
        with open(base, "rb") as f:
            vol = f.read()
        disk = os.path.join(args.work, f"legitimate-{k}-disk.img")
        with open(disk, "wb") as f:
            f.write(head + vol + bytes(UNINIT_SIZE - len(vol)) + fuzzcheck.outside())
        volume = f"{disk}?offset={fuzzcheck.PART_START}"
        console, problems = boot(args, disk)
        if not uninit and free is None:
            problems.append("no group of the volume is called never used")
        problems += [f"reported: {line}" for line in re.findall(r"^.*EXT4-fs error.*$", console, re.M)][:3]
        problems += unchanged(volume, src, KEPT, set())
        failed += verdict(f"legitimate volume, {title}", problems)
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", choices=("bitmaps", "writeback", "uninit", "lazy", "legitimate"), help="run one table")
    ap.add_argument("--long", action="store_true",
                    help="the writeback rows at other timings too, and the fsync's cuts at each write")
    args = ap.parse_args()
    built.need(args.image)
    args.budget, args.timeout = 30000000000, 300
    args.reports = fuzzcheck.kernel_reports()
    os.makedirs(args.work, exist_ok=True)
    fuzzcheck.populate(args.work)
    src = {name: open(os.path.join(args.work, "src", name), "rb").read() for name in KEPT}
    failed = total = 0
    if args.only in (None, "bitmaps"):
        failed += damaged_bitmaps(args, fuzzcheck.disk_head(args.work), src)
        total += len(CASES)
    if args.only in (None, "writeback"):
        failed += writeback_after_damage(args, src)
        total += len(writeback_rows(args))
        failed += inline_retry_cuts(args, src)
        total += 1
    if args.only in (None, "uninit"):
        failed += uninit_flags_given(args, src)
        total += len(UNINIT)
    if args.only in (None, "lazy"):
        failed += lazy_zeroing_trusted(args, src)
        total += 1
    if args.only in (None, "legitimate"):
        failed += legitimate_volumes(args, src)
        total += len(LEGITIMATE)
    print(f"damaged block bitmaps: {total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
