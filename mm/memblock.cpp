// Boot memory regions: two sorted arrays of physical ranges, "memory" (what
// exists, with its node) and "reserved" (what early start-up has taken).
// Early allocations are carved top-down from memory that is not reserved.
#include <drelm/memblock.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

// Both arrays stay sorted, disjoint and never empty, and nearly everything here relies on that.
// Additions go through memblock_add_region, which fills only the gaps and then merges neighbours;
// removals and node changes first split regions at the range's edges with memblock_isolate_range.
// An allocation searches the gaps between reserved regions that lie in memory, then reserves what
// it found. A full array grows through memblock_double_array, which may itself search and reserve,
// so the add, find and reserve paths can re-enter one another. Growth is refused until
// memblock_allow_resize has run.
static boot_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] __initdata;
static boot_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] __initdata;

extern "C" {
// Each array starts with a count of 1 although nothing is registered: the zeroed first entry is
// the size-0 placeholder that memblock_add_region overwrites. The all-ones alloc_limit means no
// ceiling until memblock_set_current_limit lowers it.
memblock_t memblock __initdata = {
    .alloc_limit = ~(phys_addr_t)0,
    .memory = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions},
    .reserved = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions},
};
int memblock_debug __initdata;
}

// While this is 0 a full array cannot grow, and the add that needed room returns -ENOMEM.
static int memblock_can_resize __initdata;
// This flag and the next record where the array now in use came from, so that the next doubling
// knows whether to kfree it or to hand it back with memblock_free.
static int memblock_memory_in_slab __initdata;
static int memblock_reserved_in_slab __initdata;

constexpr phys_addr_t PHYS_ADDR_MAX = ~(phys_addr_t)0;

#define memblock_dbg(fmt, ...)                                                \
    do {                                                                      \
        if (memblock_debug)                                                   \
            printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__);                     \
    } while (0)

static const char* __init memblock_type_name(boot_region_array* type)
{
    if (type == &memblock.memory)
        return "memory";
    if (type == &memblock.reserved)
        return "reserved";
    return "unknown";
}

// A range never wraps past the top of the physical space.
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t* size)
{
    // The capped size is written back through the pointer as well as returned, so callers that go
    // on using size see the cut value. With base at PHYS_ADDR_MAX - 0xff, a size of 0x1000 becomes
    // 0xff.
    return *size = min(*size, PHYS_ADDR_MAX - base);
}

// Ranges are half-open, so ranges that only touch do not overlap: for [0, 10) and [10, 15) the
// second test is 10 < 10, which fails.
static inline bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
                                          phys_addr_t size2)
{
    return base1 < base2 + size2 && base2 < base1 + size1;
}

// Returns the lowest overlapping index, or -1. The placeholder entry of an empty array cannot
// match, because no unsigned base is below 0 + 0.
static long __init memblock_overlaps_region(boot_region_array* type, phys_addr_t base,
                                            phys_addr_t size)
{
    unsigned long i;
    for (i = 0; i < type->cnt; i++) {
        if (memblock_addrs_overlap(base, size, type->entries[i].base, type->entries[i].size))
            break;
    }
    return i < type->cnt ? (long)i : -1;
}

// Later entries move down by one, so a caller walking upwards must look at index r again, and one
// removing a run should go from its top.
static void __init memblock_remove_region(boot_region_array* type, unsigned long r)
{
    type->total_bytes -= type->entries[r].size;
    memmove(&type->entries[r], &type->entries[r + 1],
            (type->cnt - (r + 1)) * sizeof(type->entries[r]));
    type->cnt--;

    // An array is never empty: it keeps one entry of size 0.
    if (type->cnt == 0) {
        // With the last region gone the sum of sizes must be 0. The count goes back to 1 because
        // memblock_merge_regions computes cnt - 1 unsigned and memblock_search reads an entry
        // before testing its bounds.
        WARN_ON(type->total_bytes != 0);
        type->cnt = 1;
        type->entries[0] = {0, 0, NID_ANY};
    }
}

// Doubles an array's capacity.  The new storage comes from the slab once it
// is up, otherwise from free memory away from the range being added.
static int __init memblock_double_array(boot_region_array* type, phys_addr_t new_area_start,
                                        phys_addr_t new_area_size)
{
    // Before resizing is allowed, free memory may still hold data that nobody has reserved, so no
    // storage is taken from it.
    if (!memblock_can_resize)
        return -1;

    phys_addr_t old_size = type->capacity * sizeof(boot_region);
    phys_addr_t new_size = old_size << 1;
    // Storage from free memory is reserved in whole pages, so the old array must later be released
    // with the same rounding.
    phys_addr_t old_alloc_size = PAGE_ALIGN(old_size);
    phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
    int* in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
    boot_region* new_array;
    phys_addr_t addr;

    bool use_slab = slab_is_available();
    if (use_slab) {
        new_array = (boot_region*)kmalloc(new_size, GFP_KERNEL);
        addr = new_array ? __pa(new_array) : 0;
    } else {
        // The range about to be reserved is not in the array yet, so the search would take it for
        // free. The memory array has no such conflict; zeroing both values lets one search cover
        // everything up to the limit.
        if (type != &memblock.reserved)
            new_area_start = new_area_size = 0;
        // Space above the new range is tried first, then space below it. The two searches together
        // leave out exactly the range being added.
        addr = memblock_find_in_range(new_area_start + new_area_size, memblock.alloc_limit,
                                      new_alloc_size, PAGE_SIZE);
        if (!addr && new_area_size)
            addr = memblock_find_in_range(0, min(new_area_start, memblock.alloc_limit),
                                          new_alloc_size, PAGE_SIZE);
        new_array = addr ? (boot_region*)__va(addr) : nullptr;
    }
    if (!addr) {
        printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n",
               memblock_type_name(type), (long)type->capacity, (long)type->capacity * 2);
        return -1;
    }

    memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]",
                 memblock_type_name(type), (long)type->capacity * 2, (u64)addr,
                 (u64)addr + new_size - 1);

    // The old entries are copied and the new upper half is cleared before the switch. The old
    // array must stay intact until then, since the searches above read it.
    memcpy(new_array, type->entries, old_size);
    memset(new_array + type->capacity, 0, old_size);
    boot_region* old_array = type->entries;
    type->entries = new_array;
    type->capacity <<= 1;

    // in_slab still describes the old array here and is updated only at the end. The static
    // initial arrays were never allocated, so they are simply left behind. The entries pointer and
    // capacity are already switched, because memblock_free may edit this same array.
    if (*in_slab)
        kfree(old_array);
    else if (old_array != memblock_memory_init_regions &&
             old_array != memblock_reserved_init_regions)
        memblock_free(__pa(old_array), old_alloc_size);

    // Storage taken from free memory must itself be marked taken.
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));
    *in_slab = use_slab;
    return 0;
}

// Joins neighbouring regions of the same node; an overlap is a corruption.
static void __init memblock_merge_regions(boot_region_array* type)
{
    unsigned long i = 0;
    // After a join i stays put, so the grown region is compared with its new neighbour: [0, 10),
    // [10, 20), [20, 30) on one node collapse into [0, 30) with i still 0. The byte total needs no
    // change, as the sum is the same.
    while (i < type->cnt - 1) {
        boot_region* self = &type->entries[i];
        boot_region* next = &type->entries[i + 1];
        if (self->base + self->size != next->base || self->nid != next->nid) {
            // Different nodes may touch but not overlap. A gap between the two regions is the
            // normal case and just moves on.
            BUG_ON(self->base + self->size > next->base);
            i++;
            continue;
        }
        self->size += next->size;
        memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
        type->cnt--;
    }
}

// The caller picks the index that keeps the array sorted and makes sure of a free slot. Entries
// from idx on shift up, so a pointer to the old entry at idx refers to the new region afterwards.
static void __init memblock_insert_region(boot_region_array* type, unsigned long idx,
                                          phys_addr_t base, phys_addr_t size, int nid)
{
    BUG_ON(type->cnt >= type->capacity);
    boot_region* rgn = &type->entries[idx];
    memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
    rgn->base = base;
    rgn->size = size;
    rgn->nid = nid;
    type->cnt++;
    type->total_bytes += size;
}

// Adds [base, base + size) to an array.  Only the parts not yet covered are
// inserted; covered parts keep their own node.  The first pass counts the
// pieces so that the array can grow before anything changes.
static int __init memblock_add_region(boot_region_array* type, phys_addr_t base,
                                      phys_addr_t size, int nid)
{
    bool insert = false;
    phys_addr_t obase = base;
    // Both end and size come from the capped value, so end cannot wrap below base.
    phys_addr_t end = base + memblock_cap_size(base, &size);

    if (!size)
        return 0;

    // A first entry of size 0 means the array is empty; it is overwritten instead of having a
    // region inserted beside it.
    if (type->entries[0].size == 0) {
        WARN_ON(type->cnt != 1 || type->total_bytes);
        type->entries[0] = {base, size, nid};
        type->total_bytes = size;
        return 0;
    }

    // Adding [5, 30) over an existing [10, 20) counts two pieces, [5, 10) and [20, 30), in the
    // first pass. The second pass inserts them around the old region, and merging gives [5, 30) if
    // the nodes match, or three regions if they differ.
    for (;;) {
        int nr_new = 0;
        base = obase;
        unsigned long i;
        for (i = 0; i < type->cnt; i++) {
            boot_region* rgn = &type->entries[i];
            // The bounds are copied before any insertion, because inserting shifts the entry that
            // rgn points to.
            phys_addr_t rbase = rgn->base;
            phys_addr_t rend = rbase + rgn->size;

            if (rbase >= end)
                break;
            if (rend <= base)
                continue;
            if (rbase > base) {
                nr_new++;
                if (insert)
                    memblock_insert_region(type, i++, base, rbase - base, nid);
            }
            // Everything up to the end of this region is now covered; base marks where the next
            // uncovered piece could begin.
            base = min(rend, end);
        }
        if (base < end) {
            nr_new++;
            if (insert)
                memblock_insert_region(type, i, base, end - base, nid);
        }

        if (insert) {
            memblock_merge_regions(type);
            return 0;
        }
        // Doubling replaces the entries pointer and, for the reserved array, may add a region for
        // the new storage. The count is therefore read again on each turn, and the second pass
        // starts over from obase.
        while (type->cnt + nr_new > type->capacity)
            if (memblock_double_array(type, obase, size) < 0)
                return -ENOMEM;
        insert = true;
    }
}

extern "C" int __init memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
    return memblock_add_region(&memblock.memory, base, size, nid);
}

// Regions added without a node carry NID_ANY until memblock_set_node gives them one.
extern "C" int __init memblock_add(phys_addr_t base, phys_addr_t size)
{
    return memblock_add_region(&memblock.memory, base, size, NID_ANY);
}

// Splits regions at the ends of [base, base + size) and reports the index
// range of the regions lying inside it.
static int __init memblock_isolate_range(boot_region_array* type, phys_addr_t base,
                                         phys_addr_t size, unsigned long* start_rgn,
                                         unsigned long* end_rgn)
{
    phys_addr_t end = base + memblock_cap_size(base, &size);

    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;

    // A range has two edges and so causes at most two splits. Making room for both beforehand
    // means the loop never stops half done.
    while (type->cnt + 2 > type->capacity)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;

    // Isolating [20, 50) in a single region [0, 100) first cuts off [0, 20), then cuts the rest
    // into [20, 50) and [50, 100). The result is start 1 and end 2, with end exclusive.
    for (unsigned long i = 0; i < type->cnt; i++) {
        boot_region* rgn = &type->entries[i];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = rbase + rgn->size;

        if (rbase >= end)
            break;
        if (rend <= base)
            continue;

        if (rbase < base) {
            // The part below base becomes its own region; go on with the rest.
            rgn->base = base;
            // The size and byte total drop by the cut part first, because memblock_insert_region
            // adds that part back to the total.
            rgn->size -= base - rbase;
            type->total_bytes -= base - rbase;
            memblock_insert_region(type, i, rbase, base - rbase, rgn->nid);
        } else if (rend > end) {
            // The part below end becomes its own region and is looked at again.
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_bytes -= end - rbase;
            // Stepping i back makes the loop visit the inserted piece, which now fits the range
            // and is recorded. At index 0 the unsigned value wraps and the loop's increment brings
            // it back to 0.
            memblock_insert_region(type, i--, rbase, end - rbase, rgn->nid);
        } else {
            // end_rgn stays 0 until the first match, so start_rgn is set just once.
            if (!*end_rgn)
                *start_rgn = i;
            *end_rgn = i + 1;
        }
    }
    return 0;
}

static int __init __memblock_remove(boot_region_array* type, phys_addr_t base, phys_addr_t size)
{
    unsigned long start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    // Removing from the top keeps the lower indices valid. The index is signed so that an empty
    // result, with end 0, starts at -1 and skips the loop.
    for (long i = (long)end_rgn - 1; i >= (long)start_rgn; i--)
        memblock_remove_region(type, i);
    return 0;
}

extern "C" int __init memblock_remove(phys_addr_t base, phys_addr_t size)
{
    return __memblock_remove(&memblock.memory, base, size);
}

// The range need not match an earlier reservation: freeing [0x2000, 0x3000) out of a reserved
// [0x1000, 0x4000) leaves two regions.
extern "C" int __init memblock_free(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("   %s: [%#016llx-%#016llx] %pF\n", __func__, (u64)base, (u64)base + size, (void*)_RET_IP_);
    return __memblock_remove(&memblock.reserved, base, size);
}

// Overlap with existing reservations is accepted, and the range is not checked against memory. All
// entries made here use NID_ANY, so touching reservations merge.
extern "C" int __init memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (u64)base, (u64)base + size, (void*)_RET_IP_);
    return memblock_add_region(&memblock.reserved, base, size, NID_ANY);
}

extern "C" int __init memblock_set_node(phys_addr_t base, phys_addr_t size, int nid)
{
    boot_region_array* type = &memblock.memory;
    unsigned long start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (unsigned long i = start_rgn; i < end_rgn; i++)
        type->entries[i].nid = nid;
    // Isolation may have split a region whose parts end up on the same node; merging joins them
    // again.
    memblock_merge_regions(type);
    return 0;
}

// Cuts every memory region to whole multiples of align.  The array's byte
// total follows the cut so that it stays the sum of the sizes.
extern "C" void __init memblock_trim_memory(phys_addr_t align)
{
    boot_region_array* type = &memblock.memory;
    for (unsigned long i = 0; i < type->cnt; i++) {
        boot_region* r = &type->entries[i];
        phys_addr_t orig_start = r->base;
        phys_addr_t orig_end = r->base + r->size;
        // With align 0x1000, [0x1800, 0x4400) becomes [0x2000, 0x4000) and the total drops by
        // 0xc00. [0x1200, 0x1e00) holds no whole multiple, so start passes end and the region is
        // removed.
        phys_addr_t start = round_up(orig_start, align);
        phys_addr_t end = round_down(orig_end, align);

        if (start == orig_start && end == orig_end)
            continue;
        if (start < end) {
            type->total_bytes -= r->size - (end - start);
            r->base = start;
            r->size = end - start;
        } else {
            memblock_remove_region(type, i);
            // The next region has moved into this slot, so the same index is visited again; at 0
            // the unsigned wrap is undone by the increment.
            i--;
        }
    }
}

// The limit counts bytes of memory, not an address, and 0 means no limit. With regions [0, 100)
// and [200, 300), a limit of 150 uses up the first region and cuts the second at 250.
extern "C" void __init memblock_enforce_memory_limit(phys_addr_t limit)
{
    phys_addr_t max_addr = PHYS_ADDR_MAX;
    if (!limit)
        return;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        boot_region* r = &memblock.memory.entries[i];
        if (limit <= r->size) {
            max_addr = r->base + limit;
            break;
        }
        limit -= r->size;
    }
    // The oversized length is capped, so this removes everything from max_addr up. If memory is
    // smaller than the limit, max_addr is still PHYS_ADDR_MAX, the capped size is 0 and nothing is
    // removed.
    __memblock_remove(&memblock.memory, max_addr, PHYS_ADDR_MAX);
    __memblock_remove(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

extern "C" void __init memblock_set_current_limit(phys_addr_t limit) { memblock.alloc_limit = limit; }
// From here on a full array may take any free range for its storage, so ranges already in use must
// be reserved before this call.
extern "C" void __init memblock_allow_resize(void) { memblock_can_resize = 1; }

// The iterator state of the free ranges: memory index in the low word, gap
// index in the high word; all ones before the first call and after the last.
static constexpr u64 ITER_DONE = ~(u64)0;

// Gap i lies between reserved regions i - 1 and i, which makes cnt + 1 gaps. With memory [0, 100)
// and reserved [20, 30), the calls yield [0, 20), then [30, 100), then ITER_DONE. The saved state
// holds plain indices, so changing either array between calls can make the walk skip or repeat
// ranges.
extern "C" void __init __next_free_mem_range(u64* idx, int nid, phys_addr_t* out_start,
                                             phys_addr_t* out_end, int* out_nid)
{
    boot_region_array* mem = &memblock.memory;
    boot_region_array* rsv = &memblock.reserved;
    long mi = 0, ri = 0;

    if (*idx != ITER_DONE) {
        mi = (long)(u32)*idx;
        ri = (long)(u32)(*idx >> 32);
    }

    for (; mi < (long)mem->cnt; mi++) {
        boot_region* m = &mem->entries[mi];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;

        if (nid != NID_ANY && nid != m->nid)
            continue;

        for (; ri < (long)rsv->cnt + 1; ri++) {
            // In the last gap r points one past the reserved entries; only r[-1] is read then.
            boot_region* r = &rsv->entries[ri];
            phys_addr_t r_start = ri ? r[-1].base + r[-1].size : 0;
            phys_addr_t r_end = ri < (long)rsv->cnt ? r->base : PHYS_ADDR_MAX;

            // The gap starts beyond this memory region. ri is kept for the next one, which works
            // because both arrays are sorted.
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                // Whichever of the two ends first is used up and advances; the other may still
                // have more to give.
                if (m_end <= r_end)
                    mi++;
                else
                    ri++;
                *idx = (u32)mi | (u64)(u32)ri << 32;
                return;
            }
        }
    }
    *idx = ITER_DONE;
}

extern "C" void __init __next_free_mem_range_rev(u64* idx, int nid, phys_addr_t* out_start,
                                                 phys_addr_t* out_end, int* out_nid)
{
    boot_region_array* mem = &memblock.memory;
    boot_region_array* rsv = &memblock.reserved;
    long mi, ri;

    if (*idx == ITER_DONE) {
        mi = (long)mem->cnt - 1;
        ri = (long)rsv->cnt;
    } else {
        // The index can be saved as -1 after the lowest region, so each half is sign-extended when
        // read back.
        mi = (s32)(u32)*idx;
        ri = (s32)(u32)(*idx >> 32);
    }

    for (; mi >= 0; mi--) {
        boot_region* m = &mem->entries[mi];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;

        if (nid != NID_ANY && nid != m->nid)
            continue;

        for (; ri >= 0; ri--) {
            boot_region* r = &rsv->entries[ri];
            phys_addr_t r_start = ri ? r[-1].base + r[-1].size : 0;
            phys_addr_t r_end = ri < (long)rsv->cnt ? r->base : PHYS_ADDR_MAX;

            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                // Gap 0 starts at 0, so there it is mi that steps down and the saved ri never goes
                // negative. A saved state therefore cannot be mistaken for ITER_DONE, even with mi
                // at -1.
                if (m_start >= r_start)
                    mi--;
                else
                    ri--;
                *idx = (u32)mi | (u64)(u32)ri << 32;
                return;
            }
        }
    }
    *idx = ITER_DONE;
}

// The index is advanced before use, so a walk starts from -1, and -1 also reports the end.
extern "C" void __init __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start_pfn,
                                            unsigned long* out_end_pfn, int* out_nid)
{
    boot_region_array* type = &memblock.memory;
    boot_region* r = nullptr;

    while (++*idx < (int)type->cnt) {
        r = &type->entries[*idx];
        // The start rounds up and the end rounds down, so regions without a whole page are
        // skipped: with 4 KiB pages, [0x1800, 0x2800) gives frame 2 for both.
        if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
            continue;
        if (nid == NID_ANY || nid == r->nid)
            break;
    }
    if (*idx >= (int)type->cnt) {
        *idx = -1;
        return;
    }
    if (out_start_pfn)
        *out_start_pfn = PFN_UP(r->base);
    if (out_end_pfn)
        *out_end_pfn = PFN_DOWN(r->base + r->size);
    if (out_nid)
        *out_nid = r->nid;
}

// Only searches: nothing is reserved, so a second identical call returns the same address until
// the caller reserves it. The result 0 means failure, which is unambiguous because page 0 is
// excluded.
extern "C" phys_addr_t __init memblock_find_in_range_node(phys_addr_t start, phys_addr_t end,
                                                          phys_addr_t size, phys_addr_t align,
                                                          int nid)
{
    phys_addr_t this_start, this_end;
    u64 i;

    if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
        end = memblock.alloc_limit;
    // Page 0 is never handed out.
    start = max(start, (phys_addr_t)PAGE_SIZE);
    // An end below start would give clamp a reversed window; raising it makes the window empty
    // instead.
    end = max(start, end);

    for_each_free_mem_range_reverse(i, nid, &this_start, &this_end, nullptr) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        // Without this test the unsigned subtraction below could wrap to a huge address.
        if (this_end < size)
            continue;
        // For a free range [0x1000, 0x5800), size 0x1000 and align 0x1000, 0x4800 rounds down to
        // 0x4000. Rounding can fall below this_start, hence the check that follows.
        phys_addr_t cand = round_down(this_end - size, align);
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

extern "C" phys_addr_t __init memblock_find_in_range(phys_addr_t start, phys_addr_t end,
                                                     phys_addr_t size, phys_addr_t align)
{
    return memblock_find_in_range_node(start, end, size, align, NID_ANY);
}

extern "C" phys_addr_t __init memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align,
                                                      phys_addr_t max_addr, int nid)
{
    size = round_up(size, align);
    phys_addr_t found = memblock_find_in_range_node(0, max_addr, size, align, nid);
    // Reserving may have to double the reserved array; the range found is passed along there, so
    // the new storage does not land on it. If reserving fails, the result is 0 as for a failed
    // search.
    if (found && !memblock_reserve(found, size))
        return found;
    return 0;
}

// There is no fallback to another node: 0 is returned if this one has no room.
extern "C" phys_addr_t __init memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

extern "C" phys_addr_t __init __memblock_alloc_base(phys_addr_t size, phys_addr_t align,
                                                    phys_addr_t max_addr)
{
    return memblock_alloc_base_nid(size, align, max_addr, NID_ANY);
}

// Panics instead of returning 0, so callers need no failure check.
extern "C" phys_addr_t __init memblock_alloc_base(phys_addr_t size, phys_addr_t align,
                                                  phys_addr_t max_addr)
{
    phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
    if (alloc == 0)
        panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (u64)size,
              (u64)max_addr);
    return alloc;
}

extern "C" phys_addr_t __init memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

// The node is a preference: if it has no room, any node will do, and only a failure there panics.
extern "C" phys_addr_t __init memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    phys_addr_t res = memblock_alloc_nid(size, align, nid);
    if (res)
        return res;
    return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

extern "C" phys_addr_t __init memblock_phys_mem_size(void) { return memblock.memory.total_bytes; }

// Bytes of whole pages of memory below a frame.  A region smaller than the
// page it sits in contributes nothing.
extern "C" phys_addr_t __init memblock_mem_size(unsigned long limit_pfn)
{
    unsigned long pages = 0;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        boot_region* r = &memblock.memory.entries[i];
        // Both frames are clamped to the limit, so a region wholly above it gives equal values and
        // adds nothing. With 4 KiB pages, [0x800, 0x3000) covers frames 1 and 2; a limit of 2
        // leaves just frame 1.
        unsigned long start_pfn = min_t(unsigned long, PFN_UP(r->base), limit_pfn);
        unsigned long end_pfn = min_t(unsigned long, PFN_DOWN(r->base + r->size), limit_pfn);
        if (end_pfn > start_pfn)
            pages += end_pfn - start_pfn;
    }
    return (phys_addr_t)pages << PAGE_SHIFT;
}

extern "C" phys_addr_t __init memblock_start_of_DRAM(void) { return memblock.memory.entries[0].base; }

// The last entry has the highest end because the array is sorted and disjoint. Holes below it are
// not taken into account.
extern "C" phys_addr_t __init memblock_end_of_DRAM(void)
{
    boot_region* r = &memblock.memory.entries[memblock.memory.cnt - 1];
    return r->base + r->size;
}

// Binary search over the sorted entries, returning the index that contains addr or -1. For an
// empty array the placeholder contains no address, so left becomes 1 and the loop ends.
static int __init memblock_search(boot_region_array* type, phys_addr_t addr)
{
    unsigned long left = 0, right = type->cnt;
    do {
        unsigned long mid = (right + left) / 2;
        if (addr < type->entries[mid].base)
            right = mid;
        else if (addr >= type->entries[mid].base + type->entries[mid].size)
            left = mid + 1;
        else
            return (int)mid;
    } while (left < right);
    return -1;
}

extern "C" int __init memblock_is_reserved(phys_addr_t addr)
{
    return memblock_search(&memblock.reserved, addr) != -1;
}

extern "C" int __init memblock_is_memory(phys_addr_t addr)
{
    return memblock_search(&memblock.memory, addr) != -1;
}

// The whole range must lie in one region. Touching regions on different nodes are not merged, so
// with [0, 100) and [100, 200) on two nodes, a query for [50, 150) returns 0.
extern "C" int __init memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    int idx = memblock_search(&memblock.memory, base);
    phys_addr_t end = base + memblock_cap_size(base, &size);
    if (idx == -1)
        return 0;
    boot_region* r = &memblock.memory.entries[idx];
    return r->base <= base && r->base + r->size >= end;
}

// Any overlap is enough here, whereas memblock_is_region_memory demands full cover.
extern "C" int __init memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    memblock_cap_size(base, &size);
    return memblock_overlaps_region(&memblock.reserved, base, size) >= 0;
}

// Returns 0 and leaves *addr unset while the static initial array is in use. Otherwise the size is
// rounded to whole pages, as memblock_double_array does when it reserves such storage.
extern "C" phys_addr_t __init get_allocated_memblock_reserved_regions_info(phys_addr_t* addr)
{
    if (memblock.reserved.entries == memblock_reserved_init_regions)
        return 0;
    *addr = __pa(memblock.reserved.entries);
    return PAGE_ALIGN(sizeof(boot_region) * memblock.reserved.capacity);
}

extern "C" void __init sparse_memory_present_with_active_regions(int nid)
{
    unsigned long start_pfn, end_pfn;
    int i, this_nid;
    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
        memory_present(this_nid, start_pfn, end_pfn);
}

static void __init memblock_dump(boot_region_array* type, const char* name)
{
    printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, type->cnt);
    for (unsigned long i = 0; i < type->cnt; i++) {
        boot_region* rgn = &type->entries[i];
        char nid_buf[32] = "";
        u64 base = rgn->base;
        u64 size = rgn->size;
        if (rgn->nid != NID_ANY)
            snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
        printk(KERN_INFO " %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s\n", name, (unsigned)i,
               base, base + size - 1, size, nid_buf);
    }
}

// Prints without consulting memblock_debug itself.
extern "C" void __init __memblock_dump_all(void)
{
    printk(KERN_INFO "MEMBLOCK configuration:\n");
    printk(KERN_INFO " memory size = %#llx reserved size = %#llx\n",
           (u64)memblock.memory.total_bytes, (u64)memblock.reserved.total_bytes);
    memblock_dump(&memblock.memory, "memory");
    memblock_dump(&memblock.reserved, "reserved");
}

// Debug messages start only once this has run; p is tested because it may be null. Any value
// containing "debug" turns them on.
static int __init early_memblock(char* p)
{
    if (p && strstr(p, "debug"))
        memblock_debug = 1;
    return 0;
}
early_param("memblock", early_memblock);
