"""The command line and reporting shared by the scripts that boot one image
over disks they make and judge the run: each gives its check(args, work),
which returns the console, the emulator's standard error and the problems
found."""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


def main(check, add_options=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    if add_options:
        add_options(ap)
    args = ap.parse_args()
    built.need(args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    console, stderr, problems = check(args, args.work)
    with open(os.path.join(args.work, "console.txt"), "w") as f:
        f.write(console)
    if problems:
        print(console[-20000:])
        print(stderr[-2000:])
        print("\n".join(problems))
        return 1
    print("ok")
    return 0
