// IGMP: the multicast groups of devices and sockets.
#pragma once

#include <drelm/types.h>
#include <drelm/inetdevice.h>
#include <drelm/skbuff.h>
#include <net/sock.h>

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMP_DVMRP 0x13
#define IGMP_PIM 0x14
#define IGMP_TRACE 0x15
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22

struct igmphdr {
    u8 type;
    u8 code;
    u16 csum;
    u32 group;
};
static_assert(sizeof(igmphdr) == 8);

#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

extern "C" {
struct ip_mreqn;
struct ip_mreq_source;

// A socket's whole source filter for a group, in two layouts.
struct ip_msfilter {
    u32 imsf_multiaddr;
    u32 imsf_interface;
    u32 imsf_fmode;
    u32 imsf_numsrc;
    u32 imsf_slist[1];
};
#define IP_MSFILTER_SIZE(numsrc) (sizeof(ip_msfilter) - sizeof(u32) + (numsrc) * sizeof(u32))

struct group_filter {
    u32 gf_interface;
    sockaddr_storage gf_group;
    u32 gf_fmode;
    u32 gf_numsrc;
    sockaddr_storage gf_slist[1];
};
static_assert(__builtin_offsetof(group_filter, gf_slist) == 140);
#define GROUP_FILTER_SIZE(numsrc) (sizeof(group_filter) - sizeof(sockaddr_storage) + (numsrc) * sizeof(sockaddr_storage))

struct group_req {
    u32 gr_interface;
    sockaddr_storage gr_group;
};
struct group_source_req {
    u32 gsr_interface;
    sockaddr_storage gsr_group;
    sockaddr_storage gsr_source;
};

extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;

int ip_check_mc_rcu(in_device* dev, u32 mc_addr, u32 src_addr, u16 proto);
int igmp_rcv(sk_buff* skb);
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
void ip_mc_drop_socket(sock* sk);
int ip_mc_source(int add, int omode, sock* sk, ip_mreq_source* mreqs, int ifindex);
int ip_mc_sf_allow(sock* sk, u32 local, u32 rmt, int dif);
int ip_mc_msfilter(sock* sk, ip_msfilter* msf, int ifindex);
int ip_mc_msfget(sock* sk, ip_msfilter* msf, ip_msfilter* optval, int* optlen);
int ip_mc_gsfget(sock* sk, group_filter* gsf, group_filter* optval, int* optlen);
void ip_mc_rejoin_groups(in_device* in_dev);
void ip_mc_init_dev(in_device* in_dev);
void ip_mc_destroy_dev(in_device* in_dev);
void ip_mc_up(in_device* in_dev);
void ip_mc_down(in_device* in_dev);
void ip_mc_unmap(in_device* in_dev);
void ip_mc_remap(in_device* in_dev);
void ip_mc_dec_group(in_device* in_dev, u32 addr);
void ip_mc_inc_group(in_device* in_dev, u32 addr);
int igmp_mc_proc_init(void);
}
