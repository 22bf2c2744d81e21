// Backing devices as devices of class "bdi" with their files, and inode
// writeback by the flusher threads on the disk-like test filesystem.
#include "../devmodel/devmodel_fixture.h"
#include "../fs/fs_test_util.h"
#include "../fs/ktestfs.h"

#include <drelm/backing-dev.h>
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/ktest.h>
#include <drelm/kthread.h>
#include <drelm/mm.h>
#include <drelm/pagemap.h>
#include <drelm/sched.h>
#include <drelm/timer.h>
#include <drelm/writeback.h>

namespace {

kobject* bdi_dir(backing_dev_info* bdi) { return bdi->sysfs_dev ? &bdi->sysfs_dev->kobj : nullptr; }

const char* read_attr(backing_dev_info* bdi, const char* name)
{
    ssize_t n = dmt::attr_read(bdi_dir(bdi), name, dmt::page);
    return n < 0 ? "(error)" : dmt::page;
}

// Writes a few pages to a new file of the mount; 0 or an error.
long write_file(const char* name, int pages)
{
    kernel_ds_guard ds;
    static char buf[PAGE_SIZE];
    long fd = sys_open(name, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return fd;
    long err = 0;
    for (int k = 0; k < pages && !err; k++)
        if (sys_write(fd, buf, sizeof(buf)) != PAGE_SIZE)
            err = -EIO;
    sys_close(fd);
    fs_settle();
    return err;
}

int pages_written(super_block* sb) { return atomic_read(&ktestfs::sb_info(sb)->pages_written); }

struct sync_call {
    super_block* sb;
    completion done;
};

int sync_thread(void* data)
{
    sync_call* call = static_cast<sync_call*>(data);
    down_read(&call->sb->s_umount);
    sync_inodes_sb(call->sb);
    up_read(&call->sb->s_umount);
    complete(&call->done);
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, bdi, class_device_and_files)
{
    // The default device is registered under its own name, with the
    // forker thread as its flusher.
    KASSERT_NE(default_backing_dev_info.sysfs_dev, nullptr);
    KEXPECT_STREQ(dev_name(default_backing_dev_info.sysfs_dev), "default");
    KEXPECT_STREQ(read_attr(&default_backing_dev_info, "read_ahead_kb"), "128\n");
    KEXPECT_NE(default_backing_dev_info.flusher.thread, nullptr);
    KEXPECT_STREQ(default_backing_dev_info.flusher.thread->exe_name, "bdi-default");

    static backing_dev_info bdi;
    KASSERT_EQ(bdi_setup_and_register(&bdi, "a-name-of-forty-characters-for-the-test", 0), 0);
    // The name is cut to 28 characters before the sequence number.
    const char* name = dev_name(bdi.sysfs_dev);
    KEXPECT_EQ(strncmp(name, "a-name-of-forty-characters-f-", 29), 0);
    device* dev = bdi.sysfs_dev;
    // A second registration changes nothing.
    KEXPECT_EQ(bdi_register(&bdi, nullptr, "other"), 0);
    KEXPECT_EQ(bdi.sysfs_dev, dev);

    // Kilobytes in, whole pages kept.
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "read_ahead_kb", "100"), 3);
    KEXPECT_EQ(bdi.readahead_pages, 25ul);
    KEXPECT_STREQ(read_attr(&bdi, "read_ahead_kb"), "100\n");
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "read_ahead_kb", "101"), 3);
    KEXPECT_STREQ(read_attr(&bdi, "read_ahead_kb"), "100\n");
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "read_ahead_kb", "lots"), -EINVAL);

    // The dirty shares refuse what their setters refuse.
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "min_ratio", "150"), -EINVAL);
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "min_ratio", "10"), 2);
    KEXPECT_STREQ(read_attr(&bdi, "min_ratio"), "10\n");
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "max_ratio", "5"), -EINVAL);
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "max_ratio", "50"), 2);
    KEXPECT_STREQ(read_attr(&bdi, "max_ratio"), "50\n");
    KEXPECT_EQ(bdi.max_share_frac, 512u);
    KEXPECT_STREQ(read_attr(&bdi, "stable_pages_required"), "0\n");
    bdi.caps |= BDI_CAP_STABLE_WRITES;
    KEXPECT_STREQ(read_attr(&bdi, "stable_pages_required"), "1\n");
    KEXPECT_EQ(dmt::attr_write(bdi_dir(&bdi), "stable_pages_required", "0"), -EIO);

    bdi_destroy(&bdi);
    KEXPECT_EQ(bdi.sysfs_dev, nullptr);
}

namespace {

backing_dev_info summed;
timer_list fold_timer;
unsigned folds;

// As a write-back completion does under the tree lock, interrupts off: a
// whole batch, folded into the count under the counter's lock.
void fold_from_softirq(unsigned long)
{
    unsigned long flags;
    local_irq_save(flags);
    __add_bdi_stat(&summed, BDI_WRITEBACK, BDI_STAT_BATCH);
    local_irq_restore(flags);
    if (++folds < 20)
        mod_timer(&fold_timer, jiffies + 1);
}

}  // namespace

// The exact sum of a device's counter, which the dirty limits take near a
// small device's limit, holds the counter's lock that a completion folding
// into it takes from an interrupt on the same CPU: the sum keeps
// interrupts off meanwhile, or that CPU waits for itself for ever.
KTEST_STAGE(KTEST_LATE, bdi, exact_sum_beside_folds_from_interrupts)
{
    KASSERT_EQ(bdi_init(&summed), 0);
    folds = 0;
    setup_timer(&fold_timer, fold_from_softirq, 0);
    mod_timer(&fold_timer, jiffies + 1);
    s64 last = 0;
    while (READ_ONCE(folds) < 20)
        last = bdi_stat_sum(&summed, BDI_WRITEBACK);
    del_timer_sync(&fold_timer);
    KEXPECT_LE(last, (s64)20 * BDI_STAT_BATCH);
    KEXPECT_EQ(bdi_stat_sum(&summed, BDI_WRITEBACK), (s64)20 * BDI_STAT_BATCH);
    bdi_destroy(&summed);
}

KTEST_STAGE(KTEST_LATE, writeback, sync_writes_dirty_inodes_through_the_flusher)
{
    static backing_dev_info bdi;
    KASSERT_EQ(bdi_setup_and_register(&bdi, "ktwb", 0), 0);
    {
        ktestfs::mount_guard mnt("/kt_wb", &bdi);
        KASSERT_EQ(mnt.err, 0);
        super_block* sb = mnt.sb;

        KEXPECT_EQ(write_file("/kt_wb/a", 3), 0);
        KEXPECT_EQ(write_file("/kt_wb/b", 2), 0);
        KEXPECT_FALSE(list_empty(&bdi.flusher.dirty_inodes));
        KEXPECT_EQ(pages_written(sb), 0);

        // Queued work: the forker gives the device a flusher of its own,
        // which writes the pages and the inodes' metadata.
        down_read(&sb->s_umount);
        writeback_inodes_sb(sb, WB_REASON_SYNC);
        up_read(&sb->s_umount);
        KEXPECT_EQ(pages_written(sb), 5);
        KEXPECT_EQ(atomic_read(&ktestfs::sb_info(sb)->inodes_written), 2);
        KEXPECT_FALSE(bdi_has_dirty_io(&bdi));
        task_struct* flusher = bdi.flusher.thread;
        KASSERT_NE(flusher, nullptr);
        char expected[32];
        snprintf(expected, sizeof(expected), "flush-%s", dev_name(bdi.sysfs_dev));
        expected[15] = '\0';
        KEXPECT_STREQ(flusher->exe_name, expected);

        // An integrity sync, and one inode written on its own.
        KEXPECT_EQ(write_file("/kt_wb/a", 1), 0);
        down_read(&sb->s_umount);
        sync_inodes_sb(sb);
        up_read(&sb->s_umount);
        KEXPECT_EQ(pages_written(sb), 6);
        KEXPECT_EQ(write_file("/kt_wb/b", 1), 0);
        inode* b = ilookup(sb, ktestfs::sb_info(sb)->files[1].ino);
        KASSERT_NE(b, nullptr);
        KEXPECT_TRUE(b->i_state & I_DIRTY_PAGES);
        KEXPECT_EQ(write_inode_now(b, 1), 0);
        KEXPECT_FALSE(b->i_state & I_DIRTY);
        KEXPECT_EQ(pages_written(sb), 7);
        iput(b);

        // An inode out of the hash is marked dirty but never queued.
        inode* loose = new_inode(sb);
        KASSERT_NE(loose, nullptr);
        __mark_inode_dirty(loose, I_DIRTY_PAGES);
        KEXPECT_TRUE(loose->i_state & I_DIRTY_PAGES);
        KEXPECT_TRUE(list_empty(&loose->i_wb_list));
        KEXPECT_FALSE(bdi_has_dirty_io(&bdi));
        loose->i_state &= ~I_DIRTY;
        iput(loose);
    }
    bdi_destroy(&bdi);
}

KTEST_STAGE(KTEST_LATE, writeback, old_data_is_written_by_period_and_idle_flusher_goes)
{
    static backing_dev_info bdi;
    unsigned int saved_expire = dirty_expire_interval, saved_interval = dirty_writeback_interval;
    KASSERT_EQ(bdi_setup_and_register(&bdi, "ktwb", 0), 0);
    {
        ktestfs::mount_guard mnt("/kt_wb2", &bdi);
        KASSERT_EQ(mnt.err, 0);
        super_block* sb = mnt.sb;

        // Data older than the expire interval goes out with the next
        // periodic pass, without anyone asking.
        dirty_expire_interval = 100;
        dirty_writeback_interval = 50;
        KEXPECT_EQ(write_file("/kt_wb2/old", 2), 0);
        KEXPECT_EQ(pages_written(sb), 0);
        msleep(3000);
        KEXPECT_EQ(pages_written(sb), 2);
        KEXPECT_FALSE(bdi_has_dirty_io(&bdi));
        dirty_expire_interval = saved_expire;
        dirty_writeback_interval = saved_interval;

        // Five idle minutes stop the device's flusher at the forker's next
        // scan; new dirty data gets it a new one.  The idle time is made
        // by moving the flusher's last busy time back.
        KASSERT_NE(bdi.flusher.thread, nullptr);
        bdi.flusher.last_busy = jiffies - 301 * HZ;
        wake_up_process(default_backing_dev_info.flusher.thread);
        for (int tries = 0; bdi.flusher.thread && tries < 100; tries++)
            msleep(10);
        KEXPECT_EQ(bdi.flusher.thread, nullptr);
        KEXPECT_EQ(write_file("/kt_wb2/new", 1), 0);
        down_read(&sb->s_umount);
        writeback_inodes_sb(sb, WB_REASON_SYNC);
        up_read(&sb->s_umount);
        KEXPECT_NE(bdi.flusher.thread, nullptr);
        KEXPECT_EQ(pages_written(sb), 3);
    }
    bdi_destroy(&bdi);
}

// sync(2) waits on each inode with pages with the inode list unlocked; the
// inode after the one it waits on may be freed meanwhile, and the walk must
// go on from the inode it holds, not from that one.
KTEST_STAGE(KTEST_LATE, writeback, sync_wait_goes_on_past_an_inode_freed_meanwhile)
{
    static backing_dev_info bdi;
    KASSERT_EQ(bdi_setup_and_register(&bdi, "ktwb", 0), 0);
    {
        ktestfs::mount_guard mnt("/kt_wb3", &bdi);
        KASSERT_EQ(mnt.err, 0);
        super_block* sb = mnt.sb;

        // New inodes go to the front of the list: the walk meets held,
        // then gone.
        inode* gone = new_inode(sb);
        inode* held = new_inode(sb);
        KASSERT_TRUE(gone && held);
        // The wait covers the pages up to the size.
        i_size_write(held, PAGE_SIZE);
        page* pg = find_or_create_page(held->i_mapping, 0, GFP_KERNEL);
        KASSERT_NE(pg, nullptr);
        test_set_page_writeback(pg);
        unlock_page(pg);

        static sync_call call;
        call.sb = sb;
        init_completion(&call.done);
        KASSERT_FALSE(IS_ERR(kthread_run(sync_thread, &call, "kt-sync")));
        // The walk's reference: it now waits for the page's write-back.
        for (int tries = 0; atomic_read(&held->i_count) < 2 && tries < 1000; tries++)
            msleep(1);
        KEXPECT_EQ(atomic_read(&held->i_count), 2);
        iput(gone);
        KEXPECT_FALSE(completion_done(&call.done));

        end_page_writeback(pg);
        page_cache_release(pg);
        wait_for_completion(&call.done);
        KEXPECT_EQ(atomic_read(&held->i_count), 1);
        iput(held);
    }
    bdi_destroy(&bdi);
}
