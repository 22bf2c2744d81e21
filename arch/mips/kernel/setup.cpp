// Architecture start-up: the processor, the firmware, the memory map and the
// command line in force.
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/qrnlstb.h>
#include <drelm/root_dev.h>
#include <drelm/bootmem.h>
#include <drelm/console.h>
#include <drelm/console_struct.h>
#include <drelm/init.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/memblock.h>
#include <drelm/mm.h>
#include <drelm/string.h>
#include <asm/cpu-info.h>
#include <asm/smp-ops.h>

extern "C" {
extern const char builtin_cmdline[];
extern char _text[], _etext[], _edata[], _end[];

struct boot_mem_map boot_mem_map;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
}

static char command_line[COMMAND_LINE_SIZE] __initdata;

// Set once a "mem" option has replaced the firmware's ranges.
static bool usermem __initdata;

// Physical memory at and above this is never given to the allocators.
static constexpr unsigned long LOWMEM_END_PFN = 0x30000;

extern "C" void __init add_memory_region(phys_addr_t start, phys_addr_t size, long type)
{
    if (start + size < start) {
        pr_warning("Trying to add an invalid memory region, skipped\n");
        return;
    }

    // Ranges of the same type that overlap or touch become one.
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        boot_mem_map_entry* entry = &boot_mem_map.map[i];
        if (entry->type != type)
            continue;
        if (start + size < entry->addr || entry->addr + entry->size < start)
            continue;
        phys_addr_t top = max(entry->addr + entry->size, start + size);
        entry->addr = min(entry->addr, start);
        entry->size = top - entry->addr;
        return;
    }

    if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
        pr_err("Ooops! Too many entries in the memory map!\n");
        return;
    }
    boot_mem_map_entry* entry = &boot_mem_map.map[boot_mem_map.nr_map++];
    entry->addr = start;
    entry->size = size;
    entry->type = type;
}

extern "C" void __init arch_mem_addpart(phys_addr_t start, phys_addr_t end, int type)
{
    phys_addr_t size = end - start;
    if (!size)
        return;
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (start >= e.addr && start < e.addr + e.size)
            return;
    }
    add_memory_region(start, size, type);
}

extern "C" void __init print_memory_map(void)
{
    static constexpr const char* type_names[] = {
        nullptr, "(usable)\n", "(ROM data)\n", "(reserved)\n", "(usable after init)\n",
    };
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        printk(KERN_INFO " memory: %0*llx @ %0*llx ", 8, (unsigned long long)e.size, 8,
               (unsigned long long)e.addr);
        if (e.type >= BOOT_MEM_RAM && e.type <= BOOT_MEM_INIT_RAM)
            printk(KERN_CONT "%s", type_names[e.type]);
        else
            printk(KERN_CONT "type %lu\n", (unsigned long)e.type);
    }
}

// A size or address of "mem=": digits (0x hexadecimal, 0 octal) and an
// optional K, M or G; false when it does not fit the physical address space
// (the general parser would silently wrap such a number).
static bool __init parse_mem_number(char*& p, u64& value)
{
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    u64 v = 0;
    bool digits = false;
    for (;; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'f'))
            d = (*p | 0x20) - 'a' + 10;
        else
            break;
        if (d >= base)
            break;
        if (v > (~0ULL - d) / base)
            return false;
        v = v * base + d;
        digits = true;
    }
    if (!digits)
        return false;
    unsigned shift = 0;
    switch (*p) {
    case 'G': case 'g': shift = 30; p++; break;
    case 'M': case 'm': shift = 20; p++; break;
    case 'K': case 'k': shift = 10; p++; break;
    default: break;
    }
    if (v > (0xffffffffULL >> shift))
        return false;
    value = v << shift;
    return true;
}

// "mem=size[@start]": the first valid use drops the firmware's ranges.  A
// range that does not fit the 32-bit physical space or covers the SoC's
// register window is refused with a message.
static int __init early_parse_mem(char* p)
{
    const char* text = p;
    u64 start = 0, size = 0;
    bool ok = parse_mem_number(p, size) && size;
    if (ok && *p == '@') {
        p++;
        ok = parse_mem_number(p, start);
    }
    if (!ok || start + size > 0x100000000ULL) {
        pr_err("mem=%s: not a memory range of the 32-bit physical space, ignored\n", text);
        return 0;
    }
    if (start < QRNL_REGISTERS_END && start + size > QRNL_REGISTERS_START) {
        pr_err("mem=%s: covers the registers at 0x%08x-0x%08x, ignored\n", text, QRNL_REGISTERS_START,
               QRNL_REGISTERS_END - 1);
        return 0;
    }
    if (!usermem) {
        boot_mem_map.nr_map = 0;
        usermem = true;
    }
    add_memory_region(start, size, BOOT_MEM_RAM);
    return 0;
}
early_param("mem", early_parse_mem);

// Whether [start, end) lies in the usable-RAM ranges of the map (ranges
// of one type that touch were merged when added).
static bool __init range_is_ram(phys_addr_t start, phys_addr_t end)
{
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type == BOOT_MEM_RAM && e.addr <= start && e.addr + e.size >= end)
            return true;
    }
    return false;
}

// The kernel runs where it was loaded whatever "mem=" says: a map that
// leaves its image out gets it back, or its pages would be outside the
// memory the allocators and the page records know.
static void __init keep_kernel_in_map(void)
{
    phys_addr_t start = PFN_DOWN(__pa_symbol(_text)) << PAGE_SHIFT;
    phys_addr_t end = PFN_UP(__pa_symbol(_end)) << PAGE_SHIFT;
    if (range_is_ram(start, end))
        return;
    pr_warning("Memory map lacks the kernel at 0x%08x-0x%08x: added\n", start, end - 1);
    add_memory_region(start, end - start, BOOT_MEM_RAM);
}

// Usable RAM below the limit of low memory, less the kernel's image.
static unsigned long __init usable_kb_besides_kernel(void)
{
    u64 total = 0;
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM || e.addr >= PFN_PHYS(LOWMEM_END_PFN))
            continue;
        total += min<u64>(e.addr + (u64)e.size, PFN_PHYS(LOWMEM_END_PFN)) - e.addr;
    }
    u64 kernel = (PFN_UP(__pa_symbol(_end)) - PFN_DOWN(__pa_symbol(_text))) << PAGE_SHIFT;
    return total > kernel ? (total - kernel) >> 10 : 0;
}

// The least memory besides the kernel's image that start-up needs for its
// page records (2 MB for a memory section whatever its size), per-CPU
// areas, hash tables and the first processes.  With less the boot
// allocator fails, or the first allocations keep reclaiming on both CPUs
// without end.
static constexpr unsigned long MIN_USABLE_KB = 6144;

// "rd_start" and "rd_size" may come in either order: the end is built up
// from both.
static int __init rd_start_early(char* p)
{
    unsigned long start = memparse(p, &p);
    initrd_start = start;
    initrd_end += start;
    return 0;
}
early_param("rd_start", rd_start_early);

static int __init rd_size_early(char* p)
{
    initrd_end += memparse(p, &p);
    return 0;
}
early_param("rd_size", rd_size_early);

// Checks the RAM disk the options described; returns the frame above it,
// or 0 when there is none.
static unsigned long __init init_initrd(void)
{
    if (!initrd_start || initrd_end <= initrd_start)
        goto disable;
    if (initrd_start & ~PAGE_MASK) {
        pr_err("initrd start must be page aligned\n");
        goto disable;
    }
    if (initrd_start < PAGE_OFFSET) {
        pr_err("initrd start < PAGE_OFFSET\n");
        goto disable;
    }
    {
        unsigned long end = __pa(initrd_end);
        initrd_end = (unsigned long)__va(end);
        initrd_start = (unsigned long)__va(__pa(initrd_start));
        ROOT_DEV = 1u << 20;  // RAM disk 0
        return PFN_UP(end);
    }
disable:
    initrd_start = 0;
    initrd_end = 0;
    return 0;
}

static void __init finalize_initrd(void)
{
    unsigned long size = initrd_end - initrd_start;
    if (size == 0) {
        printk(KERN_INFO "Initrd not found or empty");
        goto disable;
    }
    if (__pa(initrd_end) > PFN_PHYS(max_low_pfn)) {
        printk(KERN_ERR "Initrd extends beyond end of memory");
        goto disable;
    }
    // Its pages are given back to the allocators once unpacked: they must
    // be RAM of their own, not the kernel's image or a hole in the map.
    if (__pa(initrd_start) < (PFN_UP(__pa_symbol(_end)) << PAGE_SHIFT) &&
        __pa(initrd_end) > (PFN_DOWN(__pa_symbol(_text)) << PAGE_SHIFT)) {
        printk(KERN_ERR "Initrd at 0x%lx-0x%lx overlaps the kernel", initrd_start, initrd_end - 1);
        goto disable;
    }
    if (!range_is_ram(__pa(initrd_start), __pa(initrd_end))) {
        printk(KERN_ERR "Initrd at 0x%lx-0x%lx is not in usable RAM", initrd_start, initrd_end - 1);
        goto disable;
    }
    reserve_bootmem(__pa(initrd_start), size, BOOTMEM_DEFAULT);
    initrd_below_start_ok = 1;
    pr_info("Initial ramdisk at: 0x%lx (%lu bytes)\n", initrd_start, size);
    return;
disable:
    printk(KERN_CONT " - disabling initrd\n");
    initrd_start = 0;
    initrd_end = 0;
}

// Sets up the boot allocator over low memory, with everything below the
// image's end (and the RAM disk) kept reserved.
static void __init bootmem_init(void)
{
    unsigned long reserved_end = max(init_initrd(), (unsigned long)PFN_UP(__pa_symbol(_end)));
    unsigned long mapstart = ~0UL;

    min_low_pfn = ~0UL;
    max_low_pfn = 0;
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM)
            continue;
        unsigned long start = PFN_UP(e.addr);
        unsigned long end = PFN_DOWN(e.addr + e.size);
        if (end > max_low_pfn)
            max_low_pfn = end;
        if (start < min_low_pfn)
            min_low_pfn = start;
        if (end <= reserved_end)
            continue;
        if (start >= mapstart)
            continue;
        mapstart = max(reserved_end, start);
    }

    if (min_low_pfn >= max_low_pfn)
        panic("Incorrect memory mapping !!!");
    if (min_low_pfn > 0)
        pr_info("Wasting %lu bytes for tracking %lu unused pages\n",
                min_low_pfn * (unsigned long)sizeof(page), min_low_pfn);
    min_low_pfn = 0;

    max_pfn = max_low_pfn;
    if (max_low_pfn > LOWMEM_END_PFN)
        max_low_pfn = LOWMEM_END_PFN;

    unsigned long bootmap_size = init_bootmem_node(NODE_DATA(0), mapstart, min_low_pfn, max_low_pfn);

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        unsigned long start = max<unsigned long>(PFN_UP(e.addr), min_low_pfn);
        unsigned long end = min<unsigned long>(PFN_DOWN(e.addr + e.size), max_low_pfn);
        if (start >= end)
            continue;
        memblock_add_node(PFN_PHYS(start), PFN_PHYS(end - start), 0);
    }

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        unsigned long start = PFN_UP(e.addr);
        unsigned long end = PFN_DOWN(e.addr + e.size);
        if (e.type == BOOT_MEM_INIT_RAM) {
            memory_present(0, start, end);
            continue;
        }
        if (e.type != BOOT_MEM_RAM)
            continue;
        if (start >= max_low_pfn)
            continue;
        if (start < reserved_end)
            start = reserved_end;
        if (end > max_low_pfn)
            end = max_low_pfn;
        if (end <= start)
            continue;
        qrnl_free_bootmem(PFN_PHYS(start), (end - start) << PAGE_SHIFT);
        memory_present(0, start, end);
    }

    reserve_bootmem(PFN_PHYS(mapstart), bootmap_size, BOOTMEM_DEFAULT);
    finalize_initrd();
}

// The image and its start-up part join the memory map, the firmware's
// command line is replaced by the built-in one, and the boot allocator,
// the memory model and the zones are set up.
static void __init arch_mem_init(char** cmdline_p)
{
    arch_mem_addpart(PFN_DOWN(__pa_symbol(_text)) << PAGE_SHIFT, PFN_UP(__pa_symbol(_edata)) << PAGE_SHIFT,
                     BOOT_MEM_RAM);
    arch_mem_addpart(PFN_UP(__pa_symbol(__init_begin)) << PAGE_SHIFT,
                     PFN_DOWN(__pa_symbol(__init_end)) << PAGE_SHIFT, BOOT_MEM_INIT_RAM);

    pr_info("Determined physical RAM map:\n");
    print_memory_map();

    strlcpy(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;

    static struct boot_mem_map firmware_map __initdata;
    firmware_map = boot_mem_map;
    parse_early_param();
    if (usermem) {
        keep_kernel_in_map();
        if (usable_kb_besides_kernel() < MIN_USABLE_KB) {
            pr_err("The map of mem= leaves %lu kB besides the kernel, less than the %lu kB needed: "
                   "using the map above\n", usable_kb_besides_kernel(), MIN_USABLE_KB);
            boot_mem_map = firmware_map;
            usermem = false;
        }
    }
    if (usermem) {
        pr_info("User-defined physical RAM map:\n");
        print_memory_map();
    }
    if (usable_kb_besides_kernel() < MIN_USABLE_KB)
        panic("The memory map leaves %lu kB besides the kernel, less than the %lu kB needed",
              usable_kb_besides_kernel(), MIN_USABLE_KB);

    bootmem_init();
    sparse_init();
    paging_init();
}

// The kernel image and RAM in the resource tree, so that drivers cannot
// claim them.
static resource code_resource = {.name = "Kernel code", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};
static resource data_resource = {.name = "Kernel data", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};

static void __init resource_init(void)
{
    code_resource.start = __pa_symbol(_text);
    code_resource.end = __pa_symbol(_etext) - 1;
    data_resource.start = __pa_symbol(_etext);
    data_resource.end = __pa_symbol(_edata) - 1;

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry& e = boot_mem_map.map[i];
        unsigned long start = e.addr;
        unsigned long end = e.addr + e.size - 1;
        if (start >= LOWMEM_END_PFN << PAGE_SHIFT)
            continue;
        if (end >= LOWMEM_END_PFN << PAGE_SHIFT)
            end = (LOWMEM_END_PFN << PAGE_SHIFT) - 1;

        resource* res = static_cast<resource*>(alloc_bootmem(sizeof(resource)));
        switch (e.type) {
        case BOOT_MEM_RAM:
        case BOOT_MEM_ROM_DATA:
        case BOOT_MEM_INIT_RAM:
            res->name = "System RAM";
            break;
        default:
            res->name = "reserved";
        }
        res->start = start;
        res->end = end;
        res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
        request_resource(&iomem_resource, res);
        // Only the range that holds the image accepts these.
        request_resource(res, &code_resource);
        request_resource(res, &data_resource);
    }
}

extern "C" void __init setup_arch(char** cmdline_p)
{
    cpu_probe();
    prom_init();
    setup_early_printk();
    cpu_report();
    conswitchp = &dummy_con;
    plat_mem_setup();

    arch_mem_init(cmdline_p);

    resource_init();
    plat_smp_setup();
    cpu_cache_init();
}
