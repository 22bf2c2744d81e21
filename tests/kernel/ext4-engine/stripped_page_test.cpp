// A dirty page of an ext4 file without delayed allocation whose buffers
// were stripped, as reclaim strips those of a clean page someone holds
// before a transfer dirties it: fsync must write it (or fail), never
// return 0 with the page unwritten.  The volume is one mke2fs made
// (stripped.img), on a RAM disk, mounted with each data mode that writes
// pages one at a time; the page's bytes must be there once the volume is
// mounted again, and the blocks of a hole the transfer put no bytes into
// must stay a hole.
#include "ram_volume.h"
#include <drelm/buffer_head.h>
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/syscalls.h>
#include <drelm/writeback.h>

namespace {

constexpr sector_t kSectors = 8192;  // the image: 4 MiB of 1 KiB blocks
constexpr const char* kDev = "/kt_e4strip_dev";
constexpr const char* kDir = "/kt_e4strip";
constexpr const char* kFile = "/kt_e4strip/f";

// What page 0 of the file holds before its buffers are stripped, and what
// the transfer into it then stores.
enum class shape {
    written,      // a written block under the whole page; all of it stored into
    hole,         // a hole under the whole page; all of it stored into
    partly,       // block 0 written, the page's other blocks a hole; block 0 stored into
};

// The bytes of page 0 of the file: c in the first n, zeroes after.
bool page_holds(page* pg, unsigned char c, unsigned n)
{
    const unsigned char* p = static_cast<const unsigned char*>(page_address(pg));
    for (unsigned k = 0; k < PAGE_SIZE; k++)
        if (p[k] != (k < n ? c : 0))
            return false;
    return true;
}

// Writes the file's first page with old bytes (or leaves it a hole); then,
// mounted again, strips the buffers of the page read into the cache (clean)
// and dirties it with new bytes, as a transfer into a pinned page does.
// fsync must then return 0 only with the new bytes on the disk, and the
// blocks that were a hole and got no bytes stay a hole.
void stripped_page_case(ktest_ctx* __ktest, const char* options, shape sh)
{
    constexpr unsigned char kOld = 0x5a, kNew = 0xc3;
    constexpr unsigned kBlock = 1024;
    const bool partly = sh == shape::partly;
    const unsigned stored = partly ? kBlock : PAGE_SIZE;
    kernel_ds_guard ds;
    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", 0, (void*)options), 0);
    {
        static char buf[PAGE_SIZE];
        long fd = sys_open(kFile, O_RDWR | O_CREAT | O_TRUNC, 0644);
        KASSERT_TRUE(fd >= 0);
        memset(buf, kOld, sizeof buf);
        if (sh != shape::hole)
            KEXPECT_EQ(sys_write(fd, buf, stored), (long)stored);
        if (sh != shape::written)
            KEXPECT_EQ(sys_ftruncate(fd, 2 * PAGE_SIZE), 0);
        KEXPECT_EQ(sys_fsync(fd), 0);
        sys_close(fd);
    }
    fs_settle();
    KASSERT_EQ(sys_umount(kDir, 0), 0);

    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", 0, (void*)options), 0);
    file* f = filp_open(kFile, O_RDWR, 0);
    KASSERT_FALSE(IS_ERR(f));
    const blkcnt_t blocks_before = f->f_inode->i_blocks;
    page* pg = read_mapping_page(f->f_mapping, 0, nullptr);
    KASSERT_FALSE(IS_ERR(pg));
    lock_page(pg);
    KEXPECT_FALSE(PageDirty(pg));
    if (page_has_buffers(pg))
        KEXPECT_TRUE(try_to_release_page(pg, GFP_KERNEL));
    KEXPECT_FALSE(page_has_buffers(pg));
    memset(page_address(pg), kNew, stored);
    set_page_dirty(pg);
    unlock_page(pg);

    const int synced = vfs_fsync(f, 0);
    KEXPECT_EQ(synced, 0);
    // Only the written block got bytes: the hole is given no blocks.
    if (partly)
        KEXPECT_EQ(f->f_inode->i_blocks, blocks_before);
    // Journalled data stays dirty for the checkpoint once committed.
    if (strstr(options, "journal"))
        KEXPECT_FALSE(PageChecked(pg));
    else
        KEXPECT_FALSE(PageDirty(pg));
    page_cache_release(pg);
    filp_close(f, nullptr);
    fs_settle();
    KEXPECT_EQ(sys_umount(kDir, 0), 0);

    // What the disk holds.
    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", MS_RDONLY, (void*)options), 0);
    f = filp_open(kFile, O_RDONLY, 0);
    KASSERT_FALSE(IS_ERR(f));
    pg = read_mapping_page(f->f_mapping, 0, nullptr);
    KASSERT_FALSE(IS_ERR(pg));
    if (synced == 0)
        KEXPECT_TRUE(page_holds(pg, kNew, stored));
    page_cache_release(pg);
    filp_close(f, nullptr);
    fs_settle();
    KEXPECT_EQ(sys_umount(kDir, 0), 0);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_stripped_page, fsync_writes_or_fails)
{
    ext4_ram_volume vol;
    KASSERT_EQ(vol.make("/images/stripped.img", kSectors, "kte4strip", kDev, kDir), 0);
    static const char* const modes[] = {"nodelalloc", "data=journal", "data=writeback,nodelalloc"};
    static const struct {
        shape sh;
        const char* name;
    } shapes[] = {{shape::written, "written"},
                  {shape::hole, "a hole"},
                  {shape::partly, "one block written, the rest a hole"}};
    for (const char* options : modes) {
        for (const auto& s : shapes) {
            printk(KERN_INFO "ext4_stripped_page: %s, %s\n", options, s.name);
            stripped_page_case(__ktest, options, s.sh);
        }
    }
}
