#!/bin/sh
# The ext4 image of the attribute and inline-data tests: 1 KiB blocks,
# 256-byte inodes and inline data; small files and a directory stored
# inline by mke2fs, and a file given attributes by debugfs (two in the
# inode, one in an attribute block).
set -e
out=$1
# The interpreter the build found (PATH may find another first).
python=${PYTHON:-python3}
mkdir -p "$(dirname "$out")"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

printf 'inline bytes: forty of them, exactly.!!\n' > "$tree/inl40.txt"
# Byte k is 'a' + k % 26; 100 bytes reach into the attribute value.
"$python" -c "open('$tree/inl100.txt','w').write(''.join(chr(97 + k % 26) for k in range(100)))"
mkdir "$tree/idir"
printf 'x\n' > "$tree/idir/a"
printf 'y\n' > "$tree/idir/b"
printf 'attrs\n' > "$tree/attrs.txt"
# 800 bytes of 'A' + k % 26: too big for the inode.
"$python" -c "open('$tree/big.val','w').write(''.join(chr(65 + k % 26) for k in range(800)))"

rm -f "$out"
mke2fs -q -F -t ext4 -b 1024 -I 256 -O inline_data -N 256 -E lazy_itable_init=0,root_owner=0:0 -d "$tree" "$out" 4M > /dev/null
debugfs -w -R "ea_set /attrs.txt user.small hello" "$out" 2>/dev/null
debugfs -w -R "ea_set /attrs.txt trusted.t secret" "$out" 2>/dev/null
debugfs -w -R "ea_set -f $tree/big.val /attrs.txt user.big" "$out" 2>/dev/null
debugfs -w -R "rm /big.val" "$out" 2>/dev/null
e2fsck -fn "$out" > /dev/null
