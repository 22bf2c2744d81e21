// IPv4 policy rules: source and destination prefixes and TOS on top of the
// common rule, table lookups and error actions, the three default rules,
// and the rule-driven route lookup.
#include <net/fib_rules.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include <drelm/slab.h>

namespace {

// Extends the generic policy rules with IPv4 prefixes and TOS, and uses them to choose the table
// for a route look-up. __fib_lookup hands the flow to the rule core, which calls back through the
// ops template: fib4_rule_match tests a rule and fib4_rule_action looks in its table. A result of
// -EAGAIN sends the walk on to the next rule. fib4_rules_init installs default rules that match
// the fixed order in fib_lookup; adding or deleting a rule later sets fib_has_custom_rules, which
// turns that shortcut off.
struct fib4_rule {
    fib_rule common;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u32 src;
    u32 srcmask;
    u32 dst;
    u32 dstmask;
};

// The core handles plain fib_rule pointers. The cast back is valid because rule_size in the
// template asks for room for a whole fib4_rule.
fib4_rule* as_fib4(fib_rule* r) { return container_of(r, fib4_rule, common); }

int fib4_rule_action(fib_rule* rule, const flowi4* fl, int, fib_lookup_arg* arg)
{
    switch (rule->action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        return -EACCES;
    case FR_ACT_BLACKHOLE:
    default:
        return -EINVAL;
    }
    fib_table* tbl = fib_get_table(rule->fr_net, rule->table);
    // A rule may name a table that does not exist yet; it is passed over rather than failing the
    // look-up.
    if (!tbl)
        return -EAGAIN;
    int err = fib_table_lookup(tbl, fl, static_cast<fib_result*>(arg->result), arg->flags);
    // No match, like a throw route, goes on with the next rule.
    return err > 0 ? -EAGAIN : err;
}

int fib4_rule_match(fib_rule* rule, const flowi4* fl, int)
{
    fib4_rule* r = as_fib4(rule);
    // XOR leaves the differing bits and the mask keeps those inside the prefix. With a /24 source,
    // .5 and .9 of the same network differ in the last byte alone and match. Length 0 gives a zero
    // mask, which matches any address.
    if (((fl->saddr ^ r->src) & r->srcmask) || ((fl->daddr ^ r->dst) & r->dstmask))
        return 0;
    // A rule with TOS 0 accepts any TOS.
    if (r->tos && r->tos != fl->flowi4_tos)
        return 0;
    return 1;
}

// The first table id from 1 upward that no table has.
fib_table* fib_empty_table(net* n)
{
    for (u32 id = 1; id <= RT_TABLE_MAX; id++)
        if (!fib_get_table(n, id))
            return fib_new_table(n, id);
    return nullptr;
}

int fib4_rule_configure(fib_rule* rule, sk_buff* skb, fib_rule_hdr* frh, nlattr** tb)
{
    net* n = rule->fr_net;
    fib4_rule* r = as_fib4(rule);
    if (frh->tos & ~IPTOS_TOS_MASK)
        return -EINVAL;
    // A table rule sent without a table gets a fresh, empty one, and its id is stored back in the
    // rule.
    if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
        fib_table* table = fib_empty_table(n);
        if (!table)
            return -ENOBUFS;
        rule->table = table->tb_id;
    }
    if (frh->src_len)
        r->src = nla_get_u32(tb[FRA_SRC]);
    if (frh->dst_len)
        r->dst = nla_get_u32(tb[FRA_DST]);
    r->src_len = frh->src_len;
    r->srcmask = inet_make_mask(r->src_len);
    r->dst_len = frh->dst_len;
    r->dstmask = inet_make_mask(r->dst_len);
    r->tos = frh->tos;
    // From here on fib_lookup has to walk the rules, since its fixed order no longer describes
    // them.
    n->ipv4.fib_has_custom_rules = true;
    (void)skb;
    return 0;
}

// Deleting counts as a change too: with a default rule gone, the fixed order in fib_lookup would
// still search its table.
void fib4_rule_delete(fib_rule* rule) { rule->fr_net->ipv4.fib_has_custom_rules = true; }

// Returns 1 if the rule fits the request. Fields left at zero in the request are not compared, so
// one without a source prefix also fits a rule that has one. The lengths are tested before the
// addresses are read.
int fib4_rule_compare(fib_rule* rule, fib_rule_hdr* frh, nlattr** tb)
{
    fib4_rule* r = as_fib4(rule);
    if (frh->src_len && r->src_len != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst_len != frh->dst_len)
        return 0;
    if (frh->tos && r->tos != frh->tos)
        return 0;
    if (frh->src_len && nla_get_u32(tb[FRA_SRC]) != r->src)
        return 0;
    if (frh->dst_len && nla_get_u32(tb[FRA_DST]) != r->dst)
        return 0;
    return 1;
}

int fib4_rule_fill(fib_rule* rule, sk_buff* skb, fib_rule_hdr* frh)
{
    fib4_rule* r = as_fib4(rule);
    frh->dst_len = r->dst_len;
    frh->src_len = r->src_len;
    frh->tos = r->tos;
    // An address is sent if its prefix length is set; without the attribute, the reader sees
    // length 0 and takes it as any address.
    if ((r->dst_len && nla_put_u32(skb, FRA_DST, r->dst)) || (r->src_len && nla_put_u32(skb, FRA_SRC, r->src)))
        return -ENOBUFS;
    return 0;
}

// Three 8-byte attributes, 24 bytes, which covers the two addresses that fib4_rule_fill can add.
size_t fib4_rule_nlmsg_payload(fib_rule*) { return nla_total_size(4) * 3; }

void fib4_rule_flush_cache(fib_rules_ops* ops) { rt_cache_flush(ops->fro_net); }

// Positional like the route policy: the unnamed empty entries keep the later ones at their
// attribute numbers.
constexpr nla_policy fib4_rule_policy[FRA_MAX + 1] = {
    {},                          // FRA_UNSPEC
    {},                          // FRA_DST: checked against the address size
    {},                          // FRA_SRC
    {NLA_STRING, IFNAMSIZ - 1},  // FRA_IIFNAME
    {NLA_U32, 0},                // FRA_GOTO
    {},
    {NLA_U32, 0},                // FRA_PRIORITY
    {},
    {},
    {},
    {NLA_U32, 0},                // FRA_FWMARK
    {NLA_U32, 0},                // FRA_FLOW
    {},
    {},
    {},
    {NLA_U32, 0},                // FRA_TABLE
    {NLA_U32, 0},                // FRA_FWMASK
    {NLA_STRING, IFNAMSIZ - 1},  // FRA_OIFNAME
};

// A constant pattern for fib_rules_register. fro_net is null here, so fib4_rule_flush_cache, which
// reads it, must be given the registered ops.
const fib_rules_ops fib4_rules_ops_template = {
    .family = AF_INET,
    .list = {},
    .rule_size = sizeof(fib4_rule),
    .addr_size = sizeof(u32),
    .unresolved_rules = 0,
    .nr_goto_rules = 0,
    .action = fib4_rule_action,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .del = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = fib4_rule_policy,
    .rules_list = {},
    .owner = nullptr,
    .fro_net = nullptr,
    .rcu = {},
};

// Preferences 0, 32766 and 32767 put local first and leave a wide gap before main for added rules.
int fib_default_rules_init(fib_rules_ops* ops)
{
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (err < 0)
        return err;
    err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (err < 0)
        return err;
    return fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
}

}  // namespace

extern "C" {

int __fib_lookup(net* n, const flowi4* flp, fib_result* res)
{
    fib_lookup_arg arg = {};
    arg.result = res;
    arg.flags = FIB_LOOKUP_NOREF;
    return fib_rules_lookup(n->ipv4.rules_ops, flp, 0, &arg);
}

int fib4_rules_init(net* n)
{
    fib_rules_ops* ops = fib_rules_register(&fib4_rules_ops_template, n);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    int err = fib_default_rules_init(ops);
    if (err < 0) {
        // The rules already added go with the ops, and rules_ops is not set until all three
        // defaults are in place.
        fib_rules_unregister(ops);
        return err;
    }
    n->ipv4.rules_ops = ops;
    n->ipv4.fib_has_custom_rules = false;
    return 0;
}

void fib4_rules_exit(net* n) { fib_rules_unregister(n->ipv4.rules_ops); }

}  // extern "C"
