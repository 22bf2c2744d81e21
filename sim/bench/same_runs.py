#!/usr/bin/env python3
"""A change to the emulator that must not change what the emulated machine
does: boots a table of test images (kernel tests, user tests, the product
from NAND, ext4 on a SATA disk, FAT on a USB stick, other quanta, the
interpreter alone) with two qsim binaries, the baseline and this build's,
and fails unless each pair of runs gives byte for byte the same console,
the same standard error (the ending, the emulated cycles and instructions
of the whole run and of each hardware thread from --stats) and the same
exit status.  It prints the host CPU time (user + system) of each run, the
smallest of --repeat runs of each binary, taken in turn; a third binary
(--third, e.g. this build with an option) may join both checks.

  same_runs.py --baseline OLD_QSIM --qsim NEW_QSIM --build BUILD_DIR
               [--repeat N] [--only REGEX] [--list] [--extra OPTION]...

--extra adds options to the runs of NEW_QSIM only (e.g. --no-fast-forward,
to compare this build with itself).  The build tree must have its test
images built (make build).
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 900  # host seconds any one run may take

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def sata_ext4(work):
    """The disk of the ext4 SATA load test, made by that test's own code."""
    sys.path.insert(0, os.path.join(SRC, "tests", "user", "ext4"))
    import satacheck
    path = os.path.join(work, "ext4-sata.img")
    satacheck.make_disk(path)
    return path


def usb_fat(work):
    """The FAT16 stick of the FAT USB test, with the host's files."""
    sys.path.insert(0, os.path.join(SRC, "tests", "user", "fat"))
    import fatcheck
    path = os.path.join(work, "fat-usb.img")
    fatcheck.make_disk(path, 16, work)
    return path


# name, image, options; {src} is the source tree, {build} the build tree,
# {ext4} and {fat} a copy of a volume made once for all the runs.
CASES = [
    ("ktest-arch", "ktest-arch", []),
    ("ktest-smp", "ktest-smp", []),
    ("ktest-smp-nojit", "ktest-smp", ["--no-jit"]),
    ("ktest-sched", "ktest-sched", []),
    ("ktest-tty-lines-q500", "ktest-tty-lines", ["--quantum", "500"]),
    ("ktest-tcp-nulls-q10000", "ktest-tcp-nulls", ["--quantum", "10000"]),
    ("ktest-ata", "ktest-ata", []),
    ("ktest-block", "ktest-block", []),
    ("ktest-nand", "ktest-nand", []),
    ("ktest-ubi-nand-load", "ktest-ubi-nand-load", []),
    ("ktest-usb-transfer", "ktest-usb-transfer",
     ["--snapshot", "--usb-storage", "{build}/tests/kernel/usb-stick.img,port=1", "--usb-keyboard=port=2",
      "--script", "{src}/tests/kernel/usb/keyboard.script"]),
    ("user-fs", "user-fs", ["--stop-at-panic"]),
    ("user-proc", "user-proc", ["--stop-at-panic"]),
    ("user-signal", "user-signal", ["--stop-at-panic"]),
    ("user-tty", "user-tty", ["--stop-at-panic", "--script", "{src}/tests/user/tty/script"]),
    ("user-exec", "user-exec", ["--stop-at-panic"]),
    ("user-fp", "user-fp", ["--stop-at-panic"]),
    ("user-tcp", "user-tcp", ["--stop-at-panic"]),
    ("user-mtd", "user-mtd", ["--stop-at-panic", "--nand-fault", "flip,page=64772,bits=1",
                              "--nand-fault", "flip,page=64773,bits=2"]),
    ("user-rawnand", "user-rawnand", ["--stop-at-panic", "--raw-nand", "-", "--raw-nand-fault", "bad,block=5",
                                      "--raw-nand-fault", "flip,page=768"]),
    ("user-nor", "user-nor", ["--stop-at-panic", "--nor-chip", "cs2:cfi-0001,boot=bottom"]),
    ("user-pci-serial", "user-pci-serial", ["--stop-at-panic", "--pci-serial", "--pci-serial-in",
                                            "{src}/tests/user/serial/pci_serial_input.txt"]),
    ("user-ext4-sata", "user-ext4-sata", ["--stop-at-panic", "--sata0", "{ext4}"]),
    ("user-fat-rw-usb", "user-fat-rw", ["--stop-at-panic", "--usb-storage", "{fat}"]),
    ("product-nand-shell", "drelm", ["--stop-at-panic", "--snapshot", "--nand", "{build}/rootfs.img",
                                     "--script", "{src}/tests/boot/shell.script"]),
    ("product-nand-shell-nojit", "drelm", ["--stop-at-panic", "--snapshot", "--nand", "{build}/rootfs.img",
                                           "--script", "{src}/tests/boot/shell.script", "--no-jit"]),
    ("product-usb-block", "drelm", ["--stop-at-panic", "--script", "{src}/tests/boot/shell-exit.script",
                                    "--snapshot", "--nand", "{build}/rootfs.img", "--usb-storage",
                                    "{build}/tests/boot/usb-stick.img", "--usb-hub", "--usb-keyboard=port=1.3",
                                    "--script", "{src}/tests/boot/usb_actions.script"]),
    ("product-dram-over-straps", "drelm", ["--stop-at-panic", "--dram0-mb", "32", "--env", "DRAM0_SIZE=512",
                                          "--script", "{src}/tests/boot/shell-exit.script", "--snapshot",
                                          "--nand", "{build}/rootfs.img"]),
]


class Result:
    def __init__(self, status, console, stderr, cpu):
        self.status, self.console, self.stderr, self.cpu = status, console, stderr, cpu


def run(qsim, extra, image, options, work, volumes):
    console = os.path.join(work, "console")
    copies = {}
    for key, master in volumes.items():
        copies[key] = os.path.join(work, key + ".run")
        shutil.copyfile(master, copies[key])
    opts = [o.format(**copies, src=ARGS.src, build=ARGS.build) for o in options]
    cmd = [qsim, "--stats", "--budget", "20000000000", "--uart0-out", console, *extra, *opts, image]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    with open(console, "rb") as f:
        text = f.read()
    os.remove(console)
    for c in copies.values():
        os.remove(c)
    return Result(p.returncode, text, p.stderr, cpu)


def first_difference(a, b):
    n = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    return n, a[max(0, n - 80):n + 80], b[max(0, n - 80):n + 80]


def stats(stderr):
    return [l for l in stderr.decode("utf-8", "replace").splitlines() if re.match(r"qsim: (\d+ cycles|thread)", l)]


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--third", help="a third binary, run with --third-extra")
    ap.add_argument("--third-extra", action="append", default=[])
    ap.add_argument("--build", required=True)
    ap.add_argument("--src", default=SRC)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--only", default="")
    ap.add_argument("--extra", action="append", default=[])
    ap.add_argument("--list", action="store_true")
    ARGS = ap.parse_args()
    cases = [c for c in CASES if re.search(ARGS.only, c[0])]
    if ARGS.list:
        for name, image, options in cases:
            print(name, image + ".elf", " ".join(options))
        return 0
    images = os.path.join(ARGS.build, "kernel", "images")
    missing = [c[1] for c in cases if not os.path.exists(os.path.join(images, c[1] + ".elf"))]
    if missing:
        sys.exit("same_runs: not built: %s (make build builds every test image)" % ", ".join(sorted(set(missing))))
    binaries = [("baseline", ARGS.baseline, []), ("this", ARGS.qsim, ARGS.extra)]
    if ARGS.third:
        binaries.append(("third", ARGS.third, ARGS.third_extra))
    failed = []
    totals = [0.0] * len(binaries)
    with tempfile.TemporaryDirectory(prefix="same-runs-") as work:
        masters = {}
        if any("{ext4}" in " ".join(c[2]) for c in cases):
            masters["ext4"] = sata_ext4(work)
        if any("{fat}" in " ".join(c[2]) for c in cases):
            masters["fat"] = usb_fat(work)
        print("%-26s %9s %9s%s  %s" % ("run", "baseline", "this", "    third" if ARGS.third else "",
                                       "cycles, instructions"))
        for name, image, options in cases:
            elf = os.path.join(images, image + ".elf")
            volumes = {k: v for k, v in masters.items() if "{%s}" % k in " ".join(options)}
            best = [None] * len(binaries)
            results = [None] * len(binaries)
            for _ in range(ARGS.repeat):
                for k, (_, qsim, extra) in enumerate(binaries):
                    r = run(qsim, extra, elf, options, work, volumes)
                    results[k] = results[k] or r
                    best[k] = r.cpu if best[k] is None else min(best[k], r.cpu)
                    ref = results[0]
                    for what, a, b in (("console", ref.console, r.console), ("stderr", ref.stderr, r.stderr)):
                        if a != b:
                            at, x, y = first_difference(a, b)
                            failed.append(name)
                            print("%s: %s's %s differs from the baseline's at byte %d:\n  %r\n  %r" %
                                  (name, binaries[k][0], what, at, x, y))
                    if r.status != ref.status:
                        failed.append(name)
                        print("%s: %s exited %d, the baseline %d" % (name, binaries[k][0], r.status, ref.status))
            counts = stats(results[0].stderr)
            total = re.search(r"(\d+) cycles .*?(\d+) instructions", counts[0]) if counts else None
            for k in range(len(binaries)):
                totals[k] += best[k]
            print("%-26s %8.2fs %8.2fs%s  %s" % (name, best[0], best[1],
                                               " %8.2fs" % best[2] if ARGS.third else "",
                                               "%s, %s" % total.groups() if total else "no --stats line"))
            sys.stdout.flush()
    print("%-26s %8.2fs %8.2fs%s" % ("total", totals[0], totals[1], " %8.2fs" % totals[2] if ARGS.third else ""))
    if failed:
        print("same_runs: %d of %d runs differ: %s" % (len(set(failed)), len(cases), " ".join(sorted(set(failed)))))
        return 1
    print("same_runs: %d runs, each the same with every binary" % len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())
