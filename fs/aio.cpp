// Native asynchronous I/O: a process submits reads, writes and syncs
// through a context and collects the completions from a ring of events
// mapped into its own address space.  The same request record serves every
// synchronous read and write, which builds one on its stack.
#include <drelm/aio.h>
#include <drelm/blkdev.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/eventfd.h>
#include <drelm/export.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/rculist.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/stat.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/uaccess.h>
#include <drelm/uio.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include <asm/barrier.h>
#include <drelm/syscalls.h>

extern "C" {

// One completion as the ring and io_getevents hand it out.
struct aio_event {
    // Copied unchanged from rq_data, so a process can tell its completions apart.
    u64 ev_data;
    // The user address of the control block the request was submitted from. post_event fills it
    // in, and so does sys_io_cancel for the event it hands to the canceller.
    u64 ev_obj;
    s64 ev_res;
    s64 ev_res2;
};
static_assert(sizeof(aio_event) == 32);

// The user's control block, read whole at submission.
struct aio_request_block {
    u64 rq_data;
    // Written back by io_submit_one at submission. sys_io_cancel reads it again and must find the
    // same key and block address on an active request.
    u32 rq_key;
    u32 rq_reserved1;
    u16 rq_opcode;
    s16 rq_priority;
    u32 rq_fd;
    u64 rq_buf;
    // A byte count for PREAD and PWRITE, but the number of iovec segments at rq_buf for PREADV and
    // PWRITEV.
    u64 rq_nbytes;
    s64 rq_offset;
    u64 rq_reserved2;
    u32 rq_flags;
    // An eventfd descriptor, looked at when rq_flags has IOCB_FLAG_RESFD. It is signalled once the
    // request's event is in the ring.
    u32 rq_resfd;
};
static_assert(sizeof(aio_request_block) == 64 && __builtin_offsetof(aio_request_block, rq_opcode) == 16 &&
              __builtin_offsetof(aio_request_block, rq_offset) == 40 &&
              __builtin_offsetof(aio_request_block, rq_resfd) == 60);

// The header of the ring mapping; event slots follow it.
struct aio_ring {
    unsigned rh_id;
    unsigned rh_nr;
    unsigned rh_head;
    unsigned rh_tail;
    unsigned rh_magic;
    unsigned rh_compat_features;
    unsigned rh_incompat_features;
    unsigned rh_header_length;
    aio_event rh_events[];
};
static_assert(sizeof(aio_ring) == 32);

#define AIO_RING_PAGES 8

// A context is counted by ctx_users and freed after an RCU grace period, because lookup_ioctx
// walks the list without a lock. ctx_lock guards the request lists, ctx_reqs_active and the
// producer side of the ring; ring_lock serialises the kernel's readers of it.
struct kioctx {
    atomic_t ctx_users;
    // Set once the context is being torn down. lookup_ioctx then skips it, io_submit_one refuses
    // new requests, sleepers in read_events leave with -EINVAL, and the last request to be freed
    // wakes the waiters.
    int ctx_dead;
    mm_struct* ctx_mm;
    // The user address of the ring mapping, which doubles as the handle a process passes to the
    // system calls.
    unsigned long ctx_user_id;
    hlist_node ctx_list;
    wait_queue_head wait;
    spinlock_t ctx_lock;
    // Counts requests from their admission in kiocb_batch_refill until they are freed, including
    // batch entries not yet submitted. Each one reserves a ring slot for its event, which is why
    // the refill subtracts this count from the free space.
    int ctx_reqs_active;
    list_head ctx_active_reqs;
    // Requests that returned -EIOCBRETRY and have been kicked since, linked through ki_run_link
    // and waiting for another run.
    list_head ctx_run_list;
    // The number of events asked for at setup and charged to aio_nr. It is zero when nothing was
    // charged, and __put_ioctx then gives nothing back.
    unsigned ctx_max_reqs;
    unsigned long ring_mmap_base;
    unsigned long ring_mmap_size;
    page** ring_pages;
    spinlock_t ring_lock;
    long ring_nr_pages;
    // ring_nr is the slot count after rounding up to whole pages. ring_tail is the kernel's own
    // producer index; post_event works from it and copies it to rh_tail, which the process can
    // write.
    unsigned ring_nr, ring_tail;
    // Room for the page pointers of a small ring. A larger one gets an allocated array, so
    // ring_pages must be compared with this before it is freed.
    page* ring_internal_pages[AIO_RING_PAGES];
    delayed_work ctx_wq;
    rcu_head ctx_rcu_head;
};

// The sum of ctx_max_reqs over the contexts charged so far, changed under aio_nr_lock and held to
// aio_max_nr by ioctx_alloc.
unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;

}  // extern "C"

namespace {

constexpr unsigned AIO_RING_MAGIC = 0xa10a10a1;
constexpr unsigned AIO_RING_COMPAT_FEATURES = 1, AIO_RING_INCOMPAT_FEATURES = 0;
constexpr unsigned AIO_EVENTS_PER_PAGE = PAGE_SIZE / sizeof(aio_event);
// The header takes the room of one event (32 / 32 = 1), so event i lies at position i + 1 counted
// from the start of the mapping.
constexpr unsigned AIO_EVENTS_OFFSET = sizeof(aio_ring) / sizeof(aio_event);
constexpr unsigned KIOCB_BATCH_SIZE = 32;
constexpr u32 IOCB_FLAG_RESFD = 1;
// The ring's mapping: private anonymous memory, readable and writable.
constexpr unsigned long PROT_READ = 0x1, PROT_WRITE = 0x2, MAP_PRIVATE = 0x2, MAP_ANONYMOUS = 0x800;

enum {
    IOCB_CMD_PREAD = 0,
    IOCB_CMD_PWRITE = 1,
    IOCB_CMD_FSYNC = 2,
    IOCB_CMD_FDSYNC = 3,
    IOCB_CMD_PREADV = 7,
    IOCB_CMD_PWRITEV = 8,
};

DEFINE_SPINLOCK(aio_nr_lock);
kmem_cache* kiocb_cachep;
kmem_cache* kioctx_cachep;
workqueue_struct* aio_wq;

// The pending requests of one submission call.
struct kiocb_batch {
    list_head head;
    long count;
};

// Also cleans up after a setup that stopped half way: ring_nr_pages counts the pages really
// pinned, and a zero ring_mmap_size means there is no mapping to remove.
void aio_free_ring(kioctx* ctx)
{
    for (long i = 0; i < ctx->ring_nr_pages; i++)
        put_page(ctx->ring_pages[i]);
    if (ctx->ring_mmap_size) {
        // vm_munmap works on the current address space, so a context that still has its mapping
        // must lose its last reference in a task of its own process.
        BUG_ON(ctx->ctx_mm != current->addr_space);
        vm_munmap(ctx->ring_mmap_base, ctx->ring_mmap_size);
    }
    if (ctx->ring_pages && ctx->ring_pages != ctx->ring_internal_pages)
        kfree(ctx->ring_pages);
    ctx->ring_pages = nullptr;
    ctx->ring_nr = 0;
}

aio_ring* ring_header(kioctx* ctx) { return (aio_ring*)page_address(ctx->ring_pages[0]); }

// With 4096-byte pages there are 128 positions to a page: event 0 is position 1 of page 0, and
// event 127 is position 128, which is slot 0 of page 1. The index must be below ring_nr.
aio_event* ring_event(kioctx* ctx, unsigned i)
{
    unsigned pos = i + AIO_EVENTS_OFFSET;
    return (aio_event*)page_address(ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE]) + pos % AIO_EVENTS_PER_PAGE;
}

int aio_setup_ring(kioctx* ctx)
{
    // One slot has to stay empty, since equal head and tail mean an empty ring; the extra slots
    // keep the requested number usable.
    unsigned nr_events = ctx->ctx_max_reqs + 2;
    unsigned long size = sizeof(aio_ring) + nr_events * sizeof(aio_event);
    long nr_pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Rounding up to whole pages yields more slots. With 4096-byte pages, 100 requested events
    // become 102, or 3296 bytes, which fit one page and give (4096 - 32) / 32 = 127 slots.
    nr_events = (PAGE_SIZE * nr_pages - sizeof(aio_ring)) / sizeof(aio_event);

    ctx->ring_nr = 0;
    ctx->ring_pages = ctx->ring_internal_pages;
    if (nr_pages > AIO_RING_PAGES) {
        ctx->ring_pages = (page**)kcalloc(nr_pages, sizeof(page*), GFP_KERNEL);
        if (!ctx->ring_pages)
            return -ENOMEM;
    }

    ctx->ring_mmap_size = nr_pages * PAGE_SIZE;
    mm_struct* mm = current->addr_space;
    down_write(&mm->mmap_sem);
    unsigned long populate = 0;
    ctx->ring_mmap_base = do_mmap_pgoff(nullptr, 0, ctx->ring_mmap_size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE,
                                   0, &populate);
    if (IS_ERR_VALUE(ctx->ring_mmap_base)) {
        up_write(&mm->mmap_sem);
        // ring_mmap_base holds an error code here, so the size is cleared to keep aio_free_ring
        // from unmapping it.
        ctx->ring_mmap_size = 0;
        aio_free_ring(ctx);
        return -ENOMEM;
    }
    // Pinning the pages lets post_event write through the kernel's address for them, whatever
    // address space is current at completion time.
    ctx->ring_nr_pages = get_user_pages(current, mm, ctx->ring_mmap_base, nr_pages, 1, 0, ctx->ring_pages, nullptr);
    // The semaphore is released before the error path, because vm_munmap in aio_free_ring takes it
    // for itself.
    up_write(&mm->mmap_sem);
    if (ctx->ring_nr_pages != nr_pages) {
        // A negative value is an error and not a count. A short positive count stays, so that
        // exactly the pages that were pinned are released.
        if (ctx->ring_nr_pages < 0)
            ctx->ring_nr_pages = 0;
        aio_free_ring(ctx);
        return -ENOMEM;
    }
    if (populate)
        mm_populate(ctx->ring_mmap_base, populate);

    ctx->ctx_user_id = ctx->ring_mmap_base;
    ctx->ring_nr = nr_events;

    aio_ring* ring = ring_header(ctx);
    ring->rh_nr = nr_events;
    ring->rh_id = ctx->ctx_user_id;
    ring->rh_head = ring->rh_tail = 0;
    ring->rh_magic = AIO_RING_MAGIC;
    ring->rh_compat_features = AIO_RING_COMPAT_FEATURES;
    ring->rh_incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->rh_header_length = sizeof(aio_ring);
    return 0;
}

// Runs after the grace period, when no lookup_ioctx walker can still be reading the context's list
// node.
void ctx_rcu_free(rcu_head* head)
{
    kmem_cache_free(kioctx_cachep, container_of(head, kioctx, ctx_rcu_head));
}

// The last reference of a context is gone.
void __put_ioctx(kioctx* ctx)
{
    unsigned nr_events = ctx->ctx_max_reqs;
    BUG_ON(ctx->ctx_reqs_active);

    // The work handler uses the ring, the lock and ctx_mm, so it must have finished before any of
    // them is taken apart.
    cancel_delayed_work_sync(&ctx->ctx_wq);
    aio_free_ring(ctx);
    mmdrop(ctx->ctx_mm);
    ctx->ctx_mm = nullptr;
    if (nr_events) {
        spin_lock(&aio_nr_lock);
        BUG_ON(aio_nr < nr_events);
        aio_nr -= nr_events;
        spin_unlock(&aio_nr_lock);
    }
    call_rcu(&ctx->ctx_rcu_head, ctx_rcu_free);
}

void put_ioctx(kioctx* ctx)
{
    BUG_ON(atomic_read(&ctx->ctx_users) <= 0);
    if (atomic_dec_and_test(&ctx->ctx_users))
        __put_ioctx(ctx);
}

// Called with ctx_lock held and the last reference gone. It releases what the request owns, and
// then gives up its place in ctx_reqs_active.
int really_put_req(kioctx* ctx, kiocb* req)
{
    // The file and the eventfd may sleep in their release; fput defers
    // the final work, and the eventfd's put takes no sleeping lock.
    if (req->ki_filp)
        fput(req->ki_filp);
    if (req->ki_eventfd)
        eventfd_ctx_put(req->ki_eventfd);
    if (req->ki_destructor)
        req->ki_destructor(req);
    // A vector of its own was allocated if ki_iovec points elsewhere than the inline one. A
    // request that failed before its setup has a null pointer here, which kfree accepts.
    if (req->ki_iovec != &req->ki_inline_vec)
        kfree(req->ki_iovec);
    kmem_cache_free(kiocb_cachep, req);
    ctx->ctx_reqs_active--;
    // kill_ctx sleeps until the count reaches zero; this wake-up under ctx_lock is what ends its
    // wait.
    if (unlikely(!ctx->ctx_reqs_active && ctx->ctx_dead))
        wake_up_all(&ctx->wait);
    return 1;
}

// Drops a reference of a request (ctx_lock held); 1 when it was freed.
int __aio_put_req(kioctx* ctx, kiocb* req)
{
    req->ki_users--;
    BUG_ON(req->ki_users < 0);
    if (req->ki_users)
        return 0;
    // kill_ctx may have taken the request off the active list already. It uses list_del_init, so
    // unlinking again here is harmless.
    list_del(&req->ki_list);
    req->ki_cancel = nullptr;
    req->ki_retry = nullptr;
    return really_put_req(ctx, req);
}

// Cancels every request of a dying context and waits for them to end.
void kill_ctx(kioctx* ctx)
{
    task_struct* tsk = current;
    DECLARE_WAITQUEUE(wait, tsk);
    aio_event res;

    spin_lock_irq(&ctx->ctx_lock);
    ctx->ctx_dead = 1;
    while (!list_empty(&ctx->ctx_active_reqs)) {
        list_head* pos = ctx->ctx_active_reqs.next;
        kiocb* iocb = list_entry(pos, kiocb, ki_list);
        // Unlinking is what makes the loop advance. The request lives on and stays counted in
        // ctx_reqs_active, which is why the wait below goes by that count and not by the list.
        list_del_init(&iocb->ki_list);
        int (*cancel)(kiocb*, aio_event*) = iocb->ki_cancel;
        // Set under ctx_lock, so a completion that comes later sees it in post_event and puts no
        // event in the ring.
        set_bit(KIF_CANCELLED, &iocb->ki_state);
        if (cancel) {
            // The extra reference keeps the request alive while ctx_lock is released for the
            // callback, as the operation may complete in the meantime.
            iocb->ki_users++;
            spin_unlock_irq(&ctx->ctx_lock);
            cancel(iocb, &res);
            spin_lock_irq(&ctx->ctx_lock);
        }
    }
    if (!ctx->ctx_reqs_active)
        goto out;

    add_wait_queue(&ctx->wait, &wait);
    set_task_state(tsk, TASK_UNINTERRUPTIBLE);
    while (ctx->ctx_reqs_active) {
        spin_unlock_irq(&ctx->ctx_lock);
        io_schedule();
        // The state is set before the lock is retaken and the count read again. A wake-up arriving
        // in between makes the task runnable, and the next io_schedule returns instead of sleeping
        // through it.
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        spin_lock_irq(&ctx->ctx_lock);
    }
    __set_task_state(tsk, TASK_RUNNING);
    remove_wait_queue(&ctx->wait, &wait);
out:
    spin_unlock_irq(&ctx->ctx_lock);
}

// The caller must hold a reference of its own, since the context is still used after the list's
// reference is dropped. On return from kill_ctx no request is active.
void io_destroy(kioctx* ioctx)
{
    mm_struct* mm = current->addr_space;
    spin_lock(&mm->aio_lock);
    int was_dead = ioctx->ctx_dead;
    ioctx->ctx_dead = 1;
    hlist_del_rcu(&ioctx->ctx_list);
    spin_unlock(&mm->aio_lock);
    if (!was_dead)
        put_ioctx(ioctx);
    kill_ctx(ioctx);
    // Tasks sleeping in read_events wait on the same queue; waking them lets them notice ctx_dead.
    wake_up_all(&ioctx->wait);
}

// Returns the context with a reference that the caller must drop with put_ioctx, or null when the
// current process has no live context of that id.
kioctx* lookup_ioctx(unsigned long ctx_id)
{
    mm_struct* mm = current->addr_space;
    kioctx* ret = nullptr;
    rcu_read_guard rcu;
    for (hlist_node* n = rcu_dereference(mm->aio_contexts.first); n; n = rcu_dereference(n->next)) {
        kioctx* ctx = hlist_entry(n, kioctx, ctx_list);
        // A context whose count has reached zero can still be met on the list until the grace
        // period ends. atomic_inc_not_zero refuses to revive it.
        if (ctx->ctx_user_id == ctx_id && !ctx->ctx_dead && atomic_inc_not_zero(&ctx->ctx_users)) {
            ret = ctx;
            break;
        }
    }
    return ret;
}

kiocb* __aio_get_req(kioctx* ctx)
{
    auto* req = static_cast<kiocb*>(kmem_cache_alloc(kiocb_cachep, GFP_KERNEL));
    if (!req)
        return nullptr;
    memset(req, 0, sizeof(*req));
    // One reference belongs to the submitter and one to the operation. post_event drops the
    // second, so a request that completes before io_submit_one is done with it stays valid.
    req->ki_users = 2;
    req->ki_key = 0;
    req->ki_ctx = ctx;
    INIT_LIST_HEAD(&req->ki_run_link);
    return req;
}

// Returns the admitted requests that submission did not use. They hold no file, eventfd or vector
// yet, so they are freed directly instead of through really_put_req.
void kiocb_batch_free(kioctx* ctx, kiocb_batch* batch)
{
    spin_lock_irq_guard g(&ctx->ctx_lock);
    while (!list_empty(&batch->head)) {
        kiocb* req = list_entry(batch->head.next, kiocb, ki_batch_link);
        list_del(&req->ki_batch_link);
        list_del(&req->ki_list);
        kmem_cache_free(kiocb_cachep, req);
        ctx->ctx_reqs_active--;
    }
    if (unlikely(!ctx->ctx_reqs_active && ctx->ctx_dead))
        wake_up_all(&ctx->wait);
}

// Allocates up to a batch of requests and admits as many as the ring has
// room for; the number admitted.
int kiocb_batch_refill(kioctx* ctx, kiocb_batch* batch)
{
    unsigned short allocated, to_alloc;
    long avail;
    kiocb *req, *n;

    to_alloc = min(batch->count, (long)KIOCB_BATCH_SIZE);
    for (allocated = 0; allocated < to_alloc; allocated++) {
        req = __aio_get_req(ctx);
        if (!req)
            break;
        list_add(&req->ki_batch_link, &batch->head);
    }
    if (allocated == 0)
        goto out;

    spin_lock_irq(&ctx->ctx_lock);
    {
        aio_ring* ring = ring_header(ctx);
        // Free slots less those reserved by active requests. With 127 slots, head 0, tail 5 and 3
        // active: (0 + 127 - 1 - 5) % 127 = 121, minus 3 leaves 118. Adding ring_nr first keeps
        // the unsigned sum from going below zero when the tail is ahead of the head.
        avail = (long)((ring->rh_head + ctx->ring_nr - 1 - ctx->ring_tail) % ctx->ring_nr) - ctx->ctx_reqs_active;
    }
    BUG_ON(avail < 0);
    if (avail < allocated) {
        // Drop the requests the ring has no room for.
        list_for_each_entry_safe(req, n, &batch->head, ki_batch_link)
        {
            list_del(&req->ki_batch_link);
            kmem_cache_free(kiocb_cachep, req);
            // With 32 allocated and room for 30, two are freed and the loop stops at 30. With no
            // room it frees the whole batch and the result is 0, which io_submit_one turns into
            // -EAGAIN.
            if (--allocated <= avail)
                break;
        }
    }
    // What is left is the number of control blocks of this call that still have no request, so a
    // later refill allocates no more than can be used.
    batch->count -= allocated;
    list_for_each_entry(req, &batch->head, ki_batch_link)
    {
        list_add(&req->ki_list, &ctx->ctx_active_reqs);
        ctx->ctx_reqs_active++;
    }
    spin_unlock_irq(&ctx->ctx_lock);
out:
    return allocated;
}

// The request returned is already on the active list and counted. From here the caller owns both
// of its references.
kiocb* aio_get_req(kioctx* ctx, kiocb_batch* batch)
{
    if (list_empty(&batch->head) && kiocb_batch_refill(ctx, batch) == 0)
        return nullptr;
    kiocb* req = list_first_entry(&batch->head, kiocb, ki_batch_link);
    list_del(&req->ki_batch_link);
    return req;
}

// Null links mean the request is running or has not been run yet; aio_run_iocb makes them an empty
// list after -EIOCBRETRY. kick_iocb may queue a request only in that second state.
bool is_retried_kiocb(const kiocb* iocb) { return iocb->ki_run_link.next != nullptr; }

void aio_queue_work(kioctx* ctx)
{
    // With a task waiting for events the work starts after one jiffy. Otherwise it is held back
    // for a tenth of a second, which lets further kicks gather into one run.
    unsigned long timeout = waitqueue_active(&ctx->wait) ? 1 : HZ / 10;
    queue_delayed_work(aio_wq, &ctx->ctx_wq, timeout);
}

// Posts a request's event and drops the operation's reference.
int post_event(kiocb* iocb, long res, long res2)
{
    kioctx* ctx = iocb->ki_ctx;
    spin_lock_irqsave_guard g(&ctx->ctx_lock);
    // The request may still be queued for a retry, and must leave the run list before it can be
    // freed. The null test covers a request completing during its own run, whose links are
    // cleared.
    if (iocb->ki_run_link.prev && !list_empty(&iocb->ki_run_link))
        list_del_init(&iocb->ki_run_link);

    // The canceller was given the event already.
    if (!test_bit(KIF_CANCELLED, &iocb->ki_state)) {
        aio_ring* ring = ring_header(ctx);
        unsigned tail = ctx->ring_tail;
        // No check for a full ring is needed here: the request has held its slot since
        // kiocb_batch_refill admitted it.
        aio_event* event = ring_event(ctx, tail);
        if (++tail >= ctx->ring_nr)
            tail = 0;
        event->ev_obj = (u64)(unsigned long)iocb->ki_obj.user;
        event->ev_data = iocb->ki_user_data;
        event->ev_res = res;
        event->ev_res2 = res2;
        // The event is complete before the tail says so.
        smp_wmb();
        ctx->ring_tail = tail;
        ring->rh_tail = tail;
        if (iocb->ki_eventfd)
            eventfd_signal(iocb->ki_eventfd, 1);
    }
    // This may free the request, so what follows uses only the context pointer read at the start.
    int ret = __aio_put_req(ctx, iocb);
    // The new tail must be visible before the wait queue is examined. Otherwise a task that has
    // just queued itself could miss the event while this side sees no waiter, and would sleep on.
    smp_mb();
    if (waitqueue_active(&ctx->wait))
        wake_up(&ctx->wait);
    return ret;
}

// Runs a request once (ctx_lock held, released meanwhile).
ssize_t aio_run_iocb(kiocb* iocb)
{
    kioctx* ctx = iocb->ki_ctx;
    // The caller must hold a reference beyond the operation's, because iocb is touched again after
    // post_event may have dropped that one.
    ssize_t (*retry)(kiocb*) = iocb->ki_retry;
    ssize_t ret;

    if (!retry) {
        printk("%s: iocb->ki_retry = NULL\n", __func__);
        return 0;
    }
    // Cleared before the run, so that a bit found set afterwards means a kick came during it.
    clear_bit(KIF_KICKED, &iocb->ki_state);
    // While it runs, a kick only sets the bit and a completion does not
    // try to unlink it from a run list.
    iocb->ki_run_link.prev = iocb->ki_run_link.next = nullptr;
    spin_unlock_irq(&ctx->ctx_lock);

    if (test_bit(KIF_CANCELLED, &iocb->ki_state)) {
        ret = -EINTR;
        post_event(iocb, ret, 0);
        goto out;
    }
    ret = retry(iocb);
    // -EIOCBQUEUED means that the operation reports its result later through aio_complete, and
    // -EIOCBRETRY that it wants another run after a kick. Any other result is final and is posted
    // now.
    if (ret != -EIOCBRETRY && ret != -EIOCBQUEUED) {
        // The restart codes are meant for a system call that can be re-entered. There is none to
        // restart here, so the process sees -EINTR.
        if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ||
            ret == -ERESTART_RESTARTBLOCK)
            ret = -EINTR;
        post_event(iocb, ret, 0);
    }
out:
    spin_lock_irq(&ctx->ctx_lock);
    if (ret == -EIOCBRETRY) {
        INIT_LIST_HEAD(&iocb->ki_run_link);
        // A kick during the run found null links and set only the bit. The request is queued here
        // on its behalf, or the kick would be lost.
        if (test_bit(KIF_KICKED, &iocb->ki_state)) {
            list_add_tail(&iocb->ki_run_link, &ctx->ctx_run_list);
            aio_queue_work(ctx);
        }
    }
    return ret;
}

// Runs the kicked requests once (ctx_lock held); 1 when more were kicked
// meanwhile.
int __aio_run_iocbs(kioctx* ctx)
{
    LIST_HEAD(run_list);
    // Taking the whole list at once bounds the pass: requests kicked while it runs go to the
    // emptied ctx_run_list and are left for the next one.
    list_splice_init(&ctx->ctx_run_list, &run_list);
    while (!list_empty(&run_list)) {
        kiocb* iocb = list_entry(run_list.next, kiocb, ki_run_link);
        list_del(&iocb->ki_run_link);
        // Keeps the request valid through aio_run_iocb, which may complete it and drop the
        // operation's reference.
        iocb->ki_users++;
        aio_run_iocb(iocb);
        __aio_put_req(ctx, iocb);
    }
    return !list_empty(&ctx->ctx_run_list);
}

void aio_run_all_iocbs(kioctx* ctx)
{
    spin_lock_irq_guard g(&ctx->ctx_lock);
    while (__aio_run_iocbs(ctx))
        ;
}

// Retries from the workqueue. The operations access user buffers, so the worker borrows the
// context's address space and the user address limit, and restores its own afterwards.
void aio_kick_handler(work_struct* work)
{
    kioctx* ctx = container_of(to_delayed_work(work), kioctx, ctx_wq);
    mm_segment_t oldfs = get_fs();
    int requeue;

    set_fs(USER_DS);
    use_mm(ctx->ctx_mm);
    spin_lock_irq(&ctx->ctx_lock);
    requeue = __aio_run_iocbs(ctx);
    spin_unlock_irq(&ctx->ctx_lock);
    unuse_mm(ctx->ctx_mm);
    set_fs(oldfs);
    // Requeueing instead of looping gives the address space back between passes, so a request that
    // is kicked repeatedly does not hold the worker.
    if (requeue)
        queue_delayed_work(aio_wq, &ctx->ctx_wq, 0);
}

kioctx* ioctx_alloc(unsigned nr_events)
{
    mm_struct* mm = current->addr_space;
    auto* ctx = static_cast<kioctx*>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
    if (!ctx)
        return (kioctx*)ERR_PTR(-ENOMEM);

    ctx->ctx_max_reqs = nr_events;
    atomic_inc(&mm->ref_count);
    ctx->ctx_mm = mm;
    // One reference is for the address space's list, dropped by io_destroy or exit_aio, and one
    // for the caller, dropped at the end of sys_io_setup.
    atomic_set(&ctx->ctx_users, 2);
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->ring_lock);
    init_waitqueue_head(&ctx->wait);
    INIT_LIST_HEAD(&ctx->ctx_active_reqs);
    INIT_LIST_HEAD(&ctx->ctx_run_list);
    INIT_DELAYED_WORK(&ctx->ctx_wq, aio_kick_handler);

    if (aio_setup_ring(ctx) < 0) {
        mmdrop(mm);
        kmem_cache_free(kioctx_cachep, ctx);
        return (kioctx*)ERR_PTR(-ENOMEM);
    }

    spin_lock(&aio_nr_lock);
    // The second comparison catches a sum that wrapped around and would pass the first as a small
    // number. The check and the addition share one hold of the lock, so two setups cannot both
    // take the last of the allowance.
    if (aio_nr + ctx->ctx_max_reqs > aio_max_nr || aio_nr + ctx->ctx_max_reqs < aio_nr) {
        spin_unlock(&aio_nr_lock);
        // Nothing was counted in aio_nr for this context.
        ctx->ctx_max_reqs = 0;
        __put_ioctx(ctx);
        return (kioctx*)ERR_PTR(-EAGAIN);
    }
    aio_nr += ctx->ctx_max_reqs;
    spin_unlock(&aio_nr_lock);

    spin_lock_guard g(&mm->aio_lock);
    hlist_add_head_rcu(&ctx->ctx_list, &mm->aio_contexts);
    return ctx;
}

// Reads one event from the ring into ent; 1 when there was one.
int aio_read_evt(kioctx* ctx, aio_event* ent)
{
    aio_ring* ring = ring_header(ctx);
    // A cheap test without the lock; a ring that looks non-empty is examined again under
    // ring_lock, as another reader may have taken the event.
    if (READ_ONCE(ring->rh_head) == READ_ONCE(ring->rh_tail))
        return 0;
    int ret = 0;
    spin_lock_guard g(&ctx->ring_lock);
    // The header is writable by the process: its head is taken modulo
    // the trusted capacity.
    unsigned head = READ_ONCE(ring->rh_head) % ctx->ring_nr;
    if (head != READ_ONCE(ring->rh_tail)) {
        *ent = *ring_event(ctx, head);
        // The event must be copied before the head moves, since kiocb_batch_refill counts the slot
        // as free from then on.
        smp_mb();
        ring->rh_head = (head + 1) % ctx->ring_nr;
        ret = 1;
    }
    return ret;
}

// Lives on the stack of read_events, which must therefore stop the timer before it returns.
struct aio_timeout {
    timer_list timer;
    int timed_out;
    task_struct* p;
};

void timeout_func(unsigned long data)
{
    auto* to = (aio_timeout*)data;
    // The flag is set before the wake-up, so the woken task finds it when it goes round its loop.
    to->timed_out = 1;
    wake_up_process(to->p);
}

// Collects up to nr events and sleeps only while fewer than min_nr have been read. Events already
// delivered take precedence over an error: the count is returned if it is above zero, and the
// error or zero otherwise.
long read_events(kioctx* ctx, long min_nr, long nr, aio_event* event, const timespec* timeout)
{
    // Taken at entry, so the time spent on the first pass and on retries counts towards the
    // timeout.
    long start_jiffies = jiffies;
    task_struct* tsk = current;
    DECLARE_WAITQUEUE(wait, tsk);
    int ret;
    int i = 0;
    aio_event ent;
    aio_timeout to;
    int retry = 0;

    memset(&ent, 0, sizeof(ent));
again:
    ret = 0;
    while (i < nr) {
        ret = aio_read_evt(ctx, &ent);
        if (ret <= 0)
            break;
        ret = -EFAULT;
        if (unlikely(copy_to_user(event, &ent, sizeof(ent))))
            break;
        ret = 0;
        event++;
        i++;
    }
    if (min_nr <= i)
        return i;
    if (ret)
        return ret;

    // Kicked requests may be waiting for delayed work. Running them here, once, can produce the
    // missing events without sleeping.
    if (!retry && unlikely(!list_empty(&ctx->ctx_run_list))) {
        retry = 1;
        aio_run_all_iocbs(ctx);
        goto again;
    }

    setup_timer_on_stack(&to.timer, timeout_func, (unsigned long)&to);
    to.timed_out = 0;
    to.p = tsk;
    if (timeout) {
        timespec ts;
        ret = -EFAULT;
        if (unlikely(copy_from_user(&ts, timeout, sizeof(ts))))
            goto out;
        unsigned long expires = start_jiffies + timespec_to_jiffies(&ts);
        // A zero timeout, or one that has already run out, arms no timer. The loop below then
        // makes one more attempt at the ring and leaves.
        if (time_after(expires, jiffies))
            mod_timer(&to.timer, expires);
        else
            to.timed_out = 1;
    }

    while (likely(i < nr)) {
        // The wait is exclusive: wake_up for a single event rouses one such reader, while the
        // wake_up_all of a teardown reaches them all.
        add_wait_queue_exclusive(&ctx->wait, &wait);
        do {
            // The state is set before the ring is read. An event posted after the read then makes
            // the task runnable again and schedule does not sleep through it.
            set_task_state(tsk, TASK_INTERRUPTIBLE);
            ret = aio_read_evt(ctx, &ent);
            if (ret)
                break;
            // Once min_nr is reached an empty ring ends the call. With min_nr 2 and nr 8, events
            // beyond the second are still taken if they are there, but not waited for.
            if (min_nr <= i)
                break;
            if (unlikely(ctx->ctx_dead)) {
                ret = -EINVAL;
                break;
            }
            if (to.timed_out)
                break;
            // io_schedule accounts the sleep as waiting for I/O, which holds only while requests
            // are outstanding.
            if (ctx->ctx_reqs_active)
                io_schedule();
            else
                schedule();
            if (signal_pending(tsk)) {
                ret = -EINTR;
                break;
            }
        } while (1);
        set_task_state(tsk, TASK_RUNNING);
        remove_wait_queue(&ctx->wait, &wait);

        if (unlikely(ret <= 0))
            break;
        ret = -EFAULT;
        if (unlikely(copy_to_user(event, &ent, sizeof(ent))))
            break;
        event++;
        i++;
    }
    if (timeout)
        del_timer_sync(&to.timer);
out:
    destroy_timer_on_stack(&to.timer);
    return i ? i : ret;
}

// Moves the request's vector past the bytes an operation did.
void aio_advance_iovec(kiocb* iocb, size_t done)
{
    BUG_ON(done > iocb->ki_left);
    iocb->ki_left -= done;
    while (done) {
        BUG_ON(iocb->ki_cur_seg >= iocb->ki_nr_segs);
        iovec* iov = &iocb->ki_iovec[iocb->ki_cur_seg];
        size_t this_one = min(done, iov->iov_len);
        iov->iov_base = (char*)iov->iov_base + this_one;
        iov->iov_len -= this_one;
        done -= this_one;
        if (iov->iov_len == 0)
            iocb->ki_cur_seg++;
    }
}

// The ki_retry of reads and writes. It repeats the file's operation until the request is done,
// makes no progress or fails. Progress is kept in ki_left, ki_cur_seg and the vector, so a run
// after -EIOCBRETRY continues where the last one stopped.
ssize_t aio_rw_vect_retry(kiocb* iocb)
{
    file* f = iocb->ki_filp;
    inode* in = file_inode(f);
    ssize_t (*rw_op)(kiocb*, const iovec*, unsigned long, loff_t);
    ssize_t ret = 0;
    unsigned short opcode;

    if (iocb->ki_opcode == IOCB_CMD_PREADV || iocb->ki_opcode == IOCB_CMD_PREAD) {
        rw_op = f->f_op->aio_read;
        opcode = IOCB_CMD_PREADV;
    } else {
        rw_op = f->f_op->aio_write;
        opcode = IOCB_CMD_PWRITEV;
    }
    if (iocb->ki_pos < 0)
        return -EINVAL;

    // Operations may consume the vector they are handed (pipes do): they
    // get a copy, so that the request's own vector counts what was done.
    iovec stack_vec[8];
    iovec* scratch = stack_vec;
    if (iocb->ki_nr_segs - iocb->ki_cur_seg > ARRAY_SIZE(stack_vec)) {
        scratch = (iovec*)kmalloc((iocb->ki_nr_segs - iocb->ki_cur_seg) * sizeof(iovec), GFP_KERNEL);
        if (!scratch)
            return -ENOMEM;
    }
    do {
        // Worked out anew each time round, as aio_advance_iovec may have finished some segments.
        // The count only shrinks, so scratch stays large enough.
        unsigned long nsegs = iocb->ki_nr_segs - iocb->ki_cur_seg;
        memcpy(scratch, &iocb->ki_iovec[iocb->ki_cur_seg], nsegs * sizeof(iovec));
        ret = rw_op(iocb, scratch, nsegs, iocb->ki_pos);
        // The operation moves ki_pos itself.
        if (ret > 0)
            aio_advance_iovec(iocb, ret);
        // A direct read that stopped before a buffer page it could not pin
        // ends there, as a synchronous one does.
        if (test_and_clear_bit(KIF_BUFFER_REFUSED, &iocb->ki_state))
            break;
        // Partial reads from pipes and sockets are not retried.
    } while (ret > 0 && iocb->ki_left > 0 &&
             (opcode == IOCB_CMD_PWRITEV || (!S_ISFIFO(in->i_mode) && !S_ISSOCK(in->i_mode))));
    if (scratch != stack_vec)
        kfree(scratch);

    // A partial pipe read ends the loop with its own count, which is the
    // total too.
    if (ret >= 0 || iocb->ki_left == 0)
        ret = iocb->ki_nbytes - iocb->ki_left;
    // An error after some of the request was done (a write out of space, a
    // read whose next buffer page could not be pinned) is a short count:
    // the file, or the buffer, has changed that far.
    if (ret < 0 && ret != -EIOCBQUEUED && ret != -EIOCBRETRY && iocb->ki_nbytes - iocb->ki_left)
        ret = iocb->ki_nbytes - iocb->ki_left;
    return ret;
}

// The 1 asks the file for a data-only sync; aio_fsync passes 0 for a full one.
ssize_t aio_fdsync(kiocb* iocb)
{
    file* f = iocb->ki_filp;
    return f->f_op->aio_fsync ? f->f_op->aio_fsync(iocb, 1) : -EINVAL;
}

ssize_t aio_fsync(kiocb* iocb)
{
    file* f = iocb->ki_filp;
    return f->f_op->aio_fsync ? f->f_op->aio_fsync(iocb, 0) : -EINVAL;
}

// Copies and checks the user's vector. ki_nbytes comes in as the number of segments and leaves as
// the number of bytes: three segments of 4096 turn 3 into 12288.
ssize_t aio_setup_vectored_rw(int type, kiocb* kiocb)
{
    ssize_t ret = rw_copy_check_uvector(type, (const iovec*)kiocb->ki_buf, kiocb->ki_nbytes, 1,
                                        &kiocb->ki_inline_vec, &kiocb->ki_iovec);
    if (ret < 0)
        return ret;
    ret = rw_verify_area(type, kiocb->ki_filp, &kiocb->ki_pos, ret);
    if (ret < 0)
        return ret;
    // The segment count must be saved before ki_nbytes is overwritten with the byte total.
    kiocb->ki_nr_segs = kiocb->ki_nbytes;
    kiocb->ki_cur_seg = 0;
    kiocb->ki_nbytes = ret;
    kiocb->ki_left = ret;
    return 0;
}

ssize_t aio_setup_single_vector(int type, file* f, kiocb* kiocb)
{
    // The directions look reversed because a read from the file writes to the user's buffer.
    if (!access_ok(type == READ ? VERIFY_WRITE : VERIFY_READ, kiocb->ki_buf, kiocb->ki_left))
        return -EFAULT;
    int bytes = rw_verify_area(type, f, &kiocb->ki_pos, kiocb->ki_left);
    if (bytes < 0)
        return bytes;
    kiocb->ki_iovec = &kiocb->ki_inline_vec;
    kiocb->ki_iovec->iov_base = kiocb->ki_buf;
    kiocb->ki_iovec->iov_len = bytes;
    kiocb->ki_nr_segs = 1;
    kiocb->ki_cur_seg = 0;
    return 0;
}

// Checks the file's mode and the buffer, and picks the ki_retry that aio_run_iocb will call.
// ki_retry starts out null, and whether it got set decides the result: a -EINVAL prepared in ret
// counts only if the file lacks the operation.
ssize_t aio_setup_iocb(kiocb* kiocb)
{
    file* f = kiocb->ki_filp;
    ssize_t ret = 0;

    switch (kiocb->ki_opcode) {
    case IOCB_CMD_PREAD:
    case IOCB_CMD_PWRITE: {
        bool rd = kiocb->ki_opcode == IOCB_CMD_PREAD;
        if (unlikely(!(f->f_mode & (rd ? FMODE_READ : FMODE_WRITE))))
            return -EBADF;
        ret = aio_setup_single_vector(rd ? READ : WRITE, f, kiocb);
        if (ret)
            return ret;
        ret = -EINVAL;
        if (rd ? f->f_op->aio_read : f->f_op->aio_write)
            kiocb->ki_retry = aio_rw_vect_retry;
        break;
    }
    case IOCB_CMD_PREADV:
    case IOCB_CMD_PWRITEV: {
        bool rd = kiocb->ki_opcode == IOCB_CMD_PREADV;
        if (unlikely(!(f->f_mode & (rd ? FMODE_READ : FMODE_WRITE))))
            return -EBADF;
        ret = aio_setup_vectored_rw(rd ? READ : WRITE, kiocb);
        if (ret)
            return ret;
        ret = -EINVAL;
        if (rd ? f->f_op->aio_read : f->f_op->aio_write)
            kiocb->ki_retry = aio_rw_vect_retry;
        break;
    }
    case IOCB_CMD_FDSYNC:
        ret = -EINVAL;
        if (f->f_op->aio_fsync)
            kiocb->ki_retry = aio_fdsync;
        break;
    case IOCB_CMD_FSYNC:
        ret = -EINVAL;
        if (f->f_op->aio_fsync)
            kiocb->ki_retry = aio_fsync;
        break;
    default:
        ret = -EINVAL;
    }
    if (!kiocb->ki_retry)
        return ret;
    return 0;
}

int io_submit_one(kioctx* ctx, aio_request_block* user_iocb, aio_request_block* cb, kiocb_batch* batch)
{
    if (cb->rq_reserved1 || cb->rq_reserved2)
        return -EINVAL;
    // The address must fit in 32 bits and the length in a signed 32-bit integer, so the narrowing
    // to pointer and size below loses nothing.
    if (unlikely(cb->rq_buf > 0xffffffffULL || cb->rq_nbytes > 0x7fffffffULL))
        return -EINVAL;

    file* f = fget(cb->rq_fd);
    if (unlikely(!f))
        return -EBADF;

    kiocb* req = aio_get_req(ctx, batch);
    if (unlikely(!req)) {
        fput(f);
        return -EAGAIN;
    }
    // From here the request owns the file, and the error path releases it through aio_put_req
    // instead of calling fput.
    req->ki_filp = f;
    ssize_t ret;
    if (cb->rq_flags & IOCB_FLAG_RESFD) {
        req->ki_eventfd = eventfd_ctx_fdget((int)cb->rq_resfd);
        if (IS_ERR(req->ki_eventfd)) {
            ret = PTR_ERR(req->ki_eventfd);
            // The error pointer must not stay in the request, or really_put_req would try to
            // release it as an eventfd.
            req->ki_eventfd = nullptr;
            goto out_put_req;
        }
    }
    ret = put_user(req->ki_key, &user_iocb->rq_key);
    if (unlikely(ret))
        goto out_put_req;

    req->ki_obj.user = user_iocb;
    req->ki_user_data = cb->rq_data;
    req->ki_pos = cb->rq_offset;
    req->ki_buf = (char*)(unsigned long)cb->rq_buf;
    req->ki_left = req->ki_nbytes = cb->rq_nbytes;
    req->ki_opcode = cb->rq_opcode;

    ret = aio_setup_iocb(req);
    if (ret)
        goto out_put_req;

    spin_lock_irq(&ctx->ctx_lock);
    // A context destroyed meanwhile takes no more requests: kill_ctx saw
    // this one on the active list or we see it dead.
    if (ctx->ctx_dead) {
        spin_unlock_irq(&ctx->ctx_lock);
        ret = -EINVAL;
        goto out_put_req;
    }
    // The result is not passed on: once a request has been started, its failure is reported by an
    // event and the submission counts as successful.
    aio_run_iocb(req);
    if (!list_empty(&ctx->ctx_run_list)) {
        while (__aio_run_iocbs(ctx))
            ;
    }
    spin_unlock_irq(&ctx->ctx_lock);

    aio_put_req(req);
    return 0;

// A request that was not started has nobody to drop the operation's reference, so both are dropped
// here. No event is posted; the caller gets the error directly.
out_put_req:
    aio_put_req(req);
    aio_put_req(req);
    return ret;
}

long do_io_submit(unsigned long ctx_id, long nr, aio_request_block** iocbpp)
{
    if (unlikely(nr < 0))
        return -EINVAL;
    // Capping nr keeps nr * sizeof(*iocbpp) within a signed 32-bit range for the access check
    // below.
    if (unlikely(nr > (long)(0x7fffffffUL / sizeof(*iocbpp))))
        nr = 0x7fffffffUL / sizeof(*iocbpp);
    if (unlikely(!access_ok(VERIFY_READ, iocbpp, nr * sizeof(*iocbpp))))
        return -EFAULT;

    kioctx* ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;

    kiocb_batch batch;
    INIT_LIST_HEAD(&batch.head);
    batch.count = nr;
    blk_plug plug;
    blk_start_plug(&plug);

    long i;
    int ret = 0;
    for (i = 0; i < nr; i++) {
        aio_request_block* user_iocb;
        aio_request_block tmp;
        if (unlikely(__get_user(user_iocb, iocbpp + i))) {
            ret = -EFAULT;
            break;
        }
        if (unlikely(copy_from_user(&tmp, user_iocb, sizeof(tmp)))) {
            ret = -EFAULT;
            break;
        }
        ret = io_submit_one(ctx, user_iocb, &tmp, &batch);
        if (ret)
            break;
    }
    blk_finish_plug(&plug);
    // Unused requests still count in ctx_reqs_active. They go back before the reference is
    // dropped, since __put_ioctx insists on a count of zero and a kill_ctx may be waiting for it.
    kiocb_batch_free(ctx, &batch);
    put_ioctx(ctx);
    // If the third of five blocks is refused, the result is 2 and its error is not reported. An
    // error is returned only when the very first block fails.
    return i ? i : ret;
}

// Needs ctx_lock, and takes no reference: the caller must raise ki_users before releasing the lock
// if it wants to keep the request.
kiocb* lookup_kiocb(kioctx* ctx, aio_request_block* user_iocb, u32 key)
{
    list_head* pos;
    list_for_each(pos, &ctx->ctx_active_reqs)
    {
        kiocb* kiocb = list_entry(pos, ::kiocb, ki_list);
        if (kiocb->ki_obj.user == user_iocb && kiocb->ki_key == key)
            return kiocb;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int aio_put_req(kiocb* req)
{
    kioctx* ctx = req->ki_ctx;
    spin_lock_irqsave_guard g(&ctx->ctx_lock);
    return __aio_put_req(ctx, req);
}

// Tells a request that returned -EIOCBRETRY, or is about to, that another run is worthwhile.
void kick_iocb(kiocb* iocb)
{
    // A synchronous request is retried by the task waiting on it.
    if (is_sync_kiocb(iocb)) {
        set_bit(KIF_KICKED, &iocb->ki_state);
        wake_up_process(iocb->ki_obj.tsk);
        return;
    }
    kioctx* ctx = iocb->ki_ctx;
    unsigned long flags;
    bool queue = false;
    spin_lock_irqsave(&ctx->ctx_lock, flags);
    // Queues the request only if this is the first kick since its last run, it is not running, and
    // it is not on a run list yet. While it runs the bit alone is enough, as aio_run_iocb looks at
    // it afterwards.
    if (!test_and_set_bit(KIF_KICKED, &iocb->ki_state) && is_retried_kiocb(iocb) && list_empty(&iocb->ki_run_link)) {
        list_add_tail(&iocb->ki_run_link, &ctx->ctx_run_list);
        queue = true;
    }
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    if (queue)
        aio_queue_work(ctx);
}

// Reports the end of an operation that returned -EIOCBQUEUED. A synchronous request gets its
// result in ki_user_data for wait_on_sync_kiocb; others get an event. The return value is 1 when
// the request is finished with or freed.
int aio_complete(kiocb* iocb, long res, long res2)
{
    if (is_sync_kiocb(iocb)) {
        BUG_ON(iocb->ki_users != 1);
        iocb->ki_user_data = (u64)res;
        // The waiter may return and reuse its stack as soon as ki_users
        // drops, so everything needed afterwards is read first.
        task_struct* waiter = iocb->ki_obj.tsk;
        // The result must be visible before ki_users becomes zero, as the waiter reads
        // ki_user_data once it sees that.
        smp_mb();
        WRITE_ONCE(iocb->ki_users, 0);
        wake_up_process(waiter);
        return 1;
    }

    // An operation that the retry loop queued after earlier ones had moved
    // bytes counts its own: the request's result is the whole, and an error
    // after those bytes is a short count, as in the loop.
    if (iocb->ki_retry == aio_rw_vect_retry) {
        // For 8192 bytes of which the loop did 4096, a queued part that completes 4096 reports
        // 8192, and one that fails reports 4096.
        long done = long(iocb->ki_nbytes - iocb->ki_left);
        if (done > 0)
            res = res >= 0 ? res + done : done;
    }
    return post_event(iocb, res, res2);
}

ssize_t wait_on_sync_kiocb(kiocb* iocb)
{
    while (READ_ONCE(iocb->ki_users)) {
        // Setting the state before testing ki_users again closes the gap in which aio_complete
        // could clear the count and wake the task just before it sleeps.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(iocb->ki_users))
            break;
        io_schedule();
    }
    __set_current_state(TASK_RUNNING);
    return (ssize_t)(long)iocb->ki_user_data;
}

// Tears down the contexts a process leaves behind. After kill_ctx the list's reference should be
// the only one left; a larger count is logged.
void exit_aio(mm_struct* mm)
{
    while (!hlist_empty(&mm->aio_contexts)) {
        kioctx* ctx = hlist_entry(mm->aio_contexts.first, kioctx, ctx_list);
        hlist_del_rcu(&ctx->ctx_list);
        kill_ctx(ctx);
        if (atomic_read(&ctx->ctx_users) != 1)
            printk(KERN_DEBUG "%s:ioctx still alive: %d %d %d\n", __func__, atomic_read(&ctx->ctx_users), ctx->ctx_dead,
                   ctx->ctx_reqs_active);
        // The mapping goes away with the address space itself.
        ctx->ring_mmap_size = 0;
        put_ioctx(ctx);
    }
}

long sys_io_setup(unsigned nr_events, unsigned long* ctxp)
{
    unsigned long ctx;
    long ret = get_user(ctx, ctxp);
    if (unlikely(ret))
        return ret;
    // The handle variable must be zero on entry, which guards a process against overwriting the
    // handle of a context still in use.
    if (unlikely(ctx || nr_events == 0 || nr_events > 0x200000))
        return -EINVAL;
    // A request that could not be granted even with no other context is turned away before a ring
    // is built. The exact check against aio_nr is in ioctx_alloc.
    if (nr_events > aio_max_nr)
        return -EAGAIN;

    kioctx* ioctx = ioctx_alloc(nr_events);
    ret = PTR_ERR(ioctx);
    if (!IS_ERR(ioctx)) {
        ret = put_user(ioctx->ctx_user_id, ctxp);
        // The process did not learn the handle, so the context is destroyed: io_destroy drops the
        // list's reference and the put below the one from ioctx_alloc.
        if (ret)
            io_destroy(ioctx);
        put_ioctx(ioctx);
    }
    return ret;
}

long sys_io_destroy(unsigned long ctx)
{
    kioctx* ioctx = lookup_ioctx(ctx);
    if (likely(ioctx)) {
        io_destroy(ioctx);
        put_ioctx(ioctx);
        return 0;
    }
    return -EINVAL;
}

long sys_io_submit(unsigned long ctx_id, long nr, aio_request_block** iocbpp) { return do_io_submit(ctx_id, nr, iocbpp); }

long sys_io_cancel(unsigned long ctx_id, aio_request_block* user_iocb, aio_event* result)
{
    u32 key;
    if (unlikely(get_user(key, &user_iocb->rq_key)))
        return -EFAULT;
    kioctx* ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;

    spin_lock_irq(&ctx->ctx_lock);
    int (*cancel)(kiocb*, aio_event*) = nullptr;
    kiocb* kiocb = lookup_kiocb(ctx, user_iocb, key);
    if (kiocb && kiocb->ki_cancel) {
        cancel = kiocb->ki_cancel;
        // Taken under ctx_lock together with the lookup, so the request cannot be freed between
        // being found and being passed to its cancel callback.
        kiocb->ki_users++;
        // Stops post_event from putting an event in the ring; the event goes to the caller through
        // result instead.
        set_bit(KIF_CANCELLED, &kiocb->ki_state);
    }
    spin_unlock_irq(&ctx->ctx_lock);

    int ret = -EINVAL;
    if (cancel) {
        aio_event tmp = {};
        tmp.ev_obj = (u64)(unsigned long)kiocb->ki_obj.user;
        tmp.ev_data = kiocb->ki_user_data;
        ret = cancel(kiocb, &tmp);
        if (!ret && copy_to_user(result, &tmp, sizeof(tmp)))
            ret = -EFAULT;
    }
    put_ioctx(ctx);
    return ret;
}

long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, aio_event* events, const timespec* timeout)
{
    kioctx* ioctx = lookup_ioctx(ctx_id);
    long ret = -EINVAL;
    if (likely(ioctx)) {
        // More events wanted than may be read would wait for good.
        if (likely(min_nr <= (long)ring_header(ioctx)->rh_nr && min_nr >= 0 && min_nr <= nr))
            ret = read_events(ioctx, min_nr, nr, events, timeout);
        put_ioctx(ioctx);
    }
    return ret;
}

}  // extern "C"

// SLAB_PANIC makes a failed cache creation fatal at boot, so the caches are not checked here,
// while the workqueue needs the BUG_ON.
static int __init aio_setup(void)
{
    kiocb_cachep = kmem_cache_create("kiocb", sizeof(kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    aio_wq = alloc_workqueue("aio", 0, 1);
    BUG_ON(!aio_wq);
    return 0;
}
device_initcall(aio_setup);

EXPORT_SYMBOL(aio_complete);
EXPORT_SYMBOL(aio_put_req);
EXPORT_SYMBOL(kick_iocb);
EXPORT_SYMBOL(wait_on_sync_kiocb);
