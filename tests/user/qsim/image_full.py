#!/usr/bin/env python3
"""Images on a small tmpfs, as a build directory there holds them.

`make nand` copies the build's NAND image with its erased pages as holes,
even from an image whose every page is allocated, and a boot on tmpfs
leaves the copy about as small as it was.  On a tmpfs with little room
left, the shell's writes fill it: the emulator stops with one line naming
the copy and "No space left on device" (exit status 1, no bus error), and
the image boots again where there is room, as after a power cut.  `nandimg
import` and `nandimg create` onto a full tmpfs stop with the same line and
leave no file behind, and an image that import --chip was to replace
stays as it was; so does `make nand-image`'s tool, whose lines name the
image.  Skipped (status 77) where no tmpfs can be mounted.

  image_full.py --top SOURCE-DIR --qsim QSIM --nandimg NANDIMG --image IMAGE --nand ROOT-IMAGE --tree ROOT-TREE
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

STEP = 120  # host seconds any one step may take
PANIC, ERROR, SKIP = 3, 1, 77
READY = "init: starting /bin/tsh"
MB = 1 << 20


def fail(msg):
    sys.exit("image full: " + msg)


def allocated(path):
    return os.stat(path).st_blocks * 512


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def fill(path):
    """Fills the file system of path to its last byte."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        while os.write(fd, bytes(4096)):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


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

    # nandimg stops with the same line, and leaves no file of an image it
    # was making: import of more than fits, create where even the
    # description does not.
    small = mounts.tmpfs(os.path.join(work, "small"), 256 * 1024)
    ubi = os.path.join(work, "data.bin")
    with open(ubi, "wb") as f:
        f.write(os.urandom(2 * MB))
    target = os.path.join(small, "new.img")
    filler = os.path.join(small, "filler")
    # Over an image that is there, with room for the description but not
    # the data: the old image stays as it was, and nothing else is left.
    old = os.path.join(small, "old.img")
    some = os.path.join(work, "some.bin")
    with open(some, "wb") as f:
        f.write(os.urandom(64 * 1024))
    subprocess.run([ARGS.nandimg, "import", "--chip", "k9f1g08", old, some], check=True, stdout=subprocess.DEVNULL)
    before = {n: digest(os.path.join(small, n)) for n in os.listdir(small)}
    r = subprocess.run([ARGS.nandimg, "import", "--chip", "k9f1g08", old, ubi], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=STEP)
    want = "nandimg: NAND image %s could not grow: No space left on device\n" % old
    after = {n: digest(os.path.join(small, n)) for n in os.listdir(small)}
    if r.returncode != 2 or r.stderr != want or after != before:
        fail("nandimg import --chip over an image on a full disk: status %d, stderr:\n%s\nnot:\n%s\nfiles %s, "
             "then %s" % (r.returncode, r.stderr, want, before, after))
    for s in ("", ".chip"):
        os.remove(old + s)
    for what, command in (("import", ["import", target, ubi, "--chip", "k9f1g08"]), ("create", ["create", target])):
        if what == "create":
            fill(filler)
        r = subprocess.run([ARGS.nandimg] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=STEP)
        want = "nandimg: NAND image %s could not grow: No space left on device\n" % target
        if r.returncode != 2 or r.stderr != want:
            fail("nandimg %s onto a full disk: status %d, stderr:\n%s\nnot:\n%s" % (what, r.returncode, r.stderr,
                                                                                     want))
        left = sorted(set(os.listdir(small)) - {"filler"})
        if left:
            fail("nandimg %s onto a full disk left %s behind" % (what, left))
    os.remove(filler)

    # make nand-image's tool: an image it cannot make in the place of one
    # that is there leaves that one as it was (what runs wrote to it too),
    # and one of a new name, beside it, leaves nothing; each says so in one
    # line.
    made = os.path.join(work, "made.img")
    tool = [sys.executable, os.path.join(ARGS.top, "tools", "nand-root.py"), "--root", ARGS.tree, "--nandimg",
            ARGS.nandimg, "--out"]
    subprocess.run(tool + [made], check=True, stdout=subprocess.DEVNULL)
    need = allocated(made) + allocated(made + ".chip")
    room = mounts.tmpfs(os.path.join(work, "room"), need + need // 2)
    for name, old in (("my.img", made), ("n2.img", None)):
        image = os.path.join(room, name)
        if old:
            for s in ("", ".chip"):
                subprocess.run(["cp", "--sparse=always", old + s, image + s], check=True)
            with open(image, "r+b") as f:  # as a run would have written it
                f.seek(64 * MB)
                f.write(b"written by a run")
        before = {n: digest(os.path.join(room, n)) for n in os.listdir(room)}
        r = subprocess.run(tool + [image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=STEP)
        said = [line for line in r.stderr.splitlines() if line.startswith("nand-root:")]
        want = "nand-root: nandimg failed; %s not made%s" % (image, "; the image %s is as it was" % image if old else "")
        # The tool's own line names the image, not the name it was made under.
        grow = "nandimg: NAND image %s could not grow: No space left on device" % image
        if r.returncode == 0 or said != [want] or grow not in r.stderr.splitlines():
            fail("make nand-image's tool onto a full disk over %s: status %d, wanting %r and %r:\n%s%s" %
                 (name, r.returncode, want, grow, r.stdout, r.stderr))
        after = {n: digest(os.path.join(room, n)) for n in os.listdir(room)}
        if after != before:
            fail("make nand-image's tool onto a full disk over %s: %s, then %s" % (name, before, after))


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--nand", required=True)
    ap.add_argument("--tree", required=True)
    ARGS = ap.parse_args()
    built.need(ARGS.image, ARGS.tree)
    with tempfile.TemporaryDirectory(prefix="image-full-") as work, Mounts() as mounts:
        check(work, mounts)
    print("image full: sparse on tmpfs, and a full tmpfs stopped the emulator and nandimg with a line")
    return 0


if __name__ == "__main__":
    sys.exit(main())
