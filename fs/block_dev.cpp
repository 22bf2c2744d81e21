// Block-device records: the "bdev" pseudo-filesystem whose inodes carry
// each device's page cache, lookup by number, special file or path, the
// open and close engines with whole-disk and partition counting, the
// exclusive-claim protocol, and the links between a claimed device and a
// disk stacked on it.
#include <drelm/blkdev.h>
#include <drelm/buffer_head.h>
#include <drelm/fs.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/pagemap.h>
#include <drelm/writeback.h>
#include <drelm/backing-dev.h>
#include <drelm/slab.h>
#include <drelm/module.h>
#include <drelm/sysfs.h>
#include <drelm/sched.h>
#include <drelm/wait.h>
#include <drelm/err.h>
#include <drelm/bug.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "internal.h"

// Keeps one reference-counted record per device number, found or made by bdget, and counts the
// opens and exclusive claims on it. bd_acquire ties a device special file to its record, after
// which the file uses the record's page cache. blkdev_get and blkdev_put add the claim step around
// the counting engines __blkdev_get and __blkdev_put, and opening a partition recurses once into
// its whole disk. A record's bd_mutex guards its open state, while bdev_lock guards claims, the
// list of records and the special-file links. A partition's mutex is taken before its whole
// disk's, and bdev_lock inside them.
constexpr unsigned long BDEVFS_MAGIC = 0x62646576;

// The record and its pseudo-filesystem inode live in one object.
struct bdev_inode {
    block_device bdev;
    inode vfs_inode;
};

static DEFINE_SPINLOCK(bdev_lock);
static LIST_HEAD(all_bdevs);
static kmem_cache* bdev_cachep;
super_block* blockdev_superblock;

// The argument must be an inode allocated by this pseudo-filesystem. For a special file's own
// inode on another filesystem, container_of would step back into unrelated memory.
static bdev_inode* BDEV_I(inode* i) { return container_of(i, bdev_inode, vfs_inode); }

block_device* I_BDEV(inode* i)
{
    return &BDEV_I(i)->bdev;
}

// Null is accepted so that the error path of an open can call this before a partition was found.
static void disk_put_part(hd_struct* part)
{
    if (part)
        put_device(part_to_dev(part));
}

// ---------------------------------------------------------------------------
// The pseudo-filesystem.

static inode* bdev_alloc_inode(super_block*)
{
    bdev_inode* ei = static_cast<bdev_inode*>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    return &ei->vfs_inode;
}

static void bdev_i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(bdev_cachep, BDEV_I(i));
}

static void bdev_destroy_inode(inode* i)
{
    // The object is freed after an RCU grace period, so a lockless reader that still sees the
    // inode does not touch freed memory. The record shares the object and lives just as long.
    call_rcu(&i->i_rcu, bdev_i_callback);
}

// Runs once per object of the cache, not per allocation.
static void init_once(void* foo)
{
    bdev_inode* ei = static_cast<bdev_inode*>(foo);
    block_device* bdev = &ei->bdev;
    // A freed object comes back from the cache with its fields as the last user left them. bdget
    // resets some of them; others, such as bd_openers and bd_holders, rely on balanced closes
    // having brought them back to zero.
    memset(bdev, 0, sizeof(*bdev));
    mutex_init(&bdev->bd_mutex);
    INIT_LIST_HEAD(&bdev->bd_inodes);
    INIT_LIST_HEAD(&bdev->bd_list);
    INIT_LIST_HEAD(&bdev->bd_holder_disks);
    inode_init_once(&ei->vfs_inode);
    mutex_init(&bdev->bd_fsfreeze_mutex);
}

// Unlinks a device special file from its record; bdev_lock held.
static void __bd_forget(inode* i)
{
    // list_del_init leaves the entry usable, so a later bd_acquire can link the inode again.
    // Pointing i_mapping back at i_data takes the inode off the device's page cache.
    list_del_init(&i->i_devices);
    i->i_bdev = nullptr;
    i->i_mapping = &i->i_data;
}

static void bdev_evict_inode(inode* i)
{
    block_device* bdev = &BDEV_I(i)->bdev;
    // Pages and buffers go before clear_inode, which expects an inode with an empty mapping.
    truncate_inode_pages(&i->i_data, 0);
    invalidate_inode_buffers(i);
    clear_inode(i);
    spin_lock_guard g(&bdev_lock);
    // __bd_forget takes the first entry off the list, so each round sees a new head and the loop
    // ends.
    while (!list_empty(&bdev->bd_inodes))
        __bd_forget(list_entry(bdev->bd_inodes.next, inode, i_devices));
    list_del_init(&bdev->bd_list);
}

static const super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .destroy_inode = bdev_destroy_inode,
    .dirty_inode = nullptr,
    .write_inode = nullptr,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .put_super = nullptr,
    .sync_fs = nullptr,
    .freeze_fs = nullptr,
    .unfreeze_fs = nullptr,
    .statfs = simple_statfs,
    .remount_fs = nullptr,
    .umount_begin = nullptr,
    .show_options = nullptr,
    .show_devname = nullptr,
    .show_path = nullptr,
    .show_stats = nullptr,
    .bdev_try_to_free_page = nullptr,
    .nr_cached_objects = nullptr,
    .free_cached_objects = nullptr,
};

static dentry* bd_mount(file_system_type* fs_type, int, const char*, void*)
{
    return mount_pseudo(fs_type, "bdev:", &bdev_sops, nullptr, BDEVFS_MAGIC);
}

static constinit file_system_type bd_type = {
    .name = "bdev",
    .fs_flags = 0,
    .mount = bd_mount,
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

void __init bdev_cache_init(void)
{
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
                                    init_once);
    if (register_filesystem(&bd_type))
        panic("Cannot register bdev pseudo-fs");
    vfsmount* bd_mnt = kern_mount(&bd_type);
    if (IS_ERR(bd_mnt))
        panic("Cannot create bdev pseudo-fs");
    // bdget looks records up in this superblock, so no device can be found or opened before this
    // assignment.
    blockdev_superblock = bd_mnt->mnt_sb;
}

// ---------------------------------------------------------------------------
// Records and references.

static unsigned long hash(dev_t dev)
{
    // Different devices may collide: 8:1 and 7:2 both give 9. That costs only time, because
    // bdev_test compares the full number.
    return MAJOR(dev) + MINOR(dev);
}

static int bdev_test(inode* i, void* data)
{
    return BDEV_I(i)->bdev.bd_dev == *static_cast<dev_t*>(data);
}

static int bdev_set(inode* i, void* data)
{
    // iget5_locked calls this with its hash lock held, before the new inode can be found, so a
    // racing lookup never compares an unset number. For the same reason it must not sleep.
    BDEV_I(i)->bdev.bd_dev = *static_cast<dev_t*>(data);
    return 0;
}

// Returns the record with a reference that the caller gives back with bdput, or null if no inode
// could be had. Of several racing callers for one number, one sees I_NEW and fills the record in
// while the others wait and then share it.
block_device* bdget(dev_t dev)
{
    inode* i = iget5_locked(blockdev_superblock, hash(dev), bdev_test, bdev_set, &dev);
    if (!i)
        return nullptr;

    block_device* bdev = &BDEV_I(i)->bdev;
    if (i->i_state & I_NEW) {
        bdev->bd_contains = nullptr;
        bdev->bd_super = nullptr;
        bdev->bd_inode = i;
        bdev->bd_block_size = 1u << i->i_blkbits;
        bdev->bd_part_count = 0;
        bdev->bd_invalidated = 0;
        i->i_mode = S_IFBLK;
        i->i_rdev = dev;
        i->i_bdev = bdev;
        i->i_data.a_ops = &def_blk_aops;
        mapping_set_gfp_mask(&i->i_data, GFP_USER);
        // The default backing device serves until the first open switches to the disk's own; the
        // last close switches back.
        i->i_data.a_bdi = &default_backing_dev_info;
        spin_lock(&bdev_lock);
        list_add(&bdev->bd_list, &all_bdevs);
        spin_unlock(&bdev_lock);
        // This comes last because waiting callers use the record as soon as they are woken.
        unlock_new_inode(i);
    }
    return bdev;
}

block_device* bdgrab(block_device* bdev)
{
    // The caller must already hold a reference: ihold raises a live count and cannot rescue a
    // record that is being evicted.
    ihold(bdev->bd_inode);
    return bdev;
}

void bdput(block_device* bdev)
{
    iput(bdev->bd_inode);
}

// Gives the caller one reference. The call that makes the link takes a second one, which belongs
// to i_bdev and is dropped by bd_forget, so the record stays while a special file points at it.
block_device* bd_acquire(inode* i)
{
    spin_lock(&bdev_lock);
    block_device* bdev = i->i_bdev;
    if (bdev) {
        // Taking the reference under bdev_lock keeps bd_forget from cutting the link and dropping
        // its reference between the read of i_bdev and this line.
        ihold(bdev->bd_inode);
        spin_unlock(&bdev_lock);
        return bdev;
    }
    spin_unlock(&bdev_lock);

    // bdget may sleep, so it runs without the spinlock, and the link has to be tested again
    // afterwards.
    bdev = bdget(i->i_rdev);
    if (bdev) {
        spin_lock(&bdev_lock);
        // Another opener may have linked the file meanwhile.
        if (!i->i_bdev) {
            ihold(bdev->bd_inode);
            i->i_bdev = bdev;
            i->i_mapping = bdev->bd_inode->i_mapping;
            list_add(&i->i_devices, &bdev->bd_inodes);
        }
        spin_unlock(&bdev_lock);
    }
    return bdev;
}

void bd_forget(inode* i)
{
    block_device* bdev = nullptr;
    spin_lock(&bdev_lock);
    if (i->i_bdev) {
        // The pseudo-filesystem's own inodes hold no link reference.
        if (i->i_sb != blockdev_superblock)
            bdev = i->i_bdev;
        __bd_forget(i);
    }
    spin_unlock(&bdev_lock);
    // The last iput evicts the record, and bdev_evict_inode takes bdev_lock itself, so dropping
    // the reference under the lock would deadlock.
    if (bdev)
        iput(bdev->bd_inode);
}

// Failures come back as ERR_PTR codes and never as null, so callers test with IS_ERR. On success
// the caller owns a reference to the record, which no longer depends on the path released at the
// end.
block_device* lookup_bdev(const char* pathname)
{
    if (!pathname || !*pathname)
        return static_cast<block_device*>(ERR_PTR(-EINVAL));

    path p;
    int error = kern_path(pathname, LOOKUP_FOLLOW, &p);
    if (error)
        return static_cast<block_device*>(ERR_PTR(error));

    block_device* bdev;
    inode* i = p.dentry->d_inode;
    if (!S_ISBLK(i->i_mode))
        bdev = static_cast<block_device*>(ERR_PTR(-ENOTBLK));
    else if (p.mnt->mnt_flags & MNT_NODEV)
        bdev = static_cast<block_device*>(ERR_PTR(-EACCES));
    else if (!(bdev = bd_acquire(i)))
        bdev = static_cast<block_device*>(ERR_PTR(-ENOMEM));
    path_put(&p);
    return bdev;
}

// The walk of both: every device with pages in its cache, or every one.
// It goes on from the record it holds: the record after it may be freed
// during the call, by a last close of that device.
static void walk_bdevs(void (*func)(block_device*, void*), void* arg, bool cached_only)
{
    inode* i;
    inode* old_inode = nullptr;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(i, &blockdev_superblock->s_inodes, i_sb_list) {
        address_space* mapping = i->i_mapping;
        spin_lock(&i->i_lock);
        // Inodes still being set up or already being torn down are passed over, since taking a
        // reference on a dying one would not keep it alive. The state is tested and the reference
        // taken under one hold of i_lock.
        if ((i->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || (cached_only && mapping->a_nrpages == 0)) {
            spin_unlock(&i->i_lock);
            continue;
        }
        __iget(i);
        spin_unlock(&i->i_lock);
        // With the inode pinned, the list lock can be released, which lets func sleep or open and
        // close devices.
        spin_unlock(&inode_sb_list_lock);
        // The previous inode is dropped only now: its reference kept it on
        // the list while the walk went on from it.
        if (old_inode)
            iput(old_inode);
        old_inode = i;
        func(I_BDEV(i), arg);
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (old_inode)
        iput(old_inode);
}

void iterate_bdevs(void (*func)(block_device*, void*), void* arg) { walk_bdevs(func, arg, true); }

void iterate_all_bdevs(void (*func)(block_device*, void*), void* arg) { walk_bdevs(func, arg, false); }

unsigned long nr_blockdev_pages(void)
{
    unsigned long ret = 0;
    spin_lock_guard g(&bdev_lock);
    for (block_device* bdev : list_entries(&all_bdevs, &block_device::bd_list))
        ret += bdev->bd_inode->i_mapping->a_nrpages;
    return ret;
}

// ---------------------------------------------------------------------------
// Backing devices.

void bdev_inode_switch_bdi(inode* i, backing_dev_info* dst)
{
    backing_dev_info* old = i->i_data.a_bdi;
    if (unlikely(dst == old))
        return;
    // A dirty inode sits on its flusher's list, so the entry must move together with a_bdi or the
    // new device's flusher would not find it. Both list locks and i_lock are held over the change.
    // The early return for equal devices also avoids taking one lock twice.
    bdi_lock_two(&old->flusher, &dst->flusher);
    spin_lock(&i->i_lock);
    i->i_data.a_bdi = dst;
    if (i->i_state & I_DIRTY)
        list_move(&i->i_wb_list, &dst->flusher.dirty_inodes);
    spin_unlock(&i->i_lock);
    spin_unlock(&old->flusher.lists_lock);
    spin_unlock(&dst->flusher.lists_lock);
}

// ---------------------------------------------------------------------------
// Opening and closing.

static int __blkdev_put(block_device* bdev, fmode_t mode, int for_part);

static void reread_partitions(gendisk* disk, block_device* bdev, int ret)
{
    // flush_disk raises this flag after a change of medium or size, so an ordinary open skips the
    // rescan.
    if (!bdev->bd_invalidated)
        return;
    if (!ret)
        rescan_partitions(disk, bdev);
    else if (ret == -ENOMEDIUM)
        // The partitions of a removed medium must not stay visible.
        invalidate_partitions(disk, bdev);
}

// On success the open keeps the caller's reference to bdev; on failure the reference is dropped
// here. A nonzero for_part means a whole disk is being opened for one of its partitions: the open
// is counted in bd_part_count too, and the mutex gets its own lockdep subclass because the
// partition's mutex is already held.
static int __blkdev_get(block_device* bdev, fmode_t mode, int for_part)
{
    gendisk* disk;
    module* owner;
    int partno;
    int ret;

restart:
    ret = -ENXIO;
    // The lookup brings a reference to the disk and one to the driver's module. The first open
    // keeps both until the last close; the other ways out put them back.
    disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        goto out;
    owner = disk->fops->owner;

    // Event polling is blocked before the mutex is taken and released after it is dropped, on the
    // success, failure and restart paths alike.
    disk_block_events(disk);
    mutex_lock_nested(&bdev->bd_mutex, for_part);
    if (!bdev->bd_openers) {
        bdev->bd_disk = disk;
        bdev->bd_queue = disk->queue;
        bdev->bd_contains = bdev;
        if (!partno) {
            ret = -ENXIO;
            bdev->bd_part = disk_get_part(disk, partno);
            if (!bdev->bd_part)
                goto out_clear;

            ret = 0;
            if (disk->fops->open) {
                ret = disk->fops->open(bdev, mode);
                if (ret == -ERESTARTSYS) {
                    // The disk went away during the open: look it up again.
                    disk_put_part(bdev->bd_part);
                    bdev->bd_part = nullptr;
                    bdev->bd_disk = nullptr;
                    bdev->bd_queue = nullptr;
                    mutex_unlock(&bdev->bd_mutex);
                    disk_unblock_events(disk);
                    put_disk(disk);
                    module_put(owner);
                    goto restart;
                }
            }
            if (!ret) {
                // Capacity is counted in 512-byte sectors, so 2048 of them become 1048576 bytes.
                // The cast precedes the shift so that a large disk does not overflow a 32-bit
                // sector_t.
                bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
                backing_dev_info* bdi = blk_get_backing_dev_info(bdev);
                if (!bdi)
                    bdi = &default_backing_dev_info;
                bdev_inode_switch_bdi(bdev->bd_inode, bdi);
            }
            // This runs before ret is tested because an open that failed with -ENOMEDIUM still has
            // to take the old partitions away.
            reread_partitions(disk, bdev, ret);
            if (ret)
                goto out_clear;
        } else {
            ret = -ENOMEM;
            block_device* whole = bdget_disk(disk, 0);
            if (!whole)
                goto out_clear;
            BUG_ON(for_part);
            // The partition holds its whole disk open for as long as it is open itself. If this
            // call fails it has already dropped the reference to whole, and bd_contains still
            // points at bdev, so out_clear has nothing to close.
            ret = __blkdev_get(whole, mode, 1);
            if (ret)
                goto out_clear;
            bdev->bd_contains = whole;
            bdev_inode_switch_bdi(bdev->bd_inode, whole->bd_inode->i_data.a_bdi);
            bdev->bd_part = disk_get_part(disk, partno);
            // The disk may have been taken down since the lookup, and the partition may be gone or
            // have no sectors. From here on bd_contains is the whole disk, so the failure path
            // closes it again.
            if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !part_nr_sects_read(bdev->bd_part)) {
                ret = -ENXIO;
                goto out_clear;
            }
            bd_set_size(bdev, (loff_t)part_nr_sects_read(bdev->bd_part) << 9);
        }
    } else {
        // The driver's open is called for later opens of a whole disk as well. A partition that is
        // already open only needs counting, since its first open holds the disk.
        if (bdev->bd_contains == bdev) {
            ret = 0;
            if (bdev->bd_disk->fops->open)
                ret = bdev->bd_disk->fops->open(bdev, mode);
            reread_partitions(bdev->bd_disk, bdev, ret);
            if (ret)
                goto out_unlock_bdev;
        }
        // Only the first open keeps the disk and module references.
        put_disk(disk);
        module_put(owner);
    }
    bdev->bd_openers++;
    if (for_part)
        bdev->bd_part_count++;
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    return 0;

out_clear:
    disk_put_part(bdev->bd_part);
    bdev->bd_disk = nullptr;
    bdev->bd_part = nullptr;
    bdev->bd_queue = nullptr;
    bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
    if (bdev != bdev->bd_contains)
        __blkdev_put(bdev->bd_contains, mode, 1);
    bdev->bd_contains = nullptr;
out_unlock_bdev:
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    put_disk(disk);
    module_put(owner);
out:
    bdput(bdev);
    return ret;
}

static int __blkdev_put(block_device* bdev, fmode_t mode, int for_part)
{
    int ret = 0;
    gendisk* disk = bdev->bd_disk;
    block_device* victim = nullptr;

    mutex_lock_nested(&bdev->bd_mutex, for_part);
    if (for_part)
        bdev->bd_part_count--;

    // The last close writes the cache out and empties it while the driver is still open. The
    // backing device is switched before release, which may tear the disk's own one down.
    if (!--bdev->bd_openers) {
        WARN_ON_ONCE(bdev->bd_holders);
        // A failure stays in the device's mapping, which the device node
        // keeps: the next opener hears it if nobody did.
        sync_blockdev(bdev);
        kill_bdev(bdev);
        bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
    }
    // The driver hears of every close of a whole disk.
    if (bdev->bd_contains == bdev && disk->fops->release)
        ret = disk->fops->release(disk, mode);
    if (!bdev->bd_openers) {
        module* owner = disk->fops->owner;
        disk_put_part(bdev->bd_part);
        bdev->bd_part = nullptr;
        bdev->bd_disk = nullptr;
        if (bdev != bdev->bd_contains)
            victim = bdev->bd_contains;
        bdev->bd_contains = nullptr;
        put_disk(disk);
        module_put(owner);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    // The whole disk is closed only after the partition's mutex is released. The value 1 balances
    // the for_part open made in __blkdev_get.
    if (victim)
        __blkdev_put(victim, mode, 1);
    return ret;
}

// ---------------------------------------------------------------------------
// Exclusive claims.

static bool bd_may_claim(block_device* bdev, block_device* whole, void* holder);

// Claiming a partition marks its whole disk with this value, which no
// caller can pass as a holder: the identity of the claim rule itself.
static void* partition_claimed_marker()
{
    // Only the address matters; nothing is called through this pointer.
    return reinterpret_cast<void*>(&bd_may_claim);
}

// If A claims partition 1, the disk carries the marker, so B may still claim partition 2 but not
// the whole disk. If A claims the whole disk, its partitions are refused, even to A. A holder may
// claim the same device again.
static bool bd_may_claim(block_device* bdev, block_device* whole, void* holder)
{
    if (bdev->bd_holder == holder)
        return true;
    if (bdev->bd_holder)
        return false;
    if (bdev->bd_contains == bdev)
        return true;
    if (whole->bd_holder == partition_claimed_marker())
        return true;
    if (whole->bd_holder)
        return false;
    return true;
}

// One claim at a time per whole disk; later claimers sleep until it is
// done and check the rule again.  Called and returns with bdev_lock held.
static int bd_prepare_to_claim(block_device* bdev, block_device* whole, void* holder)
{
    for (;;) {
        if (!bd_may_claim(bdev, whole, holder))
            return -EBUSY;
        if (!whole->bd_claiming)
            return 0;
        wait_queue_head* wq = bit_waitqueue(&whole->bd_claiming, 0);
        DEFINE_WAIT(wait);
        // The task joins the queue before bdev_lock is dropped. blkdev_get clears bd_claiming
        // under that lock, so a wake-up that comes before schedule is not lost.
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&bdev_lock);
        schedule();
        finish_wait(wq, &wait);
        spin_lock(&bdev_lock);
    }
}

// On success bd_claiming is set and the whole disk's record is returned with a reference. The
// caller must clear the field, wake the waiters and put the record, as blkdev_get does.
static block_device* bd_start_claiming(block_device* bdev, void* holder)
{
    int partno;
    gendisk* disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        return static_cast<block_device*>(ERR_PTR(-ENXIO));

    block_device* whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
    // These references served only to find the whole disk; __blkdev_get takes its own.
    module_put(disk->fops->owner);
    put_disk(disk);
    if (!whole)
        return static_cast<block_device*>(ERR_PTR(-ENOMEM));

    spin_lock(&bdev_lock);
    int err = bd_prepare_to_claim(bdev, whole, holder);
    if (err) {
        spin_unlock(&bdev_lock);
        bdput(whole);
        return static_cast<block_device*>(ERR_PTR(err));
    }
    whole->bd_claiming = holder;
    spin_unlock(&bdev_lock);
    return whole;
}

// The caller's reference to bdev is used up whatever the result, so callers do not put it after an
// error. An exclusive open reserves the disk through bd_claiming first, because the open itself
// may sleep and cannot run under bdev_lock.
int blkdev_get(block_device* bdev, fmode_t mode, void* holder)
{
    WARN_ON_ONCE((mode & FMODE_EXCL) && !holder);
    if (!(mode & FMODE_EXCL) || !holder)
        return __blkdev_get(bdev, mode, 0);

    block_device* whole = bd_start_claiming(bdev, holder);
    if (IS_ERR(whole)) {
        bdput(bdev);
        return PTR_ERR(whole);
    }

    // A failed open drops the caller's reference; this one keeps the record
    // alive until the claim is finished.
    bdgrab(bdev);
    int res = __blkdev_get(bdev, mode, 0);
    gendisk* disk = whole->bd_disk;

    mutex_lock(&bdev->bd_mutex);
    spin_lock(&bdev_lock);
    if (!res) {
        BUG_ON(!bd_may_claim(bdev, whole, holder));
        // For a whole disk, bdev and whole are the same record, so bd_holders rises by 2 and the
        // marker is at once replaced by the real holder. Setting the marker second would lose the
        // holder.
        whole->bd_holders++;
        whole->bd_holder = partition_claimed_marker();
        bdev->bd_holders++;
        bdev->bd_holder = holder;
    }
    BUG_ON(whole->bd_claiming != holder);
    // The claim is now either recorded in bd_holder or given up, so sleepers in
    // bd_prepare_to_claim can test the rule again.
    whole->bd_claiming = nullptr;
    wake_up_bit(&whole->bd_claiming, 0);
    spin_unlock(&bdev_lock);

    // An exclusive writer keeps media-event polling away where the disk
    // asks for it.
    if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder && disk &&
        (disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
        bdev->bd_write_holder = true;
        disk_block_events(disk);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(whole);
    bdput(bdev);
    return res;
}

block_device* blkdev_get_by_path(const char* path, fmode_t mode, void* holder)
{
    block_device* bdev = lookup_bdev(path);
    if (IS_ERR(bdev))
        return bdev;
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return static_cast<block_device*>(ERR_PTR(err));
    // The device is open by now, so refusing it takes a full blkdev_put, with the same mode so
    // that an exclusive claim is returned too.
    if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, mode);
        return static_cast<block_device*>(ERR_PTR(-EACCES));
    }
    return bdev;
}

block_device* blkdev_get_by_dev(dev_t dev, fmode_t mode, void* holder)
{
    block_device* bdev = bdget(dev);
    if (!bdev)
        return static_cast<block_device*>(ERR_PTR(-ENOMEM));
    // bdget makes a record even for a number with no disk behind it; that case shows up here as
    // -ENXIO.
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return static_cast<block_device*>(ERR_PTR(err));
    return bdev;
}

// The mode must match the one used to open, since FMODE_EXCL decides whether a claim is given
// back.
int blkdev_put(block_device* bdev, fmode_t mode)
{
    mutex_lock(&bdev->bd_mutex);
    if (mode & FMODE_EXCL) {
        spin_lock(&bdev_lock);
        WARN_ON_ONCE(--bdev->bd_holders < 0);
        WARN_ON_ONCE(--bdev->bd_contains->bd_holders < 0);
        // Both counters are lowered before either is tested, because for a whole disk they are the
        // same field. With partitions 1 and 2 claimed the disk counts 2; closing one leaves 1, and
        // the marker stays until the other closes.
        bool bdev_free = !bdev->bd_holders;
        if (bdev_free)
            bdev->bd_holder = nullptr;
        if (!bdev->bd_contains->bd_holders)
            bdev->bd_contains->bd_holder = nullptr;
        spin_unlock(&bdev_lock);

        if (bdev_free && bdev->bd_write_holder) {
            disk_unblock_events(bdev->bd_disk);
            bdev->bd_write_holder = false;
        }
    }
    // This has to precede __blkdev_put, which clears bd_disk on the last close.
    disk_flush_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
    mutex_unlock(&bdev->bd_mutex);
    return __blkdev_put(bdev, mode, 0);
}

// ---------------------------------------------------------------------------
// Links between a claimed device and the disks that hold it.

struct holder_disk_link {
    // Entry in the device's bd_holder_disks list, which is read and changed under bd_mutex.
    list_head list;
    gendisk* disk;
    // Linking the same disk twice gives 2 here, and the sysfs links go only with the second
    // unlink.
    int refcnt;
};

static holder_disk_link* bd_find_holder_disk(block_device* bdev, gendisk* disk)
{
    for (holder_disk_link* h : list_entries(&bdev->bd_holder_disks, &holder_disk_link::list))
        if (h->disk == disk)
            return h;
    return nullptr;
}

// Makes a pair of sysfs links: the device's partition appears in the disk's slave_dir, and the
// disk in the partition's holder_dir. If the second link fails the first is removed, so an error
// leaves neither behind.
int bd_link_disk_holder(block_device* bdev, gendisk* disk)
{
    int ret = 0;
    mutex_guard g(&bdev->bd_mutex);
    WARN_ON_ONCE(!bdev->bd_holder);

    // Nothing to link to without the directories.
    if (WARN_ON(!disk->slave_dir || !bdev->bd_part->holder_dir))
        return ret;

    {
        holder_disk_link* holder = bd_find_holder_disk(bdev, disk);
        if (holder) {
            holder->refcnt++;
            return ret;
        }
        holder = static_cast<holder_disk_link*>(kzalloc(sizeof(*holder), GFP_KERNEL));
        if (!holder)
            return -ENOMEM;
        INIT_LIST_HEAD(&holder->list);
        holder->disk = disk;
        holder->refcnt = 1;

        kobject* part_kobj = &part_to_dev(bdev->bd_part)->kobj;
        kobject* disk_kobj = &disk_to_dev(disk)->kobj;
        ret = sysfs_create_link(disk->slave_dir, part_kobj, kobject_name(part_kobj));
        if (ret) {
            kfree(holder);
            return ret;
        }
        ret = sysfs_create_link(bdev->bd_part->holder_dir, disk_kobj, kobject_name(disk_kobj));
        if (ret) {
            sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj));
            kfree(holder);
            return ret;
        }
        // The holders directory must outlive the link in it.
        kobject_get(bdev->bd_part->holder_dir);
        list_add(&holder->list, &bdev->bd_holder_disks);
    }
    return ret;
}

void bd_unlink_disk_holder(block_device* bdev, gendisk* disk)
{
    mutex_guard g(&bdev->bd_mutex);
    holder_disk_link* holder = bd_find_holder_disk(bdev, disk);
    if (!WARN_ON_ONCE(holder == nullptr) && !--holder->refcnt) {
        kobject* part_kobj = &part_to_dev(bdev->bd_part)->kobj;
        kobject* disk_kobj = &disk_to_dev(disk)->kobj;
        sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj));
        sysfs_remove_link(bdev->bd_part->holder_dir, kobject_name(disk_kobj));
        // The reference is put after the link inside the directory is gone, as it may be the last
        // one.
        kobject_put(bdev->bd_part->holder_dir);
        list_del_init(&holder->list);
        kfree(holder);
    }
}
