// The page flags: bits 0-20 of a page record's flags word, and their test
// and change helpers.  Bits 24-31 hold the zone and section of the frame.
#pragma once

#include <drelm/bitops.h>
#include <asm/barrier.h>
#include <drelm/mm_types.h>

enum pageflags {
    PG_locked = 0,
    PG_error = 1,
    PG_referenced = 2,
    PG_uptodate = 3,
    PG_dirty = 4,
    PG_lru = 5,
    PG_active = 6,
    PG_slab = 7,
    PG_owner_priv_1 = 8,
    PG_arch_1 = 9,
    PG_reserved = 10,
    PG_private = 11,
    PG_private_2 = 12,
    PG_writeback = 13,
    PG_compound = 14,
    PG_swapcache = 15,
    PG_mappedtodisk = 16,
    PG_reclaim = 17,
    PG_swapbacked = 18,
    PG_unevictable = 19,
    PG_mlocked = 20,
    NR_PAGEFLAGS = 21,

    // Second meanings of some bits.
    PG_checked = PG_owner_priv_1,  // filesystems' own use
    PG_fscache = PG_private_2,
    PG_pinned = PG_owner_priv_1,
    PG_head = PG_compound,
    PG_tail = PG_reclaim,          // together with PG_compound
    PG_pfmemalloc = PG_active,     // slab pages taken from the emergency reserves
};

// Pages being freed must have none of these set (bits 0, 5, 6, 7, 10, 11, 12,
// 13, 15, 19, 20); pages leaving the free lists must have no flag at all.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 0x18bce1;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = 0x1fffff;
constexpr unsigned long PAGE_FLAGS_MASK = (1ul << NR_PAGEFLAGS) - 1;
constexpr unsigned long PG_head_tail_mask = (1ul << PG_compound) | (1ul << PG_reclaim);

#define __PAGEFLAG_TEST(uname, lname)                                         \
    static inline bool Page##uname(const page* p) { return test_bit(PG_##lname, &p->flags); }
#define __PAGEFLAG_SET(uname, lname)                                          \
    static inline void SetPage##uname(page* p) { set_bit(PG_##lname, &p->flags); }      \
    static inline void __SetPage##uname(page* p) { __set_bit(PG_##lname, &p->flags); }
#define __PAGEFLAG_CLEAR(uname, lname)                                        \
    static inline void ClearPage##uname(page* p) { clear_bit(PG_##lname, &p->flags); }  \
    static inline void __ClearPage##uname(page* p) { __clear_bit(PG_##lname, &p->flags); }
#define __PAGEFLAG_TESTSET(uname, lname)                                      \
    static inline bool TestSetPage##uname(page* p) { return test_and_set_bit(PG_##lname, &p->flags); } \
    static inline bool TestClearPage##uname(page* p) { return test_and_clear_bit(PG_##lname, &p->flags); }
#define PAGEFLAG(uname, lname)                                                \
    __PAGEFLAG_TEST(uname, lname)                                             \
    __PAGEFLAG_SET(uname, lname)                                              \
    __PAGEFLAG_CLEAR(uname, lname)                                            \
    __PAGEFLAG_TESTSET(uname, lname)

PAGEFLAG(Locked, locked)
PAGEFLAG(Error, error)
PAGEFLAG(Referenced, referenced)
PAGEFLAG(Dirty, dirty)
PAGEFLAG(LRU, lru)
PAGEFLAG(Active, active)
PAGEFLAG(Slab, slab)
PAGEFLAG(OwnerPriv1, owner_priv_1)
PAGEFLAG(Checked, checked)
PAGEFLAG(Pinned, pinned)
PAGEFLAG(Arch1, arch_1)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Private, private)
PAGEFLAG(Private2, private_2)
PAGEFLAG(FsCache, fscache)
PAGEFLAG(Writeback, writeback)
PAGEFLAG(SwapCache, swapcache)
PAGEFLAG(MappedToDisk, mappedtodisk)
PAGEFLAG(Reclaim, reclaim)
PAGEFLAG(SwapBacked, swapbacked)
PAGEFLAG(Unevictable, unevictable)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(SlabPfmemalloc, pfmemalloc)

// Up-to-date: readers must see the page's contents once they see the flag.
static inline bool PageUptodate(const page* p)
{
    bool ret = test_bit(PG_uptodate, &p->flags);
    if (ret)
        smp_rmb();
    return ret;
}
static inline void SetPageUptodate(page* p)
{
    smp_wmb();
    set_bit(PG_uptodate, &p->flags);
}
static inline void __SetPageUptodate(page* p)
{
    smp_wmb();
    __set_bit(PG_uptodate, &p->flags);
}
static inline void ClearPageUptodate(page* p) { clear_bit(PG_uptodate, &p->flags); }

// Compound pages: the head has the compound bit alone, every tail page has
// both the compound and the reclaim bit.
static inline bool PageCompound(const page* p) { return p->flags & (1ul << PG_compound); }
static inline bool PageTail(const page* p)
{
    return (p->flags & PG_head_tail_mask) == PG_head_tail_mask;
}
static inline bool PageHead(const page* p)
{
    return (p->flags & PG_head_tail_mask) == (1ul << PG_compound);
}
static inline void __SetPageHead(page* p) { p->flags |= 1ul << PG_compound; }
static inline void __ClearPageHead(page* p) { p->flags &= ~(1ul << PG_compound); }
static inline void __SetPageTail(page* p) { p->flags |= PG_head_tail_mask; }
static inline void __ClearPageTail(page* p) { p->flags &= ~PG_head_tail_mask; }

// Anonymous pages carry their anon_vma in the mapping word with bit 0 set.
constexpr unsigned long PAGE_MAPPING_ANON = 1;
static inline bool PageAnon(const page* p)
{
    return ((unsigned long)p->mapping & PAGE_MAPPING_ANON) != 0;
}

static inline bool PageTransHuge(const page*) { return false; }
static inline bool PageHuge(const page*) { return false; }
static inline bool PageHighMem(const page*) { return false; }
