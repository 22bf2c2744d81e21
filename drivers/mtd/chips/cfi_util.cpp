// Query utilities the NOR chip drivers share: entering and leaving query
// mode, reading a vendor extended table, applying fixup tables, and walking
// a range block by block across erase regions and chip sets.
#include <drelm/mtd/cfi.h>
#include <drelm/mtd/mtd.h>

#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/math64.h>
#include <drelm/printk.h>
#include <drelm/slab.h>

extern "C" {

int cfi_qry_present(map_info* map, u32 base, cfi_private* cfi)
{
    int osf = cfi->interleave * cfi->device_type;
    map_word qry[3] = {cfi_build_cmd('Q', map, cfi), cfi_build_cmd('R', map, cfi), cfi_build_cmd('Y', map, cfi)};
    for (int i = 0; i < 3; i++)
        if (!map_word_equal(map, map_read(map, base + osf * (0x10 + i)), qry[i]))
            return 0;
    return 1;
}

// Chips differ in where they take the query command and whether they want
// the unlock cycles first; each way is tried in turn.
int cfi_qry_mode_on(u32 base, map_info* map, cfi_private* cfi)
{
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
    cfi_send_gen_cmd(0x98, 0x55, base, map, cfi);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    // Chips that take 0xFF for read array.
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
    cfi_send_gen_cmd(0xFF, 0, base, map, cfi);
    cfi_send_gen_cmd(0x98, 0x55, base, map, cfi);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    // Chips that decode more address lines.
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
    cfi_send_gen_cmd(0x98, 0x555, base, map, cfi);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    // Chips that want the unlock cycles, at either pair of addresses.
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
    cfi_send_gen_cmd(0xAA, 0x5555, base, map, cfi);
    cfi_send_gen_cmd(0x55, 0x2AAA, base, map, cfi);
    cfi_send_gen_cmd(0x98, 0x5555, base, map, cfi);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
    cfi_send_gen_cmd(0xAA, 0x555, base, map, cfi);
    cfi_send_gen_cmd(0x55, 0x2AA, base, map, cfi);
    cfi_send_gen_cmd(0x98, 0x555, base, map, cfi);
    if (cfi_qry_present(map, base, cfi))
        return 1;
    return 0;
}

void cfi_qry_mode_off(u32 base, map_info* map, cfi_private* cfi)
{
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
    cfi_send_gen_cmd(0xFF, 0, base, map, cfi);
    // One chip family needs a second reset to leave query mode.
    if (cfi->mfr == 0x0020 && (cfi->id == 0x227E || cfi->id == 0x7E))
        cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
}

void* cfi_read_pri(map_info* map, u16 adr, u16 size, const char* name)
{
    cfi_private* cfi = static_cast<cfi_private*>(map->fldrv_priv);
    u32 base = 0;
    int ofs_factor = cfi->interleave * cfi->device_type;

    if (!adr)
        return nullptr;

    printk(KERN_INFO "%s Extended Query Table at 0x%4.4X\n", name, adr);
    u8* extp = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
    if (!extp) {
        printk(KERN_ERR "Failed to allocate memory\n");
        return nullptr;
    }

    cfi_qry_mode_on(base, map, cfi);
    for (int i = 0; i < size; i++)
        extp[i] = cfi_read_query(map, base + ((adr + i) * ofs_factor));
    cfi_qry_mode_off(base, map, cfi);
    return extp;
}

void cfi_fixup(mtd_info* mtd, const cfi_fixup_entry* fixups)
{
    map_info* map = static_cast<map_info*>(mtd->priv);
    cfi_private* cfi = static_cast<cfi_private*>(map->fldrv_priv);

    for (const cfi_fixup_entry* f = fixups; f->fixup; f++) {
        if ((f->mfr == CFI_MFR_ANY || f->mfr == cfi->mfr) && (f->id == CFI_ID_ANY || f->id == cfi->id))
            f->fixup(mtd);
    }
}

int cfi_varsize_frob(mtd_info* mtd, varsize_frob_t frob, loff_t ofs, size_t len, void* thunk)
{
    map_info* map = static_cast<map_info*>(mtd->priv);
    cfi_private* cfi = static_cast<cfi_private*>(map->fldrv_priv);
    const mtd_erase_region* regions = mtd->eraseregions;
    int numregions = mtd->numeraseregions;

    // The region of the first block: the last one that starts at or
    // before the offset.
    int i = 0;
    while (i < numregions && (loff_t)regions[i].offset <= ofs)
        i++;
    i--;
    u32 rem;
    div_u64_rem((u64)ofs, regions[i].erasesize, &rem);
    if (rem)
        return -EINVAL;
    int first = i;

    // The end must lie on a block boundary of its own region.
    while (i < numregions && (loff_t)regions[i].offset <= (loff_t)(ofs + len))
        i++;
    i--;
    div_u64_rem((u64)ofs + len, regions[i].erasesize, &rem);
    if (rem)
        return -EINVAL;

    int chipnum = (int)(ofs >> cfi->chipshift);
    unsigned long adr = (unsigned long)(ofs - ((loff_t)chipnum << cfi->chipshift));
    i = first;

    while (len) {
        int size = (int)regions[i].erasesize;
        int ret = frob(map, &cfi->chips[chipnum], adr, size, thunk);
        if (ret)
            return ret;

        adr += size;
        ofs += size;
        len -= size;

        if (ofs == (loff_t)(regions[i].offset + (u64)size * regions[i].numblocks))
            i++;

        if (adr >> cfi->chipshift) {
            adr = 0;
            chipnum++;
            if (chipnum >= cfi->numchips)
                break;
        }
    }
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(cfi_qry_present);
EXPORT_SYMBOL(cfi_qry_mode_on);
EXPORT_SYMBOL(cfi_qry_mode_off);
EXPORT_SYMBOL(cfi_read_pri);
EXPORT_SYMBOL(cfi_fixup);
EXPORT_SYMBOL(cfi_varsize_frob);
