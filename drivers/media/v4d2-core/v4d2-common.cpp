// Routines capture drivers share: I2C sub-devices, chip matching for the
// debug requests, the older control-query helpers, image-size alignment,
// the nearest discrete frame size, timestamps, digital-video presets and
// the detection of CVT and GTF monitor timings from measured syncs.
#include <drelm/errno.h>
#include <drelm/export.h>
#include <drelm/i2c.h>
#include <drelm/kmod.h>
#include <drelm/media/v4d2-common.h>
#include <drelm/media/v4d2-ctrls.h>
#include <drelm/module.h>
#include <drelm/sprintf.h>
#include <drelm/string.h>
#include <drelm/timekeeping.h>

namespace {

struct dv_preset_row {
    u16 width, height;
    const char* name;
};

constexpr dv_preset_row dv_presets[] = {
    {0, 0, "Invalid"},
    {720, 480, "480p@59.94"},
    {720, 576, "576p@50"},
    {1280, 720, "720p@24"},
    {1280, 720, "720p@25"},
    {1280, 720, "720p@30"},
    {1280, 720, "720p@50"},
    {1280, 720, "720p@59.94"},
    {1280, 720, "720p@60"},
    {1920, 1080, "1080i@29.97"},
    {1920, 1080, "1080i@30"},
    {1920, 1080, "1080i@25"},
    {1920, 1080, "1080i@50"},
    {1920, 1080, "1080i@60"},
    {1920, 1080, "1080p@24"},
    {1920, 1080, "1080p@25"},
    {1920, 1080, "1080p@30"},
    {1920, 1080, "1080p@50"},
    {1920, 1080, "1080p@60"},
};
static_assert(sizeof(dv_presets) / sizeof(dv_presets[0]) == 19);

constexpr unsigned short radio_addrs[] = {0x10, 0x60, I2C_CLIENT_END};
constexpr unsigned short demod_addrs[] = {0x42, 0x43, 0x4a, 0x4b, I2C_CLIENT_END};
// The list with a demodulator starts at the fifth entry of the TV list.
constexpr unsigned short tv_addrs[] = {0x42, 0x43, 0x4a, 0x4b, 0x60, 0x61, 0x62, 0x63, 0x64, I2C_CLIENT_END};

unsigned trailing_zeros(u32 x) { return x ? __builtin_ctz(x) : 32; }
unsigned highest_bit(u32 x) { return x ? 31 - __builtin_clz(x) : 0; }

// Clamps x into [min, max] on a multiple of 2^align, rounding to nearest.
u32 clamp_align(u32 x, u32 min, u32 max, unsigned align)
{
    u32 mask = ~((1u << align) - 1);
    if (align)
        x = (x + (1u << (align - 1))) & mask;
    if (x < min)
        x = (min + ~mask) & mask;
    else if (x > max)
        x = max & mask;
    return x;
}

void fill_bt(v4d2_dv_timings* fmt, u32 polarities, u32 width, u32 height, u32 hfp, u32 hsync, u32 hbp, u32 vfp,
             u32 vsync, u32 vbp, u32 pixclk, u32 standard, u32 flags)
{
    memset(fmt, 0, sizeof(*fmt));
    fmt->type = V4D2_DV_BT_656_1120;
    v4d2_bt_timings* bt = &fmt->bt;
    bt->polarities = polarities;
    bt->width = width;
    bt->height = height;
    bt->hfrontporch = hfp;
    bt->hsync = hsync;
    bt->hbackporch = hbp;
    bt->vfrontporch = vfp;
    bt->vsync = vsync;
    bt->vbackporch = vbp;
    bt->pixelclock = pixclk;
    bt->standards = standard;
    bt->flags = flags;
}

}  // namespace

extern "C" {

// ---- I2C sub-devices ----

void v4d2_i2c_subdev_init(v4d2_subdev* sd, i2c_client* client, const v4d2_subdev_ops* ops)
{
    v4d2_subdev_init(sd, ops);
    sd->flags |= V4D2_SUBDEV_FL_IS_I2C;
    sd->owner = client->driver ? client->driver->driver.owner : nullptr;
    sd->dev_priv = client;
    i2c_set_clientdata(client, sd);
    snprintf(sd->name, sizeof(sd->name), "%s %d-%04x", client->driver ? client->driver->driver.name : "",
             client->adapter->nr, client->addr);
}
EXPORT_SYMBOL_GPL(v4d2_i2c_subdev_init);

v4d2_subdev* v4d2_i2c_new_subdev_board(v4d2_device* v4d2_dev, i2c_adapter* adapter, i2c_board_info* info,
                                        const unsigned short* probe_addrs)
{
    request_module("i2c:%s", info->type);
    i2c_client* client = info->addr == 0 && probe_addrs ? i2c_new_probed_device(adapter, info, probe_addrs, nullptr)
                                                        : i2c_new_device(adapter, info);
    // Without a bound driver the chip is of no use.
    if (!client || !client->driver) {
        if (client)
            i2c_unregister_device(client);
        return nullptr;
    }
    module* owner = client->driver->driver.owner;
    if (!try_module_get(owner)) {
        i2c_unregister_device(client);
        return nullptr;
    }
    auto* sd = (v4d2_subdev*)i2c_get_clientdata(client);
    if (sd && v4d2_device_register_subdev(v4d2_dev, sd))
        sd = nullptr;
    module_put(owner);
    if (!sd)
        i2c_unregister_device(client);
    return sd;
}
EXPORT_SYMBOL_GPL(v4d2_i2c_new_subdev_board);

v4d2_subdev* v4d2_i2c_new_subdev(v4d2_device* v4d2_dev, i2c_adapter* adapter, const char* client_type, u8 addr,
                                  const unsigned short* probe_addrs)
{
    i2c_board_info info = {};
    strlcpy(info.type, client_type, sizeof(info.type));
    info.addr = addr;
    return v4d2_i2c_new_subdev_board(v4d2_dev, adapter, &info, probe_addrs);
}
EXPORT_SYMBOL_GPL(v4d2_i2c_new_subdev);

unsigned short v4d2_i2c_subdev_addr(v4d2_subdev* sd)
{
    auto* client = (i2c_client*)sd->dev_priv;
    return client ? client->addr : I2C_CLIENT_END;
}
EXPORT_SYMBOL_GPL(v4d2_i2c_subdev_addr);

const unsigned short* v4d2_i2c_tuner_addrs(v4d2_i2c_tuner_type type)
{
    switch (type) {
    case ADDRS_RADIO:
        return radio_addrs;
    case ADDRS_DEMOD:
        return demod_addrs;
    case ADDRS_TV:
        return tv_addrs;
    case ADDRS_TV_WITH_DEMOD:
        return tv_addrs + 4;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(v4d2_i2c_tuner_addrs);

// ---- Chip matching ----

int v4d2_chip_match_host(const v4d2_dbg_match* match)
{
    return match->type == V4D2_CHIP_MATCH_HOST && match->addr == 0;
}
EXPORT_SYMBOL(v4d2_chip_match_host);

int v4d2_chip_match_i2c_client(i2c_client* c, const v4d2_dbg_match* match)
{
    if (!c || !match)
        return 0;
    switch (match->type) {
    case V4D2_CHIP_MATCH_I2C_DRIVER: {
        if (!c->driver || !c->driver->driver.name)
            return 0;
        const char* name = c->driver->driver.name;
        size_t len = strlen(name);
        // A trailing quote on the driver's name is not part of it.
        if (len && name[len - 1] == '\'')
            len--;
        return len && len <= sizeof(match->name) && !strncmp(match->name, name, len);
    }
    case V4D2_CHIP_MATCH_I2C_ADDR:
        return c->addr == match->addr;
    default:
        return 0;
    }
}
EXPORT_SYMBOL(v4d2_chip_match_i2c_client);

int v4d2_chip_ident_i2c_client(i2c_client* c, v4d2_dbg_chip_ident* chip, u32 ident, u32 revision)
{
    if (!v4d2_chip_match_i2c_client(c, (const v4d2_dbg_match*)chip))
        return 0;
    if (chip->ident == 0) {
        chip->ident = ident;
        chip->revision = revision;
    } else {
        // Several chips answered: ambiguous.
        chip->ident = 1;
        chip->revision = 0;
    }
    return 0;
}
EXPORT_SYMBOL(v4d2_chip_ident_i2c_client);

// ---- Older control helpers ----

int v4d2_ctrl_check(v4d2_ext_control* ctrl, struct v4d2_queryctrl* qctrl, const char* const* menu_items)
{
    if (qctrl->flags & V4D2_CTRL_FLAG_DISABLED)
        return -EINVAL;
    if (qctrl->flags & V4D2_CTRL_FLAG_GRABBED)
        return -EBUSY;
    switch (qctrl->type) {
    case V4D2_CTRL_TYPE_BUTTON:
    case V4D2_CTRL_TYPE_INTEGER64:
    case V4D2_CTRL_TYPE_CTRL_CLASS:
    case V4D2_CTRL_TYPE_STRING:
        return 0;
    default:
        break;
    }
    if (ctrl->value < qctrl->minimum || ctrl->value > qctrl->maximum)
        return -ERANGE;
    if (qctrl->type == V4D2_CTRL_TYPE_MENU && menu_items) {
        if (!menu_items[ctrl->value] || !menu_items[ctrl->value][0])
            return -EINVAL;
    }
    if (qctrl->type == V4D2_CTRL_TYPE_BITMASK && (ctrl->value & ~qctrl->maximum))
        return -ERANGE;
    return 0;
}
EXPORT_SYMBOL(v4d2_ctrl_check);

u32 v4d2_ctrl_next(const u32* const* ctrl_classes, u32 id)
{
    u32 ctrl_class = V4D2_CTRL_ID2CLASS(id);
    if (!ctrl_classes)
        return 0;
    if (!(id & V4D2_CTRL_FLAG_NEXT_CTRL)) {
        while (*ctrl_classes && V4D2_CTRL_ID2CLASS(**ctrl_classes) != ctrl_class)
            ctrl_classes++;
        if (!*ctrl_classes)
            return 0;
        for (const u32* p = *ctrl_classes; *p; p++)
            if (*p == id)
                return id;
        return 0;
    }
    id &= V4D2_CTRL_ID_MASK;
    while (*ctrl_classes && V4D2_CTRL_ID2CLASS(**ctrl_classes) < ctrl_class)
        ctrl_classes++;
    if (!*ctrl_classes)
        return 0;
    const u32* p = *ctrl_classes;
    while (*p && *p <= id)
        p++;
    if (*p)
        return *p;
    ctrl_classes++;
    return *ctrl_classes ? **ctrl_classes : 0;
}
EXPORT_SYMBOL(v4d2_ctrl_next);

int v4d2_ctrl_query_fill(struct v4d2_queryctrl* qctrl, s32 min, s32 max, s32 step, s32 def)
{
    const char* name;
    v4d2_ctrl_type type;
    u32 flags;
    v4d2_ctrl_fill(qctrl->id, &name, &type, &min, &max, &step, &def, &flags);
    if (!name)
        return -EINVAL;
    qctrl->type = type;
    qctrl->minimum = min;
    qctrl->maximum = max;
    qctrl->step = step;
    qctrl->default_value = def;
    qctrl->reserved[0] = qctrl->reserved[1] = 0;
    qctrl->flags = flags;
    strlcpy((char*)qctrl->name, name, sizeof(qctrl->name));
    return 0;
}
EXPORT_SYMBOL(v4d2_ctrl_query_fill);

int v4d2_ctrl_query_menu(struct v4d2_querymenu* qmenu, struct v4d2_queryctrl* qctrl, const char* const* menu_items)
{
    qmenu->reserved = 0;
    if (!menu_items)
        menu_items = v4d2_ctrl_get_menu(qmenu->id);
    if (!menu_items ||
        (qctrl && ((s32)qmenu->index < qctrl->minimum || (s32)qmenu->index > qctrl->maximum)))
        return -EINVAL;
    for (u32 i = 0; i < qmenu->index && *menu_items; i++)
        menu_items++;
    if (!*menu_items || !**menu_items)
        return -EINVAL;
    strlcpy((char*)qmenu->name, *menu_items, sizeof(qmenu->name));
    return 0;
}
EXPORT_SYMBOL(v4d2_ctrl_query_menu);

int v4d2_ctrl_query_menu_valid_items(struct v4d2_querymenu* qmenu, const u32* ids)
{
    const char* const* menu_items = v4d2_ctrl_get_menu(qmenu->id);
    qmenu->reserved = 0;
    if (!menu_items || !ids)
        return -EINVAL;
    for (; *ids != 0xffffffff; ids++) {
        if (*ids == qmenu->index) {
            strlcpy((char*)qmenu->name, menu_items[qmenu->index], sizeof(qmenu->name));
            return 0;
        }
    }
    return -EINVAL;
}
EXPORT_SYMBOL(v4d2_ctrl_query_menu_valid_items);

// ---- Sizes, timestamps and presets ----

void v4d_bound_align_image(u32* w, unsigned int wmin, unsigned int wmax, unsigned int walign, u32* h,
                           unsigned int hmin, unsigned int hmax, unsigned int halign, unsigned int salign)
{
    *w = clamp_align(*w, wmin, wmax, walign);
    *h = clamp_align(*h, hmin, hmax, halign);
    if (!salign)
        return;
    walign = trailing_zeros(*w);
    halign = trailing_zeros(*h);
    if (walign + halign >= salign)
        return;
    // The widest alignments the ranges still admit.
    unsigned wmaxa = highest_bit(wmax ^ (wmin - 1));
    unsigned hmaxa = highest_bit(hmax ^ (hmin - 1));
    do {
        if (halign >= hmaxa || (walign <= halign && walign < wmaxa)) {
            *w = clamp_align(*w, wmin, wmax, walign + 1);
            walign = trailing_zeros(*w);
        } else {
            *h = clamp_align(*h, hmin, hmax, halign + 1);
            halign = trailing_zeros(*h);
        }
    } while (halign + walign < salign);
}
EXPORT_SYMBOL_GPL(v4d_bound_align_image);

const v4d2_frmsize_discrete* v4d2_find_nearest_format(const v4d2_discrete_probe* probe, s32 width, s32 height)
{
    if (!probe || !probe->sizes)
        return nullptr;
    const v4d2_frmsize_discrete* best = nullptr;
    s32 best_error = 0x7fffffff;
    for (int i = 0; i < probe->num_sizes; i++) {
        const v4d2_frmsize_discrete* size = &probe->sizes[i];
        s32 dw = (s32)size->width - width, dh = (s32)size->height - height;
        s32 error = (dw < 0 ? -dw : dw) + (dh < 0 ? -dh : dh);
        if (error < best_error) {
            best_error = error;
            best = size;
        }
        if (!error)
            break;
    }
    return best;
}
EXPORT_SYMBOL_GPL(v4d2_find_nearest_format);

void v4d2_get_timestamp(timeval* tv)
{
    timespec ts;
    ktime_get_ts(&ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}
EXPORT_SYMBOL_GPL(v4d2_get_timestamp);

int v4d_fill_dv_preset_info(u32 preset, v4d2_dv_enum_preset* info)
{
    if (!info || preset >= sizeof(dv_presets) / sizeof(dv_presets[0]))
        return -EINVAL;
    info->preset = preset;
    info->width = dv_presets[preset].width;
    info->height = dv_presets[preset].height;
    strlcpy((char*)info->name, dv_presets[preset].name, sizeof(info->name));
    return 0;
}
EXPORT_SYMBOL_GPL(v4d_fill_dv_preset_info);

bool v4d_match_dv_timings(const v4d2_dv_timings* t1, const v4d2_dv_timings* t2, unsigned pixelclock_delta)
{
    if (t1->type != t2->type || t1->type != V4D2_DV_BT_656_1120)
        return false;
    const v4d2_bt_timings& a = t1->bt;
    const v4d2_bt_timings& b = t2->bt;
    if (a.width != b.width || a.height != b.height || a.interlaced != b.interlaced ||
        a.polarities != b.polarities || a.hfrontporch != b.hfrontporch || a.vfrontporch != b.vfrontporch ||
        a.vsync != b.vsync || a.vbackporch != b.vbackporch)
        return false;
    if (a.pixelclock < b.pixelclock - pixelclock_delta && b.pixelclock >= pixelclock_delta)
        return false;
    if (a.pixelclock > b.pixelclock + pixelclock_delta)
        return false;
    if (a.interlaced && (a.il_vfrontporch != b.il_vfrontporch || a.il_vsync != b.il_vsync ||
                         a.il_vbackporch != b.il_vbackporch))
        return false;
    return true;
}
EXPORT_SYMBOL_GPL(v4d_match_dv_timings);

// ---- Monitor timings ----

bool v4d2_detect_cvt(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities,
                     v4d2_dv_timings* fmt)
{
    if (vsync < 4 || vsync > 7)
        return false;
    bool reduced;
    if (polarities == V4D2_DV_VSYNC_POS_POL)
        reduced = false;
    else if (polarities == V4D2_DV_HSYNC_POS_POL)
        reduced = true;
    else
        return false;

    // Vertical.
    int v_bp;
    if (reduced)
        v_bp = (int)((460 * hfreq + 999999) / 1000000) - 3 - (int)vsync;
    else
        v_bp = (int)((550 * hfreq + 999999) / 1000000) - (int)vsync;
    if (v_bp < 7)
        v_bp = 7;
    int height = (int)frame_height - 3 - (int)vsync - v_bp + 1;
    if (height <= 0)
        return false;
    height &= ~1;

    int width;
    switch (vsync) {
    case 4:
        width = height * 4 / 3;
        break;
    case 5:
        width = height * 16 / 9;
        break;
    case 6:
        width = height * 16 / 10;
        break;
    default:
        // Vsync 7 stands for the two 5:4 and 15:9 modes.
        if (height != 1024 && height != 768)
            return false;
        width = 1280;
        break;
    }
    width &= ~7;
    if (width <= 0)
        return false;

    // Horizontal.
    int h_blank, h_bp, h_fp, hsync, frame_width;
    if (reduced) {
        h_blank = 160;
        h_bp = 80;
        hsync = 32;
        h_fp = 48;
        frame_width = width + h_blank;
    } else {
        if (!hfreq)
            return false;
        int ideal_duty_cycle = 30 - (int)(300000 / hfreq);
        if (ideal_duty_cycle >= 100)
            return false;
        h_blank = (width * ideal_duty_cycle + (100 - ideal_duty_cycle) / 2) / (100 - ideal_duty_cycle);
        h_blank -= h_blank % 16;
        if (h_blank * 100 / width < 20) {
            h_blank = width / 5;
            h_blank = (h_blank + 7) & ~7;
        }
        frame_width = width + h_blank;
        hsync = (frame_width * 8 + 50) / 100;
        hsync -= hsync % 8;
        h_bp = h_blank / 2;
        h_fp = h_blank - hsync - h_bp;
    }
    u32 pixclk = (u32)frame_width * hfreq / 250000 * 250000;

    fill_bt(fmt, polarities, width, height, h_fp, hsync, h_bp, 3, vsync, frame_height - height - 3 - vsync, pixclk,
            V4D2_DV_BT_STD_CVT, reduced ? V4D2_DV_FL_REDUCED_BLANKING : 0);
    return true;
}
EXPORT_SYMBOL_GPL(v4d2_detect_cvt);

bool v4d2_detect_gtf(unsigned frame_height, unsigned hfreq, unsigned vsync, u32 polarities, v4d2_fract aspect,
                     v4d2_dv_timings* fmt)
{
    if (vsync != 3)
        return false;
    bool default_gtf;
    if (polarities == V4D2_DV_VSYNC_POS_POL)
        default_gtf = true;
    else if (polarities == V4D2_DV_HSYNC_POS_POL)
        default_gtf = false;
    else
        return false;

    int v_bp = (int)((550 * hfreq + 999999) / 1000000) - (int)vsync;
    int height = (int)frame_height - 1 - (int)vsync - v_bp + 1;
    if (height <= 0)
        return false;
    height &= ~1;

    if (!aspect.numerator || !aspect.denominator) {
        aspect.numerator = 16;
        aspect.denominator = 9;
    }
    int width = (int)((s64)height * aspect.numerator / aspect.denominator);

    // The products overflow 32 bits for ordinary modes: 64-bit arithmetic.
    s64 c_prime = default_gtf ? 30 : 37, m_prime = default_gtf ? 300 : 1800;
    s64 denom = (s64)hfreq * (100 - c_prime) + m_prime * 1000;
    if (denom <= 0)
        return false;
    s64 num = (s64)width * c_prime * hfreq - (s64)width * m_prime * 1000 + denom / 2;
    int h_blank = (int)(num / denom);
    h_blank -= h_blank % 16;
    if (h_blank < 0)
        return false;

    int frame_width = width + h_blank;
    u32 pixclk = (u32)((u64)frame_width * hfreq / 250000 * 250000);
    int hsync = (frame_width * 8 + 50) / 100;
    hsync -= hsync % 8;
    int h_fp = h_blank / 2 - hsync;
    int h_bp = h_blank - h_blank / 2;

    fill_bt(fmt, polarities, width, height, h_fp, hsync, h_bp, 1, vsync, frame_height - height - 1 - vsync, pixclk,
            V4D2_DV_BT_STD_GTF, default_gtf ? 0 : V4D2_DV_FL_REDUCED_BLANKING);
    return true;
}
EXPORT_SYMBOL_GPL(v4d2_detect_gtf);

v4d2_fract v4d2_calc_aspect_ratio(u8 hor_landscape, u8 vert_portrait)
{
    v4d2_fract aspect = {16, 9};
    if (!hor_landscape && !vert_portrait)
        return aspect;
    if (hor_landscape && vert_portrait) {
        aspect.numerator = hor_landscape;
        aspect.denominator = vert_portrait;
        return aspect;
    }
    u32 ratio = hor_landscape | vert_portrait;
    switch (ratio) {
    case 79:
        aspect = {16, 9};
        break;
    case 34:
        aspect = {4, 3};
        break;
    case 68:
        aspect = {15, 9};
        break;
    default:
        aspect = {ratio + 99, 100};
        break;
    }
    if (hor_landscape)
        return aspect;
    // Portrait: the ratio is given the other way round.
    return {aspect.denominator, aspect.numerator};
}
EXPORT_SYMBOL_GPL(v4d2_calc_aspect_ratio);

}
