// Channel-map controls: one read-only control per direction telling which
// speaker position each channel of a substream feeds, with the layouts the
// driver supports as TLV data.
#include <sound/control.h>
#include <sound/pcm.h>
#include <drelm/errno.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

extern "C" {

const snd_pcm_chmap_elem snd_pcm_std_chmaps[] = {
    {1, {SNDRV_CHMAP_MONO}},
    {2, {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR}},
    {4, {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR, SNDRV_CHMAP_RL, SNDRV_CHMAP_RR}},
    {6, {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR, SNDRV_CHMAP_RL, SNDRV_CHMAP_RR, SNDRV_CHMAP_FC, SNDRV_CHMAP_LFE}},
    {8,
     {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR, SNDRV_CHMAP_RL, SNDRV_CHMAP_RR, SNDRV_CHMAP_FC, SNDRV_CHMAP_LFE,
      SNDRV_CHMAP_SL, SNDRV_CHMAP_SR}},
    {0, {}},
};

const snd_pcm_chmap_elem snd_pcm_alt_chmaps[] = {
    {1, {SNDRV_CHMAP_MONO}},
    {2, {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR}},
    {4, {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR, SNDRV_CHMAP_RL, SNDRV_CHMAP_RR}},
    {6, {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR, SNDRV_CHMAP_FC, SNDRV_CHMAP_LFE, SNDRV_CHMAP_RL, SNDRV_CHMAP_RR}},
    {8,
     {SNDRV_CHMAP_FL, SNDRV_CHMAP_FR, SNDRV_CHMAP_FC, SNDRV_CHMAP_LFE, SNDRV_CHMAP_RL, SNDRV_CHMAP_RR,
      SNDRV_CHMAP_SL, SNDRV_CHMAP_SR}},
    {0, {}},
};

}  // extern "C"

namespace {

bool valid_chmap_channels(const snd_pcm_chmap* info, int ch)
{
    if ((unsigned)ch > info->max_channels)
        return false;
    return !info->channel_mask || (info->channel_mask & (1U << ch));
}

int pcm_chmap_ctl_info(snd_kcontrol* kcontrol, snd_ctl_elem_info* uinfo)
{
    auto* info = (snd_pcm_chmap*)kcontrol->private_data;
    uinfo->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    uinfo->count = info->max_channels;
    uinfo->value.integer.min = 0;
    uinfo->value.integer.max = SNDRV_CHMAP_LAST;
    return 0;
}

int pcm_chmap_ctl_get(snd_kcontrol* kcontrol, snd_ctl_elem_value* ucontrol)
{
    auto* info = (snd_pcm_chmap*)kcontrol->private_data;
    unsigned int idx = ucontrol->id.index - kcontrol->id.index;
    snd_pcm_substream* substream = info->pcm->streams[info->stream].substream;
    for (; substream; substream = substream->next)
        if ((unsigned)substream->number == idx)
            break;
    if (!substream)
        return -ENODEV;
    memset(ucontrol->value.integer.value, 0, sizeof(ucontrol->value.integer.value));
    // The control lock does not keep the last close from freeing the
    // runtime, and the open mutex comes before the control lock: the stream
    // lock holds the runtime for the read instead.
    snd_pcm_stream_lock_irq(substream);
    const bool open = substream->runtime;
    const unsigned int channels = open ? substream->runtime->channels : 0;
    snd_pcm_stream_unlock_irq(substream);
    if (!open)
        return 0;
    for (const snd_pcm_chmap_elem* map = info->chmap; map->channels; map++) {
        if (map->channels == channels && valid_chmap_channels(info, map->channels)) {
            for (int i = 0; i < map->channels; i++)
                ucontrol->value.integer.value[i] = map->map[i];
            return 0;
        }
    }
    return -EINVAL;
}

int pcm_chmap_ctl_tlv(snd_kcontrol* kcontrol, int, unsigned int size, unsigned int* tlv)
{
    auto* info = (snd_pcm_chmap*)kcontrol->private_data;
    if (size < 8)
        return -ENOMEM;
    if (put_user(SNDRV_CTL_TLVT_CONTAINER, tlv))
        return -EFAULT;
    size -= 8;
    unsigned int* dst = tlv + 2;
    unsigned int count = 0;
    for (const snd_pcm_chmap_elem* map = info->chmap; map->channels; map++) {
        int chs_bytes = map->channels * 4;
        if (!valid_chmap_channels(info, map->channels))
            continue;
        if (size < 8)
            return -ENOMEM;
        if (put_user(SNDRV_CTL_TLVT_CHMAP_FIXED, dst) || put_user(chs_bytes, dst + 1))
            return -EFAULT;
        dst += 2;
        size -= 8;
        count += 8;
        if (size < (unsigned)chs_bytes)
            return -ENOMEM;
        size -= chs_bytes;
        count += chs_bytes;
        for (int c = 0; c < map->channels; c++) {
            if (put_user((unsigned)map->map[c], dst))
                return -EFAULT;
            dst++;
        }
    }
    if (put_user(count, tlv + 1))
        return -EFAULT;
    return 0;
}

void pcm_chmap_ctl_private_free(snd_kcontrol* kcontrol)
{
    auto* info = (snd_pcm_chmap*)kcontrol->private_data;
    info->pcm->streams[info->stream].chmap_kctl = nullptr;
    kfree(info);
}

}  // namespace

extern "C" {

int snd_pcm_add_chmap_ctls(snd_pcm* pcm, int stream, const snd_pcm_chmap_elem* chmap, int max_channels,
                           unsigned long private_value, snd_pcm_chmap** info_ret)
{
    auto* info = (snd_pcm_chmap*)kzalloc(sizeof(snd_pcm_chmap), GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    info->pcm = pcm;
    info->stream = stream;
    info->chmap = chmap;
    info->max_channels = max_channels;
    snd_kcontrol_new knew;
    memset(&knew, 0, sizeof(knew));
    knew.iface = SNDRV_CTL_ELEM_IFACE_PCM;
    knew.access = SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_TLV_READ | SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK;
    knew.info = pcm_chmap_ctl_info;
    knew.get = pcm_chmap_ctl_get;
    knew.tlv.c = pcm_chmap_ctl_tlv;
    knew.name = stream == SNDRV_PCM_STREAM_PLAYBACK ? "Playback Channel Map" : "Capture Channel Map";
    knew.device = pcm->device;
    knew.count = pcm->streams[stream].substream_count;
    knew.private_value = private_value;
    info->kctl = snd_ctl_new1(&knew, info);
    if (!info->kctl) {
        kfree(info);
        return -ENOMEM;
    }
    info->kctl->private_free = pcm_chmap_ctl_private_free;
    int err = snd_ctl_add(pcm->card, info->kctl);
    if (err < 0)
        return err;
    pcm->streams[stream].chmap_kctl = info->kctl;
    if (info_ret)
        *info_ret = info;
    return 0;
}

}  // extern "C"
