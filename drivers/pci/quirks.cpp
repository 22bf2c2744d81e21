// Fixups: the table rows that pair a vendor, device and class pattern with a
// hook, run per phase for each function; the final pass at start-up, which
// also settles the system's cache line size.  The hooks of the quirk table
// and the device-specific reset methods come with the quirk hooks; none is
// built yet, so every reset falls through to the generic methods.
#include "pci.h"

#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/export.h>

extern "C" {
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

const fixup_phase fixup_phases[] = {
    {__start_pci_fixups_early, __end_pci_fixups_early},
    {__start_pci_fixups_header, __end_pci_fixups_header},
    {__start_pci_fixups_final, __end_pci_fixups_final},
    {__start_pci_fixups_enable, __end_pci_fixups_enable},
    {__start_pci_fixups_resume, __end_pci_fixups_resume},
    {__start_pci_fixups_suspend, __end_pci_fixups_suspend},
    {__start_pci_fixups_resume_early, __end_pci_fixups_resume_early},
};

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
    if ((unsigned int)pass >= ARRAY_SIZE(fixup_phases))
        return;
    if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
        return;
    pci_do_fixups(dev, fixup_phases[pass].start, fixup_phases[pass].end);
}

int pci_dev_specific_reset(pci_dev*, int) { return -ENOTTY; }

int pci_dev_specific_acs_enabled(pci_dev*, u16) { return -ENOTTY; }
}

static int __init pci_apply_final_quirks(void)
{
    u8 cls = 0;
    if (pci_cache_line_size)
        printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);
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
