// Two special users of the kernel virtual range.  Short mappings of up to
// 32 pages come from 4 MB blocks owned by the CPU that made them, so that
// unmapping needs neither the global range lock nor a flush each time;
// and the per-CPU allocator gets its chunk ranges, placed at fixed
// distances from each other, searched downward from the top.
#include <drelm/bitmap.h>
#include <drelm/cpumask.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/percpu.h>
#include <drelm/radix-tree.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/cacheflush.h>
#include "vmalloc_internal.h"

constexpr unsigned long VMAP_BBMAP_BITS = 1024;  // pages per block
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
constexpr unsigned long VMAP_MAX_ALLOC = 32;      // largest block allocation, in pages

struct vmap_block_queue {
    spinlock_t lock;
    list_head free_blocks;  // blocks with free pages
};

struct vmap_block {
    spinlock_t lock;
    vmap_area* area;
    vmap_block_queue* queue;
    unsigned long free_pages;   // never handed out
    unsigned long dirty_pages;  // handed out and given back, not yet flushed
    unsigned long alloc_map[BITS_TO_LONGS(VMAP_BBMAP_BITS)];
    unsigned long dirty_map[BITS_TO_LONGS(VMAP_BBMAP_BITS)];
    list_head free_link;
    rcu_head rcu;
    list_head purge_link;
};

static DEFINE_PER_CPU(vmap_block_queue, vmap_block_queues);

static DEFINE_SPINLOCK(vmap_block_tree_lock);
static RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

static unsigned long addr_to_vb_idx(unsigned long addr)
{
    addr -= VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1);
    return addr / VMAP_BLOCK_SIZE;
}

void vmap_block_queues_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        vmap_block_queue* vbq = &per_cpu(vmap_block_queues, cpu);
        spin_lock_init(&vbq->lock);
        INIT_LIST_HEAD(&vbq->free_blocks);
    }
}

static vmap_block* new_vmap_block(gfp_t gfp_mask)
{
    vmap_block* vb = (vmap_block*)kmalloc(sizeof(vmap_block), gfp_mask & 0x13ef0);
    if (unlikely(!vb))
        return (vmap_block*)ERR_PTR(-ENOMEM);

    vmap_area* va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END,
                                    NUMA_NO_NODE, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        return (vmap_block*)va;
    }

    int err = radix_tree_preload(gfp_mask);
    if (unlikely(err)) {
        kfree(vb);
        spin_lock(&vmap_area_lock);
        __free_vmap_area(va);
        spin_unlock(&vmap_area_lock);
        return (vmap_block*)ERR_PTR(err);
    }

    spin_lock_init(&vb->lock);
    vb->area = va;
    vb->free_pages = VMAP_BBMAP_BITS;
    vb->dirty_pages = 0;
    bitmap_zero(vb->alloc_map, VMAP_BBMAP_BITS);
    bitmap_zero(vb->dirty_map, VMAP_BBMAP_BITS);
    INIT_LIST_HEAD(&vb->free_link);

    unsigned long vb_idx = addr_to_vb_idx(va->range_start);
    spin_lock(&vmap_block_tree_lock);
    err = radix_tree_insert(&vmap_block_tree, vb_idx, vb);
    spin_unlock(&vmap_block_tree_lock);
    BUG_ON(err);
    radix_tree_preload_end();

    vmap_block_queue* vbq = this_cpu_ptr(&vmap_block_queues);
    vb->queue = vbq;
    spin_lock_guard g(&vbq->lock);
    list_add_rcu(&vb->free_link, &vbq->free_blocks);
    return vb;
}

static void free_vb_rcu(rcu_head* head) { kfree(container_of(head, vmap_block, rcu)); }

static void free_vmap_block(vmap_block* vb)
{
    unsigned long vb_idx = addr_to_vb_idx(vb->area->range_start);
    spin_lock(&vmap_block_tree_lock);
    vmap_block* tmp = (vmap_block*)radix_tree_delete(&vmap_block_tree, vb_idx);
    spin_unlock(&vmap_block_tree_lock);
    BUG_ON(tmp != vb);

    free_vmap_area_noflush(vb->area);
    call_rcu_sched(&vb->rcu, free_vb_rcu);
}

// Releases the blocks of a CPU whose free pages are only fragments: nothing
// in use, some pages dirty.
static void purge_fragmented_blocks(int cpu)
{
    LIST_HEAD(purge);
    vmap_block_queue* vbq = &per_cpu(vmap_block_queues, cpu);

    rcu_read_lock();
    vmap_block* vb;
    list_for_each_entry_rcu(vb, &vbq->free_blocks, free_link) {
        if (!(vb->free_pages + vb->dirty_pages == VMAP_BBMAP_BITS &&
              vb->dirty_pages != VMAP_BBMAP_BITS))
            continue;

        spin_lock(&vb->lock);
        if (vb->free_pages + vb->dirty_pages == VMAP_BBMAP_BITS &&
            vb->dirty_pages != VMAP_BBMAP_BITS) {
            vb->free_pages = 0;  // prevent further allocs after releasing lock
            vb->dirty_pages = VMAP_BBMAP_BITS;
            bitmap_fill(vb->alloc_map, VMAP_BBMAP_BITS);
            bitmap_fill(vb->dirty_map, VMAP_BBMAP_BITS);
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_link);
            spin_unlock(&vbq->lock);
            spin_unlock(&vb->lock);
            list_add_tail(&vb->purge_link, &purge);
        } else {
            spin_unlock(&vb->lock);
        }
    }
    rcu_read_unlock();

    for (vmap_block* b : list_entries(&purge, &vmap_block::purge_link)) {
        list_del(&b->purge_link);
        free_vmap_block(b);
    }
}

void purge_fragmented_blocks_allcpus(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        purge_fragmented_blocks(cpu);
}

static void* vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    unsigned long addr = 0;
    unsigned int order;
    bool purge;

    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    if (WARN_ON(size == 0))
        return nullptr;
    order = get_order(size);

again:
    purge = false;
    rcu_read_lock();
    vmap_block_queue* vbq = this_cpu_ptr(&vmap_block_queues);
    vmap_block* vb;
    list_for_each_entry_rcu(vb, &vbq->free_blocks, free_link) {
        spin_lock(&vb->lock);
        if (vb->free_pages < (1ul << order)) {
            spin_unlock(&vb->lock);
            continue;
        }

        int i = bitmap_find_free_region(vb->alloc_map, VMAP_BBMAP_BITS, order);
        if (i < 0) {
            // Fragmented with nothing in use: worth purging.
            if (vb->free_pages + vb->dirty_pages == VMAP_BBMAP_BITS)
                purge = true;
            spin_unlock(&vb->lock);
            continue;
        }

        addr = vb->area->range_start + ((unsigned long)i << PAGE_SHIFT);
        vb->free_pages -= 1ul << order;
        if (vb->free_pages == 0) {
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_link);
            spin_unlock(&vbq->lock);
        }
        spin_unlock(&vb->lock);
        break;
    }

    if (purge)
        purge_fragmented_blocks(smp_processor_id());
    rcu_read_unlock();

    if (!addr) {
        vb = new_vmap_block(gfp_mask);
        if (IS_ERR(vb))
            return vb;
        goto again;
    }
    return (void*)addr;
}

static void vb_free(const void* addr, unsigned long size)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);

    flush_cache_vunmap((unsigned long)addr, (unsigned long)addr + size);

    unsigned int order = get_order(size);
    unsigned long offset = (unsigned long)addr & (VMAP_BLOCK_SIZE - 1);
    unsigned long vb_idx = addr_to_vb_idx((unsigned long)addr);

    rcu_read_lock();
    vmap_block* vb = (vmap_block*)radix_tree_lookup(&vmap_block_tree, vb_idx);
    rcu_read_unlock();
    BUG_ON(!vb);

    vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

    spin_lock(&vb->lock);
    BUG_ON(bitmap_allocate_region(vb->dirty_map, offset >> PAGE_SHIFT, order));
    vb->dirty_pages += 1ul << order;
    if (vb->dirty_pages == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free_pages);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

extern "C" void vm_unmap_aliases(void)
{
    unsigned long start = ~0ul, end = 0;
    int flush = 0;
    int cpu;

    if (unlikely(!vmap_initialized))
        return;

    for_each_possible_cpu(cpu) {
        vmap_block_queue* vbq = &per_cpu(vmap_block_queues, cpu);
        rcu_read_lock();
        vmap_block* vb;
        list_for_each_entry_rcu(vb, &vbq->free_blocks, free_link) {
            spin_lock(&vb->lock);
            unsigned long i = find_first_bit(vb->dirty_map, VMAP_BBMAP_BITS);
            while (i < VMAP_BBMAP_BITS) {
                unsigned long j = find_next_zero_bit(vb->dirty_map, VMAP_BBMAP_BITS, i);
                unsigned long s = vb->area->range_start + (i << PAGE_SHIFT);
                unsigned long e = vb->area->range_start + (j << PAGE_SHIFT);
                flush = 1;
                if (s < start)
                    start = s;
                if (e > end)
                    end = e;
                i = find_next_bit(vb->dirty_map, VMAP_BBMAP_BITS, j);
            }
            spin_unlock(&vb->lock);
        }
        rcu_read_unlock();
    }
    __purge_vmap_area_lazy(&start, &end, 1, flush);
}

extern "C" void vm_unmap_ram(const void* mem, unsigned int count)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr = (unsigned long)mem;

    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(addr & (PAGE_SIZE - 1));

    if (likely(count <= VMAP_MAX_ALLOC)) {
        vb_free(mem, size);
        return;
    }

    vmap_area* va = find_vmap_area(addr);
    BUG_ON(!va);
    free_unmap_vmap_area(va);
}

extern "C" void* vm_map_ram(page** pages, unsigned int count, int node, pgprot_t prot)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    void* mem;

    if (likely(count <= VMAP_MAX_ALLOC)) {
        mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR(mem) || !mem)
            return nullptr;
        addr = (unsigned long)mem;
    } else {
        vmap_area* va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node,
                                        GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->range_start;
        mem = (void*)addr;
    }

    int err = vmap_page_range_noflush(addr, addr + size, prot, pages);
    flush_cache_vmap(addr, addr + size);
    if (err < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}

// Per-CPU chunk areas.

// The lowest range ending above end, or the last one below it (prev).
static bool pvm_find_next_prev(unsigned long end, vmap_area** pnext, vmap_area** pprev)
{
    rb_node* n = vmap_area_root.rb_node;
    vmap_area* va = nullptr;

    while (n) {
        va = rb_entry(n, vmap_area, tree_link);
        if (end < va->range_end)
            n = n->rb_left;
        else if (end > va->range_end)
            n = n->rb_right;
        else
            break;
    }
    if (!va)
        return false;

    if (va->range_end > end) {
        *pnext = va;
        *pprev = list_entry(va->list_link.prev, vmap_area, list_link);
    } else {
        *pprev = va;
        *pnext = list_entry(va->list_link.next, vmap_area, list_link);
    }
    return true;
}

// The highest base at which the area ending at end fits below next and
// above prev, moving both down as needed.
static unsigned long pvm_determine_end(vmap_area** pnext, vmap_area** pprev, unsigned long align)
{
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    unsigned long addr;

    if (&(*pnext)->list_link != &vmap_area_list)
        addr = min((*pnext)->range_start & ~(align - 1), vmalloc_end);
    else
        addr = vmalloc_end;

    while (&(*pprev)->list_link != &vmap_area_list && (*pprev)->range_end > addr) {
        *pnext = *pprev;
        *pprev = list_entry((*pnext)->list_link.prev, vmap_area, list_link);
    }
    return addr;
}

extern "C" vm_area** pcpu_get_vm_areas(const unsigned long* offsets, const size_t* sizes,
                                       int nr_vms, size_t align)
{
    const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    vmap_area** vas;
    vmap_area *prev, *next;
    vm_area** vms;
    int area, area2, last_area, term_area;
    unsigned long base, start, end, last_end;
    bool purged = false;

    BUG_ON(align & ~PAGE_MASK || (align & (align - 1)));

    last_area = 0;
    for (area = 0; area < nr_vms; area++) {
        start = offsets[area];
        end = start + sizes[area];

        BUG_ON(!IS_ALIGNED(offsets[area], align));
        BUG_ON(!IS_ALIGNED(sizes[area], align));

        if (start > offsets[last_area])
            last_area = area;

        for (area2 = 0; area2 < nr_vms; area2++) {
            unsigned long start2 = offsets[area2];
            unsigned long end2 = start2 + sizes[area2];
            if (area2 == area)
                continue;
            BUG_ON(start2 >= start && start2 < end);
            BUG_ON(end2 <= end && end2 > start);
        }
    }
    last_end = offsets[last_area] + sizes[last_area];

    if (vmalloc_end - vmalloc_start < last_end) {
        WARN_ON(true);
        return nullptr;
    }

    vms = (vm_area**)kzalloc(sizeof(vms[0]) * nr_vms, GFP_KERNEL);
    vas = (vmap_area**)kzalloc(sizeof(vas[0]) * nr_vms, GFP_KERNEL);
    if (!vas || !vms)
        goto err_free2;

    for (area = 0; area < nr_vms; area++) {
        vas[area] = (vmap_area*)kzalloc(sizeof(vmap_area), GFP_KERNEL);
        vms[area] = (vm_area*)kzalloc(sizeof(vm_area), GFP_KERNEL);
        if (!vas[area] || !vms[area])
            goto err_free;
    }

retry:
    spin_lock(&vmap_area_lock);

    // Start with the last area, searching down from the per-CPU hole.
    area = term_area = last_area;
    start = offsets[area];
    end = start + sizes[area];

    if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
        base = vmalloc_end - last_end;
        goto found;
    }
    base = pvm_determine_end(&next, &prev, align) - end;

    for (;;) {
        BUG_ON(&next->list_link != &vmap_area_list && next->range_end <= base + end);
        BUG_ON(&prev->list_link != &vmap_area_list && prev->range_end > base + end);

        // Out of room below: purge once and try again.
        if (base + last_end < vmalloc_start + last_end) {
            spin_unlock(&vmap_area_lock);
            if (!purged) {
                purge_vmap_area_lazy();
                purged = true;
                goto retry;
            }
            goto err_free;
        }

        // This area overlaps next: move the base below next.
        if (&next->list_link != &vmap_area_list && next->range_start < base + end) {
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }

        // This area overlaps prev: move next down to prev.
        if (&prev->list_link != &vmap_area_list && prev->range_end > base + start) {
            next = prev;
            prev = list_entry(next->list_link.prev, vmap_area, list_link);
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }

        // This area fits; the next one wraps around cyclically.
        area = (area + nr_vms - 1) % nr_vms;
        if (area == term_area)
            break;
        start = offsets[area];
        end = start + sizes[area];
        pvm_find_next_prev(base + end, &next, &prev);
    }
found:
    for (area = 0; area < nr_vms; area++) {
        vmap_area* va = vas[area];
        va->range_start = base + offsets[area];
        va->range_end = va->range_start + sizes[area];
        __insert_vmap_area(va);
    }

    vmap_area_pcpu_hole = base + offsets[last_area];
    spin_unlock(&vmap_area_lock);

    for (area = 0; area < nr_vms; area++) {
        setup_vmalloc_vm(vms[area], vas[area], VMAREA_VMALLOC | VMAREA_UNLISTED,
                         (const void*)pcpu_get_vm_areas);
        insert_vmalloc_vmlist(vms[area]);
    }
    kfree(vas);
    return vms;

err_free:
    for (area = 0; area < nr_vms; area++) {
        kfree(vas[area]);
        kfree(vms[area]);
    }
err_free2:
    kfree(vas);
    kfree(vms);
    return nullptr;
}

extern "C" void pcpu_free_vm_areas(vm_area** vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++) {
        vm_area* removed = remove_vm_area(vms[i]->addr);
        BUG_ON(removed != vms[i]);
        kfree(vms[i]);
    }
    kfree(vms);
}
