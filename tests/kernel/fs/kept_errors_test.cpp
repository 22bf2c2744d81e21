// A write error nobody heard outlives its file's inode: a file written and
// closed without fsync, whose write-out failed in sync(2) (which tells
// nobody), its inode then evicted as reclaim evicts it (the volume's
// unused dentries pruned, then its unused inodes), is read in again, and
// a descriptor opened then hears the error once; on ext4, HFS+ and HFS
// (volumes the host's tools made) and FAT, each on a RAM disk that
// refuses the file's blocks.  With
// the volume's table of kept errors full, a file evicted then keeps
// nothing, and its error reaches syncfs alone.
#include "../fat/ramdisk_volume.h"
#include <drelm/dcache.h>
#include <drelm/file.h>
#include <drelm/pagemap.h>

namespace {

// A volume of 4 MiB the host's tools made, copied to a RAM disk; its
// inode numbers last.
constexpr sector_t kImageSectors = 8192;

struct image_volume {
    const char* type;
    const char* image;
    const char* dir;
    const char* dev;
    char* options = nullptr;
    ramdisk rd = {};
    super_block* sb = nullptr;
    bool made = false;

    bool mount()
    {
        if (ramdisk_create(&rd, kImageSectors, false, dir + 1))
            return false;
        made = true;
        file* f = filp_open(image, O_RDONLY, 0);
        if (IS_ERR(f))
            return false;
        int n = kernel_read(f, 0, rd.data, kImageSectors << 9);
        filp_close(f, nullptr);
        if (n != (int)(kImageSectors << 9))
            return false;
        ramdisk_register(&rd);
        sys_mknod(dev, S_IFBLK | 0600, new_encode_dev(disk_devt(rd.disk)));
        sys_mkdir(dir, 0755);
        return !sys_mount(dev, dir, type, 0, options) && (sb = fs_mounted_sb(dir));
    }
    inode* grab(const char* rest) { return fs_grab_inode(scratch_path(dir, rest)); }
    // The name the file's error is kept under, and whether an inode of
    // it is in memory.
    u64 key_of(inode* i) { return i->i_ino; }
    bool in_memory(u64 key)
    {
        inode* i = ilookup(sb, (unsigned long)key);
        iput(i);
        return i;
    }
    void destroy()
    {
        if (sb)
            sys_umount(dir, 0);
        sb = nullptr;
        if (made)
            ramdisk_destroy(&rd);
        made = false;
        sys_unlink(dev);
    }
};

struct fat_kept_volume : fat_volume {
    u64 key_of(inode* i) { return MSDOS_I(i)->i_pos; }
    bool in_memory(u64 key)
    {
        inode* i = fat_iget(sb, (loff_t)key);
        iput(i);
        return i;
    }
};

// As reclaim's shrinker of the volume has it: the unused dentries go, and
// their inodes join the unused ones, which the scan ages once and then
// evicts.
void evict_unused(super_block* sb)
{
    shrink_dcache_sb(sb);
    prune_icache_sb(sb, 1000);
}

constexpr int kFileSize = 4096;

// Makes the file, synced; then writes it in place and closes it, and has
// sync(2) meet its refused write-out.  The key of its inode, or 0.
template <typename V>
u64 lose_unheard(V& v, const char* name)
{
    static char data[kFileSize];
    scratch_path path(v.dir, name);
    memset(data, 0x11, sizeof data);
    long fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    bool made = sys_write(fd, data, sizeof data) == (long)sizeof data && sys_fsync(fd) == 0;
    sys_close(fd);
    fs_settle();
    inode* i = v.grab(name);
    if (!made || !i) {
        iput(i);
        return 0;
    }
    u64 key = v.key_of(i);
    unsigned per_block = i->i_sb->s_blocksize >> 9;
    sector_t first = bmap(i, 0), last = bmap(i, kFileSize / i->i_sb->s_blocksize - 1);
    iput(i);
    fd = sys_open(path, O_RDWR, 0);
    memset(data, 0x22, sizeof data);
    made = fd >= 0 && sys_write(fd, data, sizeof data) == (long)sizeof data;
    sys_close(fd);
    fs_settle();
    v.rd.fail_from = first * per_block;
    v.rd.fail_to = (last + 1) * per_block;
    sys_sync();
    v.rd.fail_from = v.rd.fail_to = 0;
    return made && first && last == first + kFileSize / (per_block << 9) - 1 ? key : 0;
}

// The file's first descriptor's fsync, and a second one's after it.
template <typename V>
void fsyncs_after(ktest_ctx* __ktest, V& v, const char* name, long first, long second)
{
    long fd = sys_open(scratch_path(v.dir, name), O_RDWR, 0);
    KASSERT_TRUE(fd >= 0);
    if (!KEXPECT_EQ(sys_fsync(fd), first))
        ktest_fail(__ktest, __FILE__, __LINE__, "file %s", name);
    long fd2 = sys_open(scratch_path(v.dir, name), O_RDWR, 0);
    KEXPECT_EQ(sys_fsync(fd), second);
    KEXPECT_EQ(sys_fsync(fd2), 0L);
    sys_close(fd2);
    sys_close(fd);
    fs_settle();
}

template <typename V>
void heard_after_eviction(ktest_ctx* __ktest, V& v)
{
    kernel_ds_guard ds;
    u64 key = lose_unheard(v, "F");
    KASSERT_NE(key, 0ull);
    evict_unused(v.sb);
    KASSERT_FALSE(v.in_memory(key));
    fsyncs_after(__ktest, v, "F", -EIO, 0);
    v.destroy();
}

}  // namespace

KTEST_STAGE(KTEST_LATE, kept_errors, file_hears_its_failure_after_eviction)
{
    static image_volume volumes[] = {
        {"ext4", "/images/ext4.img", "/ktkept_ext4", "/ktkept_ext4_dev"},
        {"hfsplus", "/images/hfsplus.img", "/ktkept_hfsplus", "/ktkept_hfsplus_dev"},
        {"hfs", "/images/hfs.img", "/ktkept_hfs", "/ktkept_hfs_dev"},
    };
    for (image_volume& v : volumes) {
        printk(KERN_INFO "kept_errors: %s\n", v.type);
        KASSERT_TRUE(v.mount());
        heard_after_eviction(__ktest, v);
    }
}

// A resource fork has its file's inode number: its failure waits under a
// name of its own, for the fork, and the file's data hears nothing of it.
KTEST_STAGE(KTEST_LATE, kept_errors, resource_fork_keeps_its_own_failure)
{
    // A fork is found below its file, which must be searchable (the
    // parser cuts the options up in place).
    static char searchable[] = "file_umask=022";
    static image_volume volumes[] = {
        {"hfsplus", "/images/hfsplus.img", "/ktkeptr_hfsplus", "/ktkeptr_hfsplus_dev"},
        {"hfs", "/images/hfs.img", "/ktkeptr_hfs", "/ktkeptr_hfs_dev", searchable},
    };
    for (image_volume& v : volumes) {
        printk(KERN_INFO "kept_errors: %s resource fork\n", v.type);
        KASSERT_TRUE(v.mount());
        kernel_ds_guard ds;
        KASSERT_EQ(fs_make_file(scratch_path(v.dir, "R"), "the data fork", 0755), 0L);
        u64 key = lose_unheard(v, "R/rsrc");
        KASSERT_NE(key, 0ull);
        // The fork goes first, then the file it held.
        evict_unused(v.sb);
        evict_unused(v.sb);
        KASSERT_FALSE(v.in_memory(key));
        fsyncs_after(__ktest, v, "R", 0, 0);
        fsyncs_after(__ktest, v, "R/rsrc", -EIO, 0);
        v.destroy();
    }
}

KTEST_STAGE(KTEST_LATE, kept_errors, fat_file_hears_its_failure_after_eviction)
{
    static fat_kept_volume v;
    KASSERT_TRUE(v.mount(80));
    heard_after_eviction(__ktest, v);
}

// FAT builds a file a new inode while the old one is on its way out
// (fat_iget skips it): the old one's error goes to the new one, whose
// descriptor hears it, not to the table, which nobody reads until the new
// one leaves in turn.
KTEST_STAGE(KTEST_LATE, kept_errors, fat_file_built_anew_during_eviction_hears)
{
    static fat_kept_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(82));
    KASSERT_NE(lose_unheard(v, "F"), 0ull);
    inode* old = v.grab("F");
    KASSERT_NE(old, nullptr);
    long fd;
    {
        leaving_inode leaving(v.sb, old);
        fd = sys_open(scratch_path(v.dir, "F"), O_RDWR, 0);
        inode* now = v.grab("F");
        KEXPECT_TRUE(now && now != old);
        iput(now);
    }
    iput(old);
    KASSERT_TRUE(fd >= 0);
    evict_unused(v.sb);
    KEXPECT_EQ(sys_fsync(fd), (long)-EIO);
    KEXPECT_EQ(sys_fsync(fd), 0L);
    sys_close(fd);
    fs_settle();
    v.destroy();
}

// One file more than the table holds, all evicted at once: all but one
// hear their failure, and syncfs still reports the volume's.
KTEST_STAGE(KTEST_LATE, kept_errors, full_table_leaves_the_error_to_syncfs)
{
    static fat_kept_volume v;
    kernel_ds_guard ds;
    KASSERT_TRUE(v.mount(81));
    char names[KEPT_ERRORS + 1][8];
    u64 keys[KEPT_ERRORS + 1];
    for (unsigned k = 0; k <= KEPT_ERRORS; k++) {
        snprintf(names[k], sizeof names[k], "F%u", k);
        keys[k] = lose_unheard(v, names[k]);
        KASSERT_NE(keys[k], 0ull);
    }
    // A second pass takes what the first only aged: none of them may hear
    // from memory.
    evict_unused(v.sb);
    evict_unused(v.sb);
    for (u64 key : keys)
        KASSERT_FALSE(v.in_memory(key));
    unsigned heard = 0;
    for (unsigned k = 0; k <= KEPT_ERRORS; k++) {
        long fd = sys_open(scratch_path(v.dir, names[k]), O_RDWR, 0);
        KASSERT_TRUE(fd >= 0);
        long got = sys_fsync(fd);
        KEXPECT_TRUE(got == 0 || got == -EIO);
        heard += got == -EIO;
        KEXPECT_EQ(sys_fsync(fd), 0L);
        if (k == KEPT_ERRORS)
            KEXPECT_EQ(sys_syncfs(fd), (long)-EIO);
        sys_close(fd);
    }
    fs_settle();
    KEXPECT_EQ(heard, KEPT_ERRORS);
    v.destroy();
}
