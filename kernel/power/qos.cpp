// Power-management quality of service: drivers and user programs state the
// latency they can tolerate or the throughput they need; each class keeps
// all requests sorted and tells its notifier chain when the aggregate
// moves.  User programs hold a request for as long as they keep one of the
// class devices open.
#include <drelm/pm_qos.h>

#include <drelm/bug.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kernel.h>
#include <drelm/kstrtox.h>
#include <drelm/miscdevice.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/spinlock.h>
#include <drelm/string.h>
#include <asm/uaccess.h>

namespace {

// Guards every class's list and aggregate; interrupts are kept off so
// that the core may be called from atomic context.
DEFINE_SPINLOCK(pm_qos_lock);

// Ties one class to its misc device. The constraints pointer leads to the shared list and
// aggregate, and a null name marks an entry that has no device.
struct pm_qos_object {
    pm_qos_constraints* constraints;
    miscdevice pm_qos_power_miscdev;
    const char* name;
};

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

// Everything is initialised statically, so requests and notifiers can use a class before
// pm_qos_power_init has registered any device. target_value starts at the default, matching what
// pm_qos_get_value returns for an empty list.
pm_qos_constraints cpu_dma_constraints = {
    .list = PLIST_HEAD_INIT(cpu_dma_constraints.list),
    .target_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    .default_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
    .type = PM_QOS_MIN,
    .notifiers = &cpu_dma_lat_notifier,
};
pm_qos_constraints network_lat_constraints = {
    .list = PLIST_HEAD_INIT(network_lat_constraints.list),
    .target_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    .default_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
    .type = PM_QOS_MIN,
    .notifiers = &network_lat_notifier,
};
// The only class that aggregates by maximum: requests for 100 and 300 give 300, where the latency
// classes would give 100.
pm_qos_constraints network_tput_constraints = {
    .list = PLIST_HEAD_INIT(network_tput_constraints.list),
    .target_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    .default_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
    .type = PM_QOS_MAX,
    .notifiers = &network_throughput_notifier,
};

// Fills slot 0, because class 0 means "not in use" in a request. Its constraints pointer is null,
// so class 0 must never be used to reach a list or notifier chain.
pm_qos_object null_pm_qos = {};
pm_qos_object cpu_dma_pm_qos = {.constraints = &cpu_dma_constraints, .name = "cpu_dma_latency"};
pm_qos_object network_lat_pm_qos = {.constraints = &network_lat_constraints, .name = "network_latency"};
pm_qos_object network_throughput_pm_qos = {.constraints = &network_tput_constraints,
                                           .name = "network_throughput"};

// Indexed directly by class number, so the entries must stay in the order of the class constants.
// The assertion below checks only how many there are.
pm_qos_object* const pm_qos_array[] = {
    &null_pm_qos,
    &cpu_dma_pm_qos,
    &network_lat_pm_qos,
    &network_throughput_pm_qos,
};
static_assert(sizeof(pm_qos_array) / sizeof(pm_qos_array[0]) == PM_QOS_NUM_CLASSES);

// Called with pm_qos_lock held.
s32 pm_qos_get_value(pm_qos_constraints* c)
{
    // Handled first because plist_first and plist_last need at least one node.
    if (plist_head_empty(&c->list))
        return c->default_value;
    // The list is sorted by ascending prio, so either extreme is read from an end without a walk.
    // With requests of 50 and 200, a minimum class yields 50.
    switch (c->type) {
    case PM_QOS_MIN:
        return plist_first(&c->list)->prio;
    case PM_QOS_MAX:
        return plist_last(&c->list)->prio;
    default:
        BUG();
    }
}

// Ends a timed request by putting it back to the class default; the request stays on the list. It
// calls pm_qos_update_target directly because pm_qos_update_request would cancel this very work
// synchronously and wait for itself.
void pm_qos_work_fn(work_struct* work)
{
    struct pm_qos_request* req = container_of(to_delayed_work(work), struct pm_qos_request, work);
    if (pm_qos_request_active(req) && req->node.prio != PM_QOS_DEFAULT_VALUE)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node,
                             PM_QOS_UPDATE_REQ, PM_QOS_DEFAULT_VALUE);
}

// Shared by the plain and the timed update. Callers have already checked that the request is
// active and cancelled its pending work. An unchanged value returns early without taking the lock.
void __pm_qos_update_request(struct pm_qos_request* req, s32 new_value)
{
    if (new_value != req->node.prio)
        pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node,
                             PM_QOS_UPDATE_REQ, new_value);
}

// The class whose device has the minor of the opened node, or -1.
int find_pm_qos_object_by_minor(int minor)
{
    // The name test skips slot 0, whose zeroed minor would otherwise match a node with minor 0.
    for (int k = 0; k < PM_QOS_NUM_CLASSES; k++)
        if (pm_qos_array[k]->name && minor == pm_qos_array[k]->pm_qos_power_miscdev.minor)
            return k;
    return -1;
}

int pm_qos_power_open(inode* i, file* filp)
{
    int pm_qos_class = find_pm_qos_object_by_minor(iminor(i));
    if (pm_qos_class < 0)
        return -EPERM;
    // Zeroed memory matters here: pm_qos_add_request rejects a request whose class is already
    // non-zero.
    auto* req = (struct pm_qos_request*)kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    // The new request starts at the class default, so opening the device states no particular need
    // until something is written.
    pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
    filp->f_private = req;
    return 0;
}

int pm_qos_power_release(inode*, file* filp)
{
    auto* req = (struct pm_qos_request*)filp->f_private;
    // Must come before the kfree: it cancels pending work and unlinks the node, which would
    // otherwise leave the class list pointing into freed memory.
    pm_qos_remove_request(req);
    kfree(req);
    return 0;
}

// Returns the aggregate of the whole class as a raw s32, not the value this file wrote.
ssize_t pm_qos_power_read(file* filp, char* buf, size_t count, loff_t* f_pos)
{
    auto* req = (struct pm_qos_request*)filp->f_private;
    if (!req || !pm_qos_request_active(req))
        return -EINVAL;
    s32 value;
    {
        // The lock covers only the calculation. The copy to user space may fault and sleep, so it
        // happens after the guard is gone.
        spin_lock_irqsave_guard guard(&pm_qos_lock);
        value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
    }
    return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

// Four bytes are the raw value; anything shorter than twelve bytes
// otherwise is hexadecimal text.
ssize_t pm_qos_power_write(file* filp, const char* buf, size_t count, loff_t*)
{
    s32 value;
    if (count == sizeof(s32)) {
        if (copy_from_user(&value, buf, sizeof(s32)))
            return -EFAULT;
    } else if (count <= 11) {
        char ascii_value[11];
        if (copy_from_user(ascii_value, buf, count))
            return -EFAULT;
        // With eleven bytes there is no room left for a terminator, so the last one must be a
        // newline that can be overwritten: "0x00000064\n" becomes "0x00000064" and gives 100.
        if (count > 10) {
            if (ascii_value[10] == '\n')
                ascii_value[10] = '\0';
            else
                return -EINVAL;
        } else {
            ascii_value[count] = '\0';
        }
        unsigned long ulval;
        if (kstrtoul(ascii_value, 16, &ulval))
            return -EINVAL;
        // Keeps the low 32 bits and reinterprets them as signed, so "ffffffff" gives -1.
        value = (s32)lower_32_bits(ulval);
    } else {
        return -EINVAL;
    }
    pm_qos_update_request((struct pm_qos_request*)filp->f_private, value);
    return count;
}

const file_operations pm_qos_power_fops = {
    .llseek = noop_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

int register_pm_qos_misc(pm_qos_object* qos)
{
    qos->pm_qos_power_miscdev.minor = MISC_DYNAMIC_MINOR;
    qos->pm_qos_power_miscdev.name = qos->name;
    qos->pm_qos_power_miscdev.fops = &pm_qos_power_fops;
    return misc_register(&qos->pm_qos_power_miscdev);
}

int __init pm_qos_power_init(void)
{
    // Starts at 1 because slot 0 has neither a name nor constraints.
    for (int k = 1; k < PM_QOS_NUM_CLASSES; k++) {
        int ret = register_pm_qos_misc(pm_qos_array[k]);
        if (ret < 0) {
            printk(KERN_ERR "pm_qos_param: %s setup failed\n", pm_qos_array[k]->name);
            return ret;
        }
    }
    return 0;
}
late_initcall(pm_qos_power_init);

}  // namespace

extern "C" {

// Reads the cached aggregate without pm_qos_lock, so another CPU may change it as soon as it is
// returned.
s32 pm_qos_read_value(pm_qos_constraints* c) { return c->target_value; }

// Every change to a class list goes through here. Returns 1 if the aggregate moved and 0 if not.
// With latency requests of 50 and 200, changing 200 to 100 re-sorts the node but leaves the
// minimum at 50, so nobody is notified.
int pm_qos_update_target(pm_qos_constraints* c, plist_node* node, enum pm_qos_req_action action, int value)
{
    s32 prev_value, curr_value;
    {
        spin_lock_irqsave_guard guard(&pm_qos_lock);
        prev_value = pm_qos_get_value(c);
        // The placeholder is replaced before it is stored, so the node sorts by the real class
        // default. A removal ignores this value.
        int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
        switch (action) {
        case PM_QOS_REMOVE_REQ:
            plist_del(node, &c->list);
            break;
        case PM_QOS_UPDATE_REQ:
            // The node's position follows its new value.
            plist_del(node, &c->list);
            [[fallthrough]];
        case PM_QOS_ADD_REQ:
            plist_node_init(node, new_value);
            plist_add(node, &c->list);
            break;
        }
        curr_value = pm_qos_get_value(c);
        c->target_value = curr_value;
    }
    if (prev_value == curr_value)
        return 0;
    // Called after the spinlock is released, since callbacks on a blocking chain may sleep.
    blocking_notifier_call_chain(c->notifiers, (unsigned long)curr_value, nullptr);
    return 1;
}

// Combines requests by OR and reports a change only through its return value; no notifier is
// called. For example, with requests 0x1 and 0x2, updating the second to 0x4 first recomputes 0x1,
// then gives 0x5 and returns true.
bool pm_qos_update_flags(pm_qos_flags* pqf, pm_qos_flags_request* req, enum pm_qos_req_action action,
                         s32 val)
{
    spin_lock_irqsave_guard guard(&pm_qos_lock);
    s32 prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    if (action == PM_QOS_REMOVE_REQ || action == PM_QOS_UPDATE_REQ) {
        list_del(&req->node);
        // A bit cannot simply be cleared, as another request may still hold it, so the union is
        // rebuilt from those that remain. Removing the last one leaves 0, the clean start a later
        // add relies on.
        s32 flags = 0;
        for (pm_qos_flags_request* r : list_entries(&pqf->list, &pm_qos_flags_request::node))
            flags |= r->flags;
        pqf->effective_flags = flags;
    }
    if (action == PM_QOS_ADD_REQ || action == PM_QOS_UPDATE_REQ) {
        req->flags = val;
        INIT_LIST_HEAD(&req->node);
        list_add_tail(&req->node, &pqf->list);
        pqf->effective_flags |= val;
    }
    s32 curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
    return prev_value != curr_value;
}

int pm_qos_request(int pm_qos_class) { return pm_qos_read_value(pm_qos_array[pm_qos_class]->constraints); }

int pm_qos_request_active(struct pm_qos_request* req) { return req->pm_qos_class != 0; }

void pm_qos_add_request(struct pm_qos_request* req, int pm_qos_class, s32 value)
{
    if (!req)
        return;
    if (pm_qos_request_active(req)) {
        WARN(1, KERN_ERR "%s() called for already added request\n", __func__);
        return;
    }
    req->pm_qos_class = pm_qos_class;
    // Done for every request, timed or not, because update and remove cancel this work
    // unconditionally.
    INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
    pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}

void pm_qos_update_request(struct pm_qos_request* req, s32 new_value)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, KERN_ERR "%s() called for unknown object\n", __func__);
        return;
    }
    // Stops an earlier timeout from firing later and resetting the new value to the default. It
    // also waits for a handler that is already running.
    cancel_delayed_work_sync(&req->work);
    __pm_qos_update_request(req, new_value);
}

// Applies the value at once and lets pm_qos_work_fn withdraw it after the timeout. Calling again
// replaces both value and deadline. The request must stay allocated while the work is pending.
void pm_qos_update_request_timeout(struct pm_qos_request* req, s32 new_value, unsigned long timeout_us)
{
    if (!req)
        return;
    if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__))
        return;
    cancel_delayed_work_sync(&req->work);
    __pm_qos_update_request(req, new_value);
    schedule_delayed_work(&req->work, usecs_to_jiffies(timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request* req)
{
    if (!req)
        return;
    if (!pm_qos_request_active(req)) {
        WARN(1, KERN_ERR "%s() called for unknown object\n", __func__);
        return;
    }
    cancel_delayed_work_sync(&req->work);
    pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
                         PM_QOS_DEFAULT_VALUE);
    // Clears the class, which makes the request inactive and lets it be added again. The list and
    // the work must both be finished with it by now.
    memset(req, 0, sizeof(*req));
}

int pm_qos_add_notifier(int pm_qos_class, notifier_block* notifier)
{
    return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

int pm_qos_remove_notifier(int pm_qos_class, notifier_block* notifier)
{
    return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}

}  // extern "C"
