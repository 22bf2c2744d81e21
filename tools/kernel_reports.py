"""The kernel's report lines: what the console of a run must not carry.

FAULTS are the lines by which the kernel reports a fault of its own (an
oops, BUG, WARNING, a stall, a panic other than init's clean end): no test
that boots with --clean (tools/run-test.py) may show one, nor any campaign.

REPORTS are the lines the filesystems and the block layer print when they
find damage, when a read or a write fails, or when they give a volume up
(read-only, an aborted journal): a campaign on sound volumes, whose users'
calls alone must never bring one, fails on them too.  A text holds `*` for
any run of characters; the lines of a filesystem whose every line is a
report but those named in NOT_REPORTS are matched by its prefix alone
(PREFIXES).
NOT_REPORTS are the lines carrying one of those texts that report nothing
(what a mount prints, notes about options), and AFTER_CUT those that a
volume's first mount after a power cut prints, which the campaigns take
from that mount alone.

tools/check-report-lines.py keeps the three lists complete: every line
fs/ and block/ print at the error or warning level must be a report or
named as none, and no informational line a report by its prefix alone.
A new kernel line that reports damage under a prefix below needs nothing
here; one without such a prefix gets its text in REPORTS, and a line that
reports nothing its text in NOT_REPORTS.
"""
# tools/run-test.py imports this for every booting test: re is imported
# only once a console is searched.
# Init's clean end, the one panic that is no report.
INIT_END = "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000"
FAULTS_PATTERN = (
    r"^.*(?:\[#\d+\](?::| while reporting an oops:)$|BUG: |WARNING: |INFO: .*(?:stall|blocked for more than)"
    r"|Unable to handle kernel|bad magic number|page allocation failure|vmap allocation for size"
    r"|Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000))"
    r".*$"
    r"|^(?:\[[ \d.]+\] )?INFO: .*$")
# A text in every line that FAULTS matches, once INIT_END is taken out.
FAULT_MARKS = ("]:", "] while reporting an oops:", "BUG: ", "WARNING: ", "INFO: ", "Unable to handle kernel",
               "bad magic number", "page allocation failure", "vmap allocation for size",
               "Kernel panic - not syncing: ")

# Every line of ext4, its journal, FAT, HFS and HFS+ but NOT_REPORTS'.
PREFIXES = ("EXT4-fs", "JBD2", "JBD:", "FAT-fs", "hfs: ", "hfsplus: ")

REPORTS = PREFIXES + (
    # Reports of theirs at the informational level, and their lines
    # without the prefix.
    "EXT4-fs (*): error count: ", "EXT4-fs (*): initial error at ", "EXT4-fs (*): last error at ",
    "FAT-fs (*): Can't find a valid FAT filesystem",
    "Aborting journal on device", "journal commit I/O error", "Assertion failure in ",
    "* needed * blocks and only had * space available", "* no way to get more journal space in ",
    "Can't allocate bhs for commit thread", "freeing b_frozen_data", "freeing b_committed_data",
    "Cannot get buffer for journal superblock", "Cannot locate journal superblock",
    "journal block not found at offset", "OOM for frozen_buffer", "No memory for committed data",
    "uh-oh! used pa while discarding", "sb_info orphan list:", "new node * already hashed?",
    # UBIFS and UBI, with the heads of UBIFS's dumps.
    "UBIFS error", "UBIFS warning", "UBIFS assert failed", "UBI error", "UBI assert failed",
    "commit lock is not locked!", "start dumping", "finish dumping", "dumping pnode:", "Dumping node at LEB",
    "znode *, LEB ", "zbranches:", "LEB * free * dirty * used ", "LEB * has * nodes ending at ",
    # The layers every disk filesystem shares.
    "Buffer I/O error on device", "lost page write due to I/O error", "could not map its block",
    "VFS (*): inode * left memory with a write error nobody heard",
    "requested out-of-range block", "getblk(): invalid block size", "failed. block=",
    "VFS: Busy inodes after unmount", "VFS: busy inodes on changed media",
    "VFS: Lookup of '*' in * would have caused loop", "VFS: moving negative dcache entry",
    "VFS: Close: file count is 0", "VFS:Filesystem freeze failed", "VFS:Filesystem thaw failed",
    "alloc_fd: slot * not NULL!", "bdi-* not registered", "file is not an ep!", "locks_delete_lock: fasync",
    "cache *: * orphaned entries", "iocb->ki_retry = NULL", "passed in a files array", "start-up failed",
    "* failed to allocate memory", "sysfs_init error", "kobj create error", "fuse: trying to steal weird page",
    "fuse: dirty page without a writable file",
    # The block layer and the partition tables.
    "attempt to access beyond end of device", "end_request: * error, dev ",
    # A request the block layer found broken, at the informational level.
    "*: dev *: type=*, flags=",
    "Trying to access nonexistent block-device", "bio too big device", ": bad return=", "bytes done, * left",
    "bio idx * >= vcnt", "over max size limit.", "over max segments limit.", "icq link failed!",
    "request aux data allocation failed", ": tag * is missing", "attempt to clear non-busy tag",
    "for device [*] already tagged", "bad eh return", "cfq: bad prio", "new_cfqq loop detected",
    "failed to initialize events", "failed to create sysfs files for events", "I/O scheduler * not found",
    "Default I/O scheduler not found", "forced dispatching is broken", "bad insertion point",
    "elevator: type * not found", "elevator: switch to * failed", ": failed to get major for", ": cannot get major",
    "beyond EOD", "could not be added", "GPT:", "Alternate GPT is invalid", "Primary GPT is invalid",
)

NOT_REPORTS = (
    # What ext4 says of a mount, a remount, a resize and its allocator.
    "EXT4-fs (*): mounted filesystem with", "EXT4-fs (*): re-mounted. Opts: ", "EXT4-fs (*): recovery complete",
    "EXT4-fs (*): orphan cleanup on readonly fs", "EXT4-fs (*): * orphan inode* deleted",
    "EXT4-fs (*): * truncate* cleaned up", "EXT4-fs (*): mballoc: ", "EXT4-fs (*): resizing filesystem from ",
    "EXT4-fs (*): resized ", "EXT4-fs (*): Converting file system to meta_bg", "EXT4-fs (*): barriers disabled",
    "EXT4-fs (*): INFO: recovery required on readonly filesystem",
    "EXT4-fs (*): write access will be enabled during recovery",
    "EXT4-fs (*): external journal device major/minor numbers have changed",
    "EXT4-fs (*): Skipping orphan cleanup due to unknown ROCOMPAT features",
    "EXT4-fs (*): required extra inode space not",
    # ... and of its options.
    "EXT4-fs: Warning: mounting with data=journal disables delayed allocation",
    "EXT4-fs (*): warning: maximal mount count reached", "EXT4-fs (*): warning: checktime reached",
    "EXT4-fs (*): mounting with \"discard\" option, but the device does not support discard",
    "EXT4-fs (*): Mount option \"*\" will be removed by ", "if you think we should keep it.",
    "EXT4-fs (*): Ignoring removed * option",
    "EXT4-fs (*): Remounting file system with no journal so ignoring journalled data option",
    "JBD2: * recovery information on journal",
    # FAT's notes on its options.
    "FAT-fs (*): utf8 is not a recommended IO charset for FAT filesystems",
    "FAT-fs (*): mounting with \"discard\" option, but the device does not support discard",
    "FAT-fs (*): \"*\" option is obsolete, not supported now",
    # Notes from the block layer.
    "adjusted depth to ", "is using a deprecated SCSI ioctl", ": sending ioctl * to a partition!",
    "WRITE SAME failed. Manually zeroing.",
    # A core dump refused.
    "format_corename failed", "Aborting core", "has RLIMIT_CORE set to 1", "over core_pipe_limit",
    "Skipping core dump", "can only dump core to fully qualified path!",
    # What an emergency sync, remount or thaw says.
    "Emergency Thaw on ", "Emergency Thaw complete", "Emergency Remount complete", "Emergency Sync complete",
)

AFTER_CUT = (
    # A volume's first mount after a cut: not marked clean.
    "EXT4-fs (*): warning: mounting unchecked fs", "FAT-fs (*): Volume was not properly unmounted.",
    "hfs: filesystem was not cleanly unmounted", "hfs: Filesystem was not cleanly unmounted",
    # A NAND cut: the ECC error of the page it left half programmed
    # (EBADMSG, -77) and the journal's scan meeting garbage there.
    "(ECC error)", "error -77", "ubifs_scan: garbage", "ubifs_scan: bad node", "corruption at LEB",
    "first * bytes from LEB ",
)

_compiled = {}


def matcher(name, texts):
    """One pattern, kept under name, that finds any of texts in a line (`*`
    any run of characters)."""
    if name not in _compiled:
        import re

        _compiled[name] = re.compile("|".join(".*?".join(map(re.escape, t.split("*"))) for t in texts))
    return _compiled[name]


def mark(text):
    """The text's first fixed part, which every line it matches holds."""
    return text.split("*")[0] or text.split("*")[1]


def faults_pattern():
    """FAULTS_PATTERN compiled, for re.M searches of a whole console."""
    if "faults" not in _compiled:
        import re

        _compiled["faults"] = re.compile(FAULTS_PATTERN, re.M)
    return _compiled["faults"]


def faults(console):
    """The lines of console by which the kernel reports a fault of its own,
    as match objects; a console that carries none of their marks is not
    searched at all."""
    rest = console.replace(INIT_END, "")
    if not any(m in rest for m in FAULT_MARKS):
        return []
    return list(faults_pattern().finditer(console))


def is_report(line, after_cut=False):
    """Whether line is a fault or a report; after_cut: on the first mount
    after a power cut, where a line of AFTER_CUT is none."""
    if faults(line):
        return True
    if not matcher("reports", REPORTS).search(line):
        return False
    if matcher("not", NOT_REPORTS).search(line):
        return False
    return not (after_cut and matcher("cut", AFTER_CUT).search(line))


def reports(console, after_cut=False):
    """The faults and reports on console: (index, line) with index the
    line's place in console.splitlines()."""
    if "marks" not in _compiled:
        _compiled["marks"] = sorted({mark(t) for t in REPORTS} | set(FAULT_MARKS))
    present = [m for m in _compiled["marks"] if m in console]
    if not present:
        return []
    found = []
    for k, line in enumerate(console.splitlines()):
        if any(m in line for m in present) and is_report(line, after_cut):
            found.append((k, line))
    return found


def problems(console, where="", after_cut=False):
    """A campaign's problem line for each fault and report on console."""
    return [f"{where}console has {line.strip()!r}" for _, line in reports(console, after_cut)]
