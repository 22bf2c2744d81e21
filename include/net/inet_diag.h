// Socket diagnostics of connection sockets: the request and reply records
// of netlink protocol 4 for the inet families, the filter program, and
// the per-protocol handlers that walk their tables.
#pragma once

#include <drelm/types.h>

#define INET_DIAG_REQ_BYTECODE 1

enum {
    INET_DIAG_NONE,
    INET_DIAG_MEMINFO,
    INET_DIAG_INFO,
    INET_DIAG_VEGASINFO,
    INET_DIAG_CONG,
    INET_DIAG_TOS,
    INET_DIAG_TCLASS,
    INET_DIAG_SKMEMINFO,
    INET_DIAG_SHUTDOWN,
};
#define INET_DIAG_MAX INET_DIAG_SHUTDOWN

enum {
    INET_DIAG_BC_NOP,
    INET_DIAG_BC_JMP,
    INET_DIAG_BC_S_GE,
    INET_DIAG_BC_S_LE,
    INET_DIAG_BC_D_GE,
    INET_DIAG_BC_D_LE,
    INET_DIAG_BC_AUTO,
    INET_DIAG_BC_S_COND,
    INET_DIAG_BC_D_COND,
};

extern "C" {
struct sk_buff;
struct nlmsghdr;
struct netlink_callback;
struct nlattr;
struct sock;
struct inet_hashinfo;
struct inet_connection_sock;

struct inet_diag_sockid {
    u16 idiag_sport;
    u16 idiag_dport;
    u32 idiag_src[4];
    u32 idiag_dst[4];
    u32 idiag_if;
    u32 idiag_cookie[2];
};
static_assert(sizeof(inet_diag_sockid) == 48);

struct inet_diag_req_v2 {
    u8 sdiag_family;
    u8 sdiag_protocol;
    u8 idiag_ext;
    u8 pad;
    u32 idiag_states;
    inet_diag_sockid id;
};
static_assert(sizeof(inet_diag_req_v2) == 56);

struct inet_diag_req {
    u8 idiag_family;
    u8 idiag_src_len;
    u8 idiag_dst_len;
    u8 idiag_ext;
    inet_diag_sockid id;
    u32 idiag_states;
    u32 idiag_dbs;
};
static_assert(sizeof(inet_diag_req) == 60);

struct inet_diag_msg {
    u8 idiag_family;
    u8 idiag_state;
    u8 idiag_timer;
    u8 idiag_retrans;
    inet_diag_sockid id;
    u32 idiag_expires;
    u32 idiag_rqueue;
    u32 idiag_wqueue;
    u32 idiag_uid;
    u32 idiag_inode;
};
static_assert(sizeof(inet_diag_msg) == 72);

struct inet_diag_meminfo {
    u32 idiag_rmem;
    u32 idiag_wmem;
    u32 idiag_fmem;
    u32 idiag_tmem;
};

struct inet_diag_bc_op {
    u8 code;
    u8 yes;
    u16 no;
};
static_assert(sizeof(inet_diag_bc_op) == 4);

struct inet_diag_hostcond {
    u8 family;
    u8 prefix_len;
    int port;
    u32 addr[0];
};
static_assert(sizeof(inet_diag_hostcond) == 8);

struct inet_diag_handler {
    void (*dump)(sk_buff* skb, netlink_callback* cb, inet_diag_req_v2* r, nlattr* bc);
    int (*dump_one)(sk_buff* in_skb, const nlmsghdr* nlh, inet_diag_req_v2* req);
    void (*idiag_get_info)(sock* sk, inet_diag_msg* r, void* info);
    u16 idiag_type;
};

int inet_diag_register(const inet_diag_handler* handler);
void inet_diag_unregister(const inet_diag_handler* handler);
void inet_diag_dump_icsk(inet_hashinfo* hashinfo, sk_buff* skb, netlink_callback* cb, inet_diag_req_v2* r,
                         nlattr* bc);
int inet_diag_dump_one_icsk(inet_hashinfo* hashinfo, sk_buff* in_skb, const nlmsghdr* nlh, inet_diag_req_v2* req);
int inet_diag_bc_sk(const nlattr* bc, sock* sk);
}
