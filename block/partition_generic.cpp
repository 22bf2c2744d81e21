// Partition records: their device type, deletion and release.  Creating
// partitions belongs to the partition scanner.
#include <drelm/genhd.h>
#include <drelm/blkdev.h>
#include <drelm/slab.h>
#include <drelm/percpu.h>
#include <drelm/rcupdate.h>
#include <drelm/bug.h>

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
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = part_release,
    .pm = nullptr,
};

static void delete_partition_rcu_cb(rcu_head* head)
{
    hd_struct* part = container_of(head, hd_struct, rcu_head);
    part->start_sect = 0;
    part->nr_sects = 0;
    put_device(part_to_dev(part));
}

// The last reference is gone: free the record after readers under RCU.
void __delete_partition(hd_struct* part)
{
    call_rcu(&part->rcu_head, delete_partition_rcu_cb);
}

void delete_partition(gendisk* disk, int partno)
{
    disk_part_tbl* ptbl = disk->part_tbl;
    if (partno >= ptbl->len)
        return;
    hd_struct* part = ptbl->part[partno];
    if (!part)
        return;
    rcu_assign_pointer(ptbl->part[partno], nullptr);
    rcu_assign_pointer(ptbl->last_lookup, nullptr);
    kobject_put(part->holder_dir);
    device_del(part_to_dev(part));
    hd_struct_put(part);
}
