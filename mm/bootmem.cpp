// The boot-time page bitmap allocator.  Every frame of a record is reserved
// until the platform frees the usable memory; allocations are byte-granular
// and may share a page with the previous one.  At the end of start-up every
// free frame is handed to the buddy lists in one sweep.
#include <drelm/bootmem.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/memblock.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/export.h>

extern "C" {
bootmem_node bootmem_node_data[1] __initdata;
int bootmem_debug __initdata;
unsigned long min_low_pfn;
unsigned long max_low_pfn;
unsigned long max_pfn;
unsigned long totalram_pages;
}

static list_head bdata_list __initdata = LIST_HEAD_INIT(bdata_list);

#define bdebug(fmt, ...)                                                      \
    do {                                                                      \
        if (unlikely(bootmem_debug))                                          \
            printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__);    \
    } while (0)

// Once the slab allocator runs, a late boot allocation is served from it
// (zero-filled) with a one-time warning per entry point.
#define BOOTMEM_FALLBACK_TO_SLAB(size)                                        \
    do {                                                                      \
        if (WARN_ON_ONCE(slab_is_available()))                                \
            return kmalloc(size, GFP_ZEROED);                                 \
    } while (0)

static inline ptrdiff_t node_index(bootmem_node* bdata) { return bdata - bootmem_node_data; }

static unsigned long __init bootmap_bytes(unsigned long pages)
{
    unsigned long bytes = DIV_ROUND_UP(pages, 8);
    return ALIGN(bytes, sizeof(long));
}

extern "C" unsigned long __init bootmem_bootmap_pages(unsigned long pages)
{
    return PAGE_ALIGN(bootmap_bytes(pages)) >> PAGE_SHIFT;
}

// The record list stays sorted by first frame.
static void __init link_bootmem(bootmem_node* bdata)
{
    for (bootmem_node* ent : list_entries(&bdata_list, &bootmem_node::link)) {
        if (bdata->min_pfn < ent->min_pfn) {
            list_add_tail(&bdata->link, &ent->link);
            return;
        }
    }
    list_add_tail(&bdata->link, &bdata_list);
}

static unsigned long __init init_bootmem_core(bootmem_node* bdata, unsigned long mapstart,
                                              unsigned long start, unsigned long end)
{
    mminit_validate_memmodel_limits(&start, &end);
    bdata->bitmap = (unsigned long*)__va(PFN_PHYS(mapstart));
    bdata->min_pfn = start;
    bdata->end_pfn = end;
    link_bootmem(bdata);

    // Everything is reserved until the platform frees what is usable.
    unsigned long mapsize = bootmap_bytes(end - start);
    memset(bdata->bitmap, 0xff, mapsize);

    bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", node_index(bdata), start,
           mapstart, end, mapsize);
    return mapsize;
}

extern "C" unsigned long __init init_bootmem_node(struct pgdat* pgdat, unsigned long freepfn,
                                                  unsigned long startpfn, unsigned long endpfn)
{
    return init_bootmem_core(pgdat->boot_data, freepfn, startpfn, endpfn);
}

extern "C" unsigned long __init init_bootmem(unsigned long start, unsigned long pages)
{
    max_low_pfn = pages;
    min_low_pfn = start;
    return init_bootmem_core(NODE_DATA(0)->boot_data, start, 0, pages);
}

// Hands one block to the page allocator.
extern "C" void __free_pages_bootmem(page* page, unsigned int order)
{
    unsigned int nr_pages = 1u << order;
    struct page* p = page;
    for (unsigned int i = 0; i < nr_pages; i++, p++) {
        __ClearPageReserved(p);
        set_page_count(p, 0);
    }
    page_zone(page)->managed += nr_pages;
    set_page_count(page, 1);
    __free_pages(page, order);
}

static unsigned long __init free_all_bootmem_core(bootmem_node* bdata)
{
    if (!bdata->bitmap)
        return 0;

    unsigned long* map = bdata->bitmap;
    unsigned long start = bdata->min_pfn;
    unsigned long end = bdata->end_pfn;
    unsigned long count = 0;

    bdebug("nid=%td start=%lx end=%lx\n", node_index(bdata), start, end);

    while (start < end) {
        unsigned long idx = start - bdata->min_pfn;
        unsigned long shift = idx & (BITS_PER_LONG - 1);
        // Free frames as set bits, 32 at a time from the current frame.
        unsigned long vec = ~map[idx / BITS_PER_LONG];
        if (shift) {
            vec >>= shift;
            if (end - start >= BITS_PER_LONG)
                vec |= ~map[idx / BITS_PER_LONG + 1] << (BITS_PER_LONG - shift);
        }

        if (IS_ALIGNED(start, BITS_PER_LONG) && vec == ~0ul) {
            __free_pages_bootmem(pfn_to_page(start), 5);
            count += BITS_PER_LONG;
            start += BITS_PER_LONG;
        } else {
            unsigned long cur = start;
            start = ALIGN(start + 1, BITS_PER_LONG);
            while (vec && cur != start) {
                if (vec & 1) {
                    __free_pages_bootmem(pfn_to_page(cur), 0);
                    count++;
                }
                vec >>= 1;
                ++cur;
            }
        }
    }

    // The bitmap itself goes last.
    page* page = virt_to_page(bdata->bitmap);
    unsigned long pages = bootmem_bootmap_pages(bdata->end_pfn - bdata->min_pfn);
    count += pages;
    while (pages--)
        __free_pages_bootmem(page++, 0);

    bdebug("nid=%td released=%lx\n", node_index(bdata), count);
    return count;
}

static void __init reset_node_managed_pages(struct pgdat* pgdat)
{
    for (struct zone* z = pgdat->zones; z < pgdat->zones + MAX_NR_ZONES; z++)
        z->managed = 0;
}

extern "C" unsigned long __init free_all_bootmem_node(struct pgdat* pgdat)
{
    reset_node_managed_pages(pgdat);
    return free_all_bootmem_core(pgdat->boot_data);
}

extern "C" unsigned long __init free_all_bootmem(void)
{
    struct pgdat* pgdat;
    unsigned long total_pages = 0;

    for_each_online_pgdat(pgdat)
        reset_node_managed_pages(pgdat);
    for (bootmem_node* bdata : list_entries(&bdata_list, &bootmem_node::link))
        total_pages += free_all_bootmem_core(bdata);
    return total_pages;
}

// After the hand-over: whole pages of a range go straight to the page
// allocator.
extern "C" void free_bootmem_late(unsigned long physaddr, unsigned long size)
{
    unsigned long cursor = PFN_UP(physaddr);
    unsigned long end = PFN_DOWN(physaddr + size);
    for (; cursor < end; cursor++) {
        __free_pages_bootmem(pfn_to_page(cursor), 0);
        totalram_pages++;
    }
}

static void __init __free(bootmem_node* bdata, unsigned long sidx, unsigned long eidx)
{
    bdebug("nid=%td start=%lx end=%lx\n", node_index(bdata), sidx + bdata->min_pfn,
           eidx + bdata->min_pfn);

    if (bdata->hint > sidx)
        bdata->hint = sidx;
    for (unsigned long idx = sidx; idx < eidx; idx++)
        if (!test_and_clear_bit(idx, bdata->bitmap))
            BUG();  // freeing a free frame
}

static int __init __reserve(bootmem_node* bdata, unsigned long sidx, unsigned long eidx,
                            int flags)
{
    bool exclusive = flags & BOOTMEM_EXCLUSIVE;

    bdebug("nid=%td start=%lx end=%lx flags=%x\n", node_index(bdata), sidx + bdata->min_pfn,
           eidx + bdata->min_pfn, flags);

    for (unsigned long idx = sidx; idx < eidx; idx++) {
        if (test_and_set_bit(idx, bdata->bitmap)) {
            if (exclusive) {
                __free(bdata, sidx, idx);
                return -EBUSY;
            }
            bdebug("silent double reserve of PFN %lx\n", idx + bdata->min_pfn);
        }
    }
    return 0;
}

static int __init mark_bootmem_node(bootmem_node* bdata, unsigned long start, unsigned long end,
                                    int reserve, int flags)
{
    bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", node_index(bdata), start, end,
           reserve, flags);

    BUG_ON(start < bdata->min_pfn);
    BUG_ON(end > bdata->end_pfn);

    unsigned long sidx = start - bdata->min_pfn;
    unsigned long eidx = end - bdata->min_pfn;
    if (reserve)
        return __reserve(bdata, sidx, eidx, flags);
    __free(bdata, sidx, eidx);
    return 0;
}

// Marks frames across records.  An empty range marks nothing, also where it
// sits on the boundary of the last record.
static int __init mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags)
{
    if (start >= end)
        return 0;

    unsigned long pos = start;
    for (bootmem_node* bdata : list_entries(&bdata_list, &bootmem_node::link)) {
        if (pos < bdata->min_pfn || pos >= bdata->end_pfn) {
            BUG_ON(pos != start);
            continue;
        }

        unsigned long max = min(bdata->end_pfn, end);
        int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
        if (reserve && err) {
            mark_bootmem(start, pos, 0, 0);
            return err;
        }
        if (max == end)
            return 0;
        pos = bdata->end_pfn;
    }
    BUG();
}

extern "C" void __init free_bootmem_node(struct pgdat* pgdat, unsigned long physaddr,
                                         unsigned long size)
{
    unsigned long start = PFN_UP(physaddr);
    unsigned long end = PFN_DOWN(physaddr + size);
    if (start < end)
        mark_bootmem_node(pgdat->boot_data, start, end, 0, 0);
}

extern "C" void __init free_bootmem(unsigned long physaddr, unsigned long size)
{
    mark_bootmem(PFN_UP(physaddr), PFN_DOWN(physaddr + size), 0, 0);
}

extern "C" int __init reserve_bootmem_node(struct pgdat* pgdat, unsigned long physaddr,
                                           unsigned long size, int flags)
{
    unsigned long start = PFN_DOWN(physaddr);
    unsigned long end = PFN_UP(physaddr + size);
    return mark_bootmem_node(pgdat->boot_data, start, end, 1, flags);
}

extern "C" int __init reserve_bootmem(unsigned long addr, unsigned long size, int flags)
{
    return mark_bootmem(PFN_DOWN(addr), PFN_UP(addr + size), 1, flags);
}

extern "C" void __init free_bootmem_with_active_regions(int nid, unsigned long max_low)
{
    unsigned long start_pfn, end_pfn;
    int i;
    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        start_pfn = min(start_pfn, max_low);
        end_pfn = min(end_pfn, max_low);
        if (start_pfn < end_pfn)
            free_bootmem_node(NODE_DATA(0), PFN_PHYS(start_pfn), (end_pfn - start_pfn) << PAGE_SHIFT);
    }
}

// Alignment is of the absolute frame number or address, not of the offset
// within the record.
static unsigned long __init align_idx(bootmem_node* bdata, unsigned long idx, unsigned long step)
{
    unsigned long base = bdata->min_pfn;
    return ALIGN(base + idx, step) - base;
}

static unsigned long __init align_off(bootmem_node* bdata, unsigned long off, unsigned long align)
{
    unsigned long base = PFN_PHYS(bdata->min_pfn);
    return ALIGN(base + off, align) - base;
}

static void* __init alloc_bootmem_bdata(bootmem_node* bdata, unsigned long size,
                                        unsigned long align, unsigned long goal,
                                        unsigned long limit)
{
    bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", node_index(bdata),
           size, PAGE_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);

    BUG_ON(!size);
    BUG_ON(align & (align - 1));
    BUG_ON(limit && goal + size > limit);

    if (!bdata->bitmap)
        return nullptr;

    unsigned long min = bdata->min_pfn;
    unsigned long max = bdata->end_pfn;

    goal >>= PAGE_SHIFT;
    limit >>= PAGE_SHIFT;
    if (limit && max > limit)
        max = limit;
    if (max <= min)
        return nullptr;

    unsigned long step = ::max(align >> PAGE_SHIFT, 1ul);
    unsigned long start;
    if (goal && min < goal && goal < max)
        start = ALIGN(goal, step);
    else
        start = ALIGN(min, step);

    unsigned long sidx = start - bdata->min_pfn;
    unsigned long midx = max - bdata->min_pfn;
    unsigned long fallback = 0;

    // Continue above the last allocation first and come back to the start
    // later.
    if (bdata->hint > sidx) {
        fallback = sidx + 1;
        sidx = align_idx(bdata, bdata->hint, step);
    }

    for (;;) {
    find_block:
        sidx = find_next_zero_bit(bdata->bitmap, midx, sidx);
        sidx = align_idx(bdata, sidx, step);
        unsigned long eidx = sidx + PFN_UP(size);

        if (sidx >= midx || eidx > midx) {
            if (fallback) {
                sidx = align_idx(bdata, fallback - 1, step);
                fallback = 0;
                continue;
            }
            return nullptr;
        }

        for (unsigned long i = sidx; i < eidx; i++) {
            if (test_bit(i, bdata->bitmap)) {
                sidx = align_idx(bdata, i, step);
                if (sidx == i)
                    sidx += step;
                goto find_block;
            }
        }

        // Share the partly used page of the previous allocation when it is
        // the page just below.
        unsigned long start_off;
        if ((bdata->last_end & (PAGE_SIZE - 1)) && PFN_DOWN(bdata->last_end) + 1 == sidx)
            start_off = align_off(bdata, bdata->last_end, align);
        else
            start_off = PFN_PHYS(sidx);

        int merge = PFN_DOWN(start_off) < sidx;
        unsigned long end_off = start_off + size;

        bdata->last_end = end_off;
        bdata->hint = PFN_UP(end_off);

        if (__reserve(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE))
            BUG();

        void* region = __va(PFN_PHYS(bdata->min_pfn) + start_off);
        memset(region, 0, size);
        return region;
    }
}

static void* __init alloc_bootmem_core(unsigned long size, unsigned long align,
                                       unsigned long goal, unsigned long limit)
{
    for (bootmem_node* bdata : list_entries(&bdata_list, &bootmem_node::link)) {
        if (goal && bdata->end_pfn <= PFN_DOWN(goal))
            continue;
        if (limit && bdata->min_pfn >= PFN_DOWN(limit))
            break;
        void* region = alloc_bootmem_bdata(bdata, size, align, goal, limit);
        if (region)
            return region;
    }
    return nullptr;
}

static void* __init ___alloc_bootmem_nopanic(unsigned long size, unsigned long align,
                                             unsigned long goal, unsigned long limit)
{
    for (;;) {
        void* ptr = alloc_bootmem_core(size, align, goal, limit);
        if (ptr)
            return ptr;
        if (!goal)
            return nullptr;
        goal = 0;
    }
}

static void __init __noreturn bootmem_out_of_memory(unsigned long size)
{
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
    panic("Out of memory");
}

static void* __init ___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal,
                                     unsigned long limit)
{
    void* mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
    if (mem)
        return mem;
    bootmem_out_of_memory(size);
}

constexpr unsigned long ARCH_LOW_ADDRESS_LIMIT = 0xffffffff;

extern "C" void* __init __alloc_bootmem_nopanic(unsigned long size, unsigned long align,
                                                unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return ___alloc_bootmem_nopanic(size, align, goal, 0);
}

extern "C" void* __init __alloc_bootmem(unsigned long size, unsigned long align,
                                        unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return ___alloc_bootmem(size, align, goal, 0);
}

extern "C" void* __init __alloc_bootmem_low(unsigned long size, unsigned long align,
                                            unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return ___alloc_bootmem(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

extern "C" void* __init __alloc_bootmem_low_nopanic(unsigned long size, unsigned long align,
                                                    unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return ___alloc_bootmem_nopanic(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

// The node's own record first, then every record, then both without goal.
static void* __init alloc_bootmem_node_search(struct pgdat* pgdat, unsigned long size,
                                              unsigned long align, unsigned long goal,
                                              unsigned long limit)
{
    for (;;) {
        if (limit && goal + size > limit)
            limit = 0;
        void* ptr = alloc_bootmem_bdata(pgdat->boot_data, size, align, goal, limit);
        if (ptr)
            return ptr;
        ptr = alloc_bootmem_core(size, align, goal, limit);
        if (ptr)
            return ptr;
        if (!goal)
            return nullptr;
        goal = 0;
    }
}

extern "C" void* __init ___alloc_bootmem_node_nopanic(struct pgdat* pgdat, unsigned long size,
                                                      unsigned long align, unsigned long goal,
                                                      unsigned long limit)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return alloc_bootmem_node_search(pgdat, size, align, goal, limit);
}

extern "C" void* __init __alloc_bootmem_node_nopanic(struct pgdat* pgdat, unsigned long size,
                                                     unsigned long align, unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return alloc_bootmem_node_search(pgdat, size, align, goal, 0);
}

extern "C" void* __init ___alloc_bootmem_node(struct pgdat* pgdat, unsigned long size,
                                              unsigned long align, unsigned long goal,
                                              unsigned long limit)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    void* ptr = alloc_bootmem_node_search(pgdat, size, align, goal, limit);
    if (ptr)
        return ptr;
    bootmem_out_of_memory(size);
}

extern "C" void* __init __alloc_bootmem_node(struct pgdat* pgdat, unsigned long size,
                                             unsigned long align, unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

extern "C" void* __init __alloc_bootmem_node_high(struct pgdat* pgdat, unsigned long size,
                                                  unsigned long align, unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    // A node reaching above 4 GB tries its own record without goal first.
    if (pgdat->boot_data->end_pfn > 0x100000) {
        void* ptr = alloc_bootmem_bdata(pgdat->boot_data, size, align, 0, 0);
        if (ptr)
            return ptr;
    }
    return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

extern "C" void* __init __alloc_bootmem_low_node(struct pgdat* pgdat, unsigned long size,
                                                 unsigned long align, unsigned long goal)
{
    BOOTMEM_FALLBACK_TO_SLAB(size);
    return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

static int __init bootmem_debug_setup(char*)
{
    bootmem_debug = 1;
    return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

EXPORT_SYMBOL(totalram_pages);
