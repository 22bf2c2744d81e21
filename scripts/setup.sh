#!/bin/sh
# Installs what the build needs on a Debian 12 machine and fetches the
# dependency sources.  Cheap to re-run: it only acts on what is missing.
#
#   setup.sh [--stamp FILE]
#
# With --stamp, FILE is made once everything is there, and while it is
# newer than this script (and so its lists), than dpkg's record of the
# installed packages and architectures and than apt's package lists, and
# the pinned sources are all fetched, nothing is looked at again: a
# package removed since changed dpkg's record.
set -eu

case $0 in
    */*) top=${0%/*}/.. ;;
    *) top=.. ;;
esac
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

packages="clang lld llvm cmake ninja-build libgtest-dev xz-utils cpio dpkg-dev gdb-multiarch python3 mtd-utils fdisk gdisk parted e2fsprogs dosfstools mtools libslirp-dev tshark genisoimage xorriso 7zip hfsutils"
# Pinned dependency sources: package=version directory
pins="zlib=1:1.2.13.dfsg-1:zlib-1.2.13.dfsg
lzo2=2.10-2:lzo2-2.10
xz-utils=5.4.1-1+deb12u1:xz-utils-5.4.1"
# Absolute: the fetching below runs in third_party.
tp=$(cd "$top" && pwd)/third_party

stamp=
if [ "${1:-}" = --stamp ] && [ $# -eq 2 ]; then
    # Named from here: the fetching below runs in third_party.
    case $2 in
        /*) stamp=$2 ;;
        *) stamp=$(pwd)/$2 ;;
    esac
elif [ $# -ne 0 ]; then
    echo "usage: setup.sh [--stamp FILE]" >&2
    exit 2
fi

fetched() {
    for line in $pins; do
        [ -d "$tp/${line##*:}" ] || return 1
    done
}

if [ -n "$stamp" ] && [ -f "$stamp" ] && [ "$stamp" -nt "$0" ] && fetched; then
    fresh=1
    for f in /var/lib/dpkg/status /var/lib/dpkg/arch /var/lib/apt/lists; do
        [ ! -e "$f" ] || [ ! "$f" -nt "$stamp" ] || fresh=0
    done
    [ "$fresh" -eq 0 ] || exit 0
fi

# One query for all: installed ones show "ii" (or "hi", held).
missing=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $packages 2>/dev/null |
          awk '$1 ~ /^.i/ { have[$2] = 1 } END { n = split(p, all, " "); for (i = 1; i <= n; i++) if (!(all[i] in have)) printf " %s", all[i] }' p="$packages")
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# Debian's mipsel programs go into test images as real clients
# (tools/debian-clients.py): apt must know the foreign architecture.
if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    echo "setup: enabling the mipsel architecture for test-image packages"
    $SUDO dpkg --add-architecture mipsel
    $SUDO apt-get update -qq
elif ! ls /var/lib/apt/lists/*binary-mipsel_Packages* >/dev/null 2>&1; then
    $SUDO apt-get update -qq
fi

passed() {
    [ -z "$stamp" ] || { mkdir -p "$(dirname "$stamp")" && touch "$stamp"; }
    # Where an older set-up left its stamp by mistake, in the sources.
    stray=$(cd "$tp" && pwd)/build/.setup-done
    if [ "$stray" != "$stamp" ] && [ -f "$stray" ]; then
        rm -f "$stray"
        rmdir "${stray%/*}" 2>/dev/null || true
    fi
    exit 0
}

mkdir -p "$tp"
if fetched; then
    passed
fi

# Source entries for the same archive the machine installs from.
if ! apt-cache showsrc zlib 2>/dev/null | grep -q '^Version:'; then
    echo "setup: adding a deb-src entry for Debian 12"
    $SUDO tee /etc/apt/sources.list.d/drelm-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -qq
fi

cd "$tp"
for line in $pins; do
    dir=${line##*:}
    spec=${line%:*}
    pkg=${spec%%=*}
    [ -d "$dir" ] && continue
    if ! apt-get source -qq "$spec" >/dev/null 2>&1; then
        offered=$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | head -n 1)
        echo "setup: $spec no longer resolves; falling back to $pkg=$offered"
        apt-get source -qq "$pkg=$offered" >/dev/null 2>&1
        found=$(ls -d "$pkg"-[0-9]*/ 2>/dev/null | head -n 1)
        [ -n "$found" ] && ln -sfn "${found%/}" "$dir"
    fi
    [ -d "$dir" ] || { echo "setup: could not fetch $pkg" >&2; exit 1; }
done
rm -f ./*.dsc ./*.tar.* ./*.asc 2>/dev/null || true
passed
