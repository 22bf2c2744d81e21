// Disks: the major registry, naming, partition-table growth, device numbers
// with the extended major, registration with lookups and statistics, and
// the queue's references during tear-down.
#include "ramdisk.h"
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/seq_file.h>
#include <drelm/kdev_t.h>
#include <drelm/mm.h>

KTEST_STAGE(KTEST_LATE, blk_genhd, major_registry)
{
    // A dynamic major comes from the top of the free chain indexes.
    int m = register_blkdev(0, "kt-dyn");
    KASSERT_TRUE(m > 0);
    KEXPECT_LE(m, 254);
    KEXPECT_EQ(register_blkdev(m, "kt-again"), -EBUSY);

    // Major 300 shares chain 45 with major 45.
    KEXPECT_EQ(register_blkdev(300, "kt-300"), 0);
    KEXPECT_EQ(register_blkdev(300, "kt-300b"), -EBUSY);

    char* buf = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    seq_file sf;
    memset(&sf, 0, sizeof(sf));
    sf.seq_buf = buf;
    sf.seq_size = PAGE_SIZE;
    blkdev_show(&sf, 45);
    KEXPECT_TRUE(strstr(buf, "300 kt-300\n") != nullptr);

    // A wrong name leaves the record in place.
    unregister_blkdev(300, "kt-other");
    KEXPECT_EQ(register_blkdev(300, "kt-300b"), -EBUSY);
    unregister_blkdev(300, "kt-300");
    KEXPECT_EQ(register_blkdev(300, "kt-300b"), 0);
    unregister_blkdev(300, "kt-300b");
    unregister_blkdev(m, "kt-dyn");
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, blk_genhd, names_tables_and_numbers)
{
    struct {
        const char* disk;
        int partno;
        const char* expect;
    } const names[] = {
        {"sda", 1, "sda1"},
        {"sdb", 2, "sdb2"},
        {"mmcblk0", 2, "mmcblk0p2"},
        {"loop0", 1, "loop0p1"},
        {"sda", 0, "sda"},
    };
    gendisk* disk = alloc_disk(16);
    KASSERT_TRUE(disk != nullptr);
    char buf[BDEVNAME_SIZE];
    for (const auto& c : names) {
        strlcpy(disk->disk_name, c.disk, sizeof(disk->disk_name));
        KEXPECT_STREQ(disk_name(disk, c.partno, buf), c.expect);
    }
    KEXPECT_STREQ(__bdevname(MKDEV(8, 17), buf), "unknown-block(8,17)");

    // Sixteen minors hold partitions 0 to 15 only, unless the disk may use
    // the extended major.
    KEXPECT_EQ(disk_expand_part_tbl(disk, 15), 0);
    KEXPECT_EQ(disk->part_tbl->len, 16);
    KEXPECT_EQ(disk_expand_part_tbl(disk, 16), -EINVAL);
    disk->flags |= GENHD_FL_EXT_DEVT;
    KEXPECT_EQ(disk_expand_part_tbl(disk, 255), 0);
    KEXPECT_EQ(disk_expand_part_tbl(disk, 256), -EINVAL);
    KEXPECT_TRUE(disk->part_tbl->part[0] == &disk->part0);

    // Partition numbers past the minors take the extended major.
    disk->major = 8;
    disk->first_minor = 16;
    hd_struct part;
    memset(&part, 0, sizeof(part));
    part.__dev.parent = disk_to_dev(disk);
    dev_t devt;
    part.partno = 3;
    KEXPECT_EQ(blk_alloc_devt(&part, &devt), 0);
    KEXPECT_EQ(devt, MKDEV(8, 19));
    part.partno = 20;
    KEXPECT_EQ(blk_alloc_devt(&part, &devt), 0);
    KEXPECT_EQ(MAJOR(devt), BLOCK_EXT_MAJOR);
    blk_free_devt(devt);
    put_disk(disk);
}

KTEST_STAGE(KTEST_LATE, blk_genhd, registered_disk_lookups_and_statistics)
{
    ramdisk* rd = static_cast<ramdisk*>(kzalloc(sizeof(ramdisk), GFP_KERNEL));
    KASSERT_TRUE(rd != nullptr);
    KASSERT_EQ(ramdisk_create(rd, 128, true, "ktdisk"), 0);
    gendisk* disk = rd->disk;
    KEXPECT_TRUE(disk->flags & GENHD_FL_UP);
    // Registration ended the queue's initial bypass.
    KEXPECT_FALSE(blk_queue_bypass(rd->q));
    dev_t devt = disk_devt(disk);
    KEXPECT_NE(devt, (dev_t)0);

    int partno = -1;
    gendisk* found = get_gendisk(devt, &partno);
    KEXPECT_TRUE(found == disk);
    KEXPECT_EQ(partno, 0);
    if (found)
        put_disk(found);
    KEXPECT_EQ(blk_lookup_devt("ktdisk", 0), devt);
    KEXPECT_EQ(blk_lookup_devt("ktdisk", 2), devt + 2);
    KEXPECT_EQ(blk_lookup_devt("nosuchdisk", 0), (dev_t)0);

    // I/O is counted on the whole disk (registration read the partition
    // table already).
    unsigned reads = part_stat_read(&disk->part0, ios[0]);
    unsigned read_sectors = part_stat_read(&disk->part0, sectors[0]);
    char* buf = static_cast<char*>(kzalloc(2048, GFP_KERNEL));
    KEXPECT_EQ(ramdisk_submit_wait(rd, WRITE, 0, buf, 2048), 0);
    KEXPECT_EQ(ramdisk_submit_wait(rd, READ, 0, buf, 1024), 0);
    KEXPECT_EQ(part_stat_read(&disk->part0, ios[1]), 1u);
    KEXPECT_EQ(part_stat_read(&disk->part0, sectors[1]), 4u);
    KEXPECT_EQ(part_stat_read(&disk->part0, ios[0]), reads + 1);
    KEXPECT_EQ(part_stat_read(&disk->part0, sectors[0]), read_sectors + 2);
    KEXPECT_EQ(part_in_flight(&disk->part0), 0);

    set_disk_ro(disk, 1);
    KEXPECT_EQ(bdev_read_only(&rd->bdev), 1);
    set_disk_ro(disk, 0);
    KEXPECT_EQ(bdev_read_only(&rd->bdev), 0);

    // After deletion the number is free and the disk cannot be found.
    del_gendisk(disk);
    KEXPECT_FALSE(disk->flags & GENHD_FL_UP);
    partno = -1;
    found = get_gendisk(devt, &partno);
    KEXPECT_TRUE(found == nullptr);
    if (found)
        put_disk(found);
    ramdisk_destroy(rd);
    kfree(rd);
    kfree(buf);
}

KTEST_STAGE(KTEST_LATE, blk_genhd, queue_references_and_cleanup)
{
    request_queue* q = blk_init_queue([](request_queue*) {}, nullptr);
    KASSERT_TRUE(q != nullptr);
    KEXPECT_EQ(q->queue_flags & QUEUE_FLAG_DEFAULT, QUEUE_FLAG_DEFAULT);
    KEXPECT_TRUE(blk_queue_bypass(q));
    KEXPECT_EQ(q->sg_reserved_size, 0x7fffffffu);
    KEXPECT_TRUE(blk_get_queue(q));
    blk_put_queue(q);

    // A queue that never saw a request is torn down at once; a reference
    // taken before keeps the record until it is dropped.
    KEXPECT_TRUE(blk_get_queue(q));
    blk_cleanup_queue(q);
    KEXPECT_TRUE(blk_queue_dead(q));
    KEXPECT_FALSE(blk_get_queue(q));
    KEXPECT_TRUE(blk_get_request(q, READ, GFP_KERNEL) == nullptr);
    blk_put_queue(q);
}
