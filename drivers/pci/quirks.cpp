// Fixups: the table rows that pair a vendor, device and class pattern with a
// hook, run per phase for each function; the final pass at start-up, which
// also settles the system's cache line size; and the device-specific reset
// methods of the reset sequence.
#include "pci.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/export.h>
#include <drelm/printk.h>
#include <drelm/jiffies.h>
#include <drelm/timer.h>
#include <asm/io.h>

extern "C" {
// Gate for the final phase: while it is false, pci_fixup_device ignores pci_fixup_final.
// pci_apply_final_quirks sets it once and then runs that phase itself for the functions already
// known.
bool pci_apply_fixup_final_quirks;
u8 pci_dfl_cache_line_size = 8;  // 32 bytes, in 32-bit words
u8 pci_cache_line_size;

extern const pci_fixup __start_pci_fixups_early[], __end_pci_fixups_early[];
extern const pci_fixup __start_pci_fixups_header[], __end_pci_fixups_header[];
extern const pci_fixup __start_pci_fixups_final[], __end_pci_fixups_final[];
extern const pci_fixup __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern const pci_fixup __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern const pci_fixup __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];
extern const pci_fixup __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
}

namespace {

struct fixup_phase {
    const pci_fixup* start;
    const pci_fixup* end;
};

// Indexed directly by the pass number, so the order of the rows must follow enum pci_fixup_pass.
// Each pair is a half-open range, and an empty table has start equal to end.
const fixup_phase fixup_phases[] = {
    {__start_pci_fixups_early, __end_pci_fixups_early},
    {__start_pci_fixups_header, __end_pci_fixups_header},
    {__start_pci_fixups_final, __end_pci_fixups_final},
    {__start_pci_fixups_enable, __end_pci_fixups_enable},
    {__start_pci_fixups_resume, __end_pci_fixups_resume},
    {__start_pci_fixups_suspend, __end_pci_fixups_suspend},
    {__start_pci_fixups_resume_early, __end_pci_fixups_resume_early},
};

// Runs the hook of every matching row in table order, so one function can trigger several.
// class_shift drops low class bits before the comparison: with a shift of 8, class 0x0c0320 is
// compared as 0x0c03.
void pci_do_fixups(pci_dev* dev, const pci_fixup* f, const pci_fixup* end)
{
    for (; f < end; f++)
        if ((f->class_ == (u32)(dev->class_ >> f->class_shift) || f->class_ == (u32)PCI_ANY_ID) &&
            (f->vendor == dev->vendor || f->vendor == (u16)PCI_ANY_ID) &&
            (f->device == dev->device || f->device == (u16)PCI_ANY_ID))
            f->hook(dev);
}

}  // namespace

extern "C" {
void pci_fixup_device(enum pci_fixup_pass pass, pci_dev* dev)
{
    // The unsigned cast makes a negative pass fail the range check too.
    if ((unsigned int)pass >= ARRAY_SIZE(fixup_phases))
        return;
    if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
        return;
    pci_do_fixups(dev, fixup_phases[pass].start, fixup_phases[pass].end);
}

}

namespace {

constexpr u16 kVendorIntel = 0x8086;

// Intel functions of class 0x000c03 reset by writing the first byte after
// the vendor-specific capability's header.
int reset_intel_generic_dev(pci_dev* dev, int probe)
{
    if (dev->class_ != 0x000c03)
        return -ENOTTY;
    int pos = pci_find_capability(dev, PCI_CAP_ID_VNDR);
    if (!pos)
        return -ENOTTY;
    // Probing comes after the capability check, so 0 means that the method applies, and nothing
    // has been written yet.
    if (probe)
        return 0;
    pci_write_config_byte(dev, pos + 0x4, 1);
    msleep(100);
    return 0;
}

// Registers of the graphics function's reset handshake.
constexpr unsigned int kIgdMsgCtl = 0x45010;
constexpr unsigned int kIgdGdrst = 0xc7200;  // written through kIgdGdrst + 4, polled at kIgdGdrst
constexpr unsigned int kIgdNsdeIir = 0xc2004;
constexpr unsigned int kIgdPchPp = 0xc7204;
constexpr unsigned int kIgdPchPpStatus = 0xd0100;
constexpr u32 kIgdResetBusy = 0xb0000000;

// Probing succeeds without touching the hardware. A real reset maps BAR 0, makes the opening
// writes, polls until the kIgdResetBusy bits clear, then makes the closing write. A timeout is
// only logged: the closing write, the unmapping and the return of 0 still follow.
int reset_ivb_igd(pci_dev* dev, int probe)
{
    if (probe)
        return 0;
    char __iomem* mmio_base = static_cast<char __iomem*>(pci_iomap(dev, 0, 0));
    if (!mmio_base)
        return -ENOMEM;

    iowrite32(0x00000002, mmio_base + kIgdMsgCtl);
    iowrite32(0x00000005, mmio_base + kIgdNsdeIir);
    iowrite32(ioread32(mmio_base + kIgdPchPp) & ~1u, mmio_base + kIgdPchPp);

    unsigned long timeout = jiffies + msecs_to_jiffies(10000);
    bool done = false;
    // The register is read before the deadline is checked, so a reset that finishes during the
    // last 10 ms sleep still counts as done. time_after keeps the comparison right when jiffies
    // wraps.
    while (!done) {
        if (!(ioread32(mmio_base + kIgdGdrst) & kIgdResetBusy))
            done = true;
        else if (time_after(jiffies, timeout))
            break;
        else
            msleep(10);
    }
    if (!done)
        dev_warn(&dev->dev, "timeout during reset\n");
    iowrite32(0x00000002, mmio_base + kIgdPchPpStatus);
    pci_iounmap(dev, mmio_base);
    return 0;
}

// Waits for pending transactions (up to 100, 200 and 400 ms), then a
// function-level reset through the device control register.
int reset_intel_82599_sfp_virtfn(pci_dev* dev, int probe)
{
    if (probe)
        return 0;
    bool cleared = false;
    // Four reads: the first at once, the others after 100, 200 and 400 ms, so at most 700 ms of
    // sleeping.
    for (int i = 0; i < 4; i++) {
        if (i)
            msleep((1 << (i - 1)) * 100);
        u16 status;
        pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &status);
        if (!(status & PCI_EXP_DEVSTA_TRPND)) {
            cleared = true;
            break;
        }
    }
    if (!cleared)
        dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
    pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
    msleep(100);
    return 0;
}

struct pci_dev_reset_method {
    u16 vendor;
    u16 device;
    int (*reset)(pci_dev* dev, int probe);
};

// The first matching row decides, so the row for any Intel device must stay last; ahead of the
// others it would hide them.
constexpr pci_dev_reset_method pci_dev_reset_methods[] = {
    {kVendorIntel, 0x10ed, reset_intel_82599_sfp_virtfn},
    {kVendorIntel, 0x0156, reset_ivb_igd},
    {kVendorIntel, 0x0166, reset_ivb_igd},
    {kVendorIntel, (u16)PCI_ANY_ID, reset_intel_generic_dev},
};

}  // namespace

extern "C" {

// Returns whatever the first matching method returns, even -ENOTTY, without trying later rows.
// -ENOTTY is also the answer when no row matches.
int pci_dev_specific_reset(pci_dev* dev, int probe)
{
    for (const pci_dev_reset_method& i : pci_dev_reset_methods)
        if ((i.vendor == dev->vendor || i.vendor == (u16)PCI_ANY_ID) &&
            (i.device == dev->device || i.device == (u16)PCI_ANY_ID))
            return i.reset(dev, probe);
    return -ENOTTY;
}

int pci_dev_specific_acs_enabled(pci_dev*, u16) { return -ENOTTY; }
}

// Runs the final fixups and derives pci_cache_line_size, counted in 32-bit words, from what the
// functions hold. Values of 16, 0 and 16 agree on 64 bytes because zeros are ignored; 16 and then
// 8 disagree, so the default of 8 words, 32 bytes, is taken. A size that is already set is kept.
static int __init pci_apply_final_quirks(void)
{
    u8 cls = 0;
    if (pci_cache_line_size)
        printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);
    // Must be set before the loop, or pci_fixup_device would return without running any final
    // hook.
    pci_apply_fixup_final_quirks = true;

    pci_dev* dev = nullptr;
    for_each_pci_dev(dev) {
        pci_fixup_device(pci_fixup_final, dev);
        // The cache line size firmware programmed, if all functions agree.
        if (!pci_cache_line_size) {
            u8 tmp;
            pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
            if (!cls) {
                cls = tmp;
            } else if (tmp && cls != tmp) {
                printk(KERN_INFO "PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
                       pci_dfl_cache_line_size << 2);
                // Once this is set the register is no longer read, but the loop goes on, since the
                // remaining functions still need their final fixups.
                pci_cache_line_size = pci_dfl_cache_line_size;
            }
        }
    }
    if (!pci_cache_line_size) {
        printk(KERN_INFO "PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
        pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
    }
    return 0;
}
fs_initcall(pci_apply_final_quirks);

EXPORT_SYMBOL(pci_fixup_device);
