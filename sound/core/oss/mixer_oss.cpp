// The OSS mixer node of every card: channels 0-30 bound to the card's
// control elements by conventional names, volumes scaled between 0-100 and
// each element's own range, record sources, and the card file "oss_mixer"
// that rebinds channels.
#include <sound/control.h>
#include <sound/core.h>
#include <sound/info.h>
#include <sound/mixer_oss.h>
#include <sound/oss.h>
#include <drelm/errno.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/module.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

namespace {

// Answers OSS mixer ioctls by reading and writing a card's ALSA control elements. At registration
// the entries of assign_table are tried by name, and a channel that finds elements gets a
// slot_binding with their numids and hooks for volume and record source. An ioctl goes through
// mixer_ioctl1 to a function that works on the slots and calls those hooks, which look the element
// up again under controls_rwsem. The slots also remember the last volumes, to hide rounding. The
// card file replaces or releases bindings while holding reg_mutex, and the free event releases the
// slots and the mixer.
constexpr int SNDRV_OSS_VERSION = 0x00030810;
// Direction bits of an ioctl number; a command that both takes and returns a value carries the two
// together.
constexpr unsigned IOC_READ_BIT = 0x40000000u, IOC_WRITE_BIT = 0x80000000u;

constexpr unsigned SOUND_MIXER_INFO = 0x405C4D65, SOUND_OLD_MIXER_INFO = 0x40304D65,
                   SOUND_MIXER_WRITE_RECSRC = 0xC0044DFF, OSS_GETVERSION = 0x40044D76,
                   SOUND_MIXER_READ_RECSRC = 0x40044DFF, SOUND_MIXER_READ_DEVMASK = 0x40044DFE,
                   SOUND_MIXER_READ_RECMASK = 0x40044DFD, SOUND_MIXER_READ_CAPS = 0x40044DFC,
                   SOUND_MIXER_READ_STEREODEVS = 0x40044DFB, SOUND_MIXER_EMULATION_VERSION = 0x40044DF9;
constexpr int SOUND_CAP_EXCL_INPUT = 1;

struct mixer_info {
    char id[16];
    char name[32];
    int modify_counter;
    int fillers[10];
};
// The size is part of the command number: the 0x5C in SOUND_MIXER_INFO is 92. A changed field
// would no longer agree with what programs pass.
static_assert(sizeof(mixer_info) == 92);

struct old_mixer_info {
    char id[16];
    char name[32];
};
// Likewise, the 0x30 in SOUND_OLD_MIXER_INFO is 48.
static_assert(sizeof(old_mixer_info) == 48);

// Indexed by channel, and the keywords of the card file. Entries after the last name are null,
// which both file handlers have to skip.
const char* const oss_mixer_names[SNDRV_OSS_MAX_MIXERS] = {
    "VOLUME", "BASS", "TREBLE", "SYNTH", "PCM", "SPEAKER", "LINE", "MIC", "CD", "IMIX", "ALTPCM", "RECLEV", "IGAIN",
    "OGAIN", "LINE1", "LINE2", "LINE3", "DIGITAL1", "DIGITAL2", "DIGITAL3", "PHONEIN", "PHONEOUT", "VIDEO", "RADIO",
    "MONITOR",
};

struct assign_entry {
    int oss_id;
    const char* name;
    int index;
};

// Order matters: at registration a channel that already has a volume hook is left alone, so the
// earlier name wins. Channel 0 takes "Front" only when "Master" gave no binding. The last number
// tells elements of one name apart: PCM 0 goes to channel 4 and PCM 1 to channel 10.
constexpr assign_entry assign_table[] = {
    {0, "Master", 0},
    {0, "Front", 0},
    {1, "Tone Control - Bass", 0},
    {2, "Tone Control - Treble", 0},
    {3, "Synth", 0},
    {3, "FM", 0},
    {3, "Music", 0},
    {4, "PCM", 0},
    {5, "Beep", 0},
    {5, "PC Speaker", 0},
    {5, "Speaker", 0},
    {6, "Line", 0},
    {7, "Mic", 0},
    {8, "CD", 0},
    {9, "Monitor Mix", 0},
    {10, "PCM", 1},
    {10, "Headphone", 0},
    {10, "Wave", 0},
    {11, "-- nothing --", 0},
    {12, "Capture", 0},
    {13, "Playback", 0},
    {14, "Aux", 0},
    {15, "Aux", 1},
    {16, "Aux", 2},
    {17, "Digital", 0},
    {17, "IEC958", 0},
    {17, "IEC958 Optical", 0},
    {17, "IEC958 Coaxial", 0},
    {18, "Digital", 1},
    {19, "Digital", 2},
    {20, "Phone", 0},
    {21, "Master Mono", 0},
    {21, "Speaker", 0},
    {21, "Mono", 0},
    {21, "Phone", 0},
    {22, "Video", 0},
    {23, "Radio", 0},
    {24, "Monitor", 0},
};

// An entry made from the "oss_mixer" file owns a copy of its name.
struct assign_owned {
    // Must stay the first member. release_binding passes the assign_entry pointer to kfree, and
    // that is the start of the allocation only while e lies at offset 0.
    assign_entry e;
    char name[32];
};

// The values below SNDRV_MIXER_OSS_ITEM_CAPTURE index both item_suffix and numid, so their order
// must match the suffix strings. The capture item has no element of its own; it is one choice
// within "Capture Source".
enum {
    SNDRV_MIXER_OSS_ITEM_GLOBAL,
    SNDRV_MIXER_OSS_ITEM_GSWITCH,
    SNDRV_MIXER_OSS_ITEM_GROUTE,
    SNDRV_MIXER_OSS_ITEM_GVOLUME,
    SNDRV_MIXER_OSS_ITEM_PSWITCH,
    SNDRV_MIXER_OSS_ITEM_PROUTE,
    SNDRV_MIXER_OSS_ITEM_PVOLUME,
    SNDRV_MIXER_OSS_ITEM_CSWITCH,
    SNDRV_MIXER_OSS_ITEM_CROUTE,
    SNDRV_MIXER_OSS_ITEM_CVOLUME,
    SNDRV_MIXER_OSS_ITEM_CAPTURE,
    SNDRV_MIXER_OSS_ITEM_COUNT,
};
// One bit for each item: SNDRV_MIXER_OSS_ITEM_GVOLUME is 3, so its bit is 8.
constexpr unsigned present(int item) { return 1u << item; }

constexpr unsigned SLOT_TAG = 0x4d4f5353;  // marks a slot's private data as our binding

// Ties one channel to its control elements. They are kept by numid and not by pointer, so an
// element removed later is simply not found at the next access.
struct slot_binding {
    unsigned signature;
    unsigned present;
    // The largest value count among the elements found; above 1 the slot becomes stereo.
    unsigned channels;
    unsigned numid[SNDRV_MIXER_OSS_ITEM_COUNT];
    // Item number within "Capture Source", meaningful only while the capture bit is set in
    // present.
    unsigned capture_item;
    const assign_entry* assigned;
    // Set when assigned points to a heap entry made from the card file, which release_binding must
    // free. Clear for entries of assign_table, which are static.
    unsigned allocated : 1;
};

// Applied to the name of an assign_entry: "Master" gives "Master", "Master Switch" and so on up to
// "Master Capture Volume".
const char* const item_suffix[SNDRV_MIXER_OSS_ITEM_CAPTURE] = {
    "%s", "%s Switch", "%s Route", "%s Volume", "%s Playback Switch", "%s Playback Route",
    "%s Playback Volume", "%s Capture Switch", "%s Capture Route", "%s Capture Volume",
};

// ---- Element access ----

struct elem_io {
    // Info and value together take well over a kilobyte, so the functions below get them zeroed
    // from the heap and not from the small kernel stack.
    snd_ctl_elem_info info;
    snd_ctl_elem_value value;
};

// The numid stays 0, which makes the lookup go by interface, name and index. Callers hold
// controls_rwsem for as long as they use the result.
snd_kcontrol* find_mixer_elem(snd_card* card, const char* name, int index)
{
    snd_ctl_elem_id id{};
    id.iface = SNDRV_CTL_ELEM_IFACE_MIXER;
    strlcpy((char*)id.name, name, sizeof(id.name));
    id.index = index;
    return snd_ctl_find_id(card, &id);
}

// put_volume1_vol skips such elements: scaled to two steps, a volume of 49 would become 0 and one
// of 50 would become 1. The switch helpers deal with on and off.
bool is_boolean_range(const snd_ctl_elem_info& info)
{
    return info.value.integer.min == 0 && info.value.integer.max == 1;
}

// Maps 0-100 linearly onto min to max, and the 50 rounds to the nearest step. On a range of 0 to
// 31, 50 gives (1550 + 50) / 100 = 16, while 0 and 100 land exactly on the ends.
long oss_to_elem(int oss, long min, long max)
{
    long range = max - min;
    return (range * oss + 50) / 100 + min;
}

// Scaling to the element and back is not exact: on 0 to 31 a volume of 50 is stored as 16, which
// converts back to 52. While the element still holds what last scales to, last itself is returned,
// so a program reads the number it wrote until something else moves the element.
int elem_to_oss(long value, long min, long max, int last)
{
    if (value == oss_to_elem(last, min, max))
        return last;
    long range = max - min;
    // Equal limits would otherwise divide by zero below.
    if (!range)
        return 0;
    return (int)(((value - min) * 100 + range / 2) / range);
}

// Leaves left and right untouched when the element is gone, fails or is a plain 0 to 1 switch, so
// the caller's starting values stand. A mono element sets left alone; get_volume later copies it
// to right for a slot that is not stereo.
void get_volume1_vol(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* slot, unsigned numid, int* left, int* right)
{
    snd_card* card = fmixer->card;
    if (numid == ~0u)
        return;
    elem_io* io = (elem_io*)kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return;
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_numid(card, numid);
    if (kctl && kctl->info(kctl, &io->info) >= 0 && kctl->get && kctl->get(kctl, &io->value) >= 0 &&
        !(io->info.value.integer.min == 0 && io->info.value.integer.max == 1)) {
        long min = io->info.value.integer.min, max = io->info.value.integer.max;
        *left = elem_to_oss(io->value.value.integer.value[0], min, max, slot->volume[0]);
        if (io->info.count > 1)
            *right = elem_to_oss(io->value.value.integer.value[1], min, max, slot->volume[1]);
    }
    up_read(&card->controls_rwsem);
    kfree(io);
}

// Sets no level: it only forces a side to 0 where the switch is off, so it has to run after the
// volume was read. One single value clears both sides. A route is read as a two by two matrix, in
// which entry 0 is left to left and entry 3 is right to right.
void get_volume1_sw(snd_mixer_oss_file* fmixer, unsigned numid, int* left, int* right, bool route)
{
    snd_card* card = fmixer->card;
    if (numid == ~0u)
        return;
    elem_io* io = (elem_io*)kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return;
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_numid(card, numid);
    if (kctl && kctl->info(kctl, &io->info) >= 0 && kctl->get && kctl->get(kctl, &io->value) >= 0) {
        if (!io->value.value.integer.value[0]) {
            *left = 0;
            if (io->info.count == 1)
                *right = 0;
        }
        if (io->info.count > 1 && !io->value.value.integer.value[route ? 3 : 1])
            *right = 0;
    }
    up_read(&card->controls_rwsem);
    kfree(io);
}

void put_volume1_vol(snd_mixer_oss_file* fmixer, unsigned numid, int left, int right)
{
    snd_card* card = fmixer->card;
    if (numid == ~0u)
        return;
    elem_io* io = (elem_io*)kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return;
    int res = 0;
    snd_ctl_elem_id id{};
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_numid(card, numid);
    if (kctl && kctl->info(kctl, &io->info) >= 0 && kctl->put && !is_boolean_range(io->info)) {
        long min = io->info.value.integer.min, max = io->info.value.integer.max;
        io->value.value.integer.value[0] = oss_to_elem(left, min, max);
        if (io->info.count > 1)
            io->value.value.integer.value[1] = oss_to_elem(right, min, max);
        io->value.id = kctl->id;
        res = kctl->put(kctl, &io->value);
        // Copied while the lock is held, because the element may be gone by the time the
        // notification is sent.
        id = kctl->id;
    }
    up_read(&card->controls_rwsem);
    // A put hook returns a positive value when the element really changed, and only then are
    // listeners told.
    if (res > 0)
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_VALUE, &id);
    kfree(io);
}

void put_volume1_sw(snd_mixer_oss_file* fmixer, unsigned numid, int left, int right, bool route)
{
    snd_card* card = fmixer->card;
    if (numid == ~0u)
        return;
    elem_io* io = (elem_io*)kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return;
    int res = 0;
    snd_ctl_elem_id id{};
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = snd_ctl_find_numid(card, numid);
    if (kctl && kctl->info(kctl, &io->info) >= 0 && kctl->put) {
        // Levels turn into on or off. With a single value, either side keeps it on: left 0 and
        // right 30 write 1.
        if (io->info.count > 1) {
            io->value.value.integer.value[0] = left > 0;
            // For a route, entries 1 and 2 stay 0 from kzalloc, so writing it also turns the two
            // crossed paths off.
            io->value.value.integer.value[route ? 3 : 1] = right > 0;
        } else {
            io->value.value.integer.value[0] = left > 0 || right > 0;
        }
        io->value.id = kctl->id;
        res = kctl->put(kctl, &io->value);
        id = kctl->id;
    }
    up_read(&card->controls_rwsem);
    if (res > 0)
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_VALUE, &id);
    kfree(io);
}

// ---- Volume and record-source hooks of a bound channel ----

slot_binding* binding_of(snd_mixer_oss_slot* slot)
{
    // Other private data, or none, yields null, which the hooks below report as -EIO.
    slot_binding* b = (slot_binding*)slot->private_data;
    return b && b->signature == SLOT_TAG ? b : nullptr;
}

int get_volume1(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* slot, int* left, int* right)
{
    slot_binding* b = binding_of(slot);
    if (!b)
        return -EIO;
    *left = *right = 100;
    // Only one volume element is read, the playback one first, and then one switch or route may
    // zero the result. Starting from 100 lets a channel that has just a switch read 100 when on
    // and 0 when off.
    if (b->present & present(SNDRV_MIXER_OSS_ITEM_PVOLUME))
        get_volume1_vol(fmixer, slot, b->numid[SNDRV_MIXER_OSS_ITEM_PVOLUME], left, right);
    else if (b->present & present(SNDRV_MIXER_OSS_ITEM_GVOLUME))
        get_volume1_vol(fmixer, slot, b->numid[SNDRV_MIXER_OSS_ITEM_GVOLUME], left, right);
    else if (b->present & present(SNDRV_MIXER_OSS_ITEM_GLOBAL))
        get_volume1_vol(fmixer, slot, b->numid[SNDRV_MIXER_OSS_ITEM_GLOBAL], left, right);
    if (b->present & present(SNDRV_MIXER_OSS_ITEM_PSWITCH))
        get_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_PSWITCH], left, right, false);
    else if (b->present & present(SNDRV_MIXER_OSS_ITEM_GSWITCH))
        get_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_GSWITCH], left, right, false);
    else if (b->present & present(SNDRV_MIXER_OSS_ITEM_PROUTE))
        get_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_PROUTE], left, right, true);
    else if (b->present & present(SNDRV_MIXER_OSS_ITEM_GROUTE))
        get_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_GROUTE], left, right, true);
    return 0;
}

int put_volume1(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* slot, int left, int right)
{
    slot_binding* b = binding_of(slot);
    if (!b)
        return -EIO;
    unsigned p = b->present;
    // The capture volume follows the playback volume. The volume without a direction, and then the
    // bare element, are written only when neither of those two exists.
    if (p & present(SNDRV_MIXER_OSS_ITEM_PVOLUME)) {
        put_volume1_vol(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_PVOLUME], left, right);
        if (p & present(SNDRV_MIXER_OSS_ITEM_CVOLUME))
            put_volume1_vol(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_CVOLUME], left, right);
    } else if (p & present(SNDRV_MIXER_OSS_ITEM_CVOLUME)) {
        put_volume1_vol(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_CVOLUME], left, right);
    } else if (p & present(SNDRV_MIXER_OSS_ITEM_GVOLUME)) {
        put_volume1_vol(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_GVOLUME], left, right);
    } else if (p & present(SNDRV_MIXER_OSS_ITEM_GLOBAL)) {
        put_volume1_vol(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_GLOBAL], left, right);
    }
    struct {
        int item;
        bool route;
    } const order[] = {
        {SNDRV_MIXER_OSS_ITEM_PSWITCH, false}, {SNDRV_MIXER_OSS_ITEM_CSWITCH, false},
        {SNDRV_MIXER_OSS_ITEM_GSWITCH, false}, {SNDRV_MIXER_OSS_ITEM_PROUTE, true},
        {SNDRV_MIXER_OSS_ITEM_CROUTE, true},   {SNDRV_MIXER_OSS_ITEM_GROUTE, true},
    };
    // Turning a channel up switches on everything it has, but silencing it stops at the first
    // entry present. With a playback and a capture switch, volume 50 turns both on, while volume 0
    // turns off just the playback switch and leaves recording alone.
    for (const auto& o : order) {
        if (!(p & present(o.item)))
            continue;
        put_volume1_sw(fmixer, b->numid[o.item], left, right, o.route);
        if (!left && !right)
            break;  // silencing needs only the first switch
    }
    return 0;
}

int get_recsrc1_sw(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* slot, int* active)
{
    slot_binding* b = binding_of(slot);
    if (!b)
        return -EIO;
    // Both sides start as on and the switch clears them, so one live side is enough for the
    // channel to count as a record source.
    int left = 1, right = 1;
    get_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_CSWITCH], &left, &right, false);
    *active = left || right;
    return 0;
}

int get_recsrc1_route(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* slot, int* active)
{
    slot_binding* b = binding_of(slot);
    if (!b)
        return -EIO;
    int left = 1, right = 1;
    get_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_CROUTE], &left, &right, true);
    *active = left || right;
    return 0;
}

int put_recsrc1_sw(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* slot, int active)
{
    slot_binding* b = binding_of(slot);
    if (!b)
        return -EIO;
    // The flag, 0 or 1, serves as the level of both sides, which put_volume1_sw reduces to on or
    // off.
    put_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_CSWITCH], active, active, false);
    return 0;
}

int put_recsrc1_route(snd_mixer_oss_file* fmixer, snd_mixer_oss_slot* slot, int active)
{
    slot_binding* b = binding_of(slot);
    if (!b)
        return -EIO;
    put_volume1_sw(fmixer, b->numid[SNDRV_MIXER_OSS_ITEM_CROUTE], active, active, true);
    return 0;
}

// The exclusive "Capture Source" element.
int get_recsrc2(snd_mixer_oss_file* fmixer, unsigned int* active_index)
{
    snd_card* card = fmixer->card;
    snd_mixer_oss* mixer = fmixer->mixer;
    elem_io* io = (elem_io*)kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return -ENOMEM;
    // Remains the result when the card has no "Capture Source" element.
    int err = -ENOENT;
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = find_mixer_elem(card, "Capture Source", 0);
    if (kctl) {
        err = kctl->info(kctl, &io->info);
        if (err >= 0)
            err = kctl->get ? kctl->get(kctl, &io->value) : -EPERM;
        if (err >= 0) {
            err = 0;
            for (int idx = 0; idx < 32; idx++) {
                // mask_recsrc may still name a channel that the card file has since released or
                // bound to something else, so the binding and its capture bit are checked again
                // before capture_item is compared.
                if (!(mixer->mask_recsrc & (1u << idx)))
                    continue;
                slot_binding* b = binding_of(&mixer->slots[idx]);
                if (!b || !(b->present & present(SNDRV_MIXER_OSS_ITEM_CAPTURE)))
                    continue;
                if (b->capture_item == io->value.value.enumerated.item[0]) {
                    *active_index = idx;
                    break;
                }
            }
        }
    }
    up_read(&card->controls_rwsem);
    kfree(io);
    return err;
}

int put_recsrc2(snd_mixer_oss_file* fmixer, unsigned int active_index)
{
    snd_card* card = fmixer->card;
    snd_mixer_oss* mixer = fmixer->mixer;
    // A channel with no place in the exclusive list changes nothing and is not an error;
    // set_recsrc reads the source back afterwards in any case.
    if (active_index >= 32 || !(mixer->mask_recsrc & (1u << active_index)))
        return 0;
    slot_binding* b = binding_of(&mixer->slots[active_index]);
    if (!b || !(b->present & present(SNDRV_MIXER_OSS_ITEM_CAPTURE)))
        return 0;
    elem_io* io = (elem_io*)kzalloc(sizeof(*io), GFP_KERNEL);
    if (!io)
        return -ENOMEM;
    int err = -ENOENT;
    snd_ctl_elem_id id{};
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = find_mixer_elem(card, "Capture Source", 0);
    if (kctl) {
        err = kctl->info(kctl, &io->info);
        if (err >= 0 && kctl->put) {
            // The element may hold one value for each capture channel. All of them get the same
            // item, up to the 128 values the array has room for.
            for (unsigned i = 0; i < io->info.count && i < 128; i++)
                io->value.value.enumerated.item[i] = b->capture_item;
            io->value.id = kctl->id;
            err = kctl->put(kctl, &io->value);
            id = kctl->id;
        }
    }
    up_read(&card->controls_rwsem);
    if (err > 0)
        snd_ctl_notify(card, SNDRV_CTL_EVENT_MASK_VALUE, &id);
    kfree(io);
    return err < 0 ? err : 0;
}

// ---- Building channels ----

void release_binding(snd_mixer_oss_slot* slot)
{
    // The entry is freed only when it was allocated for the card file. A slot without a binding
    // passes null to kfree, which ignores it.
    slot_binding* b = binding_of(slot);
    if (b && b->allocated)
        kfree((void*)b->assigned);
    kfree(b);
    slot->private_data = nullptr;
}

void slot_release(snd_mixer_oss_slot* slot)
{
    if (slot->private_free)
        slot->private_free(slot);
    // The channel number outlives the binding, so it is carried over the memset. Clearing the
    // hooks is what takes the channel out of devmask and the masks built from the slots.
    int number = slot->number;
    memset(slot, 0, sizeof(*slot));
    slot->number = number;
}

// Finds the element of one item; false when its info hook fails.
bool lookup_item(snd_card* card, slot_binding* b, int item, const char* name, int index)
{
    snd_ctl_elem_info* info = (snd_ctl_elem_info*)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return false;
    bool ok = true;
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = find_mixer_elem(card, name, index);
    // A missing element is no failure: the item's bit stays clear, its numid stays ~0 and the
    // result is still true.
    if (kctl) {
        if (kctl->info(kctl, info) < 0) {
            ok = false;
        } else {
            b->numid[item] = kctl->id.numid;
            // Keeps the widest count, so a mono switch beside a stereo volume still gives a stereo
            // slot.
            if (info->count > b->channels)
                b->channels = info->count;
            b->present |= present(item);
        }
    }
    up_read(&card->controls_rwsem);
    kfree(info);
    return ok;
}

// Looks for the channel's name among the items of "Capture Source".
void lookup_capture_item(snd_card* card, slot_binding* b, const char* base)
{
    // Entries of the capture list go by "Mix" where the matching elements say "Master".
    const char* name = base;
    if (!strcmp(base, "Master"))
        name = "Mix";
    else if (!strcmp(base, "Master Mono"))
        name = "Mix Mono";
    snd_ctl_elem_info* info = (snd_ctl_elem_info*)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return;
    down_read(&card->controls_rwsem);
    snd_kcontrol* kctl = find_mixer_elem(card, "Capture Source", 0);
    if (kctl && kctl->info(kctl, info) >= 0) {
        // Taken before the loop, because the info calls there overwrite the struct: the item
        // number goes in and the item's name comes out.
        unsigned items = info->value.enumerated.items;
        for (unsigned i = 0; i < items; i++) {
            info->value.enumerated.item = i;
            if (kctl->info(kctl, info) < 0)
                break;
            if (!strcmp(info->value.enumerated.name, name)) {
                b->present |= present(SNDRV_MIXER_OSS_ITEM_CAPTURE);
                b->capture_item = i;
                break;
            }
        }
    }
    up_read(&card->controls_rwsem);
    kfree(info);
}

void slot_binding_free(snd_mixer_oss_slot* slot) { release_binding(slot); }

// Returns 1 when the channel got a binding, 0 when nothing was found.
int snd_mixer_oss_build_input(snd_mixer_oss* mixer, const assign_entry* ptr, bool allocated, bool replace)
{
    snd_mixer_oss_slot* slot = &mixer->slots[ptr->oss_id];
    // At registration the first table entry that bound the channel keeps it; the card file passes
    // replace to take it over.
    if (!replace && slot->get_volume)
        return 0;
    slot_binding* b = (slot_binding*)kzalloc(sizeof(*b), GFP_KERNEL);
    if (!b)
        return -ENOMEM;
    b->signature = SLOT_TAG;
    // Marks an item without an element. The volume and switch helpers return at once on this
    // value, leaving their caller's defaults.
    for (unsigned& id : b->numid)
        id = ~0u;
    char name[64];
    for (int item = 0; item < SNDRV_MIXER_OSS_ITEM_CAPTURE; item++) {
        snprintf(name, sizeof(name), item_suffix[item], ptr->name);
        // One failing lookup rejects the entry as a whole, and the slot keeps what it had. On any
        // result other than 1 the caller still owns ptr.
        if (!lookup_item(mixer->card, b, item, name, ptr->index)) {
            kfree(b);
            return 0;
        }
    }
    // Items of "Capture Source" are matched by name alone, so entries with a higher index are not
    // looked for there; "Aux" 1 would otherwise claim the item of "Aux" 0.
    if (ptr->index == 0)
        lookup_capture_item(mixer->card, b, ptr->name);
    if (!b->present) {
        kfree(b);
        return 0;
    }
    b->assigned = ptr;
    b->allocated = allocated;
    // The old binding goes only now, when the new one is known to have at least one item, so an
    // attempt that finds nothing leaves the channel working as before.
    slot_release(slot);
    slot->stereo = b->channels > 1;
    slot->get_volume = get_volume1;
    slot->put_volume = put_volume1;
    // A switch or route of its own lets the channel record independently of others. Only a channel
    // with neither of them joins the exclusive choice through mask_recsrc.
    if (b->present & present(SNDRV_MIXER_OSS_ITEM_CSWITCH)) {
        slot->get_recsrc = get_recsrc1_sw;
        slot->put_recsrc = put_recsrc1_sw;
    } else if (b->present & present(SNDRV_MIXER_OSS_ITEM_CROUTE)) {
        slot->get_recsrc = get_recsrc1_route;
        slot->put_recsrc = put_recsrc1_route;
    } else if (b->present & present(SNDRV_MIXER_OSS_ITEM_CAPTURE)) {
        mixer->mask_recsrc |= 1u << ptr->oss_id;
    }
    slot->private_data = b;
    slot->private_free = slot_binding_free;
    return 1;
}

// ---- Ioctl dispatch ----

int mixer_info_ioctl(snd_mixer_oss_file* fmixer, void* arg)
{
    snd_card* card = fmixer->card;
    // Zeroed because the whole struct is copied to user space, and neither the fillers nor the
    // bytes after a short string are written otherwise.
    mixer_info info{};
    strlcpy(info.id, card->driver, sizeof(info.id));
    strlcpy(info.name, fmixer->mixer->name, sizeof(info.name));
    info.modify_counter = card->mixer_oss_change_count;
    return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

int old_mixer_info_ioctl(snd_mixer_oss_file* fmixer, void* arg)
{
    old_mixer_info info{};
    strlcpy(info.id, fmixer->card->driver, sizeof(info.id));
    strlcpy(info.name, fmixer->mixer->name, sizeof(info.name));
    return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

int caps(snd_mixer_oss_file* fmixer)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer)
        return -EIO;
    // The two mixer-wide hooks are set together when sources share "Capture Source", where one
    // choice excludes the others.
    return mixer->get_recsrc && mixer->put_recsrc ? SOUND_CAP_EXCL_INPUT : 0;
}

int devmask(snd_mixer_oss_file* fmixer)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer)
        return -EIO;
    int result = 0;
    // Stopping at channel 30 keeps bit 31 clear, so the mask is never negative and mixer_ioctl1
    // cannot take it for an error.
    for (int chn = 0; chn < 31; chn++)
        if (mixer->slots[chn].put_volume || mixer->slots[chn].put_recsrc)
            result |= 1 << chn;
    return result;
}

int stereodevs(snd_mixer_oss_file* fmixer)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer)
        return -EIO;
    int result = 0;
    for (int chn = 0; chn < 31; chn++)
        if (mixer->slots[chn].put_volume && mixer->slots[chn].stereo)
            result |= 1 << chn;
    return result;
}

int recmask(snd_mixer_oss_file* fmixer)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer)
        return -EIO;
    // In exclusive mode only channels selectable in "Capture Source" are reported, not those that
    // have their own capture switch.
    if (mixer->put_recsrc && mixer->get_recsrc)
        return (int)mixer->mask_recsrc;
    int result = 0;
    for (int chn = 0; chn < 31; chn++)
        if (mixer->slots[chn].put_recsrc)
            result |= 1 << chn;
    return result;
}

int get_recsrc(snd_mixer_oss_file* fmixer)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer)
        return -EIO;
    int result = 0;
    if (mixer->put_recsrc && mixer->get_recsrc) {
        unsigned int index = 0;
        int err = mixer->get_recsrc(fmixer, &index);
        if (err < 0)
            return err;
        result = 1 << index;
    } else {
        for (int chn = 0; chn < 31; chn++) {
            snd_mixer_oss_slot* pslot = &mixer->slots[chn];
            if (pslot->get_recsrc) {
                int active = 0;
                pslot->get_recsrc(fmixer, pslot, &active);
                if (active)
                    result |= 1 << chn;
            }
        }
    }
    // Remembered so that set_recsrc can tell a newly requested source from one that was already
    // on.
    mixer->oss_recsrc = result;
    return result;
}

int set_recsrc(snd_mixer_oss_file* fmixer, int recsrc)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer)
        return -EIO;
    int result = 0;
    if (mixer->get_recsrc && mixer->put_recsrc) {
        // Programs often add a bit to the mask they read, so sources already on are dropped when a
        // new one is asked for. With 0x80 remembered and 0xC0 requested, 0x40 is left and channel
        // 6 is chosen. A request without new bits is kept as it is.
        if (recsrc & ~(int)mixer->oss_recsrc)
            recsrc &= ~(int)mixer->oss_recsrc;
        int chn = 0;
        for (; chn < 31; chn++)
            if (recsrc & (1 << chn))
                break;
        if (chn < 31)
            mixer->put_recsrc(fmixer, chn);
        unsigned int index = 0;
        int err = mixer->get_recsrc(fmixer, &index);
        if (err < 0)
            return err;
        result = 1 << index;
    }
    // Runs in exclusive mode too, with the reduced mask, so channels that have their own switch or
    // route follow the same request.
    for (int chn = 0; chn < 31; chn++) {
        snd_mixer_oss_slot* pslot = &mixer->slots[chn];
        if (pslot->put_recsrc)
            pslot->put_recsrc(fmixer, pslot, !!(recsrc & (1 << chn)));
    }
    // Read back from the elements, so the caller learns what took effect and not just what it
    // asked for.
    if (!(mixer->get_recsrc && mixer->put_recsrc)) {
        for (int chn = 0; chn < 31; chn++) {
            snd_mixer_oss_slot* pslot = &mixer->slots[chn];
            if (pslot->get_recsrc) {
                int active = 0;
                pslot->get_recsrc(fmixer, pslot, &active);
                if (active)
                    result |= 1 << chn;
            }
        }
    }
    return result;
}

int get_volume(snd_mixer_oss_file* fmixer, int slot)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer || slot < 0 || slot > 30)
        return -EIO;
    snd_mixer_oss_slot* pslot = &mixer->slots[slot];
    // The remembered levels are the answer for a slot without a read hook, and they are also what
    // elem_to_oss compares the element with.
    int left = pslot->volume[0], right = pslot->volume[1];
    if (pslot->get_volume) {
        int result = pslot->get_volume(fmixer, pslot, &left, &right);
        if (result < 0)
            return result;
    }
    if (!pslot->stereo)
        right = left;
    pslot->volume[0] = left;
    pslot->volume[1] = right;
    // Left goes in the low byte and right in the next: 50 and 80 give 0x5032.
    return (left & 0xff) | ((right & 0xff) << 8);
}

int set_volume(snd_mixer_oss_file* fmixer, int slot, int volume)
{
    snd_mixer_oss* mixer = fmixer->mixer;
    if (!mixer || slot < 0 || slot > 30)
        return -EIO;
    snd_mixer_oss_slot* pslot = &mixer->slots[slot];
    // Unpacks and then limits each side: 0x7850 is left 80 and right 120, which becomes 100, so a
    // stereo slot returns 0x6450. A slot that is not stereo uses left for both.
    int left = volume & 0xff, right = (volume >> 8) & 0xff;
    if (left > 100)
        left = 100;
    if (right > 100)
        right = 100;
    if (!pslot->stereo)
        right = left;
    if (pslot->put_volume) {
        int result = pslot->put_volume(fmixer, pslot, left, right);
        if (result < 0)
            return result;
    }
    // Stored only after the put hook succeeded. elem_to_oss needs these requested numbers to
    // return them unchanged later.
    pslot->volume[0] = left;
    pslot->volume[1] = right;
    return left | (right << 8);
}

// Cases that break leave a mask or a packed volume in tmp. A negative value there is an error and
// becomes the return value; anything else is written to the address in arg.
int mixer_ioctl1(snd_mixer_oss_file* fmixer, unsigned int cmd, unsigned long arg)
{
    void* argp = (void*)arg;
    int* p = (int*)argp;
    int tmp;
    switch (cmd) {
    case SOUND_MIXER_INFO: return mixer_info_ioctl(fmixer, argp);
    case SOUND_OLD_MIXER_INFO: return old_mixer_info_ioctl(fmixer, argp);
    case SOUND_MIXER_WRITE_RECSRC:
        if (get_user(tmp, p))
            return -EFAULT;
        tmp = set_recsrc(fmixer, tmp);
        if (tmp < 0)
            return tmp;
        return put_user(tmp, p) ? -EFAULT : 0;
    case OSS_GETVERSION: return put_user(SNDRV_OSS_VERSION, p) ? -EFAULT : 0;
    case SOUND_MIXER_EMULATION_VERSION: return put_user(1, p) ? -EFAULT : 0;
    case SOUND_MIXER_READ_DEVMASK: tmp = devmask(fmixer); break;
    case SOUND_MIXER_READ_STEREODEVS: tmp = stereodevs(fmixer); break;
    case SOUND_MIXER_READ_RECMASK: tmp = recmask(fmixer); break;
    case SOUND_MIXER_READ_CAPS: tmp = caps(fmixer); break;
    case SOUND_MIXER_READ_RECSRC: tmp = get_recsrc(fmixer); break;
    default:
        // The write bit is tested first because a set command carries both bits. 0xC0044D04 sets
        // channel 4, taken from the low byte, and gets the resulting volume back; 0x40044D04 only
        // reads it.
        if (cmd & IOC_WRITE_BIT) {
            if (get_user(tmp, p))
                return -EFAULT;
            tmp = set_volume(fmixer, cmd & 0xff, tmp);
        } else if (cmd & IOC_READ_BIT) {
            tmp = get_volume(fmixer, cmd & 0xff);
        } else {
            return -ENXIO;
        }
        break;
    }
    if (tmp < 0)
        return tmp;
    return put_user(tmp, p) ? -EFAULT : 0;
}

// ---- The node ----

int snd_mixer_oss_open(inode* ino, file* f)
{
    int err = nonseekable_open(ino, f);
    if (err < 0)
        return err;
    // The card comes back with a reference held, which is dropped on each path below. After a
    // successful open it is the entry made by snd_card_file_add that keeps the card in place.
    snd_card* card = (snd_card*)snd_lookup_oss_minor_data(iminor(ino), SNDRV_OSS_DEVICE_TYPE_MIXER);
    if (!card)
        return -ENODEV;
    if (!card->mixer_oss) {
        snd_card_unref(card);
        return -ENODEV;
    }
    err = snd_card_file_add(card, f);
    if (err < 0) {
        snd_card_unref(card);
        return err;
    }
    snd_mixer_oss_file* fmixer = (snd_mixer_oss_file*)kzalloc(sizeof(*fmixer), GFP_KERNEL);
    if (!fmixer) {
        snd_card_file_remove(card, f);
        snd_card_unref(card);
        return -ENOMEM;
    }
    fmixer->card = card;
    fmixer->mixer = card->mixer_oss;
    f->f_private = fmixer;
    // Keeps the card's driver loaded while the node is open. A failed open is not followed by a
    // release call, so each failure here undoes the steps before it.
    if (!try_module_get(card->owner)) {
        kfree(fmixer);
        snd_card_file_remove(card, f);
        snd_card_unref(card);
        return -EFAULT;
    }
    snd_card_unref(card);
    return 0;
}

int snd_mixer_oss_release(inode*, file* f)
{
    snd_mixer_oss_file* fmixer = (snd_mixer_oss_file*)f->f_private;
    if (fmixer) {
        // Needs the card, so it comes before snd_card_file_remove, after which a disconnected card
        // may be freed.
        module_put(fmixer->card->owner);
        snd_card_file_remove(fmixer->card, f);
        kfree(fmixer);
        f->f_private = nullptr;
    }
    return 0;
}

long snd_mixer_oss_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    return mixer_ioctl1((snd_mixer_oss_file*)f->f_private, cmd, arg);
}

const file_operations snd_mixer_oss_f_ops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .unlocked_ioctl = snd_mixer_oss_ioctl,
    .open = snd_mixer_oss_open,
    .release = snd_mixer_oss_release,
};

// ---- The card file "oss_mixer" ----

void mixer_proc_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_mixer_oss* mixer = (snd_mixer_oss*)entry->private_data;
    // Keeps a write to this file from releasing a binding while its name is being printed.
    mutex_lock(&mixer->reg_mutex);
    for (int i = 0; i < SNDRV_OSS_MAX_MIXERS; i++) {
        if (!oss_mixer_names[i])
            continue;
        slot_binding* b = binding_of(&mixer->slots[i]);
        snd_iprintf(buffer, "%s ", oss_mixer_names[i]);
        if (b && b->assigned)
            snd_iprintf(buffer, "\"%s\" %d\n", b->assigned->name, b->assigned->index);
        else
            snd_iprintf(buffer, "\"\" 0\n");
    }
    mutex_unlock(&mixer->reg_mutex);
}

long parse_long(const char* s)
{
    bool neg = false;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    long v = 0;
    // The limit stops long input from overflowing: 12345678901 ends as 1234567, which the index
    // check in mixer_proc_write then refuses.
    while (*s >= '0' && *s <= '9' && v < 1000000)
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

// Each line holds a channel keyword, an element name and an index: MIC "Line" 0 binds channel 7 to
// the "Line" elements. A line that is refused is skipped, and the ones after it are still handled.
void mixer_proc_write(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_mixer_oss* mixer = (snd_mixer_oss*)entry->private_data;
    char line[128], str[32], idxstr[16];
    while (!snd_info_get_line(buffer, line, sizeof(line))) {
        const char* cptr = snd_info_get_str(str, line, sizeof(str));
        int ch = 0;
        for (; ch < SNDRV_OSS_MAX_MIXERS; ch++)
            if (oss_mixer_names[ch] && !strcmp(oss_mixer_names[ch], str))
                break;
        if (ch >= SNDRV_OSS_MAX_MIXERS) {
            // Limited: whoever may write the file must not flood the console.
            if (printk_ratelimit())
                pr_err("mixer_oss: invalid OSS volume '%s'\n", str);
            continue;
        }
        cptr = snd_info_get_str(str, cptr, sizeof(str));
        // An empty element name unbinds the channel and puts nothing in its place.
        if (!*str) {
            mutex_lock(&mixer->reg_mutex);
            slot_release(&mixer->slots[ch]);
            mutex_unlock(&mixer->reg_mutex);
            continue;
        }
        snd_info_get_str(idxstr, cptr, sizeof(idxstr));
        long idx = parse_long(idxstr);
        if (idx < 0 || idx >= 0x4000) {
            if (printk_ratelimit())
                pr_err("mixer_oss: invalid index %d\n", (int)idx);
            continue;
        }
        mutex_lock(&mixer->reg_mutex);
        slot_binding* b = binding_of(&mixer->slots[ch]);
        // Writing back an unchanged line keeps the binding, and with it the remembered volumes,
        // which slot_release would clear.
        if (b && b->assigned && b->assigned->index == idx && !strcmp(b->assigned->name, str)) {
            mutex_unlock(&mixer->reg_mutex);
            continue;
        }
        assign_owned* tbl = (assign_owned*)kmalloc(sizeof(*tbl), GFP_KERNEL);
        if (!tbl) {
            mutex_unlock(&mixer->reg_mutex);
            pr_err("mixer_oss: no memory\n");
            continue;
        }
        strlcpy(tbl->name, str, sizeof(tbl->name));
        tbl->e = {ch, tbl->name, (int)idx};
        static_assert(offsetof(assign_owned, e) == 0);
        // On 1 the binding owns tbl, and release_binding frees it later. On 0 or an error nothing
        // refers to it, so it is freed here.
        if (snd_mixer_oss_build_input(mixer, &tbl->e, true, true) <= 0)
            kfree(tbl);
        mutex_unlock(&mixer->reg_mutex);
    }
}

void mixer_proc_init(snd_mixer_oss* mixer)
{
    snd_info_entry* entry = snd_info_create_card_entry(mixer->card, "oss_mixer", mixer->card->proc_root);
    if (!entry)
        return;
    entry->content = SNDRV_INFO_CONTENT_TEXT;
    entry->mode = S_IFREG | 0644;
    entry->c.text.read = mixer_proc_read;
    entry->c.text.write = mixer_proc_write;
    entry->private_data = mixer;
    // The file is optional: if it cannot be registered, proc_entry is null and the mixer works
    // without it.
    if (snd_info_register(entry) < 0) {
        snd_info_free_entry(entry);
        entry = nullptr;
    }
    mixer->proc_entry = entry;
}

void mixer_proc_done(snd_mixer_oss* mixer)
{
    snd_info_free_entry(mixer->proc_entry);
    mixer->proc_entry = nullptr;
}

// ---- Card events ----

void mixer_free1(snd_mixer_oss* mixer)
{
    // Bindings are released through the slots' private_free hooks, which must happen while the
    // mixer that contains the slots still exists.
    for (snd_mixer_oss_slot& slot : mixer->slots)
        slot_release(&slot);
    if (mixer->private_free_recsrc)
        mixer->private_free_recsrc(mixer);
    kfree(mixer);
}

// Registering builds the mixer, any other command takes the device node away, and only the free
// command also destroys the mixer. oss_dev_alloc makes sure the node is unregistered just once
// when a free follows an earlier command.
int snd_mixer_oss_notify_handler(snd_card* card, int cmd)
{
    if (cmd == SND_MIXER_OSS_NOTIFY_REGISTER) {
        snd_mixer_oss* mixer = (snd_mixer_oss*)kzalloc(sizeof(*mixer), GFP_KERNEL);
        if (!mixer)
            return -ENOMEM;
        mutex_init(&mixer->reg_mutex);
        int err = snd_register_oss_device(SNDRV_OSS_DEVICE_TYPE_MIXER, card, 0, &snd_mixer_oss_f_ops, card);
        if (err < 0) {
            dev_err(card->dev, "unable to register OSS mixer device %i:%i\n", card->number, 0);
            kfree(mixer);
            return err;
        }
        mixer->oss_dev_alloc = 1;
        mixer->card = card;
        if (*card->mixername)
            strlcpy(mixer->name, card->mixername, sizeof(mixer->name));
        else
            snprintf(mixer->name, sizeof(mixer->name), "mixer%i%i", card->number, 0);
        snd_oss_info_register(SNDRV_OSS_INFO_DEV_MIXERS, card->number, mixer->name);
        // Numbering once is enough, since slot_release preserves the number when a channel is
        // rebound.
        for (int idx = 0; idx < SNDRV_OSS_MAX_MIXERS; idx++)
            mixer->slots[idx].number = idx;
        card->mixer_oss = mixer;
        for (const assign_entry& e : assign_table)
            snd_mixer_oss_build_input(mixer, &e, false, false);
        // Channels land in mask_recsrc only by way of "Capture Source". Without any, the hooks
        // stay null and record sources are handled slot by slot.
        if (mixer->mask_recsrc) {
            mixer->get_recsrc = get_recsrc2;
            mixer->put_recsrc = put_recsrc2;
        }
        mixer_proc_init(mixer);
    } else {
        snd_mixer_oss* mixer = card->mixer_oss;
        if (!mixer)
            return 0;
        if (mixer->oss_dev_alloc) {
            snd_oss_info_register(SNDRV_OSS_INFO_DEV_MIXERS, card->number, nullptr);
            snd_unregister_oss_device(SNDRV_OSS_DEVICE_TYPE_MIXER, card, 0);
            mixer->oss_dev_alloc = 0;
        }
        if (cmd == SND_MIXER_OSS_NOTIFY_FREE) {
            // The file entry has the mixer as its private data, so it goes before the mixer is
            // freed.
            mixer_proc_done(mixer);
            card->mixer_oss = nullptr;
            mixer_free1(mixer);
        }
    }
    return 0;
}

int adsa_mixer_oss_init(void)
{
    // The callback covers cards that appear from now on, and the loop covers those already
    // present.
    snd_mixer_oss_notify_callback = snd_mixer_oss_notify_handler;
    for (int idx = 0; idx < SNDRV_CARDS; idx++)
        if (snd_cards[idx])
            snd_mixer_oss_notify_handler(snd_cards[idx], SND_MIXER_OSS_NOTIFY_REGISTER);
    return 0;
}

void adsa_mixer_oss_exit(void)
{
    // Cleared first, so no new card is announced here while the mixers of the existing ones are
    // being freed.
    snd_mixer_oss_notify_callback = nullptr;
    for (int idx = 0; idx < SNDRV_CARDS; idx++)
        if (snd_cards[idx])
            snd_mixer_oss_notify_handler(snd_cards[idx], SND_MIXER_OSS_NOTIFY_FREE);
}

}  // namespace

extern "C" int snd_mixer_oss_ioctl_card(snd_card* card, unsigned int cmd, unsigned long arg)
{
    if (!card)
        return -ENXIO;
    if (!card->mixer_oss)
        return -ENXIO;
    // mixer_ioctl1 needs just the card and its mixer, so a temporary on the stack replaces an
    // opened node.
    snd_mixer_oss_file fmixer{card, card->mixer_oss};
    return mixer_ioctl1(&fmixer, cmd, arg);
}

device_initcall(adsa_mixer_oss_init);
module_exit(adsa_mixer_oss_exit);
