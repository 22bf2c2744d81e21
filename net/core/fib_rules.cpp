// Policy routing rules, for every address family: the ordered rule lists,
// the common selectors (interfaces by name, mark), goto and no-op, the
// routing netlink messages that add, delete and dump rules, and the
// binding of rules to interfaces as devices come and go.
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/netdevice.h>
#include <drelm/notifier.h>
#include <drelm/rculist.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

constexpr int FIB_RULE_MSG_MIN = NLMSG_HDRLEN + sizeof(fib_rule_hdr);

fib_rules_ops* lookup_rules_ops(net* n, int family)
{
    fib_rules_ops* ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &n->rules_ops, list) {
        if (ops->family == family) {
            rcu_read_unlock();
            return ops;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

void fib_rule_free_rcu(rcu_head* head) { kfree(container_of(head, fib_rule, rcu)); }
void fib_rules_ops_free_rcu(rcu_head* head) { kfree(container_of(head, fib_rules_ops, rcu)); }

void flush_route_cache(fib_rules_ops* ops)
{
    if (ops->flush_cache)
        ops->flush_cache(ops);
}

bool fib_rule_match(fib_rule* rule, fib_rules_ops* ops, const flowi4* fl, int flags)
{
    bool ret = false;
    if (rule->iifindex && rule->iifindex != fl->flowi4_iif)
        goto out;
    if (rule->oifindex && rule->oifindex != fl->flowi4_oif)
        goto out;
    if ((rule->mark ^ fl->flowi4_mark) & rule->mark_mask)
        goto out;
    ret = ops->match(rule, fl, flags);
out:
    return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

size_t fib_rule_nlmsg_size(fib_rules_ops* ops, fib_rule* rule)
{
    size_t payload = 100;
    if (ops->nlmsg_payload)
        payload += (ops->nlmsg_payload(rule) + 3) & ~size_t(3);
    return payload;
}

int fib_nl_fill_rule(sk_buff* skb, fib_rule* rule, u32 pid, u32 seq, int type, int flags, fib_rules_ops* ops)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_hdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(nlh));
    frh->family = ops->family;
    frh->table = rule->table & 0xff;
    if (nla_put_u32(skb, FRA_TABLE, rule->table))
        goto nla_put_failure;
    frh->res1 = 0;
    frh->res2 = 0;
    frh->action = rule->action;
    frh->flags = rule->flags;
    if (rule->action == FR_ACT_GOTO && !rule->ctarget)
        frh->flags |= FIB_RULE_UNRESOLVED;
    if (rule->iifname[0]) {
        if (nla_put_string(skb, FRA_IIFNAME, rule->iifname))
            goto nla_put_failure;
        if (rule->iifindex == -1)
            frh->flags |= FIB_RULE_IIF_DETACHED;
    }
    if (rule->oifname[0]) {
        if (nla_put_string(skb, FRA_OIFNAME, rule->oifname))
            goto nla_put_failure;
        if (rule->oifindex == -1)
            frh->flags |= FIB_RULE_OIF_DETACHED;
    }
    if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
        (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
        ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
        (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)))
        goto nla_put_failure;
    if (ops->fill(rule, skb, frh) < 0)
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void notify_rule_change(int event, fib_rule* rule, fib_rules_ops* ops, nlmsghdr* nlh, u32 pid)
{
    net* n = ops->fro_net;
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
    if (!skb)
        goto errout;
    err = fib_nl_fill_rule(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, n, pid, ops->nlgroup, nlh, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(n, ops->nlgroup, err);
}

// Checks the address attributes a nonzero prefix length asks for.
int validate_rulemsg(fib_rule_hdr* frh, nlattr** tb, fib_rules_ops* ops)
{
    if (frh->src_len)
        if (!tb[FRA_SRC] || frh->src_len > (ops->addr_size * 8) || nla_len(tb[FRA_SRC]) != ops->addr_size)
            return -EINVAL;
    if (frh->dst_len)
        if (!tb[FRA_DST] || frh->dst_len > (ops->addr_size * 8) || nla_len(tb[FRA_DST]) != ops->addr_size)
            return -EINVAL;
    return 0;
}

int parse_rulemsg(nlmsghdr* nlh, fib_rules_ops* ops, nlattr** tb)
{
    int err = nla_parse(tb, FRA_MAX,
                        reinterpret_cast<nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + NLMSG_ALIGN(sizeof(fib_rule_hdr))),
                        nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(fib_rule_hdr)), ops->policy);
    if (err < 0)
        return err;
    return validate_rulemsg(static_cast<fib_rule_hdr*>(nlmsg_data(nlh)), tb, ops);
}

int bind_ifname(const nlattr* a, char* name, int* index, net* n)
{
    nla_strlcpy(name, a, 16);
    *index = -1;
    if (net_device* dev = __dev_get_by_name(n, name))
        *index = dev->ifindex;
    return 0;
}

int fib_nl_newrule(sk_buff* skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(skb->sk);
    nlattr* tb[FRA_MAX + 1];
    if (nlh->nlmsg_len < u32(FIB_RULE_MSG_MIN))
        return -EINVAL;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(nlh));
    fib_rules_ops* ops = lookup_rules_ops(n, frh->family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = parse_rulemsg(nlh, ops, tb);
    if (err < 0)
        return err;

    auto* rule = static_cast<fib_rule*>(kzalloc(ops->rule_size, GFP_KERNEL));
    if (!rule)
        return -ENOMEM;
    rule->fr_net = n;
    if (tb[FRA_PRIORITY])
        rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
    if (tb[FRA_IIFNAME])
        bind_ifname(tb[FRA_IIFNAME], rule->iifname, &rule->iifindex, n);
    if (tb[FRA_OIFNAME])
        bind_ifname(tb[FRA_OIFNAME], rule->oifname, &rule->oifindex, n);
    if (tb[FRA_FWMARK]) {
        rule->mark = nla_get_u32(tb[FRA_FWMARK]);
        if (rule->mark)
            rule->mark_mask = 0xFFFFFFFF;
    }
    if (tb[FRA_FWMASK])
        rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
    rule->action = frh->action;
    rule->flags = frh->flags;
    rule->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
    if (!tb[FRA_PRIORITY] && ops->default_pref)
        rule->pref = ops->default_pref(ops);

    fib_rule *r, *last = nullptr;
    bool unresolved = false;
    err = -EINVAL;
    if (tb[FRA_GOTO]) {
        if (rule->action != FR_ACT_GOTO)
            goto errout_free;
        rule->target = nla_get_u32(tb[FRA_GOTO]);
        // Backward jumps and jumps to itself could loop.
        if (rule->target <= rule->pref)
            goto errout_free;
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->pref == rule->target) {
                rule->ctarget = r;
                break;
            }
        }
        if (!rule->ctarget)
            unresolved = true;
    } else if (rule->action == FR_ACT_GOTO) {
        goto errout_free;
    }

    err = ops->configure(rule, skb, frh, tb);
    if (err < 0)
        goto errout_free;

    list_for_each_entry(r, &ops->rules_list, list) {
        if (r->pref > rule->pref)
            break;
        last = r;
    }
    fib_rule_get(rule);
    if (last)
        list_add_rcu(&rule->list, &last->list);
    else
        list_add_rcu(&rule->list, &ops->rules_list);

    if (ops->unresolved_rules) {
        // Gotos waiting for this preference now have their target.
        list_for_each_entry(r, &ops->rules_list, list) {
            if (r->action == FR_ACT_GOTO && !r->ctarget && r->target == rule->pref) {
                rcu_assign_pointer(r->ctarget, rule);
                if (--ops->unresolved_rules == 0)
                    break;
            }
        }
    }
    if (rule->action == FR_ACT_GOTO)
        ops->nr_goto_rules++;
    if (unresolved)
        ops->unresolved_rules++;

    notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    flush_route_cache(ops);
    return 0;

errout_free:
    kfree(rule);
    return err;
}

int fib_nl_delrule(sk_buff* skb, nlmsghdr* nlh, void*)
{
    net* n = sock_net(skb->sk);
    nlattr* tb[FRA_MAX + 1];
    if (nlh->nlmsg_len < u32(FIB_RULE_MSG_MIN))
        return -EINVAL;
    auto* frh = static_cast<fib_rule_hdr*>(nlmsg_data(nlh));
    fib_rules_ops* ops = lookup_rules_ops(n, frh->family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = parse_rulemsg(nlh, ops, tb);
    if (err < 0)
        return err;

    fib_rule* rule;
    list_for_each_entry(rule, &ops->rules_list, list) {
        if (frh->action && frh->action != rule->action)
            continue;
        if (frh->table && (tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table) != rule->table)
            continue;
        if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
            continue;
        if (tb[FRA_IIFNAME] && nla_strcmp(tb[FRA_IIFNAME], rule->iifname))
            continue;
        if (tb[FRA_OIFNAME] && nla_strcmp(tb[FRA_OIFNAME], rule->oifname))
            continue;
        if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
            continue;
        if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
            continue;
        if (!ops->compare(rule, frh, tb))
            continue;
        if (rule->flags & FIB_RULE_PERMANENT)
            return -EPERM;

        list_del_rcu(&rule->list);
        if (rule->action == FR_ACT_GOTO) {
            ops->nr_goto_rules--;
            if (!rule->ctarget)
                ops->unresolved_rules--;
        }
        // Gotos that jumped here wait for a new target.
        if (ops->nr_goto_rules > 0) {
            fib_rule* r;
            list_for_each_entry(r, &ops->rules_list, list) {
                if (r->ctarget == rule) {
                    rcu_assign_pointer(r->ctarget, nullptr);
                    ops->unresolved_rules++;
                }
            }
        }
        notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
        if (ops->del)
            ops->del(rule);
        fib_rule_put(rule);
        flush_route_cache(ops);
        return 0;
    }
    return -ENOENT;
}

int dump_rules(sk_buff* skb, netlink_callback* cb, fib_rules_ops* ops)
{
    int idx = 0, err = 0;
    fib_rule* rule;
    rcu_read_lock();
    list_for_each_entry_rcu(rule, &ops->rules_list, list) {
        if (idx < cb->args[1])
            goto skip;
        if (fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE, NLM_F_MULTI,
                             ops) < 0) {
            err = -1;
            break;
        }
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[1] = idx;
    return err;
}

int fib_nl_dumprule(sk_buff* skb, netlink_callback* cb)
{
    net* n = sock_net(skb->sk);
    int family = nlmsg_len(cb->nlh) >= 1 ? static_cast<fib_rule_hdr*>(nlmsg_data(cb->nlh))->family : 0;
    if (family != 0) {
        fib_rules_ops* ops = lookup_rules_ops(n, family);
        if (!ops)
            return -EAFNOSUPPORT;
        dump_rules(skb, cb, ops);
        return skb->len;
    }
    int idx = 0;
    fib_rules_ops* ops;
    rcu_read_lock();
    list_for_each_entry_rcu(ops, &n->rules_ops, list) {
        if (idx < cb->args[0])
            goto skip;
        if (dump_rules(skb, cb, ops) < 0)
            break;
        cb->args[1] = 0;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return skb->len;
}

void attach_rules(list_head* rules, net_device* dev)
{
    fib_rule* rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == -1 && strcmp(dev->name, rule->iifname) == 0)
            rule->iifindex = dev->ifindex;
        if (rule->oifindex == -1 && strcmp(dev->name, rule->oifname) == 0)
            rule->oifindex = dev->ifindex;
    }
}

void detach_rules(list_head* rules, net_device* dev)
{
    fib_rule* rule;
    list_for_each_entry(rule, rules, list) {
        if (rule->iifindex == dev->ifindex)
            rule->iifindex = -1;
        if (rule->oifindex == dev->ifindex)
            rule->oifindex = -1;
    }
}

int fib_rules_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* dev = static_cast<net_device*>(ptr);
    net* n = dev_net(dev);
    fib_rules_ops* ops;
    ASSERT_RTNL();
    switch (event) {
    case NETDEV_EVENT_REGISTER:
        list_for_each_entry(ops, &n->rules_ops, list) attach_rules(&ops->rules_list, dev);
        break;
    case NETDEV_EVENT_UNREGISTER:
        list_for_each_entry(ops, &n->rules_ops, list) detach_rules(&ops->rules_list, dev);
        break;
    }
    return NOTIFY_DONE;
}

notifier_block fib_rules_notifier = {fib_rules_event, nullptr, 0};

}  // namespace

extern "C" {

void fib_rule_put(fib_rule* rule)
{
    if (atomic_dec_and_test(&rule->refcnt))
        call_rcu(&rule->rcu, fib_rule_free_rcu);
}

fib_rules_ops* fib_rules_register(const fib_rules_ops* tmpl, net* n)
{
    if (tmpl->rule_size < int(sizeof(fib_rule)) || !tmpl->match || !tmpl->configure || !tmpl->compare ||
        !tmpl->fill || !tmpl->action)
        return static_cast<fib_rules_ops*>(ERR_PTR(-EINVAL));
    auto* ops = static_cast<fib_rules_ops*>(kmalloc(sizeof(fib_rules_ops), GFP_KERNEL));
    if (!ops)
        return static_cast<fib_rules_ops*>(ERR_PTR(-ENOMEM));
    *ops = *tmpl;
    INIT_LIST_HEAD(&ops->rules_list);
    ops->fro_net = n;
    ops->unresolved_rules = 0;
    ops->nr_goto_rules = 0;

    spin_lock(&n->rules_mod_lock);
    fib_rules_ops* o;
    list_for_each_entry(o, &n->rules_ops, list) {
        if (o->family == ops->family) {
            spin_unlock(&n->rules_mod_lock);
            kfree(ops);
            return static_cast<fib_rules_ops*>(ERR_PTR(-EEXIST));
        }
    }
    list_add_tail_rcu(&ops->list, &n->rules_ops);
    spin_unlock(&n->rules_mod_lock);
    return ops;
}

void fib_rules_unregister(fib_rules_ops* ops)
{
    net* n = ops->fro_net;
    spin_lock(&n->rules_mod_lock);
    list_del_rcu(&ops->list);
    list_head *p, *tmp;
    list_for_each_safe(p, tmp, &ops->rules_list) {
        fib_rule* rule = list_entry(p, fib_rule, list);
        list_del_rcu(&rule->list);
        if (ops->del)
            ops->del(rule);
        fib_rule_put(rule);
    }
    spin_unlock(&n->rules_mod_lock);
    call_rcu(&ops->rcu, fib_rules_ops_free_rcu);
}

int fib_default_rule_add(fib_rules_ops* ops, u32 pref, u32 table, u32 flags)
{
    auto* r = static_cast<fib_rule*>(kzalloc(ops->rule_size, GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    atomic_set(&r->refcnt, 1);
    r->action = FR_ACT_TO_TBL;
    r->pref = pref;
    r->table = table;
    r->flags = flags;
    r->fr_net = ops->fro_net;
    // Only while the list is not yet reachable: no ordering check.
    list_add_tail(&r->list, &ops->rules_list);
    return 0;
}

u32 fib_default_rule_pref(fib_rules_ops* ops)
{
    list_head* pos = ops->rules_list.next;
    if (pos != &ops->rules_list) {
        pos = pos->next;
        if (pos != &ops->rules_list) {
            fib_rule* rule = list_entry(pos, fib_rule, list);
            if (rule->pref)
                return rule->pref - 1;
        }
    }
    return 0;
}

int fib_rules_lookup(fib_rules_ops* ops, const flowi4* fl, int flags, fib_lookup_arg* arg)
{
    fib_rule* rule;
    int err = -ESRCH;
    rcu_read_lock();
    list_for_each_entry_rcu(rule, &ops->rules_list, list) {
    jumped:
        if (!fib_rule_match(rule, ops, fl, flags))
            continue;
        if (rule->action == FR_ACT_GOTO) {
            fib_rule* target = rcu_dereference(rule->ctarget);
            if (!target)
                continue;
            rule = target;
            goto jumped;
        }
        if (rule->action == FR_ACT_NOP)
            continue;
        err = ops->action(rule, fl, flags, arg);
        if (err == -EAGAIN)
            continue;
        if (!(arg->flags & FIB_LOOKUP_NOREF) && !atomic_inc_not_zero(&rule->refcnt)) {
            err = -ESRCH;
            break;
        }
        arg->rule = rule;
        break;
    }
    rcu_read_unlock();
    return err;
}

int fib_rules_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule, nullptr);
    int err = register_netdevice_notifier(&fib_rules_notifier);
    if (err < 0) {
        rtnl_unregister(PF_UNSPEC, RTM_GETRULE);
        rtnl_unregister(PF_UNSPEC, RTM_DELRULE);
        rtnl_unregister(PF_UNSPEC, RTM_NEWRULE);
        return err;
    }
    return 0;
}

}  // extern "C"

subsys_initcall(fib_rules_init);
