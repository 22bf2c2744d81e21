// Inode writeback: dirty inodes are kept per device in the order they
// became dirty and written back by the device's flusher thread
// periodically, in the background and on request; sync and fsync wait for
// it or write one inode themselves.
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/pagemap.h>
#include <drelm/fs.h>
#include <drelm/dcache.h>
#include <drelm/kthread.h>
#include <drelm/completion.h>
#include <drelm/slab.h>
#include <drelm/vmstat.h>
#include <drelm/jiffies.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include <drelm/string.h>

extern "C" {
extern spinlock_t inode_sb_list_lock;
}

// Non-integrity writeback returns to the item loop this often.
constexpr unsigned long WRITEBACK_TURN = HZ / 10;
constexpr long MIN_WRITEBACK_PAGES = 4096UL >> (PAGE_SHIFT - 10);

static inode* wb_inode(list_head* head) { return list_entry(head, inode, i_wb_list); }

extern "C" backing_dev_info* inode_to_bdi(inode* ino)
{
    super_block* sb = ino->i_sb;
    // A block-device inode writes through its own mapping's device.
    if (strcmp(sb->s_type->name, "bdev") == 0)
        return ino->i_mapping->a_bdi;
    return sb->s_bdi;
}

static bdi_flusher* inode_to_wb(inode* ino) { return &inode_to_bdi(ino)->flusher; }

static bool inode_unhashed(inode* ino) { return hlist_unhashed(&ino->i_hash); }

// ---------------------------------------------------------------------------
// Queuing work.

static void bdi_queue_work(backing_dev_info* bdi, wb_writeback_work* work)
{
    spin_lock_bh_guard g(&bdi->work_lock);
    list_add_tail(&work->list, &bdi->work_items);
    if (bdi->flusher.thread)
        wake_up_process(bdi->flusher.thread);
    else
        wake_up_process(default_backing_dev_info.flusher.thread);
}

static void __bdi_start_writeback(backing_dev_info* bdi, long nr_pages, bool range_cyclic, wb_reason reason)
{
    wb_writeback_work* work = static_cast<wb_writeback_work*>(kzalloc(sizeof(*work), GFP_ATOMIC | GFP_QUIET));
    if (!work) {
        // No item: at least get the thread going.
        if (bdi->flusher.thread)
            wake_up_process(bdi->flusher.thread);
        return;
    }
    work->sync_mode = WB_SYNC_NONE;
    work->nr_pages = nr_pages;
    work->range_cyclic = range_cyclic;
    work->reason = reason;
    bdi_queue_work(bdi, work);
}

extern "C" {

void bdi_start_writeback(backing_dev_info* bdi, long nr_pages, wb_reason reason)
{
    __bdi_start_writeback(bdi, nr_pages, true, reason);
}

void bdi_start_background_writeback(backing_dev_info* bdi)
{
    spin_lock_bh_guard g(&bdi->work_lock);
    if (bdi->flusher.thread)
        wake_up_process(bdi->flusher.thread);
    else
        wake_up_process(default_backing_dev_info.flusher.thread);
}

void inode_wb_list_del(inode* ino)
{
    backing_dev_info* bdi = inode_to_bdi(ino);
    spin_lock_guard g(&bdi->flusher.lists_lock);
    list_del_init(&ino->i_wb_list);
}

}  // extern "C"

// Back to the head of the dirty list; its time is made no older than the
// newest there, so the list stays ordered.
static void redirty_tail(inode* ino, bdi_flusher* wb)
{
    BUG_ON(!spin_is_locked(&wb->lists_lock));
    if (!list_empty(&wb->dirty_inodes)) {
        inode* tail = wb_inode(wb->dirty_inodes.next);
        if (time_before(ino->i_dirtied_when, tail->i_dirtied_when))
            ino->i_dirtied_when = jiffies;
    }
    list_move(&ino->i_wb_list, &wb->dirty_inodes);
}

static void requeue_io(inode* ino, bdi_flusher* wb)
{
    BUG_ON(!spin_is_locked(&wb->lists_lock));
    list_move(&ino->i_wb_list, &wb->more_io_inodes);
}

static void inode_sync_complete(inode* ino)
{
    ino->i_state &= ~I_SYNC;
    inode_add_lru(ino);
    smp_mb();
    wake_up_bit(&ino->i_state, __I_SYNC);
}

static bool inode_dirtied_after(inode* ino, unsigned long t)
{
    bool ret = time_after(ino->i_dirtied_when, t);
    // A time in the future (jiffies wrapped since) counts as old.
    ret = ret && time_before_eq(ino->i_dirtied_when, jiffies);
    return ret;
}

// Moves the inodes dirtied before the age limit, oldest first, grouped by
// superblock, to the head of dispatch.
static int move_expired_inodes(list_head* delaying_queue, list_head* dispatch_queue, wb_writeback_work* work)
{
    LIST_HEAD(tmp);
    list_head* pos;
    list_head* node;
    super_block* sb = nullptr;
    inode* ino;
    int do_sb_sort = 0;
    int moved = 0;

    while (!list_empty(delaying_queue)) {
        ino = wb_inode(delaying_queue->prev);
        if (work->older_than_this && inode_dirtied_after(ino, *work->older_than_this))
            break;
        if (sb && sb != ino->i_sb)
            do_sb_sort = 1;
        sb = ino->i_sb;
        list_move(&ino->i_wb_list, &tmp);
        moved++;
    }

    if (!do_sb_sort) {
        list_splice(&tmp, dispatch_queue);
        return moved;
    }

    while (!list_empty(&tmp)) {
        sb = wb_inode(tmp.prev)->i_sb;
        for (pos = tmp.prev; pos != &tmp; pos = node) {
            node = pos->prev;
            ino = wb_inode(pos);
            if (ino->i_sb == sb)
                list_move(&ino->i_wb_list, dispatch_queue);
        }
    }
    return moved;
}

static void queue_io(bdi_flusher* wb, wb_writeback_work* work)
{
    BUG_ON(!spin_is_locked(&wb->lists_lock));
    list_splice_init(&wb->more_io_inodes, &wb->io_inodes);
    move_expired_inodes(&wb->dirty_inodes, &wb->io_inodes, work);
}

static int write_inode(inode* ino, writeback_control* wbc)
{
    if (ino->i_sb->s_op->write_inode && !is_bad_inode(ino))
        return ino->i_sb->s_op->write_inode(ino, wbc);
    return 0;
}

// Called with i_lock held; returns without it.
static void inode_sleep_on_writeback(inode* ino)
{
    wait_queue_head* wqh = bit_waitqueue(&ino->i_state, __I_SYNC);
    DEFINE_WAIT(wait);
    prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
    int sleep = ino->i_state & I_SYNC;
    spin_unlock(&ino->i_lock);
    if (sleep)
        schedule();
    finish_wait(wqh, &wait);
}

static int inode_wait_action(void*)
{
    schedule();
    return 0;
}

// Called with i_lock held.
static void __inode_wait_for_writeback(inode* ino)
{
    while (ino->i_state & I_SYNC) {
        spin_unlock(&ino->i_lock);
        out_of_line_wait_on_bit(&ino->i_state, __I_SYNC, inode_wait_action, TASK_UNINTERRUPTIBLE);
        spin_lock(&ino->i_lock);
    }
}

extern "C" void inode_wait_for_writeback(inode* ino)
{
    spin_lock_guard g(&ino->i_lock);
    __inode_wait_for_writeback(ino);
}

// Where an inode goes after a write.
static void requeue_inode(inode* ino, bdi_flusher* wb, writeback_control* wbc)
{
    if (ino->i_state & I_FREEING)
        return;

    // Dirtied again during an integrity pass: not picked again by it.
    if ((ino->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        ino->i_dirtied_when = jiffies;

    if (wbc->pages_skipped) {
        redirty_tail(ino, wb);
        return;
    }

    if (mapping_tagged(ino->i_mapping, PAGECACHE_TAG_DIRTY)) {
        if (wbc->nr_to_write <= 0)
            requeue_io(ino, wb);
        else
            redirty_tail(ino, wb);
    } else if (ino->i_state & I_DIRTY) {
        redirty_tail(ino, wb);
    } else {
        list_del_init(&ino->i_wb_list);
    }
}

static int __writeback_single_inode(inode* ino, writeback_control* wbc)
{
    address_space* mapping = ino->i_mapping;
    long nr_to_write = wbc->nr_to_write;
    unsigned dirty;
    int ret;

    if (!(ino->i_state & I_SYNC))
        warn_slowpath_null("/usr/src/kernel/fs/fs-writeback", __LINE__);
    (void)nr_to_write;

    // A waiting write-out reports what failed since it began, also pages
    // that ended before the wait.
    errseq_t since = filemap_sample_wb_err(mapping);
    ret = do_writepages(mapping, wbc);
    if (wbc->sync_mode == WB_SYNC_ALL) {
        int err = filemap_fdatawait(mapping);
        if (!err)
            err = filemap_check_wb_err(mapping, since);
        if (ret == 0)
            ret = err;
    }

    spin_lock(&ino->i_lock);
    if (!mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
        ino->i_state &= ~I_DIRTY_PAGES;
    dirty = ino->i_state & I_DIRTY;
    ino->i_state &= ~(I_DIRTY_SYNC | I_DIRTY_DATASYNC);
    spin_unlock(&ino->i_lock);

    if (dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
        int err = write_inode(ino, wbc);
        if (ret == 0)
            ret = err;
    }
    return ret;
}

static int writeback_single_inode(inode* ino, bdi_flusher* wb, writeback_control* wbc)
{
    int ret = 0;

    spin_lock(&ino->i_lock);
    if (!atomic_read(&ino->i_count)) {
        if (!(ino->i_state & (I_WILL_FREE | I_FREEING)))
            warn_slowpath_null("/usr/src/kernel/fs/fs-writeback", __LINE__);
    } else if (ino->i_state & I_WILL_FREE) {
        warn_slowpath_null("/usr/src/kernel/fs/fs-writeback", __LINE__);
    }

    if (ino->i_state & I_SYNC) {
        if (wbc->sync_mode != WB_SYNC_ALL)
            goto out;
        __inode_wait_for_writeback(ino);
    }
    if (ino->i_state & I_SYNC)
        warn_slowpath_null("/usr/src/kernel/fs/fs-writeback", __LINE__);
    if (!(ino->i_state & I_DIRTY))
        goto out;
    ino->i_state |= I_SYNC;
    spin_unlock(&ino->i_lock);

    ret = __writeback_single_inode(ino, wbc);

    spin_lock(&wb->lists_lock);
    spin_lock(&ino->i_lock);
    // A clean inode leaves the lists; a dirty one stays where it is.
    if (!(ino->i_state & I_DIRTY))
        list_del_init(&ino->i_wb_list);
    spin_unlock(&wb->lists_lock);
    inode_sync_complete(ino);
out:
    spin_unlock(&ino->i_lock);
    return ret;
}

static long writeback_chunk_size(backing_dev_info* bdi, wb_writeback_work* work)
{
    long pages;
    // Integrity passes write everything at once, so that the time stamps
    // set above keep other dirtiers out of this pass.
    if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages) {
        pages = 0x7fffffffL;
    } else {
        pages = bdi->avg_write_bw / 2;
        if ((long)(global_dirty_limit / 8) < pages)
            pages = global_dirty_limit / 8;
        if (work->nr_pages < pages)
            pages = work->nr_pages;
        pages = ((pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES) * MIN_WRITEBACK_PAGES;
    }
    return pages;
}

// Writes the inodes of one superblock from io_inodes; returns what was
// written.  Called with lists_lock held.
static long writeback_sb_inodes(super_block* sb, bdi_flusher* wb, wb_writeback_work* work)
{
    writeback_control wbc = {};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->tagged_writepages;
    wbc.for_kupdate = work->for_kupdate;
    wbc.for_background = work->for_background;
    wbc.range_cyclic = work->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = MAX_LFS_FILESIZE;
    unsigned long start_time = jiffies;
    long write_chunk;
    long wrote = 0;

    while (!list_empty(&wb->io_inodes)) {
        inode* ino = wb_inode(wb->io_inodes.prev);

        if (ino->i_sb != sb) {
            if (work->sb) {
                redirty_tail(ino, wb);
                continue;
            }
            // The caller moves on to the next superblock.
            break;
        }

        spin_lock(&ino->i_lock);
        if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&ino->i_lock);
            redirty_tail(ino, wb);
            continue;
        }
        if ((ino->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
            spin_unlock(&ino->i_lock);
            requeue_io(ino, wb);
            continue;
        }
        spin_unlock(&wb->lists_lock);

        if (ino->i_state & I_SYNC) {
            // Someone else writes it: wait, then look at the list again.
            inode_sleep_on_writeback(ino);
            spin_lock(&wb->lists_lock);
            continue;
        }
        ino->i_state |= I_SYNC;
        spin_unlock(&ino->i_lock);

        write_chunk = writeback_chunk_size(wb->owner_bdi, work);
        wbc.nr_to_write = write_chunk;
        wbc.pages_skipped = 0;

        __writeback_single_inode(ino, &wbc);

        work->nr_pages -= write_chunk - wbc.nr_to_write;
        wrote += write_chunk - wbc.nr_to_write;
        spin_lock(&wb->lists_lock);
        spin_lock(&ino->i_lock);
        if (!(ino->i_state & I_DIRTY))
            wrote++;
        requeue_inode(ino, wb, &wbc);
        inode_sync_complete(ino);
        spin_unlock(&ino->i_lock);
        // cond_resched_lock
        spin_unlock(&wb->lists_lock);
        cond_resched();
        spin_lock(&wb->lists_lock);

        if (wrote) {
            if (time_is_before_jiffies(start_time + WRITEBACK_TURN))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

static long __writeback_inodes_wb(bdi_flusher* wb, wb_writeback_work* work)
{
    unsigned long start_time = jiffies;
    long wrote = 0;

    while (!list_empty(&wb->io_inodes)) {
        inode* ino = wb_inode(wb->io_inodes.prev);
        super_block* sb = ino->i_sb;

        // Writeback never blocks unmounting: a busy superblock is skipped.
        if (!grab_super_passive(sb)) {
            redirty_tail(ino, wb);
            continue;
        }
        wrote += writeback_sb_inodes(sb, wb, work);
        drop_super(sb);

        if (wrote) {
            if (time_is_before_jiffies(start_time + WRITEBACK_TURN))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

extern "C" long writeback_inodes_wb(bdi_flusher* wb, long nr_pages, wb_reason reason)
{
    wb_writeback_work work = {};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.range_cyclic = 1;
    work.reason = reason;

    spin_lock_guard g(&wb->lists_lock);
    if (list_empty(&wb->io_inodes))
        queue_io(wb, &work);
    __writeback_inodes_wb(wb, &work);
    return nr_pages - work.nr_pages;
}

extern "C" bool over_bground_thresh(backing_dev_info* bdi)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    if (global_writable_dirty() > background_thresh)
        return true;
    if (bdi_writable_reclaimable(bdi, false) > (s64)bdi_dirty_limit(bdi, background_thresh))
        return true;
    return false;
}

static long wb_writeback(bdi_flusher* wb, wb_writeback_work* work)
{
    unsigned long wb_start = jiffies;
    long nr_pages = work->nr_pages;
    unsigned long oldest_jif;
    long progress;

    oldest_jif = jiffies;
    work->older_than_this = &oldest_jif;

    spin_lock(&wb->lists_lock);
    for (;;) {
        if (work->nr_pages <= 0)
            break;
        // Periodic and background items give way to queued work.
        if ((work->for_background || work->for_kupdate) && !list_empty(&wb->owner_bdi->work_items))
            break;
        if (work->for_background && !over_bground_thresh(wb->owner_bdi))
            break;

        if (work->for_kupdate) {
            oldest_jif = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
        } else if (work->for_background) {
            oldest_jif = jiffies;
        }

        if (list_empty(&wb->io_inodes))
            queue_io(wb, work);
        if (work->sb)
            progress = writeback_sb_inodes(work->sb, wb, work);
        else
            progress = __writeback_inodes_wb(wb, work);

        spin_unlock(&wb->lists_lock);
        __bdi_update_bandwidth(wb->owner_bdi, 0, 0, 0, 0, 0, wb_start);
        spin_lock(&wb->lists_lock);

        if (progress)
            continue;
        if (list_empty(&wb->more_io_inodes))
            break;
        // Nothing written but more to do: wait for the inode in flight.
        inode* ino = wb_inode(wb->more_io_inodes.prev);
        spin_lock(&ino->i_lock);
        spin_unlock(&wb->lists_lock);
        inode_sleep_on_writeback(ino);
        spin_lock(&wb->lists_lock);
    }
    spin_unlock(&wb->lists_lock);
    return nr_pages - work->nr_pages;
}

static wb_writeback_work* get_next_work_item(backing_dev_info* bdi)
{
    wb_writeback_work* work = nullptr;
    spin_lock_bh_guard g(&bdi->work_lock);
    if (!list_empty(&bdi->work_items)) {
        work = list_entry(bdi->work_items.next, wb_writeback_work, list);
        list_del_init(&work->list);
    }
    return work;
}

static unsigned long get_nr_dirty_pages(void)
{
    return global_page_state(NR_DIRTY) + global_page_state(NR_UNSTABLE) + get_nr_dirty_inodes();
}

static long wb_check_background_flush(bdi_flusher* wb)
{
    if (over_bground_thresh(wb->owner_bdi)) {
        wb_writeback_work work = {};
        work.nr_pages = 0x7fffffffL;
        work.sync_mode = WB_SYNC_NONE;
        work.for_background = 1;
        work.range_cyclic = 1;
        work.reason = WB_REASON_BACKGROUND;
        return wb_writeback(wb, &work);
    }
    return 0;
}

static long wb_check_old_data_flush(bdi_flusher* wb)
{
    unsigned long expired;
    long nr_pages;

    if (!dirty_writeback_interval)
        return 0;
    expired = wb->last_periodic + msecs_to_jiffies(dirty_writeback_interval * 10);
    if (time_before(jiffies, expired))
        return 0;

    wb->last_periodic = jiffies;
    nr_pages = get_nr_dirty_pages();
    if (nr_pages) {
        wb_writeback_work work = {};
        work.nr_pages = nr_pages;
        work.sync_mode = WB_SYNC_NONE;
        work.for_kupdate = 1;
        work.range_cyclic = 1;
        work.reason = WB_REASON_PERIODIC;
        return wb_writeback(wb, &work);
    }
    return 0;
}

extern "C" {

long wb_do_writeback(bdi_flusher* wb, int force_wait)
{
    backing_dev_info* bdi = wb->owner_bdi;
    wb_writeback_work* work;
    long wrote = 0;

    set_bit(BDI_writeback_running, &wb->owner_bdi->state_bits);
    while ((work = get_next_work_item(bdi)) != nullptr) {
        if (force_wait)
            work->sync_mode = WB_SYNC_ALL;
        wrote += wb_writeback(wb, work);
        if (work->done)
            complete(work->done);
        else
            kfree(work);
    }

    wrote += wb_check_old_data_flush(wb);
    wrote += wb_check_background_flush(wb);
    clear_bit(BDI_writeback_running, &wb->owner_bdi->state_bits);
    return wrote;
}

int bdi_writeback_thread(void* data)
{
    bdi_flusher* wb = static_cast<bdi_flusher*>(data);
    backing_dev_info* bdi = wb->owner_bdi;
    long pages_written;

    current->task_flags |= TSKF_SWAPWRITE;
    wb->last_busy = jiffies;
    set_user_nice(current, 0);

    while (!kthread_freezable_should_stop(nullptr)) {
        del_timer(&wb->wake_timer);
        pages_written = wb_do_writeback(wb, 0);
        if (pages_written)
            wb->last_busy = jiffies;

        set_current_state(TASK_INTERRUPTIBLE);
        if (!list_empty(&bdi->work_items) || kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            continue;
        }
        if (bdi_has_dirty_io(bdi) && dirty_writeback_interval)
            schedule_timeout(msecs_to_jiffies(dirty_writeback_interval * 10));
        else
            schedule();
    }

    // Work queued meanwhile is done before the thread goes.
    if (!list_empty(&bdi->work_items))
        wb_do_writeback(wb, 1);
    return 0;
}

void wakeup_flusher_threads(long nr_pages, wb_reason reason)
{
    if (!nr_pages)
        nr_pages = global_page_state(NR_DIRTY) + global_page_state(NR_UNSTABLE);

    rcu_read_guard rcu;
    for (backing_dev_info* bdi : list_entries(&bdi_list, &backing_dev_info::all_devices_link)) {
        if (!bdi_has_dirty_io(bdi))
            continue;
        __bdi_start_writeback(bdi, nr_pages, false, reason);
    }
}

// ---------------------------------------------------------------------------
// Marking inodes dirty.

}  // extern "C"

static void block_dump___mark_inode_dirty(inode* ino)
{
    if (ino->i_ino || strcmp(ino->i_sb->s_id, "bdev")) {
        dentry* d = d_find_alias(ino);
        const char* name = "?";
        if (d) {
            spin_lock(&d->d_lock);
            name = (const char*)d->d_name.name;
        }
        printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->exe_name, task_pid_nr(current),
               ino->i_ino, name, ino->i_sb->s_id);
        if (d) {
            spin_unlock(&d->d_lock);
            dput(d);
        }
    }
}

extern "C" void __mark_inode_dirty(inode* ino, int flags)
{
    super_block* sb = ino->i_sb;
    backing_dev_info* bdi = nullptr;

    if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(ino, flags);
    }

    // Paired with the barrier of the writer that clears the bits.
    smp_mb();
    if (((ino->i_state & flags) == (unsigned)flags))
        return;

    if (unlikely(block_dump))
        block_dump___mark_inode_dirty(ino);

    spin_lock(&ino->i_lock);
    if ((ino->i_state & flags) != (unsigned)flags) {
        const int was_dirty = ino->i_state & I_DIRTY;
        ino->i_state |= flags;

        // Under writeback it is requeued by the writer when done.
        if (ino->i_state & I_SYNC)
            goto out_unlock_inode;
        if (!S_ISBLK(ino->i_mode)) {
            if (inode_unhashed(ino))
                goto out_unlock_inode;
        }
        if (ino->i_state & I_FREEING)
            goto out_unlock_inode;

        if (!was_dirty) {
            bool wakeup_bdi = false;
            bdi = inode_to_bdi(ino);

            if (bdi_cap_writeback_dirty(bdi)) {
                if (!test_bit(BDI_registered, &bdi->state_bits))
                    printk(KERN_WARNING "bdi-%s not registered\n", bdi->dev_label);
                // The thread is armed only for a device without dirty inodes.
                if (!bdi_has_dirty_io(bdi))
                    wakeup_bdi = true;
            }

            spin_unlock(&ino->i_lock);
            spin_lock(&bdi->flusher.lists_lock);
            ino->i_dirtied_when = jiffies;
            list_move(&ino->i_wb_list, &bdi->flusher.dirty_inodes);
            spin_unlock(&bdi->flusher.lists_lock);

            if (wakeup_bdi)
                bdi_wakeup_thread_delayed(bdi);
            return;
        }
    }
out_unlock_inode:
    spin_unlock(&ino->i_lock);
}

// Waits for the data of every inode of sb that has pages.  The walk goes
// on from the inode it holds: the one after it may be freed while the list
// is unlocked, so its address is read only once the lock is back.
// Calls fn for every inode of sb that skip does not pass over, each
// pinned and the list lock dropped while fn runs; the pinned inode keeps
// its place on the list, the previous one is released only outside the
// lock.
template <typename Skip, typename Fn>
static void for_each_sb_inode(super_block* sb, Skip&& skip, Fn&& fn)
{
    inode* ino;
    inode* old_inode = nullptr;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
        spin_lock(&ino->i_lock);
        if ((ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || skip(ino)) {
            spin_unlock(&ino->i_lock);
            continue;
        }
        __iget(ino);
        spin_unlock(&ino->i_lock);
        spin_unlock(&inode_sb_list_lock);

        if (old_inode)
            iput(old_inode);
        old_inode = ino;

        fn(ino);
        cond_resched();
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (old_inode)
        iput(old_inode);
}

static void wait_sb_inodes(super_block* sb)
{
    for_each_sb_inode(
        sb, [](inode* ino) { return ino->i_mapping->a_nrpages == 0; },
        [](inode* ino) { filemap_fdatawait(ino->i_mapping); });
}

extern "C" {

void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason)
{
    DECLARE_COMPLETION_ONSTACK(done);
    wb_writeback_work work = {};
    if (sb->s_bdi == &noop_backing_dev_info)
        return;
    if (!rwsem_is_locked(&sb->s_umount))
        warn_slowpath_null("/usr/src/kernel/fs/fs-writeback", __LINE__);
    work.sb = sb;
    work.sync_mode = WB_SYNC_NONE;
    work.tagged_writepages = 1;
    work.done = &done;
    work.nr_pages = nr;
    work.reason = reason;
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
}

void writeback_inodes_sb(super_block* sb, wb_reason reason)
{
    writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

int try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason)
{
    if (writeback_in_progress(sb->s_bdi))
        return 1;
    if (!down_read_trylock(&sb->s_umount))
        return 0;
    writeback_inodes_sb_nr(sb, nr, reason);
    up_read(&sb->s_umount);
    return 1;
}

int try_to_writeback_inodes_sb(super_block* sb, wb_reason reason)
{
    return try_to_writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

void sync_inodes_sb(super_block* sb)
{
    DECLARE_COMPLETION_ONSTACK(done);
    wb_writeback_work work = {};
    if (sb->s_bdi == &noop_backing_dev_info)
        return;
    if (!rwsem_is_locked(&sb->s_umount))
        warn_slowpath_null("/usr/src/kernel/fs/fs-writeback", __LINE__);
    work.sb = sb;
    work.sync_mode = WB_SYNC_ALL;
    work.nr_pages = 0x7fffffffL;
    work.range_cyclic = 0;
    work.done = &done;
    work.reason = WB_REASON_SYNC;
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
    wait_sb_inodes(sb);
}

int write_inode_now(inode* ino, int sync)
{
    bdi_flusher* wb = inode_to_wb(ino);
    writeback_control wbc = {};
    wbc.nr_to_write = 0x7fffffffL;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = MAX_LFS_FILESIZE;
    if (!mapping_cap_writeback_dirty(ino->i_mapping))
        wbc.nr_to_write = 0;
    return writeback_single_inode(ino, wb, &wbc);
}

int sync_inode(inode* ino, writeback_control* wbc) { return writeback_single_inode(ino, inode_to_wb(ino), wbc); }

int sync_inode_metadata(inode* ino, int wait)
{
    writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0;
    return sync_inode(ino, &wbc);
}

// Every inode of sb whose metadata is dirty is written (its pages are
// not); a filesystem that commits its metadata as a whole calls this
// before taking its snapshot.
int sync_sb_inodes_metadata(super_block* sb)
{
    int err = 0;
    for_each_sb_inode(
        sb, [](inode* ino) { return !(ino->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)); },
        [&](inode* ino) {
            int err2 = sync_inode_metadata(ino, 1);
            if (!err)
                err = err2;
        });
    return err;
}

}  // extern "C"
