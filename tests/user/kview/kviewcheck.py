#!/usr/bin/env python3
"""Boots the kernel-view test, takes /proc/config.gz as the guest sent it
over the second serial port and unpacks it with the host's gzip: it must
give back the build's configuration text unchanged.

  kviewcheck.py --qsim QSIM --image IMAGE --config TEXT --work DIR

The guest sends each file as "IMG" tag NUL size(4) and the bytes.
"""
import argparse
import os
import struct
import subprocess
import sys


def parse_dump(data):
    files, pos = {}, 0
    while pos < len(data):
        if data[pos:pos + 3] != b"IMG":
            raise ValueError(f"dump: no file header at byte {pos}")
        end = data.index(b"\0", pos + 3)
        tag = data[pos + 3:end].decode()
        (size,) = struct.unpack_from("<I", data, end + 1)
        files[tag] = data[end + 5:end + 5 + size]
        pos = end + 5 + size
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    dump = os.path.join(args.work, "uart1.bin")
    if os.path.exists(dump):
        os.unlink(dump)

    cmd = [args.qsim, "--budget", "20000000000", "--stop-at-panic", "--uart1-out", dump, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    for line in ("kview tests: 4 passed, 0 failed", "Attempted to kill init! exitcode=0x00000000"):
        if line not in console:
            problems.append(f"console lacks {line!r}")
    for bad in ("Oops", "WARNING:", "BUG:", "Bad page state"):
        if bad in console:
            problems.append(f"console has {bad!r}")
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith("qsim: panic"):
        problems.append(f"run ended as {last!r}, expected a panic of init")

    try:
        with open(dump, "rb") as f:
            files = parse_dump(f.read())
    except (OSError, ValueError) as e:
        files = {}
        problems.append(str(e))
    if "config.gz" not in files:
        problems.append("no config.gz received")
    else:
        path = os.path.join(args.work, "config.gz")
        with open(path, "wb") as f:
            f.write(files["config.gz"])
        out = subprocess.run(["gzip", "-t", path], capture_output=True)
        if out.returncode:
            problems.append(f"gzip -t: {out.stderr.decode().strip()}")
        out = subprocess.run(["gzip", "-dc", path], capture_output=True)
        with open(args.config, "rb") as f:
            want = f.read()
        if out.returncode or out.stdout != want:
            problems.append(f"config.gz unpacks to {len(out.stdout)} bytes, not the build's {len(want)}")

    if problems:
        print(console[-4000:])
        for p in problems:
            print("FAIL:", p)
        return 1
    print("kview: config.gz unpacked by gzip matches the build's configuration")
    return 0


if __name__ == "__main__":
    sys.exit(main())
