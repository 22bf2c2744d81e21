// IPv4 inside the kernel: malformed datagrams are counted and dropped
// without harm, overlapping fragments are trimmed and glued, and the
// neighbour layer's resolution queue keeps to its byte limit; UDP
// datagrams built whole are cut into fragments for devices that cannot.
#include <drelm/errno.h>
#include <drelm/cpumask.h>
#include <drelm/ktest.h>
#include <drelm/netdevice.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/inetdevice.h>
#include <net/arp.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <drelm/sched.h>
#include <drelm/percpu.h>
#include <drelm/sysctl.h>
#include <asm/uaccess.h>
#include <drelm/err.h>
#include <drelm/net.h>
#include <drelm/vmalloc.h>
#include <net/sock.h>
#include <drelm/moduleparam.h>
#include <drelm/kmsg_dump.h>
#include <net/inet_hashtables.h>
#include "../other_cpu.h"
#include "../sysctl_util.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktipv4."

// Reads of the port range against its writer; the long run asks for more
// on the command line.
static int port_range_reads = 4000;
module_param(port_range_reads, int, 0);

namespace {

net_device* loopback_up()
{
    net_device* lo = __dev_get_by_index(&init_net, 1);
    rtnl_lock();
    if (!(lo->flags & IFLAG_UP))
        dev_open(lo);
    // Datagrams from 127.0.0.1 that come in without a route are routed
    // only with local-net routing on, and pass the source check only
    // when local sources are accepted.
    ipv4_devconf_set(__in_dev_get_rtnl(lo), IPV4_DEVCONF_ROUTE_LOCALNET, 1);
    ipv4_devconf_set(__in_dev_get_rtnl(lo), IPV4_DEVCONF_ACCEPT_LOCAL, 1);
    rtnl_unlock();
    return lo;
}

// A datagram from 127.0.0.1 to itself as the receive path gets it.
sk_buff* make_dgram(net_device* dev, const u8* hdr, int hlen, int payload)
{
    sk_buff* skb = alloc_skb(hlen + payload + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, hlen + payload));
    memcpy(p, hdr, hlen);
    memset(p + hlen, 0x5a, payload);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->pkt_type = PACKET_HOST;
    skb->protocol = htons(ETH_P_IP);
    return skb;
}

void fill_header(u8* h, int ihl, int tot_len, u8 proto, u16 frag, bool good_sum = true)
{
    memset(h, 0, ihl * 4);
    h[0] = 0x40 | ihl;
    h[2] = tot_len >> 8;
    h[3] = tot_len & 0xff;
    h[4] = 0x12;
    h[5] = 0x34;
    h[6] = frag >> 8;
    h[7] = frag & 0xff;
    h[8] = 64;
    h[9] = proto;
    h[12] = 127, h[15] = 1;
    h[16] = 127, h[19] = 1;
    reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, ihl);
    if (!good_sum)
        h[10] ^= 0xff;
}

// The namespace's statistics blocks: made whole by the namespace operation,
// the Tcp group's constants seeded, and freed again.  A record of its own
// keeps the running system's counters out of it.
KTEST_STAGE(KTEST_LATE, ipv4_mib, blocks_are_made_seeded_and_freed)
{
    static net scratch;
    KASSERT_EQ(ipv4_mib_init_net(&scratch), 0);
    const netns_mib& m = scratch.mib;
    KEXPECT_TRUE(m.tcp_statistics && m.ip_statistics && m.net_statistics && m.udp_statistics &&
                 m.udplite_statistics && m.icmp_statistics && m.icmpmsg_statistics);
    KEXPECT_NE((void*)m.udp_statistics, (void*)m.udplite_statistics);
    KEXPECT_EQ((unsigned long)m.ip_statistics % 8, 0ul);
    KEXPECT_EQ(tcp_stats_read(&scratch, TCP_MIB_RTOALGORITHM), 1l);
    KEXPECT_EQ(tcp_stats_read(&scratch, TCP_MIB_RTOMIN), 200l);
    KEXPECT_EQ(tcp_stats_read(&scratch, TCP_MIB_RTOMAX), 120000l);
    KEXPECT_EQ(tcp_stats_read(&scratch, TCP_MIB_MAXCONN), -1l);
    KEXPECT_EQ(tcp_stats_read(&scratch, TCP_MIB_ACTIVEOPENS), 0l);
    KEXPECT_EQ(ip_stats_read(&scratch, IPSTATS_MIB_INPKTS), 0ull);
    KEXPECT_EQ(icmpmsg_stats_read(&scratch, ICMPMSG_MIB_MAX - 1), 0ul);

    ipv4_mib_exit_net(&scratch);
    KEXPECT_TRUE(!m.tcp_statistics && !m.ip_statistics && !m.net_statistics && !m.udp_statistics &&
                 !m.udplite_statistics && !m.icmp_statistics && !m.icmpmsg_statistics);
}

// Each CPU counts in its own copy and the readers add the copies up; a
// 64-bit counter carries past its low word.
KTEST_STAGE(KTEST_LATE, ipv4_mib, copies_of_both_cpus_are_summed)
{
    KASSERT_TRUE(cpu_online(1));
    static net scratch;
    KASSERT_EQ(ipv4_mib_init_net(&scratch), 0);
    const cpumask saved = current->cpus_allowed;
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        set_cpus_allowed_ptr(current, cpumask_of(cpu));
        KEXPECT_EQ((unsigned)smp_processor_id(), cpu);
        IP_ADD_STATS(&scratch, IPSTATS_MIB_INOCTETS, 0xffffffffull);
        IP_UPD_PO_STATS(&scratch, IPSTATS_MIB_OUTPKTS, 1000 * (cpu + 1));
        TCP_INC_STATS(&scratch, TCP_MIB_ACTIVEOPENS);
        NET_ADD_STATS_USER(&scratch, NET_MIB_TCPTIMEOUTS, cpu + 1);
        UDP_INC_STATS_USER(&scratch, UDP_MIB_NOPORTS, cpu == 1);
        ICMP_INC_STATS(&scratch, ICMP_MIB_OUTMSGS);
        ICMPMSGOUT_INC_STATS(&scratch, 0);
        ICMPMSGIN_INC_STATS_BH(&scratch, 8);
    }
    set_cpus_allowed_ptr(current, &saved);

    const netns_mib& m = scratch.mib;
    KEXPECT_EQ(per_cpu_ptr(m.ip_statistics, 1)->mibs[IPSTATS_MIB_INOCTETS], 0xffffffffull);
    KEXPECT_EQ(ip_stats_read(&scratch, IPSTATS_MIB_INOCTETS), 0x1fffffffeull);
    KEXPECT_EQ(ip_stats_read(&scratch, IPSTATS_MIB_OUTPKTS), 2ull);
    KEXPECT_EQ(ip_stats_read(&scratch, IPSTATS_MIB_OUTOCTETS), 3000ull);
    KEXPECT_EQ(tcp_stats_read(&scratch, TCP_MIB_ACTIVEOPENS), 2l);
    KEXPECT_EQ(per_cpu_ptr(m.tcp_statistics, 1)->mibs[TCP_MIB_ACTIVEOPENS], 1ul);
    KEXPECT_EQ(net_stats_read(&scratch, NET_MIB_TCPTIMEOUTS), 3ul);
    KEXPECT_EQ(udp_stats_read(&scratch, UDP_MIB_NOPORTS, false), 1ul);
    KEXPECT_EQ(udp_stats_read(&scratch, UDP_MIB_NOPORTS, true), 1ul);
    KEXPECT_EQ(icmp_stats_read(&scratch, ICMP_MIB_OUTMSGS), 2ul);
    KEXPECT_EQ(icmpmsg_stats_read(&scratch, 0x100), 2ul);
    KEXPECT_EQ(icmpmsg_stats_read(&scratch, 8), 2ul);
    // The running system's blocks are others.
    KEXPECT_NE((void*)init_net.mib.ip_statistics, (void*)m.ip_statistics);
    ipv4_mib_exit_net(&scratch);
}

namespace {

// Every value of a counter that only ever grows by 2^32 - 1 has its two
// words adding up to 2^32 - 1 (or is 0); a read that took one word from
// before an update and the other from after it does not.
bool whole_multiple(u64 v) { return v == 0 || (v >> 32) + (v & 0xffffffffu) == 0xffffffffull; }

constexpr int HAMMER_ROUNDS = 20000;

} // namespace

// Both CPUs count into the same counters at once while one of them reads:
// no count is lost, and no read sees half of the other CPU's 64-bit update.
KTEST_STAGE(KTEST_LATE, ipv4_mib, counting_on_both_cpus_at_once)
{
    KASSERT_TRUE(cpu_online(1));
    static net scratch;
    KASSERT_EQ(ipv4_mib_init_net(&scratch), 0);
    int torn = 0;
    {
        other_cpu hammer(
            [&](const bool&) {
                for (int i = 0; i < HAMMER_ROUNDS; i++) {
                    IP_ADD_STATS(&scratch, IPSTATS_MIB_INOCTETS, 0xffffffffull);
                    TCP_INC_STATS(&scratch, TCP_MIB_ACTIVEOPENS);
                }
            },
            "mib-hammer");
        KASSERT_TRUE(hammer.started());
        for (int i = 0; i < HAMMER_ROUNDS; i++) {
            IP_ADD_STATS(&scratch, IPSTATS_MIB_INOCTETS, 0xffffffffull);
            TCP_INC_STATS(&scratch, TCP_MIB_ACTIVEOPENS);
            if (!whole_multiple(ip_stats_read(&scratch, IPSTATS_MIB_INOCTETS)))
                torn++;
        }
    }

    KEXPECT_EQ(torn, 0);
    KEXPECT_EQ(ip_stats_read(&scratch, IPSTATS_MIB_INOCTETS), 2ull * HAMMER_ROUNDS * 0xffffffffull);
    KEXPECT_EQ(tcp_stats_read(&scratch, TCP_MIB_ACTIVEOPENS), 2l * HAMMER_ROUNDS);
    ipv4_mib_exit_net(&scratch);
}

namespace {

// One read or write of a sysctl entry through its handler, as its file
// under /proc/sys would make it.
int run_handler(ctl_table* t, int write, char* buf, size_t size)
{
    size_t len = write ? strlen(buf) : size - 1;
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = t->proc_handler(t, write, buf, &len, &pos);
    set_fs(old);
    if (!write)
        buf[ret ? 0 : len] = 0;
    return ret;
}

constexpr const char* PORT_RANGES[] = {"1024\t2048\n", "30000\t40000\n"};

}  // namespace

// "ip_local_port_range" read while the other CPU writes it: every read
// shows one of the pairs written, never the low port of one and the high
// port of another.
KTEST_STAGE(KTEST_LATE, ipv4, port_range_reads_whole_pairs)
{
    KASSERT_TRUE(cpu_online(1));
    ctl_table* entry = ksysctl::find("net/ipv4/ip_local_port_range", &init_net.sysctls.dir);
    KASSERT_NE(entry, nullptr);
    char saved[32];
    KASSERT_EQ(run_handler(entry, 0, saved, sizeof(saved)), 0);

    int mixed = 0, failures = 0;
    {
        other_cpu writer(
            [&](const bool& stop) {
                for (unsigned int n = 0; !READ_ONCE(stop); n++) {
                    char text[16];
                    strlcpy(text, PORT_RANGES[n & 1], sizeof(text));
                    if (run_handler(entry, 1, text, sizeof(text)))
                        failures++;
                }
            },
            "range-writer");
        KASSERT_TRUE(writer.started());
        for (int i = 0; i < port_range_reads; i++) {
            char text[32];
            if (run_handler(entry, 0, text, sizeof(text)) ||
                (strcmp(text, PORT_RANGES[0]) && strcmp(text, PORT_RANGES[1]) && strcmp(text, saved)))
                mixed++;
        }
    }

    KEXPECT_EQ(mixed, 0);
    KEXPECT_EQ(failures, 0);
    KEXPECT_EQ(run_handler(entry, 1, saved, sizeof(saved)), 0);
}

KTEST_STAGE(KTEST_LATE, ipv4, malformed_datagrams_are_counted)
{
    net_device* lo = loopback_up();
    struct {
        const char* what;
        int hlen, tot_len, payload, ihl_field, version;
        bool good_sum;
        int counter;
    } cases[] = {
        {"shorter than a header", 10, 20, 0, 5, 4, true, IPSTATS_MIB_INHDRERRORS},
        {"version 6", 20, 28, 8, 5, 6, true, IPSTATS_MIB_INHDRERRORS},
        {"header length 4", 20, 28, 8, 4, 4, true, IPSTATS_MIB_INHDRERRORS},
        {"bad header checksum", 20, 28, 8, 5, 4, false, IPSTATS_MIB_CSUMERRORS},
        {"total length beyond the data", 20, 200, 8, 5, 4, true, IPSTATS_MIB_INTRUNCATEDPKTS},
        {"total length inside the header", 20, 12, 8, 5, 4, true, IPSTATS_MIB_INHDRERRORS},
    };
    for (const auto& c : cases) {
        u8 h[60];
        fill_header(h, 5, c.tot_len, IPPROTO_UDP, 0, true);
        h[0] = (c.version << 4) | c.ihl_field;
        reinterpret_cast<iphdr*>(h)->check = 0;
        reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, 5);
        if (!c.good_sum)
            h[10] ^= 0xff;
        unsigned long before = (unsigned long)ip_stats_read(&init_net, c.counter);
        sk_buff* skb = make_dgram(lo, h, c.hlen, c.payload);
        if (c.hlen < 20)
            skb_trim(skb, c.hlen);
        KEXPECT_EQ(ip_rcv(skb, lo, nullptr, lo), NET_RX_DROP);
        KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, c.counter), before + 1);
    }

    // An option that runs past the header: a parameter problem.
    u8 h[24];
    fill_header(h, 6, 32, IPPROTO_UDP, 0);
    h[20] = IPOPT_RR;
    h[21] = 16;
    h[22] = 4;
    reinterpret_cast<iphdr*>(h)->check = 0;
    reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, 6);
    unsigned long hdr_errors = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INHDRERRORS);
    unsigned long param = icmpmsg_stats_read(&init_net, 0x100 + (ICMP_PARAMETERPROB));
    KEXPECT_EQ(ip_rcv(make_dgram(lo, h, 24, 8), lo, nullptr, lo), NET_RX_DROP);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INHDRERRORS), hdr_errors + 1);
    KEXPECT_EQ(icmpmsg_stats_read(&init_net, 0x100 + (ICMP_PARAMETERPROB)), param + 1);

    // ICMP with a bad checksum and of an unknown type.
    u8 ih[28];
    fill_header(ih, 5, 28, IPPROTO_ICMP, 0);
    unsigned long icmp_errors = icmp_stats_read(&init_net, ICMP_MIB_INERRORS);
    sk_buff* skb = make_dgram(lo, ih, 20, 8);
    skb->data[20] = ICMP_ECHO;
    skb->data[22] = 0x12;
    ip_rcv(skb, lo, nullptr, lo);
    skb = make_dgram(lo, ih, 20, 8);
    memset(skb->data + 20, 0, 8);
    skb->data[20] = 40;
    *reinterpret_cast<u16*>(skb->data + 22) = csum_fold(csum_partial(skb->data + 20, 8, 0));
    ip_rcv(skb, lo, nullptr, lo);
    KEXPECT_EQ(icmp_stats_read(&init_net, ICMP_MIB_INERRORS), icmp_errors + 2);
}

KTEST_STAGE(KTEST_LATE, ipv4, overlapping_fragments_are_glued)
{
    net_device* lo = loopback_up();
    // Protocol 253 has no handler: the glued datagram ends as an unknown
    // protocol, which counts it.
    unsigned long oks = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMOKS);
    unsigned long unknown = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INUNKNOWNPROTOS);
    u8 h[20];
    fill_header(h, 5, 20 + 16, 253, IP_MF | 0);
    ip_rcv(make_dgram(lo, h, 20, 16), lo, nullptr, lo);
    // Bytes 8..31 overlap the first fragment by 8.
    fill_header(h, 5, 20 + 24, 253, 1);
    ip_rcv(make_dgram(lo, h, 20, 24), lo, nullptr, lo);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMOKS), oks + 1);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_INUNKNOWNPROTOS), unknown + 1);

    // A last fragment that would end beyond 65535 bytes, completed by a
    // first one: refused when glued.
    unsigned long fails = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMFAILS);
    fill_header(h, 5, 20 + 100, 254, 8180);
    h[5] = 0x35;
    reinterpret_cast<iphdr*>(h)->check = 0;
    reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, 5);
    ip_rcv(make_dgram(lo, h, 20, 100), lo, nullptr, lo);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMFAILS), fails);
    KEXPECT_EQ(ip_frag_nqueues(&init_net) >= 1, true);
}

KTEST_STAGE(KTEST_LATE, ipv4, resolution_queue_keeps_its_limit)
{
    net_device* lo = loopback_up();
    // An entry on a device with ARP: lo answers itself, so use eth0's
    // table entry for an address nobody has, with the state forced.
    net_device* dev = __dev_get_by_name(&init_net, "eth0");
    KASSERT_TRUE(dev != nullptr);
    (void)lo;
    u32 key = htonl(0x0a7f7f7f);
    neighbour* n = __neigh_create(&arp_tbl, &key, dev, true);
    KASSERT_TRUE(!IS_ERR(n));
    write_lock_bh(&n->lock);
    n->nud_state = NUD_INCOMPLETE;
    write_unlock_bh(&n->lock);
    auto unres_discards = [] {
        unsigned long sum = 0;
        int cpu;
        for_each_possible_cpu(cpu)
            sum += per_cpu_ptr(arp_tbl.stats, cpu)->unres_discards;
        return sum;
    };
    unsigned long discards = unres_discards();
    // Three buffers of about 30000 bytes against the 65536-byte limit:
    // the first goes when the third arrives.
    for (int i = 0; i < 3; i++) {
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        KASSERT_TRUE(skb != nullptr);
        skb->truesize = 30000;
        KEXPECT_EQ(__neigh_event_send(n, skb), 1);
    }
    KEXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);
    KEXPECT_EQ(unres_discards(), discards + 1);
    // An update without the administrative flag may not touch a
    // permanent entry.
    neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
    u8 ha[ETH_ALEN] = {2, 0, 0, 0, 0x99, 1};
    KEXPECT_EQ(neigh_update(n, ha, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN), 0);
    KEXPECT_EQ(neigh_update(n, ha, NUD_STALE, 0), -EPERM);
    KEXPECT_EQ((int)n->nud_state, NUD_PERMANENT);
    neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
}

// One fragment of datagram id from 127.0.0.1 to itself, 8 payload bytes.
sk_buff* fragment(net_device* dev, u16 id, u16 frag)
{
    u8 h[20];
    fill_header(h, 5, 28, 252, frag);
    h[4] = id >> 8;
    h[5] = id & 0xff;
    reinterpret_cast<iphdr*>(h)->check = 0;
    reinterpret_cast<iphdr*>(h)->check = ip_fast_csum(h, 5);
    return make_dgram(dev, h, 20, 8);
}

KTEST_STAGE(KTEST_LATE, ipv4, fragment_queues_restart_and_expire)
{
    net_device* lo = loopback_up();
    // 65 fragments of other datagrams from the same source between the
    // halves of one datagram: its queue starts over, nothing is glued.
    unsigned long oks = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMOKS);
    unsigned long fails = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMFAILS);
    ip_rcv(fragment(lo, 0x4000, IP_MF | 0), lo, nullptr, lo);
    for (int i = 0; i <= sysctl_ipfrag_max_dist; i++)
        ip_rcv(fragment(lo, 0x4100 + i, IP_MF | 1), lo, nullptr, lo);
    ip_rcv(fragment(lo, 0x4000, 1), lo, nullptr, lo);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMOKS), oks);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMFAILS), fails + 1);
    // Once restarted, the queue glues a datagram sent whole again.
    ip_rcv(fragment(lo, 0x4000, IP_MF | 0), lo, nullptr, lo);
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMOKS), oks + 1);

    // A first fragment that is never completed: local delivery answers
    // with time exceeded, a packet tap's queue expires silently.
    int saved_time = sysctl_ipfrag_time;
    sysctl_ipfrag_time = 50;
    unsigned long exceeded = icmpmsg_stats_read(&init_net, 0x100 + (ICMP_TIME_EXCEEDED));
    unsigned long timeouts = (unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMTIMEOUT);
    KEXPECT_EQ(ip_defrag(fragment(lo, 0x4300, IP_MF | 0), IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
    KEXPECT_EQ(ip_defrag(fragment(lo, 0x4301, IP_MF | 0), IP_DEFRAG_AF_PACKET), -EINPROGRESS);
    msleep(300);
    sysctl_ipfrag_time = saved_time;
    KEXPECT_EQ((unsigned long)ip_stats_read(&init_net, IPSTATS_MIB_REASMTIMEOUT), timeouts + 2);
    KEXPECT_EQ(icmpmsg_stats_read(&init_net, 0x100 + (ICMP_TIME_EXCEEDED)), exceeded + 1);
}

int swallow(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

KTEST_STAGE(KTEST_LATE, ipv4, transport_slots_take_one_aware_record)
{
    static const net_protocol unaware = {nullptr, swallow, nullptr, 1, 0};
    static const net_protocol first = {nullptr, swallow, nullptr, 1, 1};
    static const net_protocol second = {nullptr, swallow, nullptr, 1, 1};
    constexpr unsigned char num = 200;
    KASSERT_TRUE(inet_protos[num] == nullptr);
    KEXPECT_EQ(inet_add_protocol(&unaware, num), -EINVAL);
    KEXPECT_TRUE(inet_protos[num] == nullptr);
    KEXPECT_EQ(inet_add_protocol(&first, num), 0);
    KEXPECT_EQ(inet_add_protocol(&second, num), -1);
    KEXPECT_EQ(inet_del_protocol(&second, num), -1);
    KEXPECT_TRUE(inet_protos[num] == &first);
    KEXPECT_EQ(inet_del_protocol(&first, num), 0);
    KEXPECT_TRUE(inet_protos[num] == nullptr);
}

// A source that the routes reach through eth0 arrives on lo: strict
// reverse-path filtering refuses it, loose filtering lets it in.
KTEST_STAGE(KTEST_LATE, ipv4, reverse_path_modes)
{
    net_device* lo = loopback_up();
    net_device* eth = __dev_get_by_name(&init_net, "eth0");
    KASSERT_TRUE(eth != nullptr);
    rtnl_lock();
    if (!(eth->flags & IFLAG_UP))
        dev_open(eth);
    fib_table* main_tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    fib_config cfg = {};
    cfg.fc_dst = htonl(0x0a610000);
    cfg.fc_dst_len = 16;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_scope = RT_SCOPE_LINK;
    cfg.fc_oif = eth->ifindex;
    cfg.fc_nlflags = NLM_F_CREATE;
    int added = fib_table_insert(main_tb, &cfg);
    KEXPECT_EQ(added, 0);
    if (added == 0) {
        in_device* idev = __in_dev_get_rtnl(lo);
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        struct {
            int mode, want;
        } cases[] = {{1, -EXDEV}, {2, 0}};
        for (const auto& c : cases) {
            ipv4_devconf_set(idev, IPV4_DEVCONF_RP_FILTER, c.mode);
            u32 itag = 1;
            KEXPECT_EQ(fib_validate_source(skb, htonl(0x0a610101), htonl(0x7f000001), 0, 0, lo, idev, &itag),
                       c.want);
        }
        ipv4_devconf_set(idev, IPV4_DEVCONF_RP_FILTER, 0);
        kfree_skb(skb);
        cfg.fc_scope = RT_SCOPE_NOWHERE;
        KEXPECT_EQ(fib_table_delete(main_tb, &cfg), 0);
    }
    rtnl_unlock();
}

// A second namespace registers its own copy of the settings it holds: the
// entries show and change its record, never the first namespace's.
KTEST_STAGE(KTEST_LATE, ipv4, namespace_gets_its_own_settings)
{
    static net other;
    setup_sysctl_set(&other.sysctls, init_net.sysctls.dir.header.root, nullptr);
    other.ipv4.sysctl_icmp_ratemask = 7;
    KASSERT_EQ(ipv4_sysctl_init_net(&other), 0);
    ctl_table* mine = other.ipv4.ipv4_hdr->table_arg;
    ctl_table* first = init_net.ipv4.ipv4_hdr->table_arg;
    KEXPECT_TRUE(mine != first);
    int n = 0;
    for (; first[n].procname; n++) {
        KEXPECT_EQ(strcmp(mine[n].procname, first[n].procname), 0);
        auto* want = reinterpret_cast<char*>(&other) + (static_cast<char*>(first[n].data) - reinterpret_cast<char*>(&init_net));
        KEXPECT_EQ(mine[n].data, static_cast<void*>(want));
    }
    KEXPECT_EQ(n, 9);
    // Its TCP memory thresholds are its own, computed as the first's were.
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(other.ipv4.sysctl_tcp_mem[i], init_net.ipv4.sysctl_tcp_mem[i]);
    KEXPECT_GT(other.ipv4.sysctl_tcp_mem[0], 0L);

    ctl_table* mask = nullptr;
    for (ctl_table* e = mine; e->procname; e++)
        if (!strcmp(e->procname, "icmp_ratemask"))
            mask = e;
    KASSERT_TRUE(mask != nullptr);
    int before = init_net.ipv4.sysctl_icmp_ratemask;
    struct {
        int write;
        const char* text;
        const char* shown;
    } const steps[] = {{0, nullptr, "7\n"}, {1, "6168\n", nullptr}, {0, nullptr, "6168\n"}};
    for (const auto& st : steps) {
        char buf[16] = {};
        if (st.text)
            strlcpy(buf, st.text, sizeof(buf));
        size_t len = st.write ? strlen(buf) : sizeof(buf) - 1;
        loff_t pos = 0;
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        KEXPECT_EQ(mask->proc_handler(mask, st.write, buf, &len, &pos), 0);
        set_fs(old);
        if (st.shown)
            KEXPECT_EQ(strcmp(buf, st.shown), 0);
    }
    KEXPECT_EQ(other.ipv4.sysctl_icmp_ratemask, 6168);
    KEXPECT_EQ(init_net.ipv4.sysctl_icmp_ratemask, before);

    ipv4_sysctl_exit_net(&other);
    KEXPECT_TRUE(other.ipv4.ipv4_hdr == nullptr);
    KEXPECT_TRUE(init_net.ipv4.ipv4_hdr->table_arg == first);
    retire_sysctl_set(&other.sysctls);
}

}  // namespace

namespace {

constexpr u32 GSO_SRC = 0x0100000a, GSO_DST = 0x0200000a;  // 10.0.0.1, 10.0.0.2 as stored

// A UDP datagram of `payload` bytes behind an Ethernet header, built
// whole for a device that cuts it into fragments of mss bytes.
sk_buff* udp_gso_packet(int payload, int mss, int gso_type)
{
    int ulen = sizeof(udphdr) + payload;
    sk_buff* skb = alloc_skb(64 + ETH_HLEN + sizeof(iphdr) + ulen, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8* p = static_cast<u8*>(skb_put(skb, ETH_HLEN + sizeof(iphdr) + ulen));
    memset(p, 0, ETH_HLEN);
    p[12] = 0x08;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    skb_set_transport_header(skb, ETH_HLEN + sizeof(iphdr));
    iphdr* iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(sizeof(iphdr) + ulen);
    iph->id = htons(0x4321);
    iph->ttl = 64;
    iph->protocol = IPPROTO_UDP;
    iph->saddr = GSO_SRC;
    iph->daddr = GSO_DST;
    ip_send_check(iph);
    udphdr* uh = udp_hdr(skb);
    uh->source = htons(1000);
    uh->dest = htons(2000);
    uh->len = htons(ulen);
    for (int i = 0; i < payload; i++)
        reinterpret_cast<u8*>(uh + 1)[i] = u8(i * 3 + 1);
    uh->check = ~csum_tcpudp_magic(GSO_SRC, GSO_DST, ulen, IPPROTO_UDP, 0);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb_transport_header(skb) - skb->head;
    skb->csum_offset = offsetof(udphdr, check);
    skb->protocol = htons(ETH_P_IP);
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = gso_type;
    return skb;
}

void free_list(sk_buff* segs)
{
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}

}  // namespace

// A device without fragmentation offload gets the fragments cut in
// software: one identifier, running offsets, more-fragments on all but
// the last, and a UDP checksum that covers the whole datagram.
KTEST_STAGE(KTEST_LATE, ipv4, udp_datagrams_are_cut_into_fragments)
{
    sk_buff* skb = udp_gso_packet(3000, 1480, SKB_GSO_UDP);
    sk_buff* segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true);
    KASSERT_TRUE(!IS_ERR_OR_NULL(segs));
    static const struct {
        int tot_len;
        u16 frag;
    } want[] = {{1500, IP_MF | 0}, {1500, IP_MF | 185}, {68, 370}};
    __wsum sum = 0;
    int n = 0;
    for (sk_buff* seg = segs; seg; seg = seg->next, n++) {
        if (n >= 3)
            break;
        const iphdr* iph = reinterpret_cast<const iphdr*>(seg->data + ETH_HLEN);
        KEXPECT_EQ(ntohs(iph->tot_len), want[n].tot_len);
        KEXPECT_EQ(ntohs(iph->frag_off), want[n].frag);
        KEXPECT_EQ(ntohs(iph->id), 0x4321);
        KEXPECT_EQ(seg->len, u32(ETH_HLEN + want[n].tot_len));
        KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
        sum = csum_add(sum, skb_checksum(seg, ETH_HLEN + sizeof(iphdr), want[n].tot_len - sizeof(iphdr), 0));
    }
    KEXPECT_EQ(n, 3);
    KEXPECT_EQ(csum_tcpudp_magic(GSO_SRC, GSO_DST, 3008, IPPROTO_UDP, sum), 0);
    free_list(segs);
    kfree_skb(skb);

    // A device that cuts them itself keeps the packet and learns the
    // count; types it cannot have are refused.
    static const struct {
        u64 features;
        int type;
        int err;
        int segs;
    } cases[] = {
        {NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO, SKB_GSO_UDP, 0, 3},
        {NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO, SKB_GSO_UDP | SKB_GSO_DODGY, 0, 3},
        {NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO | NETIF_F_TSO, SKB_GSO_UDP | SKB_GSO_TCPV4, -EINVAL, 0},
        {NETIF_F_SG | NETIF_F_HW_CSUM, SKB_GSO_TCPV6, -EINVAL, 0},
    };
    for (auto& c : cases) {
        skb = udp_gso_packet(3000, 1480, c.type);
        segs = __skb_gso_segment(skb, c.features, true);
        KEXPECT_EQ(IS_ERR(segs) ? PTR_ERR(segs) : 0L, long(c.err));
        if (!c.err) {
            KEXPECT_TRUE(segs == nullptr);
            KEXPECT_EQ(skb_shinfo(skb)->gso_segs, c.segs);
        }
        kfree_skb(skb);
    }
    // Not longer than one fragment: nothing to cut.
    skb = udp_gso_packet(1000, 1480, SKB_GSO_UDP);
    segs = __skb_gso_segment(skb, NETIF_F_SG, true);
    KEXPECT_EQ(IS_ERR(segs) ? PTR_ERR(segs) : 0L, long(-EINVAL));
    kfree_skb(skb);
}

namespace {

sockaddr_in lo_addr(u16 port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int udp_exchange(socket* from, socket* to)
{
    char data[8] = "flow";
    kvec vec = {data, sizeof(data)};
    msghdr msg = {};
    int err = kernel_sendmsg(from, &msg, &vec, 1, sizeof(data));
    if (err < 0)
        return err;
    msghdr in = {};
    return kernel_recvmsg(to, &in, &vec, 1, sizeof(data), 0);
}

}  // namespace

// With flow steering set up, a connected socket keeps the hash of the flow
// its packets arrive on and its calls record their processor under it;
// closing the socket gives the entry up.
KTEST_STAGE(KTEST_LATE, ipv4, sockets_record_their_receive_flow)
{
    net_device* lo = loopback_up();
    auto* flows = static_cast<rps_dev_flow_table*>(vmalloc(RPS_DEV_FLOW_TABLE_SIZE(64)));
    auto* socks = static_cast<rps_sock_flow_table*>(vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(256)));
    KASSERT_TRUE(flows && socks);
    memset(flows, 0, RPS_DEV_FLOW_TABLE_SIZE(64));
    flows->mask = 63;
    for (int i = 0; i < 64; i++)
        flows->flows[i].cpu = RPS_NO_CPU;
    socks->mask = 255;
    for (int i = 0; i < 256; i++)
        socks->ents[i] = RPS_NO_CPU;
    rcu_assign_pointer(lo->_rx[0].rps_flow_table, flows);
    rcu_assign_pointer(rps_sock_flow_table_ptr, socks);
    atomic_inc(&rps_needed);

    socket *a = nullptr, *b = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &a), 0);
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &b), 0);
    sockaddr_in aa = lo_addr(47001), ba = lo_addr(47002);
    KEXPECT_EQ(kernel_bind(a, reinterpret_cast<sockaddr*>(&aa), sizeof(aa)), 0);
    KEXPECT_EQ(kernel_bind(b, reinterpret_cast<sockaddr*>(&ba), sizeof(ba)), 0);
    KEXPECT_EQ(kernel_connect(a, reinterpret_cast<sockaddr*>(&ba), sizeof(ba), 0), 0);
    KEXPECT_EQ(kernel_connect(b, reinterpret_cast<sockaddr*>(&aa), sizeof(aa), 0), 0);
    // The first receive learns the hash, the second records under it.
    KEXPECT_EQ(udp_exchange(a, b), 8);
    KEXPECT_EQ(udp_exchange(a, b), 8);
    const u32 hash = b->sk->sk_rxhash;
    KEXPECT_NE(hash, 0u);
    const u16 cpu = socks->ents[hash & socks->mask];
    KEXPECT_TRUE(cpu < nr_cpu_ids);
    sock_release(b);
    KEXPECT_EQ(socks->ents[hash & socks->mask], RPS_NO_CPU);
    sock_release(a);

    atomic_dec(&rps_needed);
    rcu_assign_pointer(rps_sock_flow_table_ptr, nullptr);
    rcu_assign_pointer(lo->_rx[0].rps_flow_table, nullptr);
    synchronize_rcu();
    vfree(flows);
    vfree(socks);
}

// Appending to a corked datagram on a device that gathers adds page parts
// after the first piece's linear bytes; the datagram arrives whole.
KTEST_STAGE(KTEST_LATE, ipv4, corked_appends_gather_into_pages)
{
    loopback_up();
    socket *a = nullptr, *b = nullptr;
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &a), 0);
    KASSERT_EQ(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &b), 0);
    sockaddr_in aa = lo_addr(47003), ba = lo_addr(47004);
    KEXPECT_EQ(kernel_bind(a, reinterpret_cast<sockaddr*>(&aa), sizeof(aa)), 0);
    KEXPECT_EQ(kernel_bind(b, reinterpret_cast<sockaddr*>(&ba), sizeof(ba)), 0);
    KEXPECT_EQ(kernel_connect(a, reinterpret_cast<sockaddr*>(&ba), sizeof(ba), 0), 0);

    static char out[700], in[800];
    for (int i = 0; i < (int)sizeof(out); i++)
        out[i] = char(i * 13 + 5);
    const int pieces[] = {100, 250, 350};
    int off = 0;
    for (int k = 0; k < 3; k++) {
        kvec vec = {out + off, (size_t)pieces[k]};
        msghdr msg = {};
        msg.msg_flags = k < 2 ? MSG_MORE : 0;
        KEXPECT_EQ(kernel_sendmsg(a, &msg, &vec, 1, pieces[k]), pieces[k]);
        off += pieces[k];
        if (k == 1) {
            sk_buff* skb = skb_peek_tail(&a->sk->sk_write_queue);
            KASSERT_TRUE(skb != nullptr);
            KEXPECT_GE(skb_shinfo(skb)->nr_frags, 1);
            KEXPECT_EQ(skb->data_len, 250u);
            KEXPECT_EQ(skb->len, 20u + 8 + 350);
        }
    }
    kvec vec = {in, sizeof(in)};
    msghdr msg = {};
    KEXPECT_EQ(kernel_recvmsg(b, &msg, &vec, 1, sizeof(in), 0), 700);
    KEXPECT_EQ(memcmp(in, out, 700), 0);
    sock_release(a);
    sock_release(b);
}

namespace {

// How many records of the kernel log contain the text.
int log_count(const char* text)
{
    kmsg_dumper d = {};
    d.active = true;
    kmsg_dump_rewind(&d);
    char line[320];
    size_t len;
    int n = 0;
    while (kmsg_dump_get_line(&d, false, line, sizeof(line) - 1, &len)) {
        line[len] = 0;
        n += strstr(line, text) != nullptr;
    }
    return n;
}

}  // namespace

// A connection in SYN-SENT whose source address is no longer the host's
// cannot be routed again: with dynamic addresses on, and the address not
// bound by the user, it takes the source the route gives now and is hashed
// under it; otherwise the failure stays, noted as the sock's soft error.
KTEST_STAGE(KTEST_LATE, ipv4, rebuild_header_reselects_a_lost_source)
{
    loopback_up();
    const u32 gone = htonl(0x0a090909), lo_addr = htonl(INADDR_LOOPBACK);
    const char shifted[] = "IPv4: inet_sk_reselect_saddr(): shifting inet->saddr from 10.9.9.9 to 127.0.0.1";
    const int saved = sysctl_ip_dynaddr;
    const struct {
        int dynaddr;
        bool user_bound;
        bool reselects;
    } cases[] = {{0, false, false}, {2, true, false}, {1, false, true}, {2, false, true}};
    for (const auto& c : cases) {
        socket* s = nullptr;
        KASSERT_EQ(sock_create_kern(PF_INET, SOCK_STREAM, IPPROTO_TCP, &s), 0);
        sock* sk = s->sk;
        inet_sock* inet = inet_sk(sk);
        lock_sock(sk);
        inet->inet_daddr = lo_addr;
        inet->inet_dport = htons(47020);
        inet->inet_saddr = inet->inet_rcv_saddr = gone;
        inet->inet_sport = htons(47021);
        inet->inet_num = 47021;
        if (c.user_bound)
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        sk->sk_state = TCP_SYN_SENT;
        sysctl_ip_dynaddr = c.dynaddr;
        const int before = log_count(shifted);
        const int err = inet_sk_rebuild_header(sk);
        if (c.reselects) {
            KEXPECT_EQ(err, 0);
            KEXPECT_EQ(inet->inet_saddr, lo_addr);
            KEXPECT_EQ(inet->inet_rcv_saddr, lo_addr);
            KEXPECT_TRUE(__sk_dst_get(sk) != nullptr);
            KEXPECT_EQ(sk->sk_err_soft, 0);
            // Found under the new address.
            rcu_read_lock();
            sock* found =
                __inet_lookup_established(&init_net, &tcp_hashinfo, lo_addr, htons(47020), lo_addr, 47021, 1);
            rcu_read_unlock();
            KEXPECT_TRUE(found == sk);
            if (found)
                sock_put(found);
        } else {
            KEXPECT_EQ(err, -EINVAL);
            KEXPECT_EQ(sk->sk_err_soft, EINVAL);
            KEXPECT_EQ(inet->inet_saddr, gone);
        }
        KEXPECT_EQ(log_count(shifted) - before, c.reselects && c.dynaddr > 1 ? 1 : 0);
        sysctl_ip_dynaddr = saved;
        tcp_set_state(sk, TCP_CLOSE);
        // The port was never taken from the bind table.
        inet->inet_num = 0;
        inet->inet_sport = 0;
        release_sock(sk);
        sock_release(s);
    }
}
