// The flow cache's interface for IPsec lookups. No per-CPU table is kept
// yet: every lookup runs the resolver and the cache's own reference of the
// result is given back at once, which is the cache's contract for a family
// it does not cache.
#include <drelm/err.h>
#include <drelm/export.h>
#include <net/xfrm.h>

extern "C" {

atomic_t flow_cache_genid = ATOMIC_INIT(0);

flow_cache_object* flow_cache_lookup(net* n, const flowi* key, u16 family, u8 dir, flow_resolve_t resolver, void* ctx)
{
    local_bh_disable();
    flow_cache_object* flo = resolver(n, key, family, dir, nullptr, ctx);
    if (!IS_ERR_OR_NULL(flo))
        flo->ops->del(flo);
    local_bh_enable();
    return flo;
}

void flow_cache_flush(void) {}
void flow_cache_flush_deferred(void) {}

}  // extern "C"

EXPORT_SYMBOL(flow_cache_genid);
EXPORT_SYMBOL(flow_cache_lookup);
EXPORT_SYMBOL(flow_cache_flush);
EXPORT_SYMBOL(flow_cache_flush_deferred);
