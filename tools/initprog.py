"""Whether the first program of a tree can run: what `make image` and
`make nand-image` check before they make an image the kernel cannot start.

The tree goes into the image as it stands and the kernel resolves its
links in the image, so a link is followed inside the tree, never out to
the host's files.
"""
import os
import stat

MAX_LINKS = 40


def resolve(root, path):
    """The host path of the tree's `path` (absolute within the tree) with its
    links followed as the kernel follows them there, or an error text."""
    parts = [p for p in path.split("/") if p]
    done = []
    links = 0
    while parts:
        name = parts.pop(0)
        if name == ".":
            continue
        if name == "..":
            if done:
                done.pop()
            continue
        host = os.path.join(root, *done, name)
        try:
            st = os.lstat(host)
        except FileNotFoundError:
            return None, "/" + "/".join(done + [name]) + " is not in the tree"
        if stat.S_ISLNK(st.st_mode):
            links += 1
            if links > MAX_LINKS:
                return None, f"more than {MAX_LINKS} links in a row"
            target = os.readlink(host)
            if target.startswith("/"):
                done = []
            parts = [p for p in target.split("/") if p] + parts
            continue
        if parts and not stat.S_ISDIR(st.st_mode):
            return None, "/" + "/".join(done + [name]) + " is not a directory"
        done.append(name)
    return os.path.join(root, *done), None


def problem(root, path):
    """Why the tree's `path` is not an executable program (a regular file
    with an execute bit that starts with an ELF header or "#!", or a link to
    one in the tree), or None when it is one."""
    host, error = resolve(root, path)
    link = os.path.islink(os.path.join(root, path.lstrip("/")))
    if error:
        return f"is a link that leads nowhere: {error}" if link else error
    subject = f"is a link to /{os.path.relpath(host, root)}, which " if link else ""
    st = os.stat(host)
    if stat.S_ISDIR(st.st_mode):
        return subject + "is a directory"
    if not stat.S_ISREG(st.st_mode):
        return subject + "is not a regular file"
    if not st.st_mode & 0o111:
        return subject + f"has no execute bit (mode {stat.S_IMODE(st.st_mode):04o})"
    try:
        with open(host, "rb") as f:
            head = f.read(4)
    except OSError as e:
        return subject + f"cannot be read ({e.strerror})"
    if head != b"\x7fELF" and not head.startswith(b"#!"):
        return subject + 'starts with neither an ELF header nor "#!"'
    return None
