// ICMP datagram sockets: echo requests sent and matching replies and
// errors received without the raw-socket capability.  A socket's echo
// identifier plays the part of a port; members of the configured group
// range may create one.
#include <net/ping.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/udp.h>
#include <drelm/cred.h>
#include <drelm/init.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/uio.h>
#include <drelm/list_nulls.h>
#include <asm/uaccess.h>

extern "C" {
ping_table_t ping_table;
}

namespace {

u16 ping_port_rover;

unsigned int ping_hashfn(unsigned int num) { return num & (PING_HTABLE_SIZE - 1); }
hlist_head* ping_hashslot(unsigned int num) { return &ping_table.hash[ping_hashfn(num)]; }

// The echo header as the caller wrote it and the running sum of the data
// copied behind it.
struct pingfakehdr {
    icmphdr icmph;
    iovec* iov;
    __wsum wcheck;
};

// Data after the first 8 bytes is summed while it is copied; the header's
// place in the first buffer stays empty until the sum is done.
int ping_getfrag(void* from, char* to, int offset, int fraglen, int, sk_buff*)
{
    auto* pfh = static_cast<pingfakehdr*>(from);
    if (offset == 0) {
        BUG_ON(fraglen < (int)sizeof(icmphdr));
        if (csum_partial_copy_fromiovecend(reinterpret_cast<unsigned char*>(to) + sizeof(icmphdr), pfh->iov,
                                           sizeof(icmphdr), fraglen - sizeof(icmphdr), &pfh->wcheck))
            return -EFAULT;
        return 0;
    }
    BUG_ON(offset < (int)sizeof(icmphdr));
    if (csum_partial_copy_fromiovecend(reinterpret_cast<unsigned char*>(to), pfh->iov, offset, fraglen, &pfh->wcheck))
        return -EFAULT;
    return 0;
}

int ping_push_pending_frames(sock* sk, pingfakehdr* pfh, flowi4* fl4)
{
    sk_buff* skb = skb_peek(&sk->sk_write_queue);
    pfh->wcheck = csum_partial(&pfh->icmph, sizeof(icmphdr), pfh->wcheck);
    pfh->icmph.checksum = csum_fold(pfh->wcheck);
    memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(icmphdr));
    skb->ip_summed = CHECKSUM_NONE;
    return ip_push_pending_frames(sk, fl4);
}

// Both ends of the range are read as one pair.
void inet_get_ping_group_range_net(net* n, gid_t* low, gid_t* high)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&sysctl_local_ports_lock);
        *low = n->ipv4.sysctl_ping_group_range[0];
        *high = n->ipv4.sysctl_ping_group_range[1];
    } while (read_seqretry(&sysctl_local_ports_lock, seq));
}

int ping_queue_rcv_skb_impl(sock* sk, sk_buff* skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// The socket whose identifier the packet names, bound to its local
// address and device if it is bound at all; referenced for the caller.
sock* ping_v4_lookup(net* n, u32 laddr, u16 ident, int dif)
{
    hlist_head* hslot = ping_hashslot(ident);
    sock* found = nullptr;
    read_lock_bh_guard g(&ping_table.lock);
    sock* sk;
    hlist_node* hnode;
    sk_nulls_for_each(sk, hnode, hslot) {
        inet_sock* isk = inet_sk(sk);
        if (sock_net(sk) != n || isk->inet_num != ident)
            continue;
        if (isk->inet_rcv_saddr && isk->inet_rcv_saddr != laddr)
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
            continue;
        sock_hold(sk);
        found = sk;
        break;
    }
    return found;
}

void ping_close(sock* sk, long) { sk_common_release(sk); }

int ping_bind(sock* sk, sockaddr* uaddr, int addr_len)
{
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    inet_sock* isk = inet_sk(sk);
    if (addr_len < (int)sizeof(*addr))
        return -EINVAL;
    int chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    if (addr->sin_addr.s_addr == htonl(INADDR_ANY))
        chk_addr_ret = RTN_LOCAL;
    if ((!sysctl_ip_nonlocal_bind && !(isk->freebind || isk->transparent) && chk_addr_ret != RTN_LOCAL) ||
        chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        return -EADDRNOTAVAIL;

    sock_lock_guard g(sk);
    int err = -EINVAL;
    if (!isk->inet_num) {
        isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
        const unsigned short snum = ntohs(addr->sin_port);
        if (ping_v4_get_port(sk, snum)) {
            isk->inet_saddr = isk->inet_rcv_saddr = 0;
            err = -EADDRINUSE;
        } else {
            if (isk->inet_rcv_saddr)
                sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
            if (snum)
                sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
            isk->inet_sport = htons(isk->inet_num);
            isk->inet_daddr = 0;
            isk->inet_dport = 0;
            sk_dst_reset(sk);
            err = 0;
        }
    }
    return err;
}

int ping_sendmsg(kiocb*, sock* sk, msghdr* msg, size_t len)
{
    net* n = sock_net(sk);
    inet_sock* inet = inet_sk(sk);
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (len < sizeof(icmphdr))
        return -EINVAL;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    icmphdr user_icmph;
    if (memcpy_fromiovecend(reinterpret_cast<unsigned char*>(&user_icmph), msg->msg_iov, 0, sizeof(user_icmph)))
        return -EFAULT;
    if (user_icmph.type != ICMP_ECHO || user_icmph.code != 0)
        return -EINVAL;

    u32 daddr;
    if (msg->msg_name) {
        auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin) || usin->sin_family != AF_INET)
            return -EINVAL;
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
    }

    ipcm_cookie ipc{};
    ipc.addr = inet->inet_saddr;
    ipc.opt = nullptr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.tx_flags = 0;
    int err = sock_tx_timestamp(sk, &ipc.tx_flags);
    if (err)
        return err;

    bool free_opt = false;
    if (msg->msg_controllen) {
        err = ip_cmsg_send(n, msg, &ipc);
        if (err)
            return err;
        free_opt = ipc.opt != nullptr;
    }
    // The options live on the stack or in kmalloc memory of the control
    // message; either way they end with this call.
    ip_options_data opt_copy;
    if (!ipc.opt) {
        rcu_read_lock();
        ip_options_rcu* inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt) {
            memcpy(&opt_copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
            ipc.opt = &opt_copy.opt;
        }
        rcu_read_unlock();
    }
    kmalloc_ptr<ip_options_rcu> opts(free_opt ? ipc.opt : nullptr);

    const u32 saddr = ipc.addr;
    ipc.addr = daddr;
    u32 faddr = daddr;
    if (ipc.opt && ipc.opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        faddr = ipc.opt->opt.faddr;
    }
    u8 tos = RT_TOS(inet->tos);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc.opt && ipc.opt->opt.is_strictroute))
        tos |= RTO_ONLINK;

    u32 src = saddr;
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!src)
            src = inet->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }

    flowi4 fl4;
    flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, sk->sk_protocol,
                       inet_sk_flowi_flags(sk), faddr, src, 0, 0);
    rtable* rt = ip_route_output_flow(n, &fl4, sk);
    if (IS_ERR(rt)) {
        err = PTR_ERR(rt);
        if (err == -ENETUNREACH)
            IP_INC_STATS(n, IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    // ip_append_data may take the route over, clearing rt.
    struct [[nodiscard]] rt_guard {
        rtable** rt;
        explicit rt_guard(rtable** r) : rt(r) {}
        rt_guard(const rt_guard&) = delete;
        rt_guard& operator=(const rt_guard&) = delete;
        ~rt_guard()
        {
            if (*rt)
                ip_rt_put(*rt);
        }
    } route{&rt};

    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        return -EACCES;
    if (msg->msg_flags & MSG_CONFIRM) {
        dst_confirm(&rt->dst);
        if ((msg->msg_flags & MSG_PROBE) && !len)
            return 0;
    }

    pingfakehdr pfh;
    pfh.icmph.type = user_icmph.type;
    pfh.icmph.code = user_icmph.code;
    pfh.icmph.checksum = 0;
    pfh.icmph.un.echo.id = inet->inet_sport;
    pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
    pfh.iov = msg->msg_iov;
    pfh.wcheck = 0;

    if (!ipc.addr)
        ipc.addr = fl4.daddr;
    lock_sock(sk);
    err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, len, 0, &ipc, &rt, msg->msg_flags);
    if (err)
        ip_flush_pending_frames(sk);
    else
        err = ping_push_pending_frames(sk, &pfh, &fl4);
    release_sock(sk);
    if (err)
        return err;
    icmp_out_count(n, user_icmph.type);
    return len;
}

int ping_recvmsg(kiocb*, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len)
{
    inet_sock* isk = inet_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (addr_len)
        *addr_len = sizeof(sockaddr_in);
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, len);

    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (!err) {
        sock_recv_ts_and_drops(msg, sk, skb);
        if (auto* sin = static_cast<sockaddr_in*>(msg->msg_name)) {
            sin->sin_family = AF_INET;
            sin->sin_port = 0;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            memset(&sin->__pad, 0, sizeof(sin->__pad));
        }
        if (isk->cmsg_flags)
            ip_cmsg_recv(msg, skb);
    }
    skb_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

// Identifiers are always set by get_port, never through the generic hash.
void ping_v4_hash(sock*) { BUG(); }

int ping_seq_show_sock(seq_file* f, sock* sp, int bucket)
{
    inet_sock* inet = inet_sk(sp);
    const int start = f->seq_count;
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %d", bucket,
               inet->inet_rcv_saddr, ntohs(inet->inet_sport), ntohl(inet->inet_daddr), ntohs(inet->inet_dport),
               sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0L, 0, sock_i_uid(sp), 0,
               sock_i_ino(sp), atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
    const int len = f->seq_count - start;
    seq_printf(f, "%*s\n", len < 127 ? 127 - len : 0, "");
    return 0;
}

int ping_seq_show(seq_file* f, void*)
{
    seq_printf(f, "%-127s\n",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
               "pointer drops");
    read_lock_bh_guard g(&ping_table.lock);
    for (int i = 0; i < PING_HTABLE_SIZE; i++) {
        sock* sk;
        hlist_node* hnode;
        sk_nulls_for_each(sk, hnode, &ping_table.hash[i]) {
            if (sock_net(sk) == &init_net)
                ping_seq_show_sock(f, sk, i);
        }
    }
    return 0;
}

int ping_seq_open(inode*, file* f) { return single_open(f, ping_seq_show, nullptr); }

const file_operations ping_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = ping_seq_open,
                                       .release = single_release};

int ping_proc_init_net(net* n) { return proc_create("icmp", 0444, n->proc_net, &ping_seq_fops) ? 0 : -ENOMEM; }
void ping_proc_exit_net(net* n) { remove_proc_entry("icmp", n->proc_net); }

pernet_operations ping_net_ops = {
    .init = ping_proc_init_net,
    .exit = ping_proc_exit_net,
};

}  // namespace

extern "C" {

int ping_v4_get_port(sock* sk, unsigned short ident)
{
    inet_sock* isk = inet_sk(sk);
    write_lock_bh_guard g(&ping_table.lock);
    sock* sk2;
    hlist_node* node;
    if (ident == 0) {
        u16 result = ping_port_rover + 1;
        u32 i = 0;
        for (; i < (1u << 16); i++, result++) {
            if (!result)
                result++;
            bool used = false;
            sk_nulls_for_each(sk2, node, ping_hashslot(result)) {
                if (inet_sk(sk2)->inet_num == result) {
                    used = true;
                    break;
                }
            }
            if (!used)
                break;
        }
        if (i >= (1u << 16))
            return 1;
        ping_port_rover = ident = result;
    } else {
        sk_nulls_for_each(sk2, node, ping_hashslot(ident)) {
            if (sk2 != sk && inet_sk(sk2)->inet_num == ident && (!sk2->sk_reuse || !sk->sk_reuse))
                return 1;
        }
    }
    isk->inet_num = ident;
    if (sk_unhashed(sk)) {
        sock_hold(sk);
        hlist_nulls_add_head_rcu(&sk->sk_node, ping_hashslot(ident));
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    }
    return 0;
}

void ping_v4_unhash(sock* sk)
{
    inet_sock* isk = inet_sk(sk);
    write_lock_bh(&ping_table.lock);
    if (sk_hashed(sk)) {
        hlist_nulls_del_init_rcu(&sk->sk_node);
        isk->inet_num = 0;
        isk->inet_sport = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        write_unlock_bh(&ping_table.lock);
        sock_put(sk);
        return;
    }
    write_unlock_bh(&ping_table.lock);
}

int ping_init_sock(sock* sk)
{
    gid_t low, high;
    inet_get_ping_group_range_net(sock_net(sk), &low, &high);
    const gid_t egid = current_egid();
    if (low <= egid && egid <= high)
        return 0;
    group_info* gi = get_group_info(current_cred()->group_list);
    int ok = 0;
    for (int i = 0; i < gi->ngroups && !ok; i++) {
        const gid_t gid = GROUP_AT(gi, i);
        ok = low <= gid && gid <= high;
    }
    put_group_info(gi);
    return ok ? 0 : -EACCES;
}

int ping_queue_rcv_skb(sock* sk, sk_buff* skb) { return ping_queue_rcv_skb_impl(sk, skb); }

void ping_rcv(sk_buff* skb)
{
    net* n = dev_net(skb->dev);
    const iphdr* iph = ip_hdr(skb);
    icmphdr* icmph = icmp_hdr(skb);
    skb_push(skb, skb->data - reinterpret_cast<unsigned char*>(icmph));
    sock* sk = ping_v4_lookup(n, iph->daddr, ntohs(icmph->un.echo.id), skb->dev->ifindex);
    if (sk) {
        ping_queue_rcv_skb_impl(sk, skb_get(skb));
        sock_put(sk);
    }
}

void ping_err(sk_buff* skb, u32 info)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    auto* icmph = reinterpret_cast<icmphdr*>(skb->data + (iph->ihl << 2));
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    net* n = dev_net(skb->dev);
    if (icmph->type != ICMP_ECHO || icmph->code != 0)
        return;
    sock* sk = ping_v4_lookup(n, iph->saddr, ntohs(icmph->un.echo.id), skb->dev->ifindex);
    if (!sk)
        return;
    inet_sock* inet_sock = inet_sk(sk);
    int err = 0;
    bool harderr = false;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet_sock->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
            } else {
                sock_put(sk);
                return;
            }
        } else if (code <= NR_ICMP_UNREACH) {
            err = icmp_err_convert[code].errno_;
        } else {
            err = EHOSTUNREACH;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    }
    if (!inet_sock->recverr) {
        if (harderr && sk->sk_state == TCP_ESTABLISHED) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
        }
    } else {
        ip_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8*>(icmph));
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
    sock_put(sk);
}

proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_v4_hash,
    .unhash = ping_v4_unhash,
    .get_port = ping_v4_get_port,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

void __init ping_init(void)
{
    for (int i = 0; i < PING_HTABLE_SIZE; i++)
        INIT_HLIST_NULLS_HEAD(&ping_table.hash[i], i);
    rwlock_init(&ping_table.lock);
}

int __init ping_proc_init(void) { return register_pernet_subsys(&ping_net_ops); }

void ping_proc_exit(void) { unregister_pernet_subsys(&ping_net_ops); }

}  // extern "C"
