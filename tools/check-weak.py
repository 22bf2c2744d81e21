#!/usr/bin/env python3
"""Refuses kernel images whose unresolved weak references are not explained.

  check-weak.py --nm NM [--cxxfilt CXXFILT] --list ALLOW-LIST --top SOURCE-TOP --out REPORT
                [--src DIR]... IMAGE...

A weak reference that nothing defines is a call that silently does nothing,
so each one must be named in the allow-list, one line per symbol:

    symbol  the missing piece that provides it (the issue that builds it)

A line whose text starts with "hidden:" names a fault instead: a definition
exists in the tree but the linker cannot see it (static, inline, in an
anonymous namespace, C++ linkage, or under another name).  Such a symbol
must never pass as a missing piece, so the check looks for definitions in
the sources and in each image's symbol table and insists on the tag.

A listed symbol that every image now resolves is an error too: the list
only shrinks.  On success REPORT lists every unresolved weak reference with
its provider and the images that carry it.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import itertools
import os
import re
import struct
import subprocess
import sys

LIST_HELP = "each line: '<symbol>  <the missing piece that provides it>'"


def parse_list(path):
    entries, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for no, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 1)
            where = f"{path}:{no}"
            if len(parts) < 2 or len(parts[1].strip()) < 8:
                problems.append(f"{where}: '{parts[0]}' names no provider ({LIST_HELP})")
                continue
            sym, why = parts[0], parts[1].strip()
            if sym in entries:
                problems.append(f"{where}: '{sym}' is listed twice (first at line {entries[sym][1]})")
                continue
            entries[sym] = (why, no)
    return entries, problems


def symbol_columns(f):
    """The name and info columns of a 32-bit little-endian ELF file's symbol
    table and its string table, read from the open file F (not the whole
    image: its contents are five times the size of its tables); None for a
    file of another format."""
    head = f.read(52)
    if head[:6] != b"\x7fELF\x01\x01" or len(head) < 52:
        return None
    shoff, = struct.unpack_from("<I", head, 32)
    shentsize, shnum = struct.unpack_from("<HH", head, 46)
    f.seek(shoff)
    table = f.read(shentsize * shnum)
    headers = [struct.unpack_from("<IIIIIIII", table, i * shentsize) for i in range(shnum)]
    for _, sh_type, _, _, offset, size, link, _ in headers:
        if sh_type != 2:  # SHT_SYMTAB
            continue
        f.seek(offset)
        symtab = f.read(size)
        f.seek(headers[link][4])
        strings = f.read(headers[link][5])
        words = memoryview(symtab)[16:size - size % 16].cast("I")
        return words[0::4].tobytes(), words[3::4].tobytes(), strings  # st_name; st_info, st_other, st_shndx
    return b"", b"", b""


def elf_symbols(columns):
    """The undefined weak names and the names of the defined symbols of a
    symbol table's columns (symbol_columns), as bytes.  An image has some
    forty thousand symbols: the table is read by columns and its names
    looked up by their offsets in one pass, which takes a third of the time
    of decoding every entry."""
    weak, defined = set(), set()
    names, meta, strings = columns
    names, meta = memoryview(names).cast("I"), memoryview(meta).cast("I")
    parts = strings.split(b"\0")
    at = dict(zip(itertools.accumulate(map((1).__add__, map(len, parts)), initial=0), parts))

    def name(offset):
        return at[offset] if offset in at else strings[offset:strings.index(b"\0", offset)]
    for n, m in itertools.compress(zip(names, meta), map((0x10000).__gt__, meta)):  # undefined
        if n and (m & 0xF) not in (3, 4) and (m >> 4) & 0xF == 2:  # weak
            weak.add(name(n))
    # Section and file symbols are left in: their names are neither
    # mangled nor those of references.
    offsets = list(itertools.compress(names, map((0xFFFF).__lt__, meta)))
    try:
        defined.update(map(at.__getitem__, offsets))
    except KeyError:
        defined.update(map(name, offsets))
    return weak, defined


def read_columns(nm, image):
    """An image's symbol columns (symbol_columns), or for a file of another
    format its undefined weak names and defined names from NM."""
    with open(image, "rb") as f:
        columns = symbol_columns(f)
    if columns is not None:
        return columns, hashlib.sha256(b"".join(len(c).to_bytes(4, "little") + c for c in columns)).digest()
    out = subprocess.run([nm, image], capture_output=True)
    if out.returncode != 0:
        sys.exit(f"check-weak: {nm} {image} failed: {out.stderr.decode(errors='replace').strip()}")
    weak, defined = set(), set()
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] in (b"w", b"v"):
            weak.add(fields[1])
        elif len(fields) == 3 and fields[1] not in (b"U", b"w", b"v"):
            defined.add(fields[2])
    return (weak, defined), None


def demangle(cxxfilt, names):
    """Base names of C++ definitions (namespaces and arguments dropped)."""
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True, text=True)
    bases = collections.defaultdict(list)
    for full in out.stdout.splitlines():
        name = full.replace("(anonymous namespace)::", "").split("(", 1)[0]
        bases[name.rsplit("::", 1)[-1].strip()].append(full)
    return bases


def source_definitions(top, dirs, names):
    """Lines at file scope that look like definitions of the given names."""
    if not names:
        return {}
    alt = "|".join(re.escape(n) for n in sorted(names))
    lead = r'^(?:(?:static|inline|constexpr|constinit|const|volatile|unsigned|signed|struct|extern\s+"C\+\+")\s+)*'
    func = re.compile(lead + r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&](" + alt + r")\s*\(")
    var = re.compile(lead + r"[A-Za-z_][\w:<>\s\*&]*?[\s\*&](" + alt + r")\s*(?:=|;|\[|\{)")
    found = collections.defaultdict(list)
    for d in dirs:
        for root, _, files in os.walk(os.path.join(top, d)):
            for fn in files:
                if not fn.endswith((".cpp", ".h", ".c", ".S")):
                    continue
                path = os.path.join(root, fn)
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = f.read().split("\n")
                for i, line in enumerate(lines):
                    if not line or line[0].isspace() or line.startswith(("#", "//", "/*", "return", "extern ")):
                        continue
                    if "weak" in line or "typedef" in line:
                        continue
                    m = func.match(line)
                    if m:
                        tail = " ".join(lines[i:i + 6])[m.end():]
                        semi, brace = tail.find(";"), tail.find("{")
                        if brace < 0 or 0 <= semi < brace:
                            continue
                    else:
                        m = var.match(line)
                        if not m:
                            continue
                    found[m.group(1)].append(f"{os.path.relpath(path, top)}:{i + 1}")
    return found


def weak_declarations(top, dirs, names):
    """Where each name is declared weak, to point the reader at the caller."""
    alt = re.compile(r"\b(" + "|".join(re.escape(n) for n in sorted(names)) + r")\b") if names else None
    found = collections.defaultdict(list)
    if not alt:
        return found
    for d in dirs:
        for root, _, files in os.walk(os.path.join(top, d)):
            for fn in files:
                if not fn.endswith((".cpp", ".h", ".c", ".S")):
                    continue
                path = os.path.join(root, fn)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for i, line in enumerate(f, 1):
                        if "weak" in line:
                            for m in alt.finditer(line):
                                found[m.group(1)].append(f"{os.path.relpath(path, top)}:{i}")
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--cxxfilt", default="llvm-cxxfilt")
    ap.add_argument("--list", required=True)
    ap.add_argument("--top", required=True)
    ap.add_argument("--src", action="append", default=[])
    ap.add_argument("--out", required=True)
    ap.add_argument("images", nargs="+")
    args = ap.parse_args()

    listed, problems = parse_list(args.list)
    list_name = os.path.relpath(args.list, args.top)

    carriers = collections.defaultdict(list)  # symbol -> images leaving it unresolved
    # Names stay bytes until the few that matter are known: the images
    # share most of their names, and unions of sets of them are cheap.
    defined_anywhere, local = set(), set()
    # Images linked from the same objects (all but their command line and
    # archive) have the same names: their tables are decoded once.
    decoded = {}
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        for image, (columns, key) in zip(args.images, pool.map(lambda i: read_columns(args.nm, i), args.images)):
            if key is None:
                weak, defined = columns
            elif key in decoded:
                weak, defined = decoded[key]
                defined = set()  # already counted
            else:
                weak, defined = decoded[key] = elf_symbols(columns)
            for sym in weak:
                carriers[sym.decode("utf-8", "replace")].append(os.path.basename(image))
            defined_anywhere |= defined
            local |= defined & weak
    unresolved = set(carriers)
    wanted = [s.encode() for s in unresolved]
    local = {d.decode("utf-8", "replace") for d in local}
    # A C++ definition of the same name (another namespace, C++ linkage)
    # can never satisfy a C-named reference.
    bases = demangle(args.cxxfilt, (m.decode("utf-8", "replace") for m in defined_anywhere
                                    if m.startswith(b"_Z") and any(s in m for s in wanted)))
    image_hidden = {sym: {f"an image defines '{full}'" for full in bases[sym]} for sym in unresolved if sym in bases}
    for sym in local:
        image_hidden.setdefault(sym, set()).add(f"an image has a file-local definition of '{sym}'")
    src_hidden = source_definitions(args.top, args.src, unresolved)
    decls = weak_declarations(args.top, args.src, unresolved | set(listed))

    for sym in sorted(unresolved):
        where = ", ".join(decls.get(sym, [])[:3]) or "an object's weak reference"
        hidden = sorted(image_hidden.get(sym, set())) + [f"{loc} defines it" for loc in src_hidden.get(sym, [])]
        if sym not in listed:
            msg = (f"unresolved weak reference '{sym}' (declared weak at {where}; "
                   f"images: {', '.join(sorted(carriers[sym])[:4])}{' ...' if len(carriers[sym]) > 4 else ''})")
            if hidden:
                msg += (f"\n    but {'; '.join(hidden)} where the linker cannot see it"
                        " (static, inline, anonymous namespace, C++ linkage, or a file left out of the build):"
                        " give it external C linkage instead of listing it")
            else:
                msg += (f"\n    link the piece that defines '{sym}', or add the line "
                        f"'{sym}  <the missing piece that provides it>' to {list_name}")
            problems.append(msg)
        elif hidden and not listed[sym][0].startswith("hidden:"):
            problems.append(f"{list_name}:{listed[sym][1]}: '{sym}' is listed as a missing piece, but "
                            f"{'; '.join(hidden)}: it is a definition the linker cannot see; fix it "
                            "(or, until its owner does, tag the line 'hidden: <the fault>')")

    for sym, (why, no) in sorted(listed.items(), key=lambda kv: kv[1][1]):
        if sym not in unresolved:
            problems.append(f"{list_name}:{no}: '{sym}' is listed, but no image leaves it unresolved "
                            "any more: delete its line")

    if problems:
        print(f"check-weak: {len(problems)} problem(s) with unresolved weak references:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1

    with open(args.out, "w", encoding="utf-8") as f:
        f.write(f"# Unresolved weak references of {len(args.images)} images (from {list_name})\n")
        for sym in sorted(unresolved):
            n = len(carriers[sym])
            f.write(f"{sym:32} {listed[sym][0]}  [{n} image{'s' if n != 1 else ''}]\n")
    for sym in sorted(s for s in unresolved if listed[s][0].startswith("hidden:")):
        print(f"check-weak: warning: '{sym}' is a fault, not a missing piece: {listed[sym][0][7:].strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
