#!/usr/bin/env python3
"""Runs the weak-reference check on the fixture image with lists that must
pass or fail, and on the real allow-list's format."""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import built  # noqa: E402

# (name, list text, expected exit status, texts the error output must carry)
CASES = [
    ("unlisted reference is refused", "",
     1, ["unresolved weak reference 'weak_missing'", "<the missing piece that provides it>"]),
    ("anonymous-namespace definition is a fault, not a missing piece",
     "weak_missing  a later piece (WP99)\nweak_hidden  a later piece (WP99)\nweak_static  hidden: file-local\n",
     1, ["'weak_hidden' is listed as a missing piece", "(anonymous namespace)::weak_hidden(int)"]),
    ("file-local definition is a fault, not a missing piece",
     "weak_missing  a later piece (WP99)\nweak_hidden  hidden: anonymous\nweak_static  a later piece (WP99)\n",
     1, ["'weak_static' is listed as a missing piece", "file-local definition of 'weak_static'"]),
    ("a line without its provider is refused",
     "weak_missing\nweak_hidden  hidden: anonymous\nweak_static  hidden: file-local\n",
     1, ["'weak_missing' names no provider"]),
    ("a resolved symbol's line must go",
     "weak_missing  a later piece (WP99)\nweak_hidden  hidden: anonymous\nweak_static  hidden: file-local\n"
     "long_gone  a piece that landed (WP1)\n",
     1, ["'long_gone' is listed, but no image leaves it unresolved"]),
    ("every reference explained passes",
     "# comment\n\nweak_missing  a later piece (WP99)\nweak_hidden  hidden: anonymous\n"
     "weak_static  hidden: file-local\n",
     0, ["'weak_hidden' is a fault, not a missing piece"]),
]


def run(args, list_text, tmp):
    lst = os.path.join(tmp, "weak.list")
    with open(lst, "w") as f:
        f.write(list_text)
    out = os.path.join(tmp, "report.txt")
    p = subprocess.run([sys.executable, args.checker, "--nm", args.nm, "--list", lst, "--top", tmp,
                        "--out", out, args.image], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr, out


def main():
    ap = argparse.ArgumentParser()
    for a in ("--checker", "--nm", "--image", "--top", "--real-list"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    built.need(args.image)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, text, status, needles in CASES:
            rc, output, report = run(args, text, tmp)
            missing = [n for n in needles if n not in output]
            if rc != status or missing:
                failures += 1
                print(f"FAIL {name}: status {rc} (want {status}), missing {missing}\n{output}")
            else:
                print(f"ok   {name}")
        # The passing run's report names each reference with its provider.
        with open(report) as f:
            rep = f.read()
        if "weak_missing" not in rep or "a later piece (WP99)" not in rep:
            failures += 1
            print(f"FAIL report lacks the provider:\n{rep}")
    # Every line of the real list names a provider that says which piece.
    with open(args.real_list) as f:
        for no, line in enumerate(f, 1):
            line = line.strip()
            if line and not line.startswith("#") and "(" not in line:
                failures += 1
                print(f"FAIL {args.real_list}:{no}: provider names no issue: {line}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
