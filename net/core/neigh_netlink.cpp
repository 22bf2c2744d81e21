// The neighbour layer seen from outside: change notifications and dumps on
// routing netlink, and the per-table statistics file.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/socket.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysctl.h>
#include <net/rtnl_bridge.h>

namespace {

constexpr int NDA_DST = 1, NDA_CACHEINFO = 3, NDA_PROBES = 4;

struct nda_cacheinfo {
    u32 ndm_confirmed;
    u32 ndm_used;
    u32 ndm_updated;
    u32 ndm_refcnt;
};

size_t neigh_nlmsg_size(void)
{
    return NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(32) + nla_total_size(32) +
           nla_total_size(sizeof(nda_cacheinfo)) + nla_total_size(4);
}

int neigh_fill_info(sk_buff* skb, neighbour* neigh, u32 pid, u32 seq, int type, unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    ndm->ndm_family = neigh->ops->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = neigh->flags;
    ndm->ndm_type = neigh->type;
    ndm->ndm_ifindex = neigh->dev->ifindex;
    if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
        goto nla_put_failure;
    read_lock_bh(&neigh->lock);
    ndm->ndm_state = neigh->nud_state;
    if (neigh->nud_state & NUD_VALID) {
        char haddr[MAX_ADDR_LEN];
        unsigned int seqn;
        do {
            seqn = read_seqbegin(&neigh->ha_lock);
            memcpy(haddr, neigh->ha, neigh->dev->addr_len);
        } while (read_seqretry(&neigh->ha_lock, seqn));
        if (nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, haddr) < 0) {
            read_unlock_bh(&neigh->lock);
            goto nla_put_failure;
        }
    }
    {
        unsigned long now = jiffies;
        nda_cacheinfo ci;
        ci.ndm_used = jiffies_to_clock_t(now - neigh->used);
        ci.ndm_confirmed = jiffies_to_clock_t(now - neigh->confirmed);
        ci.ndm_updated = jiffies_to_clock_t(now - neigh->updated);
        ci.ndm_refcnt = atomic_read(&neigh->refcnt) - 1;
        read_unlock_bh(&neigh->lock);
        if (nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) ||
            nla_put_u32(skb, NDA_PROBES, atomic_read(&neigh->probes)))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return skb->len;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

neigh_table* neigh_tables_for_dump[4];
int neigh_tables_nr;

neigh_table* neigh_table_of(int family)
{
    for (int t = 0; t < neigh_tables_nr; t++)
        if (neigh_tables_for_dump[t]->family == family)
            return neigh_tables_for_dump[t];
    return nullptr;
}

// The parts of a neighbour request both handlers check the same way.
struct neigh_request {
    ndmsg* ndm;
    nlattr* tb[NDA_PROBES + 1];
    net_device* dev;
    neigh_table* tbl;
};

int parse_neigh_request(nlmsghdr* nlh, neigh_request* r)
{
    if (nlmsg_len(nlh) < int(sizeof(ndmsg)))
        return -EINVAL;
    r->ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    int err = nla_parse(r->tb, NDA_PROBES,
                        reinterpret_cast<nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + NLMSG_ALIGN(sizeof(ndmsg))),
                        nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(ndmsg)), nullptr);
    if (err < 0)
        return err;
    if (!r->tb[NDA_DST])
        return -EINVAL;
    r->dev = nullptr;
    if (r->ndm->ndm_ifindex) {
        r->dev = __dev_get_by_index(&init_net, r->ndm->ndm_ifindex);
        if (!r->dev)
            return -ENODEV;
        if (r->tb[NDA_LLADDR] && nla_len(r->tb[NDA_LLADDR]) < r->dev->addr_len)
            return -EINVAL;
    }
    r->tbl = neigh_table_of(r->ndm->ndm_family);
    if (!r->tbl)
        return -EAFNOSUPPORT;
    if (nla_len(r->tb[NDA_DST]) < r->tbl->key_len)
        return -EINVAL;
    return 0;
}

int neigh_add(sk_buff*, nlmsghdr* nlh, void*)
{
    ASSERT_RTNL();
    neigh_request r;
    int err = parse_neigh_request(nlh, &r);
    if (err)
        return err;
    const void* dst = nla_data(r.tb[NDA_DST]);
    const void* lladdr = r.tb[NDA_LLADDR] ? nla_data(r.tb[NDA_LLADDR]) : nullptr;
    if (r.ndm->ndm_flags & NTF_PROXY) {
        pneigh_entry* pn = pneigh_lookup(r.tbl, &init_net, dst, r.dev, 1);
        if (!pn)
            return -ENOBUFS;
        pn->flags = r.ndm->ndm_flags;
        return 0;
    }
    if (!r.dev)
        return -EINVAL;
    int flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
    neighbour* n = neigh_lookup(r.tbl, dst, r.dev);
    if (!n) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        n = __neigh_lookup_errno(r.tbl, dst, r.dev);
        if (IS_ERR(n))
            return PTR_ERR(n);
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(n);
            return -EEXIST;
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~NEIGH_UPDATE_F_OVERRIDE;
    }
    if (r.ndm->ndm_flags & NTF_USE) {
        neigh_event_send(n, nullptr);
        err = 0;
    } else {
        err = neigh_update(n, static_cast<const u8*>(lladdr), r.ndm->ndm_state, flags);
    }
    neigh_release(n);
    return err;
}

int neigh_delete(sk_buff*, nlmsghdr* nlh, void*)
{
    ASSERT_RTNL();
    neigh_request r;
    int err = parse_neigh_request(nlh, &r);
    if (err)
        return err;
    const void* dst = nla_data(r.tb[NDA_DST]);
    if (r.ndm->ndm_flags & NTF_PROXY)
        return pneigh_delete(r.tbl, &init_net, dst, r.dev);
    if (!r.dev)
        return -EINVAL;
    neighbour* n = neigh_lookup(r.tbl, dst, r.dev);
    if (!n)
        return -ENOENT;
    err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

int pneigh_fill_info(sk_buff* skb, const pneigh_entry* pn, const neigh_table* tbl, u32 pid, u32 seq, int type,
                     unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    ndm->ndm_family = tbl->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = pn->flags | NTF_PROXY;
    ndm->ndm_type = 1;
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = 0;
    if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return skb->len;
}

// One table's entries from the saved bucket and position; false when the
// reply is full.
bool neigh_dump_table(neigh_table* tbl, sk_buff* skb, netlink_callback* cb)
{
    int s_h = cb->args[1], s_idx = cb->args[2], idx = 0, h;
    rcu_read_lock_bh();
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    for (h = s_h; h < (1 << nht->hash_shift); h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (neighbour* n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next), idx++) {
            if (idx < s_idx)
                continue;
            if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI) <
                0) {
                rcu_read_unlock_bh();
                cb->args[1] = h;
                cb->args[2] = idx;
                return false;
            }
        }
    }
    rcu_read_unlock_bh();
    cb->args[1] = h;
    cb->args[2] = idx;
    return true;
}

// The same over the sixteen proxy buckets.
bool pneigh_dump_table(neigh_table* tbl, sk_buff* skb, netlink_callback* cb)
{
    int s_h = cb->args[3], s_idx = cb->args[4], idx = 0, h;
    bool done = true;
    read_lock_bh(&tbl->lock);
    for (h = s_h; h < 16; h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (pneigh_entry* pn = tbl->phash_buckets[h]; pn; pn = pn->next, idx++) {
            if (idx < s_idx)
                continue;
            if (pneigh_fill_info(skb, pn, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                 NLM_F_MULTI) < 0) {
                done = false;
                goto out;
            }
        }
    }
out:
    read_unlock_bh(&tbl->lock);
    cb->args[3] = h;
    cb->args[4] = idx;
    return done;
}

int neigh_dump_info(sk_buff* skb, netlink_callback* cb)
{
    int family = nlmsg_len(cb->nlh) >= 1 ? *static_cast<const u8*>(nlmsg_data(cb->nlh)) : 0;
    // Only a full header asking for exactly the proxy flag lists proxies.
    bool proxy = nlmsg_len(cb->nlh) >= int(sizeof(ndmsg)) &&
                 static_cast<const ndmsg*>(nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY;
    int s_t = cb->args[0];
    int t;
    for (t = 0; t < neigh_tables_nr; t++) {
        neigh_table* tbl = neigh_tables_for_dump[t];
        if (t < s_t || (family && tbl->family != family))
            continue;
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        if (!(proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb)))
            break;
    }
    cb->args[0] = t;
    return skb->len;
}

int neigh_stat_seq_show(seq_file* seq, void*)
{
    auto* tbl = static_cast<neigh_table*>(seq->seq_private);
    seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
                    "periodic_gc_runs forced_gc_runs unresolved_discards\n");
    int cpu;
    for_each_possible_cpu(cpu) {
        const neigh_statistics* st = per_cpu_ptr(tbl->stats, cpu);
        seq_printf(seq, "%08x  %08x %08x %08x  %08x %08x  %08x  %08x %08x  %08x %08x %08x\n",
                   atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
                   st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
                   st->forced_gc_runs, st->unres_discards);
    }
    return 0;
}

int neigh_stat_seq_open(inode* i, file* f) { return single_open(f, neigh_stat_seq_show, PDE_DATA(i)); }

const file_operations neigh_stat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_seq_open,
    .release = single_release,
};

// One entry per field of a parameter set; the default set adds the
// table's own collection settings.
constexpr int NEIGH_VAR_DEV_COUNT = 15, NEIGH_VAR_COUNT = 19;

struct neigh_sysctl_table {
    ctl_table_header* sysctl_header;
    ctl_table neigh_vars[NEIGH_VAR_COUNT + 1];
};

int neigh_zero = 0;
// The largest packet count whose bytes still fit an int.
int unres_qlen_max = 0x7fffffff / SKB_TRUESIZE(1514);

// The queue length counted in full-size frames, kept in bytes.
int proc_unres_qlen(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int size = *static_cast<int*>(ctl->data) / SKB_TRUESIZE(1514);
    ctl_table tmp = *ctl;
    tmp.data = &size;
    tmp.extra1 = &neigh_zero;
    tmp.extra2 = &unres_qlen_max;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret)
        *static_cast<int*>(ctl->data) = size * SKB_TRUESIZE(1514);
    return ret;
}

struct neigh_var {
    const char* name;
    size_t offset;
    proc_handler* handler;
    bool at_least_zero;
};

const neigh_var neigh_vars[NEIGH_VAR_DEV_COUNT] = {
    {"mcast_solicit", offsetof(neigh_parms, mcast_probes), proc_dointvec, false},
    {"ucast_solicit", offsetof(neigh_parms, ucast_probes), proc_dointvec, false},
    {"app_solicit", offsetof(neigh_parms, app_probes), proc_dointvec, false},
    {"retrans_time", offsetof(neigh_parms, retrans_time), proc_dointvec_userhz_jiffies, false},
    {"base_reachable_time", offsetof(neigh_parms, base_reachable_time), proc_dointvec_jiffies, false},
    {"delay_first_probe_time", offsetof(neigh_parms, delay_probe_time), proc_dointvec_jiffies, false},
    {"gc_stale_time", offsetof(neigh_parms, gc_staletime), proc_dointvec_jiffies, false},
    {"unres_qlen", offsetof(neigh_parms, queue_len_bytes), proc_unres_qlen, false},
    {"unres_qlen_bytes", offsetof(neigh_parms, queue_len_bytes), proc_dointvec_minmax, true},
    {"proxy_qlen", offsetof(neigh_parms, proxy_qlen), proc_dointvec, false},
    {"anycast_delay", offsetof(neigh_parms, anycast_delay), proc_dointvec_userhz_jiffies, false},
    {"proxy_delay", offsetof(neigh_parms, proxy_delay), proc_dointvec_userhz_jiffies, false},
    {"locktime", offsetof(neigh_parms, locktime), proc_dointvec_userhz_jiffies, false},
    {"retrans_time_ms", offsetof(neigh_parms, retrans_time), proc_dointvec_ms_jiffies, false},
    {"base_reachable_time_ms", offsetof(neigh_parms, base_reachable_time), proc_dointvec_ms_jiffies, false},
};

// Neighbour tables on routing netlink: their thresholds, configuration,
// statistics and parameter sets, read and tuned.
constexpr int NDTA_NAME = 1, NDTA_THRESH1 = 2, NDTA_THRESH2 = 3, NDTA_THRESH3 = 4, NDTA_CONFIG = 5, NDTA_PARMS = 6,
              NDTA_STATS = 7, NDTA_GC_INTERVAL = 8, NDTA_MAX = 8;
enum {
    NDTPA_IFINDEX = 1,
    NDTPA_REFCNT,
    NDTPA_REACHABLE_TIME,
    NDTPA_BASE_REACHABLE_TIME,
    NDTPA_RETRANS_TIME,
    NDTPA_GC_STALETIME,
    NDTPA_DELAY_PROBE_TIME,
    NDTPA_QUEUE_LEN,
    NDTPA_APP_PROBES,
    NDTPA_UCAST_PROBES,
    NDTPA_MCAST_PROBES,
    NDTPA_ANYCAST_DELAY,
    NDTPA_PROXY_DELAY,
    NDTPA_PROXY_QLEN,
    NDTPA_LOCKTIME,
    NDTPA_QUEUE_LENBYTES,
    NDTPA_MAX = NDTPA_QUEUE_LENBYTES,
};
// The memory a full-size Ethernet frame takes in a packet buffer: the unit
// of the queue length counted in packets.
constexpr u32 FRAME_TRUESIZE = SKB_TRUESIZE(1514);

struct ndtmsg {
    u8 ndtm_family;
    u8 ndtm_pad1;
    u16 ndtm_pad2;
};
static_assert(sizeof(ndtmsg) == 4);

struct ndt_config {
    u16 ndtc_key_len;
    u16 ndtc_entry_size;
    u32 ndtc_entries;
    u32 ndtc_last_flush;
    u32 ndtc_last_rand;
    u32 ndtc_hash_rnd;
    u32 ndtc_hash_mask;
    u32 ndtc_hash_chain_gc;
    u32 ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

struct ndt_stats {
    u64 ndts_allocs;
    u64 ndts_destroys;
    u64 ndts_hash_grows;
    u64 ndts_res_failed;
    u64 ndts_lookups;
    u64 ndts_hits;
    u64 ndts_rcv_probes_mcast;
    u64 ndts_rcv_probes_ucast;
    u64 ndts_periodic_gc_runs;
    u64 ndts_forced_gc_runs;
};
static_assert(sizeof(ndt_stats) == 80);

const nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    {},
    {NLA_STRING, 0},  // name
    {NLA_U32, 0},     // thresholds
    {NLA_U32, 0},
    {NLA_U32, 0},
    {},               // config
    {NLA_NESTED, 0},  // parameters
    {},               // stats
    {NLA_U64, 0},     // gc interval
};

const nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    {},
    {NLA_U32, 0},  // interface index
    {},            // reference count
    {},            // reachable time
    {NLA_U64, 0},  // base reachable time
    {NLA_U64, 0},  // retrans time
    {NLA_U64, 0},  // gc stale time
    {NLA_U64, 0},  // delay probe time
    {NLA_U32, 0},  // queue length in packets
    {NLA_U32, 0},  // app probes
    {NLA_U32, 0},  // ucast probes
    {NLA_U32, 0},  // mcast probes
    {NLA_U64, 0},  // anycast delay
    {NLA_U64, 0},  // proxy delay
    {NLA_U32, 0},  // proxy qlen
    {NLA_U64, 0},  // locktime
    {},            // queue length in bytes
};

int nla_put_msecs(sk_buff* skb, int type, unsigned long j) { return nla_put_u64(skb, type, jiffies_to_msecs(j)); }
unsigned long nla_get_msecs(const nlattr* nla) { return msecs_to_jiffies((unsigned int)nla_get_u64(nla)); }

int neightbl_fill_parms(sk_buff* skb, const neigh_parms* parms)
{
    nlattr* nest = nla_nest_start(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, parms->dev->ifindex)) ||
        nla_put_u32(skb, NDTPA_REFCNT, atomic_read(&parms->refcnt)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, parms->queue_len_bytes) ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN, parms->queue_len_bytes / FRAME_TRUESIZE) ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, parms->proxy_qlen) ||
        nla_put_u32(skb, NDTPA_APP_PROBES, parms->app_probes) ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, parms->ucast_probes) ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, parms->mcast_probes) ||
        nla_put_msecs(skb, NDTPA_REACHABLE_TIME, parms->reachable_time) ||
        nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, parms->base_reachable_time) ||
        nla_put_msecs(skb, NDTPA_GC_STALETIME, parms->gc_staletime) ||
        nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, parms->delay_probe_time) ||
        nla_put_msecs(skb, NDTPA_RETRANS_TIME, parms->retrans_time) ||
        nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, parms->anycast_delay) ||
        nla_put_msecs(skb, NDTPA_PROXY_DELAY, parms->proxy_delay) ||
        nla_put_msecs(skb, NDTPA_LOCKTIME, parms->locktime)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    return nla_nest_end(skb, nest);
}

int neightbl_fill_info(sk_buff* skb, neigh_table* tbl, u32 pid, u32 seq, int type, int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndtm = static_cast<ndtmsg*>(nlmsg_data(nlh));
    read_lock_bh(&tbl->lock);
    ndtm->ndtm_family = tbl->family;
    ndtm->ndtm_pad1 = 0;
    ndtm->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) || nla_put_msecs(skb, NDTA_GC_INTERVAL, tbl->gc_interval) ||
        nla_put_u32(skb, NDTA_THRESH1, tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, tbl->gc_thresh2) ||
        nla_put_u32(skb, NDTA_THRESH3, tbl->gc_thresh3))
        goto nla_put_failure;
    {
        unsigned long now = jiffies;
        ndt_config ndc = {};
        ndc.ndtc_key_len = tbl->key_len;
        ndc.ndtc_entry_size = tbl->entry_size;
        ndc.ndtc_entries = atomic_read(&tbl->entries);
        ndc.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
        ndc.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand);
        ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
        rcu_read_lock_bh();
        neigh_hash_table* nht = rcu_dereference(tbl->nht);
        ndc.ndtc_hash_rnd = nht->hash_rnd[0];
        ndc.ndtc_hash_mask = (1u << nht->hash_shift) - 1;
        rcu_read_unlock_bh();
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
            goto nla_put_failure;
    }
    {
        ndt_stats ndst = {};
        int cpu;
        for_each_possible_cpu(cpu) {
            const neigh_statistics* st = per_cpu_ptr(tbl->stats, cpu);
            ndst.ndts_allocs += st->allocs;
            ndst.ndts_destroys += st->destroys;
            ndst.ndts_hash_grows += st->hash_grows;
            ndst.ndts_res_failed += st->res_failed;
            ndst.ndts_lookups += st->lookups;
            ndst.ndts_hits += st->hits;
            ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
            ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
            ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
            ndst.ndts_forced_gc_runs += st->forced_gc_runs;
        }
        if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst))
            goto nla_put_failure;
    }
    if (neightbl_fill_parms(skb, &tbl->parms) < 0)
        goto nla_put_failure;
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return skb->len;
nla_put_failure:
    read_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int neightbl_fill_param_info(sk_buff* skb, neigh_table* tbl, const neigh_parms* parms, u32 pid, u32 seq, int type,
                             int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndtm = static_cast<ndtmsg*>(nlmsg_data(nlh));
    read_lock_bh(&tbl->lock);
    ndtm->ndtm_family = tbl->family;
    ndtm->ndtm_pad1 = 0;
    ndtm->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        read_unlock_bh(&tbl->lock);
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return skb->len;
}

neigh_parms* lookup_neigh_parms(neigh_table* tbl, int ifindex)
{
    for (neigh_parms* p = &tbl->parms; p; p = p->next)
        if ((p->dev && p->dev->ifindex == ifindex) || (!p->dev && !ifindex))
            return p;
    return nullptr;
}

int neightbl_set(sk_buff*, nlmsghdr* nlh, void*)
{
    nlattr* tb[NDTA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(ndtmsg))
        return -EINVAL;
    int err = nla_parse(tb, NDTA_MAX,
                        reinterpret_cast<nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + NLMSG_ALIGN(sizeof(ndtmsg))),
                        nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(ndtmsg)), nl_neightbl_policy);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    auto* ndtm = static_cast<ndtmsg*>(nlmsg_data(nlh));
    neigh_table* tbl = nullptr;
    for (int t = 0; t < neigh_tables_nr && !tbl; t++) {
        neigh_table* c = neigh_tables_for_dump[t];
        if ((!ndtm->ndtm_family || c->family == ndtm->ndtm_family) && nla_strcmp(tb[NDTA_NAME], c->id) == 0)
            tbl = c;
    }
    if (!tbl)
        return -ENOENT;

    write_lock_bh(&tbl->lock);
    if (tb[NDTA_PARMS]) {
        nlattr* tbp[NDTPA_MAX + 1];
        err = nla_parse_nested(tbp, NDTPA_MAX, tb[NDTA_PARMS], nl_ntbl_parm_policy);
        if (err < 0)
            goto out;
        int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
        neigh_parms* p = lookup_neigh_parms(tbl, ifindex);
        if (!p) {
            err = -ENOENT;
            goto out;
        }
        for (int i = 1; i <= NDTPA_MAX; i++) {
            if (!tbp[i])
                continue;
            switch (i) {
            case NDTPA_QUEUE_LEN:
                p->queue_len_bytes = nla_get_u32(tbp[i]) * FRAME_TRUESIZE;
                break;
            case NDTPA_QUEUE_LENBYTES:
                p->queue_len_bytes = nla_get_u32(tbp[i]);
                break;
            case NDTPA_PROXY_QLEN:
                p->proxy_qlen = nla_get_u32(tbp[i]);
                break;
            case NDTPA_APP_PROBES:
                p->app_probes = nla_get_u32(tbp[i]);
                break;
            case NDTPA_UCAST_PROBES:
                p->ucast_probes = nla_get_u32(tbp[i]);
                break;
            case NDTPA_MCAST_PROBES:
                p->mcast_probes = nla_get_u32(tbp[i]);
                break;
            case NDTPA_BASE_REACHABLE_TIME:
                p->base_reachable_time = nla_get_msecs(tbp[i]);
                break;
            case NDTPA_GC_STALETIME:
                p->gc_staletime = nla_get_msecs(tbp[i]);
                break;
            case NDTPA_DELAY_PROBE_TIME:
                p->delay_probe_time = nla_get_msecs(tbp[i]);
                break;
            case NDTPA_RETRANS_TIME:
                p->retrans_time = nla_get_msecs(tbp[i]);
                break;
            case NDTPA_ANYCAST_DELAY:
                p->anycast_delay = nla_get_msecs(tbp[i]);
                break;
            case NDTPA_PROXY_DELAY:
                p->proxy_delay = nla_get_msecs(tbp[i]);
                break;
            case NDTPA_LOCKTIME:
                p->locktime = nla_get_msecs(tbp[i]);
                break;
            }
        }
    }
    if (tb[NDTA_THRESH1])
        tbl->gc_thresh1 = nla_get_u32(tb[NDTA_THRESH1]);
    if (tb[NDTA_THRESH2])
        tbl->gc_thresh2 = nla_get_u32(tb[NDTA_THRESH2]);
    if (tb[NDTA_THRESH3])
        tbl->gc_thresh3 = nla_get_u32(tb[NDTA_THRESH3]);
    if (tb[NDTA_GC_INTERVAL])
        tbl->gc_interval = nla_get_msecs(tb[NDTA_GC_INTERVAL]);
    err = 0;
out:
    write_unlock_bh(&tbl->lock);
    return err;
}

int neightbl_dump_info(sk_buff* skb, netlink_callback* cb)
{
    int family = nlmsg_len(cb->nlh) >= 1 ? *static_cast<const u8*>(nlmsg_data(cb->nlh)) : 0;
    int tbl_skip = cb->args[0], neigh_skip = cb->args[1];
    int tidx, nidx = 0;
    u32 pid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    for (tidx = 0; tidx < neigh_tables_nr; tidx++) {
        neigh_table* tbl = neigh_tables_for_dump[tidx];
        if (tidx < tbl_skip || (family && tbl->family != family))
            continue;
        if (tidx > tbl_skip)
            neigh_skip = 0;
        // A table whose own message did not fit starts over with it.
        nidx = 0;
        if (neightbl_fill_info(skb, tbl, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
            goto out;
        for (neigh_parms* p = tbl->parms.next; p; p = p->next, nidx++) {
            if (nidx < neigh_skip)
                continue;
            if (neightbl_fill_param_info(skb, tbl, p, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
                goto out;
        }
        neigh_skip = 0;
    }
out:
    cb->args[0] = tidx;
    cb->args[1] = nidx;
    return skb->len;
}

}  // namespace

extern "C" {

int neigh_sysctl_register(net_device* dev, neigh_parms* p, const char* p_name)
{
    auto* t = static_cast<neigh_sysctl_table*>(kzalloc(sizeof(neigh_sysctl_table), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    int k = 0;
    for (const neigh_var& v : neigh_vars) {
        ctl_table& e = t->neigh_vars[k++];
        e.procname = v.name;
        e.data = reinterpret_cast<char*>(p) + v.offset;
        e.maxlen = sizeof(int);
        e.mode = 0644;
        e.proc_handler = v.handler;
        if (v.at_least_zero)
            e.extra1 = &neigh_zero;
    }
    if (!dev) {
        // The collection settings belong to the table, shown with its
        // default set only.
        neigh_table* tbl = p->tbl;
        const struct {
            const char* name;
            int* data;
            proc_handler* handler;
        } gc_vars[] = {
            {"gc_interval", &tbl->gc_interval, proc_dointvec_jiffies},
            {"gc_thresh1", &tbl->gc_thresh1, proc_dointvec},
            {"gc_thresh2", &tbl->gc_thresh2, proc_dointvec},
            {"gc_thresh3", &tbl->gc_thresh3, proc_dointvec},
        };
        for (const auto& v : gc_vars) {
            ctl_table& e = t->neigh_vars[k++];
            e.procname = v.name;
            e.data = v.data;
            e.maxlen = sizeof(int);
            e.mode = 0644;
            e.proc_handler = v.handler;
        }
    }
    char path[64];
    snprintf(path, sizeof(path), "net/%s/neigh/%s", p_name, dev ? dev->name : "default");
    t->sysctl_header = register_net_sysctl(dev ? dev_net(dev) : &init_net, path, t->neigh_vars);
    if (!t->sysctl_header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_table = t;
    return 0;
}

void neigh_sysctl_unregister(neigh_parms* p)
{
    auto* t = static_cast<neigh_sysctl_table*>(p->sysctl_table);
    if (!t)
        return;
    p->sysctl_table = nullptr;
    unregister_net_sysctl_table(t->sysctl_header);
    kfree(t);
}


void neigh_notify_change(neighbour* n, int type, int flags)
{
    net* nt = &init_net;
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = neigh_fill_info(skb, n, 0, 0, type, flags);
    if (err < 0) {
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, nt, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(nt, RTNLGRP_NEIGH, err);
}

int neigh_stat_proc_create(neigh_table* tbl)
{
    if (neigh_tables_nr < 4)
        neigh_tables_for_dump[neigh_tables_nr++] = tbl;
    if (!init_net.proc_net_stat)
        return 0;
    return proc_create_data(tbl->id, S_IRUGO, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl) ? 0 : -ENOMEM;
}

void neigh_stat_proc_remove(neigh_table* tbl)
{
    for (int t = 0; t < neigh_tables_nr; t++) {
        if (neigh_tables_for_dump[t] == tbl) {
            neigh_tables_for_dump[t] = neigh_tables_for_dump[--neigh_tables_nr];
            break;
        }
    }
    if (init_net.proc_net_stat)
        remove_proc_entry(tbl->id, init_net.proc_net_stat);
}

// The walk is restarted from the first entry on every start, so the state
// kept between calls is only where the current entry lies.
namespace {

neigh_seq_state* seq_state(seq_file* seq) { return static_cast<neigh_seq_state*>(seq->seq_private); }

bool neigh_seq_wanted(const neigh_seq_state* state, const neighbour* n)
{
    return !(state->flags & NEIGH_SEQ_SKIP_NOARP) || (n->nud_state & ~NUD_NOARP);
}

neighbour* neigh_from_bucket(neigh_seq_state* state, neighbour* n)
{
    neigh_hash_table* nht = state->nht;
    for (;;) {
        for (; n; n = rcu_dereference(n->next))
            if (neigh_seq_wanted(state, n))
                return n;
        if (++state->bucket >= (1u << nht->hash_shift))
            return nullptr;
        n = rcu_dereference(nht->hash_buckets[state->bucket]);
    }
}

neighbour* neigh_get_first(neigh_seq_state* state)
{
    state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    state->bucket = 0;
    return neigh_from_bucket(state, rcu_dereference(state->nht->hash_buckets[0]));
}

pneigh_entry* pneigh_from_bucket(neigh_seq_state* state, pneigh_entry* pn)
{
    while (!pn && state->bucket < PNEIGH_HASHMASK)
        pn = state->tbl->phash_buckets[++state->bucket];
    return pn;
}

// The proxy entries are read under the table lock, held from here until stop.
pneigh_entry* pneigh_get_first(neigh_seq_state* state)
{
    if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        read_lock(&state->tbl->lock);
        state->flags |= NEIGH_SEQ_IS_PNEIGH;
    }
    state->bucket = 0;
    return pneigh_from_bucket(state, state->tbl->phash_buckets[0]);
}

void* neigh_seq_advance(neigh_seq_state* state, void* v)
{
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
        return pneigh_from_bucket(state, static_cast<pneigh_entry*>(v)->next);
    neighbour* n = neigh_from_bucket(state, rcu_dereference(static_cast<neighbour*>(v)->next));
    if (n || (state->flags & NEIGH_SEQ_NEIGH_ONLY))
        return n;
    return pneigh_get_first(state);
}

void* neigh_seq_first(neigh_seq_state* state)
{
    if (neighbour* n = neigh_get_first(state))
        return n;
    if (state->flags & NEIGH_SEQ_NEIGH_ONLY)
        return nullptr;
    return pneigh_get_first(state);
}

}  // namespace

void* neigh_seq_start(seq_file* seq, loff_t* pos, neigh_table* tbl, unsigned int neigh_seq_flags)
{
    neigh_seq_state* state = seq_state(seq);
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
    rcu_read_lock_bh();
    state->nht = rcu_dereference(tbl->nht);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    void* v = neigh_seq_first(state);
    for (loff_t i = 1; v && i < *pos; i++)
        v = neigh_seq_advance(state, v);
    return v;
}

void* neigh_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    neigh_seq_state* state = seq_state(seq);
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return neigh_seq_first(state);
    return neigh_seq_advance(state, v);
}

void neigh_seq_stop(seq_file* seq, void*)
{
    neigh_seq_state* state = seq_state(seq);
    if (state->flags & NEIGH_SEQ_IS_PNEIGH) {
        read_unlock(&state->tbl->lock);
        state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    }
    rcu_read_unlock_bh();
}

static int neigh_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
    return 0;
}

}  // extern "C"

subsys_initcall(neigh_init);
