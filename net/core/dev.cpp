// The registry of network devices: allocation and release, names and
// indexes with their hashes, registration and the two-phase
// unregistration, the device notifier chain, lookups, boot settings and
// the start-up of the whole device layer.
#include <drelm/capability.h>
#include <drelm/ctype.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/interrupt.h>
#include <drelm/kstrtox.h>
#include <drelm/smp.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/random.h>
#include <drelm/rculist.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <asm/traps.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

#include <net/dst.h>

#include "dev_internal.h"
#include <drelm/netdevice.h>

extern "C" {
int dev_boot_phase = 1;
DEFINE_RWLOCK(dev_base_lock);
unsigned int devnet_rename_seq;
extern const ethtool_ops default_ethtool_ops;
}

namespace {

RAW_NOTIFIER_HEAD(netdev_chain);
LIST_HEAD(net_todo_list);

struct boot_setup_slot {
    char name[IFNAMSIZ];
    ifmap map;
};
constexpr int NETDEV_BOOT_SETUP_MAX = 8;
boot_setup_slot dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

hlist_head* dev_name_hash(net* n, const char* name)
{
    unsigned int hash = full_name_hash(reinterpret_cast<const unsigned char*>(name), strnlen(name, IFNAMSIZ));
    return &n->dev_name_head[(hash * 0x9E370001u) >> (32 - NETDEV_HASHBITS)];
}

hlist_head* dev_index_hash(net* n, int ifindex) { return &n->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)]; }

// The notifier result turned into an error number.
int notifier_to_errno_(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int call_netdevice_notifier(notifier_block* nb, unsigned long val, net_device* dev)
{
    return nb->notifier_call(nb, val, dev);
}

void list_netdevice(net_device* dev)
{
    net* n = &init_net;
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_add_tail_rcu(&dev->dev_list, &n->dev_base_head);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(n, dev->name));
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(n, dev->ifindex));
    write_unlock_bh(&dev_base_lock);
    if (++n->dev_base_seq == 0)
        ++n->dev_base_seq;
}

void unlist_netdevice(net_device* dev)
{
    ASSERT_RTNL();
    write_lock_bh(&dev_base_lock);
    list_del_rcu(&dev->dev_list);
    hlist_del_rcu(&dev->name_hlist);
    hlist_del_rcu(&dev->index_hlist);
    write_unlock_bh(&dev_base_lock);
    if (++init_net.dev_base_seq == 0)
        ++init_net.dev_base_seq;
}

int dev_new_index(net* n)
{
    for (;;) {
        if (++n->ifindex <= 0)
            n->ifindex = 1;
        if (!__dev_get_by_index(n, n->ifindex))
            return n->ifindex;
    }
}

// Resolves a "%d" template against the devices of the namespace.
int __dev_alloc_name(net* n, const char* name, char* buf)
{
    const char* p = strnchr(name, IFNAMSIZ - 1, '%');
    int i = 0;
    if (p) {
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        unsigned long* inuse = reinterpret_cast<unsigned long*>(get_zeroed_page(GFP_ATOMIC));
        if (!inuse)
            return -ENOMEM;
        constexpr int max_netdevices = 8 * PAGE_SIZE;
        for (net_device* d : list_entries(&n->dev_base_head, &net_device::dev_list)) {
            if (sscanf(d->name, name, &i) != 1)
                continue;
            if (i < 0 || i >= max_netdevices)
                continue;
            snprintf(buf, IFNAMSIZ, name, i);
            if (!strncmp(buf, d->name, IFNAMSIZ))
                set_bit(i, inuse);
        }
        i = find_first_zero_bit(inuse, max_netdevices);
        free_page(reinterpret_cast<unsigned long>(inuse));
    }
    if (buf != name)
        snprintf(buf, IFNAMSIZ, name, i);
    if (!__dev_get_by_name(n, buf))
        return i;
    // The name was truncated, or every unit is taken.
    return -ENFILE;
}

int dev_get_valid_name(net* n, net_device* dev, const char* name)
{
    if (!dev_valid_name(name))
        return -EINVAL;
    if (strchr(name, '%')) {
        char buf[IFNAMSIZ];
        int ret = __dev_alloc_name(n, name, buf);
        if (ret >= 0)
            strlcpy(dev->name, buf, IFNAMSIZ);
        return ret;
    }
    if (__dev_get_by_name(n, name))
        return -EEXIST;
    if (dev->name != name)
        strlcpy(dev->name, name, IFNAMSIZ);
    return 0;
}

void rollback_registered(net_device* dev)
{
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    rollback_registered_many(&single);
    list_del(&single);
}

void net_set_todo(net_device* dev) { list_add_tail(&dev->todo_list, &net_todo_list); }

int netdev_boot_setup_add(const char* name, const ifmap* map)
{
    for (boot_setup_slot& s : dev_boot_setup) {
        if (s.name[0] == '\0' || s.name[0] == ' ') {
            memset(s.name, 0, IFNAMSIZ);
            strlcpy(s.name, name, IFNAMSIZ);
            s.map = *map;
            return 1;
        }
    }
    return 0;
}

// "netdev=" / "ether=": irq, base address, memory start, memory end, name.
int __init netdev_boot_setup(char* str)
{
    int ints[5];
    str = get_options(str, ARRAY_SIZE(ints), ints);
    if (!str || !*str)
        return 0;
    ifmap map = {};
    if (ints[0] > 0)
        map.irq = ints[1];
    if (ints[0] > 1)
        map.base_addr = ints[2];
    if (ints[0] > 2)
        map.mem_start = ints[3];
    if (ints[0] > 3)
        map.mem_end = ints[4];
    return netdev_boot_setup_add(str, &map);
}
__setup_param("netdev=", netdev_boot_setup_netdev, netdev_boot_setup, 0);
__setup_param("ether=", netdev_boot_setup_ether, netdev_boot_setup, 0);

void netdev_wait_allrefs(net_device* dev)
{
    unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
    int refcnt = netdev_refcnt_read(dev);
    while (refcnt != 0) {
        if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_EVENT_UNREGISTER, dev);
            __rtnl_unlock();
            rcu_barrier();
            rtnl_lock();
            call_netdevice_notifiers(NETDEV_EVENT_UNREGISTER_FINAL, dev);
            if (test_bit(DEVSTATE_LINKWATCH_PENDING, &dev->state))
                linkwatch_run_queue();
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        msleep(250);
        refcnt = netdev_refcnt_read(dev);
        if (time_after(jiffies, warning_time + 10 * HZ)) {
            printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
                   refcnt);
            warning_time = jiffies;
        }
    }
}

// The name of a device in messages, known only once it is registered.
const char* netdev_name(const net_device* dev)
{
    return dev->reg_state == DEVREG_REGISTERED ? dev->name : "(unregistered net_device)";
}

int netdev_init(net* n)
{
    INIT_LIST_HEAD(&n->dev_base_head);
    n->dev_name_head = netdev_create_hash();
    n->dev_index_head = netdev_create_hash();
    if (!n->dev_name_head || !n->dev_index_head) {
        kfree(n->dev_name_head);
        kfree(n->dev_index_head);
        return -ENOMEM;
    }
    return 0;
}

void netdev_exit(net* n)
{
    kfree(n->dev_name_head);
    kfree(n->dev_index_head);
}

pernet_operations netdev_net_ops = {.init = netdev_init, .exit = netdev_exit};

}  // namespace

extern "C" {

hlist_head* netdev_create_hash(void)
{
    return static_cast<hlist_head*>(kcalloc(NETDEV_HASHENTRIES, sizeof(hlist_head), GFP_KERNEL));
}

// No ingress queueing discipline exists, so no device ever gets a queue.
netdev_queue* dev_ingress_queue_create(net_device* dev) { return dev->ingress_queue; }

int call_netdevice_notifiers(unsigned long val, net_device* dev)
{
    ASSERT_RTNL();
    return raw_notifier_call_chain(&netdev_chain, val, dev);
}

bool dev_valid_name(const char* name)
{
    if (*name == '\0' || strnlen(name, IFNAMSIZ) == IFNAMSIZ)
        return false;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; name++)
        if (*name == '/' || isspace(*name))
            return false;
    return true;
}

int dev_alloc_name(net_device* dev, const char* name)
{
    char buf[IFNAMSIZ];
    int ret = __dev_alloc_name(&init_net, name, buf);
    if (ret >= 0)
        strlcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

net_device* __dev_get_by_name(net* n, const char* name)
{
    if (!n->dev_name_head)
        return nullptr;
    net_device* dev;
    hlist_for_each_entry(dev, dev_name_hash(n, name), name_hlist)
        if (!strncmp(dev->name, name, IFNAMSIZ))
            return dev;
    return nullptr;
}

net_device* dev_get_by_name_rcu(net* n, const char* name)
{
    if (!n->dev_name_head)
        return nullptr;
    net_device* dev;
    hlist_for_each_entry_rcu(dev, dev_name_hash(n, name), name_hlist)
        if (!strncmp(dev->name, name, IFNAMSIZ))
            return dev;
    return nullptr;
}

net_device* dev_get_by_name(net* n, const char* name)
{
    rcu_read_lock();
    net_device* dev = dev_get_by_name_rcu(n, name);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

net_device* __dev_get_by_index(net* n, int ifindex)
{
    if (!n->dev_index_head)
        return nullptr;
    net_device* dev;
    hlist_for_each_entry(dev, dev_index_hash(n, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}

net_device* dev_get_by_index_rcu(net* n, int ifindex)
{
    if (!n->dev_index_head)
        return nullptr;
    net_device* dev;
    hlist_for_each_entry_rcu(dev, dev_index_hash(n, ifindex), index_hlist)
        if (dev->ifindex == ifindex)
            return dev;
    return nullptr;
}

net_device* dev_get_by_index(net* n, int ifindex)
{
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(n, ifindex);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

net_device* dev_getbyhwaddr_rcu(net* n, unsigned short type, const char* ha)
{
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::dev_list))
        if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
            return dev;
    return nullptr;
}

net_device* __dev_getfirstbyhwtype(net* n, unsigned short type)
{
    ASSERT_RTNL();
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::dev_list))
        if (dev->type == type)
            return dev;
    return nullptr;
}

net_device* dev_getfirstbyhwtype(net* n, unsigned short type)
{
    net_device* found = nullptr;
    rcu_read_lock();
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::dev_list)) {
        if (dev->type == type) {
            dev_hold(dev);
            found = dev;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

net_device* dev_get_by_flags_rcu(net* n, unsigned short flags, unsigned short mask)
{
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::dev_list))
        if (((dev->flags ^ flags) & mask) == 0)
            return dev;
    return nullptr;
}

int netdev_boot_setup_check(net_device* dev)
{
    for (boot_setup_slot& s : dev_boot_setup) {
        if (s.name[0] != '\0' && s.name[0] != ' ' && !strcmp(dev->name, s.name)) {
            dev->irq = s.map.irq;
            dev->base_addr = s.map.base_addr;
            dev->mem_start = s.map.mem_start;
            dev->mem_end = s.map.mem_end;
            return 1;
        }
    }
    return 0;
}

unsigned long netdev_boot_base(const char* prefix, int unit)
{
    char name[IFNAMSIZ];
    snprintf(name, sizeof(name), "%s%d", prefix, unit);
    if (__dev_get_by_name(&init_net, name))
        return 1;
    for (boot_setup_slot& s : dev_boot_setup)
        if (!strcmp(name, s.name))
            return s.map.base_addr;
    return 0;
}

void dev_hold(net_device* dev)
{
    unsigned long flags;
    local_irq_save(flags);
    (*per_cpu_ptr(dev->pcpu_refcnt, smp_processor_id()))++;
    local_irq_restore(flags);
}

void dev_put(net_device* dev)
{
    unsigned long flags;
    local_irq_save(flags);
    (*per_cpu_ptr(dev->pcpu_refcnt, smp_processor_id()))--;
    local_irq_restore(flags);
}

int netdev_refcnt_read(const net_device* dev)
{
    int refcnt = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        refcnt += *per_cpu_ptr(dev->pcpu_refcnt, cpu);
    return refcnt;
}

void synchronize_net(void)
{
    might_sleep();
    if (rtnl_is_locked())
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
}

void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops* ops)
{
    if (dev->ethtool_ops == &default_ethtool_ops)
        dev->ethtool_ops = ops;
}

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, void (*setup)(net_device*), unsigned int txqs,
                             unsigned int rxqs)
{
    BUG_ON(strlen(name) >= IFNAMSIZ);
    if (txqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t alloc_size = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
    alloc_size += sizeof_priv + NETDEV_ALIGN - 1;
    void* p = kzalloc(alloc_size, GFP_KERNEL);
    if (!p)
        return nullptr;
    auto* dev = reinterpret_cast<net_device*>(((unsigned long)p + NETDEV_ALIGN - 1) & ~(unsigned long)(NETDEV_ALIGN - 1));
    dev->padded = (char*)dev - (char*)p;
    dev->pcpu_refcnt = alloc_percpu(int);
    if (!dev->pcpu_refcnt)
        goto free_p;
    if (dev_addr_init(dev))
        goto free_pcpu;
    dev_mc_init(dev);
    dev_uc_init(dev);
    dev->gso_max_size = 65536;
    dev->gso_max_segs = 65535;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->upper_dev_list);
    dev->priv_flags = PRIV_XMIT_DST_RELEASE;
    setup(dev);

    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    if (txqs > 0xffffffffu / sizeof(netdev_queue))
        goto free_all;
    dev->_tx = static_cast<netdev_queue*>(kcalloc(txqs, sizeof(netdev_queue), GFP_KERNEL));
    if (!dev->_tx)
        goto free_all;
    for (unsigned int i = 0; i < txqs; i++) {
        dev->_tx[i].dev = dev;
        spin_lock_init(&dev->_tx[i].xmit_lock);
        dev->_tx[i].xmit_lock_owner = -1;
        dql_init(&dev->_tx[i].dql, HZ);
    }
    spin_lock_init(&dev->tx_global_lock);
    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    dev->_rx = static_cast<netdev_rx_queue*>(kcalloc(rxqs, sizeof(netdev_rx_queue), GFP_KERNEL));
    if (!dev->_rx)
        goto free_all;
    for (unsigned int i = 0; i < rxqs; i++)
        dev->_rx[i].dev = dev;
    strcpy(dev->name, name);
    dev->group = 0;
    if (!dev->ethtool_ops)
        dev->ethtool_ops = &default_ethtool_ops;
    return dev;

free_all:
    free_netdev(dev);
    return nullptr;
free_pcpu:
    free_percpu(dev->pcpu_refcnt);
free_p:
    kfree(p);
    return nullptr;
}

void free_netdev(net_device* dev)
{
    kfree(dev->_tx);
    dev->_tx = nullptr;
    kfree(dev->_rx);
    dev->_rx = nullptr;
    dev_addr_flush(dev);
    while (!list_empty(&dev->napi_list))
        netif_napi_del(list_first_entry(&dev->napi_list, napi_struct, dev_list));
    free_percpu(dev->pcpu_refcnt);
    dev->pcpu_refcnt = nullptr;
    if (dev->reg_state == DEVREG_UNINITIALIZED) {
        kfree((char*)dev - dev->padded);
        return;
    }
    BUG_ON(dev->reg_state != DEVREG_UNREGISTERED);
    dev->reg_state = DEVREG_RELEASED;
    put_device(&dev->dev);
}

int init_dummy_netdev(net_device* dev)
{
    memset(dev, 0, sizeof(*dev));
    INIT_LIST_HEAD(&dev->napi_list);
    dev->reg_state = DEVREG_DUMMY;
    set_bit(DEVSTATE_PRESENT, &dev->state);
    set_bit(DEVSTATE_START, &dev->state);
    return 0;
}

int register_netdevice(net_device* dev)
{
    net* n = &init_net;
    int ret;
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    might_sleep();
    BUG_ON(dev->reg_state != DEVREG_UNINITIALIZED);

    spin_lock_init(&dev->addr_list_lock);
    dev->iflink = -1;
    ret = dev_get_valid_name(n, dev, dev->name);
    if (ret < 0)
        return ret;
    if (dev->netdev_ops->ndo_init) {
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) {
            if (ret > 0)
                ret = -EIO;
            return ret;
        }
    }
    if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_FILTER) &&
        (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
        printk(KERN_WARNING "netdevice: %s\nBuggy VLAN acceleration in driver!\n", netdev_name(dev));
        ret = -EINVAL;
        goto err_uninit;
    }
    if (!dev->ifindex)
        dev->ifindex = dev_new_index(n);
    else if (__dev_get_by_index(n, dev->ifindex)) {
        ret = -EBUSY;
        goto err_uninit;
    }
    if (dev->iflink == -1)
        dev->iflink = dev->ifindex;

    dev->hw_features |= NETIF_F_SOFT_FEATURES;
    dev->features |= NETIF_F_SOFT_FEATURES;
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFLAG_LOOPBACK)) {
        dev->hw_features |= NETIF_F_NOCACHE_COPY;
        if (dev->features & NETIF_F_ALL_CSUM) {
            dev->wanted_features |= NETIF_F_NOCACHE_COPY;
            dev->features |= NETIF_F_NOCACHE_COPY;
        }
    }
    dev->vlan_features |= NETIF_F_HIGHDMA;

    ret = notifier_to_errno_(call_netdevice_notifiers(NETDEV_EVENT_POST_INIT, dev));
    if (ret)
        goto err_uninit;
    ret = netdev_register_kobject(dev);
    if (ret)
        goto err_uninit;
    dev->reg_state = DEVREG_REGISTERED;
    __netdev_update_features(dev);

    set_bit(DEVSTATE_PRESENT, &dev->state);
    linkwatch_init_dev(dev);
    dev_init_scheduler(dev);
    dev_hold(dev);
    list_netdevice(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    if (!dev->addr_assign_type)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno_(call_netdevice_notifiers(NETDEV_EVENT_REGISTER, dev));
    if (ret) {
        rollback_registered(dev);
        dev->reg_state = DEVREG_UNREGISTERED;
    }
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
        rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u);
    return ret;

err_uninit:
    if (dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    return ret;
}

int register_netdev(net_device* dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void rollback_registered_many(list_head* head)
{
    net_device *dev, *tmp;
    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        if (dev->reg_state == DEVREG_UNINITIALIZED) {
            printk(KERN_DEBUG "unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
            WARN_ON(1);
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != DEVREG_REGISTERED);
    }
    dev_close_many(head);
    list_for_each_entry(dev, head, unreg_list) {
        unlist_netdevice(dev);
        dev->reg_state = DEVREG_UNREGISTERING;
    }
    synchronize_net();
    list_for_each_entry(dev, head, unreg_list) {
        dev_shutdown(dev);
        call_netdevice_notifiers(NETDEV_EVENT_UNREGISTER, dev);
        if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
            rtmsg_ifinfo(RTM_DELLINK, dev, ~0u);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        netif_reset_xps_queues_gt(dev, 0);
        if (dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        WARN_ON(netdev_master_upper_dev_get(dev));
        netdev_unregister_kobject(dev);
    }
    synchronize_net();
    list_for_each_entry(dev, head, unreg_list)
        dev_put(dev);
}

void unregister_netdevice_queue(net_device* dev, list_head* head)
{
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
    } else {
        rollback_registered(dev);
        net_set_todo(dev);
    }
}

void unregister_netdevice_many(list_head* head)
{
    if (list_empty(head))
        return;
    rollback_registered_many(head);
    net_device* dev;
    list_for_each_entry(dev, head, unreg_list)
        net_set_todo(dev);
}

void unregister_netdev(net_device* dev)
{
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

void netdev_run_todo(void)
{
    LIST_HEAD(list);
    list_replace_init(&net_todo_list, &list);
    __rtnl_unlock();
    if (!list_empty(&list))
        rcu_barrier();
    while (!list_empty(&list)) {
        net_device* dev = list_first_entry(&list, net_device, todo_list);
        list_del(&dev->todo_list);
        rtnl_lock();
        call_netdevice_notifiers(NETDEV_EVENT_UNREGISTER_FINAL, dev);
        __rtnl_unlock();
        if (dev->reg_state != DEVREG_UNREGISTERING) {
            printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, dev->reg_state);
            dump_stack();
            continue;
        }
        dev->reg_state = DEVREG_UNREGISTERED;
        on_each_cpu(flush_backlog, dev, 1);
        linkwatch_forget_dev(dev);
        netdev_wait_allrefs(dev);
        BUG_ON(netdev_refcnt_read(dev));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);
        if (dev->destructor)
            dev->destructor(dev);
        put_device(&dev->dev);
    }
}

int dev_change_name(net_device* dev, const char* newname)
{
    net* n = &init_net;
    char oldname[IFNAMSIZ];
    int err = 0, ret;
    ASSERT_RTNL();
    if (dev->flags & IFLAG_UP)
        return -EBUSY;
    devnet_rename_seq++;
    if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
        devnet_rename_seq++;
        return 0;
    }
    memcpy(oldname, dev->name, IFNAMSIZ);
    err = dev_get_valid_name(n, dev, newname);
    if (err < 0) {
        devnet_rename_seq++;
        return err;
    }
    ret = 0;
rollback:
    ret = device_rename(&dev->dev, dev->name);
    if (ret) {
        memcpy(dev->name, oldname, IFNAMSIZ);
        devnet_rename_seq++;
        return ret;
    }
    devnet_rename_seq++;
    write_lock_bh(&dev_base_lock);
    hlist_del_rcu(&dev->name_hlist);
    write_unlock_bh(&dev_base_lock);
    synchronize_rcu();
    write_lock_bh(&dev_base_lock);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(n, dev->name));
    write_unlock_bh(&dev_base_lock);

    ret = notifier_to_errno_(call_netdevice_notifiers(NETDEV_EVENT_CHANGENAME, dev));
    if (ret) {
        if (err >= 0) {
            err = ret;
            devnet_rename_seq++;
            memcpy(dev->name, oldname, IFNAMSIZ);
            goto rollback;
        }
        printk(KERN_ERR "%s: name change rollback failed: %d\n", dev->name, ret);
    }
    return err;
}

int dev_change_net_namespace(net_device* dev, net*, const char*)
{
    ASSERT_RTNL();
    if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->reg_state != DEVREG_REGISTERED)
        return -EINVAL;
    return 0;
}

int register_netdevice_notifier(notifier_block* nb)
{
    net_device *dev, *last;
    int err;
    rtnl_lock();
    err = raw_notifier_chain_register(&netdev_chain, nb);
    if (err)
        goto unlock;
    if (dev_boot_phase)
        goto unlock;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        err = notifier_to_errno_(call_netdevice_notifier(nb, NETDEV_EVENT_REGISTER, dev));
        if (err)
            goto rollback;
        if (!(dev->flags & IFLAG_UP))
            continue;
        call_netdevice_notifier(nb, NETDEV_EVENT_UP, dev);
    }
unlock:
    rtnl_unlock();
    return err;
rollback:
    last = dev;
    list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
        if (dev == last)
            break;
        if (dev->flags & IFLAG_UP) {
            call_netdevice_notifier(nb, NETDEV_EVENT_GOING_DOWN, dev);
            call_netdevice_notifier(nb, NETDEV_EVENT_DOWN, dev);
        }
        call_netdevice_notifier(nb, NETDEV_EVENT_UNREGISTER, dev);
    }
    raw_notifier_chain_unregister(&netdev_chain, nb);
    goto unlock;
}

int unregister_netdevice_notifier(notifier_block* nb)
{
    rtnl_lock();
    int err = raw_notifier_chain_unregister(&netdev_chain, nb);
    if (!err) {
        net_device* dev;
        list_for_each_entry(dev, &init_net.dev_base_head, dev_list) {
            if (dev->flags & IFLAG_UP) {
                call_netdevice_notifier(nb, NETDEV_EVENT_GOING_DOWN, dev);
                call_netdevice_notifier(nb, NETDEV_EVENT_DOWN, dev);
            }
            call_netdevice_notifier(nb, NETDEV_EVENT_UNREGISTER, dev);
        }
    }
    rtnl_unlock();
    return err;
}

void netdev_state_change(net_device* dev)
{
    if (dev->flags & IFLAG_UP) {
        call_netdevice_notifiers(NETDEV_EVENT_CHANGE, dev);
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0);
    }
}

void netdev_features_change(net_device* dev) { call_netdevice_notifiers(NETDEV_EVENT_FEAT_CHANGE, dev); }

void netdev_notify_peers(net_device* dev)
{
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_EVENT_NOTIFY_PEERS, dev);
    rtnl_unlock();
}

static int __init net_dev_init(void)
{
    BUG_ON(!dev_boot_phase);
    if (netdev_kobject_init())
        return -ENOMEM;
    if (register_pernet_subsys(&netdev_net_ops))
        return -ENOMEM;
    if (dev_proc_init())
        return -ENOMEM;
    dev_rx_init();
    dev_boot_phase = 0;
    loopback_register_pernet();
    dev_tx_init();
    dst_init();
    return 0;
}
subsys_initcall(net_dev_init);

}  // extern "C"
