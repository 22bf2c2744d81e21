// What the device layer's files share among themselves.
#pragma once

#include <net/rtnetlink.h>

#include <drelm/netdevice.h>
#include <drelm/printk.h>
#include <drelm/percpu.h>
#include <asm/traps.h>

// The device layer's assertions name the layer, not the file they are in.
#undef ASSERT_RTNL
#define ASSERT_RTNL()                                                                                    \
    do {                                                                                                 \
        if (!rtnl_is_locked()) {                                                                         \
            printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", "/usr/src/kernel/net/core/dev", __LINE__); \
            dump_stack();                                                                                \
        }                                                                                                \
    } while (0)

extern "C" {
extern int dev_boot_phase;

inline bool netif_needs_gso(const sk_buff* skb, u64 features)
{
    return skb_shinfo(skb)->gso_size && (skb->ip_summed != CHECKSUM_PARTIAL || !skb_gso_ok(skb, features));
}

DECLARE_PER_CPU_ALIGNED(softnet_data, softnet_data_pcpu);

softnet_data* __this_cpu_ptr_softnet(void);
bool ptype_all_empty(void);
list_head* ptype_all_list(void);
#define PTYPE_HASH_SIZE 16
list_head* ptype_base_list(int hash);
void dev_rx_init(void);
void dev_tx_init(void);
void flush_backlog(void* dev);
void dev_init_scheduler(net_device* dev);
void dev_shutdown(net_device* dev);
void dev_activate(net_device* dev);
void dev_deactivate(net_device* dev);
void dev_deactivate_many(list_head* head);
int __dev_open(net_device* dev);
int __dev_close(net_device* dev);
void rollback_registered_many(list_head* head);
void qdisc_run(Qdisc* q);
bool qdisc_run_begin(Qdisc* q);
void qdisc_run_end(Qdisc* q);
spinlock_t* qdisc_lock(Qdisc* q);
void qdisc_reset(Qdisc* q);
int qdisc_enqueue_root(sk_buff* skb, Qdisc* q);
bool qdisc_deactivated(Qdisc* q);
bool qdisc_can_bypass(Qdisc* q);
unsigned int qdisc_qlen(Qdisc* q);
bool sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock_t* root_lock);
void qdisc_bstats_update(Qdisc* q, const sk_buff* skb);
void dev_watchdog_up(net_device* dev);
bool qdisc_has_enqueue(Qdisc* q);
void qdisc_clear_sched(Qdisc* q);
Qdisc** qdisc_next_sched(Qdisc* q);
bool qdisc_test_and_set_sched(Qdisc* q);
bool qdisc_is_running(Qdisc* q);
spinlock_t* qdisc_busylock(Qdisc* q);
}

