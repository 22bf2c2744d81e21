// Netfilter: functions attached at fixed points of the protocol stacks,
// run in priority order, each giving a verdict on the packet.  Nothing
// built in registers one; the stacks test for an empty list first.
#pragma once

#include <drelm/list.h>
#include <drelm/netdevice.h>
#include <drelm/rcupdate.h>
#include <drelm/skbuff.h>

// Verdicts: the low 8 bits; the rest carries arguments.
#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT NF_STOP
#define NF_VERDICT_MASK 0x000000ff
#define NF_VERDICT_FLAG_QUEUE_BYPASS 0x00008000
#define NF_VERDICT_QMASK 0xffff0000
#define NF_VERDICT_QBITS 16
#define NF_QUEUE_NR(x) ((((x) << 16) & NF_VERDICT_QMASK) | NF_QUEUE)
#define NF_DROP_ERR(x) (((-x) << 16) | NF_DROP)
#define NF_DROP_GETERR(verdict) (-((verdict) >> NF_VERDICT_QBITS))

enum {
    NFPROTO_UNSPEC = 0,
    NFPROTO_IPV4 = 2,
    NFPROTO_ARP = 3,
    NFPROTO_IPV6 = 10,
    NFPROTO_NUMPROTO = 13,
};

#define NF_MAX_HOOKS 8
// The traversal threshold that lets every function run.
#define NF_THRESH_ALL (-0x7fffffff - 1)

// IPv4 hook points.
enum nf_inet_hooks {
    NF_INET_PRE_ROUTING,
    NF_INET_LOCAL_IN,
    NF_INET_FORWARD,
    NF_INET_LOCAL_OUT,
    NF_INET_POST_ROUTING,
    NF_INET_NUMHOOKS
};
// ARP hook points.
#define NF_ARP_IN 0
#define NF_ARP_OUT 1

struct module;
struct sock;
struct net;
struct flowi;
struct nf_queued_packet;
struct dst_entry;

typedef unsigned int nf_hookfn(unsigned int hooknum, sk_buff* skb, const net_device* in, const net_device* out,
                               int (*okfn)(sk_buff*));

struct nf_hook_reg {
    list_head list;
    nf_hookfn* hook;
    module* owner;
    u8 pf;
    unsigned int hooknum;
    int priority;
};

struct nf_family_info {
    unsigned short family;
    u16 (*checksum)(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol);
    u16 (*checksum_partial)(sk_buff* skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol);
    int (*route)(net* n, dst_entry** dst, flowi* fl, bool strict);
    void (*saveroute)(const sk_buff* skb, nf_queued_packet* entry);
    int (*reroute)(sk_buff* skb, const nf_queued_packet* entry);
    int route_key_size;
};

// A packet handed to the queue handler, with the family's route key
// after it.
struct nf_queued_packet {
    list_head list;
    sk_buff* skb;
    unsigned int id;
    nf_hook_reg* elem;
    u8 pf;
    unsigned int hook;
    net_device* indev;
    net_device* outdev;
    int (*okfn)(sk_buff*);
};
static inline void* nf_queue_entry_reroute(nf_queued_packet* x) { return x + 1; }
static inline const void* nf_queue_entry_reroute(const nf_queued_packet* x) { return x + 1; }

struct nf_queue_ops {
    int (*outfn)(nf_queued_packet* entry, unsigned int queuenum);
};

struct nf_loginfo;
typedef void nf_logfn(u8 pf, unsigned int hooknum, const sk_buff* skb, const net_device* in,
                      const net_device* out, const nf_loginfo* li, const char* prefix);

struct nf_log_backend {
    module* me;
    nf_logfn* logfn;
    const char* name;
    list_head list[NFPROTO_NUMPROTO];
};

struct nf_sockopt_range {
    list_head list;
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(sock* sk, int optval, void* user, unsigned int len);
    int get_optmin;
    int get_optmax;
    int (*get)(sock* sk, int optval, void* user, int* len);
    module* owner;
};

extern "C" {

extern list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
extern const nf_family_info* nf_afinfo[NFPROTO_NUMPROTO];
extern void (*ip_ct_attach)(sk_buff* new_skb, sk_buff* skb);

int nf_register_hook(nf_hook_reg* reg);
void nf_unregister_hook(nf_hook_reg* reg);
int nf_register_hooks(nf_hook_reg* reg, unsigned int n);
void nf_unregister_hooks(nf_hook_reg* reg, unsigned int n);
int nf_hook_slow(u8 pf, unsigned int hook, sk_buff* skb, net_device* indev, net_device* outdev,
                 int (*okfn)(sk_buff*), int thresh);
unsigned int nf_iterate(list_head* head, sk_buff* skb, unsigned int hook, const net_device* indev,
                        const net_device* outdev, nf_hook_reg** elemp, int (*okfn)(sk_buff*), int hook_thresh);
int nf_register_afinfo(const nf_family_info* afinfo);
void nf_unregister_afinfo(const nf_family_info* afinfo);
void nf_ct_attach(sk_buff* new_skb, sk_buff* skb);
int skb_make_writable(sk_buff* skb, unsigned int writable_len);
void netfilter_init(void);

// Queueing (nf_queue.cpp).
int nf_register_queue_handler(const nf_queue_ops* qh);
void nf_unregister_queue_handler(void);
int nf_queue(sk_buff* skb, nf_hook_reg* elem, u8 pf, unsigned int hook, net_device* indev, net_device* outdev,
             int (*okfn)(sk_buff*), unsigned int queuenum);
void nf_reinject(nf_queued_packet* entry, unsigned int verdict);

}  // extern "C"

static inline bool nf_hooks_active(u8 pf, unsigned int hook)
{
    return !list_empty(&nf_hooks[pf][hook]);
}

// Runs the hook point and, when the packet may go on, the continuation.
static inline int NF_HOOK(u8 pf, unsigned int hook, sk_buff* skb, net_device* in, net_device* out,
                          int (*okfn)(sk_buff*))
{
    if (nf_hooks_active(pf, hook)) {
        int ret = nf_hook_slow(pf, hook, skb, in, out, okfn, NF_THRESH_ALL);
        if (ret != 1)
            return ret;
    }
    return okfn(skb);
}

// 1 when the caller must call the continuation itself.
static inline int nf_hook(u8 pf, unsigned int hook, sk_buff* skb, net_device* in, net_device* out,
                          int (*okfn)(sk_buff*))
{
    if (!nf_hooks_active(pf, hook))
        return 1;
    return nf_hook_slow(pf, hook, skb, in, out, okfn, NF_THRESH_ALL);
}

// The hook point runs only when `cond` holds.
static inline int NF_HOOK_COND(u8 pf, unsigned int hook, sk_buff* skb, net_device* in, net_device* out,
                               int (*okfn)(sk_buff*), bool cond)
{
    if (cond && nf_hooks_active(pf, hook)) {
        int ret = nf_hook_slow(pf, hook, skb, in, out, okfn, NF_THRESH_ALL);
        if (ret != 1)
            return ret;
    }
    return okfn(skb);
}

extern "C" {

// Loggers (nf_log.cpp).
int nf_log_register(u8 pf, nf_log_backend* logger);
void nf_log_unregister(nf_log_backend* logger);
int nf_log_bind_pf(u8 pf, const nf_log_backend* logger);
int nf_log_unbind_pf(u8 pf);
__attribute__((format(printf, 7, 8))) void nf_log_packet(u8 pf, unsigned int hooknum, const sk_buff* skb,
                                                         const net_device* in, const net_device* out,
                                                         const nf_loginfo* li, const char* fmt, ...);

// Socket-option ranges (nf_sockopt.cpp).
int nf_register_sockopt(nf_sockopt_range* reg);
void nf_unregister_sockopt(nf_sockopt_range* reg);
int nf_setsockopt(sock* sk, u8 pf, int optval, void* opt, unsigned int len);
int nf_getsockopt(sock* sk, u8 pf, int optval, void* opt, int* len);

}  // extern "C"
