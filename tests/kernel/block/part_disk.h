// What the partition, ioctl and view tests share: a registered RAM disk
// loaded from an image of the built-in archive, and the log a step wrote.
#pragma once

#include "ramdisk.h"
#include <drelm/genhd.h>
#include <drelm/kmsg_dump.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include "../../../kernel/printk/internal.h"

namespace ktblk {

// ---------------------------------------------------------------------------
// The log written by a scan.

inline char log_text[8192];

// This is the number the next record will get, so every record already in the log lies below the
// mark.
inline u64 log_mark() { return log_next_seq; }

// Joins the log records written since the mark.
inline const char* log_since(u64 mark)
{
    kmsg_dumper d = {};
    // The dumper is never registered, so it is marked active by hand for the reads below.
    d.active = true;
    kmsg_dump_rewind(&d);
    char line[512];
    size_t len, used = 0;
    // Each call overwrites the one shared buffer, so the text of an earlier call is lost. With no
    // new records the result is an empty string.
    log_text[0] = 0;
    while (kmsg_dump_get_line(&d, false, line, sizeof(line) - 1, &len)) {
        // After a read cur_seq already names the following record. With mark 40, record 39 leaves
        // 40 and is skipped, while record 40 leaves 41 and is kept.
        if (d.cur_seq <= mark)
            continue;
        // One byte stays free for the terminator; the first record that does not fit ends the
        // text.
        if (used + len >= sizeof(log_text))
            break;
        memcpy(log_text + used, line, len);
        used += len;
        log_text[used] = 0;
    }
    return log_text;
}

inline bool forced_gpt()
{
    const char* p = strstr(saved_command_line, "gpt");
    // The option must stand alone between spaces or the ends of the line, so "gpt=1" does not
    // count. The start is tested first so that p[-1] is never read before the string.
    return p && (p == saved_command_line || p[-1] == ' ') && (p[3] == 0 || p[3] == ' ');
}

// ---------------------------------------------------------------------------
// Disks and their data.

inline void put_le16(char* p, u16 v)
{
    p[0] = v;
    p[1] = v >> 8;
}
inline void put_le32(char* p, u32 v)
{
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; i++)
        p[i] = v >> (8 * i);
}
inline void put_be16(char* p, u16 v)
{
    p[0] = v >> 8;
    p[1] = v;
}
inline void put_be32(char* p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = v >> (24 - 8 * i);
}
inline u32 get_le32(const char* p)
{
    // Plain char may be signed, and a byte such as 0x80 would then spread ones over the higher
    // bytes.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | u[1] << 8 | u[2] << 16 | (u32)u[3] << 24;
}

inline int load_image(ramdisk* rd, const char* path)
{
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t size = i_size_read(f->f_inode);
    // An image larger than the disk is cut to the disk's size; a smaller one leaves the remaining
    // sectors untouched.
    if ((u64)size > rd->nr_sectors << 9)
        size = rd->nr_sectors << 9;
    int n = kernel_read(f, 0, rd->data, size);
    filp_close(f, nullptr);
    return n == size ? 0 : -EIO;
}

// A registered RAM disk with a partition table loaded or written by hand.
struct [[nodiscard]] part_disk {
    ramdisk rd;
    int err;
    part_disk(sector_t sectors, const char* image, const char* name = "ktpart0", int minors = 16)
    {
        // The disk is registered before the image is copied in, so a test calls rescan() to have
        // the table read.
        err = ramdisk_create(&rd, sectors, true, name, "noop", minors);
        if (!err && image)
            err = load_image(&rd, image);
    }
    ~part_disk() { ramdisk_destroy(&rd); }
    // Sectors are 512 bytes here even when the queue's logical block size is larger.
    char* at(sector_t sector) { return rd.data + (sector << 9); }
    int rescan()
    {
        // Tests change rd.data directly, so cached pages must go first or the scan could read the
        // old table.
        ramdisk_drop_cache(&rd);
        mutex_lock(&rd.bdev.bd_mutex);
        int ret = rescan_partitions(rd.disk, &rd.bdev);
        mutex_unlock(&rd.bdev.bd_mutex);
        return ret;
    }
};

struct part_expect {
    int partno;
    sector_t start, size;
};

// The disk's partitions are exactly the expected ones.
inline bool has_partitions(gendisk* disk, const part_expect* expect, int n)
{
    // Partition numbers on a disk are unique, so if each partition found matches an entry and the
    // counts agree, none of the expected ones is missing.
    int found = 0;
    bool ok = true;
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, 0);
    while (hd_struct* part = disk_part_iter_next(&piter)) {
        bool match = false;
        for (int i = 0; i < n; i++)
            match |= expect[i].partno == part->partno && expect[i].start == part->start_sect &&
                     expect[i].size == part_nr_sects_read(part);
        if (!match)
            printk(KERN_INFO "ktest: unexpected partition %d at %llu, %llu sectors\n", part->partno,
                   (unsigned long long)part->start_sect, (unsigned long long)part_nr_sects_read(part));
        ok &= match;
        found++;
    }
    disk_part_iter_exit(&piter);
    return ok && found == n;
}

inline int nr_partitions(gendisk* disk)
{
    int n = 0;
    disk_part_iter piter;
    // Unlike has_partitions, this count includes partitions of size zero.
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (disk_part_iter_next(&piter))
        n++;
    disk_part_iter_exit(&piter);
    return n;
}

}  // namespace ktblk
