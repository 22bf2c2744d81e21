// Partition records: creation and deletion, their sysfs files, and the
// re-reading of a disk's partition table.
#include <drelm/genhd.h>
#include <drelm/blkdev.h>
#include <drelm/fs.h>
#include <drelm/slab.h>
#include <drelm/percpu.h>
#include <drelm/rcupdate.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/ctype.h>
#include <drelm/jiffies.h>
#include <drelm/irqflags.h>
#include <drelm/printk.h>
#include <drelm/err.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include "partitions/check.h"
#include "blk.h"


// ---------------------------------------------------------------------------
// Attributes of partitions; "stat" and "inflight" serve whole disks too.

static ssize_t part_partition_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}

static ssize_t part_start_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}

static ssize_t part_size_show(device* dev, device_attribute*, char* buf)
{
    // The size can change under a reader through BLKPG_RESIZE_PARTITION, so it is read with the
    // helper that pairs with part_nr_sects_write rather than directly.
    return sprintf(buf, "%llu\n", (unsigned long long)part_nr_sects_read(dev_to_part(dev)));
}

static ssize_t part_ro_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}

static ssize_t part_alignment_offset_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}

static ssize_t part_discard_alignment_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}

ssize_t part_stat_show(device* dev, device_attribute*, char* buf)
{
    hd_struct* p = dev_to_part(dev);
    unsigned long flags;
    // With interrupts off the task cannot move to another CPU, so the number from smp_processor_id
    // stays valid while the statistics are brought up to date.
    local_irq_save(flags);
    part_round_stats(smp_processor_id(), p);
    local_irq_restore(flags);
    // User space parses these columns by position: requests, merges, sectors and milliseconds for
    // reads, the same four for writes, then requests in flight, busy time and time in queue. Their
    // order must not change.
    return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n",
                   (unsigned long)part_stat_read(p, ios[READ]), (unsigned long)part_stat_read(p, merges[READ]),
                   (unsigned long long)part_stat_read(p, sectors[READ]),
                   jiffies_to_msecs(part_stat_read(p, ticks[READ])), (unsigned long)part_stat_read(p, ios[WRITE]),
                   (unsigned long)part_stat_read(p, merges[WRITE]),
                   (unsigned long long)part_stat_read(p, sectors[WRITE]),
                   jiffies_to_msecs(part_stat_read(p, ticks[WRITE])), (unsigned int)part_in_flight(p),
                   jiffies_to_msecs(part_stat_read(p, io_ticks)), jiffies_to_msecs(part_stat_read(p, time_in_queue)));
}

ssize_t part_inflight_show(device* dev, device_attribute*, char* buf)
{
    hd_struct* p = dev_to_part(dev);
    return sprintf(buf, "%8u %8u\n", (unsigned int)atomic_read(&p->in_flight[0]),
                   (unsigned int)atomic_read(&p->in_flight[1]));
}

static device_attribute part_attrs_list[] = {
    {{"partition", 0444}, part_partition_show, nullptr},
    {{"start", 0444}, part_start_show, nullptr},
    {{"size", 0444}, part_size_show, nullptr},
    {{"ro", 0444}, part_ro_show, nullptr},
    {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr},
    {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr},
    {{"stat", 0444}, part_stat_show, nullptr},
    {{"inflight", 0444}, part_inflight_show, nullptr},
};
// Points into part_attrs_list by index and ends with a null entry; a new attribute needs an entry
// in both arrays to appear in sysfs.
static attribute* part_attrs[] = {
    &part_attrs_list[0].attr, &part_attrs_list[1].attr, &part_attrs_list[2].attr, &part_attrs_list[3].attr,
    &part_attrs_list[4].attr, &part_attrs_list[5].attr, &part_attrs_list[6].attr, &part_attrs_list[7].attr,
    nullptr,
};
static attribute_group part_attr_group = {nullptr, nullptr, part_attrs};
static const attribute_group* part_attr_groups[] = {&part_attr_group, nullptr};

// Runs when the last device reference is dropped, and is the one place that frees a record once
// device_initialize has been called on it. An info that was not set is null, which kfree accepts.
static void part_release(device* dev)
{
    hd_struct* p = dev_to_part(dev);
    blk_free_devt(dev->devt);
    free_percpu(p->dkstats);
    kfree(p->info);
    kfree(p);
}

const device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = part_release,
    .pm = nullptr,
};

// ---------------------------------------------------------------------------
// Creation and deletion.

static void delete_partition_release_work(work_struct* work)
{
    // Drops the reference that device_initialize created in add_partition; if nobody else holds
    // the device, part_release follows.
    put_device(part_to_dev(container_of(work, hd_struct, release_work)));
}

static void delete_partition_rcu_cb(rcu_head* head)
{
    hd_struct* part = container_of(head, hd_struct, rcu_head);
    // Someone may still hold a device reference and read the record through it, so it is made to
    // look like an empty partition with no statistics before it is let go.
    part->start_sect = 0;
    part->nr_sects = 0;
    int cpu;
    for_each_possible_cpu(cpu) memset(per_cpu_ptr(part->dkstats, cpu), 0, sizeof(part_stats));
    // The release frees an extended device number under a mutex, which
    // cannot be taken from this callback's softirq context.
    INIT_WORK(&part->release_work, delete_partition_release_work);
    schedule_work(&part->release_work);
}

// The last reference is gone: free the record after readers under RCU.
void __delete_partition(hd_struct* part)
{
    call_rcu_sched(&part->rcu_head, delete_partition_rcu_cb);
}

// Unpublishes the partition, removes it from sysfs and drops the table's reference. The memory
// lives on until the remaining references are gone and a grace period has passed. A number outside
// the table or an empty slot is silently ignored, so a repeated deletion does no harm.
void delete_partition(gendisk* disk, int partno)
{
    disk_part_tbl* ptbl = disk->part_tbl;
    if (partno < 0 || partno >= ptbl->len)
        return;
    hd_struct* part = ptbl->part[partno];
    if (!part)
        return;
    rcu_assign_pointer(ptbl->part[partno], nullptr);
    // The lookup cache may still point at this partition; left in place, it would hand out the
    // record after its slot was cleared.
    rcu_assign_pointer(ptbl->last_lookup, nullptr);
    kobject_put(part->holder_dir);
    device_del(part_to_dev(part));
    hd_struct_put(part);
}

// Bytes from the partition's start to the next boundary the device
// prefers, for the low 32 bits of its byte offset.
static s64 part_alignment_offset(queue_limits* lim, sector_t start)
{
    // The larger of the two limits decides. If both are zero there is nothing to align to, and the
    // early return avoids a division by zero.
    unsigned int granularity = lim->physical_block_size > lim->io_min ? lim->physical_block_size : lim->io_min;
    if (!granularity)
        return 0;
    u32 bytes = (u32)(start << 9);
    // With a granularity of 4096, no device offset and start sector 63, the byte offset is 32256
    // and the remainder 3584, giving 512: one sector further on, sector 64 is aligned. Adding the
    // granularity first keeps the unsigned subtraction from wrapping, and the last modulo turns a
    // full granule into 0.
    return (granularity + lim->alignment_offset - bytes % granularity) % granularity;
}

static unsigned int part_discard_alignment(request_queue* q, sector_t start)
{
    queue_limits* lim = &q->limits;
    // Below 512 bytes the shift would make the granularity 0 and the modulo would divide by zero.
    if (!lim->max_discard_sectors || lim->discard_granularity < 512)
        return 0;
    unsigned int g = lim->discard_granularity >> 9;
    unsigned int a = lim->discard_alignment >> 9;
    // Computed in sectors and returned in bytes. For a granularity of 2048 sectors, no device
    // offset and start 63, it is 2048 - 63 = 1985 sectors, or 1016320 bytes.
    return ((a + g - (unsigned int)(start % g)) % g) << 9;
}

// Returns the new partition or an error pointer, not null, so callers must test with IS_ERR. The
// overlap of sector ranges is not checked here: blkpg_ioctl does that before calling, while a
// rescan adds what the table says.
hd_struct* add_partition(gendisk* disk, int partno, sector_t start, sector_t len, partition_meta_info* info)
{
    int err = disk_expand_part_tbl(disk, partno);
    if (err)
        return static_cast<hd_struct*>(ERR_PTR(err));
    // Read after the expansion, which may have replaced the table with a larger one; a pointer
    // fetched earlier could be stale.
    disk_part_tbl* ptbl = disk->part_tbl;
    if (ptbl->part[partno])
        return static_cast<hd_struct*>(ERR_PTR(-EBUSY));

    hd_struct* p = static_cast<hd_struct*>(kzalloc(sizeof(*p), GFP_KERNEL));
    if (!p)
        return static_cast<hd_struct*>(ERR_PTR(-EBUSY));
    p->dkstats = alloc_percpu(part_stats);
    if (!p->dkstats) {
        kfree(p);
        return static_cast<hd_struct*>(ERR_PTR(-ENOMEM));
    }
    seqcount_init(&p->nr_sects_seq);
    p->start_sect = start;
    p->nr_sects = len;
    p->partno = partno;
    // A new partition starts with the read-only state of the whole disk.
    p->policy = disk->part0.policy;
    if (disk->queue) {
        p->alignment_offset = part_alignment_offset(&disk->queue->limits, start);
        p->discard_alignment = part_discard_alignment(disk->queue, start);
    }
    if (info) {
        // A private copy, since the caller's info lies in the scan state, which rescan_partitions
        // frees when it is done.
        p->info = static_cast<partition_meta_info*>(kmemdup(info, sizeof(*info), GFP_KERNEL));
        if (!p->info) {
            free_percpu(p->dkstats);
            kfree(p);
            return static_cast<hd_struct*>(ERR_PTR(-ENOMEM));
        }
    }

    device* ddev = disk_to_dev(disk);
    device* pdev = part_to_dev(p);
    const char* dname = dev_name(ddev);
    // The "p" separates the number from a name that already ends in a digit: sda gives sda1, but
    // mmcblk0 gives mmcblk0p1.
    if (isdigit(dname[strlen(dname) - 1]))
        dev_set_name(pdev, "%sp%d", dname, partno);
    else
        dev_set_name(pdev, "%s%d", dname, partno);
    // From here on the record is reference counted. Error paths above free it by hand; those below
    // must use put_device and leave the freeing to part_release.
    device_initialize(pdev);
    pdev->dev_class = &block_class;
    pdev->type = &part_type;
    pdev->parent = ddev;

    dev_t devt;
    err = blk_alloc_devt(p, &devt);
    if (err) {
        // The release frees the record; it owns no device number yet.
        put_device(pdev);
        return static_cast<hd_struct*>(ERR_PTR(err));
    }
    pdev->devt = devt;

    // The event comes once the partition is in the table.
    dev_set_uevent_suppress(pdev, 1);
    err = device_add(pdev);
    if (err) {
        put_device(pdev);
        return static_cast<hd_struct*>(ERR_PTR(err));
    }
    p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!p->holder_dir) {
        // device_add succeeded, so the device has to be taken out of sysfs before its last
        // reference is dropped.
        device_del(pdev);
        put_device(pdev);
        return static_cast<hd_struct*>(ERR_PTR(-ENOMEM));
    }
    dev_set_uevent_suppress(pdev, 0);

    // Makes the partition visible to lookups, which run without a lock. The assignment orders the
    // earlier writes before the pointer, so a reader that finds the record sees its fields filled
    // in.
    rcu_assign_pointer(ptbl->part[partno], p);
    // While the disk is being added it announces its partitions itself.
    if (!ddev->kobj.uevent_suppress)
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    hd_ref_init(p);
    return p;
}

// ---------------------------------------------------------------------------
// Re-reading the table.

bool disk_unlock_native_capacity(gendisk* disk)
{
    const block_device_operations* bdops = disk->fops;
    // The flag set below limits the unlocking to one attempt per disk. The jumps back to rescan
    // depend on this: a second request returns false, so they cannot loop for ever.
    if (bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
        // Both messages complete a line that the caller began without a newline.
        printk(KERN_CONT "enabling native capacity\n");
        bdops->unlock_native_capacity(disk);
        disk->flags |= GENHD_FL_NATIVE_CAPACITY;
        return true;
    }
    printk(KERN_CONT "truncated\n");
    return false;
}

static int drop_partitions(gendisk* disk, block_device* bdev)
{
    // Some partition is open, and removing it would pull the device away from its user.
    if (bdev->bd_part_count)
        return -EBUSY;
    int res = invalidate_partition(disk, 0);
    if (res)
        return res;
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    // Deleting the current entry during the walk is possible because the iterator holds a
    // reference on it.
    while (hd_struct* part = disk_part_iter_next(&piter))
        delete_partition(disk, part->partno);
    disk_part_iter_exit(&piter);
    return 0;
}

static void notice_size_change(gendisk* disk, block_device* bdev)
{
    check_disk_size_change(disk, bdev);
}

// Drops the old partitions, lets the driver update the capacity, parses the table and adds what it
// finds. A disk without capacity or with no recognised table returns 0 and simply has no
// partitions. The caller holds bd_mutex, as blkdev_reread_part shows.
int rescan_partitions(gendisk* disk, block_device* bdev)
{
    partition_scan_state* state = nullptr;
rescan:
    // On a second pass the previous result is freed first. An error pointer owns no memory and
    // must not reach free_partitions.
    if (state && !IS_ERR(state)) {
        free_partitions(state);
        state = nullptr;
    }
    int res = drop_partitions(disk, bdev);
    if (res)
        return res;
    // Asked before the table is read, because the checks below compare against the capacity the
    // driver sets.
    if (disk->fops->revalidate_disk)
        disk->fops->revalidate_disk(disk);
    notice_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    if (!get_capacity(disk) || !(state = check_partition(disk, bdev)))
        return 0;
    if (IS_ERR(state)) {
        // A parser tried to read past the end: the table may lie in a
        // hidden part of the disk.
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
        }
        return -EIO;
    }
    // A parser succeeded although some read fell past the end. If the capacity cannot be raised,
    // the partitions it found are used all the same.
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity(disk))
            goto rescan;
    }

    // The disk's change event goes out before the add events of its partitions.
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

    // Finds the highest used number so that the table grows once, instead of step by step in
    // add_partition. If slots 1, 2 and 5 are filled, it is 5.
    int highest = 0;
    for (int p = 1; p < state->limit; p++)
        if (state->parts[p].size)
            highest = p;
    disk_expand_part_tbl(disk, highest);

    for (int p = 1; p < state->limit; p++) {
        sector_t size = state->parts[p].size;
        sector_t from = state->parts[p].from;
        if (!size)
            continue;
        // A partition that starts past the end is skipped, not cut, because no sector of it
        // exists. The remaining slots are still processed.
        if (from >= get_capacity(disk)) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
            continue;
        }
        // start < capacity here, so the difference cannot wrap while a
        // sum with a damaged size could.
        if (size > get_capacity(disk) - from) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)size);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
            // Tables of broken firmware are kept, cut at the disk's end.
            size = get_capacity(disk) - from;
        }
        partition_meta_info* info = state->parts[p].has_info ? &state->parts[p].info : nullptr;
        // A partition that cannot be added is logged and the loop goes on, so one bad entry does
        // not cost the disk its other partitions.
        hd_struct* part = add_partition(disk, p, from, size, info);
        if (IS_ERR(part))
            printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
    }
    free_partitions(state);
    return 0;
}

int invalidate_partitions(gendisk* disk, block_device* bdev)
{
    // Does nothing unless the device was marked invalidated, and the mark is cleared below, so a
    // repeated call has no effect.
    if (!bdev->bd_invalidated)
        return 0;
    int res = drop_partitions(disk, bdev);
    if (res)
        return res;
    // The capacity goes to zero after the partitions are gone, and notice_size_change then carries
    // the new size over to the block device.
    set_capacity(disk, 0);
    notice_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    return 0;
}
