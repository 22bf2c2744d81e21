// The socket interface as user programs see it: address families, socket
// types, message headers and control records, message flags and the
// socket-level option numbers of this ABI.
#pragma once

#include <drelm/types.h>
#include <drelm/uio.h>

// Address and protocol families.
#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_INET 2
#define AF_AX25 3
#define AF_IPX 4
#define AF_APPLETALK 5
#define AF_NETROM 6
#define AF_BRIDGE 7
#define AF_ATMPVC 8
#define AF_X25 9
#define AF_INET6 10
#define AF_ROSE 11
#define AF_DECnet 12
#define AF_NETBEUI 13
#define AF_SECURITY 14
#define AF_KEY 15
#define AF_NETLINK 16
#define AF_PACKET 17
#define AF_ASH 18
#define AF_ECONET 19
#define AF_ATMSVC 20
#define AF_RDS 21
#define AF_SNA 22
#define AF_IRDA 23
#define AF_PPPOX 24
#define AF_WANPIPE 25
#define AF_LLC 26
#define AF_CAN 29
#define AF_TIPC 30
#define AF_BLUETOOTH 31
#define AF_IUCV 32
#define AF_RXRPC 33
#define AF_ISDN 34
#define AF_PHONET 35
#define AF_IEEE802154 36
#define AF_CAIF 37
#define AF_ALG 38
#define AF_NFC 39
#define AF_VSOCK 40
#define AF_MAX 41
#define NPROTO AF_MAX

#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_INET AF_INET
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define PF_MAX AF_MAX

// Socket types, in this processor's numbering.
#define SOCK_DGRAM 1
#define SOCK_STREAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_DCCP 6
#define SOCK_PACKET 10
#define SOCK_MAX (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK 0xf
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x80

// Message flags.
#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define MSG_CTRUNC 0x8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_FIN 0x200
#define MSG_SYN 0x400
#define MSG_CONFIRM 0x800
#define MSG_RST 0x1000
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_SENDPAGE_NOTLAST 0x20000
#define MSG_EOF MSG_FIN
#define MSG_FASTOPEN 0x20000000
#define MSG_CMSG_CLOEXEC 0x40000000

// The socket level and its options.
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_REUSEPORT 0x0200
#define SO_TYPE 0x1008
#define SO_STYLE SO_TYPE
#define SO_ERROR 0x1007
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ACCEPTCONN 0x1009
#define SO_PROTOCOL 0x1028
#define SO_DOMAIN 0x1029
#define SO_NO_CHECK 11
#define SO_PRIORITY 12
#define SO_BSDCOMPAT 14
#define SO_PASSCRED 17
#define SO_PEERCRED 18
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_GET_FILTER SO_ATTACH_FILTER
#define SO_PEERNAME 28
#define SO_TIMESTAMP 29
#define SCM_TIMESTAMP SO_TIMESTAMP
#define SO_PEERSEC 30
#define SO_SNDBUFFORCE 31
#define SO_RCVBUFFORCE 33
#define SO_PASSSEC 34
#define SO_TIMESTAMPNS 35
#define SCM_TIMESTAMPNS SO_TIMESTAMPNS
#define SO_MARK 36
#define SO_TIMESTAMPING 37
#define SCM_TIMESTAMPING SO_TIMESTAMPING
#define SO_RXQ_OVFL 40
#define SO_WIFI_STATUS 41
#define SCM_WIFI_STATUS SO_WIFI_STATUS
#define SO_PEEK_OFF 42
#define SO_NOFCS 43
#define SO_LOCK_FILTER 44

#define SCM_RIGHTS 0x01
#define SCM_CREDENTIALS 0x02

// The bits of the time-stamping option.
#define SOF_TIMESTAMPING_TX_HARDWARE (1 << 0)
#define SOF_TIMESTAMPING_TX_SOFTWARE (1 << 1)
#define SOF_TIMESTAMPING_RX_HARDWARE (1 << 2)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1 << 3)
#define SOF_TIMESTAMPING_SOFTWARE (1 << 4)
#define SOF_TIMESTAMPING_SYS_HARDWARE (1 << 5)
#define SOF_TIMESTAMPING_RAW_HARDWARE (1 << 6)
#define SOF_TIMESTAMPING_MASK ((SOF_TIMESTAMPING_RAW_HARDWARE - 1) | SOF_TIMESTAMPING_RAW_HARDWARE)

// The largest socket address; the kernel copy lives on the stack.
#define MAX_SOCK_ADDR 128
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

// shutdown() modes.
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

extern "C" {
typedef unsigned short sa_family_t;

struct sockaddr {
    sa_family_t sa_family;
    char sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

struct sockaddr_storage {
    sa_family_t ss_family;
    char __data[MAX_SOCK_ADDR - sizeof(unsigned short)];
} __attribute__((aligned(4)));
static_assert(sizeof(sockaddr_storage) == 128);

// The message header.  User space and the kernel share the layout; the
// kernel's copy points at kernel copies of the vector and control data.
struct msghdr {
    void* msg_name;
    int msg_namelen;
    iovec* msg_iov;
    size_t msg_iovlen;
    void* msg_control;
    size_t msg_controllen;
    unsigned int msg_flags;
};
static_assert(sizeof(msghdr) == 28 && __builtin_offsetof(msghdr, msg_iov) == 8 &&
              __builtin_offsetof(msghdr, msg_control) == 16 && __builtin_offsetof(msghdr, msg_flags) == 24);

struct mmsghdr {
    msghdr msg_hdr;
    unsigned int msg_len;
};
static_assert(sizeof(mmsghdr) == 32);

// A control record: its length covers the header and the unpadded data.
struct cmsghdr {
    size_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};
static_assert(sizeof(cmsghdr) == 12);

struct ucred {
    u32 pid;
    u32 uid;
    u32 gid;
};
static_assert(sizeof(ucred) == 12);

struct linger {
    int l_onoff;
    int l_linger;
};
static_assert(sizeof(linger) == 8);
}

#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(cmsg) ((void*)((char*)(cmsg) + CMSG_ALIGN(sizeof(cmsghdr))))
#define CMSG_SPACE(len) (CMSG_ALIGN(sizeof(cmsghdr)) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (CMSG_ALIGN(sizeof(cmsghdr)) + (len))

// The first record of a control buffer, or null when it cannot hold one.
static inline cmsghdr* __cmsg_first(void* ctl, size_t len)
{
    return len >= sizeof(cmsghdr) ? static_cast<cmsghdr*>(ctl) : nullptr;
}
// The record after cmsg, or null when none follows whole.  Lengths are the
// sender's: one shorter than a header, one past the end of the buffer or
// one that wraps when padded would step back or stay put, so it ends the
// walk (the parsers refuse such a record with CMSG_OK).
static inline cmsghdr* __cmsg_nxthdr(void* ctl, size_t size, cmsghdr* cmsg)
{
    size_t at = (char*)cmsg - (char*)ctl;
    size_t len = cmsg->cmsg_len;
    size_t step = CMSG_ALIGN(len);
    if (len < sizeof(cmsghdr) || step < len || at > size || step > size - at)
        return nullptr;
    if (size - at - step < sizeof(cmsghdr))
        return nullptr;
    return reinterpret_cast<cmsghdr*>((char*)ctl + at + step);
}
// Whether a record of the walk lies whole inside its control buffer.
static inline bool __cmsg_ok(const msghdr* msg, const cmsghdr* cmsg)
{
    size_t at = (const char*)cmsg - (const char*)msg->msg_control;
    return at <= msg->msg_controllen && cmsg->cmsg_len >= sizeof(cmsghdr) &&
           cmsg->cmsg_len <= msg->msg_controllen - at;
}
#define CMSG_FIRSTHDR(msg) __cmsg_first((msg)->msg_control, (msg)->msg_controllen)
#define CMSG_NXTHDR(msg, cmsg) __cmsg_nxthdr((msg)->msg_control, (msg)->msg_controllen, (cmsg))
#define for_each_cmsghdr(cmsg, msg) \
    for (cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg))
#define CMSG_OK(mhdr, cmsg) __cmsg_ok((mhdr), (cmsg))
