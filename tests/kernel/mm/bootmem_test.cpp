// The boot bitmap allocator on records of its own: marking by address,
// exclusive reservations, shared-page and aligned allocations, and the
// hand-over of a record to the page allocator.  Each record covers frames
// taken from the real boot allocator (for the hand-over, from the page
// allocator) and is kept off the global list.
#include <drelm/ktest.h>
#include <drelm/bootmem.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/mm.h>
#include <drelm/vmstat.h>

#include "mm_test.h"

namespace {

// A record over `frames` fresh frames (aligned to align_frames) with its
// bitmap in the last one; every frame starts reserved.
class bootmem_sandbox {
public:
    bootmem_sandbox(unsigned long frames, unsigned long align_frames)
        : bootmem_sandbox(frames, __alloc_bootmem(frames << PAGE_SHIFT, align_frames << PAGE_SHIFT, 0))
    {
    }
    // Over frames the caller provides, starting at buf.
    bootmem_sandbox(unsigned long frames, void* buf)
    {
        base = __pa(buf) >> PAGE_SHIFT;
        node.boot_data = &rec;
        map_bytes = init_bootmem_node(&node, base + frames - 1, base, base + frames);
        list_del(&rec.link);
    }
    bool reserved(unsigned long frame) const { return test_bit(frame, rec.bitmap); }
    unsigned long addr(unsigned long offset) const { return PFN_PHYS(base) + offset; }

    struct pgdat node = {};
    bootmem_node rec = {};
    unsigned long base;
    unsigned long map_bytes;
};

}  // namespace

KTEST(bootmem, map_sizes)
{
    static const struct {
        unsigned long pages, bytes_pages;
    } cases[] = {{1, 1}, {32768, 1}, {32769, 2}, {0x30000, 6}};
    for (const auto& c : cases)
        KEXPECT_EQ(bootmem_bootmap_pages(c.pages), c.bytes_pages);
}

KTEST(bootmem, marking_rounds_inward_and_outward)
{
    bootmem_sandbox sb(16, 1);
    KEXPECT_EQ(sb.map_bytes, 4ul);
    for (unsigned long f = 0; f < 16; f++)
        KEXPECT_TRUE(sb.reserved(f));

    // Freeing rounds inward: only frame 2 lies wholly inside.
    free_bootmem_node(&sb.node, sb.addr(0x1800), 0x2000);
    KEXPECT_TRUE(sb.reserved(1));
    KEXPECT_FALSE(sb.reserved(2));
    KEXPECT_TRUE(sb.reserved(3));

    // Reserving rounds outward: frames 1 to 3.
    free_bootmem_node(&sb.node, sb.addr(0x1000), 0x1000);
    free_bootmem_node(&sb.node, sb.addr(0x3000), 0x2000);
    KEXPECT_EQ(reserve_bootmem_node(&sb.node, sb.addr(0x1800), 0x2000, 0), 0);
    KEXPECT_FALSE(sb.reserved(0) && sb.reserved(4));
    KEXPECT_TRUE(sb.reserved(1) && sb.reserved(2) && sb.reserved(3));
    KEXPECT_FALSE(sb.reserved(4));
}

KTEST(bootmem, exclusive_reservation_undoes_itself)
{
    bootmem_sandbox sb(16, 1);
    free_bootmem_node(&sb.node, sb.addr(0), 8 * PAGE_SIZE);
    KEXPECT_EQ(reserve_bootmem_node(&sb.node, sb.addr(5 * PAGE_SIZE), PAGE_SIZE, 0), 0);
    // Frames 3 and 4 would be taken before meeting frame 5.
    KEXPECT_EQ(reserve_bootmem_node(&sb.node, sb.addr(3 * PAGE_SIZE), 3 * PAGE_SIZE,
                                    BOOTMEM_EXCLUSIVE),
               -EBUSY);
    KEXPECT_FALSE(sb.reserved(3));
    KEXPECT_FALSE(sb.reserved(4));
    KEXPECT_TRUE(sb.reserved(5));
    // A plain reservation over a reserved frame succeeds.
    KEXPECT_EQ(reserve_bootmem_node(&sb.node, sb.addr(3 * PAGE_SIZE), 3 * PAGE_SIZE, 0), 0);
    KEXPECT_TRUE(sb.reserved(3) && sb.reserved(4));
}

KTEST(bootmem, allocations_share_pages_and_align)
{
    bootmem_sandbox sb(64, 32);
    free_bootmem_node(&sb.node, sb.addr(0), 63 * PAGE_SIZE);

    char* a = (char*)___alloc_bootmem_node_nopanic(&sb.node, 100, 32, 0, 0);
    char* b = (char*)___alloc_bootmem_node_nopanic(&sb.node, 100, 32, 0, 0);
    KASSERT_TRUE(a && b);
    KEXPECT_EQ(__pa(a), sb.addr(0));
    // The second block continues in the page of the first, at byte 128.
    KEXPECT_EQ(b - a, 128);
    KEXPECT_TRUE(sb.reserved(0));
    KEXPECT_FALSE(sb.reserved(1));

    // A page-sized block shares too, and reaches into the next frame.
    char* c = (char*)___alloc_bootmem_node_nopanic(&sb.node, PAGE_SIZE, 32, 0, 0);
    KEXPECT_EQ(__pa(c), sb.addr(256));
    KEXPECT_TRUE(sb.reserved(1));
    KEXPECT_FALSE(sb.reserved(2));

    // Alignment is of the absolute frame number.
    char* d = (char*)___alloc_bootmem_node_nopanic(&sb.node, 8192, 8192, 0, 0);
    KASSERT_TRUE(d);
    KEXPECT_EQ((__pa(d) >> PAGE_SHIFT) % 2, 0ul);
    KEXPECT_TRUE(sb.reserved((__pa(d) >> PAGE_SHIFT) - sb.base + 1));

    // Blocks come back zero-filled.
    bool zero = true;
    for (int i = 0; i < 8192; i++)
        zero &= d[i] == 0;
    KEXPECT_TRUE(zero);

    // A goal inside the record is honoured.
    char* e = (char*)___alloc_bootmem_node_nopanic(&sb.node, PAGE_SIZE, PAGE_SIZE,
                                                   sb.addr(40 * PAGE_SIZE), 0);
    KEXPECT_EQ(__pa(e), sb.addr(40 * PAGE_SIZE));
}

// After start-up, so that the frames come from the page allocator and go
// back to it, leaving the system's figures as they were.
KTEST_STAGE(KTEST_CORE, bootmem, hand_over_in_blocks_of_32)
{
    // 100 frames from a multiple of 32, all free but the last, which holds
    // the bitmap: three blocks of 32, three single frames, then the map.
    // The frames are reserved, as frames the boot allocator manages are.
    page* blk = alloc_pages(GFP_KERNEL, 7);
    KASSERT_TRUE(blk);
    split_page(blk, 7);
    for (int i = 0; i < 100; i++)
        SetPageReserved(blk + i);
    for (int i = 100; i < 128; i++)
        __free_page(blk + i);

    bootmem_sandbox sb(100, page_address(blk));
    KEXPECT_EQ(sb.base % 32, 0ul);
    free_bootmem_node(&sb.node, sb.addr(0), 99 * PAGE_SIZE);

    struct zone* z = page_zone(blk);
    unsigned long managed_before = z->managed;
    unsigned long free_before = exact_free_pages();
    unsigned long handed = free_all_bootmem_node(&sb.node);
    KEXPECT_EQ(handed, 100ul);
    KEXPECT_EQ(z->managed - managed_before, 100ul);
    KEXPECT_EQ(exact_free_pages() - free_before, 100ul);
    // They were the allocator's already.
    z->managed -= handed;
    for (unsigned long f = 0; f < 100; f++) {
        page* p = pfn_to_page(sb.base + f);
        if (PageReserved(p)) {
            KEXPECT_FALSE(PageReserved(p));
            break;
        }
    }
}
