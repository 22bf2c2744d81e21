// The resource tree: which ranges of memory addresses and I/O ports belong
// to whom.  Bus code enters windows and device ranges, drivers claim the
// registers they drive as busy regions, so that no two drivers drive the
// same registers.  Every tree is guarded by resource_lock; no resource
// call may come from interrupt context.
#include <drelm/ioport.h>
#include <asm/page.h>
#include <asm/traps.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/proc_fs.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/wait.h>

extern "C" {

// Root of the port tree. Bounds are inclusive, so 0xffff is the last port. A root has no parent
// and no sibling, which is what ends the upward walks such as the one in r_next.
resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource iomem_resource = {0, ~0u, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};

}  // extern "C"

namespace {

// Taken with plain write_lock and read_lock, which leave interrupts enabled: a handler that took
// it could spin forever on the holder it interrupted. It does not nest for writers either, so the
// helpers starting with __ that expect it held must not call the public functions that take it.
DEFINE_RWLOCK(resource_lock);
// One queue serves the muxed regions of both trees, so a wakeup says only that some muxed region
// was released, not which one.
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// /dev/mem refuses busy exclusive pages only with "iomem=strict".
int strict_iomem_checks;

// Must be bound to a named variable. An unnamed temporary would drop the lock at the end of its
// own statement, hence the nodiscard.
struct [[nodiscard]] write_locked : write_lock_guard {
    write_locked() : write_lock_guard(&resource_lock) {}
};

struct [[nodiscard]] read_locked : read_lock_guard {
    read_locked() : read_lock_guard(&resource_lock) {}
};

// Links new in as a child of root; returns the conflict, if any.
resource* __request_resource(resource* root, resource* new_res)
{
    resource_size_t start = new_res->start, end = new_res->end;
    // Returning root itself marks a range that is reversed or lies outside root. Callers compare
    // the result with the root they passed to tell this from a collision with a child.
    if (end < start || start < root->start || end > root->end)
        return root;
    resource** p = &root->child;
    // Children are sorted by start and never overlap, so one pass finds the slot. With children
    // 0x00-0x1f and 0x60-0x6f, a new 0x40-0x4f steps over the first, since 0x1f is below 0x40, and
    // links before the second, since 0x60 is above 0x4f.
    for (;;) {
        resource* tmp = *p;
        if (!tmp || tmp->start > end) {
            new_res->sibling = tmp;
            *p = new_res;
            new_res->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

// Unlinks old without freeing it. Its children stay attached to it and leave the tree with it. A
// node that has no parent, or that its parent's list does not hold, gives -EINVAL.
int __release_resource(resource* old)
{
    if (!old->parent)
        return -EINVAL;
    for (resource** p = &old->parent->child; *p; p = &(*p)->sibling) {
        if (*p == old) {
            *p = old->sibling;
            old->parent = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

// Takes the whole subtree below r apart but frees nothing, as the nodes belong to whoever entered
// them. Each one ends up unlinked with its size kept: 0xe000-0xe0ff becomes 0-0xff, ready to be
// allocated again.
void __release_child_resources(resource* r)
{
    resource* p = r->child;
    r->child = nullptr;
    while (p) {
        resource* tmp = p;
        // Step on before the sibling pointer is cleared below, or the rest of the list would be
        // lost.
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        // Keep the size, but move it to start 0.
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

// Inserts new into parent, descending into nodes that contain it and
// adopting the nodes it covers; returns the conflict, if any.
resource* __insert_resource(resource* parent, resource* new_res)
{
    resource* first;
    for (;;) {
        first = __request_resource(parent, new_res);
        if (!first)
            return nullptr;
        // The range does not fit inside parent. This can only happen at the first level, since the
        // loop descends only into nodes that contain the new range.
        if (first == parent)
            return first;
        if (WARN_ON(first == new_res))  // a duplicate insertion
            return first;
        // The first conflict does not contain the new range, so descending stops here and the new
        // node has to go above it.
        if (first->start > new_res->start || first->end < new_res->end)
            break;
        // An equal range also stops the descent: the newcomer becomes the parent of the existing
        // node, not its child.
        if (first->start == new_res->start && first->end == new_res->end)
            break;
        parent = first;
    }

    resource* next;
    // Finds the last node of the run to adopt, and checks the whole run before any link changes,
    // so a refusal leaves the tree as it was. With children 0x100-0x1ff, 0x200-0x2ff and
    // 0x400-0x4ff, a new 0x100-0x3ff adopts the first two and gets the third as its sibling.
    for (next = first;; next = next->sibling) {
        // Partial overlap: new cannot take it as a child.
        if (next->start < new_res->start || next->end > new_res->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > new_res->end)
            break;
    }

    new_res->parent = parent;
    // The order matters: the tail of the list is saved here before the run is cut off from it
    // below. The cut also ends the loop that rewrites the parents, which would otherwise run on
    // into nodes that stay outside.
    new_res->sibling = next->sibling;
    new_res->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = new_res;

    // Put the new node where the run began, either at the head of the parent's list or behind the
    // node that preceded the run.
    if (parent->child == first) {
        parent->child = new_res;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = new_res;
    }
    return nullptr;
}

// What the caller asks of a placement: inclusive bounds min and max, a power-of-two alignment of
// at least 1, and a hook that picks the start within a free gap.
struct resource_constraint {
    resource_size_t min, max, align;
    resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t);
    void* alignf_data;
};

resource_size_t simple_align_resource(void*, const resource* avail, resource_size_t, resource_size_t)
{
    return avail->start;
}

// May leave start above end when the range lies wholly outside the limits, so the caller has to
// test for an empty result.
void resource_clip(resource* res, resource_size_t min, resource_size_t max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

// Finds room for size bytes in root, counting old's own space as free.
int __find_resource(resource* root, resource* old, resource* new_res, resource_size_t size,
                    const resource_constraint* c)
{
    resource* t = root->child;
    resource tmp = *new_res, avail, alloc;
    tmp.start = root->start;
    // Skip past an allocated resource that starts at 0, since the gap
    // computation below would otherwise wrap.
    if (t && t->start == root->start) {
        tmp.start = t == old ? old->start : t->end + 1;
        t = t->sibling;
    }
    for (;;) {
        // For old itself the gap runs to old's end, not to just before its start. With neighbours
        // ending at 0x0f and starting at 0x40, and old at 0x20-0x2f, the search tries 0x10-0x2f
        // and then 0x10-0x3f.
        if (t)
            tmp.end = t == old ? t->end : t->start - 1;
        else
            tmp.end = root->end;
        if (tmp.end < tmp.start)
            goto next;
        resource_clip(&tmp, c->min, c->max);

        avail.start = tmp.start;
        avail.end = tmp.end;
        avail.flags = new_res->flags;
        {
            // Round up to the alignment; the mask works only for powers of two. Near the top of
            // the address range the sum can wrap, which shows as a result below avail.start and
            // skips this gap.
            resource_size_t aligned = (avail.start + c->align - 1) & ~(c->align - 1);
            if (aligned >= avail.start) {
                avail.start = aligned;
                alloc.end = alloc.start = 0;
                // Clipping to min and max, or the rounding, may have left nothing of the gap.
                if (avail.start <= avail.end) {
                    alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
                    alloc.end = alloc.start + size - 1;
                    // The hook may return any start, so its choice is checked again: it must lie
                    // in the gap in full, and start + size - 1 must not have wrapped.
                    if (alloc.start >= avail.start && alloc.end <= avail.end &&
                        alloc.end >= alloc.start && alloc.start <= avail.end) {
                        new_res->start = alloc.start;
                        new_res->end = alloc.end;
                        return 0;
                    }
                }
            }
        }
    next:
        // Nothing can follow a node that reaches the end of the root. Stopping here also avoids
        // computing an end + 1 that may wrap to 0.
        if (!t || t->end == root->end)
            break;
        // After old the start stays put, so that the next gap joins the space before, in and
        // behind old.
        if (t != old)
            tmp.start = t->end + 1;
        t = t->sibling;
    }
    return -EBUSY;
}

int reallocate_resource(resource* root, resource* old, resource_size_t newsize,
                        const resource_constraint* c)
{
    resource new_res = *old;
    write_locked lock;
    int err = __find_resource(root, old, &new_res, newsize, c);
    if (err)
        return err;

    // One range contains the other, so old keeps its place among its siblings and need not be
    // relinked.
    if ((new_res.start <= old->start && new_res.end >= old->end) ||
        (old->start <= new_res.start && old->end >= new_res.end)) {
        // Only the bounds change; children must still fit.
        if (old->child && !(new_res.start <= old->start && new_res.end >= old->end))
            return -EBUSY;
        old->start = new_res.start;
        old->end = new_res.end;
        return 0;
    }
    // Children hold absolute addresses and would fall outside a parent that moved elsewhere.
    if (old->child)
        return -EBUSY;
    // Unlink before the overwrite: the list is searched by old's address and still needs its
    // parent and sibling pointers.
    __release_resource(old);
    *old = new_res;
    old->parent = old->sibling = old->child = nullptr;
    return __request_resource(root, old) ? -EBUSY : 0;
}

}  // namespace

extern "C" {

// Returns the node in the way, or root itself when the range does not fit in it. Unlike
// __request_region it never descends: a direct child of root that overlaps is a conflict even if
// it contains the new range.
resource* request_resource_conflict(resource* root, resource* new_res)
{
    write_locked lock;
    return __request_resource(root, new_res);
}

int request_resource(resource* root, resource* new_res)
{
    return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(resource* old)
{
    write_locked lock;
    return __release_resource(old);
}

void release_child_resources(resource* r)
{
    write_locked lock;
    __release_child_resources(r);
}

resource* insert_resource_conflict(resource* parent, resource* new_res)
{
    write_locked lock;
    return __insert_resource(parent, new_res);
}

int insert_resource(resource* parent, resource* new_res)
{
    return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

// Widens new_res until it can adopt what it partly overlaps. A new 0x100-0x1ff that meets
// 0x180-0x27f becomes 0x100-0x27f and takes that node as its child. Nothing is returned; if the
// range does not fit in root, new_res stays unlinked with a null parent.
void insert_resource_expand_to_fit(resource* root, resource* new_res)
{
    if (new_res->parent)
        return;
    write_locked lock;
    for (;;) {
        resource* conflict = __insert_resource(root, new_res);
        if (!conflict || conflict == root)
            break;
        // Ok, expand the resource to cover the conflict, then try again.
        if (conflict->start < new_res->start)
            new_res->start = conflict->start;
        if (conflict->end > new_res->end)
            new_res->end = conflict->end;
        printk("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
    }
}

// Chooses the lowest fitting range and links it in under one hold of the lock, so no other request
// can take the range in between. On success the bounds are stored in new_res.
int allocate_resource(resource* root, resource* new_res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align,
                      resource_size_t (*alignf)(void*, const resource*, resource_size_t,
                                                resource_size_t),
                      void* alignf_data)
{
    if (!alignf)
        alignf = simple_align_resource;
    // An alignment of 0 means none.
    const resource_constraint c = {min, max, align ? align : 1, alignf, alignf_data};

    // A node already in a tree is resized or moved instead. This comes before the lock is taken,
    // because reallocate_resource takes it itself.
    if (new_res->parent)
        return reallocate_resource(root, new_res, size, &c);

    write_locked lock;
    int err = __find_resource(root, nullptr, new_res, size, &c);
    if (err >= 0 && __request_resource(root, new_res))
        err = -EBUSY;
    return err;
}

// Changes the bounds in place, or nothing at all: the new range must stay within the parent, clear
// of both neighbours and around every child. An unlinked node is checked against its children
// only.
int adjust_resource(resource* res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    write_locked lock;
    resource* parent = res->parent;
    if (parent) {
        if (start < parent->start || end > parent->end)
            return -EBUSY;
        if (res->sibling && res->sibling->start <= end)
            return -EBUSY;
        // The list is singly linked, so the left neighbour has to be found by walking from the
        // head. The first child has none.
        resource* tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                return -EBUSY;
        }
    }
    for (resource* tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            return -EBUSY;
    res->start = start;
    res->end = end;
    return 0;
}

// Looks at root's direct children only and needs an exact start. The lock is dropped on return, so
// the caller must make sure that the node stays in existence while it uses it.
resource* lookup_resource(resource* root, resource_size_t start)
{
    read_locked lock;
    for (resource* res = root->child; res; res = res->sibling)
        if (res->start == start)
            return res;
    return nullptr;
}

// Before placement, a resource carries its alignment either as its size or in its start field, and
// the flag says which. Neither flag, or both at once, gives 0.
resource_size_t resource_alignment(const resource* res)
{
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

// Claims start to start + n - 1 as a busy node at the deepest window that holds it. Returns null
// when memory runs out or the range is taken. The node is allocated here and freed by
// __release_region.
resource* __request_region(resource* parent, resource_size_t start, resource_size_t n,
                           const char* name, int flags)
{
    // Allocated before the lock is taken, since GFP_KERNEL may sleep.
    resource* res = (resource*)kzalloc(sizeof(*res), GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    res->flags = IORESOURCE_BUSY | (unsigned long)flags;

    write_lock(&resource_lock);
    for (;;) {
        resource* conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        // A conflict that is not busy is a window or device range, so the claim is tried again
        // inside it. If the range sticks out of that window, the next try returns the window
        // itself, which is now parent, and the request ends.
        if (conflict != parent) {
            parent = conflict;
            if (!(conflict->flags & IORESOURCE_BUSY))
                continue;
        }
        // Waiting needs IORESOURCE_MUXED on both sides, the holder's node and this request. In
        // other cases the request fails at once.
        if (conflict->flags & (unsigned long)flags & IORESOURCE_MUXED) {
            // A shared region: wait until its holder lets go.
            DECLARE_WAITQUEUE(wait, current);
            add_wait_queue(&muxed_resource_wait, &wait);
            write_unlock(&resource_lock);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule();
            remove_wait_queue(&muxed_resource_wait, &wait);
            write_lock(&resource_lock);
            continue;
        }
        kfree(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}

// Probes by claiming the range and giving it back. A result of 0 reserves nothing, so the caller
// still has to request the region and check that result. With flags 0 the probe never waits.
int __check_region(resource* parent, resource_size_t start, resource_size_t n)
{
    resource* check = __request_region(parent, start, n, "check-region", 0);
    if (!check)
        return -EBUSY;
    release_resource(check);
    kfree(check);
    return 0;
}

// Undoes __request_region: descends through the non-busy nodes that contain the range until it
// meets a busy one, then unlinks and frees it. If there is no match the tree stays unchanged and a
// warning is logged.
void __release_region(resource* parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    write_lock(&resource_lock);
    resource** p = &parent->child;
    for (;;) {
        resource* res = *p;
        if (!res)
            break;
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            // A busy region goes only as a whole. Releasing 0x300-0x30f out of a claimed
            // 0x300-0x31f ends in the warning below.
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            write_unlock(&resource_lock);
            if (res->flags & IORESOURCE_MUXED)
                wake_up(&muxed_resource_wait);
            kfree(res);
            return;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_lock);
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
           (unsigned long long)start, (unsigned long long)end);
}

// Calls func with the first page and the page count of each stretch of RAM in the range, and stops
// at the first nonzero result, which it returns. The result is -1 if func was never called.
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long, unsigned long, void*))
{
    resource_size_t start = (resource_size_t)start_pfn << PAGE_SHIFT;
    resource_size_t end = ((resource_size_t)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
    const unsigned long want = IORESOURCE_MEM | IORESOURCE_BUSY;
    int ret = -1;

    while (start < end) {
        // The next top-level "System RAM" node that overlaps [start, end].
        resource found = {};
        bool any = false;
        {
            // The bounds are copied out and the lock is dropped before func runs, so func may
            // sleep or make resource calls of its own.
            read_locked lock;
            for (resource* p = iomem_resource.child; p; p = p->sibling) {
                if (p->start > end) {
                    break;
                }
                if (p->end < start || p->flags != want || strcmp(p->name, "System RAM") != 0)
                    continue;
                found.start = p->start > start ? p->start : start;
                found.end = p->end < end ? p->end : end;
                any = true;
                break;
            }
        }
        if (!any)
            break;
        // Round inwards, so that func sees whole pages only. With 4 KiB pages, 0x1800-0x4fff gives
        // pfn 2 and end_pfn 5, hence three pages from page 2.
        unsigned long pfn = (found.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long end_pfn = (found.end + 1) >> PAGE_SHIFT;
        if (end_pfn > pfn)
            ret = func(pfn, end_pfn - pfn, arg);
        if (ret)
            break;
        // The root ends at this address, so nothing can follow. In 32 bits, adding 1 would wrap
        // start to 0 and begin the walk anew.
        if (found.end == ~0u)
            break;
        start = found.end + 1;
    }
    return ret;
}

// Returns -1 if a mapping runs over the edge of a non-busy node. With 4 KiB pages, mapping 0x1000
// bytes at 0xe0000800 touches pages 0xe0000 and 0xe0001; a node 0xe0000000-0xe0000fff holds only
// the first, so it is reported.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
    int err = 0;
    read_locked lock;
    for (resource* p = iomem_resource.child; p;) {
        // The walk covers the whole tree, in order.
        // A busy node, or one that holds every page of the range, is fine.
        if (p->start < addr + size && addr <= p->end && !(p->flags & IORESOURCE_BUSY) &&
            !((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) &&
              (p->end >> PAGE_SHIFT) >= ((addr + size - 1) >> PAGE_SHIFT))) {
            printk(KERN_WARNING "resource map sanity check conflict: 0x%llx 0x%llx 0x%llx 0x%llx %s\n",
                   (unsigned long long)addr, (unsigned long long)(addr + size - 1),
                   (unsigned long long)p->start, (unsigned long long)p->end, p->name);
            err = -1;
            break;
        }
        if (p->child) {
            p = p->child;
            continue;
        }
        // No children left to visit: climb until an ancestor has a sibling. Reaching the root ends
        // the walk.
        while (p && !p->sibling)
            p = p->parent == &iomem_resource ? nullptr : p->parent;
        if (p)
            p = p->sibling;
    }
    return err;
}

int iomem_is_exclusive(u64 addr)
{
    if (!strict_iomem_checks)
        return 0;
    // The answer is per page: a region that touches any byte of the page counts, even if addr
    // itself lies outside it.
    addr &= PAGE_MASK;
    const u64 last = addr + PAGE_SIZE - 1;
    read_locked lock;
    for (resource* p = iomem_resource.child; p;) {
        if (p->start <= last && addr <= p->end && (p->flags & IORESOURCE_BUSY) &&
            (p->flags & IORESOURCE_EXCLUSIVE))
            return 1;
        if (p->child) {
            p = p->child;
            continue;
        }
        while (p && !p->sibling)
            p = p->parent == &iomem_resource ? nullptr : p->parent;
        if (p)
            p = p->sibling;
    }
    return 0;
}

}  // extern "C"

// Start-up reservations.
namespace {

// Reserves the free parts of a range around what is already there. If 0x200-0x2ff is taken, a
// request for 0x100-0x3ff yields two nodes, 0x100-0x1ff and 0x300-0x3ff. The caller holds
// resource_lock, hence GFP_ATOMIC.
void __reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end,
                                 const char* name)
{
    resource* res = (resource*)kzalloc(sizeof(*res), GFP_ATOMIC);
    resource* next_res = nullptr;
    if (!res)
        return;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = IORESOURCE_BUSY;

    for (;;) {
        resource* conflict = __request_resource(root, res);
        // This piece is linked in and now belongs to the tree. Go on with the part behind the last
        // conflict, if there is one.
        if (!conflict) {
            if (!next_res)
                break;
            res = next_res;
            next_res = nullptr;
            continue;
        }
        // The conflict covers the whole remaining range.
        if (conflict->start <= res->start && conflict->end >= res->end) {
            kfree(res);
            // A pending remainder exists only while res has been cut to end just before the first
            // conflict, where it should fit, so a conflict covering res is not expected then.
            WARN_ON(next_res);
            break;
        }
        // The conflict begins inside the range: keep the part in front of it in res and, if the
        // range reaches further, put the part behind it into next_res.
        if (conflict->start > res->start) {
            end = res->end;
            res->end = conflict->start - 1;
            if (conflict->end < end) {
                next_res = (resource*)kzalloc(sizeof(*next_res), GFP_ATOMIC);
                if (!next_res) {
                    kfree(res);
                    break;
                }
                next_res->name = name;
                next_res->start = conflict->end + 1;
                next_res->end = end;
                next_res->flags = IORESOURCE_BUSY;
            }
        } else {
            // The conflict covers the front, so only the part behind it is left: 0x280-0x3ff
            // against 0x200-0x2ff becomes 0x300-0x3ff.
            res->start = conflict->end + 1;
        }
    }
}

}  // namespace

extern "C" void __init reserve_region_with_split(resource* root, resource_size_t start,
                                                 resource_size_t end, const char* name)
{
    write_locked lock;
    if (root->start > start || root->end < end) {
        printk(KERN_ERR "resource: requested range [0x%llx-0x%llx] not in root %pr\n",
               (unsigned long long)start, (unsigned long long)end, root);
        // No overlap with root at all, so there is nothing to clamp to. A partial overlap is cut
        // down to root's bounds and still reserved.
        if (start > root->end || end < root->start) {
            dump_stack();
            return;
        }
        if (end > root->end)
            end = root->end;
        if (start < root->start)
            start = root->start;
        printk(KERN_ERR "resource: fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
               (unsigned long long)end);
        dump_stack();
    }
    __reserve_region_with_split(root, start, end, name);
}

// Boot options.
namespace {

constexpr int MAXRESERVE = 4;
// These nodes are linked into the trees themselves, so they must outlive start-up and are not
// marked as init data.
resource reserve[MAXRESERVE];

// Reads pairs of start and length. "reserve=0x300,0x20" reserves 0x300-0x31f; a start below
// 0x10000 means ports, a higher one memory.
int __init reserve_setup(char* str)
{
    // Static, so that several reserve= options share the table and its limit. Pairs beyond the
    // limit are parsed and ignored.
    static int reserved;
    for (;;) {
        unsigned int io_start, io_num;
        int x = reserved;
        if (get_option(&str, (int*)&io_start) != 2)
            break;
        if (get_option(&str, (int*)&io_num) == 0)
            break;
        if (x < MAXRESERVE) {
            resource* res = reserve + x;
            res->name = "reserved";
            res->start = io_start;
            res->end = io_start + io_num - 1;
            res->flags = IORESOURCE_BUSY;
            res->child = nullptr;
            // The slot counts as used only if the request succeeds; otherwise the next pair
            // overwrites it.
            if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource, res) == 0)
                reserved = x + 1;
        }
    }
    return 1;
}
__setup("reserve=", reserve_setup);

// The tests run in this order, so "strict" wins when both words are given.
int __init strict_iomem(char* str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = 0;
    if (strstr(str, "strict"))
        strict_iomem_checks = 1;
    return 1;
}
__setup("iomem=", strict_iomem);

// /proc/iomem and /proc/ioports.
constexpr int MAX_IORES_LEVEL = 5;

// Depth-first step: the first child, else the next sibling of the node or of its nearest ancestor
// that has one. The climb ends at the root, whose null sibling ends the listing.
void* r_next(seq_file*, void* v, loff_t* pos)
{
    resource* p = (resource*)v;
    (*pos)++;
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// Walks from the first child to the position where the last read stopped, since the tree may have
// changed in between. The lock taken here is held until r_stop, also when null is returned.
void* r_start(seq_file* m, loff_t* pos)
{
    resource* p = (resource*)m->seq_private;
    read_lock(&resource_lock);
    loff_t l = 0;
    for (p = p->child; p && l < *pos; p = (resource*)r_next(m, p, &l)) {
    }
    return p;
}

void r_stop(seq_file*, void*) { read_unlock(&resource_lock); }

int r_show(seq_file* m, void* v)
{
    resource* root = (resource*)m->seq_private;
    resource* r = (resource*)v;
    // Four hex digits are enough for the port tree, whose root ends at 0xffff; memory addresses
    // get at least eight.
    int width = root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    // Counts the ancestors below root, so root's direct children are not indented and each level
    // down adds two spaces.
    for (resource* p = r->parent; p && p != root; p = p->parent)
        if (++depth > MAX_IORES_LEVEL)
            break;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start,
               width, (unsigned long long)r->end, r->name ? r->name : "<BAD>");
    return 0;
}

const seq_operations resource_op = {
    .start = r_start,
    .stop = r_stop,
    .next = r_next,
    .show = r_show,
};

// Both files share one set of operations; the root stored here tells them which tree to walk. It
// can be set only after seq_open has succeeded, as that call creates the seq_file.
int ioresources_open(file* f, resource* root)
{
    int res = seq_open(f, &resource_op);
    if (!res)
        ((seq_file*)f->f_private)->seq_private = root;
    return res;
}

int ioports_open(inode*, file* f) { return ioresources_open(f, &ioport_resource); }
int iomem_open(inode*, file* f) { return ioresources_open(f, &iomem_resource); }

const file_operations proc_ioports_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ioports_open,
    .release = seq_release,
};

const file_operations proc_iomem_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = iomem_open,
    .release = seq_release,
};

int __init ioresources_init(void)
{
    proc_create("ioports", 0, nullptr, &proc_ioports_operations);
    proc_create("iomem", 0, nullptr, &proc_iomem_operations);
    return 0;
}
device_initcall(ioresources_init);

}  // namespace

// Modules can claim, release, allocate and adjust ranges. The insert, lookup and split-reservation
// calls are not exported here.
EXPORT_SYMBOL(ioport_resource);
EXPORT_SYMBOL(iomem_resource);
EXPORT_SYMBOL(request_resource);
EXPORT_SYMBOL(release_resource);
EXPORT_SYMBOL(allocate_resource);
EXPORT_SYMBOL(adjust_resource);
EXPORT_SYMBOL(__request_region);
EXPORT_SYMBOL(__check_region);
EXPORT_SYMBOL(__release_region);
