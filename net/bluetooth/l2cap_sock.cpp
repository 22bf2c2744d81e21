// L2CAP sockets: every socket owns one channel and is driven by it through
// the channel callbacks; bind, connect, listen, accept, send and receive,
// shutdown, the L2CAP- and Bluetooth-level options, the receive-buffer
// accounting that holds an ERTM peer off, and /proc/net/l2cap.
#include <net/bluetooth/l2cap.h>
#include <net/bluetooth/smp.h>

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/jiffies.h>
#include <drelm/module.h>
#include <drelm/net.h>
#include <drelm/sched.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>

namespace {

// Sockets join this list when create succeeds and leave it first thing in release; the proc file
// registered at the bottom walks it. Children made for a listener do not pass through create, so
// they are not linked here.
constinit bt_sock_list l2cap_sk_list = {.lock = __RW_LOCK_UNLOCKED(l2cap_sk_list.lock)};

// obj_size makes sk_alloc reserve a whole l2cap_pinfo for each socket, which is what lets
// l2cap_pi(sk) reach the channel pointer and the parked receive buffer.
constinit proto l2cap_proto = {
    .obj_size = sizeof(l2cap_pinfo),
    .owner = THIS_MODULE,
    .name = "L2CAP",
};

// Declared ahead because create and init store pointers to these tables, while the tables at the
// end of the namespace need the functions in between.
extern const proto_ops l2cap_sock_ops;
extern const l2cap_ops l2cap_chan_ops;

// Drops the socket's final references, but only when two independent events have both happened:
// teardown has zapped the socket, and no user-side socket is attached any more. Release and the
// close callback both call it, since either event may come last; the call that comes too early
// simply returns.
void l2cap_sock_kill(sock* sk)
{
    if (!sock_flag(sk, SOCK_ZAPPED) || sk->sk_socket)
        return;
    // The channel goes first: sock_put may free the socket, after which l2cap_pi(sk) can no longer
    // be read.
    l2cap_chan_put(l2cap_pi(sk)->chan);
    sock_set_flag(sk, SOCK_DEAD);
    sock_put(sk);
}

// Runs when the last socket reference goes. It drops the second channel reference, the one that
// pairs with the hold in l2cap_sock_alloc, so the channel pointer stays valid for as long as the
// socket exists.
void l2cap_sock_destruct(sock* sk)
{
    if (l2cap_pi(sk)->chan)
        l2cap_chan_put(l2cap_pi(sk)->chan);
    // A buffer parked by the receive callback is on no queue, so purging the queues would not free
    // it.
    if (l2cap_pi(sk)->rx_busy_skb) {
        kfree_skb(l2cap_pi(sk)->rx_busy_skb);
        l2cap_pi(sk)->rx_busy_skb = nullptr;
    }
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_write_queue);
}

// Fills in a fresh channel. With a parent, the child takes over the listener's settings, including
// the deferred-setup flag held in the Bluetooth socket flags; without one, the settings follow
// from the socket type. Either way the channel then points back at the socket, which the callbacks
// rely on.
void l2cap_sock_init(sock* sk, sock* parent)
{
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    if (parent) {
        l2cap_chan* pchan = l2cap_pi(parent)->chan;
        sk->sk_type = parent->sk_type;
        bt_sk(sk)->flags = bt_sk(parent)->flags;
        chan->chan_type = pchan->chan_type;
        chan->imtu = pchan->imtu;
        chan->omtu = pchan->omtu;
        chan->conf_state = pchan->conf_state;
        chan->mode = pchan->mode;
        chan->fcs = pchan->fcs;
        chan->max_tx = pchan->max_tx;
        chan->tx_win = pchan->tx_win;
        chan->tx_win_max = pchan->tx_win_max;
        chan->sec_level = pchan->sec_level;
        chan->flags = pchan->flags;
    } else {
        switch (sk->sk_type) {
        case SOCK_RAW:
            chan->chan_type = L2CAP_CHAN_RAW;
            break;
        case SOCK_DGRAM:
            chan->chan_type = L2CAP_CHAN_CONN_LESS;
            break;
        default:
            chan->chan_type = L2CAP_CHAN_CONN_ORIENTED;
            break;
        }
        chan->imtu = L2CAP_DEFAULT_MTU;
        chan->omtu = 0;
        // Only stream sockets start out in ERTM, and only while it is enabled. A SOCK_SEQPACKET
        // socket starts in basic mode and has to ask for another through L2CAP_OPTIONS.
        if (!disable_ertm && sk->sk_type == SOCK_STREAM) {
            chan->mode = L2CAP_MODE_ERTM;
            set_bit(CONF_STATE2_DEVICE, &chan->conf_state);
        } else {
            chan->mode = L2CAP_MODE_BASIC;
        }
        l2cap_chan_set_defaults(chan);
    }
    chan->flush_to = L2CAP_DEFAULT_FLUSH_TO;
    chan->data = sk;
    chan->ops = &l2cap_chan_ops;
}

// Allocates a socket together with its channel, or returns null with nothing left behind. The
// caller must still run l2cap_sock_init, as the channel's ops and data are not set here.
sock* l2cap_sock_alloc(net* n, socket* sockp, int proto, gfp_t prio)
{
    sock* sk = sk_alloc(n, PF_BLUETOOTH, prio, &l2cap_proto);
    if (!sk)
        return nullptr;
    sock_init_data(sockp, sk);
    INIT_LIST_HEAD(&bt_sk(sk)->accept_q);
    sk->sk_destruct = l2cap_sock_destruct;
    // This becomes the default limit on a blocking connect, which waits for sock_sndtimeo; a user
    // can change it with SO_SNDTIMEO.
    sk->sk_sndtimeo = msecs_to_jiffies(L2CAP_CONN_TIMEOUT);
    sock_reset_flag(sk, SOCK_ZAPPED);
    sk->sk_protocol = proto;
    sk->sk_state = BT_OPEN;
    l2cap_chan* chan = l2cap_chan_create();
    if (!chan) {
        // No channel was attached, so the L2CAP destructor is taken off before the half-built
        // socket is freed.
        sk->sk_destruct = nullptr;
        sk_free(sk);
        return nullptr;
    }
    // The extra reference gives the channel two to lose: one in l2cap_sock_kill and one in
    // l2cap_sock_destruct.
    l2cap_chan_hold(chan);
    chan->sk = sk;
    l2cap_pi(sk)->chan = chan;
    return sk;
}

int l2cap_sock_create(net* n, socket* sockp, int protocol, int kern)
{
    sockp->state = SS_UNCONNECTED;
    if (sockp->type != SOCK_SEQPACKET && sockp->type != SOCK_STREAM && sockp->type != SOCK_DGRAM &&
        sockp->type != SOCK_RAW)
        return -ESOCKTNOSUPPORT;
    // Raw sockets need CAP_NET_RAW, except when the kernel itself creates them.
    if (sockp->type == SOCK_RAW && !kern && !capable(CAP_NET_RAW))
        return -EPERM;
    sockp->ops = &l2cap_sock_ops;
    sock* sk = l2cap_sock_alloc(n, sockp, protocol, GFP_ATOMIC);
    if (!sk)
        return -ENOMEM;
    l2cap_sock_init(sk, nullptr);
    bt_sock_link(&l2cap_sk_list, sk);
    return 0;
}

// Accepts addresses of other lengths than sockaddr_l2: a shorter one leaves the remaining fields
// zero and a longer one is cut off. With alen 2, for example, only the family is copied, and PSM
// and CID read as 0. The caller must have rejected a negative alen.
void copy_addr(sockaddr_l2* la, const sockaddr* addr, int alen)
{
    memset(la, 0, sizeof(*la));
    memcpy(la, addr, alen < (int)sizeof(*la) ? alen : (int)sizeof(*la));
}

int l2cap_sock_bind(socket* sockp, sockaddr* addr, int alen)
{
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    if (!addr || alen < (int)sizeof(u16) || addr->sa_family != AF_BLUETOOTH)
        return -EINVAL;
    sockaddr_l2 la;
    copy_addr(&la, addr, alen);
    // PSM and CID are two alternative ways of naming the endpoint, so at most one may be given.
    if (la.l2_cid && la.l2_psm)
        return -EINVAL;
    lock_sock(sk);
    // The checks sit in a lambda so that every early return still passes through the release_sock
    // below; the same pattern is used in listen and in the option handlers.
    int err = [&]() -> int {
        if (sk->sk_state != BT_OPEN)
            return -EBADFD;
        if (la.l2_psm) {
            u16 psm = le16_to_cpu(la.l2_psm);
            // The low byte of a PSM must be odd and the high byte even. 0x1001 & 0x0101 is 0x0001
            // and passes; 0x1002 gives 0x0000 and 0x0101 gives 0x0101, so both are refused. PSM 0
            // skips this test.
            if ((psm & 0x0101) != 0x0001)
                return -EINVAL;
            // Values below 0x1001 are reserved for privileged callers: 0x0003 needs
            // CAP_NET_BIND_SERVICE, 0x1001 does not.
            if (psm < 0x1001 && !capable(CAP_NET_BIND_SERVICE))
                return -EACCES;
        }
        int e = la.l2_cid ? l2cap_add_scid(chan, le16_to_cpu(la.l2_cid))
                          : l2cap_add_psm(chan, &la.l2_bdaddr, la.l2_psm);
        if (e)
            return e;
        if (la.l2_psm == cpu_to_le16(0x0001) || la.l2_psm == cpu_to_le16(0x0003))
            chan->sec_level = BT_SECURITY_SDP;
        // Address and states change only after the PSM or CID has been claimed, so a failed bind
        // leaves the socket in BT_OPEN and it can be tried again.
        bacpy(&bt_sk(sk)->src, &la.l2_bdaddr);
        chan->state = BT_BOUND;
        sk->sk_state = BT_BOUND;
        return 0;
    }();
    release_sock(sk);
    return err;
}

int l2cap_sock_connect(socket* sockp, sockaddr* addr, int alen, int flags)
{
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    if (!addr || alen < (int)sizeof(addr->sa_family) || addr->sa_family != AF_BLUETOOTH)
        return -EINVAL;
    sockaddr_l2 la;
    copy_addr(&la, addr, alen);
    if (la.l2_cid && la.l2_psm)
        return -EINVAL;
    // Started without the socket lock, because the channel callbacks take that lock while the
    // channel is locked; holding it here would reverse the order.
    int err = l2cap_chan_connect(chan, la.l2_psm, le16_to_cpu(la.l2_cid), &la.l2_bdaddr, la.l2_bdaddr_type);
    if (err)
        return err;
    lock_sock(sk);
    // A non-blocking caller gets a zero timeout and so does not wait for the connection; otherwise
    // the ready callback ends the wait by setting BT_CONNECTED and signalling the state change.
    err = bt_sock_wait_state(sk, BT_CONNECTED, sock_sndtimeo(sk, flags & O_NONBLOCK));
    release_sock(sk);
    return err;
}

// Needs a bound socket of a connection-oriented type. A retransmission or streaming mode chosen
// earlier is refused if ERTM has been disabled in the meantime, since the children would inherit
// it.
int l2cap_sock_listen(socket* sockp, int backlog)
{
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    lock_sock(sk);
    int err = [&]() -> int {
        if (sk->sk_state != BT_BOUND)
            return -EBADFD;
        if (sk->sk_type != SOCK_SEQPACKET && sk->sk_type != SOCK_STREAM)
            return -EINVAL;
        switch (chan->mode) {
        case L2CAP_MODE_BASIC:
            break;
        case L2CAP_MODE_ERTM:
        case L2CAP_MODE_STREAMING:
            if (!disable_ertm)
                break;
            [[fallthrough]];
        default:
            return -ENOTSUPP;
        }
        sk->sk_max_ack_backlog = backlog;
        sk->sk_ack_backlog = 0;
        chan->state = BT_LISTEN;
        sk->sk_state = BT_LISTEN;
        return 0;
    }();
    release_sock(sk);
    return err;
}

int l2cap_sock_accept(socket* sockp, socket* newsock, int flags)
{
    sock* sk = sockp->sk;
    DECLARE_WAITQUEUE(wait, current);
    // The nested lock class tells lockdep that this is a parent: bt_accept_dequeue locks child
    // sockets of the same class while the listener is held.
    lock_sock_nested(sk, 1);
    long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    // An exclusive waiter means that one arriving connection wakes one accepting thread rather
    // than all of them.
    add_wait_queue_exclusive(sk_sleep(sk), &wait);
    int err = 0;
    for (;;) {
        // The task state is set before the conditions are tested. A wakeup that lands between the
        // test and schedule_timeout then makes the task runnable again and is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (sk->sk_state != BT_LISTEN) {
            err = -EBADFD;
            break;
        }
        sock* nsk = bt_accept_dequeue(sk, newsock);
        if (nsk)
            break;
        if (!timeo) {
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(timeo);
            break;
        }
        // The lock is dropped while sleeping so that callbacks can change the listener; the loop
        // therefore starts again from the state check, and the listener may be closed by then.
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock_nested(sk, 1);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(sk_sleep(sk), &wait);
    if (!err)
        newsock->state = SS_CONNECTED;
    release_sock(sk);
    return err;
}

// Reports the remote PSM, address and CID when peer is set, the local ones otherwise. The PSM is
// copied as it is stored, already little endian, while the CID is kept in host order and has to be
// converted.
int l2cap_sock_getname(socket* sockp, sockaddr* addr, int* len, int peer)
{
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    auto* la = reinterpret_cast<sockaddr_l2*>(addr);
    memset(la, 0, sizeof(*la));
    la->l2_family = AF_BLUETOOTH;
    *len = sizeof(*la);
    if (peer) {
        la->l2_psm = chan->psm;
        bacpy(&la->l2_bdaddr, &bt_sk(sk)->dst);
        la->l2_cid = cpu_to_le16(chan->dcid);
    } else {
        la->l2_psm = chan->sport;
        bacpy(&la->l2_bdaddr, &bt_sk(sk)->src);
        la->l2_cid = cpu_to_le16(chan->scid);
    }
    return 0;
}

int l2cap_sock_getsockopt_old(socket* sockp, int optname, char* optval, int* optlen)
{
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    lock_sock(sk);
    int err = [&]() -> int {
        switch (optname) {
        case L2CAP_OPTIONS: {
            l2cap_options opts;
            // The structure goes to user space as raw bytes, so any padding has to be cleared
            // along with the fields.
            memset(&opts, 0, sizeof(opts));
            opts.imtu = chan->imtu;
            opts.omtu = chan->omtu;
            opts.flush_to = chan->flush_to;
            opts.mode = chan->mode;
            opts.fcs = chan->fcs;
            opts.max_tx = chan->max_tx;
            opts.txwin_size = chan->tx_win;
            // A short buffer receives just the leading part of the structure and a long one no
            // more than its size.
            int n = len < (int)sizeof(opts) ? len : (int)sizeof(opts);
            return copy_to_user(optval, &opts, n) ? -EFAULT : 0;
        }
        case L2CAP_LM: {
            u32 opt;
            // Translates the single security level into the older bit mask, in which each level
            // includes the bits below it: medium reads back as AUTH and ENCRYPT. Levels outside
            // these three, such as the SDP level set by bind, read as no bits.
            switch (chan->sec_level) {
            case BT_SECURITY_LOW:
                opt = L2CAP_LM_AUTH;
                break;
            case BT_SECURITY_MEDIUM:
                opt = L2CAP_LM_AUTH | L2CAP_LM_ENCRYPT;
                break;
            case BT_SECURITY_HIGH:
                opt = L2CAP_LM_AUTH | L2CAP_LM_ENCRYPT | L2CAP_LM_SECURE;
                break;
            default:
                opt = 0;
                break;
            }
            if (test_bit(FLAG_ROLE_SWITCH, &chan->flags))
                opt |= L2CAP_LM_MASTER;
            if (test_bit(FLAG_FORCE_RELIABLE, &chan->flags))
                opt |= L2CAP_LM_RELIABLE;
            return put_user(opt, reinterpret_cast<u32*>(optval)) ? -EFAULT : 0;
        }
        case L2CAP_CONNINFO: {
            // The link details are also readable on a deferred incoming connection, so that an
            // application can look at the peer before its first read accepts it.
            if (sk->sk_state != BT_CONNECTED &&
                !(sk->sk_state == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags)))
                return -ENOTCONN;
            if (!chan->conn)
                return -ENOTCONN;
            l2cap_conninfo cinfo;
            memset(&cinfo, 0, sizeof(cinfo));
            cinfo.hci_handle = chan->conn->hcon->handle;
            memcpy(cinfo.dev_class, chan->conn->hcon->dev_class, 3);
            int n = len < (int)sizeof(cinfo) ? len : (int)sizeof(cinfo);
            return copy_to_user(optval, &cinfo, n) ? -EFAULT : 0;
        }
        default:
            return -ENOPROTOOPT;
        }
    }();
    release_sock(sk);
    return err;
}

// Security settings, and setting the power option, apply to connection-oriented and raw channels;
// connectionless ones get -EINVAL.
bool sec_chan_type(const l2cap_chan* chan)
{
    return chan->chan_type == L2CAP_CHAN_CONN_ORIENTED || chan->chan_type == L2CAP_CHAN_RAW;
}

int l2cap_sock_getsockopt(socket* sockp, int level, int optname, char* optval, int* optlen)
{
    if (level == SOL_L2CAP)
        return l2cap_sock_getsockopt_old(sockp, optname, optval, optlen);
    if (level != SOL_BLUETOOTH)
        return -ENOPROTOOPT;
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    lock_sock(sk);
    int err = [&]() -> int {
        switch (optname) {
        case BT_SECURITY: {
            if (!sec_chan_type(chan))
                return -EINVAL;
            bt_security sec = {};
            // With a link present the level reported is the link's own, which may differ from what
            // this socket asked for. The key size stays 0 until the socket is connected.
            if (chan->conn) {
                sec.level = chan->conn->hcon->sec_level;
                if (sk->sk_state == BT_CONNECTED)
                    sec.key_size = chan->conn->hcon->enc_key_size;
            } else {
                sec.level = chan->sec_level;
            }
            int n = len < (int)sizeof(sec) ? len : (int)sizeof(sec);
            return copy_to_user(optval, &sec, n) ? -EFAULT : 0;
        }
        case BT_DEFER_SETUP:
            if (sk->sk_state != BT_BOUND && sk->sk_state != BT_LISTEN)
                return -EINVAL;
            return put_user((u32)test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags), reinterpret_cast<u32*>(optval))
                       ? -EFAULT
                       : 0;
        case BT_FLUSHABLE:
            return put_user((u32)test_bit(FLAG_FLUSHABLE, &chan->flags), reinterpret_cast<u32*>(optval)) ? -EFAULT
                                                                                                          : 0;
        case BT_POWER: {
            if (sk->sk_type != SOCK_SEQPACKET && sk->sk_type != SOCK_STREAM && sk->sk_type != SOCK_RAW)
                return -EINVAL;
            bt_power pwr = {(u8)test_bit(FLAG_FORCE_ACTIVE, &chan->flags)};
            int n = len < (int)sizeof(pwr) ? len : (int)sizeof(pwr);
            return copy_to_user(optval, &pwr, n) ? -EFAULT : 0;
        }
        case BT_CHANNEL_POLICY:
            if (!enable_hs)
                return -ENOPROTOOPT;
            return put_user((u32)chan->chan_policy, reinterpret_cast<u32*>(optval)) ? -EFAULT : 0;
        default:
            return -ENOPROTOOPT;
        }
    }();
    release_sock(sk);
    return err;
}

// Handles the older SOL_L2CAP options. Channel parameters cannot be changed once connected,
// whereas the link-mode bits can be set in any state.
int l2cap_sock_setsockopt_old(socket* sockp, int optname, char* optval, unsigned int optlen)
{
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    lock_sock(sk);
    int err = [&]() -> int {
        switch (optname) {
        case L2CAP_OPTIONS: {
            if (sk->sk_state == BT_CONNECTED)
                return -EINVAL;
            l2cap_options opts;
            // The current values are loaded first, so a caller that passes a shorter structure
            // changes only the fields it covers.
            opts.imtu = chan->imtu;
            opts.omtu = chan->omtu;
            opts.flush_to = chan->flush_to;
            opts.mode = chan->mode;
            opts.fcs = chan->fcs;
            opts.max_tx = chan->max_tx;
            opts.txwin_size = chan->tx_win;
            unsigned int n = optlen < sizeof(opts) ? optlen : sizeof(opts);
            if (copy_from_user(&opts, optval, n))
                return -EFAULT;
            if (opts.txwin_size > L2CAP_DEFAULT_EXT_WINDOW)
                return -EINVAL;
            // The smallest receive MTU allowed depends on the channel: the fixed LE data channel
            // has its own minimum, all others use the default one.
            if (opts.imtu < (chan->scid == L2CAP_CID_LE_DATA ? L2CAP_LE_MIN_MTU : L2CAP_DEFAULT_MIN_MTU))
                return -EINVAL;
            int e = 0;
            chan->mode = opts.mode;
            switch (chan->mode) {
            case L2CAP_MODE_BASIC:
                clear_bit(CONF_STATE2_DEVICE, &chan->conf_state);
                break;
            case L2CAP_MODE_ERTM:
            case L2CAP_MODE_STREAMING:
                if (!disable_ertm)
                    break;
                [[fallthrough]];
            default:
                e = -EINVAL;
                break;
            }
            chan->imtu = opts.imtu;
            chan->omtu = opts.omtu;
            chan->fcs = opts.fcs;
            chan->max_tx = opts.max_tx;
            chan->tx_win = opts.txwin_size;
            chan->flush_to = opts.flush_to;
            return e;
        }
        case L2CAP_LM: {
            u32 opt;
            if (optlen < sizeof(opt))
                return -EINVAL;
            if (get_user(opt, reinterpret_cast<u32*>(optval)))
                return -EFAULT;
            // The tests run from weakest to strongest and the last match wins: AUTH together with
            // SECURE ends as high. If none of the three bits is set, the level stays as it was,
            // but the role-switch and reliable flags below follow their bits either way.
            if (opt & L2CAP_LM_AUTH)
                chan->sec_level = BT_SECURITY_LOW;
            if (opt & L2CAP_LM_ENCRYPT)
                chan->sec_level = BT_SECURITY_MEDIUM;
            if (opt & L2CAP_LM_SECURE)
                chan->sec_level = BT_SECURITY_HIGH;
            if (opt & L2CAP_LM_MASTER)
                set_bit(FLAG_ROLE_SWITCH, &chan->flags);
            else
                clear_bit(FLAG_ROLE_SWITCH, &chan->flags);
            if (opt & L2CAP_LM_RELIABLE)
                set_bit(FLAG_FORCE_RELIABLE, &chan->flags);
            else
                clear_bit(FLAG_FORCE_RELIABLE, &chan->flags);
            return 0;
        }
        default:
            return -ENOPROTOOPT;
        }
    }();
    release_sock(sk);
    return err;
}

int l2cap_sock_setsockopt(socket* sockp, int level, int optname, char* optval, unsigned int optlen)
{
    if (level == SOL_L2CAP)
        return l2cap_sock_setsockopt_old(sockp, optname, optval, optlen);
    if (level != SOL_BLUETOOTH)
        return -ENOPROTOOPT;
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    bool move = false;
    lock_sock(sk);
    int err = [&]() -> int {
        switch (optname) {
        case BT_SECURITY: {
            if (!sec_chan_type(chan))
                return -EINVAL;
            // Defaults for a short value: with optlen 0 the level is low.
            bt_security sec = {BT_SECURITY_LOW, 0};
            unsigned int n = optlen < sizeof(sec) ? optlen : sizeof(sec);
            if (copy_from_user(&sec, optval, n))
                return -EFAULT;
            if (sec.level < BT_SECURITY_LOW || sec.level > BT_SECURITY_HIGH)
                return -EINVAL;
            chan->sec_level = sec.level;
            // Without a link there is nothing to secure yet; the level is merely recorded on the
            // channel.
            if (!chan->conn)
                return 0;
            l2cap_conn* conn = chan->conn;
            if (chan->scid == L2CAP_CID_LE_DATA) {
                // On the LE data channel, raising security can only be started from the side that
                // set up the link.
                if (!conn->hcon->out)
                    return -EINVAL;
                if (!smp_conn_security(conn->hcon, sec.level)) {
                    sk->sk_state = BT_CONFIG;
                    chan->state = BT_CONFIG;
                }
                return 0;
            }
            if (sk->sk_state == BT_CONNECTED ||
                (sk->sk_state == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags))) {
                // If the link already meets the level, waiters are woken at once. Otherwise the
                // socket is marked suspended while the security procedure is under way.
                if (l2cap_chan_check_security(chan))
                    sk->sk_state_change(sk);
                else
                    set_bit(BT_SK_SUSPEND, &bt_sk(sk)->flags);
                return 0;
            }
            return -EINVAL;
        }
        case BT_DEFER_SETUP: {
            // Deferral matters only for children that copy the listener's flags, so it can be
            // changed before or while listening and not afterwards.
            if (sk->sk_state != BT_BOUND && sk->sk_state != BT_LISTEN)
                return -EINVAL;
            u32 opt;
            if (get_user(opt, reinterpret_cast<u32*>(optval)))
                return -EFAULT;
            if (opt)
                set_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
            else
                clear_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
            return 0;
        }
        case BT_FLUSHABLE: {
            u32 opt;
            if (get_user(opt, reinterpret_cast<u32*>(optval)))
                return -EFAULT;
            if (opt > BT_FLUSHABLE_ON)
                return -EINVAL;
            if (opt == BT_FLUSHABLE_OFF) {
                // Turning flushing off needs a controller that supports non-flushable packets, and
                // that can be known only once a link exists. Turning it on has no such condition.
                if (!chan->conn || !lmp_no_flush_capable(chan->conn->hcon->hdev))
                    return -EINVAL;
                clear_bit(FLAG_FLUSHABLE, &chan->flags);
            } else {
                set_bit(FLAG_FLUSHABLE, &chan->flags);
            }
            return 0;
        }
        case BT_POWER: {
            if (!sec_chan_type(chan))
                return -EINVAL;
            // With optlen 0 nothing is copied and the option turns forced active mode on.
            bt_power pwr = {BT_POWER_FORCE_ACTIVE_ON};
            unsigned int n = optlen < sizeof(pwr) ? optlen : sizeof(pwr);
            if (copy_from_user(&pwr, optval, n))
                return -EFAULT;
            if (pwr.force_active)
                set_bit(FLAG_FORCE_ACTIVE, &chan->flags);
            else
                clear_bit(FLAG_FORCE_ACTIVE, &chan->flags);
            return 0;
        }
        case BT_CHANNEL_POLICY: {
            if (!enable_hs)
                return -ENOPROTOOPT;
            u32 opt;
            if (get_user(opt, reinterpret_cast<u32*>(optval)))
                return -EFAULT;
            if (opt > BT_CHANNEL_POLICY_AMP_PREFERRED)
                return -EINVAL;
            if (chan->mode != L2CAP_MODE_ERTM && chan->mode != L2CAP_MODE_STREAMING)
                return -EOPNOTSUPP;
            chan->chan_policy = (u8)opt;
            // Only noted here, because a connected channel may have to move to suit the new policy
            // and that work needs the channel lock.
            move = sk->sk_state == BT_CONNECTED;
            return 0;
        }
        default:
            return -ENOPROTOOPT;
        }
    }();
    release_sock(sk);
    // A move may lock the socket under the channel lock (to disconnect),
    // so it starts once the socket lock is dropped.
    if (move) {
        l2cap_chan_lock(chan);
        // The connection may have ended between the two locks, or a move may already be running,
        // so everything is tested again under the channel lock.
        if (chan->state == BT_CONNECTED && chan->conn && chan->move_role == L2CAP_MOVE_ROLE_NONE)
            l2cap_move_start(chan);
        l2cap_chan_unlock(chan);
    }
    return err;
}

int l2cap_sock_sendmsg(kiocb*, socket* sockp, msghdr* msg, size_t len)
{
    sock* sk = sockp->sk;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    // sock_error also clears the pending error, so a failure is reported to one caller and then
    // forgotten.
    int err = sock_error(sk);
    if (err)
        return err;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (sk->sk_state != BT_CONNECTED)
        return -ENOTCONN;
    // The channel lock keeps sends from interleaving their state changes, but it is not held
    // throughout: the allocation callback drops it while waiting for buffer space.
    l2cap_chan_lock(chan);
    err = l2cap_chan_send(chan, msg, len, sk->sk_priority);
    l2cap_chan_unlock(chan);
    return err;
}

// The first read of a deferred incoming connection accepts it.  The channel
// callbacks lock the socket under the channel lock, so the channel is
// locked first here too; the state is read again under both.
bool l2cap_sock_accept_deferred(sock* sk, l2cap_chan* chan)
{
    auto deferred = [sk] {
        return READ_ONCE(sk->sk_state) == BT_CONNECT2 && test_bit(BT_SK_DEFER_SETUP, &bt_sk(sk)->flags);
    };
    // A cheap test without locks, so that ordinary reads do not take the channel lock at all.
    if (!deferred())
        return false;
    l2cap_chan_lock(chan);
    lock_sock(sk);
    bool accept = deferred();
    if (accept) {
        sk->sk_state = BT_CONFIG;
        chan->state = BT_CONFIG;
    }
    release_sock(sk);
    // The link may have gone since the connection was queued; then there is nobody to answer. The
    // response goes out after the socket lock is released but still under the channel lock.
    if (accept && chan->conn)
        __l2cap_connect_rsp_defer(chan);
    l2cap_chan_unlock(chan);
    return accept;
}

// A read that accepts a deferred connection returns 0 without data. Other reads fetch data and
// then, in ERTM, check whether enough room was freed to let a held-off peer continue.
int l2cap_sock_recvmsg(kiocb* iocb, socket* sockp, msghdr* msg, size_t len, int flags)
{
    sock* sk = sockp->sk;
    l2cap_pinfo* pi = l2cap_pi(sk);
    if (l2cap_sock_accept_deferred(sk, pi->chan))
        return 0;
    int err = sockp->type == SOCK_STREAM ? bt_sock_stream_recvmsg(iocb, sockp, msg, len, flags)
                                         : bt_sock_recvmsg(iocb, sockp, msg, len, flags);
    if (pi->chan->mode != L2CAP_MODE_ERTM)
        return err;
    lock_sock(sk);
    if (test_bit(CONN_LOCAL_BUSY, &pi->chan->conn_state)) {
        bool resume = true;
        // The parked buffer was received before anything that follows, so it must get into the
        // queue first. If it still does not fit, the channel remains busy and a later read tries
        // again.
        if (pi->rx_busy_skb) {
            if (sock_queue_rcv_skb(sk, pi->rx_busy_skb))
                resume = false;
            else
                pi->rx_busy_skb = nullptr;
        }
        // Flow resumes only when at most half the buffer is in use: with sk_rcvbuf at 100000, at
        // 50000 bytes or less. The gap keeps the channel from switching between busy and ready on
        // each packet.
        if (resume && atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf >> 1) {
            // The socket lock is given up before the channel lock is taken, in keeping with the
            // order channel first, socket second.
            release_sock(sk);
            l2cap_chan_lock(pi->chan);
            l2cap_chan_busy(pi->chan, 0);
            l2cap_chan_unlock(pi->chan);
            return err;
        }
    }
    release_sock(sk);
    return err;
}

int l2cap_sock_shutdown(socket* sockp, int)
{
    sock* sk = sockp->sk;
    if (!sk)
        return 0;
    l2cap_chan* chan = l2cap_pi(sk)->chan;
    int err = 0;
    // The acknowledgements arrive through the receive path, which needs the
    // channel: wait for them before taking the link's and channel's locks.
    lock_sock(sk);
    // Only the first shutdown waits for outstanding ERTM frames; later calls find sk_shutdown
    // already set.
    bool ack_wait = !sk->sk_shutdown && chan->mode == L2CAP_MODE_ERTM;
    if (ack_wait)
        err = __l2cap_wait_ack(sk);
    release_sock(sk);
    // The channel is closed under the list it is on, which is locked before
    // the channel: the link read under the channel lock may change before
    // both are held (a connect attaches the channel, the link's end
    // detaches it), so it is read again then, and the locking starts over
    // when it changed.  The record is held while its list is locked: the
    // link may go down meanwhile.
    l2cap_conn* conn;
    for (;;) {
        // The reference also keeps the record's address from being reused, so equal pointers in
        // the comparison below really mean the same link. A null result is valid too: it matches a
        // channel that has no link.
        conn = l2cap_chan_conn_get(chan);
        if (conn)
            mutex_lock(&conn->chan_lock);
        l2cap_chan_lock(chan);
        if (chan->conn == conn)
            break;
        l2cap_chan_unlock(chan);
        if (conn) {
            mutex_unlock(&conn->chan_lock);
            l2cap_conn_put(conn);
        }
    }
    lock_sock(sk);
    bool linger = false;
    if (!sk->sk_shutdown) {
        // Set before the lock is dropped, so a second caller sees it and does not close the
        // channel again.
        sk->sk_shutdown = SHUTDOWN_MASK;
        // l2cap_chan_close may call back into teardown, which takes the socket lock itself;
        // holding it across the call would deadlock.
        release_sock(sk);
        l2cap_chan_close(chan, 0);
        lock_sock(sk);
        linger = sock_flag(sk, SOCK_LINGER) && sk->sk_lingertime;
    }
    release_sock(sk);
    l2cap_chan_unlock(chan);
    if (conn) {
        mutex_unlock(&conn->chan_lock);
        l2cap_conn_put(conn);
    }
    // The peer's answer that ends the channel comes through the link's
    // channel list and the channel lock: the linger waits without them.
    lock_sock(sk);
    if (linger)
        err = bt_sock_wait_state(sk, BT_CLOSED, sk->sk_lingertime);
    // sk_err holds a positive code, which is why it is negated here. An error from the waits above
    // takes precedence.
    if (!err && sk->sk_err)
        err = -sk->sk_err;
    release_sock(sk);
    return err;
}

// Called when the user closes the descriptor. Orphaning detaches the user-side socket, one of the
// two conditions in l2cap_sock_kill; if the channel is still disconnecting, the kill does nothing
// and the close callback finishes the job later.
int l2cap_sock_release(socket* sockp)
{
    sock* sk = sockp->sk;
    if (!sk)
        return 0;
    bt_sock_unlink(&l2cap_sk_list, sk);
    int err = l2cap_sock_shutdown(sockp, 2);
    sock_orphan(sk);
    l2cap_sock_kill(sk);
    return err;
}

// Channel callbacks.
l2cap_chan* l2cap_sock_new_connection_cb(l2cap_chan* chan)
{
    sock* parent = static_cast<sock*>(chan->data);
    // The comparison is strict, so a backlog of 1 still admits a child when one is already waiting
    // and refuses the next.
    if (parent->sk_ack_backlog > parent->sk_max_ack_backlog)
        return nullptr;
    sock* sk = l2cap_sock_alloc(sock_net(parent), nullptr, BTPROTO_L2CAP, GFP_ATOMIC);
    if (!sk)
        return nullptr;
    bt_sock_reclassify_lock(sk, BTPROTO_L2CAP);
    l2cap_sock_init(sk, parent);
    bt_accept_enqueue(parent, sk);
    return l2cap_pi(sk)->chan;
}

// Takes over the buffer when it returns 0. On an error the buffer has been neither queued nor
// freed here, so it still belongs to the caller.
int l2cap_sock_recv_cb(l2cap_chan* chan, sk_buff* skb)
{
    sock* sk = static_cast<sock*>(chan->data);
    // A stream has no message boundaries: an empty SDU from the peer
    // carries nothing, and queued it would make poll report data that a
    // read then waits for forever.
    if (sk->sk_type == SOCK_STREAM && !skb->len) {
        kfree_skb(skb);
        return 0;
    }
    lock_sock(sk);
    int err;
    // One buffer can be parked at a time; anything arriving while it waits is refused, which also
    // keeps the data in order.
    if (l2cap_pi(sk)->rx_busy_skb) {
        err = -ENOMEM;
    } else {
        err = sock_queue_rcv_skb(sk, skb);
        if (err < 0 && chan->mode == L2CAP_MODE_ERTM) {
            // ERTM promises reliable delivery, so a frame that does not fit is kept aside and the
            // peer is held off. In other modes the error goes back to the caller.
            // l2cap_sock_recvmsg later queues the parked frame and clears the busy state.
            l2cap_pi(sk)->rx_busy_skb = skb;
            l2cap_chan_busy(chan, 1);
            err = 0;
        }
    }
    release_sock(sk);
    return err;
}

// Closes the children that were queued but never accepted. Passing no new socket to
// bt_accept_dequeue makes it hand out children whatever state they are in.
void l2cap_sock_cleanup_listen(sock* parent)
{
    sock* sk;
    while ((sk = bt_accept_dequeue(parent, nullptr))) {
        l2cap_chan* chan = l2cap_pi(sk)->chan;
        l2cap_chan_lock(chan);
        __clear_chan_timer(chan);
        l2cap_chan_close(chan, ECONNRESET);
        l2cap_chan_unlock(chan);
        l2cap_sock_kill(sk);
        sock_put(sk);
    }
}

void l2cap_sock_teardown_cb(l2cap_chan* chan, int err)
{
    sock* sk = static_cast<sock*>(chan->data);
    lock_sock(sk);
    // From here on l2cap_sock_kill may free the socket as soon as no user-side socket is attached.
    sock_set_flag(sk, SOCK_ZAPPED);
    switch (chan->state) {
    case BT_OPEN:
    case BT_BOUND:
        // A zapped socket is freed once released: its channel must never
        // join a link after this, so it cannot be bound or connected.
        sk->sk_state = BT_CLOSED;
        chan->state = BT_CLOSED;
        break;
    case BT_CLOSED:
        break;
    case BT_LISTEN:
        l2cap_sock_cleanup_listen(sk);
        sk->sk_state = BT_CLOSED;
        chan->state = BT_CLOSED;
        break;
    default:
        sk->sk_state = BT_CLOSED;
        chan->state = BT_CLOSED;
        // An orderly end (0) leaves an error recorded earlier, such as
        // the reason a disconnection was started, for the waiting caller.
        if (err)
            sk->sk_err = err;
        // A child still waiting in the accept queue has no user of its own, so it is taken off the
        // queue and the listener is woken instead. An accepted or connecting socket wakes its own
        // waiters.
        if (bt_sk(sk)->parent) {
            sock* parent = bt_sk(sk)->parent;
            bt_accept_unlink(sk);
            parent->sk_data_ready(parent, 0);
        } else {
            sk->sk_state_change(sk);
        }
        break;
    }
    release_sock(sk);
}

void l2cap_sock_close_cb(l2cap_chan* chan) { l2cap_sock_kill(static_cast<sock*>(chan->data)); }

void l2cap_sock_state_change_cb(l2cap_chan* chan, int state)
{
    static_cast<sock*>(chan->data)->sk_state = state;
}

// The channel is fully configured. The state change wakes a blocked connect on this socket; for a
// child not yet accepted, the listener is signalled so that accept can pick it up.
void l2cap_sock_ready_cb(l2cap_chan* chan)
{
    sock* sk = static_cast<sock*>(chan->data);
    lock_sock(sk);
    sock* parent = bt_sk(sk)->parent;
    sk->sk_state = BT_CONNECTED;
    sk->sk_state_change(sk);
    if (parent)
        parent->sk_data_ready(parent, 0);
    release_sock(sk);
}

// Wakes the listener for a connection that awaits the application's decision, so accept can return
// it before it is connected.
void l2cap_sock_defer_cb(l2cap_chan* chan)
{
    sock* sk = static_cast<sock*>(chan->data);
    sock* parent = bt_sk(sk)->parent;
    if (parent)
        parent->sk_data_ready(parent, 0);
}

// Allocates a send buffer for the channel layer, which calls with the channel locked and gets it
// back locked. Failures come back as ERR_PTR values, not as null.
sk_buff* l2cap_sock_alloc_skb_cb(l2cap_chan* chan, unsigned long len, int nb)
{
    sock* sk = static_cast<sock*>(chan->data);
    int err;
    // The allocation may sleep until send space is free. Acknowledgements that free this space
    // need the channel lock, so holding it here could block the sender for good.
    l2cap_chan_unlock(chan);
    sk_buff* skb = bt_skb_send_alloc(sk, len, nb, &err);
    l2cap_chan_lock(chan);
    if (!skb)
        return ERR_PTR(err);
    // The connection may have failed or been shut down while the lock was dropped, so the new
    // buffer is discarded in that case and not handed to a dead channel.
    err = sock_error(sk);
    if (!err && sk->sk_shutdown)
        err = -ECONNRESET;
    if (err) {
        kfree_skb(skb);
        return ERR_PTR(err);
    }
    return skb;
}

const l2cap_ops l2cap_chan_ops = {
    .name = "L2CAP Socket Interface",
    .new_connection = l2cap_sock_new_connection_cb,
    .recv = l2cap_sock_recv_cb,
    .teardown = l2cap_sock_teardown_cb,
    .close = l2cap_sock_close_cb,
    .state_change = l2cap_sock_state_change_cb,
    .ready = l2cap_sock_ready_cb,
    .defer = l2cap_sock_defer_cb,
    .alloc_skb = l2cap_sock_alloc_skb_cb,
};

const proto_ops l2cap_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = THIS_MODULE,
    .release = l2cap_sock_release,
    .bind = l2cap_sock_bind,
    .connect = l2cap_sock_connect,
    .socketpair = sock_no_socketpair,
    .accept = l2cap_sock_accept,
    .getname = l2cap_sock_getname,
    .poll = bt_sock_poll,
    .ioctl = bt_sock_ioctl,
    .listen = l2cap_sock_listen,
    .shutdown = l2cap_sock_shutdown,
    .setsockopt = l2cap_sock_setsockopt,
    .getsockopt = l2cap_sock_getsockopt,
    .sendmsg = l2cap_sock_sendmsg,
    .recvmsg = l2cap_sock_recvmsg,
    .mmap = sock_no_mmap,
};

const net_proto_family l2cap_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = l2cap_sock_create,
    .owner = THIS_MODULE,
};

} // namespace

extern "C" {

// Registers the protocol, then the socket family, then the proc file; each failure undoes the
// earlier steps in reverse. The protocol has to come first, because sockets can be created as soon
// as the family is registered.
int l2cap_init_sockets(void)
{
    int err = proto_register(&l2cap_proto, 0);
    if (err < 0)
        return err;
    err = bt_sock_register(BTPROTO_L2CAP, &l2cap_sock_family_ops);
    if (err < 0) {
        BT_ERR("L2CAP socket registration failed\n");
        proto_unregister(&l2cap_proto);
        return err;
    }
    err = bt_procfs_init(THIS_MODULE, &init_net, "l2cap", &l2cap_sk_list, nullptr);
    if (err < 0) {
        BT_ERR("Failed to create L2CAP proc file\n");
        bt_sock_unregister(BTPROTO_L2CAP);
        proto_unregister(&l2cap_proto);
        return err;
    }
    BT_INFO("L2CAP socket layer initialized\n");
    return 0;
}

// Undoes the initialisation in reverse order: the proc file stops using the socket list first,
// then no new sockets can be created, and the protocol they allocate from goes last.
void l2cap_cleanup_sockets(void)
{
    bt_procfs_cleanup(&init_net, "l2cap");
    if (bt_sock_unregister(BTPROTO_L2CAP) < 0)
        BT_ERR("L2CAP socket unregistration failed\n");
    proto_unregister(&l2cap_proto);
}

} // extern "C"
