"""The command line and reporting shared by the scripts that boot one image
over disks they make and judge the run: each gives its check(args, work),
which returns the console, the emulator's standard error and the problems
found; and the disks they make with sfdisk and mke2fs, and e2fsck -fn of
their volumes afterwards."""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402
import kernel_reports  # noqa: E402
import parttable  # noqa: E402


def main(check, add_options=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--qsim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    if add_options:
        add_options(ap)
    args = ap.parse_args()
    built.need(args.qsim, args.image)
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


MKE2FS = shutil.which("mke2fs") or "/sbin/mke2fs"
E2FSCK = shutil.which("e2fsck") or "/sbin/e2fsck"
MIB = 1 << 20


def run(cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]}: exit {proc.returncode}: {proc.stdout}{proc.stderr}")


def make_disks(work, disks, volumes, extra=()):
    """Makes the disk images, disks being (name, size in MiB), and the
    volumes on them, each (disk, partition start and size in MiB or None for
    the whole disk, block size, further mke2fs options), the partitions by
    sfdisk; extra goes to every mke2fs.  Returns the disks' paths by name and
    the volumes as e2fsck names them (path, with ?offset= for a partition)."""
    paths, names = {}, []
    for name, mib in disks:
        paths[name] = os.path.join(work, f"{name}.img")
        with open(paths[name], "wb") as f:
            f.truncate(mib * MIB)
        parts = [part for disk, part, _, _ in volumes if disk == name and part]
        if parts:
            parttable.write(paths[name], "label: dos\n" + "".join(
                f"start={start * MIB // 512}, size={size * MIB // 512}, type=83\n" for start, size in parts))
    for disk, part, bsize, options in volumes:
        where = [f"offset={part[0] * MIB}"] if part else []
        run([MKE2FS, "-q", "-F", "-t", "ext4", "-b", str(bsize), *options, *extra,
             "-E", ",".join(["lazy_itable_init=0", "root_owner=0:0", "nodiscard", *where]), paths[disk],
             *([f"{part[1] * 1024}k"] if part else [])])
        names.append(paths[disk] + (f"?offset={part[0] * MIB}" if part else ""))
    return paths, names


def fsck_problems(volumes, name=""):
    """e2fsck -fn on each volume: a problem for each that is not clean."""
    problems = []
    for volume in volumes:
        proc = subprocess.run([E2FSCK, "-fn", volume], capture_output=True, text=True)
        if proc.returncode:
            problems.append(f"{name}e2fsck -fn {os.path.basename(volume)}: exit {proc.returncode}:\n"
                            f"{proc.stdout}{proc.stderr}")
    return problems


def boot(cmd):
    """Runs the emulator's command line; its console (UART 0) and standard
    error."""
    proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
    return (proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n"),
            proc.stderr.decode("utf-8", "replace").strip())


def judge(console, stderr, expected, name="", ending="qsim: panic"):
    """The problems of a boot: another ending than the emulator's last line
    should give, a kernel report on the console, a line it lacks."""
    problems = []
    last = stderr.splitlines()[-1] if stderr else ""
    if not last.startswith(ending):
        problems.append(f"{name}run ended as {last!r}, expected {ending!r}")
    problems += kernel_reports.problems(console, name)
    problems += [f"{name}console lacks {text.strip()!r}" for text in expected if text not in console]
    return problems


def each_mode_and_seed(args, work, boot):
    """Boots boot(args, where, mode, seed) for every seed of args.seeds
    (FIRST:LAST) and every mode of args.modes, each in a directory of its
    own, args.jobs at once; the consoles, the emulator's standard error
    (none) and the problems found."""
    first, last = (int(n) for n in args.seeds.split(":"))
    runs = [(mode, seed) for seed in range(first, last + 1) for mode in args.modes.split(",")]
    with concurrent.futures.ThreadPoolExecutor(getattr(args, "jobs", 1)) as pool:
        results = list(pool.map(lambda r: boot(args, os.path.join(work, f"{r[0]}-{r[1]}"), *r), runs))
    console, problems = "", []
    for (mode, seed), (text, found) in zip(runs, results):
        console += f"\n=== {mode}, seed {seed} ===\n" + text
        problems += found
    return console, "", problems
