// A loopback sound card for the user test images: PCM device 0 whose
// first playback substream feeds its capture substream at the emulated
// clock (periods elapse on a kernel timer; a late reader or writer meets an
// overrun or underrun), a volume, a switch and an enumerated control, and a
// sequencer device whose back-end driver is never loaded.  The card belongs
// to the platform device "snd-loopback": unbinding its driver through sysfs
// unplugs the card (disconnected at once, freed when its last file closes),
// and binding it again makes a new one.
#define MODULE_PARAM_PREFIX "snd_loopback."
#include <sound/control.h>
#include <sound/core.h>
#include <sound/pcm.h>
#include <sound/seq_kernel.h>
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/jiffies.h>
#include <drelm/moduleparam.h>
#include <drelm/platform_device.h>
#include <drelm/printk.h>
#include <drelm/string.h>
#include <drelm/timer.h>

namespace {

constexpr int MAX_SUBSTREAMS = 4;

// Playback substreams of PCM device 0; the first one is heard on capture.
int substreams = 1;
module_param(substreams, int, 0444);

struct loop_stream {
    snd_pcm_substream* substream;
    bool running;
    snd_pcm_uframes_t pos;       // frames played or captured within the buffer
    snd_pcm_uframes_t in_period; // frames since the last period boundary
    unsigned long last_jiffies;
    unsigned long frac;          // frame fractions carried between ticks
};

// One per card, in the card's private area.
struct loopback {
    spinlock_t lock;
    timer_list timer;
    loop_stream playback[MAX_SUBSTREAMS];
    loop_stream capture;
    long volume[2];
    long mute;
    unsigned int route;
};

loop_stream* stream_of(snd_pcm_substream* substream)
{
    loopback* loop = static_cast<loopback*>(substream->private_data);
    return substream->stream == SNDRV_PCM_STREAM_CAPTURE ? &loop->capture : &loop->playback[substream->number];
}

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

// Mapped and read/write access share one buffer layout.
bool interleaved(int access)
{
    return access == SNDRV_PCM_ACCESS_MMAP_INTERLEAVED || access == SNDRV_PCM_ACCESS_RW_INTERLEAVED;
}

// Copies what the first playback substream put out since the last tick into
// the capture buffer when both run with the same layout; capture hears
// silence otherwise.
void move_frames(loopback* loop, snd_pcm_uframes_t frames)
{
    loop_stream* cap = &loop->capture;
    snd_pcm_runtime* crt = cap->substream->runtime;
    loop_stream* play = &loop->playback[0];
    snd_pcm_runtime* prt = play->running ? play->substream->runtime : nullptr;
    bool same = prt && prt->format == crt->format && prt->channels == crt->channels && prt->rate == crt->rate &&
                interleaved(prt->access) == interleaved(crt->access);
    size_t fb = crt->frame_bits / 8;
    for (snd_pcm_uframes_t k = 0; k < frames; k++) {
        unsigned char* dst = crt->dma_area + ((cap->pos + k) % crt->buffer_size) * fb;
        if (same && !loop->mute) {
            const unsigned char* src = prt->dma_area + ((play->pos + k) % prt->buffer_size) * fb;
            memcpy(dst, src, fb);
        } else {
            snd_pcm_format_set_silence(crt->format, dst, crt->channels);
        }
    }
}

// Advances a running stream by the frames due since its last tick; whether
// a period elapsed.
bool advance(loop_stream* ls, snd_pcm_uframes_t frames)
{
    snd_pcm_runtime* rt = ls->substream->runtime;
    ls->pos = (ls->pos + frames) % rt->buffer_size;
    ls->in_period += frames;
    if (ls->in_period < rt->period_size)
        return false;
    ls->in_period %= rt->period_size;
    return true;
}

snd_pcm_uframes_t frames_due(loop_stream* ls, unsigned long now)
{
    unsigned long total = (now - ls->last_jiffies) * ls->substream->runtime->rate + ls->frac;
    ls->last_jiffies = now;
    ls->frac = total % HZ;
    return total / HZ;
}

void loop_tick(unsigned long data)
{
    loopback* loop = reinterpret_cast<loopback*>(data);
    loop_stream* all[MAX_SUBSTREAMS + 1] = {&loop->capture};
    for (int n = 0; n < MAX_SUBSTREAMS; n++)
        all[n + 1] = &loop->playback[n];
    snd_pcm_uframes_t step[MAX_SUBSTREAMS + 1] = {};
    snd_pcm_substream* elapsed[MAX_SUBSTREAMS + 1] = {};
    bool any = false;
    unsigned long flags;
    spin_lock_irqsave(&loop->lock, flags);
    unsigned long now = jiffies;
    for (int k = 0; k <= MAX_SUBSTREAMS; k++)
        if (all[k]->running)
            step[k] = frames_due(all[k], now);
    // Capture first, so that it copies from where playback stood.
    if (loop->capture.running && step[0])
        move_frames(loop, step[0]);
    for (int k = 0; k <= MAX_SUBSTREAMS; k++) {
        if (all[k]->running && step[k] && advance(all[k], step[k]))
            elapsed[k] = all[k]->substream;
        any = any || all[k]->running;
    }
    if (any)
        mod_timer(&loop->timer, jiffies + 1);
    spin_unlock_irqrestore(&loop->lock, flags);
    for (int k = 0; k <= MAX_SUBSTREAMS; k++)
        if (elapsed[k])
            snd_pcm_period_elapsed(elapsed[k]);
}

int loop_open(snd_pcm_substream* substream)
{
    substream->runtime->hw = loop_hw;
    stream_of(substream)->substream = substream;
    return 0;
}

int loop_close(snd_pcm_substream* substream)
{
    // A tick on the other CPU may still be reporting a period of this
    // stream, whose runtime goes once the close returns: let it finish, then
    // keep the others going.
    loopback* loop = static_cast<loopback*>(substream->private_data);
    del_timer_sync(&loop->timer);
    unsigned long flags;
    spin_lock_irqsave(&loop->lock, flags);
    stream_of(substream)->substream = nullptr;
    bool any = loop->capture.running;
    for (const loop_stream& ls : loop->playback)
        any = any || ls.running;
    if (any)
        mod_timer(&loop->timer, jiffies + 1);
    spin_unlock_irqrestore(&loop->lock, flags);
    return 0;
}

int loop_hw_params(snd_pcm_substream* substream, struct snd_pcm_hw_params* params)
{
    return snd_pcm_lib_malloc_pages(substream, params_buffer_bytes(params));
}

int loop_hw_free(snd_pcm_substream* substream) { return snd_pcm_lib_free_pages(substream); }

int loop_prepare(snd_pcm_substream* substream)
{
    loop_stream* ls = stream_of(substream);
    ls->pos = 0;
    ls->in_period = 0;
    ls->frac = 0;
    return 0;
}

int loop_trigger(snd_pcm_substream* substream, int cmd)
{
    loopback* loop = static_cast<loopback*>(substream->private_data);
    loop_stream* ls = stream_of(substream);
    spin_lock(&loop->lock);
    switch (cmd) {
    case SNDRV_PCM_TRIGGER_START:
    case SNDRV_PCM_TRIGGER_PAUSE_RELEASE:
        ls->running = true;
        ls->last_jiffies = jiffies;
        mod_timer(&loop->timer, jiffies + 1);
        break;
    case SNDRV_PCM_TRIGGER_STOP:
    case SNDRV_PCM_TRIGGER_PAUSE_PUSH: ls->running = false; break;
    default: spin_unlock(&loop->lock); return -EINVAL;
    }
    spin_unlock(&loop->lock);
    return 0;
}

snd_pcm_uframes_t loop_pointer(snd_pcm_substream* substream) { return stream_of(substream)->pos; }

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

loopback* chip(snd_kcontrol* k) { return static_cast<loopback*>(k->private_data); }

int volume_get(snd_kcontrol* k, snd_ctl_elem_value* v)
{
    v->value.integer.value[0] = chip(k)->volume[0];
    v->value.integer.value[1] = chip(k)->volume[1];
    return 0;
}

int volume_put(snd_kcontrol* k, snd_ctl_elem_value* v)
{
    loopback* loop = chip(k);
    long l = v->value.integer.value[0], r = v->value.integer.value[1];
    if (l < 0 || l > 100 || r < 0 || r > 100)
        return -EINVAL;
    int change = l != loop->volume[0] || r != loop->volume[1];
    loop->volume[0] = l;
    loop->volume[1] = r;
    return change;
}

int switch_get(snd_kcontrol* k, snd_ctl_elem_value* v)
{
    v->value.integer.value[0] = !chip(k)->mute;
    return 0;
}

int switch_put(snd_kcontrol* k, snd_ctl_elem_value* v)
{
    long mute = !v->value.integer.value[0];
    int change = mute != chip(k)->mute;
    chip(k)->mute = mute;
    return change;
}

const char* const route_names[] = {"Line", "Mic", "Loop"};

int route_info(snd_kcontrol*, snd_ctl_elem_info* uinfo) { return snd_ctl_enum_info(uinfo, 1, 3, route_names); }

int route_get(snd_kcontrol* k, snd_ctl_elem_value* v)
{
    v->value.enumerated.item[0] = chip(k)->route;
    return 0;
}

int route_put(snd_kcontrol* k, snd_ctl_elem_value* v)
{
    unsigned int item = v->value.enumerated.item[0];
    if (item >= 3)
        return -EINVAL;
    int change = item != chip(k)->route;
    chip(k)->route = item;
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

// The card goes when its last open file closes, possibly long after the
// driver let go of it; the tests learn of it from this line.
void loop_card_free(snd_card* card)
{
    loopback* loop = static_cast<loopback*>(card->private_data);
    del_timer_sync(&loop->timer);
    printk(KERN_INFO "snd-loopback: card %d freed\n", card->number);
}

int loop_build(snd_card* card, loopback* loop)
{
    strcpy(card->driver, "Loopback");
    strcpy(card->shortname, "Drelm Loopback");
    strcpy(card->longname, "Drelm Loopback test card");
    strcpy(card->mixername, "Loopback Mixer");
    snd_pcm* pcm;
    int err = snd_pcm_new(card, "Loopback PCM", 0, substreams, 1, &pcm);
    if (err < 0)
        return err;
    strcpy(pcm->name, "Loopback PCM");
    pcm->private_data = loop;
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &loop_ops);
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_CAPTURE, &loop_ops);
    // Playback uses device-coherent memory (uncached, also when mapped),
    // capture ordinary pages: the tests pass data through both kinds.
    for (snd_pcm_substream* s = pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream; s; s = s->next)
        snd_pcm_lib_preallocate_pages(s, SNDRV_DMA_TYPE_DEV, nullptr, 64 * 1024, 64 * 1024);
    snd_pcm_lib_preallocate_pages(pcm->streams[SNDRV_PCM_STREAM_CAPTURE].substream, SNDRV_DMA_TYPE_CONTINUOUS,
                                  snd_dma_continuous_data(GFP_KERNEL), 64 * 1024, 64 * 1024);
    for (const snd_kcontrol_new& c : loop_controls) {
        err = snd_ctl_add(card, snd_ctl_new1(&c, loop));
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
    return snd_card_register(card);
}

int loop_probe(platform_device* pdev)
{
    if (substreams < 1 || substreams > MAX_SUBSTREAMS)
        return -EINVAL;
    snd_card* card;
    int err = snd_card_create(-1, nullptr, nullptr, sizeof(loopback), &card);
    if (err < 0)
        return err;
    loopback* loop = static_cast<loopback*>(card->private_data);
    spin_lock_init(&loop->lock);
    setup_timer(&loop->timer, loop_tick, reinterpret_cast<unsigned long>(loop));
    loop->volume[0] = loop->volume[1] = 80;
    loop->route = 2;
    card->private_free = loop_card_free;
    card->dev = &pdev->dev;
    err = loop_build(card, loop);
    if (err < 0) {
        snd_card_free(card);
        return err;
    }
    platform_set_drvdata(pdev, card);
    return 0;
}

// Like a device pulled out: the card's nodes go now, its open files fail
// from here on and the card itself goes with the last of them.
int loop_remove(platform_device* pdev)
{
    snd_card_free_when_closed(static_cast<snd_card*>(platform_get_drvdata(pdev)));
    platform_set_drvdata(pdev, nullptr);
    return 0;
}

platform_driver loop_driver = {
    .probe = loop_probe,
    .remove = loop_remove,
    .driver = {.name = "snd-loopback"},
};

int loopback_init(void)
{
    platform_device* pdev = platform_device_register_simple("snd-loopback", -1, nullptr, 0);
    if (IS_ERR(pdev))
        return PTR_ERR(pdev);
    return platform_driver_register(&loop_driver);
}
device_initcall(loopback_init);

}  // namespace
