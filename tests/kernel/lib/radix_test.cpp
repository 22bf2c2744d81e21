// Radix tree.
#include <drelm/ktest.h>
#include <drelm/errno.h>
#include <drelm/cpp.h>
#include <drelm/radix-tree.h>

namespace {
// Drives a radix tree through growth and shrinking, tags, batch lookups, chunked iteration and
// preloaded insertion, checking its height or root where the shape matters. The stored items are
// made-up addresses that serve as values and are not dereferenced; as multiples of 4 they leave
// the low pointer bits clear, which the tree uses for its own marks. Index 5 gives 0x10014, and
// indices 65536 apart give the same item. Each test deletes what it inserted, so that no nodes
// stay behind.
void* item(unsigned long i) { return reinterpret_cast<void*>(0x10000 + (i & 0xffff) * 4); }
}

KTEST_STAGE(KTEST_CORE, radix, heights_and_shrinking)
{
    RADIX_TREE(tree, GFP_KERNEL);
    KEXPECT_EQ(radix_tree_insert(&tree, 0, item(0)), 0);
    // A lone item at index 0 sits directly in the root, without a node.
    KEXPECT_EQ(tree.height, 0u);
    KEXPECT_EQ(radix_tree_lookup(&tree, 0), item(0));
    KEXPECT_EQ(radix_tree_lookup(&tree, 1), (void*)nullptr);
    KEXPECT_EQ(radix_tree_insert(&tree, 0, item(0)), -EEXIST);
    KEXPECT_EQ(radix_tree_insert(&tree, 1, item(1)), 0);
    KEXPECT_EQ(tree.height, 1u);
    KEXPECT_EQ(radix_tree_lookup(&tree, 0), item(0));

    // A node has 64 slots, so one level reaches index 63 and index 64 needs a second.
    KEXPECT_EQ(radix_tree_insert(&tree, 64, item(64)), 0);
    KEXPECT_EQ(tree.height, 2u);
    KEXPECT_EQ(radix_tree_delete(&tree, 64), item(64));
    KEXPECT_EQ(tree.height, 1u);  // 0 and 1 remain
    KEXPECT_EQ(radix_tree_delete(&tree, 1), item(1));
    KEXPECT_EQ(tree.height, 0u);
    KEXPECT_EQ(radix_tree_lookup(&tree, 0), item(0));
    KEXPECT_EQ(radix_tree_delete(&tree, 0), item(0));
    KEXPECT_EQ(tree.rnode, (radix_tree_node*)nullptr);
    KEXPECT_EQ(radix_tree_delete(&tree, 0), (void*)nullptr);

    // With index 64 alone both levels are needed, and deleting it must release them together.
    KEXPECT_EQ(radix_tree_insert(&tree, 64, item(64)), 0);
    KEXPECT_EQ(tree.height, 2u);
    KEXPECT_EQ(radix_tree_delete(&tree, 64), item(64));
    KEXPECT_EQ(tree.height, 0u);
    KEXPECT_EQ(tree.rnode, (radix_tree_node*)nullptr);

    // Each level resolves 6 bits: five cover 30, and the top two bits of a 32-bit index take a
    // sixth.
    KEXPECT_EQ(radix_tree_insert(&tree, 0xFFFFFFFF, item(7)), 0);
    KEXPECT_EQ(tree.height, 6u);
    // The start is occupied, so the search steps on, wraps past the largest index and finds 0
    // free.
    KEXPECT_EQ(radix_tree_next_hole(&tree, 0xFFFFFFFF, 4), 0ul);
    KEXPECT_EQ(radix_tree_lookup(&tree, 0xFFFFFFFF), item(7));
    KEXPECT_EQ(radix_tree_delete(&tree, 0xFFFFFFFF), item(7));
    KEXPECT_EQ(tree.height, 0u);
}

KTEST_STAGE(KTEST_CORE, radix, tags)
{
    RADIX_TREE(tree, GFP_KERNEL);
    // Indices 0 and 5 share a leaf and 64 lies in another, so tags have to be tracked across two
    // branches.
    for (unsigned long i : {0ul, 5ul, 64ul})
        KASSERT_EQ(radix_tree_insert(&tree, i, item(i)), 0);
    KEXPECT_FALSE(radix_tree_tagged(&tree, 1));
    KEXPECT_EQ(radix_tree_tag_set(&tree, 5, 1), item(5));
    KEXPECT_TRUE(radix_tree_tagged(&tree, 1));
    KEXPECT_EQ(radix_tree_tag_get(&tree, 5, 1), 1);
    KEXPECT_EQ(radix_tree_tag_get(&tree, 0, 1), 0);
    KEXPECT_EQ(radix_tree_tag_get(&tree, 5, 0), 0);
    // Nothing is stored at 7, so there is no item to return.
    KEXPECT_EQ(radix_tree_tag_clear(&tree, 7, 1), (void*)nullptr);
    KEXPECT_EQ(radix_tree_delete(&tree, 5), item(5));
    // Deleting the item took its tag along, up to the root.
    KEXPECT_FALSE(radix_tree_tagged(&tree, 1));

    radix_tree_tag_set(&tree, 64, 2);
    radix_tree_tag_set(&tree, 0, 2);
    KEXPECT_EQ(radix_tree_tag_clear(&tree, 64, 2), item(64));
    // The root's tag must outlive the clearing of one leaf while the other still holds a tagged
    // item.
    KEXPECT_TRUE(radix_tree_tagged(&tree, 2));
    KEXPECT_EQ(radix_tree_tag_clear(&tree, 0, 2), item(0));
    KEXPECT_FALSE(radix_tree_tagged(&tree, 2));
    radix_tree_delete(&tree, 0);
    radix_tree_delete(&tree, 64);
}

KTEST_STAGE(KTEST_CORE, radix, gang_lookups_and_iteration)
{
    RADIX_TREE(tree, GFP_KERNEL);
    const unsigned long idx[] = {0, 11, 70, 200, 5000};
    for (unsigned long i : idx)
        KASSERT_EQ(radix_tree_insert(&tree, i, item(i)), 0);
    void* results[4];
    // The start index need not be present: from 10 the first hit is 11, and the limit of 3 leaves
    // 5000 out.
    KEXPECT_EQ(radix_tree_gang_lookup(&tree, results, 10, 3), 3u);
    KEXPECT_EQ(results[0], item(11));
    KEXPECT_EQ(results[1], item(70));
    KEXPECT_EQ(results[2], item(200));
    KEXPECT_EQ(radix_tree_gang_lookup(&tree, results, 10, 0), 0u);
    KEXPECT_EQ(radix_tree_gang_lookup(&tree, results, 5001, 4), 0u);

    void** slots[4];
    unsigned long indices[4];
    KEXPECT_EQ(radix_tree_gang_lookup_slot(&tree, slots, indices, 0, 4), 4u);
    KEXPECT_EQ(indices[3], 200ul);
    KEXPECT_EQ(*slots[3], item(200));
    // A slot is the address inside the tree that holds the item, so both lookups must give the
    // same one for index 70.
    KEXPECT_EQ(radix_tree_lookup_slot(&tree, 70), slots[2]);

    radix_tree_tag_set(&tree, 70, 0);
    radix_tree_tag_set(&tree, 5000, 0);
    KEXPECT_EQ(radix_tree_gang_lookup_tag(&tree, results, 0, 4, 0), 2u);
    KEXPECT_EQ(results[1], item(5000));
    // Starting at 71 passes over the tagged 70 and leaves 5000.
    KEXPECT_EQ(radix_tree_gang_lookup_tag_slot(&tree, slots, 71, 4, 0), 1u);

    KEXPECT_EQ(radix_tree_locate_item(&tree, item(200)), 200ul);
    // No index holds this item, and the largest unsigned long reports that.
    KEXPECT_EQ(radix_tree_locate_item(&tree, item(201)), ~0ul);
    KEXPECT_EQ(radix_tree_next_hole(&tree, 11, 5), 12ul);
    KEXPECT_EQ(radix_tree_prev_hole(&tree, 11, 5), 10ul);
    // Index 0 is occupied, so stepping down wraps to the largest index.
    KEXPECT_EQ(radix_tree_prev_hole(&tree, 0, 5), ~0ul);

    for (unsigned long i : idx)
        radix_tree_delete(&tree, i);
    KEXPECT_EQ(tree.height, 0u);
}

KTEST_STAGE(KTEST_CORE, radix, tagged_chunks_of_32)
{
    RADIX_TREE(tree, GFP_KERNEL);
    for (unsigned long i = 0; i < 64; i++) {
        KASSERT_EQ(radix_tree_insert(&tree, i, item(i)), 0);
        radix_tree_tag_set(&tree, i, 1);
    }
    radix_tree_iter iter;
    void** slot;
    int chunks = 0, seen = 0;
    // The low bits of the flags carry the tag number, here 1. A tagged chunk covers one 32-bit
    // word of the tag bitmap, so the full leaf of 64 comes in two chunks.
    radix_tree_for_each_chunk(slot, &tree, &iter, 0, RADIX_TREE_ITER_TAGGED | 1) {
        chunks++;
        KEXPECT_EQ(radix_tree_chunk_size(&iter), 32u);
        radix_tree_for_each_chunk_slot(slot, &iter, RADIX_TREE_ITER_TAGGED) {
            KEXPECT_EQ(*slot, item(iter.index));
            seen++;
        }
    }
    KEXPECT_EQ(chunks, 2);
    KEXPECT_EQ(seen, 64);

    // Contiguous iteration stops at the first hole.
    radix_tree_delete(&tree, 40);
    int n = 0;
    radix_tree_for_each_contig(slot, &tree, &iter, 30) n++;
    // From 30 up to the hole at 40 there are ten items, 30 to 39.
    KEXPECT_EQ(n, 10);

    // Tag two of three if-tagged items and resume after the second.
    radix_tree_tag_set(&tree, 50, 0);
    radix_tree_tag_set(&tree, 51, 0);
    radix_tree_tag_set(&tree, 52, 0);
    unsigned long first = 0;
    // The arguments after the range end are the limit, the tag to look for and the tag to set.
    // Items 50 and 51 use up the limit, and first moves to 52 for the next call.
    KEXPECT_EQ(radix_tree_range_tag_if_tagged(&tree, &first, 63, 2, 0, 2), 2ul);
    KEXPECT_EQ(first, 52ul);
    KEXPECT_EQ(radix_tree_tag_get(&tree, 51, 2), 1);
    KEXPECT_EQ(radix_tree_tag_get(&tree, 52, 2), 0);
    KEXPECT_EQ(radix_tree_range_tag_if_tagged(&tree, &first, 63, 10, 0, 2), 1ul);
    KEXPECT_EQ(radix_tree_tag_get(&tree, 52, 2), 1);

    for (unsigned long i = 0; i < 64; i++)
        radix_tree_delete(&tree, i);
    KEXPECT_EQ(tree.rnode, (radix_tree_node*)nullptr);
}

KTEST_STAGE(KTEST_CORE, radix, preload_serves_non_sleeping_insertions)
{
    RADIX_TREE(tree, GFP_ATOMIC);
    // A successful preload fills this CPU's node pool and returns with preemption off, so the
    // insertion must come before the matching end call. Index 1000000 needs four levels, as three
    // reach only 262143.
    KEXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    KEXPECT_EQ(radix_tree_insert(&tree, 1000000, item(1)), 0);
    radix_tree_preload_end();
    KEXPECT_EQ(radix_tree_lookup(&tree, 1000000), item(1));
    radix_tree_delete(&tree, 1000000);
}
