// The metadata block cache.  Entries are found by (device, block) for
// exclusive use or by (device, key) for shared use; idle entries of every
// cache sit on one least-recently-used list that memory pressure and the
// per-cache limit reclaim from.  One spin lock guards everything and one
// wait queue serves every waiter.
#include <drelm/mbcache.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/shrinker.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/wait.h>
#include <drelm/fs.h>

namespace {

// e_used: 0 idle, 1..0x7ffe shared holders, 0x8000 and up held exclusively.
constexpr unsigned int MB_CACHE_WRITER_MARK = 0x7fff;

// A cache joins this list only once it is fully built and leaves it before its memory is freed, so
// the shrinker never counts a half-made or dead one.
LIST_HEAD(mb_cache_list);
// Releases append at the tail and reclaim takes from the front, so the front is the entry idle
// longest. An entry sits here only while its e_used and e_queued are both 0.
LIST_HEAD(mb_cache_lru_list);
DEFINE_SPINLOCK(mb_cache_spinlock);
DECLARE_WAIT_QUEUE_HEAD(mb_cache_queue);

// Multiplies modulo 2^32 and keeps the top bits: with bits = 4, val 1 gives 0x9e370001 >> 28 = 9,
// and val 2 wraps to 0x3c6e0002 and gives 3. bits must be at least 1, because a shift by 32 is
// undefined.
inline unsigned int hash_bucket(u32 val, int bits) { return (u32)(val * 0x9e370001U) >> (32 - bits); }

inline unsigned int block_bucket(mb_cache* cache, block_device* bdev, u64 block)
{
    // Only the low 32 bits of the block number count here, so blocks 5 and 0x100000005 of one
    // device share a bucket. Lookups must therefore compare the whole e_block as well as e_bdev.
    return hash_bucket((u32)(unsigned long)bdev + (u32)block, cache->c_bucket_bits);
}

// The block link stands for both hashes: insertion links the two together, and entry_unhash
// reinitialises only this one.
inline bool entry_is_hashed(mb_cache_entry* ce) { return !list_empty(&ce->e_block_list); }

void entry_unhash(mb_cache_entry* ce)
{
    // Makes the call harmless for an entry that is not hashed. list_del leaves e_index_list
    // unusable, so unlinking it a second time would corrupt memory.
    if (entry_is_hashed(ce)) {
        list_del_init(&ce->e_block_list);
        list_del(&ce->e_index_list);
    }
}

void entry_forget(mb_cache_entry* ce)
{
    // Fetched first because ce is gone after the free, while the counter lives in the cache.
    mb_cache* cache = ce->e_cache;
    kmem_cache_free(cache->c_entry_cache, ce);
    atomic_dec(&cache->c_entry_count);
}

// Called with the lock held; drops it.
void entry_release_unlock(mb_cache_entry* ce)
{
    // Every waiter shares one queue, so all are woken and each tests its own entry again. Waking
    // before e_used changes is fine, as no waiter can look until the lock is dropped.
    if (ce->e_queued)
        wake_up_all(&mb_cache_queue);
    // Turns an exclusive hold into a plain count: 0x8000 becomes 1, then 0 below. If one shared
    // taker has already registered, 0x8001 becomes 2, then 1, which leaves that taker its
    // reference.
    if (ce->e_used >= MB_CACHE_WRITER_MARK)
        ce->e_used -= MB_CACHE_WRITER_MARK;
    ce->e_used--;
    // A queued waiter still has a pointer to the entry, so the entry is neither freed nor put on
    // the idle list; the waiter takes it over.
    if (!ce->e_used && !ce->e_queued) {
        // Unhashed while in use, so no lookup can find it again and the last holder frees it.
        if (!entry_is_hashed(ce)) {
            spin_unlock(&mb_cache_spinlock);
            entry_forget(ce);
            return;
        }
        list_add_tail(&ce->e_lru_list, &mb_cache_lru_list);
    }
    spin_unlock(&mb_cache_spinlock);
}

// Sleeps (lock dropped) until no exclusive holder (shared == true) or no
// holder at all remains.  Lock held on entry and on return.
void entry_wait(mb_cache_entry* ce, bool shared)
{
    DEFINE_WAIT(wait);
    // Keeps the entry alive while the lock is dropped, even if its last holder releases it.
    ce->e_queued++;
    for (;;) {
        // Queued and marked sleeping before the test, so a wakeup that arrives between the unlock
        // and schedule() is not lost.
        prepare_to_wait(&mb_cache_queue, &wait, TASK_UNINTERRUPTIBLE);
        if (shared ? ce->e_used < MB_CACHE_WRITER_MARK : ce->e_used == 0)
            break;
        spin_unlock(&mb_cache_spinlock);
        schedule();
        spin_lock(&mb_cache_spinlock);
    }
    finish_wait(&mb_cache_queue, &wait);
    ce->e_queued--;
}

void free_list(list_head* list)
{
    // Runs without the lock: callers have already unhashed these entries and taken them off the
    // idle list, so nobody else can reach them.
    for (mb_cache_entry* ce : list_entries(list, &mb_cache_entry::e_lru_list)) {
        list_del_init(&ce->e_lru_list);
        entry_forget(ce);
    }
}

// Walks a key bucket from 'start' (a node of the bucket or its head).
mb_cache_entry* entry_find(list_head* start, list_head* head, block_device* bdev, unsigned int key)
{
    for (list_head* l = start->next; l != head; l = l->next) {
        mb_cache_entry* ce = list_entry(l, mb_cache_entry, e_index_list);
        if (ce->e_bdev != bdev || ce->e_index_key != key)
            continue;
        // A held entry must leave the idle list, or reclaim could free it under its holder.
        if (!list_empty(&ce->e_lru_list))
            list_del_init(&ce->e_lru_list);
        // Registered before waiting, so exclusive takers wait for us.
        ce->e_used++;
        // With an exclusive holder, 0x8000 has just become 0x8001, so this sleeps. With shared
        // holders only, it goes straight on.
        if (ce->e_used >= MB_CACHE_WRITER_MARK)
            entry_wait(ce, true);
        // The entry may have been unhashed during the sleep, which also loses the place in the
        // bucket. The reference is given back, the lock retaken because the release dropped it,
        // and -EAGAIN tells the caller to start the search again.
        if (!entry_is_hashed(ce)) {
            entry_release_unlock(ce);
            spin_lock(&mb_cache_spinlock);
            return (mb_cache_entry*)ERR_PTR(-EAGAIN);
        }
        return ce;
    }
    return nullptr;
}

int mb_cache_shrink_fn(shrinker*, shrink_args* args)
{
    LIST_HEAD(free);
    unsigned long nr = args->scan_count;
    int count = 0;

    spin_lock(&mb_cache_spinlock);
    // A scan_count of 0 reclaims nothing and only reports the size.
    while (nr-- && !list_empty(&mb_cache_lru_list)) {
        mb_cache_entry* ce = list_entry(mb_cache_lru_list.next, mb_cache_entry, e_lru_list);
        list_move_tail(&ce->e_lru_list, &free);
        entry_unhash(ce);
    }
    // Counts held entries too, and those just moved to the local list, since they are freed only
    // after the lock is dropped.
    for (mb_cache* cache : list_entries(&mb_cache_list, &mb_cache::c_cache_list))
        count += atomic_read(&cache->c_entry_count);
    spin_unlock(&mb_cache_spinlock);
    free_list(&free);
    // Divides first, so fewer than 100 entries report 0; 1234 entries at a pressure of 100 report
    // 12 * 100 = 1200.
    return (count / 100) * sysctl_vfs_cache_pressure;
}

shrinker mb_cache_shrinker = {
    .shrink = mb_cache_shrink_fn,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .list = {},
    .deferred = {},
};

}  // namespace

extern "C" {

mb_cache* mb_cache_create(const char* name, int bucket_bits)
{
    int n, bucket_count = 1 << bucket_bits;
    mb_cache* cache;

    if (bucket_bits < 1 || bucket_bits > 31)
        return nullptr;
    cache = (mb_cache*)kmalloc(sizeof(*cache), GFP_KERNEL);
    if (!cache)
        return nullptr;
    // Only the pointer is kept, and mb_cache_destroy prints it, so the string must outlive the
    // cache.
    cache->c_name = name;
    atomic_set(&cache->c_entry_count, 0);
    cache->c_bucket_bits = bucket_bits;
    cache->c_entry_cache = nullptr;
    // Cleared before the first jump to fail, which passes both tables to kfree; kfree ignores
    // null.
    cache->c_index_hash = nullptr;
    cache->c_block_hash = (list_head*)kmalloc(bucket_count * sizeof(list_head), GFP_KERNEL);
    if (!cache->c_block_hash)
        goto fail;
    for (n = 0; n < bucket_count; n++)
        INIT_LIST_HEAD(&cache->c_block_hash[n]);
    cache->c_index_hash = (list_head*)kmalloc(bucket_count * sizeof(list_head), GFP_KERNEL);
    if (!cache->c_index_hash)
        goto fail;
    for (n = 0; n < bucket_count; n++)
        INIT_LIST_HEAD(&cache->c_index_hash[n]);
    cache->c_entry_cache =
        kmem_cache_create(name, sizeof(mb_cache_entry), 0, SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, nullptr);
    if (!cache->c_entry_cache)
        goto fail;
    // Allows 16 entries per bucket on average: 6 bucket bits give 64 buckets and a limit of 1024.
    cache->c_max_entries = bucket_count << 4;

    spin_lock(&mb_cache_spinlock);
    list_add(&cache->c_cache_list, &mb_cache_list);
    spin_unlock(&mb_cache_spinlock);
    return cache;

fail:
    kfree(cache->c_index_hash);
    kfree(cache->c_block_hash);
    kfree(cache);
    return nullptr;
}

// Drops the idle entries of one device from all caches. Entries in use stay hashed and return to
// the idle list when released.
void mb_cache_shrink(block_device* bdev)
{
    LIST_HEAD(free);

    spin_lock(&mb_cache_spinlock);
    for (mb_cache_entry* ce : list_entries(&mb_cache_lru_list, &mb_cache_entry::e_lru_list)) {
        if (ce->e_bdev == bdev) {
            list_move_tail(&ce->e_lru_list, &free);
            entry_unhash(ce);
        }
    }
    spin_unlock(&mb_cache_spinlock);
    free_list(&free);
}

// Only idle entries can be freed here, so callers must have released all of theirs first. Any
// still held are reported as orphans, and the cache goes away regardless.
void mb_cache_destroy(mb_cache* cache)
{
    LIST_HEAD(free);

    spin_lock(&mb_cache_spinlock);
    for (mb_cache_entry* ce : list_entries(&mb_cache_lru_list, &mb_cache_entry::e_lru_list)) {
        if (ce->e_cache == cache) {
            list_move_tail(&ce->e_lru_list, &free);
            entry_unhash(ce);
        }
    }
    list_del(&cache->c_cache_list);
    spin_unlock(&mb_cache_spinlock);
    free_list(&free);

    if (atomic_read(&cache->c_entry_count) > 0) {
        printk(KERN_ERR "cache %s: %d orphaned entries", cache->c_name, atomic_read(&cache->c_entry_count));
        printk(KERN_ERR "\n");
    }
    kmem_cache_destroy(cache->c_entry_cache);
    kfree(cache->c_index_hash);
    kfree(cache->c_block_hash);
    kfree(cache);
}

mb_cache_entry* mb_cache_entry_alloc(mb_cache* cache, gfp_t gfp_flags)
{
    mb_cache_entry* ce = nullptr;

    // The limit is soft: when no idle entry can be reused, a new one is allocated anyway.
    if (atomic_read(&cache->c_entry_count) >= cache->c_max_entries) {
        spin_lock(&mb_cache_spinlock);
        if (!list_empty(&mb_cache_lru_list)) {
            ce = list_entry(mb_cache_lru_list.next, mb_cache_entry, e_lru_list);
            list_del_init(&ce->e_lru_list);
            entry_unhash(ce);
        }
        spin_unlock(&mb_cache_spinlock);
    }
    if (!ce) {
        ce = (mb_cache_entry*)kmem_cache_alloc(cache->c_entry_cache, gfp_flags);
        if (!ce)
            return nullptr;
        atomic_inc(&cache->c_entry_count);
        INIT_LIST_HEAD(&ce->e_lru_list);
        INIT_LIST_HEAD(&ce->e_block_list);
        INIT_LIST_HEAD(&ce->e_index_list);
        ce->e_cache = cache;
        ce->e_queued = 0;
        ce->e_bdev = nullptr;
        ce->e_block = 0;
        ce->e_index_key = 0;
    }
    // The caller gets the entry exclusively held (0x8000) and unhashed, so it is invisible to
    // lookups until mb_cache_entry_insert.
    ce->e_used = 1 + MB_CACHE_WRITER_MARK;
    return ce;
}

int mb_cache_entry_insert(mb_cache_entry* ce, block_device* bdev, u64 block, unsigned int key)
{
    mb_cache* cache = ce->e_cache;
    list_head* bucket = &cache->c_block_hash[block_bucket(cache, bdev, block)];

    spin_lock_guard g(&mb_cache_spinlock);
    // A duplicate returns -EBUSY before ce is touched, so the caller still holds it as it was and
    // must release it. This check is what keeps (device, block) unique.
    for (mb_cache_entry* other : list_entries(bucket, &mb_cache_entry::e_block_list)) {
        if (other->e_bdev == bdev && other->e_block == block)
            return -EBUSY;
    }
    // An entry that is already hashed moves to its new place instead of being linked twice.
    entry_unhash(ce);
    ce->e_bdev = bdev;
    ce->e_block = block;
    list_add(&ce->e_block_list, bucket);
    ce->e_index_key = key;
    list_add(&ce->e_index_list, &cache->c_index_hash[hash_bucket(key, cache->c_bucket_bits)]);
    return 0;
}

// Serves shared and exclusive holders alike, as e_used tells which kind is leaving.
void mb_cache_entry_release(mb_cache_entry* ce)
{
    spin_lock(&mb_cache_spinlock);
    entry_release_unlock(ce);
}

void mb_cache_entry_free(mb_cache_entry* ce)
{
    spin_lock(&mb_cache_spinlock);
    // Unhashed before the release, so the entry is freed with its last user instead of going idle,
    // and sleepers find it gone when they wake.
    entry_unhash(ce);
    entry_release_unlock(ce);
}

mb_cache_entry* mb_cache_entry_get(mb_cache* cache, block_device* bdev, u64 block)
{
    list_head* bucket = &cache->c_block_hash[block_bucket(cache, bdev, block)];

    spin_lock(&mb_cache_spinlock);
    for (mb_cache_entry* ce : list_entries(bucket, &mb_cache_entry::e_block_list)) {
        if (ce->e_bdev != bdev || ce->e_block != block)
            continue;
        if (!list_empty(&ce->e_lru_list))
            list_del_init(&ce->e_lru_list);
        // Waits for shared holders as well. e_used is 0 afterwards, so the addition below gives
        // exactly 0x8000.
        if (ce->e_used > 0)
            entry_wait(ce, false);
        ce->e_used += 1 + MB_CACHE_WRITER_MARK;
        // Another holder may have unhashed the entry during the sleep. The caller then gets null,
        // just as for a block that was never cached.
        if (!entry_is_hashed(ce)) {
            entry_release_unlock(ce);
            return nullptr;
        }
        spin_unlock(&mb_cache_spinlock);
        return ce;
    }
    spin_unlock(&mb_cache_spinlock);
    return nullptr;
}

mb_cache_entry* mb_cache_entry_find_first(mb_cache* cache, block_device* bdev, unsigned int key)
{
    list_head* head = &cache->c_index_hash[hash_bucket(key, cache->c_bucket_bits)];
    mb_cache_entry* ce;

    // The guard spans a possible sleep: entry_wait drops the lock and takes it back. The result is
    // a shared entry, null, or ERR_PTR(-EAGAIN), so callers must test for both failures.
    spin_lock_guard g(&mb_cache_spinlock);
    ce = entry_find(head, head, bdev, key);
    return ce;
}

mb_cache_entry* mb_cache_entry_find_next(mb_cache_entry* prev, block_device* bdev, unsigned int key)
{
    mb_cache* cache = prev->e_cache;
    list_head* head = &cache->c_index_hash[hash_bucket(key, cache->c_bucket_bits)];
    mb_cache_entry* ce;

    spin_lock(&mb_cache_spinlock);
    // Continues from prev's own index link, so prev must still be held and hashed.
    ce = entry_find(&prev->e_index_list, head, bdev, key);
    // Always uses up the caller's reference to prev, even when the result is null or -EAGAIN, and
    // drops the lock.
    entry_release_unlock(prev);
    return ce;
}

}  // extern "C"

static int __init init_mbcache(void)
{
    // The lists, lock and wait queue are initialised statically, so this is all the set-up needed
    // before the first cache is created.
    register_shrinker(&mb_cache_shrinker);
    return 0;
}
core_initcall(init_mbcache);
