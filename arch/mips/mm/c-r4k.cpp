// Caches of R4000-style processors: probing the geometry, the flush rules
// for address spaces, kernel ranges, instruction fetch and DMA, and the
// cache start-up that installs them.
//
// The kernel works with 64-byte lines throughout; the whole-cache and page
// primitives are the 64-byte versions whatever the probe finds.  The data
// cache may alias: a way larger than a page caches one physical page under
// several colours, which the aliasing code (kmap-coherent.cpp) handles.
#include <asm/cacheflush.h>
#include <asm/cpu-features.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/preempt.h>
#include <drelm/sched.h>
#include <drelm/uaccess.h>
#include <asm/page-gen.h>
#include <asm/traps.h>
#include <drelm/smp.h>

extern "C" {
extern char except_vec2_generic[];
extern void (*board_cache_error_setup)(void);
extern char _stext[];
}

namespace {

#define read_c0_config6() __read_32bit_c0_register(16, 6)
#define write_c0_config6(v) __write_32bit_c0_register(16, 6, v)
#define write_c0_config7(v) __write_32bit_c0_register(16, 7, v)
#define write_c0_taglo(v) __write_32bit_c0_register(28, 0, v)
#define read_c0_taglo() __read_32bit_c0_register(28, 0)
#define write_c0_taghi(v) __write_32bit_c0_register(29, 0, v)

constexpr unsigned Index_Store_Tag_SD = 0x0b;
constexpr unsigned Index_Load_Tag_SD = 0x07;
constexpr unsigned Index_Writeback_Inv_SD = 0x03;

constexpr u32 CONF_CM_CMASK_BITS = 0x7;
constexpr u32 CONF_DB = 0x8;  // Config0 bit 3

const char* const way_string[] = {
    nullptr, "direct mapped", "2-way", "3-way", "4-way", "5-way", "6-way", "7-way", "8-way",
};

bool type_in(u32 type, std::initializer_list<u32> types)
{
    for (u32 t : types)
        if (type == t)
            return true;
    return false;
}

// The processors whose secondary cache the kernel writes back with the
// primary ones.
bool has_r4k_scache_rules(u32 type) { return type_in(type, {12, 13, 18, 19, 28, 29, 30}); }

// The cross-CPU form of a flush: the other online CPUs, then this one.
void r4k_on_each_cpu(void (*func)(void* info), void* info)
{
    smp_call_function(func, info, 1);
    func(info);
}

unsigned long this_cpu_has_context(mm_struct* mm) { return cpu_context(smp_processor_id(), mm); }

void blast_dcache64(void) { blast_cache64_index<Index_Writeback_Inv_D>(current_cpu_data.dcache); }
void blast_icache64(void) { blast_cache64_index<Index_Invalidate_I>(current_cpu_data.icache); }
void blast_scache64(void) { blast_cache64_index<Index_Writeback_Inv_SD>(current_cpu_data.scache); }
void r4k_blast_dcache_page_dc64(unsigned long addr) { blast_page64<Hit_Writeback_Inv_D>(addr); }
void blast_icache64_page(unsigned long addr) { blast_page64<Hit_Invalidate_I>(addr); }
void blast_scache64_page(unsigned long addr) { blast_page64<Hit_Writeback_Inv_SD>(addr); }
void scache_noop(void) {}
void scache_page_noop(unsigned long) {}

void local_r4k___flush_cache_all(void*)
{
    r4k_blast_dcache();
    r4k_blast_icache();
    if (has_r4k_scache_rules(current_cpu_data.cpu_type))
        r4k_blast_scache();
}

void r4k___flush_cache_all(void) { r4k_on_each_cpu(local_r4k___flush_cache_all, nullptr); }

void local_r4k_flush_cache_mm(void* arg)
{
    mm_struct* mm = (mm_struct*)arg;
    if (!this_cpu_has_context(mm))
        return;
    if (type_in(current_cpu_data.cpu_type, {12, 13, 18, 19})) {
        r4k_blast_scache();
        return;
    }
    r4k_blast_dcache();
}

void r4k_flush_cache_mm(mm_struct* mm) { r4k_on_each_cpu(local_r4k_flush_cache_mm, mm); }

void local_r4k_flush_cache_range(void* arg)
{
    vm_area_struct* vma = (vm_area_struct*)arg;
    if (!this_cpu_has_context(vma->mm))
        return;
    r4k_blast_dcache();
    if (vma->vm_flags & VMA_EXEC)
        r4k_blast_icache();
}

void r4k_flush_cache_range(vm_area_struct* vma, unsigned long, unsigned long)
{
    r4k_on_each_cpu(local_r4k_flush_cache_range, vma);
}

struct flush_cache_page_args {
    vm_area_struct* vma;
    unsigned long addr;
    unsigned long pfn;
};

void local_r4k_flush_cache_page(void* arg)
{
    auto* fcp = (flush_cache_page_args*)arg;
    vm_area_struct* vma = fcp->vma;
    mm_struct* mm = vma->mm;
    unsigned long addr = fcp->addr & PAGE_MASK;
    bool exec = vma->vm_flags & VMA_EXEC;

    if (!this_cpu_has_context(mm))
        return;

    pte_t* ptep = pte_offset_kernel(pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr), addr);
    if (!(pte_val(*ptep) & PTE_PRESENT))
        return;

    // The user address itself works when this CPU runs mm and the entry is
    // valid; otherwise a kernel address of the page, of the user's colour
    // when the page is mapped and clean.
    bool user_addr = mm == current->active_addr_space && (pte_val(*ptep) & PTE_VALID);
    bool coherent = false;
    if (!user_addr) {
        page* pg = pfn_to_page(fcp->pfn);
        coherent = page_mapped(pg) && !PageArch1(pg);
        if (coherent) {
            addr = (unsigned long)kmap_coherent(pg, addr);
        } else {
            pagefault_disable();
            addr = (unsigned long)pfn_to_virt(fcp->pfn);
        }
    }

    r4k_blast_dcache_page(addr);
    if (exec)
        r4k_blast_icache_page(addr);

    if (!user_addr) {
        if (coherent)
            kunmap_coherent();
        else
            pagefault_enable();
    }
}

void r4k_flush_cache_page(vm_area_struct* vma, unsigned long addr, unsigned long pfn)
{
    flush_cache_page_args args{vma, addr, pfn};
    r4k_on_each_cpu(local_r4k_flush_cache_page, &args);
}

// Makes written code fetchable.  The line operations may meet user
// addresses that do not translate; those lines are skipped.
void local_r4k_flush_icache_range(unsigned long start, unsigned long end)
{
    if (start >= end)
        return;
    unsigned long size = end - start;
    if (size < dcache_size)
        protected_blast_range64<Hit_Writeback_Inv_D>(start, end);
    else
        r4k_blast_dcache();
    if (size > icache_size)
        r4k_blast_icache();
    else
        protected_blast_range64<Hit_Invalidate_I>(start, end);
}

struct flush_icache_range_args {
    unsigned long start;
    unsigned long end;
};

void local_r4k_flush_icache_range_ipi(void* arg)
{
    auto* fir = (flush_icache_range_args*)arg;
    local_r4k_flush_icache_range(fir->start, fir->end);
}

void r4k_flush_icache_range(unsigned long start, unsigned long end)
{
    flush_icache_range_args args{start, end};
    r4k_on_each_cpu(local_r4k_flush_icache_range_ipi, &args);
}

void local_r4k_flush_cache_sigtramp(void* arg)
{
    unsigned long addr = (unsigned long)arg & ~63UL;
    protected_cache_op<Hit_Writeback_Inv_D>(addr);
    protected_cache_op<Hit_Invalidate_I>(addr);
}

void r4k_flush_cache_sigtramp(unsigned long addr)
{
    r4k_on_each_cpu(local_r4k_flush_cache_sigtramp, (void*)addr);
}

void r4k_flush_icache_all(void) {}

void local_r4k_flush_data_cache_page(void* addr) { r4k_blast_dcache_page((unsigned long)addr); }

void r4k_flush_data_cache_page(unsigned long addr)
{
    if (in_atomic())
        local_r4k_flush_data_cache_page((void*)addr);
    else
        r4k_on_each_cpu(local_r4k_flush_data_cache_page, (void*)addr);
}

struct flush_kernel_vmap_range_args {
    unsigned long vaddr;
    int size;
};

void local_r4k_flush_kernel_vmap_range(void* arg)
{
    auto* vmra = (flush_kernel_vmap_range_args*)arg;
    if ((unsigned long)vmra->size >= dcache_size)
        r4k_blast_dcache();
    else
        blast_range64<Hit_Writeback_Inv_D>(vmra->vaddr, vmra->vaddr + vmra->size);
}

void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size)
{
    flush_kernel_vmap_range_args args{vaddr, size};
    r4k_on_each_cpu(local_r4k_flush_kernel_vmap_range, &args);
}

void r4k__flush_cache_vmap(void) { r4k_blast_dcache(); }
void r4k__flush_cache_vunmap(void) { r4k_blast_dcache(); }

// DMA maintenance is local: the buffer's lines live in this CPU's cache
// only as far as this CPU touched them.  The write-back form also
// invalidates.
void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size)
{
    BUG_ON(size == 0);
    if (size >= dcache_size)
        r4k_blast_dcache();
    else
        blast_range64<Hit_Writeback_Inv_D>(addr, addr + size);
    __asm__ __volatile__("sync" ::: "memory");
}

void r4k_dma_cache_inv(unsigned long addr, unsigned long size)
{
    BUG_ON(size == 0);
    if (size >= dcache_size)
        r4k_blast_dcache();
    else
        blast_range64<Hit_Invalidate_D>(addr, addr + size);
    __asm__ __volatile__("sync" ::: "memory");
}

// RM7000 erratum: the instruction cache's tags must be written before the
// cache is first used.
void __init rm7k_erratum31(void)
{
    write_c0_taglo(0);
    write_c0_taghi(0);
    for (unsigned long addr = INDEX_BASE; addr <= INDEX_BASE + 4096; addr += 32) {
        for (unsigned long way = 0; way < 4 * 4096; way += 4096) {
            cache_op<Index_Store_Tag_I>(addr + way);
            cache_op<Fill>(addr + way);
            cache_op<Index_Store_Tag_I>(addr + way);
        }
    }
}

unsigned int lowest_bit(unsigned long v) { return v ? __builtin_ctzl(v) : 0; }

// The geometry rows of legacy processors, which read it from Config0.
enum class legacy_kind { standard, r10k, vr41_small, vr41_31, rm7000, loongson2 };
struct legacy_row {
    u8 first, last;
    u8 ways;
    bool waybit_by_size;
    u32 options;
    legacy_kind kind;
};
constexpr legacy_row legacy_rows[] = {
    {11, 13, 1, false, 0x800, legacy_kind::standard},
    {15, 15, 1, false, 0x800, legacy_kind::standard},
    {17, 19, 1, false, 0x800, legacy_kind::standard},
    {20, 20, 2, true, 0x800, legacy_kind::standard},
    {23, 24, 2, true, 0x800, legacy_kind::standard},
    {26, 26, 2, true, 0x800, legacy_kind::standard},
    {25, 25, 2, false, 0x40800, legacy_kind::standard},
    {27, 27, 2, false, 0x40800, legacy_kind::standard},
    {28, 30, 2, false, 0x40000, legacy_kind::r10k},
    {31, 34, 1, false, 0x800, legacy_kind::vr41_small},
    {37, 38, 1, false, 0x800, legacy_kind::vr41_small},
    {35, 36, 2, true, 0x800, legacy_kind::vr41_31},
    {39, 39, 4, true, 0x40800, legacy_kind::rm7000},
    {42, 42, 4, false, 0x40800, legacy_kind::standard},
    {71, 71, 2, false, 0, legacy_kind::loongson2},
};

void __init probe_legacy_pcache(cpuinfo_mips& c, const legacy_row& row, u32 config, u32 prid)
{
    unsigned int ways = row.ways;
    u32 options = row.options;
    unsigned long base = 4096;
    switch (row.kind) {
    case legacy_kind::r10k:
        icache_size = 4096UL << ((config >> 29) & 7);
        dcache_size = 4096UL << ((config >> 26) & 7);
        c.icache.line_size = 64;
        c.dcache.line_size = 32;
        break;
    case legacy_kind::vr41_31:
        if (c.cpu_type == 36) {
            config &= ~(1u << 13);
            write_c0_config(config);
        }
        if (prid == 0xc80) {
            config |= (1u << 16) | (1u << 22);
            write_c0_config(config);
        } else if (prid == 0xc81 || prid == 0xc82) {
            config |= 1u << 22;
            write_c0_config(config);
        }
        if (prid >= 0xc80 && prid <= 0xc82)
            options = 0;
        base = 1024;
        break;
    case legacy_kind::vr41_small:
        base = 1024;
        break;
    case legacy_kind::rm7000:
        rm7k_erratum31();
        break;
    case legacy_kind::loongson2:
        ways = (prid & 3) ? 4 : 2;
        break;
    case legacy_kind::standard:
        break;
    }
    if (row.kind != legacy_kind::r10k) {
        icache_size = base << ((config >> 9) & 7);
        dcache_size = base << ((config >> 6) & 7);
        c.icache.line_size = 16 << ((config >> 5) & 1);
        c.dcache.line_size = 16 << ((config >> 4) & 1);
    }
    c.icache.ways = c.dcache.ways = ways;
    c.icache.way_bit = row.waybit_by_size ? lowest_bit(icache_size / ways) : 0;
    c.dcache.way_bit = row.waybit_by_size ? lowest_bit(dcache_size / ways) : 0;
    c.options |= options;
}

void __init probe_pcache(void)
{
    cpuinfo_mips& c = current_cpu_data;
    u32 config = read_c0_config();
    u32 prid = read_c0_prid();

    const legacy_row* legacy = nullptr;
    for (const legacy_row& row : legacy_rows)
        if (c.cpu_type >= row.first && c.cpu_type <= row.last)
            legacy = &row;

    if (legacy) {
        probe_legacy_pcache(c, *legacy, config, prid);
    } else {
        // MIPS32/MIPS64 cores describe their primary caches in Config1.
        if (!(config & 0x80000000))
            panic("Don't know how to probe P-caches on this cpu.");
        u32 config1 = read_c0_config1();

        unsigned int lsize = (config1 >> 19) & 7;
        c.icache.line_size = lsize ? 2 << lsize : 0;
        c.icache.sets = 32 << (((config1 >> 22) + 1) & 7);
        c.icache.ways = 1 + ((config1 >> 16) & 7);
        icache_size = c.icache.sets * c.icache.ways * c.icache.line_size;
        c.icache.way_bit = lowest_bit(icache_size / c.icache.ways);
        if (config & 0x8)
            c.icache.flags |= MIPS_CACHE_VTAG;

        c.dcache.flags = 0;
        lsize = (config1 >> 10) & 7;
        c.dcache.line_size = lsize ? 2 << lsize : 0;
        c.dcache.sets = 32 << (((config1 >> 13) + 1) & 7);
        c.dcache.ways = 1 + ((config1 >> 7) & 7);
        dcache_size = c.dcache.sets * c.dcache.ways * c.dcache.line_size;
        c.dcache.way_bit = lowest_bit(dcache_size / c.dcache.ways);

        c.options |= MIPS_CPU_PREFETCH;
    }

    if ((prid & 0xffc0) == 0x400 && !(config & (1u << 17)) && c.icache.line_size != 16)
        panic("Improper R4000SC processor configuration detected");

    c.icache.way_size = icache_size / c.icache.ways;
    c.dcache.way_size = dcache_size / c.dcache.ways;
    c.icache.sets = c.icache.line_size ? icache_size / (c.icache.line_size * c.icache.ways) : 0;
    c.dcache.sets = c.dcache.line_size ? dcache_size / (c.dcache.line_size * c.dcache.ways) : 0;

    // Indexing and aliasing of the data cache.
    u32 type = c.cpu_type;
    if (type_in(type, {67, 68, 69, 70, 75})) {
        c.dcache.flags |= MIPS_CACHE_PINDEX;
    } else if (type_in(type, {28, 29, 30})) {
        // Physically indexed by design; nothing to record.
    } else {
        bool pindex = false;
        if (type_in(type, {50, 51, 52, 53, 63, 64})) {
            if (type == 53) {
                unsigned int rev = prid & 0xff;
                unsigned int imp = (prid >> 8) & 0xff;
                bool old_74k = imp == 0x9a && rev < 0x25;
                if (rev <= 0x50 || old_74k)
                    c.dcache.flags |= MIPS_CACHE_VTAG;
                if (rev == 0x50 || old_74k)
                    write_c0_config6(read_c0_config6() | (1u << 13));
            }
            pindex = read_c0_config7() & (1u << 16);
        }
        if (pindex)
            c.dcache.flags |= MIPS_CACHE_PINDEX;
        else if (c.dcache.way_size > PAGE_SIZE)
            c.dcache.flags |= MIPS_CACHE_ALIASES;
    }
    if (type == 54)
        c.icache.flags |= MIPS_CACHE_IC_F_DC;
    if (type == 67)
        c.icache.flags |= MIPS_CACHE_VTAG;

    printk(KERN_DEFAULT "Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n",
           (long)(icache_size >> 10), way_string[c.icache.ways],
           (c.icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT", c.icache.line_size);
    printk(KERN_DEFAULT "Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n",
           (long)(dcache_size >> 10), way_string[c.dcache.ways],
           (c.dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
           (c.dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases",
           c.dcache.line_size);
}

// Sizes a secondary cache by tag writes: after a zero tag is stored at the
// base, the first power-of-two offset that reads back a non-zero tag is
// where the cache stops wrapping.  Runs uncached.
long __init probe_scache(void)
{
    cpuinfo_mips& c = current_cpu_data;
    u32 config = read_c0_config();
    unsigned long begin = (unsigned long)_stext & ~(4UL * 1024 * 1024 - 1);
    unsigned long end = begin + 4UL * 1024 * 1024;
    unsigned long addr;

    unsigned long flags;
    local_irq_save(flags);
    unsigned long pow2 = 64 * 1024;
    for (addr = begin; addr < end; addr = begin + pow2) {
        (void)*(volatile unsigned long*)addr;
        pow2 <<= 1;
    }
    write_c0_taglo(0);
    write_c0_taghi(0);
    __asm__ __volatile__("nop; nop; nop; nop");
    cache_op<Index_Store_Tag_I>(begin);
    cache_op<Index_Store_Tag_D>(begin);
    cache_op<Index_Store_Tag_SD>(begin);
    pow2 = 128 * 1024;
    for (addr = begin + pow2; addr < end; addr = begin + pow2) {
        cache_op<Index_Load_Tag_SD>(addr);
        __asm__ __volatile__("nop; nop; nop; nop");
        if (!read_c0_taglo())
            break;
        pow2 <<= 1;
    }
    local_irq_restore(flags);
    scache_size = addr - begin;
    c.scache.line_size = 16 << ((config >> 22) & 3);
    c.scache.ways = 1;
    c.dcache.way_bit = 0;
    return 1;
}

void __init setup_scache(void)
{
    cpuinfo_mips& c = current_cpu_data;
    u32 config = read_c0_config();
    u32 type = c.cpu_type;
    bool sc_present = false;

    if (type_in(type, {12, 13, 18, 19})) {
        sc_present = run_uncached(probe_scache);
        if (sc_present)
            c.options |= MIPS_CPU_CACHE_CDEX_S;
    } else if (type_in(type, {28, 29, 30})) {
        scache_size = 0x80000UL << ((config >> 16) & 7);
        c.scache.line_size = 64 << ((config >> 13) & 1);
        c.scache.ways = 2;
        c.scache.way_bit = 0;
        sc_present = true;
    } else if (type_in(type, {24, 26, 39, 76})) {
        return;
    } else {
        if ((c.isa_levels & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 |
                             MIPS_CPU_ISA_M64R2)) &&
            !(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
            panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
    }
    if (!sc_present)
        return;

    c.scache.way_size = scache_size / c.scache.ways;
    c.scache.sets = scache_size / (c.scache.line_size * c.scache.ways);
    printk(KERN_DEFAULT "Unified secondary cache %ldkB %s, linesize %d bytes.\n",
           (long)(scache_size >> 10), way_string[c.scache.ways], c.scache.line_size);
    c.options |= MIPS_CPU_INCLUSIVE_CACHES;
}

// Types 54: the Alchemy cores whose Config0 bit 19 must be set.
void __init au1x00_fixup_config_od(void)
{
    u32 prid = read_c0_prid();
    if (prid == 0x00030100 || prid == 0x00030201 || prid == 0x00030202 || prid == 0x01030200 ||
        (prid >= 0x02030200 && prid <= 0x02030202))
        write_c0_config(read_c0_config() | (1u << 19));
}

// The cache attribute of ordinary memory: the "cca" option, else what the
// firmware left in Config0 for kernel segment 0.
void __init coherency_setup(void)
{
    if ((unsigned int)cca >= 8)
        cca = read_c0_config() & CONF_CM_CMASK_BITS;
    _page_cachable_default = (unsigned long)cca << _CACHE_SHIFT;
    write_c0_config((read_c0_config() & ~CONF_CM_CMASK_BITS) | cca);
}

void __init r4k_cache_error_setup(void)
{
    set_uncached_handler(0x100, except_vec2_generic, 0x80);
}

void __init r4k_cache_init(void)
{
    cpuinfo_mips& c = current_cpu_data;

    probe_pcache();
    setup_scache();

    r4k_blast_dcache_page = r4k_blast_dcache_page_dc64;
    r4k_blast_dcache = blast_dcache64;
    r4k_blast_icache_page = blast_icache64_page;
    r4k_blast_icache = blast_icache64;
    if (scache_size) {
        r4k_blast_scache = blast_scache64;
        r4k_blast_scache_page = blast_scache64_page;
    } else {
        r4k_blast_scache = scache_noop;
        r4k_blast_scache_page = scache_page_noop;
    }

    shm_align_mask = PAGE_SIZE - 1;
    if (c.dcache.line_size)
        shm_align_mask = max<unsigned long>(c.dcache.sets * c.dcache.line_size - 1, PAGE_SIZE - 1);

    __flush_cache_vmap = r4k__flush_cache_vmap;
    __flush_cache_vunmap = r4k__flush_cache_vunmap;
    flush_cache_all = cache_noop;
    __flush_cache_all = r4k___flush_cache_all;
    flush_cache_mm = r4k_flush_cache_mm;
    flush_cache_page = r4k_flush_cache_page;
    flush_cache_range = r4k_flush_cache_range;
    __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
    flush_cache_sigtramp = r4k_flush_cache_sigtramp;
    flush_icache_all = r4k_flush_icache_all;
    local_flush_data_cache_page = local_r4k_flush_data_cache_page;
    flush_data_cache_page = r4k_flush_data_cache_page;
    flush_icache_range = r4k_flush_icache_range;
    local_flush_icache_range = local_r4k_flush_icache_range;
    if (coherentio) {
        _dma_cache_wback_inv = (void (*)(unsigned long, unsigned long))cache_noop;
        _dma_cache_wback = (void (*)(unsigned long, unsigned long))cache_noop;
        _dma_cache_inv = (void (*)(unsigned long, unsigned long))cache_noop;
    } else {
        _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
        _dma_cache_wback = r4k_dma_cache_wback_inv;
        _dma_cache_inv = r4k_dma_cache_inv;
    }

    build_clear_page();
    build_copy_page();

    local_r4k___flush_cache_all(nullptr);

    coherency_setup();

    if (type_in(c.cpu_type, {11, 12, 13, 17, 18, 19}))
        write_c0_config(read_c0_config() & ~CONF_DB);
    if (c.cpu_type == 54)
        au1x00_fixup_config_od();

    board_cache_error_setup = r4k_cache_error_setup;
}

}  // namespace

extern "C" void __init cpu_cache_init(void)
{
    if (cpu_has_4k_cache)
        r4k_cache_init();
    setup_protection_map();
}
