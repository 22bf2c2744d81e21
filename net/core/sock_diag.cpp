// Socket diagnostics: the per-family handler table of netlink protocol 4
// and its request dispatch, socket cookies and the memory attribute.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/socket.h>
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/sock_diag.h>

namespace {

const sock_diag_handler* sock_diag_handlers[AF_MAX];
int (*inet_rcv_compat)(sk_buff* skb, nlmsghdr* nlh);
DEFINE_MUTEX(sock_diag_table_mutex);
DEFINE_MUTEX(sock_diag_mutex);

constexpr int TCPDIAG_GETSOCK = 18, DCCPDIAG_GETSOCK = 19;

int __sock_diag_rcv_msg(sk_buff* skb, nlmsghdr* nlh)
{
    if (nlmsg_len(nlh) < static_cast<int>(sizeof(sock_diag_req)))
        return -EINVAL;
    auto* req = static_cast<sock_diag_req*>(nlmsg_data(nlh));
    if (req->sdiag_family >= AF_MAX)
        return -EINVAL;

    if (sock_diag_handlers[req->sdiag_family] == nullptr)
        request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, req->sdiag_family);

    int err;
    mutex_lock(&sock_diag_table_mutex);
    const sock_diag_handler* hndl = sock_diag_handlers[req->sdiag_family];
    err = hndl ? hndl->dump(skb, nlh) : -ENOENT;
    mutex_unlock(&sock_diag_table_mutex);
    return err;
}

int sock_diag_rcv_msg(sk_buff* skb, nlmsghdr* nlh)
{
    int ret;
    switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK:
    case DCCPDIAG_GETSOCK:
        if (inet_rcv_compat == nullptr)
            request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, AF_INET);
        mutex_lock(&sock_diag_table_mutex);
        ret = inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
        mutex_unlock(&sock_diag_table_mutex);
        return ret;
    case SOCK_DIAG_BY_FAMILY:
        return __sock_diag_rcv_msg(skb, nlh);
    default:
        return -EINVAL;
    }
}

void sock_diag_rcv(sk_buff* skb)
{
    mutex_lock(&sock_diag_mutex);
    netlink_rcv_skb(skb, &sock_diag_rcv_msg);
    mutex_unlock(&sock_diag_mutex);
}

int diag_net_init(net* n)
{
    netlink_kernel_cfg cfg = {.input = sock_diag_rcv};
    n->diag_nlsk = __netlink_kernel_create(n, NETLINK_SOCK_DIAG, THIS_MODULE, &cfg);
    return n->diag_nlsk == nullptr ? -ENOMEM : 0;
}

void diag_net_exit(net* n)
{
    netlink_kernel_release(n->diag_nlsk);
    n->diag_nlsk = nullptr;
}

pernet_operations diag_net_ops = {
    .init = diag_net_init,
    .exit = diag_net_exit,
};

int __init sock_diag_init(void) { return register_pernet_subsys(&diag_net_ops); }
device_initcall(sock_diag_init);

}  // namespace

extern "C" {

int sock_diag_check_cookie(void* sk, u32* cookie)
{
    if ((cookie[0] != ~0u || cookie[1] != ~0u) &&
        (cookie[0] != static_cast<u32>(reinterpret_cast<unsigned long>(sk)) || cookie[1] != 0))
        return -ESTALE;
    return 0;
}

void sock_diag_save_cookie(void* sk, u32* cookie)
{
    cookie[0] = static_cast<u32>(reinterpret_cast<unsigned long>(sk));
    cookie[1] = 0;
}

int sock_diag_put_meminfo(sock* sk, sk_buff* skb, int attrtype)
{
    u32 mem[SK_MEMINFO_VARS] = {
        static_cast<u32>(sk_rmem_alloc_get(sk)),  static_cast<u32>(sk->sk_rcvbuf),
        static_cast<u32>(sk_wmem_alloc_get(sk)),  static_cast<u32>(sk->sk_sndbuf),
        static_cast<u32>(sk->sk_forward_alloc),   static_cast<u32>(sk->sk_wmem_queued),
        static_cast<u32>(atomic_read(&sk->sk_omem_alloc)), static_cast<u32>(sk->sk_backlog.len),
    };
    return nla_put(skb, attrtype, sizeof(mem), mem) ? -EMSGSIZE : 0;
}

void sock_diag_register_inet_compat(int (*fn)(sk_buff* skb, nlmsghdr* nlh))
{
    mutex_lock(&sock_diag_table_mutex);
    inet_rcv_compat = fn;
    mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_unregister_inet_compat(int (*fn)(sk_buff* skb, nlmsghdr* nlh))
{
    mutex_lock(&sock_diag_table_mutex);
    inet_rcv_compat = nullptr;
    mutex_unlock(&sock_diag_table_mutex);
    (void)fn;
}

int sock_diag_register(const sock_diag_handler* hndl)
{
    int err = 0;
    if (hndl->family >= AF_MAX)
        return -EINVAL;
    mutex_lock(&sock_diag_table_mutex);
    if (sock_diag_handlers[hndl->family])
        err = -EBUSY;
    else
        sock_diag_handlers[hndl->family] = hndl;
    mutex_unlock(&sock_diag_table_mutex);
    return err;
}

void sock_diag_unregister(const sock_diag_handler* hnld)
{
    int family = hnld->family;
    if (family >= AF_MAX)
        return;
    mutex_lock(&sock_diag_table_mutex);
    BUG_ON(sock_diag_handlers[family] != hnld);
    sock_diag_handlers[family] = nullptr;
    mutex_unlock(&sock_diag_table_mutex);
}

}  // extern "C"
