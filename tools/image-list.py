#!/usr/bin/env python3
"""Writes the archive list of a user's own image, from a directory tree or
from a list of the archive builder's format.

  image-list.py (--root DIR | --list FILE) --out LIST
                [--refused MARK --image NAME --definition FILE --elf ELF]
  image-list.py (--root DIR | --list FILE) --define DIR --name NAME [--cmdline TEXT] [--devices SET]

--root: every directory, file and symbolic link under DIR enters the archive
        at the same place, with its mode; owners are root's.  /dev and the
        console node are added when the tree lacks them, since the kernel
        opens /dev/console for the first program.  /init must be there and
        be an executable program (tools/initprog.py).
--list: the list is taken as it is, with the host files of "file" lines
        resolved against the list's own directory.

--refused: a source that fails the check does not fail the build: the
        image NAME is left out, with a line naming what is wrong and the
        FILE that defines it, its ELF is removed and MARK made (removed
        again once the source passes).
--define: instead, checks the source and writes DIR/NAME.cmake, which makes
        the kernel build link images/NAME.elf from it with the command line
        (and with a set of test devices: `fuzz` is the fuzzer's).

The output carries a digest of the host files' sizes and times, and is only
rewritten when it changes: the image is rebuilt whenever a program of the
tree is, and only then.
"""
import argparse
import hashlib
import os
import re
import stat
import sys

import initprog


class Refused(Exception):
    """A tree or list that cannot make an image, and why."""


def from_tree(root):
    lines, have = [], set()
    if len(os.path.abspath(root).split()) != 1:
        raise Refused(f"{os.path.abspath(root)}: the archive list cannot name host files under a path with blanks")
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in dirnames + filenames:
            if len(name.split()) != 1:
                raise Refused(f"{os.path.join(dirpath, name)}: a name with blanks cannot go into the archive list")
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            st = os.lstat(dirpath)
            lines.append(f"dir /{rel} {stat.S_IMODE(st.st_mode):04o} 0 0")
            have.add("/" + rel)
        for name in sorted(filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]):
            path = os.path.join(dirpath, name)
            arc = "/" + os.path.normpath(os.path.join(rel, name))
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode) and len(os.readlink(path).split()) != 1:
                raise Refused(f"{path}: a link target with blanks cannot go into the archive list")
            if stat.S_ISLNK(st.st_mode):
                lines.append(f"slink {arc} {os.readlink(path)} 0777 0 0")
            elif stat.S_ISREG(st.st_mode):
                lines.append(f"file {arc} {os.path.abspath(path)} {stat.S_IMODE(st.st_mode):04o} 0 0")
            else:
                print(f"image-list: {path}: neither a file, a directory nor a link: left out", file=sys.stderr)
                continue
            have.add(arc)
        dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
    runs, whys = initprog.first_program(root, ("/init",))
    if not runs and whys["/init"] is None:
        raise Refused(f"{root} has no /init: the kernel runs /init as the first program")
    if not runs:
        raise Refused(f"{os.path.join(root, 'init')} {whys['/init']}: the kernel runs /init as the first "
                      "program, which must be an executable file (a little-endian MIPS32 ELF program, or \"#!\" and "
                      "one in the tree)")
    # The console node goes last: the unpacker makes no missing parents, so
    # it must follow the tree's own /dev when there is one.
    if "/dev" not in have:
        lines.insert(0, "dir /dev 0755 0 0")
    if "/dev/console" not in have:
        lines.append("nod /dev/console 0600 0 0 c 5 1")
    return lines


def from_list(path):
    base = os.path.dirname(os.path.abspath(path))
    lines = []
    with open(path) as f:
        for no, raw in enumerate(f, 1):
            words = raw.split()
            if words and words[0] == "file":
                if len(words) != 6:
                    raise Refused(f"{path}:{no}: a file line has 5 fields: file <path> <host-file> <mode> <uid> <gid>")
                host = os.path.join(base, words[2])
                if not os.path.isfile(host):
                    raise Refused(f"{path}:{no}: no such host file: {host}")
                words[2] = os.path.abspath(host)
                if len(words[2].split()) != 1:
                    raise Refused(f"{path}:{no}: the archive list cannot name a host file under a path with blanks: {words[2]}")
                lines.append(" ".join(words))
            else:
                lines.append(raw.rstrip("\n"))
    return lines


def cmake_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def define(args):
    if not args.name or not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_-]*", args.name):
        sys.exit("image-list: NAME must be letters, digits, '-' and '_' (e.g. NAME=myapp)")
    if args.root:
        if not os.path.isdir(args.root):
            sys.exit(f"image-list: ROOT={args.root} is not a directory")
        from_tree(args.root)  # refuses a tree without /init now, not in the middle of the build
        source = f"ROOT {cmake_quote(os.path.abspath(args.root))}"
    else:
        if not os.path.isfile(args.list):
            sys.exit(f"image-list: LIST={args.list} is not a file")
        from_list(args.list)
        source = f"LIST {cmake_quote(os.path.abspath(args.list))}"
    if len(args.cmdline.encode()) >= 4096:
        sys.exit("image-list: CMDLINE is longer than the kernel's 4095 bytes")
    if "\n" in args.cmdline:
        sys.exit("image-list: CMDLINE is one line")
    os.makedirs(args.define, exist_ok=True)
    if args.devices and not re.fullmatch(r"[A-Za-z0-9_]+", args.devices):
        sys.exit("image-list: DEVICES must be letters, digits and '_'")
    devices = f" DEVICES {args.devices}" if args.devices else ""
    text = (f"# make image NAME={args.name}: delete this file to drop the image.\n"
            f"drelm_user_image(NAME {args.name} {source} CMDLINE {cmake_quote(args.cmdline)}{devices})\n")
    path = os.path.join(args.define, args.name + ".cmake")
    try:
        with open(path) as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)
    return 0


def write_list(args):
    if args.root:
        if not os.path.isdir(args.root):
            raise Refused(f"{args.root} is not a directory")
        lines = from_tree(args.root)
    else:
        if not os.path.isfile(args.list):
            raise Refused(f"{args.list} is not a file")
        lines = from_list(args.list)

    digest = hashlib.sha256()
    for line in lines:
        words = line.split()
        if words and words[0] == "file":
            st = os.stat(words[2])
            digest.update(f"{words[2]} {st.st_size} {st.st_mtime_ns}\n".encode())
    text = f"# generated by image-list.py; host files {digest.hexdigest()[:16]}\n" + "\n".join(lines) + "\n"
    try:
        with open(args.out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(args.out, "w") as f:
        f.write(text)


def leave_out(args, why):
    """The build's answer to a user image whose source fails the check: the
    image is left out, as one whose source is gone is, and the others are
    built.  Its old file goes, so that nothing stale is booted, and the
    mark keeps the link from making it again (tools/link-unless.sh)."""
    print(f"image: {args.image} left out of the build: {why} (delete {args.definition} to drop the image)")
    with open(args.refused, "w") as f:
        f.write(why + "\n")
    # The steps between the list and the link want a list, one that names
    # no file of the source, which may be gone.
    empty = "# left out: the source failed the check\n"
    try:
        with open(args.out) as f:
            if f.read() == empty:
                return
    except OSError:
        pass
    with open(args.out, "w") as f:
        f.write(empty)
    if os.path.exists(args.elf):
        os.remove(args.elf)


def main():
    ap = argparse.ArgumentParser()
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--root")
    src.add_argument("--list")
    ap.add_argument("--out")
    ap.add_argument("--define")
    ap.add_argument("--name")
    ap.add_argument("--cmdline", default="console=ttyS0,115200")
    # A set of test devices linked into the image (image/CMakeLists.txt).
    ap.add_argument("--devices")
    # For the build of a user image (image/CMakeLists.txt): a refusal
    # leaves the image out instead of failing.
    ap.add_argument("--refused", help="the mark of a refused source")
    ap.add_argument("--image", help="the image's name")
    ap.add_argument("--definition", help="the file that defines the image")
    ap.add_argument("--elf", help="the image's file")
    args = ap.parse_args()
    try:
        if args.define:
            return define(args)
        if not args.out:
            sys.exit("image-list: --out or --define is needed")
        if args.refused and not (args.image and args.definition and args.elf):
            sys.exit("image-list: --refused needs --image, --definition and --elf")
        write_list(args)
    except (Refused, OSError) as e:
        why = f"{e.filename}: {e.strerror}" if isinstance(e, OSError) and e.filename else str(e)
        if not args.refused:
            sys.exit("image-list: " + why)
        leave_out(args, why)
        return 0
    if args.refused and os.path.exists(args.refused):
        os.remove(args.refused)
    return 0


if __name__ == "__main__":
    sys.exit(main())
