// Flash devices as block devices, driven through the block layer with bios
// (block-device files do not exist yet): mtdblock's eraseblock cache,
// read-only and erase-free devices, removal of an open device, and the
// framework's numbering and disk names with a layer of the test's own.
#include "ramflash.h"
#include "../../../drivers/mtd/mtdcore.h"

#include <drelm/bio.h>
#include <drelm/blkdev.h>
#include <drelm/blkpg.h>
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/genhd.h>
#include <drelm/mm.h>
#include <drelm/mtd/blktrans.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// 8 blocks of 16 KiB with 512-byte pages.
constexpr ramflash_geometry blk_geo = {.eb_size = 16384, .page_size = 512, .oob_size = 16, .nr_blocks = 8,
                                       .ecc_strength = 4};

// An opened disk: the block-device record the block layer needs, and the
// disk's own open and release.
struct open_disk {
    block_device bdev;
    inode ino;
    gendisk* disk;
    fmode_t mode;
    int err;
};

open_disk* disk_open(int major, int minor, fmode_t mode)
{
    open_disk* od = static_cast<open_disk*>(kzalloc(sizeof(open_disk), GFP_KERNEL));
    int partno;
    od->disk = get_gendisk(MKDEV(major, minor), &partno);
    if (!od->disk) {
        od->err = -ENODEV;
        return od;
    }
    od->mode = mode;
    od->ino.i_size = get_capacity(od->disk) << 9;
    od->bdev.bd_inode = &od->ino;
    od->bdev.bd_contains = &od->bdev;
    od->bdev.bd_disk = od->disk;
    od->bdev.bd_part = &od->disk->part0;
    od->bdev.bd_block_size = 512;
    od->bdev.bd_dev = MKDEV(major, minor);
    od->err = od->disk->fops->open(&od->bdev, mode);
    return od;
}

int disk_close(open_disk* od)
{
    int ret = od->disk && !od->err ? od->disk->fops->release(od->disk, od->mode) : 0;
    kfree(od);
    return ret;
}

struct bio_wait {
    completion done;
    int error;
};

void bio_done(bio* b, int error)
{
    bio_wait* w = static_cast<bio_wait*>(b->bi_private);
    w->error = error;
    complete(&w->done);
}

// One bio of len bytes (at most a page, page-aligned buffer).
int disk_io(open_disk* od, int rw, sector_t sector, void* buf, unsigned int len)
{
    bio* b = bio_kmalloc(GFP_KERNEL, 1);
    if (!b)
        return -ENOMEM;
    b->bi_io_vec[0].bv_page = virt_to_page(buf);
    b->bi_io_vec[0].bv_offset = (unsigned long)buf & (PAGE_SIZE - 1);
    b->bi_io_vec[0].bv_len = len;
    b->bi_vcnt = 1;
    b->bi_size = len;
    b->bi_sector = sector;
    b->bi_bdev = &od->bdev;
    b->bi_end_io = bio_done;
    bio_wait w;
    init_completion(&w.done);
    b->bi_private = &w;
    submit_bio(rw, b);
    wait_for_completion(&w.done);
    bio_put(b);
    return w.error;
}

struct [[nodiscard]] reg_flash {
    ramflash* rf;
    int err;
    explicit reg_flash(const char* name, ramflash_geometry geo = blk_geo, u32 flags_off = 0)
    {
        rf = ramflash_new(geo, name);
        if (!rf) {
            err = -ENOMEM;
            return;
        }
        rf->mtd.flags &= ~flags_off;
        err = add_mtd_device(&rf->mtd) ? -ENODEV : 0;
    }
    ~reg_flash()
    {
        if (!err)
            del_mtd_device(&rf->mtd);
        ramflash_free(rf);
    }
};

}  // namespace

KTEST_STAGE(KTEST_LATE, mtdblock, eraseblock_cache)
{
    reg_flash f("kt-blk");
    KASSERT_EQ(f.err, 0);
    int n = f.rf->mtd.index;
    int partno;
    gendisk* disk = get_gendisk(MKDEV(31, n), &partno);
    KASSERT_TRUE(disk != nullptr);
    char name[32];
    snprintf(name, sizeof(name), "mtdblock%d", n);
    KEXPECT_STREQ(disk->disk_name, name);
    KEXPECT_EQ(get_capacity(disk), (sector_t)(8 * 16384 / 512));

    open_disk* od = disk_open(31, n, FMODE_READ | FMODE_WRITE);
    KASSERT_EQ(od->err, 0);
    char* page = static_cast<char*>((void*)__get_free_page(GFP_KERNEL));
    char* back = static_cast<char*>((void*)__get_free_page(GFP_KERNEL));

    // Sectors of block 1 written in order: one read of the block, no erase.
    u32 reads = f.rf->reads, erases = f.rf->erases;
    for (int s = 0; s < 4; s++) {
        memset(page, 'a' + s, 512);
        KEXPECT_EQ(disk_io(od, WRITE, 32 + s, page, 512), 0);
    }
    KEXPECT_EQ(f.rf->reads, reads + 1);
    KEXPECT_EQ(f.rf->erases, erases);
    KEXPECT_EQ(ramflash_block(f.rf, 1)[0], 0xFF);
    // A read of a sector just written comes from the cache.
    KEXPECT_EQ(disk_io(od, READ, 33, back, 512), 0);
    KEXPECT_EQ(back[0], 'b');

    // Writing another block writes the first back.
    memset(page, 'z', 512);
    KEXPECT_EQ(disk_io(od, WRITE, 64, page, 512), 0);
    KEXPECT_EQ(f.rf->erases, erases + 1);
    KEXPECT_EQ(ramflash_block(f.rf, 1)[3 * 512], 'd');

    // A flush writes the cache; a failed write-back is reported.
    KEXPECT_EQ(disk->fops->ioctl(&od->bdev, od->mode, BLKFLSBUF, 0), 0);
    KEXPECT_EQ(ramflash_block(f.rf, 2)[0], 'z');
    KEXPECT_EQ(disk->fops->ioctl(&od->bdev, od->mode, 0x1234, 0), -ENOTTY);
    KEXPECT_EQ(disk->fops->getgeo(&od->bdev, nullptr), 0);
    KEXPECT_EQ(disk_io(od, WRITE, 96, page, 512), 0);
    ramflash_add_fault(f.rf, ramflash_fault::ERASE_FAIL, 3, 1);
    KEXPECT_EQ(disk->fops->ioctl(&od->bdev, od->mode, BLKFLSBUF, 0), -EIO);
    KEXPECT_EQ(disk->fops->ioctl(&od->bdev, od->mode, BLKFLSBUF, 0), 0);
    KEXPECT_EQ(ramflash_block(f.rf, 3)[0], 'z');

    // The last close writes back what is left.
    memset(page, 'q', 512);
    KEXPECT_EQ(disk_io(od, WRITE, 128, page, 512), 0);
    KEXPECT_EQ(disk_close(od), 0);
    KEXPECT_EQ(ramflash_block(f.rf, 4)[0], 'q');

    // Past the end of the disk: refused.
    od = disk_open(31, n, FMODE_READ);
    KEXPECT_NE(disk_io(od, READ, 8 * 32, back, 512), 0);
    KEXPECT_EQ(disk_close(od), 0);
    free_page((unsigned long)page);
    free_page((unsigned long)back);
}

KTEST_STAGE(KTEST_LATE, mtdblock, read_only_and_erase_free_devices)
{
    char* page = static_cast<char*>((void*)__get_free_page(GFP_KERNEL));
    {
        reg_flash ro("kt-blk-ro", blk_geo, MTD_FLAG_WRITEABLE);
        KASSERT_EQ(ro.err, 0);
        open_disk* od = disk_open(31, ro.rf->mtd.index, FMODE_READ);
        KASSERT_EQ(od->err, 0);
        KEXPECT_TRUE(od->disk->part0.policy);
        memset(page, 1, 512);
        KEXPECT_NE(disk_io(od, WRITE, 0, page, 512), 0);
        KEXPECT_EQ(ramflash_block(ro.rf, 0)[0], 0xFF);
        disk_close(od);
    }
    {
        // Written directly, never erased.
        ramflash_geometry geo = blk_geo;
        geo.page_size = 1;
        geo.oob_size = 0;
        geo.type = MTD_TYPE_RAM;
        reg_flash ram("kt-blk-ram", geo);
        KASSERT_EQ(ram.err, 0);
        ram.rf->mtd.flags |= MTD_FLAG_NO_ERASE;
        // The flag counts from the first open on.
        open_disk* od = disk_open(31, ram.rf->mtd.index, FMODE_READ | FMODE_WRITE);
        KASSERT_EQ(od->err, 0);
        memset(page, 0x5A, 512);
        KEXPECT_EQ(disk_io(od, WRITE, 1, page, 512), 0);
        KEXPECT_EQ(ramflash_block(ram.rf, 0)[512], 0x5A);
        KEXPECT_EQ(ram.rf->erases, 0u);
        disk_close(od);
    }
    free_page((unsigned long)page);
}

namespace {

int layer_releases;
int kt_readsect(mtd_blktrans_dev*, unsigned long, char* buf)
{
    memset(buf, 0x77, 512);
    return 0;
}
int kt_release(mtd_blktrans_dev*)
{
    layer_releases++;
    return 0;
}
void kt_add_mtd(mtd_blktrans_ops*, mtd_info*) {}
void kt_remove_dev(mtd_blktrans_dev* dev) { del_mtd_blktrans_dev(dev); }

// A read-only layer with partitions: letters in its disk names.
mtd_blktrans_ops kt_tr = {
    .name = "kttr",
    .major = 0,
    .part_bits = 1,
    .blksize = 512,
    .readsect = kt_readsect,
    .release = kt_release,
    .add_mtd = kt_add_mtd,
    .remove_dev = kt_remove_dev,
};

mtd_blktrans_dev* kt_add(mtd_info* mtd, int devnum, int* err)
{
    mtd_blktrans_dev* dev = static_cast<mtd_blktrans_dev*>(kzalloc(sizeof(mtd_blktrans_dev), GFP_KERNEL));
    dev->tr = &kt_tr;
    dev->mtd = mtd;
    dev->devnum = devnum;
    dev->size = 8;
    mutex_lock(&mtd_table_mutex);
    *err = add_mtd_blktrans_dev(dev);
    mutex_unlock(&mtd_table_mutex);
    if (*err) {
        kfree(dev);
        return nullptr;
    }
    return dev;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, mtdblock, framework_numbers_names_and_removal)
{
    reg_flash f("kt-tr");
    KASSERT_EQ(f.err, 0);
    KASSERT_EQ(register_mtd_blktrans(&kt_tr), 0);
    KEXPECT_GT(kt_tr.major, 0);
    KEXPECT_EQ(kt_tr.blkshift, 9);

    int err;
    mtd_blktrans_dev* d0 = kt_add(&f.rf->mtd, 0, &err);
    mtd_blktrans_dev* d1 = kt_add(&f.rf->mtd, 1, &err);
    mtd_blktrans_dev* d3 = kt_add(&f.rf->mtd, 3, &err);
    KASSERT_TRUE(d0 && d1 && d3);
    KEXPECT_TRUE(kt_add(&f.rf->mtd, 1, &err) == nullptr);
    KEXPECT_EQ(err, -EBUSY);
    // The first gap is filled.
    mtd_blktrans_dev* d2 = kt_add(&f.rf->mtd, -1, &err);
    KASSERT_TRUE(d2 != nullptr);
    KEXPECT_EQ(d2->devnum, 2);
    KEXPECT_STREQ(d2->disk->disk_name, "kttrc");
    mtd_blktrans_dev* d26 = kt_add(&f.rf->mtd, 26, &err);
    mtd_blktrans_dev* d701 = kt_add(&f.rf->mtd, 701, &err);
    KASSERT_TRUE(d26 && d701);
    KEXPECT_STREQ(d26->disk->disk_name, "kttraa");
    KEXPECT_STREQ(d701->disk->disk_name, "kttrzz");
    KEXPECT_TRUE(kt_add(&f.rf->mtd, 702, &err) == nullptr);
    KEXPECT_EQ(err, -EBUSY);

    // Without writesect the disk is read-only and writes fail.
    KEXPECT_TRUE(d0->disk->part0.policy);
    open_disk* od = disk_open(kt_tr.major, 0, FMODE_READ);
    KASSERT_EQ(od->err, 0);
    char* page = static_cast<char*>((void*)__get_free_page(GFP_KERNEL));
    KEXPECT_EQ(disk_io(od, READ, 2, page, 512), 0);
    KEXPECT_EQ(page[0], 0x77);
    KEXPECT_EQ(disk_io(od, WRITE, 2, page, 512), -EIO);
    KEXPECT_EQ(d0->disk->fops->ioctl(&od->bdev, od->mode, BLKFLSBUF, 0), 0);

    // Removed while open: the layer hears release once, requests fail.
    layer_releases = 0;
    gendisk* disk0 = d0->disk;
    mutex_lock(&mtd_table_mutex);
    del_mtd_blktrans_dev(d0);
    mutex_unlock(&mtd_table_mutex);
    KEXPECT_EQ(layer_releases, 1);
    KEXPECT_NE(disk_io(od, READ, 2, page, 512), 0);
    KEXPECT_EQ(disk0->fops->ioctl(&od->bdev, od->mode, BLKFLSBUF, 0), -ENXIO);
    KEXPECT_EQ(disk_close(od), 0);
    KEXPECT_EQ(layer_releases, 1);

    free_page((unsigned long)page);
    KEXPECT_EQ(deregister_mtd_blktrans(&kt_tr), 0);
}
