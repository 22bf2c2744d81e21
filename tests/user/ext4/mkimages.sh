#!/bin/sh
# The ext4 images of the user tests, made by mke2fs from a small tree:
# plain.img (1 KiB blocks, a directory big enough for the hashed index),
# images whose metadata is damaged on purpose, and one of a later revision.
set -e
out=$1
# The interpreter the build found (PATH may find another first).
python=${PYTHON:-python3}
mkdir -p "$out"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

printf 'hello, ext4\n' > "$tree/hello.txt"
mkdir -p "$tree/dir/sub" "$tree/many"
printf 'deep\n' > "$tree/dir/sub/deep.txt"
# 300 KiB of a known pattern: byte k is (k * 7 + k / 1024) & 0xff.
"$python" -c '
import sys
sys.stdout.buffer.write(bytes(((k * 7 + k // 1024) & 0xff) for k in range(300 * 1024)))' > "$tree/big.bin"
# A file with a hole: one block of "x" at 512 KiB, size 1 MiB.
"$python" -c '
f = open("'"$tree"'/sparse.bin", "wb"); f.seek(512 * 1024); f.write(b"x" * 1024); f.truncate(1024 * 1024)'
i=0
while [ $i -lt 600 ]; do
    printf '%d\n' $i > "$tree/many/file-$i"
    i=$((i + 1))
done

img=$out/plain.img
rm -f "$img"
mke2fs -q -F -t ext4 -b 1024 -N 2048 -E lazy_itable_init=0,root_owner=0:0 -L plain -d "$tree" "$img" 8M
# Index the directories that span blocks.
e2fsck -fyD "$img" > /dev/null 2>&1 || [ $? -le 1 ]
e2fsck -fn "$img" > /dev/null

# Damaged copies: the superblock's magic; a group descriptor's block
# bitmap pointing past the end of the volume.
cp "$img" "$out/badmagic.img"
printf '\000\000' | dd of="$out/badmagic.img" bs=1 seek=$((1024 + 0x38)) conv=notrunc 2>/dev/null
cp "$img" "$out/badgdt.img"
printf '\377\377\377\000' | dd of="$out/badgdt.img" bs=1 seek=$((2048 + 0)) conv=notrunc 2>/dev/null
# A sound volume of a later revision than this system writes.
cp "$img" "$out/rev2.img"
debugfs -w -R "ssv rev_level 2" "$out/rev2.img" > /dev/null 2>&1

# A file of 200 one-block extents (every other block a hole: a tree of
# three leaves) whose first leaf then maps its first block onto the second
# leaf; e2fsck must see the block claimed twice.
mkdir "$tree/frag"
"$python" -c '
f = open("'"$tree"'/frag/frag.bin", "wb")
for k in range(200):
    f.seek(2 * k * 1024); f.write(bytes([(k + 1) & 0xff]) * 1024)'
img=$out/extleaf.img
rm -f "$img"
mke2fs -q -F -t ext4 -b 1024 -O ^metadata_csum -E lazy_itable_init=0,root_owner=0:0 -d "$tree/frag" "$img" 4M
"$python" "$(dirname "$0")/extleaf.py" "$img" /frag.bin 1024
if e2fsck -fn "$img" > "$out/extleaf.fsck" 2>&1 || ! grep -q "Multiply-claimed block" "$out/extleaf.fsck"; then
    echo "extleaf.img: e2fsck does not see the damage" >&2
    exit 1
fi

# Blank volumes for the write tests: extents with a journal (4 KiB blocks),
# extents without a journal (1 KiB), indirect maps with a journal (1 KiB),
# and one mounted with writeback data and no delayed allocation.
opts=lazy_itable_init=0,root_owner=0:0
for spec in "rw4k ext4 4096 16M" "rw1k-nojournal ext4 1024 8M ^has_journal" \
            "rw1k-indirect ext3 1024 8M" "rw4k-writeback ext4 4096 16M"; do
    set -- $spec
    rm -f "$out/$1.img"
    mke2fs -q -F -t "$2" -b "$3" ${5:+-O "$5"} -E $opts -L "$1" "$out/$1.img" "$4"
done
