// Where L2CAP meets the links: frames rebuilt from ACL fragments and
// dispatched by channel, PDUs built from a sender's data in each mode and
// handed to the link, and the wait for outstanding acknowledgements.
#include <net/bluetooth/a2mp.h>
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/smp.h>

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/net.h>
#include <drelm/sched.h>

namespace {

// A non-zero rx_len means that rx_skb holds a partial frame still short of that many bytes, so
// buffer and count are cleared together.
void l2cap_conn_reassembly_reset(l2cap_conn* conn)
{
    kfree_skb(conn->rx_skb);
    conn->rx_skb = nullptr;
    conn->rx_len = 0;
}

// A recv result of zero means that the channel took the buffer. With no matching channel, a wrong
// state, an oversized frame or a refusal it is freed here.
void l2cap_conless_channel(l2cap_conn* conn, __le16 psm, sk_buff* skb)
{
    l2cap_chan* chan = l2cap_global_chan_by_psm(0, psm, conn->src, conn->dst);
    if (chan && (chan->state == BT_BOUND || chan->state == BT_CONNECTED) && skb->len <= chan->imtu &&
        !chan->ops->recv(chan, skb))
        return;
    kfree_skb(skb);
}

void l2cap_att_channel(l2cap_conn* conn, sk_buff* skb)
{
    l2cap_chan* chan = l2cap_global_chan_by_scid(0, L2CAP_CID_LE_DATA, conn->src, conn->dst);
    if (chan && (chan->state == BT_BOUND || chan->state == BT_CONNECTED) && skb->len <= chan->imtu &&
        !chan->ops->recv(chan, skb))
        return;
    kfree_skb(skb);
}

// The lookup by scid is relied on to return the channel locked: no lock is taken for it here, yet
// the unlock at the end covers it. A channel made on demand is locked by hand to match.
void l2cap_data_channel(l2cap_conn* conn, u16 cid, sk_buff* skb)
{
    l2cap_chan* chan = l2cap_get_chan_by_scid(conn, cid);
    if (!chan && cid == L2CAP_CID_A2MP && enable_hs) {
        // The peer's AMP manager spoke first: ours comes up on demand.
        chan = a2mp_channel_create(conn, skb);
        if (chan)
            l2cap_chan_lock(chan);
    }
    if (!chan) {
        kfree_skb(skb);
        return;
    }
    if (chan->state != BT_CONNECTED) {
        kfree_skb(skb);
    } else {
        switch (chan->mode) {
        case L2CAP_MODE_BASIC:
            // The size test comes first, so an oversized frame is not offered to recv. Either
            // failure leaves the buffer to be freed here.
            if (chan->imtu < skb->len || chan->ops->recv(chan, skb))
                kfree_skb(skb);
            break;
        case L2CAP_MODE_ERTM:
        case L2CAP_MODE_STREAMING:
            // l2cap_data_rcv consumes the buffer even when it drops the frame, so nothing is freed
            // here.
            l2cap_data_rcv(chan, skb);
            break;
        default:
            kfree_skb(skb);
            break;
        }
    }
    l2cap_chan_unlock(chan);
}

// Callers guarantee a complete basic header. Its length field excludes the header itself, so a
// 12-byte frame must announce 8. From the switch on, the buffer belongs to the handler that the
// channel id selects.
void l2cap_recv_frame(l2cap_conn* conn, sk_buff* skb)
{
    auto* lh = reinterpret_cast<l2cap_hdr*>(skb->data);
    u16 cid = le16_to_cpu(lh->cid), len = le16_to_cpu(lh->len);
    skb_pull(skb, L2CAP_HDR_SIZE);
    if (len != skb->len) {
        kfree_skb(skb);
        return;
    }
    switch (cid) {
    case L2CAP_CID_SIGNALING:
    case L2CAP_CID_LE_SIGNALING:
        l2cap_sig_channel(conn, skb);
        break;
    case L2CAP_CID_CONN_LESS: {
        if (skb->len < L2CAP_PSMLEN_SIZE) {
            kfree_skb(skb);
            break;
        }
        // The value may be unaligned, so it is read bytewise and then put back into wire order,
        // the form the channel lookup takes.
        __le16 psm = cpu_to_le16(get_unaligned_le16(skb->data));
        skb_pull(skb, L2CAP_PSMLEN_SIZE);
        l2cap_conless_channel(conn, psm, skb);
        break;
    }
    case L2CAP_CID_LE_DATA:
        l2cap_att_channel(conn, skb);
        break;
    case L2CAP_CID_SMP:
        // The Security Manager's channel exists on LE links only; a BR/EDR
        // link has no pairing context or security timer for it.
        if (conn->hcon->type != LE_LINK) {
            kfree_skb(skb);
            break;
        }
        // A failed security exchange takes the whole connection down, so callers must not touch
        // conn once this function has run.
        if (smp_sig_channel(conn, skb))
            l2cap_conn_del(conn->hcon, EACCES);
        break;
    default:
        l2cap_data_channel(conn, cid, skb);
        break;
    }
}

// Copies len bytes from the sender into skb and into fragment buffers of at
// most the link MTU chained behind it.  Returns the bytes copied or an
// error.
int l2cap_skbuff_fromiovec_frags(l2cap_chan* chan, msghdr* msg, int len, int count, sk_buff* skb)
{
    l2cap_conn* conn = chan->conn;
    // memcpy_fromiovec advances the iovec, so the loop below goes on where this copy stopped.
    if (memcpy_fromiovec(static_cast<unsigned char*>(skb_put(skb, count)), msg->msg_iov, count))
        return -EFAULT;
    int sent = count;
    len -= count;
    sk_buff** frag = &skb_shinfo(skb)->frag_list;
    // With a link MTU of 672 and a 4-byte header, 1500 bytes are split into 668 in the first
    // buffer and fragments of 672 and 160.
    while (len) {
        count = len < (int)conn->mtu ? len : (int)conn->mtu;
        sk_buff* tmp = chan->ops->alloc_skb(chan, count, msg->msg_flags & MSG_DONTWAIT);
        if (IS_ERR(tmp))
            return PTR_ERR(tmp);
        *frag = tmp;
        // The fragment is linked before it is filled, so if the copy fails, the caller's kfree_skb
        // on the head buffer releases it with the chain.
        if (memcpy_fromiovec(static_cast<unsigned char*>(skb_put(*frag, count)), msg->msg_iov, count))
            return -EFAULT;
        (*frag)->priority = skb->priority;
        sent += count;
        len -= count;
        skb->len += (*frag)->len;
        skb->data_len += (*frag)->len;
        frag = &(*frag)->next;
    }
    return sent;
}

sk_buff* l2cap_create_pdu(l2cap_chan* chan, msghdr* msg, size_t len, u32 priority, bool connless)
{
    l2cap_conn* conn = chan->conn;
    int hlen = L2CAP_HDR_SIZE + (connless ? L2CAP_PSMLEN_SIZE : 0);
    int count = (int)len < (int)conn->mtu - hlen ? (int)len : (int)conn->mtu - hlen;
    sk_buff* skb = chan->ops->alloc_skb(chan, count + hlen, msg->msg_flags & MSG_DONTWAIT);
    if (IS_ERR(skb))
        return skb;
    skb->priority = priority;
    auto* lh = static_cast<l2cap_hdr*>(skb_put(skb, L2CAP_HDR_SIZE));
    lh->cid = cpu_to_le16(chan->dcid);
    // The length field covers the whole PDU across its fragments, but not the basic header: 100
    // payload bytes give 100, or 102 with a PSM in front.
    lh->len = cpu_to_le16(len + (hlen - L2CAP_HDR_SIZE));
    if (connless)
        memcpy(skb_put(skb, L2CAP_PSMLEN_SIZE), &chan->psm, L2CAP_PSMLEN_SIZE);
    int err = l2cap_skbuff_fromiovec_frags(chan, msg, len, count, skb);
    if (err < 0) {
        kfree_skb(skb);
        return ERR_PTR(err);
    }
    return skb;
}

} // namespace

extern "C" {

// Takes ownership of skb. A complete frame goes up without a copy; a fragmented one is gathered in
// conn->rx_skb while rx_len counts the missing bytes. A length field of 46 means a 50-byte frame:
// after a 27-byte start rx_len is 23, and a 23-byte continuation completes it.
void l2cap_recv_acldata(hci_conn* hcon, sk_buff* skb, u16 flags)
{
    auto* conn = static_cast<l2cap_conn*>(hcon->l2cap_data);
    if (!conn) {
        if (hcon->hdev->dev_type != HCI_BREDR) {
            kfree_skb(skb);
            return;
        }
        conn = l2cap_conn_add(hcon);
        if (!conn) {
            kfree_skb(skb);
            return;
        }
    } else if (!conn->hcon) {
        // An AMP link outliving the BR/EDR link whose channels it carried.
        kfree_skb(skb);
        return;
    }
    switch (flags) {
    case ACL_START:
    case ACL_START_NO_FLUSH:
    case ACL_COMPLETE: {
        // A start while bytes are missing means that the rest of the earlier frame was lost. The
        // partial frame is discarded, but the new fragment is still processed.
        if (conn->rx_len) {
            BT_ERR("Unexpected start frame (len %d)\n", skb->len);
            l2cap_conn_reassembly_reset(conn);
            l2cap_conn_unreliable(conn, ECOMM);
        }
        if (skb->len < L2CAP_HDR_SIZE) {
            BT_ERR("Frame is too short (len %d)\n", skb->len);
            l2cap_conn_unreliable(conn, ECOMM);
            break;
        }
        // A length field of 65535 plus the header does not fit in 16 bits, hence the wider type.
        unsigned int len = get_unaligned_le16(skb->data) + L2CAP_HDR_SIZE;
        if (len == skb->len) {
            l2cap_recv_frame(conn, skb);
            return;
        }
        if (skb->len > len) {
            BT_ERR("Frame is too long (len %d, expected len %d)\n", skb->len, len);
            l2cap_conn_unreliable(conn, ECOMM);
            break;
        }
        conn->rx_skb = bt_skb_alloc(len, GFP_KERNEL);
        // rx_len is still zero, so later continuations of this frame are reported as unexpected
        // and dropped.
        if (!conn->rx_skb)
            break;
        skb_copy_from_linear_data(skb, skb_put(conn->rx_skb, skb->len), skb->len);
        conn->rx_len = len - skb->len;
        break;
    }
    case ACL_CONT:
        if (!conn->rx_len) {
            BT_ERR("Unexpected continuation frame (len %d)\n", skb->len);
            l2cap_conn_unreliable(conn, ECOMM);
            break;
        }
        if (skb->len > conn->rx_len) {
            BT_ERR("Fragment is too long (len %d, expected %d)\n", skb->len, conn->rx_len);
            l2cap_conn_reassembly_reset(conn);
            l2cap_conn_unreliable(conn, ECOMM);
            break;
        }
        skb_copy_from_linear_data(skb, skb_put(conn->rx_skb, skb->len), skb->len);
        conn->rx_len -= skb->len;
        if (!conn->rx_len) {
            sk_buff* frame = conn->rx_skb;
            // Detached before delivery, because l2cap_recv_frame takes ownership of the frame and
            // may delete the connection. conn is not used afterwards.
            conn->rx_skb = nullptr;
            l2cap_recv_frame(conn, frame);
        }
        break;
    default:
        break;
    }
    // Complete frames have returned earlier; a fragment that gets here was copied or rejected.
    kfree_skb(skb);
}

void l2cap_do_send(l2cap_chan* chan, sk_buff* skb)
{
    // Without its logical link (a move that did not complete) a channel
    // stays on BR/EDR rather than losing its data.
    if (chan->hs_hcon && chan->hs_hchan && !__chan_is_moving(chan)) {
        hci_send_acl(chan->hs_hchan, skb, ACL_COMPLETE);
        return;
    }
    hci_conn* hcon = chan->conn->hcon;
    u16 flags;
    if (!lmp_no_flush_capable(hcon->hdev) || test_bit(FLAG_FLUSHABLE, &chan->flags))
        flags = ACL_START;
    else
        flags = ACL_START_NO_FLUSH;
    bt_cb(skb)->force_active = test_bit(FLAG_FORCE_ACTIVE, &chan->flags);
    hci_send_acl(chan->conn->hchan, skb, flags);
}

sk_buff* l2cap_skbuff_fromiovec(l2cap_chan* chan, msghdr* msg, size_t len, int hlen, int count, u32 priority)
{
    // Used by segmentation: the caller has reserved hlen bytes of header in
    // the first buffer and copies count bytes into it.
    sk_buff* skb = chan->ops->alloc_skb(chan, count + hlen, msg->msg_flags & MSG_DONTWAIT);
    if (IS_ERR(skb))
        return skb;
    skb->priority = priority;
    // Leaves headroom for the header, so the payload starts hlen bytes into the buffer.
    skb_reserve(skb, hlen);
    int err = l2cap_skbuff_fromiovec_frags(chan, msg, len, count, skb);
    if (err < 0) {
        kfree_skb(skb);
        return ERR_PTR(err);
    }
    return skb;
}

int l2cap_chan_send(l2cap_chan* chan, msghdr* msg, size_t len, u32 priority)
{
    if (!chan->conn)
        return -ENOTCONN;
    if (chan->chan_type == L2CAP_CHAN_CONN_LESS) {
        sk_buff* skb = l2cap_create_pdu(chan, msg, len, priority, true);
        if (IS_ERR(skb))
            return PTR_ERR(skb);
        l2cap_do_send(chan, skb);
        return len;
    }
    switch (chan->mode) {
    case L2CAP_MODE_BASIC: {
        if (len > chan->omtu)
            return -EMSGSIZE;
        sk_buff* skb = l2cap_create_pdu(chan, msg, len, priority, false);
        if (IS_ERR(skb))
            return PTR_ERR(skb);
        // The connection is tested again after the PDU was built, since l2cap_do_send dereferences
        // chan->conn.
        if (!chan->conn) {
            kfree_skb(skb);
            return -ENOTCONN;
        }
        l2cap_do_send(chan, skb);
        return len;
    }
    case L2CAP_MODE_ERTM:
    case L2CAP_MODE_STREAMING: {
        if (len > chan->omtu)
            return -EMSGSIZE;
        sk_buff_head seg_queue;
        __skb_queue_head_init(&seg_queue);
        int err = l2cap_segment_sdu(chan, &seg_queue, msg, len);
        // Building the segments may take time, so the state is tested again. The frames are still
        // on the local queue and must be freed here.
        if (chan->state != BT_CONNECTED) {
            __skb_queue_purge(&seg_queue);
            err = -ENOTCONN;
        }
        if (err)
            return err;
        if (chan->mode == L2CAP_MODE_ERTM)
            err = l2cap_ertm_data_request(chan, &seg_queue);
        else
            l2cap_streaming_send(chan, &seg_queue);
        // The ERTM path has moved the frames to the channel's queue and leaves nothing here.
        // Streaming returns early during a move, and its frames are freed by this purge.
        __skb_queue_purge(&seg_queue);
        return err ? err : (int)len;
    }
    default:
        return -EBADFD;
    }
}

// Waits in slices of 200 ms with no overall limit, until nothing is unacknowledged, the connection
// is gone, a signal arrives or the socket reports an error. The caller holds the socket lock,
// which is released for each sleep.
int __l2cap_wait_ack(sock* sk)
{
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    DECLARE_WAITQUEUE(wait, current);
    int err = 0;
    long timeo = msecs_to_jiffies(200);
    add_wait_queue(sk_sleep(sk), &wait);
    // Set before the condition is tested, so that a wake-up arriving between the test and
    // schedule_timeout is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    while (chan->unacked_frames > 0 && chan->conn) {
        if (!timeo)
            timeo = msecs_to_jiffies(200);
        if (signal_pending(current) || bt_caller_leaving()) {
            err = sock_intr_errno(timeo);
            break;
        }
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        set_current_state(TASK_INTERRUPTIBLE);
        err = sock_error(sk);
        if (err)
            break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(sk), &wait);
    return err;
}

} // extern "C"
