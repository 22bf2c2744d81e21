#!/usr/bin/env python3
"""The README's worked example of a program of one's own, run as written:
its shell lines (section "Compiling a program") compile a program with the
tests' runtime, make an image around it and boot it, then make a NAND root
image of the same tree and boot the product image from it.  The lines run
in bash from the top of the checkout with a home directory of their own;
`make` gets this build tree and a name of its own for the image.  A program
rebuilt into the tree is then picked up by the next `make run`.  The image
is dropped again afterwards."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

from own_images import drop_image, make_env

SECTION = ("### Compiling a program\n", "\n### ")
PANIC = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def code_blocks(top):
    with open(os.path.join(top, "README.md")) as f:
        text = f.read()
    start = text.index(SECTION[0])
    section = text[start:text.index(SECTION[1], start + len(SECTION[0]))]
    # A block is a run of lines indented by four spaces; blank lines inside
    # it (the here-document's) belong to it.
    return re.findall(r"(?:^(?:    .*)?\n)+", section, re.M)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    name = "own-program-%d" % os.getpid()
    blocks = [b for b in code_blocks(args.top) if b.strip()]
    script = "".join(re.sub(r"^    ", "", b, flags=re.M) for b in blocks)
    for needed in ("make image NAME=hello ", "make run NAME=hello\n", "make nand-image ", "make run NAND="):
        if needed not in script:
            print("FAIL: the README's example has no \"%s\":\n%s" % (needed.strip(), script))
            return 1

    env = make_env()
    prelude = ('make() { local a=(); for x in "$@"; do [ "$x" = NAME=hello ] && x=NAME=%s; a+=("$x"); done; '
               'command make --no-print-directory BUILD=%s JOBS=2 "${a[@]}"; }\n' % (name, args.build))
    try:
        with tempfile.TemporaryDirectory(prefix="own-program-") as home:
            env["HOME"] = home
            run = subprocess.run(["bash", "-e", "-c", prelude + script], cwd=args.top, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
            out = run.stdout
            want = ["hello from /init, pid 1", PANIC, "hello from /sbin/init, pid 1", PANIC]
            at = 0
            for w in want:
                at = out.find(w, at)
                if at < 0:
                    break
                at += len(w)
            if run.returncode or at < 0:
                print("FAIL: the README's example gave status %d, wanting %s in order:\n%s\n%s" %
                      (run.returncode, want, out[-4000:], run.stderr[-4000:]))
                return 1

            # The program rebuilt with another greeting: the next run has it.
            init = os.path.join(home, "hello", "tree", "init")
            with open(init, "rb") as f:
                exe = f.read()
            with open(init, "wb") as f:
                f.write(exe.replace(b"hello from", b"howdy from"))
            run = subprocess.run(["bash", "-e", "-c", prelude + "make run NAME=hello\n"], cwd=args.top, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
            if run.returncode or "howdy from /init, pid 1" not in run.stdout:
                print("FAIL: make run did not pick up the rebuilt program (status %d):\n%s\n%s" %
                      (run.returncode, run.stdout[-4000:], run.stderr[-4000:]))
                return 1
        print("own program: the README's example ran as written")
        return 0
    finally:
        drop_image(args.build, name)


if __name__ == "__main__":
    sys.exit(main())
