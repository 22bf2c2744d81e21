#!/usr/bin/env python3
"""`make nand-image`'s tool on a tree of one's own: a copy of the default
root tree becomes a NAND image that the product image mounts as its root
and runs /sbin/init from; a ROOT that is no directory is refused, and so is
a tree whose /sbin/init is missing or not an executable program (a script
whose interpreter the tree lacks is not one) unless a program the kernel
tries after it is (then it is made with a warning).  The tool says one
line once it has made the image (the flash tools' own reports only when
one fails), and as the build's image maker nothing, marking the image as
the build's, which the tool then refuses to make over.  What a make
stopped by a kill leaves beside the image the next one removes, and only
that."""
import argparse
import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from built import need  # noqa: E402


# The start of a little-endian MIPS32 program and of an x86-64 one.
ELF = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HH", 2, 8) + bytes(32)
HOST_ELF = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HH", 3, 62) + bytes(48)
NONE_RUNS = "and none of /etc/init, /bin/init and /bin/sh can run in its place"

# Trees whose /sbin/init the kernel could not run, or runs in place of one
# (/etc/init, /bin/init, /bin/sh): (name, files with their contents and
# modes, links, whether the image is made, the refusal's or warning's text
# after "<root>/sbin/init ").
INIT_TREES = [
    ("a program of mode 0644", {"sbin/init": (ELF, 0o644)}, {}, False, "has no execute bit (mode 0644), " + NONE_RUNS),
    ("a text without \"#!\"", {"sbin/init": (b"echo hi\n", 0o755)}, {}, False, "starts with neither an ELF header nor"),
    ("a directory", {"sbin/init/x": (ELF, 0o755)}, {}, False, "is a directory"),
    ("a link to a file of mode 0600", {"bin/prog": (ELF, 0o600)}, {"sbin/init": "../bin/prog"}, False,
     "is a link to /bin/prog, which has no execute bit (mode 0600)"),
    ("a program for x86-64", {"sbin/init": (HOST_ELF, 0o755)}, {}, False,
     "is a 64-bit ELF file, not a 32-bit MIPS program, " + NONE_RUNS),
    ("a link out of the tree, and a /bin/sh of mode 0644", {"bin/sh": (ELF, 0o644)},
     {"sbin/init": "/lib/systemd/systemd"}, False, "is a link that leads nowhere: /lib is not in the tree, " + NONE_RUNS),
    ("a text through an absolute link of /sbin", {"own/sbin/init": (b"echo hi\n", 0o755)}, {"sbin": "/own/sbin"},
     False, "starts with neither an ELF header nor \"#!\", " + NONE_RUNS),
    ("a link out of the tree, with a /bin/sh that runs", {"bin/sh": (ELF, 0o755)},
     {"sbin/init": "/lib/systemd/systemd"}, True,
     "is a link that leads nowhere: /lib is not in the tree: the kernel will run /bin/sh in its place"),
    ("a program of mode 0644, with an /etc/init script",
     {"sbin/init": (ELF, 0o644), "etc/init": (b"#!/bin/sh\n", 0o755), "bin/sh": (ELF, 0o755)},
     {}, True, "has no execute bit (mode 0644): the kernel will run /etc/init in its place"),
    ("a script whose interpreter is not in the tree", {"sbin/init": (b"#!/bin/busybox sh\n", 0o755)}, {}, False,
     "names the interpreter /bin/busybox, which is not in the tree, " + NONE_RUNS),
    ("missing, in an empty tree", {}, {}, False, "is missing, " + NONE_RUNS),
    ("missing, with an /etc/init script whose /bin/sh has mode 0644",
     {"etc/init": (b"#!/bin/sh\n", 0o755), "bin/sh": (ELF, 0o644)}, {}, False,
     "is missing, " + NONE_RUNS + " (/etc/init names the interpreter /bin/sh, which has no execute bit (mode 0644); "
     "/bin/sh has no execute bit (mode 0644))"),
    ("missing, with a /bin/init that runs", {"bin/init": (ELF, 0o755)}, {}, True,
     "is missing: the kernel will run /bin/init in its place"),
]


def checked_init_trees(tool, nandimg, scratch):
    good = True
    for name, files, links, made, text in INIT_TREES:
        root = os.path.join(scratch, "tree")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        for path, (data, mode) in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(root, path), mode)
        for path, target in links.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            os.symlink(target, os.path.join(root, path))
        img = os.path.join(scratch, "tree.img")
        p = subprocess.run([sys.executable, tool, "--root", root, "--out", img, "--nandimg", nandimg],
                           capture_output=True, text=True)
        want = f"{root}/sbin/init {text}"
        if p.returncode != (0 if made else 1) or want not in p.stderr or os.path.exists(img) != made:
            print(f"FAIL: /sbin/init {name}: status {p.returncode}, wanting {want!r}:\n{p.stdout}{p.stderr}")
            good = False
        for leftover in (img, img + ".chip"):
            if os.path.exists(leftover):
                os.remove(leftover)
    return good


def leftovers_removed(tool, nandimg, root, img, scratch):
    """A make of IMAGE killed while it makes the new one leaves a directory
    of work beside it: the next make removes it and says so in one line,
    and nothing else that looks like one (another image's, one holding a
    file of the user's, one of another name's length, one that a make holds
    now).  nandimg does the same with what it leaves beside an image it
    replaces."""
    good = True
    where, base = os.path.dirname(img), os.path.basename(img)
    tmp = os.path.join(scratch, "tmp")  # the killed make's files of work in /tmp
    os.makedirs(tmp)
    # The killed make's nandimg does its work and then waits, so that the
    # kill falls in the same place however loaded the machine is.
    stalling = os.path.join(scratch, "stalling-nandimg")
    with open(stalling, "w") as f:
        f.write(f'#!/bin/sh\n"{nandimg}" "$@" || exit\nexec sleep 600\n')
    os.chmod(stalling, 0o755)
    p = subprocess.Popen([sys.executable, tool, "--root", root, "--out", img, "--nandimg", stalling],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                         env=dict(os.environ, TMPDIR=tmp))
    killed = None
    while killed is None and p.poll() is None:
        for name in os.listdir(where):
            if re.fullmatch(re.escape(f".{base}.") + r"[a-z0-9_]{8}", name) and \
                    os.path.exists(os.path.join(where, name, "new.img.chip")):
                os.killpg(p.pid, signal.SIGKILL)
                killed = os.path.join(where, name)
                break
        time.sleep(0.005)
    p.wait()
    if killed is None:
        print(f"FAIL: the make of {img} ended (status {p.returncode}) before it could be killed")
        return False
    others = {}
    for name, files in ((f".{base}.abcdefgh", ["notes.txt"]), (f".{base}.abcdefghi", []),
                        (f".other.img.abcdefgh", ["new.img"]), (f".{base}.live0000", ["new.img"])):
        others[name] = os.path.join(where, name)
        os.makedirs(others[name])
        for f in files:
            open(os.path.join(others[name], f), "w").close()
    live = os.open(others[f".{base}.live0000"], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(live, fcntl.LOCK_EX)
    try:
        r = subprocess.run([sys.executable, tool, "--root", root, "--out", img, "--nandimg", nandimg],
                           capture_output=True, text=True)
    finally:
        os.close(live)
    said = [f"nand-root: removed {killed}, left by an earlier make nand-image of {img} that was stopped",
            f"nand-root: {img} made from {root}"]
    if r.returncode or r.stdout.splitlines() != said or r.stderr or os.path.exists(killed) or \
            not all(os.path.isdir(d) for d in others.values()):
        print(f"FAIL: a make after one killed: status {r.returncode}, wanting {said}, {killed} gone and "
              f"{sorted(others)} kept:\n{r.stdout}{r.stderr}{sorted(os.listdir(where))}")
        good = False
    for d in others.values():
        shutil.rmtree(d)

    spare = os.path.join(scratch, "spare.img")
    subprocess.run([nandimg, "create", spare], check=True)
    left = [os.path.join(scratch, f".spare.img.nandimg-Ab12Cd{s}") for s in ("", ".chip")]
    lookalike = os.path.join(scratch, ".spare.img.nandimg-Ab12C")
    for f in left + [lookalike]:
        open(f, "w").close()
    r = subprocess.run([nandimg, "create", spare], capture_output=True, text=True)
    said = f"nandimg: removed {', '.join(left)}, left by an earlier nandimg of {spare} that was stopped\n"
    if r.returncode or r.stderr != said or any(map(os.path.exists, left)) or not os.path.exists(lookalike):
        print(f"FAIL: nandimg create over an image with its leftovers beside it: status {r.returncode}, wanting "
              f"{said!r}:\n{r.stdout}{r.stderr}{sorted(os.listdir(scratch))}")
        good = False
    for f in (spare, spare + ".chip", lookalike):
        os.remove(f)
    return good


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--tree", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    need(args.image, args.tree)
    tool = os.path.join(args.top, "tools", "nand-root.py")
    with tempfile.TemporaryDirectory() as scratch:
        p = subprocess.run([sys.executable, tool, "--root", os.path.join(scratch, "none"), "--out",
                            os.path.join(scratch, "x.img"), "--nandimg", args.nandimg], capture_output=True, text=True)
        if p.returncode != 1 or "is not a directory" not in p.stderr or os.path.exists(os.path.join(scratch, "x.img")):
            print(f"FAIL: a missing ROOT gave status {p.returncode}: {p.stderr}")
            return 1
        if not checked_init_trees(tool, args.nandimg, scratch):
            return 1

        root = os.path.join(scratch, "my root")
        shutil.copytree(args.tree, root, symlinks=True)
        img = os.path.join(scratch, "my.img")
        p = subprocess.run([sys.executable, tool, "--root", root, "--out", img, "--nandimg", args.nandimg],
                           capture_output=True, text=True)
        if p.returncode or not os.path.exists(img + ".chip") or p.stdout != f"nand-root: {img} made from {root}\n" \
                or p.stderr:
            print(f"FAIL: nand-root.py gave status {p.returncode}:\n{p.stdout}{p.stderr}")
            return 1
        if not leftovers_removed(tool, args.nandimg, root, img, scratch):
            return 1
        built = os.path.join(scratch, "built.img")
        p = subprocess.run([sys.executable, tool, "--built", "--root", root, "--out", built, "--nandimg", args.nandimg],
                           capture_output=True, text=True)
        if p.returncode or p.stdout or p.stderr or not os.path.exists(built + ".chip"):
            print(f"FAIL: nand-root.py --built gave status {p.returncode}:\n{p.stdout}{p.stderr}")
            return 1
        p = subprocess.run([sys.executable, tool, "--root", root, "--out", built, "--nandimg", args.nandimg],
                           capture_output=True, text=True)
        if p.returncode != 1 or f"NAND={built} is one of the build's own images" not in p.stderr:
            print(f"FAIL: nand-root.py over the build's own image gave status {p.returncode}:\n{p.stdout}{p.stderr}")
            return 1
        return subprocess.run([sys.executable, os.path.join(args.top, "tools", "run-test.py"),
                               "--qsim", args.qsim, "--image", args.image, "--ending", "panic", "--clean",
                               "--expect", 'UBIFS: mounted UBI device 0, volume 0, name "rootfs"',
                               "--expect", "init: Drelm user space is running as pid 1",
                               "--expect", "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000",
                               "--", "--stop-at-panic", "--nand", img,
                               "--script", os.path.join(args.top, "tests", "boot", "shell-exit.script")]).returncode


if __name__ == "__main__":
    sys.exit(main())
