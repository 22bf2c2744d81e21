// IP-level socket options, the control messages of sends and receives,
// the router-alert list and the error queue of IPv4 sockets.
#include <drelm/netfilter.h>
#include <net/xfrm.h>
#include <net/errqueue.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/scm.h>
#include <drelm/capability.h>
#include <drelm/inetdevice.h>
#include <drelm/slab.h>
#include <asm/uaccess.h>

namespace {

DEFINE_SPINLOCK(ip_ra_lock);

void ip_cmsg_recv_ttl(msghdr* msg, sk_buff* skb)
{
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

void ip_cmsg_recv_tos(msghdr* msg, sk_buff* skb) { put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos); }

void ip_cmsg_recv_opts(msghdr* msg, sk_buff* skb)
{
    if (IPCB(skb)->opt.optlen == 0)
        return;
    put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
}

void ip_cmsg_recv_retopts(msghdr* msg, sk_buff* skb)
{
    unsigned char optbuf[sizeof(ip_options) + 40];
    auto* opt = reinterpret_cast<ip_options*>(optbuf);
    if (IPCB(skb)->opt.optlen == 0)
        return;
    if (ip_options_echo(opt, skb)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, opt->optlen, opt->__data);
}

void ip_cmsg_recv_dstaddr(msghdr* msg, sk_buff* skb)
{
    const iphdr* iph = ip_hdr(skb);
    u16 ports[2];
    if (skb_transport_offset(skb) + 4 > (int)skb->len)
        return;
    if (skb_copy_bits(skb, skb_transport_offset(skb), ports, 4) < 0)
        return;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = iph->daddr;
    sin.sin_port = ports[1];
    put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

// The packet information saved by ipv4_pktinfo_prepare sits behind the
// IP control block in the packet's control area.
in_pktinfo* pktinfo_of(sk_buff* skb) { return reinterpret_cast<in_pktinfo*>(skb->cb + 20); }
static_assert(20 + sizeof(in_pktinfo) <= 48 && sizeof(inet_skb_parm) <= 20);

void ip_ra_destroy_rcu(rcu_head* head)
{
    ip_ra_chain* ra = container_of(head, ip_ra_chain, rcu);
    sock_put(ra->saved_sk);
    kfree(ra);
}

// Source filters: one source of a group added or removed, a group by the
// protocol-independent request, and whole filters in both layouts.
int ip_mcast_source_opt(sock* sk, int optname, char* optval, unsigned int optlen)
{
    ip_mreq_source mreqs;
    if (optlen != sizeof(mreqs))
        return -EINVAL;
    if (copy_from_user(&mreqs, optval, sizeof(mreqs)))
        return -EFAULT;
    int omode, add;
    if (optname == IP_BLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 1;
    } else if (optname == IP_UNBLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 0;
    } else if (optname == IP_ADD_SOURCE_MEMBERSHIP) {
        ip_mreqn mreq = {};
        mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
        mreq.imr_address.s_addr = mreqs.imr_interface;
        int err = ip_mc_join_group(sk, &mreq);
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_INCLUDE;
        add = 1;
    } else {
        omode = MCAST_INCLUDE;
        add = 0;
    }
    return ip_mc_source(add, omode, sk, &mreqs, 0);
}

int mcast_group_opt(sock* sk, int optname, char* optval, unsigned int optlen)
{
    group_req greq;
    if (optlen < sizeof(greq))
        return -EINVAL;
    if (copy_from_user(&greq, optval, sizeof(greq)))
        return -EFAULT;
    auto* psin = reinterpret_cast<sockaddr_in*>(&greq.gr_group);
    if (psin->sin_family != AF_INET)
        return -EINVAL;
    ip_mreqn mreq = {};
    mreq.imr_multiaddr = psin->sin_addr;
    mreq.imr_ifindex = greq.gr_interface;
    return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
}

int mcast_source_group_opt(sock* sk, int optname, char* optval, unsigned int optlen)
{
    group_source_req greqs;
    if (optlen != sizeof(greqs))
        return -EINVAL;
    if (copy_from_user(&greqs, optval, sizeof(greqs)))
        return -EFAULT;
    if (greqs.gsr_group.ss_family != AF_INET || greqs.gsr_source.ss_family != AF_INET)
        return -EADDRNOTAVAIL;
    ip_mreq_source mreqs;
    mreqs.imr_multiaddr = reinterpret_cast<sockaddr_in*>(&greqs.gsr_group)->sin_addr.s_addr;
    mreqs.imr_sourceaddr = reinterpret_cast<sockaddr_in*>(&greqs.gsr_source)->sin_addr.s_addr;
    mreqs.imr_interface = 0;  // the index chooses the device
    int omode, add;
    if (optname == MCAST_BLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 1;
    } else if (optname == MCAST_UNBLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 0;
    } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
        ip_mreqn mreq = {};
        mreq.imr_multiaddr.s_addr = mreqs.imr_multiaddr;
        mreq.imr_ifindex = greqs.gsr_interface;
        int err = ip_mc_join_group(sk, &mreq);
        if (err && err != -EADDRINUSE)
            return err;
        greqs.gsr_interface = mreq.imr_ifindex;
        omode = MCAST_INCLUDE;
        add = 1;
    } else {
        omode = MCAST_INCLUDE;
        add = 0;
    }
    return ip_mc_source(add, omode, sk, &mreqs, greqs.gsr_interface);
}

int ip_msfilter_opt(sock* sk, char* optval, unsigned int optlen)
{
    if (optlen < IP_MSFILTER_SIZE(0))
        return -EINVAL;
    if (optlen > (unsigned int)sysctl_optmem_max)
        return -ENOBUFS;
    auto* msf = static_cast<ip_msfilter*>(kmalloc(optlen, GFP_KERNEL));
    if (!msf)
        return -ENOBUFS;
    int err;
    if (copy_from_user(msf, optval, optlen))
        err = -EFAULT;
    else if (msf->imsf_numsrc >= 0x3ffffffcu || msf->imsf_numsrc > (u32)sysctl_igmp_max_msf)
        err = -ENOBUFS;
    else if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen)
        err = -EINVAL;
    else
        err = ip_mc_msfilter(sk, msf, 0);
    kfree(msf);
    return err;
}

int mcast_msfilter_opt(sock* sk, char* optval, unsigned int optlen)
{
    if (optlen < GROUP_FILTER_SIZE(0))
        return -EINVAL;
    if (optlen > (unsigned int)sysctl_optmem_max)
        return -ENOBUFS;
    auto* gsf = static_cast<group_filter*>(kmalloc(optlen, GFP_KERNEL));
    if (!gsf)
        return -ENOBUFS;
    ip_msfilter* msf = nullptr;
    int err = -EFAULT;
    if (copy_from_user(gsf, optval, optlen))
        goto out;
    err = -ENOBUFS;
    if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > (u32)sysctl_igmp_max_msf)
        goto out;
    err = -EINVAL;
    if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
        goto out;
    err = -ENOBUFS;
    msf = static_cast<ip_msfilter*>(kmalloc(IP_MSFILTER_SIZE(gsf->gf_numsrc), GFP_KERNEL));
    if (!msf)
        goto out;
    err = -EADDRNOTAVAIL;
    if (gsf->gf_group.ss_family != AF_INET)
        goto out;
    msf->imsf_multiaddr = reinterpret_cast<sockaddr_in*>(&gsf->gf_group)->sin_addr.s_addr;
    msf->imsf_interface = 0;
    msf->imsf_fmode = gsf->gf_fmode;
    msf->imsf_numsrc = gsf->gf_numsrc;
    for (u32 i = 0; i < gsf->gf_numsrc; i++) {
        if (gsf->gf_slist[i].ss_family != AF_INET)
            goto out;
        msf->imsf_slist[i] = reinterpret_cast<sockaddr_in*>(&gsf->gf_slist[i])->sin_addr.s_addr;
    }
    err = ip_mc_msfilter(sk, msf, gsf->gf_interface);
out:
    kfree(msf);
    kfree(gsf);
    return err;
}

int ip_mcast_join_leave(sock* sk, int optname, char* optval, unsigned int optlen)
{
    ip_mreqn mreq = {};
    if (optlen < sizeof(ip_mreq))
        return -EINVAL;
    if (optlen >= sizeof(ip_mreqn)) {
        if (copy_from_user(&mreq, optval, sizeof(mreq)))
            return -EFAULT;
    } else {
        if (copy_from_user(&mreq, optval, sizeof(ip_mreq)))
            return -EFAULT;
    }
    if (optname == IP_ADD_MEMBERSHIP)
        return ip_mc_join_group(sk, &mreq);
    return ip_mc_leave_group(sk, &mreq);
}

int do_ip_setsockopt(sock* sk, int level, int optname, char* optval, unsigned int optlen)
{
    inet_sock* inet = inet_sk(sk);
    int val = 0, err;

    switch (optname) {
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVOPTS:
    case IP_RECVTOS:
    case IP_RETOPTS:
    case IP_TOS:
    case IP_TTL:
    case IP_HDRINCL:
    case IP_MTU_DISCOVER:
    case IP_RECVERR:
    case IP_ROUTER_ALERT:
    case IP_FREEBIND:
    case IP_PASSSEC:
    case IP_TRANSPARENT:
    case IP_MINTTL:
    case IP_NODEFRAG:
    case IP_UNICAST_IF:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_ALL:
    case IP_MULTICAST_LOOP:
    case IP_RECVORIGDSTADDR:
        if (optlen >= sizeof(int)) {
            if (get_user(val, reinterpret_cast<int*>(optval)))
                return -EFAULT;
        } else if (optlen >= sizeof(char)) {
            unsigned char ucval;
            if (get_user(ucval, reinterpret_cast<unsigned char*>(optval)))
                return -EFAULT;
            val = ucval;
        }
    }
    if (optname == IP_ROUTER_ALERT)
        return ip_ra_control(sk, val ? 1 : 0, nullptr);
    if (optname == IP_IPSEC_POLICY || optname == IP_XFRM_POLICY) {
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        return xfrm_user_policy(sk, optname, reinterpret_cast<u8*>(optval), optlen);
    }

    err = 0;
    lock_sock(sk);
    switch (optname) {
    case IP_OPTIONS: {
        ip_options_rcu* old = inet->inet_opt;
        ip_options_rcu* opt = nullptr;
        if (optlen > 40)
            goto e_inval;
        err = ip_options_get_from_user(sock_net(sk), &opt, reinterpret_cast<unsigned char*>(optval), optlen);
        if (err)
            break;
        // A connection's segments make room for the new options.
        if (inet->is_icsk && (sk->sk_family == PF_INET ||
                              (!((1 << sk->sk_state) & ((1 << TCP_LISTEN) | (1 << TCP_CLOSE))) &&
                               inet->inet_daddr != htonl(0x7f000006)))) {
            inet_connection_sock* icsk = inet_csk(sk);
            if (old)
                icsk->icsk_ext_hdr_len -= old->opt.optlen;
            if (opt)
                icsk->icsk_ext_hdr_len += opt->opt.optlen;
            if (icsk->icsk_sync_mss)
                icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
        }
        rcu_assign_pointer(inet->inet_opt, opt);
        if (old)
            kfree_rcu(old, rcu);
        break;
    }
    case IP_PKTINFO:
        inet->cmsg_flags = val ? inet->cmsg_flags | IP_CMSG_PKTINFO : inet->cmsg_flags & ~IP_CMSG_PKTINFO;
        break;
    case IP_RECVTTL:
        inet->cmsg_flags = val ? inet->cmsg_flags | IP_CMSG_TTL : inet->cmsg_flags & ~IP_CMSG_TTL;
        break;
    case IP_RECVTOS:
        inet->cmsg_flags = val ? inet->cmsg_flags | IP_CMSG_TOS : inet->cmsg_flags & ~IP_CMSG_TOS;
        break;
    case IP_RECVOPTS:
        inet->cmsg_flags = val ? inet->cmsg_flags | IP_CMSG_RECVOPTS : inet->cmsg_flags & ~IP_CMSG_RECVOPTS;
        break;
    case IP_RETOPTS:
        inet->cmsg_flags = val ? inet->cmsg_flags | IP_CMSG_RETOPTS : inet->cmsg_flags & ~IP_CMSG_RETOPTS;
        break;
    case IP_PASSSEC:
        inet->cmsg_flags = val ? inet->cmsg_flags | IP_CMSG_PASSSEC : inet->cmsg_flags & ~IP_CMSG_PASSSEC;
        break;
    case IP_RECVORIGDSTADDR:
        inet->cmsg_flags =
            val ? inet->cmsg_flags | IP_CMSG_ORIGDSTADDR : inet->cmsg_flags & ~IP_CMSG_ORIGDSTADDR;
        break;
    case IP_TOS:
        if (sk->sk_type == SOCK_STREAM) {
            val &= ~IPTOS_ECN_MASK;
            val |= inet->tos & IPTOS_ECN_MASK;
        }
        if (inet->tos != val) {
            inet->tos = val;
            sk->sk_priority = rt_tos2priority(val);
            sk_dst_reset(sk);
        }
        break;
    case IP_TTL:
        if (optlen < 1)
            goto e_inval;
        if (val != -1 && (val < 1 || val > 255))
            goto e_inval;
        inet->uc_ttl = val;
        break;
    case IP_HDRINCL:
        if (sk->sk_type != SOCK_RAW) {
            err = -ENOPROTOOPT;
            break;
        }
        inet->hdrincl = val ? 1 : 0;
        break;
    case IP_NODEFRAG:
        if (sk->sk_type != SOCK_RAW) {
            err = -ENOPROTOOPT;
            break;
        }
        inet->nodefrag = val ? 1 : 0;
        break;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_PROBE)
            goto e_inval;
        inet->pmtudisc = val;
        break;
    case IP_RECVERR:
        inet->recverr = !!val;
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        break;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM)
            goto e_inval;
        if (optlen < 1)
            goto e_inval;
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            goto e_inval;
        inet->mc_ttl = val;
        break;
    case IP_MULTICAST_LOOP:
        if (optlen < 1)
            goto e_inval;
        inet->mc_loop = !!val;
        break;
    case IP_UNICAST_IF: {
        if (optlen != sizeof(int))
            goto e_inval;
        int ifindex = ntohl(val);
        if (ifindex == 0) {
            inet->uc_index = 0;
            break;
        }
        net_device* dev = dev_get_by_index(sock_net(sk), ifindex);
        err = -EADDRNOTAVAIL;
        if (!dev)
            break;
        dev_put(dev);
        err = -EINVAL;
        if (sk->sk_bound_dev_if)
            break;
        inet->uc_index = ifindex;
        err = 0;
        break;
    }
    case IP_MULTICAST_IF: {
        ip_mreqn mreq = {};
        net_device* dev = nullptr;
        if (sk->sk_type == SOCK_STREAM || optlen < sizeof(in_addr))
            goto e_inval;
        // The long and short membership records carry the interface
        // address in their second word; a bare address is the first.
        if (optlen >= sizeof(ip_mreqn)) {
            if (copy_from_user(&mreq, optval, sizeof(mreq)))
                goto e_fault;
        } else if (optlen >= sizeof(ip_mreq)) {
            if (copy_from_user(&mreq, optval, sizeof(ip_mreq)))
                goto e_fault;
        } else if (copy_from_user(&mreq.imr_address, optval, sizeof(in_addr))) {
            goto e_fault;
        }
        if (!mreq.imr_ifindex) {
            if (mreq.imr_address.s_addr == htonl(INADDR_ANY)) {
                inet->mc_index = 0;
                inet->mc_addr = 0;
                err = 0;
                break;
            }
            dev = __ip_dev_find(sock_net(sk), mreq.imr_address.s_addr, true);
            if (dev)
                mreq.imr_ifindex = dev->ifindex;
        } else {
            dev = dev_get_by_index(sock_net(sk), mreq.imr_ifindex);
        }
        err = -EADDRNOTAVAIL;
        if (!dev)
            break;
        dev_put(dev);
        err = -EINVAL;
        if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if)
            break;
        inet->mc_index = mreq.imr_ifindex;
        inet->mc_addr = mreq.imr_address.s_addr;
        err = 0;
        break;
    }
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        if (inet->is_icsk) {
            err = -EPROTO;
            break;
        }
        err = ip_mcast_join_leave(sk, optname, optval, optlen);
        break;
    case IP_BLOCK_SOURCE:
    case IP_UNBLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP:
        err = ip_mcast_source_opt(sk, optname, optval, optlen);
        break;
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP:
        err = mcast_group_opt(sk, optname, optval, optlen);
        break;
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
        err = mcast_source_group_opt(sk, optname, optval, optlen);
        break;
    case IP_MSFILTER:
        err = ip_msfilter_opt(sk, optval, optlen);
        break;
    case MCAST_MSFILTER:
        err = mcast_msfilter_opt(sk, optval, optlen);
        break;
    case IP_MULTICAST_ALL:
        if (optlen < 1)
            goto e_inval;
        if (val != 0 && val != 1)
            goto e_inval;
        inet->mc_all = val;
        break;
    case IP_FREEBIND:
        if (optlen < 1)
            goto e_inval;
        inet->freebind = !!val;
        break;
    case IP_TRANSPARENT:
        if (!!val && !capable(CAP_NET_RAW) && !capable(CAP_NET_ADMIN)) {
            err = -EPERM;
            break;
        }
        if (optlen < 1)
            goto e_inval;
        inet->transparent = !!val;
        break;
    case IP_MINTTL:
        if (optlen < 1)
            goto e_inval;
        if (val < 0 || val > 255)
            goto e_inval;
        inet->min_ttl = val;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    (void)level;
    return err;
e_inval:
    release_sock(sk);
    return -EINVAL;
e_fault:
    release_sock(sk);
    return -EFAULT;
}

int do_ip_getsockopt(sock* sk, int, int optname, char* optval, int* optlen)
{
    inet_sock* inet = inet_sk(sk);
    int val;
    int len;

    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    lock_sock(sk);
    switch (optname) {
    case IP_OPTIONS: {
        unsigned char optbuf[sizeof(ip_options) + 40];
        auto* opt = reinterpret_cast<ip_options*>(optbuf);
        ip_options_rcu* inet_opt = inet->inet_opt;
        opt->optlen = 0;
        if (inet_opt)
            memcpy(optbuf, &inet_opt->opt, sizeof(ip_options) + inet_opt->opt.optlen);
        release_sock(sk);
        if (opt->optlen == 0)
            return put_user(0, optlen);
        ip_options_undo(opt);
        len = len < opt->optlen ? len : opt->optlen;
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, opt->__data, len))
            return -EFAULT;
        return 0;
    }
    case IP_PKTINFO:
        val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
        break;
    case IP_RECVTTL:
        val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
        break;
    case IP_RECVTOS:
        val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
        break;
    case IP_RECVOPTS:
        val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
        break;
    case IP_RETOPTS:
        val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
        break;
    case IP_PASSSEC:
        val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0;
        break;
    case IP_RECVORIGDSTADDR:
        val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0;
        break;
    case IP_TOS:
        val = inet->tos;
        break;
    case IP_TTL:
        val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl;
        break;
    case IP_HDRINCL:
        val = inet->hdrincl;
        break;
    case IP_NODEFRAG:
        val = inet->nodefrag;
        break;
    case IP_MTU_DISCOVER:
        val = inet->pmtudisc;
        break;
    case IP_MTU: {
        dst_entry* dst = sk_dst_get(sk);
        val = 0;
        if (dst) {
            val = dst_mtu(dst);
            dst_release(dst);
        }
        if (!val) {
            release_sock(sk);
            return -ENOTCONN;
        }
        break;
    }
    case IP_RECVERR:
        val = inet->recverr;
        break;
    case IP_MULTICAST_TTL:
        val = inet->mc_ttl;
        break;
    case IP_MULTICAST_LOOP:
        val = inet->mc_loop;
        break;
    case IP_UNICAST_IF:
        val = (int)htonl((u32)inet->uc_index);
        break;
    case IP_MULTICAST_IF: {
        in_addr addr;
        len = len < (int)sizeof(in_addr) ? len : (int)sizeof(in_addr);
        addr.s_addr = inet->mc_addr;
        release_sock(sk);
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, &addr, len))
            return -EFAULT;
        return 0;
    }
    case IP_MSFILTER: {
        ip_msfilter msf;
        int err;
        if (len < (int)IP_MSFILTER_SIZE(0))
            err = -EINVAL;
        else if (copy_from_user(&msf, optval, IP_MSFILTER_SIZE(0)))
            err = -EFAULT;
        else
            err = ip_mc_msfget(sk, &msf, reinterpret_cast<ip_msfilter*>(optval), optlen);
        release_sock(sk);
        return err;
    }
    case MCAST_MSFILTER: {
        group_filter gsf;
        int err;
        if (len < (int)GROUP_FILTER_SIZE(0))
            err = -EINVAL;
        else if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
            err = -EFAULT;
        else
            err = ip_mc_gsfget(sk, &gsf, reinterpret_cast<group_filter*>(optval), optlen);
        release_sock(sk);
        return err;
    }
    case IP_PKTOPTIONS: {
        release_sock(sk);
        if (sk->sk_type != SOCK_STREAM)
            return -ENOPROTOOPT;
        msghdr msg = {};
        msg.msg_control = optval;
        msg.msg_controllen = len;
        if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
            in_pktinfo info;
            info.ipi_addr.s_addr = inet->inet_rcv_saddr;
            info.ipi_spec_dst.s_addr = inet->inet_rcv_saddr;
            info.ipi_ifindex = inet->mc_index;
            put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
        }
        if (inet->cmsg_flags & IP_CMSG_TTL) {
            int hlim = inet->mc_ttl;
            put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
        }
        if (inet->cmsg_flags & IP_CMSG_TOS) {
            int tos = inet->rcv_tos;
            put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
        }
        len -= msg.msg_controllen;
        return put_user(len, optlen);
    }
    case IP_MULTICAST_ALL:
        val = inet->mc_all;
        break;
    case IP_FREEBIND:
        val = inet->freebind;
        break;
    case IP_TRANSPARENT:
        val = inet->transparent;
        break;
    case IP_MINTTL:
        val = inet->min_ttl;
        break;
    default:
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    release_sock(sk);
    if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
        unsigned char ucval = (unsigned char)val;
        len = 1;
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, &ucval, 1))
            return -EFAULT;
    } else {
        len = len < (int)sizeof(int) ? len : (int)sizeof(int);
        if (put_user(len, optlen))
            return -EFAULT;
        if (copy_to_user(optval, &val, len))
            return -EFAULT;
    }
    return 0;
}

}  // namespace

extern "C" {

void ipv4_pktinfo_prepare(sk_buff* skb)
{
    in_pktinfo* pktinfo = pktinfo_of(skb);
    rtable* rt = skb_rtable(skb);
    if (rt) {
        pktinfo->ipi_ifindex = inet_iif(skb);
        pktinfo->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
    } else {
        pktinfo->ipi_ifindex = 0;
        pktinfo->ipi_spec_dst.s_addr = 0;
    }
    skb_dst_drop(skb);
}

void ip_cmsg_recv(msghdr* msg, sk_buff* skb)
{
    unsigned int flags = inet_sk(skb->sk)->cmsg_flags;
    if (flags & IP_CMSG_PKTINFO) {
        in_pktinfo info = *pktinfo_of(skb);
        info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
        put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
    }
    if (flags & IP_CMSG_TTL)
        ip_cmsg_recv_ttl(msg, skb);
    if (flags & IP_CMSG_TOS)
        ip_cmsg_recv_tos(msg, skb);
    if (flags & IP_CMSG_RECVOPTS)
        ip_cmsg_recv_opts(msg, skb);
    if (flags & IP_CMSG_RETOPTS)
        ip_cmsg_recv_retopts(msg, skb);
    if (flags & IP_CMSG_ORIGDSTADDR)
        ip_cmsg_recv_dstaddr(msg, skb);
}

static int ip_cmsg_parse(net* n, msghdr* msg, ipcm_cookie* ipc)
{
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_IP)
            continue;
        switch (cmsg->cmsg_type) {
        case IP_RETOPTS: {
            size_t optlen = cmsg->cmsg_len - CMSG_ALIGN(sizeof(cmsghdr));
            int err = ip_options_get(n, &ipc->opt, static_cast<unsigned char*>(CMSG_DATA(cmsg)),
                                     optlen < 40 ? optlen : 40);
            if (err)
                return err;
            break;
        }
        case IP_PKTINFO: {
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
                return -EINVAL;
            auto* info = static_cast<in_pktinfo*>(CMSG_DATA(cmsg));
            ipc->oif = info->ipi_ifindex;
            ipc->addr = info->ipi_spec_dst.s_addr;
            break;
        }
        default:
            return -EINVAL;
        }
    }
    return 0;
}

// Options taken from an earlier control message are freed when a later one
// is refused: the caller sees only the error.
int ip_cmsg_send(net* n, msghdr* msg, ipcm_cookie* ipc)
{
    int err = ip_cmsg_parse(n, msg, ipc);
    if (err) {
        kfree(ipc->opt);
        ipc->opt = nullptr;
    }
    return err;
}

int ip_ra_control(sock* sk, unsigned char on, void (*destructor)(sock*))
{
    ip_ra_chain *ra, *new_ra;
    ip_ra_chain** rap;
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
        return -EINVAL;
    new_ra = on ? static_cast<ip_ra_chain*>(kmalloc(sizeof(*new_ra), GFP_KERNEL)) : nullptr;
    spin_lock_bh(&ip_ra_lock);
    for (rap = &ip_ra_chain_head; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk == sk) {
            if (on) {
                spin_unlock_bh(&ip_ra_lock);
                kfree(new_ra);
                return -EADDRINUSE;
            }
            // Delivery must not use the socket again.
            ra->sk = nullptr;
            rcu_assign_pointer(*rap, ra->next);
            spin_unlock_bh(&ip_ra_lock);
            if (ra->destructor)
                ra->destructor(sk);
            ra->saved_sk = sk;
            call_rcu(&ra->rcu, ip_ra_destroy_rcu);
            return 0;
        }
    }
    if (!new_ra) {
        spin_unlock_bh(&ip_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = ra;
    rcu_assign_pointer(*rap, new_ra);
    sock_hold(sk);
    spin_unlock_bh(&ip_ra_lock);
    return 0;
}

void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload)
{
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = icmp_hdr(skb)->type;
    serr->ee.ee_code = icmp_hdr(skb)->code;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    // The address to report is the destination of the datagram the ICMP
    // message quotes, not that of the message itself.
    serr->addr_offset =
        reinterpret_cast<u8*>(&reinterpret_cast<iphdr*>(icmp_hdr(skb) + 1)->daddr) - skb_network_header(skb);
    serr->port = port;
    if (skb_pull(skb, payload - skb->data)) {
        skb_reset_transport_header(skb);
        if (sock_queue_err_skb(sk, skb) == 0)
            return;
    }
    kfree_skb(skb);
}

void ip_local_error(sock* sk, int err, u32 daddr, u16 port, u32 info)
{
    inet_sock* inet = inet_sk(sk);
    if (!inet->recverr)
        return;
    sk_buff* skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    iph->daddr = daddr;
    sock_exterr_skb* serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_type = 0;
    serr->ee.ee_code = 0;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    serr->addr_offset = reinterpret_cast<u8*>(&iph->daddr) - skb_network_header(skb);
    serr->port = port;
    __skb_pull(skb, skb_tail_pointer(skb) - skb->data);
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

int ip_recv_error(sock* sk, msghdr* msg, int len)
{
    sk_buff* skb;
    auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
    struct {
        sock_extended_err ee;
        sockaddr_in offender;
    } errhdr;
    int err;
    int copied;

    err = -EAGAIN;
    skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        goto out;
    copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free_skb;
    __sock_recv_timestamp(msg, sk, skb);
    {
        sock_exterr_skb* serr = SKB_EXT_ERR(skb);
        if (sin) {
            sin->sin_family = AF_INET;
            memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
            sin->sin_port = serr->port;
            memset(&sin->__pad, 0, sizeof(sin->__pad));
            msg->msg_namelen = sizeof(*sin);
        }
        memcpy(&errhdr.ee, &serr->ee, sizeof(sock_extended_err));
        memset(&errhdr.offender, 0, sizeof(errhdr.offender));
        if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
            errhdr.offender.sin_family = AF_INET;
            errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
            if (inet_sk(sk)->cmsg_flags)
                ip_cmsg_recv(msg, skb);
        }
    }
    put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    err = copied;
    {
        // The socket's error follows the queue: that of the next queued
        // error, or none once the queue is empty.
        spin_lock_bh(&sk->sk_error_queue.lock);
        sk->sk_err = 0;
        sk_buff* next = skb_peek(&sk->sk_error_queue);
        if (next) {
            sk->sk_err = SKB_EXT_ERR(next)->ee.ee_errno;
            spin_unlock_bh(&sk->sk_error_queue.lock);
            sk->sk_error_report(sk);
        } else {
            spin_unlock_bh(&sk->sk_error_queue.lock);
        }
    }
out_free_skb:
    kfree_skb(skb);
out:
    return err;
}

int ip_setsockopt(sock* sk, int level, int optname, char* optval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
    // Options IPv4 does not know may belong to a filter component.
    if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY) {
        lock_sock(sk);
        err = nf_setsockopt(sk, PF_INET, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}

int ip_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    if (level != SOL_IP)
        return -EOPNOTSUPP;
    int err = do_ip_getsockopt(sk, level, optname, optval, optlen);
    if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS) {
        int len;
        if (get_user(len, optlen))
            return -EFAULT;
        lock_sock(sk);
        err = nf_getsockopt(sk, PF_INET, optname, optval, &len);
        release_sock(sk);
        if (err >= 0 && put_user(len, optlen))
            return -EFAULT;
    }
    return err;
}

}  // extern "C"
