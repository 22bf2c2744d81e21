"""What the tests of `make image` and its users share: the environment for a
make run from inside a test, a `make` for the README's lines run in bash,
the check of a run's output, the removal of an image of one's own from the
build tree once the test is done with it, and the check that runs of such
images leave the build's working copy of the NAND image alone."""
import contextlib
import fcntl
import glob
import os
import shlex
import shutil
import sys


def make_env():
    """The environment without the settings of a make that runs the test."""
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}


def readme_make(build, words):
    """A bash function `make` that the README's lines call: the test's
    build tree, and each word of WORDS (NAME=hello, ROOT=dir) in place of
    the README's."""
    cases = "".join("%s) x=%s;; " % (shlex.quote(old), shlex.quote(new)) for old, new in words.items())
    return ('make() { local a=(); for x in "$@"; do case "$x" in %sesac; a+=("$x"); done; '
            'command make --no-print-directory BUILD=%s JOBS=2 "${a[@]}"; }\n' % (cases, build))


def in_order(out, want):
    """Whether every text of WANT stands in OUT, each after the one before."""
    at = 0
    for w in want:
        at = out.find(w, at)
        if at < 0:
            return False
        at += len(w)
    return True


def drop_image(build, name):
    """Removes the definition, the list, the image and the objects of NAME."""
    kernel = os.path.join(build, "kernel")
    for path in glob.glob(os.path.join(kernel, "user-images", name + ".*")) + \
            glob.glob(os.path.join(kernel, "images", name + ".elf*")):
        os.remove(path)
    shutil.rmtree(os.path.join(kernel, name + ".d"), ignore_errors=True)


@contextlib.contextmanager
def copy_untouched(build, failures):
    """Holds the build's working copy of the NAND image as a board that
    runs on it would (shared, as under --snapshot, so that no other reader
    is refused), and adds to failures when the copy, its description or its
    record was made, replaced or changed meanwhile: a run of an image of
    one's own has no business with it."""
    paths = [os.path.join(build, "nand.img" + s) for s in ("", ".chip", ".from")]

    def state():
        return [(st.st_ino, st.st_size, st.st_ctime_ns) if st else None
                for st in (os.stat(p) if os.path.exists(p) else None for p in paths)]

    before = state()
    board = open(paths[0], "rb") if before[0] else None
    try:
        if board:
            try:
                fcntl.flock(board, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                sys.exit(f"FAIL: {paths[0]} is in use by a board (make run on this tree): end it, then run this "
                         "test again")
        yield
    finally:
        if board:
            board.close()
    if state() != before:
        failures.append(f"the working copy {paths[0]} was made or changed: {before} -> {state()}")
