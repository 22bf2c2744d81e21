/*
 * Sets up a UBI device with one volume, mounts UBIFS from it on a test directory, and gives tests
 * both file access through system calls and raw access to the volume's eraseblocks. ufix_create
 * must succeed before the other fixture calls, since it fills in the device name, directory and
 * log mark they use. Raw edits belong between unmount and mount, because UBI grants one read-write
 * open of a volume at a time. Failures come back as negative error codes.
 */
#include "ubifs_fixture.h"

#include <drelm/crc32.h>
#include <drelm/err.h>
#include <drelm/fcntl.h>
#include <drelm/mount.h>
#include <drelm/namei.h>
#include <drelm/sprintf.h>
#include <drelm/uaccess.h>

#include "../fs/fs_test_util.h"

int ufix_create(ubifs_fix* f, int lebs, const char* dir)
{
    // Test cases run before the late start-up calls that register the
    // filesystem type.
    if (file_system_type* t = get_fs_type("ubifs"))
        put_filesystem(t);
    else if (int err = ubifs_init())
        return err;
    // Marked before the device is attached, so the assertion check in ufix_destroy covers the
    // fixture's whole life but ignores messages from earlier tests.
    f->log_start = klog_mark();
    f->lebs = lebs;
    snprintf(f->dir, sizeof(f->dir), "%s", dir);
    int err = fix_create(&f->u, ubi_small_nand, "kt-ubifs");
    if (err)
        return err;
    err = fix_attach(&f->u);
    if (err < 0)
        return err;
    err = fix_add_volume(&f->u, 0, "kt", lebs);
    if (err)
        return err;
    // With ubi_num 2 this gives "ubi2:kt", the device:volume form that UBIFS accepts as a mount
    // source.
    snprintf(f->dev, sizeof(f->dev), "ubi%d:kt", f->u.ubi_num);
    kernel_ds_guard ds;
    long r = sys_mkdir(dir, 0755);
    return r == -EEXIST ? 0 : (int)r;
}

bool ufix_destroy(ubifs_fix* f)
{
    kernel_ds_guard ds;
    fs_settle();
    // Mounts can be stacked on the directory, so unmount until none is left; a failed unmount ends
    // the loop instead of spinning.
    while (ufix_sb(f))
        if (sys_umount(f->dir, 0))
            break;
    fix_destroy(&f->u);
    return !klog_has(f->log_start, "UBIFS assert failed");
}

long ufix_mount(ubifs_fix* f, unsigned long flags, const char* opts)
{
    kernel_ds_guard ds;
    return sys_mount(f->dev, f->dir, "ubifs", flags, const_cast<char*>(opts));
}

long ufix_umount(ubifs_fix* f)
{
    kernel_ds_guard ds;
    fs_settle();
    return sys_umount(f->dir, 0);
}

super_block* ufix_sb(ubifs_fix* f)
{
    path p;
    if (kern_path(f->dir, LOOKUP_FOLLOW, &p))
        return nullptr;
    super_block* sb = nullptr;
    // With nothing mounted there, the path resolves to a plain directory inside the parent
    // filesystem, whose dentry is not the mount root.
    if (p.dentry == p.mnt->mnt_root && p.mnt->mnt_sb->s_type && !strcmp(p.mnt->mnt_sb->s_type->name, "ubifs"))
        sb = p.mnt->mnt_sb;
    // This drops the reference that pinned the mount, so the returned pointer is good only while
    // the filesystem stays mounted.
    path_put(&p);
    return sb;
}

ubifs_info* ufix_info(ubifs_fix* f)
{
    super_block* sb = ufix_sb(f);
    return sb ? static_cast<ubifs_info*>(sb->s_fs_info) : nullptr;
}

ubi_volume_desc* ufix_open_raw(ubifs_fix* f)
{
    return ubi_open_volume(f->u.ubi_num, 0, UBI_READWRITE);
}

int ufix_read_leb(ubifs_fix* f, int lnum, void* buf, int offs, int len)
{
    ubi_volume_desc* d = ufix_open_raw(f);
    if (IS_ERR(d))
        return PTR_ERR(d);
    int err = ubi_leb_read(d, lnum, static_cast<char*>(buf), offs, len, 0);
    ubi_close_volume(d);
    return err;
}

int ufix_change_leb(ubifs_fix* f, int lnum, const void* buf, int len)
{
    ubi_volume_desc* d = ufix_open_raw(f);
    if (IS_ERR(d))
        return PTR_ERR(d);
    // A zero length unmaps the block, which then reads back as 0xFF bytes.
    int err = len ? ubi_leb_change(d, lnum, buf, len) : ubi_leb_unmap(d, lnum);
    ubi_close_volume(d);
    return err;
}

void ufix_node_crc(void* node, int len)
{
    ubifs_ch* ch = static_cast<ubifs_ch*>(node);
    // The checksum skips the first 8 bytes, the magic and the CRC field itself.
    ch->crc = crc32(UBIFS_CRC32_INIT, static_cast<u8*>(node) + 8, len - 8);
}

int ufix_edit_sb(ubifs_fix* f, void (*edit)(ubifs_sb_node* sup, void* arg), void* arg)
{
    const int len = UBIFS_SB_NODE_SZ;  // a multiple of the fixture's I/O unit
    ubifs_sb_node* sup = static_cast<ubifs_sb_node*>(kmalloc(len, GFP_KERNEL));
    if (!sup)
        return -ENOMEM;
    int err = ufix_read_leb(f, 0, sup, 0, len);
    if (!err) {
        edit(sup, arg);
        ufix_node_crc(sup, UBIFS_SB_NODE_SZ);
        // Replaces the whole of LEB 0, so anything stored after the superblock node is lost.
        err = ufix_change_leb(f, 0, sup, len);
    }
    kfree(sup);
    return err;
}

long ufix_write_file(const char* path, const void* data, size_t len)
{
    kernel_ds_guard ds;
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long err = 0;
    for (size_t done = 0; done < len && !err;) {
        long n = sys_write(fd, static_cast<const char*>(data) + done, len - done);
        // A write that makes no progress becomes -EIO, otherwise the loop would never end.
        if (n <= 0)
            err = n ? n : -EIO;
        else
            done += n;
    }
    sys_close(fd);
    fs_settle();
    return err;
}

long ufix_pwrite(const char* path, const void* data, size_t len, loff_t pos)
{
    kernel_ds_guard ds;
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    // The offset travels as two 32-bit halves after a padding argument: 0x100000002 becomes 2 and
    // 1.
    long n = sys_pwrite64(fd, static_cast<const char*>(data), len, 0, u32(pos), u32(u64(pos) >> 32));
    sys_close(fd);
    fs_settle();
    return n;
}

long ufix_read_file(const char* path, void* data, size_t len)
{
    kernel_ds_guard ds;
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_read(fd, static_cast<char*>(data), len);
    sys_close(fd);
    fs_settle();
    return n;
}
