// The OSS nodes of the loopback test card from user space: the OSS device
// list and status text, the mixer node (channel masks, volumes scaled onto
// the card's elements, record sources, rebinding through "oss_mixer"),
// and hostile requests that must fail with their errors.  Run as /init;
// the exit status is the number of the first failed case.
#include "../rt/utest.h"

namespace {

using namespace utest;
using u8 = unsigned char;

constexpr long NR_IOCTL = 4054;
constexpr int EIO = 5, ENXIO = 6, EFAULT = 14;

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

int write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    int n = write(fd, text, strlen(text));
    close(fd);
    return n;
}

// ---- Control records (for checking what the mixer wrote) ----

struct elem_id {
    u32 numid;
    int iface;
    u32 device, subdevice;
    char name[44];
    u32 index;
};
struct elem_info {
    elem_id id;
    int type;
    u32 access, count;
    int owner;
    union {
        struct {
            long min, max, step;
        } integer;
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
constexpr unsigned CTL_ELEM_READ = 0xC2C85512, CTL_ELEM_WRITE = 0xC2C85513, CTL_ELEM_ADD = 0xC1105517;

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
    CHECK(write_text("/proc/asound/card0/oss_mixer", "VOLUME \"Master\" 0\nMIC Mic 0\n") > 0);
    CHECK(slurp("/proc/asound/card0/oss_mixer", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "VOLUME \"Master\" 0\n") && strstr(buf, "MIC \"Mic\" 0\n"));
    CHECK(ioctl(fd, WRITE_RECSRC, &m) == 0 && m == 1 << CH_MIC);
    close(fd);
    close(ctl);
    return 0;
}

constexpr test_case cases[] = {
    {"oss texts", t_oss_texts},
    {"mixer masks, information and bad requests", t_mixer_masks_and_info},
    {"mixer volumes", t_mixer_volumes},
    {"mixer record source", t_mixer_record_source},
    {"mixer rebinding through oss_mixer", t_mixer_rebinding},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0)
        return 100;
    return run_cases("oss", cases);
}
