// Cache maintenance.  Every operation goes through a function pointer that
// the cache start-up installs for the processor found; the wrappers below
// skip the work the data cache's geometry makes unnecessary.
#pragma once

#include <drelm/types.h>
#include <drelm/page-flags.h>
#include <asm/cpu-info.h>

struct mm_struct;
struct vm_area_struct;
struct page;

// Cache descriptor flags beyond "not present".
#define MIPS_CACHE_VTAG 0x00000002
#define MIPS_CACHE_ALIASES 0x00000004
#define MIPS_CACHE_IC_F_DC 0x00000008
#define MIPS_IC_SNOOPS_REMOTE 0x00000010
#define MIPS_CACHE_PINDEX 0x00000020

#define cpu_has_dc_aliases (cpu_data[0].dcache.flags & MIPS_CACHE_ALIASES)
#define cpu_has_ic_fills_f_dc (cpu_data[0].icache.flags & MIPS_CACHE_IC_F_DC)
#define cpu_has_vtag_icache (cpu_data[0].icache.flags & MIPS_CACHE_VTAG)

// The cache attribute field value the firmware or "cca" chose.
#define CONF_CM_UNCACHED 2
#define CONF_CM_CACHABLE_NONCOHERENT 3
#define CONF_CM_CMASK 7

extern "C" {
extern void (*flush_cache_all)(void);
extern void (*__flush_cache_all)(void);
extern void (*flush_cache_mm)(mm_struct* mm);
extern void (*flush_cache_range)(vm_area_struct* vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(vm_area_struct* vma, unsigned long page, unsigned long pfn);
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)(void);
extern void (*flush_data_cache_page)(unsigned long addr);
extern void (*local_flush_data_cache_page)(void* addr);
extern void (*__flush_cache_vmap)(void);
extern void (*__flush_cache_vunmap)(void);
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);

// The whole-cache and page primitives the cache start-up chose.
extern void (*r4k_blast_dcache)(void);
extern void (*r4k_blast_icache)(void);
extern void (*r4k_blast_scache)(void);
extern void (*r4k_blast_dcache_page)(unsigned long addr);
extern void (*r4k_blast_icache_page)(unsigned long addr);
extern void (*r4k_blast_scache_page)(unsigned long addr);

extern unsigned long icache_size, dcache_size, scache_size;
extern unsigned long shm_align_mask;
extern unsigned long _page_cachable_default;
extern int cca;
extern int coherentio;

void cpu_cache_init(void);
void cache_noop(void);
int run_uncached(long (*func)(void));

void __flush_dcache_page(page* page);
void __flush_anon_page(page* page, unsigned long vmaddr);
void copy_to_user_page(vm_area_struct* vma, page* page, unsigned long vaddr, void* dst,
                       const void* src, unsigned long len);
void copy_from_user_page(vm_area_struct* vma, page* page, unsigned long vaddr, void* dst,
                         const void* src, unsigned long len);
void* kmap_coherent(page* page, unsigned long addr);
void kunmap_coherent(void);

int qrnl_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
u32 qrnl_inv_prefetch(unsigned long addr, unsigned long size);
// What the platform tells drivers about its caches.
struct qrnl_cache_info {
    u32 max_writeback;
    u32 max_writethrough;
    u32 prefetch_enabled;
};
void qrnl_get_cache_info(qrnl_cache_info* info);
long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
}

// The cacheflush call's cache selection.
#define ICACHE 0x1
#define DCACHE 0x2
#define BCACHE (ICACHE | DCACHE)
#define PREFETCH_BUFFER 0x80000000U

#define ARCH_IMPLEMENTS_FLUSH_DCACHE_PAGE 1
static inline void flush_dcache_page(page* page)
{
    if (cpu_has_dc_aliases || !cpu_has_ic_fills_f_dc)
        __flush_dcache_page(page);
}
#define flush_dcache_mmap_lock(mapping) do { } while (0)
#define flush_dcache_mmap_unlock(mapping) do { } while (0)

#define ARCH_HAS_FLUSH_ANON_PAGE
static inline void flush_anon_page(vm_area_struct*, page* page, unsigned long vmaddr)
{
    if (cpu_has_dc_aliases && PageAnon(page))
        __flush_anon_page(page, vmaddr);
}

static inline void flush_icache_page(vm_area_struct*, page*) {}

static inline void flush_cache_vmap(unsigned long, unsigned long)
{
    if (cpu_has_dc_aliases)
        __flush_cache_vmap();
}
static inline void flush_cache_vunmap(unsigned long, unsigned long)
{
    if (cpu_has_dc_aliases)
        __flush_cache_vunmap();
}

#define ARCH_HAS_FLUSH_KERNEL_DCACHE_PAGE
static inline void flush_kernel_dcache_page(page* page) { flush_dcache_page(page); }

static inline void flush_kernel_vmap_range(void* vaddr, int size)
{
    if (cpu_has_dc_aliases)
        __flush_kernel_vmap_range((unsigned long)vaddr, size);
}
static inline void invalidate_kernel_vmap_range(void* vaddr, int size)
{
    if (cpu_has_dc_aliases)
        __flush_kernel_vmap_range((unsigned long)vaddr, size);
}
