#!/usr/bin/env python3
"""tools/check-report-lines.py: the kernel's sources pass it, and each of
its findings fails a small source that shows it.

  report_lines_test.py --checker CHECK-REPORT-LINES.PY --top SOURCE-TOP
"""
import argparse
import importlib.util
import sys

# (what, the source, a text of the finding it must give, or None).
CASES = [
    ("an error line no list names", 'pr_err("xyzfs: the disk is on fire\\n");', "neither a report"),
    ("an error line under a prefix", 'pr_err("hfs: a new kind of damage %d\\n", n);', None),
    ("a filesystem's error call", 'ext4_error(sb, "a new kind of damage");', None),
    ("a line named as none", 'fat_msg(sb, KERN_WARNING, "utf8 is not a recommended IO charset for FAT '
     'filesystems, filesystem will be case sensitive!");', None),
    ("an informational line under a prefix", 'ext4_msg(sb, KERN_INFO, "a new note on the mount");',
     "informational but a report by its prefix"),
    ("an informational report named", 'ext4_msg(sb, KERN_NOTICE, "error count: %u", n);', None),
    ("a debug line", 'printk(KERN_DEBUG "xyzfs: anything\\n");', None),
    ("the line after a report's", 'ext4_warning(sb, "bad orphan");\n    printk(KERN_WARNING "max_ino=%lu\\n", m);',
     None),
    ("the line after one that reports nothing", 'fat_msg(sb, KERN_WARNING, "utf8 is not a recommended IO charset '
     'for FAT filesystems, filesystem will be case sensitive!");\n    pr_err("xyzfs: the disk is on fire\\n");',
     "neither a report"),
    ("the line after an if's own", 'if (a)\n        pr_err("hfs: one\\n");\n    pr_err("xyzfs: the other\\n");',
     "neither a report"),
    ("an error line after an else", 'if (a)\n        pr_err("hfs: one\\n");\n    else\n'
     '        printk(KERN_ERR "xyzfs: the other\\n");', "neither a report"),
    ("a second line of one call", 'printk(KERN_ERR "JBD2: one\\nxyzfs: two\\n");', None),
    ("a printing function's own body", 'printk("%sFAT-fs (%s): %pV\\n", level, sb->s_id, &vaf);', None),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checker", required=True)
    ap.add_argument("--top", required=True)
    args = ap.parse_args()
    spec = importlib.util.spec_from_file_location("check_report_lines", args.checker)
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    failures = []
    found, seen = check.check_tree(args.top)
    if found or seen < 500:
        failures.append(f"the sources: {seen} lines read, findings:\n  " + "\n  ".join(found))
    for what, body, want in CASES:
        got = check.check_sources([("fs/xyz.cpp", "void f()\n{\n    " + body + "\n}\n")])[0]
        if (want is None) != (not got) or want and want not in got[0]:
            failures.append(f"{what}: {got or 'no finding'}, expected {want or 'none'}")
    missing = check.unmatched(["hfs: a line"])
    if not any("'EXT4-fs'" in m for m in missing):
        failures.append(f"a text of the lists that no line matches is not found: {missing[:3]}")
    for f in failures:
        print("FAIL:", f)
    print(f"report lines: {len(CASES)} cases, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
