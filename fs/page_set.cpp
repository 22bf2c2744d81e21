// Page sets and the page-cache steps of writing chosen pages of a file to
// blocks other than those they came from (see <drelm/page_set.h>).
#include <drelm/page_set.h>
#include <drelm/bitmap.h>
#include <drelm/buffer_head.h>
#include <drelm/err.h>
#include <drelm/pagemap.h>
#include <drelm/pagevec.h>
#include <drelm/slab.h>
#include <drelm/writeback.h>

extern "C" {

int page_set_init(page_set* s, u32 pages, gfp_t gfp)
{
    s->bits = nullptr;
    s->pages = pages;
    if (!pages)
        return 0;
    s->bits = static_cast<unsigned long*>(kzalloc(BITS_TO_LONGS(pages) * sizeof(long), gfp));
    if (!s->bits) {
        s->pages = 0;
        return -ENOMEM;
    }
    return 0;
}

void page_set_release(page_set* s)
{
    kfree(s->bits);
    s->bits = nullptr;
    s->pages = 0;
}

bool page_set_test(const page_set* s, u32 idx) { return idx < s->pages && test_bit(idx, s->bits); }

void page_set_add(page_set* s, u32 idx)
{
    if (idx < s->pages)
        __set_bit(idx, s->bits);
}

u32 page_set_next(const page_set* s, u32 idx)
{
    return idx < s->pages ? (u32)find_next_bit(s->bits, s->pages, idx) : s->pages;
}

void page_set_add_dirty(page_set* s, address_space* mapping)
{
    pgoff_t index = 0;
    pagevec pvec;
    pagevec_init(&pvec, 0);
    while (index < s->pages) {
        unsigned n = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY, PAGEVEC_SIZE);
        if (!n)
            break;
        for (unsigned k = 0; k < n; k++)
            page_set_add(s, (u32)pvec.pages[k]->index);
        pagevec_release(&pvec);
    }
}

int mapping_dirty_pages(address_space* mapping, const page_set* s)
{
    for (u32 idx = page_set_next(s, 0); idx < s->pages; idx = page_set_next(s, idx + 1)) {
        page* pg = read_mapping_page(mapping, idx, nullptr);
        if (IS_ERR(pg))
            return (int)PTR_ERR(pg);
        set_page_dirty(pg);
        page_cache_release(pg);
    }
    return 0;
}

void mapping_unmap_pages(address_space* mapping, const page_set* s)
{
    pgoff_t index = 0;
    pagevec pvec;
    pagevec_init(&pvec, 0);
    while (unsigned n = pagevec_lookup(&pvec, mapping, index, PAGEVEC_SIZE)) {
        for (unsigned k = 0; k < n; k++) {
            page* pg = pvec.pages[k];
            index = pg->index + 1;
            bool write = page_set_test(s, (u32)pg->index);
            lock_page(pg);
            if (page_has_buffers(pg)) {
                buffer_head* head = page_buffers(pg);
                buffer_head* bh = head;
                do {
                    clear_buffer_mapped(bh);
                    if (write)
                        set_buffer_dirty(bh);
                    bh = bh->b_this_page;
                } while (bh != head);
            }
            if (write)
                set_page_dirty(pg);
            unlock_page(pg);
        }
        pagevec_release(&pvec);
    }
}

int mapping_map_dirty_pages(address_space* mapping, get_block_t* get_block)
{
    inode* ino = mapping->a_host;
    unsigned bbits = ino->i_blkbits;
    loff_t size = i_size_read(ino);
    if (!size)
        return 0;
    sector_t last = (sector_t)((size - 1) >> bbits);
    pgoff_t index = 0;
    pagevec pvec;
    pagevec_init(&pvec, 0);
    int err = 0;
    while (!err) {
        unsigned n = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY, PAGEVEC_SIZE);
        if (!n)
            break;
        for (unsigned k = 0; k < n && !err; k++) {
            page* pg = pvec.pages[k];
            lock_page(pg);
            // The write-out creates the buffers of a page without any
            // dirty, as here.
            if (pg->mapping == mapping && PageDirty(pg)) {
                if (!page_has_buffers(pg))
                    create_empty_buffers(pg, 1ul << bbits, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
                buffer_head* head = page_buffers(pg);
                buffer_head* bh = head;
                sector_t block = (sector_t)pg->index << (PAGE_SHIFT - bbits);
                do {
                    if (block <= last && !buffer_mapped(bh) && buffer_dirty(bh))
                        err = get_block(ino, block, bh, 0);
                    bh = bh->b_this_page;
                    block++;
                } while (!err && bh != head);
            }
            unlock_page(pg);
        }
        pagevec_release(&pvec);
    }
    return err;
}

}  // extern "C"
