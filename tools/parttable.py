"""Partition tables for the test scripts' disk images, sfdisk run once per
layout.  The scripts write the same few tables on hundreds of fresh disks:
each (disk size, table) is written by sfdisk once a process, on a scratch
file, and the sectors it wrote are copied into the disks after.  sfdisk is
told not to tell the kernel about a table: for a plain file that step only
waits a quarter of a second and then syncs every filesystem of the host (a
second or more on a loaded machine), and the table it writes is the same."""
import os
import shutil
import subprocess
import tempfile
import threading

SFDISK = shutil.which("sfdisk") or "/sbin/sfdisk"
SECTOR = 512
_made = {}
_lock = threading.Lock()


def _written(path):
    """The sectors of PATH that hold anything but zero bytes, as (offset,
    bytes) runs."""
    runs = []
    with open(path, "rb") as f:
        size, pos = os.fstat(f.fileno()).st_size, 0
        while pos < size:
            try:
                start = os.lseek(f.fileno(), pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(f.fileno(), start, os.SEEK_HOLE)
            f.seek(start)
            data = f.read(end - start)
            for k in range(0, len(data), SECTOR):
                piece = data[k:k + SECTOR]
                if piece.count(0) == len(piece):
                    continue
                if runs and runs[-1][0] + len(runs[-1][1]) == start + k:
                    runs[-1] = (runs[-1][0], runs[-1][1] + piece)
                else:
                    runs.append((start + k, piece))
            pos = end
    return runs


def _make(size, table):
    where = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.NamedTemporaryFile(dir=where, prefix="parttable-") as f:
        f.truncate(size)
        f.flush()
        proc = subprocess.run([SFDISK, "-q", "--no-tell-kernel", f.name], input=table, capture_output=True, text=True)
        if proc.returncode:
            raise RuntimeError(f"sfdisk: exit {proc.returncode}: {proc.stdout}{proc.stderr}")
        return _written(f.name)


def write(path, table):
    """Writes the partition table that `sfdisk -q PATH` would make of TABLE
    (sfdisk's input) into the disk image at PATH, which must hold only zero
    bytes (a file just made by truncate).  A table without a label-id (or a
    GPT one) gets the same identifiers on every disk of the process."""
    size = os.path.getsize(path)
    key = (size, table)
    with _lock:
        if key not in _made:
            _made[key] = _make(size, table)
        runs = _made[key]
    with open(path, "r+b") as f:
        for offset, data in runs:
            f.seek(offset)
            f.write(data)
