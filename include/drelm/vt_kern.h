// The virtual terminals' calls that the rest of the kernel uses.
#pragma once

#include <drelm/console_struct.h>
#include <drelm/notifier.h>

// Events of the VT notifier chain.
#define VT_ALLOCATE 0x0001
#define VT_DEALLOCATE 0x0002
#define VT_WRITE 0x0003
#define VT_UPDATE 0x0004
#define VT_PREWRITE 0x0005

// Blank modes of con_blank.
#define VESA_NO_BLANKING 0
#define VESA_VSYNC_SUSPEND 1
#define VESA_HSYNC_SUSPEND 2
#define VESA_POWERDOWN 3

extern "C" {
struct tty_driver;
struct tty_struct;
struct file_operations;
struct kbd_repeat;
struct console_font_op;
struct unimapdesc;

struct vt_notifier_param {
    vc_data* vc;
    unsigned int c;
};

extern tty_driver* console_driver;
extern int fg_console;
extern int last_console;
extern int want_console;
extern int console_blanked;
extern int (*console_blank_hook)(int);
extern unsigned char color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];
extern int global_cursor_default;
extern const consw dummy_con;

int vty_init(const file_operations* console_fops);
int vc_cons_allocated(unsigned int i);
int vc_allocate(unsigned int console);
void vc_deallocate(unsigned int console);
int vc_resize(vc_data* vc, unsigned int cols, unsigned int rows);
void redraw_screen(vc_data* vc, int is_switch);
void reset_palette(vc_data* vc);
void set_palette(vc_data* vc);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void poke_blanked_console(void);
int set_console(int nr);
int vt_kmsg_redirect(int new_console);
void pm_set_vt_switch(int do_switch);
int vt_move_to_console(unsigned int vt, int alloc);
void update_region(vc_data* vc, unsigned long start, int count);
u16 screen_glyph(vc_data* vc, int offset);
u16* screen_pos(vc_data* vc, int w_offset, int viewed);
int register_vt_notifier(notifier_block* nb);
int unregister_vt_notifier(notifier_block* nb);
int register_con_driver(const consw* csw, int first, int last);
int unregister_con_driver(const consw* csw);
int do_unregister_con_driver(const consw* csw);
int take_over_console(const consw* sw, int first, int last, int deflt);
int do_take_over_console(const consw* sw, int first, int last, int deflt);
void give_up_console(const consw* sw);
int con_is_bound(const consw* csw);
int con_debug_enter(vc_data* vc);
int con_debug_leave(void);
void kd_mksound(unsigned int hz, unsigned int ticks);
int kbd_rate(kbd_repeat* rep);
int register_keyboard_notifier(notifier_block* nb);
int unregister_keyboard_notifier(notifier_block* nb);
}
