// The connection hash tables: established and TIME-WAIT socks by their
// four-tuple, listeners by port, bind buckets owning local ports, and the
// ephemeral port search of an active open.
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/tcp.h>
#include <drelm/jhash.h>
#include <drelm/errno.h>
#include <drelm/bug.h>
#include <drelm/rcupdate.h>

extern "C" {

u32 inet_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport)
{
    return jhash_3words(laddr, faddr, (u32)lport << 16 | fport, inet_ehash_secret);
}

void inet_hashinfo_init(inet_hashinfo* h)
{
    for (unsigned int i = 0; i < INET_LHTABLE_SIZE; i++) {
        spin_lock_init(&h->listening_hash[i].lock);
        INIT_HLIST_NULLS_HEAD(&h->listening_hash[i].head, i + LISTENING_NULLS_BASE);
    }
}

inet_bind_bucket* inet_bind_bucket_create(kmem_cache* cachep, net*, inet_bind_hashbucket* head, unsigned short snum)
{
    auto* tb = static_cast<inet_bind_bucket*>(kmem_cache_alloc(cachep, GFP_ATOMIC));
    if (tb) {
        tb->port = snum;
        tb->fastreuse = 0;
        tb->fastreuseport = 0;
        tb->num_owners = 0;
        INIT_HLIST_HEAD(&tb->owners);
        hlist_add_head(&tb->node, &head->chain);
    }
    return tb;
}

void inet_bind_bucket_destroy(kmem_cache* cachep, inet_bind_bucket* tb)
{
    if (hlist_empty(&tb->owners)) {
        __hlist_del(&tb->node);
        kmem_cache_free(cachep, tb);
    }
}

void inet_bind_hash(sock* sk, inet_bind_bucket* tb, unsigned short snum)
{
    atomic_inc(&static_cast<inet_hashinfo*>(sk->sk_prot->h)->bound_sockets);
    inet_sk(sk)->inet_num = snum;
    sk_add_bind_node(sk, &tb->owners);
    tb->num_owners++;
    inet_csk(sk)->icsk_bind_hash = tb;
}

}  // extern "C"

namespace {

bool sk_head_is(const hlist_head* list, const sock* sk) { return list->first == &sk->sk_bind_node; }

bool twsk_unique_ok(sock* sk, sock* sktw, inet_timewait_sock** twp)
{
    const timewait_sock_ops* ops = sk->sk_prot->twsk_prot;
    return ops && ops->twsk_unique && ops->twsk_unique(sk, sktw, twp);
}

inet_hashinfo* hashinfo_of(const sock* sk) { return static_cast<inet_hashinfo*>(sk->sk_prot->h); }

void __inet_put_port(sock* sk)
{
    inet_hashinfo* hashinfo = hashinfo_of(sk);
    int bhash = inet_bhashfn(sock_net(sk), inet_sk(sk)->inet_num, hashinfo->bhash_size);
    inet_bind_hashbucket* head = &hashinfo->bhash[bhash];
    atomic_dec(&hashinfo->bound_sockets);
    spin_lock_guard g(&head->lock);
    inet_bind_bucket* tb = inet_csk(sk)->icsk_bind_hash;
    __sk_del_bind_node(sk);
    tb->num_owners--;
    inet_csk(sk)->icsk_bind_hash = nullptr;
    inet_sk(sk)->inet_num = 0;
    inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
}

void __inet_hash(sock* sk)
{
    inet_hashinfo* hashinfo = hashinfo_of(sk);
    if (sk->sk_state != TCP_LISTEN) {
        __inet_hash_nolisten(sk, nullptr);
        return;
    }
    inet_listen_hashbucket* ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
    spin_lock_guard g(&ilb->lock);
    sk_nulls_add_node_rcu(sk, &ilb->head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}

// How well a listener matches: bound address and device count, a
// wildcard listener scores lowest, an IPv4 sock beats another family's.
int compute_score(sock* sk, u16 hnum, u32 daddr, int dif)
{
    inet_sock* inet = inet_sk(sk);
    if (inet->inet_num != hnum)
        return -1;
    int score = sk->sk_family == PF_INET ? 2 : 1;
    if (inet->inet_rcv_saddr) {
        if (inet->inet_rcv_saddr != daddr)
            return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score += 4;
    }
    return score;
}

bool match_established(const sock* sk, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
    return sk->sk_daddr == saddr && sk->sk_rcv_saddr == daddr && sk->sk_dport == sport && sk->sk_num == hnum &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Whether this four-tuple is free; a TIME-WAIT holder may be taken over
// when the protocol allows reuse.
int __inet_check_established(inet_timewait_death_row* death_row, sock* sk, u16 lport, inet_timewait_sock** twp)
{
    inet_hashinfo* hinfo = death_row->hashinfo;
    inet_sock* inet = inet_sk(sk);
    u32 daddr = inet->inet_rcv_saddr, saddr = inet->inet_daddr;
    int dif = sk->sk_bound_dev_if;
    u16 dport = inet->inet_dport;
    unsigned int hash = inet_ehashfn(daddr, lport, saddr, dport);
    inet_ehash_bucket* head = inet_ehash_bucket_of(hinfo, hash);
    spinlock_t* lock = inet_ehash_lockp(hinfo, hash);
    sock* sk2;
    const hlist_node* node;
    inet_timewait_sock* tw = nullptr;
    int twrefcnt = 0;

    spin_lock(lock);
    sk_nulls_for_each(sk2, node, &head->twchain)
    {
        if (sk2->sk_hash == hash && match_established(sk2, saddr, dport, daddr, lport, dif)) {
            tw = inet_twsk(sk2);
            if (twsk_unique_ok(sk, sk2, twp))
                goto unique;
            goto not_unique;
        }
    }
    tw = nullptr;
    sk_nulls_for_each(sk2, node, &head->chain)
    {
        if (sk2->sk_hash == hash && match_established(sk2, saddr, dport, daddr, lport, dif))
            goto not_unique;
    }
unique:
    inet->inet_num = lport;
    inet->inet_sport = htons(lport);
    sk->sk_hash = hash;
    WARN_ON(!sk_unhashed(sk));
    sk_nulls_add_node_rcu(sk, &head->chain);
    if (tw) {
        twrefcnt = inet_twsk_unhash(tw);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TIMEWAITRECYCLED);
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock(lock);
    // The chain's reference; the take-over's own stays with the caller.
    if (twrefcnt)
        inet_twsk_put(tw);
    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule(tw, death_row);
        inet_twsk_put(tw);
    }
    return 0;
not_unique:
    spin_unlock(lock);
    return -EADDRNOTAVAIL;
}

}  // namespace

extern "C" {

void inet_put_port(sock* sk)
{
    bh_disable_guard bh;
    __inet_put_port(sk);
}

int __inet_inherit_port(sock* sk, sock* child)
{
    inet_hashinfo* table = hashinfo_of(sk);
    unsigned short port = inet_sk(child)->inet_num;
    int bhash = inet_bhashfn(sock_net(sk), port, table->bhash_size);
    inet_bind_hashbucket* head = &table->bhash[bhash];
    spin_lock_guard g(&head->lock);
    inet_bind_bucket* tb = inet_csk(sk)->icsk_bind_hash;
    if (tb->port != port) {
        // The listener was bound to another port than the child's (a
        // redirected connection): find or make the child's bucket.
        tb = nullptr;
        inet_bind_bucket* t;
        hlist_for_each_entry(t, &head->chain, node) if (t->port == port)
        {
            tb = t;
            break;
        }
        if (!tb) {
            tb = inet_bind_bucket_create(table->bind_bucket_cachep, sock_net(sk), head, port);
            if (!tb)
                return -ENOMEM;
        }
    }
    inet_bind_hash(child, tb, port);
    return 0;
}

int __inet_hash_nolisten(sock* sk, inet_timewait_sock* tw)
{
    inet_hashinfo* hashinfo = hashinfo_of(sk);
    WARN_ON(!sk_unhashed(sk));
    sk->sk_hash = inet_sk_ehashfn(sk);
    inet_ehash_bucket* head = inet_ehash_bucket_of(hashinfo, sk->sk_hash);
    spinlock_t* lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
    int twrefcnt = 0;
    spin_lock(lock);
    sk_nulls_add_node_rcu(sk, &head->chain);
    if (tw) {
        WARN_ON(sk->sk_hash != tw->tw_hash);
        twrefcnt = inet_twsk_unhash(tw);
    }
    spin_unlock(lock);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return twrefcnt;
}

void inet_hash(sock* sk)
{
    if (sk->sk_state != TCP_CLOSE) {
        local_bh_disable();
        __inet_hash(sk);
        local_bh_enable();
    }
}

void inet_unhash(sock* sk)
{
    inet_hashinfo* hashinfo = hashinfo_of(sk);
    spinlock_t* lock;
    if (sk_unhashed(sk))
        return;
    if (sk->sk_state == TCP_LISTEN)
        lock = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)].lock;
    else
        lock = inet_ehash_lockp(hashinfo, sk->sk_hash);
    spin_lock_bh_guard g(lock);
    if (sk_nulls_del_node_init_rcu(sk))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// Equal best scores among port-sharing listeners are spread by a hash of
// the flow: each of n candidates is taken with probability 1/n, and one
// peer keeps landing on the same listener while the group is unchanged.
//
// Both lookups run without a lock.  Socks come from caches whose memory
// stays a sock of the same kind across a free, so a walk may stand on a
// sock that is freed and reused meanwhile: a reference is only taken from
// a count that is not zero, the match is tested again once it is held,
// and a walk that ends on another chain's marker starts over.
sock* __inet_lookup_listener(net* net, inet_hashinfo* hashinfo, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
    unsigned int hash = inet_lhashfn(net, hnum);
    inet_listen_hashbucket* ilb = &hashinfo->listening_hash[hash];

    rcu_read_guard rcu;
    for (;;) {
        sock* result = nullptr;
        int hiscore = 0, matches = 0, reuseport = 0;
        u32 phash = 0;
        sock* sk;
        const hlist_node* node;
        sk_nulls_for_each_rcu(sk, node, &ilb->head)
        {
            int score = compute_score(sk, hnum, daddr, dif);
            if (score > hiscore) {
                result = sk;
                hiscore = score;
                reuseport = sk->sk_reuseport;
                if (reuseport) {
                    phash = inet_ehashfn(daddr, hnum, saddr, sport);
                    matches = 1;
                }
            } else if (score == hiscore && reuseport) {
                matches++;
                if ((((u64)phash * matches) >> 32) == 0)
                    result = sk;
                phash = phash * 1664525 + 1013904223;
            }
        }
        // A walk that ends on another chain's end marker followed a sock
        // that moved chains meanwhile: walk again.
        if (get_nulls_value(node) != hash + LISTENING_NULLS_BASE)
            continue;
        if (!result || unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
            return nullptr;
        if (likely(result->sk_state == TCP_LISTEN && compute_score(result, hnum, daddr, dif) >= hiscore))
            return result;
        // Freed and made again meanwhile, possibly as a connected sock with
        // the same local address and port.
        sock_put(result);
    }
}

sock* __inet_lookup_established(net*, inet_hashinfo* hashinfo, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif)
{
    unsigned int hash = inet_ehashfn(daddr, hnum, saddr, sport);
    unsigned int slot = hash & hashinfo->ehash_mask;
    inet_ehash_bucket* head = &hashinfo->ehash[slot];
    sock* sk;
    const hlist_node* node;

    rcu_read_lock();
begin:
    sk_nulls_for_each_rcu(sk, node, &head->chain)
    {
        if (sk->sk_hash != hash || !match_established(sk, saddr, sport, daddr, hnum, dif))
            continue;
        // A count of zero is a sock on its way out: its TIME-WAIT
        // successor, if any, is already in twchain.
        if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt)))
            goto begintw;
        if (unlikely(sk->sk_hash != hash || !match_established(sk, saddr, sport, daddr, hnum, dif))) {
            sock_put(sk);
            goto begin;
        }
        goto out;
    }
    if (get_nulls_value(node) != slot)
        goto begin;

begintw:
    sk_nulls_for_each_rcu(sk, node, &head->twchain)
    {
        if (sk->sk_hash != hash || !match_established(sk, saddr, sport, daddr, hnum, dif))
            continue;
        if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt))) {
            sk = nullptr;
            goto out;
        }
        if (unlikely(sk->sk_hash != hash || !match_established(sk, saddr, sport, daddr, hnum, dif))) {
            inet_twsk_put(inet_twsk(sk));
            goto begintw;
        }
        goto out;
    }
    if (get_nulls_value(node) != slot)
        goto begintw;
    sk = nullptr;
out:
    rcu_read_unlock();
    return sk;
}

int __inet_hash_connect(inet_timewait_death_row* death_row, sock* sk, u32 port_offset,
                        int (*check_established)(inet_timewait_death_row*, sock*, u16, inet_timewait_sock**),
                        int (*hash)(sock* sk, inet_timewait_sock* twp))
{
    inet_hashinfo* hinfo = death_row->hashinfo;
    const unsigned short snum = inet_sk(sk)->inet_num;
    inet_bind_hashbucket* head;
    inet_bind_bucket* tb;
    int ret;

    if (!snum) {
        int low, high;
        static u32 hint;
        inet_get_local_port_range(&low, &high);
        int remaining = (high - low) + 1;
        u32 offset = hint + port_offset;
        inet_timewait_sock* tw = nullptr;

        local_bh_disable();
        for (int i = 1; i <= remaining; i++) {
            u16 port = low + (i + offset) % remaining;
            if (inet_is_reserved_local_port(port))
                continue;
            head = &hinfo->bhash[inet_bhashfn(sock_net(sk), port, hinfo->bhash_size)];
            spin_lock(&head->lock);
            hlist_for_each_entry(tb, &head->chain, node)
            {
                if (tb->port == port) {
                    // A port some sock bound explicitly or shares is not
                    // taken by a connect.
                    if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
                        goto next_port;
                    if (!check_established(death_row, sk, port, &tw))
                        goto ok;
                    goto next_port;
                }
            }
            tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, sock_net(sk), head, port);
            if (!tb) {
                spin_unlock(&head->lock);
                break;
            }
            tb->fastreuse = -1;
            tb->fastreuseport = -1;
            goto ok;
        next_port:
            spin_unlock(&head->lock);
            continue;
        ok:
            hint += i;
            inet_bind_hash(sk, tb, port);
            // The take-over's reference plus every link tw loses here.
            int twrefcnt = 1;
            if (sk_unhashed(sk)) {
                inet_sk(sk)->inet_sport = htons(port);
                twrefcnt += hash(sk, tw);
            }
            if (tw)
                twrefcnt += inet_twsk_bind_unhash(tw, hinfo);
            spin_unlock(&head->lock);
            if (tw) {
                inet_twsk_deschedule(tw, death_row);
                while (twrefcnt--)
                    inet_twsk_put(tw);
            }
            local_bh_enable();
            return 0;
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;
    }

    head = &hinfo->bhash[inet_bhashfn(sock_net(sk), snum, hinfo->bhash_size)];
    tb = inet_csk(sk)->icsk_bind_hash;
    spin_lock_bh(&head->lock);
    if (sk_head_is(&tb->owners, sk) && !sk->sk_bind_node.next) {
        hash(sk, nullptr);
        spin_unlock_bh(&head->lock);
        return 0;
    }
    spin_unlock(&head->lock);
    ret = check_established(death_row, sk, snum, nullptr);
    local_bh_enable();
    return ret;
}

int inet_hash_connect(inet_timewait_death_row* death_row, sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    u32 offset = secure_ipv4_port_ephemeral(inet->inet_rcv_saddr, inet->inet_daddr, inet->inet_dport);
    return __inet_hash_connect(death_row, sk, offset, __inet_check_established,
                               __inet_hash_nolisten);
}

}  // extern "C"
