// The dentry cache: allocation and naming of dentries, binding them to
// inodes, the global hash and its lookups (lock-free and locked), the
// reference count and the death of unused entries, unhashing, moves and the
// splicing of looked-up inodes into the tree.
#include "internal.h"
#include "dcache_internal.h"
#include <drelm/fsnotify.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mmzone.h>
#include <drelm/mount.h>
#include <drelm/percpu.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/vmstat.h>
#include <drelm/blkdev.h>
#include <drelm/cdev.h>

extern "C" {
// Writers are the moves: d_move and d_materialise_unique hold it while d_parent and names change.
// Readers such as d_lookup and d_lineage_matches sample it and repeat their walk when a move
// overlapped it.
seqlock_t rename_lock = __SEQLOCK_UNLOCKED(rename_lock);
dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
// Set from the boot command line; left at 0, alloc_large_system_hash picks the table size from the
// amount of memory.
unsigned long dhash_entries;
}

// Guards the s_dentry_lru list of every superblock together with the unused counters. It is taken
// inside d_lock.
spinlock_t dcache_lru_lock;
kmem_cache* dentry_cache;
kmem_cache* names_cachep;

extern "C" char* __getname(void) { return static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }
extern "C" void __putname(const void* name) { kmem_cache_free(names_cachep, const_cast<void*>(name)); }

// Counted per CPU without a shared lock. A dentry may be allocated on one CPU and freed on
// another, so a single counter can wrap below 0 and has no meaning until get_nr_dentry adds them
// up.
static DEFINE_PER_CPU(unsigned int, nr_dentry);
static unsigned int d_hash_mask;
static unsigned int d_hash_shift;
static hlist_bl_head* dentry_hashtable;

// Mixes the parent's address into the name hash, so that equal names in different directories
// spread over the table. The high bits are folded in before masking: with a shift of 10 and a mask
// of 1023, h = 5120 gives 5120 + 5 = 5125 and lands in bucket 5, where the mask alone would give
// bucket 0.
static hlist_bl_head* d_hash(const dentry* parent, u32 hash)
{
    u32 h = hash + ((unsigned long)parent >> 5);
    return dentry_hashtable + ((h + (h >> d_hash_shift)) & d_hash_mask);
}

// Wrapped counters cancel out in the sum: 5 allocations on one CPU and 3 frees on another read as
// 5 and 4294967293, which add up to 2 in an int. The CPUs are read one after another while counts
// move, so the total is approximate and a passing negative value is reported as 0.
int get_nr_dentry(void)
{
    int cpu;
    int sum = 0;
    for_each_possible_cpu(cpu)
        sum += per_cpu(nr_dentry, cpu);
    return sum < 0 ? 0 : sum;
}

// True when the name lives in a kmalloc buffer of its own, which __d_free has to release. The test
// compares pointers, so code that moves a name back into d_iname must also repoint d_name.name.
static inline bool dname_external(const dentry* d) { return d->d_name.name != d->d_iname; }

// Byte comparison of a candidate's name; the caller validates what it read
// (with d_seq or d_lock), since a rename may change the name meanwhile.
static inline int dentry_cmp(const dentry* d, const unsigned char* ct, unsigned tcount)
{
    // The pointer is read once, so that the whole loop runs over one buffer even if a rename swaps
    // the pointer meanwhile. The lengths are not compared here; callers check them first.
    const unsigned char* cs = READ_ONCE(d->d_name.name);
    for (unsigned i = 0; i < tcount; i++)
        if (cs[i] != ct[i])
            return 1;
    return 0;
}

// The one-time warnings of d_set_d_op need a flag of their own each.
static bool d_op_warned_table;
static bool d_op_warned_flags;

// The last step of freeing, run directly by d_free or as an RCU callback. The dentry must already
// be off its inode's alias list.
static void __d_free(rcu_head* head)
{
    dentry* d = container_of(head, dentry, d_rcu);
    WARN_ON(!hlist_unhashed(&d->d_alias));
    if (dname_external(d))
        kfree(d->d_name.name);
    kmem_cache_free(dentry_cache, d);
}

// The count must be 0. The d_release hook runs at once and not after the grace period, so a
// lock-free walker may still be reading the dentry's memory when the hook has finished.
void d_free(dentry* d)
{
    BUG_ON(d->d_count);
    this_cpu_dec(nr_dentry);
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);

    // A dentry that was never hashed cannot have been seen by a lock-free
    // walker, so it needs no grace period.
    if (!(d->d_flags & DCACHE_RCUACCESS))
        __d_free(&d->d_rcu);
    else
        call_rcu_sched(&d->d_rcu, __d_free);
}

static void fsnotify_inoderemove(inode* i)
{
    fsnotify(i, FS_DELETE_SELF, i, FSNOTIFY_EVENT_INODE, nullptr, 0);
    __fsnotify_inode_delete(i);
}

// Lets go of the inode; d_lock and the inode's i_lock are held and both are
// released here.
void dentry_iput(dentry* d)
{
    inode* i = d->d_inode;
    if (i) {
        // The inode pointer and the alias link are cleared while both locks are held, so that
        // holders of either lock see them agree. The final iput comes after both are released.
        d->d_inode = nullptr;
        hlist_del_init(&d->d_alias);
        spin_unlock(&d->d_lock);
        spin_unlock(&i->i_lock);
        // With no links left the inode is going away, so watchers are told while this reference
        // still keeps it valid.
        if (!i->i_nlink)
            fsnotify_inoderemove(i);
        if (d->d_op && d->d_op->d_iput)
            d->d_op->d_iput(d, i);
        else
            iput(i);
    } else {
        spin_unlock(&d->d_lock);
    }
}

// As dentry_iput, for a dentry that stays in the cache as a negative entry:
// lock-free walkers that sampled it must notice the change.
static void dentry_unlink_inode(dentry* d)
{
    inode* i = d->d_inode;
    d->d_inode = nullptr;
    hlist_del_init(&d->d_alias);
    // Must come before d_lock is dropped: it invalidates d_seq, so that a walker which sampled the
    // dentry with its inode fails its check instead of using the stale pointer.
    dentry_rcuwalk_barrier(d);
    spin_unlock(&d->d_lock);
    spin_unlock(&i->i_lock);
    if (!i->i_nlink)
        fsnotify_inoderemove(i);
    if (d->d_op && d->d_op->d_iput)
        d->d_op->d_iput(d, i);
    else
        iput(i);
}

void dentry_lru_add(dentry* d)
{
    // A dentry already listed keeps its place, so the two counters rise once per stay on the list.
    // The test relies on removal reinitialising d_lru.
    if (list_empty(&d->d_lru)) {
        spin_lock(&dcache_lru_lock);
        list_add(&d->d_lru, &d->d_sb->s_dentry_lru);
        d->d_sb->s_nr_dentry_unused++;
        dentry_stat.nr_unused++;
        spin_unlock(&dcache_lru_lock);
    }
}

// The caller holds dcache_lru_lock and has checked that the dentry is listed; otherwise the
// counters would drop too far.
static void __dentry_lru_del(dentry* d)
{
    list_del_init(&d->d_lru);
    d->d_flags &= ~DCACHE_SHRINK_LIST;
    d->d_sb->s_nr_dentry_unused--;
    dentry_stat.nr_unused--;
}

void dentry_lru_del(dentry* d)
{
    if (!list_empty(&d->d_lru)) {
        spin_lock(&dcache_lru_lock);
        __dentry_lru_del(d);
        spin_unlock(&dcache_lru_lock);
    }
}

void dentry_lru_prune(dentry* d)
{
    if (!list_empty(&d->d_lru)) {
        // The filesystem's hook runs under d_lock but before dcache_lru_lock is taken, which keeps
        // the global lock out of filesystem code.
        if (d->d_flags & DCACHE_OP_PRUNE)
            d->d_op->d_prune(d);
        spin_lock(&dcache_lru_lock);
        __dentry_lru_del(d);
        spin_unlock(&dcache_lru_lock);
    }
}

// Detaches a dying dentry from its parent and frees it.  Held: its own
// d_lock, its inode's i_lock and the parent's d_lock; returns the parent,
// which still carries the reference the dead child held.
dentry* d_kill(dentry* d, dentry* parent)
{
    // The parent's d_lock protects d_subdirs, so the unlinking comes before that lock is released.
    // The flag tells walkers of the tree that d_child can no longer be followed.
    list_del(&d->d_child);
    d->d_flags |= DCACHE_DENTRY_KILLED;
    if (parent)
        spin_unlock(&parent->d_lock);
    // Releases d_lock and the inode's i_lock, after which d_free may dispose of the memory. The
    // dentry must not be touched after that call.
    dentry_iput(d);
    d_free(d);
    return parent;
}

void __d_shrink(dentry* d)
{
    if (!d_unhashed(d)) {
        hlist_bl_head* b;
        if (unlikely(d->d_flags & DCACHE_DISCONNECTED))
            b = &d->d_sb->s_anon;
        else
            b = d_hash(d->d_parent, d->d_name.hash);
        // The chain lock serialises changes to this chain. Clearing pprev makes d_unhashed true,
        // while the next pointer is left alone for a lock-free walker that may be standing on this
        // entry.
        hlist_bl_lock(b);
        __hlist_bl_del(&d->d_hash);
        d->d_hash.pprev = nullptr;
        hlist_bl_unlock(b);
    }
}

// The caller holds d_lock. Dropping an unhashed dentry does nothing; for a hashed one the barrier
// makes lock-free walkers that sampled d_seq earlier notice the removal.
extern "C" void __d_drop(dentry* d)
{
    if (!d_unhashed(d)) {
        __d_shrink(d);
        dentry_rcuwalk_barrier(d);
    }
}

extern "C" void d_drop(dentry* d)
{
    spin_lock_guard g(&d->d_lock);
    __d_drop(d);
}

// Tries to kill a dentry whose count the caller brings to 0 (ref set: the
// caller drops a reference; clear: the count already is 0), with its d_lock
// held.  The inode's i_lock and the parent's d_lock come after d_lock in no
// fixed order, so both are only tried; on failure the dentry itself is
// returned, unlocked, for the caller to start over.  Otherwise the parent is
// returned (null for a root).
dentry* dentry_kill(dentry* d, int ref)
{
    inode* i = d->d_inode;
    dentry* parent;

    // A negative dentry has no i_lock to take. On failure d_lock is released before returning,
    // since the holder of i_lock may itself be waiting for it.
    if (i && !spin_trylock(&i->i_lock)) {
    relock:
        spin_unlock(&d->d_lock);
        cpu_relax();
        return d;
    }
    parent = IS_ROOT(d) ? nullptr : d->d_parent;
    if (parent && !spin_trylock(&parent->d_lock)) {
        if (i)
            spin_unlock(&i->i_lock);
        goto relock;
    }

    // The count is lowered after both trylocks have succeeded. A failed attempt thus leaves it
    // unchanged and the caller can simply try again.
    if (ref)
        d->d_count--;
    // The dentry leaves the LRU and the hash while still whole, because the chain is found through
    // its parent and name. After this no new lookup can reach it.
    dentry_lru_prune(d);
    __d_drop(d);
    return d_kill(d, parent);
}

// Drops one reference and may sleep through the final iput. Null is accepted.
extern "C" void dput(dentry* d)
{
    if (!d)
        return;
repeat:
    spin_lock(&d->d_lock);
    BUG_ON(!d->d_count);
    // While other references remain, dropping one is just a decrement.
    if (d->d_count > 1) {
        d->d_count--;
        spin_unlock(&d->d_lock);
        return;
    }

    // Two cases are not worth caching: the filesystem asks for deletion, or the dentry is unhashed
    // and no lookup could find it again.
    if ((d->d_flags & DCACHE_OP_DELETE) && d->d_op->d_delete(d))
        goto kill_it;
    if (d_unhashed(d))
        goto kill_it;

    // Kept for a later lookup: unused, on its superblock's LRU.
    d->d_flags |= DCACHE_REFERENCED;
    // Listed before the count falls to 0, all under d_lock, so a holder of that lock sees an
    // unused dentry that is already on the LRU.
    dentry_lru_add(d);
    d->d_count--;
    spin_unlock(&d->d_lock);
    return;

kill_it:
    // The result is either this dentry, to be retried after a failed trylock, or its parent, whose
    // reference from the dead child must now be dropped. Looping keeps stack use constant: if c in
    // a/b/c dies and b was held by c alone and is unhashed, the next round kills b, then looks at
    // a.
    d = dentry_kill(d, 1);
    if (d)
        goto repeat;
}

// Returns the parent with a reference of its own, to be given back with dput. For a root this is
// the dentry itself.
extern "C" dentry* dget_parent(dentry* d)
{
    dentry* ret;
    rcu_read_lock();
repeat:
    ret = READ_ONCE(d->d_parent);
    spin_lock(&ret->d_lock);
    // A move may have changed the parent between the read and the lock. Once the check passes
    // under the parent's d_lock, the count can be raised; until then the RCU section covers the
    // use of the bare pointer.
    if (unlikely(ret != d->d_parent)) {
        spin_unlock(&ret->d_lock);
        goto repeat;
    }
    rcu_read_unlock();
    BUG_ON(!ret->d_count);
    ret->d_count++;
    spin_unlock(&ret->d_lock);
    return ret;
}

// Returns the child of p1 on the way down to p2, or null if p1 is not above p2. In /a/b/c, a and c
// give b, while a and a give null, since a dentry is not its own ancestor here. The caller must
// keep d_parent from changing, as the moves do by holding rename_lock.
extern "C" dentry* d_ancestor(dentry* p1, dentry* p2)
{
    for (dentry* p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1)
            return p;
    return nullptr;
}

// Tests dir itself and then each ancestor up to and including the root, skipping negative
// dentries. The match callback runs inside an RCU read section, so it must not sleep, and it may
// be called again for the same dentry when the walk is repeated.
extern "C" bool d_lineage_matches(dentry* dir, bool (*match)(const dentry* a, unsigned long key), unsigned long key)
{
    for (;;) {
        unsigned seq = read_seqbegin(&rename_lock);
        bool found = false;
        {
            rcu_read_guard rcu;
            for (dentry* a = dir; !found; a = a->d_parent) {
                found = a->d_inode && match(a, key);
                if (IS_ROOT(a))
                    break;
            }
        }
        // A move during the walk could lead it through a mixture of old and new parents, so either
        // answer is discarded and the walk starts again.
        if (!read_seqretry(&rename_lock, seq))
            return found;
    }
}

extern "C" bool d_lineage_has_ino(dentry* dir, unsigned long ino)
{
    return d_lineage_matches(dir, [](const dentry* a, unsigned long key) { return a->d_inode->i_ino == key; }, ino);
}

// Caches which hooks exist as flag bits, so that hot paths test d_flags instead of following d_op.
// Bits are added and not cleared, so the table is meant to be set once on a fresh dentry;
// __d_alloc does so with the superblock's default table.
extern "C" void d_set_d_op(dentry* d, const dentry_operations* op)
{
    if (d->d_op && !d_op_warned_table) {
        d_op_warned_table = true;
        __WARN();
    }
    if ((d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                       DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE)) &&
        !d_op_warned_flags) {
        d_op_warned_flags = true;
        __WARN();
    }
    d->d_op = op;
    if (!op)
        return;
    if (op->d_hash)
        d->d_flags |= DCACHE_OP_HASH;
    if (op->d_compare)
        d->d_flags |= DCACHE_OP_COMPARE;
    if (op->d_revalidate)
        d->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->d_weak_revalidate)
        d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        d->d_flags |= DCACHE_OP_DELETE;
    if (op->d_prune)
        d->d_flags |= DCACHE_OP_PRUNE;
}

// Returns an unhashed negative dentry with one reference that is its own parent, or null when
// memory runs out. The name is copied, so the caller's qstr may live on the stack.
extern "C" dentry* __d_alloc(super_block* sb, const qstr* name)
{
    dentry* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
    if (!d)
        return nullptr;

    unsigned char* dname;
    d->d_iname[DNAME_INLINE_LEN - 1] = 0;
    // The inline array needs one byte for the terminator: a name of DNAME_INLINE_LEN - 1 bytes
    // still fits, one byte more goes to a separate buffer.
    if (name->len > DNAME_INLINE_LEN - 1) {
        dname = static_cast<unsigned char*>(kmalloc(name->len + 1, GFP_KERNEL));
        if (!dname) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    } else {
        dname = d->d_iname;
    }
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;

    // A lock-free reader that finds the name pointer must find the bytes.
    smp_wmb();
    d->d_name.name = dname;

    d->d_count = 1;
    // The flags are cleared before d_set_d_op runs, because it inspects the old bits for its
    // warning and then adds its own.
    d->d_flags = 0;
    spin_lock_init(&d->d_lock);
    seqcount_init(&d->d_seq);
    d->d_inode = nullptr;
    d->d_parent = d;
    d->d_sb = sb;
    d->d_op = nullptr;
    d->d_private = nullptr;
    INIT_HLIST_BL_NODE(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_HLIST_NODE(&d->d_alias);
    INIT_LIST_HEAD(&d->d_child);
    d_set_d_op(d, sb->s_d_op);

    this_cpu_inc(nr_dentry);
    return d;
}

extern "C" dentry* d_alloc(dentry* parent, const qstr* name)
{
    dentry* d = __d_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    // The allocation may sleep, so it is done before the parent's spinlock is taken. The
    // reference, d_parent and the list entry change under that one lock.
    spin_lock_guard g(&parent->d_lock);
    // The child pins its parent.
    dget_dlock(parent);
    d->d_parent = parent;
    list_add(&d->d_child, &parent->d_subdirs);
    return d;
}

// Has no parent and belongs to no directory: it remains its own root and is marked disconnected.
extern "C" dentry* d_alloc_pseudo(super_block* sb, const qstr* name)
{
    dentry* d = __d_alloc(sb, name);
    if (d)
        d->d_flags |= DCACHE_DISCONNECTED;
    return d;
}

extern "C" dentry* d_alloc_name(dentry* parent, const char* name)
{
    qstr q;
    q.name = reinterpret_cast<const unsigned char*>(name);
    q.len = strlen(name);
    q.hash = full_name_hash(q.name, q.len);
    return d_alloc(parent, &q);
}

// The mask needs both the bit that asks for events on children and at least one event that can
// happen to a child.
static bool fsnotify_inode_watches_children(const inode* i)
{
    if (!(i->i_fsnotify_mask & FS_EVENT_ON_CHILD))
        return false;
    return i->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD;
}

// Marks a child whose parent directory wants events on its children; the
// caller holds the child's d_lock.
static void __fsnotify_update_dcache_flags(dentry* d)
{
    dentry* parent = d->d_parent;
    if (parent->d_inode && fsnotify_inode_watches_children(parent->d_inode))
        d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
    else
        d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

// Brings the flag up to date once the dentry gains an inode. Negative dentries are left alone.
void fsnotify_d_instantiate(dentry* d, inode* i)
{
    if (!i)
        return;
    spin_lock_guard g(&d->d_lock);
    __fsnotify_update_dcache_flags(d);
}

// The caller holds i_lock when i is given, since the alias list belongs to the inode. A null i
// makes the dentry negative.
extern "C" void __d_instantiate(dentry* d, inode* i)
{
    spin_lock(&d->d_lock);
    if (i) {
        if (unlikely(IS_AUTOMOUNT(i)))
            d->d_flags |= DCACHE_NEED_AUTOMOUNT;
        hlist_add_head(&d->d_alias, &i->i_aliases);
    }
    d->d_inode = i;
    // The barrier comes after the inode pointer is set and before d_lock is dropped, so a walker
    // that saw the dentry as negative finds its sample out of date.
    dentry_rcuwalk_barrier(d);
    spin_unlock(&d->d_lock);
    fsnotify_d_instantiate(d, i);
}

// The dentry takes over the caller's reference on the inode and must not be on an alias list yet.
extern "C" void d_instantiate(dentry* d, inode* i)
{
    BUG_ON(!hlist_unhashed(&d->d_alias));
    if (i)
        spin_lock(&i->i_lock);
    __d_instantiate(d, i);
    if (i)
        spin_unlock(&i->i_lock);
}

// With the inode's i_lock held: an alias with the same parent and name, with
// a reference, or the entry instantiated and null.
static dentry* __d_instantiate_unique(dentry* entry, inode* i)
{
    if (!i) {
        __d_instantiate(entry, nullptr);
        return nullptr;
    }

    const unsigned char* name = entry->d_name.name;
    unsigned int len = entry->d_name.len;
    unsigned int hash = entry->d_name.hash;
    dentry* alias;
    // The cheap integer and pointer tests come first and the byte comparison last. Only an alias
    // equal in hash, parent, length and text counts as the same entry.
    hlist_for_each_entry(alias, &i->i_aliases, d_alias) {
        if (alias->d_name.hash != hash)
            continue;
        if (alias->d_parent != entry->d_parent)
            continue;
        if (alias->d_name.len != len)
            continue;
        if (dentry_cmp(alias, name, len))
            continue;
        dget(alias);
        return alias;
    }

    __d_instantiate(entry, i);
    return nullptr;
}

extern "C" dentry* d_instantiate_unique(dentry* entry, inode* i)
{
    BUG_ON(!hlist_unhashed(&entry->d_alias));
    if (i)
        spin_lock(&i->i_lock);
    dentry* result = __d_instantiate_unique(entry, i);
    if (i)
        spin_unlock(&i->i_lock);
    if (!result)
        return nullptr;
    BUG_ON(!d_unhashed(result));
    // The alias already has its own reference on the inode, so the one passed in is surplus. When
    // null is returned, entry has kept it.
    iput(i);
    return result;
}

extern "C" dentry* d_make_root(inode* root_inode)
{
    static const qstr name = QSTR_INIT("/", 1);
    if (!root_inode)
        return nullptr;
    dentry* res = __d_alloc(root_inode->i_sb, &name);
    // The root takes over the caller's inode reference; if allocation fails that reference is
    // dropped, so the caller has nothing to clean up in either case.
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

// Needs i_lock and returns an alias with a reference. Unhashed aliases count for directories but
// not for other files. A connected alias is preferred, with a disconnected root as second choice;
// with want_discon set, connected ones are passed over.
extern "C" dentry* __d_find_alias(inode* i, int want_discon)
{
    dentry* alias;
    dentry* discon_alias;

again:
    discon_alias = nullptr;
    hlist_for_each_entry(alias, &i->i_aliases, d_alias) {
        spin_lock(&alias->d_lock);
        if (S_ISDIR(i->i_mode) || !d_unhashed(alias)) {
            if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
                discon_alias = alias;
            } else if (!want_discon) {
                dget_dlock(alias);
                spin_unlock(&alias->d_lock);
                return alias;
            }
        }
        spin_unlock(&alias->d_lock);
    }
    if (discon_alias) {
        alias = discon_alias;
        spin_lock(&alias->d_lock);
        // The candidate's d_lock was released while the scan went on, so everything that qualified
        // it is checked again. If it has changed, the whole scan restarts.
        if ((S_ISDIR(i->i_mode) || !d_unhashed(alias)) && IS_ROOT(alias) &&
            (alias->d_flags & DCACHE_DISCONNECTED)) {
            dget_dlock(alias);
            spin_unlock(&alias->d_lock);
            return alias;
        }
        spin_unlock(&alias->d_lock);
        goto again;
    }
    return nullptr;
}

extern "C" dentry* d_find_alias(inode* i)
{
    dentry* de = nullptr;
    // An unlocked test that saves taking i_lock for inodes without aliases. A non-empty answer is
    // only a hint, as the search is done under the lock.
    if (!hlist_empty(&i->i_aliases)) {
        spin_lock(&i->i_lock);
        de = __d_find_alias(i, 0);
        spin_unlock(&i->i_lock);
    }
    return de;
}

// Needs i_lock. Takes the first alias without regard to its being hashed or connected.
static dentry* __d_find_any_alias(inode* i)
{
    if (hlist_empty(&i->i_aliases))
        return nullptr;
    dentry* alias = hlist_entry(i->i_aliases.first, dentry, d_alias);
    dget(alias);
    return alias;
}

extern "C" dentry* d_find_any_alias(inode* i)
{
    spin_lock_guard g(&i->i_lock);
    return __d_find_any_alias(i);
}

// Consumes the inode reference on every path: a new alias keeps it, and otherwise it is dropped. A
// null inode becomes -ESTALE, and an error pointer is passed on as it is.
extern "C" dentry* d_obtain_alias(inode* i)
{
    static const qstr anonstring = QSTR_INIT("/", 1);
    dentry* tmp;
    dentry* res;

    if (!i)
        return ERR_PTR(-ESTALE);
    if (IS_ERR(i))
        return ERR_CAST(i);

    res = d_find_any_alias(i);
    if (res)
        goto out_iput;

    tmp = __d_alloc(i->i_sb, &anonstring);
    if (!tmp) {
        res = ERR_PTR(-ENOMEM);
        goto out_iput;
    }

    spin_lock(&i->i_lock);
    // The allocation may sleep and so ran without i_lock; another task may have added an alias
    // meanwhile. In that case the spare dentry goes, and being unhashed it is killed by dput
    // rather than cached.
    res = __d_find_any_alias(i);
    if (res) {
        spin_unlock(&i->i_lock);
        dput(tmp);
        goto out_iput;
    }

    // A disconnected root of its own, found later through s_anon.
    spin_lock(&tmp->d_lock);
    tmp->d_inode = i;
    tmp->d_flags |= DCACHE_DISCONNECTED;
    hlist_add_head(&tmp->d_alias, &i->i_aliases);
    hlist_bl_lock(&tmp->d_sb->s_anon);
    hlist_bl_add_head(&tmp->d_hash, &tmp->d_sb->s_anon);
    hlist_bl_unlock(&tmp->d_sb->s_anon);
    spin_unlock(&tmp->d_lock);
    spin_unlock(&i->i_lock);
    return tmp;

out_iput:
    iput(i);
    return res;
}

// Returns null when d itself was given the inode and hashed, or the existing alias, with a
// reference, that has been moved to d's place. The caller then uses the alias and still has to
// drop d.
extern "C" dentry* d_splice_alias(inode* i, dentry* d)
{
    dentry* res = nullptr;

    if (IS_ERR(i))
        return ERR_CAST(i);

    if (i && S_ISDIR(i->i_mode)) {
        spin_lock(&i->i_lock);
        // A directory must not end up with a second dentry in the tree, so a disconnected one made
        // earlier, as by d_obtain_alias, is reused. Its reference keeps it alive once i_lock is
        // dropped for d_move.
        res = __d_find_alias(i, 1);
        if (res) {
            BUG_ON(!(res->d_flags & DCACHE_DISCONNECTED));
            spin_unlock(&i->i_lock);
            d_move(res, d);
            iput(i);
        } else {
            // Instantiated under the same hold of i_lock as the search, so no disconnected alias
            // can appear in between.
            __d_instantiate(d, i);
            spin_unlock(&i->i_lock);
            d_rehash(d);
        }
    } else {
        d_instantiate(d, i);
        d_rehash(d);
    }
    return res;
}

// Adds an entry under the name as stored on disk, which may differ in case from the name that was
// looked up in d. The reference on i is consumed on every path and the result carries a reference
// for the caller.
extern "C" dentry* d_add_ci(dentry* d, inode* i, qstr* name)
{
    dentry* found = d_hash_and_lookup(d->d_parent, name);
    dentry* created;

    if (IS_ERR(found)) {
        iput(i);
        return found;
    }
    if (!found) {
        created = d_alloc(d->d_parent, name);
        if (!created) {
            iput(i);
            return ERR_PTR(-ENOMEM);
        }
        found = d_splice_alias(i, created);
        if (found) {
            dput(created);
            return found;
        }
        return created;
    }

    if (found->d_inode) {
        // The stored name is already cached with its inode.  Both inodes
        // must be the same (a bad inode of the stale-handle code may stand
        // in for either, which that code checks when it is built).
        BUG_ON(found->d_inode != i);
        iput(i);
        return found;
    }

    // A negative entry for this name is cached already and is given the inode. If splicing brings
    // back an alias instead, the reference from the lookup is dropped and the alias is returned.
    created = d_splice_alias(i, found);
    if (created) {
        dput(found);
        found = created;
    }
    return found;
}

// Overwrites the name in place, so the length must be equal. The hash and the chain are not
// touched, so the new spelling must hash as the old one did. The d_seq section makes lock-free
// readers of half-copied bytes retry.
extern "C" void dentry_update_name_case(dentry* d, qstr* name)
{
    BUG_ON(!mutex_is_locked(&d->d_parent->d_inode->i_mutex));
    BUG_ON(d->d_name.len != name->len);
    spin_lock_guard g(&d->d_lock);
    write_seqcount_begin(&d->d_seq);
    memcpy(const_cast<unsigned char*>(d->d_name.name), name->name, name->len);
    write_seqcount_end(&d->d_seq);
}

// Lookups.

extern "C" dentry* __d_lookup_rcu(const dentry* parent, const qstr* name, unsigned* seqp,
                                  inode* parent_inode)
{
    // Takes no lock and no reference. The caller is inside an RCU read section and must check
    // d_seq against *seqp before relying on the result. A miss is not final either, since a
    // concurrent move can lead the walk onto another chain.
    u32 hash = name->hash;
    const unsigned char* str = name->name;
    hlist_bl_head* b = d_hash(parent, hash);
    hlist_bl_node* node;
    dentry* d;

    hlist_bl_for_each_entry_rcu(d, node, b, d_hash) {
        unsigned seq;
    seqretry:
        // Sampled before any field is read, so a change to parent, name or inode after this point
        // shows up as a different count.
        seq = raw_dentry_seq(d);
        if (d->d_parent != parent)
            continue;
        if (d_unhashed(d))
            continue;
        *seqp = seq;

        if (unlikely(parent->d_flags & DCACHE_OP_COMPARE)) {
            if (d->d_name.hash != hash)
                continue;
            unsigned tlen = READ_ONCE(d->d_name.len);
            const unsigned char* tname = READ_ONCE(d->d_name.name);
            inode* i = READ_ONCE(d->d_inode);
            // The name and length must be a consistent pair before the
            // filesystem compares them.
            if (read_seqcount_retry(&d->d_seq, seq)) {
                cpu_relax();
                goto seqretry;
            }
            if (parent->d_op->d_compare(parent, parent_inode, d, i, tlen,
                                        reinterpret_cast<const char*>(tname), name))
                continue;
            return d;
        }

        if (d->d_name.hash != hash || d->d_name.len != name->len)
            continue;
        if (!dentry_cmp(d, str, name->len))
            return d;
    }
    return nullptr;
}

// Returns the match with a reference. Null may also mean that a move carried the walk off its
// chain; d_lookup covers that case.
extern "C" dentry* __d_lookup(const dentry* parent, const qstr* name)
{
    u32 hash = name->hash;
    hlist_bl_head* b = d_hash(parent, hash);
    hlist_bl_node* node;
    dentry* found = nullptr;
    dentry* d;

    rcu_read_guard rcu;
    hlist_bl_for_each_entry_rcu(d, node, b, d_hash) {
        // Tested without the lock to skip most of a chain cheaply. Parent, hash state and name are
        // then judged under d_lock, where they hold still.
        if (d->d_name.hash != hash)
            continue;

        spin_lock(&d->d_lock);
        if (d->d_parent != parent)
            goto next;
        if (d_unhashed(d))
            goto next;

        // Under d_lock a rename cannot change the name being compared.
        if (parent->d_flags & DCACHE_OP_COMPARE) {
            if (parent->d_op->d_compare(parent, parent->d_inode, d, d->d_inode, d->d_name.len,
                                        reinterpret_cast<const char*>(d->d_name.name), name))
                goto next;
        } else {
            if (d->d_name.len != name->len)
                goto next;
            if (dentry_cmp(d, name->name, name->len))
                goto next;
        }

        // The count is raised while d_lock is still held, so the dentry cannot be killed between
        // the match and the reference.
        d->d_count++;
        found = d;
        spin_unlock(&d->d_lock);
        break;
    next:
        spin_unlock(&d->d_lock);
    }
    return found;
}

extern "C" dentry* d_lookup(const dentry* parent, const qstr* name)
{
    dentry* d;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        d = __d_lookup(parent, name);
        // A hit was verified under d_lock and needs no second look. A miss is believed only if no
        // move overlapped the search.
        if (d)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return d;
}

// Writes the hash into the caller's qstr, and the filesystem's d_hash hook may replace it. The
// result is a referenced dentry, null for no entry, or an error pointer from the hook.
extern "C" dentry* d_hash_and_lookup(dentry* dir, qstr* name)
{
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->d_hash(dir, dir->d_inode, name);
        if (unlikely(err < 0))
            return ERR_PTR(err);
    }
    return d_lookup(dir, name);
}

// Returns 0 alike for a missing name, a hash error and a negative entry, so 0 cannot tell these
// apart.
extern "C" ino_t find_inode_number(dentry* dir, qstr* name)
{
    dentry* d = d_hash_and_lookup(dir, name);
    if (IS_ERR_OR_NULL(d))
        return 0;
    ino_t ino = d->d_inode ? d->d_inode->i_ino : 0;
    dput(d);
    return ino;
}

// The pointer d may be stale: it is compared with the children of dparent and not followed until
// it is found among them. The parent's d_lock keeps the list fixed. A result of 1 comes with a
// reference.
extern "C" int d_validate(dentry* d, dentry* dparent)
{
    dentry* child;
    spin_lock_guard g(&dparent->d_lock);
    list_for_each_entry(child, &dparent->d_subdirs, d_child) {
        if (d == child) {
            spin_lock(&d->d_lock);
            dget_dlock(d);
            spin_unlock(&d->d_lock);
            return 1;
        }
    }
    return 0;
}

// Removal of a name.

static void fsnotify_nameremove(dentry* d, bool isdir)
{
    u32 mask = FS_DELETE;
    if (isdir)
        mask |= FS_ISDIR;
    fsnotify_parent(nullptr, d, mask);
}

extern "C" void d_delete(dentry* d)
{
    bool isdir;
again:
    spin_lock(&d->d_lock);
    // The dentry must be positive. The type is read now because the inode may be gone by the time
    // the event is sent.
    isdir = S_ISDIR(d->d_inode->i_mode);
    if (d->d_count == 1) {
        // The caller holds the only reference: keep the name as a negative
        // entry instead of dropping it.
        if (!spin_trylock(&d->d_inode->i_lock)) {
            spin_unlock(&d->d_lock);
            cpu_relax();
            goto again;
        }
        d->d_flags &= ~DCACHE_CANT_MOUNT;
        dentry_unlink_inode(d);
        fsnotify_nameremove(d, isdir);
        return;
    }

    // Others still use the dentry, so it keeps its inode for them and merely leaves the hash;
    // later lookups no longer find it. The caller's reference is not dropped here.
    if (!d_unhashed(d))
        __d_drop(d);
    spin_unlock(&d->d_lock);
    fsnotify_nameremove(d, isdir);
}

static void __d_rehash(dentry* entry, hlist_bl_head* b)
{
    BUG_ON(!d_unhashed(entry));
    hlist_bl_lock(b);
    // Set before the dentry becomes visible on the chain. From then on d_free waits for a grace
    // period, even after the dentry has been unhashed again.
    entry->d_flags |= DCACHE_RCUACCESS;
    hlist_bl_add_head_rcu(&entry->d_hash, b);
    hlist_bl_unlock(b);
}

static void _d_rehash(dentry* entry)
{
    __d_rehash(entry, d_hash(entry->d_parent, entry->d_name.hash));
}

extern "C" void d_rehash(dentry* entry)
{
    spin_lock_guard g(&entry->d_lock);
    _d_rehash(entry);
}

// Moves.

// The target takes over the moving dentry's name; only when both names are
// inline does the target keep its own (it is released by its owner anyway).
static void switch_names(dentry* d, dentry* target)
{
    unsigned char* dname = const_cast<unsigned char*>(d->d_name.name);
    unsigned char* tname = const_cast<unsigned char*>(target->d_name.name);

    if (dname_external(target)) {
        if (dname_external(d)) {
            // Swapping the pointers passes on ownership as well, so each buffer is still freed
            // exactly once.
            d->d_name.name = tname;
            target->d_name.name = dname;
        } else {
            // The moving name is inline, so it fits the target's inline array, and the extra byte
            // copies the terminator. The target's long name is unaffected by this write because it
            // lives in its own buffer, which d then takes over.
            memcpy(target->d_iname, dname, d->d_name.len + 1);
            d->d_name.name = tname;
            target->d_name.name = target->d_iname;
        }
    } else {
        if (dname_external(d)) {
            memcpy(d->d_iname, tname, target->d_name.len + 1);
            target->d_name.name = dname;
            d->d_name.name = d->d_iname;
        } else {
            // The length is assigned and not swapped, since the target keeps its old text and
            // needs its old length with it.
            memcpy(d->d_iname, tname, target->d_name.len + 1);
            d->d_name.len = target->d_name.len;
            return;
        }
    }
    swap(d->d_name.len, target->d_name.len);
}

// A complete exchange of two names: both dentries stay in use afterwards.
static void exchange_names(dentry* a, dentry* b)
{
    if (dname_external(a) && dname_external(b)) {
        swap(a->d_name.name, b->d_name.name);
    } else if (dname_external(a) || dname_external(b)) {
        // The inline text is copied into the unused array of the other dentry, then the buffer
        // changes hands. The buffer pointer is saved first, because the next step overwrites it.
        dentry* ext = dname_external(a) ? a : b;
        dentry* inl = ext == a ? b : a;
        const unsigned char* buf = ext->d_name.name;
        memcpy(ext->d_iname, inl->d_name.name, inl->d_name.len + 1);
        ext->d_name.name = ext->d_iname;
        inl->d_name.name = buf;
    } else {
        // With "src" in one dentry and "/" in the other, the whole arrays trade places, and the
        // swaps below exchange the lengths 3 and 1 and the hashes to match.
        unsigned char tmp[DNAME_INLINE_LEN];
        memcpy(tmp, a->d_iname, DNAME_INLINE_LEN);
        memcpy(a->d_iname, b->d_iname, DNAME_INLINE_LEN);
        memcpy(b->d_iname, tmp, DNAME_INLINE_LEN);
    }
    swap(a->d_name.len, b->d_name.len);
    swap(a->d_name.hash, b->d_name.hash);
}

// Takes up to four d_locks in a fixed order so that they cannot deadlock. Both callers hold
// rename_lock for writing, which keeps the parents stable while the order is chosen.
static void dentry_lock_for_move(dentry* d, dentry* target)
{
    // A root has no parent to lock, and a shared parent must be locked once only.
    if (IS_ROOT(d) || d->d_parent == target->d_parent) {
        spin_lock(&target->d_parent->d_lock);
    } else {
        // An ancestor is locked before its descendant. Unrelated parents may go in this simple
        // order since rename_lock admits one move at a time.
        if (d_ancestor(d->d_parent, target->d_parent)) {
            spin_lock(&d->d_parent->d_lock);
            spin_lock(&target->d_parent->d_lock);
        } else {
            spin_lock(&target->d_parent->d_lock);
            spin_lock(&d->d_parent->d_lock);
        }
    }
    // Neither dentry is above the other, so the lower address goes first.
    if (target < d) {
        spin_lock(&target->d_lock);
        spin_lock(&d->d_lock);
    } else {
        spin_lock(&d->d_lock);
        spin_lock(&target->d_lock);
    }
}

// Runs after the parents have been exchanged, so it looks at the new links. With a shared parent
// the first test fails and one lock is released; if d was a root, the target is now its own parent
// and the second test fails.
static void dentry_unlock_parents_for_move(dentry* d, dentry* target)
{
    if (target->d_parent != d->d_parent)
        spin_unlock(&d->d_parent->d_lock);
    if (target->d_parent != target)
        spin_unlock(&target->d_parent->d_lock);
}

static void __d_move(dentry* d, dentry* target)
{
    if (!d->d_inode)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");

    // Moving a dentry below itself, or over one of its own ancestors, would close a loop in the
    // tree.
    BUG_ON(d_ancestor(d, target));
    BUG_ON(d_ancestor(target, d));

    dentry_lock_for_move(d, target);
    write_seqcount_begin(&d->d_seq);
    write_seqcount_begin(&target->d_seq);

    // The moving dentry goes into the target's bucket; the target is left
    // unhashed for its owner to release.
    __d_drop(d);
    // The bucket is worked out from the target's parent and hash while the target still has them;
    // the steps below hand both to d. Walkers that meet d in between are caught by the open d_seq
    // section.
    __d_rehash(d, d_hash(target->d_parent, target->d_name.hash));
    __d_drop(target);

    list_del(&d->d_child);
    list_del(&target->d_child);

    switch_names(d, target);
    swap(d->d_name.hash, target->d_name.hash);

    // A root has no old place to give, so the target becomes a root itself. Otherwise the two
    // trade parents and each joins the list of its new one.
    if (IS_ROOT(d)) {
        d->d_parent = target->d_parent;
        target->d_parent = target;
        INIT_LIST_HEAD(&target->d_child);
    } else {
        swap(d->d_parent, target->d_parent);
        list_add(&target->d_child, &target->d_parent->d_subdirs);
    }
    list_add(&d->d_child, &d->d_parent->d_subdirs);

    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&d->d_seq);

    dentry_unlock_parents_for_move(d, target);
    spin_unlock(&target->d_lock);
    // Whether the parent is watched depends on the new directory, so the flag is worked out again
    // while d_lock is still held.
    __fsnotify_update_dcache_flags(d);
    spin_unlock(&d->d_lock);
}

extern "C" void d_move(dentry* d, dentry* target)
{
    write_seqlock(&rename_lock);
    __d_move(d, target);
    write_sequnlock(&rename_lock);
}

// Puts a disconnected root alias in place of a freshly looked-up dentry,
// which becomes a root in its stead.  Returns with the alias's d_lock held.
static void __d_materialise_dentry(dentry* d, dentry* anon)
{
    dentry_lock_for_move(anon, d);

    // Drop the alias from the chain it is on before its parent and name
    // change, since the chain is chosen by them.
    __d_drop(anon);

    write_seqcount_begin(&d->d_seq);
    write_seqcount_begin(&anon->d_seq);

    // Saved before d is made its own parent, because the alias needs it below.
    dentry* dparent = d->d_parent;
    exchange_names(d, anon);

    d->d_parent = d;
    list_del_init(&d->d_child);
    anon->d_parent = dparent;
    list_move(&anon->d_child, &dparent->d_subdirs);

    write_seqcount_end(&d->d_seq);
    write_seqcount_end(&anon->d_seq);

    dentry_unlock_parents_for_move(anon, d);
    spin_unlock(&d->d_lock);
    // Cleared after the drop above, which needs the flag to find the s_anon chain. The rehash that
    // follows in the caller uses the new parent and name.
    anon->d_flags &= ~DCACHE_DISCONNECTED;
}

// Moves a connected alias of a directory to the place of a new dentry.  The
// inode's i_lock is held and released here.
static dentry* __d_unalias(inode* i, dentry* d, dentry* alias)
{
    mutex* m1 = nullptr;
    mutex* m2 = nullptr;
    dentry* ret = ERR_PTR(-EBUSY);

    if (alias->d_parent != d->d_parent) {
        if (!mutex_trylock(&d->d_sb->s_vfs_rename_mutex))
            goto out_err;
        m1 = &d->d_sb->s_vfs_rename_mutex;
        if (!mutex_trylock(&alias->d_parent->d_inode->i_mutex))
            goto out_err;
        // The pointers record what was locked. The move changes alias->d_parent, so the mutex to
        // release could not be found through it afterwards.
        m2 = &alias->d_parent->d_inode->i_mutex;
    }
    // A directory with something mounted on it stays where it is, and the caller gets -EBUSY.
    if (likely(!d_mountpoint(alias))) {
        __d_move(alias, d);
        ret = alias;
    }
out_err:
    spin_unlock(&i->i_lock);
    if (m2)
        mutex_unlock(m2);
    if (m1)
        mutex_unlock(m1);
    return ret;
}

// Returns null when d itself is used, another dentry with a reference when an alias takes its
// place, or an error pointer. The reference on i stays with d in the first case and is dropped in
// the others.
extern "C" dentry* d_materialise_unique(dentry* d, inode* i)
{
    dentry* actual;

    BUG_ON(!d_unhashed(d));

    if (!i) {
        actual = d;
        __d_instantiate(d, nullptr);
        d_rehash(actual);
        goto out_nolock;
    }

    spin_lock(&i->i_lock);
    if (S_ISDIR(i->i_mode)) {
        dentry* alias = __d_find_alias(i, 0);
        if (alias) {
            actual = ERR_PTR(-ELOOP);
            write_seqlock(&rename_lock);
            // The inode's existing dentry lies above d, so putting it in d's place would make a
            // directory its own descendant. The -ELOOP set above stands.
            if (d_ancestor(alias, d)) {
                spin_unlock(&i->i_lock);
            } else if (IS_ROOT(alias)) {
                __d_materialise_dentry(d, alias);
                write_sequnlock(&rename_lock);
                actual = alias;
                // Jumps past the locking below, as the alias's d_lock and i_lock are both still
                // held from before.
                goto found;
            } else {
                actual = __d_unalias(i, d, alias);
            }
            write_sequnlock(&rename_lock);
            if (IS_ERR(actual)) {
                if (PTR_ERR(actual) == -ELOOP && printk_ratelimit())
                    printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n",
                           d->d_name.name, i->i_sb->s_type->name, i->i_sb->s_id);
                // No alias is handed out on failure, so the reference taken by __d_find_alias is
                // given back.
                dput(alias);
            }
            goto out_nolock;
        }
    }

    actual = __d_instantiate_unique(d, i);
    if (!actual)
        actual = d;
    else
        BUG_ON(!d_unhashed(actual));
    // Brings this path to the state expected at the label: both i_lock and the d_lock of the
    // dentry to be hashed are held.
    spin_lock(&actual->d_lock);
found:
    _d_rehash(actual);
    spin_unlock(&actual->d_lock);
    spin_unlock(&i->i_lock);
out_nolock:
    if (actual == d)
        return nullptr;
    iput(i);
    return actual;
}

// Start-up.

static int __init set_dhash_entries(char* str)
{
    if (!str)
        return 0;
    // Base 0 accepts decimal, octal and hexadecimal, so 4096 and 0x1000 ask for the same size.
    // Returning 1 marks the option as handled.
    dhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

static void __init dcache_init_early(void)
{
    dentry_hashtable = static_cast<hlist_bl_head*>(
        alloc_large_system_hash("Dentry cache", sizeof(hlist_bl_head), dhash_entries, 13,
                                HASH_EARLY, &d_hash_shift, &d_hash_mask, 0, 0));
    // The allocation fills in the shift and mask used by d_hash. A shift of 10 means 1024 chain
    // heads, each of which must be empty before the first lookup.
    for (unsigned int loop = 0; loop < (1U << d_hash_shift); loop++)
        INIT_HLIST_BL_HEAD(dentry_hashtable + loop);
}

static void __init dcache_init(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be created, so the result needs no test.
    dentry_cache = kmem_cache_create("dentry", sizeof(dentry), __alignof__(dentry),
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
}

extern "C" void __init vfs_caches_init_early(void)
{
    dcache_init_early();
    inode_init_early();
}

extern "C" void __init vfs_caches_init(unsigned long mempages)
{
    // Leave the pages already in use, and half as many again, out of the
    // count that sizes the open-file limit.
    unsigned long free = global_page_state(NR_FREE_PAGES);
    unsigned long in_use = mempages > free ? mempages - free : 0;
    // With 1000 pages of which 800 are free, 200 are in use, 300 are held back and files_init gets
    // 700. The cap of mempages - 1 leaves at least one page when nearly all memory is taken.
    unsigned long reserve = min(in_use * 3 / 2, mempages - 1);
    mempages -= reserve;

    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                     nullptr);
    dcache_init();
    inode_init();
    files_init(mempages);
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}
