// IPsec: policies, security associations, bundles of transformed routes,
// the registries that transform modules fill, and the data-path entries.
#pragma once

#include <drelm/types.h>
#include <drelm/list.h>
#include <drelm/spinlock.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <drelm/wait.h>
#include <drelm/skbuff.h>
#include <drelm/softirq.h>
#include <drelm/mutex.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <asm/atomic.h>

#define XFRM_POLICY_IN 0
#define XFRM_POLICY_OUT 1
#define XFRM_POLICY_FWD 2
#define XFRM_POLICY_MAX 3
#define XFRM_POLICY_MASK 3

#define XFRM_POLICY_TYPE_MAIN 0
#define XFRM_POLICY_TYPE_SUB 1
#define XFRM_POLICY_TYPE_ANY 255

#define XFRM_POLICY_ALLOW 0
#define XFRM_POLICY_BLOCK 1
#define XFRM_POLICY_LOCALOK 1
#define XFRM_POLICY_ICMP 2

#define XFRM_MODE_TRANSPORT 0
#define XFRM_MODE_TUNNEL 1
#define XFRM_MODE_ROUTEOPTIMIZATION 2
#define XFRM_MODE_IN_TRIGGER 3
#define XFRM_MODE_BEET 4
#define XFRM_MODE_MAX 5
#define XFRM_MODE_FLAG_TUNNEL 1

#define XFRM_MAX_DEPTH 6
#define XFRM_INF (~0ULL)
#define IPSEC_PROTO_ANY 255

#define XFRM_STATE_VOID 0
#define XFRM_STATE_ACQ 1
#define XFRM_STATE_VALID 2
#define XFRM_STATE_ERROR 3
#define XFRM_STATE_EXPIRED 4
#define XFRM_STATE_DEAD 5

// State flags.
#define XFRM_STATE_NOPMTUDISC 4
#define XFRM_STATE_WILDRECV 8
#define XFRM_STATE_ICMP 16
#define XFRM_STATE_ESN 128
// Extra flags.
#define XFRM_TIME_DEFER 1
#define XFRM_SOFT_EXPIRE 2

// Type flags.
#define XFRM_TYPE_NON_FRAGMENT 1
#define XFRM_TYPE_REPLAY_PROT 2
#define XFRM_TYPE_LOCAL_COADDR 4
#define XFRM_TYPE_REMOTE_COADDR 8

// Replay notification events and key-manager event codes.
#define XFRM_REPLAY_UPDATE 16
#define XFRM_REPLAY_TIMEOUT 32
#define XFRM_MSG_EXPIRE 24
#define XFRM_MSG_POLEXPIRE 27
#define XFRM_MSG_NEWAE 30
#define XFRMNLGRP_AEVENTS 5

// Route flag of a bundle waiting for its associations.
#define DST_XFRM_QUEUE 0x0200

#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2

#define XFRM_QUEUE_TMO_MIN 100
#define XFRM_QUEUE_TMO_MAX 60000
#define XFRM_MAX_QUEUE_LEN 100

extern "C" {

struct net;
struct sock;
struct sec_path;
struct xfrm_state;
struct xfrm_policy;
struct xfrm_type;
struct xfrm_mode;
struct module;
struct ctl_table_header;
struct notifier_block;

union xfrm_address_t {
    u32 a4;
    u32 a6[4];
};
static_assert(sizeof(xfrm_address_t) == 16);

// The IPsec flow key: an IPv4 route key with the fields only IPsec reads.
struct flowi {
    flowi4 u4;
};
static inline flowi* flowi4_to_flowi(flowi4* fl4) { return reinterpret_cast<flowi*>(fl4); }

struct xfrm_selector {
    xfrm_address_t daddr;
    xfrm_address_t saddr;
    u16 dport;
    u16 dport_mask;
    u16 sport;
    u16 sport_mask;
    u16 family;
    u8 prefixlen_d;
    u8 prefixlen_s;
    u8 proto;
    int ifindex;
    u32 user;
};
static_assert(sizeof(xfrm_selector) == 56);

struct xfrm_id {
    xfrm_address_t daddr;
    u32 spi;
    u8 proto;
};

struct xfrm_tmpl {
    xfrm_id id;
    xfrm_address_t saddr;
    u16 encap_family;
    u32 reqid;
    u8 mode;
    u8 share;
    u8 optional;
    u8 allalgs;
    u32 aalgos;
    u32 ealgos;
    u32 calgos;
};

struct xfrm_lifetime_cfg {
    u64 soft_byte_limit;
    u64 hard_byte_limit;
    u64 soft_packet_limit;
    u64 hard_packet_limit;
    u64 soft_add_expires_seconds;
    u64 hard_add_expires_seconds;
    u64 soft_use_expires_seconds;
    u64 hard_use_expires_seconds;
};

struct xfrm_lifetime_cur {
    u64 bytes;
    u64 packets;
    u64 add_time;
    u64 use_time;
};

struct xfrm_mark {
    u32 v;
    u32 m;
};

struct xfrm_stats {
    u32 replay_window;
    u32 replay;
    u32 integrity_failed;
};

struct xfrm_replay_state {
    u32 oseq;
    u32 seq;
    u32 bitmap;
};

struct xfrm_replay_state_esn {
    u32 bmp_len;
    u32 oseq;
    u32 seq;
    u32 oseq_hi;
    u32 seq_hi;
    u32 replay_window;
    u32 bmp[0];
};
static inline unsigned int xfrm_replay_state_esn_len(const xfrm_replay_state_esn* r)
{
    return sizeof(*r) + r->bmp_len * sizeof(u32);
}

struct xfrm_encap_tmpl {
    u16 encap_type;
    u16 encap_sport;
    u16 encap_dport;
    xfrm_address_t encap_oa;
};

// Flow-cache objects: a cached resolution with its three operations.
struct flow_cache_object;
struct flow_cache_ops {
    flow_cache_object* (*get)(flow_cache_object* flo);
    int (*check)(flow_cache_object* flo);
    void (*del)(flow_cache_object* flo);
};
struct flow_cache_object {
    const flow_cache_ops* ops;
};
typedef flow_cache_object* (*flow_resolve_t)(net* net, const flowi* key, u16 family, u8 dir,
                                             flow_cache_object* oldobj, void* ctx);
extern atomic_t flow_cache_genid;
flow_cache_object* flow_cache_lookup(net* net, const flowi* key, u16 family, u8 dir, flow_resolve_t resolver,
                                     void* ctx);
void flow_cache_flush(void);
void flow_cache_flush_deferred(void);

struct xfrm_policy_walk_entry {
    list_head all;
    u8 dead;
};

struct xfrm_policy_walk {
    xfrm_policy_walk_entry walk;
    u8 type;
    u32 seq;
};

struct xfrm_policy_queue {
    sk_buff_head hold_queue;
    timer_list hold_timer;
    unsigned long timeout;
};

struct xfrm_policy {
    hlist_node bydst;
    hlist_node byidx;
    rwlock_t lock;
    atomic_t refcnt;
    timer_list timer;
    flow_cache_object flo;
    atomic_t genid;
    u32 priority;
    u32 index;
    xfrm_mark mark;
    xfrm_selector selector;
    xfrm_lifetime_cfg lft;
    xfrm_lifetime_cur curlft;
    xfrm_policy_walk_entry walk;
    xfrm_policy_queue polq;
    u8 type;
    u8 action;
    u8 flags;
    u8 xfrm_nr;
    u16 family;
    void* security;
    xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
};

struct xfrm_state_walk {
    list_head all;
    u8 state;
    union {
        u8 dying;
        u8 proto;
    };
    u32 seq;
};

struct xfrm_algo_blob;

struct xfrm_state {
    hlist_node bydst;
    hlist_node bysrc;
    hlist_node byspi;
    atomic_t refcnt;
    spinlock_t lock;
    xfrm_id id;
    xfrm_selector sel;
    xfrm_mark mark;
    u32 tfcpad;
    u32 genid;
    xfrm_state_walk km;
    struct {
        u32 reqid;
        u8 mode;
        u8 replay_window;
        u8 aalgo, ealgo, calgo;
        u8 flags;
        u16 family;
        xfrm_address_t saddr;
        int header_len;
        int trailer_len;
    } props;
    xfrm_lifetime_cfg lft;
    void* aalg;
    void* ealg;
    void* calg;
    void* aead;
    xfrm_encap_tmpl* encap;
    xfrm_address_t* coaddr;
    xfrm_state* tunnel;
    atomic_t tunnel_users;
    xfrm_replay_state replay;
    xfrm_replay_state_esn* replay_esn;
    xfrm_replay_state preplay;
    xfrm_replay_state_esn* preplay_esn;
    const struct xfrm_replay_ops* repl;
    u32 xflags;
    u32 replay_maxage;
    u32 replay_maxdiff;
    timer_list rtimer;
    xfrm_stats stats;
    xfrm_lifetime_cur curlft;
    tasklet_hrtimer mtimer;
    long saved_tmo;
    unsigned long lastused;
    const xfrm_type* type;
    xfrm_mode* inner_mode;
    xfrm_mode* inner_mode_iaf;
    xfrm_mode* outer_mode;
    void* security;
    void* data;
};

struct xfrm_replay_ops {
    void (*advance)(xfrm_state* x, u32 net_seq);
    int (*check)(xfrm_state* x, sk_buff* skb, u32 net_seq);
    int (*recheck)(xfrm_state* x, sk_buff* skb, u32 net_seq);
    void (*notify)(xfrm_state* x, int event);
    int (*overflow)(xfrm_state* x, sk_buff* skb);
};

struct sec_path {
    atomic_t refcnt;
    int len;
    xfrm_state* xvec[XFRM_MAX_DEPTH];
};

struct km_event {
    union {
        u32 hard;
        u32 proto;
        u32 byid;
        u32 aevent;
        u32 type;
    } data;
    u32 seq;
    u32 portid;
    u32 event;
    net* net;
};

struct xfrm_mgr {
    list_head list;
    const char* id;
    int (*notify)(xfrm_state* x, const km_event* c);
    int (*acquire)(xfrm_state* x, xfrm_tmpl* t, xfrm_policy* xp);
    xfrm_policy* (*compile_policy)(sock* sk, int opt, u8* data, int len, int* dir);
    int (*new_mapping)(xfrm_state* x, xfrm_address_t* ipaddr, u16 sport);
    int (*notify_policy)(xfrm_policy* x, int dir, const km_event* c);
    int (*report)(net* net, u8 proto, xfrm_selector* sel, xfrm_address_t* addr);
};

struct xfrm_state_afinfo {
    unsigned int family;
    unsigned int proto;
    u16 eth_proto;
    module* owner;
    const xfrm_type* type_map[256];
    xfrm_mode* mode_map[XFRM_MODE_MAX];
    int (*init_flags)(xfrm_state* x);
    void (*init_tempsel)(xfrm_selector* sel, const flowi* fl);
    int (*init_temprop)(xfrm_state* x, const xfrm_tmpl* tmpl, const xfrm_address_t* daddr,
                        const xfrm_address_t* saddr);
    int (*tmpl_sort)(xfrm_tmpl** dst, xfrm_tmpl** src, int n);
    int (*state_sort)(xfrm_state** dst, xfrm_state** src, int n);
    int (*output)(sk_buff* skb);
    int (*output_finish)(sk_buff* skb);
    int (*extract_input)(xfrm_state* x, sk_buff* skb);
    int (*extract_output)(xfrm_state* x, sk_buff* skb);
    int (*transport_finish)(sk_buff* skb, int async);
};

struct xfrm_type {
    const char* description;
    module* owner;
    u8 proto;
    u8 flags;
    int (*init_state)(xfrm_state* x);
    void (*destructor)(xfrm_state* x);
    int (*input)(xfrm_state* x, sk_buff* skb);
    int (*output)(xfrm_state* x, sk_buff* skb);
    int (*reject)(xfrm_state* x, sk_buff* skb, const flowi* fl);
    int (*hdr_offset)(xfrm_state* x, sk_buff* skb, u8** prevhdr);
    u32 (*get_mtu)(xfrm_state* x, int size);
};

struct xfrm_mode {
    int (*input2)(xfrm_state* x, sk_buff* skb);
    int (*input)(xfrm_state* x, sk_buff* skb);
    int (*output2)(xfrm_state* x, sk_buff* skb);
    int (*output)(xfrm_state* x, sk_buff* skb);
    xfrm_state_afinfo* afinfo;
    module* owner;
    unsigned int encap;
    int flags;
};

struct xfrm_policy_afinfo {
    unsigned short family;
    dst_ops* dst_ops;
    void (*garbage_collect)(net* net);
    dst_entry* (*dst_lookup)(net* net, int tos, const xfrm_address_t* saddr, const xfrm_address_t* daddr);
    int (*get_saddr)(net* net, xfrm_address_t* saddr, xfrm_address_t* daddr);
    void (*decode_session)(sk_buff* skb, flowi* fl, int reverse);
    int (*get_tos)(const flowi* fl);
    void (*init_dst)(net* net, struct xfrm_dst* dst);
    int (*init_path)(struct xfrm_dst* path, dst_entry* dst, int nfheader_len);
    int (*fill_dst)(struct xfrm_dst* xdst, net_device* dev, const flowi* fl);
    dst_entry* (*blackhole_route)(net* net, dst_entry* orig);
};

// One entry of a bundle: a route whose output applies one association.
struct xfrm_dst {
    union {
        dst_entry dst;
        rtable rt;
    } u;
    dst_entry* route;
    flow_cache_object flo;
    xfrm_policy* pols[2];
    int num_pols;
    int num_xfrms;
    u32 xfrm_genid;
    u32 policy_genid;
    u32 route_mtu_cached;
    u32 child_mtu_cached;
    u32 route_cookie;
    u32 path_cookie;
};

// The namespace's IPsec part.
struct xfrm_policy_hash {
    hlist_head* table;
    unsigned int hmask;
};

struct netns_xfrm {
    list_head state_all;
    hlist_head* state_bydst;
    hlist_head* state_bysrc;
    hlist_head* state_byspi;
    unsigned int state_hmask;
    unsigned int state_num;
    work_struct state_hash_work;
    hlist_head state_gc_list;
    work_struct state_gc_work;
    wait_queue_head_t km_waitq;

    list_head policy_all;
    hlist_head* policy_byidx;
    unsigned int policy_idx_hmask;
    hlist_head policy_inexact[XFRM_POLICY_MAX * 2];
    xfrm_policy_hash policy_bydst[XFRM_POLICY_MAX * 2];
    unsigned int policy_count[XFRM_POLICY_MAX * 2];
    work_struct policy_hash_work;

    sock* nlsk;
    ctl_table_header* sysctl_hdr;
    ctl_table_header* xfrm4_hdr;
    dst_ops xfrm4_dst_ops;
    u32 sysctl_aevent_etime;
    u32 sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    u32 sysctl_acq_expires;
};

extern netns_xfrm init_xfrm;
static inline netns_xfrm* xfrm_net(const net*) { return &init_xfrm; }

struct xfrmk_spdinfo {
    u32 incnt, outcnt, fwdcnt;
    u32 inscnt, outscnt, fwdscnt;
    u32 spdhcnt, spdhmcnt;
};
struct xfrmk_sadinfo {
    u32 sadhcnt, sadhmcnt, sadcnt;
};

// Control-block views of a packet on the IPsec paths, after the IP layer's
// 24-byte parameter block.
struct xfrm_spi_skb_cb {
    u8 ipparm[24];
    unsigned int daddroff;
    unsigned int family;
};
struct xfrm_seq_skb_cb {
    u8 ipparm[24];
    union {
        struct {
            u32 low;
            u32 hi;
        } output;
        struct {
            u32 low;
            u32 hi;
        } input;
    } seq;
};
struct xfrm_mode_skb_cb {
    u8 ipparm[24];
    u16 id;
    u16 frag_off;
    u8 ihl;
    u8 tos;
    u8 ttl;
    u8 protocol;
    u8 optlen;
    u8 flow_lbl[3];
};
static_assert(sizeof(xfrm_mode_skb_cb) <= 48 && sizeof(xfrm_seq_skb_cb) <= 48);
#define XFRM_SPI_SKB_CB(skb) (reinterpret_cast<xfrm_spi_skb_cb*>((skb)->cb))
#define XFRM_SKB_CB(skb) (reinterpret_cast<xfrm_seq_skb_cb*>((skb)->cb))
#define XFRM_MODE_SKB_CB(skb) (reinterpret_cast<xfrm_mode_skb_cb*>((skb)->cb))

extern u32 xfrm_policy_hashmax;
extern u32 xfrm_state_hashmax;
extern rwlock_t xfrm_policy_lock;
extern spinlock_t xfrm_state_lock;
extern mutex xfrm_cfg_mutex;
extern list_head xfrm_km_list;
extern dst_entry* xfrm_policy_sk_bundles;

// Policy database.
xfrm_policy* xfrm_policy_alloc(net* net, gfp_t gfp);
void xfrm_policy_destroy(xfrm_policy* policy);
int xfrm_policy_insert(int dir, xfrm_policy* policy, int excl);
xfrm_policy* xfrm_policy_bysel_ctx(net* net, u32 mark, u8 type, int dir, xfrm_selector* sel, void* ctx,
                                   int del, int* err);
xfrm_policy* xfrm_policy_byid(net* net, u32 mark, u8 type, int dir, u32 id, int del, int* err);
int xfrm_policy_delete(xfrm_policy* pol, int dir);
int xfrm_policy_flush(net* net, u8 type, bool audit);
void xfrm_policy_walk_init(struct xfrm_policy_walk* walk, u8 type);
int xfrm_policy_walk(net* net, struct xfrm_policy_walk* walk, int (*func)(xfrm_policy*, int, int, void*), void* data);
void xfrm_policy_walk_done(struct xfrm_policy_walk* walk);
void xfrm_spd_getinfo(net* net, xfrmk_spdinfo* si);
int xfrm_sk_policy_insert(sock* sk, int dir, xfrm_policy* pol);
int __xfrm_sk_clone_policy(sock* sk);
int xfrm_user_policy(sock* sk, int optname, u8* optval, int optlen);
void xfrm_sk_free_policy(sock* sk);
void* xfrm_hash_alloc(unsigned int sz);
void xfrm_hash_free(void* n, unsigned int sz);
int xfrm_policy_init(net* net);
void xfrm_policy_fini(net* net);
void xfrm_policy_queue_process(unsigned long arg);
void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* new_pol);
void xfrm_queue_purge(sk_buff_head* list);
// Hash helpers shared by both databases.
unsigned int __xfrm_addr_hash(const xfrm_address_t* d, const xfrm_address_t* s, unsigned short family);

// Output lookup and bundles.
xfrm_policy* xfrm_policy_lookup_bytype(net* net, u8 type, const flowi* fl, u16 family, u8 dir);
dst_entry* xfrm_lookup(net* net, dst_entry* dst_orig, const flowi* fl, sock* sk, int flags);
int __xfrm_decode_session(sk_buff* skb, flowi* fl, unsigned int family, int reverse);
bool xfrm_selector_match(const xfrm_selector* sel, const flowi* fl, unsigned short family);
int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo);
int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo);
xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned short family);
void xfrm_dst_ifdown(dst_entry* dst, net_device* dev);
void xfrm_garbage_collect_deferred(net* net);
int xfrm_lookup_init(net* net);
extern notifier_block xfrm_dev_notifier;

// Inbound check and forwarding.
int __xfrm_policy_check(sock* sk, int dir, sk_buff* skb, unsigned short family);
int __xfrm_route_forward(sk_buff* skb, unsigned short family);
extern void (*nf_nat_decode_session_hook)(sk_buff* skb, flowi* fl);

// State database.
xfrm_state* xfrm_state_alloc(net* net);
void xfrm_state_insert(xfrm_state* x);
int xfrm_state_add(xfrm_state* x);
int xfrm_state_update(xfrm_state* x);
int xfrm_state_delete(xfrm_state* x);
int __xfrm_state_delete(xfrm_state* x);
void __xfrm_state_destroy(xfrm_state* x);
xfrm_state* xfrm_state_lookup(net* net, u32 mark, const xfrm_address_t* daddr, u32 spi, u8 proto,
                              unsigned short family);
xfrm_state* xfrm_state_lookup_byaddr(net* net, u32 mark, const xfrm_address_t* daddr,
                                     const xfrm_address_t* saddr, u8 proto, unsigned short family);
xfrm_state* xfrm_find_acq(net* net, const xfrm_mark* mark, u8 mode, u32 reqid, u8 proto,
                          const xfrm_address_t* daddr, const xfrm_address_t* saddr, int create,
                          unsigned short family);
xfrm_state* xfrm_find_acq_byseq(net* net, u32 mark, u32 seq);
xfrm_state* xfrm_stateonly_find(net* net, u32 mark, xfrm_address_t* daddr, xfrm_address_t* saddr,
                                unsigned short family, u8 mode, u8 proto, u32 reqid);
xfrm_state* xfrm_state_find(const xfrm_address_t* daddr, const xfrm_address_t* saddr, const flowi* fl,
                            xfrm_tmpl* tmpl, xfrm_policy* pol, int* err, unsigned short family);
u32 xfrm_get_acqseq(void);
int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high);
int xfrm_state_flush(net* net, u8 proto, bool audit);
void xfrm_state_walk_init(struct xfrm_state_walk* walk, u8 proto);
int xfrm_state_walk(net* net, struct xfrm_state_walk* walk, int (*func)(xfrm_state*, int, void*), void* data);
void xfrm_state_walk_done(struct xfrm_state_walk* walk);
int xfrm_state_check_expire(xfrm_state* x);
int xfrm_state_mtu(xfrm_state* x, int mtu);
void xfrm_state_delete_tunnel(xfrm_state* x);
void xfrm_sad_getinfo(net* net, xfrmk_sadinfo* si);
int xfrm_state_init(net* net);
void xfrm_state_fini(net* net);
void km_state_notify(xfrm_state* x, const km_event* c);

// Registries and key managers.
int xfrm_init_state(xfrm_state* x);
int __xfrm_init_state(xfrm_state* x, bool init_replay);
int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo);
int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo);
xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned int family);
int xfrm_register_type(const xfrm_type* type, unsigned short family);
int xfrm_unregister_type(const xfrm_type* type, unsigned short family);
int xfrm_register_mode(xfrm_mode* mode, int family);
int xfrm_unregister_mode(xfrm_mode* mode, int family);
int xfrm_register_km(xfrm_mgr* km);
int xfrm_unregister_km(xfrm_mgr* km);
void km_state_expired(xfrm_state* x, int hard, u32 portid);
void km_policy_notify(xfrm_policy* xp, int dir, const km_event* c);
void km_policy_expired(xfrm_policy* pol, int dir, int hard, u32 portid);
int km_query(xfrm_state* x, xfrm_tmpl* t, xfrm_policy* pol);
int km_new_mapping(xfrm_state* x, xfrm_address_t* ipaddr, u16 sport);
int km_report(net* net, u8 proto, xfrm_selector* sel, xfrm_address_t* addr);

// Anti-replay.
int xfrm_init_replay(xfrm_state* x);
u32 xfrm_replay_seqhi(xfrm_state* x, u32 net_seq);
void xfrm_replay_timer_handler(unsigned long data);
extern const xfrm_replay_ops xfrm_replay_legacy;
extern const xfrm_replay_ops xfrm_replay_bmp;
extern const xfrm_replay_ops xfrm_replay_esn;

// Security path and input engine.
sec_path* secpath_dup(sec_path* src);
void __secpath_destroy(sec_path* sp);
int xfrm_parse_spi(sk_buff* skb, u8 nexthdr, u32* spi, u32* seq);
int xfrm_input(sk_buff* skb, int nexthdr, u32 spi, int encap_type);
int xfrm_input_resume(sk_buff* skb, int nexthdr);
int xfrm_prepare_input(xfrm_state* x, sk_buff* skb);
void xfrm_input_init(void);

// Output engine.
int xfrm_output(sk_buff* skb);
int xfrm_output_resume(sk_buff* skb, int err);
int xfrm_output2(sk_buff* skb);
int xfrm_inner_extract_output(xfrm_state* x, sk_buff* skb);

// Start-up and IPv4.
void xfrm_init(void);
void xfrm4_init(void);
int xfrm4_extract_header(sk_buff* skb);
int xfrm4_rcv(sk_buff* skb);
int xfrm4_rcv_encap(sk_buff* skb, int nexthdr, u32 spi, int encap_type);
int xfrm4_udp_encap_rcv(sock* sk, sk_buff* skb);
int xfrm4_transport_finish(sk_buff* skb, int async);
int xfrm4_extract_input(xfrm_state* x, sk_buff* skb);
int xfrm4_extract_output(xfrm_state* x, sk_buff* skb);
int xfrm4_prepare_output(xfrm_state* x, sk_buff* skb);
int xfrm4_output_finish(sk_buff* skb);
int xfrm4_output(sk_buff* skb);
extern xfrm_policy_afinfo xfrm4_policy_afinfo;
extern xfrm_state_afinfo xfrm4_state_afinfo;
extern dst_ops xfrm4_dst_ops;
}

static inline net* xs_net(xfrm_state*) { return &init_net; }

static inline void xfrm_pol_hold(xfrm_policy* p)
{
    if (p)
        atomic_inc(&p->refcnt);
}
static inline void xfrm_pol_put(xfrm_policy* p)
{
    if (atomic_dec_and_test(&p->refcnt))
        xfrm_policy_destroy(p);
}
static inline void xfrm_state_hold(xfrm_state* x) { atomic_inc(&x->refcnt); }
static inline void xfrm_state_put(xfrm_state* x)
{
    if (atomic_dec_and_test(&x->refcnt))
        __xfrm_state_destroy(x);
}
static inline bool xfrm_state_kern(const xfrm_state* x) { return atomic_read(&x->tunnel_users) != 0; }
static inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
    return !userproto || proto == userproto ||
           (userproto == IPSEC_PROTO_ANY && (proto == IPPROTO_AH || proto == IPPROTO_ESP || proto == IPPROTO_COMP));
}
static inline bool xfrm_addr_equal(const xfrm_address_t* a, const xfrm_address_t* b, unsigned short family)
{
    if (family == AF_INET6)
        return a->a6[0] == b->a6[0] && a->a6[1] == b->a6[1] && a->a6[2] == b->a6[2] && a->a6[3] == b->a6[3];
    return a->a4 == b->a4;
}
static inline bool xfrm_addr_any(const xfrm_address_t* a, unsigned short family)
{
    if (family == AF_INET6)
        return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
    return a->a4 == 0;
}
static inline sec_path* secpath_get(sec_path* sp)
{
    if (sp)
        atomic_inc(&sp->refcnt);
    return sp;
}
static inline void secpath_put(sec_path* sp)
{
    if (sp && atomic_dec_and_test(&sp->refcnt))
        __secpath_destroy(sp);
}
static inline void secpath_reset(sk_buff* skb)
{
    secpath_put(skb->sp);
    skb->sp = nullptr;
}
static inline xfrm_dst* to_xdst(dst_entry* d) { return reinterpret_cast<xfrm_dst*>(d); }
static inline void xfrm_flowi_addrs(const flowi* fl, xfrm_address_t* daddr, xfrm_address_t* saddr)
{
    *daddr = {};
    *saddr = {};
    daddr->a4 = fl->u4.daddr;
    saddr->a4 = fl->u4.saddr;
}
static inline const xfrm_address_t* xfrm_flowi_daddr(const flowi* fl, unsigned short)
{
    return reinterpret_cast<const xfrm_address_t*>(&fl->u4.daddr);
}
static inline const xfrm_address_t* xfrm_flowi_saddr(const flowi* fl, unsigned short)
{
    return reinterpret_cast<const xfrm_address_t*>(&fl->u4.saddr);
}

// The cheap tests IPv4 makes before asking IPsec about a packet.
static inline int xfrm4_policy_check_dir(sock* sk, int dir, sk_buff* skb)
{
    netns_xfrm* xn = &init_xfrm;
    int ndir = dir & XFRM_POLICY_MASK;
    if (sk && sk->sk_policy[XFRM_POLICY_IN])
        return __xfrm_policy_check(sk, dir, skb, AF_INET);
    if ((!xn->policy_count[ndir] && !skb->sp) ||
        (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOPOLICY)))
        return 1;
    return __xfrm_policy_check(sk, dir, skb, AF_INET);
}
static inline int xfrm4_policy_check(sock* sk, int dir, sk_buff* skb) { return xfrm4_policy_check_dir(sk, dir, skb); }
static inline int xfrm4_policy_check_reverse(sock* sk, int dir, sk_buff* skb)
{
    return xfrm4_policy_check_dir(sk, dir | 4, skb);
}
static inline int xfrm4_route_forward(sk_buff* skb)
{
    if (!init_xfrm.policy_count[XFRM_POLICY_OUT] || (skb_dst(skb)->flags & DST_NOXFRM))
        return 1;
    return __xfrm_route_forward(skb, AF_INET);
}
static inline int xfrm_sk_clone_policy(sock* sk)
{
    if (sk->sk_policy[0] || sk->sk_policy[1])
        return __xfrm_sk_clone_policy(sk);
    return 0;
}
