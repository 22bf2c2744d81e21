// Superblocks: finding or creating one when a filesystem type mounts, the
// active and passive reference counts, shutdown, anonymous device numbers,
// the lookups and iterators over live superblocks, and remounting, the
// freeze protocol and the per-superblock cache shrinker.
#include "internal.h"
#include "mount.h"
#include <drelm/backing-dev.h>
#include <drelm/blkdev.h>
#include <drelm/genhd.h>
#include <drelm/capability.h>
#include <drelm/fsnotify.h>
#include <drelm/idr.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/workqueue.h>
#include <drelm/writeback.h>

// Keeps each superblock alive through two counts: s_active counts users of the mounted filesystem
// and s_count, guarded by sb_lock, keeps only the memory. Mount helpers go through sget, which
// returns a superblock with s_umount held for writing; mount_fs marks it MS_BORN and unlocks it.
// Lookups and iterators pin s_count, drop sb_lock, take s_umount and then recheck s_root and
// MS_BORN, because the superblock may have died or still be unfilled. The last active reference
// goes under s_umount and runs the type's kill_sb. Freezing raises s_writers.frozen level by level
// and holds an active reference until the thaw.
LIST_HEAD(super_blocks);
// Guards super_blocks, every type's fs_supers list and s_count. It is a spinlock, so it is dropped
// before anything that sleeps, such as taking s_umount.
DEFINE_SPINLOCK(sb_lock);

extern "C" {
// A percentage applied to the object count that prune_super reports: 100 reports it as it is, 50
// half of it, 0 nothing.
int sysctl_vfs_cache_pressure = 100;
}

// Lets s_op be dereferenced before the filesystem installs its own table; the optional operations
// are tested for null before being called.
static const super_operations default_op = {};

static inline bool atomic_inc_not_zero_int(atomic_t* v)
{
    int c = atomic_read(v);
    while (c) {
        // The exchange succeeds only if the count is still c. Otherwise the value just seen is
        // tried next, so a count that drops to zero meanwhile is never revived.
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

// Decrements unless the value is `unless`; true when it decremented.
static inline bool atomic_dec_unless(atomic_t* v, int unless)
{
    int c = atomic_read(v);
    while (c != unless) {
        int old = atomic_cmpxchg(v, c, c - 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

// The shrinker: dentries, inodes and the filesystem's own objects in
// proportion to their numbers.
static int prune_super(shrinker* shrink, shrink_args* sc)
{
    super_block* sb = container_of(shrink, super_block, s_shrink);
    int fs_objects = 0;
    int total_objects;

    // Filesystem calls are not allowed in this allocation context.
    if (sc->scan_count && !(sc->gfp_mask & GFP_CAN_FS))
        return -1;

    // The shrinker can run while s_umount is held elsewhere, so only a trylock is used here. The
    // reference and read lock taken are returned by drop_super at the end.
    if (!grab_super_passive(sb))
        return -1;

    if (sb->s_op->nr_cached_objects)
        fs_objects = sb->s_op->nr_cached_objects(sb);

    // The extra 1 keeps the divisor below from being zero when all the caches are empty.
    total_objects = sb->s_nr_dentry_unused + sb->s_nr_inodes_unused + fs_objects + 1;

    if (sc->scan_count) {
        unsigned int n = sc->scan_count;
        // Each cache gets its share of the scan. With 600 dentries, 300 inodes and 99 filesystem
        // objects the total is 1000, so a scan of 100 asks for 60, 30 and 9. The division rounds
        // down.
        int dentries = (unsigned int)sb->s_nr_dentry_unused * n / (unsigned int)total_objects;
        int inodes = (unsigned int)sb->s_nr_inodes_unused * n / (unsigned int)total_objects;
        if (fs_objects)
            fs_objects = (unsigned int)fs_objects * n / (unsigned int)total_objects;

        // Dentries go before inodes because a cached dentry pins its inode; pruning it can make
        // the inode reclaimable.
        prune_dcache_sb(sb, dentries);
        prune_icache_sb(sb, inodes);

        if (fs_objects && sb->s_op->free_cached_objects) {
            sb->s_op->free_cached_objects(sb, fs_objects);
            fs_objects = sb->s_op->nr_cached_objects(sb);
        }
        total_objects = sb->s_nr_dentry_unused + sb->s_nr_inodes_unused + fs_objects;
    }

    // Dividing first rounds down to whole hundreds: 1050 objects at pressure 50 report 500, and
    // fewer than 100 report 0.
    total_objects = (total_objects / 100) * sysctl_vfs_cache_pressure;
    drop_super(sb);
    return total_objects;
}

static int init_sb_writers(super_block* s)
{
    int err;
    int i;

    for (i = 0; i < SB_FREEZE_LEVELS; i++) {
        err = percpu_counter_init(&s->s_writers.counter[i], 0);
        if (err < 0)
            goto err_out;
    }
    __init_waitqueue_head(&s->s_writers.wait, "&s->s_writers.wait", nullptr);
    __init_waitqueue_head(&s->s_writers.wait_unfrozen, "&s->s_writers.wait_unfrozen", nullptr);
    return 0;
err_out:
    // Only the counters already set up are destroyed: a failure at index 2 undoes 1 and then 0.
    while (--i >= 0)
        percpu_counter_destroy(&s->s_writers.counter[i]);
    return err;
}

static void destroy_sb_writers(super_block* s)
{
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_counter_destroy(&s->s_writers.counter[i]);
}

static super_block* alloc_super(file_system_type*, int flags)
{
    super_block* s = static_cast<super_block*>(kzalloc(sizeof(super_block), GFP_USER));
    int i;

    if (!s)
        return nullptr;

    s->s_files = alloc_percpu(list_head);
    if (!s->s_files)
        goto err_out;
    for_each_possible_cpu(i)
        INIT_LIST_HEAD(per_cpu_ptr(s->s_files, i));

    if (init_sb_writers(s))
        goto err_out_files;

    s->s_flags = flags;
    // A placeholder that the filesystem type has to replace during its mount; mount_fs warns if it
    // is still there.
    s->s_bdi = &default_backing_dev_info;
    INIT_HLIST_NODE(&s->s_instances);
    INIT_HLIST_BL_HEAD(&s->s_anon);
    INIT_LIST_HEAD(&s->s_inodes);
    INIT_LIST_HEAD(&s->s_dentry_lru);
    INIT_LIST_HEAD(&s->s_inode_lru);
    spin_lock_init(&s->s_inode_lru_lock);
    kept_errors_init(&s->s_kept_errors);
    INIT_LIST_HEAD(&s->s_mounts);
    INIT_LIST_HEAD(&s->s_list);
    __init_rwsem(&s->s_umount, "&s->s_umount", nullptr);
    // A new superblock is handed out locked: nobody may use it before its
    // filesystem has filled it.
    down_write(&s->s_umount);
    // All active references together own this one passive reference. deactivate_locked_super drops
    // it after the last active one is gone.
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    __mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
    __mutex_init(&s->s_dquot.dqio_mutex, "&s->s_dquot.dqio_mutex", nullptr);
    __mutex_init(&s->s_dquot.dqonoff_mutex, "&s->s_dquot.dqonoff_mutex", nullptr);
    __init_rwsem(&s->s_dquot.dqptr_sem, "&s->s_dquot.dqptr_sem", nullptr);
    s->s_maxbytes = MAX_NON_LFS;
    s->s_op = &default_op;
    // The granularity is in nanoseconds, so the default is whole seconds until the filesystem sets
    // a finer one.
    s->s_time_gran = 1000000000;

    s->s_shrink.seeks = DEFAULT_SEEKS;
    s->s_shrink.shrink = prune_super;
    s->s_shrink.batch = 1024;
    return s;

err_out_files:
    free_percpu(s->s_files);
err_out:
    kfree(s);
    return nullptr;
}

// Frees a superblock that nobody can find any more: one whose s_count reached zero, or one that
// sget never put on the lists. The structure itself goes after an RCU grace period.
void destroy_super(super_block* s)
{
    free_percpu(s->s_files);
    destroy_sb_writers(s);
    WARN_ON(!list_empty(&s->s_mounts));
    kfree(s->s_subtype);
    kfree(s->s_options);
    // A write's completion may still be reading it through its device.
    call_rcu(&s->s_rcu, [](rcu_head* head) { kfree(container_of(head, super_block, s_rcu)); });
}

// The caller holds sb_lock. The superblock leaves super_blocks only here, at a zero s_count, so an
// iterator's passive reference also keeps its list position.
static void __put_super(super_block* sb)
{
    if (!--sb->s_count) {
        list_del_init(&sb->s_list);
        destroy_super(sb);
    }
}

extern "C" void put_super(super_block* sb)
{
    spin_lock_guard g(&sb_lock);
    __put_super(sb);
}

// Called with s_umount held for writing, and returns with it released in both branches: here when
// other active references remain, otherwise by kill_sb, through generic_shutdown_super.
extern "C" void deactivate_locked_super(super_block* s)
{
    file_system_type* fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        // The passive reference dropped below keeps the structure allocated through kill_sb, so
        // the shrinker in it can still be unregistered afterwards.
        fs->kill_sb(s);
        unregister_shrinker(&s->s_shrink);
        put_filesystem(fs);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

extern "C" void deactivate_super(super_block* s)
{
    // Drops from 3 to 2 need no lock, but the step from 1 to 0 is made under s_umount. That is
    // what lets grab_super wait for a shutdown by taking the same lock. If another reference
    // appeared while waiting for the lock, the locked variant just decrements.
    if (!atomic_dec_unless(&s->s_active, 1)) {
        down_write(&s->s_umount);
        deactivate_locked_super(s);
    }
}

// Called with sb_lock held, which is released.  A superblock whose last
// active reference is gone is dying: wait until its shutdown is over and
// tell the caller to look again.
bool grab_super(super_block* s)
{
    if (atomic_inc_not_zero_int(&s->s_active)) {
        spin_unlock(&sb_lock);
        return true;
    }
    // The passive reference keeps the memory valid while sleeping on s_umount, which the shutdown
    // holds until it has unhashed s_instances.
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    up_write(&s->s_umount);
    put_super(s);
    return false;
}

// On success the caller holds a passive reference and s_umount for reading, and ends with
// drop_super. It does not sleep on s_umount: a busy, dying or unborn superblock gives false.
extern "C" bool grab_super_passive(super_block* sb)
{
    spin_lock(&sb_lock);
    if (hlist_unhashed(&sb->s_instances)) {
        spin_unlock(&sb_lock);
        return false;
    }
    sb->s_count++;
    spin_unlock(&sb_lock);

    if (down_read_trylock(&sb->s_umount)) {
        if (sb->s_root && (sb->s_flags & MS_BORN))
            return true;
        up_read(&sb->s_umount);
    }

    put_super(sb);
    return false;
}

// Entered with s_umount held for writing and leaves with it released. The type's kill_sb reaches
// it directly or through helpers such as kill_anon_super.
extern "C" void generic_shutdown_super(super_block* sb)
{
    const super_operations* sop = sb->s_op;

    // Without a root the filesystem was never filled, for example after a failed fill_super, so
    // there is nothing to write back or evict.
    if (sb->s_root) {
        // Dentries hold references on inodes, so they go first; dirty data is then written while
        // the inodes still exist, and eviction comes before put_super, since evicting an inode may
        // still need the filesystem's private state.
        shrink_dcache_for_umount(sb);
        sync_filesystem(sb);
        sb->s_flags &= ~MS_ACTIVE;

        fsnotify_unmount_inodes(&sb->s_inodes);

        evict_inodes(sb);

        if (sop->put_super)
            sop->put_super(sb);

        if (!list_empty(&sb->s_inodes)) {
            printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
        }
    }
    spin_lock(&sb_lock);
    // Iterators skip a superblock once this link is unhashed.
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
}

// Returns an existing superblock accepted by test, or a new one initialised by set, in both cases
// with an active reference and s_umount held for writing. Callers tell them apart by s_root, which
// is null on a new one. A null test always creates.
extern "C" super_block* sget(file_system_type* type, int (*test)(super_block*, void*),
                             int (*set)(super_block*, void*), int flags, void* data)
{
    super_block* s = nullptr;
    super_block* old;
    int err;

retry:
    spin_lock(&sb_lock);
    if (test) {
        hlist_for_each_entry(old, &type->fs_supers, s_instances) {
            if (!test(old, data))
                continue;
            // grab_super has dropped sb_lock whether or not it succeeded, so after a failure the
            // list walk cannot go on and starts over.
            if (!grab_super(old))
                goto retry;
            // The spare allocated on an earlier pass is not needed: another mounter got there
            // first. It was never listed, so it is destroyed directly.
            if (s) {
                up_write(&s->s_umount);
                destroy_super(s);
                s = nullptr;
            }
            down_write(&old->s_umount);
            // mount_fs sets MS_BORN before it unlocks, so a superblock that is unlocked without it
            // belongs to a mount that failed. Drop the reference and search again.
            if (unlikely(!(old->s_flags & MS_BORN))) {
                deactivate_locked_super(old);
                goto retry;
            }
            return old;
        }
    }
    // Allocation may sleep, so it is done without sb_lock. The list is then searched again, since
    // a matching superblock may have been added meanwhile.
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(type, flags);
        if (!s)
            return ERR_PTR(-ENOMEM);
        goto retry;
    }

    // Runs under sb_lock and therefore must not sleep; get_anon_bdev allocates with GFP_ATOMIC for
    // this reason. No match can be added between the last search and the insertion below.
    err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        up_write(&s->s_umount);
        destroy_super(s);
        return ERR_PTR(err);
    }
    s->s_type = type;
    strlcpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    // The shrinker may be called before the filesystem is filled; grab_super_passive turns it away
    // until MS_BORN is set.
    register_shrinker(&s->s_shrink);
    return s;
}

extern "C" void drop_super(super_block* sb)
{
    up_read(&sb->s_umount);
    put_super(sb);
}

// The iterators hold s_umount for reading around each call.  The passive
// reference on the previous superblock is dropped only after sb_lock is
// retaken, so the position in the list stays valid.
extern "C" void iterate_supers(void (*f)(super_block*, void*), void* arg)
{
    super_block* sb;
    super_block* p = nullptr;

    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);

        down_read(&sb->s_umount);
        // Rechecked under s_umount: the superblock may have been shut down, or its mount may have
        // failed, while this waited for the lock.
        if (sb->s_root && (sb->s_flags & MS_BORN))
            f(sb, arg);
        up_read(&sb->s_umount);

        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

extern "C" void iterate_supers_type(file_system_type* type, void (*f)(super_block*, void*), void* arg)
{
    super_block* sb;
    super_block* p = nullptr;

    spin_lock(&sb_lock);
    hlist_for_each_entry(sb, &type->fs_supers, s_instances) {
        sb->s_count++;
        spin_unlock(&sb_lock);

        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            f(sb, arg);
        up_read(&sb->s_umount);

        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

// The live superblock matching a test, with a passive reference and
// s_umount held for reading.
template <typename Match>
static super_block* get_super_matching(Match match)
{
    super_block* sb;

rescan:
    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (!match(sb))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            return sb;
        up_read(&sb->s_umount);
        spin_lock(&sb_lock);
        __put_super(sb);
        spin_unlock(&sb_lock);
        // The superblock died or was never born, and the lock was dropped, so the search starts
        // from the head. Callers release a returned superblock with drop_super.
        goto rescan;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

extern "C" super_block* get_super(block_device* bdev)
{
    if (!bdev)
        return nullptr;
    return get_super_matching([bdev](super_block* sb) { return sb->s_bdev == bdev; });
}

extern "C" super_block* user_get_super(dev_t dev)
{
    return get_super_matching([dev](super_block* sb) { return sb->s_dev == dev; });
}

extern "C" super_block* get_super_thawed(block_device* bdev)
{
    for (;;) {
        super_block* s = get_super(bdev);
        if (!s || s->s_writers.frozen == SB_UNFROZEN)
            return s;
        // thaw_super needs s_umount for writing, so waiting with it held would block the thaw. The
        // passive reference keeps the wait queue in memory, and the device is looked up again
        // because the filesystem may have been unmounted meanwhile.
        up_read(&s->s_umount);
        wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
        put_super(s);
    }
}

// Returns with an active reference but without s_umount, unlike get_super; the reference is given
// back with deactivate_super.
extern "C" super_block* get_active_super(block_device* bdev)
{
    super_block* sb;

    if (!bdev)
        return nullptr;
restart:
    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (sb->s_bdev == bdev) {
            if (!grab_super(sb))
                goto restart;
            return sb;
        }
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

// Anonymous device numbers for filesystems without a block device.

static DEFINE_IDA(unnamed_dev_ida);
static DEFINE_SPINLOCK(unnamed_dev_lock);
// No free number lies below this one, so a search can start here. With 0, 1 and 2 taken it is 3;
// freeing 1 lowers it to 1, and the next request gets 1 again.
static int unnamed_dev_start;

extern "C" int get_anon_bdev(dev_t* p)
{
    int dev;
    int error;

retry:
    // Preloads memory outside the lock. Another caller may use it up first, in which case the
    // allocation below gives -EAGAIN and the preload is repeated.
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
        return -ENOMEM;
    spin_lock(&unnamed_dev_lock);
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error)
        unnamed_dev_start = dev + 1;
    spin_unlock(&unnamed_dev_lock);
    if (error == -EAGAIN)
        goto retry;
    else if (error)
        return -EAGAIN;

    // The first number that no longer fits in the minor bits; MINORMASK would turn it into 0,
    // which may be in use. It is given back and the start is lowered to it.
    if (dev == (1 << MINORBITS)) {
        spin_lock(&unnamed_dev_lock);
        ida_remove(&unnamed_dev_ida, dev);
        if (unnamed_dev_start > dev)
            unnamed_dev_start = dev;
        spin_unlock(&unnamed_dev_lock);
        return -EMFILE;
    }
    *p = MKDEV(0, dev & MINORMASK);
    return 0;
}

extern "C" void free_anon_bdev(dev_t dev)
{
    int slot = MINOR(dev);
    spin_lock_guard g(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, slot);
    if (slot < unnamed_dev_start)
        unnamed_dev_start = slot;
}

extern "C" int set_anon_super(super_block* s, void*)
{
    int error = get_anon_bdev(&s->s_dev);
    // There is no device to write to, so the backing device that does no writeback replaces the
    // default placeholder.
    if (!error)
        s->s_bdi = &noop_backing_dev_info;
    return error;
}

extern "C" void kill_anon_super(super_block* sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    // The number is released only after the shutdown, so no new superblock can receive it while
    // this one is still live.
    free_anon_bdev(dev);
}

extern "C" void kill_litter_super(super_block* sb)
{
    // For filesystems that keep their dentries pinned in memory: those extra references must go
    // first, or the dentry tree could not be torn down.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

extern "C" int ns_test_super(super_block* sb, void* data) { return sb->s_fs_info == data; }

extern "C" int ns_set_super(super_block* sb, void* data)
{
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

// Accepts any existing superblock, so sget yields one shared instance per type for mount_single.
static int compare_single(super_block*, void*) { return 1; }

// Mount helpers for filesystem types.

extern "C" dentry* mount_ns(file_system_type* type, int flags, void* ns,
                            int (*fill_super)(super_block*, void*, int))
{
    super_block* sb = sget(type, ns_test_super, ns_set_super, flags, ns);
    if (IS_ERR(sb))
        return ERR_CAST(sb);

    if (!sb->s_root) {
        int err = fill_super(sb, nullptr, flags & MS_SILENT ? 1 : 0);
        if (err) {
            // Drops the only active reference, so the type's kill_sb cleans up whatever fill_super
            // left, and s_umount is released.
            deactivate_locked_super(sb);
            return ERR_PTR(err);
        }
        sb->s_flags |= MS_ACTIVE;
    }
    // The root carries its own reference for the caller, and s_umount stays held until mount_fs
    // releases it.
    return dget(sb->s_root);
}

// Block superblocks: one per block device, found by the device.
extern "C" int set_bdev_super(super_block* s, void* data)
{
    s->s_bdev = static_cast<block_device*>(data);
    s->s_dev = s->s_bdev->bd_dev;
    // The device's queue carries its backing device.
    s->s_bdi = &bdev_get_queue(s->s_bdev)->backing_dev_info;
    return 0;
}

extern "C" int test_bdev_super(super_block* s, void* data) { return (void*)s->s_bdev == data; }

extern "C" dentry* mount_bdev(file_system_type* type, int flags, const char* dev_name, void* data,
                              int (*fill_super)(super_block*, void*, int))
{
    // The exclusive open names the type as holder: a second mount by the same type can open the
    // device again, while a different holder is refused.
    fmode_t mode = FMODE_READ | FMODE_EXCL;
    if (!(flags & MS_RDONLY))
        mode |= FMODE_WRITE;

    block_device* bdev = blkdev_get_by_path(dev_name, mode, type);
    if (IS_ERR(bdev))
        return ERR_CAST(bdev);

    // A frozen device takes no new mount.
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    // The mutex stays held across sget, so a freeze of the device cannot slip in between this
    // check and the superblock becoming visible.
    if (bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        blkdev_put(bdev, mode);
        return ERR_PTR(-EBUSY);
    }
    super_block* s = sget(type, test_bdev_super, set_bdev_super, flags | MS_NOSEC, bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (IS_ERR(s)) {
        blkdev_put(bdev, mode);
        return ERR_CAST(s);
    }

    if (s->s_root) {
        // The exclusive or leaves MS_RDONLY set only when the two modes differ: a read-only
        // request on a writable superblock, or the reverse, is refused with -EBUSY.
        if ((flags ^ s->s_flags) & MS_RDONLY) {
            deactivate_locked_super(s);
            blkdev_put(bdev, mode);
            return ERR_PTR(-EBUSY);
        }
        // The superblock keeps its own open of the device.  The umount lock
        // is dropped around the close, which may wait for the device.
        up_write(&s->s_umount);
        blkdev_put(bdev, mode);
        down_write(&s->s_umount);
    } else {
        char b[BDEVNAME_SIZE];
        // Remembered for kill_block_super, which must close the device with the same mode it was
        // opened with.
        s->s_mode = mode;
        strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
        sb_set_blocksize(s, block_size(bdev));
        int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error) {
            // The device is not closed here: the superblock owns the open by now, and kill_sb
            // closes it, as kill_block_super does.
            deactivate_locked_super(s);
            return ERR_PTR(error);
        }
        s->s_flags |= MS_ACTIVE;
        bdev->bd_super = s;
    }
    return dget(s->s_root);
}

extern "C" void kill_block_super(super_block* sb)
{
    block_device* bdev = sb->s_bdev;
    fmode_t mode = sb->s_mode;

    // Cleared before the shutdown so that the device no longer leads to a dying superblock. A
    // reader that already fetched the pointer under RCU is covered by the delayed free in
    // destroy_super.
    bdev->bd_super = nullptr;
    generic_shutdown_super(sb);
    // The shutdown may have dirtied the device's own blocks, so they are written after it and
    // before the close.
    sync_blockdev(bdev);
    WARN_ON_ONCE(!(mode & FMODE_EXCL));
    blkdev_put(bdev, mode | FMODE_EXCL);
}

extern "C" dentry* mount_nodev(file_system_type* type, int flags, void* data,
                               int (*fill_super)(super_block*, void*, int))
{
    super_block* s = sget(type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return ERR_CAST(s);

    int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return ERR_PTR(error);
    }
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);
}

extern "C" dentry* mount_single(file_system_type* type, int flags, void* data,
                                int (*fill_super)(super_block*, void*, int))
{
    super_block* s = sget(type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return ERR_CAST(s);
    if (!s->s_root) {
        int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return ERR_PTR(error);
        }
        s->s_flags |= MS_ACTIVE;
    } else {
        // A later mount of the type applies its flags to the one instance.
        do_remount_sb(s, flags, data, 0);
    }
    return dget(s->s_root);
}

extern "C" dentry* mount_fs(file_system_type* type, int flags, const char* name, void* data)
{
    dentry* root = type->mount(type, flags, name, data);
    if (IS_ERR(root))
        return root;

    super_block* sb = root->d_sb;
    BUG_ON(!sb);
    WARN_ON(!sb->s_bdi);
    WARN_ON(sb->s_bdi == &default_backing_dev_info);
    // Set while s_umount is still held for writing, so whoever waits for that lock finds the
    // superblock either born or abandoned.
    sb->s_flags |= MS_BORN;

    WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
         sb->s_maxbytes);

    up_write(&sb->s_umount);
    return root;
}

// Remounting.

extern "C" int do_remount_sb(super_block* sb, int flags, void* data, int force)
{
    int retval;
    int remount_ro;

    // Expects s_umount held for writing, which also keeps the frozen state from changing during
    // the remount.
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;

    if (!(flags & MS_RDONLY) && bdev_read_only(sb->s_bdev))
        return -EACCES;

    shrink_dcache_sb(sb);
    sync_filesystem(sb);

    // Worked out before remount_fs, which receives a pointer to flags and may change them. It is
    // true only for a change from writable to read-only.
    remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);

    // Nothing may stay open for writing on a superblock that goes read-only.
    if (remount_ro) {
        if (force) {
            mark_files_ro(sb);
        } else {
            retval = sb_prepare_remount_readonly(sb);
            if (retval)
                return retval;
        }
    }

    if (sb->s_op->remount_fs) {
        retval = sb->s_op->remount_fs(sb, &flags, static_cast<char*>(data));
        if (retval) {
            if (!force)
                goto cancel_readonly;
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }
    // Only the bits in MS_RMT_MASK are taken from the request; all others keep their state.
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
    // Publishes the new flags before s_readonly_remount is cleared, so a reader with the matching
    // barrier that sees it clear also sees the new read-only state.
    smp_wmb();
    sb->s_readonly_remount = 0;

    // Going read-only also drops the device's clean cached pages.
    if (remount_ro && sb->s_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;

cancel_readonly:
    sb->s_readonly_remount = 0;
    return retval;
}

// Walks the list as iterate_supers does, but takes s_umount for writing, as a remount needs.
// Forced remounts go only to born, writable superblocks on a block device.
static void do_emergency_remount(work_struct* work)
{
    super_block* sb;
    super_block* p = nullptr;

    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_write(&sb->s_umount);
        if (sb->s_root && sb->s_bdev && (sb->s_flags & MS_BORN) && !(sb->s_flags & MS_RDONLY))
            do_remount_sb(sb, MS_RDONLY, nullptr, 1);
        up_write(&sb->s_umount);
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
    kfree(work);
    printk("Emergency Remount complete\n");
}

// Remounting sleeps, so it is left to a worker and the caller need not be able to sleep. The
// worker frees the item; if the allocation fails nothing happens.
extern "C" void emergency_remount(void)
{
    work_struct* work = static_cast<work_struct*>(kmalloc(sizeof(*work), GFP_ATOMIC));
    if (work) {
        INIT_WORK(work, do_emergency_remount);
        schedule_work(work);
    }
}

// Freezing.

extern "C" void __sb_end_write(super_block* sb, int level)
{
    // Levels count from 1 and the array from 0, so level 1 uses counter[0].
    percpu_counter_dec(&sb->s_writers.counter[level - 1]);
    // The freezer re-reads the sum when woken.
    smp_mb();
    if (waitqueue_active(&sb->s_writers.wait))
        wake_up(&sb->s_writers.wait);
}

extern "C" int __sb_start_write(super_block* sb, int level, bool wait)
{
retry:
    // A level is shut once frozen reaches it: at SB_FREEZE_WRITE ordinary writers wait, while page
    // faults and filesystem internals, which have higher levels, still enter.
    if (unlikely(sb->s_writers.frozen >= level)) {
        if (!wait)
            return 0;
        wait_event(sb->s_writers.wait_unfrozen, sb->s_writers.frozen < level);
    }

    percpu_counter_inc(&sb->s_writers.counter[level - 1]);
    // Pairs with the barrier of the freezer between raising the level and
    // summing the counter: either it sees this writer, or this writer sees
    // the new level.
    smp_mb();
    if (unlikely(sb->s_writers.frozen >= level)) {
        // Backing out through the normal exit also wakes a freezer that may have counted this
        // short-lived entry.
        __sb_end_write(sb, level);
        goto retry;
    }
    return 1;
}

// Waits until the writers of one level have all left.
static void sb_wait_write(super_block* sb, int level)
{
    s64 writers;
    do {
        DEFINE_WAIT(wait);
        // Queued before summing, so a writer leaving between the sum and schedule() still wakes
        // this task. The full sum is needed because a writer may enter on one CPU and leave on
        // another.
        prepare_to_wait(&sb->s_writers.wait, &wait, TASK_UNINTERRUPTIBLE);
        writers = percpu_counter_sum(&sb->s_writers.counter[level - 1]);
        if (writers)
            schedule();
        finish_wait(&sb->s_writers.wait, &wait);
    } while (writers);
}

extern "C" int freeze_super(super_block* sb)
{
    int ret;

    // A successful freeze keeps this reference until thaw_super, so an unmount meanwhile cannot
    // shut the filesystem down while it is frozen.
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }

    // Nothing to freeze on a filesystem that is not mounted yet; the
    // reference taken above is given back here.
    if (!(sb->s_flags & MS_BORN)) {
        up_write(&sb->s_umount);
        deactivate_super(sb);
        return 0;
    }

    if (sb->s_flags & MS_RDONLY) {
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        smp_wmb();
        up_write(&sb->s_umount);
        return 0;
    }

    sb->s_writers.frozen = SB_FREEZE_WRITE;
    smp_wmb();
    // Writers may need s_umount to finish, so it is released while waiting for them. The level
    // already set makes a concurrent freeze or remount fail with -EBUSY.
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);
    down_write(&sb->s_umount);

    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    smp_wmb();
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

    // Writers and page faults are shut out by now, so no new dirty data comes from them. The
    // filesystem's internal level stays open until afterwards because the sync may need it.
    sync_filesystem(sb);

    sb->s_writers.frozen = SB_FREEZE_FS;
    smp_wmb();
    sb_wait_write(sb, SB_FREEZE_FS);

    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            // A refusal undoes the whole freeze: the level is reset, waiting writers are woken,
            // and the active reference is dropped together with s_umount.
            sb->s_writers.frozen = SB_UNFROZEN;
            smp_wmb();
            wake_up(&sb->s_writers.wait_unfrozen);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

extern "C" int thaw_super(super_block* sb)
{
    int error;

    down_write(&sb->s_umount);
    if (sb->s_writers.frozen == SB_UNFROZEN) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }

    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
        error = sb->s_op->unfreeze_fs(sb);
        if (error) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            // The filesystem stays frozen and the freezer's reference stays in place, so the thaw
            // can be tried again.
            up_write(&sb->s_umount);
            return error;
        }
    }

    sb->s_writers.frozen = SB_UNFROZEN;
    smp_wmb();
    wake_up_all(&sb->s_writers.wait_unfrozen);
    // Gives back the reference taken by freeze_super and releases s_umount. If the filesystem was
    // unmounted while frozen, this is the last reference and the shutdown runs here.
    deactivate_locked_super(sb);
    return 0;
}
