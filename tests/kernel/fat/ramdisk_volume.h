// A FAT16 volume on a RAM disk for the in-kernel FAT tests: the disk can
// refuse writes of a range of blocks, and its bytes can be read back.
#pragma once

#include "../block/ramdisk.h"
#include "../fs/fs_test_util.h"
#include <drelm/buffer_head.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/syscalls.h>

#include "../../../fs/fat/fat.h"

namespace {

// FAT16 with clusters of one sector: 4 MiB, two FATs of 32 sectors after
// one reserved sector, and a root of 512 entries.
constexpr sector_t kSectors = 8192;
constexpr int kFatLength = 32, kRootEntries = 512;
constexpr sector_t kDataStart = 1 + 2 * kFatLength + kRootEntries * 32 / 512;
// The disk's pages are made at their first write past the tables, the
// root and the first clusters, which the tests read and change in place.
constexpr sector_t kFlatSectors = (kDataStart + 16 + 7) / 8 * 8;

inline void put16(u8* p, unsigned v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

// The layout a formatter leaves: the boot sector, two FATs holding only
// their two reserved entries, and an empty root.
inline void format(char* disk)
{
    auto* b = reinterpret_cast<u8*>(disk);
    memset(b, 0, kDataStart * 512);
    memcpy(b, "\xeb\x3c\x90mkfs.fat", 11);
    put16(b + 11, 512);
    b[13] = 1;
    put16(b + 14, 1);
    b[16] = 2;
    put16(b + 17, kRootEntries);
    put16(b + 19, kSectors);
    b[21] = 0xf8;
    put16(b + 22, kFatLength);
    put16(b + 24, 32);
    put16(b + 26, 64);
    b[36] = 0x80;
    b[38] = 0x29;
    memcpy(b + 43, "NO NAME    FAT16   ", 19);
    b[510] = 0x55;
    b[511] = 0xaa;
    for (int copy = 0; copy < 2; copy++)
        memcpy(b + (1 + copy * kFatLength) * 512, "\xf8\xff\xff\xff", 4);
}

// A formatted RAM disk mounted as "vfat" at /kt_fatN.
struct fat_volume {
    ramdisk rd;
    char dev[24], dir[24];
    super_block* sb = nullptr;

    const char* options = nullptr;
    // Mount flags (MS_SYNCHRONOUS ...).
    unsigned long flags = 0;

    bool mount(int n, const char* with = nullptr)
    {
        options = with;
        char name[16];
        sb = nullptr;
        snprintf(name, sizeof name, "ktfatv%d", n);
        snprintf(dev, sizeof dev, "/kt_fatdev%d", n);
        snprintf(dir, sizeof dir, "/kt_fat%d", n);
        if (ramdisk_create_sparse(&rd, kSectors, kFlatSectors, name))
            return false;
        format(rd.data);
        ramdisk_register(&rd);
        sys_mknod(dev, S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk)));
        sys_mkdir(dir, 0755);
        return attach();
    }
    // Mounts the disk again (after unmount, or a change made to its bytes).
    bool attach()
    {
        // The option string is parsed in place.
        char opts[64];
        snprintf(opts, sizeof opts, "%s", options ? options : "");
        if (sys_mount(dev, dir, "vfat", flags, options ? opts : nullptr) || !(sb = fs_mounted_sb(dir)))
            return false;
        // The mount's read of the table in the background is over, or
        // will not start (the first removal reads it): what a test sets up
        // next, refused writes among it, meets no reader it did not run.
        fat_stop_joined(sb);
        return true;
    }
    // The inode of a path on the volume, held.
    inode* grab(const char* rest) { return fs_grab_inode(scratch_path(dir, rest)); }
    // Unmounts the volume if it is still mounted and lets the disk go.
    void destroy()
    {
        if (sb)
            sys_umount(dir, 0);
        sb = nullptr;
        ramdisk_destroy(&rd);
        sys_unlink(dev);
    }
    // The disk's copy of a block (rd.data holds the first kFlatSectors
    // whole; past them a block's 512 bytes are all that lie together).
    u8* on_disk(sector_t block) const { return reinterpret_cast<u8*>(ramdisk_sector(const_cast<ramdisk*>(&rd), block)); }
    // Writes the block as write-back does, the disk refusing it: it is left
    // clean and not up to date, as memory holds it.
    void refused_write_back(buffer_head* bh)
    {
        rd.fail_from = bh->b_blocknr;
        rd.fail_to = bh->b_blocknr + 1;
        write_dirty_buffer(bh, WRITE);
        wait_on_buffer(bh);
        rd.fail_from = rd.fail_to = 0;
    }
    // As refused_write_back, while memory changes the block again during
    // the write (an entry's update made then): the block ends dirty as
    // well as failed and not up to date.
    bool refused_while_changed(buffer_head* bh)
    {
        rd.fail_from = bh->b_blocknr;
        rd.fail_to = bh->b_blocknr + 1;
        lock_buffer(bh);
        bool was_dirty = test_clear_buffer_dirty(bh);
        get_bh(bh);
        bh->b_end_io = end_buffer_write_sync;
        mark_buffer_dirty(bh);
        submit_bh(WRITE, bh);
        wait_on_buffer(bh);
        rd.fail_from = rd.fail_to = 0;
        return was_dirty && buffer_dirty(bh) && !buffer_uptodate(bh);
    }
};

inline sector_t cluster_block(int cluster) { return kDataStart + (sector_t)(cluster - 2); }

// The disk's root entry of an 8.3 name as stored ("F       BIN"), or nullptr.
inline u8* root_entry(fat_volume& v, const char* stored)
{
    u8* root = reinterpret_cast<u8*>(v.rd.data) + (1 + 2 * kFatLength) * 512;
    for (int k = 0; k < kRootEntries; k++)
        if (!memcmp(root + 32 * k, stored, 11))
            return root + 32 * k;
    return nullptr;
}

inline int entry_start(const u8* de) { return de[26] | de[27] << 8; }

// The disk's table entry of a cluster (the first copy), and a change of it
// in both copies.
inline int disk_fat_entry(const fat_volume& v, int cluster)
{
    const u8* fat = v.on_disk(1);
    return fat[2 * cluster] | fat[2 * cluster + 1] << 8;
}

inline void set_disk_fat_entry(fat_volume& v, int cluster, unsigned value)
{
    for (int copy = 0; copy < 2; copy++)
        put16(reinterpret_cast<u8*>(v.rd.data) + (1 + copy * kFatLength) * 512 + 2 * cluster, value);
}

// A file of 1024 bytes (two clusters) written and fsync'd.
inline bool make_synced(const char* name)
{
    static char data[1024];
    long fd = sys_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = sys_write(fd, data, sizeof data) == (long)sizeof data && sys_fsync(fd) == 0;
    sys_close(fd);
    fs_settle();
    return ok;
}

inline bool marked_dirty(const fat_volume& v)
{
    return reinterpret_cast<const fat_boot_record*>(v.on_disk(0))->fat16.state & FAT_STATE_DIRTY;
}

}  // namespace
