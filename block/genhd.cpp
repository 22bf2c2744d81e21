// Disks: the registry of block majors, device numbers with the extended
// major, registration and removal of disks, lookups and partition walks.
#include <drelm/genhd.h>
#include <drelm/blkdev.h>
#include <drelm/kobj_map.h>
#include <drelm/idr.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/seq_file.h>
#include <drelm/proc_fs.h>
#include <drelm/jiffies.h>
#include <drelm/irqflags.h>
#include <drelm/err.h>
#include <drelm/random.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/ctype.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

static DEFINE_MUTEX(block_class_lock);
static kobject* block_depr;

// Minors of the extended major 259.
static DEFINE_MUTEX(ext_devt_mutex);
static DEFINE_IDR(ext_devt_idr);
constexpr int NR_EXT_DEVT = 1 << MINORBITS;

static kobj_map_table* bdev_map;

// ---------------------------------------------------------------------------
// Major-name registry.

static struct blk_major_name {
    blk_major_name* next;
    unsigned int major;
    char name[16];
}* major_names[BLKDEV_MAJOR_HASH_SIZE];

static unsigned int major_to_index(unsigned int major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

void blkdev_show(seq_file* seqf, loff_t offset)
{
    if (offset < BLKDEV_MAJOR_HASH_SIZE) {
        mutex_lock(&block_class_lock);
        for (blk_major_name* dp = major_names[offset]; dp; dp = dp->next)
            seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
        mutex_unlock(&block_class_lock);
    }
}

int register_blkdev(unsigned int major, const char* name)
{
    blk_major_name** n;
    blk_major_name* p;
    int index, ret = 0;

    mutex_lock(&block_class_lock);

    if (major == 0) {
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
            if (major_names[index] == nullptr)
                break;
        if (index == 0) {
            printk("%s: failed to get major for %s\n", __func__, name);
            ret = -EBUSY;
            goto out;
        }
        major = index;
        ret = major;
    }

    p = static_cast<blk_major_name*>(kmalloc(sizeof(blk_major_name), GFP_KERNEL));
    if (p == nullptr) {
        ret = -ENOMEM;
        goto out;
    }
    p->major = major;
    strlcpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    index = major_to_index(major);

    for (n = &major_names[index]; *n; n = &(*n)->next)
        if ((*n)->major == major)
            break;
    if (!*n) {
        *n = p;
    } else {
        ret = -EBUSY;
        printk("%s: cannot get major %d for %s\n", __func__, major, name);
        kfree(p);
    }
out:
    mutex_unlock(&block_class_lock);
    return ret;
}

void unregister_blkdev(unsigned int major, const char* name)
{
    blk_major_name** n;
    blk_major_name* p = nullptr;
    int index = major_to_index(major);

    mutex_lock(&block_class_lock);
    for (n = &major_names[index]; *n; n = &(*n)->next)
        if ((*n)->major == major)
            break;
    if (!*n || strcmp((*n)->name, name)) {
        WARN_ON(1);
    } else {
        p = *n;
        *n = p->next;
    }
    mutex_unlock(&block_class_lock);
    kfree(p);
}

void blk_register_region(dev_t devt, unsigned long range, module* owner,
                         kobject* (*probe)(dev_t, int*, void*), int (*lock)(dev_t, void*), void* data)
{
    kobj_map(bdev_map, devt, range, owner, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range)
{
    kobj_unmap(bdev_map, devt, range);
}

// ---------------------------------------------------------------------------
// Device numbers.

int blk_alloc_devt(hd_struct* part, dev_t* devt)
{
    gendisk* disk = part_to_disk(part);
    if (part->partno < disk->minors) {
        *devt = MKDEV(disk->major, disk->first_minor + part->partno);
        return 0;
    }

    mutex_lock(&ext_devt_mutex);
    int idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_KERNEL);
    mutex_unlock(&ext_devt_mutex);
    if (idx < 0)
        return idx == -ENOSPC ? -EBUSY : idx;

    *devt = MKDEV(BLOCK_EXT_MAJOR, idx);
    return 0;
}

void blk_free_devt(dev_t devt)
{
    if (devt == 0)
        return;
    if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
        mutex_lock(&ext_devt_mutex);
        idr_remove(&ext_devt_idr, MINOR(devt));
        mutex_unlock(&ext_devt_mutex);
    }
}

// ---------------------------------------------------------------------------
// Naming.

char* disk_name(gendisk* hd, int partno, char* buf)
{
    if (!partno)
        snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
    else if (isdigit(hd->disk_name[strlen(hd->disk_name) - 1]))
        snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
    else
        snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
    return buf;
}

const char* bdevname(block_device* bdev, char* buf)
{
    return disk_name(bdev->bd_disk, bdev->bd_part->partno, buf);
}

const char* __bdevname(dev_t dev, char* buf)
{
    snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buf;
}

// ---------------------------------------------------------------------------
// Partition table and lookups.

hd_struct* disk_get_part(gendisk* disk, int partno)
{
    hd_struct* part = nullptr;
    if (unlikely(partno < 0))
        return nullptr;
    rcu_read_lock();
    disk_part_tbl* ptbl = rcu_dereference(disk->part_tbl);
    if (likely(partno < ptbl->len)) {
        part = rcu_dereference(ptbl->part[partno]);
        if (part)
            get_device(part_to_dev(part));
    }
    rcu_read_unlock();
    return part;
}

block_device* bdget_disk(gendisk* disk, int partno)
{
    block_device* bdev = nullptr;
    hd_struct* part = disk_get_part(disk, partno);
    if (part) {
        bdev = bdget(part_devt(part));
        put_device(part_to_dev(part));
    }
    return bdev;
}

void disk_part_iter_init(disk_part_iter* piter, gendisk* disk, unsigned int flags)
{
    piter->disk = disk;
    piter->part = nullptr;
    rcu_read_lock();
    disk_part_tbl* ptbl = rcu_dereference(disk->part_tbl);
    if (flags & DISK_PITER_REVERSE)
        piter->idx = ptbl->len - 1;
    else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
        piter->idx = 0;
    else
        piter->idx = 1;
    piter->flags = flags;
    rcu_read_unlock();
}

hd_struct* disk_part_iter_next(disk_part_iter* piter)
{
    if (piter->part)
        put_device(part_to_dev(piter->part));
    piter->part = nullptr;

    rcu_read_lock();
    disk_part_tbl* ptbl = rcu_dereference(piter->disk->part_tbl);
    int inc, end;
    if (piter->flags & DISK_PITER_REVERSE) {
        inc = -1;
        end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
    } else {
        inc = 1;
        end = ptbl->len;
    }

    for (; piter->idx != end; piter->idx += inc) {
        hd_struct* part = rcu_dereference(ptbl->part[piter->idx]);
        if (!part)
            continue;
        if (!part_nr_sects_read(part) && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
            !((piter->flags & DISK_PITER_INCL_EMPTY_PART0) && piter->idx == 0))
            continue;
        get_device(part_to_dev(part));
        piter->part = part;
        piter->idx += inc;
        break;
    }
    rcu_read_unlock();
    return piter->part;
}

void disk_part_iter_exit(disk_part_iter* piter)
{
    if (piter->part)
        put_device(part_to_dev(piter->part));
    piter->part = nullptr;
}

static bool sector_in_part(hd_struct* part, sector_t sector)
{
    return part->start_sect <= sector && sector < part->start_sect + part_nr_sects_read(part);
}

hd_struct* disk_map_sector_rcu(gendisk* disk, sector_t sector)
{
    disk_part_tbl* ptbl = rcu_dereference(disk->part_tbl);
    hd_struct* part = rcu_dereference(ptbl->last_lookup);
    if (part && sector_in_part(part, sector))
        return part;
    for (int i = 1; i < ptbl->len; i++) {
        part = rcu_dereference(ptbl->part[i]);
        if (part && sector_in_part(part, sector)) {
            rcu_assign_pointer(ptbl->last_lookup, part);
            return part;
        }
    }
    return &disk->part0;
}

static void disk_free_ptbl_rcu_cb(rcu_head* head)
{
    disk_part_tbl* ptbl = container_of(head, disk_part_tbl, rcu_head);
    kfree(ptbl);
}

static void disk_replace_part_tbl(gendisk* disk, disk_part_tbl* new_ptbl)
{
    disk_part_tbl* old_ptbl = disk->part_tbl;
    rcu_assign_pointer(disk->part_tbl, new_ptbl);
    if (old_ptbl) {
        rcu_assign_pointer(old_ptbl->last_lookup, nullptr);
        call_rcu(&old_ptbl->rcu_head, disk_free_ptbl_rcu_cb);
    }
}

int disk_expand_part_tbl(gendisk* disk, int partno)
{
    disk_part_tbl* old_ptbl = disk->part_tbl;
    int target = partno + 1;

    // A disk without the extended major is bound by its own minors.
    if (disk->flags & GENHD_FL_EXT_DEVT) {
        if (target > DISK_MAX_PARTS)
            return -EINVAL;
    } else if (disk->minors && target > disk->minors) {
        return -EINVAL;
    }
    if (target < 0)
        return -EINVAL;

    int len = old_ptbl ? old_ptbl->len : 0;
    if (target <= len)
        return 0;

    size_t size = sizeof(disk_part_tbl) + target * sizeof(hd_struct*);
    disk_part_tbl* new_ptbl = static_cast<disk_part_tbl*>(kzalloc(size, GFP_KERNEL));
    if (!new_ptbl)
        return -ENOMEM;
    new_ptbl->len = target;
    for (int i = 0; i < len; i++)
        rcu_assign_pointer(new_ptbl->part[i], old_ptbl->part[i]);
    disk_replace_part_tbl(disk, new_ptbl);
    return 0;
}

// ---------------------------------------------------------------------------
// The device-number map.

static kobject* exact_match(dev_t, int*, void* data)
{
    gendisk* p = static_cast<gendisk*>(data);
    return &disk_to_dev(p)->kobj;
}

static int exact_lock(dev_t, void* data)
{
    gendisk* p = static_cast<gendisk*>(data);
    if (!get_disk(p))
        return -1;
    return 0;
}

static kobject* base_probe(dev_t devt, int*, void*)
{
    if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
        request_module("block-major-%d", MAJOR(devt));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Disk objects.

static void disk_release(device* dev)
{
    gendisk* disk = dev_to_disk(dev);
    disk_release_events(disk);
    kfree(disk->random);
    disk_replace_part_tbl(disk, nullptr);
    free_percpu(disk->part0.dkstats);
    kfree(disk->part0.info);
    if (disk->queue)
        blk_put_queue(disk->queue);
    kfree(disk);
}

static char* block_devnode(device* dev, umode_t* mode)
{
    gendisk* disk = dev_to_disk(dev);
    if (disk->devnode)
        return disk->devnode(disk, mode);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Attributes of disks.

static ssize_t disk_range_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}

static ssize_t disk_ext_range_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}

static ssize_t disk_removable_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE ? 1 : 0));
}

static ssize_t disk_ro_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%d\n", dev_to_disk(dev)->part0.policy ? 1 : 0);
}

static ssize_t disk_size_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)get_capacity(dev_to_disk(dev)));
}

static ssize_t disk_alignment_offset_show(device* dev, device_attribute*, char* buf)
{
    request_queue* q = dev_to_disk(dev)->queue;
    return sprintf(buf, "%d\n", q->limits.misaligned ? -1 : (int)q->limits.alignment_offset);
}

static ssize_t disk_discard_alignment_show(device* dev, device_attribute*, char* buf)
{
    request_queue* q = dev_to_disk(dev)->queue;
    return sprintf(buf, "%d\n", q->limits.discard_misaligned ? -1 : (int)q->limits.discard_alignment);
}

static ssize_t disk_capability_show(device* dev, device_attribute*, char* buf)
{
    return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}

static device_attribute disk_dev_attrs[] = {
    {{"range", 0444}, disk_range_show, nullptr},
    {{"ext_range", 0444}, disk_ext_range_show, nullptr},
    {{"removable", 0444}, disk_removable_show, nullptr},
    {{"ro", 0444}, disk_ro_show, nullptr},
    {{"size", 0444}, disk_size_show, nullptr},
    {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr},
    {{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr},
    {{"capability", 0444}, disk_capability_show, nullptr},
    {{"stat", 0444}, part_stat_show, nullptr},
    {{"inflight", 0444}, part_inflight_show, nullptr},
};
static attribute* disk_attrs[] = {
    &disk_dev_attrs[0].attr, &disk_dev_attrs[1].attr, &disk_dev_attrs[2].attr, &disk_dev_attrs[3].attr,
    &disk_dev_attrs[4].attr, &disk_dev_attrs[5].attr, &disk_dev_attrs[6].attr, &disk_dev_attrs[7].attr,
    &disk_dev_attrs[8].attr, &disk_dev_attrs[9].attr, nullptr,
};
static attribute_group disk_attr_group = {nullptr, nullptr, disk_attrs};
static const attribute_group* disk_attr_groups[] = {&disk_attr_group, nullptr};

const device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .uevent = nullptr,
    .devnode = block_devnode,
    .release = disk_release,
    .pm = nullptr,
};

device_class block_class = {
    .name = "block",
};

gendisk* alloc_disk_node(int minors, int node_id)
{
    gendisk* disk = static_cast<gendisk*>(kzalloc_node(sizeof(gendisk), GFP_KERNEL, node_id));
    if (!disk)
        return nullptr;

    disk->part0.dkstats = alloc_percpu(part_stats);
    if (!disk->part0.dkstats) {
        kfree(disk);
        return nullptr;
    }
    disk->node_id = node_id;
    if (disk_expand_part_tbl(disk, 0)) {
        free_percpu(disk->part0.dkstats);
        kfree(disk);
        return nullptr;
    }
    disk->part_tbl->part[0] = &disk->part0;

    hd_ref_init(&disk->part0);
    seqcount_init(&disk->part0.nr_sects_seq);
    disk->minors = minors;
    rand_initialize_disk(disk);
    disk_to_dev(disk)->dev_class = &block_class;
    disk_to_dev(disk)->type = &disk_type;
    device_initialize(disk_to_dev(disk));
    return disk;
}

gendisk* alloc_disk(int minors)
{
    return alloc_disk_node(minors, -1);
}

kobject* get_disk(gendisk* disk)
{
    if (!disk->fops)
        return nullptr;
    module* owner = disk->fops->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    kobject* kobj = kobject_get(&disk_to_dev(disk)->kobj);
    if (kobj == nullptr) {
        module_put(owner);
        return nullptr;
    }
    return kobj;
}

void put_disk(gendisk* disk)
{
    if (disk)
        kobject_put(&disk_to_dev(disk)->kobj);
}

static void register_disk(gendisk* disk)
{
    device* ddev = disk_to_dev(disk);
    int err;

    ddev->parent = disk->driverfs_dev;
    dev_set_name(ddev, "%s", disk->disk_name);
    // The add event is sent once the partitions are known.
    dev_set_uevent_suppress(ddev, 1);

    if (device_add(ddev))
        return;
    if (!sysfs_deprecated) {
        err = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
        if (err) {
            device_del(ddev);
            return;
        }
    }
    disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);

    // Opening the whole disk reads its partition table.  A failed open
    // leaves the disk without partitions.
    if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
        block_device* bdev = bdget_disk(disk, 0);
        if (bdev) {
            bdev->bd_invalidated = 1;
            if (blkdev_get(bdev, FMODE_READ, nullptr) >= 0)
                blkdev_put(bdev, FMODE_READ);
        }
    }

    dev_set_uevent_suppress(ddev, 0);
    kobject_uevent(&ddev->kobj, KOBJ_ADD);

    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, 0);
    while (hd_struct* part = disk_part_iter_next(&piter))
        kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
    disk_part_iter_exit(&piter);
}

void add_disk(gendisk* disk)
{
    dev_t devt;
    int retval;

    WARN_ON(disk->minors && !(disk->major || disk->first_minor));
    WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));

    disk->flags |= GENHD_FL_UP;

    retval = blk_alloc_devt(&disk->part0, &devt);
    if (retval) {
        WARN_ON(1);
        return;
    }
    disk_to_dev(disk)->devt = devt;
    disk->major = MAJOR(devt);
    disk->first_minor = MINOR(devt);

    disk_alloc_events(disk);

    bdi_register_dev(&disk->queue->backing_dev_info, disk_devt(disk));
    blk_register_region(disk_devt(disk), disk->minors, nullptr, exact_match, exact_lock, disk);
    register_disk(disk);
    blk_register_queue(disk);

    // The disk holds its queue until it is released.
    WARN_ON_ONCE(!blk_get_queue(disk->queue));

    backing_dev_info* bdi = &disk->queue->backing_dev_info;
    retval = bdi->sysfs_dev ? sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->sysfs_dev->kobj, "bdi") : -ENODEV;
    if (WARN_ON(retval))
        return;

    disk_add_events(disk);
}

void del_gendisk(gendisk* disk)
{
    disk_part_iter piter;

    disk_del_events(disk);

    // Partitions are deleted in reverse order, empty ones included.
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
    while (hd_struct* part = disk_part_iter_next(&piter)) {
        invalidate_partition(disk, part->partno);
        delete_partition(disk, part->partno);
    }
    disk_part_iter_exit(&piter);

    invalidate_partition(disk, 0);
    set_capacity(disk, 0);
    disk->flags &= ~GENHD_FL_UP;

    sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
    bdi_unregister(&disk->queue->backing_dev_info);
    blk_unregister_queue(disk);
    blk_unregister_region(disk_devt(disk), disk->minors);

    int cpu;
    for_each_possible_cpu(cpu) memset(per_cpu_ptr(disk->part0.dkstats, cpu), 0, sizeof(part_stats));
    disk->part0.stamp = 0;

    kobject_put(disk->part0.holder_dir);
    kobject_put(disk->slave_dir);
    disk->driverfs_dev = nullptr;
    if (!sysfs_deprecated)
        sysfs_remove_link(block_depr, disk->disk_name);
    device_del(disk_to_dev(disk));
    blk_free_devt(disk_to_dev(disk)->devt);
}

gendisk* get_gendisk(dev_t devt, int* partno)
{
    gendisk* disk = nullptr;

    if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
        kobject* kobj = kobj_lookup(bdev_map, devt, partno);
        if (kobj)
            disk = dev_to_disk(kobj_to_dev(kobj));
    } else {
        mutex_lock(&ext_devt_mutex);
        hd_struct* part = static_cast<hd_struct*>(idr_find(&ext_devt_idr, MINOR(devt)));
        if (part && get_disk(part_to_disk(part))) {
            *partno = part->partno;
            disk = part_to_disk(part);
        }
        mutex_unlock(&ext_devt_mutex);
    }
    return disk;
}

dev_t blk_lookup_devt(const char* name, int partno)
{
    dev_t devt = MKDEV(0, 0);
    class_dev_iter iter;
    device* dev;

    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        gendisk* disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            // The partition may not exist yet; its number is known anyway.
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + partno);
            break;
        }
        hd_struct* part = disk_get_part(disk, partno);
        if (part) {
            devt = part_devt(part);
            put_device(part_to_dev(part));
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

// The disks and partitions at boot, for the messages of a failed root mount.
void __init printk_all_partitions(void)
{
    class_dev_iter iter;
    device* dev;

    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        gendisk* disk = dev_to_disk(dev);
        disk_part_iter piter;
        hd_struct* part;
        char name_buf[BDEVNAME_SIZE];
        char devt_buf[16];

        if (disk->part0.nr_sects == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
            continue;

        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
        while ((part = disk_part_iter_next(&piter))) {
            bool is_part0 = part == &disk->part0;
            dev_t devt = part_devt(part);
            char num[16];

            if (devt & 0xf00fff00)
                snprintf(num, sizeof(num), "%03x:%05x", MAJOR(devt), MINOR(devt));
            else
                snprintf(num, sizeof(num), "%02x%02x", MAJOR(devt), MINOR(devt));
            snprintf(devt_buf, sizeof(devt_buf), "%-9s", num);
            printk("%s%s %10llu %s %s", is_part0 ? "" : "  ", devt_buf,
                   (unsigned long long)part->nr_sects >> 1, disk_name(disk, part->partno, name_buf),
                   part->info ? part->info->uuid : "");
            if (is_part0) {
                if (disk->driverfs_dev && disk->driverfs_dev->driver)
                    printk(KERN_CONT " driver: %s\n", disk->driverfs_dev->driver->name);
                else
                    printk(KERN_CONT " (driver?)\n");
            } else
                printk(KERN_CONT "\n");
        }
        disk_part_iter_exit(&piter);
    }
    class_dev_iter_exit(&iter);
}

// ---------------------------------------------------------------------------
// Read-only policy.

void set_device_ro(block_device* bdev, int flag)
{
    bdev->bd_part->policy = flag;
}

int bdev_read_only(block_device* bdev)
{
    if (!bdev)
        return 0;
    return bdev->bd_part->policy;
}

static void set_disk_ro_uevent(gendisk* gd, int ro)
{
    char event[] = "DISK_RO=1";
    char* envp[] = {event, nullptr};
    if (!ro)
        event[8] = '0';
    kobject_uevent_env(&disk_to_dev(gd)->kobj, KOBJ_CHANGE, envp);
}

void set_disk_ro(gendisk* disk, int flag)
{
    if (disk->part0.policy != flag) {
        set_disk_ro_uevent(disk, flag);
        disk->part0.policy = flag;
    }
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (hd_struct* part = disk_part_iter_next(&piter))
        part->policy = flag;
    disk_part_iter_exit(&piter);
}

// Writes and drops what is cached for a partition's block device, dirty
// data included.
int invalidate_partition(gendisk* disk, int partno)
{
    int res = 0;
    block_device* bdev = bdget_disk(disk, partno);
    if (bdev) {
        fsync_bdev(bdev);
        res = __invalidate_device(bdev, true);
        bdput(bdev);
    }
    return res;
}

// ---------------------------------------------------------------------------
// /proc/partitions and /proc/diskstats: the disks in registration order.

static void* disk_seqf_start(seq_file* seqf, loff_t* pos)
{
    class_dev_iter* iter = static_cast<class_dev_iter*>(kmalloc(sizeof(*iter), GFP_KERNEL));
    if (!iter)
        return ERR_PTR(-ENOMEM);
    seqf->seq_private = iter;
    class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
    device* dev;
    loff_t skip = *pos;
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

static void* disk_seqf_next(seq_file* seqf, void*, loff_t* pos)
{
    device* dev = class_dev_iter_next(static_cast<class_dev_iter*>(seqf->seq_private));
    ++*pos;
    return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seqf_stop(seq_file* seqf, void*)
{
    class_dev_iter* iter = static_cast<class_dev_iter*>(seqf->seq_private);
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        seqf->seq_private = nullptr;
    }
}

static void* show_partition_start(seq_file* seqf, loff_t* pos)
{
    void* p = disk_seqf_start(seqf, pos);
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(seqf, "major minor  #blocks  name\n\n");
    return p;
}

static int show_partition(seq_file* seqf, void* v)
{
    gendisk* sgp = static_cast<gendisk*>(v);
    // Empty disks and removable ones that cannot hold partitions are left out.
    if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)))
        return 0;
    if (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO)
        return 0;
    char buf[BDEVNAME_SIZE];
    disk_part_iter piter;
    disk_part_iter_init(&piter, sgp, DISK_PITER_INCL_PART0);
    while (hd_struct* part = disk_part_iter_next(&piter))
        seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
                   (unsigned long long)part_nr_sects_read(part) >> 1, disk_name(sgp, part->partno, buf));
    disk_part_iter_exit(&piter);
    return 0;
}

static const seq_operations partitions_op = {show_partition_start, disk_seqf_stop, disk_seqf_next, show_partition};

static int diskstats_show(seq_file* seqf, void* v)
{
    gendisk* gp = static_cast<gendisk*>(v);
    char buf[BDEVNAME_SIZE];
    disk_part_iter piter;
    disk_part_iter_init(&piter, gp, DISK_PITER_INCL_EMPTY_PART0);
    while (hd_struct* hd = disk_part_iter_next(&piter)) {
        unsigned long flags;
        local_irq_save(flags);
        part_round_stats(smp_processor_id(), hd);
        local_irq_restore(flags);
        seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(part_devt(hd)),
                   MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf),
                   (unsigned long)part_stat_read(hd, ios[READ]), (unsigned long)part_stat_read(hd, merges[READ]),
                   (unsigned long)part_stat_read(hd, sectors[READ]), jiffies_to_msecs(part_stat_read(hd, ticks[READ])),
                   (unsigned long)part_stat_read(hd, ios[WRITE]), (unsigned long)part_stat_read(hd, merges[WRITE]),
                   (unsigned long)part_stat_read(hd, sectors[WRITE]),
                   jiffies_to_msecs(part_stat_read(hd, ticks[WRITE])), (unsigned int)part_in_flight(hd),
                   jiffies_to_msecs(part_stat_read(hd, io_ticks)), jiffies_to_msecs(part_stat_read(hd, time_in_queue)));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

static const seq_operations diskstats_op = {disk_seqf_start, disk_seqf_stop, disk_seqf_next, diskstats_show};

static int partitions_open(inode*, file* f) { return seq_open(f, &partitions_op); }
static int diskstats_open(inode*, file* f) { return seq_open(f, &diskstats_op); }

static const file_operations proc_partitions_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = partitions_open,
    .release = seq_release,
};

static const file_operations proc_diskstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = diskstats_open,
    .release = seq_release,
};

static int __init proc_genhd_init(void)
{
    proc_create("diskstats", S_IFREG | 0444, nullptr, &proc_diskstats_operations);
    proc_create("partitions", S_IFREG | 0444, nullptr, &proc_partitions_operations);
    return 0;
}
module_init(proc_genhd_init);

// ---------------------------------------------------------------------------
// Start-up.

static int __init genhd_device_init(void)
{
    block_class.dev_kobj = sysfs_dev_block_kobj;
    int error = class_register(&block_class);
    if (unlikely(error))
        return error;
    bdev_map = kobj_map_init(base_probe, &block_class_lock);
    blk_dev_init();

    register_blkdev(BLOCK_EXT_MAJOR, "blkext");

    if (!sysfs_deprecated)
        block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
subsys_initcall(genhd_device_init);
