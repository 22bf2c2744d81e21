// The page-frame record and the other records the memory manager shares
// with the rest of the kernel.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>

struct address_space;
struct kmem_cache;

// One record per 4 KB frame of physical memory, 32 bytes, in the page
// array of the frame's memory section.
struct page {
    // Bits 0-20: page flags (page-flags.h); bit 24: zone; bits 25-31: section.
    unsigned long flags;
    // The file's page cache, or for anonymous pages the anon_vma with bit 0
    // set; null for a free page.
    address_space* mapping;
    // Index in the mapping.  A freed block keeps its migration type here,
    // and the low byte of a fresh allocation marks pages taken from the
    // emergency reserve.
    unsigned long index;
    // Page-table mappings minus one; -1 unmapped, -128 heads a free block.
    atomic_t _mapcount;
    // References; 0 for free pages and for the tail pages of a compound page.
    atomic_t _count;
    // LRU, buddy and per-CPU lists.  A slab page keeps its slab record in the
    // first word; the first tail page of a compound page keeps the compound
    // destructor and order.
    list_head lru;
    // Order of a free block; the head page in every tail page; otherwise the
    // owner's (the cache of a slab page, buffer ring, swap entry).
    unsigned long private_;
};
static_assert(sizeof(page) == 32);
static_assert(offsetof(page, mapping) == 4 && offsetof(page, index) == 8 &&
              offsetof(page, _mapcount) == 12 && offsetof(page, _count) == 16 &&
              offsetof(page, lru) == 20 && offsetof(page, private_) == 28);

// The head page of a free buddy block carries this map count.
constexpr int PAGE_BUDDY_MAPCOUNT_VALUE = -128;

typedef void (*compound_page_dtor)(page*);

// Address spaces and their mappings.  Only the records are here; the
// operations on them belong to the address-space code.
#include <drelm/cpumask.h>
#include <drelm/rbtree.h>
#include <drelm/rwsem.h>
#include <drelm/spinlock.h>
#include <asm/mmu.h>
#include <asm/page.h>

struct file;
struct anon_vma;
struct vm_operations_struct;
struct binfmt;
struct core_state;
struct mm_struct;

// Mapping flags (vm_flags).
constexpr unsigned long VMA_READ = 0x1;
constexpr unsigned long VMA_WRITE = 0x2;
constexpr unsigned long VMA_EXEC = 0x4;
constexpr unsigned long VMA_SHARED = 0x8;
constexpr unsigned long VMA_MAY_READ = 0x10;
constexpr unsigned long VMA_MAY_WRITE = 0x20;
constexpr unsigned long VMA_MAY_EXEC = 0x40;
constexpr unsigned long VMA_MAY_SHARE = 0x80;
constexpr unsigned long VMA_GROWS_DOWN = 0x100;
constexpr unsigned long VMA_PFN_MAP = 0x400;
constexpr unsigned long VMA_DENY_WRITE = 0x800;
constexpr unsigned long VMA_LOCKED = 0x2000;
constexpr unsigned long VMA_IO = 0x4000;
constexpr unsigned long VMA_SEQ_READ = 0x8000;
constexpr unsigned long VMA_RAND_READ = 0x10000;
constexpr unsigned long VMA_DONT_COPY = 0x20000;
constexpr unsigned long VMA_DONT_EXPAND = 0x40000;
constexpr unsigned long VMA_ACCOUNT = 0x100000;

// One mapping of an address space: [start, end), page aligned.
struct vm_area_struct {
    unsigned long start;
    unsigned long end;
    vm_area_struct* next;
    vm_area_struct* prev;
    rb_node tree_node;
    unsigned long subtree_gap;
    mm_struct* mm;
    pgprot_t page_prot;
    unsigned long vm_flags;
    // A node of the file's interval tree, or for a nonlinear mapping a link
    // in the file's list of nonlinear mappings.
    union {
        struct {
            rb_node rb;
            unsigned long rb_subtree_last;
        } linear;
        list_head nonlinear;
    } file_link;
    list_head anon_chains;
    anon_vma* anon_vma;
    const vm_operations_struct* vm_ops;
    unsigned long pgoff;
    file* vm_file;
    void* private_data;
};

// One address space.
struct mm_struct {
    vm_area_struct* vma_list;
    rb_root vma_tree;
    vm_area_struct* vma_cache;
    unsigned long (*get_area_fn)(file* filp, unsigned long addr, unsigned long len,
                                 unsigned long pgoff, unsigned long flags);
    void (*unmap_area_fn)(mm_struct* mm, unsigned long addr);
    unsigned long map_base;
    unsigned long task_limit;
    unsigned long gap_size_hint;
    unsigned long free_area_hint;
    unsigned long highest_end;
    pgd_t* page_dir;
    atomic_t user_count;
    atomic_t ref_count;
    int vma_count;
    spinlock_t table_lock;
    rw_semaphore mmap_sem;
    list_head swap_list_link;
    unsigned long peak_resident, peak_total;
    unsigned long total_pages, locked_pages, pinned_pages, shared_pages, exec_pages, stack_pages;
    unsigned long default_vma_flags;
    unsigned long table_count;
    unsigned long code_start, code_end, data_start, data_end;
    unsigned long heap_start, heap_end, stack_start;
    unsigned long args_start, args_end, environ_start, environ_end;
    unsigned long saved_aux_vector[40];
    atomic_long_t resident_counts[3];
    binfmt* exec_format;
    cpumask cpu_mask;
    mm_context_t mmu_context;
    unsigned long dump_flags;
    core_state* core_dump_state;
    spinlock_t aio_lock;
    hlist_head aio_contexts;
    file* exec_file;
};
