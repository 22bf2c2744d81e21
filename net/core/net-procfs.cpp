// The device files of /proc/net: traffic counters per device ("dev"),
// receive-path counters per processor ("softnet_stat"), the packet-type
// handlers ("ptype") and every device's multicast addresses ("dev_mcast").
#include <drelm/netdevice.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/proc_fs.h>
#include <drelm/rculist.h>
#include <drelm/seq_file.h>
#include <net/net_namespace.h>

#include "dev_internal.h"

namespace {

// A device position is its bucket of the name hash above bit 23 and its
// 1-based rank in that bucket's chain below.
constexpr int BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;

// The bucket takes the high bits and the rank the low BUCKET_SPACE bits. With 8 hash bits the
// shift is 23, so rank 3 in bucket 2 is 2 * 8388608 + 3 = 16777219, and these two helpers split it
// back into 2 and 3.
constexpr unsigned int get_bucket(loff_t pos) { return (unsigned int)(pos >> BUCKET_SPACE); }
constexpr unsigned int get_offset(loff_t pos) { return (unsigned int)(pos & ((1 << BUCKET_SPACE) - 1)); }
// The bucket is widened to loff_t before the shift, so a high bucket number cannot overflow a
// 32-bit int.
constexpr loff_t set_bucket_offset(unsigned int b, unsigned int o) { return ((loff_t)b << BUCKET_SPACE) | o; }

// Walks the chain from its head and counts until the rank in the position is reached. Null means
// that the chain is shorter than the rank, which is how the caller learns that the bucket is used
// up. The caller must hold the RCU read lock and pass a bucket below NETDEV_HASHENTRIES.
net_device* dev_from_same_bucket(loff_t* pos)
{
    hlist_head* h = &init_net.dev_name_head[get_bucket(*pos)];
    unsigned int count = 0;
    const unsigned int offset = get_offset(*pos);
    net_device* dev;
    hlist_for_each_entry_rcu(dev, h, name_hlist) {
        if (++count == offset)
            return dev;
    }
    return nullptr;
}

// Finds the device at the position or, failing that, the first one in a later bucket, leaving the
// position at the device returned. The bucket is looked up before its number is tested, so the
// position must be in range on entry.
net_device* dev_from_bucket(loff_t* pos)
{
    do {
        if (net_device* dev = dev_from_same_bucket(pos))
            return dev;
        // Ranks restart at 1 in the next bucket. When the last bucket is used up, the position
        // stays at bucket NETDEV_HASHENTRIES, which dev_seq_start recognises as the end on a later
        // read.
        const unsigned int bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (get_bucket(*pos) < NETDEV_HASHENTRIES);
    return nullptr;
}

// Several counters share a column: 3 dropped and 2 missed packets show as 5 under "drop". In the
// same way "frame" sums the length, overrun, CRC and frame errors, and the transmit "carrier"
// column sums the carrier, aborted, window and heartbeat errors.
void dev_seq_printf_stats(seq_file* seq, net_device* dev)
{
    // Stack storage lent to dev_get_stats. The counters are read through the returned pointer, not
    // through this variable, and must be used before the function returns.
    rtnl_link_stats64 temp;
    const rtnl_link_stats64* s = dev_get_stats(dev, &temp);
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
               "%10llu\n",
               dev->name, s->rx_bytes, s->rx_packets, s->rx_errors, s->rx_dropped + s->rx_missed_errors,
               s->rx_fifo_errors, s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors,
               s->rx_compressed, s->multicast, s->tx_bytes, s->tx_packets, s->tx_errors, s->tx_dropped,
               s->tx_fifo_errors, s->collisions,
               s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors,
               s->tx_compressed);
}

int dev_seq_show(seq_file* seq, void* v)
{
    // Position 0 stands for the two heading lines and not for a device, so the cast below is
    // reached only with a real device.
    if (v == SEQ_START_TOKEN)
        seq_puts(seq,
                 "Inter-|   Receive                                                |  Transmit\n"
                 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                 "drop fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<net_device*>(v));
    return 0;
}

const seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

int dev_seq_open(inode*, file* f) { return seq_open(f, &dev_seq_ops); }

const file_operations dev_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = dev_seq_open,
                                      .release = seq_release};

// The position is the CPU number itself. Offline CPUs are stepped over and the position moves with
// them, so a later read resumes at the right processor. With CPU 1 offline, the second line of the
// file belongs to CPU 2.
softnet_data* softnet_get_online(loff_t* pos)
{
    while (*pos < nr_cpu_ids) {
        if (cpu_online(*pos))
            return &per_cpu(softnet_data_pcpu, *pos);
        ++*pos;
    }
    return nullptr;
}

void* softnet_seq_start(seq_file*, loff_t* pos) { return softnet_get_online(pos); }

void* softnet_seq_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return softnet_get_online(pos);
}

// The start handler takes no lock, so there is nothing to release here.
void softnet_seq_stop(seq_file*, void*) {}

int softnet_seq_show(seq_file* seq, void* v)
{
    auto* sd = static_cast<softnet_data*>(v);
    // Columns four to eight are constant zeros that hold the later columns in place: cpu_collision
    // stays ninth and received_rps tenth. A reader that picks fields by position depends on this.
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
               sd->time_squeeze, 0, 0, 0, 0, 0, sd->cpu_collision, sd->received_rps);
    return 0;
}

const seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

int softnet_seq_open(inode*, file* f) { return seq_open(f, &softnet_seq_ops); }

const file_operations softnet_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = softnet_seq_open,
                                          .release = seq_release};

// Handlers in the order the file shows them: those for every protocol,
// then the protocol buckets.
packet_type* ptype_get_idx(loff_t pos)
{
    // The count runs on from the first list into the buckets. With two handlers for every
    // protocol, index 2 is the first handler found in the buckets.
    loff_t i = 0;
    packet_type* pt;
    list_for_each_entry_rcu(pt, ptype_all_list(), list) {
        if (i == pos)
            return pt;
        ++i;
    }
    for (int t = 0; t < PTYPE_HASH_SIZE; t++) {
        list_for_each_entry_rcu(pt, ptype_base_list(t), list) {
            if (i == pos)
                return pt;
            ++i;
        }
    }
    return nullptr;
}

void* ptype_seq_start(seq_file*, loff_t* pos)
{
    // Taken before the position is looked at and kept until ptype_seq_stop, so the handler
    // returned stays valid while it is shown and while the next one is looked up.
    rcu_read_lock();
    // Position 0 is the heading, so handler indexes are one behind: position 1 is handler 0. A
    // position past the last handler gives null, which ends the file.
    return *pos ? ptype_get_idx(*pos - 1) : SEQ_START_TOKEN;
}

// The first handler of the first non-empty bucket from `hash` on.
packet_type* ptype_first_from(int hash)
{
    for (; hash < PTYPE_HASH_SIZE; hash++) {
        list_head* head = ptype_base_list(hash);
        list_head* nxt = rcu_dereference(head->next);
        if (nxt != head)
            return list_entry(nxt, packet_type, list);
    }
    return nullptr;
}

// Follows the list links from the current handler instead of counting again from the start. Its
// order must match ptype_get_idx, because a read that resumes finds its place by index.
void* ptype_seq_next(seq_file*, void* v, loff_t* pos)
{
    ++*pos;
    list_head* all = ptype_all_list();
    int hash;
    list_head* nxt;
    if (v == SEQ_START_TOKEN) {
        // The lists are circular, so a next pointer equal to the head means that the list is empty
        // or finished.
        nxt = rcu_dereference(all->next);
        if (nxt != all)
            return list_entry(nxt, packet_type, list);
        return ptype_first_from(0);
    }
    auto* pt = static_cast<packet_type*>(v);
    nxt = rcu_dereference(pt->list.next);
    // The type tells which list the handler is on, and so which head marks its end. Testing
    // against the wrong head would treat a list head as a handler.
    if (pt->type == htons(ETH_P_ALL)) {
        if (nxt != all)
            return list_entry(nxt, packet_type, list);
        return ptype_first_from(0);
    }
    // Recomputes the bucket from the protocol number, which needs PTYPE_HASH_SIZE to be a power of
    // two. With 16 buckets, type 0x0806 lies in bucket 6, and the search then goes on from bucket
    // 7.
    hash = ntohs(pt->type) & (PTYPE_HASH_SIZE - 1);
    if (nxt != ptype_base_list(hash))
        return list_entry(nxt, packet_type, list);
    return ptype_first_from(hash + 1);
}

void ptype_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int ptype_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    auto* pt = static_cast<packet_type*>(v);
    if (pt->type == htons(ETH_P_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", ntohs(pt->type));
    seq_printf(seq, " %-8s %pF\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void*>(pt->func));
    return 0;
}

const seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

int ptype_seq_open(inode*, file* f) { return seq_open(f, &ptype_seq_ops); }

const file_operations ptype_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = ptype_seq_open,
                                        .release = seq_release};

// Prints one line per multicast address, so a device without any adds nothing. The start token
// prints nothing either, as this file has no heading. The address is written as bare hex:
// 01:00:5e:00:00:01 appears as 01005e000001.
int dev_mc_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN)
        return 0;
    auto* dev = static_cast<net_device*>(v);
    // Keeps the address list from changing during the walk. The RCU read lock held by the iterator
    // protects the device, not this list.
    spin_lock_bh(&dev->addr_list_lock);
    for (netdev_hw_addr* ha : list_entries(&dev->mc.list, &netdev_hw_addr::list)) {
        seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use);
        for (int i = 0; i < dev->addr_len; i++)
            seq_printf(seq, "%02x", ha->addr[i]);
        seq_putc(seq, '\n');
    }
    spin_unlock_bh(&dev->addr_list_lock);
    return 0;
}

// Shares the device iterator with "dev" and differs only in what it prints, so a change to the
// position format affects both files.
const seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

int dev_mc_seq_open(inode*, file* f) { return seq_open(f, &dev_mc_seq_ops); }

const file_operations dev_mc_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = dev_mc_seq_open,
                                         .release = seq_release};

// Creates the three files or none: a failure removes those already made, newest first, before it
// is reported.
int dev_proc_net_init(net* n)
{
    if (!proc_create("dev", 0444, n->proc_net, &dev_seq_fops))
        return -ENOMEM;
    if (!proc_create("softnet_stat", 0444, n->proc_net, &softnet_seq_fops)) {
        remove_proc_entry("dev", n->proc_net);
        return -ENOMEM;
    }
    if (!proc_create("ptype", 0444, n->proc_net, &ptype_seq_fops)) {
        remove_proc_entry("softnet_stat", n->proc_net);
        remove_proc_entry("dev", n->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void dev_proc_net_exit(net* n)
{
    remove_proc_entry("ptype", n->proc_net);
    remove_proc_entry("softnet_stat", n->proc_net);
    remove_proc_entry("dev", n->proc_net);
}

pernet_operations dev_proc_ops = {
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
};

int dev_mc_net_init(net* n) { return proc_create("dev_mcast", 0444, n->proc_net, &dev_mc_seq_fops) ? 0 : -ENOMEM; }

void dev_mc_net_exit(net* n) { remove_proc_entry("dev_mcast", n->proc_net); }

pernet_operations dev_mc_net_ops = {
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
};

}  // namespace

extern "C" {

void* dev_seq_start(seq_file*, loff_t* pos)
{
    // Taken before the early returns as well, because seq_file calls the stop handler even when
    // start returns null, and dev_seq_stop unlocks unconditionally.
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    // A finished read leaves the position here. Without the test, dev_from_bucket would index past
    // the end of the hash table.
    if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
        return nullptr;
    return dev_from_bucket(pos);
}

// Adds one to the rank. From position 0 this gives 1, the first device of bucket 0; past the end
// of a chain, dev_from_bucket moves on to the next bucket.
void* dev_seq_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return dev_from_bucket(pos);
}

void dev_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int __init dev_proc_init(void)
{
    int rc = register_pernet_subsys(&dev_proc_ops);
    if (rc)
        return rc;
    return register_pernet_subsys(&dev_mc_net_ops);
}

}  // extern "C"
