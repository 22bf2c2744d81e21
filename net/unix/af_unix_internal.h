// What the files of the Unix-domain family share among themselves.
#pragma once

#include <net/af_unix.h>

extern "C" {
extern proto unix_proto;
extern const proto_ops unix_stream_ops;
extern const proto_ops unix_dgram_ops;
extern const proto_ops unix_seqpacket_ops;
extern const net_proto_family unix_family_ops;

int unix_autobind(socket* sock);
int unix_mkname(sockaddr_un* sunaddr, int len, unsigned int* hashp);
sock* unix_find_other(net* net, sockaddr_un* sunname, int len, int type, unsigned int hash, int* error);
long unix_wait_for_peer(sock* other, long timeo);
void unix_dgram_disconnected(sock* sk, sock* other);
void unix_dgram_peer_wake_disconnect(sock* sk, sock* other);

int unix_stream_sendmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t len);
int unix_stream_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags);
int unix_dgram_sendmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t len);
int unix_dgram_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags);
int unix_seqpacket_sendmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t len);
int unix_seqpacket_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags);
void unix_set_peek_off(sock* sk, int val);
void unix_destruct_scm(sk_buff* skb);
}

static inline sock*& unix_peer(sock* sk) { return unix_sk(sk)->peer; }
static inline bool unix_our_peer(sock* sk, sock* osk) { return unix_peer(osk) == sk; }
static inline bool unix_may_send(sock* sk, sock* osk) { return unix_peer(osk) == nullptr || unix_our_peer(sk, osk); }
static inline bool unix_recvq_full(const sock* sk)
{
    return skb_queue_len(&sk->sk_receive_queue) > sk->sk_max_ack_backlog;
}

// A wake-up of the fasync list of the socket behind a sock, when it has
// one that asked for signals.
static inline void unix_sk_wake_async(sock* sk, int how, int band)
{
    if (sk->sk_socket && sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, how, band);
}
