"""What the campaigns' host drivers (tests/user/ext4/resvcheck.py,
tests/user/mix/mixcheck.py) share: one emulator boot whose console goes to a
file as it comes, ended when it stalls, the lines of a boot that a power cut
may have broken off, and the bytes a file announced by its segments must
hold."""
import os
import re
import selectors
import subprocess
import time


def watched_boot(cmd, console_path, stall):
    """Runs cmd; returns (ending, console): the emulator's last line on
    stderr (or "stalled" when no console line came for stall seconds, after
    which the boot is killed) and the console with plain newlines."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    sel.register(proc.stderr, selectors.EVENT_READ)
    out, err = bytearray(), bytearray()
    last, stalled = time.monotonic(), False
    with open(console_path, "wb") as live:
        while sel.get_map():
            for key, _ in sel.select(timeout=10):
                chunk = os.read(key.fileobj.fileno(), 65536)
                if not chunk:
                    sel.unregister(key.fileobj)
                    continue
                (out if key.fileobj is proc.stdout else err).extend(chunk)
                if key.fileobj is proc.stdout:
                    live.write(chunk.replace(b"\r\n", b"\n"))
                    live.flush()
                    last = time.monotonic()
            if time.monotonic() - last > stall and proc.poll() is None:
                stalled = True
                proc.kill()
    proc.wait()
    console = out.decode("utf-8", "replace").replace("\r\n", "\n")
    stderr = err.decode("utf-8", "replace").strip()
    return ("stalled" if stalled else (stderr.splitlines()[-1] if stderr else "")), console


def whole_lines(text):
    """The lines of a boot's records or console that ended, and the last
    one when the boot's end (a power cut, a stall) broke it off before its
    newline ("" when none was): a broken line is read as broken, never as
    the shorter line it begins."""
    head, newline, tail = text.rpartition("\n")
    return (head.split("\n") if newline else []), tail


# A file's segments as format_segments writes them ("-" for none).
SEGMENTS = re.compile(r"-|\d+-\d+:(?:\d+|z)(?:,\d+-\d+:(?:\d+|z))*")


def segments_whole(size, text):
    """Whether text is the whole of a file's segments, up to its size."""
    if not SEGMENTS.fullmatch(text):
        return False
    return size == 0 if text == "-" else text.rsplit(",", 1)[-1].split(":")[0].split("-")[1] == str(size)


def expected_bytes(size, segments):
    """The bytes a file must hold, from its announced segments "A-B:F" (fill
    F) and "A-B:z" (zeroes): tests/user/progs/file_campaign.h's data_byte
    and format_segments."""
    out = bytearray(size)
    if segments == "-":
        return bytes(out)
    for seg in segments.split(","):
        span, fill = seg.split(":")
        a, b = (int(x) for x in span.split("-"))
        if fill != "z":
            f = int(fill)
            for pos in range(a, b):
                out[pos] = ((pos * 31 + pos // 4096 + f) & 0xFF) | 1
    return bytes(out)
