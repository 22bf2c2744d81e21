// The IPv4 tunables under /proc/sys/net/ipv4.
#include <net/igmp.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/stat.h>
#include <drelm/sysctl.h>
#include <net/net_namespace.h>

#include "devinet_internal.h"

extern "C" {
// Element 0 is the lowest local port and element 1 the highest; ipv4_local_port_range replaces
// both together under sysctl_local_ports_lock.
extern int sysctl_local_port_range[2];
extern int sysctl_ipfrag_secret_interval;
}

namespace {

// Limits are variables because extra1 and extra2 of a ctl_table hold addresses, not numbers. These
// two make ip_default_ttl refuse 0 and 256.
int ip_ttl_min = 1, ip_ttl_max = 255;
// Both numbers of the pair must lie in 1 to 65535, so port 0 is refused at either end.
int ip_local_port_range_min[] = {1, 1};
int ip_local_port_range_max[] = {65535, 65535};
// Lower bound shared by ipfrag_max_dist and tcp_early_retrans; a change here would move the limit
// of both.
int zero = 0;

// Works on a local copy of the pair: it is filled with the current range, shown or parsed through
// a temporary table, and stored back only once the whole write has proved valid.
int ipv4_local_port_range(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int range[2];
    // The copy must be filled even for a write, because a write may give just one number. With
    // 32768 61000 stored, writing "40000" yields 40000 61000.
    inet_get_local_port_range(&range[0], &range[1]);
    // Aims the generic handler at the stack copy. proc_handler can stay null since
    // proc_dointvec_minmax is called directly and the table is never registered.
    ctl_table tmp = {
        .procname = table->procname,
        .data = range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .child = nullptr,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = ip_local_port_range_min,
        .extra2 = ip_local_port_range_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        // The bounds check each number alone, so the order needs its own test. Writing "60000
        // 50000" returns -EINVAL and leaves the stored range untouched; equal ends are accepted as
        // a range of one port.
        if (range[1] < range[0])
            return -EINVAL;
        // Both ends change inside one write section, so a reader using the seqlock retries instead
        // of pairing an old low end with a new high end.
        write_seqlock(&sysctl_local_ports_lock);
        sysctl_local_port_range[0] = range[0];
        sysctl_local_port_range[1] = range[1];
        write_sequnlock(&sysctl_local_ports_lock);
    }
    return ret;
}

// Group ids are handled as signed ints here, so the upper bound is the largest positive int.
int ip_ping_group_range_min[] = {0, 0};
int ip_ping_group_range_max[] = {0x7fffffff, 0x7fffffff};

// A pair that makes no range (or names a group that cannot exist) leaves
// nobody allowed rather than failing the write.
int ipv4_ping_group_range(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // In ipv4_net_table this points into a namespace's own record, so each namespace reads and
    // changes its own pair.
    unsigned int* data = static_cast<unsigned int*>(table->data);
    int range[2];
    unsigned int seq;
    // Takes a consistent snapshot: if a writer was active during the two loads, the sequence check
    // fails and both are read again. The lock is the one used for the port range.
    do {
        seq = read_seqbegin(&sysctl_local_ports_lock);
        range[0] = data[0];
        range[1] = data[1];
    } while (read_seqretry(&sysctl_local_ports_lock, seq));
    // A stored value above 0x7fffffff turns negative as an int and is presented as overflowgid.
    for (int& g : range)
        if (g < 0)
            g = overflowgid;
    ctl_table tmp = {
        .procname = table->procname,
        .data = range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .child = nullptr,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = ip_ping_group_range_min,
        .extra2 = ip_ping_group_range_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        // A reversed pair is stored as 1 0, a range that no group falls into, and the write still
        // succeeds. Writing "200 100" therefore reads back as "1 0", unlike the port range, which
        // returns an error.
        if (range[0] < 0 || range[1] < 0 || range[1] < range[0]) {
            range[0] = 1;
            range[1] = 0;
        }
        // Writers must take this lock for the retry loop above to notice them.
        write_seqlock(&sysctl_local_ports_lock);
        data[0] = range[0];
        data[1] = range[1];
        write_sequnlock(&sysctl_local_ports_lock);
    }
    return ret;
}

// Lower bound for tcp_wmem, tcp_rmem, udp_rmem_min and udp_wmem_min, which keeps zero out of those
// buffer sizes.
int one = 1;
// Upper bound of tcp_early_retrans, which thus accepts 0, 1 and 2.
int two = 2;
// Only an upper limit is attached to tcp_retries1; its table entry sets no extra1.
int tcp_retr1_max = 255;
int tcp_adv_win_scale_min = -31;
int tcp_adv_win_scale_max = 31;

// The setting is a name rather than a number in memory, so it passes through a local string:
// fetched first for a read, handed to tcp_set_default_congestion_control after a successful write.
int proc_tcp_congestion_control(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    char val[TCP_CA_NAME_MAX];
    // maxlen includes the terminating zero, so proc_dostring cuts a longer name to TCP_CA_NAME_MAX
    // - 1 characters.
    ctl_table tbl = {.procname = ctl->procname, .data = val, .maxlen = TCP_CA_NAME_MAX, .mode = ctl->mode};
    tcp_get_default_congestion_control(val);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // The setter's result becomes the result of the write, so a name it refuses is reported to the
    // writer.
    if (write && ret == 0)
        ret = tcp_set_default_congestion_control(val);
    return ret;
}

// Builds the list in a temporary buffer and prints it. Nothing is stored back, which fits the 0444
// mode of its table entry.
int proc_tcp_available_congestion_control(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    constexpr int max = 2048;
    // Too large for the kernel stack, hence the heap; the buffer lives for this one call and must
    // be freed on every path after this point.
    char* buf = static_cast<char*>(kmalloc(max, GFP_USER));
    if (!buf)
        return -ENOMEM;
    ctl_table tbl = {.procname = ctl->procname, .data = buf, .maxlen = max, .mode = ctl->mode};
    tcp_get_available_congestion_control(buf, max);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    kfree(buf);
    return ret;
}

// Reads like the available list, but a successful write passes the text in the buffer on as the
// new allowed list.
int proc_allowed_congestion_control(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    constexpr int max = 2048;
    char* buf = static_cast<char*>(kmalloc(max, GFP_USER));
    if (!buf)
        return -ENOMEM;
    ctl_table tbl = {.procname = ctl->procname, .data = buf, .maxlen = max, .mode = ctl->mode};
    tcp_get_allowed_congestion_control(buf, max);
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // The setter works on buf, so it has to run before the kfree. Its error, if there is one,
    // replaces the zero from parsing.
    if (write && ret == 0)
        ret = tcp_set_allowed_congestion_control(buf);
    kfree(buf);
    return ret;
}

// A write is parsed whole into a copy first, so that one that fails
// part-way leaves the namespace's thresholds as they were.
int ipv4_tcp_mem(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // Points at the three thresholds of the namespace whose table is in use, through the address
    // adjusted in ipv4_sysctl_init_net.
    long* mem = static_cast<long*>(ctl->data);
    long vec[3];
    // Starting from the current values means a write of fewer than three numbers keeps the
    // remaining ones.
    memcpy(vec, mem, sizeof(vec));
    ctl_table tmp = {.procname = ctl->procname, .data = vec, .maxlen = sizeof(vec), .mode = ctl->mode};
    int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0)
        memcpy(mem, vec, sizeof(vec));
    return ret;
}

// Stores the new value through the generic handler and then, if it really changed, applies it with
// inet_forward_change under the rtnl lock. Writing the value already set takes no lock and flushes
// nothing.
int ipv4_sysctl_forward(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // proc_dointvec writes straight into sysctl_ip_forward, so the old value must be saved before
    // the call to detect a change.
    int old = sysctl_ip_forward;
    // The handler advances *ppos; the starting position is kept so that the helper below has it,
    // with the old value, if the write must be restarted.
    loff_t pos = *ppos;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && old != sysctl_ip_forward) {
        // A nonzero result leaves at once without the unlock. On zero the rtnl lock is held, and
        // the rtnl_unlock below pairs with it.
        int err = inet_forward_lock_or_restart(&sysctl_ip_forward, old, ppos, pos);
        if (err)
            return err;
        inet_forward_change(sysctl_ip_forward);
        rtnl_unlock();
        // Cached routes may reflect the former forwarding setting, so they are flushed once the
        // change is complete. The flush is for init_net, the namespace ipv4_table is registered
        // in.
        rt_cache_flush(&init_net);
    }
    return ret;
}

// For plain int variables with no limits: the macro takes the address of var and fixes maxlen at
// one int, so an array or a wider type needs its entry written out.
#define TCP_INT(name, var) {.procname = name, .data = &var, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec}
// The file is in seconds while the variable holds jiffies: with HZ at 1000, writing 60 stores
// 60000.
#define TCP_JIFFIES(name, var) \
    {.procname = name, .data = &var, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies}

// Settings with one value for the whole system, registered for init_net alone. The empty last
// entry ends walks over the table and must stay last. Entries with null data depend on a handler
// that finds its own value, so they cannot use proc_dointvec. For ip_local_reserved_ports maxlen
// counts bits, one for each port, not bytes.
ctl_table ipv4_table[] = {
    {.procname = "ip_forward", .data = &sysctl_ip_forward, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = ipv4_sysctl_forward},
    TCP_INT("tcp_timestamps", sysctl_tcp_timestamps),
    TCP_INT("tcp_window_scaling", sysctl_tcp_window_scaling),
    TCP_INT("tcp_sack", sysctl_tcp_sack),
    TCP_INT("tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
    {.procname = "ip_default_ttl", .data = &sysctl_ip_default_ttl, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &ip_ttl_min, .extra2 = &ip_ttl_max},
    {.procname = "ip_no_pmtu_disc", .data = &ipv4_config_no_pmtu_disc, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ip_nonlocal_bind", .data = &sysctl_ip_nonlocal_bind, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    TCP_INT("tcp_syn_retries", sysctl_tcp_syn_retries),
    TCP_INT("tcp_synack_retries", sysctl_tcp_synack_retries),
    TCP_INT("tcp_max_orphans", sysctl_tcp_max_orphans),
    {.procname = "tcp_max_tw_buckets", .data = &tcp_death_row.sysctl_max_tw_buckets, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "ip_early_demux", .data = &sysctl_ip_early_demux, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ip_dynaddr", .data = &sysctl_ip_dynaddr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    TCP_JIFFIES("tcp_keepalive_time", sysctl_tcp_keepalive_time),
    TCP_INT("tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
    TCP_JIFFIES("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
    {.procname = "tcp_retries1", .data = &sysctl_tcp_retries1, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra2 = &tcp_retr1_max},
    TCP_INT("tcp_retries2", sysctl_tcp_retries2),
    TCP_JIFFIES("tcp_fin_timeout", sysctl_tcp_fin_timeout),
    TCP_INT("tcp_syncookies", sysctl_tcp_syncookies),
    TCP_INT("tcp_fastopen", sysctl_tcp_fastopen),
    {.procname = "tcp_fastopen_key", .data = nullptr, .maxlen = TCP_FASTOPEN_KEY_TEXT, .mode = 0600,
     .proc_handler = proc_tcp_fastopen_key},
    {.procname = "tcp_tw_recycle", .data = &tcp_death_row.sysctl_tw_recycle, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    TCP_INT("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
    TCP_INT("tcp_stdurg", sysctl_tcp_stdurg),
    TCP_INT("tcp_rfc1337", sysctl_tcp_rfc1337),
    TCP_INT("tcp_max_syn_backlog", sysctl_max_syn_backlog),
    {.procname = "ip_local_port_range", .data = sysctl_local_port_range, .maxlen = sizeof(sysctl_local_port_range),
     .mode = 0644, .proc_handler = ipv4_local_port_range},
    {.procname = "ip_local_reserved_ports", .data = sysctl_local_reserved_ports, .maxlen = 65536, .mode = 0644,
     .proc_handler = proc_do_large_bitmap},
    {.procname = "ipfrag_high_thresh", .data = &sysctl_ipfrag_high_thresh, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ipfrag_low_thresh", .data = &sysctl_ipfrag_low_thresh, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ipfrag_time", .data = &sysctl_ipfrag_time, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "ipfrag_secret_interval", .data = &sysctl_ipfrag_secret_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {.procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "igmp_max_memberships", .data = &sysctl_igmp_max_memberships, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "igmp_max_msf", .data = &sysctl_igmp_max_msf, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    TCP_INT("tcp_orphan_retries", sysctl_tcp_orphan_retries),
    TCP_INT("tcp_fack", sysctl_tcp_fack),
    TCP_INT("tcp_reordering", sysctl_tcp_reordering),
    TCP_INT("tcp_dsack", sysctl_tcp_dsack),
    {.procname = "tcp_wmem", .data = sysctl_tcp_wmem, .maxlen = sizeof(sysctl_tcp_wmem), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one},
    {.procname = "tcp_rmem", .data = sysctl_tcp_rmem, .maxlen = sizeof(sysctl_tcp_rmem), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one},
    TCP_INT("tcp_app_win", sysctl_tcp_app_win),
    {.procname = "tcp_adv_win_scale", .data = &sysctl_tcp_adv_win_scale, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &tcp_adv_win_scale_min, .extra2 = &tcp_adv_win_scale_max},
    TCP_INT("tcp_tw_reuse", sysctl_tcp_tw_reuse),
    TCP_INT("tcp_frto", sysctl_tcp_frto),
    TCP_INT("tcp_frto_response", sysctl_tcp_frto_response),
    TCP_INT("tcp_low_latency", sysctl_tcp_low_latency),
    TCP_INT("tcp_no_metrics_save", sysctl_tcp_nometrics_save),
    TCP_INT("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
    TCP_INT("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
    {.procname = "tcp_congestion_control", .data = nullptr, .maxlen = TCP_CA_NAME_MAX, .mode = 0644,
     .proc_handler = proc_tcp_congestion_control},
    TCP_INT("tcp_mtu_probing", sysctl_tcp_mtu_probing),
    TCP_INT("tcp_base_mss", sysctl_tcp_base_mss),
    TCP_INT("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
    TCP_INT("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes),
    TCP_INT("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit),
    TCP_INT("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
    {.procname = "tcp_available_congestion_control", .data = nullptr, .maxlen = 2048, .mode = 0444,
     .proc_handler = proc_tcp_available_congestion_control},
    {.procname = "tcp_allowed_congestion_control", .data = nullptr, .maxlen = 2048, .mode = 0644,
     .proc_handler = proc_allowed_congestion_control},
    TCP_INT("tcp_max_ssthresh", sysctl_tcp_max_ssthresh),
    TCP_INT("tcp_cookie_size", sysctl_tcp_cookie_size),
    TCP_INT("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts),
    TCP_INT("tcp_thin_dupack", sysctl_tcp_thin_dupack),
    {.procname = "tcp_early_retrans", .data = &sysctl_tcp_early_retrans, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "udp_mem", .data = sysctl_udp_mem, .maxlen = sizeof(sysctl_udp_mem), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "udp_rmem_min", .data = &sysctl_udp_rmem_min, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one},
    {.procname = "udp_wmem_min", .data = &sysctl_udp_wmem_min, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one},
    {},
};

// Registered under net/ipv4/route. gc_min_interval and gc_min_interval_ms are two views of one
// variable, in seconds and milliseconds: writing 500 to the second makes the first read 0. flush
// has no value and mode 0200, so it is write-only and its handler does the work.
ctl_table ipv4_route_table[] = {
    {.procname = "min_pmtu", .data = &ip_rt_min_pmtu, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "mtu_expires", .data = &ip_rt_mtu_expires, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "min_adv_mss", .data = &ip_rt_min_advmss, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "redirect_number", .data = &ip_rt_redirect_number, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "redirect_load", .data = &ip_rt_redirect_load, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "redirect_silence", .data = &ip_rt_redirect_silence, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "error_cost", .data = &ip_rt_error_cost, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "error_burst", .data = &ip_rt_error_burst, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "gc_timeout", .data = &ip_rt_gc_timeout, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_thresh", .data = &ipv4_dst_ops.gc_thresh, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "max_size", .data = &ip_rt_max_size, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "gc_min_interval", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_min_interval_ms", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_ms_jiffies},
    {.procname = "gc_interval", .data = &ip_rt_gc_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_elasticity", .data = &ip_rt_gc_elasticity, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = ipv4_sysctl_rtcache_flush},
    {},
};

// The address must lie inside init_net, because ipv4_sysctl_init_net turns it into an offset for
// other namespaces. The handler is a parameter since icmp_ratelimit converts from milliseconds
// while the others are plain ints.
#define NET_INT(name, field, handler)                                                                  \
    {.procname = name, .data = &init_net.ipv4.field, .maxlen = sizeof(int), .mode = 0644, .proc_handler = handler}

// Entries whose values live in the namespace record; each namespace
// registers a copy aimed at its own record.
ctl_table ipv4_net_table[] = {
    NET_INT("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, proc_dointvec),
    NET_INT("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, proc_dointvec),
    NET_INT("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses, proc_dointvec),
    NET_INT("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr, proc_dointvec),
    NET_INT("icmp_ratelimit", sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
    NET_INT("icmp_ratemask", sysctl_icmp_ratemask, proc_dointvec),
    {.procname = "ping_group_range", .data = &init_net.ipv4.sysctl_ping_group_range,
     .maxlen = sizeof(init_net.ipv4.sysctl_ping_group_range), .mode = 0644, .proc_handler = ipv4_ping_group_range},
    NET_INT("tcp_ecn", sysctl_tcp_ecn, proc_dointvec),
    {.procname = "tcp_mem", .data = &init_net.ipv4.sysctl_tcp_mem, .maxlen = sizeof(init_net.ipv4.sysctl_tcp_mem),
     .mode = 0644, .proc_handler = ipv4_tcp_mem},
    {},
};

}  // namespace

extern "C" {

// Sets the namespace's defaults, then registers a table aimed at its record. Returns 0 or -ENOMEM,
// and after a failure no copied table is left behind.
int ipv4_sysctl_init_net(net* n)
{
    // Nobody may create ping sockets until the range is set.
    n->ipv4.sysctl_ping_group_range[0] = 1;
    // With the low end at 1 and the high end at 0 the range is empty, the same form
    // ipv4_ping_group_range stores for a reversed pair.
    n->ipv4.sysctl_ping_group_range[1] = 0;
    // Values are prepared before registration, since the files can be read as soon as the table is
    // registered.
    tcp_init_mem(n);
    ctl_table* table = ipv4_net_table;
    // init_net can use the static table directly, as its addresses already point there.
    if (n != &init_net) {
        table = static_cast<ctl_table*>(kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        // Keeps each field's offset and swaps the base: with init_net at 0x1000, a field at 0x1040
        // and n at 0x8000, data becomes 0x8040. This touches every entry, so one with null data or
        // a global variable in ipv4_net_table would end up with a meaningless address.
        for (ctl_table* e = table; e->procname; e++)
            e->data = reinterpret_cast<char*>(e->data) - reinterpret_cast<char*>(&init_net) + reinterpret_cast<char*>(n);
    }
    // The header is kept in the namespace because ipv4_sysctl_exit_net needs it to unregister and
    // to find the table again.
    n->ipv4.ipv4_hdr = register_net_sysctl(n, "net/ipv4", table);
    // Only a copy may be freed; for init_net table is the static array.
    if (!n->ipv4.ipv4_hdr) {
        if (table != ipv4_net_table)
            kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void ipv4_sysctl_exit_net(net* n)
{
    // The table pointer must be read first, because unregistering releases the header that holds
    // it.
    ctl_table* table = n->ipv4.ipv4_hdr->table_arg;
    unregister_net_sysctl_table(n->ipv4.ipv4_hdr);
    n->ipv4.ipv4_hdr = nullptr;
    // Freed after unregistering, when the files no longer use the entries; the static table is
    // again left alone.
    if (table != ipv4_net_table)
        kfree(table);
}

}  // extern "C"

namespace {

// The init hook runs for namespaces that exist at registration, init_net included, and for each
// one created later; exit runs when one is torn down.
pernet_operations ipv4_sysctl_ops = {
    .init = ipv4_sysctl_init_net,
    .exit = ipv4_sysctl_exit_net,
};

}  // namespace

namespace {

// Registers the system-wide table, then the per-namespace one, then the routing table, and returns
// a negative error if either of the first two steps fails.
int __init sysctl_ipv4_init(void)
{
    // Searches by name, so entries can be moved or added without touching this code. If the entry
    // is renamed, the loop stops at the empty terminator and startup returns -EINVAL before
    // registering anything.
    ctl_table* reserved = ipv4_table;
    while (reserved->procname && strcmp(reserved->procname, "ip_local_reserved_ports"))
        reserved++;
    if (!reserved->procname)
        return -EINVAL;
    reserved->data = sysctl_local_reserved_ports;

    ctl_table_header* hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
    if (!hdr)
        return -ENOMEM;
    // On failure the table registered just above is withdrawn, so no half of net/ipv4 stays
    // visible.
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        unregister_net_sysctl_table(hdr);
        return -ENOMEM;
    }
    register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table);
    return 0;
}

}  // namespace

device_initcall(sysctl_ipv4_init);
