// The frontend core: registration, the property cache, the tuning thread
// with its zig-zag search, status events, and the frontend node's open,
// release, poll and ioctls.
#define MODULE_PARAM_PREFIX "dvb_core."

#include <drelm/dvb/frontend.h>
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
int dvb_shutdown_timeout;
int dvb_force_auto_inversion;
int dvb_override_tune_delay;
int dvb_powerdown_on_sleep = 1;
int dvb_mfe_wait_time = 5;
module_param_named(frontend_debug, dvb_frontend_debug, int, 0644);
module_param(dvb_shutdown_timeout, int, 0644);
module_param(dvb_force_auto_inversion, int, 0644);
module_param(dvb_override_tune_delay, int, 0644);
module_param(dvb_powerdown_on_sleep, int, 0644);
module_param(dvb_mfe_wait_time, int, 0644);

namespace {

constexpr u32 FESTATE_IDLE = 1, FESTATE_RETUNE = 2, FESTATE_TUNING_FAST = 4, FESTATE_TUNING_SLOW = 8,
              FESTATE_TUNED = 16, FESTATE_ZIGZAG_FAST = 32, FESTATE_ZIGZAG_SLOW = 64, FESTATE_DISEQC = 128,
              FESTATE_ERROR = 256;
constexpr u32 FESTATE_WAITFORLOCK = FESTATE_TUNING_FAST | FESTATE_TUNING_SLOW | FESTATE_ZIGZAG_FAST |
                                    FESTATE_ZIGZAG_SLOW | FESTATE_DISEQC;
constexpr u32 FESTATE_SEARCHING_FAST = FESTATE_TUNING_FAST | FESTATE_ZIGZAG_FAST;
constexpr u32 FESTATE_SEARCHING_SLOW = FESTATE_TUNING_SLOW | FESTATE_ZIGZAG_SLOW;
constexpr u32 FESTATE_LOSTLOCK = FESTATE_ZIGZAG_FAST | FESTATE_ZIGZAG_SLOW;

constexpr int DVB_FE_NO_EXIT = 0, DVB_FE_NORMAL_EXIT = 1, DVB_FE_DEVICE_REMOVED = 2;
constexpr int MAX_EVENT = 8;

constexpr int INVERSION_OFF = 0, INVERSION_ON = 1, INVERSION_AUTO = 2;

struct dvb_fe_events {
    dvb_frontend_event events[MAX_EVENT];
    int eventw;
    int eventr;
    int overflow;
    wait_queue_head wait_queue;
    mutex mtx;
};

struct dvb_frontend_private {
    dvb_device* dvbdev;
    dvb_frontend_parameters parameters_out;
    dvb_fe_events events;
    semaphore sem;
    wait_queue_head wait_queue;
    task_struct* thread;
    // Held from creation until the thread is stopped or replaced, so that a
    // thread that ended by itself can still be stopped safely.
    task_struct* task_ref;
    unsigned long release_jiffies;
    int exit;
    int wakeup;
    u32 status;
    unsigned long tune_mode_flags;
    unsigned int delay;
    unsigned int reinitialise;
    int tone;
    int voltage;
    u32 state;
    int lnb_drift;
    int inversion;
    int auto_step;
    int auto_sub_step;
    int started_auto_step;
    int min_delay;
    int max_drift;
    int step_size;
    int quality;
    unsigned int check_wrapped;
    int algo_status;
};

DEFINE_MUTEX(frontend_mutex);

dvb_frontend_private* fepriv_of(dvb_frontend* fe) { return (dvb_frontend_private*)fe->frontend_priv; }

enum class fe_class { none, qpsk, qam, ofdm, atsc };

constexpr fe_class delsys_class[] = {
    fe_class::none, fe_class::qam,  fe_class::atsc, fe_class::ofdm, fe_class::qpsk, fe_class::qpsk, fe_class::qpsk,
    fe_class::none, fe_class::ofdm, fe_class::qpsk, fe_class::none, fe_class::atsc, fe_class::atsc, fe_class::ofdm,
    fe_class::none, fe_class::none, fe_class::ofdm, fe_class::qpsk, fe_class::qam,
};

fe_class class_of(u32 delsys)
{
    return delsys < sizeof(delsys_class) / sizeof(delsys_class[0]) ? delsys_class[delsys] : fe_class::none;
}

struct bandwidth_code {
    u32 code;
    u32 hz;
};
constexpr bandwidth_code bandwidths[] = {
    {0, 8000000}, {1, 7000000}, {2, 6000000}, {4, 5000000}, {5, 10000000}, {6, 1712000},
};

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

void add_event(dvb_frontend* fe, u32 status)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dvb_fe_events* events = &fepriv->events;
    if ((status & FE_HAS_LOCK) && fe->ops.get_frontend) {
        if (fe->ops.get_frontend(fe) >= 0)
            fe_cache_to_legacy(fe, &fepriv->parameters_out);
    }
    mutex_lock(&events->mtx);
    int wp = (events->eventw + 1) % MAX_EVENT;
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

int get_event(dvb_frontend* fe, dvb_frontend_event* event, int flags)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dvb_fe_events* events = &fepriv->events;
    if (events->overflow) {
        events->overflow = 0;
        return -EOVERFLOW;
    }
    if (events->eventw == events->eventr) {
        if (flags & O_NONBLOCK)
            return -EWOULDBLOCK;
        up(&fepriv->sem);
        int ret = wait_event_interruptible(events->wait_queue, events->eventw != events->eventr);
        if (down_interruptible(&fepriv->sem))
            return -ERESTARTSYS;
        if (ret < 0)
            return ret;
    }
    mutex_lock(&events->mtx);
    *event = events->events[events->eventr];
    events->eventr = (events->eventr + 1) % MAX_EVENT;
    mutex_unlock(&events->mtx);
    return 0;
}

void clear_events(dvb_frontend* fe)
{
    dvb_fe_events* events = &fepriv_of(fe)->events;
    mutex_lock(&events->mtx);
    events->eventr = events->eventw;
    mutex_unlock(&events->mtx);
}

// ---- Thread helpers ----

void fe_init(dvb_frontend* fe)
{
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

void swzigzag_update_delay(dvb_frontend_private* fepriv, int locked)
{
    int q2;
    fepriv->quality = (fepriv->quality * 220 + (locked ? 256 * 36 : 0)) / 256;
    q2 = fepriv->quality - 128;
    q2 *= q2;
    fepriv->delay = fepriv->min_delay + q2 * 1000 / (128 * 128);
}

int swzigzag_autotune(dvb_frontend* fe, int check_wrapped)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    int autoinversion = !(fe->ops.info.caps & FE_CAN_INVERSION_AUTO) && c->inversion == INVERSION_AUTO;
    int ready = 0;
    while (!ready) {
        fepriv->lnb_drift = fepriv->auto_step * fepriv->step_size;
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
            fepriv->auto_sub_step = -1;
            break;
        }
        if (!ready)
            fepriv->auto_sub_step++;
    }
    if (fepriv->auto_step == fepriv->started_auto_step && fepriv->auto_sub_step == 0 && check_wrapped)
        return 1;

    u32 original_frequency = c->frequency;
    u32 original_inversion = c->inversion;
    c->frequency += fepriv->lnb_drift;
    if (autoinversion)
        c->inversion = fepriv->inversion;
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
    fepriv->auto_sub_step++;
    return 0;
}

void swzigzag(dvb_frontend* fe)
{
    u32 s = 0;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;

    if (fepriv->state & FESTATE_IDLE) {
        fepriv->delay = 3 * 1000;
        fepriv->quality = 0;
        return;
    }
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
        fepriv->state = FESTATE_ZIGZAG_FAST;
        fepriv->started_auto_step = fepriv->auto_step;
        fepriv->check_wrapped = 0;
    }
    if ((fepriv->state & FESTATE_LOSTLOCK) && (fe->ops.info.caps & FE_CAN_RECOVER) && fepriv->max_drift == 0) {
        swzigzag_update_delay(fepriv, s & FE_HAS_LOCK);
        return;
    }
    if (fepriv->state & FESTATE_DISEQC) {
        swzigzag_update_delay(fepriv, s & FE_HAS_LOCK);
        return;
    }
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

bool is_exiting(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (fepriv->exit != DVB_FE_NO_EXIT)
        return true;
    if (fepriv->dvbdev->writers == 1 &&
        time_after_eq(jiffies, fepriv->release_jiffies + msecs_to_jiffies(dvb_shutdown_timeout * 1000)))
        return true;
    return false;
}

bool should_wakeup(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (fepriv->wakeup) {
        fepriv->wakeup = 0;
        return true;
    }
    return is_exiting(fe);
}

void wakeup_thread(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    fepriv->wakeup = 1;
    wake_up_interruptible(&fepriv->wait_queue);
}

int frontend_thread(void* data)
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
        up(&fepriv->sem);
        wait_event_interruptible_timeout(fepriv->wait_queue,
                                         should_wakeup(fe) || kthread_should_stop() || is_exiting(fe),
                                         msecs_to_jiffies(fepriv->delay));
        if (kthread_should_stop() || is_exiting(fe)) {
            fepriv->exit = DVB_FE_NORMAL_EXIT;
            semheld = down_interruptible(&fepriv->sem) == 0;
            break;
        }
        if (down_interruptible(&fepriv->sem))
            break;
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
    fepriv->thread = nullptr;
    fepriv->exit = kthread_should_stop() ? DVB_FE_DEVICE_REMOVED : DVB_FE_NO_EXIT;
    smp_mb();
    if (semheld)
        up(&fepriv->sem);
    wakeup_thread(fe);
    return 0;
}

void drop_task_ref(dvb_frontend_private* fepriv)
{
    if (fepriv->task_ref) {
        put_task_struct(fepriv->task_ref);
        fepriv->task_ref = nullptr;
    }
}

void stop_thread(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    fepriv->exit = DVB_FE_NORMAL_EXIT;
    smp_mb();
    if (!fepriv->thread) {
        drop_task_ref(fepriv);
        return;
    }
    kthread_stop(fepriv->task_ref);
    drop_task_ref(fepriv);
    sema_init(&fepriv->sem, 1);
    fepriv->state = FESTATE_IDLE;
    if (fepriv->thread)
        printk(KERN_WARNING "dvb_frontend_stop: warning: thread %p won't exit\n", fepriv->thread);
}

int start_thread(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (fepriv->thread) {
        if (fepriv->exit == DVB_FE_NO_EXIT)
            return 0;
        stop_thread(fe);
    }
    drop_task_ref(fepriv);
    if (signal_pending(current))
        return -EINTR;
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
    get_task_struct(t);
    fepriv->task_ref = t;
    fepriv->thread = t;
    wake_up_process(t);
    return 0;
}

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

} // namespace

extern "C" void dvb_frontend_add_event(dvb_frontend* fe, u32 status) { add_event(fe, status); }

extern "C" s32 timeval_usec_diff(timeval lasttime, timeval curtime)
{
    s32 d = (s32)(curtime.tv_usec - lasttime.tv_usec);
    if (d < 0)
        d += 1000000;
    return d;
}
EXPORT_SYMBOL(timeval_usec_diff);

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
    if (delta > 2500) {
        msleep((delta - 1500) / 1000);
        do_gettimeofday(&lasttime);
        s32 newdelta = timeval_usec_diff(lasttime, *waketime);
        delta = newdelta > delta ? 0 : newdelta;
    }
    if (delta > 0)
        udelay(delta);
}
EXPORT_SYMBOL(dvb_frontend_sleep_until);

extern "C" int dtv_set_frontend(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    u32 freq_min, freq_max;

    get_frequency_limits(fe, &freq_min, &freq_max);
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
    fe_cache_to_legacy(fe, &fepriv->parameters_out);

    switch (c->delivery_system) {
    case SYS_ATSC:
    case SYS_DVBC_ANNEX_B:
        c->bandwidth_hz = 6000000;
        break;
    case SYS_DVBC_ANNEX_A:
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
            fepriv->step_size = c->symbol_rate / 16000;
            fepriv->max_drift = c->symbol_rate / 2000;
            break;
        case SYS_DVBT:
        case SYS_DVBT2:
        case SYS_ISDBT:
        case SYS_DTMB:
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
    clear_events(fe);
    add_event(fe, 0);
    wakeup_thread(fe);
    fepriv->status = 0;
    return 0;
}
EXPORT_SYMBOL(dtv_set_frontend);

namespace {

// ---- Properties and legacy requests ----

int legacy_to_cache(dvb_frontend* fe, const dvb_frontend_parameters* p)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    c->frequency = p->frequency;
    c->inversion = p->inversion;
    switch (class_of(c->delivery_system)) {
    case fe_class::qpsk:
        c->symbol_rate = p->u.qpsk.symbol_rate;
        c->fec_inner = p->u.qpsk.fec_inner;
        break;
    case fe_class::qam:
        c->symbol_rate = p->u.qam.symbol_rate;
        c->fec_inner = p->u.qam.fec_inner;
        c->modulation = p->u.qam.modulation;
        break;
    case fe_class::ofdm:
        for (const bandwidth_code& b : bandwidths)
            if (b.code == p->u.ofdm.bandwidth)
                c->bandwidth_hz = b.hz;
        if (p->u.ofdm.bandwidth == 3)
            c->bandwidth_hz = 0;
        c->code_rate_HP = p->u.ofdm.code_rate_HP;
        c->code_rate_LP = p->u.ofdm.code_rate_LP;
        c->modulation = p->u.ofdm.constellation;
        c->transmission_mode = p->u.ofdm.transmission_mode;
        c->guard_interval = p->u.ofdm.guard_interval;
        c->hierarchy = p->u.ofdm.hierarchy_information;
        break;
    case fe_class::atsc:
        c->modulation = p->u.vsb.modulation;
        if (c->delivery_system == SYS_ATSCMH)
            break;
        c->delivery_system = (c->modulation == 7 || c->modulation == 8) ? SYS_ATSC : SYS_DVBC_ANNEX_B;
        break;
    case fe_class::none:
        printk(KERN_ERR "%s: doesn't know how to handle a DVBv3 call to delivery system %i\n",
               "dtv_property_cache_sync", c->delivery_system);
        return -EINVAL;
    }
    return 0;
}

int delsys_count(dvb_frontend* fe)
{
    int n = 0;
    while (n < 8 && fe->ops.delsys[n])
        n++;
    return n;
}

int set_delivery_system(dvb_frontend* fe, u32 desired_system)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    int n = delsys_count(fe);
    if (c->delivery_system == SYS_UNDEFINED)
        c->delivery_system = fe->ops.delsys[0];

    if (desired_system == SYS_UNDEFINED) {
        u32 cur = c->delivery_system;
        if (cur == SYS_DVBC_ANNEX_A || cur == SYS_DVBT || cur == SYS_DVBS || cur == SYS_ATSC)
            return 0;
        u32 want;
        switch (class_of(cur)) {
        case fe_class::qpsk:
            want = SYS_DVBS;
            break;
        case fe_class::qam:
            want = SYS_DVBC_ANNEX_A;
            break;
        case fe_class::ofdm:
            want = SYS_DVBT;
            break;
        case fe_class::atsc:
            want = SYS_ATSC;
            break;
        default:
            return -EINVAL;
        }
        c->delivery_system = SYS_UNDEFINED;
        for (int i = 0; i < n; i++)
            if (fe->ops.delsys[i] == want)
                c->delivery_system = want;
        return 0;
    }

    for (int i = 0; i < n; i++)
        if (fe->ops.delsys[i] == desired_system) {
            c->delivery_system = desired_system;
            return 0;
        }
    if (!n || !(desired_system == SYS_DVBC_ANNEX_A || desired_system == SYS_DVBT || desired_system == SYS_DVBS ||
                desired_system == SYS_ATSC))
        return -EINVAL;
    u32 found = SYS_UNDEFINED;
    for (int i = 0; i < n; i++) {
        u32 d = fe->ops.delsys[i];
        if (class_of(d) == class_of(desired_system) && d != SYS_DVBC_ANNEX_A && d != SYS_DVBT && d != SYS_DVBS &&
            d != SYS_ATSC)
            found = d;
    }
    if (found == SYS_UNDEFINED)
        return -EINVAL;
    c->delivery_system = found;
    if (found == SYS_ISDBT && class_of(desired_system) == fe_class::ofdm) {
        if (!c->bandwidth_hz)
            c->bandwidth_hz = 6000000;
        c->isdbt_partial_reception = 0;
        c->isdbt_sb_mode = 0;
        c->isdbt_sb_subchannel = 0;
        c->isdbt_sb_segment_idx = 0;
        c->isdbt_sb_segment_count = 0;
        c->isdbt_layer_enabled = 0;
        for (isdbt_layer& l : c->layer) {
            l.fec = 9;
            l.modulation = 6;
            l.interleaving = 0;
            l.segment_count = 0;
        }
    }
    return 0;
}

int fe_legacy_ioctl(file* f, unsigned int cmd, void* parg);

// Settings 45-59 that may be set.
bool setting_settable(u32 cmd) { return cmd == 46 || cmd == 52; }

u32* layer_field(dtv_frontend_properties* c, u32 cmd, u8** byte)
{
    // Properties 23-34: layers A, B, C in turn: FEC, modulation, segment count, interleaving.
    isdbt_layer* l = &c->layer[(cmd - 23) / 4];
    *byte = nullptr;
    switch ((cmd - 23) % 4) {
    case 0:
        return &l->fec;
    case 1:
        return &l->modulation;
    case 2:
        *byte = &l->segment_count;
        return nullptr;
    default:
        *byte = &l->interleaving;
        return nullptr;
    }
}

// The cache field a plain-value property addresses: a u32 or a u8.
bool cache_field(dtv_frontend_properties* c, u32 cmd, u32** word, u8** byte)
{
    *word = nullptr;
    *byte = nullptr;
    switch (cmd) {
    case DTV_FREQUENCY: *word = &c->frequency; break;
    case DTV_MODULATION: *word = &c->modulation; break;
    case DTV_BANDWIDTH_HZ: *word = &c->bandwidth_hz; break;
    case DTV_INVERSION: *word = &c->inversion; break;
    case DTV_SYMBOL_RATE: *word = &c->symbol_rate; break;
    case DTV_INNER_FEC: *word = &c->fec_inner; break;
    case DTV_VOLTAGE: *word = &c->voltage; break;
    case DTV_TONE: *word = &c->sectone; break;
    case DTV_PILOT: *word = &c->pilot; break;
    case DTV_ROLLOFF: *word = &c->rolloff; break;
    case DTV_DELIVERY_SYSTEM: *word = &c->delivery_system; break;
    case DTV_ISDBT_PARTIAL_RECEPTION: *byte = &c->isdbt_partial_reception; break;
    case DTV_ISDBT_SOUND_BROADCASTING: *byte = &c->isdbt_sb_mode; break;
    case DTV_ISDBT_SB_SUBCHANNEL_ID: *byte = &c->isdbt_sb_subchannel; break;
    case DTV_ISDBT_SB_SEGMENT_IDX: *word = &c->isdbt_sb_segment_idx; break;
    case DTV_ISDBT_SB_SEGMENT_COUNT: *word = &c->isdbt_sb_segment_count; break;
    case DTV_CODE_RATE_HP: *word = &c->code_rate_HP; break;
    case DTV_CODE_RATE_LP: *word = &c->code_rate_LP; break;
    case DTV_GUARD_INTERVAL: *word = &c->guard_interval; break;
    case DTV_TRANSMISSION_MODE: *word = &c->transmission_mode; break;
    case DTV_HIERARCHY: *word = &c->hierarchy; break;
    case DTV_ISDBT_LAYER_ENABLED: *byte = &c->isdbt_layer_enabled; break;
    case DTV_STREAM_ID:
    case DTV_ISDBS_TS_ID_LEGACY: *word = &c->stream_id; break;
    case DTV_SETTING_60: *word = &c->setting_60; break;
    case DTV_LNA: *word = &c->lna; break;
    default:
        if (cmd >= 23 && cmd <= 34) {
            *word = layer_field(c, cmd, byte);
            break;
        }
        if (cmd >= DTV_SETTING_FIRST && cmd <= DTV_SETTING_LAST) {
            *byte = &c->settings[cmd - DTV_SETTING_FIRST];
            break;
        }
        return false;
    }
    return true;
}

int dtv_property_process_set(dvb_frontend* fe, dtv_property* tvp, file* f)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    if (fe->ops.set_property) {
        int r = fe->ops.set_property(fe, tvp);
        if (r < 0)
            return r;
    }
    u32 cmd = tvp->cmd;
    switch (cmd) {
    case DTV_TUNE:
        c->state = DTV_TUNE_STATE_TUNE;
        return dtv_set_frontend(fe);
    case DTV_CLEAR:
        clear_cache(fe);
        return 0;
    case DTV_VOLTAGE:
        c->voltage = tvp->u.data;
        return fe_legacy_ioctl(f, FE_SET_VOLTAGE, (void*)(unsigned long)c->voltage);
    case DTV_TONE:
        c->sectone = tvp->u.data;
        return fe_legacy_ioctl(f, FE_SET_TONE, (void*)(unsigned long)c->sectone);
    case DTV_DELIVERY_SYSTEM:
        return set_delivery_system(fe, tvp->u.data);
    case DTV_LNA:
        c->lna = tvp->u.data;
        return fe->ops.set_lna ? fe->ops.set_lna(fe) : 0;
    case DTV_API_VERSION:
    case DTV_ENUM_DELSYS:
        return -EINVAL;
    default:
        break;
    }
    if (cmd >= DTV_SETTING_FIRST && cmd <= DTV_SETTING_LAST && !setting_settable(cmd))
        return -EINVAL;
    u32* word;
    u8* byte;
    if (!cache_field(c, cmd, &word, &byte))
        return -EINVAL;
    if (word)
        *word = tvp->u.data;
    else
        *byte = (u8)tvp->u.data;
    return 0;
}

int dtv_property_process_get(dvb_frontend* fe, dtv_property* tvp)
{
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    u32 cmd = tvp->cmd;
    switch (cmd) {
    case DTV_API_VERSION:
        tvp->u.data = 0x050a;
        break;
    case DTV_ENUM_DELSYS: {
        int n = delsys_count(fe);
        for (int i = 0; i < n; i++)
            tvp->u.buffer.data[i] = fe->ops.delsys[i];
        tvp->u.buffer.len = n;
        break;
    }
    default:
        if (cmd >= DTV_STAT_FIRST && cmd <= DTV_STAT_LAST) {
            memcpy(&tvp->u.st, &c->stats[cmd - DTV_STAT_FIRST], sizeof(dtv_fe_stats));
            break;
        }
        u32* word;
        u8* byte;
        if (!cache_field(c, cmd, &word, &byte))
            return -EINVAL;
        tvp->u.data = word ? *word : *byte;
        break;
    }
    if (fe->ops.get_property) {
        int r = fe->ops.get_property(fe, tvp);
        if (r < 0)
            return r;
    }
    if (tvp->cmd < 1 || tvp->cmd > 69)
        printk(KERN_WARNING "%s: tvp.cmd = 0x%08x undefined\n", "dtv_property_dump", tvp->cmd);
    return 0;
}

int fe_property_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    auto* tvps = (dtv_properties*)parg;
    if (tvps->num == 0 || tvps->num > DTV_IOCTL_MAX_MSGS)
        return -EINVAL;
    size_t size = tvps->num * sizeof(dtv_property);
    auto* tvp = (dtv_property*)kmalloc(size, GFP_KERNEL);
    if (!tvp)
        return -ENOMEM;
    if (copy_from_user(tvp, tvps->props, size)) {
        kfree(tvp);
        return -EFAULT;
    }
    int err = 0;
    if (cmd == FE_SET_PROPERTY) {
        for (u32 i = 0; i < tvps->num; i++) {
            err = dtv_property_process_set(fe, tvp + i, f);
            if (err < 0)
                break;
            tvp[i].result = err;
        }
    } else {
        if (fepriv->state != FESTATE_IDLE && fe->ops.get_frontend) {
            err = fe->ops.get_frontend(fe);
            if (err < 0) {
                kfree(tvp);
                return err;
            }
        }
        for (u32 i = 0; i < tvps->num; i++) {
            err = dtv_property_process_get(fe, tvp + i);
            if (err < 0)
                break;
            tvp[i].result = 0;
        }
        if (err >= 0 && copy_to_user(tvps->props, tvp, size))
            err = -EFAULT;
    }
    kfree(tvp);
    return err;
}

void set_diseqc_state(dvb_frontend_private* fepriv)
{
    fepriv->state = FESTATE_DISEQC;
    fepriv->status = 0;
}

int fe_legacy_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dtv_frontend_properties* c = &fe->dtv_property_cache;
    int err = -EOPNOTSUPP;
    unsigned long arg = (unsigned long)parg;

    switch (cmd) {
    case FE_GET_INFO: {
        auto* info = (dvb_frontend_info*)parg;
        memcpy(info, &fe->ops.info, sizeof(dvb_frontend_info));
        get_frequency_limits(fe, &info->frequency_min, &info->frequency_max);
        switch (class_of(c->delivery_system)) {
        case fe_class::qpsk: info->type = FE_QPSK; break;
        case fe_class::qam: info->type = FE_QAM; break;
        case fe_class::ofdm: info->type = FE_OFDM; break;
        case fe_class::atsc: info->type = FE_ATSC; break;
        default:
            printk(KERN_ERR "%s: doesn't know how to handle a DVBv3 call to delivery system %i\n",
                   "dvb_frontend_ioctl_legacy", c->delivery_system);
            fe->ops.info.type = FE_OFDM;
            break;
        }
        info->caps |= FE_CAN_INVERSION_AUTO;
        err = 0;
        break;
    }
    case FE_READ_STATUS: {
        auto* status = (u32*)parg;
        if (fepriv->state == FESTATE_RETUNE || fepriv->state == FESTATE_ERROR) {
            err = 0;
            *status = 0;
            break;
        }
        if (fe->ops.read_status)
            err = fe->ops.read_status(fe, status);
        break;
    }
    case FE_READ_BER:
        if (fe->ops.read_ber)
            err = fepriv->thread ? fe->ops.read_ber(fe, (u32*)parg) : -EAGAIN;
        break;
    case FE_READ_SIGNAL_STRENGTH:
        if (fe->ops.read_signal_strength)
            err = fepriv->thread ? fe->ops.read_signal_strength(fe, (u16*)parg) : -EAGAIN;
        break;
    case FE_READ_SNR:
        if (fe->ops.read_snr)
            err = fepriv->thread ? fe->ops.read_snr(fe, (u16*)parg) : -EAGAIN;
        break;
    case FE_READ_UNCORRECTED_BLOCKS:
        if (fe->ops.read_ucblocks)
            err = fepriv->thread ? fe->ops.read_ucblocks(fe, (u32*)parg) : -EAGAIN;
        break;
    case FE_DISEQC_RESET_OVERLOAD:
        if (fe->ops.diseqc_reset_overload) {
            err = fe->ops.diseqc_reset_overload(fe);
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISEQC_SEND_MASTER_CMD:
        if (fe->ops.diseqc_send_master_cmd) {
            err = fe->ops.diseqc_send_master_cmd(fe, (dvb_diseqc_master_cmd*)parg);
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISEQC_SEND_BURST:
        if (fe->ops.diseqc_send_burst) {
            err = fe->ops.diseqc_send_burst(fe, (int)arg);
            set_diseqc_state(fepriv);
        }
        break;
    case FE_SET_TONE:
        if (fe->ops.set_tone) {
            err = fe->ops.set_tone(fe, (int)arg);
            fepriv->tone = (int)arg;
            set_diseqc_state(fepriv);
        }
        break;
    case FE_SET_VOLTAGE:
        if (fe->ops.set_voltage) {
            err = fe->ops.set_voltage(fe, (int)arg);
            fepriv->voltage = (int)arg;
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISHNETWORK_SEND_LEGACY_CMD:
        if (fe->ops.dishnetwork_send_legacy_command) {
            err = fe->ops.dishnetwork_send_legacy_command(fe, arg);
            set_diseqc_state(fepriv);
        } else if (fe->ops.set_voltage) {
            // A start bit and eight data bits, least significant first,
            // signalled by voltage changes 8 ms apart after a 32 ms lead.
            unsigned long swcmd = ((arg & 0xff) << 1);
            timeval nexttime, tv[10];
            if (dvb_frontend_debug)
                printk("%s switch command: 0x%04lx\n", "dvb_frontend_ioctl_legacy", swcmd);
            do_gettimeofday(&nexttime);
            if (dvb_frontend_debug)
                tv[0] = nexttime;
            fe->ops.set_voltage(fe, 1);
            dvb_frontend_sleep_until(&nexttime, 32000);
            int last = 1;
            for (int i = 0; i < 9; i++) {
                if (dvb_frontend_debug)
                    do_gettimeofday(&tv[i + 1]);
                if ((swcmd & 0x01) != (unsigned long)last) {
                    fe->ops.set_voltage(fe, last ? 0 : 1);
                    last = last ? 0 : 1;
                }
                swcmd >>= 1;
                if (i != 8)
                    dvb_frontend_sleep_until(&nexttime, 8000);
            }
            if (dvb_frontend_debug) {
                printk("%s(%d): switch delay (should be 32k followed by all 8k\n", "dvb_frontend_ioctl_legacy",
                       fe->dvb->num);
                for (int i = 1; i < 10; i++)
                    printk("%d: %d\n", i, timeval_usec_diff(tv[i - 1], tv[i]));
            }
            err = 0;
            set_diseqc_state(fepriv);
        }
        break;
    case FE_DISEQC_RECV_SLAVE_REPLY:
        if (fe->ops.diseqc_recv_slave_reply)
            err = fe->ops.diseqc_recv_slave_reply(fe, (dvb_diseqc_slave_reply*)parg);
        break;
    case FE_ENABLE_HIGH_LNB_VOLTAGE:
        if (fe->ops.enable_high_lnb_voltage)
            err = fe->ops.enable_high_lnb_voltage(fe, (long)arg);
        break;
    case FE_SET_FRONTEND:
        err = set_delivery_system(fe, SYS_UNDEFINED);
        if (err)
            break;
        err = legacy_to_cache(fe, (dvb_frontend_parameters*)parg);
        if (err)
            break;
        err = dtv_set_frontend(fe);
        break;
    case FE_GET_EVENT:
        err = get_event(fe, (dvb_frontend_event*)parg, f->f_flags);
        break;
    case FE_GET_FRONTEND:
        if (fe->ops.get_frontend) {
            err = fe->ops.get_frontend(fe);
            if (err >= 0)
                fe_cache_to_legacy(fe, (dvb_frontend_parameters*)parg);
        } else {
            err = 0;
        }
        break;
    case FE_SET_FRONTEND_TUNE_MODE:
        fepriv->tune_mode_flags = arg;
        err = 0;
        break;
    }
    return err;
}

int dvb_frontend_ioctl(file* f, unsigned int cmd, void* parg)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if (down_interruptible(&fepriv->sem))
        return -ERESTARTSYS;
    if (fepriv->exit != DVB_FE_NO_EXIT) {
        up(&fepriv->sem);
        return -ENODEV;
    }
    if ((f->f_flags & O_ACCMODE) == O_RDONLY &&
        (dvb_ioc::dir(cmd) != dvb_ioc::READ || cmd == FE_GET_EVENT || cmd == FE_DISEQC_RECV_SLAVE_REPLY)) {
        up(&fepriv->sem);
        return -EPERM;
    }
    int err;
    if (cmd == FE_SET_PROPERTY || cmd == FE_GET_PROPERTY) {
        err = fe_property_ioctl(f, cmd, parg);
    } else {
        fe->dtv_property_cache.state = DTV_TUNE_STATE_UNDEFINED;
        err = fe_legacy_ioctl(f, cmd, parg);
    }
    up(&fepriv->sem);
    return err;
}

unsigned int dvb_frontend_poll(file* f, poll_table* wait)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    poll_wait(f, &fepriv->events.wait_queue, wait);
    if (fepriv->events.eventw != fepriv->events.eventr)
        return POLLIN | POLLRDNORM | POLLPRI;
    return 0;
}

int dvb_frontend_open(inode* ino, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    dvb_adapter* adapter = fe->dvb;
    bool mfe_locked = false;
    int ret;

    if (fepriv->exit == DVB_FE_DEVICE_REMOVED)
        return -ENODEV;

    if (adapter->mfe_shared) {
        mutex_lock(&adapter->mfe_lock);
        mfe_locked = true;
        if (!adapter->mfe_dvbdev) {
            adapter->mfe_dvbdev = dvbdev;
        } else if (adapter->mfe_dvbdev != dvbdev) {
            dvb_device* mfedev = adapter->mfe_dvbdev;
            auto* mfe = (dvb_frontend*)mfedev->priv;
            dvb_frontend_private* mfepriv = fepriv_of(mfe);
            int mferetry = dvb_mfe_wait_time << 1;
            mutex_unlock(&adapter->mfe_lock);
            while (mferetry-- && (mfedev->users != -1 || mfepriv->thread)) {
                if (msleep_interruptible(500))
                    if (signal_pending(current))
                        return -EINTR;
            }
            mutex_lock(&adapter->mfe_lock);
            if (adapter->mfe_dvbdev != dvbdev) {
                mfedev = adapter->mfe_dvbdev;
                mfe = (dvb_frontend*)mfedev->priv;
                mfepriv = fepriv_of(mfe);
                if (mfedev->users != -1 || mfepriv->thread) {
                    mutex_unlock(&adapter->mfe_lock);
                    return -EBUSY;
                }
                adapter->mfe_dvbdev = dvbdev;
            }
        }
    }

    if (dvbdev->users == -1 && fe->ops.ts_bus_ctrl) {
        ret = fe->ops.ts_bus_ctrl(fe, 1);
        if (ret < 0)
            goto err0;
        fepriv->reinitialise = 1;
    }
    ret = dvb_generic_open(ino, f);
    if (ret < 0)
        goto err1;
    if ((f->f_flags & O_ACCMODE) != O_RDONLY) {
        fepriv->tune_mode_flags &= ~FE_TUNE_MODE_ONESHOT;
        fepriv->tone = -1;
        fepriv->voltage = -1;
        ret = start_thread(fe);
        if (ret)
            goto err2;
        fepriv->events.eventr = fepriv->events.eventw = 0;
    }
    if (mfe_locked)
        mutex_unlock(&adapter->mfe_lock);
    return ret;

err2:
    dvb_generic_release(ino, f);
err1:
    if (dvbdev->users == -1 && fe->ops.ts_bus_ctrl)
        fe->ops.ts_bus_ctrl(fe, 0);
err0:
    if (mfe_locked)
        mutex_unlock(&adapter->mfe_lock);
    return ret;
}

int dvb_frontend_release(inode* ino, file* f)
{
    auto* dvbdev = (dvb_device*)f->f_private;
    auto* fe = (dvb_frontend*)dvbdev->priv;
    dvb_frontend_private* fepriv = fepriv_of(fe);
    if ((f->f_flags & O_ACCMODE) != O_RDONLY) {
        fepriv->release_jiffies = jiffies;
        smp_mb();
    }
    int ret = dvb_generic_release(ino, f);
    if (dvbdev->users == -1) {
        wake_up(&fepriv->wait_queue);
        if (fepriv->exit != DVB_FE_NO_EXIT) {
            dvb_detach_fops(f);
            wake_up(&dvbdev->wait_queue);
        }
        if (fe->ops.ts_bus_ctrl)
            fe->ops.ts_bus_ctrl(fe, 0);
    }
    return ret;
}

loff_t fe_noop_llseek(file*, loff_t, int) { return 0; }

const file_operations dvb_frontend_fops = {
    .owner = THIS_MODULE,
    .llseek = fe_noop_llseek,
    .poll = dvb_frontend_poll,
    .unlocked_ioctl = dvb_generic_ioctl,
    .open = dvb_frontend_open,
    .release = dvb_frontend_release,
};

const dvb_device dvbdev_template = {
    .fops = &dvb_frontend_fops,
    .readers = (~0) - 1,
    .writers = 1,
    .users = ~0,
    .kernel_ioctl = dvb_frontend_ioctl,
};

} // namespace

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
    dvb_register_device(fe->dvb, &fepriv->dvbdev, &dvbdev_template, fe, DVB_DEVICE_FRONTEND);
    fe->dtv_property_cache.delivery_system = fe->ops.delsys[0];
    clear_cache(fe);
    mutex_unlock(&frontend_mutex);
    return 0;
}
EXPORT_SYMBOL(dvb_register_frontend);

extern "C" int dvb_unregister_frontend(dvb_frontend* fe)
{
    dvb_frontend_private* fepriv = fepriv_of(fe);
    mutex_lock(&frontend_mutex);
    stop_thread(fe);
    mutex_unlock(&frontend_mutex);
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

extern "C" void dvb_frontend_reinitialise(dvb_frontend* fe)
{
    fepriv_of(fe)->reinitialise = 1;
    wakeup_thread(fe);
}
EXPORT_SYMBOL(dvb_frontend_reinitialise);
