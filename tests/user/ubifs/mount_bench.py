#!/usr/bin/env python3
"""The mount after a power cut on a flash root of many names (a benchmark,
not a test): the first boot of each image leaves a file unlinked while open
after a commit wrote it to the orphan area ("orphan"), or the same file
closed before it was unlinked ("orphan-closed"); the next boot's mount is
timed in emulated time, from the mount's first line to its last, under
NAND timings of a page read 25 us, a page program 200 us and a block erase
2 ms.

  mount_bench.py --qsim QSIM --nandimg NANDIMG --image KERNEL.elf
                 --program UBIFS_TEST --work DIR [--names N]
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

HZ = 270000000
LATENCY = "read=25us,program=200us,erase=2ms"
FIRST, LAST = "UBIFS: parse sync", 'UBIFS: mounted UBI device 0, volume 0, name "rootfs"'
MARK = re.compile(r"^qsim: mark cycle=(\d+) instructions=(\d+): (.*)$")


def names_tree(count):
    """count empty files, a thousand to a directory."""
    return {f"/names/d{k // 1000:03d}/f{k % 1000:03d}": b"" for k in range(count)}


def timed_mount(r, image):
    """(seconds, instructions) of the mount of one boot, and its console."""
    cmd = [r.args.qsim, "--budget", "400000000000", "--stop-at-panic", "--snapshot", "--cpu-hz", str(HZ),
           "--nand-latency", LATENCY, "--mark", FIRST, "--mark", LAST, "--nand", image, r.args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    console = proc.stdout.decode("utf-8", "replace")
    marks = {}
    for line in proc.stderr.decode("utf-8", "replace").splitlines():
        m = MARK.match(line)
        if m:
            marks.setdefault(m.group(3).strip(), (int(m.group(1)), int(m.group(2))))
    if FIRST not in marks or LAST not in marks or "ubifs-test: end" not in console:
        print(console[-20000:])
        raise scenarios.Failure("the timed boot did not mount the root and run its init")
    (c0, i0), (c1, i1) = marks[FIRST], marks[LAST]
    return (c1 - c0) / HZ, i1 - i0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--names", type=int, default=20000)
    args = ap.parse_args()
    built.need(args.image, args.program)
    args.scenario = "mount-bench"
    r = scenarios.Runner(args)
    files = names_tree(args.names)
    try:
        for mode, what in (("orphan", "with a file open"), ("orphan-closed", "without an open file")):
            image = r.nand(mode, r.tree(mode, mode, files))
            r.boot(image, expect=scenarios.MOUNTED + ("ubifs-test: orphan written, 0 errors",
                                                      scenarios.INIT_END))
            seconds, insns = timed_mount(r, image)
            print(f"ubifs mount bench: {args.names} names, cut {what}: {seconds:.3f} s, "
                  f"{insns / 1e6:.1f} M instructions")
    except scenarios.Failure as e:
        print(f"ubifs mount bench: FAIL: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
