// The store of remote hosts: one record per address in an AVL tree, read
// without locks under a sequence count and RCU, written under the tree's
// lock. Idle records on the path of a creating lookup are collected, the
// sooner the fuller the store.
#include <net/inetpeer.h>
#include <net/secure_seq.h>
#include <drelm/bug.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/jhash.h>
#include <drelm/mm.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>

extern "C" {
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
inet_peer_base inet4_peers;
}

namespace {

constexpr int PEER_MAXDEPTH = 40;
constexpr unsigned long GC_DELAY = 60 * HZ;
constexpr u32 XRLIM_BURST_FACTOR = 6;

// Every empty subtree points here.
inet_peer peer_fake_node = {.left = &peer_fake_node, .right = &peer_fake_node};
inet_peer* const peer_avl_empty = &peer_fake_node;

kmem_cache* peer_cachep;
atomic_t v4_seq = ATOMIC_INIT(0), v6_seq = ATOMIC_INIT(0);
LIST_HEAD(gc_list);
DEFINE_SPINLOCK(gc_lock);
delayed_work gc_work;

using link_t = inet_peer**;

atomic_t* seq_of(int family) { return family == 2 ? &v4_seq : &v6_seq; }

int addr_cmp(const inetpeer_addr* a, const inetpeer_addr* b)
{
    int n = a->family == 2 ? 1 : 4;
    for (int i = 0; i < n; i++) {
        if (a->addr[i] == b->addr[i])
            continue;
        return a->addr[i] < b->addr[i] ? -1 : 1;
    }
    return 0;
}

u32 height(const inet_peer* p) { return p->height; }

// A keyed start for the identifiers of a new peer, so that they cannot be
// guessed from another peer's.
u32 initial_id(const inetpeer_addr* a)
{
    return a->family == 2 ? secure_ip_id(a->addr[0]) : secure_ipv6_id(a->addr);
}

// Locked lookup: fills stack with the links from the root down to the entry
// (or the empty link where it would go); returns the entry or the sentinel.
inet_peer* lookup(const inetpeer_addr* daddr, link_t* stack, link_t** stackptr, inet_peer_base* base)
{
    link_t* sp = stack;
    *sp++ = &base->root;
    inet_peer* u = base->root;
    while (u != peer_avl_empty) {
        int cmp = addr_cmp(daddr, &u->daddr);
        if (cmp == 0)
            break;
        link_t v = cmp < 0 ? &u->left : &u->right;
        BUG_ON(sp - stack >= PEER_MAXDEPTH);
        *sp++ = v;
        u = *v;
    }
    *stackptr = sp;
    return u;
}

inet_peer* lookup_rcu(const inetpeer_addr* daddr, inet_peer_base* base)
{
    inet_peer* u = rcu_dereference(base->root);
    int count = 0;
    while (u != peer_avl_empty) {
        int cmp = addr_cmp(daddr, &u->daddr);
        if (cmp == 0)
            return atomic_add_unless(&u->refcnt, 1, -1) ? u : nullptr;
        u = rcu_dereference(cmp < 0 ? u->left : u->right);
        if (++count == PEER_MAXDEPTH)
            break;
    }
    return nullptr;
}

// The rightmost entry of start's left subtree, its links pushed on the stack.
inet_peer* lookup_rightempty(inet_peer* start, link_t** stackptr)
{
    link_t v = &start->left;
    *(*stackptr)++ = v;
    inet_peer* u = *v;
    while (u->right != peer_avl_empty) {
        v = &u->right;
        *(*stackptr)++ = v;
        u = *v;
    }
    return u;
}

void rebalance(link_t* stack, link_t* stackend)
{
    while (stackend > stack) {
        link_t nodep = *--stackend;
        inet_peer* node = *nodep;
        inet_peer* l = node->left;
        inet_peer* r = node->right;
        u32 lh = height(l), rh = height(r);
        if (lh > rh + 1) {
            inet_peer* ll = l->left;
            inet_peer* lr = l->right;
            if (height(ll) >= height(lr)) {
                node->left = lr;
                node->right = r;
                node->height = height(lr) + 1;
                l->left = ll;
                l->right = node;
                l->height = node->height + 1;
                rcu_assign_pointer(*nodep, l);
            } else {
                inet_peer* lrl = lr->left;
                inet_peer* lrr = lr->right;
                node->left = lrr;
                node->right = r;
                node->height = rh + 1;
                l->left = ll;
                l->right = lrl;
                l->height = rh + 1;
                lr->left = l;
                lr->right = node;
                lr->height = rh + 2;
                rcu_assign_pointer(*nodep, lr);
            }
        } else if (rh > lh + 1) {
            inet_peer* rr = r->right;
            inet_peer* rl = r->left;
            if (height(rr) >= height(rl)) {
                node->right = rl;
                node->left = l;
                node->height = height(rl) + 1;
                r->right = rr;
                r->left = node;
                r->height = node->height + 1;
                rcu_assign_pointer(*nodep, r);
            } else {
                inet_peer* rlr = rl->right;
                inet_peer* rll = rl->left;
                node->right = rll;
                node->left = l;
                node->height = lh + 1;
                r->right = rr;
                r->left = rlr;
                r->height = lh + 1;
                rl->right = r;
                rl->left = node;
                rl->height = lh + 2;
                rcu_assign_pointer(*nodep, rl);
            }
        } else {
            node->height = (lh > rh ? lh : rh) + 1;
        }
    }
}

void inetpeer_free_rcu(rcu_head* head) { kmem_cache_free(peer_cachep, container_of(head, inet_peer, rcu)); }

void unlink_from_pool(inet_peer* p, inet_peer_base* base, link_t* stack)
{
    link_t* stackptr;
    BUG_ON(lookup(&p->daddr, stack, &stackptr, base) != p);
    link_t* delp = stackptr - 1;  // *delp[0] == p
    if (p->left == peer_avl_empty) {
        rcu_assign_pointer(*delp[0], p->right);
        --stackptr;
    } else {
        // The largest entry below p on the left takes p's place.
        inet_peer* t = lookup_rightempty(p, &stackptr);
        BUG_ON(*stackptr[-1] != t);
        **--stackptr = t->left;
        t->left = p->left;
        t->right = p->right;
        t->height = p->height;
        rcu_assign_pointer(*delp[0], t);
        BUG_ON(delp[1] != &p->left);
        delp[1] = &t->left;
    }
    rebalance(stack, stackptr);
    base->total--;
    call_rcu_sched(&p->rcu, inetpeer_free_rcu);
}

// Collects idle entries on the path just looked up; returns how many.
int inet_peer_gc(inet_peer_base* base, link_t* stack, link_t* stackptr)
{
    u32 ttl;
    if (base->total >= inet_peer_threshold)
        ttl = 0;
    else
        ttl = inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / HZ * base->total / inet_peer_threshold * HZ;
    inet_peer* gchead = nullptr;
    stackptr--;  // the last link is the empty one
    while (stackptr > stack) {
        stackptr--;
        inet_peer* p = **stackptr;
        if (atomic_read(&p->refcnt) == 0) {
            smp_rmb();
            u32 delta = (u32)jiffies - p->dtime;
            if (delta >= ttl && atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
                p->gc_next = gchead;
                gchead = p;
            }
        }
    }
    int cnt = 0;
    while (inet_peer* p = gchead) {
        gchead = p->gc_next;
        cnt++;
        unlink_from_pool(p, base, stack);
    }
    return cnt;
}

void write_lock_tree(inet_peer_base* base)
{
    local_bh_disable();
    write_seqlock(&base->lock);
}

void write_unlock_tree(inet_peer_base* base)
{
    write_sequnlock(&base->lock);
    local_bh_enable();
}

void inetpeer_gc_worker(work_struct*)
{
    LIST_HEAD(list);
    spin_lock_bh(&gc_lock);
    list_splice_init(&gc_list, &list);
    spin_unlock_bh(&gc_lock);
    if (list_empty(&list))
        return;
    inet_peer *p, *n;
    list_for_each_entry_safe(p, n, &list, gc_list) {
        cond_resched();
        inet_peer** children[2] = {&p->left, &p->right};
        for (inet_peer** child : children) {
            if (*child != peer_avl_empty) {
                list_add_tail(&(*child)->gc_list, &list);
                *child = peer_avl_empty;
            }
        }
        n = list_entry(p->gc_list.next, inet_peer, gc_list);
        if (!atomic_read(&p->refcnt)) {
            list_del(&p->gc_list);
            kmem_cache_free(peer_cachep, p);
        }
    }
    if (list_empty(&list))
        return;
    spin_lock_bh(&gc_lock);
    list_splice(&list, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, GC_DELAY);
}

void inetpeer_inval_rcu(rcu_head* head)
{
    inet_peer* p = container_of(head, inet_peer, gc_rcu);
    spin_lock_bh(&gc_lock);
    list_add_tail(&p->gc_list, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, GC_DELAY);
}

void flush_check(inet_peer_base* base, int family)
{
    atomic_t* fp = seq_of(family);
    if (base->flush_gen != atomic_read(fp)) {
        inetpeer_invalidate_tree(base);
        base->flush_gen = atomic_read(fp);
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
    INIT_DEFERRABLE_WORK(&gc_work, inetpeer_gc_worker);
    inet_peer_base_init(&inet4_peers);
}

void inet_peer_base_init(inet_peer_base* base)
{
    base->root = peer_avl_empty;
    seqlock_init(&base->lock);
    base->flush_gen = -1;
    base->total = 0;
}

inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr, int create)
{
    link_t stack[PEER_MAXDEPTH];
    link_t* stackptr;
    flush_check(base, daddr->family);

    rcu_read_lock();
    unsigned int sequence = read_seqbegin(&base->lock);
    inet_peer* p = lookup_rcu(daddr, base);
    bool invalidated = read_seqretry(&base->lock, sequence);
    rcu_read_unlock();
    if (p)
        return p;
    if (!create && !invalidated)
        return nullptr;

    write_lock_tree(base);
    int gccnt = 0;
    for (;;) {
        p = lookup(daddr, stack, &stackptr, base);
        if (p != peer_avl_empty) {
            atomic_inc(&p->refcnt);
            write_unlock_tree(base);
            return p;
        }
        if (gccnt)
            break;
        gccnt = inet_peer_gc(base, stack, stackptr);
        if (!gccnt || !create)
            break;
    }
    p = create ? static_cast<inet_peer*>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC)) : nullptr;
    if (p) {
        p->daddr = *daddr;
        atomic_set(&p->refcnt, 1);
        atomic_set(&p->rid, 0);
        atomic_set(&p->id_counter, initial_id(daddr));
        for (u32& m : p->metrics)
            m = 0;
        p->metrics[0] = INETPEER_METRICS_NEW;
        p->tokens = 0;
        // The bucket starts as if drained long ago: full.
        p->token_time = (u32)jiffies - 60 * HZ;
        p->dtime = (u32)jiffies;
        INIT_LIST_HEAD(&p->gc_list);
        p->height = 1;
        p->left = p->right = peer_avl_empty;
        rcu_assign_pointer(**--stackptr, p);
        rebalance(stack, stackptr);
        base->total++;
    }
    write_unlock_tree(base);
    return p;
}

void inet_putpeer(inet_peer* p)
{
    p->dtime = (u32)jiffies;
    smp_mb();
    atomic_dec(&p->refcnt);
}

bool inet_peer_xrlim_allow(inet_peer* peer, int timeout)
{
    if (!peer)
        return true;
    u32 now = (u32)jiffies;
    u32 token = peer->tokens + (now - peer->token_time);
    peer->token_time = now;
    if (token > XRLIM_BURST_FACTOR * (u32)timeout)
        token = XRLIM_BURST_FACTOR * timeout;
    bool rc = false;
    if (token >= (u32)timeout) {
        token -= timeout;
        rc = true;
    }
    peer->tokens = token;
    return rc;
}

void inetpeer_invalidate_tree(inet_peer_base* base)
{
    write_lock_tree(base);
    inet_peer* root = base->root;
    if (root != peer_avl_empty) {
        rcu_assign_pointer(base->root, peer_avl_empty);
        base->total = 0;
        call_rcu_sched(&root->gc_rcu, inetpeer_inval_rcu);
    }
    write_unlock_tree(base);
}

void inetpeer_invalidate_family(int family) { atomic_inc(seq_of(family)); }

}  // extern "C"
