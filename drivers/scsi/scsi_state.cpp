// Device states and what moves between them: blocking and unblocking
// devices and targets, quiescing and resuming, the host-wide self-block,
// and device events reported to user space as change events.
#include <drelm/slab.h>
#include <drelm/timer.h>
#include <drelm/cpp.h>
#include <drelm/kobject.h>
#include <drelm/printk.h>
#include <drelm/bug.h>
#include <drelm/errno.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>
#include "scsi_priv.h"

namespace {

// Tells scsi_device_set_state whether the present state is one of those a move may start from.
bool state_in(scsi_device_state s, std::initializer_list<scsi_device_state> allowed)
{
    for (scsi_device_state a : allowed)
        if (a == s)
            return true;
    return false;
}

void device_block(scsi_device* sdev, void*) { scsi_internal_device_block(sdev); }

// Walk callback: device_for_each_child stops at the first nonzero return, so 0 comes back for
// targets and for other children alike. A unit that refuses to block does not end the walk either,
// as device_block drops the result.
int target_block(device* dev, void*)
{
    if (scsi_is_target_device(dev))
        starget_for_each_device(to_scsi_target(dev), nullptr, device_block);
    return 0;
}

// data points at the new_state parameter of scsi_target_unblock, which outlives the walk because
// the walk ends before that function returns.
void device_unblock(scsi_device* sdev, void* data)
{
    scsi_internal_device_unblock(sdev, *static_cast<scsi_device_state*>(data));
}

int target_unblock(device* dev, void* data)
{
    if (scsi_is_target_device(dev))
        starget_for_each_device(to_scsi_target(dev), data, device_unblock);
    return 0;
}

void device_quiesce_fn(scsi_device* sdev, void*) { scsi_device_quiesce(sdev); }
void device_resume_fn(scsi_device* sdev, void*) { scsi_device_resume(sdev); }

void scsi_evt_emit(scsi_device* sdev, scsi_event* evt)
{
    int idx = 0;
    char* envp[3];
    switch (evt->evt_type) {
    case SDEV_EVT_MEDIA_CHANGE:
        envp[idx++] = const_cast<char*>("SDEV_MEDIA_CHANGE=1");
        break;
    // An event type without a case still goes out as a change event, with no variable of its own.
    default:
        break;
    }
    envp[idx++] = nullptr;
    kobject_uevent_env(&sdev->sdev_gendev.kobj, KOBJ_CHANGE, envp);
}

}  // namespace

extern "C" {

// Makes the move if the pair of old and new state is listed below, else returns -EINVAL with the
// state unchanged. Asking for the present state counts as success. For example, SDEV_BLOCK to
// SDEV_DEL is refused, as a blocked unit has to pass through SDEV_CANCEL first. No lock is taken
// here.
int scsi_device_set_state(scsi_device* sdev, scsi_device_state state)
{
    scsi_device_state oldstate = sdev->sdev_state;
    if (state == oldstate)
        return 0;

    bool ok = false;
    switch (state) {
    case SDEV_CREATED:
        ok = oldstate == SDEV_CREATED_BLOCK;
        break;
    case SDEV_RUNNING:
        ok = state_in(oldstate, {SDEV_CREATED, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE, SDEV_QUIESCE, SDEV_BLOCK});
        break;
    case SDEV_QUIESCE:
        ok = state_in(oldstate, {SDEV_RUNNING, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE});
        break;
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
        ok = state_in(oldstate, {SDEV_CREATED, SDEV_RUNNING, SDEV_QUIESCE, SDEV_BLOCK});
        break;
    case SDEV_BLOCK:
        ok = state_in(oldstate, {SDEV_RUNNING, SDEV_CREATED_BLOCK});
        break;
    // A unit that is not running yet has a blocked state of its own, so that unblocking can bring
    // it back to SDEV_CREATED rather than start it early.
    case SDEV_CREATED_BLOCK:
        ok = oldstate == SDEV_CREATED;
        break;
    case SDEV_CANCEL:
        ok = state_in(oldstate,
                      {SDEV_CREATED, SDEV_RUNNING, SDEV_QUIESCE, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE, SDEV_BLOCK});
        break;
    case SDEV_DEL:
        ok = state_in(oldstate, {SDEV_CREATED, SDEV_RUNNING, SDEV_OFFLINE, SDEV_TRANSPORT_OFFLINE, SDEV_CANCEL});
        break;
    }
    if (!ok)
        return -EINVAL;
    sdev->sdev_state = state;
    return 0;
}

// Returns 0 once device_busy has dropped to zero, so the caller must be able to sleep. A signal
// merely cuts one sleep short, since the loop tests the count again.
int scsi_device_quiesce(scsi_device* sdev)
{
    int err = scsi_device_set_state(sdev, SDEV_QUIESCE);
    if (err)
        return err;
    scsi_run_queue(sdev->request_queue);
    // Commands already with the host run to their end.
    while (sdev->device_busy) {
        msleep_interruptible(200);
        scsi_run_queue(sdev->request_queue);
    }
    return 0;
}

void scsi_device_resume(scsi_device* sdev)
{
    // The test for SDEV_QUIESCE is needed because set_state would also let a created, offline or
    // blocked unit become running.
    if (sdev->sdev_state != SDEV_QUIESCE || scsi_device_set_state(sdev, SDEV_RUNNING))
        return;
    scsi_run_queue(sdev->request_queue);
}

void scsi_target_quiesce(scsi_target* starget) { starget_for_each_device(starget, nullptr, device_quiesce_fn); }

void scsi_target_resume(scsi_target* starget) { starget_for_each_device(starget, nullptr, device_resume_fn); }

int scsi_internal_device_block(scsi_device* sdev)
{
    request_queue* q = sdev->request_queue;
    int err = scsi_device_set_state(sdev, SDEV_BLOCK);
    if (err) {
        // SDEV_BLOCK is refused from SDEV_CREATED, and this second try covers that case. If both
        // are refused, the queue is left running.
        err = scsi_device_set_state(sdev, SDEV_CREATED_BLOCK);
        if (err)
            return err;
    }
    unsigned long flags;
    // The block layer wants the queue lock held and interrupts off while a queue is stopped or
    // started.
    spin_lock_irqsave(q->queue_lock, flags);
    blk_stop_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return 0;
}

int scsi_internal_device_unblock(scsi_device* sdev, scsi_device_state new_state)
{
    request_queue* q = sdev->request_queue;
    // The state changes by the rules of unblocking, not of set_state.
    if (sdev->sdev_state == SDEV_BLOCK || sdev->sdev_state == SDEV_TRANSPORT_OFFLINE) {
        sdev->sdev_state = new_state;
    } else if (sdev->sdev_state == SDEV_CREATED_BLOCK) {
        // A unit blocked before it ran takes an offline state as asked, but a request for
        // SDEV_RUNNING gives SDEV_CREATED: scsi_sysfs_add_sdev makes it running later.
        if (new_state == SDEV_TRANSPORT_OFFLINE || new_state == SDEV_OFFLINE)
            sdev->sdev_state = new_state;
        else
            sdev->sdev_state = SDEV_CREATED;
    } else if (sdev->sdev_state != SDEV_CANCEL && sdev->sdev_state != SDEV_OFFLINE) {
        // A running or quiesced unit, for example, ends here with its queue untouched. SDEV_CANCEL
        // and SDEV_OFFLINE pass instead: they keep their state, but the queue is started again.
        return -EINVAL;
    }
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    blk_start_queue(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
    return 0;
}

// dev may be a target or a parent of targets; in the second case its children that are not targets
// are skipped.
void scsi_target_block(device* dev)
{
    if (scsi_is_target_device(dev))
        starget_for_each_device(to_scsi_target(dev), nullptr, device_block);
    else
        device_for_each_child(dev, nullptr, target_block);
}

void scsi_target_unblock(device* dev, scsi_device_state new_state)
{
    if (scsi_is_target_device(dev))
        starget_for_each_device(to_scsi_target(dev), &new_state, device_unblock);
    else
        device_for_each_child(dev, &new_state, target_unblock);
}

void scsi_block_requests(Scsi_Host* shost) { shost->host_self_blocked = 1; }

void scsi_unblock_requests(Scsi_Host* shost)
{
    // The flag has to be cleared before the queues run, or that run would still find the host
    // blocked.
    shost->host_self_blocked = 0;
    scsi_run_host_queues(shost);
}

// ---------------------------------------------------------------------------
// Device events.

void scsi_evt_thread(work_struct* work)
{
    scsi_device* sdev = container_of(work, scsi_device, event_work);
    LIST_HEAD(event_list);
    // Each round takes the whole list in one step and works on it without the lock, since sending
    // a uevent may sleep. Events queued meanwhile are found by the next round; an empty round ends
    // the work.
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&sdev->list_lock, flags);
        list_splice_init(&sdev->event_list, &event_list);
        spin_unlock_irqrestore(&sdev->list_lock, flags);
        if (list_empty(&event_list))
            break;
        list_head* pos;
        list_head* tmp;
        list_for_each_safe(pos, tmp, &event_list) {
            scsi_event* evt = list_entry(pos, scsi_event, node);
            list_del(&evt->node);
            scsi_evt_emit(sdev, evt);
            kfree(evt);
        }
    }
}

// The event belongs to the caller until sdev_evt_send takes it over; scsi_evt_thread frees it
// after sending. Returns null if memory is short.
scsi_event* sdev_evt_alloc(scsi_device_event evt_type, gfp_t gfpflags)
{
    scsi_event* evt = static_cast<scsi_event*>(kzalloc(sizeof(scsi_event), gfpflags));
    if (!evt)
        return nullptr;
    evt->evt_type = evt_type;
    INIT_LIST_HEAD(&evt->node);
    return evt;
}

void sdev_evt_send(scsi_device* sdev, scsi_event* evt)
{
    unsigned long flags;
    spin_lock_irqsave(&sdev->list_lock, flags);
    list_add_tail(&evt->node, &sdev->event_list);
    // If the work is already pending this changes nothing, and none is needed, as one run empties
    // the list.
    schedule_work(&sdev->event_work);
    spin_unlock_irqrestore(&sdev->list_lock, flags);
}

void sdev_evt_send_simple(scsi_device* sdev, scsi_device_event evt_type, gfp_t gfpflags)
{
    scsi_event* evt = sdev_evt_alloc(evt_type, gfpflags);
    if (!evt) {
        sdev_printk(KERN_ERR, sdev, "event %d eaten due to OOM\n", evt_type);
        return;
    }
    sdev_evt_send(sdev, evt);
}

// Disabling nests: after two calls, two of sdev_enable_disk_events are needed to reach zero again.
void sdev_disable_disk_events(scsi_device* sdev) { atomic_inc(&sdev->disk_events_disable_depth); }

void sdev_enable_disk_events(scsi_device* sdev)
{
    // An enable without a matching disable warns and leaves the depth alone, so it cannot go
    // negative.
    if (WARN_ON_ONCE(atomic_read(&sdev->disk_events_disable_depth) <= 0))
        return;
    atomic_dec(&sdev->disk_events_disable_depth);
}

}  // extern "C"
