#!/usr/bin/env python3
"""Emulator speed: runs workloads on this build's qsim with translation
(the default) and with --no-jit (the interpreter alone), and when a baseline
binary is named (--baseline or $QSIM_BASELINE) on that one too, alternating
between them, and prints million emulated instructions per second of host
CPU time for each, best of --repeat runs.  Every run of a workload must
agree on the emulated instructions and cycles; a difference fails.  A
workload on which translation is slower than the interpreter is named.

Workloads:
  --workload ELF   the core benchmark (sim/bench/workload.c), run for
                   --budget instructions
  --cpuloop ELF    a kernel image whose init is a CPU-bound user program
                   printing "cpu loop: start" and "cpu loop: ... sum": the
                   rate counts the instructions between the two lines
  --memloop ELF    the same for a memory-bound one ("mem loop: ..."): a
                   load, add and store loop over a 64 KiB buffer
  --boot ELF       a kernel image booted from --nand with --script (which
                   leaves the shell once it is up): the rate and host time of
                   the whole run
"""
import argparse
import os
import re
import subprocess
import sys
import threading

TIMEOUT = 600  # host seconds any one run may take before the bench fails

STATS = re.compile(r"qsim: (\d+) cycles \([\d.]+ s emulated\), (\d+) instructions")
MARK = re.compile(r"qsim: mark cycle=(\d+) instructions=(\d+): (.*)")


class Run:
    def __init__(self, secs, instructions, cycles):
        self.secs, self.instructions, self.cycles = secs, instructions, cycles

    @property
    def rate(self):
        return self.instructions / self.secs / 1e6


def cpu_time(pid):
    """Host CPU time of a running process so far, in seconds."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def run_qsim(qsim, args, marks=()):
    """Runs qsim (a command: the binary and its first options) with --stats;
    returns (host CPU seconds of the whole run, the stats, the host CPU times
    and counts of the marked lines).  CPU time, not the wall clock: the
    machine may be shared."""
    cmd = qsim + ["--stats"] + [a for m in marks for a in ("--mark", m)] + args
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         text=True, bufsize=1)
    late = []
    watchdog = threading.Timer(TIMEOUT, lambda: (late.append(True), p.kill()))
    watchdog.start()
    seen, stats, tail = [], None, []
    for line in p.stderr:
        m = MARK.match(line)
        now = cpu_time(p.pid) if m else 0
        if m:
            seen.append((now, int(m.group(2)), int(m.group(1)), m.group(3)))
        m = STATS.match(line)
        if m:
            stats = (int(m.group(2)), int(m.group(1)))
        tail = (tail + [line.rstrip()])[-5:]
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    watchdog.cancel()
    if late:
        sys.exit("bench: %s did not finish within %d s of host time:\n  %s" % (" ".join(cmd), TIMEOUT, "\n  ".join(tail)))
    secs = usage.ru_utime + usage.ru_stime
    if stats is None:
        sys.exit("bench: %s gave no statistics:\n  %s" % (" ".join(cmd), "\n  ".join(tail)))
    return secs, stats, seen


def workload(qsim, elf, budget):
    secs, (n, cyc), _ = run_qsim(qsim, ["--budget", str(budget), elf])
    return Run(secs, n, cyc)


def user_loop(qsim, image, prefix):
    _, (n, cyc), seen = run_qsim(qsim, ["--stop-at-panic", image], marks=[prefix])
    if len(seen) != 2:
        sys.exit("bench: %s did not print the two \"%s\" lines" % (image, prefix))
    (t0, n0, c0, _), (t1, n1, c1, _) = seen
    return Run(t1 - t0, n1 - n0, c1 - c0)


def boot(qsim, image, nand, script):
    secs, (n, cyc), _ = run_qsim(qsim, ["--stop-at-panic", "--snapshot", "--nand", nand, "--script", script, image])
    return Run(secs, n, cyc)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--baseline", default=os.environ.get("QSIM_BASELINE", ""))
    ap.add_argument("--workload")
    ap.add_argument("--budget", type=int, default=1_000_000_000)
    ap.add_argument("--cpuloop")
    ap.add_argument("--memloop")
    ap.add_argument("--boot")
    ap.add_argument("--nand")
    ap.add_argument("--script")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quiet-header", action="store_true")
    a = ap.parse_args()
    if a.baseline and not os.access(a.baseline, os.X_OK):
        sys.exit("bench: the baseline %s is not an executable" % a.baseline)

    cases = []
    if a.workload:
        cases.append(("core workload, %d M instructions" % (a.budget // 1_000_000),
                      lambda q: workload(q, a.workload, a.budget)))
    if a.cpuloop:
        cases.append(("user-mode loop in the booted kernel", lambda q: user_loop(q, a.cpuloop, "cpu loop:")))
    if a.memloop:
        cases.append(("user-mode memory loop in the booted kernel", lambda q: user_loop(q, a.memloop, "mem loop:")))
    if a.boot:
        if not a.nand or not os.path.exists(a.nand) or not a.script:
            print("qsim bench: no NAND root image or script; boot to the shell skipped")
        else:
            cases.append(("boot to the shell and exit", lambda q: boot(q, a.boot, a.nand, a.script)))

    binaries = [("this qsim", [a.qsim]), ("interpreter", [a.qsim, "--no-jit"])]
    if a.baseline:
        binaries.append(("baseline", [a.baseline]))
    if not a.quiet_header:
        print("qsim bench: million emulated instructions per second of host CPU time, best of %d, with "
              "translation and with the interpreter alone (--no-jit)%s" %
              (a.repeat, ", side by side with " + a.baseline if a.baseline else ""))
    failed = False
    for name, fn in cases:
        best = {}
        for _ in range(a.repeat):
            for label, q in binaries:
                r = fn(q)
                if label not in best or r.secs < best[label].secs:
                    best[label] = r
        new = best["this qsim"]
        line = "qsim bench: %-44s %8.1f M/s (%.3f s)" % (name, new.rate, new.secs)
        for label, _ in binaries[1:]:
            old = best[label]
            line += "  %s %8.1f M/s (%.3f s) = %.2fx" % (label, old.rate, old.secs, new.rate / old.rate)
        for label, _ in binaries[1:]:
            old = best[label]
            if (old.instructions, old.cycles) != (new.instructions, new.cycles):
                line += "\nqsim bench: %s differs: %d/%d instructions, %d/%d cycles" % (
                    label, new.instructions, old.instructions, new.cycles, old.cycles)
                failed = True
        if new.secs > best["interpreter"].secs:
            line += "\nqsim bench: translation is slower than the interpreter on this workload"
        print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
