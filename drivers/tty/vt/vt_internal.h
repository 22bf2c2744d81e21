// What the virtual-terminal files share among themselves.
#pragma once

#include <drelm/console.h>
#include <drelm/console_struct.h>
#include <drelm/kd.h>
#include <drelm/spinlock.h>
#include <drelm/vt_kern.h>

// Parser states of the escape interpreter.
enum vt_parser_state : unsigned int {
    ESnormal,
    ESesc,
    ESsquare,
    ESgetpars,
    ESgotpars,
    ESfunckey,
    EShash,
    ESsetG0,
    ESsetG1,
    ESpercent,
    ESignore,
    ESnonstd,
    ESpalette,
};

// Translation tables.
#define LAT1_MAP 0
#define GRAF_MAP 1
#define IBMPC_MAP 2
#define USER_MAP 3
#define UNI_DIRECT_BASE 0xF000
#define UNI_DIRECT_MASK 0x01FF

// Keyboard record of one console.
struct kbd_struct {
    unsigned char lockstate;
    unsigned char slockstate;
    unsigned char ledmode : 2;
    unsigned char ledflagstate : 4;
    unsigned char default_ledflagstate : 4;
    unsigned char kbdmode : 3;
    unsigned char modeflags : 5;
};

constexpr bool kbd_ledmode_holds(unsigned char v)
{
    kbd_struct k{};
    k.ledmode = v;
    return k.ledmode == v;
}
static_assert(kbd_ledmode_holds(3), "the LED mode field is two bits wide");

// kbdmode values as the records hold them.
#define VC_XLATE 0
#define VC_MEDIUMRAW 1
#define VC_RAW 2
#define VC_UNICODE 3
#define VC_OFF 4

// modeflags bits.
#define VC_APPLIC 0
#define VC_CKMODE 1
#define VC_REPEAT 2
#define VC_CRLF 3
#define VC_META 4

#define LED_SHOW_FLAGS 0
#define LED_SHOW_IOCTL 1

#define VC_SCROLLOCK 0
#define VC_NUMLOCK 1
#define VC_CAPSLOCK 2
#define VC_KANALOCK 3

// Keyboard notifier events and their record.
#define KBD_KEYCODE 0x0001
#define KBD_UNBOUND_KEYCODE 0x0002
#define KBD_UNICODE 0x0003
#define KBD_KEYSYM 0x0004
#define KBD_POST_KEYSYM 0x0005

extern "C" {
struct keyboard_notifier_param {
    vc_data* vc;
    int down;
    int shift;
    int ledstate;
    unsigned int value;
};

// Screen state and operations (vt_screen.cpp).
extern vc_data* master_display_fg;
extern const consw* con_driver_map[MAX_NR_CONSOLES];
extern int printable;
extern int default_utf8;
extern int cur_default;
extern int default_underline_color;
extern int default_italic_color;
extern atomic_notifier_head vt_notifier_list;

void vt_check_console_lock(int line);
void notify_write(vc_data* vc, unsigned int unicode);
void notify_update(vc_data* vc);
bool con_is_visible(const vc_data* vc);
bool con_should_update(const vc_data* vc);
u8 build_attr(vc_data* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
void update_attr(vc_data* vc);
void gotoxy(vc_data* vc, int new_x, int new_y);
void gotoxay(vc_data* vc, int new_x, int new_y);
void set_origin(vc_data* vc);
void save_screen(vc_data* vc);
void scrup(vc_data* vc, unsigned int t, unsigned int b, int nr);
void scrdown(vc_data* vc, unsigned int t, unsigned int b, int nr);
void vt_lf(vc_data* vc);
void vt_ri(vc_data* vc);
void vt_cr(vc_data* vc);
void vt_bs(vc_data* vc);
void csi_J(vc_data* vc, int vpar);
void csi_K(vc_data* vc, int vpar);
void do_update_region(vc_data* vc, unsigned long start, int count);
void hide_cursor(vc_data* vc);
void set_cursor(vc_data* vc);
void invert_screen(vc_data* vc, int offset, int count, int viewed);
void complement_pos(vc_data* vc, int offset);
void getconsxy(vc_data* vc, unsigned char* p);
void putconsxy(vc_data* vc, unsigned char* p);
u16 vcs_scr_readw(vc_data* vc, const u16* org);
void vcs_scr_writew(vc_data* vc, u16 val, u16* org);
void vcs_scr_updated(vc_data* vc);
void save_cur(vc_data* vc);
void restore_cur(vc_data* vc);

// Allocation, reset, resize, redraw, palettes (vt_alloc.cpp).
void visual_init(vc_data* vc, int num, int init);
void vc_init(vc_data* vc, unsigned int rows, unsigned int cols, int do_clear);
void reset_terminal(vc_data* vc, int do_clear);
int vc_do_resize(tty_struct* tty, vc_data* vc, unsigned int cols, unsigned int lines);
int vt_resize(tty_struct* tty, winsize* ws);
void clear_buffer_attributes(vc_data* vc);
int con_set_cmap(unsigned char* arg);
int con_get_cmap(unsigned char* arg);

// The escape interpreter (vt_write.cpp).
int do_con_write(tty_struct* tty, const unsigned char* buf, int count);
void mouse_report(tty_struct* tty, int butt, int mrx, int mry);
int mouse_reporting(void);

// Switching and blanking (vt_switch.cpp).
extern int vt_dont_switch;
extern int scrollback_delta;
extern int blankinterval;
extern int vesa_off_interval;
extern int vesa_blank_mode;
extern int ignore_poke;
extern spinlock_t vt_spawn_con_lock;
extern pid* vt_spawn_con_pid;
extern int vt_spawn_con_sig;
void schedule_console_callback(void);
void change_console(vc_data* new_vc);
void complete_change_console(vc_data* vc);
int vt_waitactive(int n);
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_);
int vt_event_wait_ioctl(vt_event* event);
void reset_vc(vc_data* vc);
void vc_SAK(work_struct* work);
void vt_request_poke(void);
void vt_blank_init(void);
void vt_set_blank_interval(int seconds);

// Terminal driver, kernel-message console, screen-driver registry (vt_driver.cpp).
extern console vt_console_driver;
int con_font_op(vc_data* vc, console_font_op* op);
void vt_sysfs_notify_active(void);

// Requests (vt_ioctl.cpp).
int vt_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg);

// Keyboard (keyboard.cpp, keymap.cpp).
extern kbd_struct kbd_table[MAX_NR_CONSOLES];
extern spinlock_t kbd_event_lock;
extern spinlock_t led_lock;
extern unsigned char ledstate;
extern unsigned short* key_maps[MAX_NR_KEYMAPS];
extern unsigned int keymap_count;
extern char* func_table[MAX_NR_FUNC];
extern kbdiacruc accent_table[MAX_DIACR];
extern unsigned int accent_table_size;
extern const unsigned short x86_keycodes[256];
extern const unsigned char max_vals[16];
int kbd_init(void);
void kbd_keycode(unsigned int keycode, int down, int hw_raw);
void kbd_schedule_leds(void);
void compute_shiftstate(void);
void do_compute_shiftstate(void);
int vt_get_leds(int console, int flag);
void vt_set_led_state(int console, int leds);
void vt_kbd_con_start(int console);
void vt_kbd_con_stop(int console);
void vt_reset_keyboard(int console);
void vt_reset_unicode(int console);
int vt_get_shift_state(void);
int vt_get_kbd_mode_bit(int console, int bit);
void vt_set_kbd_mode_bit(int console, int bit);
void vt_clr_kbd_mode_bit(int console, int bit);
int vt_do_kdskbmode(int console, unsigned int arg);
int vt_do_kdgkbmode(int console);
int vt_do_kdskbmeta(int console, unsigned int arg);
int vt_do_kdgkbmeta(int console);
int vt_do_kbkeycode_ioctl(int cmd, kbkeycode* user_kbkc, int perm);
int vt_do_kdsk_ioctl(int cmd, kbentry* user_kbe, int perm, int console);
int vt_do_kdgkb_ioctl(int cmd, kbsentry* user_kdgkb, int perm);
int vt_do_diacrit(unsigned int cmd, void* up, int perm);
int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm);
int kbd_func_set(unsigned int i, const char* s);
void kbd_reset_tables(void);

// Translation tables and Unicode maps (consolemap.cpp).
extern unsigned short translations[4][256];
unsigned short* set_translate(int m, vc_data* vc);
int conv_uni_to_pc(vc_data* vc, long ucs);
u16 inverse_translate(vc_data* vc, int glyph, int use_unicode);
u32 conv_8bit_to_uni(unsigned char c);
int conv_uni_to_8bit(u32 uni);
int con_set_trans_old(unsigned char* table);
int con_get_trans_old(unsigned char* table);
int con_set_trans_new(unsigned short* table);
int con_get_trans_new(unsigned short* table);
int con_clear_unimap(vc_data* vc, unimapinit* ui);
int con_set_unimap(vc_data* vc, unsigned short ct, unipair* list);
int con_get_unimap(vc_data* vc, unsigned short ct, unsigned short* uct, unipair* list);
int con_set_default_unimap(vc_data* vc);
int con_copy_unimap(vc_data* dst, vc_data* src);
void con_free_unimap(vc_data* vc);
int unimap_refcount(vc_data* vc);
void console_map_init(void);

// Screen-memory devices (vc_screen.cpp).
int vcs_init(void);
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);

// Selection (selection.cpp).
extern vc_data* sel_cons;
void clear_selection(void);
int sel_loadlut(char* p);
int set_selection(const void* sel, tty_struct* tty);
int paste_selection(tty_struct* tty);
bool vc_is_sel(const vc_data* vc);
bool sel_busy_console(const vc_data* vc);
void sel_release_console(vc_data* vc, bool going_away);
}

#define WARN_CONSOLE_UNLOCKED() vt_check_console_lock(__LINE__)

// The console lock as a scope.
struct [[nodiscard]] console_lock_guard {
    console_lock_guard() { console_lock(); }
    ~console_lock_guard() { console_unlock(); }
    console_lock_guard(const console_lock_guard&) = delete;
    console_lock_guard& operator=(const console_lock_guard&) = delete;
};

// A keyboard device the handler is attached to.  The input core's glue
// fills one in for each device it connects the handler to, and feeds the
// device's events to kbd_event; without input devices the list is empty.
struct kbd_dev {
    list_head node;
    bool hw_raw;
    bool leds;
    bool tone;
    bool bell;
    bool repeat;
    void (*event)(kbd_dev* dev, unsigned int type, unsigned int code, int value);
    int (*get_keycode)(kbd_dev* dev, unsigned int scancode, unsigned int* keycode);
    int (*set_keycode)(kbd_dev* dev, unsigned int scancode, unsigned int keycode);
    void (*get_rep)(kbd_dev* dev, int* delay, int* period);
};
extern "C" {
void kbd_attach(kbd_dev* dev);
void kbd_detach(kbd_dev* dev);
void kbd_dev_start(kbd_dev* dev);
void kbd_event(kbd_dev* dev, unsigned int event_type, unsigned int event_code, int value);
int kbd_register_input_handler(void);
}
