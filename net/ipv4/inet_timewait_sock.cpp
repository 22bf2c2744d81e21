// TIME-WAIT mini-socks: what is kept of a closed connection while old
// duplicates may still arrive, hashed where the full sock was and killed
// by a timer when the wait ends.
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/tcp.h>
#include <drelm/bug.h>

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

void twsk_expire(unsigned long data)
{
    auto* tw = reinterpret_cast<inet_timewait_sock*>(data);
    inet_timewait_death_row* twdr = &tcp_death_row;
    spin_lock(&twdr->death_lock);
    bool was_scheduled = tw->tw_scheduled;
    if (was_scheduled) {
        tw->tw_scheduled = 0;
        twdr->tw_count--;
    }
    spin_unlock(&twdr->death_lock);
    if (!was_scheduled)
        return;
    __inet_twsk_kill(tw, twdr->hashinfo);
    NET_INC_STATS_BH(nullptr, NET_MIB_TIMEWAITED);
    // The reference the schedule held.
    inet_twsk_put(tw);
}

}  // namespace

extern "C" {

int inet_twsk_unhash(inet_timewait_sock* tw)
{
    if (hlist_unhashed(&tw->tw_node))
        return 0;
    hlist_del_init(&tw->tw_node);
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
        memset(tw, 0, sk->sk_prot_creator->twsk_prot->twsk_obj_size);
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
        tw->tw_hash = sk->sk_hash;
        tw->tw_transparent = inet->transparent;
        tw->tw_prot = sk->sk_prot_creator;
        INIT_HLIST_NODE(&tw->tw_death_node);
        setup_timer(&tw->tw_timer, twsk_expire, (unsigned long)tw);
        // The caller's reference, taken away by the schedule.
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

    spin_lock(lock);
    // One reference for the hash, one for the bind list.
    atomic_add(2, &tw->tw_refcnt);
    hlist_add_head(&tw->tw_node, &ehead->twchain);
    if (sk_del_node_init(sk))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    spin_unlock(lock);
}

void inet_twsk_schedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr, const int timeo, const int)
{
    spin_lock(&twdr->death_lock);
    if (!tw->tw_scheduled) {
        // The schedule holds a reference until the record is killed.
        atomic_inc(&tw->tw_refcnt);
        tw->tw_scheduled = 1;
        twdr->tw_count++;
    }
    tw->tw_ttd = jiffies + timeo;
    mod_timer(&tw->tw_timer, tw->tw_ttd);
    spin_unlock(&twdr->death_lock);
}

void inet_twsk_deschedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr)
{
    spin_lock(&twdr->death_lock);
    bool was_scheduled = tw->tw_scheduled;
    if (was_scheduled) {
        tw->tw_scheduled = 0;
        twdr->tw_count--;
    }
    spin_unlock(&twdr->death_lock);
    if (!was_scheduled)
        return;
    del_timer(&tw->tw_timer);
    __inet_twsk_kill(tw, twdr->hashinfo);
    inet_twsk_put(tw);
}

void inet_twsk_purge(inet_hashinfo*, inet_timewait_death_row*, int) {}

}  // extern "C"
