// Buffered writes of single blocks scattered over a preallocation on a
// volume left with no free block at all (made with no reserve for root),
// in every data mode, on 1 KiB and 4 KiB blocks: each write splits the
// preallocated extent around its block, and the tree soon needs a block
// it cannot have.  The volume is full when the writes come, or only when
// they go out (room enough for delayed allocation at the writes, all of
// it taken before their fsync).  A write may be refused (ENOSPC) but,
// once it returned its count, its bytes must reach the disk: fsync says
// 0 and the volume mounted again reads them back; a refused write leaves
// zeroes.  Before, delayed allocation accepted writes into a preallocation
// reaching past the end of file whose split found no tree block at
// write-out, and the pages were dropped there ("Data will be lost").
#include "ram_volume.h"
#include <drelm/genhd.h>
#include <drelm/kdev_t.h>
#include <drelm/mount.h>
#include <drelm/statfs.h>
#include <drelm/syscalls.h>
#include <drelm/writeback.h>

namespace {

constexpr const char* kDev = "/kt_e4pfull_dev";
constexpr const char* kDir = "/kt_e4pfull";
constexpr const char* kFile = "/kt_e4pfull/p";
constexpr const char* kFiller = "/kt_e4pfull/filler";
constexpr const char* kSpare = "/kt_e4pfull/spare";
constexpr int kWrites = 100;  // enough splits for more than a leaf of 1 KiB

enum class layout {
    keep_size,  // one range past the end of file (the size kept)
    inside,     // one range inside the size
};

int write_at(file* f, const char* buf, size_t len, loff_t pos) { return (int)vfs_write(f, buf, len, &pos); }

// Fills the volume up: writes (unless only preallocating, which starts no
// write-out), then preallocations halving down to a block.
void fill_up(ktest_ctx* __ktest, int bs, bool buffered)
{
    static char buf[16 * 1024];
    file* h = filp_open(kFiller, O_RDWR | O_CREAT | (buffered ? O_TRUNC : 0), 0644);
    KASSERT_FALSE(IS_ERR(h));
    memset(buf, 0x11, sizeof buf);
    loff_t size = i_size_read(h->f_inode);
    for (int n; buffered && (n = write_at(h, buf, sizeof buf, size)) > 0;)
        size += n;
    if (buffered) {
        const int h_synced = vfs_fsync(h, 0);
        KEXPECT_EQ(h_synced, 0);
    }
    for (loff_t step = 64 * bs; step >= bs; step /= 2) {
        int err;
        do {
            size = (i_size_read(h->f_inode) + bs - 1) / bs * bs;
        } while ((err = do_fallocate(h, 0, size, step)) == 0);
        KEXPECT_EQ(err, -ENOSPC);
    }
    // Only the filler's commit: the file written before has no block
    // to order.
    const int h_synced = vfs_fsync(h, 0);
    KEXPECT_EQ(h_synced, 0);
    filp_close(h, nullptr);
}

// The volume's free blocks, as statfs counts them.
long free_blocks(file* f)
{
    statfs_result st;
    return vfs_statfs(&f->f_path, &st) ? -1 : (long)st.sf_bfree;
}

char pattern(int k) { return (char)(0x40 + k % 61); }

// full_at_write: the volume is full when the writes come (every few go
// out at once), or only when they go out together (the spare gone
// before the writes, refilled before their fsync).
void prealloc_case(ktest_ctx* __ktest, const char* options, int bs, layout lay, bool full_at_write)
{
    kernel_ds_guard ds;
    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", 0, (void*)options), 0);
    const loff_t span = 2 * kWrites * bs;
    {
        file* p = filp_open(kFile, O_RDWR | O_CREAT | O_TRUNC, 0644);
        KASSERT_FALSE(IS_ERR(p));
        KEXPECT_EQ(do_fallocate(p, lay == layout::keep_size ? FALLOC_FL_KEEP_SIZE : 0, 0, span + 8 * bs), 0);
        const int p_synced = vfs_fsync(p, 0);
        KEXPECT_EQ(p_synced, 0);
        filp_close(p, nullptr);
    }
    if (!full_at_write) {
        // Room enough that the writes are delayed rather than mapped at once.
        file* sp = filp_open(kSpare, O_RDWR | O_CREAT | O_TRUNC, 0644);
        KASSERT_FALSE(IS_ERR(sp));
        KEXPECT_EQ(do_fallocate(sp, 0, 0, 400 * bs), 0);
        filp_close(sp, nullptr);
    }
    fill_up(__ktest, bs, true);
    if (!full_at_write) {
        KEXPECT_EQ(sys_unlink(kSpare), 0);
        sys_sync();
    }

    static char buf[4096], back[4096];
    static int written[kWrites];
    file* p = filp_open(kFile, O_RDWR, 0);
    KASSERT_FALSE(IS_ERR(p));
    const long free_before = free_blocks(p);
    int accepted = 0, refused = 0;
    for (int k = 0; k < kWrites; k++) {
        memset(buf, pattern(k), bs);
        written[k] = write_at(p, buf, bs, (loff_t)(2 * k + 1) * bs);
        if (written[k] == bs)
            accepted++;
        else
            refused++;
        KEXPECT_TRUE(written[k] == bs || written[k] == -ENOSPC);
        // Every few writes go out on their own, the rest together.
        if (full_at_write && k % 8 == 7) {
            const int p_synced = vfs_fsync(p, 0);
            KEXPECT_EQ(p_synced, 0);
        }
    }
    if (!full_at_write)
        fill_up(__ktest, bs, false);
    const int p_synced = vfs_fsync(p, 0);
    KEXPECT_EQ(p_synced, 0);
    // Inside the size the conversion falls back to zeroing: no write is refused.
    if (lay == layout::inside)
        KEXPECT_EQ(refused, 0);
    printk(KERN_INFO "ext4_prealloc_full: %ld blocks free, %d writes kept, %d refused, %ld free after\n",
           free_before, accepted, refused, free_blocks(p));
    filp_close(p, nullptr);
    fs_settle();
    KASSERT_EQ(sys_umount(kDir, 0), 0);

    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", MS_RDONLY, (void*)options), 0);
    p = filp_open(kFile, O_RDONLY, 0);
    KASSERT_FALSE(IS_ERR(p));
    int wrong = 0;
    for (int k = 0; k < kWrites; k++) {
        if (kernel_read(p, (loff_t)(2 * k + 1) * bs, back, bs) != bs) {
            // A refused write past the end leaves the size short of it.
            if (written[k] == bs)
                wrong++;
            continue;
        }
        memset(buf, written[k] == bs ? pattern(k) : 0, bs);
        if (memcmp(buf, back, bs))
            wrong++;
    }
    KEXPECT_EQ(wrong, 0);
    filp_close(p, nullptr);
    fs_settle();
    KEXPECT_EQ(sys_umount(kDir, 0), 0);

    // Room again for the next case.
    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", 0, (void*)options), 0);
    KEXPECT_EQ(sys_unlink(kFile), 0);
    KEXPECT_EQ(sys_unlink(kFiller), 0);
    fs_settle();
    KEXPECT_EQ(sys_umount(kDir, 0), 0);
}

// A write past the end of file refused for room, on a full volume, beside
// a preallocation whose size was kept: the refusal gives back only what
// the write had taken, and the preallocation stays, mounted again too.
// Before, the cut of the failed write freed every block past the size.
void failed_write_case(ktest_ctx* __ktest, const char* options, int bs)
{
    kernel_ds_guard ds;
    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", 0, (void*)options), 0);
    file* p = filp_open(kFile, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KASSERT_FALSE(IS_ERR(p));
    KEXPECT_EQ(do_fallocate(p, FALLOC_FL_KEEP_SIZE, 0, 16 * bs), 0);
    const int p_synced = vfs_fsync(p, 0);
    KEXPECT_EQ(p_synced, 0);
    fill_up(__ktest, bs, true);
    static char buf[4096];
    memset(buf, 0x5a, bs);
    // The filler's tree may want a block for one more extent: a file
    // of its own takes what is left.
    file* sp = filp_open(kSpare, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KASSERT_FALSE(IS_ERR(sp));
    for (loff_t at = 0; write_at(sp, buf, bs, at) == bs; at += bs) {
    }
    const int sp_synced = vfs_fsync(sp, 0);
    KEXPECT_EQ(sp_synced, 0);
    filp_close(sp, nullptr);
    const blkcnt_t blocks_before = p->f_inode->i_blocks;
    const long free_before = free_blocks(p);
    KEXPECT_EQ(write_at(p, buf, bs, 32 * bs), -ENOSPC);
    KEXPECT_EQ(i_size_read(p->f_inode), 0);
    KEXPECT_EQ(p->f_inode->i_blocks, blocks_before);
    const int p_synced2 = vfs_fsync(p, 0);
    KEXPECT_EQ(p_synced2, 0);
    KEXPECT_EQ(free_blocks(p), free_before);
    filp_close(p, nullptr);
    fs_settle();
    KASSERT_EQ(sys_umount(kDir, 0), 0);

    KASSERT_EQ(sys_mount(kDev, kDir, "ext4", 0, (void*)options), 0);
    p = filp_open(kFile, O_RDWR, 0);
    KASSERT_FALSE(IS_ERR(p));
    KEXPECT_EQ(p->f_inode->i_blocks, blocks_before);
    filp_close(p, nullptr);
    KEXPECT_EQ(sys_unlink(kFile), 0);
    KEXPECT_EQ(sys_unlink(kFiller), 0);
    KEXPECT_EQ(sys_unlink(kSpare), 0);
    fs_settle();
    KEXPECT_EQ(sys_umount(kDir, 0), 0);
}

}  // namespace

KTEST_STAGE(KTEST_LATE, ext4_prealloc_full, writes_kept_or_refused)
{
    static const struct {
        const char* image;
        int bs;
        bool journal;
        sector_t sectors;
    } volumes[] = {{"/images/pfull1k.img", 1024, true, 8192},
                   {"/images/pfull4k.img", 4096, true, 16384},
                   {"/images/pfull1k-nj.img", 1024, false, 8192}};
    static const char* const journal_modes[] = {"", "data=writeback", "data=journal", "nodelalloc",
                                                "dioread_nolock"};
    static const char* const no_journal_modes[] = {"", "nodelalloc"};
    static const struct {
        layout lay;
        const char* name;
    } layouts[] = {{layout::keep_size, "one range past the end"}, {layout::inside, "one range inside the size"}};
    for (const auto& v : volumes) {
        ext4_ram_volume vol;
        KASSERT_EQ(vol.make(v.image, v.sectors, "kte4pfull", kDev, kDir), 0);
        const char* const* modes = v.journal ? journal_modes : no_journal_modes;
        const int nr_modes = v.journal ? 5 : 2;
        for (int m = 0; m < nr_modes; m++) {
            // Unlocked direct reads need blocks of the page's size.
            if (!strcmp(modes[m], "dioread_nolock") && v.bs != PAGE_SIZE)
                continue;
            printk(KERN_INFO "ext4_prealloc_full: %s, \"%s\", a refused write beside a kept-size range\n", v.image,
                   modes[m]);
            failed_write_case(__ktest, modes[m], v.bs);
            for (const auto& l : layouts) {
                for (bool full_at_write : {false, true}) {
                    // Inside the size the zeroing needs no room either way.
                    if (full_at_write && l.lay == layout::inside)
                        continue;
                    printk(KERN_INFO "ext4_prealloc_full: %s, \"%s\", %s, %s\n", v.image, modes[m], l.name,
                           full_at_write ? "full at the writes" : "full at their write-out");
                    prealloc_case(__ktest, modes[m], v.bs, l.lay, full_at_write);
                }
            }
        }
    }
}
