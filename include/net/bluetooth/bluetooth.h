// The Bluetooth socket family: addresses, the head every Bluetooth socket
// starts with, its states and socket lists, the per-packet control block
// and the family's log helpers.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/skbuff.h>
#include <drelm/printk.h>
#include <drelm/fs.h>
#include <drelm/byteorder.h>
#include <drelm/unaligned.h>
#include <net/sock.h>

#define AF_BLUETOOTH 31
#define PF_BLUETOOTH AF_BLUETOOTH
#define BTPROTO_L2CAP 0
#define BTPROTO_HCI 1
#define BTPROTO_SCO 2
#define BTPROTO_RFCOMM 3
#define BTPROTO_BNEP 4
#define BTPROTO_CMTP 5
#define BTPROTO_HIDP 6
#define BTPROTO_AVDTP 7
#define BT_MAX_PROTO 8

#define SOL_HCI 0
#define SOL_L2CAP 6
#define SOL_SCO 17
#define SOL_BLUETOOTH 274

#define BT_SECURITY 4
struct bt_security {
    u8 level;
    u8 key_size;
};
#define BT_SECURITY_SDP 0
#define BT_SECURITY_LOW 1
#define BT_SECURITY_MEDIUM 2
#define BT_SECURITY_HIGH 3
#define BT_DEFER_SETUP 7
#define BT_FLUSHABLE 8
#define BT_FLUSHABLE_OFF 0
#define BT_FLUSHABLE_ON 1
#define BT_POWER 9
struct bt_power {
    u8 force_active;
};
#define BT_POWER_FORCE_ACTIVE_OFF 0
#define BT_POWER_FORCE_ACTIVE_ON 1
#define BT_CHANNEL_POLICY 10
#define BT_CHANNEL_POLICY_BREDR_ONLY 0
#define BT_CHANNEL_POLICY_BREDR_PREFERRED 1
#define BT_CHANNEL_POLICY_AMP_PREFERRED 2

// Bluetooth socket states.
enum {
    BT_CONNECTED = 1,
    BT_OPEN,
    BT_BOUND,
    BT_LISTEN,
    BT_CONNECT,
    BT_CONNECT2,
    BT_CONFIG,
    BT_DISCONN,
    BT_CLOSED,
};

extern "C" {

// A device address, least significant byte first as on the wire.
struct bdaddr_t {
    u8 b[6];
} __attribute__((packed));
static_assert(sizeof(bdaddr_t) == 6);

// Address types of the management protocol and LE.
#define BDADDR_BREDR 0x00
#define BDADDR_LE_PUBLIC 0x01
#define BDADDR_LE_RANDOM 0x02

extern const bdaddr_t bdaddr_any_value;
extern const bdaddr_t bdaddr_local_value;
#define BDADDR_ANY (&bdaddr_any_value)
#define BDADDR_LOCAL (&bdaddr_local_value)

static inline int bacmp(const bdaddr_t* a, const bdaddr_t* b) { return memcmp(a, b, sizeof(bdaddr_t)); }
static inline void bacpy(bdaddr_t* dst, const bdaddr_t* src) { memcpy(dst, src, sizeof(bdaddr_t)); }
void baswap(bdaddr_t* dst, const bdaddr_t* src);

// Log lines of the stack, prefixed "Bluetooth: ".
int bt_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int bt_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define BT_INFO(...) bt_info(__VA_ARGS__)
#define BT_ERR(...) bt_err(__VA_ARGS__)
#define BT_DBG(...) do { } while (0)

// The common head of every Bluetooth protocol socket.
struct bt_sock {
    sock sk;
    bdaddr_t src;
    bdaddr_t dst;
    list_head accept_q;
    sock* parent;
    unsigned long flags;
};
#define BT_SK_DEFER_SETUP 0
#define BT_SK_SUSPEND 1

static inline bt_sock* bt_sk(sock* sk) { return reinterpret_cast<bt_sock*>(sk); }
static_assert(__builtin_offsetof(bt_sock, sk) == 0);

struct bt_sock_list {
    hlist_head head;
    rwlock_t lock;
    file_operations fops;
    int (*custom_seq_show)(seq_file*, void*);
};

int bt_sock_register(int proto, const net_proto_family* ops);
int bt_sock_unregister(int proto);
void bt_sock_link(bt_sock_list* l, sock* s);
void bt_sock_unlink(bt_sock_list* l, sock* s);
int bt_sock_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t len, int flags);
int bt_sock_stream_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t len, int flags);
unsigned int bt_sock_poll(file* file, socket* sock, poll_table_struct* wait);
int bt_sock_ioctl(socket* sock, unsigned int cmd, unsigned long arg);
int bt_sock_wait_state(sock* sk, int state, unsigned long timeo);
// The caller is leaving: a fatal signal is pending, or it is exiting and
// closing its descriptors, when no signal can reach it any more.  No wait
// on a peer holds it then, a closing socket's linger included.
bool bt_caller_leaving(void);
void bt_sock_reclassify_lock(sock* sk, int proto);

void bt_accept_enqueue(sock* parent, sock* sk);
void bt_accept_unlink(sock* sk);
sock* bt_accept_dequeue(sock* parent, socket* newsock);

int bt_procfs_init(module* module, net* net, const char* name, bt_sock_list* sk_list,
                   int (*seq_show)(seq_file*, void*));
void bt_procfs_cleanup(net* net, const char* name);

int bt_to_errno(u16 code);

// What follows a packet kind through the stack, in the buffer's control
// block.
struct l2cap_ctrl {
    unsigned int sframe : 1, poll : 1, final : 1, fcs : 1, sar : 2, super : 2;
    u16 reqseq;
    u16 txseq;
    u8 retries;
};
static_assert(sizeof(l2cap_ctrl) <= 12);

struct bt_skb_cb {
    u8 pkt_type;
    u8 incoming;
    u16 expect;
    u8 force_active;
    l2cap_ctrl control;
};
static_assert(sizeof(bt_skb_cb) <= 48);
static inline bt_skb_cb* bt_cb(sk_buff* skb) { return reinterpret_cast<bt_skb_cb*>(skb->cb); }

// Buffers of the stack carry 8 bytes of head room for the transport.
#define BT_SKB_RESERVE 8
static inline sk_buff* bt_skb_alloc(unsigned int len, gfp_t how)
{
    sk_buff* skb = alloc_skb(len + BT_SKB_RESERVE, how);
    if (skb) {
        skb_reserve(skb, BT_SKB_RESERVE);
        bt_cb(skb)->incoming = 0;
    }
    return skb;
}
sk_buff* bt_skb_send_alloc(sock* sk, unsigned long len, int nb, int* err);

// Start-up of the protocols the family carries, in bt_init's order.
int hci_sock_init(void);
void hci_sock_cleanup(void);
int bt_sysfs_init(void);
void bt_sysfs_cleanup(void);
int l2cap_init(void);
void l2cap_exit(void);
int sco_init(void);
void sco_exit(void);

extern bool enable_hs;
}
