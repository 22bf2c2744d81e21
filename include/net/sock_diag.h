// Socket diagnostics: per-family handlers of netlink protocol 4, socket
// cookies and the socket-memory attribute.
#pragma once

#include <drelm/types.h>

// Declares how an address family registers and withdraws its callback for dumping sockets, with a
// separate pair for an inet compatibility function, and the helpers that save and check a socket's
// cookie and add its memory figures to a message.
#define SOCK_DIAG_BY_FAMILY 20
#define SK_MEMINFO_VARS 8

extern "C" {
struct sk_buff;
struct nlmsghdr;
struct sock;

struct sock_diag_req {
    u8 sdiag_family;
    u8 sdiag_protocol;
};

struct sock_diag_handler {
    u8 family;
    int (*dump)(sk_buff* skb, nlmsghdr* nlh);
};

int sock_diag_register(const sock_diag_handler* h);
void sock_diag_unregister(const sock_diag_handler* h);
void sock_diag_register_inet_compat(int (*fn)(sk_buff* skb, nlmsghdr* nlh));
void sock_diag_unregister_inet_compat(int (*fn)(sk_buff* skb, nlmsghdr* nlh));
int sock_diag_check_cookie(void* sk, u32* cookie);
void sock_diag_save_cookie(void* sk, u32* cookie);
int sock_diag_put_meminfo(sock* sk, sk_buff* skb, int attr);
}
