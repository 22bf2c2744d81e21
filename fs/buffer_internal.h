// What the buffer-cache files share among themselves.
#pragma once

#include <drelm/buffer_head.h>
#include <drelm/bug.h>

extern "C" {
// The buffer of a device block in the device's page cache, without the
// per-CPU lookaside; referenced, or null.
buffer_head* __find_get_block_slow(block_device* bdev, sector_t block);
// Takes a buffer off its inode's associated list; the caller holds the
// buffer mapping's private lock.
void __remove_assoc_queue(buffer_head* bh);
}

// Attaches a ring of buffers to a page, which keeps a reference for them.
static inline void attach_page_buffers(page* pg, buffer_head* head)
{
    page_cache_get(pg);
    SetPagePrivate(pg);
    set_page_private(pg, (unsigned long)head);
}

static inline void __clear_page_buffers(page* pg)
{
    ClearPagePrivate(pg);
    set_page_private(pg, 0);
    page_cache_release(pg);
}

static inline void mark_buffer_async_read(buffer_head* bh)
{
    bh->b_end_io = end_buffer_async_read;
    set_buffer_async_read(bh);
}

static inline void mark_buffer_async_write_endio(buffer_head* bh, bh_end_io_t* handler)
{
    bh->b_end_io = handler;
    set_buffer_async_write(bh);
}

// The buffers of a locked page, created with the inode's block size and
// the given state bits when it has none.
static inline buffer_head* create_page_buffers(page* pg, inode* i, unsigned long b_state)
{
    BUG_ON(!PageLocked(pg));
    if (!page_has_buffers(pg))
        create_empty_buffers(pg, 1ul << i->i_blkbits, b_state);
    return page_buffers(pg);
}
