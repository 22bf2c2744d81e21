// A memory balloon's pages: the pages a balloon driver has taken from the
// system, on a private list, so that the driver only asks for one page
// more or one page back.
#pragma once

#include <drelm/list.h>
#include <drelm/spinlock.h>

extern "C" {
struct address_space;
struct page;

struct balloon_info {
    void* balloon_device;  // the driver's own record, kept unchanged
    unsigned long isolated_pages;  // taken off by migration: always 0 here
    address_space* mapping;
    spinlock_t pages_lock;  // guards pages
    list_head pages;  // linked through each page's lru
};

// The record, or an error pointer (-ENOMEM).
balloon_info* balloon_devinfo_alloc(void* balloon_dev_descriptor);
page* balloon_page_enqueue(balloon_info* b_dev_info);
page* balloon_page_dequeue(balloon_info* b_dev_info);
}
