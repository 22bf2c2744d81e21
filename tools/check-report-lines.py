#!/usr/bin/env python3
"""Checks tools/kernel_reports.py against the lines the kernel prints.

  check-report-lines.py --top SOURCE-TOP [DIR...]

Every call of the kernel's printing functions and of the filesystems'
reporting ones (ext4_error, fat_fs_error, ubifs_err ...) in the DIRs
(default: the layers of fs/ its disk and flash filesystems share, those
filesystems, and block/) is read with its format as the line it prints
(its prefix, `%d` as 0, `%s` as x); a line that goes on from the one
printed before it (a dump, the next line of a report) is not judged.  A line printed at the error or
warning level must be a report or named as none (NOT_REPORTS, AFTER_CUT);
an informational line must not be a report by its filesystem's prefix
alone; and every text of the lists must match a line printed somewhere in
the kernel's sources.  Each finding is one line naming the file, the line
and what to change.
"""
import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_reports  # noqa: E402

# The layers under the disk and flash filesystems, and those filesystems.
DIRS = ("fs/*.cpp", "fs/*.h", "fs/ext4", "fs/jbd2", "fs/fat", "fs/hfs", "fs/hfsplus", "fs/ubifs", "fs/fuse", "block")
# Where the lines of the lists' texts are printed beside DIRS.
ALSO_DIRS = ("drivers/mtd/ubi",)
# What the console shows of each level: error and warning lines, the
# informational ones, none (debug, and the rest of a line).
SHOWN = {"KERN_EMERG": "error", "KERN_ALERT": "error", "KERN_CRIT": "error", "KERN_ERR": "error",
         "KERN_WARNING": "error", "KERN_NOTICE": "info", "KERN_INFO": "info", "KERN_DEBUG": None, "KERN_CONT": None,
         "KERN_DEFAULT": "error", None: "error"}
# name: (the level, or the place of the argument that gives it; the place
# of the format; the text the line begins with).
EXT4_ERROR, FAT_ERROR = "EXT4-fs error (device sda): f:1: ", "FAT-fs (sda): error, "
PRINTERS = {
    "printk": (None, 0, ""), "printk_ratelimited": (None, 0, ""),
    # UBIFS's dumps, which follow its reports.
    "dbg_line": ("KERN_CONT", 0, ""),
    "pr_emerg": ("KERN_EMERG", 0, ""), "pr_alert": ("KERN_ALERT", 0, ""), "pr_crit": ("KERN_CRIT", 0, ""),
    "pr_err": ("KERN_ERR", 0, ""), "pr_warning": ("KERN_WARNING", 0, ""), "pr_warn": ("KERN_WARNING", 0, ""),
    "pr_err_ratelimited": ("KERN_ERR", 0, ""), "pr_warn_ratelimited": ("KERN_WARNING", 0, ""),
    "pr_notice": ("KERN_NOTICE", 0, ""), "pr_info": ("KERN_INFO", 0, ""),
    "ext4_error": ("KERN_CRIT", 1, EXT4_ERROR), "__ext4_error": ("KERN_CRIT", 3, EXT4_ERROR),
    "EXT4_ERROR_INODE": ("KERN_CRIT", 1, EXT4_ERROR), "EXT4_ERROR_INODE_BLOCK": ("KERN_CRIT", 2, EXT4_ERROR),
    "EXT4_ERROR_FILE": ("KERN_CRIT", 2, EXT4_ERROR), "ext4_error_inode": ("KERN_CRIT", 4, EXT4_ERROR),
    "ext4_error_file": ("KERN_CRIT", 4, EXT4_ERROR), "ext4_abort": ("KERN_CRIT", 1, EXT4_ERROR),
    "__ext4_abort": ("KERN_CRIT", 3, EXT4_ERROR), "ext4_grp_locked_error": ("KERN_CRIT", 4, EXT4_ERROR),
    "__ext4_grp_locked_error": ("KERN_CRIT", 6, EXT4_ERROR),
    "ext4_warning": ("KERN_WARNING", 1, "EXT4-fs warning (device sda): f:1: "),
    "__ext4_warning": ("KERN_WARNING", 3, "EXT4-fs warning (device sda): f:1: "),
    "ext4_msg": (1, 2, "EXT4-fs (sda): "),
    "fat_fs_error": ("KERN_ERR", 1, FAT_ERROR), "fat_fs_error_ratelimit": ("KERN_ERR", 1, FAT_ERROR),
    "fat_fs_error_inode": ("KERN_ERR", 2, FAT_ERROR), "__fat_fs_error": ("KERN_ERR", 2, FAT_ERROR),
    "fat_msg": (1, 2, "FAT-fs (sda): "), "fat_msg_ratelimit": (1, 2, "FAT-fs (sda): "),
    "ubifs_err": ("KERN_ERR", 0, "UBIFS error (pid 1): f: "),
    "ubifs_warn": ("KERN_WARNING", 0, "UBIFS warning (pid 1): f: "),
    "ubifs_msg": ("KERN_NOTICE", 0, "UBIFS: "),
    "ubi_err": ("KERN_ERR", 0, "UBI error: f: "), "ubi_warn": ("KERN_WARNING", 0, "UBI warning: f: "),
    "ubi_msg": ("KERN_NOTICE", 0, "UBI: "),
}
CALL = re.compile(r"(?<![\w.>])(" + "|".join(sorted(PRINTERS, key=len, reverse=True)) + r")\s*\(")
TOKENS = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
LITERAL = re.compile(r'"((?:\\.|[^"\\])*)"')
SPEC = re.compile(r"%(?:%|[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|t|j|L)?(p[A-Za-z]*|[diouxXcs]))")


def without_comments(text):
    """text with its comments blanked, strings and line numbers kept."""
    def blank(m):
        s = m.group(0)
        if s.startswith("//"):
            return " "
        if s.startswith("/*"):
            return re.sub(r"[^\n]", " ", s)
        return s
    return TOKENS.sub(blank, text)


def arguments(text, at):
    """The arguments of the call whose "(" ends before at, as texts, and
    where the call ends."""
    depth, args, start, k = 0, [], at, at
    while k < len(text):
        c = text[k]
        if c in "\"'":
            m = TOKENS.match(text, k)
            k = m.end() if m else k + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(text[start:k].strip())
                return args, k
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:k].strip())
            start = k + 1
        k += 1
    return None


def render(fmt):
    """The line a format prints, with a number or a word in each field."""
    def field(m):
        conversion = m.group(1)
        return "%" if conversion is None else "x" if conversion == "s" or conversion.startswith("p") else "0"
    return SPEC.sub(field, fmt)


def printed(text):
    """(line number, level, line, whether it goes on from a line printed
    before it) for every line the calls of text print: those that go on
    are the lines after the first of one call, one that begins with blanks
    (a dump), and one printed by a call that comes right after another in
    the same block, that one not the body of an if, else or loop of its
    own."""
    if not CALL.search(text):
        return
    text = without_comments(text)
    number, counted = 1, 0
    end, alone = None, False
    for m in CALL.finditer(text):
        if re.search(r"#\s*define\s+\w*\s*$", text[text.rfind("\n", 0, m.start()) + 1:m.start()]):
            continue
        call = arguments(text, m.end())
        if call is None:
            continue
        args, stop = call
        between, end = (text[end:m.start()] if end is not None else None), stop
        level, at, prefix = PRINTERS[m.group(1)]
        if at >= len(args):
            continue
        fmt = args[at]
        if isinstance(level, int):
            level = args[level] if level < len(args) else None
        elif level is None:
            given = re.match(r"(KERN_[A-Z]+)", fmt)
            level = given.group(1) if given else None
        literals = LITERAL.findall(fmt)
        if not literals:
            continue
        fmt = "".join(literals).encode("latin-1", "replace").decode("unicode_escape", "replace")
        # A printing function's own body: the level comes in the first field.
        if level is None and fmt.startswith("%s") and re.match(r"(level|prefix|KERN_)", "".join(args[at + 1:at + 2])):
            continue
        goes_on = between is not None and not alone and between.count("\n") <= 2 and not re.search(
            r"}|\b(?:else|case|default|return|goto|break)\b", between)
        # A call in an if's, else's or loop's body without braces runs on
        # its own: the call after it does not go on from its line.
        head = text[max(text.rfind(";", 0, m.start()), text.rfind("{", 0, m.start()),
                        text.rfind("}", 0, m.start())) + 1:m.start()]
        alone = bool(re.search(r"\b(?:if|else|for|while)\b", head))
        number, counted = number + text.count("\n", counted, m.start()), m.start()
        for k, line in enumerate((prefix + render(fmt)).split("\n")):
            if line:
                yield number, level, line, goes_on or k > 0 or line[:1].isspace()


def sources(top, dirs):
    """(path, text) of the sources under each directory of dirs, or that a
    pattern of them names."""
    for d in dirs:
        paths = sorted(glob.glob(os.path.join(top, d))) if "*" in d else [
            os.path.join(root, name) for root, _, files in sorted(os.walk(os.path.join(top, d)))
            for name in sorted(files)]
        for path in paths:
            if path.endswith((".cpp", ".h", ".c")):
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield os.path.relpath(path, top), f.read()


def only_by_prefix(line):
    """Whether line is a report by a filesystem's prefix alone."""
    others = kernel_reports.REPORTS[len(kernel_reports.PREFIXES):]
    return not kernel_reports.matcher("others", others).search(line)


def check_sources(files):
    """What is wrong with the lines of files ((path, text) pairs), how many
    were judged, and every line they print."""
    found, seen, every = [], 0, []
    for path, text in files:
        # Whether the console carries a report wherever the line before
        # this one is printed (a line that goes on from one that reports
        # nothing is judged as a line of its own).
        covered = False
        for number, level, line, goes_on in printed(text):
            every.append(line)
            shown = SHOWN.get(level, "error")
            if goes_on and covered:
                continue
            if shown is None or len(re.sub(r"\W|\b[x0]\b", "", line)) < 4:
                covered = goes_on and covered or shown is None
                continue
            seen += 1
            report = kernel_reports.is_report(line)
            covered = bool(report)
            named = report or kernel_reports.matcher("not", kernel_reports.NOT_REPORTS).search(line) \
                or kernel_reports.matcher("cut", kernel_reports.AFTER_CUT).search(line)
            if shown == "error" and not named:
                found.append(f"{path}:{number}: {line!r} is printed at the error or warning level but neither "
                             "a report (kernel_reports.REPORTS) nor named as none (NOT_REPORTS)")
            elif shown == "info" and report and only_by_prefix(line):
                found.append(f"{path}:{number}: {line!r} is informational but a report by its prefix: "
                             "name it in kernel_reports.NOT_REPORTS, or its text in REPORTS if it reports damage")
    return found, seen, every


def unmatched(lines):
    """The texts of the lists that match none of lines."""
    missing = []
    for name in ("REPORTS", "NOT_REPORTS"):
        for t in getattr(kernel_reports, name):
            one, mark = kernel_reports.matcher((t,), (t,)), kernel_reports.mark(t)
            if not any(one.search(line) for line in lines if mark in line):
                missing.append(f"tools/kernel_reports.py: {name} has {t!r}, which no line of the kernel's matches")
    return missing


def check_tree(top, dirs=DIRS):
    """The findings of the sources under top, and how many lines were
    judged."""
    found, seen, every = check_sources(sources(top, dirs))
    found += unmatched(every + [line for _, text in sources(top, ALSO_DIRS) for _, _, line, _ in printed(text)])
    return found, seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("dirs", nargs="*", default=list(DIRS))
    args = ap.parse_args()
    found, seen = check_tree(args.top, args.dirs)
    for f in found:
        print(f)
    print(f"report lines: {seen} lines of {', '.join(args.dirs)} read, {len(found)} findings")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
