// The video-capture interface that user programs see: request words and
// the records they carry.
#pragma once

#include <drelm/types.h>

#define VIDIOC_QUERYCAP 0x40685600U
#define VIDIOC_ENUM_FMT 0xc0405602U
#define VIDIOC_G_FMT 0xc0cc5604U
#define VIDIOC_S_FMT 0xc0cc5605U
#define VIDIOC_REQBUFS 0xc0145608U
#define VIDIOC_QUERYBUF 0xc0445609U
#define VIDIOC_G_FBUF 0x402c560aU
#define VIDIOC_S_FBUF 0x802c560bU
#define VIDIOC_OVERLAY 0x8004560eU
#define VIDIOC_QBUF 0xc044560fU
#define VIDIOC_EXPBUF 0xc0405610U
#define VIDIOC_DQBUF 0xc0445611U
#define VIDIOC_STREAMON 0x80045612U
#define VIDIOC_STREAMOFF 0x80045613U
#define VIDIOC_G_PARM 0xc0cc5615U
#define VIDIOC_S_PARM 0xc0cc5616U
#define VIDIOC_G_STD 0x40085617U
#define VIDIOC_S_STD 0x80085618U
#define VIDIOC_ENUMSTD 0xc0485619U
#define VIDIOC_ENUMINPUT 0xc050561aU
#define VIDIOC_G_CTRL 0xc008561bU
#define VIDIOC_S_CTRL 0xc008561cU
#define VIDIOC_G_TUNER 0xc054561dU
#define VIDIOC_S_TUNER 0x8054561eU
#define VIDIOC_G_AUDIO 0x40345621U
#define VIDIOC_S_AUDIO 0x80345622U
#define VIDIOC_QUERYCTRL 0xc0445624U
#define VIDIOC_QUERYMENU 0xc02c5625U
#define VIDIOC_G_INPUT 0x40045626U
#define VIDIOC_S_INPUT 0xc0045627U
#define VIDIOC_G_OUTPUT 0x4004562eU
#define VIDIOC_S_OUTPUT 0xc004562fU
#define VIDIOC_ENUMOUTPUT 0xc0485630U
#define VIDIOC_G_AUDOUT 0x40345631U
#define VIDIOC_S_AUDOUT 0x80345632U
#define VIDIOC_G_MODULATOR 0xc0445636U
#define VIDIOC_S_MODULATOR 0x80445637U
#define VIDIOC_G_FREQUENCY 0xc02c5638U
#define VIDIOC_S_FREQUENCY 0x802c5639U
#define VIDIOC_CROPCAP 0xc02c563aU
#define VIDIOC_G_CROP 0xc014563bU
#define VIDIOC_S_CROP 0x8014563cU
#define VIDIOC_G_JPEGCOMP 0x408c563dU
#define VIDIOC_S_JPEGCOMP 0x808c563eU
#define VIDIOC_QUERYSTD 0x4008563fU
#define VIDIOC_TRY_FMT 0xc0cc5640U
#define VIDIOC_ENUMAUDIO 0xc0345641U
#define VIDIOC_ENUMAUDOUT 0xc0345642U
#define VIDIOC_G_PRIORITY 0x40045643U
#define VIDIOC_S_PRIORITY 0x80045644U
#define VIDIOC_G_SLICED_VBI_CAP 0xc0745645U
#define VIDIOC_LOG_STATUS 0x20005646U
#define VIDIOC_G_EXT_CTRLS 0xc0185647U
#define VIDIOC_S_EXT_CTRLS 0xc0185648U
#define VIDIOC_TRY_EXT_CTRLS 0xc0185649U
#define VIDIOC_ENUM_FRAMESIZES 0xc02c564aU
#define VIDIOC_ENUM_FRAMEINTERVALS 0xc034564bU
#define VIDIOC_G_ENC_INDEX 0x4818564cU
#define VIDIOC_ENCODER_CMD 0xc028564dU
#define VIDIOC_TRY_ENCODER_CMD 0xc028564eU
#define VIDIOC_DBG_S_REGISTER 0x8038564fU
#define VIDIOC_DBG_G_REGISTER 0xc0385650U
#define VIDIOC_DBG_G_CHIP_IDENT 0xc02c5651U
#define VIDIOC_S_HW_FREQ_SEEK 0x80305652U
#define VIDIOC_ENUM_DV_PRESETS 0xc0405653U
#define VIDIOC_S_DV_PRESET 0xc0145654U
#define VIDIOC_G_DV_PRESET 0xc0145655U
#define VIDIOC_QUERY_DV_PRESET 0x40145656U
#define VIDIOC_S_DV_TIMINGS 0xc0845657U
#define VIDIOC_G_DV_TIMINGS 0xc0845658U
#define VIDIOC_DQEVENT 0x40805659U
#define VIDIOC_SUBSCRIBE_EVENT 0x8020565aU
#define VIDIOC_UNSUBSCRIBE_EVENT 0x8020565bU
#define VIDIOC_CREATE_BUFS 0xc0f8565cU
#define VIDIOC_PREPARE_BUF 0xc044565dU
#define VIDIOC_G_SELECTION 0xc040565eU
#define VIDIOC_S_SELECTION 0xc040565fU
#define VIDIOC_DECODER_CMD 0xc0485660U
#define VIDIOC_TRY_DECODER_CMD 0xc0485661U
#define VIDIOC_ENUM_DV_TIMINGS 0xc0945662U
#define VIDIOC_QUERY_DV_TIMINGS 0x40845663U
#define VIDIOC_DV_TIMINGS_CAP 0xc0905664U
#define VIDIOC_ENUM_FREQ_BANDS 0xc0405665U

#define VIDEO_MAJOR 81
#define VIDEO_NUM_DEVICES 256

enum v4d2_buf_type : u32 {
    V4D2_BUF_TYPE_VIDEO_CAPTURE = 1,
    V4D2_BUF_TYPE_VIDEO_OUTPUT = 2,
    V4D2_BUF_TYPE_VIDEO_OVERLAY = 3,
    V4D2_BUF_TYPE_VBI_CAPTURE = 4,
    V4D2_BUF_TYPE_VBI_OUTPUT = 5,
    V4D2_BUF_TYPE_SLICED_VBI_CAPTURE = 6,
    V4D2_BUF_TYPE_SLICED_VBI_OUTPUT = 7,
    V4D2_BUF_TYPE_VIDEO_OUTPUT_OVERLAY = 8,
    V4D2_BUF_TYPE_VIDEO_CAPTURE_MPLANE = 9,
    V4D2_BUF_TYPE_VIDEO_OUTPUT_MPLANE = 10,
};

#define V4D2_TUNER_RADIO 1
#define V4D2_TUNER_ANALOG_TV 2
#define V4D2_TUNER_CAP_FREQ_BANDS 0x0400
#define V4D2_BAND_MODULATION_VSB 0x2
#define V4D2_BAND_MODULATION_FM 0x4
#define V4D2_IN_CAP_PRESETS 0x1
#define V4D2_IN_CAP_CUSTOM_TIMINGS 0x2
#define V4D2_IN_CAP_STD 0x4
#define V4D2_SEL_TGT_CROP 0x0
#define V4D2_SEL_TGT_CROP_DEFAULT 0x1
#define V4D2_SEL_TGT_CROP_BOUNDS 0x2
#define V4D2_SEL_TGT_COMPOSE 0x100
#define V4D2_SEL_TGT_COMPOSE_DEFAULT 0x101
#define V4D2_SEL_TGT_COMPOSE_BOUNDS 0x102

#define V4D2_CAP_VIDEO_CAPTURE 0x00000001
#define V4D2_CAP_STREAMING 0x04000000
#define V4D2_CAP_DEVICE_CAPS 0x80000000

extern "C" {

struct v4d2_capability {
    u8 driver[16];
    u8 card[32];
    u8 bus_info[32];
    u32 version;
    u32 capabilities;
    u32 device_caps;
    u32 reserved[3];
};
static_assert(sizeof(v4d2_capability) == 104);

struct v4d2_fmtdesc {
    u32 index;
    u32 type;
    u32 flags;
    u8 description[32];
    u32 pixelformat;
    u32 reserved[4];
};
static_assert(sizeof(v4d2_fmtdesc) == 64);

struct v4d2_pix_format {
    u32 width, height, pixelformat, field, bytesperline, sizeimage, colorspace, priv;
};

struct v4d2_format {
    u32 type;
    union {
        v4d2_pix_format pix;
        u8 raw_data[200];
    } fmt;
};
static_assert(sizeof(v4d2_format) == 204);

struct v4d2_requestbuffers {
    u32 count, type, memory;
    u32 reserved[2];
};
static_assert(sizeof(v4d2_requestbuffers) == 20);

struct v4d2_plane {
    u32 bytesused, length;
    union {
        u32 mem_offset;
        unsigned long userptr;
        s32 fd;
    } m;
    u32 data_offset;
    u32 reserved[11];
};
static_assert(sizeof(v4d2_plane) == 60);

struct v4d2_buffer {
    u32 index, type, bytesused, flags, field;
    s32 timestamp[2];
    u32 timecode[4];
    u32 sequence, memory;
    union {
        u32 offset;
        unsigned long userptr;
        v4d2_plane* planes;
        s32 fd;
    } m;
    u32 length;
    u32 reserved2, reserved;
};
static_assert(sizeof(v4d2_buffer) == 68);

struct v4d2_create_buffers {
    u32 index, count, memory;
    v4d2_format format;
    u32 reserved[8];
};
static_assert(sizeof(v4d2_create_buffers) == 248);

struct v4d2_fract {
    u32 numerator, denominator;
};

struct v4d2_standard {
    u32 index;
    u32 pad;
    u64 id;
    u8 name[24];
    v4d2_fract frameperiod;
    u32 framelines;
    u32 reserved[4];
};
static_assert(sizeof(v4d2_standard) == 72);

struct v4d2_captureparm {
    u32 capability, capturemode;
    v4d2_fract timeperframe;
    u32 extendedmode, readbuffers;
    u32 reserved[4];
};

struct v4d2_streamparm {
    u32 type;
    union {
        v4d2_captureparm capture;
        u8 raw_data[200];
    } parm;
};
static_assert(sizeof(v4d2_streamparm) == 204);

struct v4d2_input {
    u32 index;
    u8 name[32];
    u32 type, audioset, tuner;
    u64 std;
    u32 status, capabilities;
    u32 reserved[3];
};
static_assert(sizeof(v4d2_input) == 80);

struct v4d2_output {
    u32 index;
    u8 name[32];
    u32 type, audioset, modulator;
    u64 std;
    u32 capabilities;
    u32 reserved[3];
};
static_assert(sizeof(v4d2_output) == 72);

struct v4d2_tuner {
    u32 index;
    u8 name[32];
    u32 type, capability, rangelow, rangehigh, rxsubchans, audmode;
    s32 signal, afc;
    u32 reserved[4];
};
static_assert(sizeof(v4d2_tuner) == 84);

struct v4d2_modulator {
    u32 index;
    u8 name[32];
    u32 capability, rangelow, rangehigh, txsubchans;
    u32 reserved[4];
};
static_assert(sizeof(v4d2_modulator) == 68);

struct v4d2_frequency {
    u32 tuner, type, frequency;
    u32 reserved[8];
};
static_assert(sizeof(v4d2_frequency) == 44);

struct v4d2_frequency_band {
    u32 tuner, type, index, capability, rangelow, rangehigh, modulation;
    u32 reserved[9];
};
static_assert(sizeof(v4d2_frequency_band) == 64);

struct v4d2_hw_freq_seek {
    u32 tuner, type, seek_upward, wrap_around, spacing, rangelow, rangehigh;
    u32 reserved[5];
};
static_assert(sizeof(v4d2_hw_freq_seek) == 48);

struct v4d2_rect {
    s32 left, top;
    u32 width, height;
};

struct v4d2_crop {
    u32 type;
    v4d2_rect c;
};
static_assert(sizeof(v4d2_crop) == 20);

struct v4d2_cropcap {
    u32 type;
    v4d2_rect bounds, defrect;
    v4d2_fract pixelaspect;
};
static_assert(sizeof(v4d2_cropcap) == 44);

struct v4d2_selection {
    u32 type, target, flags;
    v4d2_rect r;
    u32 reserved[9];
};
static_assert(sizeof(v4d2_selection) == 64);

struct v4d2_dbg_chip_ident {
    u32 match_type;
    char match_name[32];
    u32 ident, revision;
};
static_assert(sizeof(v4d2_dbg_chip_ident) == 44);

struct v4d2_sliced_vbi_cap {
    u16 service_set;
    u16 service_lines[2][24];
    u32 type;
    u32 reserved[3];
};
static_assert(sizeof(v4d2_sliced_vbi_cap) == 116);

struct v4d2_control {
    u32 id;
    s32 value;
};

struct __attribute__((packed)) v4d2_ext_control {
    u32 id, size;
    u32 reserved2[1];
    union __attribute__((packed)) {
        s32 value;
        s64 value64;
        char* string;
    };
};
static_assert(sizeof(v4d2_ext_control) == 20);

struct v4d2_ext_controls {
    u32 ctrl_class, count, error_idx;
    u32 reserved[2];
    v4d2_ext_control* controls;
};
static_assert(sizeof(v4d2_ext_controls) == 24);

struct v4d2_queryctrl {
    u32 id, type;
    u8 name[32];
    s32 minimum, maximum, step, default_value;
    u32 flags;
    u32 reserved[2];
};
static_assert(sizeof(v4d2_queryctrl) == 68);

struct __attribute__((packed)) v4d2_querymenu {
    u32 id, index;
    union __attribute__((packed)) {
        u8 name[32];
        s64 value;
    };
    u32 reserved;
};
static_assert(sizeof(v4d2_querymenu) == 44);

struct v4d2_event_ctrl {
    u32 changes, type;
    union {
        s32 value;
        s64 value64;
    };
    u32 flags;
    s32 minimum, maximum, step, default_value;
};

struct v4d2_event {
    u32 type;
    u32 pad;
    union {
        v4d2_event_ctrl ctrl;
        u8 data[64];
    } u;
    u32 pending, sequence;
    struct {
        s32 tv_sec, tv_nsec;
    } timestamp;
    u32 id;
    u32 reserved[8];
};
static_assert(sizeof(v4d2_event) == 128 && __builtin_offsetof(v4d2_event, u) == 8 &&
              __builtin_offsetof(v4d2_event, pending) == 72 && __builtin_offsetof(v4d2_event, id) == 88);

struct v4d2_event_subscription {
    u32 type, id, flags;
    u32 reserved[5];
};
static_assert(sizeof(v4d2_event_subscription) == 32);

#define V4D2_EVENT_ALL 0
#define V4D2_EVENT_VSYNC 1
#define V4D2_EVENT_EOS 2
#define V4D2_EVENT_CTRL 3
#define V4D2_EVENT_FRAME_SYNC 4
#define V4D2_EVENT_PRIVATE_START 0x08000000
#define V4D2_EVENT_SUB_FL_SEND_INITIAL 0x1
#define V4D2_EVENT_SUB_FL_ALLOW_FEEDBACK 0x2
#define V4D2_EVENT_CTRL_CH_VALUE 0x1
#define V4D2_EVENT_CTRL_CH_FLAGS 0x2
#define V4D2_EVENT_CTRL_CH_RANGE 0x4
}
