#!/usr/bin/env python3
"""The mark the build leaves on the images it makes (its NAND images and
their descriptions).  Runs boot copies of them and image tools change
copies: an image the build made is the one it makes again only when its
inputs change, and the one every new working copy starts from, so nothing
but the build writes it.  The emulator (sim/src/image_file.h), nandimg and
make nand-image refuse to write a marked file.

The mark is an extended attribute of the file, so that every name of it
carries it: any spelling of the path, a symbolic or hard link, the build
tree moved or copied whole with cp -a.  A copy made by cp (without -a)
carries none.  Where the file system keeps no extended attributes, the
file's name is listed in .built-images in its directory instead, which
holds for its names there and symbolic links to them.

  builtimage.py unmark FILE...  before the build makes the files again
  builtimage.py mark FILE...    once it has made them
"""
import errno
import fcntl
import os
import sys

ATTR = "user.drelm.built"
LIST = ".built-images"
NO_ATTRS = (errno.ENOTSUP, errno.EOPNOTSUPP, errno.EPERM, errno.EACCES)


def _listed(path, edit=None):
    """Whether path's name is in the list beside it; edit(names) -> names
    rewrites the list under its lock."""
    real = os.path.realpath(path)
    where, name = os.path.split(real)
    listing = os.path.join(where, LIST)
    if edit is None:
        try:
            with open(listing) as f:
                return name in f.read().splitlines()
        except OSError:
            return False
    try:
        fd = os.open(listing, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError:
        if not os.path.exists(listing):
            return False
        raise
    with os.fdopen(fd, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        names = f.read().splitlines()
        new = edit(names, name)
        if new != names:
            f.seek(0)
            f.truncate()
            f.write("".join(n + "\n" for n in new))
    if not new:
        os.remove(listing)
    return True


def is_built(path):
    """Whether path is one of the build's own images, by any of its names."""
    try:
        os.getxattr(path, ATTR)
        return True
    except OSError as e:
        if e.errno not in NO_ATTRS + (errno.ENODATA, errno.ENOENT, errno.ENOTDIR):
            raise
    return _listed(path)


def refusal(path, what="image"):
    """The line that refuses to write a marked file."""
    return (f"{what} {path} is one of the build's own images, which only the build writes: "
            f"boot or change a copy of it (made with cp, not cp -a), or boot it with --snapshot")


def unmark(path):
    try:
        os.removexattr(path, ATTR)
    except OSError as e:
        if e.errno not in NO_ATTRS + (errno.ENODATA, errno.ENOENT, errno.ENOTDIR):
            raise
    if os.path.exists(os.path.join(os.path.dirname(os.path.realpath(path)), LIST)):
        _listed(path, lambda names, name: [n for n in names if n != name])


def mark(path):
    try:
        os.setxattr(path, ATTR, b"1")
        return
    except OSError as e:
        if e.errno not in NO_ATTRS:
            raise
    _listed(path, lambda names, name: names if name in names else names + [name])


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("unmark", "mark"):
        sys.exit("usage: builtimage.py unmark|mark FILE...")
    act = unmark if sys.argv[1] == "unmark" else mark
    for path in sys.argv[2:]:
        try:
            act(path)
        except OSError as e:
            sys.exit(f"builtimage: {e.filename or path}: {e.strerror}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
