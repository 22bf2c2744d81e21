// The mount record behind every vfsmount, and the locks of the mount tree.
#pragma once

#include <drelm/err.h>
#include <drelm/mount.h>
#include <drelm/mnt_namespace.h>
#include <drelm/list.h>
#include <drelm/lglock.h>
#include <drelm/rwsem.h>
#include <drelm/seq_file.h>
#include <drelm/percpu.h>
#include <drelm/nsproxy.h>
#include <drelm/sched.h>

// Per-CPU shares of a count: a reference taken on one CPU and dropped on another leaves +1 and -1,
// so only the sum over all CPUs means anything.
struct mnt_pcp {
    int mnt_count;
    int mnt_writers;
};

struct mount {
    list_head mnt_hash;
    // Points to the mount itself when it is attached to nothing; it is not null then.
    mount* mnt_parent;
    dentry* mnt_mountpoint;
    // Embedded by value, which real_mount relies on to get back to the enclosing record.
    vfsmount mnt;
    mnt_pcp __percpu* mnt_pcp;
    list_head mnt_mounts;
    list_head mnt_child;
    list_head mnt_instance;
    const char* mnt_devname;
    // do_umount skips umount_tree when this is empty.
    list_head mnt_list;
    // Doubles as the link on the graveyard list while shrink_submounts collects idle submounts.
    list_head mnt_expire;
    list_head mnt_share;
    list_head mnt_slave_list;
    list_head mnt_slave;
    mount* mnt_master;
    // Null for a mount in no namespace yet, MNT_NS_INTERNAL for kernel-internal ones, otherwise
    // the owning namespace.
    mnt_namespace* mnt_ns;
    hlist_head mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    int mnt_id;
    int mnt_group_id;
    // do_umount swaps in 1 for MNT_EXPIRE: finding 0 it returns -EAGAIN, and finding 1 on a later
    // call it goes ahead.
    int mnt_expiry_mark;
    int mnt_pinned;
    int mnt_ghosts;
};

// Kernel-internal mounts carry this in mnt_ns: they belong to no namespace
// and are never released through the slow path.
#define MNT_NS_INTERNAL ((mnt_namespace*)(long)-22)

// Plain pointer arithmetic with no null check, so mnt must be the one embedded in a mount.
static inline mount* real_mount(vfsmount* mnt) { return container_of(mnt, mount, mnt); }
static inline bool mnt_has_parent(const mount* mnt) { return mnt != mnt->mnt_parent; }
// False for null and for MNT_NS_INTERNAL alike, since -22 lies in the error-pointer range.
static inline bool is_mounted(vfsmount* mnt) { return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns); }

// The mount tree's big-reader lock: path walks take their CPU's part,
// changes of the tree take every part.
extern lglock vfsmount_lock;
static inline void br_read_lock(lglock* lg) { lg_local_lock(lg); }
static inline void br_read_unlock(lglock* lg) { lg_local_unlock(lg); }
static inline void br_write_lock(lglock* lg) { lg_global_lock(lg); }
static inline void br_write_unlock(lglock* lg) { lg_global_unlock(lg); }

// The outer lock: where both are needed, it is taken before vfsmount_lock.
extern rw_semaphore namespace_sem;
extern int event;

// Mount hash and records.
list_head* mnt_hash_head(vfsmount* mnt, dentry* d);
mount* __lookup_mnt(vfsmount* mnt, dentry* d, int dir);
mount* alloc_vfsmnt(const char* name);
void free_vfsmnt(mount* mnt);
void mnt_free_id(mount* mnt);
unsigned int mnt_get_count(mount* mnt);
void mntput_no_expire(mount* mnt);
int sb_prepare_remount_readonly(super_block* sb);
int make_mount_readonly(mount* mnt);
void clear_mount_readonly(mount* mnt);
bool is_path_reachable(mount* mnt, dentry* d, const path* root);
bool our_mnt(vfsmount* mnt);

// Whether a mount belongs to the current task's namespace.
static inline bool check_mnt(mount* mnt) { return mnt->mnt_ns == current->ns_set->mnt_ns; }

// Tree changes (namespace_sem held for writing).
void mnt_set_mountpoint(mount* mnt, dentry* d, mount* child_mnt);
void attach_mnt(mount* mnt, path* p);
// Fills old_path with the place the mount hung from. sys_pivot_root attaches the new root there,
// and puts the paths only after unlocking.
void detach_mnt(mount* mnt, path* old_path);
void commit_tree(mount* mnt);
void mark_namespace_changed(mnt_namespace* ns);
void note_namespace_event(mnt_namespace* ns);
void dentry_reset_mounted(dentry* d);
int attach_recursive_mnt(mount* source_mnt, path* p, path* parent_path);
int graft_tree(mount* mnt, path* p);
// Pair with unlock_mount_point on success only; callers skip the unlock when this fails.
int lock_mount(path* p);
void unlock_mount_point(path* p);
// On failure the caller still owns newmnt and must put it, as do_new_mount does.
int do_add_mount(mount* newmnt, path* p, int mnt_flags);
mount* clone_mnt(mount* old, dentry* root, int flag);
mount* copy_tree(mount* mnt, dentry* d, int flag);
// Gathers the mounts on kill under the write lock; callers pass that list to release_mounts once
// the locks are dropped.
void umount_tree(mount* mnt, int propagate, list_head* kill);
void release_mounts(list_head* head);
mnt_namespace* create_mnt_ns(vfsmount* m);
// Steps through the tree under root and returns null at the end, so loops start with p = root.
mount* next_mnt(mount* p, mount* root);
mount* skip_mnt_tree(mount* p);

// Copy flags.
#define CL_EXPIRE 0x1
#define CL_SLAVE 0x2
#define CL_COPY_ALL 0x4
#define CL_MAKE_SHARED 0x8
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20

// Propagation.
static inline bool IS_MNT_SHARED(const mount* m) { return m->mnt.mnt_flags & MNT_SHARED; }
// Looks at a different field from IS_MNT_SHARED, so a mount can be both slave and shared.
static inline bool IS_MNT_SLAVE(const mount* m) { return m->mnt_master != nullptr; }
// Tests for null only, so an internal mount does not count as new.
static inline bool IS_MNT_NEW(const mount* m) { return !m->mnt_ns; }
static inline bool IS_MNT_UNBINDABLE(const mount* m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }
static inline void CLEAR_MNT_SHARED(mount* m) { m->mnt.mnt_flags &= ~MNT_SHARED; }
static inline void set_mnt_shared(mount* m)
{
    // Clears before setting, so MNT_SHARED ends up set whatever the mask covers.
    m->mnt.mnt_flags &= ~MNT_SHARED_MASK;
    m->mnt.mnt_flags |= MNT_SHARED;
}
// Peers form a ring without a separate head: a lone mount gets itself back, and loops must stop on
// reaching their start.
static inline mount* next_peer(mount* p) { return list_entry(p->mnt_share.next, mount, mnt_share); }

int mnt_alloc_group_id(mount* mnt);
// Can fail, so do_change_type calls it before changing any mount's propagation.
int invent_group_ids(mount* mnt, bool recurse);
void cleanup_group_ids(mount* mnt, mount* end);
void mnt_release_group_id(mount* mnt);
void change_mnt_propagation(mount* mnt, int type);
int propagate_mnt(mount* dest_mnt, dentry* dest_dentry, mount* source_mnt, list_head* tree_list);
// refcnt is the number of references the caller expects: do_umount passes 2 because its path
// lookup holds one, while select_submounts passes 1.
int propagate_mount_busy(mount* mnt, int refcnt);
int propagate_umount(list_head* list);
int get_dominating_id(mount* mnt, const path* root);

// The /proc mount tables.
struct proc_mounts {
    seq_file m;
    mnt_namespace* pm_ns;
    path pm_root;
    int (*pm_show)(seq_file* m, vfsmount* mnt);
};
extern const seq_operations mounts_op;
