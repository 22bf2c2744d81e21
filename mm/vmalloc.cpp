// The kernel's own virtual range, 0xe0000000 to 0xfffcd000, handed out in
// page-granular areas: allocated ranges in a tree and an address-ordered
// list, freed lazily so that one translation-buffer flush serves many; the
// areas on vmlist; and vmalloc, vmap and the area interfaces built on them.
#include <drelm/cpumask.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/preempt.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <asm/cacheflush.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include "vmalloc_internal.h"

extern "C" {
DEFINE_SPINLOCK(vmap_area_lock);
DEFINE_RWLOCK(vmlist_lock);
vm_area* vmlist;
unsigned long vmap_area_pcpu_hole = VMALLOC_END;
rb_root vmap_area_root = RB_ROOT;
bool vmap_initialized;
}

LIST_HEAD(vmap_area_list);
static rb_node* free_vmap_cache;
static unsigned long cached_hole_size;
static unsigned long cached_vstart;
static unsigned long cached_align;
static atomic_t vmap_lazy_nr;
static DEFINE_SPINLOCK(purge_lock);

constexpr int IOREMAP_MAX_ORDER = 19;        // ioremap areas align to at most 512 KB
constexpr unsigned long SHMLBA = 0x40000;    // user-mappable areas: the cache colour span
constexpr gfp_t GFP_RECLAIM_MASK = 0x13ef0;  // the reclaim bits of a mask

static inline unsigned long kernel_pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}

// Kernel page tables.

static void vunmap_pte_range(pmd_t* pmd, unsigned long addr, unsigned long end)
{
    pte_t* pte = pte_offset_kernel(pmd, addr);
    do {
        pte_t ptent = ptep_get_and_clear(nullptr, addr, pte);
        WARN_ON(!pte_none(ptent) && !pte_present(ptent));
    } while (pte++, addr += PAGE_SIZE, addr != end);
}

void vunmap_page_range(unsigned long addr, unsigned long end)
{
    BUG_ON(addr >= end);
    pgd_t* pgd = pgd_offset_k(addr);
    do {
        unsigned long next = kernel_pgd_addr_end(addr, end);
        pmd_t* pmd = pmd_offset(pud_offset(pgd, addr), addr);
        if (pmd_none(*pmd))
            continue;
        if (unlikely(pmd_bad(*pmd))) {
            pmd_clear(pmd);
            continue;
        }
        vunmap_pte_range(pmd, addr, next);
    } while (pgd++, addr = kernel_pgd_addr_end(addr, end), addr != end);
}

static int vmap_pte_range(pmd_t* pmd, unsigned long addr, unsigned long end, pgprot_t prot,
                          page** pages, int* nr)
{
    if (unlikely(pmd_none(*pmd)) && __pte_alloc_kernel(pmd, addr))
        return -ENOMEM;
    pte_t* pte = pte_offset_kernel(pmd, addr);
    do {
        page* page = pages[*nr];
        if (WARN_ON(!pte_none(*pte)))
            return -ENOMEM;
        if (WARN_ON(!page))
            return -ENOMEM;
        set_pte_at(nullptr, addr, pte, mk_pte(page, prot));
        (*nr)++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    return 0;
}

// Maps pages over [start, end); returns the number mapped or an error.
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, page** pages)
{
    unsigned long addr = start;
    int nr = 0;

    BUG_ON(addr >= end);
    pgd_t* pgd = pgd_offset_k(addr);
    do {
        unsigned long next = kernel_pgd_addr_end(addr, end);
        pmd_t* pmd = pmd_offset(pud_offset(pgd, addr), addr);
        int err = vmap_pte_range(pmd, addr, next, prot, pages, &nr);
        if (err)
            return err;
        addr = next;
    } while (pgd++, addr != end);
    return nr;
}

static int vmap_page_range(unsigned long start, unsigned long end, pgprot_t prot, page** pages)
{
    int ret = vmap_page_range_noflush(start, end, prot, pages);
    flush_cache_vmap(start, end);
    return ret;
}

extern "C" bool is_vmalloc_or_module_addr(const void* x) { return is_vmalloc_addr(x); }

extern "C" page* vmalloc_to_page(const void* vmalloc_addr)
{
    unsigned long addr = (unsigned long)vmalloc_addr;
    pgd_t* pgd = pgd_offset_k(addr);
    pmd_t* pmd = pmd_offset(pud_offset(pgd, addr), addr);
    if (pmd_none(*pmd))
        return nullptr;
    pte_t pte = *pte_offset_kernel(pmd, addr);
    return pte_present(pte) ? pte_page(pte) : nullptr;
}

extern "C" unsigned long vmalloc_to_pfn(const void* vmalloc_addr)
{
    return page_to_pfn(vmalloc_to_page(vmalloc_addr));
}

extern "C" int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
                                        page** pages)
{
    return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

extern "C" void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
    vunmap_page_range(addr, addr + size);
}

extern "C" void unmap_kernel_range(unsigned long addr, unsigned long size)
{
    unsigned long end = addr + size;
    flush_cache_vunmap(addr, end);
    vunmap_page_range(addr, end);
    flush_tlb_kernel_range(addr, end);
}

// The range tree.

static vmap_area* __find_vmap_area(unsigned long addr)
{
    rb_node* n = vmap_area_root.rb_node;
    while (n) {
        vmap_area* va = rb_entry(n, vmap_area, tree_link);
        if (addr < va->range_start)
            n = n->rb_left;
        else if (addr >= va->range_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

void __insert_vmap_area(vmap_area* va)
{
    rb_node** p = &vmap_area_root.rb_node;
    rb_node* parent = nullptr;

    while (*p) {
        parent = *p;
        vmap_area* tmp = rb_entry(parent, vmap_area, tree_link);
        if (va->range_end <= tmp->range_start)
            p = &(*p)->rb_left;
        else if (va->range_start >= tmp->range_end)
            p = &(*p)->rb_right;
        else
            BUG();  // overlapping ranges
    }
    rb_link_node(&va->tree_link, parent, p);
    rb_insert_color(&va->tree_link, &vmap_area_root);

    // The list stays in address order: after the tree predecessor.
    rb_node* prev_node = rb_prev(&va->tree_link);
    if (prev_node) {
        vmap_area* prev = rb_entry(prev_node, vmap_area, tree_link);
        list_add_rcu(&va->list_link, &prev->list_link);
    } else {
        list_add_rcu(&va->list_link, &vmap_area_list);
    }
}

// Finds room for [addr, addr + size) in [vstart, vend).  The search cache
// lets consecutive allocations continue above the last one.
vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int, gfp_t gfp_mask)
{
    bool purged = false;

    BUG_ON(!size);
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(!align || (align & (align - 1)));

    vmap_area* va = (vmap_area*)kmalloc(sizeof(vmap_area), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!va))
        return (vmap_area*)ERR_PTR(-ENOMEM);

retry:
    spin_lock(&vmap_area_lock);
    {
        vmap_area* first = nullptr;
        unsigned long addr;

        if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart ||
            align < cached_align) {
        nocache:
            cached_hole_size = 0;
            free_vmap_cache = nullptr;
        }
        cached_vstart = vstart;
        cached_align = align;

        if (free_vmap_cache) {
            first = rb_entry(free_vmap_cache, vmap_area, tree_link);
            addr = ALIGN(first->range_end, align);
            if (addr < vstart)
                goto nocache;
            if (addr + size - 1 < addr)
                goto overflow;
        } else {
            addr = ALIGN(vstart, align);
            if (addr + size - 1 < addr)
                goto overflow;

            // The lowest area ending at or above addr.
            rb_node* n = vmap_area_root.rb_node;
            while (n) {
                vmap_area* tmp = rb_entry(n, vmap_area, tree_link);
                if (tmp->range_end >= addr) {
                    first = tmp;
                    if (tmp->range_start <= addr)
                        break;
                    n = n->rb_left;
                } else {
                    n = n->rb_right;
                }
            }
            if (!first)
                goto found;
        }

        // Walk the gaps above the first candidate.
        while (addr + size > first->range_start && addr + size <= vend) {
            if (addr + cached_hole_size < first->range_start)
                cached_hole_size = first->range_start - addr;
            addr = ALIGN(first->range_end, align);
            if (addr + size - 1 < addr)
                goto overflow;
            if (list_is_last(&first->list_link, &vmap_area_list))
                goto found;
            first = list_entry(first->list_link.next, vmap_area, list_link);
        }

    found:
        if (addr + size > vend)
            goto overflow;

        va->range_start = addr;
        va->range_end = addr + size;
        va->flags = 0;
        __insert_vmap_area(va);
        free_vmap_cache = &va->tree_link;
        spin_unlock(&vmap_area_lock);

        BUG_ON(va->range_start & (align - 1));
        BUG_ON(va->range_start < vstart);
        BUG_ON(va->range_end > vend);
        return va;
    }

overflow:
    spin_unlock(&vmap_area_lock);
    if (!purged) {
        purge_vmap_area_lazy();
        purged = true;
        goto retry;
    }
    if (printk_ratelimit())
        printk(KERN_WARNING "vmap allocation for size %lu failed: use vmalloc=<size> to "
                            "increase size.\n", size);
    kfree(va);
    return (vmap_area*)ERR_PTR(-EBUSY);
}

static void free_vmap_area_rcu(rcu_head* head) { kfree(container_of(head, vmap_area, rcu)); }

// Called with vmap_area_lock held.
void __free_vmap_area(vmap_area* va)
{
    BUG_ON(RB_EMPTY_NODE(&va->tree_link));

    if (free_vmap_cache) {
        if (va->range_end < cached_vstart) {
            free_vmap_cache = nullptr;
        } else {
            vmap_area* cache = rb_entry(free_vmap_cache, vmap_area, tree_link);
            if (va->range_start <= cache->range_start)
                free_vmap_cache = rb_prev(&va->tree_link);
        }
    }
    rb_erase(&va->tree_link, &vmap_area_root);
    RB_CLEAR_NODE(&va->tree_link);
    list_del_rcu(&va->list_link);

    // Freed space near the top is where the next per-CPU chunk search may
    // start.
    if (va->range_end > VMALLOC_START && va->range_end <= VMALLOC_END)
        vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->range_end);

    call_rcu_sched(&va->rcu, free_vmap_area_rcu);
}

vmap_area* find_vmap_area(unsigned long addr)
{
    spin_lock_guard g(&vmap_area_lock);
    return __find_vmap_area(addr);
}

// Unmapped ranges collect until this many pages wait for one flush.
static unsigned long lazy_max_pages(void)
{
    return fls(cpumask_weight(cpu_online_mask)) * (32ul * 1024 * 1024 / PAGE_SIZE);
}

void __purge_vmap_area_lazy(unsigned long* start, unsigned long* end, int sync, int force_flush)
{
    LIST_HEAD(valist);
    long nr = 0;

    // Lazy frees only try, so that a free never waits behind a purge.
    if (!sync && !force_flush) {
        if (!spin_trylock(&purge_lock))
            return;
    } else {
        spin_lock(&purge_lock);
    }

    if (sync)
        purge_fragmented_blocks_allcpus();

    rcu_read_lock();
    vmap_area* va;
    list_for_each_entry_rcu(va, &vmap_area_list, list_link) {
        if (va->flags & VA_LAZY_FREE) {
            if (va->range_start < *start)
                *start = va->range_start;
            if (va->range_end > *end)
                *end = va->range_end;
            nr += (va->range_end - va->range_start) >> PAGE_SHIFT;
            list_add_tail(&va->purge_link, &valist);
            va->flags |= VA_LAZY_FREEING;
            va->flags &= ~VA_LAZY_FREE;
        }
    }
    rcu_read_unlock();

    if (nr)
        atomic_sub(nr, &vmap_lazy_nr);
    if (nr || force_flush)
        flush_tlb_kernel_range(*start, *end);

    if (nr) {
        spin_lock(&vmap_area_lock);
        for (vmap_area* v : list_entries(&valist, &vmap_area::purge_link))
            __free_vmap_area(v);
        spin_unlock(&vmap_area_lock);
    }
    spin_unlock(&purge_lock);
}

static void try_purge_vmap_area_lazy(void)
{
    unsigned long start = ~0ul, end = 0;
    __purge_vmap_area_lazy(&start, &end, 0, 0);
}

void purge_vmap_area_lazy(void)
{
    unsigned long start = ~0ul, end = 0;
    __purge_vmap_area_lazy(&start, &end, 1, 0);
}

void free_vmap_area_noflush(vmap_area* va)
{
    va->flags |= VA_LAZY_FREE;
    atomic_add((int)((va->range_end - va->range_start) >> PAGE_SHIFT), &vmap_lazy_nr);
    if (unlikely((unsigned long)atomic_read(&vmap_lazy_nr) > lazy_max_pages()))
        try_purge_vmap_area_lazy();
}

void free_unmap_vmap_area(vmap_area* va)
{
    flush_cache_vunmap(va->range_start, va->range_end);
    vunmap_page_range(va->range_start, va->range_end);
    free_vmap_area_noflush(va);
}

extern "C" void set_iounmap_nonlazy(void) { atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1); }

extern "C" void vmalloc_sync_all(void) {}

// Areas.

void setup_vmalloc_vm(vm_area* vm, vmap_area* va, unsigned long flags, const void* caller)
{
    vm->flags = flags;
    vm->addr = (void*)va->range_start;
    vm->size = va->range_end - va->range_start;
    vm->caller = caller;
    va->area = vm;
    va->flags |= VA_HAS_AREA;
}

void insert_vmalloc_vmlist(vm_area* vm)
{
    vm->flags &= ~VMAREA_UNLISTED;
    smp_wmb();
    write_lock_guard g(&vmlist_lock);
    vm_area** p;
    for (p = &vmlist; *p; p = &(*p)->next_area)
        if ((*p)->addr >= vm->addr)
            break;
    vm->next_area = *p;
    *p = vm;
}

static vm_area* __get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                   unsigned long start, unsigned long end, int node,
                                   gfp_t gfp_mask, const void* caller)
{
    BUG_ON(in_interrupt());

    if (flags & VMAREA_IOREMAP) {
        int bit = fls(size);
        if (bit > IOREMAP_MAX_ORDER)
            bit = IOREMAP_MAX_ORDER;
        else if (bit < PAGE_SHIFT)
            bit = PAGE_SHIFT;
        align = 1ul << bit;
    }

    size = PAGE_ALIGN(size);
    if (unlikely(!size))
        return nullptr;

    vm_area* area = (vm_area*)kzalloc(sizeof(*area), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!area))
        return nullptr;

    // One unmapped guard page follows every area.
    size += PAGE_SIZE;

    vmap_area* va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }

    setup_vmalloc_vm(area, va, flags, caller);
    if (!(flags & VMAREA_UNLISTED))
        insert_vmalloc_vmlist(area);
    return area;
}

extern "C" vm_area* __get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                                  unsigned long end)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL,
                              __builtin_return_address(0));
}

extern "C" vm_area* __get_vm_area_caller(unsigned long size, unsigned long flags,
                                         unsigned long start, unsigned long end,
                                         const void* caller)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

extern "C" vm_area* get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
                              GFP_KERNEL, __builtin_return_address(0));
}

extern "C" vm_area* get_vm_area_caller(unsigned long size, unsigned long flags,
                                       const void* caller)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
                              GFP_KERNEL, caller);
}

// Areas are found by their exact start address only.
extern "C" vm_area* find_vm_area(const void* addr)
{
    vmap_area* va = find_vmap_area((unsigned long)addr);
    if (va && (va->flags & VA_HAS_AREA) && va->range_start == (unsigned long)addr)
        return va->area;
    return nullptr;
}

extern "C" vm_area* remove_vm_area(const void* addr)
{
    vmap_area* va = find_vmap_area((unsigned long)addr);
    if (!va || !(va->flags & VA_HAS_AREA) || va->range_start != (unsigned long)addr)
        return nullptr;

    // The range may stay allocated for a while, waiting for the lazy
    // purge; it must no longer lead to the record, which the caller frees.
    vm_area* vm = va->area;
    spin_lock(&vmap_area_lock);
    va->area = nullptr;
    va->flags &= ~VA_HAS_AREA;
    spin_unlock(&vmap_area_lock);

    if (!(vm->flags & VMAREA_UNLISTED)) {
        write_lock(&vmlist_lock);
        vm_area** p = &vmlist;
        while (*p != vm)
            p = &(*p)->next_area;
        *p = vm->next_area;
        write_unlock(&vmlist_lock);
    }
    free_unmap_vmap_area(va);
    vm->size -= PAGE_SIZE;
    return vm;
}

extern "C" void free_vm_area(vm_area* area)
{
    vm_area* ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

// Builds the page tables of the area and hands their entries' addresses
// to the caller, who fills them (a grant-table style mapping).
static int f_collect_pte(pte_t* pte, page*, unsigned long, void* data)
{
    pte_t*** p = static_cast<pte_t***>(data);
    if (p) {
        **p = pte;
        (*p)++;
    }
    return 0;
}

extern "C" vm_area* alloc_vm_area(size_t size, pte_t** ptes)
{
    size = PAGE_ALIGN(size);
    vm_area* area = get_vm_area_caller(size, VMAREA_IOREMAP, __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (apply_to_page_range(&init_mm, (unsigned long)area->addr, size, f_collect_pte, ptes ? &ptes : nullptr)) {
        free_vm_area(area);
        return nullptr;
    }
    return area;
}

// Maps a user-mappable area (vmalloc_user and friends) into a process's
// mapping from page pgoff of the area on, page by page.
extern "C" int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff)
{
    unsigned long uaddr = vma->start;
    unsigned long usize = vma->end - vma->start;

    if ((PAGE_SIZE - 1) & (unsigned long)addr)
        return -EINVAL;
    vm_area* area = find_vm_area(addr);
    if (!area || !(area->flags & VMAREA_USER))
        return -EINVAL;
    // The guard page is never mapped.
    if (pgoff > (area->size - PAGE_SIZE) >> PAGE_SHIFT ||
        usize > area->size - PAGE_SIZE - (pgoff << PAGE_SHIFT))
        return -EINVAL;

    char* kaddr = static_cast<char*>(addr) + (pgoff << PAGE_SHIFT);
    do {
        int ret = vm_insert_page(vma, uaddr, vmalloc_to_page(kaddr));
        if (ret)
            return ret;
        uaddr += PAGE_SIZE;
        kaddr += PAGE_SIZE;
        usize -= PAGE_SIZE;
    } while (usize > 0);

    vma->vm_flags |= VMA_DONT_EXPAND | VMA_DONT_DUMP;
    return 0;
}

static void __vunmap(const void* addr, bool deallocate_pages)
{
    if (!addr)
        return;
    if ((PAGE_SIZE - 1) & (unsigned long)addr) {
        WARN(1, KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
        return;
    }

    vm_area* area = remove_vm_area(addr);
    if (unlikely(!area)) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }

    if (deallocate_pages) {
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            page* page = area->pages[i];
            BUG_ON(!page);
            __free_page(page);
        }
        if (area->flags & VMAREA_VPAGES)
            vfree(area->pages);
        else
            kfree(area->pages);
    }
    kfree(area);
}

extern "C" void vfree(const void* addr)
{
    BUG_ON(in_interrupt());
    __vunmap(addr, true);
}

extern "C" void vunmap(const void* addr)
{
    BUG_ON(in_interrupt());
    if (addr)
        __vunmap(addr, false);
}

extern "C" int map_vm_area(vm_area* area, pgprot_t prot, page*** pages)
{
    unsigned long addr = (unsigned long)area->addr;
    unsigned long end = addr + area->size - PAGE_SIZE;
    int err = vmap_page_range(addr, end, prot, *pages);
    if (err > 0) {
        *pages += err;
        err = 0;
    }
    return err;
}

extern "C" void* vmap(page** pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
    if (count > totalram_pages)
        return nullptr;
    vm_area* area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags,
                                       __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (map_vm_area(area, prot, &pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

static void* __vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
                            pgprot_t prot, int node, const void* caller);

static void* __vmalloc_area_node(vm_area* area, gfp_t gfp_mask, pgprot_t prot, int node,
                                 const void* caller)
{
    gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | GFP_ZEROED;
    unsigned int nr_pages = (area->size - PAGE_SIZE) >> PAGE_SHIFT;
    unsigned long array_size = nr_pages * sizeof(page*);
    page** pages;

    area->nr_pages = nr_pages;
    // A page array longer than a page comes from vmalloc itself.
    if (array_size > PAGE_SIZE) {
        pages = (page**)__vmalloc_node(array_size, 1, nested_gfp | GFP_ZONE_HIGH, PAGE_KERNEL,
                                       node, caller);
        area->flags |= VMAREA_VPAGES;
    } else {
        pages = (page**)kmalloc(array_size, nested_gfp);
    }
    area->pages = pages;
    area->caller = caller;
    if (!area->pages) {
        remove_vm_area(area->addr);
        kfree(area);
        return nullptr;
    }

    for (unsigned int i = 0; i < area->nr_pages; i++) {
        page* page = alloc_page(gfp_mask | GFP_QUIET);
        if (unlikely(!page)) {
            area->nr_pages = i;
            goto fail;
        }
        area->pages[i] = page;
    }

    if (map_vm_area(area, prot, &pages))
        goto fail;
    return area->addr;

fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                      (long)(area->nr_pages * PAGE_SIZE), (long)area->size);
    vfree(area->addr);
    return nullptr;
}

extern "C" void* __vmalloc_node_range(unsigned long size, unsigned long align,
                                      unsigned long start, unsigned long end, gfp_t gfp_mask,
                                      pgprot_t prot, int node, const void* caller)
{
    unsigned long real_size = size;

    size = PAGE_ALIGN(size);
    if (!size || (size >> PAGE_SHIFT) > totalram_pages)
        goto fail;

    {
        vm_area* area = __get_vm_area_node(size, align, VMAREA_VMALLOC | VMAREA_UNLISTED, start,
                                           end, node, gfp_mask, caller);
        if (!area)
            goto fail;

        void* addr = __vmalloc_area_node(area, gfp_mask, prot, node, caller);
        if (!addr)
            return nullptr;

        // Listed only once complete, so that readers of vmlist never see a
        // half-built area.
        insert_vmalloc_vmlist(area);
        return addr;
    }

fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
    return nullptr;
}

static void* __vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask,
                            pgprot_t prot, int node, const void* caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, node,
                                caller);
}

extern "C" void* __vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
    return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

extern "C" void* vmalloc(unsigned long size)
{
    return __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | GFP_ZONE_HIGH, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

extern "C" void* vzalloc(unsigned long size)
{
    return __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | GFP_ZONE_HIGH | GFP_ZEROED, PAGE_KERNEL,
                          NUMA_NO_NODE, __builtin_return_address(0));
}

extern "C" void* vmalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | GFP_ZONE_HIGH, PAGE_KERNEL, node,
                          __builtin_return_address(0));
}

extern "C" void* vzalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | GFP_ZONE_HIGH | GFP_ZEROED, PAGE_KERNEL,
                          node, __builtin_return_address(0));
}

extern "C" void* vmalloc_exec(unsigned long size)
{
    return __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | GFP_ZONE_HIGH, PAGE_KERNEL_EXEC,
                          NUMA_NO_NODE, __builtin_return_address(0));
}

extern "C" void* vmalloc_32(unsigned long size)
{
    return __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

// User-mappable memory: zeroed, and marked so that remap_vmalloc_range
// accepts it.
static void* mark_user_area(void* ret)
{
    if (ret) {
        vm_area* area = find_vm_area(ret);
        area->flags |= VMAREA_USER;
    }
    return ret;
}

extern "C" void* vmalloc_user(unsigned long size)
{
    return mark_user_area(__vmalloc_node(size, SHMLBA, GFP_KERNEL | GFP_ZONE_HIGH | GFP_ZEROED,
                                         PAGE_KERNEL, NUMA_NO_NODE, __builtin_return_address(0)));
}

extern "C" void* vmalloc_32_user(unsigned long size)
{
    return mark_user_area(__vmalloc_node(size, PAGE_SIZE, GFP_KERNEL | GFP_ZEROED, PAGE_KERNEL,
                                         NUMA_NO_NODE, __builtin_return_address(0)));
}

// Copies of vmalloc memory go page by page; a missing page reads as zeros
// and is not written.
static void aligned_vread(char* buf, char* addr, unsigned long count)
{
    while (count) {
        unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
        unsigned long length = min(PAGE_SIZE - offset, count);
        page* p = vmalloc_to_page(addr);
        if (p)
            memcpy(buf, (char*)page_address(p) + offset, length);
        else
            memset(buf, 0, length);
        addr += length;
        buf += length;
        count -= length;
    }
}

static void aligned_vwrite(char* buf, char* addr, unsigned long count)
{
    while (count) {
        unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
        unsigned long length = min(PAGE_SIZE - offset, count);
        page* p = vmalloc_to_page(addr);
        if (p)
            memcpy((char*)page_address(p) + offset, buf, length);
        addr += length;
        buf += length;
        count -= length;
    }
}

extern "C" long vread(char* buf, char* addr, unsigned long count)
{
    char* buf_start = buf;

    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    unsigned long buflen = count;

    read_lock(&vmlist_lock);
    for (vm_area* tmp = vmlist; count && tmp; tmp = tmp->next_area) {
        char* vaddr = (char*)tmp->addr;
        if (addr >= vaddr + tmp->size - PAGE_SIZE)
            continue;
        // Gaps before an area read as zeros.
        while (addr < vaddr) {
            if (count == 0)
                goto finished;
            *buf++ = '\0';
            addr++;
            count--;
        }
        unsigned long n = min((unsigned long)(vaddr + tmp->size - PAGE_SIZE - addr), count);
        if (!(tmp->flags & VMAREA_IOREMAP))
            aligned_vread(buf, addr, n);
        else
            memset(buf, 0, n);
        buf += n;
        addr += n;
        count -= n;
    }
finished:
    read_unlock(&vmlist_lock);

    if (buf == buf_start)
        return 0;
    if (buf != buf_start + buflen)
        memset(buf, 0, buflen - (buf - buf_start));
    return (long)buflen;
}

extern "C" long vwrite(char* buf, char* addr, unsigned long count)
{
    int copied = 0;

    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    unsigned long buflen = count;

    read_lock(&vmlist_lock);
    for (vm_area* tmp = vmlist; count && tmp; tmp = tmp->next_area) {
        char* vaddr = (char*)tmp->addr;
        if (addr >= vaddr + tmp->size - PAGE_SIZE)
            continue;
        while (addr < vaddr) {
            if (count == 0)
                goto finished;
            buf++;
            addr++;
            count--;
        }
        unsigned long n = min((unsigned long)(vaddr + tmp->size - PAGE_SIZE - addr), count);
        if (!(tmp->flags & VMAREA_IOREMAP)) {
            aligned_vwrite(buf, addr, n);
            copied++;
        }
        buf += n;
        addr += n;
        count -= n;
    }
finished:
    read_unlock(&vmlist_lock);
    return copied ? (long)buflen : 0;
}

// Start-up: areas registered before the allocator exists.

static unsigned long vm_init_off __initdata;

extern "C" void __init vm_area_add_early(vm_area* vm)
{
    BUG_ON(vmap_initialized);
    vm_area** p;
    for (p = &vmlist; *p; p = &(*p)->next_area) {
        vm_area* tmp = *p;
        if (tmp->addr >= vm->addr) {
            BUG_ON((char*)tmp->addr < (char*)vm->addr + vm->size);
            break;
        }
        BUG_ON((char*)tmp->addr + tmp->size > (char*)vm->addr);
    }
    vm->next_area = *p;
    *p = vm;
}

extern "C" void __init vm_area_register_early(vm_area* vm, size_t align)
{
    unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
    vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
    vm->addr = (void*)addr;
    vm_area_add_early(vm);
}

extern "C" void __init vmalloc_init(void)
{
    vmap_block_queues_init();

    for (vm_area* tmp = vmlist; tmp; tmp = tmp->next_area) {
        vmap_area* va = (vmap_area*)kzalloc(sizeof(vmap_area), GFP_NOWAIT);
        va->flags = VA_HAS_AREA;
        va->range_start = (unsigned long)tmp->addr;
        va->range_end = va->range_start + tmp->size;
        va->area = tmp;
        __insert_vmap_area(va);
    }

    vmap_area_pcpu_hole = VMALLOC_END;
    vmap_initialized = true;
}

