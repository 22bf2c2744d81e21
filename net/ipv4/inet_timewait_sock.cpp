// TIME-WAIT mini-socks: what is kept of a closed connection while old
// duplicates may still arrive, hashed where the full sock was and killed
// by a timer when the wait ends.
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/tcp.h>
#include <drelm/bug.h>
#include <drelm/sched.h>
#include <drelm/workqueue.h>

namespace {

void inet_twsk_free(inet_timewait_sock* tw)
{
    const timewait_sock_ops* ops = tw->tw_prot->twsk_prot;
    if (ops->twsk_destructor)
        ops->twsk_destructor(reinterpret_cast<sock*>(tw));
    kmem_cache_free(ops->twsk_slab, tw);
}

void __inet_twsk_kill(inet_timewait_sock* tw, inet_hashinfo* hashinfo)
{
    spinlock_t* lock = inet_ehash_lockp(hashinfo, tw->tw_hash);
    spin_lock(lock);
    int refcnt = inet_twsk_unhash(tw);
    spin_unlock(lock);

    inet_bind_hashbucket* bhead = &hashinfo->bhash[inet_bhashfn(nullptr, tw->tw_num, hashinfo->bhash_size)];
    spin_lock(&bhead->lock);
    refcnt += inet_twsk_bind_unhash(tw, hashinfo);
    spin_unlock(&bhead->lock);
    BUG_ON(refcnt >= atomic_read(&tw->tw_refcnt));
    atomic_sub(refcnt, &tw->tw_refcnt);
}

// Unlinks a mini-sock from its death-row list; false when it was on none.
bool inet_twsk_del_dead_node(inet_timewait_sock* tw)
{
    if (hlist_unhashed(&tw->tw_death_node))
        return false;
    __hlist_del(&tw->tw_death_node);
    tw->tw_death_node.pprev = nullptr;
    return true;
}

// Reaps one hangman slot; true when the pass stopped at its quota with
// mini-socks left for the work item.  Called and returns with death_lock
// held, which each kill drops so that it never nests in the hash locks.
bool inet_twdr_do_twkill_work(inet_timewait_death_row* twdr, const int slot)
{
    unsigned int killed = 0;
    bool ret = false;
    while (twdr->cells[slot].first) {
        auto* tw = hlist_entry(twdr->cells[slot].first, inet_timewait_sock, tw_death_node);
        inet_twsk_del_dead_node(tw);
        spin_unlock(&twdr->death_lock);
        __inet_twsk_kill(tw, twdr->hashinfo);
        inet_twsk_put(tw);
        killed++;
        spin_lock(&twdr->death_lock);
        if (killed > INET_TWDR_TWKILL_QUOTA) {
            ret = true;
            break;
        }
    }
    twdr->tw_count -= killed;
    NET_ADD_STATS_BH(&init_net, NET_MIB_TIMEWAITED, killed);
    return ret;
}

}  // namespace

extern "C" {

void inet_twdr_hangman(unsigned long data)
{
    auto* twdr = reinterpret_cast<inet_timewait_death_row*>(data);
    spin_lock(&twdr->death_lock);
    if (twdr->tw_count == 0)
        goto out;
    if (inet_twdr_do_twkill_work(twdr, twdr->slot)) {
        twdr->thread_slots |= 1u << twdr->slot;
        schedule_work(&twdr->twkill_work);
    } else {
        twdr->slot = (twdr->slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
        if (twdr->tw_count == 0)
            goto out;
    }
    mod_timer(&twdr->tw_timer, jiffies + twdr->period);
out:
    spin_unlock(&twdr->death_lock);
}

void inet_twdr_twkill_work(work_struct* work)
{
    auto* twdr = container_of(work, inet_timewait_death_row, twkill_work);
    while (twdr->thread_slots) {
        spin_lock_bh(&twdr->death_lock);
        for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++) {
            if (!(twdr->thread_slots & (1u << i)))
                continue;
            while (inet_twdr_do_twkill_work(twdr, i)) {
                if (need_resched()) {
                    spin_unlock_bh(&twdr->death_lock);
                    schedule();
                    spin_lock_bh(&twdr->death_lock);
                }
            }
            twdr->thread_slots &= ~(1u << i);
        }
        spin_unlock_bh(&twdr->death_lock);
    }
}

void inet_twdr_twcal_tick(unsigned long data)
{
    auto* twdr = reinterpret_cast<inet_timewait_death_row*>(data);
    unsigned long now = jiffies;
    unsigned int killed = 0;
    bool adv = false;

    spin_lock(&twdr->death_lock);
    if (twdr->twcal_hand < 0)
        goto out;
    {
        int slot = twdr->twcal_hand;
        unsigned long j = twdr->twcal_jiffie;
        for (int n = 0; n < INET_TWDR_RECYCLE_SLOTS; n++) {
            if (time_before_eq(j, now)) {
                while (twdr->twcal_row[slot].first) {
                    auto* tw = hlist_entry(twdr->twcal_row[slot].first, inet_timewait_sock, tw_death_node);
                    inet_twsk_del_dead_node(tw);
                    // Kills take the hash locks, which never nest inside
                    // death_lock.
                    spin_unlock(&twdr->death_lock);
                    __inet_twsk_kill(tw, twdr->hashinfo);
                    inet_twsk_put(tw);
                    killed++;
                    spin_lock(&twdr->death_lock);
                }
            } else {
                if (!adv) {
                    adv = true;
                    twdr->twcal_jiffie = j;
                    twdr->twcal_hand = slot;
                }
                if (twdr->twcal_row[slot].first) {
                    mod_timer(&twdr->twcal_timer, j);
                    goto out;
                }
            }
            j += 1 << INET_TWDR_RECYCLE_TICK;
            slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        twdr->twcal_hand = -1;
    }
out:
    if ((twdr->tw_count -= killed) == 0)
        del_timer(&twdr->tw_timer);
    NET_ADD_STATS_BH(&init_net, NET_MIB_TIMEWAITKILLED, killed);
    spin_unlock(&twdr->death_lock);
}


int inet_twsk_unhash(inet_timewait_sock* tw)
{
    if (hlist_unhashed(&tw->tw_node))
        return 0;
    hlist_nulls_del_init_rcu(&tw->tw_node);
    return 1;
}

int inet_twsk_bind_unhash(inet_timewait_sock* tw, inet_hashinfo* hashinfo)
{
    inet_bind_bucket* tb = tw->tw_tb;
    if (!tb)
        return 0;
    __hlist_del(&tw->tw_bind_node);
    tw->tw_bind_node.pprev = nullptr;
    tw->tw_tb = nullptr;
    tb->num_owners--;
    inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
    return 1;
}

void inet_twsk_put(inet_timewait_sock* tw)
{
    if (atomic_dec_and_test(&tw->tw_refcnt))
        inet_twsk_free(tw);
}

inet_timewait_sock* inet_twsk_alloc(const sock* sk, const int state)
{
    auto* tw = static_cast<inet_timewait_sock*>(kmem_cache_alloc(sk->sk_prot_creator->twsk_prot->twsk_slab, GFP_ATOMIC));
    if (tw) {
        const inet_sock* inet = inet_sk(sk);
        // A lock-free lookup may still stand on this memory from its last
        // life in a twchain: the forward link stays until the record is
        // linked again.
        auto* p = reinterpret_cast<char*>(tw);
        size_t keep = __builtin_offsetof(inet_timewait_sock, __tw_common.skc_node.next);
        memset(p, 0, keep);
        memset(p + keep + sizeof(void*), 0, sk->sk_prot_creator->twsk_prot->twsk_obj_size - keep - sizeof(void*));
        tw->tw_daddr = inet->inet_daddr;
        tw->tw_rcv_saddr = inet->inet_rcv_saddr;
        tw->tw_bound_dev_if = sk->sk_bound_dev_if;
        tw->tw_tos = inet->tos;
        tw->tw_num = inet->inet_num;
        tw->tw_state = TCP_TIME_WAIT;
        tw->tw_substate = state;
        tw->tw_sport = inet->inet_sport;
        tw->tw_dport = inet->inet_dport;
        tw->tw_family = sk->sk_family;
        tw->tw_reuse = sk->sk_reuse;
        tw->tw_reuseport = sk->sk_reuseport;
        tw->tw_hash = sk->sk_hash;
        tw->tw_transparent = inet->transparent;
        tw->tw_prot = sk->sk_prot_creator;
        INIT_HLIST_NODE(&tw->tw_death_node);
        // No references until the hand-over gives the record its own.
        atomic_set(&tw->tw_refcnt, 0);
    }
    return tw;
}

// Puts the TIME-WAIT record in the place of the full sock: it inherits the
// bind bucket and its hash slot in one step under the slot lock.
void __inet_twsk_hashdance(inet_timewait_sock* tw, sock* sk, inet_hashinfo* hashinfo)
{
    const inet_sock* inet = inet_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    inet_ehash_bucket* ehead = inet_ehash_bucket_of(hashinfo, sk->sk_hash);
    spinlock_t* lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
    inet_bind_hashbucket* bhead = &hashinfo->bhash[inet_bhashfn(nullptr, inet->inet_num, hashinfo->bhash_size)];

    spin_lock(&bhead->lock);
    tw->tw_tb = icsk->icsk_bind_hash;
    WARN_ON(!icsk->icsk_bind_hash);
    hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
    tw->tw_tb->num_owners++;
    spin_unlock(&bhead->lock);

    spin_lock_guard g(lock);
    // One reference for the hash, one for the bind list and one for the
    // caller, all in place before lock-free readers can find the record:
    // a reader that kills it before the caller has scheduled it must not
    // free it under the caller, who drops its reference after scheduling.
    // The keys written above are visible before the count becomes non-zero.
    smp_wmb();
    atomic_add(3, &tw->tw_refcnt);
    hlist_nulls_add_head_rcu(&tw->tw_node, &ehead->twchain);
    if (sk_nulls_del_node_init_rcu(sk))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// Puts a mini-sock on the death row, or moves it there: a wait shorter
// than the calendar's span goes to the calendar slot it ends in, a longer
// one to the hangman slot it ends in (the last one for a full wait).
void inet_twsk_schedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr, const int timeo,
                        const int timewait_len)
{
    hlist_head* list;
    int slot = (timeo + (1 << INET_TWDR_RECYCLE_TICK) - 1) >> INET_TWDR_RECYCLE_TICK;

    spin_lock_guard g(&twdr->death_lock);
    if (inet_twsk_del_dead_node(tw))
        twdr->tw_count--;
    else
        atomic_inc(&tw->tw_refcnt);

    if (slot >= INET_TWDR_RECYCLE_SLOTS) {
        if (timeo >= timewait_len) {
            slot = INET_TWDR_TWKILL_SLOTS - 1;
        } else {
            slot = DIV_ROUND_UP(timeo, twdr->period);
            if (slot >= INET_TWDR_TWKILL_SLOTS)
                slot = INET_TWDR_TWKILL_SLOTS - 1;
        }
        tw->tw_ttd = jiffies + timeo;
        slot = (twdr->slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1);
        list = &twdr->cells[slot];
    } else {
        tw->tw_ttd = jiffies + (slot << INET_TWDR_RECYCLE_TICK);
        if (twdr->twcal_hand < 0) {
            twdr->twcal_hand = 0;
            twdr->twcal_jiffie = jiffies;
            twdr->twcal_timer.expires = twdr->twcal_jiffie + (slot << INET_TWDR_RECYCLE_TICK);
            add_timer(&twdr->twcal_timer);
        } else {
            if (time_after(twdr->twcal_timer.expires, jiffies + (slot << INET_TWDR_RECYCLE_TICK)))
                mod_timer(&twdr->twcal_timer, jiffies + (slot << INET_TWDR_RECYCLE_TICK));
            slot = (twdr->twcal_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        list = &twdr->twcal_row[slot];
    }
    hlist_add_head(&tw->tw_death_node, list);
    if (twdr->tw_count++ == 0)
        mod_timer(&twdr->tw_timer, jiffies + twdr->period);
}

void inet_twsk_deschedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr)
{
    spin_lock(&twdr->death_lock);
    if (inet_twsk_del_dead_node(tw)) {
        inet_twsk_put(tw);
        if (--twdr->tw_count == 0)
            del_timer(&twdr->tw_timer);
    }
    spin_unlock(&twdr->death_lock);
    __inet_twsk_kill(tw, twdr->hashinfo);
}

void inet_twsk_purge(inet_hashinfo*, inet_timewait_death_row*, int) {}

}  // extern "C"
