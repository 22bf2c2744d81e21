// The IPv4 statistics files: /proc/net/sockstat (how many sockets of each
// protocol exist and the memory they hold), /proc/net/snmp (the standard
// counter groups) and /proc/net/netstat (the extended ones).
#include <drelm/bottom_half.h>
#include <drelm/errno.h>
#include <drelm/inetdevice.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/net.h>
#include <drelm/percpu_counter.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/raw.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>

namespace {

long pages_allocated(const proto* prot) { return atomic_long_read(prot->memory_allocated); }

int sockstat_seq_show(seq_file* seq, void*)
{
    net* n = static_cast<net*>(seq->seq_private);

    local_bh_disable();
    int orphans = percpu_counter_sum_positive(&tcp_orphan_count);
    int sockets = percpu_counter_sum_positive(&tcp_sockets_allocated);
    local_bh_enable();

    socket_seq_show(seq);
    seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %ld\n", sock_prot_inuse_get(n, &tcp_prot), orphans,
               tcp_death_row.tw_count, sockets, pages_allocated(&tcp_prot));
    seq_printf(seq, "UDP: inuse %d mem %ld\n", sock_prot_inuse_get(n, &udp_prot), pages_allocated(&udp_prot));
    seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(n, &udplite_prot));
    seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(n, &raw_prot));
    seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(n), ip_frag_mem(n));
    return 0;
}

int sockstat_seq_open(inode* i, file* f) { return single_open(f, sockstat_seq_show, PDE(i)->data); }

const file_operations sockstat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sockstat_seq_open,
    .release = single_release,
};

// A column of a group: its name and the index of its counter.
struct snmp_mib {
    const char* name;
    int entry;
};

constexpr snmp_mib snmp4_ipstats_list[] = {
    {"InReceives", IPSTATS_MIB_INPKTS},         {"InHdrErrors", IPSTATS_MIB_INHDRERRORS},
    {"InAddrErrors", IPSTATS_MIB_INADDRERRORS}, {"ForwDatagrams", IPSTATS_MIB_OUTFORWDATAGRAMS},
    {"InUnknownProtos", IPSTATS_MIB_INUNKNOWNPROTOS}, {"InDiscards", IPSTATS_MIB_INDISCARDS},
    {"InDelivers", IPSTATS_MIB_INDELIVERS},     {"OutRequests", IPSTATS_MIB_OUTPKTS},
    {"OutDiscards", IPSTATS_MIB_OUTDISCARDS},   {"OutNoRoutes", IPSTATS_MIB_OUTNOROUTES},
    {"ReasmTimeout", IPSTATS_MIB_REASMTIMEOUT}, {"ReasmReqds", IPSTATS_MIB_REASMREQDS},
    {"ReasmOKs", IPSTATS_MIB_REASMOKS},         {"ReasmFails", IPSTATS_MIB_REASMFAILS},
    {"FragOKs", IPSTATS_MIB_FRAGOKS},           {"FragFails", IPSTATS_MIB_FRAGFAILS},
    {"FragCreates", IPSTATS_MIB_FRAGCREATES},
};
constexpr snmp_mib snmp4_ipextstats_list[] = {
    {"InNoRoutes", IPSTATS_MIB_INNOROUTES},         {"InTruncatedPkts", IPSTATS_MIB_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTATS_MIB_INMCASTPKTS},       {"OutMcastPkts", IPSTATS_MIB_OUTMCASTPKTS},
    {"InBcastPkts", IPSTATS_MIB_INBCASTPKTS},       {"OutBcastPkts", IPSTATS_MIB_OUTBCASTPKTS},
    {"InOctets", IPSTATS_MIB_INOCTETS},             {"OutOctets", IPSTATS_MIB_OUTOCTETS},
    {"InMcastOctets", IPSTATS_MIB_INMCASTOCTETS},   {"OutMcastOctets", IPSTATS_MIB_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTATS_MIB_INBCASTOCTETS},   {"OutBcastOctets", IPSTATS_MIB_OUTBCASTOCTETS},
};
// The IP block's layout as the files number it.
static_assert(IPSTATS_MIB_INPKTS == 1 && IPSTATS_MIB_INOCTETS == 2 && IPSTATS_MIB_OUTFORWDATAGRAMS == 4 &&
              IPSTATS_MIB_INHDRERRORS == 7 && IPSTATS_MIB_INNOROUTES == 9 && IPSTATS_MIB_INTRUNCATEDPKTS == 12 &&
              IPSTATS_MIB_FRAGCREATES == 22 && IPSTATS_MIB_OUTBCASTOCTETS == 30);

// ICMP types with a column of their own, counted in the message block.
constexpr snmp_mib icmpmibmap[] = {
    {"DestUnreachs", 3}, {"TimeExcds", 11}, {"ParmProbs", 12},  {"SrcQuenchs", 4},
    {"Redirects", 5},    {"Echos", 8},      {"EchoReps", 0},    {"Timestamps", 13},
    {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};
static_assert(ICMP_MIB_INMSGS == 1 && ICMP_MIB_INERRORS == 2 && ICMP_MIB_OUTMSGS == 14 && ICMP_MIB_OUTERRORS == 15);

constexpr snmp_mib snmp4_tcp_list[] = {
    {"RtoAlgorithm", TCP_MIB_RTOALGORITHM}, {"RtoMin", TCP_MIB_RTOMIN},         {"RtoMax", TCP_MIB_RTOMAX},
    {"MaxConn", TCP_MIB_MAXCONN},           {"ActiveOpens", TCP_MIB_ACTIVEOPENS}, {"PassiveOpens", TCP_MIB_PASSIVEOPENS},
    {"AttemptFails", TCP_MIB_ATTEMPTFAILS}, {"EstabResets", TCP_MIB_ESTABRESETS}, {"CurrEstab", TCP_MIB_CURRESTAB},
    {"InSegs", TCP_MIB_INSEGS},             {"OutSegs", TCP_MIB_OUTSEGS},         {"RetransSegs", TCP_MIB_RETRANSSEGS},
    {"InErrs", TCP_MIB_INERRS},             {"OutRsts", TCP_MIB_OUTRSTS},
};
static_assert(TCP_MIB_RTOALGORITHM == 1 && TCP_MIB_OUTRSTS == 14);

constexpr snmp_mib snmp4_udp_list[] = {
    {"InDatagrams", UDP_MIB_INDATAGRAMS},   {"NoPorts", UDP_MIB_NOPORTS},           {"InErrors", UDP_MIB_INERRORS},
    {"OutDatagrams", UDP_MIB_OUTDATAGRAMS}, {"RcvbufErrors", UDP_MIB_RCVBUFERRORS}, {"SndbufErrors", UDP_MIB_SNDBUFERRORS},
};
static_assert(UDP_MIB_INDATAGRAMS == 1 && UDP_MIB_SNDBUFERRORS == 6);

#define NET_MIB_NAME_ENTRY(id, name) name,
constexpr const char* snmp4_net_list[] = {NET_MIB_LIST(NET_MIB_NAME_ENTRY)};
#undef NET_MIB_NAME_ENTRY
static_assert(ARRAY_SIZE(snmp4_net_list) == __NET_MIB_MAX - 1 && __NET_MIB_MAX - 1 == 91);

template <size_t N>
void put_names(seq_file* seq, const char* group, const snmp_mib (&list)[N])
{
    seq_printf(seq, "\n%s:", group);
    for (const snmp_mib& m : list)
        seq_printf(seq, " %s", m.name);
}

// Message counters are printed sixteen to a pair of lines, and only
// those that are not zero.
void icmpmsg_put_line(seq_file* seq, const unsigned long* vals, const unsigned short* type, int count)
{
    if (!count)
        return;
    seq_puts(seq, "\nIcmpMsg:");
    for (int j = 0; j < count; j++)
        seq_printf(seq, " %sType%u", type[j] & 0x100 ? "Out" : "In", type[j] & 0xff);
    seq_puts(seq, "\nIcmpMsg:");
    for (int j = 0; j < count; j++)
        seq_printf(seq, " %lu", vals[j]);
}

void icmpmsg_put(seq_file* seq, net* n)
{
    constexpr int PERLINE = 16;
    unsigned long vals[PERLINE];
    unsigned short type[PERLINE];
    int count = 0;
    for (int i = 0; i < ICMPMSG_MIB_MAX; i++) {
        const unsigned long v = icmpmsg_stats_read(n, i);
        if (!v)
            continue;
        type[count] = (unsigned short)i;
        vals[count++] = v;
        if (count == PERLINE) {
            icmpmsg_put_line(seq, vals, type, count);
            count = 0;
        }
    }
    icmpmsg_put_line(seq, vals, type, count);
}

void icmp_put(seq_file* seq, net* n)
{
    seq_puts(seq, "\nIcmp: InMsgs InErrors");
    for (const snmp_mib& m : icmpmibmap)
        seq_printf(seq, " In%s", m.name);
    seq_puts(seq, " OutMsgs OutErrors");
    for (const snmp_mib& m : icmpmibmap)
        seq_printf(seq, " Out%s", m.name);
    seq_printf(seq, "\nIcmp: %lu %lu", icmp_stats_read(n, ICMP_MIB_INMSGS), icmp_stats_read(n, ICMP_MIB_INERRORS));
    for (const snmp_mib& m : icmpmibmap)
        seq_printf(seq, " %lu", icmpmsg_stats_read(n, m.entry));
    seq_printf(seq, " %lu %lu", icmp_stats_read(n, ICMP_MIB_OUTMSGS), icmp_stats_read(n, ICMP_MIB_OUTERRORS));
    for (const snmp_mib& m : icmpmibmap)
        seq_printf(seq, " %lu", icmpmsg_stats_read(n, 0x100 + m.entry));
}

int snmp_seq_show(seq_file* seq, void*)
{
    net* n = static_cast<net*>(seq->seq_private);

    seq_puts(seq, "Ip: Forwarding DefaultTTL");
    for (const snmp_mib& m : snmp4_ipstats_list)
        seq_printf(seq, " %s", m.name);
    seq_printf(seq, "\nIp: %d %d", IPV4_DEVCONF_ALL(n, FORWARDING) ? 1 : 2, sysctl_ip_default_ttl);
    for (const snmp_mib& m : snmp4_ipstats_list)
        seq_printf(seq, " %llu", (unsigned long long)ip_stats_read(n, m.entry));

    icmp_put(seq, n);
    icmpmsg_put(seq, n);

    put_names(seq, "Tcp", snmp4_tcp_list);
    seq_puts(seq, "\nTcp:");
    for (const snmp_mib& m : snmp4_tcp_list) {
        // MaxConn holds -1: no limit.
        if (m.entry == TCP_MIB_MAXCONN)
            seq_printf(seq, " %ld", tcp_stats_read(n, m.entry));
        else
            seq_printf(seq, " %lu", (unsigned long)tcp_stats_read(n, m.entry));
    }

    for (bool lite : {false, true}) {
        put_names(seq, lite ? "UdpLite" : "Udp", snmp4_udp_list);
        seq_puts(seq, lite ? "\nUdpLite:" : "\nUdp:");
        for (const snmp_mib& m : snmp4_udp_list)
            seq_printf(seq, " %lu", udp_stats_read(n, m.entry, lite));
    }
    seq_putc(seq, '\n');
    return 0;
}

int netstat_seq_show(seq_file* seq, void*)
{
    net* n = static_cast<net*>(seq->seq_private);

    seq_puts(seq, "TcpExt:");
    for (const char* name : snmp4_net_list)
        seq_printf(seq, " %s", name);
    seq_puts(seq, "\nTcpExt:");
    for (int i = 1; i < __NET_MIB_MAX; i++)
        seq_printf(seq, " %lu", net_stats_read(n, i));

    put_names(seq, "IpExt", snmp4_ipextstats_list);
    seq_puts(seq, "\nIpExt:");
    for (const snmp_mib& m : snmp4_ipextstats_list)
        seq_printf(seq, " %llu", (unsigned long long)ip_stats_read(n, m.entry));
    seq_putc(seq, '\n');
    return 0;
}

int snmp_seq_open(inode* i, file* f) { return single_open(f, snmp_seq_show, PDE(i)->data); }
int netstat_seq_open(inode* i, file* f) { return single_open(f, netstat_seq_show, PDE(i)->data); }

const file_operations snmp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = snmp_seq_open,
    .release = single_release,
};
const file_operations netstat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = netstat_seq_open,
    .release = single_release,
};

int ip_proc_init_net(net* n)
{
    if (!proc_create_data("sockstat", 0444, n->proc_net, &sockstat_seq_fops, n))
        return -ENOMEM;
    if (!proc_create_data("netstat", 0444, n->proc_net, &netstat_seq_fops, n)) {
        remove_proc_entry("sockstat", n->proc_net);
        return -ENOMEM;
    }
    if (!proc_create_data("snmp", 0444, n->proc_net, &snmp_seq_fops, n)) {
        remove_proc_entry("netstat", n->proc_net);
        remove_proc_entry("sockstat", n->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void ip_proc_exit_net(net* n)
{
    remove_proc_entry("snmp", n->proc_net);
    remove_proc_entry("netstat", n->proc_net);
    remove_proc_entry("sockstat", n->proc_net);
}

pernet_operations ip_proc_ops = {
    .init = ip_proc_init_net,
    .exit = ip_proc_exit_net,
};

}  // namespace

extern "C" int __init ip_misc_proc_init(void) { return register_pernet_subsys(&ip_proc_ops); }
