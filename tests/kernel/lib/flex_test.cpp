// Flexible arrays, counters, proportions, queue limits and reverse maps.
#include <drelm/ktest.h>
#include <drelm/cpu_rmap.h>
#include <drelm/dynamic_queue_limits.h>
#include <drelm/errno.h>
#include <drelm/flex_array.h>
#include <drelm/percpu_counter.h>
#include <drelm/proportions.h>

// Takes flexible arrays, per-CPU counters, event proportions, queue limits and CPU reverse maps
// through their edge cases, looking at inner fields as well as results. The proportion test writes
// its event counters directly, so that the fractions follow from known totals. The tests run at
// the core stage except the reverse-map update, which waits until both CPUs can be online.
KTEST_STAGE(KTEST_CORE, flex_array, modes_and_limits)
{
    // 1020 elements of 4 bytes take 4080 bytes and still fit in the array's own base storage; the
    // 1021 used further down is the first count that needs a separate part.
    flex_array* fa = flex_array_alloc(4, 1020, GFP_KERNEL);
    KASSERT_NE(fa, (flex_array*)nullptr);
    int v = 42;
    KEXPECT_EQ(flex_array_put(fa, 1019, &v, GFP_KERNEL), 0);
    KEXPECT_EQ(*(int*)flex_array_get(fa, 1019), 42);
    KEXPECT_EQ(*(u32*)flex_array_get(fa, 5), 0x6c6c6c6cu);  // base mode storage
    KEXPECT_EQ(flex_array_put(fa, 1020, &v, GFP_KERNEL), -ENOSPC);
    KEXPECT_EQ(flex_array_shrink(fa), 0);
    flex_array_free(fa);

    // The base can hold 1020 part pointers and a part holds 1024 elements of 4 bytes, which makes
    // 1044480 the largest count; this asks for one more.
    KEXPECT_EQ(flex_array_alloc(4, 1044481, GFP_KERNEL), (flex_array*)nullptr);
    // An element must fit within one part, and 5000 bytes is more than a page.
    KEXPECT_EQ(flex_array_alloc(5000, 1, GFP_KERNEL), (flex_array*)nullptr);

    fa = flex_array_alloc(4, 1021, GFP_KERNEL);
    KASSERT_NE(fa, (flex_array*)nullptr);
    KEXPECT_EQ(flex_array_get(fa, 1020), (void*)nullptr);  // part never allocated
    KEXPECT_EQ(flex_array_clear(fa, 1020), -EINVAL);
    KEXPECT_EQ(flex_array_put(fa, 1020, &v, GFP_KERNEL), 0);
    // The rest of the part holds the free byte.
    KEXPECT_EQ(*(u32*)flex_array_get(fa, 0), 0x6c6c6c6cu);
    KEXPECT_EQ(*(int*)flex_array_get(fa, 1020), 42);
    // Clearing writes the free byte back over the element. The part then holds nothing but free
    // bytes, so the shrink can release it and returns 1.
    KEXPECT_EQ(flex_array_clear(fa, 1020), 0);
    KEXPECT_EQ(flex_array_shrink(fa), 1);
    KEXPECT_EQ(flex_array_get(fa, 1020), (void*)nullptr);

    KEXPECT_EQ(flex_array_prealloc(fa, 0, 1021, GFP_KERNEL), 0);
    KEXPECT_NE(flex_array_get(fa, 1020), (void*)nullptr);
    // 1000 + 22 ends at 1022, past the 1021 elements. The start is checked even for a length of 0,
    // so 1021 fails below while 0 passes.
    KEXPECT_EQ(flex_array_prealloc(fa, 1000, 22, GFP_KERNEL), -ENOSPC);
    KEXPECT_EQ(flex_array_prealloc(fa, 1021, 0, GFP_KERNEL), -ENOSPC);
    KEXPECT_EQ(flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
    void* ptr = &v;
    KEXPECT_EQ(flex_array_put_ptr(fa, 3, ptr, GFP_KERNEL), 0);
    KEXPECT_EQ(flex_array_get_ptr(fa, 3), ptr);
    flex_array_free(fa);
}

KTEST_STAGE(KTEST_CORE, percpu_counter, batching_and_compare)
{
    percpu_counter c;
    KASSERT_EQ(percpu_counter_init(&c, 0), 0);
    for (int i = 0; i < 31; i++)
        __percpu_counter_add(&c, 1, 32);
    // 31 single adds stay below the batch of 32 and sit in this CPU's part, so the shared count
    // still reads 0. The next add reaches the batch and moves all 32 across.
    KEXPECT_EQ(percpu_counter_read(&c), 0LL);
    KEXPECT_EQ(*this_cpu_ptr(c.counters), 31);
    __percpu_counter_add(&c, 1, 32);
    KEXPECT_EQ(percpu_counter_read(&c), 32LL);
    KEXPECT_EQ(*this_cpu_ptr(c.counters), 0);
    // The batch applies to the magnitude, so -40 goes straight to the shared count: 32 - 40 = -8.
    __percpu_counter_add(&c, -40, 32);
    KEXPECT_EQ(percpu_counter_read(&c), -8LL);
    KEXPECT_EQ(percpu_counter_read_positive(&c), 0LL);

    percpu_counter_set(&c, 1000);
    __percpu_counter_add(&c, 5, 32);
    KEXPECT_EQ(percpu_counter_compare(&c, 0), 1);
    KEXPECT_EQ(percpu_counter_compare(&c, 5000), -1);
    // Within the batch the exact sum decides.
    KEXPECT_EQ(percpu_counter_compare(&c, 1005), 0);
    KEXPECT_EQ(percpu_counter_sum(&c), 1005LL);
    percpu_counter_destroy(&c);
    KEXPECT_EQ(c.counters, (s32*)nullptr);
    // The first destroy left a null pointer, which makes a second one harmless.
    percpu_counter_destroy(&c);
}

KTEST_STAGE(KTEST_CORE, proportions, periods_and_fractions)
{
    fprop_global g;
    KASSERT_EQ(fprop_global_init(&g), 0);
    KEXPECT_FALSE(fprop_new_period(&g, 1));  // a single event
    percpu_counter_set(&g.events, 100);
    KEXPECT_TRUE(fprop_new_period(&g, 1));
    KEXPECT_EQ(percpu_counter_sum(&g.events), 50LL);
    KEXPECT_EQ(g.period, 1u);
    // Ageing by 64 periods would shift a 64-bit count by its full width, so the result has to be
    // an explicit 0.
    KEXPECT_TRUE(fprop_new_period(&g, 64));
    KEXPECT_EQ(percpu_counter_sum(&g.events), 0LL);

    // A local counter two periods behind is aged by two halvings.
    fprop_local_single l;
    fprop_local_init_single(&l);
    l.events = 40;
    l.period = g.period - 2;
    percpu_counter_set(&g.events, 1000);
    unsigned long num, den;
    // 40 halved twice gives 10.
    fprop_fraction_single(&g, &l, &num, &den);
    KEXPECT_EQ(num, 10ul);
    KEXPECT_EQ(den, 1000ul);
    l.events = 40;
    l.period = g.period - 40;
    // 40 periods is more than the 32 bits of a long, so the local count becomes 0 and is not
    // shifted. The call also brings l.period up to date, which is why the 7 events set next are
    // not aged.
    fprop_fraction_single(&g, &l, &num, &den);
    KEXPECT_EQ(num, 0ul);

    // The fraction never exceeds 1 and its denominator is never 0.
    l.events = 7;
    percpu_counter_set(&g.events, 5);
    fprop_fraction_single(&g, &l, &num, &den);
    KEXPECT_EQ(num, 7ul);
    KEXPECT_EQ(den, 7ul);
    l.events = 0;
    percpu_counter_set(&g.events, 0);
    fprop_fraction_single(&g, &l, &num, &den);
    KEXPECT_EQ(num, 0ul);
    KEXPECT_EQ(den, 1ul);

    // No counting above the maximum share (3/4 > 1/2).
    fprop_local_percpu p;
    KASSERT_EQ(fprop_local_init_percpu(&p), 0);
    // Equal periods keep the 300 events from being aged before the share is compared. Limits are
    // in units of 1/1024: 512 is one half, 1024 the whole.
    p.period = g.period;
    percpu_counter_set(&p.events, 300);
    percpu_counter_set(&g.events, 400);
    __fprop_inc_percpu_max(&g, &p, 512);
    KEXPECT_EQ(percpu_counter_sum(&p.events), 300LL);
    __fprop_inc_percpu_max(&g, &p, 1024);
    KEXPECT_EQ(percpu_counter_sum(&p.events), 301LL);
    fprop_local_destroy_percpu(&p);
    fprop_global_destroy(&g);
}

KTEST_STAGE(KTEST_CORE, dql, starved_queue_grows)
{
    dql q;
    KEXPECT_EQ(dql_init(&q, 1000), 0);
    KEXPECT_EQ(q.limit, 0u);
    // With a limit of 0, queueing 1500 leaves 0 - 1500 = -1500 available.
    dql_queued(&q, 1500);
    KEXPECT_LT(dql_avail(&q), 0);
    // Everything queued completes while the queue is over its limit, so the limit grows by 1500.
    // adj_limit is the limit plus the completed total, 1500 + 1500 = 3000.
    dql_completed(&q, 1500);
    KEXPECT_EQ(q.limit, 1500u);
    KEXPECT_EQ(q.adj_limit, 3000u);
    KEXPECT_GE(dql_avail(&q), 0);

    // The limit is clamped to the maximum.
    q.limit = 0x6ffffff0;
    // The limit starts 16 below the maximum, so this amount would push it well past.
    dql_queued(&q, 0x7fffffff);
    dql_completed(&q, 0x7fffffff);
    KEXPECT_EQ(q.limit, 0x70000000u);
}

KTEST_STAGE(KTEST_CORE, cpu_rmap, allocation)
{
    cpu_rmap* map = alloc_cpu_rmap(3, GFP_KERNEL);
    KASSERT_NE(map, (cpu_rmap*)nullptr);
    KEXPECT_EQ(cpu_rmap_lookup_index(map, 0), 0);
    KEXPECT_EQ(cpu_rmap_lookup_index(map, 1), 1);
    KEXPECT_EQ(map->near[0].dist, 0xffff);
    KEXPECT_EQ(map->near[1].dist, 0xffff);
    int obj;
    KEXPECT_EQ(cpu_rmap_add(map, &obj), 0);
    KEXPECT_EQ(cpu_rmap_lookup_obj(map, 0), (void*)&obj);
    // A result of 1 means that the last reference went, so the map must not be used afterwards.
    KEXPECT_EQ(cpu_rmap_put(map), 1);
    KEXPECT_EQ(alloc_cpu_rmap(65536, GFP_KERNEL), (cpu_rmap*)nullptr);
    KEXPECT_EQ(alloc_cpu_rmap(0, GFP_KERNEL), (cpu_rmap*)nullptr);
}

// Both CPUs are online by the late stage.
KTEST_STAGE(KTEST_LATE, cpu_rmap, update_spreads_to_the_node)
{
    cpu_rmap* map = alloc_cpu_rmap(3, GFP_KERNEL);
    KASSERT_NE(map, (cpu_rmap*)nullptr);
    KEXPECT_EQ(cpu_rmap_update(map, 2, cpumask_of(1)), 0);
    KEXPECT_EQ(map->near[1].index, 2);
    KEXPECT_EQ(map->near[1].dist, 0);
    if (cpu_online(0) && cpu_online(1)) {
        // CPU 0 is not in the mask given; it takes index 2 over from CPU 1, at the distance of a
        // node neighbour.
        KEXPECT_EQ(map->near[0].index, 2);
        KEXPECT_EQ(map->near[0].dist, 3);
    }
    cpu_rmap_put(map);
}
