// SCO sockets: voice links between a program and a peer.  A connected
// socket owns one SCO or eSCO link; each send is one SCO packet and each
// received packet one datagram.  The link layer tells this file about its
// voice links through the sco_* hooks.
#include <net/bluetooth/sco.h>

#include <drelm/bottom_half.h>
#include <drelm/errno.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/net.h>
#include <drelm/slab.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>

extern "C" {
bool disable_esco = false;
}
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "bluetooth."
module_param(disable_esco, bool, 0644);

namespace {

constexpr int SCO_OPTIONS = 0x01, SCO_CONNINFO = 0x02;
// Both are counts of jiffies: sco_sock_set_timer adds them to jiffies unconverted, so at 1000
// ticks a second they last 40 s and 2 s.
constexpr unsigned long SCO_CONN_TIMEOUT = 40000, SCO_DISCONN_TIMEOUT = 2000;
constexpr unsigned SCO_DEFAULT_MTU = 60;

struct sockaddr_sco {
    u16 sco_family;
    bdaddr_t sco_bdaddr;
} __attribute__((packed));
static_assert(sizeof(sockaddr_sco) == 8);

struct sco_options {
    u16 mtu;
};
struct sco_conninfo {
    u16 hci_handle;
    u8 dev_class[3];
    u8 pad;
};
static_assert(sizeof(sco_conninfo) == 6);

// One per link, kept in hcon->sco_data from sco_conn_add to sco_conn_del. lock guards sk, which is
// null while no socket has the link. hcon becomes null once a closing socket has given back its
// use of the link. dst and src point into the link and its controller, so the record must not
// outlive them.
struct sco_conn {
    hci_conn* hcon;
    bdaddr_t* dst;
    bdaddr_t* src;
    spinlock_t lock;
    sock* sk;
    unsigned int mtu;
};

// bt has to come first, since sco_pi turns a sock pointer into this type by a plain cast; obj_size
// in sco_proto makes sk_alloc reserve room for the whole of it.
struct sco_pinfo {
    bt_sock bt;
    sco_conn* conn;
    bool killed;  // sco_sock_kill dropped the list's reference; socket spinlock
};
static_assert(__builtin_offsetof(sco_pinfo, bt) == 0);

sco_pinfo* sco_pi(sock* sk) { return reinterpret_cast<sco_pinfo*>(sk); }

// Holds sockets from sco_sock_alloc until sco_sock_kill. Its lock also guards the claim to a
// listening address: sco_sock_listen checks and claims under the write side, incoming links search
// under the read side.
constinit bt_sock_list sco_sk_list = {.lock = __RW_LOCK_UNLOCKED(sco_sk_list.lock)};

// Frees a socket that has no link and no user any more, once: the link's
// end and the socket's release may both get here.  SOCK_DEAD cannot tell
// whether that happened: the release's sock_orphan sets it first.
void sco_sock_kill(sock* sk)
{
    bool kill;
    {
        bh_disable_guard bh;  // the socket's timer takes the spinlock too
        bh_lock_sock(sk);
        // The link side must be finished (SOCK_ZAPPED), no program may hold the socket (sk_socket
        // null), and no earlier call may have got through. If the link ends first, sk_socket is
        // still set and nothing happens; the later release orphans the socket and its own call
        // succeeds.
        kill = sock_flag(sk, SOCK_ZAPPED) && !sk->sk_socket && !sco_pi(sk)->killed;
        if (kill) {
            sco_pi(sk)->killed = true;
            sock_set_flag(sk, SOCK_DEAD);
        }
        bh_unlock_sock(sk);
    }
    if (!kill)
        return;
    // Done outside the spinlock, because the last sock_put may free the memory the lock lies in.
    bt_sock_unlink(&sco_sk_list, sk);
    sock_put(sk);
}

// Runs as a timer callback when a connect or disconnect takes too long. It detaches nothing and
// leaves sk_state alone; it reports ETIMEDOUT and wakes the sleepers.
void sco_sock_timeout(unsigned long arg)
{
    auto* sk = reinterpret_cast<sock*>(arg);
    bh_lock_sock(sk);
    sk->sk_err = ETIMEDOUT;
    sk->sk_state_change(sk);
    bh_unlock_sock(sk);
    sco_sock_kill(sk);
    // Drops the reference sk_reset_timer took when it armed the timer; if the timer is cancelled
    // in time, sk_stop_timer drops it instead.
    sock_put(sk);
}

void sco_sock_set_timer(sock* sk, unsigned long timeout) { sk_reset_timer(sk, &sk->sk_timer, jiffies + timeout); }
void sco_sock_clear_timer(sock* sk) { sk_stop_timer(sk, &sk->sk_timer); }

// Returns the link's record, made on first use, so asking twice for one link gives the same
// pointer. Null means no memory. The caller does not own the result: sco_conn_del frees it when
// the link ends.
sco_conn* sco_conn_add(hci_conn* hcon)
{
    auto* conn = static_cast<sco_conn*>(hcon->sco_data);
    if (conn)
        return conn;
    conn = static_cast<sco_conn*>(kzalloc(sizeof(sco_conn), GFP_ATOMIC));
    if (!conn)
        return nullptr;
    spin_lock_init(&conn->lock);
    hcon->sco_data = conn;
    conn->hcon = hcon;
    conn->src = &hcon->hdev->bdaddr;
    conn->dst = &hcon->dst;
    conn->mtu = hcon->hdev->sco_mtu ? hcon->hdev->sco_mtu : SCO_DEFAULT_MTU;
    return conn;
}

// The connection's socket, held: its release may free it meanwhile.
sock* sco_chan_get(sco_conn* conn)
{
    spin_lock(&conn->lock);
    sock* sk = conn->sk;
    if (sk)
        sock_hold(sk);
    spin_unlock(&conn->lock);
    return sk;
}

// Detaches socket and connection; the link reference the connection
// held is dropped when it still has its link.
void sco_chan_del(sock* sk, int err)
{
    sco_conn* conn = sco_pi(sk)->conn;
    if (conn) {
        spin_lock(&conn->lock);
        // Both directions are cut under conn->lock, so sco_chan_get either finds the socket before
        // this point, and holds it, or finds none.
        conn->sk = nullptr;
        sco_pi(sk)->conn = nullptr;
        spin_unlock(&conn->lock);
        // hcon is null if sco_sock_close_conn gave the use back earlier; a second put would end a
        // use that belongs to someone else.
        if (conn->hcon)
            hci_conn_use_put(conn->hcon);
    }
    sk->sk_state = BT_CLOSED;
    sk->sk_err = err;
    sk->sk_state_change(sk);
    sock_set_flag(sk, SOCK_ZAPPED);
}

// Ends the link's record: a socket still on it is woken with err, detached and, if no program
// holds it, freed; then the record goes. lock_sock may sleep, so this must not be called with a
// spinlock held.
void sco_conn_del(hci_conn* hcon, int err)
{
    auto* conn = static_cast<sco_conn*>(hcon->sco_data);
    if (!conn)
        return;
    if (sock* sk = sco_chan_get(conn)) {
        // A sender waiting for room holds the owner's lock: the error wakes
        // it and it lets go.
        {
            bh_disable_guard bh;
            bh_lock_sock(sk);
            if (sco_pi(sk)->conn == conn) {
                sk->sk_err = err;
                sk->sk_state_change(sk);
            }
            bh_unlock_sock(sk);
        }
        // The owner's lock, not only the spinlock: the socket's close reads
        // and detaches the connection under it.
        lock_sock(sk);
        // The socket's own close may have detached it meanwhile.
        if (sco_pi(sk)->conn == conn) {
            sco_sock_clear_timer(sk);
            sco_chan_del(sk, err);
        }
        release_sock(sk);
        sco_sock_kill(sk);
        sock_put(sk);
    }
    hcon->sco_data = nullptr;
    kfree(conn);
}

// The caller holds conn->lock and hands over one use of the link, which sco_chan_del or
// sco_sock_close_conn gives back.
void sco_chan_add(sco_conn* conn, sock* sk, sock* parent)
{
    sco_pi(sk)->conn = conn;
    conn->sk = sk;
    if (parent)
        bt_accept_enqueue(parent, sk);
}

// A link carries one socket. sco_conn_add can return the record of a link already in use, so a
// second socket is turned away with -EBUSY, with test and claim under one lock.
int sco_chan_add_checked(sco_conn* conn, sock* sk)
{
    spin_lock(&conn->lock);
    int err = 0;
    if (conn->sk)
        err = -EBUSY;
    else
        sco_chan_add(conn, sk, nullptr);
    spin_unlock(&conn->lock);
    return err;
}

// Called with the socket lock held, for a socket not yet on a link. On success the socket is
// attached and in BT_CONNECTED or, with a timer running, in BT_CONNECT; the waiting is left to
// sco_sock_connect.
int sco_connect(sock* sk)
{
    bdaddr_t* src = &bt_sk(sk)->src;
    const bdaddr_t* dst = &bt_sk(sk)->dst;
    hci_dev* hdev = hci_get_route(dst, src);
    if (!hdev)
        return -EHOSTUNREACH;
    // A killed caller does not wait for a controller lock held across a
    // slow exchange.
    if (mutex_lock_killable(&hdev->lock)) {
        hci_dev_put(hdev);
        return -EINTR;
    }
    int type = lmp_esco_capable(hdev) && !disable_esco ? ESCO_LINK : SCO_LINK;
    hci_conn* hcon = hci_connect(hdev, type, dst, BDADDR_BREDR, BT_SECURITY_LOW, HCI_AT_NO_BONDING);
    int err = 0;
    if (IS_ERR(hcon)) {
        err = PTR_ERR(hcon);
    } else if (sco_conn* conn = sco_conn_add(hcon); !conn) {
        // hci_connect handed over a use of the link. It goes back on each failure from here on,
        // since no socket has taken it.
        hci_conn_use_put(hcon);
        err = -ENOMEM;
    } else {
        // The route may have been looked up for the any address, so the chosen controller's own
        // address is stored, for sco_sock_getname to report.
        bacpy(src, &hdev->bdaddr);
        err = sco_chan_add_checked(conn, sk);
        if (err) {
            hci_conn_use_put(hcon);
        } else if (hcon->state == BT_CONNECTED) {
            sco_sock_clear_timer(sk);
            sk->sk_state = BT_CONNECTED;
        } else {
            sk->sk_state = BT_CONNECT;
            sco_sock_set_timer(sk, sk->sk_sndtimeo);
        }
    }
    hci_dev_unlock(hdev);
    hci_dev_put(hdev);
    return err;
}

void sco_sock_destruct(sock* sk)
{
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_write_queue);
}

// Closing a socket that does not listen, socket lock held.
void sco_sock_close_conn(sock* sk)
{
    switch (sk->sk_state) {
    case BT_CONNECTED:
    case BT_CONFIG:
        if (sco_pi(sk)->conn && sco_pi(sk)->conn->hcon) {
            // The use of the link is given back but the socket stays attached, so the link's end
            // can still reach it through sco_conn_del. The timer wakes waiters with ETIMEDOUT if
            // that end does not come.
            sk->sk_state = BT_DISCONN;
            sco_sock_set_timer(sk, SCO_DISCONN_TIMEOUT);
            hci_conn_use_put(sco_pi(sk)->conn->hcon);
            // Null tells sco_chan_del not to give the use back again, and tells sco_sock_sendmsg
            // that there is no link to send on.
            sco_pi(sk)->conn->hcon = nullptr;
        } else {
            sco_chan_del(sk, ECONNRESET);
        }
        break;
    case BT_CONNECT:
    case BT_CONNECT2:
    // A second close comes here too: after a shutdown has moved a connected socket to BT_DISCONN,
    // the release detaches it at once and does not wait again.
    case BT_DISCONN:
        sco_chan_del(sk, ECONNRESET);
        break;
    default:
        sock_set_flag(sk, SOCK_ZAPPED);
        break;
    }
}

// The children a listener never handed out are closed with it.
void sco_sock_cleanup_listen(sock* parent)
{
    while (sock* sk = bt_accept_dequeue(parent, nullptr)) {
        sco_sock_clear_timer(sk);
        lock_sock(sk);
        sco_sock_close_conn(sk);
        release_sock(sk);
        // A child whose link was up is now in BT_DISCONN, so this does nothing for it and
        // sco_conn_del frees it when the link ends; a child already detached is freed here.
        sco_sock_kill(sk);
        sock_put(sk);
    }
    parent->sk_state = BT_CLOSED;
    sock_set_flag(parent, SOCK_ZAPPED);
}

void sco_sock_close_locked(sock* sk)
{
    sco_sock_clear_timer(sk);
    if (sk->sk_state == BT_LISTEN)
        sco_sock_cleanup_listen(sk);
    else
        sco_sock_close_conn(sk);
}

void sco_sock_close(sock* sk)
{
    // sco_sock_close_locked clears the timer again under the lock, because a connect that held the
    // lock until now may have armed it after this line.
    sco_sock_clear_timer(sk);
    lock_sock(sk);
    sco_sock_close_locked(sk);
    release_sock(sk);
}

constinit proto sco_proto = {
    .obj_size = sizeof(sco_pinfo),
    .owner = THIS_MODULE,
    .name = "SCO",
};

// sockp is null for a child made by sco_conn_ready, which fills in type, flags and addresses
// afterwards. The reference the socket is born with belongs to sco_sk_list and is dropped by
// sco_sock_kill.
sock* sco_sock_alloc(net* n, socket* sockp, int proto, gfp_t prio)
{
    sock* sk = sk_alloc(n, PF_BLUETOOTH, prio, &sco_proto);
    if (!sk)
        return nullptr;
    sock_init_data(sockp, sk);
    INIT_LIST_HEAD(&bt_sk(sk)->accept_q);
    sk->sk_destruct = sco_sock_destruct;
    sk->sk_sndtimeo = SCO_CONN_TIMEOUT;
    sock_reset_flag(sk, SOCK_ZAPPED);
    sk->sk_protocol = proto;
    sk->sk_state = BT_OPEN;
    setup_timer(&sk->sk_timer, sco_sock_timeout, reinterpret_cast<unsigned long>(sk));
    bt_sock_link(&sco_sk_list, sk);
    return sk;
}

int sco_sock_bind(socket* sockp, sockaddr* addr, int)
{
    auto* sa = reinterpret_cast<sockaddr_sco*>(addr);
    sock* sk = sockp->sk;
    if (!addr || addr->sa_family != AF_BLUETOOTH)
        return -EINVAL;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_OPEN)
        err = -EBADFD;
    else if (sk->sk_type != SOCK_SEQPACKET)
        err = -EINVAL;
    else {
        bacpy(&bt_sk(sk)->src, &sa->sco_bdaddr);
        sk->sk_state = BT_BOUND;
    }
    release_sock(sk);
    return err;
}

int sco_sock_connect(socket* sockp, sockaddr* addr, int alen, int flags)
{
    auto* sa = reinterpret_cast<sockaddr_sco*>(addr);
    sock* sk = sockp->sk;
    if (alen < int(sizeof(sockaddr_sco)) || addr->sa_family != AF_BLUETOOTH)
        return -EINVAL;
    if (sk->sk_type != SOCK_SEQPACKET)
        return -EINVAL;
    lock_sock(sk);
    // Checked under the lock: the link's end takes the controller's lock and
    // then the lock of a socket on a link, so a socket that takes the
    // controller's lock under its own must not be on a link yet.
    int err = -EBADFD;
    if (sk->sk_state == BT_OPEN || sk->sk_state == BT_BOUND) {
        bacpy(&bt_sk(sk)->dst, &sa->sco_bdaddr);
        err = sco_connect(sk);
        if (!err)
            err = bt_sock_wait_state(sk, BT_CONNECTED, sock_sndtimeo(sk, flags & O_NONBLOCK));
    }
    release_sock(sk);
    return err;
}

int sco_sock_listen(socket* sockp, int backlog)
{
    sock* sk = sockp->sk;
    const bdaddr_t* src = &bt_sk(sk)->src;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_BOUND) {
        err = -EBADFD;
    } else if (sk->sk_type != SOCK_SEQPACKET) {
        err = -EINVAL;
    } else {
        // Search and state change share the write lock, so of two sockets bound to one address
        // only one can reach BT_LISTEN. The any address clashes only with itself and may be
        // listened on beside a controller's own.
        write_lock(&sco_sk_list.lock);
        sock* other;
        sk_for_each(other, &sco_sk_list.head) {
            if (other != sk && other->sk_state == BT_LISTEN && !bacmp(&bt_sk(other)->src, src)) {
                err = -EADDRINUSE;
                break;
            }
        }
        if (!err) {
            sk->sk_max_ack_backlog = backlog;
            sk->sk_ack_backlog = 0;
            sk->sk_state = BT_LISTEN;
        }
        write_unlock(&sco_sk_list.lock);
    }
    release_sock(sk);
    return err;
}

int sco_sock_accept(socket* sockp, socket* newsock, int flags)
{
    DECLARE_WAITQUEUE(wait, current);
    sock* sk = sockp->sk;
    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    int err = 0;
    add_wait_queue_exclusive(sk_sleep(sk), &wait);
    for (;;) {
        // This comes before the tests: a wake-up between a test and schedule_timeout then sets the
        // task running again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (sk->sk_state != BT_LISTEN) {
            err = -EBADFD;
            break;
        }
        if (sock* ch = bt_accept_dequeue(sk, newsock)) {
            (void)ch;
            newsock->state = SS_CONNECTED;
            break;
        }
        // A wait that runs out comes back here with 0 after one more look at the queue, so a child
        // that arrived at the last moment is still accepted.
        if (!timeo) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(timeo);
            break;
        }
        // Sleeping with the socket lock held would keep shutdown and other accepting tasks out.
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(sk), &wait);
    release_sock(sk);
    return err;
}

int sco_sock_getname(socket* sockp, sockaddr* addr, int* len, int peer)
{
    auto* sa = reinterpret_cast<sockaddr_sco*>(addr);
    sock* sk = sockp->sk;
    addr->sa_family = AF_BLUETOOTH;
    *len = sizeof(sockaddr_sco);
    bacpy(&sa->sco_bdaddr, peer ? &bt_sk(sk)->dst : &bt_sk(sk)->src);
    return 0;
}

int sco_sock_sendmsg(kiocb*, socket* sockp, msghdr* msg, size_t len)
{
    sock* sk = sockp->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    lock_sock(sk);
    // What is tested here holds until release_sock, because closing the socket and ending the link
    // both change it under the socket lock; hcon is therefore used below without a further test.
    if (sk->sk_state != BT_CONNECTED || !sco_pi(sk)->conn || !sco_pi(sk)->conn->hcon) {
        err = -ENOTCONN;
    } else if (len > sco_pi(sk)->conn->mtu) {
        // Nothing is split: with the default mtu, 60 bytes go and 61 are refused.
        err = -EINVAL;
    } else if (sk_buff* skb = bt_skb_send_alloc(sk, len, msg->msg_flags & MSG_DONTWAIT, &err); !skb) {
        // err holds the allocation's error.
    } else if ((err = sock_error(sk)) != 0) {
        // The allocation may have slept, so errors and shutdown are looked at again. Until the
        // send below the buffer is still ours, and each way out frees it.
        kfree_skb(skb);
    } else if (sk->sk_shutdown) {
        kfree_skb(skb);
        err = -ECONNRESET;
    } else if (memcpy_fromiovec(static_cast<unsigned char*>(skb_put(skb, len)), msg->msg_iov, int(len))) {
        kfree_skb(skb);
        err = -EFAULT;
    } else {
        hci_send_sco(sco_pi(sk)->conn->hcon, skb);
        err = int(len);
    }
    release_sock(sk);
    return err;
}

int sco_sock_recvmsg(kiocb* iocb, socket* sockp, msghdr* msg, size_t len, int flags)
{
    sock* sk = sockp->sk;
    lock_sock(sk);
    // A child of a deferring listener waits in BT_CONNECT2 for its first read. That read accepts
    // the link and returns 0 with no data; sco_conn_ready makes the socket BT_CONNECTED once the
    // link is confirmed.
    if (sk->sk_state == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags)) {
        hci_conn_accept(sco_pi(sk)->conn->hcon, 0);
        sk->sk_state = BT_CONFIG;
        msg->msg_namelen = 0;
        release_sock(sk);
        return 0;
    }
    release_sock(sk);
    return bt_sock_recvmsg(iocb, sockp, msg, len, flags);
}

int sco_sock_setsockopt(socket* sockp, int, int optname, char* optval, unsigned int)
{
    sock* sk = sockp->sk;
    if (optname != BT_DEFER_SETUP)
        return -ENOPROTOOPT;
    lock_sock(sk);
    int err = 0;
    u32 opt;
    // The bit matters on a listener: children copy its flags when sco_conn_ready makes them, so a
    // change reaches links that come later and not those already queued.
    if (sk->sk_state != BT_BOUND && sk->sk_state != BT_LISTEN)
        err = -EINVAL;
    else if (get_user(opt, reinterpret_cast<u32*>(optval)))
        err = -EFAULT;
    else if (opt)
        set_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
    else
        clear_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
    release_sock(sk);
    return err;
}

int sco_sock_getsockopt_old(sock* sk, int optname, char* optval, int* optlen)
{
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    lock_sock(sk);
    int err = 0;
    switch (optname) {
    case SCO_OPTIONS: {
        if (sk->sk_state != BT_CONNECTED) {
            err = -ENOTCONN;
            break;
        }
        sco_options opts = {u16(sco_pi(sk)->conn->mtu)};
        // A short buffer gets the start of the structure: a len of 1 copies one of its two bytes,
        // 0 copies none.
        if (copy_to_user(optval, &opts, len < int(sizeof(opts)) ? len : sizeof(opts)))
            err = -EFAULT;
        break;
    }
    case SCO_CONNINFO: {
        if (sk->sk_state != BT_CONNECTED || !sco_pi(sk)->conn->hcon) {
            err = -ENOTCONN;
            break;
        }
        // Zeroed first, since pad goes to the program too and would otherwise carry stack bytes.
        sco_conninfo cinfo = {};
        cinfo.hci_handle = sco_pi(sk)->conn->hcon->handle;
        memcpy(cinfo.dev_class, sco_pi(sk)->conn->hcon->dev_class, 3);
        if (copy_to_user(optval, &cinfo, len < int(sizeof(cinfo)) ? len : sizeof(cinfo)))
            err = -EFAULT;
        break;
    }
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;
}

int sco_sock_getsockopt(socket* sockp, int level, int optname, char* optval, int* optlen)
{
    sock* sk = sockp->sk;
    if (level == SOL_SCO)
        return sco_sock_getsockopt_old(sk, optname, optval, optlen);
    if (optname != BT_DEFER_SETUP)
        return -ENOPROTOOPT;
    lock_sock(sk);
    int err = 0;
    if (sk->sk_state != BT_BOUND && sk->sk_state != BT_LISTEN)
        err = -EINVAL;
    else if (put_user(u32(test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags) ? 1 : 0), reinterpret_cast<u32*>(optval)))
        err = -EFAULT;
    release_sock(sk);
    return err;
}

int sco_sock_shutdown(socket* sockp, int)
{
    sock* sk = sockp->sk;
    if (!sk)
        return 0;
    lock_sock(sk);
    int err = 0;
    // The direction asked for is ignored: a shutdown closes both, and a repeated call finds
    // sk_shutdown set and returns 0.
    if (!sk->sk_shutdown) {
        sk->sk_shutdown = SHUTDOWN_MASK;
        sco_sock_clear_timer(sk);
        sco_sock_close_locked(sk);
        if (sock_flag(sk, SOCK_LINGER) && sk->sk_lingertime)
            err = bt_sock_wait_state(sk, BT_CLOSED, sk->sk_lingertime);
    }
    release_sock(sk);
    return err;
}

int sco_sock_release(socket* sockp)
{
    sock* sk = sockp->sk;
    if (!sk)
        return 0;
    // Once the socket is orphaned, the link's end may kill it and drop the
    // last reference but this one.
    sock_hold(sk);
    sco_sock_close(sk);
    int err = 0;
    if (sock_flag(sk, SOCK_LINGER) && sk->sk_lingertime) {
        lock_sock(sk);
        err = bt_sock_wait_state(sk, BT_CLOSED, sk->sk_lingertime);
        release_sock(sk);
    }
    // Clears sk_socket, which sco_sock_kill insists on. If the link has not ended yet, the kill
    // below does nothing and the one in sco_conn_del frees the socket later.
    sock_orphan(sk);
    sco_sock_kill(sk);
    sock_put(sk);
    return err;
}

constinit const proto_ops sco_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = THIS_MODULE,
    .release = sco_sock_release,
    .bind = sco_sock_bind,
    .connect = sco_sock_connect,
    .socketpair = sock_no_socketpair,
    .accept = sco_sock_accept,
    .getname = sco_sock_getname,
    .poll = bt_sock_poll,
    .ioctl = bt_sock_ioctl,
    .listen = sco_sock_listen,
    .shutdown = sco_sock_shutdown,
    .setsockopt = sco_sock_setsockopt,
    .getsockopt = sco_sock_getsockopt,
    .sendmsg = sco_sock_sendmsg,
    .recvmsg = sco_sock_recvmsg,
    .mmap = sock_no_mmap,
};

int sco_sock_create(net* n, socket* sockp, int protocol, int)
{
    sockp->state = SS_UNCONNECTED;
    if (sockp->type != SOCK_SEQPACKET)
        return -ESOCKTNOSUPPORT;
    sockp->ops = &sco_sock_ops;
    return sco_sock_alloc(n, sockp, protocol, GFP_ATOMIC) ? 0 : -ENOMEM;
}

const net_proto_family sco_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = sco_sock_create,
    .owner = THIS_MODULE,
};

// The socket an incoming link goes to: one listening on the controller's
// own address wins, else the last one listening on the any address.
sock* sco_get_sock_listen(const bdaddr_t* src)
{
    sock *sk1 = nullptr, *found = nullptr;
    sock* sk;
    read_lock(&sco_sk_list.lock);
    sk_for_each(sk, &sco_sk_list.head) {
        if (sk->sk_state != BT_LISTEN)
            continue;
        if (!bacmp(&bt_sk(sk)->src, src)) {
            found = sk;
            break;
        }
        if (!bacmp(&bt_sk(sk)->src, BDADDR_ANY))
            sk1 = sk;
    }
    read_unlock(&sco_sk_list.lock);
    return found ? found : sk1;
}

// A socket already attached either asked for the link or is a deferred child whose link is now
// accepted; it just becomes connected. Otherwise the link came from the peer and a child is made
// for a listening socket. With none listening, the record stays without a socket.
void sco_conn_ready(sco_conn* conn)
{
    if (sock* sk = sco_chan_get(conn)) {
        sco_sock_clear_timer(sk);
        bh_lock_sock(sk);
        sk->sk_state = BT_CONNECTED;
        sk->sk_state_change(sk);
        bh_unlock_sock(sk);
        sock_put(sk);
        return;
    }
    spin_lock(&conn->lock);
    sock* parent = sco_get_sock_listen(conn->src);
    if (!parent) {
        spin_unlock(&conn->lock);
        return;
    }
    bh_lock_sock(parent);
    sock* sk = sco_sock_alloc(sock_net(parent), nullptr, BTPROTO_SCO, GFP_ATOMIC);
    if (sk) {
        sk->sk_type = parent->sk_type;
        bt_sk(sk)->flags = bt_sk(parent)->flags;
        bacpy(&bt_sk(sk)->src, conn->src);
        bacpy(&bt_sk(sk)->dst, conn->dst);
        hci_conn_use_get(conn->hcon);
        sco_chan_add(conn, sk, parent);
        sk->sk_state = test_bit(BT_SK_DEFER_SETUP, &bt_sk(parent)->flags) ? BT_CONNECT2 : BT_CONNECTED;
        parent->sk_data_ready(parent, 1);
    }
    bh_unlock_sock(parent);
    spin_unlock(&conn->lock);
}

} // namespace

extern "C" {

// Tells the link layer whether an incoming link is wanted; 0 means nobody listens for it. The
// peer's address plays no part. HCI_PROTO_DEFER leaves the link waiting for the hci_conn_accept
// that sco_sock_recvmsg makes.
int sco_connect_ind(hci_dev* hdev, const bdaddr_t* bdaddr, u8* flags)
{
    (void)bdaddr;
    int lm = 0;
    sock* sk;
    read_lock(&sco_sk_list.lock);
    sk_for_each(sk, &sco_sk_list.head) {
        if (sk->sk_state != BT_LISTEN)
            continue;
        if (!bacmp(&bt_sk(sk)->src, &hdev->bdaddr) || !bacmp(&bt_sk(sk)->src, BDADDR_ANY)) {
            lm |= HCI_LM_ACCEPT;
            if (test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags))
                *flags |= HCI_PROTO_DEFER;
            break;
        }
    }
    read_unlock(&sco_sk_list.lock);
    return lm;
}

void sco_connect_cfm(hci_conn* hcon, u8 status)
{
    if (status) {
        sco_conn_del(hcon, bt_to_errno(status));
        return;
    }
    if (sco_conn* conn = sco_conn_add(hcon))
        sco_conn_ready(conn);
}

void sco_disconn_cfm(hci_conn* hcon, u8 reason) { sco_conn_del(hcon, bt_to_errno(reason)); }

void sco_recv_scodata(hci_conn* hcon, sk_buff* skb)
{
    auto* conn = static_cast<sco_conn*>(hcon->sco_data);
    if (!conn || !skb->len) {
        kfree_skb(skb);
        return;
    }
    sock* sk = sco_chan_get(conn);
    if (!sk) {
        kfree_skb(skb);
        return;
    }
    // A nonzero result means the packet was not queued, for example because the receive buffer is
    // full; that bit of voice is lost and the link goes on. A queued packet belongs to the socket.
    if (sk->sk_state != BT_CONNECTED || sock_queue_rcv_skb(sk, skb))
        kfree_skb(skb);
    sock_put(sk);
}

int sco_init(void)
{
    // Comes first because sk_alloc needs sco_proto as soon as bt_sock_register lets programs
    // create sockets. A step that fails undoes the earlier ones in reverse.
    int err = proto_register(&sco_proto, 0);
    if (err < 0)
        return err;
    err = bt_sock_register(BTPROTO_SCO, &sco_sock_family_ops);
    if (err < 0) {
        BT_ERR("SCO socket registration failed\n");
        proto_unregister(&sco_proto);
        return err;
    }
    err = bt_procfs_init(THIS_MODULE, &init_net, "sco", &sco_sk_list, nullptr);
    if (err < 0) {
        BT_ERR("Failed to create SCO proc file\n");
        bt_sock_unregister(BTPROTO_SCO);
        proto_unregister(&sco_proto);
        return err;
    }
    BT_INFO("SCO socket layer initialized\n");
    return 0;
}

void sco_exit(void)
{
    bt_procfs_cleanup(&init_net, "sco");
    if (bt_sock_unregister(BTPROTO_SCO) < 0)
        BT_ERR("SCO socket unregistration failed\n");
    proto_unregister(&sco_proto);
}

} // extern "C"
