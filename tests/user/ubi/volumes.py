#!/usr/bin/env python3
"""UBI volumes on a NAND image file kept across boots.

  volumes.py --qsim QSIM --nandimg NANDIMG --work DIR SCENARIO
             [--manage IMAGE] [--install IMAGE] [--root IMAGE]

manage:     a blank flash; the first boot of the volume test program
            creates, updates, changes, resizes, renames and removes volumes
            and re-attaches the flash through ubi_ctrl; the second boot of
            the same image file must find them kept. A product-like boot on
            that flash then leaves it alone: it has volumes, but no root.
first-boot: a blank flash booted with root=ubi0:rootfs: the kernel formats
            it, creates the root volume and the filesystem formats that; an
            installer boot puts an init on it, and the next product-like
            boot runs it from the flash.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


class Failure(Exception):
    pass


def boot(args, image, nand, expect, ending="panic", reject=("Oops", "UBI assert", "UBIFS assert")):
    cmd = [args.qsim, "--budget", "40000000000", "--stop-at-panic", "--nand", nand, image]
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = proc.stderr.decode("utf-8", "replace").strip()
    last = stderr.splitlines()[-1] if stderr else ""
    problems = []
    m = re.match(r"qsim: (\S+)", last)
    if not m or m.group(1) != ending:
        problems.append(f"run ended as {last!r}, expected {ending!r}")
    pos = 0
    for text in expect:
        found = console.find(text, pos)
        if found < 0:
            problems.append(f"console lacks {text!r}")
        else:
            pos = found + len(text)
    for text in reject:
        if text in console:
            problems.append(f"console has {text!r}")
    if problems:
        print(console[-30000:])
        print(stderr[-2000:])
        raise Failure("; ".join(problems))
    return console


def blank(args, name):
    path = os.path.join(args.work, name)
    for suffix in ("", ".chip"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    subprocess.run([args.nandimg, "create", path], check=True, capture_output=True)
    return path


INIT_END = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
MOUNTED = ('UBIFS: mounted UBI device 0, volume 0, name "rootfs"', "VFS: Mounted root (ubifs filesystem) on device 0:")
CREATED = 'UBI: created volume 0 ("rootfs") of 908 LEBs on empty ubi0 for the root filesystem'


def scenario_manage(args):
    nand = blank(args, "manage.img")
    boot(args, args.manage, nand,
         ("UBI: empty MTD device detected", "ubivol first boot tests: start",
          "UBI: attached mtd1 (name \"kernel\", size 4 MiB) to ubi1", "UBI: detaching mtd1 from ubi1",
          "UBI warning: vol_cdev_release: update of volume 5 not finished, volume is damaged",
          "UBI: detaching mtd0 from ubi0", "UBI: attached mtd0 (name \"rootfs\", size 114 MiB) to ubi0",
          "ubivol first boot tests: 10 passed, 0 failed", INIT_END))
    boot(args, args.manage, nand,
         ("UBI: user volume: 4, internal volumes: 1", "ubivol second boot tests: 3 passed, 0 failed", INIT_END))
    console = boot(args, args.root, nand,
                   ('UBIFS error (pid 1): ubifs_mount: cannot open "ubi0:rootfs", error -19',
                    "Kernel panic - not syncing: VFS: Unable to mount root fs"))
    if "UBI: created volume" in console:
        raise Failure("a root volume was created on a flash that has volumes")


def scenario_first_boot(args):
    nand = blank(args, "first-boot.img")
    console = boot(args, args.root, nand,
                   ("UBI: empty MTD device detected", CREATED, "UBIFS: default file-system created") + MOUNTED +
                   ("Kernel panic - not syncing: No init found.",))
    # The panic points the user to a file of this tree, which must be there.
    guide = re.search(r"See Drelm (\S+) for guidance", console)
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
    if not guide or not os.path.isfile(os.path.join(top, guide.group(1))):
        raise Failure("the panic names no guide of this tree: " +
                      (guide.group(0) if guide else "no \"See Drelm ... for guidance\""))
    boot(args, args.install, nand, ("ubivol: installed /sbin/init", INIT_END))
    console = boot(args, args.root, nand, MOUNTED + ("ubivol: running /sbin/init from the flash", INIT_END))
    if "UBI: created volume" in console or "default file-system created" in console:
        raise Failure("the second boot made the root volume or its filesystem again")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--nandimg", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--manage")
    ap.add_argument("--install")
    ap.add_argument("--root")
    ap.add_argument("scenario", choices=("manage", "first-boot"))
    args = ap.parse_args()
    built.need(args.manage, args.install, args.root)
    args.work = os.path.join(args.work, args.scenario)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    try:
        {"manage": scenario_manage, "first-boot": scenario_first_boot}[args.scenario](args)
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"FAIL: {e}")
        return 1
    print(f"PASS: {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
