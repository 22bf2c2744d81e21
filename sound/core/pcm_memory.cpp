// PCM sample buffers: preallocation per substream with the "prealloc"
// files, the DMA area of a hardware setup, virtually contiguous buffers and
// the period length in nanoseconds.
#define MODULE_PARAM_PREFIX "snd_pcm."
#include <sound/info.h>
#include <sound/pcm.h>
#include <sound/timer.h>
#include <drelm/errno.h>
#include <drelm/gcd.h>
#include <drelm/moduleparam.h>
#include <drelm/mm.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/vmalloc.h>
#include <asm/page.h>

namespace {

int preallocate_dma = 1;
module_param(preallocate_dma, int, 0444);
int maximum_substreams = 4;
module_param(maximum_substreams, int, 0444);

constexpr size_t snd_minimum_buffer = 16384;

int preallocate_pcm_pages(snd_pcm_substream* substream, size_t size)
{
    snd_dma_buffer* dmab = &substream->dma_buffer;
    int err;
    if (size >= 32768) {
        // Shrink until the allocator finds room, down to the smallest size.
        do {
            err = snd_dma_alloc_pages(dmab->dev.type, dmab->dev.dev, size, dmab);
            if (err != -ENOMEM)
                return err;
            size >>= 1;
        } while (size >= snd_minimum_buffer);
        dmab->bytes = 0;
        return 0;
    }
    err = snd_dma_alloc_pages(dmab->dev.type, dmab->dev.dev, size, dmab);
    if (err == -ENOMEM)
        dmab->bytes = 0;
    return 0;
}

void snd_pcm_lib_preallocate_dma_free(snd_pcm_substream* substream)
{
    if (!substream->dma_buffer.area)
        return;
    if (substream->dma_buf_id)
        snd_dma_reserve_buf(&substream->dma_buffer, substream->dma_buf_id);
    else
        snd_dma_free_pages(&substream->dma_buffer);
    substream->dma_buffer.area = nullptr;
}

void snd_pcm_lib_preallocate_proc_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)entry->private_data;
    snd_iprintf(buffer, "%lu\n", (unsigned long)substream->dma_buffer.bytes / 1024);
}

void snd_pcm_lib_preallocate_max_proc_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)entry->private_data;
    snd_iprintf(buffer, "%lu\n", (unsigned long)substream->dma_max / 1024);
}

void snd_pcm_lib_preallocate_proc_write(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)entry->private_data;
    if (substream->runtime) {
        buffer->error = -EBUSY;
        return;
    }
    char line[64], str[64];
    if (snd_info_get_line(buffer, line, sizeof(line))) {
        buffer->error = -EINVAL;
        return;
    }
    snd_info_get_str(str, line, sizeof(str));
    size_t size = simple_strtoul(str, nullptr, 10) * 1024;
    if ((size != 0 && size < 8192) || size > substream->dma_max) {
        buffer->error = -EINVAL;
        return;
    }
    if (substream->dma_buffer.bytes == size)
        return;
    snd_dma_buffer new_dmab;
    memset(&new_dmab, 0, sizeof(new_dmab));
    new_dmab.dev = substream->dma_buffer.dev;
    if (size > 0) {
        if (snd_dma_alloc_pages(substream->dma_buffer.dev.type, substream->dma_buffer.dev.dev, size, &new_dmab) < 0) {
            buffer->error = -ENOMEM;
            return;
        }
        substream->buffer_bytes_max = size;
    } else {
        substream->buffer_bytes_max = ~0u;
    }
    if (substream->dma_buffer.area)
        snd_dma_free_pages(&substream->dma_buffer);
    substream->dma_buffer = new_dmab;
}

snd_info_entry* prealloc_file(snd_pcm_substream* substream, const char* name,
                              void (*read)(snd_info_entry*, snd_info_buffer*),
                              void (*write)(snd_info_entry*, snd_info_buffer*))
{
    snd_info_entry* entry = snd_info_create_card_entry(substream->pcm->card, name, substream->proc_root);
    if (!entry)
        return nullptr;
    entry->c.text.read = read;
    entry->c.text.write = write;
    if (write)
        entry->mode |= 0200;
    entry->private_data = substream;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return nullptr;
    }
    return entry;
}

int snd_pcm_lib_preallocate_pages1(snd_pcm_substream* substream, size_t size, size_t max)
{
    if (size > 0 && preallocate_dma && substream->number < maximum_substreams) {
        if (substream->dma_buf_id) {
            size_t got = snd_dma_get_reserved_buf(&substream->dma_buffer, substream->dma_buf_id);
            if (got && got < size) {
                snd_dma_free_pages(&substream->dma_buffer);
                substream->dma_buffer.bytes = 0;
            }
        }
        if (substream->dma_buffer.bytes < size)
            preallocate_pcm_pages(substream, size);
    }
    if (substream->dma_buffer.bytes > 0)
        substream->buffer_bytes_max = substream->dma_buffer.bytes;
    substream->dma_max = max;
    if (substream->proc_root) {
        substream->proc_prealloc_entry = prealloc_file(substream, "prealloc", snd_pcm_lib_preallocate_proc_read,
                                                       snd_pcm_lib_preallocate_proc_write);
        substream->proc_prealloc_max_entry =
            prealloc_file(substream, "prealloc_max", snd_pcm_lib_preallocate_max_proc_read, nullptr);
    }
    return 0;
}

}  // namespace

extern "C" {

int snd_pcm_lib_preallocate_free(snd_pcm_substream* substream)
{
    snd_pcm_lib_preallocate_dma_free(substream);
    snd_info_free_entry(substream->proc_prealloc_max_entry);
    substream->proc_prealloc_max_entry = nullptr;
    snd_info_free_entry(substream->proc_prealloc_entry);
    substream->proc_prealloc_entry = nullptr;
    return 0;
}

int snd_pcm_lib_preallocate_free_for_all(snd_pcm* pcm)
{
    for (int stream = 0; stream < 2; stream++)
        for (snd_pcm_substream* substream = pcm->streams[stream].substream; substream; substream = substream->next)
            snd_pcm_lib_preallocate_free(substream);
    return 0;
}

int snd_pcm_lib_preallocate_pages(snd_pcm_substream* substream, int type, void* data, size_t size, size_t max)
{
    substream->dma_buffer.dev.type = type;
    substream->dma_buffer.dev.dev = (device*)data;
    return snd_pcm_lib_preallocate_pages1(substream, size, max);
}

int snd_pcm_lib_preallocate_pages_for_all(snd_pcm* pcm, int type, void* data, size_t size, size_t max)
{
    for (int stream = 0; stream < 2; stream++)
        for (snd_pcm_substream* substream = pcm->streams[stream].substream; substream; substream = substream->next)
            snd_pcm_lib_preallocate_pages(substream, type, data, size, max);
    return 0;
}

int snd_pcm_lib_malloc_pages(snd_pcm_substream* substream, size_t size)
{
    if (!substream || !substream->runtime)
        return -EINVAL;
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->dma_buffer_p) {
        if (runtime->dma_buffer_p->bytes >= size) {
            runtime->dma_bytes = size;
            return 0;
        }
        snd_pcm_lib_free_pages(substream);
    }
    snd_dma_buffer* dmab;
    if (substream->dma_buffer.area && substream->dma_buffer.bytes >= size) {
        dmab = &substream->dma_buffer;
    } else {
        dmab = (snd_dma_buffer*)kzalloc(sizeof(*dmab), GFP_KERNEL);
        if (!dmab)
            return -ENOMEM;
        dmab->dev = substream->dma_buffer.dev;
        if (snd_dma_alloc_pages(substream->dma_buffer.dev.type, substream->dma_buffer.dev.dev, size, dmab) < 0) {
            kfree(dmab);
            return -ENOMEM;
        }
    }
    runtime->dma_buffer_p = dmab;
    runtime->dma_area = dmab->area;
    runtime->dma_addr = dmab->addr;
    runtime->dma_bytes = size;
    return 1;
}

int snd_pcm_lib_free_pages(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (!runtime->dma_area)
        return 0;
    if (runtime->dma_buffer_p != &substream->dma_buffer) {
        snd_dma_free_pages(runtime->dma_buffer_p);
        kfree(runtime->dma_buffer_p);
    }
    runtime->dma_buffer_p = nullptr;
    runtime->dma_area = nullptr;
    runtime->dma_addr = 0;
    runtime->dma_bytes = 0;
    return 0;
}

int _snd_pcm_lib_alloc_vmalloc_buffer(snd_pcm_substream* substream, size_t size, gfp_t gfp_flags)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (runtime->dma_area) {
        if (runtime->dma_bytes >= size)
            return 0;
        vfree(runtime->dma_area);
    }
    runtime->dma_area = (unsigned char*)__vmalloc(size, gfp_flags, PAGE_KERNEL);
    if (!runtime->dma_area)
        return -ENOMEM;
    runtime->dma_bytes = size;
    return 1;
}

int snd_pcm_lib_free_vmalloc_buffer(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    vfree(runtime->dma_area);
    runtime->dma_area = nullptr;
    return 0;
}

page* snd_pcm_lib_get_vmalloc_page(snd_pcm_substream* substream, unsigned long offset)
{
    return vmalloc_to_page(substream->runtime->dma_area + offset);
}

void snd_pcm_timer_resolution_change(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    unsigned long rate, mult, fsize, l, post;
    mult = 1000000000;
    rate = runtime->rate;
    if (!rate || !runtime->period_size) {
        runtime->timer_resolution = ~0u;
        printk(KERN_ERR "pcm timer resolution out of range (rate = %u, period_size = %lu)\n", runtime->rate,
               runtime->period_size);
        return;
    }
    l = gcd(mult, rate);
    mult /= l;
    rate /= l;
    fsize = runtime->period_size;
    l = gcd(rate, fsize);
    rate /= l;
    fsize /= l;
    post = 1;
    while ((mult * fsize) / fsize != mult) {
        mult /= 2;
        post *= 2;
    }
    if (rate == 0) {
        printk(KERN_ERR "pcm timer resolution out of range (rate = %u, period_size = %lu)\n", runtime->rate,
               runtime->period_size);
        runtime->timer_resolution = ~0u;
        return;
    }
    runtime->timer_resolution = (mult * fsize / rate) * post;
}

// ---- The PCM timer: ticks once per period while the stream runs ----

namespace {

unsigned long snd_pcm_timer_resolution(snd_timer* timer)
{
    auto* substream = (snd_pcm_substream*)timer->private_data;
    return substream->runtime ? substream->runtime->timer_resolution : 0;
}

int snd_pcm_timer_start(snd_timer* timer)
{
    auto* substream = (snd_pcm_substream*)timer->private_data;
    substream->timer_running = 1;
    return 0;
}

int snd_pcm_timer_stop(snd_timer* timer)
{
    auto* substream = (snd_pcm_substream*)timer->private_data;
    substream->timer_running = 0;
    return 0;
}

const snd_timer_hardware snd_pcm_timer = {
    .flags = SNDRV_TIMER_HW_AUTO | SNDRV_TIMER_HW_SLAVE,
    .resolution = 0,
    .resolution_min = 0,
    .resolution_max = 0,
    .ticks = 1,
    .open = nullptr,
    .close = nullptr,
    .c_resolution = snd_pcm_timer_resolution,
    .start = snd_pcm_timer_start,
    .stop = snd_pcm_timer_stop,
    .set_period = nullptr,
    .precise_resolution = nullptr,
};

void snd_pcm_timer_free(snd_timer* timer)
{
    auto* substream = (snd_pcm_substream*)timer->private_data;
    substream->timer = nullptr;
}

}  // namespace

void snd_pcm_timer_init(snd_pcm_substream* substream)
{
    snd_timer_id tid;
    tid.dev_sclass = SNDRV_TIMER_SCLASS_NONE;
    tid.dev_class = SNDRV_TIMER_CLASS_PCM;
    tid.card = substream->pcm->card->number;
    tid.device = substream->pcm->device;
    tid.subdevice = (substream->number << 1) | (substream->stream & 1);
    snd_timer* timer;
    if (snd_timer_new(substream->pcm->card, "PCM", &tid, &timer) < 0)
        return;
    snprintf(timer->name, sizeof(timer->name), "PCM %s %i-%i-%i",
             substream->stream == SNDRV_PCM_STREAM_CAPTURE ? "capture" : "playback", tid.card, tid.device,
             tid.subdevice);
    timer->hw = snd_pcm_timer;
    if (snd_device_register(timer->card, timer) < 0) {
        snd_device_free(timer->card, timer);
        return;
    }
    timer->private_data = substream;
    timer->private_free = snd_pcm_timer_free;
    substream->timer = timer;
}

void snd_pcm_timer_done(snd_pcm_substream* substream)
{
    if (substream->timer) {
        snd_device_free(substream->pcm->card, substream->timer);
        substream->timer = nullptr;
    }
}

}  // extern "C"
