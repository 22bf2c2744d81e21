#!/usr/bin/env python3
"""Runs tools/image-list.py on small trees and lists: the archive lists it
writes and the inputs it refuses with a message instead of a list the
archive builder would misread."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile


def elf(bits, order, kind, machine):
    """The start of an ELF file: its identification, type and machine."""
    return b"\x7fELF" + bytes([bits // 32, order, 1]) + bytes(9) + struct.pack("<HH" if order == 1 else ">HH",
                                                                            kind, machine) + bytes(44)


# What files of a tree hold, by the letter of their kind: "x" a program (a
# little-endian MIPS32 ELF executable), "p" a position-independent one, "h"
# an x86-64 program, "b" a big-endian MIPS32 one, "a" a 32-bit ARM one, "o"
# a MIPS32 object file, "s" a script, "t" text, "e" nothing (mode 0755 all
# these), "f" text of mode 0644.
CONTENT = {"x": elf(32, 1, 2, 8), "p": elf(32, 1, 3, 8), "h": elf(64, 1, 3, 62), "b": elf(32, 2, 2, 8),
           "a": elf(32, 1, 2, 40), "o": elf(32, 1, 1, 8), "s": b"#!/bin/sh\necho hi\n", "t": b"echo hi\n", "e": b"",
           "f": b"x\n"}


def tree(base, spec):
    """Makes the entries of spec under base: "d:path", "l:path>target", files
    (CONTENT: "x:path" ...) and scripts of mode 0755 ("i:path>line", which
    holds "#!" and the line); "m0600:path" sets the mode of one made
    before."""
    for item in spec:
        kind, rest = item.split(":", 1)
        path = os.path.join(base, rest)
        if kind == "l":
            rest, target = rest.split(">", 1)
            os.symlink(target, os.path.join(base, rest))
        elif kind == "i":
            rest, line = rest.split(">", 1)
            with open(os.path.join(base, rest), "wb") as f:
                f.write(b"#!" + line.encode() + b"\necho hi\n")
            os.chmod(os.path.join(base, rest), 0o755)
        elif kind == "d":
            os.makedirs(path, exist_ok=True)
        elif kind.startswith("m"):
            os.chmod(path, int(kind[1:], 8))
        else:
            with open(path, "wb") as f:
                f.write(CONTENT[kind])
            os.chmod(path, 0o644 if kind == "f" else 0o755)


# (name, root directory under the scratch directory, tree, extra arguments,
#  expected status, texts the output or error must carry, in this order)
CASES = [
    ("an empty /dev of the tree comes before the console node", "t", ["x:init", "d:dev", "d:etc"], [],
     0, ["dir /dev 0", "dir /etc 0", "nod /dev/console 0600 0 0 c 5 1"]),
    ("a tree without /dev gets one first and the console last", "t", ["x:init", "d:bin", "l:bin/sh>../init"], [],
     0, ["dir /dev 0755 0 0", "dir /bin", "slink /bin/sh ../init 0777 0 0", "nod /dev/console"]),
    ("a tree without /init is refused", "t", ["d:bin"], [], 1, ["has no /init"]),
    ("a name with a blank is refused", "t", ["x:init", "f:my file"], [], 1, ["a name with blanks"]),
    ("a link target with a blank is refused", "t", ["x:init", "l:ln>a b"], [], 1, ["a link target with blanks"]),
    ("a root under a path with blanks is refused", "my tree", ["x:init"], [], 1, ["path with blanks"]),
    ("a bad NAME is refused", "t", ["x:init"], ["--define", "DEFS", "--name", "no/slash"], 1,
     ["NAME must be letters"]),
    ("a definition names the tree and the command line", "t", ["x:init"],
     ["--define", "DEFS", "--name", "mine", "--cmdline", 'console=ttyS0,115200 A="b"'], 0,
     ["drelm_user_image(NAME mine ROOT", 'CMDLINE "console=ttyS0,115200 A=\\"b\\""']),
]

# /init as `make image` takes it (--define) or refuses it, with no
# definition written: an executable program, or a link to one in the tree.
# Scripts in a row, /init first, each naming the next, the last /prog:
# n of them the kernel follows.
def chain(n):
    return [f"i:{'init' if k == 0 else f's{k}'}>/{'prog' if k == n - 1 else f's{k + 1}'}" for k in range(n)]


INIT_CASES = [
    ("a script with an execute bit", ["s:init", "d:bin", "x:bin/sh"], 0, []),
    ("a script whose interpreter is a link in the tree", ["s:init", "d:bin", "x:bin/busybox", "l:bin/sh>busybox"], 0,
     []),
    ("a script naming its interpreter among blanks, with an argument", ["i:init> \t/bin/sh -e  ", "d:bin", "x:bin/sh"],
     0, []),
    ("a script naming its interpreter from the root", ["i:init>bin/sh", "d:bin", "x:bin/sh"], 0, []),
    ("five scripts in a row", chain(5) + ["x:prog"], 0, []),
    ("a script whose interpreter is not in the tree", ["s:init"], 1,
     ["/init names the interpreter /bin/sh, which is not in the tree"]),
    ("a script whose interpreter has no execute bit", ["s:init", "d:bin", "x:bin/sh", "m0644:bin/sh"], 1,
     ["/init names the interpreter /bin/sh, which has no execute bit (mode 0644)"]),
    ("a script whose interpreter is a link to the host's", ["s:init", "d:bin", "l:bin/sh>/usr/bin/dash"], 1,
     ["/init names the interpreter /bin/sh, which is a link that leads nowhere: /usr is not in the tree"]),
    ("a script whose interpreter is a directory", ["i:init>/bin", "d:bin"], 1,
     ["/init names the interpreter /bin, which is a directory"]),
    ("a script whose interpreter is an x86-64 program", ["s:init", "d:bin", "h:bin/sh"], 1,
     ["/init names the interpreter /bin/sh, which is a 64-bit ELF file"]),
    ("a script whose interpreter is a script without one", ["i:init>/bin/run", "d:bin", "s:bin/run"], 1,
     ["/init names the interpreter /bin/run, which names the interpreter /bin/sh, which is not in the tree"]),
    ("a script written with CR LF line ends", ["i:init>/bin/sh\r", "d:bin", "x:bin/sh"], 1,
     ["/init names the interpreter /bin/sh\\r, which is not in the tree"]),
    ("a script naming no interpreter", ["i:init> \t"], 1, ['/init starts with "#!" but names no interpreter']),
    ("six scripts in a row", chain(6) + ["x:prog"], 1,
     ["/init names the interpreter /s1, which names", "which is a script too, and the kernel follows at most 5"]),
    ("a script that is its own interpreter", ["i:init>/init"], 1, ["the kernel follows at most 5 scripts in a row"]),
    ("a program of mode 0100", ["x:init", "m0100:init"], 0, []),
    ("a relative link to a program", ["d:bin", "x:bin/prog", "l:init>bin/prog"], 0, []),
    ("an absolute link through a linked directory", ["d:opt/b", "x:opt/b/p", "l:bin>opt/b", "l:init>/bin/p"], 0, []),
    ("a link up past the root", ["x:prog", "l:init>../../prog"], 0, []),
    ("a position-independent program", ["p:init"], 0, []),
    ("a program of mode 0644", ["x:init", "m0644:init"], 1, ["/init has no execute bit (mode 0644)"]),
    ("a script of mode 0644", ["s:init", "m0644:init"], 1, ["has no execute bit (mode 0644)"]),
    ("a text without \"#!\"", ["t:init"], 1, ["starts with neither an ELF header nor \"#!\""]),
    ("an empty file", ["e:init"], 1, ["starts with neither"]),
    ("a directory", ["d:init"], 1, ["/init is a directory"]),
    ("a link to a directory", ["d:bin", "l:init>bin"], 1, ["/init is a link to /bin, which is a directory"]),
    ("a link to the root", ["l:init>/"], 1, ["/init is a link to /, which is a directory"]),
    ("a program copied from an x86-64 host", ["h:init"], 1, ["/init is a 64-bit ELF file, not a 32-bit MIPS program"]),
    ("a big-endian MIPS program", ["b:init"], 1, ["/init is a big-endian ELF file, not a little-endian MIPS program"]),
    ("a 32-bit ARM program", ["a:init"], 1, ["/init is an ELF file for ARM, not a MIPS program"]),
    ("a MIPS object file", ["o:init"], 1, ["/init is a MIPS object file, not a linked program"]),
    ("a link to a file of mode 0644", ["x:prog", "m0644:prog", "l:init>prog"], 1,
     ["is a link to /prog, which has no execute bit (mode 0644)"]),
    ("a link to a missing file", ["l:init>bin/prog"], 1, ["is a link that leads nowhere: /bin is not in the tree"]),
    ("a link to the host's files", ["l:init>/bin/sh"], 1, ["is a link that leads nowhere: /bin is not in the tree"]),
    ("a link to itself", ["l:init>init"], 1, ["is a link that leads nowhere: more than 40 links in a row"]),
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


def check(name, status, expect_status, text, texts, problems=None):
    problems = problems or []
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
    for name, spec, status, texts in INIT_CASES:
        with tempfile.TemporaryDirectory() as scratch:
            base = os.path.join(scratch, "t")
            os.makedirs(base)
            tree(base, spec)
            defs = os.path.join(scratch, "DEFS")
            code, text = run(args.tool, ["--root", base, "--define", defs, "--name", "mine"], scratch)
            written = os.path.exists(os.path.join(defs, "mine.cmake"))
            problems = [] if written == (status == 0) else ["a definition was written" if written else "no definition"]
            good &= check("/init: " + name, code, status, text, texts + ["the kernel runs /init"] * status, problems)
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
