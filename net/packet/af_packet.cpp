// Packet sockets: creation and release, binding to a device and protocol,
// the receive hook, link-layer memberships, options and statistics, the
// ioctls, the socket names, device events and /proc/net/packet.
#include "internal.h"

#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/etherdevice.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/notifier.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sockios.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

#include <net/inet_common.h>

namespace {

proto packet_proto = {
    .obj_size = sizeof(packet_sock),
    .owner = THIS_MODULE,
    .name = "PACKET",
};

// Every packet socket, in creation order; one namespace.
HLIST_HEAD(packet_sklist);
DEFINE_MUTEX(packet_sklist_lock);

void packet_sock_destruct(struct sock* sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "Attempt to release alive packet socket: %p\n", sk);
        return;
    }
}

void unregister_prot_hook(struct sock* sk, bool sync)
{
    if (pkt_sk(sk)->running)
        __unregister_prot_hook(sk, sync);
}

void packet_dev_mc(net_device* dev, packet_membership* i, int what)
{
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        if (i->alen != dev->addr_len)
            break;
        if (what > 0)
            dev_mc_add(dev, i->addr);
        else
            dev_mc_del(dev, i->addr);
        break;
    case PACKET_MR_PROMISC:
        dev_set_promiscuity(dev, what);
        break;
    case PACKET_MR_ALLMULTI:
        dev_set_allmulti(dev, what);
        break;
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len)
            break;
        if (what > 0)
            dev_uc_add(dev, i->addr);
        else
            dev_uc_del(dev, i->addr);
        break;
    default:
        break;
    }
}

int packet_dev_mc_apply(net_device* dev, packet_membership* i)
{
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return dev_mc_add(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, 1);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, 1);
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return dev_uc_add(dev, i->addr);
    default:
        return 0;
    }
}

void packet_dev_mclist(net_device* dev, packet_membership* i, int what)
{
    for (; i; i = i->next)
        if (i->ifindex == dev->ifindex)
            packet_dev_mc(dev, i, what);
}

bool same_membership(const packet_membership* ml, const packet_mreq_max* mreq)
{
    return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
           memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

int packet_mc_add(struct sock* sk, packet_mreq_max* mreq)
{
    packet_sock* po = pkt_sk(sk);
    int err;

    rtnl_lock();
    err = -ENODEV;
    net_device* dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    if (!dev)
        goto done;

    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len)
        goto done;

    {
        err = -ENOBUFS;
        auto* i = static_cast<packet_membership*>(kmalloc(sizeof(packet_membership), GFP_KERNEL));
        if (i == nullptr)
            goto done;

        err = 0;
        for (packet_membership* ml = po->mclist; ml; ml = ml->next) {
            if (same_membership(ml, mreq)) {
                ml->count++;
                kfree(i);
                goto done;
            }
        }

        i->type = mreq->mr_type;
        i->ifindex = mreq->mr_ifindex;
        i->alen = mreq->mr_alen;
        memcpy(i->addr, mreq->mr_address, i->alen);
        i->count = 1;
        i->next = po->mclist;
        po->mclist = i;
        err = packet_dev_mc_apply(dev, i);
        if (err) {
            po->mclist = i->next;
            kfree(i);
        }
    }

done:
    rtnl_unlock();
    return err;
}

int packet_mc_drop(struct sock* sk, packet_mreq_max* mreq)
{
    rtnl_lock();
    for (packet_membership** mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
        packet_membership* ml = *mlp;
        if (same_membership(ml, mreq)) {
            if (--ml->count == 0) {
                *mlp = ml->next;
                net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
                if (dev)
                    packet_dev_mc(dev, ml, -1);
                kfree(ml);
            }
            rtnl_unlock();
            return 0;
        }
    }
    rtnl_unlock();
    return -EADDRNOTAVAIL;
}

void packet_flush_mclist(struct sock* sk)
{
    packet_sock* po = pkt_sk(sk);
    if (!po->mclist)
        return;
    rtnl_lock();
    packet_membership* ml;
    while ((ml = po->mclist) != nullptr) {
        po->mclist = ml->next;
        net_device* dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
        if (dev)
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

int packet_do_bind(struct sock* sk, net_device* dev, __be16 protocol)
{
    packet_sock* po = pkt_sk(sk);

    // A member of a fanout group keeps its binding.
    if (po->fanout) {
        if (dev)
            dev_put(dev);
        return -EINVAL;
    }

    lock_sock(sk);
    spin_lock(&po->bind_lock);
    unregister_prot_hook(sk, true);
    po->num = protocol;
    po->prot_hook.type = protocol;
    if (po->prot_hook.dev)
        dev_put(po->prot_hook.dev);
    po->prot_hook.dev = dev;
    po->ifindex = dev ? dev->ifindex : 0;

    if (protocol == 0)
        goto out_unlock;

    if (!dev || (dev->flags & IFLAG_UP)) {
        register_prot_hook(sk);
    } else {
        sk->sk_err = ENETDOWN;
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_error_report(sk);
    }

out_unlock:
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return 0;
}

int packet_bind_spkt(socket* sock, sockaddr* uaddr, int addr_len)
{
    struct sock* sk = sock->sk;
    char name[15];

    if (addr_len != sizeof(sockaddr))
        return -EINVAL;
    memcpy(name, uaddr->sa_data, 14);
    name[14] = 0;

    net_device* dev = dev_get_by_name(sock_net(sk), name);
    if (!dev)
        return -ENODEV;
    return packet_do_bind(sk, dev, pkt_sk(sk)->num);
}

int packet_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    auto* sll = reinterpret_cast<packet_sockaddr*>(uaddr);
    struct sock* sk = sock->sk;
    net_device* dev = nullptr;

    if (addr_len < (int)sizeof(packet_sockaddr))
        return -EINVAL;
    if (sll->sll_family != AF_PACKET)
        return -EINVAL;

    if (sll->sll_ifindex) {
        dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
        if (dev == nullptr)
            return -ENODEV;
    }
    return packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
}

int packet_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (!sk)
        return 0;
    packet_sock* po = pkt_sk(sk);

    mutex_lock(&packet_sklist_lock);
    hlist_del_init(&po->list);
    mutex_unlock(&packet_sklist_lock);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);

    spin_lock(&po->bind_lock);
    unregister_prot_hook(sk, false);
    if (po->prot_hook.dev) {
        dev_put(po->prot_hook.dev);
        po->prot_hook.dev = nullptr;
    }
    spin_unlock(&po->bind_lock);

    packet_flush_mclist(sk);

    tpacket_req3 req;
    memset(&req, 0, sizeof(req));
    if (po->rx_ring.pg_vec)
        packet_set_ring(sk, &req, 1, 0);
    if (po->tx_ring.pg_vec)
        packet_set_ring(sk, &req, 1, 1);

    fanout_release(sk);

    synchronize_net();
    sock_orphan(sk);
    sock->sk = nullptr;

    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
    return 0;
}

int packet_create(net* n, socket* sock, int protocol, int)
{
    if (!capable(CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;

    sock->state = SS_UNCONNECTED;

    struct sock* sk = sk_alloc(n, PF_PACKET, GFP_KERNEL, &packet_proto);
    if (sk == nullptr)
        return -ENOBUFS;

    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);

    packet_sock* po = pkt_sk(sk);
    sk->sk_family = PF_PACKET;
    po->num = (__be16)protocol;
    sk->sk_destruct = packet_sock_destruct;
    sock_prot_inuse_add(n, &packet_proto, 1);

    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->prot_hook.af_packet_priv = sk;
    INIT_LIST_HEAD(&po->prot_hook.list);
    INIT_HLIST_NODE(&po->list);

    if (protocol) {
        po->prot_hook.type = (__be16)protocol;
        register_prot_hook(sk);
    }

    mutex_lock(&packet_sklist_lock);
    // Kept in creation order: new sockets go last.
    hlist_node** pprev = &packet_sklist.first;
    while (*pprev)
        pprev = &(*pprev)->next;
    po->list.next = nullptr;
    po->list.pprev = pprev;
    *pprev = &po->list;
    mutex_unlock(&packet_sklist_lock);
    return 0;
}

int packet_getname_spkt(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    struct sock* sk = sock->sk;
    if (peer)
        return -EOPNOTSUPP;
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(sock_net(sk), pkt_sk(sk)->ifindex);
    if (dev)
        strncpy(uaddr->sa_data, dev->name, 14);
    rcu_read_unlock();
    *uaddr_len = sizeof(*uaddr);
    return 0;
}

int packet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    struct sock* sk = sock->sk;
    packet_sock* po = pkt_sk(sk);
    auto* sll = reinterpret_cast<packet_sockaddr*>(uaddr);

    if (peer)
        return -EOPNOTSUPP;

    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->ifindex;
    sll->sll_protocol = po->num;
    sll->sll_pkttype = 0;
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(sock_net(sk), po->ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    *uaddr_len = __builtin_offsetof(packet_sockaddr, sll_addr) + sll->sll_halen;
    return 0;
}

int packet_setsockopt(socket* sock, int level, int optname, char* optval, unsigned int optlen)
{
    struct sock* sk = sock->sk;
    packet_sock* po = pkt_sk(sk);
    int ret;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;

    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        packet_mreq_max mreq;
        int len = optlen;
        memset(&mreq, 0, sizeof(mreq));
        if (len < (int)sizeof(packet_membership_req))
            return -EINVAL;
        if (len > (int)sizeof(mreq))
            len = sizeof(mreq);
        if (copy_from_user(&mreq, optval, len))
            return -EFAULT;
        if (len < mreq.mr_alen + (int)__builtin_offsetof(packet_mreq_max, mr_address))
            return -EINVAL;
        if (optname == PACKET_ADD_MEMBERSHIP)
            return packet_mc_add(sk, &mreq);
        return packet_mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        tpacket_req3 req;
        unsigned int len = po->tp_version == TPACKET_V3 ? sizeof(tpacket_req3) : sizeof(tpacket_req);
        if (optlen < len)
            return -EINVAL;
        if (po->has_vnet_hdr)
            return -EINVAL;
        memset(&req, 0, sizeof(req));
        if (copy_from_user(&req, optval, len))
            return -EFAULT;
        return packet_set_ring(sk, &req, 0, optname == PACKET_TX_RING);
    }
    case PACKET_COPY_THRESH: {
        int val;
        if (optlen != sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->copy_thresh = val;
        return 0;
    }
    case PACKET_VERSION: {
        int val;
        if (optlen != sizeof(val))
            return -EINVAL;
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        switch (val) {
        case TPACKET_V1:
        case TPACKET_V2:
        case TPACKET_V3:
            po->tp_version = val;
            return 0;
        default:
            return -EINVAL;
        }
    }
    case PACKET_RESERVE: {
        unsigned int val;
        if (optlen != sizeof(val))
            return -EINVAL;
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->tp_reserve = val;
        return 0;
    }
    case PACKET_LOSS: {
        unsigned int val;
        if (optlen != sizeof(val))
            return -EINVAL;
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->tp_loss = !!val;
        return 0;
    }
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV: {
        int val;
        if (optlen < sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        if (optname == PACKET_AUXDATA)
            po->auxdata = !!val;
        else
            po->origdev = !!val;
        return 0;
    }
    case PACKET_VNET_HDR: {
        int val;
        if (sock->type != SOCK_RAW)
            return -EINVAL;
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        if (optlen < sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->has_vnet_hdr = !!val;
        return 0;
    }
    case PACKET_TIMESTAMP: {
        int val;
        if (optlen != sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->tp_tstamp = val;
        return 0;
    }
    case PACKET_FANOUT: {
        int val;
        if (optlen != sizeof(val))
            return -EINVAL;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        return fanout_add(sk, val & 0xffff, val >> 16);
    }
    case PACKET_TX_HAS_OFF: {
        unsigned int val;
        if (optlen != sizeof(val))
            return -EINVAL;
        if (po->rx_ring.pg_vec || po->tx_ring.pg_vec)
            return -EBUSY;
        if (copy_from_user(&val, optval, sizeof(val)))
            return -EFAULT;
        po->tp_tx_has_off = !!val;
        return 0;
    }
    default:
        ret = -ENOPROTOOPT;
    }
    return ret;
}

int packet_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen)
{
    int len;
    int val = 0;
    struct sock* sk = sock->sk;
    packet_sock* po = pkt_sk(sk);
    void* data = &val;
    tpacket_stats_v3 st;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    int vlen = sizeof(int);
    switch (optname) {
    case PACKET_STATISTICS:
        spin_lock_bh(&sk->sk_receive_queue.lock);
        st.tp_packets = po->stats.tp_packets + po->stats.tp_drops;
        st.tp_drops = po->stats.tp_drops;
        st.tp_freeze_q_cnt = po->stats_v3.tp_freeze_q_cnt;
        vlen = po->tp_version == TPACKET_V3 ? sizeof(tpacket_stats_v3) : sizeof(tpacket_stats);
        po->stats.tp_packets = 0;
        po->stats.tp_drops = 0;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        data = &st;
        break;
    case PACKET_AUXDATA:
        val = po->auxdata;
        break;
    case PACKET_ORIGDEV:
        val = po->origdev;
        break;
    case PACKET_VNET_HDR:
        val = po->has_vnet_hdr;
        break;
    case PACKET_VERSION:
        val = po->tp_version;
        break;
    case PACKET_HDRLEN:
        if (len > (int)sizeof(int))
            len = sizeof(int);
        if (copy_from_user(&val, optval, len))
            return -EFAULT;
        switch (val) {
        case TPACKET_V1:
            val = sizeof(tpacket_hdr);
            break;
        case TPACKET_V2:
            val = sizeof(tpacket2_hdr);
            break;
        case TPACKET_V3:
            val = sizeof(tpacket3_hdr);
            break;
        default:
            return -EINVAL;
        }
        break;
    case PACKET_RESERVE:
        val = po->tp_reserve;
        break;
    case PACKET_LOSS:
        val = po->tp_loss;
        break;
    case PACKET_TIMESTAMP:
        val = po->tp_tstamp;
        break;
    case PACKET_FANOUT:
        val = po->fanout ? (po->fanout->id | (po->fanout->type << 16)) : 0;
        break;
    case PACKET_TX_HAS_OFF:
        val = po->tp_tx_has_off;
        break;
    default:
        return -ENOPROTOOPT;
    }

    if (len > vlen)
        len = vlen;
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, data, len))
        return -EFAULT;
    return 0;
}

int packet_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sk;

    switch (cmd) {
    case SIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    }
    case SIOCINQ: {
        int amount = 0;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    }
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, reinterpret_cast<timeval*>(arg));
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, reinterpret_cast<timespec*>(arg));
    case SIOCADDRT:
    case SIOCDELRT:
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFFLAGS:
        return inet_ioctl(sock, cmd, arg);
    default:
        return -ENOIOCTLCMD;
    }
}

int packet_notifier(notifier_block*, unsigned long msg, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    packet_sock* po;

    rcu_read_lock();
    hlist_for_each_entry_rcu(po, &packet_sklist, list)
    {
        struct sock* sk = &po->sk;
        switch (msg) {
        case NETDEV_EVENT_UNREGISTER:
            if (po->mclist)
                packet_dev_mclist(dev, po->mclist, -1);
            [[fallthrough]];
        case NETDEV_EVENT_DOWN:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                if (po->running) {
                    __unregister_prot_hook(sk, false);
                    sk->sk_err = ENETDOWN;
                    if (!sock_flag(sk, SOCK_DEAD))
                        sk->sk_error_report(sk);
                }
                if (msg == NETDEV_EVENT_UNREGISTER) {
                    po->ifindex = -1;
                    if (po->prot_hook.dev)
                        dev_put(po->prot_hook.dev);
                    po->prot_hook.dev = nullptr;
                }
                spin_unlock(&po->bind_lock);
            }
            break;
        case NETDEV_EVENT_UP:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                if (po->num)
                    register_prot_hook(sk);
                spin_unlock(&po->bind_lock);
            }
            break;
        }
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

notifier_block packet_netdev_notifier = {
    .notifier_call = packet_notifier,
};

void* packet_seq_start(seq_file*, loff_t* pos)
{
    mutex_lock(&packet_sklist_lock);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    loff_t i = 1;
    packet_sock* po;
    hlist_for_each_entry(po, &packet_sklist, list)
    {
        if (i++ == *pos)
            return po;
    }
    return nullptr;
}

void* packet_seq_next(seq_file*, void* v, loff_t* pos)
{
    ++*pos;
    hlist_node* next = v == SEQ_START_TOKEN ? packet_sklist.first : static_cast<packet_sock*>(v)->list.next;
    return next ? hlist_entry(next, packet_sock, list) : nullptr;
}

void packet_seq_stop(seq_file*, void*) { mutex_unlock(&packet_sklist_lock); }

int packet_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        return 0;
    }
    auto* po = static_cast<packet_sock*>(v);
    struct sock* s = &po->sk;
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, atomic_read(&s->sk_refcnt), s->sk_type,
               ntohs(po->num), po->ifindex, po->running, (unsigned)atomic_read(&s->sk_backlog.rmem_alloc),
               (unsigned)sock_i_uid(s), sock_i_ino(s));
    return 0;
}

const seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int packet_seq_open(inode*, file* f) { return seq_open(f, &packet_seq_ops); }

const file_operations packet_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = seq_release,
};

int packet_net_init(net* n)
{
    if (!proc_create("packet", 0, n->proc_net, &packet_seq_fops))
        return -ENOMEM;
    return 0;
}

void packet_net_exit(net* n) { remove_proc_entry("packet", n->proc_net); }

pernet_operations packet_net_ops = {
    .init = packet_net_init,
    .exit = packet_net_exit,
};

const net_proto_family packet_family_ops = {
    .family = PF_PACKET,
    .create = packet_create,
    .owner = THIS_MODULE,
};

}  // namespace

extern "C" {

void register_prot_hook(struct sock* sk)
{
    packet_sock* po = pkt_sk(sk);
    if (!po->running) {
        if (po->fanout)
            __fanout_link(sk, po);
        else
            dev_add_pack(&po->prot_hook);
        sock_hold(sk);
        po->running = 1;
    }
}

void __unregister_prot_hook(struct sock* sk, bool sync)
{
    packet_sock* po = pkt_sk(sk);
    po->running = 0;
    if (po->fanout)
        __fanout_unlink(sk, po);
    else
        __dev_remove_pack(&po->prot_hook);
    __sock_put(sk);

    if (sync) {
        spin_unlock(&po->bind_lock);
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

const proto_ops packet_ops_spkt = {
    .family = PF_PACKET,
    .owner = THIS_MODULE,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

const proto_ops packet_ops = {
    .family = PF_PACKET,
    .owner = THIS_MODULE,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

static int __init packet_init(void)
{
    int rc = proto_register(&packet_proto, 0);
    if (rc != 0)
        return rc;
    sock_register(&packet_family_ops);
    register_pernet_subsys(&packet_net_ops);
    register_netdevice_notifier(&packet_netdev_notifier);
    return 0;
}

}  // extern "C"

module_init(packet_init);
