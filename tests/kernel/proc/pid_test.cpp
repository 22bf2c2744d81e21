// Per-process directories: names that are and are not processes, link
// counts, the status, stat and statm records, the other per-process files
// with their write rules, descriptor and namespace directories and "self".
#include <drelm/binfmts.h>
#include <drelm/cred.h>
#include <drelm/fdtable.h>
#include <drelm/mnt_namespace.h>
#include <drelm/nsproxy.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include "proc_test_util.h"

// Each test mounts its own proc tree at this path, with a letter added in the later tests, and
// compares lookups, listings, reads and writes with fixed expectations. The tests run as process
// 1, so "1", "self" and current all mean the same task, while process 2 serves as a different
// kernel thread. The text buffers are reused, so each result has to be checked before the next
// read overwrites it.
#define P "/kt-proc-pid"

KTEST_STAGE(KTEST_LATE, proc_pid, names_and_link_counts)
{
    proc_mount_guard mnt(P);
    KASSERT_EQ(mnt.err, 0L);

    // A path to look up and the error that lookup must give, 0 for a name that exists.
    struct name_case {
        const char* path;
        long err;
    };
    // A process name is a plain decimal number: leading zeros (01, 007) and trailing letters (1x)
    // are refused even where the digits would name a live process. Process 2 exists at the top
    // level but is no thread of process 1, so 1/task/2 fails.
    static constexpr name_case names[] = {
        {P "/1", 0},           {P "/2", 0},          {P "/007", -ENOENT},
        {P "/0", -ENOENT},     {P "/01", -ENOENT},   {P "/4294967295", -ENOENT},
        {P "/1x", -ENOENT},    {P "/99999", -ENOENT}, {P "/1/task/1", 0},
        {P "/1/task/2", -ENOENT}, {P "/1/nosuch", -ENOENT},
    };
    for (const name_case& c : names) {
        long err;
        fs_lstat(c.path, &err);
        KEXPECT_EQ(err, c.err);
    }

    long err;
    // A directory has two links plus one for each subdirectory, so 7 means five of them. The
    // thread's own directory has two fewer, "task" being one that is absent there.
    KEXPECT_EQ(fs_lstat(P "/1", &err).sr_nlink, 7u);
    KEXPECT_EQ(fs_lstat(P "/1/task/1", &err).sr_nlink, 5u);
    // Two links plus one for the single thread.
    KEXPECT_EQ(fs_lstat(P "/1/task", &err).sr_nlink, 2u + 1u);
    KEXPECT_EQ(fs_lstat(P "/1", &err).sr_mode, (umode_t)(S_IFDIR | 0555));
    KEXPECT_EQ(fs_lstat(P "/1/fd", &err).sr_mode, (umode_t)(S_IFDIR | 0500));
    KEXPECT_EQ(fs_lstat(P "/1/status", &err).sr_mode, (umode_t)(S_IFREG | 0444));
    KEXPECT_EQ(fs_lstat(P "/1/mem", &err).sr_mode, (umode_t)(S_IFREG | 0600));

    // The listing of a process directory is the table in order.
    static dir_listing l;
    KASSERT_EQ(dir_list_all(P "/1", &l), 0);
    // The count includes "." and "..", so the table's entries start at index 2 and the last of the
    // 32 is at index 31.
    KEXPECT_EQ(l.n, 32);
    KEXPECT_STREQ(l.names[2], "task");
    KEXPECT_STREQ(l.names[9], "status");
    KEXPECT_STREQ(l.names[31], "coredump_filter");
    KASSERT_EQ(dir_list_all(P "/1/task/1", &l), 0);
    KEXPECT_EQ(l.n, 28);
    KEXPECT_EQ(l.index_of("task"), -1);

    KASSERT_EQ(dir_list_all(P "/1/task", &l), 0);
    KEXPECT_EQ(l.n, 3);
    KEXPECT_STREQ(l.names[2], "1");

    // Modes of per-process files cannot change.
    kernel_ds_guard ds;
    // Refused even though the caller runs with user id 0.
    KEXPECT_EQ(sys_chmod(P "/1/status", 0666), (long)-EPERM);
}

KTEST_STAGE(KTEST_LATE, proc_pid, status_stat_statm)
{
    proc_mount_guard mnt(P "s");
    KASSERT_EQ(mnt.err, 0L);
    static char text[2048];
    char want[64];

    KASSERT_TRUE(proc_read(P "s/1/status", text, sizeof(text)) > 0);
    snprintf(want, sizeof(want), "Name:\t%s\n", current->exe_name);
    // Only the start is compared, which also proves that the name is the first line.
    KEXPECT_TRUE(!strncmp(text, want, strlen(want)));
    // Strings that end in a newline fix the whole line; most of the others give just the label, as
    // the value depends on the system. The state is "running" because process 1 is reading its own
    // record. The pending mask has 32 hex digits, one bit for each of 128 signals.
    static constexpr const char* status_lines[] = {
        "State:\tR (running)", "Tgid:\t1\n", "Pid:\t1\n", "PPid:\t0\n", "TracerPid:\t0\n",
        "Uid:\t0\t0\t0\t0\n", "Gid:\t0\t0\t0\t0\n", "FDSize:\t", "Groups:\t", "Threads:\t1\n",
        "SigQ:\t", "SigPnd:\t00000000000000000000000000000000\n", "ShdPnd:\t", "SigBlk:\t", "SigIgn:\t",
        "SigCgt:\t", "CapInh:\t", "CapPrm:\t", "CapEff:\t", "CapBnd:\t", "Cpus_allowed:\t",
        "Cpus_allowed_list:\t", "voluntary_ctxt_switches:\t", "nonvoluntary_ctxt_switches:\t",
    };
    for (const char* line : status_lines)
        KEXPECT_TRUE(has_line(text, line));

    // A kernel thread has no address space: no Vm lines, a zero statm.
    KASSERT_TRUE(proc_read(P "s/2/status", text, sizeof(text)) > 0);
    KEXPECT_TRUE(has_line(text, "Pid:\t2\n"));
    KEXPECT_FALSE(has_line(text, "VmSize:"));
    // Seven zeros, six spaces and a newline make 14 bytes.
    KEXPECT_EQ(proc_read(P "s/2/statm", text, sizeof(text)), 14L);
    KEXPECT_STREQ(text, "0 0 0 0 0 0 0\n");
    KEXPECT_EQ(proc_read(P "s/2/cmdline", text, sizeof(text)), 0L);

    // "stat": the command in parentheses, then 50 more fields.
    KASSERT_TRUE(proc_read(P "s/1/stat", text, sizeof(text)) > 0);
    snprintf(want, sizeof(want), "1 (%s) R 0 ", current->exe_name);
    KEXPECT_TRUE(!strncmp(text, want, strlen(want)));
    // Search from the end, because a command name may itself contain spaces or a closing
    // parenthesis.
    const char* after = strrchr(text, ')');
    KASSERT_TRUE(after != nullptr);
    // The process id and the command are the first two fields; from there each space starts one
    // more, so 50 spaces give 52.
    int fields = 2;
    for (const char* p = after + 1; *p; p++)
        if (*p == ' ')
            fields++;
    KEXPECT_EQ(fields, 52);
    KEXPECT_EQ(text[strlen(text) - 1], '\n');
}

KTEST_STAGE(KTEST_LATE, proc_pid, other_files_and_write_rules)
{
    proc_mount_guard mnt(P "o");
    KASSERT_EQ(mnt.err, 0L);
    static char text[2048];

    KASSERT_TRUE(proc_read(P "o/1/limits", text, sizeof(text)) > 0);
    KEXPECT_TRUE(has_line(text, "Limit                     Soft Limit           Hard Limit           Units     \n"));
    KEXPECT_TRUE(has_line(text, "Max cpu time              unlimited            unlimited            seconds   \n"));
    KEXPECT_TRUE(has_line(text, "Max nice priority         "));

    // Process 1 is still a kernel thread here: out-of-range values are
    // refused first, and in-range ones because there is no address space
    // whose owner the killer could pick.
    struct oom_case {
        const char* path;
        const char* write;
        long result;
    };
    // 15 is the highest value oom_adj takes and 16 the first beyond it; 1001 is one past the top
    // of oom_score_adj. All rows end in -EINVAL, whichever check refuses them.
    static constexpr oom_case oom[] = {
        {P "o/1/oom_adj", "15", -EINVAL},
        {P "o/1/oom_adj", "16", -EINVAL},
        {P "o/1/oom_adj", "x", -EINVAL},
        {P "o/1/oom_score_adj", "1001", -EINVAL},
        {P "o/1/oom_score_adj", " -5\n", -EINVAL},
    };
    for (const oom_case& c : oom) {
        KEXPECT_EQ(proc_write(c.path, c.write, strlen(c.write)), c.result);
        KEXPECT_TRUE(proc_read(P "o/1/oom_score_adj", text, sizeof(text)) > 0);
        // Read back after every row, so that a write which failed but still stored its value would
        // show. The oom_adj rows are covered too, since both files present the same setting.
        KEXPECT_STREQ(text, "0\n");
    }
    KEXPECT_TRUE(proc_read(P "o/1/oom_adj", text, sizeof(text)) > 0);
    KEXPECT_STREQ(text, "0\n");
    // Without an address space there is nothing for the killer to gain.
    KEXPECT_TRUE(proc_read(P "o/1/oom_score", text, sizeof(text)) > 0);
    KEXPECT_STREQ(text, "0\n");

    // The command name keeps its first 15 bytes.
    char saved[TASK_COMM_LEN];
    // Process 1 is renamed below, so its real name is kept here and put back afterwards.
    memcpy(saved, current->exe_name, sizeof(saved));
    // The write reports the 15 bytes it kept out of 22, not the full length.
    KEXPECT_EQ(proc_write(P "o/self/comm", "a-name-of-twenty-bytes", 22), 15L);
    KEXPECT_TRUE(proc_read(P "o/1/comm", text, sizeof(text)) > 0);
    KEXPECT_STREQ(text, "a-name-of-twent\n");
    // Another process's name cannot be set.
    KEXPECT_EQ(proc_write(P "o/2/comm", "x", 1), (long)-EINVAL);
    set_task_comm(current, saved);

    // A hex prefix and a trailing newline are both accepted, and the whole length of 5 is reported
    // as written.
    KEXPECT_EQ(proc_write(P "o/1/coredump_filter", "0x33\n", 5), 5L);
    KEXPECT_EQ(proc_write(P "o/1/coredump_filter", "zz", 2), (long)-EINVAL);

    KASSERT_TRUE(proc_read(P "o/1/personality", text, sizeof(text)) > 0);
    // Eight hex digits and a newline.
    KEXPECT_EQ(strlen(text), 9u);

    // A reader gets at most 3072 bytes of a text file per call.
    kernel_ds_guard ds;
    long fd = sys_open(P "o/1/limits", O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    // Larger than the 3072-byte cap, so that the cap and not the buffer bounds the read.
    static char big[4096];
    long n = sys_read(fd, big, sizeof(big));
    KEXPECT_GT(n, 0L);
    KEXPECT_LE(n, 3072L);
    sys_close(fd);
    fs_settle();
}

KTEST_STAGE(KTEST_LATE, proc_pid, descriptors_namespaces_and_self)
{
    proc_mount_guard mnt(P "d");
    KASSERT_EQ(mnt.err, 0L);
    char text[128];
    char path[64];
    kernel_ds_guard ds;

    // The link's target is the process id of whoever reads it, here one digit; the length does not
    // count a terminator.
    KEXPECT_EQ(proc_readlink(P "d/self", text, sizeof(text)), 1L);
    KEXPECT_STREQ(text, "1");

    KASSERT_EQ(fs_make_file("/kt-proc-fdfile", "data"), 0L);
    // Open flags and the mode that the descriptor's link must then show.
    struct open_case {
        int flags;
        umode_t mode;
    };
    // The link's permission bits tell how the descriptor was opened: 0400 for reading, 0200 for
    // writing, and 0100 in every case. Read-only is therefore 0500, write-only 0300, and both
    // together 0700.
    static constexpr open_case opens[] = {
        {O_RDONLY, S_IFLNK | 0500},
        {O_WRONLY, S_IFLNK | 0300},
        {O_RDWR, S_IFLNK | 0700},
    };
    for (const open_case& c : opens) {
        long fd = sys_open("/kt-proc-fdfile", c.flags | O_CLOEXEC, 0);
        KASSERT_TRUE(fd >= 0);
        snprintf(path, sizeof(path), P "d/self/fd/%ld", fd);
        long err;
        stat_result st = fs_lstat(path, &err);
        KEXPECT_EQ(err, 0L);
        KEXPECT_EQ(st.sr_mode, c.mode);
        KEXPECT_EQ(proc_readlink(path, text, sizeof(text)), 15L);
        KEXPECT_STREQ(text, "/kt-proc-fdfile");

        snprintf(path, sizeof(path), P "d/self/fdinfo/%ld", fd);
        KASSERT_TRUE(proc_read(path, text, sizeof(text)) > 0);
        KEXPECT_TRUE(has_line(text, "pos:\t0\n"));
        char flags_line[32];
        // Close-on-exec belongs to the descriptor and not to the open file, yet the record shows
        // it, so it is part of the expected octal value.
        snprintf(flags_line, sizeof(flags_line), "flags:\t0%o\n", c.flags | O_CLOEXEC);
        KEXPECT_TRUE(has_line(text, flags_line));

        sys_close(fd);
        fs_settle();
        // The buffer holds the fdinfo path by now, so the fd path is built again; its link must
        // vanish with the descriptor.
        snprintf(path, sizeof(path), P "d/self/fd/%ld", fd);
        fs_lstat(path, &err);
        KEXPECT_EQ(err, (long)-ENOENT);
    }

    static dir_listing l;
    KASSERT_EQ(dir_list_all(P "d/1/ns", &l), 0);
    KEXPECT_EQ(l.n, 3);
    KEXPECT_STREQ(l.names[2], "mnt");
    KEXPECT_EQ(l.type[2], (unsigned)DT_LNK);
    char want[32];
    // The target names the namespace by type and number. Process 1 is the caller, so the number
    // can be taken from current.
    snprintf(want, sizeof(want), "mnt:[%u]", current->ns_set->mnt_ns->proc_inum);
    KEXPECT_EQ(proc_readlink(P "d/1/ns/mnt", text, sizeof(text)), (long)strlen(want));
    KEXPECT_STREQ(text, want);

    KEXPECT_EQ(proc_readlink(P "d/1/cwd", text, sizeof(text)), 1L);
    KEXPECT_STREQ(text, "/");
}
