// Requesting and freeing interrupt handlers, handler threads, and line
// control: enable, disable, synchronise, wake-up arming and affinity.
#include <drelm/bitops.h>
#include <drelm/bottom_half.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/kernel.h>
#include <drelm/sched.h>
#include <drelm/sched_policy.h>
#include <drelm/slab.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>

#include "internals.h"
#include <drelm/kthread.h>
#include <drelm/module.h>
#include <drelm/task_work.h>

extern "C" {
bool force_irqthreads;
}

static int __init setup_forced_irqthreads(char*)
{
    force_irqthreads = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// Takes a reference on the module that owns the line (built-in lines have
// none).
static bool irq_get_owner(irq_desc* desc)
{
    return try_module_get(desc->owner);
}

static void irq_put_owner(irq_desc* desc)
{
    module_put(desc->owner);
}

static int irq_thread(void* data);

// Creates the handler thread "irq/<n>-<name>".
static task_struct* irq_create_thread(irqaction* action, unsigned int irq)
{
    return kthread_create_on_node(irq_thread, action, -1, "irq/%d-%s", irq, action->name);
}

static void irq_stop_thread(task_struct* t)
{
    kthread_stop(t);
}

static bool irq_thread_should_stop(void) { return kthread_should_stop(); }

extern "C" {

// The primary handler of requests that only give a thread function.
static irqreturn_t irq_default_primary_handler(int, void*) { return IRQ_WAKE_THREAD; }

// Stands in on lines whose handlers run nested in another line's thread;
// it must never run.
static irqreturn_t irq_nested_primary_handler(int irq, void*)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_RET_NONE;
}

}  // extern "C"

// ---- Line control ----------------------------------------------------------

extern "C" {

void __disable_irq(irq_desc* desc, unsigned int, bool)
{
    if (!desc->depth++)
        irq_disable(desc);
}

static bool __disable_irq_nosync(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

    if (!desc)
        return false;
    __disable_irq(desc, irq, false);
    irq_put_desc_busunlock(desc, flags);
    return true;
}

void disable_irq_nosync(unsigned int irq) { __disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
    if (__disable_irq_nosync(irq))
        synchronize_irq(irq);
}

// Undoes one disable level.  The level going from 1 to 0 enables the line
// and replays an edge lost meanwhile; a line that was ever enabled is no
// longer a candidate for autoprobing.
void __enable_irq(irq_desc* desc, unsigned int irq, bool)
{
    switch (desc->depth) {
    case 0:
        WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
        break;
    case 1:
        irq_settings_clr_and_set(desc, 0, IRQ_NOPROBE);
        irq_enable(desc);
        check_irq_resend(desc, irq);
        desc->depth--;
        break;
    default:
        desc->depth--;
        break;
    }
}

void enable_irq(unsigned int irq)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

    if (!desc)
        return;
    if (WARN(!desc->irq_data.chip || desc->irq_data.chip == &no_irq_chip,
             KERN_ERR "%s before setup/request_irq: irq %u\n", __func__, irq))
        goto out;
    __enable_irq(desc, irq, false);
out:
    irq_put_desc_busunlock(desc, flags);
}

// Waits until no hard handler and no handler thread of the line runs.  The
// second look under the lock closes the window in which the other CPU holds
// the lock but has not yet marked the chain as running.
void synchronize_irq(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);
    bool inprogress;

    if (!desc)
        return;
    do {
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        unsigned long flags;
        spin_lock_irqsave(&desc->lock, flags);
        inprogress = irqd_irq_inprogress(&desc->irq_data);
        spin_unlock_irqrestore(&desc->lock, flags);
    } while (inprogress);

    wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

static int set_irq_wake_real(irq_desc* desc, unsigned int on)
{
    irq_chip* chip = desc->irq_data.chip;

    if (chip->flags & CHIP_SKIP_SET_WAKE)
        return 0;
    if (chip->set_wake)
        return chip->set_wake(&desc->irq_data, on);
    return -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    int ret = 0;

    if (!desc)
        return -EINVAL;

    if (on) {
        if (desc->wake_depth++ == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 0;
            else
                irqd_set(&desc->irq_data, IRQ_STATE_WAKEUP);
        }
    } else {
        if (desc->wake_depth == 0) {
            WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
        } else if (--desc->wake_depth == 0) {
            ret = set_irq_wake_real(desc, on);
            if (ret)
                desc->wake_depth = 1;
            else
                irqd_clear(&desc->irq_data, IRQ_STATE_WAKEUP);
        }
    }
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

int irq_can_set_affinity(unsigned int irq)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc || !irqd_can_balance(&desc->irq_data) || !desc->irq_data.chip ||
        !desc->irq_data.chip->set_affinity)
        return 0;
    return 1;
}

// Handler threads move themselves to the line's CPUs before their next run.
void irq_set_thread_affinity(irq_desc* desc)
{
    for (irqaction* action = desc->action; action; action = action->next) {
        if (action->thread)
            set_bit(IRQ_THREAD_AFFINITY, &action->thread_flags);
    }
}

int irq_do_set_affinity(irq_data* data, const cpumask* mask, bool force)
{
    irq_desc* desc = irq_to_desc(data->irq);
    int ret = data->chip->set_affinity(data, mask, force);

    if (ret == IRQ_SET_MASK_OK)
        cpumask_copy(&data->affinity, mask);
    if (ret == IRQ_SET_MASK_OK || ret == IRQ_SET_MASK_OK_NOCOPY) {
        irq_set_thread_affinity(desc);
        ret = 0;
    }
    return ret;
}

static void irq_affinity_notify_later(affinity_notifier* notify);

int irq_set_affinity(unsigned int irq, const cpumask* mask)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc)
        return -EINVAL;

    spin_lock_irqsave_guard guard(&desc->lock);
    irq_chip* chip = desc->irq_data.chip;
    if (!chip || !chip->set_affinity)
        return -EINVAL;

    int ret = irq_do_set_affinity(&desc->irq_data, mask, false);

    // The notifier hears about every attempt; its work item holds a
    // reference so that a concurrent removal cannot free it under the work.
    if (desc->affinity_notify)
        irq_affinity_notify_later(desc->affinity_notify);
    irqd_set(&desc->irq_data, IRQ_STATE_AFFINITY_SET);
    return ret;
}

int irq_set_affinity_hint(unsigned int irq, const cpumask* m)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);

    if (!desc)
        return -EINVAL;
    desc->affinity_hint = m;
    irq_put_desc_unlock(desc, flags);
    return 0;
}

// Queues the notifier's work item on the system workqueue with a reference
// taken, which the work drops.
static void irq_affinity_notify_later(affinity_notifier* notify)
{
    kref_get(&notify->kref);
    schedule_work(&notify->work);
}

static void irq_affinity_notify(work_struct* work)
{
    affinity_notifier* notify = container_of(work, affinity_notifier, work);
    irq_desc* desc = irq_to_desc(notify->irq);

    if (desc) {
        cpumask mask;
        unsigned long flags;
        spin_lock_irqsave(&desc->lock, flags);
        cpumask_copy(&mask, &desc->irq_data.affinity);
        spin_unlock_irqrestore(&desc->lock, flags);
        notify->notify(notify, &mask);
    }
    kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, affinity_notifier* notify)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc)
        return -EINVAL;

    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_WORK(&notify->work, irq_affinity_notify);
    }

    unsigned long flags;
    spin_lock_irqsave(&desc->lock, flags);
    affinity_notifier* old_notify = desc->affinity_notify;
    desc->affinity_notify = notify;
    spin_unlock_irqrestore(&desc->lock, flags);

    if (old_notify)
        kref_put(&old_notify->kref, old_notify->release);
    return 0;
}

// Chooses the CPUs of a line from its explicit setting when that still
// names an online CPU, else from the defaults.  Every CPU of this machine
// belongs to node 0, so the node restriction never narrows the mask.
int setup_affinity(unsigned int irq, irq_desc* desc, cpumask* mask)
{
    const cpumask* set = &irq_default_affinity;

    if (!irq_can_set_affinity(irq))
        return 0;

    if (irqd_has_set(&desc->irq_data, IRQ_STATE_AFFINITY_SET)) {
        if (cpumask_intersects(&desc->irq_data.affinity, cpu_online_mask))
            set = &desc->irq_data.affinity;
        else
            irqd_clear(&desc->irq_data, IRQ_STATE_AFFINITY_SET);
    }
    cpumask_and(mask, cpu_online_mask, set);
    irq_do_set_affinity(&desc->irq_data, mask, false);
    return 0;
}

int irq_select_affinity_usr(unsigned int irq, cpumask* mask)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc)
        return 0;
    spin_lock_irqsave_guard guard(&desc->lock);
    return setup_affinity(irq, desc, mask);
}

}  // extern "C"

// ---- Handler threads -------------------------------------------------------

// Reopens a oneshot line once its last woken thread is done.  A hard
// handler still running on the other CPU may mask the line again, so this
// waits for it to leave first.
static void irq_finalize_oneshot(irq_desc* desc, irqaction* action)
{
    if (!(desc->core_state & IRQS_ONE_SHOT))
        return;
again:
    chip_bus_lock(desc);
    spin_lock_irq(&desc->lock);

    if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
        spin_unlock_irq(&desc->lock);
        chip_bus_sync_unlock(desc);
        cpu_relax();
        goto again;
    }

    // A new event came in meanwhile: the thread runs again first.
    if (test_bit(IRQ_THREAD_RUN, &action->thread_flags))
        goto out_unlock;

    desc->threads_oneshot &= ~action->thread_mask;
    if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
        irqd_irq_masked(&desc->irq_data))
        unmask_irq(desc);

out_unlock:
    spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
}

static void irq_thread_check_affinity(irq_desc* desc, irqaction* action)
{
    if (!test_and_clear_bit(IRQ_THREAD_AFFINITY, &action->thread_flags))
        return;

    cpumask mask;
    spin_lock_irq(&desc->lock);
    cpumask_copy(&mask, &desc->irq_data.affinity);
    spin_unlock_irq(&desc->lock);
    set_cpus_allowed_ptr(current, &mask);
}

static irqreturn_t irq_thread_fn(irq_desc* desc, irqaction* action)
{
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    return ret;
}

// A primary handler forced into a thread still expects to run with
// bottom halves off, as it would in hard-interrupt context.
static irqreturn_t irq_forced_thread_fn(irq_desc* desc, irqaction* action)
{
    local_bh_disable();
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    local_bh_enable();
    return ret;
}

static int irq_wait_for_interrupt(irqaction* action)
{
    set_current_state(TASK_INTERRUPTIBLE);
    while (!irq_thread_should_stop()) {
        if (test_and_clear_bit(IRQ_THREAD_RUN, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return -1;
}

static void wake_threads_waitq(irq_desc* desc)
{
    if (atomic_dec_and_test(&desc->threads_active) && waitqueue_active(&desc->wait_for_threads))
        wake_up(&desc->wait_for_threads);
}

// Runs when a handler thread exits without being stopped (killed): the
// line must not stay masked waiting for it, nor synchronize_irq hang.
static void irq_thread_dtor(callback_head*)
{
    task_struct* tsk = current;

    if (WARN_ON_ONCE(!(tsk->task_flags & TSKF_EXITING)))
        return;

    irqaction* action = static_cast<irqaction*>(kthread_data(tsk));

    printk(KERN_ERR "genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n",
           tsk->exe_name, tsk->tid, action->irq);

    irq_desc* desc = irq_to_desc(action->irq);
    if (test_and_clear_bit(IRQ_THREAD_RUN, &action->thread_flags))
        wake_threads_waitq(desc);
    irq_finalize_oneshot(desc, action);
}

static int irq_thread(void* data)
{
    irqaction* action = static_cast<irqaction*>(data);
    irq_desc* desc = irq_to_desc(action->irq);
    irqreturn_t (*handler_fn)(irq_desc*, irqaction*) =
        (force_irqthreads && test_bit(IRQ_THREAD_FORCED, &action->thread_flags))
            ? irq_forced_thread_fn
            : irq_thread_fn;

    // Handler threads run in the real-time FIFO class, above all normal work.
    const sched_param param = {MAX_USER_RT_PRIO / 2};
    sched_setscheduler(current, SCHED_FIFO, &param);
    callback_head on_exit_work = {nullptr, irq_thread_dtor};
    task_work_add(current, &on_exit_work, false);
    irq_thread_check_affinity(desc, action);

    while (!irq_wait_for_interrupt(action)) {
        irq_thread_check_affinity(desc, action);
        irqreturn_t action_ret = handler_fn(desc, action);
        if (!noirqdebug)
            note_interrupt(action->irq, desc, action_ret);
        wake_threads_waitq(desc);
    }
    task_work_cancel(current, irq_thread_dtor);
    return 0;
}

// ---- Installing and removing actions ---------------------------------------

// With "threadirqs", plain handlers move into a thread; the line then stays
// masked until the thread has run.
static void irq_setup_forced_threading(irqaction* new_)
{
    if (!force_irqthreads)
        return;
    if (new_->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
        return;

    new_->flags |= IRQ_REQ_ONESHOT;
    if (!new_->thread_fn) {
        set_bit(IRQ_THREAD_FORCED, &new_->thread_flags);
        new_->thread_fn = new_->handler;
        new_->handler = irq_default_primary_handler;
    }
}

static int __setup_irq(unsigned int irq, irq_desc* desc, irqaction* new_)
{
    irqaction *old, **old_ptr;
    unsigned long flags;
    u32 thread_mask = 0;
    bool shared = false;
    int ret;
    cpumask mask;

    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &no_irq_chip)
        return -ENOSYS;
    if (!irq_get_owner(desc))
        return -ENODEV;

    bool nested = irq_settings_is_nested_thread(desc);
    if (nested) {
        if (!new_->thread_fn) {
            ret = -EINVAL;
            goto out_mput;
        }
        new_->handler = irq_nested_primary_handler;
    } else if (irq_settings_can_thread(desc)) {
        irq_setup_forced_threading(new_);
    }

    if (new_->thread_fn && !nested) {
        task_struct* t = irq_create_thread(new_, irq);
        if (IS_ERR(t)) {
            ret = PTR_ERR(t);
            goto out_mput;
        }
        get_task_struct(t);
        new_->thread = t;
        set_bit(IRQ_THREAD_AFFINITY, &new_->thread_flags);
    }

    // Chips that keep the line masked through the thread themselves do not
    // need the oneshot masking.
    if (desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)
        new_->flags &= ~IRQ_REQ_ONESHOT;

    spin_lock_irqsave(&desc->lock, flags);
    old_ptr = &desc->action;
    old = *old_ptr;
    if (old) {
        // Sharing needs both requests to agree on sharing, trigger type,
        // per-CPU-ness and oneshot masking.
        if (!((old->flags & new_->flags) & IRQ_REQ_SHARED) ||
            ((old->flags ^ new_->flags) & (IRQ_REQ_TRIGGER_MASK | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT)))
            goto mismatch;

        do {
            thread_mask |= old->thread_mask;
            old_ptr = &old->next;
            old = *old_ptr;
        } while (old);
        shared = true;
    }

    if (new_->flags & IRQ_REQ_ONESHOT) {
        if (thread_mask == ~0u) {
            ret = -EBUSY;
            goto out_mask;
        }
        new_->thread_mask = 1u << ffz(thread_mask);
    } else if (new_->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)) {
        // Without oneshot masking a level line would fire again at once and
        // never let the thread run.
        printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n",
               irq);
        ret = -EINVAL;
        goto out_mask;
    }

    if (!shared) {
        init_waitqueue_head(&desc->wait_for_threads);

        if (new_->flags & IRQ_REQ_TRIGGER_MASK) {
            ret = __irq_set_trigger(desc, irq, new_->flags & IRQ_REQ_TRIGGER_MASK);
            if (ret)
                goto out_mask;
        }

        desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONE_SHOT | IRQS_WAITING);
        irqd_clear(&desc->irq_data, IRQ_STATE_INPROGRESS);

        if (new_->flags & IRQ_REQ_PERCPU) {
            irqd_set(&desc->irq_data, IRQ_STATE_PER_CPU);
            irq_settings_clr_and_set(desc, 0, IRQ_PER_CPU);
        }
        if (new_->flags & IRQ_REQ_ONESHOT)
            desc->core_state |= IRQS_ONE_SHOT;

        if (irq_settings_can_autoenable(desc))
            irq_startup(desc, true);
        else
            desc->depth = 1;  // stays off until enabled explicitly

        if (new_->flags & IRQ_REQ_NOBALANCE) {
            irq_settings_clr_and_set(desc, 0, IRQ_NOBALANCE);
            irqd_set(&desc->irq_data, IRQ_STATE_NOBALANCE);
        }
        setup_affinity(irq, desc, &mask);
    } else if (new_->flags & IRQ_REQ_TRIGGER_MASK) {
        unsigned int nmsk = new_->flags & IRQ_REQ_TRIGGER_MASK;
        unsigned int omsk = irq_settings_get_trigger_mask(desc);
        if (nmsk != omsk)
            printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk,
                   nmsk);
    }

    new_->irq = irq;
    *old_ptr = new_;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;

    // A new handler on a line given up as spurious brings it back.
    if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
        desc->core_state &= ~IRQS_SPURIOUS_OFF;
        __enable_irq(desc, irq, false);
    }
    spin_unlock_irqrestore(&desc->lock, flags);

    // The thread sets itself up and goes to sleep.
    if (new_->thread)
        wake_up_process(new_->thread);

    register_irq_proc(irq, desc);
    new_->dir = nullptr;
    register_handler_proc(irq, new_);
    return 0;

mismatch:
    if (!(new_->flags & IRQ_REQ_PROBE_SHARED)) {
        printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
               new_->flags, new_->name, old->flags, old->name);
    }
    ret = -EBUSY;

out_mask:
    spin_unlock_irqrestore(&desc->lock, flags);
    if (new_->thread) {
        task_struct* t = new_->thread;
        new_->thread = nullptr;
        irq_stop_thread(t);
        put_task_struct(t);
    }
out_mput:
    irq_put_owner(desc);
    return ret;
}

// Unlinks the action with dev_id and shuts the line down when it was the
// last; returns the action once no handler of it can run any more.
static irqaction* __free_irq(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    unsigned long flags;

    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    if (!desc)
        return nullptr;

    spin_lock_irqsave(&desc->lock, flags);
    irqaction** action_ptr = &desc->action;
    irqaction* action;
    for (;;) {
        action = *action_ptr;
        if (!action) {
            WARN(1, "Trying to free already-free IRQ %d\n", irq);
            spin_unlock_irqrestore(&desc->lock, flags);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        action_ptr = &action->next;
    }

    *action_ptr = action->next;
    if (!desc->action)
        irq_shutdown(desc);

    if (WARN_ON_ONCE(desc->affinity_hint))
        desc->affinity_hint = nullptr;

    spin_unlock_irqrestore(&desc->lock, flags);

    unregister_handler_proc(irq, action);
    synchronize_irq(irq);

    if (action->thread) {
        irq_stop_thread(action->thread);
        put_task_struct(action->thread);
    }
    irq_put_owner(desc);
    return action;
}

extern "C" {

int setup_irq(unsigned int irq, irqaction* act)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return -EINVAL;
    chip_bus_lock(desc);
    int retval = __setup_irq(irq, desc, act);
    chip_bus_sync_unlock(desc);
    return retval;
}

void remove_irq(unsigned int irq, irqaction* act)
{
    irq_desc* desc = irq_to_desc(irq);

    if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        __free_irq(irq, act->dev_id);
}

void free_irq(unsigned int irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return;

    if (WARN_ON(desc->affinity_notify))
        desc->affinity_notify = nullptr;

    chip_bus_lock(desc);
    kfree(__free_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long irqflags, const char* devname, void* dev_id)
{
    // A shared line identifies its handlers by dev_id when they are freed.
    if ((irqflags & IRQ_REQ_SHARED) && !dev_id)
        return -EINVAL;

    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !irq_settings_can_request(desc))
        return -EINVAL;
    if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return -EINVAL;

    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }

    irqaction* action = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = irqflags;
    action->name = devname;
    action->dev_id = dev_id;

    chip_bus_lock(desc);
    int retval = __setup_irq(irq, desc, action);
    chip_bus_sync_unlock(desc);

    if (retval)
        kfree(action);
    return retval;
}

// Returns 1 when the handler was installed to run nested in a thread, 0
// when it runs in hard-interrupt context.
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                            const char* name, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc)
        return -EINVAL;
    if (irq_settings_is_nested_thread(desc)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return !ret ? 1 : ret;
    }
    int ret = request_irq(irq, handler, flags, name, dev_id);
    return !ret ? 0 : ret;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
    int canrequest = 0;

    if (!desc)
        return 0;
    if (irq_settings_can_request(desc) && desc->action &&
        (irqflags & desc->action->flags & IRQ_REQ_SHARED))
        canrequest = 1;
    irq_put_desc_unlock(desc, flags);
    return canrequest;
}

// ---- Per-CPU-device lines --------------------------------------------------

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);

    if (!desc)
        return;

    type &= IRQ_TRIGGER_MASK;
    if (type != IRQ_TRIGGER_NONE) {
        int ret = __irq_set_trigger(desc, irq, type);
        if (ret) {
            WARN(1, "failed to set type for IRQ%d\n", irq);
            goto out;
        }
    }
    irq_percpu_enable(desc, cpu);
out:
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);

    if (!desc)
        return;
    irq_percpu_disable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

}  // extern "C"

static irqaction* __free_percpu_irq(unsigned int irq, void __percpu* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    unsigned long flags;

    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    if (!desc)
        return nullptr;

    spin_lock_irqsave(&desc->lock, flags);
    irqaction* action = desc->action;
    if (!action || action->percpu_dev_id != dev_id) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        goto bad;
    }
    if (!cpumask_empty(desc->percpu_enabled)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
        goto bad;
    }
    desc->action = nullptr;
    spin_unlock_irqrestore(&desc->lock, flags);

    unregister_handler_proc(irq, action);
    irq_put_owner(desc);
    return action;

bad:
    spin_unlock_irqrestore(&desc->lock, flags);
    return nullptr;
}

extern "C" {

void remove_percpu_irq(unsigned int irq, irqaction* act)
{
    irq_desc* desc = irq_to_desc(irq);

    if (desc && irq_settings_is_per_cpu_devid(desc))
        __free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void __percpu* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return;
    chip_bus_lock(desc);
    kfree(__free_percpu_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}

int setup_percpu_irq(unsigned int irq, irqaction* act)
{
    irq_desc* desc = irq_to_desc(irq);

    if (!desc || !irq_settings_is_per_cpu_devid(desc))
        return -EINVAL;
    chip_bus_lock(desc);
    int retval = __setup_irq(irq, desc, act);
    chip_bus_sync_unlock(desc);
    return retval;
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char* devname,
                       void __percpu* dev_id)
{
    if (!dev_id)
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc))
        return -EINVAL;

    irqaction* action = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
    action->name = devname;
    action->percpu_dev_id = dev_id;

    chip_bus_lock(desc);
    int retval = __setup_irq(irq, desc, action);
    chip_bus_sync_unlock(desc);

    if (retval)
        kfree(action);
    return retval;
}

}  // extern "C"
