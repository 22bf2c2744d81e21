// Races a connected SCO socket's release against the end of its link on the
// two CPUs: the link's end (the peer's Disconnection Complete, or the
// controller's close flushing its links) finds the socket through the link
// while the release may be freeing it.  Neither may touch the socket once
// the other freed it, and between them it is freed exactly once.
#include "cmd_recorder.h"
#include "race.h"

#include <net/bluetooth/hci_core.h>

#include <drelm/ktest.h>
#include <drelm/moduleparam.h>
#include <drelm/net.h>
#include <drelm/timer.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktscorace."

// Rounds of the race; the long run asks for more on the command line.
int rounds = 240;
module_param(rounds, int, 0);

namespace {

int rec_send(sk_buff* skb)
{
    hci_dev* hdev = skb_hci_dev(skb);
    kfree_skb(skb);
    atomic_set(&hdev->cmd_cnt, 1);
    return 0;
}

constexpr bdaddr_t kPeer = {{1, 2, 3, 4, 5, 6}};

struct sco_addr {
    u16 family;
    bdaddr_t bdaddr;
} __attribute__((packed));

// Frees of accepted sockets, counted by their destructor.
void (*sco_destruct)(sock*);
atomic_t freed;

void counting_destruct(sock* sk)
{
    atomic_inc(&freed);
    sco_destruct(sk);
}

// The peer's SCO link with handle, accepted on listener: its socket.
socket* incoming(hci_dev* hdev, socket* listener, u16 handle)
{
    u8 req[2 + 10] = {HCI_EV_CONN_REQUEST, 10};
    memcpy(req + 2, &kPeer, 6);
    req[11] = SCO_LINK;
    feed(hdev, req, sizeof(req));
    u8 done[2 + 17] = {HCI_EV_SYNC_CONN_COMPLETE, 17, 0x00, u8(handle), u8(handle >> 8)};
    memcpy(done + 5, &kPeer, 6);
    done[11] = SCO_LINK;
    done[15] = 60;  // rx and tx packet lengths
    done[17] = 60;
    feed(hdev, done, sizeof(done));
    socket* child = nullptr;
    if (kernel_accept(listener, &child, O_NONBLOCK))
        return nullptr;
    sco_destruct = child->sk->sk_destruct;
    child->sk->sk_destruct = counting_destruct;
    return child;
}

struct sco_round {
    hci_dev* hdev;
    socket* child;
    u16 handle;
};

void release_socket(void* p) { sock_release(static_cast<sco_round*>(p)->child); }

void peer_disconnects(void* p)
{
    auto* r = static_cast<sco_round*>(p);
    const u8 ev[2 + 4] = {HCI_EV_DISCONN_COMPLETE, 4, 0x00, u8(r->handle), u8(r->handle >> 8), 0x13};
    feed(r->hdev, ev, sizeof(ev));
}

void controller_closes(void* p)
{
    hci_dev* hdev = static_cast<sco_round*>(p)->hdev;
    hci_dev_lock(hdev);
    hci_conn_hash_flush(hdev);
    hci_dev_unlock(hdev);
}

} // namespace

KTEST_STAGE(KTEST_LATE, sco_race, release_against_the_links_end)
{
    hci_dev* hdev = rec_register(rec_send);
    KASSERT_TRUE(hdev);
    socket* listener;
    KASSERT_EQ(sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_SCO, &listener), 0);
    sco_addr any = {AF_BLUETOOTH, {}};
    KASSERT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    KASSERT_EQ(kernel_listen(listener, 4), 0);

    // The link ends with the socket connected, or shut down and waiting
    // for the link to go.
    const struct {
        const char* what;
        void (*link_end)(void*);
        bool shut_down;
    } kinds[] = {
        {"the peer's disconnection", peer_disconnects, false},
        {"the controller's close", controller_closes, false},
        {"the peer's disconnection after a shutdown", peer_disconnects, true},
        {"the controller's close after a shutdown", controller_closes, true},
    };
    static race r;
    static sco_round s;
    atomic_set(&freed, 0);
    int accepted = 0;
    for (int n = 0; n < rounds; n++) {
        const auto& k = kinds[n % 4];
        s = {hdev, nullptr, u16(0x0100 + n % 64)};
        s.child = incoming(hdev, listener, s.handle);
        if (!KEXPECT_TRUE(s.child))
            break;
        accepted++;
        if (!KEXPECT_EQ(s.child->sk->sk_state, u8(BT_CONNECTED)))
            break;
        if (k.shut_down)
            kernel_sock_shutdown(s.child, SHUT_RDWR);
        r.side[0] = {release_socket, &s, 0, {}};
        r.side[1] = {k.link_end, &s, 0, {}};
        int skew = skew_of(n, -3000, 3000);
        if (!run_race(&r, skew)) {
            ktest_fail(__ktest, __FILE__, __LINE__, "round %d (%s, skew %d): the release and the link's end deadlocked",
                       n, k.what, skew);
            return;
        }
        flush_workqueue(hdev->workqueue);
        if (!KEXPECT_EQ(hci_conn_num(hdev, SCO_LINK), 0u))
            break;
    }
    // A socket whose disconnection timer was armed as the link went is
    // freed when the timer runs out.
    for (int i = 0; i < 30 && atomic_read(&freed) != accepted; i++)
        msleep(100);
    KEXPECT_EQ(atomic_read(&freed), accepted);
    sock_release(listener);
    hci_unregister_dev(hdev);
    hci_free_dev(hdev);
}
