// The receive path: per-CPU backlogs fed by netif_rx, NAPI contexts polled
// by the receive softirq within a budget and a time limit, and delivery of
// each frame to the catch-all taps, a stacked device's hook and the
// handlers registered for its protocol.
#include <drelm/errno.h>
#include <drelm/interrupt.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/rculist.h>
#include <drelm/smp.h>
#include <drelm/byteorder.h>
#include <asm/traps.h>
#include <net/flow_keys.h>
#include <net/rtnetlink.h>

#include "dev_internal.h"

extern "C" {
int weight_p = 64;
int netdev_budget = 300;
int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
DEFINE_PER_CPU_ALIGNED(softnet_data, softnet_data_pcpu);
}

namespace {

DEFINE_SPINLOCK(ptype_lock);
list_head ptype_base[PTYPE_HASH_SIZE];
LIST_HEAD(ptype_all);

list_head* ptype_head(const packet_type* pt)
{
    if (pt->type == htons(ETH_P_ALL))
        return &ptype_all;
    return &ptype_base[ntohs(pt->type) & 15];
}

void net_timestamp_check(bool check, sk_buff* skb)
{
    if (!skb->tstamp.tv64 && net_timestamp_wanted() && check)
        __net_timestamp(skb);
}

void ____napi_schedule(softnet_data* sd, napi_struct* napi)
{
    list_add_tail(&napi->poll_list, &sd->poll_list);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

softnet_data* softnet_of(unsigned int cpu) { return &per_cpu(softnet_data_pcpu, cpu); }

// Switches a flow's entry to a processor, remembering how far that
// processor's backlog had got, so that the flow moves again only once its
// frames there are all gone.
rps_dev_flow* set_rps_cpu(rps_dev_flow* rflow, u16 next_cpu)
{
    if (next_cpu != RPS_NO_CPU)
        rflow->last_qtail = softnet_of(next_cpu)->input_queue_head;
    rflow->cpu = next_cpu;
    return rflow;
}

// The processor whose backlog takes skb under the receive queue's
// steering, or -1.
int get_rps_cpu(net_device* dev, sk_buff* skb, rps_dev_flow** rflowp)
{
    netdev_rx_queue* rxqueue = dev->_rx;
    if (skb->queue_mapping) {
        u16 index = skb->queue_mapping - 1;
        if (index >= dev->real_num_rx_queues) {
            static bool warned;
            if (dev->real_num_rx_queues > 1 && !warned) {
                warned = true;
                WARN(1, "%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index,
                     dev->real_num_rx_queues);
            }
            return -1;
        }
        rxqueue += index;
    }
    rps_map* map = rcu_dereference(rxqueue->rps_map);
    rps_dev_flow_table* flow_table = rcu_dereference(rxqueue->rps_flow_table);
    if (map && map->len == 1 && !flow_table) {
        int tcpu = map->cpus[0];
        return cpu_online(tcpu) ? tcpu : -1;
    }
    if (!map && !flow_table)
        return -1;

    skb_reset_network_header(skb);
    if (!skb->l4_rxhash)
        __skb_get_rxhash(skb);
    u32 hash = skb->rxhash;
    if (!hash)
        return -1;

    rps_sock_flow_table* sock_flow_table = rcu_dereference(rps_sock_flow_table_ptr);
    if (flow_table && sock_flow_table) {
        rps_dev_flow* rflow = &flow_table->flows[hash & flow_table->mask];
        u16 tcpu = rflow->cpu;
        u16 next_cpu = sock_flow_table->ents[hash & sock_flow_table->mask];
        if (tcpu != next_cpu &&
            (tcpu == RPS_NO_CPU || !cpu_online(tcpu) ||
             int(softnet_of(tcpu)->input_queue_head - rflow->last_qtail) >= 0)) {
            tcpu = next_cpu;
            rflow = set_rps_cpu(rflow, next_cpu);
        }
        if (tcpu != RPS_NO_CPU && cpu_online(tcpu)) {
            *rflowp = rflow;
            return tcpu;
        }
    }
    if (map) {
        u16 tcpu = map->cpus[(u64(hash) * map->len) >> 32];
        if (cpu_online(tcpu))
            return tcpu;
    }
    return -1;
}

// A remote backlog is woken at the end of this processor's softirq run,
// with one call per processor.
bool rps_ipi_queued(softnet_data* sd)
{
    softnet_data* mysd = __this_cpu_ptr_softnet();
    if (sd == mysd)
        return false;
    sd->rps_ipi_next = mysd->rps_ipi_list;
    mysd->rps_ipi_list = sd;
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    return true;
}

// Sends the queued wake-ups and enables interrupts; entered with them off.
void net_rps_action_and_irq_enable(softnet_data* sd)
{
    softnet_data* remsd = sd->rps_ipi_list;
    sd->rps_ipi_list = nullptr;
    local_irq_enable();
    while (remsd) {
        softnet_data* next = remsd->rps_ipi_next;
        if (cpu_online(remsd->cpu))
            __smp_call_function_single(remsd->cpu, &remsd->csd, 0);
        remsd = next;
    }
}

int enqueue_to_backlog(sk_buff* skb, int cpu, unsigned int* qtail)
{
    softnet_data* sd = &per_cpu(softnet_data_pcpu, cpu);
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&sd->input_pkt_queue.lock);
    if (skb_queue_len(&sd->input_pkt_queue) <= (unsigned int)netdev_max_backlog) {
        if (!skb_queue_len(&sd->input_pkt_queue) && !__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state) &&
            !rps_ipi_queued(sd))
            ____napi_schedule(sd, &sd->backlog);
        __skb_queue_tail(&sd->input_pkt_queue, skb);
        sd->input_queue_tail++;
        if (qtail)
            *qtail = sd->input_queue_tail;
        spin_unlock(&sd->input_pkt_queue.lock);
        local_irq_restore(flags);
        return NET_RX_SUCCESS;
    }
    sd->dropped++;
    spin_unlock(&sd->input_pkt_queue.lock);
    local_irq_restore(flags);
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

inline int deliver_skb(sk_buff* skb, packet_type* pt_prev, net_device* orig_dev)
{
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))
        return -ENOMEM;
    atomic_inc(&skb->users);
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

int __netif_receive_skb_core(sk_buff* skb, bool pfmemalloc)
{
    packet_type *ptype, *pt_prev = nullptr;
    rx_handler_result (*rx_handler)(sk_buff**);
    net_device* orig_dev;
    bool deliver_exact = false;
    int ret = NET_RX_DROP;
    u16 type;

    net_timestamp_check(!netdev_tstamp_prequeue, skb);
    orig_dev = skb->dev;
    skb_reset_network_header(skb);
    if (!skb->transport_header)
        skb_reset_transport_header(skb);
    skb->mac_len = skb->network_header - skb->mac_header;

    rcu_read_lock();
another_round:
    skb->skb_iif = skb->dev->ifindex;
    __this_cpu_ptr_softnet()->processed++;

    if (!pfmemalloc) {
        list_for_each_entry_rcu(ptype, &ptype_all, list) {
            if (!ptype->dev || ptype->dev == skb->dev) {
                if (pt_prev)
                    ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = ptype;
            }
        }
    }
    if (pfmemalloc && skb->protocol != htons(ETH_P_IP) && skb->protocol != htons(ETH_P_ARP) &&
        skb->protocol != htons(ETH_P_IPV6) && skb->protocol != htons(ETH_P_8021Q))
        goto drop;
    if (skb->vlan_tci & 0x1000) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        if (skb->vlan_tci & 0xfff)
            skb->pkt_type = PACKET_OTHERHOST;
    }
    rx_handler = rcu_dereference(skb->dev->rx_handler);
    if (rx_handler) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            ret = NET_RX_SUCCESS;
            goto unlock;
        case RX_HANDLER_ANOTHER:
            goto another_round;
        case RX_HANDLER_EXACT:
            deliver_exact = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            BUG();
        }
    }
    if ((skb->vlan_tci & 0x1000) && (skb->vlan_tci & 0xfff))
        skb->pkt_type = PACKET_OTHERHOST;

    type = skb->protocol;
    list_for_each_entry_rcu(ptype, &ptype_base[ntohs(type) & 15], list) {
        if (ptype->type == type &&
            ((!ptype->dev && !deliver_exact) || ptype->dev == skb->dev || ptype->dev == orig_dev)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
    }
    if (pt_prev) {
        if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))
            goto drop;
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    } else {
    drop:
        atomic_inc(&skb->dev->rx_dropped);
        kfree_skb(skb);
        ret = NET_RX_DROP;
    }
unlock:
    rcu_read_unlock();
    return ret;
}

int __netif_receive_skb(sk_buff* skb)
{
    // No socket of this system uses the emergency reserves, so no frame is
    // received on their account.
    return __netif_receive_skb_core(skb, false);
}

int process_backlog(napi_struct* napi, int quota)
{
    int work = 0;
    softnet_data* sd = container_of(napi, softnet_data, backlog);
    if (sd->rps_ipi_list) {
        local_irq_disable();
        net_rps_action_and_irq_enable(sd);
    }
    napi->weight = weight_p;
    local_irq_disable();
    for (;;) {
        sk_buff* skb;
        while ((skb = __skb_dequeue(&sd->process_queue))) {
            local_irq_enable();
            __netif_receive_skb(skb);
            local_irq_disable();
            sd->input_queue_head++;
            if (++work >= quota) {
                local_irq_enable();
                return work;
            }
        }
        spin_lock(&sd->input_pkt_queue.lock);
        unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
        if (qlen)
            skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
        if (qlen < (unsigned int)(quota - work)) {
            list_del(&napi->poll_list);
            napi->state = 0;
            quota = work + qlen;
        }
        spin_unlock(&sd->input_pkt_queue.lock);
        if (!qlen)
            break;
    }
    local_irq_enable();
    return work;
}

void net_rx_action(softirq_action*)
{
    softnet_data* sd = __this_cpu_ptr_softnet();
    unsigned long time_limit = jiffies + 2;
    int budget = netdev_budget;
    local_irq_disable();
    while (!list_empty(&sd->poll_list)) {
        if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
            sd->time_squeeze++;
            __raise_softirq_irqoff(NET_RX_SOFTIRQ);
            break;
        }
        local_irq_enable();
        napi_struct* n = list_first_entry(&sd->poll_list, napi_struct, poll_list);
        bool locked = n->dev && n->dev->npinfo;
        if (locked) {
            spin_lock(&n->poll_lock);
            n->poll_owner = smp_processor_id();
        }
        int weight = n->weight;
        int work = 0;
        if (test_bit(NAPI_STATE_SCHED, &n->state))
            work = n->poll(n, weight);
        WARN_ON_ONCE(work > weight);
        budget -= work;
        local_irq_disable();
        if (unlikely(work == weight)) {
            if (unlikely(napi_disable_pending(n))) {
                local_irq_enable();
                napi_complete(n);
                local_irq_disable();
            } else {
                if (n->gro_list) {
                    // Packets held since an earlier tick are delivered now.
                    local_irq_enable();
                    napi_gro_flush(n, true);
                    local_irq_disable();
                }
                list_move_tail(&n->poll_list, &sd->poll_list);
            }
        }
        if (locked) {
            n->poll_owner = -1;
            spin_unlock(&n->poll_lock);
        }
    }
    net_rps_action_and_irq_enable(sd);
}

void rps_trigger_softirq(void* data)
{
    auto* sd = static_cast<softnet_data*>(data);
    ____napi_schedule(sd, &sd->backlog);
    sd->received_rps++;
}

}  // namespace

extern "C" {

softnet_data* __this_cpu_ptr_softnet(void) { return &per_cpu(softnet_data_pcpu, smp_processor_id()); }

void dev_add_pack(packet_type* pt)
{
    spin_lock(&ptype_lock);
    list_add_rcu(&pt->list, ptype_head(pt));
    spin_unlock(&ptype_lock);
}

void __dev_remove_pack(packet_type* pt)
{
    list_head* head = ptype_head(pt);
    spin_lock(&ptype_lock);
    packet_type* p1;
    list_for_each_entry(p1, head, list) {
        if (p1 == pt) {
            list_del_rcu(&pt->list);
            spin_unlock(&ptype_lock);
            return;
        }
    }
    spin_unlock(&ptype_lock);
    printk(KERN_WARNING "dev_remove_pack: %p not found\n", pt);
}

void dev_remove_pack(packet_type* pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

bool ptype_all_empty(void) { return list_empty(&ptype_all); }
list_head* ptype_all_list(void) { return &ptype_all; }
list_head* ptype_base_list(int hash) { return &ptype_base[hash]; }

int netif_rx(sk_buff* skb)
{
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    if (atomic_read(&rps_needed)) {
        rps_dev_flow voidflow, *rflow = &voidflow;
        rcu_read_lock();
        int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu < 0)
            cpu = smp_processor_id();
        int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
        rcu_read_unlock();
        return ret;
    }
    return enqueue_to_backlog(skb, smp_processor_id(), nullptr);
}

int netif_rx_ni(sk_buff* skb)
{
    preempt_disable();
    int err = netif_rx(skb);
    if (local_softirq_pending())
        do_softirq();
    preempt_enable();
    return err;
}

int netif_receive_skb(sk_buff* skb)
{
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    if (atomic_read(&rps_needed)) {
        rps_dev_flow voidflow, *rflow = &voidflow;
        rcu_read_lock();
        int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu >= 0) {
            int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
            rcu_read_unlock();
            return ret;
        }
        rcu_read_unlock();
    }
    return __netif_receive_skb(skb);
}

bool rps_may_expire_flow(net_device* dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
    netdev_rx_queue* rxqueue = dev->_rx + rxq_index;
    bool expire = true;
    rcu_read_lock();
    rps_dev_flow_table* flow_table = rcu_dereference(rxqueue->rps_flow_table);
    if (flow_table && flow_id <= flow_table->mask) {
        rps_dev_flow* rflow = &flow_table->flows[flow_id];
        unsigned int cpu = ACCESS_ONCE(rflow->cpu);
        if (rflow->filter == filter_id && cpu != RPS_NO_CPU &&
            int(softnet_of(cpu)->input_queue_head - rflow->last_qtail) < int(10 * flow_table->mask))
            expire = false;
    }
    rcu_read_unlock();
    return expire;
}

void __napi_schedule(napi_struct* n)
{
    unsigned long flags;
    local_irq_save(flags);
    ____napi_schedule(__this_cpu_ptr_softnet(), n);
    local_irq_restore(flags);
}

void __napi_complete(napi_struct* n)
{
    BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    BUG_ON(n->gro_list);
    list_del(&n->poll_list);
    smp_mb();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_complete(napi_struct* n)
{
    if (unlikely(test_bit(NAPI_STATE_NPSVC, &n->state)))
        return;
    napi_gro_flush(n, false);
    unsigned long flags;
    local_irq_save(flags);
    __napi_complete(n);
    local_irq_restore(flags);
}

void napi_disable(napi_struct* n)
{
    set_bit(NAPI_STATE_DISABLE, &n->state);
    while (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
        msleep(1);
    clear_bit(NAPI_STATE_DISABLE, &n->state);
}

void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight)
{
    INIT_LIST_HEAD(&napi->poll_list);
    napi->gro_count = 0;
    napi->gro_list = nullptr;
    napi->skb = nullptr;
    napi->poll = poll;
    napi->weight = weight;
    list_add(&napi->dev_list, &dev->napi_list);
    napi->dev = dev;
    spin_lock_init(&napi->poll_lock);
    napi->poll_owner = -1;
    set_bit(NAPI_STATE_SCHED, &napi->state);
}

void netif_napi_del(napi_struct* napi)
{
    list_del_init(&napi->dev_list);
    if (napi->skb)
        kfree_skb(napi->skb);
    napi->skb = nullptr;
    for (sk_buff* skb = napi->gro_list; skb;) {
        sk_buff* next = skb->next;
        skb->next = nullptr;
        kfree_skb(skb);
        skb = next;
    }
    napi->gro_list = nullptr;
    napi->gro_count = 0;
}

int netdev_rx_handler_register(net_device* dev, rx_handler_result (*rx_handler)(sk_buff**), void* data)
{
    ASSERT_RTNL();
    if (dev->rx_handler)
        return -EBUSY;
    rcu_assign_pointer(dev->rx_handler_data, data);
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(net_device* dev)
{
    ASSERT_RTNL();
    RCU_INIT_POINTER(dev->rx_handler, nullptr);
    synchronize_net();
    RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}

void netdev_rx_csum_fault(net_device* dev)
{
    if (net_ratelimit()) {
        printk(KERN_ERR "%s: hw csum failure\n", dev ? dev->name : "<unknown>");
        dump_stack();
    }
}

// Runs on every CPU when a device goes away: its frames leave the backlog.
void flush_backlog(void* arg)
{
    auto* dev = static_cast<net_device*>(arg);
    softnet_data* sd = __this_cpu_ptr_softnet();
    sk_buff *skb, *tmp;
    spin_lock(&sd->input_pkt_queue.lock);
    skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->input_pkt_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    spin_unlock(&sd->input_pkt_queue.lock);
    skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->process_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
}

void dev_rx_init(void)
{
    for (list_head& h : ptype_base)
        INIT_LIST_HEAD(&h);
    int cpu;
    for_each_possible_cpu(cpu) {
        softnet_data* sd = &per_cpu(softnet_data_pcpu, cpu);
        memset(sd, 0, sizeof(*sd));
        skb_queue_head_init(&sd->input_pkt_queue);
        skb_queue_head_init(&sd->process_queue);
        INIT_LIST_HEAD(&sd->poll_list);
        sd->output_queue = nullptr;
        sd->output_queue_tailp = &sd->output_queue;
        sd->cpu = cpu;
        INIT_LIST_HEAD(&sd->backlog.poll_list);
        sd->backlog.poll = process_backlog;
        sd->backlog.weight = weight_p;
        sd->backlog.poll_owner = -1;
        sd->csd.func = rps_trigger_softirq;
        sd->csd.info = sd;
    }
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
}

}  // extern "C"
