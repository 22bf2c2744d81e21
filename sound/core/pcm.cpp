// PCM devices of a card: creation of their directions and substreams,
// registration of the nodes, disconnection and freeing, the binding of a
// substream at open, the PCM requests of the control node and the PCM
// texts of the information tree.
#include <sound/control.h>
#include <sound/info.h>
#include <sound/pcm.h>
#include <drelm/errno.h>
#include <drelm/gfp.h>
#include <drelm/init.h>
#include <drelm/pid.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <asm/page.h>

namespace {

LIST_HEAD(snd_pcm_devices);
LIST_HEAD(snd_pcm_notify_list);
DEFINE_MUTEX(register_mutex);

constexpr const char* snd_pcm_stream_names[] = {"PLAYBACK", "CAPTURE"};
constexpr const char* snd_pcm_access_names[] = {"MMAP_INTERLEAVED", "MMAP_NONINTERLEAVED", "MMAP_COMPLEX",
                                                "RW_INTERLEAVED", "RW_NONINTERLEAVED"};
constexpr const char* snd_pcm_tstamp_mode_names[] = {"NONE", "ENABLE"};

snd_pcm* snd_pcm_get(snd_card* card, int device)
{
    for (snd_pcm* pcm : list_entries(&snd_pcm_devices, &snd_pcm::list))
        if (pcm->card == card && pcm->device == device)
            return pcm;
    return nullptr;
}

int snd_pcm_next(snd_card* card, int device)
{
    for (snd_pcm* pcm : list_entries(&snd_pcm_devices, &snd_pcm::list)) {
        if (pcm->card == card && pcm->device > device)
            return pcm->device;
        if (pcm->card->number > card->number)
            return -1;
    }
    return -1;
}

// Inserts in card and device order; EBUSY for a second device of a number.
int snd_pcm_add(snd_pcm* newpcm)
{
    if (snd_pcm_get(newpcm->card, newpcm->device))
        return -EBUSY;
    for (snd_pcm* pcm : list_entries(&snd_pcm_devices, &snd_pcm::list)) {
        if (pcm->card->number > newpcm->card->number ||
            (pcm->card == newpcm->card && pcm->device > newpcm->device)) {
            list_add(&newpcm->list, pcm->list.prev);
            return 0;
        }
    }
    list_add_tail(&newpcm->list, &snd_pcm_devices);
    return 0;
}

int snd_pcm_control_ioctl(snd_card* card, snd_ctl_file* control, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE: {
        int device;
        if (get_user(device, (int*)arg))
            return -EFAULT;
        mutex_lock(&register_mutex);
        device = snd_pcm_next(card, device);
        mutex_unlock(&register_mutex);
        if (put_user(device, (int*)arg))
            return -EFAULT;
        return 0;
    }
    case SNDRV_CTL_IOCTL_PCM_INFO: {
        struct snd_pcm_info* info = (struct snd_pcm_info*)arg;
        unsigned int device, subdevice;
        int stream;
        if (get_user(device, &info->device) || get_user(stream, &info->stream) ||
            get_user(subdevice, &info->subdevice))
            return -EFAULT;
        if (stream < 0 || stream > 1)
            return -EINVAL;
        mutex_lock(&register_mutex);
        int err;
        snd_pcm* pcm = snd_pcm_get(card, device);
        snd_pcm_str* pstr = pcm ? &pcm->streams[stream] : nullptr;
        snd_pcm_substream* substream = nullptr;
        if (!pcm)
            err = -ENXIO;
        else if (pstr->substream_count == 0)
            err = -ENOENT;
        else if (subdevice >= pstr->substream_count)
            err = -ENXIO;
        else {
            for (substream = pstr->substream; substream; substream = substream->next)
                if (substream->number == (int)subdevice)
                    break;
            err = substream ? 0 : -ENXIO;
        }
        if (!err) {
            struct snd_pcm_info* kinfo = (struct snd_pcm_info*)kmalloc(sizeof(*kinfo), GFP_KERNEL);
            if (!kinfo)
                err = -ENOMEM;
            else {
                snd_pcm_info(substream, kinfo);
                if (copy_to_user(info, kinfo, sizeof(*kinfo)))
                    err = -EFAULT;
                kfree(kinfo);
            }
        }
        mutex_unlock(&register_mutex);
        return err;
    }
    case SNDRV_CTL_IOCTL_PCM_PREFER_SUBDEVICE: {
        int val;
        if (get_user(val, (int*)arg))
            return -EFAULT;
        control->prefer_pcm_subdevice = val;
        return 0;
    }
    }
    return -ENOIOCTLCMD;
}

// ---- Texts ----

void snd_pcm_proc_info_read(snd_pcm_substream* substream, snd_info_buffer* buffer)
{
    struct snd_pcm_info* info = (struct snd_pcm_info*)kmalloc(sizeof(*info), GFP_KERNEL);
    if (!info) {
        printk(KERN_DEBUG "%s: cannot malloc\n", __func__);
        return;
    }
    int err = snd_pcm_info(substream, info);
    if (err < 0) {
        snd_iprintf(buffer, "error %d\n", err);
        kfree(info);
        return;
    }
    snd_iprintf(buffer, "card: %d\n", info->card);
    snd_iprintf(buffer, "device: %d\n", info->device);
    snd_iprintf(buffer, "subdevice: %d\n", info->subdevice);
    snd_iprintf(buffer, "stream: %s\n", snd_pcm_stream_names[info->stream]);
    snd_iprintf(buffer, "id: %s\n", info->id);
    snd_iprintf(buffer, "name: %s\n", info->name);
    snd_iprintf(buffer, "subname: %s\n", info->subname);
    snd_iprintf(buffer, "class: %d\n", info->dev_class);
    snd_iprintf(buffer, "subclass: %d\n", info->dev_subclass);
    snd_iprintf(buffer, "subdevices_count: %d\n", info->subdevices_count);
    snd_iprintf(buffer, "subdevices_avail: %d\n", info->subdevices_avail);
    kfree(info);
}

void snd_pcm_stream_proc_info_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_proc_info_read(((snd_pcm_str*)entry->private_data)->substream, buffer);
}

void snd_pcm_substream_proc_info_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_proc_info_read((snd_pcm_substream*)entry->private_data, buffer);
}

const char* snd_pcm_oss_format_name(int format)
{
    switch (format) {
    case 1: return "MU_LAW";
    case 2: return "A_LAW";
    case 4: return "IMA_ADPCM";
    case 8: return "U8";
    case 16: return "S16_LE";
    case 32: return "S16_BE";
    case 64: return "S8";
    case 128: return "U16_LE";
    case 256: return "U16_BE";
    case 512: return "MPEG";
    default: return "unknown";
    }
}

void snd_pcm_substream_proc_hw_params_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)entry->private_data;
    mutex_lock(&substream->pcm->open_mutex);
    snd_pcm_runtime* runtime = substream->runtime;
    if (!runtime) {
        snd_iprintf(buffer, "closed\n");
    } else if (runtime->status->state == SNDRV_PCM_STATE_OPEN) {
        snd_iprintf(buffer, "no setup\n");
    } else {
        snd_iprintf(buffer, "access: %s\n", snd_pcm_access_name(runtime->access));
        snd_iprintf(buffer, "format: %s\n", snd_pcm_format_name(runtime->format));
        snd_iprintf(buffer, "subformat: %s\n", "STD");
        snd_iprintf(buffer, "channels: %u\n", runtime->channels);
        snd_iprintf(buffer, "rate: %u (%u/%u)\n", runtime->rate, runtime->rate_num, runtime->rate_den);
        snd_iprintf(buffer, "period_size: %lu\n", runtime->period_size);
        snd_iprintf(buffer, "buffer_size: %lu\n", runtime->buffer_size);
        if (substream->oss.oss) {
            snd_iprintf(buffer, "OSS format: %s\n", snd_pcm_oss_format_name(runtime->oss.format));
            snd_iprintf(buffer, "OSS channels: %u\n", runtime->oss.channels);
            snd_iprintf(buffer, "OSS rate: %u\n", runtime->oss.rate);
            snd_iprintf(buffer, "OSS period bytes: %lu\n", (unsigned long)runtime->oss.period_bytes);
            snd_iprintf(buffer, "OSS periods: %u\n", runtime->oss.periods);
            snd_iprintf(buffer, "OSS period frames: %lu\n", (unsigned long)runtime->oss.period_frames);
        }
    }
    mutex_unlock(&substream->pcm->open_mutex);
}

void snd_pcm_substream_proc_sw_params_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)entry->private_data;
    mutex_lock(&substream->pcm->open_mutex);
    snd_pcm_runtime* runtime = substream->runtime;
    if (!runtime) {
        snd_iprintf(buffer, "closed\n");
    } else if (runtime->status->state == SNDRV_PCM_STATE_OPEN) {
        snd_iprintf(buffer, "no setup\n");
    } else {
        // A negative mode passes the checks and behaves as no time stamps.
        snd_iprintf(buffer, "tstamp_mode: %s\n", snd_pcm_tstamp_mode_names[runtime->tstamp_mode == 1]);
        snd_iprintf(buffer, "period_step: %u\n", runtime->period_step);
        snd_iprintf(buffer, "avail_min: %lu\n", runtime->control->avail_min);
        snd_iprintf(buffer, "start_threshold: %lu\n", runtime->start_threshold);
        snd_iprintf(buffer, "stop_threshold: %lu\n", runtime->stop_threshold);
        snd_iprintf(buffer, "silence_threshold: %lu\n", runtime->silence_threshold);
        snd_iprintf(buffer, "silence_size: %lu\n", runtime->silence_size);
        snd_iprintf(buffer, "boundary: %lu\n", runtime->boundary);
    }
    mutex_unlock(&substream->pcm->open_mutex);
}

void snd_pcm_substream_proc_status_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_substream* substream = (snd_pcm_substream*)entry->private_data;
    mutex_lock(&substream->pcm->open_mutex);
    snd_pcm_runtime* runtime = substream->runtime;
    if (!runtime) {
        snd_iprintf(buffer, "closed\n");
        mutex_unlock(&substream->pcm->open_mutex);
        return;
    }
    struct snd_pcm_status status;
    memset(&status, 0, sizeof(status));
    int err = snd_pcm_status(substream, &status);
    if (err < 0) {
        snd_iprintf(buffer, "error %d\n", err);
        mutex_unlock(&substream->pcm->open_mutex);
        return;
    }
    snd_iprintf(buffer, "state: %s\n", snd_pcm_state_name(status.state));
    snd_iprintf(buffer, "owner_pid   : %d\n", pid_vnr(substream->pid_ref));
    snd_iprintf(buffer, "trigger_time: %ld.%09ld\n", (long)status.trigger_tstamp.tv_sec,
                (long)status.trigger_tstamp.tv_nsec);
    snd_iprintf(buffer, "tstamp      : %ld.%09ld\n", (long)status.tstamp.tv_sec, (long)status.tstamp.tv_nsec);
    snd_iprintf(buffer, "delay       : %ld\n", status.delay);
    snd_iprintf(buffer, "avail       : %ld\n", status.avail);
    snd_iprintf(buffer, "avail_max   : %ld\n", status.avail_max);
    snd_iprintf(buffer, "-----\n");
    snd_iprintf(buffer, "hw_ptr      : %ld\n", runtime->status->hw_ptr);
    snd_iprintf(buffer, "appl_ptr    : %ld\n", runtime->control->appl_ptr);
    mutex_unlock(&substream->pcm->open_mutex);
}

snd_info_entry* card_text(snd_card* card, const char* name, snd_info_entry* parent, void* data,
                          void (*read)(snd_info_entry*, snd_info_buffer*))
{
    snd_info_entry* entry = snd_info_create_card_entry(card, name, parent);
    if (!entry)
        return nullptr;
    snd_info_set_text_ops(entry, data, read);
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return nullptr;
    }
    return entry;
}

snd_info_entry* card_dir(snd_card* card, const char* name, snd_info_entry* parent)
{
    snd_info_entry* entry = snd_info_create_card_entry(card, name, parent);
    if (!entry)
        return nullptr;
    entry->mode = S_IFDIR | 0555;
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        return nullptr;
    }
    return entry;
}

int snd_pcm_substream_proc_init(snd_pcm_substream* substream)
{
    snd_card* card = substream->pcm->card;
    char name[16];
    snprintf(name, sizeof(name), "sub%i", substream->number);
    snd_info_entry* dir = card_dir(card, name, substream->pstr->proc_root);
    if (!dir)
        return -ENOMEM;
    substream->proc_root = dir;
    substream->proc_info_entry = card_text(card, "info", dir, substream, snd_pcm_substream_proc_info_read);
    substream->proc_hw_params_entry =
        card_text(card, "hw_params", dir, substream, snd_pcm_substream_proc_hw_params_read);
    substream->proc_sw_params_entry =
        card_text(card, "sw_params", dir, substream, snd_pcm_substream_proc_sw_params_read);
    substream->proc_status_entry = card_text(card, "status", dir, substream, snd_pcm_substream_proc_status_read);
    return 0;
}

void snd_pcm_substream_proc_done(snd_pcm_substream* substream)
{
    snd_info_free_entry(substream->proc_info_entry);
    substream->proc_info_entry = nullptr;
    snd_info_free_entry(substream->proc_hw_params_entry);
    substream->proc_hw_params_entry = nullptr;
    snd_info_free_entry(substream->proc_sw_params_entry);
    substream->proc_sw_params_entry = nullptr;
    snd_info_free_entry(substream->proc_status_entry);
    substream->proc_status_entry = nullptr;
    snd_info_free_entry(substream->proc_root);
    substream->proc_root = nullptr;
}

void snd_pcm_free_stream(snd_pcm_str* pstr)
{
    snd_pcm_substream* substream = pstr->substream;
    while (substream) {
        snd_pcm_substream* next = substream->next;
        snd_pcm_timer_done(substream);
        snd_pcm_substream_proc_done(substream);
        kfree(substream);
        substream = next;
    }
    snd_info_free_entry(pstr->proc_info_entry);
    pstr->proc_info_entry = nullptr;
    snd_info_free_entry(pstr->proc_root);
    pstr->proc_root = nullptr;
    for (snd_pcm_oss_setup* setup = pstr->oss.setup_list; setup;) {
        snd_pcm_oss_setup* next = setup->next;
        kfree(setup->task_name);
        kfree(setup);
        setup = next;
    }
    pstr->oss.setup_list = nullptr;
}

int snd_pcm_free(snd_pcm* pcm)
{
    if (!pcm)
        return 0;
    for (snd_pcm_notify_ops* notify : list_entries(&snd_pcm_notify_list, &snd_pcm_notify_ops::list))
        notify->n_unregister(pcm);
    if (pcm->private_free)
        pcm->private_free(pcm);
    snd_pcm_lib_preallocate_free_for_all(pcm);
    snd_pcm_free_stream(&pcm->streams[SNDRV_PCM_STREAM_PLAYBACK]);
    snd_pcm_free_stream(&pcm->streams[SNDRV_PCM_STREAM_CAPTURE]);
    kfree(pcm);
    return 0;
}

int snd_pcm_dev_free(snd_device* device) { return snd_pcm_free((snd_pcm*)device->device_data); }

ssize_t show_pcm_class(device* dev, device_attribute*, char* buf)
{
    static const char* const strs[] = {"generic", "multi", "modem", "digitizer"};
    snd_pcm* pcm = (snd_pcm*)dev_get_drvdata(dev);
    const char* str;
    if (!pcm)
        str = "none";
    else
        str = pcm->dev_class < 4 ? strs[pcm->dev_class] : "none";
    return snprintf(buf, PAGE_SIZE, "%s\n", str);
}

const device_attribute pcm_attrs = {{"pcm_class", 0444}, show_pcm_class, nullptr};

int snd_pcm_dev_register(snd_device* device)
{
    snd_pcm* pcm = (snd_pcm*)device->device_data;
    mutex_lock(&register_mutex);
    int err = snd_pcm_add(pcm);
    if (err) {
        mutex_unlock(&register_mutex);
        return err;
    }
    for (int cidx = 0; cidx < 2 && !pcm->internal; cidx++) {
        if (!pcm->streams[cidx].substream)
            continue;
        char str[16];
        int devtype = cidx == SNDRV_PCM_STREAM_PLAYBACK ? SNDRV_DEVICE_TYPE_PCM_PLAYBACK
                                                        : SNDRV_DEVICE_TYPE_PCM_CAPTURE;
        snprintf(str, sizeof(str), "pcmC%iD%i%c", pcm->card->number, pcm->device,
                 cidx == SNDRV_PCM_STREAM_PLAYBACK ? 'p' : 'c');
        err = snd_register_device_for_dev(devtype, pcm->card, pcm->device, &snd_pcm_f_ops[cidx], pcm, str,
                                          pcm->dev ? pcm->dev : pcm->card->card_dev);
        if (err < 0) {
            // A playback node already made goes with the device.
            if (cidx == SNDRV_PCM_STREAM_CAPTURE && pcm->streams[0].substream)
                snd_unregister_device(SNDRV_DEVICE_TYPE_PCM_PLAYBACK, pcm->card, pcm->device);
            list_del(&pcm->list);
            mutex_unlock(&register_mutex);
            return err;
        }
        snd_add_device_sysfs_file(devtype, pcm->card, pcm->device, &pcm_attrs);
        for (snd_pcm_substream* substream = pcm->streams[cidx].substream; substream; substream = substream->next)
            snd_pcm_timer_init(substream);
    }
    for (snd_pcm_notify_ops* notify : list_entries(&snd_pcm_notify_list, &snd_pcm_notify_ops::list))
        notify->n_register(pcm);
    mutex_unlock(&register_mutex);
    return 0;
}

int snd_pcm_dev_disconnect(snd_device* device)
{
    snd_pcm* pcm = (snd_pcm*)device->device_data;
    mutex_lock(&register_mutex);
    if (list_empty(&pcm->list)) {
        mutex_unlock(&register_mutex);
        return 0;
    }
    mutex_lock(&pcm->open_mutex);
    wake_up(&pcm->open_wait);
    list_del_init(&pcm->list);
    for (int cidx = 0; cidx < 2; cidx++) {
        for (snd_pcm_substream* substream = pcm->streams[cidx].substream; substream; substream = substream->next) {
            snd_pcm_stream_lock_irq(substream);
            if (substream->runtime) {
                // The driver stops a running stream now: once disconnected
                // nothing would stop it before the last close frees its buffer.
                if (snd_pcm_running(substream))
                    snd_pcm_stop(substream, SNDRV_PCM_STATE_DISCONNECTED);
                substream->runtime->status->state = SNDRV_PCM_STATE_DISCONNECTED;
                wake_up(&substream->runtime->sleep);
                wake_up(&substream->runtime->tsleep);
            }
            snd_pcm_stream_unlock_irq(substream);
        }
    }
    for (snd_pcm_notify_ops* notify : list_entries(&snd_pcm_notify_list, &snd_pcm_notify_ops::list))
        notify->n_disconnect(pcm);
    for (int cidx = 0; cidx < 2; cidx++) {
        int devtype = cidx == SNDRV_PCM_STREAM_PLAYBACK ? SNDRV_DEVICE_TYPE_PCM_PLAYBACK
                                                        : SNDRV_DEVICE_TYPE_PCM_CAPTURE;
        snd_unregister_device(devtype, pcm->card, pcm->device);
        if (pcm->streams[cidx].chmap_kctl) {
            // Readers of the card's elements may be walking the list.
            down_write(&pcm->card->controls_rwsem);
            snd_ctl_remove(pcm->card, pcm->streams[cidx].chmap_kctl);
            up_write(&pcm->card->controls_rwsem);
            pcm->streams[cidx].chmap_kctl = nullptr;
        }
    }
    mutex_unlock(&pcm->open_mutex);
    mutex_unlock(&register_mutex);
    return 0;
}

snd_device_ops pcm_component_ops = {
    .dev_free = snd_pcm_dev_free,
    .dev_register = snd_pcm_dev_register,
    .dev_disconnect = snd_pcm_dev_disconnect,
};

int _snd_pcm_new(snd_card* card, const char* id, int device, int playback_count, int capture_count,
                 bool internal, snd_pcm** rpcm)
{
    if (rpcm)
        *rpcm = nullptr;
    if (!card)
        return -ENXIO;
    // The minors leave room for devices 0-7 per card and direction.
    if (device < 0 || device > 7 || playback_count < 0 || capture_count < 0)
        return -EINVAL;
    snd_pcm* pcm = (snd_pcm*)kzalloc(sizeof(*pcm), GFP_KERNEL);
    if (!pcm) {
        printk(KERN_ERR "Cannot allocate PCM\n");
        return -ENOMEM;
    }
    pcm->card = card;
    pcm->device = device;
    pcm->internal = internal;
    INIT_LIST_HEAD(&pcm->list);
    if (id)
        strlcpy(pcm->id, id, sizeof(pcm->id));
    if (snd_pcm_new_stream(pcm, SNDRV_PCM_STREAM_PLAYBACK, playback_count) < 0 ||
        snd_pcm_new_stream(pcm, SNDRV_PCM_STREAM_CAPTURE, capture_count) < 0) {
        snd_pcm_free(pcm);
        return -ENOMEM;
    }
    mutex_init(&pcm->open_mutex);
    init_waitqueue_head(&pcm->open_wait);
    int err = snd_device_new(card, SNDRV_DEV_PCM, pcm, &pcm_component_ops);
    if (err < 0) {
        snd_pcm_free(pcm);
        return err;
    }
    if (rpcm)
        *rpcm = pcm;
    return 0;
}

snd_info_entry* snd_pcm_proc_entry;

void snd_pcm_proc_read(snd_info_entry*, snd_info_buffer* buffer)
{
    mutex_lock(&register_mutex);
    for (snd_pcm* pcm : list_entries(&snd_pcm_devices, &snd_pcm::list)) {
        snd_iprintf(buffer, "%02i-%02i: %s : %s", pcm->card->number, pcm->device, pcm->id, pcm->name);
        if (pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream)
            snd_iprintf(buffer, " : playback %i", pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream_count);
        if (pcm->streams[SNDRV_PCM_STREAM_CAPTURE].substream)
            snd_iprintf(buffer, " : capture %i", pcm->streams[SNDRV_PCM_STREAM_CAPTURE].substream_count);
        snd_iprintf(buffer, "\n");
    }
    mutex_unlock(&register_mutex);
}

int adsa_pcm_init(void)
{
    snd_ctl_register_ioctl(snd_pcm_control_ioctl);
    snd_info_entry* entry = snd_info_create_module_entry(nullptr, "pcm", nullptr);
    if (entry) {
        snd_info_set_text_ops(entry, nullptr, snd_pcm_proc_read);
        if (snd_info_register(entry) < 0) {
            snd_info_free_entry(entry);
            entry = nullptr;
        }
    }
    snd_pcm_proc_entry = entry;
    return 0;
}
device_initcall(adsa_pcm_init);

}  // namespace

extern "C" {

const char* const snd_pcm_state_names[8] = {"OPEN", "SETUP", "PREPARED", "RUNNING",
                                            "XRUN", "DRAINING", "PAUSED", "SUSPENDED"};

const char* snd_pcm_state_name(int state)
{
    if (state >= 0 && state < 8)
        return snd_pcm_state_names[state];
    return "DISCONNECTED";
}

const char* snd_pcm_access_name(int access)
{
    if (access >= 0 && access < 5)
        return snd_pcm_access_names[access];
    return "?";
}

int snd_pcm_new(snd_card* card, const char* id, int device, int playback_count, int capture_count,
                snd_pcm** rpcm)
{
    return _snd_pcm_new(card, id, device, playback_count, capture_count, false, rpcm);
}

int snd_pcm_new_internal(snd_card* card, const char* id, int device, int playback_count, int capture_count,
                         snd_pcm** rpcm)
{
    return _snd_pcm_new(card, id, device, playback_count, capture_count, true, rpcm);
}

int snd_pcm_new_stream(snd_pcm* pcm, int stream, int substream_count)
{
    snd_pcm_str* pstr = &pcm->streams[stream];
    mutex_init(&pstr->oss.setup_mutex);
    pstr->stream = stream;
    pstr->pcm = pcm;
    pstr->substream_count = substream_count;
    if (!substream_count)
        return 0;
    if (!pcm->internal) {
        char name[16];
        snprintf(name, sizeof(name), "pcm%i%c", pcm->device, stream == SNDRV_PCM_STREAM_PLAYBACK ? 'p' : 'c');
        pstr->proc_root = card_dir(pcm->card, name, pcm->card->proc_root);
        if (!pstr->proc_root) {
            printk(KERN_ERR "Error in snd_pcm_stream_proc_init\n");
            return -ENOMEM;
        }
        pstr->proc_info_entry = card_text(pcm->card, "info", pstr->proc_root, pstr, snd_pcm_stream_proc_info_read);
    }
    snd_pcm_substream* prev = nullptr;
    for (int idx = 0; idx < substream_count; idx++) {
        snd_pcm_substream* substream = (snd_pcm_substream*)kzalloc(sizeof(*substream), GFP_KERNEL);
        if (!substream) {
            printk(KERN_ERR "Cannot allocate PCM substream\n");
            return -ENOMEM;
        }
        substream->pcm = pcm;
        substream->pstr = pstr;
        substream->number = idx;
        substream->stream = stream;
        snprintf(substream->name, sizeof(substream->name), "subdevice #%i", idx);
        substream->buffer_bytes_max = ~0u;
        if (!prev)
            pstr->substream = substream;
        else
            prev->next = substream;
        if (!pcm->internal && snd_pcm_substream_proc_init(substream) < 0) {
            printk(KERN_ERR "Error in snd_pcm_stream_proc_init\n");
            if (!prev)
                pstr->substream = nullptr;
            else
                prev->next = nullptr;
            kfree(substream);
            return -ENOMEM;
        }
        substream->group = &substream->self_group;
        spin_lock_init(&substream->self_group.lock);
        INIT_LIST_HEAD(&substream->self_group.substreams);
        list_add_tail(&substream->link_list, &substream->self_group.substreams);
        substream->self_group.count = 1;
        atomic_set(&substream->mmap_count, 0);
        prev = substream;
    }
    return 0;
}

void snd_pcm_set_ops(snd_pcm* pcm, int direction, const snd_pcm_ops* ops)
{
    for (snd_pcm_substream* substream = pcm->streams[direction].substream; substream; substream = substream->next)
        substream->ops = ops;
}

void snd_pcm_set_sync(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    runtime->sync[0] = substream->pcm->card->number;
    runtime->sync[1] = runtime->sync[2] = runtime->sync[3] = ~0u;
}

int snd_pcm_notify(snd_pcm_notify_ops* notify, int nfree)
{
    if (!notify || !notify->n_register || !notify->n_unregister || !notify->n_disconnect)
        return -EINVAL;
    mutex_lock(&register_mutex);
    if (nfree) {
        list_del(&notify->list);
        for (snd_pcm* pcm : list_entries(&snd_pcm_devices, &snd_pcm::list))
            notify->n_unregister(pcm);
    } else {
        list_add_tail(&notify->list, &snd_pcm_notify_list);
        for (snd_pcm* pcm : list_entries(&snd_pcm_devices, &snd_pcm::list))
            notify->n_register(pcm);
    }
    mutex_unlock(&register_mutex);
    return 0;
}

int snd_pcm_attach_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsubstream)
{
    *rsubstream = nullptr;
    snd_pcm_str* pstr = &pcm->streams[stream];
    if (!pstr->substream || !pstr->substream_count)
        return -ENODEV;
    snd_card* card = pcm->card;
    int prefer_subdevice = -1;
    unsigned long flags;
    read_lock_irqsave(&card->ctl_files_rwlock, flags);
    for (snd_ctl_file* kctl : list_entries(&card->ctl_files, &snd_ctl_file::list)) {
        if (kctl->owner_pid == task_pid(current)) {
            prefer_subdevice = kctl->prefer_pcm_subdevice;
            if (prefer_subdevice != -1)
                break;
        }
    }
    read_unlock_irqrestore(&card->ctl_files_rwlock, flags);

    snd_pcm_substream* substream = nullptr;
    switch (stream) {
    case SNDRV_PCM_STREAM_PLAYBACK:
    case SNDRV_PCM_STREAM_CAPTURE:
        if (pcm->info_flags & SNDRV_PCM_INFO_HALF_DUPLEX) {
            for (substream = pcm->streams[stream ^ 1].substream; substream; substream = substream->next)
                if (substream->ref_count > 0)
                    return -EAGAIN;
        }
        break;
    default: return -EINVAL;
    }
    if (f && (f->f_flags & O_APPEND)) {
        if (prefer_subdevice < 0) {
            if (pstr->substream_count > 1)
                return -EINVAL;
            substream = pstr->substream;
        } else {
            for (substream = pstr->substream; substream; substream = substream->next)
                if (substream->number == prefer_subdevice)
                    break;
            if (!substream)
                return -ENODEV;
        }
        if (substream->ref_count <= 0)
            return -EBADFD;
        substream->ref_count++;
        *rsubstream = substream;
        return 0;
    }
    substream = nullptr;
    if (prefer_subdevice >= 0) {
        for (snd_pcm_substream* s = pstr->substream; s; s = s->next)
            if (s->ref_count <= 0 && s->number == prefer_subdevice) {
                substream = s;
                break;
            }
    }
    if (!substream)
        for (snd_pcm_substream* s = pstr->substream; s; s = s->next)
            if (s->ref_count <= 0) {
                substream = s;
                break;
            }
    if (!substream)
        return -EAGAIN;

    snd_pcm_runtime* runtime = (snd_pcm_runtime*)kzalloc(sizeof(*runtime), GFP_KERNEL);
    if (!runtime)
        return -ENOMEM;
    runtime->status = (snd_pcm_mmap_status*)get_zeroed_page(GFP_KERNEL);
    if (!runtime->status) {
        kfree(runtime);
        return -ENOMEM;
    }
    runtime->control = (snd_pcm_mmap_control*)get_zeroed_page(GFP_KERNEL);
    if (!runtime->control) {
        free_page((unsigned long)runtime->status);
        kfree(runtime);
        return -ENOMEM;
    }
    init_waitqueue_head(&runtime->sleep);
    init_waitqueue_head(&runtime->tsleep);
    runtime->status->state = SNDRV_PCM_STATE_OPEN;
    mutex_init(&runtime->oss.params_lock);
    substream->runtime = runtime;
    substream->private_data = pcm->private_data;
    substream->ref_count = 1;
    substream->f_flags = f ? f->f_flags : 0;
    substream->pid_ref = get_pid(task_pid(current));
    pstr->substream_opened++;
    *rsubstream = substream;
    return 0;
}

void snd_pcm_detach_substream(snd_pcm_substream* substream)
{
    snd_pcm_runtime* runtime = substream->runtime;
    if (!runtime)
        return;
    // Readers without the open mutex (the channel-map control) reach the
    // runtime under the stream lock: once it is cleared there, none is left.
    snd_pcm_stream_lock_irq(substream);
    substream->runtime = nullptr;
    snd_pcm_stream_unlock_irq(substream);
    if (runtime->private_free)
        runtime->private_free(runtime);
    free_page((unsigned long)runtime->status);
    free_page((unsigned long)runtime->control);
    kfree(runtime->hw_constraints.rules);
    kfree(runtime);
    put_pid(substream->pid_ref);
    substream->pid_ref = nullptr;
    substream->pstr->substream_opened--;
}

int snd_pcm_info(snd_pcm_substream* substream, struct snd_pcm_info* info)
{
    snd_pcm_runtime* runtime = substream->runtime;
    snd_pcm* pcm = substream->pcm;
    snd_pcm_str* pstr = substream->pstr;
    memset(info, 0, sizeof(*info));
    info->card = pcm->card->number;
    info->device = pcm->device;
    info->stream = substream->stream;
    info->subdevice = substream->number;
    strlcpy((char*)info->id, pcm->id, sizeof(info->id));
    strlcpy((char*)info->name, pcm->name, sizeof(info->name));
    info->dev_class = pcm->dev_class;
    info->dev_subclass = pcm->dev_subclass;
    info->subdevices_count = pstr->substream_count;
    info->subdevices_avail = pstr->substream_count - pstr->substream_opened;
    strlcpy((char*)info->subname, substream->name, sizeof(info->subname));
    if (runtime) {
        memcpy(info->sync, runtime->sync, sizeof(info->sync));
        substream->ops->ioctl(substream, SNDRV_PCM_IOCTL1_INFO, info);
    }
    return 0;
}

}  // extern "C"
