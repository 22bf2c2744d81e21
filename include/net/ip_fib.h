// The IPv4 forwarding information base: route records with their next
// hops, the tables that hold them by prefix, and the look-up result.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/netdevice.h>
#include <drelm/inetdevice.h>
#include <net/flow.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/fib_rules.h>

// Route types.
enum {
    RTN_UNSPEC,
    RTN_UNICAST,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
    __RTN_MAX
};
#define RTN_MAX (__RTN_MAX - 1)

// Route origins.
#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4

// Tables.
enum rt_class_t {
    RT_TABLE_UNSPEC = 0,
    RT_TABLE_COMPAT = 252,
    RT_TABLE_DEFAULT = 253,
    RT_TABLE_MAIN = 254,
    RT_TABLE_LOCAL = 255,
    RT_TABLE_MAX = 0xFFFFFFFF
};

// Next-hop and route flags.
#define RTNH_F_DEAD 1
#define RTNH_F_PERVASIVE 2
#define RTNH_F_ONLINK 4
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define RTM_F_EQUALIZE 0x400
#define RTM_F_PREFIX 0x800

// Route attributes.
enum rtattr_type_t {
    RTA_UNSPEC,
    RTA_DST,
    RTA_SRC,
    RTA_IIF,
    RTA_OIF,
    RTA_GATEWAY,
    RTA_PRIORITY,
    RTA_PREFSRC,
    RTA_METRICS,
    RTA_MULTIPATH,
    RTA_PROTOINFO,
    RTA_FLOW,
    RTA_CACHEINFO,
    RTA_SESSION,
    RTA_MP_ALGO,
    RTA_TABLE,
    RTA_MARK,
    RTA_MFC_STATS,
    __RTA_MAX
};
#define RTA_MAX (__RTA_MAX - 1)

struct rtmsg {
    unsigned char rtm_family;
    unsigned char rtm_dst_len;
    unsigned char rtm_src_len;
    unsigned char rtm_tos;
    unsigned char rtm_table;
    unsigned char rtm_protocol;
    unsigned char rtm_scope;
    unsigned char rtm_type;
    unsigned int rtm_flags;
};
static_assert(sizeof(rtmsg) == 12);

struct rta_cacheinfo {
    u32 rta_clntref;
    u32 rta_lastuse;
    s32 rta_expires;
    u32 rta_error;
    u32 rta_used;
    u32 rta_id;
    u32 rta_ts;
    u32 rta_tsage;
};

extern "C" {
struct nlattr;
struct nla_policy;
struct rtable;
struct fib_info;
struct fib_table;
struct nlmsghdr;
struct netlink_callback;

struct fib_config {
    u8 fc_dst_len;
    u8 fc_tos;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    u32 fc_table;
    u32 fc_dst;
    u32 fc_gw;
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    u32 fc_prefsrc;
    nlattr* fc_mx;
    void* fc_mp;
    int fc_mx_len;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    u32 fc_nlinfo_portid;
    nlmsghdr* fc_nlinfo_nlh;
};

struct fib_nh_exception {
    fib_nh_exception* fnhe_next;
    u32 fnhe_daddr;
    u32 fnhe_pmtu;
    u32 fnhe_gw;
    unsigned long fnhe_expires;
    rtable* fnhe_rth;
    unsigned long fnhe_stamp;
};

#define FNHE_HASH_SIZE 2048
#define FNHE_RECLAIM_DEPTH 5

struct fnhe_hash_bucket {
    fib_nh_exception* chain;
};

struct fib_nh {
    net_device* nh_dev;
    hlist_node nh_hash;
    fib_info* nh_parent;
    unsigned int nh_flags;
    unsigned char nh_scope;
    int nh_oif;
    u32 nh_gw;
    u32 nh_saddr;
    int nh_saddr_genid;
    rtable* nh_pcpu_rth_output[NR_CPUS];  // output routes, one slot per CPU
    rtable* nh_rth_input;
    fnhe_hash_bucket* nh_exceptions;
};

struct fib_info {
    hlist_node fib_hash;
    hlist_node fib_lhash;
    net* fib_net;
    int fib_treeref;
    atomic_t fib_clntref;
    unsigned int fib_flags;
    unsigned char fib_dead;
    unsigned char fib_protocol;
    unsigned char fib_scope;
    unsigned char fib_type;
    u32 fib_prefsrc;
    u32 fib_priority;
    u32* fib_metrics;
    int fib_nhs;
    rcu_head rcu;
    fib_nh fib_nh[1];
};
#define fib_dev fib_nh[0].nh_dev

struct fib_alias {
    list_head fa_list;
    fib_info* fa_info;
    u8 fa_tos;
    u8 fa_type;
    u8 fa_state;
    rcu_head rcu;
};
#define FA_S_ACCESSED 0x01

struct fib_result {
    unsigned char prefixlen;
    unsigned char nh_sel;
    unsigned char type;
    unsigned char scope;
    u32 tclassid;
    fib_info* fi;
    fib_table* table;
    list_head* fa_head;
};

struct fib_table {
    hlist_node tb_hlist;
    u32 tb_id;
    int tb_default;
    int tb_num_default;
    void* tb_data;
};

#define FIB_RES_NH(res) ((res).fi->fib_nh[(res).nh_sel])
#define FIB_RES_DEV(res) (FIB_RES_NH(res).nh_dev)
#define FIB_RES_GW(res) (FIB_RES_NH(res).nh_gw)
#define FIB_RES_OIF(res) (FIB_RES_NH(res).nh_oif)
#define FIB_RES_PREFSRC(net, res) ((res).fi->fib_prefsrc ?: __fib_res_prefsrc(&(res)))

// Tables, in a hash of FIB_TABLE_HASHSZ chains by id.
#define FIB_TABLE_HASHSZ 256
static inline hlist_head* fib_table_chain(net* n, unsigned int h) { return &n->ipv4.fib_table_hash[h]; }
fib_table* fib_new_table(net* net, u32 id);
fib_table* fib_get_table(net* net, u32 id);
int fib_table_lookup(fib_table* tb, const flowi4* flp, fib_result* res, int fib_flags);
int fib_table_insert(fib_table* tb, fib_config* cfg);
int fib_table_delete(fib_table* tb, fib_config* cfg);
int fib_table_dump(fib_table* table, sk_buff* skb, netlink_callback* cb);
int fib_table_flush(fib_table* table);
void fib_free_table(fib_table* tb);
fib_table* fib_trie_table(u32 id);
void fib_trie_init(void);
int fib_proc_init(void);

// The shape of one table's trie, as /proc/net/fib_triestat reports it.
#define TRIE_STAT_MAX_DEPTH 32
struct trie_stat {
    unsigned int totdepth;
    unsigned int maxdepth;
    unsigned int tnodes;
    unsigned int leaves;
    unsigned int nullpointers;
    unsigned int prefixes;
    unsigned int nodesizes[TRIE_STAT_MAX_DEPTH];
};
void fib_trie_collect_stats(fib_table* tb, trie_stat* s);

// Route records.
fib_info* fib_create_info(fib_config* cfg);
void fib_release_info(fib_info* fi);
void free_fib_info(fib_info* fi);
int fib_semantic_match(list_head* head, const flowi4* flp, fib_result* res, int prefixlen, int fib_flags);
int fib_dump_info(sk_buff* skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len, u8 tos,
                  fib_info* fi, unsigned int flags);
void rtmsg_fib(int event, u32 key, fib_alias* fa, int dst_len, u32 tb_id, const fib_config* cfg,
               unsigned int nlm_flags);
int fib_nh_match(const fib_config* cfg, const fib_info* fi);
fib_alias* fib_find_alias(list_head* fah, u8 tos, u32 prio);
int fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt);
int fib_sync_down_dev(net_device* dev, int force);
int fib_sync_down_addr(net* net, u32 local);
int fib_sync_up(net_device* dev);
int ip_fib_check_default(u32 gw, net_device* dev);
u32 __fib_res_prefsrc(fib_result* res);
void fib_select_default(fib_result* res);
int fib_props_error(int type);
unsigned char fib_props_scope(int type);

// Policy rules.
int __fib_lookup(net* net, const flowi4* flp, fib_result* res);
int fib4_rules_init(net* net);
void fib4_rules_exit(net* net);

// Front end.
int fib_lookup(net* net, const flowi4* flp, fib_result* res);
int fib_validate_source(sk_buff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev,
                        u32* itag);
u32 fib_compute_spec_dst(sk_buff* skb);
unsigned int inet_addr_type(net* net, u32 addr);
unsigned int inet_dev_addr_type(net* net, const net_device* dev, u32 addr);
int ip_rt_ioctl(net* net, unsigned int cmd, void* arg);
void fib_add_ifaddr(in_ifaddr* ifa);
void fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* iprim);
void ip_fib_init(void);
void fib_flush(net* net);
const nla_policy* fib_rtm_policy(void);
extern int fib_num_tclassid_users;
}

static inline void fib_info_put(fib_info* fi)
{
    if (atomic_dec_and_test(&fi->fib_clntref))
        free_fib_info(fi);
}
static inline void fib_combine_itag(u32*, const fib_result*) {}
