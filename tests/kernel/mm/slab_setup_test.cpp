// A cache whose first per-CPU arrays or node lists could not be installed
// is shut down by the creation's failure path: the shutdown must cope with
// the missing pieces and free those that exist.
#include <drelm/cpumask.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include "../../../mm/slab_internal.h"

KTEST_STAGE(KTEST_LATE, slab, shutdown_of_a_half_made_cache)
{
    auto* s = static_cast<struct kmem_cache*>(kmem_cache_zalloc(kmem_cache, GFP_KERNEL));
    KASSERT_TRUE(s != nullptr);
    s->name = "kt-half-made";
    s->objsize = s->request_size = 40;
    s->alignment = 8;
    s->node_lists = reinterpret_cast<kmem_list3**>(&s->cpu_arrays[nr_cpu_ids]);

    // Neither arrays nor node lists: the first allocation failed.
    KEXPECT_EQ(__kmem_cache_shutdown(s), 0);

    // Arrays on every CPU but no node lists: the last allocation failed.
    int cpu;
    for_each_online_cpu(cpu) {
        s->cpu_arrays[cpu] = alloc_arraycache(0, 8, 4, GFP_KERNEL);
        KEXPECT_TRUE(s->cpu_arrays[cpu] != nullptr);
    }
    KEXPECT_EQ(__kmem_cache_shutdown(s), 0);
    for_each_online_cpu(cpu)
        KEXPECT_TRUE(s->cpu_arrays[cpu] == nullptr);
    KEXPECT_TRUE(cache_node(s) == nullptr);
    kmem_cache_free(kmem_cache, s);
}
