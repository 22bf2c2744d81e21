// HCI sockets: the raw channel with its filters and the security filter
// for unprivileged programs, the control channel of the management
// protocol, the monitor channel, the controller requests, delivery of
// packets and device events to the sockets, and /proc/net/hci.
#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/mgmt.h>

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/module.h>
#include <drelm/net.h>
#include <drelm/slab.h>
#include <drelm/uaccess.h>
#include <drelm/unaligned.h>
#include <net/scm.h>
#include <net/net_namespace.h>

namespace {

// Socket state of one HCI socket, guarded by the socket lock when options and binding change. The
// base socket must stay the first member, because hci_pi turns a sock pointer into this type by a
// plain cast.
struct hci_pinfo {
    bt_sock bt;
    // The bound controller, or null. A non-null pointer owns a reference taken in bind, given back
    // by release or by hci_sock_dev_event when the controller goes away.
    hci_dev* hdev;
    hci_filter filter;
    u32 cmsg_mask;
    unsigned short channel;
};
static inline hci_pinfo* hci_pi(sock* sk) { return reinterpret_cast<hci_pinfo*>(sk); }

// Highest command group with a row in the security filter; it must match the six rows of ocf_mask.
constexpr u16 HCI_SFLT_MAX_OGF = 5;

// Number of bound monitor sockets. At zero, hci_send_to_monitor and hci_sock_dev_event skip the
// work of building monitor records.
constinit atomic_t monitor_promisc = ATOMIC_INIT(0);

// The HCI sockets from creation to release, bound or not, so the delivery loops check state and
// channel themselves. Readers hold the lock while they queue and therefore must not sleep.
constinit bt_sock_list hci_sk_list = {.lock = __RW_LOCK_UNLOCKED(hci_sk_list.lock)};

// What programs without the raw-network capability may send and receive.
struct hci_sec_filter {
    u32 type_mask;
    // One bit for each event code, 64 in all over two words.
    u32 event_mask[2];
    // One row for each command group, with 128 bits for the commands in it.
    u32 ocf_mask[6][4];
};

constexpr hci_sec_filter hci_sec_filter_v = {
    0x10,
    {0x1000d9fe, 0x0000b00c},
    {
        {0x0},
        {0xbe000006, 0x00000001, 0x00000000, 0x00},
        {0x00005200, 0x00000000, 0x00000000, 0x00},
        {0xaab00200, 0x2b402aaa, 0x05220154, 0x00},
        {0x000002be, 0x00000000, 0x00000000, 0x00},
        {0x000000ea, 0x00000000, 0x00000000, 0x00},
    },
};

inline bool hci_test_bit(int nr, const void* addr)
{
    // The upper bits of nr choose the word and the lower five the bit: nr 37 is bit 5 of word 1.
    // There is no range check, so callers mask or compare nr first.
    return (static_cast<const u32*>(addr)[nr >> 5] >> (nr & 31)) & 1;
}

// Builds the monitor record for a controller that appears or goes; other events give null, as does
// a failed allocation. The caller owns the result. Allocation is atomic because
// send_monitor_replay calls this under the device list lock.
sk_buff* create_monitor_event(hci_dev* hdev, int event)
{
    sk_buff* skb;
    u16 opcode;
    switch (event) {
    case HCI_DEV_REG: {
        skb = bt_skb_alloc(HCI_MON_NEW_INDEX_SIZE, GFP_ATOMIC);
        if (!skb)
            return nullptr;
        auto* ni = static_cast<hci_mon_new_index*>(skb_put(skb, HCI_MON_NEW_INDEX_SIZE));
        ni->type = hdev->dev_type;
        ni->bus = hdev->bus;
        bacpy(&ni->bdaddr, &hdev->bdaddr);
        memcpy(ni->name, hdev->name, 8);
        opcode = HCI_MON_NEW_INDEX;
        break;
    }
    case HCI_DEV_UNREG:
        // A removal has no payload, since the index in the header says it all.
        skb = bt_skb_alloc(0, GFP_ATOMIC);
        if (!skb)
            return nullptr;
        opcode = HCI_MON_DEL_INDEX;
        break;
    default:
        return nullptr;
    }
    __net_timestamp(skb);
    auto* hdr = static_cast<hci_mon_hdr*>(skb_push(skb, HCI_MON_HDR_SIZE));
    hdr->opcode = cpu_to_le16(opcode);
    hdr->index = cpu_to_le16(hdev->id);
    // The length leaves out the header itself, so a removal record carries 0.
    hdr->len = cpu_to_le16(skb->len - HCI_MON_HDR_SIZE);
    return skb;
}

void send_monitor_event(sk_buff* skb)
{
    read_lock(&hci_sk_list.lock);
    sock* sk;
    sk_for_each(sk, &hci_sk_list.head) {
        if (sk->sk_state != BT_BOUND || hci_pi(sk)->channel != HCI_CHANNEL_MONITOR)
            continue;
        // Each socket gets its own clone, because a buffer can sit in only one receive queue. The
        // original stays with the caller, and a clone that the queue refuses is freed here.
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            continue;
        if (sock_queue_rcv_skb(sk, nskb))
            kfree_skb(nskb);
    }
    read_unlock(&hci_sk_list.lock);
}

// Tells a new monitor which controllers already exist. It runs from bind before the socket becomes
// BT_BOUND, so these records stand in the queue ahead of live traffic. Each record is made for
// this socket alone and is queued without a clone.
void send_monitor_replay(sock* sk)
{
    read_lock(&hci_dev_list_lock);
    for (hci_dev* hdev : list_entries(&hci_dev_list, &hci_dev::list)) {
        sk_buff* skb = create_monitor_event(hdev, HCI_DEV_REG);
        if (!skb)
            continue;
        if (sock_queue_rcv_skb(sk, skb))
            kfree_skb(skb);
    }
    read_unlock(&hci_dev_list_lock);
}

int hci_sock_release(socket* sockp)
{
    sock* sk = sockp->sk;
    if (!sk)
        return 0;
    hci_dev* hdev = hci_pi(sk)->hdev;
    // Balances the increment in bind. The channel is set to monitor only by a bind that succeeded,
    // so a socket that failed to bind is not counted off.
    if (hci_pi(sk)->channel == HCI_CHANNEL_MONITOR)
        atomic_dec(&monitor_promisc);
    // Off the list first: the delivery loops can then no longer reach the socket, and the queues
    // purged below stay empty.
    bt_sock_unlink(&hci_sk_list, sk);
    if (hdev) {
        atomic_dec(&hdev->promisc);
        hci_dev_put(hdev);
    }
    sock_orphan(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_write_queue);
    sock_put(sk);
    return 0;
}

int hci_sock_blacklist_add(hci_dev* hdev, void* arg)
{
    bdaddr_t bdaddr;
    // Copied before the lock is taken, so a bad pointer fails without holding up the controller.
    if (copy_from_user(&bdaddr, arg, sizeof(bdaddr)))
        return -EFAULT;
    hci_dev_lock(hdev);
    int err = hci_blacklist_add(hdev, &bdaddr, 0);
    hci_dev_unlock(hdev);
    return err;
}

int hci_sock_blacklist_del(hci_dev* hdev, void* arg)
{
    bdaddr_t bdaddr;
    if (copy_from_user(&bdaddr, arg, sizeof(bdaddr)))
        return -EFAULT;
    hci_dev_lock(hdev);
    int err = hci_blacklist_del(hdev, &bdaddr, 0);
    hci_dev_unlock(hdev);
    return err;
}

// Requests that need the socket's controller; the socket is locked.
int hci_sock_bound_ioctl(sock* sk, unsigned int cmd, unsigned long arg)
{
    hci_dev* hdev = hci_pi(sk)->hdev;
    // Control and monitor sockets, raw sockets bound to no controller, and sockets whose
    // controller was removed all end here.
    if (!hdev)
        return -EBADFD;
    switch (cmd) {
    case HCISETRAW:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        // A device that works only in raw mode must not be switched, not even by a privileged
        // program.
        if (test_bit(HCI_QUIRK_RAW_DEVICE, &hdev->quirks))
            return -EPERM;
        if (arg)
            set_bit(HCI_RAW, &hdev->flags);
        else
            clear_bit(HCI_RAW, &hdev->flags);
        return 0;
    case HCIGETCONNINFO:
        return hci_get_conn_info(hdev, (void*)arg);
    case HCIGETAUTHINFO:
        return hci_get_auth_info(hdev, (void*)arg);
    case HCIBLOCKADDR:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return hci_sock_blacklist_add(hdev, (void*)arg);
    case HCIUNBLOCKADDR:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return hci_sock_blacklist_del(hdev, (void*)arg);
    default:
        // Commands unknown here are offered to the driver, which decides on its own what it
        // accepts.
        if (hdev->ioctl)
            return hdev->ioctl(hdev, cmd, arg);
        return -EINVAL;
    }
}

// Routes the requests. Those that name their controller in the argument need no bound socket and
// are handled without the socket lock; the rest go to hci_sock_bound_ioctl under it. Changes to a
// controller need CAP_NET_ADMIN, tested before the argument is used, while the lists and the
// inquiry are open to any program.
int hci_sock_ioctl(socket* sockp, unsigned int cmd, unsigned long arg)
{
    sock* sk = sockp->sk;
    void* argp = (void*)arg;
    switch (cmd) {
    case HCIGETDEVLIST:
        return hci_get_dev_list(argp);
    case HCIGETDEVINFO:
        return hci_get_dev_info(argp);
    case HCIGETCONNLIST:
        return hci_get_conn_list(argp);
    case HCIDEVUP:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return hci_dev_open(arg);
    case HCIDEVDOWN:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return hci_dev_close(arg);
    case HCIDEVRESET:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return hci_dev_reset(arg);
    case HCIDEVRESTAT:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return hci_dev_reset_stat(arg);
    case HCISETSCAN:
    case HCISETAUTH:
    case HCISETENCRYPT:
    case HCISETPTYPE:
    case HCISETLINKPOL:
    case HCISETLINKMODE:
    case HCISETACLMTU:
    case HCISETSCOMTU:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return hci_dev_cmd(cmd, argp);
    case HCIINQUIRY:
        return hci_inquiry(argp);
    default: {
        lock_sock(sk);
        int err = hci_sock_bound_ioctl(sk, cmd, arg);
        release_sock(sk);
        return err;
    }
    }
}

int hci_sock_bind(socket* sockp, sockaddr* addr, int addr_len)
{
    sockaddr_hci haddr = {};
    sock* sk = sockp->sk;
    if (!addr)
        return -EINVAL;
    // Shorter addresses are accepted and the missing part stays zero: an address of 4 bytes holds
    // family and device only, so the channel is 0, the raw one. A zero or negative length leaves
    // the family zero and is refused below.
    int len = addr_len < (int)sizeof(haddr) ? addr_len : (int)sizeof(haddr);
    if (len > 0)
        memcpy(&haddr, addr, len);
    if (haddr.hci_family != AF_BLUETOOTH)
        return -EINVAL;

    lock_sock(sk);
    int err = 0;
    // A socket binds once. It can bind again only after its controller was removed, which puts it
    // back to BT_OPEN.
    if (sk->sk_state == BT_BOUND) {
        err = -EALREADY;
        goto done;
    }
    switch (haddr.hci_channel) {
    case HCI_CHANNEL_RAW: {
        if (hci_pi(sk)->hdev) {
            err = -EALREADY;
            goto done;
        }
        hci_dev* hdev = nullptr;
        // With HCI_DEV_NONE the raw socket is bound to no controller: it receives the device
        // events but cannot send packets.
        if (haddr.hci_dev != HCI_DEV_NONE) {
            hdev = hci_dev_get(haddr.hci_dev);
            if (!hdev) {
                err = -ENODEV;
                goto done;
            }
            // Counts the raw sockets that listen to this controller; release takes the count back.
            atomic_inc(&hdev->promisc);
        }
        hci_pi(sk)->hdev = hdev;
        break;
    }
    case HCI_CHANNEL_CONTROL:
        // This channel is not tied to one controller, so naming one is an error.
        if (haddr.hci_dev != HCI_DEV_NONE) {
            err = -EINVAL;
            goto done;
        }
        if (!capable(CAP_NET_ADMIN)) {
            err = -EPERM;
            goto done;
        }
        break;
    case HCI_CHANNEL_MONITOR:
        if (haddr.hci_dev != HCI_DEV_NONE) {
            err = -EINVAL;
            goto done;
        }
        if (!capable(CAP_NET_RAW)) {
            err = -EPERM;
            goto done;
        }
        send_monitor_replay(sk);
        atomic_inc(&monitor_promisc);
        break;
    default:
        err = -EINVAL;
        goto done;
    }
    // Set only after the checks have passed, so a refused bind leaves the socket as it was.
    // BT_BOUND comes last because the delivery loops test it before they look at the channel.
    hci_pi(sk)->channel = haddr.hci_channel;
    sk->sk_state = BT_BOUND;
done:
    release_sock(sk);
    return err;
}

int hci_sock_getname(socket* sockp, sockaddr* addr, int* addr_len, int)
{
    auto* haddr = reinterpret_cast<sockaddr_hci*>(addr);
    sock* sk = sockp->sk;
    lock_sock(sk);
    hci_dev* hdev = hci_pi(sk)->hdev;
    int err = 0;
    if (!hdev) {
        err = -EBADFD;
    } else {
        *addr_len = sizeof(*haddr);
        haddr->hci_family = AF_BLUETOOTH;
        haddr->hci_dev = hdev->id;
        // Only raw sockets ever have a controller, so the channel here is always the raw one, 0.
        haddr->hci_channel = 0;
    }
    release_sock(sk);
    return err;
}

// Attaches the direction and the time of a packet as control messages, each only if the program
// asked for it through setsockopt.
void hci_sock_cmsg(sock* sk, msghdr* msg, sk_buff* skb)
{
    u32 mask = hci_pi(sk)->cmsg_mask;
    if (mask & HCI_CMSG_DIR) {
        int incoming = bt_cb(skb)->incoming;
        put_cmsg(msg, SOL_HCI, HCI_CMSG_DIR, sizeof(incoming), &incoming);
    }
    if (mask & HCI_CMSG_TSTAMP) {
        timeval tv = ktime_to_timeval(skb->tstamp);
        put_cmsg(msg, SOL_HCI, HCI_CMSG_TSTAMP, sizeof(tv), &tv);
    }
}

int hci_sock_recvmsg(kiocb*, socket* sockp, msghdr* msg, size_t len, int flags)
{
    int noblock = flags & MSG_DONTWAIT;
    sock* sk = sockp->sk;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (sk->sk_state == BT_CLOSED)
        return 0;
    int err;
    sk_buff* skb = skb_recv_datagram(sk, flags, noblock, &err);
    if (!skb)
        return err;
    msg->msg_namelen = 0;
    size_t copied = skb->len;
    // One call takes one packet. With a buffer of 10 bytes and a packet of 30, the program gets 10
    // and the truncation flag, and the remaining 20 are lost with the packet.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    skb_reset_transport_header(skb);
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    switch (hci_pi(sk)->channel) {
    case HCI_CHANNEL_RAW:
        hci_sock_cmsg(sk, msg, skb);
        break;
    case HCI_CHANNEL_CONTROL:
    case HCI_CHANNEL_MONITOR:
        __sock_recv_timestamp(msg, sk, skb);
        break;
    }
    // The packet has left the queue and is freed even when the copy failed; the program cannot
    // read it again.
    skb_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

int hci_sock_sendmsg(kiocb*, socket* sockp, msghdr* msg, size_t len)
{
    sock* sk = sockp->sk;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_flags & ~(MSG_DONTWAIT | MSG_NOSIGNAL | MSG_ERRQUEUE))
        return -EINVAL;
    // The least is a type byte and the three bytes of a command header, so the opcode can be read
    // below without another length check.
    if (len < 4 || len > HCI_MAX_FRAME_SIZE)
        return -EINVAL;

    lock_sock(sk);
    int err = 0;
    sk_buff* skb = nullptr;
    hci_dev* hdev;
    switch (hci_pi(sk)->channel) {
    case HCI_CHANNEL_RAW:
        break;
    case HCI_CHANNEL_CONTROL:
        // Management messages have their own format; the handler reads the message itself and its
        // result is returned unchanged.
        err = mgmt_control(sk, msg, len);
        goto done;
    case HCI_CHANNEL_MONITOR:
        err = -EOPNOTSUPP;
        goto done;
    default:
        err = -EINVAL;
        goto done;
    }
    hdev = hci_pi(sk)->hdev;
    if (!hdev) {
        err = -EBADFD;
        goto done;
    }
    if (!test_bit(HCI_UP, &hdev->flags)) {
        err = -ENETDOWN;
        goto done;
    }
    skb = bt_skb_send_alloc(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        goto done;
    if (sk->sk_shutdown) {
        err = -ECONNRESET;
        goto drop;
    }
    if (memcpy_fromiovec(static_cast<u8*>(skb_put(skb, len)), msg->msg_iov, len)) {
        err = -EFAULT;
        goto drop;
    }
    // The first byte names the packet type. It moves to the control block and is pulled off, so 01
    // 03 0c 00 leaves a command with opcode 0x0c03, which is group 3, command 3.
    bt_cb(skb)->pkt_type = *skb->data;
    skb_pull(skb, 1);
    skb_set_hci_dev(skb, hdev);

    // Beyond the filter both the sender and the socket's opener need
    // CAP_NET_RAW: a socket handed to a set-uid program gains nothing.
    if (bt_cb(skb)->pkt_type == HCI_COMMAND_PKT) {
        u16 opcode = get_unaligned_le16(skb->data);
        u16 ogf = hci_opcode_ogf(opcode);
        u16 ocf = hci_opcode_ocf(opcode);
        // The group is compared first, which keeps the row index within the table. Commands that
        // the table allows pass without the capability check.
        if ((ogf > HCI_SFLT_MAX_OGF || !hci_test_bit(ocf & HCI_FLT_OCF_BITS, &hci_sec_filter_v.ocf_mask[ogf])) &&
            !file_writer_capable(sockp->file, CAP_NET_RAW)) {
            err = -EPERM;
            goto drop;
        }
        // Vendor commands, group 0x3f, and commands for a raw controller bypass the command queue
        // and go out with the data. The others take cmd_q, where cmd_work sends them under the
        // command credits.
        if (test_bit(HCI_RAW, &hdev->flags) || ogf == 0x3f) {
            skb_queue_tail(&hdev->raw_q, skb);
            queue_work(hdev->workqueue, &hdev->tx_work);
        } else {
            skb_queue_tail(&hdev->cmd_q, skb);
            queue_work(hdev->workqueue, &hdev->cmd_work);
        }
    } else {
        // The table covers commands only, so other packet types always need the capability.
        if (!file_writer_capable(sockp->file, CAP_NET_RAW)) {
            err = -EPERM;
            goto drop;
        }
        skb_queue_tail(&hdev->raw_q, skb);
        queue_work(hdev->workqueue, &hdev->tx_work);
    }
    // The result counts the type byte too. From here on the queue owns the buffer, so this path
    // must not reach the drop label.
    err = len;
done:
    release_sock(sk);
    return err;
drop:
    kfree_skb(skb);
    goto done;
}

int hci_sock_setsockopt(socket* sockp, int, int optname, char* optval, unsigned int len)
{
    sock* sk = sockp->sk;
    int err = 0, opt;
    lock_sock(sk);
    if (hci_pi(sk)->channel != HCI_CHANNEL_RAW) {
        err = -EINVAL;
        goto done;
    }
    switch (optname) {
    case HCI_DATA_DIR:
    case HCI_TIME_STAMP:
        if (get_user(opt, (int*)optval)) {
            err = -EFAULT;
            break;
        }
        {
            u32 bit = optname == HCI_DATA_DIR ? HCI_CMSG_DIR : HCI_CMSG_TSTAMP;
            if (opt)
                hci_pi(sk)->cmsg_mask |= bit;
            else
                hci_pi(sk)->cmsg_mask &= ~bit;
        }
        break;
    case HCI_FILTER: {
        hci_filter* f = &hci_pi(sk)->filter;
        // Filled with the current filter first, so a program that passes a shorter record changes
        // only the leading fields and the others keep their values.
        hci_ufilter uf = {};
        uf.type_mask = f->type_mask;
        uf.opcode = f->opcode;
        uf.event_mask[0] = f->event_mask[0];
        uf.event_mask[1] = f->event_mask[1];
        unsigned n = len < sizeof(uf) ? len : sizeof(uf);
        if (copy_from_user(&uf, optval, n)) {
            err = -EFAULT;
            break;
        }
        // A program without the capability gets no error; its masks are silently cut down to what
        // the security filter allows.
        if (!capable(CAP_NET_RAW)) {
            uf.type_mask &= hci_sec_filter_v.type_mask;
            uf.event_mask[0] &= hci_sec_filter_v.event_mask[0];
            uf.event_mask[1] &= hci_sec_filter_v.event_mask[1];
        }
        f->type_mask = uf.type_mask;
        f->opcode = uf.opcode;
        f->event_mask[0] = uf.event_mask[0];
        f->event_mask[1] = uf.event_mask[1];
        break;
    }
    default:
        err = -ENOPROTOOPT;
        break;
    }
done:
    release_sock(sk);
    return err;
}

int hci_sock_getsockopt(socket* sockp, int, int optname, char* optval, int* optlen)
{
    sock* sk = sockp->sk;
    int len, err = 0;
    if (get_user(len, optlen))
        return -EFAULT;
    lock_sock(sk);
    if (hci_pi(sk)->channel != HCI_CHANNEL_RAW) {
        err = -EINVAL;
        goto done;
    }
    switch (optname) {
    case HCI_DATA_DIR:
    case HCI_TIME_STAMP: {
        u32 bit = optname == HCI_DATA_DIR ? HCI_CMSG_DIR : HCI_CMSG_TSTAMP;
        u8 opt = (hci_pi(sk)->cmsg_mask & bit) ? 1 : 0;
        if (put_user(opt, (u8*)optval))
            err = -EFAULT;
        break;
    }
    case HCI_FILTER: {
        hci_filter* f = &hci_pi(sk)->filter;
        hci_ufilter uf = {};
        uf.type_mask = f->type_mask;
        uf.opcode = f->opcode;
        uf.event_mask[0] = f->event_mask[0];
        uf.event_mask[1] = f->event_mask[1];
        // Copies no more than the program has room for; a negative length is turned into an error
        // on the next line.
        int n = len < (int)sizeof(uf) ? len : (int)sizeof(uf);
        if (n < 0 || copy_to_user(optval, &uf, n))
            err = -EFAULT;
        break;
    }
    default:
        err = -ENOPROTOOPT;
        break;
    }
done:
    release_sock(sk);
    return err;
}

// Packets are exchanged only with a controller, so the calls for peers and listening are stubs
// that refuse.
const proto_ops hci_sock_ops = {
    .family = PF_BLUETOOTH,
    .owner = THIS_MODULE,
    .release = hci_sock_release,
    .bind = hci_sock_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = hci_sock_getname,
    .poll = datagram_poll,
    .ioctl = hci_sock_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = hci_sock_setsockopt,
    .getsockopt = hci_sock_getsockopt,
    .sendmsg = hci_sock_sendmsg,
    .recvmsg = hci_sock_recvmsg,
    .mmap = sock_no_mmap,
};

// The object size must be that of the whole hci_pinfo; with a plain sock the fields behind the
// base would lie outside the allocation.
constinit proto hci_sk_proto = {
    .obj_size = sizeof(hci_pinfo),
    .owner = THIS_MODULE,
    .name = "HCI",
};

// Makes an open, unbound socket. The memory starts zeroed, so it is on the raw channel with an
// empty filter: options can be set before bind, and a raw socket receives no packets until a
// filter lets them through.
int hci_sock_create(net* n, socket* sockp, int protocol, int)
{
    if (sockp->type != SOCK_RAW)
        return -ESOCKTNOSUPPORT;
    sockp->ops = &hci_sock_ops;
    sock* sk = sk_alloc(n, PF_BLUETOOTH, GFP_ATOMIC, &hci_sk_proto);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sockp, sk);
    sock_reset_flag(sk, SOCK_ZAPPED);
    sk->sk_protocol = protocol;
    sockp->state = SS_UNCONNECTED;
    sk->sk_state = BT_OPEN;
    // Linked last, so the delivery loops find only a fully initialised socket.
    bt_sock_link(&hci_sk_list, sk);
    return 0;
}

const net_proto_family hci_sock_family_ops = {
    .family = PF_BLUETOOTH,
    .create = hci_sock_create,
    .owner = THIS_MODULE,
};

} // namespace

extern "C" {

// Delivers a packet to the raw sockets of a controller whose filter lets it through. The caller
// keeps the packet. A null hdev selects the raw sockets bound to no controller, which is how
// device events travel.
void hci_send_to_sock(hci_dev* hdev, sk_buff* skb)
{
    sk_buff* skb_copy = nullptr;
    read_lock(&hci_sk_list.lock);
    sock* sk;
    sk_for_each(sk, &hci_sk_list.head) {
        if (sk->sk_state != BT_BOUND || hci_pi(sk)->hdev != hdev)
            continue;
        // A program does not get its own packet back.
        if (skb->sk == sk)
            continue;
        // Needed above all for a null hdev, which control and monitor sockets match as well.
        if (hci_pi(sk)->channel != HCI_CHANNEL_RAW)
            continue;
        hci_filter* flt = &hci_pi(sk)->filter;
        u8 type = bt_cb(skb)->pkt_type;
        // Vendor packets have a type too large for the mask and are tested as bit 0 instead.
        if (!hci_test_bit(type == HCI_VENDOR_PKT ? 0 : (type & HCI_FLT_TYPE_BITS), &flt->type_mask))
            continue;
        if (type == HCI_EVENT_PKT) {
            if (skb->len < HCI_EVENT_HDR_SIZE)
                continue;
            int evt = *skb->data & HCI_FLT_EVENT_BITS;
            if (!hci_test_bit(evt, &flt->event_mask))
                continue;
            // A filter with an opcode narrows the two command answers to that command; other
            // events pass. The opcode follows two header bytes and a credit count in a completion,
            // so it sits at offset 3 and needs 5 bytes. A status event has one more byte before
            // it, hence 4 and 6.
            if (flt->opcode) {
                if (evt == HCI_EV_CMD_COMPLETE &&
                    (skb->len < 5 || flt->opcode != get_unaligned_le16(skb->data + 3)))
                    continue;
                if (evt == HCI_EV_CMD_STATUS &&
                    (skb->len < 6 || flt->opcode != get_unaligned_le16(skb->data + 4)))
                    continue;
            }
        }
        // Made at the first socket that wants the packet and then shared by clones, so a packet
        // nobody wants costs no copy. One byte of headroom takes the type that sendmsg and the
        // driver side keep apart.
        if (!skb_copy) {
            skb_copy = __pskb_copy(skb, 1, GFP_ATOMIC);
            if (!skb_copy)
                continue;
            memcpy(skb_push(skb_copy, 1), &bt_cb(skb)->pkt_type, 1);
        }
        sk_buff* nskb = skb_clone(skb_copy, GFP_ATOMIC);
        if (!nskb)
            continue;
        if (sock_queue_rcv_skb(sk, nskb))
            kfree_skb(nskb);
    }
    read_unlock(&hci_sk_list.lock);
    kfree_skb(skb_copy);
}

// Sends a management message to the bound control sockets except skip_sk, normally the one whose
// request caused it; null skips none. The caller keeps its buffer.
void hci_send_to_control(sk_buff* skb, sock* skip_sk)
{
    read_lock(&hci_sk_list.lock);
    sock* sk;
    sk_for_each(sk, &hci_sk_list.head) {
        if (sk == skip_sk || sk->sk_state != BT_BOUND || hci_pi(sk)->channel != HCI_CHANNEL_CONTROL)
            continue;
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            continue;
        if (sock_queue_rcv_skb(sk, nskb))
            kfree_skb(nskb);
    }
    read_unlock(&hci_sk_list.lock);
}

void hci_send_to_monitor(hci_dev* hdev, sk_buff* skb)
{
    // Called for traffic in both directions, so the common case without a monitor has to be cheap.
    if (!atomic_read(&monitor_promisc))
        return;
    u16 opcode;
    switch (bt_cb(skb)->pkt_type) {
    case HCI_COMMAND_PKT:
        opcode = HCI_MON_COMMAND_PKT;
        break;
    case HCI_EVENT_PKT:
        opcode = HCI_MON_EVENT_PKT;
        break;
    case HCI_ACLDATA_PKT:
        // Data packets look the same both ways, so the direction is told by the opcode; commands
        // and events have only one.
        opcode = bt_cb(skb)->incoming ? HCI_MON_ACL_RX_PKT : HCI_MON_ACL_TX_PKT;
        break;
    case HCI_SCODATA_PKT:
        opcode = bt_cb(skb)->incoming ? HCI_MON_SCO_RX_PKT : HCI_MON_SCO_TX_PKT;
        break;
    default:
        return;
    }
    sk_buff* skb_copy = nullptr;
    read_lock(&hci_sk_list.lock);
    sock* sk;
    sk_for_each(sk, &hci_sk_list.head) {
        if (sk->sk_state != BT_BOUND || hci_pi(sk)->channel != HCI_CHANNEL_MONITOR)
            continue;
        if (!skb_copy) {
            skb_copy = __pskb_copy(skb, HCI_MON_HDR_SIZE, GFP_ATOMIC);
            if (!skb_copy)
                continue;
            auto* hdr = static_cast<hci_mon_hdr*>(skb_push(skb_copy, HCI_MON_HDR_SIZE));
            hdr->opcode = cpu_to_le16(opcode);
            hdr->index = cpu_to_le16(hdev->id);
            // Taken from the original packet, which has no monitor header, so the length covers
            // the payload alone.
            hdr->len = cpu_to_le16(skb->len);
        }
        sk_buff* nskb = skb_clone(skb_copy, GFP_ATOMIC);
        if (!nskb)
            continue;
        if (sock_queue_rcv_skb(sk, nskb))
            kfree_skb(nskb);
    }
    read_unlock(&hci_sk_list.lock);
    kfree_skb(skb_copy);
}

void hci_sock_dev_event(hci_dev* hdev, int event)
{
    if (atomic_read(&monitor_promisc)) {
        // Null for events other than registration and removal; monitors are not told of those.
        if (sk_buff* skb = create_monitor_event(hdev, event)) {
            send_monitor_event(skb);
            kfree_skb(skb);
        }
    }

    // Device events reach the raw sockets bound to no controller.
    sk_buff* skb = bt_skb_alloc(HCI_EVENT_HDR_SIZE + 6, GFP_ATOMIC);
    if (skb) {
        auto* hdr = static_cast<hci_event_hdr*>(skb_put(skb, HCI_EVENT_HDR_SIZE));
        hdr->evt = HCI_EV_STACK_INTERNAL;
        // Three 16-bit values, the kind, the event and the controller number, make 6 bytes. It is
        // dressed as an HCI event so that it passes through the usual filters and readers.
        hdr->plen = 6;
        u8* p = static_cast<u8*>(skb_put(skb, 6));
        put_unaligned_le16(HCI_EV_SI_DEVICE, p);
        put_unaligned_le16(event, p + 2);
        put_unaligned_le16(hdev->id, p + 4);
        bt_cb(skb)->incoming = 1;
        __net_timestamp(skb);
        bt_cb(skb)->pkt_type = HCI_EVENT_PKT;
        skb_set_hci_dev(skb, nullptr);
        hci_send_to_sock(nullptr, skb);
        kfree_skb(skb);
    }

    // The controller is about to go, so its sockets must let go of it. Each one loses the pointer,
    // gives back the reference from bind, and wakes its waiters with EPIPE; back in BT_OPEN, it
    // can be bound to another controller.
    if (event == HCI_DEV_UNREG) {
        read_lock(&hci_sk_list.lock);
        sock* sk;
        sk_for_each(sk, &hci_sk_list.head) {
            // The list lock is a spinning one, so the socket lock is taken in the form that does
            // not sleep.
            bh_lock_sock(sk);
            if (hci_pi(sk)->hdev == hdev) {
                hci_pi(sk)->hdev = nullptr;
                sk->sk_err = EPIPE;
                sk->sk_state = BT_OPEN;
                sk->sk_state_change(sk);
                hci_dev_put(hdev);
            }
            bh_unlock_sock(sk);
        }
        read_unlock(&hci_sk_list.lock);
    }
}

// Registers the protocol, the socket family and the proc entry in this order, since each builds on
// the one before. A failure undoes the earlier steps in reverse, so the caller has nothing to
// clean up.
int hci_sock_init(void)
{
    int err = proto_register(&hci_sk_proto, 0);
    if (err < 0)
        return err;
    err = bt_sock_register(BTPROTO_HCI, &hci_sock_family_ops);
    if (err < 0) {
        BT_ERR("HCI socket registration failed\n");
        proto_unregister(&hci_sk_proto);
        return err;
    }
    err = bt_procfs_init(THIS_MODULE, &init_net, "hci", &hci_sk_list, nullptr);
    if (err < 0) {
        BT_ERR("Failed to create HCI proc file\n");
        bt_sock_unregister(BTPROTO_HCI);
        proto_unregister(&hci_sk_proto);
        return err;
    }
    BT_INFO("HCI socket layer initialized\n");
    return 0;
}

void hci_sock_cleanup(void)
{
    // Reverse order of hci_sock_init: the entry that lists the sockets goes first and the protocol
    // they are allocated from last.
    bt_procfs_cleanup(&init_net, "hci");
    if (bt_sock_unregister(BTPROTO_HCI) < 0)
        BT_ERR("HCI socket unregistration failed\n");
    proto_unregister(&hci_sk_proto);
}

} // extern "C"
