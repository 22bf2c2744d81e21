// The flow cache: per CPU, the result of an expensive lookup (IPsec
// policies and bundles) keyed by flow, family and direction.  Each CPU
// touches only its own table, with bottom halves off; entries that go
// stale are handed to a work item that drops their objects in process
// context.  Bumping flow_cache_genid invalidates every entry at once.
#include <drelm/completion.h>
#include <drelm/cpu.h>
#include <drelm/cpumask.h>
#include <drelm/err.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/jhash.h>
#include <drelm/jiffies.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/printk.h>
#include <drelm/random.h>
#include <drelm/slab.h>
#include <drelm/smp.h>
#include <drelm/softirq.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>
#include <net/flow_cache.h>
#include <net/xfrm.h>

namespace {

constexpr unsigned int KEY_WORDS_MAX = sizeof(flowi) / sizeof(u32);

struct flow_cache_entry {
    hlist_node hlist;  // in its chain, then on the garbage list
    list_head gc_list;
    net* n;
    u16 family;
    u8 dir;
    u32 genid;
    u32 key[KEY_WORDS_MAX];
    flow_cache_object* object;
};

struct flow_flush_info {
    flow_cache* cache;
    atomic_t cpuleft;
    completion done;
};

kmem_cache* flow_cachep;
DEFINE_SPINLOCK(flow_cache_gc_lock);
LIST_HEAD(flow_cache_gc_list);
DEFINE_MUTEX(flow_flush_sem);

unsigned int flow_cache_hash_size(const flow_cache* fc) { return 1u << fc->hash_shift; }

// Words of the flow compared for a family; 0: the family is not cached.
// A key longer than this system's flow record cannot be read from it.
unsigned int flow_key_size(u16 family)
{
    unsigned int words = 0;
    switch (family) {
    case AF_INET:
        words = 8;
        break;
    case AF_INET6:
        words = 15;
        break;
    case 12:
        words = 7;
        break;
    }
    return words <= KEY_WORDS_MAX ? words : 0;
}

bool flow_entry_valid(const flow_cache_entry* fle)
{
    if (atomic_read(&flow_cache_genid) != (int)fle->genid)
        return false;
    if (fle->object && !fle->object->ops->check(fle->object))
        return false;
    return true;
}

void flow_entry_kill(flow_cache_entry* fle)
{
    if (fle->object)
        fle->object->ops->del(fle->object);
    kmem_cache_free(flow_cachep, fle);
}

void flow_cache_gc_task(work_struct*)
{
    LIST_HEAD(gc_list);
    spin_lock_bh(&flow_cache_gc_lock);
    list_splice_tail_init(&flow_cache_gc_list, &gc_list);
    spin_unlock_bh(&flow_cache_gc_lock);
    flow_cache_entry *fce, *n;
    list_for_each_entry_safe(fce, n, &gc_list, gc_list)
        flow_entry_kill(fce);
}
DECLARE_WORK(flow_cache_gc_work, flow_cache_gc_task);

void flow_cache_queue_garbage(flow_cache_percpu* fcp, int deleted, list_head* gc_list)
{
    if (!deleted)
        return;
    fcp->hash_count -= deleted;
    spin_lock_bh(&flow_cache_gc_lock);
    list_splice_tail(gc_list, &flow_cache_gc_list);
    spin_unlock_bh(&flow_cache_gc_lock);
    schedule_work(&flow_cache_gc_work);
}

// Keeps the first `keep` valid entries of every chain.
void __flow_cache_shrink(flow_cache* fc, flow_cache_percpu* fcp, int keep)
{
    LIST_HEAD(gc_list);
    int deleted = 0;
    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
        int saved = 0;
        flow_cache_entry* fle;
        hlist_node* tmp;
        hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], hlist)
        {
            if (saved < keep && flow_entry_valid(fle)) {
                saved++;
            } else {
                deleted++;
                hlist_del(&fle->hlist);
                list_add_tail(&fle->gc_list, &gc_list);
            }
        }
    }
    flow_cache_queue_garbage(fcp, deleted, &gc_list);
}

void flow_cache_shrink(flow_cache* fc, flow_cache_percpu* fcp)
{
    __flow_cache_shrink(fc, fcp, fc->low_watermark / flow_cache_hash_size(fc));
}

void flow_new_hash_rnd(flow_cache* fc, flow_cache_percpu* fcp)
{
    get_random_bytes(&fcp->hash_rnd, sizeof(u32));
    fcp->hash_rnd_recalc = 0;
    __flow_cache_shrink(fc, fcp, 0);
}

unsigned int flow_hash_code(flow_cache* fc, flow_cache_percpu* fcp, const flowi* key, unsigned int words)
{
    return jhash2(reinterpret_cast<const u32*>(key), words, fcp->hash_rnd) & (flow_cache_hash_size(fc) - 1);
}

bool flow_key_equal(const u32* k1, const flowi* key, unsigned int words)
{
    const u32* k2 = reinterpret_cast<const u32*>(key);
    for (unsigned int i = 0; i < words; i++)
        if (k1[i] != k2[i])
            return false;
    return true;
}

void flow_cache_flush_tasklet(unsigned long data)
{
    auto* info = reinterpret_cast<flow_flush_info*>(data);
    flow_cache* fc = info->cache;
    flow_cache_percpu* fcp = this_cpu_ptr(fc->percpu);
    LIST_HEAD(gc_list);
    int deleted = 0;
    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
        flow_cache_entry* fle;
        hlist_node* tmp;
        hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], hlist)
        {
            if (flow_entry_valid(fle))
                continue;
            deleted++;
            hlist_del(&fle->hlist);
            list_add_tail(&fle->gc_list, &gc_list);
        }
    }
    flow_cache_queue_garbage(fcp, deleted, &gc_list);
    if (atomic_dec_and_test(&info->cpuleft))
        complete(&info->done);
}

void flow_cache_flush_per_cpu(void* data)
{
    auto* info = static_cast<flow_flush_info*>(data);
    tasklet_struct* tasklet = &this_cpu_ptr(info->cache->percpu)->flush_tasklet;
    tasklet->data = reinterpret_cast<unsigned long>(info);
    tasklet_schedule(tasklet);
}

void flow_cache_flush_task(work_struct*) { flow_cache_flush(); }
DECLARE_WORK(flow_cache_flush_work, flow_cache_flush_task);

void flow_cache_new_hashrnd(unsigned long arg)
{
    auto* fc = reinterpret_cast<flow_cache*>(arg);
    int i;
    for_each_possible_cpu(i)
        per_cpu_ptr(fc->percpu, i)->hash_rnd_recalc = 1;
    fc->rnd_timer.expires = jiffies + FLOW_HASH_RND_PERIOD;
    add_timer(&fc->rnd_timer);
}

int flow_cache_cpu_prepare(flow_cache* fc, int cpu)
{
    flow_cache_percpu* fcp = per_cpu_ptr(fc->percpu, cpu);
    const size_t sz = sizeof(hlist_head) * flow_cache_hash_size(fc);
    if (!fcp->hash_table) {
        fcp->hash_table = static_cast<hlist_head*>(kzalloc(sz, GFP_KERNEL));
        if (!fcp->hash_table) {
            printk(KERN_ERR "NET: failed to allocate flow cache sz %zu\n", sz);
            return -ENOMEM;
        }
        fcp->hash_rnd_recalc = 1;
        fcp->hash_count = 0;
        tasklet_init(&fcp->flush_tasklet, flow_cache_flush_tasklet, 0);
    }
    return 0;
}

int flow_cache_init(flow_cache* fc)
{
    fc->hash_shift = 10;
    fc->low_watermark = 2 * flow_cache_hash_size(fc);
    fc->high_watermark = 4 * flow_cache_hash_size(fc);
    fc->percpu = alloc_percpu(flow_cache_percpu);
    if (!fc->percpu)
        return -ENOMEM;
    int i;
    for_each_online_cpu(i)
    {
        if (flow_cache_cpu_prepare(fc, i))
            goto err;
    }
    setup_timer(&fc->rnd_timer, flow_cache_new_hashrnd, reinterpret_cast<unsigned long>(fc));
    fc->rnd_timer.expires = jiffies + FLOW_HASH_RND_PERIOD;
    add_timer(&fc->rnd_timer);
    return 0;

err:
    for_each_possible_cpu(i)
    {
        flow_cache_percpu* fcp = per_cpu_ptr(fc->percpu, i);
        kfree(fcp->hash_table);
        fcp->hash_table = nullptr;
    }
    free_percpu(fc->percpu);
    fc->percpu = nullptr;
    return -ENOMEM;
}

int __init flow_cache_init_global(void)
{
    flow_cachep = kmem_cache_create("flow_cache", sizeof(flow_cache_entry), 0, SLAB_PANIC, nullptr);
    return flow_cache_init(&flow_cache_global);
}

}  // namespace

device_initcall(flow_cache_init_global);

extern "C" {

flow_cache flow_cache_global;
atomic_t flow_cache_genid = ATOMIC_INIT(0);

flow_cache_object* flow_cache_lookup(net* n, const flowi* key, u16 family, u8 dir, flow_resolve_t resolver, void* ctx)
{
    flow_cache* fc = &flow_cache_global;
    flow_cache_entry *fle = nullptr, *tfle;
    flow_cache_object* flo;
    local_bh_disable();
    flow_cache_percpu* fcp = fc->percpu ? this_cpu_ptr(fc->percpu) : nullptr;
    const unsigned int keysize = flow_key_size(family);

    if (!keysize || !fcp || !fcp->hash_table)
        goto nocache;

    if (fcp->hash_rnd_recalc)
        flow_new_hash_rnd(fc, fcp);

    {
        const unsigned int hash = flow_hash_code(fc, fcp, key, keysize);
        hlist_for_each_entry(tfle, &fcp->hash_table[hash], hlist)
        {
            if (tfle->n == n && tfle->family == family && tfle->dir == dir && flow_key_equal(tfle->key, key, keysize)) {
                fle = tfle;
                break;
            }
        }

        if (!fle) {
            if (fcp->hash_count > fc->high_watermark)
                flow_cache_shrink(fc, fcp);
            fle = static_cast<flow_cache_entry*>(kmem_cache_alloc(flow_cachep, GFP_ATOMIC));
            if (!fle)
                goto nocache;
            fle->n = n;
            fle->family = family;
            fle->dir = dir;
            memcpy(fle->key, key, keysize * sizeof(u32));
            fle->object = nullptr;
            hlist_add_head(&fle->hlist, &fcp->hash_table[hash]);
            fcp->hash_count++;
        } else if (likely((int)fle->genid == atomic_read(&flow_cache_genid))) {
            flo = fle->object;
            if (!flo)
                goto ret_object;
            flo = flo->ops->get(flo);
            if (flo)
                goto ret_object;
        } else if (fle->object) {
            flo = fle->object;
            flo->ops->del(flo);
            fle->object = nullptr;
        }
    }

    flo = fle ? fle->object : nullptr;
    if (fle)
        fle->object = nullptr;
    flo = resolver(n, key, family, dir, flo, ctx);
    if (fle) {
        fle->genid = atomic_read(&flow_cache_genid);
        if (!IS_ERR(flo))
            fle->object = flo;
        else
            fle->genid--;  // resolve again next time
    }
    goto ret_object;

nocache:
    flo = resolver(n, key, family, dir, nullptr, ctx);
    if (!IS_ERR_OR_NULL(flo))
        flo->ops->del(flo);

ret_object:
    local_bh_enable();
    return flo;
}

void flow_cache_flush(void)
{
    flow_flush_info info;
    mutex_lock(&flow_flush_sem);
    get_online_cpus();
    info.cache = &flow_cache_global;
    atomic_set(&info.cpuleft, num_online_cpus());
    init_completion(&info.done);

    local_bh_disable();
    smp_call_function(flow_cache_flush_per_cpu, &info, 0);
    flow_cache_flush_tasklet(reinterpret_cast<unsigned long>(&info));
    local_bh_enable();

    wait_for_completion(&info.done);
    put_online_cpus();
    mutex_unlock(&flow_flush_sem);
}

void flow_cache_flush_deferred(void) { schedule_work(&flow_cache_flush_work); }

}  // extern "C"

EXPORT_SYMBOL(flow_cache_genid);
EXPORT_SYMBOL(flow_cache_lookup);
EXPORT_SYMBOL(flow_cache_flush);
EXPORT_SYMBOL(flow_cache_flush_deferred);
