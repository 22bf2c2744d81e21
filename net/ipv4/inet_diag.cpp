// Socket diagnostics for connection sockets: requests of netlink
// protocol 4 for the inet families are decoded here, their filter
// program audited and run, and the connection tables walked by the
// protocol's handler into one reply message per socket.
#include <net/inet_diag.h>
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include <net/net_namespace.h>
#include <net/af_netlink.h>
#include <net/netlink.h>
#include <net/sock_diag.h>
#include <net/tcp.h>
#include <drelm/init.h>
#include <drelm/kmod.h>
#include <drelm/mutex.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr int INET_DIAG_GETSOCK_MAX = 24;
constexpr int TCPDIAG_GETSOCK = 18, DCCPDIAG_GETSOCK = 19;
constexpr int IPPROTO_DCCP_ = 33;

const inet_diag_handler** inet_diag_table;
DEFINE_MUTEX(inet_diag_table_mutex);

// What a filter program sees of a socket.
struct inet_diag_entry {
    const u32* saddr;
    const u32* daddr;
    u16 sport;
    u16 dport;
    u16 family;
    u16 userlocks;
};

// The handler of a protocol, with the table mutex held while it runs.
const inet_diag_handler* inet_diag_lock_handler(int proto)
{
    if (!inet_diag_table[proto])
        request_module("net-pf-%d-proto-%d-type-%d-%d", PF_NETLINK, NETLINK_SOCK_DIAG, AF_INET, proto);
    mutex_lock(&inet_diag_table_mutex);
    if (!inet_diag_table[proto])
        return static_cast<const inet_diag_handler*>(ERR_PTR(-ENOENT));
    return inet_diag_table[proto];
}

void inet_diag_unlock_handler(const inet_diag_handler*) { mutex_unlock(&inet_diag_table_mutex); }

u32 expires_in_ms(unsigned long tmo)
{
    const long d = (long)(tmo - jiffies);
    return d > 0 ? DIV_ROUND_UP((unsigned long)d * 1000, HZ) : 0;
}

int inet_sk_diag_fill(sock* sk, inet_connection_sock* icsk, sk_buff* skb, const inet_diag_req_v2* req, u32 portid,
                      u32 seq, u16 nlmsg_flags, const nlmsghdr* unlh)
{
    const inet_sock* inet = inet_sk(sk);
    const int ext = req->idiag_ext;
    const inet_diag_handler* handler = inet_diag_table[req->sdiag_protocol];
    BUG_ON(!handler);
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(inet_diag_msg), nlmsg_flags);
    if (!nlh)
        return -EMSGSIZE;
    auto cancel = [&] {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    };
    auto* r = static_cast<inet_diag_msg*>(nlmsg_data(nlh));
    BUG_ON(sk->sk_state == TCP_TIME_WAIT);
    memset(r, 0, sizeof(*r));
    r->idiag_family = sk->sk_family;
    r->idiag_state = sk->sk_state;
    r->id.idiag_if = sk->sk_bound_dev_if;
    sock_diag_save_cookie(sk, r->id.idiag_cookie);
    r->id.idiag_sport = inet->inet_sport;
    r->id.idiag_dport = inet->inet_dport;
    r->id.idiag_src[0] = inet->inet_rcv_saddr;
    r->id.idiag_dst[0] = inet->inet_daddr;

    if (nla_put_u8(skb, INET_DIAG_SHUTDOWN, sk->sk_shutdown))
        return cancel();
    if ((ext & (1 << (INET_DIAG_TOS - 1))) && nla_put_u8(skb, INET_DIAG_TOS, inet->tos) < 0)
        return cancel();
    r->idiag_uid = sock_i_uid(sk);
    r->idiag_inode = sock_i_ino(sk);
    if (ext & (1 << (INET_DIAG_MEMINFO - 1))) {
        const inet_diag_meminfo minfo = {
            .idiag_rmem = (u32)sk_rmem_alloc_get(sk),
            .idiag_wmem = (u32)sk->sk_wmem_queued,
            .idiag_fmem = (u32)sk->sk_forward_alloc,
            .idiag_tmem = (u32)sk_wmem_alloc_get(sk),
        };
        if (nla_put(skb, INET_DIAG_MEMINFO, sizeof(minfo), &minfo) < 0)
            return cancel();
    }
    if ((ext & (1 << (INET_DIAG_SKMEMINFO - 1))) && sock_diag_put_meminfo(sk, skb, INET_DIAG_SKMEMINFO))
        return cancel();

    void* info = nullptr;
    if (icsk) {
        if (icsk->icsk_pending == ICSK_TIME_RETRANS) {
            r->idiag_timer = 1;
            r->idiag_retrans = icsk->icsk_retransmits;
            r->idiag_expires = expires_in_ms(icsk->icsk_timeout);
        } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
            r->idiag_timer = 4;
            r->idiag_retrans = icsk->icsk_probes_out;
            r->idiag_expires = expires_in_ms(icsk->icsk_timeout);
        } else if (timer_pending(&sk->sk_timer)) {
            r->idiag_timer = 2;
            r->idiag_retrans = icsk->icsk_probes_out;
            r->idiag_expires = expires_in_ms(sk->sk_timer.expires);
        }
        if (ext & (1 << (INET_DIAG_INFO - 1))) {
            nlattr* attr = nla_reserve(skb, INET_DIAG_INFO, sizeof(tcp_info));
            if (!attr)
                return cancel();
            info = nla_data(attr);
        }
        if ((ext & (1 << (INET_DIAG_CONG - 1))) && icsk->icsk_ca_ops &&
            nla_put_string(skb, INET_DIAG_CONG, icsk->icsk_ca_ops->name) < 0)
            return cancel();
    }
    handler->idiag_get_info(sk, r, info);
    if (icsk && sk->sk_state < TCP_TIME_WAIT && icsk->icsk_ca_ops && icsk->icsk_ca_ops->get_info)
        icsk->icsk_ca_ops->get_info(sk, ext, skb);
    nlmsg_end(skb, nlh);
    return skb->len;
}

int inet_twsk_diag_fill(inet_timewait_sock* tw, sk_buff* skb, u32 portid, u32 seq, u16 nlmsg_flags,
                        const nlmsghdr* unlh)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(inet_diag_msg), nlmsg_flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<inet_diag_msg*>(nlmsg_data(nlh));
    BUG_ON(tw->tw_state != TCP_TIME_WAIT);
    long tmo = (long)(tw->tw_ttd - jiffies);
    if (tmo < 0)
        tmo = 0;
    memset(r, 0, sizeof(*r));
    r->idiag_family = tw->tw_family;
    r->id.idiag_if = tw->tw_bound_dev_if;
    sock_diag_save_cookie(tw, r->id.idiag_cookie);
    r->id.idiag_sport = tw->tw_sport;
    r->id.idiag_dport = tw->tw_dport;
    r->id.idiag_src[0] = tw->tw_rcv_saddr;
    r->id.idiag_dst[0] = tw->tw_daddr;
    r->idiag_state = tw->tw_substate;
    r->idiag_timer = 3;
    r->idiag_expires = jiffies_to_msecs(tmo);
    nlmsg_end(skb, nlh);
    return skb->len;
}

int sk_diag_fill(sock* sk, sk_buff* skb, const inet_diag_req_v2* r, u32 portid, u32 seq, u16 nlmsg_flags,
                 const nlmsghdr* unlh)
{
    if (sk->sk_state == TCP_TIME_WAIT)
        return inet_twsk_diag_fill(inet_twsk(sk), skb, portid, seq, nlmsg_flags, unlh);
    return inet_sk_diag_fill(sk, inet_csk(sk), skb, r, portid, seq, nlmsg_flags, unlh);
}

// Whether the first `bits` bits of two addresses agree: whole words, then
// the rest under a mask from the most significant bit.
bool bitstring_match(const u32* a1, const u32* a2, int bits)
{
    const int words = bits >> 5;
    bits &= 0x1f;
    if (words && memcmp(a1, a2, words << 2))
        return false;
    if (bits) {
        const u32 mask = htonl((0xffffffffu) << (32 - bits));
        if ((a1[words] ^ a2[words]) & mask)
            return false;
    }
    return true;
}

bool inet_diag_bc_run(const nlattr* _bc, const inet_diag_entry* entry)
{
    const u8* bc = static_cast<const u8*>(nla_data(_bc));
    int len = nla_len(_bc);
    while (len > 0) {
        const auto* op = reinterpret_cast<const inet_diag_bc_op*>(bc);
        bool yes = true;
        switch (op->code) {
        case INET_DIAG_BC_NOP:
            break;
        case INET_DIAG_BC_JMP:
            yes = false;
            break;
        case INET_DIAG_BC_S_GE:
            yes = entry->sport >= op[1].no;
            break;
        case INET_DIAG_BC_S_LE:
            yes = entry->sport <= op[1].no;
            break;
        case INET_DIAG_BC_D_GE:
            yes = entry->dport >= op[1].no;
            break;
        case INET_DIAG_BC_D_LE:
            yes = entry->dport <= op[1].no;
            break;
        case INET_DIAG_BC_AUTO:
            yes = !(entry->userlocks & SOCK_BINDPORT_LOCK);
            break;
        case INET_DIAG_BC_S_COND:
        case INET_DIAG_BC_D_COND: {
            const auto* cond = reinterpret_cast<const inet_diag_hostcond*>(op + 1);
            const bool src = op->code == INET_DIAG_BC_S_COND;
            if (cond->port != -1 && cond->port != (src ? entry->sport : entry->dport)) {
                yes = false;
                break;
            }
            const u32* addr = src ? entry->saddr : entry->daddr;
            if (cond->family != AF_UNSPEC && cond->family != entry->family) {
                // An IPv4 condition tests the IPv4 part of a mapped address.
                yes = entry->family == AF_INET6 && cond->family == AF_INET && addr[0] == 0 && addr[1] == 0 &&
                      addr[2] == htonl(0xffff) && bitstring_match(addr + 3, cond->addr, cond->prefix_len);
                break;
            }
            yes = cond->prefix_len == 0 || bitstring_match(addr, cond->addr, cond->prefix_len);
            break;
        }
        default:
            break;
        }
        const int step = yes ? op->yes : op->no;
        len -= step;
        bc += step;
    }
    return len == 0;
}

// Whether a jump to offset `cc` from the end lands on an instruction
// reached by the program's chain of `yes` steps.
bool valid_cc(const u8* bc, int len, int cc)
{
    while (len >= 0) {
        const auto* op = reinterpret_cast<const inet_diag_bc_op*>(bc);
        if (cc > len)
            return false;
        if (cc == len)
            return true;
        if (op->yes < 4 || op->yes & 3)
            return false;
        len -= op->yes;
        bc += op->yes;
    }
    return false;
}

bool valid_hostcond(const inet_diag_bc_op* op, int len, int* min_len)
{
    *min_len += sizeof(inet_diag_hostcond);
    if (len < *min_len)
        return false;
    const auto* cond = reinterpret_cast<const inet_diag_hostcond*>(op + 1);
    int addr_len;
    switch (cond->family) {
    case AF_UNSPEC:
        addr_len = 0;
        break;
    case AF_INET:
        addr_len = 4;
        break;
    case AF_INET6:
        addr_len = 16;
        break;
    default:
        return false;
    }
    *min_len += addr_len;
    if (len < *min_len)
        return false;
    return cond->prefix_len <= 8 * addr_len;
}

int inet_diag_bc_audit(const u8* bytecode, int bytecode_len)
{
    const u8* bc = bytecode;
    int len = bytecode_len;
    while (len > 0) {
        // Every instruction needs its own four bytes before it is read.
        if (len < (int)sizeof(inet_diag_bc_op))
            return -EINVAL;
        const auto* op = reinterpret_cast<const inet_diag_bc_op*>(bc);
        int min_len = sizeof(inet_diag_bc_op);
        switch (op->code) {
        case INET_DIAG_BC_S_COND:
        case INET_DIAG_BC_D_COND:
            if (!valid_hostcond(op, len, &min_len))
                return -EINVAL;
            break;
        case INET_DIAG_BC_S_GE:
        case INET_DIAG_BC_S_LE:
        case INET_DIAG_BC_D_GE:
        case INET_DIAG_BC_D_LE:
            min_len += sizeof(inet_diag_bc_op);
            if (len < min_len)
                return -EINVAL;
            break;
        case INET_DIAG_BC_AUTO:
        case INET_DIAG_BC_JMP:
        case INET_DIAG_BC_NOP:
            break;
        default:
            return -EINVAL;
        }
        if (op->code != INET_DIAG_BC_NOP) {
            if (op->no < min_len || op->no > len + 4 || op->no & 3)
                return -EINVAL;
            if (op->no < len && !valid_cc(bytecode, bytecode_len, len - op->no))
                return -EINVAL;
        }
        if (op->yes < min_len || op->yes > len + 4 || op->yes & 3)
            return -EINVAL;
        bc += op->yes;
        len -= op->yes;
    }
    return len == 0 ? 0 : -EINVAL;
}

int inet_csk_diag_dump(sock* sk, sk_buff* skb, netlink_callback* cb, const inet_diag_req_v2* r, const nlattr* bc)
{
    if (!inet_diag_bc_sk(bc, sk))
        return 0;
    return sk_diag_fill(sk, skb, r, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, cb->nlh);
}

int inet_twsk_diag_dump(inet_timewait_sock* tw, sk_buff* skb, netlink_callback* cb, const nlattr* bc)
{
    if (bc) {
        const inet_diag_entry entry = {
            .saddr = &tw->tw_rcv_saddr,
            .daddr = &tw->tw_daddr,
            .sport = tw->tw_num,
            .dport = ntohs(tw->tw_dport),
            .family = tw->tw_family,
            .userlocks = 0,
        };
        if (!inet_diag_bc_run(bc, &entry))
            return 0;
    }
    return inet_twsk_diag_fill(tw, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, cb->nlh);
}

int inet_diag_fill_req(sk_buff* skb, sock* sk, request_sock* req, u32 portid, u32 seq, const nlmsghdr* unlh)
{
    const inet_request_sock* ireq = inet_rsk(req);
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, unlh->nlmsg_type, sizeof(inet_diag_msg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<inet_diag_msg*>(nlmsg_data(nlh));
    memset(r, 0, sizeof(*r));
    r->idiag_family = sk->sk_family;
    r->idiag_state = TCP_SYN_RECV;
    r->idiag_timer = 1;
    r->idiag_retrans = req->num_retrans;
    r->id.idiag_if = sk->sk_bound_dev_if;
    sock_diag_save_cookie(req, r->id.idiag_cookie);
    long tmo = (long)(req->expires - jiffies);
    if (tmo < 0)
        tmo = 0;
    r->id.idiag_sport = inet_sk(sk)->inet_sport;
    r->id.idiag_dport = ireq->rmt_port;
    r->id.idiag_src[0] = ireq->loc_addr;
    r->id.idiag_dst[0] = ireq->rmt_addr;
    r->idiag_expires = jiffies_to_msecs(tmo);
    r->idiag_uid = sock_i_uid(sk);
    nlmsg_end(skb, nlh);
    return skb->len;
}

// A listener's pending requests, resumable at a saved slot (plus one)
// and chain position.
int inet_diag_dump_reqs(sk_buff* skb, sock* sk, netlink_callback* cb, const inet_diag_req_v2* r, const nlattr* bc)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const inet_sock* inet = inet_sk(sk);
    unsigned int s_j = cb->args[3];
    int s_reqnum = cb->args[4];
    if (s_j > 0)
        s_j--;
    int err = 0;
    read_lock_bh_guard g(&icsk->icsk_accept_queue.syn_wait_lock);
    const listen_sock* lopt = icsk->icsk_accept_queue.listen_opt;
    if (lopt && lopt->qlen) {
        for (unsigned int j = s_j; j < lopt->nr_table_entries && !err; j++) {
            int reqnum = 0;
            for (request_sock* req = lopt->syn_table[j]; req; reqnum++, req = req->dl_next) {
                const inet_request_sock* ireq = inet_rsk(req);
                if (reqnum < s_reqnum)
                    continue;
                if (r->id.idiag_dport != ireq->rmt_port && r->id.idiag_dport)
                    continue;
                if (bc) {
                    // An IPv6 listener shows IPv4 requests as mapped addresses.
                    u32 saddr[4] = {}, daddr[4] = {};
                    if (sk->sk_family == AF_INET6) {
                        saddr[2] = daddr[2] = htonl(0xffff);
                        saddr[3] = ireq->loc_addr;
                        daddr[3] = ireq->rmt_addr;
                    } else {
                        saddr[0] = ireq->loc_addr;
                        daddr[0] = ireq->rmt_addr;
                    }
                    const inet_diag_entry entry = {
                        .saddr = saddr,
                        .daddr = daddr,
                        .sport = inet->inet_num,
                        .dport = ntohs(ireq->rmt_port),
                        .family = sk->sk_family,
                        .userlocks = (u16)sk->sk_userlocks,
                    };
                    if (!inet_diag_bc_run(bc, &entry))
                        continue;
                }
                err = inet_diag_fill_req(skb, sk, req, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, cb->nlh);
                if (err < 0) {
                    cb->args[3] = j + 1;
                    cb->args[4] = reqnum;
                    break;
                }
                err = 0;
            }
            s_reqnum = 0;
        }
    }
    return err;
}

nlattr* request_bytecode(const nlmsghdr* nlh, int hdrlen)
{
    const int attrlen = nlh->nlmsg_len - NLMSG_ALIGN(NLMSG_HDRLEN + hdrlen);
    if (attrlen <= 0)
        return nullptr;
    auto* head = reinterpret_cast<nlattr*>((u8*)nlh + NLMSG_HDRLEN + NLMSG_ALIGN(hdrlen));
    return nla_find(head, attrlen, INET_DIAG_REQ_BYTECODE);
}

// A dump request's filter, when attributes follow the request, must be
// there, hold an instruction and pass the audit.
int check_bytecode(const nlmsghdr* nlh, int hdrlen)
{
    if ((int)nlh->nlmsg_len - (int)NLMSG_ALIGN(NLMSG_HDRLEN + hdrlen) <= 0)
        return 0;
    const nlattr* attr = request_bytecode(nlh, hdrlen);
    if (!attr || nla_len(attr) < (int)sizeof(inet_diag_bc_op) ||
        inet_diag_bc_audit(static_cast<const u8*>(nla_data(attr)), nla_len(attr)))
        return -EINVAL;
    return 0;
}

int __inet_diag_dump(sk_buff* skb, netlink_callback* cb, inet_diag_req_v2* r, nlattr* bc)
{
    const inet_diag_handler* handler = inet_diag_lock_handler(r->sdiag_protocol);
    int err = 0;
    if (!IS_ERR(handler))
        handler->dump(skb, cb, r, bc);
    else
        err = PTR_ERR(handler);
    inet_diag_unlock_handler(handler);
    return err ? err : skb->len;
}

int inet_diag_dump(sk_buff* skb, netlink_callback* cb)
{
    nlattr* bc = request_bytecode(cb->nlh, sizeof(inet_diag_req_v2));
    return __inet_diag_dump(skb, cb, static_cast<inet_diag_req_v2*>(nlmsg_data(cb->nlh)), bc);
}

int inet_diag_type2proto(int type)
{
    switch (type) {
    case TCPDIAG_GETSOCK:
        return IPPROTO_TCP;
    case DCCPDIAG_GETSOCK:
        return IPPROTO_DCCP_;
    default:
        return 0;
    }
}

inet_diag_req_v2 from_compat(const nlmsghdr* nlh, u8 family)
{
    const auto* rc = static_cast<const inet_diag_req*>(nlmsg_data(nlh));
    inet_diag_req_v2 req = {};
    req.sdiag_family = family;
    req.sdiag_protocol = inet_diag_type2proto(nlh->nlmsg_type);
    req.idiag_ext = rc->idiag_ext;
    req.idiag_states = rc->idiag_states;
    req.id = rc->id;
    return req;
}

int inet_diag_dump_compat(sk_buff* skb, netlink_callback* cb)
{
    inet_diag_req_v2 req = from_compat(cb->nlh, AF_UNSPEC);
    nlattr* bc = request_bytecode(cb->nlh, sizeof(inet_diag_req));
    return __inet_diag_dump(skb, cb, &req, bc);
}

int inet_diag_get_exact(sk_buff* in_skb, const nlmsghdr* nlh, inet_diag_req_v2* req)
{
    const inet_diag_handler* handler = inet_diag_lock_handler(req->sdiag_protocol);
    int err = IS_ERR(handler) ? PTR_ERR(handler) : handler->dump_one(in_skb, nlh, req);
    inet_diag_unlock_handler(handler);
    return err;
}

int inet_diag_rcv_msg_compat(sk_buff* skb, nlmsghdr* nlh)
{
    const int hdrlen = sizeof(inet_diag_req);
    if (nlh->nlmsg_type >= INET_DIAG_GETSOCK_MAX || nlmsg_len(nlh) < hdrlen)
        return -EINVAL;
    if (nlh->nlmsg_flags & NLM_F_DUMP) {
        if (int err = check_bytecode(nlh, hdrlen))
            return err;
        netlink_dump_control c = {.dump = inet_diag_dump_compat, .done = nullptr, .data = nullptr,
                                  .module = nullptr, .min_dump_alloc = 0};
        return netlink_dump_start(sock_net(skb->sk)->diag_nlsk, skb, nlh, &c);
    }
    inet_diag_req_v2 req = from_compat(nlh, static_cast<const inet_diag_req*>(nlmsg_data(nlh))->idiag_family);
    return inet_diag_get_exact(skb, nlh, &req);
}

int inet_diag_handler_dump(sk_buff* skb, nlmsghdr* h)
{
    const int hdrlen = sizeof(inet_diag_req_v2);
    if (nlmsg_len(h) < hdrlen)
        return -EINVAL;
    if (h->nlmsg_flags & NLM_F_DUMP) {
        if (int err = check_bytecode(h, hdrlen))
            return err;
        netlink_dump_control c = {.dump = inet_diag_dump, .done = nullptr, .data = nullptr, .module = nullptr,
                                  .min_dump_alloc = 0};
        return netlink_dump_start(sock_net(skb->sk)->diag_nlsk, skb, h, &c);
    }
    return inet_diag_get_exact(skb, h, static_cast<inet_diag_req_v2*>(nlmsg_data(h)));
}

const sock_diag_handler inet4_sock_diag_handler = {
    .family = AF_INET,
    .dump = inet_diag_handler_dump,
};

const sock_diag_handler inet6_sock_diag_handler = {
    .family = AF_INET6,
    .dump = inet_diag_handler_dump,
};

}  // namespace

extern "C" {

int inet_diag_bc_sk(const nlattr* bc, sock* sk)
{
    if (!bc)
        return 1;
    const inet_sock* inet = inet_sk(sk);
    const inet_diag_entry entry = {
        .saddr = &inet->inet_rcv_saddr,
        .daddr = &inet->inet_daddr,
        .sport = inet->inet_num,
        .dport = ntohs(inet->inet_dport),
        .family = sk->sk_family,
        .userlocks = (u16)sk->sk_userlocks,
    };
    return inet_diag_bc_run(bc, &entry);
}

int inet_diag_dump_one_icsk(inet_hashinfo* hashinfo, sk_buff* in_skb, const nlmsghdr* nlh, inet_diag_req_v2* req)
{
    net* n = sock_net(in_skb->sk);
    sock* sk;
    if (req->sdiag_family == AF_INET) {
        local_bh_disable();
        sk = __inet_lookup(n, hashinfo, req->id.idiag_dst[0], req->id.idiag_dport, req->id.idiag_src[0],
                           req->id.idiag_sport, req->id.idiag_if);
        local_bh_enable();
    } else if (req->sdiag_family == AF_INET6) {
        sk = inet6_lookup(n, hashinfo, reinterpret_cast<const in6_addr*>(req->id.idiag_dst), req->id.idiag_dport,
                          reinterpret_cast<const in6_addr*>(req->id.idiag_src), req->id.idiag_sport,
                          req->id.idiag_if);
    } else {
        return -EINVAL;
    }
    if (!sk)
        return -ENOENT;
    struct [[nodiscard]] ref_guard {
        sock* sk;
        explicit ref_guard(sock* s) : sk(s) {}
        ref_guard(const ref_guard&) = delete;
        ref_guard& operator=(const ref_guard&) = delete;
        ~ref_guard()
        {
            if (sk->sk_state == TCP_TIME_WAIT)
                inet_twsk_put(inet_twsk(sk));
            else
                sock_put(sk);
        }
    } ref{sk};
    int err = sock_diag_check_cookie(sk, req->id.idiag_cookie);
    if (err)
        return err;
    sk_buff* rep = nlmsg_new(sizeof(inet_diag_msg) + sizeof(inet_diag_meminfo) + sizeof(tcp_info) + 64, GFP_KERNEL);
    if (!rep)
        return -ENOMEM;
    err = sk_diag_fill(sk, rep, req, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, nlh);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        nlmsg_free(rep);
        return err;
    }
    err = netlink_unicast(n->diag_nlsk, rep, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}

void inet_diag_dump_icsk(inet_hashinfo* hashinfo, sk_buff* skb, netlink_callback* cb, inet_diag_req_v2* r,
                         nlattr* bc)
{
    unsigned int i;
    int num = cb->args[2];
    unsigned int s_i = cb->args[1];
    int s_num = num;

    if (cb->args[0] == 0) {
        if (r->idiag_states & (TCPF_LISTEN | TCPF_SYN_RECV)) {
            for (i = s_i; i < INET_LHTABLE_SIZE; i++) {
                inet_listen_hashbucket* ilb = &hashinfo->listening_hash[i];
                num = 0;
                spin_lock_bh(&ilb->lock);
                sock* sk;
                const hlist_node* node;
                sk_nulls_for_each(sk, node, &ilb->head)
                {
                    const inet_sock* inet = inet_sk(sk);
                    if (num < s_num) {
                        num++;
                        continue;
                    }
                    const bool matches = (r->sdiag_family == AF_UNSPEC || sk->sk_family == r->sdiag_family) &&
                                         (!r->id.idiag_sport || r->id.idiag_sport == inet->inet_sport);
                    if (matches) {
                        if ((r->idiag_states & TCPF_LISTEN) && !r->id.idiag_dport && cb->args[3] <= 0 &&
                            inet_csk_diag_dump(sk, skb, cb, r, bc) < 0) {
                            spin_unlock_bh(&ilb->lock);
                            cb->args[1] = i;
                            cb->args[2] = num;
                            return;
                        }
                        if ((r->idiag_states & TCPF_SYN_RECV) && inet_diag_dump_reqs(skb, sk, cb, r, bc) < 0) {
                            spin_unlock_bh(&ilb->lock);
                            cb->args[1] = i;
                            cb->args[2] = num;
                            return;
                        }
                    }
                    cb->args[3] = 0;
                    cb->args[4] = 0;
                    ++num;
                }
                spin_unlock_bh(&ilb->lock);
                s_num = 0;
                cb->args[3] = 0;
                cb->args[4] = 0;
            }
        }
        cb->args[0] = 1;
        s_i = 0;
        num = s_num = 0;
    }

    if (!(r->idiag_states & ~(TCPF_LISTEN | TCPF_SYN_RECV)))
        return;
    for (i = s_i; i <= hashinfo->ehash_mask; i++) {
        inet_ehash_bucket* head = &hashinfo->ehash[i];
        num = 0;
        if (hlist_nulls_empty(&head->chain) && hlist_nulls_empty(&head->twchain))
            continue;
        if (i > s_i)
            s_num = 0;
        spinlock_t* lock = inet_ehash_lockp(hashinfo, i);
        spin_lock_bh(lock);
        sock* sk;
        const hlist_node* node;
        bool full = false;
        sk_nulls_for_each(sk, node, &head->chain)
        {
            const inet_sock* inet = inet_sk(sk);
            if (num >= s_num && (r->idiag_states & (1 << sk->sk_state)) &&
                (r->sdiag_family == AF_UNSPEC || sk->sk_family == r->sdiag_family) &&
                (!r->id.idiag_sport || r->id.idiag_sport == inet->inet_sport) &&
                (!r->id.idiag_dport || r->id.idiag_dport == inet->inet_dport) &&
                inet_csk_diag_dump(sk, skb, cb, r, bc) < 0) {
                full = true;
                break;
            }
            ++num;
        }
        if (!full && (r->idiag_states & TCPF_TIME_WAIT)) {
            inet_timewait_sock* tw;
            inet_twsk_for_each(tw, node, &head->twchain)
            {
                if (num >= s_num && (r->sdiag_family == AF_UNSPEC || tw->tw_family == r->sdiag_family) &&
                    (!r->id.idiag_sport || r->id.idiag_sport == tw->tw_sport) &&
                    (!r->id.idiag_dport || r->id.idiag_dport == tw->tw_dport) &&
                    inet_twsk_diag_dump(tw, skb, cb, bc) < 0) {
                    full = true;
                    break;
                }
                ++num;
            }
        }
        spin_unlock_bh(lock);
        if (full)
            break;
    }
    cb->args[1] = i;
    cb->args[2] = num;
}

int inet_diag_register(const inet_diag_handler* h)
{
    const u16 type = h->idiag_type;
    if (type >= IPPROTO_MAX)
        return -EINVAL;
    mutex_guard g(&inet_diag_table_mutex);
    if (inet_diag_table[type])
        return -EEXIST;
    inet_diag_table[type] = h;
    return 0;
}

void inet_diag_unregister(const inet_diag_handler* h)
{
    const u16 type = h->idiag_type;
    if (type >= IPPROTO_MAX)
        return;
    mutex_guard g(&inet_diag_table_mutex);
    inet_diag_table[type] = nullptr;
}

static int __init inet_diag_init(void)
{
    inet_diag_table = static_cast<const inet_diag_handler**>(kzalloc(IPPROTO_MAX * sizeof(*inet_diag_table), GFP_KERNEL));
    if (!inet_diag_table)
        return -ENOMEM;
    int err = sock_diag_register(&inet4_sock_diag_handler);
    if (!err) {
        err = sock_diag_register(&inet6_sock_diag_handler);
        if (err)
            sock_diag_unregister(&inet4_sock_diag_handler);
    }
    if (err) {
        kfree(inet_diag_table);
        inet_diag_table = nullptr;
        return err;
    }
    sock_diag_register_inet_compat(inet_diag_rcv_msg_compat);
    return 0;
}

static void inet_diag_exit(void)
{
    sock_diag_unregister(&inet6_sock_diag_handler);
    sock_diag_unregister(&inet4_sock_diag_handler);
    sock_diag_unregister_inet_compat(inet_diag_rcv_msg_compat);
    kfree(inet_diag_table);
}

}  // extern "C"

device_initcall(inet_diag_init);
module_exit(inet_diag_exit);
