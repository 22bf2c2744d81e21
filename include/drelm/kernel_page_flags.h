// Bits of a /proc/kpageflags word.  User space reads them, so their
// numbers never change.
#pragma once

#include <drelm/types.h>

enum kpageflag_bit {
    KPF_LOCKED = 0,
    KPF_ERROR = 1,
    KPF_REFERENCED = 2,
    KPF_UPTODATE = 3,
    KPF_DIRTY = 4,
    KPF_LRU = 5,
    KPF_ACTIVE = 6,
    KPF_SLAB = 7,
    KPF_WRITEBACK = 8,
    KPF_RECLAIM = 9,
    KPF_BUDDY = 10,
    KPF_MMAP = 11,
    KPF_ANON = 12,
    KPF_SWAPCACHE = 13,
    KPF_SWAPBACKED = 14,
    KPF_COMPOUND_HEAD = 15,
    KPF_COMPOUND_TAIL = 16,
    KPF_UNEVICTABLE = 18,
    KPF_NOPAGE = 20,
    KPF_RESERVED = 32,
    KPF_MLOCKED = 33,
    KPF_MAPPEDTODISK = 34,
    KPF_PRIVATE = 35,
    KPF_PRIVATE_2 = 36,
    KPF_OWNER_PRIVATE = 37,
    KPF_ARCH = 38,
};

extern "C" {
struct page;
// The word of a page (none: a frame without a page record).
u64 stable_page_flags(const page* p);
}
