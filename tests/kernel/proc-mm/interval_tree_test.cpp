// Mapping interval trees: every query must return exactly the mappings
// whose page range overlaps it, in ascending order of first page, whatever
// the order of insertion and removal.
#include <drelm/ktest.h>
#include <drelm/mm.h>
#include <drelm/rmap.h>
#include <drelm/rbtree.h>

namespace {

constexpr int N = 24;
vm_area_struct vmas[N];

// Page ranges [pgoff, pgoff + pages - 1], overlapping in many ways.
struct range {
    unsigned long pgoff;
    unsigned long pages;
};
const range ranges[N] = {
    {0, 1},   {0, 16},  {4, 4},   {5, 1},   {8, 32},  {10, 2},  {15, 1},  {16, 16},
    {30, 3},  {31, 1},  {40, 64}, {41, 2},  {50, 1},  {63, 10}, {64, 1},  {100, 5},
    {101, 1}, {103, 8}, {200, 1}, {0, 300}, {7, 9},   {7, 9},   {255, 2}, {256, 1},
};

void set_up(int i)
{
    vmas[i] = {};
    vmas[i].pgoff = ranges[i].pgoff;
    vmas[i].start = 0x10000000UL + i * 0x1000000UL;
    vmas[i].end = vmas[i].start + ranges[i].pages * PAGE_SIZE;
}

unsigned long last_page(const vm_area_struct* v) { return v->pgoff + ((v->end - v->start) >> PAGE_SHIFT) - 1; }

bool overlaps(int i, unsigned long first, unsigned long last)
{
    return vmas[i].pgoff <= last && last_page(&vmas[i]) >= first;
}

// Compares the tree's answer with a scan of the mappings in the tree.
bool query_matches(ktest_ctx* __ktest, rb_root* root, const bool* present, unsigned long first, unsigned long last)
{
    bool seen[N] = {};
    int found = 0;
    unsigned long prev_start = 0;
    for (vm_area_struct* v = vma_interval_tree_iter_first(root, first, last); v;
         v = vma_interval_tree_iter_next(v, first, last)) {
        int i = v - vmas;
        if (!KEXPECT_TRUE(i >= 0 && i < N && present[i]))
            return false;
        KEXPECT_FALSE(seen[i]);
        KEXPECT_TRUE(overlaps(i, first, last));
        KEXPECT_GE(v->pgoff, prev_start);
        prev_start = v->pgoff;
        seen[i] = true;
        found++;
    }
    int expected = 0;
    for (int i = 0; i < N; i++)
        if (present[i] && overlaps(i, first, last)) {
            expected++;
            KEXPECT_TRUE(seen[i]);
        }
    return KEXPECT_EQ(found, expected);
}

const unsigned long queries[][2] = {
    {0, 0}, {0, 3}, {4, 4}, {5, 5}, {6, 9}, {15, 16}, {31, 31}, {33, 39}, {40, 40},
    {64, 64}, {73, 99}, {104, 104}, {111, 199}, {200, 255}, {256, 400}, {301, 1000}, {0, ~0UL},
};

}  // namespace

KTEST_STAGE(KTEST_CORE, vma_interval_tree, queries_after_inserts_and_removals)
{
    rb_root root = RB_ROOT;
    bool present[N] = {};

    // Insert in a scrambled order.
    for (int k = 0; k < N; k++) {
        int i = (k * 7) % N;
        set_up(i);
        vma_interval_tree_insert(&vmas[i], &root);
        present[i] = true;
    }
    for (auto& q : queries)
        query_matches(__ktest, &root, present, q[0], q[1]);

    // Remove every third mapping and ask again.
    for (int i = 0; i < N; i += 3) {
        vma_interval_tree_remove(&vmas[i], &root);
        present[i] = false;
    }
    for (auto& q : queries)
        query_matches(__ktest, &root, present, q[0], q[1]);

    for (int i = 0; i < N; i++)
        if (present[i])
            vma_interval_tree_remove(&vmas[i], &root);
    KEXPECT_TRUE(RB_EMPTY_ROOT(&root));
    KEXPECT_EQ(vma_interval_tree_iter_first(&root, 0, ~0UL), nullptr);
}

KTEST_STAGE(KTEST_CORE, vma_interval_tree, insert_after_keeps_copies_together)
{
    // A copy of a mapping (fork) goes right after its original, so that a
    // walk meets the original first.
    rb_root root = RB_ROOT;
    bool present[N] = {};
    set_up(20);
    set_up(21);
    set_up(1);
    vma_interval_tree_insert(&vmas[20], &root);
    vma_interval_tree_insert(&vmas[1], &root);
    vma_interval_tree_insert_after(&vmas[21], &vmas[20], &root);
    present[20] = present[21] = present[1] = true;
    query_matches(__ktest, &root, present, 7, 7);
    query_matches(__ktest, &root, present, 16, 20);

    int order[3], n = 0;
    for (vm_area_struct* v = vma_interval_tree_iter_first(&root, 0, ~0UL); v && n < 3;
         v = vma_interval_tree_iter_next(v, 0, ~0UL))
        order[n++] = v - vmas;
    KASSERT_EQ(n, 3);
    KEXPECT_EQ(order[0], 1);
    KEXPECT_EQ(order[1], 20);
    KEXPECT_EQ(order[2], 21);
    vma_interval_tree_remove(&vmas[20], &root);
    vma_interval_tree_remove(&vmas[21], &root);
    vma_interval_tree_remove(&vmas[1], &root);
}
