// The family calls shared by IPv4 sockets.
#pragma once

#include <drelm/net.h>
#include <net/sock.h>

extern "C" {
extern const proto_ops inet_dgram_ops;
extern const proto_ops inet_sockraw_ops;

int inet_release(socket* sock);
int inet_bind(socket* sock, sockaddr* uaddr, int addr_len);
int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer);
int inet_sendmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size);
ssize_t inet_sendpage(socket* sock, page* page, int offset, size_t size, int flags);
int inet_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags);
int inet_shutdown(socket* sock, int how);
int inet_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags);
int inet_accept(socket* sock, socket* newsock, int flags);
int inet_listen(socket* sock, int backlog);
void inet_sock_destruct(sock* sk);
}
