#!/usr/bin/env python3
"""A change to the emulator that must not change what the emulated machine
does: boots a table of test images (kernel tests, user tests on both CPUs,
the product from NAND, ext4 on SATA disks, FAT on a USB stick, other
quanta, the interpreter alone) with two qsim binaries, the baseline and
this build's, and fails unless each pair of runs gives byte for byte the
same console, the same second serial port's output where a test sends its
results there, the same standard error (the ending, the emulated cycles and
instructions of the whole run and of each hardware thread from --stats)
and the same exit status.  It prints the host CPU time (user + system) of
each run, the smallest of --repeat runs of each binary, taken in turn; a
third binary (--third, e.g. this build with an option) may join both
checks.

  same_runs.py --baseline OLD_QSIM --qsim NEW_QSIM --build BUILD_DIR
               [--repeat N] [--only REGEX] [--list] [--extra OPTION]...
               [--baseline-extra OPTION]...

--extra adds options to the runs of NEW_QSIM only, --baseline-extra to those
of OLD_QSIM: this build against itself without its busy-wait fast-forward
is --baseline QSIM --baseline-extra=--no-fast-forward --qsim QSIM.  The
build tree must have its test images built (make build).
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
sys.path.insert(0, os.path.join(SRC, "tools"))
import built  # noqa: E402


def sata_ext4(work):
    """The disk of the ext4 SATA load test, made by that test's own code."""
    sys.path.insert(0, os.path.join(SRC, "tests", "user", "ext4"))
    import satacheck
    path = os.path.join(work, "ext4-sata.img")
    satacheck.make_disk(path)
    return {"ext4": path}


def usb_fat(work):
    """The FAT16 stick of the FAT USB test, with the host's files."""
    sys.path.insert(0, os.path.join(SRC, "tests", "user", "fat"))
    import fatcheck
    path = os.path.join(work, "fat-usb.img")
    fatcheck.make_disk(path, 16, work)
    return {"fat": path}


def race_disks(work):
    """The two SATA disks of the ext4 race test (mke2fs volumes)."""
    sys.path.insert(0, os.path.join(SRC, "tests", "user", "ext4"))
    import racecheck
    disks, _ = racecheck.make_disks(work)
    return {"race_sda": disks["sda"], "race_sdb": disks["sdb"]}


# The volumes a case names, made once for all the runs: placeholder, maker.
VOLUMES = {"ext4": sata_ext4, "fat": usb_fat, "race_sda": race_disks, "race_sdb": race_disks}
# Outputs a run writes besides the console, compared like it.
OUTPUTS = ("uart1",)


# name, image, options; {src} is the source tree, {build} the build tree,
# {ext4}, {fat}, {race_sda} and {race_sdb} a copy of a volume made once for
# all the runs, {uart1} a file the run writes, compared between the runs.
CASES = [
    ("ktest-arch", "ktest-arch", []),
    ("ktest-smp", "ktest-smp", []),
    ("ktest-smp-nojit", "ktest-smp", ["--no-jit"]),
    ("ktest-rcu", "ktest-rcu", []),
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
    ("user-futex", "user-futex", ["--stop-at-panic"]),
    ("user-ext4-rw", "user-ext4-rw", ["--stop-at-panic", "--uart1-out", "{uart1}"]),
    ("user-ext4-sata", "user-ext4-sata", ["--stop-at-panic", "--sata0", "{ext4}"]),
    ("user-ext4-race", "user-ext4-race", ["--stop-at-panic", "--budget", "2000000000000", "--sata0", "{race_sda}",
                                          "--sata1", "{race_sdb}"]),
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
    def __init__(self, status, files, stderr, cpu):
        self.status, self.files, self.stderr, self.cpu = status, files, stderr, cpu


def run(qsim, extra, image, options, work, volumes):
    copies = {}
    for key, master in volumes.items():
        copies[key] = os.path.join(work, key + ".run")
        shutil.copyfile(master, copies[key])
    outputs = {name: os.path.join(work, name + ".out") for name in ("console",) + OUTPUTS}
    opts = [o.format(**copies, **outputs, src=ARGS.src, build=ARGS.build) for o in options]
    cmd = [qsim, "--stats", "--budget", "20000000000", "--uart0-out", outputs["console"], *extra, *opts, image]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    files = {}
    for name, path in outputs.items():
        if os.path.exists(path):
            with open(path, "rb") as f:
                files[name] = f.read()
            os.remove(path)
    for c in copies.values():
        os.remove(c)
    return Result(p.returncode, files, p.stderr, cpu)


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
    ap.add_argument("--baseline-extra", action="append", default=[])
    ap.add_argument("--list", action="store_true")
    ARGS = ap.parse_args()
    built.need(ARGS.baseline, ARGS.qsim, ARGS.third)
    cases = [c for c in CASES if re.search(ARGS.only, c[0])]
    if ARGS.list:
        for name, image, options in cases:
            print(name, image + ".elf", " ".join(options))
        return 0
    images = os.path.join(ARGS.build, "kernel", "images")
    built.need(*[os.path.join(images, c[1] + ".elf") for c in cases])
    binaries = [("baseline", ARGS.baseline, ARGS.baseline_extra), ("this", ARGS.qsim, ARGS.extra)]
    if ARGS.third:
        binaries.append(("third", ARGS.third, ARGS.third_extra))
    failed = []
    totals = [0.0] * len(binaries)
    with tempfile.TemporaryDirectory(prefix="same-runs-") as work:
        masters = {}
        for key, make in VOLUMES.items():
            if key not in masters and any("{%s}" % key in " ".join(c[2]) for c in cases):
                masters.update(make(work))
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
                    compared = [(out, ref.files.get(out), r.files.get(out)) for out in ("console",) + OUTPUTS]
                    for what, a, b in compared + [("stderr", ref.stderr, r.stderr)]:
                        if a is None or b is None:
                            if a is not b:
                                failed.append(name)
                                print("%s: only one run wrote its %s" % (name, what))
                            continue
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
