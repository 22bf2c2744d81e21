#!/usr/bin/env python3
"""The flash root filesystem booted from NAND images that the real tools
make (mkfs.ubifs, ubinize, nandimg): reading trees byte for byte, writes
that survive a reboot, file operations, a default filesystem on an empty
volume, corrupted images, inode nodes failing each check of the inode
read, damaged index nodes, directory entries damaged to lead to a directory
that already has a way in or to a file whose link count does not count
them, inode nodes damaged to count no links, offsets on the flash that
an int sum would wrap, names of one hash, an orphan node damaged after a
power cut, pages of a mapping filled by direct transfers while the file is
synced, and power cuts during a write load.

  scenarios.py --qsim QSIM --nandimg NANDIMG --image KERNEL.elf
               --program UBIFS_TEST [--probe ID_PROBE] --work DIR SCENARIO [--cuts N --every K]
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402
from kernel_reports import faults_pattern  # noqa: E402


class Failure(Exception):
    pass


MKFS = shutil.which("mkfs.ubifs") or "/usr/sbin/mkfs.ubifs"
UBINIZE = shutil.which("ubinize") or "/usr/sbin/ubinize"
LEB_SIZE = 126976
PAGES_PER_PEB = 64
PAGE = 2048


class Runner:
    def __init__(self, args):
        self.args = args
        self.work = os.path.join(args.work, args.scenario)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def run(self, cmd):
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            raise Failure(f"{' '.join(cmd)} failed: {proc.stdout}{proc.stderr}")
        return proc.stdout

    def tree(self, name, mode, files=None):
        """A root tree: the test program as /sbin/init and the fixed
        directories; files maps a path to bytes (or ("link", target))."""
        root = self.path(name)
        for d in ("sbin", "bin", "dev", "proc", "sys", "tmp", "etc"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        shutil.copy(self.args.program, os.path.join(root, "sbin", "init"))
        os.chmod(os.path.join(root, "sbin", "init"), 0o755)
        with open(os.path.join(root, "etc", "mode"), "w") as f:
            f.write(mode + "\n")
        for p, content in (files or {}).items():
            full = os.path.join(root, p.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if isinstance(content, tuple):
                os.symlink(content[1], full)
            else:
                with open(full, "wb") as f:
                    f.write(content)
        return root

    def nand(self, name, root=None, compr="lzo", empty_volume=False, max_lebs=888, data_volume=False):
        """mkfs.ubifs, ubinize and nandimg: the NAND image file; with
        data_volume, an empty 16 MiB volume "data" beside "rootfs"."""
        cfg = self.path(name + ".cfg")
        ubi = self.path(name + ".ubi")
        with open(cfg, "w") as f:
            f.write("[rootfs]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\nvol_flags=autoresize\n")
            if empty_volume:
                f.write("vol_size=8MiB\n")
            else:
                fs = self.path(name + ".ubifs")
                self.run([MKFS, "--squash-uids", "-x", compr, "-r", root, "-m", "2048", "-e", str(LEB_SIZE),
                          "-c", str(max_lebs), "-o", fs])
                f.write(f"image={fs}\n")
            if data_volume:
                f.write("[data]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_name=data\nvol_size=16MiB\n")
        self.run([UBINIZE, "-o", ubi, "-m", "2048", "-p", "128KiB", "-Q", "1234", cfg])
        return self.nand_import(name)

    def nand_import(self, name, data=None):
        """nandimg: the NAND image file of name.ubi, written from data
        first when given; the flash ECC is made for the data as they are."""
        ubi = self.path(name + ".ubi")
        image = self.path(name + ".img")
        if data is not None:
            with open(ubi, "wb") as f:
                f.write(data)
        for suffix in ("", ".chip"):
            if os.path.exists(image + suffix):
                os.remove(image + suffix)
        self.run([self.args.nandimg, "import", "--chip", "k9f1g08", image, ubi])
        return image

    def boot(self, image, extra=(), ending="panic", expect=(), reject=("Oops", "UBIFS assert", "UBI assert"),
             kernel=None):
        cmd = [self.args.qsim, "--budget", "40000000000", "--stop-at-panic"]
        if image:
            cmd += ["--nand", image]
        cmd += list(extra) + [kernel or self.args.image]
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        stderr = proc.stderr.decode("utf-8", "replace")
        last = stderr.strip().splitlines()[-1] if stderr.strip() else ""
        problems = []
        m = re.match(r"qsim: (\S+)", last)
        if not m or m.group(1) != ending:
            problems.append(f"run ended as {last!r}, expected {ending!r}")
        pos = 0
        for text in expect:
            found = console.find(text, pos)
            if found < 0:
                problems.append(f"console lacks {text!r}")
            else:
                pos = found + len(text)
        for text in reject:
            if text in console:
                problems.append(f"console has {text!r}")
        if problems:
            print("---- console ----")
            print(console[-20000:])
            print("---- stderr ----")
            print(stderr[-2000:])
            raise Failure("; ".join(problems))
        return console

    @staticmethod
    def test_lines(console):
        """The program's lines, less one a power cut broke off."""
        return [l[len("ubifs-test: "):] for l in console.split("\n")[:-1]
                if l.startswith("ubifs-test: ") and l[len("ubifs-test: "):].strip()]


MOUNTED = ('UBIFS: mounted UBI device 0, volume 0, name "rootfs"', "VFS: Mounted root (ubifs filesystem) on device 0:")
INIT_END = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def tree_files(rng):
    text = b"".join(b"line %d of a compressible text file\n" % i for i in range(3000))
    return {
        "/data/empty": b"",
        "/data/one": b"x",
        "/data/block-1": bytes(rng.getrandbits(8) for _ in range(4095)),
        "/data/block": text[:4096],
        "/data/block+1": bytes(rng.getrandbits(8) for _ in range(4097)),
        "/data/text": text,
        "/data/random": bytes(rng.getrandbits(8) for _ in range(300000)),
        "/data/sub/dir/deep": b"deep file\n" * 100,
        "/etc/link": ("link", "../data/text"),
    }


def scenario_tree(r, compr):
    files = tree_files(random.Random(7))
    listed = [p for p, c in files.items() if not isinstance(c, tuple)]
    files["/etc/files"] = "".join(p + "\n" for p in listed).encode()
    root = r.tree("root", "tree", files)
    console = r.boot(r.nand("nand", root, compr), expect=MOUNTED + ("ubifs-test: mode tree", INIT_END))
    lines = r.test_lines(console)
    for p in listed:
        want = f"sum {p} {len(files[p])} {zlib.crc32(files[p]) & 0xffffffff:08x}"
        if want not in lines:
            raise Failure(f"expected {want!r} among {lines}")
    if "link /etc/link ../data/text" not in lines:
        raise Failure("symbolic link target not read back")
    if not any(l.startswith("statfs type 24051905 bsize 4096") for l in lines):
        raise Failure("no statfs line")


def scenario_persist(r):
    image = r.nand("nand", r.tree("root", "persist"))
    first = r.boot(image, expect=MOUNTED + ("ubifs-test: persist written, 0 errors", INIT_END))
    # The journal is on flash: the next mount replays it.
    second = r.boot(image, expect=MOUNTED + ("ubifs-test: persist checked, 0 errors", INIT_END))
    if "UBIFS: recovery needed" not in second:
        raise Failure("the second boot did not find the unclean unmount of the first")
    # A third boot finds everything again.
    r.boot(image, expect=MOUNTED + ("ubifs-test: persist checked, 0 errors", INIT_END))
    del first


def scenario_xattr(r):
    image = r.nand("nand", r.tree("root", "xattr"))
    r.boot(image, expect=MOUNTED + ("ubifs-test: xattr 3 passed, 0 failed", INIT_END))
    # Kept on flash: the next boot reads them back.
    r.boot(image, expect=MOUNTED + ("ubifs-test: xattr checked, 0 errors", INIT_END))


def scenario_big_lpt(r):
    """A filesystem made to grow to 40000 LEBs keeps its LEB properties in
    the big model, with the saved-LEB table: writes, commits and recovery
    work the same."""
    image = r.nand("nand", r.tree("root", "persist"), max_lebs=40000)
    big = (MOUNTED[0], "big LPT model", MOUNTED[1])
    r.boot(image, expect=big + ("ubifs-test: persist written, 0 errors", INIT_END))
    r.boot(image, expect=("UBIFS: recovery needed",) + big + ("ubifs-test: persist checked, 0 errors", INIT_END))
    r.boot(image, expect=big + ("ubifs-test: persist checked, 0 errors", INIT_END))


def scenario_read_only(r):
    """The root mounted read-only ("ro") after an unclean stop: recovery is
    deferred, the files read back, and init= names a program that does not
    exist, so the defaults are tried."""
    image = r.nand("nand", r.tree("root", "persist"))
    r.boot(image, expect=MOUNTED + ("ubifs-test: persist written, 0 errors", INIT_END))
    r.boot(image, kernel=r.args.image_ro,
           expect=("Waiting 1sec before mounting root device...",
                   "UBIFS: recovery needed", "UBIFS: recovery deferred",
                   'UBIFS: mounted UBI device 0, volume 0, name "rootfs", R/O mode',
                   "VFS: Mounted root (ubifs filesystem) readonly on device 0:",
                   "Failed to execute /nonexistent.  Attempting defaults...",
                   "ubifs-test: persist checked, 0 errors", INIT_END))
    # The read-only boot wrote nothing: a read-write boot still recovers.
    r.boot(image, expect=("UBIFS: recovery needed", "UBIFS: recovery completed") + MOUNTED +
                         ("ubifs-test: persist checked, 0 errors", INIT_END))


def scenario_grow(r):
    """A fresh image first mounted read-only: the filesystem takes the
    grown volume's LEBs in memory only, and writes the new LEB count when
    its init switches it to read-write; the next boot finds the same size
    and the file written."""
    image = r.nand("nand", r.tree("root", "grow"))
    first = r.boot(image, kernel=r.args.image_ro,
                   expect=('UBIFS: mounted UBI device 0, volume 0, name "rootfs", R/O mode',
                           "ubifs-test: grow written", INIT_END))
    second = r.boot(image, expect=MOUNTED + ("ubifs-test: grow checked", INIT_END))
    sizes = [[l for l in Runner.test_lines(c) if l.startswith("grow blocks")] for c in (first, second)]
    if len(sizes[0]) != 2 or sizes[0][0] != sizes[0][1] or sizes[1] != sizes[0][:1]:
        raise Failure(f"the filesystem size changed: {sizes}")


def scenario_ops(r):
    root = r.tree("root", "ops")
    # The set-id checks run copies of the probe as another user.
    if not r.args.probe:
        raise Failure("ops needs --probe")
    probe = os.path.join(root, "bin", "id_probe")
    shutil.copy(r.args.probe, probe)
    for p in (root, os.path.dirname(probe), probe):
        os.chmod(p, 0o755)
    image = r.nand("nand", root)
    r.boot(image, extra=["--snapshot"],
           expect=('UBIFS: background thread "ubifs_bgt0_0" started',) + MOUNTED +
                  ("ubifs-test: ops start", "ubifs-test: ops 8 passed, 0 failed", INIT_END))


def scenario_default_fs(r):
    # An empty volume gets a default filesystem, which has no init.
    image = r.nand("nand", empty_volume=True)
    r.boot(image, extra=["--snapshot"],
           expect=("UBIFS: default file-system created",) + MOUNTED +
                  ("Kernel panic - not syncing: No init found.",))


def scenario_no_root(r):
    # A blank chip mounted read-only: UBI formats it, but no volume
    # "rootfs" is made for a filesystem that could not be formatted.
    r.boot(None, kernel=r.args.image_ro, expect=('UBIFS error (pid 1): ubifs_mount: cannot open "ubi0:rootfs", error -19',
                         'VFS: Cannot open root device "ubi0:rootfs" or unknown-block(8,1): error -19',
                         'Please append a correct "root=" boot option; here are the available partitions:',
                         "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(8,1)"),
           reject=("Oops", "UBIFS assert", "UBI: created volume"))


def ubifs_nodes(fs):
    """Every node of a mkfs.ubifs image: (lnum, offs, type, len, bytes)."""
    with open(fs, "rb") as f:
        data = f.read()
    nodes = []
    for lnum in range(len(data) // LEB_SIZE):
        leb = data[lnum * LEB_SIZE:(lnum + 1) * LEB_SIZE]
        offs = 0
        while offs + 24 <= LEB_SIZE:
            magic, = struct.unpack_from("<I", leb, offs)
            if magic != 0x06101831:
                offs += 8
                continue
            length, node_type = struct.unpack_from("<IB", leb, offs + 16)
            nodes.append((lnum, offs, node_type, length, leb[offs:offs + length]))
            offs += (length + 7) & ~7
    return nodes


def corrupted_image(r, name, ubi, lnum, offs, garbage=False):
    """A NAND image whose volume LEB lnum has one byte changed at offs: the
    flash ECC is made for the changed data, so only the filesystem's own
    checks can see it.  ubinize lays a fresh image out with the layout
    volume in PEBs 0 and 1 and the volume's LEBs in order after them."""
    with open(ubi, "rb") as f:
        data = bytearray(f.read())
    pos = (lnum + 2) * 128 * 1024 + 4096 + offs
    if garbage:
        data[pos:pos + 16] = b"\x55" * 16
    else:
        data[pos] ^= 0x5a
    return r.nand_import(name, data)


def scenario_corrupt(r):
    files = tree_files(random.Random(9))
    listed = [p for p, c in files.items() if not isinstance(c, tuple)]
    files["/etc/files"] = "".join(p + "\n" for p in listed).encode()
    root = r.tree("root", "tree", files)
    image = r.nand("nand", root)
    fs, ubi = r.path("nand.ubifs"), r.path("nand.ubi")
    nodes = ubifs_nodes(fs)

    # A write into the first master LEB cut short after its last copy: the
    # copy itself is good and agrees with the second LEB's.
    r.boot(corrupted_image(r, "mst1", ubi, 1, 2048, garbage=True), extra=["--snapshot"],
           expect=("UBIFS: recovered master node from LEB 1",) + MOUNTED + (INIT_END,))
    # The only copy of the first LEB damaged: no pattern of an interrupted
    # write explains it, so the mount fails with both copies dumped.
    r.boot(corrupted_image(r, "mst1bad", ubi, 1, 100), extra=["--snapshot"],
           expect=("UBIFS error (pid 1): ubifs_recover_master_node: failed to recover master node",
                   "UBIFS error (pid 1): ubifs_recover_master_node: dumping second master node",
                   "Kernel panic - not syncing: VFS: Unable to mount root fs"))
    # The index root node damaged: the mount fails with the node check's
    # report, and the boot ends in the root-mount panic.
    with open(fs, "rb") as f:
        f.seek(LEB_SIZE)
        root_lnum, root_offs = struct.unpack_from("<II", f.read(512), 48)
    r.boot(corrupted_image(r, "idx", ubi, root_lnum, root_offs + 40), extra=["--snapshot"],
           expect=("UBIFS error (pid 1): ubifs_check_node: bad CRC",
                   "UBIFS error (pid 1): ubifs_read_node: expected node type 9",
                   "Kernel panic - not syncing: VFS: Unable to mount root fs"))
    # A leaf: the inode node of /data/text.  The file cannot be opened, the
    # rest of the tree reads back.
    inum = next(struct.unpack_from("<Q", n[4], 40)[0] for n in nodes
                if n[2] == 2 and n[4][56:56 + struct.unpack_from("<H", n[4], 50)[0]] == b"text")
    lnum, offs = next((n[0], n[1]) for n in nodes if n[2] == 0 and struct.unpack_from("<I", n[4], 24)[0] == inum)
    console = r.boot(corrupted_image(r, "leaf", ubi, lnum, offs + 60), extra=["--snapshot"],
                     expect=MOUNTED + ("ubifs-test: mode tree", INIT_END))
    lines = r.test_lines(console)
    if "sum /data/text error -135" not in lines:
        raise Failure(f"reading the damaged inode gave {lines}")
    if f"sum /data/random 300000 {zlib.crc32(files['/data/random']) & 0xffffffff:08x}" not in lines:
        raise Failure("the undamaged files did not read back")
    # Uncorrectable flash errors in the master area: the data reach UBIFS
    # as read, and the node checks find the only master node of the first
    # LEB damaged in a way no interrupted write explains; the mount fails,
    # never with an oops.
    flipped = r.path("flip.img")
    shutil.copy(image, flipped)
    shutil.copy(image + ".chip", flipped + ".chip")
    r.run([r.args.nandimg, "flip", flipped, str((1 + 2) * PAGES_PER_PEB + 2), "--bits", "8"])
    r.boot(flipped, extra=["--snapshot"],
           expect=("UBI error: ubi_io_read: error -77 (ECC error) while reading 126976 bytes from PEB 3:4096, "
                   "read 126976 bytes",
                   "UBIFS error (pid 1): ubifs_recover_master_node: failed to recover master node",
                   "Kernel panic - not syncing: VFS: Unable to mount root fs"))



IDX_NODE, DATA_NODE = 9, 1


def index_tree(data):
    """The index of a mkfs.ubifs image: {(lnum, offs): (level, branches)},
    each branch (lnum, offs, len, inum, key type, key value), and the
    root's position."""
    root = struct.unpack_from("<II", data, LEB_SIZE + 48)
    nodes, todo = {}, [root]
    while todo:
        lnum, offs = todo.pop()
        at = lnum * LEB_SIZE + offs
        ntype = data[at + 20]
        if ntype != IDX_NODE:
            raise Failure(f"no index node at {lnum}:{offs}")
        count, level = struct.unpack_from("<HH", data, at + 24)
        branches = []
        for i in range(count):
            bl, bo, blen, inum, word = struct.unpack_from("<IIIII", data, at + 28 + 20 * i)
            branches.append((bl, bo, blen, inum, word >> 29, word & 0x1FFFFFFF))
            if level:
                todo.append((bl, bo))
        nodes[(lnum, offs)] = (level, branches)
    return nodes, root


def changed_nodes(r, name, ubi, places, change):
    """A NAND image whose nodes at the (lnum, offs) places are changed by
    change(node) and given good CRCs again."""
    data = bytearray(ubi)
    for lnum, offs in places:
        at = (lnum + 2) * 128 * 1024 + 4096 + offs
        length = struct.unpack_from("<I", data, at + 16)[0]
        node = bytearray(data[at:at + length])
        change(node)
        struct.pack_into("<I", node, 4, node_crc(node))
        data[at:at + length] = node
    return r.nand_import(name, data)


def damaged_index(r, name, ubi, lnum, offs, change):
    """A NAND image whose index node at lnum:offs is changed by change(node)
    and given a good CRC again, so that only the index checks can see it."""
    return changed_nodes(r, name, ubi, ((lnum, offs),), change)


def scenario_index_damage(r):
    """Index nodes damaged under a good CRC so that a branch leads to a node
    the index buffer cannot hold: the level of a bottom index node raised
    (its branches, data nodes of 4144 bytes, then count as index nodes), an
    index branch 8 bytes longer than the largest index node, an index
    branch of a valid index length that leads to a data node, and a bottom
    branch giving the smallest entry length for a longer directory entry.
    Likewise an index node whose branch count was set to 0 (at the bottom
    and one level up) or to 1 below what its length holds, a branch of
    negative length, and a bottom branch whose offset near 2^31 an int sum
    with its length would wrap below the LEB size.
    Each is refused with an error for the files below it, the rest of the
    tree reads back, and the console shows no kernel report: no write past
    the index buffer, and no CRC or dump over bytes past those read.  The
    root index node claiming one branch more than its length holds, or
    none, fails the mount."""
    # Few enough files for the walk to visit each, with four incompressible
    # blocks each, so that several level-1 index nodes lie among them.
    rng = random.Random(62)
    files = {f"/w/f{k:02d}": rng.randbytes(16384) for k in range(60)}
    root = r.tree("root", "walk", files)
    image = r.nand("nand", root)
    with open(r.path("nand.ubifs"), "rb") as f:
        data = f.read()
    with open(r.path("nand.ubi"), "rb") as f:
        ubi = f.read()
    fanout = struct.unpack_from("<I", data, 72)[0]
    max_idx = 28 + 20 * fanout
    buf_len = (max_idx + 7) & ~7
    names = {}
    for lnum, offs, ntype, length, node in ubifs_nodes(r.path("nand.ubifs")):
        if ntype == 2:
            nlen = struct.unpack_from("<H", node, 50)[0]
            names[node[56:56 + nlen].decode()] = struct.unpack_from("<Q", node, 40)[0]
    w_files = {names[p[3:]] for p in files}
    if len(w_files) != len(files) or max(w_files) - min(w_files) != len(files) - 1:
        raise Failure("the files of /w do not have consecutive inode numbers")
    nodes, root_pos = index_tree(data)

    # A level-1 node whose whole key range lies among the files of /w: its
    # first key and the next level-1 node's first key are keys of such files.
    level1 = sorted(((b[0][3:], pos) for pos, (level, b) in nodes.items() if level == 1))
    parent = None
    for (first, pos), (after, _) in zip(level1, level1[1:]):
        if first[0] in w_files and after[0] in w_files:
            parent = pos
            break
    if parent is None:
        raise Failure("no level-1 index node lies among the files of /w")
    pbranches = nodes[parent][1]
    # A child whose first branch leads to a data node larger than the index
    # buffer: a file whose inode lies before it is read through it.
    slot = next((i for i, b in enumerate(pbranches)
                 if nodes[(b[0], b[1])][1][0][4] == DATA_NODE and nodes[(b[0], b[1])][1][0][2] > buf_len), None)
    if slot is None:
        raise Failure("no bottom index node starts with a large data node")
    child = pbranches[slot]
    data_branch = nodes[(child[0], child[1])][1][0]

    def set_level(node):
        struct.pack_into("<H", node, 26, 1)

    def set_len(length, lnum=None, offs=None, at_slot=slot):
        def change(node):
            at = 28 + 20 * at_slot
            if lnum is not None:
                struct.pack_into("<II", node, at, lnum, offs)
            struct.pack_into("<I", node, at + 8, length)
        return change

    def set_count(count):
        def change(node):
            struct.pack_into("<H", node, 24, count)
        return change

    def set_offs(offs, at_slot=0):
        def change(node):
            struct.pack_into("<I", node, 28 + 20 * at_slot + 4, offs)
        return change

    def node_len(pos):
        return 28 + 20 * len(nodes[pos][1])

    def walk_result(level, pos):
        """The walk's counts when the keys below the index node at pos
        cannot be read: a file whose inode key lies there is not seen, one
        with only data keys there fails its read."""
        firsts = sorted((b[0][3:], p) for p, (lv, b) in nodes.items() if lv == level)
        at = [p for _, p in firsts].index(pos)
        low, high = firsts[at][0], firsts[at + 1][0] if at + 1 < len(firsts) else (1 << 32,)
        unseen = failed = 0
        for inum in w_files:
            keys = [(inum, 0, 0)] + [(inum, DATA_NODE, b) for b in range(4)]
            hit = [low <= k < high for k in keys]
            unseen += hit[0]
            failed += any(hit)
        return f"walk done: 1 directories, {len(files) - unseen} files, 0 links, {failed} errors"

    # The last entry of /w in listing order: the listing gives the others
    # and ends with the error.
    _, dent_pos, dent_slot, dent = max((b[5], pos, i, b) for pos, (level, bs) in nodes.items() if level == 0
                                       for i, b in enumerate(bs) if b[3] == names["w"] and b[4] == 2)

    reports = faults_pattern()
    cases = (
        ("level", child[0], child[1], set_level, walk_result(0, child[:2]),
         (f"read_znode: bad target node (type 9) length ({data_branch[2]})",
          f"read_znode: bad indexing node at LEB {child[0]}:{child[1]}, error 5")),
        ("long-branch", parent[0], parent[1], set_len(buf_len + 8), walk_result(1, parent),
         (f"read_znode: bad target node (type 9) length ({buf_len + 8})",
          f"read_znode: bad indexing node at LEB {parent[0]}:{parent[1]}, error 5")),
        ("data-branch", parent[0], parent[1], set_len(64, data_branch[0], data_branch[1]), walk_result(0, child[:2]),
         ("ubifs_read_node: bad node type (1 but expected 9)",
          f"ubifs_read_node: bad node at LEB {data_branch[0]}:{data_branch[1]}")),
        # No branches at all, at the bottom and one level up, and a count
        # below the node's length: the node would be searched as empty, or
        # its last branches lost.
        ("no-branches", child[0], child[1], set_count(0), walk_result(0, child[:2]),
         (f"read_znode: branch count 0 does not fit node length {node_len(child[:2])}",
          f"read_znode: bad indexing node at LEB {child[0]}:{child[1]}, error 1")),
        ("no-branches-1", parent[0], parent[1], set_count(0), walk_result(1, parent),
         (f"read_znode: branch count 0 does not fit node length {node_len(parent)}",
          f"read_znode: bad indexing node at LEB {parent[0]}:{parent[1]}, error 1")),
        ("count-short", child[0], child[1], set_count(1), walk_result(0, child[:2]),
         (f"read_znode: branch count 1 does not fit node length {node_len(child[:2])}",
          f"read_znode: bad indexing node at LEB {child[0]}:{child[1]}, error 1")),
        # A negative branch length is a bad length, not a bad position.
        ("negative-branch", parent[0], parent[1], set_len(0xFFFFFFF8), walk_result(1, parent),
         ("read_znode: bad target node (type 9) length (-8)",
          f"read_znode: bad indexing node at LEB {parent[0]}:{parent[1]}, error 5")),
        # A branch offset that an int sum with its length would wrap below
        # the LEB size.
        ("offs-wrap", child[0], child[1], set_offs(0x7ffffff8), walk_result(0, child[:2]),
         ("read_znode: bad branch 0", f"read_znode: bad indexing node at LEB {child[0]}:{child[1]}, error 2")),
        ("short-entry", dent_pos[0], dent_pos[1], set_len(56, at_slot=dent_slot),
         f"walk done: 1 directories, {len(files) - 1} files, 0 links, 0 errors",
         (f"ubifs_check_node: bad node length {dent[2]}", f"ubifs_check_node: bad node at LEB {dent[0]}:{dent[1]}",
          "ubifs_readdir: cannot find next direntry, error -22")),
    )
    for name, lnum, offs, change, walked, errors in cases:
        if walked.endswith(f" {len(files)} files, 0 links, 0 errors"):
            raise Failure(f"{name}: no file lies below the damaged node")
        console = r.boot(damaged_index(r, name, ubi, lnum, offs, change), extra=["--snapshot"],
                         expect=MOUNTED + ("ubifs-test: mode walk",) + errors + ("ubifs-test: " + walked, INIT_END))
        found = [m.group(0).strip() for m in reports.finditer(console)][:5]
        if found:
            print(console[-20000:])
            raise Failure(f"{name}: kernel reports {found}")
        # The node dump shows the 16 data bytes read with the header, not the
        # 4096 its header claims.
        if name == "data-branch":
            dump = console[console.index("bad node type (1 but expected 9)"):]
            dump = dump[dump.index("\tdata:\n") + 7:]
            rows = re.match(r"(?:(?:\[[ \d.]+\] )?\t[0-9a-f]{8}: .*\n)*", dump).group(0).count("\n")
            if rows != 1:
                print(console[-20000:])
                raise Failure(f"{name}: the dump printed {rows} rows of data bytes")
        # Nothing of the name lies within the 56 bytes read.
        if name == "short-entry":
            dump = console[console.index(f"bad node length {dent[2]}"):]
            shown = re.search(r"\tname +(.*)\n", dump).group(1)
            if shown:
                print(console[-20000:])
                raise Failure(f"{name}: the dump printed the name {shown!r}")

    # The root index node claiming one branch more than its length holds,
    # or none at all.
    count = len(nodes[root_pos][1])
    if count >= fanout:
        raise Failure("the root index node is full")
    for claimed in (count + 1, 0):
        console = r.boot(damaged_index(r, f"count{claimed}", ubi, root_pos[0], root_pos[1], set_count(claimed)),
                         extra=["--snapshot"],
                         expect=(f"read_znode: branch count {claimed} does not fit node length {28 + 20 * count}",
                                 f"read_znode: bad indexing node at LEB {root_pos[0]}:{root_pos[1]}, error 1",
                                 "Kernel panic - not syncing: VFS: Unable to mount root fs"))
        found = [m.group(0).strip() for m in reports.finditer(console) if "Unable to mount root fs" not in m.group(0)]
        if found:
            print(console[-20000:])
            raise Failure(f"count {claimed}: kernel reports {found[:5]}")


def scenario_collisions(r):
    """Names whose keys share one hash (r5: hc-ynno, hc-ynod and hc-yoco
    from mkfs.ubifs, hc-yodd made by the test): each is found by name,
    listed once in byte order also when every getdents call holds one
    entry, added, removed and renamed over."""
    names = ("hc-ynno", "hc-ynod", "hc-yoco")
    root = r.tree("root", "collide", {f"/c/{n}": n.encode() for n in names})
    r.boot(r.nand("nand", root), extra=["--snapshot"],
           expect=MOUNTED + ("ubifs-test: mode collide", "ubifs-test: collide 2 passed, 0 failed", INIT_END))


def key_hash(name):
    """The directory-entry key hash of a name: r5 on signed bytes, cut to
    29 bits, with 0 to 2 (kept for "." and the ends) moved up by 3."""
    a = 0
    for ch in name.encode():
        c = ch - 256 if ch >= 128 else ch
        a = (a + (c << 4) + (c >> 4)) * 11 & 0xFFFFFFFF
    a &= 0x1FFFFFFF
    return a + 3 if a <= 2 else a


def leaf_index_keys(fs):
    """The keys of every level-0 index node of a mkfs.ubifs image, one
    list per node: (inode number, key type, hash)."""
    leaves = []
    for _, _, ntype, _, data in ubifs_nodes(fs):
        if ntype != 9:
            continue
        count, level = struct.unpack_from("<HH", data, 24)
        if level != 0:
            continue
        keys = []
        for b in range(count):
            inum, word = struct.unpack_from("<II", data, 28 + b * 20 + 12)
            keys.append((inum, word >> 29, word & 0x1FFFFFFF))
        leaves.append(keys)
    return leaves


def scenario_collisions_split(r):
    """The names of one hash again, after as many padding entries of lower
    hash as put them across two leaves of the index: a name in the left
    leaf is reached by stepping back from the right one, where the search
    for its key lands."""
    names = ("hc-ynno", "hc-ynod", "hc-yoco")
    h = key_hash(names[0])
    pads = [n for n in (f"pad-{i}" for i in range(600000, 600100)) if key_hash(n) < h][:8]
    for k in range(8):
        files = {f"/c/{n}": n.encode() for n in names}
        files.update({f"/c/{p}": b"" for p in pads[:k]})
        root = r.tree(f"root{k}", "collide", files)
        image = r.nand(f"nand{k}", root)
        leaves = leaf_index_keys(r.path(f"nand{k}.ubifs"))
        ends = [keys[-1] for keys in leaves if keys] + [keys[0] for keys in leaves if keys]
        if sum(1 for key in ends if key[1] == 2 and key[2] == h) >= 2:
            break
    else:
        raise Failure("no padding puts the names across two index leaves")
    r.boot(image, extra=["--snapshot"],
           expect=MOUNTED + ("ubifs-test: mode collide", "ubifs-test: collide 2 passed, 0 failed", INIT_END))


def node_crc(node):
    """The CRC-32 of a node from byte 8, with no final inversion."""
    return (zlib.crc32(bytes(node[8:])) ^ 0xFFFFFFFF) & 0xFFFFFFFF


# Inode nodes made to fail each check of an inode read: the file, the
# field (offset, size, value or a function of the old value) and the
# failure number the read reports.
INODE_CHECKS = (
    ("/w/v/size", 48, 8, 1 << 42, 1),
    # Negative as a signed size: the file would read zeros without end.
    ("/w/v/hugesize", 48, 8, 0xda431c8eb9ee879b, 1),
    ("/w/v/compr", 132, 2, 3, 2),
    ("/w/v/xattrs", 116, 4, 65537, 3),
    # One attribute whose names take 2^32 - 1 bytes: a 32-bit sum wraps to 0.
    ("/w/v/xattrwrap", 116, 16, lambda old: old & ~(0xFFFFFFFF | 0xFFFFFFFF << 96) | 1 | 0xFFFFFFFF << 96, 3),
    ("/w/v/datalen", 112, 4, 5000, 4),
    # Created after every node the filesystem has written: its data node
    # would look older than the inode.
    ("/w/v/creat", 40, 8, 1 << 40, 7),
    ("/w/v/xattrdir", 108, 4, lambda old: old | 0x20, 5),
    ("/w/v/regdata", 112, 4, 8, 10),
    ("/w/v/dirdata", 112, 4, 8, 11),
    ("/w/v/symlink0", 112, 4, 0, 12),
    ("/w/v/chardev", 112, 4, 2, 13),
    ("/w/v/fifo", 112, 4, 4, 14),
    ("/w/v/notype", 104, 4, lambda old: old & 0o7777, 15),
)


def scenario_inode_checks(r):
    """A flash image whose inode nodes each fail one check of the inode
    read (their CRCs made good again): every such file is refused with
    its failure number, and the rest of the tree reads back.  Two entry
    nodes damaged the same way are refused as bad entries.  A file and a
    directory created (by their inode nodes) after their own nodes are
    read and listed, each reported once."""
    files = {p: b"checked\n" for p, *_ in INODE_CHECKS if p not in ("/w/v/xattrdir", "/w/v/dirdata")}
    files["/w/v/xattrdir/inner"] = b"x"
    files["/w/v/dirdata/inner"] = b"x"
    files["/w/v/symlink0"] = ("link", "size")
    files["/w/v/good"] = b"a file nobody damaged\n"
    files["/w/v/older"] = b"older than its inode\n" * 700
    files["/w/v/olderdir/inner"] = b"x"
    # Accepted as they are: a compression field of 6 (read by its low two
    # bits, 2) and a regular file flagged as an extended attribute (read
    # as an attribute inode, its value the node's data).
    files["/w/v/compr6"] = b"checked\n"
    files["/w/v/xattrflag"] = b"checked\n"
    # Grown into their alignment padding (the index told the new length):
    # a symbolic link of 4096 bytes, the most there is, and a character
    # device of 8, whose first four give the device.
    files["/w/v/longlink"] = ("link", "l" * 4095)
    files["/w/v/chardev8"] = b"x"
    # Entry nodes, each in a directory of its own (a bad entry ends its
    # directory's listing): a name with a zero byte inside, and a name
    # length that disagrees with the node's length.
    files["/w/d1/zeroname"] = b"z"
    files["/w/d2/nlenbad"] = b"n"
    root = r.tree("root", "walk", files)
    for name, kind in (("chardev", stat.S_IFCHR), ("fifo", stat.S_IFIFO), ("chardev8", stat.S_IFCHR)):
        path = os.path.join(root, "w", "v", name)
        os.unlink(path)
        os.mknod(path, kind | 0o644, os.makedev(4, 64) if kind == stat.S_IFCHR else 0)
    image = r.nand("nand", root)
    nodes = ubifs_nodes(r.path("nand.ubifs"))
    inums = {}
    for lnum, offs, ntype, length, data in nodes:
        if ntype == 2:
            nlen = struct.unpack_from("<H", data, 50)[0]
            inums[(struct.unpack_from("<I", data, 24)[0], data[56:56 + nlen].decode())] = \
                struct.unpack_from("<Q", data, 40)[0]

    def inum_of(path):
        inum = 1
        for part in path.strip("/").split("/"):
            inum = inums[(inum, part)]
        return inum

    with open(r.path("nand.ubi"), "rb") as f:
        ubi = bytearray(f.read())

    def edit_inode(inum, off, size, value):
        """One field of the inode node of inum set to value (or a function
        of the old value); its CRC is made good again."""
        lnum, offs, length, data = next((l, o, n, d) for l, o, t, n, d in nodes
                                        if t == 0 and struct.unpack_from("<I", d, 24)[0] == inum)
        node = bytearray(data)
        old = int.from_bytes(node[off:off + size], "little")
        new = value(old) if callable(value) else value
        node[off:off + size] = new.to_bytes(size, "little")
        struct.pack_into("<I", node, 4, node_crc(node))
        at = (lnum + 2) * 128 * 1024 + 4096 + offs
        ubi[at:at + length] = node

    wanted = []
    for path, off, size, value, failure in INODE_CHECKS:
        inum = inum_of(path)
        edit_inode(inum, off, size, value)
        wanted.append(f"UBIFS error (pid 1): ubifs_iget: inode {inum} validation failed, error {failure}")
    accepted = []
    for path, off, size, change in (("/w/v/compr6", 132, 2, lambda old: 6),
                                    ("/w/v/xattrflag", 108, 4, lambda old: old | 0x20)):
        inum = inum_of(path)
        edit_inode(inum, off, size, change)
        accepted.append(f"ubifs_iget: inode {inum} validation failed")
    # Created after their data nodes and entries, yet within the sequence
    # numbers the mount has seen: read and listed, each reported once.
    top = max(struct.unpack_from("<Q", d, 8)[0] for l, o, t, n, d in nodes if t == 7)
    older = []
    for path, own_type in (("/w/v/older", 1), ("/w/v/olderdir", 2)):
        inum = inum_of(path)
        own = [struct.unpack_from("<Q", d, 8)[0] for l, o, t, n, d in nodes
               if t == own_type and struct.unpack_from("<I", d, 24)[0] == inum]
        if not own or max(own) >= top:
            raise Failure(f"{path}: no node older than the master node")
        edit_inode(inum, 40, 8, top)
        older.append(f"inode {inum}, created at sqnum {top}, has an older node")
    for path, data_len in (("/w/v/longlink", 4096), ("/w/v/chardev8", 8)):
        inum = inum_of(path)
        lnum, offs, length, data = next((l, o, n, d) for l, o, t, n, d in nodes
                                        if t == 0 and struct.unpack_from("<I", d, 24)[0] == inum)
        grown = 160 + data_len
        if (length + 7) & ~7 < grown:
            raise Failure(f"{path}: no padding to grow its node of {length} bytes into")
        node = bytearray(data) + bytes(grown - length)
        struct.pack_into("<I", node, 16, grown)
        struct.pack_into("<I", node, 112, data_len)
        struct.pack_into("<I", node, 4, node_crc(node))
        at = (lnum + 2) * 128 * 1024 + 4096 + offs
        ubi[at:at + grown] = node
        # The index branch of the node carries its length too.
        for ilnum, ioffs, itype, ilen, idata in nodes:
            if itype != 9 or struct.unpack_from("<H", idata, 26)[0] != 0:
                continue
            idx = bytearray(idata)
            for b in range(struct.unpack_from("<H", idx, 24)[0]):
                blnum, boffs, _, kinum, kword = struct.unpack_from("<IIIII", idx, 28 + b * 20)
                if (blnum, boffs, kinum, kword) == (lnum, offs, inum, 0):
                    struct.pack_into("<I", idx, 28 + b * 20 + 8, grown)
                    struct.pack_into("<I", idx, 4, node_crc(idx))
                    at = (ilnum + 2) * 128 * 1024 + 4096 + ioffs
                    ubi[at:at + ilen] = idx
        accepted.append(f"ubifs_iget: inode {inum} validation failed")
    for path, off, value in (("/w/d1/zeroname", 56 + 2, 0), ("/w/d2/nlenbad", 50, len("nlenbad") - 1)):
        parent, name = path.rsplit("/", 1)
        pinum = inum_of(parent)
        lnum, offs, length, data = next((l, o, n, d) for l, o, t, n, d in nodes if t == 2
                                        and struct.unpack_from("<Q", d, 24)[0] & 0xFFFFFFFF == pinum
                                        and d[56:56 + struct.unpack_from("<H", d, 50)[0]] == name.encode())
        node = bytearray(data)
        struct.pack_into("<B" if off != 50 else "<H", node, off, value)
        struct.pack_into("<I", node, 4, node_crc(node))
        at = (lnum + 2) * 128 * 1024 + 4096 + offs
        ubi[at:at + length] = node
    entry_report = "UBIFS error (pid 1): ubifs_validate_entry: bad directory entry node"
    image = r.nand_import("bad", ubi)
    console = r.boot(image, extra=["--snapshot"], expect=MOUNTED + ("ubifs-test: mode walk",),
                     reject=("Oops", "UBIFS assert", "BUG:", "WARNING:"))
    missing = [w for w in wanted if w not in console]
    if missing:
        raise Failure(f"no report {missing}")
    if " 5 files, 1 links," not in console:
        raise Failure("the accepted files and the long link were not all read")
    counts = [console.count(o) for o in older]
    if counts != [1] * len(older):
        raise Failure(f"nodes older than their inode reported {counts} times, not once for each of {older}")
    refused = [a for a in accepted if a in console]
    if refused:
        raise Failure(f"sound inode nodes refused: {refused}")
    if console.count(entry_report) < 2:
        raise Failure(f"the two damaged entries gave {console.count(entry_report)} reports {entry_report!r}")
    if "ubifs-test: walk done: " not in console or INIT_END not in console:
        raise Failure("the walk did not finish")


class Entries:
    """The entry nodes of the image r.nand made last, by parent inode
    number and name, to be retargeted in its UBI image."""

    def __init__(self, r):
        self.nodes = {}
        self.fs = r.path("nand.ubifs")
        for lnum, offs, ntype, length, data in ubifs_nodes(self.fs):
            if ntype == 2:
                nlen = struct.unpack_from("<H", data, 50)[0]
                self.nodes[(struct.unpack_from("<I", data, 24)[0], data[56:56 + nlen].decode())] = \
                    (lnum, offs, length, data)
        with open(r.path("nand.ubi"), "rb") as f:
            self.ubi = bytearray(f.read())

    def set_nlink(self, inum, nlink):
        """The inode node of inum counts nlink links; its CRC is made good again."""
        for lnum, offs, ntype, length, data in ubifs_nodes(self.fs):
            if ntype == 0 and struct.unpack_from("<I", data, 24)[0] == inum:
                node = bytearray(data)
                struct.pack_into("<I", node, 92, nlink)
                struct.pack_into("<I", node, 4, node_crc(node))
                at = (lnum + 2) * 128 * 1024 + 4096 + offs
                self.ubi[at:at + length] = node
                return
        raise Failure(f"no inode node for {inum}")

    def inum(self, parent, name):
        return struct.unpack_from("<Q", self.nodes[(parent, name)][3], 40)[0]

    def retarget(self, parent, name, inum):
        """The entry names inode inum; its CRC is made good again."""
        lnum, offs, length, data = self.nodes[(parent, name)]
        node = bytearray(data)
        struct.pack_into("<Q", node, 40, inum)
        struct.pack_into("<I", node, 4, node_crc(node))
        at = (lnum + 2) * 128 * 1024 + 4096 + offs
        self.ubi[at:at + length] = node


def refuse_kernel_reports(console, every=False):
    """Fails on the kernel's faults; every: on the filesystems' reports too
    (tools/kernel_reports.py), for a run whose users' calls alone must
    bring none."""
    if every:
        found = [line.strip() for _, line in kernel_reports.reports(console)][:5]
    else:
        found = [m.group(0).strip() for m in faults_pattern().finditer(console)][:5]
    if found:
        print(console[-20000:])
        raise Failure(f"kernel reports {found}")


def scenario_dir_alias(r):
    """Entry nodes whose inode numbers were changed (their CRCs made good
    again) to name the root (/w/root) and /etc (/w/etc), both attached
    since boot: each would be a second way into its directory, under
    which a file removed by one path is removed again by the other and its
    link count wraps, and a walk never reaches the bottom.  Each lookup is
    refused with an error naming the directory inode; the other names
    still read."""
    files = {"/w/root/inner": b"root\n", "/w/etc/inner": b"etc\n", "/w/plain": b"plain\n", "/etc/motd": b"motd\n"}
    root = r.tree("root", "alias", files)
    r.nand("nand", root)
    entries = Entries(r)
    w, etc = entries.inum(1, "w"), entries.inum(1, "etc")
    for name, inum in (("root", 1), ("etc", etc)):
        entries.retarget(w, name, inum)
    refused = "UBIFS error (pid 1): ubifs_lookup: entry '{}' of directory {} leads to directory inode {}, which " \
              "has a way in already"
    console = r.boot(r.nand_import("alias", entries.ubi), extra=["--snapshot"],
                     expect=MOUNTED + ("ubifs-test: mode alias",
                                       "ubifs-test: stat / ino 1",
                                       refused.format("root", w, 1),
                                       "ubifs-test: stat /w/root error -5",
                                       f"ubifs-test: stat /etc ino {etc}",
                                       refused.format("etc", w, etc),
                                       "ubifs-test: stat /w/etc error -5",
                                       "ubifs-test: stat /w/root/etc/motd error -5",
                                       "ubifs-test: unlink /etc/motd 0",
                                       "ubifs-test: unlink /w/root/etc/motd -5",
                                       "ubifs-test: walk done: 1 directories, 1 files, 0 links, 2 errors",
                                       INIT_END))
    refuse_kernel_reports(console)


def scenario_link_alias(r):
    """Entry nodes /w/b and /w/c changed (their CRCs made good again) to
    name the inode of /w/a, whose link count stays 1: hard links a
    damaged volume counts once.  Once /w/a is removed the inode has no
    link left; removing /w/b, or renaming /w/d over /w/c, would count it
    again and wrap the count.  Both are refused with an error naming the
    inode, and the count stays 0.  The same for a directory: /w/p holds
    three subdirectories but its count was changed to 2; removing one, or
    moving one out, would take the count to 0 while /w/p is linked, and
    past it at the third.  Each is refused with an error naming /w/p."""
    files = {p: p.encode() + b"\n" for p in ("/w/a", "/w/b", "/w/c", "/w/d", "/w/p/s3/f")}
    root = r.tree("root", "links", files)
    for sub in ("s1", "s2"):
        os.makedirs(os.path.join(root, "w", "p", sub))
    r.nand("nand", root)
    entries = Entries(r)
    w = entries.inum(1, "w")
    a, d, p = entries.inum(w, "a"), entries.inum(w, "d"), entries.inum(w, "p")
    for name in ("b", "c"):
        entries.retarget(w, name, a)
    entries.set_nlink(p, 2)
    refused = "UBIFS error (pid 1): entry_has_link: entry '{}' of directory {} names inode {}, which has no links left"
    subdir = "UBIFS error (pid 1): subdir_link_counted: directory {} counts 2 links but holds subdirectory '{}'"
    console = r.boot(r.nand_import("links", entries.ubi), extra=["--snapshot"],
                     expect=MOUNTED + ("ubifs-test: mode links",
                                       f"ubifs-test: stat /w/a ino {a} nlink 1",
                                       f"ubifs-test: stat /w/b ino {a} nlink 1",
                                       f"ubifs-test: stat /w/c ino {a} nlink 1",
                                       "ubifs-test: unlink /w/a 0",
                                       refused.format("c", w, a),
                                       "ubifs-test: rename /w/d /w/c -5",
                                       refused.format("b", w, a),
                                       "ubifs-test: unlink /w/b -5",
                                       f"ubifs-test: stat /w/b ino {a} nlink 0",
                                       f"ubifs-test: stat /w/c ino {a} nlink 0",
                                       f"ubifs-test: stat /w/d ino {d} nlink 1",
                                       subdir.format(p, "s1"),
                                       "ubifs-test: rmdir /w/p/s1 -5",
                                       subdir.format(p, "s2"),
                                       "ubifs-test: rename /w/p/s2 /w/s2 -5",
                                       subdir.format(p, "s3"),
                                       "ubifs-test: rename /w/p/s3 /w/s3 -5",
                                       f"ubifs-test: stat /w/p ino {p} nlink 2",
                                       INIT_END))
    refuse_kernel_reports(console)


def scenario_nlink_zero(r):
    """The inode nodes of the file /w/f and the directory /w/dz changed
    (their CRCs made good again) to count no links, although their entries
    stand: a count read from the flash is no unlink.  Each lookup refuses
    the inode as damaged; dropping the caches and remounting read-only
    delete nothing, so that the next boot, read-only, finds the same inodes
    there, still refused, and writes nothing to the flash.  (The first
    refusal switches the read-write mount to read-only mode, so that its
    remount is refused; the read-only boot's remount goes through.)  The
    rest of the tree reads back on both boots."""
    rng = random.Random(73)
    files = {"/w/f": rng.randbytes(20000), "/w/dz/inner": b"inner\n", "/w/g": rng.randbytes(9000),
             "/data/other": b"other\n" * 100}
    listed = list(files)
    files["/etc/files"] = "".join(p + "\n" for p in listed).encode()
    r.nand("nand", r.tree("root", "evict", files))
    entries = Entries(r)
    w = entries.inum(1, "w")
    f, dz, g = entries.inum(w, "f"), entries.inum(w, "dz"), entries.inum(w, "g")
    for inum in (f, dz):
        entries.set_nlink(inum, 0)
    image = r.nand_import("nlink0", entries.ubi)
    refused = "UBIFS error (pid 1): ubifs_iget: inode {} validation failed, error 6"
    stats = ("ubifs-test: stat /w/f error -22", "ubifs-test: stat /w/dz error -22",
             "ubifs-test: stat /w/dz/inner error -22", f"ubifs-test: stat /w/g ino {g} nlink 1")
    sums = tuple(f"ubifs-test: sum {p} {len(files[p])} {zlib.crc32(files[p]) & 0xffffffff:08x}"
                 for p in ("/w/g", "/data/other"))
    reject = ("Oops", "UBIFS assert", "UBI assert", "missing orphan", "dead directory entry 'f', error -2\n")

    def check(console, stat_lines):
        refuse_kernel_reports(console)
        lines = r.test_lines(console)
        for want in stat_lines + sums + ("sum /w/f error -22", "sum /w/dz/inner error -22"):
            if want.replace("ubifs-test: ", "") not in lines:
                raise Failure(f"expected {want!r} among {lines}")
        # The only call trace is that of the switch to read-only mode.
        if console.count("Call Trace:") != console.count("switched to read-only mode"):
            print(console[-20000:])
            raise Failure("a call trace beside the switch to read-only mode")

    # The first boot mounts read-write, without a snapshot: what eviction
    # deleted would be gone from the flash.  The first refusal switches
    # the filesystem to read-only mode, after which the remount is refused.
    console = r.boot(image, reject=reject,
                     expect=MOUNTED + ("ubifs-test: mode evict", "ubifs-test: mount /proc 0", refused.format(f),
                                       "switched to read-only mode, error -22", stats[0], refused.format(dz)) +
                                      stats[1:] + ("ubifs-test: drop_caches 1",
                                                   "UBIFS: cannot re-mount R/O due to prior errors",
                                                   "ubifs-test: remount ro -30") + stats + (INIT_END,))
    check(console, stats)
    before = [open(image + suffix, "rb").read() for suffix in ("", ".chip")]
    console = r.boot(image, kernel=r.args.image_ro, reject=reject,
                     expect=('UBIFS: mounted UBI device 0, volume 0, name "rootfs", R/O mode',
                             "ubifs-test: mode evict", refused.format(f), stats[0], refused.format(dz)) + stats[1:] +
                            ("ubifs-test: drop_caches 1", "ubifs-test: remount ro 0") + stats + (INIT_END,))
    check(console, stats)
    after = [open(image + suffix, "rb").read() for suffix in ("", ".chip")]
    if before != after:
        raise Failure("the read-only boot wrote to the flash")


def scenario_media_offsets(r):
    """Offsets read from the flash that an int sum with a length would
    carry past 2^31 and so below the LEB size, and offsets of nodes that
    would end past their LEB: the index root and the LEB-property root in
    both master nodes, the LEB-property table wrapping and past its LEB's
    end, and the padding length of the padding node after the first log
    node; and superblock area sizes whose int sum wraps.
    Each fails the mount with its report, without an assertion, a read
    outside the LEB or a fault."""
    image = r.nand("nand", r.tree("root", "tree"))
    del image
    with open(r.path("nand.ubi"), "rb") as f:
        ubi = f.read()
    masters = ((1, 0), (2, 0))
    log_pad = next((lnum, offs) for lnum, offs, ntype, _, _ in ubifs_nodes(r.path("nand.ubifs"))
                   if lnum == 3 and ntype == 5)
    if log_pad != (3, 32):
        raise Failure(f"the log's padding node is at {log_pad}")

    def put(offset, value):
        return lambda node: struct.pack_into("<I", node, offset, value)

    cases = (
        ("root-negative", masters, put(52, 0xFFFFFFF8), "bad master node at offset 0 error 5"),
        ("root-past-end", masters, put(52, LEB_SIZE - 8), "bad master node at offset 0 error 6"),
        ("lpt-wrap", masters, put(124, 0x7FFFFFFF), "bad master node at offset 0 error 10"),
        ("ltab-wrap", masters, put(140, 0x7FFFFFFF), "bad master node at offset 0 error 12"),
        ("ltab-past-end", masters, put(140, LEB_SIZE - 8), "bad master node at offset 0 error 12"),
        # 32 + 28 + pad_len is 2^31, and 28 + pad_len a multiple of 8.
        ("pad-wrap", (log_pad,), put(24, (1 << 31) - 60), "ubifs_scan_a_node: bad pad node at LEB 3:32"),
        # Log and LEB-property areas of 2^31 - 1 LEBs each: an int sum of
        # the area sizes wraps to a main area and a minimum LEB count that
        # fit the volume.
        ("sb-areas-wrap", ((0, 0),), lambda node: struct.pack_into("<II", node, 56, 0x7FFFFFFF, 0x7FFFFFFF),
         "validate_sb: bad superblock, error 4"),
    )
    reports = faults_pattern()
    for name, places, change, report in cases:
        console = r.boot(changed_nodes(r, name, ubi, places, change), extra=["--snapshot"],
                         reject=("Oops", "UBIFS assert", "UBI assert", "Unable to handle kernel"),
                         expect=(report, "Kernel panic - not syncing: VFS: Unable to mount root fs"))
        found = [m.group(0).strip() for m in reports.finditer(console) if "Unable to mount root fs" not in m.group(0)]
        if found:
            print(console[-20000:])
            raise Failure(f"{name}: kernel reports {found[:5]}")


UBI_PEB = 128 * 1024
# The PEBs of the MTD partition that UBI attaches: the rest of the chip
# (other partitions, the bad-block table) is left out of an export, so that
# the image imported again is laid out as a fresh one.
UBI_PEBS = 912


def flash_ubi(r, image):
    """The UBI partition's data as the kernel left them on the chip."""
    out = r.path("exported.ubi")
    r.run([r.args.nandimg, "export", image, out, "--length", str(UBI_PEBS * UBI_PEB)])
    with open(out, "rb") as f:
        return bytearray(f.read())


def ubi_lebs(data, vol_id=0):
    """{LEB: (offset in data of its newest PEB's contents, of its volume
    identifier header)} of a volume, read from those headers (big-endian:
    volume at 8, LEB at 12, sequence number at 40)."""
    newest = {}
    for peb in range(len(data) // UBI_PEB):
        vid = peb * UBI_PEB + 2048
        if data[vid:vid + 4] != b"UBI!":
            continue
        vol, lnum = struct.unpack_from(">II", data, vid + 8)
        sqnum = struct.unpack_from(">Q", data, vid + 40)[0]
        if vol == vol_id and (lnum not in newest or sqnum > newest[lnum][0]):
            newest[lnum] = (sqnum, peb * UBI_PEB + 4096, vid)
    return {lnum: (at, vid) for lnum, (_, at, vid) in newest.items()}


def ubi_changed(data, vid):
    """The headers of a PEB whose contents were changed: one written by an
    atomic LEB change (copy flag at 6) carries the CRC of its contents (at
    32, of the data_size bytes at 20), and the header its own CRC (at 60)."""
    if data[vid + 6]:
        size = struct.unpack_from(">I", data, vid + 20)[0]
        struct.pack_into(">I", data, vid + 32, node_crc(b"\0" * 8 + data[vid + 2048:vid + 2048 + size]))
        struct.pack_into(">I", data, vid + 60, node_crc(b"\0" * 8 + data[vid:vid + 60]))


def orphan_nodes(data):
    """(LEB, offset in the LEB, offset in data, offset of the PEB's volume
    identifier header) of every orphan node of the root volume: the orphan
    area's LEBs begin with one."""
    found = []
    for lnum, (at, vid) in sorted(ubi_lebs(data).items()):
        if struct.unpack_from("<I", data, at)[0] != 0x06101831 or data[at + 20] != 11:
            continue
        offs = 0
        while offs + 24 <= LEB_SIZE and struct.unpack_from("<I", data, at + offs)[0] == 0x06101831:
            length = struct.unpack_from("<I", data, at + offs + 16)[0]
            if data[at + offs + 20] == 11:
                found.append((lnum, offs, at + offs, vid))
            offs += (length + 7) & ~7
    return found


def scenario_orphan_damage(r):
    """A boot ends (the power fails) with a file unlinked while open after a
    commit wrote it to the orphan area, so that the next mount reads the
    area.  One 64-bit field of the orphan node is then set to all ones, its
    CRC made good again: the commit number (a commit number past the
    master's by more than one, or not below every sequence number, is
    damage: reported, the node ignored), the sequence number or the inode
    number.  Every later boot mounts and keeps the files of the first boot
    and those written after the damage."""
    image = r.nand("nand", r.tree("root", "orphan"))
    r.boot(image, expect=MOUNTED + ("ubifs-test: persist written, 0 errors", "ubifs-test: orphan written, 0 errors",
                                    INIT_END))
    cut = flash_ubi(r, image)
    nodes = orphan_nodes(cut)
    if len(nodes) != 1:
        raise Failure(f"the orphan area holds {len(nodes)} nodes")
    lnum, offs, at, vid = nodes[0]
    length = struct.unpack_from("<I", cut, at + 16)[0]
    if length != 40:
        raise Failure(f"the orphan node is {length} bytes long")
    cases = (("commit number", 24, (f"UBIFS error (pid 1): do_kill_orphans: orphan node at LEB {lnum}:{offs} has "
                                    "commit number 9223372036854775807",)),
             ("sequence number", 8, ()),
             ("inode number", 32, ()))
    later = MOUNTED + ("ubifs-test: persist checked, 0 errors", "ubifs-test: orphan checked, 0 errors", INIT_END)
    reject = ("Oops", "UBIFS assert", "UBI assert", "bad master node")
    for what, field, reports in cases:
        data = bytearray(cut)
        node = data[at:at + length]
        struct.pack_into("<Q", node, field, (1 << 64) - 1)
        struct.pack_into("<I", node, 4, node_crc(node))
        data[at:at + length] = node
        ubi_changed(data, vid)
        damaged = r.nand_import("damaged", data)
        try:
            r.boot(damaged, reject=reject,
                   expect=("UBIFS: recovery needed",) + reports + MOUNTED +
                          ("ubifs-test: persist checked, 0 errors", "ubifs-test: orphan after written, 0 errors",
                           INIT_END))
            for _ in range(3):
                r.boot(damaged, reject=reject, expect=later)
        except Failure as e:
            raise Failure(f"{what}: {e}")


def scenario_pin(r):
    """Direct reads (synchronous and asynchronous) of an ext4 file on the
    SATA disk into a shared mapping of a file on a second UBIFS volume,
    writes to the mapping through
    /proc/self/mem and vmsplice, while a child on the other CPU fsyncs the
    file, as uid 65534 with the slab checks on: no assertion, every byte
    written reaches the file, the volume unmounts cleanly and reads back
    the same when mounted again.  Then the user fills the volume: a store
    into a page written back ends in SIGBUS, the direct reads land or fail,
    the file holds what landed, and the kernel prints no report of it."""
    image = r.nand("nand", r.tree("root", "pin"), data_volume=True)
    disk = r.path("ext4.img")
    with open(disk, "wb") as f:
        f.truncate(32 << 20)
    r.run([shutil.which("mke2fs") or "/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", disk])
    console = r.boot(image, extra=["--sata0", disk],
                     expect=MOUNTED + ("ubifs-test: mode pin", "UBIFS: default file-system created",
                                       "ubifs-test: pin mounts 0 0, files 0",
                                       'UBIFS: un-mount UBI device 0, volume 1',
                                       'UBIFS: mounted UBI device 0, volume 1, name "data"',
                                       'UBIFS: un-mount UBI device 0, volume 1',
                                       "ubifs-test: pin 5 rounds of 200 writes as uid 65534: status 0, umount 0, "
                                       "remount 0, 0 bytes differ, full 0, umount 0", INIT_END))
    # The user's stores and reads on the full volume are refused without a
    # word from the kernel.
    refuse_kernel_reports(console, every=True)


def scenario_powercut(r, cuts, every):
    """The load cut at many program and erase operations; after each cut
    the next boot must mount, every file whose fsync returned (and that was
    not touched again) must hold exactly its bytes, and no file may hold a
    byte the load never wrote."""
    made = r.nand("nand", r.tree("root", "load"))
    # Every cut rewrites the image and its copy: memory is the place (on
    # the host's disk, busy with other tests, each copy waited a second).
    place = tempfile.mkdtemp(prefix="ubifs-powercut-", dir="/dev/shm") if os.path.isdir("/dev/shm") else r.work
    try:
        powercut_points(r, cuts, every, made, place)
    finally:
        if place != r.work:
            shutil.rmtree(place, ignore_errors=True)


def powercut_points(r, cuts, every, made, place):
    image = os.path.join(place, "cut.img")
    pristine = os.path.join(place, "pristine.img")
    # The image file is sparse (erased blocks are holes) and stays so in
    # its copies: a full copy would write 128 MiB at every cut, which the
    # emulator then flushes to the disk.
    r.run(["cp", "--sparse=always", made, pristine])
    shutil.copy(made + ".chip", pristine + ".chip")
    r.run(["cp", "--sparse=always", made, image])
    shutil.copy(made + ".chip", image + ".chip")
    full = r.boot(image, extra=["--snapshot"], expect=MOUNTED + ("ubifs-test: load done", INIT_END))
    del full
    # The cuts spread over the whole run (mount, load, unmount); runs that
    # end before their cut point are counted too.
    rng = random.Random(cuts)
    points = sorted(set(rng.randrange(20, 11000) for _ in range(cuts)))
    # Most cuts fall in the middle of a program or erase: such a page
    # reads back uncorrectable, and UBI and UBIFS recovery must judge the
    # bytes; the others fall between whole operations.
    modes = [rng.choice(["half", "half", "before", "after"]) for _ in points]
    # The short form: every other of the seed's points (all three modes,
    # from the mount to the unmount); the long form every one.
    points, modes = points[::every], modes[::every]
    # Two cut points at a time, each on a copy of its own.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        ends = list(pool.map(lambda p: powercut_point(r, place, pristine, *p), zip(points, modes)))
    cut = sum(ends)
    finished = len(ends) - cut
    print(f"power cuts: {len(points)} cut points, {cut} runs cut, {finished} finished before the cut")


def powercut_point(r, place, pristine, n, mode):
    """One cut at the nth operation and the boot that checks what it left;
    whether the cut came before the load ended."""
    image = os.path.join(place, f"cut-{n}.img")
    r.run(["cp", "--sparse=always", pristine, image])
    shutil.copy(pristine + ".chip", image + ".chip")
    cmd = [r.args.qsim, "--budget", "40000000000", "--stop-at-panic", "--nand", image,
           "--nand-fault", f"cut,after={n},mode={mode}", r.args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    last = proc.stderr.decode().strip().splitlines()[-1] if proc.stderr.strip() else ""
    if "Oops" in console or "UBIFS assert" in console:
        print(console[-20000:])
        raise Failure(f"cut at {n} ({mode}): oops or assertion in the cut run")
    expected = {}
    touched = set()
    for line in Runner.test_lines(console):
        w = line.split()
        if w[0] == "begin":
            touched.add(int(w[1]))
            expected.pop(int(w[1]), None)
        elif w[0] in ("synced", "renamed"):
            touched.discard(int(w[1]))
            expected[int(w[1])] = int(w[2])
        elif w[0] == "unlinked":
            touched.discard(int(w[1]))
            expected[int(w[1])] = None
    check = r.boot(image, extra=["--snapshot"], expect=MOUNTED + ("ubifs-test: end", INIT_END))
    seen = {}
    for line in Runner.test_lines(check):
        m = re.match(r"file (\d+) size (\d+) read (\d+) (\w+)", line)
        if m:
            seen[int(m.group(1))] = (int(m.group(2)), int(m.group(3)), m.group(4))
        m = re.match(r"file (\d+) absent", line)
        if m:
            seen[int(m.group(1))] = None
    problems = []
    for fid, st in seen.items():
        if st and (st[2] != "good" or st[0] != st[1]):
            problems.append(f"file {fid} holds bytes never written: {st}")
    for fid, size in expected.items():
        if fid in touched:
            continue
        got = seen.get(fid)
        if size is None:
            if got is not None:
                problems.append(f"file {fid} was unlinked but exists")
        elif got is None or got[0] != size:
            problems.append(f"file {fid} synced with {size} bytes, found {got}")
    if problems:
        print(check[-20000:])
        raise Failure(f"cut at {n} ({mode}): " + "; ".join(problems))
    for suffix in ("", ".chip"):
        os.unlink(image + suffix)
    return "power-cut" in last


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--image-ro")
    ap.add_argument("--program", required=True)
    ap.add_argument("--probe", help="the program that the set-id checks of ops run")
    ap.add_argument("--work", required=True)
    ap.add_argument("--cuts", type=int, default=24)
    ap.add_argument("--every", type=int, default=2, help="cut at every Nth of the cut points drawn (power-cut)")
    ap.add_argument("scenario")
    args = ap.parse_args()
    built.need(args.image, args.image_ro, args.program, args.probe)
    r = Runner(args)
    s = args.scenario
    try:
        if s.startswith("tree-"):
            scenario_tree(r, s[5:])
        elif s == "persist":
            scenario_persist(r)
        elif s == "read-only":
            scenario_read_only(r)
        elif s == "big-lpt":
            scenario_big_lpt(r)
        elif s == "grow":
            scenario_grow(r)
        elif s == "ops":
            scenario_ops(r)
        elif s == "default-fs":
            scenario_default_fs(r)
        elif s == "no-root":
            scenario_no_root(r)
        elif s == "corrupt":
            scenario_corrupt(r)
        elif s == "powercut":
            scenario_powercut(r, args.cuts, args.every)
        elif s == "xattr":
            scenario_xattr(r)
        elif s == "collisions":
            scenario_collisions(r)
        elif s == "collisions-split":
            scenario_collisions_split(r)
        elif s == "inode-checks":
            scenario_inode_checks(r)
        elif s == "index-damage":
            scenario_index_damage(r)
        elif s == "dir-alias":
            scenario_dir_alias(r)
        elif s == "link-alias":
            scenario_link_alias(r)
        elif s == "nlink-zero":
            scenario_nlink_zero(r)
        elif s == "media-offsets":
            scenario_media_offsets(r)
        elif s == "orphan-damage":
            scenario_orphan_damage(r)
        elif s == "pin":
            scenario_pin(r)
        else:
            raise Failure(f"unknown scenario {s}")
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    print(f"PASS: {s}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
