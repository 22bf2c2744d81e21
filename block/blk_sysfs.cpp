// The "queue" directory of a disk in sysfs, and the release of a queue when
// its last reference goes.
#include <drelm/blkdev.h>
#include <drelm/elevator.h>
#include <drelm/slab.h>
#include <drelm/mm.h>
#include <drelm/idr.h>
#include <drelm/sprintf.h>
#include <drelm/kstrtox.h>
#include <drelm/rcupdate.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

struct queue_sysfs_entry {
    attribute attr;
    ssize_t (*show)(request_queue*, char*);
    ssize_t (*store)(request_queue*, const char*, size_t);
};

static ssize_t queue_var_show(unsigned long var, char* page) { return sprintf(page, "%lu\n", var); }

static ssize_t queue_var_store(unsigned long* var, const char* page, size_t count)
{
    // The number ends before the line end. A text longer than any number is
    // refused whole rather than read cut short.
    char buf[24];
    size_t n = count;
    if (n && page[n - 1] == '\n')
        n--;
    if (n > sizeof(buf) - 1)
        return -EINVAL;
    memcpy(buf, page, n);
    buf[n] = 0;
    if (kstrtoul(buf, 10, var))
        return -EINVAL;
    return count;
}

static ssize_t queue_requests_show(request_queue* q, char* page) { return queue_var_show(q->nr_requests, page); }

static ssize_t queue_requests_store(request_queue* q, const char* page, size_t count)
{
    if (!q->request_fn)
        return -EINVAL;
    unsigned long nr;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    if (nr < BLKDEV_MIN_RQ)
        nr = BLKDEV_MIN_RQ;

    spin_lock_irq(q->queue_lock);
    q->nr_requests = nr;
    blk_queue_congestion_threshold(q);
    request_list* rl = &q->root_rl;
    for (int sync = 1; sync >= 0; sync--) {
        if (rl->count[sync] >= (int)q->nr_congestion_on)
            set_bdi_congested(&q->backing_dev_info, sync);
        else if (rl->count[sync] < (int)q->nr_congestion_off)
            clear_bdi_congested(&q->backing_dev_info, sync);
    }
    for (int sync = 1; sync >= 0; sync--) {
        unsigned int full = 1u << (sync ? BLK_RL_SYNCFULL : BLK_RL_ASYNCFULL);
        if (rl->count[sync] >= (int)q->nr_requests) {
            rl->flags |= full;
        } else {
            rl->flags &= ~full;
            wake_up(&rl->wait[sync]);
        }
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}

static ssize_t queue_ra_show(request_queue* q, char* page)
{
    return queue_var_show(q->backing_dev_info.readahead_pages << (PAGE_SHIFT - 10), page);
}

static ssize_t queue_ra_store(request_queue* q, const char* page, size_t count)
{
    unsigned long ra_kb;
    ssize_t ret = queue_var_store(&ra_kb, page, count);
    if (ret < 0)
        return ret;
    q->backing_dev_info.readahead_pages = ra_kb >> (PAGE_SHIFT - 10);
    return ret;
}

static ssize_t queue_max_sectors_show(request_queue* q, char* page)
{
    return queue_var_show(queue_max_sectors(q) >> 1, page);
}

static ssize_t queue_max_sectors_store(request_queue* q, const char* page, size_t count)
{
    unsigned long max_sectors_kb, max_hw_sectors_kb = queue_max_hw_sectors(q) >> 1;
    unsigned long page_kb = 1 << (PAGE_SHIFT - 10);
    ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
    if (ret < 0)
        return ret;
    if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < page_kb)
        return -EINVAL;
    spin_lock_irq(q->queue_lock);
    q->limits.max_sectors = max_sectors_kb << 1;
    spin_unlock_irq(q->queue_lock);
    return ret;
}

static ssize_t queue_max_hw_sectors_show(request_queue* q, char* page)
{
    return queue_var_show(queue_max_hw_sectors(q) >> 1, page);
}
static ssize_t queue_max_segments_show(request_queue* q, char* page)
{
    return queue_var_show(queue_max_segments(q), page);
}
static ssize_t queue_max_integrity_segments_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.max_integrity_segments, page);
}
static ssize_t queue_max_segment_size_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.cluster ? queue_max_segment_size(q) : PAGE_SIZE, page);
}
static ssize_t queue_logical_block_size_show(request_queue* q, char* page)
{
    return queue_var_show(queue_logical_block_size(q), page);
}
static ssize_t queue_physical_block_size_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.physical_block_size, page);
}
static ssize_t queue_io_min_show(request_queue* q, char* page) { return queue_var_show(q->limits.io_min, page); }
static ssize_t queue_io_opt_show(request_queue* q, char* page) { return queue_var_show(q->limits.io_opt, page); }
static ssize_t queue_discard_granularity_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.discard_granularity, page);
}
static ssize_t queue_discard_max_show(request_queue* q, char* page)
{
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_discard_sectors << 9);
}
static ssize_t queue_discard_zeroes_data_show(request_queue* q, char* page)
{
    return queue_var_show(q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1, page);
}
static ssize_t queue_write_same_max_show(request_queue* q, char* page)
{
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_write_same_sectors << 9);
}

// A flag file: shows 0 or 1, the inverted files the opposite.
template <unsigned int Flag, bool Neg>
static ssize_t queue_flag_show(request_queue* q, char* page)
{
    bool bit = blk_queue_flag(q, Flag);
    return queue_var_show(Neg ? !bit : bit, page);
}

template <unsigned int Flag, bool Neg>
static ssize_t queue_flag_store(request_queue* q, const char* page, size_t count)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    if (Neg)
        val = !val;
    spin_lock_irq(q->queue_lock);
    if (val)
        queue_flag_set(Flag, q);
    else
        queue_flag_clear(Flag, q);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

static ssize_t queue_nomerges_show(request_queue* q, char* page)
{
    return queue_var_show((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q), page);
}

static ssize_t queue_nomerges_store(request_queue* q, const char* page, size_t count)
{
    unsigned long nm;
    ssize_t ret = queue_var_store(&nm, page, count);
    if (ret < 0)
        return ret;
    spin_lock_irq(q->queue_lock);
    queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
    queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
    if (nm == 2)
        queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    else if (nm)
        queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

static ssize_t queue_rq_affinity_show(request_queue* q, char* page)
{
    bool set = blk_queue_flag(q, QUEUE_FLAG_SAME_COMP);
    bool force = blk_queue_flag(q, QUEUE_FLAG_SAME_FORCE);
    return queue_var_show(set << force, page);
}

static ssize_t queue_rq_affinity_store(request_queue* q, const char* page, size_t count)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    spin_lock_irq(q->queue_lock);
    if (val == 2) {
        queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
        queue_flag_set(QUEUE_FLAG_SAME_FORCE, q);
    } else if (val == 1) {
        queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
        queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
    } else if (val == 0) {
        queue_flag_clear(QUEUE_FLAG_SAME_COMP, q);
        queue_flag_clear(QUEUE_FLAG_SAME_FORCE, q);
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}

#define QUEUE_RO(name_, fn_) {{name_, 0444}, fn_, nullptr}
#define QUEUE_RW(name_, show_, store_) {{name_, 0644}, show_, store_}

static queue_sysfs_entry queue_entries[] = {
    QUEUE_RW("nr_requests", queue_requests_show, queue_requests_store),
    QUEUE_RW("read_ahead_kb", queue_ra_show, queue_ra_store),
    QUEUE_RO("max_hw_sectors_kb", queue_max_hw_sectors_show),
    QUEUE_RW("max_sectors_kb", queue_max_sectors_show, queue_max_sectors_store),
    QUEUE_RO("max_segments", queue_max_segments_show),
    QUEUE_RO("max_integrity_segments", queue_max_integrity_segments_show),
    QUEUE_RO("max_segment_size", queue_max_segment_size_show),
    QUEUE_RW("scheduler", elv_iosched_show, elv_iosched_store),
    QUEUE_RO("hw_sector_size", queue_logical_block_size_show),
    QUEUE_RO("logical_block_size", queue_logical_block_size_show),
    QUEUE_RO("physical_block_size", queue_physical_block_size_show),
    QUEUE_RO("minimum_io_size", queue_io_min_show),
    QUEUE_RO("optimal_io_size", queue_io_opt_show),
    QUEUE_RO("discard_granularity", queue_discard_granularity_show),
    QUEUE_RO("discard_max_bytes", queue_discard_max_show),
    QUEUE_RO("discard_zeroes_data", queue_discard_zeroes_data_show),
    QUEUE_RO("write_same_max_bytes", queue_write_same_max_show),
    QUEUE_RW("rotational", (queue_flag_show<QUEUE_FLAG_NONROT, true>), (queue_flag_store<QUEUE_FLAG_NONROT, true>)),
    QUEUE_RW("nomerges", queue_nomerges_show, queue_nomerges_store),
    QUEUE_RW("rq_affinity", queue_rq_affinity_show, queue_rq_affinity_store),
    QUEUE_RW("iostats", (queue_flag_show<QUEUE_FLAG_IO_STAT, false>), (queue_flag_store<QUEUE_FLAG_IO_STAT, false>)),
    QUEUE_RW("add_random", (queue_flag_show<QUEUE_FLAG_ADD_RANDOM, false>),
             (queue_flag_store<QUEUE_FLAG_ADD_RANDOM, false>)),
};

static attribute* default_attrs[ARRAY_SIZE(queue_entries) + 1] = {
    &queue_entries[0].attr,  &queue_entries[1].attr,  &queue_entries[2].attr,  &queue_entries[3].attr,
    &queue_entries[4].attr,  &queue_entries[5].attr,  &queue_entries[6].attr,  &queue_entries[7].attr,
    &queue_entries[8].attr,  &queue_entries[9].attr,  &queue_entries[10].attr, &queue_entries[11].attr,
    &queue_entries[12].attr, &queue_entries[13].attr, &queue_entries[14].attr, &queue_entries[15].attr,
    &queue_entries[16].attr, &queue_entries[17].attr, &queue_entries[18].attr, &queue_entries[19].attr,
    &queue_entries[20].attr, &queue_entries[21].attr, nullptr,
};
static_assert(ARRAY_SIZE(queue_entries) == 22);

static ssize_t queue_attr_show(kobject* kobj, attribute* attr, char* page)
{
    queue_sysfs_entry* entry = container_of(attr, queue_sysfs_entry, attr);
    request_queue* q = container_of(kobj, request_queue, kobj);
    if (!entry->show)
        return -EIO;
    mutex_lock(&q->sysfs_lock);
    ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->show(q, page);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

static ssize_t queue_attr_store(kobject* kobj, attribute* attr, const char* page, size_t length)
{
    queue_sysfs_entry* entry = container_of(attr, queue_sysfs_entry, attr);
    request_queue* q = container_of(kobj, request_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&q->sysfs_lock);
    ssize_t res = blk_queue_dying(q) ? -ENOENT : entry->store(q, page, length);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

static void blk_free_queue_rcu(rcu_head* head)
{
    request_queue* q = container_of(head, request_queue, rcu_head);
    kmem_cache_free(blk_requestq_cachep, q);
}

void blk_release_queue(kobject* kobj)
{
    request_queue* q = container_of(kobj, request_queue, kobj);

    blk_sync_queue(q);
    if (q->elevator) {
        spin_lock_irq(q->queue_lock);
        ioc_clear_queue(q);
        spin_unlock_irq(q->queue_lock);
        elevator_exit(q->elevator);
    }
    blk_exit_rl(&q->root_rl);
    if (q->queue_tags)
        __blk_queue_free_tags(q);
    bdi_destroy(&q->backing_dev_info);
    ida_simple_remove(&blk_queue_ida, q->id);
    call_rcu_sched(&q->rcu_head, blk_free_queue_rcu);
}

static const sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store, nullptr};

kobj_type blk_queue_ktype = {blk_release_queue, &queue_sysfs_ops, default_attrs, nullptr, nullptr};

int blk_register_queue(gendisk* disk)
{
    request_queue* q = disk->queue;
    if (WARN_ON(!q))
        return -ENXIO;

    blk_queue_bypass_end(q);

    device* dev = disk_to_dev(disk);
    int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
    if (ret < 0) {
        kobject_put(&dev->kobj);
        return ret;
    }
    kobject_uevent(&q->kobj, KOBJ_ADD);

    if (!q->request_fn)
        return 0;

    ret = elv_register_queue(q);
    if (ret) {
        kobject_uevent(&q->kobj, KOBJ_REMOVE);
        kobject_del(&q->kobj);
        kobject_put(&dev->kobj);
        return ret;
    }
    return 0;
}

void blk_unregister_queue(gendisk* disk)
{
    request_queue* q = disk->queue;
    if (WARN_ON(!q))
        return;
    if (q->request_fn)
        elv_unregister_queue(q);
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    kobject_del(&q->kobj);
    kobject_put(&disk_to_dev(disk)->kobj);
}
