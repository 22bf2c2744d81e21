// The PCM state machine: the stream lock, the actions run over a substream
// or its linked group (start, stop, pause, reset, prepare, drain), hardware
// and software setup, linking and unlinking.
#include <sound/pcm.h>
#include <sound/timer.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/file.h>
#include <drelm/jiffies.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>
#include <drelm/uaccess.h>

extern "C" {
DEFINE_RWLOCK(snd_pcm_link_rwlock);
}

namespace {

DECLARE_RWSEM(snd_pcm_link_rwsem);

struct action_ops {
    int (*pre_action)(snd_pcm_substream* substream, int state);
    int (*do_action)(snd_pcm_substream* substream, int state);
    void (*undo_action)(snd_pcm_substream* substream, int state);
    void (*post_action)(snd_pcm_substream* substream, int state);
};

bool snd_pcm_stream_linked(snd_pcm_substream* substream) { return substream->group != &substream->self_group; }

// Runs an action on every member of the group; the caller holds the own
// lock of substream and, with do_lock, the group lock.
int snd_pcm_action_group(const action_ops* ops, snd_pcm_substream* substream, int state, bool do_lock)
{
    int res = 0;
    snd_pcm_substream* s1 = nullptr;
    for (snd_pcm_substream* s : list_entries(&substream->group->substreams, &snd_pcm_substream::link_list)) {
        if (do_lock && s != substream)
            spin_lock(&s->self_group.lock);
        res = ops->pre_action(s, state);
        if (res < 0) {
            s1 = s;
            goto unlock;
        }
    }
    for (snd_pcm_substream* s : list_entries(&substream->group->substreams, &snd_pcm_substream::link_list)) {
        res = ops->do_action(s, state);
        if (res < 0) {
            if (ops->undo_action) {
                for (snd_pcm_substream* s1u :
                     list_entries(&substream->group->substreams, &snd_pcm_substream::link_list)) {
                    if (s1u == s)
                        break;
                    ops->undo_action(s1u, state);
                }
            }
            s1 = nullptr;
            goto unlock;
        }
    }
    for (snd_pcm_substream* s : list_entries(&substream->group->substreams, &snd_pcm_substream::link_list))
        ops->post_action(s, state);
unlock:
    if (do_lock) {
        for (snd_pcm_substream* s : list_entries(&substream->group->substreams, &snd_pcm_substream::link_list)) {
            if (s != substream)
                spin_unlock(&s->self_group.lock);
            if (s == s1)
                break;
        }
    }
    return res;
}

int snd_pcm_action_single(const action_ops* ops, snd_pcm_substream* substream, int state)
{
    int res = ops->pre_action(substream, state);
    if (res < 0)
        return res;
    res = ops->do_action(substream, state);
    if (res == 0)
        ops->post_action(substream, state);
    else if (ops->undo_action)
        ops->undo_action(substream, state);
    return res;
}

int snd_pcm_action(const action_ops* ops, snd_pcm_substream* substream, int state)
{
    if (!snd_pcm_stream_linked(substream))
        return snd_pcm_action_single(ops, substream, state);
    if (!spin_trylock(&substream->group->lock)) {
        spin_unlock(&substream->self_group.lock);
        spin_lock(&substream->group->lock);
        spin_lock(&substream->self_group.lock);
    }
    int res = snd_pcm_action_group(ops, substream, state, true);
    spin_unlock(&substream->group->lock);
    return res;
}

int snd_pcm_action_lock_irq(const action_ops* ops, snd_pcm_substream* substream, int state)
{
    int res;
    read_lock_irq(&snd_pcm_link_rwlock);
    if (snd_pcm_stream_linked(substream)) {
        spin_lock(&substream->group->lock);
        spin_lock(&substream->self_group.lock);
        res = snd_pcm_action_group(ops, substream, state, true);
        spin_unlock(&substream->self_group.lock);
        spin_unlock(&substream->group->lock);
    } else {
        spin_lock(&substream->self_group.lock);
        res = snd_pcm_action_single(ops, substream, state);
        spin_unlock(&substream->self_group.lock);
    }
    read_unlock_irq(&snd_pcm_link_rwlock);
    return res;
}

int snd_pcm_action_nonatomic(const action_ops* ops, snd_pcm_substream* substream, int state)
{
    down_read(&snd_pcm_link_rwsem);
    int res = snd_pcm_stream_linked(substream) ? snd_pcm_action_group(ops, substream, state, false)
                                               : snd_pcm_action_single(ops, substream, state);
    up_read(&snd_pcm_link_rwsem);
    return res;
}

// ---- start ----

int snd_pcm_pre_start(snd_pcm_substream* substream, int)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state != SNDRV_PCM_STATE_PREPARED)
        return -EBADFD;
    if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK && runtime->stop_threshold < runtime->boundary &&
        snd_pcm_playback_avail(runtime) >= runtime->buffer_size)
        return -EPIPE;
    runtime->trigger_master = substream;
    return 0;
}

int snd_pcm_do_start(snd_pcm_substream* substream, int)
{
    if (substream->runtime->trigger_master != substream)
        return 0;
    return substream->ops->trigger(substream, SNDRV_PCM_TRIGGER_START);
}

void snd_pcm_undo_start(snd_pcm_substream* substream, int)
{
    if (substream->runtime->trigger_master == substream)
        substream->ops->trigger(substream, SNDRV_PCM_TRIGGER_STOP);
}

void snd_pcm_post_start(snd_pcm_substream* substream, int state)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_trigger_tstamp(substream);
    runtime->hw_ptr_jiffies = jiffies;
    runtime->hw_ptr_buffer_jiffies = (runtime->buffer_size * HZ) / (runtime->rate ? runtime->rate : 1);
    runtime->status->state = state;
    if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK && runtime->silence_size > 0)
        snd_pcm_playback_silence(substream, SNDRV_PCM_SILENCE_INITIAL);
    if (substream->timer)
        snd_timer_notify(substream->timer, SNDRV_TIMER_EVENT_MSTART, &runtime->trigger_tstamp);
}

const action_ops snd_pcm_action_start = {snd_pcm_pre_start, snd_pcm_do_start, snd_pcm_undo_start,
                                         snd_pcm_post_start};

// ---- stop ----

int snd_pcm_pre_stop(snd_pcm_substream* substream, int)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    runtime->trigger_master = substream;
    return 0;
}

int snd_pcm_do_stop(snd_pcm_substream* substream, int)
{
    if (substream->runtime->trigger_master == substream && snd_pcm_running(substream))
        substream->ops->trigger(substream, SNDRV_PCM_TRIGGER_STOP);
    return 0;
}

void snd_pcm_post_stop(snd_pcm_substream* substream, int state)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state != state) {
        snd_pcm_trigger_tstamp(substream);
        if (substream->timer)
            snd_timer_notify(substream->timer, SNDRV_TIMER_EVENT_MSTOP, &runtime->trigger_tstamp);
        runtime->status->state = state;
    }
    wake_up(&runtime->sleep);
    wake_up(&runtime->tsleep);
}

const action_ops snd_pcm_action_stop = {snd_pcm_pre_stop, snd_pcm_do_stop, nullptr, snd_pcm_post_stop};

// ---- pause ----

int snd_pcm_pre_pause(snd_pcm_substream* substream, int push)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (!(runtime->info & SNDRV_PCM_INFO_PAUSE))
        return -ENOSYS;
    if (push) {
        if (runtime->status->state != SNDRV_PCM_STATE_RUNNING)
            return -EBADFD;
    } else if (runtime->status->state != SNDRV_PCM_STATE_PAUSED) {
        return -EBADFD;
    }
    runtime->trigger_master = substream;
    return 0;
}

int snd_pcm_do_pause(snd_pcm_substream* substream, int push)
{
    if (substream->runtime->trigger_master != substream)
        return 0;
    if (push)
        snd_pcm_update_hw_ptr(substream);
    // Makes the next pointer update skip the check of lost interrupts.
    substream->runtime->hw_ptr_jiffies = jiffies - HZ * 1000;
    return substream->ops->trigger(substream, push ? SNDRV_PCM_TRIGGER_PAUSE_PUSH : SNDRV_PCM_TRIGGER_PAUSE_RELEASE);
}

void snd_pcm_undo_pause(snd_pcm_substream* substream, int push)
{
    if (substream->runtime->trigger_master == substream)
        substream->ops->trigger(substream, push ? SNDRV_PCM_TRIGGER_PAUSE_RELEASE : SNDRV_PCM_TRIGGER_PAUSE_PUSH);
}

void snd_pcm_post_pause(snd_pcm_substream* substream, int push)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_trigger_tstamp(substream);
    if (push) {
        runtime->status->state = SNDRV_PCM_STATE_PAUSED;
        if (substream->timer)
            snd_timer_notify(substream->timer, SNDRV_TIMER_EVENT_MPAUSE, &runtime->trigger_tstamp);
        wake_up(&runtime->sleep);
        wake_up(&runtime->tsleep);
    } else {
        runtime->status->state = SNDRV_PCM_STATE_RUNNING;
        if (substream->timer)
            snd_timer_notify(substream->timer, SNDRV_TIMER_EVENT_MCONTINUE, &runtime->trigger_tstamp);
    }
}

const action_ops snd_pcm_action_pause = {snd_pcm_pre_pause, snd_pcm_do_pause, snd_pcm_undo_pause,
                                         snd_pcm_post_pause};

// ---- reset ----

int snd_pcm_pre_reset(snd_pcm_substream* substream, int)
{
    switch (substream->runtime->status->state) {
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_PAUSED:
    case SNDRV_PCM_STATE_SUSPENDED: return 0;
    default: return -EBADFD;
    }
}

int snd_pcm_do_reset(snd_pcm_substream* substream, int)
{
    snd_pcm_runtime* runtime = substream->runtime;
    int err = substream->ops->ioctl(substream, SNDRV_PCM_IOCTL1_RESET, nullptr);
    if (err < 0)
        return err;
    runtime->hw_ptr_base = 0;
    runtime->hw_ptr_interrupt = runtime->status->hw_ptr - runtime->status->hw_ptr % runtime->period_size;
    runtime->silence_start = runtime->status->hw_ptr;
    runtime->silence_filled = 0;
    return 0;
}

void snd_pcm_post_reset(snd_pcm_substream* substream, int)
{
    snd_pcm_runtime* runtime = substream->runtime;
    runtime->control->appl_ptr = runtime->status->hw_ptr;
    if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK && runtime->silence_size > 0)
        snd_pcm_playback_silence(substream, SNDRV_PCM_SILENCE_INITIAL);
}

const action_ops snd_pcm_action_reset = {snd_pcm_pre_reset, snd_pcm_do_reset, nullptr, snd_pcm_post_reset};

// ---- prepare ----

int snd_pcm_pre_prepare(snd_pcm_substream* substream, int f_flags)
{
    snd_pcm_runtime* runtime = substream->runtime;
    int state = runtime->status->state;
    if (state == SNDRV_PCM_STATE_OPEN || state == SNDRV_PCM_STATE_DISCONNECTED)
        return -EBADFD;
    if (snd_pcm_running(substream))
        return -EBUSY;
    substream->f_flags = f_flags;
    return 0;
}

int snd_pcm_do_prepare(snd_pcm_substream* substream, int)
{
    int err = substream->ops->prepare(substream);
    if (err < 0)
        return err;
    return snd_pcm_do_reset(substream, 0);
}

void snd_pcm_post_prepare(snd_pcm_substream* substream, int)
{
    snd_pcm_runtime* runtime = substream->runtime;
    runtime->control->appl_ptr = runtime->status->hw_ptr;
    snd_pcm_set_state(substream, SNDRV_PCM_STATE_PREPARED);
}

const action_ops snd_pcm_action_prepare = {snd_pcm_pre_prepare, snd_pcm_do_prepare, nullptr,
                                           snd_pcm_post_prepare};

// ---- drain set-up ----

int snd_pcm_pre_drain_init(snd_pcm_substream* substream, int)
{
    snd_pcm_runtime* runtime = substream->runtime;
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_OPEN:
    case SNDRV_PCM_STATE_DISCONNECTED:
    case SNDRV_PCM_STATE_SUSPENDED: return -EBADFD;
    }
    runtime->trigger_master = substream;
    return 0;
}

int snd_pcm_do_drain_init(snd_pcm_substream* substream, int)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK) {
        switch (runtime->status->state) {
        case SNDRV_PCM_STATE_PREPARED:
            if (snd_pcm_playback_hw_avail(runtime) > 0) {
                snd_pcm_do_start(substream, SNDRV_PCM_STATE_DRAINING);
                snd_pcm_post_start(substream, SNDRV_PCM_STATE_DRAINING);
            }
            break;
        case SNDRV_PCM_STATE_RUNNING: runtime->status->state = SNDRV_PCM_STATE_DRAINING; break;
        case SNDRV_PCM_STATE_XRUN: runtime->status->state = SNDRV_PCM_STATE_SETUP; break;
        default: break;
        }
    } else if (runtime->status->state == SNDRV_PCM_STATE_RUNNING) {
        int new_state = snd_pcm_capture_avail(runtime) > 0 ? SNDRV_PCM_STATE_DRAINING : SNDRV_PCM_STATE_SETUP;
        snd_pcm_do_stop(substream, new_state);
        snd_pcm_post_stop(substream, new_state);
    }
    return 0;
}

void snd_pcm_post_drain_init(snd_pcm_substream*, int) {}

const action_ops snd_pcm_action_drain_init = {snd_pcm_pre_drain_init, snd_pcm_do_drain_init, nullptr,
                                              snd_pcm_post_drain_init};

}  // namespace

extern "C" {

void snd_pcm_stream_lock(snd_pcm_substream* substream)
{
    read_lock(&snd_pcm_link_rwlock);
    spin_lock(&substream->self_group.lock);
}

void snd_pcm_stream_unlock(snd_pcm_substream* substream)
{
    spin_unlock(&substream->self_group.lock);
    read_unlock(&snd_pcm_link_rwlock);
}

void snd_pcm_stream_lock_irq(snd_pcm_substream* substream)
{
    read_lock_irq(&snd_pcm_link_rwlock);
    spin_lock(&substream->self_group.lock);
}

void snd_pcm_stream_unlock_irq(snd_pcm_substream* substream)
{
    spin_unlock(&substream->self_group.lock);
    read_unlock_irq(&snd_pcm_link_rwlock);
}

unsigned long _snd_pcm_stream_lock_irqsave(snd_pcm_substream* substream)
{
    unsigned long flags;
    read_lock_irqsave(&snd_pcm_link_rwlock, flags);
    spin_lock(&substream->self_group.lock);
    return flags;
}

void snd_pcm_stream_unlock_irqrestore(snd_pcm_substream* substream, unsigned long flags)
{
    spin_unlock(&substream->self_group.lock);
    read_unlock_irqrestore(&snd_pcm_link_rwlock, flags);
}

void snd_pcm_gettime(snd_pcm_runtime* runtime, timespec* tv)
{
    if (runtime->tstamp_type == SNDRV_PCM_TSTAMP_TYPE_MONOTONIC)
        ktime_get_ts(tv);
    else
        getnstimeofday(tv);
}

void snd_pcm_trigger_tstamp(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->trigger_master == nullptr)
        return;
    if (runtime->trigger_master == substream) {
        snd_pcm_gettime(runtime, &runtime->trigger_tstamp);
    } else {
        snd_pcm_trigger_tstamp(runtime->trigger_master);
        runtime->trigger_tstamp = runtime->trigger_master->runtime->trigger_tstamp;
    }
    runtime->trigger_master = nullptr;
}

void snd_pcm_set_state(snd_pcm_substream* substream, int state)
{
    snd_pcm_stream_lock_irq(substream);
    if (substream->runtime->status->state != SNDRV_PCM_STATE_DISCONNECTED)
        substream->runtime->status->state = state;
    snd_pcm_stream_unlock_irq(substream);
}

int snd_pcm_start(snd_pcm_substream* substream)
{
    return snd_pcm_action(&snd_pcm_action_start, substream, SNDRV_PCM_STATE_RUNNING);
}

int snd_pcm_start_lock_irq(snd_pcm_substream* substream)
{
    return snd_pcm_action_lock_irq(&snd_pcm_action_start, substream, SNDRV_PCM_STATE_RUNNING);
}

int snd_pcm_stop(snd_pcm_substream* substream, int state)
{
    return snd_pcm_action(&snd_pcm_action_stop, substream, state);
}

int snd_pcm_drain_done(snd_pcm_substream* substream)
{
    return snd_pcm_action_single(&snd_pcm_action_stop, substream, SNDRV_PCM_STATE_SETUP);
}

int snd_pcm_pause(snd_pcm_substream* substream, int push)
{
    snd_pcm_stream_lock_irq(substream);
    int res = snd_pcm_action(&snd_pcm_action_pause, substream, push);
    snd_pcm_stream_unlock_irq(substream);
    return res;
}

int snd_pcm_reset(snd_pcm_substream* substream)
{
    return snd_pcm_action_nonatomic(&snd_pcm_action_reset, substream, 0);
}

int snd_pcm_prepare(snd_pcm_substream* substream, file* f)
{
    int f_flags = f ? f->f_flags : substream->f_flags;
    return snd_pcm_action_nonatomic(&snd_pcm_action_prepare, substream, f_flags);
}

int snd_pcm_xrun(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    int result;
    snd_pcm_stream_lock_irq(substream);
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_XRUN: result = 0; break;
    case SNDRV_PCM_STATE_RUNNING: result = snd_pcm_stop(substream, SNDRV_PCM_STATE_XRUN); break;
    default: result = -EBADFD;
    }
    snd_pcm_stream_unlock_irq(substream);
    return result;
}

int snd_pcm_drop(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    int state = runtime->status->state;
    if (state == SNDRV_PCM_STATE_OPEN || state == SNDRV_PCM_STATE_DISCONNECTED ||
        state == SNDRV_PCM_STATE_SUSPENDED)
        return -EBADFD;
    snd_pcm_stream_lock_irq(substream);
    if (runtime->status->state == SNDRV_PCM_STATE_PAUSED)
        snd_pcm_action(&snd_pcm_action_pause, substream, 0);
    snd_pcm_stop(substream, SNDRV_PCM_STATE_SETUP);
    snd_pcm_stream_unlock_irq(substream);
    return 0;
}

int snd_pcm_drain(snd_pcm_substream* substream, file* f)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_card* card = substream->pcm->card;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    bool nonblock = f ? (f->f_flags & O_NONBLOCK) : (substream->f_flags & O_NONBLOCK);
    int result = 0;
    down_read(&snd_pcm_link_rwsem);
    snd_pcm_stream_lock_irq(substream);
    if (runtime->status->state == SNDRV_PCM_STATE_PAUSED)
        snd_pcm_action(&snd_pcm_action_pause, substream, 0);
    result = snd_pcm_action(&snd_pcm_action_drain_init, substream, 0);
    if (result < 0)
        goto unlock;
    if (nonblock) {
        result = -EAGAIN;
        goto unlock;
    }
    for (;;) {
        if (signal_pending(current)) {
            result = -ERESTARTSYS;
            break;
        }
        snd_pcm_runtime* to_check = nullptr;
        snd_pcm_substream* found = nullptr;
        for (snd_pcm_substream* s : list_entries(&substream->group->substreams, &snd_pcm_substream::link_list)) {
            if (s->stream != SNDRV_PCM_STREAM_PLAYBACK)
                continue;
            if (s->runtime->status->state == SNDRV_PCM_STATE_DRAINING) {
                to_check = s->runtime;
                found = s;
                break;
            }
        }
        if (!to_check)
            break;
        wait_queue wait;
        init_waitqueue_entry(&wait, current);
        add_wait_queue(&to_check->sleep, &wait);
        snd_pcm_stream_unlock_irq(substream);
        up_read(&snd_pcm_link_rwsem);
        long tout;
        if (runtime->no_period_wakeup)
            tout = MAX_SCHEDULE_TIMEOUT;
        else {
            tout = 10;
            if (to_check->rate) {
                long t = to_check->period_size * 2 / to_check->rate;
                tout = t > tout ? t : tout;
            }
            tout = msecs_to_jiffies(tout * 1000);
        }
        set_current_state(TASK_INTERRUPTIBLE);
        tout = schedule_timeout(tout);
        down_read(&snd_pcm_link_rwsem);
        snd_pcm_stream_lock_irq(substream);
        remove_wait_queue(&to_check->sleep, &wait);
        if (card->shutdown) {
            result = -ENODEV;
            break;
        }
        if (tout == 0) {
            if (found->runtime->status->state == SNDRV_PCM_STATE_SUSPENDED)
                result = -ESTRPIPE;
            else {
                snd_pcm_stop(substream, SNDRV_PCM_STATE_SETUP);
                result = -EIO;
            }
            break;
        }
    }
unlock:
    snd_pcm_stream_unlock_irq(substream);
    up_read(&snd_pcm_link_rwsem);
    return result;
}

int snd_pcm_hw_params(snd_pcm_substream* substream, struct snd_pcm_hw_params* params)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_stream_lock_irq(substream);
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_OPEN:
    case SNDRV_PCM_STATE_SETUP:
    case SNDRV_PCM_STATE_PREPARED: break;
    default: snd_pcm_stream_unlock_irq(substream); return -EBADFD;
    }
    snd_pcm_stream_unlock_irq(substream);
    if (!substream->oss.oss && atomic_read(&substream->mmap_count))
        return -EBADFD;
    params->rmask = ~0u;
    int err = snd_pcm_hw_refine(substream, params);
    if (err >= 0)
        err = snd_pcm_hw_params_choose(substream, params);
    if (err >= 0 && substream->ops->hw_params)
        err = substream->ops->hw_params(substream, params);
    if (err < 0) {
        runtime->status->state = SNDRV_PCM_STATE_OPEN;
        if (substream->ops->hw_free)
            substream->ops->hw_free(substream);
        return err;
    }
    auto lowest = [](const snd_mask* m) {
        for (int i = 0; i < 64; i++)
            if (m->bits[i >> 5] & (1u << (i & 31)))
                return i;
        return 0;
    };
    runtime->access = lowest(hw_param_mask(params, SNDRV_PCM_HW_PARAM_ACCESS));
    runtime->format = lowest(hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT));
    runtime->subformat = lowest(hw_param_mask(params, SNDRV_PCM_HW_PARAM_SUBFORMAT));
    runtime->channels = params_channels(params);
    runtime->rate = params_rate(params);
    runtime->period_size = params_period_size(params);
    runtime->periods = hw_param_interval(params, SNDRV_PCM_HW_PARAM_PERIODS)->min;
    runtime->buffer_size = hw_param_interval(params, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)->min;
    runtime->info = params->info;
    runtime->rate_num = params->rate_num;
    runtime->rate_den = params->rate_den;
    runtime->no_period_wakeup = (params->info & SNDRV_PCM_INFO_NO_PERIOD_WAKEUP) &&
                                (params->flags & SNDRV_PCM_HW_PARAMS_NO_PERIOD_WAKEUP);
    int bits = snd_pcm_format_physical_width(runtime->format);
    runtime->sample_bits = bits;
    bits *= runtime->channels;
    runtime->frame_bits = bits;
    unsigned int frames = 1;
    while (bits % 8 != 0) {
        bits *= 2;
        frames *= 2;
    }
    runtime->byte_align = bits / 8;
    runtime->min_align = frames;

    runtime->tstamp_mode = SNDRV_PCM_TSTAMP_NONE;
    runtime->period_step = 1;
    runtime->control->avail_min = runtime->period_size;
    runtime->start_threshold = 1;
    runtime->stop_threshold = runtime->buffer_size;
    runtime->silence_threshold = 0;
    runtime->silence_size = 0;
    runtime->boundary = runtime->buffer_size;
    while (runtime->boundary * 2 <= 0x7fffffffUL - runtime->buffer_size)
        runtime->boundary *= 2;

    snd_pcm_timer_resolution_change(substream);
    snd_pcm_set_state(substream, SNDRV_PCM_STATE_SETUP);

    if (pm_qos_request_active(&substream->latency_pm_qos_req))
        pm_qos_remove_request(&substream->latency_pm_qos_req);
    if (runtime->rate) {
        // Three quarters of a period in microseconds, without overflowing.
        unsigned int usecs = (750000 / runtime->rate) * runtime->period_size +
                             ((750000 % runtime->rate) * runtime->period_size) / runtime->rate;
        if ((int)usecs >= 0)
            pm_qos_add_request(&substream->latency_pm_qos_req, PM_QOS_CPU_DMA_LATENCY, usecs);
    }
    return 0;
}

int snd_pcm_hw_free(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_stream_lock_irq(substream);
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_SETUP:
    case SNDRV_PCM_STATE_PREPARED: break;
    default: snd_pcm_stream_unlock_irq(substream); return -EBADFD;
    }
    snd_pcm_stream_unlock_irq(substream);
    if (atomic_read(&substream->mmap_count))
        return -EBADFD;
    int result = 0;
    if (substream->ops->hw_free)
        result = substream->ops->hw_free(substream);
    snd_pcm_set_state(substream, SNDRV_PCM_STATE_OPEN);
    if (pm_qos_request_active(&substream->latency_pm_qos_req))
        pm_qos_remove_request(&substream->latency_pm_qos_req);
    return result;
}

int snd_pcm_sw_params(snd_pcm_substream* substream, struct snd_pcm_sw_params* params)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_stream_lock_irq(substream);
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN) {
        snd_pcm_stream_unlock_irq(substream);
        return -EBADFD;
    }
    snd_pcm_stream_unlock_irq(substream);
    if (params->tstamp_mode > SNDRV_PCM_TSTAMP_ENABLE)
        return -EINVAL;
    if (params->avail_min == 0)
        return -EINVAL;
    if (params->silence_size >= runtime->boundary) {
        if (params->silence_threshold != 0)
            return -EINVAL;
    } else {
        if (params->silence_size > params->silence_threshold)
            return -EINVAL;
        if (params->silence_threshold > runtime->buffer_size)
            return -EINVAL;
    }
    int err = 0;
    snd_pcm_stream_lock_irq(substream);
    runtime->tstamp_mode = params->tstamp_mode;
    runtime->period_step = params->period_step;
    runtime->control->avail_min = params->avail_min;
    runtime->start_threshold = params->start_threshold;
    runtime->stop_threshold = params->stop_threshold;
    runtime->silence_threshold = params->silence_threshold;
    runtime->silence_size = params->silence_size;
    params->boundary = runtime->boundary;
    if (snd_pcm_running(substream)) {
        if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK && runtime->silence_size > 0)
            snd_pcm_playback_silence(substream, SNDRV_PCM_SILENCE_INITIAL);
        err = snd_pcm_update_state(substream, runtime);
    }
    snd_pcm_stream_unlock_irq(substream);
    return err;
}

int snd_pcm_link(snd_pcm_substream* substream, int fd)
{
    file* f = fget(fd);
    if (!f)
        return -EBADFD;
    int res = 0;
    snd_pcm_substream* substream1 = nullptr;
    snd_pcm_group* group = nullptr;
    snd_card* held_card = nullptr;
    inode* ino = file_inode(f);
    if (S_ISCHR(ino->i_mode) && imajor(ino) == (unsigned)snd_major) {
        unsigned int minor = iminor(ino);
        snd_pcm* pcm = (snd_pcm*)snd_lookup_minor_data(minor, SNDRV_DEVICE_TYPE_PCM_PLAYBACK);
        if (!pcm)
            pcm = (snd_pcm*)snd_lookup_minor_data(minor, SNDRV_DEVICE_TYPE_PCM_CAPTURE);
        if (pcm) {
            held_card = pcm->card;
            snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
            if (pcm_file)
                substream1 = pcm_file->substream;
        }
    }
    if (!substream1) {
        res = -EBADFD;
        goto out;
    }
    // The same substream cannot be a member of its own group twice.
    if (substream1 == substream) {
        res = -EINVAL;
        goto out;
    }
    group = (snd_pcm_group*)kzalloc(sizeof(*group), GFP_KERNEL);
    if (!group) {
        res = -ENOMEM;
        goto out;
    }
    down_write(&snd_pcm_link_rwsem);
    write_lock_irq(&snd_pcm_link_rwlock);
    if (substream->runtime->status->state == SNDRV_PCM_STATE_OPEN ||
        substream->runtime->status->state != substream1->runtime->status->state) {
        res = -EBADFD;
        goto unlock;
    }
    if (snd_pcm_stream_linked(substream1)) {
        res = -EALREADY;
        goto unlock;
    }
    if (!snd_pcm_stream_linked(substream)) {
        substream->group = group;
        group = nullptr;
        spin_lock_init(&substream->group->lock);
        INIT_LIST_HEAD(&substream->group->substreams);
        list_add_tail(&substream->link_list, &substream->group->substreams);
        substream->group->count = 1;
    }
    list_add_tail(&substream1->link_list, &substream->group->substreams);
    substream->group->count++;
    substream1->group = substream->group;
unlock:
    write_unlock_irq(&snd_pcm_link_rwlock);
    up_write(&snd_pcm_link_rwsem);
out:
    if (held_card)
        snd_card_unref(held_card);
    fput(f);
    kfree(group);
    return res;
}

int snd_pcm_unlink(snd_pcm_substream* substream)
{
    int res = 0;
    down_write(&snd_pcm_link_rwsem);
    write_lock_irq(&snd_pcm_link_rwlock);
    if (!snd_pcm_stream_linked(substream)) {
        res = -EALREADY;
        goto out;
    }
    list_del(&substream->link_list);
    substream->group->count--;
    if (substream->group->count == 1) {
        snd_pcm_substream* s = snd_pcm_group_first(substream);
        snd_pcm_group* g = substream->group;
        s->group = &s->self_group;
        INIT_LIST_HEAD(&s->self_group.substreams);
        list_add_tail(&s->link_list, &s->self_group.substreams);
        s->self_group.count = 1;
        kfree(g);
    }
    substream->group = &substream->self_group;
    INIT_LIST_HEAD(&substream->self_group.substreams);
    list_add_tail(&substream->link_list, &substream->self_group.substreams);
    substream->self_group.count = 1;
out:
    write_unlock_irq(&snd_pcm_link_rwlock);
    up_write(&snd_pcm_link_rwsem);
    return res;
}

void pcm_release_private(snd_pcm_substream* substream) { snd_pcm_unlink(substream); }

}  // extern "C"
