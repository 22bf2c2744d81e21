// Integer id maps.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/err.h>
#include <drelm/idr.h>
#include <drelm/slab.h>

namespace {

// Exercises the map from ids to pointers and the id allocator built on top of it, checking
// returned ids along with inner state such as the layer count and the spare lists. Entries are
// made from the id itself, tag(3) being 0x100c, so a lookup shows at once whether it reached the
// right slot; they are not dereferenced. One layer covers 256 ids, which explains most of the
// numbers chosen here.
void* tag(int id) { return reinterpret_cast<void*>(0x1000 + id * 4); }

// Callback for idr_for_each, where a nonzero result ends the walk and is returned. state[0] counts
// the entries and state[1] holds the last id, which has to start at -1 so that id 0 would pass.
int count_entries(int id, void* p, void* data)
{
    int* state = static_cast<int*>(data);
    if (p != tag(id))
        return -1;
    // Ids arrive in increasing order.
    if (id <= state[1])
        return -2;
    state[0]++;
    state[1] = id;
    return 0;
}

}  // namespace

KTEST_STAGE(KTEST_CORE, idr, allocation_order_and_reuse)
{
    DEFINE_IDR(map);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(idr_alloc(&map, tag(i), 0, 0, GFP_KERNEL), i);
    // Allocation takes the lowest free id, so the hole at 1 is filled before 3 is used.
    idr_remove(&map, 1);
    KEXPECT_EQ(idr_find(&map, 1), (void*)nullptr);
    KEXPECT_EQ(idr_alloc(&map, tag(1), 0, 0, GFP_KERNEL), 1);
    KEXPECT_EQ(idr_find(&map, 2), tag(2));

    // Bounds: [start, end).
    KEXPECT_EQ(idr_alloc(&map, tag(9), 5, 5, GFP_KERNEL), -ENOSPC);
    KEXPECT_EQ(idr_alloc(&map, tag(9), -1, 0, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(idr_alloc(&map, tag(9), -1, 0, GFP_KERNEL), -EINVAL);
    // Ids 1 and 2 are both taken, so [1, 3) is full; an end of 4 lets 3 in.
    KEXPECT_EQ(idr_alloc(&map, tag(1), 1, 3, GFP_KERNEL), -ENOSPC);
    KEXPECT_EQ(idr_alloc(&map, tag(3), 1, 4, GFP_KERNEL), 3);
    idr_destroy(&map);
    KEXPECT_EQ(idr_find(&map, 0), (void*)nullptr);
}

KTEST_STAGE(KTEST_CORE, idr, growth_and_lookup)
{
    DEFINE_IDR(map);
    // 300 is above 255, so a single layer is not enough. Two layers reach 65535, and the lookup of
    // 70000 must fail by range and not land on some other slot.
    KEXPECT_EQ(idr_alloc(&map, tag(300), 300, 0, GFP_KERNEL), 300);
    KEXPECT_EQ(map.layers, 2);
    KEXPECT_EQ(idr_find(&map, 300), tag(300));
    KEXPECT_EQ(idr_find(&map, 299), (void*)nullptr);
    KEXPECT_EQ(idr_find(&map, -1), (void*)nullptr);
    KEXPECT_EQ(idr_find(&map, 70000), (void*)nullptr);

    // An id needing four levels.
    int big = (1 << 30) + 5;
    KEXPECT_EQ(idr_alloc(&map, tag(7), big, 0, GFP_KERNEL), big);
    KEXPECT_EQ(map.layers, 4);
    KEXPECT_EQ(idr_find(&map, big), tag(7));
    // A replace hands back the old pointer. Failures come back as error pointers, so the result
    // needs an error check and not just a null check.
    KEXPECT_EQ(idr_replace(&map, tag(8), big), tag(7));
    KEXPECT_EQ(idr_find(&map, big), tag(8));
    KEXPECT_EQ(PTR_ERR(idr_replace(&map, tag(8), big + 1)), -ENOENT);
    KEXPECT_EQ(PTR_ERR(idr_replace(&map, tag(8), -3)), -EINVAL);

    int id = 301;
    // The search includes the starting id itself, so 301 skips the entry at 300 and finds the next
    // one up. When nothing is left, id keeps its value.
    KEXPECT_EQ(idr_get_next(&map, &id), tag(8));
    KEXPECT_EQ(id, big);
    id = big + 1;
    KEXPECT_EQ(idr_get_next(&map, &id), (void*)nullptr);
    KEXPECT_EQ(id, big + 1);
    idr_destroy(&map);

    DEFINE_IDR(empty);
    // An empty map has no layer to look in, so this is -EINVAL, not the -ENOENT of a vacant slot.
    KEXPECT_EQ(PTR_ERR(idr_replace(&empty, tag(1), 0)), -EINVAL);
}

KTEST_STAGE(KTEST_CORE, idr, remove_empties_and_shrinks)
{
    DEFINE_IDR(map);
    for (int i = 0; i < 256; i++)
        KASSERT_EQ(idr_alloc(&map, tag(i), 0, 0, GFP_KERNEL), i);
    // The 257th id needs a second level.
    KEXPECT_EQ(idr_alloc(&map, tag(256), 0, 0, GFP_KERNEL), 256);
    KEXPECT_EQ(map.layers, 2);
    // With 256 gone, everything left fits in the first leaf, so the tree loses its upper layer at
    // once.
    idr_remove(&map, 256);
    KEXPECT_EQ(map.layers, 1);
    // Id 0 is kept to the end, so the last layer must survive 255 removals and go with the final
    // one.
    for (int i = 1; i < 256; i++)
        idr_remove(&map, i);
    KEXPECT_EQ(idr_find(&map, 0), tag(0));
    idr_remove(&map, 0);
    KEXPECT_EQ(map.layers, 0);
    KEXPECT_EQ(map.top, (idr_layer*)nullptr);
    // Removing an id twice only warns.
    idr_remove(&map, 0);
    idr_destroy(&map);
}

KTEST_STAGE(KTEST_CORE, idr, iteration_skips_empty_leaves)
{
    DEFINE_IDR(map);
    // 3 and 40 share the first leaf, 600 lies in the leaf for 512 to 767, and 70000 is far beyond,
    // so the walk has to step over gaps at more than one level.
    const int ids[] = {3, 40, 600, 70000};
    for (int id : ids)
        KEXPECT_EQ(idr_alloc(&map, tag(id), id, 0, GFP_KERNEL), id);
    int state[2] = {0, -1};
    KEXPECT_EQ(idr_for_each(&map, count_entries, state), 0);
    KEXPECT_EQ(state[0], 4);

    // From an id inside an empty leaf range to the first id of the next leaf.
    int id = 1000;
    KEXPECT_EQ(idr_get_next(&map, &id), tag(70000));
    KEXPECT_EQ(id, 70000);
    void* entry;
    int n = 0;
    // The macro starts again from id 0, so the 70000 left in id does not matter.
    idr_for_each_entry(&map, entry, id) {
        KEXPECT_EQ(entry, tag(ids[n]));
        n++;
    }
    KEXPECT_EQ(n, 4);
    idr_destroy(&map);
}

KTEST_STAGE(KTEST_CORE, idr, preload_and_older_interface)
{
    DEFINE_IDR(map);
    // Layers are set aside here, where sleeping is allowed, so that the allocation before
    // idr_preload_end can use GFP_NOWAIT.
    idr_preload(GFP_KERNEL);
    KEXPECT_EQ(idr_alloc(&map, tag(1), 1, 0, GFP_NOWAIT), 1);
    idr_preload_end();

    // The older interface uses only the idr's own free list.
    int id = -1;
    // 70000 needs three layers and the free list is empty, so the caller gets -EAGAIN and has to
    // fill the list and try again.
    KEXPECT_EQ(__idr_get_new_above(&map, tag(2), 70000, &id), -EAGAIN);
    KEXPECT_EQ(__idr_pre_get(&map, GFP_KERNEL), 1);
    KEXPECT_EQ(__idr_get_new_above(&map, tag(2), 70000, &id), 0);
    KEXPECT_EQ(id, 70000);
    KEXPECT_EQ(idr_find(&map, 70000), tag(2));
    idr_destroy(&map);
    // Destroying the map also releases the spare layers that the refill left over.
    KEXPECT_EQ(map.id_free_cnt, 0);
}

KTEST_STAGE(KTEST_CORE, ida, bitmaps_and_spares)
{
    DEFINE_IDA(ida);
    for (int i = 0; i < 993; i++) {
        int id = -1;
        int err;
        // A get can use up the spares and return -EAGAIN, so each attempt is preceded by a refill.
        do {
            KASSERT_TRUE(ida_pre_get(&ida, GFP_KERNEL));
            err = ida_get_new_above(&ida, 0, &id);
        } while (err == -EAGAIN);
        KASSERT_EQ(err, 0);
        KASSERT_EQ(id, i);
    }
    for (int i = 0; i < 993; i++)
        ida_remove(&ida, i);
    // The last removal frees the tree but keeps one bitmap as a spare for the next get.
    KEXPECT_EQ(ida.idr.top, (idr_layer*)nullptr);
    KEXPECT_NE(ida.free_bitmap, (ida_bitmap*)nullptr);
    ida_remove(&ida, 5);  // warns: not allocated
    ida_destroy(&ida);

    DEFINE_IDA(simple);
    // [5, 6) holds the single id 5, so a second get fails until 5 is removed. An end of 0 further
    // down means no upper bound.
    KEXPECT_EQ(ida_simple_get(&simple, 5, 6, GFP_KERNEL), 5);
    KEXPECT_EQ(ida_simple_get(&simple, 5, 6, GFP_KERNEL), -ENOSPC);
    ida_simple_remove(&simple, 5);
    KEXPECT_EQ(ida_simple_get(&simple, 5, 6, GFP_KERNEL), 5);
    KEXPECT_EQ(ida_simple_get(&simple, 2000, 0, GFP_KERNEL), 2000);
    ida_simple_remove(&simple, 5);
    ida_simple_remove(&simple, 2000);
    ida_destroy(&simple);
}
