// Partitions: a master flash device cut into slaves, each a device of its
// own whose operations add the partition's offset and forward to the
// master; the registry of partition-table parsers; partitions added and
// removed at run time.
#include <drelm/mtd/mtd.h>
#include <drelm/mtd/partitions.h>

#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kmod.h>
#include <drelm/list.h>
#include <drelm/math64.h>
#include <drelm/module.h>
#include <drelm/mutex.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>

#include "mtdcore.h"

namespace {

// One partition: the device users see, the master it forwards to and where
// it starts there.
struct mtd_slave {
    mtd_info mtd;
    mtd_info* master;
    u64 offset;
    list_head list;
};

LIST_HEAD(mtd_partitions);
DEFINE_MUTEX(mtd_partitions_mutex);

LIST_HEAD(part_parsers);
DEFINE_SPINLOCK(part_parser_lock);

const char* const default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};

mtd_slave* PART(mtd_info* mtd) { return container_of(mtd, mtd_slave, mtd); }

int part_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_slave* part = PART(mtd);
    mtd_ecc_stats stats = part->master->ecc_stats;
    int res = part->master->read(part->master, from + part->offset, len, retlen, buf);
    if (res == -EBADMSG)
        mtd->ecc_stats.failed += part->master->ecc_stats.failed - stats.failed;
    else
        mtd->ecc_stats.corrected += part->master->ecc_stats.corrected - stats.corrected;
    return res;
}

int part_point(mtd_info* mtd, u64 from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys)
{
    mtd_slave* part = PART(mtd);
    return part->master->point(part->master, from + part->offset, len, retlen, virt, phys);
}

int part_unpoint(mtd_info* mtd, u64 from, size_t len)
{
    mtd_slave* part = PART(mtd);
    return part->master->unpoint(part->master, from + part->offset, len);
}

unsigned long part_get_unmapped_area(mtd_info* mtd, unsigned long len, unsigned long offset,
                                     unsigned long flags)
{
    mtd_slave* part = PART(mtd);
    offset += part->offset;
    return part->master->get_unmapped_area(part->master, len, offset, flags);
}

int part_read_oob(mtd_info* mtd, u64 from, mtd_oob_ops* ops)
{
    mtd_slave* part = PART(mtd);
    if (from >= mtd->size)
        return -EINVAL;
    if (ops->datbuf && from + ops->len > mtd->size)
        return -EINVAL;

    // The out-of-band area must fit into the pages left in the partition.
    if (ops->oobbuf) {
        u64 len = ops->mode == OOB_MODE_AUTO ? mtd->oobavail : mtd->oobsize;
        u64 pages = mtd_div_by_ws(mtd->size, mtd) - mtd_div_by_ws(from, mtd);
        if ((u64)ops->ooboffs + ops->ooblen > pages * len)
            return -EINVAL;
    }

    int res = part->master->read_oob(part->master, from + part->offset, ops);
    if (res == -EUCLEAN)
        mtd->ecc_stats.corrected++;
    if (res == -EBADMSG)
        mtd->ecc_stats.failed++;
    return res;
}

int part_read_user_prot_reg(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_slave* part = PART(mtd);
    return part->master->read_user_prot_reg(part->master, from, len, retlen, buf);
}

int part_get_user_prot_info(mtd_info* mtd, otp_info* buf, size_t len)
{
    mtd_slave* part = PART(mtd);
    return part->master->get_user_prot_info(part->master, buf, len);
}

int part_read_fact_prot_reg(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_slave* part = PART(mtd);
    return part->master->read_fact_prot_reg(part->master, from, len, retlen, buf);
}

int part_get_fact_prot_info(mtd_info* mtd, otp_info* buf, size_t len)
{
    mtd_slave* part = PART(mtd);
    return part->master->get_fact_prot_info(part->master, buf, len);
}

int part_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_slave* part = PART(mtd);
    return part->master->write(part->master, to + part->offset, len, retlen, buf);
}

int part_panic_write(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    mtd_slave* part = PART(mtd);
    return part->master->panic_write(part->master, to + part->offset, len, retlen, buf);
}

int part_write_oob(mtd_info* mtd, u64 to, mtd_oob_ops* ops)
{
    mtd_slave* part = PART(mtd);
    if (to >= mtd->size)
        return -EINVAL;
    if (ops->datbuf && to + ops->len > mtd->size)
        return -EINVAL;
    return part->master->write_oob(part->master, to + part->offset, ops);
}

int part_write_user_prot_reg(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    mtd_slave* part = PART(mtd);
    return part->master->write_user_prot_reg(part->master, from, len, retlen, buf);
}

int part_lock_user_prot_reg(mtd_info* mtd, u64 from, size_t len)
{
    mtd_slave* part = PART(mtd);
    return part->master->lock_user_prot_reg(part->master, from, len);
}

int part_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    mtd_slave* part = PART(mtd);
    return part->master->writev(part->master, vecs, count, to + part->offset, retlen);
}

int part_erase(mtd_info* mtd, erase_info* instr)
{
    mtd_slave* part = PART(mtd);
    instr->addr += part->offset;
    int ret = part->master->erase(part->master, instr);
    if (ret) {
        if (instr->fail_addr != MTD_FAIL_ADDR_UNSET)
            instr->fail_addr -= part->offset;
        instr->addr -= part->offset;
    }
    return ret;
}

int part_lock(mtd_info* mtd, u64 ofs, u64 len)
{
    mtd_slave* part = PART(mtd);
    return part->master->lock(part->master, ofs + part->offset, len);
}

int part_unlock(mtd_info* mtd, u64 ofs, u64 len)
{
    mtd_slave* part = PART(mtd);
    return part->master->unlock(part->master, ofs + part->offset, len);
}

int part_is_locked(mtd_info* mtd, u64 ofs, u64 len)
{
    mtd_slave* part = PART(mtd);
    return part->master->is_locked(part->master, ofs + part->offset, len);
}

void part_sync(mtd_info* mtd)
{
    mtd_slave* part = PART(mtd);
    part->master->sync(part->master);
}

int part_suspend(mtd_info* mtd)
{
    mtd_slave* part = PART(mtd);
    return part->master->suspend(part->master);
}

void part_resume(mtd_info* mtd)
{
    mtd_slave* part = PART(mtd);
    part->master->resume(part->master);
}

int part_block_isbad(mtd_info* mtd, u64 ofs)
{
    mtd_slave* part = PART(mtd);
    return part->master->block_isbad(part->master, ofs + part->offset);
}

int part_block_markbad(mtd_info* mtd, u64 ofs)
{
    mtd_slave* part = PART(mtd);
    int res = part->master->block_markbad(part->master, ofs + part->offset);
    if (!res)
        mtd->ecc_stats.badblocks++;
    return res;
}

void free_partition(mtd_slave* p)
{
    kfree(p->mtd.name);
    kfree(p);
}

// A master is "registered in a device class" when it is itself an MTD
// device that users can see.
bool master_is_registered(const mtd_info* master) { return master->dev.dev_class != nullptr; }

mtd_slave* allocate_partition(mtd_info* master, const mtd_partition* part, int partno, u64 cur_offset)
{
    mtd_slave* slave = static_cast<mtd_slave*>(kzalloc(sizeof(*slave), GFP_KERNEL));
    char* name = kstrdup(part->name, GFP_KERNEL);
    if (!name || !slave) {
        printk(KERN_ERR "memory allocation error while creating partitions for \"%s\"\n",
               master->name);
        kfree(name);
        kfree(slave);
        return ERR_PTR(-ENOMEM);
    }

    mtd_info* mtd = &slave->mtd;
    mtd->type = master->type;
    mtd->flags = master->flags & ~part->mask_flags;
    mtd->size = part->size;
    mtd->writesize = master->writesize;
    mtd->writebufsize = master->writebufsize;
    mtd->oobsize = master->oobsize;
    mtd->oobavail = master->oobavail;
    mtd->subpage_shift = master->subpage_shift;
    mtd->name = name;
    mtd->owner = master->owner;
    mtd->bdi = master->bdi;
    mtd->dev.parent = master->dev.parent;

    mtd->read = part_read;
    mtd->write = part_write;
    mtd->erase = part_erase;
    if (master->panic_write)
        mtd->panic_write = part_panic_write;
    if (master->point && master->unpoint) {
        mtd->point = part_point;
        mtd->unpoint = part_unpoint;
    }
    if (master->get_unmapped_area)
        mtd->get_unmapped_area = part_get_unmapped_area;
    if (master->read_oob)
        mtd->read_oob = part_read_oob;
    if (master->write_oob)
        mtd->write_oob = part_write_oob;
    if (master->read_user_prot_reg)
        mtd->read_user_prot_reg = part_read_user_prot_reg;
    if (master->read_fact_prot_reg)
        mtd->read_fact_prot_reg = part_read_fact_prot_reg;
    if (master->write_user_prot_reg)
        mtd->write_user_prot_reg = part_write_user_prot_reg;
    if (master->lock_user_prot_reg)
        mtd->lock_user_prot_reg = part_lock_user_prot_reg;
    if (master->get_user_prot_info)
        mtd->get_user_prot_info = part_get_user_prot_info;
    if (master->get_fact_prot_info)
        mtd->get_fact_prot_info = part_get_fact_prot_info;
    if (master->sync)
        mtd->sync = part_sync;
    // The master's power hooks are reached once, through its first
    // partition, unless the master is a device of its own.
    if (!partno && !master_is_registered(master) && master->suspend && master->resume) {
        mtd->suspend = part_suspend;
        mtd->resume = part_resume;
    }
    if (master->writev)
        mtd->writev = part_writev;
    if (master->lock)
        mtd->lock = part_lock;
    if (master->unlock)
        mtd->unlock = part_unlock;
    if (master->is_locked)
        mtd->is_locked = part_is_locked;
    if (master->block_isbad)
        mtd->block_isbad = part_block_isbad;
    if (master->block_markbad)
        mtd->block_markbad = part_block_markbad;

    slave->master = master;
    slave->offset = part->offset;

    if (slave->offset == PART_OFFSET_APPEND)
        slave->offset = cur_offset;
    if (slave->offset == PART_OFFSET_NEXT_BLOCK) {
        slave->offset = cur_offset;
        u32 rem;
        div_u64_rem(cur_offset, master->erasesize, &rem);
        if (rem != 0) {
            slave->offset = (div_u64(cur_offset, master->erasesize) + 1) * master->erasesize;
            printk(KERN_NOTICE "Moving partition %d: 0x%012llx -> 0x%012llx\n", partno,
                   (unsigned long long)cur_offset, (unsigned long long)slave->offset);
        }
    }
    if (slave->offset == PART_OFFSET_RETAIN) {
        slave->offset = cur_offset;
        if (master->size - slave->offset >= mtd->size) {
            mtd->size = master->size - slave->offset - mtd->size;
        } else {
            printk(KERN_ERR "mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n",
                   part->name, (unsigned long long)(master->size - slave->offset),
                   (unsigned long long)mtd->size);
            slave->offset = 0;
            mtd->size = 0;
            goto out_register;
        }
    }
    if (mtd->size == PART_SIZE_FULL)
        mtd->size = master->size - slave->offset;

    printk(KERN_NOTICE "0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)slave->offset,
           (unsigned long long)(slave->offset + mtd->size), mtd->name);

    if (slave->offset >= master->size) {
        // Kept (and numbered) so that later partitions keep their numbers.
        slave->offset = 0;
        mtd->size = 0;
        printk(KERN_ERR "mtd: partition \"%s\" is out of reach -- disabled\n", part->name);
        goto out_register;
    }
    if (slave->offset + mtd->size > master->size) {
        mtd->size = master->size - slave->offset;
        printk(KERN_WARNING
               "mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
               part->name, master->name, (unsigned long long)mtd->size);
    }

    if (master->numeraseregions > 1) {
        // The largest eraseblock size of the regions the partition touches.
        mtd_erase_region* regions = master->eraseregions;
        int i, max = master->numeraseregions;
        u64 end = slave->offset + mtd->size;

        for (i = 0; i < max && regions[i].offset <= slave->offset; i++)
            ;
        if (i > 0)
            i--;
        for (; i < max && regions[i].offset < end; i++)
            if (mtd->erasesize < regions[i].erasesize)
                mtd->erasesize = regions[i].erasesize;
        BUG_ON(mtd->erasesize == 0);
    } else {
        mtd->erasesize = master->erasesize;
    }

    if ((mtd->flags & MTD_FLAG_WRITEABLE) && mtd_mod_by_eb(slave->offset, mtd)) {
        mtd->flags &= ~MTD_FLAG_WRITEABLE;
        printk(KERN_WARNING
               "mtd: partition \"%s\" doesn't start on an erase block boundary -- force read-only\n",
               part->name);
    }
    if ((mtd->flags & MTD_FLAG_WRITEABLE) && mtd_mod_by_eb(mtd->size, mtd)) {
        mtd->flags &= ~MTD_FLAG_WRITEABLE;
        printk(KERN_WARNING "mtd: partition \"%s\" doesn't end on an erase block -- force read-only\n",
               part->name);
    }

    mtd->ecclayout = master->ecclayout;
    mtd->ecc_strength = master->ecc_strength;
    mtd->bitflip_threshold = master->bitflip_threshold;

    if (master->block_isbad) {
        for (u64 offs = 0; offs < mtd->size; offs += mtd->erasesize)
            if (mtd_block_isbad(master, offs + slave->offset))
                mtd->ecc_stats.badblocks++;
    }

out_register:
    return slave;
}

mtd_part_parser* get_partition_parser(const char* name)
{
    mtd_part_parser* ret = nullptr;
    spin_lock(&part_parser_lock);
    for (mtd_part_parser* p : list_entries(&part_parsers, &mtd_part_parser::list)) {
        if (!strcmp(p->name, name) && try_module_get(p->owner)) {
            ret = p;
            break;
        }
    }
    spin_unlock(&part_parser_lock);
    return ret;
}

}  // namespace

extern "C" {

void mtd_erase_callback(erase_info* instr)
{
    if (instr->mtd->erase == part_erase) {
        mtd_slave* part = PART(instr->mtd);
        if (instr->fail_addr != MTD_FAIL_ADDR_UNSET)
            instr->fail_addr -= part->offset;
        instr->addr -= part->offset;
    }
    if (instr->callback)
        instr->callback(instr);
}

int add_mtd_partitions(mtd_info* master, const mtd_partition* parts, int nbparts)
{
    u64 cur_offset = 0;

    printk(KERN_NOTICE "Creating %d MTD partitions on \"%s\":\n", nbparts, master->name);
    for (int i = 0; i < nbparts; i++) {
        mtd_slave* slave = allocate_partition(master, parts + i, i, cur_offset);
        if (IS_ERR(slave))
            return PTR_ERR(slave);

        mutex_lock(&mtd_partitions_mutex);
        list_add(&slave->list, &mtd_partitions);
        mutex_unlock(&mtd_partitions_mutex);

        add_mtd_device(&slave->mtd);
        cur_offset = slave->offset + slave->mtd.size;
    }
    return 0;
}

int del_mtd_partitions(mtd_info* master)
{
    int err = 0;
    mutex_guard g(&mtd_partitions_mutex);
    for (mtd_slave* slave : list_entries(&mtd_partitions, &mtd_slave::list)) {
        if (slave->master != master)
            continue;
        int ret = del_mtd_device(&slave->mtd);
        if (ret < 0) {
            err = ret;
            continue;
        }
        list_del(&slave->list);
        free_partition(slave);
    }
    return err;
}

int mtd_add_partition(mtd_info* master, const char* name, long long offset, long long length)
{
    // Only fixed offsets: there is no previous partition to append to, and
    // the other negative values would name offsets far beyond the device.
    if (offset < 0)
        return -EINVAL;
    if (length == (long long)PART_SIZE_FULL)
        length = master->size - offset;
    if (length <= 0)
        return -EINVAL;

    mtd_partition part = {};
    part.name = name;
    part.size = length;
    part.offset = offset;

    mtd_slave* new_part = allocate_partition(master, &part, -1, offset);
    if (IS_ERR(new_part))
        return PTR_ERR(new_part);

    // The extent the partition got, cut at the device's end: the length
    // asked for may run past the largest offset.
    long long end = offset + (long long)new_part->mtd.size;
    mutex_lock(&mtd_partitions_mutex);
    for (mtd_slave* p : list_entries(&mtd_partitions, &mtd_slave::list)) {
        if (p->master != master)
            continue;
        long long pstart = p->offset;
        long long pend = p->offset + p->mtd.size;
        if (offset < pend && end > pstart) {
            mutex_unlock(&mtd_partitions_mutex);
            free_partition(new_part);
            return -EINVAL;
        }
    }
    list_add(&new_part->list, &mtd_partitions);
    mutex_unlock(&mtd_partitions_mutex);

    add_mtd_device(&new_part->mtd);
    return 0;
}

int mtd_del_partition(mtd_info* master, int partno)
{
    int ret = -EINVAL;
    mutex_guard g(&mtd_partitions_mutex);
    for (mtd_slave* slave : list_entries(&mtd_partitions, &mtd_slave::list)) {
        if (slave->master == master && slave->mtd.index == partno) {
            ret = del_mtd_device(&slave->mtd);
            if (ret < 0)
                break;
            list_del(&slave->list);
            free_partition(slave);
            break;
        }
    }
    return ret;
}

int register_mtd_parser(mtd_part_parser* p)
{
    spin_lock(&part_parser_lock);
    list_add(&p->list, &part_parsers);
    spin_unlock(&part_parser_lock);
    return 0;
}

int deregister_mtd_parser(mtd_part_parser* p)
{
    spin_lock(&part_parser_lock);
    list_del(&p->list);
    spin_unlock(&part_parser_lock);
    return 0;
}

int parse_mtd_partitions(mtd_info* master, const char* const* types, mtd_partition** pparts,
                         unsigned long data)
{
    int ret = 0;
    if (!types)
        types = default_mtd_part_types;

    for (; ret <= 0 && *types; types++) {
        mtd_part_parser* parser = get_partition_parser(*types);
        if (!parser && !request_module("%s", *types))
            parser = get_partition_parser(*types);
        if (!parser)
            continue;
        ret = parser->parse_fn(master, pparts, data);
        module_put(parser->owner);
        if (ret > 0) {
            printk(KERN_NOTICE "%d %s partitions found on MTD device %s\n", ret, parser->name,
                   master->name);
            break;
        }
    }
    return ret;
}

int mtd_device_parse_register(mtd_info* master, const char* const* types, unsigned long parser_data,
                              const mtd_partition* parts, int nr_parts)
{
    mtd_partition* real_parts = nullptr;
    int err = parse_mtd_partitions(master, types, &real_parts, parser_data);
    if (err <= 0 && nr_parts && parts) {
        real_parts = static_cast<mtd_partition*>(kmemdup(parts, sizeof(*parts) * nr_parts, GFP_KERNEL));
        if (!real_parts)
            err = -ENOMEM;
        else
            err = nr_parts;
    }

    if (err > 0) {
        err = add_mtd_partitions(master, real_parts, err);
        kfree(real_parts);
    } else if (err == 0) {
        err = add_mtd_device(master);
        if (err == 1)
            err = -ENODEV;
    }
    return err;
}

int mtd_device_unregister(mtd_info* master)
{
    int err = del_mtd_partitions(master);
    if (err)
        return err;
    if (!device_is_registered(&master->dev))
        return 0;
    return del_mtd_device(master);
}

int mtd_is_partition(const mtd_info* mtd)
{
    int ispart = 0;
    mutex_guard g(&mtd_partitions_mutex);
    for (mtd_slave* part : list_entries(&mtd_partitions, &mtd_slave::list)) {
        if (&part->mtd == mtd) {
            ispart = 1;
            break;
        }
    }
    return ispart;
}

u64 mtd_get_device_size(const mtd_info* mtd)
{
    if (!mtd_is_partition(mtd))
        return mtd->size;
    return PART(const_cast<mtd_info*>(mtd))->master->size;
}

}  // extern "C"

EXPORT_SYMBOL_GPL(mtd_erase_callback);
EXPORT_SYMBOL_GPL(add_mtd_partitions);
EXPORT_SYMBOL_GPL(del_mtd_partitions);
EXPORT_SYMBOL_GPL(mtd_add_partition);
EXPORT_SYMBOL_GPL(mtd_del_partition);
EXPORT_SYMBOL_GPL(register_mtd_parser);
EXPORT_SYMBOL_GPL(deregister_mtd_parser);
EXPORT_SYMBOL_GPL(parse_mtd_partitions);
EXPORT_SYMBOL_GPL(mtd_device_parse_register);
EXPORT_SYMBOL_GPL(mtd_device_unregister);
EXPORT_SYMBOL_GPL(mtd_is_partition);
EXPORT_SYMBOL_GPL(mtd_get_device_size);
