// The store of remote hosts: one record per IPv4 address, found through a
// hash, kept while referenced and aged out once unused for a while (the
// longer the store is full, the sooner).
#include <net/inetpeer.h>
#include <drelm/jiffies.h>
#include <drelm/jhash.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>

extern "C" {
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
}

namespace {

constexpr unsigned int PEER_HASH_BITS = 8, PEER_HASH = 1u << PEER_HASH_BITS;
constexpr unsigned long XRLIM_BURST_FACTOR = 6;
inet_peer* peer_hash[PEER_HASH];
DEFINE_SPINLOCK(peer_lock);
int peer_total;
kmem_cache* peer_cachep;

unsigned int peer_bucket(u32 daddr) { return jhash_1word(daddr, 0) & (PEER_HASH - 1); }

// Frees unreferenced records idle longer than their time to live.
void inet_peer_gc_locked(void)
{
    int ttl;
    if (peer_total >= inet_peer_threshold)
        ttl = 0;
    else
        ttl = inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / HZ * peer_total / inet_peer_threshold * HZ;
    for (unsigned int h = 0; h < PEER_HASH; h++) {
        inet_peer** pp = &peer_hash[h];
        inet_peer* p;
        while ((p = *pp) != nullptr) {
            if (atomic_read(&p->refcnt) == 0 && (u32)jiffies - p->dtime >= (u32)ttl) {
                *pp = p->hnext;
                kmem_cache_free(peer_cachep, p);
                peer_total--;
                continue;
            }
            pp = &p->hnext;
        }
    }
}

}  // namespace

extern "C" {

void inet_initpeers(void)
{
    // Small machines keep fewer peers.
    unsigned long si_totalram = totalram_pages << PAGE_SHIFT;
    if (si_totalram <= (32768 * 1024))
        inet_peer_threshold >>= 1;
    if (si_totalram <= (16384 * 1024))
        inet_peer_threshold >>= 1;
    if (si_totalram <= (8192 * 1024))
        inet_peer_threshold >>= 2;
    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

inet_peer* inet_getpeer_v4(u32 daddr, int create)
{
    spin_lock_bh(&peer_lock);
    unsigned int h = peer_bucket(daddr);
    for (inet_peer* p = peer_hash[h]; p; p = p->hnext) {
        if (p->daddr == daddr) {
            atomic_inc(&p->refcnt);
            spin_unlock_bh(&peer_lock);
            return p;
        }
    }
    if (!create) {
        spin_unlock_bh(&peer_lock);
        return nullptr;
    }
    if (peer_total >= inet_peer_threshold / 2)
        inet_peer_gc_locked();
    auto* p = static_cast<inet_peer*>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
    if (p) {
        p->daddr = daddr;
        atomic_set(&p->refcnt, 1);
        atomic_set(&p->rid, 0);
        p->rate_tokens = 0;
        // The bucket starts as if drained long ago: full.
        p->rate_last = jiffies - 60 * HZ;
        p->redirect_genid = 0;
        p->redirect_count = 0;
        p->dtime = (u32)jiffies;
        p->hnext = peer_hash[h];
        peer_hash[h] = p;
        peer_total++;
    }
    spin_unlock_bh(&peer_lock);
    return p;
}

void inet_putpeer(inet_peer* p)
{
    p->dtime = (u32)jiffies;
    atomic_dec(&p->refcnt);
}

bool inet_peer_xrlim_allow(inet_peer* peer, int timeout)
{
    bool rc = false;
    if (!peer)
        return true;
    unsigned long token = peer->rate_tokens;
    unsigned long now = jiffies;
    token += now - peer->rate_last;
    peer->rate_last = now;
    if (token > XRLIM_BURST_FACTOR * timeout)
        token = XRLIM_BURST_FACTOR * timeout;
    if (token >= (unsigned long)timeout) {
        token -= timeout;
        rc = true;
    }
    peer->rate_tokens = token;
    return rc;
}

int inet_peer_count(void) { return peer_total; }

}  // extern "C"
