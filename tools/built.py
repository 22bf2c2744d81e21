"""What a test needs of the build, checked before it starts.  A tree built
by `make run` alone has the emulator, the tools and the product image, not
the test images and programs: a test there ends at once with one line
naming what is not built and how to build it, whether tools/run-test.py
boots the image or a script of its own does.  As a command, for a test
that runs a program on what the build made:

  built.py PATH... -- PROGRAM ARG...

runs the program once every PATH is there."""
import os
import sys


def not_built(path):
    """The line that names PATH as not built, with the command that builds
    it where its place in the kernel build tells its target."""
    parts = os.path.normpath(path).split(os.sep)
    name, kind, kernel = os.path.basename(path), None, None
    if len(parts) > 2 and parts[-2] == "images" and name.endswith(".elf"):
        kind, kernel, name = "the image ", os.path.dirname(os.path.dirname(path)), name[:-4]
    elif len(parts) > 4 and parts[-4:-1] == ["tests", "user", "bin"]:
        kind, kernel = "the program ", os.sep.join(parts[:-4])
    if kind is None:
        return f"FAIL: {path} is not built (make build builds every test image and what the tests use)"
    return (f"FAIL: {kind}{path} is not built (make build builds every test image; "
            f"cmake --build {kernel} --target {name} builds this one)")


def need(*paths):
    """Ends the test, failed, with that line for the first of PATHS that the
    build has not made (None stands for nothing)."""
    for path in paths:
        if path and not os.path.exists(path):
            print(not_built(path), file=sys.stderr)
            sys.exit(1)


def need_images(images, *names):
    """need() for the image NAME.elf in the directory images, each name."""
    need(*(os.path.join(images, name + ".elf") for name in names))


if __name__ == "__main__":
    at = sys.argv.index("--") if "--" in sys.argv else len(sys.argv)
    if at + 1 >= len(sys.argv):
        sys.exit("usage: built.py PATH... -- PROGRAM ARG...")
    need(*sys.argv[1:at])
    os.execv(sys.argv[at + 1], sys.argv[at + 1:])
