#!/usr/bin/env python3
"""An image and its description named through symbolic links: `nandimg
create`, `nandimg import --chip` and `make nand-image` write where the
links lead, so the links stay links and the files they name stay one image
with its own description, read alike through either name; a description
beside a link to the image (no link itself) is written there; a pair of
links that lead to other places than one image and its description is
refused in one line, nothing written.

  linked_pair_test.py --top SOURCE-DIR --nandimg NANDIMG --tree ROOT-TREE

make runs on a scratch build tree holding only the tool, with the build
step left out.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from own_images import make_env

# The chips' names as their descriptions give them.
K9F1G08 = "name Samsung K9F1G08U0A"
NAND512 = "name ST NAND512W3A"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--tree", required=True)
    args = ap.parse_args()
    failures = []

    def check(what, ok):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="linked-pair-") as scratch:
        build = os.path.join(scratch, "build")
        os.makedirs(os.path.join(build, "tools"))
        os.symlink(os.path.abspath(args.nandimg), os.path.join(build, "tools", "nandimg"))
        data = os.path.join(scratch, "data.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(4 * 2048))

        def run(*argv):
            return subprocess.run(argv, cwd=scratch, env=make_env(), stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=120)

        def nandimg(*argv):
            return run(args.nandimg, *argv)

        def chip_of(image):
            r = nandimg("info", image)
            return next((line for line in r.stdout.splitlines() if line.startswith("name ")), r.stderr.strip())

        # How each way of writing an image is run on a name, and the chip it
        # leaves there.
        writers = [
            ("nandimg create --chip nand512w3a", lambda img: nandimg("create", img, "--chip", "nand512w3a"), NAND512),
            ("nandimg import --chip", lambda img: nandimg("import", img, data, "--chip", "k9f1g08"), K9F1G08),
            ("make nand-image", lambda img: run("make", "-C", args.top, "--no-print-directory", "-o", "product",
                                                "BUILD=" + build, "nand-image", "ROOT=" + args.tree,
                                                "NAND=" + os.path.join(scratch, img)),
             K9F1G08),
        ]
        for what, write, chip in writers:
            # Each starts from an image of another chip than the one it makes.
            for d in ("real", "away", "other"):
                os.makedirs(os.path.join(scratch, d), exist_ok=True)
            for name in ("link.img", "link.img.chip", "split.img", "split.img.chip", "beside.img",
                         "beside.img.chip"):
                if os.path.lexists(os.path.join(scratch, name)):
                    os.remove(os.path.join(scratch, name))
            old = "--chip", "k9f1g08" if chip == NAND512 else "nand512w3a"
            for image in ("real/my.img", "other/x.img", "away/beside.img"):
                nandimg("create", image, *old)
            before = chip_of("real/my.img")

            # A pair of links to one image and its description.
            os.symlink("real/my.img", os.path.join(scratch, "link.img"))
            os.symlink("real/my.img.chip", os.path.join(scratch, "link.img.chip"))
            r = write("link.img")
            links = [os.path.islink(os.path.join(scratch, n)) for n in ("link.img", "link.img.chip")]
            check(f"{what} link.img: status {r.returncode}, links kept {links}, real/my.img {chip_of('real/my.img')!r}"
                  f" (was {before!r}), link.img {chip_of('link.img')!r}, want {chip!r}:\n{r.stdout}{r.stderr}",
                  r.returncode == 0 and all(links) and chip_of("real/my.img") == chip_of("link.img") == chip)
            check(f"{what} link.img left files beside the links: {sorted(os.listdir(scratch))}",
                  not [n for n in os.listdir(scratch) if n.startswith(".")])

            # Links to an image and to another image's description: refused.
            os.symlink("real/my.img", os.path.join(scratch, "split.img"))
            os.symlink("other/x.img.chip", os.path.join(scratch, "split.img.chip"))
            states = {p: chip_of(p) for p in ("real/my.img", "other/x.img")}
            r = write("split.img")
            said = [line for line in r.stderr.splitlines() if not line.startswith("make")]
            check(f"{what} split.img: status {r.returncode}, said {said}",
                  r.returncode != 0 and len(said) == 1 and "are links that lead to different places" in said[0])
            check(f"{what} split.img wrote through its links: {states} before, now "
                  f"{ {p: chip_of(p) for p in states} }", all(chip_of(p) == c for p, c in states.items()))

            # A link to the image with its description beside the link: the
            # description the link's name has is the one written.
            os.symlink("away/beside.img", os.path.join(scratch, "beside.img"))
            with open(os.path.join(scratch, "away", "beside.img.chip")) as f, \
                    open(os.path.join(scratch, "beside.img.chip"), "w") as g:
                g.write(f.read())
            r = write("beside.img")
            check(f"{what} beside.img: status {r.returncode}, link kept {os.path.islink(os.path.join(scratch, 'beside.img'))},"
                  f" beside.img {chip_of('beside.img')!r}, want {chip!r}:\n{r.stdout}{r.stderr}",
                  r.returncode == 0 and os.path.islink(os.path.join(scratch, "beside.img"))
                  and chip_of("beside.img") == chip)

    for f in failures:
        print("FAIL: " + f)
    print(f"linked pairs: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
