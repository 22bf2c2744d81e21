// Video controls: handlers holding a driver's settings, clusters of
// controls set together, value checking and control-change events.
#pragma once

#include <drelm/list.h>
#include <drelm/media/videodev2.h>
#include <drelm/mutex.h>
#include <drelm/types.h>

enum v4d2_ctrl_type : u32 {
    V4D2_CTRL_TYPE_INTEGER = 1,
    V4D2_CTRL_TYPE_BOOLEAN = 2,
    V4D2_CTRL_TYPE_MENU = 3,
    V4D2_CTRL_TYPE_BUTTON = 4,
    V4D2_CTRL_TYPE_INTEGER64 = 5,
    V4D2_CTRL_TYPE_CTRL_CLASS = 6,
    V4D2_CTRL_TYPE_STRING = 7,
    V4D2_CTRL_TYPE_BITMASK = 8,
    V4D2_CTRL_TYPE_INTEGER_MENU = 9,
};

#define V4D2_CTRL_FLAG_DISABLED 0x0001
#define V4D2_CTRL_FLAG_GRABBED 0x0002
#define V4D2_CTRL_FLAG_READ_ONLY 0x0004
#define V4D2_CTRL_FLAG_UPDATE 0x0008
#define V4D2_CTRL_FLAG_INACTIVE 0x0010
#define V4D2_CTRL_FLAG_SLIDER 0x0020
#define V4D2_CTRL_FLAG_WRITE_ONLY 0x0040
#define V4D2_CTRL_FLAG_VOLATILE 0x0080
#define V4D2_CTRL_FLAG_NEXT_CTRL 0x80000000

#define V4D2_CTRL_ID_MASK 0x0fffffff
#define V4D2_CTRL_ID2CLASS(id) ((id) & 0x0fff0000UL)
#define V4D2_CTRL_DRIVER_PRIV(id) (((id) & 0xffff) >= 0x1000)
#define V4D2_CID_PRIVATE_BASE 0x08000000
#define V4D2_CTRL_CLASS_USER 0x00980000
#define V4D2_CTRL_CLASS_FM_TX 0x009b0000
#define V4D2_CID_BASE (V4D2_CTRL_CLASS_USER | 0x900)
#define V4D2_CID_BRIGHTNESS (V4D2_CID_BASE + 0)
#define V4D2_CID_CONTRAST (V4D2_CID_BASE + 1)
#define V4D2_CID_AUDIO_VOLUME (V4D2_CID_BASE + 5)
#define V4D2_CID_AUDIO_LOUDNESS (V4D2_CID_BASE + 10)
#define V4D2_CID_BG_COLOR (V4D2_CID_BASE + 35)

extern "C" {

struct file;
struct v4d2_ctrl;
struct v4d2_ctrl_handler;
struct v4d2_fh;
struct v4d2_subscribed_event;
struct v4d2_subscribed_event_ops;
struct v4d2_event_subscription;

struct v4d2_ctrl_ops {
    int (*g_volatile_ctrl)(v4d2_ctrl* ctrl);
    int (*try_ctrl)(v4d2_ctrl* ctrl);
    int (*s_ctrl)(v4d2_ctrl* ctrl);
};

typedef void (*v4d2_ctrl_notify_fnc)(v4d2_ctrl* ctrl, void* priv);

union v4d2_ctrl_value {
    s32 val;
    s64 val64;
    char* string;
};

struct v4d2_ctrl {
    list_head node;
    list_head ev_subs;
    v4d2_ctrl_handler* handler;
    v4d2_ctrl** cluster;
    unsigned ncontrols;
    unsigned done : 1;
    unsigned is_new : 1;
    unsigned is_private : 1;
    unsigned is_auto : 1;
    unsigned has_volatiles : 1;
    unsigned call_notify : 1;
    unsigned manual_mode_value : 8;
    const v4d2_ctrl_ops* ops;
    u32 id;
    const char* name;
    v4d2_ctrl_type type;
    s32 minimum, maximum, default_value;
    union {
        u32 step;
        u32 menu_skip_mask;
    };
    union {
        const char* const* qmenu;
        const s64* qmenu_int;
    };
    unsigned long flags;
    v4d2_ctrl_value cur;
    v4d2_ctrl_value val;
    void* priv;
};

struct v4d2_ctrl_ref {
    list_head node;
    v4d2_ctrl_ref* next;
    v4d2_ctrl* ctrl;
    struct v4d2_ctrl_helper* helper;
};

struct v4d2_ctrl_handler {
    struct mutex _lock;
    struct mutex* lock;
    list_head ctrls;
    list_head ctrl_refs;
    v4d2_ctrl_ref* cached;
    v4d2_ctrl_ref** buckets;
    v4d2_ctrl_notify_fnc notify;
    void* notify_priv;
    u16 nr_of_buckets;
    int error;
};

struct v4d2_ctrl_config {
    const v4d2_ctrl_ops* ops;
    u32 id;
    const char* name;
    v4d2_ctrl_type type;
    s32 min, max;
    u32 step;
    s32 def;
    u32 flags;
    u32 menu_skip_mask;
    const char* const* qmenu;
    const s64* qmenu_int;
    unsigned is_private : 1;
};

// Standard controls.
const char* v4d2_ctrl_get_name(u32 id);
const char* const* v4d2_ctrl_get_menu(u32 id);
void v4d2_ctrl_fill(u32 id, const char** name, v4d2_ctrl_type* type, s32* min, s32* max, s32* step, s32* def,
                    u32* flags);

int v4d2_ctrl_handler_init(v4d2_ctrl_handler* hdl, unsigned nr_of_controls_hint);
void v4d2_ctrl_handler_free(v4d2_ctrl_handler* hdl);
int v4d2_ctrl_handler_setup(v4d2_ctrl_handler* hdl);
void v4d2_ctrl_handler_log_status(v4d2_ctrl_handler* hdl, const char* prefix);

v4d2_ctrl* v4d2_ctrl_new_custom(v4d2_ctrl_handler* hdl, const v4d2_ctrl_config* cfg, void* priv);
v4d2_ctrl* v4d2_ctrl_new_std(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 min, s32 max, u32 step,
                             s32 def);
v4d2_ctrl* v4d2_ctrl_new_std_menu(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 max, s32 mask,
                                  s32 def);
v4d2_ctrl* v4d2_ctrl_new_std_menu_items(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 max,
                                        s32 mask, s32 def, const char* const* qmenu);
v4d2_ctrl* v4d2_ctrl_new_int_menu(v4d2_ctrl_handler* hdl, const v4d2_ctrl_ops* ops, u32 id, s32 max, s32 def,
                                  const s64* qmenu_int);
v4d2_ctrl* v4d2_ctrl_add_ctrl(v4d2_ctrl_handler* hdl, v4d2_ctrl* ctrl);
int v4d2_ctrl_add_handler(v4d2_ctrl_handler* hdl, v4d2_ctrl_handler* add, bool (*filter)(const v4d2_ctrl* ctrl));
bool v4d2_ctrl_radio_filter(const v4d2_ctrl* ctrl);

void v4d2_ctrl_cluster(unsigned ncontrols, v4d2_ctrl** controls);
void v4d2_ctrl_auto_cluster(unsigned ncontrols, v4d2_ctrl** controls, u8 manual_val, bool set_volatile);
v4d2_ctrl* v4d2_ctrl_find(v4d2_ctrl_handler* hdl, u32 id);
void v4d2_ctrl_activate(v4d2_ctrl* ctrl, bool active);
void v4d2_ctrl_grab(v4d2_ctrl* ctrl, bool grabbed);
int v4d2_ctrl_modify_range(v4d2_ctrl* ctrl, s32 min, s32 max, u32 step, s32 def);
void v4d2_ctrl_notify(v4d2_ctrl* ctrl, v4d2_ctrl_notify_fnc notify, void* priv);

s32 v4d2_ctrl_g_ctrl(v4d2_ctrl* ctrl);
int v4d2_ctrl_s_ctrl(v4d2_ctrl* ctrl, s32 val);
s64 v4d2_ctrl_g_ctrl_int64(v4d2_ctrl* ctrl);
int v4d2_ctrl_s_ctrl_int64(v4d2_ctrl* ctrl, s64 val);

int v4d2_queryctrl(v4d2_ctrl_handler* hdl, v4d2_queryctrl* qc);
int v4d2_querymenu(v4d2_ctrl_handler* hdl, v4d2_querymenu* qm);
int v4d2_g_ctrl(v4d2_ctrl_handler* hdl, v4d2_control* ctrl);
int v4d2_s_ctrl(v4d2_fh* fh, v4d2_ctrl_handler* hdl, v4d2_control* ctrl);
int v4d2_g_ext_ctrls(v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs);
int v4d2_try_ext_ctrls(v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs);
int v4d2_s_ext_ctrls(v4d2_fh* fh, v4d2_ctrl_handler* hdl, v4d2_ext_controls* cs);

extern const v4d2_subscribed_event_ops v4d2_ctrl_sub_ev_ops;
int v4d2_ctrl_subscribe_event(v4d2_fh* fh, const v4d2_event_subscription* sub);
void v4d2_ctrl_replace(v4d2_event* old, const v4d2_event* new_ev);
void v4d2_ctrl_merge(const v4d2_event* old, v4d2_event* new_ev);
unsigned int v4d2_ctrl_poll(file* f, struct poll_table_struct* wait);

struct v4d2_subdev;
void v4d2_ctrl_log_status(file* f, void* fh);
void v4d2_ctrl_subdev_log_status(v4d2_subdev* sd);
int v4d2_ctrl_subdev_subscribe_event(v4d2_subdev* sd, v4d2_fh* fh, v4d2_event_subscription* sub);
int v4d2_subdev_queryctrl(v4d2_subdev* sd, struct v4d2_queryctrl* qc);
int v4d2_subdev_querymenu(v4d2_subdev* sd, struct v4d2_querymenu* qm);
int v4d2_subdev_g_ctrl(v4d2_subdev* sd, v4d2_control* ctrl);
int v4d2_subdev_s_ctrl(v4d2_subdev* sd, v4d2_control* ctrl);
int v4d2_subdev_g_ext_ctrls(v4d2_subdev* sd, v4d2_ext_controls* cs);
int v4d2_subdev_try_ext_ctrls(v4d2_subdev* sd, v4d2_ext_controls* cs);
int v4d2_subdev_s_ext_ctrls(v4d2_subdev* sd, v4d2_ext_controls* cs);
}
