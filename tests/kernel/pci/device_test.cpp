// The PCI core with the emulator's test functions on the external bus
// (slot 13, and a multi-function device in slot 4 with functions 0 and 2):
// enumeration and BAR assignment, driver binding, enabling, regions and
// mappings, interrupts, DMA through the bridge's translation, power states
// and saved state, PME polling, VPD, lookup, dynamic ids, sysfs files and
// device events, removal and rescan.
#include "../devmodel/devmodel_fixture.h"
#include "testdrv.h"

#include <asm/dma-mapping.h>
#include <asm/pci.h>
#include <drelm/dma-mapping.h>
#include <drelm/gfp.h>
#include <drelm/interrupt.h>
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/sched.h>
#include <drelm/sprintf.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>

using namespace pcitest;

namespace {

pci_dev* slot_dev(int slot, int func = 0)
{
    pci_bus* root = pci_find_bus(0, 0);
    if (!root)
        return nullptr;
    pci_dev* d = pci_get_slot(root, PCI_DEVFN(slot, func));
    pci_dev_put(d);
    return d;
}

u32 reg(fn* f, u32 off) { return ioread32((char*)f->regs + off); }
void set_reg(fn* f, u32 off, u32 v) { iowrite32(v, (char*)f->regs + off); }

}  // namespace

KTEST_STAGE(KTEST_LATE, pci_dev, enumerated_assigned_and_bound)
{
    pci_bus* root = pci_find_bus(0, 0);
    KASSERT_TRUE(root);
    KEXPECT_EQ(pci_find_bus(0, 1), (pci_bus*)nullptr);  // no SATA on this board
    KEXPECT_EQ(pci_find_bus(1, 0), (pci_bus*)nullptr);
    KEXPECT_EQ(root->busn_res.end, 0u);  // trimmed to what the scan found
    pci_dev* d = slot_dev(13);
    KASSERT_TRUE(d);
    KEXPECT_STREQ(pci_name(d), "0000:00:0d.0");
    KEXPECT_EQ(d->vendor, VENDOR);
    KEXPECT_EQ(d->class_, 0x0b4000u);
    KEXPECT_EQ(d->subsystem_device, 1);
    KEXPECT_EQ(d->irq, 33u);
    KEXPECT_EQ(d->pin, 1);
    u8 line;
    pci_read_config_byte(d, PCI_INTERRUPT_LINE, &line);
    KEXPECT_EQ(line, 33);
    // Slot 4: INTA is 35; function 2's INTB is 33.
    KEXPECT_EQ(slot_dev(4)->irq, 35u);
    KEXPECT_EQ(slot_dev(4, 2)->irq, 33u);
    KEXPECT_TRUE(slot_dev(4, 2)->multifunction);
    KEXPECT_EQ(slot_dev(4, 1), (pci_dev*)nullptr);

    // Every BAR in its window, written to the function, ROM left disabled.
    struct {
        int bar;
        unsigned long type;
        resource_size_t size;
    } kBars[] = {{0, IORESOURCE_MEM, 0x1000}, {1, IORESOURCE_IO, 0x100}, {2, IORESOURCE_MEM, 0x10000},
                 {6, IORESOURCE_MEM, 0x8000}};
    for (auto& b : kBars) {
        resource* r = &d->resource[b.bar];
        KEXPECT_EQ(resource_type(r), b.type);
        KEXPECT_EQ(resource_size(r), b.size);
        KEXPECT_EQ(r->start & (b.size - 1), 0u);
        KASSERT_TRUE(r->parent);
        KEXPECT_STREQ(r->parent->name, b.type == IORESOURCE_IO ? "External PCI2.3 IO" : "External PCI2.3 MEM");
    }
    KEXPECT_TRUE(d->resource[2].flags & IORESOURCE_MEM_64);
    KEXPECT_TRUE(d->resource[2].flags & IORESOURCE_PREFETCH);
    KEXPECT_EQ(d->resource[3].flags, 0ul);  // the upper half of BAR 2
    u32 bar0, bar2hi, rom;
    pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &bar0);
    pci_read_config_dword(d, PCI_BASE_ADDRESS_3, &bar2hi);
    pci_read_config_dword(d, PCI_ROM_ADDRESS, &rom);
    KEXPECT_EQ(bar0, d->resource[0].start);
    KEXPECT_EQ(bar2hi, 0u);
    KEXPECT_EQ(rom, 0u);

    // Bound: managed enable, its regions taken, bus mastering on.
    KEXPECT_EQ(probes, 2);
    KEXPECT_EQ(pci_dev_driver(d), &driver);
    KEXPECT_EQ(pci_dev_driver(slot_dev(4, 2)), (pci_driver*)nullptr);
    KEXPECT_EQ(atomic_read(&d->enable_cnt), 1);
    KEXPECT_TRUE(d->is_managed);
    KEXPECT_TRUE(d->is_busmaster);
    KEXPECT_TRUE(d->match_driver);
    KEXPECT_TRUE(d->is_added);
    u16 cmd;
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_EQ(cmd & 7, 7);
    KASSERT_TRUE(d->resource[0].child);
    KEXPECT_STREQ(d->resource[0].child->name, "pci-ktest");
    u8 lat;
    pci_read_config_byte(d, PCI_LATENCY_TIMER, &lat);
    KEXPECT_EQ(lat, 64);  // raised from 0 by bus mastering
}

KTEST_STAGE(KTEST_LATE, pci_dev, registers_through_memory_and_port_bars)
{
    fn* f = bound(13);
    KASSERT_TRUE(f);
    KEXPECT_EQ(reg(f, REG_ID), ID_VALUE);
    set_reg(f, REG_SCRATCH, 0x12345678);
    KEXPECT_EQ(ioread32((char*)f->ports + REG_SCRATCH), 0x12345678u);
    KEXPECT_EQ(ioread8((char*)f->ports + REG_SCRATCH + 1), 0x56);
    iowrite16(0xbeef, (char*)f->ports + REG_SCRATCH);
    KEXPECT_EQ(reg(f, REG_SCRATCH), 0x1234beefu);
    // The legacy port accessors reach the same registers.
    pci_dev* d = f->pdev;
    KEXPECT_EQ(ioread32(ioport_map(d->resource[1].start, 4)), ID_VALUE);
    // A limited mapping; I/O BARs refuse ioremap.
    void __iomem* part = pci_iomap(d, 0, 0x100);
    KEXPECT_EQ(ioread32(part), ID_VALUE);
    pci_iounmap(d, part);
    KEXPECT_EQ(pci_iomap(d, 5, 0), (void*)nullptr);
    KEXPECT_EQ(pci_ioremap_bar(d, 1), (void*)nullptr);
    void __iomem* ram = pci_ioremap_bar(d, 2);
    KASSERT_TRUE(ram);
    iowrite32(0xa5a55a5a, (char*)ram + 0x100);
    KEXPECT_EQ(ioread32((char*)ram + 0x100), 0xa5a55a5au);
    iounmap(ram);
}

KTEST_STAGE(KTEST_LATE, pci_dev, doorbell_interrupt_on_the_slot_line)
{
    fn* f = bound(13);
    KASSERT_TRUE(f);
    reinit_completion(&f->irq_done);
    f->seen = 0;
    set_reg(f, REG_ENABLE, ST_DOORBELL);
    set_reg(f, REG_DOORBELL, 1);
    KEXPECT_NE(wait_for_completion_timeout(&f->irq_done, msecs_to_jiffies(100)), 0ul);
    KEXPECT_EQ(f->seen, (u32)ST_DOORBELL);
    set_reg(f, REG_ENABLE, 0);

    // INTx masking through the command register, checked under the
    // configuration lock.
    pci_dev* d = f->pdev;
    KEXPECT_TRUE(pci_intx_mask_supported(d));
    KEXPECT_FALSE(pci_check_and_mask_intx(d));  // nothing pending
    disable_irq(d->irq);
    set_reg(f, REG_ENABLE, ST_DOORBELL);
    set_reg(f, REG_DOORBELL, 1);
    KEXPECT_TRUE(pci_check_and_mask_intx(d));
    u16 cmd;
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_TRUE(cmd & PCI_COMMAND_INTX_DISABLE);
    KEXPECT_FALSE(pci_check_and_unmask_intx(d));  // still pending
    set_reg(f, REG_STATUS, ST_DOORBELL);
    KEXPECT_TRUE(pci_check_and_unmask_intx(d));
    set_reg(f, REG_ENABLE, 0);
    enable_irq(d->irq);
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_FALSE(cmd & PCI_COMMAND_INTX_DISABLE);
}

// A page of upper memory (physical 0x20000000 and up), or null.  Lower
// pages taken on the way are held on a list, however many the boot left
// in front of the upper ones, and given back afterwards.
static page* upper_page()
{
    LIST_HEAD(keep);
    page* found = nullptr;
    for (int n = 0; n < 65536; n++) {
        page* p = alloc_page(GFP_KERNEL);
        if (!p)
            break;
        if (page_to_phys(p) >= 0x20000000) {
            found = p;
            break;
        }
        list_add(&p->lru, &keep);
    }
    while (!list_empty(&keep)) {
        page* p = list_entry(keep.next, page, lru);
        list_del(&p->lru);
        __free_page(p);
    }
    return found;
}

KTEST_STAGE(KTEST_LATE, pci_dev, dma_through_the_bridge_translation)
{
    fn* f = bound(13);
    KASSERT_TRUE(f);
    device* dev = &f->pdev->dev;
    char* src = (char*)kmalloc(1500, GFP_KERNEL);
    for (int i = 0; i < 1500; i++)
        src[i] = (char)(i * 13 + 1);
    // To the driver's coherent buffer, which the CPU reads uncached.
    dma_addr_t s = dma_map_single(dev, src, 1500, DMA_TO_DEVICE);
    KEXPECT_EQ(dma_copy(f, s, f->coherent_dma, 1500), (u32)ST_DMA_DONE);
    KEXPECT_MEMEQ(f->coherent, src, 1500);

    // Into upper memory: the function's bus address differs from the
    // physical one by the bridge's translation.
    page* up = upper_page();
    KASSERT_TRUE(up);
    dma_addr_t d = dma_map_page(dev, up, 0x80, 1500, DMA_FROM_DEVICE);
    KEXPECT_EQ(d, (dma_addr_t)(page_to_phys(up) - 0x10000000 + 0x80));
    KEXPECT_EQ(plat_dma_addr_to_phys(dev, d), (unsigned long)page_to_phys(up) + 0x80);
    KEXPECT_EQ(dma_copy(f, s, d, 1500), (u32)ST_DMA_DONE);
    dma_unmap_page(dev, d, 1500, DMA_FROM_DEVICE);
    KEXPECT_MEMEQ((char*)page_address(up) + 0x80, src, 1500);
    dma_unmap_single(dev, s, 1500, DMA_TO_DEVICE);

    // A scatter list of two pieces back into the coherent buffer.
    memset(f->coherent, 0, 1500);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], virt_to_page(src), 700, offset_in_page(src));
    sg_set_page(&sg[1], up, 800, 0x80 + 700);
    KEXPECT_EQ(dma_map_sg(dev, sg, 2, DMA_TO_DEVICE), 2);
    KEXPECT_EQ(dma_copy(f, sg_dma_address(&sg[0]), f->coherent_dma, 700), (u32)ST_DMA_DONE);
    KEXPECT_EQ(dma_copy(f, sg_dma_address(&sg[1]), f->coherent_dma + 700, 800), (u32)ST_DMA_DONE);
    dma_unmap_sg(dev, sg, 2, DMA_TO_DEVICE);
    KEXPECT_MEMEQ(f->coherent, src, 1500);

    // Beyond the 512 MB window the bus cycle aborts.
    KEXPECT_EQ(dma_copy(f, s, 0x30000000, 16), (u32)ST_DMA_ERROR);
    __free_page(up);
    kfree(src);
}

KTEST_STAGE(KTEST_LATE, pci_dev, translation_hooks_and_masks)
{
    pci_dev* ext = slot_dev(13);
    KASSERT_TRUE(ext);
    // A function on bus 1 (the SATA bus) uses physical addresses.
    pci_bus sata_bus = {};
    sata_bus.number = 1;
    pci_dev sata = {};
    sata.bus = &sata_bus;
    sata.dev.bus = &pci_bus_type;
    struct {
        device* dev;
        unsigned long vaddr;
        dma_addr_t bus;
    } kCases[] = {
        {&ext->dev, 0x81000000, 0x01000000}, {&sata.dev, 0x81000000, 0x01000000},
        {nullptr, 0x81000000, 0x01000000},   {&ext->dev, 0xc0100000, 0x10100000},
        {&sata.dev, 0xc0100000, 0x20100000}, {nullptr, 0xc0100000, 0x20100000},
    };
    for (auto& c : kCases) {
        KEXPECT_EQ(plat_map_dma_mem(c.dev, (void*)c.vaddr, 16), c.bus);
        KEXPECT_EQ(plat_dma_addr_to_phys(c.dev, c.bus), __pa(c.vaddr));
    }
    KEXPECT_EQ(plat_dma_addr_to_phys(&ext->dev, 0x40000000), 0x60000000ul);

    struct {
        u64 mask;
        int ok;
    } kMasks[] = {{0x00ffffff, 1}, {0x00fffffe, 0}, {0xffffffff, 1}, {0x100000000ull, 1}};
    for (auto& m : kMasks)
        KEXPECT_EQ(dma_supported(&ext->dev, m.mask), m.ok);
    KEXPECT_EQ(dma_set_mask(&ext->dev, 0x00fffffe), -EIO);
    KEXPECT_EQ(dma_set_mask(&ext->dev, DMA_BIT_MASK(32)), 0);
    KEXPECT_EQ(dma_get_max_seg_size(&ext->dev), 65536u);
    KEXPECT_EQ(pci_set_dma_max_seg_size(ext, 32768), 0);
    KEXPECT_EQ(dma_get_max_seg_size(&ext->dev), 32768u);
    KEXPECT_EQ(pci_set_dma_max_seg_size(ext, 65536), 0);
    KEXPECT_EQ(dma_get_seg_boundary(&ext->dev), 0xfffffffful);
}

KTEST_STAGE(KTEST_LATE, pci_dev, coherent_buffers_and_declared_pools)
{
    // Plain coherent memory: order 1 for 5000 bytes, used uncached.
    dma_addr_t h;
    void* p = dma_alloc_coherent(nullptr, 5000, &h, GFP_KERNEL);
    KASSERT_TRUE(p);
    unsigned long a = (unsigned long)p;
    if (h < 0x20000000)
        KEXPECT_EQ(a, h + 0xa0000000);
    else
        KEXPECT_EQ(a, h - 0x20000000 + 0xd0000000);
    KEXPECT_EQ(dma_kaddr_to_phys(p), (unsigned long)h);
    sg_table sgt;
    KEXPECT_EQ(dma_common_get_sgtable(nullptr, &sgt, p, h, 5000), 0);
    KEXPECT_EQ(sg_page(sgt.sgl), pfn_to_page(h >> PAGE_SHIFT));
    KEXPECT_EQ(sgt.sgl->length, 8192u);
    sg_free_table(&sgt);
    dma_free_coherent(nullptr, 5000, p, h);

    // The test function's 64 KB RAM BAR as a declared pool.
    fn* f = bound(13);
    KASSERT_TRUE(f);
    device* dev = &f->pdev->dev;
    resource* ram = &f->pdev->resource[2];
    KEXPECT_EQ(dma_declare_coherent_memory(dev, ram->start, 0x8000000, 0x10000, DMA_MEMORY_INCLUDES_CHILDREN), 0);
    KEXPECT_EQ(dma_declare_coherent_memory(dev, ram->start, 0x8000000, 0,
                                           DMA_MEMORY_MAP | DMA_MEMORY_INCLUDES_CHILDREN), 0);
    KEXPECT_EQ(dma_declare_coherent_memory(dev, ram->start, 0x8000000, 0x10000,
                                           DMA_MEMORY_MAP | DMA_MEMORY_INCLUDES_CHILDREN),
               DMA_MEMORY_MAP);
    KEXPECT_EQ(dma_declare_coherent_memory(dev, ram->start, 0x8000000, 0x10000, DMA_MEMORY_MAP), 0);
    // A page taken in advance; 5000 bytes then take the next aligned run.
    void* taken = dma_mark_declared_memory_occupied(dev, 0x8000000 + 0x100, 0x100);
    KEXPECT_FALSE(IS_ERR(taken));
    KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, 0x8000000, 1)), (long)-EBUSY);
    // Only the pool's own pages can be taken: below it, past its end, or
    // running over its end.
    KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, 0x7fff000, 0x1000)), (long)-EINVAL);
    KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, 0x8010000, 0x1000)), (long)-EINVAL);
    KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, 0x9000000, 0x1000)), (long)-EINVAL);
    KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, 0x800f000, 0x2000)), (long)-EINVAL);
    KEXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, 0x8008000, 0x10000)), (long)-EINVAL);
    memset((char*)taken + 0x2000, 0xab, 0x2000);
    void* a5000 = dma_alloc_coherent(dev, 5000, &h, GFP_KERNEL);
    KEXPECT_EQ(h, (dma_addr_t)0x8002000);
    KEXPECT_EQ((char*)a5000, (char*)taken + 0x2000);
    KEXPECT_EQ(((u8*)a5000)[4999], 0);
    KEXPECT_EQ(((u8*)a5000)[5000], 0xab);  // only the size asked is zeroed
    // Too large for the pool: ordinary memory unless the pool is exclusive.
    dma_addr_t big_h;
    void* big = dma_alloc_coherent(dev, 0x20000, &big_h, GFP_KERNEL);
    KASSERT_TRUE(big);
    KEXPECT_TRUE(big_h + 0x20000 <= 0x8000000 || big_h >= 0x8010000);
    dma_free_coherent(dev, 0x20000, big, big_h);
    dma_free_coherent(dev, 5000, a5000, h);
    dma_release_declared_memory(dev);
    KEXPECT_EQ(dev->dma_mem, (dma_coherent_mem*)nullptr);
    KEXPECT_EQ(dma_declare_coherent_memory(dev, ram->start, 0x8000000, 0x10000,
                                           DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE),
               DMA_MEMORY_MAP);
    KEXPECT_EQ(dma_alloc_coherent(dev, 0x20000, &big_h, GFP_KERNEL), (void*)nullptr);
    dma_release_declared_memory(dev);

    // Managed variants: a declaration undone when its record goes; freeing
    // a buffer that is not managed warns.
    KEXPECT_EQ(dmam_declare_coherent_memory(dev, ram->start, 0x8000000, 0x10000, DMA_MEMORY_IO), DMA_MEMORY_IO);
    KEXPECT_TRUE(dev->dma_mem);
    dmam_release_declared_memory(dev);
    KEXPECT_EQ(dev->dma_mem, (dma_coherent_mem*)nullptr);
    void* un = dma_alloc_coherent(dev, 100, &h, GFP_KERNEL);
    dmam_free_coherent(dev, 100, un, h);  // warns: not a managed buffer
    void* man = dmam_alloc_noncoherent(dev, 100, &h, GFP_KERNEL);
    KASSERT_TRUE(man);
    unsigned long m = (unsigned long)man;
    KEXPECT_TRUE(m < 0xa0000000ul || (m >= 0xc0000000ul && m < 0xd0000000ul));  // cached
    dmam_free_noncoherent(dev, 100, man, h);
}

// A thread doing a user configuration read of a blocked function.
static int blocked_reader(void* data)
{
    auto* arg = (u32*)data;
    pci_dev* d = slot_dev(13);
    u32 v;
    pci_user_read_config_dword(d, PCI_VENDOR_ID, &v);
    arg[0] = v;
    arg[1] = 1;
    return 0;
}

KTEST_STAGE(KTEST_LATE, pci_dev, configuration_accessors)
{
    pci_dev* d = slot_dev(13);
    KASSERT_TRUE(d);
    u16 w = 0x1234;
    u32 l;
    KEXPECT_EQ(pci_read_config_word(d, 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_EQ(pci_read_config_dword(d, 2, &l), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_EQ(pci_write_config_word(d, 3, 0), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_EQ(pci_user_read_config_word(d, 1, &w), -EINVAL);
    KEXPECT_EQ(pci_read_config_word(d, PCI_DEVICE_ID, &w), 0);
    KEXPECT_EQ(w, DEVICE);
    u8 b;
    KEXPECT_EQ(pci_read_config_byte(d, PCI_HEADER_TYPE, &b), 0);
    KEXPECT_EQ(b, 0);

    // User reads wait while a reset owns the function.
    pci_cfg_access_lock(d);
    KEXPECT_FALSE(pci_cfg_access_trylock(d));
    static u32 result[2];
    result[0] = result[1] = 0;
    kthread_run(blocked_reader, result, "pci-blocked");
    msleep(20);
    KEXPECT_EQ(result[1], 0u);
    pci_cfg_access_unlock(d);
    for (int i = 0; i < 100 && !result[1]; i++)
        msleep(1);
    KEXPECT_EQ(result[1], 1u);
    KEXPECT_EQ(result[0], (u32)DEVICE << 16 | VENDOR);
    KEXPECT_TRUE(pci_cfg_access_trylock(d));
    pci_cfg_access_unlock(d);

    // The external bus has 256 bytes per function: offsets beyond never
    // reach function 2 of slot 4, which lies 0x200 further in the address
    // of a configuration cycle.
    pci_dev* f0 = slot_dev(4);
    pci_dev* f2 = slot_dev(4, 2);
    KASSERT_TRUE(f0 && f2);
    l = 0;
    KEXPECT_EQ(pci_read_config_dword(f0, 0x200, &l), PCIBIOS_BAD_REGISTER_NUMBER);
    KEXPECT_NE(l, (u32)DEVICE2 << 16 | VENDOR);
    u8 line_before, line_after;
    pci_read_config_byte(f2, PCI_INTERRUPT_LINE, &line_before);
    KEXPECT_EQ(pci_write_config_byte(f0, 0x200 + PCI_INTERRUPT_LINE, 0x5a), PCIBIOS_BAD_REGISTER_NUMBER);
    pci_read_config_byte(f2, PCI_INTERRUPT_LINE, &line_after);
    KEXPECT_EQ(line_after, line_before);
    KEXPECT_EQ(pci_user_read_config_dword(f0, 0x100, &l), -EINVAL);
    KEXPECT_EQ(pci_cfg_space_size_ext(f0), 256);

    // A conventional function has no PCI Express registers.
    KEXPECT_FALSE(pcie_capability_reg_implemented(d, PCI_EXP_DEVCTL));
    KEXPECT_EQ(pcie_capability_read_word(d, PCI_EXP_DEVCTL, &w), 0);
    KEXPECT_EQ(w, 0);
    KEXPECT_EQ(pcie_capability_read_word(d, 3, &w), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, pci_dev, capabilities_and_vpd)
{
    pci_dev* d = slot_dev(13);
    KASSERT_TRUE(d);
    KEXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_PM), 0x40);
    KEXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_VPD), 0x48);
    KEXPECT_EQ(pci_find_next_capability(d, 0x40, PCI_CAP_ID_VPD), 0x48);
    KEXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSI), 0);
    KEXPECT_EQ(pci_bus_find_capability(d->bus, d->devfn, PCI_CAP_ID_VPD), 0x48);
    KEXPECT_EQ(pci_find_ext_capability(d, PCI_EXT_CAP_ID_ARI), 0);
    KEXPECT_EQ(d->cfg_size, 256);
    KEXPECT_EQ(d->pm_cap, 0x40);
    KEXPECT_TRUE(d->d1_support && d->d2_support);
    KEXPECT_EQ(d->pme_support, 0x9u);  // D0 and D3hot

    // The VPD image: identifier string, read-only section, end tag.
    KASSERT_TRUE(d->vpd);
    u8 vpd[64];
    KEXPECT_EQ(pci_read_vpd(d, 0, sizeof vpd, vpd), (ssize_t)sizeof vpd);
    KEXPECT_EQ(pci_vpd_find_tag(vpd, 0, sizeof vpd, 0x82), 0);
    KEXPECT_MEMEQ(vpd + 3, "Drelm PCI test function", 23);
    int ro = pci_vpd_find_tag(vpd, 0, sizeof vpd, 0x90);
    KEXPECT_EQ(ro, 26);
    int sn = pci_vpd_find_info_keyword(vpd, ro + 3, vpd[ro + 1], "SN");
    KASSERT_TRUE(sn > 0);
    KEXPECT_MEMEQ(vpd + sn + 3, "00000042", 8);
    KEXPECT_EQ(pci_vpd_find_info_keyword(vpd, ro + 3, vpd[ro + 1], "ZZ"), -ENOENT);
    KEXPECT_EQ(pci_vpd_find_tag(vpd, 0, sizeof vpd, 0x78), 55);

    // Reads at odd places, writes of whole dwords only, bounds.
    u8 three[3];
    KEXPECT_EQ(pci_read_vpd(d, 5, 3, three), 3);
    KEXPECT_MEMEQ(three, vpd + 5, 3);
    u8 word[4] = {1, 2, 3, 4}, back[4];
    KEXPECT_EQ(pci_write_vpd(d, 0xf0, 4, word), 4);
    KEXPECT_EQ(pci_read_vpd(d, 0xf0, 4, back), 4);
    KEXPECT_MEMEQ(back, word, 4);
    u8 six[6] = {};
    KEXPECT_EQ(pci_write_vpd(d, 0xf0, 6, six), -EINVAL);
    KEXPECT_EQ(pci_read_vpd(d, 32764, 4, back), 4);
    KEXPECT_EQ(pci_read_vpd(d, 32765, 4, back), -EINVAL);
    KEXPECT_EQ(pci_vpd_truncate(d, 64), 0);
    KEXPECT_EQ(pci_read_vpd(d, 62, 4, back), -EINVAL);
    KEXPECT_EQ(pci_vpd_truncate(d, 65), -EINVAL);
}

KTEST_STAGE(KTEST_LATE, pci_dev, power_states_and_saved_state)
{
    fn* f = bound(13);
    KASSERT_TRUE(f);
    pci_dev* d = f->pdev;
    resource_size_t bar0 = d->resource[0].start;
    KEXPECT_EQ(pci_save_state(d), 0);

    // D3hot and back: the function comes back from a reset; the BARs are
    // rewritten by the transition, the rest by the restore.
    unsigned long t0 = jiffies;
    KEXPECT_EQ(pci_set_power_state(d, PCI_D3hot), 0);
    KEXPECT_EQ(d->current_state, PCI_D3hot);
    KEXPECT_EQ(reg(f, REG_ID), 0xffffffffu);  // only configuration cycles in D3
    KEXPECT_EQ(pci_set_power_state(d, PCI_D0), 0);
    KEXPECT_GE(jiffies - t0, 20ul);  // 10 ms each way
    u32 v;
    pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &v);
    KEXPECT_EQ(v, bar0);
    u16 cmd;
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_EQ(cmd, 0);
    pci_restore_state(d);
    KEXPECT_FALSE(d->state_saved);
    KEXPECT_EQ(reg(f, REG_ID), ID_VALUE);

    // Deeper to shallower only by way of D0; unknown states are D3cold,
    // carried out as D3hot.
    KEXPECT_EQ(pci_set_power_state(d, PCI_D2), 0);
    KEXPECT_EQ(pci_set_power_state(d, PCI_D1), -EINVAL);
    KEXPECT_EQ(d->current_state, PCI_D2);
    KEXPECT_EQ(pci_set_power_state(d, PCI_D0), 0);
    KEXPECT_EQ(reg(f, REG_ID), ID_VALUE);  // D2 kept everything
    pci_save_state(d);
    KEXPECT_EQ(pci_set_power_state(d, 7), 0);
    KEXPECT_EQ(d->current_state, PCI_D3hot);
    pci_set_power_state(d, PCI_D0);
    pci_restore_state(d);
    KEXPECT_EQ(reg(f, REG_ID), ID_VALUE);
    KEXPECT_EQ(pci_choose_state(d, PM_EVENT_SUSPEND), PCI_D3hot);
    KEXPECT_EQ(pci_choose_state(d, PM_EVENT_ON), PCI_D0);
    KEXPECT_EQ(pci_target_state(d), PCI_D3hot);

    // Copies of the saved state for drivers.
    KEXPECT_EQ(pci_store_saved_state(d), (pci_saved_state*)nullptr);  // nothing saved
    pci_save_state(d);
    pci_saved_state* copy = pci_store_saved_state(d);
    KASSERT_TRUE(copy);
    KEXPECT_EQ(copy->config_space[0], (u32)DEVICE << 16 | VENDOR);
    KEXPECT_EQ(copy->cap[0].size, 0u);  // no PCI Express or PCI-X registers
    KEXPECT_EQ(pci_load_and_free_saved_state(d, &copy), 0);
    KEXPECT_TRUE(d->state_saved);
    KEXPECT_EQ(copy, (pci_saved_state*)nullptr);
    // A copy with a capability record the function lacks is refused.
    auto* bad = (pci_saved_state*)kzalloc(sizeof(pci_saved_state) + 2 * sizeof(pci_cap_saved_data) + 4,
                                          GFP_KERNEL);
    bad->cap[0].cap_nr = PCI_CAP_ID_PCIX;
    bad->cap[0].size = 4;
    KEXPECT_EQ(pci_load_saved_state(d, bad), -EINVAL);
    KEXPECT_FALSE(d->state_saved);
    kfree(bad);
}

// The function's only reset is the trip through D3hot; the whole reset
// keeps its configuration, while the registers behind its BARs start over.
KTEST_STAGE(KTEST_LATE, pci_dev, function_reset_through_d3hot)
{
    fn* f = bound(13);
    KASSERT_TRUE(f);
    pci_dev* d = f->pdev;
    KEXPECT_EQ(pci_probe_reset_function(d), 0);
    u32 bar0, line;
    u16 cmd;
    pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &bar0);
    pci_read_config_dword(d, PCI_INTERRUPT_LINE, &line);
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    set_reg(f, REG_SCRATCH, 0xfeedf00d);
    unsigned long t0 = jiffies;
    KEXPECT_EQ(pci_reset_function(d), 0);
    KEXPECT_GE(jiffies - t0, 20ul);
    KEXPECT_EQ(reg(f, REG_ID), ID_VALUE);
    KEXPECT_EQ(reg(f, REG_SCRATCH), 0u);
    u32 v;
    pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &v);
    KEXPECT_EQ(v, bar0);
    pci_read_config_dword(d, PCI_INTERRUPT_LINE, &v);
    KEXPECT_EQ(v, line);
    u16 c;
    pci_read_config_word(d, PCI_COMMAND, &c);
    KEXPECT_EQ(c, cmd);
    KEXPECT_EQ(d->current_state, PCI_D0);
    KEXPECT_FALSE(d->block_cfg_access);
}

KTEST_STAGE(KTEST_LATE, pci_dev, pme_is_polled_while_armed)
{
    fn* f = bound(13);
    KASSERT_TRUE(f);
    pci_dev* d = f->pdev;
    KEXPECT_TRUE(d->pme_poll);
    KEXPECT_TRUE(device_can_wakeup(&d->dev));
    KEXPECT_TRUE(pci_pme_capable(d, PCI_D3hot));
    KEXPECT_FALSE(pci_pme_capable(d, PCI_D1));
    // Not allowed to wake the system: arming for sleep is refused.
    KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), -EINVAL);
    device_set_wakeup_enable(&d->dev, true);
    KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0);
    KEXPECT_TRUE(d->wakeup_prepared);
    u16 pmcsr;
    pci_read_config_word(d, d->pm_cap + PCI_PM_CTRL, &pmcsr);
    KEXPECT_TRUE(pmcsr & PCI_PM_CTRL_PME_ENABLE);
    // A wake event: the poll a second later clears it and disarms PME.
    set_reg(f, REG_WAKE, 1);
    pci_read_config_word(d, d->pm_cap + PCI_PM_CTRL, &pmcsr);
    KEXPECT_TRUE(pmcsr & PCI_PM_CTRL_PME_STATUS);
    msleep(1100);
    pci_read_config_word(d, d->pm_cap + PCI_PM_CTRL, &pmcsr);
    KEXPECT_FALSE(pmcsr & PCI_PM_CTRL_PME_STATUS);
    KEXPECT_FALSE(pmcsr & PCI_PM_CTRL_PME_ENABLE);
    KEXPECT_EQ(pci_enable_wake(d, PCI_D3hot, false), 0);
    KEXPECT_FALSE(d->wakeup_prepared);
    device_set_wakeup_enable(&d->dev, false);
    KEXPECT_FALSE(pci_check_pme_status(d));
}

KTEST_STAGE(KTEST_LATE, pci_dev, enable_counts_and_mwi)
{
    pci_dev* d = slot_dev(13);
    KASSERT_TRUE(d);
    KEXPECT_EQ(pci_enable_device(d), 0);
    KEXPECT_EQ(atomic_read(&d->enable_cnt), 2);
    pci_disable_device(d);
    KEXPECT_EQ(atomic_read(&d->enable_cnt), 1);
    u16 cmd;
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_TRUE(cmd & PCI_COMMAND_MASTER);  // still enabled
    KEXPECT_EQ(pci_select_bars(d, IORESOURCE_MEM), 0x45);
    KEXPECT_EQ(pci_select_bars(d, IORESOURCE_IO), 0x02);

    KEXPECT_EQ(pci_cache_line_size, 16);  // the processor's 64-byte line
    KEXPECT_EQ(pci_set_mwi(d), 0);
    u8 cls;
    pci_read_config_byte(d, PCI_CACHE_LINE_SIZE, &cls);
    KEXPECT_EQ(cls, 16);
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_TRUE(cmd & PCI_COMMAND_INVALIDATE);
    pci_clear_mwi(d);
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_FALSE(cmd & PCI_COMMAND_INVALIDATE);

    // Shutdown stops bus mastering of a function in D0.
    pci_bus_type.shutdown(&d->dev);
    pci_read_config_word(d, PCI_COMMAND, &cmd);
    KEXPECT_FALSE(cmd & PCI_COMMAND_MASTER);
    pci_set_master(d);

    // Regions: a BAR already taken makes the whole request fail and give
    // back what it had taken; BARs of no length count as taken.
    pci_dev* other = slot_dev(4, 2);
    KASSERT_TRUE(other);
    KEXPECT_EQ(pci_request_region(other, 2, "other owner"), 0);
    KEXPECT_EQ(pci_request_regions(other, "all"), -EBUSY);
    KEXPECT_EQ(other->resource[0].child, (resource*)nullptr);
    KEXPECT_EQ(pci_request_region(other, 1, "port"), 0);  // rolled back: free again
    pci_release_region(other, 1);
    pci_release_region(other, 2);
    KEXPECT_EQ(pci_request_regions(other, "all"), 0);
    KEXPECT_STREQ(other->resource[0].child->name, "all");
    pci_release_regions(other);
    KEXPECT_EQ(other->resource[0].child, (resource*)nullptr);
    KEXPECT_EQ(pci_request_region(other, 3, "empty"), 0);  // the upper half of BAR 2
}

KTEST_STAGE(KTEST_LATE, pci_dev, lookup)
{
    pci_bus* root = pci_find_bus(0, 0);
    KASSERT_TRUE(root);
    KEXPECT_EQ(pci_find_next_bus(nullptr), root);
    KEXPECT_EQ(pci_find_next_bus(root), (pci_bus*)nullptr);
    KEXPECT_EQ(pci_get_slot(root, PCI_DEVFN(5, 0)), (pci_dev*)nullptr);

    int n = 0;
    pci_dev* d = nullptr;
    while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != nullptr)
        n++;
    KEXPECT_EQ(n, 3);
    d = pci_get_device(VENDOR, DEVICE2, nullptr);
    KEXPECT_EQ(d, slot_dev(4, 2));
    pci_dev_put(d);
    d = pci_get_class(0x0b4000, nullptr);
    KASSERT_TRUE(d);
    d = pci_get_class(0x0b4000, d);
    KASSERT_TRUE(d);
    pci_dev* last = pci_get_class(0x0b4000, d);
    KASSERT_TRUE(last);
    KEXPECT_EQ(pci_get_class(0x0b4000, last), (pci_dev*)nullptr);
    KEXPECT_EQ(pci_get_class(0x0b4001, nullptr), (pci_dev*)nullptr);
    d = pci_get_subsys(VENDOR, DEVICE, VENDOR, 1, nullptr);
    KEXPECT_TRUE(d);
    pci_dev_put(d);
    KEXPECT_EQ(pci_get_subsys(VENDOR, DEVICE, VENDOR, 2, nullptr), (pci_dev*)nullptr);
    d = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(4, 2));
    KEXPECT_EQ(d, slot_dev(4, 2));
    pci_dev_put(d);
    KEXPECT_EQ(pci_get_domain_bus_and_slot(1, 0, PCI_DEVFN(4, 2)), (pci_dev*)nullptr);
    const pci_device_id present[] = {{0x1111, 0x2222, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                     {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x0b4000, 0xffffff, 0},
                                     {}};
    KEXPECT_EQ(pci_dev_present(present), 1);
    KEXPECT_EQ(pci_dev_present(present + 2), 0);
    KEXPECT_EQ(pci_find_upstream_pcie_bridge(slot_dev(13)), (pci_dev*)nullptr);
    KEXPECT_FALSE(no_pci_devices());
}

KTEST_STAGE(KTEST_LATE, pci_dev, dynamic_ids_bind_and_unbind)
{
    pci_dev* f2 = slot_dev(4, 2);
    KASSERT_TRUE(f2);
    kobject* drv = &driver.driver.p->kobj;
    KEXPECT_EQ(dmt::attr_write(drv, "new_id", "1e9b"), -EINVAL);
    KEXPECT_EQ(dmt::attr_write(drv, "new_id", "1e9b 7e58"), -EINVAL);  // driver data 0 unknown
    KEXPECT_EQ(dmt::attr_write(drv, "remove_id", "1e9b 7e58"), -ENODEV);
    int before = probes;
    KEXPECT_EQ(dmt::attr_write(drv, "new_id", "1e9b 7e58 ffffffff ffffffff 0 0 1"), 33);
    KEXPECT_EQ(probes, before + 1);
    KEXPECT_EQ(f2->driver, &driver);
    KEXPECT_TRUE(bound(4, 2));
    // Removing the id leaves the function bound.
    KEXPECT_EQ(dmt::attr_write(drv, "remove_id", "1e9b 7e58"), 9);
    KEXPECT_EQ(f2->driver, &driver);
    KEXPECT_EQ(dmt::attr_write(drv, "remove_id", "1e9b 7e58"), -ENODEV);
    device_release_driver(&f2->dev);
    KEXPECT_EQ(f2->driver, (pci_driver*)nullptr);
    KEXPECT_EQ(f2->current_state, PCI_UNKNOWN);
    KEXPECT_EQ(atomic_read(&f2->enable_cnt), 0);  // the managed enable undone
    KEXPECT_EQ(f2->resource[0].child, (resource*)nullptr);
    // Nothing matches any more.
    KEXPECT_EQ(device_attach(&f2->dev), 0);
    KEXPECT_EQ(pci_match_id(driver.id_table, f2), (const pci_device_id*)nullptr);
    KEXPECT_EQ(pci_match_id(driver.id_table, slot_dev(13)), &driver.id_table[0]);
}

KTEST_STAGE(KTEST_LATE, pci_dev, files_and_events)
{
    pci_dev* d = slot_dev(13);
    KASSERT_TRUE(d);
    kobject* k = &d->dev.kobj;
    struct {
        const char* name;
        const char* text;
    } kFiles[] = {
        {"vendor", "0x1e9b\n"},     {"device", "0x7e57\n"},
        {"class", "0x0b4000\n"},    {"subsystem_vendor", "0x1e9b\n"},
        {"subsystem_device", "0x0001\n"}, {"irq", "33\n"},
        {"enable", "1\n"},          {"dma_mask_bits", "32\n"},
        {"consistent_dma_mask_bits", "32\n"},
        {"modalias", "pci:v00001E9Bd00007E57sv00001E9Bsd00000001bc0Bsc40i00\n"},
    };
    for (auto& f : kFiles) {
        KEXPECT_GT(dmt::attr_read(k, f.name, dmt::page), 0);
        KEXPECT_STREQ(dmt::page, f.text);
    }
    KEXPECT_GT(dmt::attr_read(k, "resource", dmt::page), 0);
    char line[64];
    snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)d->resource[0].start,
             (unsigned long long)d->resource[0].end, (unsigned long long)d->resource[0].flags);
    KEXPECT_EQ(strncmp(dmt::page, line, strlen(line)), 0);
    KEXPECT_TRUE(dmt::links_to(k, "driver", &driver.driver.p->kobj));
    KEXPECT_EQ(dmt::attr_write(k, "enable", "0x"), -EINVAL);

    auto* env = (kobj_uevent_env*)kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL);
    KEXPECT_EQ(pci_bus_type.uevent(&d->dev, env), 0);
    const char* kVars[] = {"PCI_CLASS=B4000", "PCI_ID=1E9B:7E57", "PCI_SUBSYS_ID=1E9B:0001",
                           "PCI_SLOT_NAME=0000:00:0d.0",
                           "MODALIAS=pci:v00001E9Bd00007E57sv00001E9Bsd00000001bc0Bsc40i00"};
    KEXPECT_EQ(env->envp_idx, 5);
    for (int i = 0; i < 5 && i < env->envp_idx; i++)
        KEXPECT_STREQ(env->envp[i], kVars[i]);
    kfree(env);
}

KTEST_STAGE(KTEST_LATE, pci_dev, removal_and_rescan)
{
    pci_dev* d = slot_dev(13);
    KASSERT_TRUE(d);
    int removed = removes, probed = probes;
    resource_size_t bar0 = d->resource[0].start;
    resource* window = d->resource[0].parent;
    pci_stop_and_remove_bus_device(d);
    KEXPECT_EQ(removes, removed + 1);
    KEXPECT_EQ(slot_dev(13), (pci_dev*)nullptr);
    KEXPECT_EQ(bound(13), (fn*)nullptr);
    // Its BARs went back to the window: the next assignment may reuse them.
    KEXPECT_EQ(lookup_resource(window, bar0), (resource*)nullptr);
    pci_bus* root = pci_find_bus(0, 0);
    KEXPECT_EQ(pci_rescan_bus(root), 0u);
    d = slot_dev(13);
    KASSERT_TRUE(d);
    KEXPECT_EQ(probes, probed + 1);
    fn* f = bound(13);
    KASSERT_TRUE(f);
    KEXPECT_EQ(reg(f, REG_ID), ID_VALUE);
    // The line missed at start-up is given when the function is enabled.
    KEXPECT_EQ(d->irq, 33u);
    KEXPECT_TRUE(f->irq_requested);
    reinit_completion(&f->irq_done);
    set_reg(f, REG_ENABLE, ST_DOORBELL);
    set_reg(f, REG_DOORBELL, 1);
    KEXPECT_NE(wait_for_completion_timeout(&f->irq_done, msecs_to_jiffies(100)), 0ul);
    set_reg(f, REG_ENABLE, 0);
}
