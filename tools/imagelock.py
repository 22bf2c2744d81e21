"""The locks on image files that the emulator holds while it runs on them
(flock(2): exclusive while it writes an image, shared while it only reads
it), as the tools of the make targets take them too, and the line that
refuses an image someone holds, naming the holder: one of those tools, or
the board's emulator by its pid and command line."""
import fcntl
import os
import shlex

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
    them (by device and inode), or else as the open files of each process
    show them: a file system that names its inodes otherwise in that list
    (an overlay) still shows, through /proc/PID/fd, the file each
    descriptor is, and in /proc/PID/fdinfo the locks taken through it."""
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
    return pids or _holders_by_descriptor(st)


def _holders_by_descriptor(st):
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{name}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                s = os.stat(f"/proc/{name}/fd/{fd}")
                if (s.st_dev, s.st_ino) != (st.st_dev, st.st_ino):
                    continue
                with open(f"/proc/{name}/fdinfo/{fd}") as f:
                    if any(line.startswith("lock:") and "FLOCK" in line and "->" not in line for line in f):
                        pids.append(int(name))
                        break
            except OSError:
                continue
    return pids


def command_line(pid):
    """pid's argument list, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def holding(path):
    """The programs (their argument lists, each word by its last name) that
    hold path's lock."""
    return [[os.path.basename(a) for a in argv] for argv in map(command_line, holders(path)) if argv is not None]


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


def holder(path):
    """The first other process holding path's lock, as "another emulator,
    pid N: COMMAND" ("another program" when it is no emulator), or None."""
    for pid in holders(path):
        argv = command_line(pid)
        if pid == os.getpid() or argv is None:
            continue
        who = "another emulator" if argv and os.path.basename(argv[0]) == "qsim" else "another program"
        return f"{who}, pid {pid}: {shlex.join(argv)}"
    return None


def busy_line(path, why="give each board its own image"):
    kind = "NAND image" if os.path.exists(path + ".chip") else "image"
    who = tool_holding(path)
    if who:
        return f"{kind} {path} is in use by {who}, not by an emulator (try again once it has finished)"
    return f"{kind} {path} is in use by {holder(path) or 'another emulator'} ({why})"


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
