#!/usr/bin/env python3
"""An image and its description named through symbolic links: `nandimg
create`, `nandimg import --chip` and `make nand-image` write where the
links lead, so the links stay links and the files they name stay one image
with its own description, read alike through either name; links that lead
nowhere yet are made through too, and stay when the image cannot be made
there, what was made there removed; a description
beside a link to the image (no link itself) is written there when the
image's file has none of its own, and refused when it has; a pair of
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
                         "beside.img.chip", "both.img", "both.img.chip", "new.img", "new.img.chip",
                         "real/new.img", "real/new.img.chip", "broken.img", "broken.img.chip"):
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

            # A pair of links to an image not made yet: made where they lead;
            # where that cannot be (no such directory), refused with the
            # links kept.
            for name, to, made in (("new", "real/new.img", True), ("broken", "gone/new.img", False)):
                os.symlink(to, os.path.join(scratch, name + ".img"))
                os.symlink(to + ".chip", os.path.join(scratch, name + ".img.chip"))
                r = write(name + ".img")
                links = [os.path.islink(os.path.join(scratch, name + n)) for n in (".img", ".img.chip")]
                check(f"{what} {name}.img -> {to}: status {r.returncode}, links kept {links}, {to} "
                      f"{chip_of(to) if made else os.path.lexists(os.path.join(scratch, to))!r}, want "
                      f"{chip if made else False!r}:\n{r.stdout}{r.stderr}",
                      (r.returncode == 0) == made and all(links)
                      and (chip_of(to) == chip_of(name + ".img") == chip if made
                           else not os.path.lexists(os.path.join(scratch, "gone"))))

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

            # A link to the image with its description beside the link (the
            # image's file has none of its own): the description the link's
            # name has is the one written.
            os.symlink("away/beside.img", os.path.join(scratch, "beside.img"))
            os.rename(os.path.join(scratch, "away", "beside.img.chip"), os.path.join(scratch, "beside.img.chip"))
            r = write("beside.img")
            check(f"{what} beside.img: status {r.returncode}, link kept {os.path.islink(os.path.join(scratch, 'beside.img'))},"
                  f" beside.img {chip_of('beside.img')!r}, want {chip!r}:\n{r.stdout}{r.stderr}",
                  r.returncode == 0 and os.path.islink(os.path.join(scratch, "beside.img"))
                  and chip_of("beside.img") == chip)

            # The same, but the image's file keeps a description of its own
            # too: written beside the link, that one would go on naming the
            # old chip, so it is refused, nothing written.
            os.symlink("other/x.img", os.path.join(scratch, "both.img"))
            with open(os.path.join(scratch, "other", "x.img.chip")) as f, \
                    open(os.path.join(scratch, "both.img.chip"), "w") as g:
                g.write(f.read())
            before = chip_of("other/x.img")
            r = write("both.img")
            said = [line for line in r.stderr.splitlines() if not line.startswith("make")]
            check(f"{what} both.img: status {r.returncode}, said {said}, other/x.img {chip_of('other/x.img')!r}"
                  f" (was {before!r})",
                  r.returncode != 0 and len(said) == 1 and "whose description" in said[0]
                  and chip_of("other/x.img") == before)

        # Links to no file yet, and an import that fails once the image is
        # made (its data begin past the chip's end): what it made where they
        # lead is removed, the links are kept.
        os.symlink("real/half.img", os.path.join(scratch, "half.img"))
        os.symlink("real/half.img.chip", os.path.join(scratch, "half.img.chip"))
        r = nandimg("import", "half.img", data, "--chip", "k9f1g08", "--offset", str(128 << 20))
        left = sorted(n for n in os.listdir(os.path.join(scratch, "real")) if n.startswith(("half", ".")))
        links = [os.path.islink(os.path.join(scratch, n)) for n in ("half.img", "half.img.chip")]
        check(f"import half.img past the chip's end: status {r.returncode}, links kept {links}, left in real/ {left}:"
              f"\n{r.stderr}", r.returncode != 0 and all(links) and not left and "do not fit" in r.stderr)

    for f in failures:
        print("FAIL: " + f)
    print(f"linked pairs: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
