#!/bin/sh
# make image: defines an image of one's own from a tree or an archive list
# and links that image alone (README: "Running your own programs").
#
#   make-image.sh BUILD NAME root|list PATH CMDLINE JOBS [DEVICES]
#
# The Makefile runs it holding the build tree's lock: two builds at once in
# one tree (two of these, or one beside make build) each see the other's new
# image, link it over each other and fail at random.  Every failure says
# what failed; a new image that fails leaves the build as it was.
#
#   make-image.sh --check-name NAME
#
# says in one line why NAME cannot name an image of one's own (before the
# build tree is set up), or nothing.
check_name() {
    case $1 in
        drelm)
            echo "image: the name drelm is the product image's; choose another (e.g. NAME=myapp)" ;;
        "" | [!A-Za-z0-9]* | *[!A-Za-z0-9_-]*)
            echo "image: NAME=$1 cannot name an image: letters, digits, '-' and '_', starting with a letter" \
                 "or digit (e.g. NAME=myapp)" ;;
        *) return 0 ;;
    esac
    return 2
}
if [ "$1" = --check-name ]; then
    check_name "$2" >&2
    exit
fi

build=$1 name=$2 kind=$3 source=$4 cmdline=$5 jobs=$6 devices=$7
top=$(cd "$(dirname "$0")/.." && pwd)
check_name "$name" >&2 || exit
# Relative to where make was run (a blank in the path is the tool's to refuse).
case $source in
    /*) ;;
    *) source=$PWD/$source ;;
esac
defs=$build/kernel/user-images
def=$defs/$name.cmake
# The build marks a definition whose name it has for itself (image/CMakeLists.txt).
taken=$defs/$name.taken
new=
[ -f "$def" ] || { new=1; rm -f "$taken"; }

fail() {
    if [ -n "$new" ]; then
        rm -f "$def" "$taken"
        echo "image: $name not made: $1; the build is as before" >&2
    else
        echo "image: $name not made: $1" >&2
    fi
    exit 1
}

# The system's interpreter by its path, as the Makefile takes it: a
# version manager's shim found first in PATH costs time at every start.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" "$top/tools/image-list.py" --define "$defs" --name "$name" "--$kind" "$source" --cmdline "$cmdline" \
    ${devices:+--devices "$devices"} ||
    { echo "image: $name not made: the $kind was refused (above)" >&2; exit 1; }
if [ -f "$build/kernel/build.ninja" ]; then
    # The host's image tools, then this image alone: its kernel objects are
    # brought up to date on the way, and the new definition is read in.
    cmake --build "$build" -j "$jobs" --target mkcpio kallsyms mkimgdata mkts ||
        fail "the host's image tools did not build (above)"
    # A new definition is read in first (the build would read it anyway):
    # nothing is built under a name taken.
    if [ -n "$new" ]; then
        cmake "$build/kernel" > /dev/null || fail "configuring the build failed (above)"
        [ ! -e "$taken" ] || fail "the name $name is taken by one of the build's own targets; choose another"
    fi
    cmake --build "$build/kernel" -j "$jobs" --target "$name" ||
        fail "building $build/kernel/images/$name.elf failed (above)"
else
    # A tree never built: the whole build, which sets up the kernel's.
    cmake --build "$build" -j "$jobs" || fail "the build failed (above)"
    [ -z "$new" ] || [ ! -e "$taken" ] || fail "the name $name is taken by one of the build's own targets; choose another"
fi
echo "image: $build/kernel/images/$name.elf  (boot it: make run NAME=$name)"
