// Command set 0002 set-up: reads and repairs the vendor extended table,
// applies the chip fixups that choose the operation variants, lays out the
// erase regions and builds the flash device of a probed map.
#include "cfi_cmdset_0002.h"

#include <drelm/export.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace amdstd {

constinit mtd_chip_driver cfi_amdstd_chipdrv = {
    .probe = nullptr,
    .destroy = cfi_amdstd_destroy,
    .module = THIS_MODULE,
    .name = "cfi_cmdset_0002",
    .list = {},
};

}  // namespace amdstd

using namespace amdstd;

namespace {

cfi_pri_amdstd* extp_of(cfi_private* cfi) { return static_cast<cfi_pri_amdstd*>(cfi->cmdset_priv); }

// Tables of manufacturer 0x001F use their own layout; it is rewritten into
// this command set's, and buffered writes are never used on these chips.
void fixup_convert_atmel_pri(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    cfi_pri_amdstd* extp = extp_of(cfi);
    cfi_pri_atmel atmel_pri;

    memcpy(&atmel_pri, extp, sizeof(atmel_pri));
    memset((char*)extp + 5, 0, sizeof(*extp) - 5);

    if (atmel_pri.features & 0x02)
        extp->erase_suspend = 2;

    // Device 0x00D6 reports its boot block the other way round.
    if (cfi->id == 0x00D6)
        extp->top_bottom = atmel_pri.bottom_boot ? 3 : 2;
    else
        extp->top_bottom = atmel_pri.bottom_boot ? 2 : 3;

    cfi->cfiq->BufWriteTimeoutTyp = 0;
    cfi->cfiq->BufWriteTimeoutMax = 0;
}

// Tables before version 1.1 may not tell the boot-block location right.
void fixup_amd_bootblock(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    cfi_pri_amdstd* extp = extp_of(cfi);
    u8 major = extp->major_version;
    u8 minor = extp->minor_version;

    if (((major << 8) | minor) < 0x3131) {
        if ((cfi->id == 0xBA || cfi->id == 0x22BA) && cfi->mfr == 0x00C2) {
            extp->top_bottom = 2;
        } else if (cfi->id & 0x80) {
            printk(KERN_WARNING "%s: JEDEC Device ID is 0x%02X. Assuming broken CFI table.\n", map->name, cfi->id);
            extp->top_bottom = 3;
        } else {
            extp->top_bottom = 2;
        }
    }
}

void fixup_use_write_buffers(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    if (cfi->cfiq->BufWriteTimeoutTyp) {
        pr_debug("Using buffer write method\n");
        mtd->write = cfi_amdstd_write_buffers;
    }
}

void fixup_use_secsi(mtd_info* mtd)
{
    mtd->read_fact_prot_reg = cfi_amdstd_secsi_read;
    mtd->read_user_prot_reg = cfi_amdstd_secsi_read;
}

void fixup_use_erase_chip(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    if (cfi->cfiq->NumEraseRegions == 1 && (cfi->cfiq->EraseRegionInfo[0] & 0xffff) == 0)
        mtd->erase = cfi_amdstd_erase_chip;
}

void fixup_use_atmel_lock(mtd_info* mtd)
{
    mtd->lock = cfi_atmel_lock;
    mtd->unlock = cfi_atmel_unlock;
    mtd->flags |= MTD_FLAG_POWERUP_LOCK;
}

void fixup_sst39vf(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    cfi->cfiq->NumEraseRegions = 1;
    cfi->addr_unlock1 = 0x5555;
    cfi->addr_unlock2 = 0x2AAA;
}

void fixup_sst39vf_rev_b(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    cfi->cfiq->NumEraseRegions = 1;
    cfi->addr_unlock1 = 0x555;
    cfi->addr_unlock2 = 0x2AA;
    cfi->sector_erase_cmd = CMD(map, cfi, 0x50);
}

void fixup_sst38vf640x_sectorsize(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    fixup_sst39vf_rev_b(mtd);
    cfi->cfiq->EraseRegionInfo[0] = 0x002003ff;
    printk(KERN_WARNING "%s: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB\n", mtd->name);
}

void fixup_s29gl064n_sectors(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    if ((cfi->cfiq->EraseRegionInfo[0] & 0xffff) == 0x003f) {
        cfi->cfiq->EraseRegionInfo[0] |= 0x0040;
        printk(KERN_WARNING "%s: Bad S29GL064N CFI data; adjust from 64 to 128 sectors\n", mtd->name);
    }
}

void fixup_s29gl032n_sectors(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    if ((cfi->cfiq->EraseRegionInfo[1] & 0xffff) == 0x007e) {
        cfi->cfiq->EraseRegionInfo[1] &= ~0x0040u;
        printk(KERN_WARNING "%s: Bad S29GL032N CFI data; adjust from 127 to 63 sectors\n", mtd->name);
    }
}

void fixup_s29ns512p_sectors(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    cfi->cfiq->EraseRegionInfo[0] = 0x020001ff;
    printk(KERN_WARNING "%s: Bad S29NS512P CFI data; adjust to 512 sectors\n", mtd->name);
}

void fixup_use_fwh_lock(mtd_info* mtd)
{
    printk(KERN_NOTICE "using fwh lock/unlock method\n");
    mtd->lock = fwh_lock_varsize;
    mtd->unlock = fwh_unlock_varsize;
}

// Chips with an extended table.
const cfi_fixup_entry cfi_fixup_table[] = {
    {0x001F, CFI_ID_ANY, fixup_convert_atmel_pri},
    {0x0001, CFI_ID_ANY, fixup_amd_bootblock},
    {0x0037, CFI_ID_ANY, fixup_amd_bootblock},
    {0x00C2, CFI_ID_ANY, fixup_amd_bootblock},
    {0x0001, 0x0050, fixup_use_secsi},
    {0x0001, 0x0053, fixup_use_secsi},
    {0x0001, 0x0055, fixup_use_secsi},
    {0x0001, 0x0056, fixup_use_secsi},
    {0x0001, 0x005C, fixup_use_secsi},
    {0x0001, 0x005F, fixup_use_secsi},
    {0x0001, 0x0C01, fixup_s29gl064n_sectors},
    {0x0001, 0x1301, fixup_s29gl064n_sectors},
    {0x0001, 0x1A00, fixup_s29gl032n_sectors},
    {0x0001, 0x1A01, fixup_s29gl032n_sectors},
    {0x0001, 0x3F00, fixup_s29ns512p_sectors},
    {0x00BF, 0x536A, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536B, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536C, fixup_sst38vf640x_sectorsize},
    {0x00BF, 0x536D, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {0, 0, nullptr},
};

// Every chip identified by query, with or without an extended table.
const cfi_fixup_entry cfi_nopri_fixup_table[] = {
    {0x00BF, 0x234A, fixup_sst39vf},
    {0x00BF, 0x234B, fixup_sst39vf},
    {0x00BF, 0x235A, fixup_sst39vf},
    {0x00BF, 0x235B, fixup_sst39vf},
    {0x00BF, 0x235C, fixup_sst39vf_rev_b},
    {0x00BF, 0x235D, fixup_sst39vf_rev_b},
    {0x00BF, 0x236C, fixup_sst39vf_rev_b},
    {0x00BF, 0x236D, fixup_sst39vf_rev_b},
    {0, 0, nullptr},
};

// Chips identified from the JEDEC table.
const cfi_fixup_entry jedec_fixup_table[] = {
    {0x00BF, 0x0060, fixup_use_fwh_lock},
    {0x00BF, 0x0050, fixup_use_fwh_lock},
    {0x00BF, 0x005A, fixup_use_fwh_lock},
    {0, 0, nullptr},
};

// Every chip, last.
const cfi_fixup_entry fixup_table[] = {
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_erase_chip},
    {0x001F, 0x00D6, fixup_use_atmel_lock},
    {0, 0, nullptr},
};

mtd_info* cfi_amdstd_setup(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    unsigned long devsize = (1ul << cfi->cfiq->DevSize) * cfi->interleave;
    unsigned long offset = 0;
    int num_regions = cfi->cfiq->NumEraseRegions;

    printk(KERN_NOTICE "number of %s chips: %d\n", cfi->cfi_mode == CFI_MODE_CFI ? "CFI" : "JEDEC", cfi->numchips);
    mtd->size = (u64)devsize * cfi->numchips;
    mtd->numeraseregions = num_regions * cfi->numchips;
    mtd->eraseregions = static_cast<mtd_erase_region*>(
        kzalloc(sizeof(mtd_erase_region) * mtd->numeraseregions, GFP_KERNEL));
    if (!mtd->eraseregions) {
        printk(KERN_WARNING "Failed to allocate memory for MTD erase region info\n");
        goto setup_err;
    }

    for (int i = 0; i < num_regions; i++) {
        unsigned long ersize = ((cfi->cfiq->EraseRegionInfo[i] >> 8) & ~0xffu) * cfi->interleave;
        unsigned long ernum = (cfi->cfiq->EraseRegionInfo[i] & 0xffff) + 1;
        if (mtd->erasesize < ersize)
            mtd->erasesize = (u32)ersize;
        for (int j = 0; j < cfi->numchips; j++) {
            mtd_erase_region* r = &mtd->eraseregions[j * num_regions + i];
            r->offset = (u64)j * devsize + offset;
            r->erasesize = (u32)ersize;
            r->numblocks = (u32)ernum;
        }
        offset += ersize * ernum;
    }

    if (offset != devsize) {
        printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset,
               devsize);
        goto setup_err;
    }

    __module_get(THIS_MODULE);
    register_reboot_notifier(&mtd->reboot_notifier);
    return mtd;

setup_err:
    kfree(mtd->eraseregions);
    kfree(mtd);
    kfree(cfi->cmdset_priv);
    cfi->cmdset_priv = nullptr;
    return nullptr;
}

}  // namespace

extern "C" mtd_info* cfi_cmdset_0002(map_info* map, int primary)
{
    cfi_private* cfi = cfi_of(map);

    mtd_info* mtd = static_cast<mtd_info*>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd) {
        printk(KERN_WARNING "Failed to allocate memory for MTD device\n");
        return nullptr;
    }
    mtd->priv = map;
    mtd->type = MTD_TYPE_NOR;
    mtd->erase = cfi_amdstd_erase_varsize;
    mtd->write = cfi_amdstd_write_words;
    mtd->read = cfi_amdstd_read;
    mtd->sync = cfi_amdstd_sync;
    mtd->suspend = cfi_amdstd_suspend;
    mtd->resume = cfi_amdstd_resume;
    mtd->flags = MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->writebufsize = cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    mtd->panic_write = cfi_amdstd_panic_write;
    mtd->reboot_notifier.notifier_call = cfi_amdstd_reboot;

    if (cfi->cfi_mode == CFI_MODE_CFI) {
        u16 adr = primary ? cfi->cfiq->P_ADR : cfi->cfiq->A_ADR;
        auto* extp = static_cast<cfi_pri_amdstd*>(cfi_read_pri(map, adr, sizeof(cfi_pri_amdstd), "Amd/Fujitsu"));
        if (extp) {
            // Tables with known wrong versions.
            if (cfi->mfr == 0x00EC) {
                if ((extp->major_version == '0' && extp->minor_version == '0') ||
                    (extp->major_version == '3' && extp->minor_version == '3')) {
                    printk(KERN_NOTICE "  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.%c\n",
                           extp->minor_version);
                    extp->major_version = '1';
                }
            }
            if (cfi->mfr == 0x00BF && (cfi->id >> 4) == 0x536) {
                extp->major_version = '1';
                extp->minor_version = '0';
            }

            if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
                printk(KERN_ERR "  Unknown Amd/Fujitsu Extended Query version %c.%c (%#02x/%#02x).\n",
                       extp->major_version, extp->minor_version, extp->major_version, extp->minor_version);
                kfree(extp);
                kfree(mtd);
                return nullptr;
            }

            printk(KERN_INFO "  Amd/Fujitsu Extended Query version %c.%c.\n", extp->major_version,
                   extp->minor_version);

            cfi->cmdset_priv = extp;
            cfi_fixup(mtd, cfi_fixup_table);

            int bootloc = extp->top_bottom;
            if (bootloc < 2 || bootloc > 5) {
                printk(KERN_WARNING "%s: CFI contains unrecognised boot bank location (%d). Assuming bottom.\n",
                       map->name, bootloc);
                bootloc = 2;
            }

            // Top-boot tables list the regions from the bottom up.
            if (bootloc == 3 && cfi->cfiq->NumEraseRegions > 1) {
                printk(KERN_WARNING "%s: Swapping erase regions for top-boot CFI table.\n", map->name);
                int n = cfi->cfiq->NumEraseRegions;
                for (int i = 0; i < n / 2; i++) {
                    u32 swap = cfi->cfiq->EraseRegionInfo[i];
                    cfi->cfiq->EraseRegionInfo[i] = cfi->cfiq->EraseRegionInfo[n - 1 - i];
                    cfi->cfiq->EraseRegionInfo[n - 1 - i] = swap;
                }
            }
            cfi->addr_unlock1 = 0x555;
            cfi->addr_unlock2 = 0x2aa;
        }
        cfi_fixup(mtd, cfi_nopri_fixup_table);

        if (!cfi->addr_unlock1 || !cfi->addr_unlock2) {
            kfree(mtd);
            return nullptr;
        }
    } else if (cfi->cfi_mode == CFI_MODE_JEDEC) {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);

    for (int i = 0; i < cfi->numchips; i++) {
        cfi->chips[i].word_write_time = 1 << cfi->cfiq->WordWriteTimeoutTyp;
        cfi->chips[i].buffer_write_time = 1 << cfi->cfiq->BufWriteTimeoutTyp;
        cfi->chips[i].erase_time = 1 << cfi->cfiq->BlockEraseTimeoutTyp;
        cfi->chips[i].ref_point_counter = 0;
        init_waitqueue_head(&(cfi->chips[i].wq));
    }

    map->fldrv = &cfi_amdstd_chipdrv;
    return cfi_amdstd_setup(mtd);
}

extern "C" mtd_info* cfi_cmdset_0006(map_info* map, int primary) __attribute__((alias("cfi_cmdset_0002")));
extern "C" mtd_info* cfi_cmdset_0701(map_info* map, int primary) __attribute__((alias("cfi_cmdset_0002")));

EXPORT_SYMBOL_GPL(cfi_cmdset_0002);
EXPORT_SYMBOL_GPL(cfi_cmdset_0006);
EXPORT_SYMBOL_GPL(cfi_cmdset_0701);
