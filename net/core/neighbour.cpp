// Neighbour tables: entries keyed by protocol address and device, the
// reachability state machine driven by timers, received confirmations and
// administrative updates, the resolution queue, garbage collection, and
// the proxy entries with their delayed answers.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <drelm/err.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <asm/traps.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Keeps one shared record per protocol address and device, read by lookups under RCU while changes
// to the chains happen under the table lock, which is taken before an entry's own lock. A packet
// for an unresolved entry is queued by __neigh_event_send, which sends a first probe; neigh_update
// later stores the answer, switches the output function and drains the queue, while
// neigh_timer_handler repeats probes or gives up. The hash table, a pending timer and callers each
// own a reference, and neigh_destroy runs once the last is gone. Tables must pass through
// neigh_table_init before use and neigh_table_clear at the end.
DEFINE_RWLOCK(neigh_tbl_lock);
neigh_table* neigh_tables;

// A pending timer owns a reference, so the entry cannot be freed before the handler runs. The
// reference is taken before arming because the timer may fire on another CPU at once. The caller
// must make sure no timer is pending.
void neigh_add_timer(neighbour* n, unsigned long when)
{
    neigh_hold(n);
    if (unlikely(mod_timer(&n->timer, when))) {
        printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
    }
}

// Returns 1 only if a pending timer was stopped, and then drops that timer's reference. If the
// handler is already running, del_timer gives 0 and the handler drops it instead. Call this before
// changing nud_state, since the old state decides whether a timer is looked for.
int neigh_del_timer(neighbour* n)
{
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        neigh_release(n);
        return 1;
    }
    return 0;
}

// Gives up the table's reference to an entry just unlinked. The caller must have set dead, because
// neigh_destroy refuses a live entry, and the callback and notification come first because the
// release may free it.
void neigh_cleanup_and_release(neighbour* neigh)
{
    if (neigh->parms->neigh_cleanup)
        neigh->parms->neigh_cleanup(neigh);
    neigh_notify_change(neigh, RTM_DELNEIGH, 0);
    neigh_release(neigh);
}

unsigned int neigh_hash_index(const neigh_table* tbl, const neigh_hash_table* nht, const void* pkey,
                              const net_device* dev)
{
    u32 hash = tbl->hash(pkey, dev, const_cast<u32*>(nht->hash_rnd));
    // The top bits pick the bucket: with hash_shift 3 the hash moves right by 29, giving 0 to 7. A
    // shift of 0 would move a 32-bit value by 32, which is undefined, so tables start at 3 and
    // only grow.
    return hash >> (32 - nht->hash_shift);
}

neighbour** neigh_hash_alloc(unsigned int shift)
{
    size_t size = (1u << shift) * sizeof(neighbour*);
    // With 8-byte pointers and 4096-byte pages, shift 9 needs exactly 4096 bytes and still uses
    // kzalloc, while shift 10 needs 8192 and takes whole pages. neigh_hash_free repeats this test,
    // so it must be given the same shift.
    if (size <= PAGE_SIZE)
        return static_cast<neighbour**>(kzalloc(size, GFP_ATOMIC));
    return reinterpret_cast<neighbour**>(__get_free_pages(GFP_ATOMIC | GFP_ZEROED, get_order(size)));
}

void neigh_hash_free(neighbour** hash, unsigned int shift)
{
    size_t size = (1u << shift) * sizeof(neighbour*);
    if (size <= PAGE_SIZE)
        kfree(hash);
    else
        free_pages(reinterpret_cast<unsigned long>(hash), get_order(size));
}

// Allocates atomically because growth happens under the table lock. The caller gets either a
// complete table or null, never one without buckets.
neigh_hash_table* neigh_hash_table_alloc(unsigned int shift)
{
    auto* ret = static_cast<neigh_hash_table*>(kmalloc(sizeof(neigh_hash_table), GFP_ATOMIC));
    if (!ret)
        return nullptr;
    ret->hash_buckets = neigh_hash_alloc(shift);
    if (!ret->hash_buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_shift = shift;
    get_random_bytes(ret->hash_rnd, sizeof(ret->hash_rnd));
    // An odd multiplier is invertible modulo 2^32, so a hash that multiplies by these words does
    // not lose key bits to a zero low bit.
    for (u32& r : ret->hash_rnd)
        r |= 1;
    return ret;
}

// Runs after a grace period, when no lookup that fetched the old table can still be walking its
// buckets.
void neigh_hash_free_rcu(rcu_head* head)
{
    auto* nht = container_of(head, neigh_hash_table, rcu);
    neigh_hash_free(nht->hash_buckets, nht->hash_shift);
    kfree(nht);
}

// The caller holds the table lock for writing and must recompute its bucket index from the
// returned table. If allocation fails the old table is returned and stays in use, with longer
// chains as the only cost.
neigh_hash_table* neigh_hash_grow(neigh_table* tbl, unsigned int new_shift)
{
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    neigh_hash_table* old = tbl->nht;
    neigh_hash_table* nw = neigh_hash_table_alloc(new_shift);
    if (!nw)
        return old;
    for (unsigned int i = 0; i < (1u << old->hash_shift); i++) {
        neighbour* next;
        for (neighbour* n = old->hash_buckets[i]; n; n = next) {
            unsigned int h = neigh_hash_index(tbl, nw, n->primary_key, n->dev);
            // Saved first, because the next line relinks the entry into its new chain. Entries are
            // moved, not copied, so a concurrent reader can drift into a new chain and miss its
            // key; __neigh_create therefore searches again under the lock.
            next = n->next;
            n->next = nw->hash_buckets[h];
            rcu_assign_pointer(nw->hash_buckets[h], n);
        }
    }
    // Published only after all chains are filled, so a reader that sees the new table also sees
    // its entries.
    rcu_assign_pointer(tbl->nht, nw);
    call_rcu(&old->rcu, neigh_hash_free_rcu);
    return nw;
}

// Removes every entry only the table holds, except permanent ones.
bool neigh_forced_gc(neigh_table* tbl)
{
    bool shrunk = false;
    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    write_lock_bh(&tbl->lock);
    neigh_hash_table* nht = tbl->nht;
    for (unsigned int i = 0; i < (1u << nht->hash_shift); i++) {
        neighbour** np = &nht->hash_buckets[i];
        neighbour* n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            // A pending timer holds a reference too, so a count of 1 rules out entries still being
            // resolved or timed as well as those in use by callers.
            if (atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT)) {
                rcu_assign_pointer(*np, n->next);
                n->dead = 1;
                shrunk = true;
                write_unlock(&n->lock);
                neigh_cleanup_and_release(n);
                // np stays put: it already points at the successor of the removed entry.
                continue;
            }
            write_unlock(&n->lock);
            np = &n->next;
        }
    }
    // neigh_alloc measures its five-second pause between early collections from here, even when
    // nothing was removed.
    tbl->last_flush = jiffies;
    write_unlock_bh(&tbl->lock);
    return shrunk;
}

// The caller holds the table lock for writing. A null dev matches every entry, which is how
// neigh_table_clear empties the table; permanent entries are removed as well.
void neigh_flush_dev(neigh_table* tbl, net_device* dev)
{
    neigh_hash_table* nht = tbl->nht;
    for (unsigned int i = 0; i < (1u << nht->hash_shift); i++) {
        neighbour** np = &nht->hash_buckets[i];
        neighbour* n;
        while ((n = *np) != nullptr) {
            if (dev && n->dev != dev) {
                np = &n->next;
                continue;
            }
            rcu_assign_pointer(*np, n->next);
            write_lock(&n->lock);
            // Stopping the timer returns its reference, so the count tested below tells only
            // whether someone besides the table still holds the entry.
            neigh_del_timer(n);
            n->dead = 1;
            if (atomic_read(&n->refcnt) != 1) {
                // Users still hold it: make it fail safely.
                skb_queue_purge(&n->arp_queue);
                n->arp_queue_len_bytes = 0;
                n->output = neigh_blackhole;
                // A STALE entry becomes NOARP, which has no timer and needs no probing, while an
                // INCOMPLETE one, having no usable address, becomes NONE.
                n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
            }
            write_unlock(&n->lock);
            neigh_cleanup_and_release(n);
        }
    }
}

// The block embedded in a table starts with a count of 1 that is not dropped here by its entries'
// balanced puts, so kfree is reached only for blocks from neigh_parms_alloc.
void neigh_parms_put(neigh_parms* parms)
{
    if (atomic_dec_and_test(&parms->refcnt))
        kfree(parms);
}

void neigh_rcu_free_parms(rcu_head* head)
{
    neigh_parms_put(container_of(head, neigh_parms, rcu_head));
}

void neigh_destroy_rcu(rcu_head* head) { kfree(container_of(head, neighbour, rcu)); }

// Entered and left with the entry lock held for writing. The state is tested again for each packet
// because another CPU may restart resolution while the lock is dropped.
void neigh_invalidate(neighbour* neigh)
{
    NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
    neigh->updated = jiffies;
    sk_buff* skb;
    // Each packet is reported with the lock dropped: the report may send.
    while (neigh->nud_state == NUD_FAILED && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
        write_unlock(&neigh->lock);
        neigh->ops->error_report(neigh, skb);
        write_lock(&neigh->lock);
    }
    skb_queue_purge(&neigh->arp_queue);
    neigh->arp_queue_len_bytes = 0;
}

// Called with the entry lock held for writing; releases it.
void neigh_probe(neighbour* neigh)
{
    // The solicit callback gets a copy, since the queued packet can be sent or freed once the lock
    // is released. The copy is null if the queue is empty or memory is short, and kfree_skb
    // accepts null.
    sk_buff* skb = skb_peek(&neigh->arp_queue);
    if (skb)
        skb = skb_copy(skb, GFP_ATOMIC);
    write_unlock(&neigh->lock);
    neigh->ops->solicit(neigh, skb);
    // Counted after the call, so solicit sees the number of probes already sent.
    atomic_inc(&neigh->probes);
    kfree_skb(skb);
}

void neigh_update_notify(neighbour* neigh)
{
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
    neigh_notify_change(neigh, RTM_NEWNEIGH, 0);
}

// Moves the entry one step, then either rearms the timer or lets it rest. It runs on the reference
// taken when the timer was armed, which the last line gives back.
void neigh_timer_handler(unsigned long arg)
{
    auto* neigh = reinterpret_cast<neighbour*>(arg);
    unsigned long now, next;
    int notify = 0;

    write_lock(&neigh->lock);
    u8 state = neigh->nud_state;
    now = jiffies;
    next = now + HZ;

    // An update may have moved the entry to an untimed state after this timer fired but before the
    // lock was taken; then only the reference is dropped.
    if (!(state & NUD_IN_TIMER))
        goto out;

    if (state & NUD_REACHABLE) {
        // Confirmations do not move the timer; it catches up here. With confirmed 1000,
        // reachable_time 3000 and now 3500, it is rearmed for 4000 and the state stays REACHABLE.
        if (time_before_eq(now, neigh->confirmed + neigh->parms->reachable_time)) {
            next = neigh->confirmed + neigh->parms->reachable_time;
        } else if (time_before_eq(now, neigh->used + neigh->parms->delay_probe_time)) {
            neigh->nud_state = NUD_DELAY;
            neigh->updated = jiffies;
            neigh->output = neigh->ops->output;
            next = now + neigh->parms->delay_probe_time;
        } else {
            neigh->nud_state = NUD_STALE;
            neigh->updated = jiffies;
            neigh->output = neigh->ops->output;
            notify = 1;
        }
    } else if (state & NUD_DELAY) {
        // A confirmation arrived during the delay, so the entry is REACHABLE again without any
        // probe.
        if (time_before_eq(now, neigh->confirmed + neigh->parms->delay_probe_time)) {
            neigh->nud_state = NUD_REACHABLE;
            neigh->updated = jiffies;
            neigh->output = neigh->ops->connected_output;
            notify = 1;
            next = neigh->confirmed + neigh->parms->reachable_time;
        } else {
            neigh->nud_state = NUD_PROBE;
            neigh->updated = jiffies;
            // Reset so that the new probing round gets its full allowance.
            atomic_set(&neigh->probes, 0);
            next = now + neigh->parms->retrans_time;
        }
    } else {
        next = now + neigh->parms->retrans_time;
    }

    if ((neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE))) {
        // PROBE has a known address and tries only the unicast allowance. With ucast_probes 3,
        // app_probes 0 and mcast_probes 3, PROBE fails at 3 and INCOMPLETE at 6.
        int max = neigh->nud_state == NUD_PROBE
                      ? neigh->parms->ucast_probes
                      : neigh->parms->ucast_probes + neigh->parms->app_probes + neigh->parms->mcast_probes;
        if (atomic_read(&neigh->probes) >= max) {
            neigh->nud_state = NUD_FAILED;
            notify = 1;
            neigh_invalidate(neigh);
        }
    }

    if (neigh->nud_state & NUD_IN_TIMER) {
        // Keeps the timer from firing again sooner than half a second, however small the
        // configured intervals are.
        if (time_before(next, jiffies + HZ / 2))
            next = jiffies + HZ / 2;
        // A zero result means the timer was idle, so the new arming needs its own reference.
        // Otherwise whoever armed it already took one.
        if (!mod_timer(&neigh->timer, next))
            neigh_hold(neigh);
    }
    if (neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
        // neigh_probe releases the entry lock, so only the other branch unlocks.
        neigh_probe(neigh);
    } else {
    out:
        write_unlock(&neigh->lock);
    }
    if (notify)
        neigh_update_notify(neigh);
    // Drops the reference of the timer that has just fired, not that of a rearmed one.
    neigh_release(neigh);
}

neighbour* neigh_alloc(neigh_table* tbl, net_device* dev)
{
    // The entry is counted before it exists, so parallel allocations see each other; entries holds
    // the count without this one. The table lock must not be held, as neigh_forced_gc takes it.
    int entries = atomic_inc_return(&tbl->entries) - 1;
    if (entries >= tbl->gc_thresh3 ||
        (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
        // With gc_thresh2 512 and gc_thresh3 1024, the 601st entry may trigger a collection but is
        // allocated whatever it frees. With 1024 already counted, allocation fails unless
        // something was removed.
        if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3)
            goto out_entries;
    }
    {
        auto* n = static_cast<neighbour*>(kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC));
        if (!n)
            goto out_entries;
        skb_queue_head_init(&n->arp_queue);
        rwlock_init(&n->lock);
        seqlock_init(&n->ha_lock);
        seqlock_init(&n->hh.hh_lock);
        n->updated = n->used = jiffies;
        n->nud_state = NUD_NONE;
        // Until another output is set, packets sent through the entry are freed.
        n->output = neigh_blackhole;
        n->parms = &tbl->parms;
        atomic_inc(&n->parms->refcnt);
        setup_timer(&n->timer, neigh_timer_handler, reinterpret_cast<unsigned long>(n));
        NEIGH_CACHE_STAT_INC(tbl, allocs);
        n->tbl = tbl;
        atomic_set(&n->refcnt, 1);
        // Stays dead until __neigh_create links it, so that an error before then can release it
        // and neigh_destroy will accept it.
        n->dead = 1;
        return n;
    }
out_entries:
    atomic_dec(&tbl->entries);
    return nullptr;
}

void neigh_periodic_work(work_struct* work)
{
    neigh_table* tbl = container_of(to_delayed_work(work), neigh_table, gc_work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    write_lock_bh(&tbl->lock);
    neigh_hash_table* nht = tbl->nht;

    if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
        // Draws new reachable times every 300 seconds, for the table's own parameters and the
        // device blocks linked behind them.
        if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
            tbl->last_rand = jiffies;
            for (neigh_parms* p = &tbl->parms; p; p = p->next)
                p->reachable_time = neigh_rand_reach_time(p->base_reachable_time);
        }
        for (unsigned int i = 0; i < (1u << nht->hash_shift); i++) {
            neighbour** np = &nht->hash_buckets[i];
            neighbour* n;
            while ((n = *np) != nullptr) {
                write_lock(&n->lock);
                unsigned int state = n->nud_state;
                // Permanent entries are kept, and timed ones belong to the timer handler.
                if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
                    write_unlock(&n->lock);
                    np = &n->next;
                    continue;
                }
                // A confirmation counts as use, so the idle time below runs from the later of the
                // two.
                if (time_before(n->used, n->confirmed))
                    n->used = n->confirmed;
                // Only the table may hold the entry. A FAILED one goes at once; others must have
                // been idle longer than gc_staletime.
                if (atomic_read(&n->refcnt) == 1 &&
                    (state == NUD_FAILED || time_after(jiffies, n->used + n->parms->gc_staletime))) {
                    *np = n->next;
                    n->dead = 1;
                    write_unlock(&n->lock);
                    neigh_cleanup_and_release(n);
                    continue;
                }
                write_unlock(&n->lock);
                np = &n->next;
            }
            // The table may grow while the lock is dropped.
            write_unlock_bh(&tbl->lock);
            cond_resched();
            write_lock_bh(&tbl->lock);
            nht = tbl->nht;
            if (i + 1 >= (1u << nht->hash_shift))
                break;
        }
    }
    // Half the base reachable time between sweeps: a base of 30 seconds gives a sweep every 15.
    // This is rescheduled even when the table was too small to scan.
    schedule_delayed_work(&tbl->gc_work, tbl->parms.base_reachable_time >> 1);
    write_unlock_bh(&tbl->lock);
}

void pneigh_queue_purge(sk_buff_head* list)
{
    sk_buff* skb;
    while ((skb = skb_dequeue(list)) != nullptr) {
        // Balances the dev_hold made in pneigh_enqueue; the device is read before the packet is
        // freed.
        dev_put(skb->dev);
        kfree_skb(skb);
    }
}

// Needs the table lock held for writing. A null dev removes all proxy entries, including those
// bound to no device.
int pneigh_ifdown(neigh_table* tbl, net_device* dev)
{
    for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
        pneigh_entry** np = &tbl->phash_buckets[h];
        pneigh_entry* n;
        while ((n = *np) != nullptr) {
            if (!dev || n->dev == dev) {
                *np = n->next;
                if (tbl->pdestructor)
                    tbl->pdestructor(n);
                if (n->dev)
                    dev_put(n->dev);
                kfree(n);
                continue;
            }
            np = &n->next;
        }
    }
    return -ENOENT;
}

u32 pneigh_hash(const void* pkey, int key_len)
{
    u32 hash_val;
    // Uses the last four key bytes, so key_len must be at least 4. memcpy avoids an unaligned
    // read.
    memcpy(&hash_val, static_cast<const u8*>(pkey) + key_len - 4, 4);
    // The three folds make the low nibble the XOR of all eight: for 0x12345678 it is 8, so every
    // nibble of the word affects the bucket.
    hash_val ^= (hash_val >> 16);
    hash_val ^= hash_val >> 8;
    hash_val ^= hash_val >> 4;
    hash_val &= PNEIGH_HASHMASK;
    return hash_val;
}

pneigh_entry* __pneigh_lookup_1(pneigh_entry* n, const void* pkey, int key_len, net_device* dev)
{
    while (n) {
        // An entry without a device answers for every device. The first match in the chain wins,
        // even if an exact one follows.
        if (!memcmp(n->key, pkey, key_len) && (n->dev == dev || !n->dev))
            return n;
        n = n->next;
    }
    return nullptr;
}

// Handles every packet that is due in one pass, then rearms the timer for the earliest one left.
void neigh_proxy_process(unsigned long arg)
{
    auto* tbl = reinterpret_cast<neigh_table*>(arg);
    long sched_next = 0;
    unsigned long now = jiffies;
    spin_lock(&tbl->proxy_queue.lock);
    sk_buff* skb = skb_peek(&tbl->proxy_queue);
    while (skb) {
        sk_buff* next = skb_queue_is_last(&tbl->proxy_queue, skb) ? nullptr : skb->next;
        // The signed difference stays right when jiffies wraps, and zero or less means due.
        long tdif = NEIGH_CB(skb)->sched_next - now;
        if (tdif <= 0) {
            // Kept apart because proxy_redo or kfree_skb may consume the packet, while the device
            // reference must still be dropped.
            net_device* dev = skb->dev;
            __skb_unlink(skb, &tbl->proxy_queue);
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            dev_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
        skb = next;
    }
    del_timer(&tbl->proxy_timer);
    // Waiting packets have a positive tdif, so zero can stand for nothing left to wait for.
    if (sched_next)
        mod_timer(&tbl->proxy_timer, jiffies + sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

}  // namespace

extern "C" {

// Spreads values from half the base up to just under one and a half times it: 30000 gives 15000 to
// 44999. Zero is returned as zero, which also avoids a division by zero.
unsigned long neigh_rand_reach_time(unsigned long base)
{
    return base ? (prandom_u32() % base) + (base >> 1) : 0;
}

// Sets up one table and links it into the global list. An allocation failure panics, so callers
// have no error to handle.
void neigh_table_init(neigh_table* tbl)
{
    atomic_set(&tbl->parms.refcnt, 1);
    tbl->parms.reachable_time = neigh_rand_reach_time(tbl->parms.base_reachable_time);
    tbl->stats = alloc_percpu(neigh_statistics);
    if (!tbl->stats)
        panic("cannot create neighbour cache statistics");
    if (neigh_stat_proc_create(tbl))
        panic("cannot create neighbour proc dir entry");
    tbl->nht = neigh_hash_table_alloc(3);
    tbl->phash_buckets = static_cast<pneigh_entry**>(kzalloc((PNEIGH_HASHMASK + 1) * sizeof(pneigh_entry*), GFP_KERNEL));
    if (!tbl->nht || !tbl->phash_buckets)
        panic("cannot allocate neighbour cache hashes");
    // Room for the key is added behind the fixed fields and rounded up to 8: an offset of 340 plus
    // a 4-byte key gives 344. A size set beforehand is kept and only checked.
    if (!tbl->entry_size)
        tbl->entry_size = ALIGN(offsetof(neighbour, primary_key) + tbl->key_len, 8);
    else
        WARN_ON(tbl->entry_size % 8);
    rwlock_init(&tbl->lock);
    INIT_DELAYED_WORK(&tbl->gc_work, neigh_periodic_work);
    schedule_delayed_work(&tbl->gc_work, tbl->parms.reachable_time);
    setup_timer(&tbl->proxy_timer, neigh_proxy_process, reinterpret_cast<unsigned long>(tbl));
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = jiffies;
    tbl->last_rand = jiffies + tbl->parms.reachable_time * 20;

    write_lock(&neigh_tbl_lock);
    for (neigh_table* t = neigh_tables; t; t = t->next) {
        // A second table for the same family is reported but still linked.
        if (t->family == tbl->family) {
            printk(KERN_ERR "neighbour: Registering multiple tables for family %d\n", tbl->family);
            dump_stack();
            break;
        }
    }
    tbl->next = neigh_tables;
    neigh_tables = tbl;
    write_unlock(&neigh_tbl_lock);
}

// The worker and proxy timer are stopped first, since both would use the structures freed below.
// Entries still held by others remain counted and are reported as a leak.
int neigh_table_clear(neigh_table* tbl)
{
    cancel_delayed_work_sync(&tbl->gc_work);
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    neigh_ifdown(tbl, nullptr);
    if (atomic_read(&tbl->entries))
        printk(KERN_CRIT "neighbour: neighbour leakage\n");
    write_lock(&neigh_tbl_lock);
    for (neigh_table** tp = &neigh_tables; *tp; tp = &(*tp)->next) {
        if (*tp == tbl) {
            *tp = tbl->next;
            break;
        }
    }
    write_unlock(&neigh_tbl_lock);
    // The buckets wait for a grace period because lookups read them without the table lock.
    call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    neigh_stat_proc_remove(tbl);
    free_percpu(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}

// Gives a device its own copy of the table's current defaults, linked right behind them. The
// caller owns the initial reference, which neigh_parms_release gives up.
neigh_parms* neigh_parms_alloc(net_device* dev, neigh_table* tbl)
{
    const net_device_ops* ops = dev->netdev_ops;
    auto* p = static_cast<neigh_parms*>(kmemdup(&tbl->parms, sizeof(neigh_parms), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->tbl = tbl;
    atomic_set(&p->refcnt, 1);
    p->reachable_time = neigh_rand_reach_time(p->base_reachable_time);
    // The driver may adjust the copy or refuse it with a nonzero result. Nothing is linked and no
    // device reference is taken yet, so freeing the copy is enough.
    if (ops->ndo_neigh_setup && ops->ndo_neigh_setup(dev, p)) {
        kfree(p);
        return nullptr;
    }
    dev_hold(dev);
    p->dev = dev;
    p->sysctl_table = nullptr;
    p->dead = 0;
    write_lock_bh(&tbl->lock);
    p->next = tbl->parms.next;
    tbl->parms.next = p;
    write_unlock_bh(&tbl->lock);
    return p;
}

// Unlinks the block and marks it dead so that __neigh_create refuses new entries on it. The memory
// lasts until a grace period has passed and the last entry using it is gone. Null and the table's
// own block are ignored.
void neigh_parms_release(neigh_table* tbl, neigh_parms* parms)
{
    if (!parms || parms == &tbl->parms)
        return;
    write_lock_bh(&tbl->lock);
    for (neigh_parms** p = &tbl->parms.next; *p; p = &(*p)->next) {
        if (*p == parms) {
            *p = parms->next;
            parms->dead = 1;
            write_unlock_bh(&tbl->lock);
            if (parms->dev)
                dev_put(parms->dev);
            call_rcu(&parms->rcu_head, neigh_rcu_free_parms);
            return;
        }
    }
    write_unlock_bh(&tbl->lock);
    printk(KERN_DEFAULT "%s: not found\n", __func__);
}

// Walks the chain under RCU without the table lock. A returned entry carries a reference that the
// caller must release.
neighbour* neigh_lookup(neigh_table* tbl, const void* pkey, net_device* dev)
{
    int key_len = tbl->key_len;
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock_bh();
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    unsigned int h = neigh_hash_index(tbl, nht, pkey, dev);
    neighbour* n;
    for (n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
        if (dev == n->dev && !memcmp(n->primary_key, pkey, key_len)) {
            // A count of zero means the entry is being destroyed and only its memory remains for
            // the grace period. It must not be revived, so the caller gets null, though the
            // statistics still count a hit.
            if (!atomic_inc_not_zero(&n->refcnt))
                n = nullptr;
            NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return n;
}

// Matches by key alone and returns the first hit with a reference. It hashes with a null device,
// so it finds an entry stored under a device only if the table's hash puts both in the same
// bucket.
neighbour* neigh_lookup_nodev(neigh_table* tbl, net*, const void* pkey)
{
    int key_len = tbl->key_len;
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock_bh();
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    unsigned int h = neigh_hash_index(tbl, nht, pkey, nullptr);
    neighbour* n;
    for (n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
        if (!memcmp(n->primary_key, pkey, key_len)) {
            if (!atomic_inc_not_zero(&n->refcnt))
                n = nullptr;
            NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return n;
}

// Builds the entry outside the table lock, then links it or yields to an existing one. Failure is
// returned as an ERR_PTR, not null.
neighbour* __neigh_create(neigh_table* tbl, const void* pkey, net_device* dev, bool want_ref)
{
    int key_len = tbl->key_len;
    int error;
    neighbour* n1;
    neighbour* rc;
    neighbour* n = neigh_alloc(tbl, dev);
    neigh_hash_table* nht;
    unsigned int h;

    if (!n)
        return static_cast<neighbour*>(ERR_PTR(-ENOBUFS));
    memcpy(n->primary_key, pkey, key_len);
    n->dev = dev;
    dev_hold(dev);

    if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
        rc = static_cast<neighbour*>(ERR_PTR(error));
        goto out_neigh_release;
    }
    if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
        rc = static_cast<neighbour*>(ERR_PTR(error));
        goto out_neigh_release;
    }
    // Backdated so that a new entry does not look confirmed: twice the base always exceeds the
    // random reachable time, which stays below one and a half times it.
    n->confirmed = jiffies - (n->parms->base_reachable_time << 1);

    write_lock_bh(&tbl->lock);
    nht = tbl->nht;
    // Doubles the buckets once there are more entries than buckets: with 8 buckets, a count of 9
    // leads to 16.
    if (atomic_read(&tbl->entries) > (1 << nht->hash_shift))
        nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
    h = neigh_hash_index(tbl, nht, pkey, dev);

    // Tested under the same lock under which neigh_parms_release sets it, so no entry is linked to
    // parameters already released.
    if (n->parms->dead) {
        rc = static_cast<neighbour*>(ERR_PTR(-EINVAL));
        goto out_tbl_unlock;
    }
    // Another CPU may have added the same key since the caller's lookup. Its entry is returned and
    // the new one discarded, so a key and device pair stays unique.
    for (n1 = nht->hash_buckets[h]; n1; n1 = n1->next) {
        if (dev == n1->dev && !memcmp(n1->primary_key, pkey, key_len)) {
            if (want_ref)
                neigh_hold(n1);
            rc = n1;
            goto out_tbl_unlock;
        }
    }
    n->dead = 0;
    // The reference from neigh_alloc now belongs to the table, so the caller needs its own.
    // Without want_ref the result is only usable inside the caller's RCU section.
    if (want_ref)
        neigh_hold(n);
    // Set before the entry is published, so a reader arriving through it finds the rest of the
    // chain.
    n->next = nht->hash_buckets[h];
    rcu_assign_pointer(nht->hash_buckets[h], n);
    write_unlock_bh(&tbl->lock);
    return n;

out_tbl_unlock:
    write_unlock_bh(&tbl->lock);
out_neigh_release:
    neigh_release(n);
    return rc;
}

// Runs when the last reference is gone. A pending timer would still hold one, so finding a timer
// here means the counting went wrong.
void neigh_destroy(neighbour* neigh)
{
    NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
    if (!neigh->dead) {
        printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", neigh);
        dump_stack();
        return;
    }
    if (neigh_del_timer(neigh))
        printk(KERN_WARNING "neighbour: Impossible event\n");
    skb_queue_purge(&neigh->arp_queue);
    neigh->arp_queue_len_bytes = 0;
    dev_put(neigh->dev);
    neigh_parms_put(neigh->parms);
    atomic_dec(&neigh->tbl->entries);
    // Lookups may still be passing over the entry, so the memory waits for a grace period.
    call_rcu(&neigh->rcu, neigh_destroy_rcu);
}

// Returns 0 if the caller may send the packet now, and 1 if it has been queued or freed and must
// not be touched again.
int __neigh_event_send(neighbour* neigh, sk_buff* skb)
{
    int rc;
    bool immediate_probe = false;

    write_lock_bh(&neigh->lock);
    rc = 0;
    if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        goto out_unlock_bh;

    if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (neigh->parms->mcast_probes + neigh->parms->app_probes) {
            // Resolution has no address to try unicast with, so counting starts past that
            // allowance. With 3 unicast and 3 multicast probes it starts at 3 and fails at 6.
            atomic_set(&neigh->probes, neigh->parms->ucast_probes);
            neigh->nud_state = NUD_INCOMPLETE;
            neigh->updated = jiffies;
            unsigned long next = jiffies + max(neigh->parms->retrans_time, HZ / 2);
            neigh_add_timer(neigh, next);
            immediate_probe = true;
        } else {
            // With neither multicast nor application probes there is no way to ask, so the packet
            // is dropped at once.
            neigh->nud_state = NUD_FAILED;
            neigh->updated = jiffies;
            write_unlock_bh(&neigh->lock);
            kfree_skb(skb);
            return 1;
        }
    } else if (neigh->nud_state & NUD_STALE) {
        // A STALE address is still used: the packet goes out while the delay timer decides whether
        // probing is needed.
        neigh_del_timer(neigh);
        neigh->nud_state = NUD_DELAY;
        neigh->updated = jiffies;
        neigh_add_timer(neigh, jiffies + neigh->parms->delay_probe_time);
    }

    if (neigh->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            // Drops the oldest packets first. With a limit of 3000 and two packets of 1280 queued,
            // a third would make 3840, so one is dropped and 2560 remain. If the queue runs empty
            // the new packet is accepted even when it alone exceeds the limit.
            while (neigh->arp_queue_len_bytes + skb->truesize > (unsigned int)neigh->parms->queue_len_bytes) {
                sk_buff* buff = __skb_dequeue(&neigh->arp_queue);
                if (!buff)
                    break;
                neigh->arp_queue_len_bytes -= buff->truesize;
                kfree_skb(buff);
                NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
            }
            // The packet may outlive the RCU section protecting its route, so it needs a real
            // reference.
            skb_dst_force(skb);
            __skb_queue_tail(&neigh->arp_queue, skb);
            neigh->arp_queue_len_bytes += skb->truesize;
        }
        rc = 1;
    }
out_unlock_bh:
    if (immediate_probe) {
        neigh_probe(neigh);
        // neigh_probe drops the lock but leaves bottom halves off, so they are enabled separately.
        local_bh_enable();
    } else {
        write_unlock_bh(&neigh->lock);
    }
    return rc;
}

// Applies a new state and, if given, a new link address under the entry lock. Later tests use
// lladdr == neigh->ha to mean that the address is unchanged, so every branch that keeps it assigns
// that very pointer.
int neigh_update(neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags)
{
    u8 old;
    int err;
    int notify = 0;
    net_device* dev;
    int update_isrouter = 0;

    write_lock_bh(&neigh->lock);
    dev = neigh->dev;
    old = neigh->nud_state;
    err = -EPERM;

    // NOARP and PERMANENT entries change only on an administrative request; others get -EPERM.
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
        goto out;

    // A state without a usable address ignores lladdr. Leaving a connected state restores the
    // resolving output, and a failure during probing also reports the queued packets.
    if (!(new_state & NUD_VALID)) {
        neigh_del_timer(neigh);
        if (old & NUD_CONNECTED)
            neigh->output = neigh->ops->output;
        neigh->nud_state = new_state;
        err = 0;
        notify = old & NUD_VALID;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
            neigh_invalidate(neigh);
            notify = 1;
        }
        goto out;
    }

    if (!dev->addr_len) {
        lladdr = neigh->ha;
    } else if (lladdr) {
        if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
            lladdr = neigh->ha;
    } else {
        err = -EINVAL;
        // No address was supplied and none is known, so a valid state would have nothing behind
        // it.
        if (!(old & NUD_VALID))
            goto out;
        lladdr = neigh->ha;
    }

    if (new_state & NUD_CONNECTED)
        neigh->confirmed = jiffies;
    neigh->updated = jiffies;

    err = 0;
    update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    if (old & NUD_VALID) {
        if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            update_isrouter = 0;
            // A weak override does not replace the address of a connected entry; it only makes the
            // entry STALE, so that later use verifies it.
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = neigh->ha;
                new_state = NUD_STALE;
            } else {
                // The differing address is ignored, yet err is already 0, so the caller sees
                // success.
                goto out;
            }
        } else {
            // The same address arriving with STALE does not downgrade a connected entry: REACHABLE
            // stays REACHABLE.
            if (lladdr == neigh->ha && new_state == NUD_STALE &&
                ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED)))
                new_state = old;
        }
    }

    if (new_state != old) {
        // The timer goes before nud_state changes, as neigh_del_timer looks at the old state.
        // REACHABLE then waits its full time, while other timed states fire at once.
        neigh_del_timer(neigh);
        if (new_state & NUD_IN_TIMER)
            neigh_add_timer(neigh, jiffies + ((new_state & NUD_REACHABLE) ? neigh->parms->reachable_time : 0));
        neigh->nud_state = new_state;
    }

    if (lladdr != neigh->ha) {
        // Lets senders copy the address without the entry lock and detect a change midway.
        write_seqlock(&neigh->ha_lock);
        memcpy(&neigh->ha, lladdr, dev->addr_len);
        write_sequnlock(&neigh->ha_lock);
        // A cached header contains the old address and must be rewritten along with it; hh_len of
        // 0 means none has been built.
        if (dev->header_ops && dev->header_ops->cache_update && neigh->hh.hh_len) {
            write_seqlock(&neigh->hh.hh_lock);
            dev->header_ops->cache_update(&neigh->hh, dev, neigh->ha);
            write_sequnlock(&neigh->hh.hh_lock);
        }
        // The new address is unproven, so an older confirmation must not make it look reachable.
        if (!(new_state & NUD_CONNECTED))
            neigh->confirmed = jiffies - (neigh->parms->base_reachable_time << 1);
        notify = 1;
    }
    if (new_state == old)
        goto out;
    if (new_state & NUD_CONNECTED)
        neigh->output = neigh->ops->connected_output;
    else
        neigh->output = neigh->ops->output;

    // The entry has just become usable, so waiting packets are sent. The lock is dropped for each
    // send, and the state is checked again because the entry may fail meanwhile.
    if (!(old & NUD_VALID)) {
        sk_buff* skb;
        while ((neigh->nud_state & NUD_VALID) && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
            dst_entry* dst = skb_dst(skb);
            neighbour* n2 = neigh;
            write_unlock_bh(&neigh->lock);
            rcu_read_lock();
            if (dst && dst->ops->neigh_lookup) {
                // The route may resolve to another entry; take its reference
                // for the send only.
                neighbour* n1 = dst->ops->neigh_lookup(dst, skb, nullptr);
                if (n1 && !IS_ERR(n1)) {
                    n2 = n1;
                    n2->output(n2, skb);
                    neigh_release(n1);
                } else {
                    n2->output(n2, skb);
                }
            } else {
                n2->output(n2, skb);
            }
            rcu_read_unlock();
            write_lock_bh(&neigh->lock);
        }
        skb_queue_purge(&neigh->arp_queue);
        neigh->arp_queue_len_bytes = 0;
    }
out:
    if (update_isrouter)
        neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (neigh->flags | NTF_ROUTER) : (neigh->flags & ~NTF_ROUTER);
    write_unlock_bh(&neigh->lock);
    if (notify)
        neigh_update_notify(neigh);
    return err;
}

// Records the sender of a request as STALE, since a request does not prove the path in both
// directions. An entry is created only if an address is given or the device uses none; the caller
// must release the result.
neighbour* neigh_event_ns(neigh_table* tbl, u8* lladdr, void* saddr, net_device* dev)
{
    neighbour* neigh = __neigh_lookup(tbl, saddr, dev, lladdr || !dev->addr_len);
    if (neigh)
        neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
    return neigh;
}

void neigh_changeaddr(neigh_table* tbl, net_device* dev)
{
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    write_unlock_bh(&tbl->lock);
}

int neigh_ifdown(neigh_table* tbl, net_device* dev)
{
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    pneigh_ifdown(tbl, dev);
    write_unlock_bh(&tbl->lock);
    // Done after unlocking, because this waits for a running handler. The queue is then emptied
    // for all devices, not just dev.
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    return 0;
}

int neigh_blackhole(neighbour*, sk_buff* skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

static int neigh_build_header(neighbour* neigh, sk_buff* skb)
{
    net_device* dev = neigh->dev;
    skb_pull(skb, skb_network_offset(skb));
    // Without header operations nothing is added and 0 is returned, which callers take as success.
    if (!dev->header_ops)
        return 0;
    unsigned int seq;
    int err;
    do {
        seq = read_seqbegin(&neigh->ha_lock);
        err = dev->header_ops->create(skb, dev, ntohs(skb->protocol), neigh->ha, nullptr, skb->len);
    } while (read_seqretry(&neigh->ha_lock, seq));
    return err;
}

int neigh_resolve_output(neighbour* neigh, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    if (!dst) {
        printk(KERN_DEFAULT "%s: dst=%p neigh=%p\n", __func__, dst, neigh);
        kfree_skb(skb);
        return -EINVAL;
    }
    // Nonzero means the packet has been queued or freed, so this returns 0 without touching it.
    if (neigh_event_send(neigh, skb))
        return 0;
    net_device* dev = neigh->dev;
    if (dev->header_ops && dev->header_ops->cache && !neigh->hh.hh_len) {
        write_lock_bh(&neigh->lock);
        // Tested again under the lock, since another sender may have filled the cached header
        // after the first test.
        if (!neigh->hh.hh_len)
            dev->header_ops->cache(neigh, &neigh->hh, dst->ops->protocol);
        write_unlock_bh(&neigh->lock);
    }
    if (neigh_build_header(neigh, skb) >= 0)
        return dev_queue_xmit(skb);
    kfree_skb(skb);
    return -EINVAL;
}

// Used once the entry is connected, so it skips the state check and sends at once.
int neigh_connected_output(neighbour* neigh, sk_buff* skb)
{
    if (neigh_build_header(neigh, skb) >= 0)
        return dev_queue_xmit(skb);
    kfree_skb(skb);
    return -EINVAL;
}

int neigh_compat_output(neighbour*, sk_buff* skb)
{
    net_device* dev = skb->dev;
    skb_pull(skb, skb_network_offset(skb));
    if (dev->header_ops && dev->header_ops->create(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
        dev->header_ops->rebuild(skb))
        return 0;
    return dev_queue_xmit(skb);
}

int neigh_direct_output(neighbour*, sk_buff* skb) { return dev_queue_xmit(skb); }

// Delays a proxy answer by a random time: a proxy_delay of 80 gives 0 to 79 jiffies. Packets
// beyond the queue limit are freed.
void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb)
{
    unsigned long now = jiffies;
    // A proxy delay of 0 (settable from user space) answers at once.
    unsigned long sched_next = now + (p->proxy_delay > 0 ? prandom_u32() % p->proxy_delay : 0);
    if (tbl->proxy_queue.qlen > (unsigned int)p->proxy_qlen) {
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
    spin_lock(&tbl->proxy_queue.lock);
    // One timer serves the whole queue, so the earlier deadline is kept: pending at 100 with a new
    // packet due at 150 leaves it at 100.
    if (del_timer(&tbl->proxy_timer)) {
        if (time_before(tbl->proxy_timer.expires, sched_next))
            sched_next = tbl->proxy_timer.expires;
    }
    skb_dst_drop(skb);
    // Keeps the device alive while the packet waits; neigh_proxy_process or pneigh_queue_purge
    // drops it.
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    mod_timer(&tbl->proxy_timer, sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

// Takes no lock, so the caller must keep the chain from changing during the walk and while using
// the result.
pneigh_entry* __pneigh_lookup(neigh_table* tbl, net*, const void* pkey, net_device* dev)
{
    int key_len = tbl->key_len;
    return __pneigh_lookup_1(tbl->phash_buckets[pneigh_hash(pkey, key_len)], pkey, key_len, dev);
}

pneigh_entry* pneigh_lookup(neigh_table* tbl, net*, const void* pkey, net_device* dev, int creat)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    read_lock_bh(&tbl->lock);
    pneigh_entry* n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], pkey, key_len, dev);
    read_unlock_bh(&tbl->lock);
    if (n || !creat)
        return n;
    // The lock is dropped between search and insertion because the allocation may sleep. Holding
    // RTNL keeps two creators from both missing the key and adding it twice.
    ASSERT_RTNL();
    n = static_cast<pneigh_entry*>(kmalloc(sizeof(*n) + key_len, GFP_KERNEL));
    if (!n)
        return nullptr;
    memcpy(n->key, pkey, key_len);
    n->dev = dev;
    n->flags = 0;
    if (dev)
        dev_hold(dev);
    // A nonzero result rejects the entry before it is linked, so undoing it takes only the device
    // reference and the memory.
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        if (dev)
            dev_put(dev);
        kfree(n);
        return nullptr;
    }
    write_lock_bh(&tbl->lock);
    n->next = tbl->phash_buckets[hash_val];
    tbl->phash_buckets[hash_val] = n;
    write_unlock_bh(&tbl->lock);
    return n;
}

// The device must match exactly: unlike a lookup, a deletion naming a device does not hit an entry
// that answers for all devices. Cleanup runs after the lock is dropped.
int pneigh_delete(neigh_table* tbl, net*, const void* pkey, net_device* dev)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    write_lock_bh(&tbl->lock);
    for (pneigh_entry** np = &tbl->phash_buckets[hash_val]; *np; np = &(*np)->next) {
        pneigh_entry* n = *np;
        if (!memcmp(n->key, pkey, key_len) && n->dev == dev) {
            *np = n->next;
            write_unlock_bh(&tbl->lock);
            if (tbl->pdestructor)
                tbl->pdestructor(n);
            if (n->dev)
                dev_put(n->dev);
            kfree(n);
            return 0;
        }
    }
    write_unlock_bh(&tbl->lock);
    return -ENOENT;
}

// The table lock is held for reading throughout, so the hash cannot grow during the walk. The
// callback must not sleep or try to change the table.
void neigh_for_each(neigh_table* tbl, void (*cb)(neighbour*, void*), void* cookie)
{
    rcu_read_lock_bh();
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    read_lock(&tbl->lock);
    for (unsigned int chain = 0; chain < (1u << nht->hash_shift); chain++)
        for (neighbour* n = rcu_dereference(nht->hash_buckets[chain]); n; n = rcu_dereference(n->next))
            cb(n, cookie);
    read_unlock(&tbl->lock);
    rcu_read_unlock_bh();
}

// Takes no table lock, so the caller must hold it for writing. The callback runs with the entry
// locked, and a nonzero result removes the entry.
void __neigh_for_each_release(neigh_table* tbl, int (*cb)(neighbour*))
{
    neigh_hash_table* nht = tbl->nht;
    for (unsigned int chain = 0; chain < (1u << nht->hash_shift); chain++) {
        neighbour** np = &nht->hash_buckets[chain];
        neighbour* n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            int release = cb(n);
            if (release) {
                rcu_assign_pointer(*np, n->next);
                n->dead = 1;
            } else {
                np = &n->next;
            }
            // Unlocked before the release below, which may free the entry and its lock.
            write_unlock(&n->lock);
            if (release)
                neigh_cleanup_and_release(n);
        }
    }
}

}  // extern "C"
