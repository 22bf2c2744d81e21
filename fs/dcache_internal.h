// What the two halves of the dentry cache (lookup and binding; reclaim and
// path names) share.
#pragma once

#include <drelm/dcache.h>
#include <drelm/fs.h>

extern spinlock_t dcache_lru_lock;
extern struct kmem_cache* dentry_cache;

void dentry_lru_add(dentry* d);
void dentry_lru_prune(dentry* d);
dentry* d_kill(dentry* d, dentry* parent);
dentry* dentry_kill(dentry* d, int ref);
void d_free(dentry* d);
void dentry_iput(dentry* d);
void __d_shrink(dentry* d);
int get_nr_dentry(void);

// Invalidates every sequence a lock-free reader may have sampled before a
// change made under d_lock.
static inline void dentry_rcuwalk_barrier(dentry* d)
{
    smp_wmb();
    d->d_seq.sequence += 2;
}

// A sample of the sequence for a reader that validates later: bit 0 is
// masked off, so a writer inside its section makes the later check fail.
static inline unsigned raw_dentry_seq(const dentry* d)
{
    unsigned ret = READ_ONCE(d->d_seq.sequence);
    smp_rmb();
    return ret & ~1U;
}
