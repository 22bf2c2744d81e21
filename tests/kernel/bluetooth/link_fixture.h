// A test link for L2CAP and the Security Manager: a controller that is
// never registered, whose work queue runs nothing of its transmit side, so
// that frames go in through l2cap_recv_acldata as the controller core hands
// them over and what L2CAP sends is read back from the link's ACL queue.
// Channels are owned by a test owner that records what the channel tells
// it.
#pragma once

#include <net/bluetooth/l2cap.h>

#include <drelm/crc16.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr u16 kHandle = 0x002a;

inline void noop_work(work_struct*) {}

struct test_owner {
    sk_buff_head rxq;
    int teardown_err;
    int torn_down;
    int closed;
    int ready;
    int deferred;
    l2cap_chan* child;
    bool refuse;
};

extern const l2cap_ops test_ops;

inline l2cap_chan* new_test_chan(test_owner* owner, u8 type = L2CAP_CHAN_CONN_ORIENTED)
{
    l2cap_chan* chan = l2cap_chan_create();
    if (!chan)
        return nullptr;
    l2cap_chan_set_defaults(chan);
    chan->chan_type = type;
    chan->imtu = L2CAP_DEFAULT_MTU;
    chan->flush_to = L2CAP_DEFAULT_FLUSH_TO;
    chan->ops = &test_ops;
    chan->data = owner;
    return chan;
}

inline l2cap_chan* owner_new_connection(l2cap_chan* parent)
{
    auto* owner = static_cast<test_owner*>(parent->data);
    if (owner->refuse)
        return nullptr;
    l2cap_chan* chan = new_test_chan(owner);
    if (!chan)
        return nullptr;
    chan->mode = parent->mode;
    chan->conf_state = parent->conf_state;
    owner->child = chan;
    return chan;
}

inline int owner_recv(l2cap_chan* chan, sk_buff* skb)
{
    skb_queue_tail(&static_cast<test_owner*>(chan->data)->rxq, skb);
    return 0;
}

inline void owner_teardown(l2cap_chan* chan, int err)
{
    auto* owner = static_cast<test_owner*>(chan->data);
    owner->torn_down++;
    owner->teardown_err = err;
    chan->state = BT_CLOSED;
}

inline void owner_close(l2cap_chan* chan) { static_cast<test_owner*>(chan->data)->closed++; }
inline void owner_state_change(l2cap_chan*, int) {}
inline void owner_ready(l2cap_chan* chan) { static_cast<test_owner*>(chan->data)->ready++; }
inline void owner_defer(l2cap_chan* chan) { static_cast<test_owner*>(chan->data)->deferred++; }

inline sk_buff* owner_alloc_skb(l2cap_chan*, unsigned long len, int)
{
    sk_buff* skb = bt_skb_alloc(len, GFP_KERNEL);
    return skb ? skb : static_cast<sk_buff*>(ERR_PTR(-ENOMEM));
}

const l2cap_ops test_ops = {
    .name = "test",
    .new_connection = owner_new_connection,
    .recv = owner_recv,
    .teardown = owner_teardown,
    .close = owner_close,
    .state_change = owner_state_change,
    .ready = owner_ready,
    .defer = owner_defer,
    .alloc_skb = owner_alloc_skb,
};

// A frame L2CAP sent, rebuilt from its ACL fragments.
struct sent_frame {
    u16 cid;
    u16 len;
    u8 data[1100];
    // Signalling view of data.
    u8 code() const { return data[0]; }
    u8 ident() const { return data[1]; }
    u16 cmd_len() const { return get_unaligned_le16(data + 2); }
    u16 u16_at(int off) const { return get_unaligned_le16(data + 4 + off); }
};

// A link of a controller that is never registered: its work queue runs
// nothing, so everything L2CAP sends stays queued for the test to read.
struct test_link {
    hci_dev* hdev;
    hci_conn* hcon;
    workqueue_struct* wq;
    test_owner owner;

    bool up(u8 type = ACL_LINK, unsigned int mtu = 1021)
    {
        memset(&owner, 0, sizeof(owner));
        skb_queue_head_init(&owner.rxq);
        hdev = hci_alloc_dev();
        if (!hdev)
            return false;
        wq = create_singlethread_workqueue("l2cap-test");
        hdev->workqueue = wq;
        INIT_WORK(&hdev->tx_work, noop_work);
        INIT_WORK(&hdev->cmd_work, noop_work);
        skb_queue_head_init(&hdev->cmd_q);
        hdev->dev_type = HCI_BREDR;
        hdev->acl_mtu = mtu;
        hdev->le_mtu = type == LE_LINK ? mtu : 0;
        hdev->bdaddr = {{1, 2, 3, 4, 5, 6}};
        hcon = static_cast<hci_conn*>(kzalloc(sizeof(hci_conn), GFP_KERNEL));
        hcon->hdev = hdev;
        hcon->type = type;
        hcon->state = BT_CONNECTED;
        hcon->handle = kHandle;
        hcon->dst = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
        atomic_set(&hcon->refcnt, 1000);
        INIT_LIST_HEAD(&hcon->chan_list);
        INIT_DELAYED_WORK(&hcon->disc_work, noop_work);
        init_timer(&hcon->idle_timer);
        return l2cap_conn_add(hcon) != nullptr;
    }

    l2cap_conn* conn() const { return static_cast<l2cap_conn*>(hcon->l2cap_data); }

    // The feature exchange as if the peer had answered with mask.
    void features(u32 mask)
    {
        conn()->feat_mask = mask;
        conn()->info_state = L2CAP_INFO_FEAT_MASK_REQ_SENT | L2CAP_INFO_FEAT_MASK_REQ_DONE;
    }

    void down()
    {
        l2cap_conn_del(hcon, ECONNABORTED);
        skb_queue_purge(&owner.rxq);
        skb_queue_purge(&hdev->cmd_q);
        destroy_workqueue(wq);
        kfree(hcon);
        hci_free_dev(hdev);
    }

    void feed(const void* data, unsigned int len, u16 flags = ACL_START)
    {
        sk_buff* skb = bt_skb_alloc(len, GFP_KERNEL);
        memcpy(skb_put(skb, len), data, len);
        l2cap_recv_acldata(hcon, skb, flags);
    }

    // One whole frame for cid carrying payload.
    void frame(u16 cid, const void* payload, unsigned int len)
    {
        // Test cases run one at a time: scratch buffers stay off the small
        // kernel stack.
        static u8 buf[1200];
        put_unaligned_le16(len, buf);
        put_unaligned_le16(cid, buf + 2);
        memcpy(buf + 4, payload, len);
        feed(buf, len + 4);
    }

    void cmd(u8 code, u8 ident, const void* params, u16 len, u16 cid = L2CAP_CID_SIGNALING)
    {
        static u8 buf[1100];
        buf[0] = code;
        buf[1] = ident;
        put_unaligned_le16(len, buf + 2);
        memcpy(buf + 4, params, len);
        frame(cid, buf, len + 4);
    }

    // The next frame L2CAP sent, or false when none is queued.
    bool sent(sent_frame* f)
    {
        l2cap_conn* c = conn();
        if (!c)
            return false;
        sk_buff* skb = skb_dequeue(&c->hchan->data_q);
        if (!skb)
            return false;
        unsigned int got = 0, want = 0;
        static u8 raw[2100];
        for (;;) {
            unsigned int n = skb->len - HCI_ACL_HDR_SIZE;
            if (got + n <= sizeof(raw))
                memcpy(raw + got, skb->data + HCI_ACL_HDR_SIZE, n);
            got += n;
            kfree_skb(skb);
            if (got >= 4)
                want = get_unaligned_le16(raw) + 4u;
            if (got >= want)
                break;
            skb = skb_dequeue(&c->hchan->data_q);
            if (!skb)
                return false;
        }
        f->len = get_unaligned_le16(raw);
        f->cid = get_unaligned_le16(raw + 2);
        memcpy(f->data, raw + 4, f->len < sizeof(f->data) ? f->len : sizeof(f->data));
        return true;
    }

    int pending() const { return conn() ? (int)skb_queue_len(&conn()->hchan->data_q) : 0; }
    void drain()
    {
        static sent_frame f;
        while (sent(&f))
            ;
    }
};

inline test_link* alloc_link()
{
    auto* link = static_cast<test_link*>(kzalloc(sizeof(test_link), GFP_KERNEL));
    return link;
}

// An incoming channel on a fresh link, accepted and configuring: the
// peer's connection request from CID 0x0050 has been answered and our
// configuration request read away.
inline l2cap_chan* incoming_chan(test_link* link, l2cap_chan** listener, u32 feat = L2CAP_FEAT_FIXED_CHAN)
{
    link->features(feat);
    l2cap_chan* l = new_test_chan(&link->owner);
    l->psm = l->sport = cpu_to_le16(0x1001);
    l->state = BT_LISTEN;
    *listener = l;
    u8 req[4];
    put_unaligned_le16(0x1001, req);
    put_unaligned_le16(0x0050, req + 2);
    link->cmd(L2CAP_CONN_REQ, 7, req, 4);
    link->drain();
    return link->owner.child;
}

inline void release_listener(l2cap_chan* l)
{
    l->state = BT_CLOSED;
    l2cap_chan_put(l);
}

// Takes the link down and drops the listener and the accepted child.
inline void finish(test_link* link, l2cap_chan* listener)
{
    l2cap_chan* child = link->owner.child;
    release_listener(listener);
    link->down();
    if (child)
        l2cap_chan_put(child);
    kfree(link);
}

// An ERTM channel set up as configuration leaves it, with CRC-16.
inline l2cap_chan* ertm_chan(test_link* link, u16 tx_win = 63, u8 max_tx = 3)
{
    link->features(L2CAP_FEAT_FIXED_CHAN | L2CAP_FEAT_ERTM | L2CAP_FEAT_STREAMING | L2CAP_FEAT_FCS);
    l2cap_chan* chan = new_test_chan(&link->owner);
    chan->mode = L2CAP_MODE_ERTM;
    chan->tx_win = tx_win;
    chan->ack_win = tx_win;
    chan->remote_tx_win = 63;
    chan->max_tx = max_tx;
    chan->mps = 1009;
    chan->remote_mps = 1009;
    chan->retrans_timeout = L2CAP_DEFAULT_RETRANS_TO;
    chan->monitor_timeout = L2CAP_DEFAULT_MONITOR_TO;
    l2cap_chan_add(link->conn(), chan);
    chan->omtu = 4000;
    chan->imtu = 4000;
    chan->dcid = 0x0070;
    if (l2cap_ertm_init(chan))
        return nullptr;
    chan->conf_state = 0;
    chan->state = BT_CONNECTED;
    return chan;
}

// An I- or S-frame with the enhanced control field and CRC-16.
inline void ertm_frame(test_link* link, u16 cid, u16 control, const u8* payload, int len, bool bad_fcs = false)
{
    static u8 buf[1100];
    put_unaligned_le16(2 + len + 2, buf);
    put_unaligned_le16(cid, buf + 2);
    put_unaligned_le16(control, buf + 4);
    memcpy(buf + 6, payload, len);
    u16 fcs = crc16(0, buf, 6 + len);
    put_unaligned_le16(bad_fcs ? fcs ^ 1 : fcs, buf + 6 + len);
    link->feed(buf, 8 + len);
}

inline u16 iframe(u16 txseq, u16 reqseq, u8 sar = L2CAP_SAR_UNSEGMENTED) { return txseq << 1 | reqseq << 8 | sar << 14; }
inline u16 sframe(u8 super, u16 reqseq, bool poll = false) { return 1 | super << 2 | poll << 4 | reqseq << 8; }

inline void ertm_done(test_link* link, l2cap_chan* chan)
{
    link->down();
    l2cap_chan_put(chan);
    kfree(link);
}

} // namespace
