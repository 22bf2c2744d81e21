#!/bin/sh
# Journals written by the real tools: an ext4 image made by mke2fs whose
# internal journal debugfs fills with transactions (three committed, one of
# them a revoke, and an uncommitted one), dumped as a journal file of its
# own; and the same with the tools' default journal checksum (version 3),
# which the kernel does not know.  Fixed UUIDs keep the images the same from
# build to build.
set -eu
out=$1
# The interpreter the build found (PATH may find another first).
python=${PYTHON:-python3}
mkdir -p "$out"
cd "$out"
export PATH="$PATH:/usr/sbin:/sbin"

# Three blocks of data: all 'A', all 'B', all 'C'.
"$python" -c "import sys; sys.stdout.buffer.write(b'A'*1024 + b'B'*1024 + b'C'*1024)" > data.bin

rm -f jfs.img jfs-v3.img
mke2fs -q -F -t ext4 -b 1024 -U 6b6b6b6b-1111-2222-3333-444444444444 \
    -E hash_seed=6b6b6b6b-1111-2222-3333-555555555555 jfs.img 8192
cp jfs.img jfs-v3.img
debugfs -w -f - jfs.img > /dev/null 2>&1 <<'CMDS'
jo
jw -b 300,301,302 data.bin
jw -r 300
jw -b 304 data.bin
jw -b 303 -c data.bin
jc
CMDS
debugfs -R "dump <8> journal.img" jfs.img > /dev/null 2>&1
debugfs -w -f - jfs-v3.img > /dev/null 2>&1 <<'CMDS'
jo -c
jw -b 300 data.bin
jc
CMDS
debugfs -R "dump <8> journal-v3.img" jfs-v3.img > /dev/null 2>&1
# The filesystem as it was before the journal's transactions.
mke2fs -q -F -t ext4 -b 1024 -U 6b6b6b6b-1111-2222-3333-444444444444 \
    -E hash_seed=6b6b6b6b-1111-2222-3333-555555555555 jfs.img 8192
