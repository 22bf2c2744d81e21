// PCM positions and data: the hardware-pointer update with its period,
// wrap and xrun handling, silence filling, the default driver requests and
// the read and write loops.
#include <sound/pcm.h>
#include <sound/timer.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/jiffies.h>
#include <drelm/math64.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

void xrun(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->tstamp_mode == SNDRV_PCM_TSTAMP_ENABLE)
        snd_pcm_gettime(runtime, (timespec*)&runtime->status->tstamp);
    snd_pcm_stop(substream, SNDRV_PCM_STATE_XRUN);
}

void set_ts(snd_ts* dst, const timespec& src)
{
    dst->tv_sec = src.tv_sec;
    dst->tv_nsec = src.tv_nsec;
}

int snd_pcm_update_hw_ptr0(snd_pcm_substream* substream, bool in_interrupt)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_uframes_t old_hw_ptr = runtime->status->hw_ptr;
    snd_pcm_uframes_t pos = substream->ops->pointer(substream);
    unsigned long curr_jiffies = jiffies;
    timespec curr_tstamp = {0, 0}, audio_tstamp = {0, 0};
    bool crossed_boundary = false;
    if (runtime->tstamp_mode == SNDRV_PCM_TSTAMP_ENABLE) {
        snd_pcm_gettime(runtime, &curr_tstamp);
        if ((runtime->hw.info & SNDRV_PCM_INFO_HAS_WALL_CLOCK) && substream->ops->wall_clock)
            substream->ops->wall_clock(substream, &audio_tstamp);
    }
    if (pos == SNDRV_PCM_POS_XRUN) {
        xrun(substream);
        return -EPIPE;
    }
    if (pos >= runtime->buffer_size)
        pos = 0;
    pos -= pos % runtime->min_align;
    snd_pcm_uframes_t hw_base = runtime->hw_ptr_base;
    snd_pcm_uframes_t new_hw_ptr = hw_base + pos;
    snd_pcm_sframes_t delta;
    auto advance_base = [&]() {
        hw_base += runtime->buffer_size;
        if (hw_base >= runtime->boundary) {
            hw_base = 0;
            crossed_boundary = true;
        }
        new_hw_ptr = hw_base + pos;
    };
    if (in_interrupt) {
        // A whole buffer may have passed since the last period when the
        // position is below the expected next period boundary.
        delta = runtime->hw_ptr_interrupt + runtime->period_size;
        if ((snd_pcm_uframes_t)delta > new_hw_ptr) {
            unsigned long hdelta = curr_jiffies - runtime->hw_ptr_jiffies;
            if (hdelta > runtime->hw_ptr_buffer_jiffies / 2) {
                advance_base();
                goto __delta;
            }
        }
    }
    if (new_hw_ptr < old_hw_ptr)
        advance_base();
__delta:
    delta = new_hw_ptr - old_hw_ptr;
    if (delta < 0)
        delta += runtime->boundary;
    if (runtime->no_period_wakeup) {
        unsigned long jdelta = curr_jiffies - runtime->hw_ptr_jiffies;
        if (jdelta >= runtime->hw_ptr_buffer_jiffies / 2 && runtime->rate) {
            long hdelta = jdelta - (long)((u64)delta * HZ / runtime->rate);
            while (hdelta > (long)(runtime->hw_ptr_buffer_jiffies / 2 + 1)) {
                advance_base();
                hdelta -= runtime->hw_ptr_buffer_jiffies;
            }
        }
        goto no_delta_check;
    }
    if ((snd_pcm_uframes_t)delta >= runtime->buffer_size + runtime->period_size)
        return 0;
no_delta_check:
    if (runtime->status->hw_ptr == new_hw_ptr)
        return 0;
    if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK && runtime->silence_size > 0)
        snd_pcm_playback_silence(substream, new_hw_ptr);
    if (in_interrupt) {
        snd_pcm_sframes_t d = new_hw_ptr - runtime->hw_ptr_interrupt;
        if (d < 0)
            d += runtime->boundary;
        d -= (snd_pcm_uframes_t)d % runtime->period_size;
        runtime->hw_ptr_interrupt += d;
        if (runtime->hw_ptr_interrupt >= runtime->boundary)
            runtime->hw_ptr_interrupt -= runtime->boundary;
    }
    runtime->hw_ptr_base = hw_base;
    runtime->status->hw_ptr = new_hw_ptr;
    runtime->hw_ptr_jiffies = curr_jiffies;
    if (crossed_boundary)
        runtime->hw_ptr_wrap += runtime->boundary;
    if (runtime->tstamp_mode == SNDRV_PCM_TSTAMP_ENABLE) {
        set_ts(&runtime->status->tstamp, curr_tstamp);
        if (!(runtime->hw.info & SNDRV_PCM_INFO_HAS_WALL_CLOCK)) {
            u64 frames = runtime->hw_ptr_wrap + runtime->status->hw_ptr;
            if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK)
                frames -= runtime->delay;
            else
                frames += runtime->delay;
            u64 ns = runtime->rate ? div_u64(frames * 1000000000ULL, runtime->rate) : 0;
            u32 rem;
            audio_tstamp.tv_sec = div_u64_rem(ns, 1000000000, &rem);
            audio_tstamp.tv_nsec = rem;
        }
        set_ts(&runtime->status->audio_tstamp, audio_tstamp);
    }
    return snd_pcm_update_state(substream, runtime);
}

// ---- Transfers ----

typedef int (*transfer_f)(snd_pcm_substream* substream, unsigned int hwoff, unsigned long data, unsigned int off,
                          snd_pcm_uframes_t size);

int wait_for_avail(snd_pcm_substream* substream, snd_pcm_uframes_t* availp)
{
    snd_pcm_runtime* runtime = substream->runtime;
    bool is_playback = substream->stream == SNDRV_PCM_STREAM_PLAYBACK;
    int err = 0;
    snd_pcm_uframes_t avail = 0;
    wait_queue wait;
    init_waitqueue_entry(&wait, current);
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&runtime->tsleep, &wait);
    long wait_time;
    if (runtime->no_period_wakeup)
        wait_time = MAX_SCHEDULE_TIMEOUT;
    else {
        wait_time = 10;
        if (runtime->rate) {
            long t = runtime->period_size * 2 / runtime->rate;
            wait_time = t > wait_time ? t : wait_time;
        }
        wait_time = msecs_to_jiffies(wait_time * 1000);
    }
    for (;;) {
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
        avail = is_playback ? snd_pcm_playback_avail(runtime) : snd_pcm_capture_avail(runtime);
        if (avail >= runtime->transfer_wake)
            break;
        snd_pcm_stream_unlock_irq(substream);
        long tout = schedule_timeout(wait_time);
        snd_pcm_stream_lock_irq(substream);
        set_current_state(TASK_INTERRUPTIBLE);
        switch (runtime->status->state) {
        case SNDRV_PCM_STATE_SUSPENDED: err = -ESTRPIPE; goto _endloop;
        case SNDRV_PCM_STATE_XRUN: err = -EPIPE; goto _endloop;
        case SNDRV_PCM_STATE_DRAINING:
            if (is_playback)
                err = -EPIPE;
            else
                avail = 0;
            goto _endloop;
        case SNDRV_PCM_STATE_OPEN:
        case SNDRV_PCM_STATE_SETUP:
        case SNDRV_PCM_STATE_DISCONNECTED: err = -EBADFD; goto _endloop;
        }
        if (!tout) {
            err = -EIO;
            break;
        }
        wait_time = tout;
    }
_endloop:
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&runtime->tsleep, &wait);
    *availp = avail;
    return err;
}

int snd_pcm_lib_write_transfer(snd_pcm_substream* substream, unsigned int hwoff, unsigned long data,
                               unsigned int off, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* runtime = substream->runtime;
    char* buf = (char*)data + frames_to_bytes(runtime, off);
    if (substream->ops->copy) {
        int err = substream->ops->copy(substream, -1, hwoff, buf, frames);
        return err < 0 ? err : 0;
    }
    char* hwbuf = (char*)runtime->dma_area + frames_to_bytes(runtime, hwoff);
    if (copy_from_user(hwbuf, buf, frames_to_bytes(runtime, frames)))
        return -EFAULT;
    return 0;
}

int snd_pcm_lib_writev_transfer(snd_pcm_substream* substream, unsigned int hwoff, unsigned long data,
                                unsigned int off, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* runtime = substream->runtime;
    void** bufs = (void**)data;
    int channels = runtime->channels;
    if (substream->ops->copy) {
        for (int c = 0; c < channels; ++c, ++bufs) {
            int err;
            if (*bufs == nullptr) {
                if (!substream->ops->silence)
                    return -EINVAL;
                err = substream->ops->silence(substream, c, hwoff, frames);
            } else {
                char* buf = (char*)*bufs + samples_to_bytes(runtime, off);
                err = substream->ops->copy(substream, c, hwoff, buf, frames);
            }
            if (err < 0)
                return err;
        }
        return 0;
    }
    snd_pcm_uframes_t dma_csize = runtime->dma_bytes / channels;
    for (int c = 0; c < channels; ++c, ++bufs) {
        char* hwbuf = (char*)runtime->dma_area + (c * dma_csize) + samples_to_bytes(runtime, hwoff);
        if (*bufs == nullptr) {
            snd_pcm_format_set_silence(runtime->format, hwbuf, frames);
        } else {
            char* buf = (char*)*bufs + samples_to_bytes(runtime, off);
            if (copy_from_user(hwbuf, buf, samples_to_bytes(runtime, frames)))
                return -EFAULT;
        }
    }
    return 0;
}

int snd_pcm_lib_read_transfer(snd_pcm_substream* substream, unsigned int hwoff, unsigned long data,
                              unsigned int off, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* runtime = substream->runtime;
    char* buf = (char*)data + frames_to_bytes(runtime, off);
    if (substream->ops->copy) {
        int err = substream->ops->copy(substream, -1, hwoff, buf, frames);
        return err < 0 ? err : 0;
    }
    char* hwbuf = (char*)runtime->dma_area + frames_to_bytes(runtime, hwoff);
    if (copy_to_user(buf, hwbuf, frames_to_bytes(runtime, frames)))
        return -EFAULT;
    return 0;
}

int snd_pcm_lib_readv_transfer(snd_pcm_substream* substream, unsigned int hwoff, unsigned long data,
                               unsigned int off, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* runtime = substream->runtime;
    void** bufs = (void**)data;
    int channels = runtime->channels;
    if (substream->ops->copy) {
        for (int c = 0; c < channels; ++c, ++bufs) {
            if (*bufs == nullptr)
                continue;
            char* buf = (char*)*bufs + samples_to_bytes(runtime, off);
            int err = substream->ops->copy(substream, c, hwoff, buf, frames);
            if (err < 0)
                return err;
        }
        return 0;
    }
    snd_pcm_uframes_t dma_csize = runtime->dma_bytes / channels;
    for (int c = 0; c < channels; ++c, ++bufs) {
        if (*bufs == nullptr)
            continue;
        char* hwbuf = (char*)runtime->dma_area + (c * dma_csize) + samples_to_bytes(runtime, hwoff);
        char* buf = (char*)*bufs + samples_to_bytes(runtime, off);
        if (copy_to_user(buf, hwbuf, samples_to_bytes(runtime, frames)))
            return -EFAULT;
    }
    return 0;
}

snd_pcm_sframes_t snd_pcm_lib_write1(snd_pcm_substream* substream, unsigned long data, snd_pcm_uframes_t size,
                                     bool nonblock, transfer_f transfer)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_uframes_t xfer = 0, offset = 0, avail;
    int err = 0;
    if (size == 0)
        return 0;
    snd_pcm_stream_lock_irq(substream);
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PAUSED: break;
    case SNDRV_PCM_STATE_XRUN: err = -EPIPE; goto _end_unlock;
    case SNDRV_PCM_STATE_SUSPENDED: err = -ESTRPIPE; goto _end_unlock;
    default: err = -EBADFD; goto _end_unlock;
    }
    runtime->transfer_wake = runtime->control->avail_min ? runtime->control->avail_min : 1;
    if (runtime->status->state == SNDRV_PCM_STATE_RUNNING)
        snd_pcm_update_hw_ptr(substream);
    avail = snd_pcm_playback_avail(runtime);
    while (size > 0) {
        if (!avail) {
            if (nonblock) {
                err = -EAGAIN;
                goto _end_unlock;
            }
            snd_pcm_uframes_t am = runtime->control->avail_min ? runtime->control->avail_min : 1;
            runtime->transfer_wake = size < am ? size : am;
            err = wait_for_avail(substream, &avail);
            if (err < 0)
                goto _end_unlock;
        }
        snd_pcm_uframes_t frames = size > avail ? avail : size;
        snd_pcm_uframes_t cont = runtime->buffer_size - runtime->control->appl_ptr % runtime->buffer_size;
        if (frames > cont)
            frames = cont;
        if (!frames) {
            err = -EINVAL;
            goto _end_unlock;
        }
        snd_pcm_uframes_t appl_ptr = runtime->control->appl_ptr;
        snd_pcm_uframes_t appl_ofs = appl_ptr % runtime->buffer_size;
        snd_pcm_stream_unlock_irq(substream);
        err = transfer(substream, appl_ofs, data, offset, frames);
        snd_pcm_stream_lock_irq(substream);
        if (err < 0)
            goto _end_unlock;
        switch (runtime->status->state) {
        case SNDRV_PCM_STATE_XRUN: err = -EPIPE; goto _end_unlock;
        case SNDRV_PCM_STATE_SUSPENDED: err = -ESTRPIPE; goto _end_unlock;
        default: break;
        }
        appl_ptr += frames;
        if (appl_ptr >= runtime->boundary)
            appl_ptr -= runtime->boundary;
        runtime->control->appl_ptr = appl_ptr;
        if (substream->ops->ack)
            substream->ops->ack(substream);
        offset += frames;
        size -= frames;
        xfer += frames;
        avail -= frames;
        if (runtime->status->state == SNDRV_PCM_STATE_PREPARED &&
            snd_pcm_playback_hw_avail(runtime) >= (snd_pcm_sframes_t)runtime->start_threshold) {
            err = snd_pcm_start(substream);
            if (err < 0)
                goto _end_unlock;
        }
    }
_end_unlock:
    runtime->transfer_wake = 0;
    if (xfer > 0 && err >= 0)
        snd_pcm_update_state(substream, runtime);
    snd_pcm_stream_unlock_irq(substream);
    return xfer > 0 ? (snd_pcm_sframes_t)xfer : err;
}

snd_pcm_sframes_t snd_pcm_lib_read1(snd_pcm_substream* substream, unsigned long data, snd_pcm_uframes_t size,
                                    bool nonblock, transfer_f transfer)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_uframes_t xfer = 0, offset = 0, avail;
    int err = 0;
    if (size == 0)
        return 0;
    snd_pcm_stream_lock_irq(substream);
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_PREPARED:
        if (size >= runtime->start_threshold) {
            err = snd_pcm_start(substream);
            if (err < 0)
                goto _end_unlock;
        }
        break;
    case SNDRV_PCM_STATE_DRAINING:
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PAUSED: break;
    case SNDRV_PCM_STATE_XRUN: err = -EPIPE; goto _end_unlock;
    case SNDRV_PCM_STATE_SUSPENDED: err = -ESTRPIPE; goto _end_unlock;
    default: err = -EBADFD; goto _end_unlock;
    }
    runtime->transfer_wake = runtime->control->avail_min ? runtime->control->avail_min : 1;
    if (runtime->status->state == SNDRV_PCM_STATE_RUNNING)
        snd_pcm_update_hw_ptr(substream);
    avail = snd_pcm_capture_avail(runtime);
    while (size > 0) {
        if (!avail) {
            if (runtime->status->state == SNDRV_PCM_STATE_DRAINING) {
                snd_pcm_stop(substream, SNDRV_PCM_STATE_SETUP);
                goto _end_unlock;
            }
            if (nonblock) {
                err = -EAGAIN;
                goto _end_unlock;
            }
            snd_pcm_uframes_t am = runtime->control->avail_min ? runtime->control->avail_min : 1;
            runtime->transfer_wake = size < am ? size : am;
            err = wait_for_avail(substream, &avail);
            if (err < 0)
                goto _end_unlock;
            if (!avail)
                continue;
        }
        snd_pcm_uframes_t frames = size > avail ? avail : size;
        snd_pcm_uframes_t cont = runtime->buffer_size - runtime->control->appl_ptr % runtime->buffer_size;
        if (frames > cont)
            frames = cont;
        if (!frames) {
            err = -EINVAL;
            goto _end_unlock;
        }
        snd_pcm_uframes_t appl_ptr = runtime->control->appl_ptr;
        snd_pcm_uframes_t appl_ofs = appl_ptr % runtime->buffer_size;
        snd_pcm_stream_unlock_irq(substream);
        err = transfer(substream, appl_ofs, data, offset, frames);
        snd_pcm_stream_lock_irq(substream);
        if (err < 0)
            goto _end_unlock;
        switch (runtime->status->state) {
        case SNDRV_PCM_STATE_XRUN: err = -EPIPE; goto _end_unlock;
        case SNDRV_PCM_STATE_SUSPENDED: err = -ESTRPIPE; goto _end_unlock;
        default: break;
        }
        appl_ptr += frames;
        if (appl_ptr >= runtime->boundary)
            appl_ptr -= runtime->boundary;
        runtime->control->appl_ptr = appl_ptr;
        if (substream->ops->ack)
            substream->ops->ack(substream);
        offset += frames;
        size -= frames;
        xfer += frames;
        avail -= frames;
    }
_end_unlock:
    runtime->transfer_wake = 0;
    if (xfer > 0 && err >= 0)
        snd_pcm_update_state(substream, runtime);
    snd_pcm_stream_unlock_irq(substream);
    return xfer > 0 ? (snd_pcm_sframes_t)xfer : err;
}

bool nonblocking(snd_pcm_substream* substream) { return substream->f_flags & O_NONBLOCK; }

}  // namespace

extern "C" {

int snd_pcm_update_state(snd_pcm_substream* substream, snd_pcm_runtime* runtime)
{
    snd_pcm_uframes_t avail = snd_pcm_avail(substream);
    if (avail > runtime->avail_max)
        runtime->avail_max = avail;
    if (runtime->status->state == SNDRV_PCM_STATE_DRAINING) {
        if (avail >= runtime->buffer_size) {
            snd_pcm_drain_done(substream);
            return -EPIPE;
        }
    } else if (avail >= runtime->stop_threshold) {
        xrun(substream);
        return -EPIPE;
    }
    if (runtime->transfer_wake) {
        if (avail >= runtime->transfer_wake)
            wake_up(&runtime->tsleep);
    } else if (avail >= runtime->control->avail_min) {
        wake_up(&runtime->sleep);
    }
    return 0;
}

int snd_pcm_update_hw_ptr(snd_pcm_substream* substream) { return snd_pcm_update_hw_ptr0(substream, false); }

void snd_pcm_period_elapsed(snd_pcm_substream* substream)
{
    if (!substream || !substream->runtime)
        return;
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->transfer_ack_begin)
        runtime->transfer_ack_begin(substream);
    unsigned long flags = _snd_pcm_stream_lock_irqsave(substream);
    if (snd_pcm_running(substream) && snd_pcm_update_hw_ptr0(substream, true) == 0 && substream->timer_running)
        snd_timer_interrupt(substream->timer, 1);
    snd_pcm_stream_unlock_irqrestore(substream, flags);
    if (runtime->transfer_ack_end)
        runtime->transfer_ack_end(substream);
    kill_fasync(&runtime->fasync, SIGIO, POLL_IN);
}

void snd_pcm_playback_silence(snd_pcm_substream* substream, snd_pcm_uframes_t new_hw_ptr)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_uframes_t frames, ofs, transfer;
    if (runtime->silence_size < runtime->boundary) {
        snd_pcm_sframes_t noise_dist, n;
        if (runtime->silence_start != runtime->control->appl_ptr) {
            n = runtime->control->appl_ptr - runtime->silence_start;
            if (n < 0)
                n += runtime->boundary;
            if ((snd_pcm_uframes_t)n < runtime->silence_filled)
                runtime->silence_filled -= n;
            else
                runtime->silence_filled = 0;
            runtime->silence_start = runtime->control->appl_ptr;
        }
        if (runtime->silence_filled >= runtime->buffer_size)
            return;
        noise_dist = snd_pcm_playback_hw_avail(runtime) + runtime->silence_filled;
        if (noise_dist >= (snd_pcm_sframes_t)runtime->silence_threshold)
            return;
        frames = runtime->silence_threshold - noise_dist;
        if (frames > runtime->silence_size)
            frames = runtime->silence_size;
    } else {
        if (new_hw_ptr == SNDRV_PCM_SILENCE_INITIAL) {
            snd_pcm_sframes_t avail = snd_pcm_playback_hw_avail(runtime);
            runtime->silence_filled =
                (snd_pcm_uframes_t)avail < runtime->buffer_size ? (snd_pcm_uframes_t)avail : runtime->buffer_size;
            runtime->silence_start = (runtime->status->hw_ptr + runtime->silence_filled) % runtime->boundary;
        } else {
            ofs = runtime->status->hw_ptr;
            frames = new_hw_ptr - ofs;
            if ((snd_pcm_sframes_t)frames < 0)
                frames += runtime->boundary;
            runtime->silence_filled -= frames;
            if ((snd_pcm_sframes_t)runtime->silence_filled < 0) {
                runtime->silence_filled = 0;
                runtime->silence_start = new_hw_ptr;
            } else {
                runtime->silence_start = ofs;
            }
        }
        frames = runtime->buffer_size - runtime->silence_filled;
    }
    if (frames == 0)
        return;
    ofs = runtime->silence_start % runtime->buffer_size;
    while (frames > 0) {
        transfer = ofs + frames > runtime->buffer_size ? runtime->buffer_size - ofs : frames;
        if (runtime->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED ||
            runtime->access == SNDRV_PCM_ACCESS_MMAP_INTERLEAVED) {
            if (substream->ops->silence) {
                substream->ops->silence(substream, -1, ofs, transfer);
            } else {
                char* hwbuf = (char*)runtime->dma_area + frames_to_bytes(runtime, ofs);
                snd_pcm_format_set_silence(runtime->format, hwbuf, transfer * runtime->channels);
            }
        } else {
            unsigned int channels = runtime->channels;
            for (unsigned int c = 0; c < channels; ++c) {
                if (substream->ops->silence) {
                    substream->ops->silence(substream, c, ofs, transfer);
                } else {
                    char* hwbuf = (char*)runtime->dma_area + c * (runtime->dma_bytes / channels) +
                                  samples_to_bytes(runtime, ofs);
                    snd_pcm_format_set_silence(runtime->format, hwbuf, transfer);
                }
            }
        }
        runtime->silence_filled += transfer;
        frames -= transfer;
        ofs = 0;
    }
}

int snd_pcm_lib_ioctl(snd_pcm_substream* substream, unsigned int cmd, void* arg)
{
    switch (cmd) {
    case SNDRV_PCM_IOCTL1_INFO: return 0;
    case SNDRV_PCM_IOCTL1_RESET: {
        snd_pcm_runtime* runtime = substream->runtime;
        unsigned long flags = _snd_pcm_stream_lock_irqsave(substream);
        if (snd_pcm_running(substream) && snd_pcm_update_hw_ptr(substream) >= 0)
            runtime->status->hw_ptr %= runtime->buffer_size;
        else {
            runtime->status->hw_ptr = 0;
            runtime->hw_ptr_wrap = 0;
        }
        snd_pcm_stream_unlock_irqrestore(substream, flags);
        return 0;
    }
    case SNDRV_PCM_IOCTL1_CHANNEL_INFO: {
        snd_pcm_channel_info* info = (snd_pcm_channel_info*)arg;
        snd_pcm_runtime* runtime = substream->runtime;
        if (!(runtime->info & SNDRV_PCM_INFO_MMAP)) {
            info->offset = -1;
            return 0;
        }
        int width = snd_pcm_format_physical_width(runtime->format);
        if (width < 0)
            return width;
        info->offset = 0;
        switch (runtime->access) {
        case SNDRV_PCM_ACCESS_MMAP_INTERLEAVED:
        case SNDRV_PCM_ACCESS_RW_INTERLEAVED:
            info->first = info->channel * width;
            info->step = runtime->channels * width;
            break;
        case SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED:
        case SNDRV_PCM_ACCESS_RW_NONINTERLEAVED: {
            size_t size = runtime->dma_bytes / runtime->channels;
            info->first = info->channel * size * 8;
            info->step = width;
            break;
        }
        default: break;
        }
        return 0;
    }
    case SNDRV_PCM_IOCTL1_FIFO_SIZE: {
        struct snd_pcm_hw_params* params = (struct snd_pcm_hw_params*)arg;
        snd_pcm_runtime* runtime = substream->runtime;
        params->fifo_size = runtime->hw.fifo_size;
        if (!(runtime->hw.info & SNDRV_PCM_INFO_FIFO_IN_FRAMES)) {
            const snd_mask* m = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
            int format = 0;
            for (int i = 0; i < 64; i++)
                if (m->bits[i >> 5] & (1u << (i & 31))) {
                    format = i;
                    break;
                }
            int frame_size = snd_pcm_format_physical_width(format);
            unsigned int channels = hw_param_interval(params, SNDRV_PCM_HW_PARAM_CHANNELS)->min;
            // Records without a width or without channels keep the size in bytes.
            if (frame_size > 0 && channels > 0)
                params->fifo_size /= (unsigned)frame_size * channels;
        }
        return 0;
    }
    }
    return -ENXIO;
}

snd_pcm_sframes_t snd_pcm_lib_write(snd_pcm_substream* substream, const void* buf, snd_pcm_uframes_t size)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (runtime->access != SNDRV_PCM_ACCESS_RW_INTERLEAVED && runtime->channels > 1)
        return -EINVAL;
    return snd_pcm_lib_write1(substream, (unsigned long)buf, size, nonblocking(substream),
                              snd_pcm_lib_write_transfer);
}

snd_pcm_sframes_t snd_pcm_lib_writev(snd_pcm_substream* substream, void** bufs, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (runtime->access != SNDRV_PCM_ACCESS_RW_NONINTERLEAVED)
        return -EINVAL;
    return snd_pcm_lib_write1(substream, (unsigned long)bufs, frames, nonblocking(substream),
                              snd_pcm_lib_writev_transfer);
}

snd_pcm_sframes_t snd_pcm_lib_read(snd_pcm_substream* substream, void* buf, snd_pcm_uframes_t size)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (runtime->access != SNDRV_PCM_ACCESS_RW_INTERLEAVED)
        return -EINVAL;
    return snd_pcm_lib_read1(substream, (unsigned long)buf, size, nonblocking(substream),
                             snd_pcm_lib_read_transfer);
}

snd_pcm_sframes_t snd_pcm_lib_readv(snd_pcm_substream* substream, void** bufs, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (runtime->access != SNDRV_PCM_ACCESS_RW_NONINTERLEAVED)
        return -EINVAL;
    return snd_pcm_lib_read1(substream, (unsigned long)bufs, frames, nonblocking(substream),
                             snd_pcm_lib_readv_transfer);
}

}  // extern "C"
