// Raw infra-red timings: a FIFO per receiver filled from any context, the
// edge and filter helpers, idle detection, and one decoder thread per
// receiver that hands every timing to every protocol decoder in order.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/kthread.h>
#include <drelm/mutex.h>
#include <drelm/slab.h>
#include <drelm/timekeeping.h>

#include "rc-core-priv.h"

#define MAX_IR_EVENT_SIZE 512

namespace {

LIST_HEAD(ir_raw_client_list);
LIST_HEAD(ir_raw_handler_list);
DEFINE_MUTEX(ir_raw_handler_lock);
u64 available_protocols;

constexpr unsigned RECSIZE = 1;

bool fifo_has_event(kfifo* f) { return __kfifo_len_r(f, RECSIZE) >= sizeof(ir_raw_event); }

int ir_raw_event_thread(void* data)
{
    auto* raw = (ir_raw_state*)data;
    while (!kthread_should_stop()) {
        ir_raw_event ev;
        spin_lock_irq(&raw->lock);
        if (kfifo_is_empty(&raw->kfifo) || !fifo_has_event(&raw->kfifo)) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (kthread_should_stop())
                set_current_state(TASK_RUNNING);
            spin_unlock_irq(&raw->lock);
            schedule();
            continue;
        }
        __kfifo_out_r(&raw->kfifo, &ev, sizeof(ev), RECSIZE);
        spin_unlock_irq(&raw->lock);

        mutex_lock(&ir_raw_handler_lock);
        for (ir_raw_handler* h : list_entries(&ir_raw_handler_list, &ir_raw_handler::list))
            h->decode(raw->dev, ev);
        raw->prev_ev = ev;
        mutex_unlock(&ir_raw_handler_lock);
    }
    return 0;
}

}  // namespace

extern "C" {

int ir_raw_event_store(rc_dev* dev, ir_raw_event* ev)
{
    if (!dev->raw)
        return -EINVAL;
    if (__kfifo_in_r(&dev->raw->kfifo, ev, sizeof(*ev), RECSIZE) != sizeof(*ev))
        return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL_GPL(ir_raw_event_store);

int ir_raw_event_store_edge(rc_dev* dev, raw_event_type type)
{
    if (!dev->raw)
        return -EINVAL;
    timespec ts;
    ktime_get_ts(&ts);
    timespec diff = timespec_sub(ts, dev->raw->last_event);
    s64 delta = timespec_to_ns(&diff);
    s64 limit = (s64)dev->input_dev->rep[REP_DELAY] * 1000000;
    int rc = 0;
    u32 kind = type;

    if (delta > limit || !dev->raw->last_type)
        kind |= IR_START_EVENT;
    else
        {
            ir_raw_event ev = {};
            ev.duration = (u32)delta;
            if (dev->raw->last_type & IR_SPACE)
                ev.pulse = 0;
            else if (dev->raw->last_type & IR_PULSE)
                ev.pulse = 1;
            else
                return 0;
            rc = ir_raw_event_store(dev, &ev);
        }

    if (kind & IR_START_EVENT)
        ir_raw_event_reset(dev);

    dev->raw->last_event = ts;
    dev->raw->last_type = kind;
    return rc;
}
EXPORT_SYMBOL_GPL(ir_raw_event_store_edge);

int ir_raw_event_store_with_filter(rc_dev* dev, ir_raw_event* ev)
{
    if (!dev->raw)
        return -EINVAL;

    if (dev->idle && !ev->pulse)
        return 0;
    if (dev->idle)
        ir_raw_event_set_idle(dev, false);

    ir_raw_state* raw = dev->raw;
    if (!raw->this_ev.duration) {
        raw->this_ev = *ev;
    } else if (ev->pulse == raw->this_ev.pulse) {
        raw->this_ev.duration += ev->duration;
    } else {
        ir_raw_event_store(dev, &raw->this_ev);
        raw->this_ev = *ev;
    }

    if (!ev->pulse && dev->timeout && raw->this_ev.duration >= dev->timeout)
        ir_raw_event_set_idle(dev, true);
    return 1;
}
EXPORT_SYMBOL_GPL(ir_raw_event_store_with_filter);

void ir_raw_event_set_idle(rc_dev* dev, bool idle)
{
    if (!dev->raw)
        return;
    if (idle) {
        dev->raw->this_ev.timeout = 1;
        ir_raw_event_store(dev, &dev->raw->this_ev);
        init_ir_raw_event(&dev->raw->this_ev);
    }
    if (dev->s_idle)
        dev->s_idle(dev, idle);
    dev->idle = idle;
}
EXPORT_SYMBOL_GPL(ir_raw_event_set_idle);

void ir_raw_event_handle(rc_dev* dev)
{
    if (!dev->raw)
        return;
    spin_lock_irqsave_guard g(&dev->raw->lock);
    wake_up_process(dev->raw->thread);
}
EXPORT_SYMBOL_GPL(ir_raw_event_handle);

u64 ir_raw_get_allowed_protocols(void)
{
    mutex_guard g(&ir_raw_handler_lock);
    return available_protocols;
}

int ir_raw_event_register(rc_dev* dev)
{
    if (!dev)
        return -EINVAL;
    auto* raw = (ir_raw_state*)kzalloc(sizeof(ir_raw_state), GFP_KERNEL);
    if (!raw)
        return -ENOMEM;
    dev->raw = raw;
    raw->dev = dev;
    raw->enabled_protocols = ~0ULL;
    spin_lock_init(&raw->lock);
    int rc = kfifo_alloc(&raw->kfifo, sizeof(ir_raw_event) * MAX_IR_EVENT_SIZE, GFP_KERNEL);
    if (rc < 0)
        goto out;

    raw->thread = kthread_run(ir_raw_event_thread, raw, "rc%ld", dev->devno);
    if (IS_ERR(raw->thread)) {
        rc = PTR_ERR(raw->thread);
        goto out_fifo;
    }

    mutex_lock(&ir_raw_handler_lock);
    list_add_tail(&raw->list, &ir_raw_client_list);
    for (ir_raw_handler* h : list_entries(&ir_raw_handler_list, &ir_raw_handler::list))
        if (h->raw_register)
            h->raw_register(dev);
    mutex_unlock(&ir_raw_handler_lock);
    return 0;

out_fifo:
    kfifo_free(&raw->kfifo);
out:
    kfree(raw);
    dev->raw = nullptr;
    return rc;
}

void ir_raw_event_unregister(rc_dev* dev)
{
    if (!dev || !dev->raw)
        return;
    kthread_stop(dev->raw->thread);

    mutex_lock(&ir_raw_handler_lock);
    list_del(&dev->raw->list);
    for (ir_raw_handler* h : list_entries(&ir_raw_handler_list, &ir_raw_handler::list))
        if (h->raw_unregister)
            h->raw_unregister(dev);
    mutex_unlock(&ir_raw_handler_lock);

    kfifo_free(&dev->raw->kfifo);
    kfree(dev->raw);
    dev->raw = nullptr;
}

int ir_raw_handler_register(ir_raw_handler* handler)
{
    mutex_guard g(&ir_raw_handler_lock);
    list_add_tail(&handler->list, &ir_raw_handler_list);
    if (handler->raw_register)
        for (ir_raw_state* raw : list_entries(&ir_raw_client_list, &ir_raw_state::list))
            handler->raw_register(raw->dev);
    available_protocols |= handler->protocols;
    return 0;
}
EXPORT_SYMBOL(ir_raw_handler_register);

void ir_raw_handler_unregister(ir_raw_handler* handler)
{
    mutex_guard g(&ir_raw_handler_lock);
    list_del(&handler->list);
    if (handler->raw_unregister)
        for (ir_raw_state* raw : list_entries(&ir_raw_client_list, &ir_raw_state::list))
            handler->raw_unregister(raw->dev);
    available_protocols &= ~handler->protocols;
}
EXPORT_SYMBOL(ir_raw_handler_unregister);

// Every decoder is built in and registers itself at start-up.
void ir_raw_init(void) {}

}  // extern "C"
