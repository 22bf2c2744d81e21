// Command set 0001 set-up: reads and validates the vendor extended table,
// applies the chip fixups, derives the per-chip times, lays out the erase
// regions and, for chips with hardware partitions, gives each partition a
// chip record of its own sharing one program/erase engine.
#include "cfi_cmdset_0001.h"

#include <drelm/bitops.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kernel.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/reboot.h>
#include <drelm/slab.h>
#include <drelm/string.h>

namespace intelext {

constinit mtd_chip_driver cfi_intelext_chipdrv = {
    .probe = nullptr,
    .destroy = cfi_intelext_destroy,
    .module = THIS_MODULE,
    .name = "cfi_cmdset_0001",
    .list = {},
};

}  // namespace intelext

using namespace intelext;

namespace {

// Bytes of one further protection-register field in the table's tail.
constexpr unsigned int OTP_FIELD_SIZE = 10;
constexpr unsigned int BLOCK_TYPE_SIZE = 8;
constexpr unsigned int MAX_PRI_SIZE = 4096;

// Tables of manufacturer 0x001F use their own layout; it is rewritten
// into this command set's.
void fixup_convert_atmel_pri(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    cfi_pri_intelext* extp = extp_of(cfi);
    cfi_pri_atmel atmel_pri;
    u32 features = 0;

    memcpy(&atmel_pri, extp, sizeof(atmel_pri));
    memset((char*)extp + 5, 0, sizeof(*extp) - 5);

    printk(KERN_ERR "atmel Features: %02x\n", atmel_pri.features);

    static const struct {
        u8 atmel_bit;
        u8 feature_bit;
    } features_map[] = {{0, 0}, {1, 1}, {2, 2}, {3, 9}, {5, 7}, {6, 4}, {7, 6}};
    for (const auto& f : features_map)
        if (atmel_pri.features & (1u << f.atmel_bit))
            features |= 1u << f.feature_bit;
    extp->feature_support = features;

    // Buffered programs are never used on these chips.
    cfi->cfiq->BufWriteTimeoutTyp = 0;
    cfi->cfiq->BufWriteTimeoutMax = 0;
}

void fixup_at49bv640dx_lock(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    extp_of(cfi)->feature_support |= 1u << 5;
    mtd->flags |= MTD_FLAG_POWERUP_LOCK;
}

void fixup_use_write_buffers(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    if (cfi->cfiq->BufWriteTimeoutTyp) {
        printk(KERN_INFO "Using buffer write method\n");
        mtd->write = cfi_intelext_write_buffers;
        mtd->writev = cfi_intelext_writev;
    }
}

void fixup_st_m28w320ct(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    cfi->cfiq->BufWriteTimeoutTyp = 0;
    cfi->cfiq->BufWriteTimeoutMax = 0;
}

void fixup_st_m28w320cb(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    cfi->cfiq->EraseRegionInfo[1] = (cfi->cfiq->EraseRegionInfo[1] & 0xffff0000u) | 0x3e;
}

void fixup_unlock_powerup_lock(mtd_info* mtd)
{
    cfi_private* cfi = cfi_of(map_of(mtd));
    cfi_pri_intelext* cfip = extp_of(cfi);
    if (cfip && (cfip->feature_support & 32)) {
        printk(KERN_INFO "Using auto-unlock on power-up/resume\n");
        mtd->flags |= MTD_FLAG_POWERUP_LOCK;
    }
}

void fixup_use_fwh_lock(mtd_info* mtd)
{
    printk(KERN_NOTICE "using fwh lock/unlock method\n");
    mtd->lock = fwh_lock_varsize;
    mtd->unlock = fwh_unlock_varsize;
}

void fixup_use_point(mtd_info* mtd)
{
    if (!mtd->point) {
        mtd->point = cfi_intelext_point;
        mtd->unpoint = cfi_intelext_unpoint;
    }
}

const cfi_fixup_entry cfi_fixup_table[] = {
    {0x001F, CFI_ID_ANY, fixup_convert_atmel_pri},
    {0x001F, 0x02de, fixup_at49bv640dx_lock},
    {0x001F, 0x02db, fixup_at49bv640dx_lock},
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {0x0020, 0x00ba, fixup_st_m28w320ct},
    {0x0020, 0x00bb, fixup_st_m28w320cb},
    {0x0089, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {0, 0, nullptr},
};

const cfi_fixup_entry jedec_fixup_table[] = {
    {0x0089, 0x00ad, fixup_use_fwh_lock},
    {0x0089, 0x00ac, fixup_use_fwh_lock},
    {0x0020, 0x002f, fixup_use_fwh_lock},
    {0x0020, 0x0080, fixup_use_fwh_lock},
    {0x0020, 0x0081, fixup_use_fwh_lock},
    {0, 0, nullptr},
};

const cfi_fixup_entry fixup_table[] = {
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_point},
    {0, 0, nullptr},
};

// Reads the extended table, whose tail has a length only known while it is
// walked: whenever the walk runs past what was read, it is read again,
// longer.
cfi_pri_intelext* read_pri_intelext(map_info* map, u16 adr)
{
    cfi_private* cfi = cfi_of(map);
    unsigned int extp_size = sizeof(cfi_pri_intelext);

again:
    auto* extp = static_cast<cfi_pri_intelext*>(cfi_read_pri(map, adr, (u16)extp_size, "Intel/Sharp"));
    if (!extp)
        return nullptr;

    // One chip reports version 1.3 for a table of version 1.1.
    if (cfi->mfr == 0x0089 && cfi->id == 0x881c && extp->minor_version == '3')
        extp->minor_version = '1';

    if (extp->major_version != '1' || extp->minor_version < '0' || extp->minor_version > '5') {
        printk(KERN_ERR "  Unknown Intel/Sharp Extended Query version %c.%c.\n", extp->major_version,
               extp->minor_version);
        kfree(extp);
        return nullptr;
    }

    unsigned int extra_size = 0;
    // A table without protection fields has no further ones either.
    if (extp->protection_field_count > 1)
        extra_size += (extp->protection_field_count - 1) * OTP_FIELD_SIZE;

    if (extp->minor_version >= '1') {
        // Burst read: two bytes, the second a count of bytes that follow.
        extra_size += 2;
        if (extp_size < sizeof(*extp) + extra_size)
            goto need_more;
        extra_size += extp->extra[extra_size - 1];
    }

    if (extp->minor_version >= '3') {
        extra_size += 1;
        if (extp_size < sizeof(*extp) + extra_size)
            goto need_more;
        int nb_parts = extp->extra[extra_size - 1];
        if (extp->minor_version >= '4')
            extra_size += 2;
        for (int i = 0; i < nb_parts; i++) {
            auto* rinfo = reinterpret_cast<cfi_intelext_regioninfo*>(&extp->extra[extra_size]);
            extra_size += sizeof(*rinfo);
            if (extp_size < sizeof(*extp) + extra_size)
                goto need_more;
            if (rinfo->num_block_types > 1)
                extra_size += (rinfo->num_block_types - 1) * BLOCK_TYPE_SIZE;
        }
        if (extp->minor_version >= '4')
            extra_size += sizeof(cfi_intelext_programming_regioninfo);
    }

    if (extp_size >= sizeof(*extp) + extra_size)
        return extp;

need_more:
    extp_size = sizeof(*extp) + extra_size;
    kfree(extp);
    if (extp_size > MAX_PRI_SIZE) {
        printk(KERN_ERR "%s: cfi_pri_intelext is too fat\n", __func__);
        return nullptr;
    }
    goto again;
}

// Chips with hardware partitions get one chip record per partition; the
// partitions of a physical chip share its program/erase engine.
int cfi_intelext_partition_fixup(mtd_info* mtd, cfi_private** pcfi)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = *pcfi;
    cfi_pri_intelext* extp = extp_of(cfi);

    if (!extp || extp->major_version != '1' || extp->minor_version < '3' || !(extp->feature_support & (1u << 9)))
        return 0;

    unsigned int offs = 0;
    if (extp->protection_field_count > 1)
        offs += (extp->protection_field_count - 1) * OTP_FIELD_SIZE;
    offs += extp->extra[offs + 1] + 2;

    int numregions = extp->extra[offs];
    offs += 1;
    if (extp->minor_version >= '4')
        offs += 2;

    int numparts = 0;
    for (int i = 0; i < numregions; i++) {
        auto* rinfo = reinterpret_cast<cfi_intelext_regioninfo*>(&extp->extra[offs]);
        numparts += rinfo->num_identical_partitions;
        offs += sizeof(*rinfo) + (rinfo->num_block_types > 1 ? (rinfo->num_block_types - 1) * BLOCK_TYPE_SIZE : 0);
    }
    if (!numparts)
        numparts = 1;

    if (extp->minor_version >= '4') {
        auto* prinfo = reinterpret_cast<cfi_intelext_programming_regioninfo*>(&extp->extra[offs]);
        mtd->writesize = cfi->interleave << prinfo->program_region_shift;
        mtd->flags &= ~MTD_FLAG_BIT_WRITEABLE;
        pr_debug("%s: program region size/ctrl_valid/ctrl_inval = %d/%d/%d\n", map->name, mtd->writesize,
                 cfi->interleave * prinfo->control_valid, cfi->interleave * prinfo->control_invalid);
    }

    // Every partition is taken to be the same size.
    int partshift = (int)cfi->chipshift - __ffs(numparts);
    if ((1u << partshift) < mtd->erasesize) {
        printk(KERN_ERR "%s: bad number of hw partitions (%d)\n", __func__, numparts);
        return -EINVAL;
    }

    int numvirtchips = cfi->numchips * numparts;
    auto* newcfi = static_cast<cfi_private*>(
        kmalloc(sizeof(cfi_private) + numvirtchips * sizeof(flchip), GFP_KERNEL));
    if (!newcfi)
        return -ENOMEM;
    auto* shared = static_cast<shared_chip*>(kmalloc(sizeof(shared_chip) * cfi->numchips, GFP_KERNEL));
    if (!shared) {
        kfree(newcfi);
        return -ENOMEM;
    }
    memcpy(newcfi, cfi, sizeof(cfi_private));
    newcfi->numchips = numvirtchips;
    newcfi->chipshift = partshift;

    flchip* chip = &newcfi->chips[0];
    for (int i = 0; i < cfi->numchips; i++) {
        shared[i].write_owner = shared[i].erase_owner = nullptr;
        mutex_init(&shared[i].lock);
        for (int j = 0; j < numparts; j++) {
            memcpy(chip, &cfi->chips[i], sizeof(*chip));
            chip->start += j << partshift;
            chip->priv = &shared[i];
            init_waitqueue_head(&chip->wq);
            mutex_init(&chip->mutex);
            chip++;
        }
    }

    pr_debug("%s: %d set(s) of %d interleaved chips --> %d partitions of %d KiB\n", map->name, cfi->numchips,
             cfi->interleave, newcfi->numchips, 1 << (newcfi->chipshift - 10));

    map->fldrv_priv = newcfi;
    *pcfi = newcfi;
    kfree(cfi);
    return 0;
}

mtd_info* cfi_intelext_setup(mtd_info* mtd)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    unsigned long offset = 0;
    unsigned long devsize = (1ul << cfi->cfiq->DevSize) * cfi->interleave;
    int num_regions = cfi->cfiq->NumEraseRegions;

    mtd->size = (u64)devsize * cfi->numchips;
    mtd->numeraseregions = num_regions * cfi->numchips;
    mtd->eraseregions = static_cast<mtd_erase_region*>(
        kzalloc(sizeof(mtd_erase_region) * mtd->numeraseregions, GFP_KERNEL));
    if (!mtd->eraseregions) {
        printk(KERN_ERR "Failed to allocate memory for MTD erase region info\n");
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
            // One bit per block, in whole words for the bit operations.
            size_t bytes = max_t(size_t, ernum / 8 + 1, BITS_TO_LONGS(ernum) * sizeof(long));
            r->lockmap = static_cast<unsigned long*>(kzalloc(bytes, GFP_KERNEL));
        }
        offset += ersize * ernum;
    }

    if (offset != devsize) {
        printk(KERN_WARNING "Sum of regions (%lx) != total size of set of interleaved chips (%lx)\n", offset,
               devsize);
        goto setup_err;
    }

    for (int i = 0; i < mtd->numeraseregions; i++)
        pr_debug("erase region %d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
                 (unsigned long long)mtd->eraseregions[i].offset, mtd->eraseregions[i].erasesize,
                 mtd->eraseregions[i].numblocks);

    // Last, as it replaces the chip records.
    if (cfi_intelext_partition_fixup(mtd, &cfi) != 0)
        goto setup_err;

    __module_get(THIS_MODULE);
    register_reboot_notifier(&mtd->reboot_notifier);
    return mtd;

setup_err:
    if (mtd->eraseregions)
        for (int i = 0; i < mtd->numeraseregions; i++)
            kfree(mtd->eraseregions[i].lockmap);
    kfree(mtd->eraseregions);
    kfree(mtd);
    kfree(cfi->cmdset_priv);
    cfi->cmdset_priv = nullptr;
    return nullptr;
}

}  // namespace

extern "C" mtd_info* cfi_cmdset_0001(map_info* map, int primary)
{
    cfi_private* cfi = cfi_of(map);

    mtd_info* mtd = static_cast<mtd_info*>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd) {
        printk(KERN_ERR "Failed to allocate memory for MTD device\n");
        return nullptr;
    }
    mtd->priv = map;
    mtd->type = MTD_TYPE_NOR;
    mtd->erase = cfi_intelext_erase_varsize;
    mtd->read = cfi_intelext_read;
    mtd->write = cfi_intelext_write_words;
    mtd->sync = cfi_intelext_sync;
    mtd->lock = cfi_intelext_lock;
    mtd->unlock = cfi_intelext_unlock;
    mtd->is_locked = cfi_intelext_is_locked;
    mtd->suspend = cfi_intelext_suspend;
    mtd->resume = cfi_intelext_resume;
    mtd->flags = MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->writebufsize = cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    mtd->reboot_notifier.notifier_call = cfi_intelext_reboot;

    if (cfi->cfi_mode == CFI_MODE_CFI) {
        u16 adr = primary ? cfi->cfiq->P_ADR : cfi->cfiq->A_ADR;
        cfi_pri_intelext* extp = read_pri_intelext(map, adr);
        if (!extp) {
            kfree(mtd);
            return nullptr;
        }
        cfi->cmdset_priv = extp;
        cfi_fixup(mtd, cfi_fixup_table);
        if (extp->after_suspend_support & 1)
            printk(KERN_NOTICE "%s: Erase suspend on write enabled\n", __func__);
    } else if (cfi->cfi_mode == CFI_MODE_JEDEC) {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);

    const cfi_ident* q = cfi->cfiq;
    for (int i = 0; i < cfi->numchips; i++) {
        flchip* chip = &cfi->chips[i];
        chip->word_write_time = q->WordWriteTimeoutTyp ? 1 << q->WordWriteTimeoutTyp : 50000;
        // Without a typical buffer time the buffer is never used.
        if (q->BufWriteTimeoutTyp)
            chip->buffer_write_time = 1 << q->BufWriteTimeoutTyp;
        chip->erase_time = q->BlockEraseTimeoutTyp ? 1000 << q->BlockEraseTimeoutTyp : 2000000;
        chip->word_write_time_max = q->WordWriteTimeoutTyp && q->WordWriteTimeoutMax
                                        ? 1 << (q->WordWriteTimeoutTyp + q->WordWriteTimeoutMax)
                                        : 400000;
        if (q->BufWriteTimeoutTyp && q->BufWriteTimeoutMax)
            chip->buffer_write_time_max = 1 << (q->BufWriteTimeoutTyp + q->BufWriteTimeoutMax);
        chip->erase_time_max = q->BlockEraseTimeoutTyp && q->BlockEraseTimeoutMax
                                   ? 1000 << (q->BlockEraseTimeoutTyp + q->BlockEraseTimeoutMax)
                                   : 16000000;
        chip->ref_point_counter = 0;
        init_waitqueue_head(&(cfi->chips[i].wq));
    }

    map->fldrv = &cfi_intelext_chipdrv;
    return cfi_intelext_setup(mtd);
}

extern "C" mtd_info* cfi_cmdset_0003(map_info* map, int primary) __attribute__((alias("cfi_cmdset_0001")));
extern "C" mtd_info* cfi_cmdset_0200(map_info* map, int primary) __attribute__((alias("cfi_cmdset_0001")));

EXPORT_SYMBOL_GPL(cfi_cmdset_0001);
