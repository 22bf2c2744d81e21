#!/usr/bin/env python3
"""USB sticks booted from images that sfdisk partitions: usb-storage binds
them, the pattern the test program writes is compared with the image file,
injected faults drive the transport's recovery, and a stick pulled out in
the middle of synced writes keeps every acknowledged write.

  scenarios.py --qsim QSIM --images DIR --work DIR SCENARIO
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sata"))
from scenarios import DISK_SECTORS, PASSED_INIT, Failure, Runner, pattern_image, sector_pattern  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

HIGH_SPEED = "usb 1-1: new high-speed USB device number 2 using ehci-qrnl"
BINDING = ["usbcore: registered new interface driver usb-storage",
           "USB Mass Storage support registered.",
           HIGH_SPEED,
           "scsi0 : usb-storage 1-1:1.0",
           "scsi 0:0:0:0: Direct-Access     QSIM     USB Flash Disk   1.00 PQ: 0 ANSI: 4",
           "sd 0:0:0:0: [sda] 32768 512-byte logical blocks",
           "sda: sda1 sda2",
           "sd 0:0:0:0: [sda] Attached SCSI removable disk"]


def check_pattern(disk, mbr):
    with open(disk, "rb") as f:
        data = f.read()
    if data[:512] != mbr:
        raise Failure("the partition table changed")
    want = pattern_image(DISK_SECTORS)
    if data[512:] != want[512:]:
        for s in range(1, DISK_SECTORS):
            if data[s * 512:(s + 1) * 512] != want[s * 512:(s + 1) * 512]:
                raise Failure(f"sector {s} of the image differs from the pattern")


def integrity(r, speed="high", transport="bulk", cmdset="scsi"):
    disk = r.disk()
    with open(disk, "rb") as f:
        mbr = f.read(512)
    names = {"bulk": "Bulk", "cb": "Control/Bulk", "cbi": "Control/Bulk/Interrupt"}
    protocol = "Uniform Floppy Interface (UFI)" if cmdset == "ufi" else "Transparent SCSI"
    expect = BINDING + ["usbstor tests: 4 passed, 0 failed", PASSED_INIT]
    if transport != "bulk":
        # Such devices answer as ANSI version 0.
        expect = [e.replace("ANSI: 4", "ANSI: 0") for e in expect]
    if speed != "high":
        # The EHCI controller hands a full-speed stick to its companion.
        expect = [e.replace("1-1:1.0", "3-1:1.0").replace(
            HIGH_SPEED, "usb 3-1: new full-speed USB device number 2 using ohci-qrnl") for e in expect]
    console = r.boot(["--usb-storage", f"{disk},port=1,speed={speed},transport={transport},cmdset={cmdset}"], expect)
    # The proc text names them, printed while the disk may still attach: the
    # disk driver's whole-line messages can land inside the program's line.
    unmixed = re.sub(r"(?:sd \d+:\d+:\d+:\d+: \[sd[a-z]+\]| sd[a-z]+:)[^\n]*\n", "", console)
    if f"usbstor: protocol {protocol}, transport {names[transport]}" not in unmixed:
        raise Failure(f"the host's proc text does not name {protocol} over {names[transport]}")
    check_pattern(disk, mbr)


def full_speed(r):
    integrity(r, "full")


def control_bulk(r):
    integrity(r, transport="cb")


def cbi(r):
    integrity(r, transport="cbi")


def cbi_ufi(r):
    integrity(r, speed="full", transport="cbi", cmdset="ufi")


def faults(r):
    disk = r.disk(prefill=True)
    last = DISK_SECTORS - 1
    script = r.path("script")
    # The steps run in order, each waiting for the program's announcement.
    steps = [(fault, f"{fault},after=1") for fault in
             ("phase", "bad-tag", "bad-csw", "bad-residue", "stall-data", "zlp-csw")]
    steps += [("nak", "nak,ep=0x81,count=400"), ("timeout", "timeout,ep=0x81,count=3"),
              ("crc", "crc,ep=0x81,count=3"), ("stall", "stall,ep=0x81"),
              # Longer than the disk's command time-out: the command is aborted.
              ("long-naks", "nak,ep=0x81,count=300000"), ("babble", "babble,after=1")]
    with open(script, "w") as f:
        for announce, fault in steps:
            f.write(f'when "usbstor: fault {announce}" usb {fault}\n')
    console = r.boot(["--snapshot", "--usb-storage", f"{disk},port=1", "--usb-fault", "medium,lba=5000",
                      "--usb-fault", f"medium,lba={last}", "--script", script],
                     BINDING + ["usbstor: fault phase",
                                "usb 1-1: reset high-speed USB device number 2 using ehci-qrnl",
                                "usbstor: fault bad-tag",
                                "usb 1-1: reset high-speed USB device number 2 using ehci-qrnl",
                                "usbstor: fault bad-csw",
                                "usb 1-1: reset high-speed USB device number 2 using ehci-qrnl",
                                "usbstor: fault long-naks",
                                "usb 1-1: reset high-speed USB device number 2 using ehci-qrnl",
                                "usbstor faults: recovered reads ok",
                                "usbstor faults: babble ok",
                                "end_request: critical target error, dev sda, sector 5000",
                                f"end_request: critical target error, dev sda, sector {last}",
                                "usbstor faults tests: 3 passed, 0 failed", PASSED_INIT])
    for bad in ("Oops", "BUG:", "WARNING:"):
        if bad in console:
            raise Failure(f"console has {bad!r}")


def cbi_faults(r):
    disk = r.disk(prefill=True)
    script = r.path("script")
    with open(script, "w") as f:
        f.write('when "usbstor: fault short-status" usb short-status,after=1\n')
    expect = [e.replace("ANSI: 4", "ANSI: 0") for e in BINDING]
    r.boot(["--snapshot", "--usb-storage", f"{disk},port=1,transport=cbi", "--script", script],
           expect + ["usbstor: fault short-status",
                     "usb 1-1: reset high-speed USB device number 2 using ehci-qrnl",
                     "usbstor cbi faults tests: 1 passed, 0 failed", PASSED_INIT])


def cbi_one_byte_status(r):
    # The status endpoint takes one byte a packet: each status stage brings
    # one of the two bytes, which is transport trouble, never a success.
    disk = r.disk(prefill=True)
    console = r.boot(["--snapshot", "--usb-storage", f"{disk},port=1,transport=cbi,status-packet=1"],
                     ["scsi0 : usb-storage 1-1:1.0",
                      "usb 1-1: reset high-speed USB device number 2 using ehci-qrnl",
                      "usbstor tests: 0 passed, 4 failed"])
    if "Attached SCSI" in console:
        raise Failure("a disk whose status stages all fall short was attached")


def quirks(r):
    disk = r.disk(prefill=True)
    r.boot(["--snapshot", "--usb-storage", f"{disk},port=1", "--usb-fault", "maxlun-stall",
            "--usb-fault", "bad-residue,after=1", "--usb-fault", "sense-limit"],
           ["usb-storage 1-1:1.0: Quirks match for vid 3f1a pid 0201: 8200",
            "sd 0:0:0:0: [sda] Attached SCSI removable disk",
            "usbstor quirks tests: 1 passed, 0 failed", PASSED_INIT])


def replug(r):
    disk = r.disk(prefill=True)
    script = r.path("script")
    with open(script, "w") as f:
        f.write('when "usbstor: replug now" usb unplug,port=1,for=2s\n')
    console = r.boot(["--usb-storage", f"{disk},port=1", "--script", script],
                     BINDING + ["usbstor: replug now", "usb 1-1: USB disconnect, device number 2",
                                "usb 1-1: new high-speed USB device number 3 using ehci-qrnl",
                                "usbstor replug tests: 1 passed, 0 failed", PASSED_INIT])
    acked = [int(m) for m in re.findall(r"usbstor: synced (\d+)", console)]
    if not acked or acked != list(range(len(acked))):
        raise Failure(f"acknowledged chunks {acked}")
    with open(disk, "rb") as f:
        data = f.read()
    chunk = 64 << 10
    for k in acked:
        off = (1 << 20) + k * chunk
        want = bytearray(b"".join(sector_pattern(s) for s in range(off // 512, (off + chunk) // 512)))
        want[8] = 0xC5
        want[9] = k & 0xFF
        if data[off:off + chunk] != bytes(want):
            raise Failure(f"acknowledged chunk {k} is not on the stick")


def unusual(r):
    disk = r.path("small.img")
    with open(disk, "wb") as f:
        f.truncate(1 << 20)
    sticks = [("1.1", "05c6:1000"),       # modem maker's installer check: not theirs, stays storage
              ("1.2", "12d1:1001:0000"),  # a request before it works as storage
              ("1.3", "0ace:2011:0101"),  # refused
              ("1.4", "0411:001c:0113"),  # INQUIRY answered from the table
              ("2.1", "0686:4011:0001"),  # overrides it does not need
              ("2.2", "1199:0fff"),       # the installer query goes unanswered: no storage
              ("2.3", "1019:0c55:0100")]  # an init command block first
    args = ["--snapshot", "--usb-hub=port=1", "--usb-hub=port=2"]
    for port, ident in sticks:
        args += ["--usb-storage", f"{disk},port={port},id={ident}"]
    console = r.boot(args,
                     ["usbstor unusual tests: 1 passed, 0 failed", PASSED_INIT])
    for text in ("usb-storage 1-1.3:1.0: device ignored",
                 "usb-storage 1-1.4:1.0: Quirks match for vid 0411 pid 001c: 8",
                 "Direct-Access     Buffalo  DUB-P40G HDD     0113 PQ: 0 ANSI: 2",
                 "usb-storage 2-1.1:1.0: device 0686:4011 bcdDevice 0001 (subclass 06, protocol 50) has "
                 "unneeded SubClass and Protocol entries in the unusual-device table of release",
                 "usb-storage: probe of 2-1.2:1.0 failed with error -5"):
        if text not in console:
            raise Failure(f"console lacks {text!r}")


# Each scenario and the image it boots.
SCENARIOS = {
    "unusual": (unusual, "user-usbstor-unusual"),
    "integrity": (integrity, "user-usbstor"),
    "full-speed": (full_speed, "user-usbstor"),
    "cb": (control_bulk, "user-usbstor"),
    "cbi": (cbi, "user-usbstor"),
    "cbi-ufi": (cbi_ufi, "user-usbstor"),
    "cbi-faults": (cbi_faults, "user-usbstor-cbi-faults"),
    "cbi-one-byte-status": (cbi_one_byte_status, "user-usbstor"),
    "faults": (faults, "user-usbstor-faults"),
    "quirks": (quirks, "user-usbstor-quirks"),
    "replug": (replug, "user-usbstor-replug"),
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
