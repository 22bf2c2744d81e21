#!/usr/bin/env python3
"""Images on a small tmpfs, as a build directory there holds them.

`make nand` copies the build's NAND image with its erased pages as holes,
even from an image whose every page is allocated, and a boot on tmpfs
leaves the copy about as small as it was.  On a tmpfs with little room
left, the shell's writes fill it: the emulator stops with one line naming
the copy and "No space left on device" (exit status 1, no bus error), and
the image boots again where there is room, as after a power cut.  `nandimg
import` onto a full tmpfs stops with the same line.  Skipped (status 77)
where no tmpfs can be mounted.

  image_full.py --top SOURCE-DIR --qsim QSIM --nandimg NANDIMG --image IMAGE --nand ROOT-IMAGE
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

STEP = 120  # host seconds any one step may take
PANIC, ERROR, SKIP = 3, 1, 77
READY = "init: starting /bin/tsh"
MB = 1 << 20


def fail(msg):
    sys.exit("image full: " + msg)


def allocated(path):
    return os.stat(path).st_blocks * 512


def text(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


class Mounts:
    """tmpfs mounts of the test's own, taken away at the end."""

    def __init__(self):
        self.dirs = []

    def tmpfs(self, where, size):
        os.makedirs(where)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", where],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode:
            print("image full: skipped, no tmpfs can be mounted here: " + r.stdout.strip())
            sys.exit(SKIP)
        self.dirs.append(where)
        return where

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for d in reversed(self.dirs):
            subprocess.run(["umount", "-l", d])


def boot(work, name, nand, lines=(), end=PANIC):
    """Boots the product image on `nand` to its shell, types `lines`, then
    leaves the shell; returns (status, stderr)."""
    out, err = os.path.join(work, name + ".out"), os.path.join(work, name + ".err")
    with open(out, "wb") as o, open(err, "wb") as e:
        p = subprocess.Popen([ARGS.qsim, "--stop-at-panic", "--uart0-in", "-", "--nand", nand, ARGS.image],
                             stdin=subprocess.PIPE, stdout=o, stderr=e)
    try:
        deadline = time.monotonic() + STEP
        while READY not in text(out):
            if p.poll() is not None or time.monotonic() > deadline:
                fail("%s: no shell (status %s):\n%s\n%s" % (name, p.poll(), text(out)[-1500:], text(err)[-1500:]))
            time.sleep(0.1)
        try:
            for line in list(lines) + ["exit"]:
                p.stdin.write(line.encode() + b"\n")
                p.stdin.flush()
            p.stdin.close()
        except BrokenPipeError:
            pass  # the run ended while it was typed to
        code = p.wait(timeout=STEP)
    except subprocess.TimeoutExpired:
        fail("%s did not end:\n%s" % (name, text(out)[-1500:]))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    if code != end:
        fail("%s ended with status %d, not %d:\n%s\n%s" % (name, code, end, text(out)[-1500:], text(err)[-1500:]))
    return code, text(err)


def check(work, mounts):
    # A build tree on tmpfs whose image has every page allocated, as one
    # that mapped it used to leave.
    roomy = mounts.tmpfs(os.path.join(work, "roomy"), 192 * MB)
    build = os.path.join(roomy, "build")
    os.makedirs(build)
    subprocess.run(["cp", "--sparse=never", ARGS.nand, os.path.join(build, "rootfs.img")], check=True)
    shutil.copy(ARGS.nand + ".chip", os.path.join(build, "rootfs.img.chip"))
    subprocess.run([sys.executable, os.path.join(ARGS.top, "tools", "nand-copy.py"), "update", build],
                   check=True, stdout=subprocess.DEVNULL)
    copy = os.path.join(build, "nand.img")
    data = allocated(ARGS.nand)
    if allocated(copy) > data + 2 * MB:
        fail("the copy takes %d bytes; the build's image holds %d" % (allocated(copy), data))
    boot(work, "sparse", copy)
    grown = allocated(copy)
    if grown > data + 8 * MB:
        fail("one boot made the copy take %d bytes; the build's image holds %d" % (grown, data))

    # The same copy on a tmpfs that has little room beyond it: the files
    # the shell writes, once written back, fill it.
    tight = mounts.tmpfs(os.path.join(work, "tight"), grown + 512 * 1024)
    full = os.path.join(tight, "nand.img")
    subprocess.run(["cp", "--sparse=always", copy, full], check=True)
    shutil.copy(copy + ".chip", full + ".chip")
    writes = ["cat /bin/tsh > /root/f%d%d; cat /bin/tsh /bin/child > /root/g%d%d" % (i, j, i, j)
              for i in range(8) for j in range(4)]
    code, err = boot(work, "full", full, writes + ["sleep 60"], end=ERROR)
    lines = err.strip().splitlines()
    want = "qsim: error (NAND image %s could not grow: No space left on device)" % full
    if not lines or lines[-1] != want or "Bus error" in err:
        fail("a full disk ended the run with:\n%s\nnot with:\n%s" % (err[-2000:], want))

    # What the image holds boots again where there is room.
    again = os.path.join(roomy, "again.img")
    subprocess.run(["cp", "--sparse=always", full, again], check=True)
    shutil.copy(full + ".chip", again + ".chip")
    boot(work, "again", again)

    # nandimg stops with the same line.
    small = mounts.tmpfs(os.path.join(work, "small"), 256 * 1024)
    ubi = os.path.join(work, "data.bin")
    with open(ubi, "wb") as f:
        f.write(os.urandom(2 * MB))
    target = os.path.join(small, "new.img")
    r = subprocess.run([ARGS.nandimg, "import", target, ubi, "--chip", "k9f1g08"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=STEP)
    want = "nandimg: NAND image %s could not grow: No space left on device\n" % target
    if r.returncode != 2 or r.stderr != want:
        fail("nandimg import onto a full disk: status %d, stderr:\n%s\nnot:\n%s" % (r.returncode, r.stderr, want))


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--nand", required=True)
    ARGS = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="image-full-") as work, Mounts() as mounts:
        check(work, mounts)
    print("image full: sparse on tmpfs, and a full tmpfs stopped the emulator and nandimg with a line")
    return 0


if __name__ == "__main__":
    sys.exit(main())
