// The HFS+ allocation bitmap's deferred frees inside the kernel, over a
// bitmap file of one page with nothing behind it but the page cache.
#include <drelm/backing-dev.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/ktest.h>
#include <drelm/pagemap.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include "../../../fs/hfsplus/hfsplus_fs.h"

namespace {

// Every block of the volume marked used.
int full_readpage(file*, page* pg)
{
    memset(page_address(pg), 0xff, PAGE_SIZE);
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
}

const address_space_operations full_aops = {
    .readpage = full_readpage,
};

bool block_used(address_space* mapping, u32 b)
{
    page* pg = read_mapping_page(mapping, 0, nullptr);
    if (IS_ERR(pg))
        return false;
    bool used = static_cast<const u8*>(page_address(pg))[b / 8] & (0x80 >> (b % 8));
    page_cache_release(pg);
    return used;
}

// A run freed when no memory can be had for the list of runs waiting for
// the commit stays marked used, and the call says so: the trees on the
// disk may still name it.
KTEST_STAGE(KTEST_LATE, hfsplus_bitmap, free_without_memory_keeps_the_run)
{
    auto* ino = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
    KASSERT_NE(ino, nullptr);
    inode& alloc = *ino;
    alloc.i_mapping = &alloc.i_data;
    address_space_init_once(&alloc.i_data);
    alloc.i_data.a_host = &alloc;
    alloc.i_data.a_ops = &full_aops;
    alloc.i_data.a_bdi = &default_backing_dev_info;
    alloc.i_data.a_flags = GFP_KERNEL;
    alloc.i_size = PAGE_SIZE;

    static super_block sb;
    static hfsplus_volume vol;
    sb.s_fs_info = &vol;
    sb.s_flags = MS_RDONLY;  // no commit queued
    mutex_init(&vol.alloc_mutex);
    vol.alloc_file = &alloc;
    vol.total_blocks = 1024;

    slab_fail_next("size-512", 1);
    int err = hfsplus_block_free(&sb, 100, 8);
    slab_fail_next(nullptr, 0);
    KEXPECT_EQ(err, -ENOMEM);
    for (u32 b = 100; b < 108; b++)
        KEXPECT_TRUE(block_used(&alloc.i_data, b));
    KEXPECT_EQ(vol.free_blocks, 0u);
    KEXPECT_EQ(vol.pending_count, 0u);
    // With memory the run waits for the commit, still marked used.
    KEXPECT_EQ(hfsplus_block_free(&sb, 100, 8), 0);
    KEXPECT_EQ(vol.pending_count, 1u);
    KEXPECT_EQ(vol.pending_blocks, 8u);
    KEXPECT_TRUE(block_used(&alloc.i_data, 100));
    kfree(vol.pending_frees);
    truncate_inode_pages(&alloc.i_data, 0);
    kfree(ino);
}

}  // namespace
