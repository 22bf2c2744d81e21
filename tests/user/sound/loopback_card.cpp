// A loopback sound card for the user test image: PCM device 0 whose
// playback substream feeds its capture substream at the emulated clock
// (periods elapse on a kernel timer; a late reader or writer meets an
// overrun or underrun), a volume, a switch and an enumerated control, and a
// sequencer device whose back-end driver is never loaded.
#include <sound/control.h>
#include <sound/core.h>
#include <sound/pcm.h>
#include <sound/seq_kernel.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <drelm/timer.h>

namespace {

struct loop_stream {
    snd_pcm_substream* substream;
    bool running;
    snd_pcm_uframes_t pos;       // frames played or captured within the buffer
    snd_pcm_uframes_t in_period; // frames since the last period boundary
    unsigned long last_jiffies;
    unsigned long frac;          // frame fractions carried between ticks
};

struct loopback {
    spinlock_t lock;
    timer_list timer;
    loop_stream streams[2];
    long volume[2];
    long mute;
    unsigned int route;
};

loopback loop;
snd_card* loop_card;

const snd_pcm_hardware loop_hw = {
    .info = SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED |
            SNDRV_PCM_INFO_NONINTERLEAVED | SNDRV_PCM_INFO_PAUSE,
    .formats = (1ull << SNDRV_PCM_FORMAT_S16_LE) | (1ull << SNDRV_PCM_FORMAT_U8) | (1ull << SNDRV_PCM_FORMAT_S32_LE),
    .rates = SNDRV_PCM_RATE_8000 | SNDRV_PCM_RATE_16000 | SNDRV_PCM_RATE_44100 | SNDRV_PCM_RATE_48000,
    .rate_min = 8000,
    .rate_max = 48000,
    .channels_min = 1,
    .channels_max = 2,
    .buffer_bytes_max = 64 * 1024,
    .period_bytes_min = 256,
    .period_bytes_max = 16 * 1024,
    .periods_min = 2,
    .periods_max = 32,
    .fifo_size = 0,
};

bool any_running()
{
    return loop.streams[0].running || loop.streams[1].running;
}

// Mapped and read/write access share one buffer layout.
bool interleaved(int access)
{
    return access == SNDRV_PCM_ACCESS_MMAP_INTERLEAVED || access == SNDRV_PCM_ACCESS_RW_INTERLEAVED;
}

// Copies what playback put out since the last tick into the capture buffer
// when both run with the same layout; capture hears silence otherwise.
void move_frames(loop_stream* cap, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* crt = cap->substream->runtime;
    loop_stream* play = &loop.streams[0];
    snd_pcm_runtime* prt = play->running ? play->substream->runtime : nullptr;
    bool same = prt && prt->format == crt->format && prt->channels == crt->channels && prt->rate == crt->rate &&
                interleaved(prt->access) == interleaved(crt->access);
    size_t fb = crt->frame_bits / 8;
    for (snd_pcm_uframes_t k = 0; k < frames; k++) {
        unsigned char* dst = crt->dma_area + ((cap->pos + k) % crt->buffer_size) * fb;
        if (same && !loop.mute) {
            const unsigned char* src = prt->dma_area + ((play->pos + k) % prt->buffer_size) * fb;
            memcpy(dst, src, fb);
        } else {
            snd_pcm_format_set_silence(crt->format, dst, crt->channels);
        }
    }
}

void loop_tick(unsigned long)
{
    bool elapsed[2] = {false, false};
    unsigned long flags;
    spin_lock_irqsave(&loop.lock, flags);
    unsigned long now = jiffies;
    snd_pcm_uframes_t step[2] = {0, 0};
    for (int s = 0; s < 2; s++) {
        loop_stream* ls = &loop.streams[s];
        if (!ls->running)
            continue;
        snd_pcm_runtime* rt = ls->substream->runtime;
        unsigned long dj = now - ls->last_jiffies;
        ls->last_jiffies = now;
        unsigned long total = dj * rt->rate + ls->frac;
        step[s] = total / HZ;
        ls->frac = total % HZ;
    }
    // Capture first, so that it copies from where playback stood.
    if (loop.streams[1].running && step[1])
        move_frames(&loop.streams[1], step[1]);
    for (int s = 0; s < 2; s++) {
        loop_stream* ls = &loop.streams[s];
        if (!ls->running || !step[s])
            continue;
        snd_pcm_runtime* rt = ls->substream->runtime;
        ls->pos = (ls->pos + step[s]) % rt->buffer_size;
        ls->in_period += step[s];
        if (ls->in_period >= rt->period_size) {
            ls->in_period %= rt->period_size;
            elapsed[s] = true;
        }
    }
    if (any_running())
        mod_timer(&loop.timer, jiffies + 1);
    spin_unlock_irqrestore(&loop.lock, flags);
    for (int s = 0; s < 2; s++)
        if (elapsed[s])
            snd_pcm_period_elapsed(loop.streams[s].substream);
}

int loop_open(snd_pcm_substream* substream)
{
    substream->runtime->hw = loop_hw;
    loop.streams[substream->stream].substream = substream;
    return 0;
}

int loop_close(snd_pcm_substream* substream)
{
    loop.streams[substream->stream].substream = nullptr;
    return 0;
}

int loop_hw_params(snd_pcm_substream* substream, struct snd_pcm_hw_params* params)
{
    return snd_pcm_lib_malloc_pages(substream, params_buffer_bytes(params));
}

int loop_hw_free(snd_pcm_substream* substream) { return snd_pcm_lib_free_pages(substream); }

int loop_prepare(snd_pcm_substream* substream)
{
    loop_stream* ls = &loop.streams[substream->stream];
    ls->pos = 0;
    ls->in_period = 0;
    ls->frac = 0;
    return 0;
}

int loop_trigger(snd_pcm_substream* substream, int cmd)
{
    loop_stream* ls = &loop.streams[substream->stream];
    spin_lock(&loop.lock);
    switch (cmd) {
    case SNDRV_PCM_TRIGGER_START:
    case SNDRV_PCM_TRIGGER_PAUSE_RELEASE:
        ls->running = true;
        ls->last_jiffies = jiffies;
        mod_timer(&loop.timer, jiffies + 1);
        break;
    case SNDRV_PCM_TRIGGER_STOP:
    case SNDRV_PCM_TRIGGER_PAUSE_PUSH: ls->running = false; break;
    default: spin_unlock(&loop.lock); return -EINVAL;
    }
    spin_unlock(&loop.lock);
    return 0;
}

snd_pcm_uframes_t loop_pointer(snd_pcm_substream* substream) { return loop.streams[substream->stream].pos; }

const snd_pcm_ops loop_ops = {
    .open = loop_open,
    .close = loop_close,
    .ioctl = snd_pcm_lib_ioctl,
    .hw_params = loop_hw_params,
    .hw_free = loop_hw_free,
    .prepare = loop_prepare,
    .trigger = loop_trigger,
    .pointer = loop_pointer,
};

// ---- Controls ----

int volume_info(snd_kcontrol*, snd_ctl_elem_info* uinfo)
{
    uinfo->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    uinfo->count = 2;
    uinfo->value.integer.min = 0;
    uinfo->value.integer.max = 100;
    uinfo->value.integer.step = 1;
    return 0;
}

int volume_get(snd_kcontrol*, snd_ctl_elem_value* v)
{
    v->value.integer.value[0] = loop.volume[0];
    v->value.integer.value[1] = loop.volume[1];
    return 0;
}

int volume_put(snd_kcontrol*, snd_ctl_elem_value* v)
{
    long l = v->value.integer.value[0], r = v->value.integer.value[1];
    if (l < 0 || l > 100 || r < 0 || r > 100)
        return -EINVAL;
    int change = l != loop.volume[0] || r != loop.volume[1];
    loop.volume[0] = l;
    loop.volume[1] = r;
    return change;
}

int switch_get(snd_kcontrol*, snd_ctl_elem_value* v)
{
    v->value.integer.value[0] = !loop.mute;
    return 0;
}

int switch_put(snd_kcontrol*, snd_ctl_elem_value* v)
{
    long mute = !v->value.integer.value[0];
    int change = mute != loop.mute;
    loop.mute = mute;
    return change;
}

const char* const route_names[] = {"Line", "Mic", "Loop"};

int route_info(snd_kcontrol*, snd_ctl_elem_info* uinfo) { return snd_ctl_enum_info(uinfo, 1, 3, route_names); }

int route_get(snd_kcontrol*, snd_ctl_elem_value* v)
{
    v->value.enumerated.item[0] = loop.route;
    return 0;
}

int route_put(snd_kcontrol*, snd_ctl_elem_value* v)
{
    unsigned int item = v->value.enumerated.item[0];
    if (item >= 3)
        return -EINVAL;
    int change = item != loop.route;
    loop.route = item;
    return change;
}

const snd_kcontrol_new loop_controls[] = {
    {.iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = "Master Playback Volume", .info = volume_info,
     .get = volume_get, .put = volume_put},
    {.iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = "Master Playback Switch", .info = snd_ctl_boolean_mono_info,
     .get = switch_get, .put = switch_put},
    {.iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = "Capture Source", .info = route_info, .get = route_get,
     .put = route_put},
};

int loopback_init(void)
{
    spin_lock_init(&loop.lock);
    init_timer(&loop.timer);
    loop.timer.function = loop_tick;
    loop.volume[0] = loop.volume[1] = 80;
    loop.route = 2;
    snd_card* card;
    int err = snd_card_create(-1, nullptr, nullptr, 0, &card);
    if (err < 0)
        return err;
    strcpy(card->driver, "Loopback");
    strcpy(card->shortname, "Drelm Loopback");
    strcpy(card->longname, "Drelm Loopback test card");
    strcpy(card->mixername, "Loopback Mixer");
    snd_pcm* pcm;
    err = snd_pcm_new(card, "Loopback PCM", 0, 1, 1, &pcm);
    if (err < 0)
        return err;
    strcpy(pcm->name, "Loopback PCM");
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &loop_ops);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &loop_ops);
    // Playback uses device-coherent memory (uncached, also when mapped),
    // capture ordinary pages: the tests pass data through both kinds.
    snd_pcm_lib_preallocate_pages(pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream, SNDRV_DMA_TYPE_DEV, nullptr,
                                  64 * 1024, 64 * 1024);
    snd_pcm_lib_preallocate_pages(pcm->streams[SNDRV_PCM_STREAM_CAPTURE].substream, SNDRV_DMA_TYPE_CONTINUOUS,
                                  snd_dma_continuous_data(GFP_KERNEL), 64 * 1024, 64 * 1024);
    for (const snd_kcontrol_new& c : loop_controls) {
        err = snd_ctl_add(card, snd_ctl_new1(&c, &loop));
        if (err < 0)
            return err;
    }
    // Playback offers mono and stereo layouts; capture only stereo, so that a
    // mono capture stream has no valid channel map.
    err = snd_pcm_add_chmap_ctls(pcm, SNDRV_PCM_STREAM_PLAYBACK, snd_pcm_std_chmaps, 2, 0, nullptr);
    if (err < 0)
        return err;
    snd_pcm_chmap* cap_map;
    err = snd_pcm_add_chmap_ctls(pcm, SNDRV_PCM_STREAM_CAPTURE, snd_pcm_alt_chmaps, 2, 0, &cap_map);
    if (err < 0)
        return err;
    cap_map->channel_mask = 1u << 2;
    // A sequencer device for a synthesiser back-end that is never loaded.
    err = snd_seq_device_new(card, 0, "synth", 0, nullptr);
    if (err < 0)
        return err;
    err = snd_card_register(card);
    if (err < 0)
        return err;
    loop_card = card;
    return 0;
}
device_initcall(loopback_init);

}  // namespace
