#!/usr/bin/env python3
"""Runs tools/image-list.py on small trees and lists: the archive lists it
writes and the inputs it refuses with a message instead of a list the
archive builder would misread."""
import argparse
import os
import subprocess
import sys
import tempfile


def tree(base, spec):
    """Makes the entries of spec under base: "d:path", "f:path", "l:path>target"."""
    for item in spec:
        kind, rest = item.split(":", 1)
        if kind == "l":
            path, target = rest.split(">", 1)
            os.symlink(target, os.path.join(base, path))
        elif kind == "d":
            os.makedirs(os.path.join(base, rest), exist_ok=True)
        else:
            with open(os.path.join(base, rest), "w") as f:
                f.write("x\n")


# (name, root directory under the scratch directory, tree, extra arguments,
#  expected status, texts the output or error must carry, in this order)
CASES = [
    ("an empty /dev of the tree comes before the console node", "t", ["f:init", "d:dev", "d:etc"], [],
     0, ["dir /dev 0", "dir /etc 0", "nod /dev/console 0600 0 0 c 5 1"]),
    ("a tree without /dev gets one first and the console last", "t", ["f:init", "d:bin", "l:bin/sh>../init"], [],
     0, ["dir /dev 0755 0 0", "dir /bin", "slink /bin/sh ../init 0777 0 0", "nod /dev/console"]),
    ("a tree without /init is refused", "t", ["d:bin"], [], 1, ["has no /init"]),
    ("a name with a blank is refused", "t", ["f:init", "f:my file"], [], 1, ["a name with blanks"]),
    ("a link target with a blank is refused", "t", ["f:init", "l:ln>a b"], [], 1, ["a link target with blanks"]),
    ("a root under a path with blanks is refused", "my tree", ["f:init"], [], 1, ["path with blanks"]),
    ("a bad NAME is refused", "t", ["f:init"], ["--define", "DEFS", "--name", "no/slash"], 1,
     ["NAME must be letters"]),
    ("a definition names the tree and the command line", "t", ["f:init"],
     ["--define", "DEFS", "--name", "mine", "--cmdline", 'console=ttyS0,115200 A="b"'], 0,
     ["drelm_user_image(NAME mine ROOT", 'CMDLINE "console=ttyS0,115200 A=\\"b\\""']),
]

LIST_CASES = [
    ("a list's host files are found beside the list", "file /init prog 0755 0 0\nnod /dev/console 0600 0 0 c 5 1\n",
     ["prog"], 0, ["file /init /", "/prog 0755 0 0"]),
    ("a list naming a missing host file is refused", "file /init gone 0755 0 0\n", [], 1, ["no such host file"]),
    ("a file line with a field too many is refused", "file /init prog x 0755 0 0\n", ["prog"], 1,
     ["a file line has 5 fields"]),
]


def run(tool, args, cwd):
    p = subprocess.run([sys.executable, tool] + args, cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def check(name, status, expect_status, text, texts):
    problems = []
    if status != expect_status:
        problems.append(f"status {status}, expected {expect_status}")
    pos = 0
    for t in texts:
        found = text.find(t, pos)
        if found < 0:
            problems.append(f"lacks {t!r} (after position {pos})")
            break
        pos = found + len(t)
    print(f"{'ok  ' if not problems else 'FAIL'} {name}")
    for p in problems:
        print(f"     {p}")
    if problems:
        print(f"     output:\n{text}")
    return not problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    args.tool = os.path.abspath(args.tool)
    good = True
    for name, root, spec, extra, status, texts in CASES:
        with tempfile.TemporaryDirectory() as scratch:
            base = os.path.join(scratch, root)
            os.makedirs(base)
            tree(base, spec)
            out = os.path.join(scratch, "out.list")
            if extra and extra[0] == "--define":
                extra = ["--define", os.path.join(scratch, extra[1])] + extra[2:]
                code, text = run(args.tool, ["--root", base] + extra, scratch)
                defs = [f for f in os.listdir(os.path.join(scratch, "DEFS"))] if code == 0 else []
                for d in defs:
                    text += open(os.path.join(scratch, "DEFS", d)).read()
            else:
                code, text = run(args.tool, ["--root", base, "--out", out], scratch)
                if code == 0:
                    text += open(out).read()
            good &= check(name, code, status, text, texts)
    for name, content, files, status, texts in LIST_CASES:
        with tempfile.TemporaryDirectory() as scratch:
            tree(scratch, ["f:" + f for f in files])
            with open(os.path.join(scratch, "my.list"), "w") as f:
                f.write(content)
            out = os.path.join(scratch, "out.list")
            code, text = run(args.tool, ["--list", os.path.join(scratch, "my.list"), "--out", out], scratch)
            if code == 0:
                text += open(out).read()
            good &= check(name, code, status, text, texts)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
