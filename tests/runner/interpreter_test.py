#!/usr/bin/env python3
"""No registered test starts python3 through PATH: every test command (and
every shell command a test runs) names the interpreter the build found, as
the build's own steps do, so the suite runs under one interpreter whatever
a user's PATH finds first (a version manager's shim is another interpreter
and costs a third of a second at every start).

  interpreter_test.py --build BUILD-DIR --ctest CTEST --python PYTHON
"""
import argparse
import os
import re
import sys

from ctest_list import listed_tests

# A python3 that a shell looks up in PATH: a word of its own in a command.
BARE = re.compile(r"(?:^|[\s;&|(`])(python3?(?:\.\d+)?)(?=[\s;&|)`]|$)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--ctest", required=True)
    ap.add_argument("--python", required=True)
    args = ap.parse_args()
    tests = listed_tests(args.ctest, args.build)
    failures = []
    for test in tests:
        command = test.get("command") or []
        for k, word in enumerate(command):
            # ctest names a bare command word by where PATH found it.
            if re.fullmatch(r"python3?(\.\d+)?", os.path.basename(word)) and word != args.python:
                failures.append(f"{test['name']}: word {k} is {word}, not {args.python}")
            elif " " in word and (m := BARE.search(word)):
                failures.append(f"{test['name']}: its shell command starts {m.group(1)} through PATH: {word[:120]}")
    for f in failures:
        print("FAIL: " + f)
    print(f"test interpreter: {len(tests)} tests, {len(failures)} start another python than {args.python}")
    return 1 if failures or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
