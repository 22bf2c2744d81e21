// Policy routing rules: an ordered list per address family, each rule
// matching on packet properties and naming an action (look up a table,
// jump, do nothing or fail).  The family supplies its own selectors and
// actions through a table of operations.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/rcupdate.h>
#include <asm/atomic.h>
#include <net/netlink.h>
#include <net/flow.h>

// The rule message body, after the netlink header.
struct fib_rule_hdr {
    u8 family;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    u8 table;
    u8 res1;
    u8 res2;
    u8 action;
    u32 flags;
};
static_assert(sizeof(fib_rule_hdr) == 12);

// Rule attributes.
enum {
    FRA_UNSPEC,
    FRA_DST,
    FRA_SRC,
    FRA_IIFNAME,
    FRA_GOTO,
    FRA_UNUSED2,
    FRA_PRIORITY,
    FRA_UNUSED3,
    FRA_UNUSED4,
    FRA_UNUSED5,
    FRA_FWMARK,
    FRA_FLOW,
    FRA_UNUSED6,
    FRA_UNUSED7,
    FRA_UNUSED8,
    FRA_TABLE,
    FRA_FWMASK,
    FRA_OIFNAME,
    __FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)

// Actions.
enum {
    FR_ACT_UNSPEC,
    FR_ACT_TO_TBL,
    FR_ACT_GOTO,
    FR_ACT_NOP,
    FR_ACT_RES3,
    FR_ACT_RES4,
    FR_ACT_BLACKHOLE,
    FR_ACT_UNREACHABLE,
    FR_ACT_PROHIBIT,
};

// Rule flags; the last three are only reported in messages.
#define FIB_RULE_PERMANENT 0x00000001
#define FIB_RULE_INVERT 0x00000002
#define FIB_RULE_UNRESOLVED 0x00000004
#define FIB_RULE_IIF_DETACHED 0x00000008
#define FIB_RULE_OIF_DETACHED 0x00000010

// Lookup flag bit 0: take no reference on the rule or route record.
#define FIB_LOOKUP_NOREF 1

extern "C" {
struct net;
struct sk_buff;
struct nlmsghdr;
struct netlink_callback;

struct fib_rule {
    list_head list;
    atomic_t refcnt;
    int iifindex;
    int oifindex;
    u32 mark;
    u32 mark_mask;
    u32 pref;
    u32 flags;
    u32 table;
    u8 action;
    u32 target;
    fib_rule* ctarget;
    char iifname[16];
    char oifname[16];
    rcu_head rcu;
    net* fr_net;
};

struct fib_lookup_arg {
    void* lookup_ptr;
    void* result;
    fib_rule* rule;
    int flags;
};

struct fib_rules_ops {
    int family;
    list_head list;
    int rule_size;
    int addr_size;
    int unresolved_rules;
    int nr_goto_rules;
    int (*action)(fib_rule* rule, const flowi4* fl, int flags, fib_lookup_arg* arg);
    int (*match)(fib_rule* rule, const flowi4* fl, int flags);
    int (*configure)(fib_rule* rule, sk_buff* skb, fib_rule_hdr* frh, nlattr** tb);
    void (*del)(fib_rule* rule);
    int (*compare)(fib_rule* rule, fib_rule_hdr* frh, nlattr** tb);
    int (*fill)(fib_rule* rule, sk_buff* skb, fib_rule_hdr* frh);
    u32 (*default_pref)(fib_rules_ops* ops);
    size_t (*nlmsg_payload)(fib_rule* rule);
    void (*flush_cache)(fib_rules_ops* ops);
    int nlgroup;
    const nla_policy* policy;
    list_head rules_list;
    void* owner;
    net* fro_net;
    rcu_head rcu;
};

fib_rules_ops* fib_rules_register(const fib_rules_ops* tmpl, net* net);
void fib_rules_unregister(fib_rules_ops* ops);
int fib_default_rule_add(fib_rules_ops* ops, u32 pref, u32 table, u32 flags);
u32 fib_default_rule_pref(fib_rules_ops* ops);
int fib_rules_lookup(fib_rules_ops* ops, const flowi4* fl, int flags, fib_lookup_arg* arg);
int fib_rules_init(void);
void fib_rule_put(fib_rule* rule);
}

static inline void fib_rule_get(fib_rule* rule) { atomic_inc(&rule->refcnt); }
