#!/usr/bin/env python3
"""Makes HFS+ volume images for tests (Debian has no HFS+ formatter).

  mkhfsplus.py [options] IMAGE SIZE

SIZE in bytes (suffixes K and M).  Options:
  --name NAME         volume (root folder) name, default "untitled"
  --root DIR          populate from a directory tree (files, folders,
                      symbolic links; modes kept, owner 0)
  --block-size N      allocation block size (default 4096)
  --node-size N       catalog node size (default 4096)
  --attr-node-size N  attributes tree node size (default 4096)
  --tree-clump N      clump size in bytes of the catalog and attributes
                      files (default 0: the header's data clump size)
  --hfsx              case-sensitive variant: signature HX, binary names
  --journaled         set the journaled attribute (no journal is made)
  --locked            set the software-lock attribute
  --unclean           leave the unmounted-cleanly attribute clear
  --version N         volume header version (default 4, 5 with --hfsx)
  --no-attributes     no attributes tree
  --wrapper           put the volume inside an HFS wrapper volume
  --hardlink A=B      B (a new name) is a hard link to file A of the tree
  --rsrc P=FILE       the resource fork of file P holds FILE's bytes
  --xattr P:NAME=VAL  an inline extended attribute on P
  --fragment P        allocate P's data one block at a time with gaps
                      between, so its fork needs overflow extent records
  --zero-perms P      store P's permissions block as zeros
  --finder P=HEX      the 32 bytes of Finder information of P
Paths P are relative to the root.  Names are stored decomposed, with
colons as slashes, in the case-folding order of tools/hfsplus-tables.py.
"""
import argparse
import importlib.util
import os
import stat
import struct
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("hfsplus_tables", os.path.join(HERE, "hfsplus-tables.py"))
tables = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(tables)
FOLD = tables.case_fold_pages()
DECOMP = {c: d for c, d in tables.decompositions().items() if len(d) <= 3}

EPOCH = 2082844800
STAMP = 1700000000 + EPOCH  # fixed dates: images come out the same every time
ROOT_PARENT, ROOT, EXT, CAT, ALLOC, START, ATTR = 1, 2, 3, 4, 6, 7, 8
FIRST_USER = 16
PRIVATE_NAME = "\u2400" * 4 + "HFS+ Private Data"


def to_units(name):
    out = []
    for ch in name:
        c = ord(ch)
        if c == 0x2400:
            c = 0
        elif c == ord(":"):
            c = ord("/")
        if c > 0xFFFF:
            raise ValueError("names must stay in the basic plane")
        out += DECOMP.get(c, [c])
    return out


def fold_key(units):
    return [f for f in (FOLD.get(u, u) for u in units) if f]


def parse_size(text):
    mult = {"K": 1024, "M": 1024 * 1024}.get(text[-1:].upper(), 1)
    return int(text[:-1] if mult > 1 else text) * mult


class Node:
    def __init__(self, cnid, parent, name, kind, path=None):
        self.cnid, self.parent, self.name, self.kind, self.path = cnid, parent, name, kind, path
        self.children = []
        self.mode = 0o755 if kind == "dir" else 0o644
        self.data = b""
        self.rsrc = b""
        self.link_target = None  # for hard-link records: the iNode file
        self.linkid = 0
        self.nlink = 1
        self.fragment = False
        self.zero_perms = False
        self.finder = bytes(32)
        self.xattrs = []
        self.data_ext = []
        self.rsrc_ext = []
        self.overflow = []  # (fork type, start block in fork, [(start, count)...])


class Volume:
    def __init__(self, args):
        self.args = args
        self.bs = args.block_size
        self.size = parse_size(args.size)
        self.total = self.size // self.bs
        self.used = bytearray(self.total)
        self.next_cnid = FIRST_USER
        self.files = 0
        self.folders = 0
        self.img = bytearray(self.size)

    def cnid(self):
        c = self.next_cnid
        self.next_cnid += 1
        return c

    def alloc(self, count, gap=False):
        """First fit; returns [(start, count)] runs."""
        runs = []
        b = 0
        while count:
            while b < self.total and self.used[b]:
                b += 1
            if b >= self.total:
                raise SystemExit("mkhfsplus: volume full")
            start = b
            n = 0
            while b < self.total and not self.used[b] and n < count:
                self.used[b] = 1
                b += 1
                n += 1
                if gap:
                    break
            runs.append((start, n))
            count -= n
            if gap:
                b += 1  # leave a hole so the next run cannot join this one
        return runs

    def write_runs(self, runs, data):
        at = 0
        for start, count in runs:
            chunk = data[at:at + count * self.bs]
            self.img[start * self.bs:start * self.bs + len(chunk)] = chunk
            at += count * self.bs


def fork_raw(size, runs, clump=0):
    ext = list(runs[:8]) + [(0, 0)] * (8 - min(len(runs), 8))
    total = sum(c for _, c in runs)
    return struct.pack(">QII", size, clump, total) + b"".join(struct.pack(">II", s, c) for s, c in ext)


def extent_rec(runs):
    runs = list(runs) + [(0, 0)] * (8 - len(runs))
    return b"".join(struct.pack(">II", s, c) for s, c in runs)


def unistr(units):
    return struct.pack(">H", len(units)) + b"".join(struct.pack(">H", u) for u in units)


def cat_key(parent, units):
    body = struct.pack(">I", parent) + unistr(units)
    return struct.pack(">H", len(body)) + body


def perms(node):
    if node.zero_perms:
        return bytes(16)
    special = node.nlink if node.kind == "file" else 0
    if node.link_target is not None:
        special = node.linkid
    mode = node.mode
    if node.link_target is not None:
        return struct.pack(">IIBBHI", 0, 0, 0, 0, 0, special)
    return struct.pack(">IIBBHI", 0, 0, 0, 0, mode, special)


def folder_rec(node, private_dir_date):
    flags = 0x0004 if node.xattrs else 0
    finder = node.finder
    if node.name == PRIVATE_NAME:
        finder = bytes(8) + struct.pack(">H", 0x5000) + bytes(22)
    date = private_dir_date if node.name == PRIVATE_NAME else STAMP
    return struct.pack(">HHII", 1, flags, len(node.children), node.cnid) + struct.pack(">5I", date, STAMP, STAMP,
                                                                                      STAMP, 0) \
        + perms(node) + finder + struct.pack(">II", 0, 0)


def file_rec(vol, node, private_dir_date):
    flags = 0x0002 | (0x0004 if node.xattrs else 0)
    if node.link_target is not None:
        finder = struct.pack(">4s4sH", b"hlnk", b"hfs+", 0x0100) + bytes(22)
        date = private_dir_date
        data = fork_raw(0, [])
        rsrc = fork_raw(0, [])
    else:
        finder = node.finder
        if node.kind == "symlink":
            finder = b"slnk" + b"rhap" + bytes(24)
        date = STAMP
        data = fork_raw(len(node.data), node.data_ext)
        rsrc = fork_raw(len(node.rsrc), node.rsrc_ext)
    return struct.pack(">HHII", 2, flags, 0, node.cnid) + struct.pack(">5I", date, STAMP, STAMP, STAMP, 0) \
        + perms(node) + finder + struct.pack(">II", 0, 0) + data + rsrc


def thread_rec(kind, parent, units):
    return struct.pack(">HhI", 3 if kind == "dir" else 4, 0, parent) + unistr(units)


def build_btree(records, node_size, max_key_len, var_index, key_type, attributes, min_nodes):
    """records: sorted list of (key bytes with length, data bytes).  Returns
    (file bytes, node count)."""
    def pack(kind, height, recs, next_=0, prev=0):
        node = bytearray(node_size)
        struct.pack_into(">IIbBHH", node, 0, next_, prev, kind, height, len(recs), 0)
        off = 14
        offs = []
        for r in recs:
            offs.append(off)
            node[off:off + len(r)] = r
            off += len(r)
        offs.append(off)
        if off > node_size - 2 * len(offs):
            raise SystemExit("mkhfsplus: record too large for the node")
        for k, o in enumerate(offs):
            struct.pack_into(">H", node, node_size - 2 * (k + 1), o)
        return node

    def fits(recs):
        return 14 + sum(len(r) for r in recs) + 2 * (len(recs) + 1) <= node_size

    levels = []
    level = [k + d for k, d in records]
    nodes = []  # (kind, height, recs)
    next_num = 1
    height = 1
    groups = []
    if level:
        cur = []
        for r in level:
            if cur and not fits(cur + [r]):
                groups.append(cur)
                cur = []
            cur.append(r)
        groups.append(cur)
    leaf_first = next_num
    leaf_nums = list(range(next_num, next_num + len(groups)))
    next_num += len(groups)
    for num, g in zip(leaf_nums, groups):
        nodes.append((num, -1, 1, g))
    levels.append(list(zip(leaf_nums, groups)))
    while len(levels[-1]) > 1:
        height += 1
        idx_recs = []
        for num, g in levels[-1]:
            klen = struct.unpack(">H", g[0][:2])[0]
            key = g[0][:2 + klen]
            if not var_index:
                key = struct.pack(">H", max_key_len) + key[2:] + bytes(max_key_len - klen)
            idx_recs.append(key + struct.pack(">I", num))
        groups = []
        cur = []
        for r in idx_recs:
            if cur and not fits(cur + [r]):
                groups.append(cur)
                cur = []
            cur.append(r)
        groups.append(cur)
        nums = list(range(next_num, next_num + len(groups)))
        next_num += len(groups)
        for num, g in zip(nums, groups):
            nodes.append((num, 0, height, g))
        levels.append(list(zip(nums, groups)))
    total = max(min_nodes, next_num)
    depth = height if records else 0
    root = levels[-1][0][0] if records else 0
    out = bytearray(total * node_size)
    by_level = {}
    for num, kind, h, g in nodes:
        by_level.setdefault(h, []).append(num)
    for num, kind, h, g in nodes:
        same = by_level[h]
        i = same.index(num)
        nxt = same[i + 1] if i + 1 < len(same) else 0
        prv = same[i - 1] if i > 0 else 0
        out[num * node_size:(num + 1) * node_size] = pack(kind, h, g, nxt, prv)
    leaves = by_level.get(1, [])
    map_len = node_size - 14 - 106 - 128 - 8
    if total > map_len * 8:
        raise SystemExit("mkhfsplus: tree too large for one map record")
    bitmap = bytearray(map_len)
    for n in range(next_num):
        bitmap[n // 8] |= 0x80 >> (n % 8)
    header = struct.pack(">HIIIIHHII", depth, root, len(records), leaves[0] if records else 0,
                         leaves[-1] if records else 0, node_size, max_key_len, total, total - next_num)
    header += struct.pack(">HIBBI", 0, node_size * 4, 0, key_type, attributes) + bytes(64)
    assert len(header) == 106
    out[0:node_size] = pack(1, 0, [header, bytes(128), bytes(bitmap)])
    return bytes(out), total


def load_tree(vol, args):
    root = Node(ROOT, ROOT_PARENT, args.name, "dir")
    nodes_by_path = {"": root}

    def walk(dirpath, node, rel):
        for name in sorted(os.listdir(dirpath)):
            full = os.path.join(dirpath, name)
            relp = os.path.join(rel, name) if rel else name
            st = os.lstat(full)
            if stat.S_ISDIR(st.st_mode):
                child = Node(vol.cnid(), node.cnid, name, "dir", relp)
                child.mode = stat.S_IFDIR | stat.S_IMODE(st.st_mode)
                vol.folders += 1
                walk(full, child, relp)
            elif stat.S_ISLNK(st.st_mode):
                child = Node(vol.cnid(), node.cnid, name, "symlink", relp)
                child.mode = stat.S_IFLNK | 0o777
                child.data = os.readlink(full).encode() + b"\0"
                vol.files += 1
            else:
                child = Node(vol.cnid(), node.cnid, name, "file", relp)
                child.mode = stat.S_IFREG | stat.S_IMODE(st.st_mode)
                with open(full, "rb") as f:
                    child.data = f.read()
                vol.files += 1
            node.children.append(child)
            nodes_by_path[relp] = child

    if args.root:
        walk(args.root, root, "")
    return root, nodes_by_path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("size")
    ap.add_argument("--root")
    ap.add_argument("--name", default="untitled")
    ap.add_argument("--block-size", type=int, default=4096)
    ap.add_argument("--node-size", type=int, default=4096)
    ap.add_argument("--attr-node-size", type=int, default=4096)
    ap.add_argument("--tree-clump", type=int, default=0)
    ap.add_argument("--hfsx", action="store_true")
    ap.add_argument("--journaled", action="store_true")
    ap.add_argument("--locked", action="store_true")
    ap.add_argument("--unclean", action="store_true")
    ap.add_argument("--version", type=int)
    ap.add_argument("--no-attributes", action="store_true")
    ap.add_argument("--wrapper", action="store_true")
    ap.add_argument("--hardlink", action="append", default=[])
    ap.add_argument("--rsrc", action="append", default=[])
    ap.add_argument("--xattr", action="append", default=[])
    ap.add_argument("--fragment", action="append", default=[])
    ap.add_argument("--zero-perms", action="append", default=[])
    ap.add_argument("--finder", action="append", default=[])
    args = ap.parse_args()

    vol = Volume(args)
    root, by_path = load_tree(vol, args)
    for spec in args.rsrc:
        p, src = spec.split("=", 1)
        with open(src, "rb") as f:
            by_path[p].rsrc = f.read()
    for p in args.fragment:
        by_path[p].fragment = True
    for p in args.zero_perms:
        by_path[p].zero_perms = True
    for spec in args.finder:
        p, hexd = spec.split("=", 1)
        by_path[p].finder = bytes.fromhex(hexd).ljust(32, b"\0")[:32]
    for spec in args.xattr:
        p, rest = spec.split(":", 1)
        name, value = rest.split("=", 1)
        by_path[p].xattrs.append((name, value.encode()))

    private = None
    private_date = STAMP - 1000
    if args.hardlink:
        private = Node(vol.cnid(), ROOT, PRIVATE_NAME, "dir")
        private.mode = stat.S_IFDIR
        vol.folders += 1
        root.children.append(private)
        linkid = 100
        for spec in args.hardlink:
            a, b = spec.split("=", 1)
            target = by_path[a]
            if target.link_target is None and target.parent != private.cnid:
                # The file moves into the private folder under iNode<id>;
                # its old name becomes a link record.
                parent = next(n for n in by_path.values() if n.cnid == target.parent)
                parent.children.remove(target)
                stub = Node(vol.cnid(), target.parent, target.name, "file")
                stub.link_target = target
                target.linkid = linkid
                linkid += 1
                stub.linkid = target.linkid
                parent.children.append(stub)
                target.name = f"iNode{target.linkid}"
                target.parent = private.cnid
                private.children.append(target)
                target.nlink = 1
                vol.files += 1  # link records count as files
            dirname, base = os.path.split(b)
            parent = by_path[dirname]
            link = Node(vol.cnid(), parent.cnid, base, "file")
            link.link_target = target
            link.linkid = target.linkid
            parent.children.append(link)
            target.nlink += 1
            vol.files += 1

    # Layout: block 0 holds the header, the last block the backup.  The
    # system files come first (the catalog's size does not depend on where
    # file data lies), then the forks.
    for b in range((1536 + vol.bs - 1) // vol.bs):
        vol.used[b] = 1
    vol.used[(vol.size - 1024) // vol.bs] = 1
    vol.used[vol.total - 1] = 1
    bitmap_bytes = (vol.total + 7) // 8
    alloc_blocks = (bitmap_bytes + vol.bs - 1) // vol.bs
    alloc_runs = vol.alloc(alloc_blocks)

    all_nodes = []

    def collect(n):
        all_nodes.append(n)
        for c in n.children:
            collect(c)

    collect(root)

    def catalog_records():
        recs = []
        for n in all_nodes:
            units = to_units(n.name)
            body = folder_rec(n, private_date) if n.kind == "dir" else file_rec(vol, n, private_date)
            recs.append((cat_key(n.parent, units), body))
            recs.append((cat_key(n.cnid, []), thread_rec(n.kind, n.parent, units)))

        def cat_order(rec):
            parent = struct.unpack(">I", rec[0][2:6])[0]
            n = struct.unpack(">H", rec[0][6:8])[0]
            units = list(struct.unpack(f">{n}H", rec[0][8:8 + 2 * n]))
            return (parent, units if args.hfsx else fold_key(units))

        return sorted(recs, key=cat_order)

    attr_records = []
    for n in all_nodes:
        for name, value in n.xattrs:
            units = to_units(name)
            body = struct.pack(">HI", 0, n.cnid) + struct.pack(">I", 0) + unistr(units)
            key = struct.pack(">H", len(body)) + body
            data = struct.pack(">II6xH", 0x10, 0, len(value)) + value + (b"\0" if len(value) % 2 else b"")
            attr_records.append((key, data, (n.cnid, units)))
    attr_records = [(k, d) for k, d, _ in sorted(attr_records, key=lambda r: r[2])]

    def whole_blocks(node_size, nodes):
        """The node count rounded up to fill whole allocation blocks."""
        blocks = -(-nodes * node_size // vol.bs)
        return blocks * vol.bs // node_size

    def reserve(node_size, nodes):
        runs = vol.alloc(nodes * node_size // vol.bs)
        if len(runs) > 8:
            raise SystemExit("mkhfsplus: tree file too fragmented")
        return runs

    _, cat_nodes = build_btree(catalog_records(), args.node_size, 516, True, 0, 6, 8)
    cat_nodes = whole_blocks(args.node_size, cat_nodes + 4)
    overflow_guess = 0
    for n in all_nodes:
        if n.fragment:
            blocks = (len(n.data) + vol.bs - 1) // vol.bs
            overflow_guess += max(0, (blocks - 8 + 7) // 8)
    ext_nodes = whole_blocks(4096, 8 + overflow_guess // 40)
    ext_runs = reserve(4096, ext_nodes)
    cat_runs = reserve(args.node_size, cat_nodes)
    attr_runs = []
    if not args.no_attributes:
        _, attr_nodes = build_btree(attr_records, args.attr_node_size, 266, True, 0, 6, 8)
        attr_nodes = whole_blocks(args.attr_node_size, attr_nodes + 4)
        attr_runs = reserve(args.attr_node_size, attr_nodes)

    def fork_data(node, data):
        if not data:
            return []
        count = (len(data) + vol.bs - 1) // vol.bs
        runs = vol.alloc(count, gap=node.fragment)
        vol.write_runs(runs, data)
        return runs

    ext_records = []
    for n in all_nodes:
        if n.kind in ("file", "symlink") and n.link_target is None:
            n.data_ext = fork_data(n, n.data)
            n.rsrc_ext = fork_data(n, n.rsrc)
            for ftype, runs in ((0x00, n.data_ext), (0xFF, n.rsrc_ext)):
                start_block = sum(c for _, c in runs[:8])
                rest = runs[8:]
                while rest:
                    chunk, rest = rest[:8], rest[8:]
                    key = struct.pack(">HBBII", 10, ftype, 0, n.cnid, start_block)
                    ext_records.append((key, extent_rec(chunk)))
                    start_block += sum(c for _, c in chunk)
    ext_records.sort(key=lambda r: (struct.unpack(">I", r[0][4:8])[0], r[0][2], struct.unpack(">I", r[0][8:12])[0]))

    def place_tree(data, runs):
        vol.write_runs(runs, data)

    ext_data, total = build_btree(ext_records, 4096, 10, False, 0, 2, ext_nodes)
    assert total == ext_nodes, "extents tree outgrew its reservation"
    cat_data, total = build_btree(catalog_records(), args.node_size, 516, True, 0xBC if args.hfsx else 0xCF, 6,
                                  cat_nodes)
    assert total == cat_nodes
    place_tree(ext_data, ext_runs)
    place_tree(cat_data, cat_runs)
    attr_data = b""
    if not args.no_attributes:
        attr_data, total = build_btree(attr_records, args.attr_node_size, 266, True, 0, 6, attr_nodes)
        place_tree(attr_data, attr_runs)

    bitmap = bytearray(alloc_blocks * vol.bs)
    for b in range(vol.total):
        if vol.used[b]:
            bitmap[b // 8] |= 0x80 >> (b % 8)
    vol.write_runs(alloc_runs, bytes(bitmap))
    free = vol.total - sum(vol.used)

    attributes = 0x100
    if args.unclean:
        attributes = 0
    if args.journaled:
        attributes |= 0x2000
    if args.locked:
        attributes |= 0x8000
    version = args.version or (5 if args.hfsx else 4)
    sig = b"HX" if args.hfsx else b"H+"
    vh = sig + struct.pack(">HI4sI", version, attributes, b"10.0", 0)
    vh += struct.pack(">4I", STAMP, STAMP, 0, STAMP)
    vh += struct.pack(">IIIIIIII", vol.files, vol.folders, vol.bs, vol.total, free, 0, 65536, 65536)
    vh += struct.pack(">IIQ", vol.next_cnid, 1, 1)
    vh += bytes(32)
    vh += fork_raw(alloc_blocks * vol.bs, alloc_runs)
    vh += fork_raw(len(ext_data), ext_runs)
    vh += fork_raw(len(cat_data), cat_runs, args.tree_clump)
    vh += fork_raw(len(attr_data), attr_runs, args.tree_clump)
    vh += fork_raw(0, [])
    assert len(vh) == 512, len(vh)
    vol.img[1024:1536] = vh
    vol.img[vol.size - 1024:vol.size - 512] = vh

    out = wrap(bytes(vol.img), vol.bs) if args.wrapper else vol.img
    # Sparse: a large volume is mostly zeros.
    view, chunk = memoryview(out), 1 << 20
    with open(args.image, "wb") as f:
        f.truncate(len(out))
        for at in range(0, len(out), chunk):
            part = view[at:at + chunk]
            if part.tobytes().strip(b"\0"):
                f.seek(at)
                f.write(part)


def wrap(embedded, bs):
    """An HFS volume of 512-byte allocation blocks whose space is the
    embedded HFS+ volume (marked as spared), with the fields that lead to it."""
    ablk = 512
    first_sector = 4  # allocation block 0 starts here
    embed_start = 4  # in allocation blocks, so the HFS+ volume starts at sector 8
    total_sectors = first_sector + embed_start + len(embedded) // 512 + 4
    count = len(embedded) // ablk
    mdb = bytearray(512)
    struct.pack_into(">2sIIHH", mdb, 0, b"BD", STAMP, STAMP, 0x8200, 0)
    struct.pack_into(">HHHIIHIH", mdb, 0x0E, 3, 0, (total_sectors - first_sector - 2) // 1,
                     ablk, ablk * 4, first_sector, FIRST_USER, 0)
    struct.pack_into(">HHH", mdb, 0x7C, 0x482B, embed_start, count)
    img = bytearray(total_sectors * 512)
    img[1024:1536] = mdb
    img[(total_sectors - 2) * 512:(total_sectors - 1) * 512] = mdb
    start = (first_sector + embed_start) * 512
    img[start:start + len(embedded)] = embedded
    return bytes(img)


if __name__ == "__main__":
    main()
