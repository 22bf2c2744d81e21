// PCM devices, substreams and their runtime, hardware parameters and the
// records of the PCM nodes.
#pragma once

#include <sound/core.h>
#include <sound/memalloc.h>
#include <drelm/time.h>
#include <drelm/poll.h>
#include <drelm/pm_qos.h>

extern "C" {

struct snd_info_entry;
struct snd_info_buffer;
struct snd_timer;
struct snd_kcontrol;
struct fasync_struct;
struct pid;
struct vm_area_struct;
struct page;

// Positions and lengths count frames, one sample for each channel, not bytes. The signed twin
// carries differences and transfer results, where a negative value is an error code.
typedef unsigned long snd_pcm_uframes_t;
typedef long snd_pcm_sframes_t;

// ---- Enumerations ----

enum : int { SNDRV_PCM_STREAM_PLAYBACK = 0, SNDRV_PCM_STREAM_CAPTURE = 1 };

// Each value is also the bit number used in the ACCESS mask. The first three describe access
// through a mapped buffer, the last two transfers by read and write calls.
enum : int {
    SNDRV_PCM_ACCESS_MMAP_INTERLEAVED = 0,
    SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED = 1,
    SNDRV_PCM_ACCESS_MMAP_COMPLEX = 2,
    SNDRV_PCM_ACCESS_RW_INTERLEAVED = 3,
    SNDRV_PCM_ACCESS_RW_NONINTERLEAVED = 4,
};

// A format's number is its bit in format masks. S24_3LE is bit 32 and LAST is 47, so such masks
// need 64 bits. S24_LE keeps 24 significant bits in a 32-bit container, while S24_3LE packs them
// into 3 bytes; width and physical width differ for the first and agree for the second.
enum : int {
    SNDRV_PCM_FORMAT_S8 = 0,
    SNDRV_PCM_FORMAT_U8 = 1,
    SNDRV_PCM_FORMAT_S16_LE = 2,
    SNDRV_PCM_FORMAT_S16_BE = 3,
    SNDRV_PCM_FORMAT_U16_LE = 4,
    SNDRV_PCM_FORMAT_U16_BE = 5,
    SNDRV_PCM_FORMAT_S24_LE = 6,
    SNDRV_PCM_FORMAT_S32_LE = 10,
    SNDRV_PCM_FORMAT_MU_LAW = 20,
    SNDRV_PCM_FORMAT_A_LAW = 21,
    SNDRV_PCM_FORMAT_IMA_ADPCM = 22,
    SNDRV_PCM_FORMAT_MPEG = 23,
    SNDRV_PCM_FORMAT_S24_3LE = 32,
    SNDRV_PCM_FORMAT_LAST = 47,
};
constexpr int SNDRV_PCM_SUBFORMAT_STD = 0;

// The usual path runs from OPEN through SETUP and PREPARED to RUNNING. DRAINING means different
// things per direction, so use snd_pcm_running instead of comparing with RUNNING alone.
enum : int {
    // The usual path runs from OPEN through SETUP and PREPARED to RUNNING. DRAINING means
    // different things per direction, so use snd_pcm_running instead of comparing with RUNNING
    // alone.
    SNDRV_PCM_STATE_OPEN = 0,
    SNDRV_PCM_STATE_SETUP = 1,
    SNDRV_PCM_STATE_PREPARED = 2,
    SNDRV_PCM_STATE_RUNNING = 3,
    SNDRV_PCM_STATE_XRUN = 4,
    SNDRV_PCM_STATE_DRAINING = 5,
    SNDRV_PCM_STATE_PAUSED = 6,
    SNDRV_PCM_STATE_SUSPENDED = 7,
    SNDRV_PCM_STATE_DISCONNECTED = 8,
};

constexpr unsigned SNDRV_PCM_INFO_MMAP = 0x00000001, SNDRV_PCM_INFO_MMAP_VALID = 0x00000002,
                   SNDRV_PCM_INFO_INTERLEAVED = 0x00000100, SNDRV_PCM_INFO_NONINTERLEAVED = 0x00000200,
                   SNDRV_PCM_INFO_COMPLEX = 0x00000400, SNDRV_PCM_INFO_BLOCK_TRANSFER = 0x00010000,
                   SNDRV_PCM_INFO_PAUSE = 0x00080000, SNDRV_PCM_INFO_HALF_DUPLEX = 0x00100000,
                   SNDRV_PCM_INFO_NO_PERIOD_WAKEUP = 0x00800000, SNDRV_PCM_INFO_HAS_WALL_CLOCK = 0x01000000,
                   SNDRV_PCM_INFO_FIFO_IN_FRAMES = 0x80000000;

// Bits 0 to 12 stand for one fixed rate each, in rising order, so 48000 Hz is bit 7 or 0x80.
// CONTINUOUS and KNOT are not rates: they say that the fixed bits do not describe the full set,
// and must be kept out of any bit-to-rate conversion.
constexpr unsigned SNDRV_PCM_RATE_5512 = 1u << 0, SNDRV_PCM_RATE_8000 = 1u << 1, SNDRV_PCM_RATE_11025 = 1u << 2,
                   SNDRV_PCM_RATE_16000 = 1u << 3, SNDRV_PCM_RATE_22050 = 1u << 4,
                   SNDRV_PCM_RATE_32000 = 1u << 5, SNDRV_PCM_RATE_44100 = 1u << 6,
                   SNDRV_PCM_RATE_48000 = 1u << 7, SNDRV_PCM_RATE_64000 = 1u << 8,
                   SNDRV_PCM_RATE_88200 = 1u << 9, SNDRV_PCM_RATE_96000 = 1u << 10,
                   SNDRV_PCM_RATE_176400 = 1u << 11, SNDRV_PCM_RATE_192000 = 1u << 12,
                   SNDRV_PCM_RATE_CONTINUOUS = 1u << 30, SNDRV_PCM_RATE_KNOT = 1u << 31;

constexpr int SNDRV_PCM_TRIGGER_STOP = 0, SNDRV_PCM_TRIGGER_START = 1, SNDRV_PCM_TRIGGER_PAUSE_PUSH = 3,
              SNDRV_PCM_TRIGGER_PAUSE_RELEASE = 4;

// Requests for the driver's ioctl operation and snd_pcm_lib_ioctl. They are small internal
// numbers, separate from the SNDRV_PCM_IOCTL commands that user programs send.
constexpr unsigned SNDRV_PCM_IOCTL1_RESET = 0, SNDRV_PCM_IOCTL1_INFO = 1, SNDRV_PCM_IOCTL1_CHANNEL_INFO = 2,
                   SNDRV_PCM_IOCTL1_FIFO_SIZE = 4;

constexpr int SNDRV_PCM_TSTAMP_NONE = 0, SNDRV_PCM_TSTAMP_ENABLE = 1;
constexpr int SNDRV_PCM_TSTAMP_TYPE_GETTIMEOFDAY = 0, SNDRV_PCM_TSTAMP_TYPE_MONOTONIC = 1;

// The mmap offset picks what is mapped. Offsets into the sample data must stay below 0x80000000,
// where the status and control records begin.
constexpr unsigned SNDRV_PCM_MMAP_OFFSET_DATA = 0x00000000, SNDRV_PCM_MMAP_OFFSET_STATUS = 0x80000000,
                   SNDRV_PCM_MMAP_OFFSET_CONTROL = 0x81000000;

// ---- Hardware parameters ----

enum : int {
    // Masks use numbers 0 to 2 and intervals 8 to 19. The gap 3 to 7 is what mres[5] in
    // snd_pcm_hw_params reserves, and ires[9] covers 20 to 28. Since all numbers here are below
    // 32, a set of parameters fits one word, as in rmask and cmask.
    SNDRV_PCM_HW_PARAM_ACCESS = 0,
    SNDRV_PCM_HW_PARAM_FORMAT = 1,
    SNDRV_PCM_HW_PARAM_SUBFORMAT = 2,
    SNDRV_PCM_HW_PARAM_FIRST_MASK = 0,
    SNDRV_PCM_HW_PARAM_LAST_MASK = 2,
    SNDRV_PCM_HW_PARAM_SAMPLE_BITS = 8,
    SNDRV_PCM_HW_PARAM_FRAME_BITS = 9,
    SNDRV_PCM_HW_PARAM_CHANNELS = 10,
    SNDRV_PCM_HW_PARAM_RATE = 11,
    SNDRV_PCM_HW_PARAM_PERIOD_TIME = 12,
    SNDRV_PCM_HW_PARAM_PERIOD_SIZE = 13,
    SNDRV_PCM_HW_PARAM_PERIOD_BYTES = 14,
    SNDRV_PCM_HW_PARAM_PERIODS = 15,
    SNDRV_PCM_HW_PARAM_BUFFER_TIME = 16,
    SNDRV_PCM_HW_PARAM_BUFFER_SIZE = 17,
    SNDRV_PCM_HW_PARAM_BUFFER_BYTES = 18,
    SNDRV_PCM_HW_PARAM_TICK_TIME = 19,
    SNDRV_PCM_HW_PARAM_FIRST_INTERVAL = 8,
    SNDRV_PCM_HW_PARAM_LAST_INTERVAL = 19,
};

constexpr unsigned SNDRV_PCM_HW_PARAMS_NORESAMPLE = 1u << 0, SNDRV_PCM_HW_PARAMS_EXPORT_BUFFER = 1u << 1,
                   SNDRV_PCM_HW_PARAMS_NO_PERIOD_WAKEUP = 1u << 2;

// A range of allowed values. openmin and openmax exclude the bound itself: min 10 with openmin set
// means more than 10, which for an integer interval starts at 11. When empty is set no value is
// left and min and max say nothing.
struct snd_interval {
    unsigned int min, max;
    unsigned int openmin : 1, openmax : 1, integer : 1, empty : 1;
};
static_assert(sizeof(snd_interval) == 12);

constexpr int SNDRV_MASK_MAX = 256;
// A set of up to 256 values in (256 + 31) / 32 = 8 words. Value v is bit v % 32 of word v / 32, so
// format S24_3LE (32) is bit 0 of bits[1].
struct snd_mask {
    u32 bits[(SNDRV_MASK_MAX + 31) / 32];
};
static_assert(sizeof(snd_mask) == 32);

// The configuration space a program narrows down and gets back. rmask marks the parameters to be
// refined and cmask reports those that changed. The reserved arrays fix the offsets: 4 + 3 * 32 +
// 5 * 32 = 260 for intervals, and 260 + 21 * 12 = 512 for rmask.
struct snd_pcm_hw_params {
    unsigned int flags;
    snd_mask masks[SNDRV_PCM_HW_PARAM_LAST_MASK - SNDRV_PCM_HW_PARAM_FIRST_MASK + 1];
    snd_mask mres[5];
    snd_interval intervals[SNDRV_PCM_HW_PARAM_LAST_INTERVAL - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL + 1];
    snd_interval ires[9];
    unsigned int rmask;
    unsigned int cmask;
    unsigned int info;
    unsigned int msbits;
    unsigned int rate_num;
    unsigned int rate_den;
    snd_pcm_uframes_t fifo_size;
    unsigned char reserved[64];
};
static_assert(sizeof(struct snd_pcm_hw_params) == 604 && offsetof(struct snd_pcm_hw_params, intervals) == 260 &&
              offsetof(struct snd_pcm_hw_params, rmask) == 512 && offsetof(struct snd_pcm_hw_params, fifo_size) == 536);

// Earlier layout with one 32-bit word per mask, so values from 32 up, such as S24_3LE, cannot be
// expressed in it. From the intervals on it has the same fields, less the reserved ones; the
// convert functions translate both ways.
struct snd_pcm_hw_params_old {
    unsigned int flags;
    unsigned int masks[SNDRV_PCM_HW_PARAM_SUBFORMAT - SNDRV_PCM_HW_PARAM_ACCESS + 1];
    snd_interval intervals[SNDRV_PCM_HW_PARAM_TICK_TIME - SNDRV_PCM_HW_PARAM_SAMPLE_BITS + 1];
    unsigned int rmask;
    unsigned int cmask;
    unsigned int info;
    unsigned int msbits;
    unsigned int rate_num;
    unsigned int rate_den;
    snd_pcm_uframes_t fifo_size;
    unsigned char reserved[64];
};
static_assert(sizeof(snd_pcm_hw_params_old) == 252 && offsetof(snd_pcm_hw_params_old, rmask) == 160);

// Thresholds and sizes are in frames. Most of them end up in the runtime's software setup, but
// avail_min lives in snd_pcm_mmap_control, where a mapped program can change it without this call.
struct snd_pcm_sw_params {
    int tstamp_mode;
    unsigned int period_step;
    unsigned int sleep_min;
    snd_pcm_uframes_t avail_min;
    snd_pcm_uframes_t xfer_align;
    snd_pcm_uframes_t start_threshold;
    snd_pcm_uframes_t stop_threshold;
    snd_pcm_uframes_t silence_threshold;
    snd_pcm_uframes_t silence_size;
    snd_pcm_uframes_t boundary;
    unsigned char reserved[64];
};
static_assert(sizeof(snd_pcm_sw_params) == 104);

struct snd_pcm_info {
    unsigned int device;
    unsigned int subdevice;
    int stream;
    int card;
    unsigned char id[64];
    unsigned char name[80];
    unsigned char subname[32];
    int dev_class;
    int dev_subclass;
    unsigned int subdevices_count;
    unsigned int subdevices_avail;
    unsigned char sync[16];
    unsigned char reserved[64];
};
static_assert(sizeof(struct snd_pcm_info) == 288 && offsetof(struct snd_pcm_info, sync) == 208);

// Two 32-bit fields at fixed offsets for user records. The runtime keeps a timespec, so times are
// converted field by field and not copied as a block.
struct snd_ts {
    int tv_sec;
    int tv_nsec;
};

struct snd_pcm_status {
    int state;
    snd_ts trigger_tstamp;
    snd_ts tstamp;
    snd_pcm_uframes_t appl_ptr;
    snd_pcm_uframes_t hw_ptr;
    snd_pcm_sframes_t delay;
    snd_pcm_uframes_t avail;
    snd_pcm_uframes_t avail_max;
    snd_pcm_uframes_t overrange;
    int suspended_state;
    u32 reserved_alignment;
    snd_ts audio_tstamp;
    unsigned char reserved[48];
};
static_assert(sizeof(struct snd_pcm_status) == 108 && offsetof(struct snd_pcm_status, audio_tstamp) == 52);

// The position record a program can map and read. Its layout is an interface: the asserts pin
// tstamp at 12 and audio_tstamp at 24, so new fields may go just behind the last one.
struct snd_pcm_mmap_status {
    int state;
    int pad1;
    snd_pcm_uframes_t hw_ptr;
    snd_ts tstamp;
    int suspended_state;
    snd_ts audio_tstamp;
};
static_assert(offsetof(snd_pcm_mmap_status, tstamp) == 12 && offsetof(snd_pcm_mmap_status, audio_tstamp) == 24);

// The program's half of the shared state. Once it is mapped, appl_ptr can move at any moment
// without a call, so code that uses it twice in one computation should read it once into a local.
struct snd_pcm_mmap_control {
    snd_pcm_uframes_t appl_ptr;
    snd_pcm_uframes_t avail_min;
};

// HWSYNC asks for a fresh hardware position first. The other two choose a direction: with the bit
// clear the caller's value is taken over, with it set the current value is returned instead.
constexpr unsigned SNDRV_PCM_SYNC_PTR_HWSYNC = 1u << 0, SNDRV_PCM_SYNC_PTR_APPL = 1u << 1,
                   SNDRV_PCM_SYNC_PTR_AVAIL_MIN = 1u << 2;

// Exchanges both shared records in one call for programs that do not map them. The 64 reserved
// bytes in each union leave room for growth and put c at 4 + 64 = 68.
struct snd_pcm_sync_ptr {
    unsigned int flags;
    union {
        snd_pcm_mmap_status status;
        unsigned char reserved[64];
    } s;
    union {
        snd_pcm_mmap_control control;
        unsigned char reserved[64];
    } c;
};
static_assert(sizeof(snd_pcm_sync_ptr) == 132 && offsetof(snd_pcm_sync_ptr, c) == 68);

// Locates one channel in the mapped buffer. first and step count bits: in interleaved 16-bit
// stereo the second channel has first 16 and step 32.
struct snd_pcm_channel_info {
    unsigned int channel;
    long offset;
    unsigned int first;
    unsigned int step;
};
static_assert(sizeof(snd_pcm_channel_info) == 16);

// buf holds frames with their channels interleaved. result returns the frames moved, which can be
// fewer than asked.
struct snd_xferi {
    snd_pcm_sframes_t result;
    void* buf;
    snd_pcm_uframes_t frames;
};
static_assert(sizeof(snd_xferi) == 12);

// For non-interleaved data: bufs points to one buffer pointer per channel, and frames applies to
// each of those buffers.
struct snd_xfern {
    snd_pcm_sframes_t result;
    void** bufs;
    snd_pcm_uframes_t frames;
};
static_assert(sizeof(snd_xfern) == 12);

constexpr unsigned SNDRV_PCM_VERSION = 0x0002000B;
// As in the control commands, the record size sits above bit 15. HW_REFINE and HW_REFINE_OLD share
// the low half 0x4110 and differ just there, 0x25C = 604 against 0xFC = 252, matching the two
// asserted layouts. Dispatch on the full command, since the low bits alone cannot tell which
// record the caller passed.
constexpr unsigned SNDRV_PCM_IOCTL_PVERSION = 0x40044100, SNDRV_PCM_IOCTL_INFO = 0x41204101,
                   SNDRV_PCM_IOCTL_TSTAMP = 0x80044102, SNDRV_PCM_IOCTL_TTSTAMP = 0x80044103,
                   SNDRV_PCM_IOCTL_HW_REFINE = 0xC25C4110, SNDRV_PCM_IOCTL_HW_PARAMS = 0xC25C4111,
                   SNDRV_PCM_IOCTL_HW_REFINE_OLD = 0xC0FC4110, SNDRV_PCM_IOCTL_HW_PARAMS_OLD = 0xC0FC4111,
                   SNDRV_PCM_IOCTL_HW_FREE = 0x20004112, SNDRV_PCM_IOCTL_SW_PARAMS = 0xC0684113,
                   SNDRV_PCM_IOCTL_STATUS = 0x406C4120, SNDRV_PCM_IOCTL_DELAY = 0x40044121,
                   SNDRV_PCM_IOCTL_HWSYNC = 0x20004122, SNDRV_PCM_IOCTL_SYNC_PTR = 0xC0844123,
                   SNDRV_PCM_IOCTL_CHANNEL_INFO = 0x40104132, SNDRV_PCM_IOCTL_PREPARE = 0x20004140,
                   SNDRV_PCM_IOCTL_RESET = 0x20004141, SNDRV_PCM_IOCTL_START = 0x20004142,
                   SNDRV_PCM_IOCTL_DROP = 0x20004143, SNDRV_PCM_IOCTL_DRAIN = 0x20004144,
                   SNDRV_PCM_IOCTL_PAUSE = 0x80044145, SNDRV_PCM_IOCTL_REWIND = 0x80044146,
                   SNDRV_PCM_IOCTL_RESUME = 0x20004147, SNDRV_PCM_IOCTL_XRUN = 0x20004148,
                   SNDRV_PCM_IOCTL_FORWARD = 0x80044149, SNDRV_PCM_IOCTL_WRITEI_FRAMES = 0x800C4150,
                   SNDRV_PCM_IOCTL_READI_FRAMES = 0x400C4151, SNDRV_PCM_IOCTL_WRITEN_FRAMES = 0x800C4152,
                   SNDRV_PCM_IOCTL_READN_FRAMES = 0x400C4153, SNDRV_PCM_IOCTL_LINK = 0x80044160,
                   SNDRV_PCM_IOCTL_UNLINK = 0x20004161;
// These have 0x55 in the second byte, like the other control commands, and not the 0x41 of the PCM
// nodes. They arrive on the control node, which hands them to handlers of type
// snd_kctl_ioctl_func_t.
constexpr unsigned SNDRV_CTL_IOCTL_PCM_NEXT_DEVICE = 0x40045530, SNDRV_CTL_IOCTL_PCM_INFO = 0xC1205531,
                   SNDRV_CTL_IOCTL_PCM_PREFER_SUBDEVICE = 0x80045532;

// ---- Driver-side records ----

struct snd_pcm_substream;
struct snd_pcm_runtime;
struct snd_pcm;

// What the device can do, as stated by the driver. The limits seed the constraints, and refinement
// then narrows them. formats has one bit per format number and needs its 64 bits for formats from
// 32 up. fifo_size is in bytes unless SNDRV_PCM_INFO_FIFO_IN_FRAMES is set.
struct snd_pcm_hardware {
    unsigned int info;
    u64 formats;
    unsigned int rates;
    unsigned int rate_min;
    unsigned int rate_max;
    unsigned int channels_min;
    unsigned int channels_max;
    size_t buffer_bytes_max;
    size_t period_bytes_min;
    size_t period_bytes_max;
    unsigned int periods_min;
    unsigned int periods_max;
    size_t fifo_size;
};

// The driver's side of a substream. open and close pair up, as do hw_params and hw_free; prepare
// comes between the setup and the first trigger. pointer reports a position inside the buffer, in
// frames, or SNDRV_PCM_POS_XRUN.
struct snd_pcm_ops {
    int (*open)(snd_pcm_substream* substream);
    int (*close)(snd_pcm_substream* substream);
    int (*ioctl)(snd_pcm_substream* substream, unsigned int cmd, void* arg);
    int (*hw_params)(snd_pcm_substream* substream, struct snd_pcm_hw_params* params);
    int (*hw_free)(snd_pcm_substream* substream);
    int (*prepare)(snd_pcm_substream* substream);
    int (*trigger)(snd_pcm_substream* substream, int cmd);
    snd_pcm_uframes_t (*pointer)(snd_pcm_substream* substream);
    int (*wall_clock)(snd_pcm_substream* substream, timespec* audio_ts);
    int (*copy)(snd_pcm_substream* substream, int channel, snd_pcm_uframes_t pos, void* buf,
                snd_pcm_uframes_t count);
    int (*silence)(snd_pcm_substream* substream, int channel, snd_pcm_uframes_t pos,
                   snd_pcm_uframes_t count);
    page* (*page)(snd_pcm_substream* substream, unsigned long offset);
    int (*mmap)(snd_pcm_substream* substream, vm_area_struct* vma);
    int (*ack)(snd_pcm_substream* substream);
};

// All bits set, 0xFFFFFFFF with 32-bit frames. A real position is below buffer_size, so the value
// cannot be mistaken for one, but it has to be tested before the position is used in arithmetic.
constexpr snd_pcm_uframes_t SNDRV_PCM_POS_XRUN = (snd_pcm_uframes_t)-1;
// The pointer argument of the silence fill that asks for its initial form.
constexpr snd_pcm_uframes_t SNDRV_PCM_SILENCE_INITIAL = (snd_pcm_uframes_t)-1;

struct snd_pcm_hw_rule;
typedef int (*snd_pcm_hw_rule_func_t)(struct snd_pcm_hw_params* params, snd_pcm_hw_rule* rule);

// Derives var from the parameters in deps, for instance a byte size from a frame count. cond is
// matched with the flags of the request, so a rule can be limited to callers who set, say,
// NORESAMPLE; zero makes it unconditional. A rule has to run again when one of its deps changes,
// until nothing moves any more.
struct snd_pcm_hw_rule {
    unsigned int cond;
    snd_pcm_hw_rule_func_t func;
    int var;
    int deps[4];
    void* private_data;
};

// The starting limits of a runtime plus the rules linking them. rules is a growing array:
// rules_num entries are in use out of rules_all allocated, so growing it may move the rules and
// invalidate pointers to them.
struct snd_pcm_hw_constraints {
    snd_mask masks[SNDRV_PCM_HW_PARAM_LAST_MASK - SNDRV_PCM_HW_PARAM_FIRST_MASK + 1];
    snd_interval intervals[SNDRV_PCM_HW_PARAM_LAST_INTERVAL - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL + 1];
    unsigned int rules_num;
    unsigned int rules_all;
    snd_pcm_hw_rule* rules;
};

// The discrete values allowed for a parameter. mask picks entries by bit number, with 0 standing
// for the entire list.
struct snd_pcm_hw_constraint_list {
    unsigned int count;
    const unsigned int* list;
    unsigned int mask;
};

// Rates of the form num / den with a fixed numerator. With num 48000 and den from 1 to 4 in steps
// of 1, the choices are 48000, 24000, 16000 and 12000.
struct snd_ratnum {
    unsigned int num;
    unsigned int den_min, den_max, den_step;
};
// The mirror case: den is fixed and the numerator moves from num_min to num_max in steps of
// num_step. With den 1, num 8000 to 24000 and step 8000, the choices are 8000, 16000 and 24000.
struct snd_ratden {
    unsigned int num_min, num_max, num_step;
    unsigned int den;
};
struct snd_pcm_hw_constraint_ratnums {
    int nrats;
    const snd_ratnum* rats;
};
struct snd_pcm_hw_constraint_ratdens {
    int nrats;
    const snd_ratden* rats;
};

// The OSS emulation's areas (sound/core/oss).
struct snd_pcm_oss_setup {
    char* task_name;
    unsigned int disable : 1, direct : 1, block : 1, nonblock : 1, partialfrag : 1, nosilence : 1,
        buggyptr : 1;
    unsigned int periods;
    unsigned int period_size;
    snd_pcm_oss_setup* next;
};

// What the OSS program asked for, kept apart from the runtime's own rate, format and channels,
// since the two can differ when data is converted. The params and prepare bits mark work still to
// be done before the next transfer. Sizes come in bytes and in frames, so check the unit of a
// field before mixing them.
struct snd_pcm_oss_runtime {
    unsigned params : 1, prepare : 1, trigger : 1, sync_trigger : 1;
    int rate;
    int format;
    unsigned int channels;
    unsigned int fragshift;
    unsigned int maxfrags;
    unsigned int subdivision;
    size_t period_bytes;
    size_t period_frames;
    size_t period_ptr;
    unsigned int periods;
    size_t buffer_bytes;
    size_t bytes;
    size_t mmap_bytes;
    char* buffer;
    size_t buffer_used;
    mutex params_lock;
    long prev_hw_ptr_period;
};

struct snd_pcm_oss_file;
// The setup is embedded by value, while the stream's setup_list chains entries through next. In
// this embedded record next is not a list to walk.
struct snd_pcm_oss_substream {
    unsigned oss : 1;
    snd_pcm_oss_setup setup;
};

struct snd_pcm_oss_stream {
    snd_pcm_oss_setup* setup_list;
    mutex setup_mutex;
    snd_info_entry* proc_entry;
};

struct snd_pcm_oss {
    int reg;
    unsigned int reg_mask;
};

struct snd_pcm_runtime {
    // Status.
    snd_pcm_substream* trigger_master;
    timespec trigger_tstamp;
    int overrange;
    snd_pcm_uframes_t avail_max;
    // Position at which the current pass through the buffer began. The driver's pointer is
    // relative to it: with base 4096 and a pointer of 100 the hardware position is 4196. It
    // advances by buffer_size each time the device wraps round, and starts over at boundary.
    snd_pcm_uframes_t hw_ptr_base;
    snd_pcm_uframes_t hw_ptr_interrupt;
    // Time of the last position update and the length of a whole buffer, both in jiffies. Together
    // they reveal that the device went round the buffer entirely between two updates, which the
    // pointer alone cannot show.
    unsigned long hw_ptr_jiffies;
    unsigned long hw_ptr_buffer_jiffies;
    snd_pcm_sframes_t delay;
    u64 hw_ptr_wrap;

    // Hardware setup.
    int access;
    int format;
    int subformat;
    unsigned int rate;
    unsigned int channels;
    snd_pcm_uframes_t period_size;
    unsigned int periods;
    snd_pcm_uframes_t buffer_size;
    snd_pcm_uframes_t min_align;
    size_t byte_align;
    // Bits of one frame across all channels, counted by storage size: 16-bit stereo gives 32. The
    // byte and frame conversions divide or multiply by it, so it must be set before they are used.
    unsigned int frame_bits;
    unsigned int sample_bits;
    unsigned int info;
    unsigned int rate_num;
    unsigned int rate_den;
    unsigned int no_period_wakeup : 1;

    // Software setup.
    int tstamp_mode;
    unsigned int period_step;
    snd_pcm_uframes_t start_threshold;
    snd_pcm_uframes_t stop_threshold;
    snd_pcm_uframes_t silence_threshold;
    snd_pcm_uframes_t silence_size;
    // Where the running positions wrap to 0. It must be a multiple of buffer_size, or the offset
    // in the buffer would jump at the wrap, and boundary plus buffer_size must fit the signed
    // frame type, or the sign tests in the avail helpers would fail.
    snd_pcm_uframes_t boundary;

    // The silence fill remembers where it began and how much it has written, so a later call adds
    // what is missing instead of clearing the same area again.
    snd_pcm_uframes_t silence_start;
    snd_pcm_uframes_t silence_filled;

    u32 sync[4];

    // Both records are allocated apart from the runtime because user programs can map them. status
    // is written on this side, control on both.
    snd_pcm_mmap_status* status;
    snd_pcm_mmap_control* control;

    snd_pcm_uframes_t transfer_wake;
    // Two queues: sleep is for poll waiters, tsleep for a transfer blocked in read or write.
    // transfer_wake holds the amount the blocked transfer is waiting for.
    wait_queue_head sleep;
    wait_queue_head tsleep;
    fasync_struct* fasync;

    void* private_data;
    void (*private_free)(snd_pcm_runtime* runtime);

    snd_pcm_hardware hw;
    snd_pcm_hw_constraints hw_constraints;

    void (*transfer_ack_begin)(snd_pcm_substream* substream);
    void (*transfer_ack_end)(snd_pcm_substream* substream);

    unsigned int timer_resolution;
    int tstamp_type;

    // The buffer in use at present. dma_buffer_p may refer to the substream's own preallocated
    // dma_buffer or to one obtained for this setup; freeing has to tell them apart, because the
    // preallocated one stays for the next setup.
    unsigned char* dma_area;
    dma_addr_t dma_addr;
    size_t dma_bytes;
    snd_dma_buffer* dma_buffer_p;

    snd_pcm_oss_runtime oss;
};

// Substreams that start and stop together. Linked members share this one lock, so an action
// reaches all of them as a unit.
struct snd_pcm_group {
    spinlock_t lock;
    list_head substreams;
    int count;
};

struct snd_pcm_str;

// One direction of one subdevice. The runtime exists while it is open, so code reached from
// outside, such as proc readers, must allow for a null runtime.
struct snd_pcm_substream {
    snd_pcm* pcm;
    snd_pcm_str* pstr;
    void* private_data;
    int number;
    char name[32];
    int stream;
    // Holds power management to three quarters of a period of latency
    // while a hardware setup is in force.
    struct pm_qos_request latency_pm_qos_req;
    size_t buffer_bytes_max;
    snd_dma_buffer dma_buffer;
    unsigned int dma_buf_id;
    size_t dma_max;
    const snd_pcm_ops* ops;
    snd_pcm_runtime* runtime;
    snd_timer* timer;
    unsigned timer_running : 1;
    // Next substream of the same direction; the chain starts at substream in snd_pcm_str.
    snd_pcm_substream* next;
    list_head link_list;
    // An unlinked substream uses its own self_group, and group points there. Linking redirects
    // group to a shared one. Code can thus go through group in both cases, while
    // snd_pcm_link_rwlock guards against the pointer changing underneath.
    snd_pcm_group self_group;
    snd_pcm_group* group;
    struct snd_pcm_file* file;
    // Number of files sharing the substream. Release has to count down and tear down at the last
    // one.
    int ref_count;
    // Live mappings of the data buffer. While it is nonzero the buffer must not be freed or
    // replaced, as a program still has its pages.
    atomic_t mmap_count;
    unsigned int f_flags;
    void (*pcm_release)(snd_pcm_substream* substream);
    pid* pid_ref;
    snd_pcm_oss_substream oss;
    snd_info_entry* proc_root;
    snd_info_entry* proc_info_entry;
    snd_info_entry* proc_hw_params_entry;
    snd_info_entry* proc_sw_params_entry;
    snd_info_entry* proc_status_entry;
    snd_info_entry* proc_prealloc_entry;
    snd_info_entry* proc_prealloc_max_entry;
    // Set once the driver's open has succeeded, so that a failure earlier in the opening sequence
    // does not call close on a device that was not opened.
    unsigned hw_opened : 1;
};

struct snd_pcm_str {
    int stream;
    snd_pcm* pcm;
    unsigned int substream_count;
    unsigned int substream_opened;
    snd_pcm_substream* substream;
    snd_pcm_oss_stream oss;
    snd_info_entry* proc_root;
    snd_info_entry* proc_info_entry;
    snd_kcontrol* chmap_kctl;
};

// One PCM device of a card. streams is indexed by direction, 0 for playback and 1 for capture, and
// either may have no substreams. open_mutex serialises opening and closing, and open_wait holds
// callers waiting for a substream to become free.
struct snd_pcm {
    snd_card* card;
    list_head list;
    int device;
    unsigned int info_flags;
    unsigned short dev_class;
    unsigned short dev_subclass;
    char id[64];
    char name[80];
    snd_pcm_str streams[2];
    mutex open_mutex;
    wait_queue_head open_wait;
    void* private_data;
    void (*private_free)(snd_pcm* pcm);
    struct device* dev;
    bool internal;
    snd_pcm_oss oss;
};

struct snd_pcm_file {
    snd_pcm_substream* substream;
    int no_compat_mmap;
};

// Lets another layer follow PCM devices as they come and go. The record is linked through its own
// list member, so it must stay in place until it is withdrawn with nfree set.
struct snd_pcm_notify_ops {
    int (*n_register)(snd_pcm* pcm);
    int (*n_disconnect)(snd_pcm* pcm);
    int (*n_unregister)(snd_pcm* pcm);
    list_head list;
};

// Indexed by stream direction, like streams in snd_pcm.
extern const file_operations snd_pcm_f_ops[2];
extern rwlock_t snd_pcm_link_rwlock;
// Covers states 0 to 7, up to SUSPENDED. Use snd_pcm_state_name for a state that may be
// DISCONNECTED (8).
extern const char* const snd_pcm_state_names[8];

// ---- Devices and substreams ----

int snd_pcm_new(snd_card* card, const char* id, int device, int playback_count, int capture_count,
                snd_pcm** rpcm);
int snd_pcm_new_internal(snd_card* card, const char* id, int device, int playback_count,
                         int capture_count, snd_pcm** rpcm);
int snd_pcm_new_stream(snd_pcm* pcm, int stream, int substream_count);
void snd_pcm_set_ops(snd_pcm* pcm, int direction, const snd_pcm_ops* ops);
void snd_pcm_set_sync(snd_pcm_substream* substream);
int snd_pcm_notify(snd_pcm_notify_ops* notify, int nfree);
int snd_pcm_attach_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsubstream);
void snd_pcm_detach_substream(snd_pcm_substream* substream);
int snd_pcm_info(snd_pcm_substream* substream, struct snd_pcm_info* info);
int snd_pcm_status(snd_pcm_substream* substream, struct snd_pcm_status* status);
const char* snd_pcm_access_name(int access);
const char* snd_pcm_state_name(int state);

// ---- Open, release and requests from inside the system ----

int snd_pcm_open_substream(snd_pcm* pcm, int stream, file* f, snd_pcm_substream** rsubstream);
void snd_pcm_release_substream(snd_pcm_substream* substream);
// arg is a kernel pointer here, unlike the user pointer that comes with the same command on a
// node.
int snd_pcm_kernel_ioctl(snd_pcm_substream* substream, unsigned int cmd, void* arg);
int snd_pcm_mmap_data(snd_pcm_substream* substream, file* f, vm_area_struct* area);
int snd_pcm_lib_default_mmap(snd_pcm_substream* substream, vm_area_struct* area);

// ---- Refinement ----

int snd_pcm_hw_refine(snd_pcm_substream* substream, struct snd_pcm_hw_params* params);
// Runs before the driver's open, which can then add its own rules; snd_pcm_hw_constraints_complete
// follows and applies the limits the driver left in runtime->hw.
int snd_pcm_hw_constraints_init(snd_pcm_substream* substream);
int snd_pcm_hw_constraints_complete(snd_pcm_substream* substream);
// Narrows each parameter to a single value. After it the params_ helpers below return the chosen
// setting instead of a lower bound.
int snd_pcm_hw_params_choose(snd_pcm_substream* substream, struct snd_pcm_hw_params* params);
// The dependencies are variable arguments without a count, so the list must end with -1. deps has
// four places, one of them taken by that end mark, which leaves three parameters.
int snd_pcm_hw_rule_add(snd_pcm_runtime* runtime, unsigned int cond, int var, snd_pcm_hw_rule_func_t func,
                        void* private_data, int dep, ...);
int snd_pcm_hw_constraint_mask(snd_pcm_runtime* runtime, int var, u32 mask);
// Needed for formats: bit 32 and up, such as S24_3LE, do not fit the 32-bit mask of
// snd_pcm_hw_constraint_mask.
int snd_pcm_hw_constraint_mask64(snd_pcm_runtime* runtime, int var, u64 mask);
int snd_pcm_hw_constraint_integer(snd_pcm_runtime* runtime, int var);
int snd_pcm_hw_constraint_minmax(snd_pcm_runtime* runtime, int var, unsigned int min, unsigned int max);
int snd_pcm_hw_constraint_list(snd_pcm_runtime* runtime, unsigned int cond, int var,
                               const struct snd_pcm_hw_constraint_list* l);
int snd_pcm_hw_constraint_ratnums(snd_pcm_runtime* runtime, unsigned int cond, int var,
                                  const struct snd_pcm_hw_constraint_ratnums* r);
int snd_pcm_hw_constraint_ratdens(snd_pcm_runtime* runtime, unsigned int cond, int var,
                                  const struct snd_pcm_hw_constraint_ratdens* r);
int snd_pcm_hw_constraint_msbits(snd_pcm_runtime* runtime, unsigned int cond, unsigned int width,
                                 unsigned int msbits);
int snd_pcm_hw_constraint_step(snd_pcm_runtime* runtime, unsigned int cond, int var, unsigned long step);
int snd_pcm_hw_constraint_pow2(snd_pcm_runtime* runtime, unsigned int cond, int var);
int snd_pcm_hw_rule_noresample(snd_pcm_runtime* runtime, unsigned int base_rate);
int snd_interval_refine(snd_interval* i, const snd_interval* v);
int snd_interval_list(snd_interval* i, unsigned int count, const unsigned int* list, unsigned int mask);
int snd_interval_ratnum(snd_interval* i, unsigned int rats_count, const snd_ratnum* rats,
                        unsigned int* nump, unsigned int* denp);
int snd_interval_ratden(snd_interval* i, unsigned int rats_count, const snd_ratden* rats,
                        unsigned int* nump, unsigned int* denp);
int snd_interval_step(snd_interval* i, unsigned int step);
void snd_interval_mul(const snd_interval* a, const snd_interval* b, snd_interval* c);
void snd_interval_div(const snd_interval* a, const snd_interval* b, snd_interval* c);
// Forms a * b / k. Period size from period time is such a case: 10000 microseconds * 48000 Hz /
// 1000000 = 480 frames.
void snd_interval_muldivk(const snd_interval* a, const snd_interval* b, unsigned int k, snd_interval* c);
// Forms a * k / b, the way back: 480 frames * 1000000 / 48000 Hz = 10000 microseconds. A product
// like 8192 * 1000000 no longer fits 32 bits, so the intermediate has to be 64 bits wide.
void snd_interval_mulkdiv(const snd_interval* a, unsigned int k, const snd_interval* b, snd_interval* c);
void _snd_pcm_hw_params_any(struct snd_pcm_hw_params* params);
void _snd_pcm_hw_param_setempty(struct snd_pcm_hw_params* params, int var);
int snd_pcm_hw_param_value(const struct snd_pcm_hw_params* params, int var, int* dir);
int snd_pcm_hw_param_first(snd_pcm_substream* pcm, struct snd_pcm_hw_params* params, int var, int* dir);
int snd_pcm_hw_param_last(snd_pcm_substream* pcm, struct snd_pcm_hw_params* params, int var, int* dir);
void snd_pcm_hw_convert_from_old_params(struct snd_pcm_hw_params* params, const snd_pcm_hw_params_old* oparams);
void snd_pcm_hw_convert_to_old_params(snd_pcm_hw_params_old* oparams, const struct snd_pcm_hw_params* params);

// ---- States and actions ----

int snd_pcm_stop(snd_pcm_substream* substream, int status);
// Expects the stream lock to be held already; snd_pcm_start_lock_irq is the form for callers
// without it.
int snd_pcm_start(snd_pcm_substream* substream);
int snd_pcm_start_lock_irq(snd_pcm_substream* substream);
int snd_pcm_reset(snd_pcm_substream* substream);
int snd_pcm_xrun(snd_pcm_substream* substream);
int snd_pcm_link(snd_pcm_substream* substream, int fd);
void pcm_release_private(snd_pcm_substream* substream);
int snd_pcm_drain_done(snd_pcm_substream* substream);
void snd_pcm_set_state(snd_pcm_substream* substream, int state);
int snd_pcm_drop(snd_pcm_substream* substream);
int snd_pcm_hw_params(snd_pcm_substream* substream, struct snd_pcm_hw_params* params);
int snd_pcm_hw_free(snd_pcm_substream* substream);
int snd_pcm_sw_params(snd_pcm_substream* substream, snd_pcm_sw_params* params);
int snd_pcm_unlink(snd_pcm_substream* substream);
void snd_pcm_trigger_tstamp(snd_pcm_substream* substream);
int snd_pcm_prepare(snd_pcm_substream* substream, file* f);
int snd_pcm_drain(snd_pcm_substream* substream, file* f);
int snd_pcm_pause(snd_pcm_substream* substream, int push);
void snd_pcm_gettime(snd_pcm_runtime* runtime, timespec* tv);

// ---- Pointers, periods and transfers ----

void snd_pcm_period_elapsed(snd_pcm_substream* substream);
int snd_pcm_update_hw_ptr(snd_pcm_substream* substream);
int snd_pcm_update_state(snd_pcm_substream* substream, snd_pcm_runtime* runtime);
void snd_pcm_playback_silence(snd_pcm_substream* substream, snd_pcm_uframes_t new_hw_ptr);
int snd_pcm_lib_ioctl(snd_pcm_substream* substream, unsigned int cmd, void* arg);
snd_pcm_sframes_t snd_pcm_lib_write(snd_pcm_substream* substream, const void* buf, snd_pcm_uframes_t frames);
// Returns the frames moved or a negative error, so keep the result signed. The v variants below
// take one buffer per channel instead of a single interleaved one.
snd_pcm_sframes_t snd_pcm_lib_read(snd_pcm_substream* substream, void* buf, snd_pcm_uframes_t frames);
snd_pcm_sframes_t snd_pcm_lib_writev(snd_pcm_substream* substream, void** bufs, snd_pcm_uframes_t frames);
snd_pcm_sframes_t snd_pcm_lib_readv(snd_pcm_substream* substream, void** bufs, snd_pcm_uframes_t frames);

// ---- Formats and rates ----

int snd_pcm_format_signed(int format);
int snd_pcm_format_unsigned(int format);
int snd_pcm_format_linear(int format);
int snd_pcm_format_little_endian(int format);
int snd_pcm_format_big_endian(int format);
int snd_pcm_format_width(int format);
// Storage size, not precision: 32 for S24_LE, whose width is 24. Buffer arithmetic needs this one.
int snd_pcm_format_physical_width(int format);
// Bytes for a number of samples: 10 samples take 40 bytes in S24_LE and 30 in S24_3LE. The result
// is signed so that an unsuitable format can be reported as a negative error.
ssize_t snd_pcm_format_size(int format, size_t samples);
// Eight bytes of silence to repeat over a buffer. Unsigned formats are silent at mid-scale, 0x80
// for U8, so clearing such a buffer to zero would produce a full deflection.
const unsigned char* snd_pcm_format_silence_64(int format);
int snd_pcm_format_set_silence(int format, void* buf, unsigned int samples);
const char* snd_pcm_format_name(int format);
int snd_pcm_limit_hw_rates(snd_pcm_runtime* runtime);
unsigned int snd_pcm_rate_to_rate_bit(unsigned int rate);
unsigned int snd_pcm_rate_bit_to_rate(unsigned int rate_bit);
extern const struct snd_pcm_hw_constraint_list snd_pcm_known_rates;

// ---- Buffers and the PCM timer ----

int snd_pcm_lib_preallocate_pages(snd_pcm_substream* substream, int type, void* data, size_t size,
                                  size_t max);
// For SNDRV_DMA_TYPE_CONTINUOUS, data carries allocation flags from snd_dma_continuous_data; for
// the device types it is the device.
int snd_pcm_lib_preallocate_pages_for_all(snd_pcm* pcm, int type, void* data, size_t size, size_t max);
int snd_pcm_lib_preallocate_free_for_all(snd_pcm* pcm);
int snd_pcm_lib_preallocate_free(snd_pcm_substream* substream);
int snd_pcm_lib_malloc_pages(snd_pcm_substream* substream, size_t size);
int snd_pcm_lib_free_pages(snd_pcm_substream* substream);
int _snd_pcm_lib_alloc_vmalloc_buffer(snd_pcm_substream* substream, size_t size, gfp_t gfp_flags);
int snd_pcm_lib_free_vmalloc_buffer(snd_pcm_substream* substream);
page* snd_pcm_lib_get_vmalloc_page(snd_pcm_substream* substream, unsigned long offset);
void snd_pcm_timer_init(snd_pcm_substream* substream);
void snd_pcm_timer_done(snd_pcm_substream* substream);
void snd_pcm_timer_resolution_change(snd_pcm_substream* substream);

// ---- Channel maps ----

enum : int { SNDRV_CHMAP_UNKNOWN = 0, SNDRV_CHMAP_NA, SNDRV_CHMAP_MONO, SNDRV_CHMAP_FL, SNDRV_CHMAP_FR,
             SNDRV_CHMAP_RL, SNDRV_CHMAP_RR, SNDRV_CHMAP_FC, SNDRV_CHMAP_LFE, SNDRV_CHMAP_SL, SNDRV_CHMAP_SR,
             SNDRV_CHMAP_LAST = 36 };
constexpr unsigned SNDRV_CTL_TLVT_CONTAINER = 0, SNDRV_CTL_TLVT_CHMAP_FIXED = 0x101;

// Speaker position of each channel, with the first channels entries of map in use. The tables
// below come without a length, so an entry with channels 0 ends them.
struct snd_pcm_chmap_elem {
    unsigned char channels;
    unsigned char map[15];
};

struct snd_pcm_chmap {
    snd_pcm* pcm;
    int stream;
    snd_kcontrol* kctl;
    const snd_pcm_chmap_elem* chmap;
    unsigned int max_channels;
    unsigned int channel_mask;
    void* private_data;
};

extern const snd_pcm_chmap_elem snd_pcm_std_chmaps[];
extern const snd_pcm_chmap_elem snd_pcm_alt_chmaps[];
int snd_pcm_add_chmap_ctls(snd_pcm* pcm, int stream, const snd_pcm_chmap_elem* chmap, int max_channels,
                           unsigned long private_value, snd_pcm_chmap** info_ret);

// ---- Stream lock ----

void snd_pcm_stream_lock(snd_pcm_substream* substream);
void snd_pcm_stream_unlock(snd_pcm_substream* substream);
void snd_pcm_stream_lock_irq(snd_pcm_substream* substream);
void snd_pcm_stream_unlock_irq(snd_pcm_substream* substream);
// Returns the saved interrupt state, which must go back to snd_pcm_stream_unlock_irqrestore
// unchanged. It belongs to one lock and unlock pair and must not be kept in shared memory.
unsigned long _snd_pcm_stream_lock_irqsave(snd_pcm_substream* substream);
void snd_pcm_stream_unlock_irqrestore(snd_pcm_substream* substream, unsigned long flags);

}  // extern "C"

// ---- Inline helpers of the core ----

static inline bool snd_pcm_running(snd_pcm_substream* substream)
{
    int state = substream->runtime->status->state;
    // A draining playback stream still moves, as the device plays what is queued. A draining
    // capture stream has stopped and merely holds data to be read, so it does not count.
    return state == SNDRV_PCM_STATE_RUNNING ||
           (state == SNDRV_PCM_STATE_DRAINING && substream->stream == SNDRV_PCM_STREAM_PLAYBACK);
}

static inline snd_pcm_uframes_t snd_pcm_playback_avail(snd_pcm_runtime* runtime)
{
    // Frames the program may write. The caller should hold the stream lock so that both positions
    // belong together. With hw_ptr 100, buffer_size 1024 and appl_ptr 600 the result is 524.
    snd_pcm_sframes_t avail = runtime->status->hw_ptr + runtime->buffer_size - runtime->control->appl_ptr;
    // Undo the wrap. Take boundary 8192 and buffer 1024. If appl_ptr has wrapped (hw 8000, appl
    // 100), the sum 8924 becomes 732. If hw_ptr wrapped first (hw 100, appl 8100), -6976 becomes
    // 1216, more than the buffer holds: the device overtook the program by 192 frames.
    if (avail < 0)
        avail += runtime->boundary;
    else if ((snd_pcm_uframes_t)avail >= runtime->boundary)
        avail -= runtime->boundary;
    return avail;
}

static inline snd_pcm_uframes_t snd_pcm_capture_avail(snd_pcm_runtime* runtime)
{
    // Recorded frames not yet read. Both positions are below boundary, so the difference is too,
    // and the upper correction of the playback case is not needed.
    snd_pcm_sframes_t avail = runtime->status->hw_ptr - runtime->control->appl_ptr;
    // hw_ptr has wrapped and appl_ptr has not: with boundary 8192, hw 100 and appl 8000 give
    // -7900, corrected to 292.
    if (avail < 0)
        avail += runtime->boundary;
    return avail;
}

static inline snd_pcm_sframes_t snd_pcm_playback_hw_avail(snd_pcm_runtime* runtime)
{
    // Frames queued and not yet played, 1024 - 732 = 292. It goes negative on an underrun, as in
    // 1024 - 1216 = -192, hence the signed result.
    return runtime->buffer_size - snd_pcm_playback_avail(runtime);
}

static inline snd_pcm_sframes_t snd_pcm_capture_hw_avail(snd_pcm_runtime* runtime)
{
    // Room the device still has to record into. A negative value means it has overwritten data
    // that was not read.
    return runtime->buffer_size - snd_pcm_capture_avail(runtime);
}

static inline snd_pcm_uframes_t snd_pcm_avail(snd_pcm_substream* s)
{
    return s->stream == SNDRV_PCM_STREAM_PLAYBACK ? snd_pcm_playback_avail(s->runtime)
                                                  : snd_pcm_capture_avail(s->runtime);
}

static inline snd_mask* hw_param_mask(struct snd_pcm_hw_params* params, int var)
{
    // No range check: var must satisfy hw_is_mask, or the result lies outside masks.
    return &params->masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}
static inline snd_interval* hw_param_interval(struct snd_pcm_hw_params* params, int var)
{
    // Interval numbers start at 8, so RATE (11) is intervals[3]. A mask number would give a
    // negative index; check with hw_is_interval when var is not a constant.
    return &params->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}
static inline const snd_mask* hw_param_mask_c(const struct snd_pcm_hw_params* params, int var)
{
    return &params->masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}
static inline const snd_interval* hw_param_interval_c(const struct snd_pcm_hw_params* params, int var)
{
    return &params->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}
static inline bool hw_is_mask(int var)
{
    return var >= SNDRV_PCM_HW_PARAM_FIRST_MASK && var <= SNDRV_PCM_HW_PARAM_LAST_MASK;
}
static inline bool hw_is_interval(int var)
{
    // Not the complement of hw_is_mask: numbers 3 to 7 and those above 19 fail both tests.
    return var >= SNDRV_PCM_HW_PARAM_FIRST_INTERVAL && var <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL;
}

static inline unsigned int params_channels(const struct snd_pcm_hw_params* p)
{
    // Takes the lower bound as the value, which is right once the interval has shrunk to one
    // point. During refinement, inside a rule for example, it is just the smallest candidate. The
    // same holds for the three helpers after it.
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_CHANNELS)->min;
}
static inline unsigned int params_rate(const struct snd_pcm_hw_params* p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_RATE)->min;
}
static inline unsigned int params_buffer_bytes(const struct snd_pcm_hw_params* p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_BUFFER_BYTES)->min;
}
static inline unsigned int params_period_size(const struct snd_pcm_hw_params* p)
{
    return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min;
}

static inline size_t frames_to_bytes(snd_pcm_runtime* runtime, snd_pcm_sframes_t size)
{
    // Multiplies before dividing, so frames smaller than a byte work: two frames of 4 bits give 1
    // byte. 480 frames of 32 bits give 1920. The product counts bits and must fit 32 bits, which
    // limits the result to less than 512 MiB.
    return size * runtime->frame_bits / 8;
}
static inline snd_pcm_sframes_t bytes_to_frames(snd_pcm_runtime* runtime, ssize_t size)
{
    // Rounds down to whole frames: 1923 bytes at 32 bits per frame give 480. frame_bits must be
    // nonzero, so a hardware setup has to be in place first.
    return size * 8 / runtime->frame_bits;
}
static inline size_t samples_to_bytes(snd_pcm_runtime* runtime, snd_pcm_sframes_t size)
{
    // Counts samples of a single channel, as needed for non-interleaved buffers: 480 samples of 16
    // bits are 960 bytes, whatever the number of channels.
    return size * runtime->sample_bits / 8;
}

static inline snd_pcm_substream* snd_pcm_group_first(snd_pcm_substream* s)
{
    // Relies on the group's list holding at least one member; on an empty list the result would
    // not point to a substream. The order is that of the list, so the first one need not be s.
    return list_first_entry(&s->group->substreams, snd_pcm_substream, link_list);
}
