// The number of queues a device uses out of those it allocated, and the
// transmit steering maps that pin the packets sent on a CPU to some of its
// transmit queues.
#include <drelm/cpumask.h>
#include <drelm/jhash.h>
#include <drelm/mutex.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <net/flow_keys.h>
#include <net/sock.h>

#include "dev_internal.h"

namespace {

DEFINE_MUTEX(xps_map_mutex);

constexpr unsigned int TC_MAX_PRIO = 15;

xps_map* cpu_map(xps_dev_maps* maps, int cpu) { return maps ? rcu_dereference_protected(maps->cpu_map[cpu], 1) : nullptr; }

// Takes index out of the CPU's map; returns the map if the CPU still has one.
xps_map* remove_xps_queue(xps_dev_maps* dev_maps, int cpu, u16 index)
{
    xps_map* map = cpu_map(dev_maps, cpu);
    for (unsigned int pos = 0; map && pos < map->len; pos++) {
        if (map->queues[pos] != index)
            continue;
        if (map->len > 1) {
            map->queues[pos] = map->queues[--map->len];
        } else {
            RCU_INIT_POINTER(dev_maps->cpu_map[cpu], nullptr);
            kfree_rcu(map, rcu);
            map = nullptr;
        }
        break;
    }
    return map;
}

// The CPU's map if it already holds index or has room for it, else a copy
// with twice the room (the first map has room for 8).
xps_map* expand_xps_map(xps_map* map, u16 index)
{
    unsigned int alloc_len = XPS_MIN_MAP_ALLOC;
    unsigned int pos = 0;
    for (; map && pos < map->len; pos++)
        if (map->queues[pos] == index)
            return map;
    if (map) {
        if (pos < map->alloc_len)
            return map;
        alloc_len = map->alloc_len * 2;
    }
    auto* new_map = static_cast<xps_map*>(kzalloc(XPS_MAP_SIZE(alloc_len), GFP_KERNEL));
    if (!new_map)
        return nullptr;
    for (unsigned int i = 0; i < pos; i++)
        new_map->queues[i] = map->queues[i];
    new_map->alloc_len = alloc_len;
    new_map->len = pos;
    return new_map;
}

// Traffic classes whose queue range no longer fits are given up.
void netif_setup_tc(net_device* dev, unsigned int txq)
{
    netdev_tc_txq* tc = &dev->tc_to_txq[0];
    if (tc->offset + tc->count > txq) {
        printk(KERN_WARNING "Number of in use tx queues changed invalidating tc mappings. Priority traffic "
                            "classification disabled!\n");
        dev->num_tc = 0;
        return;
    }
    for (unsigned int i = 1; i <= TC_MAX_PRIO; i++) {
        int q = dev->prio_tc_map[i];
        tc = &dev->tc_to_txq[q];
        if (tc->offset + tc->count > txq) {
            printk(KERN_WARNING "Number of in use tx queues changed. Priority %i to tc mapping %i is no longer "
                                "valid. Setting map to 0\n",
                   i, q);
            dev->prio_tc_map[i] = 0;
        }
    }
}

void qdisc_reset_all_tx_gt(net_device* dev, unsigned int i)
{
    for (; i < dev->num_tx_queues; i++) {
        Qdisc* qdisc = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (qdisc) {
            spin_lock_bh(qdisc_lock(qdisc));
            qdisc_reset(qdisc);
            spin_unlock_bh(qdisc_lock(qdisc));
        }
    }
}

}  // namespace

extern "C" {

int netif_set_real_num_tx_queues(net_device* dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    if (dev->reg_state == DEVREG_REGISTERED || dev->reg_state == DEVREG_UNREGISTERING) {
        ASSERT_RTNL();
        int rc = netdev_queue_update_kobjects(dev, dev->real_num_tx_queues, txq);
        if (rc)
            return rc;
        if (dev->num_tc)
            netif_setup_tc(dev, txq);
        if (txq < dev->real_num_tx_queues) {
            qdisc_reset_all_tx_gt(dev, txq);
            netif_reset_xps_queues_gt(dev, txq);
        }
    }
    dev->real_num_tx_queues = txq;
    return 0;
}

int netif_set_real_num_rx_queues(net_device* dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    if (dev->reg_state == DEVREG_REGISTERED) {
        ASSERT_RTNL();
        int rc = net_rx_queue_update_kobjects(dev, dev->real_num_rx_queues, rxq);
        if (rc)
            return rc;
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}

int netif_get_num_default_rss_queues(void) { return min_t(int, 8, num_online_cpus()); }

void netif_reset_xps_queues_gt(net_device* dev, u16 index)
{
    mutex_lock(&xps_map_mutex);
    xps_dev_maps* dev_maps = rcu_dereference_protected(dev->xps_maps, 1);
    if (dev_maps) {
        bool active = false;
        int cpu;
        for_each_possible_cpu(cpu) {
            unsigned int i;
            for (i = index; i < dev->num_tx_queues; i++)
                if (!remove_xps_queue(dev_maps, cpu, i))
                    break;
            if (i == dev->num_tx_queues)
                active = true;
        }
        if (!active) {
            RCU_INIT_POINTER(dev->xps_maps, nullptr);
            kfree_rcu(dev_maps, rcu);
        }
    }
    mutex_unlock(&xps_map_mutex);
}

int netif_set_xps_queue(net_device* dev, const cpumask* mask, u16 index)
{
    const size_t maps_sz = max_t(size_t, sizeof(xps_dev_maps) + nr_cpu_ids * sizeof(xps_map*), 32);
    xps_dev_maps* new_dev_maps = nullptr;
    xps_map* map;
    bool active = false;
    int cpu;

    mutex_lock(&xps_map_mutex);
    xps_dev_maps* dev_maps = rcu_dereference_protected(dev->xps_maps, 1);

    for_each_online_cpu(cpu) {
        if (!cpumask_test_cpu(cpu, mask))
            continue;
        if (!new_dev_maps)
            new_dev_maps = static_cast<xps_dev_maps*>(kzalloc(maps_sz, GFP_KERNEL));
        if (!new_dev_maps) {
            mutex_unlock(&xps_map_mutex);
            return -ENOMEM;
        }
        map = expand_xps_map(cpu_map(dev_maps, cpu), index);
        if (!map)
            goto error;
        RCU_INIT_POINTER(new_dev_maps->cpu_map[cpu], map);
    }

    if (new_dev_maps) {
        for_each_possible_cpu(cpu) {
            if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) {
                map = new_dev_maps->cpu_map[cpu];
                unsigned int pos = 0;
                while (pos < map->len && map->queues[pos] != index)
                    pos++;
                if (pos == map->len) {
                    map->queues[pos] = index;
                    smp_wmb();
                    map->len++;
                }
            } else if (dev_maps) {
                RCU_INIT_POINTER(new_dev_maps->cpu_map[cpu], cpu_map(dev_maps, cpu));
            }
        }
        rcu_assign_pointer(dev->xps_maps, new_dev_maps);
        if (dev_maps) {
            for_each_possible_cpu(cpu) {
                map = cpu_map(dev_maps, cpu);
                if (map && map != new_dev_maps->cpu_map[cpu])
                    kfree_rcu(map, rcu);
            }
            kfree_rcu(dev_maps, rcu);
        }
        dev_maps = new_dev_maps;
        active = true;
    }

    if (dev_maps) {
        for_each_possible_cpu(cpu) {
            if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu))
                continue;
            if (remove_xps_queue(dev_maps, cpu, index))
                active = true;
        }
        if (!active) {
            RCU_INIT_POINTER(dev->xps_maps, nullptr);
            kfree_rcu(dev_maps, rcu);
        }
    }
    mutex_unlock(&xps_map_mutex);
    return 0;

error:
    for_each_possible_cpu(cpu) {
        xps_map* new_map = new_dev_maps->cpu_map[cpu];
        if (new_map && new_map != cpu_map(dev_maps, cpu))
            kfree(new_map);
    }
    mutex_unlock(&xps_map_mutex);
    kfree(new_dev_maps);
    return -ENOMEM;
}

// The queue the current CPU's steering map picks for skb, or -1.
int get_xps_queue(net_device* dev, sk_buff* skb)
{
    int queue_index = -1;
    rcu_read_lock();
    xps_dev_maps* dev_maps = rcu_dereference(dev->xps_maps);
    if (dev_maps) {
        xps_map* map = rcu_dereference(dev_maps->cpu_map[raw_smp_processor_id()]);
        if (map && map->len) {
            if (map->len == 1) {
                queue_index = map->queues[0];
            } else {
                u32 hash = skb->sk && skb->sk->sk_hash ? skb->sk->sk_hash : (u32)(skb->protocol ^ skb->rxhash);
                hash = jhash_1word(hash, hashrnd);
                queue_index = map->queues[((u64)hash * map->len) >> 32];
            }
            if (queue_index >= (int)dev->real_num_tx_queues)
                queue_index = -1;
        }
    }
    rcu_read_unlock();
    return queue_index;
}

}  // extern "C"
