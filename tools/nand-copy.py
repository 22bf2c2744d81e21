#!/usr/bin/env python3
"""The working copy of the build's NAND image that `make run` boots, and
the images of a build tree that `make clean` must not remove under a board.

  nand-copy.py update BUILD [--for IMAGE]   (make nand; make run, make debug)
  nand-copy.py reset BUILD                  (make reset-nand)
  nand-copy.py unused BUILD                 (make clean, before it removes BUILD)

update: BUILD/nand.img is a copy of BUILD/rootfs.img (and its .chip) that
runs write in place.  BUILD/nand.img.from records which build image the
copy was made from and what the copy was like when made.  The copy is made
when it is missing and made again when the build's image is another one
than it was made from: the copy's own time says nothing, since every run
writes it.  A copy that runs wrote (or one of unknown history) is kept
first, under the next free name of BUILD/nand.img.old, nand.img.old.1, ...
which the line saying so names.  A copy kept with what runs wrote is named
in one line, with `make reset-nand`.  A copy made before the record
existed is taken as made from the build's image when that is not newer.
With --for, only when IMAGE is the copy (the image a run boots), and
without the line of a kept copy that a board holds (the run's emulator
refuses it, naming the board).
A copy can also be an image of one's own, which make nand-image made in
its place (tools/nand-root.py, through Copy.adopt): its record names the
tree, the lines that keep it say so, and it is kept too when a new build's
image replaces it.
reset: removes the copy and its record (saved copies stay), saying in one
line what it removed, whether runs had written to it, and what it kept.
unused: fails with a line for each image file under BUILD that a board
holds (an emulator's lock, which flock(1) and nandimg take too).

The new copy is made beside the old one and takes its place by a rename,
under the lock the emulator holds on an image it runs on: a board's image
is never replaced or removed under it, a copy is never half made, and the
copy runs wrote stays where it was until it is kept under its saved name.
The build's image is read under a shared lock, so a build writing it
(nandimg import, which holds it exclusively) is waited for.
"""
import errno
import fcntl
import os
import re
import subprocess
import sys

from imagelock import busy_line, emulator_holding, hold, try_lock


class Refused(Exception):
    pass


def identity(path, need_chip=True):
    """What tells one build (or one state) of an image from another: the
    image's and its description's inode, size and time of change (ctime,
    which nothing can set back, unlike the time of modification)."""
    parts = []
    for p in (path, path + ".chip"):
        try:
            st = os.stat(p)
        except FileNotFoundError:
            if need_chip or p == path:
                raise Refused(f"{p} is missing")
            parts.append("-")
            continue
        parts.append(f"{st.st_ino}:{st.st_size}:{st.st_ctime_ns}")
    return " ".join(parts)


def same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.realpath(a) == os.path.realpath(b)


class Copy:
    def __init__(self, build):
        self.build = build
        self.built = os.path.join(build, "rootfs.img")
        self.path = os.path.join(build, "nand.img")
        self.record = self.path + ".from"
        self.new = self.path + ".new"
        self.saved = self.path + ".old"
        self.for_run = False

    def held(self):
        """Whether another process holds the copy's lock, either way."""
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return False
        try:
            return not try_lock(fd)
        finally:
            os.close(fd)

    def made_from(self):
        """(the build image's identity, the copy's when made, the tree of
        one's own it was made from or ""), or None without a record."""
        try:
            with open(self.record) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        lines = (lines + ["", "", ""])[:3]
        lines[2] = lines[2][len("tree "):] if lines[2].startswith("tree ") else ""
        return lines

    def note(self, built, copy, tree=""):
        tmp = self.record + ".new"
        with open(tmp, "w") as f:
            f.write(f"{built}\n{copy}\n" + (f"tree {tree}\n" if tree else ""))
        os.replace(tmp, self.record)

    def holds_more(self):
        """Whether the copy holds what the build's image does not: what
        runs wrote to it, a tree of one's own, or an unknown history."""
        made = self.made_from()
        if made is None or made[1] == "unknown" or made[2]:
            return True
        try:
            return made[1] != identity(self.path, need_chip=False)
        except Refused:
            return True

    def plan(self):
        """What update is to do: ("keep", written) or ("make", save), and
        the build image's identity."""
        built = identity(self.built)
        if not os.path.isfile(self.path):
            return ("make", False), built
        made = self.made_from()
        copy = identity(self.path, need_chip=False)
        if made is None:
            # Made before copies kept a record: by the times, as then.  What
            # runs wrote to it since is not known, so it counts as written.
            if os.stat(self.built).st_mtime_ns > os.stat(self.path).st_mtime_ns:
                return ("make", True), built
            self.note(built, "unknown")
            return ("keep", True), built
        written = made[1] != copy
        # A copy made from a tree of one's own is kept when the build's
        # image replaces it, written to or not.
        return (("keep", written) if made[0] == built else ("make", written or bool(made[2]))), built

    def kept(self, written):
        tree = (self.made_from() or ["", "", ""])[2]
        # A run on a copy another board holds is refused by its emulator,
        # with the line that names the board: this one would only mislead.
        if (written or tree) and self.for_run and self.held():
            return 0
        if tree:
            # Said each time: the run boots no image of the build.
            print(f"NAND image {self.path} kept: made by make nand-image from {tree}"
                  f"{', with what runs wrote to it since' if written else ''}, not from the build's image "
                  f"(make reset-nand starts again from the build's {self.built})")
        elif written:
            print(f"NAND image {self.path} kept, with what earlier runs wrote to it "
                  f"(make reset-nand starts again from the build's {self.built})")
        return 0

    def update(self):
        if not os.path.isfile(self.built):
            return 0
        (what, arg), _ = self.plan()
        if what == "keep":
            return self.kept(arg)
        # A change: under the locks, and from a fresh look.
        self.lock_tree()
        hold(self.path)  # held, as the others, until the copy is made
        built = os.open(self.built, os.O_RDONLY | os.O_CLOEXEC)
        if not try_lock(built, fcntl.LOCK_SH):
            # A board on the build's image itself would hold it for good.
            if emulator_holding(self.built):
                sys.exit(busy_line(self.built, "boot copies of the build's image, not the image itself"))
            print(f"waiting for the build to finish writing {self.built}", flush=True)
            fcntl.flock(built, fcntl.LOCK_SH)
        (what, arg), ident = self.plan()
        if what == "keep":
            return self.kept(arg)
        return self.make(ident, arg)

    def lock_tree(self):
        """Holds the build tree's lock of the copy (one make nand, or make
        nand-image of the copy, at a time) until this process ends."""
        lock = os.open(self.build, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        if not try_lock(lock):
            print(f"waiting for another make nand in {self.build} to finish", flush=True)
            fcntl.flock(lock, fcntl.LOCK_EX)

    def make(self, ident, save):
        had = os.path.lexists(self.path)
        made = self.made_from()
        not_made = f"NAND image {self.path} not made{' again' if had else ''}"
        as_it_was = f"; the copy {self.path} is as it was" if had else ""
        # Made under a name of its own, held as a board's image would be.
        try:
            for p in (self.new, self.new + ".chip"):
                if os.path.lexists(p):
                    os.remove(p)
            new = os.open(self.new, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            fcntl.flock(new, fcntl.LOCK_EX)
            # Every run of erased pages (zero bytes in the file) becomes a
            # hole, whether or not the build's image has it as one.
            for src, dst in ((self.built, self.new), (self.built + ".chip", self.new + ".chip")):
                r = subprocess.run(["cp", "--sparse=always", src, dst], stderr=subprocess.PIPE, text=True)
                if r.returncode:
                    raise Refused(r.stderr.strip() or f"cp {src} {dst} failed")
        except (OSError, Refused) as e:
            self.drop_new()
            sys.exit(f"{not_made}: {why(e)}{as_it_was}")
        saved = None
        if save:
            try:
                saved = self.save()
            except OSError as e:
                self.drop_new()
                sys.exit(f"{not_made}: the copy runs wrote could not be kept ({why(e)}){as_it_was}")
        try:
            os.replace(self.new, self.path)
        except OSError as e:
            self.drop_new()
            for p in (saved, saved and saved + ".chip"):
                if p and os.path.lexists(p):
                    os.remove(p)  # a second name of the copy, which stays
            sys.exit(f"{not_made}: {why(e)}{as_it_was}")
        try:
            os.replace(self.new + ".chip", self.path + ".chip")
            self.note(ident, identity(self.path))
        except (OSError, Refused) as e:
            # The image is the new one; without its record it is made
            # again next time, the copy runs wrote is kept by then.
            sys.exit(f"NAND image {self.path} left without its record: {why(e)} (make reset-nand "
                     f"makes it again){'; the copy runs wrote is ' + saved if saved else ''}")
        if saved:
            print(f"NAND image {self.path} made again from the build's new {self.built}; {self.what_was(made)} "
                  f"is kept as {saved} (boot it with make run NAND={saved}; delete it when done)")
        elif had:
            print(f"NAND image {self.path} made again from the build's new {self.built}")
        else:
            print(f"NAND image {self.path} made from the build's {self.built}")
        return 0

    @staticmethod
    def what_was(made):
        """The copy as a saved one is named."""
        if made and made[2]:
            return f"the copy made by make nand-image from {made[2]}"
        return "the copy runs had written"

    def adopt(self, tree, make_into):
        """Puts an image of one's own in the copy's place (make nand-image
        NAND=BUILD/nand.img), under the locks make nand takes:
        make_into(path) makes it under the copy's name of work, and the copy
        is kept under its next saved name first unless the build's image
        holds all it does, as when a new build's image replaces it.  Returns
        that name (or None) and the copy's record as it was."""
        self.lock_tree()
        hold(self.path)
        had = os.path.lexists(self.path)
        made = self.made_from()
        for p in (self.new, self.new + ".chip"):
            if os.path.lexists(p) and not os.path.isdir(p):
                os.remove(p)
        try:
            make_into(self.new)
        except BaseException:
            self.drop_new()
            raise
        try:
            built = identity(self.built)
        except Refused:
            built = "-"  # made again from the build's image once it has one
        not_made = f"{self.path} not made from {tree}{f'; the copy {self.path} is as it was' if had else ''}"
        saved = None
        if had and self.holds_more():
            try:
                saved = self.save()
            except OSError as e:
                self.drop_new()
                sys.exit(f"nand-root: {not_made}: {self.what_was(made)} could not be kept ({why(e)})")
        try:
            os.replace(self.new, self.path)
        except OSError as e:
            self.drop_new()
            for p in (saved, saved and saved + ".chip"):
                if p and os.path.lexists(p):
                    os.remove(p)  # a second name of the copy, which stays
            sys.exit(f"nand-root: {not_made}: {why(e)}")
        try:
            os.replace(self.new + ".chip", self.path + ".chip")
            self.note(built, identity(self.path), tree)
        except (OSError, Refused) as e:
            kept = f"; {self.what_was(made)} is {saved}" if saved else ""
            sys.exit(f"nand-root: {self.path} left without its record: {why(e)} (make reset-nand "
                     f"makes it again from the build's image){kept}")
        return saved, made

    def drop_new(self):
        for p in (self.new, self.new + ".chip"):
            try:
                if os.path.lexists(p) and not os.path.isdir(p):
                    os.remove(p)
            except OSError:
                pass

    def save(self):
        """Gives the copy (and its description) the next saved name, as a
        second name of the same file: no room needed, and nothing written
        over.  Returns the name."""
        base = os.path.basename(self.saved)
        taken = [-1]
        for name in os.listdir(self.build):
            m = re.fullmatch(re.escape(base) + r"(?:\.(\d+))?(?:\.chip)?", name)
            if m:
                taken.append(int(m.group(1) or 0))
        n = max(taken) + 1
        while True:
            name = self.saved if n == 0 else f"{self.saved}.{n}"
            try:
                os.link(self.path, name)
            except FileExistsError:
                n += 1
                continue
            if os.path.exists(self.path + ".chip"):
                try:
                    os.link(self.path + ".chip", name + ".chip")
                except OSError as e:
                    os.remove(name)
                    if e.errno != errno.EEXIST:
                        raise
                    n += 1
                    continue
            return name

    def reset(self):
        if not os.path.isdir(self.build):
            sys.exit(f"make reset-nand: BUILD={self.build} is no build tree "
                     f"({'not a directory' if os.path.exists(self.build) else 'no such directory'})")
        held = hold(self.path)
        if held is None:
            said = f"no NAND image {self.path} to remove"
        else:
            made = self.made_from()
            try:
                written = None if made is None or made[1] == "unknown" else \
                    made[1] != identity(self.path, need_chip=False)
            except Refused:
                written = None
            tree = f" made by make nand-image from {made[2]}" if made and made[2] else ""
            said = f"NAND image {self.path}{tree} removed" + {
                True: ", with what runs wrote to it", False: " (no run had written to it)",
                None: ", with whatever runs wrote to it"}[written]
        for p in (self.path, self.path + ".chip", self.record, self.new, self.new + ".chip"):
            if os.path.lexists(p) and not os.path.isdir(p):
                os.remove(p)
        if held is not None:
            os.close(held)
        if os.path.isfile(self.built):
            said += f"; the next make run starts from the build's {self.built}"
        else:
            said += f"; the next make run makes it once the build has made {self.built}"
        saved = sorted((n for n in os.listdir(self.build)
                        if re.fullmatch(re.escape(os.path.basename(self.saved)) + r"(\.\d+)?", n)
                        and os.path.isfile(os.path.join(self.build, n))),
                       key=lambda n: int(n.rpartition(".")[2]) if n[-1].isdigit() else 0)
        if saved:
            said += f"; kept: the copies saved earlier, {', '.join(os.path.join(self.build, n) for n in saved)}"
        print(said)
        return 0


def why(e):
    if isinstance(e, OSError) and e.filename:
        return f"{e.filename}: {e.strerror}"
    return str(e)


def unused(build):
    """Fails naming every image under build that a board holds: each file
    is probed, since the kernel's list of locks names files by an inode
    that some file systems (overlays) do not show."""
    busy = []
    for top, dirs, files in os.walk(build):
        for name in files:
            path = os.path.join(top, name)
            if name == ".lock" or os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                if not try_lock(fd):
                    image = path[:-len(".chip")] if path.endswith(".chip") and os.path.exists(path[:-5]) else path
                    if image not in busy:
                        busy.append(image)
            finally:
                os.close(fd)
    for image in sorted(busy):
        print(busy_line(image, f"end its run before make clean; {build} is left as it was"), file=sys.stderr)
    return 1 if busy else 0


def main():
    args = sys.argv[1:]
    if len(args) not in (2, 4) or args[0] not in ("update", "reset", "unused") or \
            (len(args) == 4 and (args[0] != "update" or args[2] != "--for")):
        sys.exit("usage: nand-copy.py update BUILD [--for IMAGE] | reset BUILD | unused BUILD")
    what, build = args[:2]
    if what == "unused":
        return unused(build)
    copy = Copy(build)
    if what == "reset":
        return copy.reset()
    if len(args) == 4:
        if not same_file(args[3], copy.path):
            return 0
        copy.for_run = True
    try:
        return copy.update()
    except Refused as e:
        sys.exit(f"NAND image {copy.path} not brought up to date: the build's image is not whole, {e} "
                 f"(make build makes it again)")


if __name__ == "__main__":
    sys.exit(main())
