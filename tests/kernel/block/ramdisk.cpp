#include "ramdisk.h"
#include <drelm/bio.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/sched.h>
#include <drelm/kernel.h>
#include <drelm/pagemap.h>

static unsigned int ramdisk_major;
// Each disk gets numbers of its own, so that several may be registered.
static int ramdisk_next_minor;

// The page of a sparse disk that holds the sector, or null when it was
// never written; with make, allocated (zeros) then.  The caller holds the
// queue's lock, under which the pages are set.
static char* sparse_page(ramdisk* rd, sector_t sector, bool make)
{
    unsigned long k = (unsigned long)(sector >> (PAGE_SHIFT - 9));
    if (!rd->pages[k] && make) {
        page* pg = alloc_page(GFP_ATOMIC | GFP_ZEROED);
        rd->pages[k] = pg ? static_cast<char*>(page_address(pg)) : nullptr;
    }
    return rd->pages[k];
}

// Copies len bytes between the request's memory and the disk from the
// sector on; false when a sparse disk had no page for a write.
static bool ramdisk_copy(ramdisk* rd, sector_t sector, char* mem, unsigned int len, bool write)
{
    if (sector + (len >> 9) <= rd->flat_sectors) {
        char* disk = rd->data + (sector << 9);
        if (write)
            memcpy(disk, mem, len);
        else
            memcpy(mem, disk, len);
        return true;
    }
    for (unsigned int done = 0; done < len; done += 512, sector++, mem += 512) {
        char* disk;
        if (sector < rd->flat_sectors)
            disk = rd->data + (sector << 9);
        else if (char* pg = sparse_page(rd, sector, write))
            disk = pg + ((sector << 9) & (PAGE_SIZE - 1));
        else if (write)
            return false;
        else {
            memset(mem, 0, 512);
            continue;
        }
        if (write)
            memcpy(disk, mem, 512);
        else
            memcpy(mem, disk, 512);
    }
    return true;
}

static bool ramdisk_transfer(ramdisk* rd, request* rq)
{
    sector_t sector = blk_rq_pos(rq);
    bool ok = true;
    for (bio* b = rq->bio; b; b = b->bi_next) {
        for (unsigned int i = b->bi_idx; i < b->bi_vcnt; i++) {
            bio_vec* bv = &b->bi_io_vec[i];
            char* mem = static_cast<char*>(page_address(bv->bv_page)) + bv->bv_offset;
            ok = ramdisk_copy(rd, sector, mem, bv->bv_len, rq_data_dir(rq)) && ok;
            sector += bv->bv_len >> 9;
        }
    }
    return ok;
}

char* ramdisk_sector(ramdisk* rd, sector_t sector)
{
    if (sector < rd->flat_sectors)
        return rd->data + (sector << 9);
    unsigned long k = (unsigned long)(sector >> (PAGE_SHIFT - 9));
    if (!rd->pages[k]) {
        page* pg = alloc_page(GFP_KERNEL | GFP_ZEROED);
        if (!pg)
            return nullptr;
        spin_lock_irq(rd->q->queue_lock);
        if (!rd->pages[k]) {
            rd->pages[k] = static_cast<char*>(page_address(pg));
            pg = nullptr;
        }
        spin_unlock_irq(rd->q->queue_lock);
        if (pg)
            __free_page(pg);
    }
    return rd->pages[k] + ((sector << 9) & (PAGE_SIZE - 1));
}

static void ramdisk_request_fn(request_queue* q)
{
    ramdisk* rd = static_cast<ramdisk*>(q->queuedata);
    if (rd->hold)
        return;
    while (request* rq = blk_fetch_request(q)) {
        if (rd->nr_log < ramdisk::max_log)
            rd->log[rd->nr_log++] = {blk_rq_pos(rq), blk_rq_sectors(rq), rq->cmd_flags};
        if (rd->park && blk_rq_pos(rq) == rd->park_sector && rd->nr_parked < ARRAY_SIZE(rd->parked)) {
            rd->parked[rd->nr_parked++] = rq;
            continue;
        }
        rd->nr_requests++;
        if (rd->fail_error && blk_rq_pos(rq) == rd->fail_sector) {
            __blk_end_request_all(rq, rd->fail_error);
            continue;
        }
        if (rq->cmd_flags & rd->fail_flags) {
            __blk_end_request_all(rq, -EIO);
            continue;
        }
        if (blk_rq_pos(rq) < rd->fail_to && blk_rq_pos(rq) + blk_rq_sectors(rq) > rd->fail_from &&
            !(rd->fail_reads_only && rq_data_dir(rq) == WRITE)) {
            __blk_end_request_all(rq, -EIO);
            continue;
        }
        __blk_end_request_all(rq, ramdisk_transfer(rd, rq) ? 0 : -ENOMEM);
    }
}

void ramdisk_finish_parked(ramdisk* rd, int error)
{
    spin_lock_irq(rd->q->queue_lock);
    for (unsigned int i = 0; i < rd->nr_parked; i++) {
        int err = error;
        if (!err && !ramdisk_transfer(rd, rd->parked[i]))
            err = -ENOMEM;
        __blk_end_request_all(rd->parked[i], err);
    }
    rd->nr_parked = 0;
    spin_unlock_irq(rd->q->queue_lock);
}

static int ramdisk_driver_open(block_device* bdev, fmode_t)
{
    static_cast<ramdisk*>(bdev->bd_disk->private_data)->driver_opens++;
    return 0;
}

static int ramdisk_driver_release(gendisk* disk, fmode_t)
{
    static_cast<ramdisk*>(disk->private_data)->driver_releases++;
    return 0;
}

// The whole disk's page cache, read through the queue a page at a time
// as the partition scan does through a block device.
static void ramdisk_read_end(bio* b, int error)
{
    page* pg = b->bi_io_vec[0].bv_page;
    if (error)
        SetPageError(pg);
    else
        SetPageUptodate(pg);
    unlock_page(pg);
    bio_put(b);
}

static int ramdisk_readpage(file*, page* pg)
{
    ramdisk* rd = container_of(pg->mapping, ramdisk, bd_inode.i_data);
    sector_t sector = (sector_t)pg->index << (PAGE_SHIFT - 9);
    unsigned int len = PAGE_SIZE;
    // Reads stop at the device's size, which follows the disk's capacity.
    sector_t end = rd->nr_sectors;
    sector_t size = i_size_read(&rd->bd_inode) >> 9;
    if (size && size < end)
        end = size;
    if (sector >= end) {
        SetPageError(pg);
        unlock_page(pg);
        return -EIO;
    }
    if (sector + (len >> 9) > end)
        len = (end - sector) << 9;
    bio* b = bio_kmalloc(GFP_NOIO, 1);
    if (!b) {
        SetPageError(pg);
        unlock_page(pg);
        return -ENOMEM;
    }
    b->bi_io_vec[0] = {pg, len, 0};
    b->bi_vcnt = 1;
    b->bi_size = len;
    b->bi_sector = sector;
    b->bi_bdev = &rd->bdev;
    b->bi_end_io = ramdisk_read_end;
    submit_bio(READ, b);
    return 0;
}

static const address_space_operations ramdisk_aops = {.readpage = ramdisk_readpage};

void ramdisk_drop_cache(ramdisk* rd)
{
    truncate_inode_pages(&rd->bd_inode.i_data, 0);
}

static const block_device_operations ramdisk_fops = {
    .open = ramdisk_driver_open,
    .release = ramdisk_driver_release,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .direct_access = nullptr,
    .check_events = nullptr,
    .media_changed = nullptr,
    .unlock_native_capacity = nullptr,
    .revalidate_disk = nullptr,
    .getgeo = nullptr,
    .swap_slot_free_notify = nullptr,
    .owner = nullptr,
};

static int ramdisk_setup(ramdisk* rd, sector_t nr_sectors, sector_t flat, bool register_disk, const char* name,
                         const char* sched, int minors)
{
    memset(rd, 0, sizeof(*rd));
    rd->park_sector = rd->fail_sector = (sector_t)-1;
    rd->nr_sectors = nr_sectors;
    rd->flat_sectors = flat;
    rd->data = static_cast<char*>(vzalloc(flat << 9));
    if (!rd->data)
        return -ENOMEM;
    if (flat < nr_sectors) {
        unsigned long nr_pages = (unsigned long)((nr_sectors + (PAGE_SIZE >> 9) - 1) >> (PAGE_SHIFT - 9));
        rd->pages = static_cast<char**>(kcalloc(nr_pages, sizeof(char*), GFP_KERNEL));
        if (!rd->pages)
            return -ENOMEM;
    }
    rd->q = blk_init_queue(ramdisk_request_fn, nullptr);
    if (!rd->q)
        return -ENOMEM;
    rd->q->queuedata = rd;
    if (int err = elevator_change(rd->q, sched))
        return err;
    rd->disk = alloc_disk(minors);
    if (!rd->disk)
        return -ENOMEM;
    if (!ramdisk_major)
        ramdisk_major = register_blkdev(0, "ktram");
    rd->disk->major = ramdisk_major;
    if (ramdisk_next_minor + minors > (1 << MINORBITS))
        ramdisk_next_minor = 0;
    rd->disk->first_minor = ramdisk_next_minor;
    ramdisk_next_minor += minors;
    rd->fops = ramdisk_fops;
    rd->disk->fops = &rd->fops;
    rd->disk->queue = rd->q;
    rd->disk->private_data = rd;
    strlcpy(rd->disk->disk_name, name, sizeof(rd->disk->disk_name));
    set_capacity(rd->disk, nr_sectors);

    inode_init_once(&rd->bd_inode);
    rd->bd_inode.i_size = nr_sectors << 9;
    rd->bd_inode.i_mapping = &rd->bd_inode.i_data;
    rd->bd_inode.i_data.a_host = &rd->bd_inode;
    rd->bd_inode.i_data.a_ops = &ramdisk_aops;
    rd->bd_inode.i_data.a_bdi = &rd->q->backing_dev_info;
    mapping_set_gfp_mask(&rd->bd_inode.i_data, GFP_KERNEL);
    mutex_init(&rd->bdev.bd_mutex);
    rd->bdev.bd_inode = &rd->bd_inode;
    rd->bdev.bd_contains = &rd->bdev;
    rd->bdev.bd_disk = rd->disk;
    rd->bdev.bd_part = &rd->disk->part0;
    rd->bdev.bd_block_size = 512;

    if (register_disk) {
        add_disk(rd->disk);
        rd->bdev.bd_dev = disk_devt(rd->disk);
    } else {
        // Without registration the queue stays in its initial bypass.
        blk_queue_bypass_end(rd->q);
    }
    return 0;
}

int ramdisk_create(ramdisk* rd, sector_t nr_sectors, bool register_disk, const char* name, const char* sched,
                   int minors)
{
    return ramdisk_setup(rd, nr_sectors, nr_sectors, register_disk, name, sched, minors);
}

int ramdisk_create_sparse(ramdisk* rd, sector_t nr_sectors, sector_t flat, const char* name)
{
    return ramdisk_setup(rd, nr_sectors, flat < nr_sectors ? flat : nr_sectors, false, name, "noop", 16);
}

block_device* ramdisk_open(ramdisk* rd, fmode_t mode, void* holder)
{
    block_device* bdev = bdget_disk(rd->disk, 0);
    if (!bdev)
        return nullptr;
    return blkdev_get(bdev, mode, holder) ? nullptr : bdev;
}

void ramdisk_register(ramdisk* rd)
{
    // Registration ends the queue's initial bypass, which creation
    // without registration already ended.
    blk_queue_bypass_start(rd->q);
    add_disk(rd->disk);
    rd->bdev.bd_dev = disk_devt(rd->disk);
}

void ramdisk_destroy(ramdisk* rd)
{
    if (rd->data)
        ramdisk_drop_cache(rd);
    if (rd->disk && (rd->disk->flags & GENHD_FL_UP))
        del_gendisk(rd->disk);
    else if (rd->disk)
        rd->disk->queue = nullptr;  // only registration takes a queue reference
    if (rd->q)
        blk_cleanup_queue(rd->q);
    if (rd->disk)
        put_disk(rd->disk);
    if (rd->pages) {
        unsigned long nr_pages = (unsigned long)((rd->nr_sectors + (PAGE_SIZE >> 9) - 1) >> (PAGE_SHIFT - 9));
        for (unsigned long k = 0; k < nr_pages; k++)
            if (rd->pages[k])
                free_pages((unsigned long)rd->pages[k], 0);
        kfree(rd->pages);
    }
    rd->pages = nullptr;
    vfree(rd->data);
    rd->data = nullptr;
    rd->q = nullptr;
    rd->disk = nullptr;
}

void ramdisk_bio_end(bio* b, int error)
{
    ramdisk_bio_done* d = static_cast<ramdisk_bio_done*>(b->bi_private);
    d->error = error;
    d->done = 1;
}

bio* ramdisk_bio(ramdisk* rd, sector_t sector, void* buf, unsigned int len)
{
    char* p = static_cast<char*>(buf);
    unsigned int nvec = 0;
    for (unsigned int off = 0; off < len;) {
        unsigned int in_page = PAGE_SIZE - (((unsigned long)p + off) & (PAGE_SIZE - 1));
        off += in_page < len - off ? in_page : len - off;
        nvec++;
    }
    bio* b = bio_kmalloc(GFP_KERNEL, nvec);
    if (!b)
        return nullptr;
    for (unsigned int off = 0; off < len;) {
        unsigned long addr = (unsigned long)p + off;
        unsigned int in_page = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
        unsigned int n = in_page < len - off ? in_page : len - off;
        bio_vec* bv = &b->bi_io_vec[b->bi_vcnt++];
        bv->bv_page = virt_to_page((void*)addr);
        bv->bv_offset = addr & (PAGE_SIZE - 1);
        bv->bv_len = n;
        off += n;
    }
    b->bi_size = len;
    b->bi_sector = sector;
    b->bi_bdev = &rd->bdev;
    b->bi_end_io = ramdisk_bio_end;
    return b;
}

int ramdisk_submit_wait(ramdisk* rd, int rw, sector_t sector, void* buf, unsigned int len)
{
    ramdisk_bio_done done = {0, 0};
    bio* b = ramdisk_bio(rd, sector, buf, len);
    if (!b)
        return -ENOMEM;
    b->bi_private = &done;
    submit_bio(rw, b);
    for (int i = 0; i < 1000 && !done.done; i++)
        msleep(1);
    int err = done.done ? done.error : -ETIMEDOUT;
    if (done.done)
        bio_put(b);
    return err;
}
