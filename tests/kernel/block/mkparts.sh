#!/bin/sh
# Disk images with partition tables made by the real tools: an MSDOS table
# with primary, extended and logical partitions (sfdisk), an EFI GUID table
# (sgdisk) and an Apple partition map (parted).  Fixed identifiers keep the
# images the same from build to build.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
export PATH="$PATH:/usr/sbin:/sbin"

rm -f msdos.img gpt.img mac.img
truncate -s 16M msdos.img
sfdisk -q --no-tell-kernel msdos.img <<'TABLE'
label: dos
label-id: 0x1234abcd
unit: sectors

msdos.img1 : start=2048, size=4096, type=83, bootable
msdos.img2 : start=6144, size=20480, type=5
msdos.img3 : start=26624, size=2048, type=83
msdos.img5 : size=1024, type=83
msdos.img6 : size=2048, type=82
msdos.img7 : size=1536, type=8e
TABLE

truncate -s 4M gpt.img
sgdisk -o -U 11111111-2222-3333-4444-555555555555 \
    -n 1:2048:+1M -t 1:8300 -c 1:root -u 1:0fc63daf-8483-4772-8e79-3d69d8477de4 \
    -n 2:0:+512K -t 2:8200 -c 2:"swap space" -u 2:01234567-89ab-cdef-0123-456789abcdef \
    -n 4:0:+256K -t 4:8300 -c 4:"ŁódźÄ" -u 4:aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee \
    gpt.img >/dev/null

truncate -s 2M mac.img
parted -s mac.img mklabel mac mkpart first hfs 64s 1023s mkpart second hfs 1024s 3000s 2>/dev/null
