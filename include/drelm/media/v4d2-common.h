// Routines capture drivers share: I2C sub-devices, chip matching for the
// debug requests, the older control-query helpers, image-size alignment,
// frame sizes, timestamps, digital-video presets and monitor timings.
#pragma once

#include <drelm/media/v4d2-subdev.h>
#include <drelm/media/videodev2.h>
#include <drelm/time.h>
#include <drelm/types.h>

struct i2c_adapter;
struct i2c_board_info;
struct i2c_client;

extern "C" {

#define V4D2_CHIP_MATCH_HOST 0
#define V4D2_CHIP_MATCH_I2C_DRIVER 1
#define V4D2_CHIP_MATCH_I2C_ADDR 2

struct __attribute__((packed)) v4d2_dbg_match {
    u32 type;
    union __attribute__((packed)) {
        u32 addr;
        char name[32];
    };
};
static_assert(sizeof(v4d2_dbg_match) == 36);

struct v4d2_frmsize_discrete {
    u32 width, height;
};

struct v4d2_dv_enum_preset {
    u32 index, preset;
    u8 name[32];
    u32 width, height;
    u32 reserved[4];
};
static_assert(sizeof(v4d2_dv_enum_preset) == 64);

struct __attribute__((packed)) v4d2_bt_timings {
    u32 width, height, interlaced, polarities;
    u64 pixelclock;
    u32 hfrontporch, hsync, hbackporch;
    u32 vfrontporch, vsync, vbackporch;
    u32 il_vfrontporch, il_vsync, il_vbackporch;
    u32 standards, flags;
    u32 reserved[14];
};

struct __attribute__((packed)) v4d2_dv_timings {
    u32 type;
    union __attribute__((packed)) {
        v4d2_bt_timings bt;
        u32 reserved[32];
    };
};
static_assert(sizeof(v4d2_dv_timings) == 132);

#define V4D2_DV_BT_656_1120 0
#define V4D2_DV_VSYNC_POS_POL 0x00000001
#define V4D2_DV_HSYNC_POS_POL 0x00000002
#define V4D2_DV_BT_STD_CVT (1 << 2)
#define V4D2_DV_BT_STD_GTF (1 << 3)
#define V4D2_DV_FL_REDUCED_BLANKING (1 << 0)

enum v4d2_i2c_tuner_type {
    ADDRS_RADIO,
    ADDRS_DEMOD,
    ADDRS_TV,
    ADDRS_TV_WITH_DEMOD,
};

void v4d2_i2c_subdev_init(v4d2_subdev* sd, i2c_client* client, const v4d2_subdev_ops* ops);
v4d2_subdev* v4d2_i2c_new_subdev_board(v4d2_device* v4d2_dev, i2c_adapter* adapter, i2c_board_info* info,
                                        const unsigned short* probe_addrs);
v4d2_subdev* v4d2_i2c_new_subdev(v4d2_device* v4d2_dev, i2c_adapter* adapter, const char* client_type, u8 addr,
                                  const unsigned short* probe_addrs);
unsigned short v4d2_i2c_subdev_addr(v4d2_subdev* sd);
const unsigned short* v4d2_i2c_tuner_addrs(v4d2_i2c_tuner_type type);

int v4d2_chip_match_host(const v4d2_dbg_match* match);
int v4d2_chip_match_i2c_client(i2c_client* c, const v4d2_dbg_match* match);
int v4d2_chip_ident_i2c_client(i2c_client* c, v4d2_dbg_chip_ident* chip, u32 ident, u32 revision);

int v4d2_ctrl_check(v4d2_ext_control* ctrl, struct v4d2_queryctrl* qctrl, const char* const* menu_items);
u32 v4d2_ctrl_next(const u32* const* ctrl_classes, u32 id);
int v4d2_ctrl_query_fill(struct v4d2_queryctrl* qctrl, s32 min, s32 max, s32 step, s32 def);
int v4d2_ctrl_query_menu(struct v4d2_querymenu* qmenu, struct v4d2_queryctrl* qctrl, const char* const* menu_items);
int v4d2_ctrl_query_menu_valid_items(struct v4d2_querymenu* qmenu, const u32* ids);

void v4d_bound_align_image(u32* w, unsigned int wmin, unsigned int wmax, unsigned int walign, u32* h,
                           unsigned int hmin, unsigned int hmax, unsigned int halign, unsigned int salign);
struct v4d2_discrete_probe {
    const v4d2_frmsize_discrete* sizes;
    int num_sizes;
};
const v4d2_frmsize_discrete* v4d2_find_nearest_format(const v4d2_discrete_probe* probe, s32 width, s32 height);
void v4d2_get_timestamp(timeval* tv);
int v4d_fill_dv_preset_info(u32 preset, v4d2_dv_enum_preset* info);
bool v4d_match_dv_timings(const v4d2_dv_timings* t1, const v4d2_dv_timings* t2, unsigned pixelclock_delta);
bool v4d2_detect_cvt(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities,
                     v4d2_dv_timings* fmt);
bool v4d2_detect_gtf(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities, v4d2_fract aspect,
                     v4d2_dv_timings* fmt);
v4d2_fract v4d2_calc_aspect_ratio(u8 hor_landscape, u8 vert_portrait);
}
