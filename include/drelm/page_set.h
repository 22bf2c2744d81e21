// Sets of page indices of one file, and the page-cache steps of writing a
// file's chosen pages to other blocks than those they were read from (the
// HFS+ and HFS commits, which write their trees into a second copy).
#pragma once
#include <drelm/buffer_head.h>
#include <drelm/fs.h>
#include <drelm/gfp.h>

extern "C" {

// A bit for each of the first `pages` pages; bits is null while empty.
struct page_set {
    unsigned long* bits;
    u32 pages;
};

int page_set_init(page_set* s, u32 pages, gfp_t gfp);
void page_set_release(page_set* s);
bool page_set_test(const page_set* s, u32 idx);
void page_set_add(page_set* s, u32 idx);
// The next index of the set from idx on, or s->pages.
u32 page_set_next(const page_set* s, u32 idx);
// Adds every page below s->pages that mapping holds dirty.
void page_set_add_dirty(page_set* s, address_space* mapping);

// Each page of s in the cache, read through the file's present blocks if
// it was not, and dirty: a dirty page stays until it is written.
int mapping_dirty_pages(address_space* mapping, const page_set* s);
// Every buffer of the file's cached pages unmapped, so that each page is
// mapped through the file's present blocks when it is next written; the
// pages of s whole and dirty, to be written.
void mapping_unmap_pages(address_space* mapping, const page_set* s);
// Every dirty buffer of the file's dirty pages inside its size mapped to
// the block the file has there (get_block without creating), so that
// writing them needs no look-up: a commit that writes a tree file while
// it holds the tree of overflow extents could not search that.
int mapping_map_dirty_pages(address_space* mapping, get_block_t* get_block);

}  // extern "C"

// A page set given back when it leaves scope.
class [[nodiscard]] page_set_scope {
public:
    page_set_scope() = default;
    ~page_set_scope() { page_set_release(&set_); }
    page_set_scope(const page_set_scope&) = delete;
    page_set_scope& operator=(const page_set_scope&) = delete;
    page_set* get() { return &set_; }
    page_set* operator->() { return &set_; }

private:
    page_set set_ = {};
};
