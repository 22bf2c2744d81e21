// A capture driver for the user program: /dev/video0 ("vtest capture")
// answers through the framework's dispatcher with two formats, the PAL and
// NTSC-M standards, one input, buffer requests that check their planes,
// and a control handler holding integer, boolean, menu, integer-menu,
// bitmask, string, button and read-only controls plus an auto cluster
// (automatic gain with a volatile gain).  The private request 192 queues
// a vertical-sync event, 193 unregisters the node as an unplug would; a request with a known number but another size
// reaches the default hook, which answers with its number.
// /dev/video1 ("vtest handles") is a second node with an old-style ioctl
// hook, no media-device record and no controls of its own: each open
// file gets a handler with one control, and its timings query fails
// after filling in the record.
#include <drelm/errno.h>
#include <drelm/init.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/media/v4d2-device.h>
#include <drelm/media/v4d2-fh.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/string.h>

namespace {

v4d2_device vdev_record;
video_device vdev;
DEFINE_MUTEX(vdev_lock);
v4d2_ctrl_handler hdl;
// The YUYV default is self-consistent: 640 pixels at 2 bytes each give 1280 bytes per line, and
// 1280 * 480 lines give the image size of 614400.
v4d2_pix_format current_fmt = {640, 480, 0x56595559, 1, 1280, 614400, 7, 0};
// Nothing here writes this: s_input accepts input 0 alone, so the zero it starts with stays
// correct.
unsigned current_input;
u64 current_std = 0xff;
v4d2_ctrl* auto_gain;
v4d2_ctrl* gain;
int s_ctrl_calls;

int querycap(file*, void*, void* arg)
{
    auto* cap = (v4d2_capability*)arg;
    strlcpy((char*)cap->driver, "vtest", sizeof(cap->driver));
    strlcpy((char*)cap->card, "Drelm test capture", sizeof(cap->card));
    strlcpy((char*)cap->bus_info, "platform:vtest", sizeof(cap->bus_info));
    cap->device_caps = V4D2_CAP_VIDEO_CAPTURE | V4D2_CAP_STREAMING;
    cap->capabilities = cap->device_caps | V4D2_CAP_DEVICE_CAPS;
    return 0;
}

int enum_fmt(file*, void*, void* arg)
{
    static constexpr struct {
        const char* name;
        u32 fourcc;
    } formats[] = {{"YUYV 4:2:2", 0x56595559}, {"RGB565", 0x50424752}};
    auto* f = (v4d2_fmtdesc*)arg;
    // An application enumerates from index 0 until it gets an error, so index 2 must fail to end
    // the list after the two entries.
    if (f->index >= 2)
        return -EINVAL;
    strlcpy((char*)f->description, formats[f->index].name, sizeof(f->description));
    f->pixelformat = formats[f->index].fourcc;
    return 0;
}

int g_fmt(file*, void*, void* arg)
{
    ((v4d2_format*)arg)->fmt.pix = current_fmt;
    return 0;
}

// What follows the picture format must reach the driver zeroed.
int try_fmt(file*, void*, void* arg)
{
    auto* f = (v4d2_format*)arg;
    // raw_data overlays the whole format union, so the scan starts right after the picture format.
    // One nonzero byte there fails both TRY and S_FMT, since s_fmt calls this function.
    for (unsigned i = sizeof(v4d2_pix_format); i < sizeof(f->fmt.raw_data); i++)
        if (f->fmt.raw_data[i])
            return -EIO;
    // An unknown pixel format is replaced by YUYV instead of being refused, so the caller learns
    // the substitute from the returned record.
    if (f->fmt.pix.pixelformat != 0x56595559 && f->fmt.pix.pixelformat != 0x50424752)
        f->fmt.pix.pixelformat = 0x56595559;
    if (f->fmt.pix.width > 1920)
        f->fmt.pix.width = 1920;
    // Both formats take 2 bytes per pixel. This has to follow the clamp: a requested width of 4000
    // becomes 1920 and yields 3840, not 8000.
    f->fmt.pix.bytesperline = f->fmt.pix.width * 2;
    return 0;
}

int s_fmt(file* fl, void* fh, void* arg)
{
    // The request is adjusted in place first, so current_fmt receives the adjusted values, and a
    // failed check leaves the old format standing.
    int ret = try_fmt(fl, fh, arg);
    if (!ret)
        current_fmt = ((v4d2_format*)arg)->fmt.pix;
    return ret;
}

int reqbufs(file*, void*, void* arg)
{
    auto* r = (v4d2_requestbuffers*)arg;
    // The limit matches querybuf, which knows indexes 0 to 7: a request for 20 buffers is answered
    // with 8.
    if (r->count > 8)
        r->count = 8;
    return 0;
}

int querybuf(file*, void*, void* arg)
{
    auto* b = (v4d2_buffer*)arg;
    if (b->index >= 8)
        return -EINVAL;
    b->length = 614400;
    // 0x96000 is 614400, the buffer length, so the offsets lie back to back without overlap; index
    // 2 starts at 1228800.
    b->m.offset = b->index * 0x96000;
    return 0;
}

int s_std(file*, void*, void* arg)
{
    current_std = *(u64*)arg;
    return 0;
}

int enum_input(file*, void*, void* arg)
{
    auto* in = (v4d2_input*)arg;
    if (in->index)
        return -EINVAL;
    strlcpy((char*)in->name, "Camera", sizeof(in->name));
    in->type = 2;
    in->std = 0x10ff;
    return 0;
}

int g_input(file*, void*, void* arg)
{
    *(unsigned*)arg = current_input;
    return 0;
}

int s_input(file*, void*, unsigned i) { return i ? -EINVAL : 0; }

int subscribe(v4d2_fh* fh, const v4d2_event_subscription* sub)
{
    if (sub->type == V4D2_EVENT_CTRL)
        return v4d2_ctrl_subscribe_event(fh, sub);
    if (sub->type == V4D2_EVENT_VSYNC)
        return v4d2_event_subscribe(fh, sub, 2, nullptr);
    return -EINVAL;
}

int unsubscribe(v4d2_fh* fh, const v4d2_event_subscription* sub) { return v4d2_event_unsubscribe(fh, sub); }

long private_ioctl(file*, void*, bool, unsigned int cmd, void*)
{
    // The whole command word is compared. Its low byte 0xc0 is the number 192, but the same number
    // with an argument size encoded makes a different word and falls through to the last return.
    if (cmd == 0x200056c0) {
        v4d2_event ev = {};
        ev.type = V4D2_EVENT_VSYNC;
        ev.u.data[0] = 4;
        v4d2_event_queue(&vdev, &ev);
        return 0;
    }
    if (cmd == 0x200056c1) {
        // Unplugged: open files stay, the node goes.
        video_unregister_device(&vdev);
        return 0;
    }
    // Keeps only the number byte of the command, so 0x200456c0 gives 192 as a positive result, not
    // an error.
    return cmd & 0xff;
}

constexpr v4d2_ioctl_ops ops = [] {
    // Value-initialising leaves each operation not assigned below null.
    v4d2_ioctl_ops o = {};
    o.vidioc_querycap = querycap;
    o.vidioc_enum_fmt_vid_cap = enum_fmt;
    o.vidioc_g_fmt_vid_cap = g_fmt;
    o.vidioc_s_fmt_vid_cap = s_fmt;
    o.vidioc_try_fmt_vid_cap = try_fmt;
    o.vidioc_reqbufs = reqbufs;
    o.vidioc_querybuf = querybuf;
    // There is no real queue: queueing and dequeueing run the same index check and fill in the
    // same length and offset as a query.
    o.vidioc_qbuf = querybuf;
    o.vidioc_dqbuf = querybuf;
    o.vidioc_s_std = s_std;
    o.vidioc_enum_input = enum_input;
    o.vidioc_g_input = g_input;
    o.vidioc_s_input = s_input;
    o.vidioc_subscribe_event = subscribe;
    o.vidioc_unsubscribe_event = unsubscribe;
    o.vidioc_default = private_ioctl;
    return o;
}();

unsigned int vtest_poll(file* f, poll_table_struct* wait) { return v4d2_ctrl_poll(f, wait); }

const v4d2_file_operations fops = {
    .poll = vtest_poll,
    .unlocked_ioctl = video_ioctl2,
    .open = v4d2_fh_open,
    .release = v4d2_fh_release,
};

// The framework passes the cluster's master, which is auto_gain because it is cluster[0]. With
// automatic gain on, a read of the gain gives 42; with it off, gain keeps its stored value.
int g_volatile(v4d2_ctrl* ctrl)
{
    if (ctrl == auto_gain && auto_gain->val.val)
        gain->val.val = 42;
    return 0;
}

int s_ctrl(v4d2_ctrl*)
{
    s_ctrl_calls++;
    return 0;
}

// 100 lies inside the range contrast is registered with, so the framework's own range check lets
// it through and the refusal comes from here; 99 is accepted.
int try_ctrl(v4d2_ctrl* ctrl)
{
    // The hardware cannot show full contrast.
    if (ctrl->id == V4D2_CID_CONTRAST && ctrl->val.val == 100)
        return -EBUSY;
    return 0;
}

const v4d2_ctrl_ops ctrl_ops = {.g_volatile_ctrl = g_volatile, .try_ctrl = try_ctrl, .s_ctrl = s_ctrl};

const char* const patterns[] = {"Disabled", "Colour Bars", "", "Checkers", nullptr};
const s64 iso_values[] = {100, 200, 400, 800};

// The record is a static object, so there is nothing to free when its last reference goes.
void release_record(v4d2_device*) {}

video_device vdev2;
v4d2_ctrl_handler fh_hdl;

int fh_querycap(file*, void*, void* arg)
{
    auto* cap = (v4d2_capability*)arg;
    strlcpy((char*)cap->driver, "vtest2", sizeof(cap->driver));
    return 0;
}

// The second word is written before the error is returned, so a caller can tell whether the record
// is copied back even when the query fails.
int query_dv_timings(file*, void*, void* arg)
{
    ((u32*)arg)[1] = 1280;
    return -ENOLINK;
}

constexpr v4d2_ioctl_ops ops2 = [] {
    v4d2_ioctl_ops o = {};
    o.vidioc_querycap = fh_querycap;
    o.vidioc_query_dv_timings = query_dv_timings;
    return o;
}();

int fh_open(file* f)
{
    // The open must come first, because it creates the handle in f_private that is changed next.
    // Each handle is pointed at the same static fh_hdl, so open files share the control's value.
    int ret = v4d2_fh_open(f);
    if (!ret)
        ((v4d2_fh*)f->f_private)->ctrl_handler = &fh_hdl;
    return ret;
}

const v4d2_file_operations fops2 = {
    .ioctl = video_ioctl2,
    .open = fh_open,
    .release = v4d2_fh_release,
};

int __init vtest2_init(void)
{
    v4d2_ctrl_handler_init(&fh_hdl, 1);
    v4d2_ctrl_new_std(&fh_hdl, nullptr, 0x980903, -90, 90, 1, 0);
    if (fh_hdl.error)
        return fh_hdl.error;
    strlcpy(vdev2.name, "vtest handles", sizeof(vdev2.name));
    vdev2.fops = &fops2;
    vdev2.ioctl_ops = &ops2;
    vdev2.release = video_device_release_empty;
    return video_register_device(&vdev2, VFL_TYPE_GRABBER, 1);
}

int __init vtest_init(void)
{
    // With no parent device to derive a name from, the name must be set before registration.
    strlcpy(vdev_record.name, "vtest", sizeof(vdev_record.name));
    vdev_record.release = release_record;
    int err = v4d2_device_register(nullptr, &vdev_record);
    if (err)
        return err;

    // The 16 is a sizing hint for the lookup table, not a limit on the number of controls.
    v4d2_ctrl_handler_init(&hdl, 16);
    v4d2_ctrl_new_std(&hdl, &ctrl_ops, V4D2_CID_BRIGHTNESS, 0, 255, 10, 128);
    v4d2_ctrl_new_std(&hdl, &ctrl_ops, V4D2_CID_CONTRAST, 0, 100, 1, 50);
    v4d2_ctrl_new_std(&hdl, &ctrl_ops, 0x980909, 0, 5, 2, 1);
    v4d2_ctrl_new_std_menu(&hdl, &ctrl_ops, 0x980918, 3, 0, 1);
    // The mask 0x2 has bit 1 set, which removes entry 1, "Colour Bars", from the menu; entry 0 is
    // the default.
    v4d2_ctrl_new_std_menu_items(&hdl, &ctrl_ops, 0x9f0903, 3, 0x2, 0, patterns);
    // The highest index is 3 and the default index 1, so the control starts at iso_values[1],
    // which is 200.
    v4d2_ctrl_new_int_menu(&hdl, &ctrl_ops, 0x9a0917, 3, 1, iso_values);
    v4d2_ctrl_new_std(&hdl, &ctrl_ops, 0x980927, 1, 32, 1, 2);
    v4d2_ctrl_new_std(&hdl, &ctrl_ops, 0x9a0906, 0, 0, 0, 0);
    auto_gain = v4d2_ctrl_new_std(&hdl, &ctrl_ops, 0x980912, 0, 1, 1, 1);
    gain = v4d2_ctrl_new_std(&hdl, &ctrl_ops, 0x980913, 0, 255, 1, 10);
    v4d2_ctrl_config str = {};
    str.ops = &ctrl_ops;
    str.id = 0x00981001;
    str.name = "Test String";
    str.type = V4D2_CTRL_TYPE_STRING;
    // For a string these bound its length: 2, 4, 6 and 8 characters fit the step, while 3 does
    // not.
    str.min = 2;
    str.max = 8;
    str.step = 2;
    v4d2_ctrl_new_custom(&hdl, &str, nullptr);
    v4d2_ctrl_config mask = {};
    mask.ops = &ctrl_ops;
    mask.id = 0x00981002;
    mask.name = "Test Bitmask";
    mask.type = V4D2_CTRL_TYPE_BITMASK;
    // For a bitmask the maximum is the set of usable bits, here 0 to 3; the default 0x05 sets bits
    // 0 and 2. Minimum and step stay zero, as this type requires.
    mask.max = 0x0f;
    mask.def = 0x05;
    v4d2_ctrl_new_custom(&hdl, &mask, nullptr);
    // The handler keeps the first error and turns later additions into no-ops, so one check covers
    // all the controls above. It must precede the clustering, which needs both pointers valid.
    if (hdl.error)
        return hdl.error;
    // Static because the controls keep pointing into this array after the function returns.
    static v4d2_ctrl* cluster[2];
    cluster[0] = auto_gain;
    cluster[1] = gain;
    // The 0 is the auto_gain value that means manual, and true makes gain volatile while automatic
    // mode is on, which is what brings g_volatile into play.
    v4d2_ctrl_auto_cluster(2, cluster, 0, true);
    // The failures a driver can make while building are recorded, not fatal.
    v4d2_ctrl_handler scratch;
    v4d2_ctrl_handler_init(&scratch, 1);
    // The first addition fails because a menu control cannot be made by the plain constructor. The
    // second is valid by itself and is refused only because the scratch handler already holds
    // -EINVAL, so the order matters.
    bool refused = !v4d2_ctrl_new_std(&scratch, nullptr, 0x980918, 0, 3, 1, 0) && scratch.error == -EINVAL &&
                   !v4d2_ctrl_new_std(&scratch, nullptr, V4D2_CID_BRIGHTNESS, 0, 255, 1, 0) && scratch.error == -EINVAL;
    // Freed before the result is tested, so both outcomes release it.
    v4d2_ctrl_handler_free(&scratch);
    if (!refused)
        return -EINVAL;

    // The node sets no handler of its own and takes this one from the device record when it is
    // registered, so this assignment has to come before that.
    vdev_record.ctrl_handler = &hdl;
    strlcpy(vdev.name, "vtest capture", sizeof(vdev.name));
    vdev.v4d2_dev = &vdev_record;
    vdev.fops = &fops;
    vdev.ioctl_ops = &ops;
    vdev.release = video_device_release_empty;
    vdev.lock = &vdev_lock;
    // 0x10ff joins the PAL bits 0xff with the NTSC-M bit 0x1000, the same set enum_input reports;
    // the current norm must be part of it.
    vdev.tvnorms = 0x10ff;
    vdev.current_norm = 0xff;
    set_bit(V4D2_FL_USE_FH_PRIO, &vdev.flags);
    // -1 asks for the first free number, whereas vtest2_init asks for number 1.
    return video_register_device(&vdev, VFL_TYPE_GRABBER, -1);
}
// Calls of the same level run in the order they are listed here, so the capture node picks its
// number first. The second node registers even if the first fails.
late_initcall(vtest_init);
late_initcall(vtest2_init);

}  // namespace
