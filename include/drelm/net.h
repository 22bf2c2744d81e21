// Sockets: the record behind every socket file, the family operation
// tables, family registration, creation and release, the in-kernel socket
// calls and the user I/O-vector helpers.
#pragma once

#include <drelm/types.h>
#include <drelm/socket.h>
#include <drelm/wait.h>
#include <drelm/rcupdate.h>
#include <drelm/fs.h>

// Socket states.
enum socket_state {
    SS_FREE = 0,
    SS_UNCONNECTED,
    SS_CONNECTING,
    SS_CONNECTED,
    SS_DISCONNECTING,
};

// Bits of socket::flags.
#define SOCK_ASYNC_NOSPACE 0
#define SOCK_ASYNC_WAITDATA 1
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4
#define SOCK_EXTERNALLY_ALLOCATED 5

// sock_wake_async: what happened, and the band of the signal.
#define SOCK_WAKE_IO 0
#define SOCK_WAKE_WAITD 1
#define SOCK_WAKE_SPACE 2
#define SOCK_WAKE_URG 3
#define POLL_IN_BAND 0x20001
#define POLL_OUT_BAND 0x20002
#define POLL_ERR_BAND 0x20004
#define POLL_PRI_BAND 0x20005

// A family's answer to an ioctl it does not know.
#define ENOIOCTLCMD 515

extern "C" {
struct sock;
struct socket;
struct net;
struct module;
struct page;
struct poll_table_struct;
struct vm_area_struct;
struct kiocb;
struct pipe_inode_info;
struct fasync_struct;

// The wait queue and notification list, shared by a socket and its sock.
struct socket_wq {
    wait_queue_head wait;
    fasync_struct* fasync_list;
    rcu_head rcu;
};

struct socket {
    socket_state state;
    short type;
    unsigned long flags;
    socket_wq* wq;
    file* file;
    sock* sk;
    const struct proto_ops* ops;
};

struct proto_ops {
    int family;
    module* owner;
    int (*release)(socket* sock);
    int (*bind)(socket* sock, sockaddr* myaddr, int sockaddr_len);
    int (*connect)(socket* sock, sockaddr* vaddr, int sockaddr_len, int flags);
    int (*socketpair)(socket* sock1, socket* sock2);
    int (*accept)(socket* sock, socket* newsock, int flags);
    int (*getname)(socket* sock, sockaddr* addr, int* sockaddr_len, int peer);
    unsigned int (*poll)(file* f, socket* sock, poll_table_struct* wait);
    int (*ioctl)(socket* sock, unsigned int cmd, unsigned long arg);
    int (*listen)(socket* sock, int len);
    int (*shutdown)(socket* sock, int flags);
    int (*setsockopt)(socket* sock, int level, int optname, char* optval, unsigned int optlen);
    int (*getsockopt)(socket* sock, int level, int optname, char* optval, int* optlen);
    int (*sendmsg)(kiocb* iocb, socket* sock, msghdr* m, size_t total_len);
    int (*recvmsg)(kiocb* iocb, socket* sock, msghdr* m, size_t total_len, int flags);
    int (*mmap)(file* f, socket* sock, vm_area_struct* vma);
    ssize_t (*sendpage)(socket* sock, page* page, int offset, size_t size, int flags);
    ssize_t (*splice_read)(socket* sock, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned int flags);
    void (*set_peek_off)(sock* sk, int val);
};
static_assert(sizeof(proto_ops) == 20 * 4);

// The per-call record of a socket transfer, kept in the I/O control block.
struct sock_iocb {
    socket* sock;
    struct scm_cookie* scm;
    msghdr* msg;
    msghdr async_msg;
    kiocb* kiocb;
    size_t size;
};

struct net_proto_family {
    int family;
    int (*create)(net* net, socket* sock, int protocol, int kern);
    module* owner;
};

// Registration and life of sockets.
int sock_register(const net_proto_family* fam);
void sock_unregister(int family);
socket* sock_alloc(void);
int __sock_create(net* net, int family, int type, int proto, socket** res, int kern);
int sock_create(int family, int type, int proto, socket** res);
int sock_create_kern(int family, int type, int proto, socket** res);
int sock_create_lite(int family, int type, int proto, socket** res);
void sock_release(socket* sock);
file* sock_alloc_file(socket* sock, int flags, const char* dname);
socket* sock_from_file(file* f, int* err);
socket* sockfd_lookup(int fd, int* err);
int sock_map_fd(socket* sock, int flags);
extern const file_operations socket_file_ops;

// Message transfer.
int sock_sendmsg(socket* sock, msghdr* msg, size_t len);
int sock_recvmsg(socket* sock, msghdr* msg, size_t size, int flags);
int sock_sendmsg_nosec(socket* sock, msghdr* msg, size_t len);
int sock_recvmsg_nosec(socket* sock, msghdr* msg, size_t size, int flags);
int kernel_sendmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t len);
int kernel_recvmsg(socket* sock, msghdr* msg, kvec* vec, size_t num, size_t len, int flags);

// In-kernel socket calls.
int kernel_bind(socket* sock, sockaddr* addr, int addrlen);
int kernel_listen(socket* sock, int backlog);
int kernel_accept(socket* sock, socket** newsock, int flags);
int kernel_connect(socket* sock, sockaddr* addr, int addrlen, int flags);
int kernel_getsockname(socket* sock, sockaddr* addr, int* addrlen);
int kernel_getpeername(socket* sock, sockaddr* addr, int* addrlen);
int kernel_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int kernel_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen);
int kernel_sendpage(socket* sock, page* page, int offset, size_t size, int flags);
int kernel_sock_ioctl(socket* sock, int cmd, unsigned long arg);
int kernel_sock_shutdown(socket* sock, int how);

// Asynchronous notification.
int sock_wake_async(socket* sock, int how, int band);

// The socket behind a sockfs inode and the inode of a socket.
socket* SOCKET_I(inode* i);
inode* SOCK_INODE(socket* sock);

// Socket ioctl hooks of the bridge, VLAN and frame-relay modules.
void brioctl_set(int (*hook)(net* net, unsigned int cmd, void* arg));
void vlan_ioctl_set(int (*hook)(net* net, void* arg));
void dlci_ioctl_set(int (*hook)(unsigned int cmd, void* arg));

// Counters of the socket layer.
void socket_seq_show(struct seq_file* seq);

// Address copies between user and kernel.
int move_addr_to_kernel(void* uaddr, int ulen, sockaddr_storage* kaddr);
int move_addr_to_user(sockaddr_storage* kaddr, int klen, void* uaddr, int* ulen);

// User I/O vectors.
int verify_iovec(msghdr* m, iovec* iov, sockaddr_storage* address, int mode);
int memcpy_toiovec(iovec* v, unsigned char* kdata, int len);
int memcpy_toiovecend(const iovec* v, unsigned char* kdata, int offset, int len);
int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len);
int memcpy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, int len);
int csum_partial_copy_fromiovecend(unsigned char* kdata, iovec* iov, int offset, unsigned int len, __wsum* csump);

// The network warnings' shared rate limit and address parsers.
struct ratelimit_state;
extern ratelimit_state net_ratelimit_state;
extern int net_msg_warn;
int net_ratelimit(void);
u32 in_aton(const char* str);
int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
int mac_pton(const char* s, u8* mac);
int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
struct sk_buff;
void inet_proto_csum_replace4(__sum16* sum, sk_buff* skb, u32 from, u32 to, int pseudohdr);
void inet_proto_csum_replace16(__sum16* sum, sk_buff* skb, const u32* from, const u32* to, int pseudohdr);

// The socket system calls.
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, int* usockvec);
long sys_bind(int fd, sockaddr* umyaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept4(int fd, sockaddr* upeer_sockaddr, int* upeer_addrlen, int flags);
long sys_accept(int fd, sockaddr* upeer_sockaddr, int* upeer_addrlen);
long sys_connect(int fd, sockaddr* uservaddr, int addrlen);
long sys_getsockname(int fd, sockaddr* usockaddr, int* usockaddr_len);
long sys_getpeername(int fd, sockaddr* usockaddr, int* usockaddr_len);
long sys_sendto(int fd, void* buff, size_t len, unsigned int flags, sockaddr* addr, int addr_len);
long sys_send(int fd, void* buff, size_t len, unsigned int flags);
long sys_recvfrom(int fd, void* ubuf, size_t size, unsigned int flags, sockaddr* addr, int* addr_len);
long sys_recv(int fd, void* ubuf, size_t size, unsigned int flags);
long sys_setsockopt(int fd, int level, int optname, char* optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, char* optval, int* optlen);
long sys_shutdown(int fd, int how);
long sys_sendmsg(int fd, msghdr* msg, unsigned int flags);
long sys_sendmmsg(int fd, mmsghdr* mmsg, unsigned int vlen, unsigned int flags);
long __sys_sendmmsg(int fd, mmsghdr* mmsg, unsigned int vlen, unsigned int flags);
long sys_recvmsg(int fd, msghdr* msg, unsigned int flags);
long sys_recvmmsg(int fd, mmsghdr* mmsg, unsigned int vlen, unsigned int flags, timespec* timeout);
long sys_socketcall(int call, unsigned long* args);
}
