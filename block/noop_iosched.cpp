// The simplest I/O scheduler: requests leave in the order they came.
#include <drelm/elevator.h>
#include <drelm/slab.h>
#include <drelm/init.h>
#include <drelm/bug.h>
#include <asm/barrier.h>

namespace {

// Keeps one first-in, first-out list per request queue: requests are appended at the tail and
// dispatched from the head. The elevator core calls in through the elevator_noop table, which
// noop_init registers; the list is created by noop_init_queue, reached through elevator_data, and
// freed by noop_exit_queue. None of the functions takes a lock, so changes to the list rely on the
// caller to serialise them.
struct noop_data {
    list_head queue;
};

noop_data* noop_of(request_queue* q) { return static_cast<noop_data*>(q->elevator->elevator_data); }

void noop_merged_requests(request_queue*, request*, request* next)
{
    // The request was merged into another and must leave the list, or it would be dispatched a
    // second time on its own.
    list_del_init(&next->queuelist);
}

// Moves at most one request per call and returns how many it moved, so 0 tells the core that
// nothing is waiting.
int noop_dispatch(request_queue* q, int)
{
    noop_data* nd = noop_of(q);
    if (list_empty(&nd->queue))
        return 0;
    request* rq = rq_entry(nd->queue.next);
    list_del_init(&rq->queuelist);
    elv_dispatch_sort(q, rq);
    return 1;
}

void noop_add_request(request_queue* q, request* rq)
{
    list_add_tail(&rq->queuelist, &noop_of(q)->queue);
}

request* noop_former_request(request_queue* q, request* rq)
{
    noop_data* nd = noop_of(q);
    // The list head lies in noop_data, not in a request, so rq_entry must not be applied to it.
    // Reaching the head means that rq is the oldest and has no predecessor.
    if (rq->queuelist.prev == &nd->queue)
        return nullptr;
    return rq_entry(rq->queuelist.prev);
}

request* noop_latter_request(request_queue* q, request* rq)
{
    noop_data* nd = noop_of(q);
    if (rq->queuelist.next == &nd->queue)
        return nullptr;
    return rq_entry(rq->queuelist.next);
}

int noop_init_queue(request_queue* q)
{
    noop_data* nd = static_cast<noop_data*>(kmalloc(sizeof(*nd), GFP_KERNEL));
    if (!nd)
        return -ENOMEM;
    INIT_LIST_HEAD(&nd->queue);
    // A drain on another CPU may find the data as soon as it is stored.
    smp_wmb();
    q->elevator->elevator_data = nd;
    return 0;
}

void noop_exit_queue(elevator_queue* e)
{
    noop_data* nd = static_cast<noop_data*>(e->elevator_data);
    // Freeing the head while requests are still linked would leave them pointing into freed
    // memory, so the queue must be drained first.
    BUG_ON(!list_empty(&nd->queue));
    kfree(nd);
}

}  // namespace

static elevator_type elevator_noop = {
    .icq_cache = nullptr,
    .ops =
        {
            .elevator_merge_fn = nullptr,
            .elevator_merged_fn = nullptr,
            .elevator_merge_req_fn = noop_merged_requests,
            .elevator_allow_merge_fn = nullptr,
            .elevator_bio_merged_fn = nullptr,
            .elevator_dispatch_fn = noop_dispatch,
            .elevator_add_req_fn = noop_add_request,
            .elevator_activate_req_fn = nullptr,
            .elevator_deactivate_req_fn = nullptr,
            .elevator_completed_req_fn = nullptr,
            .elevator_former_req_fn = noop_former_request,
            .elevator_latter_req_fn = noop_latter_request,
            .elevator_init_icq_fn = nullptr,
            .elevator_exit_icq_fn = nullptr,
            .elevator_set_req_fn = nullptr,
            .elevator_put_req_fn = nullptr,
            .elevator_may_queue_fn = nullptr,
            .elevator_init_fn = noop_init_queue,
            .elevator_exit_fn = noop_exit_queue,
        },
    .icq_size = 0,
    .icq_align = 0,
    .elevator_attrs = nullptr,
    .elevator_name = "noop",
    .elevator_owner = nullptr,
    .icq_cache_name = "",
    .list = {nullptr, nullptr},
};

static int __init noop_init(void)
{
    return elv_register(&elevator_noop);
}

static void noop_exit(void)
{
    elv_unregister(&elevator_noop);
}

device_initcall(noop_init);
module_exit(noop_exit);
