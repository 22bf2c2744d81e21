// Channel moves and channels on AMP controllers, driven through the
// signalling channel of a test link (link_fixture.h) and through the
// confirmations the AMP layer gives.  Our channel is the ERTM channel of
// ertm_chan: source CID 0x0040, destination CID 0x0070.
#include "link_fixture.h"

#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>

#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/net.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/workqueue.h>

namespace {

constexpr u8 kAmpId = 1;

// A test link with high speed enabled and an AMP controller listed as id 1.
struct move_link {
    test_link* link;
    hci_dev* amp;
    l2cap_chan* chan;
    bool saved_hs;

    bool up(bool amp_up = true)
    {
        saved_hs = enable_hs;
        enable_hs = true;
        link = alloc_link();
        if (!link || !link->up())
            return false;
        amp = hci_alloc_dev();
        if (!amp)
            return false;
        amp->dev_type = HCI_AMP;
        amp->id = kAmpId;
        amp->block_mtu = 1492;
        if (amp_up)
            set_bit(HCI_UP, &amp->flags);
        write_lock(&hci_dev_list_lock);
        list_add_tail(&amp->list, &hci_dev_list);
        write_unlock(&hci_dev_list_lock);
        chan = ertm_chan(link);
        if (!chan)
            return false;
        chan->chan_policy = BT_CHANNEL_POLICY_BREDR_PREFERRED;
        return true;
    }

    void down()
    {
        write_lock(&hci_dev_list_lock);
        list_del(&amp->list);
        write_unlock(&hci_dev_list_lock);
        hci_free_dev(amp);
        enable_hs = saved_hs;
        ertm_done(link, chan);
    }

    void move_req(u8 ident, u16 icid, u8 dest, u16 len = 3)
    {
        u8 req[4] = {u8(icid), u8(icid >> 8), dest, 0};
        link->cmd(L2CAP_MOVE_CHAN_REQ, ident, req, len);
    }
    void four(u8 code, u8 ident, u16 icid, u16 result)
    {
        u8 p[4] = {u8(icid), u8(icid >> 8), u8(result), u8(result >> 8)};
        link->cmd(code, ident, p, 4);
    }
    void cfm_rsp(u8 ident, u16 icid)
    {
        u8 p[2] = {u8(icid), u8(icid >> 8)};
        link->cmd(L2CAP_MOVE_CHAN_CFM_RSP, ident, p, 2);
    }

    // The next frame is the signalling command code whose first two
    // parameters are a and b (b < 0: not checked).
    bool expect(u8 code, u16 a, int b = -1)
    {
        static sent_frame f;
        if (!link->sent(&f) || f.cid != L2CAP_CID_SIGNALING || f.code() != code || f.u16_at(0) != a)
            return false;
        return b < 0 || f.u16_at(2) == b;
    }

    // The peer asks for a channel to `psm` from its `scid` on controller
    // `amp_id`, with ident 12.
    void create_req(u16 psm, u16 scid, u8 amp_id)
    {
        u8 req[5] = {u8(psm), u8(psm >> 8), u8(scid), u8(scid >> 8), amp_id};
        link->cmd(L2CAP_CREATE_CHAN_REQ, 12, req, 5);
    }
    // The next frame is the answer to it with these fields (status < 0:
    // not checked).
    bool create_rsp(u16 dcid, u16 scid, u16 result, int status = -1)
    {
        static sent_frame f;
        if (!link->sent(&f) || f.cid != L2CAP_CID_SIGNALING || f.code() != L2CAP_CREATE_CHAN_RSP || f.ident() != 12 ||
            f.u16_at(0) != dcid || f.u16_at(2) != scid || f.u16_at(4) != result)
            return false;
        return status < 0 || f.u16_at(6) == status;
    }

    void lock() { l2cap_chan_lock(chan); }
    void unlock() { l2cap_chan_unlock(chan); }
    void move_start()
    {
        lock();
        l2cap_move_start(chan);
        unlock();
    }
    void logical_cfm(hci_chan* hchan, u8 status)
    {
        lock();
        l2cap_logical_cfm(chan, hchan, status);
        unlock();
    }
};

// A physical link on the AMP controller that is never registered, with
// one logical link on it.
struct amp_links {
    hci_conn hcon;
    hci_chan hchan;
};

amp_links* new_amp_links(hci_dev* amp)
{
    auto* l = static_cast<amp_links*>(kzalloc(sizeof(amp_links), GFP_KERNEL));
    l->hcon.type = AMP_LINK;
    l->hcon.hdev = amp;
    l->hchan.conn = &l->hcon;
    skb_queue_head_init(&l->hchan.data_q);
    return l;
}

// Milliseconds until the channel timer runs, 0 when it is not armed.
unsigned long chan_timer_ms(l2cap_chan* chan)
{
    if (!delayed_work_pending(&chan->chan_timer))
        return 0;
    return jiffies_to_msecs(chan->chan_timer.timer.expires - jiffies);
}

// Runs the channel timer now.
void expire_chan_timer(l2cap_chan* chan)
{
    mod_delayed_work(system_wq, &chan->chan_timer, 0);
    flush_delayed_work(&chan->chan_timer);
}

int send_sdu(l2cap_chan* chan, int len)
{
    static u8 sdu[100];
    memset(sdu, 0x5a, sizeof(sdu));
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    iovec iov = {sdu, (size_t)len};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    l2cap_chan_lock(chan);
    int err = l2cap_chan_send(chan, &msg, len, 0);
    l2cap_chan_unlock(chan);
    set_fs(fs);
    return err;
}

// A move request for our channel and what it is answered with.
struct req_case {
    const char* what;
    bool hs;
    bool amp_up;
    u8 policy;
    u8 mode;
    u16 icid;
    u8 dest;
    u16 len;
    u8 code;    // the answer's command code
    u16 result; // the move response's result
    u8 state;   // the channel's move state afterwards
};

constexpr req_case kReqCases[] = {
    {"high speed off", false, true, 1, L2CAP_MODE_ERTM, 0x0070, kAmpId, 3, L2CAP_COMMAND_REJ, 0, L2CAP_MOVE_STABLE},
    {"short request", true, true, 1, L2CAP_MODE_ERTM, 0x0070, kAmpId, 2, L2CAP_COMMAND_REJ, 0, L2CAP_MOVE_STABLE},
    {"long request", true, true, 1, L2CAP_MODE_ERTM, 0x0070, kAmpId, 4, L2CAP_COMMAND_REJ, 0, L2CAP_MOVE_STABLE},
    {"unknown channel", true, true, 1, L2CAP_MODE_ERTM, 0x0071, kAmpId, 3, L2CAP_MOVE_CHAN_RSP, L2CAP_MR_NOT_ALLOWED,
     L2CAP_MOVE_STABLE},
    {"BR/EDR only", true, true, 0, L2CAP_MODE_ERTM, 0x0070, kAmpId, 3, L2CAP_MOVE_CHAN_RSP, L2CAP_MR_NOT_ALLOWED,
     L2CAP_MOVE_STABLE},
    {"basic mode", true, true, 1, L2CAP_MODE_BASIC, 0x0070, kAmpId, 3, L2CAP_MOVE_CHAN_RSP, L2CAP_MR_NOT_ALLOWED,
     L2CAP_MOVE_STABLE},
    {"channel still configuring", true, true, 1, L2CAP_MODE_ERTM, 0x0070, kAmpId, 3, L2CAP_MOVE_CHAN_RSP,
     L2CAP_MR_NOT_ALLOWED, L2CAP_MOVE_STABLE},
    {"controller in use", true, true, 1, L2CAP_MODE_ERTM, 0x0070, 0, 3, L2CAP_MOVE_CHAN_RSP, L2CAP_MR_SAME_ID,
     L2CAP_MOVE_STABLE},
    {"controller down", true, false, 1, L2CAP_MODE_ERTM, 0x0070, kAmpId, 3, L2CAP_MOVE_CHAN_RSP, L2CAP_MR_BAD_ID,
     L2CAP_MOVE_STABLE},
    {"no such controller", true, true, 1, L2CAP_MODE_ERTM, 0x0070, 9, 3, L2CAP_MOVE_CHAN_RSP, L2CAP_MR_BAD_ID,
     L2CAP_MOVE_STABLE},
    {"to an AMP controller", true, true, 1, L2CAP_MODE_ERTM, 0x0070, kAmpId, 3, L2CAP_MOVE_CHAN_RSP, L2CAP_MR_PEND,
     L2CAP_MOVE_WAIT_PREPARE},
};

KTEST_STAGE(KTEST_LATE, l2cap_move, move_requests)
{
    for (const req_case& c : kReqCases) {
        move_link m;
        KASSERT_TRUE(m.up(c.amp_up));
        enable_hs = c.hs;
        m.chan->chan_policy = c.policy;
        if (c.mode != L2CAP_MODE_ERTM) {
            l2cap_ertm_cleanup(m.chan);
            m.chan->mode = c.mode;
        }
        if (!strcmp(c.what, "channel still configuring"))
            m.chan->state = BT_CONFIG;
        m.move_req(9, c.icid, c.dest, c.len);
        static sent_frame f;
        KASSERT_TRUE(m.link->sent(&f));
        if (f.code() != c.code)
            ktest_fail(__ktest, __FILE__, __LINE__, "case %s: code %u", c.what, f.code());
        KEXPECT_EQ(f.ident(), 9);
        if (c.code == L2CAP_MOVE_CHAN_RSP) {
            KEXPECT_EQ(f.u16_at(0), c.icid);
            if (f.u16_at(2) != c.result)
                ktest_fail(__ktest, __FILE__, __LINE__, "case %s: result %u", c.what, f.u16_at(2));
        }
        KEXPECT_EQ(m.link->pending(), 0);
        KEXPECT_EQ(m.chan->move_state, c.state);
        if (c.state == L2CAP_MOVE_WAIT_PREPARE) {
            KEXPECT_EQ(m.chan->move_role, L2CAP_MOVE_ROLE_RESPONDER);
            KEXPECT_EQ(m.chan->move_id, kAmpId);
            KEXPECT_EQ(m.chan->rx_state, L2CAP_RX_STATE_MOVE);
        }
        m.down();
    }
}

// Lengths are exact for every move command; answers for channels we do
// not know still close the peer's side of the procedure.
KTEST_STAGE(KTEST_LATE, l2cap_move, unknown_channels_and_lengths)
{
    move_link m;
    KASSERT_TRUE(m.up());
    static const struct {
        u8 code;
        u16 len;
    } bad[] = {{L2CAP_MOVE_CHAN_RSP, 3},     {L2CAP_MOVE_CHAN_RSP, 5},     {L2CAP_MOVE_CHAN_CFM, 2},
               {L2CAP_MOVE_CHAN_CFM, 6},     {L2CAP_MOVE_CHAN_CFM_RSP, 1}, {L2CAP_MOVE_CHAN_CFM_RSP, 4},
               {L2CAP_CREATE_CHAN_REQ, 4},   {L2CAP_CREATE_CHAN_REQ, 6}};
    u8 zero[8] = {};
    for (auto& b : bad) {
        m.link->cmd(b.code, 3, zero, b.len);
        KEXPECT_TRUE(m.expect(L2CAP_COMMAND_REJ, L2CAP_REJ_NOT_UNDERSTOOD));
        KEXPECT_EQ(m.link->pending(), 0);
    }
    // A confirmation for an unknown id is still answered, with that id.
    m.four(L2CAP_MOVE_CHAN_CFM, 4, 0x0123, L2CAP_MC_CONFIRMED);
    KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM_RSP, 0x0123));
    // A response for a channel we never moved draws an unconfirmed
    // confirmation, for the success and the failure results alike.
    m.four(L2CAP_MOVE_CHAN_RSP, 5, 0x0077, L2CAP_MR_SUCCESS);
    KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM, 0x0077, L2CAP_MC_UNCONFIRMED));
    m.four(L2CAP_MOVE_CHAN_RSP, 6, 0x0078, L2CAP_MR_NOT_SUPP);
    KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM, 0x0078, L2CAP_MC_UNCONFIRMED));
    // A confirmation response for nobody is ignored.
    m.cfm_rsp(7, 0x0099);
    KEXPECT_EQ(m.link->pending(), 0);
    // Our channel is stable: a confirmation is answered and changes
    // nothing.
    m.four(L2CAP_MOVE_CHAN_CFM, 8, 0x0070, L2CAP_MC_CONFIRMED);
    KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM_RSP, 0x0070));
    KEXPECT_EQ(m.chan->move_state, L2CAP_MOVE_STABLE);
    KEXPECT_EQ(m.chan->local_amp_id, 0);
    m.down();
}

// A create-channel request naming an AMP controller that is registered
// but down: result 5 for the request's source CID, then a command reject.
KTEST_STAGE(KTEST_LATE, l2cap_move, create_channel_on_controller_down)
{
    move_link m;
    KASSERT_TRUE(m.up(false));
    m.create_req(0x1001, 0x0045, kAmpId);
    KEXPECT_TRUE(m.create_rsp(0, 0x0045, L2CAP_CR_BAD_AMP, L2CAP_CS_NO_INFO));
    KEXPECT_TRUE(m.expect(L2CAP_COMMAND_REJ, L2CAP_REJ_NOT_UNDERSTOOD));
    KEXPECT_EQ(m.link->pending(), 0);
    m.down();
}

// A create-channel request for the AMP controller that has a physical
// link to the peer: pending at first, then success with our configuration
// request once the physical link is confirmed, whether it was up before
// the request came or comes up after it.
KTEST_STAGE(KTEST_LATE, l2cap_move, create_channel_on_amp_link)
{
    for (int i = 0; i < 2; i++) {
        bool up_first = i == 0;
        move_link m;
        KASSERT_TRUE(m.up());
        amp_links* amp = new_amp_links(m.amp);
        amp->hcon.dst = m.link->hcon->dst;
        amp->hcon.state = up_first ? BT_CONNECTED : BT_CONNECT;
        amp->hcon.remote_id = 5;
        list_add(&amp->hcon.list, &m.amp->conn_hash.list);
        l2cap_chan* listener = new_test_chan(&m.link->owner);
        listener->psm = listener->sport = cpu_to_le16(0x1001);
        listener->mode = L2CAP_MODE_ERTM;
        listener->state = BT_LISTEN;
        m.create_req(0x1001, 0x0060, kAmpId);
        l2cap_chan* child = m.link->owner.child;
        KASSERT_TRUE(child != nullptr);
        KEXPECT_TRUE(m.create_rsp(child->scid, 0x0060, L2CAP_CR_PEND));
        KEXPECT_EQ(child->local_amp_id, kAmpId);
        KEXPECT_EQ(child->fcs, L2CAP_FCS_NONE);
        KEXPECT_EQ(m.link->conn()->mtu, 1492u);
        if (up_first) {
            // Taken with what its confirmation would have set.
            KEXPECT_TRUE(child->hs_hcon == &amp->hcon);
            KEXPECT_TRUE(test_bit(FLAG_EFS_ENABLE, &child->flags));
            KEXPECT_EQ(child->remote_amp_id, 5);
        } else {
            // A link still being made is not the channel's until it is up.
            KEXPECT_TRUE(child->hs_hcon == nullptr);
            KEXPECT_EQ(m.link->pending(), 0);
            KEXPECT_EQ(child->state, BT_CONNECT2);
            l2cap_chan_lock(child);
            child->hs_hcon = &amp->hcon;
            __l2cap_physical_cfm(child, 0);
            l2cap_chan_unlock(child);
        }
        KEXPECT_TRUE(m.create_rsp(child->scid, 0x0060, L2CAP_CR_SUCCESS));
        static sent_frame f;
        KASSERT_TRUE(m.link->sent(&f));
        KEXPECT_EQ(f.code(), L2CAP_CONF_REQ);
        KEXPECT_EQ(child->state, BT_CONFIG);
        // A second confirmation answers nothing more.
        l2cap_chan_lock(child);
        __l2cap_physical_cfm(child, 0);
        l2cap_chan_unlock(child);
        KEXPECT_EQ(m.link->pending(), 0);
        // The physical link going away is heard by the channel even
        // before a logical link came up.
        l2cap_conn_del(&amp->hcon, ECONNRESET);
        KEXPECT_TRUE(child->hs_hcon == nullptr);
        release_listener(listener);
        list_del(&amp->hcon.list);
        m.down();
        l2cap_chan_put(child);
        kfree(amp);
    }
}

// We run on the AMP controller and move back to BR/EDR: the request, the
// peer's success, our confirmation, its response, then the explicit poll
// after which held data flows again.
KTEST_STAGE(KTEST_LATE, l2cap_move, initiator_moves_to_bredr)
{
    move_link m;
    KASSERT_TRUE(m.up());
    l2cap_chan* chan = m.chan;
    chan->local_amp_id = kAmpId;
    m.move_start();
    static sent_frame f;
    KASSERT_TRUE(m.link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_MOVE_CHAN_REQ);
    KEXPECT_EQ(f.u16_at(0), 0x0040);
    KEXPECT_EQ(f.data[6], 0);
    u8 req_ident = f.ident();
    KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_RSP_SUCCESS);
    KEXPECT_EQ(chan->move_role, L2CAP_MOVE_ROLE_INITIATOR);
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_MOVE);
    unsigned long ms = chan_timer_ms(chan);
    KEXPECT_GT(ms, 3000u);
    KEXPECT_LE(ms, 4100u);

    // While moving nothing is sent of the channel's data; frames from the
    // peer are dropped.
    KEXPECT_EQ(send_sdu(chan, 40), 40);
    KEXPECT_EQ(m.link->pending(), 0);
    u8 payload[4] = {1, 2, 3, 4};
    ertm_frame(m.link, 0x0040, iframe(0, 0), payload, 4);
    KEXPECT_EQ(skb_queue_len(&m.link->owner.rxq), 0u);
    KEXPECT_EQ(m.link->pending(), 0);

    // A pending answer gives the peer a minute.
    m.four(L2CAP_MOVE_CHAN_RSP, req_ident, 0x0040, L2CAP_MR_PEND);
    KEXPECT_EQ(m.link->pending(), 0);
    KEXPECT_GT(chan_timer_ms(chan), 50000u);
    KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_RSP_SUCCESS);

    m.four(L2CAP_MOVE_CHAN_RSP, req_ident, 0x0040, L2CAP_MR_SUCCESS);
    KASSERT_TRUE(m.link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_MOVE_CHAN_CFM);
    KEXPECT_EQ(f.u16_at(0), 0x0040);
    KEXPECT_EQ(f.u16_at(2), L2CAP_MC_CONFIRMED);
    KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_CONFIRM_RSP);
    KEXPECT_LE(chan_timer_ms(chan), 4100u);

    m.cfm_rsp(f.ident(), 0x0040);
    KEXPECT_EQ(chan->move_state, L2CAP_MOVE_STABLE);
    KEXPECT_EQ(chan->move_role, L2CAP_MOVE_ROLE_NONE);
    KEXPECT_EQ(chan->local_amp_id, 0);
    KEXPECT_EQ(chan_timer_ms(chan), 0u);
    // The explicit poll: RR with the poll bit.
    KASSERT_TRUE(m.link->sent(&f));
    KEXPECT_EQ(f.cid, 0x0070);
    u16 ctl = get_unaligned_le16(f.data);
    KEXPECT_EQ(ctl & 0x1f, 0x11);
    KEXPECT_EQ(chan->tx_state, L2CAP_TX_STATE_WAIT_F);
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_WAIT_F);
    // A frame without the final bit now is a protocol error; the peer's
    // RR with the final bit releases the held I-frame.
    ertm_frame(m.link, 0x0040, sframe(L2CAP_SUPER_RR, 0) | 0x80, nullptr, 0);
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_RECV);
    KEXPECT_EQ(chan->tx_state, L2CAP_TX_STATE_XMIT);
    KASSERT_TRUE(m.link->sent(&f));
    KEXPECT_EQ(f.cid, 0x0070);
    ctl = get_unaligned_le16(f.data);
    KEXPECT_EQ(ctl & 1, 0);
    KEXPECT_EQ((ctl >> 1) & 0x3f, 0);
    KEXPECT_EQ(f.len, 2 + 40 + 2);
    KEXPECT_EQ(chan->state, BT_CONNECTED);
    m.down();
}

// Both sides start a move at once.  The side whose controller address
// is greater answers the peer with a collision and keeps its own move;
// the other side becomes responder and follows the peer's move.
KTEST_STAGE(KTEST_LATE, l2cap_move, collision_by_address)
{
    for (int i = 0; i < 2; i++) {
        bool greater = i == 0;
        move_link m;
        KASSERT_TRUE(m.up());
        l2cap_chan* chan = m.chan;
        // The peer is 11:22:33:44:55:66 as stored; ours is 01:... or 22:...
        m.link->hdev->bdaddr.b[0] = greater ? 0x22 : 0x01;
        chan->local_amp_id = kAmpId;
        m.move_start();
        KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_REQ, 0x0040));
        m.move_req(40, 0x0070, 0);
        static sent_frame f;
        KASSERT_TRUE(m.link->sent(&f));
        KEXPECT_EQ(f.code(), L2CAP_MOVE_CHAN_RSP);
        KEXPECT_EQ(f.ident(), 40);
        if (greater) {
            KEXPECT_EQ(f.u16_at(2), L2CAP_MR_COLLISION);
            KEXPECT_EQ(chan->move_role, L2CAP_MOVE_ROLE_INITIATOR);
            KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_RSP_SUCCESS);
        } else {
            KEXPECT_EQ(f.u16_at(2), L2CAP_MR_SUCCESS);
            KEXPECT_EQ(chan->move_role, L2CAP_MOVE_ROLE_RESPONDER);
            KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_CONFIRM);
            // The peer's confirmation completes its move: we are on BR/EDR
            // and wait for its poll, which we answer with the final bit.
            m.four(L2CAP_MOVE_CHAN_CFM, 41, 0x0070, L2CAP_MC_CONFIRMED);
            KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM_RSP, 0x0070));
            KEXPECT_EQ(chan->local_amp_id, 0);
            KEXPECT_EQ(chan->move_state, L2CAP_MOVE_STABLE);
            KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_WAIT_P);
            ertm_frame(m.link, 0x0040, sframe(L2CAP_SUPER_RR, 0, true), nullptr, 0);
            KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_RECV);
            KASSERT_TRUE(m.link->sent(&f));
            KEXPECT_EQ(f.cid, 0x0070);
            KEXPECT_EQ(get_unaligned_le16(f.data) & 0x8f, 0x81);
        }
        m.link->drain();
        m.down();
    }
}

// The peer moves us to an AMP controller and gives up for want of a
// logical link: its unconfirmed confirmation ends our side too, and its
// poll on BR/EDR is answered so both resume.
KTEST_STAGE(KTEST_LATE, l2cap_move, abandoned_move_resumes)
{
    move_link m;
    KASSERT_TRUE(m.up());
    l2cap_chan* chan = m.chan;
    m.move_req(50, 0x0070, kAmpId);
    KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_RSP, 0x0070, L2CAP_MR_PEND));
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_MOVE);
    m.four(L2CAP_MOVE_CHAN_CFM, 51, 0x0070, L2CAP_MC_UNCONFIRMED);
    KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM_RSP, 0x0070));
    KEXPECT_EQ(chan->move_state, L2CAP_MOVE_STABLE);
    KEXPECT_EQ(chan->move_role, L2CAP_MOVE_ROLE_NONE);
    KEXPECT_EQ(chan->local_amp_id, 0);
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_WAIT_P);
    ertm_frame(m.link, 0x0040, sframe(L2CAP_SUPER_RR, 0, true), nullptr, 0);
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_RECV);
    static sent_frame f;
    KASSERT_TRUE(m.link->sent(&f));
    KEXPECT_EQ(get_unaligned_le16(f.data) & 0x8f, 0x81);
    m.link->drain();
    // Data flows again.
    KEXPECT_EQ(send_sdu(chan, 10), 10);
    KASSERT_TRUE(m.link->sent(&f));
    KEXPECT_EQ(get_unaligned_le16(f.data) & 1, 0);
    KEXPECT_EQ(chan->state, BT_CONNECTED);
    m.down();
}

// A move that never completes: the channel timer closes the channel.
KTEST_STAGE(KTEST_LATE, l2cap_move, timer_closes_stalled_move)
{
    for (int i = 0; i < 2; i++) {
        bool pending = i == 1;
        move_link m;
        KASSERT_TRUE(m.up());
        m.chan->local_amp_id = kAmpId;
        m.move_start();
        static sent_frame f;
        KASSERT_TRUE(m.link->sent(&f));
        if (pending) {
            m.four(L2CAP_MOVE_CHAN_RSP, f.ident(), 0x0040, L2CAP_MR_PEND);
            KEXPECT_GT(chan_timer_ms(m.chan), 50000u);
        }
        expire_chan_timer(m.chan);
        KEXPECT_TRUE(m.expect(L2CAP_DISCONN_REQ, 0x0070, 0x0040));
        KEXPECT_EQ(m.chan->state, BT_DISCONN);
        m.down();
    }
}

// The AMP layer's confirmations on connected channels.
KTEST_STAGE(KTEST_LATE, l2cap_move, physical_and_logical_links)
{
    static sent_frame f;
    // Physical link up for an initiator on BR/EDR: the move request names
    // the peer's controller.
    {
        move_link m;
        KASSERT_TRUE(m.up());
        l2cap_chan* chan = m.chan;
        amp_links* amp = new_amp_links(m.amp);
        hci_conn* hs = &amp->hcon;
        hci_chan& hchan = amp->hchan;
        chan->chan_policy = BT_CHANNEL_POLICY_AMP_PREFERRED;
        m.lock();
        l2cap_move_start(chan);
        KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_PREPARE);
        // What the AMP layer records before it confirms the physical link.
        chan->hs_hcon = hs;
        chan->local_amp_id = kAmpId;
        chan->remote_amp_id = 5;
        __l2cap_physical_cfm(chan, 0);
        m.unlock();
        KASSERT_TRUE(m.link->sent(&f));
        KEXPECT_EQ(f.code(), L2CAP_MOVE_CHAN_REQ);
        KEXPECT_EQ(f.data[6], 5);
        KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_RSP);
        KEXPECT_EQ(chan->move_id, kAmpId);
        // Success from the peer, but no logical link for the move: it is
        // given up unconfirmed, and the channel polls its peer on BR/EDR.
        m.four(L2CAP_MOVE_CHAN_RSP, f.ident(), 0x0040, L2CAP_MR_SUCCESS);
        KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM, 0x0040, L2CAP_MC_UNCONFIRMED));
        KASSERT_TRUE(m.link->sent(&f));
        KEXPECT_EQ(f.cid, 0x0070);
        KEXPECT_EQ(get_unaligned_le16(f.data) & 0x1f, 0x11);
        KEXPECT_EQ(chan->move_state, L2CAP_MOVE_STABLE);
        KEXPECT_EQ(chan->local_amp_id, 0);
        KEXPECT_TRUE(chan->hs_hcon == nullptr);
        KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_WAIT_F);

        // Had a logical link come up while waiting for it: confirmed.
        m.lock();
        chan->move_role = L2CAP_MOVE_ROLE_INITIATOR;
        chan->move_state = L2CAP_MOVE_WAIT_LOGICAL_CFM;
        l2cap_logical_cfm(chan, &hchan, 0);
        m.unlock();
        KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM, 0x0040, L2CAP_MC_CONFIRMED));
        KEXPECT_EQ(chan->move_state, L2CAP_MOVE_WAIT_CONFIRM_RSP);
        KEXPECT_TRUE(chan->hs_hchan == &hchan);
        KEXPECT_TRUE(chan->hs_hcon == hs);
        // A failure of the link now ends the move and forgets the links.
        m.lock();
        chan->move_state = L2CAP_MOVE_WAIT_LOGICAL_CFM;
        l2cap_logical_cfm(chan, &hchan, 1);
        m.unlock();
        KEXPECT_EQ(chan->move_state, L2CAP_MOVE_STABLE);
        KEXPECT_TRUE(chan->hs_hchan == nullptr && chan->hs_hcon == nullptr);
        KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_CFM, 0x0040, L2CAP_MC_UNCONFIRMED));
        l2cap_conn_del(hs, ECONNRESET);
        m.down();
        kfree(amp);
    }
    // Responder cases: a physical link failure of EINVAL answers 2, any
    // other 6; a logical link failure answers 4.
    static const struct {
        bool logical;
        int err;
        u16 result;
    } resp[] = {{false, -EINVAL, L2CAP_MR_BAD_ID}, {false, -EIO, L2CAP_MR_NOT_ALLOWED}, {true, 1, L2CAP_MR_NOT_SUPP}};
    for (auto& r : resp) {
        move_link m;
        KASSERT_TRUE(m.up());
        m.move_req(20, 0x0070, kAmpId);
        KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_RSP, 0x0070, L2CAP_MR_PEND));
        m.lock();
        if (r.logical)
            l2cap_logical_cfm(m.chan, nullptr, (u8)r.err);
        else
            __l2cap_physical_cfm(m.chan, r.err);
        m.unlock();
        KASSERT_TRUE(m.link->sent(&f));
        KEXPECT_EQ(f.code(), L2CAP_MOVE_CHAN_RSP);
        KEXPECT_EQ(f.ident(), 20);
        KEXPECT_EQ(f.u16_at(2), r.result);
        KEXPECT_EQ(m.chan->move_state, L2CAP_MOVE_STABLE);
        KEXPECT_EQ(m.chan->move_role, L2CAP_MOVE_ROLE_NONE);
        KEXPECT_EQ(m.chan->rx_state, L2CAP_RX_STATE_WAIT_P);
        m.down();
    }
    // A logical link failure before the channel is connected disconnects.
    {
        move_link m;
        KASSERT_TRUE(m.up());
        m.chan->state = BT_CONFIG;
        m.chan->local_amp_id = kAmpId;
        m.lock();
        l2cap_logical_cfm(m.chan, nullptr, 1);
        m.unlock();
        KEXPECT_TRUE(m.expect(L2CAP_DISCONN_REQ, 0x0070, 0x0040));
        m.down();
    }
}

// A channel created on an AMP controller finishes its configuration when
// the logical link is up: the held configuration response goes out with
// its identifier and the channel becomes ready.
KTEST_STAGE(KTEST_LATE, l2cap_move, logical_link_completes_creation)
{
    move_link m;
    KASSERT_TRUE(m.up());
    l2cap_chan* chan = m.chan;
    chan->state = BT_CONFIG;
    chan->local_amp_id = kAmpId;
    chan->ident = 33;
    set_bit(CONF_INPUT_DONE, &chan->conf_state);
    l2cap_ertm_cleanup(chan);
    amp_links* amp = new_amp_links(m.amp);
    hci_conn* hs = &amp->hcon;
    hci_chan& hchan = amp->hchan;
    chan->hs_hcon = hs;
    int ready = m.link->owner.ready;
    m.logical_cfm(&hchan, 0);
    static sent_frame f;
    KASSERT_TRUE(m.link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CONF_RSP);
    KEXPECT_EQ(f.ident(), 33);
    KEXPECT_EQ(f.u16_at(0), 0x0070);
    KEXPECT_EQ(f.u16_at(4), L2CAP_CONF_SUCCESS);
    KEXPECT_EQ(chan->state, BT_CONNECTED);
    KEXPECT_EQ(m.link->owner.ready, ready + 1);
    KEXPECT_TRUE(chan->hs_hchan == &hchan);
    KEXPECT_TRUE(hs->l2cap_data == m.link->conn());
    // It runs on the AMP controller: the peer may move it to BR/EDR, even
    // once it is kept to BR/EDR.
    KEXPECT_EQ(chan->local_amp_id, kAmpId);
    chan->chan_policy = BT_CHANNEL_POLICY_BREDR_ONLY;
    m.move_req(40, 0x0070, 0);
    KEXPECT_TRUE(m.expect(L2CAP_MOVE_CHAN_RSP, 0x0070, L2CAP_MR_SUCCESS));
    // The AMP link going away leaves the BR/EDR record and its channel.
    l2cap_conn_del(hs, ECONNRESET);
    KEXPECT_TRUE(hs->l2cap_data == nullptr);
    KEXPECT_TRUE(chan->hs_hchan == nullptr && chan->hs_hcon == nullptr);
    KEXPECT_TRUE(chan->conn == m.link->conn());
    m.down();
    kfree(amp);
}

// The BR/EDR link goes down before the AMP link that carried its channel:
// frames and the teardown arriving through the AMP link find nothing.
KTEST_STAGE(KTEST_LATE, l2cap_move, amp_link_outlives_bredr_link)
{
    move_link m;
    KASSERT_TRUE(m.up());
    l2cap_chan* chan = m.chan;
    amp_links* amp = new_amp_links(m.amp);
    hci_conn* hs = &amp->hcon;
    hci_chan& hchan = amp->hchan;
    chan->hs_hcon = hs;
    chan->move_state = L2CAP_MOVE_WAIT_LOGICAL_COMP;
    m.logical_cfm(&hchan, 0);
    KEXPECT_TRUE(hs->l2cap_data == m.link->conn());
    l2cap_conn_del(m.link->hcon, ECONNABORTED);
    KEXPECT_TRUE(chan->conn == nullptr);
    KEXPECT_TRUE(chan->hs_hcon == nullptr);
    // Late confirmations for the channel, whatever its state, find it
    // off its link and do nothing.
    static const u8 states[] = {BT_CONFIG, BT_CONNECT, BT_CONNECTED};
    for (u8 state : states) {
        chan->state = state;
        chan->local_amp_id = kAmpId;
        chan->hs_hcon = hs;
        m.lock();
        __l2cap_physical_cfm(chan, 0);
        l2cap_logical_cfm(chan, &hchan, 0);
        l2cap_logical_cfm(chan, nullptr, 1);
        m.unlock();
    }
    chan->hs_hcon = nullptr;
    // An echo request and a data frame for the old channel.
    const u8 frames[][12] = {
        {8, 0, 1, 0, L2CAP_ECHO_REQ, 9, 4, 0, 1, 2, 3, 4},
        {8, 0, 0x40, 0, 1, 2, 3, 4, 5, 6, 7, 8},
    };
    for (const auto& fr : frames) {
        sk_buff* skb = bt_skb_alloc(sizeof(fr), GFP_KERNEL);
        memcpy(skb_put(skb, sizeof(fr)), fr, sizeof(fr));
        l2cap_recv_acldata(hs, skb, ACL_COMPLETE);
    }
    l2cap_conn_del(hs, ECONNRESET);
    KEXPECT_TRUE(hs->l2cap_data == nullptr);
    m.down();
    kfree(amp);
}

// Move and create commands of any content, for a connected ERTM channel,
// a channel still configuring and channels nobody has, mixed with S-frames
// carrying poll and final bits: every one is answered or dropped, and the
// link still goes down cleanly.
KTEST_STAGE(KTEST_LATE, l2cap_move, hostile_move_commands)
{
    move_link m;
    KASSERT_TRUE(m.up());
    l2cap_chan* listener;
    l2cap_chan* config = incoming_chan(m.link, &listener, L2CAP_FEAT_FIXED_CHAN | L2CAP_FEAT_ERTM | L2CAP_FEAT_FCS);
    KASSERT_TRUE(config != nullptr);
    config->mode = L2CAP_MODE_ERTM;
    config->chan_policy = BT_CHANNEL_POLICY_AMP_PREFERRED;
    l2cap_chan_hold(config);
    // Create requests find the listener but get no channel from it.
    m.link->owner.refuse = true;
    static const u16 cids[] = {0x0040, 0x0041, 0x0050, 0x0070, 0x0001, 0xffff};
    static const u8 codes[] = {L2CAP_CREATE_CHAN_REQ, L2CAP_MOVE_CHAN_REQ, L2CAP_MOVE_CHAN_RSP, L2CAP_MOVE_CHAN_CFM,
                               L2CAP_MOVE_CHAN_CFM_RSP};
    u32 x = 0x6b43a9b5;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 2000; i++) {
        if (rnd() % 4 == 0) {
            u16 ctl = sframe(rnd() % 4, rnd() % 4, rnd() % 2) | (rnd() % 2 ? 0x80 : 0);
            ertm_frame(m.link, 0x0040, ctl, nullptr, 0);
        } else {
            u8 code = codes[rnd() % 5];
            u16 cid = cids[rnd() % 6];
            u8 p[6] = {u8(cid), u8(cid >> 8), u8(rnd() % 10), u8(rnd() % 8), 0, u8(rnd() % 3)};
            if (code == L2CAP_CREATE_CHAN_REQ) {
                p[0] = 0x01;
                p[1] = 0x10;
                p[2] = u8(cid);
                p[3] = u8(cid >> 8);
                p[4] = u8(rnd() % 3);
            }
            static const u16 lens[] = {5, 3, 4, 4, 2};
            u16 len = lens[code - L2CAP_CREATE_CHAN_REQ == 0 ? 0 : code - L2CAP_MOVE_CHAN_REQ + 1];
            if (rnd() % 8 == 0)
                len = rnd() % 7;
            m.link->cmd(code, u8(1 + rnd() % 128), p, len);
        }
        m.link->drain();
    }
    // Whatever state the moves were left in, the channels still close.
    m.down();
    KEXPECT_TRUE(config->conn == nullptr);
    l2cap_chan_put(config);
    l2cap_chan_put(config);
    release_listener(listener);
}

} // namespace
