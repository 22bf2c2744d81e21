#!/usr/bin/env python3
"""The README's worked example of a program of one's own, run as written:
its shell lines (section "Compiling a program") compile a program with the
tests' runtime, make an image around it and boot it, then make a NAND root
image of the same tree and boot the product image from it.  The lines run
in bash from the top of the checkout with a home directory of their own;
`make` gets this build tree and a name of its own for the image.  A program
rebuilt into the tree is then picked up by the next `make run`, and
programs built by the same lines divide and shift 64-bit integers
(div64.cpp, checked against Python's arithmetic) and use what C++ needs of
its runtime (cxxrt.cpp).  The program, put beside the product's own in a
NAND root image of the product's tree, runs in the background of the
product's shell, prints and ends, as `jobs` then says.  All of it runs
beside a board on the build's working copy of the NAND image (a lock held
on it as a board holds it), which the runs leave alone: an image of one's
own boots no NAND image unless one is named.  The image is dropped again
afterwards."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from own_images import copy_untouched, drop_image, in_order, make_env, readme_make

SECTION = ("### Compiling a program\n", "\n### ")
PANIC = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def code_blocks(top):
    with open(os.path.join(top, "README.md")) as f:
        text = f.read()
    start = text.index(SECTION[0])
    section = text[start:text.index(SECTION[1], start + len(SECTION[0]))]
    # A block is a run of lines indented by four spaces; blank lines inside
    # it (the here-document's) belong to it.
    return re.findall(r"(?:^(?:    .*)?\n)+", section, re.M)


def wrap(v):
    return (v + (1 << 63)) % (1 << 64) - (1 << 63)


def c_divmod(a, b):
    """C's division: the quotient truncated toward zero."""
    q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
    return wrap(q), wrap(a - q * b)


def check_div64(out):
    """The lines div64.cpp printed, each against Python's results; a list of
    what is wrong."""
    lines = re.findall(r"^div64: (.*?)\r?$", out, re.M)
    problems, cases = [], 0
    for line in lines:
        words = line.split()
        if words[1:] == ["cases"]:
            if int(words[0]) != cases or not cases:
                problems.append(f"{cases} results for {words[0]} cases")
            return problems
        cases += 1
        op, args, got = words[0], [int(w) for w in words[1:words.index("=")]], words[words.index("=") + 1:]
        a, b = args
        if op in ("sdiv", "udiv"):
            want = c_divmod(a, b) if op == "sdiv" else (a // b, a % b)
        elif op == "shift":
            want = (wrap(a << b), a >> b, (a % (1 << 64)) >> b)
        else:
            want = (wrap(a * b),)
        if [int(g) for g in got] != list(want):
            problems.append(f"{line}: wanted {' '.join(map(str, want))}")
    return problems + ["no \"div64: N cases\" line"]


# What cxxrt.cpp prints, in this order, and then the end of a run whose
# program returned 0.
CXX_LINES = [
    "global made", "local made", "ids 100 101, global 42", "area 9", "square destroyed", "shape destroyed",
    "counted 35, 5 destroyed", "blocks ok", "copy 9 9, zero 0 0", "moved bcdehdeh", "main returns",
    "local destroyed", "global destroyed",
]


def check_cxx(out):
    lines = re.findall(r"^cxx: (.*?)\r?$", out, re.M)
    if lines != CXX_LINES:
        return [f"printed {lines}, wanted {CXX_LINES}"]
    return [] if PANIC in out[out.rindex("cxx: global destroyed"):] else ["no exit status 0 after the destructors"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    name = "own-program-%d" % os.getpid()
    blocks = [b for b in code_blocks(args.top) if b.strip()]
    script = "".join(re.sub(r"^    ", "", b, flags=re.M) for b in blocks)
    for needed in ("make image NAME=hello ", "make run NAME=hello\n", "make nand-image ", "make run NAND="):
        if needed not in script:
            print("FAIL: the README's example has no \"%s\":\n%s" % (needed.strip(), script))
            return 1

    # Beside a board on the build's working copy, which the runs leave
    # alone: an image of one's own boots no NAND image unless named.
    failures = []
    try:
        with copy_untouched(args.build, failures):
            rc = examples(args, name, script)
    finally:
        drop_image(args.build, name)
    for f in failures:
        print("FAIL: " + f)
    if failures or rc:
        return 1
    print("own program: the README's example ran as written")
    return 0


def examples(args, name, script):
    env = make_env()
    prelude = readme_make(args.build, {"NAME=hello": "NAME=" + name})
    with tempfile.TemporaryDirectory(prefix="own-program-") as home:
        env["HOME"] = home
        run = subprocess.run(["bash", "-e", "-c", prelude + script], cwd=args.top, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        out = run.stdout
        want = ["hello from /init, pid 1", PANIC, "hello from /sbin/init, pid 1", PANIC]
        if run.returncode or not in_order(out, want):
            print("FAIL: the README's example gave status %d, wanting %s in order:\n%s\n%s" %
                  (run.returncode, want, out[-4000:], run.stderr[-4000:]))
            return 1

        # The program rebuilt with another greeting: the next run has it.
        init = os.path.join(home, "hello", "tree", "init")
        with open(init, "rb") as f:
            exe = f.read()
        with open(init, "wb") as f:
            f.write(exe.replace(b"hello from", b"howdy from"))
        run = subprocess.run(["bash", "-e", "-c", prelude + "make run NAME=hello\n"], cwd=args.top, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        if run.returncode or "howdy from /init, pid 1" not in run.stdout:
            print("FAIL: make run did not pick up the rebuilt program (status %d):\n%s\n%s" %
                  (run.returncode, run.stdout[-4000:], run.stderr[-4000:]))
            return 1
        # The program in the background of the product's shell: its line
        # printed, then jobs says it is done.
        tree = os.path.join(home, "product-tree")
        shutil.copytree(os.path.join(args.build, "rootfs-tree"), tree, symlinks=True)
        shutil.copy(os.path.join(home, "hello", "tree", "sbin", "init"), os.path.join(tree, "bin", "hello"))
        keys = os.path.join(home, "background.script")
        with open(keys, "w") as f:
            f.write('when "tsh$ " "hello &\\n"\nwhen "tsh$ " "sleep 1; jobs\\n"\nwhen "tsh$ " "exit\\n"\n')
        image = os.path.join(home, "product.img")
        run = subprocess.run(["bash", "-e", "-c", prelude + f"make nand-image ROOT={tree} NAND={image}\n"
                              f"make run NAND={image} SIMFLAGS='--script {keys}'\n"], cwd=args.top, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        if run.returncode or "hello from hello, pid " not in run.stdout or \
                not re.search(r"\[1\]\+?  Done +hello\r?\n", run.stdout) or PANIC not in run.stdout:
            print("FAIL: the program in the background of the product's shell (status %d):\n%s\n%s" %
                  (run.returncode, run.stdout[-4000:], run.stderr[-4000:]))
            return 1
        # Programs of 64-bit arithmetic and of what C++ needs of the
        # runtime, built by the same lines.
        lines = script[:script.index("make run NAME=hello\n") + len("make run NAME=hello\n")]
        for source, check, what in (("div64.cpp", check_div64, "64-bit arithmetic"),
                                    ("cxxrt.cpp", check_cxx, "C++ needing its runtime")):
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), source)) as f:
                program = f.read()
            these = re.sub(r"(cat > \$H/hello\.cpp <<'EOF'\n).*?(\nEOF\n)",
                           lambda m: m[1] + program.rstrip("\n") + m[2], lines, count=1, flags=re.S)
            if program not in these + "\n":
                print("FAIL: the README's example has no here-document of hello.cpp:\n" + script)
                return 1
            run = subprocess.run(["bash", "-e", "-c", prelude + these], cwd=args.top, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
            problems = check(run.stdout)
            if run.returncode or problems:
                print("FAIL: a program of %s built as the README shows (status %d): %s\n%s\n%s" %
                      (what, run.returncode, problems, run.stdout[-4000:], run.stderr[-4000:]))
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
