// The /proc entry tree: path rules of creation, duplicates, directory link
// counts, removal of entries with files open on them (including a caller
// still inside the entry's read) and the legacy text interface.
#include <drelm/completion.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/timer.h>
#include "proc_test_util.h"

static int show_data(seq_file* m, void*)
{
    seq_puts(m, static_cast<const char*>(m->seq_private));
    return 0;
}

static int open_data(inode* i, file* f) { return single_open(f, show_data, PDE_DATA(i)); }

static const file_operations data_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_data,
    .release = single_release,
};

KTEST_STAGE(KTEST_LATE, proc_entry, path_rules_duplicates_and_link_counts)
{
    proc_mount_guard mnt("/kt-proc-entry");
    KASSERT_EQ(mnt.err, 0L);
    char buf[64];

    proc_dir_entry* dir = proc_mkdir("kt_dir", nullptr);
    KASSERT_TRUE(dir != nullptr);
    KEXPECT_EQ(dir->nlink, 2u);
    KEXPECT_EQ(dir->mode, (umode_t)(S_IFDIR | 0555));

    // A two-component name registers under its first component.
    proc_dir_entry* a = proc_create_data("kt_dir/a", 0, nullptr, &data_fops,
                                         const_cast<char*>("first\n"));
    KASSERT_TRUE(a != nullptr);
    KEXPECT_EQ(a->parent, dir);
    KEXPECT_EQ(a->mode, (umode_t)(S_IFREG | 0444));
    KEXPECT_EQ(proc_create_data("kt_missing/a", 0, nullptr, &data_fops, nullptr), nullptr);
    KEXPECT_EQ(proc_create_data("kt_dir/", 0, nullptr, &data_fops, nullptr), nullptr);
    KEXPECT_EQ(proc_create_data("", 0, nullptr, &data_fops, nullptr), nullptr);

    // A duplicate is registered and listed too; lookup finds the newer.
    proc_dir_entry* a2 = proc_create_data("a", 0, dir, &data_fops, const_cast<char*>("second\n"));
    KASSERT_TRUE(a2 != nullptr);
    KEXPECT_EQ(proc_read("/kt-proc-entry/kt_dir/a", buf, sizeof(buf)), 7L);
    KEXPECT_STREQ(buf, "second\n");

    dir_listing l;
    KASSERT_EQ(dir_list_all("/kt-proc-entry/kt_dir", &l), 0);
    KEXPECT_EQ(l.n, 4);
    KEXPECT_STREQ(l.names[0], ".");
    KEXPECT_STREQ(l.names[1], "..");
    KEXPECT_STREQ(l.names[2], "a");
    KEXPECT_STREQ(l.names[3], "a");
    KEXPECT_EQ(l.ino[2], (u64)a2->low_ino);
    KEXPECT_EQ(l.ino[3], (u64)a->low_ino);
    KEXPECT_EQ(l.type[2], (unsigned)DT_REG);

    // Dynamic inode numbers sit in the high range.
    KEXPECT_GE(a->low_ino, 0xF0000000u);

    // Subdirectories count in the parent's links, also as stat shows it.
    proc_dir_entry* sub = proc_mkdir("sub", dir);
    KASSERT_TRUE(sub != nullptr);
    KEXPECT_EQ(dir->nlink, 3u);
    long err;
    stat_result st = fs_lstat("/kt-proc-entry/kt_dir", &err);
    KEXPECT_EQ(err, 0L);
    KEXPECT_EQ(st.sr_nlink, 3u);
    remove_proc_entry("kt_dir/sub", nullptr);
    KEXPECT_EQ(dir->nlink, 2u);

    // A listing cut by a full buffer resumes at the same child.
    file* f = dir_open("/kt-proc-entry/kt_dir");
    KASSERT_TRUE(!IS_ERR(f));
    l.n = 0;
    KEXPECT_EQ(dir_list_step(f, &l, 3), 0);
    KEXPECT_EQ(l.n, 3);
    KEXPECT_EQ(dir_list_step(f, &l, 3), 1);
    KEXPECT_EQ(l.n, 4);
    KEXPECT_EQ(l.ino[3], (u64)a->low_ino);
    dir_close(f);

    KEXPECT_EQ(remove_proc_subtree("kt_dir", nullptr), 0);
    KEXPECT_EQ(remove_proc_subtree("kt_dir", nullptr), -ENOENT);
    KEXPECT_EQ(proc_read("/kt-proc-entry/kt_dir/a", buf, sizeof(buf)), (long)-ENOENT);
}

// An entry whose operations count their calls.
static int opens, releases;

static int counting_open(inode*, file*)
{
    opens++;
    return 0;
}

static int counting_release(inode*, file*)
{
    releases++;
    return 0;
}

static ssize_t counting_read(file*, char*, size_t, loff_t*) { return 0; }

static const file_operations counting_fops = {
    .read = counting_read,
    .open = counting_open,
    .release = counting_release,
};

KTEST_STAGE(KTEST_LATE, proc_entry, removal_with_open_files)
{
    proc_mount_guard mnt("/kt-proc-rm");
    KASSERT_EQ(mnt.err, 0L);
    kernel_ds_guard ds;
    char buf[8];

    opens = releases = 0;
    KASSERT_TRUE(proc_create("kt_counting", 0, nullptr, &counting_fops) != nullptr);
    long fd = sys_open("/kt-proc-rm/kt_counting", O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    KEXPECT_EQ(opens, 1);

    // The remover calls the release of every open file itself.
    remove_proc_entry("kt_counting", nullptr);
    KEXPECT_EQ(releases, 1);
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), (long)-EIO);
    KEXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), (long)-EINVAL);

    // The later close calls nothing more.
    sys_close(fd);
    fs_settle();
    KEXPECT_EQ(releases, 1);
}

// A read that stays inside the entry until told to leave.
static DECLARE_COMPLETION(read_entered);
static DECLARE_COMPLETION(read_may_leave);
static DECLARE_COMPLETION(remover_done);
static volatile bool removal_returned;

static ssize_t blocking_read(file*, char*, size_t, loff_t*)
{
    complete(&read_entered);
    wait_for_completion(&read_may_leave);
    return 0;
}

static const file_operations blocking_fops = {
    .read = blocking_read,
};

static int reader_thread(void* data)
{
    auto* f = static_cast<file*>(data);
    char c;
    loff_t pos = 0;
    kernel_ds_guard ds;
    f->f_op->read(f, &c, 1, &pos);
    return 0;
}

static int remover_thread(void*)
{
    remove_proc_entry("kt_blocking", nullptr);
    removal_returned = true;
    complete(&remover_done);
    return 0;
}

KTEST_STAGE(KTEST_LATE, proc_entry, removal_waits_for_callers_inside)
{
    proc_mount_guard mnt("/kt-proc-wait");
    KASSERT_EQ(mnt.err, 0L);

    KASSERT_TRUE(proc_create("kt_blocking", 0, nullptr, &blocking_fops) != nullptr);
    file* f;
    {
        kernel_ds_guard ds;
        f = filp_open("/kt-proc-wait/kt_blocking", O_RDONLY, 0);
    }
    KASSERT_TRUE(!IS_ERR(f));

    removal_returned = false;
    task_struct* r = kthread_run(reader_thread, f, "kt-reader");
    KASSERT_TRUE(!IS_ERR(r));
    wait_for_completion(&read_entered);

    task_struct* m = kthread_run(remover_thread, nullptr, "kt-remover");
    KASSERT_TRUE(!IS_ERR(m));
    msleep(50);
    // The remover is still waiting for the reader.
    KEXPECT_FALSE(removal_returned);

    complete(&read_may_leave);
    wait_for_completion(&remover_done);
    KEXPECT_TRUE(removal_returned);

    char c;
    loff_t pos = 0;
    kernel_ds_guard ds;
    KEXPECT_EQ(f->f_op->read(f, &c, 1, &pos), (ssize_t)-EIO);
    filp_close(f, nullptr);
    fs_settle();
}

// The legacy interface: a callback that writes the whole file from
// offset 0 each time.
static int whole_file_read(char* page, char** start, off_t, int, int* eof, void*)
{
    *start = nullptr;
    *eof = 1;
    memcpy(page, "hello, legacy\n", 14);
    return 14;
}

KTEST_STAGE(KTEST_LATE, proc_entry, legacy_read_and_seek)
{
    proc_mount_guard mnt("/kt-proc-legacy");
    KASSERT_EQ(mnt.err, 0L);
    kernel_ds_guard ds;
    char buf[32];

    proc_dir_entry* e = create_proc_entry("kt_legacy", 0, nullptr);
    KASSERT_TRUE(e != nullptr);
    e->read_proc = whole_file_read;

    long fd = sys_open("/kt-proc-legacy/kt_legacy", O_RDONLY, 0);
    KASSERT_TRUE(fd >= 0);
    // Small reads walk through the text the callback rewrites each time.
    KEXPECT_EQ(sys_read(fd, buf, 5), 5L);
    KEXPECT_MEMEQ(buf, "hello", 5);
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 9L);
    KEXPECT_MEMEQ(buf, ", legacy\n", 9);
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0L);

    // Positions past 2 GB read as end of file; seeks there are refused.
    KEXPECT_EQ(sys_lseek(fd, 0x7fffffff, SEEK_SET), 0x7fffffffL);
    KEXPECT_EQ(sys_lseek(fd, 1, SEEK_CUR), (long)-EINVAL);
    KEXPECT_EQ(sys_lseek(fd, 0, SEEK_END), (long)-EINVAL);
    KEXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0L);
    {
        file* f = filp_open("/kt-proc-legacy/kt_legacy", O_RDONLY, 0);
        KASSERT_TRUE(!IS_ERR(f));
        loff_t pos = 0x80000000LL;
        KEXPECT_EQ(f->f_op->read(f, buf, sizeof(buf), &pos), (ssize_t)0);
        filp_close(f, nullptr);
    }

    // Without a write callback writes fail.
    KEXPECT_EQ(sys_write(fd, "x", 1), (long)-EBADF);
    sys_close(fd);
    fd = sys_open("/kt-proc-legacy/kt_legacy", O_RDWR, 0);
    if (fd >= 0) {
        KEXPECT_EQ(sys_write(fd, "x", 1), (long)-EIO);
        sys_close(fd);
    }
    fs_settle();
    remove_proc_entry("kt_legacy", nullptr);
}
