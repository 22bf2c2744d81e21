"""Whether the first program of a tree can run: what `make image` and
`make nand-image` check before they make an image the kernel cannot start.

The tree goes into the image as it stands and the kernel resolves its
links in the image, so a link is followed inside the tree, never out to
the host's files.
"""
import os
import re
import stat
import struct

MAX_LINKS = 40


def resolve(root, path):
    """The host path of the tree's `path` (absolute within the tree) with its
    links followed as the kernel follows them there, or an error text."""
    parts = [p for p in path.split("/") if p]
    done = []
    links = 0
    while parts:
        name = parts.pop(0)
        if name == ".":
            continue
        if name == "..":
            if done:
                done.pop()
            continue
        host = os.path.join(root, *done, name)
        try:
            st = os.lstat(host)
        except FileNotFoundError:
            return None, "/" + "/".join(done + [name]) + " is not in the tree"
        if stat.S_ISLNK(st.st_mode):
            links += 1
            if links > MAX_LINKS:
                return None, f"more than {MAX_LINKS} links in a row"
            target = os.readlink(host)
            if target.startswith("/"):
                done = []
            parts = [p for p in target.split("/") if p] + parts
            continue
        if parts and not stat.S_ISDIR(st.st_mode):
            return None, "/" + "/".join(done + [name]) + " is not a directory"
        done.append(name)
    return os.path.join(root, *done), None


def entry(root, path):
    """The host path of the tree's `path` itself (its directories resolved in
    the tree, a link at its end not followed), or None when the tree has no
    such entry."""
    parent, name = path.rstrip("/").rsplit("/", 1)
    host, error = resolve(root, parent or "/")
    if error or not os.path.lexists(os.path.join(host, name)):
        return None
    return os.path.join(host, name)


# Machines a program copied from elsewhere is likely built for.
MACHINES = {3: "x86", 40: "ARM", 62: "x86-64", 183: "AArch64", 243: "RISC-V"}


def elf_problem(head):
    """Why an ELF header is not one of a program this board runs: a 32-bit
    little-endian MIPS executable (or position-independent one)."""
    if len(head) < 20:
        return "is an ELF file too short for its header"
    if head[4] != 1:
        return "is a 64-bit ELF file, not a 32-bit MIPS program" if head[4] == 2 else \
            f"is an ELF file of class {head[4]}, not a 32-bit MIPS program"
    if head[5] != 1:
        return "is a big-endian ELF file, not a little-endian MIPS program" if head[5] == 2 else \
            f"is an ELF file of byte order {head[5]}, not a little-endian MIPS program"
    kind, machine = struct.unpack_from("<HH", head, 16)
    if machine != 8:
        return f"is an ELF file for {MACHINES.get(machine, f'machine {machine}')}, not a MIPS program"
    if kind not in (2, 3):
        return {1: "is a MIPS object file, not a linked program",
                4: "is a MIPS core dump, not a program"}.get(kind, f"is a MIPS ELF file of type {kind}, not a program")
    return None


# What the kernel reads of a file to tell its kind, and how many "#!"
# scripts in a row it follows before it gives up.
HEAD_SIZE = 128
MAX_SCRIPTS = 5


def interpreter(head):
    """The interpreter a "#!" head names, read as the kernel reads it: the
    first line (or the whole head, as a C string), blanks (spaces and tabs)
    around it dropped, up to the next blank; b"" when it names none."""
    line = head[2:HEAD_SIZE - 1].split(b"\0", 1)[0].split(b"\n", 1)[0].strip(b" \t")
    return re.split(rb"[ \t]", line, maxsplit=1)[0]


def problem(root, path, scripts=0):
    """Why the tree's `path` is not an executable program (a regular file
    with an execute bit that starts with the ELF header of a 32-bit
    little-endian MIPS program, or with "#!" and the name of such a program
    in the tree, or a link to one in the tree), or None when it is one.
    `scripts` is how many scripts led to it."""
    host, error = resolve(root, path)
    itself = entry(root, path)
    link = itself is not None and os.path.islink(itself)
    if error:
        return f"is a link that leads nowhere: {error}" if link else error
    inside = os.path.relpath(host, root)
    subject = f"is a link to /{'' if inside == '.' else inside}, which " if link else ""
    st = os.stat(host)
    if stat.S_ISDIR(st.st_mode):
        return subject + "is a directory"
    if not stat.S_ISREG(st.st_mode):
        return subject + "is not a regular file"
    if not st.st_mode & 0o111:
        return subject + f"has no execute bit (mode {stat.S_IMODE(st.st_mode):04o})"
    try:
        with open(host, "rb") as f:
            head = f.read(HEAD_SIZE)
    except OSError as e:
        return subject + f"cannot be read ({e.strerror})"
    if head.startswith(b"\x7fELF"):
        why = elf_problem(head)
        return subject + why if why else None
    if not head.startswith(b"#!"):
        return subject + 'starts with neither an ELF header nor "#!"'
    if scripts == MAX_SCRIPTS:
        return subject + f'is a script too, and the kernel follows at most {MAX_SCRIPTS} scripts in a row'
    raw = interpreter(head)
    if not raw:
        return subject + 'starts with "#!" but names no interpreter'
    # A carriage return of a line written elsewhere is part of the name.
    name = raw.decode("latin-1").encode("unicode_escape").decode("ascii")
    # The first program's working directory is the root, so a relative name
    # is found from there.
    interp = "/" + os.fsdecode(raw).lstrip("/")
    if entry(root, interp) is None:
        return subject + f"names the interpreter {name}, which is not in the tree"
    why = problem(root, interp, scripts + 1)
    return subject + f"names the interpreter {name}, which {why}" if why else None


def first_program(root, paths):
    """The first of `paths` (absolute in the tree) that the kernel can run as
    its first program, or None when it can run none of them; and why each
    one before it cannot, in order (None for one the tree does not have)."""
    whys = {}
    for path in paths:
        if entry(root, path) is None:
            whys[path] = None
            continue
        why = problem(root, path)
        if not why:
            return path, whys
        whys[path] = why
    return None, whys
