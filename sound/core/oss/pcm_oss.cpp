// The OSS digital-audio nodes ("dsp", "adsp" and their "audio" aliases) on
// top of the PCM core: application setups, open and release, the mapping of
// OSS rate, format, channels and fragments onto hardware and software
// parameters, fragment-wise transfers, sync, triggers, poll, mapping and
// the 'P' requests.  Data passes unchanged; there is no conversion.
#include <sound/core.h>
#include <sound/info.h>
#include <sound/mixer_oss.h>
#include <sound/oss.h>
#include <sound/pcm.h>
#include <sound/pcm_oss.h>
#include <drelm/binfmts.h>
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/fs.h>
#include <drelm/init.h>
#include <drelm/mm.h>
#include <drelm/module.h>
#include <drelm/moduleparam.h>
#include <drelm/poll.h>
#include <drelm/printk.h>
#include <drelm/sched.h>
#include <drelm/signal.h>
#include <drelm/slab.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>
#include <drelm/wait.h>

#undef MODULE_PARAM_PREFIX
// Gives the parameters below the prefix snd_pcm_oss., whatever name the object file is built
// under. It has to come before the module_param lines, which expand it.
#define MODULE_PARAM_PREFIX "snd_pcm_oss."

namespace {

using hwp = struct snd_pcm_hw_params;
using swp = struct snd_pcm_sw_params;
// Upper bound for the device numbers in dsp_map and adsp_map. The init function replaces an entry
// outside 0 to 7 with that map's default.
constexpr int SNDRV_OSS_PCM_DEVICES = 8;
constexpr int SNDRV_MINOR_OSS_PCM_16BIT = 5;  // "dspW"
// Per card, the PCM device number that serves the first OSS node. The entries start at zero, so
// device 0 is used unless the parameter says otherwise.
int dsp_map[SNDRV_CARDS];
// Per card, the PCM device number that serves the second OSS node, device 1 on the first eight
// cards. If both maps name the same device, that device registers both nodes.
int adsp_map[SNDRV_CARDS] = {1, 1, 1, 1, 1, 1, 1, 1};
// When true, an open that finds the device busy fails with -EBUSY even without O_NONBLOCK. Its
// mode 0644 lets root change it at run time, while the two maps are read-only after load.
bool nonblock_open = true;
}  // namespace
module_param_array(dsp_map, int, nullptr, 0444);
module_param_array(adsp_map, int, nullptr, 0444);
module_param(nonblock_open, bool, 0644);

namespace {

// Each format is a single bit, so a set of formats can be returned as one OR-ed integer and tested
// with a plain AND, as snd_pcm_oss_set_format does.
constexpr int AFMT_MU_LAW = 0x1, AFMT_A_LAW = 0x2, AFMT_IMA_ADPCM = 0x4, AFMT_U8 = 0x8, AFMT_S16_LE = 0x10,
              AFMT_S16_BE = 0x20, AFMT_S8 = 0x40, AFMT_U16_LE = 0x80, AFMT_U16_BE = 0x100, AFMT_MPEG = 0x200,
              AFMT_S32_LE = 0x1000, AFMT_S32_BE = 0x2000, AFMT_FLOAT = 0x4000, AFMT_S24_LE = 0x8000,
              AFMT_S24_BE = 0x10000, AFMT_SPDIF_RAW = 0x20000, AFMT_S24_PACKED = 0x40000;

// One OSS format bit and the PCM format number that stands for the same sample layout.
struct format_pair {
    int oss, pcm;
};
// The second numbers are PCM format numbers: they index the format mask of a parameter record and
// go straight into the snd_pcm_format helpers. Both lookup functions scan this table, so a format
// added here works in both directions.
constexpr format_pair format_table[] = {
    {AFMT_MU_LAW, 20},     {AFMT_A_LAW, 21},     {AFMT_IMA_ADPCM, 22}, {AFMT_U8, 1},          {AFMT_S16_LE, 2},
    {AFMT_S16_BE, 3},      {AFMT_S8, 0},         {AFMT_U16_LE, 4},     {AFMT_U16_BE, 5},      {AFMT_MPEG, 23},
    {AFMT_S32_LE, 10},     {AFMT_S32_BE, 11},    {AFMT_FLOAT, 14},     {AFMT_S24_LE, 6},      {AFMT_S24_BE, 7},
    {AFMT_SPDIF_RAW, 18},  {AFMT_S24_PACKED, 32},
};

// Compares for equality, so zero, an unknown bit or several bits at once match no row and give
// unsigned 8-bit. The result can therefore be used as a format number without an error check.
int snd_pcm_oss_format_from(int format)
{
    for (const format_pair& p : format_table)
        if (p.oss == format)
            return p.pcm;
    return SNDRV_PCM_FORMAT_U8;
}

// Unlike the opposite lookup this one can fail. A negative result means OSS has no name for the
// format, and a caller that collects bits must test the sign before OR-ing.
int snd_pcm_oss_format_to(int format)
{
    for (const format_pair& p : format_table)
        if (p.pcm == format)
            return p.oss;
    return -EINVAL;
}

// The second-lowest byte of a request is its group letter, 0x50 for 'P' and 0x4D for 'M', and
// snd_pcm_oss_ioctl dispatches on it. The byte pair above it holds the argument size: 0x4010500C
// carries 0x10, the 16 bytes of audio_buf_info. Note that OSS_GETVERSION and
// SOUND_MIXER_EMULATION_VERSION belong to group 'M'.
constexpr unsigned SNDCTL_DSP_RESET = 0x20005000, SNDCTL_DSP_SYNC = 0x20005001, SNDCTL_DSP_SPEED = 0xC0045002,
                   SNDCTL_DSP_STEREO = 0xC0045003, SNDCTL_DSP_GETBLKSIZE = 0xC0045004,
                   SNDCTL_DSP_SETFMT = 0xC0045005, SNDCTL_DSP_CHANNELS = 0xC0045006,
                   SOUND_PCM_WRITE_FILTER = 0xC0045007, SNDCTL_DSP_POST = 0x20005008,
                   SNDCTL_DSP_SUBDIVIDE = 0xC0045009, SNDCTL_DSP_SETFRAGMENT = 0xC004500A,
                   SNDCTL_DSP_GETFMTS = 0x4004500B, SNDCTL_DSP_GETOSPACE = 0x4010500C,
                   SNDCTL_DSP_GETISPACE = 0x4010500D, SNDCTL_DSP_NONBLOCK = 0x2000500E,
                   SNDCTL_DSP_GETCAPS = 0x4004500F, SNDCTL_DSP_GETTRIGGER = 0x40045010,
                   SNDCTL_DSP_SETTRIGGER = 0x80045010, SNDCTL_DSP_GETIPTR = 0x400C5011,
                   SNDCTL_DSP_GETOPTR = 0x400C5012, SNDCTL_DSP_SETSYNCRO = 0x20005015,
                   SNDCTL_DSP_SETDUPLEX = 0x20005016, SNDCTL_DSP_GETODELAY = 0x40045017,
                   SNDCTL_DSP_PROFILE = 0x80045017, SOUND_PCM_READ_RATE = 0x40045002,
                   SOUND_PCM_READ_BITS = 0x40045005, SOUND_PCM_READ_CHANNELS = 0x40045006,
                   SOUND_PCM_READ_FILTER = 0x40045007, OSS_GETVERSION = 0x40044D76,
                   SOUND_MIXER_EMULATION_VERSION = 0x40044DF9;
// Bits of the trigger word, used alike for setting and for reading back. They are numbered
// independently of the stream indexes.
constexpr int PCM_ENABLE_INPUT = 1, PCM_ENABLE_OUTPUT = 2;
// Capability bits returned by snd_pcm_oss_get_caps. The revision bit is added to the result
// unconditionally.
constexpr int DSP_CAP_REVISION = 0x1, DSP_CAP_DUPLEX = 0x100, DSP_CAP_REALTIME = 0x200, DSP_CAP_TRIGGER = 0x1000,
              DSP_CAP_MMAP = 0x2000, DSP_CAP_MULTI = 0x4000;

// Copied to user space as it stands. Three ints make the 12 bytes (0x0C) encoded in the GETIPTR
// and GETOPTR request numbers, so the layout must not change.
struct count_info {
    int bytes, blocks, ptr;
};
// Copied to user space as it stands. Four ints make the 16 bytes (0x10) encoded in the GETOSPACE
// and GETISPACE request numbers.
struct audio_buf_info {
    int fragments, fragstotal, fragsize, bytes;
};

// ---- Masks and intervals of a parameter record ----

bool mask_test(const snd_mask* m, unsigned v) { return m->bits[v >> 5] & (1u << (v & 31)); }
// Clears the whole record, not just the words in use, so a mask on the stack is fully defined
// afterwards.
void mask_none(snd_mask* m) { memset(m, 0, sizeof(*m)); }
void mask_set(snd_mask* m, unsigned v) { m->bits[v >> 5] |= 1u << (v & 31); }

// Narrows an interval to values from v upwards, or strictly above v when open is set. The refine
// step returns a positive number if the interval shrank, zero if it already fitted and a negative
// error if nothing is left. The change is not propagated to the other parameters until
// snd_pcm_hw_refine runs.
int interval_set_min(hwp* p, int var, unsigned v, bool open)
{
    snd_interval t{};
    t.min = v;
    t.openmin = open;
    t.max = ~0u;
    int err = snd_interval_refine(hw_param_interval(p, var), &t);
    // Marks the parameter as changed and as needing another look, so that the next hardware
    // refinement re-evaluates the rules depending on it.
    if (err > 0) {
        p->cmask |= 1u << var;
        p->rmask |= 1u << var;
    }
    return err;
}

// Counterpart for the upper end. With open set, v itself is excluded, which param_near uses to
// search strictly below its target.
int interval_set_max(hwp* p, int var, unsigned v, bool open)
{
    snd_interval t{};
    t.min = 0;
    t.max = v;
    t.openmax = open;
    int err = snd_interval_refine(hw_param_interval(p, var), &t);
    if (err > 0) {
        p->cmask |= 1u << var;
        p->rmask |= 1u << var;
    }
    return err;
}

// Fixes a parameter to the single value v. For a mask the value must already be a member; for an
// interval v must lie within the current bounds.
int param_set(hwp* p, int var, unsigned v)
{
    if (hw_is_mask(var)) {
        snd_mask* m = hw_param_mask(p, var);
        if (!mask_test(m, v)) {
            // A failed choice leaves the mask empty, so the record is spoilt and the caller has to
            // drop it or restore a saved copy.
            mask_none(m);
            return -EINVAL;
        }
        mask_none(m);
        mask_set(m, v);
    } else {
        snd_interval t{};
        t.min = t.max = v;
        // Demands a whole number, so that an interval with open bounds collapses to exactly v.
        t.integer = 1;
        int err = snd_interval_refine(hw_param_interval(p, var), &t);
        if (err < 0)
            return err;
    }
    p->cmask |= 1u << var;
    p->rmask |= 1u << var;
    return 0;
}

// Fixes a value and lets the hardware rules react to it at once. On error p may be half narrowed;
// the rate search in snd_pcm_oss_change_params_locked restores its copy for that reason.
int refine_set(snd_pcm_substream* s, hwp* p, int var, unsigned v)
{
    int err = param_set(p, var, v);
    if (err < 0)
        return err;
    return snd_pcm_hw_refine(s, p);
}

// The value of var in p nearest to best.
int param_near(snd_pcm_substream* s, hwp* p, int var, unsigned best)
{
    // Values and negative error codes share the int return type, so the target is held within the
    // positive range.
    if (best > 0x7FFFFFFF)
        best = 0x7FFFFFFF;
    // Parameter records are too large to keep several on the kernel stack. The first half keeps
    // the untouched input, the second is a scratch record for the search below the target.
    hwp* save = (hwp*)kmalloc(2 * sizeof(hwp), GFP_KERNEL);
    if (!save)
        return -ENOMEM;
    hwp* params1 = save + 1;
    *save = *p;
    int min, max, err;
    bool valid = false;
    // Searches upwards first: the smallest allowed value not below the target. If that is the
    // target itself, no second search is needed.
    err = interval_set_min(p, var, best, false);
    if (err >= 0)
        err = snd_pcm_hw_refine(s, p);
    if (err >= 0) {
        min = snd_pcm_hw_param_first(s, p, var, nullptr);
        if (min >= 0 && (unsigned)min == best) {
            kfree(save);
            return min;
        }
        *params1 = *save;
        // Starts again from the untouched input and looks for the largest allowed value strictly
        // below the target.
        if (interval_set_max(params1, var, best, true) >= 0 && snd_pcm_hw_refine(s, params1) >= 0) {
            max = snd_pcm_hw_param_last(s, params1, var, nullptr);
            // Takes the lower value when it is strictly closer; a tie keeps the upper one. With
            // 32000 and 48000 on offer and a target of 44100, the distances are 12100 and 3900, so
            // 48000 stays.
            if (max >= 0 && min >= 0 && best - (unsigned)max < (unsigned)min - best) {
                *p = *params1;
                kfree(save);
                return max;
            }
        }
        valid = min >= 0;
        kfree(save);
        return valid ? min : min;
    }
    *p = *save;
    // Nothing is available at or above the target, so the restored record is narrowed to the
    // largest value below it.
    err = interval_set_max(p, var, best, true);
    if (err >= 0)
        err = snd_pcm_hw_refine(s, p);
    kfree(save);
    if (err < 0)
        return err;
    return snd_pcm_hw_param_last(s, p, var, nullptr);
}

// Largest power of two not above v: 5000 gives 4096, 4096 gives itself and 0 gives 0. Comparing
// with v / 2 keeps the shift from overflowing for large v.
unsigned rounddown_pow2(unsigned v)
{
    if (!v)
        return 0;
    unsigned r = 1;
    while (r <= v / 2)
        r <<= 1;
    return r;
}

// Smallest power of two not below v: 5 gives 8, and 0 gives 1. Values beyond 0x80000000 stop
// there, since the next doubling would wrap to zero and loop forever.
unsigned roundup_pow2(unsigned v)
{
    unsigned r = 1;
    while (r < v && r < 0x80000000u)
        r <<= 1;
    return r;
}

// ---- Parameter mapping ----

long oss_bytes(snd_pcm_substream* s, long frames)
{
    snd_pcm_runtime* r = s->runtime;
    long bytes = frames_to_bytes(r, frames);
    size_t buffer_size = frames_to_bytes(r, r->buffer_size);
    if (r->oss.buffer_bytes == buffer_size || !buffer_size)
        return bytes;
    // Multiplies in 64 bits before dividing, which avoids both overflow and loss of precision.
    return (long)((long long)bytes * r->oss.buffer_bytes / buffer_size);
}

int kernel_ioctl(snd_pcm_substream* s, unsigned cmd, void* arg) { return snd_pcm_kernel_ioctl(s, cmd, arg); }

// Prefers the wanted format. Otherwise it takes the lowest-numbered one that the hardware offers
// and that also has an OSS name, and fails if there is none.
int choose_format(snd_pcm_substream* s, hwp* sp, int wanted)
{
    const snd_mask* m = hw_param_mask_c(sp, SNDRV_PCM_HW_PARAM_FORMAT);
    if (mask_test(m, wanted))
        return wanted;
    (void)s;
    for (int f = 0; f <= 47; f++)
        if (mask_test(m, f) && snd_pcm_oss_format_to(f) >= 0)
            return f;
    return -EINVAL;
}

// Chooses the fragment size and count and stores them in the runtime. The order of authority for
// the size is: application setup, then SETFRAGMENT, then a guess from the data rate; hardware
// limits are applied last. oss_params supplies the frame layout, slave the limits. Failure is
// reported through err.
void oss_period_size(snd_pcm_substream* s, hwp* oss_params, hwp* slave, int* err)
{
    snd_pcm_runtime* r = s->runtime;
    int fmt = snd_pcm_hw_param_value(oss_params, SNDRV_PCM_HW_PARAM_FORMAT, nullptr);
    unsigned channels = params_channels(oss_params);
    unsigned rate = params_rate(oss_params);
    int width = snd_pcm_format_physical_width(fmt);
    unsigned frame = (unsigned)width * channels / 8;
    *err = 0;
    if (!frame) {
        *err = -EINVAL;
        return;
    }
    // The largest hardware buffer in bytes, rounded down to a power of two and capped at 1 GiB.
    // Computing in unsigned long leaves room for the product before the cap.
    unsigned long buffer = (unsigned long)hw_param_interval_c(slave, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)->max * frame;
    buffer = rounddown_pow2(buffer > 0x40000000 ? 0x40000000 : (unsigned)buffer);
    // Once the ring is mapped, the buffer must not outgrow the area the application can reach.
    if (atomic_read(&s->mmap_count) && r->oss.mmap_bytes && buffer > r->oss.mmap_bytes)
        buffer = r->oss.mmap_bytes;
    unsigned long frag;
    if (s->oss.setup.period_size > 16) {
        frag = s->oss.setup.period_size;
    } else if (r->oss.fragshift) {
        // Fragment shifts from the application can be as large as 65535, and shifting by the word
        // width or more is undefined, so large ones become a fixed 2 GiB that the next test cuts
        // down.
        frag = r->oss.fragshift < 31 ? 1ul << r->oss.fragshift : 0x80000000ul;
        // At least two fragments must fit into the buffer.
        if (frag > buffer / 2)
            frag = buffer / 2;
    } else {
        unsigned long bytes_per_sec = (unsigned long)rate * width * channels / 8;
        frag = buffer;
        // Halves at least once, then goes on until a fragment holds no more than one second of
        // sound. At 8000 bytes per second a 65536-byte buffer gives 32768, 16384, 8192 and finally
        // 4096.
        do
            frag /= 2;
        while (frag > bytes_per_sec);
        if (r->oss.subdivision) {
            frag /= r->oss.subdivision;
        } else {
            // Splits large fragments further, but not below 4096 bytes. A 65536-byte buffer at 48
            // kHz, 16 bit, stereo first gives 32768; a quarter of it is 8192, so the divisor is 8
            // and the fragment becomes 4096, sixteen of which fill the buffer. A fragment of 4096
            // stays whole.
            unsigned long div = frag / 4 > 4096 ? 8 : 4;
            if (frag / div >= 4096)
                frag /= div;
        }
        if (frag < 16)
            frag = 16;
    }
    // Hardware limits in bytes, rounded inwards to powers of two: the minimum up, the maximum
    // down. The minimum is applied after the maximum and therefore wins if rounding makes them
    // cross.
    unsigned long min_frag =
        roundup_pow2(hw_param_interval_c(slave, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min * frame);
    unsigned long max_frag = rounddown_pow2(
        (unsigned)((unsigned long long)hw_param_interval_c(slave, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->max * frame >
                           0x40000000
                       ? 0x40000000
                       : hw_param_interval_c(slave, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->max * frame));
    if (frag > max_frag)
        frag = max_frag;
    if (frag < min_frag)
        frag = min_frag;
    // Starts from what fills the buffer, then applies the setup, the hardware maximum, the
    // SETFRAGMENT limit and the hardware minimum. The lower limits come last, so a request for too
    // few fragments is raised.
    unsigned long periods = frag ? buffer / frag : 0;
    if (s->oss.setup.periods > 1)
        periods = s->oss.setup.periods;
    unsigned long s_max = hw_param_interval_c(slave, SNDRV_PCM_HW_PARAM_PERIODS)->max;
    if (periods > s_max)
        periods = s_max;
    if (r->oss.maxfrags && periods > r->oss.maxfrags)
        periods = r->oss.maxfrags;
    unsigned long s_min = hw_param_interval_c(slave, SNDRV_PCM_HW_PARAM_PERIODS)->min;
    if (periods < s_min)
        periods = s_min;
    // With a single period there would be no finished part to refill while another plays, so two
    // is the floor, as in the record built by the caller.
    if (periods < 2)
        periods = 2;
    // The count was settled first, so the size gives way. With a 65536-byte buffer, 32768-byte
    // fragments and a count of 4, the size drops to 16384.
    while (frag * periods > buffer && frag > 0)
        frag /= 2;
    if (frag < 16) {
        *err = -EINVAL;
        return;
    }
    r->oss.period_bytes = frag;
    // Only a starting value; the caller computes the real figure once the hardware has accepted
    // its parameters.
    r->oss.period_frames = 1;
    r->oss.periods = periods;
}

// Turns the OSS settings in the runtime into hardware and software parameters, installs them and
// writes the values really obtained back into the OSS fields. The caller holds params_lock. On
// failure the pending flag r->oss.params is left as it was, so the next request tries again.
int snd_pcm_oss_change_params_locked(snd_pcm_substream* s)
{
    snd_pcm_runtime* r = s->runtime;
    swp* sw = (swp*)kzalloc(sizeof(*sw), GFP_KERNEL);
    hwp* params = (hwp*)kmalloc(2 * sizeof(*params), GFP_KERNEL);
    int err = 0;
    // The cleanup label is not used here because nothing else has been set up; kfree accepts a
    // null pointer for whichever allocation failed.
    if (!sw || !params) {
        kfree(sw);
        kfree(params);
        return -ENOMEM;
    }
    hwp* sparams = params;
    hwp* oparams = params + 1;
    bool mapped = atomic_read(&s->mmap_count);
    // In direct mode the application gets the hardware's own parameters. A mapped stream is forced
    // into it, since the application writes the ring itself.
    bool direct = mapped || s->oss.setup.direct;
    int format, sformat;
    unsigned n;

    _snd_pcm_hw_params_any(sparams);
    // Whole periods, and at least two of them, before any other choice narrows the record.
    hw_param_interval(sparams, SNDRV_PCM_HW_PARAM_PERIODS)->integer = 1;
    interval_set_min(sparams, SNDRV_PCM_HW_PARAM_PERIODS, 2, false);
    {
        snd_mask* am = hw_param_mask(sparams, SNDRV_PCM_HW_PARAM_ACCESS);
        snd_mask want;
        // Access modes the stream can use: mapped interleaved for a mapping, otherwise transfers
        // by read and write. Direct mode leaves out the noninterleaved layout because the
        // application hands over interleaved frames.
        mask_none(&want);
        if (mapped) {
            mask_set(&want, SNDRV_PCM_ACCESS_MMAP_INTERLEAVED);
        } else {
            mask_set(&want, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
            if (!direct)
                mask_set(&want, SNDRV_PCM_ACCESS_RW_NONINTERLEAVED);
        }
        // Intersects the wanted modes with those still possible and notes whether any is left,
        // since an empty mask must not be refined.
        bool any = false;
        for (unsigned i = 0; i < 8; i++) {
            am->bits[i] &= want.bits[i];
            any |= am->bits[i] != 0;
        }
        sparams->cmask |= 1u << SNDRV_PCM_HW_PARAM_ACCESS;
        sparams->rmask |= 1u << SNDRV_PCM_HW_PARAM_ACCESS;
        if (!any || snd_pcm_hw_refine(s, sparams) < 0) {
            err = -EINVAL;
            goto failure;
        }
    }

    // Rate: an exact multiple of the OSS rate when the hardware has one.
    {
        // The second record is not in use yet, so it serves as the restore point for the rate
        // trials. It gets its real content further down.
        hwp* save = oparams;
        *save = *sparams;
        const snd_interval* ri = hw_param_interval_c(sparams, SNDRV_PCM_HW_PARAM_RATE);
        // Turns open bounds into inclusive ones, so the loop can compare whole rates directly.
        unsigned rmin = ri->min + (ri->openmin ? 1 : 0), rmax = ri->max - (ri->openmax ? 1 : 0);
        bool found = false;
        unsigned rate = r->oss.rate;
        // Tries the rate itself, then twice, three times and so on. With a request of 22050 and
        // hardware from 44100 to 48000, the first value is below the range and 44100 is tried
        // next. The test on rate stops a zero from looping forever, and the 64-bit product cannot
        // wrap past the limit.
        for (unsigned k = 1; rate && (unsigned long long)rate * k <= rmax; k++) {
            unsigned v = rate * k;
            if (v < rmin)
                continue;
            // Success needs both: the refinement accepts the value, and the record still holds
            // exactly that value afterwards.
            if (refine_set(s, sparams, SNDRV_PCM_HW_PARAM_RATE, v) >= 0 &&
                hw_param_interval_c(sparams, SNDRV_PCM_HW_PARAM_RATE)->min == v) {
                found = true;
                break;
            }
            *sparams = *save;
        }
        // No multiple fits, so the nearest rate the hardware can do is taken.
        if (!found)
            param_near(s, sparams, SNDRV_PCM_HW_PARAM_RATE, r->oss.rate);
    }
    // The result is not checked here; a channel count that differs from the request shows up in
    // the refined record. It is settled before the format because each choice limits the next.
    param_near(s, sparams, SNDRV_PCM_HW_PARAM_CHANNELS, r->oss.channels);

    format = snd_pcm_oss_format_from(r->oss.format);
    sformat = choose_format(s, sparams, format);
    if (sformat < 0) {
        err = -EINVAL;
        goto failure;
    }
    err = refine_set(s, sparams, SNDRV_PCM_HW_PARAM_FORMAT, sformat);
    if (err < 0)
        goto failure;

    // Outside direct mode the OSS side keeps exactly the format, channels and rate that were asked
    // for. In direct mode it copies the hardware's choice, which is then what the application
    // reads back.
    if (direct) {
        *oparams = *sparams;
    } else {
        _snd_pcm_hw_params_any(oparams);
        param_set(oparams, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
        param_set(oparams, SNDRV_PCM_HW_PARAM_FORMAT, format);
        param_set(oparams, SNDRV_PCM_HW_PARAM_CHANNELS, r->oss.channels);
        param_set(oparams, SNDRV_PCM_HW_PARAM_RATE, r->oss.rate);
    }

    oss_period_size(s, oparams, sparams, &err);
    if (err < 0)
        goto failure;
    {
        int fmt = snd_pcm_hw_param_value(oparams, SNDRV_PCM_HW_PARAM_FORMAT, nullptr);
        unsigned frame = (unsigned)snd_pcm_format_physical_width(fmt) * params_channels(oparams) / 8;
        // The period size is requested in frames while the fragment is in bytes; the guard keeps a
        // zero frame size out of the division.
        n = r->oss.period_bytes / (frame ? frame : 1);
        param_near(s, sparams, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, n);
        param_near(s, sparams, SNDRV_PCM_HW_PARAM_PERIODS, r->oss.periods);
    }

    // Hardware parameters are refused while a stream is running, so it is stopped first. The
    // result does not matter, as a stream not yet set up has nothing to stop.
    kernel_ioctl(s, SNDRV_PCM_IOCTL_DROP, nullptr);
    err = kernel_ioctl(s, SNDRV_PCM_IOCTL_HW_PARAMS, sparams);
    if (err < 0)
        goto failure;

    // Built after the hardware parameters are in force, because boundary, buffer_size and
    // period_size of the runtime are valid only from then on.
    sw->tstamp_mode = SNDRV_PCM_TSTAMP_NONE;
    sw->period_step = 1;
    // With the trigger on, the first frame starts the stream. With it off the threshold is the
    // boundary, which the fill level does not reach, so the stream waits for SETTRIGGER.
    sw->start_threshold = r->oss.trigger ? 1 : r->boundary;
    // Unmapped playback stops when the whole buffer is free, which is an underrun. Capture and
    // mapped streams use the boundary and keep running, as a mapping application does not report
    // its progress.
    sw->stop_threshold =
        (s->stream == SNDRV_PCM_STREAM_PLAYBACK && !mapped) ? r->buffer_size : r->boundary;
    // Playback wakes a writer as soon as one frame is free; capture wakes a reader when a full
    // period is there.
    sw->avail_min = s->stream == SNDRV_PCM_STREAM_PLAYBACK ? 1 : r->period_size;
    if (mapped || s->oss.setup.nosilence) {
        sw->silence_threshold = 0;
        sw->silence_size = 0;
    } else {
        // Keeps a little more than one period ahead of the data silent, so a late writer causes
        // silence rather than a repeat of old sound. The amount cannot exceed the buffer.
        snd_pcm_uframes_t frames = r->period_size + 16;
        if (frames > r->buffer_size)
            frames = r->buffer_size;
        sw->silence_threshold = frames;
        sw->silence_size = frames;
    }
    err = kernel_ioctl(s, SNDRV_PCM_IOCTL_SW_PARAMS, sw);
    if (err < 0)
        goto failure;

    // The hardware may have chosen other values than oss_period_size proposed, so the OSS view is
    // rebuilt from the runtime.
    r->oss.periods = r->periods;
    r->oss.period_bytes = frames_to_bytes(r, r->period_size);
    r->oss.buffer_bytes = r->oss.period_bytes * r->oss.periods;
    // Later code handles the size as a signed number, so one with the top bit set is refused.
    if ((ssize_t)r->oss.buffer_bytes < 0) {
        err = -EINVAL;
        goto failure;
    }
    r->oss.format = snd_pcm_oss_format_to(snd_pcm_hw_param_value(oparams, SNDRV_PCM_HW_PARAM_FORMAT, nullptr));
    r->oss.channels = params_channels(oparams);
    r->oss.rate = params_rate(oparams);

    // The staging buffer holds exactly one OSS period and its old size is no longer valid. If the
    // allocation fails the pointer is null, so a later kfree remains harmless.
    kfree(r->oss.buffer);
    r->oss.buffer = (char*)kmalloc(r->oss.period_bytes, GFP_KERNEL);
    if (!r->oss.buffer) {
        err = -ENOMEM;
        goto failure;
    }
    // The parameters are in force but the stream is not prepared; snd_pcm_oss_make_ready does that
    // on the next use. The staged count refers to the old buffer and is cleared with it.
    r->oss.params = 0;
    r->oss.prepare = 1;
    r->oss.buffer_used = 0;
    // Blanks the whole ring, so nothing left over from earlier use is heard before the application
    // has filled it.
    if (r->dma_area)
        snd_pcm_format_set_silence(r->format, r->dma_area, bytes_to_frames(r, r->dma_bytes) * r->channels);
    {
        // Expresses one OSS period in hardware frames, the unit in which the poll tests compare
        // free and captured space. The scaling applies only if the two buffer sizes differ.
        size_t pb = r->oss.period_bytes;
        size_t hw_bytes = frames_to_bytes(r, r->buffer_size);
        if (r->oss.buffer_bytes != hw_bytes && r->oss.buffer_bytes)
            pb = (size_t)((unsigned long long)pb * hw_bytes / r->oss.buffer_bytes);
        r->oss.period_frames = pb * 8 / r->frame_bits;
    }
    err = 0;
// Success comes through here too, since both records are temporary.
failure:
    kfree(sw);
    kfree(params);
    return err;
}

// Locks and applies the settings. The wait for the lock can be interrupted by a signal, which then
// gives -EINTR. It must not be called with params_lock already held.
int snd_pcm_oss_change_params(snd_pcm_substream* s)
{
    snd_pcm_runtime* r = s->runtime;
    if (mutex_lock_interruptible(&r->oss.params_lock))
        return -EINTR;
    int err = snd_pcm_oss_change_params_locked(s);
    mutex_unlock(&r->oss.params_lock);
    return err;
}

// Applies pending settings to both directions and returns the first open one, playback before
// capture. The requests that report a rate, format or size go through it, which is why the value
// they return is the one in effect and not just the one asked for.
int snd_pcm_oss_get_active_substream(snd_pcm_oss_file* pcm_oss_file, snd_pcm_substream** r_substream)
{
    snd_pcm_substream* asubstream = nullptr;
    for (int idx = 0; idx < 2; idx++) {
        snd_pcm_substream* s = pcm_oss_file->streams[idx];
        if (!s)
            continue;
        // The first stream is remembered, but the loop goes on so that the other direction gets
        // its parameters as well.
        if (!asubstream)
            asubstream = s;
        if (s->runtime->oss.params) {
            int err = snd_pcm_oss_change_params(s);
            if (err < 0)
                return err;
        }
    }
    if (!asubstream)
        return -EIO;
    *r_substream = asubstream;
    return 0;
}

// Prepares the PCM and restarts the period bookkeeping. It takes no lock: snd_pcm_oss_make_ready
// locks around it, and the transfer loops reach it with params_lock already held by the read,
// write or sync above them.
int snd_pcm_oss_prepare(snd_pcm_substream* s)
{
    snd_pcm_runtime* r = s->runtime;
    int err = kernel_ioctl(s, SNDRV_PCM_IOCTL_PREPARE, nullptr);
    if (err < 0)
        return err;
    r->oss.prepare = 0;
    r->oss.prev_hw_ptr_period = 0;
    r->oss.period_ptr = 0;
    r->oss.buffer_used = 0;
    return 0;
}

// Called before most operations to bring the stream from any pending state to prepared. The order
// matters: installing parameters sets the prepare flag, which the second step then handles. A null
// stream counts as ready.
int snd_pcm_oss_make_ready(snd_pcm_substream* s)
{
    if (!s)
        return 0;
    snd_pcm_runtime* r = s->runtime;
    if (r->oss.params) {
        int err = snd_pcm_oss_change_params(s);
        if (err < 0)
            return err;
    }
    if (r->oss.prepare) {
        if (mutex_lock_interruptible(&r->oss.params_lock))
            return -ERESTARTSYS;
        int err = snd_pcm_oss_prepare(s);
        mutex_unlock(&r->oss.params_lock);
        if (err < 0)
            return err;
    }
    return 0;
}

// ---- Transfers ----

int state_of(snd_pcm_substream* s) { return s->runtime->status->state; }

// Writes frames from user memory or, with in_kernel set, from a kernel buffer.
snd_pcm_sframes_t lib_write(snd_pcm_substream* s, const void* buf, snd_pcm_uframes_t frames, bool in_kernel)
{
    if (!in_kernel)
        return snd_pcm_lib_write(s, buf, frames);
    // The library copies as if from user space. Raising the address limit lets it accept the
    // staging buffer, and the old limit must be put back right after the call or later user
    // pointers would go unchecked.
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    snd_pcm_sframes_t ret = snd_pcm_lib_write(s, buf, frames);
    set_fs(fs);
    return ret;
}

// Same arrangement for capture, with the destination in user or kernel memory.
snd_pcm_sframes_t lib_read(snd_pcm_substream* s, void* buf, snd_pcm_uframes_t frames, bool in_kernel)
{
    if (!in_kernel)
        return snd_pcm_lib_read(s, buf, frames);
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    snd_pcm_sframes_t ret = snd_pcm_lib_read(s, buf, frames);
    set_fs(fs);
    return ret;
}

// Writes frames and recovers from an underrun or a suspend by preparing the stream and trying
// again, so the application does not see those errors.
snd_pcm_sframes_t snd_pcm_oss_write3(snd_pcm_substream* s, const char* ptr, snd_pcm_uframes_t frames,
                                     bool in_kernel)
{
    for (;;) {
        int st = state_of(s);
        if (st == SNDRV_PCM_STATE_XRUN || st == SNDRV_PCM_STATE_SUSPENDED) {
            int err = snd_pcm_oss_prepare(s);
            if (err < 0)
                return err;
        }
        snd_pcm_sframes_t ret = lib_write(s, ptr, frames, in_kernel);
        if (ret != -EPIPE && ret != -ESTRPIPE)
            return ret;
        // An underrun reported by a stream that is already prepared would repeat without end, so
        // the loop gives up and the caller may try later.
        if (state_of(s) == SNDRV_PCM_STATE_PREPARED)
            return -EAGAIN;
    }
}

// Brings an overrun capture stream back within its buffer. When more frames are pending than the
// buffer holds, the oldest are already overwritten, so the position is moved forward by whole
// periods. With a buffer of 4096, a period of 1024 and 5000 pending, the excess of 904 rounds up
// to one period, leaving 3976. On success delay holds the corrected count.
int snd_pcm_oss_capture_position_fixup(snd_pcm_substream* s, snd_pcm_sframes_t* delay)
{
    snd_pcm_runtime* r = s->runtime;
    for (;;) {
        int err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DELAY, delay);
        if (err < 0)
            return err;
        if (*delay <= (snd_pcm_sframes_t)r->buffer_size)
            return 0;
        snd_pcm_uframes_t frames = (*delay - r->buffer_size + r->period_size - 1) / r->period_size * r->period_size;
        kernel_ioctl(s, SNDRV_PCM_IOCTL_FORWARD, &frames);
    }
}

// Reads frames and restarts capture after an overrun. Data captured before the overrun is handed
// out first, then the stream is dropped, prepared again and read from the beginning.
snd_pcm_sframes_t snd_pcm_oss_read3(snd_pcm_substream* s, char* ptr, snd_pcm_uframes_t frames, bool in_kernel)
{
    for (;;) {
        int st = state_of(s);
        if (st == SNDRV_PCM_STATE_XRUN || st == SNDRV_PCM_STATE_SUSPENDED) {
            // Draining a capture stream keeps what is already in the buffer readable instead of
            // discarding it.
            int err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DRAIN, nullptr);
            if (err < 0)
                return err;
        } else if (st == SNDRV_PCM_STATE_SETUP) {
            int err = snd_pcm_oss_prepare(s);
            if (err < 0)
                return err;
        }
        snd_pcm_sframes_t delay;
        int err = snd_pcm_oss_capture_position_fixup(s, &delay);
        if (err < 0)
            return err;
        snd_pcm_sframes_t ret = lib_read(s, ptr, frames, in_kernel);
        if (ret == -EPIPE) {
            // The end of a draining stream has been reached. The drop returns it to the setup
            // state, and the next round prepares it.
            if (state_of(s) == SNDRV_PCM_STATE_DRAINING) {
                err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DROP, nullptr);
                if (err < 0)
                    return err;
            }
            continue;
        }
        if (ret != -ESTRPIPE)
            return ret;
    }
}

// Bytes through the PCM; a transfer that is not a whole number of frames
// passes only the whole frames.
ssize_t write2(snd_pcm_substream* s, const char* buf, size_t bytes, bool in_kernel)
{
    snd_pcm_runtime* r = s->runtime;
    snd_pcm_sframes_t frames = bytes_to_frames(r, bytes);
    frames = snd_pcm_oss_write3(s, buf, frames, in_kernel);
    if (frames <= 0)
        return frames;
    return frames_to_bytes(r, frames);
}

ssize_t read2(snd_pcm_substream* s, char* buf, size_t bytes, bool in_kernel)
{
    snd_pcm_runtime* r = s->runtime;
    snd_pcm_sframes_t frames = bytes_to_frames(r, bytes);
    frames = snd_pcm_oss_read3(s, buf, frames, in_kernel);
    if (frames <= 0)
        return frames;
    return frames_to_bytes(r, frames);
}

// Accepts any number of bytes. Small or unaligned writes are collected in the staging buffer until
// a period is full, while whole periods go straight from user memory. buffer_used counts the
// staged bytes, and r->oss.bytes counts what the PCM has taken.
ssize_t snd_pcm_oss_write1(snd_pcm_substream* s, const char* buf, size_t bytes)
{
    snd_pcm_runtime* r = s->runtime;
    // A mapped stream gets its data through the ring, so write is refused.
    if (atomic_read(&s->mmap_count))
        return -ENXIO;
    int err = snd_pcm_oss_make_ready(s);
    if (err < 0)
        return err;
    ssize_t xfer = 0, tmp = 0;
    mutex_lock(&r->oss.params_lock);
    while (bytes > 0) {
        // As long as something is staged, even a large write has to pass through the buffer,
        // otherwise the new data would overtake the old.
        if (bytes < r->oss.period_bytes || r->oss.buffer_used > 0) {
            size_t n = r->oss.period_bytes - r->oss.buffer_used;
            if (n > bytes)
                n = bytes;
            if (copy_from_user(r->oss.buffer + r->oss.buffer_used, buf, n)) {
                tmp = -EFAULT;
                break;
            }
            // The bytes count as accepted once they are staged, even if they reach the PCM only
            // with a later write or a sync.
            r->oss.buffer_used += n;
            buf += n;
            bytes -= n;
            xfer += n;
            if (s->oss.setup.partialfrag || r->oss.buffer_used == r->oss.period_bytes) {
                tmp = write2(s, r->oss.buffer + r->oss.period_ptr, r->oss.buffer_used - r->oss.period_ptr, true);
                if (tmp <= 0)
                    break;
                r->oss.bytes += tmp;
                r->oss.period_ptr = (r->oss.period_ptr + tmp) % r->oss.period_bytes;
                if (r->oss.period_ptr == 0 || r->oss.period_ptr == r->oss.buffer_used) {
                    r->oss.buffer_used = 0;
                } else if (s->f_flags & O_NONBLOCK) {
                    tmp = -EAGAIN;
                    break;
                }
            }
        } else {
            // Takes one period at a time, which leaves r->oss.bytes and the loop condition up to
            // date between pieces.
            tmp = write2(s, buf, r->oss.period_bytes, false);
            if (tmp <= 0)
                break;
            r->oss.bytes += tmp;
            buf += tmp;
            bytes -= tmp;
            xfer += tmp;
            // A short transfer on a non-blocking stream means the ring is full, so the loop ends
            // with what was taken so far.
            if ((s->f_flags & O_NONBLOCK) != 0 && (size_t)tmp != r->oss.period_bytes)
                break;
        }
    }
    mutex_unlock(&r->oss.params_lock);
    // Progress takes precedence over an error: if some bytes were accepted their count is
    // returned, and a lasting error shows up in the next call.
    return xfer > 0 ? xfer : tmp;
}

// Mirror of the write path. A small read fetches a whole period into the staging buffer and hands
// it out in pieces; large reads go straight to user memory once the buffer is empty.
ssize_t snd_pcm_oss_read1(snd_pcm_substream* s, char* buf, size_t bytes)
{
    snd_pcm_runtime* r = s->runtime;
    if (atomic_read(&s->mmap_count))
        return -ENXIO;
    int err = snd_pcm_oss_make_ready(s);
    if (err < 0)
        return err;
    ssize_t xfer = 0, tmp = 0;
    mutex_lock(&r->oss.params_lock);
    while (bytes > 0) {
        if (bytes < r->oss.period_bytes || r->oss.buffer_used > 0) {
            if (r->oss.buffer_used == 0) {
                tmp = read2(s, r->oss.buffer, r->oss.period_bytes, true);
                if (tmp <= 0)
                    break;
                r->oss.bytes += tmp;
                // For capture, period_ptr marks the end of the staged data and buffer_used what is
                // still unread, so the read position is their difference. After fetching 4096
                // bytes and handing out 1000, 3096 are left and the next copy starts at offset
                // 1000.
                r->oss.period_ptr = tmp;
                r->oss.buffer_used = tmp;
            }
            size_t n = bytes < r->oss.buffer_used ? bytes : r->oss.buffer_used;
            if (copy_to_user(buf, r->oss.buffer + (r->oss.period_ptr - r->oss.buffer_used), n)) {
                tmp = -EFAULT;
                break;
            }
            buf += n;
            bytes -= n;
            xfer += n;
            r->oss.buffer_used -= n;
        } else {
            tmp = read2(s, buf, r->oss.period_bytes, false);
            if (tmp <= 0)
                break;
            r->oss.bytes += tmp;
            buf += tmp;
            bytes -= tmp;
            xfer += tmp;
        }
    }
    mutex_unlock(&r->oss.params_lock);
    return xfer > 0 ? xfer : tmp;
}

// ---- Sync ----

int snd_pcm_oss_sync1(snd_pcm_substream* s, size_t size)
{
    snd_pcm_runtime* r = s->runtime;
    wait_queue wait;
    init_waitqueue_entry(&wait, current);
    // Joining the queue before the first attempt means that a wakeup between a refused write and
    // the sleep is not missed.
    add_wait_queue(&r->sleep, &wait);
    ssize_t result = 0;
    for (;;) {
        result = write2(s, r->oss.buffer, size, true);
        if (result > 0) {
            // The staged data now belongs to the PCM and must not be written a second time.
            r->oss.buffer_used = 0;
            result = 0;
            break;
        }
        if (result != 0 && result != -EAGAIN)
            break;
        result = 0;
        // The task state is set before the stream state is read. If the stream moves on in
        // between, its wakeup makes the task runnable again and the sleep returns at once.
        set_current_state(TASK_INTERRUPTIBLE);
        snd_pcm_stream_lock_irq(s);
        int state = state_of(s);
        snd_pcm_stream_unlock_irq(s);
        // A stream that is not running will not free any space, so waiting for it would only end
        // in the timeout.
        if (state != SNDRV_PCM_STATE_RUNNING) {
            set_current_state(TASK_RUNNING);
            break;
        }
        // The limit is given in scheduler ticks. A return of zero means the full time passed
        // without a wakeup, which is treated as stalled hardware.
        long left = schedule_timeout(10000);
        if (signal_pending(current)) {
            result = -ERESTARTSYS;
            break;
        }
        if (left == 0) {
            pr_err("OSS sync error - DMA timeout\n");
            result = -EIO;
            break;
        }
    }
    remove_wait_queue(&r->sleep, &wait);
    return (int)result;
}

// Plays out everything written so far and stops capture. Playback is padded with silence to a full
// period because the hardware works in whole periods; a mapped stream skips the padding and goes
// straight to the drain.
int snd_pcm_oss_sync(snd_pcm_oss_file* pcm_oss_file)
{
    snd_pcm_substream* s = pcm_oss_file->streams[SNDRV_PCM_STREAM_PLAYBACK];
    int err = 0;
    if (s) {
        snd_pcm_runtime* r = s->runtime;
        if (!atomic_read(&s->mmap_count)) {
            err = snd_pcm_oss_make_ready(s);
            if (err < 0)
                return err;
            int format = snd_pcm_oss_format_from(r->oss.format);
            int width = snd_pcm_format_physical_width(format);
            // A format with no fixed width would divide by zero below, so it is counted as one
            // byte per sample.
            if (width <= 0)
                width = 8;
            mutex_lock(&r->oss.params_lock);
            if (r->oss.buffer_used > 0) {
                // The helper wants a count of samples, not bytes: 1000 missing bytes of 16-bit
                // sound give 500 samples.
                size_t size = (8 * (r->oss.period_bytes - r->oss.buffer_used) + 7) / width;
                snd_pcm_format_set_silence(format, r->oss.buffer + r->oss.buffer_used, size);
                err = snd_pcm_oss_sync1(s, r->oss.period_bytes);
            } else if (r->oss.period_ptr > 0) {
                // Nothing is staged, but earlier partial writes ended inside a period, so just the
                // remainder is sent.
                size_t size = r->oss.period_bytes - r->oss.period_ptr;
                snd_pcm_format_set_silence(format, r->oss.buffer, size * 8 / width);
                err = snd_pcm_oss_sync1(s, size);
            }
            if (err >= 0) {
                // Pad the PCM period the application pointer stands in.
                snd_pcm_uframes_t rest = r->control->appl_ptr % r->period_size;
                // A remainder of zero means the pointer already stands on a period boundary and no
                // padding is needed.
                if (rest && r->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED) {
                    size_t size = frames_to_bytes(r, r->period_size - rest);
                    while (size > 0) {
                        // The silence comes from the staging buffer, so each piece is limited to
                        // the size of that buffer.
                        size_t piece = size > r->oss.period_bytes ? r->oss.period_bytes : size;
                        size_t samples = piece * 8 / r->sample_bits;
                        snd_pcm_format_set_silence(r->format, r->oss.buffer, samples);
                        lib_write(s, r->oss.buffer, samples / r->channels, true);
                        size -= piece;
                    }
                } else if (rest && r->access == SNDRV_PCM_ACCESS_RW_NONINTERLEAVED) {
                    // One null pointer per channel; 128 is the largest count
                    // snd_pcm_oss_set_channels accepts.
                    void* bufs[128] = {};
                    mm_segment_t fs = get_fs();
                    set_fs(KERNEL_DS);
                    snd_pcm_lib_writev(s, bufs, r->period_size - rest);
                    set_fs(fs);
                }
            }
            mutex_unlock(&r->oss.params_lock);
            if (err < 0)
                return err;
        }
        unsigned saved = s->f_flags;
        // The drain has to wait for the sound to finish even if the file is non-blocking. The flag
        // is restored whatever the result.
        s->f_flags &= ~O_NONBLOCK;
        err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DRAIN, nullptr);
        s->f_flags = saved;
        if (err < 0)
            return err;
        // A drained stream accepts no data until it is prepared, which the next transfer then
        // does.
        r->oss.prepare = 1;
    }
    s = pcm_oss_file->streams[SNDRV_PCM_STREAM_CAPTURE];
    if (s) {
        err = snd_pcm_oss_make_ready(s);
        if (err < 0)
            return err;
        // Captured data still waiting has no reader after a sync, so it is discarded along with
        // the staged rest.
        err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DROP, nullptr);
        if (err < 0)
            return err;
        s->runtime->oss.buffer_used = 0;
        s->runtime->oss.prepare = 1;
    }
    return 0;
}

// ---- Requests ----

int snd_pcm_oss_reset(snd_pcm_oss_file* f)
{
    for (snd_pcm_substream* s : f->streams) {
        if (!s)
            continue;
        snd_pcm_runtime* r = s->runtime;
        kernel_ioctl(s, SNDRV_PCM_IOCTL_DROP, nullptr);
        r->oss.prepare = 1;
        r->oss.buffer_used = 0;
        r->oss.prev_hw_ptr_period = 0;
        r->oss.period_ptr = 0;
    }
    return 0;
}

// Limits the rate to 1000 through 192000 and stores it for both directions, marking a stream only
// if its value changes. The return value is the rate obtained, taken from playback when both are
// open.
int snd_pcm_oss_set_rate(snd_pcm_oss_file* f, int rate)
{
    for (snd_pcm_substream* s : f->streams) {
        if (!s)
            continue;
        snd_pcm_runtime* r = s->runtime;
        if (rate < 1000)
            rate = 1000;
        else if (rate > 192000)
            rate = 192000;
        if (r->oss.rate != rate) {
            r->oss.params = 1;
            r->oss.rate = rate;
        }
    }
    snd_pcm_substream* s;
    int err = snd_pcm_oss_get_active_substream(f, &s);
    return err < 0 ? err : s->runtime->oss.rate;
}

// Zero becomes mono and more than 128 is refused. The parameter is unsigned, so a negative number
// from the application turns into a huge one and is refused as well.
int snd_pcm_oss_set_channels(snd_pcm_oss_file* f, unsigned channels)
{
    if (channels > 128)
        return -EINVAL;
    if (channels < 1)
        channels = 1;
    for (int idx = 1; idx >= 0; --idx) {
        snd_pcm_substream* s = f->streams[idx];
        if (!s)
            continue;
        if (s->runtime->oss.channels != channels) {
            s->runtime->oss.params = 1;
            s->runtime->oss.channels = channels;
        }
    }
    snd_pcm_substream* s;
    int err = snd_pcm_oss_get_active_substream(f, &s);
    return err < 0 ? err : (int)s->runtime->oss.channels;
}

// The size depends on every other setting, so asking for it installs the pending parameters first.
int snd_pcm_oss_get_block_size(snd_pcm_oss_file* f)
{
    snd_pcm_substream* s;
    int err = snd_pcm_oss_get_active_substream(f, &s);
    return err < 0 ? err : (int)s->runtime->oss.period_bytes;
}

// Returns the set of formats an application may choose from. An ordinary stream gets a fixed list,
// while a mapped or direct one is asked what its hardware can do.
int snd_pcm_oss_get_formats(snd_pcm_oss_file* f)
{
    snd_pcm_substream* s;
    int err = snd_pcm_oss_get_active_substream(f, &s);
    if (err < 0)
        return err;
    if (!atomic_read(&s->mmap_count) && !s->oss.setup.direct)
        return AFMT_MU_LAW | AFMT_U8 | AFMT_S16_LE | AFMT_S16_BE | AFMT_S8 | AFMT_U16_LE | AFMT_U16_BE |
               AFMT_S32_LE | AFMT_S32_BE | AFMT_S24_LE | AFMT_S24_BE | AFMT_S24_PACKED;
    hwp* params = (hwp*)kmalloc(sizeof(*params), GFP_KERNEL);
    if (!params)
        return -ENOMEM;
    // Starts from a record that allows everything and lets the hardware rules cut it down; what is
    // left in the mask is the answer.
    _snd_pcm_hw_params_any(params);
    err = snd_pcm_hw_refine(s, params);
    int formats = 0;
    if (err >= 0) {
        const snd_mask* m = hw_param_mask_c(params, SNDRV_PCM_HW_PARAM_FORMAT);
        for (int fmt = 0; fmt < 32; ++fmt)
            if (mask_test(m, fmt)) {
                int f1 = snd_pcm_oss_format_to(fmt);
                // Formats without an OSS name give a negative number, which would set nearly every
                // bit if it were merged.
                if (f1 >= 0)
                    formats |= f1;
            }
    }
    kfree(params);
    return err < 0 ? err : formats;
}

// Zero changes nothing and reports the current format. A format outside the reported set falls
// back to unsigned 8-bit instead of failing, so the application has to compare the returned value
// with its request.
int snd_pcm_oss_set_format(snd_pcm_oss_file* f, int format)
{
    if (format != 0) {
        int formats = snd_pcm_oss_get_formats(f);
        if (formats < 0)
            return formats;
        if (!(formats & format))
            format = AFMT_U8;
        for (snd_pcm_substream* s : f->streams) {
            if (!s)
                continue;
            if (s->runtime->oss.format != format) {
                s->runtime->oss.params = 1;
                s->runtime->oss.format = format;
            }
        }
    }
    snd_pcm_substream* s;
    int err = snd_pcm_oss_get_active_substream(f, &s);
    return err < 0 ? err : s->runtime->oss.format;
}

// Sets how many parts the guessed fragment is divided into. Zero asks for the present value, and
// an unset one is reported as 1.
int snd_pcm_oss_set_subdivide1(snd_pcm_substream* s, int subdivide)
{
    snd_pcm_runtime* r = s->runtime;
    if (subdivide == 0) {
        subdivide = r->oss.subdivision;
        return subdivide ? subdivide : 1;
    }
    // Subdivision and fragment size are two ways to set the same thing, so whichever comes first
    // holds until the stream is opened again, and a second attempt is refused.
    if (r->oss.subdivision || r->oss.fragshift)
        return -EINVAL;
    if (subdivide != 1 && subdivide != 2 && subdivide != 4 && subdivide != 8 && subdivide != 16)
        return -EINVAL;
    r->oss.subdivision = subdivide;
    r->oss.params = 1;
    return subdivide;
}

// Starts from -EINVAL, the answer if no stream is open. Both directions get the same divisor.
int snd_pcm_oss_set_subdivide(snd_pcm_oss_file* f, int subdivide)
{
    int err = -EINVAL;
    for (int idx = 1; idx >= 0; --idx)
        if (f->streams[idx]) {
            err = snd_pcm_oss_set_subdivide1(f->streams[idx], subdivide);
            if (err < 0)
                return err;
        }
    return err;
}

// The low half of val is the base-2 logarithm of the fragment size, the high half the largest
// number of fragments. 0x0004000A asks for at most 4 fragments of 1024 bytes.
int snd_pcm_oss_set_fragment1(snd_pcm_substream* s, unsigned int val)
{
    snd_pcm_runtime* r = s->runtime;
    if (r->oss.subdivision || r->oss.fragshift)
        return -EINVAL;
    r->oss.fragshift = val & 0xffff;
    r->oss.maxfrags = (val >> 16) & 0xffff;
    // Raises the shift to 4, that is 16 bytes, the smallest fragment oss_period_size accepts, and
    // the count to two so that double buffering works.
    if (r->oss.fragshift < 4)
        r->oss.fragshift = 4;
    if (r->oss.maxfrags < 2)
        r->oss.maxfrags = 2;
    r->oss.params = 1;
    return 0;
}

// Merely records the wish for both directions; the sizes are worked out when the parameters are
// next applied.
int snd_pcm_oss_set_fragment(snd_pcm_oss_file* f, unsigned int val)
{
    int err = -EINVAL;
    for (int idx = 1; idx >= 0; --idx)
        if (f->streams[idx]) {
            err = snd_pcm_oss_set_fragment1(f->streams[idx], val);
            if (err < 0)
                return err;
        }
    return err;
}

// Duplex is reported only if this file has both directions open, not just because the device could
// do it. Multi means that the device has more than one playback substream.
int snd_pcm_oss_get_caps(snd_pcm_oss_file* f)
{
    int result = DSP_CAP_REALTIME | DSP_CAP_TRIGGER | DSP_CAP_MMAP | DSP_CAP_DUPLEX;
    snd_pcm_substream* p = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    snd_pcm_substream* c = f->streams[SNDRV_PCM_STREAM_CAPTURE];
    if (!p || !c)
        result &= ~DSP_CAP_DUPLEX;
    if (p && p->pcm->streams[SNDRV_PCM_STREAM_PLAYBACK].substream_count > 1)
        result |= DSP_CAP_MULTI;
    return result | DSP_CAP_REVISION;
}

// Makes the ring look full by placing the application pointer one buffer ahead of hw_ptr. A
// mapping application fills the ring without moving that pointer, so the PCM would otherwise take
// the ring for empty. Pointers run from 0 up to the boundary and wrap there.
void snd_pcm_oss_simulate_fill(snd_pcm_substream* s, snd_pcm_uframes_t hw_ptr)
{
    snd_pcm_runtime* r = s->runtime;
    snd_pcm_uframes_t appl_ptr = hw_ptr + r->buffer_size;
    if (appl_ptr >= r->boundary)
        appl_ptr -= r->boundary;
    r->control->appl_ptr = appl_ptr;
}

// Switches each direction on or off by its bit. Both streams are made ready first, so that the
// starts themselves follow each other closely. A direction already in the wanted state is skipped.
int snd_pcm_oss_set_trigger(snd_pcm_oss_file* f, int trigger)
{
    snd_pcm_substream* p = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    snd_pcm_substream* c = f->streams[SNDRV_PCM_STREAM_CAPTURE];
    int err;
    if (p && (err = snd_pcm_oss_make_ready(p)) < 0)
        return err;
    if (c && (err = snd_pcm_oss_make_ready(c)) < 0)
        return err;
    struct {
        snd_pcm_substream* s;
        int bit;
    } const dirs[] = {{p, PCM_ENABLE_OUTPUT}, {c, PCM_ENABLE_INPUT}};
    for (const auto& d : dirs) {
        snd_pcm_substream* s = d.s;
        if (!s)
            continue;
        snd_pcm_runtime* r = s->runtime;
        unsigned cmd = 0;
        if (trigger & d.bit) {
            if (r->oss.trigger)
                continue;
            mutex_lock(&r->oss.params_lock);
            // A start is refused for an empty playback ring, so the mapped one is declared full
            // beforehand.
            if (s == p && atomic_read(&s->mmap_count))
                snd_pcm_oss_simulate_fill(s, r->hw_ptr_interrupt);
            r->oss.trigger = 1;
            // Also lets later writes start the stream themselves, for instance after an underrun.
            r->start_threshold = 1;
            mutex_unlock(&r->oss.params_lock);
            cmd = SNDRV_PCM_IOCTL_START;
        } else {
            if (!r->oss.trigger)
                continue;
            mutex_lock(&r->oss.params_lock);
            r->oss.trigger = 0;
            // Mirrors the software parameters for a disabled trigger: data may be written, but it
            // does not start the stream.
            r->start_threshold = r->boundary;
            r->oss.prepare = 1;
            mutex_unlock(&r->oss.params_lock);
            cmd = SNDRV_PCM_IOCTL_DROP;
        }
        // Issued after params_lock is released. An error ends the loop, so the second direction
        // may be left unchanged.
        err = kernel_ioctl(s, cmd, nullptr);
        if (err < 0)
            return err;
    }
    return 0;
}

// Reports the stored switches, not whether the streams are running. A fresh open has them set
// before any sound flows.
int snd_pcm_oss_get_trigger(snd_pcm_oss_file* f)
{
    int result = 0;
    snd_pcm_substream* p = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    snd_pcm_substream* c = f->streams[SNDRV_PCM_STREAM_CAPTURE];
    if (p && p->runtime->oss.trigger)
        result |= PCM_ENABLE_OUTPUT;
    if (c && c->runtime->oss.trigger)
        result |= PCM_ENABLE_INPUT;
    return result;
}

// Number of bytes written but not yet played, without those still in the staging buffer. An
// underrun counts as nothing pending.
int snd_pcm_oss_get_odelay(snd_pcm_oss_file* f)
{
    snd_pcm_substream* s = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    if (!s)
        return -EINVAL;
    int err = snd_pcm_oss_make_ready(s);
    if (err < 0)
        return err;
    snd_pcm_runtime* r = s->runtime;
    if (r->oss.params || r->oss.prepare)
        return 0;
    snd_pcm_sframes_t delay;
    err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DELAY, &delay);
    if (err == -EPIPE)
        delay = 0;
    else if (err < 0)
        return err;
    return (int)oss_bytes(s, delay);
}

// Fills in the position in the ring, the period count and the running byte total for one
// direction. For a mapped stream the figures come from the hardware pointer, otherwise from the
// bytes transferred and the delay.
int snd_pcm_oss_get_ptr(snd_pcm_oss_file* f, int stream, count_info* _info)
{
    if (!_info)
        return -EFAULT;
    snd_pcm_substream* s = f->streams[stream];
    if (!s)
        return -EINVAL;
    int err = snd_pcm_oss_make_ready(s);
    if (err < 0)
        return err;
    snd_pcm_runtime* r = s->runtime;
    count_info info{};
    // Nothing has been played or captured since the last reset, so the zeroed record is the right
    // answer.
    if (r->oss.params || r->oss.prepare)
        return copy_to_user(_info, &info, sizeof(info)) ? -EFAULT : 0;
    snd_pcm_sframes_t delay = 0;
    int fixup;
    if (stream == SNDRV_PCM_STREAM_PLAYBACK) {
        err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DELAY, &delay);
        if (err == -EPIPE || err == -ESTRPIPE || (!err && delay < 0)) {
            err = 0;
            delay = 0;
            fixup = 0;
        } else {
            // Staged playback bytes are not yet in r->oss.bytes, which grows only when the PCM
            // takes them, so they are added to the fragments pending but left out of the total.
            fixup = (int)r->oss.buffer_used;
        }
    } else {
        err = snd_pcm_oss_capture_position_fixup(s, &delay);
        // Staged capture bytes were added to r->oss.bytes when fetched although the application
        // has not read them, hence the opposite sign.
        fixup = -(int)r->oss.buffer_used;
    }
    if (err < 0)
        return err;
    info.ptr = (int)oss_bytes(s, r->status->hw_ptr % r->buffer_size);
    if (atomic_read(&s->mmap_count)) {
        // Progress since the previous request, corrected if the pointer wrapped at the boundary in
        // between. The new position is remembered below, so each call reports the periods since
        // the last one.
        snd_pcm_sframes_t n = (snd_pcm_sframes_t)r->hw_ptr_interrupt - r->oss.prev_hw_ptr_period;
        if (n < 0)
            n += r->boundary;
        info.blocks = (int)(n / r->period_size);
        r->oss.prev_hw_ptr_period = r->hw_ptr_interrupt;
        // Refreshes the pretended full ring; a mapping application that keeps asking for its
        // position thereby keeps the stream supplied.
        if (stream == SNDRV_PCM_STREAM_PLAYBACK)
            snd_pcm_oss_simulate_fill(s, r->hw_ptr_interrupt);
        info.bytes = (int)(oss_bytes(s, r->status->hw_ptr) & 0x7fffffff);
    } else {
        delay = oss_bytes(s, delay);
        if (stream == SNDRV_PCM_STREAM_PLAYBACK) {
            // This setup option reports free instead of occupied fragments, for applications that
            // expect it that way round.
            if (s->oss.setup.buggyptr)
                info.blocks = (int)((r->oss.buffer_bytes - delay - fixup) / r->oss.period_bytes);
            else
                info.blocks = (int)((delay + fixup) / r->oss.period_bytes);
            // Bytes written minus those still waiting are the bytes played: 40960 written with
            // 8192 pending gives 32768. The mask keeps the total positive when it passes the range
            // of int.
            info.bytes = (int)((r->oss.bytes - delay) & 0x7fffffff);
        } else {
            delay += fixup;
            info.blocks = (int)(delay / r->oss.period_bytes);
            info.bytes = (int)((r->oss.bytes + delay) & 0x7fffffff);
        }
    }
    return copy_to_user(_info, &info, sizeof(info)) ? -EFAULT : 0;
}

// Reports how much can be written or read without waiting. Pending parameters are installed first,
// since the sizes depend on them, but the stream is not prepared just for the question.
int snd_pcm_oss_get_space(snd_pcm_oss_file* f, int stream, audio_buf_info* _info)
{
    if (!_info)
        return -EFAULT;
    snd_pcm_substream* s = f->streams[stream];
    if (!s)
        return -EINVAL;
    snd_pcm_runtime* r = s->runtime;
    if (r->oss.params) {
        int err = snd_pcm_oss_change_params(s);
        if (err < 0)
            return err;
    }
    audio_buf_info info{};
    info.fragsize = (int)r->oss.period_bytes;
    info.fragstotal = (int)r->periods;
    // An unprepared stream is empty: for playback the whole buffer is free, for capture nothing is
    // there and the zeros stand.
    if (r->oss.prepare) {
        if (stream == SNDRV_PCM_STREAM_PLAYBACK) {
            info.bytes = (int)(r->oss.period_bytes * r->oss.periods);
            info.fragments = (int)r->oss.periods;
        }
    } else {
        snd_pcm_sframes_t avail;
        int fixup;
        if (stream == SNDRV_PCM_STREAM_PLAYBACK) {
            snd_pcm_sframes_t delay;
            int err = kernel_ioctl(s, SNDRV_PCM_IOCTL_DELAY, &delay);
            if (err == -EPIPE || err == -ESTRPIPE || (!err && delay < 0)) {
                // After an underrun everything queued has been played, so the whole buffer is
                // free.
                avail = r->buffer_size;
                fixup = 0;
            } else if (err < 0) {
                return err;
            } else {
                avail = r->buffer_size - delay;
                // Staged playback bytes already claim room in the ring, so they are subtracted.
                // For capture the staged bytes can be read at once and are added.
                fixup = -(int)r->oss.buffer_used;
            }
        } else {
            int err = snd_pcm_oss_capture_position_fixup(s, &avail);
            if (err < 0)
                return err;
            fixup = (int)r->oss.buffer_used;
        }
        info.bytes = (int)(oss_bytes(s, avail) + fixup);
        info.fragments = r->oss.period_bytes ? info.bytes / (int)r->oss.period_bytes : 0;
    }
    return copy_to_user(_info, &info, sizeof(info)) ? -EFAULT : 0;
}

// Finds the card through whichever stream is open, playback first, and returns null if neither is.
snd_card* file_card(snd_pcm_oss_file* f)
{
    snd_pcm_substream* s = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    if (!s)
        s = f->streams[SNDRV_PCM_STREAM_CAPTURE];
    return s ? s->pcm->card : nullptr;
}

// Entry point for the requests of an open node. Most read an int from user space, act on it and
// write the value actually obtained back to the same place.
long snd_pcm_oss_ioctl(file* file, unsigned int cmd, unsigned long arg)
{
    snd_pcm_oss_file* f = (snd_pcm_oss_file*)file->f_private;
    int* p = (int*)arg;
    int res;
    // These two carry the mixer's group letter, so they must be answered before the test that
    // passes group 'M' on to the mixer.
    if (cmd == OSS_GETVERSION)
        return put_user(0x030810, p) ? -EFAULT : 0;
    if (cmd == SOUND_MIXER_EMULATION_VERSION)
        return put_user(1, p) ? -EFAULT : 0;
    if (((cmd >> 8) & 0xff) == 'M')
        return snd_mixer_oss_ioctl_card(file_card(f), cmd, arg);
    if (((cmd >> 8) & 0xff) != 'P')
        return -EINVAL;
    switch (cmd) {
    case SNDCTL_DSP_RESET: return snd_pcm_oss_reset(f);
    case SNDCTL_DSP_SYNC: return snd_pcm_oss_sync(f);
    case SNDCTL_DSP_SPEED:
        if (get_user(res, p))
            return -EFAULT;
        res = snd_pcm_oss_set_rate(f, res);
        if (res < 0)
            return res;
        return put_user(res, p) ? -EFAULT : 0;
    case SOUND_PCM_READ_RATE: {
        snd_pcm_substream* s;
        res = snd_pcm_oss_get_active_substream(f, &s);
        if (res < 0)
            return res;
        return put_user(s->runtime->oss.rate, p) ? -EFAULT : 0;
    }
    case SNDCTL_DSP_STEREO:
        if (get_user(res, p))
            return -EFAULT;
        // The argument is a switch, not a count: above zero means stereo. The reply is turned back
        // into that form by subtracting one, so two channels are reported as 1.
        res = snd_pcm_oss_set_channels(f, res > 0 ? 2 : 1);
        if (res < 0)
            return res;
        return put_user(--res, p) ? -EFAULT : 0;
    case SNDCTL_DSP_GETBLKSIZE:
        res = snd_pcm_oss_get_block_size(f);
        if (res < 0)
            return res;
        return put_user(res, p) ? -EFAULT : 0;
    case SNDCTL_DSP_SETFMT:
        if (get_user(res, p))
            return -EFAULT;
        res = snd_pcm_oss_set_format(f, res);
        if (res < 0)
            return res;
        return put_user(res, p) ? -EFAULT : 0;
    case SOUND_PCM_READ_BITS:
    case SOUND_PCM_READ_CHANNELS: {
        snd_pcm_substream* s;
        res = snd_pcm_oss_get_active_substream(f, &s);
        if (res < 0)
            return res;
        // The bits request returns the OSS format bit, not a width: 16-bit little-endian gives
        // 0x10, which happens to be 16.
        res = cmd == SOUND_PCM_READ_BITS ? s->runtime->oss.format : (int)s->runtime->oss.channels;
        return put_user(res, p) ? -EFAULT : 0;
    }
    case SNDCTL_DSP_CHANNELS:
        if (get_user(res, p))
            return -EFAULT;
        res = snd_pcm_oss_set_channels(f, res);
        if (res < 0)
            return res;
        return put_user(res, p) ? -EFAULT : 0;
    case SOUND_PCM_WRITE_FILTER:
    case SOUND_PCM_READ_FILTER: return -EIO;
    case SNDCTL_DSP_POST: {
        snd_pcm_substream* s = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
        if (s) {
            int err = snd_pcm_oss_make_ready(s);
            if (err < 0)
                return err;
            // Starts playback without waiting for more data. The result is ignored, since a stream
            // that is running already or has nothing to play is no error here.
            kernel_ioctl(s, SNDRV_PCM_IOCTL_START, nullptr);
        }
        return 0;
    }
    case SNDCTL_DSP_SUBDIVIDE:
        if (get_user(res, p))
            return -EFAULT;
        res = snd_pcm_oss_set_subdivide(f, res);
        if (res < 0)
            return res;
        return put_user(res, p) ? -EFAULT : 0;
    case SNDCTL_DSP_SETFRAGMENT:
        if (get_user(res, p))
            return -EFAULT;
        // The value is not written back; the application learns the real size from GETBLKSIZE or
        // GETOSPACE.
        return snd_pcm_oss_set_fragment(f, res);
    case SNDCTL_DSP_GETFMTS:
        res = snd_pcm_oss_get_formats(f);
        if (res < 0)
            return res;
        return put_user(res, p) ? -EFAULT : 0;
    case SNDCTL_DSP_GETOSPACE:
    case SNDCTL_DSP_GETISPACE:
        return snd_pcm_oss_get_space(f, cmd == SNDCTL_DSP_GETISPACE ? SNDRV_PCM_STREAM_CAPTURE
                                                                     : SNDRV_PCM_STREAM_PLAYBACK,
                                     (audio_buf_info*)arg);
    case SNDCTL_DSP_NONBLOCK:
        // The flags belong to the file and may be changed elsewhere at the same time, hence the
        // lock. Streams take over the flag at the next read or write.
        spin_lock(&file->f_lock);
        file->f_flags |= O_NONBLOCK;
        spin_unlock(&file->f_lock);
        return 0;
    case SNDCTL_DSP_GETCAPS:
        res = snd_pcm_oss_get_caps(f);
        return put_user(res, p) ? -EFAULT : 0;
    case SNDCTL_DSP_GETTRIGGER:
        res = snd_pcm_oss_get_trigger(f);
        return put_user(res, p) ? -EFAULT : 0;
    case SNDCTL_DSP_SETTRIGGER:
        if (get_user(res, p))
            return -EFAULT;
        return snd_pcm_oss_set_trigger(f, res);
    case SNDCTL_DSP_GETIPTR:
    case SNDCTL_DSP_GETOPTR:
        return snd_pcm_oss_get_ptr(f, cmd == SNDCTL_DSP_GETIPTR ? SNDRV_PCM_STREAM_CAPTURE
                                                                 : SNDRV_PCM_STREAM_PLAYBACK,
                                   (count_info*)arg);
    case SNDCTL_DSP_SETSYNCRO: return 0;
    case SNDCTL_DSP_SETDUPLEX:
        // The directions are fixed at open, so this merely confirms that both are there.
        return f->streams[0] && f->streams[1] ? 0 : -EIO;
    case SNDCTL_DSP_GETODELAY:
        res = snd_pcm_oss_get_odelay(f);
        if (res < 0) {
            // Stores a zero even on failure, so a caller that ignores the error does not use an
            // undefined delay.
            put_user(0, p);
            return res;
        }
        return put_user(res, p) ? -EFAULT : 0;
    case SNDCTL_DSP_PROFILE: return 0;
    default: return -EINVAL;
    }
}

// ---- File operations ----

ssize_t snd_pcm_oss_write(file* file, const char* buf, size_t count, loff_t*)
{
    snd_pcm_oss_file* f = (snd_pcm_oss_file*)file->f_private;
    snd_pcm_substream* s = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    if (!s)
        return -ENXIO;
    // The blocking mode is taken from the file at each call, so a change made by fcntl or
    // SNDCTL_DSP_NONBLOCK applies from the next transfer.
    s->f_flags = file->f_flags & O_NONBLOCK;
    return snd_pcm_oss_write1(s, buf, count);
}

ssize_t snd_pcm_oss_read(file* file, char* buf, size_t count, loff_t*)
{
    snd_pcm_oss_file* f = (snd_pcm_oss_file*)file->f_private;
    snd_pcm_substream* s = f->streams[SNDRV_PCM_STREAM_CAPTURE];
    if (!s)
        return -ENXIO;
    s->f_flags = file->f_flags & O_NONBLOCK;
    return snd_pcm_oss_read1(s, buf, count);
}

// Called with the stream lock held. A mapped stream is ready when the hardware has passed a period
// interrupt since the last position request; otherwise a whole OSS period must be free.
bool playback_ready(snd_pcm_substream* s)
{
    snd_pcm_runtime* r = s->runtime;
    if (atomic_read(&s->mmap_count))
        return (long)r->oss.prev_hw_ptr_period != (long)r->hw_ptr_interrupt;
    return snd_pcm_playback_avail(r) >= r->oss.period_frames;
}

// Same rule for capture: one complete period must have arrived, unless the stream is mapped.
bool capture_ready(snd_pcm_substream* s)
{
    snd_pcm_runtime* r = s->runtime;
    if (atomic_read(&s->mmap_count))
        return (long)r->oss.prev_hw_ptr_period != (long)r->hw_ptr_interrupt;
    return snd_pcm_capture_avail(r) >= r->oss.period_frames;
}

// Reports readiness for both directions and starts an idle capture stream.
unsigned int snd_pcm_oss_poll(file* file, poll_table* wait)
{
    snd_pcm_oss_file* f = (snd_pcm_oss_file*)file->f_private;
    snd_pcm_substream* p = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    snd_pcm_substream* c = f->streams[SNDRV_PCM_STREAM_CAPTURE];
    unsigned int mask = 0;
    if (p) {
        poll_wait(file, &p->runtime->sleep, wait);
        snd_pcm_stream_lock_irq(p);
        int st = state_of(p);
        // A playback stream that is not running counts as writable, because a write is what gets
        // it going. A draining one takes no new data.
        if (st != SNDRV_PCM_STATE_DRAINING && (st != SNDRV_PCM_STATE_RUNNING || playback_ready(p)))
            mask |= POLLOUT | POLLWRNORM;
        snd_pcm_stream_unlock_irq(p);
    }
    if (c) {
        poll_wait(file, &c->runtime->sleep, wait);
        snd_pcm_stream_lock_irq(c);
        int st = state_of(c);
        if (st != SNDRV_PCM_STATE_RUNNING || capture_ready(c))
            mask |= POLLIN | POLLRDNORM;
        snd_pcm_stream_unlock_irq(c);
        // Without a start no data would arrive and the caller would wait in vain. This is done
        // after the stream lock is dropped, since setting the trigger takes a mutex and may sleep.
        if (st != SNDRV_PCM_STATE_RUNNING && c->runtime->oss.trigger) {
            // A temporary file with the capture stream alone keeps the trigger function from
            // touching playback, whose missing bit would otherwise switch it off.
            snd_pcm_oss_file ofile{};
            ofile.streams[SNDRV_PCM_STREAM_CAPTURE] = c;
            // The trigger function skips a direction that is already on, so the switch is cleared
            // first to make it issue the start.
            c->runtime->oss.trigger = 0;
            snd_pcm_oss_set_trigger(&ofile, PCM_ENABLE_INPUT);
        }
    }
    return mask;
}

// Maps the ring of one direction, chosen by the access bits: write means playback, read means
// capture, and both together mean playback if it is open and capture otherwise.
int snd_pcm_oss_mmap(file* file, vm_area_struct* area)
{
    snd_pcm_oss_file* f = (snd_pcm_oss_file*)file->f_private;
    snd_pcm_substream* s = nullptr;
    switch (area->vm_flags & (VMA_READ | VMA_WRITE)) {
    case VMA_READ | VMA_WRITE:
        s = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
        if (s)
            break;
        [[fallthrough]];
    case VMA_READ: s = f->streams[SNDRV_PCM_STREAM_CAPTURE]; break;
    case VMA_WRITE: s = f->streams[SNDRV_PCM_STREAM_PLAYBACK]; break;
    default: return -EINVAL;
    }
    area->vm_flags |= VMA_READ;
    if (!s)
        return -ENXIO;
    snd_pcm_runtime* r = s->runtime;
    if (!(r->info & SNDRV_PCM_INFO_MMAP_VALID))
        return -EIO;
    if (r->info & SNDRV_PCM_INFO_INTERLEAVED)
        r->access = SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
    else
        return -EIO;
    if (r->oss.params) {
        // Mapping asks for the mapped access from now on.
        atomic_inc(&s->mmap_count);
        // The parameter code looks at mmap_count to choose mapped access. The count is raised just
        // for this call, as the mapping itself does not exist yet.
        int err = snd_pcm_oss_change_params(s);
        atomic_dec(&s->mmap_count);
        if (err < 0)
            return err;
    }
    if (area->pgoff != 0)
        return -EINVAL;
    int err = snd_pcm_mmap_data(s, file, area);
    if (err < 0)
        return err;
    // Later parameter changes use this size to keep the buffer within the mapped area.
    r->oss.mmap_bytes = area->end - area->start;
    // From here on the application writes the ring directly. Automatic silence could overwrite its
    // data, and an underrun stop would halt it because it does not report progress.
    r->silence_threshold = 0;
    r->silence_size = 0;
    r->stop_threshold = r->boundary;
    return 0;
}

// Finds the setup for a program, first by its full name and then by the part after the last slash.
// Without a match rsetup is left as the caller initialised it. The entry is copied under the lock,
// so the flags can be used after the list has changed.
void snd_pcm_oss_look_for_setup(snd_pcm* pcm, int stream, const char* task_name, snd_pcm_oss_setup* rsetup)
{
    snd_pcm_str* pstr = &pcm->streams[stream];
    mutex_lock(&pstr->oss.setup_mutex);
    for (;;) {
        for (snd_pcm_oss_setup* setup = pstr->oss.setup_list; setup; setup = setup->next)
            if (!strcmp(setup->task_name, task_name)) {
                *rsetup = *setup;
                mutex_unlock(&pstr->oss.setup_mutex);
                return;
            }
        const char* ptr = strrchr(task_name, '/');
        if (!ptr)
            break;
        task_name = ptr + 1;
    }
    mutex_unlock(&pstr->oss.setup_mutex);
}

// Installed as the stream's release hook. The staging buffer hangs off the runtime, so it has to
// be freed while the runtime still exists.
void snd_pcm_oss_release_substream(snd_pcm_substream* s)
{
    if (s->runtime) {
        kfree(s->runtime->oss.buffer);
        s->runtime->oss.buffer = nullptr;
    }
    s->oss.oss = 0;
}

// Puts a freshly opened stream into the OSS defaults: 8000 Hz, mono, format by node, trigger on.
// No hardware is configured yet; the params flag leaves that to the first operation that needs it,
// after the application has had a chance to change the settings.
void snd_pcm_oss_init_substream(snd_pcm_substream* s, snd_pcm_oss_setup* setup, int minor)
{
    snd_pcm_runtime* r = s->runtime;
    s->oss.oss = 1;
    s->oss.setup = *setup;
    if (setup->nonblock)
        s->f_flags |= O_NONBLOCK;
    else if (setup->block)
        s->f_flags &= ~O_NONBLOCK;
    r->oss.params = 1;
    r->oss.trigger = 1;
    r->oss.rate = 8000;
    mutex_init(&r->oss.params_lock);
    // The low four bits of the minor tell the kind of node, the same for each card. A node other
    // than the two named here starts in mu-law.
    switch (minor & 15) {
    case SNDRV_MINOR_OSS_PCM: r->oss.format = AFMT_U8; break;
    case SNDRV_MINOR_OSS_PCM_16BIT: r->oss.format = AFMT_S16_LE; break;
    default: r->oss.format = AFMT_MU_LAW;
    }
    r->oss.channels = 1;
    r->oss.fragshift = 0;
    r->oss.maxfrags = 0;
    r->oss.subdivision = 0;
    s->pcm_release = snd_pcm_oss_release_substream;
}

// Releases whichever streams are open and frees the file record. Null is accepted and a partly
// filled record is fine, so the failed paths of snd_pcm_oss_open_file use it too.
void snd_pcm_oss_release_file(snd_pcm_oss_file* f)
{
    if (!f)
        return;
    for (snd_pcm_substream* s : f->streams) {
        if (!s)
            continue;
        snd_pcm_runtime* r = s->runtime;
        if (!r)
            continue;
        if (s->pcm_release) {
            // Runs before the substream goes, while its runtime is still there, and is then
            // cleared so that it cannot run a second time.
            s->pcm_release(s);
            s->pcm_release = nullptr;
        }
        snd_pcm_release_substream(s);
    }
    kfree(f);
}

// Opens the directions that the file mode, the device and the setup allow. The caller holds
// open_mutex. On failure nothing stays open and the returned pointer is null.
int snd_pcm_oss_open_file(file* file, snd_pcm* pcm, snd_pcm_oss_file** rpcm_oss_file, int minor,
                          snd_pcm_oss_setup* setup)
{
    *rpcm_oss_file = nullptr;
    snd_pcm_oss_file* f = (snd_pcm_oss_file*)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f)
        return -ENOMEM;
    unsigned fmode = file->f_mode;
    // A device that cannot do both directions at once is opened for playback alone when both are
    // requested.
    if ((fmode & (FMODE_WRITE | FMODE_READ)) == (FMODE_WRITE | FMODE_READ) &&
        (pcm->info_flags & SNDRV_PCM_INFO_HALF_DUPLEX))
        fmode = FMODE_WRITE;
    file->f_flags &= ~O_APPEND;
    for (int idx = 0; idx < 2; idx++) {
        if (setup[idx].disable)
            continue;
        if (!pcm->streams[idx].substream_count)
            continue;
        if (idx == SNDRV_PCM_STREAM_PLAYBACK ? !(fmode & FMODE_WRITE) : !(fmode & FMODE_READ))
            continue;
        snd_pcm_substream* s;
        int err = snd_pcm_open_substream(pcm, idx, file, &s);
        if (err < 0) {
            // If the second direction fails, the first one is given back too, so a retry starts
            // from nothing.
            snd_pcm_oss_release_file(f);
            return err;
        }
        f->streams[idx] = s;
        snd_pcm_oss_init_substream(s, &setup[idx], minor);
    }
    // Everything may have been skipped above, for example when the setup disables the requested
    // direction. A file without a stream is of no use, and the code on release relies on there
    // being one.
    if (!f->streams[0] && !f->streams[1]) {
        snd_pcm_oss_release_file(f);
        return -EINVAL;
    }
    file->f_private = f;
    *rpcm_oss_file = f;
    return 0;
}

// Takes the card, the module and the streams in that order, and waits for a busy device if
// blocking opens are allowed. The labels at the end undo the steps in reverse order.
int snd_pcm_oss_open(inode* ino, file* file)
{
    int err = nonseekable_open(ino, file);
    if (err < 0)
        return err;
    snd_pcm* pcm = (snd_pcm*)snd_lookup_oss_minor_data(iminor(ino), SNDRV_OSS_DEVICE_TYPE_PCM);
    if (!pcm)
        return -ENODEV;
    err = snd_card_file_add(pcm->card, file);
    if (err < 0)
        goto out;
    if (!try_module_get(pcm->card->owner)) {
        err = -EFAULT;
        goto out_file;
    }
    {
        char task_name[32];
        get_task_comm(task_name, current);
        snd_pcm_oss_setup setup[2];
        // Zeroed first because the lookup writes nothing for a program without an entry, and a
        // direction not requested is not looked up at all. The index equals the stream number.
        memset(setup, 0, sizeof(setup));
        if (file->f_mode & FMODE_WRITE)
            snd_pcm_oss_look_for_setup(pcm, SNDRV_PCM_STREAM_PLAYBACK, task_name, &setup[0]);
        if (file->f_mode & FMODE_READ)
            snd_pcm_oss_look_for_setup(pcm, SNDRV_PCM_STREAM_CAPTURE, task_name, &setup[1]);
        // The module parameter decides unless the program asks for a non-blocking open itself.
        bool nonblock = (file->f_flags & O_NONBLOCK) ? true : nonblock_open;
        wait_queue wait;
        init_waitqueue_entry(&wait, current);
        // The queue is joined before the first attempt, so a release that happens during it is not
        // missed.
        add_wait_queue(&pcm->open_wait, &wait);
        mutex_lock(&pcm->open_mutex);
        for (;;) {
            snd_pcm_oss_file* f;
            err = snd_pcm_oss_open_file(file, pcm, &f, iminor(ino), setup);
            if (err >= 0)
                break;
            // Of the open errors, -EAGAIN alone means that the substreams are in use and may come
            // free; the others end the attempt.
            if (err == -EAGAIN) {
                if (nonblock) {
                    err = -EBUSY;
                    break;
                }
            } else {
                break;
            }
            // The state is set while open_mutex is still held. A release needs that mutex before
            // it wakes the queue, so its wakeup comes after this line and the sleep cannot miss
            // it.
            set_current_state(TASK_INTERRUPTIBLE);
            mutex_unlock(&pcm->open_mutex);
            schedule();
            mutex_lock(&pcm->open_mutex);
            // The card may have been unplugged during the sleep, in which case no further attempt
            // is made.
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
    }
    if (err < 0)
        goto out_module;
    // Drops the card reference held since the lookup. The failure path does the same; the file
    // entry added above keeps the card from here on.
    snd_card_unref(pcm->card);
    return 0;

out_module:
    module_put(pcm->card->owner);
out_file:
    snd_card_file_remove(pcm->card, file);
out:
    snd_card_unref(pcm->card);
    return err;
}

// Plays out pending sound, then gives the streams back and lets one of the waiting opens have
// them.
int snd_pcm_oss_release(inode*, file* file)
{
    snd_pcm_oss_file* f = (snd_pcm_oss_file*)file->f_private;
    if (!f)
        return 0;
    snd_pcm_substream* s = f->streams[SNDRV_PCM_STREAM_PLAYBACK];
    if (!s)
        s = f->streams[SNDRV_PCM_STREAM_CAPTURE];
    if (!s)
        return 0;
    snd_pcm* pcm = s->pcm;
    snd_card* card = pcm->card;
    // On a card that has been removed the hardware would not answer, so there is nothing to wait
    // for.
    if (!card->shutdown)
        snd_pcm_oss_sync(f);
    // Held just for the release itself, not during the sync above, which can take as long as the
    // buffered sound.
    mutex_lock(&pcm->open_mutex);
    snd_pcm_oss_release_file(f);
    mutex_unlock(&pcm->open_mutex);
    // Comes after the unlock, so the woken task finds open_mutex free and the substreams released.
    wake_up(&pcm->open_wait);
    module_put(card->owner);
    // Stays last among the uses of the card, because a card that is going away may be freed when
    // its last file is removed.
    snd_card_file_remove(card, file);
    return 0;
}

// The owner field keeps the module loaded while a node is open. Seeking is refused, in line with
// the nonseekable open.
const file_operations snd_pcm_oss_f_reg = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = snd_pcm_oss_read,
    .write = snd_pcm_oss_write,
    .poll = snd_pcm_oss_poll,
    .unlocked_ioctl = snd_pcm_oss_ioctl,
    .mmap = snd_pcm_oss_mmap,
    .open = snd_pcm_oss_open,
    .release = snd_pcm_oss_release,
};

// ---- Application setups: the "oss" file of each PCM direction ----

void snd_pcm_oss_proc_read(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_str* pstr = (snd_pcm_str*)entry->private_data;
    mutex_lock(&pstr->oss.setup_mutex);
    for (snd_pcm_oss_setup* setup = pstr->oss.setup_list; setup; setup = setup->next)
        snd_iprintf(buffer, "%s %u %u%s%s%s%s%s%s\n", setup->task_name, setup->periods, setup->period_size,
                    setup->disable ? " disable" : "", setup->direct ? " direct" : "",
                    setup->block ? " block" : "", setup->nonblock ? " non-block" : "",
                    setup->partialfrag ? " partial-frag" : "", setup->nosilence ? " no-silence" : "");
    mutex_unlock(&pstr->oss.setup_mutex);
}

// Frees the entries with their names and leaves an empty list. The caller holds setup_mutex.
void snd_pcm_oss_proc_free_setup_list(snd_pcm_str* pstr)
{
    for (snd_pcm_oss_setup* setup = pstr->oss.setup_list; setup;) {
        // The link has to be read before the entry that contains it is freed.
        snd_pcm_oss_setup* next = setup->next;
        kfree(setup->task_name);
        kfree(setup);
        setup = next;
    }
    pstr->oss.setup_list = nullptr;
}

// Parses lines of the form name, fragment count, fragment size and options, adding an entry or
// updating the one of that name. The line "player 4 5000 direct" stores 4 fragments of 4096 bytes,
// since the size is rounded down to a power of two. A setup takes effect at the next open.
void snd_pcm_oss_proc_write(snd_info_entry* entry, snd_info_buffer* buffer)
{
    snd_pcm_str* pstr = (snd_pcm_str*)entry->private_data;
    char line[128], str[32], task_name[32];
    while (!snd_info_get_line(buffer, line, sizeof(line))) {
        mutex_lock(&pstr->oss.setup_mutex);
        const char* ptr = snd_info_get_str(task_name, line, sizeof(task_name));
        // Either word in place of a name empties the list, so they cannot serve as program names.
        if (!strcmp(task_name, "clear") || !strcmp(task_name, "erase")) {
            snd_pcm_oss_proc_free_setup_list(pstr);
            mutex_unlock(&pstr->oss.setup_mutex);
            continue;
        }
        snd_pcm_oss_setup* setup = pstr->oss.setup_list;
        for (; setup; setup = setup->next)
            if (!strcmp(setup->task_name, task_name))
                break;
        // Changes are collected in a copy and stored in one go. For an existing entry the copy
        // starts from the old content, which keeps its name and link, and options once set remain
        // until the list is cleared.
        snd_pcm_oss_setup template_{};
        if (setup)
            template_ = *setup;
        ptr = snd_info_get_str(str, ptr, sizeof(str));
        template_.periods = simple_strtoul(str, nullptr, 10);
        ptr = snd_info_get_str(str, ptr, sizeof(str));
        template_.period_size = rounddown_pow2(simple_strtoul(str, nullptr, 10));
        for (;;) {
            ptr = snd_info_get_str(str, ptr, sizeof(str));
            // An empty word marks the end of the line. Unknown option words are passed over.
            if (!*str)
                break;
            if (!strcmp(str, "disable"))
                template_.disable = 1;
            else if (!strcmp(str, "direct"))
                template_.direct = 1;
            else if (!strcmp(str, "block"))
                template_.block = 1;
            else if (!strcmp(str, "non-block"))
                template_.nonblock = 1;
            else if (!strcmp(str, "partial-frag"))
                template_.partialfrag = 1;
            else if (!strcmp(str, "no-silence"))
                template_.nosilence = 1;
            else if (!strcmp(str, "buggy-ptr"))
                template_.buggyptr = 1;
        }
        if (!setup) {
            setup = (snd_pcm_oss_setup*)kmalloc(sizeof(*setup), GFP_KERNEL);
            if (!setup) {
                buffer->error = -ENOMEM;
                mutex_unlock(&pstr->oss.setup_mutex);
                return;
            }
            // The parsed name lives on the stack, so the entry needs its own copy, which the free
            // function releases later.
            template_.task_name = kstrdup(task_name, GFP_KERNEL);
            if (!template_.task_name) {
                kfree(setup);
                buffer->error = -ENOMEM;
                mutex_unlock(&pstr->oss.setup_mutex);
                return;
            }
            template_.next = nullptr;
            // Walks to the end and appends there, so the file lists entries in the order they were
            // added.
            snd_pcm_oss_setup** tail = &pstr->oss.setup_list;
            while (*tail)
                tail = &(*tail)->next;
            *tail = setup;
        }
        *setup = template_;
        mutex_unlock(&pstr->oss.setup_mutex);
    }
}

// Creates the "oss" setup file for each direction that has substreams. A failure is not fatal: the
// stored entry is then null and the device works without a setup file.
void snd_pcm_oss_proc_init(snd_pcm* pcm)
{
    for (int stream = 0; stream < 2; ++stream) {
        snd_pcm_str* pstr = &pcm->streams[stream];
        if (!pstr->substream_count)
            continue;
        snd_info_entry* entry = snd_info_create_card_entry(pcm->card, "oss", pstr->proc_root);
        if (entry) {
            entry->content = SNDRV_INFO_CONTENT_TEXT;
            entry->mode = S_IFREG | 0644;
            entry->c.text.read = snd_pcm_oss_proc_read;
            entry->c.text.write = snd_pcm_oss_proc_write;
            entry->private_data = pstr;
            if (snd_info_register(entry) < 0) {
                // An entry that could not be registered is not reachable by anyone else, so it is
                // freed here.
                snd_info_free_entry(entry);
                entry = nullptr;
            }
        }
        pstr->oss.proc_entry = entry;
    }
}

// Removes the files before the lists, so no new reader or writer can arrive while the entries are
// freed.
void snd_pcm_oss_proc_done(snd_pcm* pcm)
{
    for (int stream = 0; stream < 2; ++stream) {
        snd_pcm_str* pstr = &pcm->streams[stream];
        snd_info_free_entry(pstr->oss.proc_entry);
        pstr->oss.proc_entry = nullptr;
        mutex_lock(&pstr->oss.setup_mutex);
        snd_pcm_oss_proc_free_setup_list(pstr);
        mutex_unlock(&pstr->oss.setup_mutex);
    }
}

// ---- Registration ----

void register_oss_dsp(snd_pcm* pcm, int index)
{
    if (snd_register_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, pcm->card, index, &snd_pcm_oss_f_reg, pcm) < 0)
        pr_err("unable to register OSS PCM device %i:%i\n", pcm->card->number, pcm->device);
}

// Called for each PCM device that appears. It gets the nodes whose map entry for its card names
// its device number; a device named by neither map gets no node and no setup files.
int snd_pcm_oss_register_minor(snd_pcm* pcm)
{
    pcm->oss.reg = 0;
    int card = pcm->card->number;
    // The card number indexes both maps, so it is checked before the first access.
    if (card < 0 || card >= SNDRV_CARDS)
        return 0;
    if (dsp_map[card] == pcm->device) {
        char name[128];
        register_oss_dsp(pcm, 0);
        bool duplex = pcm->streams[0].substream_count > 0 && pcm->streams[1].substream_count > 0 &&
                      !(pcm->info_flags & SNDRV_PCM_INFO_HALF_DUPLEX);
        // Sets the name shown in the OSS information list. The suffix needs both directions and a
        // device that can run them at the same time.
        snprintf(name, sizeof(name), "%s%s", pcm->name, duplex ? " (DUPLEX)" : "");
        snd_oss_info_register(SNDRV_OSS_INFO_DEV_AUDIO, card, name);
        pcm->oss.reg++;
        // Bit 0 stands for the first node and bit 1 for the second. Disconnect uses them to remove
        // exactly what was registered here.
        pcm->oss.reg_mask |= 1;
    }
    if (adsp_map[card] == pcm->device) {
        register_oss_dsp(pcm, 1);
        pcm->oss.reg++;
        pcm->oss.reg_mask |= 2;
    }
    if (pcm->oss.reg)
        snd_pcm_oss_proc_init(pcm);
    return 0;
}

// Removes the nodes but keeps the setup lists. The count is cleared at the end, so a second call
// does nothing.
int snd_pcm_oss_disconnect_minor(snd_pcm* pcm)
{
    if (pcm->oss.reg) {
        if (pcm->oss.reg_mask & 1) {
            pcm->oss.reg_mask &= ~1;
            snd_unregister_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, pcm->card, 0);
        }
        if (pcm->oss.reg_mask & 2) {
            pcm->oss.reg_mask &= ~2;
            snd_unregister_oss_device(SNDRV_OSS_DEVICE_TYPE_PCM, pcm->card, 1);
        }
        // The name was entered only for the device of the first node; passing null takes it out
        // again.
        if (dsp_map[pcm->card->number] == pcm->device)
            snd_oss_info_register(SNDRV_OSS_INFO_DEV_AUDIO, pcm->card->number, nullptr);
        pcm->oss.reg = 0;
    }
    return 0;
}

// Disconnects first, in case that has not happened yet, then removes the setup files and frees the
// lists.
int snd_pcm_oss_unregister_minor(snd_pcm* pcm)
{
    snd_pcm_oss_disconnect_minor(pcm);
    snd_pcm_oss_proc_done(pcm);
    return 0;
}

// Hooks the nodes into the life of the PCM devices. The PCM core calls these as devices come, are
// unplugged and go.
snd_pcm_notify_ops snd_pcm_oss_notify = {
    .n_register = snd_pcm_oss_register_minor,
    .n_disconnect = snd_pcm_oss_disconnect_minor,
    .n_unregister = snd_pcm_oss_unregister_minor,
    .list = {},
};

// Corrects invalid map entries and then subscribes to the PCM core. The maps come first because
// the registration callback uses them, and it can run during snd_pcm_notify for devices that
// already exist.
int adsa_pcm_oss_init(void)
{
    for (int i = 0; i < SNDRV_CARDS; i++) {
        if (dsp_map[i] < 0 || dsp_map[i] >= SNDRV_OSS_PCM_DEVICES) {
            pr_err("invalid dsp_map[%d] = %d\n", i, dsp_map[i]);
            dsp_map[i] = 0;
        }
        if (adsp_map[i] < 0 || adsp_map[i] >= SNDRV_OSS_PCM_DEVICES) {
            pr_err("invalid adsp_map[%d] = %d\n", i, adsp_map[i]);
            adsp_map[i] = 1;
        }
    }
    int err = snd_pcm_notify(&snd_pcm_oss_notify, 0);
    // A positive result is no error either, so only negative ones are passed on.
    return err > 0 ? 0 : err;
}

}  // namespace

device_initcall(adsa_pcm_oss_init);
