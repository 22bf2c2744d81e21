// Framebuffers: the records a graphics driver fills, the user records of
// /dev/fbN's requests, colour maps and video modes.
#pragma once

#include <drelm/list.h>
#include <drelm/mutex.h>
#include <drelm/notifier.h>
#include <drelm/types.h>
#include <drelm/workqueue.h>

#include <stddef.h>

#define FB_MAX 32

// Requests on /dev/fbN: plain 'F' numbers without size bits.
#define FBIOGET_VSCREENINFO 0x4600
#define FBIOPUT_VSCREENINFO 0x4601
#define FBIOGET_FSCREENINFO 0x4602
#define FBIOGETCMAP 0x4604
#define FBIOPUTCMAP 0x4605
#define FBIOPAN_DISPLAY 0x4606
// The low half, 0x4608, follows the same pattern as the other requests, but the upper half is not
// zero, so the whole number must be compared.
#define FBIO_CURSOR 0xc0484608u
#define FBIOGET_CON2FBMAP 0x460f
#define FBIOPUT_CON2FBMAP 0x4610
#define FBIOBLANK 0x4611

#define FB_VISUAL_MONO01 0
#define FB_VISUAL_MONO10 1
#define FB_VISUAL_TRUECOLOR 2
#define FB_VISUAL_PSEUDOCOLOR 3

#define FB_CAP_FOURCC 1

#define FB_ACTIVATE_NOW 0
#define FB_ACTIVATE_TEST 2
// Splits activate in two: the low four bits say when the mode takes effect, the bits above are
// independent flags. For 0x42, the mask leaves 2 (test only) and FB_ACTIVATE_ALL remains set
// beside it.
#define FB_ACTIVATE_MASK 15
#define FB_ACTIVATE_ALL 0x40
#define FB_ACTIVATE_FORCE 0x80
#define FB_ACTIVATE_INV_MODE 0x100

#define FB_SYNC_HOR_HIGH_ACT 1
#define FB_SYNC_VERT_HIGH_ACT 2

#define FB_VMODE_NONINTERLACED 0
#define FB_VMODE_INTERLACED 1
#define FB_VMODE_DOUBLE 2
// Covers the scan type only; FB_VMODE_YWRAP lies just above it. A vmode of 257 is thus interlaced
// (257 & 255 = 1) with wrapping on.
#define FB_VMODE_MASK 255
#define FB_VMODE_YWRAP 256

#define FB_BLANK_UNBLANK 0
#define FB_BLANK_POWERDOWN 4

// fb_info flags the core looks at.
#define FBINFO_MISC_USEREVENT 0x10000
#define FBINFO_MISC_FIRMWARE 0x80000
#define FBINFO_FOREIGN_ENDIAN 0x100000

#define FBINFO_STATE_RUNNING 0
#define FBINFO_STATE_SUSPENDED 1

// Pixmap flags.
#define FB_PIXMAP_DEFAULT 1
#define FB_PIXMAP_IO 4
#define FB_PIXMAP_SYNC 256

// Notifier events.
#define FB_EVENT_MODE_CHANGE 0x01
#define FB_EVENT_SUSPEND 0x02
#define FB_EVENT_RESUME 0x03
#define FB_EVENT_MODE_DELETE 0x04
#define FB_EVENT_FB_REGISTERED 0x05
#define FB_EVENT_FB_UNREGISTERED 0x06
#define FB_EVENT_GET_CONSOLE_MAP 0x07
#define FB_EVENT_SET_CONSOLE_MAP 0x08
#define FB_EVENT_BLANK 0x09
#define FB_EVENT_NEW_MODELIST 0x0A
#define FB_EVENT_MODE_CHANGE_ALL 0x0B
#define FB_EVENT_GET_REQ 0x0D
#define FB_EVENT_FB_UNBIND 0x0E
#define FB_EARLY_EVENT_BLANK 0x10
#define FB_R_EARLY_EVENT_BLANK 0x11

// Mode flags.
#define FB_MODE_IS_DETAILED 1
#define FB_MODE_IS_STANDARD 2
#define FB_MODE_IS_VESA 4
#define FB_MODE_IS_FIRST 16
#define FB_MODE_IS_FROM_VAR 32

#define FB_MISC_1ST_DETAIL 2

#define FBINFO_CLASS_ATTRS 1

extern "C" {

struct device;
struct module;
struct vm_area_struct;
struct fb_info;

// Where one colour sits in a pixel, counted in bits from the least significant one. Red in a 5:6:5
// pixel has offset 11 and length 5, which gives the mask 0x1f << 11 = 0xf800.
struct fb_bitfield {
    u32 offset;
    u32 length;
    u32 msb_right;
};

// The part of the screen set-up that a user may ask to change. xres and yres are the visible
// window, which xoffset and yoffset place inside the virtual area; without wrapping, offset plus
// visible size must not exceed the virtual size.
struct fb_var_screeninfo {
    u32 xres, yres;
    u32 xres_virtual, yres_virtual;
    u32 xoffset, yoffset;
    u32 bits_per_pixel;
    u32 grayscale;
    fb_bitfield red, green, blue, transp;
    u32 nonstd;
    u32 activate;
    u32 height, width;
    u32 accel_flags;
    // The time of one pixel in picoseconds, so a larger value is a slower mode, and 0 must not be
    // used as a divisor. The margins and sync lengths count pixels or lines: 640 + 48 + 16 + 96 =
    // 800 pixels per line at 39722 ps take about 31.8 microseconds.
    u32 pixclock;
    u32 left_margin, right_margin, upper_margin, lower_margin;
    u32 hsync_len, vsync_len;
    u32 sync;
    u32 vmode;
    u32 rotate;
    u32 colorspace;
    u32 reserved[4];
};
static_assert(sizeof(fb_var_screeninfo) == 160 && offsetof(fb_var_screeninfo, activate) == 84 &&
              offsetof(fb_var_screeninfo, pixclock) == 100 && offsetof(fb_var_screeninfo, rotate) == 136);

// What the driver reports and users can only read. The unsigned long fields make the layout depend
// on the word size; the 68 bytes asserted below hold for 4-byte longs.
struct fb_fix_screeninfo {
    char id[16];
    unsigned long smem_start;
    u32 smem_len;
    u32 type;
    u32 type_aux;
    u32 visual;
    u16 xpanstep, ypanstep, ywrapstep;
    // Bytes from one line to the next, which may exceed the visible pixels' bytes because of
    // padding or a wider virtual area. Line y starts at y * line_length.
    u32 line_length;
    unsigned long mmio_start;
    u32 mmio_len;
    u32 accel;
    u16 capabilities;
    u16 reserved[2];
};
// The three u16 steps end at offset 42, so two bytes of padding precede line_length at 44; two
// more after reserved round 66 up to 68.
static_assert(sizeof(fb_fix_screeninfo) == 68 && offsetof(fb_fix_screeninfo, line_length) == 44 &&
              offsetof(fb_fix_screeninfo, capabilities) == 60);

// Four parallel arrays of 16-bit values: entry i of each describes colour register start + i, so
// each array in use needs room for len entries. The transparency array is optional and may be
// null.
struct fb_cmap {
    u32 start;
    u32 len;
    u16* red;
    u16* green;
    u16* blue;
    u16* transp;
};
static_assert(sizeof(fb_cmap) == 24);

struct fb_con2fbmap {
    u32 console;
    u32 framebuffer;
};

// The timings of fb_var_screeninfo plus a name and a refresh rate, but no pixel depth or colour
// layout: those must come from elsewhere when a mode is turned into a full set-up.
struct fb_videomode {
    const char* name;
    u32 refresh;
    u32 xres, yres;
    u32 pixclock;
    u32 left_margin, right_margin, upper_margin, lower_margin;
    u32 hsync_len, vsync_len;
    u32 sync;
    u32 vmode;
    u32 flag;
};
static_assert(sizeof(fb_videomode) == 56 && offsetof(fb_videomode, flag) == 52);

// The mode is held by value, so a pointer to it dies with its list entry. The name inside is still
// only a pointer, and copying the mode does not copy the text.
struct fb_modelist {
    list_head list;
    fb_videomode mode;
};

struct fb_monspecs {
    u32 hfmin, hfmax;
    u32 dclkmin, dclkmax;
    u16 vfmin, vfmax;
    u8 misc;
    u8 max_x, max_y;
    // Has no end marker: modedb_len tells how many modes follow, so the two must change together.
    fb_videomode* modedb;
    u32 modedb_len;
};

struct fb_blit_caps {
    u32 x;
    u32 y;
    u32 len;
    u32 flags;
};

struct fb_pixmap {
    u8* addr;
    u32 size;
    u32 offset;
    u32 buf_align;
    u32 scan_align;
    u32 access_align;
    u32 flags;
    u32 blit_x;
    u32 blit_y;
    void (*writeio)(fb_info* info, void* dst, void* src, unsigned size);
    void (*readio)(fb_info* info, void* dst, void* src, unsigned size);
};

// The type behind data depends on the event number sent along with it, so a receiver must look at
// the number before it casts.
struct fb_event {
    fb_info* info;
    void* data;
};

struct fb_ops {
    module* owner;
    int (*fb_open)(fb_info* info, int user);
    int (*fb_release)(fb_info* info, int user);
    ssize_t (*fb_read)(fb_info* info, char* buf, size_t count, loff_t* ppos);
    ssize_t (*fb_write)(fb_info* info, const char* buf, size_t count, loff_t* ppos);
    // Checks a wanted set-up and may round it to what the hardware can do, without touching the
    // hardware. It comes before fb_set_par, which takes no set-up of its own and programs the one
    // in info->var.
    int (*fb_check_var)(fb_var_screeninfo* var, fb_info* info);
    int (*fb_set_par)(fb_info* info);
    int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                        fb_info* info);
    // Loads a whole map in one call, where fb_setcolreg sets a single register.
    int (*fb_setcmap)(fb_cmap* cmap, fb_info* info);
    int (*fb_blank)(int blank, fb_info* info);
    int (*fb_pan_display)(fb_var_screeninfo* var, fb_info* info);
    // Drawing slots the core never calls: console drawing is the
    // console layer's business.
    void (*fb_fillrect)(fb_info* info, const void* rect);
    void (*fb_copyarea)(fb_info* info, const void* region);
    void (*fb_imageblit)(fb_info* info, const void* image);
    int (*fb_cursor)(fb_info* info, void* cursor);
    void (*fb_rotate)(fb_info* info, int angle);
    int (*fb_sync)(fb_info* info);
    int (*fb_ioctl)(fb_info* info, unsigned cmd, unsigned long arg);
    int (*fb_compat_ioctl)(fb_info* info, unsigned cmd, unsigned long arg);
    int (*fb_mmap)(fb_info* info, vm_area_struct* vma);
    void (*fb_get_caps)(fb_info* info, fb_blit_caps* caps, fb_var_screeninfo* var);
    void (*fb_destroy)(fb_info* info);
};

struct aperture {
    resource_size_t base;
    resource_size_t size;
};

// The ranges follow the count in the same allocation, so room for two takes
// sizeof(apertures_struct) + 2 * sizeof(aperture) bytes; sizeof alone leaves no room for any.
struct apertures_struct {
    unsigned count;
    aperture ranges[];
};

struct fb_info {
    atomic_t count;
    int node;
    int flags;
    mutex lock;
    mutex mm_lock;
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    fb_monspecs monspecs;
    work_struct queue;
    fb_pixmap pixmap;
    fb_pixmap sprite;
    fb_cmap cmap;
    list_head modelist;
    fb_videomode* mode;
    fb_ops* fbops;
    // From here on the member hides the type name device inside this struct, which is why the next
    // member has to say struct device.
    device* device;
    struct device* dev;
    int class_flag;
    // The kernel's mapping of the screen memory, to be used for access by the processor;
    // fix.smem_start is the physical address of that memory.
    char* screen_base;
    unsigned long screen_size;
    void* pseudo_palette;
    u32 state;
    void* fbcon_par;
    void* par;
    apertures_struct* apertures;
};

// Framebuffer core.
int register_framebuffer(fb_info* info);
int unregister_framebuffer(fb_info* info);
int unlink_framebuffer(fb_info* info);
void remove_conflicting_framebuffers(apertures_struct* a, const char* name, bool primary);
int fb_set_var(fb_info* info, fb_var_screeninfo* var);
int fb_pan_display(fb_info* info, fb_var_screeninfo* var);
int fb_blank(fb_info* info, int blank);
void fb_set_suspend(fb_info* info, int state);
int fb_new_modelist(fb_info* info);
int lock_fb_info(fb_info* info);
int fb_register_client(notifier_block* nb);
int fb_unregister_client(notifier_block* nb);
int fb_notifier_call_chain(unsigned long val, void* v);
int fb_get_options(const char* name, char** option);
int fb_get_color_depth(fb_var_screeninfo* var, fb_fix_screeninfo* fix);
char* fb_get_buffer_offset(fb_info* info, fb_pixmap* buf, u32 size);
void fb_pad_aligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8* dst, u32 d_pitch, u8* src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod);
int fb_show_logo(fb_info* info, int rotate);
int fb_prepare_logo(fb_info* info, int rotate);
fb_info* registered_fb_get(int node);

// Releases info->lock, so the caller must be the task that holds it. lock_fb_info returns an int:
// test it before relying on the lock.
static inline void unlock_fb_info(fb_info* info) { mutex_unlock(&info->lock); }

// Allocation and sysfs attributes.
fb_info* framebuffer_alloc(size_t size, device* dev);
void framebuffer_release(fb_info* info);
int fb_init_device(fb_info* fb_info);
void fb_cleanup_device(fb_info* head);

// Colour maps.
int fb_alloc_cmap(fb_cmap* cmap, int len, int transp);
// The flags say whether the allocation may sleep, which matters to callers in atomic context.
int fb_alloc_cmap_gfp(fb_cmap* cmap, int len, int transp, gfp_t flags);
void fb_dealloc_cmap(fb_cmap* cmap);
int fb_copy_cmap(const fb_cmap* from, fb_cmap* to);
// Both maps have the same type, so the compiler cannot tell that the colour arrays of the target
// are user addresses; mixing this up with fb_copy_cmap goes unnoticed at build time.
int fb_cmap_to_user(const fb_cmap* from, fb_cmap* to);
int fb_set_cmap(fb_cmap* cmap, fb_info* info);
int fb_set_user_cmap(fb_cmap* cmap, fb_info* info);
const fb_cmap* fb_default_cmap(int len);
void fb_invert_cmaps(void);

// Video modes.
extern const fb_videomode modedb[];
// The array is declared without a bound, so sizeof cannot be applied to it outside its defining
// file; loops need this count.
extern const int modedb_size;
extern const char* fb_mode_option;
void fb_var_to_videomode(fb_videomode* mode, const fb_var_screeninfo* var);
void fb_videomode_to_var(fb_var_screeninfo* var, const fb_videomode* mode);
int fb_mode_is_equal(const fb_videomode* mode1, const fb_videomode* mode2);
int fb_add_videomode(const fb_videomode* mode, list_head* head);
void fb_delete_videomode(const fb_videomode* mode, list_head* head);
void fb_destroy_modelist(list_head* head);
// The parameter modedb hides the global array of that name, so num must be the length of the array
// passed in, not modedb_size.
void fb_videomode_to_modelist(const fb_videomode* modedb, int num, list_head* head);
const fb_videomode* fb_match_mode(const fb_var_screeninfo* var, list_head* head);
const fb_videomode* fb_find_best_mode(const fb_var_screeninfo* var, list_head* head);
const fb_videomode* fb_find_nearest_mode(const fb_videomode* mode, list_head* head);
const fb_videomode* fb_find_best_display(const fb_monspecs* specs, list_head* head);
int fb_validate_mode(const fb_var_screeninfo* var, fb_info* info);
// dbsize counts the entries of db, so the two must be passed as a pair.
int fb_find_mode(fb_var_screeninfo* var, fb_info* info, const char* mode_option, const fb_videomode* db,
                 unsigned dbsize, const fb_videomode* default_mode, unsigned default_bpp);
int fb_find_mode_cvt(fb_videomode* mode, int margins, int rb);

// Monitor data is never read from the display: these stand in for it.
int fb_parse_edid(unsigned char* edid, fb_var_screeninfo* var);
int fb_get_mode(int flags, u32 val, fb_var_screeninfo* var, fb_info* info);
const unsigned char* fb_firmware_edid(device* device);
void fb_edid_to_monspecs(unsigned char* edid, fb_monspecs* specs);
void fb_edid_add_monspecs(unsigned char* edid, fb_monspecs* specs);
void fb_destroy_modedb(fb_videomode* modedb);
}
