// The "proc" filesystem: mount options and their messages, one superblock
// per namespace shared by every mount, the root's link count and listing
// order, and names that are both entries and process numbers.
#include <drelm/kthread.h>
#include <drelm/pid.h>
#include <drelm/sched.h>
#include "proc_test_util.h"

extern "C" const file_operations proc_reg_file_ops;

static int wait_for_stop(void*)
{
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static const char* find_mount_line(char* text, const char* dir)
{
    char* p = text;
    while (p && *p) {
        char* sp = strchr(p, ' ');
        if (sp && !strncmp(sp + 1, dir, strlen(dir)) && sp[1 + strlen(dir)] == ' ')
            return p;
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    return nullptr;
}

KTEST_STAGE(KTEST_LATE, procfs, mount_options)
{
    struct option_case {
        const char* options;
        long result;
    };
    static constexpr option_case cases[] = {
        {"hidepid=3", -EINVAL},
        {"bogus", -EINVAL},
        {"hidepid=x", -EINVAL},
        {"gid=", -EINVAL},
        {"hidepid=1", 0},
        {",,gid=7,", 0},
    };
    for (const option_case& c : cases) {
        proc_mount_guard mnt("/kt-proc-opt", c.options);
        KEXPECT_EQ(mnt.err, c.result);
    }

    // Options of a second mount apply to the one superblock of the
    // namespace; they are shown group first.
    {
        proc_mount_guard first("/kt-proc-opt1");
        KASSERT_EQ(first.err, 0L);
        proc_mount_guard second("/kt-proc-opt2", "hidepid=2,gid=5");
        KASSERT_EQ(second.err, 0L);

        long err1, err2;
        stat_result a = fs_lstat("/kt-proc-opt1", &err1);
        stat_result b = fs_lstat("/kt-proc-opt2", &err2);
        KEXPECT_EQ(err1, 0L);
        KEXPECT_EQ(err2, 0L);
        KEXPECT_EQ(a.sr_dev, b.sr_dev);
        KEXPECT_EQ(task_active_pid_ns(current)->hide_pid, 2);
        KEXPECT_EQ(task_active_pid_ns(current)->pid_gid, (gid_t)5);

        static char text[4096];
        KASSERT_TRUE(proc_read("/kt-proc-opt1/self/mounts", text, sizeof(text)) > 0);
        const char* line = find_mount_line(text, "/kt-proc-opt1");
        KASSERT_TRUE(line != nullptr);
        KEXPECT_TRUE(strstr(line, ",gid=5,hidepid=2") != nullptr);

        // Back to the defaults for everybody else.
        proc_mount_guard reset("/kt-proc-opt3", "hidepid=0,gid=0");
        KEXPECT_EQ(reset.err, 0L);
    }
    KEXPECT_EQ(task_active_pid_ns(current)->hide_pid, 0);
    KEXPECT_EQ(task_active_pid_ns(current)->pid_gid, (gid_t)0);
}

KTEST_STAGE(KTEST_LATE, procfs, root_listing_and_links)
{
    proc_mount_guard mnt("/kt-proc-root");
    KASSERT_EQ(mnt.err, 0L);

    long err;
    stat_result st = fs_lstat("/kt-proc-root", &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(st.sr_nlink, proc_root.nlink + nr_processes());
    KEXPECT_EQ(st.sr_ino, (u64)1);

    // ".", "..", the top-level entries newest first, then the processes in
    // increasing order.
    static dir_listing l;
    KASSERT_EQ(dir_list_all("/kt-proc-root", &l), 0);
    KASSERT_TRUE(l.n >= 4);
    KEXPECT_STREQ(l.names[0], ".");
    KEXPECT_STREQ(l.names[1], "..");
    int self = l.index_of("self");
    int one = l.index_of("1");
    int two = l.index_of("2");
    KEXPECT_GE(self, 2);
    KEXPECT_GT(one, self);
    KEXPECT_GT(two, one);
    KEXPECT_EQ(l.type[one], (unsigned)DT_DIR);
    KEXPECT_EQ(l.type[self], (unsigned)DT_LNK);

    // A listing cut inside the process part resumes with the process that
    // did not fit.
    file* f = dir_open("/kt-proc-root");
    KASSERT_TRUE(!IS_ERR(f));
    static dir_listing part;
    part.n = 0;
    dir_list_step(f, &part, one + 1);
    KEXPECT_EQ(part.n, one + 1);
    KEXPECT_STREQ(part.names[one], "1");
    dir_list_step(f, &part, 1);
    KEXPECT_STREQ(part.names[one + 1], "2");
    dir_close(f);

    // An entry named like a process wins over the process. The process is
    // a new thread, so that no earlier lookup left its directory cached.
    task_struct* t = kthread_create(wait_for_stop, nullptr, "kt-shadowed");
    KASSERT_TRUE(!IS_ERR(t));
    char name[16], path[64];
    snprintf(name, sizeof(name), "%d", task_pid_nr(t));
    KASSERT_TRUE(proc_mkdir(name, nullptr) != nullptr);
    snprintf(path, sizeof(path), "%s/kt_marker", name);
    KASSERT_TRUE(proc_create(path, 0, nullptr, nullptr) != nullptr);
    snprintf(path, sizeof(path), "/kt-proc-root/%s/kt_marker", name);
    st = fs_lstat(path, &err);
    KEXPECT_EQ(err, 0L);
    snprintf(path, sizeof(path), "/kt-proc-root/%s/status", name);
    st = fs_lstat(path, &err);
    KEXPECT_EQ(err, (long)-ENOENT);
    KEXPECT_EQ(remove_proc_subtree(name, nullptr), 0);
    st = fs_lstat(path, &err);
    KEXPECT_EQ(err, 0L);
    kthread_stop(t);

    // A regular file of the tree always gets the use-counted wrappers.
    KASSERT_TRUE(proc_create("kt_plain", 0, nullptr, nullptr) != nullptr);
    {
        kernel_ds_guard ds;
        file* pf = filp_open("/kt-proc-root/kt_plain", O_RDONLY, 0);
        KASSERT_TRUE(!IS_ERR(pf));
        KEXPECT_EQ(pf->f_op, &proc_reg_file_ops);
        filp_close(pf, nullptr);
        fs_settle();
    }
    remove_proc_entry("kt_plain", nullptr);
}

