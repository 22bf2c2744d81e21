// Flash devices as block devices: every registered translation layer is
// offered every flash device; for each it accepts it gets a disk, a
// request queue and a worker that maps block requests onto the layer's
// sector operations.
#include <drelm/mtd/blktrans.h>
#include <drelm/mtd/mtd.h>

#include <drelm/blkdev.h>
#include <drelm/blkpg.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysfs.h>

#include "mtdcore.h"

namespace {

// The registered layers, linked through their list member. register_mtd_blktrans and
// deregister_mtd_blktrans change it under mtd_table_mutex, and the two notifier callbacks walk it.
LIST_HEAD(blktrans_majors);
// Makes following disk->private_data and raising the count one step; without it blktrans_dev_get
// could pick up a record that the last put is freeing. Where both are held it is taken inside
// dev->lock, so never take dev->lock while holding it.
DEFINE_MUTEX(blktrans_ref_mutex);

// Runs from blktrans_dev_put when the count reaches zero. private_data is cleared so that a later
// blktrans_dev_get on the disk returns null. kfree gets the address of this member, so a layer
// that embeds it in a larger record must place it at the start of the allocation.
void blktrans_dev_release(mtd_blktrans_dev* dev)
{
    // blktrans_ref_mutex is held.
    dev->disk->private_data = nullptr;
    // The queue uses dev->queue_lock as its lock, so it is shut down before that memory is freed.
    blk_cleanup_queue(dev->rq);
    put_disk(dev->disk);
    list_del(&dev->list);
    kfree(dev);
}

// A non-null result carries a reference that the caller gives back with blktrans_dev_put. Null
// means the record has been released.
mtd_blktrans_dev* blktrans_dev_get(gendisk* disk)
{
    mutex_lock(&blktrans_ref_mutex);
    mtd_blktrans_dev* dev = static_cast<mtd_blktrans_dev*>(disk->private_data);
    if (dev)
        dev->ref++;
    mutex_unlock(&blktrans_ref_mutex);
    return dev;
}

// Call it only after unlocking dev->lock: the last put frees the record, and the lock with it.
void blktrans_dev_put(mtd_blktrans_dev* dev)
{
    mutex_lock(&blktrans_ref_mutex);
    if (--dev->ref == 0)
        blktrans_dev_release(dev);
    mutex_unlock(&blktrans_ref_mutex);
}

// Carries out the current segment of req, not the whole request. The worker calls it with
// dev->lock held and the queue lock dropped, and passes the result on as the segment's completion
// status.
int do_blktrans_request(mtd_blktrans_ops* tr, mtd_blktrans_dev* dev, request* req)
{
    // Block positions count 512-byte sectors. With blksize 2048 (blkshift 11), sector 8 is byte
    // 4096 and so block 2, and a segment of 4096 bytes gives nsect 2.
    unsigned long block = (unsigned long)((blk_rq_pos(req) << 9) >> tr->blkshift);
    unsigned long nsect = blk_rq_cur_bytes(req) >> tr->blkshift;
    char* buf = req->buffer;

    if (req->cmd_type != REQ_TYPE_FS)
        return -EIO;
    // The queue's cache flush: what the layer holds goes to the flash.
    if (req->cmd_flags & REQ_FLUSH)
        return tr->flush(dev);
    // Compared in 512-byte sectors, the unit of the capacity. Flushes were handled above because
    // an empty flush has no range to check.
    if (blk_rq_pos(req) + blk_rq_cur_sectors(req) > get_capacity(req->rq_disk))
        return -EIO;
    if (req->cmd_flags & REQ_DISCARD)
        return tr->discard(dev, block, nsect);

    if (rq_data_dir(req) == READ) {
        // The layer moves one block per call. The first failure fails the whole segment, even if
        // earlier blocks were read.
        for (; nsect > 0; nsect--, block++, buf += tr->blksize)
            if (tr->readsect(dev, block, buf))
                return -EIO;
        // The CPU has just filled these pages, so other mappings of them must be made to see the
        // data. A write does the same before the layer reads the buffer.
        rq_flush_dcache_pages(req);
        return 0;
    }

    if (!tr->writesect)
        return -EIO;
    rq_flush_dcache_pages(req);
    for (; nsect > 0; nsect--, block++, buf += tr->blksize)
        if (tr->writesect(dev, block, buf))
            return -EIO;
    return 0;
}

// Drains the queue in process context. The queue lock is held for fetching and completing only; it
// is dropped around the layer's calls because dev->lock is a mutex and taking it may sleep.
void mtd_blktrans_work(work_struct* work)
{
    mtd_blktrans_dev* dev = container_of(work, mtd_blktrans_dev, work);
    mtd_blktrans_ops* tr = dev->tr;
    request_queue* rq = dev->rq;
    request* req = nullptr;
    int background_done = 0;

    spin_lock_irq(rq->queue_lock);
    for (;;) {
        dev->bg_stop = false;
        // A new request is fetched only once the last one is finished. A request of three segments
        // goes round the loop three times on one fetch.
        if (!req && !(req = blk_fetch_request(rq))) {
            // Background work gets its turn only when the queue is empty. Afterwards the loop
            // fetches again, since requests may have been queued while the queue lock was dropped.
            if (tr->background && !background_done) {
                spin_unlock_irq(rq->queue_lock);
                mutex_lock(&dev->lock);
                tr->background(dev);
                mutex_unlock(&dev->lock);
                spin_lock_irq(rq->queue_lock);
                // A request arriving meanwhile asks for the work again.
                background_done = !dev->bg_stop;
                continue;
            }
            break;
        }

        spin_unlock_irq(rq->queue_lock);
        mutex_lock(&dev->lock);
        int res = do_blktrans_request(dev->tr, dev, req);
        mutex_unlock(&dev->lock);
        spin_lock_irq(rq->queue_lock);

        // Returns true while the request has segments left; req is then kept, already advanced to
        // the next segment.
        if (!__blk_end_request_cur(req, res))
            req = nullptr;
        background_done = 0;
    }
    spin_unlock_irq(rq->queue_lock);
}

// The block layer calls this with the queue lock held, so it must not sleep and leaves the work to
// the worker. Queueing work that is already pending does nothing, which is harmless because the
// worker empties the whole queue.
void mtd_blktrans_request(request_queue* rq)
{
    mtd_blktrans_dev* dev = static_cast<mtd_blktrans_dev*>(rq->queuedata);
    if (!dev) {
        // The device is gone: whatever is queued fails.
        request* req;
        while ((req = blk_fetch_request(rq)) != nullptr)
            __blk_end_request_all(req, -ENODEV);
    } else {
        queue_work(dev->wq, &dev->work);
    }
}

// The reference from blktrans_dev_get lasts for this call only. The first open adds a second one,
// dropped at the last close, so the record survives a removal while it is open.
int blktrans_open(block_device* bdev, fmode_t mode)
{
    mtd_blktrans_dev* dev = blktrans_dev_get(bdev->bd_disk);
    int ret = 0;

    if (!dev)
        return -ERESTARTSYS;

    mutex_lock(&dev->lock);
    if (dev->open)
        goto unlock;

    // The first open holds the record and the layer's module.
    mutex_lock(&blktrans_ref_mutex);
    dev->ref++;
    mutex_unlock(&blktrans_ref_mutex);
    __module_get(dev->tr->owner);

    // A removed device is still counted as open, but the layer is not told.
    if (!dev->mtd)
        goto unlock;

    if (dev->tr->open) {
        ret = dev->tr->open(dev);
        if (ret)
            goto error_put;
    }

    // The table mutex is not taken here: a removal holds it while it
    // waits for dev->lock.
    ret = __get_mtd_device(dev->mtd);
    if (ret)
        goto error_release;
    dev->file_mode = mode;

unlock:
    dev->open++;
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;

// Undoes the first open in reverse order, leaving dev->open at zero. The plain decrement cannot
// reach zero because this call still holds its own reference.
error_release:
    if (dev->tr->release)
        dev->tr->release(dev);
error_put:
    module_put(dev->tr->owner);
    mutex_lock(&blktrans_ref_mutex);
    dev->ref--;
    mutex_unlock(&blktrans_ref_mutex);
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

// Only the last close does more than count. If the device was removed meanwhile,
// del_mtd_blktrans_dev has already closed the layer and cleared mtd, so release is not called a
// second time.
int blktrans_release(gendisk* disk, fmode_t)
{
    mtd_blktrans_dev* dev = blktrans_dev_get(disk);
    int ret = 0;

    if (!dev)
        return ret;

    mutex_lock(&dev->lock);
    if (--dev->open)
        goto unlock;

    mutex_lock(&blktrans_ref_mutex);
    dev->ref--;
    mutex_unlock(&blktrans_ref_mutex);
    module_put(dev->tr->owner);

    if (dev->mtd) {
        ret = dev->tr->release ? dev->tr->release(dev) : 0;
        __put_mtd_device(dev->mtd);
    }
unlock:
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

int blktrans_getgeo(block_device* bdev, hd_geometry* geo)
{
    mtd_blktrans_dev* dev = blktrans_dev_get(bdev->bd_disk);
    int ret = -ENXIO;

    if (!dev)
        return ret;
    // Removal clears dev->mtd under this lock, so the device cannot go away between the test and
    // the layer's call.
    mutex_lock(&dev->lock);
    if (dev->mtd)
        ret = dev->tr->getgeo ? dev->tr->getgeo(dev, geo) : 0;
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

int blktrans_ioctl(block_device* bdev, fmode_t, unsigned int cmd, unsigned long)
{
    mtd_blktrans_dev* dev = blktrans_dev_get(bdev->bd_disk);
    int ret = -ENXIO;

    if (!dev)
        return ret;
    mutex_lock(&dev->lock);
    if (!dev->mtd)
        goto unlock;

    switch (cmd) {
    case BLKFLSBUF:
        // A layer without flush reports success, having offered nothing to write back.
        ret = dev->tr->flush ? dev->tr->flush(dev) : 0;
        break;
    default:
        ret = -ENOTTY;
    }
unlock:
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

const block_device_operations mtd_block_ops = {
    .open = blktrans_open,
    .release = blktrans_release,
    .ioctl = blktrans_ioctl,
    .getgeo = blktrans_getgeo,
    .owner = THIS_MODULE,
};

// Creation and removal run with the table mutex held: the registry's
// users are told under it.
void assert_table_locked(void)
{
    // Getting the lock proves that nobody held it, which is a caller's error. The test cannot tell
    // whether the holder is the caller itself.
    if (mutex_trylock(&mtd_table_mutex)) {
        mutex_unlock(&mtd_table_mutex);
        BUG();
    }
}

// A record removed while open stays on devs with a null mtd until its last close, so it no longer
// matches here.
void blktrans_notify_remove(mtd_info* mtd)
{
    for (mtd_blktrans_ops* tr : list_entries(&blktrans_majors, &mtd_blktrans_ops::list))
        for (mtd_blktrans_dev* dev : list_entries(&tr->devs, &mtd_blktrans_dev::list))
            if (dev->mtd == mtd)
                tr->remove_dev(dev);
}

void blktrans_notify_add(mtd_info* mtd)
{
    if (mtd->type == MTD_TYPE_ABSENT)
        return;
    for (mtd_blktrans_ops* tr : list_entries(&blktrans_majors, &mtd_blktrans_ops::list))
        tr->add_mtd(tr, mtd);
}

mtd_notifier blktrans_notifier = {
    .add = blktrans_notify_add,
    .remove = blktrans_notify_remove,
    .list = {},
};

}  // namespace

extern "C" {

// The caller fills in tr, mtd, size and devnum, where -1 asks for a free number. On failure the
// record still belongs to the caller, who frees it; on success the last blktrans_dev_put does.
int add_mtd_blktrans_dev(mtd_blktrans_dev* new_dev)
{
    mtd_blktrans_ops* tr = new_dev->tr;
    int last_devnum = -1;
    gendisk* gd;
    int ret;

    assert_table_locked();

    mutex_lock(&blktrans_ref_mutex);
    // devs is kept in ascending order of devnum, which both the search for a gap and the early
    // stop rely on.
    for (mtd_blktrans_dev* d : list_entries(&tr->devs, &mtd_blktrans_dev::list)) {
        if (new_dev->devnum == -1) {
            // The lowest free number fills the first gap.
            if (d->devnum != last_devnum + 1) {
                // With 0, 1 and 3 in use, the loop reaches 3 with last_devnum 1, so the new disk
                // becomes 2 and goes in before 3.
                new_dev->devnum = last_devnum + 1;
                list_add_tail(&new_dev->list, &d->list);
                goto added;
            }
        } else if (d->devnum == new_dev->devnum) {
            mutex_unlock(&blktrans_ref_mutex);
            return -EBUSY;
        } else if (d->devnum > new_dev->devnum) {
            // The limits below are skipped here, because this number is lower than one that has
            // already passed them.
            list_add_tail(&new_dev->list, &d->list);
            goto added;
        }
        last_devnum = d->devnum;
    }

    // Reached when the new record belongs at the end: after 0 and 1 it becomes 2, and on an empty
    // list 0.
    ret = -EBUSY;
    if (new_dev->devnum == -1)
        new_dev->devnum = last_devnum + 1;

    // The minors of the disk and its partitions, and names of at most two
    // letters.
    if (new_dev->devnum > (int)(MINORMASK >> tr->part_bits) || (tr->part_bits && new_dev->devnum >= 27 * 26)) {
        mutex_unlock(&blktrans_ref_mutex);
        goto error1;
    }

    list_add_tail(&new_dev->list, &tr->devs);
added:
    mutex_unlock(&blktrans_ref_mutex);

    mutex_init(&new_dev->lock);
    // This reference stands for the registration; del_mtd_blktrans_dev drops it.
    new_dev->ref = 1;
    if (!tr->writesect)
        new_dev->readonly = 1;

    ret = -ENOMEM;
    gd = alloc_disk(1 << tr->part_bits);
    if (!gd)
        goto error2;

    new_dev->disk = gd;
    gd->private_data = new_dev;
    gd->major = tr->major;
    // With part_bits 4, device 2 owns minors 32 to 47.
    gd->first_minor = new_dev->devnum << tr->part_bits;
    gd->fops = &mtd_block_ops;

    if (tr->part_bits) {
        // 0 gives "a", 25 "z", 26 "aa" and 701 "zz", the last number the limit above lets through.
        if (new_dev->devnum < 26)
            snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c", tr->name, 'a' + new_dev->devnum);
        else
            snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c%c", tr->name, 'a' - 1 + new_dev->devnum / 26,
                     'a' + new_dev->devnum % 26);
    } else {
        snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%d", tr->name, new_dev->devnum);
    }

    // size counts the layer's blocks, the capacity 512-byte sectors: 1000 blocks of 2048 bytes
    // make 4000 sectors. The cast keeps the product from overflowing where long has 32 bits.
    set_capacity(gd, ((u64)new_dev->size * tr->blksize) >> 9);

    spin_lock_init(&new_dev->queue_lock);
    new_dev->rq = blk_init_queue(mtd_blktrans_request, &new_dev->queue_lock);
    if (!new_dev->rq)
        goto error3;

    // Must be set before add_disk: a null queuedata makes mtd_blktrans_request fail everything
    // with -ENODEV.
    new_dev->rq->queuedata = new_dev;
    // Keeps requests to whole blocks, so the shifts in do_blktrans_request drop nothing.
    blk_queue_logical_block_size(new_dev->rq, tr->blksize);
    queue_flag_set_unlocked(QUEUE_FLAG_NONROT, new_dev->rq);
    // A layer that keeps writes in memory (mtdblock's erase-block cache) is
    // a disk with a write cache: an fsync's flush must reach it.
    if (tr->flush)
        blk_queue_flush(new_dev->rq, REQ_FLUSH);
    if (tr->discard) {
        queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, new_dev->rq);
        new_dev->rq->limits.max_discard_sectors = 0xFFFFFFFF;
    }
    gd->queue = new_dev->rq;

    new_dev->wq = alloc_workqueue("%s%d", 0, 0, tr->name, new_dev->mtd->index);
    if (!new_dev->wq)
        goto error4;
    // The queue and the worker must be complete by now, since add_disk may read the partition
    // table at once.
    INIT_WORK(&new_dev->work, mtd_blktrans_work);

    gd->driverfs_dev = &new_dev->mtd->dev;
    if (new_dev->readonly)
        set_disk_ro(gd, 1);
    add_disk(gd);

    // The group hangs on the disk's kobject, which add_disk registers. A failure is only warned
    // about and the disk stays.
    if (new_dev->disk_attributes) {
        ret = sysfs_create_group(&disk_to_dev(gd)->kobj, new_dev->disk_attributes);
        WARN_ON(ret);
    }
    return 0;

// The labels fall through, undoing the steps in reverse. Leaving the list makes the number free
// again.
error4:
    blk_cleanup_queue(new_dev->rq);
error3:
    put_disk(new_dev->disk);
error2:
    list_del(&new_dev->list);
error1:
    return ret;
}

int del_mtd_blktrans_dev(mtd_blktrans_dev* old)
{
    assert_table_locked();

    if (old->disk_attributes)
        sysfs_remove_group(&disk_to_dev(old->disk)->kobj, old->disk_attributes);

    // No new requests; pending ones run to their end.
    del_gendisk(old->disk);
    // Waits for queued work, so from here on no worker uses dev->mtd.
    destroy_workqueue(old->wq);

    // Whatever is still queued fails.
    unsigned long flags;
    spin_lock_irqsave(&old->queue_lock, flags);
    // From now on mtd_blktrans_request fails requests itself instead of queueing work on the
    // destroyed workqueue. Restarting the queue runs it for whatever is left.
    old->rq->queuedata = nullptr;
    blk_start_queue(old->rq);
    spin_unlock_irqrestore(&old->queue_lock, flags);

    // An open device is closed for the layer now, not at the last close.
    mutex_lock(&old->lock);
    if (old->open) {
        if (old->tr->release)
            old->tr->release(old);
        __put_mtd_device(old->mtd);
    }
    // Null tells open, release, getgeo and ioctl that the flash is gone while the record lives on.
    old->mtd = nullptr;
    mutex_unlock(&old->lock);

    blktrans_dev_put(old);
    return 0;
}

int mtd_blktrans_cease_background(mtd_blktrans_dev* dev)
{
    return dev->bg_stop;
}

int register_mtd_blktrans(mtd_blktrans_ops* tr)
{
    // The framework's notifier is registered with the first layer.
    if (!blktrans_notifier.list.next)
        register_mtd_user(&blktrans_notifier);

    mutex_lock(&mtd_table_mutex);
    int ret = register_blkdev(tr->major, tr->name);
    if (ret < 0) {
        printk(KERN_WARNING "Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
        mutex_unlock(&mtd_table_mutex);
        return ret;
    }
    // A major of 0 asks for a free one, which comes back as a positive result; a fixed major
    // yields 0.
    if (ret)
        tr->major = ret;

    // ffs(512) is 10, so blkshift is 9. This holds only for a blksize that is a power of two.
    tr->blkshift = ffs(tr->blksize) - 1;
    INIT_LIST_HEAD(&tr->devs);
    list_add(&tr->list, &blktrans_majors);

    // Done under the same hold of the mutex as list_add, so a device appearing now is neither
    // missed nor offered twice.
    for (mtd_info* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        if (mtd->type != MTD_TYPE_ABSENT)
            tr->add_mtd(tr, mtd);

    mutex_unlock(&mtd_table_mutex);
    return 0;
}

int deregister_mtd_blktrans(mtd_blktrans_ops* tr)
{
    mutex_lock(&mtd_table_mutex);
    list_del(&tr->list);
    for (mtd_blktrans_dev* dev : list_entries(&tr->devs, &mtd_blktrans_dev::list))
        tr->remove_dev(dev);
    unregister_blkdev(tr->major, tr->name);
    mutex_unlock(&mtd_table_mutex);

    // A record still open would remain on devs. Each opened disk holds the layer's module, so an
    // unload cannot get here with one.
    BUG_ON(!list_empty(&tr->devs));
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL_GPL(register_mtd_blktrans);
EXPORT_SYMBOL_GPL(deregister_mtd_blktrans);
EXPORT_SYMBOL_GPL(add_mtd_blktrans_dev);
EXPORT_SYMBOL_GPL(del_mtd_blktrans_dev);
EXPORT_SYMBOL_GPL(mtd_blktrans_cease_background);
