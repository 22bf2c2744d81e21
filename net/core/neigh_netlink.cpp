// The neighbour layer seen from outside: change notifications and dumps on
// routing netlink, and the per-table statistics file.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <drelm/init.h>
#include <drelm/proc_fs.h>
#include <drelm/seq_file.h>
#include <drelm/socket.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/sysctl.h>

namespace {

constexpr int NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_PROBES = 4;

struct ndmsg {
    u8 ndm_family;
    u8 ndm_pad1;
    u16 ndm_pad2;
    s32 ndm_ifindex;
    u16 ndm_state;
    u8 ndm_flags;
    u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12);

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
        if (nla_put_u32(skb, NDA_PROBES, atomic_read(&neigh->probes)) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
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

int neigh_dump_info(sk_buff* skb, netlink_callback* cb)
{
    int family = nlmsg_len(cb->nlh) >= 1 ? *static_cast<const u8*>(nlmsg_data(cb->nlh)) : 0;
    int s_t = cb->args[0];
    for (int t = 0; t < neigh_tables_nr; t++) {
        neigh_table* tbl = neigh_tables_for_dump[t];
        if (t < s_t || (family && tbl->family != family))
            continue;
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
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
                if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                    NLM_F_MULTI) < 0) {
                    rcu_read_unlock_bh();
                    cb->args[0] = t;
                    cb->args[1] = h;
                    cb->args[2] = idx;
                    return skb->len;
                }
            }
        }
        rcu_read_unlock_bh();
        cb->args[1] = h;
        cb->args[2] = idx;
    }
    cb->args[0] = neigh_tables_nr;
    return skb->len;
}

int neigh_stat_seq_show(seq_file* seq, void*)
{
    auto* tbl = static_cast<neigh_table*>(seq->seq_private);
    const neigh_statistics* st = &tbl->stats;
    seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
                    "periodic_gc_runs forced_gc_runs unresolved_discards\n");
    seq_printf(seq, "%08x  %08x %08x %08x  %08x %08x  %08x  %08x %08x  %08x %08x %08x\n",
               atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
               st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs, st->forced_gc_runs,
               st->unres_discards);
    return 0;
}

int neigh_stat_seq_open(inode* i, file* f) { return single_open(f, neigh_stat_seq_show, PDE_DATA(i)); }

const file_operations neigh_stat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_seq_open,
    .release = single_release,
};

struct neigh_sysctl_table {
    ctl_table_header* sysctl_header;
    ctl_table neigh_vars[14];
};

struct neigh_var {
    const char* name;
    size_t offset;
    proc_handler* handler;
};

const neigh_var neigh_vars[] = {
    {"mcast_solicit", offsetof(neigh_parms, mcast_probes), proc_dointvec},
    {"ucast_solicit", offsetof(neigh_parms, ucast_probes), proc_dointvec},
    {"app_solicit", offsetof(neigh_parms, app_probes), proc_dointvec},
    {"retrans_time_ms", offsetof(neigh_parms, retrans_time), proc_dointvec_ms_jiffies},
    {"base_reachable_time_ms", offsetof(neigh_parms, base_reachable_time), proc_dointvec_ms_jiffies},
    {"delay_first_probe_time", offsetof(neigh_parms, delay_probe_time), proc_dointvec_jiffies},
    {"gc_stale_time", offsetof(neigh_parms, gc_staletime), proc_dointvec_jiffies},
    {"unres_qlen_bytes", offsetof(neigh_parms, queue_len_bytes), proc_dointvec},
    {"proxy_qlen", offsetof(neigh_parms, proxy_qlen), proc_dointvec},
    {"anycast_delay", offsetof(neigh_parms, anycast_delay), proc_dointvec_jiffies},
    {"proxy_delay", offsetof(neigh_parms, proxy_delay), proc_dointvec_jiffies},
    {"locktime", offsetof(neigh_parms, locktime), proc_dointvec_jiffies},
};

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
    }
    char path[64];
    snprintf(path, sizeof(path), "net/%s/neigh/%s", p_name, dev ? dev->name : "default");
    t->sysctl_header = register_sysctl(path, t->neigh_vars);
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
    unregister_sysctl_table(t->sysctl_header);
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

int neigh_netlink_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
    return 0;
}

}  // extern "C"

subsys_initcall(neigh_netlink_init);
