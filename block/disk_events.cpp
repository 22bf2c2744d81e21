// Media events of removable disks: the driver's check-events operation is
// polled on a per-disk work item, new events stay pending until the
// block-device file layer clears them, and each is announced once as a
// change event.
#include <drelm/genhd.h>
#include <drelm/blkdev.h>
#include <drelm/workqueue.h>
#include <drelm/timer.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/jiffies.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/errno.h>
#include "blk.h"

#undef MODULE_PARAM_PREFIX
// Sets the public name of the parameter defined below: block.events_dfl_poll_msecs.
#define MODULE_PARAM_PREFIX "block."

// Reached through disk->ev, which stays null for disks without a check-events operation.
// block_mutex is taken before lock and may be held while sleeping; lock is irq-safe and guards the
// block count and updates of both event sets.
struct disk_event_state {
    list_head node;
    gendisk* disk;
    spinlock_t lock;
    mutex block_mutex;
    // Nesting depth of blockers. Work is queued only while this is 0; disk_alloc_events starts it
    // at 1.
    int block;
    // Event bits seen but not yet fetched by disk_clear_events. A set bit keeps the same event
    // from being announced again.
    unsigned int pending;
    // Event bits to hand to the driver with the next check, removed once that check has returned.
    unsigned int clearing;
    // In milliseconds: -1 follows the default, 0 turns polling off, a positive value is the disk's
    // own interval.
    long poll_msecs;
    delayed_work dwork;
};

// Both tables are indexed by event bit number, so their order must match: bit 0 is the media
// change, bit 1 the eject request.
static const char* const disk_events_strs[] = {"media_change", "eject_request"};
static char disk_uevent_media_change[] = "DISK_MEDIA_CHANGE=1";
static char disk_uevent_eject_request[] = "DISK_EJECT_REQUEST=1";
static char* const disk_uevents[] = {disk_uevent_media_change, disk_uevent_eject_request};

// The disks whose events are polled, and the default interval.
static DEFINE_MUTEX(disk_events_mutex);
static LIST_HEAD(disk_events);
static unsigned long disk_events_dfl_poll_msecs;

// Returns 0 when the disk is not to be polled. With poll_msecs at -1, events 3 and async_events 1
// leave 2, so the default applies; with async_events 3 nothing is left and the result is 0.
static unsigned long disk_events_poll_jiffies(gendisk* disk)
{
    disk_event_state* ev = disk->ev;
    long intv_msecs = 0;
    // The default applies only to disks with events they do not report
    // by themselves.
    if (ev->poll_msecs >= 0)
        intv_msecs = ev->poll_msecs;
    else if (disk->events & ~disk->async_events)
        intv_msecs = disk_events_dfl_poll_msecs;
    return msecs_to_jiffies(intv_msecs);
}

// Blocks nest, and each is undone by one unblock. On return no check from the work item is running
// or queued. May sleep.
void disk_block_events(gendisk* disk)
{
    disk_event_state* ev = disk->ev;
    if (!ev)
        return;
    // The mutex keeps a second blocker from returning before the first
    // has cancelled the work.
    mutex_lock(&ev->block_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ev->lock, flags);
    bool cancel = !ev->block++;
    spin_unlock_irqrestore(&ev->lock, flags);
    // Must follow the release of the spinlock: this waits for a running check, which needs the
    // same lock to finish.
    if (cancel)
        cancel_delayed_work_sync(&disk->ev->dwork);
    mutex_unlock(&ev->block_mutex);
}

static void __disk_unblock_events(gendisk* disk, bool check_now)
{
    disk_event_state* ev = disk->ev;
    unsigned long flags;
    spin_lock_irqsave(&ev->lock, flags);
    // Only the outermost unblock goes on: from 2 the count drops to 1 and nothing is queued, from
    // 1 it drops to 0. An unbalanced call warns and leaves the count alone.
    if (WARN_ON_ONCE(ev->block <= 0) || --ev->block) {
        spin_unlock_irqrestore(&ev->lock, flags);
        return;
    }
    unsigned long intv = disk_events_poll_jiffies(disk);
    // The timer may fire up to a quarter of the interval late, so wakeups can be grouped: 500 ms
    // for a 2000 ms poll.
    set_timer_slack(&ev->dwork.timer, intv / 4);
    if (check_now)
        queue_delayed_work(system_freezable_wq, &ev->dwork, 0);
    else if (intv)
        queue_delayed_work(system_freezable_wq, &ev->dwork, intv);
    spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_unblock_events(gendisk* disk)
{
    if (disk->ev)
        __disk_unblock_events(disk, false);
}

// Asks for an early check without waiting for it. On a blocked disk the bits stay in the record
// for a later check.
void disk_flush_events(gendisk* disk, unsigned int mask)
{
    disk_event_state* ev = disk->ev;
    if (!ev)
        return;
    spin_lock_irq(&ev->lock);
    ev->clearing |= mask;
    // mod_delayed_work pulls an already waiting poll forward; queue_delayed_work would leave its
    // timer as it is.
    if (!ev->block)
        mod_delayed_work(system_freezable_wq, &ev->dwork, 0);
    spin_unlock_irq(&ev->lock);
}

static void disk_check_events(disk_event_state* ev, unsigned int* clearing_ptr)
{
    gendisk* disk = ev->disk;
    // A snapshot: bits that a flush adds while the driver runs are not in it, so the subtraction
    // below leaves them for the next check.
    unsigned int clearing = *clearing_ptr;

    unsigned int events = disk->fops->check_events(disk, clearing);

    spin_lock_irq(&ev->lock);
    // Only new events count from here: with 1 pending and 3 reported, 2 is left to announce and
    // pending becomes 3.
    events &= ~ev->pending;
    ev->pending |= events;
    *clearing_ptr &= ~clearing;
    unsigned long intv = disk_events_poll_jiffies(disk);
    if (!ev->block && intv)
        queue_delayed_work(system_freezable_wq, &ev->dwork, intv);
    spin_unlock_irq(&ev->lock);

    // Events the disk does not list are kept but never announced.
    char* envp[ARRAY_SIZE(disk_uevents) + 1] = {};
    // envp has one zeroed slot more than the table, so the list ends in a null even when both
    // events are set.
    int nr_events = 0;
    for (unsigned int i = 0; i < ARRAY_SIZE(disk_uevents); i++)
        if (events & disk->events & (1u << i))
            envp[nr_events++] = disk_uevents[i];
    if (nr_events)
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

// Runs a check at once, then returns and forgets the pending events in mask. With 3 pending and a
// mask of 1 it returns 1 and leaves 2 pending.
unsigned int disk_clear_events(gendisk* disk, unsigned int mask)
{
    const block_device_operations* bdops = disk->fops;
    disk_event_state* ev = disk->ev;
    if (!ev) {
        // Drivers with the older media-changed operation only.
        if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed && bdops->media_changed(disk))
            return DISK_EVENT_MEDIA_CHANGE;
        return 0;
    }

    disk_block_events(disk);
    // The union on the stack: a flush racing with this call adds to the
    // record's set, which is then checked at once on unblocking.
    unsigned int clearing = mask;
    spin_lock_irq(&ev->lock);
    clearing |= ev->clearing;
    ev->clearing = 0;
    spin_unlock_irq(&ev->lock);
    disk_check_events(ev, &clearing);
    __disk_unblock_events(disk, ev->clearing != 0);

    spin_lock_irq(&ev->lock);
    unsigned int pending = ev->pending & mask;
    ev->pending &= ~mask;
    spin_unlock_irq(&ev->lock);
    // The check subtracts the whole set it was given, so a bit left here means that it was never
    // handed to the driver.
    WARN_ON_ONCE(clearing & mask);
    return pending;
}

static void disk_events_workfn(work_struct* work)
{
    delayed_work* dwork = to_delayed_work(work);
    disk_event_state* ev = container_of(dwork, disk_event_state, dwork);
    disk_check_events(ev, &ev->clearing);
}

// ---------------------------------------------------------------------------
// The event files of a disk.

static ssize_t __disk_events_show(unsigned int events, char* buf)
{
    // Events 3 gives both names with a space between and a newline; events 0 gives no output at
    // all, not even the newline.
    const char* delim = "";
    ssize_t pos = 0;
    for (unsigned int i = 0; i < ARRAY_SIZE(disk_events_strs); i++) {
        if (events & (1u << i)) {
            pos += sprintf(buf + pos, "%s%s", delim, disk_events_strs[i]);
            delim = " ";
        }
    }
    if (pos)
        pos += sprintf(buf + pos, "\n");
    return pos;
}

static ssize_t disk_events_show(device* dev, device_attribute*, char* buf)
{
    return __disk_events_show(dev_to_disk(dev)->events, buf);
}

static ssize_t disk_events_async_show(device* dev, device_attribute*, char* buf)
{
    return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}

static ssize_t disk_events_poll_msecs_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}

static ssize_t disk_events_poll_msecs_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    gendisk* disk = dev_to_disk(dev);
    long intv;
    if (!count || sscanf(buf, "%ld", &intv) != 1)
        return -EINVAL;
    if (intv < 0 && intv != -1)
        return -EINVAL;
    // Blocking cancels the timer armed with the old interval; the unblock then checks at once, and
    // that check re-arms with the new one.
    disk_block_events(disk);
    disk->ev->poll_msecs = intv;
    __disk_unblock_events(disk, true);
    return count;
}

static device_attribute disk_events_dev_attrs[] = {
    {{"events", 0444}, disk_events_show, nullptr},
    {{"events_async", 0444}, disk_events_async_show, nullptr},
    {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show, disk_events_poll_msecs_store},
};
static const attribute* disk_events_attrs[] = {
    &disk_events_dev_attrs[0].attr,
    &disk_events_dev_attrs[1].attr,
    &disk_events_dev_attrs[2].attr,
    nullptr,
};

// The default interval: disks that are not blocked check at once and poll
// with the new interval from then on.
static int disk_events_set_dfl_poll_msecs(const char* val, const kernel_param* kp)
{
    int ret = param_set_ulong(val, kp);
    if (ret < 0)
        return ret;
    mutex_lock(&disk_events_mutex);
    // A mask of 0 asks for a check without clearing any event. The mutex keeps records on the list
    // during the walk, since disk_del_events needs it to unlink one.
    for (disk_event_state* ev : list_entries(&disk_events, &disk_event_state::node))
        disk_flush_events(ev->disk, 0);
    mutex_unlock(&disk_events_mutex);
    return 0;
}

static const kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
    disk_events_set_dfl_poll_msecs,
    param_get_ulong,
    nullptr,
};
module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs, 0644);

// ---------------------------------------------------------------------------
// The record's life with its disk.

void disk_alloc_events(gendisk* disk)
{
    // ev then stays null, and the add, delete, flush, block and unblock calls do nothing for this
    // disk.
    if (!disk->fops->check_events)
        return;
    disk_event_state* ev = static_cast<disk_event_state*>(kzalloc(sizeof(*ev), GFP_KERNEL));
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    disk->ev = ev;
}

void disk_add_events(gendisk* disk)
{
    if (!disk->ev)
        return;
    // A failure costs only the files; polling still starts.
    if (sysfs_create_files(&disk_to_dev(disk)->kobj, disk_events_attrs) < 0)
        pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
    mutex_lock(&disk_events_mutex);
    list_add_tail(&disk->ev->node, &disk_events);
    mutex_unlock(&disk_events_mutex);
    // The record was born blocked: polling starts with a check now.
    __disk_unblock_events(disk, true);
}

void disk_del_events(gendisk* disk)
{
    if (!disk->ev)
        return;
    // This block is not undone, so the count stays above 0 and no work is queued again before the
    // record is freed.
    disk_block_events(disk);
    mutex_lock(&disk_events_mutex);
    list_del_init(&disk->ev->node);
    mutex_unlock(&disk_events_mutex);
    sysfs_remove_files(&disk_to_dev(disk)->kobj, disk_events_attrs);
}

void disk_release_events(gendisk* disk)
{
    // del_gendisk left the record blocked once.
    WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
    kfree(disk->ev);
}
