#!/usr/bin/env python3
"""Puts Debian's mipsel programs into a test image.

    debian-clients.py --cache DIR --stage DIR --out LIST [--base LIST] [--prog PATH]...
                      [--needed-only] PACKAGE...
    debian-clients.py --cache DIR --fetch SET... [--stamp FILE]
    debian-clients.py @ARGS-FILE [--stamp FILE]    (the arguments one a line)

Downloads the named binary packages and their runtime dependencies
(Depends and Pre-Depends, followed through the archive's records) with
`apt-get download`, unpacks them with `dpkg-deb -x` into the staging root
and writes a cpio list fragment in the format the image lists use.

Without --prog every file the packages carry goes in; with --prog only the
named programs (image paths such as /bin/busybox), the dynamic loader, the
shared libraries and the symlinks that lead to them, which keeps images
small; --needed-only narrows the libraries to those the programs load
(their DT_NEEDED entries, followed through the libraries), for packages
whose dependencies bring in far more than their programs use.  Development and kernel-header packages are refused: a test image
carries runtime files only.

The .debs are kept in the cache, so a build fetches each once.  A package
that cannot be had (no network, architecture not enabled) is an error that
says how to mend it, never a silent skip.

--fetch resolves and downloads, in one run, the packages of every SET (the
package names of one image, joined by commas), so that the runs that make
the images' lists later find their .debs in the cache: the build starts it
first, while the kernel compiles, and one run shares the archive's records
between the sets and asks apt for all the missing .debs at once.
"""
import argparse
import fcntl
import os
import re
import shutil
import stat
import struct
import subprocess
import sys

ARCH = "mipsel"
# Virtual or essential packages that a runtime image never needs.
SKIP = {"debconf", "debconf-2.0", "dpkg", "install-info", "perl-base",
        "init-system-helpers", "lsb-base", "sysvinit-utils", "adduser",
        "libc-bin", "gcc-12-base", "usr-is-merged", "passwd", "login",
        # Daemons and their helpers that test images never start (the
        # message bus is only a virtual package's name in the archive).
        "udev", "kmod", "default-dbus-system-bus", "dbus-system-bus", "dbus"}


def refused(name):
    # Development, header and cross packages, and kernels of their own.
    return (name.endswith("-dev") or "headers" in name or "kernel" in name
            or "-image-" in name or name.startswith("libc6-dev") or "-cross" in name)


def fail(msg):
    sys.exit("debian-clients: " + msg)


def run(cmd, **kw):
    return subprocess.run(cmd, check=False, text=True, capture_output=True, **kw)


# apt's binary cache of the package lists, kept in our cache directory:
# where the system keeps none (container images often turn it off), every
# apt command would otherwise parse all the lists again, about a second
# each time.  apt rebuilds the file by itself when the lists change.
APT_OPTS = []


def keep_apt_cache(cache):
    d = os.path.join(cache, "apt")
    os.makedirs(d, exist_ok=True)
    APT_OPTS[:] = ["-o", f"Dir::Cache::pkgcache={d}/pkgcache.bin",
                   "-o", f"Dir::Cache::srcpkgcache={d}/srcpkgcache.bin"]


# The archive's records already read, and the names with no record for an
# architecture: the sets of one --fetch run share their dependencies.
KNOWN = {}
ABSENT = set()


def records(names):
    """The archive's records of the names' mipsel packages, in one look-up
    (and a second for the architecture-independent ones among them)."""
    out = {n: KNOWN[n] for n in names if n in KNOWN}
    for arch in (ARCH, "all"):
        ask = [n for n in names if n not in out and (n, arch) not in ABSENT]
        if ask:
            parse(run(["apt-cache", *APT_OPTS, "show", "--no-all-versions"] + [f"{n}:{arch}" for n in ask]), out)
            ABSENT.update((n, arch) for n in ask if n not in out)
    KNOWN.update(out)
    missing = [n for n in names if n not in out]
    if missing:
        fail(f"{', '.join(missing)} unknown to apt for {ARCH}: run scripts/setup.sh "
             f"(it enables the {ARCH} architecture and updates the package lists)")
    return out


def parse(r, out):
    for block in r.stdout.split("\n\n"):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
                continue
            key, _, val = line.partition(":")
            fields[key] = val.strip()
        if "Package" in fields and fields["Package"] not in out:
            out[fields["Package"]] = fields


def dependencies(fields):
    out = []
    for key in ("Pre-Depends", "Depends"):
        for alt in filter(None, (s.strip() for s in fields.get(key, "").split(","))):
            # The first alternative is the one apt itself would pick.
            name = re.sub(r"\s*\(.*?\)|\s*\[.*?\]|:any", "", alt.split("|")[0]).strip()
            if name:
                out.append(name)
    return out


def resolve(names):
    seen, order, todo = set(), [], list(names)
    while todo:
        level = []
        for name in todo:
            if name in seen or name in SKIP:
                continue
            seen.add(name)
            if refused(name):
                fail(f"refusing {name}: only runtime packages go into test images")
            level.append(name)
        todo = []
        if not level:
            break
        recs = records(level)
        for name in level:
            fields = recs[name]
            if fields.get("Architecture") not in (ARCH, "all"):
                continue
            order.append((name, fields["Version"], fields["Architecture"]))
            todo.extend(dependencies(fields))
    return order


def deb_path(cache, name, version, arch):
    # apt-get download writes the epoch's colon as %3a.
    return os.path.join(cache, f"{name}_{version.replace(':', '%3a')}_{arch}.deb")


def fetch(cache, pkgs):
    os.makedirs(cache, exist_ok=True)
    # One apt run for everything missing; should it fail, one run per
    # package finds the culprit and says what it was.
    wanted = sorted({f"{n}:{a}={v}" for n, v, a in pkgs if not os.path.exists(deb_path(cache, n, v, a))})
    if wanted:
        run(["apt-get", *APT_OPTS, "download"] + wanted, cwd=cache)
    debs = []
    for name, version, arch in pkgs:
        deb = deb_path(cache, name, version, arch)
        if not os.path.exists(deb):
            r = run(["apt-get", *APT_OPTS, "download", f"{name}:{arch}={version}"], cwd=cache)
            if r.returncode != 0 or not os.path.exists(deb):
                got = [f for f in os.listdir(cache) if f.startswith(name + "_")]
                if r.returncode == 0 and got:
                    deb = os.path.join(cache, sorted(got)[-1])
                else:
                    fail(f"could not download {name}:{arch}={version} "
                         f"(no network, or the archive moved on: run scripts/setup.sh)\n"
                         + r.stderr.strip())
        debs.append(deb)
    return debs


def unpack(stage, debs):
    if os.path.exists(stage):
        shutil.rmtree(stage)
    os.makedirs(stage)
    for deb in debs:
        r = run(["dpkg-deb", "-x", deb, stage])
        if r.returncode != 0:
            fail(f"dpkg-deb -x {deb}: {r.stderr.strip()}")
    # Merged-/usr layout, as Debian's loader path and programs expect.
    for d in ("bin", "sbin", "lib"):
        top, usr = os.path.join(stage, d), os.path.join(stage, "usr", d)
        if os.path.isdir(top) and not os.path.islink(top):
            merge(top, usr)
        if os.path.isdir(usr):
            os.symlink("usr/" + d, top)


def merge(src, dst):
    os.makedirs(dst, exist_ok=True)
    for entry in os.listdir(src):
        s, d = os.path.join(src, entry), os.path.join(dst, entry)
        if os.path.isdir(s) and not os.path.islink(s) and os.path.isdir(d):
            merge(s, d)
        elif not os.path.lexists(d):
            os.rename(s, d)
    shutil.rmtree(src)


def needed(path):
    """The DT_NEEDED names of an ELF file (none for anything else)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        return []
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    loads, dyn = [], None
    for i in range(phnum):
        o = phoff + i * phentsize
        if wide:
            typ, _, off, vaddr, _, filesz = struct.unpack_from(order + "IIQQQQ", data, o)
        else:
            typ, off, vaddr, _, filesz = struct.unpack_from(order + "IIIII", data, o)
        if typ == 1:
            loads.append((vaddr, off, filesz))
        elif typ == 2:
            dyn = (off, filesz)
    if dyn is None:
        return []
    ent = struct.Struct(order + ("qQ" if wide else "iI"))
    strtab, names = None, []
    for o in range(dyn[0], dyn[0] + dyn[1] - ent.size + 1, ent.size):
        tag, val = ent.unpack_from(data, o)
        if tag == 0:
            break
        if tag == 5:
            strtab = val
        elif tag == 1:
            names.append(val)
    # DT_STRTAB is an address: find it in the file through the segments.
    base = next((off + strtab - va for va, off, sz in loads
                 if strtab is not None and va <= strtab < va + sz), None)
    if base is None:
        return []
    return [data[base + n:data.index(b"\0", base + n)].decode() for n in names]


def only_needed(stage, keep, libs, progs):
    """Drops from keep the libraries that no program loads, directly or
    through another library."""
    by_name = {}
    for p in libs:
        by_name.setdefault(os.path.basename(p), p)
    used, todo = set(), list(progs)
    while todo:
        p = todo.pop()
        real = os.path.realpath(stage + p)
        for name in needed(real):
            lib = by_name.get(name)
            if lib is None or lib in used:
                continue
            used.add(lib)
            # The library's own symlink chain, as the loader follows it.
            q = lib
            while os.path.islink(stage + q):
                t = os.readlink(stage + q)
                q = os.path.normpath(t if t.startswith("/") else os.path.join(os.path.dirname(q), t))
                used.add(q)
            todo.append(lib)
    return {p for p in keep if p not in libs or p in used
            or re.match(r"^ld[.-]", os.path.basename(p))}


def wanted(stage, progs, needed_only=False):
    """Image paths to carry: all files, or the programs and what they load."""
    everything = []
    for root, dirs, files in os.walk(stage):
        for name in dirs + files:
            p = os.path.join(root, name)
            everything.append("/" + os.path.relpath(p, stage))
    if not progs:
        return set(everything)
    keep = set()
    for p in everything:
        base = os.path.basename(p)
        if re.match(r"^ld[.-]", base) or re.search(r"\.so(\.\d+)*$", base):
            # The loader and the libraries beside it: /usr/lib and its
            # architecture directory.
            d = os.path.dirname(p)
            if d == "/usr/lib" or os.path.dirname(d) == "/usr/lib" and d.endswith("-gnu"):
                keep.add(p)
    libs = set(keep)
    for prog in progs:
        if not os.path.lexists(stage + prog):
            fail(f"{prog} is in none of the packages")
        # Through the merged directories to the real place, then along the
        # program's own symlinks (e.g. /sbin/ip -> /bin/ip).
        real_dir = os.path.realpath(stage + os.path.dirname(prog))
        p = "/" + os.path.relpath(os.path.join(real_dir, os.path.basename(prog)), stage)
        keep.add(p)
        for _ in range(8):
            full = stage + p
            if not os.path.islink(full):
                break
            t = os.readlink(full)
            p = os.path.normpath(t if t.startswith("/") else os.path.join(os.path.dirname(p), t))
            p = "/" + os.path.relpath(os.path.join(os.path.realpath(stage + os.path.dirname(p)),
                                                   os.path.basename(p)), stage)
            keep.add(p)
    if needed_only:
        keep = only_needed(stage, keep, libs, [p for p in keep if p not in libs])
    # Every parent directory, so symlinked /bin etc. resolve.
    for p in list(keep):
        parts = p.split("/")
        for i in range(2, len(parts)):
            keep.add("/".join(parts[:i]))
    for d in ("/bin", "/sbin", "/lib"):
        if os.path.islink(stage + d):
            keep.add(d)
    return keep


def write_list(stage, keep, out, base):
    lines, have = [], set()
    if base:
        with open(base) as f:
            for line in f:
                lines.append(line.rstrip("\n"))
                w = line.split()
                if len(w) >= 2 and not w[0].startswith("#"):
                    have.add("/" + w[1].lstrip("/"))
    for p in sorted(keep, key=lambda s: (s.count("/"), s)):
        if p in have:
            continue
        full = stage + p
        st = os.lstat(full)
        mode = "%04o" % stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            lines.append(f"slink {p} {os.readlink(full)} 0777 0 0")
        elif stat.S_ISDIR(st.st_mode):
            lines.append(f"dir {p} {mode} 0 0")
        elif stat.S_ISREG(st.st_mode):
            lines.append(f"file {p} {os.path.abspath(full)} {mode} 0 0")
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


def memo_path(cache, packages):
    return os.path.join(cache, "resolved-" + "+".join(sorted(packages)) + ".txt")


def cached_debs(cache, packages):
    """The .debs an earlier run resolved for these packages, if all are here."""
    memo = memo_path(cache, packages)
    if not os.path.exists(memo):
        return None
    with open(memo) as f:
        debs = [os.path.join(cache, l.strip()) for l in f if l.strip()]
    return debs if all(os.path.exists(d) for d in debs) else None


def resolve_sets(cache, sets):
    """Resolves and downloads each set of packages not yet in the cache, and
    writes its memo: a rebuild needs neither apt nor the network once the
    .debs are here."""
    todo = [(s, resolve(s)) for s in sets if cached_debs(cache, s) is None]
    if not todo:
        return
    fetch(cache, [p for _, pkgs in todo for p in pkgs])
    for packages, pkgs in todo:
        debs = fetch(cache, pkgs)
        memo = memo_path(cache, packages)
        tmp = memo + ".tmp"
        with open(tmp, "w") as f:
            f.write("".join(os.path.basename(d) + "\n" for d in debs))
        os.replace(tmp, memo)


def main():
    ap = argparse.ArgumentParser(fromfile_prefix_chars="@")
    ap.add_argument("--cache", required=True)
    ap.add_argument("--stage")
    ap.add_argument("--out")
    ap.add_argument("--prog", action="append", default=[])
    ap.add_argument("--base", help="the image's own list, written first; its paths win")
    ap.add_argument("--needed-only", action="store_true",
                    help="only the libraries the programs load")
    ap.add_argument("--fetch", action="store_true",
                    help="only resolve and download the sets of packages given (names joined by commas)")
    ap.add_argument("--stamp", help="with --fetch: the file to touch when done")
    ap.add_argument("packages", nargs="+")
    a = ap.parse_args()
    sets = [sorted(filter(None, p.split(","))) for p in a.packages] if a.fetch else [a.packages]
    for name in (n for s in sets for n in s):
        if refused(name):
            fail(f"refusing {name}: only runtime packages go into test images")
    if not a.fetch and not (a.stage and a.out):
        ap.error("--stage and --out are needed unless --fetch is given")
    os.makedirs(a.cache, exist_ok=True)
    keep_apt_cache(a.cache)
    # Several images build at once into one cache: one fetcher at a time,
    # so none reads a half-downloaded .deb or a half-written memo.
    with open(os.path.join(a.cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        resolve_sets(a.cache, sets)
        debs = cached_debs(a.cache, sets[0])
    if a.fetch:
        if a.stamp:
            with open(a.stamp, "w"):
                pass
        return
    unpack(a.stage, debs)
    write_list(a.stage, wanted(a.stage, a.prog, a.needed_only), a.out, a.base)


if __name__ == "__main__":
    main()
