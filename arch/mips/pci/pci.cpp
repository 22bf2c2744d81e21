// The processor's PCI glue: the list of host controllers and their scan,
// interrupt assignment at start-up, address alignment of allocations,
// enabling a device's decoding, the "pci=" words of the platform, and
// mapping PCI memory into user space.
#include <asm/cpu-info.h>
#include <asm/pci.h>
#include <asm/pgtable-bits.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/pci.h>

#define PCI_CLASS_BRIDGE_PCI 0x0604

extern "C" {
unsigned long PCIBIOS_MIN_IO;
unsigned long PCIBIOS_MIN_MEM;
int PCI_DMA_BUS_IS_PHYS;
char* (*pcibios_plat_setup)(char* str);
}

static pci_controller* hose_head;
static pci_controller** hose_tail = &hose_head;
static int pci_initialized;
static DEFINE_MUTEX(pci_scan_mutex);

static void pcibios_scanbus(pci_controller* hose)
{
    static int next_busno;
    static int need_domain_info;

    if (!hose->iommu)
        PCI_DMA_BUS_IS_PHYS = 1;
    if (hose->get_busno)
        next_busno = hose->get_busno();

    LIST_HEAD(resources);
    pci_add_resource_offset(&resources, hose->mem_resource, hose->mem_offset);
    pci_add_resource_offset(&resources, hose->io_resource, hose->io_offset);
    pci_bus* bus = pci_scan_root_bus(nullptr, next_busno, hose->pci_ops, hose, &resources);
    if (!bus)
        pci_free_resource_list(&resources);
    hose->bus = bus;

    need_domain_info = need_domain_info || hose->index;
    hose->need_domain_info = need_domain_info;
    if (!bus)
        return;
    next_busno = bus->busn_res.end + 1;
    // Room for bridges: bus numbers are 8 bits within a domain.
    if (next_busno > 224) {
        next_busno = 0;
        need_domain_info = 1;
    }
    if (!(pci_flags & PCI_PROBE_ONLY)) {
        pci_bus_size_bridges(bus);
        pci_bus_assign_resources(bus);
        pci_enable_bridges(bus);
    }
}

extern "C" {
void register_pci_controller(pci_controller* hose)
{
    resource* parent = hose->mem_resource->parent ? hose->mem_resource->parent : &iomem_resource;
    if (request_resource(parent, hose->mem_resource) < 0)
        goto out;
    parent = hose->io_resource->parent ? hose->io_resource->parent : &ioport_resource;
    if (request_resource(parent, hose->io_resource) < 0) {
        release_resource(hose->mem_resource);
        goto out;
    }
    *hose_tail = hose;
    hose_tail = &hose->next;
    if (!hose->io_map_base)
        printk(KERN_WARNING "registering PCI controller with io_map_base unset\n");
    // Controllers that come after start-up are scanned at once.
    if (pci_initialized) {
        mutex_guard g(&pci_scan_mutex);
        pcibios_scanbus(hose);
    }
    return;
out:
    printk(KERN_WARNING "Skipping PCI bus scan due to resource conflict\n");
}
}

// The cache line of the last level, in 32-bit words.
static u8 last_level_line_words(void)
{
    const cpuinfo_mips& c = current_cpu_data;
    unsigned int line = c.tcache.line_size ? c.tcache.line_size
                        : c.scache.line_size ? c.scache.line_size
                                             : c.dcache.line_size;
    BUG_ON(!line);
    return (u8)(line >> 2);
}

static int __init pcibios_init(void)
{
    pci_dfl_cache_line_size = last_level_line_words();
    for (pci_controller* hose = hose_head; hose; hose = hose->next)
        pcibios_scanbus(hose);
    pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
    pci_initialized = 1;
    return 0;
}
subsys_initcall(pcibios_init);

extern "C" {
int pcibios_assign_all_busses(void) { return 1; }

int pci_domain_nr(const pci_bus* bus) { return ((pci_controller*)bus->sysdata)->index; }

int pci_proc_domain(pci_bus* bus) { return ((pci_controller*)bus->sysdata)->need_domain_info; }

resource_size_t pcibios_align_resource(void* data, const resource* res, resource_size_t, resource_size_t)
{
    pci_dev* dev = (pci_dev*)data;
    pci_controller* hose = (pci_controller*)dev->sysdata;
    resource_size_t start = res->start;
    if (res->flags & IORESOURCE_IO) {
        if (start < PCIBIOS_MIN_IO + hose->io_resource->start)
            start = PCIBIOS_MIN_IO + hose->io_resource->start;
        // Ports whose bits 8 and 9 are clear: those with them set alias
        // the legacy ISA ranges on some bridges.
        if (start & 0x300)
            start = (start + 0x3ff) & ~0x3ff;
    } else if (res->flags & IORESOURCE_MEM) {
        if (start < PCIBIOS_MIN_MEM + hose->mem_resource->start)
            start = PCIBIOS_MIN_MEM + hose->mem_resource->start;
    }
    return start;
}

int pcibios_enable_device(pci_dev* dev, int mask)
{
    u16 cmd, old_cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    old_cmd = cmd;
    for (int idx = 0; idx < PCI_NUM_RESOURCES; idx++) {
        if (!(mask & (1 << idx)))
            continue;
        resource* r = &dev->resource[idx];
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        if (idx == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
            continue;
        if (!r->start && r->end) {
            printk(KERN_ERR "PCI: Device %s not available because of resource collisions\n", pci_name(dev));
            return -EINVAL;
        }
        if (r->flags & IORESOURCE_IO)
            cmd |= PCI_COMMAND_IO;
        if (r->flags & IORESOURCE_MEM)
            cmd |= PCI_COMMAND_MEMORY;
    }
    if (cmd != old_cmd) {
        printk(KERN_DEFAULT "PCI: Enabling device %s (%04x -> %04x)\n", pci_name(dev), old_cmd, cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return pcibios_plat_dev_init(dev);
}

void pcibios_disable_device(pci_dev*) {}

void pcibios_fixup_bus(pci_bus* bus)
{
    pci_dev* dev = bus->self;
    if ((pci_flags & PCI_PROBE_ONLY) && dev && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI)
        pci_read_bridge_bases(bus);
}

char* pcibios_setup(char* str)
{
    if (pcibios_plat_setup)
        return pcibios_plat_setup(str);
    return str;
}

int pci_mmap_page_range(pci_dev*, vm_area_struct* vma, enum pci_mmap_state mmap_state, int)
{
    // Ports are reached through the I/O accessors, not mapped.
    if (mmap_state == pci_mmap_io)
        return -EINVAL;
    unsigned long prot = pgprot_val(vma->page_prot);
    prot = (prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
    vma->page_prot = __pgprot(prot);
    return remap_pfn_range(vma, vma->start, vma->pgoff, vma->end - vma->start, vma->page_prot);
}
}
