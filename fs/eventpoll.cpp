// epoll: a set of watched descriptors.  Each watched file is polled once
// with a table that hangs a callback entry on every wait queue it uses; a
// wake-up of one of those queues moves the item to the ready list, so a
// wait re-polls only the ready items.  Instances can watch instances; the
// add refuses loops and too many wake-up paths to one file.
#include <drelm/eventpoll.h>
#include <drelm/anon_inodes.h>
#include <drelm/capability.h>
#include <drelm/cred.h>
#include <drelm/err.h>
#include <drelm/file.h>
#include <drelm/fs.h>
#include <drelm/hrtimer.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/ktime.h>
#include <drelm/list.h>
#include <drelm/mm.h>
#include <drelm/mutex.h>
#include <drelm/poll.h>
#include <drelm/preempt.h>
#include <drelm/printk.h>
#include <drelm/rbtree.h>
#include <drelm/rcupdate.h>
#include <drelm/sched.h>
#include <drelm/seq_file.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/sysctl.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
constexpr int EP_MAX_NESTS = 4;
constexpr int EP_MAX_EVENTS = 0x7fffffff / sizeof(epoll_event);
constexpr unsigned int POLLFREE = 0x4000;
constexpr int EP_ITEM_COST = 116;

// Marks an inactive overflow list and an item that is not on it.
struct eventpoll_epi;
eventpoll_epi* const EP_UNACTIVE_PTR = reinterpret_cast<eventpoll_epi*>(~0UL);

}  // namespace

struct eventpoll {
    spinlock_t ep_lock;
    mutex mtx;
    wait_queue_head wq;
    wait_queue_head poll_wait;
    list_head ready_list;
    rb_root item_tree;
    eventpoll_epi* overflow_list;
    void* wake_source;
    user_struct* owner_user;
    file* ep_file;
    int visited;
    list_head visited_link;
};

namespace {

struct eventpoll_epi {
    rb_node tree_node;
    list_head ready_link;
    eventpoll_epi* overflow_next;
    file* target_file;
    int target_fd;
    int nwait;
    list_head pwq_list;
    eventpoll* owner_ep;
    list_head file_link;
    void* wake_source;
    epoll_event event;
};

struct eventpoll_pwq {
    list_head pwq_link;
    eventpoll_epi* pwq_epi;
    wait_queue pwq_wait;
    wait_queue_head* pwq_whead;
};

struct ep_pqueue {
    poll_table pt;
    eventpoll_epi* epi;
};

// Calls of one context in progress through a registry, to stop cycles and
// bound the nesting.
struct nested_call_node {
    list_head llink;
    void* cookie;
    void* ctx;
};

struct nested_calls {
    spinlock_t lock;
    list_head tasks_call_list;
};

constinit nested_calls poll_loop_ncalls = {{}, LIST_HEAD_INIT(poll_loop_ncalls.tasks_call_list)};
constinit nested_calls poll_safewake_ncalls = {{}, LIST_HEAD_INIT(poll_safewake_ncalls.tasks_call_list)};
constinit nested_calls poll_readywalk_ncalls = {{}, LIST_HEAD_INIT(poll_readywalk_ncalls.tasks_call_list)};

DEFINE_MUTEX(epmutex);
LIST_HEAD(visited_list);
LIST_HEAD(tfile_check_list);

constexpr int PATH_ARR_SIZE = 5;
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};
int path_count[PATH_ARR_SIZE];

kmem_cache* epi_cache;
kmem_cache* pwq_cache;

long zero_watches = 0;
long max_watches_limit = 0x7fffffff;

}  // namespace

extern "C" {
long max_user_watches;
}

namespace {

constinit ctl_table epoll_table[] = {
    {.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(max_user_watches),
     .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &zero_watches, .extra2 = &max_watches_limit},
    {},
};

constinit const ctl_path epoll_path[] = {{.procname = "fs"}, {.procname = "epoll"}, {}};

extern const file_operations eventpoll_fops;

inline bool is_file_epoll(const file* f) { return f->f_op == &eventpoll_fops; }

inline bool ep_is_linked(const list_head* p) { return !list_empty(p); }

inline eventpoll_pwq* ep_pwq_from_wait(wait_queue* p) { return container_of(p, eventpoll_pwq, pwq_wait); }

inline eventpoll_epi* ep_item_from_wait(wait_queue* p) { return ep_pwq_from_wait(p)->pwq_epi; }

inline eventpoll_epi* ep_item_from_epqueue(poll_table* p) { return container_of(p, ep_pqueue, pt)->epi; }

inline bool ep_events_available(const eventpoll* ep)
{
    return !list_empty(&ep->ready_list) || ep->overflow_list != EP_UNACTIVE_PTR;
}

inline int ep_cmp_ffd(const file* f1, int fd1, const file* f2, int fd2)
{
    if (f1 > f2)
        return 1;
    if (f1 < f2)
        return -1;
    return fd1 > fd2 ? 1 : fd1 < fd2 ? -1 : 0;
}

inline eventpoll_epi* epi_of(rb_node* n) { return container_of(n, eventpoll_epi, tree_node); }

// Runs fn unless this context already runs it for cookie, or runs it more
// than EP_MAX_NESTS deep; -1 then.
int ep_call_nested(nested_calls* ncalls, int (*fn)(void*, void*, int), void* priv, void* cookie, void* ctx)
{
    int error, call_nests = 0;
    unsigned long flags;
    nested_call_node tnode;

    spin_lock_irqsave(&ncalls->lock, flags);
    for (nested_call_node* n : list_entries(&ncalls->tasks_call_list, &nested_call_node::llink)) {
        if (n->ctx == ctx && (n->cookie == cookie || ++call_nests > EP_MAX_NESTS)) {
            spin_unlock_irqrestore(&ncalls->lock, flags);
            return -1;
        }
    }
    tnode.ctx = ctx;
    tnode.cookie = cookie;
    list_add(&tnode.llink, &ncalls->tasks_call_list);
    spin_unlock_irqrestore(&ncalls->lock, flags);

    error = fn(priv, cookie, call_nests);

    spin_lock_irqsave(&ncalls->lock, flags);
    list_del(&tnode.llink);
    spin_unlock_irqrestore(&ncalls->lock, flags);
    return error;
}

int ep_poll_wakeup_proc(void*, void* cookie, int)
{
    wake_up_poll(static_cast<wait_queue_head*>(cookie), POLLIN);
    return 0;
}

// Wakes the pollers of an instance; the registry keyed by CPU stops a
// wake-up that travels round nested instances back to a queue this CPU is
// already waking.
void ep_poll_safewake(wait_queue_head* wq)
{
    preempt_disable();
    ep_call_nested(&poll_safewake_ncalls, ep_poll_wakeup_proc, nullptr, wq,
                   reinterpret_cast<void*>(static_cast<long>(smp_processor_id())));
    preempt_enable();
}

void ep_remove_wait_queue(eventpoll_pwq* pwq)
{
    rcu_read_guard rcu;
    // A queue being freed has cleared this under its own lock.
    wait_queue_head* whead = READ_ONCE(pwq->pwq_whead);
    if (whead)
        remove_wait_queue(whead, &pwq->pwq_wait);
}

void ep_unregister_pollwait(eventpoll_epi* epi)
{
    for (eventpoll_pwq* pwq : list_entries(&epi->pwq_list, &eventpoll_pwq::pwq_link)) {
        list_del(&pwq->pwq_link);
        ep_remove_wait_queue(pwq);
        kmem_cache_free(pwq_cache, pwq);
    }
}

// Moves the ready list aside, runs fn on it without ep_lock (fn may touch
// user memory), and puts back what fn left and what became ready meanwhile.
int ep_scan_ready_list(eventpoll* ep, int (*fn)(eventpoll*, list_head*, void*), void* priv, int depth)
{
    (void)depth;
    int error, pwake = 0;
    unsigned long flags;
    LIST_HEAD(txlist);

    mutex_lock_nested(&ep->mtx, depth);

    spin_lock_irqsave(&ep->ep_lock, flags);
    list_splice_init(&ep->ready_list, &txlist);
    ep->overflow_list = nullptr;
    spin_unlock_irqrestore(&ep->ep_lock, flags);

    error = fn(ep, &txlist, priv);

    spin_lock_irqsave(&ep->ep_lock, flags);
    for (eventpoll_epi *nepi = ep->overflow_list, *epi; (epi = nepi) != nullptr;
         nepi = epi->overflow_next, epi->overflow_next = EP_UNACTIVE_PTR) {
        if (!ep_is_linked(&epi->ready_link))
            list_add_tail(&epi->ready_link, &ep->ready_list);
    }
    ep->overflow_list = EP_UNACTIVE_PTR;
    list_splice(&txlist, &ep->ready_list);
    if (!list_empty(&ep->ready_list)) {
        if (waitqueue_active(&ep->wq))
            __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
        if (waitqueue_active(&ep->poll_wait))
            pwake++;
    }
    spin_unlock_irqrestore(&ep->ep_lock, flags);

    mutex_unlock(&ep->mtx);

    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return error;
}

int ep_remove(eventpoll* ep, eventpoll_epi* epi)
{
    unsigned long flags;
    file* f = epi->target_file;

    ep_unregister_pollwait(epi);

    spin_lock(&f->f_lock);
    if (ep_is_linked(&epi->file_link))
        list_del_init(&epi->file_link);
    spin_unlock(&f->f_lock);

    rb_erase(&epi->tree_node, &ep->item_tree);

    spin_lock_irqsave(&ep->ep_lock, flags);
    if (ep_is_linked(&epi->ready_link))
        list_del_init(&epi->ready_link);
    spin_unlock_irqrestore(&ep->ep_lock, flags);

    kmem_cache_free(epi_cache, epi);
    atomic_long_dec(&ep->owner_user->epoll_watches);
    return 0;
}

void ep_free(eventpoll* ep)
{
    if (waitqueue_active(&ep->poll_wait))
        ep_poll_safewake(&ep->poll_wait);

    // epmutex keeps a concurrent close of a watched file (which removes
    // the item from here) out while the items go.
    mutex_lock(&epmutex);
    for (rb_node* rbp = rb_first(&ep->item_tree); rbp; rbp = rb_next(rbp))
        ep_unregister_pollwait(epi_of(rbp));
    while (rb_node* rbp = rb_first(&ep->item_tree))
        ep_remove(ep, epi_of(rbp));
    mutex_unlock(&epmutex);

    free_uid(ep->owner_user);
    kfree(ep);
}

int ep_eventpoll_release(inode*, file* f)
{
    if (auto* ep = static_cast<eventpoll*>(f->f_private))
        ep_free(ep);
    return 0;
}

unsigned int ep_item_poll(eventpoll_epi* epi, poll_table* pt)
{
    pt->key = epi->event.events;
    return epi->target_file->f_op->poll(epi->target_file, pt) & epi->event.events;
}

int ep_read_events_proc(eventpoll*, list_head* head, void*)
{
    poll_table pt = {nullptr, 0};
    for (eventpoll_epi* epi : list_entries(head, &eventpoll_epi::ready_link)) {
        if (ep_item_poll(epi, &pt))
            return POLLIN | POLLRDNORM;
        // Nothing there after all: the item drops off until its next
        // wake-up.
        list_del_init(&epi->ready_link);
    }
    return 0;
}

int ep_poll_readyevents_proc(void* priv, void*, int call_nests)
{
    return ep_scan_ready_list(static_cast<eventpoll*>(priv), ep_read_events_proc, nullptr, call_nests + 1);
}

unsigned int ep_eventpoll_poll(file* f, poll_table* wait)
{
    auto* ep = static_cast<eventpoll*>(f->f_private);
    poll_wait(f, &ep->poll_wait, wait);
    int pollflags = ep_call_nested(&poll_readywalk_ncalls, ep_poll_readyevents_proc, ep, ep, current);
    return pollflags != -1 ? pollflags : 0;
}

int ep_show_fdinfo(seq_file* m, file* f)
{
    auto* ep = static_cast<eventpoll*>(f->f_private);
    mutex_guard g(&ep->mtx);
    for (rb_node* rbp = rb_first(&ep->item_tree); rbp; rbp = rb_next(rbp)) {
        eventpoll_epi* epi = epi_of(rbp);
        seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->target_fd, epi->event.events,
                   (unsigned long long)epi->event.data);
    }
    return 0;
}

constinit const file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

eventpoll_epi* ep_find(eventpoll* ep, file* f, int fd)
{
    for (rb_node* rbp = ep->item_tree.rb_node; rbp;) {
        eventpoll_epi* epi = epi_of(rbp);
        int kcmp = ep_cmp_ffd(f, fd, epi->target_file, epi->target_fd);
        if (kcmp > 0)
            rbp = rbp->rb_right;
        else if (kcmp < 0)
            rbp = rbp->rb_left;
        else
            return epi;
    }
    return nullptr;
}

// Called with the lock of the woken queue held, possibly from an interrupt.
int ep_poll_callback(wait_queue* wait, unsigned, int, void* key)
{
    int pwake = 0;
    unsigned long flags;
    eventpoll_epi* epi = ep_item_from_wait(wait);
    eventpoll* ep = epi->owner_ep;
    auto k = reinterpret_cast<unsigned long>(key);

    if (k & POLLFREE) {
        // The queue is going away: detach for good, so that the later
        // unregister does not touch it.
        WRITE_ONCE(ep_pwq_from_wait(wait)->pwq_whead, nullptr);
        list_del_init(&wait->task_list);
    }

    spin_lock_irqsave(&ep->ep_lock, flags);
    if (!(epi->event.events & ~EP_PRIVATE_BITS))
        goto out_unlock;
    if (k && !(k & epi->event.events))
        goto out_unlock;

    if (unlikely(ep->overflow_list != EP_UNACTIVE_PTR)) {
        if (epi->overflow_next == EP_UNACTIVE_PTR) {
            epi->overflow_next = ep->overflow_list;
            ep->overflow_list = epi;
        }
        goto out_unlock;
    }

    if (!ep_is_linked(&epi->ready_link))
        list_add_tail(&epi->ready_link, &ep->ready_list);
    if (waitqueue_active(&ep->wq))
        __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    if (waitqueue_active(&ep->poll_wait))
        pwake++;

out_unlock:
    spin_unlock_irqrestore(&ep->ep_lock, flags);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return 1;
}

void ep_ptable_queue_proc(file*, wait_queue_head* whead, poll_table* pt)
{
    eventpoll_epi* epi = ep_item_from_epqueue(pt);
    if (epi->nwait < 0)
        return;
    auto* pwq = static_cast<eventpoll_pwq*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        epi->nwait = -1;
        return;
    }
    init_waitqueue_func_entry(&pwq->pwq_wait, ep_poll_callback);
    pwq->pwq_whead = whead;
    pwq->pwq_epi = epi;
    add_wait_queue(whead, &pwq->pwq_wait);
    list_add_tail(&pwq->pwq_link, &epi->pwq_list);
    epi->nwait++;
}

void ep_rbtree_insert(eventpoll* ep, eventpoll_epi* epi)
{
    rb_node** p = &ep->item_tree.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        eventpoll_epi* epic = epi_of(parent);
        int kcmp = ep_cmp_ffd(epi->target_file, epi->target_fd, epic->target_file, epic->target_fd);
        p = kcmp > 0 ? &parent->rb_right : &parent->rb_left;
    }
    rb_link_node(&epi->tree_node, parent, p);
    rb_insert_color(&epi->tree_node, &ep->item_tree);
}

// Counts one more wake-up path of length nests+1; paths of length one are
// not limited.
int path_count_inc(int nests)
{
    if (nests == 0)
        return 0;
    if (++path_count[nests] > path_limits[nests])
        return -1;
    return 0;
}

int reverse_path_check_proc(void* priv, void*, int call_nests)
{
    int error = 0;
    auto* f = static_cast<file*>(priv);
    for (eventpoll_epi* epi : list_entries(&f->f_epoll_links, &eventpoll_epi::file_link)) {
        file* child_file = epi->owner_ep->ep_file;
        if (!is_file_epoll(child_file)) {
            printk(KERN_ERR "%s: file is not an ep!\n", __func__);
            continue;
        }
        if (list_empty(&child_file->f_epoll_links)) {
            if (path_count_inc(call_nests))
                error = -1;
        } else {
            error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, child_file, child_file, current);
        }
        if (error)
            break;
    }
    return error;
}

int reverse_path_check()
{
    int error = 0;
    for (file* f : list_entries(&tfile_check_list, &file::f_epoll_tfile_link)) {
        for (int& c : path_count)
            c = 0;
        error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, f, f, current);
        if (error)
            break;
    }
    return error;
}

void clear_tfile_check_list()
{
    while (!list_empty(&tfile_check_list))
        list_del_init(tfile_check_list.next);
}

int ep_insert(eventpoll* ep, const epoll_event* event, file* tfile, int fd)
{
    int error, revents, pwake = 0;
    unsigned long flags;
    ep_pqueue epq;

    if (unlikely(atomic_long_read(&ep->owner_user->epoll_watches) >= max_user_watches))
        return -ENOSPC;
    auto* epi = static_cast<eventpoll_epi*>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
    if (!epi)
        return -ENOMEM;

    INIT_LIST_HEAD(&epi->ready_link);
    INIT_LIST_HEAD(&epi->file_link);
    INIT_LIST_HEAD(&epi->pwq_list);
    epi->owner_ep = ep;
    epi->target_file = tfile;
    epi->target_fd = fd;
    epi->event = *event;
    epi->nwait = 0;
    epi->overflow_next = EP_UNACTIVE_PTR;
    epi->wake_source = nullptr;
    if (epi->event.events & EPOLLWAKEUP) {
        // This system has no wake-up sources to keep it awake with.
        kmem_cache_free(epi_cache, epi);
        return -ENOMEM;
    }

    epq.epi = epi;
    epq.pt.qproc = ep_ptable_queue_proc;
    revents = ep_item_poll(epi, &epq.pt);

    error = -ENOMEM;
    if (epi->nwait < 0)
        goto error_unregister;

    spin_lock(&tfile->f_lock);
    list_add_tail(&epi->file_link, &tfile->f_epoll_links);
    spin_unlock(&tfile->f_lock);

    ep_rbtree_insert(ep, epi);

    error = -EINVAL;
    if (reverse_path_check())
        goto error_remove_epi;

    spin_lock_irqsave(&ep->ep_lock, flags);
    if ((revents & event->events) && !ep_is_linked(&epi->ready_link)) {
        list_add_tail(&epi->ready_link, &ep->ready_list);
        if (waitqueue_active(&ep->wq))
            __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
        if (waitqueue_active(&ep->poll_wait))
            pwake++;
    }
    spin_unlock_irqrestore(&ep->ep_lock, flags);

    atomic_long_inc(&ep->owner_user->epoll_watches);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return 0;

error_remove_epi:
    spin_lock(&tfile->f_lock);
    if (ep_is_linked(&epi->file_link))
        list_del_init(&epi->file_link);
    spin_unlock(&tfile->f_lock);
    rb_erase(&epi->tree_node, &ep->item_tree);

error_unregister:
    ep_unregister_pollwait(epi);
    // A wake-up may have queued the item between the poll and the
    // unregistering.
    spin_lock_irqsave(&ep->ep_lock, flags);
    if (ep_is_linked(&epi->ready_link))
        list_del_init(&epi->ready_link);
    spin_unlock_irqrestore(&ep->ep_lock, flags);
    kmem_cache_free(epi_cache, epi);
    return error;
}

int ep_modify(eventpoll* ep, eventpoll_epi* epi, const epoll_event* event)
{
    int pwake = 0;
    poll_table pt = {nullptr, 0};

    // The mask is written before the re-poll and read by the callback
    // under ep_lock: either the callback sees the new mask or the poll
    // below sees the event.
    WRITE_ONCE(epi->event.events, event->events);
    epi->event.data = event->data;
    if (!(epi->event.events & EPOLLWAKEUP))
        epi->wake_source = nullptr;
    smp_mb();

    if (ep_item_poll(epi, &pt)) {
        spin_lock_irq(&ep->ep_lock);
        if (!ep_is_linked(&epi->ready_link)) {
            list_add_tail(&epi->ready_link, &ep->ready_list);
            if (waitqueue_active(&ep->wq))
                __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
            if (waitqueue_active(&ep->poll_wait))
                pwake++;
        }
        spin_unlock_irq(&ep->ep_lock);
    }
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return 0;
}

struct ep_send_events_data {
    int maxevents;
    epoll_event* events;
};

int ep_send_events_proc(eventpoll* ep, list_head* head, void* priv)
{
    auto* esed = static_cast<ep_send_events_data*>(priv);
    epoll_event* uevent = esed->events;
    int eventcnt = 0;
    poll_table pt = {nullptr, 0};

    while (!list_empty(head) && eventcnt < esed->maxevents) {
        eventpoll_epi* epi = list_first_entry(head, eventpoll_epi, ready_link);
        list_del_init(&epi->ready_link);

        unsigned int revents = ep_item_poll(epi, &pt);
        if (!revents)
            continue;
        epoll_event out = {revents, 0, epi->event.data};
        if (__copy_to_user(uevent, &out, sizeof(out))) {
            list_add(&epi->ready_link, head);
            return eventcnt ? eventcnt : -EFAULT;
        }
        eventcnt++;
        uevent++;
        if (epi->event.events & EPOLLONESHOT)
            epi->event.events &= EP_PRIVATE_BITS;
        else if (!(epi->event.events & EPOLLET))
            // Level-triggered: the next wait polls it again and drops it
            // only when it is no longer ready.
            list_add_tail(&epi->ready_link, &ep->ready_list);
    }
    return eventcnt;
}

int ep_send_events(eventpoll* ep, epoll_event* events, int maxevents)
{
    ep_send_events_data esed = {maxevents, events};
    return ep_scan_ready_list(ep, ep_send_events_proc, &esed, 0);
}

int ep_poll(eventpoll* ep, epoll_event* events, int maxevents, long timeout)
{
    int res = 0, eavail, timed_out = 0;
    unsigned long flags;
    long slack = 0;
    ktime_t expires, *to = nullptr;
    wait_queue wait;

    if (timeout > 0) {
        timespec end_time;
        poll_select_set_timeout(&end_time, timeout / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout % MSEC_PER_SEC));
        slack = select_estimate_accuracy(&end_time);
        expires = timespec_to_ktime(end_time);
        to = &expires;
    } else if (timeout == 0) {
        timed_out = 1;
        spin_lock_irqsave(&ep->ep_lock, flags);
        goto check_events;
    }

fetch_events:
    spin_lock_irqsave(&ep->ep_lock, flags);
    if (!ep_events_available(ep)) {
        // wq is guarded by ep_lock: every wake-up of it happens under it.
        init_waitqueue_entry(&wait, current);
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        __add_wait_queue(&ep->wq, &wait);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ep_events_available(ep) || timed_out)
                break;
            if (signal_pending(current)) {
                res = -EINTR;
                break;
            }
            spin_unlock_irqrestore(&ep->ep_lock, flags);
            if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
                timed_out = 1;
            spin_lock_irqsave(&ep->ep_lock, flags);
        }
        __remove_wait_queue(&ep->wq, &wait);
        __set_current_state(TASK_RUNNING);
    }

check_events:
    eavail = ep_events_available(ep);
    spin_unlock_irqrestore(&ep->ep_lock, flags);

    // Items that turned out not ready are no reason to return before the
    // deadline.
    if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out)
        goto fetch_events;
    return res;
}

int ep_loop_check_proc(void* priv, void*, int call_nests)
{
    (void)call_nests;
    int error = 0;
    auto* f = static_cast<file*>(priv);
    auto* ep = static_cast<eventpoll*>(f->f_private);

    mutex_lock_nested(&ep->mtx, call_nests + 1);
    ep->visited = 1;
    list_add(&ep->visited_link, &visited_list);
    for (rb_node* rbp = rb_first(&ep->item_tree); rbp; rbp = rb_next(rbp)) {
        eventpoll_epi* epi = epi_of(rbp);
        if (is_file_epoll(epi->target_file)) {
            auto* ep_tovisit = static_cast<eventpoll*>(epi->target_file->f_private);
            if (ep_tovisit->visited)
                continue;
            error = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, epi->target_file, ep_tovisit, current);
            if (error)
                break;
        } else if (list_empty(&epi->target_file->f_epoll_tfile_link)) {
            // Every plain file reached gets its wake-up paths counted.
            list_add(&epi->target_file->f_epoll_tfile_link, &tfile_check_list);
        }
    }
    mutex_unlock(&ep->mtx);
    return error;
}

int ep_loop_check(eventpoll* ep, file* f)
{
    int ret = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, f, ep, current);
    for (eventpoll* v : list_entries(&visited_list, &eventpoll::visited_link)) {
        v->visited = 0;
        list_del(&v->visited_link);
    }
    INIT_LIST_HEAD(&visited_list);
    return ret;
}

// A temporary signal mask stays in place after an interrupted wait until
// the handler has run, as with pselect.
void restore_after_wait(long ret, sigset_t* saved)
{
    if (ret == -EINTR) {
        current->restore_mask = *saved;
        set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
    } else {
        sigprocmask(SIG_SETMASK, saved, nullptr);
    }
}

int __init eventpoll_init(void)
{
    // All memory is low memory here.
    unsigned long low = totalram_pages;
    max_user_watches = static_cast<long>(((low / 25) << PAGE_SHIFT) / EP_ITEM_COST);
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(eventpoll_epi), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eventpoll_pwq), 0, SLAB_PANIC, nullptr);
    register_sysctl_paths(epoll_path, epoll_table);
    return 0;
}
fs_initcall(eventpoll_init);

}  // namespace

extern "C" {

void eventpoll_release_file(file* f)
{
    mutex_guard g(&epmutex);
    while (!list_empty(&f->f_epoll_links)) {
        eventpoll_epi* epi = list_first_entry(&f->f_epoll_links, eventpoll_epi, file_link);
        eventpoll* ep = epi->owner_ep;
        list_del_init(&epi->file_link);
        mutex_lock_nested(&ep->mtx, 0);
        ep_remove(ep, epi);
        mutex_unlock(&ep->mtx);
    }
}

long sys_epoll_create1(int flags)
{
    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    user_struct* user = get_uid(current_cred()->user_rec);
    auto* ep = static_cast<eventpoll*>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
    if (!ep) {
        free_uid(user);
        return -ENOMEM;
    }
    spin_lock_init(&ep->ep_lock);
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->ready_list);
    INIT_LIST_HEAD(&ep->visited_link);
    ep->item_tree = RB_ROOT;
    ep->overflow_list = EP_UNACTIVE_PTR;
    ep->owner_user = user;

    int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        ep_free(ep);
        return fd;
    }
    file* f = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        ep_free(ep);
        return PTR_ERR(f);
    }
    ep->ep_file = f;
    fd_install(fd, f);
    return fd;
}

long sys_epoll_create(int size)
{
    if (size <= 0)
        return -EINVAL;
    return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, epoll_event* event)
{
    int error, did_lock_epmutex = 0;
    epoll_event epds;
    file *f, *tf;
    eventpoll* ep;
    eventpoll_epi* epi;

    if (op != EPOLL_CTL_DEL && copy_from_user(&epds, event, sizeof(epds)))
        return -EFAULT;

    error = -EBADF;
    f = fget(epfd);
    if (!f)
        return error;
    tf = fget(fd);
    if (!tf)
        goto error_fput;

    error = -EPERM;
    if (!tf->f_op || !tf->f_op->poll)
        goto error_tgt_fput;

    if (op != EPOLL_CTL_DEL && (epds.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
        epds.events &= ~EPOLLWAKEUP;

    error = -EINVAL;
    if (f == tf || !is_file_epoll(f))
        goto error_tgt_fput;

    ep = static_cast<eventpoll*>(f->f_private);

    // epmutex keeps the graph of instances still while an add checks it
    // and while a delete changes it.
    if (op == EPOLL_CTL_ADD || op == EPOLL_CTL_DEL) {
        mutex_lock(&epmutex);
        did_lock_epmutex = 1;
    }
    if (op == EPOLL_CTL_ADD) {
        if (is_file_epoll(tf)) {
            error = -ELOOP;
            if (ep_loop_check(ep, tf) != 0) {
                clear_tfile_check_list();
                goto error_tgt_fput;
            }
        } else {
            list_add(&tf->f_epoll_tfile_link, &tfile_check_list);
        }
    }

    mutex_lock_nested(&ep->mtx, 0);
    epi = ep_find(ep, tf, fd);

    error = -EINVAL;
    switch (op) {
    case EPOLL_CTL_ADD:
        if (!epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_insert(ep, &epds, tf, fd);
        } else {
            error = -EEXIST;
        }
        clear_tfile_check_list();
        break;
    case EPOLL_CTL_DEL:
        error = epi ? ep_remove(ep, epi) : -ENOENT;
        break;
    case EPOLL_CTL_MOD:
        if (epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_modify(ep, epi, &epds);
        } else {
            error = -ENOENT;
        }
        break;
    }
    mutex_unlock(&ep->mtx);

error_tgt_fput:
    if (did_lock_epmutex)
        mutex_unlock(&epmutex);
    fput(tf);
error_fput:
    fput(f);
    return error;
}

long sys_epoll_wait(int epfd, epoll_event* events, int maxevents, int timeout)
{
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(VERIFY_WRITE, events, maxevents * sizeof(epoll_event)))
        return -EFAULT;
    file* f = fget(epfd);
    if (!f)
        return -EBADF;
    long error = -EINVAL;
    if (is_file_epoll(f))
        error = ep_poll(static_cast<eventpoll*>(f->f_private), events, maxevents, timeout);
    fput(f);
    return error;
}

long sys_epoll_pwait(int epfd, epoll_event* events, int maxevents, int timeout, const void* sigmask,
                     size_t sigsetsize)
{
    sigset_t ksigmask, sigsaved;
    if (!sigmask)
        return sys_epoll_wait(epfd, events, maxevents, timeout);
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask)))
        return -EFAULT;
    sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    sigprocmask(SIG_SETMASK, &ksigmask, &sigsaved);
    long error = sys_epoll_wait(epfd, events, maxevents, timeout);
    restore_after_wait(error, &sigsaved);
    return error;
}

}  // extern "C"
