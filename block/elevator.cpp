// The I/O scheduler framework: the registry of scheduler types, the
// per-queue instance with its merge hash, insertion of requests and their
// sorted hand-over to the dispatch list, and switching at run time.
#include <drelm/elevator.h>
#include <drelm/blkdev.h>
#include <drelm/iocontext.h>
#include <drelm/slab.h>
#include <drelm/module.h>
#include <drelm/kmod.h>
#include <drelm/string.h>
#include <drelm/sprintf.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/init.h>
#include <drelm/errno.h>
#include "blk.h"

// Guards elv_list. It is a spinlock, so sleeping work such as loading a module has to happen with
// it dropped.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);
// Filled from the elevator= boot option; an empty string means that no choice was made.
char chosen_elevator[ELV_NAME_MAX];

// ---------------------------------------------------------------------------
// Merge hash: requests hashed by their end sector.

static unsigned int rq_hash_key(sector_t sec)
{
    // Multiplies in 32 bits with wrap-around and keeps the top ELV_HASH_BITS bits as the bucket
    // index. Sectors that differ only above bit 31 share a bucket, so a lookup must still compare
    // the full sector.
    return ((u32)sec * 0x9e370001u) >> (32 - ELV_HASH_BITS);
}

static void __elv_rqhash_del(request* rq) { hlist_del_init(&rq->hash); }

static void elv_rqhash_del(request_queue*, request* rq)
{
    if (!hlist_unhashed(&rq->hash))
        __elv_rqhash_del(rq);
}

static void elv_rqhash_add(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    // Linking a node that is already in a chain would corrupt the chain.
    BUG_ON(!hlist_unhashed(&rq->hash));
    hlist_add_head(&rq->hash, &e->hash[rq_hash_key(rq_end_sector(rq))]);
}

// Needed whenever a request's end sector has changed, because the bucket depends on it. The
// removal needs no old key: the node unlinks itself.
static void elv_rqhash_reposition(request_queue* q, request* rq)
{
    __elv_rqhash_del(rq);
    elv_rqhash_add(q, rq);
}

// Finds a request that ends exactly where offset begins: one starting at sector 100 with 8 sectors
// ends at 108 and is found for offset 108.
static request* elv_rqhash_find(request_queue* q, sector_t offset)
{
    elevator_queue* e = q->elevator;
    hlist_head* head = &e->hash[rq_hash_key(offset)];
    hlist_node* next;
    for (hlist_node* pos = head->first; pos; pos = next) {
        // Read before the entry is examined, as the entry may be unlinked below.
        next = pos->next;
        request* rq = hlist_entry(pos, request, hash);
        BUG_ON(hlist_unhashed(&rq->hash));
        // Requests that have stopped being mergeable are weeded out here, when a lookup meets
        // them.
        if (unlikely(!rq_mergeable(rq))) {
            __elv_rqhash_del(rq);
            continue;
        }
        if (rq_end_sector(rq) == offset)
            return rq;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Registry.

static elevator_type* elevator_find(const char* name)
{
    // Callers hold elv_list_lock.
    for (elevator_type* e : list_entries(&elv_list, &elevator_type::list))
        if (!strcmp(e->elevator_name, name))
            return e;
    return nullptr;
}

static void elevator_put(elevator_type* e) { module_put(e->elevator_owner); }

// On success the caller owns a reference on the type's module, which elevator_put gives back. Null
// means that the name is unknown or its module is on the way out.
static elevator_type* elevator_get(const char* name, bool try_loading)
{
    spin_lock(&elv_list_lock);
    elevator_type* e = elevator_find(name);
    if (!e && try_loading) {
        // Loading sleeps, and the scheduler's module takes this same lock in elv_register. The
        // list may have changed meanwhile, hence the second lookup.
        spin_unlock(&elv_list_lock);
        request_module("%s-iosched", name);
        spin_lock(&elv_list_lock);
        e = elevator_find(name);
    }
    // The reference is taken under the lock, so the type cannot be unregistered between being
    // found and being pinned.
    if (e && !try_module_get(e->elevator_owner))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

int elv_register(elevator_type* e)
{
    if (e->icq_size) {
        // The scheduler's link record begins with the generic one.
        if (WARN_ON(e->icq_size < sizeof(io_cq) || e->icq_align < 4))
            return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
        // Created before the lock is taken, since creating a cache may sleep; a duplicate name
        // below has to undo it.
        e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0, nullptr);
        if (!e->icq_cache)
            return -ENOMEM;
    }

    spin_lock(&elv_list_lock);
    // Check and insertion share one hold of the lock, so two registrations of the same name cannot
    // both pass.
    if (elevator_find(e->elevator_name)) {
        spin_unlock(&elv_list_lock);
        if (e->icq_cache) {
            kmem_cache_destroy(e->icq_cache);
            e->icq_cache = nullptr;
        }
        return -EBUSY;
    }
    list_add_tail(&e->list, &elv_list);
    spin_unlock(&elv_list_lock);

    const char* def = "";
    // Affects the message only; the actual choice is made in elevator_init.
    if (!strcmp(e->elevator_name, chosen_elevator) || (!*chosen_elevator && !strcmp(e->elevator_name, "cfq")))
        def = " (default)";
    printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
    return 0;
}

void elv_unregister(elevator_type* e)
{
    spin_lock(&elv_list_lock);
    list_del_init(&e->list);
    spin_unlock(&elv_list_lock);

    if (e->icq_cache) {
        // Waits for RCU callbacks already queued, so that none of them can still free an object
        // into the cache once it is destroyed.
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}

static int __init elevator_setup(char* str)
{
    // A name that is too long is cut to fit and stays terminated. Returning 1 marks the option as
    // handled.
    strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
    return 1;
}
__setup("elevator=", elevator_setup);

void __init load_default_elevator_module(void)
{
    if (!*chosen_elevator)
        return;
    // elevator_init looks up the boot choice without loading anything, so its module has to be
    // brought in here. The lookup takes no reference, as only presence matters.
    spin_lock(&elv_list_lock);
    elevator_type* e = elevator_find(chosen_elevator);
    spin_unlock(&elv_list_lock);
    if (!e)
        request_module("%s-iosched", chosen_elevator);
}

// ---------------------------------------------------------------------------
// Instances.

static void elevator_release(kobject* kobj)
{
    // Runs when the last kobject reference goes, and drops the module reference that came with the
    // type.
    elevator_queue* e = container_of(kobj, elevator_queue, kobj);
    elevator_put(e->type);
    kfree(e);
}

static ssize_t elv_attr_show(kobject* kobj, attribute* attr, char* page)
{
    elv_fs_entry* entry = container_of(attr, elv_fs_entry, attr);
    elevator_queue* e = container_of(kobj, elevator_queue, kobj);
    if (!entry->show)
        return -EIO;
    // elevator_exit runs the scheduler's exit hook under the same mutex, so an attribute handler
    // never overlaps it.
    mutex_lock(&e->sysfs_lock);
    ssize_t error = e->type ? entry->show(e, page) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return error;
}

static ssize_t elv_attr_store(kobject* kobj, attribute* attr, const char* page, size_t length)
{
    elv_fs_entry* entry = container_of(attr, elv_fs_entry, attr);
    elevator_queue* e = container_of(kobj, elevator_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&e->sysfs_lock);
    ssize_t error = e->type ? entry->store(e, page, length) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return error;
}

static const sysfs_ops elv_sysfs_ops = {elv_attr_show, elv_attr_store, nullptr};
static kobj_type elv_ktype = {elevator_release, &elv_sysfs_ops, nullptr, nullptr, nullptr};

// Takes over the caller's reference on the type: it is dropped here on failure and otherwise by
// elevator_release.
static elevator_queue* elevator_alloc(request_queue*, elevator_type* e)
{
    elevator_queue* eq = static_cast<elevator_queue*>(kzalloc(sizeof(*eq), GFP_KERNEL));
    if (unlikely(!eq)) {
        elevator_put(e);
        return nullptr;
    }
    eq->type = e;
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (hlist_head& h : eq->hash)
        INIT_HLIST_HEAD(&h);
    return eq;
}

// Submitters holding the queue lock call the attached instance more than
// once (a forced drain checks its data, then dispatches), so the queue's
// instance changes only under that lock.
static void elevator_attach(request_queue* q, elevator_queue* eq)
{
    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);
}

// The type's init stores the instance's data in it, last: until then a
// drain passes the new instance by.
static int elevator_init_queue(request_queue* q, elevator_type* e)
{
    elevator_queue* eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    // Kept so that a failed init can put it back; null when the queue gets its first scheduler.
    elevator_queue* old = q->elevator;
    // Attached before init because the hook is given just the queue and has to find its instance
    // through it.
    elevator_attach(q, eq);
    int err = e->ops.elevator_init_fn(q);
    if (err) {
        elevator_attach(q, old);
        // Frees the new instance through elevator_release, which also returns the type reference,
        // so the caller has nothing left to drop.
        kobject_put(&eq->kobj);
    }
    return err;
}

// Picks the scheduler in this order: the given name, the boot choice, cfq, noop. A queue that
// already has one is left untouched and counts as success.
int elevator_init(request_queue* q, const char* name)
{
    if (unlikely(q->elevator))
        return 0;

    INIT_LIST_HEAD(&q->queue_head);
    q->last_merge = nullptr;
    q->end_sector = 0;
    q->boundary_rq = nullptr;

    elevator_type* e = nullptr;
    if (name) {
        // A name asked for explicitly may load its module, and a miss is an error. The later
        // choices load nothing and fall through to the next one.
        e = elevator_get(name, true);
        if (!e)
            return -EINVAL;
    }
    if (!e && *chosen_elevator) {
        e = elevator_get(chosen_elevator, false);
        if (!e)
            printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
    }
    if (!e) {
        e = elevator_get("cfq", false);
        if (!e) {
            printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
            e = elevator_get("noop", false);
        }
    }
    if (!e)
        return -EINVAL;
    return elevator_init_queue(q, e);
}

void elevator_exit(elevator_queue* e)
{
    // Keeps attribute handlers out while the scheduler tears down its data. The structure itself
    // lives on until the last kobject reference is dropped.
    mutex_lock(&e->sysfs_lock);
    if (e->type->ops.elevator_exit_fn)
        e->type->ops.elevator_exit_fn(e);
    mutex_unlock(&e->sysfs_lock);
    kobject_put(&e->kobj);
}

// ---------------------------------------------------------------------------
// Merging.

bool elv_rq_merge_ok(request* rq, bio* b)
{
    // The generic rules come first; the scheduler can only veto a merge that they allow.
    if (!blk_rq_merge_ok(rq, b))
        return false;
    request_queue* q = rq->q;
    elevator_queue* e = q->elevator;
    if (e->type->ops.elevator_allow_merge_fn)
        return e->type->ops.elevator_allow_merge_fn(q, rq, b) != 0;
    return true;
}

// Tries the cheapest candidates first: the last merged request, then the hash, then the
// scheduler's own search. The result tells the kind of merge, and *req is the request to merge
// into.
int elv_merge(request_queue* q, request** req, bio* b)
{
    elevator_queue* e = q->elevator;

    if (blk_queue_nomerges(q))
        return ELEVATOR_NO_MERGE;

    if (q->last_merge && elv_rq_merge_ok(q->last_merge, b)) {
        int ret = blk_try_merge(q->last_merge, b);
        if (ret != ELEVATOR_NO_MERGE) {
            *req = q->last_merge;
            return ret;
        }
    }

    // Such queues allow just the one-request try above, without any lookup.
    if (blk_queue_noxmerges(q))
        return ELEVATOR_NO_MERGE;

    // The request found ends where the bio starts, so this can only be a back merge.
    request* rq = elv_rqhash_find(q, b->bi_sector);
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELEVATOR_BACK_MERGE;
    }

    // A scheduler being switched may not have its data yet: bypass keeps
    // every caller away from it.
    if (blk_queue_bypass(q))
        return ELEVATOR_NO_MERGE;
    if (e->type->ops.elevator_merge_fn)
        return e->type->ops.elevator_merge_fn(q, req, b);
    return ELEVATOR_NO_MERGE;
}

// Returns true when rq was absorbed by a queued request; the caller must then not insert it.
bool elv_attempt_insert_merge(request_queue* q, request* rq)
{
    if (blk_queue_nomerges(q))
        return false;
    if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq))
        return true;
    if (blk_queue_noxmerges(q))
        return false;

    bool ret = false;
    // A merged request may in turn continue another. With requests at sectors 100-108 and 108-116
    // queued, a new one at 116-124 first joins the second; that one starts at 108, so the next
    // round joins it to the first.
    for (;;) {
        request* __rq = elv_rqhash_find(q, blk_rq_pos(rq));
        if (!__rq || !blk_attempt_req_merge(q, __rq, rq))
            break;
        ret = true;
        rq = __rq;
    }
    return ret;
}

void elv_merged_request(request_queue* q, request* rq, int type)
{
    elevator_queue* e = q->elevator;
    if (e->type->ops.elevator_merged_fn)
        e->type->ops.elevator_merged_fn(q, rq, type);
    // A back merge moves the end sector and so the bucket. A front merge moves only the start, and
    // the hash entry stays valid.
    if (type == ELEVATOR_BACK_MERGE)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

void elv_merge_requests(request_queue* q, request* rq, request* next)
{
    elevator_queue* e = q->elevator;
    // Only a request that went in through the sorted path is known to the scheduler and counted in
    // nr_sorted, so only then is there something to undo for next.
    const bool next_sorted = (next->cmd_flags & REQ_SORTED) != 0;
    if (next_sorted && e->type->ops.elevator_merge_req_fn)
        e->type->ops.elevator_merge_req_fn(q, rq, next);
    // rq now ends where next ended, so it belongs in another bucket.
    elv_rqhash_reposition(q, rq);
    if (next_sorted) {
        elv_rqhash_del(q, next);
        q->nr_sorted--;
    }
    q->last_merge = rq;
}

void elv_bio_merged(request_queue* q, request* rq, bio* b)
{
    elevator_queue* e = q->elevator;
    if (e->type->ops.elevator_bio_merged_fn)
        e->type->ops.elevator_bio_merged_fn(q, rq, b);
}

// ---------------------------------------------------------------------------
// Dispatch hand-over.

void elv_dispatch_sort(request_queue* q, request* rq)
{
    // The request is leaving the scheduler, so it must no longer be offered as a merge candidate.
    if (q->last_merge == rq)
        q->last_merge = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;

    // Keeps a one-way sweep: sectors from the boundary upwards come first, then those below it,
    // both ascending. With boundary 100 and the list 120, 150, 30, a request at 130 passes 30 and
    // 150 and lands after 120; one at 50 stays behind 30.
    sector_t boundary = q->end_sector;
    int stop_flags = REQ_SOFTBARRIER | REQ_STARTED;
    list_head* entry;
    for (entry = q->queue_head.prev; entry != &q->queue_head; entry = entry->prev) {
        request* pos = rq_entry(entry);
        // The walk from the tail ends at the first request of another kind or direction, or one
        // that is started or marked as a barrier, so none of these is overtaken.
        if ((rq->cmd_flags & REQ_DISCARD) != (pos->cmd_flags & REQ_DISCARD))
            break;
        if (rq_data_dir(rq) != rq_data_dir(pos))
            break;
        if (pos->cmd_flags & stop_flags)
            break;
        if (blk_rq_pos(rq) >= boundary) {
            if (blk_rq_pos(pos) < boundary)
                continue;
        } else {
            if (blk_rq_pos(pos) >= boundary)
                break;
        }
        if (blk_rq_pos(rq) >= blk_rq_pos(pos))
            break;
    }
    // entry is the request to follow, or the list head when all were passed, which puts rq first.
    list_add(&rq->queuelist, entry);
}

void elv_dispatch_add_tail(request_queue* q, request* rq)
{
    if (q->last_merge == rq)
        q->last_merge = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;
    // The end of this request becomes the boundary for later sorted insertions.
    q->end_sector = rq_end_sector(rq);
    q->boundary_rq = rq;
    list_add_tail(&rq->queuelist, &q->queue_head);
}

// ---------------------------------------------------------------------------
// Insertion.

void elv_drain_elevator(request_queue* q)
{
    // Shared by all queues, so the message below is printed at most about ten times in total.
    static int printed;
    elevator_queue* e = q->elevator;
    // A scheduler being switched in (its data not yet set up) holds nothing.
    if (!READ_ONCE(e->elevator_data))
        return;
    // The 1 forces dispatch, so the scheduler may not hold requests back; the loop ends when the
    // hook returns 0.
    while (e->type->ops.elevator_dispatch_fn(q, 1))
        ;
    // Both dispatch functions lower nr_sorted, so a remainder means that the scheduler still keeps
    // requests although it reported none.
    if (q->nr_sorted && printed++ < 10) {
        printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
               q->elevator->type->elevator_name, q->nr_sorted);
    }
}

// Runs under the queue lock, which elv_add_request takes for callers that do not hold it. where is
// a wish: a request without scheduler data cannot be sorted and goes to the back instead.
void __elv_add_request(request_queue* q, request* rq, int where)
{
    rq->q = q;

    // A file system request that acts as a barrier moves the sweep boundary to its own end, as
    // later requests are sorted behind it.
    if (rq->cmd_flags & REQ_SOFTBARRIER) {
        if (rq->cmd_type == REQ_TYPE_FS) {
            q->end_sector = rq_end_sector(rq);
            q->boundary_rq = rq;
        }
    } else if (!(rq->cmd_flags & REQ_ELVPRIV) &&
               (where == ELEVATOR_INSERT_SORT || where == ELEVATOR_INSERT_SORT_MERGE)) {
        where = ELEVATOR_INSERT_BACK;
    }

    switch (where) {
    case ELEVATOR_INSERT_REQUEUE:
    case ELEVATOR_INSERT_FRONT:
        // The barrier flag stops elv_dispatch_sort from placing later requests ahead of this one.
        rq->cmd_flags |= REQ_SOFTBARRIER;
        list_add(&rq->queuelist, &q->queue_head);
        break;

    case ELEVATOR_INSERT_BACK:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        // Moves all that the scheduler holds to the dispatch list first, so the request ends up
        // behind everything queued before it.
        elv_drain_elevator(q);
        list_add_tail(&rq->queuelist, &q->queue_head);
        // The request may wait for a queue run otherwise: nothing else
        // brings the driver to it.
        __blk_run_queue(q);
        break;

    case ELEVATOR_INSERT_SORT_MERGE:
        // On success rq lives on only as part of another request, so it must not be inserted as
        // well.
        if (elv_attempt_insert_merge(q, rq))
            break;
        [[fallthrough]];
    case ELEVATOR_INSERT_SORT:
        BUG_ON(rq->cmd_type != REQ_TYPE_FS);
        rq->cmd_flags |= REQ_SORTED;
        q->nr_sorted++;
        // Only mergeable requests enter the hash. last_merge is set just when empty, so a more
        // recent merge target is kept.
        if (rq_mergeable(rq)) {
            elv_rqhash_add(q, rq);
            if (!q->last_merge)
                q->last_merge = rq;
        }
        // The scheduler may run the queue from here; the request must not
        // be touched afterwards.
        q->elevator->type->ops.elevator_add_req_fn(q, rq);
        break;

    case ELEVATOR_INSERT_FLUSH:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        blk_insert_flush(rq);
        break;

    default:
        printk(KERN_ERR "%s: bad insertion point %d\n", __func__, where);
        BUG();
    }
}

void elv_add_request(request_queue* q, request* rq, int where)
{
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    __elv_add_request(q, rq, where);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

// Puts a started request back at the head of the dispatch list and takes back its in-flight
// accounting.
void elv_requeue_request(request_queue* q, request* rq)
{
    if (blk_rq_is_fs(rq) && blk_rq_started(rq)) {
        q->in_flight[rq_is_sync(rq)]--;
        if (rq->cmd_flags & REQ_SORTED) {
            elevator_queue* e = q->elevator;
            if (e->type->ops.elevator_deactivate_req_fn)
                e->type->ops.elevator_deactivate_req_fn(q, rq);
        }
    }
    // Cleared only after the test above, which depends on it. Starting the request again will set
    // it anew.
    rq->cmd_flags &= ~REQ_STARTED;
    __elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_abort_queue(request_queue* q)
{
    // Requests held by the flush machinery are not on the dispatch list, so the loop below would
    // not reach them.
    blk_abort_flushes(q);
    while (!list_empty(&q->queue_head)) {
        request* rq = rq_entry(q->queue_head.next);
        rq->cmd_flags |= REQ_QUIET;
        // Starting the request takes it off the list, which is what lets the loop end, and
        // completion expects a started request. REQ_QUIET suppresses the error message for each
        // one.
        blk_start_request(rq);
        __blk_end_request_all(rq, -EIO);
    }
}

// ---------------------------------------------------------------------------
// Forwarders with their defaults.

request* elv_latter_request(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    // A scheduler without this hook simply has no neighbour to offer for merging.
    return e->type->ops.elevator_latter_req_fn ? e->type->ops.elevator_latter_req_fn(q, rq) : nullptr;
}

request* elv_former_request(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    return e->type->ops.elevator_former_req_fn ? e->type->ops.elevator_former_req_fn(q, rq) : nullptr;
}

int elv_set_request(request_queue* q, request* rq, bio* b, gfp_t gfp_mask)
{
    elevator_queue* e = q->elevator;
    // Without the hook there is nothing to allocate, which counts as success.
    return e->type->ops.elevator_set_req_fn ? e->type->ops.elevator_set_req_fn(q, rq, b, gfp_mask) : 0;
}

void elv_put_request(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    if (e->type->ops.elevator_put_req_fn)
        e->type->ops.elevator_put_req_fn(rq);
}

int elv_may_queue(request_queue* q, int rw)
{
    elevator_queue* e = q->elevator;
    // During bypass the scheduler may be half set up, so it is not asked and the request is
    // allowed.
    if (blk_queue_bypass(q))
        return ELV_MQUEUE_MAY;
    return e->type->ops.elevator_may_queue_fn ? e->type->ops.elevator_may_queue_fn(q, rw) : ELV_MQUEUE_MAY;
}

void elv_completed_request(request_queue* q, request* rq)
{
    elevator_queue* e = q->elevator;
    // The same test as in elv_requeue_request. A requeued request has lost REQ_STARTED, so it is
    // not counted down again unless it is restarted.
    if (blk_rq_is_fs(rq) && blk_rq_started(rq)) {
        q->in_flight[rq_is_sync(rq)]--;
        if ((rq->cmd_flags & REQ_SORTED) && e->type->ops.elevator_completed_req_fn)
            e->type->ops.elevator_completed_req_fn(q, rq);
    }
}

// ---------------------------------------------------------------------------
// Sector trees for schedulers.

void elv_rb_add(rb_root* root, request* rq)
{
    // Requests with the same start sector go to the right, so duplicates are accepted and keep
    // their order of insertion.
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        request* __rq = rb_entry(parent, request, rb_node);
        if (blk_rq_pos(rq) < blk_rq_pos(__rq))
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&rq->rb_node, parent, p);
    rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(rb_root* root, request* rq)
{
    BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
    rb_erase(&rq->rb_node, root);
    // Marks the node as unlinked, so the check above catches a second removal.
    RB_CLEAR_NODE(&rq->rb_node);
}

// Needs an exact start sector. With duplicates it returns the one nearest the root on the search
// path.
request* elv_rb_find(rb_root* root, sector_t sector)
{
    rb_node* n = root->rb_node;
    while (n) {
        request* rq = rb_entry(n, request, rb_node);
        if (sector < blk_rq_pos(rq))
            n = n->rb_left;
        else if (sector > blk_rq_pos(rq))
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}

request* elv_rb_former_request(request_queue*, request* rq)
{
    // The neighbour in sector order, or null when rq is the lowest in its tree.
    rb_node* rbprev = rb_prev(&rq->rb_node);
    return rbprev ? rb_entry_rq(rbprev) : nullptr;
}

request* elv_rb_latter_request(request_queue*, request* rq)
{
    rb_node* rbnext = rb_next(&rq->rb_node);
    return rbnext ? rb_entry_rq(rbnext) : nullptr;
}

// ---------------------------------------------------------------------------
// The "iosched" directory and run-time switching.

static int elv_create_attr_files(elevator_queue* e)
{
    if (!e->type->elevator_attrs)
        return 0;
    // The array ends with an entry whose name is null. A file that cannot be created ends the loop
    // but does not fail the registration.
    for (elv_fs_entry* attr = e->type->elevator_attrs; attr->attr.name; attr++)
        if (sysfs_create_file(&e->kobj, &attr->attr))
            break;
    return 0;
}

int elv_register_queue(request_queue* q)
{
    elevator_queue* e = q->elevator;
    int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
    if (!error) {
        elv_create_attr_files(e);
        kobject_uevent(&e->kobj, KOBJ_ADD);
        // Tells elevator_switch whether the sysfs directory has to be taken down and set up again.
        e->registered = 1;
    }
    return error;
}

void elv_unregister_queue(request_queue* q)
{
    if (q) {
        elevator_queue* e = q->elevator;
        kobject_uevent(&e->kobj, KOBJ_REMOVE);
        // Removes the directory but keeps the instance's reference, so elevator_switch can
        // register the old scheduler again after a failure.
        kobject_del(&e->kobj);
        e->registered = 0;
    }
}

// Takes over the caller's reference on new_e. The old instance is kept intact until the new one is
// initialised and registered, so that a failure can return to it.
static int elevator_switch(request_queue* q, elevator_type* new_e)
{
    elevator_queue* old = q->elevator;
    bool registered = old->registered;
    int err;

    // Bypass drains the scheduler: no request carries data of either.
    blk_queue_bypass_start(q);

    // Both instances use the directory name iosched, so the old one has to leave before the new
    // one can be added.
    if (registered)
        elv_unregister_queue(q);
    spin_lock_irq(q->queue_lock);
    // Drops the links between I/O contexts and this queue that were made for the old scheduler,
    // before the new type starts making its own.
    ioc_clear_queue(q);
    spin_unlock_irq(q->queue_lock);

    err = elevator_init_queue(q, new_e);
    if (err)
        goto fail_init;

    if (registered) {
        err = elv_register_queue(q);
        if (err)
            goto fail_register;
    }

    // From here there is no way back: the old scheduler's data is torn down while the queue is
    // still in bypass.
    elevator_exit(old);
    blk_queue_bypass_end(q);
    return 0;

fail_register:
    elevator_exit(q->elevator);
fail_init:
    elevator_attach(q, old);
    if (registered)
        elv_register_queue(q);
    blk_queue_bypass_end(q);
    return err;
}

int elevator_change(request_queue* q, const char* name)
{
    if (!q->elevator)
        return -ENXIO;

    // A private copy, because strim cuts trailing white space in place: a written "cfq" plus
    // newline becomes "cfq" and matches the registered name.
    char elevator_name[ELV_NAME_MAX];
    strlcpy(elevator_name, name, sizeof(elevator_name));
    const char* stripped = strim(elevator_name);
    elevator_type* e = elevator_get(stripped, true);
    if (!e) {
        printk(KERN_ERR "elevator: type %s not found\n", stripped);
        return -EINVAL;
    }
    // Already in use: the reference just taken is returned and the costly drain is avoided.
    if (!strcmp(stripped, q->elevator->type->elevator_name)) {
        elevator_put(e);
        return 0;
    }
    return elevator_switch(q, e);
}

ssize_t elv_iosched_store(request_queue* q, const char* name, size_t count)
{
    // A queue without a scheduler accepts the write and ignores it.
    if (!q->elevator)
        return count;
    int ret = elevator_change(q, name);
    if (!ret)
        return count;
    printk(KERN_ERR "elevator: switch to %s failed\n", name);
    return ret;
}

ssize_t elv_iosched_show(request_queue* q, char* name)
{
    elevator_queue* e = q->elevator;
    int len = 0;
    if (!q->elevator || !blk_queue_stackable(q))
        return sprintf(name, "none\n");

    elevator_type* elv = e->type;
    spin_lock(&elv_list_lock);
    // The active scheduler is shown in brackets: with noop, deadline and cfq registered and cfq in
    // use, the line reads "noop deadline [cfq] ". The lock keeps the list stable during the walk.
    for (elevator_type* __e : list_entries(&elv_list, &elevator_type::list)) {
        if (!strcmp(elv->elevator_name, __e->elevator_name))
            len += sprintf(name + len, "[%s] ", elv->elevator_name);
        else
            len += sprintf(name + len, "%s ", __e->elevator_name);
    }
    spin_unlock(&elv_list_lock);
    len += sprintf(len + name, "\n");
    return len;
}
