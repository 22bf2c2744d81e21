"""The suite's tests as ctest lists them, read from a copy of the build
tree's test files: `ctest --show-only` rewrites the tree's
Testing/Temporary/LastTest.log, which holds what the user's last run of
ctest printed (and the checks that list the tests run inside such a run)."""
import json
import os
import shutil
import subprocess
import tempfile


def listed_tests(ctest, build):
    build = os.path.abspath(build)
    with tempfile.TemporaryDirectory(prefix="ctest-list-") as copy:
        for where, dirs, files in os.walk(build):
            dirs[:] = [d for d in dirs if d not in ("Testing", "CMakeFiles")]
            if "CTestTestfile.cmake" in files:
                into = os.path.join(copy, os.path.relpath(where, build))
                os.makedirs(into, exist_ok=True)
                shutil.copy(os.path.join(where, "CTestTestfile.cmake"), into)
        listed = subprocess.run([ctest, "--show-only=json-v1"], cwd=copy, capture_output=True, text=True,
                                check=True)
    return json.loads(listed.stdout)["tests"]
