// The "net" device class: every interface's device-model record is a
// member named after the interface, under its hardware parent, with a
// "queues" directory holding one directory per receive and transmit queue
// in use.
#include <drelm/bitmap.h>
#include <drelm/capability.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/jiffies.h>
#include <drelm/kobject.h>
#include <drelm/kstrtox.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysfs.h>
#include <drelm/vmalloc.h>

#include "dev_internal.h"

namespace {

// The interface's memory goes once the registry and every holder of the
// embedded device have let go.
void netdev_release(device* d)
{
    net_device* dev = to_net_dev(d);
    BUG_ON(dev->reg_state != DEVREG_RELEASED);
    kfree(dev->ifalias);
    kfree((char*)dev - dev->padded);
}

device_class net_class = {
    .name = "net",
    .dev_release = netdev_release,
};

// Receive queue files: the steering map and the flow table.
struct rx_queue_attribute {
    attribute attr;
    ssize_t (*show)(netdev_rx_queue* queue, char* buf);
    ssize_t (*store)(netdev_rx_queue* queue, const char* buf, size_t len);
};

netdev_rx_queue* to_rx_queue(kobject* kobj) { return container_of(kobj, netdev_rx_queue, kobj); }

ssize_t rx_queue_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* a = container_of(attr, rx_queue_attribute, attr);
    if (!a->show)
        return -EIO;
    return a->show(to_rx_queue(kobj), buf);
}

ssize_t rx_queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, rx_queue_attribute, attr);
    if (!a->store)
        return -EIO;
    return a->store(to_rx_queue(kobj), buf, count);
}

const sysfs_ops rx_queue_sysfs_ops = {
    .show = rx_queue_attr_show,
    .store = rx_queue_attr_store,
    .namespace_ = nullptr,
};

DEFINE_SPINLOCK(rps_map_lock);
DEFINE_SPINLOCK(rps_dev_flow_lock);

// A CPU mask as the queue files print it; -EINVAL when the page has no
// room left for the newline.
ssize_t show_cpumask(char* buf, const cpumask* mask)
{
    size_t len = bitmap_scnprintf(buf, PAGE_SIZE, cpumask_bits(mask), nr_cpu_ids);
    if (PAGE_SIZE - len < 3)
        return -EINVAL;
    len += sprintf(buf + len, "\n");
    return len;
}

ssize_t show_rps_map(netdev_rx_queue* queue, char* buf)
{
    cpumask mask = {};
    rcu_read_lock();
    if (rps_map* map = rcu_dereference(queue->rps_map))
        for (unsigned int i = 0; i < map->len; i++)
            cpumask_set_cpu(map->cpus[i], &mask);
    rcu_read_unlock();
    return show_cpumask(buf, &mask);
}

void rps_map_free_rcu(rcu_head* head) { kfree(container_of(head, rps_map, rcu)); }

ssize_t store_rps_map(netdev_rx_queue* queue, const char* buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    cpumask mask = {};
    int err = bitmap_parse(buf, len, cpumask_bits(&mask), nr_cpu_ids);
    if (err)
        return err;
    size_t size = RPS_MAP_SIZE(cpumask_weight(&mask));
    auto* map = static_cast<rps_map*>(kzalloc(size < SMP_CACHE_BYTES ? SMP_CACHE_BYTES : size, GFP_KERNEL));
    if (!map)
        return -ENOMEM;
    unsigned int n = 0;
    int cpu;
    for_each_cpu(cpu, &mask)
        if (cpu_online(cpu))
            map->cpus[n++] = cpu;
    if (n) {
        map->len = n;
    } else {
        kfree(map);
        map = nullptr;
    }
    spin_lock(&rps_map_lock);
    rps_map* old_map = rcu_dereference_protected(queue->rps_map, 1);
    rcu_assign_pointer(queue->rps_map, map);
    spin_unlock(&rps_map_lock);
    if (map)
        atomic_inc(&rps_needed);
    if (old_map) {
        call_rcu(&old_map->rcu, rps_map_free_rcu);
        atomic_dec(&rps_needed);
    }
    return len;
}

ssize_t show_rps_dev_flow_table_cnt(netdev_rx_queue* queue, char* buf)
{
    unsigned long val = 0;
    rcu_read_lock();
    if (rps_dev_flow_table* table = rcu_dereference(queue->rps_flow_table))
        val = (unsigned long)table->mask + 1;
    rcu_read_unlock();
    return sprintf(buf, "%lu\n", val);
}

void rps_dev_flow_table_release_work(work_struct* work)
{
    vfree(container_of(work, rps_dev_flow_table, free_work));
}

void rps_dev_flow_table_release(rcu_head* head)
{
    auto* table = container_of(head, rps_dev_flow_table, rcu);
    INIT_WORK(&table->free_work, rps_dev_flow_table_release_work);
    schedule_work(&table->free_work);
}

// Masks from here up would overflow the table size.
constexpr unsigned long RPS_FLOW_MASK_LIMIT = 0x1ffffffcUL;

ssize_t store_rps_dev_flow_table_cnt(netdev_rx_queue* queue, const char* buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    unsigned long count;
    int rc = kstrtoul(buf, 0, &count);
    if (rc < 0)
        return rc;
    rps_dev_flow_table* table = nullptr;
    if (count) {
        unsigned long mask = count - 1;
        for (unsigned int shift = 1; shift < 8 * sizeof(mask); shift <<= 1)
            mask |= mask >> shift;
        if (mask >= RPS_FLOW_MASK_LIMIT)
            return -EINVAL;
        table = static_cast<rps_dev_flow_table*>(vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1)));
        if (!table)
            return -ENOMEM;
        table->mask = mask;
        for (unsigned long i = 0; i <= mask; i++) {
            table->flows[i].cpu = RPS_NO_CPU;
            table->flows[i].filter = RPS_NO_FILTER;
            table->flows[i].last_qtail = 0;
        }
    }
    spin_lock(&rps_dev_flow_lock);
    rps_dev_flow_table* old_table =
        rcu_dereference_protected(queue->rps_flow_table, 1);
    rcu_assign_pointer(queue->rps_flow_table, table);
    spin_unlock(&rps_dev_flow_lock);
    if (old_table)
        call_rcu_sched(&old_table->rcu, rps_dev_flow_table_release);
    return len;
}

rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", S_IRUGO | S_IWUSR}, show_rps_map, store_rps_map};
rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
    {"rps_flow_cnt", S_IRUGO | S_IWUSR}, show_rps_dev_flow_table_cnt, store_rps_dev_flow_table_cnt};

attribute* rx_queue_default_attrs[] = {&rps_cpus_attribute.attr, &rps_dev_flow_table_cnt_attribute.attr, nullptr};

void rx_queue_release(kobject* kobj)
{
    netdev_rx_queue* queue = to_rx_queue(kobj);
    // The queue itself lives on with its device; only what it steers goes.
    if (rps_map* map = rcu_dereference_protected(queue->rps_map, 1)) {
        RCU_INIT_POINTER(queue->rps_map, nullptr);
        call_rcu(&map->rcu, rps_map_free_rcu);
        atomic_dec(&rps_needed);
    }
    if (rps_dev_flow_table* table = rcu_dereference_protected(queue->rps_flow_table, 1)) {
        RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
        call_rcu_sched(&table->rcu, rps_dev_flow_table_release);
    }
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_attrs = rx_queue_default_attrs,
};

// Transmit queue files.
struct netdev_queue_attribute {
    attribute attr;
    ssize_t (*show)(netdev_queue* queue, char* buf);
    ssize_t (*store)(netdev_queue* queue, const char* buf, size_t len);
};

netdev_queue* to_netdev_queue(kobject* kobj) { return container_of(kobj, netdev_queue, kobj); }

ssize_t netdev_queue_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* a = container_of(attr, netdev_queue_attribute, attr);
    if (!a->show)
        return -EIO;
    return a->show(to_netdev_queue(kobj), buf);
}

ssize_t netdev_queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* a = container_of(attr, netdev_queue_attribute, attr);
    if (!a->store)
        return -EIO;
    return a->store(to_netdev_queue(kobj), buf, count);
}

const sysfs_ops netdev_queue_sysfs_ops = {
    .show = netdev_queue_attr_show,
    .store = netdev_queue_attr_store,
    .namespace_ = nullptr,
};

ssize_t show_trans_timeout(netdev_queue* queue, char* buf)
{
    unsigned long flags;
    spin_lock_irqsave(&queue->xmit_lock, flags);
    unsigned long trans_timeout = queue->trans_timeout;
    spin_unlock_irqrestore(&queue->xmit_lock, flags);
    return sprintf(buf, "%lu", trans_timeout);
}

unsigned int get_netdev_queue_index(netdev_queue* queue)
{
    net_device* dev = queue->dev;
    BUG_ON(queue < dev->_tx || queue >= dev->_tx + dev->num_tx_queues);
    return queue - dev->_tx;
}

DEFINE_MUTEX(xps_show_mutex);

ssize_t show_xps_map(netdev_queue* queue, char* buf)
{
    net_device* dev = queue->dev;
    unsigned int index = get_netdev_queue_index(queue);
    cpumask mask = {};
    rcu_read_lock();
    if (xps_dev_maps* dev_maps = rcu_dereference(dev->xps_maps)) {
        int cpu;
        for_each_possible_cpu(cpu) {
            xps_map* map = rcu_dereference(dev_maps->cpu_map[cpu]);
            for (unsigned int i = 0; map && i < map->len; i++) {
                if (map->queues[i] == index) {
                    cpumask_set_cpu(cpu, &mask);
                    break;
                }
            }
        }
    }
    rcu_read_unlock();
    return show_cpumask(buf, &mask);
}

ssize_t store_xps_map(netdev_queue* queue, const char* buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    cpumask mask = {};
    int err = bitmap_parse(buf, len, cpumask_bits(&mask), nr_cpu_ids);
    if (err)
        return err;
    err = netif_set_xps_queue(queue->dev, &mask, get_netdev_queue_index(queue));
    return err ? err : len;
}

netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", S_IRUGO}, show_trans_timeout, nullptr};
netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", S_IRUGO | S_IWUSR}, show_xps_map, store_xps_map};

attribute* netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &xps_cpus_attribute.attr, nullptr};

// Byte queue limits of a transmit queue.
ssize_t bql_show(char* buf, unsigned int value) { return sprintf(buf, "%u\n", value); }

ssize_t bql_set(const char* buf, size_t count, unsigned int* pvalue)
{
    unsigned int value;
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        value = DQL_MAX_LIMIT;
    } else {
        int err = kstrtouint(buf, 10, &value);
        if (err < 0)
            return err;
        if (value > DQL_MAX_LIMIT)
            return -EINVAL;
    }
    *pvalue = value;
    return count;
}

ssize_t bql_show_limit(netdev_queue* queue, char* buf) { return bql_show(buf, queue->dql.limit); }
ssize_t bql_set_limit(netdev_queue* queue, const char* buf, size_t len) { return bql_set(buf, len, &queue->dql.limit); }
ssize_t bql_show_limit_max(netdev_queue* queue, char* buf) { return bql_show(buf, queue->dql.max_limit); }
ssize_t bql_set_limit_max(netdev_queue* queue, const char* buf, size_t len)
{
    return bql_set(buf, len, &queue->dql.max_limit);
}
ssize_t bql_show_limit_min(netdev_queue* queue, char* buf) { return bql_show(buf, queue->dql.min_limit); }
ssize_t bql_set_limit_min(netdev_queue* queue, const char* buf, size_t len)
{
    return bql_set(buf, len, &queue->dql.min_limit);
}

ssize_t bql_show_hold_time(netdev_queue* queue, char* buf)
{
    return sprintf(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

ssize_t bql_set_hold_time(netdev_queue* queue, const char* buf, size_t len)
{
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    queue->dql.slack_hold_time = msecs_to_jiffies(value);
    return len;
}

ssize_t bql_show_inflight(netdev_queue* queue, char* buf)
{
    return sprintf(buf, "%u\n", queue->dql.num_queued - queue->dql.num_completed);
}

netdev_queue_attribute bql_limit_attribute = {{"limit", S_IRUGO | S_IWUSR}, bql_show_limit, bql_set_limit};
netdev_queue_attribute bql_limit_max_attribute = {
    {"limit_max", S_IRUGO | S_IWUSR}, bql_show_limit_max, bql_set_limit_max};
netdev_queue_attribute bql_limit_min_attribute = {
    {"limit_min", S_IRUGO | S_IWUSR}, bql_show_limit_min, bql_set_limit_min};
netdev_queue_attribute bql_hold_time_attribute = {
    {"hold_time", S_IRUGO | S_IWUSR}, bql_show_hold_time, bql_set_hold_time};
netdev_queue_attribute bql_inflight_attribute = {{"inflight", S_IRUGO}, bql_show_inflight, nullptr};

attribute* dql_attrs[] = {&bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
                          &bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr};

const attribute_group dql_group = {
    .name = "byte_queue_limits",
    .is_visible = nullptr,
    .attrs = dql_attrs,
};

void netdev_queue_release(kobject* kobj)
{
    netdev_queue* queue = to_netdev_queue(kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_attrs = netdev_queue_default_attrs,
};

int rx_queue_add_kobject(net_device* net, int index)
{
    netdev_rx_queue* queue = net->_rx + index;
    kobject* kobj = &queue->kobj;
    kobj->kset = net->queues_kset;
    // The directory's release drops this reference, on failure too.
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
    if (error) {
        kobject_put(kobj);
        return error;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
}

int netdev_queue_add_kobject(net_device* net, int index)
{
    netdev_queue* queue = net->_tx + index;
    kobject* kobj = &queue->kobj;
    kobj->kset = net->queues_kset;
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    if (!error)
        error = sysfs_create_group(kobj, &dql_group);
    if (error) {
        kobject_put(kobj);
        return error;
    }
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
}

// On failure nothing of the queue directories is left.
int register_queue_kobjects(net_device* net)
{
    net->queues_kset = kset_create_and_add("queues", nullptr, &net->dev.kobj);
    if (!net->queues_kset)
        return -ENOMEM;
    int error = net_rx_queue_update_kobjects(net, 0, net->real_num_rx_queues);
    if (!error) {
        error = netdev_queue_update_kobjects(net, 0, net->real_num_tx_queues);
        if (error)
            net_rx_queue_update_kobjects(net, net->real_num_rx_queues, 0);
    }
    if (error) {
        kset_unregister(net->queues_kset);
        net->queues_kset = nullptr;
    }
    return error;
}

void remove_queue_kobjects(net_device* net)
{
    if (!net->queues_kset)
        return;
    net_rx_queue_update_kobjects(net, net->real_num_rx_queues, 0);
    netdev_queue_update_kobjects(net, net->real_num_tx_queues, 0);
    kset_unregister(net->queues_kset);
    net->queues_kset = nullptr;
}

}  // namespace

extern "C" {

int net_rx_queue_update_kobjects(net_device* net, int old_num, int new_num)
{
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(net, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num)
        kobject_put(&net->_rx[i].kobj);
    return error;
}

int netdev_queue_update_kobjects(net_device* net, int old_num, int new_num)
{
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(net, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        sysfs_remove_group(&net->_tx[i].kobj, &dql_group);
        kobject_put(&net->_tx[i].kobj);
    }
    return error;
}

int netdev_register_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    device_initialize(dev);
    dev->dev_class = &net_class;
    dev->platform_data = ndev;
    dev_set_name(dev, "%s", ndev->name);
    int error = device_add(dev);
    if (error)
        return error;
    error = register_queue_kobjects(ndev);
    if (error) {
        device_del(dev);
        return error;
    }
    return 0;
}

void netdev_unregister_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    // The registry's release drops the last reference of its own.
    get_device(dev);
    remove_queue_kobjects(ndev);
    device_del(dev);
}

int netdev_kobject_init(void) { return class_register(&net_class); }

}  // extern "C"
