#!/usr/bin/env python3
"""The build's step that brings the product's root tree (build/rootfs-tree)
up to date, run on a checkout and a kernel build of its own: a rebuilt
program or a changed usr/rootfs file reaches the tree without a word, a
file of the tree changed by hand is kept under build/rootfs-tree.edited
(the next free name) with one line naming both, a link put in the place
of one is moved away rather than written through, and a file the build
does not provide stays.  The stamp the NAND image depends on changes when
the tree did, a file put there by hand too, and only then.  The same with
the script's list changed as the README tells a user to (a file of
usr/rootfs added), however the user wrote the list: the steps use a list
of their own."""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.remove(path)
    with open(path, "w") as f:
        f.write(data)


def read(path):
    with open(path) as f:
        return f.read()


def steps_of(script, work):
    """Runs every step on a checkout and build of its own under work; the
    failures."""
    top, kernel = os.path.join(work, "top"), os.path.join(work, "kernel")
    tree = os.path.join(top, "build", "rootfs-tree")
    stamp = tree + ".stamp"
    sources = {"sbin/init": os.path.join(kernel, "usr/bin/demo_init"),
               "bin/child": os.path.join(kernel, "usr/bin/demo_child"),
               "bin/tsh": os.path.join(kernel, "tests/user/bin/tsh"),
               "etc/motd": os.path.join(top, "usr/rootfs/motd")}
    for name, path in sources.items():
        write(path, name + " 1\n")
    outside = os.path.join(work, "host-file")
    write(outside, "not the board's\n")

    def sync():
        before = os.stat(stamp).st_mtime_ns if os.path.exists(stamp) else None
        # With a list of the test's own: what the checkout's list names
        # is the user's to change (README), and no file of it is here.
        entries = ";".join(f"{path}|{name}" for name, path in sources.items())
        run = subprocess.run(["cmake", f"-DTREE={tree}", f"-DKERNEL={kernel}", f"-DTOP={top}",
                              f"-DSTAMP={stamp}", f"-DENTRIES={entries}", "-P", script],
                             capture_output=True, text=True)
        after = os.stat(stamp).st_mtime_ns if os.path.exists(stamp) else None
        return run, before != after

    def kept_line(name, kept, source, why="was changed since the build put it there"):
        return ("root tree: build/rootfs-tree/%s %s; it is kept as build/rootfs-tree.edited/%s, and %s "
                "takes its place" % (name, why, kept, source))

    def link_tsh():
        os.remove(os.path.join(tree, "bin/tsh"))
        os.symlink(outside, os.path.join(tree, "bin/tsh"))

    # Each step: what is done first, the line the build must print (or
    # none), whether the stamp changes (not where the build put the tree
    # back as the image has it), and files that must hold a text.
    steps = [
        ("a fresh tree", lambda: None, None, True, {"etc/motd": "etc/motd 1\n"}),
        ("nothing changed", lambda: None, None, False, {}),
        ("a program rebuilt", lambda: write(sources["sbin/init"], "sbin/init 2\n"), None, True,
         {"sbin/init": "sbin/init 2\n"}),
        ("the motd changed in the tree",
         lambda: write(os.path.join(tree, "etc/motd"), "edited\n"),
         kept_line("etc/motd", "etc/motd", "usr/rootfs/motd"), False,
         {"etc/motd": "etc/motd 1\n", "../rootfs-tree.edited/etc/motd": "edited\n"}),
        ("changed in the tree again, and in usr/rootfs",
         lambda: (write(os.path.join(tree, "etc/motd"), "edited again\n"),
                  write(sources["etc/motd"], "etc/motd 2\n")),
         kept_line("etc/motd", "etc/motd.1", "usr/rootfs/motd"), True,
         {"etc/motd": "etc/motd 2\n", "../rootfs-tree.edited/etc/motd": "edited\n",
          "../rootfs-tree.edited/etc/motd.1": "edited again\n"}),
        ("a file the build does not provide",
         lambda: write(os.path.join(tree, "etc/extra"), "mine\n"), None, True,
         {"etc/extra": "mine\n"}),
        ("nothing changed, with that file there", lambda: None, None, False, {"etc/extra": "mine\n"}),
        ("that file changed", lambda: write(os.path.join(tree, "etc/extra"), "mine too\n"), None, True,
         {"etc/extra": "mine too\n"}),
        ("a link to a host file in the place of the shell", link_tsh,
         kept_line("bin/tsh", "bin/tsh", os.path.join(kernel, "tests/user/bin/tsh")), False,
         {"bin/tsh": "bin/tsh 1\n", "../../../host-file": "not the board's\n"}),
        ("a tree from before records were kept, its child rebuilt since",
         lambda: (os.path.exists(tree + ".built") and os.remove(tree + ".built"), write(sources["bin/child"], "bin/child 2\n")),
         kept_line("bin/child", "bin/child", os.path.join(kernel, "usr/bin/demo_child"),
                   "is not recorded as the build's"), True,
         {"bin/child": "bin/child 2\n", "../rootfs-tree.edited/bin/child": "bin/child 1\n"}),
    ]
    failures = []
    for what, action, line, stamped, files in steps:
        action()
        run, touched = sync()
        lines = [l for l in run.stderr.splitlines() + run.stdout.splitlines() if l.strip()]
        if not os.path.exists(stamp):
            failures.append(f"{what}: no stamp: status {run.returncode}, printed {lines}")
            break
        if run.returncode or lines != ([line] if line else []):
            failures.append(f"{what}: status {run.returncode}, printed {lines}, wanted {[line] if line else []}")
        if touched != stamped:
            failures.append(f"{what}: the stamp {'was' if touched else 'was not'} touched")
        for name, text in files.items():
            path = os.path.normpath(os.path.join(tree, name))
            got = read(path) if os.path.isfile(path) else None
            if got != text or (name == "bin/tsh" and os.path.islink(path)):
                failures.append(f"{what}: {path} holds {got!r}{' (a link)' if os.path.islink(path) else ''}, "
                                f"wanted {text!r}")
    if not os.path.islink(os.path.join(tree, "../rootfs-tree.edited/bin/tsh")):
        failures.append("the link put in the place of the shell was not kept")
    return failures, len(steps)


BRACKET, WORD = re.compile(r"\[(=*)\["), re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def bracket_end(text, at):
    """Where the bracket ("[[", "[=[" ...) that opens at `at` is closed, or None."""
    m = BRACKET.match(text, at)
    if not m:
        return None
    close = text.find("]" + m[1] + "]", at + len(m[0]))
    return len(text) if close < 0 else close + len(m[1]) + 2


def entries_end(text):
    """The offset of the parenthesis that closes the script's set(entries
    ...), found as CMake reads the script (comments, quoted and bracket
    arguments, lines as one writes them), or None."""
    i, depth, command, words = 0, 0, None, []
    while i < len(text):
        c = text[i]
        if c == "#":
            end, line_end = bracket_end(text, i + 1), text.find("\n", i)
            i = end if end is not None else line_end if line_end >= 0 else len(text)
            continue
        if c == "\\":
            i += 2
            continue
        if c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
            i += 1
            continue
        if c == "[" and bracket_end(text, i) is not None:
            i = bracket_end(text, i)
            continue
        m = WORD.match(text, i)
        if m and depth == 0:
            command = m[0].lower()
            words = []
            i += len(m[0])
            continue
        if m and depth == 1:
            words.append(m[0])
            i += len(m[0])
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0 and command == "set" and words[:1] == ["entries"]:
                return i
        i += 1
    return None


def with_entry(text, end):
    """The script with a file of usr/rootfs added to its list, as the README
    has a user add one."""
    return text[:end] + '\n  "${TOP}/usr/rootfs/hosts|etc/hosts"\n' + text[end:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="rootfs-tree-") as work:
        # The script as it is, and with a file of usr/rootfs added to its
        # list (which is not in this test's checkout), the list written as
        # the checkout has it or as a user may leave it: its parenthesis on
        # a line of its own, comments after an entry and after it.  Where
        # the user's script has no list at all, the committed one gives it.
        with open(args.script) as f:
            text = f.read()
        if entries_end(text) is None:
            committed = subprocess.run(["git", "show", "HEAD:./" + os.path.basename(args.script)],
                                       cwd=os.path.dirname(os.path.abspath(args.script)), capture_output=True,
                                       text=True)
            text = committed.stdout if entries_end(committed.stdout) is not None else text
        end = entries_end(text)
        scripts = [("as it is", args.script)]
        if end is None:
            failures.append(f"no list of entries found in {args.script}")
        else:
            forms = [("", text),
                     (", its ) on a line of its own", text[:end] + "\n" + text[end:]),
                     (", comments after its last entry and its )",
                      text[:end] + " # the last entry\n) # the list" + text[end + 1:])]
            for k, (how, form) in enumerate(forms):
                edited = with_entry(form, entries_end(form))
                script = os.path.join(work, f"rootfs-tree-{k}.cmake")
                with open(script, "w") as f:
                    f.write(edited)
                scripts.append((f"with usr/rootfs/hosts added to its list{how}", script))
        for k, (name, path) in enumerate(scripts):
            os.makedirs(os.path.join(work, str(k)))
            found, count = steps_of(path, os.path.join(work, str(k)))
            failures += [f"the script {name}: {f}" for f in found]
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("root tree: %d steps as expected, with the list as it is and with a file added to it, "
          "written in each way" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
