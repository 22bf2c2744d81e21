#!/usr/bin/env python3
"""The working copy of the build's NAND image that `make run` boots, and
the images of a build tree that `make clean` must not remove under a board.

  nand-copy.py update BUILD   (make nand)
  nand-copy.py reset BUILD    (make reset-nand)
  nand-copy.py unused BUILD   (make clean, before it removes BUILD)

update: BUILD/nand.img is a copy of BUILD/rootfs.img (and its .chip) that
runs write in place.  BUILD/nand.img.from records which build image the
copy was made from and what the copy was like when made.  The copy is made
when it is missing and made again when the build's image is another one
than it was made from: the copy's own time says nothing, since every run
writes it.  A copy that runs wrote is first kept as BUILD/nand.img.old.  A
copy kept with what runs wrote is named in one line, with `make
reset-nand`.  A copy made before the record existed follows the build's
image when that is newer.
reset: removes the copy and its record.
unused: fails with a line for each image file under BUILD that a board
holds (an emulator's lock, which flock(1) and nandimg take too).

The copy is written only under the lock the emulator holds on an image it
runs on, so a board's image is never replaced or removed under it; a copy
left half made is made again next time.
"""
import fcntl
import os
import subprocess
import sys


def busy_line(image, why="give each board its own image"):
    kind = "NAND image" if os.path.exists(image + ".chip") else "image"
    return f"{kind} {image} is in use by another emulator ({why})"


def hold(path, create=False):
    """An open descriptor holding path's lock exclusively, None when path
    does not exist (and is not to be made); stops when a board has it."""
    try:
        fd = os.open(path, (os.O_RDWR | os.O_CREAT if create else os.O_RDONLY) | os.O_CLOEXEC, 0o644)
    except FileNotFoundError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        sys.exit(busy_line(path))
    return fd


def identity(path):
    """What tells one build of an image from another: the image's and its
    description's inode, size and time of change."""
    parts = []
    for p in (path, path + ".chip"):
        st = os.stat(p)
        parts.append(f"{st.st_ino}:{st.st_size}:{st.st_mtime_ns}")
    return " ".join(parts)


class Copy:
    def __init__(self, build):
        self.built = os.path.join(build, "rootfs.img")
        self.path = os.path.join(build, "nand.img")
        self.record = self.path + ".from"
        self.old = self.path + ".old"

    def present(self):
        return os.path.isfile(self.path) and os.path.isfile(self.path + ".chip")

    def made_from(self):
        """(the build image's identity, the copy's when made), or None
        without a record; a copy being made records "making"."""
        try:
            with open(self.record) as f:
                lines = f.read().splitlines()
        except OSError:
            return None
        return (lines + ["", ""])[:2]

    def note(self, built, copy):
        tmp = self.record + ".new"
        with open(tmp, "w") as f:
            f.write(f"{built}\n{copy}\n")
        os.replace(tmp, self.record)

    def update(self):
        if not os.path.isfile(self.built):
            return 0
        built = identity(self.built)
        made = self.made_from() if self.present() else None
        if self.present() and made is None:
            # Made before copies kept a record: by the times, as then.
            if os.stat(self.built).st_mtime_ns <= os.stat(self.path).st_mtime_ns:
                made = [built, "unknown"]
                self.note(*made)
        if made and made[0] == built:
            if made[1] != identity(self.path):
                print(f"NAND image {self.path} kept, with what earlier runs wrote to it "
                      f"(make reset-nand starts again from the build's {self.built})")
            return 0
        written = self.present() and made is not None and made[0] != "making" and made[1] != identity(self.path)
        held = hold(self.path, create=True)
        try:
            if written:
                old = hold(self.old, create=True)
                self.run("cp", self.path, self.old)
                self.run("cp", self.path + ".chip", self.old + ".chip")
                os.close(old)
            self.note("making", "")
            self.run("cp", self.built, self.path)
            self.run("cp", self.built + ".chip", self.path + ".chip")
            self.note(built, identity(self.path))
        except (OSError, subprocess.CalledProcessError) as e:
            for p in (self.path, self.path + ".chip", self.record):
                if os.path.exists(p):
                    os.remove(p)
            sys.exit(f"nand-copy: {self.path} not made: {e}")
        finally:
            os.close(held)
        if written:
            print(f"NAND image {self.path} made again from the build's new {self.built}; the copy runs "
                  f"had written is now {self.old}")
        else:
            print(f"NAND image {self.path} made from the build's {self.built}")
        return 0

    @staticmethod
    def run(*argv):
        # cp keeps the holes of a sparse image and writes an existing file
        # in place, under the lock held on it.
        subprocess.run(argv, check=True)

    def reset(self):
        held = hold(self.path)
        for p in (self.path, self.path + ".chip", self.record):
            if os.path.lexists(p):
                os.remove(p)
        if held is not None:
            os.close(held)
        return 0


def locked_inodes():
    """The inodes that flock(2) locks are held on, None when the kernel
    does not list them."""
    try:
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    inodes = set()
    for line in lines:
        words = line.split()
        if "FLOCK" in words:
            inodes.add(int(words[words.index("FLOCK") + 4].split(":")[2]))
    return inodes


def unused(build):
    """Fails naming every image under build that a board holds."""
    inodes = locked_inodes()
    busy = []
    for top, dirs, files in os.walk(build):
        for name in files:
            path = os.path.join(top, name)
            if name == ".lock" or not os.path.isfile(path) or os.path.islink(path):
                continue
            if inodes is not None and os.lstat(path).st_ino not in inodes:
                continue
            try:
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                image = path[:-len(".chip")] if path.endswith(".chip") and os.path.exists(path[:-5]) else path
                if image not in busy:
                    busy.append(image)
            finally:
                os.close(fd)
    for image in sorted(busy):
        print(busy_line(image, f"end its run before make clean; {build} is left as it was"), file=sys.stderr)
    return 1 if busy else 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("update", "reset", "unused"):
        sys.exit("usage: nand-copy.py update|reset|unused BUILD")
    what, build = sys.argv[1:]
    if what == "unused":
        return unused(build)
    copy = Copy(build)
    return copy.update() if what == "update" else copy.reset()


if __name__ == "__main__":
    sys.exit(main())
