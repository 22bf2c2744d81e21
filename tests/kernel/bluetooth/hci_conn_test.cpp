// Links of a controller whose transport only records the commands it is
// given: outgoing ACL, LE and SCO requests and what they send, the
// inquiry cache's part in paging, the delayed disconnect by link type and
// state, the security procedure's choice between authentication and
// encryption, role switches, the credits a deleted link gives back, the
// answers that end a request, block credits and physical links going down,
// and management commands that reach a controller being unregistered.
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/ktest.h>
#include <drelm/string.h>
#include <drelm/net.h>
#include <net/bluetooth/hci_core.h>
#include "../../../net/bluetooth/mgmt_internal.h"
#include "cmd_recorder.h"

namespace {

constinit hci_cmd_rec sent[16] = {};
constinit int nsent = 0;

// An event the recorder answers every command with, when set.
constinit const u8* answer = nullptr;
constinit unsigned answer_len = 0;

int rec_send(sk_buff* skb)
{
    hci_dev* hdev = skb_hci_dev(skb);
    hci_cmd_keep(skb, sent, nsent, 16);
    if (answer && bt_cb(skb)->pkt_type == HCI_COMMAND_PKT) {
        if (sk_buff* ev = bt_skb_alloc(answer_len, GFP_ATOMIC)) {
            memcpy(skb_put(ev, answer_len), answer, answer_len);
            bt_cb(ev)->pkt_type = HCI_EVENT_PKT;
            skb_set_hci_dev(ev, hdev);
            hci_recv_frame(ev);
        }
    }
    kfree_skb(skb);
    // Every command is taken at once: the next may follow.
    atomic_set(&hdev->cmd_cnt, 1);
    return 0;
}

hci_dev* recorder()
{
    hci_dev* hdev = rec_register(rec_send);
    if (!hdev)
        return nullptr;
    hdev->features[0] |= LMP_RSWITCH | LMP_SNIFF;
    hdev->hci_ver = 4;
    nsent = 0;
    return hdev;
}

void drop(hci_dev* hdev)
{
    hci_dev_lock(hdev);
    list_head* head = &hdev->conn_hash.list;
    while (!list_empty(head))
        hci_conn_del(list_entry(head->next, hci_conn, list));
    hci_dev_unlock(hdev);
    hci_unregister_dev(hdev);
    hci_free_dev(hdev);
}

// The commands queued so far, once the command work has sent them.
int commands(hci_dev* hdev)
{
    // A command's credit comes back through the receive work, which may
    // queue the command work again while the flush runs: flush until
    // neither is left waiting.
    do
        flush_workqueue(hdev->workqueue);
    while (work_pending(&hdev->rx_work) || work_pending(&hdev->cmd_work));
    return nsent;
}

void scan_req(hci_dev* hdev, unsigned long)
{
    u8 scan = SCAN_PAGE;
    hci_send_cmd(hdev, HCI_OP_WRITE_SCAN_ENABLE, 1, &scan);
}

constexpr bdaddr_t kPeerA = {{1, 2, 3, 4, 5, 6}}, kPeerB = {{7, 8, 9, 10, 11, 12}};

} // namespace

KTEST_STAGE(KTEST_LATE, hci_conn, outgoing_acl_pages_once_and_holds_after)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_conn* conn = hci_connect(hdev, ACL_LINK, &kPeerA, 0, BT_SECURITY_MEDIUM, HCI_AT_GENERAL_BONDING);
    hci_dev_unlock(hdev);
    KASSERT_FALSE(IS_ERR(conn));
    KEXPECT_EQ(conn->state, u16(BT_CONNECT));
    KEXPECT_TRUE(conn->out);
    KEXPECT_EQ(atomic_read(&conn->refcnt), 1);
    KASSERT_EQ(commands(hdev), 1);
    KEXPECT_EQ(sent[0].opcode, u16(HCI_OP_CREATE_CONN));
    KEXPECT_EQ(sent[0].plen, u8(13));
    KEXPECT_MEMEQ(sent[0].param, &kPeerA, 6);
    KEXPECT_EQ(sent[0].param[8], u8(0x02));                   // page-scan repetition mode R2
    KEXPECT_EQ(sent[0].param[10] | sent[0].param[11] << 8, 0);  // no clock offset known
    KEXPECT_EQ(sent[0].param[12], u8(1));                     // role switch allowed
    // Once up, asking again only holds the link.
    conn->state = BT_CONNECTED;
    hci_dev_lock(hdev);
    KEXPECT_EQ(hci_connect(hdev, ACL_LINK, &kPeerA, 0, BT_SECURITY_LOW, 0), conn);
    KEXPECT_TRUE(IS_ERR(hci_connect(hdev, 0x33, &kPeerA, 0, BT_SECURITY_LOW, 0)));
    hci_dev_unlock(hdev);
    KEXPECT_EQ(atomic_read(&conn->refcnt), 2);
    KEXPECT_EQ(commands(hdev), 1);
    drop(hdev);
}

KTEST_STAGE(KTEST_LATE, hci_conn, paging_uses_a_fresh_inquiry_entry_only)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    struct {
        unsigned age_ms;
        u8 rep_mode;
        u16 clock_offset;
    } const cases[] = {
        {1000, 0x01, 0x1234 | 0x8000},  // fresh: its modes and clock offset, marked valid
        {61000, 0x02, 0},               // too old: the defaults
    };
    for (const auto& c : cases) {
        hci_dev_lock(hdev);
        inquiry_data data = {};
        bacpy(&data.bdaddr, &kPeerB);
        data.pscan_rep_mode = 0x01;
        data.clock_offset = cpu_to_le16(0x1234);
        data.dev_class[0] = 0x04, data.dev_class[1] = 0x05, data.dev_class[2] = 0x24;
        bool ssp;
        hci_inquiry_cache_update(hdev, &data, true, &ssp);
        inquiry_entry* ie = hci_inquiry_cache_lookup(hdev, &kPeerB);
        KASSERT_TRUE(ie);
        ie->timestamp = jiffies - msecs_to_jiffies(c.age_ms);
        nsent = 0;
        hci_conn* conn = hci_connect(hdev, ACL_LINK, &kPeerB, 0, BT_SECURITY_LOW, 0);
        hci_dev_unlock(hdev);
        KASSERT_FALSE(IS_ERR(conn));
        KASSERT_EQ(commands(hdev), 1);
        KEXPECT_EQ(sent[0].param[8], c.rep_mode);
        KEXPECT_EQ(u16(sent[0].param[10] | sent[0].param[11] << 8), c.clock_offset);
        KEXPECT_EQ(conn->dev_class[2], u8(0x24));  // the class is taken either way
        hci_dev_lock(hdev);
        hci_conn_del(conn);
        hci_dev_unlock(hdev);
    }
    drop(hdev);
}

KTEST_STAGE(KTEST_LATE, hci_conn, one_outgoing_le_connection_at_a_time)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_conn* a = hci_connect(hdev, LE_LINK, &kPeerA, BDADDR_LE_PUBLIC, BT_SECURITY_LOW, 0);
    KEXPECT_FALSE(IS_ERR(a));
    KEXPECT_EQ(PTR_ERR(hci_connect(hdev, LE_LINK, &kPeerB, BDADDR_LE_RANDOM, BT_SECURITY_LOW, 0)), long(-EBUSY));
    KEXPECT_EQ(hci_connect(hdev, LE_LINK, &kPeerA, BDADDR_LE_PUBLIC, BT_SECURITY_LOW, 0), a);
    hci_dev_unlock(hdev);
    KASSERT_EQ(commands(hdev), 1);
    KEXPECT_EQ(sent[0].opcode, u16(HCI_OP_LE_CREATE_CONN));
    KEXPECT_EQ(sent[0].plen, u8(25));
    drop(hdev);
}

KTEST_STAGE(KTEST_LATE, hci_conn, the_last_put_delays_the_disconnect_by_kind)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    struct {
        u8 type;
        u16 state;
        bool out;
        unsigned ms;
    } const cases[] = {
        {ACL_LINK, BT_CONNECTED, true, 2000},  {ACL_LINK, BT_CONNECTED, false, 4000},
        {ACL_LINK, BT_CONNECT, true, 10},      {LE_LINK, BT_CONNECTED, true, 2000},
        {SCO_LINK, BT_CONNECTED, true, 10},    {AMP_LINK, BT_CONNECT, true, 2000},
    };
    for (const auto& c : cases) {
        hci_dev_lock(hdev);
        hci_conn* conn = hci_conn_add(hdev, c.type, &kPeerA);
        hci_dev_unlock(hdev);
        KASSERT_TRUE(conn);
        conn->state = c.state;
        conn->out = c.out;
        hci_conn_use_get(conn);
        hci_conn_use_put(conn);
        KEXPECT_TRUE(timer_pending(&conn->disc_work.timer));
        long left = long(conn->disc_work.timer.expires - jiffies);
        long want = long(msecs_to_jiffies(c.ms));
        // Timers may be pushed back by a little slack, never brought forward.
        KEXPECT_LE(left, want + want / 32 + 2);
        KEXPECT_GE(left, want - 2);
        // A new user in the meantime keeps the link.
        hci_conn_use_get(conn);
        KEXPECT_FALSE(timer_pending(&conn->disc_work.timer));
        hci_dev_lock(hdev);
        hci_conn_del(conn);
        hci_dev_unlock(hdev);
    }
    drop(hdev);
}

KTEST_STAGE(KTEST_LATE, hci_conn, security_authenticates_or_encrypts_as_the_key_allows)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    set_bit(HCI_SSP_ENABLED, &hdev->dev_flags);
    struct {
        u8 key_type;
        u32 link_mode;
        bool ssp;
        u8 level;
        int result;
        u16 opcode;  // 0: nothing sent
        u8 pending;
    } const cases[] = {
        {HCI_LK_UNAUTH_COMBINATION, HCI_LM_AUTH, true, BT_SECURITY_HIGH, 0, HCI_OP_AUTH_REQUESTED, BT_SECURITY_HIGH},
        {HCI_LK_UNAUTH_COMBINATION, HCI_LM_AUTH, true, BT_SECURITY_MEDIUM, 0, HCI_OP_SET_CONN_ENCRYPT, BT_SECURITY_LOW},
        {0xff, 0, false, BT_SECURITY_LOW, 1, 0, BT_SECURITY_LOW},
        {HCI_LK_AUTH_COMBINATION, HCI_LM_AUTH | HCI_LM_ENCRYPT, true, BT_SECURITY_HIGH, 1, 0, BT_SECURITY_LOW},
        {HCI_LK_LOCAL_UNIT, HCI_LM_AUTH, true, BT_SECURITY_MEDIUM, 0, HCI_OP_AUTH_REQUESTED, BT_SECURITY_MEDIUM},
    };
    for (const auto& c : cases) {
        hci_dev_lock(hdev);
        hci_conn* conn = hci_conn_add(hdev, ACL_LINK, &kPeerA);
        hci_dev_unlock(hdev);
        KASSERT_TRUE(conn);
        conn->state = BT_CONNECTED;
        conn->handle = 0x2a;
        conn->key_type = c.key_type;
        conn->link_mode = c.link_mode;
        conn->sec_level = BT_SECURITY_LOW;
        conn->pending_sec_level = BT_SECURITY_LOW;
        if (c.ssp)
            set_bit(HCI_CONN_SSP_ENABLED, &conn->flags);
        nsent = 0;
        KEXPECT_EQ(hci_conn_security(conn, c.level, HCI_AT_GENERAL_BONDING), c.result);
        int n = commands(hdev);
        KEXPECT_EQ(n, c.opcode ? 1 : 0);
        if (n && c.opcode)
            KEXPECT_EQ(sent[0].opcode, c.opcode);
        KEXPECT_EQ(conn->pending_sec_level, c.pending);
        // Asked again while it runs, nothing more is sent.
        hci_conn_security(conn, c.level, HCI_AT_GENERAL_BONDING);
        KEXPECT_EQ(commands(hdev), n);
        conn->handle = 0;
        hci_dev_lock(hdev);
        hci_conn_del(conn);
        hci_dev_unlock(hdev);
    }
    drop(hdev);
}

KTEST_STAGE(KTEST_LATE, hci_conn, role_switch_only_when_it_changes_something)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_add(hdev, ACL_LINK, &kPeerA);
    hci_dev_unlock(hdev);
    KASSERT_TRUE(conn);
    conn->link_mode = HCI_LM_MASTER;
    KEXPECT_EQ(hci_conn_switch_role(conn, 0x00), 1);
    KEXPECT_EQ(commands(hdev), 0);
    KEXPECT_EQ(hci_conn_switch_role(conn, 0x01), 0);
    KEXPECT_EQ(hci_conn_switch_role(conn, 0x01), 0);
    KASSERT_EQ(commands(hdev), 1);
    KEXPECT_EQ(sent[0].opcode, u16(HCI_OP_SWITCH_ROLE));
    KEXPECT_EQ(sent[0].param[6], u8(0x01));
    drop(hdev);
}

KTEST_STAGE(KTEST_LATE, hci_conn, a_deleted_link_returns_its_credits)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hdev->acl_pkts = 8;
    hdev->acl_cnt = 5;
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_add(hdev, ACL_LINK, &kPeerA);
    KASSERT_TRUE(conn);
    KEXPECT_EQ(hci_conn_num(hdev, ACL_LINK), 1u);
    conn->sent = 3;
    hci_chan* chan = hci_chan_create(conn);
    KEXPECT_TRUE(chan);
    KEXPECT_EQ(hci_conn_del(conn), 0);
    hci_dev_unlock(hdev);
    KEXPECT_EQ(hdev->acl_cnt, 8u);
    KEXPECT_EQ(hci_conn_num(hdev, ACL_LINK), 0u);
    drop(hdev);
}

// A controller announcing credits with the no-operation opcode does not
// end a request; the answer to the request's own command does.
KTEST_STAGE(KTEST_LATE, hci_conn, only_its_own_answer_ends_a_request)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    set_bit(HCI_UP, &hdev->flags);
    static constexpr u8 nop[] = {0x0e, 0x03, 0x01, 0x00, 0x00};
    static constexpr u8 refused[] = {0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x0c};
    static constexpr u8 done[] = {0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00};
    const struct {
        const u8* ev;
        unsigned len;
        int want;
    } cases[] = {{nop, sizeof(nop), -ETIMEDOUT}, {refused, sizeof(refused), -EBUSY}, {done, sizeof(done), 0}};
    for (const auto& c : cases) {
        answer = c.ev;
        answer_len = c.len;
        mutex_lock(&hdev->req_lock);
        int r = __hci_request(hdev, scan_req, 0, 300);
        mutex_unlock(&hdev->req_lock);
        KEXPECT_EQ(r, c.want);
    }
    answer = nullptr;
    flush_workqueue(hdev->workqueue);
    clear_bit(HCI_UP, &hdev->flags);
    drop(hdev);
}

// Block-based flow control: completed blocks come back to the pool, never
// past its total, and only on a controller counting in blocks.
KTEST_STAGE(KTEST_LATE, hci_conn, completed_blocks_return_to_the_pool)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_add(hdev, ACL_LINK, &kPeerA);
    hci_dev_unlock(hdev);
    KASSERT_TRUE(conn);
    conn->handle = 0x2a;
    hdev->num_blocks = 10;
    // (handle 0x2a, 1 packet, 3 blocks) and (0x2a, 1, 20)
    static constexpr u8 two[] = {0x48, 15, 10, 0, 2, 0x2a, 0, 1, 0, 3, 0, 0x2a, 0, 1, 0, 20, 0};
    static constexpr u8 cut[] = {0x48, 9, 10, 0, 2, 0x2a, 0, 1, 0, 3, 0};
    const struct {
        u8 mode;
        const u8* ev;
        unsigned len;
        u16 blocks;
        unsigned sent;
    } cases[] = {
        {HCI_FLOW_CTL_MODE_PACKET_BASED, two, sizeof(two), 2, 5},
        {HCI_FLOW_CTL_MODE_BLOCK_BASED, cut, sizeof(cut), 2, 5},
        {HCI_FLOW_CTL_MODE_BLOCK_BASED, two, sizeof(two), 10, 0},
    };
    for (const auto& c : cases) {
        hdev->flow_ctl_mode = c.mode;
        hdev->block_cnt = 2;
        conn->sent = 5;
        feed(hdev, c.ev, c.len);
        KEXPECT_EQ(hdev->block_cnt, c.blocks);
        KEXPECT_EQ(conn->sent, c.sent);
    }
    flush_workqueue(hdev->workqueue);
    drop(hdev);
}

KTEST_STAGE(KTEST_LATE, hci_conn, a_disconnected_physical_link_goes)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_add(hdev, AMP_LINK, &kPeerA);
    hci_dev_unlock(hdev);
    KASSERT_TRUE(conn);
    conn->handle = 7;
    static constexpr u8 failed[] = {0x42, 3, 0x0c, 7, 0x16};
    static constexpr u8 other[] = {0x42, 3, 0x00, 8, 0x16};
    static constexpr u8 gone[] = {0x42, 3, 0x00, 7, 0x16};
    feed(hdev, failed, sizeof(failed));
    feed(hdev, other, sizeof(other));
    KEXPECT_EQ(hci_conn_num(hdev, AMP_LINK), 1u);
    feed(hdev, gone, sizeof(gone));
    KEXPECT_EQ(hci_conn_num(hdev, AMP_LINK), 0u);
    drop(hdev);
}

// The answer to the peer's IO capability request: KeyboardDisplay goes out
// as DisplayYesNo, stored out-of-band data counts only on a link we started
// or when the peer has some too, and without management nothing is sent.
KTEST_STAGE(KTEST_LATE, hci_conn, io_capability_answer)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    set_bit(HCI_PAIRABLE, &hdev->dev_flags);
    static constexpr u8 hash[16] = {1}, rnd[16] = {2};
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_add(hdev, ACL_LINK, &kPeerA);
    hci_add_remote_oob_data(hdev, &kPeerA, hash, rnd);
    hci_dev_unlock(hdev);
    KASSERT_TRUE(conn);
    const struct {
        bool mgmt, out, peer_oob;
        u8 io_cap;
        int sent;
        u8 capability, oob;
    } cases[] = {
        {false, true, false, 0x01, 0, 0, 0},  {true, false, false, 0x04, 1, 0x01, 0},
        {true, true, false, 0x01, 1, 0x01, 1}, {true, false, true, 0x03, 1, 0x03, 1},
    };
    u8 ev[2 + 6] = {0x31, 6};
    memcpy(ev + 2, &kPeerA, 6);
    for (const auto& c : cases) {
        if (c.mgmt)
            set_bit(HCI_MGMT, &hdev->dev_flags);
        else
            clear_bit(HCI_MGMT, &hdev->dev_flags);
        conn->out = c.out;
        conn->io_capability = c.io_cap;
        if (c.peer_oob)
            set_bit(HCI_CONN_REMOTE_OOB, &conn->flags);
        nsent = 0;
        feed(hdev, ev, sizeof(ev));
        KASSERT_EQ(commands(hdev), c.sent);
        if (c.sent) {
            KEXPECT_EQ(sent[0].opcode, u16(HCI_OP_IO_CAPABILITY_REPLY));
            KEXPECT_EQ(sent[0].param[6], c.capability);
            KEXPECT_EQ(sent[0].param[7], c.oob);
        }
    }
    drop(hdev);
}

// A controller repeating a connection's completion gets the link set up
// once: one device, one handle.
KTEST_STAGE(KTEST_LATE, hci_conn, a_repeated_connection_complete_is_harmless)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_conn* conn = hci_connect(hdev, ACL_LINK, &kPeerA, 0, BT_SECURITY_LOW, 0);
    hci_dev_unlock(hdev);
    KASSERT_FALSE(IS_ERR(conn));
    u8 ev[2 + 11] = {0x03, 11, 0x00, 0x2a, 0x00};
    memcpy(ev + 5, &kPeerA, 6);
    ev[11] = ACL_LINK;
    feed(hdev, ev, sizeof(ev));
    ev[3] = 0x2b;
    feed(hdev, ev, sizeof(ev));
    KEXPECT_EQ(conn->handle, u16(0x2a));
    KEXPECT_EQ(atomic_read(&conn->devref), 1);
    flush_workqueue(hdev->workqueue);
    drop(hdev);
}

// The same for LE, where a completion without a link waiting for it makes
// a new one: a repeat for the handle of a link that is up makes none.
KTEST_STAGE(KTEST_LATE, hci_conn, a_repeated_le_connection_complete_adds_no_twin)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_conn* conn = hci_connect(hdev, LE_LINK, &kPeerA, 0, BT_SECURITY_LOW, 0);
    hci_dev_unlock(hdev);
    KASSERT_FALSE(IS_ERR(conn));
    u8 ev[2 + 19] = {0x3e, 19, 0x01, 0x00, 0x2c, 0x00, 0x00, 0x00};
    memcpy(ev + 8, &kPeerA, 6);
    feed(hdev, ev, sizeof(ev));
    KEXPECT_EQ(conn->state, u16(BT_CONNECTED));
    feed(hdev, ev, sizeof(ev));
    ev[7] = 1;  // and as slave, from a peer that has no link at all
    memcpy(ev + 8, &kPeerB, 6);
    feed(hdev, ev, sizeof(ev));
    flush_workqueue(hdev->workqueue);
    KEXPECT_EQ(hdev->conn_hash.le_num, 1u);
    KEXPECT_EQ(atomic_read(&conn->devref), 1);
    drop(hdev);
}

// LE scan parameters the controller refuses end the discovery that was
// starting, so that another can start.
KTEST_STAGE(KTEST_LATE, hci_conn, refused_le_scan_parameters_stop_the_discovery)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    hci_dev_lock(hdev);
    hci_discovery_set_state(hdev, DISCOVERY_STARTING);
    hci_dev_unlock(hdev);
    static constexpr u8 refused[] = {0x0e, 4, 1, 0x0b, 0x20, 0x0c};
    feed(hdev, refused, sizeof(refused));
    flush_workqueue(hdev->workqueue);
    KEXPECT_EQ(hdev->discovery.state, int(DISCOVERY_STOPPED));
    drop(hdev);
}

// An LE link's key request: a long-term key answers every time, a
// short-term key once; an unknown one gets the negative reply.
KTEST_STAGE(KTEST_LATE, hci_conn, short_term_keys_serve_once)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    static constexpr u8 val[16] = {9}, rand_ltk[8] = {1, 1}, rand_stk[8] = {2, 2};
    hci_dev_lock(hdev);
    hci_conn* conn = hci_conn_add(hdev, LE_LINK, &kPeerA);
    KASSERT_TRUE(conn);
    conn->handle = 0x40;
    hci_add_ltk(hdev, &kPeerA, 0, HCI_SMP_LTK, 0, 0, val, 16, cpu_to_le16(0x1111), rand_ltk);
    hci_add_ltk(hdev, &kPeerB, 0, HCI_SMP_STK_SLAVE, 0, 0, val, 16, cpu_to_le16(0x2222), rand_stk);
    hci_dev_unlock(hdev);
    const struct {
        u16 ediv;
        const u8* rand;
        u16 answer;
    } cases[] = {
        {0x1111, rand_ltk, HCI_OP_LE_LTK_REPLY}, {0x1111, rand_ltk, HCI_OP_LE_LTK_REPLY},
        {0x2222, rand_stk, HCI_OP_LE_LTK_REPLY}, {0x2222, rand_stk, HCI_OP_LE_LTK_NEG_REPLY},
    };
    for (const auto& c : cases) {
        u8 ev[2 + 13] = {0x3e, 13, 0x05, 0x40, 0x00};
        memcpy(ev + 5, c.rand, 8);
        ev[13] = u8(c.ediv), ev[14] = u8(c.ediv >> 8);
        nsent = 0;
        feed(hdev, ev, sizeof(ev));
        KASSERT_EQ(commands(hdev), 1);
        KEXPECT_EQ(sent[0].opcode, c.answer);
    }
    drop(hdev);
}

// A name that answers someone else's request while our link to the same
// peer is still paging reports that link to management early: its feature
// discovery then asks for no name of its own, and so the authentication the
// link needs must start there, or the pairing waits for ever.
KTEST_STAGE(KTEST_LATE, hci_conn, a_link_named_while_paging_still_authenticates)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    set_bit(HCI_MGMT, &hdev->dev_flags);
    // Every command gets a credit back at once.
    static constexpr u8 credit[] = {0x0f, 4, 0x00, 0x01, 0x00, 0x00};
    answer = credit;
    answer_len = sizeof(credit);
    hci_dev_lock(hdev);
    hci_conn* conn = hci_connect(hdev, ACL_LINK, &kPeerA, 0, BT_SECURITY_HIGH, HCI_AT_DEDICATED_BONDING_MITM);
    hci_dev_unlock(hdev);
    KASSERT_FALSE(IS_ERR(conn));
    // Each event goes in once the commands before it are out, as a
    // controller would send them.
    KASSERT_EQ(commands(hdev), 1);
    // The name of an earlier request, while the page is still out.
    u8 name[2 + 255] = {0x07, 255, 0x00};
    memcpy(name + 3, &kPeerA, 6);
    memcpy(name + 9, "peer", 4);
    feed(hdev, name, sizeof(name));
    KEXPECT_TRUE(test_bit(HCI_CONN_MGMT_CONNECTED, &conn->flags));
    u8 up[2 + 11] = {0x03, 11, 0x00, 0x2a, 0x00};
    memcpy(up + 5, &kPeerA, 6);
    up[11] = ACL_LINK;
    feed(hdev, up, sizeof(up));
    KEXPECT_EQ(conn->state, u16(BT_CONFIG));
    commands(hdev);
    static constexpr u8 features[2 + 11] = {0x0b, 11, 0x00, 0x2a, 0x00};
    feed(hdev, features, sizeof(features));
    int auth = 0;
    for (int i = 0, n = commands(hdev); i < n; i++)
        if (sent[i].opcode == HCI_OP_AUTH_REQUESTED && (sent[i].param[0] | sent[i].param[1] << 8) == 0x2a)
            auth++;
    KEXPECT_EQ(auth, 1);
    KEXPECT_EQ(conn->state, u16(BT_CONFIG));
    answer = nullptr;
    drop(hdev);
}

// A management command that found its controller before unregistration
// took it off the list may get to the controller only after unregistration
// answered every pending command: it cannot stay pending there, where
// nothing would answer it and the controller's end finds it.
KTEST_STAGE(KTEST_LATE, hci_conn, no_command_pends_on_a_controller_going_away)
{
    hci_dev* hdev = recorder();
    KASSERT_TRUE(hdev);
    socket* s = nullptr;
    KASSERT_EQ(sock_create_kern(PF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI, &s), 0);
    hci_dev* held = hci_dev_get(hdev->id);
    KASSERT_EQ(held, hdev);
    hci_unregister_dev(hdev);
    u8 on = 1;
    hci_dev_lock(hdev);
    pending_cmd* cmd = mgmt_pending_add(s->sk, MGMT_OP_SET_POWERED, hdev, &on, 1);
    KEXPECT_FALSE(cmd);
    if (cmd)
        mgmt_pending_remove(cmd);
    hci_dev_unlock(hdev);
    hci_dev_put(held);
    hci_free_dev(hdev);
    sock_release(s);
}
