// Backing devices: the record under every page cache, its registration as
// a device of class "bdi", congestion marking and waiting, and the thread
// model of writeback: one forker thread ("bdi-default", the default
// device's own flusher) that creates a "flush-%s" thread for a device with
// work and stops it after a long idle time.
#include <drelm/backing-dev.h>
#include <drelm/writeback.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/wait.h>
#include <drelm/jiffies.h>
#include <drelm/rculist.h>
#include <drelm/mmzone.h>
#include <drelm/sprintf.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include <drelm/string.h>
#include <drelm/kdev_t.h>
#include <drelm/device.h>
#include <drelm/err.h>
#include <drelm/kstrtox.h>
#include <drelm/module.h>
#include <drelm/rcupdate.h>
#include <asm/page.h>

extern "C" {
extern spinlock_t sb_lock;
extern list_head super_blocks;

backing_dev_info default_backing_dev_info = {};
backing_dev_info noop_backing_dev_info = {};
DEFINE_SPINLOCK(bdi_lock);
LIST_HEAD(bdi_list);
}

static device_class* bdi_class;
static atomic_t bdi_seq;

// Waiters for congestion to clear, and the count of congested devices:
// index 0 writes (asynchronous), 1 reads (synchronous).
static wait_queue_head congestion_wqh[2] = {__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
                                            __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1])};
static atomic_t nr_bdi_congested[2];

// The longest time a flusher may idle before it is stopped.
static unsigned long bdi_longest_inactive(void)
{
    unsigned long interval = msecs_to_jiffies(dirty_writeback_interval * 10);
    return interval > 300 * HZ ? interval : 300 * HZ;
}

static void wakeup_timer_fn(unsigned long data)
{
    backing_dev_info* bdi = reinterpret_cast<backing_dev_info*>(data);
    spin_lock_bh_guard g(&bdi->work_lock);
    if (likely(bdi->flusher.thread)) {
        wake_up_process(bdi->flusher.thread);
    } else if (bdi->sysfs_dev) {
        // No thread yet: the forker creates one.
        wake_up_process(default_backing_dev_info.flusher.thread);
    }
}

static void bdi_wb_init(bdi_flusher* wb, backing_dev_info* bdi)
{
    memset(wb, 0, sizeof(*wb));
    wb->owner_bdi = bdi;
    wb->last_periodic = jiffies;
    INIT_LIST_HEAD(&wb->dirty_inodes);
    INIT_LIST_HEAD(&wb->io_inodes);
    INIT_LIST_HEAD(&wb->more_io_inodes);
    spin_lock_init(&wb->lists_lock);
    setup_timer(&wb->wake_timer, wakeup_timer_fn, (unsigned long)bdi);
}

extern "C" {

int bdi_init(backing_dev_info* bdi)
{
    int i, err;

    bdi->sysfs_dev = nullptr;
    bdi->min_share_pct = 0;
    bdi->max_share_pct = 100;
    bdi->max_share_frac = 1024;
    spin_lock_init(&bdi->work_lock);
    INIT_LIST_HEAD(&bdi->all_devices_link);
    INIT_LIST_HEAD(&bdi->work_items);
    bdi_wb_init(&bdi->flusher, bdi);

    for (i = 0; i < NR_BDI_STAT_ITEMS; i++) {
        err = percpu_counter_init(&bdi->stats[i], 0);
        if (err)
            goto err;
    }

    bdi->over_limit = 0;
    bdi->bw_stamp = jiffies;
    bdi->written_at_stamp = 0;
    // 100 MB/s, in pages per second, until the device has been measured.
    bdi->balanced_rate_limit = 25600;
    bdi->dirty_rate_limit = 25600;
    bdi->write_bw = 25600;
    bdi->avg_write_bw = 25600;

    err = fprop_local_init_percpu(&bdi->writeout_share);
    if (err) {
err:
        while (i--)
            percpu_counter_destroy(&bdi->stats[i]);
    }
    return err;
}

void bdi_lock_two(bdi_flusher* wb1, bdi_flusher* wb2)
{
    if (wb1 < wb2) {
        spin_lock(&wb1->lists_lock);
        spin_lock(&wb2->lists_lock);
    } else {
        spin_lock(&wb2->lists_lock);
        spin_lock(&wb1->lists_lock);
    }
}

int bdi_has_dirty_io(backing_dev_info* bdi)
{
    bdi_flusher* wb = &bdi->flusher;
    return !list_empty(&wb->dirty_inodes) || !list_empty(&wb->io_inodes) || !list_empty(&wb->more_io_inodes);
}

void bdi_wakeup_thread_delayed(backing_dev_info* bdi)
{
    unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
    mod_timer(&bdi->flusher.wake_timer, jiffies + timeout);
}

void bdi_clear_pending(backing_dev_info* bdi)
{
    clear_bit(BDI_pending, &bdi->state_bits);
    smp_mb();
    wake_up_bit(&bdi->state_bits, BDI_pending);
}

}  // extern "C"

static int bdi_sched_wait(void*)
{
    schedule();
    return 0;
}

// The device's sysfs name, or its label when it has no device yet.
static const char* bdi_dev_name(backing_dev_info* bdi)
{
    if (bdi->sysfs_dev)
        return dev_name(bdi->sysfs_dev);
    return bdi->dev_label ? bdi->dev_label : "?";
}

static int bdi_forker_thread(void* ptr);

static int bdi_forker_thread_fn(void* ptr) { return bdi_forker_thread(ptr); }

extern "C" {

static int bdi_forker_thread(void* ptr)
{
    bdi_flusher* me = static_cast<bdi_flusher*>(ptr);

    current->task_flags |= TSKF_SWAPWRITE;
    set_user_nice(current, 0);

    for (;;) {
        task_struct* task = nullptr;
        backing_dev_info* bdi;
        enum { NO_ACTION, FORK_THREAD, KILL_THREAD } action = NO_ACTION;

        // The forker is also the default device's flusher.
        if (bdi_has_dirty_io(me->owner_bdi) || !list_empty(&me->owner_bdi->work_items)) {
            del_timer(&me->wake_timer);
            wb_do_writeback(me, 0);
        }

        spin_lock_bh(&bdi_lock);
        set_current_state(TASK_INTERRUPTIBLE);

        for (backing_dev_info* b : list_entries(&bdi_list, &backing_dev_info::all_devices_link)) {
            bool have_dirty_io;
            bdi = b;
            if (!bdi_cap_writeback_dirty(bdi) || bdi == &default_backing_dev_info)
                continue;
            if (!test_bit(BDI_registered, &bdi->state_bits)) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    printk(KERN_WARNING "bdi %p/%s is not registered!\n", bdi, bdi->dev_label);
                }
            }

            have_dirty_io = !list_empty(&bdi->work_items) || bdi_has_dirty_io(bdi);

            // A device with work and no thread gets one.
            if (!bdi->flusher.thread && have_dirty_io) {
                set_bit(BDI_pending, &bdi->state_bits);
                action = FORK_THREAD;
                break;
            }

            spin_lock(&bdi->work_lock);
            // An idle thread goes after the longest idle time.
            if (bdi->flusher.thread && !have_dirty_io &&
                time_after(jiffies, bdi->flusher.last_busy + bdi_longest_inactive())) {
                task = bdi->flusher.thread;
                bdi->flusher.thread = nullptr;
                spin_unlock(&bdi->work_lock);
                set_bit(BDI_pending, &bdi->state_bits);
                action = KILL_THREAD;
                break;
            }
            spin_unlock(&bdi->work_lock);
        }
        spin_unlock_bh(&bdi_lock);

        // Work for the default device keeps the forker awake.
        if (!list_empty(&me->owner_bdi->work_items))
            __set_current_state(TASK_RUNNING);

        switch (action) {
        case FORK_THREAD:
            __set_current_state(TASK_RUNNING);
            task = kthread_create(bdi_writeback_thread, &bdi->flusher, "flush-%s", bdi_dev_name(bdi));
            if (IS_ERR(task)) {
                // No thread: the forker writes the device's inodes itself
                // and will try again on a later scan.
                writeback_inodes_wb(&bdi->flusher, 1024, WB_REASON_FORKER_THREAD);
            } else {
                spin_lock_bh(&bdi->work_lock);
                bdi->flusher.thread = task;
                spin_unlock_bh(&bdi->work_lock);
                wake_up_process(task);
            }
            bdi_clear_pending(bdi);
            break;

        case KILL_THREAD:
            __set_current_state(TASK_RUNNING);
            kthread_stop(task);
            bdi_clear_pending(bdi);
            break;

        case NO_ACTION:
            if (!bdi_has_dirty_io(me->owner_bdi) || !dirty_writeback_interval)
                schedule_timeout(bdi_longest_inactive());
            else
                schedule_timeout(msecs_to_jiffies(dirty_writeback_interval * 10));
            break;
        }
    }
    return 0;
}

}  // extern "C"

// Superblocks on a device that goes away move to the default one.
static void bdi_prune_sb(backing_dev_info* bdi)
{
    spin_lock_guard g(&sb_lock);
    for (super_block* sb : list_entries(&super_blocks, &super_block::s_list)) {
        if (sb->s_bdi == bdi)
            sb->s_bdi = &default_backing_dev_info;
    }
}

static void bdi_add_to_bdi_list(backing_dev_info* bdi)
{
    spin_lock_bh_guard g(&bdi_lock);
    list_add_tail_rcu(&bdi->all_devices_link, &bdi_list);
}

static void bdi_remove_from_list(backing_dev_info* bdi)
{
    spin_lock_bh(&bdi_lock);
    list_del_rcu(&bdi->all_devices_link);
    spin_unlock_bh(&bdi_lock);
    synchronize_rcu_expedited();
}

extern "C" {

int bdi_register(backing_dev_info* bdi, device* parent, const char* fmt, ...)
{
    va_list args;
    device* dev = nullptr;

    // Registering twice is harmless.
    if (bdi->sysfs_dev)
        return 0;

    va_start(args, fmt);
    dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
    va_end(args);
    if (IS_ERR(dev))
        return PTR_ERR(dev);
    bdi->sysfs_dev = dev;

    if (bdi == &default_backing_dev_info) {
        bdi_flusher* wb = &bdi->flusher;
        wb->thread = kthread_run(bdi_forker_thread_fn, wb, "bdi-%s", "default");
        if (IS_ERR(wb->thread)) {
            int err = PTR_ERR(wb->thread);
            wb->thread = nullptr;
            return err;
        }
    }

    bdi_add_to_bdi_list(bdi);
    set_bit(BDI_registered, &bdi->state_bits);
    return 0;
}

int bdi_register_dev(backing_dev_info* bdi, dev_t dev) { return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev)); }

void bdi_unregister(backing_dev_info* bdi)
{
    if (!bdi->sysfs_dev)
        return;

    bdi_set_min_ratio(bdi, 0);
    bdi_prune_sb(bdi);
    del_timer_sync(&bdi->flusher.wake_timer);

    if (bdi != &default_backing_dev_info && bdi_cap_writeback_dirty(bdi)) {
        task_struct* task;
        bdi_remove_from_list(bdi);
        // An in-flight thread creation or stop finishes first.
        if (test_bit(BDI_pending, &bdi->state_bits))
            out_of_line_wait_on_bit(&bdi->state_bits, BDI_pending, bdi_sched_wait, TASK_UNINTERRUPTIBLE);

        spin_lock_bh(&bdi->work_lock);
        task = bdi->flusher.thread;
        bdi->flusher.thread = nullptr;
        spin_unlock_bh(&bdi->work_lock);
        if (task)
            kthread_stop(task);
    }

    device* dev = bdi->sysfs_dev;
    spin_lock_bh(&bdi->work_lock);
    bdi->sysfs_dev = nullptr;
    spin_unlock_bh(&bdi->work_lock);
    device_unregister(dev);
}

void bdi_destroy(backing_dev_info* bdi)
{
    // Dirty inodes left on the device go to the default one.
    if (bdi_has_dirty_io(bdi)) {
        bdi_flusher* dst = &default_backing_dev_info.flusher;
        bdi_lock_two(&bdi->flusher, dst);
        list_splice(&bdi->flusher.dirty_inodes, &dst->dirty_inodes);
        list_splice(&bdi->flusher.io_inodes, &dst->io_inodes);
        list_splice(&bdi->flusher.more_io_inodes, &dst->more_io_inodes);
        spin_unlock(&bdi->flusher.lists_lock);
        spin_unlock(&dst->lists_lock);
    }

    bdi_unregister(bdi);
    // A late __mark_inode_dirty may have armed the timer again.
    del_timer_sync(&bdi->flusher.wake_timer);

    for (int i = 0; i < NR_BDI_STAT_ITEMS; i++)
        percpu_counter_destroy(&bdi->stats[i]);
    fprop_local_destroy_percpu(&bdi->writeout_share);
}

int bdi_setup_and_register(backing_dev_info* bdi, const char* name, unsigned int cap)
{
    int err;
    bdi->dev_label = name;
    if (!cap)
        cap = BDI_CAP_MAP_COPY;
    bdi->caps = cap;
    err = bdi_init(bdi);
    if (err)
        return err;
    char tmp[40];
    snprintf(tmp, sizeof(tmp), "%.28s%s", name, "-%d");
    err = bdi_register(bdi, nullptr, tmp, atomic_inc_return(&bdi_seq));
    if (err)
        bdi_destroy(bdi);
    return err;
}

int writeback_in_progress(backing_dev_info* bdi) { return test_bit(BDI_writeback_running, &bdi->state_bits); }

// ---------------------------------------------------------------------------
// Congestion.

void clear_bdi_congested(backing_dev_info* bdi, int sync)
{
    int bit = sync ? BDI_sync_congested : BDI_async_congested;
    wait_queue_head* wqh = &congestion_wqh[sync];
    if (test_and_clear_bit(bit, &bdi->state_bits))
        atomic_dec(&nr_bdi_congested[sync]);
    smp_mb();
    if (waitqueue_active(wqh))
        wake_up(wqh);
}

void set_bdi_congested(backing_dev_info* bdi, int sync)
{
    int bit = sync ? BDI_sync_congested : BDI_async_congested;
    if (!test_and_set_bit(bit, &bdi->state_bits))
        atomic_inc(&nr_bdi_congested[sync]);
}

long congestion_wait(int sync, long timeout)
{
    long ret;
    DEFINE_WAIT(wait);
    wait_queue_head* wqh = &congestion_wqh[sync];
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    ret = io_schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    return ret;
}

long wait_iff_congested(zone* z, int sync, long timeout)
{
    long ret;
    unsigned long start = jiffies;
    DEFINE_WAIT(wait);
    wait_queue_head* wqh = &congestion_wqh[sync];

    // Only a congested device in a zone marked congested is worth a sleep.
    if (atomic_read(&nr_bdi_congested[sync]) == 0 || !test_bit(ZONE_CONGESTED, &z->zone_flags)) {
        cond_resched();
        ret = timeout - (jiffies - start);
        if (ret < 0)
            ret = 0;
        return ret;
    }
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    ret = io_schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    return ret;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Start-up.

// The files of /sys/class/bdi/<device>.
static ssize_t read_ahead_kb_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    backing_dev_info* bdi = static_cast<backing_dev_info*>(dev_get_drvdata(dev));
    unsigned long read_ahead_kb;
    int ret = kstrtoul(buf, 10, &read_ahead_kb);
    if (ret < 0)
        return ret;
    bdi->readahead_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
    return count;
}

static ssize_t read_ahead_kb_show(device* dev, device_attribute*, char* page)
{
    backing_dev_info* bdi = static_cast<backing_dev_info*>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)(bdi->readahead_pages << (PAGE_SHIFT - 10)));
}

// The share files: a decimal percentage handed to the share's setter.
template <int (*Set)(backing_dev_info*, unsigned int)>
static ssize_t ratio_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    backing_dev_info* bdi = static_cast<backing_dev_info*>(dev_get_drvdata(dev));
    unsigned int ratio;
    ssize_t ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    ret = Set(bdi, ratio);
    return ret ? ret : count;
}

template <unsigned int backing_dev_info::*Field>
static ssize_t ratio_show(device* dev, device_attribute*, char* page)
{
    backing_dev_info* bdi = static_cast<backing_dev_info*>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%lld\n", (long long)(bdi->*Field));
}

static ssize_t stable_pages_required_show(device* dev, device_attribute*, char* page)
{
    backing_dev_info* bdi = static_cast<backing_dev_info*>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%d\n", bdi_cap_stable_pages_required(bdi) ? 1 : 0);
}

static device_attribute bdi_dev_attrs[] = {
    __ATTR(read_ahead_kb, 0644, read_ahead_kb_show, read_ahead_kb_store),
    __ATTR(min_ratio, 0644, ratio_show<&backing_dev_info::min_share_pct>, ratio_store<bdi_set_min_ratio>),
    __ATTR(max_ratio, 0644, ratio_show<&backing_dev_info::max_share_pct>, ratio_store<bdi_set_max_ratio>),
    __ATTR(stable_pages_required, 0444, stable_pages_required_show, nullptr),
    __ATTR_NULL,
};

static int __init bdi_class_init(void)
{
    bdi_class = class_create(THIS_MODULE, "bdi");
    if (IS_ERR(bdi_class))
        return PTR_ERR(bdi_class);
    bdi_class->dev_attrs = bdi_dev_attrs;
    return 0;
}

static int __init default_bdi_init(void)
{
    default_backing_dev_info.dev_label = "default";
    default_backing_dev_info.readahead_pages = 32;
    default_backing_dev_info.caps = BDI_CAP_MAP_COPY;
    int err = bdi_init(&default_backing_dev_info);
    if (!err)
        bdi_register(&default_backing_dev_info, nullptr, "default");

    noop_backing_dev_info.dev_label = "noop";
    noop_backing_dev_info.readahead_pages = 0;
    noop_backing_dev_info.caps = BDI_CAP_NO_ACCT_AND_WRITEBACK;
    err = bdi_init(&noop_backing_dev_info);
    return err;
}

postcore_initcall(bdi_class_init);
subsys_initcall(default_bdi_init);
