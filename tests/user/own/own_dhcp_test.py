#!/usr/bin/env python3
"""The README's example of an image of one's own that asks DHCP for its
address at boot, run as written: its two lines, `make image ... ip=dhcp` and
`make run ...`, in bash from the top of the checkout, with this build tree,
a name of its own for the image and, for the README's "dir", a tree whose
/init checks the lease the kernel took.  The run must print
"IP-Config: Complete:" before /init runs, and /init must find the address
set.  The image is dropped again afterwards."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from own_images import drop_image, in_order, make_env, readme_make

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

PANIC = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def readme_lines(top):
    """The code block of the README that holds the ip=dhcp example."""
    with open(os.path.join(top, "README.md")) as f:
        text = f.read()
    for block in re.findall(r"(?:^    .*\n)+", text, re.M):
        if "ip=dhcp" in block:
            return re.sub(r"^    ", "", block, flags=re.M)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--program", required=True, help="the /init that checks the lease")
    args = ap.parse_args()
    built.need(args.program)
    script = readme_lines(args.top)
    if not script or "make image NAME=mine ROOT=dir " not in script or "make run NAME=mine" not in script:
        print("FAIL: the README has no block with \"make image NAME=mine ROOT=dir ... ip=dhcp\" "
              "and \"make run NAME=mine\":\n%s" % script)
        return 1
    name = "own-dhcp-%d" % os.getpid()
    try:
        with tempfile.TemporaryDirectory(prefix="own-dhcp-") as work:
            tree = os.path.join(work, "tree")
            for d in ("dev", "proc"):
                os.makedirs(os.path.join(tree, d))
            shutil.copy(args.program, os.path.join(tree, "init"))
            os.chmod(os.path.join(tree, "init"), 0o755)
            prelude = readme_make(args.build, {"NAME=mine": "NAME=" + name, "ROOT=dir": "ROOT=" + tree})
            run = subprocess.run(["bash", "-e", "-c", prelude + script], cwd=args.top, env=make_env(),
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    finally:
        drop_image(args.build, name)
    out = run.stdout
    want = ["IP-Config: Complete:", "ipconfig tests: start", "ipconfig tests: 2 passed, 0 failed", PANIC]
    if run.returncode or not in_order(out, want):
        print("FAIL: the README's lines\n%sgave status %d, wanting %s in order:\n%s\n%s" %
              (script, run.returncode, want, out[-4000:], run.stderr[-4000:]))
        return 1
    print("own dhcp: the README's example ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
