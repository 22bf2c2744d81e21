// The IPsec policy database: global and per-socket policies, their hash
// tables and lists, insertion order, lookups by selector and index, walks,
// lifetimes and table growth.
#include "xfrm_internal.h"

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/gfp.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/vmalloc.h>
#include <asm/uaccess.h>

// Keeps IPsec policies reachable in three ways: by selector hash or inexact list, by index hash,
// and on one list of all policies for walks. Inserting, deleting and flushing change these links
// and the counts under xfrm_policy_lock; xfrm_policy_kill then retires what was unlinked, stopping
// its timers and dropping the reference the links held. Directions from XFRM_POLICY_MAX upward
// hold per-socket policies. policy_timer enforces lifetimes, and a work item doubles the hash
// tables as the counts grow.
extern int hashdist;

extern "C" {
netns_xfrm init_xfrm;
u32 xfrm_policy_hashmax = 1 * 1024 * 1024;
DEFINE_RWLOCK(xfrm_policy_lock);
}

namespace {

// Allows one resize at a time, so the table pointers and masks that resize_dst and resize_idx read
// before locking cannot change under them.
DEFINE_MUTEX(hash_resize_mutex);
u32 idx_generator;

// Folds the upper half into the low bits the mask keeps: 0x30005 with mask 7 gives 5 ^ 3 = 6.
unsigned int fold16(unsigned int h, unsigned int hmask) { return (h ^ (h >> 16)) & hmask; }

unsigned int addr_hash(const xfrm_address_t* d, const xfrm_address_t* s, unsigned short family)
{
    if (family == AF_INET)
        return __xfrm4_daddr_saddr_hash(d, s);
    if (family == AF_INET6)
        return __xfrm6_daddr_saddr_hash(d, s);
    return 0;
}

// Bucket by selector; hmask + 1 means "the inexact list".
unsigned int sel_hash(const xfrm_selector* sel, unsigned short family, unsigned int hmask)
{
    switch (family) {
    case AF_INET:
        // A shorter prefix covers many addresses and so has no single bucket; with hmask 7 a /24
        // selector yields 8, one past the last bucket.
        if (sel->prefixlen_d != 32 || sel->prefixlen_s != 32)
            return hmask + 1;
        break;
    case AF_INET6:
        if (sel->prefixlen_d != 128 || sel->prefixlen_s != 128)
            return hmask + 1;
        break;
    default:
        // The same bucket that addr_hash leads to for such a family, so transfer_chain agrees with
        // it.
        return 0;
    }
    return fold16(addr_hash(&sel->daddr, &sel->saddr, family), hmask);
}

unsigned int idx_hash(u32 index, unsigned int hmask) { return (index ^ (index >> 8)) & hmask; }

// The returned head is valid only while xfrm_policy_lock is held, because a resize replaces the
// table.
hlist_head* policy_hash_bysel(net* n, const xfrm_selector* sel, unsigned short family, int dir)
{
    netns_xfrm* xn = xfrm_net(n);
    unsigned int hmask = xn->policy_bydst[dir].hmask;
    unsigned int hash = sel_hash(sel, family, hmask);
    return hash == hmask + 1 ? &xn->policy_inexact[dir] : xn->policy_bydst[dir].table + hash;
}

// With HZ at 1000, 5 seconds become 5000 and 2147482 become 2147482000, just under the cap that
// longer waits get.
unsigned long make_jiffies(long secs)
{
    if (secs >= 2147483)
        return 2147483646;
    return secs * HZ;
}

// Compares raw bytes, any padding included, so selectors should be built in zeroed memory.
bool selector_equal(const xfrm_selector* a, const xfrm_selector* b)
{
    return !memcmp(a, b, sizeof(*a));
}

// True for identical marks, or when the new mark falls under the old one at equal priority: new
// 0x12/0xff against old 0x02/0x0f gives 0x12 & 0x0f = 2, a match. The test is one-way, so the
// argument order matters.
bool mark_match(const xfrm_policy* n, const xfrm_policy* p)
{
    if (n->mark.v == p->mark.v && n->mark.m == p->mark.m)
        return true;
    return ((n->mark.v & n->mark.m) & p->mark.m) == p->mark.v && n->priority == p->priority;
}

// With 8 buckets the eighth policy triggers growth, the seventh does not. Policies on the inexact
// list count too, although a larger table does not spread them.
bool policy_should_grow(netns_xfrm* xn, int dir)
{
    unsigned int cnt = xn->policy_count[dir];
    unsigned int hmask = xn->policy_bydst[dir].hmask;
    return cnt > hmask && hmask + 1 < xfrm_policy_hashmax;
}

bool idx_should_grow(netns_xfrm* xn, unsigned int total)
{
    unsigned int hmask = xn->policy_idx_hmask;
    return total > hmask && hmask + 1 < xfrm_policy_hashmax;
}

// Tries indexes until one is unused. From a generator of 0, direction 1 gets index 1 and then 9.
// The low three bits give the direction back, which policy_timer, xfrm_policy_walk and
// xfrm_policy_byid rely on. The caller holds xfrm_policy_lock for writing.
u32 gen_index(net* n, int dir)
{
    netns_xfrm* xn = xfrm_net(n);
    for (;;) {
        u32 idx = (idx_generator | dir);
        idx_generator += 8;
        if (idx == 0)
            idx = 8;
        bool found = false;
        xfrm_policy* p;
        hlist_for_each_entry(p, xn->policy_byidx + idx_hash(idx, xn->policy_idx_hmask), byidx) {
            if (p->index == idx) {
                found = true;
                break;
            }
        }
        if (!found)
            return idx;
    }
}

// Links a policy into all three structures and takes one reference for them. The caller holds the
// write lock and has already set selector, family and index, which choose the buckets. Unlike
// xfrm_policy_insert, it ignores priority and adds at the chain head.
void __xfrm_policy_link(xfrm_policy* pol, int dir)
{
    net* n = &init_net;
    netns_xfrm* xn = xfrm_net(n);
    list_add(&pol->walk.all, &xn->policy_all);
    hlist_add_head(&pol->bydst, policy_hash_bysel(n, &pol->selector, pol->family, dir));
    hlist_add_head(&pol->byidx, xn->policy_byidx + idx_hash(pol->index, xn->policy_idx_hmask));
    xn->policy_count[dir]++;
    xfrm_pol_hold(pol);
    // Growing is left to a work item because its allocation may sleep and the lock is held here.
    if (policy_should_grow(xn, dir))
        schedule_work(&xn->policy_hash_work);
}

// Returns null if the policy is already out, so of two competing removers only one goes on to
// xfrm_policy_kill. The links' reference is not dropped but passes to the caller. dir must be the
// one used for linking, or the counts go wrong.
xfrm_policy* __xfrm_policy_unlink(xfrm_policy* pol, int dir)
{
    netns_xfrm* xn = &init_xfrm;
    if (hlist_unhashed(&pol->bydst))
        return nullptr;
    hlist_del_init(&pol->bydst);
    hlist_del_init(&pol->byidx);
    list_del_init(&pol->walk.all);
    xn->policy_count[dir]--;
    return pol;
}

// Call once, after a successful unlink and for that direction's owner only. A pending timer owns a
// reference, and del_timer is nonzero only if it stopped a pending one, so each put matches a
// hold. The last put releases the links' reference.
void xfrm_policy_kill(xfrm_policy* policy)
{
    policy->walk.dead = 1;
    atomic_inc(&policy->genid);
    if (del_timer(&policy->polq.hold_timer))
        xfrm_pol_put(policy);
    xfrm_queue_purge(&policy->polq.hold_queue);
    if (del_timer(&policy->timer))
        xfrm_pol_put(policy);
    xfrm_pol_put(policy);
}

// Runs on the reference taken when the timer was armed and drops it on both exits. It re-arms for
// the nearest deadline; a passed hard limit deletes the policy, a passed soft one only warns and
// looks again within 30 seconds. Added at 1000 with a hard limit of 60, a policy has 10 seconds
// left at 1050.
void policy_timer(unsigned long data)
{
    auto* xp = reinterpret_cast<xfrm_policy*>(data);
    long now = get_seconds();
    long next = 0x7fffffff;
    bool warn = false;
    int dir;

    read_lock(&xp->lock);
    if (unlikely(xp->walk.dead))
        goto out;
    dir = xp->index & 7;
    if (xp->lft.hard_add_expires_seconds) {
        // The 32-bit sum may wrap; the signed cast still makes a passed deadline zero or negative.
        s32 tmo = (s32)((u32)xp->lft.hard_add_expires_seconds + (u32)xp->curlft.add_time - (u32)now);
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    if (xp->lft.hard_use_expires_seconds) {
        // A policy not used yet is measured from when it was added.
        u32 base = xp->curlft.use_time ? (u32)xp->curlft.use_time : (u32)xp->curlft.add_time;
        s32 tmo = (s32)((u32)xp->lft.hard_use_expires_seconds + base - (u32)now);
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    if (xp->lft.soft_add_expires_seconds) {
        s32 tmo = (s32)((u32)xp->lft.soft_add_expires_seconds + (u32)xp->curlft.add_time - (u32)now);
        if (tmo <= 0) {
            warn = true;
            tmo = 30;
        }
        if (tmo < next)
            next = tmo;
    }
    if (xp->lft.soft_use_expires_seconds) {
        u32 base = xp->curlft.use_time ? (u32)xp->curlft.use_time : (u32)xp->curlft.add_time;
        s32 tmo = (s32)((u32)xp->lft.soft_use_expires_seconds + base - (u32)now);
        if (tmo <= 0) {
            warn = true;
            tmo = 30;
        }
        if (tmo < next)
            next = tmo;
    }
    if (warn)
        km_policy_expired(xp, dir, 0, 0);
    // mod_timer returns 0 if the timer was idle, and the newly pending timer then needs its own
    // reference. With no limits set, next keeps its start value and the timer stays off.
    if (next != 0x7fffffff && !mod_timer(&xp->timer, jiffies + make_jiffies(next)))
        xfrm_pol_hold(xp);
out:
    read_unlock(&xp->lock);
    xfrm_pol_put(xp);
    return;
expired:
    // Let go of the policy's lock before deletion takes xfrm_policy_lock. The hard-expiry notice
    // goes out only if this call did the unlinking; the timer's reference keeps xp readable until
    // the put.
    read_unlock(&xp->lock);
    if (!xfrm_policy_delete(xp, dir))
        km_policy_expired(xp, dir, 1, 0);
    xfrm_pol_put(xp);
}

// Copies a policy into the per-socket range under its old index. The allocation's reference is put
// after linking, so the returned pointer rests on the reference the links hold.
xfrm_policy* clone_policy(const xfrm_policy* old, int dir)
{
    xfrm_policy* newp = xfrm_policy_alloc(&init_net, GFP_ATOMIC);
    if (!newp)
        return nullptr;
    newp->selector = old->selector;
    newp->lft = old->lft;
    newp->curlft = old->curlft;
    newp->mark = old->mark;
    newp->action = old->action;
    newp->flags = old->flags;
    newp->xfrm_nr = old->xfrm_nr;
    newp->index = old->index;
    newp->type = old->type;
    newp->family = old->family;
    memcpy(newp->xfrm_vec, old->xfrm_vec, newp->xfrm_nr * sizeof(xfrm_tmpl));
    write_lock_bh(&xfrm_policy_lock);
    __xfrm_policy_link(newp, XFRM_POLICY_MAX + dir);
    write_unlock_bh(&xfrm_policy_lock);
    xfrm_pol_put(newp);
    return newp;
}

// Moves the chain's policies to their buckets in a table of the new size,
// keeping the relative order of those that land in one bucket.
void transfer_chain(hlist_head* list, hlist_head* ndsttable, unsigned int nhashmask)
{
    while (list->first) {
        auto* pol = hlist_entry(list->first, xfrm_policy, bydst);
        unsigned int h = fold16(addr_hash(&pol->selector.daddr, &pol->selector.saddr, pol->family), nhashmask);
        hlist_del(&pol->bydst);
        // The target bucket is still empty: when the mask goes from 7 to 15, old chain 3 feeds
        // only buckets 3 and 11, and one outer pass fills each. The inner loop then appends the
        // rest in order, preserving priority order.
        hlist_add_head(&pol->bydst, ndsttable + h);
        hlist_node* last = &pol->bydst;
        hlist_node* cur = list->first;
        while (cur) {
            hlist_node* next = cur->next;
            auto* p = hlist_entry(cur, xfrm_policy, bydst);
            unsigned int h2 = fold16(addr_hash(&p->selector.daddr, &p->selector.saddr, p->family), nhashmask);
            if (h2 == h) {
                hlist_del(&p->bydst);
                hlist_add_after(last, &p->bydst);
                last = &p->bydst;
            }
            cur = next;
        }
    }
}

// Doubles one direction's table. The allocation may sleep, so it comes before the lock; if it
// fails, the old table simply stays in use.
void resize_dst(netns_xfrm* xn, int dir)
{
    unsigned int hmask = xn->policy_bydst[dir].hmask;
    unsigned int nhashmask = hmask * 2 + 1;
    unsigned int nsize = (nhashmask + 1) * sizeof(hlist_head);
    auto* ndst = static_cast<hlist_head*>(xfrm_hash_alloc(nsize));
    if (!ndst)
        return;
    hlist_head* odst = xn->policy_bydst[dir].table;
    write_lock_bh(&xfrm_policy_lock);
    for (int i = hmask; i >= 0; i--)
        transfer_chain(odst + i, ndst, nhashmask);
    // Table and mask change under one lock hold, since a new mask on the old table would index
    // past its end.
    xn->policy_bydst[dir].table = ndst;
    xn->policy_bydst[dir].hmask = nhashmask;
    write_unlock_bh(&xfrm_policy_lock);
    xfrm_hash_free(odst, (hmask + 1) * sizeof(hlist_head));
}

// Same scheme as resize_dst, but chain order may change, because index lookups do not depend on
// priority.
void resize_idx(netns_xfrm* xn)
{
    unsigned int hmask = xn->policy_idx_hmask;
    unsigned int nhashmask = hmask * 2 + 1;
    auto* nidx = static_cast<hlist_head*>(xfrm_hash_alloc((nhashmask + 1) * sizeof(hlist_head)));
    if (!nidx)
        return;
    hlist_head* oidx = xn->policy_byidx;
    write_lock_bh(&xfrm_policy_lock);
    for (int i = hmask; i >= 0; i--) {
        while (oidx[i].first) {
            auto* pol = hlist_entry(oidx[i].first, xfrm_policy, byidx);
            hlist_del(&pol->byidx);
            hlist_add_head(&pol->byidx, nidx + idx_hash(pol->index, nhashmask));
        }
    }
    xn->policy_byidx = nidx;
    xn->policy_idx_hmask = nhashmask;
    write_unlock_bh(&xfrm_policy_lock);
    xfrm_hash_free(oidx, (hmask + 1) * sizeof(hlist_head));
}

void xfrm_hash_resize(work_struct*)
{
    netns_xfrm* xn = &init_xfrm;
    mutex_lock(&hash_resize_mutex);
    unsigned int total = 0;
    for (int dir = 0; dir < XFRM_POLICY_MAX * 2; dir++) {
        total += xn->policy_count[dir];
        if (policy_should_grow(xn, dir))
            resize_dst(xn, dir);
    }
    if (idx_should_grow(xn, total))
        resize_idx(xn);
    mutex_unlock(&hash_resize_mutex);
}

}  // namespace

extern "C" {

// Each path returns zeroed memory, so the buckets start as empty lists. It may sleep.
// xfrm_hash_free must get the same size, as size and hashdist select the matching release.
void* xfrm_hash_alloc(unsigned int sz)
{
    if (sz <= PAGE_SIZE)
        return kzalloc(sz, GFP_KERNEL);
    if (hashdist)
        return vzalloc(sz);
    return reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL | GFP_QUIET | GFP_ZEROED, get_order(sz)));
}

void xfrm_hash_free(void* n, unsigned int sz)
{
    if (sz <= PAGE_SIZE)
        kfree(n);
    else if (hashdist)
        vfree(n);
    else
        free_pages(reinterpret_cast<unsigned long>(n), get_order(sz));
}

unsigned int __xfrm_addr_hash(const xfrm_address_t* d, const xfrm_address_t* s, unsigned short family)
{
    return addr_hash(d, s, family);
}

// Returns null when out of memory, otherwise a policy whose single reference belongs to the
// caller. The timers are set up but not armed, and the nodes start unhashed so that
// __xfrm_policy_unlink can recognise a policy that was never linked.
xfrm_policy* xfrm_policy_alloc(net*, gfp_t gfp)
{
    auto* policy = static_cast<xfrm_policy*>(kzalloc(sizeof(xfrm_policy), gfp));
    if (!policy)
        return nullptr;
    INIT_LIST_HEAD(&policy->walk.all);
    INIT_HLIST_NODE(&policy->bydst);
    INIT_HLIST_NODE(&policy->byidx);
    rwlock_init(&policy->lock);
    atomic_set(&policy->refcnt, 1);
    skb_queue_head_init(&policy->polq.hold_queue);
    setup_timer(&policy->timer, policy_timer, reinterpret_cast<unsigned long>(policy));
    setup_timer(&policy->polq.hold_timer, xfrm_policy_queue_process, reinterpret_cast<unsigned long>(policy));
    policy->flo.ops = &xfrm_policy_fc_ops;
    return policy;
}

void xfrm_policy_destroy(xfrm_policy* policy)
{
    // Only a policy that went through xfrm_policy_kill may be freed; a timer still pending would
    // later fire on freed memory.
    BUG_ON(!policy->walk.dead);
    BUG_ON(timer_pending(&policy->timer));
    kfree(policy);
}

// Keeps each chain in ascending priority value, equals in arrival order: a new 20 goes after the
// 20 in 10, 20, 30. A policy with matching type, selector and mark is replaced, unless excl is
// set, which gives -EEXIST and changes nothing.
int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl)
{
    net* n = &init_net;
    netns_xfrm* xn = xfrm_net(n);
    xfrm_policy* delpol = nullptr;
    hlist_node* newpos = nullptr;

    write_lock_bh(&xfrm_policy_lock);
    hlist_head* chain = policy_hash_bysel(n, &policy->selector, policy->family, dir);
    xfrm_policy* pol;
    hlist_for_each_entry(pol, chain, bydst) {
        bool match = pol->type == policy->type && selector_equal(&pol->selector, &policy->selector) &&
                     mark_match(policy, pol);
        if (match && !delpol) {
            if (excl) {
                write_unlock_bh(&xfrm_policy_lock);
                return -EEXIST;
            }
            delpol = pol;
            // A larger value belongs further down, so keep looking for its place. Otherwise the
            // break below ends the search and the new policy lands ahead of the one it replaces.
            if (policy->priority > pol->priority)
                continue;
        } else {
            // A second match means the chain already held duplicates.
            WARN_ON(match);
            if (policy->priority >= pol->priority) {
                newpos = &pol->bydst;
                continue;
            }
        }
        if (delpol)
            break;
    }
    if (newpos)
        hlist_add_after(newpos, &policy->bydst);
    else
        hlist_add_head(&policy->bydst, chain);
    xfrm_pol_hold(policy);
    xn->policy_count[dir]++;
    // Flows and routes cached before this point carry older generations and so get looked up
    // again.
    atomic_inc(&flow_cache_genid);
    rt_genid_bump_ipv4(n);
    if (delpol) {
        xfrm_policy_requeue(delpol, policy);
        __xfrm_policy_unlink(delpol, dir);
    }
    // A replacement inherits the old index, so lookups by that id keep working.
    policy->index = delpol ? delpol->index : gen_index(n, dir);
    hlist_add_head(&policy->byidx, xn->policy_byidx + idx_hash(policy->index, xn->policy_idx_hmask));
    policy->curlft.add_time = get_seconds();
    policy->curlft.use_time = 0;
    // The first check comes after one second, when policy_timer works out the real deadlines. The
    // hold belongs to the pending timer.
    if (!mod_timer(&policy->timer, jiffies + HZ))
        xfrm_pol_hold(policy);
    list_add(&policy->walk.all, &xn->policy_all);
    write_unlock_bh(&xfrm_policy_lock);

    if (delpol)
        xfrm_policy_kill(delpol);
    else if (policy_should_grow(xn, dir))
        schedule_work(&xn->policy_hash_work);
    return 0;
}

// Returns a policy with a reference the caller must put, or null; *err is 0 either way. With del,
// the kill drops the links' reference while the caller's keeps the policy readable. A policy with
// mark 0/0 accepts any mark.
xfrm_policy* xfrm_policy_bysel_ctx(net* n, u32 mark, u8 type, int dir, xfrm_selector* sel, void*, int del,
                                   int* err)
{
    xfrm_policy* ret = nullptr;
    *err = 0;
    write_lock_bh(&xfrm_policy_lock);
    hlist_head* chain = policy_hash_bysel(n, sel, sel->family, dir);
    xfrm_policy* pol;
    hlist_for_each_entry(pol, chain, bydst) {
        if (pol->type == type && (mark & pol->mark.m) == pol->mark.v && selector_equal(sel, &pol->selector)) {
            xfrm_pol_hold(pol);
            if (del)
                __xfrm_policy_unlink(pol, dir);
            ret = pol;
            break;
        }
    }
    write_unlock_bh(&xfrm_policy_lock);
    if (ret && del)
        xfrm_policy_kill(ret);
    return ret;
}

// A direction that disagrees with the id's low bits gives -ENOENT, so id 9 needs dir 1; an id that
// is merely absent gives null with *err 0. A found policy carries a reference for the caller.
xfrm_policy* xfrm_policy_byid(net* n, u32 mark, u8 type, int dir, u32 id, int del, int* err)
{
    netns_xfrm* xn = xfrm_net(n);
    xfrm_policy* ret = nullptr;
    *err = -ENOENT;
    if ((int)(id & 7) != dir)
        return nullptr;
    *err = 0;
    write_lock_bh(&xfrm_policy_lock);
    xfrm_policy* pol;
    hlist_for_each_entry(pol, xn->policy_byidx + idx_hash(id, xn->policy_idx_hmask), byidx) {
        if (pol->type == type && pol->index == id && (mark & pol->mark.m) == pol->mark.v) {
            xfrm_pol_hold(pol);
            if (del)
                __xfrm_policy_unlink(pol, dir);
            ret = pol;
            break;
        }
    }
    write_unlock_bh(&xfrm_policy_lock);
    if (ret && del)
        xfrm_policy_kill(ret);
    return ret;
}

// Succeeds only for the caller that did the unlinking; a later one gets -ENOENT and drops no
// reference.
int xfrm_policy_delete(xfrm_policy* pol, int dir)
{
    write_lock_bh(&xfrm_policy_lock);
    pol = __xfrm_policy_unlink(pol, dir);
    write_unlock_bh(&xfrm_policy_lock);
    if (pol) {
        xfrm_policy_kill(pol);
        return 0;
    }
    return -ENOENT;
}

// Covers the global directions only, leaving per-socket policies alone; -ESRCH means nothing
// matched.
int xfrm_policy_flush(net* n, u8 type, bool)
{
    netns_xfrm* xn = xfrm_net(n);
    int cnt = 0;
    write_lock_bh(&xfrm_policy_lock);
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        xfrm_policy* pol;
    again1:
        hlist_for_each_entry(pol, &xn->policy_inexact[dir], bydst) {
            if (pol->type != type)
                continue;
            __xfrm_policy_unlink(pol, dir);
            // The chain may change while the lock is released for the kill, so the scan restarts
            // at its head instead of following a stale link.
            write_unlock_bh(&xfrm_policy_lock);
            cnt++;
            xfrm_policy_kill(pol);
            write_lock_bh(&xfrm_policy_lock);
            goto again1;
        }
        for (int i = xn->policy_bydst[dir].hmask; i >= 0; i--) {
        again2:
            hlist_for_each_entry(pol, xn->policy_bydst[dir].table + i, bydst) {
                if (pol->type != type)
                    continue;
                __xfrm_policy_unlink(pol, dir);
                write_unlock_bh(&xfrm_policy_lock);
                cnt++;
                xfrm_policy_kill(pol);
                write_lock_bh(&xfrm_policy_lock);
                goto again2;
            }
        }
    }
    write_unlock_bh(&xfrm_policy_lock);
    return cnt ? 0 : -ESRCH;
}

void xfrm_policy_walk_init(struct xfrm_policy_walk* walk, u8 type)
{
    INIT_LIST_HEAD(&walk->walk.all);
    // The cursor sits in policy_all between calls, and this flag makes walkers skip it instead of
    // treating it as a policy.
    walk->walk.dead = 1;
    walk->type = type;
    walk->seq = 0;
}

// Calls func on matching live policies until it returns nonzero, then parks the cursor so a later
// call can resume. func runs under the write lock, so it must neither sleep nor take that lock.
int xfrm_policy_walk(net* n, struct xfrm_policy_walk* walk, int (*func)(xfrm_policy*, int, int, void*), void* data)
{
    netns_xfrm* xn = xfrm_net(n);
    int error = 0;
    if (walk->type >= 2 && walk->type != XFRM_POLICY_TYPE_ANY)
        return -EINVAL;
    // Off the list with a nonzero seq means an earlier call already reached the end.
    if (list_empty(&walk->walk.all) && walk->seq != 0)
        return 0;
    write_lock_bh(&xfrm_policy_lock);
    list_head* pos = list_empty(&walk->walk.all) ? xn->policy_all.next : walk->walk.all.next;
    for (; pos != &xn->policy_all; pos = pos->next) {
        auto* x = container_of(pos, xfrm_policy_walk_entry, all);
        if (x->dead)
            continue;
        auto* pol = container_of(x, xfrm_policy, walk);
        if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
            continue;
        error = func(pol, pol->index & 7, walk->seq, data);
        if (error) {
            // Parks in front of the entry func refused, so the next call offers it again with the
            // same seq.
            list_move_tail(&walk->walk.all, &x->all);
            goto out;
        }
        walk->seq++;
    }
    if (walk->seq == 0) {
        error = -ENOENT;
        goto out;
    }
    list_del_init(&walk->walk.all);
out:
    write_unlock_bh(&xfrm_policy_lock);
    return error;
}

// Needed after a walk that stopped early, as policy_all still links to the cursor's memory.
void xfrm_policy_walk_done(struct xfrm_policy_walk* walk)
{
    if (list_empty(&walk->walk.all))
        return;
    write_lock_bh(&xfrm_policy_lock);
    list_del(&walk->walk.all);
    write_unlock_bh(&xfrm_policy_lock);
}

void xfrm_spd_getinfo(net* n, xfrmk_spdinfo* si)
{
    netns_xfrm* xn = xfrm_net(n);
    read_lock_bh(&xfrm_policy_lock);
    si->incnt = xn->policy_count[XFRM_POLICY_IN];
    si->outcnt = xn->policy_count[XFRM_POLICY_OUT];
    si->fwdcnt = xn->policy_count[XFRM_POLICY_FWD];
    si->inscnt = xn->policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
    si->outscnt = xn->policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
    si->fwdscnt = xn->policy_count[XFRM_POLICY_FWD + XFRM_POLICY_MAX];
    // This is the mask, so 8 buckets are reported as 7.
    si->spdhcnt = xn->policy_idx_hmask;
    si->spdhmcnt = xfrm_policy_hashmax;
    read_unlock_bh(&xfrm_policy_lock);
}

// Installs pol, or just removes the current policy when pol is null. Linking takes its own
// reference, so the caller still has to put the one it came with. The old policy is killed only
// after the lock is released.
int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol)
{
    write_lock_bh(&xfrm_policy_lock);
    auto* old_pol = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
    sk->sk_policy[dir] = pol;
    if (pol) {
        pol->curlft.add_time = get_seconds();
        pol->index = gen_index(&init_net, XFRM_POLICY_MAX + dir);
        __xfrm_policy_link(pol, XFRM_POLICY_MAX + dir);
    }
    if (old_pol) {
        if (pol)
            xfrm_policy_requeue(old_pol, pol);
        __xfrm_policy_unlink(old_pol, XFRM_POLICY_MAX + dir);
    }
    write_unlock_bh(&xfrm_policy_lock);
    if (old_pol)
        xfrm_policy_kill(old_pol);
    return 0;
}

int __xfrm_sk_clone_policy(sock* sk)
{
    auto* p0 = static_cast<xfrm_policy*>(sk->sk_policy[0]);
    auto* p1 = static_cast<xfrm_policy*>(sk->sk_policy[1]);
    // Cleared without a put, so a failed clone leaves no pointer this socket holds no reference
    // for. If the second clone fails, the first stays attached for xfrm_sk_free_policy to release.
    sk->sk_policy[0] = sk->sk_policy[1] = nullptr;
    if (p0 && (sk->sk_policy[0] = clone_policy(p0, 0)) == nullptr)
        return -ENOMEM;
    if (p1 && (sk->sk_policy[1] = clone_policy(p1, 1)) == nullptr)
        return -ENOMEM;
    return 0;
}

void xfrm_sk_free_policy(sock* sk)
{
    for (int dir = 0; dir < 2; dir++) {
        auto* pol = static_cast<xfrm_policy*>(sk->sk_policy[dir]);
        if (pol) {
            xfrm_policy_delete(pol, XFRM_POLICY_MAX + dir);
            sk->sk_policy[dir] = nullptr;
        }
    }
}

// Offers the user's data to each key manager until one sets err to zero or more, which is then the
// direction. With no taker the last error is returned, or -EINVAL if no manager is registered.
int xfrm_user_policy(sock* sk, int optname, u8* optval, int optlen)
{
    if (optlen <= 0 || optlen > (int)PAGE_SIZE)
        return -EMSGSIZE;
    auto* data = static_cast<u8*>(kmalloc(optlen, GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    int err = -EFAULT;
    if (copy_from_user(data, optval, optlen))
        goto out;
    err = -EINVAL;
    {
        xfrm_policy* pol = nullptr;
        rcu_read_lock();
        for (xfrm_mgr* km : list_entries(&xfrm_km_list, &xfrm_mgr::list)) {
            pol = km->compile_policy(sk, optname, data, optlen, &err);
            if (err >= 0)
                break;
        }
        rcu_read_unlock();
        if (err >= 0) {
            xfrm_sk_policy_insert(sk, err, pol);
            xfrm_pol_put(pol);
            err = 0;
        }
    }
out:
    kfree(data);
    return err;
}

int xfrm_policy_init(net* n)
{
    netns_xfrm* xn = xfrm_net(n);
    unsigned int sz = 8 * sizeof(hlist_head);
    int dir;
    xn->policy_byidx = static_cast<hlist_head*>(xfrm_hash_alloc(sz));
    if (!xn->policy_byidx)
        return -ENOMEM;
    xn->policy_idx_hmask = 7;
    for (dir = 0; dir < XFRM_POLICY_MAX * 2; dir++) {
        xn->policy_count[dir] = 0;
        INIT_HLIST_HEAD(&xn->policy_inexact[dir]);
        xn->policy_bydst[dir].table = static_cast<hlist_head*>(xfrm_hash_alloc(sz));
        if (!xn->policy_bydst[dir].table)
            goto out_bydst;
        xn->policy_bydst[dir].hmask = 7;
    }
    INIT_LIST_HEAD(&xn->policy_all);
    INIT_WORK(&xn->policy_hash_work, xfrm_hash_resize);
    return 0;
out_bydst:
    // Only the tables before the failed one exist: a failure at dir 2 frees 1 and 0.
    for (dir--; dir >= 0; dir--)
        xfrm_hash_free(xn->policy_bydst[dir].table, sz);
    xfrm_hash_free(xn->policy_byidx, sz);
    return -ENOMEM;
}

void xfrm_policy_fini(net* n)
{
    netns_xfrm* xn = xfrm_net(n);
    // Wait for a queued resize first, since it swaps the tables freed below. Their sizes come from
    // the current masks because they may have grown.
    flush_work(&xn->policy_hash_work);
    xfrm_policy_flush(n, XFRM_POLICY_TYPE_MAIN, false);
    // The flush skips per-socket policies and other types, so those must be gone by now.
    WARN_ON(!list_empty(&xn->policy_all));
    for (int dir = 0; dir < XFRM_POLICY_MAX * 2; dir++) {
        WARN_ON(!hlist_empty(&xn->policy_inexact[dir]));
        xfrm_hash_free(xn->policy_bydst[dir].table, (xn->policy_bydst[dir].hmask + 1) * sizeof(hlist_head));
    }
    xfrm_hash_free(xn->policy_byidx, (xn->policy_idx_hmask + 1) * sizeof(hlist_head));
}

void xfrm_policy_resize_now(net*) { xfrm_hash_resize(nullptr); }

}  // extern "C"

EXPORT_SYMBOL(xfrm_policy_alloc);
EXPORT_SYMBOL(xfrm_policy_destroy);
EXPORT_SYMBOL(xfrm_policy_insert);
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);
EXPORT_SYMBOL(xfrm_policy_byid);
EXPORT_SYMBOL(xfrm_policy_delete);
EXPORT_SYMBOL(xfrm_policy_flush);
EXPORT_SYMBOL(xfrm_policy_walk_init);
EXPORT_SYMBOL(xfrm_policy_walk);
EXPORT_SYMBOL(xfrm_policy_walk_done);
EXPORT_SYMBOL(xfrm_spd_getinfo);
EXPORT_SYMBOL(xfrm_sk_policy_insert);
