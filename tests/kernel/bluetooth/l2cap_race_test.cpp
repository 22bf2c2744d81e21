// Races on a link's L2CAP record: the first read of a deferred incoming
// connection against the peer's disconnection of it, and a socket's
// connect against its shutdown, on the two CPUs, each round starting both
// sides together and delaying one of them by a different number of loops,
// so that the rounds sweep the sides across each other; and an LE pairing
// the peer abandons, whose time-out ends the link's L2CAP state while the
// link's next frame is being received.
#include "../other_cpu.h"
#include "cmd_recorder.h"
#include "link_fixture.h"
#include "race.h"

#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/smp.h>

#include <drelm/completion.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/moduleparam.h>
#include <drelm/net.h>
#include <drelm/sched.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktl2race."

// Rounds per race; the long run asks for more on the command line.
int rounds = 60;
module_param(rounds, int, 0);

namespace {

// The deferred read and the disconnection.
struct deferred_read {
    test_link* link;
    socket* child;
    u16 scid;  // ours
    u16 dcid;  // the peer's
    u8 ident;
    int read;
};

void read_first(void* p)
{
    auto* d = static_cast<deferred_read*>(p);
    char buf[16];
    kvec vec = {buf, sizeof(buf)};
    msghdr msg = {};
    d->read = kernel_recvmsg(d->child, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
}

void peer_disconnects(void* p)
{
    auto* d = static_cast<deferred_read*>(p);
    u8 req[4];
    put_unaligned_le16(d->scid, req);
    put_unaligned_le16(d->dcid, req + 2);
    d->link->cmd(L2CAP_DISCONN_REQ, d->ident, req, 4);
}

KTEST_STAGE(KTEST_LATE, l2cap_race, deferred_read_against_disconnection)
{
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up());
    link->features(L2CAP_FEAT_FIXED_CHAN);
    socket* listener;
    KASSERT_EQ(sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &listener), 0);
    sockaddr_l2 la = {};
    la.l2_family = AF_BLUETOOTH;
    la.l2_psm = cpu_to_le16(0x1001);
    KASSERT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
    u32 one = 1;
    KASSERT_EQ(kernel_setsockopt(listener, SOL_BLUETOOTH, BT_DEFER_SETUP, reinterpret_cast<char*>(&one), 4), 0);
    KASSERT_EQ(kernel_listen(listener, 4), 0);

    static race r;
    static deferred_read d;
    int accepted = 0, refused = 0;
    for (int n = 0; n < rounds; n++) {
        d = {link, nullptr, 0, u16(0x0050 + n % 64), u8(1 + n % 200), 0};
        u8 req[4];
        put_unaligned_le16(0x1001, req);
        put_unaligned_le16(d.dcid, req + 2);
        link->cmd(L2CAP_CONN_REQ, d.ident, req, 4);
        link->drain();
        if (!KEXPECT_EQ(kernel_accept(listener, &d.child, O_NONBLOCK), 0))
            break;
        d.scid = l2cap_pi(d.child->sk)->chan->scid;
        r.side[0] = {peer_disconnects, &d, 0, {}};
        r.side[1] = {read_first, &d, 0, {}};
        if (!run_race(&r, skew_of(n, -2000, 8000))) {
            ktest_fail(__ktest, __FILE__, __LINE__, "round %d (skew %d): the read and the disconnection deadlocked", n,
                       skew_of(n, -2000, 8000));
            return;
        }
        // The read accepted the connection, or found it already ended.
        if (d.read == 0)
            accepted++;
        else
            refused++;
        link->drain();
        sock_release(d.child);
    }
    KEXPECT_EQ(accepted + refused, rounds);
    sock_release(listener);
    link->down();
    kfree(link);
}

// The abandoned pairing and the link's next frame.  The pairing's time-out
// ends the link's L2CAP state while a frame of the link comes in on the
// controller's work queue.  The channel's teardown, which runs under the
// link's channel list, waits until the receive path waits for that list
// (or, when the two cannot overlap, a while): a receive path that found
// the record before the time-out ended it then meets a freed record.
struct abandoned_pairing {
    test_link* link;
    l2cap_conn* conn;
    work_struct rx;
    completion in_teardown;
    completion rx_done;
    completion timer_done;
    bool rx_waited;  // the receive path waited for the ending link's list
};

abandoned_pairing pairing;
l2cap_ops stalling_ops;

void teardown_stalls(l2cap_chan* chan, int err)
{
    abandoned_pairing& a = pairing;
    complete(&a.in_teardown);
    // Asleep, so that a taker of the list stops spinning on its owner and
    // queues.
    unsigned long until = jiffies + msecs_to_jiffies(300);
    while (list_empty(&a.conn->chan_lock.wait_list) && time_before(jiffies, until))
        schedule_timeout_uninterruptible(1);
    a.rx_waited = !list_empty(&a.conn->chan_lock.wait_list);
    owner_teardown(chan, err);
}

void frame_arrives(work_struct* work)
{
    auto* a = container_of(work, abandoned_pairing, rx);
    const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    a->link->frame(0x0040, data, sizeof(data));
    complete(&a->rx_done);
}

int pairing_timer_fires(void* p)
{
    auto* a = static_cast<abandoned_pairing*>(p);
    // The handler itself, as when the timer expires.
    work_struct* w = &a->conn->security_timer.work;
    w->func(w);
    complete(&a->timer_done);
    return 0;
}

KTEST_STAGE(KTEST_LATE, l2cap_race, abandoned_pairing_against_reception)
{
    abandoned_pairing& a = pairing;
    test_link* link = alloc_link();
    KASSERT_TRUE(link->up(LE_LINK, 27));
    link->hdev->host_features[0] |= LMP_HOST_LE;
    set_bit(HCI_PAIRABLE, &link->hdev->dev_flags);
    hci_conn* hcon = link->hcon;
    // The peer asks to pair, is answered, and says no more.
    const u8 req[7] = {SMP_CMD_PAIRING_REQ, SMP_IO_NO_INPUT_OUTPUT, 0, SMP_AUTH_BONDING, 16, 0, SMP_DIST_ENC_KEY};
    link->frame(L2CAP_CID_SMP, req, sizeof(req));
    link->drain();
    KASSERT_TRUE(test_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags));
    cancel_delayed_work_sync(&link->conn()->security_timer);
    // A channel of the link, whose frame the receive path looks up on the
    // link's channel list.
    stalling_ops = test_ops;
    stalling_ops.teardown = teardown_stalls;
    l2cap_chan* chan = new_test_chan(&link->owner);
    chan->ops = &stalling_ops;
    l2cap_chan_add(link->conn(), chan);
    chan->scid = 0x0040;
    chan->state = BT_CONNECTED;
    chan->conf_state = 0;
    a.link = link;
    a.conn = link->conn();
    a.rx_waited = false;
    init_completion(&a.in_teardown);
    init_completion(&a.rx_done);
    init_completion(&a.timer_done);
    INIT_WORK(&a.rx, frame_arrives);
    task_struct* k = kthread_run(pairing_timer_fires, &a, "ktest-pairing");
    KASSERT_FALSE(IS_ERR(k));
    KASSERT_TRUE(wait_for_completion_timeout(&a.in_teardown, msecs_to_jiffies(2000)));
    queue_work(link->wq, &a.rx);
    bool received = wait_for_completion_timeout(&a.rx_done, msecs_to_jiffies(2000));
    bool timed_out = wait_for_completion_timeout(&a.timer_done, msecs_to_jiffies(2000));
    // A receive path that waited for the list of a record ended under it
    // is stuck on, or has run through, freed memory: nothing can be
    // cleaned up after that.
    if (a.rx_waited) {
        ktest_fail(__ktest, __FILE__, __LINE__,
                   "the frame's receive path waited for the list of the record the time-out was ending");
        return;
    }
    KASSERT_TRUE(received && timed_out);
    flush_workqueue(link->wq);
    // The time-out ended the channel and the pairing; the frame after it
    // found no channel.
    KEXPECT_EQ(link->owner.teardown_err, ETIMEDOUT);
    KEXPECT_FALSE(test_bit(HCI_CONN_LE_SMP_PEND, &hcon->flags));
    KEXPECT_EQ(skb_queue_len(&link->owner.rxq), 0u);
    link->down();
    l2cap_chan_put(chan);
    kfree(link);
}

// A socket's connect and its shutdown.  The connect attaches the channel to
// a link that is already up and asks the peer for a channel; the shutdown
// closes the channel.  Whichever comes first, a socket shut down both ways
// is left with a channel that is closed and on no link.  The controller
// drops what it is sent.
int dropping_send(sk_buff* skb)
{
    hci_dev* hdev = skb_hci_dev(skb);
    kfree_skb(skb);
    atomic_set(&hdev->cmd_cnt, 1);
    return 0;
}

constexpr bdaddr_t kConnectPeer = {{0x21, 0x22, 0x23, 0x24, 0x25, 0x26}};

struct connect_round {
    socket* sock;
    int connected;
};

void sock_connects(void* p)
{
    auto* r = static_cast<connect_round*>(p);
    sockaddr_l2 a = {};
    a.l2_family = AF_BLUETOOTH;
    a.l2_psm = cpu_to_le16(0x1001);
    a.l2_bdaddr = kConnectPeer;
    r->connected = kernel_connect(r->sock, reinterpret_cast<sockaddr*>(&a), sizeof(a), O_NONBLOCK);
}

void sock_shuts_down(void* p) { kernel_sock_shutdown(static_cast<connect_round*>(p)->sock, SHUT_RDWR); }

struct connect_race {
    race r;
    connect_round c;
    int faults;
    int first_fault;  // its skew
    bool deadlocked;
};

// One round on a new socket with the shutdown late by skew loops: whether
// the shutdown came first, so that the connect found the channel closed.
bool connect_round_at(connect_race* cr, int skew)
{
    connect_round& c = cr->c;
    c = {nullptr, 0};
    if (sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &c.sock))
        return false;
    cr->r.side[0] = {sock_connects, &c, 0, {}};
    cr->r.side[1] = {sock_shuts_down, &c, 0, {}};
    if (!run_race(&cr->r, skew)) {
        // Nothing can be released under a deadlocked side.
        cr->deadlocked = true;
        return false;
    }
    l2cap_chan* chan = l2cap_pi(c.sock->sk)->chan;
    l2cap_chan_lock(chan);
    const bool closed = chan->conn == nullptr && chan->state == BT_CLOSED;
    l2cap_chan_unlock(chan);
    if (!closed && cr->faults++ == 0)
        cr->first_fault = skew;
    sock_release(c.sock);
    return c.connected == -EBADFD;
}

KTEST_STAGE(KTEST_LATE, l2cap_race, connect_against_shutdown)
{
    hci_dev* hdev = rec_register(dropping_send);
    KASSERT_TRUE(hdev);
    hdev->bdaddr = {{0x31, 0x32, 0x33, 0x34, 0x35, 0x36}};
    hdev->acl_mtu = 1021;
    hdev->acl_pkts = hdev->acl_cnt = 8;
    set_bit(HCI_UP, &hdev->flags);
    // The link to the peer is up and its features are known: a connect asks
    // for the channel at once.
    hci_dev_lock(hdev);
    hci_conn* hcon = hci_connect(hdev, ACL_LINK, &kConnectPeer, 0, BT_SECURITY_LOW, 0);
    hci_dev_unlock(hdev);
    KASSERT_FALSE(IS_ERR(hcon));
    hcon->state = BT_CONNECTED;
    l2cap_conn* conn = l2cap_conn_add(hcon);
    KASSERT_TRUE(conn);
    conn->feat_mask = L2CAP_FEAT_FIXED_CHAN;
    conn->info_state = L2CAP_INFO_FEAT_MASK_REQ_SENT | L2CAP_INFO_FEAT_MASK_REQ_DONE;

    // A connect past its checks lets the channel go while it waits for the
    // link's channel list; a shutdown closing the channel then must keep
    // it off the link.  The sweep below lands there in under one round of
    // a hundred, wherever the skew: holding the list here opens the gap
    // for as long as it takes.
    {
        connect_round c = {nullptr, 0};
        KASSERT_EQ(sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &c.sock), 0);
        mutex_lock(&conn->chan_lock);
        {
            other_cpu connector([&](const bool&) { sock_connects(&c); }, "ktest-l2connect");
            // A taker of the list has made its count negative.
            while (atomic_read(&conn->chan_lock.count) >= 0 && !connector.finished())
                schedule();
            kernel_sock_shutdown(c.sock, SHUT_RDWR);
            mutex_unlock(&conn->chan_lock);
        }
        l2cap_chan* chan = l2cap_pi(c.sock->sk)->chan;
        l2cap_chan_lock(chan);
        KEXPECT_TRUE(chan->conn == nullptr);
        KEXPECT_EQ(chan->state, BT_CLOSED);
        l2cap_chan_unlock(chan);
        KEXPECT_EQ(c.connected, -EBADFD);
        sock_release(c.sock);
    }

    // The two meet within a few loops' skew, whose place moves with the
    // code: found by halving a range with the shutdown first at its low end
    // and the connect first at its high end, then swept around.
    static connect_race cr;
    cr = {};
    int lo = -500, hi = 3500, n = 0;
    while (hi - lo > 4 && !cr.deadlocked) {
        const int mid = (lo + hi) / 2;
        (connect_round_at(&cr, mid) ? lo : hi) = mid;
        n++;
    }
    for (; n < rounds && !cr.deadlocked; n++)
        connect_round_at(&cr, skew_of(n, lo - 60, lo + 100));
    if (cr.deadlocked) {
        ktest_fail(__ktest, __FILE__, __LINE__, "the connect and the shutdown deadlocked");
        return;
    }
    if (cr.faults)
        ktest_fail(__ktest, __FILE__, __LINE__,
                   "%d of %d rounds left a shut-down socket's channel open (the first at skew %d)", cr.faults, n,
                   cr.first_fault);

    l2cap_conn_del(hcon, ECONNABORTED);
    flush_workqueue(hdev->workqueue);
    clear_bit(HCI_UP, &hdev->flags);
    hci_dev_lock(hdev);
    hci_conn_del(hcon);
    hci_dev_unlock(hdev);
    hci_unregister_dev(hdev);
    hci_free_dev(hdev);
}

} // namespace
