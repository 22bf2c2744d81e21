// Asynchronous function calls.  Every call gets a cookie in the order of
// scheduling; the pending lists are kept in cookie order because cookies are
// handed out under the same lock that appends to them, so the first entry
// of a list is its lowest pending cookie.
#include <drelm/async.h>
#include <asm/atomic.h>
#include <drelm/bug.h>
#include <drelm/export.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/timekeeping.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>
#include "workqueue_internal.h"

extern "C" {
extern bool initcall_debug;
ASYNC_DOMAIN(async_dfl_domain);
}

namespace {

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ull;  // no call pending: everything done
constexpr int MAX_WORK = 32768;

struct async_entry {
    list_head domain_list;
    list_head global_list;
    work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void* data;
    async_domain* domain;
};

async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
DEFINE_SPINLOCK(async_lock);
DECLARE_WAIT_QUEUE_HEAD(async_done);
atomic_t entry_count;

bool debug_timing() { return initcall_debug && system_state == SYSTEM_BOOTING; }

async_cookie_t lowest_in_progress(async_domain* domain)
{
    list_head* pending = domain ? &domain->pending : &async_global_pending;
    async_cookie_t ret = ASYNC_COOKIE_MAX;
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    if (!list_empty(pending)) {
        async_entry* first =
            domain ? list_first_entry(pending, async_entry, domain_list)
                   : list_first_entry(pending, async_entry, global_list);
        ret = first->cookie;
    }
    spin_unlock_irqrestore(&async_lock, flags);
    return ret;
}

}  // namespace

extern "C" {

// Runs one call on a worker thread.
static void async_run_entry_fn(work_struct* work)
{
    async_entry* entry = container_of(work, async_entry, work);
    ktime_t calltime = {};

    if (debug_timing()) {
        printk(KERN_DEBUG "calling  %lli_%pF @ %i\n", (long long)entry->cookie, (void*)entry->func,
               task_pid_nr(current));
        calltime = ktime_get();
    }
    entry->func(entry->data, entry->cookie);
    if (debug_timing()) {
        ktime_t delta = ktime_sub(ktime_get(), calltime);
        printk(KERN_DEBUG "initcall %lli_%pF returned 0 after %lld usecs\n",
               (long long)entry->cookie, (void*)entry->func,
               (long long)(ktime_to_ns(delta) >> 10));
    }

    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    list_del_init(&entry->domain_list);
    list_del_init(&entry->global_list);
    kfree(entry);
    atomic_dec(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    wake_up(&async_done);
}

static async_cookie_t __async_schedule(async_func_t func, void* data, async_domain* domain)
{
    async_cookie_t newcookie;
    unsigned long flags;

    // Without memory, or with too much queued, the call runs here and now;
    // its cookie is taken all the same.
    async_entry* entry = (async_entry*)kzalloc(sizeof(*entry), GFP_ATOMIC);
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        spin_lock_irqsave(&async_lock, flags);
        newcookie = next_cookie++;
        spin_unlock_irqrestore(&async_lock, flags);
        func(data, newcookie);
        return newcookie;
    }
    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    spin_lock_irqsave(&async_lock, flags);
    newcookie = entry->cookie = next_cookie++;
    list_add_tail(&entry->domain_list, &domain->pending);
    if (domain->registered)
        list_add_tail(&entry->global_list, &async_global_pending);
    atomic_inc(&entry_count);
    spin_unlock_irqrestore(&async_lock, flags);

    // The module loader waits for the calls of a module's initialisation.
    current->task_flags |= TSKF_USED_ASYNC;
    queue_work(system_unbound_wq, &entry->work);
    return newcookie;
}

async_cookie_t async_schedule(async_func_t func, void* data)
{
    return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void* data, async_domain* domain)
{
    return __async_schedule(func, data, domain);
}

void async_synchronize_full(void) { async_synchronize_full_domain(nullptr); }

void async_unregister_domain(async_domain* domain)
{
    unsigned long flags;
    spin_lock_irqsave(&async_lock, flags);
    WARN_ON(!domain->registered || !list_empty(&domain->pending));
    domain->registered = 0;
    spin_unlock_irqrestore(&async_lock, flags);
}

void async_synchronize_full_domain(async_domain* domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

// Waits until every call of the domain (of all registered domains when it
// is none) scheduled before cookie has finished.
void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain)
{
    ktime_t starttime = {};
    if (debug_timing()) {
        printk(KERN_DEBUG "async_waiting @ %i\n", task_pid_nr(current));
        starttime = ktime_get();
    }
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
    if (debug_timing()) {
        ktime_t delta = ktime_sub(ktime_get(), starttime);
        printk(KERN_DEBUG "async_continuing @ %i after %lli usec\n", task_pid_nr(current),
               (long long)(ktime_to_ns(delta) >> 10));
    }
}

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

bool current_is_async(void)
{
    worker* w = current_wq_worker();
    return w && w->current_func == async_run_entry_fn;
}

}  // extern "C"

EXPORT_SYMBOL(async_schedule);
EXPORT_SYMBOL(async_schedule_domain);
EXPORT_SYMBOL(async_synchronize_full);
EXPORT_SYMBOL(async_unregister_domain);
EXPORT_SYMBOL(async_synchronize_full_domain);
EXPORT_SYMBOL(async_synchronize_cookie_domain);
EXPORT_SYMBOL(async_synchronize_cookie);
EXPORT_SYMBOL(current_is_async);
