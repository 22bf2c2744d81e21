// The sound timer core: timer sources, master and slave instances, the
// expiry interrupt with its fast and deferred callbacks, notifications, the
// jiffies-driven system timer and the "timers" text.
#define MODULE_PARAM_PREFIX "snd_timer."
#include <sound/timer.h>
#include <sound/info.h>
#include <sound/oss.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/kmod.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/timer.h>
#include <asm/delay.h>

namespace {

// Shares timer sources among many users. Instances opened on a timer sit on its open list and,
// once started, on its active list; snd_timer_interrupt counts them down, queues the callbacks of
// those that expire and sets up the next interval. Slave instances have no countdown: they follow
// a master with the same class and id, or wait on snd_timer_slave_list until one opens. Locks nest
// in one order: snd_timer_register_mutex, then slave_active_lock, then the timer's own lock.
int timer_limit = 1;
module_param(timer_limit, int, 0444);
int timer_tstamp_monotonic = 1;
module_param(timer_tstamp_monotonic, int, 0444);

LIST_HEAD(snd_timer_slave_list);
// Guards the master and timer links of slaves and their place on a master's active list.
// Interrupts are off while it is held, so the timer lock inside it is taken with plain spin_lock.
DEFINE_SPINLOCK(slave_active_lock);

snd_info_entry* snd_timer_proc_entry;

unsigned long hw_resolution(snd_timer* timer)
{
    return timer->hw.c_resolution ? timer->hw.c_resolution(timer) : timer->hw.resolution;
}

// The owner copy and, when a timer is given, the reference on its module are given back in
// snd_timer_close. A slave starts without a timer and so takes no module reference.
snd_timer_instance* snd_timer_instance_new(const char* owner, snd_timer* timer)
{
    auto* timeri = (snd_timer_instance*)kzalloc(sizeof(snd_timer_instance), GFP_KERNEL);
    if (!timeri)
        return nullptr;
    timeri->owner = kstrdup(owner, GFP_KERNEL);
    if (!timeri->owner) {
        kfree(timeri);
        return nullptr;
    }
    // Self-linked nodes let _snd_timer_stop call list_del_init on an instance that was never
    // queued.
    INIT_LIST_HEAD(&timeri->open_list);
    INIT_LIST_HEAD(&timeri->active_list);
    INIT_LIST_HEAD(&timeri->ack_list);
    INIT_LIST_HEAD(&timeri->slave_list_head);
    INIT_LIST_HEAD(&timeri->slave_active_head);
    timeri->timer = timer;
    if (timer && !try_module_get(timer->module)) {
        kfree(timeri->owner);
        kfree(timeri);
        return nullptr;
    }
    return timeri;
}

// Moves a pending slave under a master that just opened; register mutex held.
void snd_timer_check_slave(snd_timer_instance* slave)
{
    for (snd_timer* timer : list_entries(&snd_timer_list, &snd_timer::device_list)) {
        for (snd_timer_instance* master : list_entries(&timer->open_list_head, &snd_timer_instance::open_list)) {
            if (slave->slave_class == master->slave_class && slave->slave_id == master->slave_id) {
                // The same open_list node moves from the pending list to the master's. No
                // active_list step is needed, as snd_timer_open has not yet returned the slave and
                // it cannot be running.
                list_move_tail(&slave->open_list, &master->slave_list_head);
                spin_lock_irq(&slave_active_lock);
                slave->master = master;
                slave->timer = master->timer;
                spin_unlock_irq(&slave_active_lock);
                return;
            }
        }
    }
}

// Adopts the pending slaves that match a new master; register mutex held.
void snd_timer_check_master(snd_timer_instance* master)
{
    snd_timer_instance *slave, *tmp;
    list_for_each_entry_safe(slave, tmp, &snd_timer_slave_list, open_list)
    {
        if (slave->slave_class == master->slave_class && slave->slave_id == master->slave_id) {
            list_move_tail(&slave->open_list, &master->slave_list_head);
            spin_lock_irq(&slave_active_lock);
            spin_lock(&master->timer->lock);
            slave->master = master;
            slave->timer = master->timer;
            // A slave started while it had no master carries just the RUNNING flag; joining the
            // active list here is what makes it tick.
            if (slave->flags & SNDRV_TIMER_IFLG_RUNNING)
                list_add_tail(&slave->active_list, &master->slave_active_head);
            spin_unlock(&master->timer->lock);
            spin_unlock_irq(&slave_active_lock);
        }
    }
}

// Sends an event to the instance's own ccallback and then to its running slaves. Callers must not
// hold the timer lock, which is taken here for the slaves; a slave's ccallback therefore must not
// sleep, nor start or stop instances of this timer.
void snd_timer_notify1(snd_timer_instance* ti, int event)
{
    timespec tstamp;
    snd_timer_tstamp(&tstamp);
    unsigned long resolution = 0;
    if (event == SNDRV_TIMER_EVENT_START || event == SNDRV_TIMER_EVENT_CONTINUE)
        resolution = snd_timer_resolution(ti);
    if (ti->ccallback)
        ti->ccallback(ti, event, &tstamp, resolution);
    if (ti->flags & SNDRV_TIMER_IFLG_SLAVE)
        return;
    snd_timer* timer = ti->timer;
    if (!timer || (timer->hw.flags & SNDRV_TIMER_HW_SLAVE))
        return;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    for (snd_timer_instance* ts : list_entries(&ti->slave_active_head, &snd_timer_instance::active_list))
        if (ts->ccallback)
            ts->ccallback(ts, event + 100, &tstamp, resolution);
    spin_unlock_irqrestore(&timer->lock, flags);
}

// Timer lock held.
int snd_timer_start1(snd_timer* timer, snd_timer_instance* timeri, unsigned long sticks)
{
    list_move_tail(&timeri->active_list, &timer->active_list_head);
    // On a running timer the instance waits with START set. The next snd_timer_interrupt promotes
    // it through snd_timer_reschedule after charging the others, so it does not pay for a period
    // already under way. The result 1 means deferred, not failed.
    if (timer->running) {
        if (timer->hw.flags & SNDRV_TIMER_HW_SLAVE)
            goto run;
        timer->flags |= SNDRV_TIMER_FLG_RESCHED;
        timeri->flags |= SNDRV_TIMER_IFLG_START;
        return 1;
    }
    // sticks is set first because a start routine such as snd_timer_s_start reads it.
    timer->sticks = sticks;
    timer->hw.start(timer);
run:
    timer->running++;
    timeri->flags |= SNDRV_TIMER_IFLG_RUNNING;
    return 0;
}

// Without a master the flag alone records the start, and snd_timer_check_master acts on it later.
// The result is 1 in both cases.
int snd_timer_start_slave(snd_timer_instance* timeri)
{
    unsigned long flags;
    spin_lock_irqsave(&slave_active_lock, flags);
    timeri->flags |= SNDRV_TIMER_IFLG_RUNNING;
    if (timeri->master && timeri->timer) {
        spin_lock(&timeri->timer->lock);
        list_add_tail(&timeri->active_list, &timeri->master->slave_active_head);
        spin_unlock(&timeri->timer->lock);
    }
    spin_unlock_irqrestore(&slave_active_lock, flags);
    return 1;
}

// Picks the next interval: the smallest cticks among running instances, capped at hw.ticks. If one
// instance has just reloaded to 10 and a waiting one with 4 is promoted, the choice is 4; against
// an old interval of 10 this sets CHANGE and stores sticks = 4. RESCHED stays set while something
// runs, so later interrupts choose again. Timer lock held.
void snd_timer_reschedule(snd_timer* timer, unsigned long ticks_left)
{
    unsigned long ticks = ~0ul;
    for (snd_timer_instance* ti : list_entries(&timer->active_list_head, &snd_timer_instance::active_list)) {
        if (ti->flags & SNDRV_TIMER_IFLG_START) {
            ti->flags &= ~SNDRV_TIMER_IFLG_START;
            ti->flags |= SNDRV_TIMER_IFLG_RUNNING;
            timer->running++;
        }
        if ((ti->flags & SNDRV_TIMER_IFLG_RUNNING) && ticks > ti->cticks)
            ticks = ti->cticks;
    }
    if (ticks == ~0ul) {
        timer->flags &= ~SNDRV_TIMER_FLG_RESCHED;
        return;
    }
    if (ticks > timer->hw.ticks)
        ticks = timer->hw.ticks;
    if (ticks_left != ticks)
        timer->flags |= SNDRV_TIMER_FLG_CHANGE;
    timer->sticks = ticks;
}

// Common path for stop, pause and close. Leaving ack_list cancels a callback that is queued but
// not begun; one already running is not waited for, which is why snd_timer_close has its own wait.
int _snd_timer_stop(snd_timer_instance* timeri, int keep_flag, int event)
{
    unsigned long flags;
    if (timeri->flags & SNDRV_TIMER_IFLG_SLAVE) {
        spin_lock_irqsave(&slave_active_lock, flags);
        snd_timer* timer = timeri->timer;
        if (timer)
            spin_lock(&timer->lock);
        if (!keep_flag)
            timeri->flags &= ~SNDRV_TIMER_IFLG_RUNNING;
        list_del_init(&timeri->ack_list);
        list_del_init(&timeri->active_list);
        if (timer)
            spin_unlock(&timer->lock);
        spin_unlock_irqrestore(&slave_active_lock, flags);
        goto notify;
    }
    {
        snd_timer* timer = timeri->timer;
        if (!timer)
            return -EINVAL;
        spin_lock_irqsave(&timer->lock, flags);
        list_del_init(&timeri->ack_list);
        // Unlinking comes first: RUNNING is still set at this point, so snd_timer_reschedule would
        // otherwise count this instance's cticks.
        list_del_init(&timeri->active_list);
        // An instance waiting with START was never added to running, so the count drops just for
        // those with RUNNING.
        if ((timeri->flags & SNDRV_TIMER_IFLG_RUNNING) && !--timer->running) {
            timer->hw.stop(timer);
            if (timer->flags & SNDRV_TIMER_FLG_RESCHED) {
                timer->flags &= ~SNDRV_TIMER_FLG_RESCHED;
                // Others may still be waiting for promotion when the last counted instance goes.
                // An old interval of 0 makes any non-zero choice a change, so the hardware is
                // started again for them.
                snd_timer_reschedule(timer, 0);
                if (timer->flags & SNDRV_TIMER_FLG_CHANGE) {
                    timer->flags &= ~SNDRV_TIMER_FLG_CHANGE;
                    timer->hw.start(timer);
                }
            }
        }
        if (!keep_flag)
            timeri->flags &= ~(SNDRV_TIMER_IFLG_RUNNING | SNDRV_TIMER_IFLG_START);
        spin_unlock_irqrestore(&timer->lock, flags);
    }
notify:
    // Placed after the unlock, since snd_timer_notify1 takes the timer lock itself.
    if (event > 0)
        snd_timer_notify1(timeri, event);
    return 0;
}

// Drains a callback list; timer lock held and released around each call.
void snd_timer_run_acks(snd_timer* timer, list_head* head, unsigned long* resolution, unsigned long& flags)
{
    while (!list_empty(head)) {
        snd_timer_instance* ti = list_first_entry(head, snd_timer_instance, ack_list);
        list_del_init(&ti->ack_list);
        unsigned long ticks = ti->pticks;
        // Taken and cleared before the call, so ticks that arrive during the callback go to the
        // next one.
        ti->pticks = 0;
        unsigned long res = resolution ? *resolution : ti->resolution;
        // snd_timer_close waits for this flag to clear, which keeps ti allocated through the call.
        // The flag clears after the callback returns, so a callback that closed its own instance
        // would wait forever.
        ti->flags |= SNDRV_TIMER_IFLG_CALLBACK;
        // Dropping the lock lets the callback start or stop this timer. The plain unlock leaves
        // interrupts off, so the callback must not sleep.
        spin_unlock(&timer->lock);
        if (ti->callback)
            ti->callback(ti, res, ticks);
        spin_lock(&timer->lock);
        ti->flags &= ~SNDRV_TIMER_IFLG_CALLBACK;
    }
    (void)flags;
}

void snd_timer_tasklet(unsigned long arg)
{
    snd_timer* timer = (snd_timer*)arg;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    snd_timer_run_acks(timer, &timer->sack_list_head, nullptr, flags);
    spin_unlock_irqrestore(&timer->lock, flags);
}

void snd_timer_free(snd_timer* timer)
{
    if (!timer)
        return;
    mutex_lock(&snd_timer_register_mutex);
    if (!list_empty(&timer->open_list_head)) {
        printk(KERN_WARNING "timer %p is busy?\n", timer);
        snd_timer_instance *ti, *tmp;
        list_for_each_entry_safe(ti, tmp, &timer->open_list_head, open_list)
        {
            list_del_init(&ti->open_list);
            // Open instances outlive the timer; with a null timer their later start and continue
            // calls return -EINVAL.
            ti->timer = nullptr;
            spin_lock_irq(&slave_active_lock);
            for (snd_timer_instance* slave : list_entries(&ti->slave_list_head, &snd_timer_instance::open_list))
                slave->timer = nullptr;
            spin_unlock_irq(&slave_active_lock);
        }
    }
    // Also works after snd_timer_dev_disconnect or without registration, because the node is then
    // linked to itself.
    list_del(&timer->device_list);
    mutex_unlock(&snd_timer_register_mutex);
    // The tasklet has to be finished before the timer and private data it may use are freed, and
    // the wait can sleep, so no spinlock may be held.
    tasklet_kill(&timer->task_queue);
    if (timer->private_free)
        timer->private_free(timer);
    kfree(timer);
}

int snd_timer_dev_free(snd_device* device)
{
    snd_timer_free((snd_timer*)device->device_data);
    return 0;
}

// Orders by class, card number, device and subdevice, comparing cards when both timers have one.
// Equal timers give false, so snd_timer_dev_register does not take a duplicate as its insertion
// point and goes on to the -EBUSY test.
bool timer_sorts_after(const snd_timer* t, const snd_timer* timer)
{
    if (t->tmr_class != timer->tmr_class)
        return t->tmr_class > timer->tmr_class;
    if (t->card && timer->card && t->card->number != timer->card->number)
        return t->card->number > timer->card->number;
    if (t->tmr_device != timer->tmr_device)
        return t->tmr_device > timer->tmr_device;
    return t->tmr_subdevice > timer->tmr_subdevice;
}

int snd_timer_dev_register(snd_device* dev)
{
    snd_timer* timer = (snd_timer*)dev->device_data;
    if (!timer->hw.resolution && !timer->hw.c_resolution && !(timer->hw.flags & SNDRV_TIMER_HW_SLAVE))
        return -EINVAL;
    mutex_lock(&snd_timer_register_mutex);
    // With the list head as default, a timer larger than the existing ones is appended; otherwise
    // it goes in front of the first larger one.
    list_head* pos = &snd_timer_list;
    for (snd_timer* t : list_entries(&snd_timer_list, &snd_timer::device_list)) {
        if (timer_sorts_after(t, timer)) {
            pos = &t->device_list;
            break;
        }
        if (t->tmr_class == timer->tmr_class && t->tmr_device == timer->tmr_device &&
            t->tmr_subdevice == timer->tmr_subdevice &&
            (!t->card || !timer->card || t->card->number == timer->card->number)) {
            mutex_unlock(&snd_timer_register_mutex);
            return -EBUSY;
        }
    }
    list_add_tail(&timer->device_list, pos);
    mutex_unlock(&snd_timer_register_mutex);
    return 0;
}

int snd_timer_dev_disconnect(snd_device* device)
{
    snd_timer* timer = (snd_timer*)device->device_data;
    mutex_lock(&snd_timer_register_mutex);
    // After this snd_timer_find cannot return the timer for new opens, while instances already
    // open are left alone.
    list_del_init(&timer->device_list);
    mutex_unlock(&snd_timer_register_mutex);
    return 0;
}

snd_device_ops snd_timer_device_ops = {
    .dev_free = snd_timer_dev_free,
    .dev_register = snd_timer_dev_register,
    .dev_disconnect = snd_timer_dev_disconnect,
};

// ---- The system timer ----

struct snd_timer_system_private {
    timer_list tlist;
    // The jiffy the kernel timer was set for; a late arrival is measured against it.
    unsigned long last_expires;
    unsigned long last_jiffies;
    // Jiffies of lateness still to be taken off coming intervals.
    unsigned long correction;
};

void snd_timer_s_function(unsigned long data)
{
    snd_timer* timer = (snd_timer*)data;
    auto* priv = (snd_timer_system_private*)timer->private_data;
    unsigned long jiff = jiffies;
    // Started at jiffy 1000 for 10 ticks, last_expires is 1010. Firing at 1012 adds 2 to
    // correction and reports 12 elapsed ticks, so instances are charged the real time.
    if (time_after(jiff, priv->last_expires))
        priv->correction += (long)jiff - (long)priv->last_expires;
    snd_timer_interrupt(timer, (long)jiff - (long)priv->last_jiffies);
}

int snd_timer_s_start(snd_timer* timer)
{
    auto* priv = (snd_timer_system_private*)timer->private_data;
    unsigned long njiff = (priv->last_jiffies = jiffies);
    // Shortens the interval by earlier lateness. With sticks 10 and correction 2 at jiffy 1012,
    // expiry is 1012 + 10 - 2 = 1020, back on the original grid. With correction 15 nothing would
    // be left of the interval, so the timer waits one jiffy and carries 15 - 9 = 6 forward.
    if (priv->correction > timer->sticks - 1) {
        priv->correction -= timer->sticks - 1;
        njiff++;
    } else {
        njiff += timer->sticks - priv->correction;
        priv->correction = 0;
    }
    priv->last_expires = njiff;
    mod_timer(&priv->tlist, njiff);
    return 0;
}

int snd_timer_s_stop(snd_timer* timer)
{
    auto* priv = (snd_timer_system_private*)timer->private_data;
    // Not the waiting form: the timer lock is held here and a running handler needs it, and
    // snd_timer_interrupt can reach this point from the handler itself.
    del_timer(&priv->tlist);
    unsigned long jiff = jiffies;
    // Keeps the unexpired part, which snd_timer_continue passes back to the start: expiry at 1010
    // and a stop at 1004 leave sticks = 6. The floor of 1 avoids an empty interval.
    if (time_before(jiff, priv->last_expires))
        timer->sticks = priv->last_expires - jiff;
    else
        timer->sticks = 1;
    priv->correction = 0;
    return 0;
}

void snd_timer_free_system(snd_timer* timer)
{
    auto* priv = (snd_timer_system_private*)timer->private_data;
    // No spinlock is held here, so waiting for a running handler is possible, and it is necessary
    // before priv is freed.
    if (priv)
        del_timer_sync(&priv->tlist);
    kfree(priv);
}

int snd_timer_register_system(void)
{
    snd_timer* timer;
    int err = snd_timer_global_new("system", SNDRV_TIMER_GLOBAL_SYSTEM, &timer);
    if (err < 0)
        return err;
    strcpy(timer->name, "system timer");
    // The TASKLET flag makes snd_timer_interrupt run callbacks directly, as a kernel timer handler
    // is already in softirq context. Without the AUTO flag the timer is rearmed from the interrupt
    // while instances run.
    timer->hw.flags = SNDRV_TIMER_HW_FIRST | SNDRV_TIMER_HW_TASKLET;
    // Nanoseconds per jiffy: HZ 250 gives 4000000.
    timer->hw.resolution = 1000000000L / HZ;
    timer->hw.ticks = 10000000L;
    timer->hw.start = snd_timer_s_start;
    timer->hw.stop = snd_timer_s_stop;
    auto* priv = (snd_timer_system_private*)kzalloc(sizeof(snd_timer_system_private), GFP_KERNEL);
    if (!priv) {
        snd_timer_free(timer);
        return -ENOMEM;
    }
    setup_timer(&priv->tlist, snd_timer_s_function, (unsigned long)timer);
    timer->private_data = priv;
    // Set before registration, so that snd_timer_free also releases priv if registering fails.
    timer->private_free = snd_timer_free_system;
    err = snd_timer_global_register(timer);
    if (err < 0)
        snd_timer_free(timer);
    return err;
}

// ---- The "timers" text ----

void snd_timer_proc_read(snd_info_entry*, snd_info_buffer* buffer)
{
    mutex_lock(&snd_timer_register_mutex);
    for (snd_timer* timer : list_entries(&snd_timer_list, &snd_timer::device_list)) {
        switch (timer->tmr_class) {
        case SNDRV_TIMER_CLASS_GLOBAL: snd_iprintf(buffer, "G%i: ", timer->tmr_device); break;
        case SNDRV_TIMER_CLASS_CARD:
            snd_iprintf(buffer, "C%i-%i: ", timer->card->number, timer->tmr_device);
            break;
        case SNDRV_TIMER_CLASS_PCM:
            snd_iprintf(buffer, "P%i-%i-%i: ", timer->card->number, timer->tmr_device, timer->tmr_subdevice);
            break;
        default:
            snd_iprintf(buffer, "?%i-%i-%i-%i: ", timer->tmr_class, timer->card ? timer->card->number : -1,
                        timer->tmr_device, timer->tmr_subdevice);
        }
        snd_iprintf(buffer, "%s :", timer->name);
        // Nanoseconds shown as microseconds with three decimals: 4000000 prints as 4000.000us. A
        // timer that has just a c_resolution callback holds 0 here and prints no period.
        if (timer->hw.resolution)
            snd_iprintf(buffer, " %lu.%03luus (%lu ticks)", timer->hw.resolution / 1000,
                        timer->hw.resolution % 1000, timer->hw.ticks);
        if (timer->hw.flags & SNDRV_TIMER_HW_SLAVE)
            snd_iprintf(buffer, " SLAVE");
        snd_iprintf(buffer, "\n");
        for (snd_timer_instance* ti : list_entries(&timer->open_list_head, &snd_timer_instance::open_list))
            snd_iprintf(buffer, "  Client %s : %s\n", ti->owner ? ti->owner : "unknown",
                        ti->flags & (SNDRV_TIMER_IFLG_START | SNDRV_TIMER_IFLG_RUNNING) ? "running" : "stopped");
    }
    mutex_unlock(&snd_timer_register_mutex);
}

char system_timer_line[] = "system timer";

int adsa_timer_init(void)
{
    snd_oss_info_register(SNDRV_OSS_INFO_DEV_TIMERS, SNDRV_CARDS - 1, system_timer_line);
    // Failures here and below are logged and passed over, so the init still returns 0 and other
    // timers can register.
    int err = snd_timer_register_system();
    if (err < 0)
        printk(KERN_ERR "unable to register system timer (%i)\n", err);
    err = snd_timer_node_register();
    if (err < 0)
        printk(KERN_ERR "unable to register timer device (%i)\n", err);
    snd_info_entry* entry = snd_info_create_module_entry(THIS_MODULE, "timers", nullptr);
    if (entry) {
        entry->c.text.read = snd_timer_proc_read;
        if (snd_info_register(entry) < 0) {
            snd_info_free_entry(entry);
            entry = nullptr;
        }
    }
    snd_timer_proc_entry = entry;
    return 0;
}
device_initcall(adsa_timer_init);

void adsa_timer_exit(void)
{
    snd_timer_node_unregister();
    // snd_timer_free unlinks the entry it is given, which ends the loop. It takes the register
    // mutex itself, so that must not be held here.
    while (!list_empty(&snd_timer_list))
        snd_timer_free(list_first_entry(&snd_timer_list, snd_timer, device_list));
    snd_info_free_entry(snd_timer_proc_entry);
    snd_timer_proc_entry = nullptr;
    snd_oss_info_register(SNDRV_OSS_INFO_DEV_TIMERS, SNDRV_CARDS - 1, nullptr);
}
module_exit(adsa_timer_exit);

}  // namespace

extern "C" {

DEFINE_MUTEX(snd_timer_register_mutex);
LIST_HEAD(snd_timer_list);

void snd_timer_tstamp(timespec* ts)
{
    if (timer_tstamp_monotonic)
        ktime_get_ts(ts);
    else
        getnstimeofday(ts);
}

// The card number counts for card and PCM timers and is ignored for other classes. snd_timer_open
// keeps the register mutex from this call until the new instance is linked, so the timer found
// cannot be unlinked in between.
snd_timer* snd_timer_find(const snd_timer_id* tid)
{
    for (snd_timer* timer : list_entries(&snd_timer_list, &snd_timer::device_list)) {
        if (timer->tmr_class != tid->dev_class)
            continue;
        if ((timer->tmr_class == SNDRV_TIMER_CLASS_CARD || timer->tmr_class == SNDRV_TIMER_CLASS_PCM) &&
            (!timer->card || timer->card->number != tid->card))
            continue;
        if (timer->tmr_device != tid->device || timer->tmr_subdevice != tid->subdevice)
            continue;
        return timer;
    }
    return nullptr;
}

int snd_timer_open(snd_timer_instance** ti, const char* owner, snd_timer_id* tid, unsigned int slave_id)
{
    *ti = nullptr;
    // A slave can be opened before any timer or master exists. tid->device becomes the id to match
    // against a master's slave_id, and the slave_id argument is not read on this path.
    if (tid->dev_class == SNDRV_TIMER_CLASS_SLAVE) {
        if (tid->dev_sclass <= SNDRV_TIMER_SCLASS_NONE || tid->dev_sclass > SNDRV_TIMER_SCLASS_OSS_SEQUENCER)
            return -EINVAL;
        mutex_lock(&snd_timer_register_mutex);
        snd_timer_instance* timeri = snd_timer_instance_new(owner, nullptr);
        if (!timeri) {
            mutex_unlock(&snd_timer_register_mutex);
            return -ENOMEM;
        }
        timeri->slave_class = tid->dev_sclass;
        timeri->slave_id = tid->device;
        timeri->flags |= SNDRV_TIMER_IFLG_SLAVE;
        list_add_tail(&timeri->open_list, &snd_timer_slave_list);
        snd_timer_check_slave(timeri);
        mutex_unlock(&snd_timer_register_mutex);
        *ti = timeri;
        return 0;
    }

    mutex_lock(&snd_timer_register_mutex);
    snd_timer* timer = snd_timer_find(tid);
    if (!timer) {
        // Released for the load, because a module registering its timer takes this mutex. One more
        // lookup follows, then -ENODEV.
        mutex_unlock(&snd_timer_register_mutex);
        if (tid->dev_class == SNDRV_TIMER_CLASS_GLOBAL) {
            // With the default limit of 1, a module is requested for global device 0 alone.
            if (tid->device >= 0 && tid->device < timer_limit)
                request_module("snd-timer-%i", tid->device);
        } else if (tid->dev_class == SNDRV_TIMER_CLASS_CARD || tid->dev_class == SNDRV_TIMER_CLASS_PCM) {
            if (tid->card >= 0 && tid->card < snd_ecards_limit)
                request_module("snd-card-%i", tid->card);
        }
        mutex_lock(&snd_timer_register_mutex);
        timer = snd_timer_find(tid);
    }
    if (!timer) {
        mutex_unlock(&snd_timer_register_mutex);
        return -ENODEV;
    }
    if (!list_empty(&timer->open_list_head)) {
        snd_timer_instance* t = list_first_entry(&timer->open_list_head, snd_timer_instance, open_list);
        if (t->flags & SNDRV_TIMER_IFLG_EXCLUSIVE) {
            mutex_unlock(&snd_timer_register_mutex);
            return -EBUSY;
        }
    }
    snd_timer_instance* timeri = snd_timer_instance_new(owner, timer);
    if (!timeri) {
        mutex_unlock(&snd_timer_register_mutex);
        return -ENOMEM;
    }
    timeri->slave_class = tid->dev_sclass;
    timeri->slave_id = slave_id;
    // hw.open runs for the first instance, before it is linked; snd_timer_close calls hw.close
    // once the list is empty again.
    if (list_empty(&timer->open_list_head) && timer->hw.open)
        timer->hw.open(timer);
    list_add_tail(&timeri->open_list, &timer->open_list_head);
    // slave_class and slave_id must be set by now, as waiting slaves are matched on them.
    snd_timer_check_master(timeri);
    mutex_unlock(&snd_timer_register_mutex);
    *ti = timeri;
    return 0;
}

// Frees an instance of either kind, so the pointer is dead afterwards. It takes a mutex and spins
// until a running callback ends, so it needs process context and must not be called from the
// instance's own callback.
int snd_timer_close(snd_timer_instance* timeri)
{
    if (!timeri)
        return -ENXIO;
    // Stop before waiting, so no new callback is queued.
    _snd_timer_stop(timeri, 0, SNDRV_TIMER_EVENT_STOP);
    if (timeri->flags & SNDRV_TIMER_IFLG_SLAVE) {
        spin_lock_irq(&slave_active_lock);
        while (timeri->flags & SNDRV_TIMER_IFLG_CALLBACK) {
            spin_unlock_irq(&slave_active_lock);
            udelay(10);
            spin_lock_irq(&slave_active_lock);
        }
        spin_unlock_irq(&slave_active_lock);
        mutex_lock(&snd_timer_register_mutex);
        list_del(&timeri->open_list);
        mutex_unlock(&snd_timer_register_mutex);
    } else {
        snd_timer* timer = timeri->timer;
        if (timer) {
            spin_lock_irq(&timer->lock);
            while (timeri->flags & SNDRV_TIMER_IFLG_CALLBACK) {
                // Unlocking between checks lets snd_timer_run_acks take the lock and clear the
                // flag.
                spin_unlock_irq(&timer->lock);
                udelay(10);
                spin_lock_irq(&timer->lock);
            }
            spin_unlock_irq(&timer->lock);
        }
        mutex_lock(&snd_timer_register_mutex);
        list_del(&timeri->open_list);
        if (timer && list_empty(&timer->open_list_head) && timer->hw.close)
            timer->hw.close(timer);
        snd_timer_instance *slave, *tmp;
        // Slaves outlive their master. They return to the pending list with RUNNING unchanged, so
        // a new master with the same class and id sets them going again through
        // snd_timer_check_master.
        list_for_each_entry_safe(slave, tmp, &timeri->slave_list_head, open_list)
        {
            spin_lock_irq(&slave_active_lock);
            if (slave->timer)
                spin_lock(&slave->timer->lock);
            list_del_init(&slave->ack_list);
            list_del_init(&slave->active_list);
            if (slave->timer)
                spin_unlock(&slave->timer->lock);
            list_move_tail(&slave->open_list, &snd_timer_slave_list);
            slave->master = nullptr;
            slave->timer = nullptr;
            spin_unlock_irq(&slave_active_lock);
        }
        mutex_unlock(&snd_timer_register_mutex);
        // The module is let go after hw.close, whose code may live in it.
        if (timer)
            module_put(timer->module);
    }
    if (timeri->private_free)
        timeri->private_free(timeri);
    kfree(timeri->owner);
    kfree(timeri);
    return 0;
}

// An attached slave reports the resolution of its master's timer; an unattached one reports 0.
unsigned long snd_timer_resolution(snd_timer_instance* timeri)
{
    if (!timeri || !timeri->timer)
        return 0;
    return hw_resolution(timeri->timer);
}

// ticks is the period of a plain instance; a slave just has it checked, since its master sets the
// pace. The result is 0 when started and 1 when deferred or a slave, so callers must test for
// negative values to find errors.
int snd_timer_start(snd_timer_instance* timeri, unsigned int ticks)
{
    if (!timeri || ticks < 1)
        return -EINVAL;
    int result;
    if (timeri->flags & SNDRV_TIMER_IFLG_SLAVE) {
        result = snd_timer_start_slave(timeri);
    } else {
        snd_timer* timer = timeri->timer;
        if (!timer)
            return -EINVAL;
        unsigned long flags;
        spin_lock_irqsave(&timer->lock, flags);
        // ticks keeps the period for reloads, cticks counts down and pticks collects what has
        // elapsed since the last callback.
        timeri->ticks = timeri->cticks = ticks;
        timeri->pticks = 0;
        result = snd_timer_start1(timer, timeri, ticks);
        spin_unlock_irqrestore(&timer->lock, flags);
    }
    snd_timer_notify1(timeri, SNDRV_TIMER_EVENT_START);
    return result;
}

int snd_timer_stop(snd_timer_instance* timeri)
{
    if (!timeri)
        return -ENXIO;
    int err = _snd_timer_stop(timeri, 0, SNDRV_TIMER_EVENT_STOP);
    if (err < 0)
        return err;
    snd_timer* timer = timeri->timer;
    if (!timer)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    // Reloading cticks makes a later continue begin a whole period, whereas snd_timer_pause leaves
    // the count where it was.
    timeri->cticks = timeri->ticks;
    timeri->pticks = 0;
    spin_unlock_irqrestore(&timer->lock, flags);
    return 0;
}

int snd_timer_continue(snd_timer_instance* timeri)
{
    if (!timeri)
        return -EINVAL;
    if (timeri->flags & SNDRV_TIMER_IFLG_SLAVE)
        return snd_timer_start_slave(timeri);
    snd_timer* timer = timeri->timer;
    if (!timer)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    // An expired one-shot is left with 0, from which snd_timer_reschedule would derive an interval
    // of 0.
    if (!timeri->cticks)
        timeri->cticks = 1;
    timeri->pticks = 0;
    int result = snd_timer_start1(timer, timeri, timer->sticks);
    spin_unlock_irqrestore(&timer->lock, flags);
    snd_timer_notify1(timeri, SNDRV_TIMER_EVENT_CONTINUE);
    return result;
}

int snd_timer_pause(snd_timer_instance* timeri)
{
    if (!timeri)
        return -EINVAL;
    return _snd_timer_stop(timeri, 0, SNDRV_TIMER_EVENT_PAUSE);
}

// ticks_left is the number of ticks elapsed since the last call. The order matters: charge the
// instances, choose the next interval, restart or stop the hardware, then run callbacks, so that
// time spent in callbacks does not delay the restart.
void snd_timer_interrupt(snd_timer* timer, unsigned long ticks_left)
{
    if (!timer)
        return;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    unsigned long resolution = hw_resolution(timer);
    snd_timer_instance *ti, *tmp;
    list_for_each_entry_safe(ti, tmp, &timer->active_list_head, active_list)
    {
        if (!(ti->flags & SNDRV_TIMER_IFLG_RUNNING))
            continue;
        ti->pticks += ticks_left;
        ti->resolution = resolution;
        // Clamped because the counts are unsigned: 3 left and 5 elapsed must give 0, not wrap to a
        // huge value.
        if (ti->cticks < ticks_left)
            ti->cticks = 0;
        else
            ti->cticks -= ticks_left;
        if (ti->cticks)
            continue;
        if (ti->flags & SNDRV_TIMER_IFLG_AUTO) {
            // The reload is the full period; an overrun is not deducted, but pticks reports it to
            // the callback.
            ti->cticks = ti->ticks;
        } else {
            ti->flags &= ~SNDRV_TIMER_IFLG_RUNNING;
            if (--timer->running)
                list_del_init(&ti->active_list);
        }
        // FAST instances and TASKLET hardware get their callbacks before this call returns; the
        // rest are left to the tasklet.
        list_head* ack_list_head = (timer->hw.flags & SNDRV_TIMER_HW_TASKLET) || (ti->flags & SNDRV_TIMER_IFLG_FAST)
                                       ? &timer->ack_list_head
                                       : &timer->sack_list_head;
        // While an earlier callback is still pending the instance is not queued twice. pticks
        // keeps adding up, so two periods of 5 ticks arrive as one callback with 10.
        if (list_empty(&ti->ack_list))
            list_add_tail(&ti->ack_list, ack_list_head);
        // Slaves expire together with their master, with the same elapsed ticks, resolution and
        // callback list.
        for (snd_timer_instance* ts : list_entries(&ti->slave_active_head, &snd_timer_instance::active_list)) {
            ts->pticks = ti->pticks;
            ts->resolution = resolution;
            if (list_empty(&ts->ack_list))
                list_add_tail(&ts->ack_list, ack_list_head);
        }
    }
    // Has to come before the running test, since promoting waiting instances can raise the count
    // from 0.
    if (timer->flags & SNDRV_TIMER_FLG_RESCHED)
        snd_timer_reschedule(timer, timer->sticks);
    if (timer->running) {
        // Such hardware is stopped before it is set again; CHANGE then forces the start below even
        // with HW_AUTO.
        if (timer->hw.flags & SNDRV_TIMER_HW_STOP) {
            timer->hw.stop(timer);
            timer->flags |= SNDRV_TIMER_FLG_CHANGE;
        }
        if (!(timer->hw.flags & SNDRV_TIMER_HW_AUTO) || (timer->flags & SNDRV_TIMER_FLG_CHANGE)) {
            timer->flags &= ~SNDRV_TIMER_FLG_CHANGE;
            timer->hw.start(timer);
        }
    } else {
        timer->hw.stop(timer);
    }
    snd_timer_run_acks(timer, &timer->ack_list_head, &resolution, flags);
    bool use_tasklet = !list_empty(&timer->sack_list_head);
    spin_unlock_irqrestore(&timer->lock, flags);
    if (use_tasklet)
        tasklet_schedule(&timer->task_queue);
}

// The counterpart of snd_timer_notify1 for slave-type hardware, reaching active instances and
// their slaves. The ccallbacks run under the timer lock with interrupts off, so they must not
// sleep, nor start or stop instances of this timer.
void snd_timer_notify(snd_timer* timer, int event, timespec* tstamp)
{
    if (!timer || !(timer->hw.flags & SNDRV_TIMER_HW_SLAVE))
        return;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    unsigned long resolution = 0;
    if (event == SNDRV_TIMER_EVENT_MSTART || event == SNDRV_TIMER_EVENT_MCONTINUE ||
        event == SNDRV_TIMER_EVENT_MRESUME)
        resolution = hw_resolution(timer);
    for (snd_timer_instance* ti : list_entries(&timer->active_list_head, &snd_timer_instance::active_list)) {
        if (ti->ccallback)
            ti->ccallback(ti, event, tstamp, resolution);
        for (snd_timer_instance* ts : list_entries(&ti->slave_active_head, &snd_timer_instance::active_list))
            if (ts->ccallback)
                ts->ccallback(ts, event, tstamp, resolution);
    }
    spin_unlock_irqrestore(&timer->lock, flags);
}

// The new timer cannot be opened yet: the caller fills in hw, then registration puts it on the
// list. With a card, the device layer receives it along with snd_timer_device_ops; without one,
// the caller registers and frees it through the global functions.
int snd_timer_new(snd_card* card, const char* id, snd_timer_id* tid, snd_timer** rtimer)
{
    if (!rtimer)
        return -EINVAL;
    *rtimer = nullptr;
    auto* timer = (snd_timer*)kzalloc(sizeof(snd_timer), GFP_KERNEL);
    if (!timer) {
        printk(KERN_ERR "timer: cannot allocate\n");
        return -ENOMEM;
    }
    timer->tmr_class = tid->dev_class;
    timer->card = card;
    timer->tmr_device = tid->device;
    timer->tmr_subdevice = tid->subdevice;
    if (id)
        strlcpy(timer->id, id, sizeof(timer->id));
    INIT_LIST_HEAD(&timer->device_list);
    INIT_LIST_HEAD(&timer->open_list_head);
    INIT_LIST_HEAD(&timer->active_list_head);
    INIT_LIST_HEAD(&timer->ack_list_head);
    INIT_LIST_HEAD(&timer->sack_list_head);
    spin_lock_init(&timer->lock);
    tasklet_init(&timer->task_queue, snd_timer_tasklet, (unsigned long)timer);
    if (card) {
        // Without a card this stays null from kzalloc, and try_module_get accepts null, so the
        // timer can still be opened.
        timer->module = card->owner;
        int err = snd_device_new(card, SNDRV_DEV_TIMER, timer, &snd_timer_device_ops);
        if (err < 0) {
            kfree(timer);
            return err;
        }
    }
    *rtimer = timer;
    return 0;
}

int snd_timer_global_new(const char* id, int device, snd_timer** rtimer)
{
    snd_timer_id tid;
    tid.dev_class = SNDRV_TIMER_CLASS_GLOBAL;
    tid.dev_sclass = SNDRV_TIMER_SCLASS_NONE;
    tid.card = -1;
    tid.device = device;
    tid.subdevice = 0;
    return snd_timer_new(nullptr, id, &tid, rtimer);
}

int snd_timer_global_free(snd_timer* timer)
{
    snd_timer_free(timer);
    return 0;
}

int snd_timer_global_register(snd_timer* timer)
{
    // A temporary on the stack will do, since snd_timer_dev_register reads device_data and keeps
    // no pointer to the snd_device.
    snd_device dev;
    memset(&dev, 0, sizeof(dev));
    dev.device_data = timer;
    return snd_timer_dev_register(&dev);
}

}  // extern "C"
