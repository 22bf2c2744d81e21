#!/bin/sh
# make run and make debug of an image other than the product's (NAME=):
# builds that image alone, or stops with a line saying why there is none to
# boot, so that no old file of it is booted and no emulator is started on a
# missing one.  An image of one's own whose tree or list is gone, or fails
# the check, is left out of the build, in the build's own line.
#
#   run-image.sh BUILD NAME JOBS
build=$1 name=$2 jobs=$3
kernel=$build/kernel
defs=$kernel/user-images

known() {
    ninja -C "$kernel" -t query "$1" >/dev/null 2>&1
}

# The kernel build's files first: a tree deleted since the last build
# leaves its image out from here on.
ninja -C "$kernel" build.ninja >/dev/null || exit
if [ -f "$defs/$name.cmake" ] && [ ! -e "$defs/$name.taken" ]; then
    if known "${name}_gone"; then
        ninja -C "$kernel" --quiet "${name}_gone"
        exit 1
    fi
    ninja -C "$kernel" --quiet "${name}_list" || exit
    [ ! -e "$defs/$name.refused" ] || exit 1
fi
if ! known "$name"; then
    echo "run: the build has no image $name (its images are in $kernel/images; make image NAME=$name ROOT=<dir>" \
         "makes one of your own)" >&2
    exit 1
fi
cmake --build "$kernel" -j "$jobs" --target "$name" || exit
if [ ! -f "$kernel/images/$name.elf" ]; then
    echo "run: $name is one of the build's programs, not an image (its images are in $kernel/images)" >&2
    exit 1
fi
