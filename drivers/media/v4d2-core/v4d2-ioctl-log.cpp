// Readable forms of video ioctl arguments for the kernel log, written by
// the dispatcher while a node's debug level is raised.
#include <drelm/media/v4d2-common.h>
#include <drelm/media/v4d2-ioctl.h>
#include <drelm/media/videodev2.h>
#include <drelm/printk.h>

#include "v4d2-core-priv.h"

namespace {

constexpr const char* type_names[] = {"",        "vid-cap",        "vid-out",         "vid-overlay",
                                      "vbi-cap", "vbi-out",        "sliced-vbi-cap",  "sliced-vbi-out",
                                      "vid-out-overlay", "vid-cap-mplane", "vid-out-mplane"};
constexpr const char* field_names[] = {"any",       "none",   "top",           "bottom",       "interlaced",
                                       "seq-tb",    "seq-bt", "alternate",     "interlaced-tb", "interlaced-bt"};
constexpr const char* memory_names[] = {"", "mmap", "userptr", "overlay", "dmabuf"};

template <size_t N>
const char* name_of(const char* const (&table)[N], u32 value)
{
    return value < N ? table[value] : "unknown";
}

const char* type_name(u32 t) { return name_of(type_names, t); }

#define FOURCC(f) (char)((f) & 0x7f), (char)(((f) >> 8) & 0x7f), (char)(((f) >> 16) & 0x7f), (char)(((f) >> 24) & 0x7f)

// ---- Argument records not used elsewhere in the video core ----

struct pix_plane {
    u32 sizeimage;
    u16 bytesperline;
    u16 reserved[7];
};
struct __attribute__((packed)) pix_format_mplane {
    u32 width, height, pixelformat, field, colorspace;
    pix_plane plane_fmt[8];
    u8 num_planes;
    u8 reserved[11];
};
static_assert(sizeof(pix_format_mplane) == 192);

struct window {
    v4d2_rect w;
    u32 field;
    u32 chromakey;
    void* clips;
    u32 clipcount;
    void* bitmap;
    u8 global_alpha;
};

struct vbi_format {
    u32 sampling_rate, offset, samples_per_line, sample_format;
    s32 start[2];
    u32 count[2];
    u32 flags;
    u32 reserved[2];
};

struct sliced_vbi_format {
    u16 service_set;
    u16 service_lines[2][24];
    u32 io_size;
    u32 reserved[2];
};

struct framebuffer {
    u32 capability, flags;
    void* base;
    v4d2_pix_format fmt;
};
static_assert(sizeof(framebuffer) == 44);

struct exportbuffer {
    u32 type, index, plane, flags;
    s32 fd;
    u32 reserved[11];
};
static_assert(sizeof(exportbuffer) == 64);

struct audio {
    u32 index;
    u8 name[32];
    u32 capability, mode;
    u32 reserved[2];
};
static_assert(sizeof(audio) == 52);

struct jpegcompression {
    s32 quality, APPn, APP_len;
    char APP_data[60];
    s32 COM_len;
    char COM_data[60];
    u32 jpeg_markers;
};
static_assert(sizeof(jpegcompression) == 140);

struct frmsizeenum {
    u32 index, pixel_format, type;
    union {
        struct { u32 width, height; } discrete;
        struct { u32 min_width, max_width, step_width, min_height, max_height, step_height; } stepwise;
    };
    u32 reserved[2];
};
static_assert(sizeof(frmsizeenum) == 44);

struct frmivalenum {
    u32 index, pixel_format, width, height, type;
    union {
        v4d2_fract discrete;
        struct { v4d2_fract min, max, step; } stepwise;
    };
    u32 reserved[2];
};
static_assert(sizeof(frmivalenum) == 52);

struct enc_idx_entry {
    u64 offset, pts;
    u32 length, flags, reserved[2];
};
struct enc_idx {
    u32 entries, entries_cap, reserved[4];
    enc_idx_entry entry[64];
};
static_assert(sizeof(enc_idx) == 0x818);

struct encoder_cmd {
    u32 cmd, flags;
    u32 data[8];
};
static_assert(sizeof(encoder_cmd) == 40);

struct decoder_cmd {
    u32 cmd, flags;
    union {
        struct { u64 pts; } stop;
        struct { s32 speed; u32 format; } start;
        u32 data[16];
    };
};
static_assert(sizeof(decoder_cmd) == 72);

struct __attribute__((packed)) dbg_register {
    v4d2_dbg_match match;
    u32 size;
    u64 reg, val;
};
static_assert(sizeof(dbg_register) == 56);

struct dv_preset {
    u32 preset;
    u32 reserved[4];
};
static_assert(sizeof(dv_preset) == 20);

struct enum_dv_timings {
    u32 index, reserved[3];
    v4d2_dv_timings timings;
};
static_assert(sizeof(enum_dv_timings) == 148);

struct __attribute__((packed)) bt_timings_cap {
    u32 min_width, max_width, min_height, max_height;
    u64 min_pixelclock, max_pixelclock;
    u32 standards, capabilities;
    u32 reserved[16];
};
struct __attribute__((packed)) dv_timings_cap {
    u32 type, reserved[3];
    union __attribute__((packed)) {
        bt_timings_cap bt;
        u32 raw_data[32];
    };
};
static_assert(sizeof(dv_timings_cap) == 144);

// ---- Printers ----

template <typename T>
const T* as(const void* arg) { return (const T*)arg; }

void print_querycap(const void* arg, bool)
{
    auto* p = as<v4d2_capability>(arg);
    pr_cont("driver=%.*s, card=%.*s, bus=%.*s, version=0x%08x, capabilities=0x%08x, device_caps=0x%08x\n",
            (int)sizeof(p->driver), p->driver, (int)sizeof(p->card), p->card, (int)sizeof(p->bus_info),
            p->bus_info, p->version, p->capabilities, p->device_caps);
}

void print_fmtdesc(const void* arg, bool)
{
    auto* p = as<v4d2_fmtdesc>(arg);
    pr_cont("index=%u, type=%s, flags=0x%x, pixelformat=%c%c%c%c, description='%.*s'\n", p->index,
            type_name(p->type), p->flags, FOURCC(p->pixelformat), (int)sizeof(p->description), p->description);
}

void print_sliced_lines(const u16 lines[2][24])
{
    for (int i = 0; i < 24; i++)
        printk(KERN_DEBUG "line[%02u]=0x%04x, 0x%04x\n", i, lines[0][i], lines[1][i]);
}

void print_format_body(const v4d2_format* p)
{
    pr_cont("type=%s", type_name(p->type));
    switch (p->type) {
    case 1:
    case 2: {
        const v4d2_pix_format* pix = &p->fmt.pix;
        pr_cont(", width=%u, height=%u, pixelformat=%c%c%c%c, field=%s, bytesperline=%u sizeimage=%u, colorspace=%d\n",
                pix->width, pix->height, FOURCC(pix->pixelformat), name_of(field_names, pix->field),
                pix->bytesperline, pix->sizeimage, pix->colorspace);
        break;
    }
    case 9:
    case 10: {
        auto* mp = (const pix_format_mplane*)p->fmt.raw_data;
        pr_cont(", width=%u, height=%u, format=%c%c%c%c, field=%s, colorspace=%d, num_planes=%u\n", mp->width,
                mp->height, FOURCC(mp->pixelformat), name_of(field_names, mp->field), mp->colorspace,
                mp->num_planes);
        for (unsigned i = 0; i < mp->num_planes && i < 8; i++)
            printk(KERN_DEBUG "plane %u: bytesperline=%u sizeimage=%u\n", i, mp->plane_fmt[i].bytesperline,
                   mp->plane_fmt[i].sizeimage);
        break;
    }
    case 3:
    case 8: {
        // The clip rectangles live in user memory: they are not shown.
        auto* win = (const window*)p->fmt.raw_data;
        pr_cont(", wxh=%dx%d, x,y=%d,%d, field=%s, chromakey=0x%08x, bitmap=%p, global_alpha=0x%02x\n",
                win->w.width, win->w.height, win->w.left, win->w.top, name_of(field_names, win->field),
                win->chromakey, win->bitmap, win->global_alpha);
        break;
    }
    case 4:
    case 5: {
        auto* vbi = (const vbi_format*)p->fmt.raw_data;
        pr_cont(", sampling_rate=%u, offset=%u, samples_per_line=%u, sample_format=%c%c%c%c, start=%u,%u, count=%u,%u\n",
                vbi->sampling_rate, vbi->offset, vbi->samples_per_line, FOURCC(vbi->sample_format),
                vbi->start[0], vbi->start[1], vbi->count[0], vbi->count[1]);
        break;
    }
    case 6:
    case 7: {
        auto* sliced = (const sliced_vbi_format*)p->fmt.raw_data;
        pr_cont(", service_set=0x%08x, io_size=%d\n", sliced->service_set, sliced->io_size);
        print_sliced_lines(sliced->service_lines);
        break;
    }
    default:
        break;
    }
}

void print_format(const void* arg, bool) { print_format_body(as<v4d2_format>(arg)); }

void print_framebuffer(const void* arg, bool)
{
    auto* p = as<framebuffer>(arg);
    pr_cont("capability=0x%x, flags=0x%x, base=0x%p, width=%u, height=%u, pixelformat=%c%c%c%c, "
            "bytesperline=%u sizeimage=%u, colorspace=%d\n",
            p->capability, p->flags, p->base, p->fmt.width, p->fmt.height, FOURCC(p->fmt.pixelformat),
            p->fmt.bytesperline, p->fmt.sizeimage, p->fmt.colorspace);
}

void print_buftype(const void* arg, bool) { pr_cont("type=%s\n", type_name(*as<u32>(arg))); }

void print_requestbuffers(const void* arg, bool)
{
    auto* p = as<v4d2_requestbuffers>(arg);
    pr_cont("count=%d, type=%s, memory=%s\n", p->count, type_name(p->type), name_of(memory_names, p->memory));
}

void print_buffer(const void* arg, bool)
{
    auto* p = as<v4d2_buffer>(arg);
    long sec = p->timestamp[0];
    pr_cont("%02ld:%02d:%02d.%08ld index=%d, type=%s, flags=0x%08x, field=%s, sequence=%d, memory=%s", sec / 3600,
            (int)(sec / 60) % 60, (int)(sec % 60), (long)p->timestamp[1], p->index, type_name(p->type), p->flags,
            name_of(field_names, p->field), p->sequence, name_of(memory_names, p->memory));
    if ((p->type == 9 || p->type == 10) && p->m.planes) {
        pr_cont("\n");
        for (unsigned i = 0; i < p->length; i++) {
            const v4d2_plane* plane = &p->m.planes[i];
            printk(KERN_DEBUG "plane %d: bytesused=%d, data_offset=0x%08x offset/userptr=0x%lx, length=%d\n", i,
                   plane->bytesused, plane->data_offset, plane->m.userptr, plane->length);
        }
    } else {
        pr_cont("bytesused=%d, offset/userptr=0x%lx, length=%d\n", p->bytesused, p->m.userptr, p->length);
    }
    const u8* userbits = (const u8*)&p->timecode[3];
    u32 bits = userbits[0] | userbits[1] << 8 | userbits[2] << 16 | (u32)userbits[3] << 24;
    // The time code record: type, flags, frames, seconds, minutes, hours.
    const u8* tc = (const u8*)&p->timecode[2];
    printk(KERN_DEBUG "timecode=%02d:%02d:%02d type=%d, flags=0x%08x, frames=%d, userbits=0x%08x\n", tc[3], tc[2],
           tc[1], p->timecode[0], p->timecode[1], tc[0], bits);
}

void print_exportbuffer(const void* arg, bool)
{
    auto* p = as<exportbuffer>(arg);
    pr_cont("fd=%d, type=%s, index=%u, plane=%u, flags=0x%08x\n", p->fd, type_name(p->type), p->index, p->plane,
            p->flags);
}

void print_create_buffers(const void* arg, bool)
{
    auto* p = as<v4d2_create_buffers>(arg);
    pr_cont("index=%d, count=%d, memory=%s, ", p->index, p->count, name_of(memory_names, p->memory));
    print_format_body(&p->format);
}

void print_streamparm(const void* arg, bool)
{
    auto* p = as<v4d2_streamparm>(arg);
    pr_cont("type=%s", type_name(p->type));
    const v4d2_captureparm* c = &p->parm.capture;
    if (p->type == 1 || p->type == 9)
        pr_cont(", capability=0x%x, capturemode=0x%x, timeperframe=%d/%d, extendedmode=%d, readbuffers=%d\n",
                c->capability, c->capturemode, c->timeperframe.numerator, c->timeperframe.denominator,
                c->extendedmode, c->readbuffers);
    else if (p->type == 2 || p->type == 10)
        pr_cont(", capability=0x%x, outputmode=0x%x, timeperframe=%d/%d, extendedmode=%d, writebuffers=%d\n",
                c->capability, c->capturemode, c->timeperframe.numerator, c->timeperframe.denominator,
                c->extendedmode, c->readbuffers);
}

void print_std(const void* arg, bool) { pr_cont("std=0x%08Lx\n", (unsigned long long)*as<u64>(arg)); }

void print_standard(const void* arg, bool)
{
    auto* p = as<v4d2_standard>(arg);
    pr_cont("index=%u, id=0x%Lx, name=%.*s, fps=%u/%u, framelines=%u\n", p->index, (unsigned long long)p->id,
            (int)sizeof(p->name), p->name, p->frameperiod.numerator, p->frameperiod.denominator, p->framelines);
}

void print_enuminput(const void* arg, bool)
{
    auto* p = as<v4d2_input>(arg);
    pr_cont("index=%u, name=%.*s, type=%u, audioset=0x%x, tuner=%u, std=0x%08Lx, status=0x%x, capabilities=0x%x\n",
            p->index, (int)sizeof(p->name), p->name, p->type, p->audioset, p->tuner, (unsigned long long)p->std,
            p->status, p->capabilities);
}

void print_enumoutput(const void* arg, bool)
{
    auto* p = as<v4d2_output>(arg);
    pr_cont("index=%u, name=%.*s, type=%u, audioset=0x%x, modulator=%u, std=0x%08Lx, capabilities=0x%x\n",
            p->index, (int)sizeof(p->name), p->name, p->type, p->audioset, p->modulator,
            (unsigned long long)p->std, p->capabilities);
}

void print_u32(const void* arg, bool) { pr_cont("value=%u\n", *as<u32>(arg)); }

void print_control(const void* arg, bool)
{
    auto* p = as<v4d2_control>(arg);
    pr_cont("id=0x%x, value=%d\n", p->id, p->value);
}

void print_tuner(const void* arg, bool write_only)
{
    auto* p = as<v4d2_tuner>(arg);
    if (write_only)
        pr_cont("index=%u, audmode=%u\n", p->index, p->audmode);
    else
        pr_cont("index=%u, name=%.*s, type=%u, capability=0x%x, rangelow=%u, rangehigh=%u, signal=%u, afc=%d, "
                "rxsubchans=0x%x, audmode=%u\n",
                p->index, (int)sizeof(p->name), p->name, p->type, p->capability, p->rangelow, p->rangehigh,
                p->signal, p->afc, p->rxsubchans, p->audmode);
}

void print_audio(const void* arg, bool write_only)
{
    auto* p = as<audio>(arg);
    if (write_only)
        pr_cont("index=%u, mode=0x%x\n", p->index, p->mode);
    else
        pr_cont("index=%u, name=%.*s, capability=0x%x, mode=0x%x\n", p->index, (int)sizeof(p->name), p->name,
                p->capability, p->mode);
}

void print_audioout(const void* arg, bool write_only)
{
    auto* p = as<audio>(arg);
    if (write_only)
        pr_cont("index=%u\n", p->index);
    else
        pr_cont("index=%u, name=%.*s, capability=0x%x, mode=0x%x\n", p->index, (int)sizeof(p->name), p->name,
                p->capability, p->mode);
}

void print_modulator(const void* arg, bool write_only)
{
    auto* p = as<v4d2_modulator>(arg);
    if (write_only)
        pr_cont("index=%u, txsubchans=0x%x", p->index, p->txsubchans);
    else
        pr_cont("index=%u, name=%.*s, capability=0x%x, rangelow=%u, rangehigh=%u, txsubchans=0x%x\n", p->index,
                (int)sizeof(p->name), p->name, p->capability, p->rangelow, p->rangehigh, p->txsubchans);
}

void print_queryctrl(const void* arg, bool)
{
    auto* p = as<v4d2_queryctrl>(arg);
    pr_cont("id=0x%x, type=%d, name=%.*s, min/max=%d/%d, step=%d, default=%d, flags=0x%08x\n", p->id, p->type,
            (int)sizeof(p->name), p->name, p->minimum, p->maximum, p->step, p->default_value, p->flags);
}

void print_querymenu(const void* arg, bool)
{
    auto* p = as<v4d2_querymenu>(arg);
    pr_cont("id=0x%x, index=%d\n", p->id, p->index);
}

void print_frequency(const void* arg, bool)
{
    auto* p = as<v4d2_frequency>(arg);
    pr_cont("tuner=%u, type=%u, frequency=%u\n", p->tuner, p->type, p->frequency);
}

void print_cropcap(const void* arg, bool)
{
    auto* p = as<v4d2_cropcap>(arg);
    pr_cont("type=%s, bounds wxh=%dx%d, x,y=%d,%d, defrect wxh=%dx%d, x,y=%d,%d\n, pixelaspect %d/%d\n",
            type_name(p->type), p->bounds.width, p->bounds.height, p->bounds.left, p->bounds.top, p->defrect.width,
            p->defrect.height, p->defrect.left, p->defrect.top, p->pixelaspect.numerator,
            p->pixelaspect.denominator);
}

void print_crop(const void* arg, bool)
{
    auto* p = as<v4d2_crop>(arg);
    pr_cont("type=%s, wxh=%dx%d, x,y=%d,%d\n", type_name(p->type), p->c.width, p->c.height, p->c.left, p->c.top);
}

void print_selection(const void* arg, bool)
{
    auto* p = as<v4d2_selection>(arg);
    pr_cont("type=%s, target=%d, flags=0x%x, wxh=%dx%d, x,y=%d,%d\n", type_name(p->type), p->target, p->flags,
            p->r.width, p->r.height, p->r.left, p->r.top);
}

void print_jpegcompression(const void* arg, bool)
{
    auto* p = as<jpegcompression>(arg);
    pr_cont("quality=%d, APPn=%d, APP_len=%d, COM_len=%d, jpeg_markers=0x%x\n", p->quality, p->APPn, p->APP_len,
            p->COM_len, p->jpeg_markers);
}

void print_sliced_vbi_cap(const void* arg, bool)
{
    auto* p = as<v4d2_sliced_vbi_cap>(arg);
    pr_cont("type=%s, service_set=0x%08x\n", type_name(p->type), p->service_set);
    print_sliced_lines(p->service_lines);
}

void print_newline(const void*, bool) { pr_cont("\n"); }

void print_ext_controls(const void* arg, bool)
{
    auto* p = as<v4d2_ext_controls>(arg);
    pr_cont("class=0x%x, count=%d, error_idx=%d", p->ctrl_class, p->count, p->error_idx);
    // The controls are the dispatcher's kernel copy.
    for (unsigned i = 0; p->controls && i < p->count; i++) {
        const v4d2_ext_control* c = &p->controls[i];
        if (!c->size)
            pr_cont(", id/val=0x%x/0x%x", c->id, c->value);
        else
            pr_cont(", id/size=0x%x/%u", c->id, c->size);
    }
    pr_cont("\n");
}

void print_frmsizeenum(const void* arg, bool)
{
    auto* p = as<frmsizeenum>(arg);
    pr_cont("index=%u, pixelformat=%c%c%c%c, type=%u", p->index, FOURCC(p->pixel_format), p->type);
    if (p->type == 1)
        pr_cont(" wxh=%ux%u\n", p->discrete.width, p->discrete.height);
    else if (p->type == 3)
        pr_cont(" min=%ux%u, max=%ux%u, step=%ux%u\n", p->stepwise.min_width, p->stepwise.min_height,
                p->stepwise.max_width, p->stepwise.max_height, p->stepwise.step_width, p->stepwise.step_height);
    else
        pr_cont("\n");
}

void print_frmivalenum(const void* arg, bool)
{
    auto* p = as<frmivalenum>(arg);
    pr_cont("index=%u, pixelformat=%c%c%c%c, wxh=%ux%u, type=%u", p->index, FOURCC(p->pixel_format), p->width,
            p->height, p->type);
    if (p->type == 1)
        pr_cont(" fps=%d/%d\n", p->discrete.numerator, p->discrete.denominator);
    else if (p->type == 3)
        pr_cont(" min=%d/%d, max=%d/%d, step=%d/%d\n", p->stepwise.min.numerator, p->stepwise.min.denominator,
                p->stepwise.max.numerator, p->stepwise.max.denominator, p->stepwise.step.numerator,
                p->stepwise.step.denominator);
    else
        pr_cont("\n");
}

void print_enc_idx(const void* arg, bool)
{
    auto* p = as<enc_idx>(arg);
    pr_cont("entries=%d, entries_cap=%d\n", p->entries, p->entries_cap);
}

void print_encoder_cmd(const void* arg, bool)
{
    auto* p = as<encoder_cmd>(arg);
    pr_cont("cmd=%d, flags=0x%x\n", p->cmd, p->flags);
}

void print_decoder_cmd(const void* arg, bool)
{
    auto* p = as<decoder_cmd>(arg);
    pr_cont("cmd=%d, flags=0x%x\n", p->cmd, p->flags);
    if (p->cmd == 0)
        printk(KERN_INFO "speed=%d, format=%u\n", p->start.speed, p->start.format);
    else if (p->cmd == 1)
        printk(KERN_INFO "pts=%llu\n", (unsigned long long)p->stop.pts);
}

void print_match(const v4d2_dbg_match* m)
{
    pr_cont("type=%u, ", m->type);
    if (m->type == 1)
        pr_cont("name=%.*s, ", (int)sizeof(m->name), m->name);
    else
        pr_cont("addr=%u, ", m->addr);
}

void print_dbg_register(const void* arg, bool)
{
    auto* p = as<dbg_register>(arg);
    print_match(&p->match);
    pr_cont("reg=0x%llx, val=0x%llx\n", (unsigned long long)p->reg, (unsigned long long)p->val);
}

void print_dbg_chip_ident(const void* arg, bool)
{
    auto* p = as<v4d2_dbg_chip_ident>(arg);
    print_match((const v4d2_dbg_match*)p);
    pr_cont("chip_ident=%u, revision=0x%x\n", p->ident, p->revision);
}

void print_hw_freq_seek(const void* arg, bool)
{
    auto* p = as<v4d2_hw_freq_seek>(arg);
    pr_cont("tuner=%u, type=%u, seek_upward=%u, wrap_around=%u, spacing=%u, rangelow=%u, rangehigh=%u\n", p->tuner,
            p->type, p->seek_upward, p->wrap_around, p->spacing, p->rangelow, p->rangehigh);
}

void print_dv_enum_presets(const void* arg, bool)
{
    auto* p = as<v4d2_dv_enum_preset>(arg);
    pr_cont("index=%u, preset=%u, name=%.*s, width=%u, height=%u\n", p->index, p->preset, (int)sizeof(p->name),
            p->name, p->width, p->height);
}

void print_dv_preset(const void* arg, bool) { pr_cont("preset=%u\n", as<dv_preset>(arg)->preset); }

void print_timings(const v4d2_dv_timings* p)
{
    if (p->type != 0) {
        pr_cont("type=%d\n", p->type);
        return;
    }
    const v4d2_bt_timings* bt = &p->bt;
    pr_cont("type=bt-656/1120, interlaced=%u, pixelclock=%llu, width=%u, height=%u, polarities=0x%x, "
            "hfrontporch=%u, hsync=%u, hbackporch=%u, vfrontporch=%u, vsync=%u, vbackporch=%u, "
            "il_vfrontporch=%u, il_vsync=%u, il_vbackporch=%u, standards=0x%x, flags=0x%x\n",
            bt->interlaced, (unsigned long long)bt->pixelclock, bt->width, bt->height, bt->polarities,
            bt->hfrontporch, bt->hsync, bt->hbackporch, bt->vfrontporch, bt->vsync, bt->vbackporch,
            bt->il_vfrontporch, bt->il_vsync, bt->il_vbackporch, bt->standards, bt->flags);
}

void print_dv_timings(const void* arg, bool) { print_timings(as<v4d2_dv_timings>(arg)); }

void print_enum_dv_timings(const void* arg, bool)
{
    auto* p = as<enum_dv_timings>(arg);
    pr_cont("index=%u, ", p->index);
    print_timings(&p->timings);
}

void print_dv_timings_cap(const void* arg, bool)
{
    auto* p = as<dv_timings_cap>(arg);
    if (p->type != 0) {
        pr_cont("type=%u\n", p->type);
        return;
    }
    const bt_timings_cap* bt = &p->bt;
    pr_cont("type=bt-656/1120, width=%u-%u, height=%u-%u, pixelclock=%llu-%llu, standards=0x%x, capabilities=0x%x\n",
            bt->min_width, bt->max_width, bt->min_height, bt->max_height, (unsigned long long)bt->min_pixelclock,
            (unsigned long long)bt->max_pixelclock, bt->standards, bt->capabilities);
}

void print_event(const void* arg, bool)
{
    auto* p = as<v4d2_event>(arg);
    pr_cont("type=0x%x, pending=%u, sequence=%u, id=%u, timestamp=%lu.%9.9lu\n", p->type, p->pending, p->sequence,
            p->id, (unsigned long)p->timestamp.tv_sec, (unsigned long)p->timestamp.tv_nsec);
    switch (p->type) {
    case V4D2_EVENT_VSYNC:
        printk(KERN_DEBUG "field=%s\n", name_of(field_names, p->u.data[0]));
        break;
    case V4D2_EVENT_CTRL: {
        const v4d2_event_ctrl* c = &p->u.ctrl;
        printk(KERN_DEBUG "changes=0x%x, type=%u, ", c->changes, c->type);
        if (c->type == 5)
            pr_cont("value64=%lld, ", (long long)c->value64);
        else
            pr_cont("value=%d, ", c->value);
        pr_cont("flags=0x%x, minimum=%d, maximum=%d, step=%d, default_value=%d\n", c->flags, c->minimum,
                c->maximum, c->step, c->default_value);
        break;
    }
    case V4D2_EVENT_FRAME_SYNC:
        printk(KERN_DEBUG "frame_sequence=%u\n", *(const u32*)p->u.data);
        break;
    }
}

void print_event_subscription(const void* arg, bool)
{
    auto* p = as<v4d2_event_subscription>(arg);
    pr_cont("type=0x%x, id=0x%x, flags=0x%x\n", p->type, p->id, p->flags);
}

void print_freq_band(const void* arg, bool)
{
    auto* p = as<v4d2_frequency_band>(arg);
    pr_cont("tuner=%u, type=%u, index=%u, capability=0x%x, rangelow=%u, rangehigh=%u, modulation=0x%x\n",
            p->tuner, p->type, p->index, p->capability, p->rangelow, p->rangehigh, p->modulation);
}

struct printer_row {
    u32 cmd;
    v4d2_arg_printer print;
};

constexpr printer_row printers[] = {
    {VIDIOC_QUERYCAP, print_querycap},
    {VIDIOC_ENUM_FMT, print_fmtdesc},
    {VIDIOC_G_FMT, print_format},
    {VIDIOC_S_FMT, print_format},
    {VIDIOC_TRY_FMT, print_format},
    {VIDIOC_REQBUFS, print_requestbuffers},
    {VIDIOC_QUERYBUF, print_buffer},
    {VIDIOC_QBUF, print_buffer},
    {VIDIOC_DQBUF, print_buffer},
    {VIDIOC_PREPARE_BUF, print_buffer},
    {VIDIOC_G_FBUF, print_framebuffer},
    {VIDIOC_S_FBUF, print_framebuffer},
    {VIDIOC_OVERLAY, print_u32},
    {VIDIOC_G_INPUT, print_u32},
    {VIDIOC_S_INPUT, print_u32},
    {VIDIOC_G_OUTPUT, print_u32},
    {VIDIOC_S_OUTPUT, print_u32},
    {VIDIOC_G_PRIORITY, print_u32},
    {VIDIOC_S_PRIORITY, print_u32},
    {VIDIOC_EXPBUF, print_exportbuffer},
    {VIDIOC_STREAMON, print_buftype},
    {VIDIOC_STREAMOFF, print_buftype},
    {VIDIOC_G_PARM, print_streamparm},
    {VIDIOC_S_PARM, print_streamparm},
    {VIDIOC_G_STD, print_std},
    {VIDIOC_S_STD, print_std},
    {VIDIOC_QUERYSTD, print_std},
    {VIDIOC_ENUMSTD, print_standard},
    {VIDIOC_ENUMINPUT, print_enuminput},
    {VIDIOC_G_CTRL, print_control},
    {VIDIOC_S_CTRL, print_control},
    {VIDIOC_G_TUNER, print_tuner},
    {VIDIOC_S_TUNER, print_tuner},
    {VIDIOC_G_AUDIO, print_audio},
    {VIDIOC_S_AUDIO, print_audio},
    {VIDIOC_ENUMAUDIO, print_audio},
    {VIDIOC_G_AUDOUT, print_audioout},
    {VIDIOC_S_AUDOUT, print_audioout},
    {VIDIOC_ENUMAUDOUT, print_audioout},
    {VIDIOC_G_MODULATOR, print_modulator},
    {VIDIOC_S_MODULATOR, print_modulator},
    {VIDIOC_QUERYCTRL, print_queryctrl},
    {VIDIOC_QUERYMENU, print_querymenu},
    {VIDIOC_ENUMOUTPUT, print_enumoutput},
    {VIDIOC_G_FREQUENCY, print_frequency},
    {VIDIOC_S_FREQUENCY, print_frequency},
    {VIDIOC_CROPCAP, print_cropcap},
    {VIDIOC_G_CROP, print_crop},
    {VIDIOC_S_CROP, print_crop},
    {VIDIOC_G_SELECTION, print_selection},
    {VIDIOC_S_SELECTION, print_selection},
    {VIDIOC_G_JPEGCOMP, print_jpegcompression},
    {VIDIOC_S_JPEGCOMP, print_jpegcompression},
    {VIDIOC_G_SLICED_VBI_CAP, print_sliced_vbi_cap},
    {VIDIOC_LOG_STATUS, print_newline},
    {VIDIOC_G_EXT_CTRLS, print_ext_controls},
    {VIDIOC_S_EXT_CTRLS, print_ext_controls},
    {VIDIOC_TRY_EXT_CTRLS, print_ext_controls},
    {VIDIOC_ENUM_FRAMESIZES, print_frmsizeenum},
    {VIDIOC_ENUM_FRAMEINTERVALS, print_frmivalenum},
    {VIDIOC_G_ENC_INDEX, print_enc_idx},
    {VIDIOC_ENCODER_CMD, print_encoder_cmd},
    {VIDIOC_TRY_ENCODER_CMD, print_encoder_cmd},
    {VIDIOC_DECODER_CMD, print_decoder_cmd},
    {VIDIOC_TRY_DECODER_CMD, print_decoder_cmd},
    {VIDIOC_DBG_S_REGISTER, print_dbg_register},
    {VIDIOC_DBG_G_REGISTER, print_dbg_register},
    {VIDIOC_DBG_G_CHIP_IDENT, print_dbg_chip_ident},
    {VIDIOC_S_HW_FREQ_SEEK, print_hw_freq_seek},
    {VIDIOC_ENUM_DV_PRESETS, print_dv_enum_presets},
    {VIDIOC_S_DV_PRESET, print_dv_preset},
    {VIDIOC_G_DV_PRESET, print_dv_preset},
    {VIDIOC_QUERY_DV_PRESET, print_dv_preset},
    {VIDIOC_S_DV_TIMINGS, print_dv_timings},
    {VIDIOC_G_DV_TIMINGS, print_dv_timings},
    {VIDIOC_QUERY_DV_TIMINGS, print_dv_timings},
    {VIDIOC_ENUM_DV_TIMINGS, print_enum_dv_timings},
    {VIDIOC_DV_TIMINGS_CAP, print_dv_timings_cap},
    {VIDIOC_DQEVENT, print_event},
    {VIDIOC_SUBSCRIBE_EVENT, print_event_subscription},
    {VIDIOC_UNSUBSCRIBE_EVENT, print_event_subscription},
    {VIDIOC_CREATE_BUFS, print_create_buffers},
    {VIDIOC_ENUM_FREQ_BANDS, print_freq_band},
};

}  // namespace

extern "C" {

void v4d_print_default(const void*, bool) { pr_cont("driver-specific ioctl\n"); }

v4d2_arg_printer v4d2_ioctl_printer(unsigned int cmd)
{
    for (const printer_row& r : printers)
        if (r.cmd == cmd)
            return r.print;
    return v4d_print_default;
}

}
