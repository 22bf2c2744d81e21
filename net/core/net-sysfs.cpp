// The "net" device class: every interface's device-model record is a
// member named after the interface, under its hardware parent, with a
// "queues" directory holding one directory per receive and transmit queue
// in use.
#include <drelm/bitmap.h>
#include <drelm/capability.h>
#include <drelm/device.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/ethtool.h>
#include <drelm/sched.h>
#include <net/net_namespace.h>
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
    // The device is embedded in the net_device, so this callback frees the memory that holds its
    // own argument. Nothing may touch either of them afterwards.
    net_device* dev = to_net_dev(d);
    BUG_ON(dev->reg_state != DEVREG_RELEASED);
    kfree(dev->ifalias);
    // The structure starts `padded` bytes into its allocation, and kfree needs the address where
    // the allocation began.
    kfree((char*)dev - dev->padded);
}


// Interface attribute files.  A device being unregistered answers
// -EINVAL to reads; writes that need the configuration lock never wait
// for it but have the call restarted.
constexpr const char fmt_hex[] = "%#x\n";
constexpr const char fmt_dec[] = "%d\n";
constexpr const char fmt_udec[] = "%u\n";
constexpr const char fmt_ulong[] = "%lu\n";
constexpr const char fmt_u64[] = "%llu\n";

// Relies on the order of the registration states: those after DEVREG_REGISTERED belong to a device
// on its way out.
bool dev_isalive(const net_device* dev) { return dev->reg_state <= DEVREG_REGISTERED; }

// The pending-signal flag sends the task through signal handling on its way back to user space,
// where -ERESTARTNOINTR makes the kernel issue the same call again. Without the flag the error
// code could reach the program.
int restart_syscall_now(void)
{
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

// A value read under the device list lock from a live device.
template <typename F>
ssize_t netdev_show(const device* d, char* buf, F format)
{
    net_device* net = to_net_dev(const_cast<device*>(d));
    ssize_t ret = -EINVAL;
    // The state test and the read share one hold of the lock, so the device cannot pass the test
    // and then change state under a writer of this lock before its value is formatted.
    read_lock(&dev_base_lock);
    if (dev_isalive(net))
        ret = format(net, buf);
    read_unlock(&dev_base_lock);
    return ret;
}

// A number written by an administrator and applied under the
// configuration lock; a device already going away ignores it.
ssize_t netdev_store(device* d, const char* buf, size_t len, int (*set)(net_device*, unsigned long))
{
    net_device* net = to_net_dev(d);
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    unsigned long new_val;
    // Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. The text is
    // parsed before the lock is tried, so malformed input fails without touching the device.
    int ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    // Removing a sysfs file waits for its running handlers, and unregistration does so with this
    // lock held. A handler that slept on the lock could therefore deadlock with it; backing off
    // lets the removal finish.
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t result = 0;
    if (dev_isalive(net)) {
        ret = set(net, new_val);
        // Returning the full length tells the writer that the whole input was consumed. An error
        // from the setter goes back unchanged.
        result = ret ? ret : (ssize_t)len;
    }
    rtnl_unlock();
    return result;
}

// Generates a show function that prints one net_device field. The value goes straight to sprintf,
// so the format must fit the field's type after promotion, as with "%lu" for tx_queue_len.
#define NETDEVICE_SHOW(field, fmt)                                                                       \
    ssize_t show_##field(device* d, device_attribute*, char* buf)                                        \
    {                                                                                                    \
        return netdev_show(d, buf, [](net_device* net, char* b) { return (ssize_t)sprintf(b, fmt, net->field); }); \
    }

NETDEVICE_SHOW(addr_assign_type, fmt_dec)
NETDEVICE_SHOW(addr_len, fmt_dec)
NETDEVICE_SHOW(dev_id, fmt_hex)
NETDEVICE_SHOW(iflink, fmt_dec)
NETDEVICE_SHOW(ifindex, fmt_dec)
NETDEVICE_SHOW(type, fmt_dec)
NETDEVICE_SHOW(link_mode, fmt_dec)
NETDEVICE_SHOW(mtu, fmt_dec)
NETDEVICE_SHOW(flags, fmt_hex)
NETDEVICE_SHOW(tx_queue_len, fmt_ulong)
NETDEVICE_SHOW(group, fmt_dec)

ssize_t show_address(device* d, device_attribute*, char* buf)
{
    return netdev_show(d, buf, [](net_device* net, char* b) { return sysfs_format_mac(b, net->dev_addr, net->addr_len); });
}

ssize_t show_broadcast(device* d, device_attribute*, char* buf)
{
    net_device* net = to_net_dev(d);
    if (!dev_isalive(net))
        return -EINVAL;
    return sysfs_format_mac(buf, net->broadcast, net->addr_len);
}

// Runs as a netdev_store setter, so the configuration lock is held. Any nonzero number means
// carrier on; an interface that is down is refused.
int change_carrier(net_device* net, unsigned long new_carrier)
{
    if (!netif_running(net))
        return -EINVAL;
    return dev_change_carrier(net, new_carrier != 0);
}

ssize_t store_carrier(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, change_carrier);
}

// An interface that is down gives -EINVAL rather than 0, so a reader can tell "not running" from
// "running without a link". The double negation reduces the result to 0 or 1.
ssize_t show_carrier(device* d, device_attribute*, char* buf)
{
    net_device* net = to_net_dev(d);
    if (netif_running(net))
        return sprintf(buf, fmt_dec, !!netif_carrier_ok(net));
    return -EINVAL;
}

// The link's speed and duplex as the driver reports them.
template <typename F>
ssize_t show_settings(device* d, char* buf, F format)
{
    net_device* net = to_net_dev(d);
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t ret = -EINVAL;
    if (netif_running(net)) {
        ethtool_cmd cmd = {};
        if (!__ethtool_get_settings(net, &cmd))
            ret = format(cmd, buf);
    }
    rtnl_unlock();
    return ret;
}

ssize_t show_speed(device* d, device_attribute*, char* buf)
{
    return show_settings(d, buf, [](const ethtool_cmd& c, char* b) {
        // The speed is split over two 16-bit fields. For 100000, speed_hi is 1 and speed is 34464:
        // 65536 + 34464. The cast makes the shift unsigned.
        return (ssize_t)sprintf(b, fmt_udec, (u32)c.speed_hi << 16 | c.speed);
    });
}

ssize_t show_duplex(device* d, device_attribute*, char* buf)
{
    return show_settings(d, buf, [](const ethtool_cmd& c, char* b) {
        const char* duplex = c.duplex == 0 ? "half" : c.duplex == 1 ? "full" : "unknown";
        return (ssize_t)sprintf(b, "%s\n", duplex);
    });
}

ssize_t show_dormant(device* d, device_attribute*, char* buf)
{
    net_device* net = to_net_dev(d);
    if (netif_running(net))
        return sprintf(buf, fmt_dec, !!netif_dormant(net));
    return -EINVAL;
}

// Indexed by the interface's operational state, so the order must follow the IF_OPER_ values.
constexpr const char* operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

ssize_t show_operstate(device* d, device_attribute*, char* buf)
{
    const net_device* net = to_net_dev(d);
    read_lock(&dev_base_lock);
    // Copied to a local so that the lock can go before the text is formatted. A stopped interface
    // is reported as down whatever its stored state says.
    unsigned char operstate = netif_running(net) ? net->operstate : IF_OPER_DOWN;
    read_unlock(&dev_base_lock);
    // A state beyond the table is refused instead of being used to read past its end.
    if (operstate >= ARRAY_SIZE(operstates))
        return -EINVAL;
    return sprintf(buf, "%s\n", operstates[operstate]);
}

ssize_t store_mtu(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, [](net_device* net, unsigned long v) { return dev_set_mtu(net, (int)v); });
}

ssize_t store_flags(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len,
                        [](net_device* net, unsigned long v) { return dev_change_flags(net, (unsigned int)v); });
}

ssize_t store_tx_queue_len(device* d, device_attribute*, const char* buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(d, buf, len, [](net_device* net, unsigned long v) {
        net->tx_queue_len = v;
        return 0;
    });
}

ssize_t store_group(device* d, device_attribute*, const char* buf, size_t len)
{
    return netdev_store(d, buf, len, [](net_device* net, unsigned long v) {
        dev_set_group(net, (int)v);
        return 0;
    });
}

ssize_t store_ifalias(device* d, device_attribute*, const char* buf, size_t len)
{
    net_device* net = to_net_dev(d);
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    // One trailing newline, such as echo adds, is left out of the alias but still counted as
    // consumed. "uplink\n" stores 6 characters and returns 7; returning 6 would make the writer
    // send the newline again as a second alias.
    size_t count = len;
    if (count > 0 && buf[count - 1] == '\n')
        --count;
    if (!rtnl_trylock())
        return restart_syscall_now();
    ssize_t ret = dev_set_alias(net, buf, count);
    rtnl_unlock();
    return ret < 0 ? ret : (ssize_t)len;
}

ssize_t show_ifalias(device* d, device_attribute*, char* buf)
{
    const net_device* net = to_net_dev(d);
    if (!rtnl_trylock())
        return restart_syscall_now();
    // An interface without an alias reads as an empty file, not as an error.
    ssize_t ret = 0;
    if (net->ifalias)
        ret = sprintf(buf, "%s\n", net->ifalias);
    rtnl_unlock();
    return ret;
}

// The entry with the null name ends the table, so new files go before it. Where the store handler
// is null, the mode has no write bit either.
device_attribute net_class_attributes[] = {
    {{"addr_assign_type", S_IRUGO}, show_addr_assign_type, nullptr},
    {{"addr_len", S_IRUGO}, show_addr_len, nullptr},
    {{"dev_id", S_IRUGO}, show_dev_id, nullptr},
    {{"ifalias", S_IRUGO | S_IWUSR}, show_ifalias, store_ifalias},
    {{"iflink", S_IRUGO}, show_iflink, nullptr},
    {{"ifindex", S_IRUGO}, show_ifindex, nullptr},
    {{"type", S_IRUGO}, show_type, nullptr},
    {{"link_mode", S_IRUGO}, show_link_mode, nullptr},
    {{"address", S_IRUGO}, show_address, nullptr},
    {{"broadcast", S_IRUGO}, show_broadcast, nullptr},
    {{"carrier", S_IRUGO | S_IWUSR}, show_carrier, store_carrier},
    {{"speed", S_IRUGO}, show_speed, nullptr},
    {{"duplex", S_IRUGO}, show_duplex, nullptr},
    {{"dormant", S_IRUGO}, show_dormant, nullptr},
    {{"operstate", S_IRUGO}, show_operstate, nullptr},
    {{"mtu", S_IRUGO | S_IWUSR}, show_mtu, store_mtu},
    {{"flags", S_IRUGO | S_IWUSR}, show_flags, store_flags},
    {{"tx_queue_len", S_IRUGO | S_IWUSR}, show_tx_queue_len, store_tx_queue_len},
    {{"netdev_group", S_IRUGO | S_IWUSR}, show_group, store_group},
    {{nullptr, 0}, nullptr, nullptr},
};

// The "statistics" directory: one file per counter of the 64-bit record,
// in the record's order.
struct stat_attribute {
    // The handler receives a pointer to this member and uses container_of to get back to the
    // index, which lets one function serve the whole directory.
    device_attribute dattr;
    unsigned int index;
};

ssize_t netstat_show(device* d, device_attribute* attr, char* buf)
{
    net_device* dev = to_net_dev(d);
    const unsigned int index = container_of(attr, stat_attribute, dattr)->index;
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(dev)) {
        rtnl_link_stats64 temp;
        const rtnl_link_stats64* stats = dev_get_stats(dev, &temp);
        // Treats the record as an array of u64, which holds only while its members are all 64-bit
        // counters without padding. The index is the member's byte offset divided by 8: the
        // counter at offset 16 has index 2.
        ret = sprintf(buf, fmt_u64, reinterpret_cast<const u64*>(stats)[index]);
    }
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETSTAT_ENTRY(name)                                                                              \
    {{{#name, S_IRUGO}, netstat_show, nullptr}, offsetof(rtnl_link_stats64, name) / sizeof(u64)}

stat_attribute netstat_attrs[] = {
    NETSTAT_ENTRY(rx_packets),        NETSTAT_ENTRY(tx_packets),        NETSTAT_ENTRY(rx_bytes),
    NETSTAT_ENTRY(tx_bytes),          NETSTAT_ENTRY(rx_errors),         NETSTAT_ENTRY(tx_errors),
    NETSTAT_ENTRY(rx_dropped),        NETSTAT_ENTRY(tx_dropped),        NETSTAT_ENTRY(multicast),
    NETSTAT_ENTRY(collisions),        NETSTAT_ENTRY(rx_length_errors),  NETSTAT_ENTRY(rx_over_errors),
    NETSTAT_ENTRY(rx_crc_errors),     NETSTAT_ENTRY(rx_frame_errors),   NETSTAT_ENTRY(rx_fifo_errors),
    NETSTAT_ENTRY(rx_missed_errors),  NETSTAT_ENTRY(tx_aborted_errors), NETSTAT_ENTRY(tx_carrier_errors),
    NETSTAT_ENTRY(tx_fifo_errors),    NETSTAT_ENTRY(tx_heartbeat_errors), NETSTAT_ENTRY(tx_window_errors),
    NETSTAT_ENTRY(rx_compressed),     NETSTAT_ENTRY(tx_compressed),
};
// Stops the build when the record gains or loses a counter and the table does not follow.
static_assert(ARRAY_SIZE(netstat_attrs) == sizeof(rtnl_link_stats64) / sizeof(u64));

// Sysfs takes pointers and stops at the first null, hence the extra slot. A new counter also needs
// its A() entry here: the array would grow by itself, but the slot left null would end the list
// early.
attribute* netstat_attr_list[ARRAY_SIZE(netstat_attrs) + 1] = {
#define A(i) &netstat_attrs[i].dattr.attr
    A(0),  A(1),  A(2),  A(3),  A(4),  A(5),  A(6),  A(7),  A(8),  A(9),  A(10), A(11),
    A(12), A(13), A(14), A(15), A(16), A(17), A(18), A(19), A(20), A(21), A(22), nullptr,
#undef A
};

attribute_group netstat_group = {
    .name = "statistics",
    .is_visible = nullptr,
    .attrs = netstat_attr_list,
};

// An empty list still gives a named group its directory, so "wireless" exists without any files in
// it.
attribute* wireless_attrs[] = {nullptr};

attribute_group wireless_group = {
    .name = "wireless",
    .is_visible = nullptr,
    .attrs = wireless_attrs,
};

// Adds the interface's name and index to the events sent to user space. The first variable that
// does not fit ends the work, and its error is returned.
int netdev_uevent(device* d, kobj_uevent_env* env)
{
    net_device* dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// There is one namespace: the current one is always the initial one.
void* net_grab_current_ns(void) { return &init_net; }
const void* net_initial_ns(void) { return &init_net; }
const void* net_netlink_ns(sock*) { return &init_net; }
const void* net_namespace_of(device*) { return &init_net; }


// Receive queue files: the steering map and the flow table.
struct rx_queue_attribute {
    attribute attr;
    ssize_t (*show)(netdev_rx_queue* queue, char* buf);
    ssize_t (*store)(netdev_rx_queue* queue, const char* buf, size_t len);
};

// The kobject is embedded in the queue, so the queue is found from its address alone. This works
// only for kobjects of rx_queue_ktype.
netdev_rx_queue* to_rx_queue(kobject* kobj) { return container_of(kobj, netdev_rx_queue, kobj); }

// Sysfs knows just the plain attribute, so this step recovers the enclosing record and calls its
// typed handler. A missing handler answers -EIO instead of being called through null.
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

// The two locks serialise writers that swap the steering map or the flow table. Readers do not
// take them; they go through RCU.
DEFINE_SPINLOCK(rps_map_lock);
DEFINE_SPINLOCK(rps_dev_flow_lock);

// A CPU mask as the queue files print it; -EINVAL when the page has no
// room left for the newline.
ssize_t show_cpumask(char* buf, const cpumask* mask)
{
    size_t len = bitmap_scnprintf(buf, PAGE_SIZE, cpumask_bits(mask), nr_cpu_ids);
    // Needs 3 bytes free, one more than the newline and its terminator take up.
    if (PAGE_SIZE - len < 3)
        return -EINVAL;
    len += sprintf(buf + len, "\n");
    return len;
}

ssize_t show_rps_map(netdev_rx_queue* queue, char* buf)
{
    cpumask mask = {};
    // A concurrent write may replace the map, so its entries are copied into a local mask under
    // the RCU read lock and formatted after it is dropped. A queue without a map shows an empty
    // mask.
    rcu_read_lock();
    if (rps_map* map = rcu_dereference(queue->rps_map))
        for (unsigned int i = 0; i < map->len; i++)
            cpumask_set_cpu(map->cpus[i], &mask);
    rcu_read_unlock();
    return show_cpumask(buf, &mask);
}

void rps_map_free_rcu(rcu_head* head) { kfree(container_of(head, rps_map, rcu)); }

// Builds a complete new map before publishing it, so readers see the old one or the new one and
// never a partial list. If "f" is written while CPU 2 is offline, the map holds 0, 1 and 3, and
// the file reads back as b.
ssize_t store_rps_map(netdev_rx_queue* queue, const char* buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    cpumask mask = {};
    int err = bitmap_parse(buf, len, cpumask_bits(&mask), nr_cpu_ids);
    if (err)
        return err;
    // Sized for the CPUs named in the mask, online or not, so the loop below cannot overrun it.
    // The allocation is at least one cache line.
    size_t size = RPS_MAP_SIZE(cpumask_weight(&mask));
    auto* map = static_cast<rps_map*>(kzalloc(size < SMP_CACHE_BYTES ? SMP_CACHE_BYTES : size, GFP_KERNEL));
    if (!map)
        return -ENOMEM;
    unsigned int n = 0;
    int cpu;
    for_each_cpu(cpu, &mask)
        if (cpu_online(cpu))
            map->cpus[n++] = cpu;
    // With no online CPU left the queue gets a null pointer instead of an empty map. Writing 0 is
    // thus the way to switch steering off.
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
    // rps_needed counts the queues that have a map. The new one is added before the old one is
    // taken off, so replacing the last map does not bring the count to zero in between.
    if (map)
        atomic_inc(&rps_needed);
    if (old_map) {
        // Readers may still be walking the old map, so it is freed only after an RCU grace period.
        call_rcu(&old_map->rcu, rps_map_free_rcu);
        atomic_dec(&rps_needed);
    }
    return len;
}

ssize_t show_rps_dev_flow_table_cnt(netdev_rx_queue* queue, char* buf)
{
    unsigned long val = 0;
    rcu_read_lock();
    // The table stores its size minus one, so one is added back; no table reads as 0. The number
    // shown is the rounded size, which may be larger than the one written.
    if (rps_dev_flow_table* table = rcu_dereference(queue->rps_flow_table))
        val = (unsigned long)table->mask + 1;
    rcu_read_unlock();
    return sprintf(buf, "%lu\n", val);
}

void rps_dev_flow_table_release_work(work_struct* work)
{
    vfree(container_of(work, rps_dev_flow_table, free_work));
}

// An RCU callback must not sleep, and vfree may, so the memory is handed to a work item. That item
// lives inside the table and needs no allocation of its own.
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
    // Zero leaves the table pointer null, so the swap below removes the current table without
    // installing another.
    if (count) {
        unsigned long mask = count - 1;
        // Copies the highest set bit into the places below it, which rounds the size up to a power
        // of two. For 1000, 999 becomes 1023 and the table gets 1024 entries; for 1024, 1023 stays
        // as it is. Shifts of 1, 2, 4 and so on cover the full word.
        for (unsigned int shift = 1; shift < 8 * sizeof(mask); shift <<= 1)
            mask |= mask >> shift;
        if (mask >= RPS_FLOW_MASK_LIMIT)
            return -EINVAL;
        table = static_cast<rps_dev_flow_table*>(vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1)));
        if (!table)
            return -ENOMEM;
        table->mask = mask;
        // vmalloc does not clear memory, so the entries are set before the table is published.
        // They start with no CPU and no filter assigned.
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

// Runs when the last reference to the queue's directory goes. It detaches the steering data first
// and drops the device reference last, because the queue is memory that belongs to the device.
void rx_queue_release(kobject* kobj)
{
    netdev_rx_queue* queue = to_rx_queue(kobj);
    // The queue itself lives on with its device; only what it steers goes.
    if (rps_map* map = rcu_dereference_protected(queue->rps_map, 1)) {
        // Cleared before the map is handed over for freeing, so a new reader cannot pick it up.
        RCU_INIT_POINTER(queue->rps_map, nullptr);
        call_rcu(&map->rcu, rps_map_free_rcu);
        atomic_dec(&rps_needed);
    }
    if (rps_dev_flow_table* table = rcu_dereference_protected(queue->rps_flow_table, 1)) {
        RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
        call_rcu_sched(&table->rcu, rps_dev_flow_table_release);
    }
    // The same queue may get a directory again when the queue count grows, and kobject
    // initialisation expects an object that does not look initialised already. queue->dev lies
    // outside the kobject and survives the wipe.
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
    // The lock and the saved interrupt state cover only the copy; the formatting happens outside.
    spin_lock_irqsave(&queue->xmit_lock, flags);
    unsigned long trans_timeout = queue->trans_timeout;
    spin_unlock_irqrestore(&queue->xmit_lock, flags);
    return sprintf(buf, "%lu", trans_timeout);
}

// The index is the queue's distance from the start of the device's transmit array. A pointer
// outside that array stops the kernel rather than giving a wrong index.
unsigned int get_netdev_queue_index(netdev_queue* queue)
{
    net_device* dev = queue->dev;
    BUG_ON(queue < dev->_tx || queue >= dev->_tx + dev->num_tx_queues);
    return queue - dev->_tx;
}

DEFINE_MUTEX(xps_show_mutex);

// The maps are stored per CPU as lists of queues, while this file shows the reverse. It therefore
// looks through the list of every possible CPU for this queue and sets the CPU's bit at the first
// match.
ssize_t show_xps_map(netdev_queue* queue, char* buf)
{
    net_device* dev = queue->dev;
    unsigned int index = get_netdev_queue_index(queue);
    cpumask mask = {};
    rcu_read_lock();
    if (xps_dev_maps* dev_maps = rcu_dereference(dev->xps_maps)) {
        int cpu;
        for_each_possible_cpu(cpu) {
            // A CPU may have no list; the loop condition below tests for null before reading its
            // length.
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
    // The map belongs to the device as a whole, so the change is passed on with this queue's index
    // instead of being stored in the queue.
    err = netif_set_xps_queue(queue->dev, &mask, get_netdev_queue_index(queue));
    return err ? err : len;
}

netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", S_IRUGO}, show_trans_timeout, nullptr};
netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", S_IRUGO | S_IWUSR}, show_xps_map, store_xps_map};

attribute* netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &xps_cpus_attribute.attr, nullptr};

// Byte queue limits of a transmit queue.
ssize_t bql_show(char* buf, unsigned int value) { return sprintf(buf, "%u\n", value); }

// Accepts a decimal number up to DQL_MAX_LIMIT, or the word "max" for that limit. The target is
// written only after the checks, so rejected input leaves the old value in place.
ssize_t bql_set(const char* buf, size_t count, unsigned int* pvalue)
{
    unsigned int value;
    // Sysfs passes on the newline that echo adds, so both spellings are compared; kstrtouint
    // tolerates one by itself.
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

// The time is kept in jiffies and shown in milliseconds, so a value may read back rounded. At 250
// ticks a second, 5 becomes 2 jiffies and reads as 8.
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
    // The bytes in flight are the difference between two running totals, one for what was queued
    // and one for what has completed.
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

// Wipes the kobject before dropping the device reference, since the queue may not be touched once
// that reference is gone. The wipe lets the queue be given a directory again later.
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
    // With a null parent, the kset supplies the parent directory, so this must be set before the
    // add. It is what places "rx-0" under "queues".
    kobj->kset = net->queues_kset;
    // The directory's release drops this reference, on failure too.
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
    if (error) {
        // Once initialised, a kobject is given up through its reference count even when adding it
        // failed. The put runs rx_queue_release, which also returns the device reference taken
        // above.
        kobject_put(kobj);
        return error;
    }
    // Announced only once the directory and its files exist, so a listener can open them straight
    // away.
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
}

int netdev_queue_add_kobject(net_device* net, int index)
{
    netdev_queue* queue = net->_tx + index;
    kobject* kobj = &queue->kobj;
    kobj->kset = net->queues_kset;
    // Balanced by netdev_queue_release, which the put in the error path below triggers too.
    dev_hold(queue->dev);
    int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    // The byte limits are a separate subdirectory and not default attributes, so they have their
    // own failure case here and are removed explicitly in netdev_queue_update_kobjects.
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
    // The receive directories come first. The update functions undo their own partial work, so
    // only a failure on the transmit side needs the finished receive directories removed here.
    int error = net_rx_queue_update_kobjects(net, 0, net->real_num_rx_queues);
    if (!error) {
        error = netdev_queue_update_kobjects(net, 0, net->real_num_tx_queues);
        if (error)
            net_rx_queue_update_kobjects(net, net->real_num_rx_queues, 0);
    }
    if (error) {
        kset_unregister(net->queues_kset);
        // remove_queue_kobjects takes a null kset to mean that there is nothing to remove.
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
    // The queue directories are children of this one and hold on to it, so they go first.
    kset_unregister(net->queues_kset);
    net->queues_kset = nullptr;
}

}  // namespace

extern "C" {

const kobj_ns_type_operations net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = nullptr,
};

}  // extern "C"

namespace {

// Ties the pieces together: devices of this class get the attribute table above, add their name
// and index to events, and are freed by netdev_release when the last reference goes.
device_class net_class = {
    .name = "net",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_attrs = net_class_attributes,
    .dev_bin_attrs = nullptr,
    .dev_kobj = nullptr,
    .dev_uevent = netdev_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = netdev_release,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace_of,
    .pm = nullptr,
    .p = nullptr,
};

}  // namespace

extern "C" {

int netdev_class_create_file(class_attribute* class_attr) { return class_create_file(&net_class, class_attr); }

void netdev_class_remove_file(class_attribute* class_attr) { class_remove_file(&net_class, class_attr); }

// Moves the number of receive directories from old_num to new_num, in either direction. Going from
// 4 to 2 skips the first loop and removes 3 and then 2. If growing from 0 to 4 fails at 2, the
// target goes back to 0 and the second loop removes 1 and 0.
int net_rx_queue_update_kobjects(net_device* net, int old_num, int new_num)
{
    int error = 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(net, i);
        if (error) {
            // Resetting the target turns the loop below into the rollback. The failed index has
            // already been released by the add function, and the decrement before the test skips
            // it.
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
        // The group is taken off while the kobject still holds its directory; the put after it may
        // be the last one and wipe the kobject.
        sysfs_remove_group(&net->_tx[i].kobj, &dql_group);
        kobject_put(&net->_tx[i].kobj);
    }
    return error;
}

// The class, the groups and the name must be in place before device_add, which creates the
// directory and files from them. The queue directories come afterwards because they need the
// device's directory as their parent.
int netdev_register_kobject(net_device* ndev)
{
    device* dev = &ndev->dev;
    device_initialize(dev);
    dev->dev_class = &net_class;
    dev->platform_data = ndev;
    // A driver's own group may hold the first slot; the statistics (and
    // for wireless devices the empty "wireless" group) follow it.
    const attribute_group** groups = reinterpret_cast<const attribute_group**>(ndev->sysfs_groups);
    // Stores the start of the array before the cursor moves, so a driver's group in the first slot
    // is included. The list ends at a null entry, so the array needs room for a driver group, two
    // more groups and the terminator.
    dev->groups = groups;
    if (*groups)
        groups++;
    *groups++ = &netstat_group;
    if (ndev->wireless_handlers || ndev->ieee80211_ptr)
        *groups++ = &wireless_group;
    dev_set_name(dev, "%s", ndev->name);
    int error = device_add(dev);
    if (error)
        return error;
    error = register_queue_kobjects(ndev);
    if (error) {
        // Takes the device out of sysfs again but does not free it; the memory stays with the
        // caller's reference.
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
    // The queue directories lie below the device's own directory, so they are removed while it
    // still exists. The extra reference above keeps the structure alive past device_del.
    remove_queue_kobjects(ndev);
    device_del(dev);
}

int netdev_kobject_init(void)
{
    // Registered before the class, whose ns_type field points to the same operations.
    kobj_ns_type_register(&net_ns_type_operations);
    return class_register(&net_class);
}

}  // extern "C"
