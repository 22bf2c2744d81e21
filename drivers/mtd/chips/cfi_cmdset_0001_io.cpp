// Command set 0001 reads, direct mappings (point), word and buffered
// programs and block erases.  Each request is split by chip record and
// runs per chip in the frame of get_chip, the command, the status wait and
// put_chip.
#include "cfi_cmdset_0001.h"

#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/uio.h>

namespace intelext {

namespace {

// The status bits of every chip of the interleave in one value.
unsigned long merge_status(map_info* map, cfi_private* cfi, map_word status)
{
    return cfi_merge_status(status, map, cfi);
}

int do_read_onechip(map_info* map, flchip* chip, unsigned long adr, size_t len, u8* buf)
{
    cfi_private* cfi = cfi_of(map);
    adr += chip->start;
    unsigned long cmd_addr = adr & ~(unsigned long)(map->bankwidth - 1);

    mutex_lock(&chip->mutex);
    int ret = get_chip(map, chip, cmd_addr, FL_READY);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    if (chip->state != FL_POINT && chip->state != FL_READY) {
        map_write(map, CMD(map, cfi, 0xff), cmd_addr);
        chip->state = FL_READY;
    }
    map_copy_from(map, buf, adr, len);
    put_chip(map, chip, cmd_addr);
    mutex_unlock(&chip->mutex);
    return 0;
}

int do_point_onechip(map_info* map, flchip* chip, unsigned long adr)
{
    cfi_private* cfi = cfi_of(map);
    adr += chip->start;
    unsigned long cmd_addr = adr & ~(unsigned long)(map->bankwidth - 1);

    mutex_lock(&chip->mutex);
    int ret = chip_ready_wait(map, chip, cmd_addr, FL_POINT);
    if (!ret) {
        if (chip->state != FL_POINT && chip->state != FL_READY)
            map_write(map, CMD(map, cfi, 0xff), cmd_addr);
        // The chip stays handed out until every user unpoints it.
        chip->state = FL_POINT;
        chip->ref_point_counter++;
    }
    mutex_unlock(&chip->mutex);
    return ret;
}

int do_write_oneword(map_info* map, flchip* chip, unsigned long adr, map_word datum)
{
    cfi_private* cfi = cfi_of(map);
    map_word write_cmd = CMD(map, cfi, cfi->cfiq->P_ID != 0x0200 ? 0x40 : 0x41);
    int ret;

    adr += chip->start;
    mutex_lock(&chip->mutex);
    ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }

    enable_vpp(map);
    map_write(map, write_cmd, adr);
    map_write(map, datum, adr);
    chip->state = FL_WRITING;

    ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, map->bankwidth, chip->word_write_time,
                                             chip->word_write_time_max);
    if (ret) {
        printk(KERN_ERR "%s: word write error (status timeout)\n", map->name);
        goto out;
    }

    {
        map_word status = map_read(map, adr);
        if (any_bit_set(map, cfi, status, 0x1a)) {
            unsigned long chipstatus = merge_status(map, cfi, status);
            map_write(map, CMD(map, cfi, 0x50), adr);
            map_write(map, CMD(map, cfi, 0x70), adr);
            if (chipstatus & 0x02) {
                ret = -EROFS;
            } else if (chipstatus & 0x08) {
                printk(KERN_ERR "%s: word write error (bad VPP)\n", map->name);
                ret = -EIO;
            } else {
                printk(KERN_ERR "%s: word write error (status 0x%lx)\n", map->name, chipstatus);
                ret = -EINVAL;
            }
        }
    }

out:
    disable_vpp(map);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

// One buffered program of len bytes at adr, not crossing a buffer page,
// taking its data from the vector at (*pvec, *pvec_seek) and leaving both
// where it stopped.
int do_write_buffer(map_info* map, flchip* chip, unsigned long adr, const kvec** pvec, unsigned long* pvec_seek,
                    int len)
{
    cfi_private* cfi = cfi_of(map);
    int bw = map->bankwidth;
    int wbufsize = cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    map_word write_cmd = CMD(map, cfi, cfi->cfiq->P_ID != 0x0200 ? 0xe8 : 0xe9);
    int ret;

    adr += chip->start;
    unsigned long initial_adr = adr;
    int initial_len = len;
    unsigned long cmd_adr = adr & ~(unsigned long)(wbufsize - 1);

    mutex_lock(&chip->mutex);
    ret = get_chip(map, chip, cmd_adr, FL_WRITING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }
    enable_vpp(map);

    // A chip with SR.4 or SR.5 set takes no write-to-buffer command.
    if (chip->state != FL_STATUS) {
        map_write(map, CMD(map, cfi, 0x70), cmd_adr);
        chip->state = FL_STATUS;
    }
    {
        map_word status = map_read(map, cmd_adr);
        if (any_bit_set(map, cfi, status, 0x30)) {
            printk(KERN_WARNING "SR.4 or SR.5 bits set in buffer write (status %lx). Clearing.\n",
                   (unsigned long)status.x);
            map_write(map, CMD(map, cfi, 0x50), cmd_adr);
            map_write(map, CMD(map, cfi, 0x70), cmd_adr);
        }
    }

    chip->state = FL_WRITING_TO_BUFFER;
    map_write(map, write_cmd, cmd_adr);
    ret = inval_cache_and_wait_for_operation(map, chip, cmd_adr, 0, 0, 0, 0);
    if (ret) {
        map_word xstatus = map_read(map, cmd_adr);
        map_write(map, CMD(map, cfi, 0x70), cmd_adr);
        chip->state = FL_STATUS;
        map_word status = map_read(map, cmd_adr);
        map_write(map, CMD(map, cfi, 0x50), cmd_adr);
        map_write(map, CMD(map, cfi, 0x70), cmd_adr);
        printk(KERN_ERR "%s: Chip not ready for buffer write. Xstatus = %lx, status = %lx\n", map->name,
               (unsigned long)xstatus.x, (unsigned long)status.x);
        goto out;
    }

    {
        // The chip takes the word count less one; a start inside a bus
        // word begins one word early, its leading bytes left at 0xff.
        int word_gap = (int)(-adr & (bw - 1));
        int words = (len - word_gap + bw - 1) / bw;
        map_word datum = map_word_ff(map);
        if (!word_gap) {
            words--;
        } else {
            word_gap = bw - word_gap;
            adr -= word_gap;
        }
        map_write(map, CMD(map, cfi, (u8)words), cmd_adr);

        const kvec* vec = *pvec;
        unsigned long vec_seek = *pvec_seek;
        do {
            int n = bw - word_gap;
            if ((unsigned long)n > vec->iov_len - vec_seek)
                n = (int)(vec->iov_len - vec_seek);
            if (n > len)
                n = len;

            if (!word_gap && len < bw)
                datum = map_word_ff(map);
            datum = map_word_load_partial(map, datum, (const u8*)vec->iov_base + vec_seek, word_gap, n);

            len -= n;
            word_gap += n;
            if (!len || word_gap == bw) {
                map_write(map, datum, adr);
                adr += bw;
                word_gap = 0;
            }

            vec_seek += n;
            if (vec_seek == vec->iov_len) {
                vec++;
                vec_seek = 0;
            }
        } while (len);
        *pvec = vec;
        *pvec_seek = vec_seek;
    }

    map_write(map, CMD(map, cfi, 0xd0), cmd_adr);
    chip->state = FL_WRITING;
    ret = inval_cache_and_wait_for_operation(map, chip, cmd_adr, initial_adr, initial_len, chip->buffer_write_time,
                                             chip->buffer_write_time_max);
    if (ret) {
        map_write(map, CMD(map, cfi, 0x70), cmd_adr);
        chip->state = FL_STATUS;
        printk(KERN_ERR "%s: buffer write error (status timeout)\n", map->name);
        goto out;
    }

    {
        map_word status = map_read(map, cmd_adr);
        if (any_bit_set(map, cfi, status, 0x1a)) {
            unsigned long chipstatus = merge_status(map, cfi, status);
            map_write(map, CMD(map, cfi, 0x50), cmd_adr);
            map_write(map, CMD(map, cfi, 0x70), cmd_adr);
            if (chipstatus & 0x02) {
                ret = -EROFS;
            } else if (chipstatus & 0x08) {
                printk(KERN_ERR "%s: buffer write error (bad VPP)\n", map->name);
                ret = -EIO;
            } else {
                printk(KERN_ERR "%s: buffer write error (status 0x%lx)\n", map->name, chipstatus);
                ret = -EINVAL;
            }
        }
    }

out:
    disable_vpp(map);
    put_chip(map, chip, cmd_adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

int do_erase_oneblock(map_info* map, flchip* chip, unsigned long adr, int len, void*)
{
    cfi_private* cfi = cfi_of(map);
    unsigned long retries = 3;
    int ret;

    adr += chip->start;

retry:
    mutex_lock(&chip->mutex);
    ret = get_chip(map, chip, adr, FL_ERASING);
    if (ret) {
        mutex_unlock(&chip->mutex);
        return -EIO;
    }

    enable_vpp(map);
    map_write(map, CMD(map, cfi, 0x50), adr);
    map_write(map, CMD(map, cfi, 0x20), adr);
    map_write(map, CMD(map, cfi, 0xD0), adr);
    chip->state = FL_ERASING;
    chip->erase_suspended = 0;

    ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, len, chip->erase_time, chip->erase_time_max);
    if (ret) {
        map_write(map, CMD(map, cfi, 0x70), adr);
        chip->state = FL_STATUS;
        printk(KERN_ERR "%s: block erase error: (status timeout)\n", map->name);
        goto out;
    }

    map_write(map, CMD(map, cfi, 0x70), adr);
    chip->state = FL_STATUS;
    {
        map_word status = map_read(map, adr);
        if (any_bit_set(map, cfi, status, 0x3a)) {
            unsigned long chipstatus = merge_status(map, cfi, status);
            map_write(map, CMD(map, cfi, 0x50), adr);
            map_write(map, CMD(map, cfi, 0x70), adr);
            if ((chipstatus & 0x30) == 0x30) {
                printk(KERN_ERR "%s: block erase error: (bad command sequence, status 0x%lx)\n", map->name,
                       chipstatus);
                ret = -EINVAL;
            } else if (chipstatus & 0x02) {
                ret = -EROFS;
            } else if (chipstatus & 0x08) {
                printk(KERN_ERR "%s: block erase error: (bad VPP)\n", map->name);
                ret = -EIO;
            } else if ((chipstatus & 0x20) && retries--) {
                printk(KERN_DEBUG "block erase failed at 0x%08lx: status 0x%lx. Retrying...\n", adr, chipstatus);
                disable_vpp(map);
                put_chip(map, chip, adr);
                mutex_unlock(&chip->mutex);
                goto retry;
            } else {
                printk(KERN_ERR "%s: block erase failed at 0x%08lx (status 0x%lx)\n", map->name, adr, chipstatus);
                ret = -EIO;
            }
        }
    }

out:
    disable_vpp(map);
    put_chip(map, chip, adr);
    mutex_unlock(&chip->mutex);
    return ret;
}

}  // namespace

int cfi_intelext_read(mtd_info* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int ret = 0;

    int chipnum = (int)(from >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(from - ((u64)chipnum << cfi->chipshift));

    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        unsigned long thislen;
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (1ul << cfi->chipshift) - ofs;
        else
            thislen = len;

        ret = do_read_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf);
        if (ret)
            break;

        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        chipnum++;
    }
    return ret;
}

int cfi_intelext_point(mtd_info* mtd, u64 from, size_t len, size_t* retlen, void** virt, phys_addr_t* phys)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);

    if (!map->virt)
        return -EINVAL;

    int chipnum = (int)(from >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(from - ((u64)chipnum << cfi->chipshift));

    *virt = (char*)map->virt + cfi->chips[chipnum].start + ofs;
    if (phys)
        *phys = map->phys + cfi->chips[chipnum].start + ofs;

    unsigned long last_end = 0;
    bool first = true;
    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        // A mapping cannot jump between chips that are not adjacent.
        if (first)
            last_end = cfi->chips[chipnum].start;
        else if (cfi->chips[chipnum].start != last_end)
            break;
        first = false;

        unsigned long thislen;
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (1ul << cfi->chipshift) - ofs;
        else
            thislen = len;

        if (do_point_onechip(map, &cfi->chips[chipnum], ofs))
            break;

        *retlen += thislen;
        len -= thislen;
        ofs = 0;
        last_end += 1ul << cfi->chipshift;
        chipnum++;
    }
    return 0;
}

int cfi_intelext_unpoint(mtd_info* mtd, u64 from, size_t len)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int err = 0;

    int chipnum = (int)(from >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(from - ((u64)chipnum << cfi->chipshift));

    while (len && !err) {
        if (chipnum >= cfi->numchips)
            break;
        flchip* chip = &cfi->chips[chipnum];
        unsigned long thislen;
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (1ul << cfi->chipshift) - ofs;
        else
            thislen = len;

        mutex_lock(&chip->mutex);
        if (chip->state == FL_POINT) {
            chip->ref_point_counter--;
            if (chip->ref_point_counter == 0)
                chip->state = FL_READY;
        } else {
            printk(KERN_ERR "%s: Error: unpoint called on non pointed region\n", map->name);
            err = -EINVAL;
        }
        put_chip(map, chip, chip->start);
        mutex_unlock(&chip->mutex);

        len -= thislen;
        ofs = 0;
        chipnum++;
    }
    return err;
}

int cfi_intelext_write_words(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int bw = map->bankwidth;
    int ret;

    int chipnum = (int)(to >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(to - ((u64)chipnum << cfi->chipshift));

    // An unaligned head: the bytes in their lanes, 0xff in the others so
    // that programming leaves those alone.
    if (ofs & (bw - 1)) {
        unsigned long bus_ofs = ofs & ~(unsigned long)(bw - 1);
        int gap = (int)(ofs - bus_ofs);
        int n = min_t(int, (int)len, bw - gap);
        map_word datum = map_word_load_partial(map, map_word_ff(map), buf, gap, n);

        ret = do_write_oneword(map, &cfi->chips[chipnum], bus_ofs, datum);
        if (ret)
            return ret;

        len -= n;
        ofs += n;
        buf += n;
        *retlen += n;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }

    while (len >= (size_t)bw) {
        map_word datum = map_word_load(map, buf);
        ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, datum);
        if (ret)
            return ret;

        ofs += bw;
        buf += bw;
        *retlen += bw;
        len -= bw;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }

    if (len) {
        map_word datum = map_word_load_partial(map, map_word_ff(map), buf, 0, (int)len);
        ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, datum);
        if (ret)
            return ret;
        *retlen += len;
    }
    return 0;
}

int cfi_intelext_writev(mtd_info* mtd, const kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    map_info* map = map_of(mtd);
    cfi_private* cfi = cfi_of(map);
    int wbufsize = cfi_interleave(cfi) << cfi->cfiq->MaxBufWriteSize;
    size_t len = 0;

    for (unsigned long i = 0; i < count; i++)
        len += vecs[i].iov_len;
    if (!len)
        return 0;

    int chipnum = (int)(to >> cfi->chipshift);
    unsigned long ofs = (unsigned long)(to - ((u64)chipnum << cfi->chipshift));
    unsigned long vec_seek = 0;

    do {
        // A buffer load never crosses a buffer page.
        int size = wbufsize - (int)(ofs & (wbufsize - 1));
        if ((size_t)size > len)
            size = (int)len;
        int ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, &vecs, &vec_seek, size);
        if (ret)
            return ret;

        ofs += size;
        *retlen += size;
        len -= size;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
        // Leave the chip usable to others between buffers.
        cond_resched();
    } while (len);
    return 0;
}

int cfi_intelext_write_buffers(mtd_info* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    kvec vec;
    vec.iov_base = const_cast<u8*>(buf);
    vec.iov_len = len;
    return cfi_intelext_writev(mtd, &vec, 1, to, retlen);
}

int cfi_intelext_erase_varsize(mtd_info* mtd, erase_info* instr)
{
    int ret = cfi_varsize_frob(mtd, do_erase_oneblock, (loff_t)instr->addr, (size_t)instr->len, nullptr);
    if (ret)
        return ret;
    instr->state = ERASE_STATE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

}  // namespace intelext
