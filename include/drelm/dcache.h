// The dentry cache: one entry per name looked up in a directory, with the
// inode it names (or none), its parent, and the global hash that finds a
// child by (parent, name).
#pragma once

#include <drelm/list.h>
#include <drelm/list_bl.h>
#include <drelm/spinlock.h>
#include <drelm/seqlock.h>
#include <drelm/rcupdate.h>
#include <drelm/path.h>

extern "C" {
struct inode;
struct super_block;
struct ctl_table;
struct vfsmount;
struct dentry;

// A counted name with its hash.
struct qstr {
    u32 hash;
    u32 len;
    const unsigned char* name;
};

#define QSTR_INIT(n, l) {0, (l), (const unsigned char*)(n)}

#define DNAME_INLINE_LEN 36

struct dentry {
    unsigned int d_flags;
    seqcount_t d_seq;
    hlist_bl_node d_hash;
    dentry* d_parent;
    qstr d_name;
    inode* d_inode;
    unsigned char d_iname[DNAME_INLINE_LEN];
    unsigned int d_count;
    spinlock_t d_lock;
    const struct dentry_operations* d_op;
    super_block* d_sb;
    unsigned long d_time;
    void* d_private;
    list_head d_lru;
    // Once the dentry is killed, the child link's storage carries its
    // deferred free.
    union {
        list_head d_child;
        rcu_head d_rcu;
    };
    list_head d_subdirs;
    hlist_node d_alias;
};
static_assert(sizeof(list_head) >= sizeof(rcu_head));

// The per-entry operations; slots 11-15 stay empty.
struct dentry_operations {
    int (*d_revalidate)(dentry* d, unsigned int flags);
    int (*d_weak_revalidate)(dentry* d, unsigned int flags);
    int (*d_hash)(const dentry* parent, const inode* parent_inode, qstr* name);
    int (*d_compare)(const dentry* parent, const inode* parent_inode, const dentry* d,
                     const inode* d_inode, unsigned int len, const char* str, const qstr* name);
    int (*d_delete)(const dentry* d);
    void (*d_release)(dentry* d);
    void (*d_prune)(dentry* d);
    void (*d_iput)(dentry* d, inode* i);
    char* (*d_dname)(dentry* d, char* buf, int len);
    vfsmount* (*d_automount)(path* p);
    int (*d_manage)(dentry* d, bool rcu);
    void* unused[5];
};
static_assert(sizeof(dentry_operations) == 64);

// d_flags.
#define DCACHE_OP_HASH 0x1
#define DCACHE_OP_COMPARE 0x2
#define DCACHE_OP_REVALIDATE 0x4
#define DCACHE_OP_DELETE 0x8
#define DCACHE_OP_PRUNE 0x10
#define DCACHE_DISCONNECTED 0x20
#define DCACHE_REFERENCED 0x40
#define DCACHE_RCUACCESS 0x80
#define DCACHE_CANT_MOUNT 0x100
#define DCACHE_GENOCIDE 0x200
#define DCACHE_SHRINK_LIST 0x400
#define DCACHE_OP_WEAK_REVALIDATE 0x800
#define DCACHE_NFSFS_RENAMED 0x1000
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x4000
#define DCACHE_MOUNTED 0x10000
#define DCACHE_NEED_AUTOMOUNT 0x20000
#define DCACHE_MANAGE_TRANSIT 0x40000
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_DENTRY_KILLED 0x100000

// The "dentry-state" figures.
struct dentry_stat_t {
    int nr_dentry;
    int nr_unused;
    int age_limit;
    int want_pages;
    int dummy[2];
};

extern seqlock_t rename_lock;
extern dentry_stat_t dentry_stat;
extern unsigned long dhash_entries;

// Allocation, naming and binding.
dentry* __d_alloc(super_block* sb, const qstr* name);
dentry* d_alloc(dentry* parent, const qstr* name);
dentry* d_alloc_name(dentry* parent, const char* name);
dentry* d_alloc_pseudo(super_block* sb, const qstr* name);
dentry* d_make_root(inode* root_inode);
void d_set_d_op(dentry* d, const dentry_operations* op);
void d_instantiate(dentry* d, inode* i);
void __d_instantiate(dentry* d, inode* i);
dentry* d_instantiate_unique(dentry* d, inode* i);
dentry* d_splice_alias(inode* i, dentry* d);
dentry* d_materialise_unique(dentry* d, inode* i);
dentry* d_add_ci(dentry* d, inode* i, qstr* name);
dentry* d_obtain_alias(inode* i);
dentry* d_find_alias(inode* i);
dentry* __d_find_alias(inode* i, int want_discon);
dentry* d_find_any_alias(inode* i);
void dentry_update_name_case(dentry* d, qstr* name);

// Lookups.
dentry* __d_lookup_rcu(const dentry* parent, const qstr* name, unsigned* seqp,
                       inode* parent_inode);
dentry* __d_lookup(const dentry* parent, const qstr* name);
dentry* d_lookup(const dentry* parent, const qstr* name);
dentry* d_hash_and_lookup(dentry* dir, qstr* name);
ino_t find_inode_number(dentry* dir, qstr* name);
int d_validate(dentry* d, dentry* parent);
dentry* dget_parent(dentry* d);
dentry* d_ancestor(dentry* p1, dentry* p2);
// Whether match(a, key) holds for dir or one of its ancestors up to the root
// of its tree, read as of one moment (the walk is repeated when a rename
// moves a directory meanwhile).  A lookup uses it to refuse a directory
// entry that a damaged volume points back up the tree, which would make the
// tree endless.
bool d_lineage_matches(dentry* dir, bool (*match)(const dentry* a, unsigned long key), unsigned long key);
// The same, for an inode number.
bool d_lineage_has_ino(dentry* dir, unsigned long ino);

// References, removal and moves.
void dput(dentry* d);
void d_delete(dentry* d);
void __d_drop(dentry* d);
void d_drop(dentry* d);
void d_rehash(dentry* d);
void d_move(dentry* d, dentry* target);

// Reclaim and subtree walks.
void dentry_lru_del(dentry* d);
void prune_dcache_sb(super_block* sb, int count);
void shrink_dcache_sb(super_block* sb);
void shrink_dcache_parent(dentry* parent);
int d_invalidate(dentry* d);
void d_prune_aliases(inode* i);
void shrink_dcache_for_umount(super_block* sb);
int have_submounts(dentry* parent);
void d_genocide(dentry* root);
int is_subdir(dentry* new_dentry, dentry* old_dentry);

// Path names.
char* d_path(const path* p, char* buf, int buflen);
char* __d_path(const path* p, const path* root, char* buf, int buflen);
char* d_absolute_path(const path* p, char* buf, int buflen);
char* dentry_path_raw(dentry* d, char* buf, int buflen);
char* dentry_path(dentry* d, char* buf, int buflen);
__printf(4, 5) char* dynamic_dname(dentry* d, char* buffer, int buflen, const char* fmt, ...);
long sys_getcwd(char* buf, unsigned long size);

// Start-up.
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);

int proc_nr_dentry(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
}

// Takes a reference with the dentry's lock already held.
static inline dentry* dget_dlock(dentry* d)
{
    if (d)
        d->d_count++;
    return d;
}

static inline dentry* dget(dentry* d)
{
    if (d) {
        spin_lock(&d->d_lock);
        dget_dlock(d);
        spin_unlock(&d->d_lock);
    }
    return d;
}

static inline bool d_unhashed(const dentry* d) { return hlist_bl_unhashed(&d->d_hash); }
static inline bool d_unlinked(const dentry* d) { return d_unhashed(d) && d->d_parent != d; }
static inline bool IS_ROOT(const dentry* d) { return d == d->d_parent; }
static inline bool d_mountpoint(const dentry* d) { return d->d_flags & DCACHE_MOUNTED; }
static inline bool cant_mount(const dentry* d) { return d->d_flags & DCACHE_CANT_MOUNT; }
static inline bool d_managed(const dentry* d) { return d->d_flags & DCACHE_MANAGED_DENTRY; }

static inline void dont_mount(dentry* d)
{
    spin_lock(&d->d_lock);
    d->d_flags |= DCACHE_CANT_MOUNT;
    spin_unlock(&d->d_lock);
}

// Samples the dentry's sequence count for a lock-free reader, waiting out a
// writer.
static inline unsigned read_dentry_seq(const dentry* d) { return read_seqcount_begin(&d->d_seq); }

static inline void d_add(dentry* d, inode* i)
{
    d_instantiate(d, i);
    d_rehash(d);
}

static inline dentry* d_add_unique(dentry* d, inode* i)
{
    dentry* res = d_instantiate_unique(d, i);
    d_rehash(res != nullptr ? res : d);
    return res;
}
