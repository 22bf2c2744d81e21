#!/usr/bin/env python3
"""Each case of the host's unit-test programs is named in ctest as the
program names it, the filter that runs it: a name that held what its
parameters print (host addresses among them) changed at each build, so
that a failure could not be run again by its name (`make retest`,
`ctest -R`).

  test_names_test.py --build BUILD-DIR --ctest CTEST"""
import argparse
import sys

from ctest_list import listed_tests


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--ctest", required=True)
    args = ap.parse_args()
    renamed = []
    for t in listed_tests(args.ctest, args.build):
        filters = [a.split("=", 1)[1] for a in t.get("command") or [] if a.startswith("--gtest_filter=")]
        if filters and filters != [t["name"]]:
            renamed.append(f"{t['name']!r} runs {filters}")
    for r in renamed[:10]:
        print("FAIL: " + r)
    print(f"test names: {'failed' if renamed else 'passed'}")
    return 1 if renamed else 0


if __name__ == "__main__":
    sys.exit(main())
