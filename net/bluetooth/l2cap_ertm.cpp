// Enhanced retransmission and streaming modes: control fields, sequence
// lists, the transmit and receive machines with their timers, supervisory
// frames, local busy, segmentation and reassembly of SDUs and the frame
// check.
#include <net/bluetooth/l2cap.h>

#include <drelm/crc16.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/log2.h>
#include <drelm/net.h>
#include <drelm/slab.h>

namespace {

// Sequence lists: a set of sequence numbers in insertion order.
int l2cap_seq_list_init(l2cap_seq_list* seq_list, u16 size)
{
    // Slots are indexed by seq & mask, which needs a power of two: a window of 63 gives 64 slots
    // and mask 63. Numbers outstanding together lie within one window and so fall in different
    // slots. A size of 0 still gets one slot.
    size_t alloc_size = roundup_pow_of_two(size ? size : 1);
    seq_list->list = static_cast<u16*>(kmalloc(sizeof(u16) * alloc_size, GFP_KERNEL));
    if (!seq_list->list)
        return -ENOMEM;
    seq_list->mask = alloc_size - 1;
    seq_list->head = L2CAP_SEQ_LIST_CLEAR;
    seq_list->tail = L2CAP_SEQ_LIST_CLEAR;
    // A slot holds the next number in the chain, the tail marker for the last member, or the clear
    // marker when its number is absent.
    for (size_t i = 0; i < alloc_size; i++)
        seq_list->list[i] = L2CAP_SEQ_LIST_CLEAR;
    return 0;
}

void l2cap_seq_list_free(l2cap_seq_list* seq_list)
{
    kfree(seq_list->list);
    seq_list->list = nullptr;
}

// One slot read, no walk. It cannot tell seq from another number with the same low bits, so the
// question must concern the current window.
bool l2cap_seq_list_contains(const l2cap_seq_list* seq_list, u16 seq)
{
    return seq_list->list[seq & seq_list->mask] != L2CAP_SEQ_LIST_CLEAR;
}

// Unlinks seq and returns it, or returns the clear marker if it is not in the list. The head comes
// off in one step; other members are found by walking the chain. Removing 4 from 3, 4, 5 makes
// slot 3 point to 5 and clears slot 4.
u16 l2cap_seq_list_remove(l2cap_seq_list* seq_list, u16 seq)
{
    u16 mask = seq_list->mask;
    if (seq_list->head == L2CAP_SEQ_LIST_CLEAR)
        return L2CAP_SEQ_LIST_CLEAR;
    if (seq_list->head == seq) {
        seq_list->head = seq_list->list[seq & mask];
        seq_list->list[seq & mask] = L2CAP_SEQ_LIST_CLEAR;
        // The removed head was the last member, and its tail marker must not stay behind as a head
        // value.
        if (seq_list->head == L2CAP_SEQ_LIST_TAIL) {
            seq_list->head = L2CAP_SEQ_LIST_CLEAR;
            seq_list->tail = L2CAP_SEQ_LIST_CLEAR;
        }
        return seq;
    }
    u16 prev = seq_list->head;
    while (seq_list->list[prev & mask] != seq) {
        prev = seq_list->list[prev & mask];
        if (prev == L2CAP_SEQ_LIST_TAIL)
            return L2CAP_SEQ_LIST_CLEAR;
    }
    seq_list->list[prev & mask] = seq_list->list[seq & mask];
    seq_list->list[seq & mask] = L2CAP_SEQ_LIST_CLEAR;
    // The predecessor has just inherited the tail marker from the removed slot.
    if (seq_list->tail == seq)
        seq_list->tail = prev;
    return seq;
}

// An empty list passes its own clear marker as seq and gets the same marker back.
u16 l2cap_seq_list_pop(l2cap_seq_list* seq_list) { return l2cap_seq_list_remove(seq_list, seq_list->head); }

void l2cap_seq_list_clear(l2cap_seq_list* seq_list)
{
    if (seq_list->head == L2CAP_SEQ_LIST_CLEAR)
        return;
    for (u16 i = 0; i <= seq_list->mask; i++)
        seq_list->list[i] = L2CAP_SEQ_LIST_CLEAR;
    seq_list->head = L2CAP_SEQ_LIST_CLEAR;
    seq_list->tail = L2CAP_SEQ_LIST_CLEAR;
}

// A number already present keeps its place, so repeated requests do not queue it twice. Appending
// 5 after 4 changes slot 4 from the tail marker to 5 and puts the marker in slot 5.
void l2cap_seq_list_append(l2cap_seq_list* seq_list, u16 seq)
{
    u16 mask = seq_list->mask;
    if (seq_list->list[seq & mask] != L2CAP_SEQ_LIST_CLEAR)
        return;
    if (seq_list->tail == L2CAP_SEQ_LIST_CLEAR)
        seq_list->head = seq;
    else
        seq_list->list[seq_list->tail & mask] = seq;
    seq_list->tail = seq;
    seq_list->list[seq & mask] = L2CAP_SEQ_LIST_TAIL;
}

// Control fields on the wire.
void __unpack_enhanced_control(u16 enh, l2cap_ctrl* control)
{
    // Bit 0 tells S-frames from I-frames, and fields that one kind lacks are zeroed so that no
    // stale value survives. 0x0506 is an I-frame with reqseq 5 and txseq 3; 0x0511 is an S-frame
    // with reqseq 5, the poll bit and super 0.
    control->reqseq = (enh >> 8) & 0x3f;
    control->final = (enh >> 7) & 1;
    if (enh & 1) {
        control->sframe = 1;
        control->poll = (enh >> 4) & 1;
        control->super = (enh >> 2) & 3;
        control->sar = 0;
        control->txseq = 0;
    } else {
        control->sframe = 0;
        control->sar = (enh >> 14) & 3;
        control->txseq = (enh >> 1) & 0x3f;
        control->poll = 0;
        control->super = 0;
    }
}

// The 32-bit form of the same split, with 14-bit sequence numbers: 0x000c0014 is an I-frame with
// reqseq 5 and txseq 3.
void __unpack_extended_control(u32 ext, l2cap_ctrl* control)
{
    control->reqseq = (ext >> 2) & 0x3fff;
    control->final = (ext >> 1) & 1;
    if (ext & 1) {
        control->sframe = 1;
        control->poll = (ext >> 18) & 1;
        control->super = (ext >> 16) & 3;
        control->sar = 0;
        control->txseq = 0;
    } else {
        control->sframe = 0;
        control->sar = (ext >> 16) & 3;
        control->txseq = (ext >> 18) & 0x3fff;
        control->poll = 0;
        control->super = 0;
    }
}

// Inverse of __unpack_enhanced_control; the two must change together. The masks keep an oversized
// sequence number out of the neighbouring fields.
u16 __pack_enhanced_control(const l2cap_ctrl* control)
{
    u16 packed = (control->reqseq & 0x3f) << 8 | control->final << 7;
    if (control->sframe)
        packed |= control->poll << 4 | control->super << 2 | 1;
    else
        packed |= control->sar << 14 | (control->txseq & 0x3f) << 1;
    return packed;
}

u32 __pack_extended_control(const l2cap_ctrl* control)
{
    u32 packed = (u32)(control->reqseq & 0x3fff) << 2 | control->final << 1;
    if (control->sframe)
        packed |= (u32)control->poll << 18 | (u32)control->super << 16 | 1;
    else
        packed |= (u32)control->sar << 16 | (u32)(control->txseq & 0x3fff) << 18;
    return packed;
}

bool ext_ctrl(const l2cap_chan* chan) { return test_bit(FLAG_EXT_CTRL, &chan->flags); }
int ctrl_size(const l2cap_chan* chan) { return ext_ctrl(chan) ? L2CAP_EXT_CTRL_SIZE : L2CAP_ENH_CTRL_SIZE; }

// Overwrites the control field in place, so skb->data must point at the basic header and the room
// must already exist, as l2cap_segment_sdu leaves it. The frame check covers these bytes and has
// to be computed afterwards.
void __pack_control(l2cap_chan* chan, const l2cap_ctrl* control, sk_buff* skb)
{
    if (ext_ctrl(chan))
        put_unaligned_le32(__pack_extended_control(control), skb->data + L2CAP_HDR_SIZE);
    else
        put_unaligned_le16(__pack_enhanced_control(control), skb->data + L2CAP_HDR_SIZE);
}

void l2cap_ctrl_init(l2cap_ctrl* control) { *control = {}; }

// Timers: each armed timer holds a channel reference.
void ertm_set_timer(l2cap_chan* chan, delayed_work* work, unsigned long msecs)
{
    // Cancelling a pending timer leaves its reference in place, and that one serves the new
    // arming. A hold is needed when nothing was pending.
    if (!cancel_delayed_work(work))
        l2cap_chan_hold(chan);
    schedule_delayed_work(work, msecs_to_jiffies(msecs));
}

void ertm_clear_timer(l2cap_chan* chan, delayed_work* work)
{
    // If nothing was pending, the timer was not armed or its handler has begun to run. The handler
    // drops the reference itself, so a put here would be one too many.
    if (cancel_delayed_work(work))
        l2cap_chan_put(chan);
}

void __set_retrans_timer(l2cap_chan* chan)
{
    // While the monitor timer runs, a poll is outstanding and its answer governs recovery, so this
    // timer stays off. A timeout of zero disables it.
    if (!delayed_work_pending(&chan->monitor_timer) && chan->retrans_timeout)
        ertm_set_timer(chan, &chan->retrans_timer, chan->retrans_timeout);
}

void __set_monitor_timer(l2cap_chan* chan)
{
    ertm_clear_timer(chan, &chan->retrans_timer);
    if (chan->monitor_timeout)
        ertm_set_timer(chan, &chan->monitor_timer, chan->monitor_timeout);
}

void __set_ack_timer(l2cap_chan* chan) { ertm_set_timer(chan, &chan->ack_timer, L2CAP_DEFAULT_ACK_TO); }

sk_buff* l2cap_ertm_seq_in_queue(sk_buff_head* head, u16 seq)
{
    sk_buff* skb;
    skb_queue_walk(head, skb)
    {
        if (bt_cb(skb)->control.txseq == seq)
            return skb;
    }
    return nullptr;
}

void l2cap_ertm_send_frame(l2cap_chan* chan, sk_buff* skb) { l2cap_do_send(chan, skb); }

// Except for SREJ, where reqseq names a missing frame, a supervisory frame acknowledges what
// precedes reqseq. The acknowledgement state is therefore updated here for the callers. Nothing is
// sent during a move.
void l2cap_send_sframe(l2cap_chan* chan, l2cap_ctrl* control)
{
    if (!chan->conn || __chan_is_moving(chan))
        return;
    // The F-bit is not combined with a poll; l2cap_data_rcv drops supervisory frames that carry
    // both.
    if (test_and_clear_bit(CONN_SEND_FBIT, &chan->conn_state) && !control->poll)
        control->final = 1;
    // CONN_RNR_SENT records that the peer was told to stop. l2cap_chan_busy reads it to decide
    // whether the peer must be told to resume.
    if (control->super == L2CAP_SUPER_RR)
        clear_bit(CONN_RNR_SENT, &chan->conn_state);
    else if (control->super == L2CAP_SUPER_RNR)
        set_bit(CONN_RNR_SENT, &chan->conn_state);
    if (control->super != L2CAP_SUPER_SREJ) {
        chan->last_acked_seq = control->reqseq;
        ertm_clear_timer(chan, &chan->ack_timer);
    }
    int hlen = L2CAP_HDR_SIZE + ctrl_size(chan);
    int fcs = chan->fcs == L2CAP_FCS_CRC16 ? L2CAP_FCS_SIZE : 0;
    sk_buff* skb = bt_skb_alloc(hlen + fcs, GFP_KERNEL);
    if (!skb)
        return;
    auto* lh = static_cast<l2cap_hdr*>(skb_put(skb, L2CAP_HDR_SIZE));
    // Filled in before the CRC, which covers the header too. With a 2-byte control field and a
    // frame check the length is 4 and the whole frame takes 8 bytes.
    lh->len = cpu_to_le16(hlen - L2CAP_HDR_SIZE + fcs);
    lh->cid = cpu_to_le16(chan->dcid);
    if (ext_ctrl(chan))
        put_unaligned_le32(__pack_extended_control(control), skb_put(skb, L2CAP_EXT_CTRL_SIZE));
    else
        put_unaligned_le16(__pack_enhanced_control(control), skb_put(skb, L2CAP_ENH_CTRL_SIZE));
    if (fcs) {
        u16 crc = crc16(0, skb->data, skb->len);
        put_unaligned_le16(crc, skb_put(skb, L2CAP_FCS_SIZE));
    }
    skb->priority = 7;
    l2cap_do_send(chan, skb);
}

void l2cap_send_rr_or_rnr(l2cap_chan* chan, bool poll)
{
    l2cap_ctrl control;
    l2cap_ctrl_init(&control);
    control.sframe = 1;
    control.poll = poll;
    control.super = test_bit(CONN_LOCAL_BUSY, &chan->conn_state) ? L2CAP_SUPER_RNR : L2CAP_SUPER_RR;
    // buffer_seq is the next number wanted in order, so frames parked in srej_q behind a gap are
    // not acknowledged by it.
    control.reqseq = chan->buffer_seq;
    l2cap_send_sframe(chan, &control);
}

} // namespace

// Sends new frames until none is left, the peer's window is full or tx_state leaves XMIT, and
// returns how many went out. The originals stay in tx_q until they are acknowledged; clones go to
// the link.
extern "C" int l2cap_ertm_send(l2cap_chan* chan)
{
    if (chan->state != BT_CONNECTED)
        return -ENOTCONN;
    if (test_bit(CONN_REMOTE_BUSY, &chan->conn_state) || __chan_is_moving(chan))
        return 0;
    int sent = 0;
    while (chan->tx_send_head && chan->unacked_frames < chan->remote_tx_win &&
           chan->tx_state == L2CAP_TX_STATE_XMIT) {
        sk_buff* skb = chan->tx_send_head;
        l2cap_ctrl* control = &bt_cb(skb)->control;
        control->retries = 1;
        control->final = test_and_clear_bit(CONN_SEND_FBIT, &chan->conn_state) ? 1 : 0;
        // An I-frame also acknowledges received data. Recording that in last_acked_seq lets
        // l2cap_send_ack see that no separate RR is needed.
        control->reqseq = chan->buffer_seq;
        chan->last_acked_seq = chan->buffer_seq;
        control->txseq = chan->next_tx_seq;
        __pack_control(chan, control, skb);
        if (chan->fcs == L2CAP_FCS_CRC16) {
            u16 fcs = crc16(0, skb->data, skb->len);
            put_unaligned_le16(fcs, skb_put(skb, L2CAP_FCS_SIZE));
        }
        sk_buff* tx_skb = skb_clone(skb, GFP_KERNEL);
        if (!tx_skb) {
            // The frame is sent on a later round and gets its FCS then.
            if (chan->fcs == L2CAP_FCS_CRC16)
                skb_trim(skb, skb->len - L2CAP_FCS_SIZE);
            break;
        }
        // The timer and the counters move after the clone has succeeded, so a failure leaves the
        // frame at tx_send_head with its number unused.
        __set_retrans_timer(chan);
        chan->next_tx_seq = __next_seq(chan, chan->next_tx_seq);
        chan->unacked_frames++;
        chan->frames_sent++;
        sent++;
        // tx_send_head divides tx_q: frames in front of it are sent and unacknowledged, the rest
        // are unsent. Null means that nothing waits to be sent.
        chan->tx_send_head = skb_queue_is_last(&chan->tx_q, skb) ? nullptr : skb->next;
        l2cap_ertm_send_frame(chan, tx_skb);
    }
    return sent;
}

namespace {

void l2cap_ertm_resend(l2cap_chan* chan)
{
    if (test_bit(CONN_REMOTE_BUSY, &chan->conn_state) || __chan_is_moving(chan))
        return;
    while (chan->retrans_list.head != L2CAP_SEQ_LIST_CLEAR) {
        u16 seq = l2cap_seq_list_pop(&chan->retrans_list);
        sk_buff* skb = l2cap_ertm_seq_in_queue(&chan->tx_q, seq);
        // The frame has been acknowledged since its number was listed.
        if (!skb)
            continue;
        bt_cb(skb)->control.retries++;
        l2cap_ctrl control = bt_cb(skb)->control;
        // retries includes the first transmission. With max_tx 3, two resends pass and the third
        // attempt asks for a disconnect; 0 means no limit.
        if (chan->max_tx != 0 && bt_cb(skb)->control.retries > chan->max_tx) {
            l2cap_send_disconn_req(chan, ECONNRESET);
            l2cap_seq_list_clear(&chan->retrans_list);
            break;
        }
        control.reqseq = chan->buffer_seq;
        control.final = test_and_clear_bit(CONN_SEND_FBIT, &chan->conn_state) ? 1 : 0;
        // The control field and frame check are rewritten below. If an earlier clone still shares
        // the data, perhaps waiting in the link, a full copy keeps that transmission intact;
        // otherwise a clone is enough.
        sk_buff* tx_skb = skb_cloned(skb) ? skb_copy(skb, GFP_KERNEL) : skb_clone(skb, GFP_KERNEL);
        if (!tx_skb) {
            l2cap_seq_list_clear(&chan->retrans_list);
            break;
        }
        __pack_control(chan, &control, tx_skb);
        // The buffer already ends in the check bytes of its first transmission, so they are left
        // out of the sum and overwritten.
        if (chan->fcs == L2CAP_FCS_CRC16) {
            u16 fcs = crc16(0, tx_skb->data, tx_skb->len - L2CAP_FCS_SIZE);
            put_unaligned_le16(fcs, tx_skb->data + tx_skb->len - L2CAP_FCS_SIZE);
        }
        l2cap_ertm_send_frame(chan, tx_skb);
        chan->last_acked_seq = chan->buffer_seq;
    }
}

void l2cap_retransmit(l2cap_chan* chan, const l2cap_ctrl* control)
{
    l2cap_seq_list_append(&chan->retrans_list, control->reqseq);
    l2cap_ertm_resend(chan);
}

// Goes back to reqseq and repeats what was sent from there on. If 4, 5 and 6 are sent and
// unacknowledged and reqseq is 5, frames 5 and 6 go out again, but the unsent frames behind them
// do not.
void l2cap_retransmit_all(l2cap_chan* chan, const l2cap_ctrl* control)
{
    if (control->poll)
        set_bit(CONN_SEND_FBIT, &chan->conn_state);
    l2cap_seq_list_clear(&chan->retrans_list);
    if (test_bit(CONN_REMOTE_BUSY, &chan->conn_state))
        return;
    if (chan->unacked_frames) {
        sk_buff* skb;
        skb_queue_walk(&chan->tx_q, skb)
        {
            // Unsent frames still have txseq 0 from their initialisation, so the walk must stop at
            // tx_send_head before one of them can match a reqseq of 0.
            if (bt_cb(skb)->control.txseq == control->reqseq || skb == chan->tx_send_head)
                break;
        }
        // If the walk ran off the end, skb is the queue head itself, and this test keeps it from
        // being used as a buffer.
        for (; skb != reinterpret_cast<sk_buff*>(&chan->tx_q); skb = skb->next) {
            if (skb == chan->tx_send_head)
                break;
            l2cap_seq_list_append(&chan->retrans_list, bt_cb(skb)->control.txseq);
        }
        l2cap_ertm_resend(chan);
    }
}

// Picks how to acknowledge: an RNR when locally busy, otherwise waiting I-frames that carry the
// number along, an RR once enough frames have gathered, or the ack timer for a few.
void l2cap_send_ack(l2cap_chan* chan)
{
    u16 frames_to_ack = __seq_offset(chan, chan->buffer_seq, chan->last_acked_seq);
    if (test_bit(CONN_LOCAL_BUSY, &chan->conn_state) && chan->rx_state == L2CAP_RX_STATE_RECV) {
        ertm_clear_timer(chan, &chan->ack_timer);
        l2cap_ctrl control;
        l2cap_ctrl_init(&control);
        control.sframe = 1;
        control.super = L2CAP_SUPER_RNR;
        control.reqseq = chan->buffer_seq;
        l2cap_send_sframe(chan, &control);
        return;
    }
    if (!test_bit(CONN_REMOTE_BUSY, &chan->conn_state)) {
        l2cap_ertm_send(chan);
        // An I-frame that went out just now has carried the acknowledgement.
        if (chan->buffer_seq == chan->last_acked_seq)
            frames_to_ack = 0;
    }
    // Three quarters of ack_win: 63 gives 189 >> 2 = 47. A window of 1 gives 0, and the second
    // test then prevents an RR with nothing to acknowledge.
    int threshold = (chan->ack_win + (chan->ack_win << 1)) >> 2;
    if (frames_to_ack >= threshold && frames_to_ack) {
        ertm_clear_timer(chan, &chan->ack_timer);
        l2cap_ctrl control;
        l2cap_ctrl_init(&control);
        control.sframe = 1;
        control.super = L2CAP_SUPER_RR;
        control.reqseq = chan->buffer_seq;
        l2cap_send_sframe(chan, &control);
        return;
    }
    if (frames_to_ack)
        __set_ack_timer(chan);
}

void l2cap_send_i_or_rr_or_rnr(l2cap_chan* chan)
{
    l2cap_ctrl control;
    l2cap_ctrl_init(&control);
    control.sframe = 1;
    control.final = 1;
    control.reqseq = chan->buffer_seq;
    // Marks the answer to the peer's poll as owed. The first frame sent takes the F-bit: the RNR
    // if locally busy, else a waiting I-frame, else the RR at the end.
    set_bit(CONN_SEND_FBIT, &chan->conn_state);
    if (test_bit(CONN_LOCAL_BUSY, &chan->conn_state)) {
        control.super = L2CAP_SUPER_RNR;
        l2cap_send_sframe(chan, &control);
    }
    if (test_and_clear_bit(CONN_REMOTE_BUSY, &chan->conn_state) && chan->unacked_frames > 0)
        __set_retrans_timer(chan);
    l2cap_ertm_send(chan);
    // The flag is still set, so no I-frame has taken the F-bit.
    if (!test_bit(CONN_LOCAL_BUSY, &chan->conn_state) && test_bit(CONN_SEND_FBIT, &chan->conn_state)) {
        control.super = L2CAP_SUPER_RR;
        l2cap_send_sframe(chan, &control);
    }
}

// Requests each missing frame in front of txseq. Expecting 3 and receiving 6 sends SREJs for 3, 4
// and 5, lists them in that order and expects 7 next. The caller queues txseq itself.
void l2cap_send_srej(l2cap_chan* chan, u16 txseq)
{
    l2cap_ctrl control;
    l2cap_ctrl_init(&control);
    control.sframe = 1;
    control.super = L2CAP_SUPER_SREJ;
    for (u16 seq = chan->expected_tx_seq; seq != txseq; seq = __next_seq(chan, seq)) {
        if (!l2cap_ertm_seq_in_queue(&chan->srej_q, seq)) {
            control.reqseq = seq;
            l2cap_send_sframe(chan, &control);
            l2cap_seq_list_append(&chan->srej_list, seq);
        }
    }
    chan->expected_tx_seq = __next_seq(chan, txseq);
}

// Repeats the latest outstanding request, which also gives a pending F-bit a frame to travel on.
// With no request outstanding nothing is sent.
void l2cap_send_srej_tail(l2cap_chan* chan)
{
    if (chan->srej_list.tail == L2CAP_SEQ_LIST_CLEAR)
        return;
    l2cap_ctrl control;
    l2cap_ctrl_init(&control);
    control.sframe = 1;
    control.super = L2CAP_SUPER_SREJ;
    control.reqseq = chan->srej_list.tail;
    l2cap_send_sframe(chan, &control);
}

// Repeats the requests older than txseq and strikes txseq off. If 3, 4 and 5 are listed and 5
// arrives, 3 and 4 are requested again and moved to the tail, then 5 is popped, leaving 3, 4.
void l2cap_send_srej_list(l2cap_chan* chan, u16 txseq)
{
    l2cap_ctrl control;
    l2cap_ctrl_init(&control);
    control.sframe = 1;
    control.super = L2CAP_SUPER_SREJ;
    // Repeated entries return at the tail, so the starting head is remembered to end the loop
    // after one round.
    u16 initial_head = chan->srej_list.head;
    do {
        u16 seq = l2cap_seq_list_pop(&chan->srej_list);
        if (seq == txseq || seq == L2CAP_SEQ_LIST_CLEAR)
            break;
        control.reqseq = seq;
        l2cap_send_sframe(chan, &control);
        l2cap_seq_list_append(&chan->srej_list, seq);
    } while (chan->srej_list.head != initial_head);
}

// Frees what reqseq acknowledges; the frame numbered reqseq itself is still wanted. With 6-bit
// numbers, expected_ack_seq 62 and reqseq 1, frames 62, 63 and 0 go. reqseq must have passed
// __valid_reqseq, or the walk would run over numbers that are not outstanding.
void l2cap_process_reqseq(l2cap_chan* chan, u16 reqseq)
{
    if (chan->unacked_frames == 0 || reqseq == chan->expected_ack_seq)
        return;
    for (u16 seq = chan->expected_ack_seq; seq != reqseq; seq = __next_seq(chan, seq)) {
        sk_buff* skb = l2cap_ertm_seq_in_queue(&chan->tx_q, seq);
        if (skb) {
            skb_unlink(skb, &chan->tx_q);
            kfree_skb(skb);
            chan->unacked_frames--;
        }
    }
    chan->expected_ack_seq = reqseq;
    // With nothing outstanding, the timer would poll the peer for no reason.
    if (chan->unacked_frames == 0)
        ertm_clear_timer(chan, &chan->retrans_timer);
}

// Gives up selective recovery: frames parked behind the gap are discarded and expected again from
// buffer_seq.
void l2cap_abort_rx_srej_sent(l2cap_chan* chan)
{
    chan->expected_tx_seq = chan->buffer_seq;
    l2cap_seq_list_clear(&chan->srej_list);
    skb_queue_purge(&chan->srej_q);
    chan->rx_state = L2CAP_RX_STATE_RECV;
}

void l2cap_tx_reqseq(l2cap_chan* chan, const l2cap_ctrl* control)
{
    if (chan->tx_state == L2CAP_TX_STATE_XMIT) {
        l2cap_process_reqseq(chan, control->reqseq);
        return;
    }
    l2cap_process_reqseq(chan, control->reqseq);
    if (control->final) {
        // Stopped first, because __set_retrans_timer does not arm while the monitor timer is
        // pending.
        ertm_clear_timer(chan, &chan->monitor_timer);
        if (chan->unacked_frames > 0)
            __set_retrans_timer(chan);
        chan->retry_count = 0;
        chan->tx_state = L2CAP_TX_STATE_XMIT;
    }
}

// Takes the F-bit alone. In an SREJ without a poll, reqseq asks for one frame and does not
// acknowledge those before it.
void l2cap_tx_fbit(l2cap_chan* chan, const l2cap_ctrl* control)
{
    if (chan->tx_state == L2CAP_TX_STATE_WAIT_F && control->final) {
        ertm_clear_timer(chan, &chan->monitor_timer);
        if (chan->unacked_frames > 0)
            __set_retrans_timer(chan);
        chan->retry_count = 0;
        chan->tx_state = L2CAP_TX_STATE_XMIT;
    }
}

void l2cap_poll_wait_f(l2cap_chan* chan)
{
    l2cap_send_rr_or_rnr(chan, true);
    // This poll counts as the first try towards max_tx. In WAIT_F, l2cap_ertm_send holds new
    // frames back until the peer answers with the F-bit.
    chan->retry_count = 1;
    __set_monitor_timer(chan);
    chan->tx_state = L2CAP_TX_STATE_WAIT_F;
}

// last_frag lets a fragment be added without walking the chain. The head's len must grow with it,
// since the caller compares it with the announced SDU length.
void append_skb_frag(sk_buff* skb, sk_buff* new_frag, sk_buff** last_frag)
{
    if (!skb_has_frag_list(skb))
        skb_shinfo(skb)->frag_list = new_frag;
    new_frag->next = nullptr;
    (*last_frag)->next = new_frag;
    *last_frag = new_frag;
    skb->len += new_frag->len;
    skb->data_len += new_frag->len;
    skb->truesize += new_frag->truesize;
}

// Takes ownership of skb. Zero means that the SDU was delivered or is still being gathered; an
// error frees the new buffer and the partial SDU. A buffer that has joined the chain is cleared
// from skb so that it is not freed twice.
int l2cap_reassemble_sdu(l2cap_chan* chan, sk_buff* skb, const l2cap_ctrl* control)
{
    int err = -EINVAL;
    switch (control->sar) {
    case L2CAP_SAR_UNSEGMENTED:
        if (chan->sdu)
            break;
        err = chan->ops->recv(chan, skb);
        break;
    case L2CAP_SAR_START:
        if (chan->sdu)
            break;
        if (skb->len < L2CAP_SDULEN_SIZE)
            break;
        chan->sdu_len = get_unaligned_le16(skb->data);
        skb_pull(skb, L2CAP_SDULEN_SIZE);
        if (chan->sdu_len > chan->imtu) {
            err = -EMSGSIZE;
            break;
        }
        // An SDU of 250 bytes may come as 98, 100 and 52. The start and the continuation must
        // leave bytes outstanding, and the end must land on exactly 250; otherwise the SDU is
        // rejected.
        if (skb->len >= chan->sdu_len)
            break;
        chan->sdu = skb;
        chan->sdu_last_frag = skb;
        skb = nullptr;
        err = 0;
        break;
    case L2CAP_SAR_CONTINUE:
        if (!chan->sdu)
            break;
        append_skb_frag(chan->sdu, skb, &chan->sdu_last_frag);
        skb = nullptr;
        if (chan->sdu->len >= chan->sdu_len)
            break;
        err = 0;
        break;
    case L2CAP_SAR_END:
        if (!chan->sdu)
            break;
        append_skb_frag(chan->sdu, skb, &chan->sdu_last_frag);
        skb = nullptr;
        if (chan->sdu->len != chan->sdu_len)
            break;
        err = chan->ops->recv(chan, chan->sdu);
        if (!err) {
            chan->sdu = nullptr;
            chan->sdu_last_frag = nullptr;
            chan->sdu_len = 0;
        }
        break;
    }
    if (err) {
        kfree_skb(skb);
        kfree_skb(chan->sdu);
        chan->sdu = nullptr;
        chan->sdu_last_frag = nullptr;
        chan->sdu_len = 0;
    }
    return err;
}

// Delivers parked frames in order up to the next gap: with 3, 4 and 6 queued and buffer_seq 3, it
// passes up 3 and 4 and stops at 5. An empty queue ends the recovery and sends the acknowledgement
// that was held back.
int l2cap_rx_queued_iframes(l2cap_chan* chan)
{
    int err = 0;
    while (!test_bit(CONN_LOCAL_BUSY, &chan->conn_state)) {
        sk_buff* skb = l2cap_ertm_seq_in_queue(&chan->srej_q, chan->buffer_seq);
        if (!skb)
            break;
        skb_unlink(skb, &chan->srej_q);
        chan->buffer_seq = __next_seq(chan, chan->buffer_seq);
        // Copied because the control data lives inside the buffer, which reassembly may free.
        l2cap_ctrl control = bt_cb(skb)->control;
        err = l2cap_reassemble_sdu(chan, skb, &control);
        if (err)
            break;
    }
    if (skb_queue_empty(&chan->srej_q)) {
        chan->rx_state = L2CAP_RX_STATE_RECV;
        l2cap_send_ack(chan);
    }
    return err;
}

void l2cap_handle_srej(l2cap_chan* chan, const l2cap_ctrl* control)
{
    // next_tx_seq has not been sent yet, so a request for it breaks the protocol.
    if (control->reqseq == chan->next_tx_seq) {
        l2cap_send_disconn_req(chan, ECONNRESET);
        return;
    }
    sk_buff* skb = l2cap_ertm_seq_in_queue(&chan->tx_q, control->reqseq);
    if (!skb)
        return;
    // The same limit as in l2cap_ertm_resend, tested here before that function increments the
    // count.
    if (chan->max_tx != 0 && bt_cb(skb)->control.retries >= chan->max_tx) {
        l2cap_send_disconn_req(chan, ECONNRESET);
        return;
    }
    clear_bit(CONN_REMOTE_BUSY, &chan->conn_state);
    // With the poll bit, reqseq also acknowledges the earlier frames. The requested frame survives
    // this, as l2cap_process_reqseq stops in front of it.
    if (control->poll) {
        l2cap_tx_reqseq(chan, control);
        set_bit(CONN_SEND_FBIT, &chan->conn_state);
        l2cap_retransmit(chan, control);
        l2cap_ertm_send(chan);
        // While our own poll is outstanding, its answer may repeat this request with the F-bit.
        // The saved number lets the F branch recognise the repeat and not resend a second time.
        if (chan->tx_state == L2CAP_TX_STATE_WAIT_F) {
            set_bit(CONN_SREJ_ACT, &chan->conn_state);
            chan->srej_save_reqseq = control->reqseq;
        }
    } else {
        l2cap_tx_fbit(chan, control);
        if (control->final) {
            if (chan->srej_save_reqseq != control->reqseq ||
                !test_and_clear_bit(CONN_SREJ_ACT, &chan->conn_state))
                l2cap_retransmit(chan, control);
        } else {
            l2cap_retransmit(chan, control);
            if (chan->tx_state == L2CAP_TX_STATE_WAIT_F) {
                set_bit(CONN_SREJ_ACT, &chan->conn_state);
                chan->srej_save_reqseq = control->reqseq;
            }
        }
    }
}

// A REJ acknowledges what precedes reqseq and asks for everything sent from there on.
void l2cap_handle_rej(l2cap_chan* chan, const l2cap_ctrl* control)
{
    if (control->reqseq == chan->next_tx_seq) {
        l2cap_send_disconn_req(chan, ECONNRESET);
        return;
    }
    sk_buff* skb = l2cap_ertm_seq_in_queue(&chan->tx_q, control->reqseq);
    if (chan->max_tx && skb && bt_cb(skb)->control.retries >= chan->max_tx) {
        l2cap_send_disconn_req(chan, ECONNRESET);
        return;
    }
    clear_bit(CONN_REMOTE_BUSY, &chan->conn_state);
    l2cap_tx_reqseq(chan, control);
    if (control->final) {
        // The flag shows that a REJ was already served while our poll was outstanding, so its
        // answer must not start the same resend again.
        if (!test_and_clear_bit(CONN_REJ_ACT, &chan->conn_state))
            l2cap_retransmit_all(chan, control);
    } else {
        l2cap_retransmit_all(chan, control);
        l2cap_ertm_send(chan);
        if (chan->tx_state == L2CAP_TX_STATE_WAIT_F)
            set_bit(CONN_REJ_ACT, &chan->conn_state);
    }
}

// Sorts a number by its distance from last_acked_seq, so wrap-around needs no special case. With
// last_acked_seq 10, expected_tx_seq 13 and tx_win 20, number 11 is a duplicate, 13 is expected,
// 15 shows that 13 and 14 are missing, and 40 lies outside the window.
u8 l2cap_classify_txseq(l2cap_chan* chan, u16 txseq)
{
    auto d = [chan](u16 s) { return __seq_offset(chan, s, chan->last_acked_seq); };
    auto invalid = [chan] {
        // If the window is at most half the number space, a number outside it can be ignored as a
        // late repeat. With a larger window that is no longer certain, and callers disconnect.
        // With tx_win_max 63 the limit is 32.
        return chan->tx_win <= ((chan->tx_win_max + 1) >> 1) ? L2CAP_TXSEQ_INVALID_IGNORE : L2CAP_TXSEQ_INVALID;
    };
    // These tests come first because the requested numbers lie before expected_tx_seq and would
    // count as duplicates below.
    if (chan->rx_state == L2CAP_RX_STATE_SREJ_SENT) {
        if (d(txseq) >= chan->tx_win)
            return invalid();
        if (chan->srej_list.head == txseq)
            return L2CAP_TXSEQ_EXPECTED_SREJ;
        if (l2cap_ertm_seq_in_queue(&chan->srej_q, txseq))
            return L2CAP_TXSEQ_DUPLICATE_SREJ;
        if (l2cap_seq_list_contains(&chan->srej_list, txseq))
            return L2CAP_TXSEQ_UNEXPECTED_SREJ;
    }
    if (chan->expected_tx_seq == txseq)
        return d(txseq) >= chan->tx_win ? L2CAP_TXSEQ_INVALID : L2CAP_TXSEQ_EXPECTED;
    if (d(txseq) < d(chan->expected_tx_seq))
        return L2CAP_TXSEQ_DUPLICATE;
    if (d(txseq) >= chan->tx_win)
        return invalid();
    return L2CAP_TXSEQ_UNEXPECTED;
}

// Handles reception without a gap. skb is null for supervisory events; a buffer that was neither
// queued nor passed on is freed at the end. A non-zero result makes l2cap_data_rcv ask for a
// disconnect.
int l2cap_rx_state_recv(l2cap_chan* chan, l2cap_ctrl* control, sk_buff* skb, u8 event)
{
    int err = 0;
    bool skb_in_use = false;
    switch (event) {
    case L2CAP_EV_RECV_IFRAME:
        switch (l2cap_classify_txseq(chan, control->txseq)) {
        case L2CAP_TXSEQ_EXPECTED:
            l2cap_tx_reqseq(chan, control);
            // The acknowledgement has been used by now, but the data is dropped. expected_tx_seq
            // stays put, so the frame still counts as missing afterwards.
            if (test_bit(CONN_LOCAL_BUSY, &chan->conn_state))
                break;
            // Nothing is parked in this state, so the next number expected and the next to deliver
            // advance together.
            chan->expected_tx_seq = __next_seq(chan, control->txseq);
            chan->buffer_seq = chan->expected_tx_seq;
            skb_in_use = true;
            err = l2cap_reassemble_sdu(chan, skb, control);
            if (err)
                break;
            if (control->final && !test_and_clear_bit(CONN_REJ_ACT, &chan->conn_state)) {
                control->final = 0;
                l2cap_retransmit_all(chan, control);
                l2cap_ertm_send(chan);
            }
            if (!test_bit(CONN_LOCAL_BUSY, &chan->conn_state))
                l2cap_send_ack(chan);
            break;
        case L2CAP_TXSEQ_UNEXPECTED:
            l2cap_tx_reqseq(chan, control);
            if (test_bit(CONN_LOCAL_BUSY, &chan->conn_state))
                break;
            skb_queue_tail(&chan->srej_q, skb);
            skb_in_use = true;
            // Recovery starts with an empty request list, because its head must be the oldest
            // missing frame.
            clear_bit(CONN_SREJ_ACT, &chan->conn_state);
            l2cap_seq_list_clear(&chan->srej_list);
            l2cap_send_srej(chan, control->txseq);
            chan->rx_state = L2CAP_RX_STATE_SREJ_SENT;
            break;
        case L2CAP_TXSEQ_DUPLICATE:
            l2cap_tx_reqseq(chan, control);
            break;
        case L2CAP_TXSEQ_INVALID_IGNORE:
            break;
        default:
            l2cap_send_disconn_req(chan, ECONNRESET);
            break;
        }
        break;
    case L2CAP_EV_RECV_RR:
        l2cap_tx_reqseq(chan, control);
        if (control->final) {
            clear_bit(CONN_REMOTE_BUSY, &chan->conn_state);
            // The answer to our poll tells what the peer has, so the rest is repeated unless a REJ
            // has already caused that.
            if (!test_and_clear_bit(CONN_REJ_ACT, &chan->conn_state) && !__chan_is_moving(chan)) {
                control->final = 0;
                l2cap_retransmit_all(chan, control);
            }
            l2cap_ertm_send(chan);
        } else if (control->poll) {
            l2cap_send_i_or_rr_or_rnr(chan);
        } else {
            // The timer was stopped when the peer reported busy, so it is started again for frames
            // still outstanding.
            if (test_and_clear_bit(CONN_REMOTE_BUSY, &chan->conn_state) && chan->unacked_frames)
                __set_retrans_timer(chan);
            l2cap_ertm_send(chan);
        }
        break;
    case L2CAP_EV_RECV_RNR: {
        set_bit(CONN_REMOTE_BUSY, &chan->conn_state);
        l2cap_tx_reqseq(chan, control);
        if (control->poll) {
            set_bit(CONN_SEND_FBIT, &chan->conn_state);
            l2cap_send_rr_or_rnr(chan, false);
        }
        // A busy peer takes no data, so neither the timer nor resends already listed may go on.
        ertm_clear_timer(chan, &chan->retrans_timer);
        l2cap_seq_list_clear(&chan->retrans_list);
        break;
    }
    case L2CAP_EV_RECV_REJ:
        l2cap_handle_rej(chan, control);
        break;
    case L2CAP_EV_RECV_SREJ:
        l2cap_handle_srej(chan, control);
        break;
    default:
        break;
    }
    if (skb && !skb_in_use)
        kfree_skb(skb);
    return err;
}

// Handles reception while requests are outstanding. New data is parked in srej_q, and
// l2cap_rx_queued_iframes passes it up once it is contiguous with what was delivered.
int l2cap_rx_state_srej_sent(l2cap_chan* chan, l2cap_ctrl* control, sk_buff* skb, u8 event)
{
    int err = 0;
    bool skb_in_use = false;
    u16 txseq = control->txseq;
    switch (event) {
    case L2CAP_EV_RECV_IFRAME:
        switch (l2cap_classify_txseq(chan, txseq)) {
        case L2CAP_TXSEQ_EXPECTED:
            l2cap_tx_reqseq(chan, control);
            skb_queue_tail(&chan->srej_q, skb);
            skb_in_use = true;
            chan->expected_tx_seq = __next_seq(chan, txseq);
            break;
        case L2CAP_TXSEQ_EXPECTED_SREJ:
            // The head is the oldest missing frame, so this arrival can close the gap at
            // buffer_seq.
            l2cap_seq_list_pop(&chan->srej_list);
            l2cap_tx_reqseq(chan, control);
            skb_queue_tail(&chan->srej_q, skb);
            skb_in_use = true;
            err = l2cap_rx_queued_iframes(chan);
            break;
        case L2CAP_TXSEQ_UNEXPECTED:
            skb_queue_tail(&chan->srej_q, skb);
            skb_in_use = true;
            l2cap_tx_reqseq(chan, control);
            l2cap_send_srej(chan, txseq);
            break;
        case L2CAP_TXSEQ_UNEXPECTED_SREJ:
            skb_queue_tail(&chan->srej_q, skb);
            skb_in_use = true;
            l2cap_tx_reqseq(chan, control);
            // A later request was answered before the earlier ones, so their resends are taken as
            // lost and requested again.
            l2cap_send_srej_list(chan, txseq);
            break;
        case L2CAP_TXSEQ_DUPLICATE_SREJ:
            l2cap_tx_reqseq(chan, control);
            break;
        case L2CAP_TXSEQ_DUPLICATE:
        case L2CAP_TXSEQ_INVALID_IGNORE:
            break;
        default:
            l2cap_send_disconn_req(chan, ECONNRESET);
            break;
        }
        break;
    case L2CAP_EV_RECV_RR:
        l2cap_tx_reqseq(chan, control);
        if (control->final) {
            clear_bit(CONN_REMOTE_BUSY, &chan->conn_state);
            if (!test_and_clear_bit(CONN_REJ_ACT, &chan->conn_state)) {
                control->final = 0;
                l2cap_retransmit_all(chan, control);
            }
            l2cap_ertm_send(chan);
        } else if (control->poll) {
            if (test_and_clear_bit(CONN_REMOTE_BUSY, &chan->conn_state) && chan->unacked_frames)
                __set_retrans_timer(chan);
            // The repeated SREJ carries the F-bit and so answers the poll, while the recovery goes
            // on.
            set_bit(CONN_SEND_FBIT, &chan->conn_state);
            l2cap_send_srej_tail(chan);
        } else {
            if (test_and_clear_bit(CONN_REMOTE_BUSY, &chan->conn_state) && chan->unacked_frames)
                __set_retrans_timer(chan);
            l2cap_send_ack(chan);
        }
        break;
    case L2CAP_EV_RECV_RNR:
        set_bit(CONN_REMOTE_BUSY, &chan->conn_state);
        l2cap_tx_reqseq(chan, control);
        if (control->poll) {
            l2cap_send_srej_tail(chan);
        } else {
            l2cap_ctrl rr;
            l2cap_ctrl_init(&rr);
            rr.sframe = 1;
            rr.super = L2CAP_SUPER_RR;
            rr.reqseq = chan->buffer_seq;
            l2cap_send_sframe(chan, &rr);
        }
        break;
    case L2CAP_EV_RECV_REJ:
        l2cap_handle_rej(chan, control);
        break;
    case L2CAP_EV_RECV_SREJ:
        l2cap_handle_srej(chan, control);
        break;
    default:
        break;
    }
    if (skb && !skb_in_use)
        kfree_skb(skb);
    return err;
}

// After a move both sides restart sending from what the peer says it has.
void l2cap_finish_move(l2cap_chan* chan, u16 reqseq)
{
    // The caller has released what the peer already has, so the first buffer left in tx_q is the
    // one to be numbered reqseq.
    chan->tx_send_head = skb_peek(&chan->tx_q);
    chan->next_tx_seq = reqseq;
    chan->unacked_frames = 0;
    chan->rx_state = L2CAP_RX_STATE_RECV;
    // Segmentation reads conn->mtu, and the two kinds of link have different limits.
    l2cap_conn_set_mtu(chan->conn, chan->hs_hcon ? chan->hs_hcon->hdev->block_mtu : chan->conn->hcon->hdev->acl_mtu);
}

// The responder of a move accepts nothing but the initiator's poll, whose reqseq gives the point
// to resume from. I-frames are unpacked with poll 0 and therefore fail the first test.
int l2cap_rx_state_wait_p(l2cap_chan* chan, l2cap_ctrl* control, sk_buff* skb, u8 event)
{
    if (!control->poll) {
        kfree_skb(skb);
        return -EPROTO;
    }
    l2cap_process_reqseq(chan, control->reqseq);
    l2cap_finish_move(chan, control->reqseq);
    set_bit(CONN_SEND_FBIT, &chan->conn_state);
    l2cap_send_i_or_rr_or_rnr(chan);
    if (event == L2CAP_EV_RECV_IFRAME) {
        kfree_skb(skb);
        return -EPROTO;
    }
    return l2cap_rx_state_recv(chan, control, nullptr, event);
}

// The initiator waits for the F-bit that answers its poll. An I-frame may carry it, so here the
// buffer goes on to normal reception.
int l2cap_rx_state_wait_f(l2cap_chan* chan, l2cap_ctrl* control, sk_buff* skb, u8 event)
{
    if (!control->final) {
        kfree_skb(skb);
        return -EPROTO;
    }
    clear_bit(CONN_REMOTE_BUSY, &chan->conn_state);
    chan->rx_state = L2CAP_RX_STATE_RECV;
    l2cap_process_reqseq(chan, control->reqseq);
    l2cap_finish_move(chan, control->reqseq);
    return l2cap_rx_state_recv(chan, control, skb, event);
}

// reqseq must lie between expected_ack_seq and next_tx_seq, both included. With 6 and 10 the span
// is 4: reqseq 8 is 2 back and passes, 5 is 5 back and fails, and 11 wraps to a large distance and
// fails.
bool __valid_reqseq(l2cap_chan* chan, u16 reqseq)
{
    u16 unacked = __seq_offset(chan, chan->next_tx_seq, chan->expected_ack_seq);
    return __seq_offset(chan, chan->next_tx_seq, reqseq) <= unacked;
}

int l2cap_rx(l2cap_chan* chan, l2cap_ctrl* control, sk_buff* skb, u8 event)
{
    if (!__valid_reqseq(chan, control->reqseq)) {
        l2cap_send_disconn_req(chan, ECONNRESET);
        kfree_skb(skb);
        // The disconnect is already requested, and 0 keeps l2cap_data_rcv from asking again.
        return 0;
    }
    switch (chan->rx_state) {
    case L2CAP_RX_STATE_RECV:
        return l2cap_rx_state_recv(chan, control, skb, event);
    case L2CAP_RX_STATE_SREJ_SENT:
        return l2cap_rx_state_srej_sent(chan, control, skb, event);
    case L2CAP_RX_STATE_WAIT_P:
        return l2cap_rx_state_wait_p(chan, control, skb, event);
    case L2CAP_RX_STATE_WAIT_F:
        return l2cap_rx_state_wait_f(chan, control, skb, event);
    default:
        // Frames that cross a move are dropped: the peer's recovery after
        // the move resends them.
        kfree_skb(skb);
        return 0;
    }
}

int l2cap_stream_rx(l2cap_chan* chan, l2cap_ctrl* control, sk_buff* skb)
{
    // Copied first, because control lives inside skb, which reassembly may free or hand over
    // before the number is used below.
    u16 txseq = control->txseq;
    if (l2cap_classify_txseq(chan, txseq) == L2CAP_TXSEQ_EXPECTED) {
        l2cap_tx_reqseq(chan, control);
        chan->buffer_seq = __next_seq(chan, chan->buffer_seq);
        l2cap_reassemble_sdu(chan, skb, control);
    } else {
        // A number out of turn means that the SDU being gathered has lost a piece. It is discarded
        // together with this frame.
        if (chan->sdu) {
            kfree_skb(chan->sdu);
            chan->sdu = nullptr;
        }
        chan->sdu_last_frag = nullptr;
        chan->sdu_len = 0;
        kfree_skb(skb);
    }
    // No resend will come in streaming mode, so reception follows the newest number even across a
    // gap.
    chan->last_acked_seq = txseq;
    chan->expected_tx_seq = __next_seq(chan, txseq);
    return 0;
}

void l2cap_retrans_timeout(work_struct* work)
{
    l2cap_chan* chan = container_of(to_delayed_work(work), l2cap_chan, retrans_timer);
    l2cap_chan_lock(chan);
    // The state may have changed before the lock was taken; if a poll is already outstanding, the
    // monitor timer is in charge.
    if (chan->conn && chan->tx_state == L2CAP_TX_STATE_XMIT)
        l2cap_poll_wait_f(chan);
    l2cap_chan_unlock(chan);
    // This reference belonged to the armed timer. Dropping it may free the channel, so it comes
    // after the unlock.
    l2cap_chan_put(chan);
}

void l2cap_monitor_timeout(work_struct* work)
{
    l2cap_chan* chan = container_of(to_delayed_work(work), l2cap_chan, monitor_timer);
    l2cap_chan_lock(chan);
    if (chan->conn && chan->tx_state == L2CAP_TX_STATE_WAIT_F) {
        // The first poll set retry_count to 1. With max_tx 3, two expiries repeat the poll and the
        // third asks for a disconnect; 0 polls without limit.
        if (chan->max_tx == 0 || chan->retry_count < chan->max_tx) {
            l2cap_send_rr_or_rnr(chan, true);
            // Arming takes a reference of its own, separate from the one dropped at the end of
            // this handler.
            __set_monitor_timer(chan);
            chan->retry_count++;
        } else {
            l2cap_send_disconn_req(chan, ECONNABORTED);
        }
    }
    l2cap_chan_unlock(chan);
    l2cap_chan_put(chan);
}

void l2cap_ack_timeout(work_struct* work)
{
    l2cap_chan* chan = container_of(to_delayed_work(work), l2cap_chan, ack_timer);
    l2cap_chan_lock(chan);
    // A frame sent in the meantime may have carried the acknowledgement already.
    if (chan->conn && __seq_offset(chan, chan->buffer_seq, chan->last_acked_seq))
        l2cap_send_rr_or_rnr(chan, false);
    l2cap_chan_unlock(chan);
    l2cap_chan_put(chan);
}

} // namespace

extern "C" {

int l2cap_ertm_init(l2cap_chan* chan)
{
    chan->next_tx_seq = 0;
    chan->expected_tx_seq = 0;
    chan->expected_ack_seq = 0;
    chan->unacked_frames = 0;
    chan->buffer_seq = 0;
    chan->frames_sent = 0;
    chan->last_acked_seq = 0;
    chan->sdu = nullptr;
    chan->sdu_last_frag = nullptr;
    chan->sdu_len = 0;
    skb_queue_head_init(&chan->tx_q);
    chan->tx_send_head = nullptr;
    // A channel created over an AMP controller stays on it: forgetting the
    // controller would leave it unable to move back to BR/EDR.
    if (!chan->hs_hcon && !chan->hs_hchan)
        chan->local_amp_id = 0;
    chan->move_id = 0;
    chan->move_state = L2CAP_MOVE_STABLE;
    chan->move_role = L2CAP_MOVE_ROLE_NONE;
    // Channels in other modes leave here with their timers, srej_q and sequence lists not set up,
    // so l2cap_ertm_stop_timers and l2cap_ertm_cleanup must not be called for them.
    if (chan->mode != L2CAP_MODE_ERTM)
        return 0;
    chan->rx_state = L2CAP_RX_STATE_RECV;
    chan->tx_state = L2CAP_TX_STATE_XMIT;
    INIT_DELAYED_WORK(&chan->retrans_timer, l2cap_retrans_timeout);
    INIT_DELAYED_WORK(&chan->monitor_timer, l2cap_monitor_timeout);
    INIT_DELAYED_WORK(&chan->ack_timer, l2cap_ack_timeout);
    skb_queue_head_init(&chan->srej_q);
    // srej_list holds numbers we miss, bounded by our own window; retrans_list holds numbers the
    // peer misses, bounded by the peer's.
    int err = l2cap_seq_list_init(&chan->srej_list, chan->tx_win);
    if (err < 0)
        return err;
    err = l2cap_seq_list_init(&chan->retrans_list, chan->remote_tx_win);
    if (err < 0)
        l2cap_seq_list_free(&chan->srej_list);
    return err;
}

// Each timer cleared may drop a channel reference, so the caller needs one of its own.
void l2cap_ertm_stop_timers(l2cap_chan* chan)
{
    ertm_clear_timer(chan, &chan->retrans_timer);
    ertm_clear_timer(chan, &chan->monitor_timer);
    ertm_clear_timer(chan, &chan->ack_timer);
}

// Undoes the ERTM part of l2cap_ertm_init. Frames in tx_q are not released here.
void l2cap_ertm_cleanup(l2cap_chan* chan)
{
    l2cap_ertm_stop_timers(chan);
    skb_queue_purge(&chan->srej_q);
    l2cap_seq_list_free(&chan->srej_list);
    l2cap_seq_list_free(&chan->retrans_list);
    kfree_skb(chan->sdu);
    chan->sdu = nullptr;
}

// Entry for received ERTM and streaming frames; consumes skb and returns 0. A frame that fails its
// check is dropped silently, since the sequence numbers will reveal the gap, while an oversized
// payload ends the channel.
int l2cap_data_rcv(l2cap_chan* chan, sk_buff* skb)
{
    int csize = ctrl_size(chan);
    int fcs = chan->fcs == L2CAP_FCS_CRC16 ? L2CAP_FCS_SIZE : 0;
    if ((int)skb->len < csize + fcs)
        goto drop;
    // The reads and the CRC below go through skb->data and need contiguous bytes.
    if (skb_linearize(skb))
        goto drop;
    // Declared without an initialiser, because C++ does not let the jumps to drop pass over an
    // initialised variable.
    l2cap_ctrl* control;
    control = &bt_cb(skb)->control;
    if (ext_ctrl(chan))
        __unpack_extended_control(get_unaligned_le32(skb->data), control);
    else
        __unpack_enhanced_control(get_unaligned_le16(skb->data), control);
    if (fcs) {
        // The header and control field stay in front of skb->data.
        u16 our = crc16(0, skb->data - L2CAP_HDR_SIZE, skb->len - fcs + L2CAP_HDR_SIZE);
        u16 rcv = get_unaligned_le16(skb->data + skb->len - fcs);
        skb_trim(skb, skb->len - fcs);
        if (our != rcv)
            goto drop;
    }
    skb_pull(skb, csize);
    {
        int len = skb->len;
        // The SDU length in a start frame is not payload and does not count against mps.
        if (!control->sframe && control->sar == L2CAP_SAR_START) {
            if (len < L2CAP_SDULEN_SIZE)
                goto drop;
            len -= L2CAP_SDULEN_SIZE;
        }
        if (len > chan->mps) {
            l2cap_send_disconn_req(chan, ECONNRESET);
            goto drop;
        }
        if (!control->sframe) {
            // The F-bit answers a poll, so it is refused when none is outstanding.
            if (control->final && chan->tx_state != L2CAP_TX_STATE_WAIT_F)
                goto drop;
            // From here on the receive functions own skb, and control with it.
            int err = chan->mode == L2CAP_MODE_STREAMING ? l2cap_stream_rx(chan, control, skb)
                                                        : l2cap_rx(chan, control, skb, L2CAP_EV_RECV_IFRAME);
            if (err)
                l2cap_send_disconn_req(chan, ECONNRESET);
            return 0;
        }
        if (chan->mode == L2CAP_MODE_STREAMING)
            goto drop;
        if (len != 0) {
            BT_ERR("Trailing bytes: %d in sframe\n", len);
            l2cap_send_disconn_req(chan, ECONNRESET);
            goto drop;
        }
        if (control->final && (control->poll || chan->tx_state != L2CAP_TX_STATE_WAIT_F))
            goto drop;
        // Indexed by the 2-bit super field, so four entries cover its range.
        static constexpr u8 rx_func_to_event[4] = {L2CAP_EV_RECV_RR, L2CAP_EV_RECV_REJ, L2CAP_EV_RECV_RNR,
                                                   L2CAP_EV_RECV_SREJ};
        // skb is not passed along, since control points into it. Execution then runs on into the
        // label below, which frees it.
        if (l2cap_rx(chan, control, nullptr, rx_func_to_event[control->super]))
            l2cap_send_disconn_req(chan, ECONNRESET);
    }
drop:
    kfree_skb(skb);
    return 0;
}

// Cuts an SDU into PDUs whose control fields are filled when they are sent. An error empties
// seg_queue. A length of 0 queues nothing and succeeds.
int l2cap_segment_sdu(l2cap_chan* chan, sk_buff_head* seg_queue, msghdr* msg, size_t len)
{
    l2cap_conn* conn = chan->conn;
    unsigned int pdu_len = conn->mtu;
    if (!chan->hs_hcon && pdu_len > L2CAP_BREDR_MAX_PAYLOAD)
        pdu_len = L2CAP_BREDR_MAX_PAYLOAD;
    // What remains of the link MTU after the frame check and the headers is the payload room,
    // which the peer's own limit may reduce further.
    if (chan->fcs)
        pdu_len -= L2CAP_FCS_SIZE;
    pdu_len -= ext_ctrl(chan) ? L2CAP_EXT_HDR_SIZE : L2CAP_ENH_HDR_SIZE;
    if (pdu_len > chan->remote_mps)
        pdu_len = chan->remote_mps;
    // A peer that announced a PDU too small for a start frame's SDU length
    // could never be sent a segmented SDU.
    if (len > pdu_len && pdu_len <= L2CAP_SDULEN_SIZE)
        return -EMSGSIZE;
    u16 sdu_len;
    u8 sar;
    if (len <= pdu_len) {
        sar = L2CAP_SAR_UNSEGMENTED;
        sdu_len = 0;
        pdu_len = len;
    } else {
        // With room for 100 bytes, an SDU of 250 becomes 98, 100 and 52: the start frame gives up
        // two bytes for the SDU length.
        sar = L2CAP_SAR_START;
        sdu_len = len;
        pdu_len -= L2CAP_SDULEN_SIZE;
    }
    int fcs = chan->fcs == L2CAP_FCS_CRC16 ? L2CAP_FCS_SIZE : 0;
    while (len > 0) {
        int hlen = L2CAP_HDR_SIZE + ctrl_size(chan) + (sdu_len ? L2CAP_SDULEN_SIZE : 0);
        unsigned int count = pdu_len < conn->mtu - hlen ? pdu_len : conn->mtu - hlen;
        sk_buff* skb = chan->ops->alloc_skb(chan, count + hlen + fcs, msg->msg_flags & MSG_DONTWAIT);
        if (IS_ERR(skb)) {
            __skb_queue_purge(seg_queue);
            return PTR_ERR(skb);
        }
        auto* lh = static_cast<l2cap_hdr*>(skb_put(skb, L2CAP_HDR_SIZE));
        lh->cid = cpu_to_le16(chan->dcid);
        // Counts the frame check too, although its bytes are added at send time in the tailroom
        // allocated above.
        lh->len = cpu_to_le16(pdu_len + (hlen - L2CAP_HDR_SIZE) + fcs);
        memset(skb_put(skb, ctrl_size(chan)), 0, ctrl_size(chan));
        if (sdu_len)
            put_unaligned_le16(sdu_len, skb_put(skb, L2CAP_SDULEN_SIZE));
        if (memcpy_fromiovec(static_cast<unsigned char*>(skb_put(skb, pdu_len)), msg->msg_iov, pdu_len)) {
            kfree_skb(skb);
            __skb_queue_purge(seg_queue);
            return -EFAULT;
        }
        l2cap_ctrl* control = &bt_cb(skb)->control;
        l2cap_ctrl_init(control);
        control->sar = sar;
        control->fcs = fcs ? 1 : 0;
        __skb_queue_tail(seg_queue, skb);
        len -= pdu_len;
        if (sdu_len) {
            // Later frames carry no SDU length, so they get its two bytes back for payload.
            sdu_len = 0;
            pdu_len += L2CAP_SDULEN_SIZE;
        }
        if (len <= pdu_len) {
            sar = L2CAP_SAR_END;
            pdu_len = len;
        } else {
            sar = L2CAP_SAR_CONTINUE;
        }
    }
    return 0;
}

int l2cap_ertm_data_request(l2cap_chan* chan, sk_buff_head* skbs)
{
    // Taken before the splice, which empties skbs. If unsent frames are already waiting, they stay
    // first in line.
    if (!chan->tx_send_head)
        chan->tx_send_head = skb_peek(skbs);
    skb_queue_splice_tail_init(skbs, &chan->tx_q);
    // During a poll the frames just wait in tx_q.
    if (chan->tx_state == L2CAP_TX_STATE_XMIT)
        l2cap_ertm_send(chan);
    return 0;
}

void l2cap_streaming_send(l2cap_chan* chan, sk_buff_head* skbs)
{
    // Streaming has no recovery: what is sent during a move is lost.
    if (__chan_is_moving(chan))
        return;
    skb_queue_splice_tail_init(skbs, &chan->tx_q);
    while (!skb_queue_empty(&chan->tx_q)) {
        sk_buff* skb = skb_dequeue(&chan->tx_q);
        l2cap_ctrl* control = &bt_cb(skb)->control;
        control->retries = 1;
        control->reqseq = 0;
        control->txseq = chan->next_tx_seq;
        __pack_control(chan, control, skb);
        if (chan->fcs == L2CAP_FCS_CRC16) {
            u16 fcs = crc16(0, skb->data, skb->len);
            put_unaligned_le16(fcs, skb_put(skb, L2CAP_FCS_SIZE));
        }
        // The buffer itself goes to the link without a clone, as no resend will need it.
        l2cap_do_send(chan, skb);
        chan->next_tx_seq = __next_seq(chan, chan->next_tx_seq);
        chan->frames_sent++;
    }
}

// Freezes an ERTM channel for a move. Unacknowledged frames stay in tx_q for the restart, while
// frames received out of order are discarded and expected again from buffer_seq.
void l2cap_move_setup(l2cap_chan* chan)
{
    if (chan->mode != L2CAP_MODE_ERTM)
        return;
    ertm_clear_timer(chan, &chan->retrans_timer);
    ertm_clear_timer(chan, &chan->monitor_timer);
    ertm_clear_timer(chan, &chan->ack_timer);
    chan->retry_count = 0;
    sk_buff* skb;
    skb_queue_walk(&chan->tx_q, skb)
    {
        // retries is 0 for frames not yet sent, and these follow the sent ones, so the walk can
        // stop. Sent frames start the new link with a fresh resend count.
        if (!bt_cb(skb)->control.retries)
            break;
        bt_cb(skb)->control.retries = 1;
    }
    chan->expected_tx_seq = chan->buffer_seq;
    clear_bit(CONN_REJ_ACT, &chan->conn_state);
    clear_bit(CONN_SREJ_ACT, &chan->conn_state);
    l2cap_seq_list_clear(&chan->retrans_list);
    l2cap_seq_list_clear(&chan->srej_list);
    skb_queue_purge(&chan->srej_q);
    chan->tx_state = L2CAP_TX_STATE_XMIT;
    chan->rx_state = L2CAP_RX_STATE_MOVE;
    // Holds back new frames and resends until the peer's first valid answer after the move clears
    // it.
    set_bit(CONN_REMOTE_BUSY, &chan->conn_state);
}

void l2cap_move_done(l2cap_chan* chan)
{
    u8 move_role = chan->move_role;
    // Made stable before the poll below, because l2cap_send_sframe sends nothing during a move.
    // The role was saved first for the switch.
    chan->move_state = L2CAP_MOVE_STABLE;
    chan->move_role = L2CAP_MOVE_ROLE_NONE;
    if (chan->mode != L2CAP_MODE_ERTM)
        return;
    switch (move_role) {
    case L2CAP_MOVE_ROLE_INITIATOR:
        // The explicit poll: the peer's final frame tells where to resume.
        if (chan->tx_state == L2CAP_TX_STATE_XMIT) {
            l2cap_send_rr_or_rnr(chan, true);
            chan->retry_count = 1;
            __set_monitor_timer(chan);
            ertm_clear_timer(chan, &chan->ack_timer);
            chan->tx_state = L2CAP_TX_STATE_WAIT_F;
        }
        chan->rx_state = L2CAP_RX_STATE_WAIT_F;
        break;
    case L2CAP_MOVE_ROLE_RESPONDER:
        // The responder sends nothing yet; the initiator's poll will tell it where to resume.
        chan->rx_state = L2CAP_RX_STATE_WAIT_P;
        break;
    default:
        break;
    }
}

void l2cap_chan_busy(l2cap_chan* chan, int busy)
{
    if (chan->mode != L2CAP_MODE_ERTM)
        return;
    if (busy) {
        set_bit(CONN_LOCAL_BUSY, &chan->conn_state);
        // l2cap_send_ack sends the RNR in the RECV state, so a selective recovery in progress has
        // to be abandoned first.
        if (chan->rx_state == L2CAP_RX_STATE_SREJ_SENT)
            l2cap_abort_rx_srej_sent(chan);
        l2cap_send_ack(chan);
        return;
    }
    clear_bit(CONN_LOCAL_BUSY, &chan->conn_state);
    // If no RNR was sent, the peer did not stop and needs no notice. Otherwise the RR polls,
    // because losing it would leave the peer stopped; the monitor timer repeats the poll until an
    // answer comes or the retries run out.
    if (test_bit(CONN_RNR_SENT, &chan->conn_state)) {
        l2cap_ctrl control;
        l2cap_ctrl_init(&control);
        control.sframe = 1;
        control.poll = 1;
        control.super = L2CAP_SUPER_RR;
        control.reqseq = chan->buffer_seq;
        l2cap_send_sframe(chan, &control);
        chan->retry_count = 1;
        __set_monitor_timer(chan);
        chan->tx_state = L2CAP_TX_STATE_WAIT_F;
    }
}

} // extern "C"
