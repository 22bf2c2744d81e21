// L2CAP: logical channels multiplexed over one link, their signalling,
// configuration, the enhanced retransmission and streaming modes, and the
// hooks the controller core calls.
#pragma once

#include <net/bluetooth/hci_core.h>
#include <drelm/mutex.h>
#include <drelm/workqueue.h>

// Sizes and defaults of the protocol.
#define L2CAP_DEFAULT_MTU 672
#define L2CAP_DEFAULT_MIN_MTU 48
#define L2CAP_DEFAULT_FLUSH_TO 0xffff
#define L2CAP_DEFAULT_TX_WINDOW 63
#define L2CAP_DEFAULT_EXT_WINDOW 0x3fff
#define L2CAP_DEFAULT_MAX_TX 3
#define L2CAP_DEFAULT_RETRANS_TO 2000
#define L2CAP_DEFAULT_MONITOR_TO 12000
#define L2CAP_DEFAULT_MAX_PDU_SIZE 1492
#define L2CAP_DEFAULT_ACK_TO 200
#define L2CAP_LE_MIN_MTU 23
#define L2CAP_BREDR_MAX_PAYLOAD 1019
#define L2CAP_DISC_TIMEOUT 100
#define L2CAP_DISC_REJ_TIMEOUT 5000
#define L2CAP_ENC_TIMEOUT 5000
#define L2CAP_CONN_TIMEOUT 40000
#define L2CAP_INFO_TIMEOUT 4000
#define L2CAP_MAX_CONF_RSP 2
#define L2CAP_CONF_BUF 64

// Socket address and options seen by programs.
struct sockaddr_l2 {
    u16 l2_family;
    __le16 l2_psm;
    bdaddr_t l2_bdaddr;
    __le16 l2_cid;
    u8 l2_bdaddr_type;
    u8 pad;
} __attribute__((packed));
static_assert(sizeof(sockaddr_l2) == 14 && __builtin_offsetof(sockaddr_l2, l2_cid) == 10);

#define L2CAP_OPTIONS 0x01
struct l2cap_options {
    u16 omtu;
    u16 imtu;
    u16 flush_to;
    u8 mode;
    u8 fcs;
    u8 max_tx;
    u16 txwin_size;
};
static_assert(sizeof(l2cap_options) == 12 && __builtin_offsetof(l2cap_options, txwin_size) == 10);

#define L2CAP_CONNINFO 0x02
struct l2cap_conninfo {
    u16 hci_handle;
    u8 dev_class[3];
};
static_assert(sizeof(l2cap_conninfo) == 6);

#define L2CAP_LM 0x03
#define L2CAP_LM_MASTER 0x0001
#define L2CAP_LM_AUTH 0x0002
#define L2CAP_LM_ENCRYPT 0x0004
#define L2CAP_LM_TRUSTED 0x0008
#define L2CAP_LM_RELIABLE 0x0010
#define L2CAP_LM_SECURE 0x0020

// Fixed channel identifiers.
#define L2CAP_CID_SIGNALING 0x0001
#define L2CAP_CID_CONN_LESS 0x0002
#define L2CAP_CID_A2MP 0x0003
#define L2CAP_CID_LE_DATA 0x0004
#define L2CAP_CID_LE_SIGNALING 0x0005
#define L2CAP_CID_SMP 0x0006
#define L2CAP_CID_DYN_START 0x0040
#define L2CAP_CID_DYN_END 0xffff

// Command codes.
#define L2CAP_COMMAND_REJ 0x01
#define L2CAP_CONN_REQ 0x02
#define L2CAP_CONN_RSP 0x03
#define L2CAP_CONF_REQ 0x04
#define L2CAP_CONF_RSP 0x05
#define L2CAP_DISCONN_REQ 0x06
#define L2CAP_DISCONN_RSP 0x07
#define L2CAP_ECHO_REQ 0x08
#define L2CAP_ECHO_RSP 0x09
#define L2CAP_INFO_REQ 0x0a
#define L2CAP_INFO_RSP 0x0b
#define L2CAP_CREATE_CHAN_REQ 0x0c
#define L2CAP_CREATE_CHAN_RSP 0x0d
#define L2CAP_MOVE_CHAN_REQ 0x0e
#define L2CAP_MOVE_CHAN_RSP 0x0f
#define L2CAP_MOVE_CHAN_CFM 0x10
#define L2CAP_MOVE_CHAN_CFM_RSP 0x11
#define L2CAP_CONN_PARAM_UPDATE_REQ 0x12
#define L2CAP_CONN_PARAM_UPDATE_RSP 0x13

#define L2CAP_HDR_SIZE 4
#define L2CAP_CMD_HDR_SIZE 4
#define L2CAP_ENH_HDR_SIZE 6
#define L2CAP_EXT_HDR_SIZE 8
#define L2CAP_FCS_SIZE 2
#define L2CAP_SDULEN_SIZE 2
#define L2CAP_PSMLEN_SIZE 2
#define L2CAP_ENH_CTRL_SIZE 2
#define L2CAP_EXT_CTRL_SIZE 4
// The smallest link MTU that holds L2CAP's largest frame headers (basic
// header, extended control, SDU length and FCS) and a byte of payload.  A
// controller's packets any smaller carry no channel: a command or a PDU
// cut into pieces of them would never end, or overrun its first piece.
#define L2CAP_MIN_LINK_MTU (L2CAP_EXT_HDR_SIZE + L2CAP_SDULEN_SIZE + L2CAP_FCS_SIZE + 1)

struct l2cap_hdr {
    __le16 len;
    __le16 cid;
} __attribute__((packed));
struct l2cap_cmd_hdr {
    u8 code;
    u8 ident;
    __le16 len;
} __attribute__((packed));
struct l2cap_cmd_rej_unk {
    __le16 reason;
} __attribute__((packed));
struct l2cap_cmd_rej_cid {
    __le16 reason;
    __le16 scid;
    __le16 dcid;
} __attribute__((packed));
struct l2cap_conn_req {
    __le16 psm;
    __le16 scid;
} __attribute__((packed));
struct l2cap_conn_rsp {
    __le16 dcid;
    __le16 scid;
    __le16 result;
    __le16 status;
} __attribute__((packed));
struct l2cap_conf_req {
    __le16 dcid;
    __le16 flags;
    u8 data[0];
} __attribute__((packed));
struct l2cap_conf_rsp {
    __le16 scid;
    __le16 flags;
    __le16 result;
    u8 data[0];
} __attribute__((packed));
struct l2cap_conf_opt {
    u8 type;
    u8 len;
    u8 val[0];
} __attribute__((packed));
struct l2cap_conf_rfc {
    u8 mode;
    u8 txwin_size;
    u8 max_transmit;
    __le16 retrans_timeout;
    __le16 monitor_timeout;
    __le16 max_pdu_size;
} __attribute__((packed));
static_assert(sizeof(l2cap_conf_rfc) == 9);
struct l2cap_conf_efs {
    u8 id;
    u8 stype;
    __le16 msdu;
    __le32 sdu_itime;
    __le32 acc_lat;
    __le32 flush_to;
} __attribute__((packed));
static_assert(sizeof(l2cap_conf_efs) == 16);
struct l2cap_disconn_req {
    __le16 dcid;
    __le16 scid;
} __attribute__((packed));
struct l2cap_disconn_rsp {
    __le16 dcid;
    __le16 scid;
} __attribute__((packed));
struct l2cap_info_req {
    __le16 type;
} __attribute__((packed));
struct l2cap_info_rsp {
    __le16 type;
    __le16 result;
    u8 data[0];
} __attribute__((packed));
struct l2cap_create_chan_req {
    __le16 psm;
    __le16 scid;
    u8 amp_id;
} __attribute__((packed));
static_assert(sizeof(l2cap_create_chan_req) == 5);
struct l2cap_move_chan_req {
    __le16 icid;
    u8 dest_amp_id;
} __attribute__((packed));
static_assert(sizeof(l2cap_move_chan_req) == 3);
struct l2cap_move_chan_rsp {
    __le16 icid;
    __le16 result;
} __attribute__((packed));
struct l2cap_move_chan_cfm {
    __le16 icid;
    __le16 result;
} __attribute__((packed));
struct l2cap_move_chan_cfm_rsp {
    __le16 icid;
} __attribute__((packed));
static_assert(sizeof(l2cap_move_chan_rsp) == 4 && sizeof(l2cap_move_chan_cfm) == 4 && sizeof(l2cap_move_chan_cfm_rsp) == 2);
struct l2cap_conn_param_update_req {
    __le16 min;
    __le16 max;
    __le16 latency;
    __le16 to_multiplier;
} __attribute__((packed));
struct l2cap_conn_param_update_rsp {
    __le16 result;
} __attribute__((packed));

#define L2CAP_REJ_NOT_UNDERSTOOD 0x0000
#define L2CAP_REJ_INVALID_CID 0x0002

#define L2CAP_CR_SUCCESS 0x0000
#define L2CAP_CR_PEND 0x0001
#define L2CAP_CR_BAD_PSM 0x0002
#define L2CAP_CR_SEC_BLOCK 0x0003
#define L2CAP_CR_NO_MEM 0x0004
#define L2CAP_CR_BAD_AMP 0x0005
#define L2CAP_CS_NO_INFO 0x0000
#define L2CAP_CS_AUTHEN_PEND 0x0001
#define L2CAP_CS_AUTHOR_PEND 0x0002

#define L2CAP_IT_FEAT_MASK 0x0002
#define L2CAP_IT_FIXED_CHAN 0x0003
#define L2CAP_IR_SUCCESS 0x0000
#define L2CAP_IR_NOTSUPP 0x0001

#define L2CAP_FEAT_ERTM 0x00000008
#define L2CAP_FEAT_STREAMING 0x00000010
#define L2CAP_FEAT_FCS 0x00000020
#define L2CAP_FEAT_EXT_FLOW 0x00000040
#define L2CAP_FEAT_FIXED_CHAN 0x00000080
#define L2CAP_FEAT_EXT_WINDOW 0x00000100

#define L2CAP_FC_L2CAP 0x02
#define L2CAP_FC_A2MP 0x08

#define L2CAP_CONF_MTU 0x01
#define L2CAP_CONF_FLUSH_TO 0x02
#define L2CAP_CONF_QOS 0x03
#define L2CAP_CONF_RFC 0x04
#define L2CAP_CONF_FCS 0x05
#define L2CAP_CONF_EFS 0x06
#define L2CAP_CONF_EWS 0x07
#define L2CAP_CONF_HINT 0x80
#define L2CAP_CONF_MASK 0x7f
#define L2CAP_CONF_OPT_SIZE 2

#define L2CAP_CONF_SUCCESS 0x0000
#define L2CAP_CONF_UNACCEPT 0x0001
#define L2CAP_CONF_REJECT 0x0002
#define L2CAP_CONF_UNKNOWN 0x0003
#define L2CAP_CONF_PENDING 0x0004
#define L2CAP_CONF_FLAG_CONTINUATION 0x0001

#define L2CAP_FCS_NONE 0x00
#define L2CAP_FCS_CRC16 0x01

#define L2CAP_SERV_NOTRAFIC 0x00
#define L2CAP_SERV_BESTEFFORT 0x01

#define L2CAP_CONN_PARAM_ACCEPTED 0x0000
#define L2CAP_CONN_PARAM_REJECTED 0x0001

// Channel modes, types and policies.
#define L2CAP_MODE_BASIC 0x00
#define L2CAP_MODE_ERTM 0x03
#define L2CAP_MODE_STREAMING 0x04
#define L2CAP_CHAN_RAW 1
#define L2CAP_CHAN_CONN_LESS 2
#define L2CAP_CHAN_CONN_ORIENTED 3
#define L2CAP_CHAN_CONN_FIX_A2MP 4

// Configuration progress (l2cap_chan::conf_state).
enum {
    CONF_REQ_SENT,
    CONF_INPUT_DONE,
    CONF_OUTPUT_DONE,
    CONF_MTU_DONE,
    CONF_MODE_DONE,
    CONF_CONNECT_PEND,
    CONF_NO_FCS_RECV,
    CONF_STATE2_DEVICE,
    CONF_EWS_RECV,
    CONF_LOC_CONF_PEND,
    CONF_REM_CONF_PEND,
    CONF_NOT_COMPLETE,
};
// ERTM conditions (l2cap_chan::conn_state).
enum {
    CONN_SREJ_SENT,
    CONN_WAIT_F,
    CONN_SREJ_ACT,
    CONN_SEND_PBIT,
    CONN_REMOTE_BUSY,
    CONN_LOCAL_BUSY,
    CONN_REJ_ACT,
    CONN_SEND_FBIT,
    CONN_RNR_SENT,
};
// Channel options (l2cap_chan::flags).
enum {
    FLAG_ROLE_SWITCH,
    FLAG_FORCE_ACTIVE,
    FLAG_FORCE_RELIABLE,
    FLAG_FLUSHABLE,
    FLAG_EXT_CTRL,
    FLAG_EFS_ENABLE,
};

// Link information exchange (l2cap_conn::info_state).
#define L2CAP_INFO_FEAT_MASK_REQ_SENT 0x04
#define L2CAP_INFO_FEAT_MASK_REQ_DONE 0x08

// ERTM machines.
enum { L2CAP_TX_STATE_XMIT, L2CAP_TX_STATE_WAIT_F };
enum { L2CAP_RX_STATE_RECV, L2CAP_RX_STATE_SREJ_SENT, L2CAP_RX_STATE_MOVE, L2CAP_RX_STATE_WAIT_P, L2CAP_RX_STATE_WAIT_F };
enum {
    L2CAP_EV_DATA_REQUEST,
    L2CAP_EV_LOCAL_BUSY_DETECTED,
    L2CAP_EV_LOCAL_BUSY_CLEAR,
    L2CAP_EV_RECV_REQSEQ_AND_FBIT,
    L2CAP_EV_RECV_FBIT,
    L2CAP_EV_RETRANS_TO,
    L2CAP_EV_MONITOR_TO,
    L2CAP_EV_EXPLICIT_POLL,
    L2CAP_EV_RECV_IFRAME,
    L2CAP_EV_RECV_RR,
    L2CAP_EV_RECV_REJ,
    L2CAP_EV_RECV_RNR,
    L2CAP_EV_RECV_SREJ,
};
enum {
    L2CAP_TXSEQ_EXPECTED,
    L2CAP_TXSEQ_EXPECTED_SREJ,
    L2CAP_TXSEQ_UNEXPECTED,
    L2CAP_TXSEQ_UNEXPECTED_SREJ,
    L2CAP_TXSEQ_DUPLICATE,
    L2CAP_TXSEQ_DUPLICATE_SREJ,
    L2CAP_TXSEQ_INVALID,
    L2CAP_TXSEQ_INVALID_IGNORE,
};
#define L2CAP_SAR_UNSEGMENTED 0
#define L2CAP_SAR_START 1
#define L2CAP_SAR_END 2
#define L2CAP_SAR_CONTINUE 3
#define L2CAP_SUPER_RR 0
#define L2CAP_SUPER_REJ 1
#define L2CAP_SUPER_RNR 2
#define L2CAP_SUPER_SREJ 3

#define L2CAP_SEQ_LIST_CLEAR 0xffff
#define L2CAP_SEQ_LIST_TAIL 0x8000

// Channel moves between controllers: roles, states and results.
enum { L2CAP_MOVE_ROLE_NONE, L2CAP_MOVE_ROLE_INITIATOR, L2CAP_MOVE_ROLE_RESPONDER };
enum {
    L2CAP_MOVE_STABLE,
    L2CAP_MOVE_WAIT_REQ,
    L2CAP_MOVE_WAIT_RSP,
    L2CAP_MOVE_WAIT_RSP_SUCCESS,
    L2CAP_MOVE_WAIT_CONFIRM,
    L2CAP_MOVE_WAIT_CONFIRM_RSP,
    L2CAP_MOVE_WAIT_LOGICAL_COMP,
    L2CAP_MOVE_WAIT_LOGICAL_CFM,
    L2CAP_MOVE_WAIT_LOCAL_BUSY,
    L2CAP_MOVE_WAIT_PREPARE,
};
#define L2CAP_MR_SUCCESS 0x0000
#define L2CAP_MR_PEND 0x0001
#define L2CAP_MR_BAD_ID 0x0002
#define L2CAP_MR_SAME_ID 0x0003
#define L2CAP_MR_NOT_SUPP 0x0004
#define L2CAP_MR_COLLISION 0x0005
#define L2CAP_MR_NOT_ALLOWED 0x0006
#define L2CAP_MC_CONFIRMED 0x0000
#define L2CAP_MC_UNCONFIRMED 0x0001
#define L2CAP_MOVE_TIMEOUT 4000
#define L2CAP_MOVE_ERTX_TIMEOUT 60000

struct l2cap_seq_list {
    u16 head;
    u16 tail;
    u16 mask;
    u16* list;
};

struct l2cap_flow_spec {
    u8 id;
    u8 stype;
    u16 msdu;
    u32 sdu_itime;
    u32 acc_lat;
    u32 flush_to;
};

struct l2cap_conn;
struct l2cap_ops;

struct l2cap_chan {
    sock* sk;
    l2cap_conn* conn;
    hci_conn* hs_hcon;
    hci_chan* hs_hchan;
    atomic_t refcnt;

    u8 state;
    __le16 psm;
    u16 dcid;
    u16 scid;
    u16 imtu;
    u16 omtu;
    u16 flush_to;
    u8 mode;
    u8 chan_type;
    u8 chan_policy;
    __le16 sport;
    u8 sec_level;
    u8 ident;

    u8 conf_req[L2CAP_CONF_BUF];
    u8 conf_len;
    u8 num_conf_req;
    u8 num_conf_rsp;

    u8 fcs;
    u16 tx_win;
    u16 tx_win_max;
    u16 ack_win;
    u8 max_tx;
    u16 retrans_timeout;
    u16 monitor_timeout;
    u16 mps;

    u8 tx_state;
    u8 rx_state;

    unsigned long conf_state;
    unsigned long conn_state;
    unsigned long flags;

    u8 remote_amp_id;
    u8 local_amp_id;
    u8 move_id;
    u8 move_state;
    u8 move_role;

    u16 next_tx_seq;
    u16 expected_ack_seq;
    u16 expected_tx_seq;
    u16 buffer_seq;
    u16 srej_save_reqseq;
    u16 last_acked_seq;
    u16 frames_sent;
    u16 unacked_frames;
    u8 retry_count;
    u16 sdu_len;
    sk_buff* sdu;
    sk_buff* sdu_last_frag;

    u16 remote_tx_win;
    u8 remote_max_tx;
    u16 remote_mps;

    l2cap_flow_spec local;
    l2cap_flow_spec remote;

    delayed_work chan_timer;
    delayed_work retrans_timer;
    delayed_work monitor_timer;
    delayed_work ack_timer;

    sk_buff* tx_send_head;
    sk_buff_head tx_q;
    sk_buff_head srej_q;
    l2cap_seq_list srej_list;
    l2cap_seq_list retrans_list;

    list_head list;
    list_head global_l;

    void* data;
    const l2cap_ops* ops;
    mutex lock;
};

struct l2cap_ops {
    const char* name;
    l2cap_chan* (*new_connection)(l2cap_chan* chan);
    int (*recv)(l2cap_chan* chan, sk_buff* skb);
    void (*teardown)(l2cap_chan* chan, int err);
    void (*close)(l2cap_chan* chan);
    void (*state_change)(l2cap_chan* chan, int state);
    void (*ready)(l2cap_chan* chan);
    void (*defer)(l2cap_chan* chan);
    sk_buff* (*alloc_skb)(l2cap_chan* chan, unsigned long len, int nb);
};

// Owner callbacks for channels that have nothing to do at these points.
static inline l2cap_chan* l2cap_chan_no_new_connection(l2cap_chan*) { return nullptr; }
static inline void l2cap_chan_no_teardown(l2cap_chan*, int) {}
static inline void l2cap_chan_no_ready(l2cap_chan*) {}
static inline void l2cap_chan_no_defer(l2cap_chan*) {}

struct smp_chan;

struct l2cap_conn {
    hci_conn* hcon;
    hci_chan* hchan;
    bdaddr_t* dst;
    bdaddr_t* src;
    unsigned int mtu;
    u32 feat_mask;
    u8 fixed_chan_mask;
    u8 info_state;
    u8 info_ident;
    delayed_work info_timer;
    spinlock_t lock;
    sk_buff* rx_skb;
    u32 rx_len;
    u8 tx_ident;
    u8 disc_reason;
    delayed_work security_timer;
    smp_chan* smp_chan;
    list_head chan_l;
    mutex chan_lock;
    // The link's own reference, dropped by l2cap_conn_del, one for each
    // AMP link whose channels this record carries, one for each holder
    // that found the record through a channel (l2cap_chan_conn_get), and
    // one while an abandoned pairing waits to end the link's L2CAP state.
    atomic_t ref;
    // An abandoned pairing ends the link's L2CAP state on the controller's
    // work queue, where the link's frames are received and its events
    // handled, and under the controller lock, as a link that goes down does.
    work_struct pairing_timeout_work;
    hci_dev* hdev;
};

// The largest frame the controller takes on a link: its LE MTU on an LE
// link when it has one, else its ACL MTU.
static inline unsigned int l2cap_hcon_mtu(const hci_conn* hcon)
{
    const hci_dev* hdev = hcon->hdev;
    return hcon->type == LE_LINK && hdev->le_mtu ? hdev->le_mtu : hdev->acl_mtu;
}

// A new link MTU (after a channel moved to or from an AMP link) that could
// carry no frame leaves the link's MTU as it was.
static inline void l2cap_conn_set_mtu(l2cap_conn* conn, unsigned int mtu)
{
    if (mtu >= L2CAP_MIN_LINK_MTU)
        conn->mtu = mtu;
}

// The socket that owns a channel.
struct l2cap_pinfo {
    bt_sock bt;
    l2cap_chan* chan;
    sk_buff* rx_busy_skb;
};
static inline l2cap_pinfo* l2cap_pi(sock* sk) { return reinterpret_cast<l2cap_pinfo*>(sk); }

static inline void l2cap_chan_lock(l2cap_chan* chan) { mutex_lock(&chan->lock); }
static inline void l2cap_chan_unlock(l2cap_chan* chan) { mutex_unlock(&chan->lock); }

// A moving channel sends nothing of its own: its PDUs wait or go over
// BR/EDR until the move has settled.
static inline bool __chan_is_moving(const l2cap_chan* chan)
{
    return chan->move_state != L2CAP_MOVE_STABLE && chan->move_state != L2CAP_MOVE_WAIT_PREPARE;
}

// Sequence arithmetic of the enhanced modes.
static inline u16 __next_seq(const l2cap_chan* chan, u16 seq) { return (seq + 1) % (chan->tx_win_max + 1); }
static inline u16 __seq_offset(const l2cap_chan* chan, u16 seq1, u16 seq2)
{
    return seq1 >= seq2 ? seq1 - seq2 : chan->tx_win_max + 1 - seq2 + seq1;
}

extern "C" {
extern bool disable_ertm;

// The controller core's entry points.
void l2cap_recv_acldata(hci_conn* hcon, sk_buff* skb, u16 flags);
void l2cap_connect_cfm(hci_conn* hcon, u8 status);
void l2cap_disconn_cfm(hci_conn* hcon, u8 reason);
int l2cap_disconn_ind(hci_conn* hcon);
int l2cap_connect_ind(hci_dev* hdev, const bdaddr_t* bdaddr);
int l2cap_security_cfm(hci_conn* hcon, u8 status, u8 encrypt);

// Channels and links.
l2cap_chan* l2cap_chan_create(void);
void l2cap_chan_hold(l2cap_chan* chan);
void l2cap_chan_put(l2cap_chan* chan);
void l2cap_chan_set_defaults(l2cap_chan* chan);
int l2cap_add_psm(l2cap_chan* chan, const bdaddr_t* src, __le16 psm);
int l2cap_add_scid(l2cap_chan* chan, u16 scid);
l2cap_chan* l2cap_global_chan_by_psm(int state, __le16 psm, const bdaddr_t* src, const bdaddr_t* dst);
l2cap_chan* l2cap_global_chan_by_scid(int state, u16 cid, const bdaddr_t* src, const bdaddr_t* dst);
void __l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan);
void l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan);
void l2cap_chan_del(l2cap_chan* chan, int err);
void l2cap_chan_close(l2cap_chan* chan, int reason);
int l2cap_chan_connect(l2cap_chan* chan, __le16 psm, u16 cid, const bdaddr_t* dst, u8 dst_type);
int l2cap_chan_check_security(l2cap_chan* chan);
l2cap_conn* l2cap_conn_add(hci_conn* hcon);
void l2cap_conn_del(hci_conn* hcon, int err);
void l2cap_conn_get(l2cap_conn* conn);
void l2cap_conn_put(l2cap_conn* conn);
// The record the channel is attached to, read under the channel lock and
// held for the caller, who puts it; null for a detached channel.  Whoever
// then locks the link's channel list checks that the channel is still
// attached to it.
l2cap_conn* l2cap_chan_conn_get(l2cap_chan* chan);
// An AMP link carrying channels of a BR/EDR link's record holds that record
// through its l2cap_data; only these two change it.
void l2cap_conn_attach_amp(hci_conn* hs_hcon, l2cap_conn* conn);
void l2cap_conn_detach_amp(hci_conn* hs_hcon);
void l2cap_conn_start(l2cap_conn* conn);
void l2cap_do_start(l2cap_chan* chan);
void l2cap_start_connection(l2cap_chan* chan);
void l2cap_send_conn_req(l2cap_chan* chan);
void l2cap_conn_unreliable(l2cap_conn* conn, int err);
void l2cap_chan_ready(l2cap_chan* chan);
void l2cap_state_change(l2cap_chan* chan, int state);
void l2cap_chan_set_err(l2cap_chan* chan, int err);
void __set_chan_timer(l2cap_chan* chan, unsigned long msecs);
void __clear_chan_timer(l2cap_chan* chan);
bool l2cap_mode_supported(u8 mode, u32 feat_mask);
// The double-underscore forms expect conn->chan_lock held; the others take
// it and return the channel locked.
l2cap_chan* __l2cap_get_chan_by_scid(l2cap_conn* conn, u16 cid);
l2cap_chan* __l2cap_get_chan_by_dcid(l2cap_conn* conn, u16 cid);
l2cap_chan* __l2cap_get_chan_by_ident(l2cap_conn* conn, u8 ident);
l2cap_chan* l2cap_get_chan_by_scid(l2cap_conn* conn, u16 cid);
l2cap_chan* l2cap_get_chan_by_ident(l2cap_conn* conn, u8 ident);
l2cap_chan* l2cap_get_chan_by_dcid(l2cap_conn* conn, u16 cid);

// Signalling and configuration.
u8 l2cap_get_ident(l2cap_conn* conn);
// The new channel comes back held: the caller puts it.
l2cap_chan* l2cap_connect(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u8* data, u8 rsp_code, u8 amp_id);
void l2cap_send_cmd(l2cap_conn* conn, u8 ident, u8 code, u16 len, const void* data);
void l2cap_sig_channel(l2cap_conn* conn, sk_buff* skb);
void l2cap_send_disconn_req(l2cap_chan* chan, int err);
void l2cap_send_info_req(l2cap_conn* conn, u16 type);
void __l2cap_connect_rsp_defer(l2cap_chan* chan);
int l2cap_build_conf_req(l2cap_chan* chan, void* data);
int l2cap_config_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data);
int l2cap_config_rsp(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data);
void l2cap_send_conf_req_once(l2cap_chan* chan);
void l2cap_send_efs_conf_rsp(l2cap_chan* chan, u8 ident, u16 flags);
int l2cap_conf_complete(l2cap_chan* chan);

// Channels on AMP controllers and moves between controllers.
int l2cap_create_channel_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data);
int l2cap_move_channel_req(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data);
int l2cap_move_channel_rsp(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data);
int l2cap_move_channel_confirm(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data);
int l2cap_move_channel_confirm_rsp(l2cap_conn* conn, l2cap_cmd_hdr* cmd, u16 cmd_len, u8* data);
void l2cap_move_start(l2cap_chan* chan);
void l2cap_move_setup(l2cap_chan* chan);
void l2cap_move_done(l2cap_chan* chan);
void l2cap_send_move_chan_req(l2cap_chan* chan, u8 dest_amp_id);
void l2cap_send_move_chan_cfm(l2cap_chan* chan, u16 result);
void l2cap_do_create(l2cap_chan* chan, int result, u8 local_amp_id, u8 remote_amp_id);
// A channel being created on an AMP controller whose answer waited for the
// feature exchange or for security: answers it now if its physical link is
// up.  False for a channel not being created on an AMP controller.
bool l2cap_create_resume(l2cap_chan* chan);
void __l2cap_physical_cfm(l2cap_chan* chan, int result);
// The physical link the channel waited for went before it came up.
void l2cap_physical_gone(l2cap_chan* chan, hci_conn* hs_hcon);
void l2cap_logical_cfm(l2cap_chan* chan, hci_chan* hchan, u8 status);

// Data paths.
void l2cap_do_send(l2cap_chan* chan, sk_buff* skb);
int l2cap_chan_send(l2cap_chan* chan, msghdr* msg, size_t len, u32 priority);
int __l2cap_wait_ack(sock* sk);

// Enhanced retransmission and streaming.
int l2cap_ertm_init(l2cap_chan* chan);
int l2cap_ertm_send(l2cap_chan* chan);
void l2cap_ertm_cleanup(l2cap_chan* chan);
int l2cap_data_rcv(l2cap_chan* chan, sk_buff* skb);
int l2cap_segment_sdu(l2cap_chan* chan, sk_buff_head* seg_queue, msghdr* msg, size_t len);
int l2cap_ertm_data_request(l2cap_chan* chan, sk_buff_head* skbs);
void l2cap_streaming_send(l2cap_chan* chan, sk_buff_head* skbs);
void l2cap_chan_busy(l2cap_chan* chan, int busy);
void l2cap_ertm_stop_timers(l2cap_chan* chan);
sk_buff* l2cap_skbuff_fromiovec(l2cap_chan* chan, msghdr* msg, size_t len, int hlen, int count, u32 priority);

// Sockets.
int l2cap_init_sockets(void);
void l2cap_cleanup_sockets(void);
}
