// OSS-compatible minors on the legacy major, the OSS "devices" list and the
// "sndstat" status text.
#include <sound/core.h>
#include <sound/info.h>
#include <sound/oss.h>
#include <drelm/errno.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/utsname.h>

namespace {

// Publishes OSS-style nodes beside the native ones and produces the OSS "devices" and "sndstat"
// texts. Registration maps type, card and device to a legacy minor, stores an entry in
// snd_oss_minors and registers the number, plus an alias minor for some units; removal recomputes
// the same numbers and undoes both. The sndstat strings live in a separate table with its own
// mutex, filled through snd_oss_info_register and printed when the text is read.
constexpr int SNDRV_OSS_MINORS = 256;
snd_minor* snd_oss_minors[SNDRV_OSS_MINORS];
DEFINE_MUTEX(sound_oss_mutex);

constexpr int SNDRV_CARDS_OSS = 16;

// A card owns 16 minors, so the table holds cards 0 to 15. dev is a choice between two units, not
// an offset: 0 picks the first and any other value the second. The first PCM of card 2 gives 32 +
// SNDRV_MINOR_OSS_PCM.
int snd_oss_kernel_minor(int type, snd_card* card, int dev)
{
    int minor;
    switch (type) {
    case SNDRV_OSS_DEVICE_TYPE_MIXER:
        if (!card)
            return -EINVAL;
        minor = card->number * 16 + (dev ? SNDRV_MINOR_OSS_MIXER1 : SNDRV_MINOR_OSS_MIXER);
        break;
    case SNDRV_OSS_DEVICE_TYPE_SEQUENCER: minor = SNDRV_MINOR_OSS_SEQUENCER; break;
    case SNDRV_OSS_DEVICE_TYPE_MUSIC: minor = SNDRV_MINOR_OSS_MUSIC; break;
    case SNDRV_OSS_DEVICE_TYPE_PCM:
        if (!card)
            return -EINVAL;
        minor = card->number * 16 + (dev ? SNDRV_MINOR_OSS_PCM1 : SNDRV_MINOR_OSS_PCM);
        break;
    case SNDRV_OSS_DEVICE_TYPE_MIDI:
        if (!card)
            return -EINVAL;
        minor = card->number * 16 + (dev ? SNDRV_MINOR_OSS_MIDI1 : SNDRV_MINOR_OSS_MIDI);
        break;
    case SNDRV_OSS_DEVICE_TYPE_DMFM:
        if (!card)
            return -EINVAL;
        minor = card->number * 16 + SNDRV_MINOR_OSS_DMFM;
        break;
    case SNDRV_OSS_DEVICE_TYPE_SNDSTAT: minor = SNDRV_MINOR_OSS_SNDSTAT; break;
    default: return -EINVAL;
    }
    // Card 16 would start at minor 256, just past the table.
    if (minor < 0 || minor >= SNDRV_OSS_MINORS)
        return -EINVAL;
    return minor;
}

// The alias unit OSS expects beside dsp, midi and amidi, or -1.
int alias_unit(int minor)
{
    // The low four bits are the unit and the rest is the card's base, so the alias stays on the
    // same card. The second PCM unit has no case here and gets no alias.
    switch (minor & 15) {
    case SNDRV_MINOR_OSS_PCM: return (minor & ~15) | SNDRV_MINOR_OSS_AUDIO;
    case SNDRV_MINOR_OSS_MIDI: return (minor & ~15) | SNDRV_MINOR_OSS_DMMIDI;
    case SNDRV_MINOR_OSS_MIDI1: return (minor & ~15) | SNDRV_MINOR_OSS_DMMIDI1;
    default: return -1;
    }
}

const char* snd_oss_device_type_name(int type)
{
    switch (type) {
    case SNDRV_OSS_DEVICE_TYPE_MIXER: return "mixer";
    case SNDRV_OSS_DEVICE_TYPE_SEQUENCER:
    case SNDRV_OSS_DEVICE_TYPE_MUSIC: return "sequencer";
    case SNDRV_OSS_DEVICE_TYPE_PCM: return "digital audio";
    case SNDRV_OSS_DEVICE_TYPE_MIDI: return "raw midi";
    case SNDRV_OSS_DEVICE_TYPE_DMFM: return "hardware dependent";
    default: return "?";
    }
}

void snd_minor_info_oss_read(snd_info_entry*, snd_info_buffer* buffer)
{
    mutex_lock(&sound_oss_mutex);
    for (int minor = 0; minor < SNDRV_OSS_MINORS; ++minor) {
        snd_minor* mptr = snd_oss_minors[minor];
        if (!mptr)
            continue;
        // An aliased entry sits in two slots, so it prints two lines that differ in the minor.
        if (mptr->card >= 0)
            snd_iprintf(buffer, "%3i: [%i-%2i]: %s\n", minor, mptr->card, mptr->device,
                        snd_oss_device_type_name(mptr->type));
        else
            snd_iprintf(buffer, "%3i:       : %s\n", minor, snd_oss_device_type_name(mptr->type));
    }
    mutex_unlock(&sound_oss_mutex);
}

snd_info_entry* snd_minor_info_oss_entry;

// ---- sndstat ----

constexpr int SNDRV_OSS_INFO_DEV_COUNT = 6;
char* snd_sndstat_strings[SNDRV_CARDS][SNDRV_OSS_INFO_DEV_COUNT];
DEFINE_MUTEX(strings);
snd_info_entry* snd_sndstat_proc_entry;

void snd_sndstat_show_strings(snd_info_buffer* buf, const char* id, int dev)
{
    snd_iprintf(buf, "\n%s:", id);
    mutex_lock(&strings);
    bool any = false;
    // One hold of the mutex covers both passes, so the heading chosen after the first still fits
    // the rows printed by the second.
    for (int idx = 0; idx < SNDRV_CARDS; idx++)
        if (snd_sndstat_strings[idx][dev])
            any = true;
    if (any) {
        snd_iprintf(buf, "\n");
        for (int idx = 0; idx < SNDRV_CARDS; idx++)
            if (snd_sndstat_strings[idx][dev])
                snd_iprintf(buf, "%i: %s\n", idx, snd_sndstat_strings[idx][dev]);
    } else {
        snd_iprintf(buf, " NOT ENABLED IN CONFIG\n");
    }
    mutex_unlock(&strings);
}

void snd_sndstat_proc_read(snd_info_entry*, snd_info_buffer* buffer)
{
    new_utsname* u = init_utsname();
    snd_iprintf(buffer, "Sound Driver:3.8.1a-980706 (ADSA emulation code)\n");
    snd_iprintf(buffer, "Kernel: %s %s %s %s %s\n", u->sysname, u->nodename, u->release, u->version, u->machine);
    snd_iprintf(buffer, "Config options: 0\n");
    snd_iprintf(buffer, "\nInstalled drivers: \n");
    snd_iprintf(buffer, "Type 10: ADSA emulation\n");
    snd_iprintf(buffer, "\nCard config: \n");
    snd_card_info_read_oss(buffer);
    snd_sndstat_show_strings(buffer, "Audio devices", SNDRV_OSS_INFO_DEV_AUDIO);
    snd_sndstat_show_strings(buffer, "Synth devices", SNDRV_OSS_INFO_DEV_SYNTH);
    snd_sndstat_show_strings(buffer, "Midi devices", SNDRV_OSS_INFO_DEV_MIDI);
    snd_sndstat_show_strings(buffer, "Timers", SNDRV_OSS_INFO_DEV_TIMERS);
    snd_sndstat_show_strings(buffer, "Mixers", SNDRV_OSS_INFO_DEV_MIXERS);
}

}  // namespace

extern "C" {

void* snd_lookup_oss_minor_data(unsigned int minor, int type)
{
    if (minor >= SNDRV_OSS_MINORS)
        return nullptr;
    void* private_data = nullptr;
    mutex_lock(&sound_oss_mutex);
    snd_minor* mreg = snd_oss_minors[minor];
    if (mreg && mreg->type == type) {
        private_data = mreg->private_data;
        // A non-null result for a card entry comes with a card reference that the caller must
        // drop. It is taken under the mutex, so the entry cannot be unregistered in between.
        if (private_data && mreg->card_ptr)
            atomic_inc(&mreg->card_ptr->refcount);
    }
    mutex_unlock(&sound_oss_mutex);
    return private_data;
}

int snd_register_oss_device(int type, snd_card* card, int dev, const file_operations* f_ops,
                            void* private_data)
{
    int minor = snd_oss_kernel_minor(type, card, dev);
    // Tested before the minor: cards from 16 up have just produced -EINVAL, but here they count as
    // success without an OSS node. snd_unregister_oss_device repeats the same order, so both calls
    // agree.
    if (card && card->number >= SNDRV_CARDS_OSS)
        return 0;
    if (minor < 0)
        return minor;
    int track2 = alias_unit(minor);
    snd_minor* preg = (snd_minor*)kzalloc(sizeof(*preg), GFP_KERNEL);
    if (!preg)
        return -ENOMEM;
    preg->type = type;
    preg->card = card ? card->number : -1;
    preg->device = dev;
    preg->f_ops = f_ops;
    preg->private_data = private_data;
    preg->card_ptr = card;
    device* carddev = card ? card->card_dev : nullptr;
    mutex_lock(&sound_oss_mutex);
    // The slot is filled before the number is registered; lookups wait on the mutex until both
    // units are set or undone.
    snd_oss_minors[minor] = preg;
    int register1 = register_sound_special_device(f_ops, minor, carddev);
    // The value -1 marks the alias as not registered, so the fail path skips it.
    int register2 = -1;
    if (register1 != minor)
        goto fail;
    if (track2 >= 0) {
        register2 = register_sound_special_device(f_ops, track2, carddev);
        if (register2 != track2)
            goto fail;
        // Both slots point to one entry, so removal has to clear both but free once.
        snd_oss_minors[track2] = preg;
    }
    mutex_unlock(&sound_oss_mutex);
    return 0;

fail:
    if (register2 >= 0)
        unregister_sound_special(register2);
    if (register1 >= 0)
        unregister_sound_special(register1);
    // The alias slot is written last, with no failure possible after it, so the primary slot is
    // the one to clear.
    snd_oss_minors[minor] = nullptr;
    mutex_unlock(&sound_oss_mutex);
    kfree(preg);
    return -EBUSY;
}

int snd_unregister_oss_device(int type, snd_card* card, int dev)
{
    int minor = snd_oss_kernel_minor(type, card, dev);
    if (card && card->number >= SNDRV_CARDS_OSS)
        return 0;
    if (minor < 0)
        return minor;
    mutex_lock(&sound_oss_mutex);
    snd_minor* mptr = snd_oss_minors[minor];
    if (!mptr) {
        mutex_unlock(&sound_oss_mutex);
        return -ENOENT;
    }
    // The numbers are given back before the slots are cleared, all under the mutex, so no lookup
    // sees a half-removed pair.
    unregister_sound_special(minor);
    int track2 = alias_unit(minor);
    if (track2 >= 0) {
        unregister_sound_special(track2);
        snd_oss_minors[track2] = nullptr;
    }
    snd_oss_minors[minor] = nullptr;
    mutex_unlock(&sound_oss_mutex);
    kfree(mptr);
    return 0;
}

int snd_oss_info_register(int dev, int num, char* string)
{
    if (dev < 0 || dev >= SNDRV_OSS_INFO_DEV_COUNT || num < 0 || num >= SNDRV_CARDS)
        return -ENXIO;
    mutex_lock(&strings);
    // Null removes the line; kfree accepts a slot that is already empty.
    if (!string) {
        kfree(snd_sndstat_strings[num][dev]);
        snd_sndstat_strings[num][dev] = nullptr;
    } else {
        // The copy is made before the old string is freed, so a failed allocation leaves the old
        // text in place. The caller keeps its own buffer.
        char* x = kstrdup(string, GFP_KERNEL);
        if (!x) {
            mutex_unlock(&strings);
            return -ENOMEM;
        }
        kfree(snd_sndstat_strings[num][dev]);
        snd_sndstat_strings[num][dev] = x;
    }
    mutex_unlock(&strings);
    return 0;
}

int snd_minor_info_oss_init(void)
{
    snd_info_entry* entry = snd_info_create_module_entry(nullptr, "devices", snd_oss_root);
    if (entry) {
        entry->c.text.read = snd_minor_info_oss_read;
        if (snd_info_register(entry) < 0) {
            snd_info_free_entry(entry);
            entry = nullptr;
        }
    }
    // Null when the entry could not be created or registered; the result is 0 even then, so a
    // missing text does not count as an error.
    snd_minor_info_oss_entry = entry;
    return 0;
}

int snd_minor_info_oss_done(void)
{
    snd_info_free_entry(snd_minor_info_oss_entry);
    return 0;
}

int snd_info_minor_register(void)
{
    // Wipes the pointers without freeing them, so this has to run before the first string is
    // registered.
    memset(snd_sndstat_strings, 0, sizeof(snd_sndstat_strings));
    snd_info_entry* entry = snd_info_create_module_entry(nullptr, "sndstat", snd_oss_root);
    if (entry) {
        entry->c.text.read = snd_sndstat_proc_read;
        if (snd_info_register(entry) < 0) {
            snd_info_free_entry(entry);
            entry = nullptr;
        }
    }
    snd_sndstat_proc_entry = entry;
    return 0;
}

int snd_info_minor_unregister(void)
{
    snd_info_free_entry(snd_sndstat_proc_entry);
    snd_sndstat_proc_entry = nullptr;
    return 0;
}

}  // extern "C"
