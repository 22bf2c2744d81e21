// Reassembly of IPv4 fragments: queues keyed by identification,
// addresses, protocol and user in a seeded hash, kept in an LRU order
// under memory thresholds, each with an expiry timer; overlapping data is
// trimmed, and a complete queue is glued back into one packet.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <drelm/jhash.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/slab.h>

extern "C" {
int sysctl_ipfrag_high_thresh = 4 * 1024 * 1024;
int sysctl_ipfrag_low_thresh = 3 * 1024 * 1024;
int sysctl_ipfrag_time = 30 * HZ;
int sysctl_ipfrag_max_dist = 64;
int sysctl_ipfrag_secret_interval = 10 * 60 * HZ;
}

namespace {

constexpr int INETFRAGS_HASHSZ = 64;
constexpr int INETFRAGS_MAXDEPTH = 128;
constexpr u8 INET_FRAG_COMPLETE = 4, INET_FRAG_FIRST_IN = 2, INET_FRAG_LAST_IN = 1;

struct ipfrag_skb_cb {
    inet_skb_parm h;
    int offset;
};
#define FRAG_CB(skb) (reinterpret_cast<ipfrag_skb_cb*>((skb)->cb))
static_assert(sizeof(ipfrag_skb_cb) <= 48);

struct ipq {
    spinlock_t lock;
    timer_list timer;
    list_head lru_list;
    hlist_node list;
    atomic_t refcnt;
    sk_buff* fragments;
    sk_buff* fragments_tail;
    ktime_t stamp;
    int len;
    int meat;
    u8 last_in;
    u16 max_size;
    u32 user;
    u32 saddr;
    u32 daddr;
    u16 id;
    u8 protocol;
    u8 ecn;
    int iif;
    u32 rid;
    inet_peer* peer;
};

struct {
    hlist_head hash[INETFRAGS_HASHSZ];
    rwlock_t lock;
    u32 rnd;
    timer_list secret_timer;
} ip4_frags;

struct {
    int nqueues;
    list_head lru_list;
    spinlock_t lru_lock;
    atomic_t mem;
} frag_net;

// Indexed by the ECN codepoints seen in a datagram's fragments, one bit
// each (ip4_frag_ecn): not-ECT mixed with another codepoint is invalid,
// CE among ECT fragments marks the whole datagram CE.
constexpr u8 ip4_frag_ecn_table[16] = {0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff};

u8 ip4_frag_ecn(u8 tos) { return 1 << (tos & IPTOS_ECN_MASK); }

unsigned int ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
    return jhash_3words((u32)id << 16 | prot, saddr, daddr, ip4_frags.rnd) & (INETFRAGS_HASHSZ - 1);
}

void frag_kfree_skb(sk_buff* skb)
{
    atomic_sub(skb->truesize, &frag_net.mem);
    kfree_skb(skb);
}

void inet_frag_lru_del(ipq* q)
{
    spin_lock_guard g(&frag_net.lru_lock);
    list_del_init(&q->lru_list);
    frag_net.nqueues--;
}

void inet_frag_kill(ipq* q)
{
    if (del_timer(&q->timer))
        atomic_dec(&q->refcnt);
    if (!(q->last_in & INET_FRAG_COMPLETE)) {
        write_lock(&ip4_frags.lock);
        hlist_del(&q->list);
        write_unlock(&ip4_frags.lock);
        inet_frag_lru_del(q);
        atomic_dec(&q->refcnt);
        q->last_in |= INET_FRAG_COMPLETE;
    }
}

void inet_frag_destroy(ipq* q, int* work)
{
    WARN_ON(!(q->last_in & INET_FRAG_COMPLETE));
    WARN_ON(del_timer(&q->timer) != 0);
    int sum = 0;
    sk_buff* fp = q->fragments;
    while (fp) {
        sk_buff* xp = fp->next;
        sum += fp->truesize;
        kfree_skb(fp);
        fp = xp;
    }
    sum += sizeof(ipq);
    if (work)
        *work -= sum;
    atomic_sub(sum, &frag_net.mem);
    if (q->peer)
        inet_putpeer(q->peer);
    kfree(q);
}

void ipq_put(ipq* q)
{
    if (atomic_dec_and_test(&q->refcnt))
        inet_frag_destroy(q, nullptr);
}

int inet_frag_evictor(bool force)
{
    int evicted = 0;
    if (!force && atomic_read(&frag_net.mem) <= sysctl_ipfrag_high_thresh)
        return 0;
    int work = atomic_read(&frag_net.mem) - sysctl_ipfrag_low_thresh;
    while (work > 0 || force) {
        spin_lock(&frag_net.lru_lock);
        if (list_empty(&frag_net.lru_list)) {
            spin_unlock(&frag_net.lru_lock);
            break;
        }
        ipq* q = list_entry(frag_net.lru_list.next, ipq, lru_list);
        atomic_inc(&q->refcnt);
        spin_unlock(&frag_net.lru_lock);
        spin_lock(&q->lock);
        if (!(q->last_in & INET_FRAG_COMPLETE))
            inet_frag_kill(q);
        spin_unlock(&q->lock);
        if (atomic_dec_and_test(&q->refcnt))
            inet_frag_destroy(q, &work);
        evicted++;
    }
    return evicted;
}

void ip_expire(unsigned long arg)
{
    auto* qp = reinterpret_cast<ipq*>(arg);
    spin_lock(&qp->lock);
    if (qp->last_in & INET_FRAG_COMPLETE)
        goto out;
    inet_frag_kill(qp);
    IP_INC_STATS_BH(&init_net, IPSTATS_MIB_REASMTIMEOUT);
    IP_INC_STATS_BH(&init_net, IPSTATS_MIB_REASMFAILS);
    if ((qp->last_in & INET_FRAG_FIRST_IN) && qp->fragments) {
        sk_buff* head = qp->fragments;
        rcu_read_lock();
        head->dev = dev_get_by_index_rcu(&init_net, qp->iif);
        if (head->dev) {
            const iphdr* iph = ip_hdr(head);
            int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
            // A packet tap only watches: the datagram was never ours to
            // give up on.
            if (!err && qp->user != IP_DEFRAG_AF_PACKET &&
                !(qp->user == IP_DEFRAG_CONNTRACK_IN && skb_rtable(head)->rt_type != RTN_LOCAL))
                icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
        }
        rcu_read_unlock();
    }
out:
    spin_unlock(&qp->lock);
    ipq_put(qp);
}

ipq* ip_find(const iphdr* iph, u32 user)
{
    unsigned int hash;
    int depth = 0;
    read_lock(&ip4_frags.lock);
    hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    ipq* q;
    hlist_for_each_entry(q, &ip4_frags.hash[hash], list) {
        if (q->id == iph->id && q->saddr == iph->saddr && q->daddr == iph->daddr && q->protocol == iph->protocol &&
            q->user == user) {
            atomic_inc(&q->refcnt);
            read_unlock(&ip4_frags.lock);
            return q;
        }
        depth++;
    }
    read_unlock(&ip4_frags.lock);
    if (depth > INETFRAGS_MAXDEPTH) {
        if (net_ratelimit())
            printk(KERN_WARNING "IPv4: inet_frag_find: Fragment hash bucket list length grew over limit %d. "
                                "Dropping fragment.\n",
                   INETFRAGS_MAXDEPTH);
        return static_cast<ipq*>(ERR_PTR(-ENOBUFS));
    }
    q = static_cast<ipq*>(kzalloc(sizeof(ipq), GFP_ATOMIC));
    if (!q)
        return nullptr;
    q->protocol = iph->protocol;
    q->id = iph->id;
    q->ecn = ip4_frag_ecn(iph->tos);
    q->saddr = iph->saddr;
    q->daddr = iph->daddr;
    q->user = user;
    q->peer = sysctl_ipfrag_max_dist ? inet_getpeer_v4(iph->saddr, 1) : nullptr;
    spin_lock_init(&q->lock);
    atomic_set(&q->refcnt, 1);
    INIT_LIST_HEAD(&q->lru_list);
    setup_timer(&q->timer, ip_expire, reinterpret_cast<unsigned long>(q));
    atomic_add(sizeof(ipq), &frag_net.mem);

    write_lock(&ip4_frags.lock);
    hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    // Another CPU may have created it meanwhile.
    ipq* qp;
    hlist_for_each_entry(qp, &ip4_frags.hash[hash], list) {
        if (qp->id == iph->id && qp->saddr == iph->saddr && qp->daddr == iph->daddr &&
            qp->protocol == iph->protocol && qp->user == user) {
            atomic_inc(&qp->refcnt);
            write_unlock(&ip4_frags.lock);
            q->last_in |= INET_FRAG_COMPLETE;
            ipq_put(q);
            return qp;
        }
    }
    if (!mod_timer(&q->timer, jiffies + sysctl_ipfrag_time))
        atomic_inc(&q->refcnt);
    atomic_inc(&q->refcnt);
    hlist_add_head(&q->list, &ip4_frags.hash[hash]);
    spin_lock(&frag_net.lru_lock);
    list_add_tail(&q->lru_list, &frag_net.lru_list);
    frag_net.nqueues++;
    spin_unlock(&frag_net.lru_lock);
    write_unlock(&ip4_frags.lock);
    return q;
}

int ip_frag_reasm(ipq* qp, sk_buff* prev, net_device* dev)
{
    iphdr* iph;
    sk_buff* fp;
    sk_buff* head = qp->fragments;
    int len;
    int ihlen;
    int err;
    u8 ecn;

    inet_frag_kill(qp);
    ecn = ip4_frag_ecn_table[qp->ecn];
    if (unlikely(ecn == 0xff)) {
        err = -EINVAL;
        goto out_fail;
    }
    // The buffer just received becomes the head so the caller keeps it.
    if (prev) {
        head = prev->next;
        fp = skb_clone(head, GFP_ATOMIC);
        if (!fp)
            goto out_nomem;
        fp->next = head->next;
        if (!fp->next)
            qp->fragments_tail = fp;
        prev->next = fp;
        skb_morph(head, qp->fragments);
        head->next = qp->fragments->next;
        consume_skb(qp->fragments);
        qp->fragments = head;
    }
    WARN_ON(!head);
    WARN_ON(FRAG_CB(head)->offset != 0);

    ihlen = ip_hdrlen(head);
    len = ihlen + qp->len;
    err = -E2BIG;
    if (len > 65535)
        goto out_oversize;
    if (skb_unclone(head, GFP_ATOMIC))
        goto out_nomem;
    if (skb_has_frag_list(head)) {
        sk_buff* clone = alloc_skb(0, GFP_ATOMIC);
        if (!clone)
            goto out_nomem;
        clone->next = head->next;
        head->next = clone;
        skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
        skb_frag_list_init(head);
        int plen = 0;
        for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
            plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
        clone->len = clone->data_len = head->data_len - plen;
        head->data_len -= clone->len;
        head->len -= clone->len;
        clone->csum = 0;
        clone->ip_summed = head->ip_summed;
        atomic_add(clone->truesize, &frag_net.mem);
    }
    skb_push(head, head->data - skb_network_header(head));
    {
        sk_buff** nextp = &skb_shinfo(head)->frag_list;
        for (fp = head->next; fp;) {
            sk_buff* next = fp->next;
            head->data_len += fp->len;
            head->len += fp->len;
            if (head->ip_summed != fp->ip_summed)
                head->ip_summed = CHECKSUM_NONE;
            else if (head->ip_summed == CHECKSUM_COMPLETE)
                head->csum = csum_add(head->csum, fp->csum);
            head->truesize += fp->truesize;
            fp->next = nullptr;
            *nextp = fp;
            nextp = &fp->next;
            fp = next;
        }
    }
    atomic_sub(head->truesize, &frag_net.mem);
    head->next = nullptr;
    head->dev = dev;
    head->tstamp = qp->stamp;
    IPCB(head)->frag_max_size = qp->max_size;
    iph = ip_hdr(head);
    iph->frag_off = qp->max_size ? htons(IP_DF) : 0;
    iph->tot_len = htons(len);
    iph->tos |= ecn;
    ip_send_check(iph);
    IP_INC_STATS_BH(&init_net, IPSTATS_MIB_REASMOKS);
    qp->fragments = nullptr;
    qp->fragments_tail = nullptr;
    return 0;

out_nomem:
    if (net_ratelimit())
        printk(KERN_ERR "IPv4: queue_glue: no memory for gluing queue %p\n", qp);
    err = -ENOMEM;
    goto out_fail;
out_oversize:
    if (net_ratelimit())
        printk(KERN_INFO "IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
out_fail:
    IP_INC_STATS_BH(&init_net, IPSTATS_MIB_REASMFAILS);
    return err;
}

// Whether more than ipfrag_max_dist fragments of other datagrams from the
// same source came in since this queue's last one: the rest of this
// datagram is then most likely lost, and its identification may be in use
// again by now.
bool ip_frag_too_far(ipq* qp)
{
    inet_peer* peer = qp->peer;
    unsigned int max = sysctl_ipfrag_max_dist;
    if (!peer || !max)
        return false;
    u32 start = qp->rid;
    u32 end = atomic_inc_return(&peer->rid);
    qp->rid = end;
    bool too_far = qp->fragments && (end - start) > max;
    if (too_far)
        IP_INC_STATS_BH(&init_net, IPSTATS_MIB_REASMFAILS);
    return too_far;
}

int ip_frag_reinit(ipq* qp)
{
    if (!mod_timer(&qp->timer, jiffies + sysctl_ipfrag_time)) {
        atomic_inc(&qp->refcnt);
        return -ETIMEDOUT;
    }
    sk_buff* fp = qp->fragments;
    while (fp) {
        sk_buff* xp = fp->next;
        frag_kfree_skb(fp);
        fp = xp;
    }
    qp->last_in = 0;
    qp->len = 0;
    qp->meat = 0;
    qp->fragments = nullptr;
    qp->fragments_tail = nullptr;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

int ip_frag_queue(ipq* qp, sk_buff* skb)
{
    sk_buff *prev, *next;
    net_device* dev;
    int flags, offset;
    int ihl, end;
    int err = -ENOENT;
    u8 ecn;

    if (qp->last_in & INET_FRAG_COMPLETE)
        goto err;
    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp)) &&
        unlikely(err = ip_frag_reinit(qp))) {
        inet_frag_kill(qp);
        goto err;
    }

    ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
    offset = ntohs(ip_hdr(skb)->frag_off);
    flags = offset & ~IP_OFFSET;
    offset &= IP_OFFSET;
    offset <<= 3;
    ihl = ip_hdrlen(skb);
    end = offset + skb->len - ihl;
    err = -EINVAL;

    if ((flags & IP_MF) == 0) {
        if (end < qp->len || ((qp->last_in & INET_FRAG_LAST_IN) && end != qp->len))
            goto err;
        qp->last_in |= INET_FRAG_LAST_IN;
        qp->len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                skb->ip_summed = CHECKSUM_NONE;
        }
        if (end > qp->len) {
            if (qp->last_in & INET_FRAG_LAST_IN)
                goto err;
            qp->len = end;
        }
    }
    if (end == offset)
        goto err;
    err = -ENOMEM;
    if (!pskb_pull(skb, ihl))
        goto err;
    err = pskb_trim_rcsum(skb, end - offset);
    if (err)
        goto err;

    prev = qp->fragments_tail;
    if (!prev || FRAG_CB(prev)->offset < offset) {
        next = nullptr;
        goto found;
    }
    prev = nullptr;
    for (next = qp->fragments; next; next = next->next) {
        if (FRAG_CB(next)->offset >= offset)
            break;
        prev = next;
    }
found:
    if (prev) {
        int i = (FRAG_CB(prev)->offset + prev->len) - offset;
        if (i > 0) {
            offset += i;
            err = -EINVAL;
            if (end <= offset)
                goto err;
            err = -ENOMEM;
            if (!pskb_pull(skb, i))
                goto err;
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                skb->ip_summed = CHECKSUM_NONE;
        }
    }
    err = -ENOMEM;
    while (next && FRAG_CB(next)->offset < end) {
        int i = end - FRAG_CB(next)->offset;
        if (i < (int)next->len) {
            if (!pskb_pull(next, i))
                goto err;
            FRAG_CB(next)->offset += i;
            qp->meat -= i;
            if (next->ip_summed != CHECKSUM_UNNECESSARY)
                next->ip_summed = CHECKSUM_NONE;
            break;
        } else {
            sk_buff* free_it = next;
            next = next->next;
            if (prev)
                prev->next = next;
            else
                qp->fragments = next;
            qp->meat -= free_it->len;
            frag_kfree_skb(free_it);
        }
    }
    FRAG_CB(skb)->offset = offset;
    skb->next = next;
    if (!next)
        qp->fragments_tail = skb;
    if (prev)
        prev->next = skb;
    else
        qp->fragments = skb;

    dev = skb->dev;
    if (dev) {
        qp->iif = dev->ifindex;
        skb->dev = nullptr;
    }
    qp->stamp = skb->tstamp;
    qp->meat += skb->len;
    qp->ecn |= ecn;
    atomic_add(skb->truesize, &frag_net.mem);
    if (offset == 0)
        qp->last_in |= INET_FRAG_FIRST_IN;
    if ((ip_hdr(skb)->frag_off & htons(IP_DF)) && skb->len + ihl > qp->max_size)
        qp->max_size = skb->len + ihl;

    if (qp->last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->meat == qp->len) {
        unsigned long orefdst = skb->route_ref;
        skb->route_ref = 0;
        err = ip_frag_reasm(qp, prev, dev);
        skb->route_ref = orefdst;
        return err;
    }
    skb_dst_drop(skb);
    spin_lock(&frag_net.lru_lock);
    list_move_tail(&qp->lru_list, &frag_net.lru_list);
    spin_unlock(&frag_net.lru_lock);
    return -EINPROGRESS;
err:
    kfree_skb(skb);
    return err;
}

void ipfrag_secret_rebuild(unsigned long)
{
    unsigned long now = jiffies;
    write_lock(&ip4_frags.lock);
    get_random_bytes(&ip4_frags.rnd, sizeof(u32));
    for (int i = 0; i < INETFRAGS_HASHSZ; i++) {
        ipq* q;
        hlist_node* n;
        hlist_for_each_entry_safe(q, n, &ip4_frags.hash[i], list) {
            unsigned int hval = ipqhashfn(q->id, q->saddr, q->daddr, q->protocol);
            if ((int)hval != i) {
                hlist_del(&q->list);
                hlist_add_head(&q->list, &ip4_frags.hash[hval]);
            }
        }
    }
    write_unlock(&ip4_frags.lock);
    mod_timer(&ip4_frags.secret_timer, now + sysctl_ipfrag_secret_interval);
}

}  // namespace

extern "C" {

int ip_defrag(sk_buff* skb, u32 user)
{
    IP_INC_STATS_BH(&init_net, IPSTATS_MIB_REASMREQDS);
    int evicted = inet_frag_evictor(false);
    if (evicted)
        IP_ADD_STATS_BH(&init_net, IPSTATS_MIB_REASMFAILS, evicted);
    ipq* qp = ip_find(ip_hdr(skb), user);
    if (qp && !IS_ERR(qp)) {
        spin_lock(&qp->lock);
        int ret = ip_frag_queue(qp, skb);
        spin_unlock(&qp->lock);
        ipq_put(qp);
        return ret;
    }
    IP_INC_STATS_BH(&init_net, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -ENOMEM;
}

sk_buff* ip_check_defrag(sk_buff* skb, u32 user)
{
    if (skb->protocol != htons(ETH_P_IP))
        return skb;
    iphdr iph;
    if (skb_copy_bits(skb, 0, &iph, sizeof(iph)) < 0)
        return skb;
    if (iph.ihl < 5 || iph.version != 4)
        return skb;
    u32 len = ntohs(iph.tot_len);
    if (skb->len < len || len < (u32)(iph.ihl * 4))
        return skb;
    if (ip_is_fragment(&iph)) {
        skb = skb_share_check(skb, GFP_ATOMIC);
        if (skb) {
            if (!pskb_may_pull(skb, iph.ihl * 4))
                return skb;
            if (pskb_trim_rcsum(skb, len))
                return skb;
            memset(IPCB(skb), 0, sizeof(inet_skb_parm));
            if (ip_defrag(skb, user))
                return nullptr;
            skb->rxhash = 0;
        }
    }
    return skb;
}

int ip_frag_nqueues(net*) { return frag_net.nqueues; }

int ip_frag_mem(net*)
{
    int m = atomic_read(&frag_net.mem);
    return m < 0 ? 0 : m;
}

void ipfrag_init(void)
{
    rwlock_init(&ip4_frags.lock);
    INIT_LIST_HEAD(&frag_net.lru_list);
    spin_lock_init(&frag_net.lru_lock);
    ip4_frags.rnd = (u32)((totalram_pages ^ (totalram_pages >> 7)) ^ (jiffies ^ (jiffies >> 6)));
    setup_timer(&ip4_frags.secret_timer, ipfrag_secret_rebuild, 0);
    mod_timer(&ip4_frags.secret_timer, jiffies + sysctl_ipfrag_secret_interval);
}

}  // extern "C"
