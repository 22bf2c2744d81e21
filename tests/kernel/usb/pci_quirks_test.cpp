// Early hand-off of USB controllers on PCI, on functions of an in-memory
// PCI hierarchy whose register window is a block of memory: firmware that
// never lets go of an EHCI or OHCI controller, an xHCI capability chain
// that leaves its window, the Intel routing tests, and the PCI glue's
// probe failures.
#include <asm/addrspace.h>
#include <drelm/gfp.h>
#include <drelm/errno.h>
#include <drelm/ioport.h>
#include <drelm/ktest.h>
#include <drelm/pci.h>
#include <drelm/pci_regs.h>
#include <drelm/string.h>
#include <drelm/usb.h>
#include <drelm/usb/hcd.h>

#include "../../../drivers/usb/core/hcd-pci.h"
#include "../../../drivers/usb/host/pci-quirks.h"
#include "../pci/fakebus.h"

using namespace fakepci;

namespace {

// A function whose BAR 0 is a coherent memory block the test can read.
// The block is no claimed BAR: enabling the function only needs the
// resource to look claimed, and the fake bus gets its own back afterwards.
struct mem_window {
    u32* regs;
    unsigned long page;
    phys_addr_t bus;
    pci_dev* pdev;
    resource saved;
    bool init()
    {
        page = __get_free_page(GFP_KERNEL);
        if (!page)
            return false;
        // Both sides use the uncached view of the page.
        bus = CPHYSADDR(page);
        regs = (u32*)KSEG1ADDR(bus);
        memset(regs, 0, 4096);
        pdev = nullptr;
        return true;
    }
    void point(pci_dev* d, u32 len = 256)
    {
        pdev = d;
        saved = d->resource[0];
        d->resource[0].start = bus;
        d->resource[0].end = bus + len - 1;
        d->resource[0].flags = IORESOURCE_MEM;
        d->resource[0].parent = &iomem_resource;
    }
    void done()
    {
        if (pdev)
            pdev->resource[0] = saved;
        free_page(page);
    }
};

fn* usb_fn(int slot, u32 class_code)
{
    fn* f = make_fn(slot, 0, 0x1e9b, 0x0400 + slot, class_code);
    f->set16(PCI_COMMAND, PCI_COMMAND_MEMORY);
    return f;
}

} // namespace

KTEST_STAGE(KTEST_LATE, usb_pci, ehci_firmware_keeps_ownership)
{
    host h(7);
    fn* f = usb_fn(1, 0x0c0320);
    int cap = add_cap(f, 1, 8);
    f->set32(cap, 0x00010001);  // legacy support, firmware-owned
    f->set32(cap + 4, 0xe000203f);
    f->writable(cap, 0xffff0000);
    f->writable(cap + 4, 0xffffffff);
    h.add(f);
    KASSERT_TRUE(h.scan());
    pci_dev* pdev = h.dev(0, 1);
    KASSERT_TRUE(pdev);

    mem_window w;
    KASSERT_TRUE(w.init());
    w.regs[0] = 0x01000010;           // CAPLENGTH 0x10
    w.regs[2] = (u32)cap << 8;        // HCCPARAMS: extended capabilities
    w.regs[(0x10 + 0x04) / 4] = 1u << 12;  // halted
    w.regs[(0x10 + 0x08) / 4] = 0x37;
    w.regs[(0x10 + 0x40) / 4] = 1;    // CONFIGFLAG
    w.point(pdev);
    quirk_usb_early_handoff(pdev);

    KEXPECT_EQ(f->get8(cap + 2), 0);  // the firmware's semaphore cleared by force
    KEXPECT_EQ(f->get8(cap + 3), 1);  // ours asked for
    KEXPECT_EQ(f->get32(cap + 4), 0u);  // firmware SMIs off
    KEXPECT_EQ(w.regs[(0x10 + 0x40) / 4], 0u);
    KEXPECT_EQ(w.regs[(0x10 + 0x08) / 4], 0u);
    w.done();
    h.remove();
}

KTEST_STAGE(KTEST_LATE, usb_pci, ohci_firmware_and_reset_state)
{
    host h(8);
    fn* f = usb_fn(2, 0x0c0310);
    h.add(f);
    KASSERT_TRUE(h.scan());
    pci_dev* pdev = h.dev(0, 2);
    KASSERT_TRUE(pdev);

    mem_window w;
    KASSERT_TRUE(w.init());
    // Interrupt routing to the firmware, and already in the reset state:
    // no bus reset follows the failed hand-off.
    w.regs[0x04 / 4] = 1u << 8;
    w.regs[0x34 / 4] = 0xa7782edf;
    w.point(pdev);
    quirk_usb_early_handoff(pdev);
    KEXPECT_EQ(w.regs[0x04 / 4], 1u << 8);
    KEXPECT_EQ(w.regs[0x14 / 4], 0xffffffffu);   // every interrupt off
    KEXPECT_EQ(w.regs[0x10 / 4], 1u << 30);      // ownership change asked for
    KEXPECT_EQ(w.regs[0x34 / 4], 0xa7782edfu);   // frame interval kept over the reset

    // Operational: the bus is reset, remote wake-up kept.
    w.regs[0x04 / 4] = (2u << 6) | (1u << 9);
    quirk_usb_early_handoff(pdev);
    KEXPECT_EQ(w.regs[0x04 / 4], 1u << 9);
    w.done();
    h.remove();
}

KTEST_STAGE(KTEST_LATE, usb_pci, xhci_chain_leaves_the_window)
{
    host h(9);
    fn* f = usb_fn(3, 0x0c0330);
    h.add(f);
    KASSERT_TRUE(h.scan());
    pci_dev* pdev = h.dev(0, 3);
    KASSERT_TRUE(pdev);
    mem_window w;
    KASSERT_TRUE(w.init());
    w.regs[0] = 0x20;
    w.regs[0x10 / 4] = 0x0400u << 16;  // first capability at 4 KB: past the 256-byte window
    w.regs[0x20 / 4] = 0x1;            // USBCMD: running
    w.point(pdev, 256);
    quirk_usb_early_handoff(pdev);
    KEXPECT_EQ(w.regs[0x20 / 4], 0x1u);  // untouched
    w.done();
    h.remove();
}

KTEST_STAGE(KTEST_LATE, usb_pci, intel_switchable_and_no_amd)
{
    static const struct {
        u32 class_code;
        u16 vendor, device;
        bool ppt, lpt;
    } cases[] = {
        {0x0c0330, 0x8086, 0x1e31, true, false},  {0x0c0330, 0x8086, 0x8c31, false, true},
        {0x0c0330, 0x8086, 0x9c31, false, true},  {0x0c0320, 0x8086, 0x1e31, false, false},
        {0x0c0330, 0x1022, 0x8c31, false, false}, {0x0c0330, 0x8086, 0x8c30, false, false},
    };
    for (auto& c : cases) {
        static pci_dev d;
        memset(&d, 0, sizeof(d));
        d.class_ = c.class_code;
        d.vendor = c.vendor;
        d.device = c.device;
        KEXPECT_EQ(usb_is_intel_ppt_switchable_xhci(&d), c.ppt);
        KEXPECT_EQ(usb_is_intel_lpt_switchable_xhci(&d), c.lpt);
        KEXPECT_EQ(usb_is_intel_switchable_xhci(&d), c.ppt || c.lpt);
    }
    // No AMD south bridge here: no PLL workaround, and the record is
    // released with its last user.
    KEXPECT_EQ(usb_amd_find_chipset_info(), 0);
    KEXPECT_EQ(usb_amd_find_chipset_info(), 0);
    usb_amd_dev_put();
    usb_amd_dev_put();
    usb_amd_dev_put();  // one too many does nothing
    usb_amd_quirk_pll_disable();
    usb_amd_quirk_pll_enable();
}

namespace {

int refuse_reset(usb_hcd*) { return -EIO; }
int never_start(usb_hcd*) { return -EIO; }
void nothing(usb_hcd*) {}

const hc_driver refusing_driver = {
    .description = "kt-hcd",
    .product_desc = "kt refusing controller",
    .flags = HCD_MEMORY | HCD_USB3,
    .reset = refuse_reset,
    .start = never_start,
    .stop = nothing,
};
const hc_driver usb2_driver = {
    .description = "kt-hcd2",
    .flags = HCD_MEMORY | HCD_USB2,
    .start = never_start,
    .stop = nothing,
};

} // namespace

KTEST_STAGE(KTEST_LATE, usb_pci, probe_failures_unwind)
{
    host h(10);
    fn* f = make_fn(4, 0, 0x1e9b, 0x0404, 0x0c0340);
    add_bar(f, 0, bar_kind::mem32, 0x1000);
    h.add(f);
    KASSERT_TRUE(h.scan());
    pci_dev* pdev = h.dev(0, 4);
    KASSERT_TRUE(pdev);

    KEXPECT_EQ(usb_hcd_pci_probe(pdev, nullptr), -EINVAL);
    pci_device_id none = {};
    KEXPECT_EQ(usb_hcd_pci_probe(pdev, &none), -EINVAL);

    pdev->irq = 0;
    pci_device_id usb2 = {.driver_data = (unsigned long)&usb2_driver};
    KEXPECT_EQ(usb_hcd_pci_probe(pdev, &usb2), -ENODEV);

    // A USB 3.0 driver needs no interrupt line; its reset fails and
    // everything is undone, so the window can be claimed again.
    pci_device_id usb3 = {.driver_data = (unsigned long)&refusing_driver};
    KEXPECT_EQ(usb_hcd_pci_probe(pdev, &usb3), -EIO);
    resource* r = request_mem_region(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0), "kt");
    KEXPECT_TRUE(r);
    if (r)
        release_mem_region(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
    h.remove();
}
