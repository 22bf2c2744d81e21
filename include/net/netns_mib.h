// The statistics blocks a namespace carries (allocated by the IPv4 start-up).
#pragma once

#include <drelm/percpu-defs.h>

extern "C" {
struct tcp_mib;
struct ipstats_mib;
struct ext_mib;
struct udp_mib;
struct icmp_mib;
struct icmpmsg_mib;

struct netns_mib {
    tcp_mib __percpu* tcp_statistics;
    ipstats_mib __percpu* ip_statistics;
    ext_mib __percpu* net_statistics;
    udp_mib __percpu* udp_statistics;
    udp_mib __percpu* udplite_statistics;
    icmp_mib __percpu* icmp_statistics;
    icmpmsg_mib* icmpmsg_statistics;
};
}
