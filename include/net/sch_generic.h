// Queueing disciplines: the record every transmit queue's discipline is, the
// type record behind it, and the built-in disciplines every device gets.
#pragma once

#include <drelm/netdevice.h>
#include <drelm/skbuff.h>
#include <net/gen_stats.h>

extern "C" {
struct Qdisc_ops;
struct Qdisc_class_ops;

// Flags of a discipline.
#define TCQ_F_BUILTIN 0x1
#define TCQ_F_CAN_BYPASS 0x4
#define TCQ_F_MQROOT 0x8
#define TCQ_F_ONETXQUEUE 0x10

// A handle's major number in the upper half, its minor in the lower.
#define TC_H_MAJ_MASK 0xFFFF0000u
#define TC_H_MIN_MASK 0x0000FFFFu
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_ROOT 0xFFFFFFFFu

struct alignas(64) Qdisc {
    int (*enqueue)(sk_buff* skb, Qdisc* q);
    sk_buff* (*dequeue)(Qdisc* q);
    unsigned int flags;
    int padded;
    const Qdisc_ops* ops;
    u32 handle;
    u32 parent;
    atomic_t refcnt;
    gnet_stats_rate_est rate_est;
    netdev_queue* dev_queue;
    Qdisc* next_sched;
    sk_buff* gso_skb;
    unsigned long state;
    sk_buff_head q;
    gnet_stats_basic_packed bstats;
    unsigned int running;
    gnet_stats_queue qstats;
    rcu_head rcu;
    spinlock_t busylock;
};

struct Qdisc_ops {
    Qdisc_ops* next;
    const Qdisc_class_ops* cl_ops;
    char id[16];
    int priv_size;
    int (*enqueue)(sk_buff*, Qdisc*);
    sk_buff* (*dequeue)(Qdisc*);
    sk_buff* (*peek)(Qdisc*);
    unsigned int (*drop)(Qdisc*);
    int (*init)(Qdisc*, nlattr* arg);
    void (*reset)(Qdisc*);
    void (*destroy)(Qdisc*);
    int (*change)(Qdisc*, nlattr* arg);
    void (*attach)(Qdisc*);
    int (*dump)(Qdisc*, sk_buff*);
    int (*dump_stats)(Qdisc*, gnet_dump*);
    void* owner;
};
static_assert(sizeof(Qdisc_ops) == 16 * sizeof(void*) + 12);

// The traffic-control message header a class is described by.
struct tcmsg {
    u8 tcm_family;
    u8 tcm__pad1;
    u16 tcm__pad2;
    s32 tcm_ifindex;
    u32 tcm_handle;
    u32 tcm_parent;
    u32 tcm_info;
};

struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(Qdisc*, unsigned long cl, qdisc_walker*);
};

struct Qdisc_class_ops {
    netdev_queue* (*select_queue)(Qdisc*, tcmsg*);
    int (*graft)(Qdisc*, unsigned long cl, Qdisc* nw, Qdisc** old);
    Qdisc* (*leaf)(Qdisc*, unsigned long cl);
    void* qlen_notify;
    unsigned long (*get)(Qdisc*, u32 classid);
    void (*put)(Qdisc*, unsigned long);
    void* change;
    void* del;
    void (*walk)(Qdisc*, qdisc_walker* arg);
    void* tcf_chain;
    void* bind_tcf;
    void* unbind_tcf;
    int (*dump)(Qdisc*, unsigned long, sk_buff* skb, tcmsg*);
    int (*dump_stats)(Qdisc*, unsigned long, gnet_dump*);
};
static_assert(sizeof(Qdisc_class_ops) == 14 * sizeof(void*));

// A rate turned into the time a transfer of n bytes takes:
// nanoseconds = (n * mult) >> shift.
struct psched_ratecfg {
    u64 rate_bps;
    u32 mult;
    u32 shift;
};

extern Qdisc noop_qdisc;
extern Qdisc noqueue_qdisc;
extern const Qdisc_ops pfifo_fast_ops;
extern const Qdisc_ops mq_qdisc_ops;

void* qdisc_priv(Qdisc* q);
const char* qdisc_kind(const Qdisc* q);
Qdisc* qdisc_alloc(netdev_queue* dev_queue, const Qdisc_ops* ops);
Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parent);
void qdisc_destroy(Qdisc* q);
Qdisc* dev_graft_qdisc(netdev_queue* dev_queue, Qdisc* qdisc);
void psched_ratecfg_precompute(psched_ratecfg* r, u32 rate);
unsigned long dev_trans_start(net_device* dev);
}
