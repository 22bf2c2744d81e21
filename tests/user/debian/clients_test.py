#!/usr/bin/env python3
"""tools/debian-clients.py as docs/testing.md describes it: a development
package, and a package apt does not know, stop it with a message and no
list; once the .debs are in the cache, it makes the list again without apt
(here, an apt-get and apt-cache that always fail stand in front of the real
ones), and it waits for another fetcher that holds the cache's lock.

  clients_test.py --tool TOOL --cache DIR

The cache is the build's: its busybox .debs are copied into a scratch cache
of this test's own.
"""
import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import built  # noqa: E402


def fail(msg):
    sys.exit("debian clients: " + msg)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--cache", required=True)
    args = ap.parse_args()
    built.need(os.path.join(args.cache, "resolved-busybox.txt"))
    with tempfile.TemporaryDirectory(prefix="debian-clients-") as work:
        cache, base = os.path.join(work, "cache"), os.path.join(work, "base.list")
        os.makedirs(cache)
        with open(base, "w") as f:
            f.write("dir /dev 0755 0 0\n")

        def tool(out, *packages, env=None):
            return subprocess.Popen([sys.executable, args.tool, "--cache", cache, "--stage",
                                     os.path.join(work, "stage-" + out), "--out", os.path.join(work, out),
                                     "--base", base, "--prog", "/bin/busybox"] + list(packages),
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

        for out, package, words in (("dev.list", "libc6-dev", "refusing libc6-dev: only runtime packages"),
                                    ("unknown.list", "drelm-no-such-package",
                                     "unknown to apt for mipsel: run scripts/setup.sh")):
            p = tool(out, package)
            text = p.communicate()[0]
            if p.returncode == 0 or words not in text or os.path.exists(os.path.join(work, out)):
                fail("%s gave status %d, wanting \"%s\" and no list:\n%s" % (package, p.returncode, words, text))

        # The build's resolution of busybox and its .debs, in a cache of our own.
        memo = "resolved-busybox.txt"
        with open(os.path.join(args.cache, memo)) as f:
            for deb in filter(None, (line.strip() for line in f)):
                shutil.copy(os.path.join(args.cache, deb), cache)
        stubs = os.path.join(work, "bin")
        os.makedirs(stubs)
        for name in ("apt-get", "apt-cache"):
            with open(os.path.join(stubs, name), "w") as f:
                f.write("#!/bin/sh\necho \"%s: no network\" >&2\nexit 100\n" % name)
            os.chmod(os.path.join(stubs, name), 0o755)
        env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"])

        # Another fetcher holds the lock and writes the resolution while
        # this one starts: only a tool that waits for the lock finds it,
        # one that does not goes to apt and fails.
        with open(os.path.join(cache, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            p = tool("busybox.list", "busybox", env=env)
            time.sleep(1)
            shutil.copy(os.path.join(args.cache, memo), cache)
        text = p.communicate(timeout=120)[0]
        if p.returncode:
            fail("without apt, from the cache, status %d:\n%s" % (p.returncode, text))
        with open(os.path.join(work, "busybox.list")) as f:
            listing = f.read()
        for line in ("dir /dev 0755 0 0", "/bin/busybox ", "/lib/ld.so.1", "libc.so.6"):
            if line not in listing:
                fail("the list made from the cache has no \"%s\":\n%s" % (line, listing))
    print("debian clients: refusals, a rebuild without apt and the cache's lock hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
