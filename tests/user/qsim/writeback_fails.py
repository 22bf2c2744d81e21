#!/usr/bin/env python3
"""A run whose media cannot be written back to their files at its end (the
host's disk fails every fdatasync and msync) stops with one line naming the
image and the cause, and exit status 1, for each kind of medium: never an
abort, and the terminal's settings put back.  The NAND root's failure is
said in one line too.  With --no-sync (or QSIM_NO_SYNC=1, which make test
sets) the same runs leave the files to the host's page cache: no fdatasync
or msync is tried, and they end as their budget ends.

  writeback_fails.py --qsim QSIM --shim SYNC-FAILS-LIBRARY --image IMAGE --nandimg NANDIMG
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

STEP = 60
ERROR = 1
CAUSE = "Input/output error"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--nandimg", required=True)
    args = ap.parse_args()
    built.need(args.image, args.shim)
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(args.shim))
    env.pop("QSIM_NO_SYNC", None)
    failures = []
    with tempfile.TemporaryDirectory(prefix="writeback-") as work:
        def blank(name, size=1 << 20):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.truncate(size)
            return path

        nand = os.path.join(work, "nand.img")
        subprocess.run([args.nandimg, "create", nand], check=True, stdout=subprocess.DEVNULL)
        # (option, image file, what qsim calls it, the run's status)
        cases = [
            ("--sata0", blank("disk.img"), "disk image", ERROR),
            ("--usb-storage", blank("stick.img"), "image", ERROR),
            ("--nor", blank("nor.img"), "NOR image", ERROR),
            ("--raw-nand", os.path.join(work, "raw.img"), "NAND image", ERROR),
            ("--nand", nand, "NAND image", None),
        ]
        for option, path, what, status in cases:
            # A short run: the write-back at its end is what is tried.
            cmd = [args.qsim, "--budget", "2000000", option, path, args.image]
            try:
                r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=STEP)
            except subprocess.TimeoutExpired:
                failures.append(f"{option}: the run did not end")
                continue
            lines = [line for line in r.stderr.splitlines() if CAUSE in line and "write" in line]
            if r.returncode < 0 or (status is not None and r.returncode != status) or len(lines) != 1 \
                    or path not in lines[0] or "terminate called" in r.stderr:
                failures.append(f"{option}: status {r.returncode}, want {status}, one line naming {path} with "
                                f"{CAUSE!r}:\n{r.stderr[-1500:]}")
            for how, extra, more_env in (("--no-sync", ["--no-sync"], {}), ("QSIM_NO_SYNC=1", [], {"QSIM_NO_SYNC": "1"})):
                try:
                    r = subprocess.run(cmd[:1] + extra + cmd[1:], env=dict(env, **more_env), stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=STEP)
                except subprocess.TimeoutExpired:
                    failures.append(f"{option} with {how}: the run did not end")
                    continue
                last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""
                if CAUSE in r.stderr or not last.startswith("qsim: budget"):
                    failures.append(f"{option} with {how}: a write-back was tried or the run did not end at its "
                                    f"budget:\n{r.stderr[-1500:]}")
    for f in failures:
        print("FAIL: " + f)
    print(f"write-back fails: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
