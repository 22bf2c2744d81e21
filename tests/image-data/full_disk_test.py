#!/usr/bin/env python3
"""The build's tools on a full disk: each write that cannot be made ends
the tool with a failed status and a line naming the file and the cause
("No space left on device"), never a silent or causeless failure.  The
full disk is /dev/full.

  full_disk_test.py --mkcpio MKCPIO --mkimgdata MKIMGDATA
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import built  # noqa: E402

CAUSE = "No space left on device"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mkcpio", required=True)
    ap.add_argument("--mkimgdata", required=True)
    args = ap.parse_args()
    built.need(args.mkcpio, args.mkimgdata)
    failures = []
    with tempfile.TemporaryDirectory(prefix="full-disk-") as tmp:
        listing, cpio = os.path.join(tmp, "a.list"), os.path.join(tmp, "a.cpio")
        with open(listing, "w") as f:
            f.write("dir /dev 0755 0 0\nnod /dev/console 0600 0 0 c 5 1\n")
        subprocess.run([args.mkcpio, listing, cpio], check=True)
        cases = [
            ("mkcpio's archive", [args.mkcpio, listing, "/dev/full"]),
            ("mkcpio's depfile", [args.mkcpio, "--depfile", "/dev/full", listing, os.path.join(tmp, "b.cpio")]),
            ("mkimgdata's object", [args.mkimgdata, "--cmdline=console=ttyS0", "--slab-debug", "0", "--archive", cpio,
                                    "/dev/full"]),
        ]
        for what, cmd in cases:
            r = subprocess.run(cmd, capture_output=True, text=True)
            said = (r.stdout + r.stderr).strip()
            if r.returncode == 0 or "/dev/full" not in said or CAUSE not in said:
                failures.append(f"{what}: status {r.returncode}, said {said!r}")
    for f in failures:
        print("FAIL: " + f)
    print(f"full disk: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
