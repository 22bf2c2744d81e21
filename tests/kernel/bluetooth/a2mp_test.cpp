// The AMP manager on channel 3 of a test link: commands go in as ERTM
// I-frames, the manager's answers are read back from the link's queue.
#include "a2mp_fixture.h"

#include <net/bluetooth/a2mp.h>
#include <net/bluetooth/amp.h>
#include <net/bluetooth/hci_core.h>

#include <drelm/crc16.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

// Checks the reply to a peer's discover request against the two controllers that up() put on the
// list: the link's own as id 0 and the bare AMP record as id 1.
KTEST_STAGE(KTEST_LATE, a2mp, discover_lists_bredr_then_amp)
{
    static amp_link al;
    KASSERT_TRUE(al.up());
    // The length 6 covers the MTU 0x029e and two feature words. The top bit of 0x8000 says another
    // word follows, so the manager has to walk on to 0x0000 before it may answer.
    const u8 req[] = {A2MP_DISCOVER_REQ, 5, 6, 0, 0x9e, 0x02, 0x00, 0x80, 0x00, 0x00};
    al.send(req, sizeof(req));
    // The first frame on channel 3 brings the manager into being; up() alone does not.
    KASSERT_TRUE(al.link->hcon->amp_mgr != nullptr);
    static sent_frame f;
    KASSERT_TRUE(al.answer(&f));
    a2mp_answer a = parse(f);
    KEXPECT_EQ(a.code, A2MP_DISCOVER_RSP);
    KEXPECT_EQ(a.ident, 5);
    // MTU and feature mask take two bytes each, then each controller takes three: id, type,
    // status. Two controllers give 4 + 6 = 10. The AMP's status 0x03 is the amp_status set in
    // up().
    KASSERT_EQ(a.len, 4 + 2 * 3);
    KEXPECT_EQ(get_unaligned_le16(a.data), A2MP_DEFAULT_MTU);
    KEXPECT_EQ(get_unaligned_le16(a.data + 2), 0);
    const u8 want[] = {0, HCI_BREDR, 0x01, 1, HCI_AMP, 0x03};
    KEXPECT_EQ(memcmp(a.data + 4, want, sizeof(want)), 0);
    al.down();
}

// Each row: the frame the peer sends and the one answer expected
// (code, identifier, then the answer's leading data bytes).
struct a2mp_case {
    const char* what;
    u8 in[16];
    // Only this many bytes of in are sent, so a row can declare more in its length field than it
    // delivers: 9 declared against 1 present in the second row.
    int in_len;
    u8 code;
    u8 ident;
    u8 out[4];
    // Bytes of out to compare. The answer may be longer, since the test asks only for at least
    // this length.
    int out_len;
};

// AMP controller 1 exists and 7 and 9 do not, which separates the two disconnect rows: status 0x02
// for a missing link on 1, 0x01 for the missing controller 9. In the first row both commands share
// one frame, and only the second draws an answer.
const a2mp_case cases[] = {
    {"second command with identifier 0 rejected after the first",
     {A2MP_CHANGE_RSP, 3, 0, 0, A2MP_CHANGE_RSP, 0, 0, 0}, 8, A2MP_COMMAND_REJ, 0, {0, 0}, 2},
    {"length beyond the frame", {A2MP_GETINFO_REQ, 4, 9, 0, 0}, 5, A2MP_COMMAND_REJ, 4, {0, 0}, 2},
    {"unknown code", {0x42, 9, 0, 0}, 4, A2MP_COMMAND_REJ, 9, {0, 0}, 2},
    {"short discover request", {A2MP_DISCOVER_REQ, 2, 2, 0, 0x9e, 0x02}, 6, A2MP_COMMAND_REJ, 2, {0, 0}, 2},
    {"feature chain running past the command",
     {A2MP_DISCOVER_REQ, 8, 4, 0, 0x9e, 0x02, 0x00, 0x80}, 8, A2MP_COMMAND_REJ, 8, {0, 0}, 2},
    {"get info for the BR/EDR controller", {A2MP_GETINFO_REQ, 6, 1, 0, 0}, 5, A2MP_GETINFO_RSP, 6, {0, 0x01}, 2},
    {"get info for no controller", {A2MP_GETINFO_REQ, 6, 1, 0, 7}, 5, A2MP_GETINFO_RSP, 6, {7, 0x01}, 2},
    {"get info response with an error status",
     {A2MP_GETINFO_RSP, 11, 18, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16, A2MP_COMMAND_REJ, 11, {0, 0}, 2},
    {"get assoc for the BR/EDR controller", {A2MP_GETAMPASSOC_REQ, 12, 1, 0, 0}, 5, A2MP_GETAMPASSOC_RSP, 12, {0, 0x01}, 2},
    {"create physical link to no controller: ids swapped",
     {A2MP_CREATEPHYSLINK_REQ, 13, 2, 0, 2, 7}, 6, A2MP_CREATEPHYSLINK_RSP, 13, {7, 2, 0x01}, 3},
    {"disconnect a physical link that does not exist",
     {A2MP_DISCONNPHYSLINK_REQ, 14, 2, 0, 5, 1}, 6, A2MP_DISCONNPHYSLINK_RSP, 14, {1, 5, 0x02}, 3},
    {"disconnect on no controller", {A2MP_DISCONNPHYSLINK_REQ, 15, 2, 0, 5, 9}, 6, A2MP_DISCONNPHYSLINK_RSP, 15, {9, 5, 0x01}, 3},
};

KTEST_STAGE(KTEST_LATE, a2mp, commands_and_their_errors)
{
    static amp_link al;
    static sent_frame f;
    for (const a2mp_case& c : cases) {
        // Each row gets a new link and manager, with txseq back at 0, so no row depends on an
        // earlier one.
        KASSERT_TRUE(al.up());
        bool ok = true;
        al.send(c.in, c.in_len);
        // The &= does not short-circuit, so every check of a row runs before its name is printed.
        ok &= KEXPECT_TRUE(al.answer(&f));
        a2mp_answer a = parse(f);
        ok &= KEXPECT_EQ(a.code, c.code);
        ok &= KEXPECT_EQ(a.ident, c.ident);
        ok &= KEXPECT_GE(a.len, c.out_len);
        ok &= KEXPECT_EQ(memcmp(a.data, c.out, c.out_len), 0);
        // One answer only, and the channel stays up.
        ok &= KEXPECT_FALSE(al.answer(&f));
        ok &= KEXPECT_EQ(al.link->hcon->amp_mgr->a2mp_chan->state, BT_CONNECTED);
        if (!ok)
            printk("a2mp case failed: %s\n", c.what);
        al.down();
    }
}

KTEST_STAGE(KTEST_LATE, a2mp, discover_response_asks_for_each_amp)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up());
    const u8 rsp[] = {A2MP_DISCOVER_RSP, 1, 13, 0, 0x9e, 0x02, 0, 0,
                      0, HCI_BREDR, 1, 4, HCI_AMP, 1, 6, HCI_AMP, 1};
    al.send(rsp, sizeof(rsp));
    // Requests come in the order of the peer's list, and its BR/EDR entry 0 gets none.
    for (u8 id : {4, 6}) {
        KASSERT_TRUE(al.answer(&f));
        a2mp_answer a = parse(f);
        KEXPECT_EQ(a.code, A2MP_GETINFO_REQ);
        KEXPECT_NE(a.ident, 0);
        KEXPECT_EQ(a.len, 1);
        KEXPECT_EQ(a.data[0], id);
    }
    // The peer's controller 4 answers (twice): one record is kept and its
    // ASSOC asked for each time.
    const u8 info[] = {A2MP_GETINFO_RSP, 2, 18, 0, 4, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x40, 0};
    for (int i = 0; i < 2; i++) {
        al.send(info, sizeof(info));
        KASSERT_TRUE(al.answer(&f));
        a2mp_answer a = parse(f);
        KEXPECT_EQ(a.code, A2MP_GETAMPASSOC_REQ);
        KEXPECT_EQ(a.data[0], 4);
    }
    amp_mgr* mgr = al.link->hcon->amp_mgr;
    int records = 0;
    // Only id 4 is counted, so a record for controller 6 would not disturb the result.
    for (amp_ctrl* c : list_entries(&mgr->amp_ctrls, &amp_ctrl::list))
        records += c->id == 4;
    KEXPECT_EQ(records, 1);
    al.down();
}

KTEST_STAGE(KTEST_LATE, a2mp, discover_response_without_amp_falls_back)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up());
    l2cap_chan* chan = new_test_chan(&al.link->owner);
    chan->psm = cpu_to_le16(0x1001);
    // The channel must be on the connection and in BT_CONNECT before the response arrives, because
    // the fallback connects channels that are already waiting.
    l2cap_chan_add(al.link->conn(), chan);
    chan->state = BT_CONNECT;
    const u8 rsp[] = {A2MP_DISCOVER_RSP, 1, 10, 0, 0x9e, 0x02, 0, 0, 0, HCI_BREDR, 1, 1, HCI_BREDR, 1};
    al.send(rsp, sizeof(rsp));
    bool conn_req = false;
    while (al.link->sent(&f)) {
        // Two control bytes lead the frame, so the A2MP code is at data[2]; a set low bit in
        // data[0] marks an S-frame, which has none.
        KEXPECT_FALSE(f.cid == L2CAP_CID_A2MP && !(f.data[0] & 1) && f.data[2] == A2MP_COMMAND_REJ);
        if (f.cid == L2CAP_CID_SIGNALING && f.code() == L2CAP_CONN_REQ) {
            conn_req = true;
            KEXPECT_EQ(f.u16_at(0), 0x1001);
            KEXPECT_EQ(f.u16_at(2), chan->scid);
        }
    }
    KEXPECT_TRUE(conn_req);
    al.down();
    // The test's own reference kept chan valid through down(), so it is dropped last.
    l2cap_chan_put(chan);
}

KTEST_STAGE(KTEST_LATE, a2mp, get_assoc_collision)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up());
    const u8 disc[] = {A2MP_CHANGE_RSP, 1, 0, 0};
    al.send(disc, sizeof(disc));
    amp_mgr* mgr = al.link->hcon->amp_mgr;
    KASSERT_TRUE(mgr != nullptr);
    // Set by hand to look like a read of the local ASSOC already under way.
    set_bit(READ_LOC_AMP_ASSOC, &mgr->state);
    const u8 req[] = {A2MP_GETAMPASSOC_REQ, 7, 1, 0, 1};
    al.send(req, sizeof(req));
    KASSERT_TRUE(al.answer(&f));
    a2mp_answer a = parse(f);
    KEXPECT_EQ(a.code, A2MP_GETAMPASSOC_RSP);
    KEXPECT_EQ(a.ident, 7);
    KEXPECT_EQ(a.data[0], 1);
    KEXPECT_EQ(a.data[1], A2MP_STATUS_COLLISION_OCCURED);
    // The manager that asked first still waits for its answer.
    KEXPECT_TRUE(test_bit(READ_LOC_AMP_ASSOC, &mgr->state));
    // The bare AMP record will deliver no completion that could clear the bit.
    clear_bit(READ_LOC_AMP_ASSOC, &mgr->state);
    al.down();
}

KTEST_STAGE(KTEST_LATE, a2mp, next_ident_skips_zero)
{
    amp_mgr mgr = {};
    mgr.ident = 254;
    // From 254 the counter goes to 255; the next step would wrap to 0, an identifier the manager
    // itself rejects, so 1 is used.
    KEXPECT_EQ(__next_ident(&mgr), 255);
    KEXPECT_EQ(__next_ident(&mgr), 1);
}

} // namespace
