// Video ioctl logging: the ioctl-name printer's layouts, and the lines the
// dispatcher writes at debug levels 1 and 2 for read, write-only and
// failing requests on a node with a few hooks.
#include <drelm/errno.h>
#include <drelm/fcntl.h>
#include <drelm/ktest.h>
#include <drelm/media/v4d2-dev.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/media/videodev2.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/syscalls.h>
#include "../fs/fs_test_util.h"
#include "../klog.h"

namespace {

// Checks logging by reading the kernel log back: take a mark, trigger something that logs, then
// search what came after the mark for the expected text. The first test hands raw command numbers
// straight to the name printer. The second registers a device whose hooks give fixed answers,
// opens it through a device node and sends ioctls through video_ioctl2, so the values in each line
// are known beforehand. It lowers the device's debug field from 2 to 0 along the way, and closes
// the file before the node and the device go away.
KTEST_STAGE(KTEST_LATE, video_log, ioctl_names)
{
    struct row { unsigned cmd; const char* text; };
    // The top three bits are the direction: 1 is none (0x20005801), 2 is read (0x40046401), 6 is
    // both (0xc0045678), while 3, 5, 0 and 7 print *ERR*. The low two bytes are the letter and the
    // number: 0x5678 gives 'V' and 120.
    const row rows[] = {
        {0xc0045678, "kt: v4d2 ioctl 'V', dir=rw, #120 (0xc0045678)"},
        {0x40046401, "kt: v4d2_int ioctl 'd', dir=r-, #1 (0x40046401)"},
        {0x20005801, "kt: unknown ioctl 'X', dir=--, #1 (0x20005801)"},
        {0x60045678, "kt: v4d2 ioctl 'V', dir=*ERR*, #120 (0x60045678)"},
        {0xa0045678, "kt: v4d2 ioctl 'V', dir=*ERR*, #120 (0xa0045678)"},
        {0x00045678, "kt: v4d2 ioctl 'V', dir=*ERR*, #120 (0x00045678)"},
        {0xe0045678, "kt: v4d2 ioctl 'V', dir=*ERR*, #120 (0xe0045678)"},
        {VIDIOC_QUERYCAP, "kt: VIDIOC_QUERYCAP"},
    };
    for (const row& r : rows) {
        u64 mark = klog_mark();
        v4d_printk_ioctl("kt", r.cmd);
        // The printer leaves its line open, so the newline is added here as a continuation.
        printk(KERN_CONT "\n");
        if (!klog_has(mark, r.text))
            ktest_fail(__ktest, __FILE__, __LINE__, "no \"%s\"", r.text);
    }
}

int querycap(file*, void*, void* arg)
{
    auto* cap = (v4d2_capability*)arg;
    strcpy((char*)cap->driver, "ktlog");
    strcpy((char*)cap->card, "log card");
    strcpy((char*)cap->bus_info, "platform:kt");
    cap->version = 0x030906;
    cap->capabilities = 0x84000001;
    cap->device_caps = 0x04000001;
    return 0;
}

int s_audio(file*, void*, void* arg)
{
    // Index 7 has no input.
    return *(u32*)arg == 7 ? -EINVAL : 0;
}

// Word 0 is the index, which this hook ignores; the name starts at word 1 and the mode is word 10.
int g_audio(file*, void*, void* arg)
{
    auto* a = (u32*)arg;
    strcpy((char*)&a[1], "Line");
    a[9] = 0x1;
    a[10] = 0x2;
    return 0;
}

int g_tuner(file*, void*, void*) { return -EINVAL; }

int enum_framesizes(file*, void*, void* arg)
{
    auto* f = (u32*)arg;  // index, pixel format, type, then the sizes
    f[2] = 3;
    // The log pairs entries three apart as width x height: sw[0] and sw[3] become min=32x24.
    const u32 sw[6] = {32, 1920, 16, 24, 1080, 8};  // widths min, max, step; heights min, max, step
    memcpy(&f[3], sw, sizeof(sw));
    return 0;
}

// The device is static, so there is nothing to free.
void release_none(video_device*) {}

const v4d2_file_operations log_fops = {.unlocked_ioctl = video_ioctl2};

KTEST_STAGE(KTEST_LATE, video_log, dispatcher_lines)
{
    static v4d2_ioctl_ops ops;
    // Statics keep their contents between runs, so the table is cleared before the hooks are set.
    ops = {};
    ops.vidioc_querycap = querycap;
    ops.vidioc_s_audio = s_audio;
    ops.vidioc_g_audio = g_audio;
    ops.vidioc_g_tuner = g_tuner;
    ops.vidioc_enum_framesizes = enum_framesizes;
    static video_device vdev;
    vdev = {};
    strlcpy(vdev.name, "ktlog", sizeof(vdev.name));
    vdev.fops = &log_fops;
    vdev.ioctl_ops = &ops;
    vdev.release = release_none;
    // With -1 the core picks the number, which is why the expected lines take the name from
    // dev_name.
    KASSERT_EQ(video_register_device(&vdev, VFL_TYPE_GRABBER, -1), 0);

    kernel_ds_guard ds;
    // A run that stopped at an assertion may have left the node behind, and mknod fails on an
    // existing name.
    sys_unlink("/kt-vlog");
    KASSERT_EQ(sys_mknod("/kt-vlog", S_IFCHR | 0600, new_encode_dev(vdev.dev.devt)), 0);
    long fd = sys_open("/kt-vlog", O_RDWR, 0);
    KASSERT_TRUE(fd >= 0);
    const char* node = dev_name(&vdev.dev);
    char want[200];

    // Level 2: a read request with its answer.
    vdev.debug = 2;
    static v4d2_capability cap;
    u64 mark = klog_mark();
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_QUERYCAP, (unsigned long)&cap), 0);
    snprintf(want, sizeof(want), "%s: VIDIOC_QUERYCAP: driver=ktlog, card=log card, bus=platform:kt, "
             "version=0x00030906, capabilities=0x84000001, device_caps=0x04000001", node);
    KEXPECT_TRUE(klog_has(mark, want));

    // A write-only request is logged before the call, and after it only
    // when it fails.
    u32 audio[13] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2};
    mark = klog_mark();
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_S_AUDIO, (unsigned long)audio), 0);
    snprintf(want, sizeof(want), "%s: VIDIOC_S_AUDIO: index=1, mode=0x2", node);
    KEXPECT_TRUE(klog_has(mark, want));
    snprintf(want, sizeof(want), "%s: error", node);
    KEXPECT_FALSE(klog_has(mark, want));
    // s_audio refuses index 7 with -EINVAL, which is the -22 in the line. That line has no ioctl
    // name, since the request was already logged before the call.
    audio[0] = 7;
    mark = klog_mark();
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_S_AUDIO, (unsigned long)audio), -EINVAL);
    snprintf(want, sizeof(want), "%s: error -22", node);
    KEXPECT_TRUE(klog_has(mark, want));

    // A stepwise frame-size answer: minimum, maximum, step.
    u32 sizes[11] = {0, 0x56595559};
    mark = klog_mark();
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_ENUM_FRAMESIZES, (unsigned long)sizes), 0);
    // 0x56595559 read from its low byte up is 59 55 59 56, the letters YUYV.
    snprintf(want, sizeof(want), "%s: VIDIOC_ENUM_FRAMESIZES: index=0, pixelformat=YUYV, type=3 "
             "min=32x24, max=1920x1080, step=16x8", node);
    KEXPECT_TRUE(klog_has(mark, want));

    // Level 1: the name alone, or the error.
    vdev.debug = 1;
    static u32 tuner[21];
    mark = klog_mark();
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_G_TUNER, (unsigned long)tuner), -EINVAL);
    snprintf(want, sizeof(want), "%s: VIDIOC_G_TUNER: error -22", node);
    KEXPECT_TRUE(klog_has(mark, want));
    mark = klog_mark();
    // The buffer still holds index 7 from the failed request; g_audio succeeds regardless.
    KEXPECT_EQ(sys_ioctl(fd, VIDIOC_G_AUDIO, (unsigned long)audio), 0);
    snprintf(want, sizeof(want), "%s: VIDIOC_G_AUDIO", node);
    KEXPECT_TRUE(klog_has(mark, want));
    KEXPECT_FALSE(klog_has(mark, "name=Line"));

    // Level 0: nothing.
    vdev.debug = 0;
    // A new mark is needed because the level 1 line for the same ioctl is still in the log.
    mark = klog_mark();
    sys_ioctl(fd, VIDIOC_G_TUNER, (unsigned long)tuner);
    KEXPECT_FALSE(klog_has(mark, "VIDIOC_G_TUNER"));

    sys_close(fd);
    fs_settle();
    sys_unlink("/kt-vlog");
    video_unregister_device(&vdev);
}

}  // namespace
