#!/usr/bin/env python3
"""The build rule of an image's archive object (image/image-data.cmake) in a
small build of its own: the object is remade when a host file that its
archive list names changes, although the list does not, and only then."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(image_data_test NONE)
include({top}/image/image-data.cmake)
drelm_image_data(OUTPUT ${{CMAKE_BINARY_DIR}}/t.d/image-data.o CMDLINE "console=ttyS0,115200"
                 ARCHIVE {list} SLAB_DEBUG 0)
add_custom_target(t ALL DEPENDS ${{CMAKE_BINARY_DIR}}/t.d/image-data.o)
"""


class Build:
    def __init__(self, tmp, args):
        self.tmp = tmp
        self.list = os.path.join(tmp, "files", "archive.list")
        self.out = os.path.join(tmp, "build")
        self.obj = os.path.join(self.out, "t.d", "image-data.o")
        self.cpio = os.path.join(self.out, "t.d", "initramfs.cpio")
        os.makedirs(os.path.join(tmp, "src"))
        os.makedirs(os.path.join(tmp, "files"))
        with open(os.path.join(tmp, "src", "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(top=args.top, list=self.list))
        self.configure = ["cmake", "-S", os.path.join(tmp, "src"), "-B", self.out, "-G", "Ninja",
                          "-DMKCPIO=" + args.mkcpio, "-DMKIMGDATA=" + args.mkimgdata]

    def path(self, name):
        return os.path.join(self.tmp, "files", name)

    def write(self, name, text):
        """Writes a file of the list, newer than the object as the build
        sees times (a coarse clock can give both the same time)."""
        while True:
            with open(self.path(name), "w") as f:
                f.write(text)
            if not os.path.exists(self.obj) or os.stat(self.path(name)).st_mtime_ns > os.stat(self.obj).st_mtime_ns:
                return
            time.sleep(0.02)

    def write_list(self, names):
        lines = ["dir /dev 0755 0 0", "nod /dev/console 0600 0 0 c 5 1", "dir /etc 0755 0 0"]
        lines += ["file /etc/%s %s 0644 0 0" % (n, self.path(n)) for n in names]
        self.write("archive.list", "\n".join(lines) + "\n")

    def build(self):
        """Returns whether the object was made anew, and the archive."""
        before = os.stat(self.obj).st_mtime_ns if os.path.exists(self.obj) else None
        p = subprocess.run(["cmake", "--build", self.out], capture_output=True, text=True)
        if p.returncode:
            raise RuntimeError("the build failed:\n" + p.stdout + p.stderr)
        with open(self.cpio, "rb") as f:
            return os.stat(self.obj).st_mtime_ns != before, f.read()


def edit(name, text):
    return lambda b: b.write(name, text)


def relist(*names):
    return lambda b: b.write_list(names)


# (what is done, the change, whether the object is made anew, texts the archive must hold, and must not)
STEPS = [
    ("the first build", lambda b: None, True, ["greeting one"], []),
    ("nothing changed", lambda b: None, False, ["greeting one"], []),
    ("a packed file edited", edit("greeting", "greeting two\n"), True, ["greeting two"], ["greeting one"]),
    ("nothing changed since", lambda b: None, False, ["greeting two"], []),
    ("a file added to the list", relist("greeting", "motd"), True, ["greeting two", "motd one"], []),
    ("the added file edited", edit("motd", "motd two\n"), True, ["motd two"], ["motd one"]),
    ("a file taken off the list", relist("motd"), True, ["motd two"], ["greeting two"]),
    ("the file taken off edited", edit("greeting", "greeting three\n"), False, ["motd two"], ["greeting"]),
    ("the packed file edited again", edit("motd", "motd three\n"), True, ["motd three"], ["motd two"]),
]


def main():
    ap = argparse.ArgumentParser()
    for a in ("--top", "--mkcpio", "--mkimgdata"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        b = Build(tmp, args)
        b.write("greeting", "greeting one\n")
        b.write("motd", "motd one\n")
        b.write_list(["greeting"])
        p = subprocess.run(b.configure, capture_output=True, text=True)
        if p.returncode:
            print("FAIL: configuring the build:\n" + p.stdout + p.stderr)
            return 1
        for name, change, remade, has, lacks in STEPS:
            change(b)
            try:
                made, archive = b.build()
            except RuntimeError as e:
                print("FAIL: %s: %s" % (name, e))
                return 1
            wrong = []
            if made != remade:
                wrong.append("the object was %smade anew" % ("" if made else "not "))
            wrong += ["the archive lacks %r" % t for t in has if t.encode() not in archive]
            wrong += ["the archive still holds %r" % t for t in lacks if t.encode() in archive]
            if wrong:
                print("FAIL: %s: %s" % (name, "; ".join(wrong)))
                failures += 1
            else:
                print("ok: %s" % name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
