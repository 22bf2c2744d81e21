// The page cache seen through a mapping built by hand (readahead windows and
// marks, dirtying, writeback and truncation) and through tmpfs (mount options, lookups by mode and the
// accounting of allocated pages).
#include <drelm/ktest.h>
#include <drelm/backing-dev.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/mount.h>
#include <drelm/pagemap.h>
#include <drelm/radix-tree.h>
#include <drelm/sched.h>
#include <drelm/shmem_fs.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/vmstat.h>
#include <drelm/writeback.h>
#include <drelm/file.h>

namespace {

int reads;

int fake_readpage(file*, page* pg)
{
    reads++;
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
}

const address_space_operations fake_aops = {
    .readpage = fake_readpage,
};

int writes;

// Writes a page at once: the writeback state starts and ends here.
int fake_writepage(page* pg, writeback_control*)
{
    writes++;
    test_set_page_writeback(pg);
    unlock_page(pg);
    end_page_writeback(pg);
    return 0;
}

const address_space_operations writing_aops = {
    .writepage = fake_writepage,
    .readpage = fake_readpage,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

unsigned long dirty_pages_now()
{
    unsigned long n = 0;
    zone* z;
    for_each_zone(z)
        n += zone_page_state_snapshot(z, NR_DIRTY);
    return n;
}

// A file of `pages` pages with nothing behind it but a page-cache tree.
struct [[nodiscard]] fake_file {
    inode* ino;
    address_space* mapping;
    explicit fake_file(unsigned long pages, const address_space_operations* aops = &fake_aops)
    {
        ino = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
        if (!ino)
            return;
        mapping = &ino->i_data;
        ino->i_mapping = mapping;
        ino->i_size = (loff_t)pages << PAGE_SHIFT;
        address_space_init_once(mapping);
        mapping->a_host = ino;
        mapping->a_ops = aops;
        mapping->a_bdi = &default_backing_dev_info;
        mapping->a_flags = GFP_KERNEL;
    }
    ~fake_file()
    {
        if (!ino)
            return;
        truncate_inode_pages(mapping, 0);
        kfree(ino);
    }
    bool cached(pgoff_t index)
    {
        page* pg = find_get_page(mapping, index);
        if (pg)
            page_cache_release(pg);
        return pg != nullptr;
    }
    bool marked(pgoff_t index)
    {
        page* pg = find_get_page(mapping, index);
        bool m = pg && PageReadahead(pg);
        if (pg)
            page_cache_release(pg);
        return m;
    }
};

file_ra_state fresh_ra(unsigned max)
{
    file_ra_state ra = {};
    ra.ra_pages = max;
    ra.prev_pos = -1;
    return ra;
}

}  // namespace

KTEST_STAGE(KTEST_LATE, readahead, sequential_windows)
{
    fake_file f(100);
    KASSERT_TRUE(f.ino != nullptr);
    file_ra_state ra = fresh_ra(32);

    // First read of page 0: four pages, the mark on page 1.
    page_cache_sync_readahead(f.mapping, &ra, nullptr, 0, 1);
    KEXPECT_EQ(ra.start, 0UL);
    KEXPECT_EQ(ra.size, 4u);
    KEXPECT_EQ(ra.async_size, 3u);
    for (pgoff_t i = 0; i < 4; i++)
        KEXPECT_TRUE(f.cached(i));
    KEXPECT_FALSE(f.cached(4));
    KEXPECT_TRUE(f.marked(1));
    KEXPECT_FALSE(f.marked(0));

    // Reaching the mark starts the next window, doubled, all asynchronous.
    page* pg = find_get_page(f.mapping, 1);
    KASSERT_TRUE(pg != nullptr);
    page_cache_async_readahead(f.mapping, &ra, nullptr, pg, 1, 1);
    KEXPECT_FALSE(PageReadahead(pg));
    page_cache_release(pg);
    KEXPECT_EQ(ra.start, 4UL);
    KEXPECT_EQ(ra.size, 8u);
    KEXPECT_EQ(ra.async_size, 8u);
    for (pgoff_t i = 4; i < 12; i++)
        KEXPECT_TRUE(f.cached(i));
    KEXPECT_FALSE(f.cached(12));
    KEXPECT_TRUE(f.marked(4));
}

KTEST_STAGE(KTEST_LATE, writeback, dirty_pages_counted_written_and_truncated)
{
    fake_file f(8, &writing_aops);
    KASSERT_TRUE(f.ino != nullptr);
    writes = 0;
    unsigned long before = dirty_pages_now();
    for (pgoff_t i = 0; i < 4; i++) {
        page* pg = grab_cache_page(f.mapping, i);
        KASSERT_TRUE(pg != nullptr);
        SetPageUptodate(pg);
        KEXPECT_EQ(set_page_dirty(pg), 1);
        // A second dirtying changes nothing.
        KEXPECT_EQ(set_page_dirty(pg), 0);
        unlock_page(pg);
        page_cache_release(pg);
    }
    KEXPECT_EQ(dirty_pages_now(), before + 4);
    KEXPECT_TRUE(mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
    KEXPECT_TRUE(f.ino->i_state & I_DIRTY_PAGES);

    KEXPECT_EQ(filemap_fdatawrite(f.mapping), 0);
    KEXPECT_EQ(writes, 4);
    KEXPECT_EQ(dirty_pages_now(), before);
    KEXPECT_FALSE(mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
    KEXPECT_FALSE(mapping_tagged(f.mapping, PAGECACHE_TAG_WRITEBACK));
    // Clean pages are not written again.
    KEXPECT_EQ(filemap_fdatawrite(f.mapping), 0);
    KEXPECT_EQ(writes, 4);

    // Truncation drops a dirty page from the count without writing it.
    page* pg = find_lock_page(f.mapping, 2);
    KASSERT_TRUE(pg != nullptr);
    set_page_dirty(pg);
    unlock_page(pg);
    page_cache_release(pg);
    KEXPECT_EQ(dirty_pages_now(), before + 1);
    truncate_inode_pages(f.mapping, 2 << PAGE_SHIFT);
    KEXPECT_EQ(dirty_pages_now(), before);
    KEXPECT_EQ(writes, 4);
    KEXPECT_TRUE(f.cached(1));
    KEXPECT_FALSE(f.cached(2));
    KEXPECT_FALSE(f.cached(3));
    KEXPECT_EQ(f.mapping->a_nrpages, 2UL);
}

KTEST_STAGE(KTEST_LATE, readahead, large_and_random_requests)
{
    fake_file f(1000);
    KASSERT_TRUE(f.ino != nullptr);

    // A request above the maximum starts a window of exactly the maximum;
    // being all asynchronous it would hit its own mark at once, so the next
    // window joins it.
    file_ra_state ra = fresh_ra(32);
    page_cache_sync_readahead(f.mapping, &ra, nullptr, 100, 64);
    KEXPECT_EQ(ra.start, 100UL);
    KEXPECT_EQ(ra.size, 64u);
    KEXPECT_EQ(ra.async_size, 32u);
    KEXPECT_TRUE(f.marked(132));
    KEXPECT_TRUE(f.cached(163));
    KEXPECT_FALSE(f.cached(164));

    // A random read with nothing cached below reads just what was asked
    // and leaves the state alone.
    file_ra_state before = ra;
    before.prev_pos = ra.prev_pos = 0;
    reads = 0;
    page_cache_sync_readahead(f.mapping, &ra, nullptr, 500, 2);
    KEXPECT_EQ(reads, 2);
    KEXPECT_TRUE(f.cached(500) && f.cached(501));
    KEXPECT_FALSE(f.cached(502));
    KEXPECT_EQ(ra.start, before.start);
    KEXPECT_EQ(ra.size, before.size);
    KEXPECT_EQ(ra.async_size, before.async_size);

    // Nothing beyond the end of the file is read.
    ra = fresh_ra(32);
    page_cache_sync_readahead(f.mapping, &ra, nullptr, 996, 8);
    KEXPECT_TRUE(f.cached(999));
    KEXPECT_FALSE(f.cached(1000));

    // A device without readahead reads nothing ahead.
    ra = fresh_ra(0);
    reads = 0;
    page_cache_sync_readahead(f.mapping, &ra, nullptr, 700, 4);
    KEXPECT_EQ(reads, 0);
}

namespace {

struct option_case {
    const char* options;
    bool accepted;
    unsigned long block_limit;  // ~0: half the RAM
    unsigned long inode_limit;  // ~0: half the RAM
    unsigned mode;
    unsigned uid;
};

const option_case option_cases[] = {
    {"size=1m", true, 256, ~0UL, 01777, 0},
    {"size=100", true, 1, ~0UL, 01777, 0},
    {"size=4096,nr_inodes=10", true, 1, 10, 01777, 0},
    {"size=0", true, 0, ~0UL, 01777, 0},
    {"nr_blocks=2k", true, 2048, ~0UL, 01777, 0},
    {"mode=1777,uid=0x3e8", true, ~0UL, ~0UL, 01777, 1000},
    {"mode=700,uid=010", true, ~0UL, ~0UL, 0700, 8},
    {"size=10x", false, 0, 0, 0, 0},
    {"uid=-1", false, 0, 0, 0, 0},
    {"mpol=default", false, 0, 0, 0, 0},
    {"foo=1", false, 0, 0, 0, 0},
    {"size", false, 0, 0, 0, 0},
};

}  // namespace

KTEST_STAGE(KTEST_LATE, tmpfs, mount_options)
{
    file_system_type* type = get_fs_type("tmpfs");
    KASSERT_TRUE(type != nullptr);
    const unsigned long half = totalram_pages / 2;

    for (const option_case& c : option_cases) {
        char opts[64];
        strlcpy(opts, c.options, sizeof(opts));
        vfsmount* mnt = vfs_kern_mount(type, 0, "tmpfs", opts);
        if (!c.accepted) {
            KEXPECT_TRUE(IS_ERR(mnt));
            if (IS_ERR(mnt))
                KEXPECT_EQ(PTR_ERR(mnt), -EINVAL);
            else
                kern_unmount(mnt);
            continue;
        }
        if (!KEXPECT_FALSE(IS_ERR(mnt)))
            continue;
        shmem_sb_info* sbi = SHMEM_SB(mnt->mnt_sb);
        KEXPECT_EQ(sbi->block_limit, c.block_limit == ~0UL ? half : c.block_limit);
        KEXPECT_EQ(sbi->inode_limit, c.inode_limit == ~0UL ? half : c.inode_limit);
        KEXPECT_EQ((unsigned)(mnt->mnt_root->d_inode->i_mode & 07777), c.mode);
        KEXPECT_EQ(mnt->mnt_root->d_inode->i_uid, c.uid);
        kern_unmount(mnt);
    }
    put_filesystem(type);
}

KTEST_STAGE(KTEST_LATE, tmpfs, lookup_modes_and_accounting)
{
    file* f = shmem_file_setup("ktest", 3 * PAGE_SIZE, 0);
    KASSERT_FALSE(IS_ERR(f));
    inode* ino = file_inode(f);
    shmem_inode_info* info = SHMEM_I(ino);
    gfp_t gfp = mapping_gfp_mask(ino->i_mapping);
    page* pg = nullptr;

    // A hole read as such allocates nothing.
    KEXPECT_EQ(shmem_getpage_gfp(ino, 0, &pg, SGP_READ, gfp, nullptr), 0);
    KEXPECT_EQ(pg, nullptr);
    KEXPECT_EQ(info->alloced_pages, 0UL);

    // A cache lookup makes a zeroed, up-to-date page.
    KEXPECT_EQ(shmem_getpage_gfp(ino, 1, &pg, SGP_CACHE, gfp, nullptr), 0);
    KASSERT_TRUE(pg != nullptr);
    KEXPECT_TRUE(PageUptodate(pg));
    KEXPECT_TRUE(PageLocked(pg));
    char zeros[64] = {};
    KEXPECT_MEMEQ(page_address(pg), zeros, sizeof(zeros));
    unlock_page(pg);
    page_cache_release(pg);
    KEXPECT_EQ(info->alloced_pages, 1UL);
    KEXPECT_EQ(ino->i_blocks, (blkcnt_t)8);

    // Beyond the end only writers may look.
    KEXPECT_EQ(shmem_getpage_gfp(ino, 3, &pg, SGP_CACHE, gfp, nullptr), -EINVAL);
    KEXPECT_EQ(shmem_getpage_gfp(ino, 3, &pg, SGP_WRITE, gfp, nullptr), 0);
    KASSERT_TRUE(pg != nullptr);
    KEXPECT_FALSE(PageUptodate(pg));
    unlock_page(pg);
    page_cache_release(pg);
    KEXPECT_EQ(info->alloced_pages, 2UL);
    KEXPECT_EQ(shmem_getpage_gfp(ino, 0x80000000UL, &pg, SGP_WRITE, gfp, nullptr), -EFBIG);

    // Truncation gives every page back.
    shmem_truncate_range(ino, 0, (loff_t)-1);
    KEXPECT_EQ(info->alloced_pages, 0UL);
    KEXPECT_EQ(ino->i_blocks, (blkcnt_t)0);
    KEXPECT_EQ(ino->i_mapping->a_nrpages, 0UL);
    fput(f);
}

// A preallocation interrupted before its first page takes back nothing: the
// pages an earlier one made stay allocated.
KTEST_STAGE(KTEST_LATE, tmpfs, interrupted_fallocate_keeps_earlier_pages)
{
    file* f = shmem_file_setup("ktfalloc", 0, 0);
    KASSERT_FALSE(IS_ERR(f));
    inode* ino = file_inode(f);
    KEXPECT_EQ(f->f_op->fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 2 * PAGE_SIZE), 0);
    KEXPECT_EQ(ino->i_mapping->a_nrpages, 2UL);
    KEXPECT_EQ(ino->i_size, (loff_t)0);

    struct {
        loff_t offset;
        loff_t len;
    } const cases[] = {{0, PAGE_SIZE}, {PAGE_SIZE, 3 * PAGE_SIZE}};
    for (const auto& c : cases) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        long r = f->f_op->fallocate(f, FALLOC_FL_KEEP_SIZE, c.offset, c.len);
        recalc_sigpending();
        KEXPECT_EQ(r, (long)-EINTR);
        KEXPECT_EQ(ino->i_mapping->a_nrpages, 2UL);
        KEXPECT_EQ(SHMEM_I(ino)->alloced_pages, 2UL);
    }
    fput(f);
}
