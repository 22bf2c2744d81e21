#!/usr/bin/env python3
"""Consistency check of an HFS+ volume image, for what the kernel wrote.

  hfsplus_check.py IMAGE [--offset BYTES]

Debian 12 has no HFS+ checker that works on images (hfsprogs is gone, and
libhfsp's hpfsck misreads every volume's size), so the tests pair 7-Zip's
reading of the files with this walk of the structures: the volume header's
counters against the catalog and the allocation bitmap, every B-tree's
header, node map, node links and key order, each entry paired with its
thread and each folder's valence, and every fork's extents (overflow
records included) inside the volume, marked used and never shared; every
attribute record owned by a catalog entry whose flags say it has
attributes (and a security attribute).

With --after-cut (after a power cut) the volume need not be marked
unmounted, and blocks may be marked used that nothing holds, with the
header's free count following either the bitmap or what it was: all a cut
may cost the kernel's commits.  Everything else holds as after an unmount.
"""
import struct
import sys
import os
import importlib.util

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("hfsplus_tables",
                                               os.path.join(HERE, "..", "..", "..", "tools", "hfsplus-tables.py"))
_tables = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_tables)
FOLD = _tables.case_fold_pages()


def fold(units):
    return [f for f in (FOLD.get(u, u) for u in units) if f]


class Check:
    def __init__(self, data, after_cut=False):
        self.d = data
        self.after_cut = after_cut
        self.problems = []
        self.leaked = 0

    def bad(self, text):
        if len(self.problems) < 40:
            self.problems.append(text)

    def run(self):
        try:
            self.walk()
        except (struct.error, IndexError, ValueError) as e:
            # Damage the walk cannot step over.
            self.bad(f"unreadable structures: {e}")
        return self.problems

    def walk(self):
        vh = self.d[1024:1536]
        sig, version, attrs = struct.unpack(">2sHI", vh[:8])
        if sig not in (b"H+", b"HX"):
            self.bad(f"signature {sig!r}")
            return
        self.hfsx = sig == b"HX"
        if self.d[-1024:-1024 + 2] != sig:
            self.bad("the backup volume header lacks the signature")
        (self.files, self.folders, self.bs, self.total, self.free, _, _, _, self.next_cnid,
         _) = struct.unpack(">IIIIIIIIII", vh[32:72])
        if not attrs & 0x100 and not self.after_cut:
            self.bad("not marked cleanly unmounted")
        if attrs & 0x800 and not self.after_cut:
            self.bad("still marked inconsistent")
        self.forks = {}
        names = ["alloc", "ext", "cat", "attr", "start"]
        for k, name in enumerate(names):
            self.forks[name] = self.fork(vh[0x70 + 80 * k:0x70 + 80 * (k + 1)])
        self.owner = {}
        self.flags = {}
        self.mark_fixed()
        for name, cnid in (("alloc", 6), ("ext", 3), ("cat", 4), ("attr", 8), ("start", 7)):
            self.claim(self.forks[name][2], f"system file {cnid}", self.forks[name][1])
        self.ext_records = {}
        ext = self.tree("extents", self.file_bytes(self.forks["ext"]))
        for key, data in ext:
            _, ftype, _, cnid, start = struct.unpack(">HBBII", key[:12])
            self.ext_records.setdefault((cnid, ftype), []).append((start, self.extents(data)))
        cat = self.tree("catalog", self.file_bytes(self.forks["cat"]))
        self.catalog(cat)
        attrs = self.tree("attributes", self.file_bytes(self.forks["attr"])) if self.forks["attr"][1] else []
        self.attributes(attrs)
        self.bitmap()

    def fork(self, raw):
        size, clump, blocks = struct.unpack(">QII", raw[:16])
        ext = [struct.unpack(">II", raw[16 + 8 * k:24 + 8 * k]) for k in range(8)]
        return size, blocks, [e for e in ext if e[1]]

    def extents(self, raw):
        return [e for e in (struct.unpack(">II", raw[8 * k:8 * k + 8]) for k in range(8)) if e[1]]

    def mark_fixed(self):
        for b in range((1536 + self.bs - 1) // self.bs):
            self.owner[b] = "volume header"
        last = (len(self.d) - 1024) // self.bs
        for b in range(last, len(self.d) // self.bs):
            self.owner[b] = "backup header"

    def claim(self, runs, who, blocks=None):
        got = 0
        for start, count in runs:
            if start + count > self.total:
                self.bad(f"{who}: extent {start}+{count} beyond the volume's {self.total} blocks")
                continue
            for b in range(start, start + count):
                if b in self.owner and self.owner[b] != who:
                    self.bad(f"{who}: block {b} also belongs to {self.owner[b]}")
                self.owner[b] = who
            got += count
        if blocks is not None and got != blocks:
            self.bad(f"{who}: extents cover {got} blocks, the fork says {blocks}")

    def file_bytes(self, fork):
        size, blocks, runs = fork
        out = bytearray()
        for start, count in runs:
            out += self.d[start * self.bs:(start + count) * self.bs]
        return bytes(out[:size])

    def tree(self, name, f):
        if not f:
            self.bad(f"{name} tree: empty file")
            return []
        (depth, root, leaf_count, leaf_head, leaf_tail, node_size, max_key, node_count,
         free_nodes) = struct.unpack(">HIIIIHHII", f[14:44])
        attributes = struct.unpack(">I", f[52:56])[0]
        if node_count * node_size != len(f):
            self.bad(f"{name} tree: {node_count} nodes of {node_size} bytes in a file of {len(f)}")

        def node(n):
            raw = f[n * node_size:(n + 1) * node_size]
            nxt, prv, kind, height, nrec = struct.unpack(">IIbBH", raw[:12])
            offs = [struct.unpack(">H", raw[node_size - 2 * (k + 1):node_size - 2 * k])[0] for k in range(nrec + 1)]
            recs = [raw[offs[k]:offs[k + 1]] for k in range(nrec)]
            for k in range(nrec):
                if offs[k + 1] <= offs[k]:
                    self.bad(f"{name} tree: node {n} offsets do not rise")
            return nxt, prv, kind, height, recs

        # The map: header record 2 and map nodes.
        hdr = node(0)
        used = set()
        bitmap = bytearray(hdr[4][2])
        nxt = hdr[0]
        seen = set()
        while nxt and nxt not in seen:
            seen.add(nxt)
            used.add(nxt)
            m = node(nxt)
            if m[2] != 2:
                self.bad(f"{name} tree: map chain reaches node {nxt} of kind {m[2]}")
                break
            bitmap += m[4][0]
            nxt = m[0]
        inuse = {n for n in range(min(node_count, len(bitmap) * 8)) if bitmap[n // 8] & (0x80 >> (n % 8))}
        used.add(0)

        records = []
        if depth:
            # Walk the index from the root, level by level.
            level = [root]
            for h in range(depth, 0, -1):
                nxt_level = []
                if h == 1:
                    index_leaves = list(level)
                for n in level:
                    used.add(n)
                    nx, pv, kind, height, recs = node(n)
                    if height != h or kind != (-1 if h == 1 else 0):
                        self.bad(f"{name} tree: node {n} is kind {kind} height {height}, expected height {h}")
                        continue
                    if h > 1:
                        for r in recs:
                            klen = struct.unpack(">H", r[:2])[0]
                            nxt_level.append(struct.unpack(">I", r[klen + 2:klen + 6])[0])
                level = nxt_level
            # The leaf chain, which must hold the leaves of the index in order.
            n, prev, leaves = leaf_head, 0, 0
            chain = []
            while n:
                chain.append(n)
                nx, pv, kind, height, recs = node(n)
                if pv != prev:
                    self.bad(f"{name} tree: leaf {n} points back to {pv}, not {prev}")
                for r in recs:
                    klen = struct.unpack(">H", r[:2])[0]
                    records.append((r[:klen + 2], r[klen + 2:]))
                prev, n = n, nx
                leaves += 1
                if leaves > node_count:
                    self.bad(f"{name} tree: the leaf chain loops")
                    break
            if prev != leaf_tail:
                self.bad(f"{name} tree: leaf chain ends at {prev}, the header says {leaf_tail}")
            if chain != index_leaves:
                self.bad(f"{name} tree: leaf chain {chain[:10]} is not the index's leaves {index_leaves[:10]}")
        if len(records) != leaf_count:
            self.bad(f"{name} tree: {len(records)} leaf records, the header says {leaf_count}")
        if used != inuse:
            self.bad(f"{name} tree: nodes in use {sorted(used)[:10]}..., map marks {sorted(inuse)[:10]}...")
        if node_count - len(inuse) != free_nodes:
            self.bad(f"{name} tree: {node_count - len(inuse)} free nodes, the header says {free_nodes}")
        keys = [self.order(name, k) for k, _ in records]
        for a, b in zip(keys, keys[1:]):
            if not a < b:
                self.bad(f"{name} tree: keys out of order: {a} then {b}")
                break
        return records

    def order(self, name, key):
        if name == "extents":
            _, ftype, _, cnid, start = struct.unpack(">HBBII", key[:12])
            return (cnid, ftype, start)
        if name == "catalog":
            parent, n = struct.unpack(">IH", key[2:8])
            units = list(struct.unpack(f">{n}H", key[8:8 + 2 * n]))
            return (parent, units if self.hfsx else fold(units))
        cnid, n = struct.unpack(">I4xH", key[4:14])
        return (cnid, list(struct.unpack(f">{n}H", key[14:14 + 2 * n])))

    def catalog(self, records):
        entries, threads, children = {}, {}, {}
        files = folders = 0
        for key, data in records:
            parent, n = struct.unpack(">IH", key[2:8])
            name = key[8:8 + 2 * n]
            kind = struct.unpack(">H", data[:2])[0]
            if kind in (1, 2):
                cnid = struct.unpack(">I", data[8:12])[0]
                entries[cnid] = (parent, name, kind, data)
                self.flags[cnid] = struct.unpack(">H", data[2:4])[0]
                children[parent] = children.get(parent, 0) + 1
                if kind == 1 and cnid != 2:
                    folders += 1
                if kind == 2:
                    files += 1
            elif kind in (3, 4):
                tparent, tn = struct.unpack(">IH", data[4:10])
                threads[parent] = (tparent, data[10:10 + 2 * tn], kind)
            else:
                self.bad(f"catalog: record of type {kind}")
        for cnid, (parent, name, kind, data) in entries.items():
            t = threads.get(cnid)
            if not t or t[0] != parent or t[1] != name or t[2] != kind + 2:
                self.bad(f"catalog: entry {cnid} and its thread disagree")
            if kind == 1:
                valence = struct.unpack(">I", data[4:8])[0]
                if valence != children.get(cnid, 0):
                    self.bad(f"catalog: folder {cnid} counts {valence} entries, holds {children.get(cnid, 0)}")
            else:
                for ftype, off in ((0x00, 88), (0xFF, 168)):
                    size, blocks, runs = self.fork(data[off:off + 80])
                    covered = sum(c for _, c in runs)
                    allruns = list(runs)
                    for start, ext in sorted(self.ext_records.get((cnid, ftype), [])):
                        if start != covered:
                            self.bad(f"catalog: file {cnid} fork {ftype:#x} overflow record starts at {start}, "
                                     f"expected {covered}")
                        allruns += ext
                        covered += sum(c for _, c in ext)
                    self.claim(allruns, f"file {cnid} fork {ftype:#x}", blocks)
                    if size > blocks * self.bs:
                        self.bad(f"catalog: file {cnid} fork {ftype:#x} holds {size} bytes in {blocks} blocks")
        for cnid in threads:
            if cnid not in entries:
                self.bad(f"catalog: thread of {cnid} without its entry")
        if files != self.files or folders != self.folders:
            self.bad(f"catalog: {files} files and {folders} folders, the header says {self.files} and "
                     f"{self.folders}")
        if entries and max(entries) >= self.next_cnid:
            self.bad(f"catalog: CNID {max(entries)} not below next_cnid {self.next_cnid}")

    def attributes(self, records):
        """Every attribute record belongs to a file or folder of the
        catalog, and the catalog's flags say which have attributes (0x0004)
        and which a security attribute (0x0008)."""
        names = {}
        for key, _ in records:
            cnid, n = struct.unpack(">I4xH", key[4:14])
            names.setdefault(cnid, set()).add(key[14:14 + 2 * n].decode("utf-16-be", "replace"))
        for cnid, held in sorted(names.items()):
            if cnid not in self.flags:
                self.bad(f"attributes: {sorted(held)} of CNID {cnid}, which the catalog does not hold")
        for cnid, flags in sorted(self.flags.items()):
            held = names.get(cnid, set())
            want = (0x0004 if held else 0) | (0x0008 if "com.apple.system.Security" in held else 0)
            if flags & 0x000C != want:
                self.bad(f"catalog: CNID {cnid} has flags {flags:#06x} with attributes {sorted(held)}")

    def bitmap(self):
        alloc = self.file_bytes(self.forks["alloc"])
        set_bits = 0
        for b in range(self.total):
            bit = alloc[b // 8] & (0x80 >> (b % 8)) if b // 8 < len(alloc) else 0
            if bit:
                set_bits += 1
            if b in self.owner and not bit:
                self.bad(f"bitmap: block {b} of {self.owner[b]} is marked free")
            if bit and b not in self.owner:
                self.leaked += 1
                if not self.after_cut:
                    self.bad(f"bitmap: block {b} is marked used but belongs to nothing")
        if self.after_cut:
            # The header names either the bitmap's count or one from before
            # the last blocks were taken or given back.
            return
        if self.total - set_bits != self.free:
            self.bad(f"bitmap: {self.total - set_bits} free blocks, the header says {self.free}")


def check(path, offset=0, size=None, after_cut=False):
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read(size) if size else f.read()
    return Check(data, after_cut).run()


if __name__ == "__main__":
    args = sys.argv[1:]
    after_cut = "--after-cut" in args
    args = [a for a in args if a != "--after-cut"]
    offset = int(args[2]) if len(args) > 2 and args[1] == "--offset" else 0
    problems = check(args[0], offset, after_cut=after_cut)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
