// The "net" device class: every interface's device-model record is a
// member named after the interface, under its hardware parent, with a
// "queues" directory holding one directory per receive and transmit queue
// in use.
#include <drelm/bitmap.h>
#include <drelm/capability.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/kobject.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysfs.h>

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

// Receive queues: the directory only; each holds its device.
void rx_queue_release(kobject* kobj)
{
    netdev_rx_queue* queue = container_of(kobj, netdev_rx_queue, kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = nullptr,
    .default_attrs = nullptr,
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
    size_t len = bitmap_scnprintf(buf, PAGE_SIZE, cpumask_bits(&mask), nr_cpu_ids);
    if (PAGE_SIZE - len < 3)
        return -EINVAL;
    len += sprintf(buf + len, "\n");
    return len;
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
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
    if (error) {
        kobject_put(kobj);
        return error;
    }
    dev_hold(queue->dev);
    return 0;
}

int netdev_queue_add_kobject(net_device* net, int index)
{
    netdev_queue* queue = net->_tx + index;
    kobject* kobj = &queue->kobj;
    kobj->kset = net->queues_kset;
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    if (error) {
        kobject_put(kobj);
        return error;
    }
    dev_hold(queue->dev);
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
    while (--i >= new_num)
        kobject_put(&net->_tx[i].kobj);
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
