// The flow cache with a counting resolver and objects whose validity the
// test sets: hits without the resolver, invalidation by generation,
// resolver errors, uncached families, the high watermark's shrink and
// flushes from two threads at once.
#include <drelm/completion.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kthread.h>
#include <drelm/ktest.h>
#include <drelm/percpu.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <net/flow_cache.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>

namespace {

struct tobj {
    flow_cache_object flo;
    int refs;
    int dels;
    bool dead;
};

flow_cache_object* tobj_get(flow_cache_object* flo)
{
    tobj* o = container_of(flo, tobj, flo);
    if (o->dead)
        return nullptr;
    o->refs++;
    return flo;
}
int tobj_check(flow_cache_object* flo) { return !container_of(flo, tobj, flo)->dead; }
void tobj_del(flow_cache_object* flo)
{
    tobj* o = container_of(flo, tobj, flo);
    o->refs--;
    o->dels++;
}
const flow_cache_ops tobj_ops = {.get = tobj_get, .check = tobj_check, .del = tobj_del};

struct resolver_state {
    int calls;
    flow_cache_object* last_old;
    int error;      // returned instead of an object when set
    tobj* give;     // the object handed out
};

flow_cache_object* resolve(net*, const flowi*, u16, u8, flow_cache_object* old, void* ctx)
{
    auto* st = static_cast<resolver_state*>(ctx);
    st->calls++;
    st->last_old = old;
    if (old)
        old->ops->del(old);
    if (st->error)
        return static_cast<flow_cache_object*>(ERR_PTR(st->error));
    if (!st->give)
        return nullptr;
    st->give->refs += 2;  // the caller's and the cache's
    return &st->give->flo;
}

flowi key_for(u32 daddr)
{
    flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.u4.daddr = daddr;
    fl.u4.saddr = 0x0a000001;
    fl.u4.flowi4_proto = 17;
    return fl;
}

flow_cache_object* lookup(u32 daddr, resolver_state* st, u16 family = AF_INET, u8 dir = 0)
{
    flowi fl = key_for(daddr);
    return flow_cache_lookup(&init_net, &fl, family, dir, resolve, st);
}

void put(flow_cache_object* flo)
{
    if (!IS_ERR_OR_NULL(flo))
        flo->ops->del(flo);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, flow_cache, hits_generations_errors)
{
    tobj obj = {.flo = {&tobj_ops}};
    resolver_state st = {.give = &obj};
    const u32 addr = 0xc0a80001;
    // One CPU's table throughout.
    preempt_disable();
    put(lookup(addr, &st));
    put(lookup(addr, &st));
    KEXPECT_EQ(st.calls, 1);
    KEXPECT_EQ(obj.refs, 1);  // the cache's
    // Other direction, other key: resolved of their own.
    put(lookup(addr, &st, AF_INET, 1));
    put(lookup(addr + 1, &st));
    KEXPECT_EQ(st.calls, 3);

    // A new generation: resolved again, with no old object.
    atomic_inc(&flow_cache_genid);
    st.calls = 0;
    put(lookup(addr, &st));
    KEXPECT_EQ(st.calls, 1);
    KEXPECT_TRUE(st.last_old == nullptr);

    // An object gone stale is handed to the resolver as the old one.
    obj.dead = true;
    st.calls = 0;
    tobj fresh = {.flo = {&tobj_ops}};
    st.give = &fresh;
    put(lookup(addr, &st));
    KEXPECT_EQ(st.calls, 1);
    KEXPECT_TRUE(st.last_old == &obj.flo);

    // Errors are returned and never cached.
    st.error = -EAGAIN;
    st.calls = 0;
    const u32 other = 0xc0a80099;
    KEXPECT_EQ(PTR_ERR(lookup(other, &st)), (long)-EAGAIN);
    KEXPECT_EQ(PTR_ERR(lookup(other, &st)), (long)-EAGAIN);
    KEXPECT_EQ(st.calls, 2);
    st.error = 0;
    put(lookup(other, &st));
    put(lookup(other, &st));
    KEXPECT_EQ(st.calls, 3);

    // A cached negative result.
    st.give = nullptr;
    st.calls = 0;
    KEXPECT_TRUE(lookup(0xc0a800aa, &st) == nullptr);
    KEXPECT_TRUE(lookup(0xc0a800aa, &st) == nullptr);
    KEXPECT_EQ(st.calls, 1);

    // A family without a key length: the resolver every time, and the
    // cache's reference dropped at once.
    tobj plain = {.flo = {&tobj_ops}};
    st.give = &plain;
    st.calls = 0;
    put(lookup(addr, &st, 3));
    put(lookup(addr, &st, 3));
    KEXPECT_EQ(st.calls, 2);
    KEXPECT_EQ(plain.refs, 0);

    preempt_enable();
    // Leave nothing of this case in the cache.
    atomic_inc(&flow_cache_genid);
    flow_cache_flush();
    flush_scheduled_work();
    KEXPECT_EQ(fresh.refs, 0);
}

// Past the high watermark one CPU's table is cut to two valid entries per
// chain before the next entry is made.
KTEST_STAGE(KTEST_LATE, flow_cache, shrink_at_high_watermark)
{
    tobj obj = {.flo = {&tobj_ops}};
    resolver_state st = {.give = &obj};
    flow_cache* fc = &flow_cache_global;
    KASSERT_TRUE(fc->percpu != nullptr);
    atomic_inc(&flow_cache_genid);
    preempt_disable();
    flow_cache_percpu* fcp = this_cpu_ptr(fc->percpu);
    int max_seen = 0;
    for (int i = 0; i <= fc->high_watermark + 1; i++) {
        put(lookup(0xac100000 + i, &st));
        max_seen = max(max_seen, fcp->hash_count);
    }
    const int after = fcp->hash_count;
    preempt_enable();
    KEXPECT_EQ(max_seen, fc->high_watermark + 1);
    KEXPECT_LE(after, fc->low_watermark + 1);
    KEXPECT_GT(after, 0);

    atomic_inc(&flow_cache_genid);
    flow_cache_flush();
    flush_scheduled_work();
    KEXPECT_EQ(obj.refs, 0);
}

namespace {

completion flush_done[2];

int flusher(void* arg)
{
    flow_cache_flush();
    complete(static_cast<completion*>(arg));
    return 0;
}

}  // namespace

// Flushes remove only invalid entries; two at once both return after
// every CPU has done its part.
KTEST_STAGE(KTEST_LATE, flow_cache, flush_removes_invalid_entries)
{
    tobj live = {.flo = {&tobj_ops}}, doomed = {.flo = {&tobj_ops}};
    resolver_state st = {.give = &live};
    put(lookup(0x0b000001, &st));
    st.give = &doomed;
    put(lookup(0x0b000002, &st));
    KEXPECT_EQ(live.refs, 1);
    KEXPECT_EQ(doomed.refs, 1);
    doomed.dead = true;

    for (auto& c : flush_done)
        init_completion(&c);
    kthread_run(flusher, &flush_done[0], "flowflush0");
    kthread_run(flusher, &flush_done[1], "flowflush1");
    for (auto& c : flush_done)
        KEXPECT_GT(wait_for_completion_timeout(&c, 5 * HZ), 0UL);
    flush_scheduled_work();
    KEXPECT_EQ(doomed.refs, 0);
    KEXPECT_EQ(doomed.dels, 2);  // the caller's reference and the cache's
    KEXPECT_EQ(live.refs, 1);

    // The live entry still answers without the resolver.
    st.calls = 0;
    st.give = &live;
    put(lookup(0x0b000001, &st));
    KEXPECT_LE(st.calls, 1);  // 1 only when this lookup ran on the other CPU

    atomic_inc(&flow_cache_genid);
    flow_cache_flush();
    flush_scheduled_work();
    KEXPECT_EQ(live.refs, 0);
}
