// Mount records: the hash from (parent mount, mount point) to the mount on
// top, allocation and identifiers, per-CPU reference and writer counts, the
// final release, kernel-internal mounts, write access and read-only
// switching, path queries, saved mount options, and the start-up creation
// of the root mount.
#include "internal.h"
#include "mount.h"
#include <drelm/user_namespace.h>
#include <drelm/capability.h>
#include <drelm/fs_struct.h>
#include <drelm/fsnotify.h>
#include <drelm/gfp.h>
#include <drelm/idr.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/nsproxy.h>
#include <drelm/percpu.h>
#include <drelm/ramfs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sysfs.h>

// Must stay a power of two, since mnt_hash_head masks with HASH_SIZE - 1, and must match the shift
// by 9 there (512 is 2 to the 9th).
#define HASH_SIZE 512

static list_head* mount_hashtable;
static kmem_cache* mnt_cache;

// Readers lock only their own CPU's part, writers lock all of them. It covers the hash, the
// s_mounts lists and the change of mnt_ns, and its writer side makes the summed counts exact.
DEFINE_LGLOCK(vfsmount_lock);
// Held for reading while a namespace's list of mounts is walked, as in update_mnt_policy.
DECLARE_RWSEM(namespace_sem);
int event;

static DEFINE_IDA(mnt_id_ida);
static DEFINE_SPINLOCK(mnt_id_lock);
// No identifier below this one is free, so the search for a new one can start here.
static int mnt_id_start = 0;

extern "C" {
kobject* fs_kobj;
}

list_head* mnt_hash_head(vfsmount* mnt, dentry* d)
{
    // The shifts drop low address bits that hardly differ between aligned objects, and the next
    // line folds higher bits in. A sum of 4660 gives 4660 + 9 = 4669, which is bucket 61.
    unsigned long h = ((unsigned long)mnt >> 5) + ((unsigned long)d >> 5);
    h = h + (h >> 9);
    return mount_hashtable + (h & (HASH_SIZE - 1));
}

static int mnt_alloc_id(mount* mnt)
{
    int res;
retry:
    // Memory is set aside before the spinlock because this allocation may sleep. If another caller
    // uses it up first, the result is -EAGAIN and the whole step is repeated.
    ida_pre_get(&mnt_id_ida, GFP_KERNEL);
    spin_lock(&mnt_id_lock);
    res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
    if (!res)
        mnt_id_start = mnt->mnt_id + 1;
    spin_unlock(&mnt_id_lock);
    if (res == -EAGAIN)
        goto retry;
    return res;
}

void mnt_free_id(mount* mnt)
{
    int id = mnt->mnt_id;
    spin_lock_guard g(&mnt_id_lock);
    ida_remove(&mnt_id_ida, id);
    // Lowering the start keeps its rule and makes small numbers come back first: with the start at
    // 10, freeing 3 makes 3 the next one given out.
    if (mnt_id_start > id)
        mnt_id_start = id;
}

// The counts are per CPU and changed with interrupts off on the local CPU;
// exact sums are taken only under the writer side of vfsmount_lock.
static inline void mnt_add_count(mount* mnt, int n)
{
    // With interrupts off the task cannot move to another CPU between finding its slot and
    // changing it, and no interrupt can break into the addition.
    irq_save_guard irqs;
    per_cpu_ptr(mnt->mnt_pcp, smp_processor_id())->mnt_count += n;
}

static inline void mnt_add_writers(mount* mnt, int n)
{
    irq_save_guard irqs;
    per_cpu_ptr(mnt->mnt_pcp, smp_processor_id())->mnt_writers += n;
}

unsigned int mnt_get_count(mount* mnt)
{
    unsigned int count = 0;
    int cpu;
    // All possible CPUs are summed, not just those online, because a CPU's share stays behind when
    // it goes offline. One slot alone means nothing: a get on one CPU and a put on another leave
    // +1 and -1, which add up to 0.
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
    return count;
}

static unsigned int mnt_get_writers(mount* mnt)
{
    unsigned int count = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
    return count;
}

// Returns a zeroed record with an identifier and one reference that belongs to the caller. A null
// name is allowed and leaves mnt_devname null. On failure the labels at the end undo the finished
// steps in reverse order.
mount* alloc_vfsmnt(const char* name)
{
    mount* mnt = static_cast<mount*>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!mnt)
        return nullptr;

    if (mnt_alloc_id(mnt))
        goto out_free_cache;

    if (name) {
        mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!mnt->mnt_devname)
            goto out_free_id;
    }

    mnt->mnt_pcp = alloc_percpu(mnt_pcp);
    if (!mnt->mnt_pcp)
        goto out_free_devname;
    mnt_add_count(mnt, 1);

    INIT_LIST_HEAD(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
    return mnt;

out_free_devname:
    kfree(mnt->mnt_devname);
out_free_id:
    mnt_free_id(mnt);
out_free_cache:
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
}

// Frees only the record itself. The root dentry, the superblock and the list links must have been
// dealt with before, or never set, as when vfs_kern_mount fails.
void free_vfsmnt(mount* mnt)
{
    kfree(mnt->mnt_devname);
    mnt_free_id(mnt);
    free_percpu(mnt->mnt_pcp);
    kmem_cache_free(mnt_cache, mnt);
}

extern "C" vfsmount* mntget(vfsmount* mnt)
{
    // Takes no lock, so the caller must already hold a reference or, like lookup_mnt,
    // vfsmount_lock; otherwise the last put could free the mount at the same moment.
    if (mnt)
        mnt_add_count(real_mount(mnt), 1);
    return mnt;
}

void mntput_no_expire(mount* mnt)
{
put_again:
    // A mount in a namespace (or an internal one) cannot reach zero
    // references before it is unmounted, so the fast path only decrements.
    br_read_lock(&vfsmount_lock);
    if (likely(mnt->mnt_ns)) {
        mnt_add_count(mnt, -1);
        br_read_unlock(&vfsmount_lock);
        return;
    }
    br_read_unlock(&vfsmount_lock);

    // The decrement and the sum happen under the writer lock, so of several concurrent last puts
    // only one can see zero.
    br_write_lock(&vfsmount_lock);
    mnt_add_count(mnt, -1);
    if (mnt_get_count(mnt)) {
        br_write_unlock(&vfsmount_lock);
        return;
    }
    // Pins do not keep the count above zero. When it gets there, they become ordinary references,
    // plus one for the put about to be repeated: one pin gives 2, and the second round leaves 1.
    if (unlikely(mnt->mnt_pinned)) {
        mnt_add_count(mnt, mnt->mnt_pinned + 1);
        mnt->mnt_pinned = 0;
        br_write_unlock(&vfsmount_lock);
        goto put_again;
    }
    // Taken off the superblock's list while still locked, so sb_prepare_remount_readonly cannot
    // come across a mount being freed. The rest may sleep and therefore runs after the unlock.
    list_del(&mnt->mnt_instance);
    br_write_unlock(&vfsmount_lock);

    WARN_ON(mnt_get_writers(mnt));
    fsnotify_vfsmount_delete(&mnt->mnt);
    // Remembered because the record is freed before the superblock is let go, and the superblock
    // must outlive its root dentry.
    super_block* sb = mnt->mnt.mnt_sb;
    dput(mnt->mnt.mnt_root);
    free_vfsmnt(mnt);
    deactivate_super(sb);
}

extern "C" void mntput(vfsmount* mnt)
{
    if (mnt) {
        mount* m = real_mount(mnt);
        // A put shows that the mount was in use, so a pending expiry is called off. Testing first
        // avoids writing to a shared cache line on every put.
        if (unlikely(m->mnt_expiry_mark))
            m->mnt_expiry_mark = 0;
        mntput_no_expire(m);
    }
}

extern "C" void mnt_pin(vfsmount* mnt)
{
    br_write_lock(&vfsmount_lock);
    real_mount(mnt)->mnt_pinned++;
    br_write_unlock(&vfsmount_lock);
}

extern "C" void mnt_unpin(vfsmount* m)
{
    mount* mnt = real_mount(m);
    br_write_lock(&vfsmount_lock);
    // Turns one pin into an ordinary reference, which the caller then has to put. If the last put
    // has already converted the pins, nothing changes here.
    if (mnt->mnt_pinned) {
        mnt_add_count(mnt, 1);
        mnt->mnt_pinned--;
    }
    br_write_unlock(&vfsmount_lock);
}

extern "C" vfsmount* vfs_kern_mount(file_system_type* type, int flags, const char* name, void* data)
{
    mount* mnt;
    dentry* root;

    if (!type)
        return ERR_PTR(-ENODEV);

    mnt = alloc_vfsmnt(name);
    if (!mnt)
        return ERR_PTR(-ENOMEM);

    if (flags & MS_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;

    root = mount_fs(type, flags, name, data);
    // There is no root or superblock yet, so only the record is freed instead of going through
    // mntput.
    if (IS_ERR(root)) {
        free_vfsmnt(mnt);
        return ERR_CAST(root);
    }

    mnt->mnt.mnt_root = root;
    mnt->mnt.mnt_sb = root->d_sb;
    // Until it is attached somewhere, a mount is its own parent and sits on its own root.
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    br_write_lock(&vfsmount_lock);
    // Through this list a read-only remount of the superblock finds all of its mounts.
    list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
    br_write_unlock(&vfsmount_lock);
    return &mnt->mnt;
}

extern "C" vfsmount* kern_mount_data(file_system_type* type, void* data)
{
    vfsmount* mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
    if (!IS_ERR(mnt)) {
        // A long-term mount of the kernel's own: no namespace, never
        // released through the slow path while it is used.
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    }
    return mnt;
}

extern "C" void kern_unmount(vfsmount* mnt)
{
    // Error pointers and null are accepted, so the result of a failed kern_mount_data can be
    // passed in unchecked.
    if (!IS_ERR_OR_NULL(mnt)) {
        br_write_lock(&vfsmount_lock);
        // Without a namespace the following mntput takes the slow path, the only one that can
        // release the mount.
        real_mount(mnt)->mnt_ns = nullptr;
        br_write_unlock(&vfsmount_lock);
        mntput(mnt);
    }
}

// The hash.

mount* __lookup_mnt(vfsmount* mnt, dentry* d, int dir)
{
    list_head* head = mnt_hash_head(mnt, d);
    list_head* tmp = head;

    for (;;) {
        // A nonzero dir searches from the front of the bucket, zero from the back, which matters
        // when several mounts share the same parent and mount point. The caller must hold
        // vfsmount_lock, and the result carries no reference.
        tmp = dir ? tmp->next : tmp->prev;
        if (tmp == head)
            return nullptr;
        mount* p = list_entry(tmp, mount, mnt_hash);
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == d)
            return p;
    }
}

extern "C" vfsmount* lookup_mnt(path* p)
{
    br_read_lock(&vfsmount_lock);
    mount* child = __lookup_mnt(p->mnt, p->dentry, 1);
    // The reference is taken before the unlock, since the child could otherwise be unmounted and
    // freed in between. The caller has to put it.
    if (child)
        mntget(&child->mnt);
    br_read_unlock(&vfsmount_lock);
    return child ? &child->mnt : nullptr;
}

// Write access.

extern "C" int __mnt_is_readonly(vfsmount* mnt)
{
    if (mnt->mnt_flags & MNT_READONLY)
        return 1;
    if (mnt->mnt_sb->s_flags & MS_RDONLY)
        return 1;
    return 0;
}

static int mnt_is_readonly(vfsmount* mnt)
{
    // Set by sb_prepare_remount_readonly before the superblock itself is marked read-only, so
    // writers are already refused in between.
    if (mnt->mnt_sb->s_readonly_remount)
        return 1;
    // Order the remount flag before the read-only tests.
    smp_rmb();
    return __mnt_is_readonly(mnt);
}

extern "C" int __mnt_want_write(vfsmount* m)
{
    mount* mnt = real_mount(m);
    int ret = 0;

    // The writer is counted before any test. Testing first would let a read-only switch sum the
    // counts in the gap and miss it.
    mnt_add_writers(mnt, 1);
    // Either a read-only switch sees this writer, or this writer sees the
    // hold bit and waits for the switch to decide.
    smp_mb();
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
        cpu_relax();
    // Pairs with the write barrier in make_mount_readonly: whoever sees the hold bit gone also
    // sees the MNT_READONLY set before it was cleared.
    smp_rmb();
    if (mnt_is_readonly(m)) {
        mnt_add_writers(mnt, -1);
        ret = -EROFS;
    }
    return ret;
}

extern "C" int mnt_want_write(vfsmount* m)
{
    int ret;
    // Protection against freezing comes first because it may wait, which must not happen while
    // counted as a writer. It is given back on failure, so callers drop write access only after
    // success.
    sb_start_write(m->mnt_sb);
    ret = __mnt_want_write(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

extern "C" int mnt_clone_write(vfsmount* mnt)
{
    // Skips the wait for the hold bit. That is correct only while the caller already has write
    // access to this mount, because that writer makes a read-only switch fail anyway.
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    mnt_add_writers(real_mount(mnt), 1);
    return 0;
}

extern "C" int __mnt_want_write_file(file* f)
{
    inode* i = file_inode(f);
    // A file opened for writing already counts as a writer on its mount, so the short way is
    // enough. Read-only opens and special files do not, and need the full check.
    if (!(f->f_mode & FMODE_WRITE) || special_file(i->i_mode))
        return __mnt_want_write(f->f_path.mnt);
    return mnt_clone_write(f->f_path.mnt);
}

extern "C" int mnt_want_write_file(file* f)
{
    int ret;
    sb_start_write(f->f_path.mnt->mnt_sb);
    ret = __mnt_want_write_file(f);
    if (ret)
        sb_end_write(f->f_path.mnt->mnt_sb);
    return ret;
}

extern "C" void __mnt_drop_write(vfsmount* mnt)
{
    mnt_add_writers(real_mount(mnt), -1);
}

extern "C" void mnt_drop_write(vfsmount* mnt)
{
    // Released in the reverse order of mnt_want_write.
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

extern "C" void __mnt_drop_write_file(file* f)
{
    __mnt_drop_write(f->f_path.mnt);
}

extern "C" void mnt_drop_write_file(file* f)
{
    mnt_drop_write(f->f_path.mnt);
}

// Fails with -EBUSY while anyone has write access. Otherwise the mount is read-only on return, and
// writers that were spinning get -EROFS.
int make_mount_readonly(mount* mnt)
{
    int ret = 0;

    br_write_lock(&vfsmount_lock);
    mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
    // New writers now spin; the sum below sees every writer already in.
    smp_mb();
    if (mnt_get_writers(mnt) > 0)
        ret = -EBUSY;
    else
        mnt->mnt.mnt_flags |= MNT_READONLY;
    // The new flag must be visible before the hold bit goes, or a spinning writer could go on with
    // the old state.
    smp_wmb();
    mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    br_write_unlock(&vfsmount_lock);
    return ret;
}

void clear_mount_readonly(mount* mnt)
{
    // No hold bit is needed here, since allowing writes cannot conflict with writers already
    // counted.
    br_write_lock(&vfsmount_lock);
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
    br_write_unlock(&vfsmount_lock);
}

int sb_prepare_remount_readonly(super_block* sb)
{
    mount* mnt;
    int err = 0;

    // Racy optimisation: deletions pending make the remount fail anyway.
    if (atomic_read(&sb->s_remove_count))
        return -EBUSY;

    br_write_lock(&vfsmount_lock);
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        // Mounts that are already read-only have no writers to wait for and need no hold.
        if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
            mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
            smp_mb();
            if (mnt_get_writers(mnt) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    // Tested again now that new writers are held back, because a deletion may have begun since the
    // first test.
    if (!err && atomic_read(&sb->s_remove_count))
        err = -EBUSY;

    if (!err) {
        // Must be visible before the hold bits are cleared: the writers released below then find
        // it in mnt_is_readonly and get -EROFS.
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
    // Runs on failure too. After an early break only some of the mounts carry the bit, hence the
    // test.
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
            mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    }
    br_write_unlock(&vfsmount_lock);
    return err;
}

// Queries.

bool is_path_reachable(mount* mnt, dentry* d, const path* root)
{
    // Climbs from mount to mount, replacing d with the place where the current one is attached.
    // For a mount on /a/b inside the root's mount, d becomes /a/b there, and the last line tests
    // that against the root's dentry. The parent links must not change meanwhile, so path_is_under
    // holds vfsmount_lock.
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        d = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(d, root->dentry);
}

extern "C" int path_is_under(path* path1, path* path2)
{
    br_read_lock(&vfsmount_lock);
    int res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
    br_read_unlock(&vfsmount_lock);
    return res;
}

bool our_mnt(vfsmount* mnt)
{
    return real_mount(mnt)->mnt_ns == current->ns_set->mnt_ns;
}

extern "C" bool current_chrooted(void)
{
    path ns_root;
    path fs_root;
    bool chrooted;

    ns_root.mnt = &current->ns_set->mnt_ns->root->mnt;
    ns_root.dentry = ns_root.mnt->mnt_root;
    // follow_down_one exchanges references as it moves, so the starting path needs its own.
    path_get(&ns_root);
    // Goes down to the topmost mount stacked on the namespace's root. Without this, a process
    // whose root is that top mount would wrongly count as chrooted.
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;

    get_fs_root(current->fs_ctx, &fs_root);
    chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

// Records in a new user namespace whether its creator's mount namespace
// shows proc and sysfs.
extern "C" void update_mnt_policy(user_namespace* userns)
{
    constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
    constexpr unsigned long SYSFS_MAGIC = 0x62656572;
    mnt_namespace* ns = current->ns_set->mnt_ns;

    rwsem_read_guard g(&namespace_sem);
    // The flags are only ever set here, never cleared, and the walk ends as soon as both are
    // known.
    for (mount* mnt : list_entries(&ns->list, &mount::mnt_list)) {
        switch (mnt->mnt.mnt_sb->s_magic) {
        case SYSFS_MAGIC:
            userns->may_mount_sysfs = true;
            break;
        case PROC_SUPER_MAGIC:
            userns->may_mount_proc = true;
            break;
        }
        if (userns->may_mount_sysfs && userns->may_mount_proc)
            break;
    }
}

// Saved mount options.

extern "C" void save_mount_options(super_block* sb, char* options)
{
    // Meant for the first setting only; later changes go through replace_mount_options. The string
    // is copied, and if the copy fails the options stay null and nothing is shown.
    BUG_ON(sb->s_options);
    rcu_assign_pointer(sb->s_options, kstrdup(options, GFP_KERNEL));
}

extern "C" void replace_mount_options(super_block* sb, char* options)
{
    char* old = sb->s_options;
    // Takes over the caller's string without copying it. The new pointer is published first, then
    // all readers of the old string are waited for, and only then is it freed.
    rcu_assign_pointer(sb->s_options, options);
    if (old) {
        synchronize_rcu();
        kfree(old);
    }
}

extern "C" int generic_show_options(seq_file* m, dentry* root)
{
    const char* options;

    // Held until the string has been printed, since replace_mount_options may free it once the
    // readers are gone.
    rcu_read_guard rcu;
    options = rcu_dereference(root->d_sb->s_options);
    if (options != nullptr && options[0]) {
        seq_putc(m, ',');
        // Blanks and backslashes are written as octal escapes, so a space becomes \040 and cannot
        // be taken for the end of a field in the mount table.
        seq_escape(m, options, " \t\n\\");
    }
    return 0;
}

// Start-up: the mount hash, sysfs, rootfs and the first namespace.

static void __init init_mount_tree(void)
{
    vfsmount* mnt;
    mnt_namespace* ns;
    path root;
    file_system_type* type;

    type = get_fs_type("rootfs");
    if (!type)
        panic("Can't find rootfs type");
    mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
    // Drops the reference from get_fs_type, which is not needed any more whether or not the mount
    // succeeded.
    put_filesystem(type);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");

    ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");

    init_task.ns_set->mnt_ns = ns;
    // The first task's pointer to the namespace counts as a reference of its own.
    get_mnt_ns(ns);

    root.mnt = mnt;
    root.dentry = mnt->mnt_root;

    // Gives the running task a root and a working directory, without which no path could be looked
    // up.
    set_fs_pwd(current->fs_ctx, &root);
    set_fs_root(current->fs_ctx, &root);
}

extern "C" void __init mnt_init(void)
{
    int err;

    init_rwsem(&namespace_sem);

    // SLAB_PANIC stops the boot on failure, so the result is not tested.
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                  nullptr);

    mount_hashtable = reinterpret_cast<list_head*>(__get_free_page(GFP_ATOMIC));
    if (!mount_hashtable)
        panic("Failed to allocate mount hash table\n");

    printk(KERN_INFO "Mount-cache hash table entries: %lu\n", (unsigned long)HASH_SIZE);

    // An empty bucket must point to itself, because __lookup_mnt stops only on getting back to the
    // head.
    for (int u = 0; u < HASH_SIZE; u++)
        INIT_LIST_HEAD(&mount_hashtable[u]);

    lg_lock_init(&vfsmount_lock, "vfsmount_lock");

    err = sysfs_init();
    // Missing sysfs or its "fs" directory only costs a warning, while the hash and the root mount
    // are indispensable and panic instead.
    if (err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", __func__);
    // Must come before init_mount_tree, which looks up the rootfs type by name.
    init_rootfs();
    init_mount_tree();
}

// Clears DCACHE_MOUNTED once no mount in the whole hash sits on the dentry.
void dentry_reset_mounted(dentry* d)
{
    // The hash key includes the parent mount, so a mount on this dentry may be in any bucket and
    // all have to be searched. No lock is taken for the search; the caller must keep the hash from
    // changing.
    for (int u = 0; u < HASH_SIZE; u++) {
        mount* p;
        list_for_each_entry(p, &mount_hashtable[u], mnt_hash) {
            if (p->mnt_mountpoint == d)
                return;
        }
    }
    spin_lock_guard g(&d->d_lock);
    d->d_flags &= ~DCACHE_MOUNTED;
}
