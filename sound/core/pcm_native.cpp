// The PCM nodes ("pcmC%iD%ip" and "pcmC%iD%ic"): open with the wait for a
// free substream, the 'A' requests, read and write, poll, asynchronous
// notification and the mapping of the sample buffer.
#include <sound/pcm.h>
#include <drelm/aio.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/poll.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/uio.h>
#include <asm/page.h>

namespace {

int snd_pcm_status_user(snd_pcm_substream* substream, struct snd_pcm_status* _status)
{
    struct snd_pcm_status status;
    memset(&status, 0, sizeof(status));
    int res = snd_pcm_status(substream, &status);
    if (res < 0)
        return res;
    if (copy_to_user(_status, &status, sizeof(status)))
        return -EFAULT;
    return 0;
}

int snd_pcm_hwsync_locked(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_DRAINING:
        if (substream->stream == SNDRV_PCM_STREAM_CAPTURE)
            return -EBADFD;
        [[fallthrough]];
    case SNDRV_PCM_STATE_RUNNING: return snd_pcm_update_hw_ptr(substream);
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_SUSPENDED: return 0;
    case SNDRV_PCM_STATE_XRUN: return -EPIPE;
    default: return -EBADFD;
    }
}

int snd_pcm_hwsync(snd_pcm_substream* substream)
{
    snd_pcm_stream_lock_irq(substream);
    int err = snd_pcm_hwsync_locked(substream);
    snd_pcm_stream_unlock_irq(substream);
    return err;
}

int snd_pcm_delay(snd_pcm_substream* substream, snd_pcm_sframes_t* res)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_stream_lock_irq(substream);
    int err = snd_pcm_hwsync_locked(substream);
    if (!err) {
        snd_pcm_sframes_t n = substream->stream == SNDRV_PCM_STREAM_PLAYBACK ? snd_pcm_playback_hw_avail(runtime)
                                                                            : snd_pcm_capture_avail(runtime);
        *res = n + runtime->delay;
    }
    snd_pcm_stream_unlock_irq(substream);
    return err;
}

int snd_pcm_sync_ptr(snd_pcm_substream* substream, struct snd_pcm_sync_ptr* _sync_ptr)
{
    snd_pcm_runtime* runtime = substream->runtime;
    struct snd_pcm_sync_ptr sync_ptr;
    memset(&sync_ptr, 0, sizeof(sync_ptr));
    if (get_user(sync_ptr.flags, &_sync_ptr->flags))
        return -EFAULT;
    if (copy_from_user(&sync_ptr.c.control, &_sync_ptr->c.control, sizeof(snd_pcm_mmap_control)))
        return -EFAULT;
    if (sync_ptr.flags & SNDRV_PCM_SYNC_PTR_HWSYNC) {
        int err = snd_pcm_hwsync(substream);
        if (err < 0)
            return err;
    }
    snd_pcm_stream_lock_irq(substream);
    snd_pcm_mmap_status* status = runtime->status;
    snd_pcm_mmap_control* control = runtime->control;
    if (!(sync_ptr.flags & SNDRV_PCM_SYNC_PTR_APPL))
        control->appl_ptr = sync_ptr.c.control.appl_ptr;
    else
        sync_ptr.c.control.appl_ptr = control->appl_ptr;
    if (!(sync_ptr.flags & SNDRV_PCM_SYNC_PTR_AVAIL_MIN))
        control->avail_min = sync_ptr.c.control.avail_min;
    else
        sync_ptr.c.control.avail_min = control->avail_min;
    sync_ptr.s.status.state = status->state;
    sync_ptr.s.status.hw_ptr = status->hw_ptr;
    sync_ptr.s.status.tstamp = status->tstamp;
    sync_ptr.s.status.suspended_state = status->suspended_state;
    snd_pcm_stream_unlock_irq(substream);
    if (copy_to_user(_sync_ptr, &sync_ptr, sizeof(sync_ptr)))
        return -EFAULT;
    return 0;
}

int snd_pcm_channel_info_user(snd_pcm_substream* substream, snd_pcm_channel_info* _info)
{
    snd_pcm_channel_info info;
    if (copy_from_user(&info, _info, sizeof(info)))
        return -EFAULT;
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    unsigned int channel = info.channel;
    if (channel >= runtime->channels)
        return -EINVAL;
    memset(&info, 0, sizeof(info));
    info.channel = channel;
    int res = substream->ops->ioctl(substream, SNDRV_PCM_IOCTL1_CHANNEL_INFO, &info);
    if (res < 0)
        return res;
    if (copy_to_user(_info, &info, sizeof(info)))
        return -EFAULT;
    return 0;
}

int snd_pcm_hw_params_user(snd_pcm_substream* substream, struct snd_pcm_hw_params* _params, bool apply)
{
    struct snd_pcm_hw_params* params = (struct snd_pcm_hw_params*)kmalloc(sizeof(*params), GFP_KERNEL);
    if (!params)
        return -ENOMEM;
    kmalloc_ptr<struct snd_pcm_hw_params> g(params);
    if (copy_from_user(params, _params, sizeof(*params)))
        return -EFAULT;
    int err = apply ? snd_pcm_hw_params(substream, params) : snd_pcm_hw_refine(substream, params);
    if (copy_to_user(_params, params, sizeof(*params)) && !err)
        err = -EFAULT;
    return err;
}

int snd_pcm_hw_params_old_user(snd_pcm_substream* substream, snd_pcm_hw_params_old* _oparams, bool apply)
{
    struct snd_pcm_hw_params* params = (struct snd_pcm_hw_params*)kmalloc(sizeof(*params), GFP_KERNEL);
    if (!params)
        return -ENOMEM;
    kmalloc_ptr<struct snd_pcm_hw_params> g(params);
    snd_pcm_hw_params_old* oparams = (snd_pcm_hw_params_old*)kmalloc(sizeof(*oparams), GFP_KERNEL);
    if (!oparams)
        return -ENOMEM;
    kmalloc_ptr<snd_pcm_hw_params_old> g2(oparams);
    if (copy_from_user(oparams, _oparams, sizeof(*oparams)))
        return -EFAULT;
    snd_pcm_hw_convert_from_old_params(params, oparams);
    int err = apply ? snd_pcm_hw_params(substream, params) : snd_pcm_hw_refine(substream, params);
    snd_pcm_hw_convert_to_old_params(oparams, params);
    if (copy_to_user(_oparams, oparams, sizeof(*oparams)) && !err)
        err = -EFAULT;
    return err;
}

int snd_pcm_sw_params_user(snd_pcm_substream* substream, struct snd_pcm_sw_params* _params)
{
    struct snd_pcm_sw_params params;
    if (copy_from_user(&params, _params, sizeof(params)))
        return -EFAULT;
    int err = snd_pcm_sw_params(substream, &params);
    if (copy_to_user(_params, &params, sizeof(params)))
        return -EFAULT;
    return err;
}

// Rewind and forward: which states go, and whether the pointer is updated
// first.
enum class move_rule { go, update_go, badfd, pipe, strpipe };

move_rule move_rule_for(snd_pcm_substream* substream, bool forward)
{
    switch (substream->runtime->status->state) {
    case SNDRV_PCM_STATE_PREPARED: return move_rule::go;
    case SNDRV_PCM_STATE_RUNNING: return move_rule::update_go;
    case SNDRV_PCM_STATE_DRAINING:
        return substream->stream == SNDRV_PCM_STREAM_PLAYBACK ? move_rule::update_go : move_rule::go;
    case SNDRV_PCM_STATE_PAUSED: return forward ? move_rule::go : move_rule::badfd;
    case SNDRV_PCM_STATE_XRUN: return move_rule::pipe;
    case SNDRV_PCM_STATE_SUSPENDED: return move_rule::strpipe;
    default: return move_rule::badfd;
    }
}

snd_pcm_sframes_t snd_pcm_move(snd_pcm_substream* substream, snd_pcm_uframes_t frames, bool forward)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (frames == 0)
        return 0;
    snd_pcm_sframes_t ret;
    snd_pcm_stream_lock_irq(substream);
    switch (move_rule_for(substream, forward)) {
    case move_rule::badfd: ret = -EBADFD; goto out;
    case move_rule::pipe: ret = -EPIPE; goto out;
    case move_rule::strpipe: ret = -ESTRPIPE; goto out;
    case move_rule::update_go:
        if (snd_pcm_update_hw_ptr(substream) < 0) {
            ret = -EPIPE;
            goto out;
        }
        break;
    case move_rule::go: break;
    }
    {
        snd_pcm_sframes_t limit;
        if (forward)
            limit = substream->stream == SNDRV_PCM_STREAM_PLAYBACK ? (snd_pcm_sframes_t)snd_pcm_playback_avail(runtime)
                                                                   : (snd_pcm_sframes_t)snd_pcm_capture_avail(runtime);
        else
            limit = substream->stream == SNDRV_PCM_STREAM_PLAYBACK ? snd_pcm_playback_hw_avail(runtime)
                                                                   : snd_pcm_capture_hw_avail(runtime);
        if (limit <= 0) {
            ret = 0;
            goto out;
        }
        if (frames > (snd_pcm_uframes_t)limit)
            frames = limit;
        snd_pcm_sframes_t appl_ptr = runtime->control->appl_ptr;
        if (forward) {
            appl_ptr += frames;
            if (appl_ptr >= (snd_pcm_sframes_t)runtime->boundary)
                appl_ptr -= runtime->boundary;
        } else {
            appl_ptr -= frames;
            if (appl_ptr < 0)
                appl_ptr += runtime->boundary;
        }
        runtime->control->appl_ptr = appl_ptr;
        ret = frames;
    }
out:
    snd_pcm_stream_unlock_irq(substream);
    return ret;
}

int snd_pcm_move_user(snd_pcm_substream* substream, snd_pcm_uframes_t* _frames, bool forward)
{
    u32 frames;
    if (get_user(frames, (u32*)_frames))
        return -EFAULT;
    if (put_user(0, _frames))
        return -EFAULT;
    snd_pcm_sframes_t result = snd_pcm_move(substream, frames, forward);
    int err = put_user(result, _frames);
    return result < 0 ? result : err;
}

int snd_pcm_xfer_user(snd_pcm_substream* substream, void* arg, bool write, bool noninterleaved)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (noninterleaved && runtime->channels > 128)
        return -EINVAL;
    snd_pcm_sframes_t result;
    if (put_user(0, &((snd_xferi*)arg)->result))
        return -EFAULT;
    if (!noninterleaved) {
        snd_xferi xferi;
        if (copy_from_user(&xferi, arg, sizeof(xferi)))
            return -EFAULT;
        result = write ? snd_pcm_lib_write(substream, xferi.buf, xferi.frames)
                       : snd_pcm_lib_read(substream, xferi.buf, xferi.frames);
    } else {
        snd_xfern xfern;
        if (copy_from_user(&xfern, arg, sizeof(xfern)))
            return -EFAULT;
        void** bufs = (void**)kmalloc(sizeof(void*) * runtime->channels, GFP_KERNEL);
        if (!bufs)
            return -ENOMEM;
        kmalloc_ptr<void*> g(bufs);
        if (copy_from_user(bufs, xfern.bufs, sizeof(void*) * runtime->channels))
            return -EFAULT;
        result = write ? snd_pcm_lib_writev(substream, bufs, xfern.frames)
                       : snd_pcm_lib_readv(substream, bufs, xfern.frames);
    }
    int err = put_user(result, &((snd_xferi*)arg)->result);
    return result < 0 ? result : err;
}

int snd_pcm_common_ioctl1(file* f, snd_pcm_substream* substream, unsigned int cmd, void* arg)
{
    switch (cmd) {
    case SNDRV_PCM_IOCTL_PVERSION: return put_user(SNDRV_PCM_VERSION, (int*)arg) ? -EFAULT : 0;
    case SNDRV_PCM_IOCTL_INFO: {
        struct snd_pcm_info* info = (struct snd_pcm_info*)kmalloc(sizeof(*info), GFP_KERNEL);
        if (!info)
            return -ENOMEM;
        kmalloc_ptr<struct snd_pcm_info> g(info);
        snd_pcm_info(substream, info);
        return copy_to_user(arg, info, sizeof(*info)) ? -EFAULT : 0;
    }
    case SNDRV_PCM_IOCTL_TSTAMP: return 0;
    case SNDRV_PCM_IOCTL_TTSTAMP: {
        unsigned int arg1;
        if (get_user(arg1, (unsigned int*)arg))
            return -EFAULT;
        if (arg1 > SNDRV_PCM_TSTAMP_TYPE_MONOTONIC)
            return -EINVAL;
        substream->runtime->tstamp_type = arg1;
        return 0;
    }
    case SNDRV_PCM_IOCTL_HW_REFINE: return snd_pcm_hw_params_user(substream, (struct snd_pcm_hw_params*)arg, false);
    case SNDRV_PCM_IOCTL_HW_PARAMS: return snd_pcm_hw_params_user(substream, (struct snd_pcm_hw_params*)arg, true);
    case SNDRV_PCM_IOCTL_HW_REFINE_OLD: return snd_pcm_hw_params_old_user(substream, (snd_pcm_hw_params_old*)arg, false);
    case SNDRV_PCM_IOCTL_HW_PARAMS_OLD: return snd_pcm_hw_params_old_user(substream, (snd_pcm_hw_params_old*)arg, true);
    case SNDRV_PCM_IOCTL_HW_FREE: return snd_pcm_hw_free(substream);
    case SNDRV_PCM_IOCTL_SW_PARAMS: return snd_pcm_sw_params_user(substream, (struct snd_pcm_sw_params*)arg);
    case SNDRV_PCM_IOCTL_STATUS: return snd_pcm_status_user(substream, (struct snd_pcm_status*)arg);
    case SNDRV_PCM_IOCTL_CHANNEL_INFO: return snd_pcm_channel_info_user(substream, (snd_pcm_channel_info*)arg);
    case SNDRV_PCM_IOCTL_PREPARE: return snd_pcm_prepare(substream, f);
    case SNDRV_PCM_IOCTL_RESET: return snd_pcm_reset(substream);
    case SNDRV_PCM_IOCTL_START: return snd_pcm_start_lock_irq(substream);
    case SNDRV_PCM_IOCTL_LINK: return snd_pcm_link(substream, (int)(unsigned long)arg);
    case SNDRV_PCM_IOCTL_UNLINK: return snd_pcm_unlink(substream);
    case SNDRV_PCM_IOCTL_RESUME: return -ENOSYS;
    case SNDRV_PCM_IOCTL_XRUN: return snd_pcm_xrun(substream);
    case SNDRV_PCM_IOCTL_HWSYNC: return snd_pcm_hwsync(substream);
    case SNDRV_PCM_IOCTL_DELAY: {
        snd_pcm_sframes_t delay;
        int err = snd_pcm_delay(substream, &delay);
        if (err)
            return err;
        return put_user(delay, (snd_pcm_sframes_t*)arg) ? -EFAULT : 0;
    }
    case SNDRV_PCM_IOCTL_SYNC_PTR: return snd_pcm_sync_ptr(substream, (struct snd_pcm_sync_ptr*)arg);
    case SNDRV_PCM_IOCTL_DRAIN: return snd_pcm_drain(substream, f);
    case SNDRV_PCM_IOCTL_DROP: return snd_pcm_drop(substream);
    case SNDRV_PCM_IOCTL_PAUSE: return snd_pcm_pause(substream, (int)(unsigned long)arg);
    }
    return -ENOTTY;
}

int snd_pcm_dir_ioctl1(file* f, snd_pcm_substream* substream, unsigned int cmd, void* arg)
{
    bool playback = substream->stream == SNDRV_PCM_STREAM_PLAYBACK;
    switch (cmd) {
    case SNDRV_PCM_IOCTL_WRITEI_FRAMES:
        if (playback)
            return snd_pcm_xfer_user(substream, arg, true, false);
        break;
    case SNDRV_PCM_IOCTL_WRITEN_FRAMES:
        if (playback)
            return snd_pcm_xfer_user(substream, arg, true, true);
        break;
    case SNDRV_PCM_IOCTL_READI_FRAMES:
        if (!playback)
            return snd_pcm_xfer_user(substream, arg, false, false);
        break;
    case SNDRV_PCM_IOCTL_READN_FRAMES:
        if (!playback)
            return snd_pcm_xfer_user(substream, arg, false, true);
        break;
    case SNDRV_PCM_IOCTL_REWIND: return snd_pcm_move_user(substream, (snd_pcm_uframes_t*)arg, false);
    case SNDRV_PCM_IOCTL_FORWARD: return snd_pcm_move_user(substream, (snd_pcm_uframes_t*)arg, true);
    default: return snd_pcm_common_ioctl1(f, substream, cmd, arg);
    }
    return -ENOTTY;
}

long snd_pcm_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
    if (((cmd >> 8) & 0xff) != 'A')
        return -ENOTTY;
    return snd_pcm_dir_ioctl1(f, pcm_file->substream, cmd, (void*)arg);
}

ssize_t snd_pcm_read(file* f, char* buf, size_t count, loff_t*)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
    snd_pcm_substream* substream = pcm_file->substream;
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (count % runtime->byte_align)
        return -EINVAL;
    snd_pcm_sframes_t result = snd_pcm_lib_read(substream, buf, bytes_to_frames(runtime, count));
    if (result > 0)
        result = frames_to_bytes(runtime, result);
    return result;
}

ssize_t snd_pcm_write(file* f, const char* buf, size_t count, loff_t*)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
    snd_pcm_substream* substream = pcm_file->substream;
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (count % runtime->byte_align)
        return -EINVAL;
    snd_pcm_sframes_t result = snd_pcm_lib_write(substream, buf, bytes_to_frames(runtime, count));
    if (result > 0)
        result = frames_to_bytes(runtime, result);
    return result;
}

// Vectored transfers: one segment per channel, all of the first one's length,
// moved as a non-interleaved transfer.
ssize_t snd_pcm_aio_rw(kiocb* iocb, const iovec* iov, unsigned long nr_segs, bool write)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)iocb->ki_filp->f_private;
    snd_pcm_substream* substream = pcm_file->substream;
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (nr_segs > (write ? 128u : 1024u) || nr_segs != runtime->channels)
        return -EINVAL;
    if (iov->iov_len % runtime->byte_align)
        return -EINVAL;
    snd_pcm_uframes_t frames = iov->iov_len * 8 / runtime->sample_bits;
    void** bufs = (void**)kmalloc(sizeof(void*) * nr_segs, GFP_KERNEL);
    if (!bufs)
        return -ENOMEM;
    for (unsigned long i = 0; i < nr_segs; ++i)
        bufs[i] = iov[i].iov_base;
    snd_pcm_sframes_t result =
        write ? snd_pcm_lib_writev(substream, bufs, frames) : snd_pcm_lib_readv(substream, bufs, frames);
    kfree(bufs);
    if (result > 0)
        result = frames_to_bytes(runtime, result);
    return result;
}

ssize_t snd_pcm_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t)
{
    return snd_pcm_aio_rw(iocb, iov, nr_segs, true);
}

ssize_t snd_pcm_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t)
{
    return snd_pcm_aio_rw(iocb, iov, nr_segs, false);
}

unsigned int snd_pcm_poll(file* f, poll_table* wait)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
    snd_pcm_substream* substream = pcm_file->substream;
    snd_pcm_runtime* runtime = substream->runtime;
    bool playback = substream->stream == SNDRV_PCM_STREAM_PLAYBACK;
    poll_wait(f, &runtime->sleep, wait);
    snd_pcm_stream_lock_irq(substream);
    snd_pcm_uframes_t avail = snd_pcm_avail(substream);
    unsigned int ready = playback ? (POLLOUT | POLLWRNORM) : (POLLIN | POLLRDNORM);
    unsigned int mask;
    switch (runtime->status->state) {
    case SNDRV_PCM_STATE_RUNNING:
    case SNDRV_PCM_STATE_PREPARED:
    case SNDRV_PCM_STATE_PAUSED: mask = avail >= runtime->control->avail_min ? ready : 0; break;
    case SNDRV_PCM_STATE_DRAINING:
        if (playback)
            mask = 0;
        else
            mask = avail > 0 ? ready : (ready | POLLERR);
        break;
    default: mask = ready | POLLERR; break;
    }
    snd_pcm_stream_unlock_irq(substream);
    return mask;
}

// ---- Mapping ----

void snd_pcm_mmap_data_open(vm_area_struct* area)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)area->private_data;
    atomic_inc(&substream->mmap_count);
}

void snd_pcm_mmap_data_close(vm_area_struct* area)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)area->private_data;
    atomic_dec(&substream->mmap_count);
}

int snd_pcm_mmap_data_fault(vm_area_struct* area, vm_fault* vmf)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)area->private_data;
    if (!substream || !substream->runtime)
        return FAULT_RES_SIGBUS;
    snd_pcm_runtime* runtime = substream->runtime;
    unsigned long offset = vmf->pgoff << PAGE_SHIFT;
    unsigned long dma_bytes = PAGE_ALIGN(runtime->dma_bytes);
    // A failed setup of the OSS emulation may have taken the buffer away
    // under the mapping: then there is no page to give (and B - 4096 must
    // not wrap round).
    if (!runtime->dma_area || offset >= dma_bytes)
        return FAULT_RES_SIGBUS;
    page* pg;
    if (substream->ops->page) {
        pg = substream->ops->page(substream, offset);
    } else {
        unsigned long vaddr = (unsigned long)runtime->dma_area + offset;
        // Coherent device buffers are used through their uncached twin.
        if (runtime->dma_buffer_p && runtime->dma_buffer_p->dev.type == SNDRV_DMA_TYPE_DEV)
            vaddr = cached_twin(vaddr);
        pg = virt_to_page(vaddr);
    }
    if (!pg)
        return FAULT_RES_SIGBUS;
    get_page(pg);
    vmf->page = pg;
    return 0;
}

const vm_operations_struct snd_pcm_vm_ops_data = {
    .open = snd_pcm_mmap_data_open,
    .close = snd_pcm_mmap_data_close,
};

const vm_operations_struct snd_pcm_vm_ops_data_fault = {
    .open = snd_pcm_mmap_data_open,
    .close = snd_pcm_mmap_data_close,
    .fault = snd_pcm_mmap_data_fault,
};

int snd_pcm_mmap(file* f, vm_area_struct* area)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
    snd_pcm_substream* substream = pcm_file->substream;
    unsigned long offset = (u32)(area->pgoff << PAGE_SHIFT);
    if (offset == SNDRV_PCM_MMAP_OFFSET_STATUS || offset == SNDRV_PCM_MMAP_OFFSET_CONTROL)
        return -ENXIO;
    return snd_pcm_mmap_data(substream, f, area);
}

int snd_pcm_fasync(int fd, file* f, int on)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
    return fasync_helper(fd, f, on, &pcm_file->substream->runtime->fasync);
}

// ---- Open and release ----

int snd_pcm_open_file(file* f, snd_pcm* pcm, int stream)
{
    snd_pcm_substream* substream;
    int err = snd_pcm_open_substream(pcm, stream, f, &substream);
    if (err < 0)
        return err;
    snd_pcm_file* pcm_file = (snd_pcm_file*)kzalloc(sizeof(*pcm_file), GFP_KERNEL);
    if (!pcm_file) {
        snd_pcm_release_substream(substream);
        return -ENOMEM;
    }
    pcm_file->substream = substream;
    if (substream->ref_count == 1) {
        substream->file = pcm_file;
        substream->pcm_release = pcm_release_private;
    }
    f->f_private = pcm_file;
    return 0;
}

int snd_pcm_open(file* f, snd_pcm* pcm, int stream)
{
    if (!pcm)
        return -ENODEV;
    int err = snd_card_file_add(pcm->card, f);
    if (err < 0)
        return err;
    if (!try_module_get(pcm->card->owner)) {
        snd_card_file_remove(pcm->card, f);
        return -EFAULT;
    }
    wait_queue wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&pcm->open_wait, &wait);
    mutex_lock(&pcm->open_mutex);
    for (;;) {
        err = snd_pcm_open_file(f, pcm, stream);
        if (err >= 0)
            break;
        if (err == -EAGAIN) {
            if (f->f_flags & O_NONBLOCK) {
                err = -EBUSY;
                break;
            }
        } else {
            break;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        mutex_unlock(&pcm->open_mutex);
        schedule();
        mutex_lock(&pcm->open_mutex);
        if (pcm->card->shutdown) {
            err = -ENODEV;
            break;
        }
        if (signal_pending(current)) {
            err = -ERESTARTSYS;
            break;
        }
    }
    remove_wait_queue(&pcm->open_wait, &wait);
    mutex_unlock(&pcm->open_mutex);
    if (err < 0) {
        module_put(pcm->card->owner);
        snd_card_file_remove(pcm->card, f);
    }
    return err;
}

int snd_pcm_playback_open(inode* ino, file* f)
{
    int err = nonseekable_open(ino, f);
    if (err < 0)
        return err;
    snd_pcm* pcm = (snd_pcm*)snd_lookup_minor_data(iminor(ino), SNDRV_DEVICE_TYPE_PCM_PLAYBACK);
    err = snd_pcm_open(f, pcm, SNDRV_PCM_STREAM_PLAYBACK);
    if (pcm)
        snd_card_unref(pcm->card);
    return err;
}

int snd_pcm_capture_open(inode* ino, file* f)
{
    int err = nonseekable_open(ino, f);
    if (err < 0)
        return err;
    snd_pcm* pcm = (snd_pcm*)snd_lookup_minor_data(iminor(ino), SNDRV_DEVICE_TYPE_PCM_CAPTURE);
    err = snd_pcm_open(f, pcm, SNDRV_PCM_STREAM_CAPTURE);
    if (pcm)
        snd_card_unref(pcm->card);
    return err;
}

int snd_pcm_release(inode*, file* f)
{
    snd_pcm_file* pcm_file = (snd_pcm_file*)f->f_private;
    snd_pcm_substream* substream = pcm_file->substream;
    snd_pcm* pcm = substream->pcm;
    mutex_lock(&pcm->open_mutex);
    snd_pcm_release_substream(substream);
    kfree(pcm_file);
    mutex_unlock(&pcm->open_mutex);
    wake_up(&pcm->open_wait);
    module_put(pcm->card->owner);
    snd_card_file_remove(pcm->card, f);
    return 0;
}

}  // namespace

extern "C" {

const file_operations snd_pcm_f_ops[2] = {
    {
        .owner = THIS_MODULE,
        .llseek = no_llseek,
        .write = snd_pcm_write,
        .aio_write = snd_pcm_aio_write,
        .poll = snd_pcm_poll,
        .unlocked_ioctl = snd_pcm_ioctl,
        .mmap = snd_pcm_mmap,
        .open = snd_pcm_playback_open,
        .release = snd_pcm_release,
        .fasync = snd_pcm_fasync,
    },
    {
        .owner = THIS_MODULE,
        .llseek = no_llseek,
        .read = snd_pcm_read,
        .aio_read = snd_pcm_aio_read,
        .poll = snd_pcm_poll,
        .unlocked_ioctl = snd_pcm_ioctl,
        .mmap = snd_pcm_mmap,
        .open = snd_pcm_capture_open,
        .release = snd_pcm_release,
        .fasync = snd_pcm_fasync,
    },
};

int snd_pcm_status(snd_pcm_substream* substream, struct snd_pcm_status* status)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm_stream_lock_irq(substream);
    status->state = runtime->status->state;
    status->suspended_state = runtime->status->suspended_state;
    if (status->state == SNDRV_PCM_STATE_OPEN)
        goto _end;
    status->trigger_tstamp.tv_sec = runtime->trigger_tstamp.tv_sec;
    status->trigger_tstamp.tv_nsec = runtime->trigger_tstamp.tv_nsec;
    if (snd_pcm_running(substream)) {
        snd_pcm_update_hw_ptr(substream);
        if (runtime->tstamp_mode == SNDRV_PCM_TSTAMP_ENABLE) {
            status->tstamp = runtime->status->tstamp;
            status->audio_tstamp = runtime->status->audio_tstamp;
            goto _tstamp_end;
        }
    }
    {
        timespec now;
        snd_pcm_gettime(runtime, &now);
        status->tstamp.tv_sec = now.tv_sec;
        status->tstamp.tv_nsec = now.tv_nsec;
    }
_tstamp_end:
    status->appl_ptr = runtime->control->appl_ptr;
    status->hw_ptr = runtime->status->hw_ptr;
    if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK) {
        status->avail = snd_pcm_playback_avail(runtime);
        if (runtime->status->state == SNDRV_PCM_STATE_RUNNING || runtime->status->state == SNDRV_PCM_STATE_DRAINING)
            status->delay = runtime->buffer_size - status->avail + runtime->delay;
        else
            status->delay = 0;
    } else {
        status->avail = snd_pcm_capture_avail(runtime);
        if (runtime->status->state == SNDRV_PCM_STATE_RUNNING)
            status->delay = status->avail + runtime->delay;
        else
            status->delay = 0;
    }
    status->avail_max = runtime->avail_max;
    status->overrange = runtime->overrange;
    runtime->avail_max = 0;
    runtime->overrange = 0;
_end:
    snd_pcm_stream_unlock_irq(substream);
    return 0;
}

int snd_pcm_open_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsubstream)
{
    snd_pcm_substream* substream;
    int err = snd_pcm_attach_substream(pcm, stream, f, &substream);
    if (err < 0)
        return err;
    if (substream->ref_count > 1) {
        *rsubstream = substream;
        return 0;
    }
    err = snd_pcm_hw_constraints_init(substream);
    if (err >= 0) {
        err = substream->ops->open(substream);
        if (err >= 0) {
            substream->hw_opened = 1;
            err = snd_pcm_hw_constraints_complete(substream);
        }
    }
    if (err < 0) {
        snd_pcm_release_substream(substream);
        return err;
    }
    *rsubstream = substream;
    return 0;
}

void snd_pcm_release_substream(snd_pcm_substream* substream)
{
    substream->ref_count--;
    if (substream->ref_count > 0)
        return;
    snd_pcm_drop(substream);
    if (substream->hw_opened) {
        if (substream->ops->hw_free)
            substream->ops->hw_free(substream);
        substream->ops->close(substream);
        substream->hw_opened = 0;
    }
    if (pm_qos_request_active(&substream->latency_pm_qos_req))
        pm_qos_remove_request(&substream->latency_pm_qos_req);
    if (substream->pcm_release) {
        substream->pcm_release(substream);
        substream->pcm_release = nullptr;
    }
    snd_pcm_detach_substream(substream);
}

int snd_pcm_kernel_ioctl(snd_pcm_substream* substream, unsigned int cmd, void* arg)
{
    if (substream->stream != SNDRV_PCM_STREAM_PLAYBACK && substream->stream != SNDRV_PCM_STREAM_CAPTURE)
        return -EINVAL;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    int result = snd_pcm_dir_ioctl1(nullptr, substream, cmd, arg);
    set_fs(fs);
    return result;
}

int snd_pcm_lib_default_mmap(snd_pcm_substream* substream, vm_area_struct* area)
{
    area->vm_flags |= VMA_DONT_EXPAND | VMA_DONT_DUMP;
    // A device-coherent buffer is uncached in the kernel: user space must
    // see it the same way.
    if (substream->dma_buffer.dev.type == SNDRV_DMA_TYPE_DEV)
        area->page_prot = pgprot_noncached(area->page_prot);
    area->vm_ops = &snd_pcm_vm_ops_data_fault;
    return 0;
}

int snd_pcm_mmap_data(snd_pcm_substream* substream, file* f, vm_area_struct* area)
{
    if (substream->stream == SNDRV_PCM_STREAM_PLAYBACK) {
        if (!(area->vm_flags & (VMA_WRITE | VMA_READ)))
            return -EINVAL;
    } else if (!(area->vm_flags & VMA_READ)) {
        return -EINVAL;
    }
    (void)f;
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->status->state == SNDRV_PCM_STATE_OPEN)
        return -EBADFD;
    if (!(runtime->info & SNDRV_PCM_INFO_MMAP))
        return -ENXIO;
    if (runtime->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED || runtime->access == SNDRV_PCM_ACCESS_RW_NONINTERLEAVED)
        return -EINVAL;
    unsigned long size = area->end - area->start;
    unsigned long offset = area->pgoff << PAGE_SHIFT;
    size_t dma_bytes = PAGE_ALIGN(runtime->dma_bytes);
    if (size > dma_bytes)
        return -EINVAL;
    if (offset > dma_bytes - size)
        return -EINVAL;
    area->vm_ops = &snd_pcm_vm_ops_data;
    area->private_data = substream;
    int err = substream->ops->mmap ? substream->ops->mmap(substream, area)
                                   : snd_pcm_lib_default_mmap(substream, area);
    if (!err)
        atomic_inc(&substream->mmap_count);
    return err;
}

}  // extern "C"
