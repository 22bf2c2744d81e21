// IPv6 connection sockets in the shared connection hash tables: the hash
// of an IPv6 connection, insertion, the lock-free established and
// listener lookups, and the uniqueness check of a connecting socket.
#include <net/inet6_hashtables.h>
#include <net/secure_seq.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <drelm/export.h>
#include <drelm/jhash.h>
#include <drelm/list_nulls.h>

extern "C" {
// Connected IPv6 socks are placed by one hash over addresses and ports, which inserters and
// readers alike compute through inet6_ehashfn with the local side first. Writers hold the bucket
// lock; lookups hold only RCU, so they take a reference, compare again, and use the number at the
// end of a chain to notice that they strayed onto another one. A bucket keeps live and time-wait
// socks in separate chains, and lookups read the live one first. Without a connection inet6_lookup
// falls back to the best scored listener, while a connecting socket claims its addresses and ports
// under the bucket lock.
u32 ipv6_hash_secret;
}

namespace {

// The two upper words are xored to fit the three words jhash takes; addresses whose difference
// cancels in the xor hash alike, which the full compare in inet6_match sorts out.
u32 ipv6_addr_jhash(const in6_addr* a)
{
    return jhash_3words(a->s6_addr32[0] ^ a->s6_addr32[1], a->s6_addr32[2], a->s6_addr32[3], ipv6_hash_secret);
}

// Of the local address only the last 32 bits count, so addresses differing above them can share a
// hash. lport is in host order and fport in network order; swapping either would lead to another
// bucket.
unsigned int inet6_ehashfn(const in6_addr* laddr, u16 lport, const in6_addr* faddr, u16 fport)
{
    const u32 ports = ((u32)lport << 16) | fport;
    return jhash_3words(laddr->s6_addr32[3], ipv6_addr_jhash(faddr), ports, inet_ehash_secret);
}

unsigned int inet6_sk_ehashfn(const sock* sk)
{
    const inet_sock* inet = inet_sk(sk);
    const ipv6_pinfo* np = inet6_sk(sk);
    return inet6_ehashfn(&np->rcv_saddr, inet->inet_num, &np->daddr, inet->inet_dport);
}

// An established or time-wait sock of this connection: hash, ports,
// family 10, both addresses and, when bound, the device.
bool inet6_match(const sock* sk, unsigned int hash, const in6_addr* saddr, const in6_addr* daddr, u32 ports,
                 int dif)
{
    // The integer compares come first and reject most strangers before the addresses are read.
    // ports holds the local port in host order above the peer's in network order: local port 80
    // makes the upper half 0x0050.
    if (sk->sk_hash != hash || sk->sk_family != AF_INET6 || sk->sk_num != (ports >> 16) ||
        sk->sk_dport != (u16)ports)
        return false;
    const in6_addr *peer, *local;
    // A time-wait entry is a smaller structure that shares only the common sock fields, so its
    // addresses have to be read through its own type.
    if (sk->sk_state == TCP_TIME_WAIT) {
        const inet6_timewait_sock* tw6 = inet6_twsk(sk);
        peer = &tw6->tw_v6_daddr;
        local = &tw6->tw_v6_rcv_saddr;
    } else {
        peer = &inet6_sk(sk)->daddr;
        local = &inet6_sk(sk)->rcv_saddr;
    }
    return ipv6_addr_equal(peer, saddr) && ipv6_addr_equal(local, daddr) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// Returns -1 for a listener that cannot serve the packet, else 1 for the port plus 1 for each of a
// matching bound address and a matching device. An unbound wildcard listener scores 1, one bound
// to both scores 3.
int compute_score(sock* sk, u16 hnum, const in6_addr* daddr, int dif)
{
    if (inet_sk(sk)->inet_num != hnum || sk->sk_family != AF_INET6)
        return -1;
    const ipv6_pinfo* np = inet6_sk(sk);
    int score = 1;
    if (!ipv6_addr_any(&np->rcv_saddr)) {
        if (!ipv6_addr_equal(&np->rcv_saddr, daddr))
            return -1;
        score++;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif)
            return -1;
        score++;
    }
    return score;
}

// Without a twsk_unique callback the time-wait entry cannot be reused, and the connection counts
// as taken.
bool twsk_unique_ok(sock* sk, sock* sktw, inet_timewait_sock** twp)
{
    const timewait_sock_ops* ops = sk->sk_prot->twsk_prot;
    return ops && ops->twsk_unique && ops->twsk_unique(sk, sktw, twp);
}

}  // namespace

extern "C" {

// The sock must not be hashed yet. A given tw is replaced by sk; the result of its unhashing is
// returned rather than acted on, so the caller has to drop that reference.
int __inet6_hash(sock* sk, inet_timewait_sock* tw)
{
    auto* hashinfo = static_cast<inet_hashinfo*>(sk->sk_prot->h);
    int twrefcnt = 0;
    WARN_ON(!sk_unhashed(sk));
    if (sk->sk_state == TCP_LISTEN) {
        inet_listen_hashbucket* ilb = &hashinfo->listening_hash[inet_sk_listen_hashfn(sk)];
        spin_lock(&ilb->lock);
        sk_nulls_add_node_rcu(sk, &ilb->head);
        spin_unlock(&ilb->lock);
    } else {
        const unsigned int hash = sk->sk_hash = inet6_sk_ehashfn(sk);
        inet_ehash_bucket* head = inet_ehash_bucket_of(hashinfo, hash);
        spinlock_t* lock = inet_ehash_lockp(hashinfo, hash);
        spin_lock(lock);
        sk_nulls_add_node_rcu(sk, &head->chain);
        // sk goes in before tw comes out, under one lock, so the connection does not vanish from
        // the table in between.
        if (tw) {
            WARN_ON(sk->sk_hash != tw->tw_hash);
            twrefcnt = inet_twsk_unhash(tw);
        }
        spin_unlock(lock);
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return twrefcnt;
}

// saddr and sport name the remote sender, daddr and hnum the local end, hence the swapped order in
// the hash call. A sock is returned with a reference held, and it may be a time-wait entry, so
// callers must check its state.
sock* __inet6_lookup_established(net*, inet_hashinfo* hashinfo, const in6_addr* saddr, u16 sport,
                                 const in6_addr* daddr, u16 hnum, int dif)
{
    const u32 ports = ((u32)hnum << 16) | sport;
    const unsigned int hash = inet6_ehashfn(daddr, hnum, saddr, sport);
    const unsigned int slot = hash & hashinfo->ehash_mask;
    inet_ehash_bucket* head = &hashinfo->ehash[slot];
    sock* sk;
    const hlist_node* node;
    rcu_read_guard rcu;
    for (;;) {
        bool restart = false, to_tw = false;
        sk_nulls_for_each_rcu(sk, node, &head->chain)
        {
            if (!inet6_match(sk, hash, saddr, daddr, ports, dif))
                continue;
            // A sock on its way out: its time-wait successor, if any, is in
            // the other chain already.
            if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt))) {
                to_tw = true;
                break;
            }
            // Between the first match and the reference the sock may have been freed and reused
            // for another connection; only with the reference held is the compare reliable.
            if (unlikely(!inet6_match(sk, hash, saddr, daddr, ports, dif))) {
                sock_put(sk);
                restart = true;
                break;
            }
            return sk;
        }
        if (restart)
            continue;
        // A sock moved to another bucket takes the reader along. The end marker carries the slot
        // number, so a walk begun in slot 5 that ends on marker 9 starts again.
        if (!to_tw && get_nulls_value(node) != slot)
            continue;
        break;
    }
    for (;;) {
        bool restart = false;
        sk_nulls_for_each_rcu(sk, node, &head->twchain)
        {
            if (!inet6_match(sk, hash, saddr, daddr, ports, dif))
                continue;
            // A zero count means the time-wait entry is being destroyed, so the connection is
            // treated as gone.
            if (unlikely(!atomic_inc_not_zero(&sk->sk_refcnt)))
                return nullptr;
            if (unlikely(!inet6_match(sk, hash, saddr, daddr, ports, dif))) {
                inet_twsk_put(inet_twsk(sk));
                restart = true;
                break;
            }
            return sk;
        }
        if (restart || get_nulls_value(node) != slot)
            continue;
        return nullptr;
    }
}

sock* inet6_lookup_listener(net*, inet_hashinfo* hashinfo, const in6_addr* saddr, u16 sport,
                            const in6_addr* daddr, u16 hnum, int dif)
{
    const unsigned int hash = inet_lhashfn(nullptr, hnum);
    inet_listen_hashbucket* ilb = &hashinfo->listening_hash[hash];
    rcu_read_guard rcu;
    for (;;) {
        sock* result = nullptr;
        int hiscore = 0, matches = 0;
        bool reuseport = false;
        u32 phash = 0;
        sock* sk;
        const hlist_node* node;
        sk_nulls_for_each_rcu(sk, node, &ilb->head)
        {
            const int score = compute_score(sk, hnum, daddr, dif);
            if (score > hiscore) {
                hiscore = score;
                result = sk;
                reuseport = sk->sk_reuseport;
                if (reuseport) {
                    phash = inet6_ehashfn(daddr, hnum, saddr, sport);
                    matches = 1;
                }
            } else if (score == hiscore && reuseport) {
                matches++;
                // Replaces the choice with probability 1/matches, which spreads flows evenly over
                // equal listeners. With phash 0x40000000 and matches 2 the product is 0x80000000,
                // its upper half is 0, and the second listener wins. The start value depends on
                // the flow, so an unchanged list gives the same choice again.
                if ((((u64)phash * matches) >> 32) == 0)
                    result = sk;
                phash = phash * 1664525 + 1013904223;
            }
        }
        // Listening chains end in markers offset by LISTENING_NULLS_BASE, so a walk that drifted
        // into an established chain is noticed too.
        if (get_nulls_value(node) != hash + LISTENING_NULLS_BASE)
            continue;
        if (result) {
            if (unlikely(!atomic_inc_not_zero(&result->sk_refcnt)))
                return nullptr;
            // The listener may have been rebound or reused before the reference was taken; a lower
            // score than the winning one repeats the search.
            if (unlikely(compute_score(result, hnum, daddr, dif) < hiscore)) {
                sock_put(result);
                continue;
            }
        }
        return result;
    }
}

sock* inet6_lookup(net* n, inet_hashinfo* hashinfo, const in6_addr* saddr, u16 sport, const in6_addr* daddr,
                   u16 dport, int dif)
{
    const u16 hnum = ntohs(dport);
    // Bottom halves stay off across both searches; the returned sock keeps its own reference
    // afterwards.
    local_bh_disable();
    sock* sk = __inet6_lookup_established(n, hashinfo, saddr, sport, daddr, hnum, dif);
    if (!sk)
        sk = inet6_lookup_listener(n, hashinfo, saddr, sport, daddr, hnum, dif);
    local_bh_enable();
    return sk;
}

// Returns 0 with sk hashed under lport, or -EADDRNOTAVAIL with sk untouched. The plain spin_lock
// relies on the caller having bottom halves off.
int __inet6_check_established(inet_timewait_death_row* death_row, sock* sk, u16 lport, inet_timewait_sock** twp)
{
    inet_hashinfo* hinfo = death_row->hashinfo;
    inet_sock* inet = inet_sk(sk);
    const ipv6_pinfo* np = inet6_sk(sk);
    // Named as an incoming packet would see them: daddr is the local address and saddr the peer's,
    // as inet6_match expects.
    const in6_addr* daddr = &np->rcv_saddr;
    const in6_addr* saddr = &np->daddr;
    const int dif = sk->sk_bound_dev_if;
    const u32 ports = ((u32)lport << 16) | inet->inet_dport;
    const unsigned int hash = inet6_ehashfn(daddr, lport, saddr, inet->inet_dport);
    inet_ehash_bucket* head = inet_ehash_bucket_of(hinfo, hash);
    spinlock_t* lock = inet_ehash_lockp(hinfo, hash);
    sock* sk2;
    const hlist_node* node;
    inet_timewait_sock* tw = nullptr;

    spin_lock(lock);
    sk_nulls_for_each(sk2, node, &head->twchain)
    {
        if (inet6_match(sk2, hash, saddr, daddr, ports, dif)) {
            if (!twsk_unique_ok(sk, sk2, twp)) {
                spin_unlock(lock);
                return -EADDRNOTAVAIL;
            }
            tw = inet_twsk(sk2);
            break;
        }
    }
    if (!tw) {
        sk_nulls_for_each(sk2, node, &head->chain)
        {
            if (inet6_match(sk2, hash, saddr, daddr, ports, dif)) {
                spin_unlock(lock);
                return -EADDRNOTAVAIL;
            }
        }
    }
    // Ports and hash are set before the sock becomes visible, since lock-free readers compare them
    // as soon as it is in the chain.
    inet->inet_num = lport;
    inet->inet_sport = htons(lport);
    sk->sk_hash = hash;
    WARN_ON(!sk_unhashed(sk));
    sk_nulls_add_node_rcu(sk, &head->chain);
    int twrefcnt = 0;
    if (tw) {
        twrefcnt = inet_twsk_unhash(tw);
        NET_INC_STATS_BH(sock_net(sk), NET_MIB_TIMEWAITRECYCLED);
    }
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock(lock);
    // The table's reference is dropped after the lock is released. The one below belongs to this
    // function's use of tw, and passes to the caller when twp is given.
    if (twrefcnt)
        inet_twsk_put(tw);
    if (twp) {
        *twp = tw;
    } else if (tw) {
        inet_twsk_deschedule(tw, death_row);
        inet_twsk_put(tw);
    }
    return 0;
}

// The local address, peer address and peer port must be set already, since they determine where
// the port search starts.
int inet6_hash_connect(inet_timewait_death_row* death_row, sock* sk)
{
    const ipv6_pinfo* np = inet6_sk(sk);
    const u32 port_offset = secure_ipv6_port_ephemeral(np->rcv_saddr.s6_addr32, np->daddr.s6_addr32,
                                                       inet_sk(sk)->inet_dport);
    return __inet_hash_connect(death_row, sk, port_offset, __inet6_check_established, __inet6_hash);
}

}  // extern "C"

EXPORT_SYMBOL(__inet6_hash);
EXPORT_SYMBOL(__inet6_lookup_established);
EXPORT_SYMBOL(inet6_lookup_listener);
EXPORT_SYMBOL(inet6_lookup);
EXPORT_SYMBOL(inet6_hash_connect);
