#!/usr/bin/env python3
"""TCP bulk throughput between two boards on one segment, in emulated time.

  run-tcp-bench.py QSIM IMAGE_DIR LOG_DIR [VARIANT...]

Boots user-tcp-bulk-{reno,cubic}.elf on two emulators joined by a socket
segment, the serving board's MAC losing 1 % of the frames in the lossy
variant (variants clean and loss1; both by default).  The client board sends 4 MiB and then receives 4 MiB.
qsim's line marks give the cycle and instruction counts at the line before
and the line after each transfer on each board, so the figures cover the
transfer alone: bytes per emulated second from the receiving board's first
mark to its last byte, and the instructions each board ran per byte carried.
A board that idles lets its clock follow the host's, so the rate is taken on
the receiver, the busier board, whose clock moves mostly with its own work;
it still varies with the host's load, most with loss.

Each run has its own socket directory (under the host's temporary
directory) and log directory (under LOG_DIR), so that runs at the same time
keep apart; a run's logs replace the previous ones in LOG_DIR once it has
succeeded, and stay in their own directory when it fails.  A board that
ends abnormally stops its peer at once, and a variant whose boards are not
done within STEP_TIMEOUT host seconds fails, saying so.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HZ = 270000000
STEP_TIMEOUT = 300  # host seconds for one variant's two boards
PANIC = 3  # qsim's exit code when init's end panics the board, as the program's end does
CCS = ("reno", "cubic")
FAULTS = {"clean": None, "loss1": "loss=0.01,seed=5"}
MARK = re.compile(r"^qsim: mark cycle=(\d+) instructions=(\d+): bulk: (\w+) (sent|received) "
                  r"(?:begins|(\d+) bytes in \d+ ms, \d+ KB/s, (\d+) retransmitted)", re.M)


def boot(qsim, image, sock, mac, fault, log):
    cmd = [qsim, "--stop-at-panic", "--cpu-hz", str(HZ), "--mark", "bulk: ", "--net", "socket,path=" + sock,
           "--env", "ETH0_HWADDR=02:00:00:00:0a:0" + mac]
    if fault:
        cmd += ["--net-fault", fault]
    return subprocess.Popen(cmd + [image], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)


# [(what, begin (cycle, insns), end (cycle, insns), bytes, retransmitted)] in order.
def transfers(text):
    out, begin = [], None
    for m in MARK.finditer(text):
        at = (int(m.group(1)), int(m.group(2)))
        if m.group(5) is None:
            begin = (m.group(4), at)
        elif begin and begin[0] == m.group(4):
            out.append((m.group(4), begin[1], at, int(m.group(5)), int(m.group(6))))
            begin = None
    return out


def wait_both(boards, label, paths):
    """Waits for both boards; False (having stopped both and said why) when
    one ends abnormally or they are not done in time."""
    deadline = time.monotonic() + STEP_TIMEOUT
    while True:
        codes = [b.poll() for b in boards]
        bad = [(side, c) for side, c in zip(("server", "client"), codes) if c is not None and c != PANIC]
        late = time.monotonic() > deadline
        if bad or late:
            for b in boards:
                if b.poll() is None:
                    b.kill()
                b.wait()
            why = ("the %s board ended with status %d" % bad[0]) if bad else \
                "the boards were not done within %d s" % STEP_TIMEOUT
            print("tcp bench: %s: %s; see %s and %s" % (label, why, paths[0], paths[1]))
            return False
        if None not in codes:
            return True
        time.sleep(0.2)


def run(qsim, images, logs, sockets, cc, variant):
    name = "tcp-bench-%s-%s" % (cc, variant)
    sock = os.path.join(sockets, name + ".sock")
    image = os.path.join(images, "user-tcp-bulk-%s.elf" % cc)
    paths = [os.path.join(logs, "%s-%s.log" % (name, side)) for side in ("server", "client")]
    with open(paths[0], "wb") as sl, open(paths[1], "wb") as cl:
        server = boot(qsim, image, sock, "1", FAULTS[variant], sl)
        client = boot(qsim, image, sock, "2", None, cl)
        if not wait_both([server, client], "%s %s" % (cc, variant), paths):
            return False
    texts = [open(p, encoding="utf-8", errors="replace").read() for p in paths]
    sides = [transfers(t) for t in texts]
    if any("tcp bulk tests: 1 passed, 0 failed" not in t for t in texts) or [len(s) for s in sides] != [2, 2]:
        print("tcp bench: %s %s failed; see %s and %s" % (cc, variant, paths[0], paths[1]))
        return False
    for i in range(2):
        what, nbytes = sides[1][i][0], sides[1][i][3]
        sender, receiver = (sides[1][i], sides[0][i]) if what == "sent" else (sides[0][i], sides[1][i])
        seconds = (receiver[2][0] - receiver[1][0]) / HZ
        print("tcp bench: %-5s %-5s %-14s %9d bytes/s, %6.1f instructions/byte sending, %6.1f receiving, "
              "%d retransmitted" % (cc, variant, "client->server" if what == "sent" else "server->client",
                                    nbytes / seconds, (sender[2][1] - sender[1][1]) / nbytes,
                                    (receiver[2][1] - receiver[1][1]) / nbytes, sender[4]))
    sys.stdout.flush()
    return True


def main():
    qsim, images, logs = sys.argv[1:4]
    variants = sys.argv[4:] or list(FAULTS)
    os.makedirs(logs, exist_ok=True)
    run_logs = tempfile.mkdtemp(prefix="run-", dir=logs)
    ok = True
    with tempfile.TemporaryDirectory(prefix="tcp-bench-") as sockets:
        for variant in variants:
            for cc in CCS:
                ok &= run(qsim, images, run_logs, sockets, cc, variant)
    if not ok:
        print("tcp bench: this run's logs stay in %s" % run_logs)
        return 1
    for f in os.listdir(run_logs):
        os.replace(os.path.join(run_logs, f), os.path.join(logs, f))
    shutil.rmtree(run_logs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
