// The frontend core: registration, the property cache, the tuning thread
// with its zig-zag search and status events.
#define MODULE_PARAM_PREFIX "dvb_core."

#include "dvb_frontend_private.h"
#include <asm/delay.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/jiffies.h>
#include <drelm/kthread.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/semaphore.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timer.h>
#include <drelm/timekeeping.h>
#include <asm/uaccess.h>

int dvb_frontend_debug;
// Seconds the tuning thread keeps running after release_jiffies once writers is 1. At 0,
// is_exiting is true as soon as that moment is reached.
int dvb_shutdown_timeout;
// Non-zero makes dtv_set_frontend replace the requested inversion with INVERSION_AUTO.
int dvb_force_auto_inversion;
// Minimum delay in milliseconds. A value above 0 replaces both the driver's own setting and the
// default of 50 in dtv_set_frontend.
int dvb_override_tune_delay;
// Read when the tuning thread ends. At 0 the tuner and demodulator are left powered, and the
// voltage hook is not called.
int dvb_powerdown_on_sleep = 1;
int dvb_mfe_wait_time = 5;
// The module prefix makes this dvb_core.frontend_debug, without the dvb_ of the variable. Mode
// 0644 lets root change the parameters at run time, so code must cope with a value that differs
// between two reads.
module_param_named(frontend_debug, dvb_frontend_debug, int, 0644);
module_param(dvb_shutdown_timeout, int, 0644);
module_param(dvb_force_auto_inversion, int, 0644);
module_param(dvb_override_tune_delay, int, 0644);
module_param(dvb_powerdown_on_sleep, int, 0644);
module_param(dvb_mfe_wait_time, int, 0644);

namespace dvbfe {
// Serialises registration and unregistration, including the stopping of the thread.
DEFINE_MUTEX(frontend_mutex);


// Translates the property cache into the older parameter struct, whose union member depends on the
// class of the delivery system. Only the member for that class is written, so the rest of the
// union keeps what it held. An unknown class still gets its frequency and inversion.
void fe_cache_to_legacy(dvb_frontend* fe, dvb_frontend_parameters* p)
{
    const dtv_frontend_properties* c = &fe->dtv_property_cache;
    p->frequency = c->frequency;
    p->inversion = c->inversion;
    switch (class_of(c->delivery_system)) {
    case fe_class::none:
        printk(KERN_ERR "%s: doesn't know how to handle a DVBv3 call to delivery system %i\n",
               "dtv_property_legacy_params_sync", c->delivery_system);
        break;
    case fe_class::qpsk:
        p->u.qpsk.symbol_rate = c->symbol_rate;
        p->u.qpsk.fec_inner = c->fec_inner;
        break;
    case fe_class::qam:
        p->u.qam.symbol_rate = c->symbol_rate;
        p->u.qam.fec_inner = c->fec_inner;
        p->u.qam.modulation = c->modulation;
        break;
    case fe_class::ofdm: {
        // Code 3 stays in place when no row of the table has this exact bandwidth, for example
        // when bandwidth_hz is still 0 after clear_cache.
        u32 code = 3;
        for (const bandwidth_code& b : bandwidths)
            if (b.hz == c->bandwidth_hz)
                code = b.code;
        p->u.ofdm.bandwidth = code;
        p->u.ofdm.code_rate_HP = c->code_rate_HP;
        p->u.ofdm.code_rate_LP = c->code_rate_LP;
        p->u.ofdm.constellation = c->modulation;
        p->u.ofdm.transmission_mode = c->transmission_mode;
        p->u.ofdm.guard_interval = c->guard_interval;
        p->u.ofdm.hierarchy_information = c->hierarchy;
        break;
    }
    case fe_class::atsc:
        p->u.vsb.modulation = c->modulation;
        break;
    }
}

// ---- Events ----

static void add_event(dvb_frontend* fe, u32 status)
{
    // Appends to a ring in which eventw is the next slot to write and eventr the next to read.
    // Equal indices mean empty, so one slot stays unused and at most MAX_EVENT - 1 events are
    // held.
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dvb_fe_events* events = &fepriv->events;
    // With a lock the driver can report the parameters it really found, so they are refreshed
    // first. This happens before the mutex is taken, which keeps readers from waiting on the
    // hardware. When get_frontend fails, the previous parameters_out go into the event.
    if ((status & FE_HAS_LOCK) && fe->ops.get_frontend) {
        if (fe->ops.get_frontend(fe) >= 0)
            fe_cache_to_legacy(fe, &fepriv->parameters_out);
    }
    mutex_lock(&events->mtx);
    int wp = (events->eventw + 1) % MAX_EVENT;
    // The ring is full: the oldest event is dropped in favour of the new one, and the reader
    // learns of the loss through overflow.
    if (wp == events->eventr) {
        events->overflow = 1;
        events->eventr = (events->eventr + 1) % MAX_EVENT;
    }
    dvb_frontend_event* e = &events->events[events->eventw];
    e->status = status;
    memcpy(&e->parameters, &fepriv->parameters_out, sizeof(dvb_frontend_parameters));
    events->eventw = wp;
    mutex_unlock(&events->mtx);
    wake_up_interruptible(&events->wait_queue);
}

// Takes the oldest event. The caller must hold fepriv->sem, because the blocking path releases and
// retakes it.
int get_event(dvb_frontend* fe, dvb_frontend_event* event, int flags)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dvb_fe_events* events = &fepriv->events;
    // A loss is reported once, before any event that survived. The next call then goes on with the
    // oldest event still in the ring.
    if (events->overflow) {
        events->overflow = 0;
        return -EOVERFLOW;
    }
    if (events->eventw == events->eventr) {
        if (flags & O_NONBLOCK)
            return -EWOULDBLOCK;
        // The tuning thread needs this semaphore for each pass of its loop. Sleeping with it held
        // would stop the very thread that produces the events.
        up(&fepriv->sem);
        int ret = wait_event_interruptible(events->wait_queue, events->eventw != events->eventr);
        // The caller releases the semaphore whatever happens here, so it is
        // retaken even when a signal is pending.
        down(&fepriv->sem);
        if (ret < 0)
            return ret;
    }
    mutex_lock(&events->mtx);
    *event = events->events[events->eventr];
    events->eventr = (events->eventr + 1) % MAX_EVENT;
    mutex_unlock(&events->mtx);
    return 0;
}

static void clear_events(dvb_frontend* fe)
{
    dvb_fe_events* events = &fepriv_of(fe)->events;
    mutex_lock(&events->mtx);
    // Moving the read index up to the write index empties the ring without touching the slots.
    events->eventr = events->eventw;
    mutex_unlock(&events->mtx);
}

// ---- Thread helpers ----

static void fe_init(dvb_frontend* fe)
{
    // The demodulator comes first, then the tuner. Where there is an I2C gate, it is opened just
    // around the tuner call, since the tuner is reached through it.
    if (fe->ops.init)
        fe->ops.init(fe);
    if (fe->ops.tuner_ops.init) {
        if (fe->ops.i2c_gate_ctrl)
            fe->ops.i2c_gate_ctrl(fe, 1);
        fe->ops.tuner_ops.init(fe);
        if (fe->ops.i2c_gate_ctrl)
            fe->ops.i2c_gate_ctrl(fe, 0);
    }
}

// Sets the polling interval from a running average of the lock state. Quality moves within 0 to
// 256, and the delay is shortest near 128, where the signal is uncertain. From quality 0, a first
// locked pass gives 9216 / 256 = 36, then q2 = 92 * 92 = 8464 and a delay of min_delay + 516 ms.
// The next gives 66 and min_delay + 234 ms. At quality 0 without lock it is min_delay + 1000 ms.
static void swzigzag_update_delay(dvb_frontend_private* fepriv, int locked)
{
    int q2;
    fepriv->quality = (fepriv->quality * 220 + (locked ? 256 * 36 : 0)) / 256;
    q2 = fepriv->quality - 128;
    q2 *= q2;
    fepriv->delay = fepriv->min_delay + q2 * 1000 / (128 * 128);
}

// Tries one combination of frequency offset and inversion per call, moving outwards from the
// centre. With step_size 1718, software inversion and a start at INVERSION_OFF, successive calls
// try 0 off, 0 on, +1718 on, +1718 off, -1718 off, -1718 on, then 3436. Returns 1 when the search
// is back at its starting step, a negative error from the driver, or 0 after an attempt.
static int swzigzag_autotune(dvb_frontend* fe, int check_wrapped)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    int autoinversion = !(fe->ops.info.caps & FE_CAN_INVERSION_AUTO) && c->inversion == INVERSION_AUTO;
    int ready = 0;
    while (!ready) {
        // Recomputed as a positive offset on each pass, which is why sub-steps 2 and 3 can simply
        // negate it.
        fepriv->lnb_drift = fepriv->auto_step * fepriv->step_size;
        // Past the widest offset the search wraps to the centre frequency.
        if (fepriv->lnb_drift > fepriv->max_drift) {
            fepriv->auto_step = 0;
            fepriv->auto_sub_step = 0;
            fepriv->lnb_drift = 0;
        }
        switch (fepriv->auto_sub_step) {
        case 0:
            ready = 1;
            break;
        case 1:
            if (!autoinversion)
                break;
            fepriv->inversion = fepriv->inversion == INVERSION_OFF ? INVERSION_ON : INVERSION_OFF;
            ready = 1;
            break;
        case 2:
            // At the centre, plus and minus are the same frequency, so the negative half is
            // skipped.
            if (fepriv->lnb_drift == 0)
                break;
            fepriv->lnb_drift = -fepriv->lnb_drift;
            ready = 1;
            break;
        case 3:
            if (fepriv->lnb_drift == 0 || !autoinversion)
                break;
            fepriv->inversion = fepriv->inversion == INVERSION_OFF ? INVERSION_ON : INVERSION_OFF;
            fepriv->lnb_drift = -fepriv->lnb_drift;
            ready = 1;
            break;
        default:
            fepriv->auto_step++;
            // The increment below turns -1 into 0, so the next step starts at its first sub-step.
            fepriv->auto_sub_step = -1;
            break;
        }
        if (!ready)
            fepriv->auto_sub_step++;
    }
    // The caller passes check_wrapped as 0 for the first attempt. Otherwise the starting position
    // itself would count as a completed round and nothing would be tuned.
    if (fepriv->auto_step == fepriv->started_auto_step && fepriv->auto_sub_step == 0 && check_wrapped)
        return 1;

    // The cache holds the requested frequency between attempts. It is shifted only for the driver
    // call, or the offsets would add up from one call to the next.
    u32 original_frequency = c->frequency;
    u32 original_inversion = c->inversion;
    c->frequency += fepriv->lnb_drift;
    if (autoinversion)
        c->inversion = fepriv->inversion;
    // The driver may write to the cache while tuning, so a copy taken after the shift is put back
    // once it returns.
    dtv_frontend_properties tmp = *c;
    if (fe->ops.set_frontend) {
        int res = fe->ops.set_frontend(fe);
        *c = tmp;
        if (res < 0) {
            fepriv->state = FESTATE_ERROR;
            return res;
        }
    }
    c->frequency = original_frequency;
    c->inversion = original_inversion;
    // Leaves the position at the next combination, so the following call continues instead of
    // repeating this one.
    fepriv->auto_sub_step++;
    return 0;
}

// One pass of the software tuning state machine, run by frontend_thread with the semaphore held.
// It reads the status, reports a change and then acts on the state; the delay it leaves in fepriv
// decides when the next pass comes.
static void swzigzag(dvb_frontend* fe)
{
    u32 s = 0;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;

    if (fepriv->state & FESTATE_IDLE) {
        fepriv->delay = 3 * 1000;
        fepriv->quality = 0;
        return;
    }
    // One-shot mode tunes once at the exact frequency, with no zig-zag, status polling or events
    // from here.
    if (fepriv->tune_mode_flags & FE_TUNE_MODE_ONESHOT) {
        if (fepriv->state & FESTATE_RETUNE) {
            dtv_frontend_properties tmp = *c;
            if (fe->ops.set_frontend)
                fepriv->state = fe->ops.set_frontend(fe) < 0 ? FESTATE_ERROR : FESTATE_TUNED;
            *c = tmp;
        }
        fepriv->delay = 3 * 1000;
        fepriv->quality = 0;
        return;
    }
    // Nothing has been tuned for this request yet, so a status read now would describe the
    // previous channel.
    if (fepriv->state & FESTATE_RETUNE) {
        s = 0;
    } else {
        if (fe->ops.read_status)
            fe->ops.read_status(fe, &s);
        if (s != fepriv->status) {
            add_event(fe, s);
            fepriv->status = s;
        }
    }
    // When inversion was searched in software, the value that gave the lock is written to the
    // cache. From then on swzigzag_autotune no longer sees INVERSION_AUTO and keeps that
    // inversion.
    if ((fepriv->state & FESTATE_WAITFORLOCK) && (s & FE_HAS_LOCK)) {
        swzigzag_update_delay(fepriv, s & FE_HAS_LOCK);
        fepriv->state = FESTATE_TUNED;
        if (!(fe->ops.info.caps & FE_CAN_INVERSION_AUTO) && c->inversion == INVERSION_AUTO)
            c->inversion = fepriv->inversion;
        return;
    }
    if (fepriv->state & FESTATE_TUNED) {
        swzigzag_update_delay(fepriv, s & FE_HAS_LOCK);
        if (s & FE_HAS_LOCK)
            return;
        // The lock is gone. The search resumes from the step that last worked, and that step is
        // remembered so that a full round can be recognised.
        fepriv->state = FESTATE_ZIGZAG_FAST;
        fepriv->started_auto_step = fepriv->auto_step;
        fepriv->check_wrapped = 0;
    }
    // With no drift range there is nothing to search, and the hardware regains the lock by itself,
    // so this only keeps polling.
    if ((fepriv->state & FESTATE_LOSTLOCK) && (fe->ops.info.caps & FE_CAN_RECOVER) && fepriv->max_drift == 0) {
        swzigzag_update_delay(fepriv, s & FE_HAS_LOCK);
        return;
    }
    if (fepriv->state & FESTATE_DISEQC) {
        swzigzag_update_delay(fepriv, s & FE_HAS_LOCK);
        return;
    }
    // A new request starts from the centre frequency, whatever position the previous search had
    // reached.
    if (fepriv->state & FESTATE_RETUNE) {
        fepriv->lnb_drift = 0;
        fepriv->auto_step = 0;
        fepriv->auto_sub_step = 0;
        fepriv->started_auto_step = 0;
        fepriv->check_wrapped = 0;
    }
    if ((fepriv->state & FESTATE_SEARCHING_FAST) || (fepriv->state & FESTATE_RETUNE)) {
        fepriv->delay = fepriv->min_delay;
        int retval = swzigzag_autotune(fe, fepriv->check_wrapped);
        if (retval < 0)
            return;
        // A full round brought no lock. The slow search goes on from here with the growing delay
        // of swzigzag_update_delay instead of min_delay.
        if (retval) {
            fepriv->state = FESTATE_SEARCHING_SLOW;
            fepriv->started_auto_step = fepriv->auto_step;
            return;
        }
        fepriv->check_wrapped = 1;
        if (fepriv->state & FESTATE_RETUNE)
            fepriv->state = FESTATE_TUNING_FAST;
    }
    if (fepriv->state & FESTATE_SEARCHING_SLOW) {
        swzigzag_update_delay(fepriv, s & FE_HAS_LOCK);
        swzigzag_autotune(fe, 0);
    }
}

// True on an explicit exit request, or when writers is 1 and the shutdown timeout has run out.
// time_after_eq keeps the comparison right when jiffies wraps.
static bool is_exiting(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (fepriv->exit != DVB_FE_NO_EXIT)
        return true;
    if (fepriv->dvbdev->writers == 1 &&
        time_after_eq(jiffies, fepriv->release_jiffies + msecs_to_jiffies(dvb_shutdown_timeout * 1000)))
        return true;
    return false;
}

// Consumes the wakeup flag, so one call of wakeup_thread gives one early pass. It has a side
// effect and belongs only in the thread's wait condition.
static bool should_wakeup(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (fepriv->wakeup) {
        fepriv->wakeup = 0;
        return true;
    }
    return is_exiting(fe);
}

static void wakeup_thread(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    // The flag must be set before the wake-up, because the woken thread tests it and would
    // otherwise go back to sleep.
    fepriv->wakeup = 1;
    wake_up_interruptible(&fepriv->wait_queue);
}

// Body of the tuning thread. It holds fepriv->sem except while it waits, so others can change the
// tuning state only between passes. It ends on kthread_stop, on is_exiting or on an interrupted
// semaphore, and then powers the hardware down.
static int frontend_thread(void* data)
{
    auto* fe = (dvb_frontend*)data;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    u32 s = 0;
    bool semheld = false;

    fepriv->check_wrapped = 0;
    fepriv->quality = 0;
    fepriv->delay = 3000;
    fepriv->status = 0;
    fepriv->wakeup = 0;
    fepriv->reinitialise = 0;
    fe_init(fe);

    while (true) {
        // On the first pass this releases the semaphore that start_thread took on the thread's
        // behalf, which kept others out during fe_init.
        up(&fepriv->sem);
        wait_event_interruptible_timeout(fepriv->wait_queue,
                                         should_wakeup(fe) || kthread_should_stop() || is_exiting(fe),
                                         msecs_to_jiffies(fepriv->delay));
        if (kthread_should_stop() || is_exiting(fe)) {
            fepriv->exit = DVB_FE_NORMAL_EXIT;
            // Records whether the semaphore was obtained, since the code after the loop may
            // release it only in that case.
            semheld = down_interruptible(&fepriv->sem) == 0;
            break;
        }
        if (down_interruptible(&fepriv->sem))
            break;
        // The hardware has lost its settings, so tone and voltage are applied again after the init
        // hooks. A value of -1 means there is none to restore.
        if (fepriv->reinitialise) {
            fe_init(fe);
            if (fe->ops.set_tone && fepriv->tone != -1)
                fe->ops.set_tone(fe, fepriv->tone);
            if (fe->ops.set_voltage && fepriv->voltage != -1)
                fe->ops.set_voltage(fe, fepriv->voltage);
            fepriv->reinitialise = 0;
        }
        int algo = fe->ops.get_frontend_algo ? fe->ops.get_frontend_algo(fe) : DVBFE_ALGO_SW;
        switch (algo) {
        case DVBFE_ALGO_HW: {
            bool re_tune = false;
            // The request is consumed here, so the driver sees re_tune as true for one pass only
            // and merely tracks the signal afterwards.
            if (fepriv->state & FESTATE_RETUNE) {
                re_tune = true;
                fepriv->state = FESTATE_TUNED;
            }
            if (fe->ops.tune)
                fe->ops.tune(fe, re_tune, fepriv->tune_mode_flags, &fepriv->delay, &s);
            if (s != fepriv->status && !(fepriv->tune_mode_flags & FE_TUNE_MODE_ONESHOT)) {
                add_event(fe, s);
                fepriv->status = s;
            }
            break;
        }
        case DVBFE_ALGO_SW:
            swzigzag(fe);
            break;
        case DVBFE_ALGO_CUSTOM:
            if (fepriv->state & FESTATE_RETUNE)
                fepriv->state = FESTATE_TUNED;
            if (fepriv->algo_status & DVBFE_ALGO_SEARCH_AGAIN) {
                if (fe->ops.search)
                    fepriv->algo_status = fe->ops.search(fe);
                else
                    fepriv->algo_status &= ~DVBFE_ALGO_SEARCH_AGAIN;
            }
            // Anything but success schedules another search in half a second.
            if (fepriv->algo_status != DVBFE_ALGO_SEARCH_SUCCESS) {
                fepriv->algo_status |= DVBFE_ALGO_SEARCH_AGAIN;
                fepriv->delay = 500;
            }
            fe_cache_to_legacy(fe, &fepriv->parameters_out);
            if (fe->ops.read_status)
                fe->ops.read_status(fe, &s);
            if (s != fepriv->status) {
                add_event(fe, s);
                fepriv->status = s;
                // Losing the lock asks for a new search after 100 ms. With a lock, the thread
                // sleeps up to a minute unless it is woken.
                if (!(s & FE_HAS_LOCK)) {
                    fepriv->delay = 100;
                    fepriv->algo_status |= DVBFE_ALGO_SEARCH_AGAIN;
                } else {
                    fepriv->delay = 60000;
                }
            }
            break;
        default:
            break;
        }
    }

    if (dvb_powerdown_on_sleep) {
        if (fe->ops.set_voltage)
            fe->ops.set_voltage(fe, 2);
        if (fe->ops.tuner_ops.sleep) {
            if (fe->ops.i2c_gate_ctrl)
                fe->ops.i2c_gate_ctrl(fe, 1);
            fe->ops.tuner_ops.sleep(fe);
            if (fe->ops.i2c_gate_ctrl)
                fe->ops.i2c_gate_ctrl(fe, 0);
        }
        if (fe->ops.sleep)
            fe->ops.sleep(fe);
    }
    // thread and exit are settled before the semaphore is released, since start_thread takes it
    // and then writes the same fields.
    fepriv->thread = nullptr;
    fepriv->exit = kthread_should_stop() ? DVB_FE_DEVICE_REMOVED : DVB_FE_NO_EXIT;
    smp_mb();
    if (semheld)
        up(&fepriv->sem);
    wakeup_thread(fe);
    return 0;
}

static void drop_task_ref(dvb_frontend_private* fepriv)
{
    if (fepriv->task_ref) {
        put_task_struct(fepriv->task_ref);
        fepriv->task_ref = nullptr;
    }
}

// Ends the thread and waits for it. It also handles a thread that has already ended by itself,
// when only the task reference is left to drop.
static void stop_thread(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    fepriv->exit = DVB_FE_NORMAL_EXIT;
    smp_mb();
    if (!fepriv->thread) {
        drop_task_ref(fepriv);
        return;
    }
    // Uses task_ref rather than thread, because the thread may clear its own pointer at any moment
    // while the reference keeps the task struct valid.
    kthread_stop(fepriv->task_ref);
    drop_task_ref(fepriv);
    // Sets the count back to one, whatever the thread left behind, so that the next start_thread
    // can take it.
    sema_init(&fepriv->sem, 1);
    fepriv->state = FESTATE_IDLE;
    if (fepriv->thread)
        printk(KERN_WARNING "dvb_frontend_stop: warning: thread %p won't exit\n", fepriv->thread);
}

// Returns 0 at once if a thread is running and not about to exit. One that is exiting is stopped
// first, so two threads never drive the same frontend.
int start_thread(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (fepriv->thread) {
        if (fepriv->exit == DVB_FE_NO_EXIT)
            return 0;
        stop_thread(fe);
    }
    // A thread that ended on its timeout leaves its task reference behind.
    drop_task_ref(fepriv);
    if (signal_pending(current))
        return -EINTR;
    // Not released here on success: the new thread does that at the top of its loop. Only the
    // failure path below has to give it back.
    if (down_interruptible(&fepriv->sem))
        return -EINTR;
    fepriv->state = FESTATE_IDLE;
    fepriv->exit = DVB_FE_NO_EXIT;
    fepriv->thread = nullptr;
    smp_mb();
    task_struct* t = kthread_create(frontend_thread, fe, "kdvb-ad-%i-fe-%i", fe->dvb->num, fe->id);
    if (IS_ERR(t)) {
        int ret = (int)PTR_ERR(t);
        printk(KERN_WARNING "dvb_frontend_start: failed to start kthread (%d)\n", ret);
        up(&fepriv->sem);
        return ret;
    }
    // The thread can end on its own, which would free the task struct before stop_thread gets to
    // it. The extra reference prevents that and must be taken before the thread is woken.
    get_task_struct(t);
    fepriv->task_ref = t;
    fepriv->thread = t;
    wake_up_process(t);
    return 0;
}

// Intersects the ranges of demodulator and tuner. A maximum of 0 means that part states none, so
// the other one is used. For example, 950000 to 2150000 and 925000 to 2175000 give 950000 to
// 2150000.
void get_frequency_limits(dvb_frontend* fe, u32* freq_min, u32* freq_max)
{
    *freq_min = fe->ops.info.frequency_min > fe->ops.tuner_ops.info.frequency_min
                    ? fe->ops.info.frequency_min
                    : fe->ops.tuner_ops.info.frequency_min;
    if (fe->ops.info.frequency_max == 0)
        *freq_max = fe->ops.tuner_ops.info.frequency_max;
    else if (fe->ops.tuner_ops.info.frequency_max == 0)
        *freq_max = fe->ops.info.frequency_max;
    else
        *freq_max = fe->ops.info.frequency_max < fe->ops.tuner_ops.info.frequency_max
                        ? fe->ops.info.frequency_max
                        : fe->ops.tuner_ops.info.frequency_max;
    if (*freq_min == 0 || *freq_max == 0)
        printk(KERN_WARNING "DVB: adapter %i frontend %u frequency limits undefined - fix the driver\n",
               fe->dvb->num, fe->id);
}

// Resets the cache to defaults but keeps the delivery system, on which the modulation and rolloff
// defaults depend. It must therefore be set before this is called.
void clear_cache(dvb_frontend* fe)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    u32 delsys = c->delivery_system;
    memset(c, 0, sizeof(*c));
    c->delivery_system = delsys;
    c->state = DTV_TUNE_STATE_CLEAR;
    c->transmission_mode = 2;
    c->bandwidth_hz = 0;
    c->guard_interval = 4;
    c->hierarchy = 4;
    c->symbol_rate = 0;
    c->code_rate_HP = 9;
    c->code_rate_LP = 9;
    c->fec_inner = 9;
    c->rolloff = 3;
    c->voltage = 2;
    c->sectone = 1;
    c->pilot = 2;
    for (isdbt_layer& l : c->layer) {
        l.fec = 9;
        l.modulation = 6;
        l.interleaving = 0;
        l.segment_count = 0;
    }
    c->stream_id = ~0u;
    c->lna = ~0u;
    switch (c->delivery_system) {
    case SYS_DVBS:
    case SYS_DVBS2:
    case SYS_TURBO:
        c->modulation = 0;
        c->rolloff = 0;
        break;
    case SYS_ATSC:
        c->modulation = 7;
        break;
    default:
        c->modulation = 6;
        break;
    }
}

} // namespace dvbfe

using namespace dvbfe;

extern "C" void dvb_frontend_add_event(dvb_frontend* fe, u32 status) { add_event(fe, status); }

// Ignores the seconds, so the result is right only for times less than one second apart. From
// 900000 to 100000 the raw difference is -800000, which becomes 200000.
extern "C" s32 timeval_usec_diff(timeval lasttime, timeval curtime)
{
    s32 d = (s32)(curtime.tv_usec - lasttime.tv_usec);
    if (d < 0)
        d += 1000000;
    return d;
}
EXPORT_SYMBOL(timeval_usec_diff);

// Advances waketime by add_usec and waits until then. As waketime moves by exact steps, repeated
// calls do not accumulate delay. The total wait must stay below a second because of
// timeval_usec_diff.
extern "C" void dvb_frontend_sleep_until(timeval* waketime, u32 add_usec)
{
    waketime->tv_usec += add_usec;
    if (waketime->tv_usec >= 1000000) {
        waketime->tv_sec += waketime->tv_usec / 1000000;
        waketime->tv_usec %= 1000000;
    }
    timeval lasttime;
    do_gettimeofday(&lasttime);
    s32 delta = timeval_usec_diff(lasttime, *waketime);
    // Sleeps for most of the time and leaves at least 1500 us for the busy wait, as msleep may run
    // late. A delta of 10000 sleeps 8 ms.
    if (delta > 2500) {
        msleep((delta - 1500) / 1000);
        do_gettimeofday(&lasttime);
        s32 newdelta = timeval_usec_diff(lasttime, *waketime);
        // If the sleep overran, the difference wraps to nearly 1000000. A remainder larger than
        // before therefore means the time has passed.
        delta = newdelta > delta ? 0 : newdelta;
    }
    if (delta > 0)
        udelay(delta);
}
EXPORT_SYMBOL(dvb_frontend_sleep_until);

// Checks the request in the cache, derives the search settings and hands the work to the tuning
// thread. A return of 0 means the request was accepted, not that there is a lock; that arrives
// later as an event.
extern "C" int dtv_set_frontend(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    u32 freq_min, freq_max;

    get_frequency_limits(fe, &freq_min, &freq_max);
    // A limit of 0 is undefined and is not enforced.
    if ((freq_min && c->frequency < freq_min) || (freq_max && c->frequency > freq_max)) {
        printk(KERN_WARNING "DVB: adapter %i frontend %i frequency %u out of range (%u..%u)\n", fe->dvb->num,
               fe->id, c->frequency, freq_min, freq_max);
        return -EINVAL;
    }
    switch (c->delivery_system) {
    case SYS_DVBC_ANNEX_A:
    case SYS_DVBC_ANNEX_C:
    case SYS_DVBS:
    case SYS_DVBS2:
    case SYS_TURBO:
        if ((fe->ops.info.symbol_rate_min && c->symbol_rate < fe->ops.info.symbol_rate_min) ||
            (fe->ops.info.symbol_rate_max && c->symbol_rate > fe->ops.info.symbol_rate_max)) {
            printk(KERN_WARNING "DVB: adapter %i frontend %i symbol rate %u out of range (%u..%u)\n",
                   fe->dvb->num, fe->id, c->symbol_rate, fe->ops.info.symbol_rate_min,
                   fe->ops.info.symbol_rate_max);
            return -EINVAL;
        }
        break;
    default:
        break;
    }
    // Copied before the adjustments below, so the events show the caller's inversion and bandwidth
    // until the driver reports its own.
    fe_cache_to_legacy(fe, &fepriv->parameters_out);

    switch (c->delivery_system) {
    case SYS_ATSC:
    case SYS_DVBC_ANNEX_B:
        c->bandwidth_hz = 6000000;
        break;
    case SYS_DVBC_ANNEX_A:
        // The occupied bandwidth is the symbol rate plus the filter's roll-off, 15 percent here
        // and 13 percent for annex C. 6900000 symbols per second give 7935000 Hz.
        c->bandwidth_hz = c->symbol_rate * 115u / 100u;
        break;
    case SYS_DVBC_ANNEX_C:
        c->bandwidth_hz = c->symbol_rate * 113u / 100u;
        break;
    default:
        break;
    }
    if (dvb_force_auto_inversion)
        c->inversion = INVERSION_AUTO;
    if (c->hierarchy == 0 && c->code_rate_LP == 0)
        c->code_rate_LP = 9;

    dvb_frontend_tune_settings fetunesettings = {};
    if (fe->ops.get_tune_settings && fe->ops.get_tune_settings(fe, &fetunesettings) == 0) {
        fepriv->min_delay = fetunesettings.min_delay_ms;
        fepriv->max_drift = fetunesettings.max_drift;
        fepriv->step_size = fetunesettings.step_size;
    } else {
        fepriv->min_delay = 50;
        switch (c->delivery_system) {
        case SYS_DVBS:
        case SYS_DVBS2:
        case SYS_ISDBS:
        case SYS_TURBO:
        case SYS_DVBC_ANNEX_A:
        case SYS_DVBC_ANNEX_C:
            // At 27500000 symbols per second the step is 1718 and the limit 13750, which allows
            // eight steps to each side of the centre.
            fepriv->step_size = c->symbol_rate / 16000;
            fepriv->max_drift = c->symbol_rate / 2000;
            break;
        case SYS_DVBT:
        case SYS_DVBT2:
        case SYS_ISDBT:
        case SYS_DTMB:
            // The limit lies just above one step, so the search tries the centre and one step to
            // each side; the second step exceeds it and wraps.
            fepriv->step_size = fe->ops.info.frequency_stepsize * 2;
            fepriv->max_drift = (fe->ops.info.frequency_stepsize * 2) + 1;
            break;
        default:
            fepriv->step_size = 0;
            fepriv->max_drift = 0;
            break;
        }
    }
    if (dvb_override_tune_delay > 0)
        fepriv->min_delay = dvb_override_tune_delay;

    fepriv->state = FESTATE_RETUNE;
    fepriv->algo_status |= DVBFE_ALGO_SEARCH_AGAIN;
    // Old events describe the previous channel. They are removed before the zero-status event that
    // marks the start of this request, and the thread is woken last, when the new state is
    // complete.
    clear_events(fe);
    add_event(fe, 0);
    wakeup_thread(fe);
    fepriv->status = 0;
    return 0;
}
EXPORT_SYMBOL(dtv_set_frontend);


// Allocates the private state and sets up its locks and queues before the device node is created,
// because the node can be opened from then on. The tuning thread is not started here.
extern "C" int dvb_register_frontend(dvb_adapter* dvb, dvb_frontend* fe)
{
    if (mutex_lock_interruptible(&frontend_mutex))
        return -ERESTARTSYS;
    fe->frontend_priv = kzalloc(sizeof(dvb_frontend_private), GFP_KERNEL);
    if (!fe->frontend_priv) {
        mutex_unlock(&frontend_mutex);
        return -ENOMEM;
    }
    dvb_frontend_private* fepriv = fepriv_of(fe);
    sema_init(&fepriv->sem, 1);
    init_waitqueue_head(&fepriv->wait_queue);
    init_waitqueue_head(&fepriv->events.wait_queue);
    mutex_init(&fepriv->events.mtx);
    fe->dvb = dvb;
    fepriv->inversion = INVERSION_OFF;
    printk(KERN_INFO "DVB: registering adapter %i frontend %i (%s)...\n", fe->dvb->num, fe->id,
           fe->ops.info.name);
    dvb_register_device(fe->dvb, &fepriv->dvbdev, &frontend_node_template, fe, DVB_DEVICE_FRONTEND);
    // Must precede clear_cache, which keeps this value and picks its defaults by it.
    fe->dtv_property_cache.delivery_system = fe->ops.delsys[0];
    clear_cache(fe);
    mutex_unlock(&frontend_mutex);
    return 0;
}
EXPORT_SYMBOL(dvb_register_frontend);

// Stops the thread, waits for the remaining users and only then frees the private state that both
// of them use.
extern "C" int dvb_unregister_frontend(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    mutex_lock(&frontend_mutex);
    stop_thread(fe);
    mutex_unlock(&frontend_mutex);
    // The wait runs without frontend_mutex, so that a user who needs it can still finish.
    if (fepriv->dvbdev->users < -1)
        wait_event(fepriv->dvbdev->wait_queue, fepriv->dvbdev->users == -1);
    mutex_lock(&frontend_mutex);
    dvb_unregister_device(fepriv->dvbdev);
    kfree(fepriv);
    fe->frontend_priv = nullptr;
    mutex_unlock(&frontend_mutex);
    return 0;
}
EXPORT_SYMBOL(dvb_unregister_frontend);

// Calls the release hooks from the outer parts inwards. The demodulator's own hook comes last, as
// it may free the struct that holds the other hooks.
extern "C" void dvb_frontend_detach(dvb_frontend* fe)
{
    if (fe->ops.release_sec)
        fe->ops.release_sec(fe);
    if (fe->ops.tuner_ops.release)
        fe->ops.tuner_ops.release(fe);
    if (fe->ops.analog_ops.release)
        fe->ops.analog_ops.release(fe);
    if (fe->ops.release)
        fe->ops.release(fe);
}
EXPORT_SYMBOL(dvb_frontend_detach);

extern "C" int dvb_frontend_suspend(dvb_frontend* fe)
{
    int ret = 0;
    if (fe->ops.tuner_ops.sleep)
        ret = fe->ops.tuner_ops.sleep(fe);
    if (fe->ops.sleep)
        ret = fe->ops.sleep(fe);
    return ret;
}
EXPORT_SYMBOL(dvb_frontend_suspend);

// The init hooks run before the state changes, so the thread finds working hardware when it wakes
// and tunes again to the parameters still in the cache.
extern "C" int dvb_frontend_resume(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    int ret = 0;
    if (fe->ops.init)
        ret = fe->ops.init(fe);
    if (fe->ops.tuner_ops.init)
        ret = fe->ops.tuner_ops.init(fe);
    fepriv->state = FESTATE_RETUNE;
    wakeup_thread(fe);
    return ret;
}
EXPORT_SYMBOL(dvb_frontend_resume);

// Only sets a flag. The tuning thread does the work on its next pass, with the semaphore held.
extern "C" void dvb_frontend_reinitialise(dvb_frontend* fe)
{
    fepriv_of(fe)->reinitialise = 1;
    wakeup_thread(fe);
}
EXPORT_SYMBOL(dvb_frontend_reinitialise);
