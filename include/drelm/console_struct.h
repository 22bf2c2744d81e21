// The per-console record of the virtual terminals, the console table and
// the operation table through which a screen driver draws.
#pragma once

#include <drelm/types.h>
#include <drelm/tty.h>
#include <drelm/wait.h>
#include <drelm/workqueue.h>

#define MAX_NR_CONSOLES 63
#define MAX_CONSOLES MAX_NR_CONSOLES
#define NPAR 16
#define MAX_NR_CON_DRIVER 16

// Cursor commands of con_cursor and scroll directions of con_scroll.
#define CM_DRAW 1
#define CM_ERASE 2
#define CM_MOVE 3
#define SM_UP 1
#define SM_DOWN 2

// Console display modes.
#define KD_TEXT 0x00
#define KD_GRAPHICS 0x01

// Cursor shape.
#define CUR_DEF 0
#define CUR_NONE 1
#define CUR_UNDERLINE 2
#define CUR_LOWER_THIRD 3
#define CUR_LOWER_HALF 4
#define CUR_TWO_THIRDS 5
#define CUR_BLOCK 6
#define CUR_HWMASK 0x0f
#define CUR_SWONLY 0x10

extern "C" {
struct vc_data;
struct console_font;
struct module;
struct pid;

struct consw {
    module* owner;
    const char* (*con_startup)(void);
    void (*con_vc_init)(vc_data* vc, int init);
    void (*con_deinit)(vc_data* vc);
    void (*con_clear)(vc_data* vc, int sy, int sx, int height, int width);
    void (*con_putc)(vc_data* vc, int c, int ypos, int xpos);
    void (*con_putcs)(vc_data* vc, const unsigned short* s, int count, int ypos, int xpos);
    void (*con_cursor)(vc_data* vc, int mode);
    int (*con_scroll)(vc_data* vc, int top, int bottom, int dir, int lines);
    void (*con_bmove)(vc_data* vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*con_switch)(vc_data* vc);
    int (*con_blank)(vc_data* vc, int blank, int mode_switch);
    int (*con_font_set)(vc_data* vc, console_font* font, unsigned flags);
    int (*con_font_get)(vc_data* vc, console_font* font);
    int (*con_font_default)(vc_data* vc, console_font* font, char* name);
    int (*con_font_copy)(vc_data* vc, int con);
    int (*con_resize)(vc_data* vc, unsigned width, unsigned height, unsigned user);
    int (*con_set_palette)(vc_data* vc, const unsigned char* table);
    int (*con_scrolldelta)(vc_data* vc, int lines);
    int (*con_set_origin)(vc_data* vc);
    void (*con_save_screen)(vc_data* vc);
    u8 (*con_build_attr)(vc_data* vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
                         u8 italic);
    void (*con_invert_region)(vc_data* vc, u16* p, int count);
    u16* (*con_screen_pos)(vc_data* vc, int offset);
    unsigned long (*con_getxy)(vc_data* vc, unsigned long position, int* px, int* py);
    int (*con_dbg_enter)(vc_data* vc);
    int (*con_dbg_leave)(vc_data* vc);
};
static_assert(sizeof(consw) == 27 * 4);

struct console_font {
    unsigned int width, height;
    unsigned int charcount;
    unsigned char* data;
};

struct vt_mode {
    s8 mode;
    s8 waitv;
    s16 relsig;
    s16 acqsig;
    s16 frsig;
};
static_assert(sizeof(vt_mode) == 8);

struct uni_pagedir;

struct vc_data {
    tty_port port;
    unsigned short vc_num;
    unsigned int vc_cols, vc_rows;
    unsigned int vc_size_row;
    unsigned int vc_scan_lines;
    unsigned long vc_origin;
    unsigned long vc_scr_end;
    unsigned long vc_visible_origin;
    unsigned int vc_top, vc_bottom;
    const consw* vc_sw;
    unsigned short* vc_screenbuf;
    unsigned int vc_screenbuf_size;
    unsigned char vc_mode;
    unsigned char vc_attr;
    unsigned char vc_def_color;
    unsigned char vc_color;
    unsigned char vc_s_color;
    unsigned char vc_ulcolor;
    unsigned char vc_itcolor;
    unsigned char vc_halfcolor;
    unsigned int vc_cursor_type;
    unsigned short vc_complement_mask, vc_s_complement_mask;
    unsigned int vc_x, vc_y;
    unsigned int vc_saved_x, vc_saved_y;
    unsigned long vc_pos;
    unsigned short vc_hi_font_mask;
    console_font vc_font;
    unsigned short vc_video_erase_char;
    unsigned int vc_state;
    unsigned int vc_npar;
    unsigned int vc_par[NPAR];
    vt_mode vt_mode;
    pid* vt_pid;
    int vt_newvt;
    wait_queue_head paste_wait;
    // Mode and attribute bits.
    unsigned int vc_charset : 1;
    unsigned int vc_s_charset : 1;
    unsigned int vc_disp_ctrl : 1;
    unsigned int vc_toggle_meta : 1;
    unsigned int vc_decscnm : 1;
    unsigned int vc_decom : 1;
    unsigned int vc_decawm : 1;
    unsigned int vc_deccm : 1;
    unsigned int vc_decim : 1;
    unsigned int vc_deccolm : 1;
    unsigned int vc_intensity : 2;
    unsigned int vc_italic : 1;
    unsigned int vc_underline : 1;
    unsigned int vc_blink : 1;
    unsigned int vc_reverse : 1;
    unsigned int vc_s_intensity : 2;
    unsigned int vc_s_italic : 1;
    unsigned int vc_s_underline : 1;
    unsigned int vc_s_blink : 1;
    unsigned int vc_s_reverse : 1;
    unsigned int vc_ques : 1;
    unsigned int vc_need_wrap : 1;
    unsigned int vc_can_do_color : 1;
    unsigned int vc_report_mouse : 2;
    unsigned int vc_utf : 1;
    unsigned char vc_utf_count;
    int vc_utf_char;
    unsigned int vc_tab_stop[8];
    unsigned char vc_palette[16 * 3];
    unsigned short* vc_translate;
    unsigned char vc_G0_charset;
    unsigned char vc_G1_charset;
    unsigned char vc_saved_G0;
    unsigned char vc_saved_G1;
    unsigned int vc_resize_user;
    unsigned int vc_bell_pitch;
    unsigned int vc_bell_duration;
    vc_data** vc_display_fg;
    uni_pagedir* vc_uni_pagedir;
    uni_pagedir** vc_uni_pagedir_loc;
    bool vc_panic_force_write;
};

struct vc {
    vc_data* d;
    work_struct SAK_work;
};

extern vc vc_cons[MAX_NR_CONSOLES];
extern const consw* conswitchp;
extern const consw dummy_con;

static inline vc_data* port_to_vc(tty_port* port)
{
    return reinterpret_cast<vc_data*>(port);
}
}
static_assert(__builtin_offsetof(vc_data, port) == 0);

// A screen cell is u16: glyph in the low byte, attribute in the high byte.
static inline u16 scr_readw(const u16* addr) { return *addr; }
static inline void scr_writew(u16 val, u16* addr) { *addr = val; }
