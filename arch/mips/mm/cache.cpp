// The cache operation set, the page protections that depend on the cache
// attribute, the cacheflush system call and the core's read-ahead buffer.
#include <asm/cacheflush.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/mm_types.h>
#include <drelm/rwsem.h>
#include <drelm/sched.h>
#include <drelm/export.h>

extern "C" {
// None of these pointers has an initial value, so each is null until CPU setup code stores a
// routine in it, and a call before that jumps to address zero. The flush functions below call
// through several of them.
void (*flush_cache_all)(void);
void (*__flush_cache_all)(void);
void (*flush_cache_mm)(mm_struct* mm);
void (*flush_cache_range)(vm_area_struct* vma, unsigned long start, unsigned long end);
void (*flush_cache_page)(vm_area_struct* vma, unsigned long page, unsigned long pfn);
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*flush_cache_sigtramp)(unsigned long addr);
void (*flush_icache_all)(void);
void (*flush_data_cache_page)(unsigned long addr);
void (*local_flush_data_cache_page)(void* addr);
void (*__flush_cache_vmap)(void);
void (*__flush_cache_vunmap)(void);
void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*_dma_cache_wback)(unsigned long start, unsigned long size);
void (*_dma_cache_inv)(unsigned long start, unsigned long size);
void (*r4k_blast_dcache)(void);
void (*r4k_blast_icache)(void);
void (*r4k_blast_scache)(void);
void (*r4k_blast_dcache_page)(unsigned long addr);
void (*r4k_blast_icache_page)(unsigned long addr);
void (*r4k_blast_scache_page)(unsigned long addr);

unsigned long icache_size, dcache_size, scache_size;
// Starts at page granularity, so by default shared mappings need no more than page alignment.
unsigned long shm_align_mask = PAGE_SIZE - 1;
unsigned long _page_cachable_default;
// Stays -1 unless the cca parameter is given at boot.
int cca = -1;
int coherentio;

pgprot_t protection_map[16];

// Its signature fits the pointers above that take no arguments, so it can fill an operation that
// needs no work.
void cache_noop(void) {}
}

namespace {

int __init cca_setup(char* str)
{
    get_option(&str, &cca);
    return 0;
}
early_param("cca", cca_setup);

int __init setcoherentio(char*)
{
    // The parameter's presence alone sets the flag; any value after it is ignored.
    coherentio = 1;
    return 0;
}
early_param("coherentio", setcoherentio);

// Protections by read 0x1, write 0x2, exec 0x4, shared 0x8.  Private
// writable mappings are read-only until their first write is copied.
struct prot_row {
    unsigned long bits;
    bool cachable;  // ORed with the default cache attribute
};
// The row number is the sum of the access bits. Private write is row 2 and gives 0x3, while shared
// write is row 10 (0x8 + 0x2) and gives 0x7, so the two differ only in bit 0x4. Rows 0 and 8 grant
// no access and take no cache attribute.
constexpr prot_row protections[16] = {
    {0x301, false}, {0x3, true}, {0x3, true}, {0x3, true}, {0x3, true}, {0x3, true},
    {0x3, true},    {0x3, true}, {0x301, false}, {0x3, true}, {0x7, true}, {0x7, true},
    {0x3, true},    {0x3, true}, {0x7, true}, {0x7, true},
};
// The same with read- and execute-inhibit bits.
constexpr unsigned long protections_rixi[16] = {
    0x31, 0x11, 0x31, 0x11, 0x21, 0x1, 0x21, 0x1, 0x31, 0x11, 0x33, 0x13, 0x21, 0x1, 0x23, 0x3,
};

constexpr u32 PREFETCH_INVALIDATE = 0x100;

// The data cache lines of the present pages of [addr, addr + bytes) in the
// current address space; -EFAULT at the first page without an entry.
int flush_user_dcache_range(unsigned long addr, unsigned long bytes)
{
    mm_struct* mm = current->addr_space;
    // A kernel thread has no address space of its own, so there are no page tables to walk.
    if (!mm)
        return -EFAULT;
    int ret = 0;
    // Held for reading over the whole walk, so that no mapping is added or removed between reading
    // an entry and flushing its page.
    down_read(&mm->mmap_sem);
    // Starts at the page holding addr, so partly covered pages are flushed whole. With 4 KiB
    // pages, addr 0x1ff0 and 0x20 bytes visit 0x1000 and 0x2000.
    for (unsigned long page = addr & PAGE_MASK; page < addr + bytes; page += PAGE_SIZE) {
        pte_t* ptep =
            pte_offset_kernel(pmd_offset(pud_offset(pgd_offset(mm, page), page), page), page);
        if (!(pte_val(*ptep) & PTE_PRESENT)) {
            // Leaves through the common exit so that the semaphore is released. Pages before this
            // one have already been flushed.
            ret = -EFAULT;
            break;
        }
        r4k_blast_dcache_page(page);
        r4k_blast_scache_page(page);
    }
    up_read(&mm->mmap_sem);
    return ret;
}

}  // namespace

extern "C" {

void setup_protection_map(void)
{
    // Read once here, so the default attribute must be settled before this runs; a later change
    // does not reach the table.
    unsigned long c = _page_cachable_default;
    for (int i = 0; i < 16; i++) {
        // In the inhibit table, 0x20 is set in the rows without read and 0x10 in those without
        // exec. Every row takes the cache attribute, even those without access.
        if (cpu_has_rixi)
            protection_map[i] = __pgprot(c | protections_rixi[i]);
        else
            protection_map[i] =
                __pgprot(protections[i].bits | (protections[i].cachable ? c : 0));
    }
}

// Invalidates the core's read-ahead buffer, whose control word sits at the
// start of the core register block (CP0 register 22, select 6).
u32 qrnl_inv_prefetch(unsigned long, unsigned long)
{
    // Keeps bits 18 to 28 of the register as the block's physical base and moves it into the
    // uncached KSEG1 segment. For example, 0xff500003 becomes 0x1f500000 and then 0xbf500000.
    unsigned long base = (__read_32bit_c0_register(22, 6) & 0x1ffc0000) | 0xa0000000;
    volatile u32* ctrl = (volatile u32*)base;
    *ctrl = *ctrl | PREFETCH_INVALIDATE;
    // Reading the word back makes the store reach the register before the function returns. The
    // range arguments are unused, so callers may pass virtual or bus addresses.
    return *ctrl;
}

int qrnl_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
    if (cache == PREFETCH_BUFFER) {
        qrnl_inv_prefetch(addr, bytes);
        return 0;
    }
    if (cache & ICACHE) {
        flush_icache_range(addr, addr + bytes);
        return 0;
    }
    if (cache & DCACHE) {
        // Zero bytes means the whole cache. A range at least as large as the cache is treated the
        // same way, which needs neither page tables nor an address space and so cannot fail with
        // -EFAULT.
        if (bytes == 0 || bytes >= dcache_size) {
            r4k_blast_dcache();
            r4k_blast_scache();
            __asm__ __volatile__("sync" ::: "memory");
            return 0;
        }
        int ret = flush_user_dcache_range(addr, bytes);
        if (ret)
            return ret;
    }
    if (cache & PREFETCH_BUFFER)
        qrnl_inv_prefetch(addr, bytes);
    // Waits for the cache operations above to complete, and keeps the compiler from moving memory
    // accesses across this point.
    __asm__ __volatile__("sync" ::: "memory");
    return 0;
}

long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
    // Stops a zero length here, since qrnl_cacheflush would take it as a request for the whole
    // cache.
    if (bytes == 0)
        return 0;
    // The sum is tested too, because a range can start below the limit and end above it. With a
    // mask of 0x80000000, 0x7ffff000 plus 0x2000 gives 0x80001000, which is refused although
    // neither operand has the bit.
    if ((addr | bytes | (addr + bytes)) & current_thread_info()->addr_limit.seg)
        return -EFAULT;
    return qrnl_cacheflush(addr, bytes, cache);
}

void qrnl_get_cache_info(qrnl_cache_info* info)
{
    info->max_writeback = 64;
    info->max_writethrough = 256;
    info->prefetch_enabled = 1;
}

}  // extern "C"

// For the operations, the pointer variable itself is exported, so a module calls whichever routine
// is installed at that moment.
EXPORT_SYMBOL(__flush_cache_all);
EXPORT_SYMBOL(__flush_kernel_vmap_range);
EXPORT_SYMBOL(_dma_cache_wback_inv);
EXPORT_SYMBOL(_page_cachable_default);
EXPORT_SYMBOL(flush_data_cache_page);
EXPORT_SYMBOL(local_flush_data_cache_page);
EXPORT_SYMBOL(qrnl_cacheflush);
EXPORT_SYMBOL(qrnl_get_cache_info);
EXPORT_SYMBOL(qrnl_inv_prefetch);
EXPORT_SYMBOL(shm_align_mask);
