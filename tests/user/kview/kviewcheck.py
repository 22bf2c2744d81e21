#!/usr/bin/env python3
"""Boots the kernel-view test and checks what the guest sent over the
second serial port: /proc/config.gz unpacked by the host's gzip must give
back the build's configuration text unchanged, and /proc/kcore (its header
and the page of the kernel's name record, put back at their offsets in a
sparse file) must read with readelf as a MIPS core file, and with
gdb-multiarch and the kernel image's symbols show the host name the guest
set.

  kviewcheck.py --qsim QSIM --image IMAGE --config TEXT --work DIR

The guest sends each file as "IMG" tag NUL size(4) and the bytes.
"""
import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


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


def check_kcore(files, image, work):
    if not all(t in files for t in ("kcore.head", "kcore.where", "kcore.page")):
        return ["no kcore pieces received"]
    problems = []
    at, size = struct.unpack("<II", files["kcore.where"])
    path = os.path.join(work, "kcore")
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(files["kcore.head"])
        f.seek(at)
        f.write(files["kcore.page"])
    out = subprocess.run(["readelf", "-h", "-l", "-n", "-W", path], capture_output=True)
    text = out.stdout.decode("utf-8", "replace")
    for want in ("CORE (Core file)", "MIPS R3000", "NOTE", "LOAD", "0xe0000000", "NT_PRSTATUS", "NT_PRPSINFO"):
        if want not in text:
            problems.append(f"readelf of kcore shows no {want!r}")
    gdb = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-ex", "set architecture mips",
                          "-ex", "find /b &init_uts_ns, +400, 'k','c','o','r','e','b','o','x'",
                          image, path], capture_output=True, timeout=120)
    text = gdb.stdout.decode("utf-8", "replace")
    if "1 pattern found." not in text:
        problems.append("gdb-multiarch does not find the host name in init_uts_ns: "
                        + (text + gdb.stderr.decode("utf-8", "replace"))[-600:])
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    built.need(args.image)
    os.makedirs(args.work, exist_ok=True)
    dump = os.path.join(args.work, "uart1.bin")
    if os.path.exists(dump):
        os.unlink(dump)

    cmd = [args.qsim, "--budget", "20000000000", "--stop-at-panic", "--uart1-out", dump, args.image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    problems = []
    for line in ("kview tests: 6 passed, 0 failed", "Attempted to kill init! exitcode=0x00000000"):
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

    problems += check_kcore(files, args.image, args.work)

    if problems:
        print(console[-4000:])
        for p in problems:
            print("FAIL:", p)
        return 1
    print("kview: config.gz unpacked by gzip matches the build's configuration")
    return 0


if __name__ == "__main__":
    sys.exit(main())
