// The inode cache: allocation with defaults, the global hash from
// (superblock, number) to inode, the new-inode protocol, references, the
// per-superblock LRU and its shrinking, the fixed order of eviction, and the
// small inode helpers every filesystem shares.
#include "internal.h"
#include "mount.h"
#include <drelm/swap.h>
#include <drelm/backing-dev.h>
#include <drelm/capability.h>
#include <drelm/cdev.h>
#include <drelm/blkdev.h>
#include <drelm/cred.h>
#include <drelm/fsnotify.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mmzone.h>
#include <drelm/pagemap.h>
#include <drelm/percpu.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/vmstat.h>
#include <drelm/wait.h>
#include <drelm/writeback.h>
#include <drelm/export.h>

// For a table of 2^n buckets the shift is n and the mask is 2^n - 1, so a shift of 14 means 16384
// buckets and a mask of 16383. Both are filled in by inode_init_early, and hash() gives
// meaningless buckets before that.
static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static hlist_head* inode_hashtable;
static kmem_cache* inode_cachep;
static unsigned long ihash_entries;

// Lock order in this code: inode_hash_lock is taken before i_lock and before inode_sb_list_lock,
// inode_sb_list_lock before i_lock, and i_lock before the superblock's s_inode_lru_lock. The one
// place that goes from the LRU lock to i_lock, prune_icache_sb, uses trylock for that reason.
spinlock_t inode_hash_lock;
spinlock_t inode_sb_list_lock;
static DEFINE_SPINLOCK(iunique_lock);

extern "C" {
inodes_stat_t inodes_stat;

// Shared all-null tables that a fresh inode points at, so code can test a single operation, as
// bmap does, without first testing the table pointer.
const inode_operations empty_iops = {};
const file_operations empty_fops = {};
const address_space_operations empty_aops = {};
}

// Per-CPU counters are changed without a shared lock. An inode may be counted up on one CPU and
// down on another, so a single CPU's value means nothing and only the sum over the CPUs does.
static DEFINE_PER_CPU(unsigned int, nr_inodes);
static DEFINE_PER_CPU(unsigned int, nr_unused);
static DEFINE_PER_CPU(unsigned int, last_ino);
static atomic_t shared_last_ino;

// Must stay a power of two, because get_next_ino finds the end of a batch by masking with
// LAST_INO_BATCH - 1.
#define LAST_INO_BATCH 1024

static int get_nr_inodes_unused(void)
{
    int cpu;
    int sum = 0;
    for_each_possible_cpu(cpu)
        sum += per_cpu(nr_unused, cpu);
    // The CPUs are read one after another while others keep counting, so the sum can be briefly
    // negative and is clamped. With 3 on one CPU and a wrapped -1 on another, the sum is 2.
    return sum < 0 ? 0 : sum;
}

extern "C" int get_nr_inodes(void)
{
    int cpu;
    int sum = 0;
    for_each_possible_cpu(cpu)
        sum += per_cpu(nr_inodes, cpu);
    return sum < 0 ? 0 : sum;
}

extern "C" int get_nr_dirty_inodes(void)
{
    // An estimate: whatever is not on an LRU counts as dirty, including clean inodes that are
    // merely in use. The two sums are taken at different moments, hence the clamp at 0.
    int nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
    return nr_dirty > 0 ? nr_dirty : 0;
}

extern "C" int proc_nr_inodes(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The global structure is only refreshed here, when the table is read or written, so its
    // fields are stale at other times.
    inodes_stat.nr_inodes = get_nr_inodes();
    inodes_stat.nr_unused = get_nr_inodes_unused();
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

// Drops a reference; takes the lock only when the count may reach zero,
// and returns true with it held when it did.
static bool dec_and_lock(atomic_t* count, spinlock_t* lock)
{
    // With a count of 3 the loop swaps in 2 and returns without touching the lock. With a count of
    // 1 it falls through, and the last drop happens under the lock, so nobody who takes references
    // under that lock can slip in between the zero and the caller's decision.
    int v = atomic_read(count);
    while (v > 1) {
        int old = atomic_cmpxchg(count, v, v - 1);
        if (old == v)
            return false;
        // The failed exchange returned the current count, so the loop goes on with that value
        // instead of reading again.
        v = old;
    }
    spin_lock(lock);
    // The count may have been raised while the lock was awaited; then this is an ordinary drop and
    // the lock is given back.
    if (atomic_dec_and_test(count))
        return true;
    spin_unlock(lock);
    return false;
}

// Allocation and initialisation.

extern "C" void address_space_init_once(struct address_space* mapping)
{
    static_assert(sizeof(*mapping) == 104 + sizeof(rw_semaphore));
    memset(mapping, 0, sizeof(*mapping));
    INIT_RADIX_TREE(&mapping->a_page_tree, GFP_ATOMIC);
    spin_lock_init(&mapping->a_tree_lock);
    __mutex_init(&mapping->i_mmap_mutex, "&mapping->i_mmap_mutex", nullptr);
    INIT_LIST_HEAD(&mapping->a_private_list);
    spin_lock_init(&mapping->a_private_lock);
    mapping->i_mmap = RB_ROOT;
    INIT_LIST_HEAD(&mapping->i_mmap_nonlinear);
    init_rwsem(&mapping->a_invalidate_lock);
}

// Sets up what must survive from one use of the memory to the next. It runs as the slab
// constructor, not at each allocation, so an inode has to be freed with these lists empty and its
// hash node unhashed.
extern "C" void inode_init_once(inode* i)
{
    memset(i, 0, sizeof(*i));
    INIT_HLIST_NODE(&i->i_hash);
    INIT_LIST_HEAD(&i->i_devices);
    INIT_LIST_HEAD(&i->i_wb_list);
    INIT_LIST_HEAD(&i->i_lru);
    address_space_init_once(&i->i_data);
    seqcount_init(&i->i_size_seqcount);
    INIT_HLIST_HEAD(&i->i_fsnotify_marks);
}

static void init_once(void* obj)
{
    inode_init_once(static_cast<inode*>(obj));
}

// Runs at every allocation and resets the fields a previous user may have changed, since the
// constructor does not run again for recycled memory. It leaves i_state and i_ino alone; the
// callers of alloc_inode set the state, and the number where they know it. The result is 0 in
// every case.
extern "C" int inode_init_always(super_block* sb, inode* i)
{
    struct address_space* const mapping = &i->i_data;

    i->i_sb = sb;
    i->i_blkbits = sb->s_blocksize_bits;
    i->i_flags = 0;
    atomic_set(&i->i_count, 1);
    i->i_op = &empty_iops;
    i->i_fop = &empty_fops;
    // One link is the default, so an inode destroyed before a filesystem fills it in does not
    // touch s_remove_count in __destroy_inode.
    i->i_nlink = 1;
    i->i_opflags = 0;
    i->i_uid = 0;
    i->i_gid = 0;
    atomic_set(&i->i_writecount, 0);
    i->i_size = 0;
    i->i_blocks = 0;
    i->i_bytes = 0;
    i->i_generation = 0;
    i->i_pipe = nullptr;
    i->i_rdev = 0;
    i->i_dirtied_when = 0;

    spin_lock_init(&i->i_lock);
    __mutex_init(&i->i_mutex, "&inode->i_mutex", nullptr);
    atomic_set(&i->i_dio_count, 0);

    mapping->a_ops = &empty_aops;
    mapping->a_host = i;
    mapping->a_flags = 0;
    mapping->wb_err = {};
    mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
    mapping->a_assoc_mapping = nullptr;
    // An inode of a block-device filesystem takes its device's backing
    // device: its dirty pages, writeback and readahead are the device's.
    mapping->a_bdi = sb->s_bdev ? sb->s_bdev->bd_inode->i_mapping->a_bdi : &default_backing_dev_info;
    mapping->a_writeback_index = 0;

    i->i_private = nullptr;
    i->i_mapping = mapping;
    INIT_HLIST_HEAD(&i->i_aliases);
    i->i_fsnotify_mask = 0;

    // Balanced by the decrement in __destroy_inode.
    this_cpu_inc(nr_inodes);
    return 0;
}

static inode* alloc_inode(super_block* sb)
{
    inode* i;
    if (sb->s_op->alloc_inode)
        i = sb->s_op->alloc_inode(sb);
    else
        i = static_cast<inode*>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
    // Nothing has been counted yet at this point, so a failed allocation needs no undoing.
    if (!i)
        return nullptr;
    inode_init_always(sb, i);
    return i;
}

// Returns the inode to the cache at once, without a grace period, so it fits only inodes that no
// RCU reader can still reach.
extern "C" void free_inode_nonrcu(inode* i)
{
    kmem_cache_free(inode_cachep, i);
}

static void __destroy_inode(inode* i)
{
    BUG_ON(inode_has_buffers(i));
    fsnotify_inode_delete(i);
    // An inode whose link count reached zero was added to s_remove_count by the link helpers; its
    // destruction takes it off again.
    if (!i->i_nlink) {
        WARN_ON(atomic_read(&i->i_sb->s_remove_count) == 0);
        atomic_dec(&i->i_sb->s_remove_count);
    }
    this_cpu_dec(nr_inodes);
}

static void i_callback(rcu_head* head)
{
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(inode_cachep, i);
}

static void destroy_inode(inode* i)
{
    BUG_ON(!list_empty(&i->i_lru));
    __destroy_inode(i);
    // A filesystem with its own destroy_inode frees the memory itself. Otherwise the free waits
    // for an RCU-sched grace period, so that a reader still holding the pointer does not see the
    // memory reused.
    if (i->i_sb->s_op->destroy_inode)
        i->i_sb->s_op->destroy_inode(i);
    else
        call_rcu_sched(&i->i_rcu, i_callback);
}

// Makes an inode that is in neither the hash nor the superblock's list, so evict_inodes and
// invalidate_inodes do not see it.
extern "C" inode* new_inode_pseudo(super_block* sb)
{
    inode* i = alloc_inode(sb);
    if (i) {
        spin_lock(&i->i_lock);
        i->i_state = 0;
        spin_unlock(&i->i_lock);
        // An empty list head lets inode_sb_list_del recognise an inode that was never added and
        // skip the global lock.
        INIT_LIST_HEAD(&i->i_sb_list);
    }
    return i;
}

extern "C" void inode_sb_list_add(inode* i)
{
    spin_lock_guard g(&inode_sb_list_lock);
    list_add(&i->i_sb_list, &i->i_sb->s_inodes);
}

static void inode_sb_list_del(inode* i)
{
    if (!list_empty(&i->i_sb_list)) {
        spin_lock(&inode_sb_list_lock);
        list_del_init(&i->i_sb_list);
        spin_unlock(&inode_sb_list_lock);
    }
}

extern "C" inode* new_inode(super_block* sb)
{
    inode* i = new_inode_pseudo(sb);
    if (i)
        inode_sb_list_add(i);
    return i;
}

// Numbers for pseudo filesystems, handed out per CPU in batches so that the
// shared counter is touched once per batch.
extern "C" unsigned int get_next_ino(void)
{
    // With interrupts off the task cannot move to another CPU, and no interrupt handler can take a
    // number between the read and the store.
    irq_save_guard irqs;
    unsigned int* p = this_cpu_ptr(&last_ino);
    unsigned int res = *p;
    // A CPU starting at 0 reserves a batch: the shared counter goes from 0 to 1024, res becomes 0
    // and 1 is handed out. It continues to 1024, where the low ten bits are zero again, and
    // reserves the next batch; if no other CPU took one, the next number is 1025.
    if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
        res = atomic_add_return(LAST_INO_BATCH, &shared_last_ino) - LAST_INO_BATCH;
    *p = ++res;
    return res;
}

// The hash.

static unsigned long hash(super_block* sb, unsigned long hashval)
{
    // The superblock's address is mixed in so that equal numbers on different filesystems tend to
    // land in different buckets. The second step folds high bits into the low ones that the mask
    // keeps.
    const u32 g = 0x9e370001U;
    u32 t = (u32)(hashval * (unsigned long)sb) ^ ((u32)(hashval + g) >> 5);
    t = t ^ ((t ^ g) >> i_hash_shift);
    return t & i_hash_mask;
}

// The value given here must be the one later lookups pass, or they search another bucket. The
// inode must not be hashed already.
extern "C" void __insert_inode_hash(inode* i, unsigned long hashval)
{
    hlist_head* b = inode_hashtable + hash(i->i_sb, hashval);
    spin_lock_guard g(&inode_hash_lock);
    spin_lock_guard g2(&i->i_lock);
    hlist_add_head(&i->i_hash, b);
}

extern "C" void __remove_inode_hash(inode* i)
{
    spin_lock_guard g(&inode_hash_lock);
    spin_lock_guard g2(&i->i_lock);
    // The node is reinitialised, not just unlinked, so that inode_unhashed is true afterwards;
    // insert_locked_common and evict rely on that.
    hlist_del_init(&i->i_hash);
}

static inline bool inode_unhashed(const inode* i) { return hlist_unhashed(&i->i_hash); }

// The action of the bit wait: it sleeps, and 0 tells the waiter to test the bit again instead of
// giving up.
static int inode_wait(void*)
{
    schedule();
    return 0;
}

// Returns once I_NEW is clear. The caller must hold a reference, which keeps the inode alive
// during the sleep, and no spinlock.
static void wait_on_inode(inode* i)
{
    might_sleep();
    if (test_bit(__I_NEW, &i->i_state))
        out_of_line_wait_on_bit(&i->i_state, __I_NEW, inode_wait, TASK_UNINTERRUPTIBLE);
}

static void wake_up_inode_new(inode* i)
{
    wake_up_bit(&i->i_state, __I_NEW);
}

// Called with inode_hash_lock and the inode's i_lock held: sleeps until the
// inode being freed is gone, returning with only inode_hash_lock held.
static void __wait_on_freeing_inode(inode* i)
{
    // The queue of the I_NEW bit is borrowed: evict wakes the same one. The queue lives outside
    // the inode, so finish_wait may use it after the inode has been freed.
    wait_queue_head* wq = bit_waitqueue(&i->i_state, __I_NEW);
    bit_wait_entry wait;
    wait.key.flags = &i->i_state;
    wait.key.bit_nr = __I_NEW;
    wait.wait.flags = 0;
    wait.wait.private_ = current;
    wait.wait.func = wake_bit_function;
    INIT_LIST_HEAD(&wait.wait.task_list);

    // Queueing comes before the locks are dropped. Unhashing needs inode_hash_lock, and evict
    // wakes only after unhashing, so the wake-up cannot come before this task is on the queue.
    prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&i->i_lock);
    spin_unlock(&inode_hash_lock);
    // There is no condition to test again, since the inode may no longer exist. An early wake-up
    // only makes the caller search the bucket once more.
    schedule();
    finish_wait(wq, &wait.wait);
    spin_lock(&inode_hash_lock);
}

// Called with inode_hash_lock held, and returns with it held, but may drop it while waiting. The
// test callback runs under two spinlocks and must not sleep. A result carries a new reference and
// may still be I_NEW, so callers that need a finished inode wait for it.
static inode* find_inode(super_block* sb, hlist_head* head, int (*test)(inode*, void*), void* data)
{
    inode* i;
repeat:
    hlist_for_each_entry(i, head, i_hash) {
        spin_lock(&i->i_lock);
        if (i->i_sb != sb) {
            spin_unlock(&i->i_lock);
            continue;
        }
        if (!test(i, data)) {
            spin_unlock(&i->i_lock);
            continue;
        }
        if (i->i_state & (I_FREEING | I_WILL_FREE)) {
            __wait_on_freeing_inode(i);
            // The hash lock was released and the current entry may be freed, so the walk cannot go
            // on from here and starts again at the head.
            goto repeat;
        }
        __iget(i);
        spin_unlock(&i->i_lock);
        return i;
    }
    return nullptr;
}

static inode* find_inode_fast(super_block* sb, hlist_head* head, unsigned long ino)
{
    inode* i;
repeat:
    hlist_for_each_entry(i, head, i_hash) {
        spin_lock(&i->i_lock);
        if (i->i_ino != ino || i->i_sb != sb) {
            spin_unlock(&i->i_lock);
            continue;
        }
        if (i->i_state & (I_FREEING | I_WILL_FREE)) {
            __wait_on_freeing_inode(i);
            goto repeat;
        }
        // The reference is taken under the i_lock that also covered the state test, so eviction
        // cannot begin between the two.
        __iget(i);
        spin_unlock(&i->i_lock);
        return i;
    }
    return nullptr;
}

// Also works from zero, for an unused inode found in the hash. Such an inode stays on the LRU;
// prune_icache_sb takes it off when it meets it in use.
extern "C" void __iget(inode* i) { atomic_inc(&i->i_count); }

// For callers that already own a reference: the count must come out as at least 2, and a lower
// result warns.
extern "C" void ihold(inode* i) { WARN_ON(atomic_inc_return(&i->i_count) < 2); }

// Unlike the hash lookups it does not wait for a dying inode but returns nullptr at once.
extern "C" inode* igrab(inode* i)
{
    spin_lock_guard g(&i->i_lock);
    if (!(i->i_state & (I_FREEING | I_WILL_FREE))) {
        __iget(i);
        return i;
    }
    return nullptr;
}

extern "C" void unlock_new_inode(inode* i)
{
    // Done while I_NEW is still set, so tasks waiting for the inode see the result when they wake.
    inode_take_kept_error(i);
    spin_lock_guard g(&i->i_lock);
    WARN_ON(!(i->i_state & I_NEW));
    i->i_state &= ~I_NEW;
    // The cleared bit must be visible before the wait queue is examined. Otherwise a task could
    // see the old bit and go to sleep just as the waker finds the queue empty.
    smp_mb();
    wake_up_inode_new(i);
}

// Returns a referenced inode, or nullptr if none could be allocated. If I_NEW is set, the caller
// made it and must fill it in and call unlock_new_inode; until then other tasks asking for the
// same number sleep.
extern "C" inode* iget_locked(super_block* sb, unsigned long ino)
{
    hlist_head* head = inode_hashtable + hash(sb, ino);
    inode* i;

    spin_lock(&inode_hash_lock);
    i = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (i) {
        wait_on_inode(i);
        return i;
    }

    // The allocation may sleep, so it is done without the hash lock, which is why the bucket is
    // searched a second time below.
    i = alloc_inode(sb);
    if (i) {
        spin_lock(&inode_hash_lock);
        // Another task may have made the same inode meanwhile.
        inode* old = find_inode_fast(sb, head, ino);
        if (!old) {
            i->i_ino = ino;
            spin_lock(&i->i_lock);
            // The state is set before the inode can be found in the hash, so whoever finds it sees
            // I_NEW and waits instead of using an unfilled inode.
            i->i_state = I_NEW;
            hlist_add_head(&i->i_hash, head);
            spin_unlock(&i->i_lock);
            // Comes after i_lock is dropped, because walkers of the superblock's list take the
            // list lock first and i_lock second.
            inode_sb_list_add(i);
            spin_unlock(&inode_hash_lock);
            return i;
        }
        spin_unlock(&inode_hash_lock);
        // The race was lost: the spare inode was never hashed or listed, so it is destroyed
        // directly and the winner's is used.
        destroy_inode(i);
        i = old;
        wait_on_inode(i);
    }
    return i;
}

// The form of iget_locked for filesystems whose inodes are not identified by one number: hashval
// picks the bucket and test decides identity. test and set run under inode_hash_lock and must not
// sleep.
extern "C" inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(inode*, void*),
                               int (*set)(inode*, void*), void* data)
{
    hlist_head* head = inode_hashtable + hash(sb, hashval);
    inode* i;

    spin_lock(&inode_hash_lock);
    i = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    if (i) {
        wait_on_inode(i);
        return i;
    }

    i = alloc_inode(sb);
    if (i) {
        spin_lock(&inode_hash_lock);
        inode* old = find_inode(sb, head, test, data);
        if (!old) {
            // set stores the identity before the inode is hashed, since later calls of test
            // compare against it. A nonzero result abandons the inode, and the caller gets nullptr
            // just as for a failed allocation.
            if (set(i, data)) {
                spin_unlock(&inode_hash_lock);
                destroy_inode(i);
                return nullptr;
            }
            spin_lock(&i->i_lock);
            i->i_state = I_NEW;
            hlist_add_head(&i->i_hash, head);
            spin_unlock(&i->i_lock);
            inode_sb_list_add(i);
            spin_unlock(&inode_hash_lock);
            return i;
        }
        spin_unlock(&inode_hash_lock);
        destroy_inode(i);
        i = old;
        wait_on_inode(i);
    }
    return i;
}

// The inode returned may still be I_NEW, so its contents must not be relied on; ilookup5 adds the
// wait. The reference belongs to the caller.
extern "C" inode* ilookup5_nowait(super_block* sb, unsigned long hashval,
                                  int (*test)(inode*, void*), void* data)
{
    hlist_head* head = inode_hashtable + hash(sb, hashval);
    spin_lock_guard g(&inode_hash_lock);
    return find_inode(sb, head, test, data);
}

extern "C" inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(inode*, void*),
                           void* data)
{
    inode* i = ilookup5_nowait(sb, hashval, test, data);
    if (i)
        wait_on_inode(i);
    return i;
}

// Looks only at what is cached: nothing is allocated or read, and nullptr means that the number is
// not in the hash.
extern "C" inode* ilookup(super_block* sb, unsigned long ino)
{
    hlist_head* head = inode_hashtable + hash(sb, ino);
    spin_lock(&inode_hash_lock);
    inode* i = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (i)
        wait_on_inode(i);
    return i;
}

// Shared by both forms of insert_inode_locked: match is called with the
// candidate's i_lock held.
template <typename Match>
static int insert_locked_common(inode* i, unsigned long hashval, Match match)
{
    // Hashes an inode the caller already has, marked I_NEW, and returns 0, or returns -EBUSY if a
    // live inode has that identity. Unlike iget_locked it does not add the inode to the
    // superblock's list. After success the caller must call unlock_new_inode.
    super_block* sb = i->i_sb;
    hlist_head* head = inode_hashtable + hash(sb, hashval);

    for (;;) {
        inode* old = nullptr;
        spin_lock(&inode_hash_lock);
        hlist_for_each_entry(old, head, i_hash) {
            if (old->i_sb != sb)
                continue;
            spin_lock(&old->i_lock);
            if (!match(old)) {
                spin_unlock(&old->i_lock);
                continue;
            }
            // A dying inode of the same identity is skipped.
            if (old->i_state & (I_FREEING | I_WILL_FREE)) {
                spin_unlock(&old->i_lock);
                continue;
            }
            break;
        }
        // The walk leaves old null when the bucket is exhausted; leaving by break means a match
        // whose i_lock is still held.
        if (likely(!old)) {
            spin_lock(&i->i_lock);
            i->i_state |= I_NEW;
            hlist_add_head(&i->i_hash, head);
            spin_unlock(&i->i_lock);
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        // The reference keeps the other inode alive once both locks are dropped for the wait.
        __iget(old);
        spin_unlock(&old->i_lock);
        spin_unlock(&inode_hash_lock);
        wait_on_inode(old);
        // Still hashed after its I_NEW is gone means that its maker finished it, so the identity
        // is taken.
        if (unlikely(!inode_unhashed(old))) {
            iput(old);
            return -EBUSY;
        }
        // The other inode was abandoned half-made: try again.
        iput(old);
    }
}

extern "C" int insert_inode_locked(inode* i)
{
    unsigned long ino = i->i_ino;
    return insert_locked_common(i, ino, [ino](inode* old) { return old->i_ino == ino; });
}

extern "C" int insert_inode_locked4(inode* i, unsigned long hashval, int (*test)(inode*, void*),
                                    void* data)
{
    return insert_locked_common(i, hashval, [test, data](inode* old) { return test(old, data) != 0; });
}

// Compares without i_lock and takes no reference, since only the presence of the number matters.
// Dying inodes count as present for as long as they are hashed.
static bool test_inode_iunique(super_block* sb, unsigned long ino)
{
    hlist_head* b = inode_hashtable + hash(sb, ino);
    inode* i;
    spin_lock_guard g(&inode_hash_lock);
    hlist_for_each_entry(i, b, i_hash) {
        if (i->i_ino == ino && i->i_sb == sb)
            return false;
    }
    return true;
}

// Finds a number above max_reserved that no hashed inode of this superblock uses. The counter is
// shared by all superblocks: with max_reserved 10 and the counter at 0 it jumps to 11, tries 11,
// then 12, until one is free. A wrap to 0 is lifted past the reserved range in the same way.
extern "C" ino_t iunique(super_block* sb, ino_t max_reserved)
{
    static unsigned int counter;
    ino_t res;

    spin_lock_guard g(&iunique_lock);
    do {
        if (counter <= max_reserved)
            counter = max_reserved + 1;
        res = counter++;
    } while (!test_inode_iunique(sb, res));
    return res;
}

// The LRU of unused inodes.

static void inode_lru_list_add(inode* i)
{
    super_block* sb = i->i_sb;
    spin_lock_guard g(&sb->s_inode_lru_lock);
    // Membership is tested under the LRU lock, so adding twice is harmless and both counters
    // change only when the list does. New entries go to the head, while the shrinker takes from
    // the tail.
    if (list_empty(&i->i_lru)) {
        list_add(&i->i_lru, &sb->s_inode_lru);
        sb->s_nr_inodes_unused++;
        this_cpu_inc(nr_unused);
    }
}

static void inode_lru_list_del(inode* i)
{
    super_block* sb = i->i_sb;
    spin_lock_guard g(&sb->s_inode_lru_lock);
    if (!list_empty(&i->i_lru)) {
        list_del_init(&i->i_lru);
        sb->s_nr_inodes_unused--;
        this_cpu_dec(nr_unused);
    }
}

// With i_lock held: a clean, idle inode of an active superblock is kept for
// later lookups.
extern "C" void inode_add_lru(inode* i)
{
    // An inode that is dirty or under writeback is left off, so whoever makes it clean has to call
    // this again for the shrinker to find it.
    if (!(i->i_state & (I_DIRTY | I_SYNC | I_FREEING | I_WILL_FREE)) &&
        !atomic_read(&i->i_count) && (i->i_sb->s_flags & MS_ACTIVE))
        inode_lru_list_add(i);
}

// Eviction.

extern "C" void clear_inode(inode* i)
{
    // Taking the lock waits for anyone still removing a page under it, so the count is read after
    // that removal is complete.
    spin_lock_irq(&i->i_data.a_tree_lock);
    BUG_ON(i->i_data.a_nrpages);
    spin_unlock_irq(&i->i_data.a_tree_lock);
    BUG_ON(!list_empty(&i->i_data.a_private_list));
    BUG_ON(!(i->i_state & I_FREEING));
    BUG_ON(i->i_state & I_CLEAR);
    // Other flags, such as the dirty and referenced ones, are dropped on purpose: evict demands
    // exactly these two at the end. A filesystem's evict_inode must therefore have called
    // clear_inode.
    i->i_state = I_FREEING | I_CLEAR;
}

// The fixed order of an inode's end: off every list, writeback finished,
// the filesystem told, an error nobody heard kept, the device unbound,
// unhashed, waiters woken, freed.
static void evict(inode* i)
{
    const super_operations* op = i->i_sb->s_op;

    // I_FREEING makes the caller the sole owner: lookups wait, igrab refuses, and the list walkers
    // pass the inode by. The function may sleep, so no spinlock may be held.
    BUG_ON(!(i->i_state & I_FREEING));
    BUG_ON(!list_empty(&i->i_lru));

    if (!list_empty(&i->i_wb_list))
        inode_wb_list_del(i);
    inode_sb_list_del(i);

    // Writeback may still be using the inode, and must be done before the filesystem tears it
    // down.
    inode_wait_for_writeback(i);

    u64 key;
    bool keeps = inode_error_key(i, &key);
    if (op->evict_inode) {
        op->evict_inode(i);
    } else {
        if (i->i_data.a_nrpages)
            truncate_inode_pages(&i->i_data, 0);
        clear_inode(i);
    }
    // Before the inode leaves the hash: a new one for the same number
    // waits for that and finds the error kept.
    if (keeps)
        inode_keep_error(i, key);
    if (S_ISBLK(i->i_mode) && i->i_bdev)
        bd_forget(i);
    if (S_ISCHR(i->i_mode) && i->i_cdev)
        cd_forget(i);

    // The filesystem may have unhashed the inode already, and then the global lock is spared.
    if (!inode_unhashed(i))
        __remove_inode_hash(i);

    spin_lock(&i->i_lock);
    // Wakes the lookups sleeping in __wait_on_freeing_inode. The inode is already out of the hash,
    // so their new search does not find it again.
    wake_up_inode_new(i);
    BUG_ON(i->i_state != (I_FREEING | I_CLEAR));
    spin_unlock(&i->i_lock);

    destroy_inode(i);
}

// The list is private to the caller and threaded through i_lru, which is free because each inode
// has left the LRU. The link is reinitialised before evict, which insists that it is empty.
static void dispose_list(list_head* head)
{
    while (!list_empty(head)) {
        inode* i = list_first_entry(head, inode, i_lru);
        list_del_init(&i->i_lru);
        evict(i);
    }
}

// Evicts the inodes of a superblock that nobody references, dirty ones included. Inodes in use are
// skipped without a report.
extern "C" void evict_inodes(super_block* sb)
{
    inode* i;
    inode* next;
    LIST_HEAD(dispose);

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(i, next, &sb->s_inodes, i_sb_list) {
        if (atomic_read(&i->i_count))
            continue;
        spin_lock(&i->i_lock);
        if (i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&i->i_lock);
            continue;
        }
        // Set under i_lock, this claims the inode; it may then be linked to the private list after
        // the lock is dropped.
        i->i_state |= I_FREEING;
        inode_lru_list_del(i);
        spin_unlock(&i->i_lock);
        // Eviction can sleep, so the inodes are only gathered here and evicted after the list lock
        // is released.
        list_add(&i->i_lru, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);

    dispose_list(&dispose);
}

// Like evict_inodes, but reports what stayed: the result is 1 if an inode was referenced, or was
// dirty while kill_dirty is false. Inodes being made or already dying are passed over and do not
// count as busy.
extern "C" int invalidate_inodes(super_block* sb, bool kill_dirty)
{
    int busy = 0;
    inode* i;
    inode* next;
    LIST_HEAD(dispose);

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(i, next, &sb->s_inodes, i_sb_list) {
        spin_lock(&i->i_lock);
        if (i->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&i->i_lock);
            continue;
        }
        if ((i->i_state & I_DIRTY) && !kill_dirty) {
            spin_unlock(&i->i_lock);
            busy = 1;
            continue;
        }
        if (atomic_read(&i->i_count)) {
            spin_unlock(&i->i_lock);
            busy = 1;
            continue;
        }
        i->i_state |= I_FREEING;
        inode_lru_list_del(i);
        spin_unlock(&i->i_lock);
        list_add(&i->i_lru, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);

    dispose_list(&dispose);
    return busy;
}

// Repeats, with i_lock held, the shrinker's conditions after its locks were dropped: no state but
// I_REFERENCED, no buffers, no references and no pages.
static bool can_unuse(inode* i)
{
    if (i->i_state & ~I_REFERENCED)
        return false;
    if (inode_has_buffers(i))
        return false;
    if (atomic_read(&i->i_count))
        return false;
    if (i->i_data.a_nrpages)
        return false;
    return true;
}

extern "C" long prune_icache_sb(super_block* sb, int nr_to_scan)
{
    LIST_HEAD(freeable);
    // Counts page-cache pages dropped from inodes, not the inodes themselves; the inodes freed do
    // not appear in the result.
    unsigned long reap = 0;

    spin_lock(&sb->s_inode_lru_lock);
    for (int nr_scanned = nr_to_scan; nr_scanned >= 0; nr_scanned--) {
        if (list_empty(&sb->s_inode_lru))
            break;

        // The tail holds the inode that has gone longest without being added or rotated.
        inode* i = list_entry(sb->s_inode_lru.prev, inode, i_lru);

        // The LRU lock is outside i_lock, so a contended inode is rotated
        // instead of waited for.
        if (!spin_trylock(&i->i_lock)) {
            list_move(&i->i_lru, &sb->s_inode_lru);
            continue;
        }

        // In use again, or dirty or being written: it leaves the list.
        if (atomic_read(&i->i_count) || (i->i_state & ~I_REFERENCED)) {
            list_del_init(&i->i_lru);
            spin_unlock(&i->i_lock);
            sb->s_nr_inodes_unused--;
            this_cpu_dec(nr_unused);
            continue;
        }

        // A second chance: iput_final sets the flag when an inode becomes idle, the first pass
        // clears it and moves the inode to the head, and only a later pass that finds it still
        // unused takes it.
        if (i->i_state & I_REFERENCED) {
            i->i_state &= ~I_REFERENCED;
            list_move(&i->i_lru, &sb->s_inode_lru);
            spin_unlock(&i->i_lock);
            continue;
        }

        if (inode_has_buffers(i) || i->i_data.a_nrpages) {
            // Dropping buffers and pages is done without the spinlocks, so a reference pins the
            // inode meanwhile.
            __iget(i);
            spin_unlock(&i->i_lock);
            spin_unlock(&sb->s_inode_lru_lock);
            if (remove_inode_buffers(i))
                reap += invalidate_mapping_pages(&i->i_data, 0, (pgoff_t)-1);
            iput(i);
            spin_lock(&sb->s_inode_lru_lock);

            // After iput the inode may have been freed, so only the pointer is compared. Finding
            // it on the list under the LRU lock shows that it is there to be locked; otherwise the
            // scan simply moves on.
            if (i != list_entry(sb->s_inode_lru.next, inode, i_lru))
                continue;
            if (!spin_trylock(&i->i_lock))
                continue;
            if (!can_unuse(i)) {
                spin_unlock(&i->i_lock);
                continue;
            }
        }
        WARN_ON(i->i_state & I_NEW);
        i->i_state |= I_FREEING;
        spin_unlock(&i->i_lock);

        // The list and counters are changed by hand, since inode_lru_list_del would take the LRU
        // lock that is already held.
        list_move(&i->i_lru, &freeable);
        sb->s_nr_inodes_unused--;
        this_cpu_dec(nr_unused);
    }
    if (current->task_flags & TSKF_KSWAPD)
        count_vm_events(KSWAPD_INODESTEAL, reap);
    else
        count_vm_events(PGINODESTEAL, reap);
    spin_unlock(&sb->s_inode_lru_lock);
    if (current->reclaim_state)
        current->reclaim_state->slab_freed += reap;

    dispose_list(&freeable);
    return reap;
}

// Releasing references.

extern "C" int generic_delete_inode(inode*) { return 1; }

// Without links or a hash entry no later lookup can find the inode, so keeping it would be
// pointless.
static int generic_drop_inode(inode* i) { return !i->i_nlink || inode_unhashed(i); }

static void iput_final(inode* i)
{
    super_block* sb = i->i_sb;
    const super_operations* op = sb->s_op;
    int drop;

    // Entered from iput with i_lock held and the count at zero; each path below releases the lock.
    WARN_ON(i->i_state & I_NEW);

    if (op->drop_inode)
        drop = op->drop_inode(i);
    else
        drop = generic_drop_inode(i);

    if (!drop && (sb->s_flags & MS_ACTIVE)) {
        i->i_state |= I_REFERENCED;
        inode_add_lru(i);
        spin_unlock(&i->i_lock);
        return;
    }

    // The superblock is going away: write the inode out before it goes.
    if (!drop) {
        // The write needs i_lock dropped while the count is zero. This flag makes lookups wait and
        // igrab fail in the meantime, so nobody revives the inode.
        i->i_state |= I_WILL_FREE;
        spin_unlock(&i->i_lock);
        write_inode_now(i, 1);
        spin_lock(&i->i_lock);
        WARN_ON(i->i_state & I_NEW);
        i->i_state &= ~I_WILL_FREE;
    }

    // An inode that drop_inode chose to drop comes here without a write. One that was written has
    // its I_WILL_FREE replaced by I_FREEING under the same hold of i_lock, leaving no gap for a
    // lookup.
    i->i_state |= I_FREEING;
    if (!list_empty(&i->i_lru))
        inode_lru_list_del(i);
    spin_unlock(&i->i_lock);

    evict(i);
}

// Accepts nullptr. The last reference may lead to writeback and eviction, so the caller must be
// able to sleep and must not hold i_lock.
extern "C" void iput(inode* i)
{
    if (!i)
        return;
    BUG_ON(i->i_state & I_CLEAR);
    if (dec_and_lock(&i->i_count, &i->i_lock))
        iput_final(i);
}

// A result of 0 also stands for an address space that has no bmap operation.
extern "C" sector_t bmap(inode* i, sector_t block)
{
    if (i->i_mapping->a_ops->bmap)
        return i->i_mapping->a_ops->bmap(i->i_mapping, block);
    return 0;
}

// Link counts; s_remove_count follows the inodes whose count is zero.

extern "C" void drop_nlink(inode* i)
{
    WARN_ON(i->i_nlink == 0);
    i->i_nlink--;
    // Going from 1 to 0 adds the inode to the count; __destroy_inode removes it, or a link helper
    // does if the inode gets links again.
    if (!i->i_nlink)
        atomic_inc(&i->i_sb->s_remove_count);
}

extern "C" void clear_nlink(inode* i)
{
    // The test makes a second call harmless: an inode already at zero is not counted twice.
    if (i->i_nlink) {
        i->i_nlink = 0;
        atomic_inc(&i->i_sb->s_remove_count);
    }
}

extern "C" void set_nlink(inode* i, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(i);
    } else {
        // Going from 0 to, say, 2 takes the inode out of s_remove_count; going from 1 to 2 leaves
        // the count alone.
        if (i->i_nlink == 0)
            atomic_dec(&i->i_sb->s_remove_count);
        i->i_nlink = nlink;
    }
}

extern "C" void inc_nlink(inode* i)
{
    if (unlikely(i->i_nlink == 0)) {
        WARN_ON(1);
        // Reviving an inode from zero links warns, but the superblock's count is still kept in
        // step.
        atomic_dec(&i->i_sb->s_remove_count);
    }
    i->i_nlink++;
}

// Times.

static bool relatime_need_update(vfsmount* mnt, inode* i, timespec now)
{
    // Without relatime every access counts. With it, the time is updated if it is not later than
    // the last change, or is a day old. For a file changed at 09:00 and read at 10:00, a read at
    // 11:00 writes nothing, while one at 10:00 the next day, 86400 seconds later, does.
    if (!(mnt->mnt_flags & MNT_RELATIME))
        return true;
    if (timespec_compare(&i->i_mtime, &i->i_atime) >= 0)
        return true;
    if (timespec_compare(&i->i_ctime, &i->i_atime) >= 0)
        return true;
    if ((long)(now.tv_sec - i->i_atime.tv_sec) >= 24 * 60 * 60)
        return true;
    return false;
}

static int update_time(inode* i, timespec* time, int flags)
{
    // A filesystem's own hook replaces everything below, including marking the inode dirty.
    if (i->i_op->update_time)
        return i->i_op->update_time(i, time, flags);

    if (flags & S_ATIME)
        i->i_atime = *time;
    if (flags & S_VERSION) {
        // The lock keeps two concurrent increments from becoming one.
        spin_lock(&i->i_lock);
        i->i_version++;
        spin_unlock(&i->i_lock);
    }
    if (flags & S_CTIME)
        i->i_ctime = *time;
    if (flags & S_MTIME)
        i->i_mtime = *time;
    mark_inode_dirty_sync(i);
    return 0;
}

extern "C" void touch_atime(path* p)
{
    vfsmount* mnt = p->mnt;
    inode* i = p->dentry->d_inode;
    timespec now;

    // The cheap flag tests come first, so most of the cost is avoided where access times are off
    // for the inode, the filesystem or the mount.
    if (i->i_flags & S_NOATIME)
        return;
    if (IS_RDONLY(i) || (i->i_sb->s_flags & MS_NOATIME))
        return;
    if ((i->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(i->i_mode))
        return;
    if (mnt->mnt_flags & MNT_NOATIME)
        return;
    if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(i->i_mode))
        return;

    now = current_fs_time(i->i_sb);
    if (!relatime_need_update(mnt, i, now))
        return;
    // Filesystem time moves in steps, so repeated reads within one step do not dirty the inode
    // again.
    if (timespec_equal(&i->i_atime, &now))
        return;

    // An access time is not worth waiting for a frozen filesystem.
    if (!sb_start_write_trylock(i->i_sb))
        return;
    // Refused write access to the mount just skips the update, but the hold on the superblock must
    // still be released, hence the jump.
    if (__mnt_want_write(mnt))
        goto skip_update;
    // The result is ignored, because a read should not fail over its access time.
    update_time(i, &now, S_ATIME);
    __mnt_drop_write(mnt);
skip_update:
    sb_end_write(i->i_sb);
}

extern "C" int file_update_time(file* f)
{
    inode* i = file_inode(f);
    timespec now;
    int sync_it = 0;
    int ret;

    // Collects only the times that differ from now. If the modification time is old, the change
    // time equal and no version is kept, the mask is S_MTIME alone; an empty mask avoids dirtying
    // the inode.
    if (IS_NOCMTIME(i))
        return 0;

    now = current_fs_time(i->i_sb);
    if (!timespec_equal(&i->i_mtime, &now))
        sync_it = S_MTIME;
    if (!timespec_equal(&i->i_ctime, &now))
        sync_it |= S_CTIME;
    if (IS_I_VERSION(i))
        sync_it |= S_VERSION;
    if (!sync_it)
        return 0;

    // Without write access to the mount the times stay as they are and 0 is returned. Freeze
    // protection is not taken here, unlike in touch_atime.
    if (__mnt_want_write_file(f))
        return 0;
    ret = update_time(i, &now, sync_it);
    __mnt_drop_write_file(f);
    return ret;
}

// Set-id bits on write.

// The bits a write by the current task through f (nullptr when no open
// file is written through) must drop.  They stay only when the writer and
// whoever opened f both hold CAP_FSETID: a descriptor handed to a set-uid
// program, or a file bound to a loop device whose thread writes it, gives
// its opener nothing.
extern "C" int should_remove_suid(dentry* d, const file* f)
{
    // Returns a mask of ATTR_KILL_ bits. For a regular file and an unprivileged writer, 04755
    // gives ATTR_KILL_SUID, 02755 gives ATTR_KILL_SGID, 06755 gives both and 02644 gives 0.
    umode_t mode = d->d_inode->i_mode;
    int kill = 0;

    if (unlikely(mode & S_ISUID))
        kill = ATTR_KILL_SUID;
    // Set-group-id without group execute means mandatory locking.
    if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
        kill |= ATTR_KILL_SGID;

    if (unlikely(kill && S_ISREG(mode) && !file_writer_capable(f, CAP_FSETID)))
        return kill;
    return 0;
}

static int __remove_suid(dentry* d, int kill)
{
    iattr newattrs;
    // ATTR_FORCE lets the change pass the ownership checks, since a writer need not own the file.
    // No other field is filled in, because ia_valid names none.
    newattrs.ia_valid = ATTR_FORCE | kill;
    return notify_change(d, &newattrs);
}

extern "C" int file_remove_suid(file* f)
{
    dentry* d = f->f_path.dentry;
    inode* i = d->d_inode;
    int killsuid;
    int killpriv;
    int error = 0;

    // The common case for repeated writes: an earlier call found nothing to drop and set S_NOSEC.
    if (IS_NOSEC(i))
        return 0;

    killsuid = should_remove_suid(d, f);
    // A written program loses its file capabilities as it loses set-id.
    killpriv = cap_inode_need_killpriv(d);

    // A negative value is an error and goes to the caller, positive means there are capabilities
    // to remove, and 0 means none.
    if (killpriv < 0)
        return killpriv;
    if (killpriv)
        error = cap_inode_killpriv(d);
    if (!error && killsuid)
        error = __remove_suid(d, killsuid);
    // Writes skip these checks from now on only if nothing is left for a
    // later writer to drop: bits a privileged writer kept must still go
    // at the next write of one without the privilege.
    if (!error && (i->i_sb->s_flags & MS_NOSEC) && !(i->i_mode & (S_ISUID | S_ISGID)))
        i->i_flags |= S_NOSEC;
    return error;
}

// Direct I/O in flight.

extern "C" void inode_dio_wait(inode* i)
{
    // Waits until no direct I/O is in flight. It does not stop new requests, so the caller must
    // hold them off or the wait may go on.
    if (!atomic_read(&i->i_dio_count))
        return;
    wait_queue_head* wq = bit_waitqueue(&i->i_state, __I_DIO_WAKEUP);
    bit_wait_entry q;
    q.key.flags = &i->i_state;
    q.key.bit_nr = __I_DIO_WAKEUP;
    q.wait.flags = 0;
    q.wait.private_ = current;
    q.wait.func = wake_bit_function;
    INIT_LIST_HEAD(&q.wait.task_list);
    do {
        // The task is queued before the count is read, so a request finishing between the two
        // still wakes it. The bit serves only as the wait key; the condition is the count.
        prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&i->i_dio_count))
            schedule();
    } while (atomic_read(&i->i_dio_count));
    finish_wait(wq, &q.wait);
}

extern "C" void inode_dio_done(inode* i)
{
    // Only the request that brings the count to zero wakes the waiters.
    if (atomic_dec_and_test(&i->i_dio_count))
        wake_up_bit(&i->i_state, __I_DIO_WAKEUP);
}

// Helpers for filesystems.

extern "C" void init_special_inode(inode* i, umode_t mode, dev_t rdev)
{
    // The mode is stored even when its type matches none of the cases, which then only logs. rdev
    // is kept for character and block devices and ignored for FIFOs and sockets.
    i->i_mode = mode;
    if (S_ISCHR(mode)) {
        i->i_fop = &def_chr_fops;
        i->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        i->i_fop = &def_blk_fops;
        i->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        i->i_fop = &def_fifo_fops;
    } else if (S_ISSOCK(mode)) {
        i->i_fop = &bad_sock_fops;
    } else {
        printk(KERN_DEBUG "%s: bogus i_mode (%o) for inode %s:%lu\n", __func__, mode, i->i_sb->s_id, i->i_ino);
    }
}

// The mode of a new file of group gid: a program runs with its group, so,
// as with chmod, only a member of it or a holder of CAP_FSETID keeps
// set-group-ID.  A directory keeps it, which only passes the group on.
extern "C" umode_t inode_sgid_mode(const inode* dir, umode_t mode, gid_t gid)
{
    if (!S_ISDIR(mode) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(gid) &&
        !inode_capable(dir, CAP_FSETID))
        mode &= ~S_ISGID;
    // For a file of mode 02755 whose creator is neither in the group nor capable, the result is
    // 0755. Mode 02644 has no group execute bit and passes unchanged.
    return mode;
}

extern "C" void inode_init_owner(inode* i, const inode* dir, umode_t mode)
{
    i->i_uid = current_fsuid();
    // In a set-group-ID directory the new inode takes the directory's group, and a new
    // subdirectory also takes the bit, so the rule carries on down the tree. Without such a
    // parent, or with dir null, the group is the creator's own and the mode is stored as given.
    if (dir && (dir->i_mode & S_ISGID)) {
        i->i_gid = dir->i_gid;
        mode = S_ISDIR(mode) ? mode | S_ISGID : inode_sgid_mode(dir, mode, i->i_gid);
    } else {
        i->i_gid = current_fsgid();
    }
    i->i_mode = mode;
}

extern "C" bool inode_owner_or_capable(const inode* i)
{
    if (current_fsuid() == i->i_uid)
        return true;
    return inode_capable(i, CAP_FOWNER);
}

extern "C" int inode_needs_sync(inode* i)
{
    if (IS_SYNC(i))
        return 1;
    // Directories have two further ways to ask for synchronous updates: by the mount or by their
    // own flag.
    if (S_ISDIR(i->i_mode) && ((i->i_sb->s_flags & MS_DIRSYNC) || (i->i_flags & S_DIRSYNC)))
        return 1;
    return 0;
}

// Start-up.

static int __init set_ihash_entries(char* str)
{
    if (!str)
        return 0;
    // Base 0 accepts decimal, octal and hexadecimal, so 16384 and 0x4000 mean the same. Left at 0,
    // the table is sized from the memory present.
    ihash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

extern "C" void __init inode_init_early(void)
{
    inode_hashtable = static_cast<hlist_head*>(
        alloc_large_system_hash("Inode-cache", sizeof(hlist_head), ihash_entries, 14, HASH_EARLY,
                                &i_hash_shift, &i_hash_mask, 0, 0));
    // Runs over 1 << i_hash_shift buckets, the size the allocator actually chose, which can differ
    // from ihash_entries.
    for (unsigned int loop = 0; loop < (1U << i_hash_shift); loop++)
        INIT_HLIST_HEAD(&inode_hashtable[loop]);
}

extern "C" void __init inode_init(void)
{
    // init_once runs when the cache creates an object, not at each allocation. SLAB_PANIC stops
    // the boot if the cache cannot be made, so the result needs no check.
    inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, init_once);
}

EXPORT_SYMBOL(empty_aops);
EXPORT_SYMBOL(empty_fops);
EXPORT_SYMBOL(empty_iops);
