#!/usr/bin/env python3
"""Writes fs/hfsplus/tables.cpp: the three HFS+ name tables.

  hfsplus-tables.py OUTPUT

- The case-folding table of the HFS+ case-insensitive name order: 256
  page entries, then one 256-entry block for each page that folds (pages
  0x00, 0x01, 0x03, 0x04, 0x05, 0x10, 0x20, 0x21, 0xFE, 0xFF).  Only
  upper-case letters without a canonical decomposition fold (stored names
  are decomposed, so the others never occur), the format's ignorable
  characters fold to 0, and unit 0 folds to 0xFFFF.
- The decomposition trie: canonical decompositions of Unicode 3.2 for the
  basic plane, except the ranges the format leaves whole (U+2000-U+2FFF,
  U+F900-U+FAFF and the Hangul syllables), as far as they take at most
  three units.
- The composition tree: the inverse of those decompositions (plus the
  four-unit ones, so that names written elsewhere compose), limited to what
  Unicode's canonical composition gives back, keyed by the combining
  character first; singletons onto a combining mark give the root child its
  own value, and the Hangul leading consonants carry 0xFFFF.
The data comes from Python's unicodedata.ucd_3_2_0.
"""
import sys
import unicodedata

UCD = unicodedata.ucd_3_2_0


def case_fold_pages():
    fold = {0: 0xFFFF}
    for c in range(ord("A"), ord("Z") + 1):
        fold[c] = c + 0x20
    for c in (0xC6, 0xD0, 0xD8, 0xDE):
        fold[c] = c + 0x20
    latin_b = {
        0x0110: 0x0111, 0x0126: 0x0127, 0x0132: 0x0133, 0x013F: 0x0140, 0x0141: 0x0142, 0x014A: 0x014B,
        0x0152: 0x0153, 0x0166: 0x0167, 0x0181: 0x0253, 0x0182: 0x0183, 0x0184: 0x0185, 0x0186: 0x0254,
        0x0187: 0x0188, 0x0189: 0x0256, 0x018A: 0x0257, 0x018B: 0x018C, 0x018E: 0x01DD, 0x018F: 0x0259,
        0x0190: 0x025B, 0x0191: 0x0192, 0x0193: 0x0260, 0x0194: 0x0263, 0x0196: 0x0269, 0x0197: 0x0268,
        0x0198: 0x0199, 0x019C: 0x026F, 0x019D: 0x0272, 0x019F: 0x0275, 0x01A2: 0x01A3, 0x01A4: 0x01A5,
        0x01A7: 0x01A8, 0x01A9: 0x0283, 0x01AC: 0x01AD, 0x01AE: 0x0288, 0x01B1: 0x028A, 0x01B2: 0x028B,
        0x01B3: 0x01B4, 0x01B5: 0x01B6, 0x01B7: 0x0292, 0x01B8: 0x01B9, 0x01BC: 0x01BD, 0x01C4: 0x01C6,
        0x01C5: 0x01C6, 0x01C7: 0x01C9, 0x01C8: 0x01C9, 0x01CA: 0x01CC, 0x01CB: 0x01CC, 0x01E4: 0x01E5,
        0x01F1: 0x01F3, 0x01F2: 0x01F3,
    }
    fold.update(latin_b)
    for c in range(0x0391, 0x03AA):
        if c != 0x03A2:
            fold[c] = c + 0x20
    for c in range(0x03E2, 0x03EF, 2):
        fold[c] = c + 1
    for c in (0x0402, 0x0404, 0x0405, 0x0406, 0x0408, 0x0409, 0x040A, 0x040B, 0x040F):
        fold[c] = c + 0x50
    for c in range(0x0410, 0x0430):
        if c != 0x0419:
            fold[c] = c + 0x20
    for c in list(range(0x0460, 0x0476, 2)) + list(range(0x0478, 0x0482, 2)) + list(range(0x0490, 0x04C0, 2)):
        fold[c] = c + 1
    for c in (0x04C3, 0x04C7, 0x04CB, 0x04D4, 0x04D8, 0x04E0, 0x04E8):
        fold[c] = c + 1
    for c in range(0x0531, 0x0557):
        fold[c] = c + 0x30
    for c in range(0x10A0, 0x10C6):
        fold[c] = c + 0x30
    for c in list(range(0x200C, 0x2010)) + list(range(0x202A, 0x202F)) + list(range(0x206A, 0x2070)) + [0xFEFF]:
        fold[c] = 0
    for c in range(0x2160, 0x2170):
        fold[c] = c + 0x10
    for c in range(0xFF21, 0xFF3B):
        fold[c] = c + 0x20
    # A folding entry must never change a character that decomposes.
    for c in fold:
        assert c == 0 or not UCD.decomposition(chr(c)) or UCD.decomposition(chr(c)).startswith("<"), hex(c)
    return fold


def case_fold_table():
    fold = case_fold_pages()
    pages = sorted({c >> 8 for c in fold})
    assert pages == [0x00, 0x01, 0x03, 0x04, 0x05, 0x10, 0x20, 0x21, 0xFE, 0xFF], pages
    table = [0] * 256
    for k, p in enumerate(pages):
        table[p] = 256 * (k + 1)
    for p in pages:
        table += [fold.get((p << 8) | lo, (p << 8) | lo) for lo in range(256)]
    assert len(table) == 2816
    return table


def excluded(c):
    return 0x2000 <= c <= 0x2FFF or 0xF900 <= c <= 0xFAFF or 0xA000 <= c <= 0xDFFF


def full_decomposition(c):
    d = UCD.decomposition(chr(c))
    if not d or d.startswith("<"):
        return [c]
    out = []
    for part in d.split():
        out += full_decomposition(int(part, 16))
    return out


def decompositions():
    dec = {}
    for c in range(0x10000):
        if excluded(c):
            continue
        d = full_decomposition(c)
        if d != [c]:
            dec[c] = d
    return dec


def decompose_table(dec):
    dec = {c: d for c, d in dec.items() if len(d) <= 3}
    table = [0] * 16
    for hi in range(16):
        if 0xA <= hi <= 0xD:
            table[hi] = 0xFFFF
    units = []
    unit_at = {}

    # Blocks of 16 at each level, then the units.  Offsets are filled in
    # after the layout is known.
    layout = []
    for d1 in range(16):
        if 0xA <= d1 <= 0xD or not any(c >> 12 == d1 for c in dec):
            continue
        layout.append(("l2", d1))
        for d2 in range(16):
            p2 = (d1 << 4) | d2
            if not any(c >> 8 == p2 for c in dec):
                continue
            layout.append(("l3", p2))
            for d3 in range(16):
                p3 = (p2 << 4) | d3
                if any(c >> 4 == p3 for c in dec):
                    layout.append(("leaf", p3))
    offsets = {}
    pos = 16
    for item in layout:
        offsets[item] = pos
        pos += 16
    units_base = pos
    for c in sorted(dec):
        key = tuple(dec[c])
        if key not in unit_at:
            unit_at[key] = units_base + len(units)
            units += list(key)
    assert units_base + len(units) < 0x4000, "unit index must fit in 14 bits"
    table += [0] * (units_base - 16)
    for (kind, prefix), at in offsets.items():
        for d in range(16):
            if kind == "l2":
                child = ("l3", (prefix << 4) | d)
                table[at + d] = offsets.get(child, 0)
            elif kind == "l3":
                child = ("leaf", (prefix << 4) | d)
                table[at + d] = offsets.get(child, 0)
            else:
                c = (prefix << 4) | d
                if c in dec:
                    table[at + d] = (unit_at[tuple(dec[c])] << 2) | len(dec[c])
    for d1 in range(16):
        if table[d1] != 0xFFFF:
            table[d1] = offsets.get(("l2", d1), 0)
    table += units
    # Check every entry by walking the trie.
    for c in range(0x10000):
        o1 = table[c >> 12]
        got = None
        if o1 not in (0, 0xFFFF):
            o2 = table[o1 + ((c >> 8) & 0xF)]
            if o2:
                o3 = table[o2 + ((c >> 4) & 0xF)]
                if o3:
                    leaf = table[o3 + (c & 0xF)]
                    if leaf & 3:
                        got = table[(leaf >> 2):(leaf >> 2) + (leaf & 3)]
        assert got == dec.get(c), (hex(c), got, dec.get(c))
    return table


def compose_tree(dec):
    tree = {"value": 0, "children": {}}

    def node_at(path):
        n = tree
        for ch in path:
            n = n["children"].setdefault(ch, {"value": 0, "children": {}})
        return n

    for c, d in sorted(dec.items()):
        if len(d) == 1:
            if UCD.combining(chr(d[0])):
                node_at([d[0]])["value"] = c
            continue
        if UCD.normalize("NFC", "".join(map(chr, d))) != chr(c):
            continue
        node_at([d[1], d[0]] + d[2:])["value"] = c
    for lead in range(0x1100, 0x1113):
        node_at([lead])["value"] = 0xFFFF

    table = []

    def emit(n):
        at = len(table)
        kids = sorted(n["children"].items())
        table.extend([n["value"], len(kids)] + [0, 0] * len(kids))
        for k, (ch, child) in enumerate(kids):
            table[at + 2 + 2 * k] = ch
            table[at + 3 + 2 * k] = emit(child)
        return at

    emit(tree)
    assert len(table) < 0x10000
    return table


def c_array(name, values):
    lines = [f"extern const u16 {name}[{len(values)}] = {{"]
    for k in range(0, len(values), 12):
        lines.append("    " + " ".join(f"0x{v:04x}," for v in values[k:k + 12]))
    lines.append("};")
    return "\n".join(lines)


def main():
    dec = decompositions()
    out = [
        "// Generated by tools/hfsplus-tables.py from the Unicode 3.2 character data;",
        "// do not edit.  The HFS+ case-folding table, the decomposition trie and the",
        "// composition tree of stored names (layouts in unicode.cpp).",
        '#include "hfsplus_tables.h"',
        "",
        c_array("hfsplus_case_fold_table", case_fold_table()),
        "",
        c_array("hfsplus_decompose_table", decompose_table(dec)),
        "",
        c_array("hfsplus_compose_table", compose_tree(dec)),
        "",
    ]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
