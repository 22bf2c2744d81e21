#!/usr/bin/env python3
"""SATA disks booted from images that sfdisk partitions: the pattern the
test program writes over the whole disk is compared with the image file,
and injected faults drive libata's error handling.

  scenarios.py --qsim QSIM --images DIR --work DIR SCENARIO
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import parttable  # noqa: E402

DISK_SECTORS = 16 * 2048  # 16 MiB
KEY = 0xA55A5AA5C33C3CC3


class Failure(Exception):
    pass


def sector_pattern(s):
    """The 512 bytes the test program writes into sector s."""
    head = ((s ^ KEY) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")
    start = (s * 7 + 8) & 0xFF
    body = bytes((start + k) & 0xFF for k in range(504))
    return head + body


def pattern_image(sectors):
    # The body of a sector depends on s * 7 mod 256 only.
    bodies = {}
    out = bytearray()
    for s in range(sectors):
        key = (s * 7) & 0xFF
        body = bodies.get(key)
        if body is None:
            body = bodies[key] = sector_pattern(s)[8:]
        out += ((s ^ KEY) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little") + body
    return bytes(out)


class Runner:
    def __init__(self, args, image):
        self.args, self.image = args, os.path.join(args.images, image + ".elf")
        self.work = os.path.join(args.work, args.scenario)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)

    def path(self, name):
        return os.path.join(self.work, name)

    def disk(self, name="disk.img", prefill=False):
        """A 16 MiB disk with two partitions: 16 MiB - 1 MiB split at 8 MiB."""
        p = self.path(name)
        with open(p, "wb") as f:
            f.truncate(DISK_SECTORS * 512)
        table = "label: dos\nstart=2048, size=14336, type=83\nstart=16384, type=83\n"
        parttable.write(p, table)
        if prefill:
            # The pattern under the sectors the table holds.
            with open(p, "r+b") as f:
                head = f.read(2048 * 512)
                image = bytearray(pattern_image(DISK_SECTORS))
                for k in range(0, len(head), 512):
                    if head[k:k + 512].count(0) != 512:
                        image[k:k + 512] = head[k:k + 512]
                f.seek(0)
                f.write(image)
        return p

    def boot(self, simargs, expect, ending="panic", budget="40000000000"):
        cmd = [self.args.qsim, "--budget", budget, "--stop-at-panic"] + simargs + [self.image]
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        console = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        stderr = proc.stderr.decode("utf-8", "replace")
        with open(self.path("console.txt"), "w") as f:
            f.write(console)
        last = stderr.strip().splitlines()[-1] if stderr.strip() else ""
        m = re.match(r"qsim: (\S+)", last)
        problems = []
        if not m or m.group(1) != ending:
            problems.append(f"run ended as {last!r}, expected {ending!r}")
        pos = 0
        for text in expect:
            found = console.find(text, pos)
            if found < 0:
                where = "at all" if console.find(text) < 0 else "after the previous expected line"
                problems.append(f"console lacks {text!r} {where}")
            else:
                pos = found + len(text)
        if problems:
            print(console[-20000:])
            print(stderr[-3000:])
            raise Failure("; ".join(problems))
        return console


PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"


def integrity(r):
    disk = r.disk()
    with open(disk, "rb") as f:
        mbr = f.read(512)
    r.boot(["--sata0", disk],
           ["ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 300)",
            "ata1.00: ATA-8: QSIM SATA DISK, QS1.0, max UDMA/133",
            "ata1.00: configured for UDMA/133",
            "sd 0:0:0:0: [sda] Attached SCSI disk",
            "ata2: SATA link down (SStatus 0 SControl 300)",
            "sata tests: 7 passed, 0 failed", PASSED_INIT])
    with open(disk, "rb") as f:
        data = f.read()
    if data[:512] != mbr:
        raise Failure("the partition table changed")
    # The second partition's second MiB was discarded: zeros, as the disk
    # promises.
    want = bytearray(pattern_image(DISK_SECTORS))
    trimmed = (16384 + 2048) * 512
    want[trimmed:trimmed + (1 << 20)] = bytes(1 << 20)
    if data[512:] != want[512:]:
        for s in range(1, DISK_SECTORS):
            if data[s * 512:(s + 1) * 512] != want[s * 512:(s + 1) * 512]:
                raise Failure(f"sector {s} of the image differs from the pattern")


def unc(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata-fault", "unc,lba=5000"],
           ["ata1.00: exception Emask 0x0 SAct 0x0 SErr 0x0 action 0x0",
            "ata1.00: failed command: READ DMA",
            "Emask 0x9 (media error)",
            "ata1.00: status: { DRDY ERR }",
            "ata1.00: error: { UNC }",
            "end_request: I/O error, dev sda, sector 5000",
            "ata1: EH complete",
            "sata unc tests: 1 passed, 0 failed", PASSED_INIT])


def lost_irq(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata-fault", "lost-irq,cmd=0xc8,count=1"],
           ["ata1: lost interrupt (Status 0x50)",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def timeout(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata-fault", "timeout,cmd=0xc8,count=1"],
           ["ata1.00: exception Emask 0x0 SAct 0x0 SErr 0x0 action 0x6 frozen",
            "ata1.00: failed command: READ DMA",
            "Emask 0x4 (timeout)",
            "ata1: hard resetting link",
            "ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 300)",
            "ata1.00: configured for UDMA/133",
            "ata1: EH complete",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def identify_fails(r):
    disk = r.disk(prefill=True)
    # Every IDENTIFY of the drive on port 0 ends with an uncorrectable error:
    # it is tried three times, the last at a lower link speed, then given up;
    # the drive on port 1 becomes sda.
    r.boot(["--snapshot", "--sata0", disk, "--sata1", disk,
                                 "--sata-fault", "error,cmd=0xec,err=0x40,count=0"],
           ["ata1.00: failed to IDENTIFY (I/O error, err_mask=0x1)",
            "ata1.00: failed to IDENTIFY (I/O error, err_mask=0x1)",
            "ata1: limiting SATA link speed to 1.5 Gbps",
            "ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 310)",
            "ata1.00: failed to IDENTIFY (I/O error, err_mask=0x1)",
            "ata2.00: configured for UDMA/133",
            "sd 1:0:0:0: [sda] Attached SCSI disk",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def hotplug(r):
    disk = r.disk(prefill=True)
    script = r.path("script")
    with open(script, "w") as f:
        f.write('when "sata: unplug now" sata unplug\n')
        f.write('when "sata: plug now" sata plug\n')
    r.boot(["--snapshot", "--sata0", disk, "--script", script],
           ["sata: unplug now",
            # The interrupt handler acknowledges SError before EH reads it.
            "ata1: exception Emask 0x10 SAct 0x0 SErr 0x0 action 0xe frozen",
            "ata1: hotplug",
            "ata1: SATA link down (SStatus 0 SControl 300)",
            "ata1: limiting SATA link speed to 1.5 Gbps",
            "ata1.00: disabled",
            "ata1.00: detaching (SCSI 0:0:0:0)",
            "sata: plug now",
            "ata1: exception Emask 0x10 SAct 0x0 SErr 0x0 action 0xe frozen",
            "ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 300)",
            "ata1.00: configured for UDMA/133",
            "sd 0:0:0:0: [sda] Attached SCSI disk",
            "sata hotplug tests: 1 passed, 0 failed", PASSED_INIT])


def no_link(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata-fault", "link-down,count=0"],
           ["ata1: SATA link down (SStatus 1 SControl 300)"], ending="panic")


def atapi(r):
    iso = r.path("cd.iso")
    with open(iso, "wb") as f:
        f.write(b"".join(bytes([k & 0xFF]) * 2048 for k in range(256)))
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata1-cdrom", iso],
           ["ata2: SATA link up 1.5 Gbps (SStatus 113 SControl 300)",
            "ata2.00: ATAPI: QSIM SATA CD-ROM, QS1.0, max UDMA/100",
            "ata2.00: configured for UDMA/100",
            "scsi 1:0:0:0: CD-ROM            QSIM     SATA CD-ROM",
            "sr0: scsi3-mmc drive",
            "sata cdrom tests: 1 passed, 0 failed", PASSED_INIT])


def gen2(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata1", disk],
           ["ata1: SATA link up 3.0 Gbps (SStatus 123 SControl 300)",
            "ata1.00: configured for UDMA/133",
            "ata2: SATA link up 3.0 Gbps (SStatus 123 SControl 300)",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def gen2_fallback(r):
    disk = r.disk(prefill=True)
    # Port 0's PHY never comes up at 3.0 Gbps: the second bring-up pass
    # takes it to 1.5 Gbps while port 1 stays at 3.0 Gbps.
    r.boot(["--snapshot", "--sata0", disk, "--sata1", disk, "--sata-fault", "gen2-fail"],
           ["ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 300)",
            "ata2: SATA link up 3.0 Gbps (SStatus 123 SControl 300)",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def gen2_fallback_port1(r):
    disk = r.disk(prefill=True)
    # Only port 1 fails at 3.0 Gbps: the second pass brings port 1 alone up
    # again, and port 0 keeps its speed.
    r.boot(["--snapshot", "--sata0", disk, "--sata1", disk, "--sata-fault", "gen2-fail,port=1"],
           ["ata1: SATA link up 3.0 Gbps (SStatus 123 SControl 300)",
            "ata2: SATA link up 1.5 Gbps (SStatus 113 SControl 300)",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def power(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk],
           ["sd 0:0:0:0: [sda] Attached SCSI disk",
            "sata power tests: 1 passed, 0 failed", PASSED_INIT])


def power_no_controller(r):
    r.boot([],
           ["sata no-controller tests: 1 passed, 0 failed", PASSED_INIT])


HPA_SECTORS = 12 * 2048


def hpa(r):
    disk = r.disk(prefill=True)
    # The drive hides its last 4 MiB; left locked, the disk is that much
    # smaller.
    r.boot(["--snapshot", "--sata0", disk, "--sata-drive", f"0:hpa={HPA_SECTORS}"],
           [f"ata1.00: HPA detected: current {HPA_SECTORS}, native {DISK_SECTORS}",
            f"ata1.00: {HPA_SECTORS} sectors, multi 0: LBA48",
            f"sd 0:0:0:0: [sda] {HPA_SECTORS} 512-byte logical blocks",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def hpa_unlock(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata-drive", f"0:hpa={HPA_SECTORS}"],
           [f"ata1.00: HPA unlocked: {HPA_SECTORS} -> {DISK_SECTORS}, native {DISK_SECTORS}",
            f"ata1.00: {DISK_SECTORS} sectors, multi 0: LBA48",
            f"sd 0:0:0:0: [sda] {DISK_SECTORS} 512-byte logical blocks",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def ktest_pm(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--sata0", disk, "--sata1", disk],
           ["ata1.00: configured for UDMA/133",
            "ktest: ok sata_pm.suspend_and_resume",
            "ktest: ok sata_pm.power_callback",
            "ktest: ok sata_pm.phy_start_without_pll",
            "3 passed, 0 failed"], ending="restart")


def pll_unlocked(r):
    disk = r.disk(prefill=True)
    # The PLL never reports lock: the bring-up stops waiting for it and
    # the links come up all the same.
    r.boot(["--snapshot", "--sata0", disk, "--sata-fault", "pll-unlocked"],
           ["ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 300)",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def icrc(r):
    disk = r.disk(prefill=True)
    # Two interface CRC errors right after the mode was set: bus errors of
    # a transfer mode not yet proven, so the second lowers the link speed.
    r.boot(["--snapshot", "--sata0", disk, "--sata-fault", "icrc,cmd=0xc8,count=2"],
           ["ata1.00: exception Emask 0x0 SAct 0x0 SErr 0x0 action 0x6",
            "Emask 0x10 (ATA bus error)",
            "ata1.00: error: { ICRC ABRT }",
            "ata1: hard resetting link",
            "ata1: EH complete",
            "ata1: limiting SATA link speed to 1.5 Gbps",
            "Emask 0x10 (ATA bus error)",
            "ata1: SATA link up 1.5 Gbps (SStatus 113 SControl 310)",
            "ata1: EH complete",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def dma_err(r):
    disk = r.disk(prefill=True)
    # The DMA engine reports a bus error: a host bus error, retried after
    # revalidating the drive.
    r.boot(["--snapshot", "--sata0", disk, "--sata-fault", "dma-err,count=1"],
           ["ata1.00: BMDMA stat 0x6",
            "ata1.00: failed command: READ DMA",
            "Emask 0x20 (host bus error)",
            "ata1.00: configured for UDMA/133",
            "ata1: EH complete",
            "sata recover tests: 1 passed, 0 failed", PASSED_INIT])


def flush_refused(r):
    disk = r.disk()
    # FAT in the first partition, ext4 in the second.
    for cmd in ([shutil.which("mkfs.fat") or "/sbin/mkfs.fat", "-F", "16", "-s", "2", "--offset", "2048", disk, "7168"],
                [shutil.which("mke2fs") or "/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-E",
                 f"offset={16384 * 512}", disk, "8M"]):
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            raise Failure(f"{cmd[0]} failed: {proc.stdout}{proc.stderr}")
    script = r.path("script")
    with open(script, "w") as f:
        f.write('when "sata: flushes fail now" sata error,cmd=0xe7,count=0\n')
    console = r.boot(["--snapshot", "--sata0", disk, "--script", script],
                     ["sata: flushes fail now",
                      "ata1.00: failed command: FLUSH CACHE",
                      "sata: fsync on vfat: -5",
                      "sata: fsync on ext4: -5",
                      "sata flush tests: 1 passed, 0 failed", PASSED_INIT])
    # The first refused flush ends each fsync, after the disk driver's five
    # retries.
    start = console.find("sata: flushes fail now")
    for fs in ("vfat", "ext4"):
        end = console.find(f"sata: fsync on {fs}:", start)
        tries = console.count("failed command: FLUSH CACHE", start, end)
        print(f"{fs}: {tries} failed flush commands")
        if tries > 6:
            raise Failure(f"the fsync on {fs} went on after a refused flush ({tries} flush commands failed)")
        start = end


# Each scenario and the image it boots.
SCENARIOS = {
    "dma-err": (dma_err, "user-sata-recover"),
    "gen2": (gen2, "user-sata-gen2"),
    "gen2-fallback": (gen2_fallback, "user-sata-gen2"),
    "gen2-fallback-port1": (gen2_fallback_port1, "user-sata-gen2"),
    "hpa": (hpa, "user-sata-recover"),
    "hpa-unlock": (hpa_unlock, "user-sata-hpa"),
    "power": (power, "user-sata-power"),
    "power-no-controller": (power_no_controller, "user-sata-power"),
    "icrc": (icrc, "user-sata-recover"),
    "integrity": (integrity, "user-sata-integrity"),
    "ktest-pm": (ktest_pm, "ktest-sata-pm"),
    "pll-unlocked": (pll_unlocked, "user-sata-recover"),
    "unc": (unc, "user-sata-unc"),
    "lost-irq": (lost_irq, "user-sata-recover"),
    "timeout": (timeout, "user-sata-recover"),
    "identify-fails": (identify_fails, "user-sata-recover"),
    "hotplug": (hotplug, "user-sata-hotplug"),
    "no-link": (no_link, "user-sata-recover"),
    "atapi": (atapi, "user-sata-cdrom"),
    "flush-refused": (flush_refused, "user-sata-flush"),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--images", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    scenario, image = SCENARIOS[args.scenario]
    # Before any disk is made: a tree built by make run alone has no test image.
    built.need(args.qsim, os.path.join(args.images, image + ".elf"))
    try:
        scenario(Runner(args, image))
    except Failure as e:
        print("FAIL:", e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
