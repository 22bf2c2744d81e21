// The sound core's registries and bookkeeping without a card driver: the
// legacy unit lists of major 14, card indexes and ids, numeric ids of
// control elements, OSS minors with their alias units, sample-format sizes
// and silence, the period length of the PCM timer, and channel-map reads
// racing the last close of a substream on the other CPU.
#include <sound/control.h>
#include <sound/core.h>
#include <sound/oss.h>
#include <sound/pcm.h>
#include <drelm/errno.h>
#include <drelm/mutex.h>
#include <drelm/rwsem.h>
#include <drelm/ktest.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/slab.h>
#include <drelm/string.h>

#include "../other_cpu.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktsndcore."

// Opens and closes in the channel-map race; the long run asks for more on
// the command line.
static int chmap_opens = 500;
module_param(chmap_opens, int, 0);

namespace {

const file_operations unit_fops = {.owner = THIS_MODULE};

KTEST_STAGE(KTEST_LATE, snd_core, legacy_units_take_first_free_minors)
{
    KEXPECT_EQ(register_sound_dsp(&unit_fops, -1), 3);
    KEXPECT_EQ(register_sound_dsp(&unit_fops, -1), 19);
    KEXPECT_EQ(register_sound_dsp(&unit_fops, -1), 35);
    unregister_sound_dsp(19);
    KEXPECT_EQ(register_sound_dsp(&unit_fops, -1), 19);
    KEXPECT_EQ(register_sound_dsp(&unit_fops, 1), -EBUSY);
    for (int m : {3, 19, 35})
        unregister_sound_dsp(m);

    // Mixers fill 0, 16 ... 112; a given index has no upper bound.
    for (int k = 0; k < 8; k++)
        KEXPECT_EQ(register_sound_mixer(&unit_fops, -1), k * 16);
    KEXPECT_EQ(register_sound_mixer(&unit_fops, -1), -ENOENT);
    KEXPECT_EQ(register_sound_mixer(&unit_fops, 9), 144);
    for (int k = 0; k < 8; k++)
        unregister_sound_mixer(k * 16);
    unregister_sound_mixer(144);

    // A sequencer unit can only have its own minor; unit 17 is an unknown kind.
    KEXPECT_EQ(register_sound_special(&unit_fops, 1), 1);
    KEXPECT_EQ(register_sound_special(&unit_fops, 1), -ENOENT);
    KEXPECT_EQ(register_sound_special(&unit_fops, 17), 17);
    unregister_sound_special(1);
    unregister_sound_special(17);
}

snd_card* new_card(int idx, const char* id, const char* shortname)
{
    snd_card* card = nullptr;
    if (snd_card_create(idx, id, THIS_MODULE, 0, &card) < 0)
        return nullptr;
    strcpy(card->driver, "ktest");
    strcpy(card->shortname, shortname);
    strcpy(card->longname, shortname);
    if (snd_card_register(card) < 0) {
        snd_card_free(card);
        return nullptr;
    }
    return card;
}

KTEST_STAGE(KTEST_LATE, snd_core, card_indexes_and_ids)
{
    snd_card* a = new_card(-1, nullptr, "Foo Sound 64");
    snd_card* b = new_card(-1, nullptr, "USB Audio");
    snd_card* c = new_card(-1, nullptr, "USB Audio");
    snd_card* d = new_card(-1, "card3", "Anything");
    KASSERT_TRUE(a && b && c && d);
    KEXPECT_EQ(a->number, 0);
    KEXPECT_EQ(b->number, 1);
    // The last word starts with a digit: the shortname's first letter leads.
    KEXPECT_STREQ(a->id, "F64");
    KEXPECT_STREQ(b->id, "Audio");
    KEXPECT_STREQ(c->id, "Audio_1");
    KEXPECT_STREQ(d->id, "Default");
    snd_card* busy = nullptr;
    KEXPECT_EQ(snd_card_create(0, nullptr, THIS_MODULE, 0, &busy), -EBUSY);
    KEXPECT_EQ(snd_card_create(9, nullptr, THIS_MODULE, 0, &busy), -ENODEV);
    KEXPECT_FALSE(busy);

    // A word counts as present only when it ends at a space or the end.
    strcpy(a->components, "AC97a");
    KEXPECT_EQ(snd_component_add(a, "AC97"), 0);
    KEXPECT_STREQ(a->components, "AC97a AC97");
    KEXPECT_EQ(snd_component_add(a, "AC97a"), 1);
    char long_word[120];
    memset(long_word, 'x', sizeof(long_word) - 1);
    long_word[sizeof(long_word) - 1] = 0;
    KEXPECT_EQ(snd_component_add(a, long_word), -ENOMEM);

    for (snd_card* card : {a, b, c, d})
        KEXPECT_EQ(snd_card_free(card), 0);
    // Freed indexes are free again.
    snd_card* again = new_card(0, nullptr, "Again");
    KASSERT_TRUE(again);
    KEXPECT_EQ(again->number, 0);
    snd_card_free(again);
}

int info_int(snd_kcontrol*, snd_ctl_elem_info* info)
{
    info->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    info->count = 1;
    return 0;
}

snd_kcontrol* make_ctl(const char* name, unsigned count, unsigned index = 0)
{
    snd_kcontrol_new tmpl{};
    tmpl.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    tmpl.name = name;
    tmpl.count = count;
    tmpl.index = index;
    tmpl.info = info_int;
    return snd_ctl_new1(&tmpl, nullptr);
}

KTEST_STAGE(KTEST_LATE, snd_core, control_numeric_ids_and_activation)
{
    snd_card* card = new_card(-1, nullptr, "Controls");
    KASSERT_TRUE(card);
    snd_kcontrol* first = make_ctl("Volume", 3);
    KASSERT_TRUE(first);
    KEXPECT_EQ(snd_ctl_add(card, first), 0);
    KEXPECT_EQ(first->id.numid, 1u);
    snd_kcontrol* second = make_ctl("Switch", 1);
    KEXPECT_EQ(snd_ctl_add(card, second), 0);
    KEXPECT_EQ(second->id.numid, 4u);
    down_read(&card->controls_rwsem);
    KEXPECT_TRUE(snd_ctl_find_numid(card, 2) == first);
    up_read(&card->controls_rwsem);
    // The same name with an index inside the first block is taken.
    KEXPECT_EQ(snd_ctl_add(card, make_ctl("Volume", 1, 2)), -EBUSY);
    KEXPECT_FALSE(make_ctl("Huge", 1029));
    snd_kcontrol* longname = make_ctl("A name of fifty characters, longer than forty-three", 1);
    KASSERT_TRUE(longname);
    KEXPECT_EQ(strlen((const char*)longname->id.name), 43u);
    snd_ctl_free_one(longname);

    snd_ctl_elem_id id = second->id;
    KEXPECT_EQ(snd_ctl_activate_id(card, &id, 1), 0);
    KEXPECT_EQ(snd_ctl_activate_id(card, &id, 0), 1);
    KEXPECT_EQ(snd_ctl_activate_id(card, &id, 0), 0);

    // A rename moves the control past the last numeric ids.
    snd_ctl_elem_id old_id = first->id, new_id = first->id;
    new_id.numid = 0;
    strcpy((char*)new_id.name, "Gain");
    KEXPECT_EQ(snd_ctl_rename_id(card, &old_id, &new_id), 0);
    KEXPECT_EQ(first->id.numid, 5u);
    down_read(&card->controls_rwsem);
    KEXPECT_FALSE(snd_ctl_find_numid(card, 2));
    up_read(&card->controls_rwsem);
    snd_card_free(card);
}

// A card with a PCM device and a channel-map control goes through
// registration, disconnection (which removes the control) and freeing.
KTEST_STAGE(KTEST_LATE, snd_core, pcm_device_with_channel_map_is_torn_down)
{
    snd_card* card = nullptr;
    KASSERT_EQ(snd_card_create(-1, nullptr, THIS_MODULE, 0, &card), 0);
    strcpy(card->driver, "ktest");
    strcpy(card->shortname, "Pcm Card");
    strcpy(card->longname, "Pcm Card");
    snd_pcm* pcm = nullptr;
    KASSERT_EQ(snd_pcm_new(card, "ktest", 0, 1, 0, &pcm), 0);
    static const snd_pcm_ops ops = {.ioctl = snd_pcm_lib_ioctl};
    snd_pcm_set_ops(pcm, SNDRV_PCM_STREAM_PLAYBACK, &ops);
    KEXPECT_EQ(snd_pcm_add_chmap_ctls(pcm, SNDRV_PCM_STREAM_PLAYBACK, snd_pcm_std_chmaps, 2, 0, nullptr), 0);
    KEXPECT_EQ(snd_card_register(card), 0);
    snd_ctl_elem_id id{};
    id.iface = SNDRV_CTL_ELEM_IFACE_PCM;
    strcpy((char*)id.name, "Playback Channel Map");
    down_read(&card->controls_rwsem);
    KEXPECT_TRUE(snd_ctl_find_id(card, &id));
    up_read(&card->controls_rwsem);
    KEXPECT_TRUE(pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream->timer);
    KEXPECT_EQ(snd_card_disconnect(card), 0);
    KEXPECT_FALSE(pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].chmap_kctl);
    down_read(&card->controls_rwsem);
    KEXPECT_FALSE(snd_ctl_find_id(card, &id));
    up_read(&card->controls_rwsem);
    KEXPECT_EQ(snd_card_free(card), 0);
}

void linger(int n)
{
    for (int i = 0; i < n; i++)
        cpu_relax();
}

// Opens and closes the PCM's one playback substream, which runs two
// channels while open.  The control lock is held across the open so that
// a reader of the channel map never sees the runtime before its channel
// count is set; the close holds only what a file's release holds.
int open_and_close(snd_pcm* pcm)
{
    for (int n = 0; n < chmap_opens; n++) {
        snd_pcm_substream* substream = nullptr;
        {
            mutex_guard open(&pcm->open_mutex);
            rwsem_write_guard controls(&pcm->card->controls_rwsem);
            if (snd_pcm_attach_substream(pcm, SNDRV_PCM_STREAM_PLAYBACK, nullptr, &substream))
                return -1;
            substream->runtime->channels = 2;
        }
        linger(n % 17 * 10);
        {
            mutex_guard open(&pcm->open_mutex);
            snd_pcm_release_substream(substream);
        }
        linger(n % 13 * 10);
    }
    return 0;
}

// The channel map read on one CPU while the other opens and closes the
// substream: every read finds it closed (no positions) or running two
// channels, never the runtime that the close is freeing.
KTEST_STAGE(KTEST_LATE, snd_core, channel_map_read_during_close)
{
    KASSERT_TRUE(cpu_online(1));
    snd_card* card = nullptr;
    KASSERT_EQ(snd_card_create(-1, nullptr, THIS_MODULE, 0, &card), 0);
    snd_pcm* pcm = nullptr;
    KASSERT_EQ(snd_pcm_new(card, "ktest", 0, 1, 0, &pcm), 0);
    KASSERT_EQ(snd_pcm_add_chmap_ctls(pcm, SNDRV_PCM_STREAM_PLAYBACK, snd_pcm_std_chmaps, 8, 0, nullptr), 0);
    snd_kcontrol* kctl = pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].chmap_kctl;

    int opener_result = 0, reads = 0, wrong = 0;
    {
        other_cpu opener([&](const bool&) { opener_result = open_and_close(pcm); }, "chmap-opener");
        KASSERT_TRUE(opener.started());
        static snd_ctl_elem_value v;
        while (!opener.finished()) {
            v = {};
            v.id = kctl->id;
            // The reader keeps to this CPU rather than sleep while an open
            // holds the control lock, so that it is reading when a close
            // comes.
            if (!down_read_trylock(&card->controls_rwsem)) {
                cpu_relax();
                continue;
            }
            int err = kctl->get(kctl, &v);
            up_read(&card->controls_rwsem);
            const long* pos = v.value.integer.value;
            bool closed = !err && !pos[0] && !pos[1];
            bool stereo = !err && pos[0] == SNDRV_CHMAP_FL && pos[1] == SNDRV_CHMAP_FR;
            if ((!closed && !stereo) || pos[2])
                wrong++;
            reads++;
        }
    }

    KEXPECT_EQ(opener_result, 0);
    KEXPECT_GT(reads, chmap_opens);
    KEXPECT_EQ(wrong, 0);
    snd_card_free(card);
}

KTEST_STAGE(KTEST_LATE, snd_core, oss_minors_and_alias_units)
{
    snd_card* c0 = new_card(-1, nullptr, "Oss Zero");
    snd_card* c1 = new_card(-1, nullptr, "Oss One");
    KASSERT_TRUE(c0 && c1);
    int tag = 0;
    // The dsp of card 1 is minor 19 with its audio alias at 20.
    KEXPECT_EQ(snd_register_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, c1, 0, &unit_fops, &tag), 0);
    for (unsigned m : {19u, 20u}) {
        KEXPECT_TRUE(snd_lookup_oss_minor_data(m, SNDRV_OSS_DEVICE_TYPE_PCM) == &tag);
        snd_card_unref(c1);
    }
    KEXPECT_EQ(register_sound_dsp(&unit_fops, 1), -EBUSY);
    KEXPECT_EQ(snd_unregister_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, c1, 0), 0);
    KEXPECT_EQ(snd_unregister_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, c1, 0), -ENOENT);
    KEXPECT_FALSE(snd_lookup_oss_minor_data(20, SNDRV_OSS_DEVICE_TYPE_PCM));

    // Someone else holding the alias minor 4 makes the registration fail
    // whole: minor 3 is free again.
    KEXPECT_EQ(register_sound_special(&unit_fops, 4), 4);
    KEXPECT_EQ(snd_register_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, c0, 0, &unit_fops, &tag), -EBUSY);
    KEXPECT_EQ(register_sound_dsp(&unit_fops, 0), 3);
    unregister_sound_dsp(3);
    unregister_sound_special(4);
    snd_card_free(c1);
    snd_card_free(c0);
}

KTEST_STAGE(KTEST_LATE, snd_core, format_sizes_silence_and_rates)
{
    struct size_case {
        int format;
        size_t samples;
        ssize_t bytes;
    };
    static const size_case sizes[] = {
        {SNDRV_PCM_FORMAT_S24_LE, 10, 40}, {32 /* S24_3LE */, 10, 30}, {22 /* IMA_ADPCM */, 10, 5},
        {44 /* G723_24 */, 8, 3},          {23 /* MPEG */, 8, -EINVAL},
    };
    for (const size_case& c : sizes)
        KEXPECT_EQ(snd_pcm_format_size(c.format, c.samples), c.bytes);

    unsigned char buf[8];
    memset(buf, 0xee, sizeof(buf));
    KEXPECT_EQ(snd_pcm_format_set_silence(SNDRV_PCM_FORMAT_U16_BE, buf, 2), 0);
    static const unsigned char u16be[] = {0x80, 0x00, 0x80, 0x00, 0xee};
    KEXPECT_MEMEQ(buf, u16be, sizeof(u16be));
    memset(buf, 0xee, sizeof(buf));
    KEXPECT_EQ(snd_pcm_format_set_silence(22 /* IMA_ADPCM */, buf, 3), 0);
    KEXPECT_EQ(buf[0], 0);
    KEXPECT_EQ(buf[1], 0xee);
    KEXPECT_EQ(snd_pcm_format_set_silence(23 /* MPEG */, buf, 1), -EINVAL);
    KEXPECT_EQ(snd_pcm_format_big_endian(SNDRV_PCM_FORMAT_U8), -EINVAL);
    KEXPECT_EQ(snd_pcm_format_linear(14 /* FLOAT_LE */), 0);
    KEXPECT_EQ(snd_pcm_format_linear(27 /* reserved */), 1);
    KEXPECT_EQ(snd_pcm_rate_to_rate_bit(44100), 0x40u);
    KEXPECT_EQ(snd_pcm_rate_to_rate_bit(44000), 0x80000000u);
}

KTEST_STAGE(KTEST_LATE, snd_core, pcm_timer_period_length)
{
    struct res_case {
        unsigned rate;
        unsigned long period;
        unsigned resolution;
    };
    static const res_case cases[] = {{48000, 1024, 21333333}, {44100, 441, 10000000}, {8000, 64, 8000000}};
    auto* sub = (snd_pcm_substream*)kzalloc(sizeof(snd_pcm_substream), GFP_KERNEL);
    auto* rt = (snd_pcm_runtime*)kzalloc(sizeof(snd_pcm_runtime), GFP_KERNEL);
    KASSERT_TRUE(sub && rt);
    sub->runtime = rt;
    for (const res_case& c : cases) {
        rt->rate = c.rate;
        rt->period_size = c.period;
        snd_pcm_timer_resolution_change(sub);
        KEXPECT_EQ(rt->timer_resolution, c.resolution);
    }
    kfree(rt);
    kfree(sub);
}

}  // namespace
