"""What the tests of `make image` and its users share: the environment for a
make run from inside a test, and the removal of an image of one's own from
the build tree once the test is done with it."""
import glob
import os
import shutil


def make_env():
    """The environment without the settings of a make that runs the test."""
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}


def drop_image(build, name):
    """Removes the definition, the list, the image and the objects of NAME."""
    kernel = os.path.join(build, "kernel")
    for path in glob.glob(os.path.join(kernel, "user-images", name + ".*")) + \
            glob.glob(os.path.join(kernel, "images", name + ".elf*")):
        os.remove(path)
    shutil.rmtree(os.path.join(kernel, name + ".d"), ignore_errors=True)
