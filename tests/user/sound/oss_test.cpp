// The OSS nodes of the loopback test card from user space: the OSS device
// list and status text, the mixer node (channel masks, volumes scaled onto
// the card's elements, record sources, rebinding through "oss_mixer"), the
// dsp node (parameters mapped onto the PCM, a tone played and captured
// sample for sample, space and pointer requests, triggers, application
// setups), and hostile requests that must fail with their errors.  Run as /init;
// the exit status is the number of the first failed case.
#include "pcm_user.h"

namespace {

using namespace sndtest;

// ---- Control elements (for checking what the mixer wrote) ----

int elem_read(int ctl, const char* name, long* v0, long* v1 = nullptr)
{
    elem_value v;
    memset(&v, 0, sizeof(v));
    v.id.iface = 2;
    strcpy(v.id.name, name);
    int err = ioctl(ctl, CTL_ELEM_READ, &v);
    *v0 = v.value[0];
    if (v1)
        *v1 = v.value[1];
    return err;
}

// ---- OSS mixer requests ----

constexpr unsigned MIXER_INFO = 0x405C4D65, OLD_MIXER_INFO = 0x40304D65, WRITE_RECSRC = 0xC0044DFF,
                   OSS_GETVERSION = 0x40044D76, READ_RECSRC = 0x40044DFF, READ_DEVMASK = 0x40044DFE,
                   READ_RECMASK = 0x40044DFD, READ_CAPS = 0x40044DFC, READ_STEREODEVS = 0x40044DFB,
                   EMUL_VERSION = 0x40044DF9;
constexpr unsigned mixer_read(int ch) { return 0x40044D00 | ch; }
constexpr unsigned mixer_write(int ch) { return 0xC0044D00 | ch; }
constexpr int CH_VOLUME = 0, CH_BASS = 1, CH_LINE = 6, CH_MIC = 7;

struct mixer_info {
    char id[16];
    char name[32];
    int modify_counter;
    int fillers[10];
};
static_assert(sizeof(mixer_info) == 92);

int rd(int fd, unsigned cmd)
{
    int v = -1;
    int err = ioctl(fd, cmd, &v);
    return err < 0 ? err : v;
}

int wr(int fd, int ch, int v)
{
    int err = ioctl(fd, mixer_write(ch), &v);
    return err < 0 ? err : v;
}

int t_oss_texts()
{
    static char buf[4096];
    CHECK(slurp("/proc/asound/oss/devices", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "  0: [0- 0]: mixer\n"));
    CHECK(slurp("/proc/asound/oss/sndstat", buf, sizeof(buf)) > 0);
    CHECK(!memcmp(buf, "Sound Driver:3.8.1a-980706 (ADSA emulation code)\nKernel: ", 57));
    CHECK(strstr(buf, "\nConfig options: 0\n\nInstalled drivers: \nType 10: ADSA emulation\n"));
    CHECK(strstr(buf, "\nCard config: \nDrelm Loopback test card\n"));
    CHECK(strstr(buf, "\nSynth devices: NOT ENABLED IN CONFIG\n"));
    CHECK(strstr(buf, "\nMidi devices: NOT ENABLED IN CONFIG\n"));
    CHECK(strstr(buf, "\nMixers:\n0: Loopback Mixer\n"));
    return 0;
}

int t_mixer_masks_and_info()
{
    int fd = open("/dev/mixer", O_RDWR);
    CHECK(fd >= 0);
    CHECK(rd(fd, OSS_GETVERSION) == 0x00030810);
    CHECK(rd(fd, EMUL_VERSION) == 1);
    // Master (stereo) is channel 0; Line and Mic are items of "Capture Source".
    CHECK(rd(fd, READ_DEVMASK) == ((1 << CH_VOLUME) | (1 << CH_LINE) | (1 << CH_MIC)));
    CHECK(rd(fd, READ_STEREODEVS) == 1);
    CHECK(rd(fd, READ_RECMASK) == ((1 << CH_LINE) | (1 << CH_MIC)));
    CHECK(rd(fd, READ_CAPS) == 1);
    mixer_info mi;
    memset(&mi, 0xff, sizeof(mi));
    CHECK(ioctl(fd, MIXER_INFO, &mi) == 0);
    CHECK(!strcmp(mi.id, "Loopback") && !strcmp(mi.name, "Loopback Mixer"));
    CHECK(mi.fillers[0] == 0 && mi.fillers[9] == 0);
    int before = mi.modify_counter;
    CHECK(wr(fd, CH_VOLUME, 0x1e1e) == 0x1e1e);
    CHECK(ioctl(fd, MIXER_INFO, &mi) == 0 && mi.modify_counter > before);
    char old[48];
    CHECK(ioctl(fd, OLD_MIXER_INFO, old) == 0 && !strcmp(old + 16, "Loopback Mixer"));

    // Hostile requests.
    CHECK(rd(fd, mixer_read(31)) == -EIO);
    CHECK(wr(fd, 31, 0x3232) == -EIO);
    CHECK(rd(fd, 0x40044DF0) == -EIO);  // channel 240
    CHECK(ioctl(fd, 0x20004D00, nullptr) == -ENXIO);
    CHECK(ioctl(fd, READ_DEVMASK, (void*)16) == -EFAULT);
    CHECK(ioctl(fd, mixer_write(0), (void*)16) == -EFAULT);
    CHECK(ioctl(fd, MIXER_INFO, (void*)16) == -EFAULT);
    close(fd);
    return 0;
}

int t_mixer_volumes()
{
    int fd = open("/dev/mixer", O_RDWR);
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(fd >= 0 && ctl >= 0);
    long l, r;
    // Left in the low byte, right in the next; values above 100 are capped.
    CHECK(wr(fd, CH_VOLUME, 0x3c28) == 0x3c28);
    CHECK(elem_read(ctl, "Master Playback Volume", &l, &r) == 0 && l == 40 && r == 60);
    CHECK(rd(fd, mixer_read(CH_VOLUME)) == 0x3c28);
    CHECK(wr(fd, CH_VOLUME, 0x7878) == 0x6464);
    CHECK(elem_read(ctl, "Master Playback Volume", &l, &r) == 0 && l == 100 && r == 100);
    // Zero turns the switch off and reads back as silence; non-zero turns it on.
    CHECK(wr(fd, CH_VOLUME, 0) == 0);
    CHECK(elem_read(ctl, "Master Playback Switch", &l) == 0 && l == 0);
    CHECK(rd(fd, mixer_read(CH_VOLUME)) == 0);
    CHECK(wr(fd, CH_VOLUME, 0x5050) == 0x5050);
    CHECK(elem_read(ctl, "Master Playback Switch", &l) == 0 && l == 1);
    // A change made through the controls shows in the mixer.
    elem_value v;
    memset(&v, 0, sizeof(v));
    v.id.iface = 2;
    strcpy(v.id.name, "Master Playback Volume");
    v.value[0] = 10;
    v.value[1] = 90;
    CHECK(ioctl(ctl, CTL_ELEM_WRITE, &v) == 0);
    CHECK(rd(fd, mixer_read(CH_VOLUME)) == 0x5a0a);
    // An unbound channel keeps what was written, mono.
    CHECK(wr(fd, CH_BASS, 0x1234) == 0x3434);
    CHECK(rd(fd, mixer_read(CH_BASS)) == 0x3434);
    close(ctl);
    close(fd);
    return 0;
}

int t_mixer_record_source()
{
    int fd = open("/dev/mixer", O_RDWR);
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(fd >= 0 && ctl >= 0);
    long item;
    int m = 1 << CH_LINE;
    CHECK(ioctl(fd, WRITE_RECSRC, &m) == 0 && m == 1 << CH_LINE);
    CHECK(elem_read(ctl, "Capture Source", &item) == 0 && (item & 0xffffffff) == 0);
    CHECK(rd(fd, READ_RECSRC) == 1 << CH_LINE);
    // Asking for both keeps the one not already selected.
    m = (1 << CH_LINE) | (1 << CH_MIC);
    CHECK(ioctl(fd, WRITE_RECSRC, &m) == 0 && m == 1 << CH_MIC);
    CHECK(elem_read(ctl, "Capture Source", &item) == 0 && (item & 0xffffffff) == 1);
    // A channel that is no source changes nothing.
    m = 1 << CH_VOLUME;
    CHECK(ioctl(fd, WRITE_RECSRC, &m) == 0 && m == 1 << CH_MIC);
    close(ctl);
    close(fd);
    return 0;
}

int t_mixer_rebinding()
{
    static char buf[2048];
    CHECK(slurp("/proc/asound/card0/oss_mixer", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "VOLUME \"Master\" 0\n") && strstr(buf, "BASS \"\" 0\n") &&
          strstr(buf, "MIC \"Mic\" 0\n") && strstr(buf, "MONITOR \"\" 0\n"));
    // A stereo element of range 0-31 bound to channel 0 through the file.
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(ctl >= 0);
    elem_info ei;
    memset(&ei, 0, sizeof(ei));
    ei.id.iface = 2;
    strcpy(ei.id.name, "Front Playback Volume");
    ei.type = 2;
    ei.count = 2;
    ei.value.integer.max = 31;
    CHECK(ioctl(ctl, CTL_ELEM_ADD, &ei) == 0);
    CHECK(write_text("/proc/asound/card0/oss_mixer",
                     "VOLUME Front 0\nNOSUCH Master 0\nLINE Line 16384\nMIC \"\" 0\n") > 0);
    CHECK(slurp("/proc/asound/card0/oss_mixer", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "VOLUME \"Front\" 0\n") && strstr(buf, "MIC \"\" 0\n") && strstr(buf, "LINE \"Line\" 0\n"));
    int fd = open("/dev/mixer", O_RDWR);
    CHECK(fd >= 0);
    CHECK(rd(fd, READ_DEVMASK) == ((1 << CH_VOLUME) | (1 << CH_LINE)));
    // 50 is 16 of 31, and 16 reads back as the 50 that was written.
    CHECK(wr(fd, CH_VOLUME, 0x3232) == 0x3232);
    long l, r;
    CHECK(elem_read(ctl, "Front Playback Volume", &l, &r) == 0 && l == 16 && r == 16);
    CHECK(rd(fd, mixer_read(CH_VOLUME)) == 0x3232);
    CHECK(wr(fd, CH_VOLUME, 0x0064) == 0x0064);
    CHECK(elem_read(ctl, "Front Playback Volume", &l, &r) == 0 && l == 31 && r == 0);
    // The unbound Mic is no source any more.
    int m = 1 << CH_LINE;
    CHECK(ioctl(fd, WRITE_RECSRC, &m) == 0 && m == 1 << CH_LINE);
    m = 1 << CH_MIC;
    CHECK(ioctl(fd, WRITE_RECSRC, &m) == 0);
    long item;
    CHECK(elem_read(ctl, "Capture Source", &item) == 0 && (item & 0xffffffff) == 0);
    m = 1 << CH_MIC;
    // An empty write ends at once.
    CHECK(write_text("/proc/asound/card0/oss_mixer", "") == 0);
    CHECK(write_text("/proc/asound/card0/oss_mixer", "VOLUME \"Master\" 0\nMIC Mic 0\n") > 0);
    CHECK(slurp("/proc/asound/card0/oss_mixer", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "VOLUME \"Master\" 0\n") && strstr(buf, "MIC \"Mic\" 0\n"));
    CHECK(ioctl(fd, WRITE_RECSRC, &m) == 0 && m == 1 << CH_MIC);
    close(fd);
    close(ctl);
    return 0;
}


// ---- OSS digital audio ----

constexpr unsigned DSP_RESET = 0x20005000, DSP_SYNC = 0x20005001, DSP_SPEED = 0xC0045002, DSP_STEREO = 0xC0045003,
                   DSP_GETBLKSIZE = 0xC0045004, DSP_SETFMT = 0xC0045005, DSP_CHANNELS = 0xC0045006,
                   DSP_WRITE_FILTER = 0xC0045007, DSP_SUBDIVIDE = 0xC0045009, DSP_SETFRAGMENT = 0xC004500A,
                   DSP_GETFMTS = 0x4004500B, DSP_GETOSPACE = 0x4010500C, DSP_GETISPACE = 0x4010500D,
                   DSP_GETCAPS = 0x4004500F, DSP_GETTRIGGER = 0x40045010, DSP_SETTRIGGER = 0x80045010,
                   DSP_GETIPTR = 0x400C5011, DSP_GETOPTR = 0x400C5012, DSP_SETDUPLEX = 0x20005016,
                   DSP_GETODELAY = 0x40045017, READ_RATE = 0x40045002, READ_BITS = 0x40045005,
                   READ_CHANNELS = 0x40045006;
constexpr int AFMT_MU_LAW = 0x1, AFMT_U8 = 0x8, AFMT_S16_LE = 0x10;

struct buf_info {
    int fragments, fragstotal, fragsize, bytes;
};
struct count_info {
    int bytes, blocks, ptr;
};

int set(int fd, unsigned cmd, int v)
{
    int err = ioctl(fd, cmd, &v);
    return err < 0 ? err : v;
}

// A request whose value is not written back.
int req(int fd, unsigned cmd, int v) { return ioctl(fd, cmd, &v); }

int dsp_open(int flags, int fmt, int channels, int rate, int frag)
{
    int fd = open("/dev/dsp", flags);
    if (fd < 0)
        return fd;
    if (set(fd, DSP_SETFMT, fmt) != fmt || set(fd, DSP_CHANNELS, channels) != channels ||
        set(fd, DSP_SPEED, rate) != rate || (frag && ioctl(fd, DSP_SETFRAGMENT, &frag) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}


int t_dsp_defaults_and_mapping()
{
    static char buf[4096];
    CHECK(slurp("/proc/asound/oss/devices", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "  3: [0- 0]: digital audio\n") && strstr(buf, "  4: [0- 0]: digital audio\n"));
    CHECK(slurp("/proc/asound/oss/sndstat", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "\nAudio devices:\n0: Loopback PCM (DUPLEX)\n"));
    // dsp starts as 8-bit mono at 8 kHz, audio as mu-law.
    int fd = open("/dev/dsp", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(rd(fd, READ_BITS) == AFMT_U8 && rd(fd, READ_RATE) == 8000 && rd(fd, READ_CHANNELS) == 1);
    CHECK(rd(fd, DSP_GETCAPS) == 0x3201);
    CHECK(rd(fd, DSP_GETFMTS) == 0x5B1F9);
    CHECK(rd(fd, DSP_GETTRIGGER) == 2);
    // 44.1 kHz stereo 16-bit on a 64 KB buffer: 16 fragments of 4 KB.
    CHECK(set(fd, DSP_SETFMT, AFMT_S16_LE) == AFMT_S16_LE);
    CHECK(set(fd, DSP_STEREO, 1) == 1);
    CHECK(set(fd, DSP_SPEED, 44100) == 44100);
    CHECK(set(fd, DSP_GETBLKSIZE, 0) == 4096);
    buf_info bi;
    CHECK(ioctl(fd, DSP_GETOSPACE, &bi) == 0);
    CHECK(bi.fragsize == 4096 && bi.fragstotal == 16 && bi.fragments == 16 && bi.bytes == 65536);
    CHECK(slurp("/proc/asound/card0/pcm0p/sub0/hw_params", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "format: S16_LE\n") && strstr(buf, "channels: 2\n") && strstr(buf, "rate: 44100 (44100/1)\n"));
    CHECK(strstr(buf, "OSS format: S16_LE\n") && strstr(buf, "OSS period bytes: 4096\n"));
    // Rates the card lacks: an exact multiple, else the nearest.
    CHECK(set(fd, DSP_SPEED, 24000) == 24000 && rd(fd, READ_RATE) == 24000);
    CHECK(set(fd, DSP_SPEED, 12000) == 12000);
    CHECK(slurp("/proc/asound/card0/pcm0p/sub0/hw_params", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "rate: 48000 (48000/1)\n"));
    // Out-of-range values are clamped or refused.
    CHECK(set(fd, DSP_SPEED, 0) == 1000);
    CHECK(set(fd, DSP_SPEED, -5) == 1000);
    CHECK(set(fd, DSP_SPEED, 0x7fffffff) == 192000);
    CHECK(set(fd, DSP_CHANNELS, 129) == -EINVAL);
    CHECK(set(fd, DSP_CHANNELS, 0) == 1);
    CHECK(set(fd, DSP_SETFMT, 0x40000000) == AFMT_U8);
    CHECK(set(fd, DSP_SETFMT, 0) == AFMT_U8);
    CHECK(set(fd, DSP_SUBDIVIDE, 3) == -EINVAL);
    CHECK(set(fd, DSP_SUBDIVIDE, 0) == 1);
    int frag = 0x7fff7fff;
    CHECK(ioctl(fd, DSP_SETFRAGMENT, &frag) == 0);
    frag = 0x0004000a;
    CHECK(ioctl(fd, DSP_SETFRAGMENT, &frag) == -EINVAL);
    CHECK(set(fd, DSP_SUBDIVIDE, 2) == -EINVAL);
    CHECK(set(fd, DSP_GETBLKSIZE, 0) > 0);
    CHECK(set(fd, DSP_WRITE_FILTER, 0) == -EIO);
    CHECK(ioctl(fd, DSP_SETDUPLEX, nullptr) == -EIO);
    CHECK(ioctl(fd, DSP_GETISPACE, &bi) == -EINVAL);
    CHECK(ioctl(fd, 0xC0085002, &bi) == -EINVAL);  // SPEED with a wrong size
    CHECK(ioctl(fd, 0x40045013, &bi) == -EINVAL);  // mapping requests are not offered
    CHECK(ioctl(fd, 0x40045A00, &bi) == -EINVAL);
    CHECK(ioctl(fd, DSP_SPEED, (void*)16) == -EFAULT);
    CHECK(ioctl(fd, DSP_GETOSPACE, nullptr) == -EFAULT);
    CHECK(ioctl(fd, DSP_GETOPTR, (void*)16) == -EFAULT);
    // Mixer requests reach the card's mixer.
    CHECK(rd(fd, READ_DEVMASK) > 0);
    close(fd);
    fd = open("/dev/audio", O_WRONLY);
    CHECK(fd >= 0 && rd(fd, READ_BITS) == AFMT_MU_LAW);
    close(fd);
    // A tiny fragment request meets the card's smallest period.
    fd = dsp_open(O_WRONLY, AFMT_S16_LE, 1, 48000, 0x00020000);
    CHECK(fd >= 0);
    CHECK(set(fd, DSP_GETBLKSIZE, 0) == 256);
    close(fd);
    return 0;
}

int t_dsp_tone()
{
    int cap = dsp_open(O_RDONLY, AFMT_S16_LE, 1, 48000, 0x0010000b);
    int play = dsp_open(O_WRONLY, AFMT_S16_LE, 1, 48000, 0x0004000a);
    CHECK(cap >= 0 && play >= 0);
    CHECK(set(cap, DSP_GETBLKSIZE, 0) == 2048);
    CHECK(set(play, DSP_GETBLKSIZE, 0) == 1024);
    // Hold capture, then start it before the tone is played.
    CHECK(req(cap, DSP_SETTRIGGER, 0) == 0 && rd(cap, DSP_GETTRIGGER) == 0);
    CHECK(req(cap, DSP_SETTRIGGER, 1) == 0 && rd(cap, DSP_GETTRIGGER) == 1);
    static s16 out[TONE];
    for (int k = 0; k < TONE; k++)
        out[k] = tone(k);
    // A partial fragment first, then the rest; SYNC pushes out the tail.
    CHECK(write(play, out, 300) == 300);
    CHECK(write(play, (char*)out + 300, sizeof(out) - 300) == (int)sizeof(out) - 300);
    count_info ci;
    CHECK(ioctl(play, DSP_GETOPTR, &ci) == 0 && ci.bytes >= 0);
    CHECK(rd(play, DSP_GETODELAY) >= 0);
    CHECK(ioctl(play, DSP_SYNC, nullptr) == 0);
    CHECK(capture_and_compare(cap, 8192) == 0);
    CHECK(ioctl(cap, DSP_GETIPTR, &ci) == 0 && ci.bytes >= 16384);
    buf_info bi;
    CHECK(ioctl(cap, DSP_GETISPACE, &bi) == 0 && bi.fragsize == 2048 && bi.bytes >= 0);
    CHECK(ioctl(cap, DSP_RESET, nullptr) == 0);
    close(play);
    close(cap);
    return 0;
}

// Native capture at 48 kHz mono 16-bit, started; its descriptor.
int native_capture()
{
    int cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    if (cap < 0)
        return cap;
    struct {
        u32 flags;
        u32 masks[3][8];
        u32 mres[5][8];
        struct {
            u32 min, max, flags;
        } iv[12], ires[9];
        u32 rmask, cmask, info, msbits, rate_num, rate_den, fifo_size;
        u8 reserved[64];
    } hp;
    static_assert(sizeof(hp) == 604);
    memset(&hp, 0, sizeof(hp));
    for (auto& m : hp.masks)
        memset(m, 0xff, sizeof(m));
    for (auto& i : hp.iv)
        i.max = ~0u;
    hp.masks[0][0] = 1u << 3;                       // RW interleaved
    hp.masks[1][0] = 1u << 2;                       // S16_LE
    hp.iv[10 - 8].min = hp.iv[10 - 8].max = 1;      // channels
    hp.iv[11 - 8].min = hp.iv[11 - 8].max = 48000;  // rate
    hp.iv[13 - 8].min = hp.iv[13 - 8].max = 1024;   // period size
    hp.iv[17 - 8].min = hp.iv[17 - 8].max = 16384;  // buffer size
    hp.rmask = ~0u;
    if (ioctl(cap, 0xC25C4111, &hp) != 0 || ioctl(cap, 0x20004140, nullptr) != 0 ||
        ioctl(cap, 0x20004142, nullptr) != 0) {
        close(cap);
        return -1;
    }
    return cap;
}

int t_dsp_to_native_capture()
{
    // The same tone through /dev/dsp comes back on the native capture node.
    int cap = native_capture();
    CHECK(cap >= 0);
    int play = dsp_open(O_WRONLY, AFMT_S16_LE, 1, 48000, 0);
    CHECK(play >= 0);
    static s16 out[TONE];
    for (int k = 0; k < TONE; k++)
        out[k] = tone(k);
    CHECK(write(play, out, sizeof(out)) == (int)sizeof(out));
    close(play);  // release syncs: the tail is played out
    CHECK(capture_and_compare(cap, 8192) == 0);
    close(cap);
    return 0;
}

int t_dsp_mapped()
{
    // Playback through the mapped buffer, captured by read on the same file.
    int fd = dsp_open(O_RDWR, AFMT_S16_LE, 1, 48000, 0x0004000c);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, DSP_SETDUPLEX, nullptr) == 0);
    buf_info bi;
    CHECK(ioctl(fd, DSP_GETOSPACE, &bi) == 0 && bi.fragsize == 4096 && bi.fragstotal == 4);
    CHECK(req(fd, DSP_SETTRIGGER, 0) == 0 && rd(fd, DSP_GETTRIGGER) == 0);
    CHECK(mmap_failed(mmap(nullptr, 16384, PROT_WRITE, MAP_SHARED, fd, 1)));
    s16* buf = (s16*)mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(!mmap_failed(buf));
    CHECK(write(fd, buf, 2) == -ENXIO);
    for (int k = 0; k < 8192; k++)
        buf[k] = k < TONE ? tone(k) : 0;
    CHECK(req(fd, DSP_SETTRIGGER, 1) == 0 && rd(fd, DSP_GETTRIGGER) == 1);
    CHECK(req(fd, DSP_SETTRIGGER, 3) == 0 && rd(fd, DSP_GETTRIGGER) == 3);
    CHECK(capture_and_compare(fd, 8192) == 0);
    count_info ci;
    CHECK(ioctl(fd, DSP_GETOPTR, &ci) == 0 && ci.blocks > 0 && ci.ptr >= 0 && ci.ptr < 16384);
    CHECK(req(fd, DSP_SETTRIGGER, 0) == 0);
    munmap(buf, 16384);
    close(fd);
    return 0;
}

// A setup that fails takes the PCM buffer away; for the OSS emulation it may
// do so while the buffer is mapped (here by a native file sharing the
// substream).  A page of the mapping touched afterwards is a bus error for
// the program, not a fault of the kernel's.
int t_dsp_mapping_after_failed_setup()
{
    pid_t kid = fork();
    if (kid == 0) {
        int fd = dsp_open(O_RDWR, AFMT_S16_LE, 1, 48000, 0x0004000c);
        u8* buf = (u8*)mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (fd < 0 || mmap_failed(buf))
            exit_(1);
        buf[0] = 1;
        int pcm = open("/dev/snd/pcmC0D0p", O_RDWR | 0x8 /* O_APPEND */ | O_NONBLOCK);
        hw_params p;
        params_any(&p);
        set_int(&p, PARAM_CHANNELS, 7);
        if (pcm < 0 || ioctl(pcm, PCM_HW_PARAMS, &p) != -EINVAL || pcm_state(pcm) != 0)
            exit_(2);
        buf[8192] = 1;
        exit_(3);
    }
    int st = 0;
    CHECK(waitpid(kid, &st, 0) == kid);
    CHECK(wifsignaled(st) && wtermsig(st) == SIGBUS);
    int fd = open("/dev/dsp", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    close(fd);
    return 0;
}

int t_dsp_setups()
{
    static char buf[1024];
    const char* path = "/proc/asound/card0/pcm0p/oss";
    CHECK(write_text(path, "player 4 3000 block\n") > 0);
    CHECK(slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "player 4 2048 block\n"));
    CHECK(write_text(path, "player 2 0 direct\n") > 0);
    CHECK(slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "player 2 0 direct block\n"));
    CHECK(write_text(path, "clear\n") > 0);
    CHECK(slurp(path, buf, sizeof(buf)) == 0);
    // A disabled direction cannot be opened by that program.
    char comm[16];
    CHECK(slurp("/proc/self/comm", comm, sizeof(comm)) > 0);
    comm[strlen(comm) - 1] = 0;
    static char line[64];
    memcpy(line, comm, strlen(comm));
    strcpy(line + strlen(comm), " 0 0 disable\n");
    CHECK(write_text(path, line) > 0);
    CHECK(open("/dev/dsp", O_WRONLY) == -EINVAL);
    int fd = open("/dev/dsp", O_RDONLY);
    CHECK(fd >= 0);
    close(fd);
    CHECK(write_text(path, "erase\n") > 0);
    // Without its capture direction a read-write open plays only.
    CHECK(write_text("/proc/asound/card0/pcm0c/oss", line) > 0);
    fd = open("/dev/dsp", O_RDWR);
    CHECK(fd >= 0);
    CHECK(read(fd, line, 4) == -ENXIO);
    CHECK(ioctl(fd, DSP_SETDUPLEX, nullptr) == -EIO);
    close(fd);
    CHECK(write_text("/proc/asound/card0/pcm0c/oss", "clear\n") > 0);
    fd = open("/dev/dsp", O_WRONLY);
    CHECK(fd >= 0);
    // The one playback substream is taken: a second opener is told at once.
    CHECK(open("/dev/dsp", O_WRONLY) == -16);
    close(fd);
    return 0;
}

constexpr test_case cases[] = {
    {"oss texts", t_oss_texts},
    {"mixer masks, information and bad requests", t_mixer_masks_and_info},
    {"mixer volumes", t_mixer_volumes},
    {"mixer record source", t_mixer_record_source},
    {"mixer rebinding through oss_mixer", t_mixer_rebinding},
    {"dsp defaults, parameter mapping and bad requests", t_dsp_defaults_and_mapping},
    {"dsp tone through read and write", t_dsp_tone},
    {"dsp tone to the native capture node", t_dsp_to_native_capture},
    {"dsp tone through the mapped buffer", t_dsp_mapped},
    {"dsp mapping after a failed setup", t_dsp_mapping_after_failed_setup},
    {"dsp application setups", t_dsp_setups},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0)
        return 100;
    return run_cases("oss", cases);
}
