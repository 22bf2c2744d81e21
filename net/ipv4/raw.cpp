// Raw IPv4 sockets: one list per protocol number, delivery of copies of
// every matching datagram, ICMP type filters, sending with or without the
// caller's own IP header, ICMP errors and /proc/net/raw.
#include <drelm/netfilter.h>
#include <net/xfrm.h>
#include <net/raw.h>
#include <net/icmp.h>
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/udp.h>
#include <drelm/printk.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/sockios.h>
#include <drelm/uio.h>
#include <asm/uaccess.h>

// Option number handled at level SOL_RAW by do_raw_setsockopt and raw_getsockopt; its value is the
// u32 type mask that icmp_filter tests.
#define ICMP_FILTER 1

extern "C" {
raw_hashinfo raw_v4_hashinfo;
}

namespace {

// inet must stay the first member, because raw_sk turns a sock pointer into a raw_sock pointer
// with a plain cast. raw_prot.obj_size is the size of this struct, which gives each socket room
// for filter.
struct raw_sock {
    inet_sock inet;
    // Bit n set withholds ICMP messages of type n from this socket; 0 lets every type through.
    // Example: 1 << 8 = 0x100 hides echo requests.
    u32 filter;
};

raw_sock* raw_sk(const sock* sk) { return reinterpret_cast<raw_sock*>(const_cast<sock*>(sk)); }

sock* __raw_v4_lookup(sock* sk, unsigned short num, u32 raddr, u32 laddr, int dif)
{
    for (; sk; sk = hlist_entry_safe(sk->sk_node.next, sock, __sk_common.skc_node)) {
        inet_sock* inet = inet_sk(sk);
        if (inet->inet_num == num && !(inet->inet_daddr && inet->inet_daddr != raddr) &&
            !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
            !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
            return sk;
    }
    return nullptr;
}

sock* first_in(hlist_head* head) { return hlist_entry_safe(head->first, sock, __sk_common.skc_node); }
sock* next_of(sock* sk) { return hlist_entry_safe(sk->sk_node.next, sock, __sk_common.skc_node); }

// Returns true when the packet must not reach the socket.
bool icmp_filter(sock* sk, const sk_buff* skb)
{
    icmphdr _hdr;
    const icmphdr* hdr = static_cast<const icmphdr*>(skb_header_pointer(skb, skb_transport_offset(skb), sizeof(_hdr), &_hdr));
    // A packet too short to hold an ICMP header has no type to test, so it is withheld.
    if (!hdr)
        return true;
    // The mask has 32 bits. Larger types cannot be expressed in it and pass, and the bound keeps
    // the shift below within the width of the type.
    if (hdr->type < 32) {
        u32 data = raw_sk(sk)->filter;
        return ((1U << hdr->type) & data) != 0;
    }
    return false;
}

// Consumes skb in both outcomes: it ends up on the receive queue or is freed here. raw_rcv calls
// it directly, and raw_prot also names it as the handler for backlogged packets.
int raw_rcv_skb(sock* sk, sk_buff* skb)
{
    ipv4_pktinfo_prepare(skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return NET_RX_SUCCESS;
}

// Hands a clone to every matching socket and leaves skb itself to the caller. The result says
// whether a socket matched, not whether one received the data: delivered becomes 1 before the ICMP
// filter runs and before the clone can fail.
int raw_v4_input(sk_buff* skb, const iphdr* iph, int hash)
{
    int delivered = 0;
    read_lock(&raw_v4_hashinfo.lock);
    hlist_head* head = &raw_v4_hashinfo.ht[hash];
    if (hlist_empty(head))
        goto out;
    {
        sock* sk = __raw_v4_lookup(first_in(head), iph->protocol, iph->saddr, iph->daddr, skb->dev->ifindex);
        while (sk) {
            delivered = 1;
            if (iph->protocol != IPPROTO_ICMP || !icmp_filter(sk, skb)) {
                // The list lock is held, so the allocation must not sleep. If it fails, this
                // socket misses the packet and the walk goes on to the next one.
                sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
                if (clone)
                    raw_rcv(sk, clone);
            }
            sk = __raw_v4_lookup(next_of(sk), iph->protocol, iph->saddr, iph->daddr, skb->dev->ifindex);
        }
    }
out:
    read_unlock(&raw_v4_hashinfo.lock);
    return delivered;
}

// Runs for one socket matched by raw_icmp_error, with the list lock held, so nothing here may
// sleep. At this point skb->data is the header of the packet that caused the error, while
// icmp_hdr() is the ICMP message itself.
void raw_err(sock* sk, sk_buff* skb, u32 info)
{
    inet_sock* inet = inet_sk(sk);
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    int err = 0;
    int harderr = 0;

    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_sk_update_pmtu(skb, sk, info);
    else if (type == ICMP_REDIRECT)
        ipv4_sk_redirect(skb, sk);
    // An unconnected socket hears of errors only if it asked for them with recverr; the route
    // update above has already been done by then.
    if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
        return;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = 1;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        // The code comes from the network and indexes icmp_err_convert below. A value beyond the
        // table keeps the general EHOSTUNREACH and stays a soft error.
        if (code > NR_ICMP_UNREACH)
            break;
        err = icmp_err_convert[code].errno_;
        harderr = icmp_err_convert[code].fatal;
        if (code == ICMP_FRAG_NEEDED) {
            // Too-big reports are fatal unless the socket turned path MTU discovery off, since a
            // sender that does its own sizing has to learn that its datagram did not fit.
            harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
            err = EMSGSIZE;
        }
    }
    if (inet->recverr) {
        const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
        u8* payload = skb->data + (iph->ihl << 2);
        // A socket that writes its own IP header sees the error payload from that header on;
        // others see it from behind the header, ihl * 4 bytes further.
        if (inet->hdrincl)
            payload = skb->data;
        ip_icmp_error(sk, skb, err, 0, info, payload);
    }
    if (inet->recverr || harderr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
}

// Sends a packet whose IP header the caller wrote, as one buffer without fragmenting. On entry the
// reference to the route belongs to *rtp; it moves to the skb once that exists, and *rtp is
// cleared so that raw_sendmsg does not drop it a second time.
int raw_send_hdrinc(sock* sk, flowi4* fl4, void* from, size_t length, rtable** rtp, unsigned int flags)
{
    inet_sock* inet = inet_sk(sk);
    net* n = sock_net(sk);
    iphdr* iph;
    sk_buff* skb;
    unsigned int iphlen;
    int err;
    rtable* rt = *rtp;
    int hlen, tlen;

    if (length > rt->dst.dev->mtu) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, rt->dst.dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE)
        goto out;
    // Link-layer headroom, rounded up to a multiple of 16 that is larger than the sum. Example: 14
    // + 0 gives 0 + 16 = 16, and 16 + 0 gives 16 + 16 = 32.
    hlen = ((rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom) & ~15) + 16;
    tlen = rt->dst.dev->needed_tailroom;
    skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
    if (!skb)
        goto error;
    skb_reserve(skb, hlen);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    skb_dst_set(skb, &rt->dst);
    *rtp = nullptr;
    skb_reset_network_header(skb);
    iph = ip_hdr(skb);
    skb_put(skb, length);
    skb->ip_summed = CHECKSUM_NONE;
    skb->transport_header = skb->network_header;
    err = -EFAULT;
    if (memcpy_fromiovecend(reinterpret_cast<unsigned char*>(iph), static_cast<iovec*>(from), 0, length))
        goto error_free;
    iphlen = iph->ihl * 4;
    err = -EINVAL;
    // ihl is the caller's claim. A header longer than the data would make the checksum read past
    // the copied bytes.
    if (iphlen > length)
        goto error_free;
    // From 20 bytes up, the kernel fills in what the caller left open: a zero source address takes
    // the one routing chose, and a zero id is replaced unless DF is set. Length and checksum are
    // overwritten regardless, the checksum last because it covers the other fields.
    if (iphlen >= sizeof(*iph)) {
        if (!iph->saddr)
            iph->saddr = fl4->saddr;
        iph->check = 0;
        iph->tot_len = htons(length);
        if (!iph->id && !(iph->frag_off & htons(IP_DF)))
            __ip_select_ident(iph, &rt->dst, 0);
        iph->check = ip_fast_csum(iph, iph->ihl);
        skb->transport_header += iphlen;
        if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(icmphdr))
            icmp_out_count(n, reinterpret_cast<icmphdr*>(skb_transport_header(skb))->type);
    }
    err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, rt->dst.dev, dst_output);
    // A positive result is a queueing verdict, not an errno. NET_XMIT_CN (congestion) counts as
    // sent; other verdicts become -ENOBUFS.
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        goto error;
out:
    return 0;
error_free:
    kfree_skb(skb);
error:
    IP_INC_STATS(n, IPSTATS_MIB_OUTDISCARDS);
    // Local queue drops are reported just to sockets with recverr; for others the send looks
    // successful, though the discard is counted.
    if (err == -ENOBUFS && !inet->recverr)
        err = 0;
    return err;
}

// Copies the first two payload bytes, ICMP type and code, into the flow so that the lookup can
// match on them. The bytes may sit in different iovec entries: with lengths 1, 0 and 7, type comes
// from the first entry and code from the third.
int raw_probe_proto_opt(flowi4* fl4, msghdr* msg)
{
    if (fl4->flowi4_proto != IPPROTO_ICMP)
        return 0;
    int probed = 0;
    iovec* iov = msg->msg_iov;
    for (size_t i = 0; i < msg->msg_iovlen; i++) {
        if (!iov[i].iov_base || !iov[i].iov_len)
            continue;
        for (size_t j = 0; j < iov[i].iov_len && probed < 2; j++) {
            u8 b;
            if (get_user(b, static_cast<u8*>(iov[i].iov_base) + j))
                return -EFAULT;
            if (probed++ == 0)
                fl4->fl4_icmp_type = b;
            else
                fl4->fl4_icmp_code = b;
        }
        if (probed >= 2)
            break;
    }
    return 0;
}

// Settles destination, source, device and options, looks up a route, then either sends the
// caller's own header through raw_send_hdrinc or lets ip_append_data build one. Errors after the
// options are set up leave through done, which releases the options and the route.
int raw_sendmsg(kiocb*, sock* sk, msghdr* msg, size_t len)
{
    inet_sock* inet = inet_sk(sk);
    ipcm_cookie ipc;
    rtable* rt = nullptr;
    flowi4 fl4;
    int free = 0;
    u32 daddr, saddr;
    u8 tos;
    int err;
    ip_options_data opt_copy;

    err = -EMSGSIZE;
    if (len > 0xFFFF)
        goto out;
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;
    if (msg->msg_namelen) {
        auto* usin = static_cast<sockaddr_in*>(msg->msg_name);
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(*usin))
            goto out;
        if (usin->sin_family != AF_INET) {
            static bool warned;
            if (!warned) {
                warned = true;
                printk(KERN_INFO "%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->exe_name);
            }
            err = -EAFNOSUPPORT;
            // Family 0 is tolerated after the one-time notice and treated as AF_INET; any other
            // wrong family fails.
            if (usin->sin_family)
                goto out;
        }
        daddr = usin->sin_addr.s_addr;
    } else {
        err = -EDESTADDRREQ;
        if (sk->sk_state != TCP_ESTABLISHED)
            goto out;
        daddr = inet->inet_daddr;
    }
    ipc.addr = inet->inet_saddr;
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    ipc.oif = sk->sk_bound_dev_if;
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sock_net(sk), msg, &ipc);
        if (err)
            goto out;
        if (ipc.opt)
            free = 1;
    }
    // ipc.addr carries the source address into ip_cmsg_send. From here on it holds the final
    // destination, which stays put even when source routing changes daddr below.
    saddr = ipc.addr;
    ipc.addr = daddr;
    if (!ipc.opt) {
        rcu_read_lock();
        ip_options_rcu* inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt) {
            // The socket's options can be replaced as soon as the RCU section ends, so they are
            // copied to the stack. free stays 0 for this copy; only options that came with the
            // control message are passed to kfree.
            memcpy(&opt_copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
            ipc.opt = &opt_copy.opt;
        }
        rcu_read_unlock();
    }
    if (ipc.opt) {
        err = -EINVAL;
        // IP options belong in a header built here, so they cannot be combined with a
        // caller-supplied header.
        if (inet->hdrincl)
            goto done;
        if (ipc.opt->opt.srr) {
            if (!daddr)
                goto done;
            // With a source route the packet is first routed to faddr, the first hop, rather than
            // to the final destination.
            daddr = ipc.opt->opt.faddr;
        }
    }
    tos = RT_CONN_FLAGS(sk);
    if (msg->msg_flags & MSG_DONTROUTE)
        tos |= RTO_ONLINK;
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    }
    flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
                       inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol,
                       inet_sk_flowi_flags(sk) | FLOWI_FLAG_CAN_SLEEP, daddr, saddr, 0, 0);
    if (!inet->hdrincl) {
        err = raw_probe_proto_opt(&fl4, msg);
        if (err)
            goto done;
    }
    rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    if (IS_ERR(rt)) {
        err = PTR_ERR(rt);
        rt = nullptr;
        goto done;
    }
    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto done;
    if (msg->msg_flags & MSG_CONFIRM)
        goto do_confirm;
back_from_confirm:
    if (inet->hdrincl) {
        err = raw_send_hdrinc(sk, &fl4, msg->msg_iov, len, &rt, msg->msg_flags);
    } else {
        if (!ipc.addr)
            ipc.addr = fl4.daddr;
        lock_sock(sk);
        err = ip_append_data(sk, &fl4, ip_generic_getfrag, msg->msg_iov, len, 0, &ipc, &rt, msg->msg_flags);
        if (err)
            ip_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE)) {
            err = ip_push_pending_frames(sk, &fl4);
            if (err == -ENOBUFS && !inet->recverr)
                err = 0;
        }
        release_sock(sk);
    }
done:
    if (free)
        kfree(ipc.opt);
    if (rt)
        ip_rt_put(rt);
out:
    if (err < 0)
        return err;
    return len;
do_confirm:
    dst_confirm(&rt->dst);
    // MSG_PROBE with no data only confirms the neighbour and sends nothing.
    if (!(msg->msg_flags & MSG_PROBE) || len)
        goto back_from_confirm;
    err = 0;
    goto done;
}

void raw_close(sock* sk, long)
{
    ip_ra_control(sk, 0, nullptr);
    sk_common_release(sk);
}

void raw_destroy(sock* sk)
{
    // Unsent corked data is flushed under the socket lock, the same lock raw_sendmsg holds while
    // it appends.
    sock_lock_guard g(sk);
    ip_flush_pending_frames(sk);
}

int raw_bind(sock* sk, sockaddr* uaddr, int addr_len)
{
    inet_sock* inet = inet_sk(sk);
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    int ret = -EINVAL;
    int chk_addr_ret;
    if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in))
        goto out;
    chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    ret = -EADDRNOTAVAIL;
    if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
        chk_addr_ret != RTN_BROADCAST)
        goto out;
    // inet_rcv_saddr filters what is received and inet_saddr is the source for sending. A group or
    // broadcast address is valid just for the first, so the second returns to 0 and routing picks
    // a source.
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;
    sk_dst_reset(sk);
    ret = 0;
out:
    return ret;
}

int raw_recvmsg(kiocb*, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len)
{
    inet_sock* inet = inet_sk(sk);
    size_t copied = 0;
    int err = -EOPNOTSUPP;
    auto* sin = static_cast<sockaddr_in*>(msg->msg_name);
    sk_buff* skb;

    if (flags & MSG_OOB)
        goto out;
    if (addr_len)
        *addr_len = sizeof(*sin);
    if (flags & MSG_ERRQUEUE) {
        err = ip_recv_error(sk, msg, len);
        goto out;
    }
    skb = skb_recv_datagram(sk, flags, noblock, &err);
    if (!skb)
        goto out;
    // The data starts at the IP header, see raw_rcv. Example: a 100-byte packet read into 40 bytes
    // copies 40 and sets MSG_TRUNC in msg_flags; the call returns 40, or 100 if the caller passed
    // MSG_TRUNC.
    copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto done;
    sock_recv_ts_and_drops(msg, sk, skb);
    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        sin->sin_port = 0;
        memset(&sin->__pad, 0, sizeof(sin->__pad));
    }
    if (inet->cmsg_flags)
        ip_cmsg_recv(msg, skb);
    if (flags & MSG_TRUNC)
        copied = skb->len;
done:
    skb_free_datagram(sk, skb);
out:
    if (err)
        return err;
    return copied;
}

int raw_init(sock* sk)
{
    if (inet_sk(sk)->inet_num == IPPROTO_ICMP)
        raw_sk(sk)->filter = 0;
    return 0;
}

int do_raw_setsockopt(sock* sk, int, int optname, char* optval, unsigned int optlen)
{
    if (optname == ICMP_FILTER) {
        if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
            return -EOPNOTSUPP;
        // Longer values are cut to the mask's 4 bytes. A shorter one replaces just the leading
        // bytes in memory and leaves the rest of the old mask in place.
        if (optlen > sizeof(u32))
            optlen = sizeof(u32);
        if (copy_from_user(&raw_sk(sk)->filter, optval, optlen))
            return -EFAULT;
        return 0;
    }
    return -ENOPROTOOPT;
}

int raw_setsockopt(sock* sk, int level, int optname, char* optval, unsigned int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    return do_raw_setsockopt(sk, level, optname, optval, optlen);
}

int raw_getsockopt(sock* sk, int level, int optname, char* optval, int* optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(u32))
        len = sizeof(u32);
    if (put_user(len, optlen) || copy_to_user(optval, &raw_sk(sk)->filter, len))
        return -EFAULT;
    return 0;
}

int raw_ioctl(sock* sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case SIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    }
    case SIOCINQ: {
        int amount = 0;
        // The lock keeps the first packet from being dequeued and freed while its length is read.
        // The answer is the size of that one packet, not of the whole queue.
        spin_lock_bh(&sk->sk_receive_queue.lock);
        sk_buff* skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int raw_seq_show(seq_file* seq, void*)
{
    // The column layout is shared with the other socket tables, so the protocol number stands
    // where a local port would, sl is the bucket index, and fields without meaning here print as
    // 0.
    seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                    "inode ref pointer drops\n");
    read_lock_guard g(&raw_v4_hashinfo.lock);
    for (int i = 0; i < RAW_HTABLE_SIZE; i++) {
        sock* sp;
        sk_for_each(sp, &raw_v4_hashinfo.ht[i]) {
            inet_sock* inet = inet_sk(sp);
            seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %pK %d\n", i,
                       inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, 0, sp->sk_state, sk_wmem_alloc_get(sp),
                       sk_rmem_alloc_get(sp), 0, 0L, 0, sock_i_uid(sp), 0, sock_i_ino(sp),
                       atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
        }
    }
    return 0;
}

int raw_v4_seq_open(inode*, file* f) { return single_open(f, raw_seq_show, nullptr); }

const file_operations raw_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = raw_v4_seq_open,
                                      .release = single_release};

void raw_hash(sock* sk) { raw_hash_sk(sk); }
void raw_unhash(sock* sk) { raw_unhash_sk(sk); }

}  // namespace

extern "C" {

void raw_hash_sk(sock* sk)
{
    // The mask yields a valid index only while RAW_HTABLE_SIZE is a power of two.
    // raw_local_deliver and raw_icmp_error must compute the same index to find the socket.
    hlist_head* head = &raw_v4_hashinfo.ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];
    // Packet delivery takes this lock for reading in softirq context, so a writer has to keep
    // bottom halves off or it could deadlock with one on its own CPU.
    write_lock_bh_guard g(&raw_v4_hashinfo.lock);
    sk_add_node(sk, head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
}

void raw_unhash_sk(sock* sk)
{
    write_lock_bh_guard g(&raw_v4_hashinfo.lock);
    // True just when the socket was on a list, so a repeated unhash does not lower the usage count
    // twice.
    if (sk_del_node_init(sk))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

int raw_rcv(sock* sk, sk_buff* skb)
{
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    // Moves data back to the IP header, since raw sockets receive it too. Example: with data 20
    // bytes past the network header, 20 bytes are pushed.
    skb_push(skb, skb->data - skb_network_header(skb));
    raw_rcv_skb(sk, skb);
    return 0;
}

int raw_local_deliver(sk_buff* skb, int protocol)
{
    int hash = protocol & (RAW_HTABLE_SIZE - 1);
    // A cheap test without the lock for the common case of no raw sockets; raw_v4_input repeats it
    // under the lock.
    if (hlist_empty(&raw_v4_hashinfo.ht[hash]))
        return 0;
    return raw_v4_input(skb, ip_hdr(skb), hash);
}

void raw_icmp_error(sk_buff* skb, int protocol, u32 info)
{
    int hash = protocol & (RAW_HTABLE_SIZE - 1);
    read_lock_guard g(&raw_v4_hashinfo.lock);
    hlist_head* head = &raw_v4_hashinfo.ht[hash];
    if (!hlist_empty(head)) {
        const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
        int dif = skb->dev->ifindex;
        // The embedded header is from a packet this host sent, so its destination is the socket's
        // peer and its source the local address: the reverse of raw_v4_input.
        sock* sk = __raw_v4_lookup(first_in(head), protocol, iph->daddr, iph->saddr, dif);
        while (sk) {
            raw_err(sk, skb, info);
            // raw_err passes skb on to other code, so the header pointer is taken afresh before
            // the next comparison.
            iph = reinterpret_cast<const iphdr*>(skb->data);
            sk = __raw_v4_lookup(next_of(sk), protocol, iph->daddr, iph->saddr, dif);
        }
    }
}

proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash,
    .unhash = raw_unhash,
    .obj_size = sizeof(raw_sock),
    .name = "RAW",
};

int raw_proc_init(void)
{
    return proc_create("raw", 0444, init_net.proc_net, &raw_seq_fops) ? 0 : -ENOMEM;
}

}  // extern "C"
