#!/usr/bin/env python3
"""Two emulators never write one image file at once.  A board boots the
product image from its own copy of the NAND root image, with a SATA disk,
a NOR bank, a USB stick and a raw NAND chip of files of its own; once its
shell has started, a second emulator given any one of those files stops
at once with one line naming it and the first board's pid and command
(exit status 1), with or without --snapshot, and `make nand` leaves its
NAND image alone though the build's image is newer, as `make reset-nand`,
`make nand-image` and `make clean` do, naming the board the same way;
an output of a second emulator (a console, a capture, a trace) named over
any of those files, or over the NAND image's description, is refused
before it cuts the file short, and so is a socket path naming one; the
first board runs on to its normal end.  Two
boards that both only read one image (--snapshot) boot side by side, and a
third that would write it is refused; so is one emulator given one image
for two media.

  image_lock.py --top SOURCE-DIR --qsim QSIM --image IMAGE --nand ROOT-IMAGE
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

STEP = 60  # host seconds any one step may take
PANIC, ERROR = 3, 1
# The console goes to a file a line at a time: the line before the prompt.
READY = "init: starting /bin/tsh"


BOARDS = []  # every run started, ended if the test stops early


def fail(msg):
    sys.exit("image lock: " + msg)


class Board:
    """A qsim run whose console input is a pipe (typed when asked) and whose
    console and stderr go to files."""

    def __init__(self, work, name, media):
        self.name = name
        self.out = os.path.join(work, name + ".out")
        self.err = os.path.join(work, name + ".err")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.p = subprocess.Popen([ARGS.qsim, "--stop-at-panic", "--uart0-in", "-"] + media + [ARGS.image],
                                      stdin=subprocess.PIPE, stdout=out, stderr=err)
        BOARDS.append(self)

    def text(self, path):
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for_shell(self):
        deadline = time.monotonic() + STEP
        while READY not in self.text(self.out):
            if self.p.poll() is not None:
                fail("%s ended (status %d) before its shell started:\n%s" % (self.name, self.p.returncode,
                                                                      self.text(self.err)[-2000:]))
            if time.monotonic() > deadline:
                fail("%s: no shell within %d s:\n%s\n%s" % (self.name, STEP, self.text(self.out)[-1500:],
                                                             self.text(self.err)[-1500:]))
            time.sleep(0.1)

    def leave(self):
        """Leaves the shell: the run ends at init's panic."""
        if self.p.poll() is not None:
            fail("%s ended (status %d) while another emulator was refused:\n%s" %
                 (self.name, self.p.returncode, self.text(self.err)[-2000:]))
        self.p.stdin.write(b"exit\n")
        self.p.stdin.close()
        try:
            code = self.p.wait(timeout=STEP)
        except subprocess.TimeoutExpired:
            fail("%s did not end after exit" % self.name)
        if code != PANIC or "Attempted to kill init!" not in self.text(self.out):
            fail("%s ended with status %d, not at init's panic:\n%s" % (self.name, code, self.text(self.err)[-2000:]))


def held_by(board):
    """How a refusal names the board that holds an image."""
    return "is in use by another emulator, pid %d: %s --stop-at-panic" % (board.p.pid, ARGS.qsim)


def refused(media, path, what, want="is in use by another emulator or by another medium of this one"):
    """A second emulator given a medium another one holds stops at once with
    one line naming the image (want: the words that say who holds it, or
    a tuple of the words, any of which will do)."""
    try:
        r = subprocess.run([ARGS.qsim, "--stop-at-panic"] + media + [ARGS.image], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=STEP)
    except subprocess.TimeoutExpired:
        fail("%s: the run went on instead of stopping" % what)
    lines = r.stderr.strip().splitlines()
    wants = want if isinstance(want, tuple) else (want,)
    if r.returncode != ERROR or len(lines) != 1 or not lines[0].startswith("qsim: error (") or \
            path not in lines[0] or not any(w in lines[0] for w in wants) or r.stdout:
        fail("%s: status %d, stderr:\n%s\nconsole:\n%s" % (what, r.returncode, r.stderr[-2000:], r.stdout[-500:]))


# Every option that names a file the emulator writes, after any option it
# needs, and the prefix its file takes.
OUTPUTS = [([], "--uart0-out", ""), ([], "--uart1-out", ""), ([], "--uart2-out", ""), ([], "--fwcon-out", ""),
           (["--pci-serial"], "--pci-serial-out", ""), ([], "--pcap", ""), ([], "--pcap", "mac1:"),
           (["--usb-wifi"], "--pcap", "wifi:"), ([], "--trace", ""), ([], "--trace-summary", "")]


def outputs_refused(files):
    """A second emulator's outputs named over the board's images: every one
    over the NAND image and its description, one over each other image, and
    a socket path over the NAND image.  Each is refused and the file keeps
    its size (and the description its text)."""
    nand = files["--nand"]
    before = {p: os.path.getsize(p) for p in list(files.values()) + [nand + ".chip"]}
    with open(nand + ".chip", "rb") as f:
        chip = f.read()
    cases = [(needs + [opt, prefix + path], path, "is an image in use by another emulator or by a medium of this one")
             for needs, opt, prefix in OUTPUTS for path in (nand, nand + ".chip")]
    cases += [(["--uart1-out", path], path, "is an image in use") for opt, path in files.items() if opt != "--nand"]
    cases += [(["--net", "socket,path=" + nand], nand, "is a file, not a socket")]
    for args, path, want in cases:
        refused(args, path, " ".join(args), want)
    for path, size in before.items():
        if os.path.getsize(path) != size:
            fail("%s was cut from %d bytes to %d" % (path, size, os.path.getsize(path)))
    with open(nand + ".chip", "rb") as f:
        if f.read() != chip:
            fail("the NAND image's description was written over")


def make_refused(work, nand, board):
    """`make reset-nand` in a build tree whose working copy a board runs on,
    `make nand-image` with that copy for NAND=, and `make clean` of that
    tree: the copy stays, and the line names the board."""
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "sbin"))
    with open(os.path.join(tree, "sbin", "init"), "wb") as f:
        f.write(b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HH", 2, 8) + bytes(32))
    os.chmod(os.path.join(tree, "sbin", "init"), 0o755)
    size = os.path.getsize(nand)
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    for target, extra in (("reset-nand", []), ("nand-image", ["ROOT=" + tree, "NAND=" + nand]), ("clean", [])):
        r = subprocess.run(["make", "-C", ARGS.top, "--no-print-directory", "-o", "product", target, "BUILD=" + work]
                           + extra, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP)
        want = "NAND image %s %s" % (nand, held_by(board))
        if r.returncode == 0 or want not in r.stderr:
            fail("make %s beside a board: status %d, wanting %r, output:\n%s%s" % (target, r.returncode, want, r.stdout,
                                                                                  r.stderr))
        if not os.path.exists(nand + ".chip") or not os.path.exists(nand) or os.path.getsize(nand) != size:
            fail("make %s removed or replaced the NAND image a board runs on" % target)


def make_nand_refused(work, nand, board):
    """`make nand` in a build tree whose working copy a board runs on: the
    build's image is newer, yet the copy is not written over."""
    built = os.path.join(work, "rootfs.img")
    later = os.stat(nand).st_mtime + 100
    for path, data in ((built, b"a newer build's image"), (built + ".chip", b"a newer build's chip")):
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (later, later))
    with open(nand + ".chip", "rb") as f:
        chip = f.read()
    size = os.path.getsize(nand)
    # A make that runs this test must not hand its own settings on.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    r = subprocess.run(["make", "-C", ARGS.top, "--no-print-directory", "-o", "product", "nand", "BUILD=" + work],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STEP)
    want = "NAND image %s %s" % (nand, held_by(board))
    if r.returncode == 0 or want not in r.stderr:
        fail("make nand beside a board: status %d, wanting %r, output:\n%s%s" % (r.returncode, want, r.stdout, r.stderr))
    with open(nand, "rb") as f:
        head = f.read(64)
    with open(nand + ".chip", "rb") as f:
        chip_now = f.read()
    if os.path.getsize(nand) != size or head.startswith(b"a newer build's") or chip_now != chip:
        fail("make nand wrote over the NAND image a board runs on")


def check(work):
    nand = os.path.join(work, "nand.img")
    shutil.copyfile(ARGS.nand, nand)
    shutil.copyfile(ARGS.nand + ".chip", nand + ".chip")
    files = {opt: os.path.join(work, name + ".img")
             for opt, name in (("--sata0", "disk"), ("--nor", "nor"), ("--usb-storage", "stick"))}
    for path in files.values():
        with open(path, "wb") as f:
            f.truncate(1 << 20)
    files["--nand"] = nand
    files["--raw-nand"] = os.path.join(work, "raw.img")  # made blank by the first board

    disk = files["--sata0"]
    refused(["--sata0", disk, "--sata1", disk], disk, "one image on two media")

    first = Board(work, "first", [arg for opt, path in files.items() for arg in (opt, path)])
    first.wait_for_shell()
    for opt, path in files.items():
        refused([opt, path], path, "a second writer of " + opt, held_by(first))
        refused(["--snapshot", opt, path], path, "a snapshot of " + opt + " beside its writer", held_by(first))
    make_nand_refused(work, nand, first)
    make_refused(work, nand, first)
    outputs_refused(files)
    first.leave()

    readers = [Board(work, "reader%d" % i, ["--snapshot", "--nand", nand]) for i in (1, 2)]
    for r in readers:
        r.wait_for_shell()
    refused(["--nand", nand], nand, "a writer beside two snapshots", tuple(held_by(r) for r in readers))
    for r in readers:
        r.leave()


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--top", required=True)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--nand", required=True)
    ARGS = ap.parse_args()
    built.need(ARGS.image)
    try:
        with tempfile.TemporaryDirectory(prefix="image-lock-") as work:
            check(work)
    finally:
        for b in BOARDS:
            if b.p.poll() is None:
                b.p.kill()
                b.p.wait()
    print("image lock: a second emulator was refused every image the first held; snapshots shared theirs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
