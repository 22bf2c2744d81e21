#!/usr/bin/env python3
"""An image of one's own whose tree or list is deleted while it stays
defined: the build of the other images still succeeds, saying in one line
which image it left out and which file to delete, and `make run` of that
image fails instead of booting its old file.  One image is made by `make
image` from a tree, which is deleted after the build has read it; the other
is defined from a list deleted before any build saw it, and a third from a
tree named through a symbolic link that outlives the tree.  All are dropped
again afterwards."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from own_images import drop_image, make_env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--tree", required=True)
    args = ap.parse_args()
    kernel = os.path.join(args.build, "kernel")
    env = make_env()
    failures = []

    def make(*words):
        return subprocess.run(["make", "-C", args.top, "--no-print-directory", "BUILD=" + args.build, "JOBS=2",
                               *words], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)

    def shown(r):
        return "status %d:\n%s%s" % (r.returncode, r.stdout[-3000:], r.stderr[-3000:])

    tree_name, list_name, link_name = ("image-gone-%d-%s" % (os.getpid(), k) for k in ("tree", "list", "link"))
    links = tempfile.mkdtemp(prefix="image-gone-links-")
    try:
        with tempfile.TemporaryDirectory(prefix="image-gone-") as tmp:
            tree = os.path.join(tmp, "tree")
            shutil.copytree(args.tree, tree, symlinks=True)
            r = make("image", "NAME=" + tree_name, "ROOT=" + tree)
            if r.returncode:
                print("FAIL: make image NAME=%s gave %s" % (tree_name, shown(r)))
                return 1
            listdir = os.path.join(tmp, "list")
            os.mkdir(listdir)
            shutil.copy(os.path.join(tree, "init"), listdir)
            own_list = os.path.join(listdir, "own.list")
            with open(own_list, "w") as f:
                f.write("dir /dev 0755 0 0\nnod /dev/console 0600 0 0 c 5 1\nfile /init init 0755 0 0\n")
            subprocess.run([sys.executable, os.path.join(args.top, "tools", "image-list.py"),
                            "--define", os.path.join(kernel, "user-images"), "--name", list_name, "--list", own_list],
                           check=True)
            link = os.path.join(links, "tree")
            os.symlink(tree, link)
            subprocess.run([sys.executable, os.path.join(args.top, "tools", "image-list.py"),
                            "--define", os.path.join(kernel, "user-images"), "--name", link_name, "--root", link],
                           check=True)
        # Every source is gone now; the link is left dangling.
        cases = [(tree_name, "tree " + tree), (list_name, "list " + own_list), (link_name, "tree " + link)]

        r = make("build")
        if r.returncode:
            failures.append("make build gave " + shown(r))
        for name, source in cases:
            line = "image: %s left out of the build, its %s is gone (delete %s to drop the image)" % (
                name, source, os.path.join(kernel, "user-images", name + ".cmake"))
            if r.stdout.count(line + "\n") != 1:
                failures.append("make build did not say once \"%s\":\n%s" % (line, r.stdout[-3000:]))
        if os.path.exists(os.path.join(kernel, "images", tree_name + ".elf")):
            failures.append("the old %s.elf is still there to be booted" % tree_name)

        r = make("run", "NAME=" + tree_name)
        if r.returncode == 0 or "Kernel panic" in r.stdout or "image: %s left out" % tree_name not in r.stdout:
            failures.append("make run NAME=%s booted or did not say why it could not: %s" % (tree_name, shown(r)))
    finally:
        drop_image(args.build, tree_name)
        drop_image(args.build, list_name)
        drop_image(args.build, link_name)
        shutil.rmtree(links, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
