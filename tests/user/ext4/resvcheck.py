#!/usr/bin/env python3
"""Runs one of the ext4 write-path campaigns (the reservation mix, the pair
mix on shared files, the four-process mix) on five fresh volumes made by
mke2fs on two SATA disks, boot after boot, and checks the runs and the
volumes.

  resvcheck.py --qsim QSIM --image IMAGE --work DIR [--only PASS:STREAM]

A boot's orders come on the console (ext4_campaign.h): "go P K" runs from
stream K of pass P on.  A stream that ends in a power cut announces it
right after its fsyncs; the script cuts the disks' power at their next
write, the next boot mounts that volume ("recover P"), which replays its
journal, and the host then runs e2fsck -fn on it and compares every file
the campaign kept there with what it announced, read with debugfs; the
boot after goes on with the next stream.  A boot that stalls (no console
line for --stall seconds) or ends in a kernel fault is reported and the
campaign goes on with the next pass.  Failed streams are reported by the
program and the run goes on; at the end e2fsck -fn must find every volume
clean, and a summary gives the streams run and the failures by kind.
--only P:K runs that stream alone (on fresh volumes), as a failed one
replays; --seed S runs the campaign with another seed than the image's
command line has, --passes A:B passes A to B only (pass 2v is volume v as
made, 2v+1 the same nearly full: sda, sdb1, sdb2 without extents, sdb3 of
16 KiB clusters, sdb4 of 64 KiB clusters); --inline-data makes them with
inline data (256-byte inodes).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from campaign_host import expected_bytes, segments_whole, watched_boot, whole_lines  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bootcheck  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402

E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
DEBUGFS = shutil.which("debugfs") or "/sbin/debugfs"
MIB = 1 << 20
# In the order of ext4_campaign.h's volumes: (disk, partition start and
# size in MiB or None for the whole disk, block size, extra mke2fs options).
VOLUMES = (("sda", None, 1024, []),
           ("sdb", (1, 24), 4096, []),
           ("sdb", (25, 8), 1024, ["-O", "^extent,^flex_bg,^64bit"]),
           ("sdb", (33, 16), 1024, ["-O", "bigalloc", "-C", "16384"]),
           ("sdb", (49, 32), 4096, ["-O", "bigalloc", "-C", "65536"]))
DISKS = (("sda", 16), ("sdb", 82))
PASSED_INIT = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
PREFIX = "ext4 campaign: "


def make_disks(work, inline_data=False):
    return bootcheck.make_disks(work, DISKS, VOLUMES, ["-I", "256", "-O", "inline_data"] if inline_data else [])


def dev_name(index):
    disk, part, _, _ = VOLUMES[index]
    return disk + (str(1 + sum(1 for d, p, _, _ in VOLUMES[:index] if d == disk and p)) if part else "")


def volume_suffix(index):
    disk, part, _, _ = VOLUMES[index]
    return f"{disk}.img" + (f"?offset={part[0] * MIB}" if part else "")


VOLUME_SUFFIX = {}


def fsck(volume, calls=None):
    """e2fsck -fn's complaints, with the names of the inodes it names (a
    kept file's name kP-K is the pass and stream that made it) and the
    calls that made them."""
    proc = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
    if not proc.returncode:
        return []
    inodes = sorted(set(re.findall(r"Inode (\d+)", proc.stdout)), key=int)
    names = ""
    if inodes:
        names = subprocess.run([DEBUGFS, "-R", "ncheck " + " ".join(inodes), volume], capture_output=True,
                               text=True).stdout
        for name in re.findall(r"^\d+\s+/+(\S+)", names, re.M):
            for (dev, kept), made in (calls or {}).items():
                if kept == name and volume.endswith(VOLUME_SUFFIX.get(dev, "\0")):
                    names += f"{dev}/{name} came from:\n{made}\n"
    return [f"e2fsck -fn {os.path.basename(volume)}: exit {proc.returncode}:\n{proc.stdout}{proc.stderr}"
            f"{names}"]


def inline_size_limit(stat, length):
    """The bytes of a dump that are the file's, from its stat: debugfs
    dumps the whole inline room of a file held in its inode, past its
    size."""
    size = re.search(r"\bSize: (\d+)", stat)
    if "Size of inline data:" in stat and size:
        return min(length, int(size.group(1)))
    return length


class Campaign:
    def __init__(self, args, work):
        self.args, self.work = args, work
        # The disks in memory: every journal commit of the board flushes
        # its disk, which on the host's disk waited for an fdatasync.
        self.place = tempfile.mkdtemp(prefix="resvcheck-", dir="/dev/shm") if os.path.isdir("/dev/shm") else work
        self.disks, self.volumes = make_disks(self.place, args.inline_data)
        VOLUME_SUFFIX.update({dev_name(k): volume_suffix(k) for k in range(len(VOLUMES))})
        self.kept = {dev_name(k): {} for k in range(len(VOLUMES))}
        self.calls = {}  # (volume, kept name) -> the calls that made it
        self.streams = 0
        self.failures = {}  # kind -> count
        self.problems = []  # lines naming each failure
        self.consoles = []

    def put_away(self):
        """The disks out of memory: into the work directory, where the boots'
        commands then find them, after a failure; else gone."""
        if self.place == self.work:
            return
        if self.failures:
            for path in self.disks.values():
                shutil.move(path, os.path.join(self.work, os.path.basename(path)))
            for n in range(len(self.consoles)):
                cmd = os.path.join(self.work, f"boot{n}.cmd")
                with open(cmd) as f:
                    text = f.read()
                with open(cmd, "w") as f:
                    f.write(text.replace(self.place, self.work))
        shutil.rmtree(self.place, ignore_errors=True)

    def fail(self, kind, text):
        self.failures[kind] = self.failures.get(kind, 0) + 1
        self.problems.append(f"{kind}: {text}")
        print(f"resvcheck: {kind}: {text}", flush=True)

    def boot(self, order):
        """One boot with the given orders; returns (ending line, console)."""
        n = len(self.consoles)
        script = os.path.join(self.work, f"boot{n}.script")
        with open(script, "w") as f:
            f.write(f'when "{PREFIX}orders?" "{order}\\n"\n')
            f.write(f'when "{PREFIX}cut " sata cut,after=1\n')
        cmd = [self.args.qsim, "--budget", "20000000000000", "--stop-at-panic", "--script", script,
               "--sata0", self.disks["sda"], "--sata1", self.disks["sdb"], self.args.image]
        with open(os.path.join(self.work, f"boot{n}.cmd"), "w") as f:
            f.write(" ".join(cmd) + "\n")
        ending, console = watched_boot(cmd, os.path.join(self.work, f"boot{n}.console"), self.args.stall)
        self.consoles.append(console)
        return ending, console

    def check_reports(self, console, order):
        lines = console.splitlines()
        # A recovery mounts a volume a cut left.
        for k, _ in kernel_reports.reports(console, after_cut=order.startswith("recover"))[:1]:
            context = [l for l in lines[:k] if l.startswith(PREFIX + "pass") or l.startswith(PREFIX + "at")]
            where = context[-1][len(PREFIX):] if context else "before the first pass"
            self.fail("kernel-report", f"boot '{order}', after '{where}':\n" + "\n".join(lines[k:k + 30]))

    def parse(self, console):
        """Takes the campaign's lines; returns the cut (pass, stream) or None,
        and whether the program finished.  The last line, when the boot's
        end broke it off, is left unread, and a line that is not whole is a
        failure of its own: the campaign goes on."""
        cut, done, reached = None, False, {}
        lines, _ = whole_lines(console)
        for k, line in enumerate(lines):
            if not line.startswith(PREFIX):
                continue
            words = line[len(PREFIX):].split()
            try:
                cut, done = self.take(words, lines, k, reached, cut, done)
            except (ValueError, IndexError):
                self.fail("records", f"a line not whole: {line!r}")
        if not done and not cut:
            # A boot that stalled or broke off: the streams its progress lines show.
            self.streams += sum(last - first for first, last in reached.values())
        return cut, done

    def take(self, words, lines, k, reached, cut, done):
        """Line k read into the campaign; ValueError or IndexError where it
        is not whole."""
        if not words:
            raise ValueError(lines[k])
        if words[0] == "calls" and len(words) >= 3:
            key = (words[1], words[2].rstrip(":"))
            self.calls[key] = (self.calls.get(key, "") + "\n    " + " ".join(words[3:])).strip("\n")
        elif words[0] == "keep" and len(words) in (5, 7):
            states = [(int(words[n]), words[n + 1]) for n in range(3, len(words), 2)]
            if not all(segments_whole(size, segments) for size, segments in states):
                raise ValueError(lines[k])
            self.kept[words[1]][words[2]] = states
        elif words[0] == "drop" and len(words) == 3:
            self.kept[words[1]].pop(words[2], None)
        elif words[0] == "FAIL" and len(words) == 4:
            where = f"pass {int(words[2])} stream {int(words[3])}"
            details = []
            for prev in reversed(lines[:k]):
                if not prev.startswith("    "):
                    break
                details.insert(0, prev)
            self.fail(words[1], f"{where}:\n" + "\n".join(details))
        elif words[0] == "cut" and len(words) == 5:
            cut = (int(words[3]), int(words[4]))
        elif words[0] == "ran" and len(words) == 2 or words[0] == "done" and len(words) >= 3:
            self.streams += int(words[1])
            done = words[0] == "done"
        elif words[0] == "pass" and len(words) == 5:
            reached[int(words[1])] = [int(words[4])] * 2
        elif words[0] == "at" and len(words) >= 3:
            p, at = int(words[1]), int(words[2])
            if p in reached:
                reached[p][1] = at
        elif words[0] in ("calls", "keep", "drop", "FAIL", "cut", "ran", "done", "pass", "at"):
            raise ValueError(lines[k])
        return cut, done

    def compare_kept(self, index):
        volume, dev = self.volumes[index], dev_name(index)
        names = sorted(self.kept[dev])
        if not names:
            return
        out = os.path.join(self.work, "dump")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        # One debugfs run dumps and stats every kept file.
        requests = "".join(f"dump /{name} {os.path.join(out, name)}\nstat /{name}\n" for name in names)
        proc = subprocess.run([DEBUGFS, "-f", "-", volume], input=requests, capture_output=True, text=True)
        stats = dict(re.findall(r"^debugfs: stat /(\S+)\n(.*?)(?=^debugfs: |\Z)", proc.stdout, re.M | re.S))
        for name in names:
            states = self.kept[dev][name]
            path = os.path.join(out, name)
            if proc.returncode or not os.path.exists(path):
                said = [line for line in proc.stderr.splitlines() if f"/{name}:" in line]
                self.fail("cut-lost", f"{dev}/{name}: debugfs cannot dump it: "
                          f"{' '.join(said) or proc.stderr.strip()}")
                continue
            with open(path, "rb") as f:
                got = f.read()
            got = got[:inline_size_limit(stats.get(name, ""), len(got))]
            wanted = [expected_bytes(size, segments) for size, segments in states]
            if got not in wanted:
                size, want = states[0][0], wanted[0]
                first = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), min(len(got), len(want)))
                self.fail("cut-lost", f"{dev}/{name}: {len(got)} bytes after the cut, {size} fsynced; byte {first} "
                          f"reads {got[first] if first < len(got) else 'nothing'}, not "
                          f"{want[first] if first < len(want) else 'nothing'}")
        shutil.rmtree(out)

    def recovered(self, console, ending, p, k):
        """The host's checks of volume p // 2 after the boot that recovered
        it from the cut after stream k of pass p."""
        index = p // 2
        if f"{PREFIX}recovered {dev_name(index)}" not in console:
            self.fail("cut-recovery", f"pass {p} stream {k}: the volume did not mount again ({ending})")
        for problem in fsck(self.volumes[index], self.calls):
            self.fail("e2fsck", f"after the cut at pass {p} stream {k}: {problem}")
        self.compare_kept(index)
        print(f"resvcheck: cut after pass {p} stream {k} checked", flush=True)

    def run(self):
        first, last = 0, 2 * len(VOLUMES)
        if self.args.passes:
            first, last = (int(x) for x in self.args.passes.split(":"))
            last += 1

        def tail(end):
            return f" {self.args.seed} {end}" + (f" kinds={self.args.kinds}" if self.args.kinds else "") + (
                " trace" if self.args.trace else "")

        if self.args.only:
            p, k = (int(x) for x in self.args.only.split(":"))
            # One stream, and the recovery after its cut.
            ending, console = self.boot(f"one {p} {k}{tail(last)}")
            self.check_reports(console, f"one {p} {k}")
            cut, done = self.parse(console)
            if cut and "power-cut" in ending:
                ending, console = self.boot(f"recover {cut[0]}")
                self.check_reports(console, f"recover {cut[0]}")
                self.recovered(console, ending, *cut)
            elif not (done and ending.startswith("qsim: panic") and PASSED_INIT in console):
                self.fail("ending", f"boot 'one {p} {k}' ended as {ending!r}:\n" + "\n".join(
                    console.splitlines()[-40:]))
        else:
            # The passes of each disk go on in turn: the boot that recovers a
            # volume after its cut runs the next streams on the other disk,
            # and the host checks the recovered volume once that boot ends.
            # [next pass, next stream, pass to stop before] of each disk.
            cursors = [[a, 0, b] for a, b in ((first, min(last, 2)), (max(first, 2), last)) if a < b]
            pending = None  # the cut (pass, stream) whose volume the next boot recovers
            cuts = 0
            while cursors or pending:
                cur = next((c for c in cursors if not pending or (c[0] < 2) != (pending[0] < 2)), None)
                if not cur and pending:
                    # None left on the other disk: the streams of another
                    # volume of the cut's disk, which the recovery, flushed
                    # by its unmount, leaves alone.  A cursor is split after
                    # the recovered volume's passes; where nearly every
                    # stream ends in a cut (the cut rows), into one a
                    # volume, and the volume with the fewest streams behind
                    # it goes first, so that none is left to go on alone, a
                    # recovery a boot.
                    start, after = pending[0] // 2 * 2, pending[0] // 2 * 2 + 2
                    for c in list(cursors) if self.streams <= 2 * cuts else []:
                        while c[2] > c[0] // 2 * 2 + 2:
                            rest = [c[0] // 2 * 2 + 2, 0, c[2]]
                            c[2] = rest[0]
                            cursors.append(rest)
                            c = rest
                    clear = [c for c in cursors if c[0] >= after or c[2] <= start]
                    cur = min(clear, key=lambda c: c[1]) if clear else None
                    split = next((c for c in cursors if c[0] < after < c[2]), None)
                    if not cur and split:
                        cur = [after, 0, split[2]]
                        split[2] = after
                        cursors.append(cur)
                order = cur and f"go {cur[0]} {cur[1]}{tail(cur[2])}"
                if pending:
                    order = f"recover {pending[0]}" + (f" then {order}" if order else "")
                ending, console = self.boot(order)
                self.check_reports(console, order)
                if pending:
                    self.recovered(console, ending, *pending)
                    pending = None
                if not cur:
                    continue
                cut, done = self.parse(console)
                cursors.remove(cur)
                if cut and "power-cut" in ending:
                    pending = cut
                    cuts += 1
                    cursors.append([cut[0], cut[1] + 1, cur[2]])
                    continue
                if done and ending.startswith("qsim: panic") and PASSED_INIT in console:
                    continue
                # A stall or a fault: go on with the next pass.
                passes = re.findall(rf"^{PREFIX}(?:pass|at) (\d+) ", console, re.M)
                p = int(passes[-1]) if passes else cur[0]
                self.fail("ending", f"boot '{order}' ended as {ending!r} in pass {p}:\n" + "\n".join(
                    console.splitlines()[-40:]))
                if p + 1 < cur[2]:
                    cursors.append([p + 1, 0, cur[2]])
        for index, volume in enumerate(self.volumes):
            if not first // 2 <= index <= (last - 1) // 2:
                continue
            for problem in fsck(volume, self.calls):
                self.fail("e2fsck", problem)
        self.put_away()
        kinds = " ".join(f"{k}={n}" for k, n in sorted(self.failures.items()))
        print(f"resvcheck: {self.streams} streams in {len(self.consoles)} boots, "
              f"{sum(self.failures.values())} failed{': ' + kinds if kinds else ''}")
        return 1 if self.failures else 0


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", help="PASS:STREAM, run alone")
    ap.add_argument("--seed", type=int, default=0, help="in place of the seed on the image's command line")
    ap.add_argument("--passes", help="FIRST:LAST, the passes to run (all by default)")
    ap.add_argument("--kinds", help="the pair mix's calls to draw from (letters of ext4_pair_mix.cpp)")
    ap.add_argument("--inline-data", action="store_true", help="volumes made with inline data")
    ap.add_argument("--trace", action="store_true", help="every stream's calls on the console")
    ap.add_argument("--stall", type=float, default=600, help="seconds without a console line that end a boot")
    args = ap.parse_args()
    built.need(args.image)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    campaign = Campaign(args, args.work)
    try:
        sys.exit(campaign.run())
    finally:
        # An interrupted run leaves nothing in memory either.
        if campaign.place != args.work:
            shutil.rmtree(campaign.place, ignore_errors=True)
