// The per-CPU allocator.  Memory comes in chunks of one unit per possible
// CPU, all units the same size; an allocation takes the same offset range
// in every unit, so a per-CPU pointer plus a CPU's offset is that CPU's
// copy.  The first chunk is carved from boot memory and also holds the
// static per-CPU section; later chunks are built on demand from kernel
// virtual areas populated page by page.
#include <drelm/bitmap.h>
#include <drelm/bootmem.h>
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/percpu.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "late_services.h"
#include <drelm/export.h>
#include <drelm/printk.h>

extern "C" {
// Distance from the linked static section to each CPU's own copy, filled by setup_per_cpu_areas.
// Adding it to a per-CPU pointer gives that CPU's address, for static and allocated variables
// alike.
unsigned long __per_cpu_offset[NR_CPUS];
void* pcpu_base_addr;
// Offset of each possible CPU's unit from a chunk's base_addr. One table serves all chunks,
// because later chunks are laid out with the same group offsets as the first.
const unsigned long* pcpu_unit_offsets;
// The static section's contents are taken from where the image loads it.
extern char __per_cpu_load[];
}

// A chunk: its area map describes the areas of one unit from offset 0, a
// positive entry free, a negative one allocated.
struct pcpu_chunk {
    // Links the chunk into the pcpu_slot list that matches its free space; the reserved chunk
    // stays off those lists.
    list_head slot_link;
    // Sum of the positive area_map entries; allocating and freeing must keep the two in step.
    int free_bytes;
    // Between full scans this may be too high, so a chunk that passes a test against it can still
    // refuse the allocation.
    int max_free_hint;  // largest free area, exact after a full scan
    void* base_addr;    // first unit's address minus that unit's offset
    int map_count;
    int map_capacity;
    // Entries lie in address order, and an area's offset is the sum of the absolute values before
    // it. In {-4096, 1000, -24, 3000} the allocated areas start at 0 and 5096, the free ones at
    // 4096 and 5120.
    int* area_map;
    vm_area** vm_areas;  // null for the first chunk
    bool fixed;          // pages may not be added or removed
    // One bit for each page of a unit. A set bit means that the page is present in the unit of
    // every possible CPU, not just one.
    unsigned long populated_map[];
};

constexpr int PCPU_SLOT_BASE_SHIFT = 5;
constexpr int PCPU_DFL_MAP_ALLOC = 16;
// Entries in the static area maps that the first chunks use until percpu_init_late replaces them.
constexpr int PERCPU_DYNAMIC_EARLY_SLOTS = 128;
constexpr int LOCAL_DISTANCE = 10;

static int pcpu_unit_pages;
static int pcpu_unit_size;
// Counts units that have no CPU as well, so it can exceed the number of possible CPUs.
static int pcpu_nr_units;
static int pcpu_atom_size;
static int pcpu_nr_slots;
// Size of a chunk record with its trailing populated_map, which depends on the unit size found at
// start-up.
static size_t pcpu_chunk_struct_size;
// The CPUs whose units lie lowest and highest in a chunk. They bound the ranges given to the flush
// calls and the first range test in per_cpu_ptr_to_phys.
static unsigned int pcpu_low_unit_cpu;
static unsigned int pcpu_high_unit_cpu;
// Unit number of each CPU, used to index the page array during population.
static const int* pcpu_unit_map;
static int pcpu_nr_groups;
static const unsigned long* pcpu_group_offsets;
static const size_t* pcpu_group_sizes;
static pcpu_chunk* pcpu_first_chunk;
// Null when no reserved area was asked for; reserved allocations then go through the ordinary
// path. pcpu_reserved_chunk_limit stays 0 in that case, so no address tests as reserved.
static pcpu_chunk* pcpu_reserved_chunk;
static int pcpu_reserved_chunk_limit;
// Chunk lists indexed by free space. Slot 0 holds chunks with nothing useful left and the last
// slot holds entirely free ones.
static list_head* pcpu_slot;

// Guards the area maps, the free counts and the slot lists. free_percpu needs only this lock, so
// nothing that may sleep can be done under it.
static DEFINE_SPINLOCK(pcpu_lock);
// Serializes allocation and reclaim, including the populating of pages, which may sleep. It is
// taken before pcpu_lock, never after it.
static DEFINE_MUTEX(pcpu_alloc_mutex);
static void pcpu_reclaim(work_struct* work);
static work_struct pcpu_reclaim_work = {{(long)WORK_STRUCT_NO_POOL},
                                        LIST_HEAD_INIT(pcpu_reclaim_work.entry), pcpu_reclaim};
static int warn_limit = 10;

static const char* const pcpu_fc_names[] = {"auto", "embed", "page"};
static int pcpu_chosen_fc __initdata;

// Slots grow with the power of two of the size, and small sizes share slot 1. A size of 15 has
// highbit 4 and gives slot 1, 16 gives slot 2, and 1024 with highbit 11 gives slot 8.
static int __pcpu_size_to_slot(int size)
{
    int highbit = fls(size);
    return max(highbit - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

// Entirely free chunks get the last slot to themselves, which lets pcpu_reclaim find them without
// looking at any others.
static int pcpu_size_to_slot(int size)
{
    if (size == pcpu_unit_size)
        return pcpu_nr_slots - 1;
    return __pcpu_size_to_slot(size);
}

// A chunk without a free area of at least one int goes to slot 0. Searches start at slot 1 or
// higher, so they never visit it.
static int pcpu_chunk_slot(const pcpu_chunk* chunk)
{
    if (chunk->free_bytes < (int)sizeof(int) || chunk->max_free_hint < (int)sizeof(int))
        return 0;
    return pcpu_size_to_slot(chunk->free_bytes);
}

// The page array holds the pages unit after unit. With 8 pages a unit, page 3 of the CPU in unit 2
// is at index 2 * 8 + 3 = 19.
static inline int pcpu_page_idx(unsigned int cpu, int page_idx)
{
    return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

static inline unsigned long pcpu_chunk_addr(pcpu_chunk* chunk, unsigned int cpu, int page_idx)
{
    return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}

// Turns a per-CPU pointer into the chunk's base_addr plus the area's offset. This is not yet any
// CPU's copy: the CPU's entry in pcpu_unit_offsets must still be added.
static inline void* pcpu_ptr_to_addr(void __percpu* ptr)
{
    return (void*)((unsigned long)ptr + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start);
}

// Exact inverse of pcpu_ptr_to_addr. The result is relative to the static section, so
// __per_cpu_offset applies to it as it does to a static variable.
static inline void __percpu* pcpu_addr_to_ptr(void* addr)
{
    return (void*)((unsigned long)addr - (unsigned long)pcpu_base_addr + (unsigned long)__per_cpu_start);
}

static inline page* pcpu_chunk_page(pcpu_chunk* chunk, unsigned int cpu, int page_idx)
{
    return vmalloc_to_page((void*)pcpu_chunk_addr(chunk, cpu, page_idx));
}

// Pages of dynamic chunks record their chunk in the index word.
static inline void pcpu_set_page_chunk(page* page, pcpu_chunk* chunk)
{
    page->index = (unsigned long)chunk;
}
static inline pcpu_chunk* pcpu_get_page_chunk(page* page) { return (pcpu_chunk*)page->index; }

// Finds the next run [*rs, *re) of pages without backing, searching from *rs. When there is none,
// both end up at end, and that empty run stops the loops built on this.
static void pcpu_next_unpop(pcpu_chunk* chunk, int* rs, int* re, int end)
{
    *rs = (int)find_next_zero_bit(chunk->populated_map, end, *rs);
    *re = (int)find_next_bit(chunk->populated_map, end, *rs + 1);
}

static void pcpu_next_pop(pcpu_chunk* chunk, int* rs, int* re, int end)
{
    *rs = (int)find_next_bit(chunk->populated_map, end, *rs);
    *re = (int)find_next_zero_bit(chunk->populated_map, end, *rs + 1);
}

// The page at re is of the other kind, or is the end, so the next search may start one past it.
// The map being walked must not change during the loop; callers update a copy instead.
#define pcpu_for_each_unpop_region(chunk, rs, re, start, end)                 \
    for ((rs) = (start), pcpu_next_unpop((chunk), &(rs), &(re), (end)); (rs) < (re); \
         (rs) = (re) + 1, pcpu_next_unpop((chunk), &(rs), &(re), (end)))
#define pcpu_for_each_pop_region(chunk, rs, re, start, end)                   \
    for ((rs) = (start), pcpu_next_pop((chunk), &(rs), &(re), (end)); (rs) < (re); \
         (rs) = (re) + 1, pcpu_next_pop((chunk), &(rs), &(re), (end)))

// Maps and chunk records come from the general caches, or from vmalloc
// when larger than a page.
static void* pcpu_mem_zalloc(size_t size)
{
    // Before the slab allocator is up this yields null. Allocations made that early must therefore
    // fit the static maps, as a map cannot be extended yet.
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    if (size <= PAGE_SIZE)
        return kzalloc(size, GFP_KERNEL);
    return vzalloc(size);
}

// The size must be the one the memory was allocated with, since it alone decides between kfree and
// vfree.
static void pcpu_mem_free(void* ptr, size_t size)
{
    if (size <= PAGE_SIZE)
        kfree(ptr);
    else
        vfree(ptr);
}

// Call after each change to free_bytes or max_free_hint, passing the slot the chunk had before. An
// oslot of -1 stands for a chunk that is on no list yet and forces the move.
static void pcpu_chunk_relocate(pcpu_chunk* chunk, int oslot)
{
    int nslot = pcpu_chunk_slot(chunk);
    if (chunk != pcpu_reserved_chunk && oslot != nslot) {
        if (oslot < nslot)
            list_move(&chunk->slot_link, &pcpu_slot[nslot]);
        else
            list_move_tail(&chunk->slot_link, &pcpu_slot[nslot]);
    }
}

// The map capacity an allocation needs (room for two more entries), or 0.
static int pcpu_need_to_extend(pcpu_chunk* chunk)
{
    // Two spare entries cover the worst split, one for a head and one for a tail. With 15 of 16
    // entries used, 17 are needed, so the doubling below goes from 16 to 32.
    if (chunk->map_capacity >= chunk->map_count + 2)
        return 0;
    int new_alloc = PCPU_DFL_MAP_ALLOC;
    while (new_alloc < chunk->map_count + 2)
        new_alloc *= 2;
    return new_alloc;
}

// Called without pcpu_lock, because allocating the new map may sleep. The chunk can change
// meanwhile, so callers must look at it again after a return of 0.
static int pcpu_extend_area_map(pcpu_chunk* chunk, int new_alloc)
{
    int* old = nullptr;
    size_t old_size = 0, new_size = new_alloc * sizeof(int);
    unsigned long flags;

    int* new_map = (int*)pcpu_mem_zalloc(new_size);
    if (!new_map)
        return -ENOMEM;

    spin_lock_irqsave(&pcpu_lock, flags);
    // The capacity is tested again under the lock. If the map is already large enough, new_map
    // stays set and is freed below.
    if (new_alloc > chunk->map_capacity) {
        old_size = chunk->map_capacity * sizeof(int);
        old = chunk->area_map;
        memcpy(new_map, old, old_size);
        chunk->map_capacity = new_alloc;
        chunk->area_map = new_map;
        new_map = nullptr;
    }
    // Both maps are released after the lock is dropped, since a map larger than a page goes to
    // vfree.
    spin_unlock_irqrestore(&pcpu_lock, flags);

    if (old)
        pcpu_mem_free(old, old_size);
    if (new_map)
        pcpu_mem_free(new_map, new_size);
    return 0;
}

// Splits map entry i into head, the area itself and tail.
static void pcpu_split_block(pcpu_chunk* chunk, int i, int head, int tail)
{
    int nr_extra = !!head + !!tail;

    // Callers make room through pcpu_need_to_extend beforehand, as the map cannot grow while
    // pcpu_lock is held.
    BUG_ON(chunk->map_capacity < chunk->map_count + nr_extra);
    memmove(&chunk->area_map[i + nr_extra], &chunk->area_map[i],
            sizeof(int) * (chunk->map_count - i));
    chunk->map_count += nr_extra;

    // An entry of 1000 with head 24 and tail 476 becomes 24, 500, 476. Here the moved copy takes
    // what follows the head, and the tail step then cuts its part off that.
    if (head) {
        chunk->area_map[i + 1] = chunk->area_map[i] - head;
        chunk->area_map[i++] = head;
    }
    if (tail) {
        chunk->area_map[i++] -= tail;
        chunk->area_map[i] = tail;
    }
}

// Allocates an area of a chunk; returns its offset, or -1.
static int pcpu_alloc_area(pcpu_chunk* chunk, int size, int align)
{
    int oslot = pcpu_chunk_slot(chunk);
    int max_contig = 0;
    int i, off;

    // First fit in address order. off follows the start of entry i by adding up the absolute sizes
    // of the entries passed.
    for (i = 0, off = 0; i < chunk->map_count; off += abs(chunk->area_map[i++])) {
        bool is_last = i + 1 == chunk->map_count;
        int head = (int)ALIGN(off, align) - off;
        // Offset 0 meets every alignment. A nonzero head therefore implies a previous entry, which
        // the uses of area_map[i - 1] below depend on.
        BUG_ON(i == 0 && head != 0);

        if (chunk->area_map[i] < 0)
            continue;
        // Too small once alignment is paid for. The area still counts towards the hint, because a
        // request with weaker alignment may fit it.
        if (chunk->area_map[i] < head + size) {
            max_contig = max(chunk->area_map[i], max_contig);
            continue;
        }

        // A tiny head, or one next to a free area, joins the previous area
        // instead of becoming an entry of its own.
        if (head && (head < (int)sizeof(int) || chunk->area_map[i - 1] > 0)) {
            // With map {-10, 100} and alignment 4, head is 2: the map becomes {-12, 98} and
            // free_bytes drops by 2. If the previous area is free, the bytes only move between
            // free entries and the total stays.
            if (chunk->area_map[i - 1] > 0) {
                chunk->area_map[i - 1] += head;
            } else {
                chunk->area_map[i - 1] -= head;
                chunk->free_bytes -= head;
            }
            chunk->area_map[i] -= head;
            off += head;
            head = 0;
        }

        int tail = chunk->area_map[i] - head - size;
        // A remainder smaller than an int is left inside the allocated area. A request for 102
        // bytes from a free area of 104 takes all 104, and freeing returns 104.
        if (tail < (int)sizeof(int))
            tail = 0;

        if (head || tail) {
            pcpu_split_block(chunk, i, head, tail);
            // After the split the area itself is one entry further on, so the index and the offset
            // both step over the head.
            if (head) {
                i++;
                off += head;
                max_contig = max(chunk->area_map[i - 1], max_contig);
            }
            if (tail)
                max_contig = max(chunk->area_map[i + 1], max_contig);
        }

        // Only a scan that reached the last entry has seen every free area and may lower the hint.
        // After a shorter scan, a larger area may lie further on, so the old value must be kept as
        // a floor.
        if (is_last)
            chunk->max_free_hint = max_contig;
        else
            chunk->max_free_hint = max(chunk->max_free_hint, max_contig);

        // Takes the entry's size rather than the requested one, so that an absorbed tail is
        // accounted for too.
        chunk->free_bytes -= chunk->area_map[i];
        chunk->area_map[i] = -chunk->area_map[i];
        pcpu_chunk_relocate(chunk, oslot);
        return off;
    }

    // The whole map was scanned without success, so the hint is now exact and spares later
    // requests of this size a useless scan.
    chunk->max_free_hint = max_contig;
    pcpu_chunk_relocate(chunk, oslot);
    return -1;
}

// Makes the area at offset freeme free again and joins it with free neighbours. Needs pcpu_lock.
// The pages stay populated; only pcpu_reclaim gives them back.
static void pcpu_free_area(pcpu_chunk* chunk, int freeme)
{
    int oslot = pcpu_chunk_slot(chunk);
    int i, off;

    for (i = 0, off = 0; i < chunk->map_count; i++) {
        if (off == freeme)
            break;
        off += abs(chunk->area_map[i]);
    }
    // Only the start of an allocated area can be freed.
    BUG_ON(off != freeme || i >= chunk->map_count);
    // A positive entry here means that the area is already free, so freeing twice stops the kernel
    // instead of corrupting the counts.
    BUG_ON(chunk->area_map[i] > 0);

    chunk->area_map[i] = -chunk->area_map[i];
    chunk->free_bytes += chunk->area_map[i];

    // Freeing offset 150 in {-100, 50, -30, 20} first gives {-100, 80, 20} here and then {-100,
    // 100} in the next step. Stepping i back keeps it on the merged entry, which the next merge
    // and the hint rely on.
    if (i > 0 && chunk->area_map[i - 1] >= 0) {
        chunk->area_map[i - 1] += chunk->area_map[i];
        chunk->map_count--;
        memmove(&chunk->area_map[i], &chunk->area_map[i + 1],
                (chunk->map_count - i) * sizeof(int));
        i--;
    }
    if (i + 1 < chunk->map_count && chunk->area_map[i + 1] >= 0) {
        chunk->area_map[i] += chunk->area_map[i + 1];
        chunk->map_count--;
        memmove(&chunk->area_map[i + 1], &chunk->area_map[i + 2],
                (chunk->map_count - (i + 1)) * sizeof(int));
    }

    // Entry i is the merged area by now. Freeing can only enlarge the largest free area, so a
    // maximum is enough.
    chunk->max_free_hint = max(chunk->area_map[i], chunk->max_free_hint);
    pcpu_chunk_relocate(chunk, oslot);
}

static pcpu_chunk* pcpu_alloc_chunk(void)
{
    pcpu_chunk* chunk = (pcpu_chunk*)pcpu_mem_zalloc(pcpu_chunk_struct_size);
    if (!chunk)
        return nullptr;
    chunk->area_map = (int*)pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(int));
    if (!chunk->area_map) {
        kfree(chunk);
        return nullptr;
    }
    chunk->map_capacity = PCPU_DFL_MAP_ALLOC;
    // The record arrives zeroed, so map_count starts at 0 and this one entry makes the whole unit
    // free. populated_map starts empty for the same reason: no page has backing yet.
    chunk->area_map[chunk->map_count++] = pcpu_unit_size;
    INIT_LIST_HEAD(&chunk->slot_link);
    chunk->free_bytes = pcpu_unit_size;
    chunk->max_free_hint = pcpu_unit_size;
    return chunk;
}

static void pcpu_free_chunk(pcpu_chunk* chunk)
{
    if (!chunk)
        return;
    pcpu_mem_free(chunk->area_map, chunk->map_capacity * sizeof(int));
    kfree(chunk);
}

// Population of the pages of dynamic chunks.  The page array and bitmap are
// shared and used only under pcpu_alloc_mutex.

static page** pcpu_get_pages_and_bitmap(pcpu_chunk* chunk, unsigned long** bitmapp, bool may_alloc)
{
    // Allocated on first use and then kept for good, so that releasing pages later needs no memory
    // of its own.
    static page** pages;
    static unsigned long* bitmap;
    size_t pages_size = pcpu_nr_units * pcpu_unit_pages * sizeof(pages[0]);
    size_t bitmap_size = BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

    if (!pages || !bitmap) {
        if (may_alloc && !pages)
            pages = (page**)pcpu_mem_zalloc(pages_size);
        if (may_alloc && !bitmap)
            bitmap = (unsigned long*)pcpu_mem_zalloc(bitmap_size);
        if (!pages || !bitmap)
            return nullptr;
    }
    // The array must start out null: pcpu_free_pages skips null entries, which is how a
    // half-finished allocation is undone.
    memset(pages, 0, pages_size);
    // Changes are made in this copy. The chunk's own map stays as it was until the caller copies
    // the result back, so error paths can walk the same regions again.
    bitmap_copy(bitmap, chunk->populated_map, pcpu_unit_pages);
    *bitmapp = bitmap;
    return pages;
}

static void pcpu_free_pages(page** pages, int page_start, int page_end)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            page* page = pages[pcpu_page_idx(cpu, i)];
            if (page)
                __free_page(page);
        }
    }
}

static int pcpu_alloc_pages(page** pages, int page_start, int page_end)
{
    const gfp_t gfp = GFP_KERNEL | GFP_ZONE_HIGH | GFP_COLD;
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            page** pagep = &pages[pcpu_page_idx(cpu, i)];
            *pagep = alloc_pages(gfp, 0);
            if (!*pagep) {
                // Frees the whole region, including pages of other CPUs allocated in earlier
                // rounds. Entries not reached yet are still null and are skipped.
                pcpu_free_pages(pages, page_start, page_end);
                return -ENOMEM;
            }
        }
    }
    return 0;
}

// Covers everything from the lowest to the highest unit in one call, including what lies between
// the units. It must come before the mappings go away.
static void pcpu_pre_unmap_flush(pcpu_chunk* chunk, int page_start, int page_end)
{
    flush_cache_vunmap(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
                       pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

// Removes one page range from each CPU's unit and notes the pages in the array, so that the caller
// can free them. Flushing caches before and translations after is left to the caller.
static void pcpu_unmap_pages(pcpu_chunk* chunk, page** pages, unsigned long* populated,
                             int page_start, int page_end)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = page_start; i < page_end; i++) {
            page* page = pcpu_chunk_page(chunk, cpu, i);
            WARN_ON(!page);
            // The page is looked up through the mapping, so it has to be noted before the range is
            // unmapped below; afterwards there is no way left to find it.
            pages[pcpu_page_idx(cpu, i)] = page;
        }
        unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                                   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
    }
    for (int i = page_start; i < page_end; i++)
        __clear_bit(i, populated);
}

// Used on the failure path of pcpu_populate_chunk before the pages are freed, so that no CPU keeps
// a translation to a page that has been given back.
static void pcpu_post_unmap_tlb_flush(pcpu_chunk* chunk, int page_start, int page_end)
{
    flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
                           pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

// Maps one page range into each CPU's unit, either for all CPUs or, after an error, for none.
static int pcpu_map_pages(pcpu_chunk* chunk, page** pages, unsigned long* populated,
                          int page_start, int page_end)
{
    int cpu, tcpu;
    int err = 0;

    for_each_possible_cpu(cpu) {
        err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
                                       (unsigned long)(page_end - page_start) << PAGE_SHIFT,
                                       PAGE_KERNEL, &pages[pcpu_page_idx(cpu, page_start)]);
        if (err < 0)
            goto err;
    }

    for (int i = page_start; i < page_end; i++) {
        // Every CPU's page gets the chunk pointer, because pcpu_chunk_addr_search looks through
        // the unit of whichever CPU runs the free.
        for_each_possible_cpu(cpu)
            pcpu_set_page_chunk(pages[pcpu_page_idx(cpu, i)], chunk);
        __set_bit(i, populated);
    }
    return 0;

err:
    // Here cpu is still the one whose mapping failed. Only the CPUs before it were mapped, so the
    // undo loop stops on reaching it.
    for_each_possible_cpu(tcpu) {
        if (tcpu == cpu)
            break;
        unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start),
                                   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
    }
    return err;
}

static void pcpu_post_map_flush(pcpu_chunk* chunk, int page_start, int page_end)
{
    flush_cache_vmap(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
                     pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

// Gives every CPU's unit the pages of [off, off + size) and clears the
// area in each.
static int pcpu_populate_chunk(pcpu_chunk* chunk, int off, int size)
{
    // Rounds outwards to whole pages. With 4096-byte pages, off 4000 and size 200 give pages 0 and
    // 1, since the area ends at 4200.
    int page_start = (int)PFN_DOWN(off);
    int page_end = (int)PFN_UP(off + size);
    int free_end = page_start, unmap_end = page_start;
    int rs, re, rc = 0;
    int cpu;
    unsigned long* populated;
    page** pages;

    rs = page_start;
    // If the first populated run covers the whole range, nothing needs mapping and only the
    // clearing remains. The first chunk has all its bits set and always leaves here, before the
    // check on fixed.
    pcpu_next_pop(chunk, &rs, &re, page_end);
    if (rs == page_start && re == page_end)
        goto clear;

    BUG_ON(chunk->fixed);

    pages = pcpu_get_pages_and_bitmap(chunk, &populated, true);
    if (!pages)
        return -ENOMEM;

    // All pages are obtained before any is mapped, so running out of memory here leaves no mapping
    // to undo. free_end records how far the completed regions reach.
    pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
        rc = pcpu_alloc_pages(pages, rs, re);
        if (rc)
            goto err_free;
        free_end = re;
    }

    pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
        rc = pcpu_map_pages(chunk, pages, populated, rs, re);
        if (rc)
            goto err_unmap;
        unmap_end = re;
    }
    pcpu_post_map_flush(chunk, page_start, page_end);
    // Published only once every region is mapped; until then the chunk's map still describes the
    // state before the call.
    bitmap_copy(chunk->populated_map, populated, pcpu_unit_pages);

clear:
    // The memory is cleared even if its pages were there already, because an earlier owner of the
    // area may have left data in it.
    for_each_possible_cpu(cpu)
        memset((char*)pcpu_chunk_addr(chunk, cpu, 0) + off, 0, size);
    return 0;

err_unmap:
    // Undoes the regions completed before unmap_end; the failing region was already undone by
    // pcpu_map_pages. Control then falls through to free all the pages that were allocated.
    pcpu_pre_unmap_flush(chunk, page_start, unmap_end);
    pcpu_for_each_unpop_region(chunk, rs, re, page_start, unmap_end)
        pcpu_unmap_pages(chunk, pages, populated, rs, re);
    pcpu_post_unmap_tlb_flush(chunk, page_start, unmap_end);
err_free:
    pcpu_for_each_unpop_region(chunk, rs, re, page_start, free_end)
        pcpu_free_pages(pages, rs, re);
    return rc;
}

// Unmaps and frees the populated pages of [off, off + size).  The
// translation buffer is left to the lazy purge of the kernel virtual range.
static void pcpu_depopulate_chunk(pcpu_chunk* chunk, int off, int size)
{
    int page_start = (int)PFN_DOWN(off);
    int page_end = (int)PFN_UP(off + size);
    int rs, re;
    unsigned long* populated;

    rs = page_start;
    // If the first unpopulated run covers the whole range, there is nothing to give back.
    pcpu_next_unpop(chunk, &rs, &re, page_end);
    if (rs == page_start && re == page_end)
        return;

    BUG_ON(chunk->fixed);

    page** pages = pcpu_get_pages_and_bitmap(chunk, &populated, false);
    // A dynamic chunk with populated pages has been through pcpu_populate_chunk, which created the
    // shared array, so it must exist here.
    BUG_ON(!pages);

    pcpu_pre_unmap_flush(chunk, page_start, page_end);
    pcpu_for_each_pop_region(chunk, rs, re, page_start, page_end)
        pcpu_unmap_pages(chunk, pages, populated, rs, re);
    // This second walk finds the same regions because the unmapping cleared bits only in the copy.
    // Copying back before this loop would leave it nothing to free.
    pcpu_for_each_pop_region(chunk, rs, re, page_start, page_end)
        pcpu_free_pages(pages, rs, re);
    bitmap_copy(chunk->populated_map, populated, pcpu_unit_pages);
}

// Reserves address space for a whole chunk without any pages behind it; pcpu_populate_chunk adds
// those as areas are handed out. Runs without pcpu_lock, as its allocations may sleep.
static pcpu_chunk* pcpu_create_chunk(void)
{
    pcpu_chunk* chunk = pcpu_alloc_chunk();
    if (!chunk)
        return nullptr;
    vm_area** vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
                                      pcpu_atom_size);
    if (!vms) {
        pcpu_free_chunk(chunk);
        return nullptr;
    }
    chunk->vm_areas = vms;
    // Subtracting the first group's offset makes base_addr + pcpu_unit_offsets[cpu] right for
    // every group, just as in the first chunk.
    chunk->base_addr = (char*)vms[0]->addr - pcpu_group_offsets[0];
    return chunk;
}

static void pcpu_destroy_chunk(pcpu_chunk* chunk)
{
    if (chunk && chunk->vm_areas)
        pcpu_free_vm_areas(chunk->vm_areas, pcpu_nr_groups);
    pcpu_free_chunk(chunk);
}

// Expects an address from pcpu_ptr_to_addr, which is relative to the chunk's base rather than to a
// CPU's unit. One unit size from the base therefore covers all that can belong to the first chunk.
static bool pcpu_addr_in_first_chunk(void* addr)
{
    char* first_start = (char*)pcpu_first_chunk->base_addr;
    return (char*)addr >= first_start && (char*)addr < first_start + pcpu_unit_size;
}

// The static section and the reserved area lie below the limit, and the dynamic area of the first
// chunk starts at it.
static bool pcpu_addr_in_reserved_chunk(void* addr)
{
    char* first_start = (char*)pcpu_first_chunk->base_addr;
    return (char*)addr >= first_start && (char*)addr < first_start + pcpu_reserved_chunk_limit;
}

static pcpu_chunk* pcpu_chunk_addr_search(void* addr)
{
    if (pcpu_addr_in_first_chunk(addr)) {
        if (pcpu_addr_in_reserved_chunk(addr))
            return pcpu_reserved_chunk;
        return pcpu_first_chunk;
    }
    // Dynamic chunks: through the page behind this CPU's copy.
    addr = (char*)addr + pcpu_unit_offsets[smp_processor_id()];
    // The base address itself may belong to a unit without pages, so the lookup uses the running
    // CPU's copy, which is mapped for any allocated area. The page then names its chunk.
    return pcpu_get_page_chunk(vmalloc_to_page(addr));
}

static void __percpu* pcpu_alloc(size_t size, size_t align, bool reserved)
{
    const char* err;
    pcpu_chunk* chunk;
    unsigned long flags;
    int slot, off, new_alloc;

    // A larger request might not fit even an empty chunk, which would make the search below build
    // chunks without end. Units are only sure to start on a page boundary, so stronger alignment
    // cannot be promised.
    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
        WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }

    mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irqsave(&pcpu_lock, flags);

    if (reserved && pcpu_reserved_chunk) {
        chunk = pcpu_reserved_chunk;
        if ((int)size > chunk->max_free_hint) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        // Extending drops the lock, so the need is worked out again each time round before the
        // chunk is used.
        while ((new_alloc = pcpu_need_to_extend(chunk))) {
            spin_unlock_irqrestore(&pcpu_lock, flags);
            if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
                err = "failed to extend area map of reserved chunk";
                goto fail_unlock_mutex;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
        }
        off = pcpu_alloc_area(chunk, (int)size, (int)align);
        if (off >= 0)
            goto area_found;
        err = "alloc from reserved chunk failed";
        goto fail_unlock;
    }

restart:
    // Starts at the slot for the requested size and moves towards emptier chunks, so partly used
    // chunks fill up before free ones are broken into.
    for (slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
        for (pcpu_chunk* c : list_entries(&pcpu_slot[slot], &pcpu_chunk::slot_link)) {
            if ((int)size > c->max_free_hint)
                continue;
            new_alloc = pcpu_need_to_extend(c);
            if (new_alloc) {
                spin_unlock_irqrestore(&pcpu_lock, flags);
                if (pcpu_extend_area_map(c, new_alloc) < 0) {
                    err = "failed to extend area map";
                    goto fail_unlock_mutex;
                }
                spin_lock_irqsave(&pcpu_lock, flags);
                // The lock was released for the extension, and frees may have moved chunks between
                // lists meanwhile, so the walk cannot go on from where it was.
                goto restart;
            }
            off = pcpu_alloc_area(c, (int)size, (int)align);
            if (off >= 0) {
                chunk = c;
                goto area_found;
            }
        }
    }

    // No chunk has room: build one.
    spin_unlock_irqrestore(&pcpu_lock, flags);
    // The mutex is still held, so no second caller can be building a chunk at the same time.
    chunk = pcpu_create_chunk();
    if (!chunk) {
        err = "failed to allocate new chunk";
        goto fail_unlock_mutex;
    }
    spin_lock_irqsave(&pcpu_lock, flags);
    // Puts the new chunk in the last slot. The next search then finds room at the latest there,
    // because the size is bounded by the check at the top.
    pcpu_chunk_relocate(chunk, -1);
    goto restart;

area_found:
    // The area is already marked allocated, so nobody else can take it while its pages are
    // populated without the spinlock. Reclaim is held off by the mutex.
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (pcpu_populate_chunk(chunk, off, (int)size)) {
        spin_lock_irqsave(&pcpu_lock, flags);
        // Only the area is returned. A newly built chunk stays in its list and is available to the
        // next caller.
        pcpu_free_area(chunk, off);
        err = "failed to populate";
        goto fail_unlock;
    }
    mutex_unlock(&pcpu_alloc_mutex);
    return pcpu_addr_to_ptr((char*)chunk->base_addr + off);

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
fail_unlock_mutex:
    mutex_unlock(&pcpu_alloc_mutex);
    // Failures are reported with a stack trace ten times in all, and silently after that.
    if (warn_limit) {
        printk(KERN_WARNING "PERCPU: allocation failed, size=%zu align=%zu, %s\n", size, align,
               err);
        dump_stack();
        if (!--warn_limit)
            printk(KERN_INFO "PERCPU: limit reached, disable warning\n");
    }
    return nullptr;
}

extern "C" void __percpu* __alloc_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, false);
}

extern "C" void __percpu* __alloc_reserved_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, true);
}

// Frees the chunks of the last slot but the first one.  It runs as a work
// item queued by free_percpu.
static void pcpu_reclaim(work_struct*)
{
    LIST_HEAD(todo);
    list_head* head = &pcpu_slot[pcpu_nr_slots - 1];

    mutex_guard g(&pcpu_alloc_mutex);
    spin_lock_irq(&pcpu_lock);
    for (pcpu_chunk* chunk : list_entries(head, &pcpu_chunk::slot_link)) {
        WARN_ON(chunk->fixed);
        // One free chunk is kept, so that alternating allocations and frees do not build and tear
        // down a chunk each time.
        if (chunk == list_first_entry(head, pcpu_chunk, slot_link))
            continue;
        // Off the slot lists, the chunks can no longer be found by an allocation, and being
        // entirely free they have no area left to be freed. The slow teardown can then run without
        // the spinlock.
        list_move(&chunk->slot_link, &todo);
    }
    spin_unlock_irq(&pcpu_lock);

    for (pcpu_chunk* chunk : list_entries(&todo, &pcpu_chunk::slot_link)) {
        pcpu_depopulate_chunk(chunk, 0, pcpu_unit_size);
        pcpu_destroy_chunk(chunk);
    }
}

extern "C" void free_percpu(void __percpu* ptr)
{
    if (!ptr)
        return;

    void* addr = pcpu_ptr_to_addr(ptr);
    spin_lock_irqsave_guard g(&pcpu_lock);
    pcpu_chunk* chunk = pcpu_chunk_addr_search(addr);
    // pcpu_alloc returned base_addr + off before translation, so this subtraction gives back the
    // offset at which the area starts in the map.
    int off = (int)((char*)addr - (char*)chunk->base_addr);
    pcpu_free_area(chunk, off);

    // An entirely free chunk beside another one is released later, from
    // the system workqueue; while there is none, it stays for reuse.
    if (chunk->free_bytes == pcpu_unit_size && mm_workqueue_up()) {
        for (pcpu_chunk* pos : list_entries(&pcpu_slot[pcpu_nr_slots - 1], &pcpu_chunk::slot_link)) {
            // The reclaim needs the mutex and may sleep, which is impossible under the spinlock
            // held here, so it is only queued. Finding any other entirely free chunk is reason
            // enough.
            if (pos != chunk) {
                schedule_work(&pcpu_reclaim_work);
                break;
            }
        }
    }
}

// Covers the static section's copies only; memory from __alloc_percpu gives false.
extern "C" bool is_kernel_percpu_address(unsigned long addr)
{
    const size_t static_size = __per_cpu_end - __per_cpu_start;
    int cpu;
    for_each_possible_cpu(cpu) {
        unsigned long start = (unsigned long)__per_cpu_start + __per_cpu_offset[cpu];
        if (addr >= start && addr < start + static_size)
            return true;
    }
    return false;
}

// Takes an address inside some CPU's copy, not a per-CPU pointer. The first chunk may lie in
// directly mapped memory, where plain arithmetic works; all else is looked up in the page tables.
extern "C" phys_addr_t per_cpu_ptr_to_phys(void* addr)
{
    void __percpu* base = pcpu_addr_to_ptr(pcpu_base_addr);
    bool in_first_chunk = false;
    unsigned long first_low = pcpu_chunk_addr(pcpu_first_chunk, pcpu_low_unit_cpu, 0);
    unsigned long first_high = pcpu_chunk_addr(pcpu_first_chunk, pcpu_high_unit_cpu, pcpu_unit_pages);
    int cpu;

    // A cheap test that rules out most other addresses. The span can contain gaps between groups,
    // so the units are then checked one by one.
    if ((unsigned long)addr >= first_low && (unsigned long)addr < first_high) {
        for_each_possible_cpu(cpu) {
            char* start = (char*)per_cpu_ptr(base, cpu);
            if ((char*)addr >= start && (char*)addr < start + pcpu_unit_size) {
                in_first_chunk = true;
                break;
            }
        }
    }
    if (in_first_chunk && !is_vmalloc_addr(addr))
        return __pa(addr);
    return page_to_phys(vmalloc_to_page(addr)) + offset_in_page(addr);
}

// Start-up.

extern "C" pcpu_alloc_info* __init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    // The header, the group records and the CPU map share one block, so a single free releases
    // them. The size is rounded up so that the map that follows is aligned.
    size_t base_size = ALIGN(sizeof(pcpu_alloc_info) + nr_groups * sizeof(pcpu_group_info),
                             __alignof__(unsigned int));
    size_t ai_size = base_size + nr_units * sizeof(unsigned int);

    char* ptr = (char*)__alloc_bootmem_nopanic(PFN_ALIGN(ai_size), SMP_CACHE_BYTES,
                                               BOOTMEM_LOW_LIMIT);
    if (!ptr)
        return nullptr;
    pcpu_alloc_info* ai = (pcpu_alloc_info*)ptr;
    ptr += base_size;

    ai->groups[0].cpu_map = (unsigned int*)ptr;
    // NR_CPUS marks a unit without a CPU. The map is attached to group 0 here, and
    // pcpu_build_alloc_info later shares it out among the groups.
    for (int unit = 0; unit < nr_units; unit++)
        ai->groups[0].cpu_map[unit] = NR_CPUS;
    ai->nr_groups = nr_groups;
    ai->__ai_size = PFN_ALIGN(ai_size);
    return ai;
}

extern "C" void __init pcpu_free_alloc_info(pcpu_alloc_info* ai)
{
    free_bootmem(__pa(ai), ai->__ai_size);
}

static void pcpu_dump_alloc_info(const char* lvl, const pcpu_alloc_info* ai)
{
    int group_width = 1, cpu_width = 1;
    char empty_str[] = "--------";
    int alloc = 0, alloc_end = 0;
    int v;

    v = ai->nr_groups;
    while (v /= 10)
        group_width++;
    v = (int)cpumask_weight(cpu_possible_mask);
    while (v /= 10)
        cpu_width++;
    empty_str[min_t(int, cpu_width, sizeof(empty_str) - 1)] = '\0';

    int upa = (int)(ai->alloc_size / ai->unit_size);
    int width = upa * (cpu_width + 1) + group_width + 3;
    // Allocations printed per line: the largest power of two that fits 60 columns. With one-digit
    // groups and CPUs and upa 1, width is 6, 60 / 6 is 10, and apl becomes 8.
    int apl = 1 << (fls(max(60 / width, 1)) - 1);

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
           ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
           ai->atom_size);

    for (int group = 0; group < ai->nr_groups; group++) {
        const pcpu_group_info* gi = &ai->groups[group];
        int unit = 0, unit_end = 0;

        BUG_ON(gi->nr_units % upa);
        for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
            if (!(alloc % apl)) {
                pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", group_width, group);
            for (unit_end += upa; unit < unit_end; unit++)
                if (gi->cpu_map[unit] != NR_CPUS)
                    pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
                else
                    pr_cont("%s ", empty_str);
        }
    }
    pr_cont("\n");
}

// Records the layout in ai for all later chunks and wraps the memory at base_addr in one or two
// chunk records. What it needs from ai is copied, so the caller may free ai afterwards.
extern "C" int __init pcpu_setup_first_chunk(const pcpu_alloc_info* ai, void* base_addr)
{
    static char cpus_buf[128] __initdata;
    static int smap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
    static int dmap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
    size_t dyn_size = ai->dyn_size;
    size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;
    pcpu_chunk* schunk;
    pcpu_chunk* dchunk = nullptr;
    int cpu;
    int group, unit, i;

    bitmap_scnprintf(cpus_buf, sizeof(cpus_buf), cpumask_bits(cpu_possible_mask), nr_cpu_ids);

#define PCPU_SETUP_BUG_ON(cond)                                               \
    do {                                                                      \
        if (unlikely(cond)) {                                                 \
            printk(KERN_EMERG "PERCPU: failed to initialize, %s", #cond);     \
            printk(KERN_EMERG "PERCPU: cpu_possible_mask=%s\n", cpus_buf);    \
            pcpu_dump_alloc_info(KERN_EMERG, ai);                             \
            BUG();                                                            \
        }                                                                     \
    } while (0)

    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
    PCPU_SETUP_BUG_ON(!ai->static_size);
    PCPU_SETUP_BUG_ON((unsigned long)__per_cpu_start & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(!base_addr);
    PCPU_SETUP_BUG_ON((unsigned long)base_addr & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
    PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

    unsigned long* group_offsets =
        (unsigned long*)__alloc_bootmem(ai->nr_groups * sizeof(unsigned long), SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    size_t* group_sizes =
        (size_t*)__alloc_bootmem(ai->nr_groups * sizeof(size_t), SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    int* unit_map = (int*)__alloc_bootmem(nr_cpu_ids * sizeof(int), SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    unsigned long* unit_off =
        (unsigned long*)__alloc_bootmem(nr_cpu_ids * sizeof(unsigned long), SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);

    // Marks every CPU as having no unit. The loop below uses this to catch a CPU listed twice, and
    // the check after it to catch a possible CPU left out.
    for (cpu = 0; cpu < nr_cpu_ids; cpu++)
        unit_map[cpu] = (int)UINT_MAX;

    pcpu_low_unit_cpu = NR_CPUS;
    pcpu_high_unit_cpu = NR_CPUS;

    for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
        const pcpu_group_info* gi = &ai->groups[group];
        group_offsets[group] = gi->base_offset;
        group_sizes[group] = gi->nr_units * ai->unit_size;

        for (i = 0; i < gi->nr_units; i++) {
            cpu = gi->cpu_map[i];
            if (cpu == NR_CPUS)
                continue;
            PCPU_SETUP_BUG_ON(cpu > nr_cpu_ids);
            PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
            PCPU_SETUP_BUG_ON(unit_map[cpu] != (int)UINT_MAX);

            // Units are numbered through all the groups, while the offset starts from the group's
            // own base, because groups need not be adjacent in memory.
            unit_map[cpu] = unit + i;
            unit_off[cpu] = gi->base_offset + i * ai->unit_size;
            if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
                pcpu_low_unit_cpu = cpu;
            if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
                pcpu_high_unit_cpu = cpu;
        }
    }
    pcpu_nr_units = unit;

    for_each_possible_cpu(cpu)
        PCPU_SETUP_BUG_ON(unit_map[cpu] == (int)UINT_MAX);
#undef PCPU_SETUP_BUG_ON

    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    pcpu_nr_groups = ai->nr_groups;
    pcpu_group_offsets = group_offsets;
    pcpu_group_sizes = group_sizes;
    pcpu_unit_map = unit_map;
    pcpu_unit_offsets = unit_off;

    pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
    pcpu_atom_size = (int)ai->atom_size;
    pcpu_chunk_struct_size =
        sizeof(pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

    // Two more than the slot of a full unit size: one because slots count from 0, one for entirely
    // free chunks. For a 32768-byte unit that slot is 13, which makes 15 slots with 14 for free
    // chunks.
    pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
    pcpu_slot = (list_head*)__alloc_bootmem(pcpu_nr_slots * sizeof(list_head), SMP_CACHE_BYTES,
                                            BOOTMEM_LOW_LIMIT);
    for (i = 0; i < pcpu_nr_slots; i++)
        INIT_LIST_HEAD(&pcpu_slot[i]);

    // The static chunk: the reserved area when there is one, else the
    // dynamic area.
    schunk = (pcpu_chunk*)__alloc_bootmem(pcpu_chunk_struct_size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    INIT_LIST_HEAD(&schunk->slot_link);
    schunk->base_addr = base_addr;
    schunk->area_map = smap;
    schunk->map_capacity = ARRAY_SIZE(smap);
    schunk->fixed = true;
    // All pages of the first chunk count as present, so pcpu_populate_chunk never tries to add
    // any.
    bitmap_fill(schunk->populated_map, pcpu_unit_pages);

    if (ai->reserved_size) {
        schunk->free_bytes = (int)ai->reserved_size;
        pcpu_reserved_chunk = schunk;
        // This also becomes the size of the allocated entry that heads the dynamic chunk's map.
        pcpu_reserved_chunk_limit = (int)(ai->static_size + ai->reserved_size);
    } else {
        schunk->free_bytes = (int)dyn_size;
        // Without a reserved area this chunk serves the dynamic area itself, and the zero keeps a
        // second record from being made.
        dyn_size = 0;
    }
    schunk->max_free_hint = schunk->free_bytes;
    // The static section is entered as one allocated area at offset 0. The chunk can therefore
    // never become entirely free, and reclaim never sees it.
    schunk->area_map[schunk->map_count++] = -(int)ai->static_size;
    if (schunk->free_bytes)
        schunk->area_map[schunk->map_count++] = schunk->free_bytes;

    if (dyn_size) {
        dchunk = (pcpu_chunk*)__alloc_bootmem(pcpu_chunk_struct_size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
        INIT_LIST_HEAD(&dchunk->slot_link);
        // Both records describe the same memory. This one marks the static and reserved parts as
        // allocated, so ordinary allocations stay out of them.
        dchunk->base_addr = base_addr;
        dchunk->area_map = dmap;
        dchunk->map_capacity = ARRAY_SIZE(dmap);
        dchunk->fixed = true;
        bitmap_fill(dchunk->populated_map, pcpu_unit_pages);
        dchunk->max_free_hint = dchunk->free_bytes = (int)dyn_size;
        dchunk->area_map[dchunk->map_count++] = -pcpu_reserved_chunk_limit;
        dchunk->area_map[dchunk->map_count++] = dchunk->free_bytes;
    }

    pcpu_first_chunk = dchunk ? dchunk : schunk;
    // The dynamic chunk, if there is one, goes on the slot lists. The reserved chunk stays off
    // them and is reached only through pcpu_reserved_chunk.
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
    pcpu_base_addr = base_addr;
    return 0;
}

// Lays out the first chunk: units of at least 32 KB holding the static
// section, the reserved area and the dynamic area; CPUs grouped by
// distance; as many units per allocation as waste allows.
static pcpu_alloc_info* __init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
                                                     size_t atom_size,
                                                     pcpu_fc_cpu_distance_fn_t cpu_distance_fn)
{
    static int group_map[NR_CPUS] __initdata;
    static int group_cnt[NR_CPUS] __initdata;
    const size_t static_size = __per_cpu_end - __per_cpu_start;
    int nr_groups = 1, nr_units = 0;
    int upa, max_upa, best_upa = 1;
    int last_allocs, group, unit;
    int cpu, tcpu;

    memset(group_map, 0, sizeof(group_map));
    memset(group_cnt, 0, sizeof(group_cnt));

    size_t size_sum = PFN_ALIGN(static_size + reserved_size +
                                max(dyn_size, PERCPU_DYNAMIC_EARLY_SIZE));
    // The bytes gained by rounding up to a page go to the dynamic area rather than being lost.
    dyn_size = size_sum - static_size - reserved_size;

    size_t min_unit_size = max(size_sum, PCPU_MIN_UNIT_SIZE);
    size_t alloc_size = roundup(min_unit_size, atom_size);
    upa = (int)(alloc_size / min_unit_size);
    // Lowers upa until it divides the allocation into whole pages. For a 2097152-byte allocation
    // and a 45056-byte minimum it starts at 46 and stops at 32, giving units of 65536 bytes.
    while (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
        upa--;
    max_upa = upa;

    for_each_possible_cpu(cpu) {
        group = 0;
    next_group:
        for_each_possible_cpu(tcpu) {
            if (cpu == tcpu)
                break;
            // A CPU joins the first group whose earlier members are all within LOCAL_DISTANCE in
            // both directions. One distant member sends it on to the next group, and the scan
            // starts over.
            if (group_map[tcpu] == group && cpu_distance_fn &&
                (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
                 cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
                group++;
                nr_groups = max(nr_groups, group + 1);
                goto next_group;
            }
        }
        group_map[cpu] = group;
        group_cnt[group]++;
    }

    last_allocs = INT_MAX;
    for (upa = max_upa; upa; upa--) {
        int allocs = 0, wasted = 0;
        if (alloc_size % upa || ((alloc_size / upa) & ~PAGE_MASK))
            continue;
        for (group = 0; group < nr_groups; group++) {
            int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
            allocs += this_allocs;
            wasted += this_allocs * upa - group_cnt[group];
        }
        // Layouts that leave more than a third as many empty units as there are CPUs are passed
        // over. A upa of 1 wastes nothing, so some layout always remains.
        if (wasted > (int)cpumask_weight(cpu_possible_mask) / 3)
            continue;
        // Fewer units per allocation are accepted only while they cost no more allocations. With
        // two groups of 2 CPUs, upa 4 wastes 4 units and is skipped, 2 needs 2 allocations and is
        // taken, and 1 would need 4.
        if (allocs > last_allocs)
            break;
        last_allocs = allocs;
        best_upa = upa;
    }
    upa = best_upa;

    for (group = 0; group < nr_groups; group++)
        nr_units += roundup(group_cnt[group], upa);

    pcpu_alloc_info* ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
    if (!ai)
        return (pcpu_alloc_info*)ERR_PTR(-ENOMEM);
    unsigned int* cpu_map = ai->groups[0].cpu_map;

    for (group = 0; group < nr_groups; group++) {
        ai->groups[group].cpu_map = cpu_map;
        cpu_map += roundup(group_cnt[group], upa);
    }

    ai->static_size = static_size;
    ai->reserved_size = reserved_size;
    ai->dyn_size = dyn_size;
    ai->unit_size = alloc_size / upa;
    ai->atom_size = atom_size;
    ai->alloc_size = alloc_size;

    for (group = 0, unit = 0; group < nr_groups && group_cnt[group]; group++) {
        pcpu_group_info* gi = &ai->groups[group];
        gi->base_offset = unit * ai->unit_size;
        for_each_possible_cpu(cpu)
            if (group_map[cpu] == group)
                gi->cpu_map[gi->nr_units++] = cpu;
        // Rounding up adds units that still hold NR_CPUS in the map, so each group fills whole
        // allocations.
        gi->nr_units = roundup(gi->nr_units, upa);
        unit += gi->nr_units;
    }
    BUG_ON(unit != nr_units);
    return ai;
}

extern "C" int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size,
                                             size_t atom_size,
                                             pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
                                             pcpu_fc_alloc_fn_t alloc_fn,
                                             pcpu_fc_free_fn_t free_fn)
{
    // Starts at the highest address, so that the first block lowers it. The lowest block becomes
    // the base, which keeps the group offsets from going negative.
    char* base = (char*)~0ul;
    void** areas = nullptr;
    size_t areas_size, max_distance;
    int group, rc;

    pcpu_alloc_info* ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size,
                                                cpu_distance_fn);
    if (IS_ERR(ai))
        return (int)PTR_ERR(ai);

    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void*));

    areas = (void**)__alloc_bootmem_nopanic(areas_size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    if (!areas) {
        rc = -ENOMEM;
        goto out_free;
    }

    for (group = 0; group < ai->nr_groups; group++) {
        pcpu_group_info* gi = &ai->groups[group];
        int cpu = NR_CPUS;
        // Takes the group's first real CPU to hand to alloc_fn, so the allocator can choose memory
        // suited to it.
        for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
            cpu = gi->cpu_map[i];
        BUG_ON(cpu == NR_CPUS);

        void* ptr = alloc_fn(cpu, gi->nr_units * ai->unit_size, atom_size);
        if (!ptr) {
            rc = -ENOMEM;
            for (int g = 0; g < group; g++)
                free_fn(areas[g], ai->groups[g].nr_units * ai->unit_size);
            goto out_free;
        }
        areas[group] = ptr;
        base = min((char*)ptr, base);
    }

    // Each unit gets a copy of the static section; what lies past the
    // first chunk's areas, and units without a CPU, go back.
    for (group = 0; group < ai->nr_groups; group++) {
        pcpu_group_info* gi = &ai->groups[group];
        char* ptr = (char*)areas[group];
        for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
            if (gi->cpu_map[i] == NR_CPUS) {
                free_fn(ptr, ai->unit_size);
                continue;
            }
            memcpy(ptr, __per_cpu_load, ai->static_size);
            // The area maps end at size_sum, so the allocator never hands out anything from the
            // part of the unit released here.
            free_fn(ptr + size_sum, ai->unit_size - size_sum);
        }
    }

    max_distance = 0;
    for (group = 0; group < ai->nr_groups; group++) {
        // Replaces the offsets that pcpu_build_alloc_info assumed with the real distances between
        // the blocks.
        ai->groups[group].base_offset = (char*)areas[group] - base;
        max_distance = max(max_distance, (size_t)ai->groups[group].base_offset);
    }
    // Later chunks must repeat these distances in the vmalloc range, so a span above three
    // quarters of it draws a warning.
    max_distance += ai->unit_size;

    if (max_distance > (VMALLOC_END - VMALLOC_START) * 3 / 4)
        printk(KERN_WARNING "PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n",
               max_distance, VMALLOC_END - VMALLOC_START);

    printk(KERN_INFO "PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n",
           size_sum >> PAGE_SHIFT, base, ai->static_size, ai->reserved_size, ai->dyn_size,
           ai->unit_size);

    rc = pcpu_setup_first_chunk(ai, base);

out_free:
    // Reached on success as well, since pcpu_setup_first_chunk keeps its own copies of the layout.
    pcpu_free_alloc_info(ai);
    if (areas)
        free_bootmem(__pa(areas), areas_size);
    return rc;
}

static void* __init pcpu_dfl_fc_alloc(unsigned int, size_t size, size_t align)
{
    return __alloc_bootmem_nopanic(size, align, BOOTMEM_LOW_LIMIT);
}

static void __init pcpu_dfl_fc_free(void* ptr, size_t size) { free_bootmem(__pa(ptr), size); }

extern "C" void __init setup_per_cpu_areas(void)
{
    // Without a distance function all CPUs end up in a single group.
    int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE,
                                    nullptr, pcpu_dfl_fc_alloc, pcpu_dfl_fc_free);
    if (rc < 0)
        panic("Failed to initialize percpu areas.");

    // The shift from the linked section to the first chunk. The same per-CPU offsets then serve
    // later chunks too, because pcpu_addr_to_ptr is relative to this base.
    unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
    int cpu;
    for_each_possible_cpu(cpu)
        __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

// The first chunk's maps live in start-up memory; give them heap copies
// once the slab allocator works.
extern "C" void __init percpu_init_late(void)
{
    pcpu_chunk* target_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk, nullptr};
    const size_t size = PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(int);
    static_assert(PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(int) <= PAGE_SIZE);

    // The list ends at the first null, so without a reserved chunk only the first one is handled.
    for (int i = 0; target_chunks[i]; i++) {
        pcpu_chunk* chunk = target_chunks[i];
        int* map = (int*)pcpu_mem_zalloc(size);
        BUG_ON(!map);

        unsigned long flags;
        spin_lock_irqsave(&pcpu_lock, flags);
        // Copied under the lock so that no area changes between the copy and the switch. The
        // capacity stays the same, and the new map can later be released by pcpu_extend_area_map,
        // which the static one could not.
        memcpy(map, chunk->area_map, size);
        chunk->area_map = map;
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
}

// Only the built-in first-chunk allocator exists; a choice is reported and
// ignored.
static int __init percpu_alloc_setup(char* str)
{
    if (!str)
        return -EINVAL;
    (void)pcpu_fc_names;
    (void)pcpu_chosen_fc;
    printk(KERN_WARNING "PERCPU: unknown allocator %s specified\n", str);
    return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

EXPORT_SYMBOL(pcpu_base_addr);
