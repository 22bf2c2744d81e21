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
usr/rootfs added): the steps use a list of their own."""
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="rootfs-tree-") as work:
        # The script as it is, and as the README has a user change it: a
        # file of usr/rootfs added to the list, which is not in this test's
        # checkout.
        with open(args.script) as f:
            text = f.read()
        added = '  "${TOP}/usr/rootfs/hosts|etc/hosts"\n'
        edited = re.sub(r"(\nset\(entries\n(?:  .*\n)*?)(  .*)\)\n", lambda m: f"{m[1]}{m[2]}\n{added[:-1]})\n", text,
                        count=1)
        if edited == text:
            failures.append(f"no list of entries found in {args.script}")
        script = os.path.join(work, "rootfs-tree.cmake")
        with open(script, "w") as f:
            f.write(edited)
        for where, name, path in (("plain", "as it is", args.script),
                                  ("edited", "with usr/rootfs/hosts added to its list", script)):
            os.makedirs(os.path.join(work, where))
            found, count = steps_of(path, os.path.join(work, where))
            failures += [f"the script {name}: {f}" for f in found]
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("root tree: %d steps as expected, with the list as it is and with a file added" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
