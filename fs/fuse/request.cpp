// The life of a FUSE request: allocation, the admission gate while the
// connection is blocked, unique ids, the pending, processing, io,
// interrupt, background and forget queues, synchronous and background
// sending, waiting through signals, completion, and the teardown of a
// connection by abort or unmount.
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/moduleparam.h>
#include <drelm/pagemap.h>
#include <drelm/random.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/cred.h>
#include <drelm/mm.h>
#include <drelm/swap.h>

#include "fuse_i.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "fuse."

namespace {

kmem_cache* fuse_req_cachep;

void sanitize_global_limit(unsigned* limit)
{
    if (*limit == 0)
        *limit = ((totalram_pages << PAGE_SHIFT) >> 13) / FUSE_REQUEST_OBJ_SIZE;
    if (*limit >= 1 << 16)
        *limit = (1 << 16) - 1;
}

// What an unprivileged mount may set; 0 means "a share of memory".
int set_global_limit(const char* val, const kernel_param* kp)
{
    int rv = param_set_uint(val, kp);
    if (rv)
        return rv;
    sanitize_global_limit(static_cast<unsigned*>(kp->arg));
    return 0;
}

const kernel_param_ops fuse_limit_ops = {
    .set = set_global_limit,
    .get = param_get_uint,
    .free = nullptr,
};

}  // namespace

unsigned max_user_bgreq;
unsigned max_user_congthresh;
module_param_cb(max_user_bgreq, &fuse_limit_ops, &max_user_bgreq, 0644);
module_param_cb(max_user_congthresh, &fuse_limit_ops, &max_user_congthresh, 0644);

namespace {

void block_sigs(sigset_t* oldset)
{
    sigset_t mask;
    siginitsetinv(&mask, sigmask(SIGKILL));
    sigprocmask(SIG_BLOCK, &mask, oldset);
}

void restore_sigs(sigset_t* oldset) { sigprocmask(SIG_SETMASK, oldset, nullptr); }

fuse_req* request_alloc(unsigned npages, gfp_t flags)
{
    fuse_req* req = static_cast<fuse_req*>(kmem_cache_alloc(fuse_req_cachep, flags));
    if (!req)
        return nullptr;
    page** pages;
    fuse_page_desc* page_descs;
    if (npages <= 1) {
        pages = req->inline_pages;
        page_descs = req->inline_page_descs;
    } else {
        pages = static_cast<page**>(kmalloc(sizeof(page*) * npages, flags));
        page_descs = static_cast<fuse_page_desc*>(kmalloc(sizeof(fuse_page_desc) * npages, flags));
        if (!pages || !page_descs) {
            kfree(pages);
            kfree(page_descs);
            kmem_cache_free(fuse_req_cachep, req);
            return nullptr;
        }
    }
    fuse_request_init(req, pages, page_descs, npages);
    return req;
}

// The header's ids: the caller's filesystem identity and its thread id.
void fuse_req_init_context(fuse_req* req)
{
    req->in.h.uid = current_fsuid() == INVALID_UID ? 65534 : current_fsuid();
    req->in.h.gid = current_fsgid() == INVALID_GID ? 65534 : current_fsgid();
    req->in.h.pid = current->tid;
}

void __fuse_get_request(fuse_req* req) { atomic_inc(&req->count); }

// Drops a reference that is never the last.
void __fuse_put_request(fuse_req* req)
{
    BUG_ON(atomic_read(&req->count) < 2);
    atomic_dec(&req->count);
}

fuse_req* get_reserved_req(fuse_conn* fc, file* f)
{
    fuse_req* req = nullptr;
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    do {
        wait_event(fc->reserved_req_waitq, ff->reserved_req);
        spin_lock(&fc->lock);
        if (ff->reserved_req) {
            req = ff->reserved_req;
            ff->reserved_req = nullptr;
            req->stolen_file = get_file(f);
        }
        spin_unlock(&fc->lock);
    } while (!req);
    return req;
}

// Gives a borrowed request back to the file it came from.
void put_reserved_req(fuse_conn* fc, fuse_req* req)
{
    file* f = req->stolen_file;
    fuse_file* ff = static_cast<fuse_file*>(f->f_private);
    spin_lock(&fc->lock);
    fuse_request_init(req, req->pages, req->page_descs, req->max_pages);
    BUG_ON(ff->reserved_req);
    ff->reserved_req = req;
    wake_up_all(&fc->reserved_req_waitq);
    spin_unlock(&fc->lock);
    fput(f);
}

unsigned len_args(unsigned numargs, const fuse_in_arg* args)
{
    unsigned nbytes = 0;
    for (unsigned i = 0; i < numargs; i++)
        nbytes += args[i].size;
    return nbytes;
}

void flush_bg_queue(fuse_conn* fc)
{
    while (fc->active_background < fc->max_background && !list_empty(&fc->bg_queue)) {
        fuse_req* req = list_entry(fc->bg_queue.next, fuse_req, list);
        list_del(&req->list);
        fc->active_background++;
        req->in.h.unique = fuse_get_unique(fc);
        fuse_queue_request(fc, req);
    }
}

// Sleeps until the answer comes or a signal is pending; lock is dropped
// while asleep.
void wait_answer_interruptible(fuse_conn* fc, fuse_req* req)
{
    if (signal_pending(current))
        return;
    spin_unlock(&fc->lock);
    wait_event_interruptible(req->waitq, req->state == FUSE_REQ_FINISHED);
    spin_lock(&fc->lock);
}

void request_wait_answer(fuse_conn* fc, fuse_req* req)
{
    if (!fc->no_interrupt) {
        // Any signal may interrupt this.
        wait_answer_interruptible(fc, req);
        if (req->aborted)
            goto aborted;
        if (req->state == FUSE_REQ_FINISHED)
            return;
        req->interrupted = 1;
        if (req->state == FUSE_REQ_SENT)
            fuse_queue_interrupt(fc, req);
    }

    if (!req->force) {
        sigset_t oldset;
        // Only a fatal signal may interrupt this.
        block_sigs(&oldset);
        wait_answer_interruptible(fc, req);
        restore_sigs(&oldset);
        if (req->aborted)
            goto aborted;
        if (req->state == FUSE_REQ_FINISHED)
            return;
        // Not read by the daemon yet: withdraw it.
        if (req->state == FUSE_REQ_PENDING) {
            list_del_init(&req->list);
            __fuse_put_request(req);
            req->out.h.error = -EINTR;
            return;
        }
    }

    // The daemon holds it, or it was forced: wait it out.
    spin_unlock(&fc->lock);
    wait_event(req->waitq, req->state == FUSE_REQ_FINISHED);
    spin_lock(&fc->lock);
    if (!req->aborted)
        return;

aborted:
    BUG_ON(req->state != FUSE_REQ_FINISHED);
    if (req->locked) {
        // The daemon's copy into the caller's buffers must end before the
        // caller returns and frees them.
        spin_unlock(&fc->lock);
        wait_event(req->waitq, !req->locked);
        spin_lock(&fc->lock);
    }
}

void end_requests(fuse_conn* fc, list_head* head)
{
    while (!list_empty(head)) {
        fuse_req* req = list_entry(head->next, fuse_req, list);
        req->out.h.error = -ECONNABORTED;
        fuse_request_end(fc, req);
        spin_lock(&fc->lock);
    }
}

// Ends the requests whose buffers a daemon copy may still be using: each
// is marked aborted, and its callback runs only once the copy is done.
void end_io_requests(fuse_conn* fc)
{
    while (!list_empty(&fc->io)) {
        fuse_req* req = list_entry(fc->io.next, fuse_req, list);
        void (*end)(fuse_conn*, fuse_req*) = req->end;

        req->aborted = 1;
        req->out.h.error = -ECONNABORTED;
        req->state = FUSE_REQ_FINISHED;
        list_del_init(&req->list);
        wake_up(&req->waitq);
        if (end) {
            req->end = nullptr;
            __fuse_get_request(req);
            spin_unlock(&fc->lock);
            wait_event(req->waitq, !req->locked);
            end(fc, req);
            fuse_put_request(fc, req);
            spin_lock(&fc->lock);
        }
    }
}

void request_send(fuse_conn* fc, fuse_req* req)
{
    spin_lock_guard g(&fc->lock);
    if (!fc->connected) {
        req->out.h.error = -ENOTCONN;
    } else if (fc->conn_error) {
        req->out.h.error = -ECONNREFUSED;
    } else {
        req->in.h.unique = fuse_get_unique(fc);
        fuse_queue_request(fc, req);
        // The reference the waiter holds until the answer.
        __fuse_get_request(req);
        request_wait_answer(fc, req);
    }
}

fuse_forget_link* dequeue_forget_one(fuse_conn* fc)
{
    fuse_forget_link* head = fc->forget_list_head.next;
    fc->forget_list_head.next = head->next;
    if (fc->forget_list_head.next == nullptr)
        fc->forget_list_tail = &fc->forget_list_head;
    return head;
}

}  // namespace

extern "C" {

void fuse_request_init(fuse_req* req, page** pages, fuse_page_desc* page_descs, unsigned npages)
{
    memset(req, 0, sizeof(*req));
    memset(pages, 0, sizeof(*pages) * npages);
    memset(page_descs, 0, sizeof(*page_descs) * npages);
    INIT_LIST_HEAD(&req->list);
    INIT_LIST_HEAD(&req->intr_entry);
    INIT_LIST_HEAD(&req->writepages_entry);
    init_waitqueue_head(&req->waitq);
    atomic_set(&req->count, 1);
    req->pages = pages;
    req->page_descs = page_descs;
    req->max_pages = npages;
}

fuse_req* fuse_request_alloc(unsigned npages) { return request_alloc(npages, GFP_KERNEL); }

fuse_req* fuse_request_alloc_nofs(unsigned npages) { return request_alloc(npages, GFP_NOFS); }

void fuse_request_free(fuse_req* req)
{
    if (req->pages != req->inline_pages) {
        kfree(req->pages);
        kfree(req->page_descs);
    }
    kmem_cache_free(fuse_req_cachep, req);
}

fuse_req* fuse_get_req(fuse_conn* fc, unsigned npages)
{
    sigset_t oldset;
    atomic_inc(&fc->num_waiting);
    block_sigs(&oldset);
    int intr = wait_event_interruptible(fc->blocked_waitq, !fc->blocked);
    restore_sigs(&oldset);
    int err = -EINTR;
    if (intr)
        goto out;

    err = -ENOTCONN;
    if (!fc->connected)
        goto out;

    {
        fuse_req* req = fuse_request_alloc(npages);
        err = -ENOMEM;
        if (!req)
            goto out;
        fuse_req_init_context(req);
        req->waiting = 1;
        return req;
    }

out:
    atomic_dec(&fc->num_waiting);
    return static_cast<fuse_req*>(ERR_PTR(err));
}

fuse_req* fuse_get_req_nofail_nopages(fuse_conn* fc, file* f)
{
    atomic_inc(&fc->num_waiting);
    wait_event(fc->blocked_waitq, !fc->blocked);
    fuse_req* req = fuse_request_alloc(0);
    if (!req)
        req = get_reserved_req(fc, f);
    fuse_req_init_context(req);
    req->waiting = 1;
    return req;
}

void fuse_put_request(fuse_conn* fc, fuse_req* req)
{
    if (atomic_dec_and_test(&req->count)) {
        if (req->waiting)
            atomic_dec(&fc->num_waiting);
        if (req->stolen_file)
            put_reserved_req(fc, req);
        else
            fuse_request_free(req);
    }
}

u64 fuse_get_unique(fuse_conn* fc)
{
    fc->reqctr++;
    // Zero is the mark of a notification.
    if (fc->reqctr == 0)
        fc->reqctr = 1;
    return fc->reqctr;
}

void fuse_queue_request(fuse_conn* fc, fuse_req* req)
{
    req->in.h.len = sizeof(fuse_in_header) + len_args(req->in.numargs, req->in.args);
    list_add_tail(&req->list, &fc->pending);
    req->state = FUSE_REQ_PENDING;
    if (!req->waiting) {
        req->waiting = 1;
        atomic_inc(&fc->num_waiting);
    }
    wake_up(&fc->waitq);
    kill_fasync(&fc->fasync, SIGIO, POLL_IN);
}

void fuse_queue_interrupt(fuse_conn* fc, fuse_req* req)
{
    list_add_tail(&req->intr_entry, &fc->interrupts);
    wake_up(&fc->waitq);
    kill_fasync(&fc->fasync, SIGIO, POLL_IN);
}

void fuse_queue_forget(fuse_conn* fc, fuse_forget_link* forget, u64 nodeid, u64 nlookup)
{
    forget->forget_one.nodeid = nodeid;
    forget->forget_one.nlookup = nlookup;

    spin_lock_guard g(&fc->lock);
    if (fc->connected) {
        fc->forget_list_tail->next = forget;
        fc->forget_list_tail = forget;
        wake_up(&fc->waitq);
        kill_fasync(&fc->fasync, SIGIO, POLL_IN);
    } else {
        kfree(forget);
    }
}

bool fuse_forget_pending(const fuse_conn* fc) { return fc->forget_list_head.next != nullptr; }

// Ends a request: called with lock held, returns with it released.
void fuse_request_end(fuse_conn* fc, fuse_req* req)
{
    void (*end)(fuse_conn*, fuse_req*) = req->end;
    req->end = nullptr;
    list_del_init(&req->list);
    list_del_init(&req->intr_entry);
    req->state = FUSE_REQ_FINISHED;
    if (req->background) {
        // A limit raised through the control file while the gate was shut
        // would never be met exactly again: any count not above it opens.
        if (fc->num_background == fc->max_background ||
            (fc->conn_init && fc->blocked && fc->num_background <= fc->max_background)) {
            fc->blocked = 0;
            wake_up_all(&fc->blocked_waitq);
        }
        if (fc->num_background == fc->congestion_threshold && fc->connected && fc->bdi_initialized) {
            clear_bdi_congested(&fc->bdi, 1);
            clear_bdi_congested(&fc->bdi, 0);
        }
        fc->num_background--;
        fc->active_background--;
        flush_bg_queue(fc);
    }
    spin_unlock(&fc->lock);
    wake_up(&req->waitq);
    if (end)
        end(fc, req);
    fuse_put_request(fc, req);
}

void fuse_request_send(fuse_conn* fc, fuse_req* req)
{
    req->isreply = 1;
    request_send(fc, req);
}

void fuse_request_send_background_locked(fuse_conn* fc, fuse_req* req)
{
    req->isreply = 1;
    req->background = 1;
    fc->num_background++;
    if (fc->num_background == fc->max_background)
        fc->blocked = 1;
    if (fc->num_background == fc->congestion_threshold && fc->bdi_initialized) {
        set_bdi_congested(&fc->bdi, 1);
        set_bdi_congested(&fc->bdi, 0);
    }
    list_add_tail(&req->list, &fc->bg_queue);
    flush_bg_queue(fc);
}

void fuse_request_send_background(fuse_conn* fc, fuse_req* req)
{
    req->isreply = 1;
    spin_lock(&fc->lock);
    if (fc->connected) {
        fuse_request_send_background_locked(fc, req);
        spin_unlock(&fc->lock);
    } else {
        req->out.h.error = -ENOTCONN;
        fuse_request_end(fc, req);
    }
}

void fuse_force_forget(file* f, u64 nodeid)
{
    inode* ino = file_inode(f);
    fuse_conn* fc = get_fuse_conn(ino);
    fuse_forget_in inarg;

    memset(&inarg, 0, sizeof(inarg));
    inarg.nlookup = 1;
    fuse_req* req = fuse_get_req_nofail_nopages(fc, f);
    req->in.h.opcode = FUSE_FORGET;
    req->in.h.nodeid = nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    // No reply: the request ends as soon as the daemon has read it.
    req->isreply = 0;
    request_send(fc, req);
    fuse_put_request(fc, req);
}

// Ends everything queued; lock held.
void fuse_end_queued_requests(fuse_conn* fc)
{
    fc->max_background = ~0u;
    flush_bg_queue(fc);
    end_requests(fc, &fc->pending);
    end_requests(fc, &fc->processing);
    while (fuse_forget_pending(fc))
        kfree(dequeue_forget_one(fc));
}

void fuse_wake_pollers_all(fuse_conn* fc)
{
    for (rb_node* p = rb_first(&fc->polled_files); p; p = rb_next(p)) {
        fuse_file* ff = rb_entry(p, fuse_file, polled_node);
        wake_up_interruptible_all(&ff->poll_wait);
    }
}

void fuse_abort_conn(fuse_conn* fc)
{
    spin_lock_guard g(&fc->lock);
    if (fc->connected) {
        fc->connected = 0;
        fc->blocked = 0;
        end_io_requests(fc);
        fuse_end_queued_requests(fc);
        fuse_wake_pollers_all(fc);
        wake_up_all(&fc->waitq);
        wake_up_all(&fc->blocked_waitq);
        kill_fasync(&fc->fasync, SIGIO, POLL_IN);
    }
}

void fuse_conn_kill(fuse_conn* fc)
{
    spin_lock(&fc->lock);
    fc->connected = 0;
    fc->blocked = 0;
    spin_unlock(&fc->lock);
    // Readers of the device see -ENODEV from now on.
    kill_fasync(&fc->fasync, SIGIO, POLL_IN);
    wake_up_all(&fc->waitq);
    wake_up_all(&fc->blocked_waitq);
    wake_up_all(&fc->reserved_req_waitq);
}

void fuse_conn_init(fuse_conn* fc)
{
    memset(fc, 0, sizeof(*fc));
    spin_lock_init(&fc->lock);
    mutex_init(&fc->inst_mutex);
    init_rwsem(&fc->killsb);
    atomic_set(&fc->count, 1);
    init_waitqueue_head(&fc->waitq);
    init_waitqueue_head(&fc->blocked_waitq);
    init_waitqueue_head(&fc->reserved_req_waitq);
    INIT_LIST_HEAD(&fc->pending);
    INIT_LIST_HEAD(&fc->processing);
    INIT_LIST_HEAD(&fc->io);
    INIT_LIST_HEAD(&fc->interrupts);
    INIT_LIST_HEAD(&fc->bg_queue);
    INIT_LIST_HEAD(&fc->entry);
    fc->forget_list_tail = &fc->forget_list_head;
    atomic_set(&fc->num_waiting, 0);
    fc->max_background = FUSE_DEFAULT_MAX_BACKGROUND;
    fc->congestion_threshold = FUSE_DEFAULT_CONGESTION_THRESHOLD;
    fc->khctr = 0;
    fc->polled_files = RB_ROOT;
    fc->reqctr = 0;
    fc->blocked = 1;
    fc->attr_version = 1;
    get_random_bytes(&fc->scramble_key, sizeof(fc->scramble_key));
}

fuse_conn* fuse_conn_get(fuse_conn* fc)
{
    atomic_inc(&fc->count);
    return fc;
}

void fuse_conn_put(fuse_conn* fc)
{
    if (atomic_dec_and_test(&fc->count)) {
        if (fc->destroy_req)
            fuse_request_free(fc->destroy_req);
        fc->release(fc);
    }
}

int fuse_request_cache_init(void)
{
    static_assert(sizeof(fuse_req) <= FUSE_REQUEST_OBJ_SIZE);
    fuse_req_cachep = kmem_cache_create("fuse_request", FUSE_REQUEST_OBJ_SIZE, 0, 0, nullptr);
    if (!fuse_req_cachep)
        return -ENOMEM;
    return 0;
}

void fuse_request_cache_destroy(void)
{
    kmem_cache_destroy(fuse_req_cachep);
    fuse_req_cachep = nullptr;
}

// Clamps both limits to what memory allows (start-up and each INIT).
void fuse_sanitize_global_limits(void)
{
    sanitize_global_limit(&max_user_bgreq);
    sanitize_global_limit(&max_user_congthresh);
}

}  // extern "C"
