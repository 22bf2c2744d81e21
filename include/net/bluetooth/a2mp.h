// The AMP manager: discovery of a peer's alternate MAC/PHY controllers and
// set-up of their physical links over the fixed channel 3 of a BR/EDR link.
#pragma once

#include <net/bluetooth/l2cap.h>

#include <asm/atomic.h>
#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/spinlock.h>
#include <drelm/workqueue.h>

#define A2MP_COMMAND_REJ 0x01
#define A2MP_DISCOVER_REQ 0x02
#define A2MP_DISCOVER_RSP 0x03
#define A2MP_CHANGE_NOTIFY 0x04
#define A2MP_CHANGE_RSP 0x05
#define A2MP_GETINFO_REQ 0x06
#define A2MP_GETINFO_RSP 0x07
#define A2MP_GETAMPASSOC_REQ 0x08
#define A2MP_GETAMPASSOC_RSP 0x09
#define A2MP_CREATEPHYSLINK_REQ 0x0A
#define A2MP_CREATEPHYSLINK_RSP 0x0B
#define A2MP_DISCONNPHYSLINK_REQ 0x0C
#define A2MP_DISCONNPHYSLINK_RSP 0x0D

#define A2MP_STATUS_SUCCESS 0x00
#define A2MP_STATUS_INVALID_CTRL_ID 0x01
#define A2MP_STATUS_UNABLE_START_LINK_CREATION 0x02
#define A2MP_STATUS_NO_PHYSICAL_LINK_EXISTS 0x02
#define A2MP_STATUS_COLLISION_OCCURED 0x03

#define A2MP_DEFAULT_MTU 670
#define A2MP_FEAT_EXT 0x8000

// Waiting flags of a manager.
enum {
    READ_LOC_AMP_INFO,
    READ_LOC_AMP_ASSOC,
    READ_LOC_AMP_ASSOC_FINAL,
    WRITE_REMOTE_AMP_ASSOC,
};

struct amp_mgr {
    list_head list;
    l2cap_conn* l2cap_conn;
    l2cap_chan* a2mp_chan;
    // The BR/EDR channel waiting for an AMP link; read and changed only
    // under bredr_lock (amp_mgr_bredr_chan and friends).
    l2cap_chan* bredr_chan;
    spinlock_t bredr_lock;
    // Channels sent on over BR/EDR when the peer has no AMP controller:
    // run from a work item, since the answer that decides it arrives with
    // the A2MP channel locked.
    work_struct fallback_work;
    struct l2cap_conn* fallback_conn;
    atomic_t refcount;
    u8 ident;
    u8 handle;
    unsigned long state;
    list_head amp_ctrls;
    mutex amp_ctrls_lock;
};

struct a2mp_cmd {
    u8 code;
    u8 ident;
    __le16 len;
    u8 data[];
} __attribute__((packed));
static_assert(sizeof(a2mp_cmd) == 4);

struct a2mp_cl {
    u8 id;
    u8 type;
    u8 status;
} __attribute__((packed));
static_assert(sizeof(a2mp_cl) == 3);

struct a2mp_discov_req {
    __le16 mtu;
    __le16 ext_feat;
} __attribute__((packed));

struct a2mp_info_rsp {
    u8 id;
    u8 status;
    __le32 total_bw;
    __le32 max_bw;
    __le32 min_latency;
    __le16 pal_cap;
    __le16 assoc_size;
} __attribute__((packed));
static_assert(sizeof(a2mp_info_rsp) == 18);

struct a2mp_amp_assoc_rsp {
    u8 id;
    u8 status;
    u8 amp_assoc[];
} __attribute__((packed));

struct a2mp_physlink_req {
    u8 local_id;
    u8 remote_id;
    u8 amp_assoc[];
} __attribute__((packed));

struct a2mp_physlink_rsp {
    u8 local_id;
    u8 remote_id;
    u8 status;
} __attribute__((packed));

extern "C" {

extern list_head amp_mgr_list;
extern mutex amp_mgr_list_lock;

l2cap_chan* a2mp_channel_create(l2cap_conn* conn, sk_buff* skb);
void a2mp_discover_amp(l2cap_chan* chan);
// The manager's waiting BR/EDR channel, held for the caller; null when
// none waits.
l2cap_chan* amp_mgr_bredr_chan(amp_mgr* mgr);
void amp_mgr_set_bredr_chan(amp_mgr* mgr, l2cap_chan* chan);
// Forgets chan if it is the one waiting.
void amp_mgr_drop_bredr_chan(amp_mgr* mgr, l2cap_chan* chan);
void amp_mgr_get(amp_mgr* mgr);
int amp_mgr_put(amp_mgr* mgr);
amp_mgr* amp_mgr_lookup_by_state(u8 state);
void a2mp_send(amp_mgr* mgr, u8 code, u8 ident, u16 len, const void* data);
u8 __next_ident(amp_mgr* mgr);
void a2mp_send_getinfo_rsp(hci_dev* hdev);
void a2mp_send_getampassoc_rsp(hci_dev* hdev, u8 status);
void a2mp_send_create_phy_link_req(hci_dev* hdev, u8 status);
void a2mp_send_create_phy_link_rsp(hci_dev* hdev, u8 status);

} // extern "C"
