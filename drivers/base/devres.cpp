// Managed device resources: records of what a driver acquired, kept on the
// device and released newest first when the probe fails, the driver is
// unbound or the device goes; groups that bracket records so that they can
// be released or dissolved as a unit.
#include "base.h"

#include <drelm/bug.h>
#include <drelm/err.h>
#include <drelm/errno.h>
#include <drelm/ioport.h>
#include <drelm/kernel.h>
#include <drelm/slab.h>
#include <asm/io.h>

namespace {

// Common head of resource records and group markers, which lets both share one list. The release
// pointer doubles as the type tag: find_dr selects by it, and node_to_group recognises markers by
// it.
struct devres_node {
    // Linked to itself while on no list; list_empty() on it is the membership test used
    // throughout.
    list_head entry;
    dr_release_t release;
};

// node has to stay the first member: release_nodes treats each queued node as the start of an
// allocation and hands that address to kfree. The same holds for node[0] of a group.
struct devres {
    devres_node node;
    // The payload is aligned for 64-bit values; callers see only its address.
    alignas(8) u64 data[];
};
// With 4-byte pointers node takes 12 bytes, and the 8-byte alignment moves the payload to 16.
static_assert(offsetof(devres, data) == 16);

struct devres_group {
    // While node[1] is linked to itself the group is still open.
    devres_node node[2];  // open and close markers
    // The caller's key, or the group's own address if none was given.
    void* id;
    // Scratch counter of remove_nodes, meaningful only during its walk under the lock.
    int color;
};

// Markers own nothing, so these do nothing; what counts is that their addresses differ, since that
// tells an open marker from a close marker.
void group_open_release(device*, void*) {}
void group_close_release(device*, void*) {}

devres_group* node_to_group(devres_node* node)
{
    if (node->release == &group_open_release)
        return container_of(node, devres_group, node[0]);
    if (node->release == &group_close_release)
        return container_of(node, devres_group, node[1]);
    return nullptr;
}

// Inverse of handing out dr->data; res must be an address that devres_alloc returned.
devres* to_devres(void* res) { return container_of(static_cast<u64*>(res), devres, data[0]); }

devres_node* node_of(list_head* l) { return container_of(l, devres_node, entry); }

// The caller holds the device's lock, except that the record itself must be on no list. Adding at
// the tail keeps the list in order of acquisition, on which the backward walks rely to see the
// newest first.
void add_dr(device* dev, devres_node* node)
{
    // Adding a record twice would corrupt the lists.
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

// The newest record of that kind (and match); the device's lock is held.
devres* find_dr(device* dev, dr_release_t release, dr_match_t match, void* match_data)
{
    for (list_head* l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
        devres* dr = container_of(node_of(l), devres, node);
        if (dr->node.release != release)
            continue;
        // A null match accepts the first record of the kind.
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

// Moves the records of [first, end) and the groups wholly inside it to
// todo, oldest first; returns the number of resource records moved.
int remove_nodes(device*, list_head* first, list_head* end, list_head* todo)
{
    int cnt = 0, nr_groups = 0;

    // First pass: records leave, group colours are cleared.
    list_head* cur = first;
    while (cur != end) {
        devres_node* node = node_of(cur);
        // Step on before the node is moved, because moving rewrites its links.
        cur = cur->next;
        devres_group* grp = node_to_group(node);
        if (grp) {
            grp->color = 0;
            nr_groups++;
        } else {
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;

    // Second pass, markers only: a group reaches colour two when it lies
    // wholly inside the span (both markers, or the open marker of an open
    // group).
    cur = first;
    while (cur != end) {
        devres_node* node = node_of(cur);
        cur = cur->next;
        devres_group* grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        // Example: the span holds both markers of A but only the close marker of B, which was
        // opened earlier. A counts 1 + 1 = 2 and goes; B stops at 1 and stays on the device. An
        // open group gets both points from its open marker alone.
        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            // Only the open marker is queued, so the group is freed once. The close marker lies in
            // the same allocation and must leave the device's list before that memory goes.
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

// Called with the device's lock held; releases it.
int release_nodes(device* dev, list_head* first, list_head* end, unsigned long flags)
{
    LIST_HEAD(todo);
    int cnt = remove_nodes(dev, first, end, &todo);
    // The records are now on a private list, so the callbacks run unlocked; a release function
    // that itself uses devres on this device would otherwise deadlock.
    spin_unlock_irqrestore(&dev->devres_lock, flags);

    // Newest first.  An open marker's release does nothing, and freeing it
    // frees its whole group record.
    list_head* l = todo.prev;
    while (l != &todo) {
        // Read before kfree takes the node away.
        list_head* prev = l->prev;
        devres* dr = container_of(node_of(l), devres, node);
        dr->node.release(dev, dr->data);
        kfree(dr);
        l = prev;
    }
    return cnt;
}

// Needs the device's lock. With an id it finds the newest group of that id, open or closed; with
// null, the newest group still open, which is the innermost one.
devres_group* find_group(device* dev, void* id)
{
    for (list_head* l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
        devres_node* node = node_of(l);
        if (node->release != &group_open_release)
            continue;
        devres_group* grp = container_of(node, devres_group, node[0]);
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

}  // namespace

// Returns the zeroed payload of a record that is on no device yet. The caller owns it until it
// passes it to devres_add or gives it back with devres_free.
extern "C" void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
    devres* dr = static_cast<devres*>(kzalloc(sizeof(devres) + size, gfp));
    if (!dr)
        return nullptr;
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr->data;
}

// Frees the memory only; the release function is not run. Null is accepted.
extern "C" void devres_free(void* res)
{
    if (!res)
        return;
    devres* dr = to_devres(res);
    // Freeing a record still on a device would corrupt its list.
    BUG_ON(!list_empty(&dr->node.entry));
    kfree(dr);
}

// From here the device owns the record and will run its release function, unless it is removed
// first.
extern "C" void devres_add(device* dev, void* res)
{
    devres* dr = to_devres(res);
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// The lock covers the search only. Nothing pins the record afterwards, so the caller must make
// sure that it is not released while in use.
extern "C" void* devres_find(device* dev, dr_release_t release, dr_match_t match,
                             void* match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres* dr = find_dr(dev, release, match, match_data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

// Finds or adds in one locked step, so two callers racing with equal records end up with the same
// one. new_res is used up either way: added to the device, or freed if a match was there already.
extern "C" void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data)
{
    devres* new_dr = to_devres(new_res);
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres* dr = find_dr(dev, new_dr->node.release, match, match_data);
    if (!dr) {
        add_dr(dev, &new_dr->node);
        dr = new_dr;
        // Null marks the new record as adopted, so that the code after the unlock does not free
        // it.
        new_dr = nullptr;
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    if (new_dr)
        devres_free(new_dr->data);
    return dr->data;
}

// Hands the record back to the caller without running its release. list_del_init leaves it
// self-linked, which devres_free insists on.
extern "C" void* devres_remove(device* dev, dr_release_t release, dr_match_t match,
                               void* match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres* dr = find_dr(dev, release, match, match_data);
    if (dr)
        list_del_init(&dr->node.entry);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

// Drops the record but leaves the resource alone; for callers that undo the resource themselves,
// such as devm_iounmap.
extern "C" int devres_destroy(device* dev, dr_release_t release, dr_match_t match,
                              void* match_data)
{
    void* res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}

extern "C" int devres_release(device* dev, dr_release_t release, dr_match_t match,
                              void* match_data)
{
    void* res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    // Runs after the lock was dropped, with the record already off the list, so no other path can
    // release it a second time.
    release(dev, res);
    devres_free(res);
    return 0;
}

// fn runs under the spinlock with interrupts off: it must not sleep, nor call devres functions on
// the same device.
extern "C" void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match,
                                    void* match_data, void (*fn)(device*, void*, void*),
                                    void* data)
{
    if (!fn)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    for (list_head* l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
        devres* dr = container_of(node_of(l), devres, node);
        if (dr->node.release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

extern "C" int devres_release_all(device* dev)
{
    // Never initialised: nothing can be on it.
    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    // The whole list is the span, so each group lies wholly inside and goes too. release_nodes
    // drops the lock; the count leaves out group markers.
    return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

extern "C" void* devres_open_group(device* dev, void* id, gfp_t gfp)
{
    devres_group* grp = static_cast<devres_group*>(kmalloc(sizeof(*grp), gfp));
    if (!grp)
        return nullptr;
    grp->node[0].release = &group_open_release;
    grp->node[1].release = &group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    // Without an id the group's own address serves as a unique key, and the caller gets it back
    // for the later calls.
    grp->id = id ? id : grp;
    grp->color = 0;

    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &grp->node[0]);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return grp->id;
}

// A null id closes the innermost open group. Naming a group that is already closed trips the check
// in add_dr.
extern "C" void devres_close_group(device* dev, void* id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group* grp = find_group(dev, id);
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

extern "C" void devres_remove_group(device* dev, void* id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group* grp = find_group(dev, id);
    if (grp) {
        // Its records stay: they belong to the enclosing scope now.
        list_del_init(&grp->node[0].entry);
        // Harmless for a group that is still open, whose close marker is linked to itself.
        list_del_init(&grp->node[1].entry);
    } else {
        WARN_ON(1);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    // Reached with null when no group was found, which kfree accepts.
    kfree(grp);
}

extern "C" int devres_release_group(device* dev, void* id)
{
    int cnt = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    devres_group* grp = find_group(dev, id);
    if (grp) {
        list_head* first = &grp->node[0].entry;
        list_head* end = &dev->devres_head;
        // The end is exclusive, so it is the entry after the close marker. For X, open, A, B,
        // close, Y the span runs from open up to Y, and the count is 2. An open group extends to
        // the end of the list.
        if (!list_empty(&grp->node[1].entry))
            end = grp->node[1].entry.next;
        // This drops the lock, which is why only the other branch unlocks.
        cnt = release_nodes(dev, first, end, flags);
    } else {
        WARN_ON(1);
        spin_unlock_irqrestore(&dev->devres_lock, flags);
    }
    return cnt;
}

// Managed memory.
static void devm_kzalloc_release(device*, void*) {}

// The payload is the memory itself, so its address is the key.
static int devm_kzalloc_match(device*, void* res, void* data) { return res == data; }

// The record's payload is the memory handed out. Its release function can be empty because
// release_nodes frees the whole record anyway. The pointer must go back through devm_kfree, not
// kfree, as it points inside the allocation.
extern "C" void* devm_kzalloc(device* dev, size_t size, gfp_t gfp)
{
    void* dr = devres_alloc(devm_kzalloc_release, size, gfp);
    if (!dr)
        return nullptr;
    devres_add(dev, dr);
    return dr;
}

extern "C" void devm_kfree(device* dev, void* p)
{
    int rc = devres_destroy(dev, devm_kzalloc_release, devm_kzalloc_match, p);
    // Nonzero when p is not managed memory of this device; null ends up here too.
    WARN_ON(rc);
}

// Managed register mappings.
static void devm_ioremap_release(device*, void* res) { iounmap(*static_cast<void**>(res)); }

// Here the payload is a cell holding the mapped address, so the content is compared. The port
// mappings below use the same layout and share this function.
static int devm_ioremap_match(device*, void* res, void* match_data)
{
    return *static_cast<void**>(res) == match_data;
}

extern "C" void* devm_ioremap(device* dev, resource_size_t offset, unsigned long size)
{
    // The record is allocated before the mapping is made, so once the mapping exists no step is
    // left that can fail.
    void** ptr = static_cast<void**>(devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    void* addr = ioremap(offset, size);
    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else {
        // Never added, so the release function does not run on an empty cell.
        devres_free(ptr);
    }
    return addr;
}

// Mappings are uncached anyway.
extern "C" void* devm_ioremap_nocache(device* dev, resource_size_t offset, unsigned long size)
{
    return devm_ioremap(dev, offset, size);
}

extern "C" void devm_iounmap(device* dev, void* addr)
{
    // Destroy, not release: the record goes without unmapping, and the call below unmaps exactly
    // once.
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
    iounmap(addr);
}

static void devm_ioport_map_release(device*, void* res) { ioport_unmap(*static_cast<void**>(res)); }

extern "C" void* devm_ioport_map(device* dev, unsigned long port, unsigned int nr)
{
    void** ptr = static_cast<void**>(devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    void* addr = ioport_map(port, nr);
    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return addr;
}

extern "C" void devm_ioport_unmap(device* dev, void* addr)
{
    ioport_unmap(addr);
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioremap_match, addr));
}

// Claims the region, then maps it. Failure comes back as an error pointer, never as null, so
// callers test with IS_ERR.
extern "C" void* devm_ioremap_resource(device* dev, resource* res)
{
    BUG_ON(!dev);

    if (!res || resource_type(res) != IORESOURCE_MEM) {
        dev_err(dev, "invalid resource\n");
        return ERR_PTR(-EINVAL);
    }

    resource_size_t size = resource_size(res);
    const char* name = res->name ? res->name : dev_name(dev);

    // Claimed before mapping, so that newest-first release undoes the mapping before the region.
    if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR(-EBUSY);
    }

    void* dest_ptr = devm_ioremap(dev, res->start, size);
    if (!dest_ptr) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        // Without this the region would stay claimed until the device's resources are released.
        __devm_release_region(dev, &iomem_resource, res->start, size);
        dest_ptr = ERR_PTR(-ENOMEM);
    }
    return dest_ptr;
}

// For callers that test for null: the reason for a failure is lost here.
extern "C" void* devm_request_and_ioremap(device* dev, resource* res)
{
    void* dest_ptr = devm_ioremap_resource(dev, res);
    return IS_ERR(dest_ptr) ? nullptr : dest_ptr;
}

// The system has no GPIO controllers: a managed request cannot succeed, and
// its record can never exist.
static void devm_gpio_release(device*, void*) { WARN_ON(1); }

extern "C" int devm_gpio_request(device*, unsigned gpio, const char*)
{
    unsigned* dr = static_cast<unsigned*>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    (void)gpio;
    // devres_free skips the release function, which would warn.
    devres_free(dr);
    return -ENOSYS;
}

extern "C" int devm_gpio_request_one(device* dev, unsigned gpio, unsigned long, const char* label)
{
    return devm_gpio_request(dev, gpio, label);
}

static int devm_gpio_match(device*, void* res, void* data)
{
    return *static_cast<unsigned*>(res) == *static_cast<unsigned*>(data);
}

extern "C" void devm_gpio_free(device* dev, unsigned int gpio)
{
    // As no record is ever added, the search finds nothing and each call warns.
    WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}
