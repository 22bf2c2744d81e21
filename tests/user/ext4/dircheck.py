#!/usr/bin/env python3
"""An indexed directory damaged in set ways on a volume without metadata
checksums, each booted with the fuzz walk (ext4_fuzz_test as /init):

  dircheck.py --qsim QSIM --image IMAGE --work DIR

- the first record of a leaf too short for its name, with the index
  sending the next leaf to a block the directory does not have;
- a live record of a leaf whose name length is 0;
- the ".." record of the index root whose name begins with a zero byte;
- index keys out of order: keys that go back behind continuation marks
  (the hash-order reader went round the same leaves), one set to all ones
  (the walk's new names then went to the wrong leaves, and the listing
  after them never ended), two swapped, and one repeating the key before
  it without the collision bit;
- the record of a directory pointing at its parent, its grandparent or the
  root, which would make the tree endless;
- beside them, an inode bitmap that gives a live inode's number back as
  free: the creation handed that number fails, and the live file stays
  whole (it used to be written out as deleted);
- and a file whose size is negative as a signed size, in the inode table
  or in a transaction the journal replays at the mount, or past the
  largest file the volume can hold: the file is refused as a corrupted
  inode, where its reads used to give zeros without end;
- after them, a sound volume of 4 KiB blocks with a sparse file of 10
  TiB, more than this kernel's page cache indexes: no damage, so the file
  opens and nothing is reported.

Each time the listing must end, no empty name may reach user space, the
damage must be reported, and nothing else may be wrong with the run (the
checks of fuzzcheck.py, among them a walk that goes no deeper than the
volume is).  Damaged records are an "EXT4-fs error"; keys out
of order are warned about and the directory is read and searched without
its index, so the walk meets every name the undamaged volume's walk meets.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzzcheck  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


def leaves(path):
    """The blocks of /many in file order, without its extent tree's."""
    stat = fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "stat /many", path])
    tree = {int(b) for b in re.findall(r"\(ETB\d+\):(\d+)", stat)}
    return [int(b) for b in fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "blocks /many", path]).split()
            if int(b) not in tree]


def bad_leaf_before_hole(vol, where):
    """The first record of the fourth leaf in hash order is too short for
    its name, and the index sends the fifth to a block the directory does
    not have: one collection meets both."""
    root = where.many[0] * fuzzcheck.BS
    entry = lambda i: root + 32 + 8 * i + 4  # noqa: E731 (the block of index entry i)
    at = where.many[struct.unpack_from("<I", vol, entry(3))[0]] * fuzzcheck.BS
    struct.pack_into("<H", vol, at + 4, 12)
    struct.pack_into("<I", vol, entry(4), 100)


def keys_going_back(vol, where):
    """A reader at any hash is sent to the first leaf, and collects up to
    the last key, which sends it back to hash 2."""
    root = where.many[0] * fuzzcheck.BS
    count = struct.unpack_from("<H", vol, root + 32 + 2)[0]
    assert count >= 3
    for i in range(1, count - 1):
        struct.pack_into("<I", vol, root + 32 + 8 * i, 0xffffffff)
    struct.pack_into("<I", vol, root + 32 + 8 * (count - 1), 2)


def empty_name(vol, where):
    at = where.many[3] * fuzzcheck.BS
    rec = fuzzcheck.dir_records(bytes(vol[at:at + fuzzcheck.BS]))[2]
    vol[at + rec + 6] = 0


def root_dotdot(vol, where):
    at = where.many[0] * fuzzcheck.BS
    assert vol[at + 12 + 8:at + 12 + 10] == b".."
    vol[at + 12 + 8] = 0


def root_key(vol, where, entry):
    """The offset of the key of an entry of the index root."""
    root = where.many[0] * fuzzcheck.BS
    assert struct.unpack_from("<H", vol, root + 34)[0] > 8  # the count
    return root + 32 + 8 * entry


def key_all_ones(vol, where):
    struct.pack_into("<I", vol, root_key(vol, where, 7), 0xFFFFFFFF)


def keys_swapped(vol, where):
    a, b = root_key(vol, where, 3), root_key(vol, where, 4)
    vol[a:a + 4], vol[b:b + 4] = vol[b:b + 4], vol[a:a + 4]


def key_repeated(vol, where):
    key = struct.unpack_from("<I", vol, root_key(vol, where, 4))[0]
    assert not key & 1
    struct.pack_into("<I", vol, root_key(vol, where, 5), key)


def linked_to(entry, target):
    """The record of path entry points at the inode of the directory target
    above it, which makes the tree endless."""
    def hurt(vol, where):
        parent, name = entry.rsplit("/", 1)
        at = where.first_block(parent) * fuzzcheck.BS
        block = bytes(vol[at:at + fuzzcheck.BS])
        rec = next(r for r in fuzzcheck.dir_records(block)
                   if block[r + 8:r + 8 + block[r + 6]] == name.encode())
        struct.pack_into("<I", vol, at + rec, where.inode(target))
    hurt.__name__ = f"{entry.replace('/', '-')}-to-{target.replace('/', '-') or 'root'}"
    return hurt


def live_inode_freed(vol, where):
    """The inode bitmap gives the number of /lost+found, the first inode the
    allocator may hand out, back as free.  The walk's first creation is in
    /lost+found itself, so it is handed the number of an inode in use."""
    scratch = where.path + ".freei"
    with open(scratch, "wb") as f:
        f.write(vol)
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", "freei /lost+found", scratch])
    with open(scratch, "rb") as f:
        vol[:] = f.read()
    os.unlink(scratch)


def lost_found_kept(disk, work, console, undamaged):
    """/lost+found, whose number the failed creation was given, is still the
    empty directory mke2fs made."""
    stat = fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "stat /lost+found", f"{disk}?offset={fuzzcheck.PART_START}"])
    if re.search(r"Type: directory", stat) and re.search(r"Links: 2\b", stat) and "dtime" not in stat:
        return []
    return [f"/lost+found was not kept: {stat[:300]!r}"]


# The size of a damaged inode replayed from the journal: negative as a
# signed size.
NEGATIVE_SIZE = 15965013675459215370


def set_size(buf, at, size):
    """The inode at byte at of buf claims size bytes (low and high words)."""
    struct.pack_into("<I", buf, at + 4, size & 0xFFFFFFFF)
    struct.pack_into("<I", buf, at + 108, size >> 32)


def small_size(size):
    """The inode of /small claims size bytes."""
    def hurt(vol, where):
        block, offset = where.inode_at("small")
        set_size(vol, block * fuzzcheck.BS + offset, size)
    hurt.__name__ = f"small-size-{size:x}"
    return hurt


def small_size_in_journal(vol, where):
    """The block of /small's inode with the negative size, written as a
    transaction of the journal (debugfs), which the mount replays: the
    inode table itself is left whole."""
    block, offset = where.inode_at("small")
    scratch, inode_block = where.path + ".journal", where.path + ".block"
    damaged = bytearray(vol[block * fuzzcheck.BS:(block + 1) * fuzzcheck.BS])
    set_size(damaged, offset, NEGATIVE_SIZE)
    with open(inode_block, "wb") as f:
        f.write(damaged)
    with open(scratch, "wb") as f:
        f.write(vol)
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-f", "-", scratch], stdin=f"jo\njw -b {block} {inode_block}\njc\n")
    features = fuzzcheck.run([fuzzcheck.DUMPE2FS, "-h", scratch])
    with open(scratch, "rb") as f:
        vol[:] = f.read()
    os.unlink(scratch)
    os.unlink(inode_block)
    assert "needs_recovery" in features and vol[block * fuzzcheck.BS:(block + 1) * fuzzcheck.BS] != damaged


def rw_bytes(console):
    found = re.search(r"^ext4-fuzz: rw walked .*?(\d+) bytes", console, re.M)
    return int(found.group(1)) if found else None


def reads_no_more(disk, work, console, undamaged):
    """The first walk, before any write, read no more bytes than the
    undamaged volume's files hold."""
    got, whole = rw_bytes(console), rw_bytes(undamaged)
    if got is not None and got > whole:
        return [f"the walk read {got} bytes, {got - whole} more than the volume's files hold"]
    return []


class Where:
    """Where the undamaged volume keeps what the damage changes."""

    def __init__(self, path):
        self.path = path
        self.many = leaves(path)

    def first_block(self, directory):
        return int(fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", f"blocks /{directory}", self.path]).split()[0])

    def inode_at(self, path):
        """The block of the inode table holding path's inode, and the
        inode's offset in it."""
        imap = fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", f"imap /{path}", self.path])
        found = re.search(r"located at block (\d+), offset (0x[0-9a-f]+)", imap)
        return int(found.group(1)), int(found.group(2), 16)

    def inode(self, directory):
        stat = fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", f"stat /{directory}", self.path])
        return int(re.search(r"Inode: (\d+)", stat).group(1))


BAD_ENTRY = r"^EXT4-fs error \(device sda1\): .*inode #\d+: .*bad entry in directory"
LINKED = r"^EXT4-fs error \(device sda1\): ext4_lookup:\d+: inode #\d+: .*'{}' linked to {}"
KEYS = r"^EXT4-fs warning \(device sda1\): dx_probe:\d+: dx entry: keys out of order"
IO_FAILURE = r"^EXT4-fs error \(device sda1\) in \w+:\d+: IO failure"
BAD_SIZE = r"^EXT4-fs error \(device sda1\): ext4_iget:\d+: inode #\d+: .*bad i_size value: {}$"
# (title, damage, the report it must give, whether the walk still meets every name)
CASES = (("a bad leaf before a hole", bad_leaf_before_hole, BAD_ENTRY, False),
         ("a name of length 0", empty_name, BAD_ENTRY, False),
         ("the index root's '..' cut short", root_dotdot, BAD_ENTRY, False),
         ("an index key of all ones", key_all_ones, KEYS, True),
         ("two index keys swapped", keys_swapped, KEYS, True),
         ("an index key repeated without the collision bit", key_repeated, KEYS, True),
         ("index keys going back", keys_going_back, KEYS, True),
         ("a directory linked to its parent", linked_to("dir1/sub/deeper", "dir1/sub"),
          LINKED.format("deeper", "parent dir"), False),
         ("a directory linked to its grandparent", linked_to("dir1/sub/deeper", "dir1"),
          LINKED.format("deeper", "a directory above it"), False),
         ("a directory linked to the root", linked_to("dir1/sub", ""),
          LINKED.format("sub", "a directory above it"), False),
         ("an inode bitmap that frees a live inode", live_inode_freed, IO_FAILURE, False, lost_found_kept),
         ("a file size negative as a signed size", small_size(NEGATIVE_SIZE),
          BAD_SIZE.format(NEGATIVE_SIZE - (1 << 64)), False, reads_no_more),
         ("a negative file size replayed from the journal", small_size_in_journal,
          BAD_SIZE.format(NEGATIVE_SIZE - (1 << 64)), False, reads_no_more),
         ("a file size past the largest file", small_size(1 << 50), BAD_SIZE.format(1 << 50), False,
          reads_no_more),
         # One byte past what 32-bit logical block numbers of 1 KiB reach.
         ("a file size one byte past the largest file", small_size(1 << 42), BAD_SIZE.format(1 << 42), False,
          reads_no_more))


# A sparse file of 10 TiB: more than this kernel's page cache indexes, less
# than the largest file an extent map of 4 KiB blocks describes.
LARGE_SPARSE = 10 << 40


def large_sparse_file(args, head, reports):
    """A sound volume of 4 KiB blocks whose /small is a sparse file of 10
    TiB (its size set by debugfs, e2fsck passing it): the walk sees its
    size, opens it and reads it, and nothing is reported."""
    disk = os.path.join(args.work, "large-sparse.img")
    fuzzcheck.make_volume(disk, args.work, False, 0, block_size=4096)
    fuzzcheck.run([fuzzcheck.DEBUGFS, "-w", "-R", f"sif /small size {LARGE_SPARSE}", disk])
    proc = subprocess.run([fuzzcheck.E2FSCK, "-fn", disk], capture_output=True, text=True, env=fuzzcheck.TOOL_ENV)
    if proc.returncode:
        return [f"the volume with the sparse file is not clean:\n{proc.stdout}"]
    with open(disk, "rb") as f:
        vol = f.read()
    with open(disk, "wb") as f:
        f.write(head + vol + fuzzcheck.outside())
    console, last = fuzzcheck.boot(args, disk)
    with open(disk + ".console", "w") as f:
        f.write(console)
    problems = []
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}")
    problems += [f"kernel report: {m.group(0).strip()!r}" for m in reports.finditer(console)][:3]
    if fuzzcheck.DONE not in console or fuzzcheck.INIT_EXIT not in console:
        problems.append("the walk did not finish")
    problems += re.findall(r"^EXT4-fs (?:error|warning) .*$", console, re.M)[:3]
    # Read whole: the walk reads a file's first 256 blocks of 8 KiB.
    if f"ext4-fuzz: /mnt/small holds {LARGE_SPARSE} bytes, {256 * 8192} read" not in console:
        problems.append("the walk did not see /small's size or read it")
    return problems


def walked(console):
    """What each pass of the walk met, its bytes left out (the listing's
    order picks which files are read)."""
    return re.sub(r"\d+ bytes, ", "", "\n".join(re.findall(r"^ext4-fuzz: \w+ walked .*$", console, re.M)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    args.budget, args.timeout = 30000000000, 300
    os.makedirs(args.work, exist_ok=True)
    base = os.path.join(args.work, "base.img")
    fuzzcheck.populate(args.work)
    fuzzcheck.make_volume(base, args.work, False, 0)
    with open(base, "rb") as f:
        clean = f.read()
    where = Where(base)
    flags = re.search(r"Flags: (0x[0-9a-f]+)", fuzzcheck.run([fuzzcheck.DEBUGFS, "-R", "stat /many", base]))
    if not flags or not int(flags.group(1), 16) & 0x1000:  # the index flag
        print("FAIL: /many is not indexed")
        return 1
    head = fuzzcheck.disk_head(args.work)
    reports = fuzzcheck.kernel_reports()
    disk = os.path.join(args.work, "undamaged.img")
    with open(disk, "wb") as f:
        f.write(head + clean + fuzzcheck.outside())
    undamaged = fuzzcheck.boot(args, disk)[0]
    whole = walked(undamaged)
    failed = 0
    for title, hurt, report, every_name, *after in CASES:
        vol = bytearray(clean)
        hurt(vol, where)
        disk = os.path.join(args.work, hurt.__name__ + ".img")
        with open(disk, "wb") as f:
            f.write(head + vol + fuzzcheck.outside())
        console, last = fuzzcheck.boot(args, disk)
        problems = []
        if not last.startswith("qsim: panic"):
            problems.append(f"run ended as {last!r}")
        problems += [f"kernel report: {m.group(0).strip()!r}" for m in reports.finditer(console)][:3]
        if fuzzcheck.DONE not in console or fuzzcheck.INIT_EXIT not in console:
            problems.append("the walk did not finish")
        problems += re.findall(r"^ext4-fuzz: (?:endless listing of|empty name in|walk cut at) .*$", console, re.M)[:3]
        if not re.search(report, console, re.M):
            problems.append("the damage was not reported")
        if every_name and walked(console) != whole:
            problems.append(f"the walk met other names than on the undamaged volume: {walked(console)!r}")
        for check in after:
            problems += check(disk, args.work, console, undamaged)
        with open(disk + ".console", "w") as f:
            f.write(console)
        print(f"{title}: {'FAIL' if problems else 'ok'}")
        for p in problems:
            print(f"    {p}")
        failed += bool(problems)
    problems = large_sparse_file(args, head, reports)
    print(f"a sparse file of 10 TiB on a sound volume: {'FAIL' if problems else 'ok'}")
    for p in problems:
        print(f"    {p}")
    failed += bool(problems)
    print(f"damaged directories: {len(CASES) + 1 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
