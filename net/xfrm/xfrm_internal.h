// Pieces shared by the IPsec files but by nobody else.
#pragma once

#include <net/xfrm.h>

extern "C" {
extern const flow_cache_ops xfrm_policy_fc_ops;
extern const flow_cache_ops xfrm_bundle_fc_ops;

xfrm_policy* xfrm_sk_policy_lookup(sock* sk, int dir, const flowi* fl);
int xfrm_sysctl_init(net* net);
void xfrm_sysctl_fini(net* net);
void xfrm_state_resize_now(net* net);
void xfrm_policy_resize_now(net* net);
}

// The flow hash of two addresses of a family, before folding.
static inline unsigned int __xfrm4_daddr_saddr_hash(const xfrm_address_t* d, const xfrm_address_t* s)
{
    return ntohl(d->a4 + s->a4);
}
static inline unsigned int __xfrm6_daddr_saddr_hash(const xfrm_address_t* d, const xfrm_address_t* s)
{
    return ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
}

// A bundle entry starts with its underlying route's metrics, shared until
// it writes one of its own.
static inline void dst_copy_metrics(dst_entry* dest, const dst_entry* src)
{
    dst_init_metrics(dest, DST_METRICS_PTR(src->_metrics), true);
}
