#!/usr/bin/env python3
"""`make retest` runs again, by their names, the tests that failed in the
last run of ctest, once built: also after a build that added a test before
them (which changes their numbers), a name with a regular expression's
characters, after a listing of the tests (ctest -N), and naming one removed
since; with no run yet, or after a run that passed, it says so and runs
nothing, and removes the older list of failures.

  retest_test.py --top SOURCE-DIR

Runs on a scratch build tree of a project of three small tests, whose
failures are set by files beside them."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

from own_images import make_env

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(retest NONE)
enable_testing()
foreach(t IN LISTS TESTS)
  add_test(NAME ${t} COMMAND sh -c "test ! -e '${CMAKE_CURRENT_SOURCE_DIR}/fail-${t}'")
endforeach()
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="retest-") as scratch:
        src, build = os.path.join(scratch, "src"), os.path.join(scratch, "build")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)

        def configure(tests):
            subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DTESTS=" + ";".join(tests)],
                           check=True, capture_output=True)
            # The set-up is done: make build goes straight to the build.
            open(os.path.join(build, ".setup-done"), "w").close()

        def failing(*tests):
            for name in os.listdir(src):
                if name.startswith("fail-"):
                    os.remove(os.path.join(src, name))
            for t in tests:
                open(os.path.join(src, "fail-" + t), "w").close()

        def ctest(*argv):
            subprocess.run(["ctest", *argv], cwd=build, capture_output=True)

        def retest():
            r = subprocess.run(["make", "-C", args.top, "--no-print-directory", "BUILD=" + build, "JOBS=2", "retest"],
                               env=make_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=120)
            return r, sorted(re.findall(r"Test +#\d+: (\S+)", r.stdout))

        # "x.y+(z)" taken as a regular expression matches "xayz", not itself.
        configure(["alpha", "beta", "gamma", "x.y+(z)", "xayz"])
        # (what, the steps before make retest, its status, the tests it runs,
        #  a text it says)
        cases = [
            ("no run yet", [], 0, [], "ctest has not run in"),
            ("a run that failed three", [lambda: failing("alpha", "gamma", "x.y+(z)"), ctest], 2,
             ["alpha", "gamma", "x.y+(z)"], None),
            ("the three mended", [lambda: failing()], 0, ["alpha", "gamma", "x.y+(z)"], None),
            ("the run again passed", [], 0, [], "no test failed in the last run"),
            ("a test added before the two that failed",
             [lambda: failing("alpha", "gamma"), ctest, lambda: configure(["aaa", "alpha", "beta", "gamma"])],
             2, ["alpha", "gamma"], None),
            ("a listing of the tests after that run", [lambda: ctest("-N")], 2, ["alpha", "gamma"], None),
            ("one of them removed since", [lambda: configure(["aaa", "alpha", "beta"])], 2, ["alpha"],
             "not a test any more (renamed or removed since that run): gamma\n"),
            ("a run that passed after one that failed", [lambda: failing(), ctest], 0, [],
             "the older list of failures is removed"),
        ]
        for what, steps, status, ran, said in cases:
            for step in steps:
                step()
            r, got = retest()
            if r.returncode != status or got != ran or (said and said not in r.stdout):
                failures.append(f"{what}: make retest ended with status {r.returncode} (want {status}) and ran {got}"
                                f" (want {ran}){f', not saying {said!r}' if said else ''}:\n{r.stdout}{r.stderr}")
        if os.path.exists(os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")):
            failures.append("the list of failures of an older run stayed")
    for f in failures:
        print("FAIL: " + f)
    print(f"retest: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
