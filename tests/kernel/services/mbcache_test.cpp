// The metadata block cache on a cache of the test's own (two buckets, so
// at most 32 entries): exclusive and shared holds, duplicate blocks, reuse
// at the limit and the orphan report of a destroyed cache.
#include <drelm/ktest.h>
#include <drelm/err.h>
#include <drelm/gfp.h>
#include <drelm/mbcache.h>
#include <asm/atomic.h>

namespace {

// Any distinct addresses do as device identities.
char disk_a, disk_b;
block_device* const dev_a = (block_device*)&disk_a;
block_device* const dev_b = (block_device*)&disk_b;

}  // namespace

KTEST_STAGE(KTEST_LATE, mbcache, holds_and_lookups)
{
    mb_cache* cache = mb_cache_create("ktest_mb", 1);
    KASSERT_NE(cache, nullptr);
    KEXPECT_EQ(cache->c_max_entries, 32);
    KEXPECT_EQ(mb_cache_create("bad", 0), nullptr);

    mb_cache_entry* e = mb_cache_entry_alloc(cache, GFP_KERNEL);
    KASSERT_NE(e, nullptr);
    KEXPECT_EQ(mb_cache_entry_insert(e, dev_a, 100, 7), 0);
    mb_cache_entry_release(e);

    // The same block twice: refused, and the second entry goes with its
    // release.
    mb_cache_entry* dup = mb_cache_entry_alloc(cache, GFP_KERNEL);
    KASSERT_NE(dup, nullptr);
    KEXPECT_EQ(mb_cache_entry_insert(dup, dev_a, 100, 9), -EBUSY);
    mb_cache_entry_release(dup);
    KEXPECT_EQ(atomic_read(&cache->c_entry_count), 1);

    // (Calls are kept out of the checks, which evaluate their operands again
    // to report a failure.)
    mb_cache_entry* none1 = mb_cache_entry_get(cache, dev_a, 101);
    mb_cache_entry* none2 = mb_cache_entry_get(cache, dev_b, 100);
    KEXPECT_EQ(none1, nullptr);
    KEXPECT_EQ(none2, nullptr);
    mb_cache_entry* got = mb_cache_entry_get(cache, dev_a, 100);
    KEXPECT_EQ(got, e);
    KEXPECT_GE((int)e->e_used, 0x8000);
    mb_cache_entry_release(got);

    // Shared holds by key, one after another.
    mb_cache_entry* e2 = mb_cache_entry_alloc(cache, GFP_KERNEL);
    KASSERT_NE(e2, nullptr);
    KEXPECT_EQ(mb_cache_entry_insert(e2, dev_a, 200, 7), 0);
    mb_cache_entry_release(e2);
    mb_cache_entry* f1 = mb_cache_entry_find_first(cache, dev_a, 7);
    KASSERT_TRUE(f1 == e || f1 == e2);
    mb_cache_entry* f2 = mb_cache_entry_find_next(f1, dev_a, 7);
    KASSERT_TRUE(f2 == e || f2 == e2);
    KEXPECT_NE(f1, f2);
    mb_cache_entry* none3 = mb_cache_entry_find_next(f2, dev_a, 7);
    mb_cache_entry* none4 = mb_cache_entry_find_first(cache, dev_b, 7);
    KEXPECT_EQ(none3, nullptr);
    KEXPECT_EQ(none4, nullptr);

    // Up to the limit new entries are allocated; beyond it the oldest
    // idle one is reused.
    for (int k = 2; k < 32; k++) {
        mb_cache_entry* n = mb_cache_entry_alloc(cache, GFP_KERNEL);
        KASSERT_NE(n, nullptr);
        KEXPECT_EQ(mb_cache_entry_insert(n, dev_b, 1000 + k, 3), 0);
        mb_cache_entry_release(n);
    }
    KEXPECT_EQ(atomic_read(&cache->c_entry_count), 32);
    // The oldest idle entry is the one the first find released.
    u64 oldest_block = f1->e_block;
    mb_cache_entry* reused = mb_cache_entry_alloc(cache, GFP_KERNEL);
    KEXPECT_EQ(reused, f1);
    KEXPECT_EQ(atomic_read(&cache->c_entry_count), 32);
    mb_cache_entry* gone = mb_cache_entry_get(cache, dev_a, oldest_block);
    KEXPECT_EQ(gone, nullptr);
    mb_cache_entry_free(reused);

    // A device's idle entries go at its unmount.
    mb_cache_shrink(dev_b);
    mb_cache_entry* none5 = mb_cache_entry_get(cache, dev_b, 1005);
    KEXPECT_EQ(none5, nullptr);

    // An entry still held is reported as an orphan.
    mb_cache_entry* held = mb_cache_entry_get(cache, dev_a, oldest_block == 100 ? 200 : 100);
    KEXPECT_NE(held, nullptr);
    mb_cache_destroy(cache);
}
