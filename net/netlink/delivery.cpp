// Netlink delivery: unicast to a port id, broadcast to a group, error
// reports, the send and receive calls of netlink sockets, the request loop
// of kernel sockets with its acknowledgements, dumps and notifications.
#include "af_netlink_internal.h"

#include <drelm/bitops.h>
#include <drelm/capability.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/netdevice.h>
#include <drelm/pid.h>
#include <drelm/security.h>
#include <drelm/module.h>
#include <drelm/preempt.h>
#include <drelm/sched.h>
#include <drelm/security.h>
#include <drelm/slab.h>
#include <drelm/socket.h>
#include <net/filter.h>
#include <net/net_namespace.h>
#include <net/scm.h>

namespace {

void netlink_overrun(sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
        if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

void netlink_rcv_wake(sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (skb_queue_empty(&sk->sk_receive_queue))
        clear_bit(NETLINK_CONGESTED, &nlk->state);
    if (!test_bit(NETLINK_CONGESTED, &nlk->state))
        wake_up_interruptible(&nlk->wait);
}

struct sock* netlink_lookup(net*, int protocol, u32 portid)
{
    nl_portid_hash* hash = &nl_table[protocol].hash;
    struct sock* sk;
    read_lock(&nl_table_lock);
    sk_for_each(sk, nl_portid_hashfn(hash, portid))
    {
        if (nlk_sk(sk)->portid == portid) {
            sock_hold(sk);
            read_unlock(&nl_table_lock);
            return sk;
        }
    }
    read_unlock(&nl_table_lock);
    return nullptr;
}

struct sock* netlink_getsockbyportid(sock* ssk, u32 portid)
{
    struct sock* sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sock)
        return static_cast<::sock*>(ERR_PTR(-ECONNREFUSED));

    // A connected socket only takes messages from its peer.
    netlink_sock* nlk = nlk_sk(sock);
    if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
        sock_put(sock);
        return static_cast<::sock*>(ERR_PTR(-ECONNREFUSED));
    }
    return sock;
}

sk_buff* netlink_trim(sk_buff* skb, gfp_t allocation)
{
    skb_orphan(skb);
    int delta = skb->end - skb->tail;
    if (delta * 2 < static_cast<int>(skb->truesize))
        return skb;

    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, allocation);
        if (!nskb)
            return skb;
        consume_skb(skb);
        skb = nskb;
    }
    if (!pskb_expand_head(skb, 0, -delta, allocation))
        skb->truesize -= delta;
    return skb;
}

int netlink_unicast_kernel(sock* sk, sk_buff* skb, sock* ssk)
{
    int ret = -ECONNREFUSED;
    netlink_sock* nlk = nlk_sk(sk);
    if (nlk->netlink_rcv != nullptr) {
        ret = skb->len;
        skb_set_owner_r(skb, sk);
        NETLINK_CB(skb).sk = ssk;
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

int __netlink_sendskb(sock* sk, sk_buff* skb)
{
    int len = skb->len;
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk, len);
    return len;
}

struct netlink_broadcast_data {
    struct sock* exclude_sk;
    net* net;
    u32 portid;
    u32 group;
    int failure;
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    sk_buff* skb;
    sk_buff* skb2;
    int (*tx_filter)(sock* dsk, sk_buff* skb, void* data);
    void* tx_data;
};

int netlink_broadcast_deliver(sock* sk, sk_buff* skb)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf && !test_bit(NETLINK_CONGESTED, &nlk->state)) {
        skb_set_owner_r(skb, sk);
        __netlink_sendskb(sk, skb);
        return atomic_read(&sk->sk_backlog.rmem_alloc) > (sk->sk_rcvbuf >> 1);
    }
    return -1;
}

void do_one_broadcast(sock* sk, netlink_broadcast_data* p)
{
    netlink_sock* nlk = nlk_sk(sk);
    int val;

    if (p->exclude_sk == sk)
        return;
    if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
        return;

    if (p->failure) {
        netlink_overrun(sk);
        return;
    }

    sock_hold(sk);
    if (p->skb2 == nullptr) {
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            skb_orphan(p->skb2);
        }
    }
    if (p->skb2 == nullptr) {
        netlink_overrun(sk);
        p->failure = 1;
        if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if (sk_filter(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if ((val = netlink_broadcast_deliver(sk, p->skb2)) < 0) {
        netlink_overrun(sk);
        if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else {
        p->congested |= val;
        p->delivered = 1;
        p->skb2 = nullptr;
    }
    sock_put(sk);
}

void netlink_destroy_callback_impl(netlink_callback* cb)
{
    kfree_skb(cb->skb);
    kfree(cb);
}

int netlink_dump(sock* sk)
{
    netlink_sock* nlk = nlk_sk(sk);
    netlink_callback* cb;
    sk_buff* skb = nullptr;
    nlmsghdr* nlh;
    int len, err = -ENOBUFS;
    int alloc_size;

    mutex_lock(nlk->cb_mutex);

    cb = nlk->cb;
    if (cb == nullptr) {
        err = -EINVAL;
        goto errout_skb;
    }

    alloc_size = max_t(int, cb->min_dump_alloc, NLMSG_GOODSIZE);
    skb = sock_rmalloc(sk, alloc_size, 0, GFP_KERNEL);
    if (!skb)
        goto errout_skb;

    len = cb->dump(skb, cb);

    if (len > 0) {
        mutex_unlock(nlk->cb_mutex);
        if (sk_filter(sk, skb))
            kfree_skb(skb);
        else
            __netlink_sendskb(sk, skb);
        return 0;
    }

    nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
    if (!nlh)
        goto errout_skb;

    nl_dump_check_consistent(cb, nlh);
    memcpy(nlmsg_data(nlh), &len, sizeof(len));

    if (sk_filter(sk, skb))
        kfree_skb(skb);
    else
        __netlink_sendskb(sk, skb);

    if (cb->done)
        cb->done(cb);
    nlk->cb = nullptr;
    mutex_unlock(nlk->cb_mutex);

    module_put(cb->module);
    netlink_destroy_callback_impl(cb);
    return 0;

errout_skb:
    mutex_unlock(nlk->cb_mutex);
    kfree_skb(skb);
    return err;
}

}  // namespace

void netlink_destroy_callback(netlink_callback* cb) { netlink_destroy_callback_impl(cb); }

void netlink_data_ready(sock*, int)
{
    // Buffers for kernel sockets go through their input hook.
    BUG();
}

int netlink_sendmsg(kiocb* kiocb, socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    auto* addr = static_cast<sockaddr_nl*>(msg->msg_name);
    u32 dst_portid;
    u32 dst_group;
    sk_buff* skb;
    int err;
    scm_cookie scm;
    (void)kiocb;

    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    err = scm_send(sock, msg, &scm, true);
    if (err < 0)
        return err;

    if (msg->msg_namelen) {
        err = -EINVAL;
        if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr_nl)) || addr->nl_family != AF_NETLINK)
            goto out;
        dst_portid = addr->nl_pid;
        dst_group = ffs(addr->nl_groups);
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_capable(sock, NL_CFG_F_NONROOT_SEND))
            goto out;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }

    if (!nlk->portid) {
        err = netlink_autobind(sock);
        if (err)
            goto out;
    }

    err = -EMSGSIZE;
    if (len > static_cast<size_t>(sk->sk_sndbuf) - 32)
        goto out;
    err = -ENOBUFS;
    skb = alloc_skb(len, GFP_KERNEL);
    if (skb == nullptr)
        goto out;

    NETLINK_CB(skb).portid = nlk->portid;
    NETLINK_CB(skb).dst_group = dst_group;
    NETLINK_CB(skb).creds = scm.creds;

    err = -EFAULT;
    if (memcpy_fromiovec(static_cast<unsigned char*>(skb_put(skb, len)), msg->msg_iov, len)) {
        kfree_skb(skb);
        goto out;
    }

    err = cap_netlink_send(sk, skb);
    if (err) {
        kfree_skb(skb);
        goto out;
    }

    if (dst_group) {
        atomic_inc(&skb->users);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
    }
    err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);

out:
    scm_destroy(&scm);
    return err;
}

int netlink_recvmsg(kiocb* kiocb, socket* sock, msghdr* msg, size_t len, int flags)
{
    scm_cookie scm;
    struct sock* sk = sock->sk;
    netlink_sock* nlk = nlk_sk(sk);
    int noblock = flags & MSG_DONTWAIT;
    size_t copied;
    sk_buff* skb;
    int err, ret;
    (void)kiocb;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;

    copied = 0;
    skb = skb_recv_datagram(sk, flags, noblock, &err);
    if (skb == nullptr)
        goto out;

    msg->msg_namelen = 0;

    copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }

    skb_reset_transport_header(skb);
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);

    if (msg->msg_name) {
        auto* addr = static_cast<sockaddr_nl*>(msg->msg_name);
        addr->nl_family = AF_NETLINK;
        addr->nl_pad = 0;
        addr->nl_pid = NETLINK_CB(skb).portid;
        addr->nl_groups = netlink_group_mask(NETLINK_CB(skb).dst_group);
        msg->msg_namelen = sizeof(*addr);
    }

    if (nlk->flags & NETLINK_RECV_PKTINFO) {
        nl_pktinfo info = {.group = NETLINK_CB(skb).dst_group};
        put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
    }

    memset(&scm, 0, sizeof(scm));
    scm.creds = NETLINK_CB(skb).creds;
    if (flags & MSG_TRUNC)
        copied = skb->len;

    skb_free_datagram(sk, skb);

    if (nlk->cb && atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf / 2) {
        ret = netlink_dump(sk);
        if (ret) {
            sk->sk_err = -ret;
            sk->sk_error_report(sk);
        }
    }

    scm_recv(sock, msg, &scm, flags);
out:
    netlink_rcv_wake(sk);
    return err ? err : copied;
}

extern "C" {

nlmsghdr* __nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int len, int flags)
{
    int size = nlmsg_msg_size(len);
    auto* nlh = static_cast<nlmsghdr*>(skb_put(skb, NLMSG_ALIGN(size)));
    nlh->nlmsg_type = type;
    nlh->nlmsg_len = size;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    if (NLMSG_ALIGN(size) - size != 0)
        memset(reinterpret_cast<char*>(nlmsg_data(nlh)) + len, 0, NLMSG_ALIGN(size) - size);
    return nlh;
}

// Charges skb to the user sock sk, waiting for room up to *timeo.  1: the
// caller waited and must look the receiver up again; 0: charged, the caller
// queues it; negative: skb freed and the reference to sk dropped.
int netlink_attachskb(sock* sk, sk_buff* skb, long* timeo, sock* ssk)
{
    netlink_sock* nlk = nlk_sk(sk);
    if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk->state)) {
        DECLARE_WAITQUEUE(wait, current);
        if (!*timeo) {
            if (!ssk || netlink_is_kernel(ssk))
                netlink_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }

        __set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&nlk->wait, &wait);
        if ((atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_CONGESTED, &nlk->state)) &&
            !sock_flag(sk, SOCK_DEAD))
            *timeo = schedule_timeout(*timeo);
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nlk->wait, &wait);
        sock_put(sk);

        if (signal_pending(current)) {
            kfree_skb(skb);
            return sock_intr_errno(*timeo);
        }
        return 1;
    }
    skb_set_owner_r(skb, sk);
    return 0;
}

int netlink_sendskb(sock* sk, sk_buff* skb)
{
    int len = __netlink_sendskb(sk, skb);
    sock_put(sk);
    return len;
}

void netlink_detachskb(sock* sk, sk_buff* skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

sock* netlink_getsockbyfilp(file* filp)
{
    int err = 0;
    socket* sock = sock_from_file(filp, &err);
    if (!sock)
        return static_cast<struct sock*>(ERR_PTR(-ENOTSOCK));
    struct sock* sk = sock->sk;
    if (sk->sk_family != AF_NETLINK)
        return static_cast<struct sock*>(ERR_PTR(-EINVAL));
    sock_hold(sk);
    return sk;
}

int netlink_unicast(sock* ssk, sk_buff* skb, u32 portid, int nonblock)
{
    skb = netlink_trim(skb, in_interrupt() || in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    long timeo = sock_sndtimeo(ssk, nonblock);

    for (;;) {
        sock* sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return PTR_ERR(sk);
        }
        if (netlink_is_kernel(sk))
            return netlink_unicast_kernel(sk, skb, ssk);

        if (sk_filter(sk, skb)) {
            int err = skb->len;
            kfree_skb(skb);
            sock_put(sk);
            return err;
        }

        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_sendskb(sk, skb);
    }
}

int netlink_has_listeners(sock* sk, unsigned int group)
{
    int res = 0;
    BUG_ON(!netlink_is_kernel(sk));

    rcu_read_lock();
    listeners* l = rcu_dereference(nl_table[sk->sk_protocol].listeners);
    if (l && group - 1 < nl_table[sk->sk_protocol].groups)
        res = test_bit(group - 1, l->masks);
    rcu_read_unlock();
    return res;
}

int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data)
{
    netlink_broadcast_data info;
    struct sock* sk;

    skb = netlink_trim(skb, allocation);

    info.exclude_sk = ssk;
    info.net = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.failure = 0;
    info.delivery_failure = 0;
    info.congested = 0;
    info.delivered = 0;
    info.allocation = allocation;
    info.skb = skb;
    info.skb2 = nullptr;
    info.tx_filter = filter;
    info.tx_data = filter_data;

    netlink_lock_table();
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list) do_one_broadcast(sk, &info);
    consume_skb(skb);
    netlink_unlock_table();

    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);

    if (info.delivered) {
        if (info.congested && (allocation & GFP_CAN_SLEEP))
            yield();
        return 0;
    }
    return -ESRCH;
}

int netlink_broadcast(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

int netlink_set_err(sock* ssk, u32 portid, u32 group, int code)
{
    int ret = 0;
    struct sock* sk;

    read_lock(&nl_table_lock);
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list)
    {
        netlink_sock* nlk = nlk_sk(sk);
        if (sk == ssk)
            continue;
        if (nlk->portid == portid || group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
            continue;
        if (code == -ENOBUFS && (nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
            ret++;
            continue;
        }
        sk->sk_err = -code;
        sk->sk_error_report(sk);
    }
    read_unlock(&nl_table_lock);
    return ret;
}

int __netlink_dump_start(sock* ssk, sk_buff* skb, const nlmsghdr* nlh, netlink_dump_control* control)
{
    auto* cb = static_cast<netlink_callback*>(kzalloc(sizeof(netlink_callback), GFP_KERNEL));
    if (cb == nullptr)
        return -ENOBUFS;

    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    atomic_inc(&skb->users);
    cb->skb = skb;

    struct sock* sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
    if (sk == nullptr) {
        netlink_destroy_callback(cb);
        return -ECONNREFUSED;
    }
    netlink_sock* nlk = nlk_sk(sk);

    mutex_lock(nlk->cb_mutex);
    if (nlk->cb) {
        mutex_unlock(nlk->cb_mutex);
        netlink_destroy_callback(cb);
        sock_put(sk);
        return -EBUSY;
    }
    if (!try_module_get(cb->module)) {
        mutex_unlock(nlk->cb_mutex);
        netlink_destroy_callback(cb);
        sock_put(sk);
        return -EPROTONOSUPPORT;
    }
    nlk->cb = cb;
    mutex_unlock(nlk->cb_mutex);

    int ret = netlink_dump(sk);
    sock_put(sk);
    if (ret)
        return ret;
    // No acknowledgement follows a started dump.
    return -EINTR;
}

void netlink_ack(sk_buff* in_skb, nlmsghdr* nlh, int err)
{
    size_t payload = sizeof(nlmsgerr);
    if (err)
        payload += nlmsg_len(nlh);

    sk_buff* skb = nlmsg_new(payload, GFP_KERNEL);
    if (!skb) {
        struct sock* sk = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->sk_protocol, NETLINK_CB(in_skb).portid);
        if (sk) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
            sock_put(sk);
        }
        return;
    }

    nlmsghdr* rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, payload, 0);
    auto* errmsg = static_cast<nlmsgerr*>(nlmsg_data(rep));
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
    netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
}

int netlink_rcv_skb(sk_buff* skb, int (*cb)(sk_buff*, nlmsghdr*))
{
    nlmsghdr* nlh;
    int err;

    while (skb->len >= static_cast<unsigned int>(nlmsg_total_size(0))) {
        int msglen;

        nlh = nlmsg_hdr(skb);
        err = 0;

        if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
            return 0;

        if (!(nlh->nlmsg_flags & NLM_F_REQUEST))
            goto ack;
        if (nlh->nlmsg_type < NLMSG_MIN_TYPE)
            goto ack;

        err = cb(skb, nlh);
        if (err == -EINTR)
            goto skip;

    ack:
        if (nlh->nlmsg_flags & NLM_F_ACK || err)
            netlink_ack(skb, nlh, err);

    skip:
        msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        if (msglen > static_cast<int>(skb->len))
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}

int nlmsg_notify(sock* sk, sk_buff* skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
    int err = 0;

    if (group) {
        u32 exclude_portid = 0;
        if (report) {
            atomic_inc(&skb->users);
            exclude_portid = portid;
        }
        NETLINK_CB(skb).dst_group = group;
        err = netlink_broadcast(sk, skb, exclude_portid, group, flags);
    }

    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
        if (err2 > 0)
            err2 = 0;
        if (!err || err == -ESRCH)
            err = err2;
    }
    return err;
}

}  // extern "C"
