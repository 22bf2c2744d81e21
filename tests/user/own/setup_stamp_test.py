#!/usr/bin/env python3
"""The set-up check (scripts/setup.sh --stamp) looks at nothing while its
stamp is newer than the script, than dpkg's record of the packages and
apt's lists, and the pinned sources are there; it checks everything again
once the script changed, once dpkg's record did (a package removed by
hand is then installed again), or once a pinned source is gone (it is
fetched again), and stamps anew, where it was named, not in the sources
(and removes a stamp an older set-up left there).  Runs a copy of the
script in a scratch tree, from its top as make does, with stand-ins for
dpkg, apt and sudo that note their calls."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

PINS = ("zlib-1.2.13.dfsg", "lzo2-2.10", "xz-utils-5.4.1")

SHIM = r'''#!/bin/sh
echo "$(basename "$0") $*" >> "$SHIM_LOG"
case "$(basename "$0") $1" in
    "dpkg-query -W")
        shift 2
        for p; do [ "$p" = "$SHIM_REMOVED" ] || echo "ii  $p"; done ;;
    "dpkg --print-foreign-architectures") echo mipsel ;;
    "apt-cache showsrc") echo "Version: 1" ;;
    "apt-get source")
        spec=$3 v=${3#*=}; v=${v#*:}
        mkdir "${spec%%=*}-${v%-*}" ;;
    "sudo "*) exec "$@" ;;
esac
exit 0
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        top = os.path.join(scratch, "top")
        os.makedirs(os.path.join(top, "scripts"))
        script = os.path.join(top, "scripts", "setup.sh")
        shutil.copy(os.path.join(args.top, "scripts", "setup.sh"), script)
        for pin in PINS:
            os.makedirs(os.path.join(top, "third_party", pin))
        shims = os.path.join(scratch, "shims")
        os.mkdir(shims)
        for name in ("dpkg-query", "dpkg", "apt-get", "apt-cache", "sudo"):
            with open(os.path.join(shims, name), "w") as f:
                f.write(SHIM)
            os.chmod(os.path.join(shims, name), 0o755)
        log = os.path.join(scratch, "calls")
        # Named and run as make names and runs them, from the top of the
        # tree (the fetching runs in third_party: a relative name of it
        # would lead nowhere there).
        stamp = os.path.join(top, "build", ".setup-done")
        stray = os.path.join(top, "third_party", "build", ".setup-done")
        status = os.stat("/var/lib/dpkg/status").st_mtime
        now = time.time()

        def setup(what, removed=""):
            if os.path.exists(log):
                os.remove(log)
            env = dict(os.environ, PATH=shims + os.pathsep + os.environ["PATH"], SHIM_LOG=log, SHIM_REMOVED=removed)
            r = subprocess.run(["./scripts/setup.sh", "--stamp", os.path.relpath(stamp, top)], env=env, capture_output=True,
                               text=True, timeout=60, cwd=top)
            calls = open(log).read().splitlines() if os.path.exists(log) else []
            if r.returncode:
                failures.append(f"{what}: status {r.returncode}: {r.stdout}{r.stderr}")
            return r, calls

        # (what, the script's time, the stamp's time or None, a pin removed,
        #  a package dpkg no longer has, whether the check runs)
        hour = 3600
        cases = [
            ("no stamp yet", now - hour, None, None, "", True),
            ("a fresh stamp", now - hour, now + hour, None, "", False),
            ("a script newer than the stamp", now + 2 * hour, now + hour, None, "", True),
            ("dpkg's record newer than the stamp (a package removed by hand)", status - 2, status - 1, None,
             "hfsutils", True),
            ("a pinned source deleted", now - hour, now + hour, "lzo2-2.10", "", True),
        ]
        for what, script_time, stamp_time, pin, removed, checks in cases:
            os.utime(script, (script_time, script_time))
            if stamp_time is None:
                if os.path.exists(stamp):
                    os.remove(stamp)
            else:
                os.makedirs(os.path.dirname(stamp), exist_ok=True)
                open(stamp, "a").close()
                os.utime(stamp, (stamp_time, stamp_time))
            if pin:
                shutil.rmtree(os.path.join(top, "third_party", pin))
                # What an older set-up left in the sources.
                os.makedirs(os.path.dirname(stray), exist_ok=True)
                open(stray, "w").close()
            r, calls = setup(what, removed)
            if os.path.exists(os.path.dirname(stray)):
                failures.append(f"{what}: {os.path.relpath(os.path.dirname(stray), top)} is there: "
                                f"{os.listdir(os.path.dirname(stray))}")
            queried = any(c.startswith(("dpkg-query ", "dpkg ")) for c in calls)
            if checks != queried or (not checks and calls):
                failures.append(f"{what}: the check {'did not run' if checks else 'ran'}: calls {calls}")
            if checks and (not os.path.exists(stamp) or abs(os.stat(stamp).st_mtime - time.time()) > 60):
                failures.append(f"{what}: no new stamp once the check passed")
            if removed and (f"setup: installing {removed}" not in r.stdout
                            or not any(c.startswith("apt-get install") and c.endswith(" " + removed) for c in calls)):
                failures.append(f"{what}: {removed} was not installed again: {r.stdout} {calls}")
            if pin and not os.path.isdir(os.path.join(top, "third_party", pin)):
                failures.append(f"{what}: {pin} was not fetched again: {calls}")
    for f in failures:
        print("FAIL: " + f)
    print(f"setup stamp: {'failed' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
