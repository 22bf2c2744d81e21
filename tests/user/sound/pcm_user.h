// What the sound test programs share: the system calls they make, the
// records of the control, PCM and timer nodes with their request numbers,
// a mono 16-bit stream set up in one call, and a tone played and
// recognised in what capture hears.
#pragma once

#include "../rt/utest.h"

namespace sndtest {

using namespace utest;
using u8 = unsigned char;
using s16 = short;

// System call numbers and several of the values below are the 32-bit MIPS ones, which differ from
// most other Linux ports: ENOSYS is 89 here, not 38, and O_NONBLOCK is 0x80, not 0x800.
constexpr long NR_IOCTL = 4054;
constexpr int EPERM = 1, ENOENT = 2, EIO = 5, ENXIO = 6, EFAULT = 14, ENODEV = 19, EAGAIN = 11, ENOMEM = 12, EBUSY = 16, EINVAL = 22,
              ENOTTY = 25, EPIPE = 32, ENOSYS = 89, EBADFD = 81;
constexpr int O_NONBLOCK = 0x80;

// Copies the terminator too, so d needs strlen(s) + 1 bytes and must not overlap s.
inline void strcpy(char* d, const char* s) { memcpy(d, s, strlen(s) + 1); }

// The result of sys comes back as it is, so callers test for a negative error number such as
// -EBUSY; there is no errno.
inline int ioctl(int fd, unsigned cmd, const void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
// For requests whose argument is the number itself and not a pointer to it.
inline int ioctl_val(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
inline void msleep(int ms)
{
    // Splitting off whole seconds keeps ns below the 1000000000 that nanosleep demands: 1500 ms
    // becomes 1 s and 500000000 ns.
    struct {
        long s, ns;
    } ts = {ms / 1000, (ms % 1000) * 1000000L};
    // The time left over is not asked for, so a signal can end the sleep early.
    sys(nr::nanosleep, (long)&ts, 0);
}

// ---- Control records ----

struct elem_id {
    u32 numid;
    int iface;
    u32 device, subdevice;
    char name[44];
    u32 index;
};
// The kernel's layout is fixed, and each request number carries its record's size in its upper
// half: 0x80405514 holds 0x40, which is 64. These asserts catch a record that no longer agrees
// with its request.
static_assert(sizeof(elem_id) == 64);

struct elem_list {
    u32 offset, space, used, count;
    elem_id* pids;
    u8 reserved[52];
};
// Holds only with 4-byte pointers: 16 bytes of counters, 4 of pointer and 52 reserved.
static_assert(sizeof(elem_list) == 72);

struct elem_info {
    elem_id id;
    int type;
    u32 access, count;
    int owner;
    union {
        struct {
            long min, max, step;
        } integer;
        struct {
            u32 items, item;
            char name[64];
            u64 names_ptr;
            u32 names_length;
        } enumerated;
        u8 reserved[128];
    } value;
    u8 rest[64];
};
static_assert(sizeof(elem_info) == 272);

struct elem_value {
    elem_id id;
    // The pad puts the values at offset 72, a multiple of 8.
    u32 indirect, pad;
    long value[128];
    u8 rest[128];
};
static_assert(sizeof(elem_value) == 712);

struct ctl_event {
    int type;
    u32 mask;
    elem_id id;
};
static_assert(sizeof(ctl_event) == 72);

constexpr unsigned CTL_PVERSION = 0x40045500, CTL_CARD_INFO = 0x41785501, CTL_ELEM_LIST = 0xC0485510,
                   CTL_ELEM_INFO = 0xC1105511, CTL_ELEM_READ = 0xC2C85512, CTL_ELEM_WRITE = 0xC2C85513,
                   CTL_ELEM_LOCK = 0x80405514, CTL_SUBSCRIBE = 0xC0045516, CTL_ELEM_ADD = 0xC1105517,
                   CTL_ELEM_REMOVE = 0xC0405519, CTL_PCM_NEXT_DEVICE = 0x40045530, CTL_PCM_INFO = 0xC1205531,
                   CTL_TLV_READ = 0xC008551A, CTL_PCM_PREFER_SUBDEVICE = 0x80045532;

// ---- PCM records ----

struct interval {
    u32 min, max, flags;
};
struct hw_params {
    u32 flags;
    // Indexed by parameter number 0 to 2, each a set of 256 bits; intervals below holds parameters
    // 8 to 19, so its index is the number less 8.
    u32 masks[3][8];
    u32 mres[5][8];
    interval intervals[12];
    interval ires[9];
    u32 rmask, cmask, info, msbits, rate_num, rate_den, fifo_size;
    u8 reserved[64];
};
static_assert(sizeof(hw_params) == 604);

struct sw_params {
    int tstamp_mode;
    u32 period_step, sleep_min, avail_min, xfer_align, start_threshold, stop_threshold, silence_threshold,
        silence_size, boundary;
    u8 reserved[64];
};
static_assert(sizeof(sw_params) == 104);

struct pcm_status {
    int state;
    int trigger[2], tstamp[2];
    u32 appl_ptr, hw_ptr;
    int delay;
    u32 avail, avail_max, overrange;
    int suspended_state;
    u32 pad;
    int audio_tstamp[2];
    u8 reserved[48];
};
static_assert(sizeof(pcm_status) == 108);

struct sync_ptr {
    u32 flags;
    union {
        struct {
            int state, pad;
            u32 hw_ptr;
            int tstamp[2];
            int suspended;
        } s;
        // The byte arrays hold each half at 64 bytes whatever its named fields take, which puts
        // the second half at offset 68.
        u8 r[64];
    } s;
    union {
        struct {
            u32 appl_ptr, avail_min;
        } c;
        u8 r[64];
    } c;
};
static_assert(sizeof(sync_ptr) == 132);

struct xferi {
    int result;
    void* buf;
    // Counted in frames, unlike the length given to read, which is in bytes.
    u32 frames;
};

constexpr unsigned PCM_PVERSION = 0x40044100, PCM_INFO = 0x41204101, PCM_HW_REFINE = 0xC25C4110,
                   PCM_HW_PARAMS = 0xC25C4111, PCM_HW_FREE = 0x20004112, PCM_SW_PARAMS = 0xC0684113,
                   PCM_STATUS = 0x406C4120, PCM_SYNC_PTR = 0xC0844123, PCM_PREPARE = 0x20004140,
                   PCM_START = 0x20004142, PCM_DROP = 0x20004143, PCM_DRAIN = 0x20004144, PCM_PAUSE = 0x80044145,
                   PCM_REWIND = 0x80044146, PCM_RESUME = 0x20004147, PCM_WRITEI = 0x800C4150,
                   PCM_READI = 0x400C4151;
constexpr int ACCESS_MMAP_INTERLEAVED = 0, ACCESS_RW_INTERLEAVED = 3, ACCESS_RW_NONINTERLEAVED = 4, FORMAT_S16_LE = 2;
constexpr int PARAM_ACCESS = 0, PARAM_FORMAT = 1, PARAM_SUBFORMAT = 2, PARAM_SAMPLE_BITS = 8, PARAM_CHANNELS = 10,
              PARAM_RATE = 11, PARAM_PERIOD_SIZE = 13, PARAM_BUFFER_SIZE = 17;
constexpr int STATE_SETUP = 1, STATE_PREPARED = 2, STATE_RUNNING = 3, STATE_XRUN = 4, STATE_PAUSED = 6;

// Starts from the widest request, which set_mask and set_int then narrow; calling this after them
// would undo their choices.
inline void params_any(hw_params* p)
{
    memset(p, 0, sizeof(*p));
    for (int m = 0; m < 3; m++)
        p->masks[m][0] = p->masks[m][1] = ~0u;
    for (int i = 0; i < 12; i++) {
        p->intervals[i].min = 0;
        p->intervals[i].max = ~0u;
    }
    // Marks every parameter as requested: bits 0 to 2 are the masks and bits 8 to 19 the
    // intervals.
    p->rmask = 0x000FFF07;
    p->info = ~0u;
}

inline void set_mask(hw_params* p, int var, int bit)
{
    // Clears the whole set first, so that exactly one choice remains; FORMAT_S16_LE, bit 2, leaves
    // 4 in word 0.
    for (int w = 0; w < 8; w++)
        p->masks[var][w] = 0;
    p->masks[var][bit / 32] = 1u << (bit % 32);
}

inline void set_int(hw_params* p, int var, u32 v)
{
    // Equal ends allow a single value. PARAM_RATE, 11, lands in intervals[3]; a var below 8 would
    // index before the array.
    p->intervals[var - 8].min = p->intervals[var - 8].max = v;
    p->intervals[var - 8].flags = 0;
}

// Mono 16-bit at 48 kHz with the given period and buffer in frames.
inline int setup(int fd, int access, u32 period, u32 buffer)
{
    hw_params p;
    params_any(&p);
    set_mask(&p, PARAM_ACCESS, access);
    set_mask(&p, PARAM_FORMAT, FORMAT_S16_LE);
    set_int(&p, PARAM_CHANNELS, 1);
    set_int(&p, PARAM_RATE, 48000);
    set_int(&p, PARAM_PERIOD_SIZE, period);
    set_int(&p, PARAM_BUFFER_SIZE, buffer);
    int err = ioctl(fd, PCM_HW_PARAMS, &p);
    if (err < 0)
        return err;
    // Preparing needs the parameters installed first, hence the order and the early return.
    return ioctl(fd, PCM_PREPARE, nullptr);
}

inline int pcm_state(int fd)
{
    pcm_status st;
    int err = ioctl(fd, PCM_STATUS, &st);
    // States are not negative, so one int can carry either the state or the error.
    return err < 0 ? err : st.state;
}

// For n from 0 up to TONE the result lies in 1 to 30000: it fits 16 bits and is never 0, so a zero
// sample can only be silence. tone(0) is 1 and tone(1) is 98.
inline s16 tone(int n) { return (s16)(1 + (n * 97) % 30000); }

constexpr int TONE = 4096;
inline s16 captured[16384];

// Reads frames until the tone shows up and has been read whole, then
// checks it sample for sample.  Returns 0 when it matches.
inline int capture_and_compare(int cap, int total)
{
    // All total frames are read before the search, so total must cover the leading silence plus
    // TONE, and may not exceed the 16384 samples of captured.
    int got = 0;
    while (got < total) {
        int n = read(cap, captured + got, (total - got) * 2);
        // A read of nothing becomes -EIO; otherwise the loop would never end.
        if (n <= 0)
            return n ? n : -EIO;
        got += n / 2;
    }
    int start = 0;
    while (start < total && captured[start] == 0)
        start++;
    // The tone does not fit in what was read. With total 8192 and the first sound at 5000, 9096 is
    // too far and the result is -6000.
    if (start + TONE > total)
        return -1000 - start;
    for (int k = 0; k < TONE; k++)
        if (captured[start + k] != tone(k))
            return -2000 - k;
    return 0;
}


// ---- Timer records ----

struct timer_id {
    int dev_class, dev_sclass, card, device, subdevice;
};
struct timer_ginfo {
    timer_id tid;
    u32 flags;
    int card;
    char id[64];
    char name[80];
    u32 reserved0, resolution, resolution_min, resolution_max, clients;
    u8 reserved[32];
};
static_assert(sizeof(timer_ginfo) == 224);
struct timer_gstatus {
    timer_id tid;
    u32 resolution, num, den;
    u8 reserved[32];
};
struct timer_select {
    timer_id id;
    u8 reserved[32];
};
struct timer_info {
    u32 flags;
    int card;
    char id[64];
    char name[80];
    u32 reserved0, resolution;
    u8 reserved[64];
};
struct timer_params {
    u32 flags, ticks, queue_size, reserved0, filter;
    u8 reserved[60];
};
struct timer_status {
    int sec, nsec;
    u32 resolution, lost, overrun, queue;
    u8 reserved[64];
};
// What a read of the timer node returns by default; after TMR_TREAD is switched on it returns the
// longer timer_tread records.
struct timer_read {
    u32 resolution, ticks;
};
struct timer_tread {
    int event, sec, nsec;
    u32 val;
};
static_assert(sizeof(timer_status) == 88 && sizeof(timer_params) == 80 && sizeof(timer_select) == 52);

constexpr unsigned TMR_PVERSION = 0x40045400, TMR_NEXT_DEVICE = 0xc0145401, TMR_TREAD = 0x80045402,
                   TMR_GINFO = 0xc0e05403, TMR_GPARAMS = 0x803c5404, TMR_GSTATUS = 0xc0405405,
                   TMR_SELECT = 0x80345410, TMR_INFO = 0x40e05411, TMR_PARAMS = 0x80505412,
                   TMR_STATUS = 0x40585414, TMR_START = 0x200054a0, TMR_STOP = 0x200054a1,
                   TMR_CONTINUE = 0x200054a2, TMR_PAUSE = 0x200054a3;
constexpr int EV_RESOLUTION = 0, EV_TICK = 1, EV_START = 2, EV_STOP = 3, EV_MSTART = 12, EV_MSTOP = 13,
              EV_MCONTINUE = 14, EV_MPAUSE = 15;

// Comes before timer_set, since parameters apply to the timer selected on this descriptor.
inline int timer_select_id(int fd, int cls, int sclass, int card, int dev, int sub)
{
    timer_select sel;
    memset(&sel, 0, sizeof(sel));
    sel.id = {cls, sclass, card, dev, sub};
    return ioctl(fd, TMR_SELECT, &sel);
}

inline int timer_set(int fd, u32 flags, u32 ticks, u32 filter, u32 queue = 0)
{
    timer_params p;
    // Clears the reserved bytes as well, so no stack contents reach the kernel.
    memset(&p, 0, sizeof(p));
    p.flags = flags;
    p.ticks = ticks;
    p.filter = filter;
    p.queue_size = queue;
    return ioctl(fd, TMR_PARAMS, &p);
}

}  // namespace sndtest
