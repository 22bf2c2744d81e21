// L2CAP against a test link (link_fixture.h): signalling, reassembly,
// configuration, the enhanced retransmission and streaming modes, and
// hostile frames.
#include "link_fixture.h"

#include <net/bluetooth/l2cap.h>

#include <drelm/errno.h>
#include <drelm/crc16.h>
#include <drelm/ktest.h>
#include <drelm/jiffies.h>
#include <drelm/mutex.h>
#include <drelm/net.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/workqueue.h>

#include "../klog.h"

namespace {

// A signalling frame and the answer it must draw.
struct sig_case {
    // Names the case in the failure message, so that a mismatch in the shared loop can be traced
    // to its row.
    const char* what;
    u8 frame[40];
    // Counted by hand, since frame is padded with zeros to 40 bytes and some cases end short of
    // what their own header declares.
    u8 frame_len;
    // The number of frames the link must have sent afterwards. With 0 the remaining fields are not
    // looked at.
    int responses;
    u8 code;
    u8 ident;
    u8 expect[16];
    // Compared with the answer's own command length as well, so an answer with extra bytes fails
    // even when its start matches.
    u8 expect_len;
};

// Each frame is a whole command: code, identifier, a little-endian length and then the parameters.
// In "feature mask" the bytes 0x0a, 3, 2, 0 are an information request with identifier 3 and two
// parameter bytes, 0x02 and 0x00. In "second command too long" the second header declares 9 bytes
// where 2 follow, so only the first echo is answered.
constexpr sig_case kSigCases[] = {
    {"feature mask", {0x0a, 3, 2, 0, 0x02, 0x00}, 6, 1, L2CAP_INFO_RSP, 3,
     {0x02, 0, 0, 0, 0xb8, 0, 0, 0}, 8},
    {"fixed channels", {0x0a, 4, 2, 0, 0x03, 0x00}, 6, 1, L2CAP_INFO_RSP, 4,
     {0x03, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, 12},
    {"other information", {0x0a, 5, 2, 0, 0x07, 0x00}, 6, 1, L2CAP_INFO_RSP, 5, {0x07, 0, 1, 0}, 4},
    {"unknown code", {0x20, 6, 0, 0}, 4, 1, L2CAP_COMMAND_REJ, 6, {0, 0}, 2},
    {"no listener", {0x02, 8, 4, 0, 0x01, 0x10, 0x40, 0x00}, 8, 1, L2CAP_CONN_RSP, 8,
     {0, 0, 0x40, 0, 2, 0, 0, 0}, 8},
    {"identifier zero", {0x08, 0, 2, 0, 1, 2}, 6, 0, 0, 0, {}, 0},
    {"second command too long", {0x08, 9, 1, 0, 0xaa, 0x08, 10, 9, 0, 1, 2}, 11, 1, L2CAP_ECHO_RSP, 9, {0xaa}, 1},
    {"two commands", {0x08, 11, 1, 0, 0xaa, 0x08, 12, 1, 0, 0xbb}, 10, 2, L2CAP_ECHO_RSP, 11, {0xaa}, 1},
    {"short connection request", {0x02, 13, 2, 0, 0x01, 0x10}, 6, 1, L2CAP_COMMAND_REJ, 13, {0, 0}, 2},
    {"short information response", {0x0b, 14, 1, 0, 0x02}, 5, 1, L2CAP_COMMAND_REJ, 14, {0, 0}, 2},
    {"configuration for no channel", {0x04, 15, 4, 0, 0x40, 0, 0, 0}, 8, 1, L2CAP_COMMAND_REJ, 15, {0, 0}, 2},
    {"disconnection for no channel", {0x06, 16, 4, 0, 0x40, 0, 0x41, 0}, 8, 0, 0, 0, {}, 0},
    {"response for no channel", {0x03, 17, 8, 0, 0x40, 0, 0x77, 0, 0, 0, 0, 0}, 12, 1, L2CAP_COMMAND_REJ, 17, {0, 0}, 2},
    {"LE command on BR/EDR", {0x12, 18, 8, 0, 6, 0, 0x20, 0x03, 0, 0, 0x90, 1}, 12, 1, L2CAP_COMMAND_REJ, 18, {0, 0}, 2},
    {"declared length past frame", {0x08, 19, 40, 0, 1, 2, 3}, 7, 0, 0, 0, {}, 0},
    {"create channel without high speed", {0x0c, 20, 5, 0, 0x01, 0x10, 0x40, 0, 0}, 9, 1, L2CAP_COMMAND_REJ, 20,
     {0, 0}, 2},
    {"move channel", {0x0e, 21, 3, 0, 0x40, 0, 1}, 7, 1, L2CAP_COMMAND_REJ, 21, {0, 0}, 2},
};

// A create-channel request carries the five bytes PSM, source CID and controller number. The
// switch for high speed is global, so its old value is kept and put back for the tests that run
// later.
KTEST_STAGE(KTEST_LATE, l2cap, create_channel_with_high_speed)
{
    bool saved_hs = enable_hs;
    enable_hs = true;
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    link->features(L2CAP_FEAT_FIXED_CHAN);
    sent_frame f;
    // Controller 0 is BR/EDR: an ordinary connection, answered as a
    // create-channel response (nobody listens here).
    u8 req[5] = {0x01, 0x10, 0x40, 0x00, 0};
    link->cmd(L2CAP_CREATE_CHAN_REQ, 4, req, 5);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CREATE_CHAN_RSP);
    // u16_at counts from the first parameter, after the 4-byte command header. A connection
    // response holds the destination CID at 0, the source CID at 2, the result at 4 and the status
    // at 6.
    KEXPECT_EQ(f.u16_at(4), L2CAP_CR_BAD_PSM);
    // No AMP controller 5: result 5, then a command reject.
    req[4] = 5;
    link->cmd(L2CAP_CREATE_CHAN_REQ, 5, req, 5);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CREATE_CHAN_RSP);
    // A refused request gets no channel of ours, hence 0, while the peer's own CID 0x0040 comes
    // back so that it can match the answer.
    KEXPECT_EQ(f.u16_at(0), 0);
    KEXPECT_EQ(f.u16_at(2), 0x0040);
    KEXPECT_EQ(f.u16_at(4), L2CAP_CR_BAD_AMP);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_COMMAND_REJ);
    // The length must be exactly 5.
    link->cmd(L2CAP_CREATE_CHAN_REQ, 6, req, 4);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_COMMAND_REJ);
    // Each sent() above took one frame off the link's output, so nothing left means that the three
    // requests drew exactly the four answers read.
    KEXPECT_EQ(link->pending(), 0);
    link->down();
    kfree(link);
    enable_hs = saved_hs;
}

// Runs the table, with a new link for each case so that no identifier, channel or queued answer
// carries over into the next.
KTEST_STAGE(KTEST_LATE, l2cap, signalling_commands)
{
    for (const sig_case& c : kSigCases) {
        test_link* link = alloc_link();
        KASSERT_TRUE(link->up());
        // The raw frame is sent rather than cmd(), because the case brings its own command header,
        // wrong lengths included.
        link->frame(L2CAP_CID_SIGNALING, c.frame, c.frame_len);
        KEXPECT_EQ(link->pending(), c.responses);
        // Static, to keep the frame buffer off the small kernel stack; the segmentation test reads
        // frames of over a thousand bytes into the same type.
        static sent_frame f;
        // Only the first answer is compared. For "two commands" the echo with identifier 12 is
        // merely counted by pending() and then thrown away by drain().
        if (c.responses && link->sent(&f)) {
            KEXPECT_EQ(f.cid, L2CAP_CID_SIGNALING);
            KEXPECT_EQ(f.code(), c.code);
            KEXPECT_EQ(f.ident(), c.ident);
            KEXPECT_EQ(f.cmd_len(), c.expect_len);
            if (!KEXPECT_MEMEQ(f.data + 4, c.expect, c.expect_len))
                ktest_fail(__ktest, __FILE__, __LINE__, "case %s", c.what);
        }
        link->drain();
        link->down();
        kfree(link);
    }
}

// Checks that the answers to information requests follow the module's switches at run time.
// Against the default row, disabling ERTM takes 0x38 out of the mask (0xb8 to 0x80), and high
// speed adds 0x140 to the mask (0x1f8) and 0x08 to the fixed channels (0x0a).
KTEST_STAGE(KTEST_LATE, l2cap, feature_mask_follows_parameters)
{
    struct {
        bool no_ertm, hs;
        u32 mask;
        u8 fixed;
    } cases[] = {{false, false, 0xb8, 0x02}, {true, false, 0x80, 0x02}, {false, true, 0x1f8, 0x0a}};
    bool saved_ertm = disable_ertm, saved_hs = enable_hs;
    for (auto& c : cases) {
        // Set before the link is brought up, so that the whole life of the link sees one setting.
        disable_ertm = c.no_ertm;
        enable_hs = c.hs;
        test_link* link = alloc_link();
        KASSERT_TRUE(link->up());
        u8 t2[2] = {2, 0}, t3[2] = {3, 0};
        link->cmd(L2CAP_INFO_REQ, 1, t2, 2);
        link->cmd(L2CAP_INFO_REQ, 2, t3, 2);
        static sent_frame f;
        KEXPECT_TRUE(link->sent(&f));
        // The mask sits at byte 8: 4 bytes of command header, 2 of information type and 2 of
        // result come before it.
        KEXPECT_EQ(get_unaligned_le32(f.data + 8), c.mask);
        KEXPECT_TRUE(link->sent(&f));
        KEXPECT_EQ(f.data[8], c.fixed);
        link->down();
        kfree(link);
    }
    disable_ertm = saved_ertm;
    enable_hs = saved_hs;
}

KTEST_STAGE(KTEST_LATE, l2cap, echo_and_identifiers)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    u8 data[100];
    for (int i = 0; i < 100; i++)
        data[i] = (u8)(i * 7);
    // 100 bytes with a changing pattern, so that a shifted or truncated copy in the response would
    // not compare equal.
    link->cmd(L2CAP_ECHO_REQ, 0x33, data, sizeof(data));
    static sent_frame f;
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_ECHO_RSP);
    KEXPECT_EQ(f.cmd_len(), 100);
    KEXPECT_MEMEQ(f.data + 4, data, 100);
    l2cap_conn* conn = link->conn();
    // The echo response reuses the peer's identifier 0x33 and takes none of ours, so the first one
    // drawn here is still 1.
    KEXPECT_EQ(l2cap_get_ident(conn), 1);
    // These 127 calls use up 2 to 128. The next call must wrap to 1 and not to 0, which is not a
    // valid identifier.
    for (int i = 2; i <= 128; i++)
        l2cap_get_ident(conn);
    KEXPECT_EQ(l2cap_get_ident(conn), 1);
    link->down();
    kfree(link);
}

// Feeds ACL fragments directly, with start and continuation flags chosen by hand. Most of the
// misuse cases show only in the kernel log, so each takes a mark first and searches the messages
// logged after it.
KTEST_STAGE(KTEST_LATE, l2cap, reassembly)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    static sent_frame f;

    u64 mark = klog_mark();
    // One byte short of the 4-byte L2CAP header, so the length of the frame cannot be known.
    u8 three[3] = {1, 0, 1};
    link->feed(three, 3);
    KEXPECT_TRUE(klog_has(mark, "Frame is too short (len 3)"));

    // An echo request of 92 bytes split 4 + 50 + 50: one 104-byte frame.
    u8 whole[104];
    // The payload of 100 bytes is a 4-byte command header and 96 bytes of echo data, which with
    // the L2CAP header makes 104 bytes in all.
    put_unaligned_le16(100, whole);
    put_unaligned_le16(L2CAP_CID_SIGNALING, whole + 2);
    whole[4] = L2CAP_ECHO_REQ;
    whole[5] = 5;
    put_unaligned_le16(96, whole + 6);
    for (int i = 8; i < 104; i++)
        whole[i] = (u8)i;
    // The first fragment is just the header: it tells the receiver to wait for 100 bytes more.
    // After the next 50 the frame is still incomplete, so there must be no answer yet.
    link->feed(whole, 4);
    link->feed(whole + 4, 50, ACL_CONT);
    KEXPECT_EQ(link->pending(), 0);
    link->feed(whole + 54, 50, ACL_CONT);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_ECHO_RSP);
    KEXPECT_EQ(f.cmd_len(), 96);
    KEXPECT_MEMEQ(f.data + 4, whole + 8, 96);

    mark = klog_mark();
    // The frame before it is complete, so this continuation has nothing to continue.
    link->feed(whole, 4, ACL_CONT);
    KEXPECT_TRUE(klog_has(mark, "Unexpected continuation frame (len 4)"));

    mark = klog_mark();
    // With 50 of 104 bytes in, 54 are awaited and 60 arrive. The whole partial frame must go,
    // which rx_len at 0 confirms; otherwise later fragments would be joined to stale data.
    link->feed(whole, 50);
    link->feed(whole + 50, 60, ACL_CONT);
    KEXPECT_TRUE(klog_has(mark, "Fragment is too long (len 60, expected 54)"));
    KEXPECT_EQ(link->conn()->rx_len, 0u);

    mark = klog_mark();
    // A second start comes while 10 bytes are still missing. The unfinished frame is dropped, but
    // the new one is complete and must still be answered.
    link->feed(whole, 94);
    link->feed(whole, 104);
    KEXPECT_TRUE(klog_has(mark, "Unexpected start frame"));
    KEXPECT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_ECHO_RSP);

    mark = klog_mark();
    // The header declares 2 bytes of payload, so 6 bytes are expected in the fragment and 10 come.
    u8 longer[10] = {2, 0, 1, 0, 8, 1, 0, 0, 0, 0};
    link->feed(longer, 10);
    KEXPECT_TRUE(klog_has(mark, "Frame is too long (len 10, expected len 6)"));

    link->down();
    kfree(link);
}

// An incoming connection through configuration to data and back down.
KTEST_STAGE(KTEST_LATE, l2cap, incoming_basic_channel)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    link->features(L2CAP_FEAT_FIXED_CHAN | L2CAP_FEAT_ERTM | L2CAP_FEAT_STREAMING);
    l2cap_chan* listener = new_test_chan(&link->owner);
    listener->psm = listener->sport = cpu_to_le16(0x1001);
    listener->state = BT_LISTEN;
    // With a channel listening, the link layer is told to accept an incoming connection from this
    // peer.
    KEXPECT_EQ(l2cap_connect_ind(link->hdev, &link->hcon->dst), HCI_LM_ACCEPT);

    u8 req[4];
    put_unaligned_le16(0x1001, req);
    put_unaligned_le16(0x0050, req + 2);
    link->cmd(L2CAP_CONN_REQ, 7, req, 4);
    static sent_frame f;
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CONN_RSP);
    KEXPECT_EQ(f.ident(), 7);
    // The response gives our new CID first, 0x0040 being the lowest dynamic one, and then repeats
    // the peer's 0x0050.
    KEXPECT_EQ(f.u16_at(0), 0x0040);
    KEXPECT_EQ(f.u16_at(2), 0x0050);
    KEXPECT_EQ(f.u16_at(4), L2CAP_CR_SUCCESS);
    l2cap_chan* chan = link->owner.child;
    KASSERT_TRUE(chan != nullptr);
    KEXPECT_EQ(chan->state, BT_CONFIG);

    // Our request: basic mode said out loud to a peer that has ERTM.
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CONF_REQ);
    KEXPECT_EQ(f.u16_at(0), 0x0050);
    // Option type, length 9, mode 0 for basic, and eight zero bytes: 11 in all. They follow the 4
    // bytes of destination CID and flags in the request.
    const u8 rfc_basic[] = {L2CAP_CONF_RFC, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    KEXPECT_EQ(f.cmd_len(), 4 + sizeof(rfc_basic));
    KEXPECT_MEMEQ(f.data + 8, rfc_basic, sizeof(rfc_basic));
    // Kept now because f is overwritten by the next answer, and the peer's response must carry
    // this identifier to be matched to our request.
    u8 our_ident = f.ident();

    // The peer's request with MTU 200.
    u8 conf[8] = {0x40, 0, 0, 0, L2CAP_CONF_MTU, 2, 200, 0};
    link->cmd(L2CAP_CONF_REQ, 8, conf, sizeof(conf));
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CONF_RSP);
    KEXPECT_EQ(f.u16_at(0), 0x0050);
    KEXPECT_EQ(f.u16_at(4), L2CAP_CONF_SUCCESS);
    KEXPECT_EQ(chan->omtu, 200);
    // Only the peer's direction is configured so far. The channel becomes ready once our own
    // request has been answered too.
    KEXPECT_EQ(link->owner.ready, 0);

    // CID 0x0040, no flags and result 0: the peer accepts our request as it stands, which
    // completes the second direction.
    u8 rsp[6] = {0x40, 0, 0, 0, 0, 0};
    link->cmd(L2CAP_CONF_RSP, our_ident, rsp, sizeof(rsp));
    KEXPECT_EQ(link->owner.ready, 1);
    KEXPECT_EQ(chan->state, BT_CONNECTED);
    KEXPECT_EQ(chan->fcs, L2CAP_FCS_NONE);

    // Data both ways; a payload above the incoming MTU is dropped.
    static u8 payload[673];
    // Of the three frames that follow only the first is delivered: 673 bytes is one more than the
    // incoming MTU of 672, and CID 0x0041 has no channel.
    memset(payload, 0x5a, sizeof(payload));
    link->frame(0x0040, payload, 10);
    link->frame(0x0040, payload, 673);
    link->frame(0x0041, payload, 10);
    KEXPECT_EQ(skb_queue_len(&link->owner.rxq), 1u);
    sk_buff* skb = skb_dequeue(&link->owner.rxq);
    if (skb) {
        KEXPECT_EQ(skb->len, 10u);
        kfree_skb(skb);
    }
    // The payload lies in kernel memory, while the send path copies from an iovec as if from user
    // space. Without the wider address limit the copy would be refused, so it is raised just for
    // the sends and then restored.
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    // One byte more than the MTU of 200 that the peer asked for, so the send must fail before
    // anything goes out.
    iovec iov = {payload, 201};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The send works on the channel's state and expects its caller to hold the channel lock.
    l2cap_chan_lock(chan);
    KEXPECT_EQ(l2cap_chan_send(chan, &msg, 201, 0), -EMSGSIZE);
    iov = {payload, 150};
    KEXPECT_EQ(l2cap_chan_send(chan, &msg, 150, 0), 150);
    l2cap_chan_unlock(chan);
    set_fs(fs);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.cid, 0x0050);
    KEXPECT_EQ(f.len, 150);

    // The peer ends it.
    u8 disc[4] = {0x40, 0, 0x50, 0};
    // The disconnection takes the channel off the link and drops the link's reference. This extra
    // one keeps the record valid for the look at chan->conn below.
    l2cap_chan_hold(chan);
    link->cmd(L2CAP_DISCONN_REQ, 9, disc, sizeof(disc));
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_DISCONN_RSP);
    KEXPECT_EQ(f.u16_at(0), 0x0040);
    KEXPECT_EQ(f.u16_at(2), 0x0050);
    KEXPECT_EQ(link->owner.teardown_err, ECONNRESET);
    KEXPECT_EQ(link->owner.closed, 1);
    KEXPECT_TRUE(chan->conn == nullptr);
    l2cap_chan_put(chan);
    l2cap_chan_put(chan);
    release_listener(listener);
    link->down();
    kfree(link);
}

// Here the peer's features are not supplied in advance. The request can be answered only as
// pending until the information exchange has finished, and the real answer follows later.
KTEST_STAGE(KTEST_LATE, l2cap, connection_waits_for_features)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    l2cap_chan* listener = new_test_chan(&link->owner);
    listener->psm = listener->sport = cpu_to_le16(0x1001);
    listener->state = BT_LISTEN;
    u8 req[4];
    put_unaligned_le16(0x1001, req);
    put_unaligned_le16(0x0050, req + 2);
    link->cmd(L2CAP_CONN_REQ, 7, req, 4);
    static sent_frame f;
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CONN_RSP);
    KEXPECT_EQ(f.u16_at(4), L2CAP_CR_PEND);
    KEXPECT_EQ(f.u16_at(6), L2CAP_CS_NO_INFO);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_INFO_REQ);
    KEXPECT_EQ(f.u16_at(0), L2CAP_IT_FEAT_MASK);
    // Saved because the refusal of the second connection is read into the same f before the
    // information response is sent.
    u8 info_ident = f.ident();

    // A second connection from the same peer CID is refused for resources.
    link->cmd(L2CAP_CONN_REQ, 8, req, 4);
    KASSERT_TRUE(link->sent(&f));
    // CID 0x0050 already belongs to the pending connection, so accepting it again would leave two
    // channels on the link with the same peer CID.
    KEXPECT_EQ(f.u16_at(4), L2CAP_CR_NO_MEM);

    // The peer answers with ERTM and fixed channels: the map is asked for,
    // then the pending connection is accepted.
    u8 rsp[8] = {2, 0, 0, 0, 0x88, 0, 0, 0};
    link->cmd(L2CAP_INFO_RSP, info_ident, rsp, sizeof(rsp));
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_INFO_REQ);
    KEXPECT_EQ(f.u16_at(0), L2CAP_IT_FIXED_CHAN);
    u8 fixed[12] = {3, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
    link->cmd(L2CAP_INFO_RSP, f.ident(), fixed, sizeof(fixed));
    KEXPECT_EQ(link->conn()->feat_mask, 0x88u);
    KEXPECT_EQ(link->conn()->fixed_chan_mask, 0x02);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CONN_RSP);
    // The late acceptance carries the identifier of the first request, 7, although other commands
    // have passed in between; the peer matches it by that number.
    KEXPECT_EQ(f.ident(), 7);
    KEXPECT_EQ(f.u16_at(4), L2CAP_CR_SUCCESS);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_CONF_REQ);
    finish(link, listener);
}

// The peer's configuration request against an incoming channel.
struct conf_case {
    const char* what;
    // Options as they go on the air: type, length, then a little-endian value, so 0xa0, 2 is 672.
    u8 opts[40];
    u8 opts_len;
    // The value 0xffff lies outside the result codes used in the table and serves only as a marker
    // for the loop.
    u16 result;         // 0xffff: a disconnection request instead
    u8 answer[16];      // options of our answer
    u8 answer_len;
};

// An MTU of 48 is taken, while 47 is refused with 672 offered instead. An unknown type is named in
// the answer unless its top bit marks it as a hint: 0x20 is refused, 0xa0 skipped. A flush
// time-out claiming 9 bytes with 1 present ends the parsing, and the MTU before it still counts.
// The refused ERTM option returns with only its mode byte changed, from 3 to 0.
constexpr conf_case kConfCases[] = {
    {"mtu 48", {L2CAP_CONF_MTU, 2, 48, 0}, 4, L2CAP_CONF_SUCCESS, {L2CAP_CONF_MTU, 2, 48, 0}, 4},
    {"mtu 47", {L2CAP_CONF_MTU, 2, 47, 0}, 4, L2CAP_CONF_UNACCEPT, {L2CAP_CONF_MTU, 2, 0xa0, 2}, 4},
    {"no options", {}, 0, L2CAP_CONF_SUCCESS, {L2CAP_CONF_MTU, 2, 0xa0, 2}, 4},
    {"unknown option", {0x20, 1, 0}, 3, L2CAP_CONF_UNKNOWN, {0x20}, 1},
    {"unknown hint", {0xa0, 1, 0, L2CAP_CONF_MTU, 2, 100, 0}, 7, L2CAP_CONF_SUCCESS, {L2CAP_CONF_MTU, 2, 100, 0}, 4},
    {"option past the end", {L2CAP_CONF_MTU, 2, 100, 0, L2CAP_CONF_FLUSH_TO, 9, 1}, 7, L2CAP_CONF_SUCCESS,
     {L2CAP_CONF_MTU, 2, 100, 0}, 4},
    {"ertm from a basic side", {L2CAP_CONF_RFC, 9, 3, 10, 3, 0xd0, 7, 0xe0, 0x2e, 0xf5, 3}, 11, L2CAP_CONF_UNACCEPT,
     {L2CAP_CONF_RFC, 9, 0, 10, 3, 0xd0, 7, 0xe0, 0x2e, 0xf5, 3}, 11},
    {"extended window without high speed", {L2CAP_CONF_EWS, 2, 100, 0}, 4, 0xffff, {}, 0},
};

// Uses a new link and channel for each case, since accepted options change the channel's settings
// and would affect the next case.
KTEST_STAGE(KTEST_LATE, l2cap, configuration_requests)
{
    for (const conf_case& c : kConfCases) {
        test_link* link = alloc_link();
        KASSERT_TRUE(link->up());
        l2cap_chan* listener;
        l2cap_chan* chan = incoming_chan(link, &listener);
        KASSERT_TRUE(chan != nullptr);
        // Our CID 0x0040 and flags 0, meaning that no further part follows; the options of the
        // case go in behind them.
        u8 req[64] = {0x40, 0, 0, 0};
        memcpy(req + 4, c.opts, c.opts_len);
        link->cmd(L2CAP_CONF_REQ, 20, req, 4 + c.opts_len);
        static sent_frame f;
        bool got = link->sent(&f);
        KEXPECT_TRUE(got);
        if (got && c.result == 0xffff) {
            KEXPECT_EQ(f.code(), L2CAP_DISCONN_REQ);
        } else if (got) {
            KEXPECT_EQ(f.code(), L2CAP_CONF_RSP);
            KEXPECT_EQ(f.ident(), 20);
            // A configuration response has 6 bytes, CID, flags and result, before its options,
            // which therefore start at byte 10 of the frame. The length is checked before the
            // contents, so an answer of the wrong size is never compared.
            if (!KEXPECT_EQ(f.u16_at(4), c.result) || !KEXPECT_EQ(f.cmd_len(), 6 + c.answer_len) ||
                !KEXPECT_MEMEQ(f.data + 10, c.answer, c.answer_len))
                ktest_fail(__ktest, __FILE__, __LINE__, "case %s", c.what);
        }
        finish(link, listener);
    }
}

// A peer may split its options over several requests by setting the continuation flag. The parts
// are gathered in a buffer of the channel, and parsing waits for the last one.
KTEST_STAGE(KTEST_LATE, l2cap, configuration_continuation_and_overflow)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    l2cap_chan* listener;
    l2cap_chan* chan = incoming_chan(link, &listener);
    KASSERT_TRUE(chan != nullptr);
    // Three parts of 20 option bytes: two empty answers, then the whole.
    u8 req[64] = {0x40, 0, 1, 0};
    // Five options of 4 bytes each fill the 20 bytes. The hint bit lets the receiver pass over
    // them, so the parts take up space without changing the settings.
    for (int i = 0; i < 5; i++) {
        u8* o = req + 4 + i * 4;
        o[0] = L2CAP_CONF_QOS | L2CAP_CONF_HINT;
        o[1] = 2;
        o[2] = o[3] = 0;
    }
    static sent_frame f;
    for (int part = 0; part < 3; part++) {
        req[2] = part < 2 ? 1 : 0;
        link->cmd(L2CAP_CONF_REQ, 30 + part, req, 24);
        KASSERT_TRUE(link->sent(&f));
        KEXPECT_EQ(f.code(), L2CAP_CONF_RSP);
        KEXPECT_EQ(f.u16_at(4), L2CAP_CONF_SUCCESS);
        // A part with more to come gets the bare 6 bytes. The last is answered after parsing all
        // 60 bytes, with the 4-byte MTU option added.
        KEXPECT_EQ(f.cmd_len(), part < 2 ? 6 : 10);
    }
    // 44 bytes kept, then 21 more would make 65.
    req[2] = 1;
    // The complete request above has emptied the buffer, so these two parts bring it to 40 bytes.
    // Another 25 would make 65, where 60 fitted before.
    link->cmd(L2CAP_CONF_REQ, 40, req, 4 + 20);
    link->cmd(L2CAP_CONF_REQ, 41, req, 4 + 20);
    // Throws away the two empty answers, so that the next frame read is the one for the part that
    // is too long.
    link->drain();
    req[2] = 0;
    link->cmd(L2CAP_CONF_REQ, 42, req, 4 + 25);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.u16_at(4), L2CAP_CONF_REJECT);
    // The refused part must not have been added, not even in part.
    KEXPECT_EQ(chan->conf_len, 40);
    finish(link, listener);
}

// Covers the two number spaces handed out by the kernel: PSMs, shared by the whole system, and
// CIDs, which belong to one link.
KTEST_STAGE(KTEST_LATE, l2cap, dynamic_psm_and_cid)
{
    l2cap_chan* chans[129] = {};
    int n = 0;
    for (; n < 129; n++) {
        chans[n] = l2cap_chan_create();
        if (!chans[n])
            break;
        // PSM 0 asks for any free dynamic one. Valid PSMs have an odd low byte, hence the step of
        // 2: the 128 values run from 0x1001 to 0x10ff, and the 129th request finds none left.
        int err = l2cap_add_psm(chans[n], BDADDR_ANY, 0);
        if (n < 128) {
            KEXPECT_EQ(err, 0);
            KEXPECT_EQ(le16_to_cpu(chans[n]->psm), 0x1001 + 2 * n);
        } else {
            KEXPECT_EQ(err, -EINVAL);
        }
    }
    // Asking by name for a PSM in use gives a different error from running out. The last channel
    // still has no PSM, because its own request has just failed.
    KEXPECT_EQ(l2cap_add_psm(chans[128], BDADDR_ANY, cpu_to_le16(0x1001)), -EADDRINUSE);
    for (int i = 0; i < n; i++)
        l2cap_chan_put(chans[i]);

    // CIDs: the lowest free one from 0x0040.
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    test_owner o = {};
    l2cap_chan* a = new_test_chan(&o);
    l2cap_chan* b = new_test_chan(&o);
    l2cap_chan* c = new_test_chan(&o);
    l2cap_chan_add(link->conn(), a);
    l2cap_chan_add(link->conn(), b);
    KEXPECT_EQ(a->scid, 0x0040);
    KEXPECT_EQ(b->scid, 0x0041);
    // A channel is removed from its link with its lock held. Removing a frees 0x0040 while b keeps
    // 0x0041, so c must fill the gap rather than get 0x0042.
    l2cap_chan_lock(a);
    l2cap_chan_del(a, 0);
    l2cap_chan_unlock(a);
    l2cap_chan_add(link->conn(), c);
    KEXPECT_EQ(c->scid, 0x0040);
    // The link lets go of b and c first; the puts after it drop the references the test has held
    // since it created the channels.
    link->down();
    l2cap_chan_put(a);
    l2cap_chan_put(b);
    l2cap_chan_put(c);
    kfree(link);
}

KTEST_STAGE(KTEST_LATE, l2cap, le_parameter_update)
{
    // The interval counts in 1.25 ms and mult in 10 ms, so mult 400 equals 3200 interval units. A
    // max of 3200 leaves no room below the time-out and is rejected. With max 800 the time-out
    // spans 3200 / 800 = 4 intervals, so at most 4 - 1 = 3 may be skipped: latency 3 passes, 4
    // does not.
    struct {
        bool master;
        u16 min, max, latency, mult;
        int answer;  // result, or -1 for a command reject
    } cases[] = {
        {true, 6, 3200, 0, 400, L2CAP_CONN_PARAM_REJECTED},
        {true, 6, 800, 0, 400, L2CAP_CONN_PARAM_ACCEPTED},
        {true, 800, 6, 0, 400, L2CAP_CONN_PARAM_REJECTED},
        {true, 6, 800, 500, 400, L2CAP_CONN_PARAM_REJECTED},
        {true, 6, 800, 3, 400, L2CAP_CONN_PARAM_ACCEPTED},
        {true, 6, 800, 4, 400, L2CAP_CONN_PARAM_REJECTED},
        {false, 6, 800, 0, 400, -1},
    };
    for (auto& c : cases) {
        test_link* link = alloc_link();
        KASSERT_TRUE(link->up(LE_LINK, 27));
        // Only the master decides on connection parameters. The last case leaves the bit unset,
        // and the request is then rejected as a command instead of being answered with a result.
        if (c.master)
            link->hcon->link_mode |= HCI_LM_MASTER;
        u8 p[8];
        put_unaligned_le16(c.min, p);
        put_unaligned_le16(c.max, p + 2);
        put_unaligned_le16(c.latency, p + 4);
        put_unaligned_le16(c.mult, p + 6);
        link->cmd(L2CAP_CONN_PARAM_UPDATE_REQ, 3, p, 8, L2CAP_CID_LE_SIGNALING);
        static sent_frame f;
        KASSERT_TRUE(link->sent(&f));
        KEXPECT_EQ(f.cid, L2CAP_CID_LE_SIGNALING);
        if (c.answer < 0) {
            KEXPECT_EQ(f.code(), L2CAP_COMMAND_REJ);
        } else {
            KEXPECT_EQ(f.code(), L2CAP_CONN_PARAM_UPDATE_RSP);
            KEXPECT_EQ(f.u16_at(0), c.answer);
            // Accepting must also act: one command to the controller is queued to change the
            // connection. A rejected request must queue none.
            KEXPECT_EQ(skb_queue_len(&link->hdev->cmd_q), c.answer == L2CAP_CONN_PARAM_ACCEPTED ? 1u : 0u);
        }
        link->down();
        kfree(link);
    }
}

KTEST_STAGE(KTEST_LATE, l2cap, ertm_selective_reject)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    l2cap_chan* chan = ertm_chan(link);
    KASSERT_TRUE(chan != nullptr);
    u8 p[4] = {0, 0, 0, 0};
    // The first payload byte repeats the sequence number, so that the order of delivery can be
    // checked at the end.
    for (u16 s = 0; s < 3; s++) {
        p[0] = (u8)s;
        ertm_frame(link, 0x0040, iframe(s, 0), p, 4);
    }
    KEXPECT_EQ(skb_queue_len(&link->owner.rxq), 3u);
    link->drain();

    // 5 while 3 is expected: SREJs for 3 and 4, then 3 and 4 deliver 3, 4, 5.
    p[0] = 5;
    ertm_frame(link, 0x0040, iframe(5, 0), p, 4);
    // Frame 5 is held back in this state: it may be delivered only after the two missing frames
    // before it.
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_SREJ_SENT);
    static sent_frame f;
    for (u16 want = 3; want <= 4; want++) {
        KASSERT_TRUE(link->sent(&f));
        // In the 16-bit control field, bit 0 marks a supervisory frame and bits 2 and 3 its
        // function; all three set make an SREJ (0x0d). Bits 8 to 13 hold the sequence number asked
        // for.
        u16 ctl = get_unaligned_le16(f.data);
        KEXPECT_EQ(ctl & 0x0d, 0x0d);
        KEXPECT_EQ((ctl >> 8) & 0x3f, want);
    }
    p[0] = 3;
    ertm_frame(link, 0x0040, iframe(3, 0), p, 4);
    p[0] = 4;
    ertm_frame(link, 0x0040, iframe(4, 0), p, 4);
    KEXPECT_EQ(chan->rx_state, L2CAP_RX_STATE_RECV);
    // Everything up to 5 has been handed over, so the next frame to deliver is 6. A value of 4 or
    // 5 would mean that a held frame was left behind.
    KEXPECT_EQ(chan->buffer_seq, 6);
    KEXPECT_EQ(skb_queue_len(&link->owner.rxq), 6u);
    for (int want = 0; want < 6; want++) {
        sk_buff* skb = skb_dequeue(&link->owner.rxq);
        if (skb) {
            KEXPECT_EQ(skb->data[0], (u8)want);
            kfree_skb(skb);
        }
    }

    // A bad FCS is dropped without a word; a duplicate is discarded.
    u64 before = skb_queue_len(&link->owner.rxq);
    ertm_frame(link, 0x0040, iframe(6, 0), p, 4, true);
    ertm_frame(link, 0x0040, iframe(2, 0), p, 4);
    KEXPECT_EQ((u64)skb_queue_len(&link->owner.rxq), before);
    // Neither a damaged frame nor a repeated one is a protocol error, so the channel must stay up.
    KEXPECT_EQ(chan->state, BT_CONNECTED);
    ertm_done(link, chan);
}

// Each of these frames breaks the protocol in a way that cannot be repaired, and the channel must
// answer with a disconnection request. Nothing has been sent by us, so an SREJ asking for 0 or an
// acknowledgement up to 5 refers to frames that do not exist.
KTEST_STAGE(KTEST_LATE, l2cap, ertm_protocol_errors_disconnect)
{
    struct {
        const char* what;
        u16 control;
        u8 len;
        const char* log;
    } cases[] = {
        {"trailing bytes", sframe(L2CAP_SUPER_RR, 0), 2, "Trailing bytes: 2 in sframe"},
        {"txseq outside the window", iframe(63, 0), 0, nullptr},
        {"SREJ of next send sequence", sframe(L2CAP_SUPER_SREJ, 0), 0, nullptr},
        {"reqseq beyond what was sent", sframe(L2CAP_SUPER_RR, 5), 0, nullptr},
    };
    for (auto& c : cases) {
        test_link* link = alloc_link();
        KASSERT_TRUE(link->up());
        l2cap_chan* chan = ertm_chan(link);
        KASSERT_TRUE(chan != nullptr);
        // Taken anew for each case, so that a message logged by an earlier one cannot satisfy the
        // search.
        u64 mark = klog_mark();
        u8 p[2] = {1, 2};
        ertm_frame(link, 0x0040, c.control, p, c.len);
        static sent_frame f;
        bool got = link->sent(&f);
        if (!KEXPECT_TRUE(got) || !KEXPECT_EQ(f.code(), L2CAP_DISCONN_REQ) || !KEXPECT_EQ(chan->state, BT_DISCONN))
            ktest_fail(__ktest, __FILE__, __LINE__, "case %s", c.what);
        if (c.log)
            KEXPECT_TRUE(klog_has(mark, c.log));
        ertm_done(link, chan);
    }

    // With window 20 of 64, a frame 20 or more ahead is ignored.
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    l2cap_chan* chan = ertm_chan(link, 20);
    KASSERT_TRUE(chan != nullptr);
    u8 p[2] = {1, 2};
    // A window of 20 covers 0 to 19, which makes 20 the first number outside it. Unlike frame 63
    // in the table above, it must draw no answer and leave the channel connected.
    ertm_frame(link, 0x0040, iframe(20, 0), p, 2);
    KEXPECT_EQ(link->pending(), 0);
    KEXPECT_EQ(chan->state, BT_CONNECTED);
    ertm_done(link, chan);
}

KTEST_STAGE(KTEST_LATE, l2cap, ertm_segments_and_retransmits)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    // The last argument limits how often one frame may be transmitted; the REJs further down run
    // into it.
    l2cap_chan* chan = ertm_chan(link, 63, 3);
    KASSERT_TRUE(chan != nullptr);
    chan->fcs = L2CAP_FCS_CRC16;
    static u8 sdu[3000];
    for (int i = 0; i < 3000; i++)
        sdu[i] = (u8)(i * 13);
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    iovec iov = {sdu, sizeof(sdu)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    l2cap_chan_lock(chan);
    KEXPECT_EQ(l2cap_chan_send(chan, &msg, sizeof(sdu), 0), 3000);
    l2cap_chan_unlock(chan);
    set_fs(fs);

    // Start, continue and end: 1007 + 1009 + 984 data bytes.
    static const struct {
        u8 sar;
        u16 data;
    } want[] = {{L2CAP_SAR_START, 1007}, {L2CAP_SAR_CONTINUE, 1009}, {L2CAP_SAR_END, 984}};
    static sent_frame f, first;
    for (u16 i = 0; i < 3; i++) {
        KASSERT_TRUE(link->sent(&f));
        // In an information frame the top two bits tell the segment's place in the SDU, and bits 1
        // to 6 hold its sequence number.
        u16 ctl = get_unaligned_le16(f.data);
        KEXPECT_EQ(ctl >> 14, want[i].sar);
        KEXPECT_EQ((ctl >> 1) & 0x3f, i);
        // Two bytes of control field, and in the first segment two more for the length of the
        // whole SDU. That is why it holds 1007 data bytes against 1009 in the next: with the
        // 2-byte FCS both come to 1013.
        int hdr = 2 + (i == 0 ? 2 : 0);
        KEXPECT_EQ(f.len, hdr + want[i].data + 2);
        // The FCS covers the L2CAP header too, which the recorder has split off. It is put back in
        // front, and the sum runs over 4 + f.len - 2 bytes, all but the FCS itself.
        static u8 full[1100];
        put_unaligned_le16(f.len, full);
        put_unaligned_le16(f.cid, full + 2);
        memcpy(full + 4, f.data, f.len);
        KEXPECT_EQ(crc16(0, full, f.len + 2), get_unaligned_le16(f.data + f.len - 2));
        if (i == 0)
            first = f;
    }
    KEXPECT_EQ(chan->unacked_frames, 3);

    // REJ of 0 resends all three; the resent first frame has the same
    // length and a valid FCS.
    ertm_frame(link, 0x0040, sframe(L2CAP_SUPER_REJ, 0), nullptr, 0);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.len, first.len);
    // The control field at the start and the FCS at the end are left out, 2 bytes each, because a
    // resent frame may carry a new acknowledgement and with it a new FCS.
    KEXPECT_MEMEQ(f.data + 2, first.data + 2, first.len - 4);
    static u8 full[1100];
    put_unaligned_le16(f.len, full);
    put_unaligned_le16(f.cid, full + 2);
    memcpy(full + 4, f.data, f.len);
    KEXPECT_EQ(crc16(0, full, f.len + 2), get_unaligned_le16(f.data + f.len - 2));
    link->drain();

    // Two more REJs bring frame 0 to its third transmission; the fourth
    // is one too many.
    ertm_frame(link, 0x0040, sframe(L2CAP_SUPER_REJ, 0), nullptr, 0);
    link->drain();
    // Frame 0 has now been sent once and resent for two REJs, which makes three transmissions,
    // just the limit.
    KEXPECT_EQ(chan->state, BT_CONNECTED);
    ertm_frame(link, 0x0040, sframe(L2CAP_SUPER_REJ, 0), nullptr, 0);
    KASSERT_TRUE(link->sent(&f));
    KEXPECT_EQ(f.code(), L2CAP_DISCONN_REQ);

    // Acknowledged frames leave the queue.
    test_link* link2 = alloc_link();
    // The first channel is being disconnected by now, so acknowledgement is tested on a channel of
    // its own.
    KASSERT_TRUE(link2->up());
    l2cap_chan* chan2 = ertm_chan(link2);
    KASSERT_TRUE(chan2 != nullptr);
    set_fs(KERNEL_DS);
    iov = {sdu, 100};
    l2cap_chan_lock(chan2);
    KEXPECT_EQ(l2cap_chan_send(chan2, &msg, 100, 0), 100);
    // The iovec is filled in again before each send, so that none depends on what the previous one
    // left in it.
    iov = {sdu, 100};
    KEXPECT_EQ(l2cap_chan_send(chan2, &msg, 100, 0), 100);
    l2cap_chan_unlock(chan2);
    set_fs(fs);
    KEXPECT_EQ(chan2->unacked_frames, 2);
    // An RR names the next frame its sender expects: 2 acknowledges frames 0 and 1 together.
    ertm_frame(link2, 0x0040, sframe(L2CAP_SUPER_RR, 2), nullptr, 0);
    KEXPECT_EQ(chan2->unacked_frames, 0);
    KEXPECT_EQ(skb_queue_len(&chan2->tx_q), 0u);
    // A peer that takes PDUs of 2 bytes at most cannot be sent a segmented
    // SDU; one that fits goes out whole.
    chan2->remote_mps = 2;
    set_fs(KERNEL_DS);
    l2cap_chan_lock(chan2);
    iov = {sdu, 100};
    // The SDU length in a first segment would alone use up the 2 bytes, leaving no room for data.
    // The send must fail instead of producing empty segments without end.
    KEXPECT_EQ(l2cap_chan_send(chan2, &msg, 100, 0), -EMSGSIZE);
    iov = {sdu, 2};
    KEXPECT_EQ(l2cap_chan_send(chan2, &msg, 2, 0), 2);
    l2cap_chan_unlock(chan2);
    set_fs(fs);
    ertm_done(link2, chan2);
    ertm_done(link, chan);
}

// With a window of 10, three quarters are 7.5, rounded down to 7. Six frames pass in silence and
// the seventh draws the acknowledgement, before the sender runs out of window.
KTEST_STAGE(KTEST_LATE, l2cap, ertm_acknowledges_at_three_quarters)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    l2cap_chan* chan = ertm_chan(link, 10);
    KASSERT_TRUE(chan != nullptr);
    u8 p[1] = {0};
    for (u16 s = 0; s < 6; s++)
        ertm_frame(link, 0x0040, iframe(s, 0), p, 1);
    KEXPECT_EQ(link->pending(), 0);
    ertm_frame(link, 0x0040, iframe(6, 0), p, 1);
    static sent_frame f;
    KASSERT_TRUE(link->sent(&f));
    u16 ctl = get_unaligned_le16(f.data);
    // A supervisory frame with function 0 is an RR, and its number 7 confirms frames 0 to 6.
    KEXPECT_EQ(ctl & 0x0f, 0x01);
    KEXPECT_EQ((ctl >> 8) & 0x3f, 7);
    ertm_done(link, chan);
}

KTEST_STAGE(KTEST_LATE, l2cap, streaming_drops_gaps)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    l2cap_chan* chan = ertm_chan(link);
    KASSERT_TRUE(chan != nullptr);
    // The helper sets the channel up for ERTM. That state is released here, before the mode is
    // changed under it.
    l2cap_ertm_cleanup(chan);
    chan->mode = L2CAP_MODE_STREAMING;
    u8 p[1] = {0};
    ertm_frame(link, 0x0040, iframe(0, 0), p, 1);
    // Frame 1 is missing. Streaming mode does not ask for it: frame 2, out of sequence, is
    // dropped, and 3 is in order again, so 0 and 3 are delivered and nothing is sent back.
    ertm_frame(link, 0x0040, iframe(2, 0), p, 1);
    ertm_frame(link, 0x0040, iframe(3, 0), p, 1);
    KEXPECT_EQ(skb_queue_len(&link->owner.rxq), 2u);
    KEXPECT_EQ(link->pending(), 0);
    // The ERTM state is already gone, and as a basic channel this one has none for the teardown to
    // release a second time.
    chan->mode = L2CAP_MODE_BASIC;
    ertm_done(link, chan);
}

// Mutated frames from a hostile peer, on a link with a listener, a
// configuring channel and a connected ERTM channel: whatever arrives, the
// kernel answers or drops it and keeps its records whole.
KTEST_STAGE(KTEST_LATE, l2cap, hostile_frames)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    l2cap_chan* listener;
    l2cap_chan* chan = incoming_chan(link, &listener, L2CAP_FEAT_FIXED_CHAN | L2CAP_FEAT_ERTM | L2CAP_FEAT_FCS);
    KASSERT_TRUE(chan != nullptr);
    l2cap_chan* ertm = ertm_chan(link);
    KASSERT_TRUE(ertm != nullptr);
    // A mutated frame may well disconnect the channel. The reference keeps the record readable for
    // the check after the loop.
    l2cap_chan_hold(chan);
    // Valid commands aimed at the two channels, 0x0040 and 0x0041, so that a few changed bits
    // still get past the first checks and reach the code behind them.
    static const u8 seeds[][12] = {
        {L2CAP_CONN_REQ, 1, 4, 0, 0x01, 0x10, 0x60, 0},
        {L2CAP_CONF_REQ, 1, 8, 0, 0x40, 0, 0, 0, L2CAP_CONF_MTU, 2, 0, 1},
        {L2CAP_CONF_RSP, 1, 6, 0, 0x40, 0, 0, 0, 1, 0},
        {L2CAP_INFO_RSP, 1, 8, 0, 2, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
        {L2CAP_DISCONN_REQ, 1, 4, 0, 0x41, 0, 0x70, 0},
        {L2CAP_CONN_RSP, 1, 8, 0, 0x41, 0, 0x40, 0, 0, 0, 0, 0},
        {L2CAP_COMMAND_REJ, 1, 2, 0, 0, 0},
        {L2CAP_ECHO_REQ, 1, 2, 0, 1, 2},
    };
    static const u16 cids[] = {L2CAP_CID_SIGNALING, L2CAP_CID_SIGNALING, 0x0040, 0x0041, L2CAP_CID_CONN_LESS,
                               L2CAP_CID_LE_DATA, L2CAP_CID_SMP, L2CAP_CID_A2MP, 0x0000};
    // A fixed start value makes each run send the same frames, so a failure can be repeated. It
    // must not be zero, because the shifts and XORs below would then return zero for ever.
    u32 x = 0x2545f491;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static u8 buf[80];
    for (int i = 0; i < 3000; i++) {
        const u8* seed = seeds[rnd() % 8];
        memcpy(buf, seed, 12);
        // Between 4 and 43 bytes. Below 12 the seed is cut short; above it the rest is random, and
        // either way it stays within the 80 bytes of buf.
        int len = 4 + (rnd() % 40);
        for (int k = 12; k < len; k++)
            buf[k] = (u8)rnd();
        // The loop counts down to 0 inclusive, so between one and four bits are flipped and no
        // frame goes out unmutated.
        for (int m = rnd() % 4; m >= 0; m--)
            buf[rnd() % len] ^= (u8)(1u << (rnd() % 8));
        u16 cid = cids[rnd() % 9];
        if (rnd() % 8 == 0) {
            // Raw fragments with arbitrary boundaries.
            u16 flags = rnd() % 4;
            // No header is added here: the first bytes of the command are taken for the L2CAP
            // length and CID, and the fragment may be empty or come in the middle of another
            // frame.
            link->feed(buf, rnd() % len, flags);
        } else {
            link->frame(cid, buf, len);
        }
        // Empties the output in every round, or the answers to 3000 frames would pile up.
        link->drain();
    }
    KEXPECT_EQ(link->pending(), 0);
    link->down();
    // Whether a frame closed the channel earlier or the link's end did it just now, neither record
    // may still point to the link.
    KEXPECT_TRUE(chan->conn == nullptr);
    KEXPECT_TRUE(ertm->conn == nullptr);
    l2cap_chan_put(chan);
    l2cap_chan_put(ertm);
    release_listener(listener);
    kfree(link);
}

// Sleepers queued on a mutex.
int mutex_waiters(mutex* lock)
{
    int n = 0;
    spin_lock(&lock->wait_lock);
    list_head* p;
    list_for_each(p, &lock->wait_list)
        n++;
    spin_unlock(&lock->wait_lock);
    return n;
}

bool wait_for_waiters(mutex* lock, int n)
{
    // Gives up after 200 sleeps of 10 ms, about two seconds, so a side that never arrives fails
    // the test instead of hanging it. The count is taken once more for the result.
    for (int i = 0; i < 200 && mutex_waiters(lock) < n; i++)
        schedule_timeout_uninterruptible(msecs_to_jiffies(10));
    return mutex_waiters(lock) >= n;
}

// Carries the link along with the work item; the handler is given only the work and gets back to
// this record with container_of.
struct link_teardown {
    work_struct work;
    test_link* link;
};

void teardown_link_work(work_struct* work)
{
    auto* t = container_of(work, link_teardown, work);
    l2cap_conn_del(t->link->hcon, ECONNABORTED);
}

// The channel timer runs while the link goes down: the link's record must
// outlive the timer's use of it, and the channel is closed once.
KTEST_STAGE(KTEST_LATE, l2cap, chan_timer_races_link_teardown)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link && link->up());
    l2cap_chan* chan = ertm_chan(link);
    KASSERT_TRUE(chan);
    // A queue of its own, because the teardown will block on the channel lock and must not hold up
    // the worker that has to run the channel timer.
    workqueue_struct* wq = create_singlethread_workqueue("l2cap-teardown");
    static link_teardown t;
    t.link = link;
    INIT_WORK(&t.work, teardown_link_work);

    l2cap_chan_lock(chan);
    // The teardown holds the link's channel list and waits for the channel.
    queue_work(wq, &t.work);
    // The timer is started only when the teardown is asleep on the channel lock, so the order of
    // the two is settled and not left to chance.
    bool teardown_waits = wait_for_waiters(&chan->lock, 1);
    // A delay of 0 runs the handler at once. A second waiter on the channel lock shows that it got
    // there while the teardown was holding the link's list.
    __set_chan_timer(chan, 0);
    bool timer_waits = wait_for_waiters(&chan->lock, 2);
    // Releases both sides. The teardown queued first, so the timer then finds a channel that has
    // already been closed.
    l2cap_chan_unlock(chan);
    // Both sides must have finished before the queue is destroyed and the channel's fields are
    // read without its lock.
    flush_workqueue(wq);
    flush_delayed_work(&chan->chan_timer);
    destroy_workqueue(wq);

    // The results of the two waits are checked only here, after the lock has been released and the
    // work has ended, so a failure leaves nothing blocked.
    KEXPECT_TRUE(teardown_waits);
    KEXPECT_TRUE(timer_waits);
    KEXPECT_TRUE(chan->conn == nullptr);
    KEXPECT_EQ(link->owner.closed, 1);
    // Just the test's own reference remains. A higher count would mean that the link or the timer
    // had kept one, and a lower count that one had been dropped twice.
    KEXPECT_EQ(atomic_read(&chan->refcnt), 1);
    ertm_done(link, chan);
}

} // namespace
