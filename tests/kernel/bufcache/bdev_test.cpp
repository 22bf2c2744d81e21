// Block-device records over a RAM test disk: lookups by number, special
// file and path, open counting of whole disks and partitions, exclusive
// claims, block sizes and sizes, capacity changes, syncing, dropping and
// walking the device caches, and freezing with and without a filesystem.
#include "blockfs.h"
#include "../fs/fs_test_util.h"
#include <drelm/blkdev.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/percpu.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/err.h>
#include <drelm/buffer_head.h>
#include <drelm/workqueue.h>
#include <drelm/writeback.h>

namespace {

// A partition record of the disk, as a partition scanner would add it.
hd_struct* add_test_partition(gendisk* disk, int partno, sector_t start, sector_t len)
{
    if (disk_expand_part_tbl(disk, partno))
        return nullptr;
    hd_struct* p = static_cast<hd_struct*>(kzalloc(sizeof(*p), GFP_KERNEL));
    p->dkstats = alloc_percpu(part_stats);
    seqcount_init(&p->nr_sects_seq);
    p->start_sect = start;
    p->nr_sects = len;
    p->partno = partno;
    p->policy = disk->part0.policy;
    device* pdev = part_to_dev(p);
    pdev->dev_class = &block_class;
    pdev->type = &part_type;
    pdev->parent = disk_to_dev(disk);
    device_initialize(pdev);
    char name[BDEVNAME_SIZE];
    dev_set_name(pdev, "%s", disk_name(disk, partno, name));
    if (blk_alloc_devt(p, &pdev->devt) || device_add(pdev))
        return nullptr;
    p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    hd_ref_init(p);
    rcu_assign_pointer(disk->part_tbl->part[partno], p);
    return p;
}

struct [[nodiscard]] opened_disk {
    ramdisk rd;
    bool ok;
    opened_disk(sector_t sectors, const char* name) { ok = ramdisk_create(&rd, sectors, true, name) == 0; }
    ~opened_disk() { ramdisk_destroy(&rd); }
    block_device* get(fmode_t mode, void* holder = nullptr) { return ramdisk_open(&rd, mode, holder); }
};

int holder_a, holder_b;

int visit_count;
block_device* visit_target;
void count_visit(block_device* bdev, void*)
{
    if (bdev == visit_target)
        visit_count++;
}

int test_fill_super(super_block* sb, void*, int)
{
    static const simple_file_desc files[] = {{"", nullptr, 0}};
    return simple_fill_super(sb, 0x6b746673, files);
}

dentry* test_bdev_mount(file_system_type* type, int flags, const char* dev_name, void* data)
{
    return mount_bdev(type, flags, dev_name, data, test_fill_super);
}

file_system_type test_bdev_fs = {.name = "ktfreezefs", .fs_flags = FS_REQUIRES_DEV, .mount = test_bdev_mount,
                                 .kill_sb = kill_block_super};

}  // namespace

KTEST_STAGE(KTEST_LATE, bdev, records_and_lookups)
{
    opened_disk d(64, "ktbd0");
    KASSERT_TRUE(d.ok);
    dev_t devt = disk_devt(d.rd.disk);
    block_device* a = bdget(devt);
    block_device* b = bdget(devt);
    KASSERT_NE(a, nullptr);
    KEXPECT_EQ(a, b);
    KEXPECT_EQ(a->bd_dev, devt);
    KEXPECT_EQ(a->bd_inode->i_rdev, devt);
    KEXPECT_EQ(I_BDEV(a->bd_inode), a);
    KEXPECT_EQ(a->bd_openers, 0);
    KEXPECT_EQ(a->bd_disk, nullptr);
    bdput(b);

    kernel_ds_guard ds;
    KEXPECT_EQ(PTR_ERR(lookup_bdev("")), -EINVAL);
    KEXPECT_EQ(PTR_ERR(lookup_bdev(nullptr)), -EINVAL);
    KEXPECT_EQ(PTR_ERR(lookup_bdev("/kt_no_such_node")), -ENOENT);
    KASSERT_EQ(sys_mknod("/kt_chrnode", S_IFCHR | 0600, new_encode_dev(MKDEV(1, 3))), 0);
    KEXPECT_EQ(PTR_ERR(lookup_bdev("/kt_chrnode")), -ENOTBLK);
    KASSERT_EQ(sys_mknod("/kt_blknode", S_IFBLK | 0600, new_encode_dev(devt)), 0);
    block_device* c = lookup_bdev("/kt_blknode");
    KEXPECT_EQ(c, a);
    if (!IS_ERR(c))
        bdput(c);

    // A special file opened once shares the record's page cache.
    block_device* e = blkdev_get_by_path("/kt_blknode", FMODE_READ, nullptr);
    KASSERT_EQ(e, a);
    KEXPECT_EQ(a->bd_openers, 1);
    KEXPECT_EQ(a->bd_disk, d.rd.disk);
    KEXPECT_EQ(a->bd_contains, a);
    KEXPECT_EQ(i_size_read(a->bd_inode), 64 * 512);
    // A write open of a read-only device by path is refused.
    set_disk_ro(d.rd.disk, 1);
    KEXPECT_EQ(PTR_ERR(blkdev_get_by_path("/kt_blknode", FMODE_READ | FMODE_WRITE, nullptr)), -EACCES);
    set_disk_ro(d.rd.disk, 0);
    blkdev_put(e, FMODE_READ);
    KEXPECT_EQ(a->bd_openers, 0);
    KEXPECT_EQ(a->bd_disk, nullptr);
    sys_unlink("/kt_chrnode");
    sys_unlink("/kt_blknode");
    bdput(a);
}

KTEST_STAGE(KTEST_LATE, bdev, whole_disk_opens_and_claims)
{
    opened_disk d(64, "ktbd1");
    KASSERT_TRUE(d.ok);
    // Registering the disk opened it once to look for partitions.
    unsigned opens = d.rd.driver_opens, releases = d.rd.driver_releases;
    block_device* bdev = d.get(FMODE_READ | FMODE_EXCL, &holder_a);
    KASSERT_NE(bdev, nullptr);
    // A whole disk's claim counts twice: once for itself, once as the disk.
    KEXPECT_EQ(bdev->bd_holders, 2);
    KEXPECT_EQ(bdev->bd_holder, &holder_a);
    KEXPECT_EQ(d.get(FMODE_READ | FMODE_EXCL, &holder_b), nullptr);
    KEXPECT_EQ(d.get(FMODE_READ | FMODE_EXCL, &holder_a), bdev);
    KEXPECT_EQ(bdev->bd_holders, 4);
    KEXPECT_EQ(d.get(FMODE_READ), bdev);
    KEXPECT_EQ(bdev->bd_openers, 3);
    // The driver hears of every open and close of a whole disk.
    KEXPECT_EQ(d.rd.driver_opens, opens + 3);
    blkdev_put(bdev, FMODE_READ);
    blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
    KEXPECT_EQ(bdev->bd_holders, 2);
    blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
    KEXPECT_EQ(bdev->bd_holders, 0);
    KEXPECT_EQ(bdev->bd_holder, nullptr);
    KEXPECT_EQ(d.rd.driver_releases, releases + 3);
    bdev = d.get(FMODE_READ | FMODE_EXCL, &holder_b);
    KASSERT_NE(bdev, nullptr);
    blkdev_put(bdev, FMODE_READ | FMODE_EXCL);
}

KTEST_STAGE(KTEST_LATE, bdev, partitions_open_their_disk)
{
    opened_disk d(64, "ktbd2");
    KASSERT_TRUE(d.ok);
    gendisk* disk = d.rd.disk;
    hd_struct* p1 = add_test_partition(disk, 1, 8, 16);
    hd_struct* p2 = add_test_partition(disk, 2, 24, 16);
    KASSERT_TRUE(p1 && p2);
    for (unsigned long off = 0; off < 64 * 512; off++)
        d.rd.data[off] = blockfs_pattern(off);
    block_device* whole = bdget_disk(disk, 0);
    KASSERT_NE(whole, nullptr);
    unsigned opens = d.rd.driver_opens;

    // The first open of a partition opens its disk once, whatever the
    // number of opens of the partition.
    block_device* part = blkdev_get_by_dev(part_devt(p1), FMODE_READ, nullptr);
    KASSERT_TRUE(!IS_ERR(part));
    KEXPECT_EQ(blkdev_get_by_dev(part_devt(p1), FMODE_READ, nullptr), part);
    KEXPECT_EQ(part->bd_openers, 2);
    KEXPECT_EQ(part->bd_contains, whole);
    KEXPECT_EQ(part->bd_part, p1);
    KEXPECT_EQ(whole->bd_openers, 1);
    KEXPECT_EQ(whole->bd_part_count, 1u);
    KEXPECT_EQ(d.rd.driver_opens, opens + 1);
    KEXPECT_EQ(i_size_read(part->bd_inode), 16 * 512);

    // A partition's blocks are the disk's blocks after its start.
    KASSERT_EQ(set_blocksize(part, 512), 0);
    buffer_head* bh = __bread(part, 1, 512);
    KASSERT_NE(bh, nullptr);
    KEXPECT_EQ((unsigned char)bh->b_data[0], blockfs_pattern(9 * 512));
    brelse(bh);
    KEXPECT_EQ(__bread(part, 16, 512), nullptr);

    // Claims: a claimed partition marks its disk, which another holder
    // then cannot claim; another partition of it can be.
    block_device* pa = blkdev_get_by_dev(part_devt(p1), FMODE_READ | FMODE_EXCL, &holder_a);
    KASSERT_EQ(pa, part);
    KEXPECT_EQ(part->bd_holder, &holder_a);
    KEXPECT_NE(whole->bd_holder, nullptr);
    KEXPECT_NE(whole->bd_holder, &holder_a);
    KEXPECT_EQ(whole->bd_holders, 1);
    KEXPECT_EQ(PTR_ERR(blkdev_get_by_dev(disk_devt(disk), FMODE_READ | FMODE_EXCL, &holder_b)), -EBUSY);
    KEXPECT_EQ(PTR_ERR(blkdev_get_by_dev(part_devt(p1), FMODE_READ | FMODE_EXCL, &holder_b)), -EBUSY);
    block_device* pb = blkdev_get_by_dev(part_devt(p2), FMODE_READ | FMODE_EXCL, &holder_b);
    KASSERT_TRUE(!IS_ERR(pb));
    KEXPECT_EQ(whole->bd_holders, 2);
    KEXPECT_EQ(whole->bd_part_count, 2u);
    blkdev_put(pb, FMODE_READ | FMODE_EXCL);
    blkdev_put(pa, FMODE_READ | FMODE_EXCL);
    KEXPECT_EQ(whole->bd_holders, 0);
    KEXPECT_EQ(whole->bd_holder, nullptr);

    // The last close of the partition closes the disk after it.
    blkdev_put(part, FMODE_READ);
    KEXPECT_EQ(whole->bd_openers, 1);
    blkdev_put(part, FMODE_READ);
    KEXPECT_EQ(whole->bd_openers, 0);
    KEXPECT_EQ(whole->bd_part_count, 0u);
    KEXPECT_EQ(d.rd.driver_releases, d.rd.driver_opens);
    bdput(whole);

    // An empty partition cannot be opened.
    part_nr_sects_write(p2, 0);
    KEXPECT_EQ(PTR_ERR(blkdev_get_by_dev(part_devt(p2), FMODE_READ, nullptr)), -ENXIO);
    delete_partition(disk, 2);
    delete_partition(disk, 1);
}

KTEST_STAGE(KTEST_LATE, bdev, sizes_and_capacity_changes)
{
    opened_disk d(64, "ktbd3");
    KASSERT_TRUE(d.ok);
    block_device* bdev = d.get(FMODE_READ | FMODE_WRITE);
    KASSERT_NE(bdev, nullptr);

    // The soft block size is the largest power of two up to a page that
    // divides the size, never below the logical block size.
    struct {
        loff_t size;
        unsigned bsize;
    } const sizes[] = {{1000000000000ll, 4096}, {512 * 7, 512}, {1536 * 2, 1024}, {8192, 4096}};
    for (const auto& c : sizes) {
        bd_set_size(bdev, c.size);
        KEXPECT_EQ(bdev->bd_block_size, c.bsize);
        KEXPECT_EQ(1u << bdev->bd_inode->i_blkbits, c.bsize);
    }
    bd_set_size(bdev, 64 * 512);

    // The same block size keeps the cache; another drops it.
    KASSERT_EQ(set_blocksize(bdev, 1024), 0);
    buffer_head* bh = __bread(bdev, 2, 1024);
    KASSERT_NE(bh, nullptr);
    brelse(bh);
    address_space* mapping = bdev->bd_inode->i_mapping;
    KEXPECT_EQ(mapping->a_nrpages, 1ul);
    KEXPECT_EQ(set_blocksize(bdev, 1024), 0);
    KEXPECT_EQ(mapping->a_nrpages, 1ul);
    KEXPECT_EQ(set_blocksize(bdev, 2048), 0);
    KEXPECT_EQ(mapping->a_nrpages, 0ul);
    KEXPECT_EQ(set_blocksize(bdev, 3072), -EINVAL);
    KEXPECT_EQ(set_blocksize(bdev, 256), -EINVAL);

    // A capacity change reaches the device's size and marks the partition
    // table for re-reading; revalidation clears the mark.
    set_capacity(d.rd.disk, 128);
    check_disk_size_change(d.rd.disk, bdev);
    KEXPECT_EQ(i_size_read(bdev->bd_inode), 65536);
    KEXPECT_EQ(bdev->bd_invalidated, 1);
    KEXPECT_EQ(revalidate_disk(d.rd.disk), 0);
    KEXPECT_EQ(bdev->bd_invalidated, 0);
    set_capacity(d.rd.disk, 64);
    revalidate_disk(d.rd.disk);
    KEXPECT_EQ(i_size_read(bdev->bd_inode), 32768);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

KTEST_STAGE(KTEST_LATE, bdev, syncing_dropping_and_walking_caches)
{
    opened_disk d(64, "ktbd4");
    KASSERT_TRUE(d.ok);
    block_device* bdev = d.get(FMODE_READ | FMODE_WRITE);
    KASSERT_NE(bdev, nullptr);
    KASSERT_EQ(set_blocksize(bdev, 1024), 0);
    address_space* mapping = bdev->bd_inode->i_mapping;

    buffer_head* dirty = __bread(bdev, 1, 1024);
    buffer_head* clean = __bread(bdev, 9, 1024);
    KASSERT_TRUE(dirty && clean);
    memset(dirty->b_data, 0x24, 1024);
    mark_buffer_dirty(dirty);
    brelse(dirty);
    brelse(clean);
    invalidate_bh_lrus();
    KEXPECT_EQ(mapping->a_nrpages, 2ul);
    KEXPECT_GE(nr_blockdev_pages(), 2ul);
    visit_target = bdev;
    visit_count = 0;
    iterate_bdevs(count_visit, nullptr);
    KEXPECT_EQ(visit_count, 1);

    // Dropping the clean cache keeps the dirty page.
    invalidate_bdev(bdev);
    KEXPECT_EQ(mapping->a_nrpages, 1ul);
    KEXPECT_EQ(d.rd.data[1024], 0);
    KEXPECT_EQ(sync_blockdev(bdev), 0);
    KEXPECT_EQ((unsigned char)d.rd.data[1024], 0x24);
    KEXPECT_EQ(fsync_bdev(bdev), 0);

    // Killing the cache drops everything.
    kill_bdev(bdev);
    KEXPECT_EQ(mapping->a_nrpages, 0ul);
    visit_count = 0;
    iterate_bdevs(count_visit, nullptr);
    KEXPECT_EQ(visit_count, 0);

    // A flush of a device without a write cache succeeds at once.
    KEXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), 0);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

namespace {

block_device* walk_target;
block_device* walk_drops;

// Drops the last reference of another device's record when called on the
// target, as a task closing that device could while the walk has the list
// unlocked.
void drop_on_visit(block_device* bdev, void*)
{
    if (bdev != walk_target)
        return;
    visit_count++;
    if (walk_drops)
        bdput(walk_drops);
    walk_drops = nullptr;
}

}  // namespace

// The walk over the device records calls with the list unlocked; a record
// after the current one may be freed meanwhile, and the walk must go on
// from the record it holds, not from that one.
KTEST_STAGE(KTEST_LATE, bdev, walk_goes_on_past_a_record_freed_by_the_call)
{
    int major = register_blkdev(0, "kt-walk");
    KASSERT_TRUE(major > 0);
    // New records go to the front of the list: the walk meets second, then
    // first.  Only second has a cache, so only it is called on.
    block_device* first = bdget(MKDEV(major, 0));
    block_device* second = bdget(MKDEV(major, 1));
    KASSERT_TRUE(first && second);
    page* pg = find_or_create_page(second->bd_inode->i_mapping, 0, GFP_KERNEL);
    KASSERT_NE(pg, nullptr);
    unlock_page(pg);
    page_cache_release(pg);

    walk_target = second;
    walk_drops = first;
    visit_count = 0;
    iterate_bdevs(drop_on_visit, nullptr);
    KEXPECT_EQ(visit_count, 1);
    KEXPECT_EQ(walk_drops, nullptr);
    if (walk_drops)
        bdput(walk_drops);
    bdput(second);
    unregister_blkdev(major, "kt-walk");
}

KTEST_STAGE(KTEST_LATE, bdev, freezing)
{
    opened_disk d(256, "ktbd5");
    KASSERT_TRUE(d.ok);
    block_device* bdev = bdget_disk(d.rd.disk, 0);
    KASSERT_NE(bdev, nullptr);

    // Without a filesystem: counted, nothing to freeze.
    KEXPECT_EQ(freeze_bdev(bdev), nullptr);
    KEXPECT_EQ(freeze_bdev(bdev), nullptr);
    KEXPECT_EQ(bdev->bd_fsfreeze_count, 2);
    KEXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
    KEXPECT_EQ(thaw_bdev(bdev, nullptr), 0);
    KEXPECT_EQ(thaw_bdev(bdev, nullptr), -EINVAL);

    // With a filesystem mounted from the device: frozen by the first
    // freeze, thawed by the last thaw.
    kernel_ds_guard ds;
    KASSERT_EQ(register_filesystem(&test_bdev_fs), 0);
    KASSERT_EQ(sys_mknod("/kt_freezedev", S_IFBLK | 0600, new_encode_dev(disk_devt(d.rd.disk))), 0);
    sys_mkdir("/kt_freezemnt", 0755);
    KASSERT_EQ(sys_mount("/kt_freezedev", "/kt_freezemnt", "ktfreezefs", 0, nullptr), 0);
    KEXPECT_EQ(bdev->bd_holders, 2);
    super_block* sb = bdev->bd_super;
    KASSERT_NE(sb, nullptr);
    KEXPECT_EQ(sb->s_bdev, bdev);
    KEXPECT_EQ(freeze_bdev(bdev), sb);
    KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KEXPECT_EQ(freeze_bdev(bdev), sb);
    KEXPECT_EQ(thaw_bdev(bdev, sb), 0);
    KEXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KEXPECT_EQ(thaw_bdev(bdev, sb), 0);
    KEXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);

    // The emergency thaw thaws every level of freezing, from its work item.
    KEXPECT_EQ(freeze_bdev(bdev), sb);
    KEXPECT_EQ(freeze_bdev(bdev), sb);
    emergency_thaw_all();
    flush_scheduled_work();
    KEXPECT_EQ(bdev->bd_fsfreeze_count, 0);
    KEXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);

    // A read-only device takes no read-write remount.
    KEXPECT_EQ(sys_mount("/kt_freezedev", "/kt_freezemnt", "ktfreezefs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    set_disk_ro(d.rd.disk, 1);
    KEXPECT_EQ(sys_mount("/kt_freezedev", "/kt_freezemnt", "ktfreezefs", MS_REMOUNT, nullptr), -EACCES);
    KEXPECT_TRUE(sb->s_flags & MS_RDONLY);
    set_disk_ro(d.rd.disk, 0);
    KEXPECT_EQ(sys_mount("/kt_freezedev", "/kt_freezemnt", "ktfreezefs", MS_REMOUNT, nullptr), 0);
    KEXPECT_FALSE(sb->s_flags & MS_RDONLY);
    KEXPECT_EQ(sys_umount("/kt_freezemnt", 0), 0);
    KEXPECT_EQ(bdev->bd_holders, 0);
    KEXPECT_EQ(bdev->bd_openers, 0);
    sys_rmdir("/kt_freezemnt");
    sys_unlink("/kt_freezedev");
    unregister_filesystem(&test_bdev_fs);
    bdput(bdev);
}

// Completes the requests the disk parked once there are some, from a
// work item: a write-back that ends while fsync already waits for it.
struct [[nodiscard]] late_completion {
    delayed_work work;
    ramdisk* rd;
    static void run(work_struct* w)
    {
        late_completion* lc = container_of(w, late_completion, work.work);
        bool any = lc->rd->nr_parked;
        ramdisk_finish_parked(lc->rd, 0);
        if (!any)
            schedule_delayed_work(&lc->work, 1);
    }
    late_completion(ramdisk* r, sector_t sector) : rd(r)
    {
        rd->park = true;
        rd->park_sector = sector;
        INIT_DELAYED_WORK(&work, run);
        schedule_delayed_work(&work, 1);
    }
    ~late_completion()
    {
        cancel_delayed_work_sync(&work);
        rd->park = false;
        ramdisk_finish_parked(rd, 0);
    }
};

// A sector that fails to read is repaired by writing it through the device
// file: a write covering whole blocks needs none of the old contents, and
// once it succeeds the earlier read error no longer fails write-back.
KTEST_STAGE(KTEST_LATE, bdev, rewriting_an_unreadable_sector)
{
    opened_disk d(64, "ktbd6");
    KASSERT_TRUE(d.ok);
    block_device* bdev = d.get(FMODE_READ | FMODE_WRITE);
    KASSERT_NE(bdev, nullptr);
    kernel_ds_guard ds;
    KASSERT_EQ(sys_mknod("/kt_rewritedev", S_IFBLK | 0600, new_encode_dev(disk_devt(d.rd.disk))), 0);
    file* f = filp_open("/kt_rewritedev", O_RDWR, 0);
    KASSERT_FALSE(IS_ERR(f));
    address_space* mapping = bdev->bd_inode->i_mapping;

    static char buf[4096], fill[4096];
    memset(fill, 0x5c, sizeof(fill));
    // Sector 16 is unreadable: the first of page 2, of its 1024-byte block
    // 8 and of its 512-byte block 16.
    static const struct {
        unsigned blocksize;
        loff_t pos;
        size_t len;
        bool whole_blocks;
    } cases[] = {
        {4096, 8192, 4096, true},  {1024, 8192, 1024, true},  {1024, 8192, 4096, true},
        {512, 8192, 512, true},    {512, 8192, 1536, true},   {4096, 8192, 512, false},
        {1024, 8192, 512, false},  {1024, 8704, 1024, false}, {4096, 9216, 3072, false},
    };
    for (const auto& c : cases) {
        KASSERT_EQ(set_blocksize(bdev, c.blocksize), 0);
        kill_bdev(bdev);
        memset(d.rd.data, 0x11, 64 * 512);
        d.rd.fail_from = 16;
        d.rd.fail_to = 17;
        d.rd.fail_reads_only = true;
        errseq_t since = filemap_sample_wb_err(mapping);

        loff_t pos = 8192;
        KEXPECT_EQ(vfs_read(f, buf, 4096, &pos), -EIO);
        pos = c.pos;
        if (!c.whole_blocks) {
            // A write that leaves part of a block needs that block read.
            KEXPECT_EQ(vfs_write(f, fill, c.len, &pos), -EIO);
            KEXPECT_EQ((unsigned char)d.rd.data[c.pos], 0x11);
            continue;
        }
        d.rd.nr_log = 0;
        KEXPECT_EQ(vfs_write(f, fill, c.len, &pos), (ssize_t)c.len);
        // Nothing the write covers was read.
        for (unsigned k = 0; k < d.rd.nr_log; k++)
            if (!(d.rd.log[k].flags & REQ_WRITE))
                KEXPECT_TRUE(d.rd.log[k].sector >= (sector_t)(c.pos + c.len) / 512 ||
                             d.rd.log[k].sector + d.rd.log[k].sectors <= (sector_t)c.pos / 512);
        {
            late_completion lc(&d.rd, 16);
            KEXPECT_EQ(vfs_fsync(f, 0), 0);
        }
        KEXPECT_EQ(filemap_check_wb_err(mapping, since), 0);
        KEXPECT_MEMEQ(d.rd.data + c.pos, fill, c.len);

        // The rewritten sector reads again; the rest of the page is what
        // the disk held.
        d.rd.fail_from = d.rd.fail_to = 0;
        kill_bdev(bdev);
        pos = 8192;
        KEXPECT_EQ(vfs_read(f, buf, 4096, &pos), 4096);
        KEXPECT_MEMEQ(buf, fill, c.len);
        if (c.len < 4096)
            KEXPECT_EQ((unsigned char)buf[c.len], 0x11);
    }

    // A write that really fails after the overwrite is still reported,
    // once; so is one that failed before it and was not yet collected.
    KASSERT_EQ(set_blocksize(bdev, 4096), 0);
    kill_bdev(bdev);
    d.rd.fail_from = 16;
    d.rd.fail_to = 17;
    d.rd.fail_reads_only = false;
    loff_t pos = 8192;
    KEXPECT_EQ(vfs_read(f, buf, 4096, &pos), -EIO);
    pos = 8192;
    KEXPECT_EQ(vfs_write(f, fill, 4096, &pos), 4096);
    KEXPECT_EQ(vfs_fsync(f, 0), -EIO);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);

    pos = 8192;
    KEXPECT_EQ(vfs_write(f, fill, 4096, &pos), 4096);
    KEXPECT_EQ(filemap_fdatawrite(mapping), 0);
    d.rd.fail_from = d.rd.fail_to = 0;
    pos = 8192;
    KEXPECT_EQ(vfs_write(f, fill, 4096, &pos), 4096);
    KEXPECT_EQ(vfs_fsync(f, 0), -EIO);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT_MEMEQ(d.rd.data + 8192, fill, 4096);

    filp_close(f, nullptr);
    sys_unlink("/kt_rewritedev");
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}
