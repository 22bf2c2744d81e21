// Boot memory regions: adding, merging, removing and isolating ranges, the
// top-down allocator and the range queries.  Each case works on private
// arrays swapped in for the global ones and puts the real ones back.
#include <drelm/ktest.h>
#include <drelm/cpp.h>
#include <drelm/errno.h>
#include <drelm/memblock.h>
#include <drelm/mm.h>

namespace {

struct region_expect {
    phys_addr_t base;
    phys_addr_t size;
    int nid;
};

// Private region arrays of 8 entries each for the duration of a case.
class [[nodiscard]] memblock_sandbox {
public:
    memblock_sandbox() : saved_(memblock)
    {
        mem_[0] = {0, 0, 0};
        rsv_[0] = {0, 0, 0};
        memblock.memory = {1, 8, 0, mem_};
        memblock.reserved = {1, 8, 0, rsv_};
        memblock.alloc_limit = ~(phys_addr_t)0;
    }
    ~memblock_sandbox() { memblock = saved_; }
    memblock_sandbox(const memblock_sandbox&) = delete;
    memblock_sandbox& operator=(const memblock_sandbox&) = delete;

private:
    memblock_t saved_;
    boot_region mem_[8];
    boot_region rsv_[8];
};

// Compares an array with the expected regions; returns the first index
// that differs, or -1.
int differs(const boot_region_array& a, std::initializer_list<region_expect> want)
{
    if (a.cnt != want.size())
        return (int)a.cnt;
    int i = 0;
    phys_addr_t total = 0;
    for (const region_expect& w : want) {
        const boot_region& r = a.entries[i];
        if (r.base != w.base || r.size != w.size || r.nid != w.nid)
            return i;
        total += w.size;
        i++;
    }
    return a.total_bytes == total ? -1 : 100;
}

}  // namespace

KTEST(memblock, add_merges_only_same_node)
{
    {
        memblock_sandbox sb;
        KEXPECT_EQ(memblock_add_node(0x2000, 0x2000, 0), 0);
        KEXPECT_EQ(memblock_add_node(0x1000, 0x2000, 0), 0);
        KEXPECT_EQ(differs(memblock.memory, {{0x1000, 0x3000, 0}}), -1);
    }
    {
        memblock_sandbox sb;
        KEXPECT_EQ(memblock_add_node(0x2000, 0x2000, 0), 0);
        KEXPECT_EQ(memblock_add_node(0x1000, 0x2000, 3), 0);
        // Only the uncovered part is added; the covered part keeps its node.
        KEXPECT_EQ(differs(memblock.memory, {{0x1000, 0x1000, 3}, {0x2000, 0x2000, 0}}), -1);
    }
    {
        memblock_sandbox sb;
        // A range is cut where it would wrap past the top of the space.
        KEXPECT_EQ(memblock_add(0xfffff000, 0x2000), 0);
        KEXPECT_EQ(differs(memblock.memory, {{0xfffff000, 0xfff, NID_ANY}}), -1);
    }
    {
        memblock_sandbox sb;
        // Adding across two regions fills only the hole between them.
        memblock_add_node(0x1000, 0x1000, 0);
        memblock_add_node(0x4000, 0x1000, 0);
        KEXPECT_EQ(memblock_add_node(0x0, 0x8000, 0), 0);
        KEXPECT_EQ(differs(memblock.memory, {{0x0, 0x8000, 0}}), -1);
    }
}

KTEST(memblock, remove_and_isolate)
{
    {
        memblock_sandbox sb;
        memblock_add_node(0x1000, 0x3000, 0);
        KEXPECT_EQ(memblock_remove(0x1800, 0x1000), 0);
        KEXPECT_EQ(differs(memblock.memory, {{0x1000, 0x800, 0}, {0x2800, 0x1800, 0}}), -1);
    }
    {
        memblock_sandbox sb;
        memblock_add_node(0x1000, 0x3000, 0);
        KEXPECT_EQ(memblock_remove(0x1000, 0x3000), 0);
        // The only region gone: one empty entry of any node.
        KEXPECT_EQ(differs(memblock.memory, {{0, 0, NID_ANY}}), -1);
        KEXPECT_EQ(memblock_add_node(0x5000, 0x1000, 0), 0);
        KEXPECT_EQ(differs(memblock.memory, {{0x5000, 0x1000, 0}}), -1);
    }
    {
        memblock_sandbox sb;
        memblock_add_node(0x1000, 0x3000, 0);
        KEXPECT_EQ(memblock_set_node(0x2000, 0x1000, 5), 0);
        KEXPECT_EQ(differs(memblock.memory,
                           {{0x1000, 0x1000, 0}, {0x2000, 0x1000, 5}, {0x3000, 0x1000, 0}}),
                   -1);
        // Setting the node back merges the pieces again.
        KEXPECT_EQ(memblock_set_node(0x2000, 0x1000, 0), 0);
        KEXPECT_EQ(differs(memblock.memory, {{0x1000, 0x3000, 0}}), -1);
    }
}

KTEST(memblock, full_array_refuses)
{
    memblock_sandbox sb;
    for (phys_addr_t i = 0; i < 8; i++)
        KEXPECT_EQ(memblock_add_node(0x10000 * (i + 1), 0x1000, 0), 0);
    // Resizing is never allowed, so a ninth region does not fit.
    KEXPECT_EQ(memblock_add_node(0x200000, 0x1000, 0), -ENOMEM);
    KEXPECT_EQ(memblock.memory.cnt, 8ul);
    // Room is counted before merging: even an adjacent range is refused,
    // while one already covered adds nothing and succeeds.
    KEXPECT_EQ(memblock_add_node(0x11000, 0x1000, 0), -ENOMEM);
    KEXPECT_EQ(memblock_add_node(0x10000, 0x800, 0), 0);
    KEXPECT_EQ(memblock.memory.cnt, 8ul);
}

KTEST(memblock, top_down_allocation)
{
    {
        memblock_sandbox sb;
        memblock_add_node(0, 0x10000, 0);
        KEXPECT_EQ(__memblock_alloc_base(0x1000, 0x1000, 0), 0xf000u);
        KEXPECT_TRUE(memblock_is_reserved(0xf000));
        KEXPECT_FALSE(memblock_is_reserved(0xe000));
        KEXPECT_EQ(__memblock_alloc_base(0x1000, 0x1000, 0), 0xe000u);
        // Adjacent reservations merge.
        KEXPECT_EQ(differs(memblock.reserved, {{0xe000, 0x2000, NID_ANY}}), -1);
    }
    {
        memblock_sandbox sb;
        memblock_add_node(0, 0x10000, 0);
        // Page 0 is never handed out, so the whole range cannot be had.
        KEXPECT_EQ(__memblock_alloc_base(0x10000, 0x1000, 0), 0u);
        KEXPECT_EQ(memblock_find_in_range(0, 0x8000, 0x1000, 0x1000), 0x7000u);
    }
    {
        memblock_sandbox sb;
        memblock_add_node(0, 0x10000, 0);
        memblock_reserve(0xc000, 0x4000);
        // The size is rounded up to the alignment before the search.
        KEXPECT_EQ(__memblock_alloc_base(0x100, 0x800, 0), 0xb800u);
        KEXPECT_EQ(memblock_alloc_nid(0x1000, 0x1000, 7), 0u);  // no memory on node 7
    }
}

KTEST(memblock, free_range_iteration)
{
    memblock_sandbox sb;
    memblock_add_node(0, 0x10000, 0);
    memblock_add_node(0x20000, 0x4000, 0);
    memblock_reserve(0x4000, 0x1000);
    memblock_reserve(0x21000, 0x1000);

    const phys_addr_t fwd[][2] = {{0, 0x4000}, {0x5000, 0x10000}, {0x20000, 0x21000}, {0x22000, 0x24000}};
    u64 i;
    phys_addr_t s, e;
    int n = 0;
    for_each_free_mem_range(i, NID_ANY, &s, &e, nullptr) {
        if (n < 4) {
            KEXPECT_EQ(s, fwd[n][0]);
            KEXPECT_EQ(e, fwd[n][1]);
        }
        n++;
    }
    KEXPECT_EQ(n, 4);

    n = 0;
    for_each_free_mem_range_reverse(i, NID_ANY, &s, &e, nullptr) {
        if (n < 4) {
            KEXPECT_EQ(s, fwd[3 - n][0]);
            KEXPECT_EQ(e, fwd[3 - n][1]);
        }
        n++;
    }
    KEXPECT_EQ(n, 4);
}

KTEST(memblock, queries)
{
    memblock_sandbox sb;
    memblock_add_node(0x1800, 0x4000, 0);
    memblock_add_node(0x8000, 0x100, 0);
    memblock_reserve(0x3000, 0x10);

    KEXPECT_TRUE(memblock_is_memory(0x1800));
    KEXPECT_FALSE(memblock_is_memory(0x5800));
    KEXPECT_TRUE(memblock_is_region_memory(0x2000, 0x1000));
    KEXPECT_FALSE(memblock_is_region_memory(0x5000, 0x1000));
    KEXPECT_TRUE(memblock_is_region_reserved(0x2ff0, 0x20));
    KEXPECT_FALSE(memblock_is_region_reserved(0x3010, 0x20));
    KEXPECT_EQ(memblock_start_of_DRAM(), 0x1800u);
    KEXPECT_EQ(memblock_end_of_DRAM(), 0x8100u);
    KEXPECT_EQ(memblock_phys_mem_size(), 0x4100u);
    // Whole pages only: [0x2000, 0x5000) below frame 4 is frames 2 and 3;
    // the region of 0x100 bytes holds no whole page.
    KEXPECT_EQ(memblock_mem_size(4), 0x2000u);
    KEXPECT_EQ(memblock_mem_size(0x100), 0x3000u);

    // A range covering part of a page yields no frame range.
    int idx = -1;
    unsigned long spfn, epfn;
    int nid;
    __next_mem_pfn_range(&idx, NID_ANY, &spfn, &epfn, &nid);
    KEXPECT_EQ(idx, 0);
    KEXPECT_EQ(spfn, 2ul);
    KEXPECT_EQ(epfn, 5ul);
    __next_mem_pfn_range(&idx, NID_ANY, &spfn, &epfn, &nid);
    KEXPECT_EQ(idx, -1);
}

KTEST(memblock, limits_and_trimming)
{
    {
        memblock_sandbox sb;
        memblock_add_node(0x1000, 0x2000, 0);
        memblock_add_node(0x5000, 0x4000, 0);
        memblock_reserve(0x7000, 0x1000);
        memblock_enforce_memory_limit(0x3000);
        KEXPECT_EQ(differs(memblock.memory, {{0x1000, 0x2000, 0}, {0x5000, 0x1000, 0}}), -1);
        KEXPECT_EQ(differs(memblock.reserved, {{0, 0, NID_ANY}}), -1);
    }
    {
        memblock_sandbox sb;
        memblock_add_node(0x1800, 0x4000, 0);
        memblock_add_node(0x8100, 0x200, 0);
        memblock_trim_memory(0x1000);
        // The byte total follows the trimmed sizes.
        KEXPECT_EQ(differs(memblock.memory, {{0x2000, 0x3000, 0}}), -1);
    }
}
