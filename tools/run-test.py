#!/usr/bin/env python3
"""Boots an image in the emulator and checks how the run ended and what the
console showed.

  run-test.py --qsim QSIM --image IMAGE --ending KIND [--ktest] [--clean]
              [--expect TEXT]... [--expect-raw TEXT]... [-- QSIM-OPTIONS...]

--ending: the ending qsim must report on its last stderr line ("qsim: KIND ...").
--expect: texts that must appear on UART 0, each after the previous one
          (carriage returns before new lines are folded away first).
--expect-raw: texts with C escapes (\\r, \\n, \\b, \\xHH) that must appear
          byte for byte on UART 0, each after the previous one.
--ktest:  the console must carry "N passed, 0 failed" with N > 0.
--show:   console lines matching this regular expression are printed (UART 2's
          too with --uart2).
--uart2:  UART 2's output is kept (a channel that the guest keeps apart from
          the console) and checked by --expect-uart2 texts, in order.
--stall:  with --uart2, seconds of host time UART 2 may stay silent: a run
          whose guest reports nothing for that long is stopped and fails.
--check-built: only checks that the image is built, and ends.
--clean:  the console must carry no kernel report (oops, BUG, WARNING, INFO,
          stall, bad page state, allocation failure, a panic other than a
          clean exit of init: tools/kernel_reports.py's FAULTS).
"""
# Every booting test starts this script: it imports at its top only what
# each run needs (re, argparse, tempfile and ctypes cost more than the rest
# of a short run's checks), the others where they serve.
import os
import signal
import subprocess
import sys

import built
import kernel_reports

PR_SET_PDEATHSIG = 1


def end_with_parent():
    """Has this process sent SIGTERM when its parent ends: a ctest that is
    stopped (SIGTERM, Ctrl-C) or a runner killed at its timeout would
    otherwise leave the emulator running on, orphaned."""
    import ctypes

    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def start(cmd, **kwargs):
    """The emulator, ended (as by Ctrl-C: its media written back) once this
    runner ends, however it ends."""
    return subprocess.Popen(cmd, preexec_fn=end_with_parent, **kwargs)


# The options, read by parse_args and by argparse alike.  --check-built
# only checks that the image is built, for a test that starts a host peer
# beside the run, which would otherwise wait for a board that never came.
FLAGS = ("--ktest", "--clean", "--uart2", "--check-built")
REQUIRED = ("--qsim", "--image", "--ending")
# With their defaults.  The side channel is UART 2 unless another of qsim's
# output options names it (a PCI serial card's line, say).
VALUES = {"--show": None, "--side-option": "--uart2-out", "--budget": "20000000000", "--stall": 0.0}
LISTS = ("--expect", "--expect-raw", "--expect-uart2")


def parse_args(argv):
    """The command line, read here when it is plainly made of these options
    (as the tests' commands are); anything else (an abbreviation, a value
    that looks like an option, a missing option, --help) goes to argparse,
    which reads it or says what is wrong."""
    args = {name[2:].replace("-", "_"): False for name in FLAGS}
    args.update((name[2:].replace("-", "_"), None) for name in REQUIRED)
    args.update((name[2:].replace("-", "_"), value) for name, value in VALUES.items())
    args.update((name[2:].replace("-", "_"), []) for name in LISTS)
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            args["simargs"] = argv[i + 1:]
            break
        name, eq, value = arg.partition("=")
        if name in FLAGS and not eq:
            args[name[2:].replace("-", "_")] = True
            i += 1
            continue
        if name not in REQUIRED and name not in VALUES and name not in LISTS:
            return full_parse(argv)
        if not eq:
            if i + 1 >= len(argv) or argv[i + 1].startswith("-"):
                return full_parse(argv)
            value = argv[i + 1]
            i += 1
        i += 1
        key = name[2:].replace("-", "_")
        if name in LISTS:
            args[key].append(value)
        elif name == "--stall":
            try:
                args[key] = float(value)
            except ValueError:
                return full_parse(argv)
        else:
            args[key] = value
    else:
        args["simargs"] = []
    if any(args[name[2:]] is None for name in REQUIRED) or "--" in args["simargs"]:
        return full_parse(argv)
    return type("Args", (), args)


def full_parse(argv):
    import argparse

    ap = argparse.ArgumentParser()
    for name in REQUIRED:
        ap.add_argument(name, required=True)
    for name in FLAGS:
        ap.add_argument(name, action="store_true")
    for name, default in VALUES.items():
        ap.add_argument(name, default=default, type=float if name == "--stall" else str)
    for name in LISTS:
        ap.add_argument(name, action="append", default=[])
    ap.add_argument("simargs", nargs="*")
    return ap.parse_args(argv)


def summaries(lines):
    """The "N passed, N failed" lines, as (N, N)."""
    found = []
    for line in lines:
        if line.endswith(" failed"):
            passed, sep, failed = line[:-7].partition(" passed, ")
            if sep and passed.isdecimal() and failed.isdecimal():
                found.append((passed, failed))
    return found


def main():
    args = parse_args(sys.argv[1:])

    # A tree built for make run alone has the product image, not the test images.
    built.need(args.image)
    if args.check_built:
        return 0

    parent = os.getppid()
    end_with_parent()
    if os.getppid() != parent:
        return 1  # the parent ended before it could be followed

    cmd = [args.qsim, "--budget", args.budget] + args.simargs
    side = ""
    stalled = None
    if args.uart2:
        import tempfile
        import time

        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "uart2")
            out_path, err_path = os.path.join(tmp, "out"), os.path.join(tmp, "err")
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                proc = start(cmd + [args.side_option, path, args.image], stdin=subprocess.DEVNULL, stdout=out,
                             stderr=err)
                size, since = -1, time.monotonic()
                while True:
                    # The run's end is seen at once, not at the next look at UART 2.
                    try:
                        proc.wait(timeout=1)
                        break
                    except subprocess.TimeoutExpired:
                        pass
                    now_size = os.path.getsize(path) if os.path.exists(path) else 0
                    if now_size != size:
                        size, since = now_size, time.monotonic()
                    elif args.stall and time.monotonic() - since > args.stall:
                        stalled = time.monotonic() - since
                        proc.kill()
                        proc.wait()
            with open(out_path, "rb") as f:
                stdout_bytes = f.read()
            with open(err_path, "rb") as f:
                stderr_bytes = f.read()
            if os.path.exists(path):
                with open(path, "rb") as f:
                    side = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
    else:
        proc = start(cmd + [args.image], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout_bytes, stderr_bytes = proc.communicate()
    raw = stdout_bytes.decode("latin-1")
    console = stdout_bytes.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = stderr_bytes.decode("utf-8", "replace")
    problems = []
    side_name = "UART 2" if args.side_option == "--uart2-out" else args.side_option
    if stalled is not None:
        tail = side.strip().splitlines()[-1] if side.strip() else "nothing"
        problems.append(f"no progress: {side_name} silent for {stalled:.0f} s of host time after {tail!r}; stopped")

    last = stderr.strip().splitlines()[-1] if stderr.strip() else ""
    ended = None
    if last.startswith("qsim: ") and not last[6:7].isspace():
        ended = (last[6:].split(None, 1) or [None])[0]
    if ended != args.ending:
        problems.append(f"run ended as {ended!r} ({last!r}), expected {args.ending!r}")

    pos = 0
    for text in args.expect:
        found = console.find(text, pos)
        if found < 0:
            where = "at all" if console.find(text) < 0 else "after the previous expected line"
            problems.append(f"console lacks {text!r} {where}")
        else:
            pos = found + len(text)

    pos = 0
    for text in args.expect_uart2:
        found = side.find(text, pos)
        if found < 0:
            where = "at all" if side.find(text) < 0 else "after the previous expected line"
            problems.append(f"{side_name} lacks {text!r} {where}")
        else:
            pos = found + len(text)

    pos = 0
    for text in args.expect_raw:
        want = text.encode("latin-1").decode("unicode_escape")
        found = raw.find(want, pos)
        if found < 0:
            where = "at all" if raw.find(want) < 0 else "after the previous expected bytes"
            problems.append(f"console lacks the bytes {want!r} {where}")
        else:
            pos = found + len(want)

    if args.ktest:
        lines = console.split("\n")
        found = summaries(lines)
        if not found:
            problems.append("no 'N passed, N failed' summary on the console")
        else:
            passed, failed = map(int, found[-1])
            if failed or not passed:
                problems.append(f"in-kernel tests: {passed} passed, {failed} failed")
            for line in lines:
                if line.startswith("ktest: ") and not line.startswith("ktest: ok "):
                    print(line)

    if args.clean:
        for m in kernel_reports.faults(console)[:5]:
            problems.append(f"kernel report on the console: {m.group(0).strip()!r}")

    if args.show:
        import re

        for text in (side, console):
            for m in re.finditer(args.show, text, re.M):
                line_end = text.find("\n", m.start())
                print(text[m.start():line_end if line_end >= 0 else len(text)])

    if problems:
        if args.uart2:
            print(f"---- {side_name} ----")
            print(side[-20000:])
        print("---- console ----")
        print(console[-20000:])
        print("---- stderr ----")
        print(stderr[-4000:])
        for p in problems:
            print("FAIL:", p)
        return 1
    print(last)
    return 0


if __name__ == "__main__":
    sys.exit(main())
