// The resource tree: insertion with and without descent, region requests
// and releases, allocation of free room, resizing, split reservations, the
// system-RAM walk, the boot options and the /proc files.
#include <drelm/errno.h>
#include <drelm/ioport.h>
#include <drelm/ktest.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include "../proc/proc_test_util.h"

namespace {

resource make(resource_size_t start, resource_size_t end, const char* name, unsigned long flags = 0)
{
    return resource{start, end, name, flags, nullptr, nullptr, nullptr};
}

// A private port tree, emptied of whatever a test leaves in it.
struct [[nodiscard]] test_root {
    resource root = make(0, 0xffff, "kt-root", IORESOURCE_IO);
    ~test_root() { release_child_resources(&root); }
};

}  // namespace

KTEST_STAGE(KTEST_CORE, resource, request_and_release)
{
    test_root t;
    resource a = make(0x1000, 0x1fff, "a"), b = make(0x1000, 0x1fff, "b");
    KEXPECT_TRUE(request_resource_conflict(&t.root, &a) == nullptr);
    KEXPECT_TRUE(a.parent == &t.root);
    // The same range again: the first node is the conflict.
    KEXPECT_TRUE(request_resource_conflict(&t.root, &b) == &a);
    KEXPECT_EQ(request_resource(&t.root, &b), -EBUSY);

    // Outside the root, or reversed: the root itself is the conflict.
    resource outside = make(0xff00, 0x10000, "out"), reversed = make(0x20, 0x10, "rev");
    KEXPECT_TRUE(request_resource_conflict(&t.root, &outside) == &t.root);
    KEXPECT_TRUE(request_resource_conflict(&t.root, &reversed) == &t.root);

    // Children stay sorted by start.
    resource low = make(0x10, 0x1f, "low"), high = make(0x3000, 0x3fff, "high");
    KEXPECT_EQ(request_resource(&t.root, &high), 0);
    KEXPECT_EQ(request_resource(&t.root, &low), 0);
    KEXPECT_TRUE(t.root.child == &low && low.sibling == &a && a.sibling == &high);
    KEXPECT_TRUE(lookup_resource(&t.root, 0x1000) == &a);
    KEXPECT_TRUE(lookup_resource(&t.root, 0x1001) == nullptr);

    KEXPECT_EQ(release_resource(&a), 0);
    KEXPECT_TRUE(a.parent == nullptr && low.sibling == &high);
    KEXPECT_EQ(release_resource(&a), -EINVAL);
}

KTEST_STAGE(KTEST_CORE, resource, insert_with_descent)
{
    struct {
        resource_size_t start, end;
        int result;
        bool adopts;  // the new node becomes the parent of the old one
    } cases[] = {
        {0x100, 0x3ff, 0, true},
        {0x200, 0x2ff, 0, true},      // identical: the new node goes on top
        {0x250, 0x4ff, -EBUSY, false},  // partial overlap
        {0x220, 0x22f, 0, false},     // inside: descends into the old node
    };
    for (const auto& c : cases) {
        test_root t;
        resource old = make(0x200, 0x2ff, "old");
        KASSERT_EQ(request_resource(&t.root, &old), 0);
        resource added = make(c.start, c.end, "new");
        KEXPECT_EQ(insert_resource(&t.root, &added), c.result);
        if (c.result) {
            KEXPECT_TRUE(insert_resource_conflict(&t.root, &added) == &old);
            KEXPECT_TRUE(added.parent == nullptr && old.parent == &t.root);
        } else if (c.adopts) {
            KEXPECT_TRUE(old.parent == &added && added.child == &old);
            KEXPECT_TRUE(added.parent == &t.root && t.root.child == &added);
        } else {
            KEXPECT_TRUE(added.parent == &old && old.child == &added);
        }
    }

    // A node covering several children adopts them all, in order.
    test_root t;
    resource r1 = make(0x10, 0x1f, "r1"), r2 = make(0x30, 0x3f, "r2"), r3 = make(0x80, 0x8f, "r3");
    request_resource(&t.root, &r1);
    request_resource(&t.root, &r2);
    request_resource(&t.root, &r3);
    resource cover = make(0x00, 0x4f, "cover");
    KEXPECT_EQ(insert_resource(&t.root, &cover), 0);
    KEXPECT_TRUE(cover.child == &r1 && r1.sibling == &r2 && r2.sibling == nullptr);
    KEXPECT_TRUE(r2.parent == &cover && cover.sibling == &r3);
}

KTEST_STAGE(KTEST_CORE, resource, regions)
{
    test_root t;
    resource window = make(0x8000, 0x8fff, "window");
    KASSERT_EQ(request_resource(&t.root, &window), 0);

    // A request inside a window descends into it.
    resource* dev = __request_region(&t.root, 0x8100, 0x10, "dev", 0);
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_TRUE(dev->parent == &window);
    KEXPECT_EQ(dev->flags, (unsigned long)IORESOURCE_BUSY);
    KEXPECT_EQ(dev->end, 0x810fu);
    // Overlapping a busy region fails.
    KEXPECT_TRUE(__request_region(&t.root, 0x8108, 0x10, "other", 0) == nullptr);
    KEXPECT_EQ(__check_region(&t.root, 0x8108, 4), -EBUSY);
    KEXPECT_EQ(__check_region(&t.root, 0x8200, 4), 0);
    KEXPECT_TRUE(window.child == dev && dev->sibling == nullptr);

    // Releasing with the wrong length changes nothing; the right one frees it.
    __release_region(&t.root, 0x8100, 0x8);
    KEXPECT_TRUE(window.child == dev);
    __release_region(&t.root, 0x8100, 0x10);
    KEXPECT_TRUE(window.child == nullptr);
    resource* again = __request_region(&t.root, 0x8100, 0x10, "again", 0);
    KEXPECT_TRUE(again != nullptr);
    __release_region(&t.root, 0x8100, 0x10);
}

KTEST_STAGE(KTEST_CORE, resource, allocate_room)
{
    test_root t;
    resource used1 = make(0x0, 0xff, "used1"), used2 = make(0x200, 0x2ff, "used2");
    request_resource(&t.root, &used1);
    request_resource(&t.root, &used2);

    struct {
        resource_size_t size, min, max, align;
        int result;
        resource_size_t start;
    } cases[] = {
        {0x100, 0, 0xffff, 0x100, 0, 0x100},    // the gap between the two
        {0x101, 0, 0xffff, 0x1, 0, 0x300},      // too big for that gap
        {0x10, 0x250, 0xffff, 0x10, 0, 0x300},  // min past the second child
        {0x100, 0, 0xffff, 0x1000, 0, 0x1000},  // alignment
        {0x100, 0, 0x1ff, 0x1, 0, 0x100},       // max inside the first gap
        {0x200, 0, 0x2ff, 0x1, -EBUSY, 0},      // no gap holds it below max
        {0x10000, 0, 0xffff, 0x1, -EBUSY, 0},
    };
    for (const auto& c : cases) {
        resource r = make(0, 0, "alloc");
        KEXPECT_EQ(allocate_resource(&t.root, &r, c.size, c.min, c.max, c.align, nullptr, nullptr),
                   c.result);
        if (!c.result) {
            KEXPECT_EQ(r.start, c.start);
            KEXPECT_EQ(r.end, c.start + c.size - 1);
            KEXPECT_TRUE(r.parent == &t.root);
            release_resource(&r);
        }
    }

    // An allocated node may be moved or grown in place.
    resource r = make(0, 0, "moving");
    KASSERT_EQ(allocate_resource(&t.root, &r, 0x80, 0, 0xffff, 1, nullptr, nullptr), 0);
    KEXPECT_EQ(r.start, 0x100u);
    KEXPECT_EQ(allocate_resource(&t.root, &r, 0x100, 0, 0xffff, 1, nullptr, nullptr), 0);
    KEXPECT_EQ(r.start, 0x100u);
    KEXPECT_EQ(r.end, 0x1ffu);
    KEXPECT_EQ(allocate_resource(&t.root, &r, 0x180, 0, 0xffff, 1, nullptr, nullptr), 0);
    KEXPECT_EQ(r.start, 0x300u);
    KEXPECT_EQ(r.end, 0x47fu);
    KEXPECT_TRUE(r.parent == &t.root && used2.sibling == &r);
    release_resource(&r);
}

KTEST_STAGE(KTEST_CORE, resource, adjust_and_alignment)
{
    test_root t;
    resource left = make(0x100, 0x1ff, "left"), mid = make(0x300, 0x3ff, "mid"),
             right = make(0x500, 0x5ff, "right"), kid = make(0x340, 0x34f, "kid");
    request_resource(&t.root, &left);
    request_resource(&t.root, &mid);
    request_resource(&t.root, &right);
    request_resource(&mid, &kid);
    struct {
        resource_size_t start, size;
        int result;
    } cases[] = {
        {0x200, 0x300, 0},        // grows up to both neighbours
        {0x1ff, 0x100, -EBUSY},   // reaches back to the previous sibling
        {0x300, 0x201, -EBUSY},   // reaches the next sibling
        {0x350, 0x10, -EBUSY},    // no longer covers its child
        {0x340, 0x10, 0},         // exactly its child
        {0xff00, 0x200, -EBUSY},  // outside the parent
    };
    for (const auto& c : cases) {
        KEXPECT_EQ(adjust_resource(&mid, c.start, c.size), c.result);
        if (!c.result) {
            KEXPECT_EQ(mid.start, c.start);
            KEXPECT_EQ(mid.end, c.start + c.size - 1);
        }
    }

    struct {
        resource r;
        resource_size_t align;
    } aligns[] = {
        {make(0x1000, 0x1fff, "s", IORESOURCE_SIZEALIGN), 0x1000},
        {make(0x2400, 0x24ff, "t", IORESOURCE_STARTALIGN), 0x2400},
        {make(0x2400, 0x24ff, "n", 0), 0},
    };
    for (const auto& a : aligns)
        KEXPECT_EQ(resource_alignment(&a.r), a.align);
}

KTEST_STAGE(KTEST_CORE, resource, split_reservation_and_release_children)
{
    test_root t;
    resource taken = make(0x100, 0x1ff, "taken", IORESOURCE_BUSY);
    request_resource(&t.root, &taken);
    reserve_region_with_split(&t.root, 0x0, 0x2ff, "split");
    resource* first = t.root.child;
    KASSERT_TRUE(first != nullptr && first != &taken);
    KEXPECT_EQ(first->start, 0x0u);
    KEXPECT_EQ(first->end, 0xffu);
    KEXPECT_STREQ(first->name, "split");
    KEXPECT_TRUE(first->sibling == &taken);
    resource* second = taken.sibling;
    KASSERT_TRUE(second != nullptr);
    KEXPECT_EQ(second->start, 0x200u);
    KEXPECT_EQ(second->end, 0x2ffu);
    KEXPECT_EQ(second->flags, (unsigned long)IORESOURCE_BUSY);
    // A range already covered reserves nothing.
    reserve_region_with_split(&t.root, 0x100, 0x17f, "none");
    KEXPECT_TRUE(taken.child == nullptr && taken.sibling == second);

    // Detached children keep their size but move to 0.
    resource inner = make(0x140, 0x14f, "inner");
    request_resource(&taken, &inner);
    release_child_resources(&t.root);
    KEXPECT_TRUE(t.root.child == nullptr);
    KEXPECT_TRUE(taken.parent == nullptr && taken.child == nullptr);
    KEXPECT_EQ(taken.start, 0u);
    KEXPECT_EQ(taken.end, 0xffu);
    KEXPECT_EQ(inner.start, 0u);
    KEXPECT_EQ(inner.end, 0xfu);
    kfree(first);
    kfree(second);
}

namespace {

struct walk_log {
    int calls;
    unsigned long pfn[4], count[4];
    int stop_after;
};

int walk_cb(unsigned long pfn, unsigned long count, void* data)
{
    walk_log* w = (walk_log*)data;
    w->pfn[w->calls] = pfn;
    w->count[w->calls] = count;
    return ++w->calls == w->stop_after ? 7 : 0;
}

}  // namespace

// Messages of this test appear in the order the test image expects them.
KTEST_STAGE(KTEST_CORE, resource, memory_tree_checks)
{
    // Two RAM nodes, the first not starting on a page boundary.
    resource ram1 = make(0x40000800, 0x40003fff, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY);
    resource ram2 = make(0x40006000, 0x40007fff, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY);
    resource other = make(0x40004000, 0x40004fff, "Not RAM", IORESOURCE_MEM | IORESOURCE_BUSY);
    KASSERT_EQ(request_resource(&iomem_resource, &ram1), 0);
    request_resource(&iomem_resource, &ram2);
    request_resource(&iomem_resource, &other);

    walk_log w = {};
    KEXPECT_EQ(walk_system_ram_range(0x40000, 8, &w, walk_cb), 0);
    KEXPECT_EQ(w.calls, 2);
    KEXPECT_EQ(w.pfn[0], 0x40001ul);  // the partial first page is skipped
    KEXPECT_EQ(w.count[0], 3ul);
    KEXPECT_EQ(w.pfn[1], 0x40006ul);
    KEXPECT_EQ(w.count[1], 2ul);
    walk_log stop = {0, {}, {}, 1};
    KEXPECT_EQ(walk_system_ram_range(0x40000, 8, &stop, walk_cb), 7);
    KEXPECT_EQ(stop.calls, 1);
    // A piece without a whole page ends the walk.
    walk_log none = {};
    KEXPECT_EQ(walk_system_ram_range(0x40000, 1, &none, walk_cb), -1);
    KEXPECT_EQ(none.calls, 0);

    release_resource(&ram1);
    release_resource(&ram2);
    release_resource(&other);

    // Growing a node into its neighbour.
    test_root t;
    resource kid = make(0x100, 0x1ff, "kid"), grow = make(0x180, 0x27f, "grow");
    request_resource(&t.root, &kid);
    insert_resource_expand_to_fit(&t.root, &grow);
    KEXPECT_EQ(grow.start, 0x100u);
    KEXPECT_EQ(grow.end, 0x27fu);
    KEXPECT_TRUE(kid.parent == &grow && t.root.child == &grow);

    // Releasing a region that does not exist warns.
    resource* r = __request_region(&t.root, 0x1000, 8, "r", 0);
    KASSERT_TRUE(r != nullptr);
    __release_region(&t.root, 0x1000, 4);
    KEXPECT_TRUE(lookup_resource(&t.root, 0x1000) == r);
    __release_region(&t.root, 0x1000, 8);

    // A mapping across a window that does not hold all its pages.
    resource win = make(0x40010000, 0x40010fff, "ktmap", IORESOURCE_MEM);
    request_resource(&iomem_resource, &win);
    KEXPECT_EQ(iomem_map_sanity_check(0x40010100, 0x100), 0);
    KEXPECT_EQ(iomem_map_sanity_check(0x40010800, 0x1000), -1);
    release_resource(&win);
}

// The image's command line reserves 0x3f8, 0x2f8, a duplicate of 0x3f8,
// memory at 0x10000000, 0x3e8 and 0x2e8, and asks for strict checks.
KTEST_STAGE(KTEST_CORE, resource, boot_options)
{
    struct {
        resource* root;
        resource_size_t start, end;
        bool present;
    } cases[] = {
        {&ioport_resource, 0x3f8, 0x3ff, true},
        {&ioport_resource, 0x2f8, 0x2ff, true},
        {&iomem_resource, 0x10000000, 0x10000fff, true},
        {&ioport_resource, 0x3e8, 0x3ef, true},
        {&ioport_resource, 0x2e8, 0x2ef, false},  // a fifth success is ignored
    };
    for (const auto& c : cases) {
        resource* r = lookup_resource(c.root, c.start);
        KEXPECT_EQ(r != nullptr, c.present);
        if (r) {
            KEXPECT_STREQ(r->name, "reserved");
            KEXPECT_EQ(r->end, c.end);
            KEXPECT_EQ(r->flags, (unsigned long)IORESOURCE_BUSY);
        }
    }

    resource excl = make(0x40020000, 0x40020fff, "excl", IORESOURCE_MEM | IORESOURCE_BUSY | IORESOURCE_EXCLUSIVE);
    resource plain = make(0x40021000, 0x40021fff, "plain", IORESOURCE_MEM | IORESOURCE_BUSY);
    request_resource(&iomem_resource, &excl);
    request_resource(&iomem_resource, &plain);
    KEXPECT_EQ(iomem_is_exclusive(0x40020abc), 1);
    KEXPECT_EQ(iomem_is_exclusive(0x40021abc), 0);
    release_resource(&excl);
    release_resource(&plain);
}

KTEST_STAGE(KTEST_LATE, resource, proc_files)
{
    static char text[4096];
    resource window = make(0x9000, 0x9fff, "ktwin");
    KASSERT_EQ(request_resource(&ioport_resource, &window), 0);
    resource* dev = request_region(0x9100, 0x10, "ktdev");
    KASSERT_TRUE(dev != nullptr);
    KEXPECT_TRUE(dev->parent == &window);
    {
        proc_mount_guard m("/kt-resource");
        KASSERT_EQ(m.err, 0l);
        KEXPECT_GT(proc_read("/kt-resource/ioports", text, sizeof(text)), 0l);
        KEXPECT_TRUE(strstr(text, "02f8-02ff : reserved\n") != nullptr);
        KEXPECT_TRUE(strstr(text, "\n9000-9fff : ktwin\n  9100-910f : ktdev\n") != nullptr);
        KEXPECT_GT(proc_read("/kt-resource/iomem", text, sizeof(text)), 0l);
        KEXPECT_TRUE(has_line(text, "10000000-10000fff : reserved"));
    }
    release_region(0x9100, 0x10);
    release_resource(&window);
}
