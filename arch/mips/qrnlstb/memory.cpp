// Reserved memory regions ("qmem") that media hardware and user-space
// drivers own, and the wired TLB entry that maps upper memory.
//
// Regions are requested by the "qmem" option, carved out of RAM while the
// boot allocator is filled, and published in the resource tree.  They never
// change afterwards and are read without locks.
#include <asm/bootinfo.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/qmem.h>
#include <drelm/bootmem.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/ioport.h>
#include <drelm/mm.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/export.h>

extern "C" {
extern unsigned long qrnl_dram0_size_mb;

qmem_region qmem_regions[QMEM_MAX_REGIONS];
int n_qmem_regions;
int qmem_disabled;
int qmem_defaults_set;
}

namespace {

// Low memory as far as the regions are concerned: DRAM0 up to 256 MB.
unsigned long lowmem_mb(void) { return min(qrnl_dram0_size_mb, 256UL); }

struct tlb_mapping {
    u32 entrylo0, entrylo1, entryhi, pagemask;
};

// Virtual 0xc0000000 maps physical 0x20000000 cached, 0xd0000000 the same
// memory uncached: two 256 MB pages, global.
constexpr tlb_mapping uppermem_mappings = {0x0080001f, 0x00800017, 0xc0000000, 0x1fffe000};

__always_inline void tlb_write_indexed(void)
{
    __asm__ __volatile__("sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3\n\t"
                         "tlbwi\n\t"
                         "sll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 1\n\tsll $0, $0, 3" ::
                             : "memory");
}


// The region with the lowest start that lies entirely inside
// [start, start + size), or null.
qmem_region* first_region_inside(unsigned long start, unsigned long size)
{
    qmem_region* best = nullptr;
    for (int i = 0; i < n_qmem_regions; i++) {
        qmem_region& r = qmem_regions[i];
        if (r.start < start || r.start + r.size > start + size)
            continue;
        if (!best || r.start < best->start)
            best = &r;
    }
    return best;
}

}  // namespace

extern "C" {

int __init qmem_setup(char* str)
{
    char* p = str;
    unsigned long size = memparse(p, &p);
    unsigned long start = 0;
    if (*p == '@')
        start = memparse(p + 1, &p);

    if (size > 0x40000000UL || start > 0x80000000UL) {
        pr_warning("qmem: argument '%s' is out of range, ignoring\n", str);
        return 0;
    }
    if (size == 0) {
        pr_info("qmem: disabling reserved memory\n");
        qmem_disabled = 1;
        return 0;
    }
    if ((size | start) & (PAGE_SIZE - 1)) {
        pr_warning("qmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
        return 0;
    }
    if (start == 0) {
        unsigned long low = lowmem_mb() << 20;
        if (size >= low) {
            pr_warning("qmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
                       lowmem_mb());
            return 0;
        }
        start = low - size;
    }
    if (n_qmem_regions == QMEM_MAX_REGIONS) {
        pr_warning("qmem: too many regions, ignoring extras\n");
        return 0;
    }
    qmem_regions[n_qmem_regions++] = {(u32)start, (u32)size, 0};
    return 0;
}
early_param("qmem", qmem_setup);

void __init qrnl_free_bootmem(unsigned long start, unsigned long size)
{
    static bool defaults_decided __initdata;
    if (!defaults_decided) {
        defaults_decided = true;
        if (qmem_disabled) {
            n_qmem_regions = 0;
        } else if (n_qmem_regions == 0 && qrnl_dram0_size_mb > 64) {
            qmem_regions[0] = {64U << 20, (u32)((lowmem_mb() - 64) << 20), 0};
            n_qmem_regions = 1;
            qmem_defaults_set = 1;
        }
    }

    while (size > 0) {
        qmem_region* r = first_region_inside(start, size);
        if (r && r->start == start) {
            pr_info("qmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
                    (unsigned long)r->size >> 20, (unsigned long)r->start >> 20,
                    (unsigned long)r->size, (unsigned long)r->start);
            r->valid = 1;
            start += r->size;
            size -= r->size;
            continue;
        }
        unsigned long chunk = r ? r->start - start : size;
        printk(KERN_DEBUG "qmem: adding %lu MB DRELM region at %lu MB (0x%08lx@0x%08lx)\n", chunk >> 20,
                 start >> 20, chunk, start);
        free_bootmem(start, chunk);
        start += chunk;
        size -= chunk;
    }
}

// Each reserved region appears in the memory resource tree as "qmem.N",
// N counting only the regions that were actually reserved.
int __init qmem_region_setup(void)
{
    int idx = 0;
    for (int i = 0; i < n_qmem_regions; i++) {
        const qmem_region& r = qmem_regions[i];
        if (!r.valid)
            continue;
        resource* res = (resource*)kzalloc(sizeof(*res), GFP_KERNEL);
        char* name = (char*)kzalloc(16, GFP_KERNEL);
        if (!res || !name) {
            kfree(res);
            kfree(name);
            break;
        }
        snprintf(name, 16, "qmem.%d", idx++);
        res->name = name;
        res->start = r.start;
        res->end = r.start + r.size - 1;
        res->flags = IORESOURCE_MEM;
        insert_resource(&iomem_resource, res);
    }
    return 0;
}
arch_initcall(qmem_region_setup);

int qmem_find_region(unsigned long start, unsigned long size)
{
    int idx = 0;
    for (int i = 0; i < n_qmem_regions; i++) {
        const qmem_region& r = qmem_regions[i];
        if (!r.valid)
            continue;
        if (start >= r.start && start + size <= r.start + r.size)
            return idx;
        idx++;
    }
    return -ENOENT;
}

int qmem_region_info(int index, unsigned long* start, unsigned long* size)
{
    int idx = 0;
    for (int i = 0; i < n_qmem_regions; i++) {
        const qmem_region& r = qmem_regions[i];
        if (!r.valid)
            continue;
        if (idx++ == index) {
            *start = r.start;
            *size = r.size;
            return 0;
        }
    }
    return -ENOENT;
}

// The page behind a user address that maps a reserved region; such
// mappings have no page records of their own in the address space.
int qmem_get_page(mm_struct* mm, vm_area_struct*, unsigned long addr, page** pagep)
{
    addr &= PAGE_MASK;
    pmd_t* pmd = pmd_offset(pud_offset(pgd_offset(mm, addr), addr), addr);
    if (pmd_none(*pmd))
        return -EFAULT;
    pte_t pte = *pte_offset_map(pmd, addr);
    if (pte_none(pte))
        return -EFAULT;
    unsigned long pfn = pte_pfn(pte);
    if (qmem_find_region(PFN_PHYS(pfn), PAGE_SIZE) < 0)
        return -EFAULT;
    if (pagep) {
        page* pg = pfn_to_page(pfn);
        get_page(pg);
        *pagep = pg;
    }
    return 0;
}

// Called with interrupts off by prom_init and by the second thread's reset
// routine, which has no thread record yet.
void qrnl_upper_tlb_setup(void)
{
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    write_c0_pagemask(0);
    write_c0_wired(0);

    int entries = ((read_c0_config1() >> 25) & 0x3f) + 1;
    for (int i = 0; i < entries; i++) {
        write_c0_entryhi(0x80000000UL + ((unsigned long)i << 13));
        write_c0_index(i);
        tlb_write_indexed();
    }

    write_c0_entrylo0(uppermem_mappings.entrylo0);
    write_c0_entrylo1(uppermem_mappings.entrylo1);
    write_c0_entryhi(uppermem_mappings.entryhi);
    write_c0_pagemask(uppermem_mappings.pagemask);
    write_c0_index(0);
    tlb_write_indexed();
    write_c0_wired(1);
    write_c0_pagemask(0);
}

}  // extern "C"

EXPORT_SYMBOL(qmem_find_region);
EXPORT_SYMBOL(qmem_region_info);
