#!/usr/bin/env python3
"""An image of one's own whose tree or list is deleted while it stays
defined: the build of the other images still succeeds, saying in one line
which image it left out and which file to delete, and `make run` of that
image fails instead of booting its old file.  One image is made by `make
image` from a tree, which is deleted after the build has read it; the other
is defined from a list deleted before any build saw it, and a third from a
tree named through a symbolic link that outlives the tree.  The same for
trees that are there but no longer pass the check: one made by `make
image` whose /init is then removed (its image comes back once the /init
does), one defined from a tree given a name with a blank before any build
saw it; and for a definition whose name the build has for one of its own
images, which `make image` refuses without a word of a file to delete.  An
image whose definition is deleted is dropped, its file with it, and not
booted (the build's own image of a name a definition took stays).
`make run` of an image left out stops with the build's line saying why,
before any link step and without starting the emulator, and so it does,
in a line of its own, for a name of no image of the build; it leaves the
build's working copy of the NAND image alone.  All are dropped again
afterwards."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from own_images import copy_untouched, drop_image, make_env

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--tree", required=True)
    args = ap.parse_args()
    built.need(args.tree)
    kernel = os.path.join(args.build, "kernel")
    env = make_env()
    failures = []

    def make(*words):
        return subprocess.run(["make", "-C", args.top, "--no-print-directory", "BUILD=" + args.build, "JOBS=2",
                               *words], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=600)

    def define(name, *source):
        """Defines an image as `make image` does, without building it."""
        subprocess.run([sys.executable, os.path.join(args.top, "tools", "image-list.py"),
                        "--define", os.path.join(kernel, "user-images"), "--name", name, *source], check=True)

    def shown(r):
        return "status %d:\n%s%s" % (r.returncode, r.stdout[-3000:], r.stderr[-3000:])

    tree_name, list_name, link_name, noinit_name, blank_name = (
        "image-gone-%d-%s" % (os.getpid(), k) for k in ("tree", "list", "link", "noinit", "blank"))
    taken = os.path.join(kernel, "user-images", "user-fs.cmake")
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
            define(list_name, "--list", own_list)
            link = os.path.join(links, "tree")
            os.symlink(tree, link)
            define(link_name, "--root", link)
        # Every source is gone now; the link is left dangling.
        cases = [(tree_name, "its tree %s is gone" % tree), (list_name, "its list %s is gone" % own_list),
                 (link_name, "its tree %s is gone" % link)]

        # Trees that are there but fail the check, and a name taken.
        noinit = os.path.join(links, "noinit")
        shutil.copytree(args.tree, noinit, symlinks=True)
        r = make("image", "NAME=" + noinit_name, "ROOT=" + noinit)
        if r.returncode:
            print("FAIL: make image NAME=%s gave %s" % (noinit_name, shown(r)))
            return 1
        os.rename(os.path.join(noinit, "init"), os.path.join(links, "init"))
        blank = os.path.join(links, "blank")
        shutil.copytree(args.tree, blank, symlinks=True)
        define(blank_name, "--root", blank)
        with open(os.path.join(blank, "etc", "a name"), "w") as f:
            f.write("blank\n")
        cases += [(noinit_name, "%s has no /init: the kernel runs /init as the first program" % noinit),
                  (blank_name, "%s: a name with blanks cannot go into the archive list" % os.path.join(blank, "etc", "a name"))]
        define("user-fs", "--root", args.tree)
        cases.append(("user-fs", "its name is one of the build's own targets"))

        r = make("build")
        if r.returncode:
            failures.append("make build gave " + shown(r))
        for name, why in cases:
            line = "image: %s left out of the build%s %s (delete %s to drop the image)" % (
                name, ":" if name in (noinit_name, blank_name) else ",", why,
                os.path.join(kernel, "user-images", name + ".cmake"))
            if r.stdout.count(line + "\n") != 1:
                failures.append("make build did not say once \"%s\":\n%s" % (line, r.stdout[-3000:]))
        for name in (tree_name, noinit_name, blank_name):
            if os.path.exists(os.path.join(kernel, "images", name + ".elf")):
                failures.append("the old %s.elf is there to be booted" % name)
        if not os.path.exists(os.path.join(kernel, "images", "user-fs.elf")):
            failures.append("a definition of one's own removed the build's user-fs.elf")
        os.remove(taken)

        # The tree passes again: the image is back.
        os.rename(os.path.join(links, "init"), os.path.join(noinit, "init"))
        r = make("build")
        if r.returncode or "image: %s left out" % noinit_name in r.stdout or \
                not os.path.exists(os.path.join(kernel, "images", noinit_name + ".elf")):
            failures.append("the image whose /init came back was not made again: " + shown(r))
        if not os.path.exists(os.path.join(kernel, "images", "user-fs.elf")):
            failures.append("dropping a definition of one's own named user-fs removed the build's user-fs.elf")

        # Its definition deleted: the image is dropped, not booted.
        os.remove(os.path.join(kernel, "user-images", noinit_name + ".cmake"))
        with copy_untouched(args.build, failures):
            r = make("run", "NAME=" + noinit_name)
        dropped = "image: %s dropped, its definition %s is gone" % (
            noinit_name, os.path.join(kernel, "user-images", noinit_name + ".cmake"))
        if r.returncode == 0 or "Kernel panic" in r.stdout or dropped not in r.stdout + r.stderr or \
                os.path.exists(os.path.join(kernel, "images", noinit_name + ".elf")):
            failures.append("make run NAME=%s after its definition was deleted: %s" % (noinit_name, shown(r)))

        # A new image may not take a name of the build's: refused, with
        # nothing left to delete.
        r = make("image", "NAME=user-fs", "ROOT=" + noinit)
        said = r.stdout + r.stderr
        if r.returncode == 0 or "the name user-fs is taken by one of the build's own targets" not in said or \
                taken in said or os.path.exists(taken):
            failures.append("make image NAME=user-fs: %s" % shown(r))

        # (the name, what the line says)
        for name, said in ((tree_name, "image: %s left out of the build, its tree %s is gone" % (tree_name, tree)),
                           (blank_name, "image: %s left out of the build: %s: a name with blanks" % (
                               blank_name, os.path.join(blank, "etc", "a name"))),
                           ("image-gone-none", "run: the build has no image image-gone-none"),
                           ("tsh", "run: tsh is one of the build's programs, not an image")):
            with copy_untouched(args.build, failures):
                r = make("run", "NAME=" + name)
            out = r.stdout + r.stderr
            if r.returncode == 0 or "Kernel panic" in out or said not in out or "Linking" in out \
                    or "cannot open" in out or "qsim" in out:
                failures.append("make run NAME=%s booted or did not say why it could not: %s" % (name, shown(r)))
    finally:
        drop_image(args.build, tree_name)
        drop_image(args.build, list_name)
        drop_image(args.build, link_name)
        drop_image(args.build, noinit_name)
        drop_image(args.build, blank_name)
        if os.path.exists(taken):
            os.remove(taken)
        shutil.rmtree(links, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
