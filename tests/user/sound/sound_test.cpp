// The sound nodes of the loopback test card from user space: the texts
// under /proc/asound, the control node (card information, element list,
// reads, writes, locks, events, user-defined elements), the PCM nodes with
// parameter refinement, a tone played and captured sample for sample in
// read/write and mmap access, non-blocking transfers, underruns and their
// recovery, pause, drain and drop, and hostile requests that must fail
// with their errors.  Run as /init; the exit status is the number of the
// first failed case.
#include "pcm_user.h"

namespace {

using namespace sndtest;

// The CPU-DMA latency that power management must currently respect, read
// through its misc node (made from the minor listed in /proc/misc).
int dma_latency()
{
    // Only -1 and -2 stop here; any other result goes on to the open, which reports its own error
    // if the node cannot be used.
    if (int made = misc_node("cpu_dma_latency", "/dev/cpu_dma_latency"); made == -1 || made == -2)
        return made;
    int fd = open("/dev/cpu_dma_latency", O_RDONLY);
    if (fd < 0)
        return fd;
    int value = 0;
    int n = read(fd, &value, sizeof(value));
    close(fd);
    // A short read becomes -3, so every failure is negative and cannot be mistaken for the
    // latencies the callers compare with, 6000 and 2000000000.
    return n == (int)sizeof(value) ? value : -3;
}

// ---- Cases ----

int t_proc_texts()
{
    // One buffer serves all the texts: each slurp overwrites the last one, so the checks on a file
    // must come before the next slurp.
    static char buf[4096];
    CHECK(slurp("/proc/asound/version", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "Advanced Drelm Sound Architecture Driver Version k"));
    CHECK(slurp("/proc/asound/cards", buf, sizeof(buf)) > 0);
    // The id is padded to 15 columns inside the brackets; the second line of the card is indented
    // to start under the name.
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
    // "closed", like the one available subdevice below, holds only while nobody has the substream
    // open.
    CHECK(!strcmp(buf, "closed\n"));
    CHECK(slurp("/proc/asound/card0/pcm0c/info", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "stream: CAPTURE\n") && strstr(buf, "subdevices_avail: 1\n"));
    CHECK(slurp("/proc/asound/card0/pcm0p/sub0/prealloc", buf, sizeof(buf)) > 0);
    CHECK(!strcmp(buf, "64\n"));
    // Text files have no size to seek from the end of; a negative position is refused.
    int fd = open("/proc/asound/cards", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys(4019 /* lseek */, fd, 0, 2) == -EINVAL);
    CHECK(sys(4019, fd, 4, 0) == 4);
    // The position is 4 here, so going back 8 would give -4. The refusal must leave the position
    // alone: the next read then skips " 0 [" and finds "Loop".
    CHECK(sys(4019, fd, -8, 1) == -EINVAL);
    CHECK(read(fd, buf, 4) == 4 && !memcmp(buf, "Loop", 4));
    close(fd);
    return 0;
}

// Writes one command to the DMA-buffer reserve file; the write's result.
int reserve_cmd(const char* cmd, int len = -1)
{
    int fd = open("/proc/driver/snd-page-alloc", O_WRONLY);
    if (fd < 0)
        return fd;
    // A negative len means the text without its terminating NUL. An explicit length is for a
    // buffer that is not a string, such as the 128 spaces in t_page_reserve.
    int n = write(fd, cmd, len < 0 ? (int)strlen(cmd) : len);
    close(fd);
    return n;
}

// Buffers reserved through /proc/driver/snd-page-alloc, listed and erased.
int t_page_reserve()
{
    static char buf[2048];
    // The two ids are joined in the listing as 12345678, 128k is listed as 131072 bytes, and the
    // final 2 asks for two buffers, so the listing must show numbers 1 and 2 but no 3.
    const char* add = "add 0x1234 0x5678 0 128k 2\n";
    CHECK(reserve_cmd(add) == (int)strlen(add));
    CHECK(slurp("/proc/driver/snd-page-alloc", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "buffer 1 : ID 12345678 : type DEV\n"));
    CHECK(strstr(buf, "buffer 2 : ID 12345678 : type DEV\n"));
    CHECK(strstr(buf, ", size = 131072 bytes\n"));
    CHECK(!strstr(buf, "buffer 3 "));
    // Refused formats still consume the write; comments are ignored.
    static const char* const refused[] = {"add 0x1234 0x5678 0 32k 2", "add 0x1234 0x5678 0 128k 5",
                                          "add 0 0x5678 0 128k 1", "# add 0x1 0x1 0 128k 1", "bogus"};
    // The write returns its full length whether or not the line was obeyed, so only the listing
    // read afterwards tells that no third buffer was added.
    for (const char* r : refused)
        CHECK(reserve_cmd(r) == (int)strlen(r));
    CHECK(slurp("/proc/driver/snd-page-alloc", buf, sizeof(buf)) > 0);
    CHECK(!strstr(buf, "buffer 3 "));
    static char big[128];
    memset(big, ' ', sizeof(big));
    // Unlike a badly formed line, a write of this length fails as a whole with an error.
    CHECK(reserve_cmd(big, sizeof(big)) == -EINVAL);
    // 5 is the length of the word itself. The listing must keep its "pages" line but lose the two
    // buffers added above.
    CHECK(reserve_cmd("erase") == 5);
    CHECK(slurp("/proc/driver/snd-page-alloc", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "pages  : ") && !strstr(buf, "buffer 1 "));
    return 0;
}

// Works through the elements by numid and by name. The values expected first, 80 for the volume
// and 1 for the switch, are those before any write: this case leaves the volume at 30 and 40, so
// it does not pass twice in one boot.
int t_control_elements()
{
    int fd = open("/dev/snd/controlC0", O_RDWR);
    CHECK(fd >= 0);
    int ver = 0;
    // The version is packed with the major number from bit 16, the minor from bit 8 and the last
    // part below, so this is 2.0.7.
    CHECK(ioctl(fd, CTL_PVERSION, &ver) == 0 && ver == 0x00020007);
    // The card information is read as raw bytes at its fixed offsets: the id at 8, the name at 40
    // and the mixer name at 168.
    static u8 info[376];
    CHECK(ioctl(fd, CTL_CARD_INFO, info) == 0);
    CHECK(!strcmp((char*)info + 8, "Loopback") && !strcmp((char*)info + 40, "Drelm Loopback"));
    CHECK(!strcmp((char*)info + 168, "Loopback Mixer"));
    elem_id ids[8];
    elem_list list;
    memset(&list, 0, sizeof(list));
    list.space = 8;
    list.pids = ids;
    CHECK(ioctl(fd, CTL_ELEM_LIST, &list) == 0);
    // The room for eight ids exceeds the five elements, so count (what exists) and used (what was
    // copied) agree. Numids run from 1 in list order.
    CHECK(list.count == 5 && list.used == 5 && ids[0].numid == 1 && ids[2].numid == 3);
    CHECK(!strcmp(ids[3].name, "Playback Channel Map") && !strcmp(ids[4].name, "Capture Channel Map"));
    CHECK(!strcmp(ids[1].name, "Master Playback Switch"));
    // A stale "used" from the caller is no count: two from offset 1.
    list.offset = 1;
    list.space = 2;
    list.used = 100000;
    // The first listing left numid 3 in ids[2]. Clearing it lets the check below see that nothing
    // was written past the two requested entries.
    memset(ids, 0, sizeof(ids));
    CHECK(ioctl(fd, CTL_ELEM_LIST, &list) == 0);
    CHECK(list.used == 2 && ids[0].numid == 2 && ids[1].numid == 3 && ids[2].numid == 0);
    list.offset = 0;
    // The card has only five elements, yet this is refused: the limit applies to the room the
    // caller claims, not to what would be copied.
    list.space = 16385;
    CHECK(ioctl(fd, CTL_ELEM_LIST, &list) == -ENOMEM);

    elem_value v;
    memset(&v, 0, sizeof(v));
    v.id.numid = 1;
    CHECK(ioctl(fd, CTL_ELEM_READ, &v) == 0 && v.value[0] == 80 && v.value[1] == 80);
    v.value[0] = 30;
    v.value[1] = 40;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    // The volume's range ends at 100. The refused write must change nothing, which the read by
    // name below confirms by finding 30 and 40.
    v.value[0] = 101;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == -EINVAL);
    memset(&v, 0, sizeof(v));
    // With numid left at 0 the element is found by interface and name, and the reply carries its
    // numid filled in.
    strcpy(v.id.name, "Master Playback Volume");
    v.id.iface = 2;
    CHECK(ioctl(fd, CTL_ELEM_READ, &v) == 0 && v.value[0] == 30 && v.value[1] == 40 && v.id.numid == 1);

    elem_info ei;
    memset(&ei, 0, sizeof(ei));
    ei.id.numid = 3;
    // Item 7 is past the end of the three items, so the reply describes the last one, index 2,
    // instead of failing. An owner of -1 means that nobody holds a lock.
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
    // The lock belongs to the open file and not to the process: both descriptors are of this
    // process, and still the second one is refused.
    CHECK(ioctl(fd, CTL_ELEM_LOCK, &id) == -EBUSY);
    memset(&v, 0, sizeof(v));
    v.id.numid = 2;
    CHECK(ioctl(fd, CTL_ELEM_READ, &v) == 0 && v.value[0] == 1);
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == -EPERM);
    memset(&ei, 0, sizeof(ei));
    ei.id.numid = 2;
    // Seen through fd, the element is locked (0x200) but not by this file (0x400 clear). The owner
    // is a process id, and that is our own because fd2 is ours too.
    CHECK(ioctl(fd, CTL_ELEM_INFO, &ei) == 0 && (ei.access & 0x200) && !(ei.access & 0x400) && ei.owner == getpid());
    // There is no unlock call: closing the file that holds the lock releases it. The write after
    // it puts back the value just read, so the switch does not change.
    close(fd2);
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    close(fd);
    return 0;
}

// Uses a non-blocking file so that -EAGAIN shows an empty event queue where a blocking read would
// hang. The file receives events for its own writes too.
int t_control_events()
{
    int fd = open("/dev/snd/controlC0", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    ctl_event ev[2];
    CHECK(read(fd, ev, sizeof(ev)) == -EBADFD);
    int on = 1;
    CHECK(ioctl(fd, CTL_SUBSCRIBE, &on) == 0);
    // An event takes 72 bytes; a buffer one byte short of that is refused and not filled in part.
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
    // ev has room for two records, so 72 bytes instead of 144 shows the merging. Mask bit 1 stands
    // for a changed value.
    CHECK(ev[0].type == 0 && ev[0].mask == 1 && ev[0].id.numid == 3);

    // User-defined elements: an integer pair, one with too many values, one
    // enumerated whose second name is too long.
    elem_info ei;
    memset(&ei, 0, sizeof(ei));
    ei.id.iface = 2;
    strcpy(ei.id.name, "User Gain");
    ei.type = 2;
    ei.count = 2;
    // The memset left the minimum at 0, so the element accepts values from 0 to 10.
    ei.value.integer.max = 10;
    CHECK(ioctl(fd, CTL_ELEM_ADD, &ei) == 0);
    CHECK(ioctl(fd, CTL_ELEM_ADD, &ei) == -EBUSY);
    // The single record comes from the add that succeeded: mask 4 is the bit for an added element,
    // and numid 6 follows the card's five own elements.
    CHECK(read(fd, ev, sizeof(ev)) == 72 && ev[0].mask == 4 && ev[0].id.numid == 6);
    memset(&v, 0, sizeof(v));
    strcpy(v.id.name, "User Gain");
    v.id.iface = 2;
    v.value[1] = 7;
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    CHECK(ioctl(fd, CTL_ELEM_WRITE, &v) == 0);
    CHECK(read(fd, ev, sizeof(ev)) == 72 && ev[0].mask == 1);
    CHECK(read(fd, ev, sizeof(ev)) == -EAGAIN);
    strcpy(ei.id.name, "Too Many");
    // One more than the 128 integer values that a value record can carry.
    ei.count = 129;
    CHECK(ioctl(fd, CTL_ELEM_ADD, &ei) == -EINVAL);
    static char names[80] = "One";
    // After "One" and its NUL at index 3, the x's fill indexes 4 to 67 and the NUL at 68 ends
    // them: a second name of 64 characters. The whole array is passed as the length, so it is the
    // name that is refused and not a text cut short.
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
    // Elements that belong to the card cannot be removed from user space; the one added above can.
    CHECK(ioctl(fd, CTL_ELEM_REMOVE, &id) == -EINVAL);
    id.numid = 6;
    CHECK(ioctl(fd, CTL_ELEM_REMOVE, &id) == 0);
    close(fd);
    return 0;
}

int t_pcm_info_and_refine()
{
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(ctl >= 0);
    // The device number goes in and comes out: -1 asks for the first device, and -1 coming back
    // means there is none after the given one.
    int dev = -1;
    CHECK(ioctl(ctl, CTL_PCM_NEXT_DEVICE, &dev) == 0 && dev == 0);
    CHECK(ioctl(ctl, CTL_PCM_NEXT_DEVICE, &dev) == 0 && dev == -1);
    // Used as raw bytes: the int at index 2 selects the stream, 0 for playback and 1 for capture,
    // so 2 is out of range. The name starts at byte 80.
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
    // params_any leaves every parameter open, so the refined record shows all that the device can
    // do. Interval parameters are numbered from 8, hence the "- 8" in each index.
    params_any(&p);
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == 0);
    CHECK(p.masks[PARAM_ACCESS][0] == 0x1b && p.masks[PARAM_FORMAT][0] == ((1u << 2) | (1u << 1) | (1u << 10)));
    CHECK(p.intervals[PARAM_CHANNELS - 8].min == 1 && p.intervals[PARAM_CHANNELS - 8].max == 2);
    CHECK(p.intervals[PARAM_RATE - 8].min == 8000 && p.intervals[PARAM_RATE - 8].max == 48000);
    // The limits follow from the formats left in the mask, whose narrowest sample has 8 bits and
    // whose widest has 32.
    CHECK(p.intervals[PARAM_SAMPLE_BITS - 8].min == 8 && p.intervals[PARAM_SAMPLE_BITS - 8].max == 32);
    CHECK(p.rmask == 0 && p.info == 0x80303);
    // Empty and contradictory records.
    params_any(&p);
    p.masks[PARAM_FORMAT][0] = p.masks[PARAM_FORMAT][1] = 0;
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == -EINVAL);
    params_any(&p);
    // Format 20 is not among the three supported ones, so the intersection of the masks is empty.
    set_mask(&p, PARAM_FORMAT, 20);
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == -EINVAL);
    params_any(&p);
    p.intervals[PARAM_RATE - 8].min = 50000;
    p.intervals[PARAM_RATE - 8].max = 40000;
    CHECK(ioctl(fd, PCM_HW_REFINE, &p) == -EINVAL);
    params_any(&p);
    set_int(&p, PARAM_CHANNELS, 2);
    set_int(&p, PARAM_SAMPLE_BITS, 16);
    // Parameter 9 is the bits per frame. Two channels of 16 bits make 32, so 48 contradicts the
    // two values set before it even though each is possible alone.
    set_int(&p, 9, 48);
    CHECK(ioctl(fd, PCM_HW_PARAMS, &p) == -EINVAL);
    // A failed setup leaves the stream merely open (state 0), and so the prepare that follows has
    // nothing to prepare.
    CHECK(pcm_state(fd) == 0);
    CHECK(ioctl(fd, PCM_PREPARE, nullptr) == -EBADFD);
    // A chosen configuration: the smallest of each and the largest buffer.
    params_any(&p);
    set_mask(&p, PARAM_FORMAT, FORMAT_S16_LE);
    set_int(&p, PARAM_CHANNELS, 2);
    CHECK(ioctl(fd, PCM_HW_PARAMS, &p) == 0);
    CHECK(p.intervals[PARAM_RATE - 8].min == 8000 && p.intervals[PARAM_PERIOD_SIZE - 8].min == 64);
    // Where a range was left open, the lowest rate and period were taken but the largest buffer:
    // 2048 frames, or 32 periods of 64. Access mask 1 is bit 0 alone, shown as MMAP_INTERLEAVED in
    // the text below.
    CHECK(p.intervals[PARAM_BUFFER_SIZE - 8].min == 2048 && p.masks[PARAM_ACCESS][0] == 1);
    CHECK(pcm_state(fd) == STATE_SETUP);
    // Three quarters of a 64-frame period at 8 kHz, held until the setup goes.
    CHECK(dma_latency() == 6000);
    static char buf[512];
    CHECK(slurp("/proc/asound/card0/pcm0p/sub0/hw_params", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "access: MMAP_INTERLEAVED\nformat: S16_LE\nsubformat: STD\nchannels: 2\n"));
    CHECK(strstr(buf, "rate: 8000 (8000/1)\nperiod_size: 64\nbuffer_size: 2048\n"));
    sw_params sw;
    memset(&sw, 0, sizeof(sw));
    sw.avail_min = 0;
    CHECK(ioctl(fd, PCM_SW_PARAMS, &sw) == -EINVAL);
    CHECK(ioctl(fd, PCM_HW_FREE, nullptr) == 0 && pcm_state(fd) == 0);
    // Freeing the setup withdraws the stream's request, and the value returns to the default that
    // applies when nobody asks for a limit.
    CHECK(dma_latency() == 2000000000);
    close(fd);
    return 0;
}

// Plays the tone with write and finds it again in the capture stream. Nothing reads the capture
// side until playback has drained, so its 16384-frame buffer must hold everything recorded
// meanwhile; with playback's 4096 frames it could overrun.
int t_tone_rw()
{
    int cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    int play = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(cap >= 0 && play >= 0);
    CHECK(setup(cap, ACCESS_RW_INTERLEAVED, 1024, 16384) == 0);
    CHECK(setup(play, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    // Capture has to run before the first frame is played, or the start of the tone would be
    // missing from the recording.
    CHECK(ioctl(cap, PCM_START, nullptr) == 0 && pcm_state(cap) == STATE_RUNNING);
    static s16 out[TONE];
    for (int k = 0; k < TONE; k++)
        out[k] = tone(k);
    // 13 bytes end in the middle of a 16-bit sample, and a write takes whole frames only.
    CHECK(write(play, out, 6 * 2 + 1) == -EINVAL);
    CHECK(write(play, out, sizeof(out)) == (int)sizeof(out));
    // There was no PCM_START: the write itself started the stream once enough was queued.
    CHECK(pcm_state(play) == STATE_RUNNING);
    // The drain waits until the queued frames have been played, so the whole tone has been through
    // the loopback before the comparison starts.
    CHECK(ioctl(play, PCM_DRAIN, nullptr) == 0 && pcm_state(play) == STATE_SETUP);
    CHECK(capture_and_compare(cap, 8192) == 0);
    CHECK(ioctl(cap, PCM_DROP, nullptr) == 0 && pcm_state(cap) == STATE_SETUP);
    close(play);
    close(cap);
    return 0;
}

// The same round trip as t_tone_rw, but the samples are stored straight into the playback buffer
// and the kernel is told of them through PCM_SYNC_PTR.
int t_tone_mmap()
{
    int cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    int play = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(cap >= 0 && play >= 0);
    CHECK(setup(cap, ACCESS_RW_INTERLEAVED, 1024, 16384) == 0);
    CHECK(setup(play, ACCESS_MMAP_INTERLEAVED, 1024, 4096) == 0);
    // These two offsets are where the status and control records would be mapped. Both are
    // refused, so pointers can be exchanged only by ioctl, as done below.
    CHECK(mmap_failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, play, 0x80000000u >> 12)));
    CHECK(mmap_failed(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, play, 0x81000000u >> 12)));
    // The buffer is 4096 frames of 2 bytes, 8192 in all. The same length from page 1 would end at
    // 12288, past its end.
    CHECK(mmap_failed(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, play, 1)));
    s16* area = (s16*)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, play, 0);
    CHECK(!mmap_failed(area));
    // The mapping holds 4096 samples, so this loop stays inside it only while TONE is no larger
    // than that.
    for (int k = 0; k < TONE; k++)
        area[k] = tone(k);
    // The buffer is mapped: its setup cannot change.
    hw_params p;
    params_any(&p);
    CHECK(ioctl(play, PCM_HW_PARAMS, &p) == -EBADFD);
    sync_ptr sp;
    memset(&sp, 0, sizeof(sp));
    // With the flags zero, the pointer and avail_min are taken from this record. Moving appl_ptr
    // to TONE is what makes the stored samples count as queued; otherwise the buffer would pass
    // for empty and the start would fail with -EPIPE.
    sp.c.c.appl_ptr = TONE;
    sp.c.c.avail_min = 1024;
    CHECK(ioctl(play, PCM_SYNC_PTR, &sp) == 0 && sp.s.s.state == STATE_PREPARED);
    CHECK(ioctl(cap, PCM_START, nullptr) == 0);
    // No write call takes part here, so the stream has to be started by hand.
    CHECK(ioctl(play, PCM_START, nullptr) == 0);
    CHECK(ioctl(play, PCM_DRAIN, nullptr) == 0);
    CHECK(capture_and_compare(cap, 8192) == 0);
    munmap(area, 8192);
    close(play);
    close(cap);
    return 0;
}

// Laid out as the vectored system calls expect it: the address first, then the length in bytes.
struct iovec {
    void* base;
    unsigned len;
};
int writev(int fd, const iovec* v, int n) { return sys(4146, fd, (long)v, n); }
int readv(int fd, const iovec* v, int n) { return sys(4145, fd, (long)v, n); }

// Vectored transfers carry one buffer per channel of a non-interleaved
// stream: the tone goes out and comes back through them.
int t_tone_vectored()
{
    int cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    int play = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(cap >= 0 && play >= 0);
    CHECK(setup(cap, ACCESS_RW_NONINTERLEAVED, 1024, 16384) == 0);
    CHECK(setup(play, ACCESS_RW_NONINTERLEAVED, 1024, 4096) == 0);
    static s16 out[TONE];
    for (int k = 0; k < TONE; k++)
        out[k] = tone(k);
    // The stream has one channel, so two segments are one too many although each holds 32 whole
    // samples.
    iovec two[2] = {{out, 64}, {out, 64}};
    // One segment per channel, whole samples only.
    CHECK(writev(play, two, 2) == -EINVAL);
    // Three bytes are one and a half samples.
    iovec odd = {out, 3};
    CHECK(writev(play, &odd, 1) == -EINVAL);
    CHECK(ioctl(cap, PCM_START, nullptr) == 0);
    iovec whole = {out, sizeof(out)};
    CHECK(writev(play, &whole, 1) == (int)sizeof(out));
    CHECK(ioctl(play, PCM_DRAIN, nullptr) == 0);
    int got = 0;
    while (got < 8192) {
        // A read may return less than was asked for. The loop counts in samples, so the room left
        // is doubled for the length and the result halved: after 2048 bytes, got grows by 1024.
        iovec in = {captured + got, (unsigned)(8192 - got) * 2};
        int n = readv(cap, &in, 1);
        CHECK(n > 0);
        got += n / 2;
    }
    // Capture ran before playback, so the recording opens with silence. Skipping the zeros finds
    // the tone only if its first sample is not zero.
    int start = 0;
    while (start < got && captured[start] == 0)
        start++;
    // Needed before the comparison: the whole tone must lie inside what was read, or the loop
    // would compare samples that were never captured.
    CHECK(start + TONE <= got);
    for (int k = 0; k < TONE; k++)
        CHECK(captured[start + k] == tone(k));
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
        // Opened without O_NONBLOCK, so it sleeps until the parent's close instead of failing with
        // -EBUSY. The exit status carries the result to the parent.
        int fd = open("/dev/snd/pcmC0D0p", O_RDWR);
        exit_(fd >= 0 ? 0 : 1);
    }
    CHECK(pid > 0);
    // Gives the child time to reach its open; the WNOHANG wait then returns 0 only if the child
    // has not exited.
    msleep(100);
    int status = -1;
    // The waiter is still blocked while the holder keeps the substream.
    CHECK(wait4(pid, &status, 1 /* WNOHANG */, nullptr) == 0);
    // This closes the last descriptor of the substream, which lets the child's open finish.
    close(play);
    CHECK(waitpid(pid, &status, 0) == pid && status == 0);
    return 0;
}

// Runs a non-blocking stream through refusal, pause, underrun and recovery, first for playback and
// then for capture.
int t_xrun_pause_nonblock()
{
    int play = open("/dev/snd/pcmC0D0p", O_RDWR | O_NONBLOCK);
    CHECK(play >= 0);
    // The substream is taken and the open must not wait, so it fails at once;
    // t_open_waits_for_holder covers the blocking form.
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
    // The start threshold lies far above the 4096-frame buffer, so no write can reach it. The stop
    // threshold equals the buffer size: the stream stops once everything queued has been played.
    sw.start_threshold = 0x7fffffff;
    sw.stop_threshold = 4096;
    CHECK(ioctl(play, PCM_SW_PARAMS, &sw) == 0);
    CHECK(write(play, out, sizeof(out)) == (int)sizeof(out));
    // The 4096 frames just written fill the buffer, so not even one more frame of 2 bytes fits.
    CHECK(write(play, out, 2) == -EAGAIN);
    CHECK(ioctl(play, PCM_START, nullptr) == 0);
    CHECK(ioctl(play, PCM_PAUSE, (const void*)1) == 0 && pcm_state(play) == STATE_PAUSED);
    u32 frames = 100;
    CHECK(ioctl(play, PCM_REWIND, &frames) == -EBADFD);
    CHECK(ioctl(play, PCM_PAUSE, (const void*)0) == 0 && pcm_state(play) == STATE_RUNNING);
    CHECK(ioctl(play, PCM_RESUME, nullptr) == -ENOSYS);
    // A late writer meets an underrun; prepare recovers.
    msleep(200);
    // 4096 frames at 48 kHz last about 85 ms, so the 200 ms sleep runs well past the end of the
    // data.
    CHECK(pcm_state(play) == STATE_XRUN);
    CHECK(write(play, out, 2048) == -EPIPE);
    CHECK(ioctl(play, PCM_PREPARE, nullptr) == 0 && pcm_state(play) == STATE_PREPARED);
    // The 2048 bytes are 1024 frames, again below the start threshold, so the drop finds a stream
    // that was prepared but never ran.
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
    // A period of 1024 frames takes about 21 ms, so 50 ms is enough for more than the 8 frames
    // requested.
    msleep(50);
    CHECK(ioctl(cap, PCM_READI, &x) == 0 && x.result == 8);
    close(cap);
    return 0;
}

// ---- Timer node ----

int t_timer_enumerate()
{
    static char buf[4096];
    CHECK(slurp("/proc/asound/timers", buf, sizeof(buf)) > 0);
    CHECK(strstr(buf, "G0: system timer : 1000.000us (10000000 ticks)\n"));
    CHECK(strstr(buf, "P0-0-0: PCM playback 0-0-0 : SLAVE\n"));
    CHECK(strstr(buf, "P0-0-1: PCM capture 0-0-1 : SLAVE\n"));
    int fd = open("/dev/snd/timer", O_RDONLY);
    CHECK(fd >= 0);
    int ver = 0;
    CHECK(ioctl(fd, TMR_PVERSION, &ver) == 0 && ver == 0x20006);
    // The list in order: the system timer, then the loopback card's PCM timers.
    timer_id id = {-1, 0, -1, -1, -1};
    const timer_id want[] = {{1, 0, -1, 0, 0}, {3, 0, 0, 0, 0}, {3, 0, 0, 0, 1}, {-1, 0, -1, -1, -1}};
    // id is both question and answer: each call replaces it with the timer that follows, and a
    // class of -1 marks the end of the list.
    for (const timer_id& w : want) {
        CHECK(ioctl(fd, TMR_NEXT_DEVICE, &id) == 0);
        CHECK(!memcmp(&id, &w, sizeof(id)));
        if (id.dev_class == 1)
            id = {3, 0, -1, -1, -1};  // on to the card timers
    }
    timer_ginfo gi;
    // Filled with a pattern so that fields read back as zero, down to the last reserved word, must
    // have been written by the call.
    memset(&gi, 0x55, sizeof(gi));
    gi.tid = {1, 0, -1, 0, 0};
    CHECK(ioctl(fd, TMR_GINFO, &gi) == 0);
    CHECK(gi.card == -1 && gi.flags == 0 && !strcmp(gi.id, "system") && !strcmp(gi.name, "system timer"));
    CHECK(gi.resolution == 1000000 && gi.clients == 0 && gi.resolution_min == 0 && gi.reserved[31] == 0);
    // The last number is the subdevice, whose 1 stands for the capture stream. Flag 1 marks a
    // slave timer, shown as SLAVE in the text file.
    gi.tid = {3, 0, 0, 0, 1};
    CHECK(ioctl(fd, TMR_GINFO, &gi) == 0 && gi.card == 0 && gi.flags == 1 && !strcmp(gi.name, "PCM capture 0-0-1"));
    gi.tid = {1, 0, -1, 7, 0};
    CHECK(ioctl(fd, TMR_GINFO, &gi) == -ENODEV);
    timer_gstatus gs;
    memset(&gs, 0, sizeof(gs));
    gs.tid = {1, 0, -1, 0, 0};
    // The resolution in nanoseconds is repeated as a fraction of a second: 1000000 / 1000000000 is
    // 1 ms.
    CHECK(ioctl(fd, TMR_GSTATUS, &gs) == 0 && gs.resolution == 1000000 && gs.num == 1000000 &&
          gs.den == 1000000000);
    u8 gp[60];
    memset(gp, 0, sizeof(gp));
    memcpy(gp, &gs.tid, sizeof(gs.tid));
    CHECK(ioctl(fd, TMR_GPARAMS, gp) == -ENOSYS);
    close(fd);
    return 0;
}

// Follows the order the node demands: select a timer, set its parameters, then start it. The calls
// made too early must give -EBADFD.
int t_timer_system_ticks()
{
    const int one = 1;
    int fd = open("/dev/snd/timer", O_RDONLY);
    CHECK(fd >= 0);
    // Nothing selected yet.
    CHECK(ioctl(fd, TMR_START, nullptr) == -EBADFD);
    timer_info info;
    CHECK(ioctl(fd, TMR_INFO, &info) == -EBADFD);
    CHECK(timer_set(fd, 1, 1, 0) == -EBADFD);
    CHECK(timer_select_id(fd, 1, 0, -1, 0, 0) == 0);
    CHECK(ioctl(fd, TMR_INFO, &info) == 0 && info.card == -1 && !strcmp(info.name, "system timer") &&
          info.resolution == 1000000);
    // Bad parameters are refused; the record still goes back.
    CHECK(timer_set(fd, 1, 0, 0) == -EINVAL);
    // Queue sizes 16 and 2048 fall outside the accepted range, and the filter with bit 9 names an
    // event that cannot be chosen.
    CHECK(timer_set(fd, 1, 10, 0, 16) == -EINVAL);
    CHECK(timer_set(fd, 1, 10, 0, 2048) == -EINVAL);
    CHECK(timer_set(fd, 1, 10, 1u << 9) == -EINVAL);
    CHECK(timer_set(fd, 1, 10, 0) == 0);
    // The record format has to be chosen before a timer is selected.
    CHECK(ioctl(fd, TMR_TREAD, &one) == -EBUSY);
    CHECK(ioctl(fd, TMR_START, nullptr) == 0);
    static char buf[2048];
    char me[48];
    // Builds the line "  Client application <pid> : running" by hand. The first copy takes 21
    // characters without the NUL; the last takes 11 and the NUL, which ends the string.
    memcpy(me, "  Client application ", 21);
    int pid = getpid(), n = 21;
    char digits[12];
    int nd = 0;
    do {
        // Digits come out lowest first and are taken back in reverse: 123 is stored as 3, 2, 1.
        // The do loop yields one digit even for 0.
        digits[nd++] = '0' + pid % 10;
        pid /= 10;
    } while (pid);
    while (nd)
        me[n++] = digits[--nd];
    memcpy(me + n, " : running\n", 12);
    CHECK(slurp("/proc/asound/timers", buf, sizeof(buf)) > 0 && strstr(buf, me));
    // Expiries of an unchanged resolution merge into one record.
    msleep(100);
    timer_read r[4];
    // A buffer smaller than one 8-byte record gives 0, not an error.
    CHECK(read(fd, r, 7) == 0);
    CHECK(read(fd, r, sizeof(r)) == 8);
    // Each expiry adds 10 ticks of 1 ms, so the sum is a multiple of 10. After 100 ms it should be
    // near 100; asking for only 50 leaves room for slow scheduling.
    CHECK(r[0].resolution == 1000000 && r[0].ticks >= 50 && r[0].ticks % 10 == 0);
    // A blocking read waits for the next expiry.
    CHECK(read(fd, r, sizeof(r)) == 8 && r[0].ticks == 10);
    timer_status st;
    CHECK(ioctl(fd, TMR_STATUS, &st) == 0 && st.resolution == 1000000 && st.queue == 0 && st.overrun == 0);
    // Stop, pause and continue succeed whether or not the timer is running, as the pause straight
    // after the stop shows.
    CHECK(ioctl(fd, TMR_STOP, nullptr) == 0);
    CHECK(ioctl(fd, TMR_PAUSE, nullptr) == 0);
    CHECK(ioctl(fd, TMR_CONTINUE, nullptr) == 0);
    CHECK(ioctl(fd, TMR_STOP, nullptr) == 0);
    CHECK(ioctl(fd, 0x20005499, nullptr) == -ENOTTY);
    CHECK(ioctl(fd, 0x80355410, nullptr) == -ENOTTY);
    CHECK(ioctl(fd, TMR_SELECT, (void*)16) == -EFAULT);
    // A failed select leaves nothing selected, so tread works again.
    CHECK(timer_select_id(fd, 1, 0, -1, 9, 0) == -ENODEV);
    CHECK(timer_select_id(fd, 0, 0, -1, 0, 0) == -EINVAL);
    CHECK(ioctl(fd, TMR_TREAD, &one) == 0);
    close(fd);
    return 0;
}

// Has a slave follow a master instance, reads time-stamped records in order, and then overfills a
// queue.
int t_timer_tread_and_slave()
{
    // A slave opened first waits for its master (the same process id).
    int sl = open("/dev/snd/timer", O_RDONLY | O_NONBLOCK);
    CHECK(sl >= 0);
    // The slave names its master by the process id. It may be started before the master exists,
    // but it has no timer to describe until then.
    CHECK(timer_select_id(sl, 0, 1, -1, getpid(), 0) == 0);
    timer_info info;
    CHECK(ioctl(sl, TMR_INFO, &info) == -EBADFD);
    CHECK(ioctl(sl, TMR_START, nullptr) == 0);

    int fd = open("/dev/snd/timer", O_RDONLY);
    CHECK(fd >= 0);
    int one = 1;
    CHECK(ioctl(fd, TMR_TREAD, &one) == 0);
    CHECK(timer_select_id(fd, 1, 0, -1, 0, 0) == 0);
    // Selecting the system timer through fd supplied the master, and the waiting slave was
    // attached to it.
    CHECK(ioctl(sl, TMR_INFO, &info) == 0 && !strcmp(info.name, "system timer"));
    CHECK(timer_set(fd, 1, 5, (1u << EV_TICK) | (1u << EV_START) | (1u << EV_STOP) | (1u << EV_RESOLUTION),
                    32) == 0);
    CHECK(ioctl(fd, TMR_START, nullptr) == 0);
    timer_tread t[4];
    // Start stops the instance first, which is notified too.
    CHECK(read(fd, t, sizeof(t[0])) == 16 && t[0].event == EV_STOP);
    CHECK(read(fd, t, sizeof(t[0])) == 16 && t[0].event == EV_START && t[0].val == 1000000);
    CHECK(read(fd, t, sizeof(t[0])) == 16 && t[0].event == EV_RESOLUTION && t[0].val == 1000000);
    CHECK(read(fd, t, sizeof(t[0])) == 16 && t[0].event == EV_TICK && t[0].val >= 5 && t[0].sec + t[0].nsec > 0);
    msleep(30);
    timer_read r[2];
    // The slave never asked for time stamps, so its records are the plain 8-byte ones. It is
    // non-blocking, so missing ticks would fail the check instead of hanging.
    CHECK(read(sl, r, sizeof(r)) == 8 && r[0].resolution == 1000000 && r[0].ticks >= 5);
    CHECK(ioctl(fd, TMR_STOP, nullptr) == 0);
    int got = read(fd, t, sizeof(t));
    // Unread ticks may come before the stop. The 30 ms held about six expiries of 5 ticks, and
    // only if they merge is the stop sure to be among the four records that t can hold.
    CHECK(got >= 16 && t[got / 16 - 1].event == EV_STOP);
    close(fd);
    // Its master gone, the slave has no timer again.
    CHECK(ioctl(sl, TMR_INFO, &info) == -EBADFD);
    close(sl);

    // A full queue of 32 records only counts overruns.
    fd = open("/dev/snd/timer", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0 && ioctl(fd, TMR_TREAD, &one) == 0 && timer_select_id(fd, 1, 0, -1, 0, 0) == 0);
    // 10000 ticks are 10 seconds, so no expiry disturbs the count. Twenty starts give a stop and a
    // start each, 40 events: 32 fill the queue and 8 are counted as overruns.
    CHECK(timer_set(fd, 0, 10000, (1u << EV_START) | (1u << EV_STOP), 32) == 0);
    for (int i = 0; i < 20; i++)
        CHECK(ioctl(fd, TMR_START, nullptr) == 0);
    timer_status st;
    CHECK(ioctl(fd, TMR_STATUS, &st) == 0 && st.queue == 32 && st.overrun == 8);
    static timer_tread all[40];
    // The oldest records are kept and the later ones lost, so the queue still begins with the
    // first stop and start. There is room for 40 records, so the 32 come from the queue and not
    // from the buffer.
    CHECK(read(fd, all, sizeof(all)) == 32 * 16 && all[0].event == EV_STOP && all[1].event == EV_START);
    CHECK(read(fd, all, sizeof(all)) == -EAGAIN);
    close(fd);
    return 0;
}

// Attaches to the playback stream's own timer, which ticks once per period. The timer is started
// before the stream is even opened and then waits for it.
int t_timer_pcm()
{
    int fd = open("/dev/snd/timer", O_RDONLY);
    CHECK(fd >= 0);
    int one = 1;
    CHECK(ioctl(fd, TMR_TREAD, &one) == 0);
    CHECK(timer_select_id(fd, 3, 0, 0, 0, 0) == 0);
    CHECK(timer_set(fd, 1, 1,
                    (1u << EV_TICK) | (1u << EV_MSTART) | (1u << EV_MSTOP) | (1u << EV_MCONTINUE) |
                        (1u << EV_MPAUSE)) == 0);
    CHECK(ioctl(fd, TMR_START, nullptr) == 0);
    int play = open("/dev/snd/pcmC0D0p", O_RDWR);
    CHECK(play >= 0);
    CHECK(setup(play, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    timer_status st;
    // The resolution is the length of one period: 1024 frames at 48000 per second are 21333333 ns.
    CHECK(ioctl(fd, TMR_STATUS, &st) == 0 && st.resolution == 21333333);
    static s16 out[4096];
    CHECK(write(play, out, sizeof(out)) == (int)sizeof(out));
    CHECK(pcm_state(play) == STATE_RUNNING || ioctl(play, PCM_START, nullptr) == 0);
    timer_tread t;
    // EV_START is not in the filter, so the first record is the start of the stream itself.
    CHECK(read(fd, &t, sizeof(t)) == 16 && t.event == EV_MSTART && t.val == 21333333);
    CHECK(read(fd, &t, sizeof(t)) == 16 && t.event == EV_TICK && t.val >= 1);
    // Pause and release reach the timer's users as master events.
    CHECK(ioctl(play, PCM_PAUSE, (const void*)1) == 0);
    // Ticks from before the pause may still be queued, so they are skipped up to the first other
    // event.
    while (read(fd, &t, sizeof(t)) == 16 && t.event == EV_TICK) {
    }
    CHECK(t.event == EV_MPAUSE && t.val == 0);
    CHECK(ioctl(play, PCM_PAUSE, (const void*)0) == 0);
    CHECK(read(fd, &t, sizeof(t)) == 16 && t.event == EV_MCONTINUE && t.val == 21333333);
    CHECK(ioctl(play, PCM_DROP, nullptr) == 0);
    bool stopped = false;
    while (!stopped && read(fd, &t, sizeof(t)) == 16)
        stopped = t.event == EV_MSTOP;
    CHECK(stopped);
    close(play);
    close(fd);
    return 0;
}

// ---- Channel maps ----

struct ctl_tlv {
    u32 numid, length;
    u32 tlv[16];
};

// Finds a channel map by name and returns its numid. A negative result is either the error of the
// call or -1 for an element with an unexpected description, so callers need only test for a
// positive number.
int chmap_numid(int ctl, const char* name)
{
    elem_info ei;
    memset(&ei, 0, sizeof(ei));
    ei.id.iface = 3;
    strcpy(ei.id.name, name);
    int err = ioctl(ctl, CTL_ELEM_INFO, &ei);
    if (err < 0)
        return err;
    return ei.type == 2 && ei.count == 2 && ei.value.integer.max == 36 && ei.access == 0x10000011 ? ei.id.numid
                                                                                                     : -1;
}

int read_chmap(int ctl, int numid, elem_value* v)
{
    // The pattern makes zeros in the result proof that the driver wrote them. The id is cleared
    // again because the element is looked up by it, here through the numid alone.
    memset(v, 0x55, sizeof(*v));
    memset(&v->id, 0, sizeof(v->id));
    v->id.numid = numid;
    return ioctl(ctl, CTL_ELEM_READ, v);
}

int t_channel_maps()
{
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    CHECK(ctl >= 0);
    int pmap = chmap_numid(ctl, "Playback Channel Map"), cmap = chmap_numid(ctl, "Capture Channel Map");
    CHECK(pmap > 0 && cmap > 0);
    static elem_value v;
    // A closed substream reads all zeros.
    CHECK(read_chmap(ctl, pmap, &v) == 0 && v.value[0] == 0 && v.value[1] == 0 && v.value[127] == 0);
    v.id.numid = pmap;
    CHECK(ioctl(ctl, CTL_ELEM_WRITE, &v) < 0);
    int play = open("/dev/snd/pcmC0D0p", O_RDWR), cap = open("/dev/snd/pcmC0D0c", O_RDWR);
    CHECK(play >= 0 && cap >= 0);
    CHECK(setup(play, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0 && setup(cap, ACCESS_RW_INTERLEAVED, 1024, 4096) == 0);
    // The stream has one channel: the first position is 2, mono, and the unused second one is 0.
    CHECK(read_chmap(ctl, pmap, &v) == 0 && v.value[0] == 2 && v.value[1] == 0);
    // The capture side offers only a stereo layout.
    CHECK(read_chmap(ctl, cmap, &v) == -EINVAL);
    close(play);
    close(cap);
    // The playback layouts: mono and stereo (the larger ones are beyond two channels).
    static ctl_tlv tlv;
    memset(&tlv, 0, sizeof(tlv));
    tlv.numid = pmap;
    tlv.length = sizeof(tlv.tlv);
    CHECK(ioctl(ctl, CTL_TLV_READ, &tlv) == 0);
    // The container has type 0 and 28 bytes of content: mono as type 0x101 with 4 bytes (2), then
    // stereo with 8 bytes (3, 4). That is 3 + 4 words, or 28 bytes.
    const u32 want[] = {0, 28, 0x101, 4, 2, 0x101, 8, 3, 4};
    CHECK(!memcmp(tlv.tlv, want, sizeof(want)));
    tlv.numid = cmap;
    CHECK(ioctl(ctl, CTL_TLV_READ, &tlv) == 0 && tlv.tlv[1] == 16 && tlv.tlv[4] == 3 && tlv.tlv[5] == 4);
    // 8 bytes hold only the outer header. The 20 tried next are still short of the 24 that the
    // capture list needs, 8 of header and 16 of content.
    tlv.length = 8;
    CHECK(ioctl(ctl, CTL_TLV_READ, &tlv) == -ENOMEM);
    tlv.length = 20;
    CHECK(ioctl(ctl, CTL_TLV_READ, &tlv) == -ENOMEM);
    close(ctl);
    return 0;
}

// Each case has to close its PCM nodes: a later blocking open of a substream still held would wait
// and not fail.
constexpr test_case cases[] = {
    {"proc texts", t_proc_texts},
    {"reserved DMA buffers", t_page_reserve},
    {"control elements", t_control_elements},
    {"control events and user elements", t_control_events},
    {"pcm information and refinement", t_pcm_info_and_refine},
    {"tone through read and write", t_tone_rw},
    {"tone through the mapped buffer", t_tone_mmap},
    {"tone through vectored transfers", t_tone_vectored},
    {"xrun, pause and non-blocking transfers", t_xrun_pause_nonblock},
    {"blocking open waits for the holder", t_open_waits_for_holder},
    {"timer list and descriptions", t_timer_enumerate},
    {"system timer ticks in plain records", t_timer_system_ticks},
    {"time-stamped records and a slave instance", t_timer_tread_and_slave},
    {"pcm timer ticks per period", t_timer_pcm},
    {"channel maps", t_channel_maps},
};

}  // namespace

int main(int, char**, char**)
{
    // Running as init, nothing has mounted /proc yet, and the text files and the misc minor are
    // read from there. 100 lies above the number of cases, so it cannot be confused with a failed
    // one.
    if (sys(nr::mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) != 0)
        return 100;
    return run_cases("sound", cases);
}
