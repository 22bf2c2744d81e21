// The video ioctl dispatcher: copies arguments (and the arrays some of
// them point to) between user and kernel memory, refuses what a node does
// not offer, checks priorities, fills in what the framework can answer
// itself and calls the driver's hooks.
#include <drelm/bitmap.h>
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/media/v4d2-device.h>
#include <drelm/media/v4d2-fh.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/printk.h>
#include <drelm/slab.h>
#include <drelm/string.h>
#include <drelm/uaccess.h>

#include "v4d2-core-priv.h"

#define DRELM_VERSION_CODE 0x030906

namespace {

// A command packs its number in bits 0 to 7, its type letter in bits 8 to 15, the argument size in
// 13 bits from bit 16 and the direction in the top 3 bits. For example 0xc0245628 splits into
// number 40, type 'V', size 36 and direction 6, which is read and write. "No argument" is the
// value 1, not 0, so compare with _IOC_NONE instead of testing for zero.
constexpr unsigned _IOC_NONE = 1, _IOC_READ = 2, _IOC_WRITE = 4;
constexpr unsigned ioc_nr(unsigned cmd) { return cmd & 0xff; }
constexpr unsigned ioc_type(unsigned cmd) { return (cmd >> 8) & 0xff; }
constexpr unsigned ioc_size(unsigned cmd) { return (cmd >> 16) & 0x1fff; }
constexpr unsigned ioc_dir(unsigned cmd) { return cmd >> 29; }

constexpr u32 INFO_FL_PRIO = 1 << 0;
constexpr u32 INFO_FL_CTRL = 1 << 1;
constexpr u32 INFO_FL_STD = 1 << 2;
constexpr u32 INFO_FL_FUNC = 1 << 3;
constexpr u32 INFO_FL_QUEUE = 1 << 4;
// Keeps a byte count in the upper half of the flags: video_usercopy copies just the first n bytes
// of the argument from user space and zeroes the rest. A count of 0 means the whole argument is
// copied.
constexpr u32 INFO_FL_CLEAR(u32 n) { return n << 16; }
constexpr u32 INFO_FL_CLEAR_MASK = 0x1fff << 16;

typedef int (*v4d2_func)(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg);

// One row of the command table. The flags say which union member is valid: INFO_FL_STD means
// offset, a hook called as it stands, and INFO_FL_FUNC means func, a handler in this file. Reading
// the other member would treat an offset as a code address or the reverse.
struct v4d2_ioctl_info {
    u32 ioctl;
    u32 flags;
    const char* name;
    union {
        size_t offset;
        v4d2_func func;
    };
};

// Fetches the hook stored at a byte offset into ops and calls it through one common signature. It
// makes no null test, so the caller must know that the hook is set, through has_hook or through
// the valid_ioctls bit of the command.
int ops_call(const v4d2_ioctl_ops* ops, size_t offset, file* f, void* fh, void* arg)
{
    typedef int (*hook)(file*, void*, void*);
    hook h = *(const hook*)((const char*)ops + offset);
    return h(f, fh, arg);
}

bool has_hook(const v4d2_ioctl_ops* ops, size_t offset) { return *(void* const*)((const char*)ops + offset); }

// Format handlers: which buffer types a node of this kind accepts.
bool is_vid(video_device* vfd) { return vfd->vfl_type == VFL_TYPE_GRABBER; }
// Receive and transmit are tested by exclusion, so a node whose direction is neither VFL_DIR_RX
// nor VFL_DIR_TX passes both is_rx and is_tx.
bool is_rx(video_device* vfd) { return vfd->vfl_dir != VFL_DIR_TX; }
bool is_tx(video_device* vfd) { return vfd->vfl_dir != VFL_DIR_RX; }
u32 tuner_type(video_device* vfd) { return vfd->vfl_type == VFL_TYPE_RADIO ? V4D2_TUNER_RADIO : V4D2_TUNER_ANALOG_TV; }

// Decides whether buffer and streaming parameter commands may use this buffer type. The node must
// have the right kind and direction, and its driver must have the get-format hook for that type,
// which serves as the sign that the type is supported. Other types get -EINVAL.
int check_fmt(file* f, u32 type)
{
    video_device* vfd = video_devdata(f);
    const v4d2_ioctl_ops* ops = vfd->ioctl_ops;
    if (!ops)
        return -EINVAL;
    bool vid = is_vid(vfd), rx = is_rx(vfd), tx = is_tx(vfd), vbi = vfd->vfl_type == VFL_TYPE_VBI;
    switch (type) {
    // The single-planar types 1 and 2 are also accepted when the driver has just the multi-planar
    // hook, while types 9 and 10 insist on the multi-planar one.
    case 1:
        return vid && rx && (ops->vidioc_g_fmt_vid_cap || ops->vidioc_g_fmt_vid_cap_mplane) ? 0 : -EINVAL;
    case 9:
        return vid && rx && ops->vidioc_g_fmt_vid_cap_mplane ? 0 : -EINVAL;
    case 3:
        return vid && rx && ops->vidioc_g_fmt_vid_overlay ? 0 : -EINVAL;
    case 2:
        return vid && tx && (ops->vidioc_g_fmt_vid_out || ops->vidioc_g_fmt_vid_out_mplane) ? 0 : -EINVAL;
    case 10:
        return vid && tx && ops->vidioc_g_fmt_vid_out_mplane ? 0 : -EINVAL;
    case 8:
        return vid && tx && ops->vidioc_g_fmt_vid_out_overlay ? 0 : -EINVAL;
    case 4:
        return vbi && rx && ops->vidioc_g_fmt_vbi_cap ? 0 : -EINVAL;
    case 5:
        return vbi && tx && ops->vidioc_g_fmt_vbi_out ? 0 : -EINVAL;
    case 6:
        return vbi && rx && ops->vidioc_g_fmt_sliced_vbi_cap ? 0 : -EINVAL;
    case 7:
        return vbi && tx && ops->vidioc_g_fmt_sliced_vbi_out ? 0 : -EINVAL;
    }
    return -EINVAL;
}

// The version is stored before the hook runs, so a driver that writes the field itself has the
// last word.
int v4d_querycap(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    ((v4d2_capability*)arg)->version = DRELM_VERSION_CODE;
    return ops->vidioc_querycap(f, fh, arg);
}

// User space passes a pointer to the number, but this hook and the four after it take the number
// by value, so these handlers unpack it. That is why they cannot be plain offset entries called
// through ops_call.
int v4d_s_input(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    return ops->vidioc_s_input(f, fh, *(unsigned*)arg);
}
int v4d_s_output(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    return ops->vidioc_s_output(f, fh, *(unsigned*)arg);
}
int v4d_overlay(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    return ops->vidioc_overlay(f, fh, *(unsigned*)arg);
}
int v4d_streamon(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    return ops->vidioc_streamon(f, fh, *(unsigned*)arg);
}
int v4d_streamoff(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    return ops->vidioc_streamoff(f, fh, *(unsigned*)arg);
}

// Derives input and output capability bits from the hooks the driver has. A driver with
// vidioc_s_std and vidioc_s_dv_timings but no preset hook yields V4D2_IN_CAP_STD |
// V4D2_IN_CAP_CUSTOM_TIMINGS.
u32 io_caps(const v4d2_ioctl_ops* ops)
{
    u32 caps = 0;
    if (ops->vidioc_s_std)
        caps |= V4D2_IN_CAP_STD;
    if (ops->vidioc_s_dv_preset)
        caps |= V4D2_IN_CAP_PRESETS;
    if (ops->vidioc_s_dv_timings)
        caps |= V4D2_IN_CAP_CUSTOM_TIMINGS;
    return caps;
}

// The bits are merged in before the hook, which can then still change them for the input it
// describes. v4d_enumoutput works the same way.
int v4d_enuminput(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    ((v4d2_input*)arg)->capabilities |= io_caps(ops);
    return ops->vidioc_enum_input(f, fh, arg);
}

int v4d_enumoutput(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    ((v4d2_output*)arg)->capabilities |= io_caps(ops);
    return ops->vidioc_enum_output(f, fh, arg);
}

int v4d_g_tuner(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_tuner*)arg;
    // The tuner type follows from the node, so whatever the caller put there is replaced before
    // the driver looks at it.
    p->type = tuner_type(video_devdata(f));
    int err = ops->vidioc_g_tuner(f, fh, p);
    // Added after the hook, because the hook fills in the structure and could overwrite it. The
    // claim holds for every driver with this hook, since v4d_enum_freq_bands can build a band from
    // vidioc_g_tuner alone.
    if (!err)
        p->capability |= V4D2_TUNER_CAP_FREQ_BANDS;
    return err;
}

int v4d_s_tuner(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    ((v4d2_tuner*)arg)->type = tuner_type(video_devdata(f));
    return ops->vidioc_s_tuner(f, fh, arg);
}

int v4d_g_modulator(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_modulator*)arg;
    int err = ops->vidioc_g_modulator(f, fh, p);
    if (!err)
        p->capability |= V4D2_TUNER_CAP_FREQ_BANDS;
    return err;
}

int v4d_g_frequency(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    ((v4d2_frequency*)arg)->type = tuner_type(video_devdata(f));
    return ops->vidioc_g_frequency(f, fh, arg);
}

// Setting a frequency refuses a type that does not match the node, unlike v4d_g_frequency, which
// overwrites it. A radio node therefore answers -EINVAL to a request for an analog TV frequency.
int v4d_s_frequency(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    if (((v4d2_frequency*)arg)->type != tuner_type(video_devdata(f)))
        return -EINVAL;
    return ops->vidioc_s_frequency(f, fh, arg);
}

int v4d_s_hw_freq_seek(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    if (((v4d2_hw_freq_seek*)arg)->type != tuner_type(video_devdata(f)))
        return -EINVAL;
    return ops->vidioc_s_hw_freq_seek(f, fh, arg);
}

// Tries three sources in turn: the driver's own band list, then the range of its tuner, then the
// range of its modulator. The two fallbacks describe exactly one band, so an index above 0 gets
// -EINVAL, which ends a caller's enumeration. The first source whose hook exists decides the
// result, even when it fails.
int v4d_enum_freq_bands(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    video_device* vfd = video_devdata(f);
    auto* p = (v4d2_frequency_band*)arg;
    u32 type = tuner_type(vfd);
    if (p->type != type)
        return -EINVAL;
    if (ops->vidioc_enum_freq_bands)
        return ops->vidioc_enum_freq_bands(f, fh, p);
    if (ops->vidioc_g_tuner) {
        // The query uses a zeroed local tuner, so the caller's structure is left as it was if the
        // hook fails.
        v4d2_tuner t = {};
        t.index = p->tuner;
        t.type = type;
        if (p->index)
            return -EINVAL;
        int err = ops->vidioc_g_tuner(f, fh, &t);
        if (err)
            return err;
        p->capability = t.capability | V4D2_TUNER_CAP_FREQ_BANDS;
        p->rangelow = t.rangelow;
        p->rangehigh = t.rangehigh;
        p->modulation = type == V4D2_TUNER_RADIO ? V4D2_BAND_MODULATION_FM : V4D2_BAND_MODULATION_VSB;
        return 0;
    }
    if (ops->vidioc_g_modulator) {
        v4d2_modulator m = {};
        m.index = p->tuner;
        // The modulator fallback serves radio nodes only, which is why the modulation below can be
        // set to FM without a choice.
        if (type != V4D2_TUNER_RADIO || p->index)
            return -EINVAL;
        int err = ops->vidioc_g_modulator(f, fh, &m);
        if (err)
            return err;
        p->capability = m.capability | V4D2_TUNER_CAP_FREQ_BANDS;
        p->rangelow = m.rangelow;
        p->rangehigh = m.rangehigh;
        p->modulation = V4D2_BAND_MODULATION_FM;
        return 0;
    }
    return -ENOTTY;
}

// Bytes of the format union each buffer type uses.
unsigned fmt_member_size(u32 type)
{
    switch (type) {
    case 1:
    case 2:
        return 32;
    case 9:
    case 10:
        return 192;
    case 3:
    case 8:
        return 40;
    case 4:
    case 5:
        return 44;
    case 6:
    case 7:
        return 112;
    }
    return 200;
}

// Offsets of the get, set and try groups of format hooks, by buffer type.
int fmt_hook_index(u32 type)
{
    // Maps a buffer type to its position within a group of ten hooks. It depends on the order of
    // the hooks in v4d2_ioctl_ops: type 8 maps to slot 3 and type 9 to slot 8, for instance. Type
    // 0 maps to -1, as does anything above 10, and callers must test for that before using the
    // result.
    static constexpr int index[11] = {-1, 0, 2, 1, 4, 5, 6, 7, 3, 8, 9};
    return type <= 10 ? index[type] : -1;
}

int fmt_allowed(video_device* vfd, u32 type)
{
    bool vid = is_vid(vfd), rx = is_rx(vfd), tx = is_tx(vfd);
    switch (type) {
    case 1:
    case 3:
    case 9:
        return vid && rx;
    case 2:
    case 8:
    case 10:
        return vid && tx;
    // "Not a video node" is enough here, because determine_valid_ioctls turns the format commands
    // on for video and VBI nodes only, so a radio node does not get this far.
    case 4:
    case 6:
        return !vid && rx;
    case 5:
    case 7:
        return !vid && tx;
    }
    return 0;
}

// Common body of the get (group 0), set (1) and try (2) format commands. It checks the type
// against the node, finds the hook by arithmetic and answers -EINVAL if the driver left it null.
// The valid_ioctls bit is not enough here, because one hook for a single type turns the whole
// command on.
int fmt_call(int group, const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_format*)arg;
    video_device* vfd = video_devdata(f);
    int k = fmt_hook_index(p->type);
    if (k < 0 || !fmt_allowed(vfd, p->type))
        return -EINVAL;
    // The get, set and try groups must stay adjacent in v4d2_ioctl_ops, ten pointers each and in
    // the same order. Trying type 8 gives group 2 and k 3, so the hook lies 23 pointers after
    // vidioc_g_fmt_vid_cap.
    size_t offset = offsetof(v4d2_ioctl_ops, vidioc_g_fmt_vid_cap) + (group * 10 + k) * sizeof(void*);
    if (!has_hook(ops, offset))
        return -EINVAL;
    // For set and try, everything after the union member in use is zeroed, so the driver does not
    // see leftovers from the caller. With type 1 that is 4 + 32 = 36 bytes kept and the rest
    // cleared.
    if (group) {
        unsigned used = 4 + fmt_member_size(p->type);
        memset((char*)p + used, 0, sizeof(*p) - used);
    }
    return ops_call(ops, offset, f, fh, arg);
}

int v4d_g_fmt(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg) { return fmt_call(0, ops, f, fh, arg); }
int v4d_s_fmt(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg) { return fmt_call(1, ops, f, fh, arg); }
int v4d_try_fmt(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg) { return fmt_call(2, ops, f, fh, arg); }

// Picks the enumeration hook by type and direction. A type without a case leaves the hook null and
// ends in -EINVAL, as does a type the driver does not implement. The node kind needs no test,
// since this command is enabled for video nodes only.
int v4d_enum_fmt(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_fmtdesc*)arg;
    video_device* vfd = video_devdata(f);
    int (*hook)(file*, void*, void*) = nullptr;
    bool rx = is_rx(vfd), tx = is_tx(vfd);
    switch (p->type) {
    case 1:
        hook = rx ? ops->vidioc_enum_fmt_vid_cap : nullptr;
        break;
    case 2:
        hook = tx ? ops->vidioc_enum_fmt_vid_out : nullptr;
        break;
    case 3:
        hook = rx ? ops->vidioc_enum_fmt_vid_overlay : nullptr;
        break;
    case 9:
        hook = rx ? ops->vidioc_enum_fmt_vid_cap_mplane : nullptr;
        break;
    case 10:
        hook = tx ? ops->vidioc_enum_fmt_vid_out_mplane : nullptr;
        break;
    }
    return hook ? hook(f, fh, arg) : -EINVAL;
}

int v4d_reqbufs(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_requestbuffers*)arg;
    int ret = check_fmt(f, p->type);
    if (ret)
        return ret;
    p->reserved[0] = p->reserved[1] = 0;
    return ops->vidioc_reqbufs(f, fh, p);
}

// The hook's offset is a template argument, so each instance has the plain v4d2_func signature
// while sharing one type check. ops_call does not test for null; determine_valid_ioctls keeps the
// query, queue, dequeue and prepare commands off when their hook is not set.
template <size_t Offset>
int buf_call(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    int ret = check_fmt(f, ((v4d2_buffer*)arg)->type);
    return ret ? ret : ops_call(ops, Offset, f, fh, arg);
}

int v4d_create_bufs(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    int ret = check_fmt(f, ((v4d2_create_buffers*)arg)->format.type);
    return ret ? ret : ops->vidioc_create_bufs(f, fh, arg);
}

int v4d_s_parm(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    int ret = check_fmt(f, ((v4d2_streamparm*)arg)->type);
    return ret ? ret : ops->vidioc_s_parm(f, fh, arg);
}

int v4d_g_sliced_vbi_cap(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_sliced_vbi_cap*)arg;
    int ret = check_fmt(f, p->type);
    if (ret)
        return ret;
    // Clears all fields that lie before type and keeps type itself, because the driver needs it to
    // know which direction is asked about. The type must be checked first, while it is the only
    // input that matters.
    memset(p, 0, offsetof(v4d2_sliced_vbi_cap, type));
    return ops->vidioc_g_sliced_vbi_cap(f, fh, p);
}

struct std_row {
    u64 std;
    const char* descr;
};

// The order matters to v4d_enumstd: a set such as PAL (0xff) must come before its parts, and
// PAL-BG (0x7) before PAL-B, PAL-B1 and PAL-G. The last row, with std 0, ends the search in both
// v4d_enumstd and v4d2_norm_to_name and must stay last.
constexpr std_row standards[] = {
    {0xb000, "NTSC"},      {0x1000, "NTSC-M"},     {0x2000, "NTSC-M-JP"}, {0x8000, "NTSC-M-KR"},
    {0x4000, "NTSC-443"},  {0xff, "PAL"},          {0x7, "PAL-BG"},       {0x1, "PAL-B"},
    {0x2, "PAL-B1"},       {0x4, "PAL-G"},         {0x8, "PAL-H"},        {0x10, "PAL-I"},
    {0xe0, "PAL-DK"},      {0x20, "PAL-D"},        {0x40, "PAL-D1"},      {0x80, "PAL-K"},
    {0x100, "PAL-M"},      {0x200, "PAL-N"},       {0x400, "PAL-Nc"},     {0x800, "PAL-60"},
    {0xff0000, "SECAM"},   {0x10000, "SECAM-B"},   {0x40000, "SECAM-G"},  {0x80000, "SECAM-H"},
    {0x320000, "SECAM-DK"}, {0x20000, "SECAM-D"},  {0x100000, "SECAM-K"}, {0x200000, "SECAM-K1"},
    {0x400000, "SECAM-L"}, {0x800000, "SECAM-Lc"}, {0, "Unknown"},
};

// The standards with 525 lines: NTSC (0xb000), NTSC-443 (0x4000), PAL-M (0x100) and PAL-60 (0x800)
// together make 0xf900. A standard outside this mask is treated as having 625 lines.
constexpr u64 V4D2_STD_525_60 = 0xf900;

// Without a driver hook, the answer is made up for the capture types 1 and 9 only: two read
// buffers and the frame period of the current standard.
int v4d_g_parm(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_streamparm*)arg;
    video_device* vfd = video_devdata(f);
    int ret = check_fmt(f, p->type);
    if (ret)
        return ret;
    if (ops->vidioc_g_parm)
        return ops->vidioc_g_parm(f, fh, p);
    if (p->type != 1 && p->type != 9)
        return -EINVAL;
    p->parm.capture.readbuffers = 2;
    // The stored standard is just the starting value; a driver with vidioc_g_std replaces it, and
    // an error from that hook is returned as it is.
    u64 std = vfd->current_norm;
    if (ops->vidioc_g_std) {
        ret = ops->vidioc_g_std(f, fh, &std);
        if (ret)
            return ret;
    }
    v4d2_video_std_frame_period((int)std, &p->parm.capture.timeperframe);
    return 0;
}

int v4d_g_std(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    video_device* vfd = video_devdata(f);
    if (ops->vidioc_g_std)
        return ops->vidioc_g_std(f, fh, arg);
    // A node with neither a hook nor a stored standard has no standard to report, so the command
    // counts as not supported.
    if (!vfd->current_norm)
        return -ENOTTY;
    *(u64*)arg = vfd->current_norm;
    return 0;
}

int v4d_s_std(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    video_device* vfd = video_devdata(f);
    // Keeps only the standards the node supports. With tvnorms 0x1007, a request for PAL (0xff)
    // becomes 0x7, while a request for SECAM leaves nothing and gets -EINVAL.
    u64 norm = *(u64*)arg & vfd->tvnorms;
    if (vfd->tvnorms && !norm)
        return -EINVAL;
    int ret = ops->vidioc_s_std(f, fh, &norm);
    // The hook works on the local copy and may change it, so what it leaves there is stored, and
    // only on success. v4d_g_std and v4d_g_parm later answer from this field when the driver has
    // no vidioc_g_std.
    if (ret >= 0)
        vfd->current_norm = norm;
    return ret;
}

// The hook starts from the full set of standards of the node, and whatever it leaves in the
// argument is what the caller receives.
int v4d_querystd(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    *(u64*)arg = video_devdata(f)->tvnorms;
    return ops->vidioc_querystd(f, fh, arg);
}

// Rebuilds the list from the start on each call, since the position is not stored anywhere. With
// tvnorms 0xb000, indexes 0 to 3 give NTSC, NTSC-M, NTSC-M-JP and NTSC-M-KR, and index 4 gives
// -EINVAL because no bits are left.
int v4d_enumstd(const v4d2_ioctl_ops*, file* f, void*, void* arg)
{
    video_device* vfd = video_devdata(f);
    auto* p = (v4d2_standard*)arg;
    u64 id = vfd->tvnorms, curr_id = 0;
    unsigned index = p->index, i, j = 0;
    const char* descr = "";
    if (!id)
        return -ENODATA;
    for (i = 0; i <= index && id; i++) {
        // Skips rows that are not fully contained in the remaining set. It cannot run past the
        // table, because the last row's std of 0 is contained in any set.
        while ((id & standards[j].std) != standards[j].std)
            j++;
        curr_id = standards[j].std;
        descr = standards[j].descr;
        j++;
        // Reaching the last row means that the leftover bits match no standard. Leaving here,
        // before i is incremented, makes the test after the loop return -EINVAL.
        if (!curr_id)
            break;
        // The bits of a reported standard are removed so that its parts are not listed again:
        // after PAL-BG, PAL-B does not appear. PAL, SECAM and NTSC are exceptions and keep their
        // bits, so their members still follow them.
        if (curr_id != 0xff && curr_id != 0xff0000 && curr_id != 0xb000)
            id &= ~curr_id;
    }
    if (i <= index)
        return -EINVAL;
    v4d2_video_std_construct(p, (int)curr_id, descr);
    return 0;
}

int v4d_g_crop(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_crop*)arg;
    if (ops->vidioc_g_crop)
        return ops->vidioc_g_crop(f, fh, p);
    // Drivers without the crop hook are served through the selection hook. The output and overlay
    // types use the compose rectangle and the others the crop rectangle. determine_valid_ioctls
    // enables the command only if one of the two hooks exists, so vidioc_g_selection is not null
    // here.
    v4d2_selection s = {};
    s.type = p->type;
    s.target = (p->type == 2 || p->type == 3 || p->type == 5 || p->type == 7 || p->type == 8 || p->type == 10)
                   ? V4D2_SEL_TGT_COMPOSE
                   : V4D2_SEL_TGT_CROP;
    int ret = ops->vidioc_g_selection(f, fh, &s);
    if (!ret)
        p->c = s.r;
    return ret;
}

// Shared by v4d_s_crop and v4d_cropcap. Overlay, type 3, counts as output, and v4d_g_crop spells
// out the same list, so the two must be kept in step or get and set would address different
// rectangles.
bool is_output_type(u32 t) { return t == 2 || t == 3 || t == 5 || t == 7 || t == 8 || t == 10; }

int v4d_s_crop(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_crop*)arg;
    if (ops->vidioc_s_crop)
        return ops->vidioc_s_crop(f, fh, p);
    v4d2_selection s = {};
    s.type = p->type;
    s.r = p->c;
    s.target = is_output_type(p->type) ? V4D2_SEL_TGT_COMPOSE : V4D2_SEL_TGT_CROP;
    return ops->vidioc_s_selection(f, fh, &s);
}

// The fallback needs two selection queries, one for the bounds and one for the default rectangle,
// and returns the first error it meets. Pixels are reported as square, 1 to 1, because a selection
// carries no aspect.
int v4d_cropcap(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_cropcap*)arg;
    if (ops->vidioc_cropcap)
        return ops->vidioc_cropcap(f, fh, p);
    v4d2_selection s = {};
    s.type = p->type;
    bool out = is_output_type(p->type);
    s.target = out ? V4D2_SEL_TGT_COMPOSE_BOUNDS : V4D2_SEL_TGT_CROP_BOUNDS;
    int ret = ops->vidioc_g_selection(f, fh, &s);
    if (ret)
        return ret;
    p->bounds = s.r;
    s.target = out ? V4D2_SEL_TGT_COMPOSE_DEFAULT : V4D2_SEL_TGT_CROP_DEFAULT;
    ret = ops->vidioc_g_selection(f, fh, &s);
    if (ret)
        return ret;
    p->defrect = s.r;
    p->pixelaspect = {1, 1};
    return 0;
}

int v4d_log_status(const v4d2_ioctl_ops* ops, file* f, void* fh, void*)
{
    video_device* vfd = video_devdata(f);
    // The banners need the device's name, so a node without a v4d2_dev logs its status without
    // them.
    if (vfd->v4d2_dev)
        printk(KERN_INFO "%s: =================  START STATUS  =================\n", vfd->v4d2_dev->name);
    int ret = ops->vidioc_log_status(f, fh, nullptr);
    if (vfd->v4d2_dev)
        printk(KERN_INFO "%s: ==================  END STATUS  ==================\n", vfd->v4d2_dev->name);
    return ret;
}

// Register access is answered with -ENOTTY, the same result as for a command the node does not
// offer.
int v4d_dbg_g_register(const v4d2_ioctl_ops*, file*, void*, void*) { return -ENOTTY; }
int v4d_dbg_s_register(const v4d2_ioctl_ops*, file*, void*, void*) { return -ENOTTY; }

int v4d_dbg_g_chip_ident(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_dbg_chip_ident*)arg;
    // Both fields are cleared first, so a driver that does not recognise the chip can leave them
    // and report 0.
    p->ident = 0;
    p->revision = 0;
    return ops->vidioc_g_chip_ident(f, fh, p);
}

// Without a hook the answer is the highest priority held on the whole device, not that of the
// calling handle, because the priority state lives in v4d2_dev and is shared by its nodes.
int v4d_g_priority(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    if (ops->vidioc_g_priority)
        return ops->vidioc_g_priority(f, fh, arg);
    video_device* vfd = video_devdata(f);
    if (!vfd->v4d2_dev)
        return -ENOTTY;
    *(u32*)arg = v4d2_prio_max(&vfd->v4d2_dev->prio);
    return 0;
}

int v4d_s_priority(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    if (ops->vidioc_s_priority)
        return ops->vidioc_s_priority(f, fh, *(u32*)arg);
    // The cast below requires the file's private data to be a v4d2_fh. When there is no hook, the
    // command is enabled only for nodes that set V4D2_FL_USE_FH_PRIO, so a driver must set that
    // flag only if it stores such a handle.
    video_device* vfd = video_devdata(f);
    if (!vfd->v4d2_dev || !fh)
        return -ENOTTY;
    auto* vfh = (v4d2_fh*)fh;
    return v4d2_prio_change(&vfd->v4d2_dev->prio, &vfh->prio, (v4d2_priority) * (u32*)arg);
}

// Events are queued per handle, so a file without one gets -ENOTTY. A file opened with O_NONBLOCK
// passes a nonzero flag, which asks the dequeue not to wait.
int v4d_dqevent(const v4d2_ioctl_ops*, file* f, void* fh, void* arg)
{
    if (!fh)
        return -ENOTTY;
    return v4d2_event_dequeue((v4d2_fh*)fh, (v4d2_event*)arg, f->f_flags & O_NONBLOCK);
}

int v4d_subscribe_event(const v4d2_ioctl_ops* ops, file*, void* fh, void* arg)
{
    if (!fh)
        return -ENOTTY;
    return ops->vidioc_subscribe_event((v4d2_fh*)fh, (const v4d2_event_subscription*)arg);
}

int v4d_unsubscribe_event(const v4d2_ioctl_ops* ops, file*, void* fh, void* arg)
{
    if (!fh)
        return -ENOTTY;
    return ops->vidioc_unsubscribe_event((v4d2_fh*)fh, (const v4d2_event_subscription*)arg);
}

// Controls: a file handle's own handler first, then the node's, then the
// driver's hooks.
v4d2_ctrl_handler* ctrl_handler_of(file* f, void* fh)
{
    video_device* vfd = video_devdata(f);
    // The private data may be treated as a v4d2_fh only if the node sets this flag; otherwise it
    // is whatever the driver stored, and reading ctrl_handler from it would read unrelated memory.
    v4d2_fh* vfh = test_bit(V4D2_FL_USES_V4D2_FH, &vfd->flags) ? (v4d2_fh*)fh : nullptr;
    if (vfh && vfh->ctrl_handler)
        return vfh->ctrl_handler;
    return vfd->ctrl_handler;
}

// The handle that makes a change through its own handler; changes through
// the node's handler come from no handle.
v4d2_fh* setter_of(file* f, void* fh)
{
    video_device* vfd = video_devdata(f);
    v4d2_fh* vfh = test_bit(V4D2_FL_USES_V4D2_FH, &vfd->flags) ? (v4d2_fh*)fh : nullptr;
    return vfh && vfh->ctrl_handler ? vfh : nullptr;
}

int v4d_queryctrl(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    // The argument type is written with "struct" because a function has the same name and would
    // hide it.
    if (v4d2_ctrl_handler* hdl = ctrl_handler_of(f, fh))
        return v4d2_queryctrl(hdl, (struct v4d2_queryctrl*)arg);
    return ops->vidioc_queryctrl ? ops->vidioc_queryctrl(f, fh, arg) : -ENOTTY;
}

int v4d_querymenu(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    if (v4d2_ctrl_handler* hdl = ctrl_handler_of(f, fh))
        return v4d2_querymenu(hdl, (struct v4d2_querymenu*)arg);
    return ops->vidioc_querymenu ? ops->vidioc_querymenu(f, fh, arg) : -ENOTTY;
}

// Prepares a control list for a driver hook: clears the reserved fields, then requires that each
// control belong to the class named in the list. On a mismatch error_idx gives the position of the
// first offender, so a wrong third entry reports 2. A list with no controls passes the class test.
bool check_ext_ctrls(v4d2_ext_controls* c, bool allow_priv)
{
    c->reserved[0] = c->reserved[1] = 0;
    for (u32 i = 0; i < c->count; i++)
        c->controls[i].reserved2[0] = 0;
    // This refusal leaves error_idx alone. For ext_ctrls it then still equals the count, which
    // points at no single control.
    if (!allow_priv && c->ctrl_class == V4D2_CID_PRIVATE_BASE)
        return false;
    for (u32 i = 0; i < c->count; i++) {
        if (V4D2_CTRL_ID2CLASS(c->controls[i].id) != c->ctrl_class) {
            c->error_idx = i;
            return false;
        }
    }
    return true;
}

// Looks for the value in three places: the control handler, the simple hook, then the extended
// hook with a list of one. A new driver can thus implement the extended hook only and still answer
// the older command.
int v4d_g_ctrl(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_control*)arg;
    if (v4d2_ctrl_handler* hdl = ctrl_handler_of(f, fh))
        return v4d2_g_ctrl(hdl, p);
    if (ops->vidioc_g_ctrl)
        return ops->vidioc_g_ctrl(f, fh, p);
    if (!ops->vidioc_g_ext_ctrls)
        return -ENOTTY;
    // The list and its one control live on the stack, so the driver must not keep pointers to them
    // after the hook returns. The class is derived from the id, so the class test inside
    // check_ext_ctrls matches.
    v4d2_ext_controls ctrls = {};
    v4d2_ext_control ctrl = {};
    ctrls.ctrl_class = V4D2_CTRL_ID2CLASS(p->id);
    ctrls.count = 1;
    ctrls.controls = &ctrl;
    ctrl.id = p->id;
    ctrl.value = p->value;
    if (!check_ext_ctrls(&ctrls, true))
        return -EINVAL;
    int ret = ops->vidioc_g_ext_ctrls(f, fh, &ctrls);
    if (!ret)
        p->value = ctrl.value;
    return ret;
}

int v4d_s_ctrl(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_control*)arg;
    // The handle is passed along with the handler so that the control code knows who made the
    // change; setter_of gives null when the node's own handler is used.
    if (v4d2_ctrl_handler* hdl = ctrl_handler_of(f, fh))
        return v4d2_s_ctrl(setter_of(f, fh), hdl, p);
    if (ops->vidioc_s_ctrl)
        return ops->vidioc_s_ctrl(f, fh, p);
    if (!ops->vidioc_s_ext_ctrls)
        return -ENOTTY;
    v4d2_ext_controls ctrls = {};
    v4d2_ext_control ctrl = {};
    ctrls.ctrl_class = V4D2_CTRL_ID2CLASS(p->id);
    ctrls.count = 1;
    ctrls.controls = &ctrl;
    ctrl.id = p->id;
    ctrl.value = p->value;
    if (!check_ext_ctrls(&ctrls, true))
        return -EINVAL;
    return ops->vidioc_s_ext_ctrls(f, fh, &ctrls);
}

// Kind selects the operation: 0 reads, 1 sets and 2 tries. As a template it gives three functions
// with the signature that the table needs.
template <int Kind>
int ext_ctrls(const v4d2_ioctl_ops* ops, file* f, void* fh, void* arg)
{
    auto* p = (v4d2_ext_controls*)arg;
    // Set before anything can fail: an index equal to the count says that the error does not
    // belong to one particular control. Code further down replaces it when it knows the position.
    p->error_idx = p->count;
    if (v4d2_ctrl_handler* hdl = ctrl_handler_of(f, fh)) {
        if (Kind == 0)
            return v4d2_g_ext_ctrls(hdl, p);
        if (Kind == 1)
            return v4d2_s_ext_ctrls(setter_of(f, fh), hdl, p);
        return v4d2_try_ext_ctrls(hdl, p);
    }
    auto hook = Kind == 0 ? ops->vidioc_g_ext_ctrls : Kind == 1 ? ops->vidioc_s_ext_ctrls : ops->vidioc_try_ext_ctrls;
    if (!hook)
        return -ENOTTY;
    return check_ext_ctrls(p, false) ? hook(f, fh, p) : -EINVAL;
}

#define IOCTL_INFO_STD(_ioctl, _vidioc, _flags) \
    {_ioctl, (_flags) | INFO_FL_STD, #_ioctl, {offsetof(v4d2_ioctl_ops, _vidioc)}}
#define IOCTL_INFO_FNC(_ioctl, _func, _flags) \
    {_ioctl, (_flags) | INFO_FL_FUNC, #_ioctl, {.func = _func}}
// A slot for an unused number. Its command value of 0 matches no real command with that number,
// and its null name makes v4d_printk_ioctl print "unknown".
#define IOCTL_INFO_NONE {0, 0, nullptr, {0}}

#define v4d_querybuf buf_call<offsetof(v4d2_ioctl_ops, vidioc_querybuf)>
#define v4d_qbuf buf_call<offsetof(v4d2_ioctl_ops, vidioc_qbuf)>
#define v4d_dqbuf buf_call<offsetof(v4d2_ioctl_ops, vidioc_dqbuf)>
#define v4d_prepare_buf buf_call<offsetof(v4d2_ioctl_ops, vidioc_prepare_buf)>
#define v4d_g_ext_ctrls ext_ctrls<0>
#define v4d_s_ext_ctrls ext_ctrls<1>
#define v4d_try_ext_ctrls ext_ctrls<2>

constexpr unsigned V4D2_IOCTLS = 102;

// Indexed by the number in a command's low 8 bits, so each row must sit at the position of its own
// number; a shifted row would make v4d2_is_known_ioctl reject the command.
const v4d2_ioctl_info v4d2_ioctls[V4D2_IOCTLS] = {
#include "v4d2-ioctl-table.inc"
};

}  // namespace

extern "C" {

// Compares the whole command, not just its number. A command with a known number but another size
// or direction is unknown, and __video_do_ioctl hands it to the driver's default hook.
bool v4d2_is_known_ioctl(unsigned int cmd)
{
    if (ioc_nr(cmd) >= V4D2_IOCTLS)
        return false;
    return v4d2_ioctls[ioc_nr(cmd)].ioctl == cmd;
}

// Chooses the lock for a command from its number alone. Null means that no lock is to be taken for
// it, which has precedence over both locks. Queue commands use the queue's own lock if there is
// one, and the rest use the node's lock.
struct mutex* v4d2_ioctl_get_lock(video_device* vdev, unsigned int cmd)
{
    if (ioc_nr(cmd) >= V4D2_IOCTLS)
        return vdev->lock;
    if (test_bit(ioc_nr(cmd), vdev->disable_locking))
        return nullptr;
    if (vdev->queue && vdev->queue->lock && (v4d2_ioctls[ioc_nr(cmd)].flags & INFO_FL_QUEUE))
        return vdev->queue->lock;
    return vdev->lock;
}

const char* v4d2_norm_to_name(u64 id)
{
    u32 myid = (u32)id;
    // The table is searched with 32 bits, so an id with higher bits set is refused with a warning
    // rather than cut down to some other standard.
    if (WARN_ON((u64)myid != id))
        return "Unknown";
    unsigned i;
    // Only exact values match: 0x7 gives "PAL-BG", but 0x3, a mix without a row, runs on to the
    // last row and gives "Unknown", as does 0.
    for (i = 0; standards[i].std; i++)
        if (myid == standards[i].std)
            break;
    return standards[i].descr;
}
EXPORT_SYMBOL(v4d2_norm_to_name);

void v4d2_video_std_frame_period(int id, v4d2_fract* frameperiod)
{
    // One 525-line bit is enough, even in a mixed set. NTSC (0xb000) gives 1001/30000 of a second
    // per frame, about 29.97 frames per second, and PAL (0xff) gives 1/25.
    if ((u64)(s64)id & V4D2_STD_525_60) {
        frameperiod->numerator = 1001;
        frameperiod->denominator = 30000;
    } else {
        frameperiod->numerator = 1;
        frameperiod->denominator = 25;
    }
}
EXPORT_SYMBOL(v4d2_video_std_frame_period);

int v4d2_video_std_construct(v4d2_standard* vs, int id, const char* name)
{
    vs->id = (u64)(s64)id;
    v4d2_video_std_frame_period(id, &vs->frameperiod);
    vs->framelines = ((u64)(s64)id & V4D2_STD_525_60) ? 525 : 625;
    strlcpy((char*)vs->name, name, sizeof(vs->name));
    return 0;
}
EXPORT_SYMBOL(v4d2_video_std_construct);

// Works out from the node's kind, direction, flags and hooks which commands it offers, and stores
// them in valid_ioctls for __video_do_ioctl. On entry that bitmap holds the commands the driver
// wants off. It must therefore run once per registration, after the hooks, flags and control
// handler are in place: a second run would take the enabled commands for disabled ones.
void determine_valid_ioctls(video_device* vdev)
{
    unsigned long valid[BITS_TO_LONGS(BASE_VIDIOC_PRIVATE)] = {};
    const v4d2_ioctl_ops* ops = vdev->ioctl_ops;
    bool vid = vdev->vfl_type == VFL_TYPE_GRABBER, vbi = vdev->vfl_type == VFL_TYPE_VBI;
    bool radio = vdev->vfl_type == VFL_TYPE_RADIO;
    bool rx = vdev->vfl_dir != VFL_DIR_TX, tx = vdev->vfl_dir != VFL_DIR_RX;
    bool ctrl = vdev->ctrl_handler;
    auto set = [&](unsigned cmd, bool cond) {
        if (cond)
            set_bit(ioc_nr(cmd), valid);
    };

    set(VIDIOC_QUERYCAP, ops->vidioc_querycap);
    // With V4D2_FL_USE_FH_PRIO the framework can answer the priority commands itself, so no hook
    // is needed.
    bool prio = ops->vidioc_g_priority || test_bit(V4D2_FL_USE_FH_PRIO, &vdev->flags);
    set(VIDIOC_G_PRIORITY, prio);
    set(VIDIOC_S_PRIORITY, ops->vidioc_s_priority || test_bit(V4D2_FL_USE_FH_PRIO, &vdev->flags));
    set(VIDIOC_STREAMON, ops->vidioc_streamon);
    set(VIDIOC_STREAMOFF, ops->vidioc_streamoff);
    set(VIDIOC_QUERYCTRL, ctrl || ops->vidioc_queryctrl);
    set(VIDIOC_G_CTRL, ctrl || ops->vidioc_g_ctrl || ops->vidioc_g_ext_ctrls);
    set(VIDIOC_S_CTRL, ctrl || ops->vidioc_s_ctrl || ops->vidioc_s_ext_ctrls);
    set(VIDIOC_G_EXT_CTRLS, ctrl || ops->vidioc_g_ext_ctrls);
    set(VIDIOC_S_EXT_CTRLS, ctrl || ops->vidioc_s_ext_ctrls);
    set(VIDIOC_TRY_EXT_CTRLS, ctrl || ops->vidioc_try_ext_ctrls);
    set(VIDIOC_QUERYMENU, ctrl || ops->vidioc_querymenu);
    set(VIDIOC_G_FREQUENCY, ops->vidioc_g_frequency);
    set(VIDIOC_S_FREQUENCY, ops->vidioc_s_frequency);
    set(VIDIOC_LOG_STATUS, ops->vidioc_log_status);
    set(VIDIOC_DBG_G_CHIP_IDENT, ops->vidioc_g_chip_ident);
    set(VIDIOC_DQEVENT, ops->vidioc_subscribe_event);
    set(VIDIOC_SUBSCRIBE_EVENT, ops->vidioc_subscribe_event);
    set(VIDIOC_UNSUBSCRIBE_EVENT, ops->vidioc_unsubscribe_event);
    set(VIDIOC_ENUM_FREQ_BANDS, ops->vidioc_enum_freq_bands || ops->vidioc_g_tuner || ops->vidioc_g_modulator);

    if (vid) {
        set(VIDIOC_ENUM_FMT, (rx && (ops->vidioc_enum_fmt_vid_cap || ops->vidioc_enum_fmt_vid_cap_mplane ||
                                      ops->vidioc_enum_fmt_vid_overlay)) ||
                                 (tx && (ops->vidioc_enum_fmt_vid_out || ops->vidioc_enum_fmt_vid_out_mplane)));
        // The slots follow fmt_hook_index: 0, 8 and 1 are capture, multi-planar capture and
        // overlay; 2, 9 and 3 are their output counterparts. One hook that suits the direction
        // enables the command, and fmt_call later tests the hook for the requested type.
        for (int g = 0; g < 3; g++) {
            auto hook = [&](int k) { return has_hook(ops, offsetof(v4d2_ioctl_ops, vidioc_g_fmt_vid_cap) + (g * 10 + k) * sizeof(void*)); };
            bool ok = (rx && (hook(0) || hook(8) || hook(1))) || (tx && (hook(2) || hook(9) || hook(3)));
            set(g == 0 ? VIDIOC_G_FMT : g == 1 ? VIDIOC_S_FMT : VIDIOC_TRY_FMT, ok);
        }
        set(VIDIOC_OVERLAY, ops->vidioc_overlay);
        set(VIDIOC_G_FBUF, ops->vidioc_g_fbuf);
        set(VIDIOC_S_FBUF, ops->vidioc_s_fbuf);
        set(VIDIOC_G_JPEGCOMP, ops->vidioc_g_jpegcomp);
        set(VIDIOC_S_JPEGCOMP, ops->vidioc_s_jpegcomp);
        set(VIDIOC_G_ENC_INDEX, ops->vidioc_g_enc_index);
        set(VIDIOC_ENCODER_CMD, ops->vidioc_encoder_cmd);
        set(VIDIOC_TRY_ENCODER_CMD, ops->vidioc_try_encoder_cmd);
        set(VIDIOC_DECODER_CMD, ops->vidioc_decoder_cmd);
        set(VIDIOC_TRY_DECODER_CMD, ops->vidioc_try_decoder_cmd);
        set(VIDIOC_ENUM_FRAMESIZES, ops->vidioc_enum_framesizes);
        set(VIDIOC_ENUM_FRAMEINTERVALS, ops->vidioc_enum_frameintervals);
    } else if (vbi) {
        for (int g = 0; g < 3; g++) {
            auto hook = [&](int k) { return has_hook(ops, offsetof(v4d2_ioctl_ops, vidioc_g_fmt_vid_cap) + (g * 10 + k) * sizeof(void*)); };
            // Slots 4 and 6 are raw and sliced VBI capture, 5 and 7 raw and sliced VBI output.
            bool ok = (rx && (hook(4) || hook(6))) || (tx && (hook(5) || hook(7)));
            set(g == 0 ? VIDIOC_G_FMT : g == 1 ? VIDIOC_S_FMT : VIDIOC_TRY_FMT, ok);
        }
        set(VIDIOC_G_SLICED_VBI_CAP, ops->vidioc_g_sliced_vbi_cap);
    }
    // Buffers, standards, inputs, outputs, cropping and timings are not offered on radio nodes,
    // even if the shared ops table has the hooks.
    if (!radio) {
        set(VIDIOC_REQBUFS, ops->vidioc_reqbufs);
        set(VIDIOC_QUERYBUF, ops->vidioc_querybuf);
        set(VIDIOC_QBUF, ops->vidioc_qbuf);
        set(VIDIOC_EXPBUF, ops->vidioc_expbuf);
        set(VIDIOC_DQBUF, ops->vidioc_dqbuf);
        set(VIDIOC_CREATE_BUFS, ops->vidioc_create_bufs);
        set(VIDIOC_PREPARE_BUF, ops->vidioc_prepare_buf);
        set(VIDIOC_ENUMSTD, ops->vidioc_s_std);
        set(VIDIOC_G_STD, ops->vidioc_g_std || vdev->current_norm);
        set(VIDIOC_S_STD, ops->vidioc_s_std);
        set(VIDIOC_QUERYSTD, rx && ops->vidioc_querystd);
        set(VIDIOC_ENUMINPUT, rx && ops->vidioc_enum_input);
        set(VIDIOC_G_INPUT, rx && ops->vidioc_g_input);
        set(VIDIOC_S_INPUT, rx && ops->vidioc_s_input);
        set(VIDIOC_ENUMAUDIO, rx && ops->vidioc_enumaudio);
        set(VIDIOC_G_AUDIO, rx && ops->vidioc_g_audio);
        set(VIDIOC_S_AUDIO, rx && ops->vidioc_s_audio);
        set(VIDIOC_QUERY_DV_PRESET, rx && ops->vidioc_query_dv_preset);
        set(VIDIOC_QUERY_DV_TIMINGS, rx && ops->vidioc_query_dv_timings);
        set(VIDIOC_ENUMOUTPUT, tx && ops->vidioc_enum_output);
        set(VIDIOC_G_OUTPUT, tx && ops->vidioc_g_output);
        set(VIDIOC_S_OUTPUT, tx && ops->vidioc_s_output);
        set(VIDIOC_ENUMAUDOUT, tx && ops->vidioc_enumaudout);
        set(VIDIOC_G_AUDOUT, tx && ops->vidioc_g_audout);
        set(VIDIOC_S_AUDOUT, tx && ops->vidioc_s_audout);
        set(VIDIOC_G_CROP, ops->vidioc_g_crop || ops->vidioc_g_selection);
        set(VIDIOC_S_CROP, ops->vidioc_s_crop || ops->vidioc_s_selection);
        set(VIDIOC_G_SELECTION, ops->vidioc_g_selection);
        set(VIDIOC_S_SELECTION, ops->vidioc_s_selection);
        set(VIDIOC_CROPCAP, ops->vidioc_cropcap || ops->vidioc_g_selection);
        set(VIDIOC_G_PARM, ops->vidioc_g_parm || (vid && (ops->vidioc_g_std || vdev->current_norm)));
        set(VIDIOC_S_PARM, ops->vidioc_s_parm);
        set(VIDIOC_ENUM_DV_PRESETS, ops->vidioc_enum_dv_presets);
        set(VIDIOC_S_DV_PRESET, ops->vidioc_s_dv_preset);
        set(VIDIOC_G_DV_PRESET, ops->vidioc_g_dv_preset);
        set(VIDIOC_S_DV_TIMINGS, ops->vidioc_s_dv_timings);
        set(VIDIOC_G_DV_TIMINGS, ops->vidioc_g_dv_timings);
        set(VIDIOC_ENUM_DV_TIMINGS, ops->vidioc_enum_dv_timings);
        set(VIDIOC_DV_TIMINGS_CAP, ops->vidioc_dv_timings_cap);
    }
    set(VIDIOC_G_MODULATOR, tx && ops->vidioc_g_modulator);
    set(VIDIOC_S_MODULATOR, tx && ops->vidioc_s_modulator);
    set(VIDIOC_G_TUNER, rx && ops->vidioc_g_tuner);
    set(VIDIOC_S_TUNER, rx && ops->vidioc_s_tuner);
    set(VIDIOC_S_HW_FREQ_SEEK, rx && ops->vidioc_s_hw_freq_seek);

    // Keeps each command that is possible and was not marked beforehand. If the driver marked a
    // command that has a hook, valid has its bit set and the old bitmap too, so the result is 0
    // and the command stays off.
    bitmap_andnot(vdev->valid_ioctls, valid, vdev->valid_ioctls, BASE_VIDIOC_PRIVATE);
}

}  // extern "C"

namespace {

void log_ioctl_result(video_device* vfd, unsigned int cmd, void* arg, long ret, bool write_only)
{
    // These commands were printed with their argument before the driver ran, so only an error is
    // added here, and a success prints nothing more.
    if (vfd->debug >= 2 && write_only) {
        if (ret < 0)
            printk(KERN_DEBUG "%s: error %ld\n", dev_name(&vfd->dev), ret);
        return;
    }
    v4d_printk_ioctl(dev_name(&vfd->dev), cmd);
    if (ret < 0) {
        pr_cont(": error %ld\n", ret);
        return;
    }
    // Level 1 stops after the command's name; higher levels go on to print the argument as the
    // driver left it.
    if (vfd->debug == 1) {
        pr_cont("\n");
        return;
    }
    if (ioc_dir(cmd) != _IOC_NONE)
        pr_cont(": ");
    v4d2_ioctl_printer(cmd)(arg, false);
}

// Runs one command on an argument that is already in kernel memory. It refuses what the node does
// not offer, checks the handle's priority, and then calls a hook by offset, a handler from this
// file or the driver's default hook. -ENOTTY stands for "not offered" throughout.
long __video_do_ioctl(file* f, unsigned int cmd, void* arg)
{
    video_device* vfd = video_devdata(f);
    const v4d2_ioctl_ops* ops = vfd->ioctl_ops;
    if (!ops) {
        printk(KERN_WARNING "%s: has no ioctl_ops.\n", dev_name(&vfd->dev));
        return -ENOTTY;
    }
    void* fh = f->f_private;
    v4d2_fh* vfh = test_bit(V4D2_FL_USES_V4D2_FH, &vfd->flags) ? (v4d2_fh*)fh : nullptr;
    bool use_fh_prio = vfh && test_bit(V4D2_FL_USE_FH_PRIO, &vfd->flags);

    const v4d2_ioctl_info* info = nullptr;
    if (v4d2_is_known_ioctl(cmd)) {
        info = &v4d2_ioctls[ioc_nr(cmd)];
        // determine_valid_ioctls knows only the node's control handler. A handle with a handler of
        // its own must still be able to use the control commands, hence the exception for
        // INFO_FL_CTRL.
        if (!test_bit(ioc_nr(cmd), vfd->valid_ioctls) && !((info->flags & INFO_FL_CTRL) && vfh && vfh->ctrl_handler))
            return -ENOTTY;
        // Commands that change shared state are refused here while a handle with higher priority
        // holds the device. This applies only if the node tracks priorities per handle.
        if (use_fh_prio && (info->flags & INFO_FL_PRIO)) {
            int ret = v4d2_prio_check(vfd->prio, vfh->prio);
            if (ret)
                return ret;
        }
    }

    // At level 2 a command that only passes data is logged before the
    // driver sees (and may change) its argument.
    bool write_only = ioc_dir(cmd) == _IOC_WRITE;
    if (vfd->debug >= 2 && write_only) {
        v4d_printk_ioctl(dev_name(&vfd->dev), cmd);
        pr_cont(": ");
        v4d2_ioctl_printer(cmd)(arg, true);
    }

    long ret;
    if (info && (info->flags & INFO_FL_STD)) {
        ret = has_hook(ops, info->offset) ? ops_call(ops, info->offset, f, fh, arg) : -ENOTTY;
    } else if (info && (info->flags & INFO_FL_FUNC)) {
        ret = info->func(ops, f, fh, arg);
    } else if (!ops->vidioc_default) {
        ret = -ENOTTY;
    } else {
        // For a command outside the table the framework cannot tell whether priority matters, so
        // it does not refuse but passes the outcome on and leaves the decision to the driver.
        // Without per-handle priorities the value is false.
        bool valid_prio = use_fh_prio ? v4d2_prio_check(vfd->prio, vfh->prio) >= 0 : false;
        ret = ops->vidioc_default(f, fh, valid_prio, cmd, arg);
    }
    if (vfd->debug)
        log_ioctl_result(vfd, cmd, arg, ret, write_only);
    return ret;
}

// The user array an argument points to: its pointer field, the user
// pointer and the array's size.
int check_array_args(unsigned int cmd, void* parg, size_t* array_size, void*** user_ptr, void*** kernel_ptr)
{
    // Returns 1 if an array must be copied, 0 if there is none and a negative error if the count
    // is too large. Both pointer results address the same field in the kernel copy of the
    // argument, which video_usercopy switches between the user and the kernel array. The limits
    // also bound the allocation and keep the size product from overflowing.
    switch (cmd) {
    case VIDIOC_PREPARE_BUF:
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF: {
        auto* buf = (v4d2_buffer*)parg;
        // Only the multi-planar types 9 and 10 point to a plane array, and for them length is the
        // number of planes, at most 8. For other types length is not a count, so nothing is
        // copied.
        if ((buf->type == 9 || buf->type == 10) && buf->length > 0) {
            if (buf->length > 8)
                return -EINVAL;
            *user_ptr = (void**)&buf->m.planes;
            *kernel_ptr = (void**)&buf->m.planes;
            *array_size = sizeof(v4d2_plane) * buf->length;
            return 1;
        }
        return 0;
    }
    case 0xc0245628:
    case 0xc0245629: {
        // The argument is read as 32-bit words: word 2 counts blocks of 128 bytes and word 8, the
        // last of its 36 bytes, holds the array pointer. The limit of 256 blocks allows 32768
        // bytes.
        u32* w = (u32*)parg;
        if (w[2]) {
            if (w[2] > 256)
                return -EINVAL;
            *user_ptr = (void**)&w[8];
            *kernel_ptr = (void**)&w[8];
            *array_size = 128 * w[2];
            return 1;
        }
        return 0;
    }
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS: {
        auto* ctrls = (v4d2_ext_controls*)parg;
        if (ctrls->count) {
            if (ctrls->count > 1024)
                return -EINVAL;
            *user_ptr = (void**)&ctrls->controls;
            *kernel_ptr = (void**)&ctrls->controls;
            *array_size = sizeof(v4d2_ext_control) * ctrls->count;
            return 1;
        }
        return 0;
    }
    }
    return 0;
}

}  // namespace

extern "C" {

// Prints a command by name if its type is 'V' and its number is in the table, going by the number
// alone. Others are taken apart: 0xc0246405 prints as "v4d2_int ioctl 'd', dir=rw, #5
// (0xc0246405)". No newline is added, so callers can continue the line.
void v4d_printk_ioctl(const char* prefix, unsigned int cmd)
{
    if (prefix)
        printk(KERN_DEBUG "%s: ", prefix);
    const char* kind;
    switch (ioc_type(cmd)) {
    case 'd':
        kind = "v4d2_int";
        break;
    case 'V':
        if (ioc_nr(cmd) < V4D2_IOCTLS) {
            pr_cont("%s", v4d2_ioctls[ioc_nr(cmd)].name ? v4d2_ioctls[ioc_nr(cmd)].name : "unknown");
            return;
        }
        kind = "v4d2";
        break;
    default:
        kind = "unknown";
        break;
    }
    const char* dir;
    switch (ioc_dir(cmd)) {
    case _IOC_NONE: dir = "--"; break;
    case _IOC_READ: dir = "r-"; break;
    case _IOC_WRITE: dir = "-w"; break;
    case _IOC_READ | _IOC_WRITE: dir = "rw"; break;
    default: dir = "*ERR*"; break;
    }
    pr_cont("%s ioctl '%c', dir=%s, #%d (0x%08x)", kind, (char)ioc_type(cmd), dir, ioc_nr(cmd), cmd);
}
EXPORT_SYMBOL(v4d_printk_ioctl);

// Copies the argument in, copies in the array it may point to, calls func on the kernel copies,
// then copies the results out and frees the buffers. func must not keep the pointers, as both
// buffers are gone once this returns.
long video_usercopy(file* f, unsigned int cmd, unsigned long arg, v4d2_kioctl func)
{
    char sbuf[128];
    void* mbuf = nullptr;
    void* parg = (void*)arg;
    long err;

    if (ioc_dir(cmd) != _IOC_NONE) {
        // Arguments of up to 128 bytes use the stack buffer and larger ones are allocated. The
        // size field has 13 bits, so an allocation is at most 8191 bytes.
        if (ioc_size(cmd) <= sizeof(sbuf)) {
            parg = sbuf;
        } else {
            mbuf = kmalloc(ioc_size(cmd), GFP_KERNEL);
            if (!mbuf)
                return -ENOMEM;
            parg = mbuf;
        }
        if (ioc_dir(cmd) & _IOC_WRITE) {
            unsigned n = ioc_size(cmd);
            if (v4d2_is_known_ioctl(cmd)) {
                u32 flags = v4d2_ioctls[ioc_nr(cmd)].flags;
                // With a clear count of 8 on a 36-byte argument, 8 bytes are copied from the user
                // and the other 28 are zeroed, so output and reserved fields reach the driver as
                // 0.
                if (flags & INFO_FL_CLEAR_MASK)
                    n = (flags & INFO_FL_CLEAR_MASK) >> 16;
            }
            if (copy_from_user(parg, (void*)arg, n)) {
                kfree(mbuf);
                return -EFAULT;
            }
            if (n < ioc_size(cmd))
                memset((char*)parg + n, 0, ioc_size(cmd) - n);
        } else {
            // A read-only command takes nothing from the user, but its buffer is copied out in
            // full later. Zeroing it keeps old stack or heap contents from reaching user space in
            // fields the driver does not set.
            memset(parg, 0, ioc_size(cmd));
        }
    } else {
        // With no argument to copy, the raw value goes straight to func, and nothing has been
        // allocated that would need freeing.
        err = func(f, cmd, (void*)arg);
        return err == -ENOIOCTLCMD ? -ENOTTY : err;
    }

    // All of these are declared before the first goto, because C++ does not allow a jump into the
    // scope of a variable past its initialisation.
    size_t array_size = 0;
    void** user_ptr = nullptr;
    void** kernel_ptr = nullptr;
    void* user_array = nullptr;
    void* mbuf2 = nullptr;
    bool has_array = false;
    err = check_array_args(cmd, parg, &array_size, &user_ptr, &kernel_ptr);
    if (err < 0)
        goto out;
    has_array = err;
    if (has_array) {
        // The user's pointer has to be saved before the field is redirected to the kernel copy; it
        // is needed to copy the array back and to restore the field.
        user_array = *user_ptr;
        mbuf2 = kmalloc(array_size, GFP_KERNEL);
        err = -ENOMEM;
        if (!mbuf2)
            goto out_array_args;
        err = -EFAULT;
        if (copy_from_user(mbuf2, user_array, array_size))
            goto out_array_args;
        *kernel_ptr = mbuf2;
    }

    err = func(f, cmd, parg);
    if (err == -ENOIOCTLCMD)
        err = -ENOTTY;

    // The field gets the user's pointer back before the argument is copied out, or a kernel
    // address would go to user space. The array is copied back even if func failed, so that
    // results for single entries are not lost.
    if (has_array) {
        *kernel_ptr = user_array;
        if (copy_to_user(user_array, mbuf2, array_size))
            err = -EFAULT;
        goto out_array_args;
    }
    // After a failure without an array, the argument is not copied back. VIDIOC_QUERY_DV_TIMINGS
    // is the exception: its caller receives the structure along with the error. Commands with an
    // array always go on to the copy, which is how error_idx reaches the user when a control list
    // fails.
    if (err < 0 && cmd != VIDIOC_QUERY_DV_TIMINGS)
        goto out;

out_array_args:
    if (has_array && *kernel_ptr == mbuf2)
        *kernel_ptr = user_array;
    // Only commands with a read direction return their argument; a write-only one falls through
    // untouched. A failed copy replaces the earlier result with -EFAULT.
    switch (ioc_dir(cmd)) {
    case _IOC_READ:
    case _IOC_READ | _IOC_WRITE:
        if (copy_to_user((void*)arg, parg, ioc_size(cmd)))
            err = -EFAULT;
        break;
    }
// Every path that allocated something ends here. kfree accepts null, so unused buffers need no
// test.
out:
    kfree(mbuf2);
    kfree(mbuf);
    return err;
}
EXPORT_SYMBOL(video_usercopy);

// The entry point for drivers that use the dispatcher as it is: video_usercopy handles user
// memory, and __video_do_ioctl sees kernel copies of the arguments it describes.
long video_ioctl2(file* f, unsigned int cmd, unsigned long arg) { return video_usercopy(f, cmd, arg, __video_do_ioctl); }
EXPORT_SYMBOL(video_ioctl2);

}  // extern "C"
