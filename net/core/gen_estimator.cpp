// Rate estimators: a byte/packet counter pair sampled every 0.25 s to 8 s,
// with exponentially weighted moving averages of both rates.  Estimators
// of one interval share a timer; a tree by counter address finds them for
// removal, and removal clears the counter pointer under a write lock so
// that the owner may go at once while the record waits for readers.
#include <net/gen_stats.h>
#include <drelm/bottom_half.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/rbtree.h>
#include <drelm/rculist.h>
#include <drelm/slab.h>
#include <drelm/timer.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

namespace {

struct gen_estimator {
    list_head list;
    gnet_stats_basic_packed* bstats;
    gnet_stats_rate_est* rate_est;
    spinlock_t* stats_lock;
    int ewma_log;
    u64 last_bytes;
    u64 avbps;
    u32 last_packets;
    u32 avpps;
    rcu_head rcu;
    rb_node node;
};

struct gen_estimator_head {
    timer_list timer;
    list_head list;
};

constexpr int EST_MAX_INTERVAL = 5;

gen_estimator_head elist[EST_MAX_INTERVAL + 1];
DEFINE_RWLOCK(est_lock);
rb_root est_root = RB_ROOT;
DEFINE_SPINLOCK(est_tree_lock);

unsigned long slot_period(int idx) { return (HZ / 4) << idx; }

void est_timer(unsigned long arg)
{
    int idx = int(arg);
    gen_estimator* e;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &elist[idx].list, list) {
        spin_lock(e->stats_lock);
        read_lock(&est_lock);
        if (e->bstats) {
            u64 nbytes = e->bstats->bytes;
            u32 npackets = e->bstats->packets;
            u64 brate = (nbytes - e->last_bytes) << (7 - idx);
            e->last_bytes = nbytes;
            e->avbps += (brate >> e->ewma_log) - (e->avbps >> e->ewma_log);
            e->rate_est->bps = u32((e->avbps + 0xF) >> 5);
            u32 rate = (npackets - e->last_packets) << (12 - idx);
            e->last_packets = npackets;
            e->avpps += (rate >> e->ewma_log) - (e->avpps >> e->ewma_log);
            e->rate_est->pps = (e->avpps + 0x1FF) >> 10;
        }
        read_unlock(&est_lock);
        spin_unlock(e->stats_lock);
    }
    if (!list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + slot_period(idx));
    rcu_read_unlock();
}

void gen_add_node(gen_estimator* est)
{
    rb_node** p = &est_root.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        gen_estimator* e = rb_entry(parent, gen_estimator, node);
        if (est->bstats > e->bstats)
            p = &parent->rb_right;
        else
            p = &parent->rb_left;
    }
    rb_link_node(&est->node, parent, p);
    rb_insert_color(&est->node, &est_root);
}

// Estimators of one counter pair with different rate records share a key,
// and rebalancing may put an equal key on either side: both are searched.
gen_estimator* gen_find_node_from(rb_node* p, const gnet_stats_basic_packed* bstats,
                                  const gnet_stats_rate_est* rate_est)
{
    while (p) {
        gen_estimator* e = rb_entry(p, gen_estimator, node);
        if (bstats > e->bstats) {
            p = p->rb_right;
        } else if (bstats < e->bstats) {
            p = p->rb_left;
        } else {
            if (rate_est == e->rate_est)
                return e;
            if (gen_estimator* found = gen_find_node_from(p->rb_left, bstats, rate_est))
                return found;
            p = p->rb_right;
        }
    }
    return nullptr;
}

gen_estimator* gen_find_node(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est* rate_est)
{
    return gen_find_node_from(est_root.rb_node, bstats, rate_est);
}

void est_free_rcu(rcu_head* head) { kfree(container_of(head, gen_estimator, rcu)); }

}  // namespace

extern "C" {

int gen_new_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock_t* stats_lock,
                      const nlattr* opt)
{
    struct tc_estimator {
        s8 interval;
        u8 ewma_log;
    };
    if (nla_len(opt) < int(sizeof(tc_estimator)))
        return -EINVAL;
    const auto* parm = static_cast<const tc_estimator*>(nla_data(opt));
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;
    auto* est = static_cast<gen_estimator*>(kzalloc(sizeof(gen_estimator), GFP_KERNEL));
    if (!est)
        return -ENOBUFS;
    int idx = parm->interval + 2;
    est->bstats = bstats;
    est->rate_est = rate_est;
    est->stats_lock = stats_lock;
    est->ewma_log = parm->ewma_log;
    est->last_bytes = bstats->bytes;
    est->avbps = u64(rate_est->bps) << 5;
    est->last_packets = bstats->packets;
    est->avpps = rate_est->pps << 10;

    spin_lock_bh(&est_tree_lock);
    if (!elist[idx].timer.function) {
        INIT_LIST_HEAD(&elist[idx].list);
        setup_timer(&elist[idx].timer, est_timer, idx);
    }
    if (list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + slot_period(idx));
    list_add_rcu(&est->list, &elist[idx].list);
    gen_add_node(est);
    spin_unlock_bh(&est_tree_lock);
    return 0;
}

void gen_kill_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est)
{
    spin_lock_bh(&est_tree_lock);
    while (gen_estimator* e = gen_find_node(bstats, rate_est)) {
        rb_erase(&e->node, &est_root);
        write_lock(&est_lock);
        e->bstats = nullptr;
        write_unlock(&est_lock);
        list_del_rcu(&e->list);
        call_rcu(&e->rcu, est_free_rcu);
    }
    spin_unlock_bh(&est_tree_lock);
}

int gen_replace_estimator(gnet_stats_basic_packed* bstats, gnet_stats_rate_est* rate_est, spinlock_t* stats_lock,
                          const nlattr* opt)
{
    gen_kill_estimator(bstats, rate_est);
    return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}

bool gen_estimator_active(const gnet_stats_basic_packed* bstats, const gnet_stats_rate_est* rate_est)
{
    ASSERT_RTNL();
    spin_lock_bh(&est_tree_lock);
    bool res = gen_find_node(bstats, rate_est) != nullptr;
    spin_unlock_bh(&est_tree_lock);
    return res;
}

}  // extern "C"
