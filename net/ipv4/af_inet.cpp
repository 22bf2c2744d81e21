// The IPv4 socket family: creation through the type switch, the family
// calls shared by every IPv4 socket, and the start-up of the whole IPv4
// stack.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/inet6_hashtables.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/protocol.h>
#include <net/ping.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <net/inet_common.h>
#include <drelm/capability.h>
#include <drelm/init.h>
#include <drelm/kmod.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/sockios.h>
#include <drelm/slab.h>
#include <drelm/fcntl.h>
#include <drelm/random.h>

extern "C" {
int sysctl_ip_nonlocal_bind;
int sysctl_ip_dynaddr;
int sysctl_ip_forward;
int sysctl_ip_forward_use_pmtu;
unsigned long sysctl_local_reserved_ports[65536 / 8 / sizeof(unsigned long)];
u32 inet_ehash_secret;
int ipv4_config_no_pmtu_disc;
}

namespace {

constexpr int SOCK_TYPES = SOCK_MAX;
list_head inetsw[SOCK_TYPES];
DEFINE_SPINLOCK(inetsw_lock);

}  // namespace

extern "C" void inet_sock_destruct(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    sk_mem_reclaim(sk);
    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        printk(KERN_ERR "IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "IPv4: Attempt to release alive inet socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
    kfree(inet->inet_opt);
    dst_release(static_cast<dst_entry*>(sk->sk_dst_cache));
    sk->sk_dst_cache = nullptr;
    dst_release(static_cast<dst_entry*>(sk->sk_rx_dst));
    sk->sk_rx_dst = nullptr;
}

namespace {

int inet_autobind(sock* sk)
{
    sock_lock_guard g(sk);
    inet_sock* inet = inet_sk(sk);
    if (!inet->inet_num) {
        if (sk->sk_prot->get_port(sk, 0))
            return -EAGAIN;
        inet->inet_sport = htons(inet->inet_num);
    }
    return 0;
}

int inet_create(net* n, socket* sock, int protocol, int kern)
{
    struct sock* sk;
    inet_protosw* answer = nullptr;
    inet_sock* inet;
    proto* answer_prot;
    unsigned char answer_flags;
    char answer_no_check;
    int try_loading_module = 0;
    int err;

    if (unlikely(!inet_ehash_secret) && sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) {
        get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret));
        get_random_bytes(&ipv6_hash_secret, sizeof(ipv6_hash_secret));
    }
    if (sock->type < 0 || sock->type >= SOCK_TYPES)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;

lookup_protocol:
    err = -ESOCKTNOSUPPORT;
    rcu_read_lock();
    for (inet_protosw* a : list_entries(&inetsw[sock->type], &inet_protosw::list)) {
        err = 0;
        if (protocol == a->protocol) {
            if (protocol != IPPROTO_IP) {
                answer = a;
                break;
            }
        } else {
            if (IPPROTO_IP == protocol) {
                protocol = a->protocol;
                answer = a;
                break;
            }
            if (IPPROTO_IP == a->protocol) {
                answer = a;
                break;
            }
        }
        err = -EPROTONOSUPPORT;
    }
    if (unlikely(err)) {
        if (try_loading_module < 2) {
            rcu_read_unlock();
            if (++try_loading_module == 1)
                request_module("net-pf-%d-proto-%d-type-%d", PF_INET, protocol, sock->type);
            else
                request_module("net-pf-%d-proto-%d", PF_INET, protocol);
            goto lookup_protocol;
        }
        goto out_rcu_unlock;
    }
    err = -EPERM;
    if (sock->type == SOCK_RAW && !kern && !capable(CAP_NET_RAW))
        goto out_rcu_unlock;

    sock->ops = answer->ops;
    answer_prot = answer->prot;
    answer_no_check = answer->no_check;
    answer_flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!answer_prot->slab);
    err = -ENOBUFS;
    sk = sk_alloc(n, PF_INET, GFP_KERNEL, answer_prot);
    if (!sk)
        goto out;
    err = 0;
    sk->sk_no_check = answer_no_check;
    if (INET_PROTOSW_REUSE & answer_flags)
        sk->sk_reuse = 1;
    inet = inet_sk(sk);
    inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;
    inet->nodefrag = 0;
    if (SOCK_RAW == sock->type) {
        inet->inet_num = protocol;
        if (IPPROTO_RAW == protocol)
            inet->hdrincl = 1;
    }
    inet->pmtudisc = ipv4_config_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->inet_id = 0;
    sock_init_data(sock, sk);
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = protocol;
    sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_all = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    if (inet->inet_num) {
        inet->inet_sport = htons(inet->inet_num);
        sk->sk_prot->hash(sk);
    }
    if (sk->sk_prot->init) {
        err = sk->sk_prot->init(sk);
        if (err)
            sk_common_release(sk);
    }
out:
    return err;
out_rcu_unlock:
    rcu_read_unlock();
    goto out;
}

const net_proto_family inet_family_ops = {PF_INET, inet_create, nullptr};

}  // namespace

extern "C" {

int inet_release(socket* sock)
{
    struct sock* sk = sock->sk;
    if (sk) {
        sock_rps_reset_flow(sk);
        ip_mc_drop_socket(sk);
        long timeout = 0;
        if (sock_flag(sk, SOCK_LINGER) && !(current->task_flags & TSKF_EXITING))
            timeout = sk->sk_lingertime;
        sock->sk = nullptr;
        sk->sk_prot->close(sk, timeout);
    }
    return 0;
}

int inet_bind(socket* sock, sockaddr* uaddr, int addr_len)
{
    auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
    struct sock* sk = sock->sk;
    inet_sock* inet = inet_sk(sk);
    unsigned short snum;
    int chk_addr_ret;
    int err;

    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (addr->sin_family != AF_INET) {
        if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != htonl(INADDR_ANY))
            return -EAFNOSUPPORT;
    }
    chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
        addr->sin_addr.s_addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
        chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    snum = ntohs(addr->sin_port);
    if (snum && snum < 1024 && !capable(CAP_NET_BIND_SERVICE))
        return -EACCES;

    lock_sock(sk);
    err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || inet->inet_num)
        goto out_release_sock;
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;
    if (sk->sk_prot->get_port(sk, snum)) {
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
        err = -EADDRINUSE;
        goto out_release_sock;
    }
    if (inet->inet_rcv_saddr)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = htons(inet->inet_num);
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk_dst_reset(sk);
    err = 0;
out_release_sock:
    release_sock(sk);
    return err;
}

int inet_dgram_connect(socket* sock, sockaddr* uaddr, int addr_len, int)
{
    struct sock* sk = sock->sk;
    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC)
        return sk->sk_prot->disconnect(sk, 0);
    if (!inet_sk(sk)->inet_num && inet_autobind(sk))
        return -EAGAIN;
    return sk->sk_prot->connect(sk, uaddr, addr_len);
}

int inet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer)
{
    struct sock* sk = sock->sk;
    inet_sock* inet = inet_sk(sk);
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    sin->sin_family = AF_INET;
    if (peer) {
        if (!inet->inet_dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = inet->inet_dport;
        sin->sin_addr.s_addr = inet->inet_daddr;
    } else {
        u32 addr = inet->inet_rcv_saddr;
        if (!addr)
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    memset(sin->__pad, 0, sizeof(sin->__pad));
    *uaddr_len = sizeof(*sin);
    return 0;
}

int inet_sendmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size)
{
    struct sock* sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(iocb, sk, msg, size);
}

ssize_t inet_sendpage(socket* sock, page* pg, int offset, size_t size, int flags)
{
    struct sock* sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    if (sk->sk_prot->sendpage)
        return sk->sk_prot->sendpage(sk, pg, offset, size, flags);
    return sock_no_sendpage(sock, pg, offset, size, flags);
}

int inet_recvmsg(kiocb* iocb, socket* sock, msghdr* msg, size_t size, int flags)
{
    struct sock* sk = sock->sk;
    int addr_len = 0;
    sock_rps_record_flow(sk);
    int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int inet_shutdown(socket* sock, int how)
{
    struct sock* sk = sock->sk;
    int err = 0;
    how++;
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;
    sock_lock_guard g(sk);
    if (sock->state == SS_CONNECTING) {
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }
    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        sk->sk_shutdown |= how;
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    }
    sk->sk_state_change(sk);
    return err;
}

int inet_ioctl(socket* sock, unsigned int cmd, unsigned long arg)
{
    struct sock* sk = sock->sk;
    net* n = sock_net(sk);
    void* argp = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, static_cast<timeval*>(argp));
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, static_cast<timespec*>(argp));
    case SIOCADDRT:
    case SIOCDELRT:
    case SIOCRTMSG:
        return ip_rt_ioctl(n, cmd, argp);
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(n, cmd, argp);
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFFLAGS:
    case 0x8934:
    case 0x8935:
        return devinet_ioctl(n, cmd, argp);
    default:
        if (sk->sk_prot->ioctl)
            return sk->sk_prot->ioctl(sk, cmd, arg);
        return -ENOIOCTLCMD;
    }
}

void inet_register_protosw(inet_protosw* p)
{
    list_head* last_perm;
    int protocol = p->protocol;
    spin_lock_bh(&inetsw_lock);
    if (p->type >= SOCK_TYPES) {
        printk(KERN_ERR "IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        goto out;
    }
    last_perm = &inetsw[p->type];
    for (list_head* lh = inetsw[p->type].next; lh != &inetsw[p->type]; lh = lh->next) {
        inet_protosw* answer = list_entry(lh, inet_protosw, list);
        if (INET_PROTOSW_PERMANENT & answer->flags) {
            if (protocol == answer->protocol) {
                printk(KERN_ERR "IPv4: Attempt to override permanent protocol %d\n", protocol);
                goto out;
            }
            last_perm = lh;
        } else {
            break;
        }
    }
    list_add_rcu(&p->list, last_perm);
out:
    spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(inet_protosw* p)
{
    if (INET_PROTOSW_PERMANENT & p->flags) {
        printk(KERN_ERR "IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_del_rcu(&p->list);
    spin_unlock_bh(&inetsw_lock);
    synchronize_net();
}

const proto_ops inet_dgram_ops = {
    .family = PF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

const proto_ops inet_sockraw_ops = {
    .family = PF_INET,
    .owner = nullptr,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

}  // extern "C"

namespace {

const net_protocol icmp_protocol = {nullptr, icmp_rcv, icmp_err, 1, 1};
const net_protocol udp_protocol = {nullptr, udp_rcv, udp_err, 1, 1};
const net_protocol igmp_protocol = {nullptr, igmp_rcv, nullptr, 0, 1};
const net_protocol tcp_protocol = {tcp_v4_early_demux, tcp_v4_rcv, tcp_v4_err, 1, 1};

inet_protosw inetsw_array[] = {
    {{}, SOCK_STREAM, IPPROTO_TCP, &tcp_prot, &inet_stream_ops, 0, INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK},
    {{}, SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &inet_dgram_ops, 0, INET_PROTOSW_PERMANENT},
    {{}, SOCK_DGRAM, IPPROTO_ICMP, &ping_prot, &inet_dgram_ops, 0, INET_PROTOSW_REUSE},
    {{}, SOCK_RAW, IPPROTO_IP, &raw_prot, &inet_sockraw_ops, 0, INET_PROTOSW_REUSE},
};

pernet_operations ipv4_mib_ops = {.list = {}, .init = ipv4_mib_init_net, .exit = ipv4_mib_exit_net,
                                   .exit_batch = nullptr, .id = nullptr, .size = 0};

packet_type ip_packet_type = {htons(ETH_P_IP), nullptr, ip_rcv, nullptr, nullptr, {}};

int __init inet_init(void)
{
    int rc = proto_register(&tcp_prot, 1);
    if (rc)
        return rc;
    rc = proto_register(&udp_prot, 1);
    if (rc)
        return rc;
    rc = proto_register(&raw_prot, 1);
    if (rc)
        return rc;
    rc = proto_register(&ping_prot, 1);
    if (rc)
        return rc;
    sock_register(&inet_family_ops);
    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add ICMP protocol\n", __func__);
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add UDP protocol\n", __func__);
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol\n", __func__);
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add IGMP protocol\n", __func__);

    for (auto& l : inetsw)
        INIT_LIST_HEAD(&l);
    for (auto& q : inetsw_array)
        inet_register_protosw(&q);

    arp_init();
    ip_init();
    tcp_v4_init();
    tcp_init();
    udp_init();
    udplite4_register();
    ping_init();
    if (icmp_init() < 0)
        panic("Failed to create the ICMP control socket.\n");
    if (ip_unicast_reply_init() < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot create the reply sockets\n", __func__);
    if (register_pernet_subsys(&ipv4_mib_ops) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 mibs\n", __func__);
    raw_proc_init();
    ping_proc_init();
    tcp4_proc_init();
    udp4_proc_init();
    igmp_mc_proc_init();
    ip_misc_proc_init();
    ipfrag_init();
    dev_add_pack(&ip_packet_type);
    return 0;
}
fs_initcall(inet_init);

}  // namespace

extern "C" {

const net_protocol* inet_protos[MAX_INET_PROTOS];
const net_offload* inet_offloads[MAX_INET_PROTOS];

int inet_add_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = nullptr;
    return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

int inet_del_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = prot;
    int ret = __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST)
                  ? 0
                  : -1;
    synchronize_net();
    return ret;
}

int inet_add_protocol(const net_protocol* prot, unsigned char protocol)
{
    if (!prot->netns_ok) {
        printk(KERN_ERR "Protocol %u is not namespace aware, cannot register.\n", protocol);
        return -EINVAL;
    }
    const net_protocol* expected = nullptr;
    return __atomic_compare_exchange_n(&inet_protos[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

int inet_del_protocol(const net_protocol* prot, unsigned char protocol)
{
    const net_protocol* expected = prot;
    int ret = __atomic_compare_exchange_n(&inet_protos[protocol], &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_SEQ_CST)
                  ? 0
                  : -1;
    synchronize_net();
    return ret;
}

int snmp_mib_init(void __percpu** ptr, size_t mibsize, size_t align)
{
    *ptr = __alloc_percpu(mibsize, align);
    return *ptr ? 0 : -ENOMEM;
}

void snmp_mib_free(void __percpu** ptr)
{
    free_percpu(*ptr);
    *ptr = nullptr;
}

unsigned long snmp_fold_field(void __percpu* mib, int offt)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(per_cpu_ptr(static_cast<unsigned long*>(mib), cpu)[offt]);
    return sum;
}

u64 snmp_fold_field64(void __percpu* mib, int offt, size_t syncp_offset)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        char* block = per_cpu_ptr(static_cast<char*>(mib), cpu);
        const u64_stats_sync* syncp = reinterpret_cast<const u64_stats_sync*>(block + syncp_offset);
        const volatile u64* counter = reinterpret_cast<const u64*>(block) + offt;
        u64 v;
        unsigned start;
        do {
            start = u64_stats_fetch_begin(syncp);
            v = *counter;
        } while (u64_stats_fetch_retry(syncp, start));
        sum += v;
    }
    return sum;
}

// The six per-CPU blocks in allocation order, with each one's size and
// alignment; the IP block's 64-bit counters want 8-byte alignment.
namespace {
struct mib_block {
    size_t slot;  // offset of the pointer in netns_mib
    size_t size;
    size_t align;
};
constexpr mib_block ipv4_mib_blocks[] = {
    {offsetof(netns_mib, tcp_statistics), sizeof(tcp_mib), __alignof__(tcp_mib)},
    {offsetof(netns_mib, ip_statistics), sizeof(ipstats_mib), 8},
    {offsetof(netns_mib, net_statistics), sizeof(ext_mib), __alignof__(ext_mib)},
    {offsetof(netns_mib, udp_statistics), sizeof(udp_mib), __alignof__(udp_mib)},
    {offsetof(netns_mib, udplite_statistics), sizeof(udp_mib), __alignof__(udp_mib)},
    {offsetof(netns_mib, icmp_statistics), sizeof(icmp_mib), __alignof__(icmp_mib)},
};
void __percpu** mib_slot(net* n, const mib_block& b)
{
    return reinterpret_cast<void __percpu**>(reinterpret_cast<char*>(&n->mib) + b.slot);
}
}  // namespace

int ipv4_mib_init_net(net* n)
{
    int made = 0;
    for (const mib_block& b : ipv4_mib_blocks) {
        if (snmp_mib_init(mib_slot(n, b), b.size, b.align) < 0)
            break;
        made++;
    }
    if (made == (int)ARRAY_SIZE(ipv4_mib_blocks)) {
        n->mib.icmpmsg_statistics = static_cast<icmpmsg_mib*>(kzalloc(sizeof(icmpmsg_mib), GFP_KERNEL));
        if (n->mib.icmpmsg_statistics) {
            // The constants of the Tcp group: the RTO algorithm (Van
            // Jacobson's), the RTO bounds in milliseconds and no limit on
            // connections.
            tcp_mib* tcp = __this_cpu_ptr(n->mib.tcp_statistics);
            tcp->mibs[TCP_MIB_RTOALGORITHM] += 1;
            tcp->mibs[TCP_MIB_RTOMIN] += TCP_RTO_MIN * 1000 / HZ;
            tcp->mibs[TCP_MIB_RTOMAX] += TCP_RTO_MAX * 1000 / HZ;
            tcp->mibs[TCP_MIB_MAXCONN] += -1ul;
            return 0;
        }
    }
    while (made > 0)
        snmp_mib_free(mib_slot(n, ipv4_mib_blocks[--made]));
    return -ENOMEM;
}

void ipv4_mib_exit_net(net* n)
{
    kfree(n->mib.icmpmsg_statistics);
    n->mib.icmpmsg_statistics = nullptr;
    for (int i = ARRAY_SIZE(ipv4_mib_blocks) - 1; i >= 0; i--)
        snmp_mib_free(mib_slot(n, ipv4_mib_blocks[i]));
}

void ip_init(void)
{
    ip_rt_init();
    inet_initpeers();
}

}  // extern "C"
