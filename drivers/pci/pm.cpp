// Power management of functions: states D0-D3 through the PM capability,
// the states a suspend should choose, PME arming and polling, and the
// configuration state that a power transition or a reset destroys, saved
// and restored.
#include "pci.h"

#include <asm/delay.h>
#include <drelm/errno.h>
#include <drelm/kernel.h>
#include <drelm/jiffies.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/workqueue.h>

// Moves functions between power states by editing the state field of the PM control register, with
// optional platform hooks before and after that write. The suspend entry points pick a target, arm
// wake-up, call pci_set_power_state and disarm again if the move fails; pci_back_from_sleep
// disarms first and then asks for D0. They share current_state, a cache of what the register last
// read back. Functions with PME armed may sit on a list that a delayed work item polls under a
// mutex. Saving configuration fills per-function buffers that pci_allocate_cap_save_buffers has to
// make beforehand.
#define PCI_PM_D2_DELAY 200  // us
#define PCI_PM_D3_WAIT 10    // ms
#define PCI_PM_D3COLD_WAIT 100
#define PME_TIMEOUT 1000  // ms between polls

extern "C" {
// System-wide lower bound, in milliseconds, for the D3 settling time; while it is zero, the
// function's own d3_delay decides.
unsigned int pci_pm_d3_delay;
}

// ---- Platform methods: none exist in this system -------------------------------

static pci_platform_pm_ops* pci_platform_pm;

extern "C" int pci_set_platform_pm(pci_platform_pm_ops* ops)
{
    // run_wake is left out of this test because platform_pci_run_wake looks for it before calling.
    // The other four are called without a look, so a table lacking one is refused.
    if (!ops->is_manageable || !ops->set_state || !ops->choose_state || !ops->sleep_wake)
        return -EINVAL;
    // The pointer is kept, not a copy, so the table has to stay alive as long as the wrappers
    // below may use it.
    pci_platform_pm = ops;
    return 0;
}

// With no table installed the wrappers act as a platform that manages nothing: they answer false,
// -ENODEV or PCI_POWER_ERROR, and the callers fall back on the function's own PM capability.
static bool platform_pci_power_manageable(pci_dev* dev)
{
    return pci_platform_pm ? pci_platform_pm->is_manageable(dev) : false;
}

static int platform_pci_set_power_state(pci_dev* dev, pci_power_t t)
{
    return pci_platform_pm ? pci_platform_pm->set_state(dev, t) : -ENODEV;
}

static pci_power_t platform_pci_choose_state(pci_dev* dev)
{
    return pci_platform_pm ? pci_platform_pm->choose_state(dev) : PCI_POWER_ERROR;
}

static int platform_pci_sleep_wake(pci_dev* dev, bool enable)
{
    return pci_platform_pm ? pci_platform_pm->sleep_wake(dev, enable) : -ENODEV;
}

static int platform_pci_run_wake(pci_dev* dev, bool enable)
{
    return pci_platform_pm && pci_platform_pm->run_wake ? pci_platform_pm->run_wake(dev, enable) : -ENODEV;
}

// ---- Transitions -----------------------------------------------------------------

static void pci_dev_d3_sleep(pci_dev* dev)
{
    // The longer delay wins: a d3_delay of 10 with a pci_pm_d3_delay of 50 sleeps for 50 ms.
    // Callers must be in a context that may sleep.
    unsigned int delay = dev->d3_delay;
    if (delay < pci_pm_d3_delay)
        delay = pci_pm_d3_delay;
    msleep(delay);
}

// The resource records survive a reset that wipes the registers, so the registers are rewritten
// from them. The loop ends before the bridge windows.
static void pci_restore_bars(pci_dev* dev)
{
    for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++)
        pci_update_resource(dev, i);
}

extern "C" {
void pci_pm_init(pci_dev* dev)
{
    dev->wakeup_prepared = false;
    // Zero stands for no usable PM capability, and the methods below test for it before touching
    // the PM registers. It is replaced only after the version check, so both early returns leave
    // the function marked as having none.
    dev->pm_cap = 0;
    int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
    if (!pm)
        return;
    u16 pmc;
    pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
    if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
        dev_err(&dev->dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
        return;
    }
    dev->pm_cap = (u8)pm;
    dev->d3_delay = PCI_PM_D3_WAIT;
    dev->d3cold_delay = PCI_PM_D3COLD_WAIT;
    dev->d3cold_allowed = true;
    dev->d1_support = false;
    dev->d2_support = false;
    // If the function or the bridge above it is marked no_d1d2, both flags stay false and
    // pci_raw_set_power_state refuses D1 and D2 with -EIO.
    if (!pci_no_d1d2(dev)) {
        if (pmc & PCI_PM_CAP_D1)
            dev->d1_support = true;
        if (pmc & PCI_PM_CAP_D2)
            dev->d2_support = true;
        if (dev->d1_support || dev->d2_support)
            dev_printk(KERN_DEBUG, &dev->dev, "supports%s%s\n", dev->d1_support ? " D1" : "",
                       dev->d2_support ? " D2" : "");
    }
    pmc &= PCI_PM_CAP_PME_MASK;
    if (pmc) {
        dev_printk(KERN_DEBUG, &dev->dev, "PME# supported from%s%s%s%s%s\n", (pmc & 0x0800) ? " D0" : "",
                   (pmc & 0x1000) ? " D1" : "", (pmc & 0x2000) ? " D2" : "", (pmc & 0x4000) ? " D3hot" : "",
                   (pmc & 0x8000) ? " D3cold" : "");
        // After the shift bit n stands for state Dn: a masked value of 0x4800, meaning D0 and
        // D3hot, becomes 0x09.
        dev->pme_support = pmc >> PCI_PM_CAP_PME_SHIFT;
        dev->pme_poll = true;
        device_set_wakeup_capable(&dev->dev, true);
        // Starts with PME disarmed and a pending status cleared, whatever state the register was
        // found in.
        pci_pme_active(dev, false);
    } else {
        dev->pme_support = 0;
    }
}

// Works through the PM control register alone, without the platform. A result of 0 means that
// nothing barred the attempt, not that the function obeyed; a caller that needs certainty has to
// compare current_state afterwards.
int pci_raw_set_power_state(pci_dev* dev, pci_power_t state)
{
    bool need_restore = false;
    if (dev->current_state == state)
        return 0;
    if (!dev->pm_cap)
        return -EIO;
    if (state < PCI_D0 || state > PCI_D3hot)
        return -EINVAL;
    // Only D0 can be reached from a deeper state.
    if (state != PCI_D0 && dev->current_state <= PCI_D3cold && dev->current_state > state) {
        dev_err(&dev->dev, "invalid power transition (from state %d to %d)\n", dev->current_state, state);
        return -EINVAL;
    }
    if ((state == PCI_D1 && !dev->d1_support) || (state == PCI_D2 && !dev->d2_support))
        return -EIO;

    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    switch (dev->current_state) {
    case PCI_D0:
    case PCI_D1:
    case PCI_D2:
        // Only the state field is replaced, so a PME enable bit set by __pci_enable_wake just
        // before the move survives it.
        pmcsr &= ~PCI_PM_CTRL_STATE_MASK;
        pmcsr |= state;
        break;
    case PCI_D3hot:
    case PCI_D3cold:
    case PCI_UNKNOWN:
        // Coming out of D3hot without No_Soft_Reset resets the BARs.
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET))
            need_restore = true;
        // Zero selects D0 and turns PME signalling off in the same write.
        pmcsr = 0;
        break;
    default:
        pmcsr = 0;
        break;
    }
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

    // current_state still holds the old state here, so the test covers both entering and leaving.
    // The wait has to come before the next register access: milliseconds for D3hot, 200 us for D2,
    // none between D0 and D1.
    if (state == PCI_D3hot || dev->current_state == PCI_D3hot)
        pci_dev_d3_sleep(dev);
    else if (state == PCI_D2 || dev->current_state == PCI_D2)
        udelay(PCI_PM_D2_DELAY);

    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // The function has the last word: if D3hot was asked for and the field reads back 0, D0 is
    // recorded.
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    if (dev->current_state != state && printk_ratelimit())
        dev_info(&dev->dev, "Refused to change power state, currently in D%d\n", dev->current_state);
    // Done last, when the function has settled after leaving D3hot and can take BAR writes again.
    if (need_restore)
        pci_restore_bars(dev);
    return 0;
}

// Refreshes the cached state from the register and believes the argument only where the register
// cannot answer: without a PM capability, or when the new state is D3cold.
void pci_update_current_state(pci_dev* dev, pci_power_t state)
{
    if (!dev->pm_cap) {
        dev->current_state = state;
        return;
    }
    // The configuration space of a function in D3cold is out of reach.
    if (dev->current_state == PCI_D3cold)
        return;
    if (state == PCI_D3cold) {
        dev->current_state = PCI_D3cold;
        return;
    }
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
}
}

static int pci_platform_power_transition(pci_dev* dev, pci_power_t state)
{
    int error;
    if (platform_pci_power_manageable(dev)) {
        error = platform_pci_set_power_state(dev, state);
        if (!error)
            pci_update_current_state(dev, state);
    } else {
        error = -ENODEV;
    }
    // No platform method succeeded and there are no PM registers either, so the function is taken
    // to be running at full power.
    if (error && !dev->pm_cap)
        dev->current_state = PCI_D0;
    return error;
}

// Changes the cached state only. It is used for functions below a bridge that has lost power,
// whose registers cannot be reached.
static int __pci_dev_set_current_state(pci_dev* dev, void* data)
{
    dev->current_state = *(pci_power_t*)data;
    return 0;
}

static int pci_wakeup(pci_dev*, void*)
{
    // A wake-up event would be signalled here; nothing listens for them.
    return 0;
}

extern "C" void pci_wakeup_bus(pci_bus* bus)
{
    if (bus)
        pci_walk_bus(bus, pci_wakeup, nullptr);
}

static void __pci_start_power_transition(pci_dev* dev, pci_power_t state)
{
    // Platform power has to be on before the PM register can be written, so D0 is handled ahead of
    // the raw write. Deeper targets are left to pci_complete_transition, which runs after it.
    if (state == PCI_D0) {
        pci_platform_power_transition(dev, PCI_D0);
        // A bridge whose power was cut needs time; the functions below it
        // are told they were woken.
        if (dev->runtime_d3cold) {
            msleep(dev->d3cold_delay);
            pci_wakeup_bus(dev->subordinate);
        }
    }
}

// For targets above D0 the platform finishes the transition; cutting a
// bridge's power takes every function below it to D3cold.
static int pci_complete_transition(pci_dev* dev, pci_power_t state)
{
    // D0 was dealt with before the register write. The error returned here makes
    // pci_set_power_state keep the result of that write.
    if (state <= PCI_D0)
        return -EINVAL;
    int ret = pci_platform_power_transition(dev, state);
    if (!ret && state == PCI_D3cold && dev->subordinate) {
        pci_power_t s = PCI_D3cold;
        pci_walk_bus(dev->subordinate, __pci_dev_set_current_state, &s);
    }
    return ret;
}

extern "C" {
void __pci_complete_power_transition(pci_dev* dev, pci_power_t state) { pci_complete_transition(dev, state); }

// Requests outside the range are clamped. A D1 or D2 that no_d1d2 rules out, and a D3 that the
// device flags forbid, are answered with 0 while the function stays where it is, so success does
// not prove that the state changed.
int pci_set_power_state(pci_dev* dev, pci_power_t state)
{
    if (state > PCI_D3cold)
        state = PCI_D3cold;
    else if (state < PCI_D0)
        state = PCI_D0;
    else if ((state == PCI_D1 || state == PCI_D2) && pci_no_d1d2(dev))
        return 0;
    if (dev->current_state == state)
        return 0;

    __pci_start_power_transition(dev, state);
    if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3))
        return 0;
    // D3cold is D3hot as far as the function itself is concerned.
    int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
    // Success on the platform side replaces an earlier register error, such as the -EIO of a
    // function without a PM capability. If the platform fails, the register result stands.
    if (!pci_complete_transition(dev, state))
        error = 0;
    return error;
}

// Goes to D0 without the D3cold delay and the bus walk of pci_set_power_state. The raw write
// replaces a recorded D3cold by what the register reads, so the closing update is not stopped by
// its D3cold test.
void pci_power_up(pci_dev* dev)
{
    if (platform_pci_power_manageable(dev))
        platform_pci_set_power_state(dev, PCI_D0);
    pci_raw_set_power_state(dev, PCI_D0);
    pci_update_current_state(dev, PCI_D0);
}

pci_power_t pci_choose_state(pci_dev* dev, pm_message_t event)
{
    if (!pci_find_capability(dev, PCI_CAP_ID_PM))
        return PCI_D0;
    // The platform's choice takes precedence; the event counts only when the platform has no
    // answer.
    pci_power_t ret = platform_pci_choose_state(dev);
    if (ret != PCI_POWER_ERROR)
        return ret;
    switch (event) {
    case PM_EVENT_ON:
        return PCI_D0;
    case PM_EVENT_FREEZE:
    case PM_EVENT_PRETHAW:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_HIBERNATE:
        return PCI_D3hot;
    default:
        // The power-management core passes no other event; staying on is
        // the harmless answer.
        dev_info(&dev->dev, "unrecognized suspend event %d\n", event);
        return PCI_D0;
    }
}

// Because of this answer pci_finish_runtime_suspend never arms wake-up; it can only take away what
// was armed before.
bool pci_dev_run_wake(pci_dev*) { return false; }

// Starts from D3hot and lets the platform, a missing PM capability or PME support change that. For
// a function allowed to wake the system with pme_support 0x03 (D0 and D1), the target steps from 3
// through 2 to 1 and stays at D1. With D3cold as the only PME state (0x10) it falls to D0.
pci_power_t pci_target_state(pci_dev* dev)
{
    pci_power_t target_state = PCI_D3hot;
    if (platform_pci_power_manageable(dev)) {
        pci_power_t state = platform_pci_choose_state(dev);
        switch (state) {
        case PCI_POWER_ERROR:
        case PCI_UNKNOWN:
            break;
        case PCI_D1:
        case PCI_D2:
            if (pci_no_d1d2(dev))
                break;
            target_state = state;
            break;
        default:
            target_state = state;
        }
    } else if (!dev->pm_cap) {
        target_state = PCI_D0;
    } else if (device_may_wakeup(&dev->dev) && dev->pme_support) {
        // The deepest state from which the function can signal PME#.
        while (target_state && !(dev->pme_support & (1 << target_state)))
            target_state--;
    }
    return target_state;
}

int pci_prepare_to_sleep(pci_dev* dev)
{
    pci_power_t target_state = pci_target_state(dev);
    // Reduced before arming, so that wake-up is prepared for the same state the function then
    // enters.
    if (target_state > PCI_D3hot)
        target_state = PCI_D3hot;
    // Armed while the function is still in its old state and its registers answer; a failed move
    // undoes it below.
    __pci_enable_wake(dev, target_state, false, device_may_wakeup(&dev->dev));
    int error = pci_set_power_state(dev, target_state);
    if (error)
        __pci_enable_wake(dev, target_state, false, false);
    return error;
}

int pci_back_from_sleep(pci_dev* dev)
{
    // Comes before the move so that, if wake-up was armed, a pending PME is cleared and cannot
    // signal during the return to D0.
    __pci_enable_wake(dev, PCI_D0, false, false);
    return pci_set_power_state(dev, PCI_D0);
}

int pci_finish_runtime_suspend(pci_dev* dev)
{
    pci_power_t target_state = pci_target_state(dev);
    // Remembered for the way back: __pci_start_power_transition waits d3cold_delay and walks the
    // child bus only when this is set. A failed suspend clears it.
    dev->runtime_d3cold = target_state == PCI_D3cold;
    __pci_enable_wake(dev, target_state, true, pci_dev_run_wake(dev));
    int error = pci_set_power_state(dev, target_state);
    if (error) {
        __pci_enable_wake(dev, target_state, true, false);
        dev->runtime_d3cold = false;
    }
    return error;
}
}

// ---- PME ----------------------------------------------------------------------------

namespace {

// Entry for one polled function, allocated by pci_pme_active and freed either there on disarming
// or by the scan once pme_poll is off. It takes no reference on the device.
struct pci_pme_device {
    list_head list;
    pci_dev* dev;
};

LIST_HEAD(pci_pme_list);
// Guards the list and the entries on it, and also the decision whether the polling work has to be
// started.
DEFINE_MUTEX(pci_pme_list_mutex);

// Declared ahead: pci_pme_list_scan and pci_pme_work refer to each other.
void pci_pme_list_scan(work_struct*);
DECLARE_DELAYED_WORK(pci_pme_work, pci_pme_list_scan);

// Functions whose PME# may not reach an interrupt are polled.
void pci_pme_list_scan(work_struct*)
{
    // Held for the whole pass, so pci_pme_active cannot free an entry the walk stands on. The pass
    // deletes entries itself, hence the safe iterator.
    mutex_guard g(&pci_pme_list_mutex);
    pci_pme_device* pme_dev;
    pci_pme_device* n;
    list_for_each_entry_safe(pme_dev, n, &pci_pme_list, list)
    {
        if (pme_dev->dev->pme_poll) {
            // Below a bridge out of D0 the function's registers may be
            // out of reach.
            pci_dev* bridge = pme_dev->dev->bus->self;
            if (bridge && bridge->current_state != PCI_D0)
                continue;
            pci_pme_wakeup(pme_dev->dev, nullptr);
        } else {
            // pme_poll was turned off after the entry was made. pci_pme_active returns early for
            // such a function and would not remove the entry, so the scan does.
            list_del(&pme_dev->list);
            kfree(pme_dev);
        }
    }
    // The work rearms itself only while entries remain, including those skipped because of a
    // sleeping bridge. Once the list is empty, polling rests until pci_pme_active adds an entry.
    if (!list_empty(&pci_pme_list))
        schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
}

}  // namespace

extern "C" {
bool pci_pme_capable(pci_dev* dev, pci_power_t state)
{
    if (!dev->pm_cap)
        return false;
    // Bit n belongs to state Dn, so 0x09 answers true for D0 and D3hot only.
    return !!(dev->pme_support & (1 << state));
}

// Sets or clears PME enable in the register and then, for functions with pme_poll set, keeps the
// polling list in step. May sleep, for the allocation and the mutex.
void pci_pme_active(pci_dev* dev, bool enable)
{
    if (!dev->pm_cap)
        return;
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    // Writing PME_Status clears it.
    pmcsr |= PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE;
    if (!enable)
        pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, pmcsr);

    if (!dev->pme_poll)
        return;
    if (enable) {
        auto* pme_dev = (pci_pme_device*)kmalloc(sizeof(pci_pme_device), GFP_KERNEL);
        // Without memory the function stays armed in its register but is not polled.
        if (!pme_dev)
            return;
        pme_dev->dev = dev;
        mutex_guard g(&pci_pme_list_mutex);
        list_add(&pme_dev->list, &pci_pme_list);
        // Only the entry that ends an empty list starts the work; later ones join polling that is
        // already going on.
        if (list_is_singular(&pci_pme_list))
            schedule_delayed_work(&pci_pme_work, msecs_to_jiffies(PME_TIMEOUT));
    } else {
        mutex_guard g(&pci_pme_list_mutex);
        for (pci_pme_device* pme_dev : list_entries(&pci_pme_list, &pci_pme_device::list)) {
            if (pme_dev->dev == dev) {
                list_del(&pme_dev->list);
                kfree(pme_dev);
                break;
            }
        }
    }
}

// True only when a PME was pending while signalling was enabled. A pending status is cleared in
// either case, because the bit is written back as one.
bool pci_check_pme_status(pci_dev* dev)
{
    if (!dev->pm_cap)
        return false;
    int pmcsr_pos = dev->pm_cap + PCI_PM_CTRL;
    u16 pmcsr;
    pci_read_config_word(dev, pmcsr_pos, &pmcsr);
    if (!(pmcsr & PCI_PM_CTRL_PME_STATUS))
        return false;
    bool ret = false;
    pmcsr |= PCI_PM_CTRL_PME_STATUS;
    // Disarmed so that a function that keeps signalling cannot flood.
    if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
        pmcsr &= ~PCI_PM_CTRL_PME_ENABLE;
        ret = true;
    }
    pci_write_config_word(dev, pmcsr_pos, pmcsr);
    return ret;
}

// The second argument is a flag, never dereferenced: non-null ends polling for the function. The
// scan passes null, so polling goes on; pci_pme_wakeup_bus passes 1.
int pci_pme_wakeup(pci_dev* dev, void* pme_poll_reset)
{
    if (pme_poll_reset && dev->pme_poll)
        dev->pme_poll = false;
    pci_check_pme_status(dev);
    return 0;
}

void pci_pme_wakeup_bus(pci_bus* bus)
{
    if (bus)
        pci_walk_bus(bus, pci_pme_wakeup, (void*)1);
}

// PME and the platform are two routes to wake-up, and one is enough. If the function can signal
// PME from this state, the platform's result is ignored; if not, it becomes the result. Without a
// platform table, a function that lacks PME there gets -ENODEV and wakeup_prepared stays false.
int __pci_enable_wake(pci_dev* dev, pci_power_t state, bool runtime, bool enable)
{
    if (enable && !runtime && !device_may_wakeup(&dev->dev))
        return -EINVAL;
    // Makes repeated calls harmless: a second enable does not put a second entry for the function
    // on the polling list.
    if (enable == (bool)dev->wakeup_prepared)
        return 0;
    int ret = 0;
    if (enable) {
        if (pci_pme_capable(dev, state))
            pci_pme_active(dev, true);
        else
            ret = 1;
        int error = runtime ? platform_pci_run_wake(dev, true) : platform_pci_sleep_wake(dev, true);
        if (ret)
            ret = error;
        if (!ret)
            dev->wakeup_prepared = true;
    } else {
        // Both routes are taken down without regard to results, since either may have been the one
        // that was armed.
        if (runtime)
            platform_pci_run_wake(dev, false);
        else
            platform_pci_sleep_wake(dev, false);
        pci_pme_active(dev, false);
        dev->wakeup_prepared = false;
    }
    return ret;
}

int pci_wake_from_d3(pci_dev* dev, bool enable)
{
    return pci_pme_capable(dev, PCI_D3cold) ? pci_enable_wake(dev, PCI_D3cold, enable)
                                            : pci_enable_wake(dev, PCI_D3hot, enable);
}

// There is no run-time power management: a function is always awake for
// configuration access.
void pci_config_pm_runtime_get(pci_dev*) {}
void pci_config_pm_runtime_put(pci_dev*) {}
}

// ---- Saved configuration state ---------------------------------------------------------

static pci_cap_saved_state* pci_find_saved_cap(pci_dev* pci_dev, char cap)
{
    // The cast matches the unsigned cap_nr, so ids above 0x7f still compare equal where char is
    // signed.
    for (pci_cap_saved_state* tmp : list_entries(&pci_dev->saved_cap_space, &pci_cap_saved_state::next))
        if (tmp->cap.cap_nr == (u8)cap)
            return tmp;
    return nullptr;
}

// The PCI Express control registers, in the order they are saved.
static constexpr int pcie_saved_regs[] = {PCI_EXP_DEVCTL,  PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                          PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};

static int pci_save_pcie_state(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return 0;
    pci_cap_saved_state* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
    if (!save_state) {
        dev_err(&dev->dev, "buffer not found in %s\n", __func__);
        return -ENOMEM;
    }
    // The buffer holds seven 16-bit words, 14 bytes, in the order of pcie_saved_regs. No register
    // offsets are stored, so the restore has to walk the same array.
    u16* cap = (u16*)&save_state->cap.data[0];
    for (size_t i = 0; i < ARRAY_SIZE(pcie_saved_regs); i++)
        pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
    return 0;
}

static void pci_restore_pcie_state(pci_dev* dev)
{
    pci_cap_saved_state* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
    if (!save_state)
        return;
    u16* cap = (u16*)&save_state->cap.data[0];
    for (size_t i = 0; i < ARRAY_SIZE(pcie_saved_regs); i++)
        pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

static int pci_save_pcix_state(pci_dev* dev)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (pos <= 0)
        return 0;
    pci_cap_saved_state* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
    if (!save_state) {
        dev_err(&dev->dev, "buffer not found in %s\n", __func__);
        return -ENOMEM;
    }
    pci_read_config_word(dev, pos + PCI_X_CMD, (u16*)save_state->cap.data);
    return 0;
}

static void pci_restore_pcix_state(pci_dev* dev)
{
    pci_cap_saved_state* save_state = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!save_state || pos <= 0)
        return;
    pci_write_config_word(dev, pos + PCI_X_CMD, *(u16*)save_state->cap.data);
}

// A register that already holds the value is left alone. Otherwise it is written once and then up
// to `retry` more times, 1 ms apart: retry 10 allows 11 writes over about 10 ms, while retry 0
// writes once and does not check the result.
static void pci_restore_config_dword(pci_dev* pdev, int offset, u32 saved_val, int retry)
{
    u32 val;
    pci_read_config_dword(pdev, offset, &val);
    if (val == saved_val)
        return;
    for (;;) {
        pci_write_config_dword(pdev, offset, saved_val);
        if (retry-- <= 0)
            return;
        pci_read_config_dword(pdev, offset, &val);
        if (val == saved_val)
            return;
        udelay(1000);
    }
}

static void pci_restore_config_space_range(pci_dev* pdev, int start, int end, int retry)
{
    for (int index = end; index >= start; index--)
        pci_restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry);
}

static int pci_add_cap_save_buffer(pci_dev* dev, char cap, unsigned int size)
{
    // A function without the capability needs no buffer and counts as success, so callers see an
    // error only when memory ran out.
    if (pci_find_capability(dev, cap) <= 0)
        return 0;
    auto* save_state = (pci_cap_saved_state*)kzalloc(sizeof(pci_cap_saved_state) + size, GFP_KERNEL);
    if (!save_state)
        return -ENOMEM;
    save_state->cap.cap_nr = (u8)cap;
    save_state->cap.size = size;
    list_add(&save_state->next, &dev->saved_cap_space);
    return 0;
}

extern "C" {
// Buffers are made at enumeration because saving does not allocate; one that is missing shows up
// later as -ENOMEM from pci_save_state.
void pci_allocate_cap_save_buffers(pci_dev* dev)
{
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, ARRAY_SIZE(pcie_saved_regs) * sizeof(u16)))
        dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
        dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
}

void pci_free_cap_save_buffers(pci_dev* dev)
{
    pci_cap_saved_state* tmp;
    pci_cap_saved_state* n;
    list_for_each_entry_safe(tmp, n, &dev->saved_cap_space, next)
    {
        list_del(&tmp->next);
        kfree(tmp);
    }
}

int pci_save_state(pci_dev* dev)
{
    for (int i = 0; i < 16; i++)
        pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
    // Set before the capabilities are read, so the header can still be restored when a capability
    // buffer is missing.
    dev->state_saved = true;
    int err = pci_save_pcie_state(dev);
    if (err)
        return err;
    return pci_save_pcix_state(dev);
}

void pci_restore_state(pci_dev* dev)
{
    if (!dev->state_saved)
        return;
    pci_restore_pcie_state(dev);
    // BARs may need a few tries while the function comes out of reset.
    if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
        // The order puts the BARs, dwords 4 to 9 at offsets 0x10 to 0x27, ahead of the command
        // register in dword 1. Decoding is thus turned on only after the addresses are back.
        pci_restore_config_space_range(dev, 10, 15, 0);
        pci_restore_config_space_range(dev, 4, 9, 10);
        pci_restore_config_space_range(dev, 0, 3, 0);
    } else {
        pci_restore_config_space_range(dev, 0, 15, 0);
    }
    pci_restore_pcix_state(dev);
    // One save serves one restore; a second call returns at once until state is saved or loaded
    // again.
    dev->state_saved = false;
}

// Packs the saved state into one block that the caller owns and may hand to
// pci_load_and_free_saved_state. Null means either that nothing was saved or that memory ran out.
pci_saved_state* pci_store_saved_state(pci_dev* dev)
{
    if (!dev->state_saved)
        return nullptr;
    // Counts one entry more than the list holds, as room for the end mark at which
    // pci_load_saved_state stops.
    size_t size = sizeof(pci_saved_state) + sizeof(pci_cap_saved_data);
    for (pci_cap_saved_state* tmp : list_entries(&dev->saved_cap_space, &pci_cap_saved_state::next))
        size += sizeof(pci_cap_saved_data) + tmp->cap.size;
    auto* state = (pci_saved_state*)kzalloc(size, GFP_KERNEL);
    if (!state)
        return nullptr;
    memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
    auto* cap = state->cap;
    for (pci_cap_saved_state* tmp : list_entries(&dev->saved_cap_space, &pci_cap_saved_state::next)) {
        size_t len = sizeof(pci_cap_saved_data) + tmp->cap.size;
        memcpy(cap, &tmp->cap, len);
        cap = (pci_cap_saved_data*)((u8*)cap + len);
    }
    // The zeroed entry after the last ends the list.
    return state;
}

int pci_load_saved_state(pci_dev* dev, pci_saved_state* state)
{
    // Stays false until the whole block has been accepted. A null block therefore succeeds and
    // leaves the function with no saved state.
    dev->state_saved = false;
    if (!state)
        return 0;
    memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
    auto* cap = state->cap;
    while (cap->size) {
        pci_cap_saved_state* tmp = pci_find_saved_cap(dev, cap->cap_nr);
        // An entry has to match one of this function's buffers in id and size. On a mismatch the
        // header and earlier entries are already overwritten, but pci_restore_state ignores them
        // because state_saved is false.
        if (!tmp || tmp->cap.size != cap->size)
            return -EINVAL;
        memcpy(tmp->cap.data, cap->data, tmp->cap.size);
        cap = (pci_cap_saved_data*)((u8*)cap + sizeof(pci_cap_saved_data) + cap->size);
    }
    dev->state_saved = true;
    return 0;
}

int pci_load_and_free_saved_state(pci_dev* dev, pci_saved_state** state)
{
    int ret = pci_load_saved_state(dev, *state);
    // The block is freed even when loading failed, and the caller's pointer is cleared so that it
    // cannot be used again.
    kfree(*state);
    *state = nullptr;
    return ret;
}
}
