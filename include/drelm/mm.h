// Page records and their memory sections, page <-> frame <-> address
// conversions, and the memory manager's global counters.
#pragma once

#include <drelm/types.h>
#include <drelm/compiler.h>
#include <drelm/bug.h>
#include <drelm/mm_types.h>
#include <drelm/page-flags.h>
#include <drelm/mmzone.h>
#include <drelm/gfp.h>
#include <asm/atomic.h>
#include <asm/page.h>

// Memory sections: 256 MB each, 128 of them cover the 35-bit physical space.
constexpr int SECTION_SIZE_BITS = 28;
constexpr int PFN_SECTION_SHIFT = SECTION_SIZE_BITS - PAGE_SHIFT;  // 16
constexpr unsigned long PAGES_PER_SECTION = 1ul << PFN_SECTION_SHIFT;
constexpr unsigned long PAGE_SECTION_MASK = ~(PAGES_PER_SECTION - 1);
constexpr int SECTIONS_SHIFT = 7;
constexpr unsigned long NR_MEM_SECTIONS = 1ul << SECTIONS_SHIFT;
constexpr int MAX_PHYSMEM_BITS = 35;
constexpr unsigned long MAX_PHYS_PFN = 1ul << (MAX_PHYSMEM_BITS - PAGE_SHIFT);  // 0x800000

// The zone and section of a frame, written once into its page's flags.
constexpr int ZONES_PGSHIFT = 24;
constexpr int SECTIONS_PGSHIFT = 25;
constexpr unsigned long ZONES_MASK = 1;
constexpr unsigned long SECTIONS_MASK = (1ul << SECTIONS_SHIFT) - 1;

// Bits of a section's map word.
constexpr unsigned long SECTION_MARKED_PRESENT = 1ul << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1ul << 1;
constexpr unsigned long SECTION_MAP_MASK = ~3ul;
constexpr int SECTION_NID_SHIFT = 2;

struct mem_section {
    // Before sparse_init: node << 2 | present.  After: address of the
    // section's page array minus 32 x its first frame, plus the two flag bits.
    unsigned long section_map;
    unsigned long* pageblock_bits;  // 24 bytes: 3 bits per pageblock
};
static_assert(sizeof(mem_section) == 8);

struct kobject;
struct sysinfo;

extern "C" {
extern struct mem_section mem_section[NR_MEM_SECTIONS];
extern kobject* mm_kobj;
extern unsigned long totalram_pages;
extern unsigned long max_mapnr;
extern unsigned long num_physpages;
extern void* high_memory;
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;
extern const struct pageflag_name { unsigned long mask; const char* name; } pageflag_names[NR_PAGEFLAGS];

void memory_present(int nid, unsigned long start, unsigned long end);
void mminit_validate_memmodel_limits(unsigned long* start_pfn, unsigned long* end_pfn);
void sparse_init(void);
page* sparse_mem_map_populate(unsigned long pnum, int nid);
void sparse_mem_maps_populate_node(page** map_map, unsigned long pnum_begin,
                                   unsigned long pnum_end, unsigned long map_count, int nodeid);
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
page* sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
int __section_nr(struct mem_section* ms);
unsigned long usemap_size(void);
void vmemmap_populate_print_last(void);
void dump_page(page* page);
int mm_sysfs_init(void);

void si_meminfo(struct sysinfo* val);
void show_free_areas(unsigned int filter);
bool skip_free_areas_node(unsigned int flags, int nid);

// vm.drop_caches.
struct ctl_table;
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* length, loff_t* ppos);
void drop_pagecache_sb(struct super_block* sb, void* unused);
}

static inline struct mem_section* __pfn_to_section(unsigned long pfn)
{
    return &mem_section[pfn >> PFN_SECTION_SHIFT];
}

static inline bool pfn_valid(unsigned long pfn)
{
    unsigned long nr = pfn >> PFN_SECTION_SHIFT;
    return nr < NR_MEM_SECTIONS && (mem_section[nr].section_map & SECTION_HAS_MEM_MAP);
}

static inline bool pfn_present(unsigned long pfn)
{
    unsigned long nr = pfn >> PFN_SECTION_SHIFT;
    return nr < NR_MEM_SECTIONS && (mem_section[nr].section_map & SECTION_MARKED_PRESENT);
}

static inline unsigned long page_to_section(const page* p)
{
    return (p->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK;
}

static inline page* pfn_to_page(unsigned long pfn)
{
    if (pfn >= MAX_PHYS_PFN)
        return nullptr;
    unsigned long map = mem_section[pfn >> PFN_SECTION_SHIFT].section_map & SECTION_MAP_MASK;
    return (page*)(map + sizeof(page) * pfn);
}

static inline unsigned long page_to_pfn(const page* p)
{
    unsigned long map = mem_section[page_to_section(p)].section_map & SECTION_MAP_MASK;
    return ((unsigned long)p - map) / sizeof(page);
}

static inline enum zone_type page_zonenum(const page* p)
{
    return (enum zone_type)((p->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}

static inline struct zone* page_zone(const page* p) { return &contig_page_data.zones[page_zonenum(p)]; }

static inline void set_page_links(page* p, enum zone_type zone, int, unsigned long pfn)
{
    p->flags &= ~((ZONES_MASK << ZONES_PGSHIFT) | (SECTIONS_MASK << SECTIONS_PGSHIFT));
    p->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
    p->flags |= ((pfn >> PFN_SECTION_SHIFT) & SECTIONS_MASK) << SECTIONS_PGSHIFT;
}

static inline void* lowmem_page_address(const page* p) { return __va(PFN_PHYS(page_to_pfn(p))); }
static inline void* page_address(const page* p) { return lowmem_page_address(p); }
#define page_to_virt(p) page_address(p)
#define page_to_phys(p) PFN_PHYS(page_to_pfn(p))

// Reference and map counts.
static inline page* compound_head(page* p)
{
    if (unlikely(PageTail(p)))
        return (page*)p->private_;
    return p;
}
static inline const page* compound_head(const page* p) { return compound_head(const_cast<page*>(p)); }

static inline int page_count(const page* p) { return atomic_read(&compound_head(p)->_count); }
static inline void set_page_count(page* p, int v) { atomic_set(&p->_count, v); }
static inline void init_page_count(page* p) { atomic_set(&p->_count, 1); }
static inline int put_page_testzero(page* p) { return atomic_dec_and_test(&p->_count); }

static inline int page_mapcount(const page* p) { return atomic_read(&p->_mapcount) + 1; }
static inline void reset_page_mapcount(page* p) { atomic_set(&p->_mapcount, -1); }
static inline bool page_mapped(const page* p) { return atomic_read(&p->_mapcount) >= 0; }

// Head of a free buddy block, and its order.
static inline bool PageBuddy(const page* p)
{
    return atomic_read(&p->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}
static inline void __SetPageBuddy(page* p) { atomic_set(&p->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE); }
static inline void __ClearPageBuddy(page* p) { atomic_set(&p->_mapcount, -1); }
static inline unsigned long page_order(const page* p) { return p->private_; }
static inline void set_page_private(page* p, unsigned long v) { p->private_ = v; }
static inline unsigned long page_private(const page* p) { return p->private_; }

// The first tail page of a compound page keeps the destructor and the order.
static inline void set_compound_page_dtor(page* p, compound_page_dtor dtor)
{
    p[1].lru.next = (list_head*)dtor;
}
static inline compound_page_dtor get_compound_page_dtor(page* p)
{
    return (compound_page_dtor)p[1].lru.next;
}
static inline int compound_order(const page* p)
{
    if (!PageHead(p))
        return 0;
    return (int)(unsigned long)p[1].lru.prev;
}
static inline void set_compound_order(page* p, unsigned long order)
{
    p[1].lru.prev = (list_head*)order;
}

// Pages a block of the given byte size needs, as a page order.
static inline int get_order(unsigned long size)
{
    int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        order++;
        size >>= 1;
    }
    return order;
}

#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)

// ---------------------------------------------------------------------------
// Address spaces, mappings, page faults and page-table walks.  The records
// are in mm_types.h; these are the operations other subsystems call.
#include <asm/pgtable.h>

struct file;
struct task_struct;
struct anon_vma;
struct address_space;
struct mmu_gather;
struct vm_area_struct;
struct mm_struct;
struct zap_details;
struct user_struct;
struct percpu_counter;

// Mapping flags beyond the common ones of mm_types.h.
constexpr unsigned long VMA_NO_RESERVE = 0x200000;
constexpr unsigned long VMA_HUGE_TLB = 0x400000;
constexpr unsigned long VMA_NONLINEAR = 0x800000;
constexpr unsigned long VMA_DONT_DUMP = 0x4000000;
constexpr unsigned long VMA_MIXED_MAP = 0x10000000;
// Raw frames, device memory and fixed-size mappings are never merged.
constexpr unsigned long VMA_SPECIAL = VMA_IO | VMA_DONT_EXPAND | VMA_PFN_MAP;
constexpr unsigned long VMA_ACCESS_FLAGS = VMA_READ | VMA_WRITE | VMA_EXEC;

// Fault flags (argument of handle_mm_fault and of the fault operations).
constexpr unsigned int FAULT_WRITE = 0x1;
constexpr unsigned int FAULT_NONLINEAR = 0x2;
constexpr unsigned int FAULT_MKWRITE = 0x4;
constexpr unsigned int FAULT_ALLOW_RETRY = 0x8;
constexpr unsigned int FAULT_RETRY_NOWAIT = 0x10;
constexpr unsigned int FAULT_KILLABLE = 0x20;
constexpr unsigned int FAULT_TRIED = 0x40;
// The faulting task holds no lock but mmap_sem: a fault from user mode, or
// a copy to user memory whose caller holds nothing.  Only such a fault may
// let mmap_sem go to wait for a file's i_mutex (FAULT_ALLOW_RETRY too).
constexpr unsigned int FAULT_USER = 0x80;

// Fault results.
constexpr int FAULT_RES_OOM = 0x1;
constexpr int FAULT_RES_SIGBUS = 0x2;
constexpr int FAULT_RES_MAJOR = 0x4;
constexpr int FAULT_RES_WRITE = 0x8;
constexpr int FAULT_RES_HWPOISON = 0x10;
constexpr int FAULT_RES_HWPOISON_LARGE = 0x20;
constexpr int FAULT_RES_NOPAGE = 0x100;
constexpr int FAULT_RES_LOCKED = 0x200;
constexpr int FAULT_RES_RETRY = 0x400;
constexpr int FAULT_RES_ERROR = FAULT_RES_OOM | FAULT_RES_SIGBUS | FAULT_RES_HWPOISON |
                                FAULT_RES_HWPOISON_LARGE;

// Follow flags of __get_user_pages and follow_page_mask.
constexpr unsigned int FOLLOW_WRITE = 0x1;
constexpr unsigned int FOLLOW_TOUCH = 0x2;
constexpr unsigned int FOLLOW_GET = 0x4;
constexpr unsigned int FOLLOW_DUMP = 0x8;
constexpr unsigned int FOLLOW_FORCE = 0x10;
constexpr unsigned int FOLLOW_NOWAIT = 0x20;
constexpr unsigned int FOLLOW_MLOCK = 0x40;
constexpr unsigned int FOLLOW_HWPOISON = 0x100;
constexpr unsigned int FOLLOW_NUMA = 0x200;

// Resident-page counters of an address space.
enum { MM_FILEPAGES = 0, MM_ANONPAGES = 1, MM_SWAPENTS = 2, NR_MM_COUNTERS = 3 };

// A fault request handed to a mapping's fault and page_mkwrite operations.
struct vm_fault {
    unsigned int flags;
    pgoff_t pgoff;
    void* virtual_address;
    page* page;
};

// Operations of one kind of mapping; every slot may be empty.
struct vm_operations_struct {
    void (*open)(vm_area_struct* area);
    void (*close)(vm_area_struct* area);
    int (*fault)(vm_area_struct* vma, vm_fault* vmf);
    int (*page_mkwrite)(vm_area_struct* vma, vm_fault* vmf);
    int (*access)(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write);
    int (*remap_pages)(vm_area_struct* vma, unsigned long addr, unsigned long size, pgoff_t pgoff);
};

// Optional restriction of a zap to one file mapping or one nonlinear mapping.
struct zap_details {
    vm_area_struct* nonlinear_vma;
    address_space* check_mapping;
    pgoff_t first_index;
    pgoff_t last_index;
};

// A request to the generic page-table walker.
struct mm_walk {
    int (*pgd_entry)(pgd_t* pgd, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pud_entry)(pgd_t* pud, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pmd_entry)(pgd_t* pmd, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pte_entry)(pte_t* pte, unsigned long addr, unsigned long next, mm_walk* walk);
    int (*pte_hole)(unsigned long addr, unsigned long next, mm_walk* walk);
    int (*hugetlb_entry)(pte_t* pte, unsigned long hmask, unsigned long addr, unsigned long next,
                         mm_walk* walk);
    mm_struct* mm;
    void* priv;
};

// A free-range request of the platform's layout search.
struct vm_unmapped_area_info {
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;

// Overcommit policies (vm.overcommit_memory).
constexpr int OVERCOMMIT_GUESS = 0;
constexpr int OVERCOMMIT_ALWAYS = 1;
constexpr int OVERCOMMIT_NEVER = 2;

// The end of user space and the bottom-up layout's starting point.
constexpr unsigned long TASK_SIZE = 0x7fff8000UL;
constexpr unsigned long TASK_UNMAPPED_BASE = 0x2aaa8000UL;

extern "C" {
extern mm_struct init_mm;
extern int sysctl_max_map_count;
extern unsigned long mmap_min_addr;
extern unsigned long dac_mmap_min_addr;
extern int randomize_va_space;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern percpu_counter vm_committed_as;
extern unsigned long zero_pfn;
extern const vm_operations_struct special_mapping_vmops;

// Mapping records (mmap_vma.cpp).
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);
vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev);
void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link,
              rb_node* rb_parent);
void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent);
int insert_vm_struct(mm_struct* mm, vm_area_struct* vma);
vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, anon_vma* anon, file* f, pgoff_t pgoff);
int vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end, pgoff_t pgoff,
               vm_area_struct* insert);
int __split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below);
int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below);
vm_area_struct* remove_vma(vm_area_struct* vma);
void unlink_file_vma(vm_area_struct* vma);
vm_area_struct* copy_vma(vm_area_struct** vmap, unsigned long addr, unsigned long len, pgoff_t pgoff,
                         bool* need_rmap_locks);
anon_vma* find_mergeable_anon_vma(vm_area_struct* vma);
void vm_stat_account(mm_struct* mm, unsigned long flags, file* f, long pages);
int vma_wants_writenotify(vm_area_struct* vma);
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void vma_gap_update(vm_area_struct* vma);
void vma_rb_erase(vm_area_struct* vma, rb_root* root);
int find_vma_links(mm_struct* mm, unsigned long addr, unsigned long end, vm_area_struct** pprev,
                   rb_node*** rb_link, rb_node** rb_parent);
void mmap_init(void);
unsigned long vm_memory_committed(void);

// Mapping and unmapping (mmap.cpp).
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
unsigned long do_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long* populate);
unsigned long mmap_region(file* f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
unsigned long vm_mmap_pgoff(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(file* f, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset);
unsigned long get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
int do_munmap(mm_struct* mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
long sys_munmap(unsigned long addr, size_t len);
long sys_brk(unsigned long brk);
unsigned long do_brk(unsigned long addr, unsigned long len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
int install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                            unsigned long vm_flags, page** pages);
void exit_mmap(mm_struct* mm);

// Protection changes (mprotect.cpp).
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, unsigned long start, unsigned long end,
                   unsigned long newflags);
unsigned long change_protection(vm_area_struct* vma, unsigned long start, unsigned long end,
                                pgprot_t newprot, int dirty_accountable, int prot_numa);
void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, unsigned long start,
                  unsigned long end);

// Remapping (mremap.cpp, fremap.cpp).
unsigned long move_page_tables(vm_area_struct* vma, unsigned long old_addr, vm_area_struct* new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);

// Memory locking (mlock.cpp).
long sys_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall(void);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);

// Advice, residency and sync (madvise.cpp, mincore.cpp, msync.cpp).
long sys_madvise(unsigned long start, size_t len, int advice);
int swapin_walk_pmd_entry(pgd_t* pmd, unsigned long start, unsigned long end, mm_walk* walk);
long sys_mincore(unsigned long start, size_t len, unsigned char* vec);
unsigned char mincore_page(address_space* mapping, pgoff_t index);
long sys_msync(unsigned long start, size_t len, int flags);

// Free ranges, stacks and the commit charge (mmap_area.cpp).
unsigned long unmapped_area(vm_unmapped_area_info* info);
unsigned long unmapped_area_topdown(vm_unmapped_area_info* info);
void arch_unmap_area(mm_struct* mm, unsigned long addr);
void arch_unmap_area_topdown(mm_struct* mm, unsigned long addr);
int expand_stack(vm_area_struct* vma, unsigned long address);
int expand_downwards(vm_area_struct* vma, unsigned long address);
vm_area_struct* find_extend_vma(mm_struct* mm, unsigned long addr);
int may_expand_vm(mm_struct* mm, unsigned long npages);
int __vm_enough_memory(mm_struct* mm, long pages, int cap_sys_admin);
void vm_unacct_memory(long pages);

// Page faults and tables (memory.cpp).
int handle_mm_fault(mm_struct* mm, vm_area_struct* vma, unsigned long address, unsigned int flags);
int fixup_user_fault(task_struct* tsk, mm_struct* mm, unsigned long address, unsigned int fault_flags);
int fault_in_user_writeable_unlocked(void* uaddr, size_t size);
page* get_dump_page(unsigned long addr);
int __pte_alloc(mm_struct* mm, vm_area_struct* vma, pmd_t* pmd, unsigned long address);
int __pte_alloc_kernel(pmd_t* pmd, unsigned long address);
void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, unsigned long floor, unsigned long ceiling);
void free_pgd_range(mmu_gather* tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
page* vm_normal_page(vm_area_struct* vma, unsigned long addr, pte_t pte);
void print_bad_pte(vm_area_struct* vma, unsigned long addr, pte_t pte, page* pg);
int init_zero_pfn(void);

// Range operations (memory_range.cpp).
int copy_page_range(mm_struct* dst, mm_struct* src, vm_area_struct* vma);
void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, unsigned long start, unsigned long end);
void zap_page_range(vm_area_struct* vma, unsigned long start, unsigned long size, zap_details* details);
void zap_page_range_single(vm_area_struct* vma, unsigned long start, unsigned long size,
                           zap_details* details);
int zap_vma_ptes(vm_area_struct* vma, unsigned long address, unsigned long size);
void unmap_mapping_range(address_space* mapping, loff_t holebegin, loff_t holelen, int even_cows);
void mapping_protect_setid(address_space* mapping);
long __get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                      unsigned int foll_flags, page** pages, vm_area_struct** vmas, int* nonblocking);
long get_user_pages(task_struct* tsk, mm_struct* mm, unsigned long start, unsigned long nr_pages,
                    int write, int force, page** pages, vm_area_struct** vmas);
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);
// The same without sleeping: the pages present now, or 0.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);
page* follow_page_mask(vm_area_struct* vma, unsigned long address, unsigned int foll_flags,
                       unsigned int* page_mask);
int access_remote_vm(mm_struct* mm, unsigned long addr, void* buf, int len, int write);
int access_process_vm(task_struct* tsk, unsigned long addr, void* buf, int len, int write);
vm_area_struct* get_gate_vma(mm_struct* mm);
// The name the architecture gives a special mapping ("[vdso]"), or none.
const char* arch_vma_name(vm_area_struct* vma);
int in_gate_area_no_mm(unsigned long addr);
int remap_pfn_range(vm_area_struct* vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot);
int vm_iomap_memory(vm_area_struct* vma, phys_addr_t start, unsigned long len);
int vm_insert_page(vm_area_struct* vma, unsigned long addr, page* pg);
int vm_insert_pfn(vm_area_struct* vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed(vm_area_struct* vma, unsigned long addr, unsigned long pfn);
int apply_to_page_range(mm_struct* mm, unsigned long addr, unsigned long size,
                        int (*fn)(pte_t* pte, page* token, unsigned long addr, void* data),
                        void* data);
int follow_pfn(vm_area_struct* vma, unsigned long address, unsigned long* pfn);

// Walks, entry operations and address-space adoption (pagewalk.cpp).
int walk_page_range(unsigned long addr, unsigned long end, mm_walk* walk);
int ptep_set_access_flags(vm_area_struct* vma, unsigned long address, pte_t* ptep, pte_t entry,
                          int dirty);
int ptep_clear_flush_young(vm_area_struct* vma, unsigned long address, pte_t* ptep);
pte_t ptep_clear_flush(vm_area_struct* vma, unsigned long address, pte_t* ptep);
void pgd_clear_bad(pgd_t* pgd);
// Large-page entries never exist here: these stop the system.
int pmdp_set_access_flags(vm_area_struct* vma, unsigned long address, pmd_t* pmdp, pmd_t entry, int dirty);
int pmdp_clear_flush_young(vm_area_struct* vma, unsigned long address, pmd_t* pmdp);
void pud_clear_bad(pud_t* pud);
void pmd_clear_bad(pmd_t* pmd);
void use_mm(mm_struct* mm);
void unuse_mm(mm_struct* mm);

// Memory utility routines (util.cpp).
address_space* page_mapping(page* pg);
pid_t vm_is_stack(task_struct* task, vm_area_struct* vma, int in_group);

// Address-space life (kernel/fork_mm.cpp).
mm_struct* mm_alloc(void);
mm_struct* dup_mm(task_struct* tsk);
void mmput(mm_struct* mm);
void __mmdrop(mm_struct* mm);
void mmdrop(mm_struct* mm);
mm_struct* get_task_mm(task_struct* task);
mm_struct* mm_access(task_struct* task, unsigned int mode);
void mm_release(task_struct* tsk, mm_struct* mm);
void set_mm_exe_file(mm_struct* mm, file* new_exe_file);
file* get_mm_exe_file(mm_struct* mm);
}

// Resident-page counters.
static inline long get_mm_counter(mm_struct* mm, int member)
{
    long val = atomic_long_read(&mm->resident_counts[member]);
    return val < 0 ? 0 : val;
}
static inline void add_mm_counter(mm_struct* mm, int member, long value)
{
    atomic_long_add(value, &mm->resident_counts[member]);
}
static inline void inc_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, 1); }
static inline void dec_mm_counter(mm_struct* mm, int member) { add_mm_counter(mm, member, -1); }
static inline unsigned long get_mm_rss(mm_struct* mm)
{
    return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
}
static inline void update_hiwater_rss(mm_struct* mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->peak_resident < rss)
        mm->peak_resident = rss;
}
static inline void update_hiwater_vm(mm_struct* mm)
{
    if (mm->peak_total < mm->total_pages)
        mm->peak_total = mm->total_pages;
}

// Faults a range in, ignoring what cannot be.
static inline void mm_populate(unsigned long addr, unsigned long len)
{
    (void)__mm_populate(addr, len, 1);
}

// Lookups on a mapping.
static inline unsigned long vma_pages(const vm_area_struct* vma)
{
    return (vma->end - vma->start) >> PAGE_SHIFT;
}
static inline unsigned long vma_last_pgoff(const vm_area_struct* vma)
{
    return vma->pgoff + vma_pages(vma) - 1;
}
static inline vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start,
                                                    unsigned long end)
{
    vm_area_struct* vma = find_vma(mm, start);
    if (vma && end <= vma->start)
        vma = nullptr;
    return vma;
}
// Copy-on-write mappings: may become writable but do not share writes.
static inline bool is_cow_mapping(unsigned long flags)
{
    return (flags & (VMA_SHARED | VMA_MAY_WRITE)) == VMA_MAY_WRITE;
}
static inline bool is_zero_pfn(unsigned long pfn)
{
    extern unsigned long zero_page_mask;
    return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT);
}
static inline pte_t maybe_mkwrite(pte_t pte, vm_area_struct* vma)
{
    if (vma->vm_flags & VMA_WRITE)
        pte = pte_mkwrite(pte);
    return pte;
}
static inline unsigned long linear_page_index_of(const vm_area_struct* vma, unsigned long address)
{
    return ((address - vma->start) >> PAGE_SHIFT) + vma->pgoff;
}

// Page references (the release side is in swap.cpp).
extern "C" {
void put_page(page* pg);
bool __get_page_tail(page* pg);
}
static inline void get_page(page* pg)
{
    if (unlikely(PageTail(pg)) && __get_page_tail(pg))
        return;
    atomic_inc(&pg->_count);
}
// Raises the count only if it is not 0: a 0 count means the page is being freed.
static inline bool get_page_unless_zero(page* pg) { return atomic_inc_not_zero(&pg->_count); }
static inline void page_cache_get(page* pg) { get_page(pg); }
static inline void page_cache_release(page* pg) { put_page(pg); }

// The architecture's memory start-up and the release of start-up memory
// (arch/mips/mm/init.cpp).
extern "C" {
void paging_init(void);
void mem_init(void);
int page_is_ram(unsigned long pagenr);
void free_init_pages(const char* what, unsigned long begin, unsigned long end);
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);

// The architecture's placement of mappings (arch/mips/mm/mmap.cpp).
unsigned long arch_get_unmapped_area(file* filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file* filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
void arch_pick_mmap_layout(mm_struct* mm);
unsigned long arch_randomize_brk(mm_struct* mm);
}
