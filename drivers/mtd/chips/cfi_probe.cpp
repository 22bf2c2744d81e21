// The chip driver "cfi_probe": chips that answer the common flash query.
// The per-base test enters query mode, tells a repeated image of an
// earlier chip set from a chip set of its own, and for the first chip
// reads the query data and the manufacturer and device ids.
#include <drelm/mtd/cfi.h>
#include <drelm/mtd/mtd.h>

#include <drelm/bitops.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace {

int cfi_chip_setup(map_info* map, cfi_private* cfi)
{
    int ofs_factor = cfi->interleave * cfi->device_type;
    u32 base = 0;
    int num_erase_regions = cfi_read_query(map, base + (0x10 + 28) * ofs_factor);

    if (!num_erase_regions)
        return 0;

    cfi->cfiq = static_cast<cfi_ident*>(kmalloc(sizeof(cfi_ident) + num_erase_regions * 4, GFP_KERNEL));
    if (!cfi->cfiq) {
        printk(KERN_WARNING "%s: kmalloc failed for CFI ident structure\n", map->name);
        return 0;
    }
    memset(cfi->cfiq, 0, sizeof(cfi_ident));

    cfi->cfi_mode = CFI_MODE_CFI;
    cfi->sector_erase_cmd = cfi_build_cmd(0x30, map, cfi);

    u8* raw = reinterpret_cast<u8*>(cfi->cfiq);
    for (unsigned i = 0; i < sizeof(cfi_ident) + num_erase_regions * 4; i++)
        raw[i] = cfi_read_query(map, base + (0x10 + i) * ofs_factor);

    // The unlock addresses only serve to read the ids here; the command
    // set chooses its own.
    u32 addr_unlock1 = 0x555, addr_unlock2 = 0x2AA;
    if (cfi->cfiq->P_ID == 0x0701) {
        addr_unlock1 = 0x5555;
        addr_unlock2 = 0x2AAA;
    }

    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
    cfi_send_gen_cmd(0xAA, addr_unlock1, base, map, cfi);
    cfi_send_gen_cmd(0x55, addr_unlock2, base, map, cfi);
    cfi_send_gen_cmd(0x90, addr_unlock1, base, map, cfi);
    cfi->mfr = cfi_read_query16(map, base);
    cfi->id = cfi_read_query16(map, base + ofs_factor);

    // Some chips of manufacturer 1 extend their id over two more words.
    if (cfi->mfr == 0x0001 && (cfi->id & 0xff) == 0x7e)
        cfi->id = cfi_read_query(map, base + 0xe * ofs_factor) << 8 | cfi_read_query(map, base + 0xf * ofs_factor);

    cfi_qry_mode_off(base, map, cfi);
    printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n",
           map->name, cfi->interleave, cfi->device_type * 8, base, map->bankwidth * 8, cfi->mfr, cfi->id);
    return 1;
}

int cfi_probe_chip(map_info* map, u32 base, unsigned long* chip_map, cfi_private* cfi)
{
    if (base >= map->size) {
        printk(KERN_NOTICE "Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n", (unsigned long)base,
               (unsigned long)map->size - 1);
        return 0;
    }
    if (base + 0xff >= map->size) {
        printk(KERN_NOTICE "Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n",
               (unsigned long)base + 0x55, (unsigned long)map->size - 1);
        return 0;
    }

    if (!cfi_qry_mode_on(base, map, cfi))
        return 0;

    if (!cfi->numchips)
        return cfi_chip_setup(map, cfi);

    // Is this a repeated image of an earlier chip set?
    for (unsigned long i = 0; i < (base >> cfi->chipshift); i++) {
        if (!test_bit(i, chip_map))
            continue;
        unsigned long start = i << cfi->chipshift;
        if (cfi_qry_present(map, (u32)start, cfi)) {
            // The earlier chip is in query mode too: leave it there and see
            // whether this base follows.
            cfi_qry_mode_off((u32)start, map, cfi);
            if (!cfi_qry_present(map, base, cfi)) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
                return 0;
            }
            // The earlier chip holds the signature as data; if it stays at
            // this base after leaving query mode here, it is data as well.
            cfi_qry_mode_off(base, map, cfi);
            if (cfi_qry_present(map, base, cfi)) {
                pr_debug("%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base, start);
                return 0;
            }
        }
    }

    set_bit(base >> cfi->chipshift, chip_map);
    cfi->numchips++;
    cfi_qry_mode_off(base, map, cfi);
    printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave,
           cfi->device_type * 8, base, map->bankwidth * 8);
    return 1;
}

const chip_probe cfi_chip_probe = {
    .name = "CFI",
    .probe_chip = cfi_probe_chip,
};

mtd_info* cfi_probe(map_info* map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

constinit mtd_chip_driver cfi_chipdrv = {
    .probe = cfi_probe,
    .destroy = nullptr,
    .module = THIS_MODULE,
    .name = "cfi_probe",
    .list = {},
};

int __init cfi_probe_init(void)
{
    register_mtd_chip_driver(&cfi_chipdrv);
    return 0;
}

void __exit cfi_probe_exit(void) { unregister_mtd_chip_driver(&cfi_chipdrv); }

}  // namespace

module_init(cfi_probe_init);
module_exit(cfi_probe_exit);
