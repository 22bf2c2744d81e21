// High speed over a registered AMP controller that records its commands:
// the peer's ASSOC written in fragments, the AMP link key per BR/EDR key
// type, physical-link handles, and the initiator's and responder's whole
// A2MP exchange with the controller's completions and events fed back.
#include "a2mp_fixture.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr u8 kPeerAmp = 7;

u8 assoc_byte(unsigned i) { return u8(i * 7 + 3); }

bool assoc_matches(const u8* p, unsigned from, unsigned len)
{
    for (unsigned i = 0; i < len; i++)
        if (p[i] != assoc_byte(from + i))
            return false;
    return true;
}

// The manager of the link, made by any frame on channel 3.
amp_mgr* make_mgr(amp_link& al)
{
    const u8 nothing[] = {A2MP_CHANGE_RSP, 1, 0, 0};
    al.send(nothing, sizeof(nothing));
    return al.mgr();
}

void give_remote_assoc(amp_mgr* mgr, u8 id, u16 len)
{
    amp_ctrl* ctrl = amp_ctrl_add(mgr, id);
    ctrl->assoc = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    for (unsigned i = 0; i < len; i++)
        ctrl->assoc[i] = assoc_byte(i);
    ctrl->assoc_len = ctrl->assoc_rem_len = len;
}

struct frag {
    u16 len, so_far, rem;
};

struct assoc_case {
    u16 total;
    frag frags[3];
    int n;
};

const assoc_case assoc_cases[] = {
    {600, {{248, 0, 600}, {248, 248, 352}, {104, 496, 104}}, 3},
    {248, {{248, 0, 248}}, 1},
};

KTEST_STAGE(KTEST_LATE, amp, remote_assoc_written_in_fragments)
{
    static amp_link al;
    static sent_frame f;
    for (const assoc_case& c : assoc_cases) {
        KASSERT_TRUE(al.up(true));
        amp_mgr* mgr = make_mgr(al);
        KASSERT_TRUE(mgr);
        give_remote_assoc(mgr, kPeerAmp, c.total);
        hci_conn* hcon = phylink_add(al.amp, mgr, kPeerAmp, false);
        KASSERT_TRUE(hcon);
        u8 handle = u8(hcon->handle);
        // The peer's Create Physical Link Request waits for the writing.
        set_bit(WRITE_REMOTE_AMP_ASSOC, &mgr->state);
        mgr->ident = 0x21;
        amp_write_remote_assoc(al.amp, handle);
        for (int i = 0; i < c.n; i++) {
            KASSERT_EQ(al.commands(), i + 1);
            const amp_cmd& cmd = amp_sent[i];
            const frag& want = c.frags[i];
            KEXPECT_EQ(cmd.opcode, HCI_OP_WRITE_REMOTE_AMP_ASSOC);
            KEXPECT_EQ(cmd.plen, 5 + want.len);
            KEXPECT_EQ(cmd.param[0], handle);
            KEXPECT_EQ(get_unaligned_le16(cmd.param + 1), want.so_far);
            KEXPECT_EQ(get_unaligned_le16(cmd.param + 3), want.rem);
            KEXPECT_TRUE(assoc_matches(cmd.param + 5, want.so_far, want.len));
            KEXPECT_FALSE(al.answer(&f));
            const u8 done[] = {0, handle};
            al.complete(HCI_OP_WRITE_REMOTE_AMP_ASSOC, done, sizeof(done));
        }
        // Nothing left: no further write, the counters are ready for the
        // next time and the peer hears that the link is being made.
        KEXPECT_EQ(al.commands(), c.n);
        amp_ctrl* ctrl = amp_ctrl_lookup(mgr, kPeerAmp);
        KASSERT_TRUE(ctrl);
        KEXPECT_EQ(ctrl->assoc_rem_len, c.total);
        KEXPECT_EQ(ctrl->assoc_len_so_far, 0);
        amp_ctrl_put(ctrl);
        KASSERT_TRUE(al.answer(&f));
        a2mp_answer a = parse(f);
        KEXPECT_EQ(a.code, A2MP_CREATEPHYSLINK_RSP);
        KEXPECT_EQ(a.ident, 0x21);
        const u8 rsp[] = {u8(al.amp->id), kPeerAmp, A2MP_STATUS_SUCCESS};
        KEXPECT_EQ(a.len, 3);
        KEXPECT_EQ(memcmp(a.data, rsp, 3), 0);
        al.down();
    }
}

constexpr u8 kLinkKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// HMAC-SHA-256 over the link key twice, of "gamp"; and of "802b" keyed with
// that (computed outside the kernel).
constexpr u8 kGenericKey[32] = {0xbe, 0x10, 0xdb, 0x9a, 0xa4, 0xae, 0xe3, 0xa5, 0xbd, 0x5f, 0x40,
                                0x11, 0x29, 0xb3, 0xd3, 0x3a, 0xcd, 0xcd, 0x50, 0xbe, 0x1b, 0x4a,
                                0x81, 0xda, 0xe6, 0x62, 0x47, 0x27, 0x55, 0x7e, 0xfc, 0x54};
constexpr u8 kDedicatedKey[32] = {0x5b, 0x6f, 0x5e, 0x6a, 0xa7, 0xed, 0x06, 0x6a, 0x61, 0x2d, 0x4c,
                                  0x00, 0xd3, 0xc1, 0x13, 0x01, 0xf7, 0x09, 0x50, 0x7d, 0x99, 0x97,
                                  0xe2, 0x97, 0x00, 0x93, 0xaa, 0xa5, 0x0e, 0x21, 0xb8, 0x4b};

// The BR/EDR link as paired with kLinkKey of the given type.
void paired(amp_link& al, u8 key_type)
{
    hci_conn* bredr = al.link->hcon;
    hci_add_link_key(al.link->hdev, nullptr, 0, &bredr->dst, kLinkKey, key_type, 0);
    bredr->key_type = key_type;
}

struct key_case {
    const char* what;
    u8 key_type;
    bool ssp_unencrypted;
    const u8* key;  // null: refused, nothing sent
};

const key_case key_cases[] = {
    {"legacy combination key", HCI_LK_COMBINATION, false, nullptr},
    {"debug combination key", HCI_LK_DEBUG_COMBINATION, false, kGenericKey},
    {"authenticated combination key", HCI_LK_AUTH_COMBINATION, false, kDedicatedKey},
    {"simple pairing on an unencrypted link", HCI_LK_AUTH_COMBINATION, true, nullptr},
};

// The peer asks for a physical link: it is accepted with the key derived
// from the BR/EDR link key, or not at all.
KTEST_STAGE(KTEST_LATE, amp, physical_link_key_by_key_type)
{
    static amp_link al;
    for (const key_case& c : key_cases) {
        KASSERT_TRUE(al.up(true));
        bool ok = true;
        paired(al, c.key_type);
        if (c.ssp_unencrypted) {
            set_bit(HCI_SSP_ENABLED, &al.link->hdev->dev_flags);
            set_bit(HCI_CONN_SSP_ENABLED, &al.link->hcon->flags);
        }
        const u8 ids[] = {kPeerAmp, u8(al.amp->id)};
        static u8 assoc[10];
        al.command(A2MP_CREATEPHYSLINK_REQ, 9, ids, 2, assoc, sizeof(assoc));
        if (!c.key) {
            // Refused at once: no link, and no answer left owed.
            ok &= KEXPECT_EQ(al.commands(), 0);
            ok &= KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
            static sent_frame f;
            ok &= KEXPECT_TRUE(al.answer(&f));
            a2mp_answer a = parse(f);
            const u8 rsp[] = {u8(al.amp->id), kPeerAmp, A2MP_STATUS_UNABLE_START_LINK_CREATION};
            ok &= KEXPECT_EQ(a.code, A2MP_CREATEPHYSLINK_RSP);
            ok &= KEXPECT_EQ(a.ident, 9);
            ok &= KEXPECT_EQ(memcmp(a.data, rsp, 3), 0);
            ok &= KEXPECT_FALSE(test_bit(WRITE_REMOTE_AMP_ASSOC, &al.mgr()->state));
        } else {
            ok &= KEXPECT_EQ(al.commands(), 1);
            const amp_cmd& cmd = amp_sent[0];
            ok &= KEXPECT_EQ(cmd.opcode, HCI_OP_ACCEPT_PHY_LINK);
            ok &= KEXPECT_EQ(cmd.plen, 35);
            ok &= KEXPECT_EQ(cmd.param[0], 1);
            ok &= KEXPECT_EQ(cmd.param[1], 32);
            ok &= KEXPECT_EQ(cmd.param[2], c.key_type);
            ok &= KEXPECT_EQ(memcmp(cmd.param + 3, c.key, 32), 0);
        }
        if (!ok)
            printk("amp key case failed: %s\n", c.what);
        al.down();
    }
}

KTEST_STAGE(KTEST_LATE, amp, physical_link_handles_wrap)
{
    static amp_link al;
    KASSERT_TRUE(al.up(true));
    amp_mgr* mgr = make_mgr(al);
    KASSERT_TRUE(mgr);
    int refs = atomic_read(&mgr->refcount);
    const struct {
        u8 last, next;
    } steps[] = {{0, 1}, {1, 2}, {254, 255}, {255, 1}};
    for (const auto& s : steps) {
        mgr->handle = s.last;
        hci_conn* hcon = phylink_add(al.amp, mgr, kPeerAmp, true);
        KASSERT_TRUE(hcon);
        KEXPECT_EQ(hcon->handle, s.next);
        KEXPECT_EQ(hcon->type, AMP_LINK);
        KEXPECT_EQ(hcon->state, u16(BT_CONNECT));
        KEXPECT_EQ(hcon->remote_id, kPeerAmp);
        KEXPECT_TRUE(hcon->out);
        KEXPECT_EQ(hcon->amp_mgr, mgr);
        KEXPECT_EQ(atomic_read(&mgr->refcount), refs + 1);
        hci_dev_lock(al.amp);
        hci_conn_del(hcon);
        hci_dev_unlock(al.amp);
        KEXPECT_EQ(atomic_read(&mgr->refcount), refs);
    }
    al.down();
}

// The controller refuses Create Physical Link: the link goes and lets go
// of its manager; nothing is written to the controller.
KTEST_STAGE(KTEST_LATE, amp, refused_create_physical_link_deletes_it)
{
    static amp_link al;
    KASSERT_TRUE(al.up(true));
    paired(al, HCI_LK_AUTH_COMBINATION);
    amp_mgr* mgr = make_mgr(al);
    KASSERT_TRUE(mgr);
    int refs = atomic_read(&mgr->refcount);
    give_remote_assoc(mgr, kPeerAmp, 100);
    hci_conn* hcon = phylink_add(al.amp, mgr, kPeerAmp, true);
    KASSERT_TRUE(hcon);
    amp_create_phylink(al.amp, mgr, hcon);
    KASSERT_EQ(al.commands(), 1);
    KEXPECT_EQ(amp_sent[0].opcode, HCI_OP_CREATE_PHY_LINK);
    al.status(HCI_OP_CREATE_PHY_LINK, 0x0c);
    KEXPECT_EQ(al.commands(), 1);
    KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
    KEXPECT_EQ(atomic_read(&mgr->refcount), refs);
    al.down();
}

// A connected physical link with one logical link, as the controller's
// events leave it; returns the link.
hci_conn* link_with_logical_link(amp_link& al, amp_mgr* mgr)
{
    hci_conn* hcon = phylink_add(al.amp, mgr, kPeerAmp, true);
    if (!hcon)
        return nullptr;
    const u8 handle = u8(hcon->handle);
    al.phy_complete(0, handle);
    al.logical_complete(0, 0x0101, handle);
    return hci_chan_lookup_handle(al.amp, 0x0101) ? hcon : nullptr;
}

// The peer takes the physical link down under a logical link: letting go
// of the logical link must not leave a disconnect queued for the deleted
// record.
KTEST_STAGE(KTEST_LATE, amp, physical_link_deleted_under_logical_link)
{
    static amp_link al;
    KASSERT_TRUE(al.up(true));
    amp_mgr* mgr = make_mgr(al);
    KASSERT_TRUE(mgr);
    hci_conn* hcon = link_with_logical_link(al, mgr);
    KASSERT_TRUE(hcon);
    KEXPECT_EQ(hcon->state, u16(BT_CONNECTED));
    KEXPECT_FALSE(delayed_work_pending(&hcon->disc_work));
    // The controller repeats itself: the link is already up.
    al.phy_complete(0, u8(hcon->handle));
    KEXPECT_EQ(atomic_read(&hcon->devref), 1);
    KEXPECT_EQ(atomic_read(&hcon->refcnt), 1);
    hci_conn_hold_device(hcon);  // keeps the record to look at
    al.phy_gone(u8(hcon->handle), 0x13);
    KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
    KEXPECT_TRUE(hci_chan_lookup_handle(al.amp, 0x0101) == nullptr);
    KEXPECT_FALSE(delayed_work_pending(&hcon->disc_work));
    cancel_delayed_work_sync(&hcon->disc_work);
    hci_conn_put_device(hcon);
    al.down();
}

// Data from an AMP controller carries the handle of its logical link, not
// that of the physical link: it still reaches the BR/EDR link's channels.
KTEST_STAGE(KTEST_LATE, amp, data_found_through_logical_link)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up(true));
    amp_mgr* mgr = make_mgr(al);
    KASSERT_TRUE(mgr);
    hci_conn* hcon = link_with_logical_link(al, mgr);
    KASSERT_TRUE(hcon);
    KASSERT_TRUE(hcon->handle != 0x0101);
    l2cap_conn_attach_amp(hcon, al.link->conn());
    while (al.link->sent(&f)) {
    }
    const u16 tagged = 0x0101 | ACL_START << 12;
    const u8 frame[] = {u8(tagged), u8(tagged >> 8), 12, 0, 8, 0, 1, 0, L2CAP_ECHO_REQ, 9, 4, 0, 1, 2, 3, 4};
    sk_buff* skb = bt_skb_alloc(sizeof(frame), GFP_KERNEL);
    KASSERT_TRUE(skb);
    memcpy(skb_put(skb, sizeof(frame)), frame, sizeof(frame));
    bt_cb(skb)->pkt_type = HCI_ACLDATA_PKT;
    skb_set_hci_dev(skb, al.amp);
    set_bit(HCI_UP, &al.amp->flags);
    KEXPECT_EQ(hci_recv_frame(skb), 0);
    flush_workqueue(al.amp->workqueue);
    clear_bit(HCI_UP, &al.amp->flags);
    bool echoed = false;
    while (al.link->sent(&f))
        echoed |= f.cid == L2CAP_CID_SIGNALING && f.code() == L2CAP_ECHO_RSP && f.ident() == 9;
    KEXPECT_TRUE(echoed);
    al.down();
}

// A physical link that fails before it comes up is heard by the channel
// waiting for it, not left to its channel timer: ours to connect goes
// over BR/EDR, one the peer created on the AMP controller is disconnected.
// A link made for the other side's request is not the channel's, and a
// channel on BR/EDR is left alone.
KTEST_STAGE(KTEST_LATE, amp, failed_physical_link_reaches_waiting_channel)
{
    static const struct {
        bool out;
        u8 state;
        bool on_amp; // being created on our AMP controller
        u8 code;     // what the channel sends then, 0 for nothing
    } cases[] = {
        {true, BT_CONNECT, false, L2CAP_CONN_REQ},
        {false, BT_CONNECT2, true, L2CAP_DISCONN_REQ},
        {false, BT_CONNECT, false, 0},
        {false, BT_CONFIG, false, 0},
    };
    static amp_link al;
    static sent_frame f;
    for (auto& c : cases) {
        KASSERT_TRUE(al.up(true));
        amp_mgr* mgr = make_mgr(al);
        KASSERT_TRUE(mgr);
        l2cap_chan* chan = new_test_chan(&al.link->owner);
        chan->psm = cpu_to_le16(0x1001);
        l2cap_chan_add(al.link->conn(), chan);
        chan->state = c.state;
        chan->dcid = 0x0050;
        if (c.on_amp)
            chan->local_amp_id = u8(al.amp->id);
        mgr->bredr_chan = chan;
        hci_conn* hcon = phylink_add(al.amp, mgr, kPeerAmp, c.out);
        KASSERT_TRUE(hcon);
        while (al.link->sent(&f)) {
        }
        al.phy_complete(0x0d, u8(hcon->handle));
        KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
        u8 code = 0;
        while (al.link->sent(&f))
            if (f.cid == L2CAP_CID_SIGNALING)
                code = f.code();
        if (code != c.code)
            ktest_fail(__ktest, __FILE__, __LINE__, "state %u out %d: sent code %u", c.state, c.out, code);
        KEXPECT_EQ(chan->state, c.code == L2CAP_DISCONN_REQ ? BT_DISCONN : c.state);
        al.down();
        l2cap_chan_put(chan);
    }
}

// The BR/EDR link goes while a channel's logical link is up on the AMP
// link: the controller's later disconnect events find no L2CAP
// connection to tell, and the links and the manager still go.
KTEST_STAGE(KTEST_LATE, amp, bredr_link_gone_under_logical_link)
{
    static amp_link al;
    KASSERT_TRUE(al.up(true));
    amp_mgr* mgr = make_mgr(al);
    KASSERT_TRUE(mgr);
    hci_conn* hcon = link_with_logical_link(al, mgr);
    KASSERT_TRUE(hcon);
    const u8 handle = u8(hcon->handle);
    // As L2CAP leaves it once a channel runs over the logical link.
    l2cap_conn_attach_amp(hcon, al.link->conn());

    l2cap_conn_del(al.link->hcon, ECONNABORTED);
    KEXPECT_TRUE(hcon->l2cap_data == nullptr);
    // Data still arriving on the logical link is dropped.
    sk_buff* skb = bt_skb_alloc(8, GFP_KERNEL);
    KASSERT_TRUE(skb);
    const u8 frame[] = {4, 0, 0x40, 0, 1, 2, 3, 4};
    memcpy(skb_put(skb, sizeof(frame)), frame, sizeof(frame));
    l2cap_recv_acldata(hcon, skb, ACL_START);
    al.logical_gone(0x0101, 0x16);
    KEXPECT_TRUE(hci_chan_lookup_handle(al.amp, 0x0101) == nullptr);
    al.phy_gone(handle, 0x16);
    KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
    KEXPECT_TRUE(list_empty(&amp_mgr_list));
    al.down();
}

// The controller refuses Accept Physical Link: the link goes and the
// peer's Create Physical Link Request gets its answer.
KTEST_STAGE(KTEST_LATE, amp, refused_accept_physical_link_answers_peer)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up(true));
    paired(al, HCI_LK_AUTH_COMBINATION);
    amp_mgr* mgr = make_mgr(al);
    KASSERT_TRUE(mgr);
    int refs = atomic_read(&mgr->refcount);
    const u8 id = u8(al.amp->id);
    const u8 ids[] = {kPeerAmp, id};
    static u8 assoc[10];
    al.command(A2MP_CREATEPHYSLINK_REQ, 0x31, ids, 2, assoc, sizeof(assoc));
    KASSERT_EQ(al.commands(), 1);
    KEXPECT_EQ(amp_sent[0].opcode, HCI_OP_ACCEPT_PHY_LINK);
    KEXPECT_FALSE(al.answer(&f));
    al.status(HCI_OP_ACCEPT_PHY_LINK, 0x0d);
    KEXPECT_EQ(al.commands(), 1);
    KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
    KEXPECT_EQ(atomic_read(&mgr->refcount), refs);
    KEXPECT_FALSE(test_bit(WRITE_REMOTE_AMP_ASSOC, &mgr->state));
    KASSERT_TRUE(al.answer(&f));
    a2mp_answer a = parse(f);
    KEXPECT_EQ(a.code, A2MP_CREATEPHYSLINK_RSP);
    KEXPECT_EQ(a.ident, 0x31);
    KEXPECT_EQ(a.data[0], id);
    KEXPECT_EQ(a.data[2], A2MP_STATUS_UNABLE_START_LINK_CREATION);
    al.down();
}

// A channel that learnt of a physical link (and of a logical link on it)
// forgets both when the link goes, whichever way: the peer or the disconnect
// delay takes it down, or our controller goes down.
KTEST_STAGE(KTEST_LATE, amp, channel_forgets_physical_link_that_goes)
{
    static amp_link al;
    for (bool controller_down : {false, true}) {
        KASSERT_TRUE(al.up(true));
        amp_mgr* mgr = make_mgr(al);
        KASSERT_TRUE(mgr);
        l2cap_chan* chan = new_test_chan(&al.link->owner);
        chan->psm = cpu_to_le16(0x1001);
        l2cap_chan_add(al.link->conn(), chan);
        chan->state = BT_CONNECT;
        mgr->bredr_chan = chan;
        hci_conn* hcon = link_with_logical_link(al, mgr);
        KASSERT_TRUE(hcon);
        KEXPECT_EQ(chan->hs_hcon, hcon);
        KEXPECT_TRUE(chan->hs_hchan != nullptr);
        if (controller_down) {
            hci_dev_lock(al.amp);
            hci_conn_hash_flush(al.amp);
            hci_dev_unlock(al.amp);
        } else {
            al.phy_gone(u8(hcon->handle), 0x08);
        }
        KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
        KEXPECT_TRUE(chan->hs_hcon == nullptr);
        KEXPECT_TRUE(chan->hs_hchan == nullptr);
        al.down();
        l2cap_chan_put(chan);
    }
}

// Our final ASSOC cannot be read: the peer is sent no Create Physical Link
// Request it could not use, and nothing is left waiting.
KTEST_STAGE(KTEST_LATE, amp, failed_final_assoc_sends_no_request)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up(true));
    amp_mgr* mgr = make_mgr(al);
    KASSERT_TRUE(mgr);
    l2cap_chan* chan = new_test_chan(&al.link->owner);
    l2cap_chan_add(al.link->conn(), chan);
    chan->remote_amp_id = kPeerAmp;
    mgr->bredr_chan = chan;
    hci_conn* hcon = phylink_add(al.amp, mgr, kPeerAmp, true);
    KASSERT_TRUE(hcon);
    const u8 handle = u8(hcon->handle);
    al.event(HCI_EV_CHANNEL_SELECTED, &handle, 1);
    KASSERT_EQ(al.commands(), 1);
    KEXPECT_EQ(amp_sent[0].opcode, HCI_OP_READ_LOCAL_AMP_ASSOC);
    const u8 failed[] = {0x0c, handle, 0, 0};
    al.complete(HCI_OP_READ_LOCAL_AMP_ASSOC, failed, sizeof(failed));
    KEXPECT_FALSE(al.answer(&f));
    KEXPECT_FALSE(test_bit(READ_LOC_AMP_ASSOC_FINAL, &mgr->state));
    KEXPECT_EQ(al.commands(), 1);
    al.down();
    l2cap_chan_put(chan);
}

// The next A2MP command we sent; code 0 when there is none.
a2mp_answer next_a2mp(amp_link& al, sent_frame* f)
{
    if (!al.answer(f))
        return {0, 0, 0, f->data};
    return parse(*f);
}

// A Read Local AMP ASSOC answer: fragment of our ASSOC from offset from.
void loc_assoc_answer(amp_link& al, u8 handle, u16 rem, unsigned from, unsigned len)
{
    static u8 rp[4 + HCI_MAX_AMP_ASSOC_FRAG];
    rp[0] = 0;
    rp[1] = handle;
    put_unaligned_le16(rem, rp + 2);
    for (unsigned i = 0; i < len; i++)
        rp[4 + i] = assoc_byte(from + i);
    al.complete(HCI_OP_READ_LOCAL_AMP_ASSOC, rp, u8(4 + len));
}

KTEST_STAGE(KTEST_LATE, amp, initiator_creates_physical_and_logical_link)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up(true));
    const u8 id = u8(al.amp->id);
    paired(al, HCI_LK_AUTH_COMBINATION);

    l2cap_chan* chan = new_test_chan(&al.link->owner);
    chan->psm = cpu_to_le16(0x1001);
    l2cap_chan_add(al.link->conn(), chan);
    chan->state = BT_CONNECT;
    mutex_lock(&al.link->conn()->chan_lock);
    a2mp_discover_amp(chan);
    mutex_unlock(&al.link->conn()->chan_lock);
    amp_mgr* mgr = al.mgr();
    KASSERT_TRUE(mgr);
    KEXPECT_EQ(mgr->bredr_chan, chan);
    a2mp_answer a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_DISCOVER_REQ);
    KEXPECT_EQ(a.ident, 1);

    const u8 disc[] = {0x9e, 0x02, 0, 0, 0, HCI_BREDR, 1, id, HCI_AMP, 1};
    al.command(A2MP_DISCOVER_RSP, 1, disc, sizeof(disc));
    a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_GETINFO_REQ);
    u8 ident = a.ident;
    KEXPECT_EQ(a.data[0], id);
    u8 info[18] = {id, 0};
    put_unaligned_le16(HCI_MAX_AMP_ASSOC_SIZE, info + 16);
    al.command(A2MP_GETINFO_RSP, ident, info, sizeof(info));
    a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_GETAMPASSOC_REQ);
    KEXPECT_EQ(a.data[0], id);

    // The peer's 300-byte ASSOC: a physical link is made and handed the key.
    static u8 remote[300];
    for (unsigned i = 0; i < sizeof(remote); i++)
        remote[i] = assoc_byte(i);
    const u8 rsp_head[] = {id, 0};
    al.command(A2MP_GETAMPASSOC_RSP, a.ident, rsp_head, 2, remote, sizeof(remote));
    KEXPECT_EQ(chan->remote_amp_id, id);
    KASSERT_EQ(al.commands(), 1);
    KEXPECT_EQ(amp_sent[0].opcode, HCI_OP_CREATE_PHY_LINK);
    KEXPECT_EQ(memcmp(amp_sent[0].param + 3, kDedicatedKey, 32), 0);
    hci_conn* hcon = hci_conn_find_by_state(al.amp, AMP_LINK, BT_CONNECT);
    KASSERT_TRUE(hcon);
    const u8 handle = u8(hcon->handle);
    KEXPECT_TRUE(hcon->out);

    // Taken: the ASSOC goes to the controller in two pieces.
    al.status(HCI_OP_CREATE_PHY_LINK, 0);
    KASSERT_EQ(al.commands(), 2);
    KEXPECT_EQ(amp_sent[1].opcode, HCI_OP_WRITE_REMOTE_AMP_ASSOC);
    KEXPECT_EQ(get_unaligned_le16(amp_sent[1].param + 3), 300);
    const u8 written[] = {0, handle};
    al.complete(HCI_OP_WRITE_REMOTE_AMP_ASSOC, written, 2);
    KASSERT_EQ(al.commands(), 3);
    KEXPECT_EQ(amp_sent[2].plen, 5 + 52);
    al.complete(HCI_OP_WRITE_REMOTE_AMP_ASSOC, written, 2);
    KEXPECT_EQ(al.commands(), 3);

    // The channel is selected: our final ASSOC is read, in two answers,
    // and sent to the peer with the Create Physical Link Request.
    al.event(HCI_EV_CHANNEL_SELECTED, &handle, 1);
    KASSERT_EQ(al.commands(), 4);
    KEXPECT_EQ(amp_sent[3].opcode, HCI_OP_READ_LOCAL_AMP_ASSOC);
    KEXPECT_EQ(amp_sent[3].param[0], handle);
    KEXPECT_EQ(get_unaligned_le16(amp_sent[3].param + 1), 0);
    KEXPECT_EQ(get_unaligned_le16(amp_sent[3].param + 3), HCI_MAX_AMP_ASSOC_SIZE);
    loc_assoc_answer(al, handle, 300, 0, 248);
    KASSERT_EQ(al.commands(), 5);
    KEXPECT_EQ(get_unaligned_le16(amp_sent[4].param + 1), 248);
    KEXPECT_FALSE(al.answer(&f));
    loc_assoc_answer(al, handle, 52, 248, 52);
    a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_CREATEPHYSLINK_REQ);
    KEXPECT_EQ(a.len, 2 + 300);
    KEXPECT_EQ(a.data[0], id);
    KEXPECT_EQ(a.data[1], id);
    KEXPECT_TRUE(assoc_matches(a.data + 2, 0, 300));

    // Up: the waiting channel learns of it.
    al.phy_complete(0, handle);
    KEXPECT_EQ(hcon->state, u16(BT_CONNECTED));
    KEXPECT_EQ(chan->hs_hcon, hcon);
    KEXPECT_EQ(chan->local_amp_id, id);
    KEXPECT_EQ(chan->remote_amp_id, id);
    KEXPECT_TRUE(test_bit(FLAG_EFS_ENABLE, &chan->flags));
    KEXPECT_EQ(al.link->conn()->mtu, 1492u);

    // A logical link with the channel's flow parameters.
    chan->local = {1, 2, 0x0300, 0x11223344, 0x55667788, 0x99aabbcc};
    chan->remote = {3, 1, 0x0400, 5, 6, 7};
    amp_create_logical_link(chan);
    KASSERT_EQ(al.commands(), 6);
    const amp_cmd& ll = amp_sent[5];
    KEXPECT_EQ(ll.opcode, HCI_OP_CREATE_LOGICAL_LINK);
    KEXPECT_EQ(ll.plen, 33);
    const u8 specs[33] = {handle, 1, 2, 0x00, 0x03, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xcc, 0xbb, 0xaa,
                          0x99, 3, 1, 0x00, 0x04, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0};
    KEXPECT_EQ(memcmp(ll.param, specs, 33), 0);
    al.logical_complete(0, 0x0101, handle);
    hci_chan* hchan = hci_chan_lookup_handle(al.amp, 0x0101);
    KASSERT_TRUE(hchan);
    KEXPECT_EQ(hchan->conn, hcon);
    KEXPECT_EQ(chan->hs_hchan, hchan);
    KEXPECT_EQ(hcon->l2cap_data, al.link->conn());

    // Down again: logical link, then physical link, which lets go of the
    // manager.
    amp_disconnect_logical_link(hchan);
    KASSERT_EQ(al.commands(), 7);
    KEXPECT_EQ(amp_sent[6].opcode, HCI_OP_DISCONN_LOGICAL_LINK);
    KEXPECT_EQ(get_unaligned_le16(amp_sent[6].param), 0x0101);
    al.logical_gone(0x0101, 0x16);
    KEXPECT_TRUE(hci_chan_lookup_handle(al.amp, 0x0101) == nullptr);
    KEXPECT_TRUE(chan->hs_hchan == nullptr);
    int refs = atomic_read(&mgr->refcount);
    al.phy_gone(handle, 0x16);
    KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
    KEXPECT_TRUE(chan->hs_hcon == nullptr);
    KEXPECT_EQ(atomic_read(&mgr->refcount), refs - 1);
    al.down();
    l2cap_chan_put(chan);
}

KTEST_STAGE(KTEST_LATE, amp, responder_answers_from_the_controller)
{
    static amp_link al;
    static sent_frame f;
    KASSERT_TRUE(al.up(true));
    const u8 id = u8(al.amp->id);
    paired(al, HCI_LK_DEBUG_COMBINATION);

    // Get Info: the controller is asked and its answer passed on.
    al.command(A2MP_GETINFO_REQ, 4, &id, 1);
    KASSERT_EQ(al.commands(), 1);
    KEXPECT_EQ(amp_sent[0].opcode, HCI_OP_READ_LOCAL_AMP_INFO);
    KEXPECT_FALSE(al.answer(&f));
    u8 info[31] = {0, 0x01, 0x40, 0x42, 0x0f, 0x00, 0x20, 0xa1, 0x07, 0x00, 0x10, 0x27, 0, 0, 0, 0x10, 0, 0,
                   HCI_AMP, 0x01, 0x00, 0x2c, 0x01};
    al.complete(HCI_OP_READ_LOCAL_AMP_INFO, info, sizeof(info));
    a2mp_answer a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_GETINFO_RSP);
    KEXPECT_EQ(a.ident, 4);
    const u8 want_info[18] = {id, 0, 0x40, 0x42, 0x0f, 0x00, 0x20, 0xa1, 0x07, 0x00, 0x10, 0x27, 0, 0, 0x01, 0x00,
                              0x2c, 0x01};
    KEXPECT_EQ(a.len, 18);
    KEXPECT_EQ(memcmp(a.data, want_info, 18), 0);

    // Get AMP Assoc: our ASSOC read from the controller and passed on.
    al.command(A2MP_GETAMPASSOC_REQ, 5, &id, 1);
    KASSERT_EQ(al.commands(), 2);
    KEXPECT_EQ(amp_sent[1].opcode, HCI_OP_READ_LOCAL_AMP_ASSOC);
    KEXPECT_EQ(amp_sent[1].param[0], 0);
    KEXPECT_EQ(get_unaligned_le16(amp_sent[1].param + 3), 300);
    loc_assoc_answer(al, 0, 20, 0, 20);
    a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_GETAMPASSOC_RSP);
    KEXPECT_EQ(a.ident, 5);
    KEXPECT_EQ(a.len, 2 + 20);
    KEXPECT_EQ(a.data[0], id);
    KEXPECT_EQ(a.data[1], A2MP_STATUS_SUCCESS);
    KEXPECT_TRUE(assoc_matches(a.data + 2, 0, 20));

    // Create Physical Link: accepted, the peer's ASSOC written, then the
    // answer with the request's identifier.
    const u8 ids[] = {kPeerAmp, id};
    static u8 remote[100];
    for (unsigned i = 0; i < sizeof(remote); i++)
        remote[i] = assoc_byte(i);
    al.command(A2MP_CREATEPHYSLINK_REQ, 6, ids, 2, remote, sizeof(remote));
    KASSERT_EQ(al.commands(), 3);
    KEXPECT_EQ(amp_sent[2].opcode, HCI_OP_ACCEPT_PHY_LINK);
    KEXPECT_EQ(memcmp(amp_sent[2].param + 3, kGenericKey, 32), 0);
    const u8 handle = amp_sent[2].param[0];
    KEXPECT_FALSE(al.answer(&f));
    al.status(HCI_OP_ACCEPT_PHY_LINK, 0);
    KASSERT_EQ(al.commands(), 4);
    KEXPECT_EQ(amp_sent[3].opcode, HCI_OP_WRITE_REMOTE_AMP_ASSOC);
    KEXPECT_TRUE(assoc_matches(amp_sent[3].param + 5, 0, 100));
    const u8 written[] = {0, handle};
    al.complete(HCI_OP_WRITE_REMOTE_AMP_ASSOC, written, 2);
    a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_CREATEPHYSLINK_RSP);
    KEXPECT_EQ(a.ident, 6);
    const u8 want_rsp[] = {id, kPeerAmp, A2MP_STATUS_SUCCESS};
    KEXPECT_EQ(memcmp(a.data, want_rsp, 3), 0);

    // The peer's Disconnect Physical Link Request now finds the link.
    al.command(A2MP_DISCONNPHYSLINK_REQ, 8, ids, 2);
    a = next_a2mp(al, &f);
    KEXPECT_EQ(a.code, A2MP_DISCONNPHYSLINK_RSP);
    const u8 want_disc[] = {id, kPeerAmp, A2MP_STATUS_SUCCESS};
    KEXPECT_EQ(memcmp(a.data, want_disc, 3), 0);

    // A refused logical link leaves no channel behind.
    al.logical_complete(0x0d, 0x0102, handle);
    KEXPECT_TRUE(hci_chan_lookup_handle(al.amp, 0x0102) == nullptr);

    // A failed Physical Link Complete takes the link away.
    al.phy_complete(0x04, handle);
    KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
    al.down();
}

// The BR/EDR link goes while the controller still works for its manager:
// the late answers find nothing to send on, the physical link cannot come
// up, and the manager goes with it.
KTEST_STAGE(KTEST_LATE, amp, link_gone_under_pending_answers)
{
    static amp_link al;
    KASSERT_TRUE(al.up(true));
    const u8 id = u8(al.amp->id);
    al.command(A2MP_GETINFO_REQ, 4, &id, 1);
    KASSERT_EQ(al.commands(), 1);
    amp_mgr* mgr = al.mgr();
    KASSERT_TRUE(mgr);
    hci_conn* hcon = phylink_add(al.amp, mgr, kPeerAmp, true);
    KASSERT_TRUE(hcon);
    const u8 handle = u8(hcon->handle);

    l2cap_conn_del(al.link->hcon, ECONNABORTED);
    KEXPECT_TRUE(al.link->hcon->amp_mgr == nullptr);
    KEXPECT_TRUE(mgr->a2mp_chan == nullptr);
    u8 info[31] = {};
    al.complete(HCI_OP_READ_LOCAL_AMP_INFO, info, sizeof(info));
    al.phy_complete(0, handle);
    KEXPECT_EQ(hci_conn_num(al.amp, AMP_LINK), 0u);
    KEXPECT_TRUE(list_empty(&amp_mgr_list));
    al.down();
}

// A controller announcing more ASSOC than fits, or sending empty pieces of
// it, is not read further: the peer hears the read failed.
struct loc_answer {
    u16 rem, from, len;
};

struct bad_assoc_case {
    const char* what;
    loc_answer answers[3];
    int n;
};

const bad_assoc_case bad_assoc_cases[] = {
    {"more than the buffer holds", {{1000, 0, 248}, {752, 248, 248}, {504, 496, 248}}, 3},
    {"an empty fragment", {{300, 0, 0}}, 1},
};

KTEST_STAGE(KTEST_LATE, amp, bad_local_assoc_refused)
{
    static amp_link al;
    static sent_frame f;
    for (const bad_assoc_case& c : bad_assoc_cases) {
        KASSERT_TRUE(al.up(true));
        bool ok = true;
        const u8 id = u8(al.amp->id);
        al.command(A2MP_GETAMPASSOC_REQ, 5, &id, 1);
        for (int i = 0; i < c.n; i++) {
            ok &= KEXPECT_EQ(al.commands(), i + 1);
            ok &= KEXPECT_FALSE(al.answer(&f));
            const loc_answer& la = c.answers[i];
            loc_assoc_answer(al, 0, la.rem, la.from, la.len);
        }
        ok &= KEXPECT_EQ(al.commands(), c.n);
        a2mp_answer a = next_a2mp(al, &f);
        ok &= KEXPECT_EQ(a.code, A2MP_GETAMPASSOC_RSP);
        ok &= KEXPECT_EQ(a.ident, 5);
        ok &= KEXPECT_EQ(a.len, 2);
        ok &= KEXPECT_EQ(a.data[1], A2MP_STATUS_INVALID_CTRL_ID);
        ok &= KEXPECT_EQ(al.amp->loc_assoc.offset, 0);
        if (!ok)
            printk("amp local ASSOC case failed: %s\n", c.what);
        al.down();
    }
}

} // namespace
