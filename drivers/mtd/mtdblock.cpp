// mtdblock: every flash device as a block device of 512-byte sectors on
// major 31. Writes go through a cache of one eraseblock, erased and
// written back when another eraseblock is written, on a flush and at the
// last close.
#include <drelm/mtd/blktrans.h>
#include <drelm/mtd/mtd.h>

#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/major.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <drelm/wait.h>

namespace {

// EMPTY means the buffer holds nothing valid, CLEAN that it equals the flash, DIRTY that it is
// newer and must be written back before it is reused.
enum cache_state_t { CACHE_EMPTY = 0, CACHE_CLEAN = 1, CACHE_DIRTY = 2 };

struct mtdblk_dev {
    // Must stay the first member: the framework frees the record through a pointer to it, and that
    // has to be the address kzalloc returned.
    mtd_blktrans_dev mbd;
    int count;
    mutex cache_mutex;
    unsigned char* cache_data;
    unsigned long cache_offset;
    // The eraseblock size, or 0 for a device used without a cache, where reads and writes go
    // straight to the flash.
    unsigned int cache_size;
    cache_state_t cache_state;
};

DEFINE_MUTEX(mtdblks_lock);

mtdblk_dev* MTDBLK(mtd_blktrans_dev* dev) { return container_of(dev, mtdblk_dev, mbd); }

// priv carries the address of the waiter's queue; the waiter itself checks the erase state.
void erase_callback(erase_info* done)
{
    wake_up(reinterpret_cast<wait_queue_head*>(done->priv));
}

// Erases [pos, pos + len) and writes buf there.
int erase_write(mtd_info* mtd, unsigned long pos, int len, const char* buf)
{
    // The queue and the erase record live on this stack, so once mtd_erase has accepted the
    // request the function must not return before the erase has ended.
    wait_queue_head wait_q;
    init_waitqueue_head(&wait_q);

    erase_info erase = {};
    erase.mtd = mtd;
    erase.callback = erase_callback;
    erase.addr = pos;
    erase.len = len;
    erase.priv = reinterpret_cast<unsigned long>(&wait_q);

    int ret = mtd_erase(mtd, &erase);
    if (ret) {
        printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
        return ret;
    }
    // Data written over a block that failed to erase would be garbage.
    wait_event(wait_q, erase.state == ERASE_STATE_DONE || erase.state == ERASE_STATE_FAILED);
    if (erase.state == ERASE_STATE_FAILED) {
        printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
        return -EIO;
    }

    size_t retlen;
    ret = mtd_write(mtd, pos, len, &retlen, reinterpret_cast<const u8*>(buf));
    if (ret)
        return ret;
    // A short write counts as a failure, so write_cached_data keeps its data.
    if (retlen != (size_t)len)
        return -EIO;
    return 0;
}

// On failure the state stays DIRTY, so the data remains in the buffer and the next write-back
// tries again.
int write_cached_data(mtdblk_dev* mtdblk)
{
    if (mtdblk->cache_state != CACHE_DIRTY)
        return 0;
    int ret = erase_write(mtdblk->mbd.mtd, mtdblk->cache_offset, mtdblk->cache_size,
                          reinterpret_cast<const char*>(mtdblk->cache_data));
    if (ret)
        return ret;
    // After this the next partial write, even to the same block, reads the flash again.
    mtdblk->cache_state = CACHE_EMPTY;
    return 0;
}

// Splits the range at eraseblock borders. With blocks of 131072 bytes, a 512-byte write at 131584
// gives sect_start 131072, offset 512 and size 512, so it only changes the cache.
int do_cached_write(mtdblk_dev* mtdblk, unsigned long pos, int len, const char* buf)
{
    mtd_info* mtd = mtdblk->mbd.mtd;
    unsigned int sect_size = mtdblk->cache_size;
    size_t retlen;
    int ret;

    if (!sect_size)
        return mtd_write(mtd, pos, len, &retlen, reinterpret_cast<const u8*>(buf));

    while (len > 0) {
        unsigned long sect_start = (pos / sect_size) * sect_size;
        unsigned int offset = pos - sect_start;
        unsigned int size = sect_size - offset;
        if (size > (unsigned)len)
            size = len;

        // mtdblock_writesect passes 512 bytes, so this branch is taken only for eraseblocks of at
        // most 512 bytes.
        if (size == sect_size) {
            // A whole block: written directly, the cache stays as it is.
            ret = erase_write(mtd, pos, size, buf);
            if (ret)
                return ret;
        } else {
            // There is one buffer: changes to another block must reach the flash before this block
            // replaces them. If that fails, the new data is refused and the old stays cached.
            if (mtdblk->cache_state == CACHE_DIRTY && mtdblk->cache_offset != sect_start) {
                mutex_lock(&mtdblk->cache_mutex);
                ret = write_cached_data(mtdblk);
                mutex_unlock(&mtdblk->cache_mutex);
                if (ret)
                    return ret;
            }

            if (mtdblk->cache_state == CACHE_EMPTY || mtdblk->cache_offset != sect_start) {
                // The block is read into the cache first.
                mtdblk->cache_state = CACHE_EMPTY;
                // The state was set to EMPTY first, so a failed or short read does not leave a
                // partly filled buffer that passes for valid data.
                ret = mtd_read(mtd, sect_start, sect_size, &retlen, mtdblk->cache_data);
                if (ret)
                    return ret;
                if (retlen != sect_size)
                    return -EIO;
                mtdblk->cache_offset = sect_start;
                mtdblk->cache_size = sect_size;
                mtdblk->cache_state = CACHE_CLEAN;
            }

            memcpy(mtdblk->cache_data + offset, buf, size);
            mtdblk->cache_state = CACHE_DIRTY;
        }

        buf += size;
        pos += size;
        len -= size;
    }
    return 0;
}

// Reads use the cache but never fill it, so reading cannot push out a dirty block.
int do_cached_read(mtdblk_dev* mtdblk, unsigned long pos, int len, char* buf)
{
    mtd_info* mtd = mtdblk->mbd.mtd;
    unsigned int sect_size = mtdblk->cache_size;
    size_t retlen;
    int ret;

    if (!sect_size)
        return mtd_read(mtd, pos, len, &retlen, reinterpret_cast<u8*>(buf));

    while (len > 0) {
        unsigned long sect_start = (pos / sect_size) * sect_size;
        unsigned int offset = pos - sect_start;
        unsigned int size = sect_size - offset;
        if (size > (unsigned)len)
            size = len;

        // What the cache holds is newer than the flash.
        if (mtdblk->cache_state != CACHE_EMPTY && mtdblk->cache_offset == sect_start) {
            memcpy(buf, mtdblk->cache_data + offset, size);
        } else {
            ret = mtd_read(mtd, pos, size, &retlen, reinterpret_cast<u8*>(buf));
            if (ret)
                return ret;
            if (retlen != size)
                return -EIO;
        }

        buf += size;
        pos += size;
        len -= size;
    }
    return 0;
}

int mtdblock_readsect(mtd_blktrans_dev* dev, unsigned long block, char* buf)
{
    // Blocks are 512 bytes: block 3 starts at byte 1536.
    return do_cached_read(MTDBLK(dev), block << 9, 512, buf);
}

int mtdblock_writesect(mtd_blktrans_dev* dev, unsigned long block, char* buf)
{
    mtdblk_dev* mtdblk = MTDBLK(dev);
    // The cache would take the data and lose it at write-back.
    if (!(dev->mtd->flags & MTD_FLAG_WRITEABLE))
        return -EROFS;
    // The buffer is allocated at the first write, so a disk that is only read costs no memory.
    // vmalloc is used because an eraseblock can be too large for contiguous pages.
    if (unlikely(!mtdblk->cache_data && mtdblk->cache_size)) {
        mtdblk->cache_data = static_cast<unsigned char*>(vmalloc(mtdblk->mbd.mtd->erasesize));
        if (!mtdblk->cache_data)
            return -EINTR;
        // The cache was empty, so nothing older is lost.
    }
    return do_cached_write(mtdblk, block << 9, 512, buf);
}

// Further opens only count. The first starts with an empty cache; on a device without erasing,
// cache_size keeps the 0 that kzalloc gave it.
int mtdblock_open(mtd_blktrans_dev* mbd)
{
    mtdblk_dev* mtdblk = MTDBLK(mbd);

    mutex_lock(&mtdblks_lock);
    if (mtdblk->count) {
        mtdblk->count++;
        mutex_unlock(&mtdblks_lock);
        return 0;
    }

    mtdblk->count = 1;
    mutex_init(&mtdblk->cache_mutex);
    mtdblk->cache_state = CACHE_EMPTY;
    if (!(mbd->mtd->flags & MTD_FLAG_NO_ERASE) && mbd->mtd->erasesize) {
        mtdblk->cache_size = mbd->mtd->erasesize;
        mtdblk->cache_data = nullptr;
    }
    mutex_unlock(&mtdblks_lock);
    return 0;
}

// Writes the cache back before the buffer can be freed. It returns 0 even if that fails, and at
// the last close the unwritten data goes with the buffer.
int mtdblock_release(mtd_blktrans_dev* mbd)
{
    mtdblk_dev* mtdblk = MTDBLK(mbd);

    mutex_lock(&mtdblks_lock);
    mutex_lock(&mtdblk->cache_mutex);
    int err = write_cached_data(mtdblk);
    mutex_unlock(&mtdblk->cache_mutex);
    if (err)
        // Nobody can be told at a close; the log at least says so.
        printk(KERN_WARNING "mtdblock: writing back the cache of \"%s\" failed, error %d\n", mbd->mtd->name,
               err);

    if (!--mtdblk->count) {
        if (mbd->file_mode & FMODE_WRITE)
            mtd_sync(mbd->mtd);
        vfree(mtdblk->cache_data);
        mtdblk->cache_data = nullptr;
    }
    mutex_unlock(&mtdblks_lock);
    return 0;
}

// The sync is done even after a failed write-back, for what the device itself still holds. The
// worker ends the flush request with the returned error.
int mtdblock_flush(mtd_blktrans_dev* dev)
{
    mtdblk_dev* mtdblk = MTDBLK(dev);

    mutex_lock(&mtdblk->cache_mutex);
    int err = write_cached_data(mtdblk);
    mutex_unlock(&mtdblk->cache_mutex);
    mtd_sync(dev->mtd);
    // A flush that lost data says so.
    return err;
}

void mtdblock_add_mtd(mtd_blktrans_ops* tr, mtd_info* mtd)
{
    mtdblk_dev* dev = static_cast<mtdblk_dev*>(kzalloc(sizeof(*dev), GFP_KERNEL));
    if (!dev)
        return;

    dev->mbd.mtd = mtd;
    // Using the MTD index as the disk number makes mtdblock3 the disk of MTD device 3.
    dev->mbd.devnum = mtd->index;
    // In sectors of 512 bytes: a flash of 16 MiB gives 32768.
    dev->mbd.size = (unsigned long)(mtd->size >> 9);
    dev->mbd.tr = tr;
    if (!(mtd->flags & MTD_FLAG_WRITEABLE))
        dev->mbd.readonly = 1;

    // After a failure the record was never taken over, so it is freed here; otherwise the
    // framework frees it.
    if (add_mtd_blktrans_dev(&dev->mbd))
        kfree(dev);
}

void mtdblock_remove_dev(mtd_blktrans_dev* dev)
{
    del_mtd_blktrans_dev(dev);
}

// With part_bits 0 each disk has a single minor, no partitions, and a number instead of letters in
// its name.
mtd_blktrans_ops mtdblock_tr = {
    .name = "mtdblock",
    .major = MTD_BLOCK_MAJOR,
    .part_bits = 0,
    .blksize = 512,
    .readsect = mtdblock_readsect,
    .writesect = mtdblock_writesect,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_mtd = mtdblock_add_mtd,
    .remove_dev = mtdblock_remove_dev,
    .owner = THIS_MODULE,
};

int __init init_mtdblock(void)
{
    return register_mtd_blktrans(&mtdblock_tr);
}

}  // namespace

device_initcall(init_mtdblock);
