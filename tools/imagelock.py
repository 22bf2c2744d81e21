"""The locks on image files that the emulator holds while it runs on them
(flock(2): exclusive while it writes an image, shared while it only reads
it), as the tools of the make targets take them too, and the line that
refuses an image someone holds, naming the holder when it is one of those
tools rather than a board."""
import fcntl
import os

# The programs of the make targets that hold an image's lock for a moment,
# by the name of the program and, for nand-copy.py, its command.
TOOLS = {
    ("nand-copy.py", "update"): "another make nand",
    ("nand-copy.py", "reset"): "another make reset-nand",
    ("nand-copy.py", "unused"): "another make clean",
    ("nand-root.py", None): "another make nand-image",
    ("nandimg", None): "nandimg",
}


def holders(path):
    """The processes that hold a flock(2) lock on path, as /proc/locks names
    them (by device and inode; a file system that names them otherwise
    there gives none)."""
    try:
        st = os.stat(path)
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return []
    pids = []
    for line in lines:
        words = line.split()
        if "FLOCK" not in words or "->" in words:  # "->": one waiting for the lock
            continue
        at = words.index("FLOCK")
        try:
            pid = int(words[at + 3])
            major, minor, ino = words[at + 4].split(":")
            if (int(major, 16), int(minor, 16), int(ino)) == (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino):
                pids.append(pid)
        except (ValueError, IndexError):
            continue
    return pids


def holding(path):
    """The programs (their argument lists, each word by its last name) that
    hold path's lock."""
    found = []
    for pid in holders(path):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append([os.path.basename(a.decode(errors="replace")) for a in f.read().split(b"\0")])
        except OSError:
            continue
    return found


def tool_holding(path):
    """Which tool of the make targets holds path's lock, or None (a board,
    or a holder that cannot be told)."""
    for argv in holding(path):
        for k, word in enumerate(argv[:2]):
            command = argv[k + 1] if k + 1 < len(argv) else ""
            who = TOOLS.get((word, command)) or TOOLS.get((word, None))
            if who:
                return who
    return None


def emulator_holding(path):
    """Whether an emulator holds path's lock, as far as can be told."""
    return any(argv and argv[0] == "qsim" for argv in holding(path))


def busy_line(path, why="give each board its own image"):
    kind = "NAND image" if os.path.exists(path + ".chip") else "image"
    who = tool_holding(path)
    if who:
        return f"{kind} {path} is in use by {who}, not by an emulator (try again once it has finished)"
    return f"{kind} {path} is in use by another emulator ({why})"


def try_lock(fd, how=fcntl.LOCK_EX):
    """Takes fd's lock without waiting; False when another holder has it."""
    try:
        fcntl.flock(fd, how | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


def hold(path, create=False):
    """An open descriptor holding path's lock exclusively, None when path
    does not exist (and is not to be made); exits with the line naming
    the holder when someone has it."""
    try:
        fd = os.open(path, (os.O_RDWR | os.O_CREAT if create else os.O_RDONLY) | os.O_CLOEXEC, 0o644)
    except FileNotFoundError:
        return None
    if not try_lock(fd):
        line = busy_line(path)
        os.close(fd)
        raise SystemExit(line)
    return fd
