// The sound nodes of the loopback test card from user space: the texts
// under /proc/asound, the control node (card information, element list,
// reads, writes, locks, events, user-defined elements), the PCM nodes with
// parameter refinement, a tone played and captured sample for sample in
// read/write and mmap access, non-blocking transfers, underruns and their
// recovery, pause, drain and drop, and hostile requests that must fail
// with their errors.  Run as /init; the exit status is the number of the
// first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
using u8 = unsigned char;
using s16 = short;

constexpr long NR_IOCTL = 4054;
constexpr int EPERM = 1, ENOENT = 2, EIO = 5, ENXIO = 6, EAGAIN = 11, ENOMEM = 12, EBUSY = 16, EINVAL = 22,
              ENOTTY = 25, EPIPE = 32, ENOSYS = 89, EBADFD = 81;
constexpr int O_NONBLOCK = 0x80;

const char* strstr(const char* h, const char* n)
{
    size_t len = strlen(n);
    for (; *h; h++)
        if (!memcmp(h, n, len))
            return h;
    return nullptr;
}

void strcpy(char* d, const char* s) { memcpy(d, s, strlen(s) + 1); }

int ioctl(int fd, unsigned cmd, const void* arg) { return sys(NR_IOCTL, fd, cmd, (long)arg); }
int ioctl_val(int fd, unsigned cmd, long arg) { return sys(NR_IOCTL, fd, cmd, arg); }
void msleep(int ms)
{
    struct {
        long s, ns;
    } ts = {ms / 1000, (ms % 1000) * 1000000L};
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
static_assert(sizeof(elem_id) == 64);

struct elem_list {
    u32 offset, space, used, count;
    elem_id* pids;
    u8 reserved[52];
};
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
                   CTL_ELEM_REMOVE = 0xC0405519, CTL_PCM_NEXT_DEVICE = 0x40045530, CTL_PCM_INFO = 0xC1205531;

// ---- PCM records ----

struct interval {
    u32 min, max, flags;
};
struct hw_params {
    u32 flags;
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
    u32 frames;
};

constexpr unsigned PCM_PVERSION = 0x40044100, PCM_INFO = 0x41204101, PCM_HW_REFINE = 0xC25C4110,
                   PCM_HW_PARAMS = 0xC25C4111, PCM_HW_FREE = 0x20004112, PCM_SW_PARAMS = 0xC0684113,
                   PCM_STATUS = 0x406C4120, PCM_SYNC_PTR = 0xC0844123, PCM_PREPARE = 0x20004140,
                   PCM_START = 0x20004142, PCM_DROP = 0x20004143, PCM_DRAIN = 0x20004144, PCM_PAUSE = 0x80044145,
                   PCM_REWIND = 0x80044146, PCM_RESUME = 0x20004147, PCM_WRITEI = 0x800C4150,
                   PCM_READI = 0x400C4151;
constexpr int ACCESS_MMAP_INTERLEAVED = 0, ACCESS_RW_INTERLEAVED = 3, FORMAT_S16_LE = 2;
constexpr int PARAM_ACCESS = 0, PARAM_FORMAT = 1, PARAM_SUBFORMAT = 2, PARAM_SAMPLE_BITS = 8, PARAM_CHANNELS = 10,
              PARAM_RATE = 11, PARAM_PERIOD_SIZE = 13, PARAM_BUFFER_SIZE = 17;
constexpr int STATE_SETUP = 1, STATE_PREPARED = 2, STATE_RUNNING = 3, STATE_XRUN = 4, STATE_PAUSED = 6;

void params_any(hw_params* p)
{
    memset(p, 0, sizeof(*p));
    for (int m = 0; m < 3; m++)
        p->masks[m][0] = p->masks[m][1] = ~0u;
    for (int i = 0; i < 12; i++) {
        p->intervals[i].min = 0;
        p->intervals[i].max = ~0u;
    }
    p->rmask = 0x000FFF07;
    p->info = ~0u;
}

void set_mask(hw_params* p, int var, int bit)
{
    for (int w = 0; w < 8; w++)
        p->masks[var][w] = 0;
    p->masks[var][bit / 32] = 1u << (bit % 32);
}

void set_int(hw_params* p, int var, u32 v)
{
    p->intervals[var - 8].min = p->intervals[var - 8].max = v;
    p->intervals[var - 8].flags = 0;
}

// Mono 16-bit at 48 kHz with the given period and buffer in frames.
int setup(int fd, int access, u32 period, u32 buffer)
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
    return ioctl(fd, PCM_PREPARE, nullptr);
}

int pcm_state(int fd)
{
    pcm_status st;
    int err = ioctl(fd, PCM_STATUS, &st);
    return err < 0 ? err : st.state;
}

s16 tone(int n) { return (s16)(1 + (n * 97) % 30000); }

constexpr int TONE = 4096;
s16 captured[16384];

// Reads frames until the tone shows up and has been read whole, then
// checks it sample for sample.  Returns 0 when it matches.
int capture_and_compare(int cap, int total)
{
    int got = 0;
    while (got < total) {
        int n = read(cap, captured + got, (total - got) * 2);
        if (n <= 0)
            return n ? n : -EIO;
        got += n / 2;
    }
    int start = 0;
    while (start < total && captured[start] == 0)
        start++;
    if (start + TONE > total)
        return -1000 - start;
    for (int k = 0; k < TONE; k++)
        if (captured[start + k] != tone(k))
            return -2000 - k;
    return 0;
}

// ---- Cases ----

int t_proc_texts()
{
    static char buf[4096];
    CHECK(slurp("/proc/asound/version", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "Advanced Drelm Sound Architecture Driver Version k"));
    CHECK(slurp("/proc/asound/cards", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, " 0 [Loopback       ]: Loopback - Drelm Loopback\n"));
    CHECK(strstr(buf, "                      Drelm Loopback test card\n"));
    CHECK(slurp("/proc/asound/devices", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "  0: [ 0]   : control\n"));
    CHECK(strstr(buf, " 16: [ 0- 0]: digital audio playback\n"));
    CHECK(strstr(buf, " 24: [ 0- 0]: digital audio capture\n"));
    CHECK(slurp("/proc/asound/pcm", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "00-00: Loopback PCM : Loopback PCM : playback 1 : capture 1\n"));
    CHECK(slurp("/proc/asound/Loopback/id", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "Loopback\n"));
    CHECK(slurp("/proc/asound/card0/pcm0p/sub0/hw_params", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "closed\n"));
    CHECK(slurp("/proc/asound/card0/pcm0c/info", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "stream: CAPTURE\n") && strstr(buf, "subdevices_avail: 1\n"));
    CHECK(slurp("/proc/asound/card0/pcm0p/sub0/prealloc", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "64\n"));
    return 0;
}

int t_control_elements()
{
    int fd = open("/dev/snd/controlC0", O_RDWR);
    CHECK(fd >= 0);
    int ver = 0;
    CHECK(ioctl(fd, CTL_PVERSION, &ver) == 0 && ver == 0x00020007);
    static u8 info[376];
    CHECK(ioctl(fd, CTL_CARD_INFO, info) == 0);
    CHECK(!strcmp((char*)info + 8, "Loopback") && !strcmp((char*)info + 40, "Drelm Loopback"));
    CHECK(!strcmp((char*)info + 168, "Loopback Mixer"));
    elem_id ids[4];
    elem_list list;
    memset(&list, 0, sizeof(list));
    list.space = 4;
    list.pids = ids;
    CHECK(ioctl(fd, CTL_ELEM_LIST, &list) == 0);
    CHECK(list.count == 3 && list.used == 3 && ids[0].numid == 1 && ids[2].numid == 3);
    CHECK(!strcmp(ids[1].name, "Master Playback Switch"));
    list.space = 16385;
    CHECK(ioctl(fd, CTL_ELEM_LIST, &list) == -ENOMEM);

    elem_value v;
    memset(&v, 0, sizeof(v));
    v.id.numid = 1;
    CHECK(ioctl(fd, CTL_ELEM_READ, &v) == 0 && v.value[0] == 80 && v.value[1] == 80);
    v.value[0] = 30;
    v.value[1] = 40;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    v.value[0] = 101;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == -EINVAL);
    memset(&v, 0, sizeof(v));
    strcpy(v.id.name, "Master Playback Volume");
    v.id.iface = 2;
    CHECK(ioctl(fd, CTL_ELEM_READ, &v) == 0 && v.value[0] == 30 && v.value[1] == 40 && v.id.numid == 1);

    elem_info ei;
    memset(&ei, 0, sizeof(ei));
    ei.id.numid = 3;
    ei.value.enumerated.item = 7;
    CHECK(ioctl(fd, CTL_ELEM_INFO, &ei) == 0);
    CHECK(ei.type == 3 && ei.value.enumerated.items == 3 && ei.value.enumerated.item == 2);
    CHECK(!strcmp(ei.value.enumerated.name, "Loop") && ei.owner == -1);
    ei.id.numid = 99;
    CHECK(ioctl(fd, CTL_ELEM_INFO, &ei) == -ENOENT);
    CHECK(ioctl(fd, 0xC0105599, &ei) == -ENOTTY);

    // A lock held by another file refuses its writes but not its reads.
    int fd2 = open("/dev/snd/controlC0", O_RDWR);
    CHECK(fd2 >= 0);
    elem_id id;
    memset(&id, 0, sizeof(id));
    id.numid = 2;
    CHECK(ioctl(fd2, CTL_ELEM_LOCK, &id) == 0);
    CHECK(ioctl(fd, CTL_ELEM_LOCK, &id) == -EBUSY);
    memset(&v, 0, sizeof(v));
    v.id.numid = 2;
    CHECK(ioctl(fd, CTL_ELEM_READ, &v) == 0 && v.value[0] == 1);
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == -EPERM);
    memset(&ei, 0, sizeof(ei));
    ei.id.numid = 2;
    CHECK(ioctl(fd, CTL_ELEM_INFO, &ei) == 0 && (ei.access & 0x200) && !(ei.access & 0x400) && ei.owner == getpid());
    close(fd2);
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    close(fd);
    return 0;
}

int t_control_events()
{
    int fd = open("/dev/snd/controlC0", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    ctl_event ev[2];
    CHECK(read(fd, ev, sizeof(ev)) == -EBADFD);
    int on = 1;
    CHECK(ioctl(fd, CTL_SUBSCRIBE, &on) == 0);
    CHECK(read(fd, ev, 71) == -EINVAL);
    CHECK(read(fd, ev, sizeof(ev)) == -EAGAIN);
    elem_value v;
    memset(&v, 0, sizeof(v));
    v.id.numid = 3;
    v.value[0] = 1;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    v.value[0] = 0;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    // Two changes of one element before the reader runs are one event.
    CHECK(read(fd, ev, sizeof(ev)) == 72);
    CHECK(ev[0].type == 0 && ev[0].mask == 1 && ev[0].id.numid == 3);

    // User-defined elements: an integer pair, one with too many values, one
    // enumerated whose second name is too long.
    elem_info ei;
    memset(&ei, 0, sizeof(ei));
    ei.id.iface = 2;
    strcpy(ei.id.name, "User Gain");
    ei.type = 2;
    ei.count = 2;
    ei.value.integer.max = 10;
    CHECK(ioctl(fd, CTL_ELEM_ADD, &ei) == 0);
    CHECK(ioctl(fd, CTL_ELEM_ADD, &ei) == -EBUSY);
    CHECK(read(fd, ev, sizeof(ev)) == 72 && ev[0].mask == 4 && ev[0].id.numid == 4);
    memset(&v, 0, sizeof(v));
    strcpy(v.id.name, "User Gain");
    v.id.iface = 2;
    v.value[1] = 7;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    CHECK(read(fd, ev, sizeof(ev)) == 72 && ev[0].mask == 1);
    CHECK(read(fd, ev, sizeof(ev)) == -EAGAIN);
    strcpy(ei.id.name, "Too Many");
    ei.count = 129;
    CHECK(ioctl(fd, CTL_ELEM_ADD, &ei) == -EINVAL);
    static char names[80] = "One";
    memset(names + 4, 'x', 64);
    strcpy(ei.id.name, "Bad Enum");
    ei.type = 3;
    ei.count = 1;
    ei.value.enumerated.items = 2;
    ei.value.enumerated.names_ptr = (unsigned long)names;
    ei.value.enumerated.names_length = sizeof(names);
    CHECK(ioctl(fd, CTL_ELEM_ADD, &ei) == -EINVAL);
    elem_id id;
    memset(&id, 0, sizeof(id));
    id.numid = 1;
    CHECK(ioctl(fd, CTL_ELEM_REMOVE, &id) == -EINVAL);
    id.numid = 4;
    CHECK(ioctl(fd, CTL_ELEM_REMOVE, &id) == 0);
    close(fd);
    return 0;
}

int t_pcm_info_and_refine()
{
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(ctl >= 0);
    int dev = -1;
    CHECK(ioctl(ctl, CTL_PCM_NEXT_DEVICE, &dev) == 0 && dev == 0);
    CHECK(ioctl(ctl, CTL_PCM_NEXT_DEVICE, &dev) == 0 && dev == -1);
    static u8 info[288];
    memset(info, 0, sizeof(info));
    ((int*)info)[2] = 1;
    CHECK(ioctl(ctl, CTL_PCM_INFO, info) == 0 && !strcmp((char*)info + 80, "Loopback PCM"));
    ((int*)info)[2] = 2;
    CHECK(ioctl(ctl, CTL_PCM_INFO, info) == -EINVAL);
    close(ctl);

    int fd = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(fd >= 0);
    int ver = 0;
    CHECK(ioctl(fd, PCM_PVERSION, &ver) == 0 && ver == 0x0002000B);
    CHECK(ioctl(fd, 0x40045500, &ver) == -ENOTTY);
    hw_params p;
    params_any(&p);
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == 0);
    CHECK(p.masks[PARAM_ACCESS][0] == 0x1b && p.masks[PARAM_FORMAT][0] == ((1u << 2) | (1u << 1) | (1u << 10)));
    CHECK(p.intervals[PARAM_CHANNELS - 8].min == 1 && p.intervals[PARAM_CHANNELS - 8].max == 2);
    CHECK(p.intervals[PARAM_RATE - 8].min == 8000 && p.intervals[PARAM_RATE - 8].max == 48000);
    CHECK(p.intervals[PARAM_SAMPLE_BITS - 8].min == 8 && p.intervals[PARAM_SAMPLE_BITS - 8].max == 32);
    CHECK(p.rmask == 0 && p.info == 0x80303);
    // Empty and contradictory records.
    params_any(&p);
    p.masks[PARAM_FORMAT][0] = p.masks[PARAM_FORMAT][1] = 0;
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == -EINVAL);
    params_any(&p);
    set_mask(&p, PARAM_FORMAT, 20);
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == -EINVAL);
    params_any(&p);
    p.intervals[PARAM_RATE - 8].min = 50000;
    p.intervals[PARAM_RATE - 8].max = 40000;
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == -EINVAL);
    params_any(&p);
    set_int(&p, PARAM_CHANNELS, 2);
    set_int(&p, PARAM_SAMPLE_BITS, 16);
    set_int(&p, 9, 48);
    CHECK(ioctl(fd, PCM_HW_PARAMS, &p) == -EINVAL);
    CHECK(pcm_state(fd) == 0);
    CHECK(ioctl(fd, PCM_PREPARE, nullptr) == -EBADFD);
    // A chosen configuration: the smallest of each and the largest buffer.
    params_any(&p);
    set_mask(&p, PARAM_FORMAT, FORMAT_S16_LE);
    set_int(&p, PARAM_CHANNELS, 2);
    CHECK(ioctl(fd, PCM_HW_PARAMS, &p) == 0);
    CHECK(p.intervals[PARAM_RATE - 8].min == 8000 && p.intervals[PARAM_PERIOD_SIZE - 8].min == 64);
    CHECK(p.intervals[PARAM_BUFFER_SIZE - 8].min == 2048 && p.masks[PARAM_ACCESS][0] == 1);
    CHECK(pcm_state(fd) == STATE_SETUP);
    static char buf[512];
    CHECK(slurp("/proc/asound/card0/pcm0p/sub0/hw_params", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "access: MMAP_INTERLEAVED\nformat: S16_LE\nsubformat: STD\nchannels: 2\n"));
    CHECK(strstr(buf, "rate: 8000 (8000/1)\nperiod_size: 64\nbuffer_size: 2048\n"));
    sw_params sw;
    memset(&sw, 0, sizeof(sw));
    sw.avail_min = 0;
    CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == -EINVAL);
    CHECK(ioctl(fd, PCM_HW_FREE, nullptr) == 0 && pcm_state(fd) == 0);
    close(fd);
    return 0;
}

int t_tone_rw()
{
    int cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    int play = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(cap >= 0 && play >= 0);
    CHECK(setup(cap, ACCESS_RW_INTERLEAVED, 1024, 16384) == 0);
    CHECK(setup(play, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    CHECK(ioctl(cap, PCM_START, nullptr) == 0 && pcm_state(cap) == STATE_RUNNING);
    static s16 out[TONE];
    for (int k = 0; k < TONE; k++)
        out[k] = tone(k);
    CHECK(write(play, out, 6 * 2 + 1) == -EINVAL);
    CHECK(write(play, out, sizeof(out)) == (int)sizeof(out));
    CHECK(pcm_state(play) == STATE_RUNNING);
    CHECK(ioctl(play, PCM_DRAIN, nullptr) == 0 && pcm_state(play) == STATE_SETUP);
    CHECK(capture_and_compare(cap, 8192) == 0);
    CHECK(ioctl(cap, PCM_DROP, nullptr) == 0 && pcm_state(cap) == STATE_SETUP);
    close(play);
    close(cap);
    return 0;
}

int t_tone_mmap()
{
    int cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    int play = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(cap >= 0 && play >= 0);
    CHECK(setup(cap, ACCESS_RW_INTERLEAVED, 1024, 16384) == 0);
    CHECK(setup(play, ACCESS_MMAP_INTERLEAVED, 1024, 4096) == 0);
    CHECK(mmap_failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, play, 0x80000000u >> 12)));
    CHECK(mmap_failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, play, 0x81000000u >> 12)));
    CHECK(mmap_failed(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, play, 1)));
    s16* area = (s16*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, play, 0);
    CHECK(!mmap_failed(area));
    for (int k = 0; k < TONE; k++)
        area[k] = tone(k);
    // The buffer is mapped: its setup cannot change.
    hw_params p;
    params_any(&p);
    CHECK(ioctl(play, PCM_HW_PARAMS, &p) == -EBADFD);
    sync_ptr sp;
    memset(&sp, 0, sizeof(sp));
    sp.c.c.appl_ptr = TONE;
    sp.c.c.avail_min = 1024;
    CHECK(ioctl(play, PCM_SYNC_PTR, &sp) == 0 && sp.s.s.state == STATE_PREPARED);
    CHECK(ioctl(cap, PCM_START, nullptr) == 0);
    CHECK(ioctl(play, PCM_START, nullptr) == 0);
    CHECK(ioctl(play, PCM_DRAIN, nullptr) == 0);
    CHECK(capture_and_compare(cap, 8192) == 0);
    munmap(area, 8192);
    close(play);
    close(cap);
    return 0;
}

// A blocking open of a busy substream waits for the holder's close.
int t_open_waits_for_holder()
{
    int play = open("/dev/snd/pcmC0D0p", O_RDWR | O_NONBLOCK);
    CHECK(play >= 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The inherited descriptor would keep the substream open.
        close(play);
        int fd = open("/dev/snd/pcmC0D0p", O_RDWR);
        exit_(fd >= 0 ? 0 : 1);
    }
    CHECK(pid > 0);
    msleep(100);
    int status = -1;
    // The waiter is still blocked while the holder keeps the substream.
    CHECK(wait4(pid, &status, 1 /* WNOHANG */, nullptr) == 0);
    close(play);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

int t_xrun_pause_nonblock()
{
    int play = open("/dev/snd/pcmC0D0p", O_RDWR | O_NONBLOCK);
    CHECK(play >= 0);
    CHECK(open("/dev/snd/pcmC0D0p", O_RDWR | O_NONBLOCK) == -EBUSY);
    CHECK(setup(play, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    static s16 out[4096];
    // Nothing queued: a start is refused.
    CHECK(ioctl(play, PCM_START, nullptr) == -EPIPE);
    // Started by hand: a stream that starts itself could free a period
    // before the second write, however quick.
    sw_params sw;
    memset(&sw, 0, sizeof(sw));
    sw.period_step = 1;
    sw.avail_min = 1024;
    sw.start_threshold = 0x7fffffff;
    sw.stop_threshold = 4096;
    CHECK(ioctl(play, PCM_SW_PARAMS, &sw) == 0);
    CHECK(write(play, out, sizeof(out)) == (int)sizeof(out));
    CHECK(write(play, out, 2) == -EAGAIN);
    CHECK(ioctl(play, PCM_START, nullptr) == 0);
    CHECK(ioctl(play, PCM_PAUSE, (const void*)1) == 0 && pcm_state(play) == STATE_PAUSED);
    u32 frames = 100;
    CHECK(ioctl(play, PCM_REWIND, &frames) == -EBADFD);
    CHECK(ioctl(play, PCM_PAUSE, (const void*)0) == 0 && pcm_state(play) == STATE_RUNNING);
    CHECK(ioctl(play, PCM_RESUME, nullptr) == -ENOSYS);
    // A late writer meets an underrun; prepare recovers.
    msleep(200);
    CHECK(pcm_state(play) == STATE_XRUN);
    CHECK(write(play, out, 2048) == -EPIPE);
    CHECK(ioctl(play, PCM_PREPARE, nullptr) == 0 && pcm_state(play) == STATE_PREPARED);
    CHECK(write(play, out, 2048) == 2048);
    CHECK(ioctl(play, PCM_DROP, nullptr) == 0 && pcm_state(play) == STATE_SETUP);
    close(play);

    int cap = open("/dev/snd/pcmC0D0c", O_RDWR | O_NONBLOCK);
    CHECK(cap >= 0);
    CHECK(setup(cap, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    CHECK(ioctl(cap, PCM_START, nullptr) == 0);
    static s16 in[64];
    CHECK(read(cap, in, sizeof(in)) == -EAGAIN);
    // A late reader meets an overrun.
    msleep(200);
    CHECK(pcm_state(cap) == STATE_XRUN);
    CHECK(read(cap, in, sizeof(in)) == -EPIPE);
    xferi x = {0, in, 8};
    CHECK(ioctl(play, PCM_WRITEI, &x) < 0);
    CHECK(ioctl(cap, PCM_WRITEI, &x) == -ENOTTY);
    CHECK(ioctl(cap, PCM_PREPARE, nullptr) == 0);
    // A read on a prepared capture stream starts it; nothing is there yet.
    CHECK(ioctl(cap, PCM_READI, &x) == -EAGAIN && pcm_state(cap) == STATE_RUNNING);
    msleep(50);
    CHECK(ioctl(cap, PCM_READI, &x) == 0 && x.result == 8);
    close(cap);
    return 0;
}

constexpr test_case cases[] = {
    {"proc texts", t_proc_texts},
    {"control elements", t_control_elements},
    {"control events and user elements", t_control_events},
    {"pcm information and refinement", t_pcm_info_and_refine},
    {"tone through read and write", t_tone_rw},
    {"tone through the mapped buffer", t_tone_mmap},
    {"xrun, pause and non-blocking transfers", t_xrun_pause_nonblock},
    {"blocking open waits for the holder", t_open_waits_for_holder},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0)
        return 100;
    return run_cases("sound", cases);
}
