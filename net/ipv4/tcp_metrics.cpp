// The per-destination metrics cache: what earlier connections to a peer
// learned about the path (RTT, its variation, ssthresh, cwnd,
// reordering), the last timestamp its TIME-WAIT saw, and the peer's Fast
// Open state for connecting clients.
#include <net/tcp_metrics.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <drelm/seqlock.h>
#include <drelm/init.h>
#include <drelm/slab.h>
#include <drelm/vmalloc.h>
#include <drelm/sprintf.h>
#include <drelm/mm.h>

extern "C" {
// Keeps a hash table of peers in which connections leave what they measured, for later ones to
// start from. Lookups hash the address and walk a chain inside an RCU read section, while
// tcp_metrics_lock serialises linking, recycling and unlinking. A miss may create an entry seeded
// from the route's metrics, and an entry left too long without an update is reseeded the same way.
// tcp_update_metrics writes measurements back and tcp_init_metrics applies them to a new
// connection, with similar pairs for timestamps and Fast Open. The netlink handlers read or delete
// the same entries, and tcp_metrics_init has to build the table before any of this works.
tcpm_entry** tcp_metrics_hash;
// Base-2 logarithm of the bucket count, so loops over the table run to 1 << tcp_metrics_hash_log.
unsigned int tcp_metrics_hash_log;
}

namespace {

// One hour in jiffies, counted from tcpm_stamp.
constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
constexpr unsigned int TCP_METRICS_MAX_LOG = 29;

// Zero means that no size was asked for, and tcp_net_metrics_init then chooses one from the amount
// of memory.
unsigned long tcpmhash_entries;
// Taken around every change to a chain. Lookups do not take it and rely on publication order and
// RCU instead.
DEFINE_SPINLOCK(tcp_metrics_lock);
// One sequence lock shared by the Fast Open fields of all entries. A reader copies the fields and
// starts again if a writer was active meanwhile.
DEFINE_SEQLOCK(fastopen_seqlock);

// Base 0 lets the number be decimal, octal or 0x-prefixed hex. Text without a leading number
// leaves the setting alone and returns 0, which marks the option as not handled.
int __init set_tcpmhash_entries(char* str)
{
    if (!str)
        return 0;
    char* end;
    unsigned long v = simple_strtoul(str, &end, 0);
    if (end == str)
        return 0;
    tcpmhash_entries = v;
    return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

// A set bit means the route fixes this metric, so tcp_update_metrics must not overwrite the value
// with a measurement.
bool tcp_metric_locked(const tcpm_entry* tm, int idx) { return tm->tcpm_locked & (1 << idx); }
u32 tcp_metric_get(const tcpm_entry* tm, int idx) { return tm->tcpm_vals[idx]; }
// RTT and RTTVAR are stored in milliseconds but used in jiffies. With HZ at 250, a stored 100
// reads back as 25.
u32 tcp_metric_get_jiffies(const tcpm_entry* tm, int idx) { return msecs_to_jiffies(tm->tcpm_vals[idx]); }
void tcp_metric_set(tcpm_entry* tm, int idx, u32 val) { tm->tcpm_vals[idx] = val; }
// Despite its name this takes val in jiffies and converts it to milliseconds for storage.
void tcp_metric_set_msecs(tcpm_entry* tm, int idx, u32 val) { tm->tcpm_vals[idx] = jiffies_to_msecs(val); }

// The route metrics an entry copies, in entry order.
constexpr int route_metric_of[TCP_METRIC_MAX_KERNEL] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
                                                        RTAX_REORDERING};

// Resets an entry to what the route knows, dropping everything learned from connections. It serves
// new, recycled and expired entries alike, so every field a later reader may test has to be given
// a value here.
void tcpm_suck_dst(tcpm_entry* tm, const dst_entry* dst)
{
    tm->tcpm_stamp = jiffies;
    u32 val = 0;
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++) {
        // Bit i follows the position in route_metric_of, not the RTAX number. A route that locks
        // only RTT (position 0) and cwnd (position 3) gives 1 | 8 = 9.
        if (dst_metric_locked(dst, route_metric_of[i]))
            val |= 1 << i;
    }
    tm->tcpm_locked = val;
    // The route keeps RTT in milliseconds scaled like the connection does.
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++)
        tm->tcpm_vals[i] = dst_metric_raw(dst, route_metric_of[i]);
    tm->tcpm_ts = 0;
    tm->tcpm_ts_stamp = 0;
    tm->tcpm_fo_mss = 0;
    // A zero count also retires tcpm_fo_last_loss, which is left as it was because readers use it
    // only when the count is nonzero.
    tm->tcpm_fo_syn_loss = 0;
    tm->tcpm_fo_cookie.len = 0;
}

// Passes a null entry through, and leaves an expired entry unchanged when there is no route to
// refill it from.
tcpm_entry* tcpm_check_stamp(tcpm_entry* tm, const dst_entry* dst)
{
    if (tm && unlikely(time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT)) && dst)
        tcpm_suck_dst(tm, dst);
    return tm;
}

// Returns null only when the allocation fails. With reclaim set, the chain's oldest entry is
// rewritten in place instead, so the chain does not grow and no memory is needed.
tcpm_entry* tcpm_new(const dst_entry* dst, u32 addr, unsigned int hash, bool reclaim)
{
    tcpm_entry* tm;
    spin_lock_bh(&tcp_metrics_lock);
    if (unlikely(reclaim)) {
        tcpm_entry* oldest = tcp_metrics_hash[hash];
        for (tm = oldest->tcpm_next; tm; tm = tm->tcpm_next) {
            // time_before compares by signed difference, so the choice stays right when jiffies
            // wraps.
            if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
                oldest = tm;
        }
        tm = oldest;
    } else {
        // The spinlock is held with bottom halves off, so the allocation must not sleep.
        tm = static_cast<tcpm_entry*>(kzalloc(sizeof(*tm), GFP_ATOMIC));
        if (!tm)
            goto out_unlock;
    }
    tm->tcpm_addr[0] = addr;
    tm->tcpm_family = AF_INET;
    tcpm_suck_dst(tm, dst);
    // A recycled entry is already linked, and linking it again would make the chain loop.
    if (likely(!reclaim)) {
        tm->tcpm_next = tcp_metrics_hash[hash];
        // Lookups run without the lock, so the entry's fields and its next pointer must be visible
        // before the bucket head points to it.
        smp_wmb();
        tcp_metrics_hash[hash] = tm;
    }
out_unlock:
    spin_unlock_bh(&tcp_metrics_lock);
    return tm;
}

// The caller must be in an RCU read section for as long as it uses the result, since deletion
// frees entries after a grace period. On a miss, *depth is the chain length; on a hit, it is the
// number of entries passed over.
tcpm_entry* __tcp_get_metrics(u32 addr, unsigned int hash, int* depth)
{
    *depth = 0;
    for (tcpm_entry* tm = tcp_metrics_hash[hash]; tm; tm = tm->tcpm_next) {
        if (tm->tcpm_family == AF_INET && tm->tcpm_addr[0] == addr)
            return tm;
        ++*depth;
    }
    return nullptr;
}

// Returns null when there is no table, for sockets that are not AF_INET, on a miss without create,
// and when allocation fails. A miss with create set needs a route, because the new entry is filled
// from dst.
tcpm_entry* tcp_get_metrics(sock* sk, dst_entry* dst, bool create)
{
    if (!tcp_metrics_hash || sk->sk_family != AF_INET)
        return nullptr;
    u32 addr = inet_sk(sk)->inet_daddr;
    unsigned int hash = tcpm_hash(addr);
    int depth;
    tcpm_entry* tm = __tcp_get_metrics(addr, hash, &depth);
    // A chain of five still grows to six, as 5 > 5 is false. A miss on a chain of six recycles its
    // oldest entry.
    if (!tm && create)
        return tcpm_new(dst, addr, hash, depth > TCP_METRICS_RECLAIM_DEPTH);
    return tcpm_check_stamp(tm, dst);
}

// Lookup for a connection request that has no full socket yet. It never creates an entry, so a
// mere request cannot push a known peer out of the chain.
tcpm_entry* tcp_get_metrics_req(const request_sock* req, const dst_entry* dst)
{
    if (!tcp_metrics_hash)
        return nullptr;
    u32 addr = inet_rsk(req)->rmt_addr;
    int depth;
    return tcpm_check_stamp(__tcp_get_metrics(addr, tcpm_hash(addr), &depth), dst);
}

int tcp_net_metrics_init(void)
{
    unsigned int slots = tcpmhash_entries;
    // With 4 KiB pages the threshold is 512 MiB of memory: 16384 buckets from there up, 8192
    // below.
    if (!slots)
        slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
    // Bounded so that the array size cannot wrap around: a larger request
    // fails as an allocation rather than looping or overflowing.
    tcp_metrics_hash_log = 0;
    // Rounds up to a power of two: a request for 5000 stops at 13, giving 8192 buckets. At the cap
    // of 29, 4-byte pointers need 2^31 bytes, which still fits a 32-bit size_t.
    while (tcp_metrics_hash_log < TCP_METRICS_MAX_LOG && (1ul << tcp_metrics_hash_log) < slots)
        tcp_metrics_hash_log++;
    size_t size = sizeof(tcpm_entry*) << tcp_metrics_hash_log;
    // Physically contiguous memory is tried first and quietly, since a failure here is expected
    // for large tables and vzalloc then takes over.
    tcp_metrics_hash = static_cast<tcpm_entry**>(kzalloc(size, GFP_KERNEL | GFP_QUIET));
    if (!tcp_metrics_hash)
        tcp_metrics_hash = static_cast<tcpm_entry**>(vzalloc(size));
    return tcp_metrics_hash ? 0 : -ENOMEM;
}


// The "tcp_metrics" generic-netlink family: one entry by peer address,
// all of them as a dump, and deletion of one entry or of the whole cache.
enum {
    TCP_METRICS_ATTR_UNSPEC,
    TCP_METRICS_ATTR_ADDR_IPV4,
    TCP_METRICS_ATTR_ADDR_IPV6,
    TCP_METRICS_ATTR_AGE,
    TCP_METRICS_ATTR_TW_TSVAL,
    TCP_METRICS_ATTR_TW_TS_STAMP,
    TCP_METRICS_ATTR_VALS,
    TCP_METRICS_ATTR_FOPEN_MSS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
    TCP_METRICS_ATTR_FOPEN_COOKIE,
    TCP_METRICS_ATTR_MAX = TCP_METRICS_ATTR_FOPEN_COOKIE,
};

enum { TCP_METRICS_CMD_UNSPEC, TCP_METRICS_CMD_GET, TCP_METRICS_CMD_DEL };

constexpr size_t TCP_METRICS_REPLY_SIZE = 3904;

genl_family tcp_metrics_nl_family = {
    .id = GENL_ID_GENERATE,
    .hdrsize = 0,
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = TCP_METRICS_ATTR_MAX,
    .netnsok = true,
};

// Only the attributes a request may carry have rules. NLA_U32 guarantees the four bytes that
// parse_nl_addr reads, while the NLA_BINARY length is only an upper limit, so the exact size is
// checked there.
constexpr nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    {},
    {NLA_U32, 0},                    // TCP_METRICS_ATTR_ADDR_IPV4
    {NLA_BINARY, sizeof(u32) * 4},   // TCP_METRICS_ATTR_ADDR_IPV6
};

// On failure the attributes already written stay in msg, so the caller must cancel or free the
// message. Must run under RCU or another guarantee that tm stays allocated.
int tcp_metrics_fill_info(sk_buff* msg, tcpm_entry* tm)
{
    switch (tm->tcpm_family) {
    case AF_INET:
        if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV4, sizeof(u32), &tm->tcpm_addr[0]) < 0)
            return -EMSGSIZE;
        break;
    case AF_INET6:
        if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, sizeof(u32) * 4, tm->tcpm_addr) < 0)
            return -EMSGSIZE;
        break;
    default:
        return -EAFNOSUPPORT;
    }
    if (nla_put_u64(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - tm->tcpm_stamp)) < 0)
        return -EMSGSIZE;
    // Zero means that no timestamp was ever recorded for the peer, so both attributes are left
    // out.
    if (tm->tcpm_ts_stamp) {
        if (nla_put_s32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, (s32)(get_seconds() - tm->tcpm_ts_stamp)) < 0 ||
            nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts) < 0)
            return -EMSGSIZE;
    }
    nlattr* nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
    if (!nest)
        return -EMSGSIZE;
    int n = 0;
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++) {
        if (!tm->tcpm_vals[i])
            continue;
        // Attribute types are shifted by one because type 0 is reserved: RTT at index 0 is sent as
        // type 1. Metrics with value zero are skipped, and a nest that stays empty is cancelled.
        if (nla_put_u32(msg, i + 1, tm->tcpm_vals[i]) < 0)
            return -EMSGSIZE;
        n++;
    }
    if (n)
        nla_nest_end(msg, nest);
    else
        nla_nest_cancel(msg, nest);

    // The fields are copied to a local first so that MSS, losses and cookie come from one update.
    // Writing attributes inside the retry loop could add them to the message twice.
    tcpm_entry fo;
    unsigned int seq;
    do {
        seq = read_seqbegin(&fastopen_seqlock);
        fo.tcpm_fo_mss = tm->tcpm_fo_mss;
        fo.tcpm_fo_syn_loss = tm->tcpm_fo_syn_loss;
        fo.tcpm_fo_last_loss = tm->tcpm_fo_last_loss;
        fo.tcpm_fo_cookie = tm->tcpm_fo_cookie;
    } while (read_seqretry(&fastopen_seqlock, seq));
    if (fo.tcpm_fo_mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, fo.tcpm_fo_mss) < 0)
        return -EMSGSIZE;
    if (fo.tcpm_fo_syn_loss &&
        (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, fo.tcpm_fo_syn_loss) < 0 ||
         nla_put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, jiffies_to_msecs(jiffies - fo.tcpm_fo_last_loss)) < 0))
        return -EMSGSIZE;
    if (fo.tcpm_fo_cookie.len > 0 &&
        nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, fo.tcpm_fo_cookie.len, fo.tcpm_fo_cookie.val) < 0)
        return -EMSGSIZE;
    return 0;
}

int tcp_metrics_dump_info(sk_buff* skb, netlink_callback* cb, tcpm_entry* tm)
{
    void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family,
                            NLM_F_MULTI, TCP_METRICS_CMD_GET);
    if (!hdr)
        return -EMSGSIZE;
    // genlmsg_put returns the position after both headers, as this family has no header of its
    // own, so stepping back over them finds the start of the message.
    nlmsghdr* nlh = reinterpret_cast<nlmsghdr*>(static_cast<unsigned char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
    if (tcp_metrics_fill_info(skb, tm) < 0) {
        // Removes the half-written entry, so the dump buffer holds only whole messages and the
        // next call can send this one again.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Resumable dump: args[0] holds the bucket and args[1] the position in its chain. If the buffer
// fills at bucket 7, position 2, the next call skips positions 0 and 1 there and continues. Once
// all buckets are done nothing is added, and the zero length ends the dump.
int tcp_metrics_nl_dump(sk_buff* skb, netlink_callback* cb)
{
    const unsigned int max_rows = 1u << tcp_metrics_hash_log;
    unsigned int row = cb->args[0];
    int s_col = cb->args[1], col = s_col;
    // The saved position applies only to the first bucket visited, so it is cleared before the
    // next.
    for (; row < max_rows; row++, s_col = 0) {
        rcu_read_lock();
        col = 0;
        tcpm_entry* tm;
        for (tm = rcu_dereference(tcp_metrics_hash[row]); tm; tm = rcu_dereference(tm->tcpm_next), col++) {
            if (col < s_col)
                continue;
            if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
                rcu_read_unlock();
                goto done;
            }
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = row;
    cb->args[1] = col;
    return skb->len;
}

// The peer address a request names, with its hash key; -EAFNOSUPPORT
// when it names none.
int parse_nl_addr(genl_info* info, u32 addr[4], unsigned short* family, unsigned int* key)
{
    // IPv4 is tested first and wins if a request carries both addresses. Its key is the address
    // itself, the same value tcp_get_metrics hashes, so both reach the same bucket.
    if (nlattr* a = info->attrs[TCP_METRICS_ATTR_ADDR_IPV4]) {
        addr[0] = *static_cast<u32*>(nla_data(a));
        *family = AF_INET;
        *key = addr[0];
        return 0;
    }
    if (nlattr* a = info->attrs[TCP_METRICS_ATTR_ADDR_IPV6]) {
        if (nla_len(a) != 16)
            return -EINVAL;
        memcpy(addr, nla_data(a), 16);
        *family = AF_INET6;
        *key = addr[0] ^ addr[1] ^ addr[2] ^ addr[3];
        return 0;
    }
    return -EAFNOSUPPORT;
}

// The family is compared first because an IPv4 entry uses only the first word of tcpm_addr.
bool addr_matches(const tcpm_entry* tm, unsigned short family, const u32 addr[4])
{
    if (tm->tcpm_family != family)
        return false;
    return family == AF_INET ? tm->tcpm_addr[0] == addr[0] : !memcmp(tm->tcpm_addr, addr, 16);
}

int tcp_metrics_nl_cmd_get(sk_buff* skb, genl_info* info)
{
    u32 addr[4] = {};
    unsigned short family;
    unsigned int key;
    int ret = parse_nl_addr(info, addr, &family, &key);
    if (ret < 0)
        return ret;
    // Allocated before the RCU section begins, because GFP_KERNEL may sleep.
    sk_buff* msg = nlmsg_new(TCP_METRICS_REPLY_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
                              info->genlhdr->cmd);
    if (!reply) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }
    // Stays in place if the walk finds no match, so an unknown peer is reported as -ESRCH.
    ret = -ESRCH;
    rcu_read_lock();
    for (tcpm_entry* tm = rcu_dereference(tcp_metrics_hash[tcpm_hash(key)]); tm; tm = rcu_dereference(tm->tcpm_next)) {
        if (addr_matches(tm, family, addr)) {
            ret = tcp_metrics_fill_info(msg, tm);
            break;
        }
    }
    rcu_read_unlock();
    if (ret < 0) {
        nlmsg_free(msg);
        return ret;
    }
    nlmsg_end(msg, nlmsg_hdr(msg));
    // nlmsg_unicast takes over msg whether or not delivery succeeds, so it is not freed here.
    return nlmsg_unicast(sock_net(skb->sk)->genl_sock, msg, info->snd_portid);
}

void tcpm_free_rcu(rcu_head* head) { kfree(container_of(head, tcpm_entry, rcu_head)); }

// Each bucket is emptied under the lock on its own; its entries go after a
// grace period, since readers may still walk them.
void tcp_metrics_flush_all(void)
{
    const unsigned int max_rows = 1u << tcp_metrics_hash_log;
    for (unsigned int row = 0; row < max_rows; row++) {
        spin_lock_bh(&tcp_metrics_lock);
        tcpm_entry* tm = tcp_metrics_hash[row];
        if (tm)
            rcu_assign_pointer(tcp_metrics_hash[row], nullptr);
        spin_unlock_bh(&tcp_metrics_lock);
        while (tm) {
            // Read before call_rcu, after which the entry may be freed at any time. The entry's
            // own next pointer is left intact so that a reader standing on it can finish its walk.
            tcpm_entry* next = tm->tcpm_next;
            call_rcu(&tm->rcu_head, tcpm_free_rcu);
            tm = next;
        }
    }
}

int tcp_metrics_nl_cmd_del(sk_buff*, genl_info* info)
{
    u32 addr[4] = {};
    unsigned short family;
    unsigned int key;
    int ret = parse_nl_addr(info, addr, &family, &key);
    // Naming no address asks for the whole cache to be emptied. An IPv6 address of the wrong
    // length gives -EINVAL instead and deletes nothing.
    if (ret == -EAFNOSUPPORT) {
        tcp_metrics_flush_all();
        return 0;
    }
    if (ret < 0)
        return ret;
    ret = -ESRCH;
    const unsigned int hash = tcpm_hash(key);
    spin_lock_bh_guard g(&tcp_metrics_lock);
    // pp points at the link that leads to the entry, so the bucket head and a middle entry are
    // unlinked in the same way.
    for (tcpm_entry** pp = &tcp_metrics_hash[hash]; *pp; pp = &(*pp)->tcpm_next) {
        tcpm_entry* tm = *pp;
        if (addr_matches(tm, family, addr)) {
            rcu_assign_pointer(*pp, tm->tcpm_next);
            call_rcu(&tm->rcu_head, tcpm_free_rcu);
            ret = 0;
            break;
        }
    }
    return ret;
}

// Both commands require administrative rights, and for GET that covers the dump as well as the
// single lookup.
genl_ops tcp_metrics_nl_ops[] = {
    {
        .cmd = TCP_METRICS_CMD_GET,
        .internal_flags = 0,
        .flags = GENL_ADMIN_PERM,
        .policy = tcp_metrics_nl_policy,
        .doit = tcp_metrics_nl_cmd_get,
        .dumpit = tcp_metrics_nl_dump,
        .done = nullptr,
        .ops_list = {},
    },
    {
        .cmd = TCP_METRICS_CMD_DEL,
        .internal_flags = 0,
        .flags = GENL_ADMIN_PERM,
        .policy = tcp_metrics_nl_policy,
        .doit = tcp_metrics_nl_cmd_del,
        .dumpit = nullptr,
        .done = nullptr,
        .ops_list = {},
    },
};

}  // namespace

extern "C" {

// Blends a connection's measurements into the peer's entry, skipping each metric the route has
// locked. Does nothing without a route or when saving is switched off.
void tcp_update_metrics(sock* sk)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    dst_entry* dst = __sk_dst_get(sk);
    tcp_sock* tp = tcp_sk(sk);
    tcpm_entry* tm;
    unsigned long rtt;
    u32 val;
    int m;

    if (sysctl_tcp_nometrics_save || !dst)
        return;
    if (dst->flags & DST_HOST)
        dst_confirm(dst);
    rcu_read_lock();
    // After a timeout backoff, or without any sample, the cached RTT is not to be relied on. Zero
    // makes tcp_init_metrics ignore it; no entry is created just for this, and the stamp is not
    // renewed.
    if (icsk->icsk_backoff || !tp->srtt) {
        tm = tcp_get_metrics(sk, dst, false);
        if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
            tcp_metric_set(tm, TCP_METRIC_RTT, 0);
        goto out_unlock;
    }
    tm = tcp_get_metrics(sk, dst, true);
    if (!tm)
        goto out_unlock;

    rtt = tcp_metric_get_jiffies(tm, TCP_METRIC_RTT);
    // A longer RTT is taken at once, a shorter one only by an eighth of the gap. Cached 80 with
    // srtt 40 gives m = 40 and stores 75; srtt 100 gives m = -20 and stores 100. m is computed
    // even when RTT is locked, because the variation below needs it.
    m = rtt - tp->srtt;
    if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
        if (m <= 0)
            rtt = tp->srtt;
        else
            rtt -= (m >> 3);
        tcp_metric_set_msecs(tm, TCP_METRIC_RTT, rtt);
    }
    // The sample is half the RTT gap, or mdev if larger, and again rises at once but falls slowly.
    // A gap of 40 with mdev 12 gives 20; against a cached 60, the result is 60 - (40 >> 2) = 50.
    if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
        unsigned long var;
        if (m < 0)
            m = -m;
        m >>= 1;
        if (m < (int)tp->mdev)
            m = tp->mdev;
        var = tcp_metric_get_jiffies(tm, TCP_METRIC_RTTVAR);
        if ((unsigned long)m >= var)
            var = m;
        else
            var -= (var - m) >> 2;
        tcp_metric_set_msecs(tm, TCP_METRIC_RTTVAR, var);
    }
    // The connection never left its first slow start, so its window shows only a lower bound for
    // the path. Cached values are therefore only raised, and an ssthresh of zero stays unset.
    if (tcp_in_initial_slowstart(tp)) {
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val && (tp->snd_cwnd >> 1) > val)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            if (tp->snd_cwnd > val)
                tcp_metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
        }
    } else if (tp->snd_cwnd > tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
        // Past slow start with no loss in progress, the current window is a fair measure. With
        // cwnd 40 and ssthresh 30, max(20, 30) stores 30, and a cached cwnd of 20 moves to the
        // average, 30.
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH))
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, max(tp->snd_cwnd >> 1, tp->snd_ssthresh));
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_cwnd) >> 1);
        }
    } else {
        // In the remaining cases the current cwnd may be reduced or still growing, so ssthresh
        // stands in for it in the average.
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
            val = tcp_metric_get(tm, TCP_METRIC_CWND);
            tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_ssthresh) >> 1);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val && tp->snd_ssthresh > val)
                tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
            val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            // A value equal to the system default says nothing about this path and is not stored.
            if (val < tp->reordering && tp->reordering != (u32)sysctl_tcp_reordering)
                tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
        }
    }
    // Renewing the stamp restarts the one-hour lifetime and makes the entry a less likely choice
    // for recycling.
    tm->tcpm_stamp = jiffies;
out_unlock:
    rcu_read_unlock();
}

// Seeds a new connection from the peer's entry. Every path ends at reset, which sets the initial
// window even without a route or an entry.
void tcp_init_metrics(sock* sk)
{
    dst_entry* dst = __sk_dst_get(sk);
    tcp_sock* tp = tcp_sk(sk);
    tcpm_entry* tm;
    u32 val;

    if (!dst)
        goto reset;
    dst_confirm(dst);
    rcu_read_lock();
    tm = tcp_get_metrics(sk, dst, true);
    if (!tm) {
        rcu_read_unlock();
        goto reset;
    }
    // A locked cwnd acts as a ceiling. This must come before ssthresh, which is limited to the
    // clamp.
    if (tcp_metric_locked(tm, TCP_METRIC_CWND))
        tp->snd_cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);
    val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
    if (val) {
        tp->snd_ssthresh = val;
        if (tp->snd_ssthresh > tp->snd_cwnd_clamp)
            tp->snd_ssthresh = tp->snd_cwnd_clamp;
    } else {
        tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    }
    val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
    // FACK and early retransmit take small gaps for loss, which would cause needless
    // retransmissions on a path known to reorder.
    if (val && tp->reordering != val) {
        tcp_disable_fack(tp);
        tp->do_early_retrans = 0;
        tp->reordering = val;
    }
    val = tcp_metric_get(tm, TCP_METRIC_RTT);
    // Cached times only adjust a sample of the connection's own; without one, the code at reset
    // decides the timeout.
    if (val == 0 || tp->srtt == 0) {
        rcu_read_unlock();
        goto reset;
    }
    val = msecs_to_jiffies(val);
    // The cache may only raise the estimate, keeping the timeout cautious when the handshake was
    // quicker than usual. Moving rtt_seq to snd_nxt starts a new measuring round.
    if (val > tp->srtt) {
        tp->srtt = val;
        tp->rtt_seq = tp->snd_nxt;
    }
    val = tcp_metric_get_jiffies(tm, TCP_METRIC_RTTVAR);
    if (val > tp->mdev) {
        tp->mdev = val;
        tp->mdev_max = tp->rttvar = max(tp->mdev, tcp_rto_min(sk));
    }
    rcu_read_unlock();
    tcp_set_rto(sk);
reset:
    if (tp->srtt == 0) {
        // No RTT sample from the handshake: the conservative fallback.
        tp->mdev = tp->mdev_max = tp->rttvar = TCP_TIMEOUT_FALLBACK;
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
    }
    // More than one retransmission so far, during the handshake, suggests a congested or lossy
    // path, so sending starts with a single segment.
    if (tp->total_retrans > 1)
        tp->snd_cwnd = 1;
    else
        tp->snd_cwnd = tcp_init_cwnd(tp, dst);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

// Answers two different questions. With paws_check, false means the request's timestamp lies more
// than the window behind one seen recently, and an unknown peer passes. Without it, the peer must
// have both a cached RTT and a recorded timestamp, so an unknown peer fails.
bool tcp_peer_is_proven(request_sock* req, dst_entry* dst, bool paws_check)
{
    if (!dst)
        return false;
    bool ret;
    rcu_read_guard rcu;
    tcpm_entry* tm = tcp_get_metrics_req(req, dst);
    if (paws_check) {
        ret = !(tm && (u32)get_seconds() - tm->tcpm_ts_stamp < TCP_PAWS_MSL &&
                (s32)(tm->tcpm_ts - req->ts_recent) > TCP_PAWS_WINDOW);
    } else {
        ret = tm && tcp_metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
    }
    return ret;
}

void tcp_fetch_timewait_stamp(sock* sk, dst_entry* dst)
{
    rcu_read_guard rcu;
    tcpm_entry* tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        tcp_sock* tp = tcp_sk(sk);
        // A stamp of zero gives an age far above the limit, so an entry without a recorded
        // timestamp is not copied.
        if ((u32)get_seconds() - tm->tcpm_ts_stamp <= TCP_PAWS_MSL) {
            tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
            tp->rx_opt.ts_recent = tm->tcpm_ts;
        }
    }
}

// Returns true whenever an entry exists, even if it already held a newer timestamp and was left
// unchanged.
bool tcp_remember_stamp(sock* sk)
{
    dst_entry* dst = __sk_dst_get(sk);
    bool ret = false;
    if (dst) {
        rcu_read_lock();
        tcpm_entry* tm = tcp_get_metrics(sk, dst, true);
        if (tm) {
            tcp_sock* tp = tcp_sk(sk);
            // The signed difference copes with wrap: cached 0xFFFFFFF0 against 0x10 gives -32, so
            // the new value counts as later. A value that went backwards is accepted only once the
            // cached one has aged out and was not recorded after ours.
            if ((s32)(tm->tcpm_ts - tp->rx_opt.ts_recent) <= 0 ||
                ((u32)get_seconds() - tm->tcpm_ts_stamp > TCP_PAWS_MSL &&
                 tm->tcpm_ts_stamp <= (u32)tp->rx_opt.ts_recent_stamp)) {
                tm->tcpm_ts_stamp = (u32)tp->rx_opt.ts_recent_stamp;
                tm->tcpm_ts = tp->rx_opt.ts_recent;
            }
            ret = true;
        }
        rcu_read_unlock();
    }
    return ret;
}

// Applies the rule of tcp_remember_stamp from a TIME-WAIT socket. It has no route to hand, so it
// neither creates an entry nor refreshes an expired one, and returns false for an unknown peer.
bool tcp_tw_remember_stamp(inet_timewait_sock* tw)
{
    const tcp_timewait_sock* tcptw = tcp_twsk(reinterpret_cast<sock*>(tw));
    if (!tcp_metrics_hash)
        return false;
    int depth;
    u32 addr = tw->tw_daddr;
    rcu_read_guard rcu;
    tcpm_entry* tm = __tcp_get_metrics(addr, tcpm_hash(addr), &depth);
    bool ret = false;
    if (tm) {
        if ((s32)(tm->tcpm_ts - tcptw->tw_ts_recent) <= 0 ||
            ((u32)get_seconds() - tm->tcpm_ts_stamp > TCP_PAWS_MSL &&
             tm->tcpm_ts_stamp <= (u32)tcptw->tw_ts_recent_stamp)) {
            tm->tcpm_ts_stamp = (u32)tcptw->tw_ts_recent_stamp;
            tm->tcpm_ts = tcptw->tw_ts_recent;
        }
        ret = true;
    }
    return ret;
}

// On a miss no output is written, so the caller must set defaults first. On a hit *mss changes
// only if one is cached, while the cookie and loss values are overwritten even when empty.
void tcp_fastopen_cache_get(sock* sk, u16* mss, tcp_fo_cookie* cookie, int* syn_loss, unsigned long* last_syn_loss)
{
    rcu_read_guard rcu;
    const tcpm_entry* tm = tcp_get_metrics(sk, __sk_dst_get(sk), false);
    if (tm) {
        unsigned int seq;
        do {
            seq = read_seqbegin(&fastopen_seqlock);
            if (tm->tcpm_fo_mss)
                *mss = tm->tcpm_fo_mss;
            *cookie = tm->tcpm_fo_cookie;
            *syn_loss = tm->tcpm_fo_syn_loss;
            *last_syn_loss = *syn_loss ? tm->tcpm_fo_last_loss : 0;
        } while (read_seqretry(&fastopen_seqlock, seq));
    }
}

void tcp_fastopen_cache_set(sock* sk, u16 mss, tcp_fo_cookie* cookie, bool syn_lost)
{
    dst_entry* dst = __sk_dst_get(sk);
    // A new entry is filled from the route; without one there is nothing
    // to remember against.
    if (!dst)
        return;
    rcu_read_guard rcu;
    tcpm_entry* tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        write_seqlock_bh(&fastopen_seqlock);
        tm->tcpm_fo_mss = mss;
        // An empty cookie means that none was received this time, and the one cached earlier is
        // kept.
        if (cookie->len > 0)
            tm->tcpm_fo_cookie = *cookie;
        // Counts consecutive losses: any call without a loss sets the count back to zero.
        if (syn_lost) {
            tm->tcpm_fo_syn_loss++;
            tm->tcpm_fo_last_loss = jiffies;
        } else {
            tm->tcpm_fo_syn_loss = 0;
        }
        write_sequnlock_bh(&fastopen_seqlock);
    }
}

// A failed allocation is only logged, since connection-side lookups return null without a table
// and TCP then uses its defaults. A failed netlink registration stops the boot.
void tcp_metrics_init(void)
{
    if (tcp_net_metrics_init())
        printk(KERN_ERR "TCP: no memory for the metrics cache\n");
    if (genl_register_family_with_ops(&tcp_metrics_nl_family, tcp_metrics_nl_ops, ARRAY_SIZE(tcp_metrics_nl_ops)) < 0)
        panic("Could not register tcp_metrics generic netlink");
}

}  // extern "C"
