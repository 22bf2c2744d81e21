#!/usr/bin/env python3
"""Boots the core-dump test, takes the core files it sent over the second
serial port and checks them: the ELF layout, the notes (registers and the
faulting address of the crash, process information, signal), the dumped
memory, and that the host's readelf reads them.

  corecheck.py --qsim QSIM --image IMAGE --work DIR

The guest sends each file as "IMG" tag NUL size(4) and the bytes.
"""
import argparse
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402

SIGSEGV = 11
NT_PRSTATUS, NT_PRFPREG, NT_PRPSINFO, NT_AUXV = 1, 2, 3, 6
NT_SIGINFO, NT_FILE = 0x53494749, 0x46494C45
WANT_NOTES = [NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE, NT_PRFPREG]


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


def notes_of(core, off, size):
    notes, pos = [], off
    while pos < off + size:
        namesz, descsz, ntype = struct.unpack_from("<III", core, pos)
        name = core[pos + 12:pos + 12 + namesz - 1]
        desc_at = pos + 12 + ((namesz + 3) & ~3)
        notes.append((name, ntype, core[desc_at:desc_at + descsz]))
        pos = desc_at + ((descsz + 3) & ~3)
    return notes


def read_mem(loads, core, addr, size):
    for offset, vaddr, filesz in loads:
        if vaddr <= addr and addr + size <= vaddr + filesz:
            return core[offset + addr - vaddr:offset + addr - vaddr + size]
    return None


def check_core(tag, core, path, threads=0):
    problems = []
    def want(cond, what):
        if not cond:
            problems.append(f"{tag}: {what}")

    ident = core[:16]
    want(ident[:7] == b"\x7fELF\x01\x01\x01", f"e_ident {ident!r}")
    (e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize, e_phentsize, e_phnum,
     e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", core, 16)
    want((e_type, e_machine, e_version, e_phoff, e_ehsize, e_phentsize) == (4, 8, 1, 52, 52, 32),
         "ELF header fields")
    if problems:
        return problems

    phdrs = [struct.unpack_from("<8I", core, 52 + 32 * i) for i in range(e_phnum)]
    want(phdrs[0][0] == 4 and phdrs[0][1] == 52 + 32 * e_phnum, "first segment is not the notes")
    loads = [(p[1], p[2], p[4]) for p in phdrs[1:]]
    want(all(p[0] == 1 and p[7] == 4096 for p in phdrs[1:]), "a segment after the notes is not a load")
    want(all(p[1] % 4096 == 0 for p in phdrs[1:]), "segment data not page aligned")
    want([p[2] for p in phdrs[1:]] == sorted(p[2] for p in phdrs[1:]), "segments not in address order")
    last = phdrs[-1]
    want(len(core) == last[1] + last[4], f"file size {len(core)}, segments end at {last[1] + last[4]}")

    notes = notes_of(core, phdrs[0][1], phdrs[0][4])
    want([n[1] for n in notes] == WANT_NOTES + [NT_PRSTATUS, NT_PRFPREG] * threads,
         f"note types {[hex(n[1]) for n in notes]}")
    pids = set()
    for n in notes[len(WANT_NOTES):]:
        if n[1] == NT_PRSTATUS:
            cursig, = struct.unpack_from("<h", n[2], 12)
            pid, = struct.unpack_from("<i", n[2], 24)
            fpvalid, = struct.unpack_from("<i", n[2], 252)
            want(cursig == 0 and fpvalid == 1, f"thread {pid}: cursig {cursig}, fpvalid {fpvalid}")
            pids.add(pid)
    main_pid = struct.unpack_from("<i", notes[0][2], 24)[0] if notes else 0
    want(len(pids) == threads and main_pid not in pids, f"thread ids {sorted(pids)}, dumper {main_pid}")
    want(all(n[0] == b"CORE" for n in notes), "a note not named CORE")
    by_type = {n[1]: n[2] for n in notes[:len(WANT_NOTES)]}

    prs = by_type.get(NT_PRSTATUS, b"")
    want(len(prs) == 256, f"prstatus size {len(prs)}")
    if len(prs) == 256:
        signo, = struct.unpack_from("<i", prs, 0)
        cursig, = struct.unpack_from("<h", prs, 12)
        want(signo == SIGSEGV and cursig == SIGSEGV, f"signal {signo}/{cursig}")
        regs = struct.unpack_from("<45I", prs, 72)
        r = lambda n: regs[6 + n]
        want((r(17), r(18), r(19), r(20)) == (0x11223344, 0x55667788, 0x0BADC0DE, 0xAC8),
             f"s1-s4 {r(17):#x} {r(18):#x} {r(19):#x} {r(20):#x}")
        want(r(0) == 0 and r(26) == 0 and r(27) == 0, "r0/k0/k1 not zero")
        want(regs[40] == r(22), f"epc {regs[40]:#x}, faulting load at {r(22):#x}")
        want(regs[41] == 0xAC8, f"badvaddr {regs[41]:#x}")
        want((regs[43] >> 2) & 0x1F == 2, f"cause {regs[43]:#x} is not a load TLB miss")
        fpvalid, = struct.unpack_from("<i", prs, 252)
        want(fpvalid == 1, "pr_fpvalid not set")
        marker = read_mem(loads, core, r(16), 8192)
        expect = bytearray((i * 13 + 7) & 0xFF for i in range(8192))
        expect[:12] = b"core marker\0"
        want(marker == bytes(expect), f"memory at {r(16):#x} does not hold the marker")

    ps = by_type.get(NT_PRPSINFO, b"")
    want(len(ps) == 128, f"prpsinfo size {len(ps)}")
    if len(ps) == 128:
        fname = ps[32:48].split(b"\0")[0]
        want(fname == b"init", f"pr_fname {fname!r}")
        # The argument area's zero bytes, its last one too, read as spaces.
        want(ps[48:].split(b"\0")[0] == b"/init ", f"pr_psargs {ps[48:60]!r}")
        want(ps[1:2] == b"R", f"pr_sname {ps[1:2]!r}")

    si = by_type.get(NT_SIGINFO, b"")
    want(len(si) == 128 and struct.unpack_from("<i", si, 0)[0] == SIGSEGV, "siginfo")
    auxv = by_type.get(NT_AUXV, b"")
    want(len(auxv) % 8 == 0 and auxv[-8:] == b"\0" * 8, "auxv not closed by (0, 0)")
    pagesz = [struct.unpack_from("<II", auxv, i) for i in range(0, len(auxv), 8)]
    want((6, 4096) in pagesz, "auxv lacks AT_PAGESZ 4096")
    nf = by_type.get(NT_FILE, b"")
    if len(nf) >= 8:
        count, pagesize = struct.unpack_from("<II", nf, 0)
        names = nf[8 + 12 * count:].split(b"\0")[:count]
        want(pagesize == 4096 and b"/init" in names, f"file note names {names}")
    want(len(by_type.get(NT_PRFPREG, b"")) == 264, "fp registers size")

    out = subprocess.run(["readelf", "-h", "-l", "-n", "-W", path], capture_output=True)
    text = out.stdout.decode("utf-8", "replace")
    want(out.returncode == 0 and "CORE (Core file)" in text and "MIPS" in text,
         f"readelf: {out.stderr.decode().strip()[:200]}")
    for name in ("NT_PRSTATUS", "NT_PRPSINFO", "NT_SIGINFO", "NT_AUXV", "NT_FILE", "NT_FPREGSET"):
        want(name in text, f"readelf shows no {name}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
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
    for line in ("coredump tests: 6 passed, 0 failed",
                 "Pid ", "can only dump core to fully qualified path!",
                 "Core dump to |/bin/nohelper pipe failed",
                 "Attempted to kill init! exitcode=0x00000000"):
        if line not in console:
            problems.append(f"console lacks {line!r}")
    for bad in ("Oops", "WARNING:", "BUG:"):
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
    for tag, threads in (("file", 0), ("pipe", 0), ("threads", 2)):
        if tag not in files:
            problems.append(f"no {tag} core received")
            continue
        path = os.path.join(args.work, f"{tag}.core")
        with open(path, "wb") as f:
            f.write(files[tag])
        problems += check_core(tag, files[tag], path, threads)

    if problems:
        print(console[-4000:])
        for p in problems:
            print("FAIL:", p)
        return 1
    print("coredump: 3 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
