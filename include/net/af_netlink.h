// Netlink: the message header and addresses, kernel sockets of a protocol,
// delivery by unicast and to groups, the request loop with its
// acknowledgements, and dumps.
#pragma once

#include <drelm/types.h>
#include <drelm/gfp.h>
#include <drelm/skbuff.h>
#include <drelm/string.h>
#include <net/scm.h>

#define MAX_LINKS 32
#define NETLINK_ROUTE 0
#define NETLINK_USERSOCK 2
#define NETLINK_SOCK_DIAG 4
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16

#define NL_CFG_F_NONROOT_RECV 0x1
#define NL_CFG_F_NONROOT_SEND 0x2

#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
#define NLM_F_DUMP_INTR 0x10
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2
#define NLMSG_DONE 0x3
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

#define NETLINK_URELEASE 0x0001

// The room a dump buffer gets: a page less the shared info.
#define NLMSG_GOODSIZE SKB_WITH_OVERHEAD(4096)
#define NLMSG_DEFAULT_SIZE (NLMSG_GOODSIZE - NLMSG_HDRLEN)

extern "C" {
struct net;
struct sock;
struct mutex;
struct module;
struct notifier_block;
struct user_namespace;

struct nlmsghdr {
    u32 nlmsg_len;
    u16 nlmsg_type;
    u16 nlmsg_flags;
    u32 nlmsg_seq;
    u32 nlmsg_pid;
};
static_assert(sizeof(nlmsghdr) == 16);

struct nlmsgerr {
    int error;
    nlmsghdr msg;
};
static_assert(sizeof(nlmsgerr) == 20);

struct sockaddr_nl {
    u16 nl_family;
    u16 nl_pad;
    u32 nl_pid;
    u32 nl_groups;
};
static_assert(sizeof(sockaddr_nl) == 12);

struct nl_pktinfo {
    u32 group;
};

// The configuration of a kernel socket.
struct netlink_kernel_cfg {
    unsigned int groups;
    unsigned int flags;
    void (*input)(sk_buff* skb);
    mutex* cb_mutex;
    void (*bind)(int group);
};

struct netlink_skb_parms {
    scm_creds creds;
    u32 portid;
    u32 dst_group;
    u32 flags;
    sock* sk;
};

struct netlink_callback {
    sk_buff* skb;
    const nlmsghdr* nlh;
    int (*dump)(sk_buff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    void* data;
    module* module;
    u16 family;
    u16 min_dump_alloc;
    unsigned int prev_seq, seq;
    long args[6];
};

struct netlink_dump_control {
    int (*dump)(sk_buff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    void* data;
    module* module;
    u16 min_dump_alloc;
};

struct netlink_notify {
    net* net;
    int portid;
    int protocol;
};

sock* __netlink_kernel_create(net* net, int unit, module* module, netlink_kernel_cfg* cfg);
void netlink_kernel_release(sock* sk);
int netlink_has_listeners(sock* sk, unsigned int group);
int netlink_unicast(sock* ssk, sk_buff* skb, u32 portid, int nonblock);
int netlink_attachskb(sock* sk, sk_buff* skb, long* timeo, sock* ssk);
int netlink_sendskb(sock* sk, sk_buff* skb);
void netlink_detachskb(sock* sk, sk_buff* skb);
sock* netlink_getsockbyfilp(file* filp);
int netlink_broadcast(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data);
int netlink_set_err(sock* ssk, u32 portid, u32 group, int code);
int netlink_rcv_skb(sk_buff* skb, int (*cb)(sk_buff*, nlmsghdr*));
bool netlink_ns_capable(sk_buff* skb, user_namespace* ns, int cap);
void netlink_ack(sk_buff* in_skb, nlmsghdr* nlh, int err);
int __netlink_dump_start(sock* ssk, sk_buff* skb, const nlmsghdr* nlh, netlink_dump_control* control);
int nlmsg_notify(sock* sk, sk_buff* skb, u32 portid, unsigned int group, int report, gfp_t flags);
int netlink_change_ngroups(sock* sk, unsigned int groups);
int __netlink_change_ngroups(sock* sk, unsigned int groups);
void netlink_clear_multicast_users(sock* sk, unsigned int group);
void __netlink_clear_multicast_users(sock* sk, unsigned int group);
int netlink_register_notifier(notifier_block* nb);
int netlink_unregister_notifier(notifier_block* nb);
void netlink_table_grab(void);
void netlink_table_ungrab(void);
nlmsghdr* __nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int len, int flags);
}

#define NETLINK_CB(skb) (*reinterpret_cast<netlink_skb_parms*>(&((skb)->cb)))
static_assert(sizeof(netlink_skb_parms) <= sizeof(sk_buff::cb));

#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline void* nlmsg_data(const nlmsghdr* nlh) { return (unsigned char*)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const nlmsghdr* nlh) { return nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline nlmsghdr* nlmsg_hdr(const sk_buff* skb) { return reinterpret_cast<nlmsghdr*>(skb->data); }

static inline nlmsghdr* nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int payload, int flags)
{
    if (skb_tailroom(skb) < nlmsg_total_size(payload))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, payload, flags);
}
static inline sk_buff* nlmsg_new(size_t payload, gfp_t flags) { return alloc_skb(nlmsg_total_size(payload), flags); }
static inline void nlmsg_end(sk_buff* skb, nlmsghdr* nlh)
{
    nlh->nlmsg_len = skb_tail_pointer(skb) - reinterpret_cast<unsigned char*>(nlh);
}
static inline void nlmsg_cancel(sk_buff* skb, nlmsghdr* nlh)
{
    skb_trim(skb, reinterpret_cast<unsigned char*>(nlh) - skb->data);
}
static inline void nlmsg_free(sk_buff* skb) { kfree_skb(skb); }
static inline int nlmsg_unicast(sock* sk, sk_buff* skb, u32 portid)
{
    int err = netlink_unicast(sk, skb, portid, 0x40);
    return err > 0 ? 0 : err;
}
static inline int netlink_dump_start(sock* ssk, sk_buff* skb, const nlmsghdr* nlh, netlink_dump_control* control)
{
    return __netlink_dump_start(ssk, skb, nlh, control);
}
// The header of a dump message, marked when the dumped table changed.
static inline void nl_dump_check_consistent(netlink_callback* cb, nlmsghdr* nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}
