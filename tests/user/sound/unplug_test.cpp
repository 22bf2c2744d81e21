// Sharing and losing a card, from user space: the loopback card's PCM
// device 0 has three playback substreams here (snd_loopback.substreams=3).
// Opens pick the subdevice a control file of the same process prefers and
// share an open substream when opened for appending.  Unbinding the card's
// driver pulls the card out while every kind of its files is open and its
// streams run: the files fail from then on, waiters return, and the card is
// freed only when the last of them closes; binding the driver again brings
// a working card back.  Run as /init; the exit status is the number of the
// first failed case.
#include "pcm_user.h"

namespace {

using namespace sndtest;

constexpr long NR_SYSLOG = 4103, NR_POLL = 4188, NR_PIPE2 = 4328, NR_UMOUNT2 = 4052;
constexpr int O_APPEND = 0x8;
constexpr short POLLERR = 0x8;
constexpr unsigned MIXER_READ_VOLUME = 0x40044d00;

struct pollfd {
    int fd;
    short events, revents;
};

// The subdevice a PCM file is bound to, from its information record.
int subdevice(int fd)
{
    static u8 info[288];
    int err = ioctl(fd, PCM_INFO, info);
    return err < 0 ? err : ((int*)info)[1];
}

// Sets the preferred subdevice of a control file.
int prefer(int ctl, int sub) { return ioctl(ctl, CTL_PCM_PREFER_SUBDEVICE, &sub); }

int open_play(int flags = 0) { return open("/dev/snd/pcmC0D0p", O_RDWR | O_NONBLOCK | flags); }

// "subdevices_avail" of the playback direction.
int playback_avail()
{
    static char buf[512];
    if (slurp("/proc/asound/card0/pcm0p/info", buf, sizeof(buf)) <= 0)
        return -1;
    const char* at = strstr(buf, "subdevices_avail: ");
    return at ? at[18] - '0' : -2;
}

// How often the card's release was logged.
int freed_count()
{
    static char log[65536];
    int n = sys(NR_SYSLOG, 3, (long)log, sizeof(log) - 1);
    if (n < 0)
        return n;
    log[n] = 0;
    int count = 0;
    for (const char* at = log; (at = strstr(at, "snd-loopback: card 0 freed")); at++)
        count++;
    return count;
}

// Unbinds or binds the card's device: 0 or an error.
int driver_file(const char* name)
{
    char path[96];
    snprintf(path, sizeof(path), "/sys/bus/platform/drivers/snd-loopback/%s", name);
    int n = write_text(path, "snd-loopback");
    return n == 12 ? 0 : n;
}

int t_preferred_subdevice()
{
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(ctl >= 0);
    CHECK(prefer(ctl, 1) == 0);
    int a = open_play(), b = open_play(), c = open_play();
    CHECK(subdevice(a) == 1 && subdevice(b) == 0 && subdevice(c) == 2);
    CHECK(open_play() == -EBUSY && playback_avail() == 0);
    close(a);
    close(b);
    close(c);
    // A subdevice that does not exist is no preference; the first of the
    // caller's control files that names one decides.
    CHECK(prefer(ctl, 5) == 0);
    a = open_play();
    CHECK(subdevice(a) == 0);
    close(a);
    int ctl2 = open("/dev/snd/controlC0", O_RDWR);
    CHECK(ctl2 >= 0 && prefer(ctl, -1) == 0 && prefer(ctl2, 1) == 0);
    a = open_play();
    CHECK(subdevice(a) == 1);
    close(a);
    close(ctl2);
    close(ctl);
    // Another process's preference does not count.  A pipe each way: on
    // one pipe the child could read back its own byte.
    int p[2], q[2];
    CHECK(sys(NR_PIPE2, (long)p, 0) >= 0 && sys(NR_PIPE2, (long)q, 0) >= 0);
    pid_t pid = fork();
    if (pid == 0) {
        int c = open("/dev/snd/controlC0", O_RDWR);
        char x = prefer(c, 1) == 0 ? 'y' : 'n';
        write(p[1], &x, 1);
        read(q[0], &x, 1);
        exit_(0);
    }
    char x = 0;
    CHECK(read(p[0], &x, 1) == 1 && x == 'y');
    a = open_play();
    CHECK(subdevice(a) == 0);
    close(a);
    write(q[1], &x, 1);
    int status;
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

int t_append_opens()
{
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(ctl >= 0);
    // Three playback substreams: which one to share must be said.
    CHECK(open_play(O_APPEND) == -EINVAL);
    CHECK(prefer(ctl, 5) == 0 && open_play(O_APPEND) == -ENODEV);
    CHECK(prefer(ctl, 1) == 0 && open_play(O_APPEND) == -EBADFD);
    int a = open_play();
    CHECK(subdevice(a) == 1);
    CHECK(setup(a, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    int b = open_play(O_APPEND);
    CHECK(b >= 0 && subdevice(b) == 1 && pcm_state(b) == STATE_PREPARED);
    // Files share a substream, not its count of open ones.
    CHECK(playback_avail() == 2);
    // The first opener goes; the second keeps the stream.
    close(a);
    static s16 out[2048];
    CHECK(write(b, out, sizeof(out)) == (int)sizeof(out) && pcm_state(b) == STATE_RUNNING);
    CHECK(ioctl(b, PCM_DROP, nullptr) == 0 && pcm_state(b) == STATE_SETUP);
    close(b);
    CHECK(playback_avail() == 3);
    static char buf[64];
    CHECK(slurp("/proc/asound/card0/pcm0p/sub1/hw_params", buf, sizeof(buf)) > 0 && !strcmp(buf, "closed\n"));
    // The capture direction has one substream, which needs no preference.
    CHECK(prefer(ctl, -1) == 0);
    CHECK(open("/dev/snd/pcmC0D0c", O_RDWR | O_APPEND) == -EBADFD);
    int c = open("/dev/snd/pcmC0D0c", O_RDWR);
    int d = open("/dev/snd/pcmC0D0c", O_RDWR | O_APPEND);
    CHECK(c >= 0 && d >= 0 && subdevice(d) == 0);
    CHECK(setup(d, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0 && pcm_state(c) == STATE_PREPARED);
    close(d);
    CHECK(pcm_state(c) == STATE_PREPARED);
    close(c);
    close(ctl);
    return 0;
}

// Starts a playback stream that runs until stopped: it never underruns.
int run_forever(int fd)
{
    CHECK(setup(fd, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    sw_params sw;
    memset(&sw, 0, sizeof(sw));
    sw.period_step = 1;
    sw.avail_min = 1024;
    sw.start_threshold = 1;
    sw.stop_threshold = 0x7fffffff;
    CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == 0);
    static s16 out[1024];
    CHECK(write(fd, out, sizeof(out)) == (int)sizeof(out) && pcm_state(fd) == STATE_RUNNING);
    return 0;
}

// A child that blocks in the call and exits 0 when it returns the error.
template <typename Call>
pid_t blocked(Call call, int want)
{
    pid_t pid = fork();
    if (pid == 0) {
        int r = call();
        if (r != want)
            printf("    blocked call returned %d, not %d\n", r, want);
        exit_(r == want ? 0 : 1);
    }
    return pid;
}

int t_unplug_with_files_open()
{
    CHECK(sys(nr::mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0) == 0);
    int before = freed_count();
    CHECK(before == 0);
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    int on = 1;
    CHECK(ctl >= 0 && ioctl(ctl, CTL_SUBSCRIBE, &on) == 0);
    // The playback substreams: one running, one mapped and prepared, one
    // playing through the OSS node.
    int play = open_play(), mapped = open_play();
    CHECK(run_forever(play) == 0);
    CHECK(setup(mapped, ACCESS_MMAP_INTERLEAVED, 1024, 4096) == 0);
    s16* area = (s16*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0);
    CHECK(!mmap_failed(area));
    area[0] = 1234;
    int cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    CHECK(cap >= 0 && setup(cap, ACCESS_RW_INTERLEAVED, 1024, 16384) == 0 && ioctl(cap, PCM_START, nullptr) == 0);
    int dsp = open("/dev/dsp", O_WRONLY);
    static u8 noise[4096];
    CHECK(dsp >= 0 && write(dsp, noise, sizeof(noise)) == (int)sizeof(noise));
    int mixer = open("/dev/mixer", O_RDWR);
    int vol = 0;
    CHECK(mixer >= 0 && ioctl(mixer, MIXER_READ_VOLUME, &vol) == 0);
    // The PCM timer of the running substream, started.
    int tmr = open("/dev/snd/timer", O_RDONLY);
    CHECK(tmr >= 0 && timer_select_id(tmr, 3, 0, 0, 0, 0) == 0 && timer_set(tmr, 0, 1, 0) == 0);
    CHECK(ioctl(tmr, TMR_START, nullptr) == 0);
    // Waiters: for a control event, for captured frames beyond the buffer,
    // and for a playback substream while all are taken.
    pid_t ev = blocked([&] { static u8 e[72]; return read(ctl, e, sizeof(e)); }, -ENODEV);
    // The reader returns what it captured, then fails.
    pid_t rd = blocked(
        [&] {
            static s16 in[32768];
            int r;
            while ((r = read(cap, in, sizeof(in))) > 0) {
            }
            return r;
        },
        -ENODEV);
    pid_t op = blocked([&] { return open("/dev/snd/pcmC0D0p", O_RDWR); }, -ENODEV);
    msleep(50);
    int status;
    CHECK(wait4(ev, &status, 1 /* WNOHANG */, nullptr) == 0 && wait4(op, &status, 1, nullptr) == 0);

    CHECK(driver_file("unbind") == 0);
    const pid_t waiters[] = {ev, rd, op};
    for (pid_t pid : waiters)
        CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    // Every open file of the card now fails; the mapping stays readable.
    static s16 buf[64];
    static u8 rec[72];
    CHECK(read(ctl, rec, sizeof(rec)) == -ENODEV && ioctl(ctl, CTL_PVERSION, &vol) == -ENODEV);
    CHECK(write(play, buf, sizeof(buf)) == -ENODEV && ioctl(play, PCM_STATUS, rec) == -ENODEV);
    CHECK(read(cap, buf, sizeof(buf)) == -ENODEV && ioctl(mixer, MIXER_READ_VOLUME, &vol) == -ENODEV);
    CHECK(write(dsp, noise, sizeof(noise)) == -ENODEV);
    CHECK(area[0] == 1234);
    pollfd fds[3] = {{ctl, 1, 0}, {play, 4, 0}, {cap, 1, 0}};
    CHECK(sys(NR_POLL, (long)fds, 3, 0) == 3);
    // Of the node's error and invalid bits poll passes the error on.
    for (const pollfd& p : fds)
        CHECK(p.revents == POLLERR);
    static char text[256];
    CHECK(slurp("/proc/asound/cards", text, sizeof(text)) > 0 && !strcmp(text, "--- no soundcards ---\n"));
    CHECK(open("/dev/snd/pcmC0D0p", O_RDWR) == -ENODEV && open("/dev/snd/controlC0", O_RDWR) == -ENODEV);

    // Freed with the last file, not before.
    const int files[] = {ctl, play, cap, mixer, dsp};
    for (int fd : files) {
        CHECK(freed_count() == before);
        close(fd);
    }
    CHECK(munmap(area, 8192) == 0 && freed_count() == before);
    close(mapped);
    CHECK(freed_count() == before + 1);
    // The timer instance outlives its timer, which went with the card.
    static timer_info ti;
    static timer_status ts;
    CHECK(ioctl(tmr, TMR_INFO, &ti) == -EBADFD && ioctl(tmr, TMR_START, nullptr) == -EINVAL);
    CHECK(ioctl(tmr, TMR_STATUS, &ts) == 0 && ts.resolution == 0);
    close(tmr);

    // Bound again: a new card 0 carries a tone.
    CHECK(driver_file("bind") == 0);
    CHECK(slurp("/proc/asound/cards", text, sizeof(text)) > 0 && strstr(text, " 0 [Loopback       ]"));
    cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    play = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(cap >= 0 && play >= 0 && subdevice(play) == 0);
    CHECK(setup(cap, ACCESS_RW_INTERLEAVED, 1024, 16384) == 0 && setup(play, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    CHECK(ioctl(cap, PCM_START, nullptr) == 0);
    static s16 out[TONE];
    for (int k = 0; k < TONE; k++)
        out[k] = tone(k);
    CHECK(write(play, out, sizeof(out)) == (int)sizeof(out) && ioctl(play, PCM_DRAIN, nullptr) == 0);
    CHECK(capture_and_compare(cap, 8192) == 0);
    close(play);
    close(cap);
    CHECK(sys(NR_UMOUNT2, (long)"/sys", 0) == 0);
    return 0;
}

constexpr test_case cases[] = {
    {"preferred subdevice", t_preferred_subdevice},
    {"append opens share a substream", t_append_opens},
    {"unplug with files open", t_unplug_with_files_open},
};

}  // namespace

int main(int, char**, char**)
{
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0)
        return 100;
    return run_cases("sound-unplug", cases);
}
