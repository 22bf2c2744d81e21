// The generic probe shared by "cfi_probe" and "jedec_probe": finds the
// interleave and chip width of the first chip set, counts the chip sets of
// the map (telling repeated images of one chip from real ones), builds the
// per-map record and hands the map to the command set its id names.
#include <drelm/mtd/cfi.h>
#include <drelm/mtd/mtd.h>

#include <drelm/bitops.h>
#include <drelm/export.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>

namespace {

// Tries offset zero with each interleave and chip width that could fill the bus, leaving the first
// pair that answers in cfi. The null chip_map and a numchips of zero tell probe_chip that it is
// identifying the first chip set.
bool genprobe_new_chip(map_info* map, const chip_probe* cp, cfi_private* cfi)
{
    int max_chips = map->bankwidth;
    int min_chips = max_chips / 4 > 1 ? max_chips / 4 : 1;

    for (int nr_chips = max_chips; nr_chips >= min_chips; nr_chips >>= 1) {
        if (nr_chips != 1 && nr_chips != 2)
            continue;
        cfi->interleave = nr_chips;
        // The width starts at one chip's share of the bus and doubles, so chips wider than their
        // share are tried too. With a bankwidth of 2 the order is two chips of type 1, 2 and 4,
        // then one chip of type 2 and 4.
        for (int type = map->bankwidth / nr_chips; type <= CFI_DEVICETYPE_X32; type <<= 1) {
            cfi->device_type = type;
            if (cp->probe_chip(map, 0, nullptr, cfi))
                return true;
        }
    }
    return false;
}

// On success the caller owns the returned record and the cfiq it points to; the failures after a
// match free cfiq here.
cfi_private* genprobe_ident_chips(map_info* map, const chip_probe* cp)
{
    cfi_private cfi;
    memset(&cfi, 0, sizeof(cfi));

    if (!genprobe_new_chip(map, cp, &cfi)) {
        pr_debug("%s: Found no %s device at location zero\n", cp->name, map->name);
        return nullptr;
    }

    // The chips of one set side by side occupy interleave times the chip.
    cfi.chipshift = cfi.cfiq->DevSize;
    if (cfi.interleave == 2)
        cfi.chipshift++;
    else if (cfi.interleave == 4)
        cfi.chipshift += 2;
    cfi.numchips = 1;

    unsigned long max_chips = map->size >> cfi.chipshift;
    // A chip larger than the map still gets one slot; mtd_do_chip_probe later trims the device to
    // the map's size.
    if (!max_chips) {
        printk(KERN_WARNING "NOR chip too large to fit in mapping. Attempting to cope...\n");
        max_chips = 1;
    }

    // One bit per slot of chip-set size. Probes of later slots use it to find the earlier sets
    // they may be repeating.
    unsigned long* chip_map = static_cast<unsigned long*>(
        kzalloc(BITS_TO_LONGS(max_chips) * sizeof(unsigned long), GFP_KERNEL));
    if (!chip_map) {
        printk(KERN_WARNING "%s: kmalloc failed for CFI chip map\n", map->name);
        kfree(cfi.cfiq);
        return nullptr;
    }
    set_bit(0, chip_map);

    // The result is ignored because probe_chip reports a new set by setting its bit and raising
    // numchips, which then sizes the record below.
    for (unsigned long i = 1; i < max_chips; i++)
        cp->probe_chip(map, (u32)(i << cfi.chipshift), chip_map, &cfi);

    cfi_private* retcfi = static_cast<cfi_private*>(
        kmalloc(sizeof(cfi_private) + cfi.numchips * sizeof(flchip), GFP_KERNEL));
    if (!retcfi) {
        printk(KERN_WARNING "%s: kmalloc failed for CFI private structure\n", map->name);
        kfree(cfi.cfiq);
        kfree(chip_map);
        return nullptr;
    }
    memcpy(retcfi, &cfi, sizeof(cfi));
    memset(&retcfi->chips[0], 0, sizeof(flchip) * cfi.numchips);

    int j = 0;
    // Packs the set bits into chips[]: with a chipshift of 20, bits 0 and 2 give starts of 0 and
    // 0x200000.
    for (unsigned long i = 0; i < max_chips && j < cfi.numchips; i++) {
        if (!test_bit(i, chip_map))
            continue;
        flchip* pchip = &retcfi->chips[j++];
        pchip->start = (u32)(i << cfi.chipshift);
        pchip->state = FL_READY;
        init_waitqueue_head(&pchip->wq);
        mutex_init(&pchip->mutex);
    }
    kfree(chip_map);
    return retcfi;
}

// A command set not built in: found by its exported name, from a module
// loaded on demand.
mtd_info* cfi_cmdset_unknown(map_info* map, int primary)
{
    cfi_private* cfi = static_cast<cfi_private*>(map->fldrv_priv);
    u16 type = primary ? cfi->cfiq->P_ID : cfi->cfiq->A_ID;
    // The format string's own size is enough: a name such as cfi_cmdset_0102 needs 16 bytes with
    // its terminator, and the array has 17.
    char probename[sizeof("cfi_cmdset_%4.4X")];
    snprintf(probename, sizeof(probename), "cfi_cmdset_%4.4X", type);

    using cmdset_fn = mtd_info* (*)(map_info*, int);
    cmdset_fn probe_function = reinterpret_cast<cmdset_fn>(__symbol_get(probename));
    if (!probe_function) {
        // The outcome of the load is not checked; the second lookup decides.
        request_module("%s", probename);
        probe_function = reinterpret_cast<cmdset_fn>(__symbol_get(probename));
    }
    if (probe_function) {
        mtd_info* mtd = probe_function(map, primary);
        // The reference taken by the lookup keeps the module in place during the call, so it is
        // dropped only afterwards.
        symbol_put_addr(reinterpret_cast<void*>(probe_function));
        return mtd;
    }
    printk(KERN_NOTICE "Support for command set %04X not present\n", type);
    return nullptr;
}

mtd_info* check_cmd_set(map_info* map, int primary)
{
    cfi_private* cfi = static_cast<cfi_private*>(map->fldrv_priv);
    u16 type = primary ? cfi->cfiq->P_ID : cfi->cfiq->A_ID;

    switch (type) {
    // Both values count as no command set. A table-driven probe leaves A_ID zero, so its second
    // attempt ends here.
    case 0x0000:
    case 0xffff:
        return nullptr;
    case 0x0001:
    case 0x0003:
    case 0x0200:
        return cfi_cmdset_0001(map, primary);
    case 0x0002:
    case 0x0006:
    case 0x0701:
        return cfi_cmdset_0002(map, primary);
    case 0x0020:
        return cfi_cmdset_0020(map, primary);
    default:
        return cfi_cmdset_unknown(map, primary);
    }
}

}  // namespace

extern "C" mtd_info* mtd_do_chip_probe(map_info* map, const chip_probe* cp)
{
    cfi_private* cfi = genprobe_ident_chips(map, cp);
    if (!cfi)
        return nullptr;

    // Must come before check_cmd_set, which reads the record back through the map.
    map->fldrv_priv = cfi;
    mtd_info* mtd = check_cmd_set(map, 1);
    if (!mtd)
        mtd = check_cmd_set(map, 0);
    if (mtd) {
        if (mtd->size > map->size) {
            printk(KERN_WARNING "Reducing visibility of %ldKiB chip to %ldKiB\n", (long)(mtd->size >> 10),
                   (long)(map->size >> 10));
            mtd->size = map->size;
        }
        return mtd;
    }

    printk(KERN_WARNING "gen_probe: No supported Vendor Command Set found\n");
    // cfiq goes first, as its pointer lives in the record freed next.
    kfree(cfi->cfiq);
    kfree(cfi);
    map->fldrv_priv = nullptr;
    return nullptr;
}

EXPORT_SYMBOL(mtd_do_chip_probe);
